// SMTP deliveries through real proxies (danted, microsocks, tinyproxy) started on loopback,
// each carrying a whole session to the scripted SMTP server.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "codec/stringlist.h"
#include "net/errors.h"
#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/support/fake_smtp_server.h"
#include "tests/support/hosts_file.h"
#include "tests/support/real_proxy.h"
#include "tests/support/smtpd_harness.h"

namespace qvx {
namespace {

using test::FakeSmtpServer;
using test::RealProxy;

// One session in strict order. The EHLO reply offers no AUTH, so a delivery with this script takes
// place without a login, and MAIL FROM carries no size because the sender is declared with size 0.
const char* const kDeliveryScript =
    "S: 220 fake.test ESMTP\n"
    "C* EHLO\n"
    "S: 250-fake.test\n"
    "S: 250 8BITMIME\n"
    "C: MAIL FROM:<sender@example.test>\n"
    "S: 250 2.1.0 ok\n"
    "C: RCPT TO:<rcpt@example.test>\n"
    "S: 250 2.1.5 ok\n"
    "C: DATA\n"
    "S: 354 go ahead\n"
    "data\n"
    "S: 250 2.0.0 queued\n"
    "C: QUIT\n"
    "S: 221 2.0.0 bye\n";

// The line with the leading dot is there for SMTP's dot stuffing, which must survive the way
// through the proxy.
const TStringList kMessage{"Subject: through the proxy", "", "line one", ".leading dot",
                           "last line"};

// One whole SMTP delivery to the scripted server with the proxy settings `configure` makes.
void DeliverThrough(const std::function<void(TTCPBlockSocket&)>& configure,
                    const std::string& destination) {
  // A new server for each delivery, because the script covers a single session.
  FakeSmtpServer server(kDeliveryScript);
  TSMTPSend smtp;
  smtp.TargetHost = destination;
  smtp.TargetPort = server.PortText();
  smtp.Timeout = 10000;
  // The proxy settings go on the socket before OpenSession, which is what connects.
  configure(smtp.Sock());
  ASSERT_TRUE(smtp.OpenSession()) << smtp.Sock().LastErrorCode() << " "
                                  << smtp.Sock().LastErrorText() << " / " << smtp.ResultString();
  // The session really ran through the proxy, and the getters name the destination.
  EXPECT_TRUE(smtp.Sock().SocksActive() || smtp.Sock().TunnelActive());
  EXPECT_EQ(smtp.Sock().RemoteAddressText(), destination);
  EXPECT_EQ(smtp.Sock().RemotePortNumber(), server.Port());
  ASSERT_TRUE(smtp.DeclareSender("sender@example.test", 0)) << smtp.ResultString();
  ASSERT_TRUE(smtp.AddRecipient("rcpt@example.test")) << smtp.ResultString();
  ASSERT_TRUE(smtp.TransmitData(kMessage)) << smtp.ResultString();
  EXPECT_TRUE(smtp.CloseSession()) << smtp.ResultString();
  // Finish waits for the script to end, so the collected lines are compared only after that.
  EXPECT_TRUE(server.Finish(10000)) << server.ProblemText();
  // These are the lines as sent, so ".leading dot" arrives as "..leading dot".
  std::vector<std::string> expected{"Subject: through the proxy", "", "line one", "..leading dot",
                                    "last line"};
  EXPECT_EQ(server.DataLines(), expected);
}

// A proxy that does not start makes the test fail, with the reason, and gives null, so each caller
// has to return on null. ADD_FAILURE is used because the ASSERT macros return without a value and
// would not compile in a function that returns one.
std::unique_ptr<RealProxy> StartOrSkip(RealProxy::Kind kind, const std::string& user = {},
                                       const std::string& password = {}) {
  std::string why;
  auto proxy = RealProxy::Start(kind, user, password, &why);
  if (!proxy) ADD_FAILURE() << why;
  return proxy;
}

// Gives back a function that puts the SOCKS settings on a socket, either for DeliverThrough or
// called directly on a socket of the test.
std::function<void(TTCPBlockSocket&)> Socks(const RealProxy& proxy, TSocksType type = ST_Socks5,
                                            std::string user = {}, std::string password = {}) {
  // Copied out so that the returned function holds a number and no reference to the proxy object.
  // The proxy still has to be running when the socket connects.
  int port = proxy.Port();
  return [=](TTCPBlockSocket& s) {
    s.SocksIP = "127.0.0.1";
    s.SocksPort = std::to_string(port);
    s.SocksType = type;
    s.SocksUsername = user;
    s.SocksPassword = password;
    s.SocksTimeout = 10000;
  };
}

TEST(RealSocks, DantedWithoutAuthentication) {
  auto proxy = StartOrSkip(RealProxy::Dante);
  if (!proxy) return;
  DeliverThrough(Socks(*proxy), "127.0.0.1");
  // The same running proxy must serve both protocol versions.
  DeliverThrough(Socks(*proxy, ST_Socks4), "127.0.0.1");
}

TEST(RealSocks, DantedWithUserNameAuthentication) {
  // danted checks "username" logins against the system's accounts; a throwaway one is made.
  std::string why;
  // Declared before the proxy, so it is destroyed after it and the account exists as long as the
  // proxy runs. A machine where no account can be made skips the test, while a proxy that fails to
  // start fails it.
  auto account = test::ThrowawaySystemUser::Create(&why);
  if (!account) GTEST_SKIP() << why;
  auto proxy = StartOrSkip(RealProxy::Dante, account->Name(), account->Password());
  if (!proxy) return;
  DeliverThrough(Socks(*proxy, ST_Socks5, account->Name(), account->Password()), "127.0.0.1");

  TTCPBlockSocket sock;
  Socks(*proxy, ST_Socks5, account->Name(), "not-the-password")(sock);
  // Nothing needs to listen on port 25: in SOCKS5 the login comes before the connect request, so a
  // wrong password ends the exchange first.
  sock.ConnectTo("127.0.0.1", "25");
  EXPECT_EQ(sock.LastErrorCode(), WSASYSNOTREADY);
  EXPECT_FALSE(sock.SocksActive());
}

TEST(RealSocks, MicrosocksWithAndWithoutAuthentication) {
  {
    // The inner block stops the open proxy before the one with a login is started.
    auto proxy = StartOrSkip(RealProxy::Microsocks);
    if (!proxy) return;
    DeliverThrough(Socks(*proxy), "127.0.0.1");
  }
  auto proxy = StartOrSkip(RealProxy::Microsocks, "mailer", "pa55-word");
  if (!proxy) return;
  DeliverThrough(Socks(*proxy, ST_Socks5, "mailer", "pa55-word"), "127.0.0.1");

  TTCPBlockSocket sock;
  Socks(*proxy, ST_Socks5, "mailer", "wrong")(sock);
  sock.ConnectTo("127.0.0.1", "25");
  // A rejected login has its own code, so it can be told from a target that refuses the
  // connection.
  EXPECT_EQ(sock.LastErrorCode(), WSASYSNOTREADY);
}

// A name goes to the proxy as it is, which resolves it; with SocksResolver off this machine
// resolves it, IPv4 first as for a direct connection, so localhost reaches the 127.0.0.1
// server on either kind of machine. (microsocks connects to the first address it resolves,
// so the proxy's own name is one with IPv4 only.)
TEST(RealSocks, MicrosocksWithANameResolvedByTheProxyOrHere) {
  if (const std::string why = test::HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  test::ForEachHostsFile([](const test::THostsFile&) {
    // Started anew for each hosts file; the return on failure leaves only the lambda.
    auto proxy = StartOrSkip(RealProxy::Microsocks);
    if (!proxy) return;
    DeliverThrough(Socks(*proxy), test::kIPv4OnlyName);
    // Wraps the usual settings and then turns SocksResolver off; the order keeps the last word
    // with this line even if the settings function came to set it too.
    auto resolveHere = [configure = Socks(*proxy)](TTCPBlockSocket& s) {
      configure(s);
      s.SocksResolver = false;
    };
    DeliverThrough(resolveHere, "localhost");
  });
}

TEST(RealTunnel, TinyproxyWithBasicAuthorization) {
  auto proxy = StartOrSkip(RealProxy::Tinyproxy, "tunnel-user", "tunnel-pass");
  if (!proxy) return;
  // Copied for the lambda and used again below for the socket without credentials.
  int port = proxy->Port();
  DeliverThrough(
      [port](TTCPBlockSocket& s) {
        s.HTTPTunnelIP = "127.0.0.1";
        s.HTTPTunnelPort = std::to_string(port);
        s.HTTPTunnelUser = "tunnel-user";
        s.HTTPTunnelPass = "tunnel-pass";
      },
      "127.0.0.1");

  // Without credentials the proxy answers 407.
  test::FakeSmtpServer unused("S: 220 never reached\n");
  TTCPBlockSocket sock;
  sock.HTTPTunnelIP = "127.0.0.1";
  sock.HTTPTunnelPort = std::to_string(port);
  sock.ConnectTo("127.0.0.1", unused.PortText());
  // The proxy's 407 reaches the caller as a refused connection, and the tunnel must not count as
  // active.
  EXPECT_EQ(sock.LastErrorCode(), WSAECONNREFUSED);
  EXPECT_FALSE(sock.TunnelActive());
}

// The real SMTP server behind each kind of proxy, with a login carried through the proxy.
TEST(RealProxies, AiosmtpdTakesAnAuthenticatedMailThroughEachProxy) {
  if (!test::SmtpdAvailable()) GTEST_SKIP() << "aiosmtpd is not importable by /usr/bin/python3";
  test::SmtpdHarness::Options options;
  options.User = "alice";
  options.Password = "secret";
  options.RequireAuth = true;
  test::SmtpdHarness smtpd(options);
  auto dante = StartOrSkip(RealProxy::Dante);
  auto microsocks = StartOrSkip(RealProxy::Microsocks, "mailer", "pa55-word");
  auto tinyproxy = StartOrSkip(RealProxy::Tinyproxy, "tunnel-user", "tunnel-pass");
  // All three are started before this check, so each one that fails has already reported its own
  // reason.
  if (!dante || !microsocks || !tinyproxy) return;
  int tunnelPort = tinyproxy->Port();
  // The order of the rows matters: deliveries run one after another, and message i is later
  // compared with the name in row i.
  struct {
    const char* name;
    std::function<void(TTCPBlockSocket&)> configure;
  } routes[] = {
      {"danted", Socks(*dante)},
      {"microsocks", Socks(*microsocks, ST_Socks5, "mailer", "pa55-word")},
      {"tinyproxy",
       [tunnelPort](TTCPBlockSocket& s) {
         s.HTTPTunnelIP = "127.0.0.1";
         s.HTTPTunnelPort = std::to_string(tunnelPort);
         s.HTTPTunnelUser = "tunnel-user";
         s.HTTPTunnelPass = "tunnel-pass";
       }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    TSMTPSend smtp;
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = smtpd.PortText();
    smtp.Timeout = 10000;
    // This login is for the SMTP server and differs from those for the proxies, so the two can't
    // be mixed up unnoticed.
    smtp.UserName = "alice";
    smtp.Password = "secret";
    route.configure(smtp.Sock());
    ASSERT_TRUE(smtp.OpenSession())
        << smtp.Sock().LastErrorText() << " / " << smtp.ResultString() << "\n"
        << smtpd.ServerLog();
    // Makes sure that the login took place before any mail is handed over.
    EXPECT_TRUE(smtp.AuthDone());
    ASSERT_TRUE(smtp.DeclareSender("sender@example.test", 0)) << smtp.ResultString();
    ASSERT_TRUE(smtp.AddRecipient("rcpt@example.test")) << smtp.ResultString();
    // The route's name in the subject ties each stored message to the proxy it came through.
    ASSERT_TRUE(
        smtp.TransmitData(TStringList{std::string("Subject: via ") + route.name, "", "body"}))
        << smtp.ResultString();
    EXPECT_TRUE(smtp.CloseSession()) << smtp.ResultString();
  }
  auto messages = smtpd.WaitForMessages(3, 10000);
  // The count is asserted before the loop, because the loop uses the message index for the three
  // routes as well.
  ASSERT_EQ(messages.size(), 3u) << smtpd.ServerLog();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The server saw the mail login, not "mailer" or "tunnel-user", which belong to the proxies.
    EXPECT_EQ(messages[i].Login, "alice");
    EXPECT_EQ(messages[i].MailFrom, "sender@example.test");
    EXPECT_NE(messages[i].Content.find(std::string("Subject: via ") + routes[i].name),
              std::string::npos)
        << messages[i].Content;
  }
}

}  // namespace
}  // namespace qvx
