/*
 * Runs real proxy programs as child processes: Start writes a configuration if the program needs
 * one, spawns it on a port found free a moment earlier, and polls until a connection to that port
 * succeeds. Spawn puts each child in its own process group, and Stop depends on that to end the
 * whole group through the stored pid. The temporary folder holds configuration and log, so Log
 * must be read before the destructor removes it. The system account class drives its tools through
 * the same Spawn and WaitExit pair, wrapped by RunTool.
 */
#include "tests/support/real_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qvx::test {
namespace {

using Clock = std::chrono::steady_clock;

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. The
  // socket is closed before returning, so nothing reserves the number until the proxy binds it. A
  // result of 0 means failure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string FindProgram(const std::string& name) {
  // Spawn uses posix_spawn, which does not search PATH, so a full path is needed. The list also
  // covers sbin folders that an ordinary user's PATH often lacks; the first executable match wins,
  // and an empty string means not found.
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Spawns argv[0] in a process group of its own with stdin from `stdin_path` (or /dev/null)
// and stdout+stderr into `log_path`. Returns the pid or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log_path,
            const std::string& stdin_path = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: descriptor 1 must already be the log when it is
  // copied to 2. O_APPEND lets later runs add to the same log, so a retried start keeps the output
  // of earlier attempts.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id equals the child's pid. Stop counts on this when it signals
  // -pid_; without it there would be no group with that id.
  posix_spawnattr_setpgroup(&attr, 0);
  // The test main ignores SIGPIPE, and an ignored signal survives exec; the proxy gets defaults.
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits at most ms for pid to end; true when it did (status in *status).
bool WaitExit(pid_t pid, int ms, int* status) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The check comes before the deadline test, so even a wait of 0 ms looks once. ECHILD means
    // there is no such child left to wait for, which counts as ended and leaves *status untouched.
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a short tool to completion (bounded); true on exit status 0.
bool RunTool(const std::vector<std::string>& args, const std::string& log_path,
             const std::string& stdin_path = {}) {
  pid_t pid = Spawn(args, log_path, stdin_path);
  if (pid < 0) return false;
  int status = 0;
  if (!WaitExit(pid, 20000, &status)) {
    ::kill(pid, SIGKILL);
    WaitExit(pid, 2000, &status);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qvx-proxy-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string RandomToken(std::size_t n) {
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the closing NUL, so 34 - 1 = 33 characters can be drawn. None of them is a colon
  // or a newline, so a token fits the name:password line for chpasswd as it is.
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
  return s;
}

std::string DanteConfig(int port, bool with_user) {
  std::string c = "logoutput: stderr\n";
  c += "internal: 127.0.0.1 port = " + std::to_string(port) + "\n";
  c += "external: 127.0.0.1\n";
  c += with_user ? "socksmethod: username\n" : "socksmethod: none\n";
  c += "clientmethod: none\n";
  if (::geteuid() == 0) c += "user.privileged: root\nuser.unprivileged: nobody\n";
  c += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  c += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  return c;
}

std::string TinyproxyConfig(int port, const std::string& user, const std::string& password) {
  std::string c;
  if (::geteuid() == 0) c += "User nobody\nGroup nogroup\n";
  c += "Port " + std::to_string(port) + "\n";
  c += "Listen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 16\nAllow "
       "127.0.0.1\nDisableViaHeader Yes\n";
  // No ConnectPort line: CONNECT may reach any port (the fake SMTP peers use ephemeral ones).
  if (!user.empty()) c += "BasicAuth " + user + " " + password + "\n";
  return c;
}

}  // namespace

std::unique_ptr<RealProxy> RealProxy::Start(Kind kind, const std::string& user,
                                            const std::string& password, std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<RealProxy> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  const char* name = kind == Dante ? "danted" : kind == Microsocks ? "microsocks" : "tinyproxy";
  std::string program = FindProgram(name);
  if (program.empty()) return fail(std::string(name) + " is not installed");
  if (kind == Dante && !user.empty() && ::geteuid() != 0)
    return fail("danted checks user names against system accounts and needs root for that");

  // From here on each early return destroys proxy, and its destructor stops a running child and
  // removes the folder. Failure texts that include Log() are built before that happens.
  std::unique_ptr<RealProxy> proxy(new RealProxy);
  proxy->dir_ = MakeTempDir();
  if (proxy->dir_.empty()) return fail("cannot make a temporary folder");
  // The port is chosen free just before the start; a lost race is retried with a new port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = FreeLoopbackPort();
    if (port == 0) return fail("no free loopback port");
    std::vector<std::string> args{program};
    // danted is told only whether a user is wanted, not the name or password, since it checks
    // logins against system accounts. microsocks takes everything on the command line and needs no
    // file.
    if (kind == Dante) {
      std::string conf = proxy->dir_ + "/danted.conf";
      WriteFile(conf, DanteConfig(port, !user.empty()));
      args.insert(args.end(), {"-f", conf, "-p", proxy->dir_ + "/danted.pid", "-N", "1"});
    } else if (kind == Microsocks) {
      args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port)});
      if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    } else {
      std::string conf = proxy->dir_ + "/tinyproxy.conf";
      WriteFile(conf, TinyproxyConfig(port, user, password));
      args.insert(args.end(), {"-d", "-c", conf});
    }
    pid_t pid = Spawn(args, proxy->dir_ + "/proxy.log");
    if (pid < 0) return fail(std::string("cannot start ") + program);
    proxy->pid_ = pid;
    proxy->port_ = port;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool exited = false;
    while (Clock::now() < deadline) {
      // The exit test comes first because another process that took the port would also answer the
      // probe. A child that exited leads to a new attempt, while one that runs but does not accept
      // within 10 s ends the whole start.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (PortAccepts(port)) return proxy;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited)
      return fail(std::string(name) + " did not accept connections within 10 s:\n" + proxy->Log());
    // waitpid has already reaped this child, so its pid may be reused; clearing it keeps Stop from
    // signalling an unrelated group.
    proxy->pid_ = -1;
  }
  return fail(std::string(name) + " exited at start:\n" + proxy->Log());
}

