// quenvarox-cli behind a proxy: real SOCKS and HTTP proxies on loopback in front of the scripted
// SMTP server and aiosmtpd, scripted proxies for the request bytes, and the option errors.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/app/app_test_env.h"
#include "tests/cli/cli_run.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/hosts_file.h"
#include "tests/support/real_proxy.h"
#include "tests/support/smtp_scenarios.h"
#include "tests/support/smtpd_harness.h"

namespace qvx::test {
namespace {

// Starts the command-line program as a child process with proxy options and judges it by its exit
// status, its two outputs and the bytes or mail that reached the other side. A test first starts
// its server or proxy, because the port it got goes into the arguments; Fields and operator+ then
// put the command line together, and RunCli returns when the child has ended. ExpectAccepted and
// ExpectOpenFailed check the two forms of report the deliveries end in. A server or proxy object
// has to outlive the run that talks to it.
TCliOutcome RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  return RunCliProgram(QVX_CLI_PATH, args, input);
}

const std::string kAccepting = test::kAcceptOneMail;

// The form's fields for a delivery to host:port; proxy options are appended by each test.
std::vector<std::string> Fields(const std::string& host, const std::string& port) {
  return {"--host", host, "--port", port, "--from", "from@example.test", "--to", "to@example.test"};
}

// Takes the left list by value, so calls chain and the caller's list stays as it was. A braced
// list cannot be an operand of +, which is why the tests write out the vector type on the
// right-hand side.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void ExpectAccepted(const TCliOutcome& run) {
  EXPECT_EQ(run.Exit, 0) << run.Err;
  const std::vector<std::string> lines = run.Lines();
  // The count comes first because the lines are indexed below. A failed ASSERT leaves this helper
  // but not the calling test, which goes on with its own checks.
  ASSERT_EQ(lines.size(), 5u) << run.Out << run.Err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d"))) << lines[0];
  // After the time come an empty line, the result, the heading and the result again. The whole
  // tail is compared, so an extra error line cannot slip through.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"", "OK", "Result : ", "OK"}));
}

// The session could not be opened: the report is one Auth line, shown twice.
void ExpectOpenFailed(const TCliOutcome& run) {
  EXPECT_EQ(run.Exit, 3) << run.Err;  // the connect stage: the proxy is part of it
  const std::vector<std::string> lines = run.Lines();
  ASSERT_EQ(lines.size(), 5u) << run.Out << run.Err;
  // rfind with position 0 looks at the start of the line alone, so this is a prefix test. The text
  // after the prefix is left open, since it depends on how the opening failed.
  EXPECT_EQ(lines[2].rfind("SMTP ERROR: Auth:", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4], lines[2]);
}

// Returns null when the proxy did not start. The failure is already recorded here with its reason,
// so a caller just returns; going on would dereference null. The proxy lives as long as the
// returned pointer.
std::unique_ptr<RealProxy> StartProxy(RealProxy::Kind kind, const std::string& user = {},
                                      const std::string& password = {}) {
  std::string why;
  auto proxy = RealProxy::Start(kind, user, password, &why);
  if (!proxy) ADD_FAILURE() << why;
  return proxy;
}

std::string At(const RealProxy& proxy) {
  return "127.0.0.1:" + std::to_string(proxy.Port());
}

