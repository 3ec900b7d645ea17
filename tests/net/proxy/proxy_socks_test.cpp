// SOCKS 4, 4a and 5 through scripted proxies: exact request bytes, replies of every address
// form, refusals, cut and silent replies, listening and accepting through the proxy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/errors.h"
#include "net/ssl.h"
#include "net/tcpsocket.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/hosts_file.h"

namespace qvx {
namespace {

using test::ProxyStep;
using test::ScriptedProxy;

// Takes ints so that values above 127 and embedded zero bytes can be listed plainly; a C string
// literal would stop at the first zero. Each value should lie in 0 to 255, since the cast to char
// keeps one byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// High byte first, the order SOCKS uses on the wire: 587 is 0x024B and becomes the bytes 2 and
// 0x4B. The masks drop whatever lies above 16 bits.
std::string Port16(int port) {
  return Bytes({(port >> 8) & 0xFF, port & 0xFF});
}

const std::string kGreeting = "220 destination ready\r\n";
// Version 5, one method offered, method 0 (no login). A socket without a user name opens with
// these three bytes, which is why those scripts start with ReadN(3).
const std::string kNoAuthGreet = Bytes({5, 1, 0});
const std::string kGrantIPv4 = Bytes({5, 0, 0, 1, 10, 1, 2, 3}) + Port16(4321);

// The proxy has to exist first, because its port is read here. Tests also declare the proxy before
// the socket, so the socket is destroyed first. The 3000 ms timeout is the yardstick for the time
// limits checked further down.
std::unique_ptr<TTCPBlockSocket> SocksSocket(const ScriptedProxy& proxy,
                                             TSocksType type = ST_Socks5) {
  auto sock = std::make_unique<TTCPBlockSocket>();
  sock->SocksIP = "127.0.0.1";
  sock->SocksPort = std::to_string(proxy.Port());
  sock->SocksType = type;
  sock->SocksTimeout = 3000;
  return sock;
}

// Uses the steady clock so that a change of the system time during a test cannot distort the
// measured wait.
long MsSince(std::chrono::steady_clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

// SOCKS 5 replies of each address form, with the destination's greeting in the same packet:
// the socket must take exactly the reply and leave the greeting for the protocol on top.
struct Socks5ReplyCase {
  const char* name;
  // Only the answer to the connect request. The test sends the method answer before it and appends
  // the destination's greeting itself.
  std::string reply;
  std::string boundIP;
  std::string boundPort;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of a dump of the struct's bytes.
void PrintTo(const Socks5ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class Socks5ReplyForms : public ::testing::TestWithParam<Socks5ReplyCase> {};

TEST_P(Socks5ReplyForms, ConnectsAndKeepsTheGreetingThatFollowsTheReply) {
  const Socks5ReplyCase& c = GetParam();
  // Connect request by name: type 3, then a length byte that must match the text, 12 for
  // "mail.example". With the port it comes to 5 + 12 + 2 = 19 bytes.
  const std::string request = Bytes({5, 1, 0, 3, 12}) + "mail.example" + Port16(25);
  // The reply and the greeting go out in one Send, so a socket that reads more than the reply's
  // own length would swallow the start of the greeting, and ReceiveLine below would fail.
  ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})),
                       ProxyStep::ReadN(request.size()), ProxyStep::Send(c.reply + kGreeting)});
  auto sock = SocksSocket(proxy);
  sock->ConnectTo("mail.example", "25");
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_TRUE(sock->SocksActive());
  EXPECT_EQ(sock->SocksReplyCode(), 0);
  EXPECT_EQ(sock->SocksBoundIP(), c.boundIP);
  EXPECT_EQ(sock->SocksBoundPort(), c.boundPort);
  // The peer is reported as the name given to ConnectTo; the address in the proxy's reply appears
  // only as the bound address.
  EXPECT_EQ(sock->SocksPeerIP(), "mail.example");
  EXPECT_EQ(sock->SocksPeerPort(), "25");
  // While SOCKS is active the getters describe the proxied connection, not the proxy's.
  EXPECT_EQ(sock->LocalAddressText(), c.boundIP);
  // std::stoi throws on text that is not a number, so each case's boundPort must be numeric even
  // where boundIP is empty.
  EXPECT_EQ(sock->LocalPortNumber(), std::stoi(c.boundPort));
  EXPECT_EQ(sock->RemoteAddressText(), "mail.example");
  EXPECT_EQ(sock->RemotePortNumber(), 25);
  // This is the check that the reply was measured correctly: one byte too many or too few taken
  // earlier would change this line.
  EXPECT_EQ(sock->ReceiveLine(2000), "220 destination ready");
  EXPECT_EQ(sock->LastErrorCode(), 0);
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  EXPECT_EQ(proxy.Received(), kNoAuthGreet + request);
}

