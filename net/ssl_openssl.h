#pragma once

#include <cstdint>
#include <string>

#include "net/openssl_binding.h"
#include "net/ssl.h"

namespace qvx {

// Code of the layer when plain bytes were already buffered at the start of a client handshake
// (text kTlsPlaintextBeforeHandshakeText). Such bytes came before TLS, so nothing may treat
// them as protected; the handshake is refused (the STARTTLS response-injection attack).
inline constexpr int32_t kTlsPlaintextBeforeHandshake = -2;
inline constexpr const char* kTlsPlaintextBeforeHandshakeText =
    "Unencrypted data received before the TLS handshake";
// Code when verification is on but the peer's name cannot be checked (no name, or the library
// lacks the check). The handshake fails rather than going on unverified.
inline constexpr int32_t kTlsHostCheckUnavailable = -3;
inline constexpr const char* kTlsNoHostNameText =
    "No host name to check the server certificate against";
inline constexpr const char* kTlsNoHostCheckText =
    "The TLS library cannot check the server certificate's host name";
// Code when the TLS 1.2 protocol floor of LT_all cannot be set.
inline constexpr int32_t kTlsNoProtocolFloor = -4;
inline constexpr const char* kTlsNoProtocolFloorText =
    "The TLS library cannot refuse protocols older than TLS 1.2";

// The TLS layer over OpenSSL (reached through net/openssl_binding.h).
//
// Client handshakes verify the server by default (VerifyCert): the chain must lead to a
// certificate of CertCAFile, or of the system's trust store when CertCAFile is empty, and the
// certificate must carry SNIHost, else the socket's ConnectHost (IP literals are checked as
// IP addresses). SNIHost, else a ConnectHost that is a DNS name, goes out as the server name.
// LT_all negotiates TLS 1.2 or newer; LT_SSLv2 / LT_SSLv3 / LT_TLSv1 ask for that method only;
// LT_TLSv1_1 and LT_SSHv2 are refused (handshake false, code 0).
class TSSLOpenSSL : public TCustomSSL {
 public:
  // Ciphers "DEFAULT", no context or session.
  explicit TSSLOpenSSL(TTCPBlockSocket* owner);
  ~TSSLOpenSSL() override;

  // RSA 2048 key (exponent 65537) and a version-3 certificate, serial 0, valid from a day ago
  // for 60 days, subject = issuer = C=CZ, CN=host, signed with SHA-256; DER into Certificate
  // and PrivateKey. False when the library could not make them.
  bool MakeSelfSignedCert(const std::string& host) override;
  std::string LibraryVersion() override;
  std::string LibraryName() override;  // "ssl_openssl"
  // Client handshake on the owner's OS socket: with ConnectionTimeout above 0 within that many
  // ms for the whole handshake (running out: code 10060, "Connection timed out"), else blocking;
  // within what is left of the owner's run limit either way.
  // False without an OS socket (code 0), with plain bytes already in
  // the owner's ReceiveBuffer (kTlsPlaintextBeforeHandshake), when the library refuses
  // (its packed error code and text), or when VerifyResult is not 0 or OnVerifyCert says no
  // (code 0).
  bool ConnectTls() override;
  // Server handshake, blocking. Without CertificateFile, Certificate, PFXfile and PFX a
  // self-signed certificate for the peer's reverse-looked-up name is made first. With
  // VerifyCert on, the client must present a verified certificate.
  bool AcceptTls() override;
  // Sends the close notification (not awaited) and releases the session.
  bool ShutdownTls() override;
  // As ShutdownTls, but when the peer's notification is still due: shuts down the sending
  // direction and runs the library's shutdown once more.
  bool ShutdownTlsBoth() override;
  // The OS socket is non-blocking under an active session (the owner's NonBlocking is given
  // back when the session is released), so no read or write waits inside the library: when it
  // wants to read or write, the layer waits on the owner's socket. 0 when the peer closed the
  // session (no error); negative with LastErrorCode = the library's error class (1 protocol,
  // 5 OS, ...) and an empty text. Running out of time: -1 with code 10060, "Connection timed
  // out". All the waits of one write or read together keep to the limit SetWriteDeadline /
  // SetReadDeadline gave (the owning socket: the send's NonblockSendTimeout, the receive's
  // time-out and read deadline), so part of a record, a record trickled in or a peer that
  // stops reading cannot hold it longer.
  int WriteTls(const void* buffer, int length) override;
  int ReadTls(void* buffer, int length) override;
  // Decrypted bytes ready; when there are none but received records wait in the session, the
  // largest plain text of one record (16384), so callers read instead of waiting on the socket.
  int PendingTls() override;
  std::string ProtocolVersionText() override;
  // Peer certificate questions; empty answers (PeerSerial -1, PeerNameHash 0) without one.
  std::string PeerSubject() override;  // one-line form "/C=../CN=.."
  int32_t PeerSerial() override;
  std::string PeerIssuer() override;
  // The text after the first "/CN=" of PeerSubject up to the next "/", trimmed; "" without CN.
  std::string PeerCommonName() override;
  int32_t PeerNameHash() override;
  std::string PeerFingerprint() override;  // MD5, 16 raw bytes
  std::string CertificateText() override;  // printable dump, CR LF line ends
  std::string CipherName() override;
  int32_t CipherBits() override;
  int32_t CipherAlgorithmBits() override;
  // The library's verification result (0 = verified); 1 without a session.
  int32_t VerifyResult() override;

