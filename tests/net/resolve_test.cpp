/*
 * Checks the address-text helpers, the resolver calls and the port-text reader of net/resolve.h,
 * mostly by running tables of inputs through them. ResolveToAddress fills a TSockAddrStore that
 * AddressText, AddressPort and AddressLength then read, so the tests look at the store after
 * failures as well as after successes. The Resolve tests depend on the machine's name lookup and
 * expect fixed answers for localhost. The last test repeats the lookups under each hosts file that
 * ForEachHostsFile supplies, so that its expectations follow a known name table.
 */
#include "net/resolve.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>

#include "net/errors.h"
#include "tests/support/hosts_file.h"

namespace qvx {
namespace {

TEST(IPText, IPv4Literals) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.1.2.3", true},  {"256.1.1.1", false}, {"1.2.3.x", false}, {"1.2.3.4.5", false},
      {"01.2.3.4", true},  {" 1.2.3.4", true},   {"1.2.3", false},   {"", false},
      {"1.2.3.-4", false}, {"0.0.0.0", true},    {"::1", false},     {"1..2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv4Text(c.text), c.ok);
  }
  // The check of a single part: 255 is the last value in range, and an empty text or a sign is
  // refused although a general number reader would take "+1".
  EXPECT_FALSE(IsOctetText(""));
  EXPECT_TRUE(IsOctetText("255"));
  EXPECT_FALSE(IsOctetText("256"));
  EXPECT_FALSE(IsOctetText("+1"));
}

// A group holds at most four hex digits, so "12345::1" fails on length and "g::1" on its digit,
// while "beef" is valid hex but has no colon. A zone suffix such as "%12" is accepted.
TEST(IPText, IPv6Literals) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"::", true},
      {"::1", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"beef", false},
      {"fe80::1%12", true},
      {"2001:db8::", false},  // trailing "::" after a group is not recognised
      {"2001:db8::1", true},
      {"12345::1", false},
      {"g::1", false},
      {"1.2.3.4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv6Text(c.text), c.ok);
  }
}

TEST(IPText, IPv4ToBytesReadsEachPartModulo256) {
  EXPECT_EQ(IPv4ToBytes("192.168.1.2"), (TIPv4Bytes{192, 168, 1, 2}));
  EXPECT_EQ(IPv4ToBytes("300.x.1.2"), (TIPv4Bytes{44, 0, 1, 2}));
  EXPECT_EQ(IPv4ToBytes(""), (TIPv4Bytes{0, 0, 0, 0}));
}