// The four replies differ in length (10, 22, 20 and 7 bytes), so the socket has to work out the
// end from the type byte and, for names, the length byte. EmptyName has length 0: the address is
// empty, yet the port 7 must still be read from the two bytes that follow. The lambda turns the
// case name into part of the test name, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    AddressForms, Socks5ReplyForms,
    ::testing::Values(Socks5ReplyCase{"IPv4", kGrantIPv4, "10.1.2.3", "4321"},
                      Socks5ReplyCase{"IPv6",
                                      Bytes({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
                                             0, 0, 0, 0, 0,    0,    0,    0,    0, 1}) +
                                          Port16(65535),
                                      "2001:db8::1", "65535"},
                      Socks5ReplyCase{"Name", Bytes({5, 0, 0, 3, 13}) + "relay.example" + Port16(1),
                                      "relay.example", "1"},
                      Socks5ReplyCase{"EmptyName", Bytes({5, 0, 0, 3, 0}) + Port16(7), "", "7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The request's address part for each host form.
struct RequestCase {
  const char* name;
  TSocksType type;
  // Matters for SOCKS 4 only, where the user id is part of the request itself; the test clears it
  // for SOCKS 5.
  std::string user;
  std::string host;
  // Text as handed to ConnectTo. It may be a service name: "smtp" has to arrive at the proxy as
  // port 25.
  std::string port;
  std::string request;  // everything after the greeting (SOCKS 5) or the whole request (SOCKS 4)
  std::string reply;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class SocksRequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SocksRequestBytes, SendsTheExactRequest) {
  const RequestCase& c = GetParam();
  // SOCKS 5 needs the method exchange before the request, while SOCKS 4 starts with the request,
  // so the first two steps are added for SOCKS 5 alone.
  std::vector<ProxyStep> script;
  if (c.type == ST_Socks5) script = {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0}))};
  script.push_back(ProxyStep::ReadN(c.request.size()));
  script.push_back(ProxyStep::Send(c.reply + kGreeting));
  ScriptedProxy proxy(script);
  auto sock = SocksSocket(proxy, c.type);
  sock->SocksUsername = c.user;
  // A user name would make the socket offer a second method and send a four-byte greeting, which
  // would match neither ReadN(3) nor kNoAuthGreet.
  if (c.type == ST_Socks5) sock->SocksUsername.clear();
  sock->ConnectTo(c.host, c.port);
  EXPECT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_EQ(sock->ReceiveLine(2000), "220 destination ready");
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  // Compares everything the proxy read, so extra, missing or reordered bytes anywhere in the
  // exchange fail the test.
  EXPECT_EQ(proxy.Received(), (c.type == ST_Socks5 ? kNoAuthGreet : std::string()) + c.request);
}

// SOCKS 4 replies have a fixed 8 bytes and put the port before the address: a zero, status 0x5A
// for granted, port 0x1234 (4660), then 192.0.2.7.
const std::string kSocks4Grant = Bytes({0, 0x5A, 0x12, 0x34, 192, 0, 2, 7});

// In Socks4aNoUser the fifth byte after the port is the terminator of an empty user id; it must be
// sent even without a user, or the proxy would take the host name for the user id. Socks5Name255
// is the longest name its single length byte can describe, giving a request of 4 + 1 + 255 + 2 =
// 262 bytes. Address literals travel as binary types 1 and 4, not as names.
INSTANTIATE_TEST_SUITE_P(
    Forms, SocksRequestBytes,
    ::testing::Values(
        RequestCase{"Socks4IPv4", ST_Socks4, "alice", "192.0.2.10", "587",
                    Bytes({4, 1}) + Port16(587) + Bytes({192, 0, 2, 10}) + "alice" + Bytes({0}),
                    kSocks4Grant},
        // 4a: address 0.0.0.1, then the user id, then the name, each NUL-terminated.
        RequestCase{"Socks4aName", ST_Socks4, "alice", "mail.example", "25",
                    Bytes({4, 1}) + Port16(25) + Bytes({0, 0, 0, 1}) + "alice" + Bytes({0}) +
                        "mail.example" + Bytes({0}),
                    kSocks4Grant},
        RequestCase{"Socks4aNoUser", ST_Socks4, "", "mx.example", "smtp",
                    Bytes({4, 1}) + Port16(25) + Bytes({0, 0, 0, 1, 0}) + "mx.example" + Bytes({0}),
                    kSocks4Grant},
        RequestCase{"Socks5IPv4", ST_Socks5, "", "192.0.2.10", "25",
                    Bytes({5, 1, 0, 1, 192, 0, 2, 10}) + Port16(25), kGrantIPv4},
        RequestCase{
            "Socks5IPv6", ST_Socks5, "", "2001:db8::25", "465",
            Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x25}) +
                Port16(465),
            kGrantIPv4},
        RequestCase{"Socks5Name255", ST_Socks5, "", std::string(255, 'a'), "25",
                    Bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + Port16(25), kGrantIPv4}),
    [](const auto& info) { return std::string(info.param.name); });

