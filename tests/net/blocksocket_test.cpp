// Connecting, listening, errors, events, exceptions and the TLS-less layer.
#include "net/blocksocket.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/tcpsocket.h"
#include "tests/net/socket_fixture.h"
#include "tests/support/hosts_file.h"
#include "tests/support/raw_peer.h"

namespace qvx {
namespace {

using test::EventLog;
using test::RawConn;
using test::RawPeer;

// The byte counters at the end pin the wire traffic in both directions: "220 hello" plus CR LF is
// 11 bytes received, "EHLO me" plus CR LF is 9 sent. The line end counts although ReceiveLine
// strips it from its result.
TEST(Connect, LinesBothWaysOverIPv4AndIPv6) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // Written by the peer's callback through a reference, so it is declared before the peer and
    // outlives it.
    std::string got;
    RawPeer peer(
        [&](RawConn& c) {
          c.Send("220 hello\r\n");
          got = c.RecvUntil("\r\n", 2000);
        },
        address);
    TTCPBlockSocket s;
    s.ConvertLineEnd = true;
    s.ConnectTo(address, peer.PortText());
    ASSERT_EQ(s.LastErrorCode(), 0) << s.LastErrorText();
    EXPECT_EQ(s.UsesIPv6(), std::string(address) == "::1");
    EXPECT_EQ(s.RemoteAddressText(), address);
    EXPECT_EQ(s.RemotePortNumber(), peer.Port());
    EXPECT_EQ(s.LocalAddressText(), address);
    EXPECT_NE(s.LocalPortNumber(), 0);
    EXPECT_EQ(s.ConnectHost(), address);
    EXPECT_EQ(s.ReceiveLine(1000), "220 hello");
    s.SendText("EHLO me\r\n");
    EXPECT_EQ(s.LastErrorCode(), 0);
    // Join has to come before got is read, since the peer's callback fills it.
    peer.Join();
    EXPECT_EQ(got, "EHLO me\r\n");
    EXPECT_EQ(s.SentBytes(), 9);
    EXPECT_EQ(s.ReceivedBytes(), 11);
    s.CloseConnection();
    EXPECT_EQ(s.SocketHandle(), kInvalidSocket);
  }
}

// A failed connect still ends in HR_Connect, after HR_Error, so a hook can't take HR_Connect as a
// sign of success. OnAfterConnect is the one that stays silent on failure.
TEST(Connect, RefusedReportsEventsInOrder) {
  const std::string port = std::to_string(test::ClosedPort());
  TTCPBlockSocket s;
  EventLog log;
  // Attached before ConnectTo, because the expected list starts with the resolving events.
  log.Attach(s);
  bool afterConnect = false;
  s.OnAfterConnect = [&](TBlockSocket*) { afterConnect = true; };
  s.ConnectTo("127.0.0.1", port);
  EXPECT_EQ(s.LastErrorCode(), 10061);
  EXPECT_EQ(s.LastErrorText(), "Connection refused");
  EXPECT_FALSE(afterConnect);
  const std::vector<std::pair<THookSocketReason, std::string>> expected = {
      {HR_ResolvingBegin, "127.0.0.1:" + port},
      {HR_ResolvingEnd, "127.0.0.1:" + port},
      {HR_SocketCreate, "IPv4"},
      {HR_Error, "10061,Connection refused"},
      {HR_Connect, "127.0.0.1:" + port},
  };
  EXPECT_EQ(log.events, expected);
}

// With a ConnectionTimeout set, a refusal must be noticed when it arrives and not waited out: the
// bound of 1000 ms is well under the 3000 ms timeout. The socket must also be back in blocking
// mode on this failure path.
TEST(Connect, RefusedUnderConnectionTimeoutFailsAtOnce) {
  TTCPBlockSocket s;
  s.ConnectionTimeout = 3000;
  const auto start = std::chrono::steady_clock::now();
  s.ConnectTo("127.0.0.1", std::to_string(test::ClosedPort()));
  EXPECT_EQ(s.LastErrorCode(), 10061);
  EXPECT_LT(test::MsSince(start), 1000);
  EXPECT_FALSE(s.NonBlocking());
}