std::string RealProxy::Log() const {
  return dir_.empty() ? std::string() : ReadFile(dir_ + "/proxy.log");
}

void RealProxy::Stop() {
  if (pid_ > 0) {
    // The proxy runs in a process group of its own (pgid = its pid), so helpers it forked go too.
    ::kill(-pid_, SIGTERM);
    int status = 0;
    if (!WaitExit(pid_, 5000, &status)) {
      ::kill(-pid_, SIGKILL);
      WaitExit(pid_, 2000, &status);
    }
    // danted's helpers leave a moment after their parent; the group id stays theirs (it cannot
    // be reused) while any of them lives. Signal 0 only asks whether one still does.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (::kill(-pid_, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::kill(-pid_, 0) == 0) ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
}

RealProxy::~RealProxy() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::unique_ptr<ThrowawaySystemUser> ThrowawaySystemUser::Create(std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<ThrowawaySystemUser> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("making a system account needs root");
  std::string useradd = FindProgram("useradd"), chpasswd = FindProgram("chpasswd");
  if (useradd.empty() || chpasswd.empty()) return fail("useradd/chpasswd not found");
  std::unique_ptr<ThrowawaySystemUser> u(new ThrowawaySystemUser);
  // The pid keeps test programs running side by side from asking for the same account: pid 4321
  // gives qvxsocks4321. It also means one process can hold only one such account at a time.
  u->name_ = "qvxsocks" + std::to_string(::getpid());
  u->password_ = RandomToken(20);
  std::string dir = MakeTempDir();
  if (dir.empty()) return fail("cannot make a temporary folder");
  std::string log = dir + "/tool.log", input = dir + "/pw";
  bool ok = RunTool(
      {useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", u->name_}, log);
  if (ok) {
    // The password reaches chpasswd through stdin rather than its argument list, which other users
    // could see. O_EXCL with mode 0600 insists on a new file that only its owner can read.
    int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string line = u->name_ + ":" + u->password_ + "\n";
    ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    ok = ok && RunTool({chpasswd}, log, input);
    if (!ok) RunTool({FindProgram("userdel"), u->name_}, log);
  }
  std::string tool_log = ReadFile(log);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) {
    // An empty name makes the destructor return early. Without this, a useradd that failed because
    // the name was already taken would lead to deleting an account this object did not make.
    u->name_.clear();
    return fail("cannot make a system account: " + tool_log);
  }
  return u;
}

ThrowawaySystemUser::~ThrowawaySystemUser() {
  if (name_.empty()) return;
  std::string userdel = FindProgram("userdel");
  if (userdel.empty()) return;
  std::string dir = MakeTempDir();
  if (dir.empty()) return;
  RunTool({userdel, name_}, dir + "/tool.log");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace qvx::test
