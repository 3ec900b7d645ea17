// Delivery status notifications asked for on the envelope (RFC 3461): the parameters on MAIL
// FROM and on each RCPT TO (pipelined or not) when the server offers DSN, nothing of them when
// it does not; and the ENVID made of a Message-ID.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

struct TDsnCase {
  const char* name;
  std::string capabilities;  // the EHLO reply's lines after the first
  std::string mail;          // MAIL FROM as it must go out
  std::vector<std::string> rcpts;
};

TEST(SMTPDsn, ParametersOnlyWhenOffered) {
  const std::string notify = " NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;";
  const TDsnCase cases[] = {
      {"offered: RET, ENVID and each recipient's NOTIFY and ORCPT (xtext)",
       "S: 250-SIZE 100000\nS: 250 DSN\n",
       "MAIL FROM:<from@example.test> SIZE=42 RET=HDRS ENVID=abc+2Bdef@host.test",
       {"RCPT TO:<a+b@example.test>" + notify + "a+2Bb@example.test",
        "RCPT TO:<c@example.test>" + notify + "c@example.test"}},
      {"offered with pipelining: the same commands, in one group",
       "S: 250-PIPELINING\nS: 250 dsn\n",
       "MAIL FROM:<from@example.test> RET=HDRS ENVID=abc+2Bdef@host.test",
       {"RCPT TO:<a+b@example.test>" + notify + "a+2Bb@example.test",
        "RCPT TO:<c@example.test>" + notify + "c@example.test"}},
      {"not offered (DSNX is another keyword): nothing of it",
       "S: 250-SIZE 100000\nS: 250 DSNX\n",
       "MAIL FROM:<from@example.test> SIZE=42",
       {"RCPT TO:<a+b@example.test>", "RCPT TO:<c@example.test>"}},
  };
  for (const TDsnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pipelined = c.capabilities.find("PIPELINING") != std::string::npos;
    std::string script = std::string(kGreetEhlo) + "S: 250-mx.test\n" + c.capabilities +
                         "C: " + c.mail + "\nS: 250 ok\n";
    for (const std::string& rcpt : c.rcpts) script += "C: " + rcpt + "\n";
    for (std::size_t i = 0; i < c.rcpts.size(); ++i) script += "S: 250 ok\n";
    if (!pipelined) {
      // One command and its reply at a time.
      script = std::string(kGreetEhlo) + "S: 250-mx.test\n" + c.capabilities + "C: " + c.mail +
               "\nS: 250 ok\n";
      for (const std::string& rcpt : c.rcpts) script += "C: " + rcpt + "\nS: 250 ok\n";
    }
    script += "C: QUIT\nS: 221 bye\neof\n";
    FakeSmtpServer server(script);
    auto smtp = ClientFor(server);
    smtp->DsnEnvelopeId = DsnEnvelopeIdFor("<abc+def@host.test>");
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_TRUE(smtp->DeclareSender("from@example.test", 42));
    const std::vector<std::string> addresses = {"a+b@example.test", "c@example.test"};
    // Queued together: one send when the server pipelines, one by one when it does not.
    for (const std::string& address : addresses)
      smtp->QueueRecipient(address, [](bool accepted) { EXPECT_TRUE(accepted); });
    EXPECT_TRUE(smtp->SendQueued());
    smtp->CloseSession();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
}

TEST(SMTPDsn, EnvelopeIdOfAMessageId) {
  EXPECT_EQ(DsnEnvelopeIdFor("<1a.2b@example.test>"), "1a.2b@example.test");
  EXPECT_EQ(DsnEnvelopeIdFor("x=y z"), "x+3Dy+20z");
  // At most 100 characters, never cut inside an escape.
  EXPECT_EQ(DsnEnvelopeIdFor(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(DsnEnvelopeIdFor(std::string(99, 'a') + "+"), std::string(99, 'a'));
  EXPECT_EQ(DsnEnvelopeIdFor(std::string(98, 'a') + "+b"), std::string(98, 'a'));
  EXPECT_EQ(DsnEnvelopeIdFor(std::string(97, 'a') + "+bc"), std::string(97, 'a') + "+2B");
}

}  // namespace
}  // namespace qvx::test