// With SocksResolver off the request carries the address this machine resolves the name to:
// the one a direct connection would take (PreferIP4), and for SOCKS 4, which carries IPv4
// only, an IPv4 one or none at all.
TEST(SocksRequest, ResolverOffSendsTheLocallyResolvedAddress) {
  // The expected addresses depend on known entries in the hosts file, so the test is skipped with
  // the reason where those cannot be set up.
  if (const std::string why = test::HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The leading 1 and the leading 4 of the next strings are SOCKS 5 address types. SOCKS 4 has no
  // such byte, so its row spells out the bare four bytes.
  const std::string v4 = Bytes({1, 127, 0, 0, 1});
  const std::string v6 = Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string v6Only =
      Bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x25});
  test::ForEachHostsFile([&](const test::THostsFile& hosts) {
    const struct {
      const char* name;
      TSocksType type;
      bool preferIP4;
      std::string host;
      std::string address;  // SOCKS 5: type byte and address; SOCKS 4: the four bytes
      int32_t code;         // not 0: refused before the proxy is contacted
    } cases[] = {
        {"5, IPv4 first", ST_Socks5, true, "localhost", v4, 0},
        {"5, IPv6 first", ST_Socks5, false, "localhost", hosts.LocalhostHasIPv6 ? v6 : v4, 0},
        {"5, a name with IPv6 only", ST_Socks5, true, test::kIPv6OnlyName, v6Only, 0},
        {"4 takes IPv4 whatever is preferred", ST_Socks4, false, "localhost", Bytes({127, 0, 0, 1}),
         0},
        {"4, a name without IPv4", ST_Socks4, true, test::kIPv6OnlyName, "", WSANO_DATA},
        {"4, an unknown name", ST_Socks4, true, "no-such-host.invalid", "", WSAHOST_NOT_FOUND},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const bool five = c.type == ST_Socks5;
      // The two versions order the fields differently: SOCKS 5 puts the address before the port,
      // SOCKS 4 the port before the address, followed here by the NUL of an empty user id.
      const std::string request = five ? Bytes({5, 1, 0}) + c.address + Port16(25)
                                       : Bytes({4, 1}) + Port16(25) + c.address + Bytes({0});
      std::vector<ProxyStep> script;
      if (five) script = {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0}))};
      // A refused case should send nothing, so the script waits for a single byte: should the
      // socket send something after all, it shows up in Received below.
      script.push_back(ProxyStep::ReadN(c.code == 0 ? request.size() : 1));
      script.push_back(ProxyStep::Send(five ? kGrantIPv4 : kSocks4Grant));
      ScriptedProxy proxy(script, false, c.code == 0 ? 5000 : 300, 100);
      auto sock = SocksSocket(proxy, c.type);
      sock->SocksResolver = false;
      sock->PreferIP4 = c.preferIP4;
      sock->ConnectTo(c.host, "25");
      EXPECT_EQ(sock->LastErrorCode(), c.code) << sock->LastErrorText();
      if (c.code == 0) {
        // The caller's name stays the peer's name.
        EXPECT_EQ(sock->RemoteAddressText(), c.host);
      } else {
        // The text is that of the plain socket error, since the failure came from resolving the
        // name here and not from an answer of the proxy.
        EXPECT_EQ(sock->LastErrorText(), SocketErrorText(c.code));
      }
      sock->CloseConnection();
      // The result is not asserted, because in the refused cases ReadN(1) never gets its byte. The
      // check that counts is the comparison of the received bytes.
      proxy.WaitDone(5000);
      EXPECT_EQ(proxy.Received(),
                c.code != 0 ? std::string() : (five ? kNoAuthGreet : std::string()) + request);
    }
  });
}

