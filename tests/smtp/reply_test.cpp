#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcpsocket.h"
#include "smtp/reply_parse.h"
#include "smtp/smtpsend.h"
#include "tests/smtp/smtp_fixture.h"

namespace qvx::test {
namespace {

struct EnhancedCase {
  // The whole reply line; the enhanced code is looked for after the three digits and their
  // separator, which may be a space or a dash.
  std::string line;
  int c1, c2, c3;
};

// A part of up to three digits counts, so 4.7.123 is read while 4.7.1234 clears all three numbers.
// A class of two digits, or 0, also clears them. Letters in the later parts only turn those into
// 0: "5.a.b" gives 5, 0, 0.
TEST(SMTPReply, ParseEnhancedStatus) {
  const EnhancedCase cases[] = {
      {"250 OK", 0, 0, 0},
      {"550 5.1.1 User unknown", 5, 1, 1},
      {"250 2.0.0", 2, 0, 0},
      {"250 5", 5, 5, 5},  // each TextAfter without a "." gives the whole text back
      {"250 25.1.1 x", 0, 0, 0},
      {"451 4.7.123 x", 4, 7, 123},
      {"451 4.7.1234 x", 0, 0, 0},
      {"451 4.1234.1 x", 0, 0, 0},
      {"550 5.1.10 x", 5, 1, 10},
      {"550 5.a.b x", 5, 0, 0},
      {"550 0.1.1 x", 0, 0, 0},
      {"550 5..1 x", 0, 0, 0},
      {"550 5.1. x", 5, 1, 0},
      {"550  5 . 1 . 1", 5, 1, 1},
      {"550-5.2.2 full", 5, 2, 2},
      {"550", 0, 0, 0},
      {"", 0, 0, 0},
  };
  // One client serves all the cases, so numbers left over from an earlier line would show up.
  TSMTPSend smtp;
  for (const EnhancedCase& c : cases) {
    SCOPED_TRACE(c.line);
    const TEnhancedCode code = ParseEnhancedCode(c.line);
    EXPECT_EQ(code.Class, c.c1);
    EXPECT_EQ(code.Subject, c.c2);
    EXPECT_EQ(code.Detail, c.c3);
    smtp.ParseEnhancedStatus("550 5.7.1 earlier");  // must not leak into the next line
    smtp.ParseEnhancedStatus(c.line);
    EXPECT_EQ(smtp.EnhCode1(), c.c1);
    EXPECT_EQ(smtp.EnhCode2(), c.c2);
    EXPECT_EQ(smtp.EnhCode3(), c.c3);
  }
}

struct ReplyCase {
  const char* name;
  std::string script;  // after connecting
  int code;
  // A failed read adds an empty entry, so {"250-first", ""} means one line arrived and the next
  // did not.
  std::vector<std::string> lines;
  int c1, c2, c3;
};

// One reply read right after connecting, as the greeting would be.
TEST(SMTPReply, ReadReplyScenarios) {
  const ReplyCase cases[] = {
      {"one line", "S: 250 OK\n", 250, {"250 OK"}, 0, 0, 0},
      {"enhanced code", "S: 550 5.1.1 User unknown\n", 550, {"550 5.1.1 User unknown"}, 5, 1, 1},
      {"multi-line",
       "S: 250-mx\nS: 250-SIZE 1000\nS: 250 OK\n",
       250,
       {"250-mx", "250-SIZE 1000", "250 OK"},
       0,
       0,
       0},
      {"enhanced code from the first line",
       "S: 451-4.3.0 first\nS: 451 4.7.0 second\n",
       451,
       {"451-4.3.0 first", "451 4.7.0 second"},
       4,
       3,
       0},
      {"a dash later in the line ends the reply",
       "S: 250 X-FOO\nS: 250 next\n",
       250,
       {"250 X-FOO"},
       0,
       0,
       0},
      {"dash at position 2", "S: 2-50 x\nS: 250 next\n", 0, {"2-50 x"}, 0, 0, 0},
      {"line shorter than 3 characters", "S: 25\n", 0, {"25"}, 0, 0, 0},
      {"empty line", "S: \n", 0, {""}, 0, 0, 0},
      {"not a number", "S: abc def\n", 0, {"abc def"}, 0, 0, 0},
      // Its rest would never come: the first line's code does not count.
      {"closed after a continuation line",
       "S: 451-4.3.0 first\nclose\n",
       0,
       {"451-4.3.0 first", ""},
       0,
       0,
       0},
      {"closed mid-line", "S= 25\nclose\n", 0, {""}, 0, 0, 0},
      {"LF line ends", "S= 250-a\\n250 b\\n\n", 250, {"250-a", "250 b"}, 0, 0, 0},
      {"nothing at all", "close\n", 0, {""}, 0, 0, 0},
      // Longer than the 64 KiB a reply line may take: the read fails instead of growing without
      // end.
      {"endless line", "S: 250 " + std::string(70000, 'x') + "\n", 0, {""}, 0, 0, 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    auto smtp = ClientFor(server);
    ASSERT_TRUE(smtp->ConnectServer());
    EXPECT_EQ(smtp->ReadReply(), c.code);
    EXPECT_EQ(smtp->ResultCode(), c.code);
    EXPECT_EQ(smtp->FullResult().Items(), c.lines);
    EXPECT_EQ(smtp->ResultString(), c.lines.back());
    EXPECT_EQ(smtp->EnhCode1(), c.c1);
    EXPECT_EQ(smtp->EnhCode2(), c.c2);
    EXPECT_EQ(smtp->EnhCode3(), c.c3);
    smtp.reset();
    EXPECT_TRUE(server.Finish()) << server.ProblemText();
  }
}

// A reply that never ends is no reply: after 1000 lines reading stops with code 0, so a
// hostile server can neither hold the client nor have it take the reply as accepted.
TEST(SMTPReply, EndlessMultiLineReplyIsCutOff) {
  std::string script;
  for (int i = 0; i < 1500; ++i) script += "S: 220-line " + std::to_string(i) + "\n";
  script += "S: 220 end\neof\n";
  FakeSmtpServer server(script);
  auto smtp = ClientFor(server);
  // Each line carries 220, the code of a good greeting, so success here would mean that the
  // unfinished reply had been believed.
  EXPECT_FALSE(smtp->OpenSession());
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_EQ(smtp->FullResult().Count(), 1000u);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  // The client must not go on to EHLO after a greeting it could not finish reading.
  EXPECT_EQ(server.Received(), "");
}

// A cut reply leaves the stream out of step with the commands: the client closes the connection
// itself (the server sees the close before the client is freed) and sends nothing more until a
// new session is opened.
TEST(SMTPReply, ACutReplyEndsTheSession) {
  std::string lines;
  for (int i = 0; i < 1500; ++i) lines += "S: 250-line\n";
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\nC: MAIL FROM:<a@x>\n" + lines +
                        "S: 250 end\neof\n");
  auto smtp = ClientFor(server);
  ASSERT_TRUE(smtp->OpenSession());
  EXPECT_EQ(smtp->SessionEnd(), "");
  EXPECT_FALSE(smtp->DeclareSender("a@x", 0));
  // This text is used again as the end of the message for each later command, as the ResultString
  // check below shows.
  EXPECT_EQ(smtp->SessionEnd(), "a reply of more than 1000 lines");
  // The client is still alive here, unlike in the other tests. Freeing it first would hide whether
  // it had closed the connection by itself.
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_FALSE(smtp->AddRecipient("b@x"));
  EXPECT_EQ(smtp->ResultCode(), 0);
  EXPECT_EQ(smtp->ResultString(),
            "Command not sent: the session was ended after a reply of more than 1000 lines");
  // There is no session left to end, so this fails, and the check below shows that no farewell
  // reached the server.
  EXPECT_FALSE(smtp->CloseSession());
  EXPECT_EQ(server.Unconsumed(), "");

  FakeSmtpServer next(std::string(kGreetEhlo) + "S: 250 mx\n");
  // The same client is used again with only the port changed; opening a session must clear the
  // recorded end.
  smtp->TargetPort = next.PortText();
  EXPECT_TRUE(smtp->OpenSession());
  EXPECT_EQ(smtp->SessionEnd(), "");
  smtp.reset();
  EXPECT_TRUE(next.Finish()) << next.ProblemText();
}

// Time-outs: every read waits Timeout (1 s here) and no longer.
TEST(SMTPReply, SilentServerEndsAtTheTimeout) {
  FakeSmtpServer server("silence\n");
  auto smtp = ClientFor(server, 1000);
  Stopwatch watch;
  EXPECT_FALSE(smtp->OpenSession());
  const long elapsed = watch.ElapsedMs();
  // The lower bound leaves 100 ms for coarse timers. The upper one allows for a slow machine but
  // fails if three waits of 1 s follow each other.
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(smtp->ResultCode(), 0);
  // Tells a time-out from a closed connection, since the result code is 0 for both.
  EXPECT_EQ(smtp->Sock().LastErrorCode(), WSAETIMEDOUT);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

// The rest of the reply may still come, and would be read as the next command's: the first
// line's code does not count and the session ends.
TEST(SMTPReply, UnfinishedMultiLineReplyEndsTheSessionAtTheTimeout) {
  FakeSmtpServer server("S: 220-hello\nS: 220-still going\nsilence\n");
  auto smtp = ClientFor(server, 1000);
  ASSERT_TRUE(smtp->ConnectServer());
  Stopwatch watch;
  EXPECT_EQ(smtp->ReadReply(), 0);
  EXPECT_EQ(smtp->SessionEnd(), "a reply that did not come within 1000 ms");
  const long elapsed = watch.ElapsedMs();
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);
  EXPECT_EQ(smtp->FullResult().Items(),
            (std::vector<std::string>{"220-hello", "220-still going", ""}));
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

TEST(SMTPReply, SilenceAfterDataEndsAtTheTimeout) {
  FakeSmtpServer server(std::string(kGreetEhlo) + "S: 250 mx\nC: DATA\nS: 354 go\ndata\nsilence\n");
  auto smtp = ClientFor(server, 1000);
  ASSERT_TRUE(smtp->OpenSession());
  // Started once the session is open. The 354 comes at once, so the time measured is the wait for
  // the reply to the message itself.
  Stopwatch watch;
  EXPECT_FALSE(smtp->TransmitData(TStringList{"Subject: x", "", "body"}));
  const long elapsed = watch.ElapsedMs();
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 3000);
  smtp.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

}  // namespace
}  // namespace qvx::test
