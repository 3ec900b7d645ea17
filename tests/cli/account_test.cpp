// The steps of an account's check and the --each report, in process: where each secret line
// ends up, what the run's client is given, the record a child hands back, and the report of a
// child that ended without one (which a child-process test cannot bring about at will).
#include "cli/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/each.h"
#include "cli/options.h"
#include "net/ssl.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/temp_dir.h"

namespace qvx::cli {
namespace {

// The secrets of `opts` read from `input` as the program reads standard input.
void ReadSecrets(const TCliOptions& opts, const std::string& input, TCliSecrets& secrets) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  ReadCliSecrets(fds[0], opts, secrets);
  ::close(fds[0]);
}

// Every secret line lands in its own place, whatever the order of the options: the SMTP
// password in the fields, the pass phrase in the TLS layer, the proxy's password on the socket.
TEST(CliAccount, EachSecretLineReachesItsPlace) {
  const test::TTempDir dir("qvx-cli-account");
  const std::string settings = dir.File("Setting.txt");
  TSettingsValues file;
  file.Host = "mx.file";
  file.Port = "25";
  file.Password = "from-the-file";
  file.From = "from@file.test";
  file.To = "to@file.test";
  SaveSettings(settings, file);
  const std::string cert = dir.Write("client.p12", "not read here");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string password, keyPassword, socksPassword, httpPassword;
  };
  const Case cases[] = {
      {"AllThreeKinds",
       {"--socks-password-stdin", "--socks", "p:1", "--socks-user", "u", "--key-password-stdin",
        "--cert", cert, "--password-stdin"},
       "smtp-pw\nkey-phrase\nsocks-pw\n",
       "smtp-pw",
       "key-phrase",
       "socks-pw",
       ""},
      {"HttpProxyWithoutSmtpPassword",
       {"--http-proxy", "p:1", "--proxy-user", "u", "--proxy-password-stdin"},
       "http-pw\n",
       "from-the-file",
       "",
       "",
       "http-pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TCliOptions opts = ParseCliOptions(c.args);
    TCliSecrets secrets;
    ReadSecrets(opts, c.input, secrets);
    TSettingsValues fields;
    std::ostringstream err;
    ASSERT_EQ(LoadAccount(opts, secrets, settings, true, fields, err), "");
    EXPECT_EQ(fields.Password, c.password);
    TSMTPSend smtp;
    ApplySessionOptions(opts, secrets, nullptr, smtp);
    EXPECT_EQ(smtp.Sock().SocksPassword, c.socksPassword);
    EXPECT_EQ(smtp.Sock().HTTPTunnelPass, c.httpPassword);
    ASSERT_NE(smtp.Sock().TlsLayer(), nullptr);
    EXPECT_EQ(smtp.Sock().TlsLayer()->KeyPassword, c.keyPassword);
  }
}

// What each level needs, and the port by mode: a probe below MAIL needs neither addresses nor
// a password; a token stands in for the password.
TEST(CliAccount, WhatEachLevelNeeds) {
  struct Case {
    std::vector<std::string> args;
    TSettingsValues fields;
    bool token;
    std::string missing;  // the start of the refusal; empty: nothing missing
  };
  TSettingsValues full;
  full.Host = "mx.test";
  full.From = "a@x";
  full.To = "b@x";
  TSettingsValues bccOnly = full;
  bccOnly.To.clear();
  bccOnly.BC = "c@x";
  TSettingsValues user = full;
  user.UserName = "jana";
  TSettingsValues bare;
  bare.Host = "mx.test";
  TSettingsValues bareUser = bare;
  bareUser.UserName = "jana";
  const Case cases[] = {
      {{}, full, false, ""},
      {{}, bccOnly, false, ""},
      {{}, TSettingsValues{}, false, "no SMTP server given"},
      {{}, bare, false, "no sender given"},
      {{"--stop-after", "rcpt"}, bare, false, "no sender given"},
      {{"--stop-after", "connect"}, bareUser, false, ""},
      {{"--stop-after", "ehlo"}, bareUser, false, ""},
      {{"--stop-after", "tls"}, bareUser, false, "--stop-after tls needs"},
      {{}, user, false, "a user name (--user) without a password or token"},
      {{"--stop-after", "rcpt"}, user, false, "a user name (--user) without a password"},
      {{"--stop-after", "auth"}, bareUser, false, "a user name (--user) without a password"},
      {{"--stop-after", "auth"}, bareUser, true, ""},
      {{"--stop-after", "auth"}, bare, false, "--stop-after auth needs a user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    const TCliOptions opts = ParseCliOptions(c.args);
    TCliSecrets secrets;
    if (c.token) secrets[CS_Token] = "tok";
    TSettingsValues fields = c.fields;
    const std::string missing = MissingForLevel(opts, secrets, fields);
    EXPECT_EQ(missing.substr(0, c.missing.size()), c.missing);
    EXPECT_EQ(missing.empty(), c.missing.empty()) << missing;
  }
  const struct {
    bool fullSsl, autoTls;
    std::string port, expected;
  } ports[] = {{true, false, "", "465"},
               {false, true, "", "587"},
               {false, false, "", "25"},
               {true, false, "2525", "2525"}};
  for (const auto& p : ports) {
    TSettingsValues fields;
    fields.FullSSL = p.fullSsl;
    fields.AutoTLS = p.autoTls;
    fields.Port = p.port;
    EXPECT_EQ(FillDefaultPort(fields).empty(), !p.port.empty());
    EXPECT_EQ(fields.Port, p.expected);
  }
}

// The whole run's limit: --max-time; a monitoring check has one even when none is given.
TEST(CliAccount, RunLimit) {
  EXPECT_EQ(RunLimitMs(ParseCliOptions({})), std::nullopt);
  EXPECT_EQ(RunLimitMs(ParseCliOptions({"--max-time", "2.5"})), 2500);
  EXPECT_EQ(RunLimitMs(ParseCliOptions({"--monitoring"})), 30000);
  EXPECT_EQ(RunLimitMs(ParseCliOptions({"--monitoring", "--max-time", "9"})), 9000);
  // A check for the mail's arrival waits on top of the default.
  EXPECT_EQ(RunLimitMs(ParseCliOptions({"--monitoring", "--arrival", "imaps://mx.test/"})), 150000);
  EXPECT_EQ(RunLimitMs(ParseCliOptions(
                {"--monitoring", "--arrival", "imaps://mx.test/", "--arrival-timeout", "5"})),
            35000);
}

TEST(CliAccount, SessionOptionsOnTheClient) {
  const test::TTempDir dir("qvx-cli-account");
  const std::string pem = dir.Write("client.pem", "not read here");
  const std::string p12 = dir.Write("client.PFX", "not read here");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(TSMTPSend&)> check;
  };
  const Case cases[] = {
      {"Socks4ResolvesHereAndAProxyWaitsNoLongerThanAReply",
       {"--socks", "[::1]:9050", "--socks-version", "4", "--timeout", "1500"},
       [](TSMTPSend& smtp) {
         EXPECT_EQ(smtp.Sock().SocksIP, "::1");
         EXPECT_EQ(smtp.Sock().SocksPort, "9050");
         EXPECT_EQ(smtp.Sock().SocksType, ST_Socks4);
         EXPECT_FALSE(smtp.Sock().SocksResolver);
         EXPECT_EQ(smtp.Timeout, 1500);
         EXPECT_EQ(smtp.Sock().ConnectionTimeout, 1500);
       }},
      {"Socks4aLeavesTheNameToTheProxy",
       {"--socks", "p", "--socks-version", "4a", "--connect-timeout", "700"},
       [](TSMTPSend& smtp) {
         EXPECT_EQ(smtp.Sock().SocksType, ST_Socks4);
         EXPECT_TRUE(smtp.Sock().SocksResolver);
         EXPECT_EQ(smtp.Sock().ConnectionTimeout, 700);
       }},
      {"DirectConnectKeepsItsOwnConnectLimit",
       {"--timeout", "1500", "--ehlo", "relay.example"},
       [](TSMTPSend& smtp) {
         EXPECT_EQ(smtp.Sock().ConnectionTimeout, 0);
         EXPECT_EQ(smtp.SystemName, "relay.example");
       }},
      {"PemWithoutKeyReadsTheKeyFromItsOwnFile",
       {"--cert", pem, "--sni", "mx.test", "--insecure"},
       [&pem](TSMTPSend& smtp) {
         const TCustomSSL& layer = *smtp.Sock().TlsLayer();
         EXPECT_EQ(layer.CertificateFile, pem);
         EXPECT_EQ(layer.PrivateKeyFile, pem);
         EXPECT_EQ(layer.PFXfile, "");
         EXPECT_EQ(layer.SNIHost, "mx.test");
         EXPECT_FALSE(layer.VerifyCert);
       }},
      {"Pkcs12ByItsEndingInAnyCase",
       {"--cert", p12},
       [&p12](TSMTPSend& smtp) {
         const TCustomSSL& layer = *smtp.Sock().TlsLayer();
         EXPECT_EQ(layer.PFXfile, p12);
         EXPECT_EQ(layer.CertificateFile, "");
         EXPECT_TRUE(layer.VerifyCert);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TCliOptions opts = ParseCliOptions(c.args);
    const TCliSecrets secrets;
    const TDeliveryOptions delivery = SessionOptions(opts, secrets, nullptr);
    EXPECT_EQ(delivery.OAuthToken, nullptr);
    TSMTPSend smtp;
    ASSERT_TRUE(delivery.Configure);
    delivery.Configure(smtp);
    c.check(smtp);
  }
}

TEST(CliAccount, OutcomeRecord) {
  TAccountOutcome outcome;
  outcome.ExitCode = 10;
  outcome.Host = "12:mx";  // looks like a length prefix
  outcome.Port = "";
  outcome.FailingStage = "rcpt";
  outcome.Seconds = 1.25;
  outcome.Monitoring = {MS_Critical, "SMTP CRITICAL - RCPT TO refused | time=1.250s"};
  const std::string record = EncodeOutcome(outcome);
  const std::optional<TAccountOutcome> back = DecodeOutcome(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExitCode, 10);
  EXPECT_EQ(back->Host, "12:mx");
  EXPECT_EQ(back->Port, "");
  EXPECT_EQ(back->FailingStage, "rcpt");
  EXPECT_EQ(SecondsText(back->Seconds), "1.250");
  EXPECT_EQ(back->Monitoring.State, MS_Critical);
  EXPECT_EQ(back->Monitoring.Line, outcome.Monitoring.Line);

  // A record cut anywhere, or with a field too many, is no outcome.
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(DecodeOutcome(record.substr(0, cut)));
  }
  EXPECT_FALSE(DecodeOutcome(record + "0:"));
  EXPECT_FALSE(DecodeOutcome("2:x1" + record.substr(record.find(':') + 3)));
  // A state this program does not know is UNKNOWN.
  const std::optional<TAccountOutcome> unknown = DecodeOutcome("1:02:mx2:250:5:0.5001:74:line0:");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Monitoring.State, MS_Unknown);
  EXPECT_EQ(unknown->Monitoring.Line, "line");
}

// A child that ended without its record (killed, say) still has its line, its exit status and
// an UNKNOWN monitoring state; the others are reported as they told.
TEST(CliAccount, EachReportOfAChildWithoutRecord) {
  TAccountOutcome passed;
  passed.ExitCode = 0;
  passed.Host = "mx";
  passed.Port = "25";
  passed.Seconds = 0.5;
  passed.Monitoring = {MS_Ok, "SMTP OK - mail accepted"};
  const std::vector<TEachAccount> accounts = {
      ReadEachAccount(
          "a.txt", {.Out = "pane of a\n", .Err = "", .Record = EncodeOutcome(passed), .Status = 0}),
      ReadEachAccount("b.txt", {.Out = "", .Err = "partial\n", .Record = "3:1", .Status = 137}),
  };
  EXPECT_TRUE(accounts[0].Reported);
  EXPECT_FALSE(accounts[1].Reported);
  {
    std::ostringstream out, err;
    EXPECT_EQ(WriteEachReport(TCliOptions{}, accounts, out, err), 137);
    EXPECT_EQ(out.str(),
              "a.txt  mx:25  passed  -  0.500 s\n"
              "b.txt  -  failed (exit 137)  other  -\n"
              "\n=== b.txt ===\n");
    EXPECT_EQ(err.str(), "=== b.txt ===\npartial\n");
  }
  {
    std::ostringstream out, err;
    const TCliOptions opts = ParseCliOptions({"--monitoring"});
    EXPECT_EQ(WriteEachReport(opts, accounts, out, err), MS_Unknown);
    EXPECT_NE(out.str().find("b.txt: SMTP UNKNOWN"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("the check ended without a result"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvx::cli
