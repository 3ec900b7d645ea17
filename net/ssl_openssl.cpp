#include "net/ssl_openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>

#include "codec/strutil.h"
#include "net/blocksocket.h"
#include "net/errors.h"

namespace qvx {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// "[::1]" as a host text means the address inside.
std::string StripBrackets(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// All bytes of a library memory buffer.
std::string DrainBio(BIO* bio) {
  std::string out;
  const std::size_t n = ossl::bio_ctrl_pending(bio);
  if (n == 0) return out;
  out.resize(n);
  const int got = ossl::bio_read(bio, out.data(), static_cast<int>(n));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

// O_NONBLOCK of the descriptor on or off; false when its flags cannot be changed.
bool SetDescriptorNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Milliseconds left of `limit` since `start`; -1 for no limit, 0 once it has run out.
int32_t TimeLeft(uint32_t start, int32_t limit) {
  if (limit < 0) return -1;
  const uint32_t spent = ElapsedTicks(start, TickNow());
  return spent >= static_cast<uint32_t>(limit) ? 0 : limit - static_cast<int32_t>(spent);
}

// Reads the whole file; shared opening, so others may keep it open for reading and writing.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket* owner) : TCustomSSL(owner) { Ciphers = "DEFAULT"; }

TSSLOpenSSL::~TSSLOpenSSL() { ReleaseContext(); }

void TSSLOpenSSL::SetError(int32_t code, const std::string& text) {
  lastErrorCode_ = code;
  lastErrorText_ = text;
}

bool TSSLOpenSSL::CheckLibraryError() {
  lastErrorText_.clear();
  // With nothing loaded the queue wrapper answers 1; that is not a library complaint.
  lastErrorCode_ = TlsLibrariesLoaded() ? static_cast<int32_t>(ossl::err_get_error()) : 0;
  ossl::err_clear_error();
  if (lastErrorCode_ != 0) {
    char buffer[256] = {};
    ossl::err_error_string_n(static_cast<unsigned long>(static_cast<uint32_t>(lastErrorCode_)),
                             buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    lastErrorText_ = buffer;
    return false;
  }
  return true;
}

int TSSLOpenSSL::PassphraseCallback(char* buffer, int size, int, void* userdata) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string text;
  if (userdata != nullptr) text = static_cast<TSSLOpenSSL*>(userdata)->KeyPassword;
  if (text.size() > static_cast<std::size_t>(size - 1)) text.resize(static_cast<std::size_t>(size - 1));
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return static_cast<int>(text.size());
}

std::string TSSLOpenSSL::ExpectedHost() const {
  if (!SNIHost.empty()) return SNIHost;
  return owner_ != nullptr ? owner_->ConnectHost() : std::string();
}

bool TSSLOpenSSL::SetExpectedHost() {
  const std::string host = StripBrackets(ExpectedHost());
  if (host.empty()) {
    SetError(kTlsHostCheckUnavailable, kTlsNoHostNameText);
    return false;
  }
  bool set = false;
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM* param = ossl::ssl_get0_param(ssl_);
    set = param != nullptr && ossl::x509_verify_param_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    set = ossl::ssl_set1_host(ssl_, host.c_str()) == 1;
  }
  if (!set) {
    ossl::err_clear_error();
    SetError(kTlsHostCheckUnavailable, kTlsNoHostCheckText);
  }
  return set;
}

bool TSSLOpenSSL::BuildContext(bool server) {
  lastErrorText_.clear();
  lastErrorCode_ = 0;
  ctx_ = nullptr;
  // Leftovers of earlier operations would be taken for this context's complaints.
  ossl::err_clear_error();

  const SSL_METHOD* method = nullptr;
  switch (SSLType) {
    case LT_all: method = ossl::sslv23_method(); break;
    case LT_SSLv2: method = ossl::sslv2_method(); break;
    case LT_SSLv3: method = ossl::sslv3_method(); break;
    case LT_TLSv1: method = ossl::tlsv1_method(); break;
    case LT_TLSv1_1:
    case LT_SSHv2: return false;
  }
  if (method != nullptr) ctx_ = ossl::ssl_ctx_new(method);
  if (ctx_ == nullptr) {
    CheckLibraryError();
    return false;
  }
  ossl::ssl_ctx_set_cipher_list(ctx_, Ciphers.c_str());
  // Whole socket reads instead of a header and a body read per record; PendingTls then also
  // counts what is buffered and not yet decrypted, so no wait misses it.
  ossl::ssl_ctx_ctrl(ctx_, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  // RFC 8996: TLS 1.0 and 1.1 are deprecated; the floor is set here so the verdict does not
  // depend on the system's OpenSSL configuration.
  if (SSLType == LT_all &&
      ossl::ssl_ctx_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
    ossl::err_clear_error();
    SetError(kTlsNoProtocolFloor, kTlsNoProtocolFloorText);
    return false;
  }

  if (VerifyCert) {
    ossl::ssl_ctx_set_verify(ctx_, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                          : SSL_VERIFY_PEER,
                             nullptr);
    if (CertCAFile.empty()) {
      ossl::ssl_ctx_set_default_verify_paths(ctx_);
      // A missing system store only means nothing is trusted; the handshake then fails.
      ossl::err_clear_error();
    }
  } else {
    ossl::ssl_ctx_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }

  ossl::ssl_ctx_set_default_passwd_cb(ctx_, &TSSLOpenSSL::PassphraseCallback);
  ossl::ssl_ctx_set_default_passwd_cb_userdata(ctx_, this);
  if (!server) {
    clientCertRequested_ = false;
    clientCertSent_ = false;
    ownCertDer_.clear();
    ownCertSha256_.clear();
    peerAlert_ = -1;
    ossl::ssl_ctx_set_msg_callback(ctx_, &TSSLOpenSSL::OnMessage);
    ossl::ssl_ctx_ctrl(ctx_, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, this);
  }

  if (server && CertificateFile.empty() && Certificate.empty() && PFXfile.empty() && PFX.empty() &&
      owner_ != nullptr)
    MakeSelfSignedCert(owner_->ReverseLookup(owner_->RemoteAddressText()));

  if (!LoadKeys()) return false;

  ssl_ = ossl::ssl_new(ctx_);
  if (ssl_ == nullptr) {
    CheckLibraryError();
    return false;
  }
  if (!server && VerifyCert && !SetExpectedHost()) return false;
  return true;
}

void TSSLOpenSSL::ReleaseContext() {
  LeaveSessionIo();
  if (ssl_ != nullptr) {
    ossl::ssl_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    ossl::ssl_ctx_free(ctx_);
    ctx_ = nullptr;
    ossl::err_remove_state(0);
  }
  tlsActive_ = false;
}

void TSSLOpenSSL::EnterSessionIo() {
  const TSocket fd = owner_ != nullptr ? owner_->SocketHandle() : kInvalidSocket;
  if (fd != kInvalidSocket && SetDescriptorNonBlocking(fd, true)) sessionFd_ = fd;
}

void TSSLOpenSSL::LeaveSessionIo() {
  // A handle the owner has replaced meanwhile is not ours to change.
  if (sessionFd_ != kInvalidSocket && owner_ != nullptr && owner_->SocketHandle() == sessionFd_)
    SetDescriptorNonBlocking(sessionFd_, owner_->NonBlocking());
  sessionFd_ = kInvalidSocket;
}

bool TSSLOpenSSL::WaitForSession(int errorClass, int32_t timeout) {
  if (owner_ == nullptr) return false;
  return errorClass == SSL_ERROR_WANT_READ ? owner_->WaitReadable(timeout)
                                           : owner_->WaitWritable(timeout);
}

int TSSLOpenSSL::SessionTimedOut() {
  ossl::err_clear_error();
  SetError(WSAETIMEDOUT, SocketErrorText(WSAETIMEDOUT));
  return -1;
}

bool TSSLOpenSSL::PrepareSession(bool server) {
  ReleaseContext();
  if (!BuildContext(server)) {
    ReleaseContext();
    return false;
  }
  return true;
}

bool TSSLOpenSSL::LoadKeys() {
  if (ctx_ == nullptr) return false;
  // A failed first form is followed by another; its complaint must not fail the next step.
  auto tryForms = [](auto first, auto second) {
    if (first()) return true;
    ossl::err_clear_error();
    return second();
  };
  auto steps = [&]() -> bool {
    if (!CertificateFile.empty()) {
      const char* f = CertificateFile.c_str();
      const bool ok = tryForms(
          [&] { return ossl::ssl_ctx_use_certificate_chain_file(ctx_, f) == 1; },
          [&] {
            return tryForms(
                [&] { return ossl::ssl_ctx_use_certificate_file(ctx_, f, SSL_FILETYPE_PEM) == 1; },
                [&] { return ossl::ssl_ctx_use_certificate_file(ctx_, f, SSL_FILETYPE_ASN1) == 1; });
          });
      if (!ok) return false;
    }
    if (!Certificate.empty() &&
        ossl::ssl_ctx_use_certificate_asn1(
            ctx_, static_cast<int>(Certificate.size()),
            reinterpret_cast<const unsigned char*>(Certificate.data())) != 1)
      return false;
    if (!CheckLibraryError()) return false;
    if (!PrivateKeyFile.empty()) {
      const char* f = PrivateKeyFile.c_str();
      const bool ok = tryForms(
          [&] { return ossl::ssl_ctx_use_rsaprivatekey_file(ctx_, f, SSL_FILETYPE_PEM) == 1; },
          [&] { return ossl::ssl_ctx_use_rsaprivatekey_file(ctx_, f, SSL_FILETYPE_ASN1) == 1; });
      if (!ok) return false;
    }
    if (!PrivateKey.empty() &&
        ossl::ssl_ctx_use_privatekey_asn1(EVP_PKEY_RSA, ctx_,
                                          reinterpret_cast<const unsigned char*>(PrivateKey.data()),
                                          static_cast<long>(PrivateKey.size())) != 1)
      return false;
    if (!CheckLibraryError()) return false;
    if (!CertCAFile.empty() &&
        ossl::ssl_ctx_load_verify_locations(ctx_, CertCAFile.c_str(), nullptr) != 1)
      return false;
    if (!PFXfile.empty()) {
      std::string bytes;
      if (!ReadWholeFile(PFXfile, bytes) || !LoadPfx(bytes)) return false;
    }
    if (!PFX.empty() && !LoadPfx(PFX)) return false;
    return CheckLibraryError();
  };
  const bool ok = steps();
  if (!ok) {
    // Keep a complaint already taken from the queue when the queue has nothing newer.
    const int32_t code = lastErrorCode_;
    const std::string text = lastErrorText_;
    if (CheckLibraryError()) SetError(code, text);
  }
  return ok;
}

bool TSSLOpenSSL::LoadPfx(const std::string& bytes) {
  BIO* bio = ossl::bio_new(ossl::bio_s_mem());
  if (bio == nullptr) return false;
  ossl::bio_write(bio, bytes.data(), static_cast<int>(bytes.size()));
  PKCS12* p12 = ossl::d2i_pkcs12_bio(bio, nullptr);
  if (p12 == nullptr) {
    ossl::bio_free_all(bio);
    return false;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  bool ok = ossl::pkcs12_parse(p12, KeyPassword.c_str(), &key, &cert, &ca) == 1 && cert != nullptr &&
            key != nullptr;
  ok = ok && ossl::ssl_ctx_use_certificate(ctx_, cert) == 1;
  ok = ok && ossl::ssl_ctx_use_privatekey(ctx_, key) == 1;
  if (key != nullptr) ossl::evp_pkey_free(key);
  if (cert != nullptr) ossl::x509_free(cert);
  if (ca != nullptr) ossl::sk_x509_pop_free(ca);
  ossl::pkcs12_free(p12);
  ossl::bio_free_all(bio);
  return ok;
}

bool TSSLOpenSSL::MakeSelfSignedCert(const std::string& host) {
  EVP_PKEY* key = ossl::evp_pkey_new();
  X509* cert = ossl::x509_new();
  ASN1_UTCTIME* when = ossl::asn1_utctime_new();
  bool ok = key != nullptr && cert != nullptr && when != nullptr;
  if (ok) {
    // OpenSSL 3 at its default security level refuses 1024-bit RSA and SHA-1 signatures.
    RSA* rsa = ossl::rsa_generate_key(2048, RSA_F4);
    ok = rsa != nullptr && ossl::evp_pkey_assign(key, EVP_PKEY_RSA, rsa) == 1;
  }
  if (ok) {
    ossl::x509_set_version(cert, 2);
    ossl::asn1_integer_set(ossl::x509_get_serialnumber(cert), 0);
    ossl::x509_gmtime_adj(when, -86400);
    ossl::x509_set_notbefore(cert, when);
    ossl::x509_gmtime_adj(when, 5184000);
    ossl::x509_set_notafter(cert, when);
    ossl::x509_set_pubkey(cert, key);
    X509_NAME* name = ossl::x509_get_subject_name(cert);
    ossl::x509_name_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    ossl::x509_name_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    ossl::x509_set_issuer_name(cert, name);
    ok = ossl::x509_sign(cert, key, ossl::evp_get_digestbyname("SHA256")) > 0;
  }
  std::string certDer;
  std::string keyDer;
  if (ok) {
    if (BIO* b = ossl::bio_new(ossl::bio_s_mem())) {
      ossl::i2d_x509_bio(b, cert);
      certDer = DrainBio(b);
      ossl::bio_free_all(b);
    }
    if (BIO* b = ossl::bio_new(ossl::bio_s_mem())) {
      ossl::i2d_privatekey_bio(b, key);
      keyDer = DrainBio(b);
      ossl::bio_free_all(b);
    }
    ok = !certDer.empty() && !keyDer.empty();
  }
  if (ok) {
    Certificate = certDer;
    PrivateKey = keyDer;
  }
  if (when != nullptr) ossl::asn1_utctime_free(when);
  if (cert != nullptr) ossl::x509_free(cert);
  if (key != nullptr) ossl::evp_pkey_free(key);
  return ok;
}

std::string TSSLOpenSSL::LibraryVersion() { return ossl::ssleay_version(OPENSSL_VERSION); }

std::string TSSLOpenSSL::LibraryName() { return "ssl_openssl"; }

void TSSLOpenSSL::OnMessage(int write, int version, int contentType, const void* buf,
                            std::size_t len, SSL* /*ssl*/, void* arg) {
  auto* self = static_cast<TSSLOpenSSL*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (self == nullptr || bytes == nullptr) return;
  constexpr int kHandshake = 22;
  constexpr int kAlert = 21;
  constexpr unsigned char kCertificateRequest = 13;
  constexpr unsigned char kCertificate = 11;
  if (contentType == kAlert && !write && len >= 2) self->peerAlert_ = bytes[1];
  if (contentType != kHandshake || len < 4) return;
  if (!write && bytes[0] == kCertificateRequest) self->clientCertRequested_ = true;
  if (write && bytes[0] == kCertificate) {
    // TLS 1.3 puts a request context (one length byte and its bytes) before the list.
    std::size_t at = 4;
    if (version == TLS1_3_VERSION) at += 1 + (len > 4 ? bytes[4] : 0);
    if (len >= at + 3) {
      const std::size_t listLength =
          (std::size_t{bytes[at]} << 16) | (std::size_t{bytes[at + 1]} << 8) | bytes[at + 2];
      self->clientCertSent_ = listLength > 0;
    }
  }
}

void TSSLOpenSSL::KeepOwnCertificate() {
  X509* own = ssl_ != nullptr ? ossl::ssl_get_certificate(ssl_) : nullptr;
  if (own == nullptr) return;
  if (BIO* bio = ossl::bio_new(ossl::bio_s_mem())) {
    if (ossl::i2d_x509_bio(bio, own) == 1) ownCertDer_ = DrainBio(bio);
    ossl::bio_free_all(bio);
  }
  if (const EVP_MD* md = ossl::evp_get_digestbyname("SHA256")) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (ossl::x509_digest(own, md, digest, &length) == 1)
      ownCertSha256_.assign(reinterpret_cast<const char*>(digest), length);
  }
}

bool TSSLOpenSSL::ConnectTls() {
  if (owner_ == nullptr || owner_->SocketHandle() == kInvalidSocket) return false;
  // Bytes read before the handshake were not protected by it; a STARTTLS server (or a party in
  // the middle) must not get them treated as the first TLS-protected replies.
  if (!owner_->ReceiveBuffer().empty()) {
    ReleaseContext();
    SetError(kTlsPlaintextBeforeHandshake, kTlsPlaintextBeforeHandshakeText);
    return false;
  }
  if (!PrepareSession(false)) return false;
  KeepOwnCertificate();
  if (ossl::ssl_set_fd(ssl_, owner_->SocketHandle()) < 1) {
    CheckLibraryError();
    return false;
  }
  std::string serverName = SNIHost;
  if (serverName.empty() && !IsIpLiteral(StripBrackets(owner_->ConnectHost())))
    serverName = owner_->ConnectHost();
  if (!serverName.empty())
    ossl::ssl_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(serverName.c_str()));

  const int32_t timeout = owner_->ConnectionTimeout;
  if (timeout <= 0) {
    if (ossl::ssl_connect(ssl_) < 1) {
      CheckLibraryError();
      return false;
    }
  } else {
    const bool wasNonBlocking = owner_->NonBlocking();
    owner_->SetNonBlocking(true);
    int errorClass = SSL_ERROR_NONE;
    bool timedOut = false;
    // The limit is for the whole handshake, so a peer trickling its records cannot stretch it.
    const uint32_t start = TickNow();
    for (;;) {
      const int rc = ossl::ssl_connect(ssl_);
      errorClass = ossl::ssl_get_error(ssl_, rc);
      if (errorClass != SSL_ERROR_WANT_READ && errorClass != SSL_ERROR_WANT_WRITE) break;
      const uint32_t spent = ElapsedTicks(start, TickNow());
      const int32_t left =
          spent >= static_cast<uint32_t>(timeout) ? 0 : timeout - static_cast<int32_t>(spent);
      const bool ready = left > 0 && (errorClass == SSL_ERROR_WANT_READ ? owner_->WaitReadable(left)
                                                                        : owner_->WaitWritable(left));
      if (!ready) {
        timedOut = owner_->LastErrorCode() == 0;
        break;
      }
    }
    owner_->SetNonBlocking(wasNonBlocking);
    if (errorClass != SSL_ERROR_NONE) {
      CheckLibraryError();
      if (timedOut && lastErrorCode_ == 0) SetError(WSAETIMEDOUT, SocketErrorText(WSAETIMEDOUT));
      return false;
    }
  }
  if (VerifyCert && (VerifyResult() != 0 || !AskVerifyHook())) return false;
  EnterSessionIo();
  tlsActive_ = true;
  return true;
}

bool TSSLOpenSSL::AcceptTls() {
  if (owner_ == nullptr || owner_->SocketHandle() == kInvalidSocket) return false;
  if (!PrepareSession(true)) return false;
  if (ossl::ssl_set_fd(ssl_, owner_->SocketHandle()) > 0 && ossl::ssl_accept(ssl_) > 0) {
    EnterSessionIo();
    tlsActive_ = true;
    return true;
  }
  CheckLibraryError();
  return false;
}

bool TSSLOpenSSL::ShutdownTls() {
  if (ssl_ != nullptr) ossl::ssl_shutdown(ssl_);
  ReleaseContext();
  return true;
}

bool TSSLOpenSSL::ShutdownTlsBoth() {
  // This close waits for the peer's notification, as a blocking socket does.
  LeaveSessionIo();
  if (ssl_ != nullptr && ossl::ssl_shutdown(ssl_) == 0) {
    if (owner_ != nullptr && owner_->SocketHandle() != kInvalidSocket)
      ::shutdown(owner_->SocketHandle(), SHUT_WR);
    ossl::ssl_shutdown(ssl_);
  }
  ReleaseContext();
  return true;
}

int TSSLOpenSSL::WriteTls(const void* buffer, int length) {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  if (ssl_ == nullptr) {
    lastErrorCode_ = SSL_ERROR_SSL;
    return -1;
  }
  // Each wait for the network gets the whole send time-out, as a blocked plain send does.
  int32_t limit = owner_ != nullptr ? owner_->NonblockSendTimeout : 0;
  if (limit <= 0) limit = owner_ != nullptr && !owner_->NonBlocking() ? -1 : 0;
  for (;;) {
    const int rc = ossl::ssl_write(ssl_, buffer, length);
    const int errorClass = ossl::ssl_get_error(ssl_, rc);
    if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      // The library keeps what it has written of the record; the retry goes on from there.
      if (WaitForSession(errorClass, limit)) continue;
      return SessionTimedOut();
    }
    if (errorClass == SSL_ERROR_NONE) return rc;
    if (errorClass == SSL_ERROR_ZERO_RETURN) return 0;
    lastErrorCode_ = errorClass;
    // The queue would otherwise hold this failure for the next session's checks.
    ossl::err_clear_error();
    return rc;
  }
}

int TSSLOpenSSL::ReadTls(void* buffer, int length) {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  if (ssl_ == nullptr) {
    lastErrorCode_ = SSL_ERROR_SSL;
    return -1;
  }
  // Plain text comes only with a whole record, so the record must be complete within the read's
  // limit: a peer sending part of one, or trickling it, cannot stretch the read.
  const uint32_t start = TickNow();
  for (;;) {
    const int rc = ossl::ssl_read(ssl_, buffer, length);
    const int errorClass = ossl::ssl_get_error(ssl_, rc);
    if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      const int32_t left = TimeLeft(start, readTimeout_);
      if (left != 0 && WaitForSession(errorClass, left)) continue;
      return SessionTimedOut();
    }
    if (errorClass == SSL_ERROR_NONE) return rc;
    if (errorClass == SSL_ERROR_ZERO_RETURN) return 0;
    lastErrorCode_ = errorClass;
    ossl::err_clear_error();
    return rc;
  }
}

