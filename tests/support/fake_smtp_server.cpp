/*
 * Plays one side of a network conversation from a text script, so a test can check exactly what
 * its client sends and how it reacts. The constructor splits the script, binds a loopback port and
 * starts a thread; Run() accepts one client there and hands it to Play(), which works through the
 * steps. Received bytes, DATA lines and mismatches gather in members guarded by mutex_, since the
 * test reads them from its own thread. A test normally lets its client talk to Port(), calls
 * Finish(), and then looks at the recorded data. Destroying the object sets stop_, which the
 * waiting loops poll for.
 */
#include "tests/support/fake_smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qvx::test {

namespace {

// Deadlines here are nanosecond values of the steady clock, so a change of the system time cannot
// stretch or cut a wait.
std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drops indentation, a final CR, blank lines and "#" lines. Trailing blanks stay, because they may
// belong to the expected or sent text; a keyword such as "close" with a blank after it is
// therefore an unknown step.
std::vector<std::string> SplitScript(const std::string& script) {
  std::vector<std::string> steps;
  std::size_t pos = 0;
  while (pos <= script.size()) {
    std::size_t end = script.find('\n', pos);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos) {
      line.erase(0, first);
      if (line[0] != '#') steps.push_back(line);
    }
    pos = end + 1;
  }
  return steps;
}

// The value 0 to 15, or -1 for a character that is no hex digit; Unescape() tests for -1 before it
// computes a byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// All bytes on a (possibly non-blocking) descriptor within timeoutMs; false on error or time-out.
bool WriteRaw(int fd, std::string_view bytes, int timeoutMs) {
  // The timeout is widened before the multiplication: 5000 ms is 5,000,000,000 ns, which does not
  // fit 32 bits.
  const std::int64_t deadline = MonotonicNs() + std::int64_t{timeoutMs} * 1000000;
  std::size_t done = 0;
  // A negative descriptor skips the loop, so the result is false unless there was nothing to
  // write.
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const std::int64_t left = (deadline - MonotonicNs()) / 1000000;
    if (left <= 0) return false;
    // The socket is full. Wait for room in slices of at most 50 ms, then try to send again.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 50)));
  }
  return done == bytes.size();
}

// Decodes the escapes of S=, raw, drip, repeat and flood. "\x41" becomes 4 * 16 + 1 = 65, an "A";
// with fewer than two hex digits after it, "\x" stays as written. For other characters only the
// backslash goes, which is how "\\" yields one backslash, and a lone backslash at the end is kept.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// substr() clamps the length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The results must stay distinct: Play() treats 0 and -1 as the client being gone, but -2 only as
// an empty time slice after which it checks stop_ and its deadline.
long PlainConnection::Read(char* buffer, std::size_t size, int timeoutMs) {
  if (fd_ < 0) return -1;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -2;
  if (r < 0) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool PlainConnection::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Default for connections without a closing message of their own: the client sees end of file,
// while its own bytes can still be read.
void FakeConnection::EndSending() {
  if (Fd() >= 0) ::shutdown(Fd(), SHUT_WR);
}

void PlainConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close() do nothing. Play() and the destructor both call it, and by then the
    // number could belong to another descriptor.
    fd_ = -1;
  }
}

FakeSmtpServer::FakeSmtpServer(std::string script) : FakeSmtpServer(std::move(script), Options{}) {}

