/*
 * Turns host names, numeric addresses and port texts into socket addresses, and socket addresses
 * back into text, through getaddrinfo and getnameinfo. ResolveToAddress reads the port first, then
 * looks the host up in one family, or in two in order of preference. Its lookups may wait on the
 * network, so callers can block. The conversions between address text and bytes work on strings
 * alone and never reach the resolver. No state is kept between calls, and each function that gets
 * a result list from getaddrinfo frees it before returning.
 */
#include "net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "codec/strutil.h"
#include "net/errors.h"

namespace qvx {

namespace {

// Buffer sizes for getnameinfo, ending zero included. A text that does not fit makes that call
// fail, which AddressText answers with an empty string and ResolveAddressName with the unchanged
// address.
constexpr std::size_t kHostTextMax = 1025;
constexpr std::size_t kServiceTextMax = 32;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Non-empty text of hexadecimal digits only, its value in 0..65535.
bool ReadHex16(const std::string& text, unsigned& value) {
  if (text.empty()) return false;
  unsigned v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
    // Checked after each digit, so v cannot overflow however long the text is: "FFFF" gives 65535,
    // while "10000" reaches 65536 and is refused. Leading zeros are accepted. On failure the
    // caller's value is left untouched.
    if (v > 0xFFFF) return false;
  }
  value = v;
  return true;
}

// Decimal text with an optional sign; false for anything else or a value beyond 32 bits.
bool ReadDecimal(const std::string& text, long long& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
    // The limit applies to the digits before the sign is put on, so the result lies between
    // -4294967295 and 4294967295.
    if (v > 0xFFFFFFFFLL) return false;
  }
  value = negative ? -v : v;
  return true;
}

// One getaddrinfo call; the first address goes into `store`.
int32_t LookupAddress(TSockAddrStore& store, const std::string& host, const std::string& port,
                      int family, int protocol, int kind) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = kind;
  hints.ai_protocol = protocol;
  const char* node = host.c_str();
  if (host == "0.0.0.0" || host == "::0") {
    node = nullptr;
    hints.ai_flags = AI_PASSIVE;
  } else if (host == "127.0.0.1" || host == "::1") {
    // Without a node and without AI_PASSIVE, getaddrinfo returns the loopback address of the
    // requested family.
    node = nullptr;
  }
  const char* service = port.empty() ? nullptr : port.c_str();
  // getaddrinfo fails when both node and service are null, so port 0 stands in.
  if (node == nullptr && service == nullptr) service = "0";
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(node, service, &hints, &result);
  int32_t code = MapResolverError(rc);
  if (rc == 0) {
    // The length test keeps the copy inside the store. A successful call without a usable first
    // address is reported as WSANO_DATA.
    if (result != nullptr && result->ai_addr != nullptr &&
        result->ai_addrlen <= sizeof(store.Raw)) {
      std::memcpy(&store.Raw, result->ai_addr, result->ai_addrlen);
    } else {
      code = WSANO_DATA;
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  return code;
}

// The port of a service name from the service database; -1 when it has none.
int32_t LookupService(const std::string& name, int protocol, int kind) {
  // The service is looked up without a host, so only the port of the first result matters. The
  // socket type and protocol narrow the search, as a name can be registered for one transport and
  // not another.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind;
  hints.ai_protocol = protocol;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  int32_t number = -1;
  if (getaddrinfo(nullptr, name.c_str(), &hints, &result) == 0 && result != nullptr &&
      result->ai_addr != nullptr && result->ai_addrlen <= sizeof(sockaddr_storage)) {
    TSockAddrStore store;
    std::memcpy(&store.Raw, result->ai_addr, result->ai_addrlen);
    number = AddressPort(store);
  }
  if (result != nullptr) freeaddrinfo(result);
  return number;
}

}  // namespace

int FamilyToAF(TSocketFamily family) {
  switch (family) {
    case SF_IP4:
      return AF_INET;
    case SF_IP6:
      return AF_INET6;
    case SF_Any:
      break;
  }
  // Reached for SF_Any and for values outside the enumeration. ResolveToAddress takes AF_UNSPEC as
  // a request to try both families.
  return AF_UNSPEC;
}

socklen_t AddressLength(const TSockAddrStore& store) {
  switch (store.AddressFamily()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      // Zero marks a family that has no address form here; AddressText relies on it to return an
      // empty text.
      return 0;
  }
}

bool IsOctetText(const std::string& text) {
  if (text.empty()) return false;
  int value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
    // Tested per digit, so long input cannot overflow: "256" is refused at its last digit, while
    // "007" passes.
    if (value > 255) return false;
  }
  return true;
}

bool IsIPv4Text(const std::string& text) {
  std::string rest = text;
  for (int i = 0; i < 3; ++i) {
    if (!IsOctetText(FetchItem(rest, "."))) return false;
  }
  // Whatever follows the third dot must be one octet. "1.2.3.4.5" leaves "4.5", refused for its
  // dot, and "1.2.3" leaves nothing, refused as empty.
  return IsOctetText(rest);
}

bool IsIPv6Text(const std::string& text) {
  // The loop below would see only empty parts here and end with result still false, so this text
  // is answered first.
  if (text == "::") return true;
  std::string rest = text;
  int parts = 0;
  int empties = 0;
  bool first = true;
  bool result = false;
  while (!rest.empty()) {
    std::string part = FetchItem(rest, ":");
    // An empty part after the first one marks a "::". The first part is exempt, so the leading
    // colon of "::1" is not counted twice; "1::2::3" reaches two and is refused.
    if (!first && part.empty()) ++empties;
    first = false;
    if (empties > 1) return false;
    ++parts;
    if (part.empty()) continue;
    if (parts > 8) return false;
    const bool last = rest.empty();
    unsigned value = 0;
    if (last) {
      const std::string zone = TextAfter(part, "%");
      part = TextBefore(part, "%");
      if (!ReadHex16(zone, value)) return false;
    }
    if (!ReadHex16(part, value)) return false;
    // A lone group such as "1" has no colon and is not an address, so result stays false for it.
    if (last && (parts != 1 || empties != 0)) result = true;
  }
  return result;
}

// Never fails: a part that ReadDecimal refuses becomes 0. Callers that must tell bad text from a
// real address have to check it with IsIPv4Text first.
TIPv4Bytes IPv4ToBytes(const std::string& text) {
  TIPv4Bytes bytes{};
  std::string rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::string part = i < 3 ? FetchItem(rest, ".") : TrimSpaces(rest);
    long long value = 0;
    if (!ReadDecimal(part, value)) value = 0;
    // Wraps into 0..255, also for negative values, whose remainder is negative in C++: 300 gives
    // 44, and -1 gives (-1 + 256) % 256 = 255.
    bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(((value % 256) + 256) % 256);
  }
  return bytes;
}

// Writes out the zero groups that "::" stands for, giving eight groups. Text without "::" keeps
// the groups it has, and empty text or more than seven colons gives an empty result.
std::string ExpandIPv6Text(const std::string& text) {
  if (text.empty()) return {};
  const std::size_t colons = CountChar(text, ':');
  if (colons > 7) return {};
  std::string work = text;
  // A zero is put before a leading colon and after a trailing one, so the split finds a group on
  // both sides. The colon count was taken earlier and is not changed by this.
  if (work.front() == ':') work = "0" + work;
  if (work.back() == ':') work += "0";
  std::string replacement;
  // "1::2" has 2 colons, so 8 - 2 = 6 zero groups go between 1 and 2, making eight. The test for
  // more than 7 colons keeps this unsigned subtraction from wrapping.
  for (std::size_t i = 0; i < 8 - colons; ++i) replacement += ":0";
  replacement += ":";
  return ReplaceAll(work, "::", replacement);
}

// Unreadable text gives all zero bytes, the same as "::", so the result alone does not show
// failure. With fewer than eight groups the remaining bytes stay zero.
TIPv6Bytes IPv6TextToBytes(const std::string& text) {
  TIPv6Bytes bytes{};
  std::string rest = ExpandIPv6Text(text);
  if (rest.empty()) return bytes;
  std::size_t group = 0;
  while (!rest.empty()) {
    // Stops a ninth group from being written past the 16 bytes.
    if (group >= 8) return TIPv6Bytes{};
    const std::string part = FetchItem(rest, ":");
    unsigned value = 0;
    if (!part.empty() && !ReadHex16(part, value)) return TIPv6Bytes{};
    // High byte first, the network order that IPv6BytesToText reads back.
    bytes[group * 2] = static_cast<uint8_t>(value >> 8);
    bytes[group * 2 + 1] = static_cast<uint8_t>(value & 0xFF);
    ++group;
  }
  return bytes;
}

std::string IPv4BytesToText(const TIPv4Bytes& bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::string IPv6BytesToText(const TIPv6Bytes& bytes) {
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[i * 2] << 8) | bytes[i * 2 + 1];
  int bestStart = -1;
  int bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so the first of equally long zero runs is the one shortened.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  // All groups zero is written as "::0", one of the spellings LookupAddress recognises as the
  // wildcard.
  if (bestLength == 8) return "::0";
  static const char kHex[] = "0123456789abcdef";
  auto hex = [](unsigned v) {
    std::string s;
    // The body runs at least once, so a zero group prints as "0" and not as nothing.
    do {
      s.insert(s.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the loop's own step takes the last one. Groups
      // 2001:db8:0:0:1:0:0:1 have their first run at 2 with length 2, so i goes to 3, then 4, and
      // the text becomes "2001:db8::1:0:0:1".
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(groups[i]);
  }
  return out;
}

// Returns 0 for empty text and -1 for text that names no port, so callers must test for a negative
// value and not for zero.
int32_t ReadPortText(const std::string& port, int protocol, int kind) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // Five digits at most keeps std::stoi within range, where it would otherwise throw. Leading
    // zeros count: "00080" is 80, but "000080" is refused.
    if (port.size() > 5) return -1;
    const int32_t number = std::stoi(port);
    return number <= 0xFFFF ? number : -1;
  }
  // A service name starts with a letter or digit; the resolver would read a text that starts
  // with a sign or a space as a number after all.
  const unsigned char first = static_cast<unsigned char>(port[0]);
  // An embedded zero byte would cut the name short once it is passed on as a C string, so such
  // text is refused.
  if (!std::isalnum(first) || port.find('\0') != std::string::npos) return -1;
  return LookupService(port, protocol, kind);
}

int32_t ResolveToAddress(TSockAddrStore& store, const std::string& host, const std::string& port,
                         int family, int protocol, int kind, bool preferIP4) {
  store.Clear();
  const int32_t number = ReadPortText(port, protocol, kind);
  // A bad port ends the call before any host lookup, with the store already cleared.
  if (number < 0) return WSAEINVAL;
  // The resolver gets the number, so it cannot read the text another way.
  const std::string service = std::to_string(number);
  if (family == AF_INET || family == AF_INET6) {
    return LookupAddress(store, host, service, family, protocol, kind);
  }
  const int firstFamily = preferIP4 ? AF_INET : AF_INET6;
  const int secondFamily = preferIP4 ? AF_INET6 : AF_INET;
  int32_t code = LookupAddress(store, host, service, firstFamily, protocol, kind);
  if (code != 0) {
    // Removes what the first attempt may have left. If the second family fails too, its error code
    // is the one returned and the first is lost.
    store.Clear();
    code = LookupAddress(store, host, service, secondFamily, protocol, kind);
  }
  return code;
}

std::string AddressText(const TSockAddrStore& store) {
  const socklen_t length = AddressLength(store);
  if (length == 0) return {};
  char host[kHostTextMax];
  char service[kServiceTextMax];
  // The numeric flags format the address as it stands, without a name lookup.
  if (getnameinfo(store.Sa(), length, host, sizeof(host), service, sizeof(service),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return host;
}

int AddressPort(const TSockAddrStore& store) {
  switch (store.AddressFamily()) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in*>(&store.Raw)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&store.Raw)->sin6_port);
    default:
      return 0;
  }
}

void ResolveNameList(const std::string& name, int family, int protocol, int kind,
                     TStringList& list) {
  list.Clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind;
  hints.ai_protocol = protocol;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0) {
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      // The query covers both families and unwanted ones are dropped here. With any other family
      // value, both kinds stay in the list.
      if (family == AF_INET && ai->ai_family == AF_INET6) continue;
      if (family == AF_INET6 && ai->ai_family == AF_INET) continue;
      if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      TSockAddrStore store;
      std::memcpy(&store.Raw, ai->ai_addr, ai->ai_addrlen);
      const std::string text = AddressText(store);
      if (!text.empty()) list.Add(text);
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  // The list is never empty on return. A failed lookup and one with no match both give this entry,
  // also when IPv6 was asked for.
  if (list.Empty()) list.Add("0.0.0.0");
}

int ResolvePortNumber(const std::string& port, int /*family*/, int protocol, int kind) {
  // Failure becomes 0, so callers cannot tell an unknown service from port 0.
  return std::max(ReadPortText(port, protocol, kind), 0);
}

std::string ResolveAddressName(const std::string& address, int /*family*/, int protocol, int kind) {
  std::string name = address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind;
  hints.ai_protocol = protocol;
  addrinfo* result = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
    char host[kHostTextMax];
    // NI_NAMEREQD makes the call fail when the address has no name, where it would otherwise
    // return the numeric form. The caller then gets its own text back unchanged. Only the first
    // address found is tried.
    if (getnameinfo(result->ai_addr, result->ai_addrlen, host, sizeof(host), nullptr, 0,
                    NI_NAMEREQD) == 0) {
      name = host;
    }
  }
  if (result != nullptr) freeaddrinfo(result);
  return name;
}

bool HasModernResolver(int /*family*/) {
  return true;
}

}  // namespace qvx
