// A TLS peer whose records do not complete: the socket turns readable, but no plain text comes
// until a record's last byte. The wait for the rest of a record ends with the receive's own
// time-out, the read deadline or StopFlag, and a record merely split across packets still reads.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/errors.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx {
namespace {

using test::Stopwatch;
using test::TestCerts;
using test::TlsConnection;
using test::TlsTestServer;

constexpr long kSlackMs = 1500;

// An application-data record header announcing 100 bytes, and 10 of them.
const std::string kPartialRecord = std::string("\x17\x03\x03\x00\x64", 5) + std::string(10, 'r');

bool SendRaw(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits (bounded) until the client has gone.
void AwaitClose(TlsConnection& c) {
  char b[256];
  for (int i = 0; i < 100; ++i) {
    const long n = c.Read(b, sizeof b, 100);
    if (n == 0 || n == -1) break;
  }
}

// Connects to the test server and runs the client handshake against the test CA.
void ConnectWithTls(TTCPBlockSocket& sock, const TlsTestServer& server) {
  sock.ConnectTo("localhost", server.PortText());
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  sock.ConnectionTimeout = 5000;
  sock.TlsLayer()->CertCAFile = TestCerts().CaCert;
  sock.StartTlsClient();
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
}

TlsTestServer::Options ServerOptions() {
  TlsTestServer::Options o;
  o.CertFile = TestCerts().ServerCert;
  o.KeyFile = TestCerts().ServerKey;
  return o;
}

struct StallCase {
  const char* name;
  std::function<void(TlsConnection&)> serve;  // what the server sends after the handshake
  std::function<void(TTCPBlockSocket&)> setUp;
  int32_t receiveTimeout;
  int32_t expectedCode;
  std::string expectedLine;
  bool deadlinePassed;
  long limitMs;
};

void PrintTo(const StallCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsStallTest : public ::testing::TestWithParam<StallCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitOpenSslLayer()); }
};

TEST_P(TlsStallTest, TheRecordWaitIsBounded) {
  const StallCase& c = GetParam();
  TlsTestServer server(ServerOptions(), [&c](TlsConnection& conn) {
    c.serve(conn);
    AwaitClose(conn);
  });
  TTCPBlockSocket sock;
  sock.ConvertLineEnd = true;
  ConnectWithTls(sock, server);
  if (HasFatalFailure()) return;
  if (c.setUp) c.setUp(sock);

  Stopwatch watch;
  const std::string line = sock.ReceiveLine(c.receiveTimeout);
  const long elapsed = watch.ElapsedMs();
  EXPECT_EQ(sock.LastErrorCode(), c.expectedCode) << sock.LastErrorText();
  EXPECT_EQ(line, c.expectedLine);
  EXPECT_EQ(sock.ReadDeadlinePassed(), c.deadlinePassed);
  EXPECT_LE(elapsed, c.limitMs + kSlackMs);
  sock.CloseConnection();
  EXPECT_TRUE(server.Finish());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStallTest,
    ::testing::Values(
        StallCase{"PartialRecordRunsOutTheReceiveTimeout",
                  [](TlsConnection& c) { SendRaw(c.Fd(), kPartialRecord); }, nullptr, 800,
                  WSAETIMEDOUT, "", false, 800},
        StallCase{"PartialRecordRunsOutTheReadDeadline",
                  [](TlsConnection& c) { SendRaw(c.Fd(), kPartialRecord); },
                  [](TTCPBlockSocket& s) { s.SetReadDeadline(500); }, 60000, WSAETIMEDOUT, "", true,
                  500},
        // The library answers "want to read" here instead of blocking; that must be a wait.
        StallCase{"PartialRecordOnANonBlockingSocket",
                  [](TlsConnection& c) { SendRaw(c.Fd(), kPartialRecord); },
                  [](TTCPBlockSocket& s) { s.SetNonBlocking(true); }, 800, WSAETIMEDOUT, "", false,
                  800},
        StallCase{"StopFlagEndsTheRecordWait",
                  [](TlsConnection& c) { SendRaw(c.Fd(), kPartialRecord); },
                  [](TTCPBlockSocket& s) {
                    // The bytes are there before the read, so the stop meets the record wait.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    s.HeartbeatRate = 100;
                    // The first call comes before the receive; the second from within the wait.
                    auto calls = std::make_shared<int>(0);
                    s.OnHeartbeat = [calls](TBlockSocket* b) {
                      if (++*calls == 2) b->StopFlag = true;
                    };
                  },
                  60000, WSAECONNABORTED, "", false, 0},
        // A whole record whose bytes come faster than the time-out, but not within it in all.
        StallCase{"TrickledRecordRunsOutTheReceiveTimeout",
                  [](TlsConnection& c) {
                    const std::string record = c.Seal("late\r\n");
                    for (char b : record) {
                      if (!SendRaw(c.Fd(), std::string(1, b))) break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                  },
                  nullptr, 1000, WSAETIMEDOUT, "", false, 1000},
        StallCase{"RecordSplitAcrossPacketsStillReads",
                  [](TlsConnection& c) {
                    const std::string record = c.Seal("hello\r\n");
                    SendRaw(c.Fd(), record.substr(0, 3));
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    SendRaw(c.Fd(), record.substr(3, 10));
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    SendRaw(c.Fd(), record.substr(13));
                  },
                  nullptr, 1000, 0, "hello", false, 400}),
    [](const auto& info) { return std::string(info.param.name); });

// A TLS peer that stops reading, or reads a little now and then: one send request ends after
// NonblockSendTimeout in all, however many of its writes the peer lets through.
TEST(TlsStall, PeerThatStopsReadingEndsTheSendOnItsTimeOut) {
  ASSERT_TRUE(InitOpenSslLayer());
  constexpr int32_t kTimeoutMs = 400;
  struct Case {
    const char* name;
    int readEveryMs;  // 0: reads nothing; else up to 1 MiB each time
  };
  const Case cases[] = {{.name = "Stalled", .readEveryMs = 0},
                        {.name = "Trickled", .readEveryMs = 50}};
  const std::string block(64 << 20, 's');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> finished{false};
    TlsTestServer server(ServerOptions(), [&](TlsConnection& conn) {
      char record[16384];
      for (int i = 0; i < 1000 && !finished; ++i) {
        if (c.readEveryMs == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // A read gives at most one record's plain text.
        for (long got = 0; got < (1 << 20);) {
          const long n = conn.Read(record, sizeof record, 5);
          if (n <= 0) break;
          got += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.readEveryMs));
      }
    });
    TTCPBlockSocket sock;
    ConnectWithTls(sock, server);
    if (HasFatalFailure()) return;
    sock.NonblockSendTimeout = kTimeoutMs;

    Stopwatch watch;
    sock.SendText(block);
    const long elapsed = watch.ElapsedMs();
    EXPECT_EQ(sock.LastErrorCode(), WSAETIMEDOUT) << sock.LastErrorText();
    EXPECT_GE(elapsed, kTimeoutMs - 20);
    EXPECT_LE(elapsed, kTimeoutMs + kSlackMs);
    EXPECT_GT(sock.SentBytes(), 0);
    EXPECT_LT(sock.SentBytes(), static_cast<int32_t>(block.size()));
    finished = true;
    sock.CloseConnection();
    EXPECT_TRUE(server.Finish());
  }
}

}  // namespace
}  // namespace qvx