// The SOCKS 5 counterpart of the unknown-name row above: the name is resolved before the method
// greeting, so not even those three bytes go out.
TEST(SocksRequest, ResolverOffWithAnUnknownNameSendsNothing) {
  ScriptedProxy proxy({ProxyStep::ReadN(1)}, false, 300, 100);
  auto sock = SocksSocket(proxy);
  sock->SocksResolver = false;
  sock->ConnectTo("no-such-host.invalid", "25");
  EXPECT_EQ(sock->LastErrorCode(), WSAHOST_NOT_FOUND);
  proxy.WaitDone(2000);
  EXPECT_EQ(proxy.Received(), "");
}

TEST(SocksAuth, SendsRfc1929CredentialsWhenThePasswordMethodIsChosen) {
  // Version 1 of the login exchange, then each value behind its own length byte: 1 + 1 + 5 + 1 + 6
  // = 14 bytes.
  const std::string auth = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret";
  const std::string request = Bytes({5, 1, 0, 1, 192, 0, 2, 10}) + Port16(25);
  // With a user name set the greeting grows to four bytes, as two methods are offered. The answer
  // 5, 2 picks the password method; only then are the credentials sent, and the connect request
  // must wait until status 0 has come back.
  ScriptedProxy proxy({ProxyStep::ReadN(4), ProxyStep::Send(Bytes({5, 2})),
                       ProxyStep::ReadN(auth.size()), ProxyStep::Send(Bytes({1, 0})),
                       ProxyStep::ReadN(request.size()), ProxyStep::Send(kGrantIPv4)});
  auto sock = SocksSocket(proxy);
  sock->SocksUsername = "alice";
  sock->SocksPassword = "s3cret";
  sock->ConnectTo("192.0.2.10", "25");
  EXPECT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_TRUE(sock->SocksActive());
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  // Both methods are offered, password (2) ahead of no login (0), so a proxy that wants no login
  // can still be used.
  EXPECT_EQ(proxy.Received(), Bytes({5, 2, 2, 0}) + auth + request);
}

// Refusals without a socket error become 10091, their text saying what the proxy did; the
// proxy's status byte stays readable.
struct RefusalCase {
  const char* name;
  TSocksType type;
  // Sets a user name and password, which lengthens the greeting from three to four bytes; the
  // case's script has to read accordingly.
  bool withUser;
  std::vector<ProxyStep> script;
  // Expected SocksReplyCode: 0 when the exchange failed before the request was answered, the
  // proxy's own status byte when it refused the request, and -1 when its answer was malformed.
  int32_t replyCode;
  const char* text;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class SocksRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SocksRefusals, FailWithCode10091) {
  const RefusalCase& c = GetParam();
  ScriptedProxy proxy(c.script);
  auto sock = SocksSocket(proxy, c.type);
  if (c.withUser) {
    sock->SocksUsername = "alice";
    sock->SocksPassword = "wrong";
  }
  sock->ConnectTo("192.0.2.10", "25");
  EXPECT_EQ(sock->LastErrorCode(), WSASYSNOTREADY);
  EXPECT_EQ(sock->LastErrorText(), c.text);
  EXPECT_EQ(sock->SocksReplyCode(), c.replyCode);
  // Holds for the cases that end during the method or login exchange; for the others the test
  // makes no statement about SocksActive.
  if (c.replyCode == 0) {
    EXPECT_FALSE(sock->SocksActive());
  }
}

const std::string kReq5 = Bytes({5, 1, 0, 1, 192, 0, 2, 10}) + Port16(25);

// The lengths read follow from the values sent: 13 for the login is 1 + 1 + 5 ("alice") + 1 + 5
// ("wrong"), and 9 for SOCKS 4 is 2 + 2 + 4 and the NUL of an empty user id. A method answer of
// 0xFF means none is acceptable and has its own text, while 0x7F names a method that was never
// offered and counts as invalid. UnknownAddressType and Socks4BadReplyVersion carry a success
// status, yet must still fail because the rest of the reply does not fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocksRefusals,
    ::testing::Values(
        RefusalCase{"NoAcceptableMethod",
                    ST_Socks5,
                    false,
                    {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0xFF}))},
                    0,
                    "the SOCKS proxy accepts none of the login methods offered"},
        RefusalCase{"MethodNotOffered",
                    ST_Socks5,
                    false,
                    {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0x7F}))},
                    0,
                    "the SOCKS proxy sent an invalid reply"},
        RefusalCase{"WrongVersionInGreeting",
                    ST_Socks5,
                    false,
                    {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({4, 0}))},
                    0,
                    "the SOCKS proxy sent an invalid reply"},
        RefusalCase{"CredentialsRejected",
                    ST_Socks5,
                    true,
                    {ProxyStep::ReadN(4), ProxyStep::Send(Bytes({5, 2})), ProxyStep::ReadN(13),
                     ProxyStep::Send(Bytes({1, 1}))},
                    0,
                    "the SOCKS proxy refused the user name or password"},
        RefusalCase{
            "ConnectionRefusedByTarget",
            ST_Socks5,
            false,
            {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(kReq5.size()),
             ProxyStep::Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
            5,
            "the SOCKS proxy refused the request: connection refused (reply 0x05)"},
        RefusalCase{
            "UnknownAddressType",
            ST_Socks5,
            false,
            {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(kReq5.size()),
             ProxyStep::Send(Bytes({5, 0, 0, 9, 1, 2, 3, 4, 0, 25}))},
            -1,
            "the SOCKS proxy sent an invalid reply"},
        RefusalCase{"Socks4Rejected",
                    ST_Socks4,
                    false,
                    {ProxyStep::ReadN(9), ProxyStep::Send(Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}))},
                    0x5B,
                    "the SOCKS proxy refused the request: request rejected or failed (reply 0x5b)"},
        RefusalCase{"Socks4BadReplyVersion",
                    ST_Socks4,
                    false,
                    {ProxyStep::ReadN(9), ProxyStep::Send(Bytes({4, 0x5A, 0, 0, 0, 0, 0, 0}))},
                    -1,
                    "the SOCKS proxy sent an invalid reply"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply cut short: the socket's own error of the read stays (10054 closed, 10060 silent).
TEST(SocksTruncation, ReplyCutAtEachByteEndsWithTheReadError) {
  const std::string full = Bytes({5, 0}) + kGrantIPv4;  // greeting answer, then the reply
  // Runs from 0 to 11 of the 12 bytes, so the complete exchange, which would succeed, is left out.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    std::vector<ProxyStep> script = {ProxyStep::ReadN(3)};
    if (cut <= 2) {
      script.push_back(ProxyStep::Send(full.substr(0, cut)));
    } else {
      // The bytes are split after the method answer because the socket sends its request only once
      // it has that answer. For cut = 5 the proxy sends two bytes, reads the request, then sends
      // the first three bytes of the reply.
      script.push_back(ProxyStep::Send(full.substr(0, 2)));
      script.push_back(ProxyStep::ReadN(kReq5.size()));
      script.push_back(ProxyStep::Send(full.substr(2, cut - 2)));
    }
    script.push_back(ProxyStep::Hangup());
    ScriptedProxy proxy(script);
    auto sock = SocksSocket(proxy);
    auto t0 = std::chrono::steady_clock::now();
    sock->ConnectTo("192.0.2.10", "25");
    EXPECT_EQ(sock->LastErrorCode(), WSAECONNRESET) << sock->LastErrorText();
    // Stays below the 3000 ms SocksTimeout, which shows that the hangup itself ended the wait and
    // not the timeout.
    EXPECT_LT(MsSince(t0), 2500);
    // A partial reply must not leave a bound address behind, even at cut = 10, where all four
    // address bytes have arrived and only the port is missing.
    EXPECT_EQ(sock->SocksBoundIP(), "");
  }
}

TEST(SocksTruncation, SilentProxyEndsWithinTheSocksTimeout) {
  struct {
    const char* name;
    std::vector<ProxyStep> script;
  } cases[] = {
      {"silent after connect", {ProxyStep::Quiet(5000)}},
      {"silent mid-greeting",
       {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5})), ProxyStep::Quiet(5000)}},
      {"silent mid-reply",
       {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(kReq5.size()),
        ProxyStep::Send(kGrantIPv4.substr(0, 6)), ProxyStep::Quiet(5000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.script);
    auto sock = SocksSocket(proxy);
    // Short enough to keep the test quick and far below the 5000 of the Quiet steps, so the socket
    // must be the side that gives up.
    sock->SocksTimeout = 300;
    auto t0 = std::chrono::steady_clock::now();
    sock->ConnectTo("192.0.2.10", "25");
    long ms = MsSince(t0);
    EXPECT_EQ(sock->LastErrorCode(), WSAETIMEDOUT);
    // The lower limit sits slightly under 300 to allow for coarse timers, yet still catches a
    // socket that gives up at once. The upper limit shows that the wait ended well before the
    // proxy's silence did.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    sock->CloseConnection();
  }
}

