/*
 * Loads the OpenSSL shared libraries at run time and offers their functions as wrappers that still
 * work, with a failure answer, when a library or symbol is missing. A wrapper first calls
 * LoadTlsLibraries, which on first success opens both libraries, fills the table `ep` with symbol
 * addresses and runs the start-up calls; the wrapper then calls through its table slot or returns
 * its fallback. Loading and unloading are serialised by one mutex, while the atomic `loaded` lets
 * later calls skip it. Unloading empties the table, and the next wrapper call loads again. OpenSSL
 * objects have to be freed before an unload, as their code and data belong to the libraries being
 * closed.
 */
#include "net/openssl_binding.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace qvx {

// The three names are read at each load attempt, so a change has no effect while the libraries are
// loaded; it counts from the next load after UnloadTlsLibraries. An empty name counts as a library
// that cannot be opened.
std::string SslLibraryName = "libssl.so.3";
// Tried only when SslLibraryName fails to open. The crypto library has no second name.
std::string SslLibraryAltName = "libssl.so";
std::string CryptoLibraryName = "libcrypto.so.3";

namespace {

// Owns one dlopen handle.
class TLibraryHandle {
 public:
  TLibraryHandle() = default;
  ~TLibraryHandle() { Close(); }
  // Not copyable: two owners of one handle would each call dlclose on it.
  TLibraryHandle(const TLibraryHandle&) = delete;
  TLibraryHandle& operator=(const TLibraryHandle&) = delete;

  // Closes what was open before, so a failed Open leaves the handle closed instead of keeping the
  // old library. The result tells whether a library is open now.
  bool Open(const std::string& name) {
    Close();
    // RTLD_NOW makes unresolved symbols fail here, where the caller can handle it, and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
    // loaded afterwards.
    if (!name.empty()) handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
  }
  // May be called repeatedly: the handle is nulled after dlclose, so a second Close, or the
  // destructor after one, does nothing.
  void Close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }
  bool IsOpen() const { return handle_ != nullptr; }

  // Stores null in `slot` when the library lacks the symbol, which is how a missing function is
  // recorded. Call it only on an open handle, since dlsym treats a null handle as a request to
  // search the default scope. The slot's declared type is taken on trust: nothing compares it with
  // the real signature.
  template <class F>
  void Bind(const char* symbol, F& slot) const {
    // POSIX guarantees that a dlsym result converts to a function pointer.
    slot = reinterpret_cast<F>(dlsym(handle_, symbol));
  }

  // Full path of the loaded file, at most 1024 bytes.
  std::string Path() const {
    // The link map belongs to the dynamic loader and is valid only while the library stays open,
    // so the name is copied into a string. A closed handle or a failed dlinfo gives "".
    link_map* map = nullptr;
    if (handle_ == nullptr || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr)
      return {};
    std::string path(map->l_name);
    if (path.size() > 1024) path.resize(1024);
    return path;
  }

 private:
  void* handle_ = nullptr;
};

