#pragma once

// A real Postfix (Debian's postfix package) run from a configuration directory, queue and data
// directory of its own in a temp folder: its master runs in the foreground as this harness's
// child, the smtpd listener ("smtp", port 25's service) and the submission listener are bound
// to 127.0.0.1 on free ports, and the machine's /etc/postfix and its own mail system are left
// alone. Nothing leaves the machine: mail for other domains is discarded (default_transport and
// relay_transport are discard:, no smtp client is configured).
//
//   qvx::test::TDovecot dovecot({});
//   dovecot.AddUser("jana", "secret");                 // before Postfix starts
//   qvx::test::TPostfix postfix({.Dovecot = &dovecot,
//                                .Main = {{"smtpd_recipient_limit", "2"}}});
//   ... SMTP on 127.0.0.1:postfix.SmtpPort(), submission on SubmissionPort() ...
//   dovecot.WaitForMessages("jana", 1);                // Postfix -> LMTP -> Maildir
//
// main.cf is Debian's for an Internet site (compatibility_level 3.6, the Debian banner, TLS
// "may" with TestCerts().ServerCert, the same relay restrictions and mynetworks
// 127.0.0.0/8), with mydestination quenvarox.test, mail.quenvarox.test and localhost. With a
// Dovecot harness: SASL through its auth socket (offered on the submission listener, which is
// Debian's commented submission entry: TLS required, AUTH only over TLS, only authenticated
// clients), local mail delivered to its LMTP socket, and only its users (those it had when
// Postfix started) known as local recipients. Without one there is no submission listener and
// local mail is discarded.
//
// Postfix's master runs only as root ("the master command is reserved for the superuser"), so
// Unavailable() says so for other users.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

namespace qvx::test {

class TDovecot;

class TPostfix {
 public:
  using TSettings = std::vector<std::pair<std::string, std::string>>;
  struct Options {
    const TDovecot* Dovecot = nullptr;  // must outlive this harness
    TSettings Main{};                   // main.cf settings over the harness's
    TSettings Submission{};             // -o settings of the submission listener over its own
    // Local parts (of quenvarox.test) accepted like users and then silently discarded.
    std::vector<std::string> DiscardedRecipients{};
    // The smtpd listener's port, when another server must know it first (Dovecot's submission
    // relay: FreeLoopbackPort()); 0 picks a free one.
    std::uint16_t SmtpPort = 0;
    int StartTimeoutMs = 10000;
  };

  // Empty when the harness can run; otherwise why not (for GTEST_SKIP()).
  static std::string Unavailable();

  // Throws std::runtime_error when Postfix does not start within the bound (with its log).
  TPostfix();
  explicit TPostfix(Options options);
  ~TPostfix();
  TPostfix(const TPostfix&) = delete;
  TPostfix& operator=(const TPostfix&) = delete;

  std::uint16_t SmtpPort() const { return smtpPort_; }
  std::uint16_t SubmissionPort() const { return submissionPort_; }

  // Waits up to timeoutMs until no message is waiting in the queue (delivered, bounced or
  // discarded); false when one still is.
  bool WaitForEmptyQueue(int timeoutMs = 10000) const;
  std::string Log() const;  // the maillog and what master printed
  const std::string& Folder() const { return folder_; }
  double StartMs() const { return startMs_; }  // from the first file written to listening
  std::vector<pid_t> Processes() const { return server_.Processes(); }

 private:
  void Prepare(const Options& options);
  std::string MainCf(const Options& options) const;
  std::string MasterCf(const Options& options) const;

  TServerFolder home_{"qvx-postfix"};
  const std::string folder_ = home_.Path();
  std::uint16_t smtpPort_ = 0, submissionPort_ = 0;
  double startMs_ = 0;
  TServerProcess server_;
};

}  // namespace qvx::test
