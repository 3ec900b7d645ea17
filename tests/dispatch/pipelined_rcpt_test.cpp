// A delivery whose recipients go out pipelined: the report, the stage records and the JSON
// document say what a one-by-one run says; the transcript shows the commands and replies in the
// order they crossed the wire; a refused recipient still ends its field (and the mail reaches
// only what one by one reaches); a reply lost in the middle of a group ends the run without a
// later recipient counting as accepted.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "diag/diagnostics.h"
#include "dispatch/session_runner.h"
#include "smtp/smtpsend.h"
#include "smtp/status_text.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

const THintActions kActions{"<tls>",          "<starttls instead>", "<starttls>",
                            "<trust the CA>", "<ehlo name>",        "<plain auth>"};
const TStringList kMessage{"Subject: pipelined", "", "body"};

struct TRun {
  bool Ok = false;
  std::string Report;
  TDeliveryObserver Observer;

  std::vector<const TStageRecord*> Rcpts() const {
    std::vector<const TStageRecord*> all;
    for (const TStageRecord& s : Observer.Stages())
      if (s.Kind == SK_Rcpt) all.push_back(&s);
    return all;
  }
  std::string Transcript() const {
    std::string all;
    for (const std::string& line : TranscriptLines(Observer)) all += line + "\n";
    return all;
  }
};

void Deliver(TRun& run, const std::string& port, TStopLevel level, const std::string& to,
             const std::string& cc = "", const std::string& bcc = "") {
  TDeliveryOptions options;
  options.Observer = &run.Observer;
  options.Configure = [](TSMTPSend& smtp) {
    smtp.Timeout = 2000;
    smtp.SystemName = "client.test";
  };
  const TSessionRequest request{.Host = "127.0.0.1",
                                .Port = port,
                                .UserName = "",
                                .Password = "",
                                .Sender = "from@x",
                                .To = to,
                                .CC = cc,
                                .BCC = bcc,
                                .Message = &kMessage};
  std::vector<TReportLine> report;
  run.Ok = RunSession(request, level, report, options);
  run.Report = RenderReport(report);
}

const char* const kOpening =
    "S: 220 mx\nC: EHLO client.test\nS: 250-mx\nS: 250 PIPELINING\n"
    "C: MAIL FROM:<from@x>\nS: 250 ok\n";

// The report line of the refusal carries the refused reply's status, not that of the replies
// read after it in the same group; each record pairs a command with its own reply.
TEST(PipelinedRecipients, EachReplyBelongsToItsCommand) {
  FakeSmtpServer server(std::string(kOpening) +
                        "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\n"
                        "S: 250 2.1.5 a ok\nS: 550 5.1.1 b unknown\nS: 250 2.1.5 c ok\n"
                        "C: RSET\nS: 250 ok\nC: QUIT\nS: 221 bye\n");
  TRun run;
  Deliver(run, server.PortText(), SL_Rcpt, "a@x; b@x", "c@x");
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Report, "\r\nSMTP ERROR: MailTo:" + EnhancedStatusText(5, 1, 1));
  const auto rcpts = run.Rcpts();
  ASSERT_EQ(rcpts.size(), 3u);
  const char* const expected[][2] = {{"RCPT TO:<a@x>", "250 2.1.5 a ok"},
                                     {"RCPT TO:<b@x>", "550 5.1.1 b unknown"},
                                     {"RCPT TO:<c@x>", "250 2.1.5 c ok"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i][0]);
    EXPECT_EQ(rcpts[i]->Command, expected[i][0]);
    EXPECT_EQ(rcpts[i]->Reply, std::vector<std::string>{expected[i][1]});
    EXPECT_EQ(rcpts[i]->Ok, i != 1);
    EXPECT_FALSE(rcpts[i]->Open);
  }
  EXPECT_EQ(FailingStage(run.Observer), SK_Rcpt);
  // In wire order: the three commands, then the three replies.
  const std::string t = run.Transcript();
  const std::size_t note = t.find("3 commands sent in one group (pipelining)");
  const std::size_t lastCommand = t.find("C: RCPT TO:<c@x>");
  const std::size_t firstReply = t.find("S: 250 2.1.5 a ok");
  EXPECT_LT(note, t.find("C: RCPT TO:<a@x>")) << t;
  EXPECT_LT(lastCommand, firstReply) << t;
  EXPECT_NE(firstReply, std::string::npos) << t;
}