int TSSLOpenSSL::PendingTls() {
  if (ssl_ == nullptr) return 0;
  const int decrypted = ossl::ssl_pending(ssl_);
  if (decrypted > 0) return decrypted;
  // Records read ahead and not yet decrypted: at most one record's plain text per read.
  return ossl::ssl_has_pending(ssl_) == 1 ? SSL3_RT_MAX_PLAIN_LENGTH : 0;
}

std::string TSSLOpenSSL::ProtocolVersionText() {
  return ssl_ != nullptr ? ossl::ssl_get_version(ssl_) : std::string();
}

template <class R, class F>
R TSSLOpenSSL::WithPeer(R none, F fn) {
  if (ssl_ == nullptr) return none;
  X509* cert = ossl::ssl_get_peer_certificate(ssl_);
  if (cert == nullptr) return none;
  R result = fn(cert);
  ossl::x509_free(cert);
  return result;
}

std::string TSSLOpenSSL::PeerSubject() {
  return WithPeer(std::string(), [](X509* cert) {
    char buffer[4096] = {};
    return ossl::x509_name_oneline(ossl::x509_get_subject_name(cert), buffer, sizeof buffer);
  });
}

std::string TSSLOpenSSL::PeerIssuer() {
  return WithPeer(std::string(), [](X509* cert) {
    char buffer[4096] = {};
    return ossl::x509_name_oneline(ossl::x509_get_issuer_name(cert), buffer, sizeof buffer);
  });
}

