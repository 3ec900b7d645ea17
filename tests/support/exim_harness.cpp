/*
 * Runs an unpacked Exim 4 as a foreground daemon on a loopback port, with its configuration,
 * spool, logs, user list and mail in one folder. The constructor settles which user ID Exim runs
 * under, prepares files that user can reach, adds the users and then starts the daemon with a
 * configuration made for the chosen port. A user exists in two places that AddUser() keeps
 * together: a line in "users" for authentication and a folder under "mail" that makes the address
 * deliverable. Accepted mail lands in that folder's Maildir, where Messages() reads it.
 */
#include "tests/support/exim_harness.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/tls_certs.h"

namespace qvx::test {

namespace {

namespace fs = std::filesystem;

// Must match the user in the local_delivery transport, and is the name given to the extra passwd
// and group entries.
constexpr const char* kUser = "Debian-exim";

// Built on each call, so it follows QVX_EXIM_ROOT as Root() does.
std::string Binary() {
  return TExim::Root() + "/usr/sbin/exim4";
}

// The ACLs, routers and transports; @D@ stands for the harness's folder.
constexpr const char* kRest = R"(
begin acl

acl_check_rcpt:
  accept  hosts = :
  deny    message     = Restricted characters in address
          domains     = +local_domains
          local_parts = ^[.] : ^.*[@%!/|]
  deny    message     = Restricted characters in address
          domains     = !+local_domains
          local_parts = ^[./|] : ^.*[@%!] : ^.*/\\.\\./
  accept  local_parts = postmaster
          domains     = +local_domains
  require verify      = sender
  accept  hosts       = +relay_from_hosts
          control     = submission
  accept  authenticated = *
          control     = submission
  require message     = relay not permitted
          domains     = +local_domains : +relay_to_domains
  require verify      = recipient
  accept

acl_check_data:
  deny    message   = maximum allowed line length is 998 octets, got $max_received_linelength
          condition = ${if > {$max_received_linelength}{998}}
  accept

begin routers

# Other domains are absorbed here instead of routed by DNS: nothing leaves the machine.
outside:
  driver = redirect
  domains = ! +local_domains
  data = :blackhole:

# A user is a folder in @D@/mail (its name is then untainted for the path below).
localuser:
  driver = accept
  domains = +local_domains
  local_parts = dsearch;@D@/mail
  transport = local_delivery
  cannot_route_message = Unknown user

begin transports

local_delivery:
  driver = appendfile
  directory = @D@/mail/$local_part_data/Maildir
  maildir_format
  create_directory
  delivery_date_add
  envelope_to_add
  return_path_add
  user = Debian-exim

begin retry

*   *   F,2h,15m; G,16h,1h,1.5; F,4d,6h

begin authenticators

PLAIN:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${if and {{!eq{$auth2}{}}{eq{$auth3}{${lookup{$auth2}lsearch{@D@/users}}}}}}
  server_set_id = $auth2
  server_advertise_condition = ${if def:tls_in_cipher}

LOGIN:
  driver = plaintext
  public_name = LOGIN
  server_prompts = <| Username: | Password:
  server_condition = ${if and {{!eq{$auth1}{}}{eq{$auth2}{${lookup{$auth1}lsearch{@D@/users}}}}}}
  server_set_id = $auth1
  server_advertise_condition = ${if def:tls_in_cipher}
)";

}  // namespace

std::string TExim::Root() {
  const char* root = std::getenv("QVX_EXIM_ROOT");
  // A variable that is set but empty counts as unset.
  return root && *root ? root : "/var/cache/quenvarox-tests/exim4/root";
}

