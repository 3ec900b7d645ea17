#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

#include "codec/stringlist.h"

namespace qvx {

// Address family a socket asks for; SF_Any lets the address decide.
enum TSocketFamily { SF_Any, SF_IP4, SF_IP6 };

// AF_UNSPEC / AF_INET / AF_INET6 for SF_Any / SF_IP4 / SF_IP6.
int FamilyToAF(TSocketFamily family);

// Room for one IPv4 or IPv6 socket address; the leading 16-bit field is the family.
struct TSockAddrStore {
  sockaddr_storage Raw{};

  sockaddr* Sa() { return reinterpret_cast<sockaddr*>(&Raw); }
  const sockaddr* Sa() const { return reinterpret_cast<const sockaddr*>(&Raw); }
  int AddressFamily() const { return Raw.ss_family; }
  void Clear() { Raw = sockaddr_storage{}; }
};

// 16 for IPv4, 28 for IPv6, 0 for any other family.
socklen_t AddressLength(const TSockAddrStore& store);

using TIPv4Bytes = std::array<uint8_t, 4>;
using TIPv6Bytes = std::array<uint8_t, 16>;

// Text forms ------------------------------------------------------------------------------

// True when every character is '0'..'9' and the value lies in 0..255 ("" is false).
bool IsOctetText(const std::string& text);
// Four dot-separated octets; each piece is trimmed of spaces first, so " 1.2.3.4" passes.
bool IsIPv4Text(const std::string& text);
// IPv6 literal, optionally with a "%zone" (hex) on the last group. "::" is one; a single group
// ("beef") is not; a text ending in "::" after a group ("2001:db8::") is not recognised.
bool IsIPv6Text(const std::string& text);
// Dotted text -> 4 bytes; a part that is no number counts 0, each part taken modulo 256.
TIPv4Bytes IPv4ToBytes(const std::string& text);
// 4 bytes -> dotted decimal text ("192.0.2.1").
std::string IPv4BytesToText(const TIPv4Bytes& bytes);
// "::" replaced by the missing zero groups ("1::2" -> "1:0:0:0:0:0:0:2"); "" when the text
// has more than 7 colons or is empty.
std::string ExpandIPv6Text(const std::string& text);
// 16 bytes in network order; any malformed group or a ninth group gives all zeros.
TIPv6Bytes IPv6TextToBytes(const std::string& text);
// Compressed lowercase text: the longest run of zero groups (first wins) becomes "::";
// all zeros give "::0".
std::string IPv6BytesToText(const TIPv6Bytes& bytes);

// Resolution (family is AF_UNSPEC/AF_INET/AF_INET6; kind and protocol as for socket()) -------

// The port a port text names: 1 to 5 decimal digits with a value of at most 65535, or a
// service name the service database knows for the protocol; "" is 0. -1 for anything else
// ("70000", "-1", "+25", " 25", "25x"): the resolver would take such a number modulo 65536
// and reach a port nobody asked for.
int32_t ReadPortText(const std::string& port, int protocol, int kind);

// Zeroes and fills `store` with the first address for host:port. With AF_UNSPEC it tries
// IPv4 then IPv6 (preferIP4) or the other way round; "0.0.0.0"/"::0" give the wildcard and
// "127.0.0.1"/"::1" the loopback address of the family. Returns 0 or an error number
// (11001 host not found, ...); a port text ReadPortText refuses gives 10022 before any
// lookup.
int32_t ResolveToAddress(TSockAddrStore& store, const std::string& host, const std::string& port,
                         int family, int protocol, int kind, bool preferIP4);
// Numeric host text of the store; "" when it cannot be formed.
std::string AddressText(const TSockAddrStore& store);
// Port of the store in host order (0 for an unknown family).
int AddressPort(const TSockAddrStore& store);
// Clears `list` and adds every address of `name` as numeric text (results contradicting an
// IPv4/IPv6 family are skipped); "0.0.0.0" alone when nothing resolved.
void ResolveNameList(const std::string& name, int family, int protocol, int kind,
                     TStringList& list);
// Port number of a service name or decimal text; 0 when there is none (ReadPortText).
int ResolvePortNumber(const std::string& port, int family, int protocol, int kind);
// Reverse lookup; the address text itself when there is no name.
std::string ResolveAddressName(const std::string& address, int family, int protocol, int kind);
// getaddrinfo is always there on this platform.
bool HasModernResolver(int family);

}  // namespace qvx
