#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/zvr_network.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

// Lines that dot-stuffing and chunking could damage: a lone ".", a leading ".", an empty line
// and a 3000-byte line that has to go out in a chunk of its own.
TStringList TrickyMessage() {
  // A line starting with "." gets one more dot on the wire, which the server takes off again:
  // "..double" travels with three dots and must arrive with two. "end ." has its dot elsewhere and
  // must stay untouched.
  return TStringList{
      "From: from@example.test", "Subject: byte-exact", "",     ".", ".x", "", "..double",
      std::string(3000, 'L'),    "tab\there",           "end ."};
}

// The password is what the server accepts, not what the client sends; the default serves tests
// that do not log in correctly.
SmtpdHarness::Options Accounts(std::string mechs, bool requireAuth,
                               std::string password = "right") {
  SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = std::move(password);
  options.Mechs = std::move(mechs);
  options.RequireAuth = requireAuth;
  return options;
}

// The text as the server should store it, before dot-stuffing and with CR LF after the last line
// too.
std::string WireText(const TStringList& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST(DeliverToRealServer, ArrivesByteExactWithEachMechanism) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  // One mechanism per server leaves the client no other to fall back on, so a broken one cannot
  // hide.
  for (const char* mech : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
    SCOPED_TRACE(mech);
    SmtpdHarness smtpd(Accounts(mech, true, "s3cret pass"));
    const TStringList lines = TrickyMessage();
    std::string report;
    const bool ok = ZVR_Email::DeliverMessage(
        "127.0.0.1", smtpd.PortText(), "alice", "s3cret pass", false, false, "from@example.test",
        "Jan <to@example.test>; o'neil@example.test", "\"\"", "hidden@example.test", lines, report);
    EXPECT_EQ(report, "\r\nOK") << smtpd.ServerLog();
    EXPECT_TRUE(ok);
    // ASSERT on the count protects the access to messages[0] below.
    const auto messages = smtpd.WaitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Content, WireText(lines));
    EXPECT_EQ(messages[0].MailFrom, "from@example.test");
    EXPECT_EQ(
        messages[0].Recipients,
        (std::vector<std::string>{"to@example.test", "oneil@example.test", "hidden@example.test"}));
    // SIZE counts the text without added dots: 3066 bytes in ten lines plus 20 for CR LF make
    // 3086, although three stuffed dots also travel.
    EXPECT_EQ(messages[0].MailOptions,
              (std::vector<std::string>{"SIZE=" + std::to_string(WireText(lines).size())}));
    EXPECT_EQ(messages[0].Login, "alice");
  }
}

// What a user with a mistyped password sees: the session still opens, and the server's refusal
// of the sender and the rest is the report. The password is tried twice only: with CRAM-MD5,
// which a server may offer without being able to check it, then with PLAIN, which ends it.
TEST(DeliverToRealServer, WrongPasswordReport) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  SmtpdHarness smtpd(Accounts("PLAIN,LOGIN,CRAM-MD5", true));
  std::string report;
  Stopwatch watch;
  EXPECT_FALSE(ZVR_Email::DeliverMessage("127.0.0.1", smtpd.PortText(), "alice", "wrong", false,
                                         false, "from@example.test", "to@example.test", "", "",
                                         TrickyMessage(), report));
  EXPECT_EQ(report,
            "\r\nSMTP ERROR: MailFrom:Permanent Failure-Other or undefined security status"
            "\r\nSMTP ERROR: MailTo:Permanent Failure-Other or undefined security status"
            "\r\nSMTP ERROR: MailData:Permanent Failure-Other or undefined security status");
  EXPECT_LT(watch.ElapsedMs(), 10000);  // every refusal is answered; nothing waits for a time-out
  EXPECT_EQ(smtpd.AuthFailures(), "CRAM-MD5 b'alice'\nPLAIN b'alice'\n");
  EXPECT_TRUE(smtpd.Messages().empty());
}

// The server offers AUTH but does not demand it. An empty Login and an empty failure list together
// rule out both an accepted and a refused attempt.
TEST(DeliverToRealServer, WithoutCredentialsNoAuthIsTried) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available";
  SmtpdHarness smtpd(Accounts("PLAIN,LOGIN,CRAM-MD5", false));
  std::string report;
  EXPECT_TRUE(ZVR_Email::DeliverMessage("127.0.0.1", smtpd.PortText(), "", "", false, false,
                                        "from@example.test", "to@example.test", "", "",
                                        TStringList{"Subject: x", "", "y"}, report));
  EXPECT_EQ(report, "\r\nOK");
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Login, "");
  EXPECT_EQ(smtpd.AuthFailures(), "");
}

}  // namespace
}  // namespace qvx::test