std::string TExim::Unavailable() {
  if (::access(Binary().c_str(), X_OK) != 0)
    return "no unpacked Exim at " + Binary() +
           " (scripts/setup.sh downloads exim4-daemon-light and unpacks it there)";
  // Without root two reasons can apply, and the missing user is named first. As root neither does,
  // since the constructor can supply the user itself.
  if (::geteuid() != 0 && !::getpwnam(kUser))
    return std::string("the unpacked Exim needs its compiled-in user ") + kUser +
           ", which the harness supplies only as root (a private mount namespace) and this "
           "machine does not have";
  if (::geteuid() != 0)
    return "Exim's daemon with a configuration file of its own (-C) needs root here";
  return {};
}

TExim::TExim() : TExim(Options()) {}

TExim::TExim(Options options) {
  if (const std::string why = Unavailable(); !why.empty())
    throw std::runtime_error("exim harness: " + why);
  // Taken after the check above, so StartMs covers writing the files and waiting for the listener.
  const auto start = std::chrono::steady_clock::now();
  const std::string& d = folder_;
  std::vector<std::pair<std::string, std::string>> overlays;
  // An installed Debian-exim is used with its own IDs and no overlay.
  if (const passwd* own = ::getpwnam(kUser)) {
    uid_ = own->pw_uid;
    gid_ = own->pw_gid;
  } else {
    // nobody's IDs under Exim's name, seen by the Exim processes only.
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("exim harness: no user nobody");
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    const std::string ids = std::to_string(uid_) + ":" + std::to_string(gid_);
    // The machine's entries are kept and one line is added. If nobody is 65534:65534 it begins
    // "Debian-exim:x:65534:65534:". The real /etc/passwd is read, not changed.
    WriteConfigFile(d + "/etc/passwd", ReadFileBytes("/etc/passwd") + kUser + ":x:" + ids +
                                           ":Exim of the tests:/nonexistent:/usr/sbin/nologin\n");
    WriteConfigFile(d + "/etc/group",
                    ReadFileBytes("/etc/group") + kUser + ":x:" + std::to_string(gid_) + ":\n");
    overlays = {{d + "/etc", "/etc"}};
  }
  // Exim drops root for much of its work, so it must own the places where it queues, logs and
  // delivers.
  for (const char* sub : {"spool", "log", "mail"}) {
    fs::create_directories(d + "/" + sub);
    ChangeOwner(d + "/" + sub, uid_, gid_);
  }
  // The daemon reads the certificate as Debian-exim.
  const TTestCerts& certs = TestCerts();
  // Copies are made so that mode and owner can change without touching the shared test
  // certificate.
  WriteConfigFile(d + "/cert.pem", ReadFileBytes(certs.ServerCert), 0600);
  WriteConfigFile(d + "/key.pem", ReadFileBytes(certs.ServerKey), 0600);
  ChangeOwner(d + "/cert.pem", uid_, gid_);
  ChangeOwner(d + "/key.pem", uid_, gid_);
  // Created even when there are no users, so the authenticators' lsearch finds a file to open;
  // AddUser() then appends to it.
  WriteConfigFile(d + "/users", "");
  for (const TUser& user : options.Users) AddUser(user.Name, user.Password);

  server_.StartUntilReady(
      {"Exim", options.StartTimeoutMs,
       [&](std::vector<std::uint16_t>& taken) {
         // Ports already tried stay in the list passed to FreeLoopbackPort. port_ has to be set
         // before Config() runs, because daemon_smtp_ports is taken from it.
         taken.push_back(FreeLoopbackPort(taken));
         port_ = taken.back();
         // Exim refuses a configuration file that others can write.
         WriteConfigFile(d + "/exim.conf", Config(options), 0644);
         // -C names the configuration and -bdf keeps the daemon in the foreground. Its printed
         // output goes to server.out, which Log() adds to Exim's own logs.
         return TServerProcess::Launch{
             {Binary(), "-C", d + "/exim.conf", "-bdf"}, d + "/server.out", overlays};
       },
       [&] { return Listening(port_); }, [&] { return Log(); }});
  startMs_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TExim::~TExim() = default;

std::string TExim::Config(const Options& options) const {
  const std::string& d = folder_;
  const std::string domain = kMailDomain;
  // A leading "<;" makes ";" the list separator, so the colons of ::1 are not read as separators.
  // The empty host_lookup, helo_lookup_domains and rfc1413_hosts keep Exim from making name or
  // ident lookups for a client. In log_file_path Exim replaces %s by main, reject or panic, which
  // gives the names Log() reads.
  const TSettings main = {
      {"exim_path", Binary()},
      {"primary_hostname", "mail." + domain},
      {"domainlist local_domains", "@ : localhost : " + domain},
      {"domainlist relay_to_domains", ""},
      {"hostlist relay_from_hosts", "<; 127.0.0.1 ; ::1"},
      {"acl_smtp_rcpt", "acl_check_rcpt"},
      {"acl_smtp_data", "acl_check_data"},
      {"daemon_smtp_ports", std::to_string(port_)},
      {"local_interfaces", "<; 127.0.0.1"},
      {"tls_advertise_hosts", "*"},
      {"tls_certificate", d + "/cert.pem"},
      {"tls_privatekey", d + "/key.pem"},
      {"prdr_enable", "true"},
      {"never_users", "root"},
      {"host_lookup", ""},
      {"helo_lookup_domains", ""},
      {"rfc1413_hosts", ""},
      {"keep_environment", ""},
      {"ignore_bounce_errors_after", "2d"},
      {"timeout_frozen_after", "7d"},
      {"spool_directory", d + "/spool"},
      {"log_file_path", d + "/log/%slog"},
      {"pid_file_path", d + "/exim.pid"},
  };
  std::string rest = kRest;
  // Puts the folder in place of each mark, so "@D@/users" becomes the path AddUser() writes to.
  // The search restarts from the beginning, so the folder's path must not contain "@D@" itself or
  // the loop would not end.
  for (std::size_t at; (at = rest.find("@D@")) != std::string::npos;) rest.replace(at, 3, d);
  return "# Written by tests/support/exim_harness.cpp for one test.\n" +
         SettingLines(main, options.Main) + rest;
}

void TExim::AddUser(const std::string& name, const std::string& password) {
  // A colon or blank would end the key in the users file, a slash would leave the
  // one-folder-per-user layout, and a line end in either value would start another entry. An empty
  // name would mean the mail folder itself.
  if (name.empty() || name.find_first_of(":@/ \t\r\n") != std::string::npos ||
      password.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("exim harness: user holds ':', '@', '/', a blank or line end");
  const std::string home = folder_ + "/mail/" + name;
  // This folder is what the localuser router looks up with dsearch; without it mail to the address
  // is refused as "Unknown user". Exim must own it to create the Maildir inside.
  fs::create_directories(home);
  ChangeOwner(home, uid_, gid_);
  // User jana with password secret becomes "jana: secret". lsearch takes the first match, so
  // adding a name again leaves its earlier password in force.
  std::ofstream(folder_ + "/users", std::ios::app) << name << ": " << password << "\n";
}

std::vector<std::string> TExim::Messages(const std::string& user) const {
  // The same path as the directory of the local_delivery transport; the two must change together.
  return MaildirMessages(folder_ + "/mail/" + user + "/Maildir");
}

std::vector<std::string> TExim::WaitForMessages(const std::string& user, std::size_t count,
                                                int timeoutMs) const {
  std::vector<std::string> messages;
  // Each check replaces the list with a fresh reading. When the time runs out the last reading is
  // returned without an error, so the caller has to check its size.
  WaitUntil(timeoutMs, [&] {
    messages = Messages(user);
    return messages.size() >= count;
  });
  return messages;
}

std::string TExim::Log() const {
  std::string log;
  // Grouped by file, not by time: an entry in rejectlog may be older than the last one in mainlog.
  for (const char* name : {"mainlog", "rejectlog", "paniclog"})
    log += ReadFileBytes(folder_ + "/log/" + name);
  return log + ReadFileBytes(folder_ + "/server.out");
}

}  // namespace qvx::test
