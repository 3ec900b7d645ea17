// Line reading, buffering, time-outs, sending, throttling and stopping.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "codec/stream.h"
#include "net/tcpsocket.h"
#include "tests/net/socket_fixture.h"
#include "tests/support/raw_peer.h"

namespace qvx {
namespace {

using test::EventLog;
using test::MsSince;
using test::RawConn;
using test::RawPeer;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until the socket has `count` bytes readable, so that a test's packets are
// read as one chunk.
void AwaitPending(TTCPBlockSocket& s, int count) {
  // Gives up quietly after about one second (200 rounds of 5 ms), so a packet that does not arrive
  // shows up in the caller's own checks, not here.
  for (int i = 0; i < 200 && s.PendingBytes() < count; ++i) test::SleepFor(5);
}

// One packet and what must be read from it. The texts that go over the wire are std::string, not
// char pointers, so that they can hold zero bytes.
struct LineCase {
  const char* name;
  std::string data;
  bool convert;
  std::vector<std::string> lines;
  std::string left;  // ReceiveBuffer afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class LineEnds : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineEnds, OnePacket) {
  const LineCase& c = GetParam();
  RawPeer peer([&](RawConn& conn) {
    conn.Send(c.data);
    conn.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.ConvertLineEnd = c.convert;
  EventLog log;
  log.Attach(s);
  s.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(s.LastErrorCode(), 0);
  // The check on HR_ReadCount at the end holds only if the whole packet is there before the first
  // read. For "TwoLinesCrLf" that is 7 + 7 + 4 = 18 bytes, and the log must hold the single entry
  // "18".
  AwaitPending(s, static_cast<int>(c.data.size()));
  for (const std::string& expected : c.lines) {
    EXPECT_EQ(s.ReceiveLine(1000), expected);
    EXPECT_EQ(s.LastErrorCode(), 0);
  }
  // What follows the last complete line must stay buffered, neither returned as a line nor lost.
  EXPECT_EQ(s.ReceiveBuffer(), c.left);
  // Every line came out of the one packet: one receive call in all.
  EXPECT_EQ(log.ValuesOf(HR_ReadCount), std::vector<std::string>{std::to_string(c.data.size())});
}

// The same bytes give different lines depending on convert: "a\rb\r\n" is two lines with it and
// the one line "a\rb" without it. The zero-byte case passes explicit lengths, because a
// std::string built from a plain literal would end at the first zero. The last argument turns the
// case name into the test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineEnds,
    ::testing::Values(
        LineCase{"TwoLinesCrLf", "250-a\r\n250 b\r\nrest", false, {"250-a", "250 b"}, "rest"},
        LineCase{"BareLfConverted", "250 ok\nnext", true, {"250 ok"}, "next"},
        LineCase{"BareCrConverted", "a\rb\r\n", true, {"a", "b"}, ""},
        LineCase{"LfCrIsOneBreak", "a\n\rb\r\n", true, {"a", "b"}, ""},
        LineCase{"EmptyLinesKept", "\r\n\r\nx\r\n", true, {"", "", "x"}, ""},
        LineCase{"LoneCrInsideIsDataWithoutConvert", "a\rb\r\n", false, {"a\rb"}, ""},
        LineCase{"ZeroBytesInsideALine",
                 std::string("a\0b\r\n", 5),
                 false,
                 {std::string("a\0b", 3)},
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With conversion on, a CR at the end of the buffer already ends the line, since waiting for a
// possible LF could block. The socket remembers that CR and drops an LF that comes first in the
// next packet. The "go" handshake guarantees that the LF is sent after the first line has been
// returned.
TEST(Lines, CrEndingOnePacketAndLfStartingTheNext) {
  RawPeer peer([](RawConn& c) {
    c.Send("first\r");
    c.RecvUntil("go", 2000);  // the client has read the first line by now
    c.Send("\nsecond\r\n");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.ConvertLineEnd = true;
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.ReceiveLine(1000), "first");
  EXPECT_TRUE(s.PendingCR());
  s.SendText("go");
  EXPECT_EQ(s.ReceiveLine(1000), "second");  // the stray LF does not make an empty line
  EXPECT_FALSE(s.PendingCR());
}

// Without conversion the CR alone does not end the line: "first\r" has to stay buffered until the
// LF arrives, and the search must then match a terminator that began in the earlier packet.
TEST(Lines, CrLfSplitAcrossPacketsWithoutConvert) {
  RawPeer peer([](RawConn& c) {
    c.Send("first\r");
    test::SleepFor(100);
    c.Send("\nsecond\r\n");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.ReceiveLine(1000), "first");
  EXPECT_EQ(s.ReceiveLine(1000), "second");
}

// A time-out must not cost any data. The seven bytes "250 ok\n" stay buffered after the failed
// read, and the next read joins them to "tail\r\n" into one line in which the bare LF is ordinary
// data.
TEST(Lines, BareLfWithoutConvertWaitsForCrLfAndKeepsTheBuffer) {
  RawPeer peer([](RawConn& c) {
    c.Send("250 ok\n");
    c.RecvUntil("more", 3000);
    c.Send("tail\r\n");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  const auto start = Clock::now();
  EXPECT_EQ(s.ReceiveLine(500), "");
  const auto elapsed = MsSince(start);
  EXPECT_EQ(s.LastErrorCode(), 10060);
  EXPECT_EQ(s.LastErrorText(), "Connection timed out");
  // The lower bound allows 50 ms of timer inaccuracy below the 500 ms asked for; the upper one
  // catches a wait that is started a second time.
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 1100);
  EXPECT_EQ(s.ReceiveBuffer(), "250 ok\n");
  s.SendText("more");
  EXPECT_EQ(s.ReceiveLine(1000), "250 ok\ntail");
}

TEST(Lines, MaxLineLengthWithoutTerminator) {
  RawPeer peer([](RawConn& c) {
    c.Send("123456789012345");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.MaxLineLength = 10;
  s.ConnectTo("127.0.0.1", peer.PortText());
  // All 15 bytes must be there before the read. If 11 arrived alone, the limit of 10 would already
  // be passed and ReceiveBuffer could hold less than the full text.
  AwaitPending(s, 15);
  EXPECT_EQ(s.ReceiveLine(1000), "");
  EXPECT_EQ(s.LastErrorCode(), 10055);
  EXPECT_EQ(s.ReceiveBuffer(), "123456789012345");
}

// The limit is on the line itself; what follows it in the same packet waits in the buffer.
TEST(Lines, MaxLineLengthIsOnTheLineNotOnWhatFollows) {
  // An overlong line that does have its terminator is consumed along with it, so the next read
  // starts cleanly on "next". The two reads differ in what they return: for the 11-byte
  // "0123456789X" both set 10055, but ReceiveUntil still hands over the text while ReceiveLine
  // gives an empty string. In the first case 15 bytes are pending, over the limit of 10, yet the
  // line itself has 4 and passes.
  const struct {
    const char* name;
    std::string data;
    int code;
    std::string viaUntil, viaLine;  // what each read returns
    std::string left;
  } cases[] = {
      {"short line, more behind it", "abcd\r\n123456789", 0, "abcd", "abcd", "123456789"},
      {"exactly the limit", "0123456789\r\nnext\r\n", 0, "0123456789", "0123456789", "next\r\n"},
      {"one byte over", "0123456789X\r\nnext", 10055, "0123456789X", "", "next"},
      {"over, lone LF", "0123456789X\nnext", 10055, "0123456789X", "", "next"},
  };
  for (const auto& c : cases) {
    // A read consumes the line, so both variants get a peer and a socket of their own.
    for (bool viaUntil : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (viaUntil ? ", ReceiveUntil" : ", ReceiveLine"));
      RawPeer peer([&](RawConn& conn) {
        conn.Send(c.data);
        conn.RecvAll(1500);
      });
      TTCPBlockSocket s;
      // Needed for the "lone LF" case: ReceiveUntil too accepts a bare LF in place of "\r\n" when
      // conversion is on.
      s.ConvertLineEnd = true;
      s.MaxLineLength = 10;
      s.ConnectTo("127.0.0.1", peer.PortText());
      AwaitPending(s, static_cast<int>(c.data.size()));
      const std::string got = viaUntil ? s.ReceiveUntil(1000, "\r\n") : s.ReceiveLine(1000);
      EXPECT_EQ(s.LastErrorCode(), c.code);
      EXPECT_EQ(got, viaUntil ? c.viaUntil : c.viaLine);
      EXPECT_EQ(s.ReceiveBuffer(), c.left);
    }
  }
}

// Hundreds of legal lines in one burst, far more bytes than one line may hold.
TEST(Lines, ManyShortLinesInOneBurstAreEachWithinTheLimit) {
  std::string burst;
  // A line is 4 + 196 = 200 bytes plus CR LF, so the burst is 990 * 202 = 199980 bytes against a
  // limit of 512. The changing fill letter exposes lines that are skipped or returned twice.
  for (int i = 0; i < 990; ++i) burst += "250-" + std::string(196, 'a' + i % 26) + "\r\n";
  RawPeer peer([&](RawConn& conn) {
    conn.Send(burst);
    conn.RecvAll(3000);
  });
  TTCPBlockSocket s;
  s.ConvertLineEnd = true;
  s.MaxLineLength = 512;
  s.ConnectTo("127.0.0.1", peer.PortText());
  for (int i = 0; i < 990; ++i) {
    // Stops at the first wrong line, as the lines after it would be out of step and fail too.
    ASSERT_EQ(s.ReceiveLine(2000), "250-" + std::string(196, 'a' + i % 26)) << "line " << i;
    ASSERT_EQ(s.LastErrorCode(), 0) << "line " << i;
  }
}

// The peer sends eight bytes 100 ms apart, about 800 ms in all, against a time-out of 400 ms. With
// InterPacketTimeout the time-out starts again at every packet, and no gap comes near 400 ms, so
// the line completes. Without it the 400 ms cover the whole read, which fails with part of the
// line still buffered.
TEST(Lines, InterPacketTimeoutAndATricklingPeer) {
  for (bool interPacket : {true, false}) {
    SCOPED_TRACE(interPacket);
    // Declared before the peer, whose handler refers to it, so that it is destroyed after the
    // peer.
    std::atomic<bool> stop{false};
    RawPeer peer([&](RawConn& c) {
      for (int i = 0; i < 8 && !stop; ++i) {
        c.Send("x");
        test::SleepFor(100);
      }
      c.Send("\r\n");
      c.RecvAll(1500);
    });
    TTCPBlockSocket s;
    s.InterPacketTimeout = interPacket;
    s.ConnectTo("127.0.0.1", peer.PortText());
    const auto start = Clock::now();
    const std::string line = s.ReceiveLine(400);
    const auto elapsed = MsSince(start);
    // Ends the trickle early in the pass that timed out, instead of letting the peer send its
    // remaining bytes.
    stop = true;
    if (interPacket) {
      EXPECT_EQ(s.LastErrorCode(), 0);
      EXPECT_EQ(line, "xxxxxxxx");
      EXPECT_GE(elapsed, 600);
    } else {
      EXPECT_EQ(s.LastErrorCode(), 10060);
      EXPECT_EQ(line, "");
      EXPECT_GE(elapsed, 380);
      EXPECT_LT(elapsed, 800);
      EXPECT_FALSE(s.ReceiveBuffer().empty());
    }
    s.CloseConnection();
  }
}

// Data that came before the close is still delivered. The read after it must report the reset
// promptly: the 800 ms bound lies below its 1000 ms time-out, so waiting that out would fail.
TEST(Lines, PeerCloseGivesConnectionReset) {
  RawPeer peer([](RawConn& c) {
    c.Send("bye\r\n");
    c.Close();
  });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.ReceiveLine(1000), "bye");
  const auto start = Clock::now();
  EXPECT_EQ(s.ReceiveLine(1000), "");
  EXPECT_EQ(s.LastErrorCode(), 10054);
  EXPECT_EQ(s.LastErrorText(), "Connection reset by peer");
  EXPECT_LT(MsSince(start), 800);
}

// The socket is not connected here, so the call has to return before it touches a connection or
// raises an event.
TEST(Lines, EmptyTerminatorReturnsAtOnceWithoutEvents) {
  TTCPBlockSocket s;
  EventLog log;
  log.Attach(s);
  EXPECT_EQ(s.ReceiveUntil(1000, ""), "");
  EXPECT_EQ(s.LastErrorCode(), 0);
  EXPECT_TRUE(log.events.empty());
}

TEST(Lines, OtherTerminatorsAndReadFilter) {
  RawPeer peer([](RawConn& c) {
    c.Send("one||two|");
    test::SleepFor(100);
    c.Send("|three\r\n");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  int monitored = 0;
  s.OnMonitor = [&](TBlockSocket*, bool writing, const void*, int32_t len) {
    if (!writing) monitored += len;
  };
  // The terminators in this test contain no lower-case letters, so the filter changes the returned
  // text but not where it is cut.
  s.OnReadFilter = [](TBlockSocket*, std::string& v) {
    for (char& ch : v) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
  };
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.ReceiveUntil(1000, "||"), "ONE");
  EXPECT_EQ(s.ReceiveUntil(1000, "||"), "TWO");  // terminator straddles two packets
  EXPECT_EQ(s.ReceiveLine(1000), "THREE");
  // The two packets have 9 and 8 bytes. Terminators count, and bytes that wait in the buffer
  // between reads are not counted twice.
  EXPECT_EQ(monitored, 17);
}

TEST(Binary, ExactSizedAndStreamForms) {
  std::string fromClient;
  RawPeer peer([&](RawConn& c) {
    // Int32 0x01020304 little-endian, a sized text, then three loose bytes.
    c.Send(std::string("\x04\x03\x02\x01", 4) + std::string("\x05\0\0\0", 4) + "hello" + "xyz");
    // The sum follows the sends below: the plain integer, then a four-byte length and the data for
    // "hello", "stream" and "BEdata", 33 bytes in all.
    fromClient = c.RecvExact(4 + 4 + 5 + 4 + 6 + 4 + 6, 2000);
  });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.ReceiveInt32(1000), 0x01020304);
  EXPECT_EQ(s.ReceiveSizedText(1000), "hello");
  // The peer sent everything in one go, so these reads also check that the earlier ones took
  // exactly their own bytes and left "xyz" behind.
  char two[2];
  EXPECT_EQ(s.ReceiveExact(two, 2, 1000), 2);
  EXPECT_EQ(std::string(two, 2), "xy");
  EXPECT_EQ(s.ReceiveOneByte(1000), 'z');
  EXPECT_EQ(s.LastErrorCode(), 0);

  s.SendInt32(7);
  s.SendSizedText("hello");
  TMemoryStream le(std::string("stream"));
  s.SendStreamSized(le);
  TMemoryStream be(std::string("BEdata"));
  s.SendStreamSizedBE(be);
  EXPECT_EQ(s.LastErrorCode(), 0);
  // The handler writes fromClient, so it has to be finished before the text is compared.
  peer.Join();
  EXPECT_EQ(fromClient, std::string("\x07\0\0\0", 4) + std::string("\x05\0\0\0", 4) + "hello" +
                            std::string("\x06\0\0\0", 4) + "stream" + std::string("\0\0\0\x06", 4) +
                            "BEdata");
}

TEST(Binary, ReceiveStreamSizedAndExactTimeout) {
  RawPeer peer([](RawConn& c) {
    c.Send(std::string("\0\0\0\x0A", 4) + "0123456789" + "ab");
    c.RecvAll(1500);
  });
  TTCPBlockSocket s;
  s.SendMaxChunk = 4;  // the sized stream comes in blocks of four and a remainder
  s.ConnectTo("127.0.0.1", peer.PortText());
  TMemoryStream out;
  // The big-endian length is 10, read as blocks of 4, 4 and 2. The "ab" behind it must not end up
  // in the stream.
  s.ReceiveStreamSizedBE(out, 1000);
  EXPECT_EQ(s.LastErrorCode(), 0);
  EXPECT_EQ(out.Data(), "0123456789");
  const auto start = Clock::now();
  // Two of the five bytes are there. The read returns nothing rather than a short text.
  EXPECT_EQ(s.ReceiveExactText(5, 300), "");
  EXPECT_EQ(s.LastErrorCode(), 10060);
  EXPECT_LT(MsSince(start), 900);
}

TEST(Send, LargeTextGoesInSendMaxChunkPieces) {
  // 200000 bytes: three full pieces of 65536 and a remainder of 3392.
  const std::size_t size = 3 * 65536 + 3392;
  std::string payload(size, '\0');
  // Multiplying by the odd number 7 runs through all 256 byte values, zero included, so the
  // payload also shows that sending does not stop at a zero byte.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
  std::string received;
  RawPeer peer([&](RawConn& c) { received = c.RecvExact(size, 3000); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  EventLog log;
  log.Attach(s);
  int monitorCalls = 0;
  // The monitor sees the text once and whole, before it is divided; HR_WriteCount is reported per
  // piece.
  s.OnMonitor = [&](TBlockSocket*, bool writing, const void*, int32_t len) {
    if (writing) {
      ++monitorCalls;
      EXPECT_EQ(len, static_cast<int32_t>(size));
    }
  };
  s.SendText(payload);
  EXPECT_EQ(s.LastErrorCode(), 0);
  peer.Join();
  EXPECT_EQ(log.ValuesOf(HR_WriteCount),
            (std::vector<std::string>{"65536", "65536", "65536", "3392"}));
  EXPECT_EQ(monitorCalls, 1);
  // Compared as a bool so that a mismatch does not print both 200000-byte strings.
  EXPECT_TRUE(received == payload);
}

TEST(Send, EmptyTextKeepsThePreviousCode) {
  RawPeer peer([](RawConn& c) { c.RecvAll(1500); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  // Provokes a time-out to have an error code that an empty send could wrongly reset.
  s.ReceiveLine(100);
  ASSERT_EQ(s.LastErrorCode(), 10060);
  s.SendText("");
  EXPECT_EQ(s.LastErrorCode(), 10060);
}

// The first 500 bytes go out at once. At 1000 bytes a second they use up 500 ms, which the second
// send has to wait out first, and that wait is reported as one HR_Wait.
TEST(Send, BandwidthLimitSpacesTheSends) {
  RawPeer peer([](RawConn& c) { c.RecvExact(1000, 3000); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  s.MaxSendBandwidth = 1000;
  EventLog log;
  log.Attach(s);
  const std::string half(500, 'b');
  const auto start = Clock::now();
  s.SendText(half);
  EXPECT_LT(MsSince(start), 200);
  s.SendText(half);
  const auto elapsed = MsSince(start);
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 900);
  EXPECT_EQ(log.ValuesOf(HR_Wait).size(), 1u);
}

TEST(Send, BlockedNonBlockingSendTimesOutWithoutAWouldBlockError) {
  std::atomic<bool> finished{false};
  RawPeer peer([&](RawConn&) {  // reads nothing, so the client's send buffer fills up
    for (int i = 0; i < 300 && !finished; ++i) test::SleepFor(10);
  });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  s.SetNonBlocking(true);
  EXPECT_TRUE(s.NonBlocking());
  s.NonblockSendTimeout = 300;
  EventLog log;
  log.Attach(s);
  // 64 MiB is far more than the socket buffers of both ends take in, so the send is bound to get
  // stuck part of the way.
  const std::string block(64 << 20, 'q');
  const auto start = Clock::now();
  s.SendText(block);
  EXPECT_EQ(s.LastErrorCode(), 10060);
  EXPECT_LT(MsSince(start), 1500);
  // The full send buffer is an expected state that the socket waits on, so the log must hold the
  // final time-out and no entry for the would-block condition.
  EXPECT_EQ(log.ValuesOf(HR_Error), std::vector<std::string>{"10060,Connection timed out"});
  EXPECT_GT(s.SentBytes(), 0);
  finished = true;
  s.DropSocket();
}

// The send time-out is for the whole request: a peer that stops reading, or reads a little
// now and then so that every wait ends in a partial send, ends it after NonblockSendTimeout.
TEST(Send, PeerThatStopsReadingEndsTheRequestOnItsTimeOut) {
  constexpr int32_t kTimeoutMs = 400;
  constexpr long kSlackMs = 600;
  struct Case {
    const char* name;
    bool nonBlocking;
    int readEveryMs;  // 0: reads nothing; else up to 1 MiB each time
  };
  const Case cases[] = {
      {.name = "BlockingStalled", .nonBlocking = false, .readEveryMs = 0},
      {.name = "BlockingTrickled", .nonBlocking = false, .readEveryMs = 50},
      {.name = "NonBlockingStalled", .nonBlocking = true, .readEveryMs = 0},
      {.name = "NonBlockingTrickled", .nonBlocking = true, .readEveryMs = 50},
  };
  const std::string block(64 << 20, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> finished{false};
    RawPeer peer([&](RawConn& conn) {
      // Static storage keeps this 1 MiB buffer off the thread's stack.
      static thread_local char bytes[1 << 20];
      for (int i = 0; i < 1000 && !finished; ++i) {
        if (c.readEveryMs == 0) {
          test::SleepFor(10);
          continue;
        }
        // MSG_DONTWAIT lets the loop come back to check finished. A result of 0 means the client
        // has closed; -1, as when nothing is pending, just leads to the next round.
        if (::recv(conn.Fd(), bytes, sizeof bytes, MSG_DONTWAIT) == 0) break;
        test::SleepFor(c.readEveryMs);
      }
    });
    TTCPBlockSocket s;
    s.ConnectTo("127.0.0.1", peer.PortText());
    ASSERT_EQ(s.LastErrorCode(), 0);
    s.SetNonBlocking(c.nonBlocking);
    // Despite its name the limit must also hold for the blocking cases in the table.
    s.NonblockSendTimeout = kTimeoutMs;
    const auto start = Clock::now();
    s.SendText(block);
    const long elapsed = MsSince(start);
    EXPECT_EQ(s.LastErrorCode(), 10060);
    EXPECT_GE(elapsed, kTimeoutMs - 20);
    EXPECT_LE(elapsed, kTimeoutMs + kSlackMs);
    EXPECT_GT(s.SentBytes(), 0);
    // A partial count shows that the request was cut off by the time-out and did not complete.
    EXPECT_LT(s.SentBytes(), static_cast<int32_t>(block.size()));
    finished = true;
    s.DropSocket();
  }
}

// There is no socket yet when the option is set, so it is queued and NonBlocking still says false.
// Connecting creates the socket and applies the queue before OnCreateSocket runs, which is why the
// callback already sees the option in force.
TEST(Send, QueuedNonBlockingOptionAppliesOnCreate) {
  RawPeer peer([](RawConn& c) { c.RecvAll(1000); });
  TTCPBlockSocket s;
  s.SetNonBlocking(true);
  EXPECT_FALSE(s.NonBlocking());
  EXPECT_EQ(s.QueuedOptions().size(), 1u);
  bool created = false;
  s.OnCreateSocket = [&](TBlockSocket* sender) {
    created = true;
    EXPECT_TRUE(sender->NonBlocking());
  };
  s.ConnectionTimeout = 1000;  // a non-blocking connect needs the waiting path
  s.ConnectTo("127.0.0.1", peer.PortText());
  EXPECT_EQ(s.LastErrorCode(), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(s.NonBlocking());
  EXPECT_TRUE(s.QueuedOptions().empty());
}

// HeartbeatRate divides the 5000 ms wait into steps of 50 ms, and the flag is noticed between
// them. Set after 200 ms, it should end the read after about four beats; the test asks for two to
// allow for a slow machine. Honouring the flag also clears it.
TEST(Stop, FlagFromAnotherThreadEndsAHeartbeatWait) {
  RawPeer peer([](RawConn& c) { c.RecvAll(2500); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  s.HeartbeatRate = 50;
  std::atomic<int> beats{0};
  s.OnHeartbeat = [&](TBlockSocket*) { ++beats; };
  std::thread stopper([&] {
    test::SleepFor(200);
    s.StopFlag = true;
  });
  const auto start = Clock::now();
  EXPECT_EQ(s.ReceiveLine(5000), "");
  const auto elapsed = MsSince(start);
  // The checks before this must not be ASSERTs: returning with the thread still joinable would
  // terminate the program.
  stopper.join();
  EXPECT_EQ(s.LastErrorCode(), 10053);
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 1000);
  EXPECT_GE(beats.load(), 2);
  EXPECT_FALSE(s.StopFlag);
}

// A heartbeat longer than the wait does not stretch it: a 30 ms wait with a 1 s heartbeat ends
// after about 30 ms, not after a whole heartbeat more.
TEST(Stop, AHeartbeatLongerThanTheWaitKeepsToTheWait) {
  RawPeer peer([](RawConn& c) { c.RecvAll(2500); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  s.HeartbeatRate = 1000;
  int beats = 0;
  s.OnHeartbeat = [&](TBlockSocket*) { ++beats; };
  const auto start = Clock::now();
  EXPECT_EQ(s.ReceiveLine(30), "");
  EXPECT_EQ(s.LastErrorCode(), 10060);
  // Below the 1000 ms heartbeat, so a wait rounded up to one whole heartbeat fails here.
  EXPECT_LT(MsSince(start), 900);
  EXPECT_GE(beats, 1);
}

// The flag stops one transfer and is used up by it: "data" fails with 10053 and clears it, and
// "after" then goes out normally on the same connection.
TEST(Stop, FlagBeforeATransferSendsNothing) {
  std::string got;
  RawPeer peer([&](RawConn& c) { got = c.RecvAll(500); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  s.StopFlag = true;
  s.SendText("data");
  EXPECT_EQ(s.LastErrorCode(), 10053);
  EXPECT_EQ(s.LastErrorText(), "Software caused connection abort");
  EXPECT_FALSE(s.StopFlag);
  s.SendText("after");
  EXPECT_EQ(s.LastErrorCode(), 0);
  s.CloseConnection();
  peer.Join();
  // Receiving "after" alone proves that no byte of the stopped send reached the peer.
  EXPECT_EQ(got, "after");
}

}  // namespace
}  // namespace qvx