TEST(IPText, IPv4BytesToDottedText) {
  EXPECT_EQ(IPv4BytesToText(TIPv4Bytes{192, 168, 1, 2}), "192.168.1.2");
  EXPECT_EQ(IPv4BytesToText(TIPv4Bytes{0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(IPv4BytesToText(TIPv4Bytes{255, 10, 0, 255}), "255.10.0.255");
}

// The "::" is replaced by as many zero groups as bring the total to eight: "1::2" has two groups,
// so six zeros go between them. A trailing "::" is expanded here although IsIPv6Text refuses
// "2001:db8::". Empty text and a ninth group both give the empty result.
TEST(IPText, ExpandIPv6) {
  EXPECT_EQ(ExpandIPv6Text("1::2"), "1:0:0:0:0:0:0:2");
  EXPECT_EQ(ExpandIPv6Text("::1"), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(ExpandIPv6Text("1::"), "1:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Text("::"), "0:0:0:0:0:0:0:0");
  EXPECT_EQ(ExpandIPv6Text(""), "");
  EXPECT_EQ(ExpandIPv6Text("1:2:3:4:5:6:7:8:9"), "");
}

TEST(IPText, IPv6BytesAndTextBothWays) {
  const struct {
    const char* in;
    const char* compressed;
  } cases[] = {
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},      // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},    // equal runs: the first wins
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6::8"},  // a run of one counts
      {"::", "::0"},
      {"FE80::ABCD", "fe80::abcd"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  // Each text goes to sixteen bytes and back, so any spelling ends in one compressed form: 0db8
  // loses its leading zero and upper case turns lower. The all-zero address prints as "::0", not
  // "::".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IPv6BytesToText(IPv6TextToBytes(c.in)), c.compressed);
  }
  const TIPv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPv6TextToBytes("::1"), loopback);
  // One unreadable group voids the whole address instead of only its own two bytes. The result
  // equals the bytes of "::", so all zeros alone do not tell a failure from that address.
  EXPECT_EQ(IPv6TextToBytes("1:2:3:4:5:6:7:zz"), TIPv6Bytes{});
  EXPECT_EQ(IPv6TextToBytes("1:2:3:4:5:6:7:8:9"), TIPv6Bytes{});
}

TEST(Resolve, WildcardLoopbackAndFallbackFamily) {
  TSockAddrStore store;
  ASSERT_EQ(ResolveToAddress(store, "0.0.0.0", "25", AF_INET, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(store.AddressFamily(), AF_INET);
  EXPECT_EQ(AddressText(store), "0.0.0.0");
  EXPECT_EQ(AddressPort(store), 25);
  EXPECT_EQ(AddressLength(store), 16u);

  // The store still holds the IPv4 result, so this also shows that a new call replaces it. The
  // length follows the family: 16 bytes for sockaddr_in, 28 for sockaddr_in6.
  ASSERT_EQ(ResolveToAddress(store, "::1", "smtp", AF_INET6, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(AddressText(store), "::1");
  EXPECT_EQ(AddressPort(store), 25);
  EXPECT_EQ(AddressLength(store), 28u);

  // Only an IPv6 reading exists: the IPv4 attempt fails and the IPv6 one fills the store.
  ASSERT_EQ(
      ResolveToAddress(store, "0:0:0:0:0:0:0:1", "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true),
      0);
  EXPECT_EQ(store.AddressFamily(), AF_INET6);
  EXPECT_EQ(AddressText(store), "::1");

  ASSERT_EQ(ResolveToAddress(store, "localhost", "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true),
            0);
  EXPECT_EQ(AddressText(store), "127.0.0.1");
}

TEST(Resolve, FailuresAndFallbacks) {
  TSockAddrStore store;
  // The code is a Winsock-style number for host not found, not one of getaddrinfo's EAI values.
  EXPECT_EQ(ResolveToAddress(store, "no-such-host.invalid", "25", AF_UNSPEC, IPPROTO_TCP,
                             SOCK_STREAM, true),
            11001);
  EXPECT_EQ(AddressText(store), "");
  EXPECT_EQ(AddressPort(store), 0);
  EXPECT_EQ(AddressLength(store), 0u);

  TStringList list;
  ResolveNameList("no-such-host.invalid", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list);
  EXPECT_EQ(list, (TStringList{"0.0.0.0"}));
  ResolveNameList("localhost", AF_INET, IPPROTO_TCP, SOCK_STREAM, list);
  EXPECT_EQ(list, (TStringList{"127.0.0.1"}));
  ResolveNameList("::1", AF_INET, IPPROTO_TCP, SOCK_STREAM, list);  // family contradicts
  EXPECT_EQ(list, (TStringList{"0.0.0.0"}));

  EXPECT_EQ(ResolvePortNumber("smtp", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), 25);
  EXPECT_EQ(ResolvePortNumber("2525", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), 2525);
  // An unknown service gives 0, the same as the text "0"; ReadPortText keeps the two apart by
  // answering -1.
  EXPECT_EQ(ResolvePortNumber("no-such-service", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), 0);

  EXPECT_EQ(ResolveAddressName("127.0.0.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "localhost");
  // TEST-NET-1 has no reverse entry.
  EXPECT_EQ(ResolveAddressName("192.0.2.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "192.0.2.1");
}

// A port text is a number from 0 to 65535 or a known service name. Anything else used to
// reach the resolver, which read "68061" as 68061 modulo 65536 and " 25" or "-1" as numbers.
TEST(PortText, NumbersInRangeAndKnownServiceNamesOnly) {
  const struct {
    const char* text;
    int32_t port;  // -1: names no port
  } cases[] = {
      {"25", 25},    {"0025", 25},        {"65535", 65535},
      {"smtp", 25},  {"submission", 587}, {"0", 0},
      {"", 0},       {"65536", -1},       {"70000", -1},
      {"99999", -1}, {"68061", -1},       {"123456", -1},
      {"25x", -1},   {"-1", -1},          {"+25", -1},
      {" 25", -1},   {"25 ", -1},         {"no-such-service", -1},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing blank visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ReadPortText(c.text, IPPROTO_TCP, SOCK_STREAM), c.port);
    // This call has no value of its own for failure, so -1 is folded into 0: "65536" expects -1
    // above and 0 here.
    EXPECT_EQ(ResolvePortNumber(c.text, AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), std::max(c.port, 0));
    TSockAddrStore store;
    const int32_t code =
        ResolveToAddress(store, "127.0.0.1", c.text, AF_INET, IPPROTO_TCP, SOCK_STREAM, true);
    // An unreadable port fails the whole call although the host is a good literal. Empty text is
    // port 0, not an error.
    EXPECT_EQ(code, c.port < 0 ? WSAEINVAL : 0);
    EXPECT_EQ(AddressPort(store), std::max(c.port, 0));
  }
  // The explicit length 6 keeps the zero byte and the "x" in the string. A lookup that stopped at
  // the zero byte would see "smtp" and answer 25.
  EXPECT_EQ(ReadPortText(std::string("smtp\0x", 6), IPPROTO_TCP, SOCK_STREAM), -1);
}

// What a name resolves to is the hosts file's answer; on each kind of machine the resolver
// takes the family asked for, the preferred one first and the other one when it has none.
TEST(Resolve, FamilyAndPreferenceOnEachKindOfMachine) {
  // Without a pinned hosts file the expected answers would depend on the machine's own entries, so
  // the test is skipped with the reason.
  if (const std::string why = test::HostsPinningUnavailable(); !why.empty()) GTEST_SKIP() << why;
  test::ForEachHostsFile([](const test::THostsFile& hosts) {
    const char* localhost6 = hosts.LocalhostHasIPv6 ? "::1" : nullptr;
    const struct {
      const char* host;
      int family;
      bool preferIP4;
      const char* address;  // nullptr: no address of that family
    } cases[] = {
        {"localhost", AF_UNSPEC, true, "127.0.0.1"},
        {"localhost", AF_UNSPEC, false, localhost6 ? localhost6 : "127.0.0.1"},
        {"localhost", AF_INET, false, "127.0.0.1"},
        {"localhost", AF_INET6, true, localhost6},
        {test::kIPv6OnlyName, AF_UNSPEC, true, test::kIPv6OnlyAddress},
        {test::kIPv4OnlyName, AF_UNSPEC, false, "127.0.0.1"},
        {test::kIPv6OnlyName, AF_INET, true, nullptr},
        {test::kIPv4OnlyName, AF_INET6, false, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.host) + " family " + std::to_string(c.family) +
                   (c.preferIP4 ? " IPv4 first" : " IPv6 first"));
      TSockAddrStore store;
      const int32_t code =
          ResolveToAddress(store, c.host, "25", c.family, IPPROTO_TCP, SOCK_STREAM, c.preferIP4);
      if (c.address != nullptr) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(AddressText(store), c.address);
        EXPECT_EQ(AddressPort(store), 25);
      } else {
        // Resolvers differ on whether a name that has only the other family is unknown or has no
        // data, so both codes pass.
        EXPECT_TRUE(code == WSAHOST_NOT_FOUND || code == WSANO_DATA) << code;
        EXPECT_EQ(AddressLength(store), 0u);
      }
    }
    // The list holds every address (in the resolver's order), only those of an asked family.
    TStringList list;
    ResolveNameList("localhost", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list);
    std::vector<std::string> all(list.begin(), list.end());
    std::sort(all.begin(), all.end());
    const std::vector<std::string> expected = hosts.LocalhostHasIPv6
                                                  ? std::vector<std::string>{"127.0.0.1", "::1"}
                                                  : std::vector<std::string>{"127.0.0.1"};
    EXPECT_EQ(all, expected);
    ResolveNameList("localhost", AF_INET, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ(list, (TStringList{"127.0.0.1"}));
    ResolveNameList("localhost", AF_INET6, IPPROTO_TCP, SOCK_STREAM, list);
    EXPECT_EQ(list, (TStringList{localhost6 ? localhost6 : "0.0.0.0"}));
  });
}

}  // namespace
}  // namespace qvx
