// Queued steps: with PIPELINING offered the commands go out in one send before their replies are
// read in order, the commands after the message behind its final dot; without it, one command
// and its reply at a time. A reply that does not arrive (the group's last one included, or one
// that comes late) ends the session, so no later reply is read as another command's.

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

// Each send request of the client (the socket's monitor hook sees each request whole), as the
// commands it holds; the message's lines show as one "<data>".
struct TSendLog {
  std::vector<std::string> Requests;

  void Watch(TSMTPSend& smtp) {
    smtp.Sock().OnMonitor = [this](TBlockSocket*, bool writing, const void* buffer,
                                   std::int32_t length) {
      if (writing && buffer != nullptr && length > 0)
        Requests.emplace_back(static_cast<const char*>(buffer), length);
    };
  }
  // The requests after the EHLO: each its lines joined by "|".
  std::vector<std::string> Commands() const {
    std::vector<std::string> all;
    for (std::size_t r = 1; r < Requests.size(); ++r) {
      std::string shown;
      std::string_view rest = Requests[r];
      while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const bool command = line == "." || line == "QUIT" || line == "DATA" || line == "RSET" ||
                             line.starts_with("MAIL FROM:") || line.starts_with("RCPT TO:");
        if (!command) line = "<data>";
        if (line == "<data>" && shown.ends_with("<data>")) continue;
        shown += (shown.empty() ? "" : "|") + std::string(line);
      }
      all.push_back(shown);
    }
    return all;
  }
};

// Queues the steps `steps` names ("MAIL a", "RCPT b", "DATA", "MESSAGE", "RSET",
// "QUIT") and sends it; the answers in order.
std::vector<TAnswer> SendAll(TSMTPSend& smtp, const std::vector<std::string>& steps,
                             const TStringList& message) {
  std::vector<TAnswer> answers;
  auto told = [&](bool accepted) { answers.push_back({accepted, smtp.ResultString()}); };
  for (const std::string& step : steps) {
    const std::string word = step.substr(0, step.find(' '));
    const std::string value = step.size() > word.size() ? step.substr(word.size() + 1) : "";
    if (word == "MAIL") smtp.QueueSender(value, 0, told);
    if (word == "RCPT") smtp.QueueRecipient(value, told);
    if (word == "DATA") smtp.QueueData(told);
    if (word == "MESSAGE") smtp.QueueMessage(message, told);
    if (word == "RSET") smtp.QueueReset(told);
    if (word == "QUIT") smtp.QueueQuit(told);
  }
  smtp.SendQueued();
  return answers;
}

const char* const kOffered = "S: 250-mx\nS: 250 PIPELINING\n";
const TStringList kMessage{"subject x", "", ".dot", "body"};

struct TFlightCase {
  const char* name;
  const char* ehlo;  // the EHLO reply
  std::vector<std::string> steps;
  std::string script;  // after EHLO
  std::vector<TAnswer> answers;
  std::vector<std::string> sends;  // TSendLog::Commands
};

// Each reply is judged in place (the client's reply state is that step's while it is told),
// whichever way the commands went out.
TEST(Pipelining, GroupsOnlyWhenOfferedRepliesInOrder) {
  const TFlightCase cases[] = {
      {.name = "offered: the whole group arrives before any reply",
       .ehlo = kOffered,
       .steps = {"MAIL s@x", "RCPT a@x", "RCPT b@x", "DATA"},
       .script = "C: MAIL FROM:<s@x>\nC: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: DATA\n"
                 "S: 250 2.1.0 s\nS: 550 5.1.1 a unknown\nS: 250 2.1.5 b\nS: 354 go\n",
       .answers = {{true, "250 2.1.0 s"},
                   {false, "550 5.1.1 a unknown"},
                   {true, "250 2.1.5 b"},
                   {true, "354 go"}},
       .sends = {"MAIL FROM:<s@x>|RCPT TO:<a@x>|RCPT TO:<b@x>|DATA"}},
      {.name = "not offered: one command and its reply at a time",
       .ehlo = "S: 250-mx\nS: 250 8BITMIME\n",
       .steps = {"MAIL s@x", "RCPT a@x", "DATA"},
       .script = "C: MAIL FROM:<s@x>\nS: 250 s\nC: RCPT TO:<a@x>\nS: 550 a\nC: DATA\nS: 503 no\n",
       .answers = {{true, "250 s"}, {false, "550 a"}, {false, "503 no"}},
       .sends = {"MAIL FROM:<s@x>", "RCPT TO:<a@x>", "DATA"}},
      {.name = "a longer keyword is not the extension",
       .ehlo = "S: 250-mx\nS: 250 PIPELININGX\n",
       .steps = {"RCPT a@x", "RCPT b@x"},
       .script = "C: RCPT TO:<a@x>\nS: 250 a\nC: RCPT TO:<b@x>\nS: 250 b\n",
       .answers = {{true, "250 a"}, {true, "250 b"}},
       .sends = {"RCPT TO:<a@x>", "RCPT TO:<b@x>"}},
      {.name = "a line break splits the group; the address is refused in its place",
       .ehlo = "S: 250-mx\nS: 250 pipelining\n",
       .steps = {"RCPT a@x", "RCPT x@y\r\nDATA", "RCPT c@x", "RSET"},
       .script = "C: RCPT TO:<a@x>\nS: 250 a\nC: RCPT TO:<c@x>\nC: RSET\nS: 250 c\nS: 250 reset\n",
       .answers = {{true, "250 a"},
                   {false, "Command not sent: the recipient address contains CR, LF or NUL"},
                   {true, "250 c"},
                   {true, "250 reset"}},
       .sends = {"RCPT TO:<a@x>", "RCPT TO:<c@x>|RSET"}},
      {.name = "offered: QUIT goes behind the message's final dot",
       .ehlo = kOffered,
       .steps = {"MESSAGE", "QUIT"},
       .script = "data\nC: QUIT\nS: 250 2.0.0 queued\nS: 221 bye\n",
       .answers = {{true, "250 2.0.0 queued"}, {true, "221 bye"}},
       .sends = {"<data>|.|QUIT"}},
      {.name = "not offered: QUIT waits for the message's reply",
       .ehlo = "S: 250 mx\n",
       .steps = {"MESSAGE", "QUIT"},
       .script = "data\nS: 554 5.7.1 spam\nC: QUIT\nS: 221 bye\n",
       .answers = {{false, "554 5.7.1 spam"}, {true, "221 bye"}},
       .sends = {"<data>|.", "QUIT"}},
  };
  for (const TFlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kGreetEhlo) + c.ehlo + c.script);
    auto smtp = ClientFor(server);
    TSendLog sends;
    sends.Watch(*smtp);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_EQ(SendAll(*smtp, c.steps, kMessage), c.answers);
    EXPECT_EQ(sends.Commands(), c.sends);
    EXPECT_EQ(smtp->SessionEnd(), "");
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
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
  void MessageSent(std::int64_t, std::int64_t, bool ended) override {
    Events.push_back(ended ? "message ." : "message");
  }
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
  std::vector<std::string> steps;
  std::size_t abandoned;  // the steps sent after the lost reply
};

