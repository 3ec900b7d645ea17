#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/blocksocket.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

struct SessionCase {
  const char* name;
  std::string script;
  std::string user, password;
  bool autoTls = false;
  bool fullSsl = false;
  bool opened;
  bool esmtp;
  std::vector<std::string> caps;
  bool esmtpSize = false;
  int maxSize = 0;
  int resultCode;
};

// The script's C: lines pin every command; Unconsumed() shows nothing else was sent.
TEST(SMTPSession, OpenSessionScenarios) {
  const SessionCase cases[] = {
      {"multi-line EHLO with SIZE",
       std::string(kGreetEhlo) + "S: 250-mx.test hello\nS: 250-SIZE 1000\nS: 250 8BITMIME\n",
       "", "", false, false, true, true, {"SIZE 1000", "8BITMIME"}, true, 1000, 250},
      {"EHLO 502 falls back to HELO; no AUTH, no SIZE even with credentials",
       std::string(kGreetEhlo) + "S: 502 5.5.1 unknown\nC: HELO client.test\nS: 250 mx.test\n",
       "user", "pw", false, false, true, false, {}, false, 0, 250},
      {"EHLO and HELO refused",
       std::string(kGreetEhlo) + "S: 502 no\nC: HELO client.test\nS: 501 no either\n",
       "", "", false, false, false, false, {}, false, 0, 501},
      {"single-line EHLO: no capabilities, no AUTH attempt",
       std::string(kGreetEhlo) + "S: 250 mx.test\n",
       "user", "pw", false, false, true, true, {}, false, 0, 250},
      {"SIZE without a number",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 SIZE\n",
       "", "", false, false, true, true, {"SIZE"}, true, 0, 250},
      {"SIZE with garbage",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 SIZE 12ab\n",
       "", "", false, false, true, true, {"SIZE 12ab"}, true, 0, 250},
      {"lower-case size capability",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 size 2000\n",
       "", "", false, false, true, true, {"size 2000"}, true, 2000, 250},
      {"greeting 554 ends after one read, nothing sent",
       "S: 554 5.3.2 go away\neof\n",
       "", "", false, false, false, true, {}, false, 0, 554},
      {"STARTTLS answered 454",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 454 4.7.0 not now\n",
       "", "", true, false, false, true, {"STARTTLS"}, false, 0, 454},
      {"STARTTLS answered 220, handshake without a TLS library fails",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go ahead\n",
       "", "", true, false, false, true, {"STARTTLS"}, false, 0, 220},
      {"AutoTLS without STARTTLS offered goes on in plain text",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 SIZE 5\n",
       "", "", true, false, true, true, {"SIZE 5"}, true, 5, 250},
      // Unconsumed() stays empty: no AUTH byte leaves the client.
      {"AutoTLS, STARTTLS not offered, credentials set: stops before AUTH",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 AUTH PLAIN LOGIN\n",
       "user", "pw", true, false, false, true, {"AUTH PLAIN LOGIN"}, false, 0, 0},
      {"AutoTLS, HELO only, credentials set: fails after HELO",
       std::string(kGreetEhlo) + "S: 502 5.5.1 unknown\nC: HELO client.test\nS: 250 mx.test\n",
       "", "pw", true, false, false, false, {}, false, 0, 0},
      {"STARTTLS offered but not wanted",
       std::string(kGreetEhlo) + "S: 250-mx.test\nS: 250 STARTTLS\n",
       "", "", false, false, true, true, {"STARTTLS"}, false, 0, 250},
      {"FullSSL with AutoTLS: TLS before the greeting, no STARTTLS, nothing sent",
       "eof\n", "", "", true, true, false, true, {}, false, 0, 0},
      {"greeting and EHLO reply in one write",
       "S: 220 mx.test\nS: 250-mx.test\nS: 250 SIZE 10\nC: EHLO client.test\n",
       "", "", false, false, true, true, {"SIZE 10"}, true, 10, 250},
      {"LF, CR and LF CR line ends",
       "S= 220 mx.test\\n\nC: EHLO client.test\nS= 250-mx.test\\r250-SIZE 7\\n\\r250 HELP\\r\\n\n",
       "", "", false, false, true, true, {"SIZE 7", "HELP"}, true, 7, 250},
      {"garbage greeting",
       "S: hello there\neof\n", "", "", false, false, false, true, {}, false, 0, 0},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_FALSE(smtp->AuthDone());
    EXPECT_EQ(smtp->ResultCode(), c.resultCode);
    smtp.reset();  // closes the connection, so the script's final wait ends
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
    EXPECT_EQ(server.Unconsumed(), "");
  }
}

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
  smtp.SystemName = "client.test";
  {
    FakeSmtpServer first(std::string(kGreetEhlo) + "S: 250-mx\nS: 250 SIZE 99\neof\n");
    smtp.TargetPort = first.PortText();
    ASSERT_TRUE(smtp.OpenSession());
    EXPECT_EQ(smtp.MaxSize(), 99);
    FakeSmtpServer second(std::string(kGreetEhlo) + "S: 250 mx\n");
    smtp.TargetPort = second.PortText();
    ASSERT_TRUE(smtp.OpenSession());
    EXPECT_TRUE(first.Finish()) << first.ProblemText();
    EXPECT_FALSE(smtp.ESMTPSize());
    EXPECT_EQ(smtp.MaxSize(), 0);
    EXPECT_TRUE(smtp.ESMTPcap().Empty());
    smtp.Sock().CloseConnection();
    EXPECT_TRUE(second.Finish()) << second.ProblemText();
  }
}

