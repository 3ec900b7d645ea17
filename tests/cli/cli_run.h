#pragma once

// quenvarox-cli run as a child process with arguments and standard input, both outputs
// collected, for the command-line tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qvx::test {

struct TCliOutcome {
  int Exit = -1;
  std::string Out;
  std::string Err;

  // Standard output split at LF; a last line without one is marked "<no line end>".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < Out.size()) {
      const std::size_t end = Out.find('\n', pos);
      if (end == std::string::npos) {
        lines.push_back(Out.substr(pos) + "<no line end>");
        break;
      }
      lines.push_back(Out.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
};

// The program running as a child process: started with arguments and standard input (written,
// then closed), then waited for. SIGINT, SIGTERM and SIGHUP start at their defaults whatever this
// process has (a shell's background job ignores SIGINT), so a test can send them.
class TCliProcess {
 public:
  TCliProcess(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      ::close(in[1]);
      ::close(out_);
      ::close(err_);
      throw std::runtime_error("spawn " + program);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Small inputs only: the pipe takes them whole, so the child cannot block us here.
    if (!input.empty()) {
      const ssize_t n = ::write(in[1], input.data(), input.size());
      (void)n;
    }
    ::close(in[1]);
  }
  ~TCliProcess() {
    if (pid_ > 0) Finish(0);
  }
  TCliProcess(const TCliProcess&) = delete;
  TCliProcess& operator=(const TCliProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Both outputs until the program closes them (killed after `limitMs`), then its exit status.
  TCliOutcome Finish(int limitMs = 60000) {
    TCliOutcome run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&run.Out, &run.Err};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::poll(fds, 2, 200) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (const pollfd& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
    if (open > 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Runs the program to its end (killed after 60 s). `input` is written to its standard input,
// which is then closed.
inline TCliOutcome RunCliProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = "") {
  return TCliProcess(program, args, input).Finish();
}

}  // namespace qvx::test
