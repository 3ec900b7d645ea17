/*
 * Runs an SMTP server written in Python as a child process, one for each harness object, and reads
 * back what it took. The constructor makes a temporary folder, passes the options on the command
 * line and waits for the port on the child's standard output. Messages and logs then come from
 * files in that folder, so they have to be read before Stop, which ends the child and removes the
 * folder.
 */
#include "tests/support/smtpd_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qvx::test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() {
  return std::string(QVX_SOURCE_DIR) + "/tests/support/aiosmtpd_server.py";
}

// A file that cannot be opened reads as empty text, with no error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// posix_spawn with stdout (and optionally stderr) redirected; returns the PID or -1.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A negative descriptor leaves that stream as the test program's own. The copies made by dup2
  // lose close-on-exec, so they stay open in the child.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child up to timeoutMs; true when it has ended (and was reaped).
bool WaitChild(pid_t pid, int timeoutMs, int* exitStatus = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      // -1 stands for an end by a signal or a child reaped elsewhere, and cannot be mistaken for
      // an exit code, which is 0 to 255.
      if (exitStatus) *exitStatus = (r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool SmtpdAvailable() {
  static const bool available = [] {
    if (::access(kPython, X_OK) != 0) return false;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Importing the module checks both the interpreter and the package: a failed import makes
    // Python exit with 1, which gives false.
    pid_t pid = Spawn({kPython, "-c", "import aiosmtpd.smtp"}, devnull, devnull);
    ::close(devnull);
    if (pid < 0) return false;
    int status = -1;
    if (!WaitChild(pid, 10000, &status)) {
      ::kill(pid, SIGKILL);
      WaitChild(pid, 1000);
      return false;
    }
    return status == 0;
  }();
  return available;
}

SmtpdHarness::SmtpdHarness() : SmtpdHarness(Options{}) {}

SmtpdHarness::SmtpdHarness(Options options) {
  char tmpl[] = "/tmp/qvx-smtpd-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("smtpd harness: mkdtemp failed");
  folder_ = tmpl;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("smtpd harness: pipe failed");
  const std::string logPath = folder_ + "/server.log";
  // When the log cannot be opened, -1 goes to Spawn and the server's errors appear in the test's
  // own output.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  std::vector<std::string> args = {kPython,   ScriptPath(), "--dir",      folder_,
                                   "--user",  options.User, "--password", options.Password,
                                   "--mechs", options.Mechs};
  if (options.RequireAuth) args.push_back("--require-auth");
  if (options.Pipelining) args.push_back("--pipelining");
  // A negative limit leaves the option out, while 0 is passed on.
  if (options.SizeLimit >= 0)
    args.insert(args.end(), {"--size", std::to_string(options.SizeLimit)});
  for (const std::string& address : options.RefusedRecipients)
    args.insert(args.end(), {"--refuse-rcpt", address});
  if (!options.Token.empty()) args.insert(args.end(), {"--token", options.Token});
  // ImplicitTls and ClientCa have no effect without a certificate.
  if (!options.TlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.TlsCert, "--tls-key", options.TlsKey});
    if (options.ImplicitTls) args.push_back("--implicit-tls");
    if (!options.ClientCa.empty()) args.insert(args.end(), {"--client-ca", options.ClientCa});
  }
  pid_ = Spawn(args, pipeFds[1], logFd);
  ::close(pipeFds[1]);
  if (logFd >= 0) ::close(logFd);
  // A constructor that throws gets no destructor call, so the folder is removed here by hand.
  if (pid_ < 0) {
    ::close(pipeFds[0]);
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("smtpd harness: cannot start " + std::string(kPython));
  }

  // Read "PORT <n>\n" within the start bound.
  std::string out;
  // One bound for the whole loop: each poll gets what is left of it, as the line may come in
  // pieces.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.StartTimeoutMs);
  while (out.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    // 0 is the end of the pipe: this process closed its own write end above, so a server that dies
    // early ends the wait at once.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // The text has to begin with "PORT ": "PORT 40213" is read from index 5, and atoi stops at the
  // line break, giving 40213.
  if (out.rfind("PORT ", 0) == 0) port_ = static_cast<std::uint16_t>(std::atoi(out.c_str() + 5));
  if (port_ == 0) {
    // Read before Stop, which deletes the log.
    const std::string log = ServerLog();
    Stop();
    throw std::runtime_error("smtpd harness: server did not report its port: " + log);
  }
}

SmtpdHarness::~SmtpdHarness() {
  Stop();
}

void SmtpdHarness::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitChild(pid_, 5000)) {
      ::kill(pid_, SIGKILL);
      WaitChild(pid_, 2000);
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
}

std::vector<SmtpdHarness::Message> SmtpdHarness::Messages() const {
  std::vector<Message> messages;
  // Messages are numbered from 1 without gaps: 0001.env with 0001.eml, then 0002. The first
  // missing .env ends the list.
  for (int n = 1;; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", n);
    const std::filesystem::path base = std::filesystem::path(folder_) / name;
    std::filesystem::path env = base;
    env += ".env";
    if (!std::filesystem::exists(env)) break;
    Message m;
    std::filesystem::path eml = base;
    eml += ".eml";
    m.Content = ReadFile(eml);
    std::istringstream lines(ReadFile(env));
    std::string line;
    while (std::getline(lines, line)) {
      // The rest of the line after the key: "LOGIN bob" loses 6 characters and gives "bob". RCPT
      // and MAIL_OPTION lines add up in file order; for the other two keys the last line counts.
      auto value = [&](const char* key) {
        return line.substr(std::char_traits<char>::length(key));
      };
      if (line.rfind("MAIL_FROM ", 0) == 0)
        m.MailFrom = value("MAIL_FROM ");
      else if (line.rfind("RCPT ", 0) == 0)
        m.Recipients.push_back(value("RCPT "));
      else if (line.rfind("MAIL_OPTION ", 0) == 0)
        m.MailOptions.push_back(value("MAIL_OPTION "));
      else if (line.rfind("LOGIN ", 0) == 0)
        m.Login = value("LOGIN ");
    }
    messages.push_back(std::move(m));
  }
  return messages;
}

std::vector<SmtpdHarness::Message> SmtpdHarness::WaitForMessages(std::size_t count,
                                                                 int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<Message> messages = Messages();
    // After the timeout this returns what is there, perhaps fewer than count, so the caller checks
    // the size; it may also return more.
    if (messages.size() >= count || std::chrono::steady_clock::now() > deadline) return messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string SmtpdHarness::AuthFailures() const {
  return ReadFile(std::filesystem::path(folder_) / "auth_failures.log");
}

std::string SmtpdHarness::ServerLog() const {
  return ReadFile(std::filesystem::path(folder_) / "server.log");
}

}  // namespace qvx::test
