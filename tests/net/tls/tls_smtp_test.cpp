// SMTP over TLS as users meet it: "FullSSL" (TLS from the first byte) and "AutoTSL" (STARTTLS),
// against a scripted server with a real server-side handshake and against aiosmtpd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/zvr_network.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx {
namespace {

using test::TestCerts;

constexpr const char* kVerifyFailed = "certificate verify failed";

class TlsSmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitOpenSslLayer()); }
};

std::unique_ptr<TSMTPSend> Client(const std::string& host, const std::string& port) {
  auto smtp = std::make_unique<TSMTPSend>();
  smtp->TargetHost = host;
  smtp->TargetPort = port;
  smtp->Timeout = 5000;
  return smtp;
}

// MAIL, RCPT, DATA, QUIT after a successful OpenSession.
void Deliver(TSMTPSend& smtp) {
  EXPECT_TRUE(smtp.DeclareSender("a@example.test", 0)) << smtp.ResultString();
  EXPECT_TRUE(smtp.AddRecipient("b@example.test")) << smtp.ResultString();
  TStringList lines;
  lines.Add("Subject: tls");
  lines.Add("");
  lines.Add(".leading dot");
  EXPECT_TRUE(smtp.TransmitData(lines)) << smtp.ResultString();
  EXPECT_TRUE(smtp.CloseSession()) << smtp.ResultString();
}

