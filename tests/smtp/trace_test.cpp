// The client's own account of its session (TSMTPSend::Trace): each command as it may be shown,
// secrets by their size only, each reply with its verdict and how its read ended.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/blocksocket.h"
#include "smtp/session_trace.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx::test {
namespace {

// Indexed by TStageKind, so the words must stand in the order of its enumerators; a stage added in
// the middle would rename the ones after it in the recorded events.
const char* const kStage[] = {"connect",  "tls",  "greeting", "ehlo", "helo",
                              "starttls", "auth", "mail",     "rcpt", "data",
                              "message",  "rset", "quit",     "other"};
const char* const kEnd[] = {"complete", "silent",   "deadline", "closed",
                            "too long", "too many", "failed"};

// Every event as one line of text.
class TRecorder : public TSmtpTrace {
 public:
  // Kept in the order of the calls. MessageProgress() is not overridden, so progress steps do not
  // appear here and event counts do not depend on how the data is split.
  std::vector<std::string> Events;

  void CommandSent(const TSmtpCommand& c) override {
    Events.push_back(std::string("C ") + kStage[c.Stage] + " " + c.Shown +
                     (c.Mechanism.empty() ? "" : " [" + c.Mechanism + "]"));
  }
  void CommandNotSent(TStageKind stage, const std::string& why) override {
    Events.push_back(std::string("X ") + kStage[stage] + " " + why);
  }
  // Only a size arrives here, not the secret. It counts the line end: a login answer of 8
  // characters plus CRLF is told as 10.
  void SecretSent(TStageKind stage, std::size_t bytes) override {
    Events.push_back(std::string("K ") + kStage[stage] + " " + std::to_string(bytes));
  }
  // The marks after the verdict appear just when they apply, so an ordinary reply stays short: "R
  // mail 250 complete yes [250 ok]". A reply without an enhanced code, told by Enh1 being 0, gets
  // no trailing triple.
  void ReplyRead(const TSmtpReply& r) override {
    std::string lines;
    for (const std::string& line : r.Lines) lines += (lines.empty() ? "" : "|") + line;
    Events.push_back(std::string("R ") + kStage[r.Stage] + " " + std::to_string(r.Code) + " " +
                     kEnd[r.End] + (r.Accepted ? " yes" : " no") + (r.Final ? "" : " more") +
                     (r.Secret ? " secret" : "") + (r.Limit.empty() ? "" : " limit:" + r.Limit) +
                     " [" + lines + "]" + (r.Partial.empty() ? "" : " partial:" + r.Partial) +
                     (r.Enh1 == 0 ? ""
                                  : " " + std::to_string(r.Enh1) + "." + std::to_string(r.Enh2) +
                                        "." + std::to_string(r.Enh3)));
  }
  void MessageSent(std::int64_t lines, std::int64_t bytes, bool ended) override {
    Events.push_back("M " + std::to_string(lines) + " " + std::to_string(bytes) +
                     (ended ? " ended" : " cut"));
  }
  void TlsStarting(bool fromFirstByte) override {
    Events.push_back(fromFirstByte ? "T from the first byte" : "T after STARTTLS");
  }
  void TlsUp() override { Events.push_back("T up"); }
  void TlsRefused(const std::string& reason) override { Events.push_back("T refused " + reason); }
};

std::string Joined(const std::vector<std::string>& events) {
  std::string all;
  for (const std::string& e : events) all += e + "\n";
  return all;
}

// A whole session: PLAIN refused as too weak, LOGIN accepted, the message, QUIT.
TEST(SMTPTrace, SessionInTheClientsOwnWords) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250-mx.test\nS: 250 AUTH PLAIN LOGIN\nC* AUTH PLAIN \n"
                        "S: 534 5.7.9 no\nC: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: dXNlcg==\n"
                        "S: 334 UGFzc3dvcmQ6\nC: c2VjcmV0\nS: 235 2.7.0 ok\n"
                        "C: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 550 5.1.1 no\n" +
                        mx::kDataOk + kQuitOk);
  auto smtp = ClientFor(server);
  smtp->UserName = "user";
  smtp->Password = "secret";
  TRecorder recorder;
  smtp->Trace = &recorder;
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_TRUE(smtp->DeclareSender("from@x", 0));
  EXPECT_FALSE(smtp->AddRecipient("to@x"));
  EXPECT_TRUE(smtp->TransmitData(TStringList{"Subject: x", "", ".dot"}));
  EXPECT_TRUE(smtp->CloseSession());
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  const std::vector<std::string> expected = {
      "R greeting 220 complete yes [220 mx.test ESMTP]",
      "C ehlo EHLO client.test",
      "R ehlo 250 complete yes [250-mx.test|250 AUTH PLAIN LOGIN]",
      "C auth AUTH PLAIN **** [PLAIN]",
      "R auth 534 complete no secret [534 5.7.9 no] 5.7.9",
      "C auth AUTH LOGIN [LOGIN]",
      "R auth 334 complete yes more secret [334 VXNlcm5hbWU6]",
      "K auth 10",
      "R auth 334 complete yes more secret [334 UGFzc3dvcmQ6]",
      "K auth 10",
      "R auth 235 complete yes secret [235 2.7.0 ok] 2.7.0",
      "C mail MAIL FROM:<from@x>",
      "R mail 250 complete yes [250 ok]",
      "C rcpt RCPT TO:<to@x>",
      "R rcpt 550 complete no [550 5.1.1 no] 5.1.1",
      "C data DATA",
      "R data 354 complete yes [354 go]",
      "M 3 21 ended",
      "R message 250 complete yes [250 2.0.0 queued] 2.0.0",
      "C quit QUIT",
      "R quit 221 complete yes [221 bye]",
  };
  EXPECT_EQ(Joined(recorder.Events), Joined(expected));
}