TEST(SocksTruncation, ProxyNotListeningLeavesTheConnectError) {
  int port;
  {
    // Created only to obtain a local port number; the end of this block destroys it, so nothing of
    // this test listens on that port when the socket connects.
    ScriptedProxy gone({}, false, 10, 10);
    port = gone.Port();
  }
  TTCPBlockSocket sock;
  sock.SocksIP = "127.0.0.1";
  sock.SocksPort = std::to_string(port);
  sock.ConnectTo("192.0.2.10", "25");
  // The connect error stays as it is and is not turned into 10091, which stands for refusals by a
  // proxy that did answer.
  EXPECT_EQ(sock.LastErrorCode(), WSAECONNREFUSED);
  EXPECT_FALSE(sock.SocksActive());
}

// What the wire cannot carry is refused before a byte reaches the proxy.
TEST(SocksSafeForms, UnsendableValuesAreRefusedBeforeAnythingIsSent) {
  // The rows with designated initializers name only what differs and take the defaults below for
  // the rest; the names must follow the order of declaration. Strings with an embedded NUL are
  // built with an explicit length (9 and 6), as they would otherwise end at the NUL. A length of
  // 256 does not fit in one byte, and port 68061 cut to 16 bits would become 68061 - 65536 = 2525,
  // a valid but different port.
  struct {
    const char* name;
    TSocksType type;
    std::string host;
    std::string user{};
    std::string password{};
    std::string port = "25";
    bool resolveHere = false;  // SocksResolver off
    int32_t code = WSAEINVAL;
  } cases[] = {
      {"SOCKS 5 name of 256 bytes", ST_Socks5, std::string(256, 'a'), "", ""},
      {"SOCKS 5 user name of 256 bytes", ST_Socks5, "mail.example", std::string(256, 'u'), "pw"},
      {"SOCKS 5 password of 256 bytes", ST_Socks5, "mail.example", "alice", std::string(256, 'p')},
      {"SOCKS 4a name with NUL", ST_Socks4, std::string("mail\0evil", 9), "", ""},
      {"SOCKS 4 user id with NUL", ST_Socks4, "192.0.2.10", std::string("al\0ice", 6), ""},
      // Port texts that name no port; a connect to port 0 reaches nothing the caller meant.
      {.name = "SOCKS 5 port 0", .type = ST_Socks5, .host = "mail.example", .port = "0"},
      {.name = "SOCKS 5 port 68061", .type = ST_Socks5, .host = "mail.example", .port = "68061"},
      {.name = "SOCKS 4 port -1", .type = ST_Socks4, .host = "192.0.2.10", .port = "-1"},
      {.name = "SOCKS 4a port 25x", .type = ST_Socks4, .host = "mail.example", .port = "25x"},
      {.name = "SOCKS 5 port 70000, resolved here",
       .type = ST_Socks5,
       .host = "127.0.0.1",
       .port = "70000",
       .resolveHere = true},
      // SOCKS 4 carries IPv4 only: an IPv6 address must not travel as a 4a name, nor turn into
      // some IPv4 address when resolved here.
      {.name = "SOCKS 4 IPv6 address",
       .type = ST_Socks4,
       .host = "2001:db8::25",
       .code = WSAEAFNOSUPPORT},
      {.name = "SOCKS 4 IPv6 loopback, resolved here",
       .type = ST_Socks4,
       .host = "::1",
       .resolveHere = true,
       .code = WSAEAFNOSUPPORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for one byte that should never come, so that anything sent before the refusal would be
    // recorded and fail the last check.
    ScriptedProxy proxy({ProxyStep::ReadN(1)}, false, 300, 100);
    auto sock = SocksSocket(proxy, c.type);
    sock->SocksUsername = c.user;
    sock->SocksPassword = c.password;
    // Inverted on purpose: resolveHere means that the name is resolved on this machine and not by
    // the proxy.
    sock->SocksResolver = !c.resolveHere;
    sock->ConnectTo(c.host, c.port);
    EXPECT_EQ(sock->LastErrorCode(), c.code);
    EXPECT_EQ(sock->LastErrorText(), SocketErrorText(c.code));
    EXPECT_FALSE(sock->SocksActive());
    proxy.WaitDone(2000);
    EXPECT_EQ(proxy.Received(), "");
  }
}

TEST(SocksParseReply, TooShortRepliesLeaveNoAddressAndPortZero) {
  // One socket serves all rows, so a reply that is too short also has to clear the address and
  // port left by the row before: the second row must not still show 1.2.3.4.
  TTCPBlockSocket sock;
  struct {
    TSocksType type;
    std::string reply;
    std::string ip;
    std::string port;
    // Expected return value, 0 for a reply that is too short. For SOCKS 5 it is the one-based
    // position just after the reply: 10 bytes give 11, the 9-byte name reply gives 10. The
    // complete SOCKS 4 reply gives 5, so there the value does not measure the length.
    int32_t next;
  } cases[] = {
      {ST_Socks5, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 25}), "1.2.3.4", "25", 11},
      {ST_Socks5, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0}), "", "0", 0},
      {ST_Socks5, Bytes({5, 0, 0, 3, 2}) + "ab" + Port16(80), "ab", "80", 10},
      {ST_Socks5, Bytes({5, 0, 0, 3, 3}) + "ab" + Port16(80), "", "0", 0},
      {ST_Socks5, Bytes({5, 0, 0, 4}) + std::string(15, '\0'), "", "0", 0},
      {ST_Socks5, Bytes({5, 0, 0}), "", "0", 0},
      {ST_Socks4, Bytes({0, 0x5A, 0x01, 0xBB, 10, 0, 0, 1}), "10.0.0.1", "443", 5},
      {ST_Socks4, Bytes({0, 0x5A, 0x01, 0xBB, 10, 0, 0}), "", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    // The parser chooses the layout by this property and not by the reply's first byte, so it must
    // be set before each call.
    sock.SocksType = c.type;
    EXPECT_EQ(sock.SocksParseReply(c.reply), c.next);
    EXPECT_EQ(sock.SocksReplyIP(), c.ip);
    EXPECT_EQ(sock.SocksReplyPort(), c.port);
  }
}

