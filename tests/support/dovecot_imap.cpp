/*
 * Starts a Dovecot master as a child process and works on its mailboxes by running doveadm against
 * the same configuration file. The constructor lays out a temp folder, writes the passwd-file and
 * configuration, and polls the IMAP port until it accepts, trying up to three pairs of ports.
 * Deliver() and Uids() both go through Doveadm(), which spawns a process, waits with a bound and
 * reads its output back from a file. The PID is stored once the port has answered, so Stop() and
 * the destructor act on a started server alone.
 */
#include "tests/support/dovecot_imap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_smtp_server.h"

// POSIX leaves this declaration to the program; posix_spawn takes the environment as an argument
// and does not inherit it by itself.
extern char** environ;

namespace qvx::test {

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";
// The mail processes' owner: the server refuses root for them.
constexpr const char* kMailUser = "nobody";

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so logs can be read before the server has
// written any.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `args` with standard input from `input` (or /dev/null) and standard output to `output`
// (or /dev/null), standard error to `errors`; the PID, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& input,
            const std::string& output, const std::string& errors) {
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
                                   0);
  // The output is truncated on each run, while the errors below are appended, so server.log keeps
  // what earlier start attempts printed.
  posix_spawn_file_actions_addopen(&io, 1, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&io, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is taken as a path without a PATH search, hence the absolute constants above. The
  // child's PID is the caller's to reap.
  const int rc = ::posix_spawn(&pid, argv[0], &io, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&io);
  return rc == 0 ? pid : -1;
}

// Reaps the child within `ms`; its exit status, or -1 when it did not end (or was signalled).
int Reap(pid_t pid, int ms) {
  // Polls, as waitpid has no timeout. The child is looked at before the clock, so one that has
  // already ended is collected even at the deadline. The result -2 means it is still running and
  // unreaped: callers then send SIGKILL and reap again. A signalled child, or one that cannot be
  // waited for, gives -1.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Tells whether something listens on the loopback port; the connection is closed at once without a
// word of IMAP.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string Config(const std::string& dir, const DovecotImap::Options& o, const passwd& mail,
                   std::uint16_t imap, std::uint16_t imaps) {
  // The certificate alone decides about TLS. Without it ssl is off and the imaps listener gets
  // port 0, which disables it in Dovecot.
  const bool tls = !o.TlsCert.empty();
  std::ostringstream c;
  c << "base_dir = " << dir << "/run\n"
    << "state_dir = " << dir << "/state\n"
    << "log_path = " << dir << "/dovecot.log\n"
    << "protocols = imap\n"
    << "listen = 127.0.0.1\n"
    << "ssl = " << (tls ? "yes" : "no") << "\n";
  // The "<" before a path makes Dovecot take the file's content as the value.
  if (tls) c << "ssl_cert = <" << o.TlsCert << "\nssl_key = <" << o.TlsKey << "\n";
  c << "disable_plaintext_auth = " << (o.PlaintextLogin ? "no" : "yes") << "\n"
    << "auth_mechanisms = plain login\n"
    << "auth_failure_delay = 0\n"
    << "default_login_user = dovenull\n"
    << "default_internal_user = dovecot\n"
    << "mail_location = maildir:" << dir << "/mail/%u\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << dir << "/passwd\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << mail.pw_uid << " gid=" << mail.pw_gid
    << " home=" << dir << "/mail/%u\n}\n"
    << "namespace inbox {\n  inbox = yes\n  separator = /\n"
    << (o.JunkSpecialUse ? "  mailbox Junk {\n    auto = create\n    special_use = \\Junk\n  }\n"
                         : "  mailbox Spam {\n    auto = create\n  }\n")
    << "}\n"
    << "service imap-login {\n"
    << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imap << "\n  }\n"
    << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << (tls ? imaps : 0)
    << "\n    ssl = yes\n  }\n"
    << "  chroot =\n}\n"
    << "service anvil {\n  chroot =\n}\n";
  return c.str();
}

}  // namespace

bool DovecotAvailable() {
  // Root is needed to chown the mail folder and to let Dovecot switch to its service accounts;
  // both accounts named here must exist.
  return ::geteuid() == 0 && ::access(kDovecot, X_OK) == 0 && ::access(kDoveadm, X_OK) == 0 &&
         ::getpwnam(kMailUser) != nullptr && ::getpwnam("dovenull") != nullptr;
}

DovecotImap::DovecotImap() : DovecotImap(Options{}) {}

