/*
 * Checks how failures of the system and the resolver become Winsock-style numbers, texts and
 * exceptions. An errno or a resolver result is first mapped to a code, and the code is then looked
 * up for its text; a code without a row gets a fallback text that carries the number. The tests
 * pass plain values and open no socket, so they share no state and can run in any order.
 */
#include "net/errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace qvx {
namespace {

TEST(SocketErrorText, KnownUnknownAndZero) {
  EXPECT_EQ(SocketErrorText(0), "");
  EXPECT_EQ(SocketErrorText(10060), "Connection timed out");
  EXPECT_EQ(SocketErrorText(10004), "Interrupted system call");
  EXPECT_EQ(SocketErrorText(10091), "Network subsystem is unusable");
  EXPECT_EQ(SocketErrorText(11004), "Valid name, no data record of requested type");
  EXPECT_EQ(SocketErrorText(10059), "Too many references:can't splice");
  EXPECT_EQ(SocketErrorText(12345), "Other Winsock error (12345)");
  EXPECT_EQ(SocketErrorText(-1), "Other Winsock error (-1)");
}

TEST(SocketErrorText, EveryRowBetweenTheEndsHasItsOwnText) {
  const int32_t rows[] = {
      10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038, 10039, 10040, 10041,
      10042, 10043, 10044, 10045, 10046, 10047, 10048, 10049, 10050, 10051, 10052, 10053, 10054,
      10055, 10056, 10057, 10058, 10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067,
      10068, 10069, 10070, 10071, 10091, 10092, 10093, 10101, 11001, 11002, 11003, 11004};
  EXPECT_EQ(std::size(rows), 51u);
  for (int32_t code : rows) {
    SCOPED_TRACE(code);
    // rfind with position 0 looks only at the start of the text: it gives npos when the fallback
    // prefix is absent and 0 when it is there.
    EXPECT_EQ(SocketErrorText(code).rfind("Other Winsock error", 0), std::string::npos);
  }
  // 10072 lies just past the row 10071, in the gap before 10091.
  EXPECT_EQ(SocketErrorText(10072).rfind("Other Winsock error", 0), 0u);
}

TEST(MapErrno, PlatformErrorsLandOnTheRowOfTheSameMeaning) {
  const struct {
    int err;
    int32_t code;
  } cases[] = {
      {0, 0},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10036},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EADDRINUSE, 10048},
      {EHOSTUNREACH, 10065},
      {ENOTSOCK, 10038},
  };
  // Two errnos may share a code: a broken pipe counts as a reset connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(MapErrno(c.err), c.code);
  }
}

// Errnos without a row of their own whose 10000 + errno is another row's number (on Linux);
// accept() passes EPROTO and ENONET through.
TEST(MapErrno, AnErrnoWithoutARowTakesNoOtherRowsText) {
  // On Linux EDEADLK is 35, and 10035 is the row for EWOULDBLOCK, so the plain sum would give a
  // deadlock the wrong text.
  const int cases[] = {EDEADLK, ENOLCK, ENOSYS, ENODATA, ETIME, ENOSR, ENONET, EPROTO, ENOSPC};
  for (int err : cases) {
    SCOPED_TRACE(err);
    const int32_t code = MapErrno(err);
    EXPECT_EQ(SocketErrorText(code), "Other Winsock error (" + std::to_string(code) + ")");
  }
  // ENOSPC is 28 on Linux and 10028 has no row, so the plain sum stays.
  EXPECT_EQ(MapErrno(ENOSPC), 10000 + ENOSPC);
}
TEST(MapResolverError, ResolverResults) {
  EXPECT_EQ(MapResolverError(0), 0);
  EXPECT_EQ(MapResolverError(EAI_NONAME), 11001);
  EXPECT_EQ(MapResolverError(EAI_AGAIN), 11002);
  EXPECT_EQ(MapResolverError(EAI_FAIL), 11003);
  EXPECT_EQ(MapResolverError(EAI_NODATA), 11004);
}

TEST(ECorvaneError, MessageCodeAndText) {
  const ECorvaneError e(10060, "Connection timed out");
  EXPECT_STREQ(e.what(), "Corvane TCP/IP Socket error 10060: Connection timed out");
  EXPECT_EQ(e.ErrorCode, 10060);
  EXPECT_EQ(e.ErrorMessage, "Connection timed out");

  // Built from a text alone, the exception has code 0 and no prefix, so message and what() are
  // equal.
  const ECorvaneError startup("Error loading Socket interface (ws2_32.dll)!");
  EXPECT_EQ(startup.ErrorCode, 0);
  EXPECT_EQ(startup.ErrorMessage, startup.what());
}

}  // namespace
}  // namespace qvx
