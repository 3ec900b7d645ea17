/*
 * Runs an SMTP client's login against a scripted server and checks which AUTH commands it sends,
 * in what order, and when it gives up. Each test joins the greeting and EHLO lines to a script in
 * which "S:" lines are what the server says and "C:" lines what the client must send. The client
 * gets its credentials before OpenSession(), which does the whole exchange. The results are read
 * from the client while it exists; then it is destroyed and the server is asked whether the script
 * was kept to. In all the tests the session opens even when the login fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

struct AuthCase {
  const char* name;
  // Held as std::string, not as C strings, because one case has a NUL inside the user name: "u\0v"
  // built with length 3 would otherwise end after "u".
  std::string user, password;
  std::string script;  // after the greeting and "C: EHLO client.test"
  // The outcome of the login alone. False covers both a refused login and one that was never
  // tried, so the script has to tell these two apart.
  bool authDone;
};

// The credentials and challenge of RFC 2195's example, so the CRAM-MD5 response line is checked
// against a published digest (b913a602c7eda7a495b4e6e7334d3890).
constexpr const char* kChallenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
// Base64 of the user name, a space and the hex digest, the form a CRAM-MD5 answer takes. It fits
// only the challenge above with the user and password of that example, so the cases using it share
// those credentials.
constexpr const char* kCramResponse = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

// The order tried is CRAM-MD5, PLAIN, LOGIN, whatever order the server lists. Replies such as 504,
// 538 5.7.11, 534 5.7.9 or a bare 501 reject the mechanism, and the next one is tried. A 535, a
// 454 or an enhanced 5.7.8 under another code ends the login, since repeating the same credentials
// could not help. The one exception is 535 5.7.8 to CRAM-MD5, which allows a single further
// attempt; after that even a 504 does not lead on to LOGIN.
TEST(SMTPAuth, ExchangeScenarios) {
  // PLAIN sends NUL, user, NUL, password as one base64 string: "u" and "p" are the bytes 00 75 00
  // 70, hence AHUAcA==. LOGIN encodes the two separately, as dQ== and cA==, and an empty password
  // becomes an empty line.
  const AuthCase cases[] = {
      {"CRAM-MD5, then PLAIN, then LOGIN in one session", "tim", "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250-AUTH PLAIN LOGIN CRAM-MD5\nS: 250 SIZE 100\n"
                   "C: AUTH CRAM-MD5\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse +
           "\nS: 504 5.5.4 no\n"
           "C: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\nS: 538 5.7.11 no\n"
           "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: dGlt\nS: 334 UGFzc3dvcmQ6\n"
           "C: dGFuc3RhYWZ0YW5zdGFhZg==\nS: 235 2.7.0 ok\n",
       true},
      // A server may offer CRAM-MD5 without the passwords to check it: one more attempt, with
      // a mechanism the server checks against what it stores.
      {"credentials refused to CRAM-MD5: PLAIN once more, then the login ends", "tim",
       "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250 AUTH CRAM-MD5 PLAIN LOGIN\nC: AUTH CRAM-MD5\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse +
           "\nS: 535 5.7.8 Error: authentication failed: authentication failure\n"
           "C: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\n"
           "S: 535 5.7.8 Error: authentication failed: authentication failure\n",
       false},
      {"credentials refused to CRAM-MD5, then a temporary failure: two attempts", "tim",
       "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250 AUTH CRAM-MD5 PLAIN LOGIN\nC: AUTH CRAM-MD5\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse +
           "\nS: 535 5.7.8 Error: authentication failed: authentication failure\n"
           "C: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\n"
           "S: 454 4.7.0 Temporary authentication failure\n",
       false},
      {"credentials refused to CRAM-MD5, then a mechanism refusal: still two attempts", "tim",
       "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250 AUTH CRAM-MD5 PLAIN LOGIN\nC: AUTH CRAM-MD5\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse +
           "\nS: 535 5.7.8 no\nC: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\nS: 504 5.5.4 no\n",
       false},
      {"5.7.8 with another code ends the login too", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\nS: 550 5.7.8 no\n", false},
      {"plain 535 without an enhanced code ends it", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\n"
       "S: 535 Incorrect authentication data\n",
       false},
      {"a temporary failure ends it", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\n"
       "S: 454 4.7.0 Temporary authentication failure\n",
       false},
      {"another enhanced refusal ends it", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\nS: 535 5.7.0 no\n", false},
      {"a 5xx without an enhanced code goes on", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\nS: 501 what\n"
       "C: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 334 y\nC: cA==\nS: 235 ok\n",
       true},
      {"CRAM-MD5 accepted: nothing else tried", "tim", "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250 AUTH LOGIN PLAIN CRAM-MD5\nC: AUTH CRAM-MD5\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse + "\nS: 235 ok\n",
       true},
      {"challenge over a multi-line 334: only the last line is decoded", "tim", "tanstaaftanstaaf",
       std::string("S: 250-mx\nS: 250 AUTH CRAM-MD5\nC: AUTH CRAM-MD5\nS: 334-Zm9vYmFy\nS: 334 ") +
           kChallenge + "\nC: " + kCramResponse + "\nS: 235 ok\n",
       true},
      {"only the old AUTH= form", "tim", "tanstaaftanstaaf",
       "S: 250-mx\nS: 250 AUTH=LOGIN\nC: AUTH LOGIN\nS: 334 x\nC: dGlt\nS: 334 y\nC: "
       "dGFuc3RhYWZ0YW5zdGFhZg==\nS: 235 ok\n",
       true},
      {"lower-case capability", "tim", "tanstaaftanstaaf",
       "S: 250-mx\nS: 250 auth plain\nC: AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\nS: 235 ok\n",
       true},
      {"empty user name still authenticates", "", "pw",
       "S: 250-mx\nS: 250 AUTH PLAIN\nC: AUTH PLAIN AABwdw==\nS: 235 ok\n", true},
      {"empty password in LOGIN is an empty line", "u", "",
       "S: 250-mx\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 334 y\nC: \nS: 235 ok\n",
       true},
      {"LOGIN stops at a refused user name", "u", "",
       "S: 250-mx\nS: 250 AUTH LOGIN\nC: AUTH LOGIN\nS: 334 x\nC: dQ==\nS: 535 no\n", false},
      {"refused everywhere: session still opens", "u", "p",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN\nC: AUTH PLAIN AHUAcA==\nS: 534 5.7.9 no\nC: AUTH "
       "LOGIN\nS: 504 no\n",
       false},
      {"no credentials: no AUTH even when offered", "", "",
       "S: 250-mx\nS: 250 AUTH PLAIN LOGIN CRAM-MD5\n", false},
      {"credentials but AUTH not offered", "u", "p", "S: 250-mx\nS: 250 SIZE 5\n", false},
      {"unknown mechanisms only", "u", "p", "S: 250-mx\nS: 250 AUTH GSSAPI XOAUTH2\n", false},
      {"line break in the password: nothing sent", "u", "p\r\nQUIT",
       "S: 250-mx\nS: 250 AUTH CRAM-MD5 PLAIN LOGIN\n", false},
      {"NUL in the user name: nothing sent", std::string("u\0v", 3), "p",
       "S: 250-mx\nS: 250 AUTH PLAIN\n", false},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(kGreetEhlo + c.script);
    auto smtp = ClientFor(server);
    smtp->UserName = c.user;
    smtp->Password = c.password;
    // Expected for refused logins too: a caller that needs authentication must look at AuthDone()
    // as well.
    EXPECT_TRUE(smtp->OpenSession());
    EXPECT_EQ(smtp->AuthDone(), c.authDone);
    // The client goes first, so that the server is judged when nothing more can be sent to it.
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    // Catches a client that stops early, leaving part of the script unused.
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

// PLAIN is the only mechanism offered, so no later reply can replace the 535 before it is read.
TEST(SMTPAuth, RefusedExchangeKeepsTheRefusingReply) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250-mx\nS: 250 AUTH PLAIN\nC: AUTH PLAIN AHUAcA==\nS: 535 5.7.8 "
                        "Authentication credentials invalid\n");
  auto smtp = ClientFor(server);
  smtp->UserName = "u";
  smtp->Password = "p";
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_EQ(smtp->ResultCode(), 535);
  // The class digit 5 supplies the words before the dash; the detail after it stays empty.
  EXPECT_EQ(smtp->EnhancedStatusText(), "Permanent Failure-");  // key "7.8" is not in the table
  EXPECT_EQ(smtp->EnhCode1(), 5);
  EXPECT_EQ(smtp->EnhCode2(), 7);
  EXPECT_EQ(smtp->EnhCode3(), 8);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

// The script ends with the EHLO reply, so the client has to reject "u\n" by itself, before any
// AUTH command goes out.
TEST(SMTPAuth, LineBreakInCredentialsIsReportedInTheResult) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250-mx\nS: 250 AUTH LOGIN\n");
  auto smtp = ClientFor(server);
  smtp->UserName = "u\n";
  smtp->Password = "p";
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->AuthDone());
  // Zero, not the 250 that answered EHLO: the error was found locally and no server reply stands
  // behind it.
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_NE(smtp->ResultString().find("user name or password contains CR, LF or NUL"),
            std::string::npos);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

}  // namespace
}  // namespace qvx::test
