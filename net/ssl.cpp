/*
 * Supplies the fallback behaviour of a TLS layer, which a derived layer overrides where it can do
 * real work. Handshake, shutdown, read, write and pending calls go through SetUnsupported and then
 * return their failure value. Certificate and cipher queries return fixed values and leave the
 * error fields alone. None of these bodies sets tlsActive_.
 */
#include "net/ssl.h"

#include "codec/strutil.h"

namespace qvx {

TCustomSSL::~TCustomSSL() {
  WipeSecret(KeyPassword);
  WipeSecret(Password);
}

// The initializer is a constant expression, so the pointer is set before any dynamic initializer
// runs and cannot overwrite a replacement made by one.
TSSLClass DefaultTlsClass = &MakeTlsLayer<TSSLNone>;

TCustomSSL::TCustomSSL(TTCPBlockSocket* owner) : owner_(owner) {}

void TCustomSSL::SetUnsupported() {
  lastErrorCode_ = -1;
  lastErrorText_ = kTlsNotCompiledText;
}

void TCustomSSL::StoreCAFile(const std::string& file) {
  CertCAFile = file;
}

bool TCustomSSL::MakeSelfSignedCert(const std::string&) {
  return false;
}

// OnVerifyCert and the SSHChannel fields keep this layer's own values. CertCAFile is assigned
// directly, so an overridden StoreCAFile does not run.
void TCustomSSL::CopySettings(const TCustomSSL& other) {
  Username = other.Username;
  Password = other.Password;
  VerifyCert = other.VerifyCert;
  SSLType = other.SSLType;
  KeyPassword = other.KeyPassword;
  Ciphers = other.Ciphers;
  CertificateFile = other.CertificateFile;
  PrivateKeyFile = other.PrivateKeyFile;
  CertCAFile = other.CertCAFile;
  CertCA = other.CertCA;
  TrustCertificate = other.TrustCertificate;
  TrustCertificateFile = other.TrustCertificateFile;
  Certificate = other.Certificate;
  PrivateKey = other.PrivateKey;
  PFX = other.PFX;
  PFXfile = other.PFXfile;
  CertComplianceLevel = other.CertComplianceLevel;
  SNIHost = other.SNIHost;
}

std::string TCustomSSL::LibraryVersion() {
  return {};
}
std::string TCustomSSL::LibraryName() {
  return {};
}

bool TCustomSSL::ConnectTls() {
  SetUnsupported();
  return false;
}

bool TCustomSSL::AcceptTls() {
  SetUnsupported();
  return false;
}

bool TCustomSSL::ShutdownTls() {
  SetUnsupported();
  return false;
}

bool TCustomSSL::ShutdownTlsBoth() {
  SetUnsupported();
  return false;
}

// Negative because 0 would tell the caller that the peer closed the session.
int TCustomSSL::WriteTls(const void*, int) {
  SetUnsupported();
  return -1;
}

int TCustomSSL::ReadTls(void*, int) {
  SetUnsupported();
  return -1;
}

int TCustomSSL::PendingTls() {
  SetUnsupported();
  return 0;
}

std::string TCustomSSL::ProtocolVersionText() {
  return {};
}
std::string TCustomSSL::PeerSubject() {
  return {};
}
int32_t TCustomSSL::PeerSerial() {
  return -1;
}
std::string TCustomSSL::PeerIssuer() {
  return {};
}
std::string TCustomSSL::PeerCommonName() {
  return {};
}
int32_t TCustomSSL::PeerNameHash() {
  return 0;
}
std::string TCustomSSL::PeerFingerprint() {
  return {};
}
std::string TCustomSSL::CertificateText() {
  return {};
}
std::string TCustomSSL::CipherName() {
  return {};
}
int32_t TCustomSSL::CipherBits() {
  return 0;
}
int32_t TCustomSSL::CipherAlgorithmBits() {
  return 0;
}
// Non-zero, since 0 would read as a verified peer.
int32_t TCustomSSL::VerifyResult() {
  return 1;
}

// The emptiness test must come first: calling an empty std::function throws
// std::bad_function_call.
bool TCustomSSL::AskVerifyHook() {
  return !OnVerifyCert || OnVerifyCert(this);
}

std::string TSSLNone::LibraryVersion() {
  return "Without SSL support";
}
std::string TSSLNone::LibraryName() {
  return "ssl_none";
}

}  // namespace qvx
