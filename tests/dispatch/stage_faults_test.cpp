// Every way a reply can fail, at every stage of a delivery: the run is blamed on that stage (its
// exit status) and a hint names the stage's reply and what happened to it.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "diag/diagnostics.h"
#include "dispatch/zvr_network.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"

namespace qvx::test {
namespace {

// Crosses ten session stages with seven reply faults and runs the 70 pairs as parameterised tests
// against a scripted server. A case's script is the dialogue up to one reply, followed by the
// fault that takes its place. DeliverMessage plays the client while a TDeliveryObserver records
// the session. The failing stage, the exit code and the hints are then worked out from that
// record, not from the report text.
constexpr int kTimeoutMs = 300;
const THintActions kActions{"<tls>",          "<starttls instead>", "<starttls>",
                            "<trust the CA>", "<ehlo name>",        "<plain auth>"};

struct TFault {
  const char* name;
  std::string script;  // in place of the reply
  const char* said;    // what the hint says happened
};

const std::vector<TFault>& Faults() {
  static const std::vector<TFault> faults = [] {
    std::string manyLines;
    // These are continuation lines, so the reply is still open when the count passes 1000.
    for (int i = 0; i < 1001; ++i) manyLines += "S: 250-x\n";
    // Each byte well within the time-out, the whole far past five of them.
    const std::string drip = "drip 60 250-" + std::string(40, 'd') + "\nclose\n";
    // The drip is 44 bytes sent 60 ms apart, about 2.6 s in all, against 5 x 300 ms = 1.5 s. A
    // change to kTimeoutMs must keep that relation.
    return std::vector<TFault>{
        {"Silence", "silence\n", "within the time-out"},
        {"DripPastTheDeadline", drip, "not complete within"},
        {"LineCutByClose", "S= 250 partial\nclose\n", "in the middle of a line"},
        {"Close", "close\n", "closed or reset"},
        {"Reset", "reset\n", "closed or reset"},
        {"LineOverTheLimit", "S: 250 " + std::string(70000, 'x') + "\nclose\n",
         "longer than 65536 bytes"},
        {"TooManyLines", manyLines + "S: 250 end\nclose\n", "more than 1000 lines"},
    };
  }();
  return faults;
}

struct TStageCase {
  TStageKind stage;
  std::string before;  // the session up to the reply that fails
  bool autoTls = false;
  bool credentials = false;
};

const std::vector<TStageCase>& StageCases() {
  // The strings build on one another: each adds the server's consent and the client's next
  // command, so it stops where a reply is due. An edit to one moves the later stages with it.
  const std::string greeted = "S: 220 mx\nC: EHLO client.test\n";
  const std::string opened = greeted + "S: 250 mx\n";
  const std::string mail = opened + "C: MAIL FROM:<from@x>\n";
  const std::string rcpt = mail + "S: 250 ok\nC: RCPT TO:<to@x>\n";
  const std::string data = rcpt + "S: 250 ok\nC: DATA\n";
  const std::string message = data + "S: 354 go\ndata\n";
  static const std::vector<TStageCase> cases = {
      {SK_Greeting, ""},
      {SK_Ehlo, greeted},
      {SK_Helo, greeted + "S: 502 no\nC: HELO client.test\n"},
      {SK_StartTls, greeted + "S: 250-mx\nS: 250 STARTTLS\nC: STARTTLS\n", true},
      {SK_Auth, greeted + "S: 250-mx\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\n", false, true},
      {SK_Mail, mail},
      {SK_Rcpt, rcpt},
      {SK_Data, data},
      {SK_Message, message},
      {SK_Quit, message + "S: 250 queued\nC: QUIT\n"},
  };
  return cases;
}

struct TCase {
  TStageCase stage;
  TFault fault;
  std::string name;
};

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TStageCase& s : StageCases())
    for (const TFault& f : Faults())
      cases.push_back({s, f, std::string(StageName(s.stage)) + "_" + f.name});
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in TCase's namespace.
void PrintTo(const TCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyFault : public ::testing::TestWithParam<TCase> {};

TEST_P(ReplyFault, BlamesItsStageWithAHint) {
  const TCase& c = GetParam();
  FakeSmtpServer server(c.stage.before + c.fault.script);
  TDeliveryObserver observer;
  TDeliveryOptions options;
  options.Observer = &observer;
  // The script's EHLO and HELO lines expect exactly this name, and the short time-out keeps the
  // silent cases quick.
  options.Configure = [](TSMTPSend& smtp) {
    smtp.Timeout = kTimeoutMs;
    smtp.SystemName = "client.test";
  };
  std::string report;
  const bool ok = ZVR_Email::DeliverMessage(
      "127.0.0.1", server.PortText(), c.stage.credentials ? "user" : "",
      c.stage.credentials ? "pass" : "", c.stage.autoTls, false, "from@x", "to@x", "", "",
      TStringList{"Subject: x", "", "body"}, report, options);
  server.Finish();
  EXPECT_FALSE(ok) << report;

  std::string transcript;
  for (const std::string& line : TranscriptLines(observer)) transcript += line + "\n";
  // The blame goes to the row that CountsAs points to, while the reply name looked for below comes
  // from the stage's own row.
  const TStageKind blamed = StageRow(c.stage.stage).CountsAs;
  EXPECT_EQ(FailingStage(observer), blamed) << transcript;
  EXPECT_EQ(StageExitCode(FailingStage(observer)), StageRow(blamed).ExitCode);

  // A plain greeting that never comes gets the hint about ports that wait for TLS instead.
  const bool tlsPort = c.stage.stage == SK_Greeting && c.fault.name == std::string("Silence");
  std::string reply = StageRow(c.stage.stage).ReplyName;
  // Capitalises the name by ASCII arithmetic, as in 'e' - 'a' + 'A' = 'E'; the first character
  // must be a lower-case letter.
  reply[0] = static_cast<char>(reply[0] - 'a' + 'A');
  const std::string expected = tlsPort ? "No greeting arrived within the time-out" : reply;
  bool found = false;
  std::string hints;
  for (const std::string& hint : BuildHints(observer, kActions)) {
    hints += hint + "\n";
    // Both texts must stand in the same hint; two hints with one each do not count.
    found = found || (hint.find(expected) != std::string::npos &&
                      hint.find(c.fault.said) != std::string::npos);
  }
  EXPECT_TRUE(found) << hints << transcript;
}

INSTANTIATE_TEST_SUITE_P(Stages, ReplyFault, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qvx::test
