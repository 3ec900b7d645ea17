#pragma once

// Starts and stops the real SMTP server of the tests (tests/support/aiosmtpd_server.py, aiosmtpd
// run with /usr/bin/python3) on a free loopback port, and reads back what it stored.
//
//   qvx::test::SmtpdHarness smtpd({.User = "alice", .Password = "secret"});
//   ... deliver to 127.0.0.1, smtpd.PortText() ...
//   auto messages = smtpd.WaitForMessages(1);   // bounded wait
//   EXPECT_EQ(messages[0].Content, expectedBytes);
//
// AUTH (PLAIN, LOGIN, CRAM-MD5 by default) is offered without TLS. The server process is ended
// by its PID (SIGTERM, then SIGKILL after a bounded wait) and its folder removed when the
// harness goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvx::test {

// True when /usr/bin/python3 can import aiosmtpd; tests GTEST_SKIP() otherwise.
bool SmtpdAvailable();

class SmtpdHarness {
 public:
  struct Options {
    std::string User;  // accepted credentials; AUTH always fails when both are empty
    std::string Password;
    std::string Mechs = "PLAIN,LOGIN,CRAM-MD5";  // offered mechanisms, comma list (also
                                                 // OAUTHBEARER, XOAUTH2)
    std::string Token;                           // the bearer token those two accept, for User
    bool RequireAuth = false;                    // 530 for MAIL before a successful AUTH
    int StartTimeoutMs = 10000;                  // bound for the server to report its port
    std::string TlsCert;                         // PEM chain and key: STARTTLS is offered
    std::string TlsKey;
    bool ImplicitTls = false;  // with TlsCert/TlsKey: TLS from the first byte
    std::string ClientCa;      // with TlsCert/TlsKey: a client certificate
                               // issued by this CA (PEM) is required
    bool Pipelining = false;   // the EHLO reply offers PIPELINING (commands are read in order)
    std::vector<std::string> RefusedRecipients;  // RCPT TO these gets 550 5.1.1
    long SizeLimit = -1;  // bytes SIZE announces and DATA takes; 0: no limit; -1: aiosmtpd's
  };

  // One stored message: DATA content exactly as received (dot-stuffing undone) and envelope.
  struct Message {
    std::string Content;
    std::string MailFrom;
    std::vector<std::string> Recipients;
    std::vector<std::string> MailOptions;  // e.g. "SIZE=1234"
    std::string Login;                     // authenticated user; empty without AUTH
  };

  SmtpdHarness();
  // Throws std::runtime_error when the server does not report its port in time.
  explicit SmtpdHarness(Options options);
  ~SmtpdHarness();
  SmtpdHarness(const SmtpdHarness&) = delete;
  SmtpdHarness& operator=(const SmtpdHarness&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  const std::string& Folder() const { return folder_; }

  // The messages stored so far, in order of arrival.
  std::vector<Message> Messages() const;
  // Waits up to timeoutMs until at least `count` messages are stored; returns what is there.
  std::vector<Message> WaitForMessages(std::size_t count, int timeoutMs = 5000) const;
  // One line per refused login: "<mechanism> <login repr>".
  std::string AuthFailures() const;
  // The server's stderr so far (for failure messages).
  std::string ServerLog() const;

 private:
  void Stop();

  std::string folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qvx::test
