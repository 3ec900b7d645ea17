#pragma once

// Scripts for the fake SMTP server (its language: fake_smtp_server.h) that several test programs
// share, and the named pieces they are built from. A piece is whole script lines; a test joins
// pieces around the lines its case is about, so the script reads as the conversation it plays.
// The pieces keep, byte for byte, the three wordings the tests are written in: fake_test answers
// as a production server words its replies, fake tersely, mx (the one-line scripts) tersest.

#include <string>
#include <string_view>

namespace qvx::test {

// The greeting of `host`, the client's EHLO (any name) and its reply: "250 <host>" alone, or
// with a `keyword` "250-<host>" and "250 <keyword>".
inline std::string GreetEhlo(std::string_view host, std::string_view keyword = {}) {
  const std::string name(host);
  std::string script = "S: 220 " + name + " ESMTP\nC* EHLO\n";
  if (keyword.empty()) return script + "S: 250 " + name + "\n";
  return script + "S: 250-" + name + "\nS: 250 " + std::string(keyword) + "\n";
}

// QUIT accepted, then the client closes (the fake and mx wordings).
inline const std::string kQuitOk = "C: QUIT\nS: 221 bye\neof\n";

namespace fake_test {

// MAIL FROM:<from@example.test> accepted.
inline const std::string kMailFromOk = "C* MAIL FROM:<from@example.test>\nS: 250 2.1.0 Sender ok\n";
// DATA and the message accepted.
inline const std::string kDataOk = "C: DATA\nS: 354 Go ahead\ndata\nS: 250 2.0.0 Queued\n";
// QUIT accepted, then the client closes.
inline const std::string kQuitOk = "C: QUIT\nS: 221 2.0.0 Bye\neof\n";
// One mail from from@example.test to to@example.test accepted, up to the close.
inline const std::string kAcceptingTail =
    kMailFromOk + "C: RCPT TO:<to@example.test>\nS: 250 2.1.5 Recipient ok\n" + kDataOk + kQuitOk;

}  // namespace fake_test

namespace fake {

// DATA and the message accepted.
inline const std::string kDataOk = "C: DATA\nS: 354 go ahead\ndata\nS: 250 queued\n";

}  // namespace fake

namespace mx {

// The greeting, the client's EHLO and the first line of a longer reply (the test adds the rest).
inline const std::string kEhlo = "S: 220 mx\nC* EHLO \nS: 250-mx\n";
// DATA and the message accepted.
inline const std::string kDataOk = "C: DATA\nS: 354 go\ndata\nS: 250 2.0.0 queued\n";
// kQuitOk with an enhanced status code.
inline const std::string kQuitOkCoded = "C: QUIT\nS: 221 2.0.0 bye\neof\n";

}  // namespace mx

// A server that takes one mail from from@example.test to to@example.test.
inline const std::string kAcceptOneMail = "\n" + GreetEhlo("fake.test") + fake_test::kAcceptingTail;

}  // namespace qvx::test
