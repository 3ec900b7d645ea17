// quenvarox-cli --arrival against real servers: the mail goes to aiosmtpd, and the test puts
// each message it stored into a real dovecot (doveadm save, as the receiving server's delivery
// would, with the header lines that server adds), where the check looks for it over STARTTLS
// or TLS with the test's certificate authority. Rows: found in INBOX (the delay, the hops and
// the verdicts read back, the mail deleted, or kept and unread), in Junk, not at all, a refused
// login, a certificate not trusted; the monitoring line, the JSON and the metrics file
// (checked by promtool).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "tests/cli/cli_run.h"
#include "tests/cli/cli_settings.h"
#include "tests/support/dovecot_imap.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

// Run feeds these two to the program as two lines of standard input, the SMTP password first and
// the mailbox password second.
const std::string kSmtpPassword = "smtp-secret";
// The quotes inside make the password change its look when JSON escapes it, so the check that it
// never shows has to search for two spellings.
const std::string kMailboxPassword = "mailbox \"secret\"";

// What the receiving server writes above a delivered copy.
const std::string kReceivingHeader =
    "Authentication-Results: mx.example.test; spf=pass (sender SPF authorized)\r\n"
    " smtp.mailfrom=example.test; dkim=none (no signature); dmarc=pass header.from=example.test\r\n"
    "Received: from client.example.test (client.example.test [127.0.0.1]) by mx.example.test\r\n"
    " with ESMTPS id 4VxY for <alice@example.test>; Tue, 7 May 2024 10:00:03 +0000\r\n"
    "Received: from [127.0.0.1] by relay.example.test with ESMTPSA id 77;\r\n"
    " Tue, 7 May 2024 10:00:01 +0000 (UTC)\r\n";

// Gives the value of the first header line that starts with exactly "name: ", case included, or an
// empty string if the header block has none. A folded value is cut at its first line: from
// "Message-ID: <1@x>" comes "<1@x>".
std::string Header(const std::string& content, const std::string& name) {
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    // getline leaves the CR of a CRLF ending in place. With it the value would end in CR, and the
    // blank line that closes the headers would not count as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    // The blank line ends the headers, so a line in the body that looks like the wanted header is
    // not taken for it.
    if (line.empty()) break;
  }
  return "";
}