// Addresses of the entry points, null while missing. Named after the symbol looked up.
struct TEntryPoints {
  // SSL library
  int (*SSL_get_error)(const SSL*, int) = nullptr;
  // In OpenSSL 3 this one call stands behind both ssl_library_init and ssl_load_error_strings; the
  // option bits decide what is set up.
  int (*OPENSSL_init_ssl)(uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
  int (*SSL_CTX_set_cipher_list)(SSL_CTX*, const char*) = nullptr;
  SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*) = nullptr;
  void (*SSL_CTX_free)(SSL_CTX*) = nullptr;
  int (*SSL_set_fd)(SSL*, int) = nullptr;
  // The methods for a single old protocol version may be absent from the loaded library. Their
  // slots then stay null and the wrappers return a null method.
  const SSL_METHOD* (*SSLv2_method)() = nullptr;
  const SSL_METHOD* (*SSLv3_method)() = nullptr;
  const SSL_METHOD* (*TLSv1_method)() = nullptr;
  const SSL_METHOD* (*TLS_method)() = nullptr;
  int (*SSL_CTX_use_PrivateKey)(SSL_CTX*, EVP_PKEY*) = nullptr;
  int (*SSL_CTX_use_PrivateKey_ASN1)(int, SSL_CTX*, const unsigned char*, long) = nullptr;
  int (*SSL_CTX_use_RSAPrivateKey_file)(SSL_CTX*, const char*, int) = nullptr;
  int (*SSL_CTX_use_certificate)(SSL_CTX*, X509*) = nullptr;
  int (*SSL_CTX_use_certificate_ASN1)(SSL_CTX*, int, const unsigned char*) = nullptr;
  int (*SSL_CTX_use_certificate_file)(SSL_CTX*, const char*, int) = nullptr;
  int (*SSL_CTX_use_certificate_chain_file)(SSL_CTX*, const char*) = nullptr;
  void (*SSL_CTX_set_default_passwd_cb)(SSL_CTX*, pem_password_cb*) = nullptr;
  void (*SSL_CTX_set_default_passwd_cb_userdata)(SSL_CTX*, void*) = nullptr;
  int (*SSL_CTX_load_verify_locations)(SSL_CTX*, const char*, const char*) = nullptr;
  SSL* (*SSL_new)(SSL_CTX*) = nullptr;
  void (*SSL_free)(SSL*) = nullptr;
  int (*SSL_accept)(SSL*) = nullptr;
  int (*SSL_connect)(SSL*) = nullptr;
  int (*SSL_shutdown)(SSL*) = nullptr;
  int (*SSL_read)(SSL*, void*, int) = nullptr;
  int (*SSL_write)(SSL*, const void*, int) = nullptr;
  int (*SSL_pending)(const SSL*) = nullptr;
  int (*SSL_has_pending)(const SSL*) = nullptr;
  // The get1 form adds a reference to the certificate, unlike SSL_get_certificate and
  // SSL_get_peer_cert_chain, which hand out pointers still owned by the SSL object.
  X509* (*SSL_get1_peer_certificate)(const SSL*) = nullptr;
  STACK_OF(X509) * (*SSL_get_peer_cert_chain)(const SSL*) = nullptr;
  const char* (*SSL_get_version)(const SSL*) = nullptr;
  void (*SSL_CTX_set_verify)(SSL_CTX*, int, SSL_verify_cb) = nullptr;
  void (*SSL_CTX_set_msg_callback)(SSL_CTX*, ossl::TMessageCallback) = nullptr;
  X509* (*SSL_get_certificate)(const SSL*) = nullptr;
  const SSL_CIPHER* (*SSL_get_current_cipher)(const SSL*) = nullptr;
  const char* (*SSL_CIPHER_get_name)(const SSL_CIPHER*) = nullptr;
  int (*SSL_CIPHER_get_bits)(const SSL_CIPHER*, int*) = nullptr;
  long (*SSL_get_verify_result)(const SSL*) = nullptr;
  long (*SSL_ctrl)(SSL*, int, long, void*) = nullptr;
  long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*) = nullptr;
  int (*SSL_set1_host)(SSL*, const char*) = nullptr;
  X509_VERIFY_PARAM* (*SSL_get0_param)(SSL*) = nullptr;
  int (*SSL_CTX_set_default_verify_paths)(SSL_CTX*) = nullptr;

  // crypto library
  X509* (*X509_new)() = nullptr;
  void (*X509_free)(X509*) = nullptr;
  char* (*X509_NAME_oneline)(const X509_NAME*, char*, int) = nullptr;
  X509_NAME* (*X509_get_subject_name)(const X509*) = nullptr;
  X509_NAME* (*X509_get_issuer_name)(const X509*) = nullptr;
  // OpenSSL 3 has X509_NAME_hash only as a macro over this function, so there is no symbol of the
  // plain name to look up.
  unsigned long (*X509_NAME_hash_ex)(const X509_NAME*, OSSL_LIB_CTX*, const char*, int*) = nullptr;
  int (*X509_digest)(const X509*, const EVP_MD*, unsigned char*, unsigned int*) = nullptr;
  int (*X509_print)(BIO*, X509*) = nullptr;
  int (*X509_set_version)(X509*, long) = nullptr;
  int (*X509_set_pubkey)(X509*, EVP_PKEY*) = nullptr;
  int (*X509_set_issuer_name)(X509*, const X509_NAME*) = nullptr;
  int (*X509_NAME_add_entry_by_txt)(X509_NAME*, const char*, int, const unsigned char*, int, int,
                                    int) = nullptr;
  int (*X509_sign)(X509*, EVP_PKEY*, const EVP_MD*) = nullptr;
  ASN1_TIME* (*X509_gmtime_adj)(ASN1_TIME*, long) = nullptr;
  int (*X509_set1_notBefore)(X509*, const ASN1_TIME*) = nullptr;
  int (*X509_set1_notAfter)(X509*, const ASN1_TIME*) = nullptr;
  ASN1_INTEGER* (*X509_get_serialNumber)(X509*) = nullptr;
  EVP_PKEY* (*EVP_PKEY_new)() = nullptr;
  void (*EVP_PKEY_free)(EVP_PKEY*) = nullptr;
  int (*EVP_PKEY_assign)(EVP_PKEY*, int, void*) = nullptr;
  const EVP_MD* (*EVP_get_digestbyname)(const char*) = nullptr;
  // Some slots, this one and the locking pair among them, name functions that OpenSSL 3 keeps only
  // as macros. With that library they stay null and the steps that use them are skipped.
  void (*EVP_cleanup)() = nullptr;
  const char* (*OpenSSL_version)(int) = nullptr;
  void (*ERR_error_string_n)(unsigned long, char*, size_t) = nullptr;
  unsigned long (*ERR_get_error)() = nullptr;
  void (*ERR_clear_error)() = nullptr;
  void (*ERR_remove_state)(unsigned long) = nullptr;
  int (*OPENSSL_init_crypto)(uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
  void (*CRYPTO_cleanup_all_ex_data)() = nullptr;
  void (*RAND_screen)() = nullptr;
  BIO* (*BIO_new)(const BIO_METHOD*) = nullptr;
  void (*BIO_free_all)(BIO*) = nullptr;
  const BIO_METHOD* (*BIO_s_mem)() = nullptr;
  size_t (*BIO_ctrl_pending)(BIO*) = nullptr;
  int (*BIO_read)(BIO*, void*, int) = nullptr;
  int (*BIO_write)(BIO*, const void*, int) = nullptr;
  PKCS12* (*d2i_PKCS12_bio)(BIO*, PKCS12**) = nullptr;
  int (*PKCS12_parse)(PKCS12*, const char*, EVP_PKEY**, X509**, STACK_OF(X509) **) = nullptr;
  void (*PKCS12_free)(PKCS12*) = nullptr;
  RSA* (*RSA_generate_key)(int, unsigned long, void (*)(int, int, void*), void*) = nullptr;
  ASN1_UTCTIME* (*ASN1_UTCTIME_new)() = nullptr;
  void (*ASN1_UTCTIME_free)(ASN1_UTCTIME*) = nullptr;
  int (*ASN1_INTEGER_set)(ASN1_INTEGER*, long) = nullptr;
  long (*ASN1_INTEGER_get)(const ASN1_INTEGER*) = nullptr;
  int (*i2d_X509_bio)(BIO*, const X509*) = nullptr;
  int (*i2d_PrivateKey_bio)(BIO*, const EVP_PKEY*) = nullptr;
  // The typed STACK_OF helpers are inline functions in the headers; the library exports only these
  // untyped versions, so the wrappers cast the stack pointer.
  void (*OPENSSL_sk_pop_free)(OPENSSL_STACK*, void (*)(void*)) = nullptr;
  int (*OPENSSL_sk_num)(const OPENSSL_STACK*) = nullptr;
  void* (*OPENSSL_sk_value)(const OPENSSL_STACK*, int) = nullptr;
  int (*CRYPTO_num_locks)() = nullptr;
  void (*CRYPTO_set_locking_callback)(void (*)(int, int, const char*, int)) = nullptr;
  int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*) = nullptr;
};