struct TEndCase {
  const char* name;
  std::string script;  // in place of the greeting
  std::string event;   // how the event begins (a dripped line is cut wherever the deadline falls)
};

// How a reply read ended, told with what arrived of it.
TEST(SMTPTrace, HowAReplyEnded) {
  // One line more than the limit of 1000, each marked as continued by its hyphen, so the client
  // must stop before the closing "220 end".
  std::string manyLines;
  for (int i = 0; i < 1001; ++i) manyLines += "S: 220-x\n";
  // Lines read whole go in the brackets, a line cut short goes after partial:, and an oversized
  // line appears in neither. Too many lines give code 0 although 1000 of them were read, while a
  // close after a whole line keeps its 220.
  const TEndCase cases[] = {
      {"silence", "silence\n", "R greeting 0 silent no []"},
      {"closed in the middle of a line", "S= 220 part\nclose\n",
       "R greeting 0 closed no [] partial:220 part"},
      // The client goes on with the first line's code; the trace says the reply was cut.
      {"closed after the first line", "S: 220-first\nclose\n",
       "R greeting 220 closed yes [220-first]"},
      {"a line over 64 KiB", "S: 220 " + std::string(70000, 'x') + "\nclose\n",
       "R greeting 0 too long no limit:a reply line longer than 65536 bytes []"},
      {"more than 1000 lines", manyLines + "S: 220 end\nclose\n",
       "R greeting 0 too many no limit:a reply of more than 1000 lines [" +
           [] {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += (i ? "|" : "") + std::string("220-x");
             return lines;
           }() +
           "]"},
      {"dripped past the deadline", "drip 50 220-" + std::string(20, 'd') + "\nclose\n",
       "R greeting 0 deadline no limit:a reply not complete within 1000 ms [] partial:220-d"},
  };
  for (const TEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    // With a Timeout of 200 the dripped reply is cut at 1000 ms, so the reply as a whole has a
    // limit other than Timeout itself.
    auto smtp = ClientFor(server, 200);
    TRecorder recorder;
    smtp->Trace = &recorder;
    // False in the accepted 220-first row too, as the connection is gone by the time EHLO needs an
    // answer.
    EXPECT_FALSE(smtp->OpenSession());
    smtp.reset();
    server.Finish();
    ASSERT_FALSE(recorder.Events.empty());
    EXPECT_EQ(recorder.Events.front().rfind(c.event, 0), 0u) << recorder.Events.front();
  }
}