// One dovecot serves the whole suite, while the SMTP server and the directory are new for each
// test. Mails may therefore stay in alice's mailbox from one test to the next, and the tests look
// up their own by Message-ID.
class CliArrivalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving dovecot_ null is the signal: SetUp sees it and skips each test of the suite.
    if (!DovecotAvailable() || !SmtpdAvailable()) return;
    DovecotImap::Options o;
    o.Users = {{"alice", kMailboxPassword}, {"jana", kSmtpPassword}};
    o.TlsCert = TestCerts().ServerCert;
    o.TlsKey = TestCerts().ServerKey;
    dovecot_ = std::make_unique<DovecotImap>(o);
  }
  static void TearDownTestSuite() { dovecot_.reset(); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so smtpd_ and dir_ stay null. That does no harm, as the
    // body of a skipped test does not run.
    if (!dovecot_) GTEST_SKIP() << "dovecot or aiosmtpd is not installed, or this is not root";
    SmtpdHarness::Options o;
    o.User = "jana";
    o.Password = kSmtpPassword;
    // A new server for each test lets the message counts given to Run start from zero.
    smtpd_ = std::make_unique<SmtpdHarness>(o);
    dir_ = std::make_unique<TTempDir>("qvx-arrival");
  }

  // Writes an account without any password, so the SMTP password has to come from standard input.
  // Calling it again with the same name writes the file anew.
  std::string SettingsFile(const std::string& name) {
    TSettingsValues v;
    v.Host = "127.0.0.1";
    v.Port = smtpd_->PortText();
    v.UserName = "jana";
    v.From = "jana@example.test";
    v.To = "alice@example.test";
    v.Subject = "proof of arrival";
    const std::string path = dir_->File(name);
    SaveSettings(path, v);
    return path;
  }

  // Builds the address for --arrival with alice as its user. The scheme and the port must change
  // together: imaps goes with dovecot's TLS port, imap with the port where STARTTLS is used.
  std::string Url(bool tls, const std::string& folder = "") const {
    return std::string(tls ? "imaps" : "imap") +
           "://alice@127.0.0.1:" + (tls ? dovecot_->ImapsPortText() : dovecot_->ImapPortText()) +
           folder;
  }

  // Runs the cli while each message aiosmtpd stores goes to `deliver` (none: nothing is
  // delivered); the mails' Message-IDs end in `ids`.
  TCliOutcome Run(std::vector<std::string> args,
                  const std::function<void(const std::string& content)>& deliver,
                  std::vector<std::string>* ids = nullptr, std::size_t mails = 1,
                  const std::string& input = kSmtpPassword + "\n" + kMailboxPassword + "\n") {
    // The thread writes this and the test reads it after join, so it needs no lock.
    TCliOutcome run;
    // The program must run beside the test: it sends the mail and then waits for it in the
    // mailbox, where only the loop below puts it. Run one after the other, the program would give
    // up before anything was delivered.
    std::thread cli([&] { run = RunCliProgram(QVX_CLI_PATH, args, input); });
    // `mails` counts what the fixture's server has stored since the test began, not what this run
    // sends. A second Run in the same test that sends one mail passes 2.
    std::vector<SmtpdHarness::Message> messages = smtpd_->WaitForMessages(mails, 20000);
    for (const SmtpdHarness::Message& m : messages) {
      if (ids != nullptr) ids->push_back(Header(m.Content, "Message-ID"));
      // Delivery happens on the test's own thread, while the program is still looking for the
      // mail.
      if (deliver) deliver(m.Content);
    }
    // A std::thread destroyed while joinable ends the process, and `run` is complete only once the
    // thread is done.
    cli.join();
    return run;
  }

  // The arguments shared by the fixture's tests. --ca-file and its value must stay last, because
  // the test of the untrusted certificate removes them by cutting off the last two elements.
  std::vector<std::string> Common(bool tls, const std::string& folder = "") {
    // The SMTP side is aiosmtpd without TLS: its login goes in clear on purpose.
    return {"--settings",
            SettingsFile("account.txt"),
            "--password-stdin",
            "--plain-auth",
            "--arrival",
            Url(tls, folder),
            "--arrival-password-stdin",
            "--ca-file",
            TestCerts().CaCert};
  }

  static std::unique_ptr<DovecotImap> dovecot_;
  std::unique_ptr<SmtpdHarness> smtpd_;
  std::unique_ptr<TTempDir> dir_;
};
std::unique_ptr<DovecotImap> CliArrivalTest::dovecot_;

// Makes the `deliver` step for Run. The lambda keeps copies of the mailbox name and header but
// only a reference to the server, which must outlive it. The header goes in front of the content,
// since a receiving server adds its lines at the top.
std::function<void(const std::string&)> Into(DovecotImap& dovecot, const std::string& mailbox,
                                             const std::string& header = kReceivingHeader) {
  return [&dovecot, mailbox, header](const std::string& content) {
    EXPECT_TRUE(dovecot.Deliver("alice", mailbox, header + content)) << dovecot.Log();
  };
}

// Returns an empty string when the part is there and a complaint when it is not. Compared with ""
// in EXPECT_EQ, a failure then names the missing text: lacks "pass".
std::string Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "" : "lacks \"" + part + "\"";
}

TEST_F(CliArrivalTest, FoundInTheInboxOverStartTlsThenDeleted) {
  std::vector<std::string> ids;
  const TCliOutcome run = Run(Common(false), Into(*dovecot_, "INBOX"), &ids);
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
  ASSERT_EQ(ids.size(), 1u);
  // Received lines stand newest first in the mail, but the report counts from the oldest: the
  // relay's line of 10:00:01 is hop 1, the receiving server's of 10:00:03 is hop 2, hence "+2 s".
  for (const char* part :
       {"Arrival: found in \"INBOX\" after ", "left unread; deleted)",
        "Received: 1. from [127.0.0.1] by relay.example.test with ESMTPSA, 2024-05-07 10:00:01 UTC",
        "Received: 2. from client.example.test (client.example.test [127.0.0.1]) by "
        "mx.example.test with ESMTPS, 2024-05-07 10:00:03 UTC (+2 s)",
        "Authentication-Results: spf pass (sender SPF authorized), dkim none (no signature), "
        "dmarc pass"})
    EXPECT_EQ(Contains(run.Out, part), "") << run.Out;
  // The program's word that it deleted the mail is not enough, so the mailbox itself is asked for
  // the Message-ID.
  EXPECT_TRUE(dovecot_->Uids("alice", "INBOX", ids[0]).empty()) << "the mail was not deleted";
  EXPECT_EQ(run.Err, "") << "no hint for a mail that arrived";
}