struct FullSslCase {
  const char* name;
  std::string test::TTestCerts::*cert;
  std::string test::TTestCerts::*key;
  const char* host;
  bool caFile;
  bool verify;
  bool ok;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const FullSslCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsFullSslTest : public TlsSmtpTest, public ::testing::WithParamInterface<FullSslCase> {};

TEST_P(TlsFullSslTest, Delivery) {
  const FullSslCase& c = GetParam();
  const auto& certs = TestCerts();
  auto commands = std::make_shared<std::vector<std::string>>();
  test::TlsTestServer::Options o;
  o.CertFile = certs.*c.cert;
  o.KeyFile = certs.*c.key;
  test::TlsTestServer server(o, test::SmtpOverTls(commands));
  auto smtp = Client(c.host, server.PortText());
  smtp->FullSSL = true;
  smtp->AutoTLS = true;  // never used together with FullSSL
  if (c.caFile) smtp->Sock().TlsLayer()->CertCAFile = certs.CaCert;
  smtp->Sock().TlsLayer()->VerifyCert = c.verify;

  const bool open = smtp->OpenSession();
  EXPECT_EQ(open, c.ok) << smtp->Sock().LastErrorText();
  if (c.ok) {
    EXPECT_TRUE(smtp->Sock().TlsLayer()->TlsActive());
    Deliver(*smtp);
  } else {
    EXPECT_EQ(smtp->Sock().LastErrorCode(), 10091);
    EXPECT_NE(smtp->Sock().LastErrorText().find(kVerifyFailed), std::string::npos)
        << smtp->Sock().LastErrorText();
    EXPECT_EQ(smtp->ResultCode(), 0);
    smtp->Sock().CloseConnection();
  }
  smtp.reset();
  ASSERT_TRUE(server.Finish());
  if (c.ok) {
    ASSERT_GE(commands->size(), 5u);
    EXPECT_EQ(commands->front().rfind("EHLO ", 0), 0u);
    EXPECT_EQ((*commands)[1], "MAIL FROM:<a@example.test>");
    // STARTTLS is never sent on a TLS-from-the-first-byte session.
    for (const auto& line : *commands) EXPECT_NE(line, "STARTTLS");
    EXPECT_EQ(commands->back(), "QUIT");
  } else {
    EXPECT_TRUE(commands->empty());
  }
}

using C = test::TTestCerts;
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsFullSslTest,
    ::testing::Values(
        FullSslCase{"TestCaTrusted", &C::ServerCert, &C::ServerKey, "localhost", true, true, true},
        FullSslCase{"TestCaTrustedIp", &C::ServerCert, &C::ServerKey, "127.0.0.1", true, true,
                    true},
        FullSslCase{"TestCaUnknown", &C::ServerCert, &C::ServerKey, "localhost", false, true,
                    false},
        FullSslCase{"WrongHostTrustedChain", &C::OtherCert, &C::OtherKey, "localhost", true, true,
                    false},
        FullSslCase{"ExpiredTrustedChain", &C::ExpiredCert, &C::ExpiredKey, "localhost", true, true,
                    false},
        FullSslCase{"VerifyOff", &C::SelfCert, &C::SelfKey, "localhost", false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

test::FakeSmtpServer::Options WithTls(const std::string& cert, const std::string& key) {
  test::FakeSmtpServer::Options o;
  o.StartTls = test::TlsUpgrade(std::make_shared<test::TlsServerContext>(cert, key));
  return o;
}

constexpr const char* kGreetingOfferingStartTls =
    "S: 220 fake ESMTP\n"
    "C* EHLO\n"
    "S: 250-fake\n"
    "S: 250 STARTTLS\n"
    "C: STARTTLS\n";

TEST_F(TlsSmtpTest, StartTlsDelivery) {
  const auto& certs = TestCerts();
  test::FakeSmtpServer server(std::string(kGreetingOfferingStartTls) +
                                  "S: 220 2.0.0 go ahead\n"
                                  "starttls\n"
                                  "C* EHLO\n"
                                  "S: 250-fake\n"
                                  "S: 250 SIZE 100000\n"
                                  "C: MAIL FROM:<a@example.test>\n"
                                  "S: 250 ok\n"
                                  "C: RCPT TO:<b@example.test>\n"
                                  "S: 250 ok\n"
                                  "C: DATA\n"
                                  "S: 354 go\n"
                                  "data\n"
                                  "S: 250 queued\n"
                                  "C: QUIT\n"
                                  "S: 221 bye\n",
                              WithTls(certs.ServerCert, certs.ServerKey));
  auto smtp = Client("localhost", server.PortText());
  smtp->AutoTLS = true;
  smtp->Sock().TlsLayer()->CertCAFile = certs.CaCert;
  ASSERT_TRUE(smtp->OpenSession()) << smtp->Sock().LastErrorText() << " / " << smtp->ResultString();
  EXPECT_TRUE(smtp->Sock().TlsLayer()->TlsActive());
  // The capabilities are those of the EHLO sent over TLS.
  EXPECT_EQ(smtp->FindCapability("SIZE"), "SIZE 100000");
  EXPECT_EQ(smtp->FindCapability("STARTTLS"), "");
  Deliver(*smtp);
  smtp.reset();
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.DataLines(), (std::vector<std::string>{"Subject: tls", "", "..leading dot"}));
}

struct RefusedUpgradeCase {
  const char* name;
  const char* afterStartTls;  // script from the reply to STARTTLS on
  const char* socketText;     // expected socket text; nullptr: the session got no TLS error
  bool serverHandshakeFails;
  std::string test::TTestCerts::*cert;
  std::string test::TTestCerts::*key;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const RefusedUpgradeCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsRefusedUpgradeTest : public TlsSmtpTest,
                              public ::testing::WithParamInterface<RefusedUpgradeCase> {};

// Each case must end OpenSession with false and send nothing after STARTTLS.
TEST_P(TlsRefusedUpgradeTest, NoFurtherCommand) {
  const auto& certs = TestCerts();
  test::FakeSmtpServer server(std::string(kGreetingOfferingStartTls) + GetParam().afterStartTls,
                              WithTls(certs.*GetParam().cert, certs.*GetParam().key));
  auto smtp = Client("localhost", server.PortText());
  smtp->AutoTLS = true;
  smtp->Sock().TlsLayer()->CertCAFile = certs.CaCert;
  EXPECT_FALSE(smtp->OpenSession());
  EXPECT_FALSE(smtp->Sock().TlsLayer()->TlsActive());
  if (GetParam().socketText != nullptr) {
    EXPECT_NE(smtp->Sock().LastErrorText().find(GetParam().socketText), std::string::npos)
        << smtp->Sock().LastErrorText();
  }
  smtp.reset();
  if (GetParam().serverHandshakeFails) {
    server.Finish();
    EXPECT_NE(server.ProblemText().find("TLS handshake failed"), std::string::npos);
  } else {
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
  const auto lines = server.ReceivedLines();
  ASSERT_FALSE(lines.empty());
  // Nothing readable after STARTTLS: no plain EHLO, no QUIT, no injected command answered.
  EXPECT_EQ(lines.back(), "STARTTLS");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusedUpgradeTest,
    ::testing::Values(
        RefusedUpgradeCase{"Refused454", "S: 454 4.7.0 TLS not available\neof\n", nullptr, false,
                           &C::ServerCert, &C::ServerKey},
        // RFC 3207 response injection: a reply after 220 in the same write is plain text that
        // must not pass for the reply to the EHLO over TLS, though the handshake would succeed.
        RefusedUpgradeCase{"BufferedPlaintextAfter220",
                           "S: 220 go\nS: 250 fake\nstarttls\nC* EHLO\nS: 250 real\n",
                           kTlsPlaintextBeforeHandshakeText, true, &C::ServerCert, &C::ServerKey},
        // The server's certificate names another host; the client gives up in the handshake.
        RefusedUpgradeCase{"WrongHostCertificate", "S: 220 go\nstarttls\neof\n", kVerifyFailed,
                           true, &C::OtherCert, &C::OtherKey}),
    [](const auto& info) { return std::string(info.param.name); });

// The system trust store of this process (OpenSSL reads SSL_CERT_FILE when it loads the default
// paths), pointed at the test CA for one scope.
class ScopedTrustStore {
 public:
  explicit ScopedTrustStore(const std::string& caFile) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) {
      old_ = old;
      hadOld_ = true;
    }
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  }
  ~ScopedTrustStore() {
    if (hadOld_)
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

struct EndToEndCase {
  const char* name;
  bool implicitTls;      // aiosmtpd speaks TLS from the first byte ("FullSSL"), else STARTTLS
  bool caInSystemStore;  // the test CA is what the default trust store holds
  bool ok;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const EndToEndCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsEndToEndTest : public TlsSmtpTest, public ::testing::WithParamInterface<EndToEndCase> {};

// One delivery run exactly as the window starts it: no TLS setting other than the two flags.
TEST_P(TlsEndToEndTest, DeliverMessageThroughAiosmtpd) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd not available for /usr/bin/python3";
  const EndToEndCase& c = GetParam();
  const auto& certs = TestCerts();
  test::SmtpdHarness::Options o;
  o.TlsCert = certs.ServerCert;
  o.TlsKey = certs.ServerKey;
  o.ImplicitTls = c.implicitTls;
  test::SmtpdHarness smtpd(o);
  std::unique_ptr<ScopedTrustStore> store;
  if (c.caInSystemStore) store = std::make_unique<ScopedTrustStore>(certs.CaCert);

  const TStringList lines{"Subject: over TLS", "", "line one", ".dot line"};
  std::string report;
  const bool ok =
      ZVR_Email::DeliverMessage("localhost", smtpd.PortText(), "", "",
                                /*autoTls=*/!c.implicitTls, /*fullSsl=*/c.implicitTls,
                                "a@example.test", "b@example.test", "", "", lines, report);
  EXPECT_EQ(ok, c.ok) << report << "\n" << smtpd.ServerLog();
  if (c.ok) {
    EXPECT_NE(report.find("OK"), std::string::npos) << report;
    const auto messages = smtpd.WaitForMessages(1);
    ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
    EXPECT_EQ(messages[0].Content, "Subject: over TLS\r\n\r\nline one\r\n.dot line\r\n");
    EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"b@example.test"});
  } else {
    EXPECT_EQ(report.rfind("\r\nSMTP ERROR: Auth:", 0), 0u) << report;
    EXPECT_TRUE(smtpd.Messages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsEndToEndTest,
                         ::testing::Values(EndToEndCase{"StartTls", false, true, true},
                                           EndToEndCase{"ImplicitTls", true, true, true},
                                           EndToEndCase{"StartTlsUntrusted", false, false, false},
                                           EndToEndCase{"ImplicitTlsUntrusted", true, false,
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx
