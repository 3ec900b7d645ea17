#include "net/socks.h"

#include <iterator>
#include <string>
#include <utility>

#include "codec/strutil.h"
#include "net/errors.h"
#include "net/resolve.h"

namespace qvx {
namespace {

constexpr char kSocks4 = 0x04;
constexpr char kSocks5 = 0x05;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdBind = 0x02;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypName = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
// A one-byte length on the wire (RFC 1928 name, RFC 1929 user name and password).
constexpr std::size_t kMaxOctetLength = 255;

constexpr const char* kInvalidReply = "the SOCKS proxy sent an invalid reply";

// A refusal in the proxy's reply, in words (RFC 1928 section 6; SOCKS 4's 5B..5D).
std::string RefusalText(int32_t status) {
  static const char* const kSocks5[] = {"",
                                        "general failure",
                                        "connection not allowed by its rules",
                                        "network unreachable",
                                        "host unreachable",
                                        "connection refused",
                                        "TTL expired",
                                        "command not supported",
                                        "address type not supported"};
  std::string text;
  if (status > 0 && status < static_cast<int32_t>(std::size(kSocks5))) {
    text = kSocks5[status];
  } else if (status == 0x5B) {
    text = "request rejected or failed";
  } else if (status == 0x5C) {
    text = "it could not reach this computer's identd";
  } else if (status == 0x5D) {
    text = "identd reported another user id";
  } else {
    text = "unknown refusal";
  }
  static const char kHex[] = "0123456789abcdef";
  return "the SOCKS proxy refused the request: " + text + " (reply 0x" + kHex[(status >> 4) & 15] +
         kHex[status & 15] + ")";
}

uint8_t Byte(const std::string& s, std::size_t index) {
  return static_cast<uint8_t>(s[index]);
}

// The address bytes of a reply from index `from` on (the reply is long enough).
template <class TBytes>
TBytes AddressAt(const std::string& reply, std::size_t from) {
  TBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = Byte(reply, from + i);
  return bytes;
}

bool CredentialsTooLong(const TSocksBlockSocket& s) {
  return s.SocksType == ST_Socks5 && !s.SocksUsername.empty() &&
         (s.SocksUsername.size() > kMaxOctetLength || s.SocksPassword.size() > kMaxOctetLength);
}

// The address `host` is resolved to here for a request (SocksResolver off): the one a direct
// connection would take (Family, PreferIP4, a literal deciding its own family), for SOCKS 4,
// which carries nothing else, an IPv4 one. Returns 0 and its numeric text, or the code of the
// failure: 11004 for a name that has addresses, but no IPv4 one.
int32_t ResolveHere(TSocksBlockSocket& s, const std::string& host, std::string& address) {
  address.clear();
  int family = FamilyToAF(s.Family);
  if (s.SocksType == ST_Socks4) {
    family = AF_INET;
  } else if (s.Family == SF_Any) {
    family = IsIPv4Text(host) ? AF_INET : (IsIPv6Text(host) ? AF_INET6 : AF_UNSPEC);
  }
  TSockAddrStore store;
  const int32_t code =
      ResolveToAddress(store, host, "", family, s.ProtocolNumber(), s.SocketKind(), s.PreferIP4);
  if (code == 0) {
    address = AddressText(store);
    return address.empty() ? WSANO_DATA : 0;
  }
  if (s.SocksType == ST_Socks4 &&
      ResolveToAddress(store, host, "", AF_INET6, s.ProtocolNumber(), s.SocketKind(), false) == 0)
    return WSANO_DATA;
  return code;
}

// The host a request names and its port: `target` is the host itself, or (SocksResolver off)
// the address it resolves to here. Returns 0 or the code of the refusal: 10022 for a port text
// that names no port, 10047 for an IPv6 literal in a SOCKS 4 request (the 4a form would pass
// it on as a name), or the resolver's failure.
int32_t RequestTarget(TSocksBlockSocket& s, const std::string& host, const std::string& port,
                      std::string& target, int32_t& portNumber) {
  portNumber = ReadPortText(port, s.ProtocolNumber(), s.SocketKind());
  if (portNumber < 0) return WSAEINVAL;
  if (s.SocksType == ST_Socks4 && IsIPv6Text(host)) return WSAEAFNOSUPPORT;
  target = host;
  return s.SocksResolver ? 0 : ResolveHere(s, host, target);
}

// Checks a request before the proxy is contacted. Returns 0 and the host to put in the request
// (resolved here when SocksResolver is off), or the code of the refusal. A connect needs a
// port; port 0 only makes sense for a bind.
int32_t PrepareRequest(TSocksBlockSocket& s, uint8_t command, const std::string& host,
                       const std::string& port, std::string& target) {
  if (CredentialsTooLong(s)) return WSAEINVAL;
  int32_t portNumber = 0;
  if (const int32_t code = RequestTarget(s, host, port, target, portNumber); code != 0) return code;
  if (command == kCmdConnect && portNumber == 0) return WSAEINVAL;
  if (s.SocksAddressBytes(target, port).empty()) return s.LastErrorCode();
  return 0;
}

}  // namespace

// C: 05 01 00                  (or 05 02 02 00 with a user name: user/password, none)
// S: 05 00                     method "none" chosen
// S: 05 02                     user/password chosen, RFC 1929:
//   C: 01 <ulen> user <plen> password      S: 01 00
bool TSocksBlockSocket::SocksGreet() {
  socksActive_ = false;
  ResetError();
  if (SocksType == ST_Socks4) {
    socksActive_ = true;
    return true;
  }
  // A one-byte length cannot carry more; cutting the credential would log in as someone else.
  if (CredentialsTooLong(*this)) {
    SetLastError(WSAEINVAL);
    return false;
  }
  SendText(SocksUsername.empty() ? std::string("\x05\x01\x00", 3)
                                 : std::string("\x05\x02\x02\x00", 4));
  if (LastErrorCode() != 0) return false;
  std::string answer = ReceiveExactText(2, SocksTimeout);
  if (answer.size() < 2 || answer[0] != kSocks5) {
    socksWhy_ = kInvalidReply;
    return false;
  }
  bool ok = false;
  if (answer[1] == 0x00) {
    ok = true;
  } else if (Byte(answer, 1) == 0xFF) {
    socksWhy_ = "the SOCKS proxy accepts none of the login methods offered";
  } else if (answer[1] == 0x02) {
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(SocksUsername.size());
    auth += SocksUsername;
    auth += static_cast<char>(SocksPassword.size());
    auth += SocksPassword;
    SendText(auth);
    WipeSecret(auth);
    if (LastErrorCode() != 0) return false;
    answer = ReceiveExactText(2, SocksTimeout);
    ok = answer.size() == 2 && answer[1] == 0x00;
    if (!ok) socksWhy_ = "the SOCKS proxy refused the user name or password";
  } else {
    socksWhy_ = kInvalidReply;
  }
  socksActive_ = ok;
  return ok;
}

std::string TSocksBlockSocket::SocksAddressBytes(const std::string& host, const std::string& port) {
  ResetError();
  std::string target;
  int32_t portNumber = 0;
  if (const int32_t code = RequestTarget(*this, host, port, target, portNumber); code != 0) {
    SetLastError(code);
    return {};
  }
  std::string portBytes = PackUInt16(static_cast<uint16_t>(portNumber));
  std::string out;
  if (SocksType == ST_Socks4) {
    // The user id and the 4a name are NUL-terminated on the wire; an embedded NUL would
    // end them early and let the rest be read as something else.
    if (SocksUsername.find('\0') != std::string::npos) {
      SetLastError(WSAEINVAL);
      return {};
    }
    out = portBytes;
    if (IsIPv4Text(target)) {
      TIPv4Bytes ip = IPv4ToBytes(target);
      out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
      out += SocksUsername;
      out += '\0';
    } else {
      if (target.find('\0') != std::string::npos) {
        SetLastError(WSAEINVAL);
        return {};
      }
      // SOCKS 4a: address 0.0.0.1 tells the proxy that a name follows the user id.
      out += std::string("\x00\x00\x00\x01", 4);
      out += SocksUsername;
      out += '\0';
      out += target;
      out += '\0';
    }
    return out;
  }
  if (IsIPv4Text(target)) {
    TIPv4Bytes ip = IPv4ToBytes(target);
    out += static_cast<char>(kAtypIPv4);
    out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  } else if (IsIPv6Text(target)) {
    TIPv6Bytes ip = IPv6TextToBytes(target);
    out += static_cast<char>(kAtypIPv6);
    out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  } else {
    if (target.size() > kMaxOctetLength) {
      SetLastError(WSAEINVAL);
      return {};
    }
    out += static_cast<char>(kAtypName);
    out += static_cast<char>(target.size());
    out += target;
  }
  out += portBytes;
  return out;
}

// C: 04 <cmd> <port:2> <ipv4:4> userid 00 [name 00]        (SOCKS 4 / 4a)
// C: 05 <cmd> 00 <atyp> <address> <port:2>                 (SOCKS 5, RFC 1928 section 4)
bool TSocksBlockSocket::SocksSendRequest(uint8_t command, const std::string& host,
                                         const std::string& port) {
  std::string address = SocksAddressBytes(host, port);
  if (address.empty()) return false;
  std::string request;
  request += SocksType == ST_Socks4 ? kSocks4 : kSocks5;
  request += static_cast<char>(command);
  if (SocksType != ST_Socks4) request += '\0';
  request += address;
  ResetError();
  SendText(request);
  return LastErrorCode() == 0;
}

// S: 00 <status> <port:2> <ipv4:4>                          (SOCKS 4; 5A = granted)
// S: 05 <status> 00 <atyp> <address> <port:2>               (SOCKS 5; 00 = succeeded)
bool TSocksBlockSocket::SocksReadReply() {
  socksReplyIP_.clear();
  socksReplyPort_.clear();
  socksReplyCode_ = -1;
  ResetError();
  std::string reply;
  // A reply of another form; a cut one keeps the read's own error.
  socksWhy_ = kInvalidReply;
  if (SocksType == ST_Socks4) {
    reply = ReceiveExactText(8, SocksTimeout);
    if (LastErrorCode() != 0 || reply.size() < 8 || reply[0] != 0x00) return false;
  } else {
    reply = ReceiveExactText(4, SocksTimeout);
    if (LastErrorCode() != 0 || reply.size() < 4 || reply[0] != kSocks5) return false;
    std::string more;
    switch (Byte(reply, 3)) {
      case kAtypIPv4:
        more = ReceiveExactText(4, SocksTimeout);
        break;
      case kAtypName: {
        std::string length = ReceiveExactText(1, SocksTimeout);
        if (LastErrorCode() != 0 || length.size() != 1) return false;
        more = length;
        if (Byte(length, 0) > 0) more += ReceiveExactText(Byte(length, 0), SocksTimeout);
        break;
      }
      case kAtypIPv6:
        more = ReceiveExactText(16, SocksTimeout);
        break;
      default:
        return false;
    }
    if (LastErrorCode() != 0) return false;
    reply += more;
    reply += ReceiveExactText(2, SocksTimeout);
    if (LastErrorCode() != 0) return false;
  }
  socksReplyCode_ = Byte(reply, 1);
  if (socksReplyCode_ != 0x00 && socksReplyCode_ != 0x5A) {
    socksWhy_ = RefusalText(socksReplyCode_);
    return false;
  }
  socksWhy_.clear();
  SocksParseReply(reply);
  return true;
}

int32_t TSocksBlockSocket::SocksParseReply(const std::string& reply) {
  socksReplyIP_.clear();
  socksReplyPort_ = "0";
  if (SocksType == ST_Socks4) {
    if (reply.size() < 8) return 0;
    socksReplyPort_ = std::to_string(UnpackUInt16(reply, 3));
    socksReplyIP_ = IPv4BytesToText(AddressAt<TIPv4Bytes>(reply, 4));
    return 5;  // the port comes before the address in a SOCKS 4 reply
  }
  if (reply.size() < 4) return 0;
  std::size_t portAt = 0;  // 0-based index of the port's first byte
  switch (Byte(reply, 3)) {
    case kAtypIPv4:
      if (reply.size() < 10) return 0;
      socksReplyIP_ = IPv4BytesToText(AddressAt<TIPv4Bytes>(reply, 4));
      portAt = 8;
      break;
    case kAtypName: {
      if (reply.size() < 5) return 0;
      std::size_t length = Byte(reply, 4);
      if (reply.size() < length + 7) return 0;
      socksReplyIP_ = reply.substr(5, length);
      portAt = 5 + length;
      break;
    }
    case kAtypIPv6: {
      if (reply.size() < 22) return 0;
      socksReplyIP_ = IPv6BytesToText(AddressAt<TIPv6Bytes>(reply, 4));
      portAt = 20;
      break;
    }
    default:
      return 0;
  }
  socksReplyPort_ = std::to_string(UnpackUInt16(reply, static_cast<long>(portAt) + 1));
  return static_cast<int32_t>(portAt + 3);
}

void TSocksBlockSocket::RunSocksRequest(uint8_t command, const std::string& host,
                                        const std::string& port, int32_t failCode) {
  socksActive_ = false;
  socksWhy_.clear();
  proxyFailure_.clear();
  socksReplyIP_.clear();  // an attempt that gets no reply reports no bound address
  socksReplyPort_.clear();
  // Refuse what the request cannot carry before a single byte reaches the proxy.
  std::string target;
  if (const int32_t refusal = PrepareRequest(*this, command, host, port, target); refusal != 0) {
    ResetError();
    SetLastError(refusal);
    return;
  }
  // With ConnectionTimeout above 0 the whole proxied connect (the connect to the proxy and the
  // exchange after it) ends within it, however slowly the proxy answers.
  const TDeadline whole(ConnectionTimeout > 0 ? ConnectionTimeout : -1);
  TBlockSocket::ConnectTo(SocksIP, SocksPort);
  if (LastErrorCode() != 0) return;
  const TReadDeadlineScope bound(*this, whole);
  const bool ok = SocksGreet() && SocksSendRequest(command, target, port) && SocksReadReply();
  if (!ok && LastErrorCode() == 0)
    FailProxy(failCode, socksWhy_.empty() ? kInvalidReply : socksWhy_);
}

void TSocksBlockSocket::ConnectViaSocks(const std::string& host, const std::string& port) {
  RunSocksRequest(kCmdConnect, host, port, WSASYSNOTREADY);
  socksBoundIP_ = socksReplyIP_;
  socksBoundPort_ = socksReplyPort_;
  socksPeerIP_ = host;
  socksPeerPort_ = port;
  RaiseOnError();
  ReportStatus(HR_Connect, host + ":" + port);
}

void TSocksBlockSocket::ListenViaSocks() {
  std::string ip = TBlockSocket::LocalAddressText();
  if (ip.empty() || ip == "0.0.0.0") ip = LocalHostName();
  RunSocksRequest(kCmdBind, ip, std::to_string(TBlockSocket::LocalPortNumber()), WSANO_RECOVERY);
  socksBoundIP_ = socksReplyIP_ == "0.0.0.0" ? SocksIP : socksReplyIP_;
  socksBoundPort_ = socksReplyPort_;
  socksPeerIP_.clear();
  socksPeerPort_.clear();
  RaiseOnError();
  ReportStatus(HR_Listen, "");
}

TSocket TSocksBlockSocket::AcceptViaSocks() {
  bool ok = SocksReadReply();
  if (!ok && LastErrorCode() == 0) FailProxy(WSANO_RECOVERY, socksWhy_);
  socksPeerIP_ = socksReplyIP_;
  socksPeerPort_ = socksReplyPort_;
  RaiseOnError();
  ReportStatus(HR_Accept, "");
  // The proxied connection is this socket itself; a failed second reply hands out nothing.
  return ok ? SocketHandle() : kInvalidSocket;
}

void TSocksBlockSocket::FailProxy(int32_t code, std::string why) {
  proxyFailure_ = std::move(why);
  proxyFailureCode_ = code;
  SetLastError(code);
}

std::string TSocksBlockSocket::DescribeError() {
  if (ProxyFailed()) return proxyFailure_;
  return TBlockSocket::DescribeError();
}

}  // namespace qvx
