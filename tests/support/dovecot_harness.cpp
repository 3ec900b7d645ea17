/*
 * Runs a private Dovecot server for one test. The constructor checks the installed parts the
 * options need, lays out a folder, writes the configuration and starts the server on loopback
 * ports. After that AddUser appends accounts to the user file, Deliver hands a message over LMTP
 * on a Unix socket, and Messages and WaitForMessages read the result straight from the Maildir on
 * disk. These steps share the paths under folder_, so the configuration text and the methods must
 * agree on them. A user has to be added before mail for that name can be delivered.
 */
#include "tests/support/dovecot_harness.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/tls_certs.h"

namespace qvx::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kModules = "/usr/lib/dovecot";
constexpr int kStopGraceMs = 300;

// A path that does not exist yet gives false, so Ready can poll it while the server is still
// creating its sockets.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One LMTP conversation on a Unix socket, every read bounded by the socket's time-out.
class TLmtp {
 public:
  explicit TLmtp(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds for each single send or receive; a receive that runs out returns -1, which Reply
    // turns into an exception.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // string::copy writes no terminating NUL; the zeroed struct and the spared last byte supply
    // it.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("dovecot harness: cannot connect to " + path);
  }
  ~TLmtp() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close it a second time.
  TLmtp(const TLmtp&) = delete;
  TLmtp& operator=(const TLmtp&) = delete;