// Guards the two handles, the two paths and the filling and clearing of `ep`. It is not recursive,
// so a function that holds it must not call LoadTlsLibraries or UnloadTlsLibraries.
std::mutex bindingLock;
// Set only after the table is filled and start-up is done. The release store pairs with the
// acquire load, so a thread that reads true without the mutex also sees the finished table.
std::atomic<bool> loaded{false};
TLibraryHandle sslLib;
TLibraryHandle cryptoLib;
std::string sslPath;
std::string cryptoPath;
TEntryPoints ep;
// One mutex for each lock number the library asks for. They are held by pointer because a
// std::mutex cannot be moved when the vector grows.
std::vector<std::unique_ptr<std::mutex>> lockList;

// OpenSSL's lock flag is bit 0 of the mode.
void LockingCallback(int mode, int n, const char*, int) {
  // A number outside the list is ignored. With 41 locks, for example, 0 to 40 are served and 41
  // returns at once.
  if (n < 0 || static_cast<size_t>(n) >= lockList.size()) return;
  if ((mode & 1) != 0)
    lockList[static_cast<size_t>(n)]->lock();
  else
    lockList[static_cast<size_t>(n)]->unlock();
}

// Looks up each slot in the library that exports it; both handles must be open and bindingLock
// held. A missing symbol is no error here, it only leaves its slot null. A new function needs a
// field in TEntryPoints, a line here and a wrapper below, and the compiler does not notice when
// the symbol text and the slot disagree.
void BindAll() {
  const TLibraryHandle& s = sslLib;
  s.Bind("SSL_get_error", ep.SSL_get_error);
  s.Bind("OPENSSL_init_ssl", ep.OPENSSL_init_ssl);
  s.Bind("SSL_CTX_set_cipher_list", ep.SSL_CTX_set_cipher_list);
  s.Bind("SSL_CTX_new", ep.SSL_CTX_new);
  s.Bind("SSL_CTX_free", ep.SSL_CTX_free);
  s.Bind("SSL_set_fd", ep.SSL_set_fd);
  s.Bind("SSLv2_method", ep.SSLv2_method);
  s.Bind("SSLv3_method", ep.SSLv3_method);
  s.Bind("TLSv1_method", ep.TLSv1_method);
  s.Bind("TLS_method", ep.TLS_method);
  s.Bind("SSL_CTX_use_PrivateKey", ep.SSL_CTX_use_PrivateKey);
  s.Bind("SSL_CTX_use_PrivateKey_ASN1", ep.SSL_CTX_use_PrivateKey_ASN1);
  s.Bind("SSL_CTX_use_RSAPrivateKey_file", ep.SSL_CTX_use_RSAPrivateKey_file);
  s.Bind("SSL_CTX_use_certificate", ep.SSL_CTX_use_certificate);
  s.Bind("SSL_CTX_use_certificate_ASN1", ep.SSL_CTX_use_certificate_ASN1);
  s.Bind("SSL_CTX_use_certificate_file", ep.SSL_CTX_use_certificate_file);
  s.Bind("SSL_CTX_use_certificate_chain_file", ep.SSL_CTX_use_certificate_chain_file);
  s.Bind("SSL_CTX_set_default_passwd_cb", ep.SSL_CTX_set_default_passwd_cb);
  s.Bind("SSL_CTX_set_default_passwd_cb_userdata", ep.SSL_CTX_set_default_passwd_cb_userdata);
  s.Bind("SSL_CTX_load_verify_locations", ep.SSL_CTX_load_verify_locations);
  s.Bind("SSL_new", ep.SSL_new);
  s.Bind("SSL_free", ep.SSL_free);
  s.Bind("SSL_accept", ep.SSL_accept);
  s.Bind("SSL_connect", ep.SSL_connect);
  s.Bind("SSL_shutdown", ep.SSL_shutdown);
  s.Bind("SSL_read", ep.SSL_read);
  s.Bind("SSL_write", ep.SSL_write);
  s.Bind("SSL_pending", ep.SSL_pending);
  s.Bind("SSL_has_pending", ep.SSL_has_pending);
  s.Bind("SSL_get1_peer_certificate", ep.SSL_get1_peer_certificate);
  s.Bind("SSL_get_peer_cert_chain", ep.SSL_get_peer_cert_chain);
  s.Bind("SSL_get_version", ep.SSL_get_version);
  s.Bind("SSL_CTX_set_verify", ep.SSL_CTX_set_verify);
  s.Bind("SSL_CTX_set_msg_callback", ep.SSL_CTX_set_msg_callback);
  s.Bind("SSL_get_certificate", ep.SSL_get_certificate);
  s.Bind("SSL_get_current_cipher", ep.SSL_get_current_cipher);
  s.Bind("SSL_CIPHER_get_name", ep.SSL_CIPHER_get_name);
  s.Bind("SSL_CIPHER_get_bits", ep.SSL_CIPHER_get_bits);
  s.Bind("SSL_get_verify_result", ep.SSL_get_verify_result);
  s.Bind("SSL_ctrl", ep.SSL_ctrl);
  s.Bind("SSL_CTX_ctrl", ep.SSL_CTX_ctrl);
  s.Bind("SSL_set1_host", ep.SSL_set1_host);
  s.Bind("SSL_get0_param", ep.SSL_get0_param);
  s.Bind("SSL_CTX_set_default_verify_paths", ep.SSL_CTX_set_default_verify_paths);

  const TLibraryHandle& c = cryptoLib;
  c.Bind("X509_new", ep.X509_new);
  c.Bind("X509_free", ep.X509_free);
  c.Bind("X509_NAME_oneline", ep.X509_NAME_oneline);
  c.Bind("X509_get_subject_name", ep.X509_get_subject_name);
  c.Bind("X509_get_issuer_name", ep.X509_get_issuer_name);
  c.Bind("X509_NAME_hash_ex", ep.X509_NAME_hash_ex);
  c.Bind("X509_digest", ep.X509_digest);
  c.Bind("X509_print", ep.X509_print);
  c.Bind("X509_set_version", ep.X509_set_version);
  c.Bind("X509_set_pubkey", ep.X509_set_pubkey);
  c.Bind("X509_set_issuer_name", ep.X509_set_issuer_name);
  c.Bind("X509_NAME_add_entry_by_txt", ep.X509_NAME_add_entry_by_txt);
  c.Bind("X509_sign", ep.X509_sign);
  c.Bind("X509_gmtime_adj", ep.X509_gmtime_adj);
  c.Bind("X509_set1_notBefore", ep.X509_set1_notBefore);
  c.Bind("X509_set1_notAfter", ep.X509_set1_notAfter);
  c.Bind("X509_get_serialNumber", ep.X509_get_serialNumber);
  c.Bind("EVP_PKEY_new", ep.EVP_PKEY_new);
  c.Bind("EVP_PKEY_free", ep.EVP_PKEY_free);
  c.Bind("EVP_PKEY_assign", ep.EVP_PKEY_assign);
  c.Bind("EVP_get_digestbyname", ep.EVP_get_digestbyname);
  c.Bind("EVP_cleanup", ep.EVP_cleanup);
  c.Bind("OpenSSL_version", ep.OpenSSL_version);
  c.Bind("ERR_error_string_n", ep.ERR_error_string_n);
  c.Bind("ERR_get_error", ep.ERR_get_error);
  c.Bind("ERR_clear_error", ep.ERR_clear_error);
  c.Bind("ERR_remove_state", ep.ERR_remove_state);
  c.Bind("OPENSSL_init_crypto", ep.OPENSSL_init_crypto);
  c.Bind("CRYPTO_cleanup_all_ex_data", ep.CRYPTO_cleanup_all_ex_data);
  c.Bind("RAND_screen", ep.RAND_screen);
  c.Bind("BIO_new", ep.BIO_new);
  c.Bind("BIO_free_all", ep.BIO_free_all);
  c.Bind("BIO_s_mem", ep.BIO_s_mem);
  c.Bind("BIO_ctrl_pending", ep.BIO_ctrl_pending);
  c.Bind("BIO_read", ep.BIO_read);
  c.Bind("BIO_write", ep.BIO_write);
  c.Bind("d2i_PKCS12_bio", ep.d2i_PKCS12_bio);
  c.Bind("PKCS12_parse", ep.PKCS12_parse);
  c.Bind("PKCS12_free", ep.PKCS12_free);
  c.Bind("RSA_generate_key", ep.RSA_generate_key);
  c.Bind("ASN1_UTCTIME_new", ep.ASN1_UTCTIME_new);
  c.Bind("ASN1_UTCTIME_free", ep.ASN1_UTCTIME_free);
  c.Bind("ASN1_INTEGER_set", ep.ASN1_INTEGER_set);
  c.Bind("ASN1_INTEGER_get", ep.ASN1_INTEGER_get);
  c.Bind("i2d_X509_bio", ep.i2d_X509_bio);
  c.Bind("i2d_PrivateKey_bio", ep.i2d_PrivateKey_bio);
  c.Bind("OPENSSL_sk_pop_free", ep.OPENSSL_sk_pop_free);
  c.Bind("OPENSSL_sk_num", ep.OPENSSL_sk_num);
  c.Bind("OPENSSL_sk_value", ep.OPENSSL_sk_value);
  c.Bind("CRYPTO_num_locks", ep.CRYPTO_num_locks);
  c.Bind("CRYPTO_set_locking_callback", ep.CRYPTO_set_locking_callback);
  c.Bind("X509_VERIFY_PARAM_set1_ip_asc", ep.X509_VERIFY_PARAM_set1_ip_asc);
}

