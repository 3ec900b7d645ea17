// The OpenSSL TLS layer on a real loopback TLS peer (OpenSSL used directly by the test server),
// with certificates made at test time.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/raw_peer.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx {
namespace {

using test::TestCerts;
using test::TlsConnection;
using test::TlsTestServer;

// The code the socket reports when a TLS start fails. The layer keeps a code of its own that stays
// 0 in several of these failures, so the tests check the two separately.
constexpr int kSocketError_Tls = 10091;
// Part of OpenSSL's reason text, searched for inside the socket's longer error message.
constexpr const char* kVerifyFailed = "certificate verify failed";

// Program start-up as main() does it; every socket below is built afterwards.
class TlsLayerTest : public ::testing::Test {
 protected:
  // Derived fixtures inherit this, so it runs once for each of their suites too, and
  // InitOpenSslLayer has to bear repeated calls.
  static void SetUpTestSuite() { ASSERT_TRUE(InitOpenSslLayer()); }
};

// Echoes each line back until "QUIT"; notes whether the client ended with a close notification.
TlsTestServer::Handler Echo(std::shared_ptr<bool> closedCleanly = nullptr) {
  // The handler holds its own shared_ptr copy, so the flag lives as long as either side needs it.
  // Tests read it after the server has finished.
  return [closedCleanly](TlsConnection& c) {
    std::string line;
    while (c.ReadLine(line, 5000) && line != "QUIT") c.Write(line + "\r\n");
    if (closedCleanly) {
      // A read of 0 alone could also be a bare TCP end, so OpenSSL's received-shutdown flag is
      // required too. The & binds tighter than &&, so the flag is tested before the two conditions
      // are joined.
      char b[16];
      *closedCleanly =
          c.Read(b, sizeof b, 5000) == 0 && SSL_get_shutdown(c.Ssl()) & SSL_RECEIVED_SHUTDOWN;
    }
  };
}

TlsTestServer::Options ServerWith(const std::string& cert, const std::string& key) {
  TlsTestServer::Options o;
  o.CertFile = cert;
  o.KeyFile = key;
  return o;
}

// Makes only the TCP connection; TLS begins with StartTlsClient, which leaves the test room to set
// layer options in between. The host text given here is also the name later checked against the
// certificate unless SNIHost is set. On failure the socket is still returned, with the failure
// recorded.
std::unique_ptr<TTCPBlockSocket> Connect(const std::string& host, std::uint16_t port) {
  auto sock = std::make_unique<TTCPBlockSocket>();
  sock->ConnectTo(host, std::to_string(port));
  EXPECT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  return sock;
}

// Returns null when the file cannot be opened or parsed. The caller owns the result and releases
// it with X509_free.
X509* LoadPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

TEST_F(TlsLayerTest, SocketsCarryTheOpenSslLayer) {
  TTCPBlockSocket sock;
  EXPECT_EQ(sock.TlsLayer()->LibraryName(), "ssl_openssl");
  EXPECT_EQ(sock.TlsLayer()->LibraryVersion().rfind("OpenSSL 3.", 0), 0u)
      << sock.TlsLayer()->LibraryVersion();
  EXPECT_EQ(sock.TlsLayer()->Ciphers, "DEFAULT");
  // Verification is on by default, so the tests below either name the test CA or switch it off.
  EXPECT_TRUE(sock.TlsLayer()->VerifyCert);
  // Without a session every question has its empty answer.
  TCustomSSL& l = *sock.TlsLayer();
  // Not 0, because 0 is OpenSSL's X509_V_OK and would read as a verified peer.
  EXPECT_EQ(l.VerifyResult(), 1);
  EXPECT_EQ(l.PeerSerial(), -1);
  EXPECT_EQ(l.PeerNameHash(), 0);
  EXPECT_EQ(l.PeerSubject(), "");
  EXPECT_EQ(l.ProtocolVersionText(), "");
  EXPECT_EQ(l.CipherName(), "");
  EXPECT_EQ(l.PendingTls(), 0);
  // No OS socket yet: the handshake fails without an error of the layer.
  EXPECT_FALSE(l.ConnectTls());
  EXPECT_EQ(l.LastErrorCode(), 0);
}

// One handshake with its expected verdict. The certificate and key are pointers to TTestCerts
// members, so the list of cases can be built without any certificates; the test applies them to
// TestCerts() when it runs.
struct VerdictCase {
  const char* name;
  std::string test::TTestCerts::*cert;
  std::string test::TTestCerts::*key;
  const char* host;       // ConnectTo host text
  const char* sniHost;    // SNIHost setting
  bool caFile;            // the test CA in CertCAFile (else the system store)
  bool verify;            // VerifyCert
  int connectionTimeout;  // socket ConnectionTimeout (0 = blocking handshake)
  bool ok;
  const char* serverName;  // name the server must have seen; nullptr = not checked
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsVerdictTest : public TlsLayerTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(TlsVerdictTest, HandshakeVerdict) {
  const VerdictCase& c = GetParam();
  const auto& certs = TestCerts();
  TlsTestServer server(ServerWith(certs.*c.cert, certs.*c.key), Echo());
  auto sock = Connect(c.host, server.Port());
  sock->ConnectionTimeout = c.connectionTimeout;
  TCustomSSL& layer = *sock->TlsLayer();
  layer.VerifyCert = c.verify;
  // Empty leaves the connect host as the name to check. A value here replaces it both in the check
  // and in the server name sent.
  layer.SNIHost = c.sniHost;
  if (c.caFile) layer.CertCAFile = certs.CaCert;

  sock->StartTlsClient();
  if (c.ok) {
    ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
    EXPECT_TRUE(layer.TlsActive());
    // With verification off the handshake may succeed while the stored result is still an error,
    // so the result is compared with X509_V_OK only when it was asked for.
    if (c.verify) {
      EXPECT_EQ(layer.VerifyResult(), 0);
    }
    // A line sent there and back proves that both ends hold a working session, not only that the
    // client thinks so. QUIT ends the server's echo loop.
    sock->SendText("ping\r\n");
    EXPECT_EQ(sock->ReceiveLine(5000), "ping");
    sock->SendText("QUIT\r\n");
  } else {
    // Both levels must tell of the failure: the socket with its general code and OpenSSL's reason,
    // the layer with a non-zero code of its own.
    EXPECT_EQ(sock->LastErrorCode(), kSocketError_Tls);
    EXPECT_NE(sock->LastErrorText().find(kVerifyFailed), std::string::npos)
        << sock->LastErrorText();
    EXPECT_NE(layer.LastErrorCode(), 0);
    EXPECT_FALSE(layer.TlsActive());
  }
  sock->CloseConnection();
  ASSERT_TRUE(server.Finish());
  // Looked at only after Finish, when the server is done with the connection.
  if (c.serverName != nullptr) {
    EXPECT_EQ(server.LastServerName(), c.serverName);
  }
}

using C = test::TTestCerts;
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerdictTest,
    ::testing::Values(VerdictCase{"TrustedIpLiteral", &C::ServerCert, &C::ServerKey, "127.0.0.1",
                                  "", true, true, 0, true, ""},
                      VerdictCase{"TrustedIpLiteralTimed", &C::ServerCert, &C::ServerKey,
                                  "127.0.0.1", "", true, true, 3000, true, ""},
                      VerdictCase{"TrustedDnsNameSentAsSni", &C::ServerCert, &C::ServerKey,
                                  "localhost", "", true, true, 0, true, "localhost"},
                      VerdictCase{"SystemStoreLacksTestCa", &C::ServerCert, &C::ServerKey,
                                  "127.0.0.1", "", false, true, 0, false, nullptr},
                      VerdictCase{"OtherNameTrustedChain", &C::OtherCert, &C::OtherKey, "127.0.0.1",
                                  "", true, true, 0, false, nullptr},
                      VerdictCase{"OtherNameTrustedChainDns", &C::OtherCert, &C::OtherKey,
                                  "localhost", "", true, true, 3000, false, nullptr},
                      VerdictCase{"SniHostNamesTheCertificate", &C::OtherCert, &C::OtherKey,
                                  "127.0.0.1", "other.example", true, true, 0, true,
                                  "other.example"},
                      VerdictCase{"SniHostOverridesMatchingConnectHost", &C::ServerCert,
                                  &C::ServerKey, "127.0.0.1", "other.example", true, true, 0, false,
                                  nullptr},
                      VerdictCase{"Expired", &C::ExpiredCert, &C::ExpiredKey, "127.0.0.1", "", true,
                                  true, 0, false, nullptr},
                      VerdictCase{"SelfSigned", &C::SelfCert, &C::SelfKey, "127.0.0.1", "", true,
                                  true, 0, false, nullptr},
                      VerdictCase{"SelfSignedVerifyOff", &C::SelfCert, &C::SelfKey, "127.0.0.1", "",
                                  false, false, 0, true, ""},
                      VerdictCase{"OtherNameVerifyOff", &C::OtherCert, &C::OtherKey, "localhost",
                                  "", false, false, 0, true, "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsLayerTest, SessionAndPeerInformation) {
  const auto& certs = TestCerts();
  auto closedCleanly = std::make_shared<bool>(false);
  TlsTestServer server(ServerWith(certs.ServerCert, certs.ServerKey), Echo(closedCleanly));
  auto sock = Connect("localhost", server.Port());
  TCustomSSL& layer = *sock->TlsLayer();
  layer.CertCAFile = certs.CaCert;
  sock->StartTlsClient();
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();

  EXPECT_EQ(layer.PeerSubject(), "/C=CZ/O=Quenvarox Test/CN=localhost");
  EXPECT_EQ(layer.PeerIssuer(), "/C=CZ/O=Quenvarox Test/CN=Quenvarox Test CA");
  EXPECT_EQ(layer.PeerCommonName(), "localhost");
  EXPECT_EQ(layer.ProtocolVersionText(), "TLSv1.3");
  EXPECT_FALSE(layer.CipherName().empty());
  EXPECT_GE(layer.CipherBits(), 128);
  // TLS 1.3 suites use the full key length, so the two counts agree.
  EXPECT_EQ(layer.CipherAlgorithmBits(), layer.CipherBits());

  // The server's certificate file is read with OpenSSL directly, which gives expected values that
  // do not pass through the layer.
  X509* expected = LoadPem(certs.ServerCert);
  ASSERT_NE(expected, nullptr);
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Len = 0;
  ASSERT_EQ(X509_digest(expected, EVP_md5(), md5, &md5Len), 1);
  // The fingerprint is the 16 raw digest bytes, not hex text, so it may hold zero bytes and must
  // be compared by length.
  EXPECT_EQ(layer.PeerFingerprint(), std::string(reinterpret_cast<char*>(md5), md5Len));
  EXPECT_EQ(layer.PeerFingerprint().size(), 16u);
  // OpenSSL returns an unsigned long; the cast cuts it to the 32 signed bits that the layer
  // reports, so the value may be negative.
  EXPECT_EQ(layer.PeerNameHash(), static_cast<int32_t>(X509_NAME_hash_ex(
                                      X509_get_subject_name(expected), nullptr, nullptr, nullptr)));
  EXPECT_EQ(layer.PeerSerial(),
            static_cast<int32_t>(ASN1_INTEGER_get(X509_get_serialNumber(expected))));
  X509_free(expected);

  const std::string text = layer.CertificateText();
  EXPECT_NE(text.find("Subject: C=CZ, O=Quenvarox Test, CN=localhost\r\n"), std::string::npos);
  // Each LF must follow a CR. Testing i > 0 first keeps the index from going below the start of
  // the text.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;

  // A line larger than one TLS record and one send piece comes back whole.
  std::string big(300000, 'x');
  // Breaks up the run of x with changing letters so that a lost or swapped piece would show:
  // position 0 gets 'a', 997 gets 'j' (997 % 26 = 9) and 1994 gets 's'. A TLS record carries at
  // most 16384 bytes, so this line needs at least 19.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  sock->SendText(big + "\r\n");
  EXPECT_EQ(sock->ReceiveLine(10000), big);
  // Ends the echo loop, after which the handler's last read waits for the close notification.
  sock->SendText("QUIT\r\n");
  sock->CloseConnection();
  EXPECT_FALSE(layer.TlsActive());
  ASSERT_TRUE(server.Finish());
  EXPECT_TRUE(*closedCleanly) << "no close notification before the TCP close";
}

// Many small records in one burst: those the library has read ahead but not yet decrypted
// must count as pending, or a line read would wait on an empty socket while they sit there.
TEST_F(TlsLayerTest, RecordsReadAheadAreNotWaitedFor) {
  const auto& certs = TestCerts();
  // The handler waits for a line first, so the burst begins only after the handshake, and then
  // writes each line separately to get many small records.
  TlsTestServer server(ServerWith(certs.ServerCert, certs.ServerKey), [](TlsConnection& c) {
    std::string line;
    if (!c.ReadLine(line, 5000)) return;
    for (int i = 0; i < 300; ++i) c.Write("line " + std::to_string(i) + "\r\n");
    // Keeps the connection open until the client's QUIT. An early close would wake a client that
    // waits on the empty socket and so hide the very delay this test looks for.
    c.ReadLine(line, 5000);
  });
  auto sock = Connect("127.0.0.1", server.Port());
  sock->TlsLayer()->CertCAFile = certs.CaCert;
  sock->StartTlsClient();
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  sock->SendText("go\r\n");
  test::Stopwatch watch;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(sock->ReceiveLine(3000), "line " + std::to_string(i)) << sock->LastErrorText();
  }
  // A single read that waited out its 3000 ms would already exceed this limit.
  EXPECT_LT(watch.ElapsedMs(), 2500);
  sock->SendText("QUIT\r\n");
  sock->CloseConnection();
  EXPECT_TRUE(server.Finish());
}

TEST_F(TlsLayerTest, VerifyHookHasTheLastWord) {
  const auto& certs = TestCerts();
  // The certificate passes the normal checks in both rounds, so the hook's answer alone decides.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    TlsTestServer server(ServerWith(certs.ServerCert, certs.ServerKey), Echo());
    auto sock = Connect("127.0.0.1", server.Port());
    TCustomSSL& layer = *sock->TlsLayer();
    layer.CertCAFile = certs.CaCert;
    std::string seen;
    // The hook can already read the peer's certificate through the sender. It captures locals by
    // reference, which is fine because StartTlsClient calls it before returning.
    layer.OnVerifyCert = [&](TCustomSSL* sender) {
      seen = sender->PeerCommonName();
      return answer;
    };
    sock->StartTlsClient();
    EXPECT_EQ(seen, "localhost");
    EXPECT_EQ(layer.TlsActive(), answer);
    EXPECT_EQ(sock->LastErrorCode(), answer ? 0 : kSocketError_Tls);
    // A refusal by the hook is no OpenSSL error, so only the socket carries a code.
    EXPECT_EQ(layer.LastErrorCode(), 0);
    // After a refusal there is no TLS session to send through; closing the connection is what ends
    // the server's loop.
    if (answer) sock->SendText("QUIT\r\n");
    sock->CloseConnection();
    EXPECT_TRUE(server.Finish());
  }
}

// A connection taken over without ConnectTo has no host name to check: refused, not unchecked.
TEST_F(TlsLayerTest, NoHostNameToCheckFailsClosed) {
  const auto& certs = TestCerts();
  TlsTestServer server(ServerWith(certs.ServerCert, certs.ServerKey), Echo());
  test::RawConn raw = test::RawConnect("127.0.0.1", server.Port(), 5000);
  ASSERT_TRUE(raw.Valid());
  TTCPBlockSocket sock;
  // Duplicated because both objects close their descriptor: the socket in CloseConnection and raw
  // in Close. Sharing one number would close it twice.
  sock.AdoptHandle(dup(raw.Fd()));
  sock.TlsLayer()->CertCAFile = certs.CaCert;
  sock.StartTlsClient();
  EXPECT_EQ(sock.LastErrorCode(), kSocketError_Tls);
  EXPECT_EQ(sock.LastErrorText(), kTlsNoHostNameText);
  EXPECT_FALSE(sock.TlsLayer()->TlsActive());
  sock.CloseConnection();
  raw.Close();
  server.Finish();
}

struct CommonNameCase {
  const char* subject;
  const char* commonName;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const CommonNameCase& c, std::ostream* os) {
  *os << c.subject;
}

class TlsCommonNameTest : public TlsLayerTest,
                          public ::testing::WithParamInterface<CommonNameCase> {};

// Each subject gets its own self-signed certificate, so verification is switched off and only the
// reading of the name is tested.
TEST_P(TlsCommonNameTest, PeerCommonName) {
  const auto files = test::SelfSignedWithSubject(GetParam().subject);
  TlsTestServer server(ServerWith(files.Cert, files.Key), Echo());
  auto sock = Connect("127.0.0.1", server.Port());
  sock->TlsLayer()->VerifyCert = false;
  sock->StartTlsClient();
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_EQ(sock->TlsLayer()->PeerSubject(), GetParam().subject);
  EXPECT_EQ(sock->TlsLayer()->PeerCommonName(), GetParam().commonName);
  sock->SendText("QUIT\r\n");
  sock->CloseConnection();
  EXPECT_TRUE(server.Finish());
}

// A CN in the middle ends at the next slash, a CN at the end runs to the end of the text, and a
// subject without one gives an empty name.
INSTANTIATE_TEST_SUITE_P(Subjects, TlsCommonNameTest,
                         ::testing::Values(CommonNameCase{"/C=CZ/CN=alpha/O=x", "alpha"},
                                           CommonNameCase{"/C=CZ/O=x", ""},
                                           CommonNameCase{"/O=x/CN=beta", "beta"}));

TEST_F(TlsLayerTest, RefusedProtocolChoicesFailWithoutLayerCode) {
  for (TSSLType type : {LT_TLSv1_1, LT_SSHv2, LT_SSLv2}) {
    SCOPED_TRACE(static_cast<int>(type));
    // The peer only reads and never answers with TLS, so no server choice can influence the
    // outcome.
    test::RawPeer peer([](test::RawConn& c) { c.RecvAll(2000); });
    auto sock = Connect("127.0.0.1", static_cast<std::uint16_t>(peer.Port()));
    sock->TlsLayer()->SSLType = type;
    sock->StartTlsClient();
    EXPECT_EQ(sock->LastErrorCode(), kSocketError_Tls);
    // The code 0 sets a refused protocol choice apart from a handshake that OpenSSL itself reports
    // as failed.
    EXPECT_EQ(sock->TlsLayer()->LastErrorCode(), 0) << sock->TlsLayer()->LastErrorText();
    sock->CloseConnection();
  }
}

TEST_F(TlsLayerTest, AllProtocolsMeansTls12OrNewer) {
  // A server that stops at TLS 1.1 (at security level 0, so only the version decides).
  const auto& certs = TestCerts();
  TlsTestServer server(ServerWith(certs.ServerCert, certs.ServerKey), Echo());
  // The server offers only TLS 1.0 and 1.1, which leaves no version in common with a client that
  // starts at 1.2.
  SSL_CTX_set_min_proto_version(server.Context(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(server.Context(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(server.Context(), "DEFAULT:@SECLEVEL=0");
  auto sock = Connect("127.0.0.1", server.Port());
  sock->TlsLayer()->VerifyCert = false;
  // The client's security level is lowered as well, so that neither end can fail over weak ciphers
  // before the version matters.
  sock->TlsLayer()->Ciphers = "DEFAULT:@SECLEVEL=0";
  sock->StartTlsClient();
  EXPECT_EQ(sock->LastErrorCode(), kSocketError_Tls);
  // The word in the reason text shows that the version was the cause and not the certificate or
  // the ciphers.
  EXPECT_NE(sock->LastErrorText().find("protocol"), std::string::npos) << sock->LastErrorText();
  sock->CloseConnection();
  EXPECT_TRUE(server.Finish());
}

TEST_F(TlsLayerTest, SilentPeerEndsWithinConnectionTimeout) {
  TlsTestServer::Options o = ServerWith(TestCerts().ServerCert, TestCerts().ServerKey);
  o.Silent = true;
  // Far longer than the client's 500 ms, so the wait can only be ended by the client's own
  // timeout.
  o.TimeoutMs = 10000;
  TlsTestServer server(o, nullptr);
  auto sock = Connect("127.0.0.1", server.Port());
  sock->ConnectionTimeout = 500;
  sock->TlsLayer()->CertCAFile = TestCerts().CaCert;
  test::Stopwatch watch;
  sock->StartTlsClient();
  const long elapsed = watch.ElapsedMs();
  EXPECT_EQ(sock->LastErrorCode(), kSocketError_Tls);
  EXPECT_FALSE(sock->TlsLayer()->TlsActive());
  // An end well before 500 ms would mean a refusal and not a timeout; the 50 ms below it allow for
  // timer rounding. The upper limit leaves room for a slow machine.
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 2500);
  // The socket is back in blocking mode for whatever follows.
  EXPECT_FALSE(sock->NonBlocking());
  sock->CloseConnection();
  EXPECT_TRUE(server.Finish());
}

// Bytes that arrived in the clear must not be read later as if TLS had carried them, so the
// handshake is refused while the receive buffer still holds any.
TEST_F(TlsLayerTest, PlainBytesBufferedBeforeTheHandshakeAreRefused) {
  test::RawPeer peer([](test::RawConn& c) {
    // Both lines go out in one send, so that reading the first normally brings the second into the
    // buffer too.
    c.Send("220 go\r\n250 injected\r\n");
    c.RecvAll(3000);
  });
  auto sock = Connect("127.0.0.1", static_cast<std::uint16_t>(peer.Port()));
  EXPECT_EQ(sock->ReceiveLine(3000), "220 go");
  // An assertion that stops the test, since without the leftover line the rest would prove
  // nothing.
  ASSERT_EQ(sock->ReceiveBuffer(), "250 injected\r\n");
  // Off, so that a certificate error cannot be the cause of the failure.
  sock->TlsLayer()->VerifyCert = false;
  sock->StartTlsClient();
  EXPECT_EQ(sock->LastErrorCode(), kSocketError_Tls);
  EXPECT_EQ(sock->LastErrorText(), kTlsPlaintextBeforeHandshakeText);
  EXPECT_FALSE(sock->TlsLayer()->TlsActive());
  sock->CloseConnection();
}

TEST_F(TlsLayerTest, MakeSelfSignedCert) {
  TTCPBlockSocket sock;
  ASSERT_TRUE(sock.TlsLayer()->MakeSelfSignedCert("host.example"));
  const std::string& der = sock.TlsLayer()->Certificate;
  // d2i_X509 advances the pointer it is given, so it gets this local one. The bytes stay owned by
  // the layer's Certificate string.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/C=CZ/CN=host.example");
  // Issuer and subject are the same name, as in any self-signed certificate.
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/C=CZ/CN=host.example");
  // The version field counts from zero, so 2 means X.509 version 3.
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(cert)), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  // A get0 call lends its result, so pub is not freed here; it goes with cert. The key decoded
  // further down is owned and is freed.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  int days = 0, seconds = 0;
  // With a null start time the difference is counted from now. Validity begins a day back (-86400
  // seconds) and ends 60 days ahead (60 * 86400 = 5184000); 120 seconds of slack cover the time
  // taken to make the key.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(cert)), 1);
  EXPECT_NEAR(days * 86400 + seconds, -86400, 120);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(days * 86400 + seconds, 5184000, 120);

  const std::string& keyDer = sock.TlsLayer()->PrivateKey;
  const auto* k = reinterpret_cast<const unsigned char*>(keyDer.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &k, static_cast<long>(keyDer.size()));
  ASSERT_NE(key, nullptr);
  // The two byte strings must belong together: the private key has to match the public key in the
  // certificate.
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EVP_PKEY_free(key);
  X509_free(cert);
}

// Server side: the layer's AcceptTls on an adopted connection, our client on the other end.
struct ServerKeysCase {
  const char* name;
  // Puts the key material on the server's layer. It runs on the server thread before AcceptTls,
  // which is when the keys are needed.
  std::function<void(TCustomSSL&)> configure;
  bool ok;
};
// Test names and failure messages show the case, not its bytes.
void PrintTo(const ServerKeysCase& c, std::ostream* os) {
  *os << c.name;
}

class TlsAcceptTest : public TlsLayerTest, public ::testing::WithParamInterface<ServerKeysCase> {};

TEST_P(TlsAcceptTest, ServerKeySources) {
  const ServerKeysCase& c = GetParam();
  test::RawListener listener;
  bool accepted = false;
  std::string serverError;
  // The two halves of a handshake wait for each other, so the server needs its own thread. It
  // writes accepted and serverError without a lock; the test may read them only after join. The
  // time limit on Accept lets the thread end even if no client comes.
  std::thread serverThread([&] {
    test::RawConn conn = listener.Accept(5000);
    if (!conn.Valid()) return;
    TTCPBlockSocket server;
    server.AdoptHandle(dup(conn.Fd()));
    server.TlsLayer()->VerifyCert = false;
    c.configure(*server.TlsLayer());
    accepted = server.TlsLayer()->AcceptTls();
    // Taken at once, before the later socket calls can change the text.
    serverError = server.TlsLayer()->LastErrorText();
    if (accepted) {
      const std::string line = server.ReceiveLine(5000);
      server.SendText(line + "\r\n");
    }
    server.CloseConnection();
  });

  auto sock = Connect("127.0.0.1", static_cast<std::uint16_t>(listener.Port()));
  sock->ConnectionTimeout = 5000;
  // The client verifies the chain against the test CA, so a server that fell back to another
  // certificate would not pass.
  sock->TlsLayer()->CertCAFile = TestCerts().CaCert;
  sock->StartTlsClient();
  // An if and not an assertion: leaving the function here would destroy a thread that has not been
  // joined, which ends the whole program. The failing cases must also reach the join.
  if (sock->LastErrorCode() == 0) {
    sock->SendText("hello\r\n");
    EXPECT_EQ(sock->ReceiveLine(5000), "hello");
    EXPECT_EQ(sock->TlsLayer()->PeerCommonName(), "localhost");
  }
  sock->CloseConnection();
  serverThread.join();
  EXPECT_EQ(accepted, c.ok) << serverError;
  // Both ends have to agree: when the server cannot load its keys, the client's handshake fails
  // too.
  EXPECT_EQ(sock->LastErrorCode() == 0, c.ok) << sock->LastErrorText();
  if (!c.ok) {
    EXPECT_FALSE(serverError.empty());
  }
}

// The server identity arrives by several routes: PEM files, DER files, DER bytes in memory, and a
// PFX bundle as bytes or as a file. No setting tells PEM files from DER files. KeyPassword opens
// both the encrypted key and the bundle, and a wrong one makes AcceptTls fail instead of going on
// with a self-made certificate.
INSTANTIATE_TEST_SUITE_P(
    Sources, TlsAcceptTest,
    ::testing::Values(ServerKeysCase{"PemFiles",
                                     [](TCustomSSL& l) {
                                       l.CertificateFile = TestCerts().ServerCert;
                                       l.PrivateKeyFile = TestCerts().ServerKey;
                                     },
                                     true},
                      ServerKeysCase{"DerFiles",
                                     [](TCustomSSL& l) {
                                       l.CertificateFile = TestCerts().ServerCertDerFile;
                                       l.PrivateKeyFile = TestCerts().ServerKeyDerFile;
                                     },
                                     true},
                      ServerKeysCase{"DerBytes",
                                     [](TCustomSSL& l) {
                                       l.Certificate = TestCerts().ServerCertDer;
                                       l.PrivateKey = TestCerts().ServerKeyDer;
                                     },
                                     true},
                      ServerKeysCase{"EncryptedKeyWithPassPhrase",
                                     [](TCustomSSL& l) {
                                       l.CertificateFile = TestCerts().ServerCert;
                                       l.PrivateKeyFile = TestCerts().ServerKeyEncrypted;
                                       l.KeyPassword = TestCerts().KeyPassword;
                                     },
                                     true},
                      ServerKeysCase{"EncryptedKeyWrongPassPhrase",
                                     [](TCustomSSL& l) {
                                       l.CertificateFile = TestCerts().ServerCert;
                                       l.PrivateKeyFile = TestCerts().ServerKeyEncrypted;
                                       l.KeyPassword = "wrong";
                                     },
                                     false},
                      ServerKeysCase{"PfxBytes",
                                     [](TCustomSSL& l) {
                                       l.PFX = TestCerts().ServerPfxBytes;
                                       l.KeyPassword = TestCerts().PfxPassword;
                                     },
                                     true},
                      ServerKeysCase{"PfxFile",
                                     [](TCustomSSL& l) {
                                       l.PFXfile = TestCerts().ServerPfx;
                                       l.KeyPassword = TestCerts().PfxPassword;
                                     },
                                     true},
                      ServerKeysCase{"PfxWrongPassword",
                                     [](TCustomSSL& l) {
                                       l.PFX = TestCerts().ServerPfxBytes;
                                       l.KeyPassword = "wrong";
                                     },
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// No key source is set, so AcceptTls makes a certificate by itself. As no CA has signed it, the
// client must not verify.
TEST_F(TlsLayerTest, ServerWithoutKeysMakesASelfSignedCertificate) {
  test::RawListener listener;
  bool accepted = false;
  std::thread serverThread([&] {
    test::RawConn conn = listener.Accept(5000);
    if (!conn.Valid()) return;
    TTCPBlockSocket server;
    server.AdoptHandle(dup(conn.Fd()));
    server.TlsLayer()->VerifyCert = false;
    accepted = server.TlsLayer()->AcceptTls();
    // Waits for the client's line so that the connection stays open while the client reads the
    // certificate details.
    if (accepted) server.ReceiveLine(5000);
    server.CloseConnection();
  });
  auto sock = Connect("127.0.0.1", static_cast<std::uint16_t>(listener.Port()));
  // Longer than in the other tests, because the server may first have to generate an RSA key.
  sock->ConnectionTimeout = 10000;
  sock->TlsLayer()->VerifyCert = false;
  sock->StartTlsClient();
  // Not a fatal assertion, since returning before the join would end the program.
  EXPECT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  // The certificate carries the name that a reverse lookup gives for the address. Asking the same
  // lookup here keeps the test independent of what the machine calls 127.0.0.1.
  const std::string expectedName = sock->ReverseLookup("127.0.0.1");
  EXPECT_EQ(sock->TlsLayer()->PeerSubject(), "/C=CZ/CN=" + expectedName);
  EXPECT_EQ(sock->TlsLayer()->PeerSerial(), 0);
  sock->SendText("done\r\n");
  sock->CloseConnection();
  serverThread.join();
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace qvx
