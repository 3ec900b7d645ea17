// The client's own account of its session (TIMAPSend::Trace): commands as they may be shown,
// logins masked, server lines during a login by status, code and length only, literals by
// their size, and how a read ended.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imapsend.h"
#include "tests/imap/imap_fixture.h"

namespace qvx::test {
namespace {

std::vector<std::string> Traced(const std::string& script,
                                const std::function<void(TIMAPSend&)>& run,
                                const std::function<void(TIMAPSend&)>& setup = nullptr) {
  FakeSmtpServer server(script);
  auto imap = ImapClientFor(server);
  TImapRecorder trace;
  // The recorder is attached before run, so that the greeting is already among the events.
  imap->Trace = &trace;
  if (setup) setup(*imap);
  run(*imap);
  // The client goes first, for two reasons: it holds a bare pointer to trace, which as the later
  // local would otherwise be destroyed before it, and its end closes the connection that Finish
  // winds up.
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  return trace.Events;
}

TEST(ImapTrace, LoginsAreMaskedAndLiteralsToldBySize) {
  const std::vector<std::string> events = Traced(
      "S: * OK [CAPABILITY IMAP4rev1] ready\n"
      "C: A0001 LOGIN {4}\n"
      "S: + go on\n"
      "C: j\xc3\xa1n \"p w\"\n"
      "S: A0001 OK [CAPABILITY IMAP4rev1 IDLE] Welcome j\xc3\xa1n, p w\n"
      "C: A0002 SELECT INBOX\n"
      "S: A0002 OK done\n"
      "C: A0003 UID FETCH 4 (UID FLAGS BODY.PEEK[HEADER])\n"
      "S: * 1 FETCH (UID 4 BODY[HEADER] {7}\n"
      "S: Subj: x)\n"
      "S: A0003 OK done\n"
      "C: A0004 IDLE\n"
      "S: + idling\n"
      "C: DONE\n"
      "S: A0004 OK done\n",
      [](TIMAPSend& imap) {
        TImapFetch fetch;
        bool newMail = false;
        EXPECT_TRUE(imap.OpenSession()) << imap.ErrorText();
        EXPECT_TRUE(imap.SelectMailbox("INBOX", false));
        EXPECT_TRUE(imap.FetchHeader(4, fetch));
        // With only 50 ms and no news from the server, Idle runs out and sends DONE itself, which
        // gives the last two events.
        EXPECT_TRUE(imap.Idle(50, newMail));
      },
      [](TIMAPSend& imap) {
        // An 8-bit user name goes as a literal, the password quoted: both masked.
        imap.UserName = "j\xc3\xa1n";
        imap.Password = "p w";
      });
  // The whole LOGIN is one event, though its second half goes out after the "+". +4 is the literal
  // with the name, 4 bytes in UTF-8; secret:7 fits those 4 plus the 3 of the password. Lengths of
  // server lines include CR LF: "+ go on" is 7 + 2 = 9. The FETCH literal "Subj: x" appears only
  // as its size, 7.
  const std::vector<std::string> expected = {
      "R * OK [CAPABILITY IMAP4rev1] ready",
      "C A0001 LOGIN **** **** +4 secret:7",
      "R secret 0  9",
      "R secret 1 CAPABILITY 56 final ok",
      "C A0002 SELECT INBOX",
      "R A0002 OK done final ok",
      "C A0003 UID FETCH 4 (UID FLAGS BODY.PEEK[HEADER])",
      "R * 1 FETCH (UID 4 BODY[HEADER] {7} ) <7>",
      "R A0003 OK done final ok",
      "C A0004 IDLE",
      "R + idling",
      "C DONE",
      "R A0004 OK done final ok",
  };
  EXPECT_EQ(events, expected);
}

// How a read ended; what came of a cut response is shown, except during a login.
TEST(ImapTrace, ReadFailuresTellTheirEndAndNoSecret) {
  // Builds a peer that answers the login with a piece of a line, without its line end, and then
  // stays silent, so that the client's timeout ends the read.
  const auto silentAfter = [](const char* partial) {
    return std::string("S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\n") +
           "C: A0001 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n" + "S= " + partial + "\n" +
           "silence\n";
  };
  auto login = [](TIMAPSend& imap) { EXPECT_FALSE(imap.OpenSession()); };
  auto setup = [](TIMAPSend& imap) {
    imap.UserName = "alice";
    imap.Password = "secret";
    imap.Timeout = 200;
  };
  // The cut answer repeats the credentials, so the failure event must not carry a "partial:" part.
  // In secret:20 the 20 is the length of the base64 response.
  EXPECT_EQ(Traced(silentAfter("A0001 NO echo AGFsaWNlAHNlY3JldA=="), login, setup),
            (std::vector<std::string>{
                "R * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready",
                "C A0001 AUTHENTICATE PLAIN **** secret:20 [PLAIN]",
                "F 1 no response within 200 ms",
            }));
  // The same kind of cut outside a login: PREAUTH leaves nothing to hide, so the bytes that did
  // arrive are shown.
  EXPECT_EQ(Traced(
                std::string(kPreauth) + "C: A0001 SELECT INBOX\nS= * 3 EXIS\nsilence\n",
                [](TIMAPSend& imap) {
                  EXPECT_TRUE(imap.OpenSession());
                  EXPECT_FALSE(imap.SelectMailbox("INBOX", false));
                },
                [](TIMAPSend& imap) { imap.Timeout = 200; })
                .back(),
            "F 1 no response within 200 ms partial:* 3 EXIS");
}

}  // namespace
}  // namespace qvx::test
