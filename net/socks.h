#pragma once

#include <cstdint>
#include <string>

#include "net/blocksocket.h"

namespace qvx {

// SOCKS protocol version of a TSocksBlockSocket (SOCKS 4 covers the 4a form for names).
enum TSocksType { ST_Socks5, ST_Socks4 };

// Adds the SOCKS client settings, results and exchanges (SOCKS 4, 4a and 5). A non-empty
// SocksIP routes ConnectTo, StartListening and AcceptClient of TTCPBlockSocket through the
// proxy.
class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket() = default;

  std::string SocksIP;
  std::string SocksPort = "1080";
  int32_t SocksTimeout = 60000;  // ms for each read of an exchange
  std::string SocksUsername;
  std::string SocksPassword;
  // true: the proxy resolves host names; false: they are resolved here first.
  bool SocksResolver = true;
  TSocksType SocksType = ST_Socks5;

  bool SocksActive() const { return socksActive_; }
  // Status byte of the last reply; -1 while a reply is read.
  int32_t SocksReplyCode() const { return socksReplyCode_; }
  const std::string& SocksReplyIP() const { return socksReplyIP_; }
  const std::string& SocksReplyPort() const { return socksReplyPort_; }
  const std::string& SocksBoundIP() const { return socksBoundIP_; }
  const std::string& SocksBoundPort() const { return socksBoundPort_; }
  const std::string& SocksPeerIP() const { return socksPeerIP_; }
  const std::string& SocksPeerPort() const { return socksPeerPort_; }

  // Version/method negotiation (SOCKS 5; SOCKS 4 has none); sets SocksActive on success.
  // A user name or password over 255 bytes fails with 10022 before anything is sent.
  bool SocksGreet();
  // Sends a request: command 01 connect, 02 bind.
  bool SocksSendRequest(uint8_t command, const std::string& host, const std::string& port);
  // Reads one reply; success for status 00 (SOCKS 5) or 5A (SOCKS 4).
  bool SocksReadReply();
  // Address and port part of a request. "" with 10022 for what the wire cannot carry (a
  // SOCKS 5 name over 255 bytes, a NUL in a SOCKS 4 user id or 4a name, a port text that names
  // no port), with 10047 for an IPv6 literal in a SOCKS 4 request, or, when SocksResolver is
  // off, with the resolver's code when the name does not resolve here. A name resolved here
  // takes the address a direct connection would (Family, PreferIP4); SOCKS 4 carries IPv4
  // only, so there the name is resolved for IPv4 alone, and a name without an IPv4 address
  // fails with 11004.
  std::string SocksAddressBytes(const std::string& host, const std::string& port);
  // Fills SocksReplyIP / SocksReplyPort from a reply; returns the 1-based position after the
  // port (5 for SOCKS 4, whose port precedes the address), 0 when too short for its form.
  int32_t SocksParseReply(const std::string& reply);
  // Connects to the proxy, greets, asks for host:port; failures without a socket error 10091.
  // Values the request cannot carry fail (see SocksAddressBytes; port 0 with 10022) before the
  // proxy is contacted. With ConnectionTimeout above 0 the whole of it, the connect to the
  // proxy included, ends within that many ms (10060 when the proxy is slower).
  void ConnectViaSocks(const std::string& host, const std::string& port);
  // Bind request through the proxy; failures without a socket error 11003; reports HR_Listen.
  void ListenViaSocks();
  // Reads the proxy's second reply; returns the socket's own handle, kInvalidSocket on
  // failure (11003 without a socket error).
  TSocket AcceptViaSocks();
  // A failure of the proxy's own (its codes above) is told in words: "the SOCKS proxy sent an
  // invalid reply", "... accepts none of the login methods offered", "... refused the user name
  // or password", "... refused the request: connection refused (reply 0x05)".
  std::string DescribeError() override;

 protected:
  // The proxy state of an earlier connection no longer applies (SocksActive false).
  void ForgetSocksState() {
    socksActive_ = false;
    proxyFailure_.clear();
  }
  // Fails the current operation with `code`, `why` (what the proxy did) being its text.
  void FailProxy(int32_t code, std::string why);
  // The current error is a failure of the proxy's own (FailProxy).
  bool ProxyFailed() const {
    return !proxyFailure_.empty() && LastErrorCode() == proxyFailureCode_;
  }

 private:
  // Greets the proxy and sends one request for host:port; failures without a socket error
  // become failCode. Leaves the reply's address in SocksReplyIP / SocksReplyPort.
  void RunSocksRequest(uint8_t command, const std::string& host, const std::string& port,
                       int32_t failCode);

  bool socksActive_ = false;
  // What the proxy did wrong in the exchange under way (set by its steps), and the failure it
  // ended with (FailProxy).
  std::string socksWhy_;
  std::string proxyFailure_;
  int32_t proxyFailureCode_ = 0;
  int32_t socksReplyCode_ = 0;
  std::string socksReplyIP_;
  std::string socksReplyPort_;
  std::string socksBoundIP_;
  std::string socksBoundPort_;
  std::string socksPeerIP_;
  std::string socksPeerPort_;
};

}  // namespace qvx
