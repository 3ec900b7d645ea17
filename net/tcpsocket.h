#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/socks.h"
#include "net/ssl.h"

namespace qvx {

// TCP stream socket. Owns its TLS layer; while the layer is active every read and write goes
// through it (the transfers of TBlockSocket over the layer's write and read). Connects through
// SOCKS (SocksIP) or an HTTP CONNECT tunnel (HTTPTunnelIP, net/http_tunnel.cpp) when one is
// set.
class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  // TLS layer made by DefaultTlsClass.
  TTCPBlockSocket();
  // TLS layer made by `tlsClass`.
  explicit TTCPBlockSocket(TSSLClass tlsClass);
  // Closes the connection, frees the TLS layer and wipes SocksPassword and HTTPTunnelPass.
  ~TTCPBlockSocket() override;

  // Called after every successful ConnectTo.
  THookAfterConnect OnAfterConnect;
  std::string HTTPTunnelIP;
  std::string HTTPTunnelPort;
  std::string HTTPTunnelUser;
  std::string HTTPTunnelPass;
  int32_t HTTPTunnelTimeout = 30000;  // ms for each reply line

  TCustomSSL* TlsLayer() const { return tlsLayer_.get(); }
  // Host text of the last ConnectTo as given, a name outside ASCII as its A-labels
  // (DomainToAscii, codec/idna.h: how it was resolved or named to the proxy); the name the
  // certificate is checked against.
  const std::string& ConnectHost() const { return connectHost_; }
  bool TunnelActive() const { return tunnelActive_; }
  const std::string& TunnelPeerIP() const { return tunnelPeerIP_; }
  const std::string& TunnelPeerPort() const { return tunnelPeerPort_; }

  // TLS shutdown when active; with no error pending, send shutdown and drain; then close.
  void CloseConnection() override;
  void ConnectTo(const std::string& host, const std::string& port) override;
  void StartListening() override;
  TSocket AcceptClient() override;
  // Decrypted bytes of an active TLS session first, else the OS socket's count.
  int32_t PendingBytes() override;
  std::string LocalAddressText() override;
  std::string RemoteAddressText() override;
  int32_t LocalPortNumber() override;
  int32_t RemotePortNumber() override;
  int32_t SocketKind() override;      // SOCK_STREAM
  int32_t ProtocolNumber() override;  // IPPROTO_TCP
  // With code 10091, the TLS layer's text when the layer has a code of its own.
  std::string DescribeError() override;

  // Client handshake on the connected socket; failure: 10091 with the layer's text (a TSSLNone
  // layer gives "SSL/TLS support is not compiled!").
  void StartTlsClient();

  // C: CONNECT host:port HTTP/1.0 / [Proxy-Authorization: Basic ...] / (empty line)
  // S: HTTP/1.x 2xx ... / headers / (empty line)
  // Anything but a 2xx status without a socket error: 10061. TunnelActive only once the head
  // has ended; a head of more than 100 lines ends as a refusal, a line over 8192 bytes with
  // 10055. CR or LF in host, user or password, any other control byte or a space in the host,
  // or a port text that names no port (or port 0): 10022 before the proxy is contacted. With
  // ConnectionTimeout above 0 the whole of it ends within that many ms, as with SOCKS.
  void ConnectViaTunnel(const std::string& host, const std::string& port);

 private:
  // Through the TLS layer while it is active: a layer failure becomes 10091 (10060 when it ran
  // out of time, 10053 when StopFlag ended its wait), a session the peer closed 10054.
  int32_t SendPiece(const char* bytes, int32_t length, const TDeadline& limit) override;
  int32_t ReceivePiece(char* buffer, int32_t length, const TDeadline& limit) override;
  bool ReceivesInOneCall() override;

  std::unique_ptr<TCustomSSL> tlsLayer_;
  std::string connectHost_;
  bool tunnelActive_ = false;
  std::string tunnelPeerIP_;
  std::string tunnelPeerPort_;
};

}  // namespace qvx
