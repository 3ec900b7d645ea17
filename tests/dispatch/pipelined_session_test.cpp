// A delivery to a server that offers PIPELINING: MAIL FROM, the recipients that may go together
// and DATA in one send, QUIT behind the message's final dot. The server is asked exactly what a
// run one command at a time asks (no address of a field after its refused one, no RSET, no
// second MAIL FROM); the report, the exit code and the envelope are the one-by-one run's; each
// record pairs a command with its own reply; a lost reply ends the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diagnostics.h"
#include "diag/stage_table.h"
#include "dispatch/session_runner.h"
#include "smtp/smtpsend.h"
#include "smtp/status_text.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

const THintActions kActions{"<tls>", "<starttls instead>", "<starttls>", "<trust the CA>",
                            "<ehlo name>"};
const TStringList kMessage{"Subject: pipelined", "", "body"};

struct TRun {
  bool Ok = false;
  std::string Report;
  TDeliveryObserver Observer;

  std::vector<const TStageRecord*> Records(TStageKind kind) const {
    std::vector<const TStageRecord*> all;
    for (const TStageRecord& s : Observer.Stages())
      if (s.Kind == kind) all.push_back(&s);
    return all;
  }
  std::string Transcript() const {
    std::string all;
    for (const std::string& line : TranscriptLines(Observer)) all += line + "\n";
    return all;
  }
  int ExitCode() const { return StageExitCode(FailingStage(Observer)); }
};

struct TFields {
  std::string To, CC, BCC;
};

void Deliver(TRun& run, const std::string& port, TStopLevel level, const TFields& fields) {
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
                                .To = fields.To,
                                .CC = fields.CC,
                                .BCC = fields.BCC,
                                .Message = &kMessage};
  std::vector<TReportLine> report;
  run.Ok = RunSession(request, level, report, options);
  run.Report = RenderReport(report);
}

std::string Failed(const char* stage, int c1, int c2, int c3) {
  return std::string("\r\nSMTP ERROR: ") + stage + ":" + EnhancedStatusText(c1, c2, c3);
}

// The server's side of a run: for each group the client must send whole before any reply
// ("MAIL a@x c@x DATA": MAIL FROM, two RCPT TO and DATA; "." the message, then "QUIT"), the
// commands, then the replies in one write.
std::string Script(bool pipelining, const std::vector<std::string>& groups,
                   const std::map<std::string, std::string>& replies) {
  std::string script = "S: 220 mx\nC: EHLO client.test\nS: 250-mx\nS: 250 ";
  script += pipelining ? "PIPELINING\n" : "8BITMIME\n";
  for (const std::string& group : groups) {
    std::istringstream words(group);
    std::string answers;
    for (std::string word; words >> word;) {
      if (word == "MAIL") {
        script += "C: MAIL FROM:<from@x>\n";
      } else if (word == ".") {
        script += "data\n";
      } else if (word == "DATA" || word == "RSET" || word == "QUIT") {
        script += "C: " + word + "\n";
      } else {
        script += "C: RCPT TO:<" + word + ">\n";
      }
      const auto reply = replies.find(word);
      answers += "S: " +
                 (reply != replies.end() ? reply->second
                  : word == "DATA"       ? std::string("354 go")
                  : word == "QUIT"       ? std::string("221 2.0.0 bye")
                                         : std::string("250 2.1.5 ok")) +
                 "\n";
    }
    script += answers;
  }
  return script;
}

struct TPatternCase {
  const char* name;
  TFields fields;
  std::map<std::string, std::string> replies = {};  // by address, "MAIL", "DATA", ".", "QUIT"
  std::vector<std::string> pipelined;               // the groups with PIPELINING
  std::string oneByOne;                             // the commands without it, in order
  std::string report;
  // The hints read the records in wire order: the first refusal named may differ when the
  // groups asked the fields in another order.
  bool sameHints = true;
};