  // The server's own certificate in DER, also after a handshake that failed verification (the
  // session keeps the chain it received until the next handshake); empty when none came.
  std::string PeerCertificateDer();
  // Digest of that certificate with the library's digest `name` ("SHA256", "MD5"), raw bytes;
  // empty without a certificate or digest.
  std::string PeerCertificateDigest(const std::string& name);

  // What the last client handshake said about this side's certificate, kept until the next
  // one: the server asked for a certificate (a CertificateRequest came), one was sent (a
  // Certificate message with at least one certificate went out), the own certificate loaded
  // (DER and SHA-256; empty without one), and the last alert the server sent (its description
  // code, -1 when none came: in TLS 1.3 the server's refusal of a client certificate arrives
  // after the handshake, with the first read).
  bool ClientCertRequested() const { return clientCertRequested_; }
  bool ClientCertSent() const { return clientCertSent_; }
  const std::string& OwnCertificateDer() const { return ownCertDer_; }
  const std::string& OwnCertificateSha256() const { return ownCertSha256_; }
  int32_t PeerAlert() const { return peerAlert_; }

  // LastErrorCode := next code of the library's error queue (0 when empty), LastErrorText its
  // text; the queue is cleared. True when there was none.
  bool CheckLibraryError();
  // New context and session for a client or server (see the class comment for verification).
  bool BuildContext(bool server);
  // Frees session and context; TlsActive false.
  void ReleaseContext();
  bool PrepareSession(bool server);
  // Own certificate and key from CertificateFile (chain, PEM, DER), Certificate (DER),
  // PrivateKeyFile (PEM, DER), PrivateKey (DER), trusted CAs from CertCAFile, then PFXfile and
  // PFX. Stops with false at the first failure; the error fields then hold the library's last
  // complaint.
  bool LoadKeys();
  // Certificate and key out of PKCS#12 bytes, opened with KeyPassword.
  bool LoadPfx(const std::string& bytes);

  SSL* Session() const { return ssl_; }
  SSL_CTX* Context() const { return ctx_; }

 private:
  // Pass phrase of encrypted keys: KeyPassword of the layer in `userdata`.
  static int PassphraseCallback(char* buffer, int size, int rwflag, void* userdata);
  // The name the server certificate must carry: SNIHost, else the owner's ConnectHost.
  std::string ExpectedHost() const;
  bool SetExpectedHost();
  void SetError(int32_t code, const std::string& text);
  // The owner's OS socket non-blocking for the session / back to the owner's NonBlocking.
  void EnterSessionIo();
  void LeaveSessionIo();
  // The owner's wait for what the library asked for (SSL_ERROR_WANT_READ / _WRITE).
  bool WaitForSession(int errorClass, int32_t timeout);
  // Code 10060 with its text; returns -1.
  int SessionTimedOut();
  // The library's write of `from` (`into` null) or read into `into`, waiting on the owner's
  // socket whenever the library wants the network, within `limit` in all.
  int SessionTransfer(const void* from, void* into, int length, const TDeadline& limit);
  // Runs fn with the peer certificate, freeing it afterwards; `none` without one.
  template <class R, class F>
  R WithPeer(R none, F fn);
  // The same with the first certificate of the received chain when the verified peer is unset.
  template <class R, class F>
  R WithPeerLeaf(R none, F fn);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool clientCertRequested_ = false;
  bool clientCertSent_ = false;
  std::string ownCertDer_;
  std::string ownCertSha256_;
  int32_t peerAlert_ = -1;
  static void OnMessage(int write, int version, int contentType, const void* buf, std::size_t len,
                        SSL* ssl, void* arg);
  void KeepOwnCertificate();
  int sessionFd_ = -1;  // the descriptor EnterSessionIo made non-blocking
};

// Program start-up: loads OpenSSL and, on success, makes TSSLOpenSSL the DefaultTlsClass.
// Returns whether OpenSSL is available. Call before any socket is built, on the main thread.
bool InitOpenSslLayer();
// Program end: DefaultTlsClass back to TSSLNone, OpenSSL unloaded, library names cleared.
void DoneOpenSslLayer();

}  // namespace qvx
