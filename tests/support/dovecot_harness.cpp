#include "tests/support/dovecot_harness.h"

#include <pwd.h>
#include <sys/stat.h>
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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

}  // namespace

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
  folder_ = MakeServerFolder("qvx-dovecot");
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

  std::vector<std::uint16_t> taken;
  for (int attempt = 1;; ++attempt) {
    // A port taken by another test between the choice and Dovecot's bind ends this attempt.
    auto pick = [&](bool wanted) -> std::uint16_t {
      if (!wanted) return 0;
      taken.push_back(FreeLoopbackPort(taken));
      return taken.back();
    };
    imapPort_ = pick(options.Imap);
    imapTlsPort_ = pick(options.ImapTls);
    submissionPort_ = pick(options.Submission);
    WriteConfigFile(folder_ + "/dovecot.conf", Config(options));
    server_.Start({{kDovecot, "-F", "-c", folder_ + "/dovecot.conf"}, folder_ + "/server.out", {}});
    const bool settled =
        WaitUntil(options.StartTimeoutMs, [&] { return Ready() || !server_.Running(); });
    if (settled && server_.Running()) break;
    server_.Stop();
    if (!settled || attempt == 3) {
      const std::string log = Log();
      fs::remove_all(folder_);
      throw std::runtime_error("dovecot harness: Dovecot did not start:\n" + log);
    }
  }
  startMs_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TDovecot::~TDovecot() {
  server_.Stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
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
  c += "ssl_cert = <" + certs.ServerCert + "\n";
  c += "ssl_key = <" + certs.ServerKey + "\n";
  if (fs::exists("/usr/share/dovecot/dh.pem")) c += "ssl_dh = </usr/share/dovecot/dh.pem\n";
  c += "auth_mechanisms = plain login\n";
  c += "mail_location = maildir:~/Maildir\n";
  c += "first_valid_uid = 1\n";
  if (::geteuid() != 0) {
    // Without root Dovecot runs every process as this user and chroots nothing.
    const std::string me = UserName(::getuid());
    c += "default_internal_user = " + me + "\n";
    c += "default_login_user = " + me + "\n";
    c += "default_internal_group = " + std::to_string(::getgid()) + "\n";
    for (const char* service : {"anvil", "imap-login", "submission-login", "pop3-login"})
      c += "service " + std::string(service) + " {\n  chroot =\n}\n";
  }
  c += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n " + d +
       "/users\n}\n";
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
    c += "plugin {\n  sieve = file:~/sieve;active=~/.dovecot.sieve\n  sieve_default = " + d +
         "/sieve/default.sieve\n}\n";
  }
  for (const std::string& line : options.Settings) c += line + "\n";
  return c;
}

void TDovecot::AddUser(const std::string& name, const std::string& password) {
  if (name.find_first_of(":@/\r\n") != std::string::npos || name.empty() ||
      password.find_first_of(":\r\n") != std::string::npos)
    throw std::invalid_argument(
        "dovecot harness: user or password holds ':', '@', '/' or a line end");
  const std::string home = folder_ + "/mail/" + name;
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  ChangeOwner(home, mailUid_, mailGid_);
  std::ofstream(folder_ + "/users", std::ios::app) << name << ":{PLAIN}" << password << "::::::\n";
  users_.push_back(name);
}

std::vector<std::string> TDovecot::UserNames() const {
  return users_;
}

std::vector<std::string> TDovecot::Messages(const std::string& user,
                                            const std::string& folder) const {
  std::string path = folder_ + "/mail/" + user + "/Maildir";
  if (folder != "INBOX") path += "/." + folder;
  return MaildirMessages(path);
}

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
  return ReadAll(folder_ + "/dovecot.log") + ReadAll(folder_ + "/server.out");
}

}  // namespace qvx::test
