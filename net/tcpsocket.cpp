#include "net/tcpsocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "codec/idna.h"
#include "codec/strutil.h"
#include "net/errors.h"

namespace qvx {

namespace {

// Most bytes one receive asks for.
constexpr int32_t kMaxPending = 65536;

int32_t PortTextNumber(const std::string& text) {
  int32_t value = 0;
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 6553500) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() : TTCPBlockSocket(DefaultTlsClass) {}

TTCPBlockSocket::TTCPBlockSocket(TSSLClass tlsClass) {
  if (tlsClass == nullptr) tlsClass = &MakeTlsLayer<TSSLNone>;
  tlsLayer_ = tlsClass(this);
  if (!tlsLayer_) tlsLayer_ = std::make_unique<TSSLNone>(this);
}

TTCPBlockSocket::~TTCPBlockSocket() {
  try {
    CloseConnection();
  } catch (...) {
    // A destructor must not throw; RaiseExcept or a hook may have.
  }
  tlsLayer_.reset();
  WipeSecret(SocksPassword);
  WipeSecret(HTTPTunnelPass);
}

void TTCPBlockSocket::CloseConnection() {
  if (tlsLayer_ && tlsLayer_->TlsActive()) tlsLayer_->ShutdownTls();
  if (SocketHandle() != kInvalidSocket && LastErrorCode() == 0) {
    ::shutdown(SocketHandle(), SHUT_WR);
    FlushInput();
  }
  TSocksBlockSocket::CloseConnection();
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
  // A name outside ASCII is resolved, named to a proxy and matched against the certificate as
  // its A-labels.
  const std::string name = DomainToAscii(host);
  connectHost_ = name;
  // No proxy state of an earlier connection may colour the getters of this one.
  ForgetSocksState();
  tunnelActive_ = false;
  if (!SocksIP.empty()) {
    ConnectViaSocks(name, port);
  } else if (!HTTPTunnelIP.empty()) {
    ConnectViaTunnel(name, port);
  } else {
    TSocksBlockSocket::ConnectTo(name, port);
  }
  if (LastErrorCode() == 0 && OnAfterConnect) OnAfterConnect(this);
}

void TTCPBlockSocket::StartListening() {
  if (!SocksIP.empty()) {
    ListenViaSocks();
  } else {
    TSocksBlockSocket::StartListening();
  }
}

TSocket TTCPBlockSocket::AcceptClient() {
  if (SocksActive()) return AcceptViaSocks();
  return TSocksBlockSocket::AcceptClient();
}

int32_t TTCPBlockSocket::SendPiece(const char* bytes, int32_t length, const TDeadline& limit) {
  if (!tlsLayer_->TlsActive()) return TSocksBlockSocket::SendPiece(bytes, length, limit);
  tlsLayer_->SetWriteDeadline(limit);
  const int r = tlsLayer_->WriteTls(bytes, length);
  if (tlsLayer_->LastErrorCode() != 0) {
    // The layer answers 10060 when the send's limit ran out under it.
    SetLastError(tlsLayer_->LastErrorCode() == WSAETIMEDOUT ? WSAETIMEDOUT : WSASYSNOTREADY);
  } else if (r <= 0) {
    // The session took nothing (the peer closed it): the rest cannot go out.
    SetLastError(WSAECONNRESET);
  } else {
    ResetError();
  }
  return r;
}

int32_t TTCPBlockSocket::ReceivePiece(char* buffer, int32_t length, const TDeadline& limit) {
  if (!tlsLayer_->TlsActive()) return TSocksBlockSocket::ReceivePiece(buffer, length, limit);
  // A record may come in pieces; the layer waits for the rest no longer than this receive may.
  tlsLayer_->SetReadDeadline(limit);
  const int r = tlsLayer_->ReadTls(buffer, length);
  if (tlsLayer_->LastErrorCode() == WSAETIMEDOUT) {
    SetLastError(WaitWasStopped() ? WSAECONNABORTED : WSAETIMEDOUT);
  } else if (tlsLayer_->LastErrorCode() != 0) {
    SetLastError(WSASYSNOTREADY);
  } else if (r == 0) {
    SetLastError(WSAECONNRESET);  // the peer closed the session
  } else {
    ResetError();
  }
  return r;
}

bool TTCPBlockSocket::ReceivesInOneCall() {
  return !tlsLayer_->TlsActive() && TSocksBlockSocket::ReceivesInOneCall();
}

int32_t TTCPBlockSocket::PendingBytes() {
  if (tlsLayer_->TlsActive() && SocketHandle() != kInvalidSocket) {
    const int decrypted = tlsLayer_->PendingTls();
    if (decrypted > 0) return std::min<int32_t>(decrypted, kMaxPending);
  }
  return TSocksBlockSocket::PendingBytes();
}

std::string TTCPBlockSocket::LocalAddressText() {
  if (SocksActive()) return SocksBoundIP();
  return TSocksBlockSocket::LocalAddressText();
}

std::string TTCPBlockSocket::RemoteAddressText() {
  if (SocksActive()) return SocksPeerIP();
  if (tunnelActive_) return tunnelPeerIP_;
  return TSocksBlockSocket::RemoteAddressText();
}

int32_t TTCPBlockSocket::LocalPortNumber() {
  if (SocksActive()) return PortTextNumber(SocksBoundPort());
  return TSocksBlockSocket::LocalPortNumber();
}

int32_t TTCPBlockSocket::RemotePortNumber() {
  if (SocksActive()) return ResolveService(SocksPeerPort());
  if (tunnelActive_) return PortTextNumber(tunnelPeerPort_);
  return TSocksBlockSocket::RemotePortNumber();
}

int32_t TTCPBlockSocket::SocketKind() {
  return SOCK_STREAM;
}
int32_t TTCPBlockSocket::ProtocolNumber() {
  return IPPROTO_TCP;
}

std::string TTCPBlockSocket::DescribeError() {
  // A TLS read/write failure carries a code but may have no text of its own.
  if (LastErrorCode() == WSASYSNOTREADY && tlsLayer_ && tlsLayer_->LastErrorCode() != 0 &&
      !tlsLayer_->LastErrorText().empty()) {
    return tlsLayer_->LastErrorText();
  }
  return TSocksBlockSocket::DescribeError();
}

void TTCPBlockSocket::StartTlsClient() {
  ResetError();
  if (!tlsLayer_->ConnectTls()) SetLastError(WSASYSNOTREADY);
  RaiseOnError();
}

}  // namespace qvx
