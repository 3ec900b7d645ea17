// Certificates of the OpenSSL layer: its own certificate and key (files, DER, PKCS#12, a
// self-signed pair) and the questions about the peer's certificate.

#include "codec/file_read.h"
#include "codec/strutil.h"
#include "net/ssl_openssl.h"

namespace qvx {
namespace {

// A PKCS#12 file holds a key and a few certificates; anything far larger is not one.
constexpr std::uint64_t kMaxPfxFileBytes = 16u << 20;

// All bytes of a library memory buffer.
std::string DrainBio(BIO* bio) {
  std::string out;
  // The pending count sizes the string in one step, and the second resize cuts it to what the read
  // delivered. A failed read therefore gives an empty string, never zero bytes that look like
  // data.
  const std::size_t n = ossl::bio_ctrl_pending(bio);
  if (n == 0) return out;
  out.resize(n);
  const int got = ossl::bio_read(bio, out.data(), static_cast<int>(n));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

}  // namespace

// BuildContext registers this callback with the layer itself as userdata, so KeyPassword is read
// when the library meets an encrypted key, not when the context is made. The result is the length
// without the terminator.
int TSSLOpenSSL::PassphraseCallback(char* buffer, int size, int, void* userdata) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string text;
  if (userdata != nullptr) text = static_cast<TSSLOpenSSL*>(userdata)->KeyPassword;
  // One byte stays reserved for the terminator. With size 5, "secret" is cut to "secr", the zero
  // goes to buffer[4] and 4 is returned.
  if (text.size() > static_cast<std::size_t>(size - 1))
    text.resize(static_cast<std::size_t>(size - 1));
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return static_cast<int>(text.size());
}

// Runs after the context exists and before ssl_new, because a session takes its certificate and
// key from the context at creation. Certificates go in before keys, so the library can check each
// key against the certificate already there. The sources add up rather than exclude each other:
// with several set, a later one replaces an earlier one of the same key type.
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
      // The chain form comes first because it also loads the intermediates that follow the
      // certificate in a PEM file. The other two forms load a single certificate, as PEM and then
      // as DER.
      const bool ok = tryForms(
          [&] { return ossl::ssl_ctx_use_certificate_chain_file(ctx_, f) == 1; },
          [&] {
            return tryForms(
                [&] { return ossl::ssl_ctx_use_certificate_file(ctx_, f, SSL_FILETYPE_PEM) == 1; },
                [&] {
                  return ossl::ssl_ctx_use_certificate_file(ctx_, f, SSL_FILETYPE_ASN1) == 1;
                });
          });
      if (!ok) return false;
    }
    if (!Certificate.empty() &&
        ossl::ssl_ctx_use_certificate_asn1(
            ctx_, static_cast<int>(Certificate.size()),
            reinterpret_cast<const unsigned char*>(Certificate.data())) != 1)
      return false;
    // This looks at the whole queue, not just at the calls above, so a complaint left by an
    // earlier step of BuildContext can also stop the loading here.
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
    // BuildContext loads the system's store only when CertCAFile is empty, so a file that cannot
    // be loaded must stop the handshake setup.
    if (!CertCAFile.empty() &&
        ossl::ssl_ctx_load_verify_locations(ctx_, CertCAFile.c_str(), nullptr) != 1)
      return false;
    if (!PFXfile.empty()) {
      std::string bytes;
      // An empty result of the read means success here; any other text stops before LoadPfx sees
      // the bytes.
      if (!ReadWholeRegularFile(PFXfile, kMaxPfxFileBytes, bytes).empty() || !LoadPfx(bytes))
        return false;
    }
    if (!PFX.empty() && !LoadPfx(PFX)) return false;
    return CheckLibraryError();
  };
  const bool ok = steps();
  if (!ok) {
    // Keep a complaint already taken from the queue when the queue has nothing newer.
    const int32_t code = lastErrorCode_;
    const std::string text = lastErrorText_;
    // CheckLibraryError overwrites both error fields even when the queue is empty. If a check
    // inside steps took the complaint, the queue is now empty, the call returns true and the saved
    // pair is put back.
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
  // Parsing can succeed on a file that lacks the key or the certificate, so both pointers are
  // tested as well.
  bool ok = ossl::pkcs12_parse(p12, KeyPassword.c_str(), &key, &cert, &ca) == 1 &&
            cert != nullptr && key != nullptr;
  ok = ok && ossl::ssl_ctx_use_certificate(ctx_, cert) == 1;
  ok = ok && ossl::ssl_ctx_use_privatekey(ctx_, key) == 1;
  // The context holds its own references after the two use calls, so the local ones are released
  // on success and failure alike. The extra certificates in ca are released without being added to
  // the context.
  if (key != nullptr) ossl::evp_pkey_free(key);
  if (cert != nullptr) ossl::x509_free(cert);
  if (ca != nullptr) ossl::sk_x509_pop_free(ca);
  ossl::pkcs12_free(p12);
  ossl::bio_free_all(bio);
  return ok;
}

