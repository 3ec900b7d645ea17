#include "net/resolve.h"

#include <netdb.h>

#include <gtest/gtest.h>

namespace qvx {
namespace {

TEST(IPText, IPv4Literals) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.1.2.3", true},   {"256.1.1.1", false}, {"1.2.3.x", false}, {"1.2.3.4.5", false},
      {"01.2.3.4", true},   {" 1.2.3.4", true},   {"1.2.3", false},   {"", false},
      {"1.2.3.-4", false},  {"0.0.0.0", true},    {"::1", false},     {"1..2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIPv4Text(c.text), c.ok);
  }
  EXPECT_FALSE(IsOctetText(""));
  EXPECT_TRUE(IsOctetText("255"));
  EXPECT_FALSE(IsOctetText("256"));
  EXPECT_FALSE(IsOctetText("+1"));
}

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
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},  // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},  // equal runs: the first wins
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6::8"},  // a run of one counts
      {"::", "::0"},
      {"FE80::ABCD", "fe80::abcd"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IPv6BytesToText(IPv6TextToBytes(c.in)), c.compressed);
  }
  const TIPv6Bytes loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPv6TextToBytes("::1"), loopback);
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

  ASSERT_EQ(ResolveToAddress(store, "::1", "smtp", AF_INET6, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(AddressText(store), "::1");
  EXPECT_EQ(AddressPort(store), 25);
  EXPECT_EQ(AddressLength(store), 28u);

  // Only an IPv6 reading exists: the IPv4 attempt fails and the IPv6 one fills the store.
  ASSERT_EQ(ResolveToAddress(store, "0:0:0:0:0:0:0:1", "80", AF_UNSPEC, IPPROTO_TCP,
                             SOCK_STREAM, true),
            0);
  EXPECT_EQ(store.AddressFamily(), AF_INET6);
  EXPECT_EQ(AddressText(store), "::1");

  ASSERT_EQ(ResolveToAddress(store, "localhost", "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true),
            0);
  EXPECT_EQ(AddressText(store), "127.0.0.1");
}

TEST(Resolve, FailuresAndFallbacks) {
  TSockAddrStore store;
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
  EXPECT_EQ(ResolvePortNumber("no-such-service", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), 0);

  EXPECT_EQ(ResolveAddressName("127.0.0.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "localhost");
  // TEST-NET-1 has no reverse entry.
  EXPECT_EQ(ResolveAddressName("192.0.2.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "192.0.2.1");
}

}  // namespace
}  // namespace qvx