TEST(SocksParseReply, EveryPrefixOfAValidReplyIsSafe) {
  TTCPBlockSocket sock;
  struct {
    TSocksType type;
    std::string reply;
  } cases[] = {{ST_Socks5, kGrantIPv4},
               {ST_Socks5, Bytes({5, 0, 0, 3, 3}) + "abc" + Port16(1)},
               {ST_Socks5, Bytes({5, 0, 0, 4}) + std::string(16, '\x7f') + Port16(2)},
               {ST_Socks4, kSocks4Grant}};
  for (const auto& c : cases) {
    sock.SocksType = c.type;
    // Stops one short of the full length, so each prefix tried lacks at least one byte and must
    // give 0, an empty address and port "0".
    for (std::size_t n = 0; n < c.reply.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(sock.SocksParseReply(c.reply.substr(0, n)), 0);
      EXPECT_EQ(sock.SocksReplyIP(), "");
      EXPECT_EQ(sock.SocksReplyPort(), "0");
    }
    // Shows that the prefixes failed for their length and not because the reply is malformed. It
    // also leaves an address and port in the socket, which the next case's empty prefix must
    // clear.
    EXPECT_GT(sock.SocksParseReply(c.reply), 0);
  }
}

TEST(SocksRequest, ProxyReachedOverIPv6Loopback) {
  ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})),
                       ProxyStep::ReadN(kReq5.size()), ProxyStep::Send(kGrantIPv4 + kGreeting)},
                      /*ipv6=*/true);
  auto sock = SocksSocket(proxy);
  // Replaces the helper's 127.0.0.1. Only the way to the proxy changes: the request still carries
  // the IPv4 destination, so the two address families are independent.
  sock->SocksIP = "::1";
  sock->ConnectTo("192.0.2.10", "25");
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_EQ(sock->ReceiveLine(2000), "220 destination ready");
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  EXPECT_EQ(proxy.Received(), kNoAuthGreet + kReq5);
}

