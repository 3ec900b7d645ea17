#pragma once

// Server side of TLS for the tests, written straight on OpenSSL (linked into the test, never
// through the project's binding) so a fault of the client layer cannot hide on both sides.

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_smtp_server.h"

namespace qvx::test {

// Server context with one certificate and key (PEM files). Records the server name each client
// asked for.
class TlsServerContext {
 public:
  TlsServerContext(const std::string& certFile, const std::string& keyFile);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* Get() const { return ctx_; }
  // Server name indication of the latest handshake; empty when the client sent none.
  std::string LastServerName() const;
  void NoteServerName(const std::string& name);

 private:
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  std::string lastServerName_;
};

// A TLS session over a connected descriptor (owned), non-blocking inside, every wait bounded.
class TlsConnection : public FakeConnection {
 public:
  // Runs the server handshake within timeoutMs; nullptr on failure with the reason in *error.
  static std::unique_ptr<TlsConnection> Accept(int fd, const TlsServerContext& ctx, int timeoutMs,
                                               std::string* error);
  ~TlsConnection() override;

  long Read(char* buffer, std::size_t size, int timeoutMs) override;
  bool Write(std::string_view bytes) override;
  void Close() override;
  int Fd() const override { return fd_; }
  // The close notification, then the TCP sending side; reading goes on.
  void EndSending() override;
  // One TLS record carrying `bytes` (at most 16384), as the session's next record.
  std::string Seal(std::string_view bytes) override;

  // One line ending in CR LF (returned without it); false on close, error or time-out.
  bool ReadLine(std::string& line, int timeoutMs);
  SSL* Ssl() const { return ssl_; }

 private:
  TlsConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long RawRead(char* buffer, std::size_t size, int timeoutMs);
  // Waits for what the last SSL call asked for; false when the deadline passed.
  bool WaitFor(int sslError, int timeoutMs);

  int fd_;
  SSL* ssl_;
  std::string pending_;  // read ahead by ReadLine
};

// The fake SMTP server's "starttls" step: a server handshake with `ctx` (kept alive by the hook).
FakeTlsUpgrade TlsUpgrade(std::shared_ptr<TlsServerContext> ctx, int timeoutMs = 5000);

// Implicit-TLS loopback server on 127.0.0.1, port 0. Accepts Connections clients one after the
// other, runs the server handshake on each (unless Silent) and hands the session to the handler.
class TlsTestServer {
 public:
  using Handler = std::function<void(TlsConnection&)>;
  struct Options {
    std::string CertFile;
    std::string KeyFile;
    int TimeoutMs = 5000;  // deadline of accept, of the handshake and of every handler wait
    int Connections = 1;
    // Accept, then say nothing (no handshake) until the client goes away or the deadline passes.
    bool Silent = false;
  };

  TlsTestServer(Options options, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // Waits for the server thread to end; false when it did not end in time.
  bool Finish(int timeoutMs = 10000);
  int Handshakes() const;
  std::vector<std::string> HandshakeErrors() const;
  std::string LastServerName() const { return ctx_->LastServerName(); }
  // For protocol or cipher limits; set before the client connects.
  SSL_CTX* Context() const { return ctx_->Get(); }

 private:
  void Run();

  Options options_;
  Handler handler_;
  std::shared_ptr<TlsServerContext> ctx_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  int handshakes_ = 0;
  std::vector<std::string> errors_;
  bool done_ = false;
};

// Handler playing a small accepting SMTP server: greeting, EHLO/HELO, MAIL, RCPT, DATA, QUIT.
// Every command line received is appended to *lines (DATA content excluded).
TlsTestServer::Handler SmtpOverTls(std::shared_ptr<std::vector<std::string>> lines);

}  // namespace qvx::test
