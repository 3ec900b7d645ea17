// The server harnesses as the tests to come use them: each starts, takes one mail from
// quenvarox-cli (run as a child, as a user runs it), shows it where it arrived, answers a wrong
// password with 535, and leaves no process behind.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/cli/cli_run.h"
#include "tests/servers/line_client.h"
#include "tests/support/dovecot_harness.h"
#include "tests/support/exim_harness.h"
#include "tests/support/postfix_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx {
namespace {

using test::TDovecot;
using test::TExim;
using test::TLineClient;
using test::TPostfix;

constexpr const char* kUser = "jana";
constexpr const char* kPassword = "secret";

#define QVX_SKIP_UNLESS_EMPTY(why) \
  if (const std::string reason = (why); !reason.empty()) GTEST_SKIP() << reason

// quenvarox-cli sending one mail to `to` on 127.0.0.1:port; with a password, a STARTTLS login as
// jana, the test CA trusted through --ca-file.
test::TCliOutcome Send(std::uint16_t port, const std::string& to, const std::string& password,
                       const std::string& subject = "Smoke test") {
  std::vector<std::string> args = {"--host",      "127.0.0.1",
                                   "--port",      std::to_string(port),
                                   "--from",      TDovecot::Address(kUser),
                                   "--to",        to,
                                   "--subject",   subject,
                                   "--body",      "one line",
                                   "--transcript"};
  std::string input;
  if (!password.empty()) {
    args.insert(args.end(), {"--starttls", "--ca-file", test::TestCerts().CaCert, "--user", kUser,
                             "--password-stdin"});
    input = password + "\n";
  }
  return test::RunCliProgram(QVX_CLI_PATH, args, input);
}

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Ends the harness and checks that none of the processes it had is still there.
template <class THarness>
void ExpectNothingLeft(std::unique_ptr<THarness>& harness, std::size_t atLeast) {
  const std::vector<pid_t> pids = harness->Processes();
  EXPECT_GE(pids.size(), atLeast) << "the server and its workers";
  harness.reset();
  for (const pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << "process " << pid << " is left";
}

// The transcript shows a reply to AUTH by its code only (its text could echo a secret).
void ExpectRefusedLogin(const test::TCliOutcome& run) {
  EXPECT_EQ(run.Exit, 8) << run.Out << run.Err;
  EXPECT_NE(run.Err.find("S: 535 "), std::string::npos) << run.Err;
}

// Dovecot alone (it runs without root too): LMTP delivery filed by Sieve, read over IMAP with
// STARTTLS and with TLS at once.
TEST(Dovecot, FilesLmtpDeliveriesBySieveAndServesThemOverImap) {
  const TDovecot::Options options{.Imap = true, .ImapTls = true, .Sieve = TDovecot::kJunkRule};
  QVX_SKIP_UNLESS_EMPTY(TDovecot::Unavailable(options));
  auto dovecot = std::make_unique<TDovecot>(options);
  dovecot->AddUser(kUser, kPassword);
  std::printf("start-up: Dovecot %.0f ms\n", dovecot->StartMs());

  EXPECT_EQ(dovecot->Deliver(kUser, "Subject: Plain\n\nplain\n").substr(0, 3), "250");
  EXPECT_EQ(dovecot->Deliver(kUser, "Subject: Marked\nX-Spam-Flag: YES\n\nspam\n").substr(0, 3),
            "250");
  EXPECT_EQ(dovecot->WaitForMessages(kUser, 1, "Junk").size(), 1u) << dovecot->Log();
  EXPECT_EQ(dovecot->Messages(kUser).size(), 1u);

  const std::string& ca = test::TestCerts().CaCert;
  TLineClient imap(dovecot->ImapPort());
  EXPECT_EQ(imap.ReadLine().rfind("* OK", 0), 0u);
  EXPECT_NE(imap.Imap("STARTTLS").find(" OK"), std::string::npos);
  imap.StartTls(ca);
  const std::string login = imap.Imap(std::string("LOGIN ") + kUser + " " + kPassword);
  for (const char* capability : {" IDLE", " UIDPLUS", " SPECIAL-USE"})
    EXPECT_NE(login.find(capability), std::string::npos) << capability << " in " << login;
  EXPECT_NE(imap.Imap("LIST \"\" \"*\"").find("\\Junk) \".\" Junk"), std::string::npos);
  EXPECT_NE(imap.Imap("SELECT INBOX").find("* 1 EXISTS"), std::string::npos);
  EXPECT_NE(imap.Imap("UID FETCH 1:* BODY.PEEK[HEADER.FIELDS (SUBJECT)]").find("Subject: Plain"),
            std::string::npos);
  imap.Imap("LOGOUT");

  TLineClient imaps(dovecot->ImapTlsPort());
  imaps.StartTls(ca);
  EXPECT_EQ(imaps.ReadLine().rfind("* OK", 0), 0u);
  EXPECT_NE(imaps.Imap(std::string("LOGIN ") + kUser + " wrong").find("NO [AUTHENTICATIONFAILED]"),
            std::string::npos);
  // Dovecot's master, log, config, anvil, stats, auth, lmtp, imap-login, imap ones.
  ExpectNothingLeft(dovecot, 3);
}

class PostfixWithDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    QVX_SKIP_UNLESS_EMPTY(TPostfix::Unavailable());
    QVX_SKIP_UNLESS_EMPTY(TDovecot::Unavailable());
    dovecot_ = std::make_unique<TDovecot>();
    dovecot_->AddUser(kUser, kPassword);
    postfix_ = std::make_unique<TPostfix>(
        TPostfix::Options{.Dovecot = dovecot_.get(), .DiscardedRecipients = {"void"}});
    std::printf("start-up: Dovecot %.0f ms, Postfix %.0f ms\n", dovecot_->StartMs(),
                postfix_->StartMs());
  }