// A name as the server: SOCKS 5 hands it to the proxy, plain 4 resolves it here, to IPv4 (all
// SOCKS 4 carries) on either kind of machine. danted refuses 4a names (reply 5B), so 4a is
// checked on the wire below. A name without an IPv4 address fails before the proxy hears of it.
TEST(CliProxy, SocksThroughDantedInEachVersion) {
  if (const std::string why = HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ForEachHostsFile([](const THostsFile&) {
    auto dante = StartProxy(RealProxy::Dante);
    // Leaves the callback for this hosts file, not the test function.
    if (!dante) return;
    for (const auto& [version, host] :
         {std::pair{"5", kIPv4OnlyName}, std::pair{"4", "localhost"}}) {
      SCOPED_TRACE(version);
      // A fresh server for each version, so that each delivery is held to a script of its own.
      FakeSmtpServer server(kAccepting);
      const TCliOutcome run =
          RunCli(Fields(host, server.PortText()) +
                 std::vector<std::string>{"--socks", At(*dante), "--socks-version", version});
      // The proxy's log is shown beside the server's problem, because either hop may have broken
      // the session.
      EXPECT_TRUE(server.Finish()) << server.ProblemText() << "\n" << dante->Log();
      ExpectAccepted(run);
    }

    // The step waits for one byte that must not come: version 4 needs an IPv4 address, and this
    // name has none. Any byte received would mean that the client spoke to the proxy before the
    // lookup had failed.
    ScriptedProxy silent({ProxyStep::ReadN(1)}, false, 300, 100);
    const TCliOutcome run =
        RunCli(Fields(kIPv6OnlyName, "25") +
               std::vector<std::string>{"--socks", "127.0.0.1:" + std::to_string(silent.Port()),
                                        "--socks-version", "4", "--transcript"});
    ExpectOpenFailed(run);
    // The lookup's own error text tells this failure from a refused or timed-out proxy, which
    // gives the same Auth line on standard output.
    EXPECT_NE(run.Err.find("failed: Valid name, no data record of requested type"),
              std::string::npos)
        << run.Err;
    // The result is not checked, as a script still waiting for its byte is fine here; what counts
    // is that nothing was received.
    silent.WaitDone(2000);
    EXPECT_EQ(silent.Received(), "");
  });
}

// The SMTP password and the proxy password come from standard input, in that order.
TEST(CliProxy, Socks5LoginThroughMicrosocksToTheRealServer) {
  if (!SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not installed";
  SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = "smtp secret";
  // The server demands a login too, so an accepted mail shows that both logins went through, each
  // with its own password.
  options.RequireAuth = true;
  SmtpdHarness smtpd(options);
  auto microsocks = StartProxy(RealProxy::Microsocks, "mailer", "pa55 word");
  if (!microsocks) return;
  // Both runs share these arguments and differ in standard input alone. Reading the two password
  // lines in the wrong order would fail the first run.
  const std::vector<std::string> args =
      Fields("127.0.0.1", smtpd.PortText()) +
      std::vector<std::string>{"--user",       "alice",   "--password-stdin",
                               "--plain-auth", "--socks", At(*microsocks),
                               "--socks-user", "mailer",  "--socks-password-stdin"};

  ExpectAccepted(RunCli(args, "smtp secret\npa55 word\n"));
  const auto messages = smtpd.WaitForMessages(1);
  ASSERT_EQ(messages.size(), 1u) << smtpd.ServerLog();
  EXPECT_EQ(messages[0].Login, "alice");

  // The proxy refuses the login; nothing reaches the server.
  ExpectOpenFailed(RunCli(args, "smtp secret\nwrong\n"));
  // The server is the same one as before, so the count stays at the one mail of the first run.
  EXPECT_EQ(smtpd.Messages().size(), 1u);
}

// Without --password-stdin the proxy password is the first and sole line of standard input.
TEST(CliProxy, HttpConnectThroughTinyproxyWithBasicAuthorization) {
  auto tinyproxy = StartProxy(RealProxy::Tinyproxy, "tunnel-user", "tunnel-pass");
  if (!tinyproxy) return;
  FakeSmtpServer server(kAccepting);
  const TCliOutcome run =
      RunCli(Fields("127.0.0.1", server.PortText()) +
                 std::vector<std::string>{"--http-proxy", At(*tinyproxy), "--proxy-user",
                                          "tunnel-user", "--proxy-password-stdin"},
             "tunnel-pass\n");
  EXPECT_TRUE(server.Finish()) << server.ProblemText() << tinyproxy->Log();
  ExpectAccepted(run);
  // A direct connection would deliver the mail just as well, so the proxy's log has to show the
  // CONNECT for this server's port.
  EXPECT_NE(tinyproxy->Log().find("CONNECT 127.0.0.1:" + server.PortText()), std::string::npos)
      << tinyproxy->Log();
}

// With the proxy gone the run fails, although the server itself is reachable: the connection
// really goes to the proxy.
TEST(CliProxy, AnUnreachableProxyFailsTheRun) {
  const std::string unused = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  for (const char* option : {"--socks", "--http-proxy"}) {
    SCOPED_TRACE(option);
    FakeSmtpServer server(kAccepting);
    ExpectOpenFailed(
        RunCli(Fields("127.0.0.1", server.PortText()) + std::vector<std::string>{option, unused}));
    // Finish is not asked for, since the script is meant to stay unplayed. No connection at all
    // shows that the program does not fall back to a direct one.
    EXPECT_FALSE(server.Connected());
  }
}

// The request each version makes, byte for byte; the proxy then refuses.
TEST(CliProxy, RequestBytesOfEachVersion) {
  const std::string port = "2525";  // never reached: the proxy refuses
  // 2525 is 0x09DD, high byte first as SOCKS sends it: 9 * 256 + 221.
  const std::string portBytes("\x09\xdd", 2);
  // A SOCKS 4 reply has eight bytes: a zero, the code 5B for a refusal, then port and address. The
  // length is given because the literal holds zero bytes, at which a plain conversion would stop.
  const std::string refused4("\x00\x5b\0\0\0\0\0\0", 8);
  const struct {
    const char* name;
    std::vector<std::string> options;  // after --socks
    bool ipv6;
    std::vector<ProxyStep> script;
    std::string request;
  } cases[] = {
      {"5 at [::1] with the name",
       {"--socks-version", "5"},
       true,
       {ProxyStep::ReadN(3), ProxyStep::Send("\x05\xff")},
       std::string("\x05\x01\x00", 3)},
      {"4a carries the name after the user id",
       {"--socks-version", "4a", "--socks-user", "uid"},
       false,
       {ProxyStep::ReadN(22), ProxyStep::Send(refused4)},
       std::string("\x04\x01", 2) + portBytes + std::string("\0\0\0\x01uid\0localhost\0", 18)},
      {"4 resolves the name here",
       {"--socks-version", "4", "--socks-user", "uid"},
       false,
       {ProxyStep::ReadN(12), ProxyStep::Send(refused4)},
       std::string("\x04\x01", 2) + portBytes + std::string("\x7f\0\0\x01uid\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script, c.ipv6);
    // An IPv6 address needs its brackets here; without them --socks is a usage error.
    const std::string at = (c.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(proxy.Port());
    const TCliOutcome run =
        RunCli(Fields("localhost", port) + std::vector<std::string>{"--socks", at} + c.options);
    ExpectOpenFailed(run);
    // Waits until the script has run to its end, so that the bytes compared next are complete.
    ASSERT_TRUE(proxy.WaitDone(5000));
    EXPECT_EQ(proxy.Received(), c.request);
  }
}

// The negotiation ends within the connect time-out, or without one within the reply time-out,
// however long the proxy stays silent or trickles its answer.
TEST(CliProxy, ASilentOrTricklingProxyEndsWithinTheTimeOut) {
  const std::vector<std::string> both = {"--timeout", "1000", "--connect-timeout", "1000"};
  const std::vector<std::string> replyOnly = {"--timeout", "1000"};
  const std::string socks5Grant("\x05\x00\x00\x01\x7f\x00\x00\x01\x09\xdd", 10);
  // The client's greeting takes 3 bytes and is answered with "no login". Its request for an IPv4
  // address then takes 4 + 4 + 2 = 10.
  const std::vector<ProxyStep> socks5Head = {
      ProxyStep::ReadN(3), ProxyStep::Send(std::string("\x05\x00", 2)), ProxyStep::ReadN(10)};
  const struct {
    const char* name;
    const char* option;
    std::vector<ProxyStep> script;
    std::vector<std::string> timeouts;
  } cases[] = {
      {"silent SOCKS 5", "--socks", {ProxyStep::ReadN(3), ProxyStep::Quiet(20000)}, both},
      {"silent HTTP",
       "--http-proxy",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Quiet(20000)},
       both},
      {"trickling SOCKS 5", "--socks", Trickled(socks5Head, socks5Grant, 700), replyOnly},
      {"trickling HTTP", "--http-proxy",
       Trickled({ProxyStep::Until("\r\n\r\n")}, "HTTP/1.0 200 OK\r\n\r\n", 400), replyOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script, false, 20000, 100);
    const auto t0 = std::chrono::steady_clock::now();
    const TCliOutcome run =
        RunCli(Fields("127.0.0.1", "2525") +
               std::vector<std::string>{c.option, "127.0.0.1:" + std::to_string(proxy.Port())} +
               c.timeouts);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    ExpectOpenFailed(run);
    // The bound leaves room above the 1000 ms time-out for starting the process, yet lies far
    // below the 20000 ms of silence, so waiting for the proxy to give up would fail.
    EXPECT_LT(ms, 5000);
  }
}

TEST(CliProxy, UsageErrors) {
  // Each row is one mistake on an otherwise short command line. The 256-character user is one more
  // than the single length byte of a SOCKS 5 login can count, and the input with a zero byte gives
  // its length, 13, so that the text after the zero is kept.
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* named;  // what the message on standard error must name
  } cases[] = {
      {{"--socks", "proxy:"}, "", "--socks: expected HOST:PORT"},
      {{"--socks", ":1080"}, "", "--socks: expected HOST:PORT"},
      {{"--socks", "proxy:10x"}, "", "--socks: expected HOST:PORT"},
      {{"--socks", "proxy:0"}, "", "--socks: the port must be 1 to 65535"},
      {{"--socks", "proxy:65536"}, "", "--socks: the port must be 1 to 65535"},
      {{"--socks", "[::1"}, "", "--socks: expected HOST:PORT"},
      {{"--socks", "[::1]1080"}, "", "--socks: expected HOST:PORT"},
      {{"--socks", "::1:1080"}, "", "--socks: write an IPv6 address as [ADDRESS]:PORT"},
      {{"--http-proxy", "proxy"}, "", "--http-proxy: expected HOST:PORT"},
      {{"--socks", "proxy", "--socks-version", "6"}, "", "--socks-version: expected 4, 4a or 5"},
      {{"--socks", "proxy", "--http-proxy", "proxy:3128"}, "", "cannot be used together"},
      {{"--socks-user", "u"}, "", "--socks-user needs --socks"},
      {{"--http-proxy", "p:1", "--proxy-password-stdin"}, "", "needs --proxy-user"},
      {{"--socks", "p", "--socks-version", "4", "--socks-user", "u", "--socks-password-stdin"},
       "",
       "SOCKS 4 carries no password"},
      {{"--socks", "p", "--socks-user", std::string(256, 'u')}, "", "--socks-user: longer"},
      {{"--socks", "a\nb:1080"}, "", "--socks: the value holds a line break"},
      {{"--socks", "p", "--socks-user", "u\r"}, "", "--socks-user: the value holds"},
      {{"--http-proxy", "p:1", "--proxy-user", "a\nb"}, "", "--proxy-user: the value holds"},
      {{"--socks-password", "secret"}, "", "unknown option --socks-password"},
      {{"--password-stdin", "--socks", "p", "--socks-user", "u", "--socks-password-stdin"},
       "only one\n",
       "--socks-password-stdin: standard input ended"},
      {{"--password-stdin", "--http-proxy", "p:1", "--proxy-user", "u", "--proxy-password-stdin"},
       "one\ntwo\nthree\n",
       "--proxy-password-stdin: standard input holds more lines"},
      {{"--password-stdin", "--http-proxy", "p:1", "--proxy-user", "u", "--proxy-password-stdin"},
       std::string("one\nnul\0byte\n", 13),
       "--proxy-password-stdin: the password holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const TCliOutcome run = RunCli(c.args, c.input);
    EXPECT_EQ(run.Exit, 2);
    // A usage error leaves standard output empty, so a script reading the report does not take the
    // message for a result.
    EXPECT_TRUE(run.Out.empty()) << run.Out;
    EXPECT_NE(run.Err.find(c.named), std::string::npos) << run.Err;
  }
}

TEST(CliProxy, HelpListsTheProxyOptions) {
  const TCliOutcome run = RunCli({"--help"});
  EXPECT_EQ(run.Exit, 0);
  for (const char* option :
       {"--socks HOST:PORT", "--socks-version 4|4a|5", "--socks-user", "--socks-password-stdin",
        "--http-proxy HOST:PORT", "--proxy-user", "--proxy-password-stdin"}) {
    // Looks for the option's text anywhere in the help, so order and descriptions may change
    // freely.
    EXPECT_NE(run.Out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace qvx::test
