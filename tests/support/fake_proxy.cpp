/*
 * Plays the far side of a TCP connection from a background thread, so the client under test talks
 * to a real loopback socket. One class runs a fixed list of steps against a single accepted
 * connection; the other greets and answers lines for one connection after another. Both accept and
 * read in slices of at most 50 ms and look at `stop_` in between, so a destructor can set the
 * flag, join the thread and only then close the listening socket. Bytes from the client are
 * gathered under `mutex_`, so a test can read them while the thread runs.
 */
#include "tests/support/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a listening descriptor and stores its port, or returns -1 and leaves `*port` as it was.
// The zeroed address asks for port 0, so the kernel picks a free port and getsockname then tells
// which.
int ListenOn(bool ipv6, int* port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A negative `ms` would make poll wait for ever, so it becomes 0. A hang-up or socket error also
// counts as readable; the recv that follows reports it.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Rounds down to whole milliseconds, so loops that test `MsLeft(...) > 0` end once less than 1 ms
// remains.
int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Accepts one connection, polling in short slices so that `stop` is seen.
int AcceptWithin(int listen_fd, int ms, const std::atomic<bool>& stop) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop && Clock::now() < deadline) {
    if (Readable(listen_fd, std::min(50, MsLeft(deadline)))) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is not final; polling goes on until the deadline.
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One recv into `out` after waiting up to ms; returns bytes read, 0 on close, -1 on time-out/error.
ssize_t RecvSome(int fd, std::string* out, int ms) {
  if (!Readable(fd, ms)) return -1;
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) out->append(buf, static_cast<std::size_t>(n));
  return n;
}

}  // namespace

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> script, bool ipv6, int step_deadline_ms,
                             int hold_ms)
    : script_(std::move(script)), step_deadline_ms_(step_deadline_ms), hold_ms_(hold_ms) {
  listen_fd_ = ListenOn(ipv6, &port_);
  // Started even when listening failed: Run then skips the accept and sets `done_`, so WaitDone
  // does not have to time out.
  thread_ = std::thread([this] { Run(); });
}

ScriptedProxy::~ScriptedProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string ScriptedProxy::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool ScriptedProxy::WaitDone(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done_` is set after the hold phase, so `ms` must cover the script and up to `hold_ms_` more
  // unless the client closes sooner.
  return done_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

void ScriptedProxy::Run() {
  int fd = listen_fd_ < 0 ? -1 : AcceptWithin(listen_fd_, step_deadline_ms_, stop_);
  bool ok = fd >= 0;
  // Bytes read past what a step asked for belong to the next Read step.
  std::string pending;
  for (std::size_t i = 0; ok && i < script_.size() && !stop_; ++i) {
    const ProxyStep& step = script_[i];
    auto deadline = Clock::now() + std::chrono::milliseconds(step_deadline_ms_);
    switch (step.kind) {
      case ProxyStep::Read:
      case ProxyStep::ReadUntil: {
        auto have_it = [&] {
          return step.kind == ProxyStep::Read ? pending.size() >= step.count
                                              : pending.find(step.data) != std::string::npos;
        };
        while (!have_it() && !stop_ && MsLeft(deadline) > 0) {
          std::string got;
          // A time-out and a recv error both give -1 here, and either one just leads to another
          // round until the deadline.
          ssize_t n = RecvSome(fd, &got, std::min(50, MsLeft(deadline)));
          if (n == 0) break;
          if (n > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += got;
            pending += got;
          }
        }
        if (!have_it()) {
          ok = false;
          break;
        }
        // have_it() held, so find cannot fail here. With terminator "\r\n\r\n" and pending
        // "GET\r\n\r\nXY", used is 3 + 4 = 7 and "XY" stays for the next step.
        std::size_t used =
            step.kind == ProxyStep::Read ? step.count : pending.find(step.data) + step.data.size();
        pending.erase(0, used);
        break;
      }
      case ProxyStep::Write:
        ok = SendAll(fd, step.data);
        break;
      case ProxyStep::Silent: {
        auto until = Clock::now() + std::chrono::milliseconds(step.ms);
        while (!stop_ && MsLeft(until) > 0) {
          std::string got;
          if (RecvSome(fd, &got, std::min(50, MsLeft(until))) == 0) break;
          // Bytes that arrive during silence are recorded but not added to `pending`, so a later
          // Read or ReadUntil step does not see them.
          std::lock_guard<std::mutex> lock(mutex_);
          received_ += got;
        }
        break;
      }
      case ProxyStep::Close:
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        fd = -1;
        // Nothing failed; this ends the loop, so steps after a Close are not played. With fd at -1
        // the hold phase is skipped too.
        ok = false;
        completed_ = true;
        break;
    }
    if (ok && i + 1 == script_.size()) completed_ = true;
  }
  // With no steps the loop body never runs, so an accepted connection alone counts as completion.
  if (script_.empty() && fd >= 0) completed_ = true;
  // Hold the connection until the client is done with it.
  if (fd >= 0) {
    auto until = Clock::now() + std::chrono::milliseconds(hold_ms_);
    while (!stop_ && MsLeft(until) > 0) {
      std::string got;
      ssize_t n = RecvSome(fd, &got, std::min(50, MsLeft(until)));
      if (n == 0) break;
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += got;
      }
    }
    ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

GreetingPeer::GreetingPeer(std::string greeting, bool ipv6) : greeting_(std::move(greeting)) {
  listen_fd_ = ListenOn(ipv6, &port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { Run(); });
}

GreetingPeer::~GreetingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string GreetingPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Serves one client at a time; a second one waits in the listen backlog until Serve returns.
void GreetingPeer::Run() {
  while (!stop_) {
    int fd = AcceptWithin(listen_fd_, 100, stop_);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    ::close(fd);
  }
}

void GreetingPeer::Serve(int fd) {
  if (!SendAll(fd, greeting_)) return;
  std::string line_buf;
  // One limit for the whole connection, not for each line.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!stop_ && MsLeft(deadline) > 0) {
    std::string got;
    ssize_t n = RecvSome(fd, &got, std::min(50, MsLeft(deadline)));
    if (n == 0) return;
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_ += got;
    }
    line_buf += got;
    // One read can hold several lines or part of one. "NOOP\r\nQUIT\r\nab" gives "250 NOOP", then
    // "221 bye" and the end of the connection; without the QUIT, "ab" would wait in `line_buf` for
    // its CR LF.
    for (std::size_t eol; (eol = line_buf.find("\r\n")) != std::string::npos;) {
      std::string line = line_buf.substr(0, eol);
      line_buf.erase(0, eol + 2);
      if (line == "QUIT") {
        SendAll(fd, "221 bye\r\n");
        return;
      }
      if (!SendAll(fd, "250 " + line + "\r\n")) return;
    }
  }
}

}  // namespace qvx::test
