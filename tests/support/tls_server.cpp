/*
 * Runs a TLS server inside the test process. The server's constructor binds a loopback socket and
 * starts one thread, which accepts clients in turn, makes a session of each descriptor through
 * TlsConnection::Accept and passes it to the handler. Sessions use non-blocking sockets, so the
 * handshake, reads and writes alternate between an SSL call and poll until a deadline fixed on
 * entry. The server thread and the test thread share the results under one mutex and the recorded
 * server name under the context's own. TlsUpgrade reaches the same Accept from a connection that
 * began in plain text.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". A deadline passed 3 ms
// ago gives 0, and so does one 0.4 ms ahead, as the cast drops fractions.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Takes the entries off the calling thread's OpenSSL queue, oldest first, so a second call in a
// row returns an empty string.
std::string ErrorQueueText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// OpenSSL calls this during the handshake. It accepts whatever name was asked for; a null name is
// stored as "", which replaces the name left by an earlier client.
int ServerNameCallback(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<TlsServerContext*>(arg)->NoteServerName(name != nullptr ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

// True also when poll reports a hang-up or socket error, which the caller's next read or SSL call
// then finds. A time-out and a failed poll both give false.
bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

TlsServerContext::TlsServerContext(const std::string& certFile, const std::string& keyFile) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The certificate is loaded before the key, so that OpenSSL can refuse a key that does not
  // belong to it.
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "TLS test server: cannot load %s / %s: %s\n", certFile.c_str(),
                 keyFile.c_str(), ErrorQueueText().c_str());
    std::abort();
  }
  SSL_CTX_set_tlsext_servername_callback(ctx_, ServerNameCallback);
  // OpenSSL keeps this raw address, so the object must outlive every handshake made with the
  // context. TlsUpgrade and TlsTestServer hold it through a shared_ptr for that.
  SSL_CTX_set_tlsext_servername_arg(ctx_, this);
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(ctx_);
}

std::string TlsServerContext::LastServerName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastServerName_;
}

void TlsServerContext::NoteServerName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastServerName_ = name;
}

// Owns fd from the first line: every failure closes it, directly before the session object exists
// and through its destructor afterwards.
std::unique_ptr<TlsConnection> TlsConnection::Accept(int fd, const TlsServerContext& ctx,
                                                     int timeoutMs, std::string* error) {
  // On a blocking socket SSL_accept could wait in the kernel past the deadline.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* ssl = SSL_new(ctx.Get());
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    if (error != nullptr) *error = "SSL_new/SSL_set_fd: " + ErrorQueueText();
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<TlsConnection> conn(new TlsConnection(fd, ssl));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry could turn a plain
    // "want read" into a failure.
    ERR_clear_error();
    const int rc = SSL_accept(ssl);
    if (rc == 1) return conn;
    const int err = SSL_get_error(ssl, rc);
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
        !conn->WaitFor(err, RemainingMs(deadline))) {
      if (error != nullptr) {
        const std::string queue = ErrorQueueText();
        *error = "handshake failed (class " + std::to_string(err) + ")" +
                 (queue.empty() ? std::string() : ": " + queue);
      }
      return nullptr;
    }
  }
}

TlsConnection::~TlsConnection() {
  Close();
}

// A time-out of 0 fails without polling. A read given 0 ms therefore still takes what SSL_read has
// at once, and otherwise returns -2.
bool TlsConnection::WaitFor(int sslError, int timeoutMs) {
  if (timeoutMs <= 0) return false;
  return WaitFd(fd_, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeoutMs);
}

// Bytes that ReadLine read ahead go out first, so order is kept when the two are mixed: with
// "ABCDE" pending and size 3 this returns "ABC" and leaves "DE".
long TlsConnection::Read(char* buffer, std::size_t size, int timeoutMs) {
  if (ssl_ == nullptr) return -1;
  if (!pending_.empty()) {
    const std::size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  return RawRead(buffer, size, timeoutMs);
}

// Returns a positive count, 0 when the session ended, -1 for other errors and -2 on time-out. It
// bypasses pending_, which ReadLine fills from here.
long TlsConnection::RawRead(char* buffer, std::size_t size, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (rc > 0) return rc;
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      // A peer that closes TCP without close_notify ends the session the same way for a test.
      return err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL ? 0 : -1;
    }
    if (!WaitFor(err, RemainingMs(deadline))) return -2;
  }
}

bool TlsConnection::Write(std::string_view bytes) {
  if (ssl_ == nullptr) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(30000);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // After a "want" result OpenSSL expects the same bytes again; done has not moved, so the retry
    // passes the same pointer and length.
    const int rc = SSL_write(ssl_, bytes.data() + done,
                             static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      continue;
    }
    const int err = SSL_get_error(ssl_, rc);
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
        !WaitFor(err, RemainingMs(deadline))) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// The write sequence moves on here, so the caller must send the returned bytes before anything
// written later, or the peer cannot decrypt what follows. Empty means nothing was sealed.
std::string TlsConnection::Seal(std::string_view bytes) {
  if (ssl_ == nullptr || bytes.size() > 16384) return {};
  // The record is written into a memory buffer in place of the socket; the session then goes
  // on with its socket as if it had sent the record itself.
  BIO* wire = SSL_get_wbio(ssl_);
  BIO* memory = BIO_new(BIO_s_mem());
  // SSL_set0_wbio releases the buffer it replaces; the extra reference keeps the socket's one
  // alive through the swap.
  if (wire == nullptr || memory == nullptr || BIO_up_ref(wire) != 1) {
    BIO_free(memory);
    return {};
  }
  SSL_set0_wbio(ssl_, memory);
  std::string record;
  if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0) {
    char* data = nullptr;
    // data points into the memory buffer, so it is copied before the swap back frees that buffer.
    const long n = BIO_get_mem_data(memory, &data);
    if (n > 0) record.assign(data, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  SSL_set0_wbio(ssl_, wire);  // frees the memory buffer, takes back our reference
  return record;
}

// With "EHLO a\r\nMA" pending, line becomes "EHLO a" and "MA" stays for the next call. On false,
// line is untouched and a partial line stays pending.
bool TlsConnection::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t eol = pending_.find("\r\n");
    if (eol != std::string::npos) {
      line = pending_.substr(0, eol);
      pending_.erase(0, eol + 2);
      return true;
    }
    char buf[4096];
    const long n = RawRead(buf, sizeof buf, RemainingMs(deadline));
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void TlsConnection::EndSending() {
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  FakeConnection::EndSending();
}

// Can be called repeatedly, as the destructor does after an explicit Close. The descriptor goes
// last because SSL_shutdown still writes to it, and SSL_free leaves it open.
void TlsConnection::Close() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

FakeTlsUpgrade TlsUpgrade(std::shared_ptr<TlsServerContext> ctx, int timeoutMs) {
  return
      [ctx, timeoutMs](std::unique_ptr<FakeConnection> plain) -> std::unique_ptr<FakeConnection> {
        // The TLS session takes over the descriptor; the plain wrapper must not close it.
        const int fd = dup(plain->Fd());
        // The duplicate refers to the same socket, which stays open until its last descriptor is
        // closed, so it is made before this call.
        plain->Close();
        if (fd < 0) return nullptr;
        std::string error;
        auto tls = TlsConnection::Accept(fd, *ctx, timeoutMs, &error);
        if (!tls) std::fprintf(stderr, "fake STARTTLS: %s\n", error.c_str());
        return tls;
      };
}

TlsTestServer::TlsTestServer(Options options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      ctx_(std::make_shared<TlsServerContext>(options_.CertFile, options_.KeyFile)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("TLS test server: listen");
    std::abort();
  }
  // The port was left 0 for bind, so the kernel chose one and getsockname wrote it back into addr.
  port_ = ntohs(addr.sin_port);
  // Started last, when the members Run uses are set. The socket already listens, so a client may
  // connect as soon as the constructor returns.
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  // Wakes a thread waiting for a client, so join need not sit out the accept time-out. The
  // descriptor is closed after the join, while no thread can still use it.
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void TlsTestServer::Run() {
  for (int i = 0; i < options_.Connections; ++i) {
    if (!WaitFd(listenFd_, POLLIN, options_.TimeoutMs)) break;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    if (options_.Silent) {
      // Read and ignore until the client gives up or the deadline passes.
      const auto deadline = Clock::now() + std::chrono::milliseconds(options_.TimeoutMs);
      char buf[4096];
      while (WaitFd(fd, POLLIN, RemainingMs(deadline)) && read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
      continue;
    }
    std::string error;
    auto conn = TlsConnection::Accept(fd, *ctx_, options_.TimeoutMs, &error);
    {
      // The result is stored before the handler runs, and the lock is dropped first, so the
      // handler itself may ask for Handshakes().
      std::lock_guard<std::mutex> lock(mutex_);
      if (conn)
        ++handshakes_;
      else
        errors_.push_back(error);
    }
    if (conn && handler_) handler_(*conn);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
}

// Polls done_ because std::thread::join has no time limit. On false the thread still runs, and the
// destructor joins it later.
bool TlsTestServer::Finish(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (done_) break;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

int TlsTestServer::Handshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

std::vector<std::string> TlsTestServer::HandshakeErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// *lines is filled on the server thread without a lock, so read it after Finish has returned true.
TlsTestServer::Handler SmtpOverTls(std::shared_ptr<std::vector<std::string>> lines) {
  return [lines](TlsConnection& c) {
    const int t = 5000;
    if (!c.Write("220 localhost ESMTP test\r\n")) return;
    std::string line;
    while (c.ReadLine(line, t)) {
      lines->push_back(line);
      // Four letters decide the reply: "quit" becomes "QUIT", while "MAIL FROM:<a>" and HELO fall
      // through to the general 250.
      std::string verb = line.substr(0, 4);
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO") {
        c.Write("250-localhost\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n");
      } else if (verb == "DATA") {
        c.Write("354 go ahead\r\n");
        while (c.ReadLine(line, t) && line != ".") {
        }
        c.Write("250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        c.Write("221 2.0.0 bye\r\n");
        break;
      } else {
        c.Write("250 2.1.0 ok\r\n");
      }
    }
  };
}

}  // namespace qvx::test