// The pair reaches the context only through Certificate and PrivateKey, which LoadKeys reads next.
// Once Certificate is filled, BuildContext no longer meets its condition for making one, so later
// handshakes of the same object reuse the pair.
bool TSSLOpenSSL::MakeSelfSignedCert(const std::string& host) {
  EVP_PKEY* key = ossl::evp_pkey_new();
  X509* cert = ossl::x509_new();
  ASN1_UTCTIME* when = ossl::asn1_utctime_new();
  bool ok = key != nullptr && cert != nullptr && when != nullptr;
  if (ok) {
    // OpenSSL 3 at its default security level refuses 1024-bit RSA and SHA-1 signatures.
    RSA* rsa = ossl::rsa_generate_key(2048, RSA_F4);
    // A successful assign hands rsa over to key, so freeing key at the end frees both.
    ok = rsa != nullptr && ossl::evp_pkey_assign(key, EVP_PKEY_RSA, rsa) == 1;
  }
  if (ok) {
    // The version field counts from zero: 2 means version 3.
    ossl::x509_set_version(cert, 2);
    ossl::asn1_integer_set(ossl::x509_get_serialnumber(cert), 0);
    // Offsets are seconds from the current time, not from the previous value of when: -86400 is
    // one day back, 5184000 is 60 * 86400, or 60 days ahead. The setters copy the time, so one
    // object serves for both ends.
    ossl::x509_gmtime_adj(when, -86400);
    ossl::x509_set_notbefore(cert, when);
    ossl::x509_gmtime_adj(when, 5184000);
    ossl::x509_set_notafter(cert, when);
    ossl::x509_set_pubkey(cert, key);
    X509_NAME* name = ossl::x509_get_subject_name(cert);
    ossl::x509_name_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("CZ"), -1, -1, 0);
    ossl::x509_name_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    // The name is copied as it stands, so both entries must be in place before this call. Signing
    // comes last because the signature covers all the fields set above.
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
    // The results of the two conversions are not tested directly; an empty string from DrainBio
    // marks the failure.
    ok = !certDer.empty() && !keyDer.empty();
  }
  // Both members change together and only after full success, so a failure leaves an earlier pair
  // as it was.
  if (ok) {
    Certificate = certDer;
    PrivateKey = keyDer;
  }
  if (when != nullptr) ossl::asn1_utctime_free(when);
  if (cert != nullptr) ossl::x509_free(cert);
  if (key != nullptr) ossl::evp_pkey_free(key);
  return ok;
}

// The certificate is released as soon as fn returns, so the result must be a copy and must not
// point into it.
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
    // Only the low 32 bits survive the cast, so different long serial numbers can give the same
    // answer.
    return static_cast<int32_t>(ossl::asn1_integer_get(ossl::x509_get_serialnumber(cert)));
  });
}

std::string TSSLOpenSSL::PeerCommonName() {
  // For "/C=CZ/CN=host.example/O=X" the first cut leaves "host.example/O=X" and the second
  // "host.example".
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
    // The reserve is an estimate of one line end per 32 characters: 3200 characters reserve 3300
    // bytes. Shorter lines merely make the string grow.
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  });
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
  // This certificate still belongs to the session's chain, so unlike the one above it is not
  // freed.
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

// ConnectTls calls this before the handshake, so the answers remain even when the handshake fails.
// BuildContext has emptied both strings for the client, so returning early leaves them empty.
void TSSLOpenSSL::KeepOwnCertificate() {
  // The session keeps ownership of this certificate, so it is not freed here.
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

std::string TSSLOpenSSL::PeerCertificateDigest(const std::string& name) {
  const EVP_MD* md = ossl::evp_get_digestbyname(name.c_str());
  if (md == nullptr) return {};
  return WithPeerLeaf(std::string(), [md](X509* cert) {
    // The buffer has room for the library's largest digest, since the caller chooses the
    // algorithm; length then gives the real size, such as 32 bytes for SHA256.
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (ossl::x509_digest(cert, md, digest, &length) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
  });
}

}  // namespace qvx
