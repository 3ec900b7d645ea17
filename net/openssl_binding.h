#pragma once

// Run-time binding of OpenSSL 3. The libraries are opened with dlopen when the program starts,
// never linked; OpenSSL's headers only supply the types. Each wrapper below loads the libraries
// on first use and returns a fixed default (given with it) instead of calling when the
// libraries are not loaded or the entry point is missing, so callers never call through a
// missing entry point.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>

namespace qvx {

// File names tried by LoadTlsLibraries: the SSL library (the alternate name when the first
// does not load) and the crypto library. A name with a "/" is opened as that file only.
extern std::string SslLibraryName;     // "libssl.so.3"
extern std::string SslLibraryAltName;  // "libssl.so"
extern std::string CryptoLibraryName;  // "libcrypto.so.3"

// Loads both libraries, binds every entry point found and initialises OpenSSL, once. True when
// loaded; when either file does not load, whichever did is released and the result is false.
bool LoadTlsLibraries();
// Undoes LoadTlsLibraries: cleanup calls, both libraries released, every entry point forgotten.
void UnloadTlsLibraries();
bool TlsLibrariesLoaded();
// Full file paths of the loaded libraries (empty when not loaded).
std::string SslLibraryPath();
std::string CryptoLibraryPath();
// Program end: UnloadTlsLibraries, then the file names and paths are cleared.
void FinishTlsBinding();

// One wrapper per entry point, named after it in lower case. Where OpenSSL 3 exports the
// function under another name or only offers a macro, the wrapper calls what it does export
// (noted at the wrapper). Text results come back as byte strings.
namespace ossl {

// --- SSL library ---
int ssl_get_error(const SSL* ssl, int ret);                   // 1
void ssl_library_init();                                      // OPENSSL_init_ssl(0)
void ssl_load_error_strings();                                // OPENSSL_init_ssl(load strings)
int ssl_ctx_set_cipher_list(SSL_CTX* ctx, const char* list);  // 0
SSL_CTX* ssl_ctx_new(const SSL_METHOD* method);               // null
void ssl_ctx_free(SSL_CTX* ctx);
int ssl_set_fd(SSL* ssl, int fd);                         // 0
const SSL_METHOD* sslv2_method();                         // null (not in OpenSSL 3)
const SSL_METHOD* sslv3_method();                         // null (not exported by OpenSSL 3)
const SSL_METHOD* tlsv1_method();                         // null
const SSL_METHOD* sslv23_method();                        // TLS_method; null
int ssl_ctx_use_privatekey(SSL_CTX* ctx, EVP_PKEY* key);  // 0
int ssl_ctx_use_privatekey_asn1(int type, SSL_CTX* ctx, const unsigned char* der, long len);  // 0
int ssl_ctx_use_rsaprivatekey_file(SSL_CTX* ctx, const char* file, int type);                 // 0
int ssl_ctx_use_certificate(SSL_CTX* ctx, X509* cert);                                        // 0
int ssl_ctx_use_certificate_asn1(SSL_CTX* ctx, int len, const unsigned char* der);            // 0
int ssl_ctx_use_certificate_file(SSL_CTX* ctx, const char* file, int type);                   // 0
int ssl_ctx_use_certificate_chain_file(SSL_CTX* ctx, const char* file);                       // 0
void ssl_ctx_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb);
void ssl_ctx_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* data);
int ssl_ctx_load_verify_locations(SSL_CTX* ctx, const char* file, const char* dir);  // 0
SSL* ssl_new(SSL_CTX* ctx);                                                          // null
void ssl_free(SSL* ssl);
int ssl_accept(SSL* ssl);                           // -1
int ssl_connect(SSL* ssl);                          // -1
int ssl_shutdown(SSL* ssl);                         // -1
int ssl_read(SSL* ssl, void* buf, int num);         // -1
int ssl_write(SSL* ssl, const void* buf, int num);  // -1
int ssl_pending(const SSL* ssl);                    // 0
int ssl_has_pending(const SSL* ssl);                // 0: received bytes buffered in the session
X509* ssl_get_peer_certificate(const SSL* ssl);     // SSL_get1_peer_certificate; null; caller frees
// The chain the peer sent, kept also after a handshake that failed verification; not counted
// up, valid while the session lives.
STACK_OF(X509) * ssl_get_peer_cert_chain(const SSL* ssl);  // null
std::string ssl_get_version(const SSL* ssl);               // empty
void ssl_ctx_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb cb);
// Told each protocol message (handshake messages, alerts) as it is read or written; its
// argument is set with SSL_CTRL_SET_MSG_CALLBACK_ARG through ssl_ctx_ctrl.
using TMessageCallback = void (*)(int write, int version, int contentType, const void* buf,
                                  std::size_t len, SSL* ssl, void* arg);
