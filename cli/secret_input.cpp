#include "cli/secret_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "cli/option_table.h"
#include "codec/safe_text.h"
#include "codec/strutil.h"

extern char** environ;

namespace qvx::cli {

namespace {

constexpr std::size_t kLineLimit = 64 * 1024;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The terminal whose echo is off, and how it was: put back by a signal that ends the program.
int gEchoFd = -1;
termios gEchoSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreEchoAndDie(int signal) {
  if (gEchoFd >= 0) ::tcsetattr(gEchoFd, TCSAFLUSH, &gEchoSaved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo off at `fd` for its lifetime (when `fd` is a terminal).
class TEchoOff {
 public:
  explicit TEchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &gEchoSaved) != 0) return;
    termios quiet = gEchoSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    gEchoFd = fd;
    struct sigaction restore {};
    restore.sa_handler = RestoreEchoAndDie;
    ::sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &restore, &previous_[i]);
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (gEchoFd < 0) return;
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &gEchoSaved);
    gEchoFd = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

 private:
  int fd_;
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] = {};
};

// The user and server the SMTP secrets are for, from the settings file the run reads and the
// command line over it; with --each, none.
std::string AccountWho(const TCliOptions& opts, const TSettingsValues& account) {
  if (opts.Has(CO_Each)) return "the accounts of " + std::string(OptionName(CO_Each));
  std::string who = account.UserName;
  if (!account.Host.empty()) who += (who.empty() ? "" : "@") + account.Host;
  return who.empty() ? "the SMTP login" : who;
}

// The account as the run will read it, for the prompts alone: nothing of it is kept.
TSettingsValues PromptAccount(const TCliOptions& opts) {
  TSettingsValues account;
  if (!opts.Has(CO_Each)) {
    LoadSettings(opts.SettingsPath.value_or(SettingsFilePath()), account);
    WipeSecret(account.Password);
  }
  for (const auto& [field, text] : opts.Fields) account.*field = text;
  if (opts.Server) account.Host = opts.Server->Host;
  return account;
}

// The controlling terminal's foreground given to process group `group` for the lifetime, when
// this program has the foreground now; then taken back.
class TForeground {
 public:
  explicit TForeground(pid_t group) {
    tty_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_ < 0 || ::tcgetpgrp(tty_) != ::getpgrp()) return;
    // Taking the terminal back from the background would stop this program otherwise.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTTOU, &ignore, &previous_);
    given_ = ::tcsetpgrp(tty_, group) == 0;
    // Had it read the terminal before it was its own, it stopped: it goes on now.
    ::kill(-group, SIGCONT);
    if (!given_) ::sigaction(SIGTTOU, &previous_, nullptr);
  }
  ~TForeground() {
    if (given_) {
      ::tcsetpgrp(tty_, ::getpgrp());
      ::sigaction(SIGTTOU, &previous_, nullptr);
    }
    if (tty_ >= 0) ::close(tty_);
  }
  TForeground(const TForeground&) = delete;
  TForeground& operator=(const TForeground&) = delete;

 private:
  int tty_ = -1;
  bool given_ = false;
  struct sigaction previous_ {};
};

void CheckTyped(const TOptionRow& row, std::string& line) {
  if (row.Check != nullptr) row.Check(row, line);
  if (row.MaxBytes > 0 && line.size() > row.MaxBytes)
    RefuseValue(row, "longer than " + std::to_string(row.MaxBytes) + " bytes");
}

}  // namespace

std::string SecretPrompt(TCliSecret slot, const TCliOptions& opts, const TSettingsValues& account) {
  std::string prompt;
  switch (slot) {
    case CS_Password:
      prompt = "Password for " + AccountWho(opts, account);
      break;
    case CS_Token:
      prompt = "OAuth 2.0 token for " + AccountWho(opts, account);
      break;
    case CS_KeyPassword:
      prompt = "Pass phrase for " + opts.ClientCert.value_or("the client key");
      break;
    case CS_SocksPassword:
      prompt = "SOCKS password for " + opts.SocksUser.value_or("") + "@" +
               (opts.Socks ? opts.Socks->Host : std::string());
      break;
    case CS_ProxyPassword:
      prompt = "HTTP proxy password for " + opts.ProxyUser.value_or("") + "@" +
               (opts.HttpProxy ? opts.HttpProxy->Host : std::string());
      break;
    case CS_ArrivalPassword:
      prompt = "Mailbox password for " + opts.Arrival.value_or(opts.DsnArrival.value_or(""));
      break;
    case kCliSecretCount:
      break;
  }
  return TerminalSafe(prompt) + ": ";
}