FakeSmtpServer::FakeSmtpServer(std::string script, Options options)
    : steps_(SplitScript(script)), options_(std::move(options)) {
  const int family = options_.IPv6 ? AF_INET6 : AF_INET;
  listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake SMTP server: socket() failed");
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind(); getsockname() below
  // fetches the number.
  sockaddr_storage addr{};
  socklen_t len;
  if (options_.IPv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake SMTP server: bind/listen failed");
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = options_.IPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last: Run() uses the listening socket, the steps and the options from its first
  // moment.
  thread_ = std::thread([this] { Run(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  {
    // The lock must be gone before join(), because Run() takes the same mutex to finish. The
    // listening socket is closed only after the join, as Run() polls it until then.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Takes mutex_ itself, so it must not be called with the lock held; code that already holds it
// appends to problems_ directly.
void FakeSmtpServer::Problem(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  problems_.push_back(std::move(text));
}

// Thread body. It sets done_ on each way out, also when nobody connected, so Finish() need not sit
// out its own timeout to report that.
void FakeSmtpServer::Run() {
  // Accept in short slices so the destructor never waits longer than one slice.
  const std::int64_t deadline = MonotonicNs() + std::int64_t{options_.StepTimeoutMs} * 1000000;
  int fd = -1;
  while (fd < 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
    }
    if (MonotonicNs() > deadline) {
      Problem("no client connected");
      break;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // A failed accept leaves fd negative, and the loop tries again until the deadline.
    if (::poll(&p, 1, 50) > 0) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = true;
    }
    auto conn = std::make_unique<PlainConnection>(fd);
    Play(*conn);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  doneCv_.notify_all();
}

// Runs the steps in order on the current connection. A step that fails leaves the loop with i
// still on it, while a step that ends the script on purpose moves i on first; the code after the
// loop tells failure from success by comparing i with the number of steps.
void FakeSmtpServer::Play(FakeConnection& first) {
  // Owns the connection made by "starttls"; conn points at whichever connection is in use, and the
  // lambdas below see it change because they capture it by reference.
  std::unique_ptr<FakeConnection> upgraded;
  FakeConnection* conn = &first;
  std::string inbox;   // received, not yet consumed by a C:/data step
  std::string outbox;  // queued S: bytes
  // Longest single wait in ms, so that a stop request is noticed soon.
  const int slice = 50;

  auto stopping = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  };
  // Reads more bytes into inbox; false on close, error or the step deadline.
  auto readMore = [&](std::int64_t deadline, const char* what) -> bool {
    char buf[65536];
    for (;;) {
      if (stopping()) return false;
      long n = conn->Read(buf, sizeof buf, slice);
      if (n > 0) {
        inbox.append(buf, static_cast<std::size_t>(n));
        // Bytes go both to inbox, which the steps use up, and to received_, which keeps the full
        // record for the test.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || n == -1) {
        Problem(std::string("client closed while waiting for ") + what);
        return false;
      }
      // Looked at only after an empty slice, so bytes that are already there are still accepted.
      if (MonotonicNs() > deadline) {
        Problem(std::string("time-out waiting for ") + what);
        return false;
      }
    }
  };
  auto stepDeadline = [&] {
    return MonotonicNs() + std::int64_t{options_.StepTimeoutMs} * 1000000;
  };
  // One client line without CR LF.
  auto readLine = [&](std::string& line, const std::string& what) -> bool {
    // One deadline for the whole line: a client that trickles bytes does not get more time with
    // each of them.
    const std::int64_t deadline = stepDeadline();
    std::size_t lf;
    while ((lf = inbox.find('\n')) == std::string::npos) {
      if (!readMore(deadline, what.c_str())) return false;
    }
    // Only the first line is taken. If the client sent several at once, the rest waits in inbox
    // for later steps.
    line = inbox.substr(0, lf + 1);
    inbox.erase(0, lf + 1);
    // A bare LF is a mismatch, not a line end. "QUIT\r\n" has 6 characters and is cut to 4 below;
    // a lone "\n" fails on its size.
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      Problem("line without CR LF while waiting for " + what + ": " + line);
      return false;
    }
    line.resize(line.size() - 2);
    return true;
  };
  auto flush = [&]() -> bool {
    if (outbox.empty()) return true;
    bool ok = conn->Write(outbox);
    outbox.clear();
    if (!ok) Problem("write failed");
    return ok;
  };

  std::size_t i = 0;
  for (; i < steps_.size(); ++i) {
    if (steps_[i] == "silence" || steps_[i] == "eof" || steps_[i] == "close" ||
        steps_[i] == "reset") {
      // What the client sent unasked before this point is left over too.
      std::lock_guard<std::mutex> lock(mutex_);
      unconsumed_ += inbox;
      inbox.clear();
    }
    const std::string& step = steps_[i];
    if (StartsWith(step, "S:")) {
      // Just one blank after the colon is a separator: "S: 250 ok" and "S:250 ok" send the same,
      // while a second blank is sent as text.
      outbox += (step.size() > 2 && step[2] == ' ') ? step.substr(3) : step.substr(2);
      outbox += "\r\n";
      continue;
    }
    if (StartsWith(step, "S=")) {
      outbox += Unescape((step.size() > 2 && step[2] == ' ') ? step.substr(3) : step.substr(2));
      continue;
    }
    // Reached by steps other than S: and S=, so replies queued in a row leave together before the
    // script goes on.
    if (!flush()) break;
    if (step == "flush") continue;
    if (StartsWith(step, "C:") || StartsWith(step, "C*")) {
      const bool prefix = step[1] == '*';
      std::string want = (step.size() > 2 && step[2] == ' ') ? step.substr(3) : step.substr(2);
      std::string line;
      if (!readLine(line, "\"" + want + "\"")) break;
      if (prefix ? !StartsWith(line, want) : line != want) {
        Problem("expected \"" + want + "\"" + (prefix ? "..." : "") + ", got \"" + line + "\"");
        break;
      }
    } else if (step == "data") {
      std::string line;
      bool ok = true;
      for (;;) {
        if (!readLine(line, "data")) {
          ok = false;
          break;
        }
        // Only a line of exactly one dot ends the content; a dot-stuffed ".." is recorded with
        // both dots.
        if (line == ".") break;
        std::lock_guard<std::mutex> lock(mutex_);
        dataLines_.push_back(line);
      }
      if (!ok) break;
    } else if (StartsWith(step, "wait ")) {
      // Slept in slices to notice a stop request: "wait 120" takes about 50, 50 and 20 ms.
      const std::int64_t until = MonotonicNs() + std::stoll(step.substr(5)) * 1000000;
      while (!stopping() && MonotonicNs() < until) {
        const std::int64_t left = (until - MonotonicNs()) / 1000000;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, slice)));
      }
    } else if (StartsWith(step, "raw ")) {
      // Goes to the descriptor itself, not through conn->Write(), so a TLS session on top neither
      // encrypts nor knows of these bytes.
      if (!WriteRaw(conn->Fd(), Unescape(step.substr(4)), options_.StepTimeoutMs)) {
        Problem("raw write failed");
        break;
      }
    } else if (StartsWith(step, "drip ")) {
      const std::size_t space = step.find(' ', 5);
      const long everyMs = std::stol(step.substr(5, space - 5));
      // Sealed as a whole before the first byte goes out; sealing byte by byte would make a TLS
      // record of each one.
      const std::string wire =
          conn->Seal(Unescape(space == std::string::npos ? "" : step.substr(space + 1)));
      if (wire.empty()) {
        Problem("drip: nothing to send");
        break;
      }
      for (std::size_t k = 0; k < wire.size() && !stopping(); ++k) {
        // Leaves only the loop over the bytes, so the script carries on with its next step.
        if (!WriteRaw(conn->Fd(), std::string_view(wire).substr(k, 1), options_.StepTimeoutMs))
          break;
        const std::int64_t until = MonotonicNs() + std::int64_t{everyMs} * 1000000;
        while (!stopping() && MonotonicNs() < until) {
          const std::int64_t left = (until - MonotonicNs()) / 1000000;
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, slice)));
        }
      }
    } else if (StartsWith(step, "repeat ") || StartsWith(step, "flood ")) {
      const bool flood = step[0] == 'f';
      // For "repeat 3 ab", at is first 7, where the count starts, and then 9, where the text
      // starts. "flood" has no count, so its text starts right after the first blank.
      std::size_t at = step.find(' ') + 1;
      std::size_t times = 0;
      if (!flood) {
        const std::size_t space = step.find(' ', at);
        times = std::stoul(step.substr(at, space - at));
        at = space == std::string::npos ? step.size() : space + 1;
      }
      // Pieces that fit one TLS record, each sealed on its own under TLS.
      const std::string unit = Unescape(std::string_view(step).substr(at));
      // Whole copies of the unit are packed together: 2 bytes give 8192 copies in 16384 bytes, 3
      // bytes give 5461 copies in 16383. A longer unit goes out one copy at a time.
      std::string piece;
      while (!unit.empty() && piece.size() + unit.size() <= 16384) piece += unit;
      if (piece.empty()) piece = unit;
      const std::size_t perPiece = unit.empty() ? 1 : piece.size() / unit.size();
      // Set once, so it bounds the step as a whole and not each piece.
      const std::int64_t deadline = stepDeadline();
      bool gone = false;
      for (std::size_t sent = 0; !gone && !stopping() && (flood || sent < times);) {
        // The last piece is cut to the copies still due: "repeat 10000 ab" sends 8192 copies and
        // then 1808.
        const std::size_t count = flood ? perPiece : std::min(perPiece, times - sent);
        const std::string wire = conn->Seal(std::string_view(piece).substr(0, count * unit.size()));
        if (wire.empty() || MonotonicNs() > deadline) break;
        // A client that stopped reading but stays connected is waited for until the deadline.
        const int left =
            static_cast<int>(std::max<std::int64_t>((deadline - MonotonicNs()) / 1000000, 1));
        if (!WriteRaw(conn->Fd(), wire, left)) {
          gone = MonotonicNs() <= deadline;
          break;
        }
        sent += count;
      }
      if (flood && !gone && !stopping()) {
        Problem("client did not give up on an endless response");
        break;
      }
    } else if (step == "recv") {
      // Waits for new bytes even if inbox already holds some, and leaves them there for a later C:
      // or data step.
      if (!readMore(stepDeadline(), "client bytes")) break;
    } else if (step == "silence" || step == "eof") {
      // Bounded wait for the client to close; bytes sent meanwhile are still recorded.
      const std::int64_t deadline = stepDeadline();
      char buf[4096];
      bool closed = false;
      while (!closed && !stopping() && MonotonicNs() <= deadline) {
        long n = conn->Read(buf, sizeof buf, slice);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.append(buf, static_cast<std::size_t>(n));
          unconsumed_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || n == -1) {
          // An error such as a connection reset counts as closed too, not just an orderly end.
          closed = true;
        }
      }
      if (!closed && step == "eof") Problem("client did not close");
      if (!closed && step == "silence" && !stopping())
        Problem("client did not give up on a silent server");
      // Counts the step as played. As the loop ends here, "silence", "eof", "close" and "reset"
      // must stand last in a script; with steps after them, i stays below the step count and the
      // script is reported as stopped early.
      ++i;
      break;
    } else if (step == "close") {
      ++i;
      break;
    } else if (step == "shutdown") {
      conn->EndSending();
    } else if (step == "reset") {
      // Linger 0 makes close() abort the connection with an RST.
      linger off{1, 0};
      // Only sets the option; the RST goes out when the connection is closed at the end of Play().
      if (conn->Fd() >= 0) ::setsockopt(conn->Fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
      ++i;
      break;
    } else if (step == "starttls") {
      if (!options_.StartTls) {
        Problem("starttls step without a StartTls upgrade");
        break;
      }
      std::unique_ptr<FakeConnection> plain;
      // A repeated "starttls" hands over the current upgraded connection, so the new session runs
      // on top of it.
      if (upgraded) {
        plain = std::move(upgraded);
      } else {
        // The first connection is owned by Run(); lend it through a non-owning wrapper.
        struct Borrowed : FakeConnection {
          // Destroying this wrapper leaves the socket open, but an explicit Close() reaches the
          // real connection.
          explicit Borrowed(FakeConnection& c) : c_(c) {}
          long Read(char* b, std::size_t n, int t) override { return c_.Read(b, n, t); }
          bool Write(std::string_view bytes) override { return c_.Write(bytes); }
          void Close() override { c_.Close(); }
          int Fd() const override { return c_.Fd(); }
          FakeConnection& c_;
        };
        plain = std::make_unique<Borrowed>(first);
      }
      // Noted as a problem, yet the handshake still goes ahead. Clearing inbox keeps plain text
      // sent early from being taken for lines of the TLS session.
      if (!inbox.empty()) Problem("client sent bytes before the TLS handshake");
      inbox.clear();
      upgraded = options_.StartTls(std::move(plain));
      // After a failed repeated upgrade conn may point at a connection that no longer exists.
      // Leaving with i unchanged keeps the code below from reading through it.
      if (!upgraded) {
        Problem("TLS handshake failed");
        break;
      }
      conn = upgraded.get();
    } else {
      Problem("unknown script step: " + step);
      break;
    }
  }
  if (i >= steps_.size()) {
    // Sends replies queued by S: or S= steps at the very end of the script, which no later step
    // has flushed.
    flush();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unconsumed_ += inbox;
      inbox.clear();
    }
    if (i == steps_.size() && !steps_.empty() && steps_.back() != "close" &&
        steps_.back() != "reset" && steps_.back() != "silence" && steps_.back() != "eof") {
      // Script played out: give the client a bounded moment to close, recording what it sends.
      const std::int64_t deadline = stepDeadline();
      char buf[4096];
      while (!stopping() && MonotonicNs() <= deadline) {
        // A client that stays connected until the deadline is not a problem here; use "eof" to
        // demand the close. What it still sends shows up in Unconsumed().
        long n = conn->Read(buf, sizeof buf, slice);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          received_.append(buf, static_cast<std::size_t>(n));
          unconsumed_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || n == -1) {
          break;
        }
      }
    }
  } else {
    // The lock is held, so the text is added directly. It is a fallback for when no step has named
    // a cause, for example after a stop request.
    std::lock_guard<std::mutex> lock(mutex_);
    if (problems_.empty()) problems_.push_back("script stopped early");
  }
  // The upper connection is closed first, while the socket below it is still open. If that already
  // closed first, the second call does nothing.
  if (upgraded) upgraded->Close();
  first.Close();
}