TEST_F(CliArrivalTest, KeptUnreadOverTlsAndTheJsonTellsAll) {
  std::vector<std::string> args = Common(true);
  args.insert(args.end(), {"--keep", "--json"});
  std::vector<std::string> ids;
  const TCliOutcome run = Run(args, Into(*dovecot_, "INBOX"), &ids);
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(dovecot_->Uids("alice", "INBOX", ids[0]).size(), 1u) << "--keep keeps it";
  // The lookup before this one found the mail, so an empty result here comes from the extra
  // argument, which narrows the search to mails already read.
  EXPECT_TRUE(dovecot_->Uids("alice", "INBOX", ids[0], true).empty()) << "it stays unread";
  for (const char* part : {"\"schema_version\": 1", "\"found\": true", "\"folder\": \"inbox\"",
                           "\"deletion\": \"kept\"", "\"seen\": false", "\"method\": \"spf\"",
                           "\"since_previous_s\": 2", "\"step\": \"login\"",
                           "\"command\": \"AUTHENTICATE PLAIN ****\"", "\"established\": true"})
    EXPECT_EQ(Contains(run.Out, part), "") << run.Out;
  EXPECT_EQ(run.Out.find(kMailboxPassword), std::string::npos) << "the password never shows";
  // In JSON the password's quotes would be written as \", which the search for the raw password
  // cannot match. This looks for the escaped spelling.
  EXPECT_EQ(run.Out.find("mailbox \\\"secret"), std::string::npos);
}

TEST_F(CliArrivalTest, JunkIsAWarningAndExit14) {
  const std::string spam = "X-Spam-Flag: YES\r\nX-Spam-Status: Yes, score=7.5 required=5.0\r\n";
  std::vector<std::string> args = Common(false);
  args.push_back("--monitoring");
  // The same junk delivery is run twice because the exit code depends on the mode: 1, a warning,
  // with --monitoring and 14 without it.
  const TCliOutcome monitored = Run(args, Into(*dovecot_, "Junk", spam + kReceivingHeader));
  EXPECT_EQ(monitored.Exit, 1) << monitored.Out << monitored.Err;
  EXPECT_EQ(Contains(monitored.Out, "SMTP WARNING - 127.0.0.1:"), "") << monitored.Out;
  EXPECT_EQ(Contains(monitored.Out, "arrived in the junk folder Junk after "), "") << monitored.Out;
  EXPECT_EQ(Contains(monitored.Out, " arrival="), "") << monitored.Out;

  const TCliOutcome plain =
      Run(Common(false), Into(*dovecot_, "Junk", spam + kReceivingHeader), nullptr, 2);
  EXPECT_EQ(plain.Exit, 14) << plain.Out << plain.Err;
  EXPECT_EQ(Contains(plain.Out, "Spam: score 7.5 (required 5.0), flagged as spam"), "")
      << plain.Out;
  EXPECT_EQ(Contains(plain.Err,
                     "hint: The test mail landed in the junk folder \"Junk\": the "
                     "receiving side took it for spam (spam score 7.5 of 5.0)"),
            "")
      << plain.Err;
}

TEST_F(CliArrivalTest, NotArrivedWithinTheTimeoutIsExit13) {
  std::vector<std::string> args = Common(false);
  // A short limit keeps the test quick; the two hints below must quote it back as 3.000 s.
  args.insert(args.end(), {"--arrival-timeout", "3"});
  const auto started = std::chrono::steady_clock::now();
  const TCliOutcome run = Run(args, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run.Exit, 13) << run.Out << run.Err;
  // The bound is far above the 3 s asked for, leaving time to start the program and send the mail,
  // yet low enough to show that the option really ended the wait.
  EXPECT_LT(seconds, 15);
  EXPECT_EQ(Contains(run.Out,
                     "Arrival: not found in \"INBOX\" and the junk folder \"Junk\" "
                     "within 3.000 s of its acceptance"),
            "")
      << run.Out;
  EXPECT_EQ(Contains(run.Err,
                     "hint: The test mail did not show in \"INBOX\" nor in the junk "
                     "folder \"Junk\" within 3.000 s"),
            "")
      << run.Err;
  EXPECT_EQ(Contains(run.Err, "raise --arrival-timeout"), "") << run.Err;
}