int32_t TSSLOpenSSL::PeerSerial() {
  return WithPeer(int32_t{-1}, [](X509* cert) {
    return static_cast<int32_t>(ossl::asn1_integer_get(ossl::x509_get_serialnumber(cert)));
  });
}

std::string TSSLOpenSSL::PeerCommonName() {
  return TrimBlanks(TextBefore(TextAfter(PeerSubject(), "/CN="), "/"));
}

int32_t TSSLOpenSSL::PeerNameHash() {
  return WithPeer(int32_t{0}, [](X509* cert) {
    return static_cast<int32_t>(ossl::x509_name_hash(ossl::x509_get_subject_name(cert)));
  });
}

std::string TSSLOpenSSL::PeerFingerprint() {
  return WithPeer(std::string(), [](X509* cert) {
    unsigned char digest[36] = {};
    unsigned int length = 0;
    if (ossl::x509_digest(cert, ossl::evp_get_digestbyname("MD5"), digest, &length) != 1)
      return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
  });
}

std::string TSSLOpenSSL::CertificateText() {
  return WithPeer(std::string(), [](X509* cert) {
    std::string text;
    if (BIO* bio = ossl::bio_new(ossl::bio_s_mem())) {
      ossl::x509_print(bio, cert);
      text = DrainBio(bio);
      ossl::bio_free_all(bio);
    }
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  });
}

