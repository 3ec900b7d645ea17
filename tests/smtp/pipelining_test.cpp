// RCPT TO pipelining: with PIPELINING offered the recipients go out in bounded groups, one send
// each, before their replies are read in order; without it, one command and its reply at a time.
// A reply lost in the middle of a group ends the session.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/blocksocket.h"
#include "net/tcpsocket.h"
#include "smtp/session_trace.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

struct TAnswer {
  bool Accepted;
  std::string Line;  // the client's ResultString while it was told the answer
  bool operator==(const TAnswer&) const = default;
};

void PrintTo(const TAnswer& a, std::ostream* os) {
  *os << (a.Accepted ? "yes " : "no ") << a.Line;
}

// The number of RCPT TO commands in each send request of the client (the socket's monitor
// hook sees each request whole), for the requests that hold any.
struct TSendLog {
  std::vector<std::string> Requests;

  void Watch(TSMTPSend& smtp) {
    smtp.Sock().OnMonitor = [this](TBlockSocket*, bool writing, const void* buffer,
                                   std::int32_t length) {
      if (writing && buffer != nullptr && length > 0)
        Requests.emplace_back(static_cast<const char*>(buffer), length);
    };
  }
  std::vector<std::size_t> RcptCounts() const {
    std::vector<std::size_t> counts;
    for (const std::string& request : Requests) {
      std::size_t n = 0;
      for (std::size_t at = request.find("RCPT TO:<"); at != std::string::npos;
           at = request.find("RCPT TO:<", at + 1))
        ++n;
      if (n > 0) counts.push_back(n);
    }
    return counts;
  }
};

std::vector<TAnswer> AddAll(TSMTPSend& smtp, const std::vector<std::string>& addresses) {
  std::size_t next = 0;
  std::vector<TAnswer> answers;
  smtp.AddRecipients(
      [&]() -> const std::string* {
        return next < addresses.size() ? &addresses[next++] : nullptr;
      },
      [&](bool accepted) {
        answers.push_back({accepted, smtp.ResultString()});
      });
  return answers;
}

const char* const kOffered = "S: 250-mx\nS: 250 PIPELINING\n";

struct TGroupCase {
  const char* name;
  const char* ehlo;  // the EHLO reply
  std::vector<std::string> addresses;
  std::string script;  // after EHLO
  std::vector<TAnswer> answers;
  std::vector<std::size_t> rcptPerSend;
};

// Each reply is judged in place (the client's reply state is that recipient's while it is told),
// whichever way the commands went out.
TEST(RcptPipelining, GroupsOnlyWhenOfferedRepliesInOrder) {
  const std::string bad = "x@y\r\nDATA";
  const TGroupCase cases[] = {
      {.name = "offered: the whole group arrives before any reply",
       .ehlo = kOffered,
       .addresses = {"a@x", "b@x", "c@x"},
       .script = "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\n"
                 "S: 250 2.1.5 a\nS: 550 5.1.1 b unknown\nS: 250 2.1.5 c\n",
       .answers = {{true, "250 2.1.5 a"}, {false, "550 5.1.1 b unknown"}, {true, "250 2.1.5 c"}},
       .rcptPerSend = {3}},
      {.name = "not offered: one command and its reply at a time",
       .ehlo = "S: 250-mx\nS: 250 8BITMIME\n",
       .addresses = {"a@x", "b@x", "c@x"},
       .script = "C: RCPT TO:<a@x>\nS: 250 a\nC: RCPT TO:<b@x>\nS: 550 b\n"
                 "C: RCPT TO:<c@x>\nS: 250 c\n",
       .answers = {{true, "250 a"}, {false, "550 b"}, {true, "250 c"}},
       .rcptPerSend = {1, 1, 1}},
      {.name = "a longer keyword is not the extension",
       .ehlo = "S: 250-mx\nS: 250 PIPELININGX\n",
       .addresses = {"a@x", "b@x"},
       .script = "C: RCPT TO:<a@x>\nS: 250 a\nC: RCPT TO:<b@x>\nS: 250 b\n",
       .answers = {{true, "250 a"}, {true, "250 b"}},
       .rcptPerSend = {1, 1}},
      {.name = "a line break ends the group; the address is refused after its replies",
       .ehlo = "S: 250-mx\nS: 250 pipelining\n",
       .addresses = {"a@x", "b@x", bad, "c@x", "d@x"},
       .script = "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nS: 250 a\nS: 250 b\n"
                 "C: RCPT TO:<c@x>\nC: RCPT TO:<d@x>\nS: 250 c\nS: 250 d\n",
       .answers = {{true, "250 a"},
                   {true, "250 b"},
                   {false, "Command not sent: the recipient address contains CR, LF or NUL"},
                   {true, "250 c"},
                   {true, "250 d"}},
       .rcptPerSend = {2, 2}},
  };
  for (const TGroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kGreetEhlo) + c.ehlo + c.script);
    auto smtp = ClientFor(server);
    TSendLog sends;
    sends.Watch(*smtp);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_EQ(AddAll(*smtp, c.addresses), c.answers);
    EXPECT_EQ(sends.RcptCounts(), c.rcptPerSend);
    EXPECT_EQ(smtp->SessionEnd(), "");
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

struct TBoundCase {
  const char* name;
  std::vector<std::string> addresses;
  std::vector<std::size_t> rcptPerSend;
};

