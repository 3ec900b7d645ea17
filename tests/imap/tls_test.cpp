// IMAP over TLS against the scripted peer with a real server-side handshake: STARTTLS, TLS from
// the first byte, a certificate that does not verify, and plain text injected before the
// handshake.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imap/imapsend.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/imap/imap_fixture.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

class ImapTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitOpenSslLayer()); }

  static FakeSmtpServer::Options WithTls(const std::string& cert, const std::string& key) {
    FakeSmtpServer::Options o;
    o.StartTls = TlsUpgrade(std::make_shared<TlsServerContext>(cert, key));
    return o;
  }
  static std::unique_ptr<TIMAPSend> Client(const FakeSmtpServer& server) {
    auto imap = ImapClientFor(server);
    imap->Sock().TlsLayer()->CertCAFile = TestCerts().CaCert;
    imap->UserName = "alice";
    imap->Password = "secret";
    return imap;
  }
};

TEST_F(ImapTlsTest, StartTlsThenLoginWithTheNewCapabilities) {
  FakeSmtpServer server(
      "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\n"
      "C: A0001 STARTTLS\n"
      "S: A0001 OK Begin TLS negotiation now\n"
      "starttls\n"
      "C: A0002 CAPABILITY\n"
      "S: * CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN\n"
      "S: A0002 OK done\n"
      "C: A0003 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n"
      "S: A0003 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\n",
      WithTls(TestCerts().ServerCert, TestCerts().ServerKey));
  auto imap = Client(server);
  imap->AutoTLS = true;
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  EXPECT_TRUE(imap->TlsActive());
  EXPECT_TRUE(imap->LoggedIn());
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

TEST_F(ImapTlsTest, TlsFromTheFirstByte) {
  FakeSmtpServer server(
      "starttls\n"
      "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\n"
      "C: A0001 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n"
      "S: A0001 OK [CAPABILITY IMAP4rev1] Logged in\n",
      WithTls(TestCerts().ServerCert, TestCerts().ServerKey));
  auto imap = Client(server);
  imap->FullSSL = true;
  imap->AutoTLS = true;  // never tried with FullSSL
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  EXPECT_TRUE(imap->TlsActive());
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

TEST_F(ImapTlsTest, ACertificateForAnotherHostStopsBeforeTheLogin) {
  FakeSmtpServer server(
      "S: * OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] ready\n"
      "C: A0001 STARTTLS\n"
      "S: A0001 OK go\n"
      "starttls\n"
      "eof\n",
      WithTls(TestCerts().OtherCert, TestCerts().OtherKey));
  auto imap = Client(server);
  imap->AutoTLS = true;
  EXPECT_FALSE(imap->OpenSession());
  EXPECT_NE(imap->ErrorText().find("certificate verify failed"), std::string::npos)
      << imap->ErrorText();
  EXPECT_FALSE(imap->SessionEnd().empty());
  imap.reset();
  server.Finish();
  EXPECT_EQ(server.ReceivedLines().back(), "A0001 STARTTLS");  // no credentials went out
}

// RFC 3501 section 6.2.1's concern: a response after the OK in the same write is plain text
// that must never pass for one read over TLS, though the handshake would succeed.
TEST_F(ImapTlsTest, PlainTextAfterTheOkIsRefused) {
  FakeSmtpServer server(
      "S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\n"
      "C: A0001 STARTTLS\n"
      "S: A0001 OK Begin TLS\n"
      "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN\n"
      "eof\n",
      WithTls(TestCerts().ServerCert, TestCerts().ServerKey));
  auto imap = Client(server);
  imap->AutoTLS = true;
  TImapRecorder trace;
  imap->Trace = &trace;
  EXPECT_FALSE(imap->OpenSession());
  EXPECT_EQ(imap->ErrorText(),
            std::string("TLS handshake refused: ") + kTlsPlaintextBeforeHandshakeText);
  EXPECT_EQ(imap->SessionEnd(), kTlsPlaintextBeforeHandshakeText);
  EXPECT_NE(trace.Text().find(std::string("T refused ") + kTlsPlaintextBeforeHandshakeText),
            std::string::npos)
      << trace.Text();
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");  // not even a handshake began
}

}  // namespace
}  // namespace qvx::test