// Calls `fn` when the libraries are loaded and it was found, else answers `fallback`.
template <class R, class... P, class... A>
R Call(R (*const& fn)(P...), std::type_identity_t<R> fallback, A... args) {
  // The load has to come before the null test. `fn` is a reference to the table slot, so it is
  // read after LoadTlsLibraries has filled it; passed by value, the first call would still carry
  // the null from before the load and return the fallback.
  if (!LoadTlsLibraries() || fn == nullptr) return fallback;
  // No lock is held while the library function runs, so calls on different threads do not wait for
  // each other. In return, UnloadTlsLibraries may be called only when no thread is inside a
  // wrapper.
  return fn(args...);
}

// The same for functions without a result: a missing library or symbol makes the call do nothing,
// and the caller is not told.
template <class... P, class... A>
void CallVoid(void (*const& fn)(P...), A... args) {
  if (!LoadTlsLibraries() || fn == nullptr) return;
  fn(args...);
}

// Copies the C string, so the result outlives the OpenSSL object it came from. Null, which is also
// the fallback of the text wrappers, becomes "".
std::string Text(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

}  // namespace

// Returns true once both libraries are open and started, even when single symbols are missing. A
// failure is not remembered: each later call, and so each wrapper call, tries to open the files
// again, which lets a corrected name take effect.
bool LoadTlsLibraries() {
  if (loaded.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(bindingLock);
  // Tested again under the mutex, because another thread may have finished loading while this one
  // waited. The mutex already orders the accesses, so a relaxed load is enough.
  if (loaded.load(std::memory_order_relaxed)) return true;
  // The crypto library goes first because libssl depends on it: when the names match, the loader
  // satisfies that dependency with the copy opened here. The result is checked below, together
  // with the SSL library's.
  cryptoLib.Open(CryptoLibraryName);
  if (!sslLib.Open(SslLibraryName)) sslLib.Open(SslLibraryAltName);
  // Both or neither: if only one opened, it is closed again, so a failed attempt leaves no handle
  // behind and the next one starts afresh.
  if (!cryptoLib.IsOpen() || !sslLib.IsOpen()) {
    sslLib.Close();
    cryptoLib.Close();
    return false;
  }
  BindAll();
  // Taken while the handles are open and kept as strings, so the path getters need no access to
  // the loader.
  sslPath = sslLib.Path();
  cryptoPath = cryptoLib.Path();
  // The start-up calls of older releases, mapped onto OpenSSL 3's initialisers.
  if (ep.OPENSSL_init_ssl != nullptr) {
    // These go straight through `ep`. The wrappers would call LoadTlsLibraries, which would find
    // `loaded` still false and block on the mutex this thread holds.
    ep.OPENSSL_init_ssl(0, nullptr);
    ep.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }
  if (ep.OPENSSL_init_crypto != nullptr)
    ep.OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  // Skipped when the library does not export it, as with the other optional calls here.
  if (ep.RAND_screen != nullptr) ep.RAND_screen();
  if (ep.CRYPTO_num_locks != nullptr && ep.CRYPTO_set_locking_callback != nullptr) {
    // Parenthesised: OpenSSL 3 keeps function-like macros of these names.
    const int count = (ep.CRYPTO_num_locks)();
    // The mutexes must exist before the callback is installed, since the library may ask for a
    // lock as soon as it knows the callback. The list is empty at this point, as unloading clears
    // it.
    for (int i = 0; i < count; ++i) lockList.push_back(std::make_unique<std::mutex>());
    (ep.CRYPTO_set_locking_callback)(&LockingCallback);
  }
  // Last, so that no thread can take the fast path before start-up is complete.
  loaded.store(true, std::memory_order_release);
  return true;
}

// Undoes a load in reverse: clean-up calls first, while the code is still mapped, then the
// handles, then the table. Without a load the clean-up calls are skipped and the rest changes
// nothing, so calling it twice is fine.
void UnloadTlsLibraries() {
  std::lock_guard<std::mutex> guard(bindingLock);
  if (loaded.load(std::memory_order_relaxed)) {
    if (ep.CRYPTO_num_locks != nullptr && ep.CRYPTO_set_locking_callback != nullptr) {
      (ep.CRYPTO_set_locking_callback)(nullptr);
      // Only after the callback has been removed; otherwise the library could still ask for a
      // mutex that has just been destroyed.
      lockList.clear();
    }
    if (ep.EVP_cleanup != nullptr) (ep.EVP_cleanup)();
    if (ep.CRYPTO_cleanup_all_ex_data != nullptr) (ep.CRYPTO_cleanup_all_ex_data)();
    if (ep.ERR_remove_state != nullptr) ep.ERR_remove_state(0);
  }
  // Cleared before the handles are closed, so a wrapper starting from now on goes to the mutex,
  // waits for the unload to end and then loads again.
  loaded.store(false, std::memory_order_release);
  sslLib.Close();
  cryptoLib.Close();
  sslPath.clear();
  cryptoPath.clear();
  // Puts each slot back to null, so no address into a closed library remains.
  ep = TEntryPoints{};
}

// Only reports the state; unlike the wrappers, it does not start a load.
bool TlsLibrariesLoaded() {
  return loaded.load(std::memory_order_acquire);
}

// Returns a copy made under the mutex, because a load or unload on another thread may be changing
// the string. It is "" while nothing is loaded, and asking does not load.
std::string SslLibraryPath() {
  std::lock_guard<std::mutex> guard(bindingLock);
  return sslPath;
}

std::string CryptoLibraryPath() {
  std::lock_guard<std::mutex> guard(bindingLock);
  return cryptoPath;
}

void FinishTlsBinding() {
  // Has to return before the mutex is taken below, as it locks the same one.
  UnloadTlsLibraries();
  std::lock_guard<std::mutex> guard(bindingLock);
  // With the names empty, Open never reaches dlopen, so later loads fail and the wrappers answer
  // their fallbacks until names are set again.
  SslLibraryName.clear();
  SslLibraryAltName.clear();
  CryptoLibraryName.clear();
}

namespace ossl {

// --- SSL library ---
int ssl_get_error(const SSL* ssl, int ret) {
  // The fallback is nonzero because 0 is SSL_ERROR_NONE and would report a missing library as
  // success.
  return Call(ep.SSL_get_error, 1, ssl, ret);
}
void ssl_library_init() {
  // Loading has already done this initialisation. OpenSSL carries out each such step once, so the
  // repeated call changes nothing.
  if (LoadTlsLibraries() && ep.OPENSSL_init_ssl != nullptr) ep.OPENSSL_init_ssl(0, nullptr);
}
void ssl_load_error_strings() {
  if (LoadTlsLibraries() && ep.OPENSSL_init_ssl != nullptr)
    ep.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}
int ssl_ctx_set_cipher_list(SSL_CTX* ctx, const char* list) {
  return Call(ep.SSL_CTX_set_cipher_list, 0, ctx, list);
}
SSL_CTX* ssl_ctx_new(const SSL_METHOD* method) {
  return Call(ep.SSL_CTX_new, static_cast<SSL_CTX*>(nullptr), method);
}
void ssl_ctx_free(SSL_CTX* ctx) {
  CallVoid(ep.SSL_CTX_free, ctx);
}
int ssl_set_fd(SSL* ssl, int fd) {
  // The descriptor stays the caller's: SSL_set_fd wraps it without taking ownership, so ssl_free
  // does not close it.
  return Call(ep.SSL_set_fd, 0, ssl, fd);
}
const SSL_METHOD* sslv2_method() {
  return Call(ep.SSLv2_method, static_cast<const SSL_METHOD*>(nullptr));
}
const SSL_METHOD* sslv3_method() {
  return Call(ep.SSLv3_method, static_cast<const SSL_METHOD*>(nullptr));
}
const SSL_METHOD* tlsv1_method() {
  return Call(ep.TLSv1_method, static_cast<const SSL_METHOD*>(nullptr));
}
const SSL_METHOD* sslv23_method() {
  // TLS_method is the present name of SSLv23_method. It negotiates the highest protocol version
  // both sides allow instead of fixing one.
  return Call(ep.TLS_method, static_cast<const SSL_METHOD*>(nullptr));
}
int ssl_ctx_use_privatekey(SSL_CTX* ctx, EVP_PKEY* key) {
  return Call(ep.SSL_CTX_use_PrivateKey, 0, ctx, key);
}
int ssl_ctx_use_privatekey_asn1(int type, SSL_CTX* ctx, const unsigned char* der, long len) {
  // The type comes before the context here, while the certificate counterpart takes the context
  // first and then the length. The order follows the OpenSSL functions.
  return Call(ep.SSL_CTX_use_PrivateKey_ASN1, 0, type, ctx, der, len);
}
int ssl_ctx_use_rsaprivatekey_file(SSL_CTX* ctx, const char* file, int type) {
  return Call(ep.SSL_CTX_use_RSAPrivateKey_file, 0, ctx, file, type);
}
int ssl_ctx_use_certificate(SSL_CTX* ctx, X509* cert) {
  return Call(ep.SSL_CTX_use_certificate, 0, ctx, cert);
}
int ssl_ctx_use_certificate_asn1(SSL_CTX* ctx, int len, const unsigned char* der) {
  return Call(ep.SSL_CTX_use_certificate_ASN1, 0, ctx, len, der);
}
int ssl_ctx_use_certificate_file(SSL_CTX* ctx, const char* file, int type) {
  return Call(ep.SSL_CTX_use_certificate_file, 0, ctx, file, type);
}
int ssl_ctx_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
  return Call(ep.SSL_CTX_use_certificate_chain_file, 0, ctx, file);
}
void ssl_ctx_set_default_passwd_cb(SSL_CTX* ctx, pem_password_cb* cb) {
  CallVoid(ep.SSL_CTX_set_default_passwd_cb, ctx, cb);
}
void ssl_ctx_set_default_passwd_cb_userdata(SSL_CTX* ctx, void* data) {
  CallVoid(ep.SSL_CTX_set_default_passwd_cb_userdata, ctx, data);
}
int ssl_ctx_load_verify_locations(SSL_CTX* ctx, const char* file, const char* dir) {
  return Call(ep.SSL_CTX_load_verify_locations, 0, ctx, file, dir);
}
SSL* ssl_new(SSL_CTX* ctx) {
  return Call(ep.SSL_new, static_cast<SSL*>(nullptr), ctx);
}
void ssl_free(SSL* ssl) {
  CallVoid(ep.SSL_free, ssl);
}
int ssl_accept(SSL* ssl) {
  // -1 is the fallback of the handshake, shutdown, read and write wrappers. It reads as a failed
  // call, and ssl_get_error then gives its own nonzero fallback if the library is missing.
  return Call(ep.SSL_accept, -1, ssl);
}
int ssl_connect(SSL* ssl) {
  return Call(ep.SSL_connect, -1, ssl);
}
int ssl_shutdown(SSL* ssl) {
  // A real result of 0 is not a failure: it means that the close alert was sent and the peer's has
  // not arrived yet. The fallback therefore has to be negative.
  return Call(ep.SSL_shutdown, -1, ssl);
}
int ssl_read(SSL* ssl, void* buf, int num) {
  return Call(ep.SSL_read, -1, ssl, buf, num);
}
int ssl_write(SSL* ssl, const void* buf, int num) {
  return Call(ep.SSL_write, -1, ssl, buf, num);
}
int ssl_pending(const SSL* ssl) {
  // Counts only decrypted bytes ready to be read. ssl_has_pending also answers 1 for received data
  // not yet processed, which may turn out to hold no application bytes. Waiting on the descriptor
  // shows neither.
  return Call(ep.SSL_pending, 0, ssl);
}
int ssl_has_pending(const SSL* ssl) {
  return Call(ep.SSL_has_pending, 0, ssl);
}
X509* ssl_get_peer_certificate(const SSL* ssl) {
  // The caller owns the returned reference and has to release it with x509_free.
  return Call(ep.SSL_get1_peer_certificate, static_cast<X509*>(nullptr), ssl);
}
STACK_OF(X509) * ssl_get_peer_cert_chain(const SSL* ssl) {
  // The chain stays owned by the SSL object: do not pass it to sk_x509_pop_free, and do not use it
  // after ssl_free.
  return Call(ep.SSL_get_peer_cert_chain, static_cast<STACK_OF(X509)*>(nullptr), ssl);
}
X509* sk_x509_value(const STACK_OF(X509) * stack, int index) {
  // Written out instead of using Call because two entry points are needed and the index has to be
  // checked between them.
  if (!LoadTlsLibraries() || ep.OPENSSL_sk_num == nullptr || ep.OPENSSL_sk_value == nullptr ||
      stack == nullptr)
    return nullptr;
  const auto* raw = reinterpret_cast<const OPENSSL_STACK*>(stack);
  // With three certificates, indexes 0 to 2 pass and 3 gives null, so a caller can walk the chain
  // until null. The certificate returned still belongs to the stack.
  if (index < 0 || index >= ep.OPENSSL_sk_num(raw)) return nullptr;
  return static_cast<X509*>(ep.OPENSSL_sk_value(raw, index));
}
std::string ssl_get_version(const SSL* ssl) {
  return Text(Call(ep.SSL_get_version, static_cast<const char*>(nullptr), ssl));
}
void ssl_ctx_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb cb) {
  CallVoid(ep.SSL_CTX_set_verify, ctx, mode, cb);
}
void ssl_ctx_set_msg_callback(SSL_CTX* ctx, TMessageCallback cb) {
  CallVoid(ep.SSL_CTX_set_msg_callback, ctx, cb);
}
X509* ssl_get_certificate(const SSL* ssl) {
  return Call(ep.SSL_get_certificate, static_cast<X509*>(nullptr), ssl);
}
const SSL_CIPHER* ssl_get_current_cipher(const SSL* ssl) {
  return Call(ep.SSL_get_current_cipher, static_cast<const SSL_CIPHER*>(nullptr), ssl);
}
std::string ssl_cipher_get_name(const SSL_CIPHER* cipher) {
  return Text(Call(ep.SSL_CIPHER_get_name, static_cast<const char*>(nullptr), cipher));
}
int ssl_cipher_get_bits(const SSL_CIPHER* cipher, int* alg_bits) {
  return Call(ep.SSL_CIPHER_get_bits, 0, cipher, alg_bits);
}
long ssl_get_verify_result(const SSL* ssl) {
  // The fallback must not be 0, which is X509_V_OK: without the library, no certificate may appear
  // verified.
  return Call(ep.SSL_get_verify_result, 50L, ssl);
}
long ssl_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  return Call(ep.SSL_ctrl, 50L, ssl, cmd, larg, parg);
}
long ssl_ctx_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  return Call(ep.SSL_CTX_ctrl, 0L, ctx, cmd, larg, parg);
}
int ssl_set1_host(SSL* ssl, const char* host) {
  // 0 means the name was not set. A caller that goes on regardless would connect without the host
  // name check.
  return Call(ep.SSL_set1_host, 0, ssl, host);
}
X509_VERIFY_PARAM* ssl_get0_param(SSL* ssl) {
  return Call(ep.SSL_get0_param, static_cast<X509_VERIFY_PARAM*>(nullptr), ssl);
}
int ssl_ctx_set_default_verify_paths(SSL_CTX* ctx) {
  return Call(ep.SSL_CTX_set_default_verify_paths, 0, ctx);
}

