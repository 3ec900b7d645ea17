#pragma once

// A scripted SMTP peer for exact wire checks, on raw POSIX sockets (never the project's own net
// code). It listens on 127.0.0.1 (or ::1), port 0, accepts ONE connection and plays a transcript:
//
//   S: <text>        queue <text> CR LF; consecutive S:/S= steps go out in ONE write, flushed
//                    before the next step of any other kind (so "several replies in one write"
//                    is just several S: lines)
//   S= <escaped>     queue raw bytes, no CR LF added; C escapes \r \n \t \\ \xNN
//   flush            write what is queued now (splits S: lines into separate writes)
//   C: <text>        expect exactly <text> CR LF from the client
//   C* <prefix>      expect a line that begins with <prefix> (EHLO names, Base64 lines ...)
//   data             read the DATA content up to and including the "." line
//   wait <ms>        sleep, reading nothing (cut short when the server is destroyed)
//   recv             wait for at least one more byte from the client; keep what came unconsumed
//                    (the middle of a TLS handshake or of the data, as the script wants it)
//   silence          send nothing more; wait (bounded) until the client closes
//   close            close the connection at once (also mid-reply, after a partial S=)
//   reset            the same with an RST (SO_LINGER 0) instead of a FIN
//   shutdown         end the sending side only (under TLS: the close notification first), then
//                    go on reading; usually followed by "eof"
//   eof              expect the client to close its side
//   starttls         hand the connection to Options::StartTls (server side of a TLS handshake)
//   raw <escaped>    write bytes straight on the TCP socket, beneath any TLS session (a partial
//                    or broken TLS record)
//   drip <ms> <escaped>  the bytes as the connection would send them (under TLS: one sealed
//                    record), written on the TCP socket one byte every <ms>; stops quietly once
//                    the client has gone
//   repeat <n> <escaped>  the bytes <n> times over (under TLS: sealed records), written in large
//                    pieces, each within the step deadline; stops quietly once the client has
//                    gone (a response larger than any bound, sent as fast as it can be read)
//   flood <escaped>  the bytes again and again until the client closes; a problem when it is
//                    still connected at the step deadline (an endless response)
//   # ...            comment; empty lines are skipped
//
// Nothing in the script language is SMTP's own but "data": IMAP scripts use it as well
// (tests/imap), their tags being the client's predictable ones.
//
// Every wait has a deadline (Options::StepTimeoutMs). A mismatch ends the script and closes the
// connection; it is listed in Problems(). Received() holds every byte read from the client, the
// plain text after a "starttls" step included, so dot-stuffing and chunking can be checked
// byte for byte. When the script ends the server waits (bounded) for the client to close.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvx::test {

// The byte pipe one scripted session runs on; the TLS test support supplies a second one.
class FakeConnection {
 public:
  virtual ~FakeConnection() = default;
  // Up to `size` bytes: >0 the count, 0 the peer closed, -1 an error, -2 nothing within
  // `timeoutMs`.
  virtual long Read(char* buffer, std::size_t size, int timeoutMs) = 0;
  // All bytes or false.
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
  // The underlying socket descriptor (-1 once closed).
  virtual int Fd() const = 0;
  // Ends the sending side and keeps reading (a TLS session sends its close notification first).
  virtual void EndSending();
  // The bytes Write(bytes) would put on the socket, without sending them; "" when they cannot be
  // made.
  virtual std::string Seal(std::string_view bytes) { return std::string(bytes); }
};

// A plain TCP connection owning its descriptor.
class PlainConnection : public FakeConnection {
 public:
  explicit PlainConnection(int fd) : fd_(fd) {}
  ~PlainConnection() override { Close(); }
  long Read(char* buffer, std::size_t size, int timeoutMs) override;
  bool Write(std::string_view bytes) override;
  void Close() override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Takes the plain connection at a "starttls" step and returns the TLS one (which owns the plain
// one or its descriptor), or nullptr when the handshake failed (the script then ends).
using FakeTlsUpgrade =
    std::function<std::unique_ptr<FakeConnection>(std::unique_ptr<FakeConnection>)>;

class FakeSmtpServer {
 public:
  struct Options {
    int StepTimeoutMs = 5000;  // deadline of every read, of accept and of the final close wait
    bool IPv6 = false;         // listen on ::1 instead of 127.0.0.1
    FakeTlsUpgrade StartTls;   // used by "starttls"; unset makes that step a problem
  };

  // Starts listening and the script thread at once.
  explicit FakeSmtpServer(std::string script);
  FakeSmtpServer(std::string script, Options options);
  // Stops waiting, closes everything, joins the thread.
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Waits up to timeoutMs for the script to end. True when it ended in time, played to its last
  // step and met no mismatch.
  bool Finish(int timeoutMs = 10000);
  // Every byte received from the client so far.
  std::string Received() const;
  // Received() split after each CR LF (line ends removed; a last incomplete line kept).
  std::vector<std::string> ReceivedLines() const;
  // Lines of all "data" steps, dot-stuffing intact, the final "." excluded.
  std::vector<std::string> DataLines() const;
  // Bytes received that no C:/data step consumed: what was left over when the script ended plus
  // everything read afterwards. Empty means the client sent nothing beyond the script.
  std::string Unconsumed() const;
  bool Connected() const;
  std::vector<std::string> Problems() const;
  // Problems() joined for a failure message.
  std::string ProblemText() const;

 private:
  void Run();
  void Play(FakeConnection& first);
  void Problem(std::string text);

  std::vector<std::string> steps_;
  Options options_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable doneCv_;
  std::string received_;
  std::string unconsumed_;
  std::vector<std::string> dataLines_;
  std::vector<std::string> problems_;
  bool connected_ = false;
  bool done_ = false;
  bool stop_ = false;
};

// A loopback port nobody listens on (bound, then released), for connection-refused cases.
std::uint16_t UnusedLoopbackPort();

// Elapsed wall time for asserting that a time-out case ends within its limit.
class Stopwatch {
 public:
  Stopwatch();
  long ElapsedMs() const;

 private:
  std::int64_t startNs_;
};

}  // namespace qvx::test
