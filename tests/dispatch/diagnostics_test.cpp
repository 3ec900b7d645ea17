// The observer of a delivery run: it changes nothing, masks secrets, reads certificates also when
// they were refused, and draws hints from what it saw. Probes stop where they should.

#include "diag/diagnostics.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/md5.h"
#include "codec/strutil.h"
#include "codec/transfer.h"
#include "diag/json_writer.h"
#include "dispatch/session_runner.h"
#include "dispatch/zvr_network.h"
#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/tls_certs.h"
#include "tests/support/tls_server.h"

namespace qvx::test {
namespace {

// Lines of 13, 0 and 4 bytes, each with CR LF, make 23 bytes: a server that offers SIZE gets
// SIZE=23 with MAIL FROM.
const TStringList kMessage{"Subject: test", "", "body"};

// Words of the caller's own, so that a hint shows where it quotes them.
const THintActions kActions{"<tls>", "<starttls instead>", "<starttls>", "<trust the CA>",
                            "<ehlo name>"};

// What one delivery left behind. The observer is held by pointer, so its address stays the same
// when the run is returned by value. It is null when Observe was false; the three helpers
// dereference it and may only be called on an observed run.
struct TRun {
  bool Result = false;
  std::string Report;
  std::unique_ptr<TDeliveryObserver> Observer;