// --- crypto library ---
X509* x509_new() {
  return Call(ep.X509_new, static_cast<X509*>(nullptr));
}
void x509_free(X509* cert) {
  CallVoid(ep.X509_free, cert);
}
std::string x509_name_oneline(const X509_NAME* name, char* buf, int size) {
  return Text(Call(ep.X509_NAME_oneline, static_cast<char*>(nullptr), name, buf, size));
}
X509_NAME* x509_get_subject_name(const X509* cert) {
  // The name is a part of the certificate and not a copy: entries added to it change the
  // certificate, and it must not be freed on its own.
  return Call(ep.X509_get_subject_name, static_cast<X509_NAME*>(nullptr), cert);
}
X509_NAME* x509_get_issuer_name(const X509* cert) {
  return Call(ep.X509_get_issuer_name, static_cast<X509_NAME*>(nullptr), cert);
}
unsigned long x509_name_hash(const X509_NAME* name) {
  // The three null arguments select the default library context and properties and leave out the
  // success flag, which is what the X509_NAME_hash macro passes.
  return Call(ep.X509_NAME_hash_ex, 0UL, name, static_cast<OSSL_LIB_CTX*>(nullptr),
              static_cast<const char*>(nullptr), static_cast<int*>(nullptr));
}
int x509_digest(const X509* cert, const EVP_MD* md, unsigned char* out, unsigned int* len) {
  return Call(ep.X509_digest, 0, cert, md, out, len);
}
int x509_print(BIO* bio, X509* cert) {
  return Call(ep.X509_print, 0, bio, cert);
}
int x509_set_version(X509* cert, long version) {
  // Versions count from zero in the certificate encoding, so 2 makes an X.509 v3 certificate.
  return Call(ep.X509_set_version, 0, cert, version);
}
int x509_set_pubkey(X509* cert, EVP_PKEY* key) {
  return Call(ep.X509_set_pubkey, 0, cert, key);
}
int x509_set_issuer_name(X509* cert, const X509_NAME* name) {
  return Call(ep.X509_set_issuer_name, 0, cert, name);
}
int x509_name_add_entry_by_txt(X509_NAME* name, const char* field, int type,
                               const unsigned char* bytes, int len, int loc, int set) {
  return Call(ep.X509_NAME_add_entry_by_txt, 0, name, field, type, bytes, len, loc, set);
}
int x509_sign(X509* cert, EVP_PKEY* key, const EVP_MD* md) {
  // Success is the size of the signature, not 1, so test for a result above 0. The other fields
  // have to be set first, because the signature covers them.
  return Call(ep.X509_sign, 0, cert, key, md);
}
ASN1_TIME* x509_gmtime_adj(ASN1_TIME* t, long seconds) {
  // With a null `t` OpenSSL allocates a new time, which the caller must free; otherwise `t` itself
  // is changed and returned. The offset is counted in seconds from now.
  return Call(ep.X509_gmtime_adj, static_cast<ASN1_TIME*>(nullptr), t, seconds);
}
int x509_set_notbefore(X509* cert, const ASN1_TIME* t) {
  // The set1 functions copy the time, so the caller keeps `t` and still has to free it.
  return Call(ep.X509_set1_notBefore, 0, cert, t);
}
int x509_set_notafter(X509* cert, const ASN1_TIME* t) {
  return Call(ep.X509_set1_notAfter, 0, cert, t);
}
ASN1_INTEGER* x509_get_serialnumber(X509* cert) {
  // Points into the certificate, so asn1_integer_set on the result changes the serial number in
  // place.
  return Call(ep.X509_get_serialNumber, static_cast<ASN1_INTEGER*>(nullptr), cert);
}
EVP_PKEY* evp_pkey_new() {
  return Call(ep.EVP_PKEY_new, static_cast<EVP_PKEY*>(nullptr));
}
void evp_pkey_free(EVP_PKEY* key) {
  CallVoid(ep.EVP_PKEY_free, key);
}
int evp_pkey_assign(EVP_PKEY* key, int type, void* inner) {
  // On success the key takes over `inner` and evp_pkey_free releases both. On 0 the caller still
  // owns `inner`.
  return Call(ep.EVP_PKEY_assign, 0, key, type, inner);
}
const EVP_MD* evp_get_digestbyname(const char* name) {
  return Call(ep.EVP_get_digestbyname, static_cast<const EVP_MD*>(nullptr), name);
}
void evp_cleanup() {
  CallVoid(ep.EVP_cleanup);
}
std::string ssleay_version(int type) {
  return Text(Call(ep.OpenSSL_version, static_cast<const char*>(nullptr), type));
}
void err_error_string_n(unsigned long code, char* buf, std::size_t len) {
  CallVoid(ep.ERR_error_string_n, code, buf, len);
}
unsigned long err_get_error() {
  // 0 would mean an empty error queue, so the fallback is 1 and a missing library still shows as
  // an error.
  return Call(ep.ERR_get_error, 1UL);
}
void err_clear_error() {
  CallVoid(ep.ERR_clear_error);
}
void err_remove_state(unsigned long pid) {
  CallVoid(ep.ERR_remove_state, pid);
}
void openssl_add_all_algorithms_noconf() {
  if (LoadTlsLibraries() && ep.OPENSSL_init_crypto != nullptr)
    ep.OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}