// Each refusal pattern once with PIPELINING and once without, against scripts that take only the
// expected commands (a group's replies are written only once all of its commands arrived): the
// same report and exit code both ways.
TEST(PipelinedSession, RefusalPatternsGiveTheOneByOneResults) {
  const TPatternCase cases[] = {
      {.name = "every step accepted: one group, then the message with QUIT",
       .fields = {"a@x", "c@x", "d@x"},
       .pipelined = {"MAIL a@x c@x d@x DATA", ". QUIT"},
       .oneByOne = "MAIL a@x c@x d@x DATA . QUIT",
       .report = "\r\nOK"},
      {.name = "MAIL refused: the recipients and DATA are still asked, as one by one",
       .fields = {"a@x", "", ""},
       .replies = {{"MAIL", "553 5.1.8 bad sender"},
                   {"a@x", "503 5.5.1 sender first"},
                   {"DATA", "503 5.5.1 no recipients"}},
       .pipelined = {"MAIL a@x DATA", "QUIT"},
       .oneByOne = "MAIL a@x DATA QUIT",
       .report =
           Failed("MailFrom", 5, 1, 8) + Failed("MailTo", 5, 5, 1) + Failed("MailData", 5, 5, 1)},
      {.name = "the second of three To refused: never the third, no RSET, no second MAIL FROM",
       .fields = {"a@x;b@x;c@x", "d@x", "e@x"},
       .replies = {{"b@x", "550 5.1.1 b unknown"}},
       .pipelined = {"MAIL a@x d@x e@x", "b@x", "DATA", ". QUIT"},
       .oneByOne = "MAIL a@x b@x d@x e@x DATA . QUIT",
       .report = Failed("MailTo", 5, 1, 1) + "\r\nOK"},
      {.name = "all refused: DATA alone, refused, then QUIT",
       .fields = {"a@x;b@x", "c@x", ""},
       .replies = {{"a@x", "550 5.1.1 a unknown"},
                   {"c@x", "550 5.1.1 c unknown"},
                   {"DATA", "554 5.5.1 no valid recipients"}},
       .pipelined = {"MAIL a@x c@x", "DATA", "QUIT"},
       .oneByOne = "MAIL a@x c@x DATA QUIT",
       .report =
           Failed("MailTo", 5, 1, 1) + Failed("MailTo", 5, 1, 1) + Failed("MailData", 5, 5, 1)},
      {.name = "DATA refused",
       .fields = {"a@x", "", ""},
       .replies = {{"DATA", "451 4.3.0 try later"}},
       .pipelined = {"MAIL a@x DATA", "QUIT"},
       .oneByOne = "MAIL a@x DATA QUIT",
       .report = Failed("MailData", 4, 3, 0)},
      {.name = "the data refused, QUIT already on its way",
       .fields = {"a@x", "", ""},
       .replies = {{".", "554 5.7.1 spam"}},
       .pipelined = {"MAIL a@x DATA", ". QUIT"},
       .oneByOne = "MAIL a@x DATA . QUIT",
       .report = Failed("MailData", 5, 7, 1)},
      {.name = "refusals answered in another order than one by one: the report in field order",
       .fields = {"a@x;b@x", "c@x", ""},
       .replies = {{"b@x", "452 4.5.3 too many"}, {"c@x", "550 5.1.1 c unknown"}},
       .pipelined = {"MAIL a@x c@x", "b@x DATA", ". QUIT"},
       .oneByOne = "MAIL a@x b@x c@x DATA . QUIT",
       .report = Failed("MailTo", 4, 5, 3) + Failed("MailTo", 5, 1, 1) + "\r\nOK",
       .sameHints = false},
  };
  for (const TPatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRun runs[2];
    for (bool pipelining : {false, true}) {
      SCOPED_TRACE(pipelining ? "pipelining" : "one by one");
      std::vector<std::string> oneByOne;
      std::istringstream words(c.oneByOne);
      for (std::string word; words >> word;) oneByOne.push_back(word);
      FakeSmtpServer server(Script(pipelining, pipelining ? c.pipelined : oneByOne, c.replies));
      Deliver(runs[pipelining], server.PortText(), SL_Full, c.fields);
      EXPECT_TRUE(server.Finish()) << server.ProblemText();
      EXPECT_EQ(server.Unconsumed(), "");
      EXPECT_EQ(runs[pipelining].Report, c.report);
    }
    EXPECT_EQ(runs[1].Ok, runs[0].Ok);
    EXPECT_EQ(runs[1].ExitCode(), runs[0].ExitCode());
    if (c.sameHints) {
      EXPECT_EQ(BuildHints(runs[1].Observer, kActions), BuildHints(runs[0].Observer, kActions));
    }
  }
}