std::string ReadTerminalSecret(int fd, const std::string& prompt, std::string_view option) {
  // The prompt goes to the terminal itself: standard error may be a log.
  const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int out = tty >= 0 ? tty : fd;
  std::string line;
  line.reserve(kLineLimit + 1);  // sized once: growing would leave copies in freed buffers
  TWipeOnExit wipeLine(line);
  bool ended = false;
  bool typed = false;
  {
    // Echo off before the prompt shows: what is typed once it shows is neither echoed nor
    // flushed away by the change of mode.
    const TEchoOff quiet(fd);
    WriteAll(out, prompt);
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      typed = true;
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() == kLineLimit) break;
      line += c;
    }
    c = 0;
  }
  WriteAll(out, "\n");
  if (tty >= 0) ::close(tty);
  if (!typed) throw TUsageError{std::string(option) + ": nothing was typed (end of input)"};
  if (!ended && line.size() == kLineLimit)
    throw TUsageError{std::string(option) + ": the line is too long"};
  if (line.ends_with('\r')) line.pop_back();
  std::string secret = line;
  return secret;
}

std::string RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit,
                               std::string_view option) {
  const std::string name(option);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw TUsageError{name + ": no pipe for the command"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // A password manager may ask for its unlock on the terminal; piped secrets stay ours.
  if (::isatty(STDIN_FILENO) == 0)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A process group of its own, so that a command that hangs is stopped with all it started;
  // on a terminal that group is made the foreground one meanwhile, so it may ask there.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw TUsageError{name + ": /bin/sh could not be started (" + strerror(spawned) + ")"};
  }
  const TForeground foreground(pid);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  std::string first;
  first.reserve(kLineLimit + 4096);  // sized once, as for a typed secret
  TWipeOnExit wipeFirst(first);
  bool lineDone = false;
  bool overlong = false;
  char buf[4096];
  bool open = true;
  while (open && left() > 0) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left(), 200)));
    if (ready <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // Only the first line is kept; the rest is read so that the command can end.
    if (!lineDone) {
      const std::string_view got(buf, static_cast<std::size_t>(n));
      const std::size_t lf = got.find('\n');
      first.append(got.substr(0, lf));
      lineDone = lf != std::string_view::npos;
      if (first.size() > kLineLimit) {
        overlong = lineDone = true;
        first.clear();
      }
    }
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(out[0]);
  int status = 0;
  bool ended = false;
  while (left() > 0) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      ended = done == pid;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended && !open) ended = ::waitpid(pid, &status, WNOHANG) == pid;
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    const long long ms = limit.count();
    const std::string within =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    throw TUsageError{name + ": the command did not end within " + within + " (it was stopped)"};
  }
  if (WIFSIGNALED(status))
    throw TUsageError{name + ": the command was ended by signal " +
                      std::to_string(WTERMSIG(status))};
  if (WEXITSTATUS(status) != 0)
    throw TUsageError{name + ": the command failed (exit status " +
                      std::to_string(WEXITSTATUS(status)) + ")"};
  if (overlong) throw TUsageError{name + ": the command's first line is longer than 64 KiB"};
  if (first.ends_with('\r')) first.pop_back();
  if (first.empty())
    throw TUsageError{name + ": the command printed no password (its first line is empty)"};
  if (HasLineBreakOrNul(first))
    throw TUsageError{name + ": the command's first line holds a CR or a zero byte"};
  std::string password = first;
  return password;
}

void ReadSecrets(int fd, const TCliOptions& opts, TCliSecrets& secrets) {
  if (opts.PasswordCommand) {
    std::string password = RunPasswordCommand(*opts.PasswordCommand, kPasswordCommandLimit,
                                              OptionName(CO_PasswordCommand));
    secrets[CS_Password] = password;
    WipeSecret(password);
  }
  const std::vector<TCliSecret> slots = opts.Secrets();
  if (slots.empty()) return;
  if (::isatty(fd) == 0) {
    ReadCliSecrets(fd, opts, secrets);
    return;
  }
  const TSettingsValues account = PromptAccount(opts);
  for (const TCliSecret slot : slots) {
    const TOptionRow& row = SecretRow(slot);
    std::string line = ReadTerminalSecret(fd, SecretPrompt(slot, opts, account), row.Name);
    TWipeOnExit wipeLine(line);
    CheckTyped(row, line);
    secrets[slot] = line;
  }
}

}  // namespace qvx::cli
