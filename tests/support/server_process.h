#pragma once

// What the real mail servers of the tests (postfix_harness.h, dovecot_harness.h,
// exim_harness.h) share: starting a server program in the foreground, stopping it with
// everything it started, free loopback ports, bounded waits and Maildir reading.
//
// As root a server runs in a PID namespace of its own (and a private mount namespace) whose
// first process only reaps and passes SIGTERM on: when the server ends, so does that process,
// and the kernel then ends every process the server left (a delivery agent that detached
// itself included), so a stopped harness leaves nothing running. Without root it is
// started in a session of its own and the session's processes are ended by their PIDs. The
// namespace's holder ends with the thread that started it (a crashed test program leaves no
// server behind), so a harness is made on a thread that outlives it, as a test's own is.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvx::test {

// The mail domain every harness treats as its own; users are user@kMailDomain.
inline constexpr const char* kMailDomain = "quenvarox.test";

class TServerProcess {
 public:
  struct Launch {
    std::vector<std::string> Args;  // Args[0] is the program's path
    std::string OutputFile;         // its standard output and error (appended)
    // {folder, onto}: the files of `folder` laid over the folder `onto` (an overlay mount), seen
    // by this server only (root only: a private mount namespace). A folder, not a file, is
    // mounted over: a file bound over /etc/passwd would be unmounted again as soon as another
    // program (useradd in a parallel test, say) renames a new /etc/passwd into place.
    std::vector<std::pair<std::string, std::string>> Overlays;
  };

  TServerProcess() = default;
  ~TServerProcess() { Stop(); }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Throws std::runtime_error when the program cannot be started.
  void Start(const Launch& launch);

  struct Plan {
    std::string Name;  // for the error, e.g. "Dovecot"
    int TimeoutMs = 10000;
    // Picks the ports (FreeLoopbackPort(taken), each added to `taken`), writes the
    // configuration and says what to run.
    std::function<Launch(std::vector<std::uint16_t>& taken)> Prepare;
    std::function<bool()> Ready;  // e.g. every port listening
    std::function<std::string()> Log;
  };
  // Prepare, Start and wait for Ready. A port that another program took between the choice
  // and the server's bind ("Address already in use" in the log) gives a new attempt with
  // other ports, three in all. Throws std::runtime_error with the log when the server ends
  // or is not ready within the bound.
  void StartUntilReady(const Plan& plan);
  // SIGTERM, a bounded wait, then SIGKILL; returns when the server and all it started are gone.
  void Stop(int graceMs = 5000);
  // True while the server's main process has not ended.
  bool Running();
  // The server's main process and every process it started that is still there (PIDs as this
  // process sees them; zombies not counted).
  std::vector<pid_t> Processes() const;

 private:
  pid_t child_ = -1;   // the process this one waits for (holder of the namespace, or the server)
  pid_t server_ = -1;  // the server's main process, or the namespace's first process
  bool namespaced_ = false;
  std::string pidNamespace_;  // the /proc/PID/ns/pid link of the server, when namespaced
};

// A folder made by MakeServerFolder and removed with everything in it when this goes (a
// harness declares it before its TServerProcess, which is then stopped first).
class TServerFolder {
 public:
  explicit TServerFolder(const std::string& prefix);
  ~TServerFolder();
  TServerFolder(const TServerFolder&) = delete;
  TServerFolder& operator=(const TServerFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port nothing listens on or is bound to now, from a range below the kernel's
// ephemeral ports (so that no outgoing connection takes it meanwhile); `taken` are skipped.
std::uint16_t FreeLoopbackPort(const std::vector<std::uint16_t>& taken = {});

// Polls `ready` every 10 ms until it is true or timeoutMs passed; returns its last value.
template <class F>
bool WaitUntil(int timeoutMs, F ready);

// True when something listens on 127.0.0.1:port (read from /proc/net/tcp, so that the server
// sees no connection).
bool Listening(std::uint16_t port);

// The messages of a Maildir folder (new/ and cur/), oldest first by file name.
std::vector<std::string> MaildirMessages(const std::string& folder);

// A new folder /tmp/PREFIX-XXXXXX that the servers' own users can enter (mode 0755).
std::string MakeServerFolder(const std::string& prefix);

// Writes a whole file (sub-folders made); throws std::runtime_error when it cannot.
void WriteConfigFile(const std::string& path, const std::string& text, unsigned mode = 0644);

// chown without following links; throws std::runtime_error when it fails.
void ChangeOwner(const std::string& path, uid_t uid, gid_t gid);

// "name = value" lines: defaults, then each override replacing the default of the same name (or
// added after them). Names compare with surrounding blanks dropped.
std::string SettingLines(std::vector<std::pair<std::string, std::string>> defaults,
                         const std::vector<std::pair<std::string, std::string>>& overrides);

// ---------------------------------------------------------------------------------------------

template <class F>
bool WaitUntil(int timeoutMs, F ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qvx::test
