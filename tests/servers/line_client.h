#pragma once

// A line-at-a-time client for the server smoke tests: plain TCP to 127.0.0.1, TLS at once or
// after STARTTLS (the peer verified against a CA file, name "localhost"), every read and write
// bounded by socket time-outs.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace qvx::test {

class TLineClient {
 public:
  // Throws std::runtime_error when the connection fails.
  explicit TLineClient(std::uint16_t port, int timeoutMs = 10000);
  ~TLineClient();
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  // TLS handshake on the connection; throws when it or the verification fails.
  void StartTls(const std::string& caFile);
  void Send(const std::string& bytes);
  // One line without its CR LF; throws at the end of the stream or after the time-out.
  std::string ReadLine();
  // An SMTP reply, all its lines joined with "\n".
  std::string SmtpReply();
  // Sends "<tag> <command>" and reads up to the tagged line; all lines joined with "\n".
  std::string Imap(const std::string& command);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  int tag_ = 0;
};

}  // namespace qvx::test