TEST_F(CliArrivalTest, FailingVerdictsWarnAndAreExplained) {
  // This replaces the usual receiving header, so the mail carries no Received lines from it. DKIM
  // passes here, and the monitoring line is expected to name just the two verdicts that fail.
  const std::string failing =
      "Authentication-Results: mx.example.test; spf=fail smtp.mailfrom=example.test;\r\n"
      " dkim=pass header.d=example.test; dmarc=fail (p=reject) header.from=example.test\r\n";
  std::vector<std::string> args = Common(false);
  args.push_back("--monitoring");
  const TCliOutcome run = Run(args, Into(*dovecot_, "INBOX", failing));
  EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
  EXPECT_EQ(Contains(run.Out, ", spf fail, dmarc fail |"), "") << run.Out;

  const TCliOutcome hinted = Run(Common(false), Into(*dovecot_, "INBOX", failing), nullptr, 2);
  // Without --monitoring, bad verdicts leave the exit code at 0, as the mail did arrive; they show
  // up as hints instead.
  EXPECT_EQ(hinted.Exit, 0) << hinted.Out << hinted.Err;
  EXPECT_EQ(Contains(hinted.Err, "hint: SPF gave \"fail\" for the sender's domain: "), "")
      << hinted.Err;
  EXPECT_EQ(Contains(hinted.Err, "DMARC gave \"fail\" for the sender's domain (p=reject): "), "")
      << hinted.Err;
}

TEST_F(CliArrivalTest, AnUntrustedCertificateMeansNoCheckExit15) {
  std::vector<std::string> args = Common(true);
  args.resize(args.size() - 2);  // no --ca-file
  // The mail is still delivered to INBOX, so the failure cannot be put down to a missing mail: the
  // refused certificate alone stops the check.
  const TCliOutcome run = Run(args, Into(*dovecot_, "INBOX"));
  EXPECT_EQ(run.Exit, 15) << run.Out << run.Err;
  EXPECT_EQ(Contains(run.Out, "Arrival: check not made: "), "") << run.Out;
  EXPECT_EQ(Contains(run.Out, "certificate verify failed"), "") << run.Out;
  EXPECT_EQ(Contains(run.Err, "hint: The IMAP server's certificate was refused: "), "") << run.Err;
  EXPECT_EQ(Contains(run.Err, "name its certificate authority with --ca-file"), "") << run.Err;
}

// The metrics file of one account, and of several with --each, as promtool reads them.
TEST_F(CliArrivalTest, MetricsFilesPassPromtool) {
  // The shell's `command -v` gives a nonzero status when promtool is not found.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool (package prometheus) is not installed";
  const std::string single = dir_->File("single.prom");
  std::vector<std::string> args = Common(false);
  args.insert(args.end(), {"--metrics", single});
  const TCliOutcome run = Run(args, Into(*dovecot_, "INBOX"));
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
  const std::string text = ReadFile(single);
  for (const char* part :
       {"quenvarox_check_success{account=\"jana@127.0.0.1:", "quenvarox_arrival_delay_seconds{",
        "quenvarox_arrival_found{account=\"jana@127.0.0.1:", ",folder=\"inbox\"} 1",
        ",stage=\"data\"} ", "# EOF\n"})
    EXPECT_EQ(Contains(text, part), "") << text;
  EXPECT_EQ(std::system(("promtool check metrics < " + single + " 2>&1").c_str()), 0) << text;

  const std::string each = dir_->File("each.prom");
  // The two password lines on standard input serve both accounts. The wait is for three mails: one
  // from the single run above and one for each of the two settings files.
  const TCliOutcome many =
      Run({"--password-stdin", "--plain-auth", "--arrival", Url(false), "--arrival-password-stdin",
           "--ca-file", TestCerts().CaCert, "--metrics", each, "--each", SettingsFile("a.txt"),
           SettingsFile("b.txt")},
          Into(*dovecot_, "INBOX"), nullptr, 3);
  EXPECT_EQ(many.Exit, 0) << many.Out << many.Err;
  const std::string both = ReadFile(each);
  EXPECT_EQ(Contains(both, "# TYPE quenvarox_check_success gauge\n"), "") << both;
  // The search starts just past the first "gauge", which is expected to stand in this family's own
  // header. Any hit after it would be a second header for the same family.
  EXPECT_EQ(both.find("# TYPE quenvarox_check_success gauge", both.find("gauge") + 1),
            std::string::npos)
      << "one family header for all accounts";
  EXPECT_EQ(std::system(("promtool check metrics < " + each + " 2>&1").c_str()), 0) << both;
}

