#pragma once

// Loopback peers on plain POSIX sockets, independent of the project's own net code, so a fault
// in the socket classes cannot hide on both ends of a test. Every wait has a deadline.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qvx::test {

// One connected stream socket (owned; closed by the destructor).
class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(int fd) : fd_(fd) {}
  RawConn(RawConn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConn& operator=(RawConn&& other) noexcept;
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { Close(); }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends all bytes in one send() loop (MSG_NOSIGNAL); false on failure.
  bool Send(std::string_view bytes);
  // Reads until `marker` has arrived (everything read is returned, marker included) or the
  // deadline / peer close ends it.
  std::string RecvUntil(std::string_view marker, int timeoutMs);
  // Reads exactly `count` bytes unless the deadline or a close comes first.
  std::string RecvExact(std::size_t count, int timeoutMs);
  // Reads until the peer closes or the deadline passes.
  std::string RecvAll(int timeoutMs);
  // Bytes received so far by RecvUntil/RecvExact/RecvAll (beyond what they returned).
  const std::string& Leftover() const { return leftover_; }
  void ShutdownWrite();
  // Closes with RST instead of FIN.
  void Reset();
  void Close();

 private:
  bool Fill(int timeoutMs);  // one read into leftover_; false on close, error or deadline
  int fd_ = -1;
  std::string leftover_;
};

// A listening socket on a loopback address ("127.0.0.1" or "::1"), ephemeral port.
class RawListener {
 public:
  explicit RawListener(const char* address = "127.0.0.1");
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int Port() const { return port_; }
  // Invalid RawConn when nobody connected within the time-out.
  RawConn Accept(int timeoutMs);
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection on its own thread and runs `script` with it; the thread is joined by
// the destructor (the script itself must keep to deadlines). Done() tells whether it finished.
class RawPeer {
 public:
  using Script = std::function<void(RawConn&)>;
  explicit RawPeer(Script script, const char* address = "127.0.0.1", int acceptTimeoutMs = 5000);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int Port() const { return listener_.Port(); }
  std::string PortText() const { return std::to_string(Port()); }
  bool Done() const { return done_; }
  void Join();

 private:
  RawListener listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Connects to address:port within the time-out; invalid on failure.
RawConn RawConnect(const char* address, int port, int timeoutMs);

// A loopback TCP port with nobody listening (bound once, then released).
int ClosedPort(const char* address = "127.0.0.1");

// Sleeps for the given milliseconds.
void SleepFor(int ms);

}  // namespace qvx::test