TEST(SMTPSession, FindCapabilityComparesThePrefixWithoutCase) {
  FakeSmtpServer server(std::string(kGreetEhlo) +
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
  int size;
  std::string expectedMailFrom;
};

TEST(SMTPSession, DeclareSenderAddsSizeOnlyWhenOfferedAndPositive) {
  const CommandCase cases[] = {
      {"offered, positive", true, 1234, "MAIL FROM:<a@x> SIZE=1234"},
      {"offered, zero", true, 0, "MAIL FROM:<a@x>"},
      {"offered, negative", true, -5, "MAIL FROM:<a@x>"},
      {"not offered", false, 1234, "MAIL FROM:<a@x>"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(std::string(kGreetEhlo) + (c.sizeOffered ? "S: 250-mx\nS: 250 SIZE\n" : "S: 250 mx\n") +
                          "C: " + c.expectedMailFrom + "\nS: 250 2.1.0 ok\n");
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_TRUE(smtp->DeclareSender("a@x", c.size));
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
}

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
  const std::string bad[] = {"a@x\r\nRCPT TO:<evil@x>", "a@x\n", "a@x\r", std::string("a@x\0b", 5)};
  for (const std::string& value : bad) {
    SCOPED_TRACE(testing::PrintToString(value));
    FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\nC: MAIL FROM:<ok@x>\nS: 250 ok\nC: RCPT TO:<ok@y>\nS: 250 ok\n");
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->OpenSession());
    EXPECT_FALSE(smtp->DeclareSender(value, 0));
    EXPECT_EQ(smtp->ResultCode(), 0);
    EXPECT_EQ(smtp->EnhCode1() + smtp->EnhCode2() + smtp->EnhCode3(), 0);
    EXPECT_NE(smtp->ResultString().find("sender address contains CR, LF or NUL"), std::string::npos);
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
  smtp->Sock().OnStatus = [&](TBlockSocket* sender, THookSocketReason reason, const std::string&) {
    if (reason != HR_SocketClose) return;
    const auto* owner = static_cast<const TSMTPSend*>(sender->Owner);
    seenReply.assign(owner->FullResult().begin(), owner->FullResult().end());
    seenCaps.assign(owner->ESMTPcap().begin(), owner->ESMTPcap().end());
  };
  smtp.reset();
  EXPECT_EQ(seenReply, (std::vector<std::string>{"250-mx", "250 SIZE 99"}));
  EXPECT_EQ(seenCaps, (std::vector<std::string>{"SIZE 99"}));
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

TEST(SMTPSession, CloseSessionSendsQuitAndCloses) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\nC: QUIT\nS: 221 2.0.0 bye\neof\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_TRUE(smtp->CloseSession());
  EXPECT_EQ(smtp->Sock().SocketHandle(), kInvalidSocket);
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

}  // namespace
}  // namespace qvx::test