  std::unique_ptr<TDovecot> dovecot_;
  std::unique_ptr<TPostfix> postfix_;
};

TEST_F(PostfixWithDovecot, SubmittedMailArrivesInTheMailbox) {
  const test::TCliOutcome run =
      Send(postfix_->SubmissionPort(), TDovecot::Address(kUser), kPassword);
  ASSERT_EQ(run.Exit, 0) << run.Out << run.Err << postfix_->Log();
  const std::vector<std::string> inbox = dovecot_->WaitForMessages(kUser, 1);
  ASSERT_EQ(inbox.size(), 1u) << postfix_->Log() << dovecot_->Log();
  EXPECT_NE(inbox[0].find("Subject: Smoke test"), std::string::npos) << inbox[0];
  // Postfix's master, its resident services and the workers that delivered.
  ExpectNothingLeft(postfix_, 3);
  ExpectNothingLeft(dovecot_, 3);
}

TEST_F(PostfixWithDovecot, WrongPasswordGets535ThroughDovecot) {
  ExpectRefusedLogin(Send(postfix_->SubmissionPort(), TDovecot::Address(kUser), "wrong"));
  EXPECT_TRUE(dovecot_->Messages(kUser).empty());
}

TEST_F(PostfixWithDovecot, OffersDsnAndDiscardsTheDiscardedRecipientsMail) {
  TLineClient smtp(postfix_->SmtpPort());
  EXPECT_EQ(smtp.SmtpReply(), "220 mail.quenvarox.test ESMTP Postfix (Debian/GNU)");
  smtp.Send("EHLO client.example\r\n");
  EXPECT_NE(smtp.SmtpReply().find("\n250-DSN\n"), std::string::npos);
  smtp.Send("QUIT\r\n");

  const test::TCliOutcome run = Send(postfix_->SmtpPort(), TDovecot::Address("void"), "");
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err;
  EXPECT_TRUE(postfix_->WaitForEmptyQueue()) << postfix_->Log();
  EXPECT_NE(postfix_->Log().find("to=<void@quenvarox.test>, relay=none"), std::string::npos)
      << postfix_->Log();
  EXPECT_TRUE(dovecot_->Messages(kUser).empty());
}

// Dovecot's submission service in front of Postfix, as it is usually set up: the mail goes
// through Postfix back to Dovecot's LMTP.
TEST(DovecotSubmission, RelaysThroughPostfixAndRefusesAWrongPassword) {
  const TDovecot::Options options{.Submission = true};
  QVX_SKIP_UNLESS_EMPTY(TDovecot::Unavailable(options));
  QVX_SKIP_UNLESS_EMPTY(TPostfix::Unavailable());
  const std::uint16_t relay = test::FreeLoopbackPort();
  auto dovecot = std::make_unique<TDovecot>(
      TDovecot::Options{.Submission = true, .SubmissionRelayPort = relay});
  dovecot->AddUser(kUser, kPassword);
  auto postfix =
      std::make_unique<TPostfix>(TPostfix::Options{.Dovecot = dovecot.get(), .SmtpPort = relay});
  std::printf("start-up: Dovecot with submission %.0f ms\n", dovecot->StartMs());

  const test::TCliOutcome run =
      Send(dovecot->SubmissionPort(), TDovecot::Address(kUser), kPassword);
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << dovecot->Log();
  EXPECT_EQ(dovecot->WaitForMessages(kUser, 1).size(), 1u) << dovecot->Log() << postfix->Log();

  ExpectRefusedLogin(Send(dovecot->SubmissionPort(), TDovecot::Address(kUser), "wrong"));
  ExpectNothingLeft(postfix, 3);
  ExpectNothingLeft(dovecot, 3);
}

TEST(Exim, DeliversToItsMaildirAndRefusesAWrongPassword) {
  QVX_SKIP_UNLESS_EMPTY(TExim::Unavailable());
  auto exim = std::make_unique<TExim>(TExim::Options{.Users = {{kUser, kPassword}}});
  std::printf("start-up: Exim %.0f ms\n", exim->StartMs());

  const test::TCliOutcome run = Send(exim->Port(), TDovecot::Address(kUser), kPassword);
  EXPECT_EQ(run.Exit, 0) << run.Out << run.Err << exim->Log();
  const std::vector<std::string> mails = exim->WaitForMessages(kUser, 1);
  ASSERT_EQ(mails.size(), 1u) << exim->Log();
  EXPECT_NE(mails[0].find("Subject: Smoke test"), std::string::npos) << mails[0];

  ExpectRefusedLogin(Send(exim->Port(), TDovecot::Address(kUser), "wrong"));
  ExpectNothingLeft(exim, 1);
}

}  // namespace
}  // namespace qvx