// A refused login gets a server of its own: dovecot slows down later logins from an address
// that failed one.
TEST(CliArrivalLogin, RefusedLoginHasItsHintAndExit15) {
  if (!DovecotAvailable() || !SmtpdAvailable())
    GTEST_SKIP() << "dovecot or aiosmtpd is not installed, or this is not root";
  DovecotImap::Options o;
  o.Users = {{"alice", kMailboxPassword}};
  o.TlsCert = TestCerts().ServerCert;
  o.TlsKey = TestCerts().ServerKey;
  DovecotImap dovecot(o);
  // This server is set up without a user and the program gets no --password-stdin, so the single
  // line on standard input, "wrong", is the mailbox password.
  SmtpdHarness smtpd;
  TTempDir dir("qvx-arrival-login");
  const std::string settings = MailSettings(dir.File("s.txt"), smtpd.PortText());
  const TCliOutcome run =
      RunCliProgram(QVX_CLI_PATH,
                    {"--settings", settings, "--arrival",
                     "imap://alice@127.0.0.1:" + dovecot.ImapPortText() + "/INBOX",
                     "--arrival-password-stdin", "--ca-file", TestCerts().CaCert, "--transcript"},
                    "wrong\n");
  EXPECT_EQ(run.Exit, 15) << run.Out << run.Err;
  EXPECT_EQ(Contains(run.Err, "hint: The IMAP server refused the login of \"alice\""), "")
      << run.Err;
  EXPECT_EQ(Contains(run.Err, "give its password with --arrival-password-stdin"), "") << run.Err;
  EXPECT_EQ(run.Err.find("wrong"), std::string::npos) << "the password never shows";
  // PLAIN sends the password in base64, which a search for "wrong" would miss, so the transcript
  // must show the masked form. The tag A0003 marks the client's third command.
  EXPECT_EQ(Contains(run.Err, "C: A0003 AUTHENTICATE PLAIN ****"), "") << run.Err;
}

// A hostile mailbox server: escape sequences (ESC, a C1 CSI, BEL) in its greeting, a folder name
// and its refusal. Nothing of them reaches the terminal raw, in the lines, the hints or the
// transcript.
TEST(CliArrivalHostile, ServerTextIsMadeSafe) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness smtpd;
  // PREAUTH means the session is already logged in, so the client goes straight to LIST and no
  // mailbox password is needed. The doubled backslashes leave \x1b as text in the script, for the
  // fake server to turn into the real byte.
  FakeSmtpServer imap(
      "S= * PREAUTH [CAPABILITY IMAP4rev1] \\x1b]0;PWNED\\x07 ready\\r\\n\n"
      "C: A0001 LIST \"\" \"*\"\n"
      "S= * LIST () \"/\" \"Junk\\x1b[2J\"\\r\\nA0001 OK done\\r\\n\n"
      "C: A0002 EXAMINE INBOX\n"
      "S= A0002 NO [NONEXISTENT] \\x1b[31mRED\\x1b[0m \\xc2\\x9b6n\\r\\n\n"
      "close\n");
  TTempDir dir("qvx-arrival-hostile");
  const std::string settings = MailSettings(dir.File("s.txt"), smtpd.PortText());
  const TCliOutcome run =
      RunCliProgram(QVX_CLI_PATH, {"--settings", settings, "--arrival",
                                   "imap://alice@127.0.0.1:" + imap.PortText(), "--transcript"});
  EXPECT_EQ(run.Exit, 15) << run.Out << run.Err;
  // Both streams are searched, as the report goes to standard output while hints and transcript go
  // to standard error.
  for (const std::string* text : {&run.Out, &run.Err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    // C2 9B is the UTF-8 form of the control character U+009B, so both bytes are searched for
    // together.
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
  }
  // The control bytes must be shown as readable escapes, not dropped, so a maintainer can still
  // see what the server sent.
  EXPECT_EQ(Contains(run.Err, "NO [NONEXISTENT] \\x1b[31mRED\\x1b[0m \\xc2\\x9b6n"), "") << run.Err;
  EXPECT_EQ(Contains(run.Out, "Arrival: check not made: EXAMINE refused: NO [NONEXISTENT] "), "")
      << run.Out;
  // Confirms that the client followed the script to its end; otherwise the checks above could pass
  // without the EXAMINE refusal having been played as written.
  EXPECT_TRUE(imap.Finish()) << imap.ProblemText();
}

}  // namespace
}  // namespace qvx::test
