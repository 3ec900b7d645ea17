/*
 * Runs the client against scripted fake servers and checks how a session opens, carries its
 * envelope commands and ends. A test writes a script of server replies (S:) and expected client
 * commands (C:), takes a client already set up for that server, calls it and compares the state
 * the replies left behind. What EHLO announced decides later steps: SIZE and SMTPUTF8 on MAIL
 * FROM, STARTTLS and AUTH while opening. The order at the end matters: client state is read first,
 * then the connection is closed, usually by freeing the client, and only then is the server asked
 * whether its script was met.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcpsocket.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"
#include "tests/support/smtp_scenarios.h"

namespace qvx::test {
namespace {

// Rows name what differs from a plain session that opens over ESMTP without capabilities.
struct SessionCase {
  const char* name = "";
  std::string script = {};
  std::string user = {}, password = {};
  bool autoTls = false;
  bool fullSsl = false;
  bool opened = true;
  // Stays true when the session ends before EHLO is answered, as with the 554 greeting; in these
  // rows only a refused EHLO makes it false.
  bool esmtp = true;
  // The EHLO reply's lines after the first, without code and separator, in the server's order and
  // case: "250-SIZE 1000" becomes "SIZE 1000". A one-line EHLO reply or a fallback to HELO leaves
  // it empty.
  std::vector<std::string> caps = {};
  // Separate from maxSize because the keyword counts without a usable number: "SIZE" and "SIZE
  // 12ab" both give true here and a maximum of 0.
  bool esmtpSize = false;
  int maxSize = 0;
  // The code of the last reply read, which is the EHLO or HELO reply in a plain session. It is 0
  // when no valid reply was read, or when the client itself refuses to go on, as before AUTH
  // without TLS.
  int resultCode = 250;
};

// The script's C: lines pin every command; Unconsumed() shows nothing else was sent.
TEST(SMTPSession, OpenSessionScenarios) {
  const std::string greetEhlo = kGreetEhlo;
  // Two rows need a closer look. After STARTTLS is answered 220 the failed handshake brings no
  // further reply, so the code stays 220 although opening fails. In the row of mixed line ends the
  // EHLO reply is split at CR, at LF CR and at CR LF into three lines; LF CR has to count as one
  // break, since an empty line between would end the reply before HELP is read.
  const SessionCase cases[] = {
      {.name = "multi-line EHLO with SIZE",
       .script = greetEhlo + "S: 250-mx.test hello\nS: 250-SIZE 1000\nS: 250 8BITMIME\n",
       .caps = {"SIZE 1000", "8BITMIME"},
       .esmtpSize = true,
       .maxSize = 1000},
      {.name = "EHLO 502 falls back to HELO; no AUTH, no SIZE even with credentials",
       .script = greetEhlo + "S: 502 5.5.1 unknown\nC: HELO client.test\nS: 250 mx.test\n",
       .user = "user",
       .password = "pw",
       .esmtp = false},
      {.name = "EHLO and HELO refused",
       .script = greetEhlo + "S: 502 no\nC: HELO client.test\nS: 501 no either\n",
       .opened = false,
       .esmtp = false,
       .resultCode = 501},
      {.name = "single-line EHLO: no capabilities, no AUTH attempt",
       .script = greetEhlo + "S: 250 mx.test\n",
       .user = "user",
       .password = "pw"},
      {.name = "SIZE without a number",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 SIZE\n",
       .caps = {"SIZE"},
       .esmtpSize = true},
      {.name = "SIZE with garbage",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 SIZE 12ab\n",
       .caps = {"SIZE 12ab"},
       .esmtpSize = true},
      {.name = "lower-case size capability",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 size 2000\n",
       .caps = {"size 2000"},
       .esmtpSize = true,
       .maxSize = 2000},
      {.name = "greeting 554 ends after one read, nothing sent",
       .script = "S: 554 5.3.2 go away\neof\n",
       .opened = false,
       .resultCode = 554},
      {.name = "STARTTLS answered 454",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 454 4.7.0 not now\n",
       .autoTls = true,
       .opened = false,
       .caps = {"STARTTLS"},
       .resultCode = 454},
      {.name = "STARTTLS answered 220, handshake without a TLS library fails",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\n",
       .autoTls = true,
       .opened = false,
       .caps = {"STARTTLS"},
       .resultCode = 220},
      {.name = "AutoTLS without STARTTLS offered goes on in plain text",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 SIZE 5\n",
       .autoTls = true,
       .caps = {"SIZE 5"},
       .esmtpSize = true,
       .maxSize = 5},
      // Unconsumed() stays empty: no AUTH byte leaves the client.
      {.name = "AutoTLS, STARTTLS not offered, credentials set: stops before AUTH",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 AUTH PLAIN LOGIN\n",
       .user = "user",
       .password = "pw",
       .autoTls = true,
       .opened = false,
       .caps = {"AUTH PLAIN LOGIN"},
       .resultCode = 0},
      // HELO offers no AUTH: nothing of the credentials can go, so the session goes on.
      {.name = "AutoTLS, HELO only, credentials set: goes on in plain text, no AUTH",
       .script = greetEhlo + "S: 502 5.5.1 unknown\nC: HELO client.test\nS: 250 mx.test\n",
       .password = "pw",
       .autoTls = true,
       .esmtp = false},
      {.name = "STARTTLS offered but not wanted",
       .script = greetEhlo + "S: 250-mx.test\nS: 250 STARTTLS\n",
       .caps = {"STARTTLS"}},
      {.name = "FullSSL with AutoTLS: TLS before the greeting, no STARTTLS, nothing sent",
       .script = "eof\n",
       .autoTls = true,
       .fullSsl = true,
       .opened = false,
       .resultCode = 0},
      {.name = "greeting and EHLO reply in one write",
       .script = "S: 220 mx.test\nS: 250-mx.test\nS: 250 SIZE 10\nC: EHLO client.test\n",
       .caps = {"SIZE 10"},
       .esmtpSize = true,
       .maxSize = 10},
      {.name = "LF, CR and LF CR line ends",
       .script = "S= 220 mx.test\\n\nC: EHLO client.test\n"
                 "S= 250-mx.test\\r250-SIZE 7\\n\\r250 HELP\\r\\n\n",
       .caps = {"SIZE 7", "HELP"},
       .esmtpSize = true,
       .maxSize = 7},
      {.name = "garbage greeting",
       .script = "S: hello there\neof\n",
       .opened = false,
       .resultCode = 0},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Server and client are new for each row, so no capability or reply code can carry over from
    // the row before.
    FakeSmtpServer server(c.script);
    auto smtp = ClientFor(server);
    smtp->UserName = c.user;
    smtp->Password = c.password;
    smtp->AutoTLS = c.autoTls;
    smtp->FullSSL = c.fullSsl;
    EXPECT_EQ(smtp->OpenSession(), c.opened);
    EXPECT_EQ(smtp->ESMTP(), c.esmtp);
    EXPECT_EQ(smtp->ESMTPcap().Items(), c.caps);
    EXPECT_EQ(smtp->ESMTPSize(), c.esmtpSize);
    EXPECT_EQ(smtp->MaxSize(), c.maxSize);
    // Holds for all rows, those with credentials included: none of the scripts contains an AUTH
    // exchange.
    EXPECT_FALSE(smtp->AuthDone());
    EXPECT_EQ(smtp->ResultCode(), c.resultCode);
    smtp.reset();  // closes the connection, so the script's final wait ends
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

// The failure shows only in the socket's error code. No reply was read, so the reply code and the
// three enhanced codes must be 0 and not look like an answer from a server.
TEST(SMTPSession, UnreachableServerLeavesTheFreshReplyState) {
  TSMTPSend smtp;
  smtp.TargetHost = "127.0.0.1";
  smtp.TargetPort = std::to_string(UnusedLoopbackPort());
  EXPECT_FALSE(smtp.OpenSession());
  EXPECT_NE(smtp.Sock().LastErrorCode(), 0);
  EXPECT_EQ(smtp.ResultCode(), 0);
  EXPECT_EQ(smtp.EnhCode1(), 0);
  EXPECT_EQ(smtp.EnhCode2(), 0);
  EXPECT_EQ(smtp.EnhCode3(), 0);
}

// Pins what a caller gets without setting anything. Timeout is in milliseconds, so 60000 is one
// minute. With RaiseExcept off, socket failures are reported through return values and
// LastErrorCode. Owner has to point back to the client because socket hooks reach the client
// through it.
TEST(SMTPSession, ConstructionDefaults) {
  TSMTPSend smtp;
  EXPECT_EQ(smtp.TargetHost, "127.0.0.1");
  EXPECT_EQ(smtp.TargetPort, "25");
  EXPECT_EQ(smtp.IPInterface, "0.0.0.0");
  EXPECT_EQ(smtp.Timeout, 60000);
  EXPECT_EQ(smtp.SystemName, smtp.Sock().LocalHostName());
  EXPECT_FALSE(smtp.SystemName.empty());
  EXPECT_FALSE(smtp.AutoTLS);
  EXPECT_FALSE(smtp.FullSSL);
  EXPECT_TRUE(smtp.Sock().ConvertLineEnd);
  EXPECT_EQ(smtp.Sock().Owner, &smtp);
  EXPECT_FALSE(smtp.Sock().RaiseExcept);
}

// The session can be opened again on the same object: the old connection is dropped first and
// the session state is reset.
TEST(SMTPSession, OpenSessionAgainStartsAFreshSession) {
  TSMTPSend smtp;
  smtp.TargetHost = "127.0.0.1";
  smtp.Timeout = 2000;
  // The name goes out in EHLO, so it has to match the one the scripted greeting expects.
  smtp.SystemName = "client.test";
  {
    // The final eof step waits for the client to close. Nothing here closes this connection by
    // hand, so first.Finish() can succeed only if the second OpenSession drops it.
    FakeSmtpServer first(std::string(kGreetEhlo) + "S: 250-mx\nS: 250 SIZE 99\neof\n");
    smtp.TargetPort = first.PortText();
    ASSERT_TRUE(smtp.OpenSession());
    EXPECT_EQ(smtp.MaxSize(), 99);
    FakeSmtpServer second(std::string(kGreetEhlo) + "S: 250 mx\n");
    smtp.TargetPort = second.PortText();
    ASSERT_TRUE(smtp.OpenSession());
    EXPECT_TRUE(first.Finish()) << first.ProblemText();
    // The second server answers EHLO with a single line, so the 99 and the capability list of the
    // first session would show here if they were not reset.
    EXPECT_FALSE(smtp.ESMTPSize());
    EXPECT_EQ(smtp.MaxSize(), 0);
    EXPECT_TRUE(smtp.ESMTPcap().Empty());
    // The client outlives this block, so the connection is closed by hand where other tests free
    // the client.
    smtp.Sock().CloseConnection();
    EXPECT_TRUE(second.Finish()) << second.ProblemText();
  }
}

// The trailing character of the prefix matters: "AUTH " skips the earlier "auth=login" line and
// finds "Auth Plain Login", while "AUTH=" finds the former. The whole line comes back in the
// server's own case. An empty prefix would match any line, yet it gives an empty result, the same
// as a keyword that is not there.
TEST(SMTPSession, FindCapabilityComparesThePrefixWithoutCase) {
  FakeSmtpServer server(
      std::string(kGreetEhlo) +
      "S: 250-mx\nS: 250-auth=login\nS: 250-Auth Plain Login\nS: 250-size 1000\nS: 250 8BITMIME\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_EQ(smtp->FindCapability("SIZE"), "size 1000");
  EXPECT_EQ(smtp->FindCapability("AUTH "), "Auth Plain Login");
  EXPECT_EQ(smtp->FindCapability("AUTH="), "auth=login");
  EXPECT_EQ(smtp->FindCapability("8bit"), "8BITMIME");
  EXPECT_EQ(smtp->FindCapability("STARTTLS"), "");
  EXPECT_EQ(smtp->FindCapability(""), "");
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

struct CommandCase {
  const char* name;
  bool sizeOffered;
  // The message size handed to DeclareSender; zero or less means that no SIZE parameter is sent,
  // even if the server offers it.
  int size;
  std::string expectedMailFrom;
};

TEST(SMTPSession, DeclareSenderAddsSizeOnlyWhenOfferedAndPositive) {
  const CommandCase cases[] = {
      {.name = "offered, positive",
       .sizeOffered = true,
       .size = 1234,
       .expectedMailFrom = "MAIL FROM:<a@x> SIZE=1234"},
      {.name = "offered, zero",
       .sizeOffered = true,
       .size = 0,
       .expectedMailFrom = "MAIL FROM:<a@x>"},
      {.name = "offered, negative",
       .sizeOffered = true,
       .size = -5,
       .expectedMailFrom = "MAIL FROM:<a@x>"},
      {.name = "not offered",
       .sizeOffered = false,
       .size = 1234,
       .expectedMailFrom = "MAIL FROM:<a@x>"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SIZE is offered without a number here, which is enough for the parameter: size 1234 goes out
    // as "SIZE=1234" although no maximum is known.
    FakeSmtpServer server(std::string(kGreetEhlo) +
                          (c.sizeOffered ? "S: 250-mx\nS: 250 SIZE\n" : "S: 250 mx\n") +
                          "C: " + c.expectedMailFrom + "\nS: 250 2.1.0 ok\n");
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_TRUE(smtp->DeclareSender("a@x", c.size));
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
}

// An address outside ASCII: SMTPUTF8 on MAIL FROM where offered (after SIZE); where not,
// nothing is sent and the refusal names the address.
TEST(SMTPSession, DeclareSenderWithAnAddressThatNeedsSmtpUtf8) {
  // The two escaped bytes are one UTF-8 character. The second escape ends at "r" because that is
  // not a hex digit.
  const std::string address = "j\xC3\xB6rg@example.test";
  for (const bool offered : {true, false}) {
    SCOPED_TRACE(offered ? "offered" : "not offered");
    // The keyword is offered in lower case and must still be recognised, while the client sends it
    // in upper case. Without the offer the script ends at the EHLO reply, so a MAIL FROM sent
    // anyway would show up as unconsumed.
    FakeSmtpServer server(
        std::string(kGreetEhlo) + "S: 250-mx\nS: 250-SIZE\nS: 250 " +
        (offered ? "smtputf8" : "8BITMIME") + "\n" +
        (offered ? "C: MAIL FROM:<a@x> SIZE=12 SMTPUTF8\nS: 250 2.1.0 ok\n" : ""));
    auto smtp = ClientFor(server);
    // The sender passed below is plain ASCII. It is this field that makes the client ask for
    // SMTPUTF8, so an address other than the sender can require it.
    smtp->Utf8Address = address;
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_EQ(smtp->SmtpUtf8Offered(), offered);
    EXPECT_EQ(smtp->DeclareSender("a@x", 12), offered);
    if (!offered) {
      EXPECT_EQ(smtp->ResultCode(), 0);
      EXPECT_EQ(smtp->ResultString(), SmtpUtf8Refusal(address));
      // The address can be read back out of the refusal text, so the wording and its parser have
      // to change together. Another refusal, as checked after the loop, gives an empty string.
      EXPECT_EQ(SmtpUtf8RefusedAddress(smtp->ResultString()), address);
    }
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
  EXPECT_EQ(SmtpUtf8RefusedAddress("Command not sent: the sender address contains CR, LF or NUL"),
            "");
}

// The client puts the sender between "<" and ">" as it stands, spaces and inner brackets included,
// and an empty sender becomes "<>". The size of 10 does not appear because this server offers no
// SIZE. A 251 reply accepts a recipient just as 250 does, and a refused sender does not stop the
// next one.
TEST(SMTPSession, SenderAndRecipientGoOutUnchanged) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
                        "S: 250 mx\n"
                        "C: MAIL FROM:< Jan <a@x> >\nS: 553 5.1.8 bad sender\n"
                        "C: MAIL FROM:<>\nS: 250 ok\n"
                        "C: RCPT TO:<b@y>\nS: 251 will forward\n"
                        "C: RCPT TO:<c@y>\nS: 550 5.1.1 unknown\n"
                        "C: QUIT\nS: 250 bye\neof\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_FALSE(smtp->DeclareSender(" Jan <a@x> ", 10));
  EXPECT_EQ(smtp->EnhCode3(), 8);
  EXPECT_TRUE(smtp->DeclareSender("", 10));
  EXPECT_TRUE(smtp->AddRecipient("b@y"));
  EXPECT_FALSE(smtp->AddRecipient("c@y"));
  EXPECT_EQ(smtp->ResultString(), "550 5.1.1 unknown");
  EXPECT_FALSE(smtp->CloseSession());  // 250 is not 221; the connection is closed anyway
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

// Outside text never carries a line break into a command: the value is refused, nothing is sent
// for it, and the session stays usable.
TEST(SMTPSession, LineBreaksAndNulInCommandValuesAreRefused) {
  // The last value needs its length of 5 spelled out: built from the literal alone, the string
  // would stop at the NUL and be the harmless "a@x".
  const std::string bad[] = {"a@x\r\nRCPT TO:<evil@x>", "a@x\n", "a@x\r", std::string("a@x\0b", 5)};
  for (const std::string& value : bad) {
    SCOPED_TRACE(testing::PrintToString(value));
    FakeSmtpServer server(
        std::string(kGreetEhlo) +
        "S: 250 mx\nC: MAIL FROM:<ok@x>\nS: 250 ok\nC: RCPT TO:<ok@y>\nS: 250 ok\n");
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_FALSE(smtp->DeclareSender(value, 0));
    // The 250 from EHLO must not remain after a refusal, or a caller looking at the code would
    // take the value as accepted.
    EXPECT_EQ(smtp->ResultCode(), 0);
    EXPECT_EQ(smtp->EnhCode1() + smtp->EnhCode2() + smtp->EnhCode3(), 0);
    EXPECT_NE(smtp->ResultString().find("sender address contains CR, LF or NUL"),
              std::string::npos);
    EXPECT_TRUE(smtp->DeclareSender("ok@x", 0));
    EXPECT_FALSE(smtp->AddRecipient(value));
    EXPECT_EQ(smtp->ResultCode(), 0);
    EXPECT_NE(smtp->ResultString().find("recipient address"), std::string::npos);
    EXPECT_TRUE(smtp->AddRecipient("ok@y"));
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

// The 220 greeting is read before the name is used, so a code of 0 shows that the refusal replaced
// it. HELO would carry the same name and must not be tried either, which the empty Received()
// confirms.
TEST(SMTPSession, SystemNameWithLineBreakSendsNoGreeting) {
  FakeSmtpServer server("S: 220 mx\neof\n");
  auto smtp = ClientFor(server);
  smtp->SystemName = "client\r\nMAIL FROM:<x>";
  EXPECT_FALSE(smtp->OpenSession());
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_NE(smtp->ResultString().find("system name"), std::string::npos);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Received(), "");
}

// The socket goes first: its closing status event may still read the owner's last reply.
TEST(SMTPSession, DestructionFreesTheSocketBeforeTheReplyLists) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250-mx\nS: 250 SIZE 99\neof\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  std::vector<std::string> seenReply, seenCaps;
  // The hook writes to the two vectors by reference. They are declared after smtp and would be
  // destroyed before it at the end of the test, so the explicit reset below is needed to make the
  // closing event run while they still exist.
  smtp->Sock().OnStatus = [&](TBlockSocket* sender, THookSocketReason reason, const std::string&) {
    if (reason != HR_SocketClose) return;
    const auto* owner = static_cast<const TSMTPSend*>(sender->Owner);
    // Copies are taken because the lists are gone once the client has been freed.
    seenReply.assign(owner->FullResult().begin(), owner->FullResult().end());
    seenCaps.assign(owner->ESMTPcap().begin(), owner->ESMTPcap().end());
  };
  smtp.reset();
  EXPECT_EQ(seenReply, (std::vector<std::string>{"250-mx", "250 SIZE 99"}));
  EXPECT_EQ(seenCaps, (std::vector<std::string>{"SIZE 99"}));
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

TEST(SMTPSession, CloseSessionSendsQuitAndCloses) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\n" + mx::kQuitOkCoded);
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_TRUE(smtp->CloseSession());
  // The client is still alive at this point, so the invalid handle is the work of CloseSession and
  // not of the destructor.
  EXPECT_EQ(smtp->Sock().SocketHandle(), kInvalidSocket);
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

}  // namespace
}  // namespace qvx::test
