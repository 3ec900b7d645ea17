// TIMAPSend on the wire, byte for byte, against the scripted peer: the greeting, the login
// forms and mechanisms, the mailbox commands, IDLE and LOGOUT.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/transfer.h"
#include "imap/imapsend.h"
#include "tests/imap/imap_fixture.h"

namespace qvx::test {
namespace {

// Runs one row of a table: the peer plays c.script, setup changes the client before anything is
// sent, run does the work, and check looks at the state it left. Both ends are judged. The client
// must return c.ok with the right error text, and the peer must finish its script with no bytes
// left over. That last test gives the "never sent" rows their force: their scripts stop early, so
// an extra command from the client would be found in Unconsumed.
void Play(const ImapCase& c) {
  FakeSmtpServer server(c.script);
  auto imap = ImapClientFor(server);
  // Setup has to come before run, because OpenSession already logs in with the fields that setup
  // fills.
  if (c.setup) c.setup(*imap);
  EXPECT_EQ(c.run(*imap), c.ok) << imap->ErrorText();
  // An empty c.error is a demand of its own: the client must then hold no error text at all. A
  // filled one is only searched for within the text, so a row that needs an exact match compares
  // again in its check.
  if (c.error.empty()) {
    EXPECT_EQ(imap->ErrorText(), "");
  } else {
    EXPECT_NE(imap->ErrorText().find(c.error), std::string::npos) << imap->ErrorText();
  }
  // The check comes before the connection is closed, so it sees the client as run left it and not
  // as changed by the closing.
  if (c.check) c.check(*imap);
  imap->Sock().CloseConnection();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  // Finish has to come first, since only after the script has ended is it settled which bytes no
  // line of it took.
  EXPECT_EQ(server.Unconsumed(), "");
}

// One OpenSession call covers the whole opening as the scripts show it: reading the greeting,
// asking for CAPABILITY when the greeting carries none, and logging in unless the server greets
// with PREAUTH. Rows about the login therefore need no other command.
auto Open() {
  return [](TIMAPSend& imap) { return imap.OpenSession(); };
}

// The lambda captures the two pointers, not the characters, so the arguments must outlive the
// table; string literals do. Being C strings, they also end at their first NUL, so a value with a
// NUL inside cannot be passed this way.
auto Credentials(const char* user, const char* password) {
  return [=](TIMAPSend& imap) {
    imap.UserName = user;
    imap.Password = password;
  };
}

// Tags count up from A0001 with each command in a session, so a row also fixes how many commands
// the client sends. When the greeting lists the capabilities, the login itself is A0001; in the
// row whose greeting is a bare "ready", CAPABILITY takes A0001 and the login moves to A0002.
// Backslashes and quotes in the scripts are escaped for C++, so \\\" in the source is \" on the
// wire.
const ImapCase kLoginCases[] = {
    {.name = "AUTHENTICATE PLAIN with the initial response (SASL-IR)",
     .script = "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\n"
               "C: A0001 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n"
               "S: A0001 OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] Logged in\n",
     .run = Open(),
     .setup = Credentials("alice", "secret"),
     .check =
         [](TIMAPSend& imap) {
           // The list in the login's OK replaces the one from the greeting instead of adding to
           // it: AUTH=PLAIN stood only in the greeting and must be gone. Asking for "uidplus"
           // where the server wrote UIDPLUS shows that the lookup ignores case.
           EXPECT_TRUE(imap.LoggedIn());
           EXPECT_TRUE(imap.HasCapability("uidplus"));  // from the OK's code, no CAPABILITY
           EXPECT_FALSE(imap.HasCapability("AUTH=PLAIN"));
         }},
    {.name = "AUTHENTICATE PLAIN after an empty challenge, then CAPABILITY",
     .script = "S: * OK ready\n"
               "C: A0001 CAPABILITY\n"
               "S: * CAPABILITY IMAP4rev1 AUTH=PLAIN\n"
               "S: A0001 OK done\n"
               "C: A0002 AUTHENTICATE PLAIN\n"
               "S: +\n"
               "C: AGFsaWNlAHNlY3JldA==\n"
               "S: A0002 OK Logged in\n"
               "C: A0003 CAPABILITY\n"
               "S: * CAPABILITY IMAP4rev1 IDLE\n"
               "S: A0003 OK done\n",
     .run = Open(),
     .setup = Credentials("alice", "secret"),
     .check = [](TIMAPSend& imap) { EXPECT_TRUE(imap.HasCapability("IDLE")); }},
    {.name = "LOGIN with atoms",
     .script = "S: * OK [CAPABILITY IMAP4rev1] ready\n"
               "C: A0001 LOGIN alice secret\n"
               "S: A0001 OK [CAPABILITY IMAP4rev1] Logged in\n",
     .run = Open(),
     .setup = Credentials("alice", "secret")},
    {.name = "LOGIN with quoted strings",
     .script = "S: * OK [CAPABILITY IMAP4rev1] ready\n"
               "C: A0001 LOGIN \"al ice\" \"p(a)\\\"s\\\\s\"\n"
               "S: A0001 OK [CAPABILITY IMAP4rev1] Logged in\n",
     .run = Open(),
     .setup = Credentials("al ice", "p(a)\"s\\s")},
    {.name = "LOGIN with a literal that waits for the server",
     .script = "S: * OK [CAPABILITY IMAP4rev1] ready\n"
               "C: A0001 LOGIN alice {6}\n"
               "S: + go ahead\n"
               "C: h\xc3\xa9slo\n"
               "S: A0001 OK [CAPABILITY IMAP4rev1] Logged in\n",
     .run = Open(),
     .setup = Credentials("alice", "h\xc3\xa9slo")},
    {.name = "LOGIN with LITERAL+ sends the literal at once",
     .script = "S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready\n"
               "C: A0001 LOGIN {6+}\n"
               "C: j\xc3\xa1nos {6+}\n"
               "C: h\xc3\xa9slo\n"
               "S: A0001 OK [CAPABILITY IMAP4rev1] Logged in\n",
     .run = Open(),
     .setup = Credentials("j\xc3\xa1nos", "h\xc3\xa9slo")},
    {.name = "a literal refused before its bytes: nothing more goes out",
     .script = "S: * OK [CAPABILITY IMAP4rev1] ready\n"
               "C: A0001 LOGIN alice {6}\n"
               "S: A0001 NO [AUTHENTICATIONFAILED] echo h\xc3\xa9slo\n",
     .run = Open(),
     .ok = false,
     .error = "LOGIN refused: NO [AUTHENTICATIONFAILED]",
     .setup = Credentials("alice", "h\xc3\xa9slo"),
     .check =
         [](TIMAPSend& imap) {
           // A login's answer may echo what was sent: its text is no part of the error.
           EXPECT_EQ(imap.ErrorText(), "LOGIN refused: NO [AUTHENTICATIONFAILED]");
           // Play only searches for its error text and would accept a message with the echoed
           // password behind it, so the exact comparison above is the one that proves the server's
           // words were dropped.
           EXPECT_FALSE(imap.LoggedIn());
         }},
    {.name = "a password with a line break is never sent",
     .script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\n",
     .run = Open(),
     .ok = false,
     .error = "the user name or password contains CR, LF or NUL",
     .setup = Credentials("alice", "sec\r\nA9 LOGOUT")},
    {.name = "LOGINDISABLED without AUTH=PLAIN: no login is tried",
     .script = "S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=GSSAPI] ready\n",
     .run = Open(),
     .ok = false,
     .error = "LOGINDISABLED",
     .setup = Credentials("alice", "secret")},
    {.name = "AutoTLS without STARTTLS offered: the credentials stay here",
     .script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\n",
     .run = Open(),
     .ok = false,
     .error = "STARTTLS was asked for but the server did not offer it",
     .setup =
         [](TIMAPSend& imap) {
           imap.UserName = "alice";
           imap.Password = "secret";
           // The greeting offers AUTH=PLAIN, so a login in plain text would be possible here. With
           // AutoTLS set, a missing STARTTLS must end the session and not fall back to that login;
           // the script ends at the greeting to prove it.
           imap.AutoTLS = true;
         }},
    {.name = "XOAUTH2 refused with its error challenge, answered with an empty line",
     .script = "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=PLAIN] ready\n"
               "C: A0001 AUTHENTICATE XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2stMTIzAQE=\n"
               "S: + eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJtYWlsIn0=\n"
               "C: \n"
               "S: A0001 NO [AUTHENTICATIONFAILED] Invalid credentials\n",
     .run = Open(),
     .ok = false,
     .error = "AUTHENTICATE XOAUTH2 refused: NO [AUTHENTICATIONFAILED]",
     .setup =
         [](TIMAPSend& imap) {
           imap.UserName = "alice";
           // A token decides the kind of login: XOAUTH2 is taken although the server also lists
           // AUTH=PLAIN. After the refusal the script ends, so the client must not try another
           // mechanism.
           imap.OAuthToken = "tok-123";
         },
     .check =
         [](TIMAPSend& imap) {
           // The base64 text of the challenge is kept in decoded form and outlives the failed
           // login, so a caller can still read the server's reason afterwards.
           EXPECT_EQ(imap.LoginErrorJson(), "{\"status\":\"invalid_token\",\"scope\":\"mail\"}");
         }},
    {.name = "OAUTHBEARER's dummy response is ^A",
     .script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=OAUTHBEARER AUTH=XOAUTH2] ready\n"
               "C: A0001 AUTHENTICATE OAUTHBEARER\n"
               "S: +\n"
               "C* bixhPWFsaWNlLAFob3N0PTEyNy4wLjAuMQFwb3J0PT\n"
               "S: + eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=\n"
               "C: AQ==\n"
               "S: A0001 NO [AUTHENTICATIONFAILED] no\n",
     .run = Open(),
     .ok = false,
     .error = "AUTHENTICATE OAUTHBEARER refused: NO [AUTHENTICATIONFAILED]",
     .setup =
         [](TIMAPSend& imap) {
           imap.UserName = "alice";
           // With both token mechanisms on offer, OAUTHBEARER wins over XOAUTH2. The greeting
           // lacks SASL-IR, so the response may not ride on the command line and waits for the
           // server's empty "+".
           imap.OAuthToken = "tok-123";
         }},
    {.name = "a token login the server does not offer",
     .script = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\n",
     .run = Open(),
     .ok = false,
     .error = "neither OAUTHBEARER nor XOAUTH2",
     .setup =
         [](TIMAPSend& imap) {
           imap.UserName = "alice";
           // The only mechanism listed is PLAIN, which cannot carry a token. The client has to
           // stop after the greeting without sending a command.
           imap.OAuthToken = "tok-123";
         }},
    {.name = "a challenge PLAIN cannot answer is cancelled",
     .script = "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\n"
               "C: A0001 AUTHENTICATE PLAIN AGFsaWNlAHNlY3JldA==\n"
               "S: + more?\n"
               "C: *\n"
               "S: A0001 BAD cancelled\n",
     .run = Open(),
     .ok = false,
     .error = "AUTHENTICATE PLAIN refused: BAD",
     .setup = Credentials("alice", "secret")},
    {.name = "PREAUTH: logged in without a login",
     .script = kPreauth,
     .run = Open(),
     .setup = Credentials("alice", "secret"),
     .check = [](TIMAPSend& imap) { EXPECT_TRUE(imap.LoggedIn()); }},
    {.name = "a BYE greeting refuses the connection",
     .script = "S: * BYE Too many connections\n",
     .run = Open(),
     .ok = false,
     .error = "the server refused the connection (BYE Too many connections)"},
};

class ImapLoginTest : public ::testing::TestWithParam<ImapCase> {};
TEST_P(ImapLoginTest, Wire) {
  Play(GetParam());
}
// No name generator is given, so gtest numbers the rows by position, Cases/ImapLoginTest.Wire/0
// being the first. A row inserted in the middle renumbers those after it, which matters to anyone
// who filters by number.
INSTANTIATE_TEST_SUITE_P(Cases, ImapLoginTest, ::testing::ValuesIn(kLoginCases));

// This must stay above kMailboxCases, whose initializer calls kHeader.size() while the program
// starts up; objects in one source file are initialized in the order they are defined. The size is
// 49: 30 + 2 for the first line, 13 + 2 for the second and 2 for the blank one. The FETCH script
// below spells the same bytes out again, so a change here has to be made there too.
const std::string kHeader = "Message-ID: <t.1@example.test>\r\nSubject: test\r\n\r\n";

// These rows start from a PREAUTH greeting, so no login uses up a tag and the first mailbox
// command is A0001.
const ImapCase kMailboxCases[] = {
    {.name = "LIST with the SPECIAL-USE return option",
     .script = std::string(kPreauth) + "C: A0001 LIST \"\" \"*\" RETURN (SPECIAL-USE)\n"
                                       "S: * LIST (\\HasNoChildren) \"/\" INBOX\n"
                                       "S: * LIST (\\HasNoChildren \\Junk) \"/\" {4}\n"
                                       "S= Junk\\r\\n\n"
                                       "S: * LIST broken\n"
                                       "S: A0001 OK done\n",
     .run =
         [](TIMAPSend& imap) {
           std::vector<TImapListEntry> boxes;
           // Failures inside these lambdas use EXPECT and a plain return false, because gtest's
           // ASSERT macros only work in functions that return void.
           if (!imap.OpenSession() || !imap.ListMailboxes("", "*", true, boxes)) return false;
           EXPECT_EQ(boxes.size(), 2u);  // the malformed one is left out
           // This name came as a four-byte literal on a line of its own, INBOX as an atom on the
           // LIST line. Both must end up as a plain Name.
           EXPECT_EQ(boxes.back().Name, "Junk");
           EXPECT_EQ(boxes.back().Flags.back(), "\\Junk");
           return true;
         }},
    {.name = "SELECT fills the mailbox state; a name with a space is quoted",
     .script = std::string(kPreauth) + "C: A0001 SELECT \"Sent Items\"\n"
                                       "S: * FLAGS (\\Answered \\Deleted \\Seen)\n"
                                       "S: * 4 EXISTS\n"
                                       "S: * 0 RECENT\n"
                                       "S: * OK [UIDVALIDITY 1798941574] UIDs valid\n"
                                       "S: * OK [UIDNEXT 9] next\n"
                                       "S: A0001 OK [READ-WRITE] Select completed\n",
     .run =
         [](TIMAPSend& imap) {
           // The second argument chooses the command: false sends SELECT, true sends EXAMINE.
           return imap.OpenSession() && imap.SelectMailbox("Sent Items", false);
         },
     .check =
         [](TIMAPSend& imap) {
           EXPECT_EQ(imap.Selected(), "Sent Items");
           // Each value below comes from a different server line: the read-write state from the
           // tagged OK, the count from EXISTS, the two UID values from codes in untagged OK lines.
           EXPECT_FALSE(imap.SelectedReadOnly());
           EXPECT_EQ(imap.Exists(), 4u);
           EXPECT_EQ(imap.UidValidity(), 1798941574u);
           EXPECT_EQ(imap.UidNext(), 9u);
         }},
    {.name = "EXAMINE of an 8-bit name goes as a literal; a refusal leaves nothing selected",
     .script = std::string(kPreauth) + "C: A0001 EXAMINE {8+}\n"
                                       "C: Ko\xc5\xa1\x65k\xc3\xa9\n"
                                       "S: A0001 NO [NONEXISTENT] Mailbox doesn't exist\n",
     .run =
         [](TIMAPSend& imap) {
           // The name is 2 + 2 + 1 + 1 + 2 = 8 bytes for six characters, and the literal's {8+}
           // counts bytes. The letter e is written \x65 because a plain e straight after \xa1
           // would be read as a further digit of that escape.
           return imap.OpenSession() && imap.SelectMailbox("Ko\xc5\xa1\x65k\xc3\xa9", true);
         },
     .ok = false,
     .error = "EXAMINE refused: NO [NONEXISTENT] Mailbox doesn't exist",
     .check = [](TIMAPSend& imap) { EXPECT_EQ(imap.Selected(), ""); }},
    {.name = "a mailbox name or search text with a line break is never sent",
     .script = std::string(kPreauth) + "C: A0001 SELECT INBOX\n"
                                       "S: A0001 OK done\n",
     .run =
         [](TIMAPSend& imap) {
           std::vector<std::uint32_t> uids;
           EXPECT_TRUE(imap.OpenSession());
           // The length 6 is given because a string built from the bare literal would end at the
           // NUL, leaving a valid "Junk". A name that is refused must not use up a tag either: the
           // SELECT that follows is still A0001.
           EXPECT_FALSE(imap.SelectMailbox(std::string("Junk\0x", 6), false));
           EXPECT_EQ(imap.ErrorText(), "Command not sent: the mailbox name contains CR, LF or NUL");
           EXPECT_TRUE(imap.SelectMailbox("INBOX", false));
           // Sent as it stands, the text after the line break would reach the server as a second
           // command, EXPUNGE. The false returned here is the result the row expects.
           return imap.SearchHeader("Message-ID", "<a@b>\r\nA0003 EXPUNGE", uids);
         },
     .ok = false,
     .error = "Command not sent: the search text contains CR, LF or NUL"},
    {.name = "UID SEARCH, UID FETCH of the header, UID STORE, UID EXPUNGE",
     .script = std::string(kPreauth) +
               "C: A0001 SELECT INBOX\n"
               "S: * 2 EXISTS\n"
               "S: A0001 OK [READ-WRITE] done\n"
               "C: A0002 UID SEARCH HEADER Message-ID <t.1@example.test>\n"
               "S: * SEARCH 7\n"
               "S: A0002 OK done\n"
               "C: A0003 UID FETCH 7 (UID FLAGS BODY.PEEK[HEADER])\n"
               "S: * 1 FETCH (FLAGS (\\Seen) UID 3)\n"
               "S: * 2 FETCH (UID 7 FLAGS () BODY[HEADER] {" +
               std::to_string(kHeader.size()) + "}\n" +
               "S= " + "Message-ID: <t.1@example.test>\\r\\nSubject: test\\r\\n\\r\\n)\\r\\n\n" +
               "S: A0003 OK done\n"
               "C: A0004 UID STORE 7 +FLAGS (\\Deleted)\n"
               "S: * 2 FETCH (UID 7 FLAGS (\\Deleted))\n"
               "S: A0004 OK done\n"
               "C: A0005 UID EXPUNGE 7\n"
               "S: * 2 EXPUNGE\n"
               "S: A0005 OK done\n",
     .run =
         [](TIMAPSend& imap) {
           std::vector<std::uint32_t> uids;
           TImapFetch fetch;
           // The order matters: SEARCH and FETCH need a selected mailbox, and each call sends the
           // next command of the script. The first failure ends the run, so later steps do not
           // pile up errors of their own.
           if (!imap.OpenSession() || !imap.SelectMailbox("INBOX", false) ||
               !imap.SearchHeader("Message-ID", "<t.1@example.test>", uids) ||
               !imap.FetchHeader(7, fetch))
             return false;
           EXPECT_EQ(uids, std::vector<std::uint32_t>{7});
           // The literal's size alone marks where the header ends. The ")" that follows in the
           // same server data closes the FETCH list and must not get into Header.
           EXPECT_EQ(fetch.Header, kHeader);
           EXPECT_TRUE(fetch.Flags.empty());  // not the other message's \Seen
           // The flag has to be set first, since UID EXPUNGE removes only messages marked
           // \Deleted. The mailbox started with 2 messages, and the server's untagged EXPUNGE must
           // bring Exists down to the 1 that the check asks for.
           return imap.AddFlags(7, "\\Deleted") && imap.ExpungeUid(7);
         },
     .check = [](TIMAPSend& imap) { EXPECT_EQ(imap.Exists(), 1u); }},
    {.name = "a search text with 8-bit bytes names its charset",
     .script = std::string(kPreauth) + "C: A0001 SELECT INBOX\n"
                                       "S: A0001 OK done\n"
                                       "C: A0002 UID SEARCH CHARSET UTF-8 HEADER Subject {4+}\n"
                                       "C: \xc5\xbelu\n"
                                       "S: * SEARCH\n"
                                       "S: A0002 OK done\n",
     .run =
         [](TIMAPSend& imap) {
           // The 99 is there to be removed: the server's bare "* SEARCH" means no hits, and
           // SearchHeader must then empty the vector and still report success.
           std::vector<std::uint32_t> uids{99};
           const bool ok = imap.OpenSession() && imap.SelectMailbox("INBOX", false) &&
                           imap.SearchHeader("Subject", "\xc5\xbelu", uids);
           EXPECT_TRUE(uids.empty());
           return ok;
         }},
    {.name = "UID EXPUNGE without UIDPLUS is not sent",
     .script = "S: * PREAUTH [CAPABILITY IMAP4rev1] ready\n"
               "C: A0001 SELECT INBOX\n"
               "S: A0001 OK done\n",
     .run =
         [](TIMAPSend& imap) {
           // Without UIDPLUS the client must refuse and not fall back on plain EXPUNGE, which
           // would remove every message marked \Deleted, not just UID 3.
           return imap.OpenSession() && imap.SelectMailbox("INBOX", false) && imap.ExpungeUid(3);
         },
     .ok = false,
     .error = "UID EXPUNGE needs UIDPLUS"},
    {.name = "IDLE ends early when a message arrives",
     .script = std::string(kPreauth) + "C: A0001 SELECT INBOX\n"
                                       "S: * 1 EXISTS\n"
                                       "S: A0001 OK done\n"
                                       "C: A0002 IDLE\n"
                                       "S: + idling\n"
                                       "wait 200\n"
                                       "S: * OK Still here\n"
                                       "S: * 2 EXISTS\n"
                                       "C: DONE\n"
                                       "S: A0002 OK Idle completed\n",
     .run =
         [](TIMAPSend& imap) {
           bool newMail = false;
           const Stopwatch watch;
           const bool ok = imap.OpenSession() && imap.SelectMailbox("INBOX", false) &&
                           imap.Idle(10000, newMail);
           EXPECT_TRUE(newMail);
           // The watch also covers opening the session and the script's 200 ms wait. 5000 leaves
           // room for a slow machine and is still clearly below the full 10000.
           EXPECT_LT(watch.ElapsedMs(), 5000);
           return ok;
         }},
    {.name = "IDLE without news ends when its time is up; the server may end it itself",
     .script = std::string(kPreauth) + "C: A0001 SELECT INBOX\n"
                                       "S: A0001 OK done\n"
                                       "C: A0002 IDLE\n"
                                       "S: + idling\n"
                                       "C: DONE\n"
                                       "S: A0002 OK Idle completed\n"
                                       "C: A0003 IDLE\n"
                                       "S: + idling\n"
                                       "S: A0003 OK [ALERT] Idle ended by the server\n",
     .run =
         [](TIMAPSend& imap) {
           // Starting with true shows that Idle sets the flag to false itself when nothing has
           // arrived.
           bool newMail = true;
           const Stopwatch watch;
           if (!imap.OpenSession() || !imap.SelectMailbox("INBOX", false) ||
               !imap.Idle(300, newMail))
             return false;
           EXPECT_FALSE(newMail);
           // The bound lies 20 ms below the 300 asked for, so that coarse timers do not fail the
           // test.
           EXPECT_GE(watch.ElapsedMs(), 280);
           // Here the server completes the command before the client has said DONE. Idle must take
           // the tagged OK as its normal end and send nothing more; a late DONE would be left over
           // as unconsumed.
           return imap.Idle(10000, newMail);
         }},
    {.name = "LOGOUT",
     .script = std::string(kPreauth) + "C: A0001 LOGOUT\n"
                                       "S: * BYE Logging out\n"
                                       "S: A0001 OK Logout completed\n"
                                       "eof\n",
     .run = [](TIMAPSend& imap) { return imap.OpenSession() && imap.Logout(); },
     .check = [](TIMAPSend& imap) { EXPECT_EQ(imap.SessionEnd(), ""); }},
};

class ImapMailboxTest : public ::testing::TestWithParam<ImapCase> {};
TEST_P(ImapMailboxTest, Wire) {
  Play(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Cases, ImapMailboxTest, ::testing::ValuesIn(kMailboxCases));

}  // namespace
}  // namespace qvx::test