DovecotImap::DovecotImap(Options options) : junkSpecialUse_(options.JunkSpecialUse) {
  const passwd* found = ::getpwnam(kMailUser);
  if (found == nullptr)
    throw std::runtime_error("dovecot harness: no user " + std::string(kMailUser));
  // getpwnam returns static storage that a later call may overwrite, so the struct is copied. Its
  // string members still point there; just the numeric IDs are used below.
  const passwd mail = *found;
  // mkdtemp writes the chosen name into this array, so it cannot be a string constant. It creates
  // the folder with mode 0700, which is widened below.
  char tmpl[] = "/tmp/qvx-dovecot-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("dovecot harness: mkdtemp failed");
  folder_ = tmpl;
  // The server's own users must reach the passwd-file and the mail below.
  ::chmod(folder_.c_str(), 0755);
  std::filesystem::create_directories(folder_ + "/mail");
  std::filesystem::create_directories(folder_ + "/state");
  if (::chown((folder_ + "/mail").c_str(), mail.pw_uid, mail.pw_gid) != 0)
    throw std::runtime_error("dovecot harness: chown failed");
  {
    // The block closes the file, and so flushes it, before the server starts. User alice with
    // password secret becomes "alice:{PLAIN}secret::::::", the unused fields left empty.
    std::ofstream users(folder_ + "/passwd", std::ios::binary);
    for (const auto& [user, password] : options.Users)
      users << user << ":{PLAIN}" << password << "::::::\n";
  }
  config_ = folder_ + "/dovecot.conf";
  const std::string log = folder_ + "/server.log";
  // A port taken by someone else between choosing and binding makes the server stop at once:
  // it is tried again with others.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    imapPort_ = UnusedLoopbackPort();
    imapsPort_ = UnusedLoopbackPort();
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before Dovecot reads it.
    std::ofstream(config_, std::ios::binary | std::ios::trunc)
        << Config(folder_, options, mail, imapPort_, imapsPort_);
    // With -F the master stays in the foreground, so this PID is the server itself and can be
    // waited for and signalled.
    const pid_t pid = Start({kDovecot, "-F", "-c", config_}, "", "", log);
    if (pid < 0) break;
    // The bound holds for each attempt: with the default 10000 ms, three attempts that all hang
    // take about 30 s.
    const auto until = Clock::now() + std::chrono::milliseconds(options.StartTimeoutMs);
    while (Clock::now() < until) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it stopped: try other ports
      if (Accepts(imapPort_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached with a live process when the time ran out; kill with signal 0 just asks whether the
    // PID exists. It must be gone before the next attempt uses the same folder.
    if (pid_ < 0 && ::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      Reap(pid, 2000);
    }
  }
  if (pid_ < 0) {
    // The logs are read before the folder goes. The destructor does not run for a constructor that
    // throws, so the folder is removed here.
    const std::string why = Slurp(log) + Slurp(folder_ + "/dovecot.log");
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("dovecot harness: the server did not start: " + why);
  }
}

DovecotImap::~DovecotImap() {
  Stop();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void DovecotImap::Stop() {
  if (pid_ < 0) return;
  // The master ends its own children when it is told to stop.
  ::kill(pid_, SIGTERM);
  // Just a timeout leads to SIGKILL; after any other result the PID is no longer a running child
  // and must not be signalled.
  if (Reap(pid_, 5000) == -2) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, 2000);
  }
  pid_ = -1;
}

std::string DovecotImap::Doveadm(const std::vector<std::string>& args, const std::string& input,
                                 bool& ok) {
  std::vector<std::string> argv = {kDoveadm, "-c", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The atomic counter gives concurrent runs separate files. Deliver() draws from it too: a first
  // delivery writes delivery-1.eml and its doveadm run doveadm-2.out.
  const std::string out = folder_ + "/doveadm-" + std::to_string(++runs_) + ".out";
  const pid_t pid = Start(argv, input, out, folder_ + "/doveadm.log");
  const int status = pid < 0 ? -1 : Reap(pid, 10000);
  if (status == -2) {
    ::kill(pid, SIGKILL);
    Reap(pid, 2000);
  }
  // After a timeout status is still -2, so a killed run counts as failed. The output is returned
  // in either case.
  ok = status == 0;
  return Slurp(out);
}

bool DovecotImap::Deliver(const std::string& user, const std::string& mailbox,
                          const std::string& message) {
  // The message goes through a file because Start() opens standard input by path; binary mode
  // keeps its bytes as given.
  const std::string file = folder_ + "/delivery-" + std::to_string(++runs_) + ".eml";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << message;
  bool ok = false;
  Doveadm({"save", "-u", user, "-m", mailbox}, file, ok);
  return ok;
}

std::vector<std::string> DovecotImap::Uids(const std::string& user, const std::string& mailbox,
                                           const std::string& messageId, bool seen) {
  // doveadm joins search terms with AND, so the added "seen" narrows the Message-ID match.
  std::vector<std::string> args = {"search", "-u",     user,         "mailbox",
                                   mailbox,  "header", "message-id", messageId};
  if (seen) args.push_back("seen");
  bool ok = false;
  std::istringstream lines(Doveadm(args, "", ok));
  std::vector<std::string> uids;
  // "<mailbox guid> <uid>" a line.
  for (std::string guid, uid; lines >> guid >> uid;) uids.push_back(uid);
  return uids;
}

std::string DovecotImap::Log() const {
  return Slurp(folder_ + "/dovecot.log") + Slurp(folder_ + "/server.log");
}

}  // namespace qvx::test