// The probe's RSET and QUIT go with the last group.
TEST(PipelinedSession, TheRcptProbeEndsInItsLastGroup) {
  FakeSmtpServer server(
      Script(true, {"MAIL a@x c@x", "b@x RSET QUIT"}, {{"RSET", "250 2.0.0 reset"}}));
  TRun run;
  Deliver(run, server.PortText(), SL_Rcpt, {"a@x;b@x", "c@x", ""});
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
  EXPECT_TRUE(run.Ok) << run.Report;
}

// Each record pairs a command with its own reply, in a group of mixed commands and in the
// message's group; the transcript shows them in wire order.
TEST(PipelinedSession, EachReplyBelongsToItsCommand) {
  FakeSmtpServer server(Script(true, {"MAIL a@x c@x DATA", ". QUIT"},
                               {{"a@x", "550 5.1.1 a unknown"}, {".", "250 2.0.0 queued"}}));
  TRun run;
  Deliver(run, server.PortText(), SL_Full, {"a@x", "c@x", ""});
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_FALSE(run.Ok);
  EXPECT_EQ(run.Report, Failed("MailTo", 5, 1, 1) + "\r\nOK");
  struct TPair {
    TStageKind kind;
    const char* command;
    const char* reply;
    bool ok;
  } const expected[] = {
      {SK_Mail, "MAIL FROM:<from@x>", "250 2.1.5 ok", true},
      {SK_Rcpt, "RCPT TO:<a@x>", "550 5.1.1 a unknown", false},
      {SK_Rcpt, "RCPT TO:<c@x>", "250 2.1.5 ok", true},
      {SK_Data, "DATA", "354 go", true},
      {SK_Message, ".", "250 2.0.0 queued", true},
      {SK_Quit, "QUIT", "221 2.0.0 bye", true},
  };
  std::vector<const TStageRecord*> records;
  for (const TStageRecord& s : run.Observer.Stages())
    if (s.Kind >= SK_Mail && s.Kind <= SK_Quit) records.push_back(&s);
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].command);
    EXPECT_EQ(records[i]->Kind, expected[i].kind);
    EXPECT_EQ(records[i]->Command, expected[i].command);
    EXPECT_EQ(records[i]->Reply, std::vector<std::string>{expected[i].reply});
    EXPECT_EQ(records[i]->Ok, expected[i].ok);
    EXPECT_FALSE(records[i]->Open);
  }
  EXPECT_EQ(FailingStage(run.Observer), SK_Rcpt);
  const std::string t = run.Transcript();
  const std::size_t note = t.find("4 commands sent in one group (pipelining)");
  EXPECT_LT(note, t.find("C: MAIL FROM:<from@x>")) << t;
  EXPECT_LT(t.find("C: DATA"), t.find("S: 250 2.1.5 ok")) << t;
  EXPECT_LT(t.find("2 commands sent in one group"), t.find("C: QUIT")) << t;
  EXPECT_LT(t.find("C: QUIT"), t.find("S: 250 2.0.0 queued")) << t;
}

// The connection closes, or the server falls silent, after two of a group's replies: the third
// fails as a lost reply does, the last is recorded without a reply (never accepted), and the run
// ends there: no DATA, no message, no QUIT.
TEST(PipelinedSession, ALostReplyEndsTheRun) {
  for (const std::string fault : {"close\n", "silence\n"}) {
    SCOPED_TRACE(fault);
    FakeSmtpServer server(
        "S: 220 mx\nC: EHLO client.test\nS: 250-mx\nS: 250 PIPELINING\n"
        "C: MAIL FROM:<from@x>\nC: RCPT TO:<a@x>\nC: RCPT TO:<c@x>\nC: RCPT TO:<d@x>\n"
        "S: 250 ok\nS: 250 a ok\n" +
        fault);
    TRun run;
    Deliver(run, server.PortText(), SL_Full, {"a@x;b@x", "c@x", "d@x"});
    server.Finish();
    EXPECT_EQ(server.ReceivedLines().size(), 5u);  // EHLO, MAIL, three RCPT TO
    EXPECT_FALSE(run.Ok);
    EXPECT_EQ(run.Report, Failed("MailTo", 0, 0, 0));
    const auto rcpts = run.Records(SK_Rcpt);
    ASSERT_EQ(rcpts.size(), 3u);
    EXPECT_TRUE(rcpts[0]->Ok);
    EXPECT_FALSE(rcpts[1]->Answered);
    EXPECT_FALSE(rcpts[2]->Ok);
    EXPECT_FALSE(rcpts[2]->Answered);
    EXPECT_FALSE(rcpts[2]->Open);
    EXPECT_EQ(rcpts[2]->Error.rfind("no reply read: the session was ended after", 0), 0u)
        << rcpts[2]->Error;
    EXPECT_EQ(run.Records(SK_Data).size(), 0u);
    EXPECT_EQ(FailingStage(run.Observer), SK_Rcpt);
    EXPECT_NE(run.Transcript().find("1 pipelined commands left without a reply"), std::string::npos)
        << run.Transcript();
  }
}