  bool HasHint(const std::string& part) const {
    for (const std::string& hint : BuildHints(*Observer, kActions))
      if (hint.find(part) != std::string::npos) return true;
    return false;
  }
  std::string HintText() const {
    std::string all;
    for (const std::string& hint : BuildHints(*Observer, kActions)) all += hint + "\n";
    return all;
  }
  // Each line gets a line break, so a search for "C: AUTH LOGIN\n" also proves that nothing
  // follows the mechanism name.
  std::string TranscriptText() const {
    std::string all;
    for (const std::string& line : TranscriptLines(*Observer)) all += line + "\n";
    return all;
  }
};

struct TSettings {
  std::string Host = "127.0.0.1";
  std::string User;
  std::string Password;
  bool AutoTls = false;
  bool FullSsl = false;
  // Called after the default time-outs are set, so a test can override them.
  std::function<void(TSMTPSend&)> Configure;
  bool Observe = true;
};

// Sends the fixed message with the given settings and returns result, report and observer
// together. The lambda holds the settings by reference, so it must not be kept beyond this call.
TRun Deliver(const std::string& port, const TSettings& s) {
  TRun run;
  TDeliveryOptions options;
  options.Configure = [&](TSMTPSend& smtp) {
    smtp.Timeout = 3000;
    smtp.Sock().ConnectionTimeout = 3000;
    if (s.Configure) s.Configure(smtp);
  };
  if (s.Observe) {
    // Owned by the run; the options carry only a raw pointer, so the observer has to exist before
    // the delivery and outlive it.
    run.Observer = std::make_unique<TDeliveryObserver>();
    options.Observer = run.Observer.get();
  }
  run.Result = ZVR_Email::DeliverMessage(s.Host, port, s.User, s.Password, s.AutoTls, s.FullSsl,
                                         "from@x", "to@x", "", "", kMessage, run.Report, options);
  return run;
}

class Diagnostics : public ::testing::Test {
 protected:
  // Once for the whole suite: the TLS cases need the OpenSSL layer in place before the first
  // connection.
  static void SetUpTestSuite() { ASSERT_TRUE(InitOpenSslLayer()); }
};

using mx::kDataOk;
using mx::kEhlo;
using mx::kQuitOkCoded;

// With and without an observer the wire and the report are the same, byte for byte.
TEST_F(Diagnostics, AnObserverChangesNothing) {
  // The first script passes through refusals at PLAIN, RCPT and QUIT around an accepted LOGIN; the
  // second ends at the greeting.
  const std::string scripts[] = {
      kEhlo +
          "S: 250 AUTH PLAIN LOGIN\nC* AUTH PLAIN \nS: 534 5.7.9 no\n"
          "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: dXNlcg==\nS: 334 UGFzc3dvcmQ6\nC: c2VjcmV0\n"
          "S: 235 ok\n"
          "C: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 550 5.7.1 relay\n" +
          kDataOk + "C: QUIT\nS: 500 what\neof\n",
      "S: 554 go away\neof\n",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script.substr(0, 40));
    std::string received[2];
    std::string reports[2];
    for (int observe = 0; observe < 2; ++observe) {
      FakeSmtpServer server(script);
      TSettings s;
      s.User = "user";
      s.Password = "secret";
      s.Observe = observe == 1;
      const TRun run = Deliver(server.PortText(), s);
      ASSERT_TRUE(server.Finish()) << server.ProblemText();
      received[observe] = server.Received();
      reports[observe] = run.Report;
    }
    EXPECT_EQ(received[0], received[1]);
    EXPECT_EQ(reports[0], reports[1]);
  }
}

// CRAM-MD5 and PLAIN refused as mechanisms, LOGIN accepted: no secret of any of them shows
// anywhere.
TEST_F(Diagnostics, SecretsOfAllThreeMechanismsAreMasked) {
  const std::string user = "alice";
  const std::string password = "Pa55-w0rd!";
  const std::string challenge = "<1896.697170952@mx.test>";
  // CRAM-MD5 answers with the user name and the hex HMAC-MD5 of the challenge, keyed with the
  // password. It is computed here apart from the client, so the script also proves the client's
  // answer right.
  const std::string cramResponse =
      Base64Encode(user + " " + BytesToHex(HmacMd5(challenge, password)));
  // PLAIN puts a zero byte before the user and before the password. The length argument is needed:
  // std::string("\0") would be empty.
  const std::string plainResponse =
      Base64Encode(std::string("\0", 1) + user + std::string("\0", 1) + password);
  // 534 and 538 refuse the mechanism, not the password, so the client goes on to the next one;
  // LOGIN then succeeds.
  FakeSmtpServer server(
      "S: 220 mx\nC* EHLO \nS: 250-mx\nS: 250 AUTH CRAM-MD5 PLAIN LOGIN\n"
      "C: AUTH CRAM-MD5\nS: 334 " +
      Base64Encode(challenge) + "\nC: " + cramResponse + "\nS: 534 5.7.9 no\nC: AUTH PLAIN " +
      plainResponse +
      "\nS: 538 5.7.11 no\n"
      "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: " +
      Base64Encode(user) + "\nS: 334 UGFzc3dvcmQ6\nC: " + Base64Encode(password) +
      "\nS: 235 2.7.0 ok\n"
      "C: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n" +
      kDataOk + kQuitOkCoded);
  TSettings s;
  s.User = user;
  s.Password = password;
  const TRun run = Deliver(server.PortText(), s);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(run.Result) << run.Report;

  TDiagnosticsRun info;
  const std::string json = DiagnosticsJson(*run.Observer, info, kActions);
  const std::string everything =
      run.TranscriptText() + json + run.Report + DiagnosticsText(*run.Observer, kActions);
  // The hex digest is listed apart from the Base64 answer, as an output that decoded the answer
  // would show it in that form.
  const std::string secrets[] = {password, Base64Encode(password), cramResponse, plainResponse,
                                 BytesToHex(HmacMd5(challenge, password))};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
  }
  // The exchange itself is there, masked.
  const std::string transcript = run.TranscriptText();
  EXPECT_NE(transcript.find("C: AUTH CRAM-MD5\n"), std::string::npos) << transcript;
  // Of the three, only PLAIN sends its answer on the command line, so only there does a mask stand
  // in its place.
  EXPECT_NE(transcript.find("C: AUTH PLAIN ****\n"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("C: AUTH LOGIN\n"), std::string::npos) << transcript;
  int auths = 0;
  for (const TStageRecord& stage : run.Observer->Stages()) {
    if (stage.Kind != SK_Auth) continue;
    ++auths;
    // Detail holds the mechanism's name: the LOGIN record must be good and the other two failed.
    EXPECT_EQ(stage.Ok, stage.Detail == "LOGIN") << stage.Detail;
  }
  // The loop alone would pass with no login recorded at all.
  EXPECT_EQ(auths, 3);
  // A refused mechanism is no failure of the run once a later one is accepted.
  EXPECT_EQ(FailingStage(*run.Observer), std::nullopt);
}

struct THintCase {
  const char* name;
  std::string script;
  TSettings settings;
  std::string hint;  // a part of the expected hint
  // What FailingStage must name. It may do so although the mail was delivered: with STARTTLS asked
  // for but not offered, SK_StartTls stays the answer after a message sent in clear.
  std::optional<TStageKind> stage;
};

TEST_F(Diagnostics, HintsFromEvidence) {
  const std::string& ehlo = kEhlo;
  TSettings creds;
  creds.User = "u";
  creds.Password = "p";
  TSettings tlsFirst;
  tlsFirst.FullSsl = true;
  TSettings startTlsWithCreds = creds;
  startTlsWithCreds.AutoTls = true;
  TSettings startTls;
  startTls.AutoTls = true;
  // The same code means different things by stage: 5.7.1 at RCPT is read as relaying denied, at
  // MAIL as a sender not allowed. Where several mechanisms fail, the hint lists each with its own
  // code. When STARTTLS is missing, a run that has credentials and is offered AUTH stops before
  // the login; if either is lacking, the mail goes out in clear.
  const THintCase cases[] = {
      {"TLS from the first byte against a plain greeting", "S: 220 mx ESMTP\nsilence\n", tlsFirst,
       "Use STARTTLS", SK_Tls},
      {"plain against a port sending a TLS record",
       "S= \\x15\\x03\\x03\\x00\\x02\\x02\\x32\nsilence\n", TSettings{}, "look like a TLS record",
       SK_Greeting},
      // The script ends where the client must stop: any AUTH breaks it.
      {"STARTTLS asked for, not offered: the credentials stay here",
       ehlo + "S: 250 AUTH PLAIN\neof\n", startTlsWithCreds, "the password was not sent",
       SK_StartTls},
      // HELO offers no AUTH: the run goes on in clear as it does without credentials.
      {"STARTTLS asked for, HELO only: no login, the mail goes in clear",
       "S: 220 mx\nC* EHLO \nS: 502 no\nC* HELO \nS: 250 mx\nC: MAIL FROM:<from@x>\nS: 250 ok\n"
       "C: RCPT TO:<to@x>\nS: 250 ok\n" +
           kDataOk + kQuitOkCoded,
       startTlsWithCreds, "took only HELO, which offers neither STARTTLS nor a login", SK_StartTls},
      {"STARTTLS asked for, not offered, no credentials: the mail goes in clear",
       ehlo + "S: 250 SIZE 100\nC* MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n" +
           kDataOk + kQuitOkCoded,
       startTls, "the mail went over the connection in clear", SK_StartTls},
      {"credentials but no AUTH offered",
       ehlo +
           "S: 250 SIZE 100\nC: MAIL FROM:<from@x> SIZE=23\nS: 530 5.7.0 auth first\n"
           "C: RCPT TO:<to@x>\nS: 530 5.7.0 auth first\n" +
           "C: DATA\nS: 503 no\n" + kQuitOkCoded,
       creds, "offered no AUTH", SK_Auth},
      {"every mechanism refused",
       ehlo +
           "S: 250 AUTH PLAIN LOGIN\nC* AUTH PLAIN \nS: 534 5.7.9 too weak\nC: AUTH LOGIN\n"
           "S: 334 VXNlcm5hbWU6\nC* \nS: 334 UGFzc3dvcmQ6\nC* \nS: 535 5.7.8 bad two\n"
           "C: MAIL FROM:<from@x>\nS: 530 5.7.0 auth first\nC: RCPT TO:<to@x>\nS: 530 no\n"
           "C: DATA\nS: 503 no\n" +
           kQuitOkCoded,
       creds, "PLAIN: 534 5.7.9; LOGIN: 535 5.7.8", SK_Auth},
      {"5.7.1 at RCPT is relaying denied",
       ehlo +
           "S: 250 8BITMIME\nC: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\n"
           "S: 550 5.7.1 Relaying denied\nC: DATA\nS: 554 no valid recipients\n" +
           kQuitOkCoded,
       TSettings{}, "relaying denied", SK_Rcpt},
      {"5.7.1 at MAIL is a sender not allowed",
       ehlo +
           "S: 250 8BITMIME\nC: MAIL FROM:<from@x>\nS: 550 5.7.1 not yours\nC: RCPT TO:<to@x>\n"
           "S: 250 ok\n" +
           kDataOk + kQuitOkCoded,
       TSettings{}, "sender address is not allowed", SK_Mail},
  };
  for (const THintCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    const TRun run = Deliver(server.PortText(), c.settings);
    // The result is not used here: whether the client kept to the script is checked below for the
    // STARTTLS cases alone.
    server.Finish();
    EXPECT_TRUE(run.HasHint(c.hint)) << run.HintText() << run.TranscriptText();
    EXPECT_EQ(FailingStage(*run.Observer), c.stage)
        << StageName(FailingStage(*run.Observer).value_or(SK_Other));
    // These settings must not lead to a login in clear: no AUTH may be among the bytes received,
    // and nothing may be sent after the script's end.
    if (c.settings.AutoTls && !c.settings.FullSsl) {
      EXPECT_TRUE(StartTlsMissing(*run.Observer));
      EXPECT_EQ(server.Received().find("AUTH"), std::string::npos) << server.Received();
      EXPECT_EQ(server.Unconsumed(), "");
    }
  }
}

// A server that echoes what it was sent while a login is under way: its lines show by code and
// length only, so neither the credentials nor their Base64 reach any output.
TEST_F(Diagnostics, RepliesDuringALoginShowOnlyTheirCodeAndLength) {
  const std::string user = "alice";
  const std::string password = "Pa55-w0rd!";
  const std::string plain =
      Base64Encode(std::string("\0", 1) + user + std::string("\0", 1) + password);
  // The echo takes three forms: the whole PLAIN answer, the bare password in the last line of the
  // same reply, and the Base64 of user and password in the LOGIN prompt and refusal.
  FakeSmtpServer server(
      kEhlo +
      "S: 250 AUTH PLAIN LOGIN\n"
      "C: AUTH PLAIN " +
      plain + "\nS: 534-5.7.9 you sent " + plain + "\nS: 534 5.7.9 (" + password +
      ")\n"
      "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: " +
      Base64Encode(user) + "\nS: 334 got " + Base64Encode(user) + ", now UGFzc3dvcmQ6\nC: " +
      Base64Encode(password) + "\nS: 535 5.7.8 wrong: " + Base64Encode(password) +
      "\n"
      "C: MAIL FROM:<from@x>\nS: 530 5.7.0 auth first\nC: RCPT TO:<to@x>\nS: 530 5.7.0 no\n"
      "C: DATA\nS: 503 no\n" +
      kQuitOkCoded);
  TSettings s;
  s.User = user;
  s.Password = password;
  const TRun run = Deliver(server.PortText(), s);
  ASSERT_TRUE(server.Finish()) << server.ProblemText();

  const std::string everything = run.TranscriptText() +
                                 DiagnosticsJson(*run.Observer, {}, kActions) + run.Report +
                                 DiagnosticsText(*run.Observer, kActions);
  for (const std::string& secret : {password, plain, Base64Encode(password)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
  }
  const std::string transcript = run.TranscriptText();
  // The count takes in the code and its separator but not the CR LF. Here the PLAIN answer has 17
  // bytes (two zero bytes, 5 for the user, 10 for the password), which is 24 in Base64; with the
  // 19 bytes before it the line reads "S: 534 [43 bytes not shown]".
  EXPECT_NE(transcript.find("S: 534 [" + std::to_string(("534-5.7.9 you sent " + plain).size()) +
                            " bytes not shown]"),
            std::string::npos)
      << transcript;
  // The codes still read, and replies outside the login show in full.
  EXPECT_TRUE(run.HasHint("PLAIN: 534 5.7.9; LOGIN: 535 5.7.8")) << run.HintText();
  EXPECT_NE(transcript.find("S: 530 5.7.0 auth first"), std::string::npos) << transcript;
  // Refused MAIL, RCPT and DATA follow, but the login failed first and is what counts.
  EXPECT_EQ(FailingStage(*run.Observer), SK_Auth);
}

// A reply that breaks a limit ends the session at once: one report line for its stage, the
// connection closed, nothing sent after it (each script expects the client to close right
// there), the stage's own verdict and a hint naming the limit. Legal replies of many lines and
// many bytes in one write pass.
TEST_F(Diagnostics, AReplyBreakingALimitEndsTheSession) {
  const std::string greet = "S: 220 mx\nC* EHLO \n";
  // Repeats one server line; with 250- or 535- in front the reply stays open until a line with a
  // space after the code ends it.
  auto many = [](const std::string& line, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "S: " + line + "\n";
    return s;
  };
  // One byte every 20 ms, each well within the Timeout, stopping once the client has gone.
  auto drip = [](const std::string& line, int count) {
    // The script reads \r\n as an escape, hence the doubled backslashes. 30 lines of 7 bytes at 20
    // ms a byte take 4.2 s, so the reply as a whole overruns the 1500 ms that the hint names,
    // though no single wait reaches the 300 ms Timeout.
    std::string s = "drip 20 ";
    for (int i = 0; i < count; ++i) s += line + "\\r\\n";
    return s + "\n";
  };
  const std::string toMail = greet + "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\n";
  // MAIL FROM is matched by its start because the legal reply offers SIZE, and the client then
  // adds the size.
  const std::string accepted =
      "C* MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n" + kDataOk + kQuitOkCoded;
  TSettings creds;
  creds.User = "u";
  creds.Password = "p";
  TSettings startTls;
  startTls.AutoTls = true;
  // The limits are 65536 bytes for a single line and 1000 lines for a reply; 990 lines with about
  // 198,000 bytes in all still pass. The broken replies go clearly past one of the two, with
  // 70,000 bytes in a line or 1499 + 1 lines.
  const struct {
    const char* name;
    std::string script;
    TSettings settings;
    std::string report;  // its stage name; empty: accepted
    std::optional<TStageKind> stage;
    std::string hint;
  } cases[] = {
      {"990 lines of 200 bytes in one write are a legal EHLO reply",
       greet + many("250-" + std::string(196, 'e'), 989) + "S: 250 SIZE 1000\n" + accepted,
       TSettings{}, "", std::nullopt, ""},
      {"70,000-byte line in the EHLO reply: no HELO",
       greet + "S: 250-mx\nS: 250-" + std::string(70000, 'x') + "\nS: 250 end\neof\n", TSettings{},
       "Auth", SK_Ehlo, "longer than 65536 bytes"},
      {"1,500 lines in the MAIL reply: no RCPT",
       greet + "S: 250 mx\nC: MAIL FROM:<from@x>\n" + many("250-x", 1499) + "S: 250 end\neof\n",
       TSettings{}, "MailFrom", SK_Mail, "more than 1000 lines"},
      {"70,000-byte line in the RCPT reply: no DATA",
       greet + "S: 250 mx\nC: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 550 " +
           std::string(70000, 'r') + "\neof\n",
       TSettings{}, "MailTo", SK_Rcpt, "longer than 65536 bytes"},
      {"1,500 lines in the AUTH reply: no second mechanism",
       toMail + "C* AUTH PLAIN \n" + many("535-x", 1499) + "S: 535 end\neof\n", creds, "Auth",
       SK_Auth, "more than 1000 lines"},
      {"70,000-byte line in the EHLO reply after STARTTLS: the TLS session closes too",
       greet + "S: 250-mx\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\nC* EHLO \n" +
           "S: 250-mx\nS: 250-" + std::string(70000, 't') + "\neof\n",
       startTls, "Auth", SK_Ehlo, "longer than 65536 bytes"},
      {"a DATA reply past its deadline: no QUIT",
       greet +
           "S: 250 mx\nC: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<to@x>\nS: 250 ok\n"
           "C: DATA\nS: 354 go\ndata\n" +
           drip("250-x", 30) + "eof\n",
       TSettings{}, "MailData", SK_Data, "not complete within 1500 ms"},
  };
  FakeSmtpServer::Options tls;
  tls.StartTls =
      TlsUpgrade(std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script, tls);
    TSettings s = c.settings;
    s.Configure = [](TSMTPSend& smtp) {
      // Replaces the 3000 ms set by Deliver; the deadline case counts on this value.
      smtp.Timeout = 300;
      // Without the test CA the handshake after STARTTLS would fail, and that case would end at
      // SK_Tls before its second EHLO.
      smtp.Sock().TlsLayer()->StoreCAFile(TestCerts().CaCert);
    };
    const TRun run = Deliver(server.PortText(), s);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
    if (c.report.empty()) {
      EXPECT_TRUE(run.Result) << run.Report;
      EXPECT_EQ(run.Report, "\r\nOK");
    } else {
      EXPECT_FALSE(run.Result);
      // "??" followed by "-" would be a trigraph.
      EXPECT_EQ(run.Report, "\r\nSMTP ERROR: " + c.report +
                                ":?"
                                "?"
                                "?-Other undefined Status");
      EXPECT_TRUE(run.HasHint(c.hint)) << run.HintText();
      EXPECT_TRUE(run.HasHint("nothing more was sent")) << run.HintText();
    }
    EXPECT_EQ(FailingStage(*run.Observer), c.stage)
        << StageName(FailingStage(*run.Observer).value_or(SK_Other));
  }
}

// A plain session against a port that waits for a TLS handshake: no greeting within the time-out.
TEST_F(Diagnostics, PlainAgainstTlsFirstPortHintsAtTlsFromTheFirstByte) {
  TlsTestServer::Options o;
  o.CertFile = TestCerts().ServerCert;
  o.KeyFile = TestCerts().ServerKey;
  // The server waits for a handshake and the client for a greeting, so neither speaks and the
  // handler is never entered.
  TlsTestServer server(o, [](TlsConnection&) {});
  TSettings s;
  s.Configure = [](TSMTPSend& smtp) { smtp.Timeout = 700; };
  const TRun run = Deliver(server.PortText(), s);
  EXPECT_FALSE(run.Result);
  EXPECT_TRUE(run.HasHint("No greeting arrived within the time-out"))
      << run.HintText() << run.TranscriptText();
  EXPECT_EQ(FailingStage(*run.Observer), SK_Greeting);
  server.Finish();
}

// Without a TLS library (none loaded at start-up) no handshake can begin, in either mode: the
// TLS stage fails with the layer's own words, and the hint names the library that is missing.
TEST_F(Diagnostics, MissingTlsLibraryIsNamed) {
  // Takes the current class when it is created, so it has to stand before the assignment below,
  // and puts it back when the test ends.
  struct TRestore {
    TSSLClass saved = DefaultTlsClass;
    ~TRestore() { DefaultTlsClass = saved; }
  } restore;
  DefaultTlsClass = &MakeTlsLayer<TSSLNone>;
  for (const bool fullSsl : {false, true}) {
    SCOPED_TRACE(fullSsl ? "TLS from the first byte" : "STARTTLS");
    // After the 220 the client must close, not go on in clear; with TLS from the first byte it
    // must close without having sent anything.
    FakeSmtpServer server(fullSsl ? std::string("eof\n")
                                  : kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\neof\n");
    TSettings s;
    s.AutoTls = !fullSsl;
    s.FullSsl = fullSsl;
    const TRun run = Deliver(server.PortText(), s);
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_FALSE(run.Result);
    // The STARTTLS command itself was accepted, so both modes fail at SK_Tls and not at
    // SK_StartTls.
    EXPECT_EQ(FailingStage(*run.Observer), SK_Tls);
    EXPECT_TRUE(run.HasHint("the TLS library (OpenSSL 3, libssl3) is not installed"))
        << run.HintText();
    EXPECT_FALSE(run.HasHint("The TLS handshake")) << run.HintText();
    EXPECT_NE(run.TranscriptText().find(kTlsNotCompiledText), std::string::npos)
        << run.TranscriptText();
  }
}

// Works out the fingerprint straight from the PEM file, apart from the code under test, in the
// form the card uses: upper-case hex pairs joined by colons, 95 characters for the 32 bytes of
// SHA-256. Gives an empty string if the file can't be opened.
std::string FileFingerprint(const std::string& pemFile, const EVP_MD* md) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, md, digest, &length);
  X509_free(cert);
  std::string out;
  char buf[4];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02X", i ? ":" : "", digest[i]);
    out += buf;
  }
  return out;
}