std::vector<std::string> Addresses(std::size_t count, std::size_t localLength) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < count; ++i)
    all.push_back(std::string(localLength, 'a') + std::to_string(i) + "@x");
  return all;
}

// Against a server that answers each line as soon as it reads it: a group never holds more
// than its bounds, so neither side's send can wait on the other.
TEST(RcptPipelining, GroupsKeepToTheirBounds) {
  std::vector<std::string> withLong = {"s1@x", std::string(40000, 'L') + "@x", "s2@x", "s3@x"};
  const TBoundCase cases[] = {
      {.name = "150 short: 64 commands a group",
       .addresses = Addresses(150, 1),
       .rcptPerSend = {64, 64, 22}},
      {.name = "40 of 2 KB: as many as fit 32 KiB",
       .addresses = Addresses(40, 2000),
       .rcptPerSend = {16, 16, 8}},
      {.name = "a command over the byte bound goes alone",
       .addresses = withLong,
       .rcptPerSend = {1, 1, 2}},
  };
  for (const TBoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string(kGreetEhlo) + kOffered;
    for (std::size_t i = 0; i < c.addresses.size(); ++i)
      script += "C: RCPT TO:<" + c.addresses[i] + ">\nS: 250 ok " + std::to_string(i) + "\n";
    FakeSmtpServer server(script);
    auto smtp = ClientFor(server);
    TSendLog sends;
    sends.Watch(*smtp);
    ASSERT_TRUE(smtp->OpenSession());
    const std::vector<TAnswer> answers = AddAll(*smtp, c.addresses);
    ASSERT_EQ(answers.size(), c.addresses.size());
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_EQ(answers[i], (TAnswer{true, "250 ok " + std::to_string(i)}));
    EXPECT_EQ(sends.RcptCounts(), c.rcptPerSend);
    for (const std::string& request : sends.Requests) {
      if (request.find("RCPT TO:<", 1) != std::string::npos) {
        EXPECT_LE(request.size(), kRcptGroupBytes);
      }
    }
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
}

// The client's account of a group: announced, each command, each reply in order, and the ones
// left without a reply.
class TGroupTrace : public TSmtpTrace {
 public:
  std::vector<std::string> Events;
  void CommandsPipelined(TStageKind, std::size_t count) override {
    Events.push_back("group " + std::to_string(count));
  }
  void CommandSent(const TSmtpCommand& c) override { Events.push_back("C " + c.Shown); }
  void CommandNotSent(TStageKind, const std::string& why) override { Events.push_back("X " + why); }
  void ReplyRead(const TSmtpReply& r) override {
    Events.push_back("R " + std::to_string(r.Code) + (r.End == RE_Complete ? "" : " cut"));
  }
  void RepliesAbandoned(TStageKind, std::size_t count, const std::string&) override {
    Events.push_back("abandoned " + std::to_string(count));
  }
};

struct TCutCase {
  const char* name;
  std::string afterTwoReplies;  // what the server does after its second reply
};

// A close or silence after 2 of 4 replies: the third recipient fails as a lost reply does, the
// fourth is not taken as accepted, nothing more is sent, and the run ends within the time-out.
TEST(RcptPipelining, ReplyLostMidGroupEndsTheSession) {
  const TCutCase cases[] = {
      {.name = "closed", .afterTwoReplies = "close\n"},
      {.name = "closed in the middle of a line", .afterTwoReplies = "S= 250 2.1\nclose\n"},
      {.name = "reset", .afterTwoReplies = "reset\n"},
      {.name = "silent", .afterTwoReplies = "silence\n"},
  };
  constexpr int kTimeoutMs = 1000;
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kGreetEhlo) + kOffered +
                          "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\n"
                          "C: RCPT TO:<d@x>\nS: 250 a\nS: 250 b\n" +
                          c.afterTwoReplies);
    auto smtp = ClientFor(server, kTimeoutMs);
    ASSERT_TRUE(smtp->OpenSession());
    TGroupTrace trace;
    smtp->Trace = &trace;
    Stopwatch watch;
    const std::vector<TAnswer> answers = AddAll(*smtp, {"a@x", "b@x", "c@x", "d@x"});
    EXPECT_LT(watch.ElapsedMs(), kTimeoutMs + 1500);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], (TAnswer{true, "250 a"}));
    EXPECT_EQ(answers[1], (TAnswer{true, "250 b"}));
    EXPECT_FALSE(answers[2].Accepted);
    EXPECT_FALSE(answers[3].Accepted);
    EXPECT_NE(smtp->SessionEnd(), "");
    EXPECT_FALSE(smtp->AddRecipient("e@x"));
    EXPECT_EQ(smtp->ResultString().rfind("Command not sent: the session was ended after", 0), 0u)
        << smtp->ResultString();
    EXPECT_EQ(trace.Events,
              (std::vector<std::string>{"group 4", "C RCPT TO:<a@x>", "C RCPT TO:<b@x>",
                                        "C RCPT TO:<c@x>", "C RCPT TO:<d@x>", "R 250", "R 250",
                                        "R 0 cut", "abandoned 1", "X " + smtp->ResultString()}));
    smtp.reset();
    server.Finish();
    EXPECT_EQ(server.ReceivedLines().size(), 5u);  // EHLO and the four RCPT TO, nothing after
  }
}

}  // namespace
}  // namespace qvx::test