TEST(SMTPTrace, RefusedCommandsAndAFailedHandshake) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\nsilence\n");
  auto smtp = ClientFor(server);
  smtp->AutoTLS = true;
  TRecorder recorder;
  smtp->Trace = &recorder;
  // No TLS library in this program: the handshake fails at once.
  EXPECT_FALSE(smtp->OpenSession());
  // The value is checked before anything is sent, so this is told as not sent even though the
  // opening has failed.
  EXPECT_FALSE(smtp->DeclareSender("a@x\r\nRCPT TO:<b@x>", 0));
  smtp.reset();
  server.Finish();
  const std::vector<std::string> expected = {
      "R greeting 220 complete yes [220 mx.test ESMTP]",
      "C ehlo EHLO client.test",
      "R ehlo 250 complete yes [250-mx.test|250 STARTTLS]",
      "C starttls STARTTLS",
      "R starttls 220 complete yes [220 go ahead]",
      "T after STARTTLS",
      "T refused SSL/TLS support is not compiled!",
      "X mail Command not sent: the sender address contains CR, LF or NUL",
  };
  EXPECT_EQ(Joined(recorder.Events), Joined(expected));
}

// A peer that resets the connection right after 354: the sending stops, the trace says the
// message went out cut, with what was handed over before the failure.
TEST(SMTPTrace, MessageCutByAFailedSend) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\nC: DATA\nS: 354 go\nreset\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  // Attached after the opening, so exactly four events are expected: DATA, its 354, the message
  // and the reply read after it.
  TRecorder recorder;
  smtp->Trace = &recorder;
  TStringList lines;
  // 1022 characters plus CRLF make 1024 bytes a line, with no leading dot to double. The 4 MiB in
  // total give the reset time to break the sending.
  for (int i = 0; i < 4096; ++i) lines.Add(std::string(1022, 'm'));
  EXPECT_FALSE(smtp->TransmitData(lines));
  smtp.reset();
  server.Finish();
  ASSERT_EQ(recorder.Events.size(), 4u) << Joined(recorder.Events);
  const std::string& message = recorder.Events[2];
  EXPECT_EQ(message.substr(message.size() - 4), " cut") << message;
  // In "M 64 65536 cut" the search starts at the line count and finds the space behind it, and
  // stoll stops at the next space, giving 65536.
  const std::int64_t sent = std::stoll(message.substr(message.find(' ', 2) + 1));
  EXPECT_LT(sent, 4096 * 1024);
  // Whole lines are counted, so a part of a line would show as a remainder.
  EXPECT_EQ(sent % 1024, 0) << message;
  EXPECT_EQ(recorder.Events[3].rfind("R message 0 ", 0), 0u) << recorder.Events[3];
}

// The message's progress, told after each send: rising, never past the total, which is the size
// MessageSent tells in the end (dot-stuffing and line ends counted, the final "." not).
TEST(SMTPTrace, MessageProgressAddsUpToTheSizeSent) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250 mx\nC: DATA\nS: 354 go\ndata\nS: 250 ok\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  struct TProgress : TSmtpTrace {
    std::vector<std::pair<std::int64_t, std::int64_t>> Steps;
    std::int64_t Sent = -1;
    void MessageProgress(std::int64_t sent, std::int64_t total) override {
      Steps.emplace_back(sent, total);
    }
    void MessageSent(std::int64_t, std::int64_t bytes, bool) override { Sent = bytes; }
  } progress;
  smtp->Trace = &progress;
  TStringList lines;
  // Larger than one send of the data, so the progress comes in more than one step.
  for (int i = 0; i < 1000; ++i) lines.Add(i % 10 == 0 ? ".dotted line" : std::string(100, 'm'));
  EXPECT_TRUE(smtp->TransmitData(lines));
  // Detached before the client is destroyed, so nothing is reported to progress from then on.
  smtp->Trace = nullptr;
  smtp.reset();
  server.Finish();
  // 100 dotted lines of 12 characters, the added dot and CRLF make 1500 bytes, and 900 lines of
  // 102 make 91800, so 93300 in all. That is above the 65536-byte chunk limit, which is why more
  // than one step must come.
  const std::int64_t expected = 100 * (12 + 1 + 2) + 900 * 102;
  EXPECT_EQ(progress.Sent, expected);
  ASSERT_GT(progress.Steps.size(), 1u);
  std::int64_t last = 0;
  for (const auto& [sent, total] : progress.Steps) {
    // Starting from 0, this also demands that the first step is above 0 and that no step is told
    // twice.
    EXPECT_GT(sent, last);
    EXPECT_EQ(total, expected);
    last = sent;
  }
  EXPECT_EQ(last, expected);
}

}  // namespace
}  // namespace qvx::test