// The JSON document's verdict, and its stage records from MAIL FROM on without their times,
// sorted (the groups may ask the fields' addresses in another order than one by one).
std::string VerdictAndStages(const TRun& run) {
  const std::string json = DiagnosticsJson(run.Observer, {}, kActions);
  const std::size_t verdict = json.find("\"verdict\"");
  const std::size_t stages = json.find("\"stages\"", verdict);
  const std::size_t mail = json.find("\"stage\": \"mail\"", stages);
  const std::size_t end = json.find("\"tls\"", mail);
  const std::string part = std::regex_replace(
      json.substr(mail, end - mail), std::regex(R"re("(start_ms|duration_ms)": *\d+,?)re"), "");
  std::vector<std::string> records;
  for (std::size_t at = 0; at < part.size();) {
    const std::size_t next = part.find("\"stage\":", at + 1);
    records.push_back(part.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? part.size() : next;
  }
  std::sort(records.begin(), records.end());
  std::string all = json.substr(verdict, stages - verdict);
  for (const std::string& record : records) all += record;
  return all;
}

// The same deliveries to the real server with and without PIPELINING offered: the same verdict,
// records, hints, report, exit code and stored envelope, with one group for the whole envelope
// when no field has more than one address.
TEST(PipelinedSession, RealServerGivesTheSameResultsAsOneByOne) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  struct TCase {
    const char* name;
    TFields fields;
    std::vector<std::string> envelope;
    std::string report;
    const char* firstGroup;  // the transcript's note of the first group
  } const cases[] = {
      {"every address accepted",
       {"a@example.test", "Cecil <c@example.test>", "d@example.test"},
       {"a@example.test", "c@example.test", "d@example.test"},
       "\r\nOK",
       "5 commands sent in one group"},
      {"a refused address, one after it in its field",
       {"a@example.test; bad@example.test; b@example.test", "Cecil <c@example.test>",
        "d@example.test;e@example.test"},
       {"a@example.test", "c@example.test", "d@example.test", "e@example.test"},
       Failed("MailTo", 5, 1, 1) + "\r\nOK",
       "4 commands sent in one group"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRun runs[2];
    std::vector<std::string> envelopes[2];
    for (bool pipelining : {false, true}) {
      SCOPED_TRACE(pipelining ? "pipelining" : "one by one");
      SmtpdHarness::Options options;
      options.Pipelining = pipelining;
      options.RefusedRecipients = {"bad@example.test"};
      SmtpdHarness smtpd(options);
      TRun& run = runs[pipelining];
      Deliver(run, smtpd.PortText(), SL_Full, c.fields);
      const auto messages = smtpd.WaitForMessages(1);
      ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
      envelopes[pipelining] = messages[0].Recipients;
      std::sort(envelopes[pipelining].begin(), envelopes[pipelining].end());
      EXPECT_EQ(run.Report, c.report);
      const std::string t = run.Transcript();
      EXPECT_EQ(t.find(c.firstGroup) != std::string::npos, pipelining) << t;
      EXPECT_EQ(t.find("RSET"), std::string::npos) << t;
    }
    EXPECT_EQ(runs[1].Ok, runs[0].Ok);
    EXPECT_EQ(runs[1].ExitCode(), runs[0].ExitCode());
    EXPECT_EQ(VerdictAndStages(runs[1]), VerdictAndStages(runs[0]));
    EXPECT_EQ(BuildHints(runs[1].Observer, kActions), BuildHints(runs[0].Observer, kActions));
    EXPECT_EQ(envelopes[1], envelopes[0]);
    EXPECT_EQ(envelopes[0], c.envelope);
  }
}

}  // namespace
}  // namespace qvx::test
