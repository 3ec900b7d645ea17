// 64 MiB over TLS on loopback, in writes of 64 KiB and of 1500 bytes (the DATA chunks of the
// SMTP client): the socket's SendText / ReceiveChunk through the OpenSSL layer against a plain
// SSL_write / SSL_read loop over the same kind of connection. Compare the bytes_per_second of
// each Layer case with its Plain twin.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "net/ssl_openssl.h"
#include "net/tcpsocket.h"
#include "tests/support/tls_certs.h"

namespace {

// Measures TLS throughput over loopback by moving 67,108,864 bytes per exchange between a client
// and an OpenSSL server on its own thread. Each benchmark function connects a client before timing
// starts, then runs one exchange per iteration on that same connection. The client opens an
// exchange with a one-byte command, and both sides count bytes to know where it ends, so their
// totals must agree. The client's destructor sends the command that ends the server loop, which
// the server's destructor waits for.
constexpr std::size_t kTotal = 64u << 20;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Plain OpenSSL server on blocking I/O. Commands, one byte each: 'S' sink kTotal bytes then
// answer 'A'; 'L' / 'M' write kTotal bytes in 65536 / 1500-byte writes; 'Q' end.
class BenchServer {
 public:
  BenchServer() {
    const auto& certs = qvx::test::TestCerts();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs.ServerCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.ServerKey.c_str(), SSL_FILETYPE_PEM) != 1)
      Die("server keys");
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back. Listening
    // starts before the thread does, so a client can connect before accept is reached.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      Die("listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join returns only when Serve has ended, so the client must be gone first. The socket and
  // context are released after it because the thread uses both.
  ~BenchServer() {
    thread_.join();
    close(listen_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) Die("accept");
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) Die("server handshake");
    std::string buf(1 << 16, 'x');
    for (;;) {
      char cmd = 0;
      if (SSL_read(ssl, &cmd, 1) != 1 || cmd == 'Q') break;
      if (cmd == 'S') {
        std::size_t got = 0;
        // The sink may take more than kTotal: with 1500-byte blocks PlainClient makes 44,740
        // writes, 67,110,000 bytes in all. After 44,739 of them got is 67,108,500, still short, so
        // the last record is read whole too and no byte is left to be taken for a command.
        while (got < kTotal) {
          const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) Die("server read");
          got += static_cast<std::size_t>(n);
        }
        SSL_write(ssl, "A", 1);
      } else {
        const std::size_t piece = cmd == 'L' ? 65536 : 1500;
        // The last write is cut to fit, so exactly kTotal bytes go out: 44,739 pieces of 1500 and
        // one of 364. A surplus would run into the client's next exchange.
        for (std::size_t sent = 0; sent < kTotal;) {
          const int n =
              SSL_write(ssl, buf.data(), static_cast<int>(std::min(piece, kTotal - sent)));
          if (n <= 0) Die("server write");
          sent += static_cast<std::size_t>(n);
        }
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Program start-up; sockets built afterwards carry the OpenSSL layer.
void EnsureLoaded() {
  static const bool loaded = qvx::InitOpenSslLayer();
  if (!loaded) Die("OpenSSL not loadable");
}

// The layer's client: the socket as the SMTP client uses it, verification on.
struct LayerClient {
  explicit LayerClient(int port) {
    sock.ConnectTo("127.0.0.1", std::to_string(port));
    sock.TlsLayer()->CertCAFile = qvx::test::TestCerts().CaCert;
    sock.StartTlsClient();
    if (sock.LastErrorCode() != 0) Die(sock.LastErrorText().c_str());
  }
  ~LayerClient() {
    sock.SendText("Q");
    sock.CloseConnection();
  }
  void Send(const std::string& block) {
    sock.SendText("S");
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) sock.SendText(block);
    // Waiting for the answer keeps the server's reading inside the timed iteration; otherwise data
    // still in socket buffers would count as delivered.
    if (sock.ReceiveChunk(10000) != "A") Die("no ack");
  }
  void Receive(char cmd) {
    sock.SendText(std::string(1, cmd));
    std::size_t got = 0;
    while (got < kTotal) {
      const std::string chunk = sock.ReceiveChunk(10000);
      if (sock.LastErrorCode() != 0) Die("layer receive");
      got += chunk.size();
    }
  }
  qvx::TTCPBlockSocket sock;
};

// The same exchange written straight on OpenSSL.
struct PlainClient {
  explicit PlainClient(int port) {
    ctx = SSL_CTX_new(TLS_client_method());
    // Verification, CA file and host name are set before SSL_connect, so the handshake itself
    // fails on a certificate that does not fit.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, qvx::test::TestCerts().CaCert.c_str(), nullptr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) Die("plain handshake");
  }
  ~PlainClient() {
    SSL_write(ssl, "Q", 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
  }
  void Send(const std::string& block) {
    SSL_write(ssl, "S", 1);
    for (std::size_t sent = 0; sent < kTotal; sent += block.size())
      if (SSL_write(ssl, block.data(), static_cast<int>(block.size())) <= 0) Die("plain write");
    char ack = 0;
    if (SSL_read(ssl, &ack, 1) != 1 || ack != 'A') Die("no ack");
  }
  void Receive(char cmd) {
    SSL_write(ssl, &cmd, 1);
    std::string buf(1 << 16, '\0');
    std::size_t got = 0;
    while (got < kTotal) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) Die("plain read");
      got += static_cast<std::size_t>(n);
    }
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
};

// The framework may call this several times while it settles on an iteration count; each call
// makes a fresh server and handshake outside the timed loop. The server is declared first so that
// it outlives the client.
template <class Client>
void BM_Send(benchmark::State& state) {
  EnsureLoaded();
  BenchServer server;
  auto client = std::make_unique<Client>(server.Port());
  const std::string block(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) client->Send(block);
  client.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

template <class Client>
void BM_Receive(benchmark::State& state) {
  EnsureLoaded();
  BenchServer server;
  auto client = std::make_unique<Client>(server.Port());
  // The argument is the server's write size here: 65536 selects 'L', and 1500 selects 'M'.
  const char cmd = state.range(0) == 65536 ? 'L' : 'M';
  for (auto _ : state) client->Receive(cmd);
  client.reset();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}

// Rates use real time because part of the work runs on the server's thread, which the CPU time of
// the benchmark's own thread leaves out.
BENCHMARK_TEMPLATE(BM_Send, LayerClient)
    ->Arg(65536)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Send, PlainClient)
    ->Arg(65536)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Receive, LayerClient)
    ->Arg(65536)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Receive, PlainClient)
    ->Arg(65536)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
