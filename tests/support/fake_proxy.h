#pragma once
// Scripted proxy peers on raw POSIX sockets (never the project's own net code, so a fault in
// the socket layer cannot hide on both sides of the wire). Loopback only, port 0, a deadline
// on every wait.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

// One step of a proxy's script for one accepted connection.
struct ProxyStep {
  enum Kind { Read, ReadUntil, Write, Silent, Close };
  Kind kind = Read;
  std::size_t count = 0;  // Read: bytes to read
  std::string data;       // ReadUntil: terminator; Write: bytes to send
  int ms = 0;             // Silent: how long to stay quiet

  static ProxyStep ReadN(std::size_t n) { return {Read, n, {}, 0}; }
  static ProxyStep Until(std::string terminator) {
    return {ReadUntil, 0, std::move(terminator), 0};
  }
  static ProxyStep Send(std::string bytes) { return {Write, 0, std::move(bytes), 0}; }
  // Keeps the connection open without sending; ends early when the client closes.
  static ProxyStep Quiet(int ms) { return {Silent, 0, {}, ms}; }
  static ProxyStep Hangup() { return {Close, 0, {}, 0}; }
};

// `script` followed by `bytes` one at a time, each after `gapMs` of silence: a proxy that
// trickles its answer.
inline std::vector<ProxyStep> Trickled(std::vector<ProxyStep> script, const std::string& bytes,
                                       int gapMs) {
  for (char byte : bytes) {
    script.push_back(ProxyStep::Quiet(gapMs));
    script.push_back(ProxyStep::Send(std::string(1, byte)));
  }
  return script;
}

// Accepts one connection (within the step deadline) and plays the script; a failed Read ends
// the script. After the last step the connection stays open until the client closes it or
// the hold time passes, so the client can read everything that was written.
class ScriptedProxy {
 public:
  // ipv6: listen on ::1 instead of 127.0.0.1.
  explicit ScriptedProxy(std::vector<ProxyStep> script, bool ipv6 = false,
                         int step_deadline_ms = 5000, int hold_ms = 5000);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  int Port() const { return port_; }
  // Every byte the client sent, in order (a snapshot; the script may still run).
  std::string Received() const;
  // Waits (at most ms) until the script has ended; true when it did.
  bool WaitDone(int ms);
  // Whether every Read/ReadUntil step got its bytes.
  bool ScriptCompleted() const { return completed_; }

 private:
  void Run();

  std::vector<ProxyStep> script_;
  int step_deadline_ms_;
  int hold_ms_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> completed_{false};
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::string received_;
  std::thread thread_;
};

// A minimal line peer standing in for a destination server: greets every connection with
// `greeting`, then answers each received line with `reply_prefix` + the line, until QUIT or
// close. Serves connections one after another until destroyed.
class GreetingPeer {
 public:
  explicit GreetingPeer(std::string greeting = "220 peer ready\r\n", bool ipv6 = false);
  ~GreetingPeer();
  GreetingPeer(const GreetingPeer&) = delete;
  GreetingPeer& operator=(const GreetingPeer&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_; }
  std::string Received() const;

 private:
  void Run();
  void Serve(int fd);

  std::string greeting_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace qvx::test