// The timed connect has to leave the socket blocking again, and the line read at the end shows
// that ordinary reads work afterwards.
TEST(Connect, ConnectionTimeoutPathConnectsAndRestoresBlockingMode) {
  RawPeer peer([](RawConn& c) {
    c.Send("hi\r\n");
    c.RecvAll(1000);
  });
  TTCPBlockSocket s;
  s.ConnectionTimeout = 1000;
  EventLog log;
  log.Attach(s);
  s.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(s.LastErrorCode(), 0) << s.LastErrorText();
  EXPECT_FALSE(s.NonBlocking());
  EXPECT_EQ(log.ValuesOf(HR_Error).size(), 0u);  // the in-progress code is no error
  EXPECT_EQ(s.ReceiveLine(1000), "hi");
}

TEST(Connect, UnresolvableHostCreatesNoSocket) {
  TTCPBlockSocket s;
  EventLog log;
  log.Attach(s);
  // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails on any
  // properly set up machine.
  s.ConnectTo("no-such-host.invalid", "25");
  EXPECT_EQ(s.LastErrorCode(), 11001);
  EXPECT_EQ(s.LastErrorText(), "Host not found");
  EXPECT_EQ(s.SocketHandle(), kInvalidSocket);
  EXPECT_TRUE(log.ValuesOf(HR_SocketCreate).empty());
  // A failed lookup still closes the resolving pair, with an empty address and port 0, while
  // HR_Connect repeats the host and port as the caller gave them.
  EXPECT_EQ(log.ValuesOf(HR_ResolvingEnd), std::vector<std::string>{":0"});
  EXPECT_EQ(log.ValuesOf(HR_Connect), std::vector<std::string>{"no-such-host.invalid:25"});
}

// A port text that names no port fails before the host is resolved (11001 would come from
// there) and before any socket exists. "P + 65536" once reached port P.
TEST(Connect, APortThatNamesNoPortIsRefusedBeforeAnythingIsResolved) {
  test::RawListener listener;
  // Cut to 16 bits this is the listener's own port: for port 40000 the text is "105536", and
  // 105536 - 65536 = 40000. A connect that truncated the number would therefore reach the
  // listener.
  const std::string wrapped = std::to_string(listener.Port() + 65536);
  for (const std::string& port : {std::string("0"), std::string("70000"), std::string("99999"),
                                  std::string("25x"), std::string("-1"), wrapped}) {
    // The unresolvable name must give 10022 just as the address does, which shows that the port is
    // judged before the lookup.
    for (const char* host : {"127.0.0.1", "no-such-host.invalid"}) {
      SCOPED_TRACE(std::string(host) + ":" + port);
      TTCPBlockSocket s;
      EventLog log;
      log.Attach(s);
      s.ConnectTo(host, port);
      EXPECT_EQ(s.LastErrorCode(), 10022);
      EXPECT_EQ(s.LastErrorText(), "Invalid argument");
      EXPECT_EQ(s.SocketHandle(), kInvalidSocket);
      // The list has no HR_SocketCreate, and it is compared whole, so an added event or a changed
      // order fails too. The brackets around ":" + port make a std::string first; two plain
      // character pointers could not be added.
      const std::vector<std::pair<THookSocketReason, std::string>> expected = {
          {HR_ResolvingBegin, host + (":" + port)},
          {HR_ResolvingEnd, ":0"},
          {HR_Error, "10022,Invalid argument"},
          {HR_Connect, host + (":" + port)},
      };
      EXPECT_EQ(log.events, expected);
    }
  }
  // Nobody may have connected during the loop; this is the check that catches a wrapped port.
  EXPECT_FALSE(listener.Accept(100).Valid());
  // To a bind, port 0 is any port.
  TTCPBlockSocket bound;
  // The system picks the port here, and LocalPortNumber must return the picked one, not the 0 that
  // was asked for.
  bound.BindTo("127.0.0.1", "0");
  EXPECT_EQ(bound.LastErrorCode(), 0);
  EXPECT_NE(bound.LocalPortNumber(), 0);
}

