// The HTTP CONNECT tunnel of the TCP socket (RFC 9110 section 9.3.6).

#include <string>

#include "codec/strutil.h"
#include "codec/transfer.h"
#include "net/errors.h"
#include "net/resolve.h"
#include "net/tcpsocket.h"

namespace qvx {
namespace {

// An HTTP proxy's reply head is read line by line; these bound what a hostile proxy can make
// the socket gather before the tunnel is refused.
constexpr int32_t kMaxTunnelLine = 8192;
constexpr int kMaxTunnelLines = 100;

// A byte that would end or split the CONNECT request line: a control byte (CR, LF and NUL
// among them) or a space.
bool SplitsRequestLine(const std::string& s) {
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

// C: CONNECT host:port HTTP/1.0 CR LF [Proxy-Authorization: Basic b64(user:pass) CR LF] CR LF
// S: HTTP/1.x 200 reason CR LF ... CR LF
void TTCPBlockSocket::ConnectViaTunnel(const std::string& host, const std::string& port) {
  tunnelActive_ = false;
  const int32_t portNumber = ReadPortText(port, ProtocolNumber(), SocketKind());
  const std::string portText = std::to_string(portNumber);
  // A line break, NUL or space would end or split the request line or a header early and let
  // the rest be read as headers or a second request of the caller's making (the credentials
  // may hold no control byte either, RFC 7617 section 2). A port text that names no port would
  // send the proxy to port 0.
  if (SplitsRequestLine(host) || HasLineBreakOrNul(HTTPTunnelUser) ||
      HasLineBreakOrNul(HTTPTunnelPass) || portNumber <= 0) {
    ResetError();
    SetLastError(WSAEINVAL);
    RaiseOnError();
    return;
  }
  // With ConnectionTimeout above 0 the whole of it ends within that time, as with SOCKS.
  const TDeadline whole(ConnectionTimeout > 0 ? ConnectionTimeout : -1);
  TBlockSocket::ConnectTo(HTTPTunnelIP, HTTPTunnelPort);
  if (LastErrorCode() != 0) return;
  const TReadDeadlineScope bound(*this, whole);
  std::string target = IsIPv6Text(host) ? "[" + host + "]" : host;
  std::string request = "CONNECT " + target + ":" + portText + " HTTP/1.0\r\n";
  if (!HTTPTunnelUser.empty())
    request += "Proxy-Authorization: Basic " + Base64Encode(HTTPTunnelUser + ":" + HTTPTunnelPass) +
               "\r\n";
  request += "\r\n";
  ResetError();
  SendText(request);
  WipeSecret(request);
  if (LastErrorCode() == 0) {
    int32_t savedLimit = MaxLineLength;
    if (MaxLineLength == 0 || MaxLineLength > kMaxTunnelLine) MaxLineLength = kMaxTunnelLine;
    bool ended = false;
    std::string status;  // the status line, for a refusal's text
    for (int lines = 0; lines < kMaxTunnelLines; ++lines) {
      std::string line = ReceiveUntil(HTTPTunnelTimeout, "\n");
      if (LastErrorCode() != 0) break;
      if (line.empty() || line == "\r") {
        ended = true;
        break;
      }
      if (line.size() > 11 && line.compare(0, 5, "HTTP/") == 0) {
        tunnelActive_ = line[9] == '2';
        status = line.substr(0, line.find('\r'));
      }
    }
    MaxLineLength = savedLimit;
    // A grant counts only with its head complete: cut, silent or endless heads leave no tunnel.
    if (!ended) tunnelActive_ = false;
    if (LastErrorCode() == 0 && !tunnelActive_) {
      FailProxy(WSAECONNREFUSED, status.empty()
                                     ? std::string("the HTTP proxy sent an invalid reply")
                                     : "the HTTP proxy refused the tunnel (\"" + status + "\")");
    }
  }
  tunnelPeerIP_ = target;
  tunnelPeerPort_ = portText;
  RaiseOnError();
  // As through SOCKS: the connection to the server is told, made or not.
  ReportStatus(HR_Connect, host + ":" + port);
}

}  // namespace qvx