// The lock is released while waiting, so the script thread can go on recording. A time-out is
// stored as a problem, which makes later calls return false as well.
bool FakeSmtpServer::Finish(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!doneCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
    problems_.push_back("script did not end in time");
    return false;
  }
  return problems_.empty();
}

// Returns a copy made under the lock, because the script thread may be appending at the same time.
std::string FakeSmtpServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Works on one snapshot: "EHLO a\r\nQUI" gives "EHLO a" and "QUI". A CR LF at the very end adds no
// empty line, and a bare LF stays inside its line.
std::vector<std::string> FakeSmtpServer::ReceivedLines() const {
  std::string all = Received();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(all.substr(pos));
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// Lines of several "data" steps follow each other with nothing to mark where one message ends.
std::vector<std::string> FakeSmtpServer::DataLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataLines_;
}

// Filled only as the script comes to its end, so call it after Finish(); before that, unused bytes
// are still in Play()'s inbox.
std::string FakeSmtpServer::Unconsumed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unconsumed_;
}

bool FakeSmtpServer::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::vector<std::string> FakeSmtpServer::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

// Problems() takes the lock and returns a copy, so no lock is held while the text is built.
std::string FakeSmtpServer::ProblemText() const {
  std::string text;
  for (const std::string& p : Problems()) text += p + "\n";
  return text;
}

// Binding to port 0 makes the kernel choose, and getsockname() replaces the 0 with its choice. The
// socket never listens and is closed before the return, so nothing reserves the port for the
// caller. It is an IPv4 port.
std::uint16_t UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Stopwatch::Stopwatch() : startNs_(MonotonicNs()) {}

long Stopwatch::ElapsedMs() const {
  // Whole milliseconds, rounded down: 1,999,999 ns counts as 1.
  return static_cast<long>((MonotonicNs() - startNs_) / 1000000);
}

}  // namespace qvx::test
