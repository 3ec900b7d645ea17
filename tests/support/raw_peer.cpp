/*
 * Gives tests both ends of a loopback TCP connection on raw socket calls: RawConnect makes the
 * client side, RawListener the server side, and RawPeer runs a script on an accepted RawConn in a
 * thread of its own. Reads go through RawConn::Fill, which appends what arrived to leftover_; the
 * Recv methods take their results from its front, so bytes that came early wait for the next call.
 * Each Recv method fixes its deadline on entry and passes Fill just the time left, so many small
 * reads cannot stretch it.
 */
#include "tests/support/raw_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvx::test {

namespace {

using Clock = std::chrono::steady_clock;

// Held at 0 once the deadline has passed, because poll takes a negative time-out as "wait
// forever".
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also when poll reports an error or hang-up; the socket call that follows then brings it to
// light. A signal restarts the wait with only the remaining time.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd pfd{fd, events, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int rc = ::poll(&pfd, 1, MsLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Fills a sockaddr for a numeric loopback address; returns its length (0 on failure).
socklen_t MakeAddress(const char* address, int port, sockaddr_storage& store) {
  // Tries IPv4, then IPv6. inet_pton takes numeric forms only, so "localhost" ends in 0.
  std::memset(&store, 0, sizeof(store));
  auto* in4 = reinterpret_cast<sockaddr_in*>(&store);
  if (::inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&store);
  if (::inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// After a bind to port 0 the kernel has picked the number, and getsockname is how to learn it.
int BoundPort(int fd) {
  sockaddr_storage store{};
  socklen_t length = sizeof(store);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&store), &length) != 0) return 0;
  if (store.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&store)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&store)->sin6_port);
}

}  // namespace

RawConn& RawConn::operator=(RawConn&& other) noexcept {
  // Without this test a self-move would close the connection it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    // Leaves one owner, so the descriptor is not closed twice.
    other.fd_ = -1;
    leftover_ = std::move(other.leftover_);
  }
  return *this;
}

bool RawConn::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

// With a time-out of 0 it still picks up bytes that are already there.
bool RawConn::Fill(int timeoutMs) {
  if (fd_ < 0 || !WaitFor(fd_, POLLIN, timeoutMs)) return false;
  char buffer[65536];
  ssize_t r;
  do {
    r = ::recv(fd_, buffer, sizeof(buffer), 0);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  leftover_.append(buffer, static_cast<std::size_t>(r));
  return true;
}

std::string RawConn::RecvUntil(std::string_view marker, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Searched before any read, since an earlier call may have left the marker behind. With "250
    // OK\r\n354" held and "\r\n" wanted, "250 OK\r\n" is returned and "354" stays.
    const std::size_t at = leftover_.find(marker);
    if (at != std::string::npos) {
      std::string out = leftover_.substr(0, at + marker.size());
      leftover_.erase(0, at + marker.size());
      return out;
    }
    if (!Fill(MsLeft(deadline))) {
      // On a close or time-out the caller gets everything held; the missing marker is the sign of
      // it.
      std::string out;
      out.swap(leftover_);
      return out;
    }
  }
}

std::string RawConn::RecvExact(std::size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (leftover_.size() < count && Fill(MsLeft(deadline))) {
  }
  // With 10 bytes wanted and 4 received by the deadline, those 4 are returned.
  const std::size_t take = std::min(count, leftover_.size());
  std::string out = leftover_.substr(0, take);
  leftover_.erase(0, take);
  return out;
}

std::string RawConn::RecvAll(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Fill(MsLeft(deadline))) {
  }
  std::string out;
  out.swap(leftover_);
  return out;
}

void RawConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::Reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close drop unsent data and send an RST.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  Close();
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On failure the port stays 0 and the descriptor -1, and Accept then returns an invalid
// connection.
RawListener::RawListener(const char* address) {
  sockaddr_storage store{};
  const socklen_t length = MakeAddress(address, 0, store);
  if (length == 0) return;
  fd_ = ::socket(store.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Listening starts here, so a client can connect before Accept is called and waits in the queue.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&store), length) != 0 || ::listen(fd_, 16) != 0) {
    Close();
    return;
  }
  port_ = BoundPort(fd_);
}

RawListener::~RawListener() {
  Close();
}

RawConn RawListener::Accept(int timeoutMs) {
  if (fd_ < 0 || !WaitFor(fd_, POLLIN, timeoutMs)) return RawConn{};
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // A failed accept4 gives -1, which is just what an invalid RawConn holds.
  return RawConn{fd};
}

void RawListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawPeer::RawPeer(Script script, const char* address, int acceptTimeoutMs) : listener_(address) {
  // The listener is already up, so Port() is usable at once. The thread uses `this`, which is why
  // the destructor joins before the members go.
  thread_ = std::thread([this, script = std::move(script), acceptTimeoutMs] {
    RawConn conn = listener_.Accept(acceptTimeoutMs);
    if (conn.Valid()) script(conn);
    // Also set when nobody connected. The connection is still open at this point and closes as the
    // thread function returns.
    done_ = true;
  });
}

RawPeer::~RawPeer() {
  Join();
}

void RawPeer::Join() {
  // Lets a test call Join itself and the destructor call it again.
  if (thread_.joinable()) thread_.join();
}

RawConn RawConnect(const char* address, int port, int timeoutMs) {
  sockaddr_storage store{};
  const socklen_t length = MakeAddress(address, port, store);
  if (length == 0) return RawConn{};
  // Non-blocking, so that the wait for the connection can be limited by the time-out.
  const int fd = ::socket(store.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return RawConn{};
  // Owned from here on, so each early return closes the descriptor.
  RawConn conn{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&store), length) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, timeoutMs)) return RawConn{};
    // Writability only says that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t errLength = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0 || err != 0) {
      return RawConn{};
    }
  }
  // Back to blocking mode, because Send would take a full socket buffer for a failure.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

int ClosedPort(const char* address) {
  sockaddr_storage store{};
  const socklen_t length = MakeAddress(address, 0, store);
  const int fd = ::socket(store.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int port = 0;
  // Bound but not listening, so connections to this port are refused; 0 is returned when no port
  // could be had.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&store), length) == 0) port = BoundPort(fd);
  ::close(fd);
  return port;
}

void SleepFor(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace qvx::test
