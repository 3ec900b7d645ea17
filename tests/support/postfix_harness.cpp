#include "tests/support/postfix_harness.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/dovecot_harness.h"
#include "tests/support/tls_certs.h"

namespace qvx::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMaster = "/usr/lib/postfix/sbin/master";

// Postfix reads a table or main.cf again and again until its time is a few seconds past (so
// as not to read a file being written): the harness's files are dated back instead.
void WritePostfixFile(const std::string& path, const std::string& text) {
  WriteConfigFile(path, text);
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  fs::last_write_time(path, past);
}

void MakeDir(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  fs::create_directories(path);
  ChangeOwner(path, uid, gid);
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

}  // namespace

std::string TPostfix::Unavailable() {
  if (::access(kMaster, X_OK) != 0)
    return "postfix is not installed (scripts/setup.sh installs it)";
  if (::geteuid() != 0)
    return "Postfix's master runs only as root (\"the master command is reserved for the "
           "superuser\"); run this test as root";
  if (!::getpwnam("postfix") || !::getgrnam("postdrop"))
    return "the postfix user or postdrop group is missing (reinstall postfix)";
  return {};
}

TPostfix::TPostfix() : TPostfix(Options()) {}

TPostfix::TPostfix(Options options) {
  if (const std::string why = Unavailable(); !why.empty())
    throw std::runtime_error("postfix harness: " + why);
  const auto start = std::chrono::steady_clock::now();
  Prepare(options);
  server_.StartUntilReady(
      {"Postfix", options.StartTimeoutMs,
       [&](std::vector<std::uint16_t>& taken) {
         taken.push_back(options.SmtpPort ? options.SmtpPort : FreeLoopbackPort(taken));
         smtpPort_ = taken.back();
         submissionPort_ = 0;
         if (options.Dovecot) {
           taken.push_back(FreeLoopbackPort(taken));
           submissionPort_ = taken.back();
         }
         WritePostfixFile(folder_ + "/conf/main.cf", MainCf(options));
         WritePostfixFile(folder_ + "/conf/master.cf", MasterCf(options));
         // -d: in the foreground, so that the harness holds master's PID.
         return TServerProcess::Launch{
             {kMaster, "-c", folder_ + "/conf", "-d"}, folder_ + "/server.out", {}};
       },
       [&] { return Listening(smtpPort_) && (submissionPort_ == 0 || Listening(submissionPort_)); },
       [&] { return Log(); }});
  startMs_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TPostfix::~TPostfix() = default;

void TPostfix::Prepare(const Options& options) {
  const passwd* owner = ::getpwnam("postfix");
  const group* postdrop = ::getgrnam("postdrop");
  const uid_t uid = owner->pw_uid;
  const gid_t gid = owner->pw_gid;
  // What `postfix check` would make (postfix-files), without running its scripts.
  const std::string q = folder_ + "/queue";
  MakeDir(q, 0, 0, 0755);
  MakeDir(q + "/pid", 0, 0, 0755);
  for (const char* sub : {"active", "bounce", "corrupt", "defer", "deferred", "flush", "hold",
                          "incoming", "private", "saved", "trace"})
    MakeDir(q + "/" + sub, uid, 0, 0700);
  MakeDir(q + "/maildrop", uid, postdrop->gr_gid, 0730);
  MakeDir(q + "/public", uid, postdrop->gr_gid, 0710);
  MakeDir(folder_ + "/data", uid, gid, 0700);
  fs::create_directories(folder_ + "/conf");

  // texthash tables are read without postmap.
  std::string recipients, transport;
  std::vector<std::string> users;
  if (options.Dovecot) users = options.Dovecot->UserNames();
  auto known = [&](const std::string& name) {
    recipients += name + " ok\n" + name + "@" + kMailDomain + " ok\n";
  };
  for (const std::string& user : users) known(user);
  for (const std::string& name : options.DiscardedRecipients) {
    known(name);
    transport += name + "@" + kMailDomain + " discard:\n";
  }
  WritePostfixFile(folder_ + "/conf/recipients", recipients);
  WritePostfixFile(folder_ + "/conf/transport", transport);
}

std::string TPostfix::MainCf(const Options& options) const {
  const TTestCerts& certs = TestCerts();
  const std::string& d = folder_;
  const std::string domain = kMailDomain;
  TSettings main = {
      // Debian's main.cf (as its installer writes it for an Internet site) ...
      {"smtpd_banner", "$myhostname ESMTP $mail_name (Debian/GNU)"},
      {"biff", "no"},
      {"append_dot_mydomain", "no"},
      {"readme_directory", "no"},
      {"compatibility_level", "3.6"},
      {"smtpd_tls_cert_file", certs.ServerCert},
      {"smtpd_tls_key_file", certs.ServerKey},
      {"smtpd_tls_CAfile", certs.CaCert},
      {"smtpd_tls_security_level", "may"},
      {"smtp_tls_security_level", "may"},
      {"smtpd_relay_restrictions",
       "permit_mynetworks permit_sasl_authenticated defer_unauth_destination"},
      {"myhostname", "mail." + domain},
      {"mydomain", domain},
      {"myorigin", "$mydomain"},
      {"mydestination", "$myhostname, $mydomain, localhost"},
      {"relayhost", ""},
      {"mynetworks", "127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128"},
      {"mailbox_size_limit", "0"},
      {"recipient_delimiter", "+"},
      // ... and the harness's own: its folders, loopback only, nothing for outside.
      {"inet_interfaces", "127.0.0.1"},
      {"inet_protocols", "ipv4"},
      {"queue_directory", d + "/queue"},
      {"data_directory", d + "/data"},
      {"maillog_file", d + "/maillog"},
      {"maillog_file_prefixes", d},
      {"alias_maps", ""},
      {"alias_database", ""},
      {"local_recipient_maps", "texthash:" + d + "/conf/recipients"},
      {"transport_maps", "texthash:" + d + "/conf/transport"},
      {"default_transport", "discard:outside mail is discarded by the test harness"},
      {"relay_transport", "discard:outside mail is discarded by the test harness"},
      {"local_transport", "discard:no mailbox without Dovecot"},
  };
  TSettings over;
  if (options.Dovecot) {
    over = {{"smtpd_sasl_type", "dovecot"},
            {"smtpd_sasl_path", options.Dovecot->AuthSocket()},
            {"local_transport", "lmtp:unix:" + options.Dovecot->LmtpSocket()}};
  }
  over.insert(over.end(), options.Main.begin(), options.Main.end());
  return "# Written by tests/support/postfix_harness.cpp for one test.\n" +
         SettingLines(main, over);
}

std::string TPostfix::MasterCf(const Options& options) const {
  // Debian's master.cf without chroot (the folders are the harness's) and without the smtp
  // client services; the listeners bind loopback ports only.
  std::string m = "# Written by tests/support/postfix_harness.cpp for one test.\n";
  m += "127.0.0.1:" + std::to_string(smtpPort_) + " inet n - n - - smtpd\n";
  if (options.Dovecot) {
    m += "127.0.0.1:" + std::to_string(submissionPort_) + " inet n - n - - smtpd\n";
    const TSettings submission = {
        {"syslog_name", "postfix/submission"},
        {"smtpd_tls_security_level", "encrypt"},
        {"smtpd_sasl_auth_enable", "yes"},
        {"smtpd_tls_auth_only", "yes"},
        {"smtpd_reject_unlisted_recipient", "no"},
        {"smtpd_recipient_restrictions", "permit_sasl_authenticated, reject"},
    };
    std::istringstream lines(SettingLines(submission, options.Submission));
    for (std::string line; std::getline(lines, line);) m += "  -o { " + line + " }\n";
  }
  m += "pickup    unix  n - n 60    1 pickup\n"
       "cleanup   unix  n - n -     0 cleanup\n"
       "qmgr      unix  n - n 300   1 qmgr\n"
       "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
       "rewrite   unix  - - n -     - trivial-rewrite\n"
       "bounce    unix  - - n -     0 bounce\n"
       "defer     unix  - - n -     0 bounce\n"
       "trace     unix  - - n -     0 bounce\n"
       "verify    unix  - - n -     1 verify\n"
       "flush     unix  n - n 1000? 0 flush\n"
       "proxymap  unix  - - n -     - proxymap\n"
       "proxywrite unix - - n -     1 proxymap\n"
       "showq     unix  n - n -     - showq\n"
       "error     unix  - - n -     - error\n"
       "retry     unix  - - n -     - error\n"
       "discard   unix  - - n -     - discard\n"
       "local     unix  - n n -     - local\n"
       "virtual   unix  - n n -     - virtual\n"
       "lmtp      unix  - - n -     - lmtp\n"
       "anvil     unix  - - n -     1 anvil\n"
       "scache    unix  - - n -     1 scache\n"
       "postlog   unix-dgram n - n - 1 postlogd\n";
  return m;
}

bool TPostfix::WaitForEmptyQueue(int timeoutMs) const {
  auto empty = [&] {
    for (const char* sub : {"maildrop", "incoming", "active", "deferred", "hold"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder_ + "/queue/" + sub, ec), end;
           !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) return false;
      }
    }
    return true;
  };
  return WaitUntil(timeoutMs, empty);
}

std::string TPostfix::Log() const {
  return ReadFileBytes(folder_ + "/maillog") + ReadFileBytes(folder_ + "/server.out");
}

}  // namespace qvx::test