// Bind through the proxy, then the second reply announces the peer that connected.
TEST(SocksListen, BindsAndAcceptsThroughTheProxy) {
  // One 10-byte bind request gets two replies: the first gives the address the proxy listens on,
  // the second the peer that connected. The script does not pause between them, so the second
  // reply and "hello" may already be waiting when the first is read; each reading step must take
  // exactly its own reply.
  ScriptedProxy proxy(
      {ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(10),
       ProxyStep::Send(Bytes({5, 0, 0, 1, 0, 0, 0, 0}) + Port16(40001)),
       ProxyStep::Send(Bytes({5, 0, 0, 1, 198, 51, 100, 7}) + Port16(5555) + "hello\r\n")});
  std::vector<THookSocketReason> reasons;  // outlives the socket, whose destructor reports too
  auto sock = SocksSocket(proxy);
  // Port "0" lets the system pick a free port, so the port in the bind request is not known
  // beforehand. The socket must be bound before StartListening, which sends that request.
  sock->BindTo("127.0.0.1", "0");
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  sock->OnStatus = [&](TBlockSocket*, THookSocketReason r, const std::string&) {
    reasons.push_back(r);
  };
  sock->StartListening();
  ASSERT_EQ(sock->LastErrorCode(), 0) << sock->LastErrorText();
  EXPECT_TRUE(sock->SocksActive());
  // "0.0.0.0" from the proxy means: the proxy's own address.
  EXPECT_EQ(sock->SocksBoundIP(), "127.0.0.1");
  EXPECT_EQ(sock->LocalAddressText(), "127.0.0.1");
  EXPECT_EQ(sock->LocalPortNumber(), 40001);
  // No peer is known until the second reply has been read, which happens in AcceptClient.
  EXPECT_EQ(sock->RemoteAddressText(), "");
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), HR_Listen), 1);

  TSocket handle = sock->AcceptClient();
  // The accepted connection runs over the existing connection to the proxy, so the same handle
  // comes back. A caller must not close it as if it were a second socket.
  EXPECT_EQ(handle, sock->SocketHandle());
  EXPECT_EQ(sock->LastErrorCode(), 0);
  EXPECT_EQ(sock->RemoteAddressText(), "198.51.100.7");
  EXPECT_EQ(sock->RemotePortNumber(), 5555);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), HR_Accept), 1);
  EXPECT_EQ(sock->ReceiveLine(2000), "hello");
  sock->CloseConnection();
  ASSERT_TRUE(proxy.WaitDone(5000));
  // The bind request names the local address and port the socket was bound to.
  std::string got = proxy.Received();
  // The three greeting bytes and the 10-byte bind request: 3 + 10 = 13.
  ASSERT_EQ(got.size(), 13u);
  // Compares up to the first address byte: command 2 is bind, type 1 is IPv4, and 127 begins the
  // local address. The system-chosen port at the end is not compared.
  EXPECT_EQ(got.substr(0, 8), kNoAuthGreet + Bytes({5, 2, 0, 1, 127}));
}

TEST(SocksListen, RefusedBindAndFailedSecondReplyGive11003) {
  {
    // First way to fail: the proxy turns down the bind request itself with status 7, so
    // StartListening reports the error.
    ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(10),
                         ProxyStep::Send(Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}))});
    auto sock = SocksSocket(proxy);
    sock->BindTo("127.0.0.1", "0");
    sock->StartListening();
    EXPECT_EQ(sock->LastErrorCode(), WSANO_RECOVERY);
    EXPECT_EQ(sock->SocksReplyCode(), 7);
  }
  {
    // Second way to fail: the bind is granted and StartListening succeeds, but the reply that
    // should announce a peer carries status 2. The error therefore appears only in AcceptClient,
    // which returns no handle.
    ScriptedProxy proxy({ProxyStep::ReadN(3), ProxyStep::Send(Bytes({5, 0})), ProxyStep::ReadN(10),
                         ProxyStep::Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + Port16(40001)),
                         ProxyStep::Send(Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}))});
    auto sock = SocksSocket(proxy);
    sock->BindTo("127.0.0.1", "0");
    sock->StartListening();
    ASSERT_EQ(sock->LastErrorCode(), 0);
    EXPECT_EQ(sock->AcceptClient(), kInvalidSocket);
    // Refusals while listening give 11003, where a refused connect gives 10091; the text still
    // says what the proxy answered.
    EXPECT_EQ(sock->LastErrorCode(), WSANO_RECOVERY);
    EXPECT_EQ(sock->LastErrorText(),
              "the SOCKS proxy refused the request: connection not allowed by its rules (reply "
              "0x02)");
  }
}

}  // namespace
}  // namespace qvx
