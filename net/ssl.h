#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "codec/deadline.h"

namespace qvx {

class TTCPBlockSocket;
class TCustomSSL;

// Protocol choice of a TLS layer.
enum TSSLType { LT_all, LT_SSLv2, LT_SSLv3, LT_TLSv1, LT_TLSv1_1, LT_SSHv2 };

// Extra check of the peer after a verified handshake; unset counts as true.
using THookVerifyCert = std::function<bool(TCustomSSL* Sender)>;

// Error text of every operation a layer without a TLS library cannot do.
inline constexpr const char* kTlsNotCompiledText = "SSL/TLS support is not compiled!";

// TLS layer of one TTCPBlockSocket. The base carries every setting; its operations report
// "unsupported" (LastErrorCode -1, LastErrorText "SSL/TLS support is not compiled!") and answer
// the empty value. While TlsActive, the socket routes SendBytes / ReceiveBytes / PendingBytes
// through WriteTls / ReadTls / PendingTls; a non-zero LastErrorCode after a handshake, read or
// write becomes the socket's 10091.
class TCustomSSL {
 public:
  explicit TCustomSSL(TTCPBlockSocket* owner);
  // Wipes KeyPassword and Password.
  virtual ~TCustomSSL();
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // Settings.
  THookVerifyCert OnVerifyCert;
  TSSLType SSLType = LT_all;
  std::string KeyPassword;
  std::string Ciphers;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string Certificate;  // DER
  std::string PrivateKey;   // DER
  std::string PFX;          // PKCS#12 bytes
  std::string PFXfile;
  std::string CertCA;  // carried for other layer kinds
  std::string CertCAFile;
  std::string TrustCertificate;      // carried for other layer kinds
  std::string TrustCertificateFile;  // carried for other layer kinds
  bool VerifyCert = true;
  std::string Username;        // carried for other layer kinds
  std::string Password;        // carried for other layer kinds
  std::string SSHChannelType;  // carried for other layer kinds
  std::string SSHChannelArg1;
  std::string SSHChannelArg2;
  int32_t CertComplianceLevel = -1;
  // Server name sent in the handshake and the name the certificate must match.
  std::string SNIHost;

  // State.
  TTCPBlockSocket* OwnerSocket() const { return owner_; }
  bool TlsActive() const { return tlsActive_; }
  int32_t LastErrorCode() const { return lastErrorCode_; }
  const std::string& LastErrorText() const { return lastErrorText_; }

  // Setter of CertCAFile.
  virtual void StoreCAFile(const std::string& file);
  // Fills Certificate / PrivateKey with a self-signed pair for `host`; base: false.
  virtual bool MakeSelfSignedCert(const std::string& host);
  // Copies Username, Password, VerifyCert, SSLType, KeyPassword, Ciphers, CertificateFile,
  // PrivateKeyFile, CertCAFile, CertCA, TrustCertificate, TrustCertificateFile, Certificate,
  // PrivateKey, PFX, PFXfile, CertComplianceLevel and SNIHost; TlsActive and the error fields
  // stay as they are.
  virtual void CopySettings(const TCustomSSL& other);
  virtual std::string LibraryVersion();
  virtual std::string LibraryName();
  // Client handshake on the owner's connected OS socket; true sets TlsActive.
  virtual bool ConnectTls();
  virtual bool AcceptTls();
  // One-way close (close notification, not awaited); clears TlsActive.
  virtual bool ShutdownTls();
  virtual bool ShutdownTlsBoth();
  // Returns bytes written / read, 0 when the peer closed the session, negative on failure
  // (LastErrorCode then not 0).
  virtual int WriteTls(const void* buffer, int length);
  virtual int ReadTls(void* buffer, int length);
  // The limit of all the waits for the network of each following ReadTls / WriteTls (none at
  // first); the owning socket sets it from the receive or send it is making before each call.
  void SetReadDeadline(const TDeadline& deadline) { readDeadline_ = deadline; }
  void SetWriteDeadline(const TDeadline& deadline) { writeDeadline_ = deadline; }
  // Decrypted bytes ready without a read.
  virtual int PendingTls();
  virtual std::string ProtocolVersionText();
  virtual std::string PeerSubject();
  virtual int32_t PeerSerial();
  virtual std::string PeerIssuer();
  virtual std::string PeerCommonName();
  virtual int32_t PeerNameHash();
  virtual std::string PeerFingerprint();
  virtual std::string CertificateText();
  virtual std::string CipherName();
  virtual int32_t CipherBits();
  virtual int32_t CipherAlgorithmBits();
  // 0 = verified; base: 1.
  virtual int32_t VerifyResult();

  // OnVerifyCert's answer; true when unset.
  bool AskVerifyHook();

 protected:
  // LastErrorCode := -1, LastErrorText := "SSL/TLS support is not compiled!".
  void SetUnsupported();

  TTCPBlockSocket* owner_;  // not owned
  bool tlsActive_ = false;
  int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  TDeadline readDeadline_;
  TDeadline writeDeadline_;
};

// The layer of a socket built when no TLS library could be loaded.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  std::string LibraryVersion() override;  // "Without SSL support"
  std::string LibraryName() override;     // "ssl_none"
};

// "Class" of a TLS layer: makes one layer for its owning socket.
using TSSLClass = std::unique_ptr<TCustomSSL> (*)(TTCPBlockSocket* owner);

template <class Layer>
std::unique_ptr<TCustomSSL> MakeTlsLayer(TTCPBlockSocket* owner) {
  return std::make_unique<Layer>(owner);
}

// The layer the default TTCPBlockSocket constructor makes. Starts as TSSLNone; the TLS
// library's start-up code replaces it (DefaultTlsClass = &MakeTlsLayer<TSSLOpenSSL>) when the
// library loads. Set it before sockets are built, on the main thread.
extern TSSLClass DefaultTlsClass;

}  // namespace qvx