struct TCardCase {
  const char* name;
  std::string cert, key;
  std::string host;
  bool verified;
  // OpenSSL's verification result: 0 is good, 10 expired, 18 self-signed, 62 a host name mismatch.
  std::int32_t code;
  std::string verifyText;  // part of it
  std::string commonName;
};

TEST_F(Diagnostics, CertificateCardAlsoWhenVerificationFails) {
  const TTestCerts& c = TestCerts();
  const TCardCase cases[] = {
      {"good", c.ServerCert, c.ServerKey, "127.0.0.1", true, 0, "verified", "localhost"},
      {"self-signed", c.SelfCert, c.SelfKey, "127.0.0.1", false, 18, "self-signed", "localhost"},
      {"expired", c.ExpiredCert, c.ExpiredKey, "127.0.0.1", false, 10, "expired", "localhost"},
      {"wrong name", c.OtherCert, c.OtherKey, "localhost", false, 62,
       "name mismatch: the certificate is not for \"localhost\"", "other.example"},
  };
  for (const TCardCase& k : cases) {
    SCOPED_TRACE(k.name);
    TlsTestServer::Options o;
    o.CertFile = k.cert;
    o.KeyFile = k.key;
    auto lines = std::make_shared<std::vector<std::string>>();
    TlsTestServer server(o, SmtpOverTls(lines));
    TSettings s;
    s.Host = k.host;
    s.FullSsl = true;
    // The same CA for every case, so a refusal comes from the certificate and not from a missing
    // trust store.
    s.Configure = [&](TSMTPSend& smtp) { smtp.Sock().TlsLayer()->StoreCAFile(c.CaCert); };
    const TRun run = Deliver(server.PortText(), s);
    server.Finish();
    EXPECT_EQ(run.Result, k.verified) << run.Report;
    const TCertificateCard& card = run.Observer->Certificate();
    // Everything below reads the card, which must be filled even if the handshake was refused.
    ASSERT_TRUE(card.Present) << run.TranscriptText();
    EXPECT_EQ(card.CommonName, k.commonName);
    EXPECT_NE(card.Subject.find("/CN=" + k.commonName), std::string::npos) << card.Subject;
    EXPECT_FALSE(card.Issuer.empty());
    EXPECT_EQ(card.VerifyCode, k.code);
    EXPECT_NE(card.VerifyText.find(k.verifyText), std::string::npos) << card.VerifyText;
    EXPECT_EQ(card.Sha256, FileFingerprint(k.cert, EVP_sha256()));
    EXPECT_EQ(card.Md5, FileFingerprint(k.cert, EVP_md5()));
    EXPECT_FALSE(card.Serial.empty());
    // "2027-01-15 08:00:00 UTC" has 23 characters; CertificateDaysLeft reads NotAfter in this
    // form.
    EXPECT_EQ(card.NotBefore.size(), 23u) << card.NotBefore;
    EXPECT_EQ(card.NotAfter.size(), 23u) << card.NotAfter;
    EXPECT_FALSE(card.Protocol.empty());
    // Three of the four certificates share this name and list. The IPv6 loopback address is
    // written out in full, not as ::1.
    if (k.commonName == "localhost") {
      EXPECT_EQ(card.AltNames,
                (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1"}));
    } else {
      EXPECT_EQ(card.AltNames, std::vector<std::string>{"DNS:other.example"});
    }
    if (k.verified) {
      EXPECT_TRUE(run.Observer->Tls().Established);
      EXPECT_GT(card.CipherBits, 0);
    } else {
      EXPECT_EQ(FailingStage(*run.Observer), SK_Tls);
      EXPECT_TRUE(run.HasHint("certificate was refused")) << run.HintText();
    }
  }
}

TEST(CertificateDer, MalformedInputIsRefused) {
  TCertificateCard card;
  // One card serves every input, so a single refused parse that touched the subject would show at
  // the end.
  card.Subject = "kept";
  // Explicit lengths keep the zero byte in the text. The inputs include a length field far larger
  // than the data and a well-formed DER value that is no certificate.
  const std::string inputs[] = {"", std::string("\x30", 1),
                                std::string("\x30\x84\xff\xff\xff\xff", 6),
                                std::string("\x30\x03\x02\x01\x00", 5), "not DER at all"};
  for (const std::string& input : inputs) EXPECT_FALSE(ParseCertificateDer(input, card));
  EXPECT_EQ(card.Subject, "kept");
}

TEST(JsonQuote, EscapesAndKeepsUtf8) {
  // Bytes that don't form valid UTF-8 are escaped one at a time by their own value, so the output
  // stays valid JSON whatever a server sent. Length 3 is given because that text starts with a
  // zero byte.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      {"\xc5\xa1kola", "\"\xc5\xa1kola\""},           // valid UTF-8 passes
      {"\xe8\xed", "\"\\u00e8\\u00ed\""},             // Latin-2 bytes: each as U+00XX
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},             // overlong form
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

// Besides level and script, autoTls is the only input that differs between cases; credentials and
// addresses are the same for all, so the level decides how much of them is used.
struct TProbeCase {
  TStopLevel level;
  std::string script;
  bool autoTls;
  bool ok;
};

// Each level sends exactly its commands and then stops; the server expects the client to close
// after the last step, so anything further (DATA above all) breaks the script.
TEST_F(Diagnostics, ProbeLevelsSendExactlyWhatTheyShould) {
  const std::string open = kEhlo + "S: 250 AUTH PLAIN\n";
  const std::string& quit = kQuitOk;
  // In the SL_Rcpt case b@x is refused, so z@x after it is skipped while c@x from CC is still
  // tried; RSET then drops the transaction and no DATA follows. A failed probe still sends QUIT,
  // as after a missing STARTTLS or a refused login. SL_Connect sends nothing at all, not even
  // QUIT.
  const TProbeCase cases[] = {
      {SL_Connect, "eof\n", false, true},
      {SL_Tls, kEhlo + "S: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nstarttls\n" + quit, true, true},
      {SL_Tls, "S: 220 mx\nC* EHLO \nS: 250 mx\n" + quit, true, false},
      {SL_Ehlo, open + quit, false, true},
      {SL_Auth, open + "C* AUTH PLAIN \nS: 235 ok\n" + quit, false, true},
      {SL_Auth, open + "C* AUTH PLAIN \nS: 535 no\n" + quit, false, false},
      {SL_Rcpt,
       open +
           "C* AUTH PLAIN \nS: 235 ok\nC: MAIL FROM:<from@x>\nS: 250 ok\nC: RCPT TO:<a@x>\nS: 250 "
           "ok\n"
           "C: RCPT TO:<b@x>\nS: 550 5.1.1 no\nC: RCPT TO:<c@x>\nS: 250 ok\nC: RSET\nS: 250 ok\n" +
           quit,
       false, false},
  };
  for (const TProbeCase& c : cases) {
    SCOPED_TRACE(std::string(StopLevelName(c.level)) + " " + c.script.substr(0, 30));
    FakeSmtpServer::Options so;
    so.StartTls = TlsUpgrade(
        std::make_shared<TlsServerContext>(TestCerts().ServerCert, TestCerts().ServerKey));
    FakeSmtpServer server(c.script, so);
    TSessionRequest request{.Host = "127.0.0.1",
                            .Port = server.PortText(),
                            .UserName = "u",
                            .Password = "p",
                            .AutoTls = c.autoTls,
                            .Sender = "from@x",
                            .To = "a@x;b@x;z@x",
                            .CC = "c@x",
                            .BCC = ""};
    TDeliveryObserver observer;
    TDeliveryOptions options;
    options.Observer = &observer;
    options.Configure = [](TSMTPSend& smtp) {
      smtp.Timeout = 3000;
      smtp.Sock().TlsLayer()->StoreCAFile(TestCerts().CaCert);
    };
    std::vector<TReportLine> lines;
    // RunSession fills the lines and RenderReport makes the text of them; only a passed probe has
    // that text compared.
    const bool ok = RunSession(request, c.level, lines, options);
    const std::string report = RenderReport(lines);
    ASSERT_TRUE(server.Finish()) << server.ProblemText() << report;
    EXPECT_EQ(server.Unconsumed(), "");
    EXPECT_EQ(ok, c.ok) << report;
    if (c.ok) {
      EXPECT_EQ(report,
                std::string("\r\nOK (stopped after ") + StopLevelName(c.level) + ", no mail sent)");
    }
    if (c.level == SL_Connect) {
      EXPECT_EQ(server.Received(), "");
    }
  }
}

}  // namespace
}  // namespace qvx::test

