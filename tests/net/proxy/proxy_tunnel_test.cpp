// HTTP CONNECT tunnels through scripted proxies: the exact request, the grant with the
// destination's first bytes in the same packet, refusals, silent and endless proxies.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/errors.h"
#include "net/tcpsocket.h"
#include "tests/support/fake_proxy.h"

namespace qvx {
namespace {

using test::ProxyStep;
using test::ScriptedProxy;
using test::Trickled;

std::unique_ptr<TTCPBlockSocket> TunnelSocket(const ScriptedProxy& proxy) {
  auto sock = std::make_unique<TTCPBlockSocket>();
  sock->HTTPTunnelIP = "127.0.0.1";
  sock->HTTPTunnelPort = std::to_string(proxy.Port());
  sock->HTTPTunnelTimeout = 3000;
  return sock;
}

long MsSince(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

TEST(HttpTunnel, GrantFollowedByTheGreetingInOnePacket) {
  ScriptedProxy proxy(
      {ProxyStep::Until("\r\n\r\n"),
       ProxyStep::Send("HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n"
                       "220 destination ready\r\n")});
  auto sock = TunnelSocket(proxy);
  sock->HTTPTunnelUser = "alice";
  sock->HTTPTunnelPass = "open sesame";
  sock->ConnectTo("mail.example", "submission");
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_TRUE(sock->TunnelActive());
  EXPECT_EQ(sock->TunnelPeerIP(), "mail.example");
  EXPECT_EQ(sock->TunnelPeerPort(), "587");
  EXPECT_EQ(sock->RemoteAddressText(), "mail.example");
  EXPECT_EQ(sock->RemotePortNumber(), 587);
  EXPECT_EQ(sock->ReceiveLine(2000), "220 destination ready");
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  EXPECT_EQ(proxy.Received(),
            "CONNECT mail.example:587 HTTP/1.0\r\n"
            "Proxy-Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n"
            "\r\n");
}

TEST(HttpTunnel, Ipv6HostIsBracketedAndNoAuthorizationWithoutUser) {
  ScriptedProxy proxy(
      {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.1 204 ok\n\n220 hi\n")});
  auto sock = TunnelSocket(proxy);
  sock->ConvertLineEnd = true;
  sock->ConnectTo("2001:db8::25", "25");
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_EQ(sock->TunnelPeerIP(), "[2001:db8::25]");
  EXPECT_EQ(sock->ReceiveLine(2000), "220 hi");
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  EXPECT_EQ(proxy.Received(), "CONNECT [2001:db8::25]:25 HTTP/1.0\r\n\r\n");
}

// Replies that do not grant the tunnel: 10061 without a socket error, its text saying what the
// proxy answered, else the socket's error.
TEST(HttpTunnel, RefusalsAndBrokenRepliesEndWithACode) {
  struct {
    const char* name;
    std::vector<ProxyStep> script;
    int32_t code;
    const char* text;  // for 10061
  } cases[] = {
      {"407",
       {ProxyStep::Until("\r\n\r\n"),
        ProxyStep::Send("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                        "realm=\"x\"\r\n"
                        "\r\n<html>body</html>\n")},
       WSAECONNREFUSED,
       "the HTTP proxy refused the tunnel (\"HTTP/1.0 407 Proxy Authentication Required\")"},
      {"403 then close",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.0 403 Forbidden\r\n\r\n"),
        ProxyStep::Hangup()},
       WSAECONNREFUSED,
       "the HTTP proxy refused the tunnel (\"HTTP/1.0 403 Forbidden\")"},
      {"no status line",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("Server: odd\r\n\r\n")},
       WSAECONNREFUSED,
       "the HTTP proxy sent an invalid reply"},
      {"status line too short",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.0 2\r\n\r\n")},
       WSAECONNREFUSED,
       "the HTTP proxy sent an invalid reply"},
      {"closed before any reply",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Hangup()},
       WSAECONNRESET,
       ""},
      {"closed mid-head",
       {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.0 200 OK\r\nVia: x"),
        ProxyStep::Hangup()},
       WSAECONNRESET,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    auto sock = TunnelSocket(proxy);
    auto t0 = std::chrono::steady_clock::now();
    sock->ConnectTo("mail.example", "25");
    EXPECT_EQ(sock->LastErrorCode(), c.code) << sock->LastErrorText();
    EXPECT_LT(MsSince(t0), 2500);
    if (c.code == WSAECONNREFUSED) {
      EXPECT_EQ(sock->LastErrorText(), c.text);
    }
    EXPECT_FALSE(sock->TunnelActive());
    sock->CloseConnection();
  }
}

TEST(HttpTunnel, SilentProxyEndsWithinTheTunnelTimeout) {
  ScriptedProxy proxy({ProxyStep::Until("\r\n\r\n"), ProxyStep::Send("HTTP/1.0 200 OK\r\n"),
                       ProxyStep::Quiet(5000)});
  auto sock = TunnelSocket(proxy);
  sock->HTTPTunnelTimeout = 300;
  auto t0 = std::chrono::steady_clock::now();
  sock->ConnectTo("mail.example", "25");
  long ms = MsSince(t0);
  EXPECT_EQ(sock->LastErrorCode(), WSAETIMEDOUT);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2000);
  EXPECT_FALSE(sock->TunnelActive());  // granted by the status line, but the head never ended
  sock->CloseConnection();
}

// A proxy that never ends its head (endless header lines, or one endless line) is cut off.
TEST(HttpTunnel, EndlessReplyHeadIsBounded) {
  std::string manyHeaders = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < 200; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": y\r\n";
  std::string endlessLine = "HTTP/1.0 200 OK\r\nX-Long: " + std::string(20000, 'z');
  struct {
    const char* name;
    std::string reply;
    int32_t code;
  } cases[] = {{"too many header lines", manyHeaders, WSAECONNREFUSED},
               {"endless header line", endlessLine, WSAENOBUFS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(
        {ProxyStep::Until("\r\n\r\n"), ProxyStep::Send(c.reply), ProxyStep::Quiet(3000)});
    auto sock = TunnelSocket(proxy);
    sock->ConnectTo("mail.example", "25");
    EXPECT_EQ(sock->LastErrorCode(), c.code) << sock->LastErrorText();
    EXPECT_FALSE(sock->TunnelActive());
    EXPECT_EQ(sock->MaxLineLength, 0);  // the socket's own setting is restored
    sock->CloseConnection();
  }
}

// What would end or split the request line or a header, or send the proxy to no port.
TEST(HttpTunnel, UnsendableValuesAreRefusedBeforeAnythingIsSent) {
  struct {
    const char* name;
    std::string host, user, pass;
    std::string port = "25";
  } cases[] = {
      {"CR LF in host", "mail.example:25 HTTP/1.0\r\nX-Evil: 1\r\n\r\nGET / HTTP/1.0", "", ""},
      {"LF in host", "mail.example\nX: y", "", ""},
      {"CR in user", "mail.example", "alice\r", "pw"},
      {"LF in password", "mail.example", "alice", "pw\nX-Evil: 1"},
      {"NUL in password", "mail.example", "alice", std::string("pw\0x", 4)},
      {"NUL in host", std::string("mail.example\0.evil", 18), "", ""},
      {"space in host", "mail.example:25 HTTP/1.1", "", ""},
      {"tab in host", "mail.example\t", "", ""},
      {"port 0", "mail.example", "", "", "0"},
      {"port 68061", "mail.example", "", "", "68061"},
      {"port 25x", "mail.example", "", "", "25x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({ProxyStep::ReadN(1)}, false, 300, 100);
    auto sock = TunnelSocket(proxy);
    sock->HTTPTunnelUser = c.user;
    sock->HTTPTunnelPass = c.pass;
    sock->ConnectTo(c.host, c.port);
    EXPECT_EQ(sock->LastErrorCode(), WSAEINVAL);
    EXPECT_EQ(sock->LastErrorText(), "Invalid argument");
    EXPECT_FALSE(sock->TunnelActive());
    proxy.WaitDone(2000);
    EXPECT_EQ(proxy.Received(), "");
  }
}

// With ConnectionTimeout set, the whole negotiation ends within it whatever the per-read limits
// (SocksTimeout 60 s and HTTPTunnelTimeout 30 s here), also when the proxy keeps trickling.
TEST(ProxyBound, ConnectionTimeoutEndsTheWholeNegotiation) {
  const std::string socks5Grant("\x05\x00\x00\x01\x0a\x00\x00\x01\x00\x19", 10);
  const std::string socks4Grant("\x00\x5a\x00\x19\x0a\x00\x00\x01", 8);
  const std::vector<ProxyStep> socks5Head = {
      ProxyStep::ReadN(3), ProxyStep::Send(std::string("\x05\x00", 2)), ProxyStep::ReadN(19)};
  const struct {
    const char* name;
    bool socks;
    TSocksType type;
    std::vector<ProxyStep> script;
  } cases[] = {
      {"SOCKS 5 silent", true, ST_Socks5, {ProxyStep::ReadN(3), ProxyStep::Quiet(5000)}},
      {"SOCKS 5 trickling", true, ST_Socks5, Trickled(socks5Head, socks5Grant, 300)},
      {"SOCKS 4 trickling", true, ST_Socks4, Trickled({ProxyStep::ReadN(9)}, socks4Grant, 300)},
      {"HTTP silent", false, ST_Socks5, {ProxyStep::Until("\r\n\r\n"), ProxyStep::Quiet(5000)}},
      {"HTTP trickling", false, ST_Socks5,
       Trickled({ProxyStep::Until("\r\n\r\n")}, "HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    TTCPBlockSocket sock;
    (c.socks ? sock.SocksIP : sock.HTTPTunnelIP) = "127.0.0.1";
    (c.socks ? sock.SocksPort : sock.HTTPTunnelPort) = std::to_string(proxy.Port());
    sock.SocksType = c.type;
    sock.ConnectionTimeout = 800;
    const auto t0 = std::chrono::steady_clock::now();
    sock.ConnectTo("192.0.2.10", "25");
    const long ms = MsSince(t0);
    EXPECT_EQ(sock.LastErrorCode(), WSAETIMEDOUT) << sock.LastErrorText();
    EXPECT_GE(ms, 700);
    EXPECT_LT(ms, 2500);
    EXPECT_FALSE(sock.TunnelActive());
    sock.CloseConnection();
  }

  // The bound is lifted once the proxy has granted: the destination may take its time.
  ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send(std::string("\x05\x00", 2)),
                       ProxyStep::ReadN(10), ProxyStep::Send(socks5Grant), ProxyStep::Quiet(800),
                       ProxyStep::Send("220 late\r\n")});
  TTCPBlockSocket sock;
  sock.SocksIP = "127.0.0.1";
  sock.SocksPort = std::to_string(proxy.Port());
  sock.ConnectionTimeout = 500;
  sock.ConnectTo("192.0.2.10", "25");
  ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
  EXPECT_EQ(sock.ReceiveLine(3000), "220 late");
  sock.CloseConnection();
}

// After a proxied connection the same socket connects directly: the getters must describe the
// new connection, not the old proxied destination.
TEST(ProxyState, DirectConnectionAfterAProxiedOneReportsItsOwnPeer) {
  test::GreetingPeer peer;
  for (bool viaSocks : {false, true}) {
    SCOPED_TRACE(viaSocks ? "after SOCKS" : "after tunnel");
    std::vector<ProxyStep> script =
        viaSocks ? std::vector<ProxyStep>{ProxyStep::ReadN(3),
                                          ProxyStep::Send(std::string("\x05\x00", 2)),
                                          ProxyStep::ReadN(19),
                                          ProxyStep::Send(std::string(
                                              "\x05\x00\x00\x01\x0a\x00\x00\x01\x00\x19", 10))}
                 : std::vector<ProxyStep>{ProxyStep::Until("\r\n\r\n"),
                                          ProxyStep::Send("HTTP/1.0 200 OK\r\n\r\n")};
    ScriptedProxy proxy(script);
    TTCPBlockSocket sock;
    (viaSocks ? sock.SocksIP : sock.HTTPTunnelIP) = "127.0.0.1";
    (viaSocks ? sock.SocksPort : sock.HTTPTunnelPort) = std::to_string(proxy.Port());
    sock.ConnectTo("mail.example", "25");
    ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
    EXPECT_EQ(sock.RemoteAddressText(), "mail.example");
    sock.CloseConnection();

    sock.SocksIP.clear();
    sock.HTTPTunnelIP.clear();
    sock.ConnectTo("127.0.0.1", std::to_string(peer.Port()));
    ASSERT_EQ(sock.LastErrorCode(), 0) << sock.LastErrorText();
    EXPECT_FALSE(sock.SocksActive());
    EXPECT_FALSE(sock.TunnelActive());
    EXPECT_EQ(sock.RemoteAddressText(), "127.0.0.1");
    EXPECT_EQ(sock.RemotePortNumber(), peer.Port());
    EXPECT_EQ(sock.ReceiveLine(2000), "220 peer ready");
    sock.CloseConnection();
  }
}

}  // namespace
}  // namespace qvx
