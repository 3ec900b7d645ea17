#pragma once

// Scripts for the fake SMTP server that several test programs share.

namespace qvx::test {

// A server that takes one mail from from@example.test to to@example.test.
inline constexpr const char* kAcceptOneMail = R"(
S: 220 fake.test ESMTP
C* EHLO
S: 250 fake.test
C* MAIL FROM:<from@example.test>
S: 250 2.1.0 Sender ok
C: RCPT TO:<to@example.test>
S: 250 2.1.5 Recipient ok
C: DATA
S: 354 Go ahead
data
S: 250 2.0.0 Queued
C: QUIT
S: 221 2.0.0 Bye
eof
)";

}  // namespace qvx::test
