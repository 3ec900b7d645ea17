#pragma once

// A real Exim 4 (Debian's exim4-daemon-light), never installed: Exim and Postfix conflict as
// mail transport agents, so scripts/setup.sh downloads the package (apt-get download) and
// unpacks it (dpkg-deb -x) into /var/cache/quenvarox-tests/exim4/root; QVX_EXIM_ROOT names
// another unpacked tree. The daemon runs from there in the foreground (-bdf) with a
// configuration file of its own (-C) in a temp folder, listening on a free 127.0.0.1 port, its
// spool, logs and mail in the folder.
//
//   qvx::test::TExim exim({.Users = {{"jana", "secret"}},
//                          .Main = {{"message_size_limit", "2000"}}});
//   ... SMTP on 127.0.0.1:exim.Port() ...
//   auto mails = exim.WaitForMessages("jana", 1);      // from its Maildir
//
// The configuration follows Exim's own default one (the same ACLs, with their refusal texts:
// "relay not permitted", "Restricted characters in address", "Unknown user" for unknown local
// parts, the 998-octet line limit at DATA; relay_from_hosts 127.0.0.1 and ::1), with
// STARTTLS (TestCerts().ServerCert) and AUTH PLAIN and LOGIN offered after TLS for the users
// given, and these changes so that nothing reaches out of the machine: no reverse or HELO
// DNS lookups, no ident, and other domains absorbed (:blackhole:) instead of routed by DNS.
//
// Exim checks at start that its compiled-in user Debian-exim exists. The package that adds it
// (exim4-base) would bring the whole mail transport agent, so as root the harness gives only
// the Exim process a passwd and group file with that user (a private mount namespace); for
// another user Unavailable() says why it cannot run, unless the machine has that user.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

namespace qvx::test {

class TExim {
 public:
  using TSettings = std::vector<std::pair<std::string, std::string>>;
  struct TUser {
    std::string Name;
    std::string Password;
  };
  struct Options {
    std::vector<TUser> Users{};  // local parts of quenvarox.test with their passwords
    // Main-section settings over the harness's, by the text before "=", e.g.
    // {"message_size_limit", "2000"} or {"hostlist relay_from_hosts", ""}.
    TSettings Main{};
    int StartTimeoutMs = 10000;
  };

  // The unpacked tree the harness runs Exim from.
  static std::string Root();
  // Empty when the harness can run; otherwise why not (for GTEST_SKIP()).
  static std::string Unavailable();

  // Throws std::runtime_error when Exim does not start within the bound (with its log).
  TExim();
  explicit TExim(Options options);
  ~TExim();
  TExim(const TExim&) = delete;
  TExim& operator=(const TExim&) = delete;

  std::uint16_t Port() const { return port_; }
  // A user more; Exim reads the list again for the next message.
  void AddUser(const std::string& name, const std::string& password);

  std::vector<std::string> Messages(const std::string& user) const;
  std::vector<std::string> WaitForMessages(const std::string& user, std::size_t count,
                                           int timeoutMs = 10000) const;
  std::string Log() const;  // main, reject and panic log and what the daemon printed
  const std::string& Folder() const { return folder_; }
  double StartMs() const { return startMs_; }  // from the first file written to listening
  std::vector<pid_t> Processes() const { return server_.Processes(); }

 private:
  std::string Config(const Options& options) const;

  TServerFolder home_{"qvx-exim"};
  const std::string folder_ = home_.Path();
  uid_t uid_ = 0;  // Debian-exim: the spool, the logs and the mail belong to it
  gid_t gid_ = 0;
  std::uint16_t port_ = 0;
  double startMs_ = 0;
  TServerProcess server_;
};

}  // namespace qvx::test