  void Send(const std::string& bytes) {
    // A partial send counts as a failure. MSG_NOSIGNAL makes a closed peer an error here instead
    // of a SIGPIPE that would end the test program.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("dovecot harness: LMTP send failed");
  }
  // A whole reply; its last line is returned.
  std::string Reply() {
    // Bytes after the returned line stay in buffer_, so replies that arrive in one read are still
    // handed out one per call.
    for (;;) {
      const std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        // A '-' in fourth place means more lines follow: "250-PIPELINING" is dropped, "250 OK" is
        // returned.
        if (line.size() < 4 || line[3] != '-') return line;
        continue;
      }
      char chunk[1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means the peer closed, a negative value an error or the time-out; the message carries
      // the unfinished line.
      if (n <= 0) throw std::runtime_error("dovecot harness: LMTP reply lost: " + buffer_);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a command and fails unless the reply starts with `code`.
  void Expect(const std::string& command, char code) {
    Send(command + "\r\n");
    const std::string reply = Reply();
    // Just the first digit counts, so '2' accepts 250 as well as 220.
    if (reply.empty() || reply[0] != code)
      throw std::runtime_error("dovecot harness: LMTP " + command + ": " + reply);
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A uid without a passwd entry, as containers often have, gives its number as text.
std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

}  // namespace

// Names the first missing package, or returns an empty string when nothing is missing. Optional
// parts are looked for only if the options ask for them.
std::string TDovecot::Unavailable(const Options& options) {
  const std::string setup = " is not installed (scripts/setup.sh installs it)";
  if (::access(kDovecot, X_OK) != 0) return std::string("dovecot-core") + setup;
  if (::access((std::string(kModules) + "/lmtp").c_str(), X_OK) != 0)
    return std::string("dovecot-lmtpd") + setup;
  if ((options.Imap || options.ImapTls) &&
      ::access((std::string(kModules) + "/imap").c_str(), X_OK) != 0)
    return std::string("dovecot-imapd") + setup;
  if (options.Submission && ::access((std::string(kModules) + "/submission").c_str(), X_OK) != 0)
    return std::string("dovecot-submissiond") + setup;
  // The plugin is a library that gets loaded, not run, so read access is what is tested.
  if (!options.Sieve.empty() &&
      ::access((std::string(kModules) + "/modules/lib90_sieve_plugin.so").c_str(), R_OK) != 0)
    return std::string("dovecot-sieve") + setup;
  return {};
}

std::string TDovecot::Unavailable() {
  return Unavailable(Options());
}

TDovecot::TDovecot() : TDovecot(Options()) {}

TDovecot::TDovecot(Options options) {
  if (const std::string why = Unavailable(options); !why.empty())
    throw std::runtime_error("dovecot harness: " + why);
  if (options.Submission && options.SubmissionRelayPort == 0)
    throw std::runtime_error("dovecot harness: Submission needs SubmissionRelayPort");
  const auto start = std::chrono::steady_clock::now();
  // Dovecot refuses mail access as root, so a root test run hands the mail to nobody. Any other
  // user cannot switch ids and keeps its own.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("dovecot harness: no user nobody");
    mailUid_ = nobody->pw_uid;
    mailGid_ = nobody->pw_gid;
  } else {
    mailUid_ = ::getuid();
    mailGid_ = ::getgid();
  }
  for (const char* sub : {"run", "state", "mail", "sieve"})
    fs::create_directories(folder_ + "/" + sub);
  ChangeOwner(folder_ + "/mail", mailUid_, mailGid_);
  // Deliveries run as the mail user and compile the script next to it.
  ChangeOwner(folder_ + "/sieve", mailUid_, mailGid_);
  WriteConfigFile(folder_ + "/users", "");
  if (!options.Sieve.empty()) WriteConfigFile(folder_ + "/sieve/default.sieve", options.Sieve);

  server_.StartUntilReady(
      {"Dovecot", options.StartTimeoutMs,
       [&](std::vector<std::uint16_t>& taken) {
         // An unwanted listener gets port 0, which Config writes as switched off and Ready skips.
         // Adding each pick to `taken` makes it known to the next call.
         auto pick = [&](bool wanted) -> std::uint16_t {
           if (!wanted) return 0;
           taken.push_back(FreeLoopbackPort(taken));
           return taken.back();
         };
         imapPort_ = pick(options.Imap);
         imapTlsPort_ = pick(options.ImapTls);
         submissionPort_ = pick(options.Submission);
         // Written after the picks in the same callback, so the file names the ports just chosen.
         WriteConfigFile(folder_ + "/dovecot.conf", Config(options));
         // -F keeps Dovecot in the foreground, so the launched process is the master itself.
         return TServerProcess::Launch{
             {kDovecot, "-F", "-c", folder_ + "/dovecot.conf"}, folder_ + "/server.out", {}};
       },
       [&] { return Ready(); }, [&] { return Log(); }});
  // Covers the folder setup as well as the server's start.
  startMs_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TDovecot::~TDovecot() {
  // Dovecot's master takes a second to wind down after SIGTERM; what it would still do (a
  // delivery is written before its reply) no test needs, so it is ended after a short wait.
  server_.Stop(kStopGraceMs);
}

bool TDovecot::Ready() const {
  for (const std::uint16_t port : {imapPort_, imapTlsPort_, submissionPort_}) {
    if (port != 0 && !Listening(port)) return false;
  }
  return IsSocket(LmtpSocket()) && IsSocket(AuthSocket());
}

std::string TDovecot::Config(const Options& options) const {
  const TTestCerts& certs = TestCerts();
  const std::string& d = folder_;
  // LMTP is on whatever the options say, because Deliver depends on it.
  std::string protocols = "lmtp";
  if (options.Imap || options.ImapTls) protocols += " imap";
  if (options.Submission) protocols += " submission";
  std::string c;
  c += "# Written by tests/support/dovecot_harness.cpp for one test.\n";
  c += "base_dir = " + d + "/run\n";
  c += "state_dir = " + d + "/state\n";
  c += "instance_name = " + fs::path(d).filename().string() + "\n";
  c += "log_path = " + d + "/dovecot.log\n";
  c += "protocols = " + protocols + "\n";
  c += "listen = 127.0.0.1\n";
  c += "hostname = mail." + std::string(kMailDomain) + "\n";
  c += "postmaster_address = postmaster@" + std::string(kMailDomain) + "\n";
  c += "ssl = yes\n";
  // The "<" tells Dovecot to read the value from that file.
  c += "ssl_cert = <" + certs.ServerCert + "\n";
  c += "ssl_key = <" + certs.ServerKey + "\n";
  if (fs::exists("/usr/share/dovecot/dh.pem")) c += "ssl_dh = </usr/share/dovecot/dh.pem\n";
  c += "auth_mechanisms = plain login\n";
  c += "mail_location = maildir:~/Maildir\n";
  // Dovecot's default minimum of 500 would reject a mail user with a lower uid.
  c += "first_valid_uid = 1\n";
  if (::geteuid() != 0) {
    // Without root Dovecot runs every process as this user and chroots nothing.
    const std::string me = UserName(::getuid());
    c += "default_internal_user = " + me + "\n";
    c += "default_login_user = " + me + "\n";
    const group* own = ::getgrgid(::getgid());
    c += "default_internal_group = " + std::string(own ? own->gr_name : "nogroup") + "\n";
    for (const char* service : {"anvil", "imap-login", "submission-login", "pop3-login"})
      c += "service " + std::string(service) + " {\n  chroot =\n}\n";
  }
  // %n is the name without its domain, so a login as "ann@host" finds the line for "ann".
  c += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n " + d +
       "/users\n}\n";
  // The home must match the folder AddUser creates and Messages reads.
  c += "userdb {\n  driver = passwd-file\n  args = username_format=%n " + d + "/users\n" +
       "  default_fields = uid=" + std::to_string(mailUid_) + " gid=" + std::to_string(mailGid_) +
       " home=" + d + "/mail/%n\n}\n";
  c += "namespace inbox {\n  inbox = yes\n"
       "  mailbox Drafts {\n    special_use = \\Drafts\n  }\n"
       "  mailbox Junk {\n    special_use = \\Junk\n    auto = subscribe\n  }\n"
       "  mailbox Trash {\n    special_use = \\Trash\n  }\n"
       "  mailbox Sent {\n    special_use = \\Sent\n  }\n}\n";
  // Port 0 switches a listener off; the defaults (143, 993, 587) are never bound.
  c += "service imap-login {\n"
       "  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
       std::to_string(imapPort_) +
       "\n  }\n"
       "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " +
       std::to_string(imapTlsPort_) + "\n    ssl = yes\n  }\n}\n";
  c += "service submission-login {\n  inet_listener submission {\n    address = 127.0.0.1\n"
       "    port = " +
       std::to_string(submissionPort_) + "\n  }\n}\n";
  c += "service pop3-login {\n  inet_listener pop3 {\n    port = 0\n  }\n"
       "  inet_listener pop3s {\n    port = 0\n  }\n}\n";
  // Postfix's lmtp and smtpd processes connect as the postfix user.
  c += "service lmtp {\n  unix_listener lmtp {\n    mode = 0666\n  }\n}\n";
  c += "service auth {\n  unix_listener auth-smtp {\n    mode = 0666\n  }\n}\n";
  if (options.Submission) {
    c += "submission_relay_host = 127.0.0.1\n";
    c += "submission_relay_port = " + std::to_string(options.SubmissionRelayPort) + "\n";
  }
  if (!options.Sieve.empty()) {
    c += "protocol lmtp {\n  mail_plugins = $mail_plugins sieve\n}\n";
    // The default script runs for users who have no active script of their own.
    c += "plugin {\n  sieve = file:~/sieve;active=~/.dovecot.sieve\n  sieve_default = " + d +
         "/sieve/default.sieve\n}\n";
  }
  // Added last, so a test's line overrides the same setting above.
  for (const std::string& line : options.Settings) c += line + "\n";
  return c;
}

void TDovecot::AddUser(const std::string& name, const std::string& password) {
  // ':' separates the fields of the user file and a line end would start another entry. In the
  // name, '/' would change the home path and '@' would defeat the %n lookup; a password may hold
  // both.
  if (name.find_first_of(":@/\r\n") != std::string::npos || name.empty() ||
      password.find_first_of(":\r\n") != std::string::npos)
    throw std::invalid_argument(
        "dovecot harness: user or password holds ':', '@', '/' or a line end");
  const std::string home = folder_ + "/mail/" + name;
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  ChangeOwner(home, mailUid_, mailGid_);
  // The six trailing colons leave the remaining passwd fields empty, so uid, gid and home come
  // from the userdb defaults: "ann:{PLAIN}pw::::::". The temporary stream closes at the end of the
  // statement, so the line is written before AddUser returns.
  std::ofstream(folder_ + "/users", std::ios::app) << name << ":{PLAIN}" << password << "::::::\n";
  users_.push_back(name);
}

std::vector<std::string> TDovecot::UserNames() const {
  return users_;
}

// A refusal before the message body throws, but the reply to the body is returned whatever its
// code, so the caller must check it.
std::string TDovecot::Deliver(const std::string& user, const std::string& message,
                              const std::string& from) const {
  TLmtp lmtp(LmtpSocket());
  if (const std::string greeting = lmtp.Reply(); greeting.rfind("220", 0) != 0)
    throw std::runtime_error("dovecot harness: LMTP greeting: " + greeting);
  lmtp.Expect("LHLO harness.quenvarox.test", '2');
  lmtp.Expect("MAIL FROM:<" + from + ">", '2');
  lmtp.Expect("RCPT TO:<" + Address(user) + ">", '2');
  lmtp.Expect("DATA", '3');
  // CR LF line ends and dot-stuffing.
  std::string data;
  std::size_t pos = 0;
  // "a\n.b" becomes "a\r\n..b\r\n". A last line without a line end gets one, a final "\n" adds no
  // empty line, and an empty message sends just the closing dot.
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    data += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
    pos = end + 1;
  }
  lmtp.Send(data + ".\r\n");
  // LMTP answers the body once per recipient; with a single RCPT there is one reply to read.
  const std::string reply = lmtp.Reply();
  lmtp.Send("QUIT\r\n");
  return reply;
}

std::vector<std::string> TDovecot::Messages(const std::string& user,
                                            const std::string& folder) const {
  std::string path = folder_ + "/mail/" + user + "/Maildir";
  // Maildir++ keeps the inbox in the top folder and others beside it with a leading dot: "Junk" is
  // Maildir/.Junk.
  if (folder != "INBOX") path += "/." + folder;
  return MaildirMessages(path);
}

// Running out of time is no error: the last poll's messages are returned, which may be fewer than
// `count`, or more if several arrived together.
std::vector<std::string> TDovecot::WaitForMessages(const std::string& user, std::size_t count,
                                                   const std::string& folder, int timeoutMs) const {
  std::vector<std::string> messages;
  WaitUntil(timeoutMs, [&] {
    messages = Messages(user, folder);
    return messages.size() >= count;
  });
  return messages;
}

std::string TDovecot::Log() const {
  // Dovecot's own log comes first, then the process output, which can show failures from before
  // the log was opened.
  return ReadFileBytes(folder_ + "/dovecot.log") + ReadFileBytes(folder_ + "/server.out");
}

}  // namespace qvx::test
