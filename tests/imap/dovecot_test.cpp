// The client and the search for a delivered mail against a real IMAP server (dovecot, started
// by tests/support/dovecot_imap.h on loopback ports), as users meet it: STARTTLS and TLS from
// the first byte with a verified certificate, each login form, a mail that arrives while the
// client waits in IDLE, a mail in the junk folder, deletion, and the header read unseen.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "imap/find_message.h"
#include "imap/imapsend.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/support/dovecot_imap.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

const std::string kPassword = "s\xc3\xa9same \"ouvre\"";

std::string Mail(const std::string& id) {
  return "From: Sender <sender@example.test>\r\n"
         "To: alice@example.test\r\n"
         "Subject: proof of arrival\r\n"
         "Message-ID: " +
         id +
         "\r\n"
         "\r\n"
         "body line\r\n";
}

class ImapDovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InitOpenSslLayer());
    if (!DovecotAvailable()) return;
    DovecotImap::Options o;
    o.Users = {{"alice", kPassword}};
    o.TlsCert = TestCerts().ServerCert;
    o.TlsKey = TestCerts().ServerKey;
    server_ = std::make_unique<DovecotImap>(o);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "dovecot is not installed, or this is not root";
  }

  static std::unique_ptr<TIMAPSend> Client(bool fullSsl = false) {
    auto imap = std::make_unique<TIMAPSend>();
    imap->TargetHost = "127.0.0.1";
    imap->TargetPort = fullSsl ? server_->ImapsPortText() : server_->ImapPortText();
    imap->FullSSL = fullSsl;
    imap->AutoTLS = true;
    imap->Timeout = 5000;
    imap->UserName = "alice";
    imap->Password = kPassword;
    imap->Sock().TlsLayer()->CertCAFile = TestCerts().CaCert;
    return imap;
  }

  static std::unique_ptr<DovecotImap> server_;
};
std::unique_ptr<DovecotImap> ImapDovecotTest::server_;

TEST_F(ImapDovecotTest, EachLoginOverEachTls) {
  struct Case {
    const char* name;
    bool fullSsl;
    bool (TIMAPSend::*login)();  // null: OpenSession's own choice
  };
  const Case cases[] = {
      {"STARTTLS, the login OpenSession chooses", false, nullptr},
      {"TLS from the first byte", true, nullptr},
      {"LOGIN with a quoted password", false, &TIMAPSend::LoginPlainText},
      {"AUTHENTICATE PLAIN", true, &TIMAPSend::AuthenticatePlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto imap = Client(c.fullSsl);
    if (c.login != nullptr) {
      const std::string user = imap->UserName;
      imap->UserName.clear();  // connect without logging in, then log in as the case says
      imap->Password.clear();
      ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText() << server_->Log();
      imap->UserName = user;
      imap->Password = kPassword;
      ASSERT_TRUE((imap.get()->*c.login)()) << imap->ErrorText() << server_->Log();
    } else {
      ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText() << server_->Log();
    }
    EXPECT_TRUE(imap->LoggedIn());
    EXPECT_TRUE(imap->TlsActive());
    // The capabilities after the login are the logged-in ones.
    EXPECT_TRUE(imap->HasCapability("UIDPLUS"));
    EXPECT_TRUE(imap->HasCapability("IDLE"));
    EXPECT_TRUE(imap->Logout()) << imap->ErrorText() << imap->SessionEnd();
  }
}

// The mail arrives while FindMessage waits: IDLE on the folder hears it at once.
TEST_F(ImapDovecotTest, FindsAMailThatArrivesWhileItWaitsThenDeletesIt) {
  const std::string id = "<idle.1@example.test>";
  auto imap = Client();
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  std::thread delivery([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(server_->Deliver("alice", "INBOX", Mail(id))) << server_->Log();
  });
  // The junk folder is searched every PollMs beside the IDLE; the arrival must not wait for it.
  const TFindResult r = FindMessage(*imap, {.MessageId = id, .WaitMs = 15000, .PollMs = 8000});
  delivery.join();
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Folder);
  EXPECT_EQ(r.Mailbox, "INBOX");
  EXPECT_TRUE(r.UsedIdle);
  EXPECT_EQ(r.Junk.Name, "Junk");
  EXPECT_TRUE(r.Junk.BySpecialUse);
  EXPECT_GE(r.WaitedMs, 600);
  EXPECT_LT(r.WaitedMs, 8000);  // IDLE heard it, not the next round
  EXPECT_NE(r.Header.find("Subject: proof of arrival\r\n"), std::string::npos);
  EXPECT_EQ(r.Header.find("body line"), std::string::npos);
  EXPECT_EQ(r.Deletion, DO_Deleted);
  EXPECT_TRUE(server_->Uids("alice", "INBOX", id).empty());
  EXPECT_TRUE(imap->Logout());
}