std::string TSSLOpenSSL::CipherName() {
  if (ssl_ == nullptr) return {};
  return ossl::ssl_cipher_get_name(ossl::ssl_get_current_cipher(ssl_));
}

int32_t TSSLOpenSSL::CipherBits() {
  if (ssl_ == nullptr) return 0;
  return ossl::ssl_cipher_get_bits(ossl::ssl_get_current_cipher(ssl_), nullptr);
}

int32_t TSSLOpenSSL::CipherAlgorithmBits() {
  if (ssl_ == nullptr) return 0;
  int bits = 0;
  ossl::ssl_cipher_get_bits(ossl::ssl_get_current_cipher(ssl_), &bits);
  return bits;
}

int32_t TSSLOpenSSL::VerifyResult() {
  if (ssl_ == nullptr) return 1;
  return static_cast<int32_t>(ossl::ssl_get_verify_result(ssl_));
}

template <class R, class F>
R TSSLOpenSSL::WithPeerLeaf(R none, F fn) {
  if (ssl_ == nullptr) return none;
  if (X509* cert = ossl::ssl_get_peer_certificate(ssl_)) {
    R result = fn(cert);
    ossl::x509_free(cert);
    return result;
  }
  // A refused certificate is never made the session's peer, but its chain is kept.
  X509* leaf = ossl::sk_x509_value(ossl::ssl_get_peer_cert_chain(ssl_), 0);
  return leaf != nullptr ? fn(leaf) : none;
}

std::string TSSLOpenSSL::PeerCertificateDer() {
  return WithPeerLeaf(std::string(), [](X509* cert) {
    std::string der;
    if (BIO* bio = ossl::bio_new(ossl::bio_s_mem())) {
      if (ossl::i2d_x509_bio(bio, cert) == 1) der = DrainBio(bio);
      ossl::bio_free_all(bio);
    }
    return der;
  });
}

std::string TSSLOpenSSL::PeerCertificateDigest(const std::string& name) {
  const EVP_MD* md = ossl::evp_get_digestbyname(name.c_str());
  if (md == nullptr) return {};
  return WithPeerLeaf(std::string(), [md](X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (ossl::x509_digest(cert, md, digest, &length) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
  });
}

bool InitOpenSslLayer() {
  if (!LoadTlsLibraries()) return false;
  DefaultTlsClass = &MakeTlsLayer<TSSLOpenSSL>;
  return true;
}

void DoneOpenSslLayer() {
  DefaultTlsClass = &MakeTlsLayer<TSSLNone>;
  FinishTlsBinding();
}

}  // namespace qvx
