/*
 * Carries line-based SMTP and IMAP dialogues over one blocking loopback socket. Send and ReadLine
 * choose between the SSL and the plain calls by whether ssl_ is set, so SmtpReply and Imap, built
 * on them, work the same before and after StartTls. Bytes read past a line's end stay in buffer_
 * for the next ReadLine. Failures are thrown as std::runtime_error.
 */
#include "tests/servers/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qvx::test {

TLineClient::TLineClient(std::uint16_t port, int timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 1500 ms becomes 1 s and 500000 us, which keeps the microseconds below one million.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

TLineClient::~TLineClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void TLineClient::StartTls(const std::string& caFile) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_ || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)
    throw std::runtime_error("TLS: cannot load " + caFile);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  // Makes verification compare the certificate's name too; SSL_VERIFY_PEER by itself checks only
  // the chain.
  SSL_set1_host(ssl_, "localhost");
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake or verification failed");
}

void TLineClient::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n =
        ssl_
            ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
            : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
    if (n <= 0) throw std::runtime_error("send failed");
    // send may take only part of the bytes; the next round goes on behind them.
    done += static_cast<std::size_t>(n);
  }
}

std::string TLineClient::ReadLine() {
  for (;;) {
    if (const std::size_t end = buffer_.find("\r\n"); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    char chunk[4096];
    const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk)
                       : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) throw std::runtime_error("connection closed or timed out; had: " + buffer_);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string TLineClient::SmtpReply() {
  std::string reply;
  for (;;) {
    const std::string line = ReadLine();
    reply += (reply.empty() ? "" : "\n") + line;
    // "250-DSN" announces more lines, "250 OK" ends the reply. The length test comes first, so
    // line[3] exists when it is read.
    if (line.size() < 4 || line[3] != '-') return reply;
  }
}

std::string TLineClient::Imap(const std::string& command) {
  const std::string tag = "t" + std::to_string(++tag_);
  Send(tag + " " + command + "\r\n");
  std::string lines;
  for (;;) {
    const std::string line = ReadLine();
    lines += (lines.empty() ? "" : "\n") + line;
    // The space after the tag keeps "t1" from matching a line tagged "t10".
    if (line.rfind(tag + " ", 0) == 0) return lines;
  }
}

}  // namespace qvx::test