TEST_F(ImapDovecotTest, FindsAMailInTheJunkFolderAndKeepsItUnseen) {
  const std::string id = "<junk.1@example.test>";
  ASSERT_TRUE(server_->Deliver("alice", "Junk", Mail(id))) << server_->Log();
  auto imap = Client();
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  const TFindResult r =
      FindMessage(*imap, {.MessageId = id, .WaitMs = 5000, .PollMs = 500, .Delete = false});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Junk);
  EXPECT_EQ(r.Mailbox, "Junk");
  EXPECT_EQ(r.Deletion, DO_NotAsked);
  EXPECT_EQ(r.Rounds, 1);
  EXPECT_NE(r.Uid, 0u);
  EXPECT_NE(r.UidValidity, 0u);
  // Read with BODY.PEEK: still there, still unread.
  EXPECT_EQ(server_->Uids("alice", "Junk", id), std::vector<std::string>{std::to_string(r.Uid)});
  EXPECT_TRUE(server_->Uids("alice", "Junk", id, true).empty());
  EXPECT_TRUE(imap->Logout());
}

TEST_F(ImapDovecotTest, AMailThatNeverComesEndsTheWaitOnTime) {
  auto imap = Client();
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  const Stopwatch watch;
  const TFindResult r =
      FindMessage(*imap, {.MessageId = "<never@example.test>", .WaitMs = 1500, .PollMs = 400});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_None);
  EXPECT_GE(r.Rounds, 3);
  EXPECT_GE(watch.ElapsedMs(), 1400);
  EXPECT_LT(watch.ElapsedMs(), 5000);
  EXPECT_TRUE(imap->Logout());
}

// On a server of its own: the server delays every later login from an address that failed one.
TEST(ImapDovecot, AWrongPasswordIsRefusedWithoutShowingIt) {
  if (!DovecotAvailable()) GTEST_SKIP() << "dovecot is not installed, or this is not root";
  DovecotImap server;
  TIMAPSend imap;
  imap.TargetPort = server.ImapPortText();
  imap.Timeout = 5000;
  imap.UserName = "alice";
  imap.Password = "wrong-pass-\xc3\xa9";
  EXPECT_FALSE(imap.OpenSession());
  EXPECT_EQ(imap.ErrorText(), "AUTHENTICATE PLAIN refused: NO [AUTHENTICATIONFAILED]");
  EXPECT_EQ(imap.SessionEnd(), "");
}

// A second server whose junk folder is only named so, and which takes no login before TLS.
TEST(ImapDovecot, AJunkFolderByNameBehindStartTls) {
  if (!DovecotAvailable()) GTEST_SKIP() << "dovecot is not installed, or this is not root";
  ASSERT_TRUE(InitOpenSslLayer());
  DovecotImap::Options o;
  o.TlsCert = TestCerts().ServerCert;
  o.TlsKey = TestCerts().ServerKey;
  o.PlaintextLogin = false;
  o.JunkSpecialUse = false;
  DovecotImap server(o);
  const std::string id = "<spam.1@example.test>";
  ASSERT_TRUE(server.Deliver("alice", "Spam", Mail(id))) << server.Log();
  TIMAPSend imap;
  imap.TargetPort = server.ImapPortText();
  imap.Timeout = 5000;
  imap.UserName = "alice";
  imap.Password = "secret";
  imap.AutoTLS = true;
  imap.Sock().TlsLayer()->CertCAFile = TestCerts().CaCert;
  ASSERT_TRUE(imap.OpenSession()) << imap.ErrorText() << server.Log();
  const TFindResult r = FindMessage(imap, {.MessageId = id, .WaitMs = 3000, .PollMs = 500});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Junk);
  EXPECT_EQ(r.Junk.Name, "Spam");
  EXPECT_FALSE(r.Junk.BySpecialUse);
  EXPECT_EQ(r.Deletion, DO_Deleted);
  EXPECT_TRUE(server.Uids("alice", "Spam", id).empty());
}

}  // namespace
}  // namespace qvx::test