// Binding to the wildcard address with port 0 asks for nothing specific, so the call leaves no
// handle, no event and no error. The same port 0 with a concrete address does bind, as the Listen
// test relies on.
TEST(Connect, BindToWildcardOnFreshSocketDoesNothing) {
  TTCPBlockSocket s;
  EventLog log;
  log.Attach(s);
  s.BindTo("0.0.0.0", "0");
  EXPECT_EQ(s.SocketHandle(), kInvalidSocket);
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(s.LastErrorCode(), 0);
}

TEST(Listen, AcceptAndAdoptServeARawClient) {
  TTCPBlockSocket server;
  EventLog log;
  log.Attach(server);
  server.BindTo("127.0.0.1", "0");
  ASSERT_EQ(server.LastErrorCode(), 0);
  server.StartListening();
  ASSERT_EQ(server.LastErrorCode(), 0);
  // HR_Bind reports the requested port 0, so the port for the client has to be read back from the
  // socket.
  const int port = server.LocalPortNumber();
  ASSERT_NE(port, 0);
  EXPECT_EQ(log.ValuesOf(HR_Bind), std::vector<std::string>{"127.0.0.1:0"});
  EXPECT_EQ(log.ValuesOf(HR_Listen).size(), 1u);

  // The system completes the handshake for a listening socket by itself, so this connects before
  // AcceptClient is called and the test needs no second thread.
  RawConn client = test::RawConnect("127.0.0.1", port, 1000);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(server.WaitReadable(1000));
  const TSocket handle = server.AcceptClient();
  ASSERT_NE(handle, kInvalidSocket);
  // Accepting makes the listening socket report the client's address as its remote side, although
  // the connection itself is served through the returned handle.
  EXPECT_EQ(server.RemoteAddressText(), "127.0.0.1");
  EXPECT_EQ(log.ValuesOf(HR_Accept).size(), 1u);

  TTCPBlockSocket conn;
  // The accepted handle is served by a second socket object, which finds both end points from the
  // handle. Its local port is the listening port, as for any accepted TCP connection.
  conn.AdoptHandle(handle);
  EXPECT_EQ(conn.RemoteAddressText(), "127.0.0.1");
  EXPECT_EQ(conn.LocalPortNumber(), port);
  client.Send("ping\n");
  // Needed for the read below: the client ends its line with a lone LF, which counts as a line end
  // only with conversion on.
  conn.ConvertLineEnd = true;
  EXPECT_EQ(conn.ReceiveLine(1000), "ping");
  conn.SendText("pong\r\n");
  EXPECT_EQ(client.RecvUntil("\r\n", 1000), "pong\r\n");
}

TEST(Errors, RaiseExceptThrowsAfterTheErrorReport) {
  // The peer stays silent but connected for up to 1500 ms, far longer than the 200 ms read, so the
  // read ends in a timeout and not in a closed connection.
  RawPeer peer([](RawConn& c) { c.RecvAll(1500); });
  TTCPBlockSocket s;
  s.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(s.LastErrorCode(), 0);
  EventLog log;
  log.Attach(s);
  // Switched on only after the connect, so that a failed connect shows up in the ASSERT above and
  // not as an exception.
  s.RaiseExcept = true;
  try {
    s.ReceiveLine(200);
    FAIL() << "no exception";
  } catch (const ECorvaneError& e) {
    EXPECT_STREQ(e.what(), "Corvane TCP/IP Socket error 10060: Connection timed out");
    EXPECT_EQ(e.ErrorCode, 10060);
    EXPECT_EQ(e.ErrorMessage, "Connection timed out");
  }
  // The hook got the error exactly once even though the call left by an exception.
  EXPECT_EQ(log.ValuesOf(HR_Error), std::vector<std::string>{"10060,Connection timed out"});
  s.RaiseExcept = false;
  s.CloseConnection();
}

