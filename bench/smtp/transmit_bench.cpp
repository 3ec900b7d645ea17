// TransmitData of a 32 MiB message (72-character lines) to a loopback peer that only reads,
// against a plain loop of send() calls over the same 1500-byte chunks. Both run the same
// DATA / 354 / data / "." / 250 exchange on one kept-open connection, Nagle left on.
// The figure to compare is bytes_per_second of the two benchmarks.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/stringlist.h"
#include "smtp/smtpsend.h"

namespace {

// Counted with the CR LF of each line but without stuffed dots: at 74 bytes a line, MessageLines
// stops after 453,439 lines, the first count that reaches 33,554,432.
constexpr std::size_t kMessageBytes = 32u << 20;

// Accepts one connection and answers like the least an SMTP server must: 220, 250 to any
// command, 354 to DATA followed by reading up to the "." line, 221 to QUIT.
class Sink {
 public:
  // The port is left at zero in the bind, so the kernel picks a free one and getsockname reads it
  // back for Port(). The socket already listens when the thread starts, so a client may connect
  // before Serve reaches accept.
  Sink() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join waits until Serve returns, which for a connected client takes a QUIT or the end of
  // the connection. The listening socket is closed only after that, since Serve uses it.
  ~Sink() {
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }

 private:
  void Send(int fd, const char* text) { ::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }

  // Runs on the thread of the Sink. Each received block is walked with pos, switching between
  // command bytes and message data, so one block may hold the end of a message and the next
  // command.
  void Serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    Send(fd, "220 sink\r\n");
    std::vector<char> buf(1 << 20);
    std::string line;
    bool inData = false;
    std::string tail;  // last bytes of data, to find "\r\n.\r\n" across reads
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      std::size_t pos = 0;
      while (pos < static_cast<std::size_t>(n)) {
        if (inData) {
          // Scan the new bytes with the carried tail in front of them.
          const std::string_view chunk(buf.data() + pos, static_cast<std::size_t>(n) - pos);
          // A terminator split over two reads shows up here. The tail has at most 4 bytes and the
          // terminator 5, so a match always ends inside the new chunk.
          std::string window = tail;
          window.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), 4)));
          std::size_t consumed = std::string::npos;
          if (const std::size_t e = window.find("\r\n.\r\n"); e != std::string::npos) {
            // The tail was consumed earlier, so its length comes off: with tail "\r\n" and a chunk
            // starting ".\r\n", the match is at 0 and 0 + 5 - 2 = 3 new bytes are used.
            consumed = e + 5 - tail.size();
          } else if (const std::size_t e2 = chunk.find("\r\n.\r\n"); e2 != std::string_view::npos) {
            consumed = e2 + 5;
          }
          if (consumed == std::string::npos) {
            // Joining the old tail first keeps the last 4 bytes of the stream right even when a
            // read brings fewer than 4: tail "ab\r\n" and chunk "." leave "b\r\n.".
            std::string t =
                tail + std::string(chunk.substr(chunk.size() > 4 ? chunk.size() - 4 : 0));
            tail = t.substr(t.size() > 4 ? t.size() - 4 : 0);
            pos = static_cast<std::size_t>(n);
            continue;
          }
          pos += consumed;
          inData = false;
          Send(fd, "250 ok\r\n");
          continue;
        }
        // Commands are gathered bytewise up to LF, and line outlives the recv loop, so a command
        // cut between two reads is still recognised.
        const char c = buf[pos++];
        line += c;
        if (c != '\n') continue;
        if (line.rfind("DATA", 0) == 0) {
          Send(fd, "354 go\r\n");
          inData = true;
          // The line end of the DATA command counts as the one before the dot, so an empty
          // message, just ".\r\n", is also recognised.
          tail = "\r\n";
        } else if (line.rfind("QUIT", 0) == 0) {
          Send(fd, "221 bye\r\n");
          ::close(fd);
          return;
        } else {
          Send(fd, "250 ok\r\n");
        }
        line.clear();
      }
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

qvx::TStringList MessageLines() {
  qvx::TStringList lines;
  std::string line(72, 'x');
  for (std::size_t total = 0, i = 0; total < kMessageBytes; total += 74, ++i) {
    line[0] = (i % 50 == 0) ? '.' : 'x';  // some lines need a stuffed dot
    line[1] = static_cast<char>('a' + i % 26);
    lines.Add(line);
  }
  return lines;
}

// The chunks TransmitData produces for `lines`, built once for the plain loop.
std::vector<std::string> Chunks(const qvx::TStringList& lines) {
  std::vector<std::string> chunks;
  std::string chunk;
  for (const std::string& l : lines) {
    const bool stuffed = !l.empty() && l[0] == '.';
    if (chunk.size() + l.size() + (stuffed ? 1 : 0) >= 1500) {
      // The check keeps an empty chunk from being stored when a single line alone reaches the
      // limit; such a line then becomes a chunk of its own.
      if (!chunk.empty()) chunks.push_back(chunk);
      chunk.clear();
    }
    if (stuffed) chunk += '.';
    chunk += l;
    chunk += "\r\n";
  }
  if (!chunk.empty()) chunks.push_back(chunk);
  return chunks;
}

std::size_t WireBytes(const qvx::TStringList& lines) {
  std::size_t n = 0;
  // Adds CR LF and the stuffed dot to each line. DATA and the final "." line are left out, for
  // both benchmarks alike, so their rates share one byte count.
  for (const std::string& l : lines) n += l.size() + 2 + (!l.empty() && l[0] == '.' ? 1 : 0);
  return n;
}

void BM_TransmitData(benchmark::State& state) {
  const qvx::TStringList lines = MessageLines();
  Sink sink;
  qvx::TSMTPSend smtp;
  smtp.TargetPort = std::to_string(sink.Port());
  smtp.Timeout = 10000;
  // The session is opened once, outside the timed loop. Sink keeps no mail transaction, so it
  // takes DATA again and again without a new sender or recipient.
  if (!smtp.OpenSession()) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    if (!smtp.TransmitData(lines)) {
      state.SkipWithError("TransmitData failed");
      break;
    }
  }
  smtp.CloseSession();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WireBytes(lines)));
}
BENCHMARK(BM_TransmitData)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Reads up to the first LF and compares the start of the reply with the code. Anything received
// after that line is dropped, which suits Sink's one-line replies.
bool ReadReply(int fd, const char* code) {
  char buf[256];
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply.rfind(code, 0) == 0;
}

void BM_PlainSendLoop(benchmark::State& state) {
  const qvx::TStringList lines = MessageLines();
  // Built before timing starts, so the loop pays for neither dot stuffing nor joining lines.
  const std::vector<std::string> chunks = Chunks(lines);
  Sink sink;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(sink.Port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !ReadReply(fd, "220")) {
    state.SkipWithError("no connection");
    return;
  }
  auto sendAll = [fd](const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (auto _ : state) {
    sendAll("DATA\r\n");
    if (!ReadReply(fd, "354")) {
      state.SkipWithError("DATA refused");
      break;
    }
    for (const std::string& c : chunks) sendAll(c);
    // Every chunk ends in CR LF, so this completes the "\r\n.\r\n" that Sink looks for.
    sendAll(".\r\n");
    if (!ReadReply(fd, "250")) {
      state.SkipWithError("data refused");
      break;
    }
  }
  sendAll("QUIT\r\n");
  ReadReply(fd, "221");
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * WireBytes(lines)));
}
BENCHMARK(BM_PlainSendLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
