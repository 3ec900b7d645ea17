#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

constexpr const char* kReady =
    "S: 220 mx\nC: EHLO client.test\nS: 250 mx\nC: DATA\nS: 354 go ahead\n";

// Records the size of every send request the client makes, from the first data chunk on.
struct SendRecorder {
  std::vector<int> sizes;
  void Attach(TSMTPSend& smtp) {
    smtp.Sock().OnMonitor = [this](TBlockSocket*, bool writing, const void*, int32_t len) {
      if (writing) sizes.push_back(len);
    };
  }
};

struct TransmitCase {
  const char* name;
  std::vector<std::string> lines;
  std::string wire;            // bytes after "DATA\r\n", the final ".\r\n" included
  std::vector<int> sends;      // send requests after DATA
  std::size_t blockWidth = 0;  // the lines held as one block of this width (0: one by one)
};

TEST(SMTPTransmit, DotStuffingAndChunks) {
  constexpr std::size_t kLimit = 65536;
  const std::string full(kLimit, 'a');
  const std::string nearlyFull(kLimit - 5, 'b');
  const std::string l72(72, 'c');
  std::vector<std::string> many(1000, l72);
  std::string manyWire;
  for (const std::string& l : many) manyWire += l + "\r\n";
  const TransmitCase cases[] = {
      {"dot lines and an empty line, the final dot in the same send",
       {".", ".x", "", "a..", "x."},
       "..\r\n..x\r\n\r\na..\r\nx.\r\n.\r\n",
       {23}},
      {"no lines", {}, ".\r\n", {3}},
      // 885 lines of 74 bytes make 65490; the 886th would reach 65564.
      {"72-character lines", many, manyWire + ".\r\n", {65490, 8513}},
      {"a line of the whole limit goes out alone, no empty send before it",
       {full, "z"},
       full + "\r\nz\r\n.\r\n",
       {65538, 6}},
      {"a long line flushes the pending chunk first",
       {"a", full, "b"},
       "a\r\n" + full + "\r\nb\r\n.\r\n",
       {3, 65538, 6}},
      // 65533 pending + "..q" reaches the limit only with the added dot.
      {"the added dot counts toward the limit",
       {nearlyFull, ".q"},
       nearlyFull + "\r\n..q\r\n.\r\n",
       {65533, 8}},
      // Held as a block, the lines go out in the same sends as one by one.
      {"72-character lines as a block", many, manyWire + ".\r\n", {65490, 8513}, 72},
      {"dot lines inside a block are doubled",
       {".ab", "cde", ".f"},
       "..ab\r\ncde\r\n..f\r\n.\r\n",
       {19},
       3},
  };
  for (const TransmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kReady) + "data\nS: 250 2.0.0 queued\n");
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->OpenSession());
    SendRecorder recorder;
    recorder.Attach(*smtp);
    TStringList lines(c.lines);
    if (c.blockWidth > 0) {
      lines.Clear();
      lines.AddBlock(TStringList(c.lines).Text(), c.blockWidth);
      std::size_t runs = 0;
      lines.ForEachRun([&runs](const TStringList::TRun&) { ++runs; });
      ASSERT_EQ(runs, 1u);
    }
    EXPECT_TRUE(smtp->TransmitData(lines));
    // Left corked, the QUIT that follows would wait for the OS to give up holding it.
    int corked = -1;
    socklen_t size = sizeof corked;
    ASSERT_EQ(::getsockopt(smtp->Sock().SocketHandle(), IPPROTO_TCP, TCP_CORK, &corked, &size), 0);
    EXPECT_EQ(corked, 0);
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Received(), "EHLO client.test\r\nDATA\r\n" + c.wire);
    std::vector<int> sends = c.sends;
    sends.insert(sends.begin(), 6);  // "DATA\r\n"
    EXPECT_EQ(recorder.sizes, sends);
  }
}

TEST(SMTPTransmit, RefusedDataCommandSendsNoData) {
  FakeSmtpServer server(
      "S: 220 mx\nC: EHLO client.test\nS: 250 mx\nC: DATA\nS: 554 5.5.1 no valid recipients\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->TransmitData(TStringList{"line"}));
  EXPECT_EQ(smtp->EnhancedStatusText(), "Permanent Failure-Invalid command");
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
}

TEST(SMTPTransmit, RefusedDataReportsTheFinalReply) {
  FakeSmtpServer server(std::string(kReady) + "data\nS: 552 5.3.4 too big\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->TransmitData(TStringList{"a", "b"}));
  EXPECT_EQ(smtp->ResultCode(), 552);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.DataLines(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qvx::test