// A field's refused recipient stops that field at the end of its group: the recipients of the
// field already on their way are answered, no later group takes more of it, the next field runs.
// Those answered after the refusal were accepted, so the envelope is made again (RSET, MAIL
// FROM) with only what one by one gives: the two before the refusal and the next field.
TEST(PipelinedRecipients, ARefusalEndsItsFieldAfterTheGroup) {
  std::string to;
  std::string script = kOpening;
  for (std::size_t i = 1; i <= 70; ++i) to += "t" + std::to_string(i) + "@x;";
  for (std::size_t i = 1; i <= kRcptGroupCommands; ++i)
    script += "C: RCPT TO:<t" + std::to_string(i) + "@x>\n";
  for (std::size_t i = 1; i <= kRcptGroupCommands; ++i)
    script += i == 3 ? "S: 550 5.1.1 no\n" : "S: 250 ok\n";
  script +=
      "C: RCPT TO:<cc@x>\nS: 250 ok\n"
      "C: RSET\nS: 250 ok\nC: MAIL FROM:<from@x>\nS: 250 ok\n"
      "C: RCPT TO:<t1@x>\nC: RCPT TO:<t2@x>\nC: RCPT TO:<cc@x>\nS: 250 ok\nS: 250 ok\nS: 250 ok\n"
      "C: RSET\nS: 250 ok\nC: QUIT\nS: 221 bye\n";
  FakeSmtpServer server(script);
  TRun run;
  Deliver(run, server.PortText(), SL_Rcpt, to, "cc@x");
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
  EXPECT_EQ(run.Report, "\r\nSMTP ERROR: MailTo:" + EnhancedStatusText(5, 1, 1));
  EXPECT_EQ(run.Rcpts().size(), kRcptGroupCommands + 1 + 3);
}

// When the envelope cannot be made again (RSET refused), no DATA goes out: the server may still
// hold the recipient accepted after the refusal.
TEST(PipelinedRecipients, ARefusedResetEndsTheRunBeforeData) {
  FakeSmtpServer server(std::string(kOpening) +
                        "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\n"
                        "S: 250 ok\nS: 550 5.1.1 b unknown\nS: 250 ok\n"
                        "C: RSET\nS: 500 5.5.1 no\nC: QUIT\nS: 221 bye\n");
  TRun run;
  Deliver(run, server.PortText(), SL_Full, "a@x;b@x;c@x");
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(FindStage(run.Observer, SK_Data), nullptr);
  EXPECT_NE(run.Report.find("SMTP ERROR: MailTo:"), std::string::npos) << run.Report;
}

// Without anything accepted after a refusal, nothing is made again: the refused one is the
// last of its group's addresses of that field.
TEST(PipelinedRecipients, NoSecondEnvelopeWhenNothingWasAcceptedPastARefusal) {
  FakeSmtpServer server(std::string(kOpening) +
                        "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\n"
                        "S: 250 ok\nS: 550 5.1.1 b unknown\nS: 550 5.1.1 c unknown\n"
                        "C: RCPT TO:<d@x>\nS: 250 ok\nC: RSET\nS: 250 ok\nC: QUIT\nS: 221 bye\n");
  TRun run;
  Deliver(run, server.PortText(), SL_Rcpt, "a@x;b@x;c@x", "d@x");
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
  EXPECT_EQ(run.Report, "\r\nSMTP ERROR: MailTo:" + EnhancedStatusText(5, 1, 1));
}

