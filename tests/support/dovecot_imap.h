#pragma once

// A real IMAP server for the tests: Debian's dovecot (packages dovecot-core, dovecot-imapd),
// started in the foreground with a configuration of its own (`dovecot -F -c FILE`) in a temp
// folder: loopback ports, a passwd-file of test users, Maildir mail under the folder, a Junk
// folder flagged \Junk (or a plain "Spam"), STARTTLS and implicit TLS with a test certificate.
//
//   qvx::test::DovecotImap dovecot({.TlsCert = certs.ServerCert, .TlsKey = certs.ServerKey});
//   dovecot.Deliver("alice", "INBOX", mailBytes);   // as the server's own delivery would
//   ... log in to 127.0.0.1, dovecot.ImapPortText() as alice / dovecot.Password("alice") ...
//
// The server is ended by its PID (SIGTERM, then SIGKILL after a bounded wait) and its folder
// removed when the harness goes. The system's own dovecot service is never touched.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvx::test {

// True when dovecot and doveadm are installed and this process is root (the server's mail
// processes run as "nobody", its login processes as the package's own users); tests
// GTEST_SKIP() otherwise.
bool DovecotAvailable();

class DovecotImap {
 public:
  struct Options {
    // user name and password (plain; any bytes but CR, LF, NUL and ":").
    std::vector<std::pair<std::string, std::string>> Users = {{"alice", "secret"}};
    // PEM certificate and key: STARTTLS on ImapPort, TLS from the first byte on ImapsPort.
    std::string TlsCert;
    std::string TlsKey;
    // false: LOGINDISABLED and no AUTH=PLAIN before STARTTLS.
    bool PlaintextLogin = true;
    // The junk folder: "Junk" flagged \Junk (SPECIAL-USE); false: "Spam", no flag.
    bool JunkSpecialUse = true;
    int StartTimeoutMs = 10000;  // bound for the server to take connections
  };

  DovecotImap();
  // Throws std::runtime_error when the server does not start in time.
  explicit DovecotImap(Options options);
  ~DovecotImap();
  DovecotImap(const DovecotImap&) = delete;
  DovecotImap& operator=(const DovecotImap&) = delete;

  std::uint16_t ImapPort() const { return imapPort_; }
  std::uint16_t ImapsPort() const { return imapsPort_; }
  std::string ImapPortText() const { return std::to_string(imapPort_); }
  std::string ImapsPortText() const { return std::to_string(imapsPort_); }
  const std::string& Folder() const { return folder_; }
  // "Junk" or "Spam", as Options asked.
  std::string JunkName() const { return junkSpecialUse_ ? "Junk" : "Spam"; }

  // Stores a message in `mailbox` of `user` through the server (doveadm save), as a delivery
  // would; false when doveadm fails or does not end within 10 s. May run beside a client
  // (from another thread).
  bool Deliver(const std::string& user, const std::string& mailbox, const std::string& message);
  // The UIDs of the messages in `mailbox` whose Message-ID is `messageId` (doveadm search);
  // with `seen` those also flagged \Seen only.
  std::vector<std::string> Uids(const std::string& user, const std::string& mailbox,
                                const std::string& messageId, bool seen = false);
  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  // doveadm with these arguments, standard input from the file `input` (empty: none); its
  // standard output; `ok` when it ended with status 0 within 10 s. Safe from two threads.
  std::string Doveadm(const std::vector<std::string>& args, const std::string& input, bool& ok);
  void Stop();

  std::string folder_;
  std::string config_;
  pid_t pid_ = -1;
  std::uint16_t imapPort_ = 0;
  std::uint16_t imapsPort_ = 0;
  bool junkSpecialUse_ = true;
  std::atomic<int> runs_{0};  // names the files of each doveadm run
};

}  // namespace qvx::test