TEST(Errors, ResolveHelpersOfTheSocket) {
  TTCPBlockSocket s;
  EXPECT_EQ(s.ResolveFirst("no-such-host.invalid"), "0.0.0.0");
  EXPECT_EQ(s.ResolveService("smtp"), 25);
  // 68061 - 65536 = 2525, a usable port, so a truncated number would go unnoticed by the caller.
  EXPECT_EQ(s.ResolveService("68061"), 0);  // no port, not 68061 modulo 65536
  EXPECT_FALSE(s.LocalHostName().empty());

  // What localhost resolves to depends on the machine: the helpers list the resolver's answer,
  // while a connect takes IPv4 first on either kind.
  if (const std::string why = test::HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // An ASSERT that fails in here leaves only the lambda, not the whole test.
  test::ForEachHostsFile([](const test::THostsFile& hosts) {
    TTCPBlockSocket s;
    TStringList all;
    s.ResolveAll("localhost", all);
    ASSERT_EQ(all.Count(), hosts.LocalhostHasIPv6 ? 2u : 1u);
    EXPECT_TRUE(std::find(all.begin(), all.end(), "127.0.0.1") != all.end());
    // Without a family set, the first answer is whatever the resolver lists first, IPv6 included;
    // setting SF_IP4 below forces the IPv4 one.
    EXPECT_EQ(s.ResolveFirst("localhost"), all[0]);
    EXPECT_EQ(s.ReverseLookup("127.0.0.1"), "localhost");
    EXPECT_EQ(s.ReverseLookup(test::kIPv4OnlyName), "localhost");
    s.Family = SF_IP4;
    EXPECT_EQ(s.ResolveFirst("localhost"), "127.0.0.1");

    RawPeer peer([](RawConn& c) { c.Send("220 hi\r\n"); });
    // A new socket, because s is now limited to IPv4 and would not show which address a connect
    // prefers by itself.
    TTCPBlockSocket direct;
    direct.ConnectTo("localhost", peer.PortText());
    ASSERT_EQ(direct.LastErrorCode(), 0) << direct.LastErrorText();
    EXPECT_EQ(direct.RemoteAddressText(), "127.0.0.1");
    direct.CloseConnection();
  });
}

TEST(Tls, NoneLayerFailsTheHandshakeWithItsText) {
  RawPeer peer([](RawConn& c) { c.RecvAll(1000); });
  // The constructor takes a factory for the TLS layer, so one socket can have a layer other than
  // the default.
  TTCPBlockSocket s(&MakeTlsLayer<TSSLNone>);
  EXPECT_EQ(s.TlsLayer()->LibraryName(), "ssl_none");
  EXPECT_EQ(s.TlsLayer()->LibraryVersion(), "Without SSL support");
  EXPECT_EQ(s.TlsLayer()->OwnerSocket(), &s);
  s.ConnectTo("127.0.0.1", peer.PortText());
  ASSERT_EQ(s.LastErrorCode(), 0);
  EventLog log;
  // Attached after the connect, so the log holds only what the handshake reports.
  log.Attach(s);
  s.StartTlsClient();
  // The code 10091 has its own text in the general error table, "Network subsystem is unusable";
  // the socket must show the layer's text instead.
  EXPECT_EQ(s.LastErrorCode(), 10091);
  EXPECT_EQ(s.LastErrorText(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(log.ValuesOf(HR_Error),
            std::vector<std::string>{"10091,SSL/TLS support is not compiled!"});
  EXPECT_FALSE(s.TlsLayer()->TlsActive());
  // Plain traffic still works after the refused handshake.
  s.SendText("x");
  EXPECT_EQ(s.LastErrorCode(), 0);
}

TEST(Tls, BaseLayerAnswersEmptyValues) {
  TSSLNone layer(nullptr);
  char byte = 0;
  EXPECT_EQ(layer.ReadTls(&byte, 1), -1);
  EXPECT_EQ(layer.LastErrorCode(), -1);
  EXPECT_EQ(layer.LastErrorText(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(layer.PendingTls(), 0);
  EXPECT_EQ(layer.PeerSerial(), -1);
  EXPECT_EQ(layer.VerifyResult(), 1);
  EXPECT_FALSE(layer.MakeSelfSignedCert("x"));
  // Without a hook the certificate is accepted; with one, the hook's answer is returned as it is.
  EXPECT_TRUE(layer.AskVerifyHook());
  layer.OnVerifyCert = [](TCustomSSL*) { return false; };
  EXPECT_FALSE(layer.AskVerifyHook());
}

// Each copied setting gets its own value, so that two fields swapped in CopySettings would show. A
// setting added to the copy needs a line in both halves of this test.
TEST(Tls, CopySettingsCopiesTheListAndLeavesStateAlone) {
  TSSLNone from(nullptr);
  from.Username = "u";
  from.Password = "p";
  from.VerifyCert = false;
  from.SSLType = LT_TLSv1;
  from.KeyPassword = "k";
  from.Ciphers = "HIGH";
  from.CertificateFile = "c.pem";
  from.PrivateKeyFile = "k.pem";
  from.CertCAFile = "ca.pem";
  from.CertCA = "ca";
  from.TrustCertificate = "t";
  from.TrustCertificateFile = "t.pem";
  from.Certificate = "der";
  from.PrivateKey = "kder";
  from.PFX = "pfx";
  from.PFXfile = "f.p12";
  from.CertComplianceLevel = 3;
  from.SNIHost = "mail.example";
  // The one setting here that must stay behind: the target keeps its empty value.
  from.SSHChannelType = "not copied";
  TSSLNone to(nullptr);
  to.ConnectTls();  // leaves an error behind
  to.CopySettings(from);
  EXPECT_EQ(to.Username, "u");
  EXPECT_EQ(to.Password, "p");
  EXPECT_FALSE(to.VerifyCert);
  EXPECT_EQ(to.SSLType, LT_TLSv1);
  EXPECT_EQ(to.KeyPassword, "k");
  EXPECT_EQ(to.Ciphers, "HIGH");
  EXPECT_EQ(to.CertificateFile, "c.pem");
  EXPECT_EQ(to.PrivateKeyFile, "k.pem");
  EXPECT_EQ(to.CertCAFile, "ca.pem");
  EXPECT_EQ(to.CertCA, "ca");
  EXPECT_EQ(to.TrustCertificate, "t");
  EXPECT_EQ(to.TrustCertificateFile, "t.pem");
  EXPECT_EQ(to.Certificate, "der");
  EXPECT_EQ(to.PrivateKey, "kder");
  EXPECT_EQ(to.PFX, "pfx");
  EXPECT_EQ(to.PFXfile, "f.p12");
  EXPECT_EQ(to.CertComplianceLevel, 3);
  EXPECT_EQ(to.SNIHost, "mail.example");
  EXPECT_EQ(to.SSHChannelType, "");
  // The code left by ConnectTls survives the copy; no call was made on the source that could have
  // set it there.
  EXPECT_EQ(to.LastErrorCode(), -1);
  EXPECT_FALSE(to.TlsActive());
}

TEST(Tls, DefaultClassChoosesTheLayer) {
  struct Marked : TSSLNone {
    using TSSLNone::TSSLNone;
    std::string LibraryName() override { return "marked"; }
  };
  const TSSLClass saved = DefaultTlsClass;
  DefaultTlsClass = &MakeTlsLayer<Marked>;
  TTCPBlockSocket s;
  // The default is global, so it is put back at once for the other tests. The socket chose its
  // layer while it was constructed and keeps it, which the check below relies on.
  DefaultTlsClass = saved;
  EXPECT_EQ(s.TlsLayer()->LibraryName(), "marked");
}

}  // namespace
}  // namespace qvx