// A close, silence or late reply after 2 replies of a group: the third step fails as a lost
// reply does, the ones after it are not taken as accepted, nothing more is sent or read, and
// the run ends within the time-out. The group's last reply is no different from one in its
// middle.
TEST(Pipelining, AReplyLostFromAGroupEndsTheSession) {
  constexpr int kTimeoutMs = 1000;
  const std::vector<std::string> four = {"RCPT a@x", "RCPT b@x", "RCPT c@x", "DATA"};
  const std::vector<std::string> three = {"RCPT a@x", "RCPT b@x", "RCPT c@x"};
  const TCutCase cases[] = {
      {"closed", "close\n", four, 1},
      {"closed in the middle of a line", "S= 250 2.1\nclose\n", four, 1},
      {"reset", "reset\n", four, 1},
      {"silent", "silence\n", four, 1},
      {"the group's last reply missing", "silence\n", three, 0},
      {"the last reply late", "wait 1500\nS: 550 5.1.1 c unknown\nsilence\n", three, 0},
      {"a multi-line reply that stops", "S: 250-c part\nsilence\n", four, 1},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string(kGreetEhlo) + kOffered;
    for (const std::string& step : c.steps)
      script += step == "DATA" ? "C: DATA\n" : "C: RCPT TO:<" + step.substr(5) + ">\n";
    FakeSmtpServer server(script + "S: 250 a\nS: 250 b\n" + c.afterTwoReplies);
    auto smtp = ClientFor(server, kTimeoutMs);
    ASSERT_TRUE(smtp->OpenSession());
    TGroupTrace trace;
    smtp->Trace = &trace;
    Stopwatch watch;
    const std::vector<TAnswer> answers = SendAll(*smtp, c.steps, kMessage);
    EXPECT_LT(watch.ElapsedMs(), kTimeoutMs + 1500);
    ASSERT_EQ(answers.size(), c.steps.size());
    EXPECT_EQ(answers[0], (TAnswer{true, "250 a"}));
    EXPECT_EQ(answers[1], (TAnswer{true, "250 b"}));
    for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_FALSE(answers[i].Accepted) << i;
    EXPECT_NE(smtp->SessionEnd(), "");
    EXPECT_FALSE(smtp->AddRecipient("e@x"));
    EXPECT_EQ(smtp->ResultString().rfind("Command not sent: the session was ended after", 0), 0u)
        << smtp->ResultString();
    std::vector<std::string> expected = {"group " + std::to_string(c.steps.size())};
    for (const std::string& step : c.steps)
      expected.push_back(step == "DATA" ? "C DATA" : "C RCPT TO:<" + step.substr(5) + ">");
    expected.insert(expected.end(), {"R 250", "R 250", "R 0 cut"});
    if (c.abandoned > 0) expected.push_back("abandoned " + std::to_string(c.abandoned));
    expected.push_back("X " + smtp->ResultString());
    EXPECT_EQ(trace.Events, expected);
    smtp.reset();
    server.Finish();
    // EHLO and the group, nothing after.
    EXPECT_EQ(server.ReceivedLines().size(), 1 + c.steps.size());
  }
}

// One command at a time the same holds: a reply later than its time-out ends the session, so it
// is never read as the next command's (here DATA's 354 as QUIT's reply).
TEST(Pipelining, ALateReplyOneByOneEndsTheSession) {
  constexpr int kTimeoutMs = 500;
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250 mx\nC: RCPT TO:<a@x>\nwait 900\nS: 550 5.1.1 late\n"
                        "silence\n");
  auto smtp = ClientFor(server, kTimeoutMs);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->AddRecipient("a@x"));
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_EQ(smtp->SessionEnd(), "a reply that did not come within 500 ms");
  EXPECT_FALSE(smtp->TransmitData(kMessage));
  EXPECT_EQ(smtp->ResultCode(), 0);
  smtp.reset();
  server.Finish();
  EXPECT_EQ(server.ReceivedLines().size(), 2u);  // EHLO, RCPT TO
}

}  // namespace
}  // namespace qvx::test