void crypto_cleanup_all_ex_data() {
  CallVoid(ep.CRYPTO_cleanup_all_ex_data);
}
void rand_screen() {
  CallVoid(ep.RAND_screen);
}
BIO* bio_new(const BIO_METHOD* method) {
  return Call(ep.BIO_new, static_cast<BIO*>(nullptr), method);
}
void bio_free_all(BIO* bio) {
  CallVoid(ep.BIO_free_all, bio);
}
const BIO_METHOD* bio_s_mem() {
  return Call(ep.BIO_s_mem, static_cast<const BIO_METHOD*>(nullptr));
}
std::size_t bio_ctrl_pending(BIO* bio) {
  return Call(ep.BIO_ctrl_pending, static_cast<size_t>(0), bio);
}
int bio_read(BIO* bio, void* buf, int len) {
  // -2 is the value OpenSSL itself uses for an operation a BIO does not support, which keeps a
  // missing library apart from 0 or -1, the results of a read that found no data.
  return Call(ep.BIO_read, -2, bio, buf, len);
}
int bio_write(BIO* bio, const void* buf, int len) {
  return Call(ep.BIO_write, -2, bio, buf, len);
}
PKCS12* d2i_pkcs12_bio(BIO* bio, PKCS12** out) {
  return Call(ep.d2i_PKCS12_bio, static_cast<PKCS12*>(nullptr), bio, out);
}
int pkcs12_parse(PKCS12* p12, const char* pass, EVP_PKEY** key, X509** cert, STACK_OF(X509) * *ca) {
  // On success the caller owns the key and the certificate, and also the stack when `ca` is given;
  // they go to evp_pkey_free, x509_free and sk_x509_pop_free.
  return Call(ep.PKCS12_parse, 0, p12, pass, key, cert, ca);
}
void pkcs12_free(PKCS12* p12) {
  CallVoid(ep.PKCS12_free, p12);
}
RSA* rsa_generate_key(int bits, unsigned long exponent) {
  using Progress = void (*)(int, int, void*);
  // The two nulls stand for the progress callback and its argument, so nothing is reported while
  // the key is generated. The result is null on failure.
  return Call(ep.RSA_generate_key, static_cast<RSA*>(nullptr), bits, exponent,
              static_cast<Progress>(nullptr), static_cast<void*>(nullptr));
}
ASN1_UTCTIME* asn1_utctime_new() {
  return Call(ep.ASN1_UTCTIME_new, static_cast<ASN1_UTCTIME*>(nullptr));
}
void asn1_utctime_free(ASN1_UTCTIME* t) {
  CallVoid(ep.ASN1_UTCTIME_free, t);
}
int asn1_integer_set(ASN1_INTEGER* a, long v) {
  return Call(ep.ASN1_INTEGER_set, 0, a, v);
}
long asn1_integer_get(const ASN1_INTEGER* a) {
  return Call(ep.ASN1_INTEGER_get, 0L, a);
}
int i2d_x509_bio(BIO* bio, const X509* cert) {
  return Call(ep.i2d_X509_bio, 0, bio, cert);
}
int i2d_privatekey_bio(BIO* bio, const EVP_PKEY* key) {
  return Call(ep.i2d_PrivateKey_bio, 0, bio, key);
}
void sk_x509_pop_free(STACK_OF(X509) * stack) {
  // Both functions are required: the stack is freed by one, and each certificate in it by the
  // other. If either is missing, nothing is freed.
  if (!LoadTlsLibraries() || ep.OPENSSL_sk_pop_free == nullptr || ep.X509_free == nullptr) return;
  // The same cast OpenSSL's own typed stack helpers make.
  ep.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(stack),
                         reinterpret_cast<void (*)(void*)>(ep.X509_free));
}
int crypto_num_locks() {
  return Call(ep.CRYPTO_num_locks, 0);
}
void crypto_set_locking_callback(void (*cb)(int mode, int n, const char* file, int line)) {
  // Replaces the callback that LoadTlsLibraries installed, where the library has one. Null turns
  // locking off, and unloading resets it to null in the same way.
  CallVoid(ep.CRYPTO_set_locking_callback, cb);
}
int x509_verify_param_set1_ip_asc(X509_VERIFY_PARAM* param, const char* ip) {
  // Takes the address as text, IPv4 or IPv6, and makes the peer's certificate match it. The
  // parameter object comes from ssl_get0_param and stays owned by the SSL object.
  return Call(ep.X509_VERIFY_PARAM_set1_ip_asc, 0, param, ip);
}

}  // namespace ossl
}  // namespace qvx