// The connection closes after the first of four replies: the second recipient fails as a lost
// reply does, the last two are recorded without a reply (never accepted), and the run ends
// there: no DATA, no QUIT.
TEST(PipelinedRecipients, ALostReplyEndsTheRunAndLeavesTheRestUnanswered) {
  FakeSmtpServer server(std::string(kOpening) +
                        "C: RCPT TO:<a@x>\nC: RCPT TO:<b@x>\nC: RCPT TO:<c@x>\nC: RCPT TO:<d@x>\n"
                        "S: 250 a ok\nclose\n");
  TRun run;
  Deliver(run, server.PortText(), SL_Full, "a@x;b@x", "c@x", "d@x");
  server.Finish();
  EXPECT_EQ(server.ReceivedLines().size(), 6u);  // EHLO, MAIL, four RCPT TO
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Report, "\r\nSMTP ERROR: MailTo:" + EnhancedStatusText(0, 0, 0));
  const auto rcpts = run.Rcpts();
  ASSERT_EQ(rcpts.size(), 4u);
  EXPECT_TRUE(rcpts[0]->Ok);
  EXPECT_FALSE(rcpts[1]->Answered);
  EXPECT_EQ(rcpts[1]->End, RE_Closed);
  for (const TStageRecord* unanswered : {rcpts[2], rcpts[3]}) {
    EXPECT_FALSE(unanswered->Ok);
    EXPECT_FALSE(unanswered->Answered);
    EXPECT_FALSE(unanswered->Open);
    EXPECT_EQ(unanswered->Error.rfind("no reply read: the session was ended after", 0), 0u)
        << unanswered->Error;
  }
  EXPECT_EQ(FindStage(run.Observer, SK_Data), nullptr);
  EXPECT_EQ(FailingStage(run.Observer), SK_Rcpt);
  EXPECT_NE(run.Transcript().find("2 pipelined commands left without a reply"), std::string::npos)
      << run.Transcript();
}

// The JSON document's verdict and its stages from MAIL FROM on, without their times.
std::string VerdictAndStages(const TRun& run) {
  const std::string json = DiagnosticsJson(run.Observer, {}, kActions);
  const std::size_t verdict = json.find("\"verdict\"");
  const std::size_t stages = json.find("\"stages\"", verdict);
  const std::size_t mail = json.find("\"stage\": \"mail\"", stages);
  const std::size_t end = json.find("\"tls\"", mail);
  const std::string part = json.substr(verdict, stages - verdict) + json.substr(mail, end - mail);
  return std::regex_replace(part, std::regex(R"re("(start_ms|duration_ms)": *\d+,?)re"), "");
}

// The same delivery to the real server with and without PIPELINING offered: the same verdict,
// report, exit code and stored envelope. With the refused recipient the last of its field, the
// stage records and hints are the same too; with one after it, the pipelined run makes the
// envelope again, and the mail still reaches only what one by one reaches.
TEST(PipelinedRecipients, RealServerGivesTheSameResultsAsOneByOne) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  struct TCase {
    const char* name;
    const char* to;
    bool sameStages;
  } const cases[] = {
      {"refused last of its field", "a@example.test; bad@example.test", true},
      {"accepted after the refused one", "a@example.test; bad@example.test; b@example.test", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct TSide {
      TRun Run;
      std::vector<std::string> Envelope;
    } sides[2];
    for (bool pipelining : {false, true}) {
      SCOPED_TRACE(pipelining ? "pipelining" : "one by one");
      SmtpdHarness::Options options;
      options.Pipelining = pipelining;
      options.RefusedRecipients = {"bad@example.test"};
      SmtpdHarness smtpd(options);
      TSide& side = sides[pipelining];
      Deliver(side.Run, smtpd.PortText(), SL_Full, c.to, "Cecil <c@example.test>",
              "d@example.test;e@example.test");
      const auto messages = smtpd.WaitForMessages(1);
      ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
      side.Envelope = messages[0].Recipients;
      const bool grouped =
          side.Run.Transcript().find("commands sent in one group") != std::string::npos;
      EXPECT_EQ(grouped, pipelining) << side.Run.Transcript();
    }
    const TRun& one = sides[0].Run;
    const TRun& piped = sides[1].Run;
    EXPECT_EQ(piped.Report, one.Report);
    EXPECT_EQ(one.Report, "\r\nSMTP ERROR: MailTo:" + EnhancedStatusText(5, 1, 1) + "\r\nOK");
    EXPECT_EQ(piped.Ok, one.Ok);
    EXPECT_EQ(StageExitCode(FailingStage(piped.Observer)),
              StageExitCode(FailingStage(one.Observer)));
    if (c.sameStages) {
      EXPECT_EQ(VerdictAndStages(piped), VerdictAndStages(one));
      EXPECT_EQ(BuildHints(piped.Observer, kActions), BuildHints(one.Observer, kActions));
    }
    EXPECT_EQ(sides[1].Envelope, sides[0].Envelope);
    EXPECT_EQ(sides[0].Envelope, (std::vector<std::string>{"a@example.test", "c@example.test",
                                                           "d@example.test", "e@example.test"}));
  }
}

}  // namespace
}  // namespace qvx::test
