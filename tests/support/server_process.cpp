/*
 * Runs a real server program under the test and ends it with the processes it leaves behind. Start
 * forks, then reads PIDs and errnos from a close-on-exec pipe until its end of file. As root there
 * are three levels: a holder that makes the namespaces, the first process inside them, and the
 * server. Stop and Processes then work on the namespace, otherwise on the session. StartUntilReady
 * repeats Start with new ports when a bind fails. The free functions find ports, read Maildir
 * folders and write the servers' files.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qvx::test {

namespace {

namespace fs = std::filesystem;

// What the started processes tell the harness through the report pipe.
enum EReportKind : int { kServerPid = 1, kNamespaceFailed = 2, kSetupFailed = 3, kExecFailed = 4 };
struct TReport {
  int Kind;
  int Value;  // a PID or an errno
};

// In the namespace's first process: the server, as that process sees it.
volatile pid_t gServer = -1;

// Signal handler, so it makes one system call and nothing more. The test for a positive PID
// matters: kill(-1) would signal every process within reach.
void ForwardSignal(int signal) {
  if (gServer > 0) ::kill(gServer, signal);
}

void Report(int fd, int kind, int value) {
  const TReport r{kind, value};
  // One small write to a pipe is atomic; nothing can be done in the child when it fails.
  [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

// Waits up to timeoutMs for the child; true when it has ended and was reaped.
bool WaitChild(pid_t pid, int timeoutMs) {
  return WaitUntil(timeoutMs, [&] {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// The link text names the namespace, such as pid:[4026532201], so equal texts mean the same
// namespace. Empty when the process is gone or the link cannot be read.
std::string PidNamespaceOf(pid_t pid) {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
  return ec ? std::string() : link.string();
}

// State letter and session of a process from /proc/PID/stat; false when it is gone.
bool ReadStat(pid_t pid, char* state, pid_t* session) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may hold blanks or a ')' itself, so the fields are
  // counted from the last one. In "812 (a) b) S 1 812 812" the rest is "S 1 812 812": state S,
  // parent 1, group 812, session 812.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  pid_t ppid = 0, group = 0;
  rest >> *state >> ppid >> group >> *session;
  return static_cast<bool>(rest);
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace

void TServerProcess::Start(const Launch& launch) {
  if (child_ > 0) throw std::runtime_error("server process: already started");
  // Everything the children use is made here: after fork only system calls follow.
  std::vector<char*> argv;
  for (const std::string& a : launch.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int out =
      ::open(launch.OutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (out < 0 || devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0)
    throw std::runtime_error("server process: cannot open " + launch.OutputFile);
  const bool isolate = ::geteuid() == 0;
  if (!isolate && !launch.Overlays.empty())
    throw std::runtime_error("server process: folders can be laid over others only as root");
  // Each overlay's layers live on a tmpfs mounted (in the server's namespace only) on a folder
  // beside its files: the upper layer of an overlay may not lie on an overlay itself, as a
  // container's /tmp may. The options are made here, before the fork.
  std::vector<std::string> overlayOptions;
  // For {/tmp/a, /etc} the options are lowerdir=/etc, upperdir=/tmp/a.layers/upper and
  // workdir=/tmp/a.layers/work. Overlay mounts need the last two on one file system, here the
  // tmpfs.
  for (const auto& [files, onto] : launch.Overlays) {
    std::filesystem::create_directories(files + ".layers");
    overlayOptions.push_back("lowerdir=" + onto + ",upperdir=" + files +
                             ".layers/upper,workdir=" + files + ".layers/work");
  }
  const pid_t parent = ::getpid();

  // Ends in the new program or in _exit, never back in the caller's code. dup2 clears
  // close-on-exec on the copies, so the server keeps 0, 1 and 2 while the report pipe closes.
  auto execServer = [&]() {
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), environ);
    Report(report[1], kExecFailed, errno);
    ::_exit(127);
  };

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("server process: fork failed");
  if (child == 0) {
    ::close(report[0]);
    if (!isolate) {
      ::setsid();
      execServer();
    }
    // The holder: ends with the test program (a crash included), which ends the server below.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test program ended before prctl took effect, no death signal would come; a changed
    // parent PID shows that.
    if (::getppid() != parent) ::_exit(1);
    // A new PID namespace takes in the caller's later children, not the caller, hence the second
    // fork.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      Report(report[1], kNamespaceFailed, errno);
      ::_exit(1);
    }
    const pid_t init = ::fork();
    if (init < 0) ::_exit(1);
    if (init == 0) {
      // The first process of the new PID namespace: it reaps whatever is left to it and ends
      // with the server (and with the holder). Servers are not made that first process
      // themselves, since some treat signals differently there.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Private first, so that no mount below propagates back to the machine's namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Report(report[1], kSetupFailed, errno);
        ::_exit(1);
      }
      for (std::size_t i = 0; i < launch.Overlays.size(); ++i) {
        const auto& [files, onto] = launch.Overlays[i];
        const std::string layers = files + ".layers";
        std::error_code ignored;
        bool laid = ::mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
                    std::filesystem::create_directory(layers + "/upper", ignored) &&
                    std::filesystem::create_directory(layers + "/work", ignored);
        // Copies in the upper layer hide files of the same name below, and the rest of the folder
        // stays visible: with passwd in /tmp/a, /etc/passwd is the copy and /etc/hosts the
        // machine's. What the server writes there goes to the tmpfs too.
        for (const auto& entry : std::filesystem::directory_iterator(files, ignored)) {
          laid = laid &&
                 std::filesystem::copy_file(
                     entry.path(), layers + "/upper/" + entry.path().filename().string(), ignored);
        }
        if (!laid ||
            ::mount("overlay", onto.c_str(), "overlay", 0, overlayOptions[i].c_str()) != 0) {
          Report(report[1], kSetupFailed, errno);
          ::_exit(1);
        }
      }
      gServer = ::fork();
      if (gServer < 0) ::_exit(1);
      if (gServer == 0) {
        ::setsid();
        execServer();
      }
      ::close(report[1]);
      // The kernel drops a SIGTERM sent to a namespace's first process unless it has a handler, so
      // without this one Stop's SIGTERM would reach nobody.
      struct sigaction forward {};
      forward.sa_handler = ForwardSignal;
      ::sigaction(SIGTERM, &forward, nullptr);
      for (;;) {
        int status = 0;
        // Waits for any child, as orphans in the namespace become children of this process and
        // would otherwise stay zombies.
        const pid_t ended = ::waitpid(-1, &status, 0);
        // Leaving here makes the kernel kill the rest of the namespace. The status follows the
        // shell's way: exit 3 stays 3, death by SIGTERM (15) gives 143.
        if (ended == gServer)
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (ended < 0 && errno != EINTR) ::_exit(1);
      }
    }
    // init is the number in the test's own namespace, where it can be signalled; inside, the same
    // process is 1.
    Report(report[1], kServerPid, init);
    ::close(report[1]);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  ::close(report[1]);
  ::close(out);
  ::close(devnull);
  child_ = child;
  server_ = isolate ? -1 : child;
  namespaced_ = isolate;
  // The pipe ends (EOF) once the server program runs: each copy closes on exec or exit.
  std::string problem;
  // The holder's PID report and a failure report from deeper down can arrive in either order, so
  // the loop reads to the end and does not stop at the first.
  for (;;) {
    TReport r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.Kind == kServerPid)
      server_ = r.Value;
    else if (r.Kind == kNamespaceFailed)
      problem = "cannot make a PID namespace: " + std::string(std::strerror(r.Value));
    else if (r.Kind == kSetupFailed)
      problem = "cannot mount in its namespace: " + std::string(std::strerror(r.Value));
    else if (r.Kind == kExecFailed)
      problem = "cannot run " + launch.Args[0] + ": " + std::strerror(r.Value);
  }
  ::close(report[0]);
  if (problem.empty() && server_ <= 0) problem = "the server was not started";
  if (!problem.empty()) {
    Stop(1000);
    throw std::runtime_error("server process: " + problem);
  }
  if (namespaced_) pidNamespace_ = PidNamespaceOf(server_);
}

void TServerProcess::StartUntilReady(const Plan& plan) {
  std::vector<std::uint16_t> taken;
  for (int attempt = 1;; ++attempt) {
    Start(plan.Prepare(taken));
    // The wait also ends when the server does, so a failed start costs no full timeout; the check
    // after it tells the two apart.
    const bool settled = WaitUntil(plan.TimeoutMs, [&] { return plan.Ready() || !Running(); });
    if (settled && Running()) return;
    Stop();
    const std::string log = plan.Log();
    if (!settled || attempt == 3 || log.find("Address already in use") == std::string::npos)
      throw std::runtime_error(plan.Name + " did not start:\n" + log);
  }
}

// Reaps the child when it has ended and forgets its PID, which the system may then give to another
// process; server_ keeps its value.
bool TServerProcess::Running() {
  if (child_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(child_, &status, WNOHANG);
  if (r == child_ || (r < 0 && errno == ECHILD)) {
    child_ = -1;
    return false;
  }
  return true;
}

void TServerProcess::Stop(int graceMs) {
  const pid_t child = child_;
  if (child <= 0) return;
  // Cleared first, so that a later call, such as the destructor's, does nothing.
  child_ = -1;
  // Namespaced, the server's end ends the namespace (the kernel kills what is left in it) and
  // then the holder; otherwise what is left in the server's session is ended by PID.
  int status = 0;
  // Signals only while the child is unreaped. If this waitpid reaps it, WaitChild gets ECHILD and
  // returns at once.
  if (server_ > 0 && ::waitpid(child, &status, WNOHANG) == 0) ::kill(server_, SIGTERM);
  if (!WaitChild(child, graceMs)) {
    if (server_ > 0) ::kill(server_, SIGKILL);
    // Last resort: with a namespace, killing the holder takes the first process along through its
    // death signal. With the default grace the three waits come to about 5 + 2 + 2 = 9 seconds at
    // most.
    if (!WaitChild(child, 2000)) {
      ::kill(child, SIGKILL);
      WaitChild(child, 2000);
    }
  }
  if (!namespaced_) {
    for (const pid_t pid : Processes()) ::kill(pid, SIGTERM);
    WaitUntil(graceMs, [&] { return Processes().empty(); });
    for (const pid_t pid : Processes()) ::kill(pid, SIGKILL);
  }
}

std::vector<pid_t> TServerProcess::Processes() const {
  std::vector<pid_t> found;
  if (server_ <= 0) return found;
  for (const pid_t pid : AllPids()) {
    char state = 0;
    pid_t session = 0;
    if (!ReadStat(pid, &state, &session) || state == 'Z') continue;
    // An empty name would equal that of a process that has just ended, so it matches nothing. In a
    // namespace the result includes its first process besides the server.
    if (namespaced_
            ? (!pidNamespace_.empty() && PidNamespaceOf(pid) == pidNamespace_ && pid != child_)
            : session == server_)
      found.push_back(pid);
  }
  return found;
}

std::uint16_t FreeLoopbackPort(const std::vector<std::uint16_t>& taken) {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR the bind also fails on ports with connections in TIME_WAIT. The port is
    // released again before the return, so another program can still take it; StartUntilReady's
    // retry covers that.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port found");
}

bool Listening(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

std::vector<std::string> MaildirMessages(const std::string& folder) {
  struct TFile {
    fs::file_time_type Time;
    std::string Name;
    fs::path Path;
  };
  std::vector<TFile> files;
  // tmp/ is left out, as Maildir keeps unfinished deliveries there. A missing folder gives no
  // messages.
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(folder) / sub, ec)) {
      std::error_code timeError;
      if (e.is_regular_file(ec))
        files.push_back({e.last_write_time(timeError), e.path().filename().string(), e.path()});
    }
  }
  // Modification time decides, and the file name breaks ties.
  std::sort(files.begin(), files.end(), [](const TFile& a, const TFile& b) {
    return a.Time != b.Time ? a.Time < b.Time : a.Name < b.Name;
  });
  std::vector<std::string> messages;
  for (const TFile& f : files) {
    std::ifstream in(f.Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    messages.push_back(text.str());
  }
  return messages;
}

TServerFolder::TServerFolder(const std::string& prefix) : path_(MakeServerFolder(prefix)) {}

TServerFolder::~TServerFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string MakeServerFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0)
    throw std::runtime_error("cannot make a folder in /tmp");
  return pattern;
}

void WriteConfigFile(const std::string& path, const std::string& text, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors, a full disk for instance, that the buffer would hide
    // until the close.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

void ChangeOwner(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0)
    throw std::runtime_error("cannot chown " + path + ": " + std::strerror(errno));
}

std::string SettingLines(std::vector<std::pair<std::string, std::string>> defaults,
                         const std::vector<std::pair<std::string, std::string>>& overrides) {
  auto trimmed = [](const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    const std::size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  // An added override becomes a default for the ones after it, so the last of equal names wins:
  // a=1 with the overrides a=2, b=3, b=4 gives "a = 2" and "b = 4". Values keep their blanks.
  for (const auto& [name, value] : overrides) {
    auto same = [&](const auto& d) { return trimmed(d.first) == trimmed(name); };
    const auto it = std::find_if(defaults.begin(), defaults.end(), same);
    if (it != defaults.end())
      it->second = value;
    else
      defaults.emplace_back(name, value);
  }
  std::string text;
  for (const auto& [name, value] : defaults) text += trimmed(name) + " = " + value + "\n";
  return text;
}

}  // namespace qvx::test
