#include "net/ssl_openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "net/errors.h"
#include "net/tcpsocket.h"

namespace qvx {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// "[::1]" as a host text means the address inside.
std::string StripBrackets(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// O_NONBLOCK of the descriptor on or off; false when its flags cannot be changed.
bool SetDescriptorNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket* owner) : TCustomSSL(owner) {
  Ciphers = "DEFAULT";
}

TSSLOpenSSL::~TSSLOpenSSL() {
  ReleaseContext();
}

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
    case LT_all:
      method = ossl::sslv23_method();
      break;
    case LT_SSLv2:
      method = ossl::sslv2_method();
      break;
    case LT_SSLv3:
      method = ossl::sslv3_method();
      break;
    case LT_TLSv1:
      method = ossl::tlsv1_method();
      break;
    case LT_TLSv1_1:
    case LT_SSHv2:
      return false;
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
    ossl::ssl_ctx_set_verify(
        ctx_, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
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

std::string TSSLOpenSSL::LibraryVersion() {
  return ossl::ssleay_version(OPENSSL_VERSION);
}

std::string TSSLOpenSSL::LibraryName() {
  return "ssl_openssl";
}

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

  // The run's limit bounds a handshake that has no limit of its own, too.
  const int32_t timeout =
      owner_->WithinRunLimit(owner_->ConnectionTimeout > 0 ? owner_->ConnectionTimeout : -1);
  if (timeout < 0) {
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
    const TDeadline handshake(timeout);
    for (;;) {
      const int rc = ossl::ssl_connect(ssl_);
      errorClass = ossl::ssl_get_error(ssl_, rc);
      if (errorClass != SSL_ERROR_WANT_READ && errorClass != SSL_ERROR_WANT_WRITE) break;
      const int32_t left = handshake.Left();
      if (left == 0 || !WaitForSession(errorClass, left)) {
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
  return SessionTransfer(buffer, nullptr, length, writeDeadline_);
}

int TSSLOpenSSL::ReadTls(void* buffer, int length) {
  return SessionTransfer(nullptr, buffer, length, readDeadline_);
}

int TSSLOpenSSL::SessionTransfer(const void* from, void* into, int length, const TDeadline& limit) {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  if (ssl_ == nullptr) {
    lastErrorCode_ = SSL_ERROR_SSL;
    return -1;
  }
  for (;;) {
    const int rc =
        into == nullptr ? ossl::ssl_write(ssl_, from, length) : ossl::ssl_read(ssl_, into, length);
    const int errorClass = ossl::ssl_get_error(ssl_, rc);
    if (errorClass == SSL_ERROR_WANT_READ || errorClass == SSL_ERROR_WANT_WRITE) {
      // A write's retry goes on from what the library has written of the record; a read gets
      // plain text only with a whole record, so the record must be complete within the limit.
      const int32_t left = limit.Left();
      if (left != 0 && WaitForSession(errorClass, left)) continue;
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