namespace qvx::test {
namespace {

// Whole days left, rounded down on both sides of the end; a date in another form gives none.
TEST(CertificateDays, LeftUntilTheEndRoundedDown) {
  const std::int64_t end = 1800000000;  // 2027-01-15 08:00:00 UTC
  struct {
    const char* name;
    const char* notAfter;
    std::int64_t now;
    // False where the date can't be read; days is then not compared.
    bool dated;
    std::int64_t days;
  } cases[] = {
      {"a day and a second ahead", "2027-01-15 08:00:00 UTC", end - 86401, true, 1},
      {"a second short of a day", "2027-01-15 08:00:00 UTC", end - 86399, true, 0},
      {"at the end", "2027-01-15 08:00:00 UTC", end, true, 0},
      {"a second after", "2027-01-15 08:00:00 UTC", end + 1, true, -1},
      {"not UTC", "2027-01-15 08:00:00 CET", end, false, 0},
      {"empty", "", end, false, 0},
  };
  // Rounding down matters past the end: one second late is -1 day, while integer division, which
  // cuts toward zero, would give 0 and look like the last valid day. Ahead of the end, 86401 s is
  // 1 day and 86399 s is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCertificateCard card;
    card.NotAfter = c.notAfter;
    std::int64_t days = 0;
    EXPECT_EQ(CertificateDaysLeft(card, c.now, days), c.dated);
    if (c.dated) {
      EXPECT_EQ(days, c.days);
    }
  }
}

}  // namespace
}  // namespace qvx::test
