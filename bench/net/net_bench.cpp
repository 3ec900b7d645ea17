// Loopback throughput of the block socket against the plain socket calls it wraps.
//   Lines/*: 1,000,000 "250-x" lines streamed by a raw sender, read with ReceiveLine (the SMTP
//            client's settings: ConvertLineEnd on) vs a recv loop that cuts lines itself.
//   Send/*:  64 MiB handed to SendText vs a send() loop, drained by a raw receiver.
// Compare bytes_per_second of each pair (goals: lines >= 0.9, send >= 0.9 of the plain loop).
// This machine's speed wanders between runs, so compare them with bench/net/pair_ratio.py: it
// runs the two of a pair alternately, each in a process of its own, and prints the median of
// the per-round ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "net/tcpsocket.h"

namespace {

constexpr int kLines = 1000000;
constexpr std::size_t kSendSize = 64u << 20;

// One-connection raw listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t r = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<std::size_t>(r);
  }
}

void Drain(int fd) {
  static thread_local char buffer[1 << 20];
  while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
}

const std::string& LineStream() {
  static const std::string stream = [] {
    std::string s;
    s.reserve(static_cast<std::size_t>(kLines) * 7);
    for (int i = 0; i < kLines; ++i) s += "250-x\r\n";
    return s;
  }();
  return stream;
}

// Starts a raw sender of the line stream and returns its thread.
std::thread StartLineSender(Listener& listener) {
  return std::thread([&listener] {
    const int fd = listener.Accept();
    const std::string& data = LineStream();
    SendAll(fd, data.data(), data.size());
    ::close(fd);
  });
}

void Lines_ReceiveLine(benchmark::State& state) {
  Listener listener;
  for (auto _ : state) {
    std::thread sender = StartLineSender(listener);
    qvx::TTCPBlockSocket socket;
    socket.ConvertLineEnd = true;
    socket.ConnectTo("127.0.0.1", std::to_string(listener.Port()));
    int lines = 0;
    for (; lines < kLines; ++lines) {
      std::string line = socket.ReceiveLine(5000);
      if (socket.LastErrorCode() != 0) break;
      benchmark::DoNotOptimize(line.data());
    }
    sender.join();
    // The orderly close drains and naps 1 ms by design; it is no part of line reading.
    state.PauseTiming();
    socket.CloseConnection();
    state.ResumeTiming();
    if (lines != kLines) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LineStream().size()));
}

void Lines_PlainRecv(benchmark::State& state) {
  Listener listener;
  static thread_local char buffer[65536];
  for (auto _ : state) {
    std::thread sender = StartLineSender(listener);
    const int fd = RawConnect(listener.Port());
    std::string carry;
    int lines = 0;
    for (;;) {
      const ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
      if (r <= 0) break;
      carry.append(buffer, static_cast<std::size_t>(r));
      std::size_t start = 0;
      for (;;) {
        const void* lf = std::memchr(carry.data() + start, '\n', carry.size() - start);
        if (lf == nullptr) break;
        const std::size_t end =
            static_cast<std::size_t>(static_cast<const char*>(lf) - carry.data());
        std::size_t stop = end;
        if (stop > start && carry[stop - 1] == '\r') --stop;
        std::string line(carry, start, stop - start);
        benchmark::DoNotOptimize(line.data());
        ++lines;
        start = end + 1;
      }
      carry.erase(0, start);
    }
    sender.join();
    ::close(fd);
    if (lines != kLines) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LineStream().size()));
}

const std::string& SendBlock() {
  static const std::string block(kSendSize, 'm');
  return block;
}

void Send_SendText(benchmark::State& state) {
  Listener listener;
  const std::string& block = SendBlock();
  for (auto _ : state) {
    std::thread receiver([&listener] {
      const int fd = listener.Accept();
      Drain(fd);
      ::close(fd);
    });
    qvx::TTCPBlockSocket socket;
    socket.ConnectTo("127.0.0.1", std::to_string(listener.Port()));
    socket.SendText(block);
    if (socket.LastErrorCode() != 0) state.SkipWithError("send failed");
    // Timed up to the receiver's end of data, as the plain loops are; the orderly close
    // naps 1 ms and drains by design and is no part of sending.
    ::shutdown(socket.SocketHandle(), SHUT_WR);
    receiver.join();
    state.PauseTiming();
    socket.CloseConnection();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

void Send_PlainSend(benchmark::State& state) {
  Listener listener;
  const std::string& block = SendBlock();
  for (auto _ : state) {
    std::thread receiver([&listener] {
      const int fd = listener.Accept();
      Drain(fd);
      ::close(fd);
    });
    const int fd = RawConnect(listener.Port());
    SendAll(fd, block.data(), block.size());
    ::shutdown(fd, SHUT_WR);
    receiver.join();
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

// The same loop with the socket's piece size: the call pattern SendText is held to.
void Send_PlainSend64K(benchmark::State& state) {
  Listener listener;
  const std::string& block = SendBlock();
  for (auto _ : state) {
    std::thread receiver([&listener] {
      const int fd = listener.Accept();
      Drain(fd);
      ::close(fd);
    });
    const int fd = RawConnect(listener.Port());
    for (std::size_t at = 0; at < block.size(); at += 65536) {
      SendAll(fd, block.data() + at, std::min<std::size_t>(65536, block.size() - at));
    }
    ::shutdown(fd, SHUT_WR);
    receiver.join();
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}

BENCHMARK(Lines_ReceiveLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Lines_PlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Send_SendText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Send_PlainSend)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Send_PlainSend64K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
