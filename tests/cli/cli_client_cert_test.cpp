// quenvarox-cli with a TLS client certificate against a real server that requires one (all
// certificates made at test time): accepted as PEM, as an encrypted key and as PKCS#12; missing;
// from an authority the server does not trust; a key that does not open. The card names the
// certificate sent, a refusal gets its own hint, and no pass phrase shows anywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/support/smtpd_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {
namespace {

TEST(CliClientCertificate, ServerThatRequiresOne) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  const TTestCerts& certs = TestCerts();
  const TClientCerts& client = ClientCerts();
  struct TCase {
    const char* name;
    bool implicitTls;
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::vector<std::string> said;  // in standard error (transcript, card, hints)
  } const cases[] = {
      {"PEM certificate and key, TLS from the first byte",
       true,
       {"--cert", client.Cert, "--key", client.Key},
       "",
       0,
       {"certificate: Client certificate: sent: /C=CZ/O=Quenvarox Test/CN=client.quenvarox.test, "
        "issuer /C=CZ/O=Quenvarox Test/CN=Quenvarox Test CA"}},
      {"encrypted key with its pass phrase, after STARTTLS",
       false,
       {"--cert", client.Cert, "--key", client.KeyEncrypted, "--key-password-stdin"},
       client.Password + "\n",
       0,
       {"Client certificate: sent: /C=CZ/O=Quenvarox Test/CN=client.quenvarox.test"}},
      {"PKCS#12 with its password",
       true,
       {"--cert", client.Pfx, "--key-password-stdin"},
       client.Password + "\n",
       0,
       {"Client certificate: sent: /C=CZ/O=Quenvarox Test/CN=client.quenvarox.test"}},
      {"none given",
       true,
       {},
       "",
       5,
       {"certificate: Client certificate: asked for by the server, none sent",
        "hint: The server wants a client certificate and none was sent"}},
      {"none given, after STARTTLS: the refusal comes with the reply to EHLO",
       false,
       {},
       "",
       6,
       {"hint: The server wants a client certificate and none was sent"}},
      {"from an authority the server does not trust",
       true,
       {"--cert", client.StrangerCert, "--key", client.StrangerKey},
       "",
       5,
       {"Client certificate: sent: /C=CZ/O=Quenvarox Test/CN=stranger.example",
        "hint: The server refused the client certificate /C=CZ/O=Quenvarox "
        "Test/CN=stranger.example "
        "(issuer /C=CZ/O=Elsewhere/CN=Elsewhere CA)"}},
      {"a wrong pass phrase",
       true,
       {"--cert", client.Cert, "--key", client.KeyEncrypted, "--key-password-stdin"},
       "not-the-pass-phrase\n",
       4,
       {"Client certificate: named but not loaded",
        "hint: The client certificate could not be loaded ("}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpdHarness::Options options;
    options.TlsCert = certs.ServerCert;
    options.TlsKey = certs.ServerKey;
    options.ImplicitTls = c.implicitTls;
    options.ClientCa = certs.CaCert;
    SmtpdHarness smtpd(options);
    std::vector<std::string> args = {"--host",
                                     "127.0.0.1",
                                     "--port",
                                     smtpd.PortText(),
                                     c.implicitTls ? "--tls" : "--starttls",
                                     "--ca-file",
                                     certs.CaCert,
                                     "--stop-after",
                                     "ehlo",
                                     "--timeout",
                                     "5000",
                                     "--transcript"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args, c.input);
    // TLS 1.3 finishes the client's handshake before the server checks the certificate: its
    // refusal comes with the first reply (the greeting with TLS from the first byte).
    EXPECT_EQ(run.Exit, c.exit) << run.Out << run.Err;
    for (const std::string& text : c.said)
      EXPECT_NE(run.Err.find(text), std::string::npos) << text << "\n" << run.Err;
    if (!c.input.empty()) {
      EXPECT_EQ((run.Out + run.Err).find(c.input.substr(0, c.input.size() - 1)), std::string::npos);
    }
    // JSON names the same certificate.
    std::vector<std::string> json = args;
    std::replace(json.begin(), json.end(), std::string("--transcript"), std::string("--json"));
    const TCliOutcome doc = RunCliProgram(QVX_CLI_PATH, json, c.input);
    EXPECT_EQ(doc.Exit, c.exit);
    EXPECT_NE(doc.Out.find("\"client_certificate\": {"), std::string::npos) << doc.Out;
  }
}

TEST(CliClientCertificate, UsageErrors) {
  const TClientCerts& client = ClientCerts();
  struct TCase {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"--key", client.Key}, "--key needs --cert"},
      {{"--key-password-stdin"}, "--key-password-stdin needs --cert"},
      {{"--cert", client.Pfx, "--key", client.Key}, "a PKCS#12 file holds its key"},
      {{"--cert", "/nonexistent/c.pem"}, "--cert: cannot read"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--host", "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TCliOutcome run = RunCliProgram(QVX_CLI_PATH, args);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
  }
}

}  // namespace
}  // namespace qvx::test
