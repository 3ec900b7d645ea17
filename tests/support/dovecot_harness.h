#pragma once

// A real Dovecot (Debian's dovecot-core and friends) with a configuration of its own in a temp
// folder: base_dir, state, log, users and mail all live there, every listener is on 127.0.0.1
// or a socket in the folder, and the machine's /etc/dovecot is not read.
//
//   qvx::test::TDovecot dovecot({.Imap = true, .ImapTls = true,
//                                .Sieve = qvx::test::TDovecot::kJunkRule});
//   dovecot.AddUser("jana", "secret");            // jana@quenvarox.test, usable at once
//   ... IMAP on 127.0.0.1:dovecot.ImapPort() (STARTTLS) or ImapTlsPort() (TLS at once) ...
//   dovecot.Deliver("jana", "Subject: hi\r\n\r\nbody\r\n");      // through LMTP
//   auto inbox = dovecot.WaitForMessages("jana", 1);          // read from the Maildir
//   auto junk = dovecot.WaitForMessages("jana", 1, "Junk");
//
// Always there: LMTP on LmtpSocket() and an authentication socket for Postfix (AuthSocket()),
// both with Sieve when asked. The certificate is TestCerts().ServerCert (localhost, 127.0.0.1,
// signed by TestCerts().CaCert). Mailboxes: INBOX and the special-use folders Drafts, Sent,
// Trash and Junk (\Junk, created and subscribed for every user); IMAP offers IDLE and UIDPLUS
// as Dovecot does. Everything else is Dovecot's default (a failed login waits
// auth_failure_delay, 2 s, and longer for repeated failures from one address; Settings can
// change that).
//
// As root the mail belongs to nobody:nogroup; as another user, to that user (Dovecot then runs
// without its own accounts). The server and every process it started are ended when the
// harness goes.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace qvx::test {

class TDovecot {
 public:
  struct Options {
    bool Imap = false;                      // IMAP on a loopback port, STARTTLS offered
    bool ImapTls = false;                   // IMAP with TLS from the first byte, another port
    bool Submission = false;                // Dovecot's submission service (STARTTLS offered) ...
    std::uint16_t SubmissionRelayPort = 0;  // ... relaying to 127.0.0.1 on this port (needed)
    std::string Sieve{};  // a Sieve script for every delivery (LMTP); empty: no Sieve
    // dovecot.conf lines after the harness's own, e.g. "auth_failure_delay = 0"; a later
    // setting of the same name wins.
    std::vector<std::string> Settings{};
    int StartTimeoutMs = 10000;
  };

  // Files mail with the header "X-Spam-Flag: YES" (as a spam filter marks it) into Junk.
  static constexpr const char* kJunkRule =
      "require [\"fileinto\"];\n"
      "if header :is \"X-Spam-Flag\" \"YES\" { fileinto \"Junk\"; stop; }\n";

  // Empty when the harness can run with these options; otherwise why not (for GTEST_SKIP()).
  static std::string Unavailable();
  static std::string Unavailable(const Options& options);

  // Throws std::runtime_error when Dovecot does not start within the bound (with its log).
  TDovecot();
  explicit TDovecot(Options options);
  ~TDovecot();
  TDovecot(const TDovecot&) = delete;
  TDovecot& operator=(const TDovecot&) = delete;

  // A user with a known password (PLAIN in the passwd-file; no ':' or line ends); Dovecot
  // reads the file again on its next lookup.
  void AddUser(const std::string& name, const std::string& password);
  std::vector<std::string> UserNames() const;
  static std::string Address(const std::string& user) { return user + "@" + kMailDomain; }

  std::uint16_t ImapPort() const { return imapPort_; }
  std::uint16_t ImapTlsPort() const { return imapTlsPort_; }
  std::uint16_t SubmissionPort() const { return submissionPort_; }
  std::string LmtpSocket() const { return folder_ + "/run/lmtp"; }
  std::string AuthSocket() const { return folder_ + "/run/auth-smtp"; }

  // Delivers one message to the user through LMTP, as Postfix would (Sieve runs); line ends
  // become CR LF. Returns LMTP's reply to the message ("250 2.0.0 <jana@quenvarox.test> ...
  // Saved"); throws std::runtime_error when the socket fails or a command before it is
  // refused. Each read is bounded (10 s).
  std::string Deliver(const std::string& user, const std::string& message,
                      const std::string& from = "sender@example.test") const;

  // The messages of a folder of the user's Maildir ("INBOX", "Junk", ...), oldest first.
  std::vector<std::string> Messages(const std::string& user,
                                    const std::string& folder = "INBOX") const;
  // Waits up to timeoutMs until the folder holds at least `count`; returns what is there.
  std::vector<std::string> WaitForMessages(const std::string& user, std::size_t count,
                                           const std::string& folder = "INBOX",
                                           int timeoutMs = 10000) const;

  std::string Log() const;  // Dovecot's log and what it printed
  const std::string& Folder() const { return folder_; }
  double StartMs() const { return startMs_; }  // from the first file written to listening
  std::vector<pid_t> Processes() const { return server_.Processes(); }

 private:
  std::string Config(const Options& options) const;
  bool Ready() const;

  TServerFolder home_{"qvx-dovecot"};
  const std::string folder_ = home_.Path();
  uid_t mailUid_ = 0;
  gid_t mailGid_ = 0;
  std::uint16_t imapPort_ = 0, imapTlsPort_ = 0, submissionPort_ = 0;
  std::vector<std::string> users_;
  double startMs_ = 0;
  TServerProcess server_;
};

}  // namespace qvx::test