void ssl_ctx_set_msg_callback(SSL_CTX* ctx, TMessageCallback cb);
// The session's own certificate (not counted up); null without one.
X509* ssl_get_certificate(const SSL* ssl);                         // null
const SSL_CIPHER* ssl_get_current_cipher(const SSL* ssl);          // null
std::string ssl_cipher_get_name(const SSL_CIPHER* cipher);         // empty
int ssl_cipher_get_bits(const SSL_CIPHER* cipher, int* alg_bits);  // 0
long ssl_get_verify_result(const SSL* ssl);  // 50 (X509_V_ERR_APPLICATION_VERIFICATION)
long ssl_ctrl(SSL* ssl, int cmd, long larg, void* parg);  // 50
// Used for the protocol floor, the host-name check and the default trust store.
long ssl_ctx_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg);  // 0
int ssl_set1_host(SSL* ssl, const char* host);                    // 0
X509_VERIFY_PARAM* ssl_get0_param(SSL* ssl);                      // null
int ssl_ctx_set_default_verify_paths(SSL_CTX* ctx);               // 0

// --- crypto library ---
X509* x509_new();  // null
void x509_free(X509* cert);
std::string x509_name_oneline(const X509_NAME* name, char* buf, int size);  // empty
X509_NAME* x509_get_subject_name(const X509* cert);                         // null
X509_NAME* x509_get_issuer_name(const X509* cert);                          // null
unsigned long x509_name_hash(const X509_NAME* name);                        // X509_NAME_hash_ex; 0
int x509_digest(const X509* cert, const EVP_MD* md, unsigned char* out, unsigned int* len);  // 0
int x509_print(BIO* bio, X509* cert);                                                        // 0
int x509_set_version(X509* cert, long version);                                              // 0
int x509_set_pubkey(X509* cert, EVP_PKEY* key);                                              // 0
int x509_set_issuer_name(X509* cert, const X509_NAME* name);                                 // 0
int x509_name_add_entry_by_txt(X509_NAME* name, const char* field, int type,
                               const unsigned char* bytes, int len, int loc, int set);  // 0
int x509_sign(X509* cert, EVP_PKEY* key, const EVP_MD* md);                             // 0
ASN1_TIME* x509_gmtime_adj(ASN1_TIME* t, long seconds);                                 // null
int x509_set_notbefore(X509* cert, const ASN1_TIME* t);  // X509_set1_notBefore; 0
int x509_set_notafter(X509* cert, const ASN1_TIME* t);   // X509_set1_notAfter; 0
ASN1_INTEGER* x509_get_serialnumber(X509* cert);         // null
EVP_PKEY* evp_pkey_new();                                // null
void evp_pkey_free(EVP_PKEY* key);
int evp_pkey_assign(EVP_PKEY* key, int type, void* inner);  // 0
const EVP_MD* evp_get_digestbyname(const char* name);       // null
void evp_cleanup();                                         // a no-op macro in OpenSSL 3: missing
std::string ssleay_version(int type);                       // OpenSSL_version; empty
void err_error_string_n(unsigned long code, char* buf, std::size_t len);  // buffer unchanged
unsigned long err_get_error();                                            // 1
void err_clear_error();
void err_remove_state(unsigned long pid);
void openssl_add_all_algorithms_noconf();  // OPENSSL_init_crypto(all ciphers and digests)
void crypto_cleanup_all_ex_data();         // a no-op macro in OpenSSL 3: missing
void rand_screen();                        // not on this platform: missing
BIO* bio_new(const BIO_METHOD* method);    // null
void bio_free_all(BIO* bio);
const BIO_METHOD* bio_s_mem();                      // null
std::size_t bio_ctrl_pending(BIO* bio);             // 0
int bio_read(BIO* bio, void* buf, int len);         // -2
int bio_write(BIO* bio, const void* buf, int len);  // -2
PKCS12* d2i_pkcs12_bio(BIO* bio, PKCS12** out);     // null
int pkcs12_parse(PKCS12* p12, const char* pass, EVP_PKEY** key, X509** cert,
                 STACK_OF(X509) * *ca);  // 0
void pkcs12_free(PKCS12* p12);
RSA* rsa_generate_key(int bits, unsigned long exponent);  // null
ASN1_UTCTIME* asn1_utctime_new();                         // null
void asn1_utctime_free(ASN1_UTCTIME* t);
int asn1_integer_set(ASN1_INTEGER* a, long v);          // 0
long asn1_integer_get(const ASN1_INTEGER* a);           // 0
int i2d_x509_bio(BIO* bio, const X509* cert);           // 0
int i2d_privatekey_bio(BIO* bio, const EVP_PKEY* key);  // 0
void sk_x509_pop_free(STACK_OF(X509) * stack);          // OPENSSL_sk_pop_free with X509_free
// Item `index` (0-based) of the stack, not counted up; null when out of range
// (OPENSSL_sk_num / OPENSSL_sk_value).
X509* sk_x509_value(const STACK_OF(X509) * stack, int index);
int crypto_num_locks();  // a macro in OpenSSL 3 (it locks itself): missing; 0
void crypto_set_locking_callback(void (*cb)(int mode, int n, const char* file, int line));
int x509_verify_param_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ip);  // 0

}  // namespace ossl
}  // namespace qvx
