// What a hostile or broken IMAP server can make of the client: every such session ends within
// its bounds, says which one, and sends nothing more; outside text in errors is made safe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imapsend.h"
#include "tests/imap/imap_fixture.h"

namespace qvx::test {
namespace {

// Runs a TIMAPSend against a scripted server that misbehaves, one table entry at a time, and
// checks how the session dies. An entry's script continues after a shared prefix of greeting and
// SELECT; the test applies setup, opens the session, selects INBOX and, if that succeeds, runs
// then. The same checks follow for all entries: the exact SessionEnd text, the elapsed time, the
// cleared login and mailbox, and the refusal of further commands. A separate test covers a plain
// refusal whose text carries control bytes.
struct HostileCase {
  const char* name;
  std::string script;  // after the PREAUTH greeting and "C: A0001 SELECT INBOX"
  const char* sessionEnd;
  long maxMs;  // the whole case, slack included
  // Called before OpenSession, so a lowered limit or Timeout already holds for the greeting.
  // Without it the client has its default Limits and the 2000 ms Timeout of ImapClientFor.
  std::function<void(TIMAPSend&)> setup = nullptr;
  // What the client does after its SELECT (default: nothing more).
  std::function<bool(TIMAPSend&)> then = nullptr;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// sessionEnd is compared whole, so a bound or wording changed in the client must change here too.
// The literal of 4294967295 has to be refused on its marker, as silence follows it. In the LIST
// case each literal has just 10 bytes, but 1000 pieces of 17 bytes make 17000, past the 8192
// allowed.
const HostileCase kCases[] = {
    {.name = "a line without end",
     .script = "repeat 70000 x\n",
     .sessionEnd = "a response line longer than 65536 bytes",
     .maxMs = 3000},
    {.name = "a literal announced larger than any header",
     .script = "S: * 1 FETCH (UID 1 BODY[HEADER] {4294967295}\nsilence\n",
     .sessionEnd = "a literal of more than 4194304 bytes",
     .maxMs = 3000},
    {.name = "a literal over a lowered bound, its bytes sent",
     .script = "S: * 1 FETCH (UID 1 BODY[HEADER] {2000}\nrepeat 2000 y\nsilence\n",
     .sessionEnd = "a literal of more than 1000 bytes",
     .maxMs = 3000,
     .setup = [](TIMAPSend& imap) { imap.Limits.MaxLiteral = 1000; }},
    {.name = "literals that add up to a response over the bound",
     .script = "S: * LIST () \"/\" {10}\nrepeat 1000 0123456789 {10}\\r\\n\nsilence\n",
     .sessionEnd = "a response of more than 8192 bytes",
     .maxMs = 3000,
     .setup = [](TIMAPSend& imap) { imap.Limits.MaxResponse = 8192; }},
    {.name = "endless untagged responses",
     .script = "flood * OK still here\\r\\n\n",
     .sessionEnd = "more than 10000 responses to one command",
     .maxMs = 5000},
    {.name = "responses trickling in past the command's time limit",
     .script = "drip 100 * OK [ALERT] slowly, slowly, slowly\\r\\n\nsilence\n",
     .sessionEnd = "responses not complete within the command's time limit",
     .maxMs = 2500,
     .setup = [](TIMAPSend& imap) { imap.Timeout = 300; }},
    {.name = "silence after the command",
     .script = "silence\n",
     .sessionEnd = "no response within 300 ms",
     .maxMs = 2000,
     .setup = [](TIMAPSend& imap) { imap.Timeout = 300; }},
    {.name = "a BYE in the middle of the command",
     .script = "S: * 3 EXISTS\nS: * BYE Server shutting down\nclose\n",
     .sessionEnd = "the server ended the session (BYE Server shutting down)",
     .maxMs = 2000},
    {.name = "the tagged response of another command",
     .script = "S: A0007 OK [READ-WRITE] done\nsilence\n",
     .sessionEnd = "a tagged response to a command never sent",
     .maxMs = 2000},
    {.name = "a continuation request nobody asked for",
     .script = "S: + send more\nsilence\n",
     .sessionEnd = "a continuation request the command did not ask for",
     .maxMs = 2000},
    {.name = "a line that is no response",
     .script = "S: \"hello\" there\nsilence\n",
     .sessionEnd = "a response that is neither tagged, untagged nor a continuation",
     .maxMs = 2000},
    {.name = "an IDLE that never starts",
     .script = "S: A0001 OK done\nC: A0002 IDLE\nsilence\n",
     .sessionEnd = "no response within 300 ms",
     .maxMs = 2000,
     .setup = [](TIMAPSend& imap) { imap.Timeout = 300; },
     .then =
         [](TIMAPSend& imap) {
           // The 5000 asked for is longer than maxMs, so a pass shows that the 300 ms Timeout
           // bounds the wait for the "+".
           bool newMail = false;
           return imap.Idle(5000, newMail);
         }},
    {.name = "an IDLE the server never finishes after DONE",
     .script = "S: A0001 OK done\nC: A0002 IDLE\nS: + idling\nC: DONE\nsilence\n",
     .sessionEnd = "no response within 300 ms",
     .maxMs = 2500,
     .setup = [](TIMAPSend& imap) { imap.Timeout = 300; },
     .then =
         [](TIMAPSend& imap) {
           // Here the 400 runs out first: the client sends DONE, and the Timeout then limits the
           // wait for the tagged reply to A0002.
           bool newMail = false;
           return imap.Idle(400, newMail);
         }},
    {.name = "an IDLE flooded with untagged responses",
     .script = "S: A0001 OK done\nC: A0002 IDLE\nS: + idling\nflood * OK still here\\r\\n\n",
     .sessionEnd = "more than 10000 responses to one command",
     .maxMs = 5000,
     .then =
         [](TIMAPSend& imap) {
           // 60000 is far past the 5000 ms of maxMs, so the response count has to end this one,
           // not the idling time.
           bool newMail = false;
           return imap.Idle(60000, newMail);
         }},
};

class ImapHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ImapHostileTest, EndsTheSessionWithinItsBounds) {
  const HostileCase& c = GetParam();
  FakeSmtpServer server(std::string(kPreauth) + "C: A0001 SELECT INBOX\n" + c.script);
  auto imap = ImapClientFor(server);
  if (c.setup) c.setup(*imap);
  TImapRecorder trace;
  imap->Trace = &trace;
  const Stopwatch watch;
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  const bool selected = imap->SelectMailbox("INBOX", false);
  // The three IDLE scripts answer A0001 with OK so that then gets its turn. In the other entries
  // ok is false without it, and SessionEnd below tells how SELECT failed.
  const bool ok = selected && c.then && c.then(*imap);
  EXPECT_FALSE(ok);
  EXPECT_LT(watch.ElapsedMs(), c.maxMs);
  EXPECT_EQ(imap->SessionEnd(), c.sessionEnd) << trace.Text();
  EXPECT_EQ(imap->ErrorText(), std::string("The session ended: ") + c.sessionEnd);
  EXPECT_FALSE(imap->LoggedIn());
  // In the IDLE cases INBOX was selected before the end came, so this shows that the end clears
  // the name.
  EXPECT_EQ(imap->Selected(), "");
  // Nothing more goes out once the session has ended.
  std::vector<std::uint32_t> uids;
  EXPECT_FALSE(imap->SearchHeader("Message-ID", "<x@y>", uids));
  EXPECT_FALSE(imap->Logout());
  EXPECT_NE(imap->ErrorText().find("Command not sent: the session was ended after"),
            std::string::npos);
  imap.reset();
  server.Finish();
  EXPECT_EQ(server.Unconsumed(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ImapHostileTest, ::testing::ValuesIn(kCases));

TEST(ImapHostile, OutsideTextInAnErrorIsMadeSafe) {
  FakeSmtpServer server(std::string(kPreauth) +
                        "C: A0001 SELECT INBOX\n"
                        "S= A0001 NO [\\x1b]0;title\\x07] \\x1b[2J\\x1b[31mred\\x9b\\r\\n\n");
  auto imap = ImapClientFor(server);
  ASSERT_TRUE(imap->OpenSession());
  EXPECT_FALSE(imap->SelectMailbox("INBOX", false));
  const std::string& error = imap->ErrorText();
  // The doubled backslashes stand for visible characters, so the control bytes must arrive spelled
  // out, not dropped. Some terminals take 0x9b as a one-byte form of ESC [.
  EXPECT_NE(error.find("\\x1b[2J\\x1b[31mred\\x9b"), std::string::npos) << error;
  for (const char c : error) {
    // Plain char may be signed, which would make 0x9b negative. What passes below is printable
    // ASCII, 0x20 to 0x7e, so line ends are refused too.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u != 0x7f && u < 0x80) << error;
  }
  EXPECT_EQ(imap->SessionEnd(), "");  // a refusal ends nothing
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
}

}  // namespace
}  // namespace qvx::test
