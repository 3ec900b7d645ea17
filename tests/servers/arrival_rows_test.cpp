// The arrival check and the delivery report against the real chain: quenvarox-cli hands the mail
// to Postfix, which delivers it through LMTP to Dovecot (Sieve filing what a filter marked into
// Junk), and the check finds it over IMAP with STARTTLS. Rows: arrived in INBOX with Postfix's
// success report read from the sender's mailbox, filed into Junk, discarded (not arrived), and
// Authentication-Results prepended by Postfix's own header_checks, read into the report.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/dovecot_harness.h"
#include "tests/support/postfix_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

constexpr const char* kPassword = "secret";

// Postfix's cleanup marks mail by its subject, as a filter in front of the mailbox would.
const char* kHeaderChecks =
    "/^Subject: .*junk-marker/ PREPEND X-Spam-Flag: YES\n"
    "/^Subject: .*auth-marker/ PREPEND Authentication-Results: mail.quenvarox.test; spf=fail "
    "(192.0.2.9 is not permitted) smtp.mailfrom=example.test; dkim=none; dmarc=fail (p=reject) "
    "header.from=example.test\n";

std::string Missing(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "" : "lacks \"" + part + "\"";
}

class ArrivalThroughPostfix : public ::testing::Test {
 protected:
  void SetUp() override {
    const TDovecot::Options options{.Imap = true, .Sieve = TDovecot::kJunkRule};
    if (const std::string why = TPostfix::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = TDovecot::Unavailable(options); !why.empty()) GTEST_SKIP() << why;
    // Postfix's own processes read the map: the folder and file must be theirs to read.
    ::chmod(dir_.Path().c_str(), 0755);
    WriteFile(dir_.File("header_checks"), kHeaderChecks);
    ::chmod(dir_.File("header_checks").c_str(), 0644);
    dovecot_ = std::make_unique<TDovecot>(options);
    dovecot_->AddUser("alice", kPassword);
    dovecot_->AddUser("jana", kPassword);
    postfix_ = std::make_unique<TPostfix>(
        TPostfix::Options{.Dovecot = dovecot_.get(),
                          .Main = {{"header_checks", "regexp:" + dir_.File("header_checks")}},
                          .DiscardedRecipients = {"void"}});
  }

  std::string Mailbox(const std::string& user) const {
    return "imap://" + user + "@127.0.0.1:" + std::to_string(dovecot_->ImapPort());
  }

  TCliOutcome Run(const std::string& to, const std::string& subject,
                  std::vector<std::string> extra) {
    std::vector<std::string> args = {"--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(postfix_->SmtpPort()),
                                     "--from",
                                     TDovecot::Address("jana"),
                                     "--to",
                                     to,
                                     "--subject",
                                     subject,
                                     "--arrival",
                                     Mailbox("alice"),
                                     "--arrival-password-stdin",
                                     "--ca-file",
                                     TestCerts().CaCert};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCliProgram(QVX_CLI_PATH, args, std::string(kPassword) + "\n");
  }

  TTempDir dir_{"qvx-arrival-postfix"};
  std::unique_ptr<TDovecot> dovecot_;
  std::unique_ptr<TPostfix> postfix_;
};

TEST_F(ArrivalThroughPostfix, InTheInboxWithTheSuccessReport) {
  const TCliOutcome run = Run(TDovecot::Address("alice"), "proof of arrival",
                              {"--dsn", "--dsn-arrival", Mailbox("jana")});
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err << postfix_->Log();
  for (const char* part :
       {"Arrival: found in \"INBOX\" after ", "deleted)", "by mail.quenvarox.test (Postfix)",
        "DSN: asked for (RET=HDRS ENVID=", "DSN: delivery report found in \"INBOX\" after ",
        "DSN: alice@quenvarox.test relayed 2.0.0 (smtp; 250 2.0.0 <alice@quenvarox.test> "})
    EXPECT_EQ(Missing(run.Out, part), "") << run.Out << postfix_->Log();
  // Both were deleted: the test mail and the report.
  EXPECT_TRUE(dovecot_->Messages("alice").empty());
  EXPECT_TRUE(dovecot_->Messages("jana").empty());
}

TEST_F(ArrivalThroughPostfix, SieveFilesTheMarkedMailIntoJunk) {
  const TCliOutcome run = Run(TDovecot::Address("alice"), "junk-marker", {"--monitoring"});
  EXPECT_EQ(run.Exit, 1) << run.Out << run.Err << postfix_->Log();
  EXPECT_EQ(Missing(run.Out, "SMTP WARNING - 127.0.0.1:"), "") << run.Out;
  EXPECT_EQ(Missing(run.Out, "arrived in the junk folder Junk after "), "") << run.Out;
}

TEST_F(ArrivalThroughPostfix, ADiscardedMailDoesNotArrive) {
  const TCliOutcome run =
      Run(TDovecot::Address("void"), "proof of arrival", {"--arrival-timeout", "3"});
  EXPECT_EQ(run.Exit, 13) << run.Out << run.Err << postfix_->Log();
  EXPECT_EQ(Missing(run.Err, "hint: The test mail did not show in \"INBOX\""), "") << run.Err;
}

TEST_F(ArrivalThroughPostfix, AuthenticationResultsPrependedByPostfixAreRead) {
  const TCliOutcome run = Run(TDovecot::Address("alice"), "auth-marker", {"--json"});
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << postfix_->Log();
  for (const char* part :
       {"\"authserv_id\": \"mail.quenvarox.test\"", "\"reason\": \"192.0.2.9 is not permitted\"",
        "\"properties\": \"smtp.mailfrom=example.test\"", "\"failed\": true",
        "SPF gave \\\"fail\\\" for the sender's domain (192.0.2.9 is not permitted)",
        "DMARC gave \\\"fail\\\" for the sender's domain (p=reject)"})
    EXPECT_EQ(Missing(run.Out, part), "") << run.Out;
}

}  // namespace
}  // namespace qvx::test
