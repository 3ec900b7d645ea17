// The search for a delivered mail (FindMessage) on the wire: the junk folder by SPECIAL-USE or
// by name, the header check that refuses a server's loose match, the deletion (and why it is
// left out without UIDPLUS), polling and IDLE.

#include "imap/find_message.h"

#include <gtest/gtest.h>

#include <string>

#include "imap/imapsend.h"
#include "tests/imap/imap_fixture.h"

namespace qvx::test {
namespace {

// Plays IMAP dialogues from a script and checks both the commands FindMessage sends and the result
// it returns. Most searches go through Find, which opens the session, runs the request and makes
// sure the script was played to its end. The PREAUTH greeting spares the login, so tag A0001
// belongs to the search's own first command. As the tags are counted, a command added to or
// dropped from FindMessage shifts every later line of a script. The two header checks are also
// tested directly, without a server.
constexpr const char* kId = "<t.1@example.test>";
constexpr const char* kSearch = "UID SEARCH HEADER Message-ID <t.1@example.test>";
constexpr const char* kFetch = "UID FETCH %u (UID FLAGS BODY.PEEK[HEADER])";

std::string Fetch(std::uint32_t uid) {
  std::string line(kFetch);
  return line.replace(line.find("%u"), 2, std::to_string(uid));
}

// Overwrites the request's MessageId with kId, so callers set only the other fields. The client is
// destroyed before Finish so that its connection is closed by the time the server is wound up.
TFindResult Find(const std::string& script, TFindRequest request) {
  FakeSmtpServer server(script);
  auto imap = ImapClientFor(server);
  EXPECT_TRUE(imap->OpenSession()) << imap->ErrorText();
  request.MessageId = kId;
  const TFindResult result = FindMessage(*imap, request);
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_EQ(server.Unconsumed(), "");
  return result;
}

// The server's search also returns UID 5, whose id merely starts like the wanted one
// (example.test.org), so the header is fetched and compared before anything is deleted. Only UID 9
// is marked and expunged. The mailbox is opened with SELECT because EXAMINE would make it
// read-only.
TEST(ImapFindMessage, FoundInTheFolderAfterALooseMatchAndDeleted) {
  // The id stands on a folded line with a blank after it. The 49 bytes are announced as a literal,
  // {49}, so this text and the escaped copy in the script must stay equal.
  const std::string header = "Subject: t\r\nMessage-ID:\r\n <t.1@example.test> \r\n\r\n";
  const TFindResult r =
      Find(std::string("S: * PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS SPECIAL-USE] hi\n"
                       "C: A0001 LIST \"\" \"*\" RETURN (SPECIAL-USE)\n"
                       "S: * LIST () \"/\" INBOX\n"
                       "S: * LIST (\\Junk) \"/\" Junk\n"
                       "S: A0001 OK done\n"
                       "C: A0002 SELECT INBOX\n"
                       "S: * OK [UIDVALIDITY 77] valid\n"
                       "S: A0002 OK [READ-WRITE] done\n"
                       "C: A0003 ") +
               kSearch +
               "\n"
               "S: * SEARCH 5 9\n"
               "S: A0003 OK done\n"
               "C: A0004 " +
               Fetch(5) +
               "\n"
               "S: * 1 FETCH (UID 5 BODY[HEADER] \"Message-ID: <t.1@example.test.org>\")\n"
               "S: A0004 OK done\n"
               "C: A0005 " +
               Fetch(9) + "\nS: * 2 FETCH (UID 9 FLAGS () BODY[HEADER] {" +
               std::to_string(header.size()) +
               "}\n"
               "S= Subject: t\\r\\nMessage-ID:\\r\\n <t.1@example.test> \\r\\n\\r\\n)\\r\\n\n"
               "S: A0005 OK done\n"
               "C: A0006 UID STORE 9 +FLAGS (\\Deleted)\n"
               "S: A0006 OK done\n"
               "C: A0007 UID EXPUNGE 9\n"
               "S: * 2 EXPUNGE\n"
               "S: A0007 OK done\n",
           {});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Folder);
  EXPECT_EQ(r.Mailbox, "INBOX");
  // The junk folder is settled by LIST before the first search, so it is reported even though the
  // mail was in INBOX.
  EXPECT_EQ(r.Junk.Name, "Junk");
  EXPECT_TRUE(r.Junk.BySpecialUse);
  EXPECT_EQ(r.Uid, 9u);
  EXPECT_EQ(r.UidValidity, 77u);
  EXPECT_EQ(r.Header, header);
  EXPECT_EQ(r.Deletion, DO_Deleted);
  EXPECT_EQ(r.Rounds, 1);
}

// Without SPECIAL-USE the junk folder is found by name (a selectable one); without UIDPLUS the
// mailboxes are only examined and the mail is kept; the second round finds it.
TEST(ImapFindMessage, PollsAndFindsItInAJunkFolderByName) {
  const std::string emptySearch = std::string(kSearch) + "\nS: * SEARCH\n";
  // Each round searches INBOX and then the junk folder, and opens the mailbox anew each time. The
  // name is matched on the last part of the path, after the "." delimiter, which makes INBOX.spam
  // the junk folder. The mail is kept because a plain EXPUNGE, the only one without UIDPLUS, would
  // remove every message marked as deleted, not just this one.
  const TFindResult r =
      Find(std::string("S: * PREAUTH [CAPABILITY IMAP4rev1] hi\n"
                       "C: A0001 LIST \"\" \"*\"\n"
                       "S: * LIST (\\Noselect) \".\" Spam\n"
                       "S: * LIST () \".\" INBOX\n"
                       "S: * LIST () \".\" INBOX.spam\n"
                       "S: A0001 OK done\n"
                       "C: A0002 EXAMINE INBOX\n"
                       "S: A0002 OK [READ-ONLY] done\n"
                       "C: A0003 ") +
               emptySearch +
               "S: A0003 OK done\n"
               "C: A0004 EXAMINE INBOX.spam\n"
               "S: A0004 OK [READ-ONLY] done\n"
               "C: A0005 " +
               emptySearch +
               "S: A0005 OK done\n"
               "C: A0006 EXAMINE INBOX\n"
               "S: A0006 OK [READ-ONLY] done\n"
               "C: A0007 " +
               emptySearch +
               "S: A0007 OK done\n"
               "C: A0008 EXAMINE INBOX.spam\n"
               "S: A0008 OK [READ-ONLY] done\n"
               "C: A0009 " +
               kSearch +
               "\n"
               "S: * SEARCH 3\n"
               "S: A0009 OK done\n"
               "C: A0010 " +
               Fetch(3) +
               "\n"
               "S: * 1 FETCH (UID 3 BODY[HEADER] \"message-id: <t.1@example.test>\")\n"
               "S: A0010 OK done\n",
           {.WaitMs = 5000, .PollMs = 200});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Junk);
  EXPECT_EQ(r.Mailbox, "INBOX.spam");
  EXPECT_FALSE(r.Junk.BySpecialUse);
  EXPECT_EQ(r.Deletion, DO_NoUidPlus);
  EXPECT_EQ(r.Rounds, 2);
  EXPECT_FALSE(r.UsedIdle);
  // One pause of 200 ms lies between the two rounds; 10 ms are allowed for timer rounding.
  EXPECT_GE(r.WaitedMs, 190);
}

TEST(ImapFindMessage, IdleEndsTheWaitWhenTheMailArrives) {
  // The first round finds nothing, then IDLE waits for the EXISTS that comes after 300 ms. The
  // client must send DONE and get the tagged OK before it may search again, which is the second
  // round. UIDPLUS is offered, but with Delete off the mailbox is only examined.
  const TFindResult r =
      Find(std::string("S: * PREAUTH [CAPABILITY IMAP4rev1 IDLE UIDPLUS] hi\n"
                       "C: A0001 EXAMINE INBOX\n"
                       "S: * 0 EXISTS\n"
                       "S: A0001 OK [READ-ONLY] done\n"
                       "C: A0002 ") +
               kSearch +
               "\nS: * SEARCH\n"
               "S: A0002 OK done\n"
               "C: A0003 IDLE\n"
               "S: + idling\n"
               "wait 300\n"
               "S: * 1 EXISTS\n"
               "C: DONE\n"
               "S: A0003 OK done\n"
               "C: A0004 " +
               kSearch +
               "\nS: * SEARCH 1\n"
               "S: A0004 OK done\n"
               "C: A0005 " +
               Fetch(1) +
               "\nS: * 1 FETCH (UID 1 BODY[HEADER] \"Message-ID: <t.1@example.test>\")\n"
               "S: A0005 OK done\n",
           {.WaitMs = 20000, .PollMs = 10000, .SearchJunk = false, .Delete = false});
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Folder);
  EXPECT_TRUE(r.UsedIdle);
  EXPECT_EQ(r.Rounds, 2);
  EXPECT_LT(r.WaitedMs, 5000);  // the IDLE's arrival, not its 10 s
  EXPECT_EQ(r.Deletion, DO_NotAsked);
}

TEST(ImapFindMessage, EndsWithNothingWhenTheWaitIsOver) {
  // A wait of 0 still gives one full round. Finding nothing is a completed search with an empty
  // Error, unlike a refused command.
  const TFindResult r = Find(std::string("S: * PREAUTH [CAPABILITY IMAP4rev1] hi\n"
                                         "C: A0001 EXAMINE INBOX\n"
                                         "S: A0001 OK done\n"
                                         "C: A0002 ") +
                                 kSearch + "\nS: * SEARCH\nS: A0002 OK done\n",
                             {.WaitMs = 0, .SearchJunk = false, .Delete = false});
  EXPECT_TRUE(r.Completed);
  EXPECT_EQ(r.FoundIn, FI_None);
  EXPECT_EQ(r.Uid, 0u);
  EXPECT_EQ(r.Error, "");
}

TEST(ImapFindMessage, AFailedCommandEndsTheSearch) {
  // The refusal ends the search at once: no retry follows, although a wait is not ruled out by the
  // request. Error names the command and repeats the server's answer without its tag.
  const TFindResult r = Find(
      "S: * PREAUTH [CAPABILITY IMAP4rev1] hi\n"
      "C: A0001 EXAMINE Archive\n"
      "S: A0001 NO [NONEXISTENT] no such mailbox\n",
      {.Folder = "Archive", .SearchJunk = false, .Delete = false});
  EXPECT_FALSE(r.Completed);
  EXPECT_EQ(r.Error, "EXAMINE refused: NO [NONEXISTENT] no such mailbox");
}

TEST(ImapFindMessage, HeaderCheck) {
  struct Case {
    const char* header;
    bool match;
  };
  // The field name is matched in any case and only at the start of a line; the id must match
  // exactly, case included, once folding and outer blanks are gone. An id that merely begins with
  // the wanted one fails, as does one quoted inside another field.
  const Case cases[] = {
      {"Message-ID: <t.1@example.test>\r\n", true},
      {"Subject: x\r\nmessage-id:<t.1@example.test>\r\n\r\n", true},
      {"Message-Id: \t<t.1@example.test>  \n", true},
      {"Message-ID:\r\n\t<t.1@example.test>\r\n", true},
      {"Message-ID: <t.1@example.test.org>\r\n", false},
      {"Message-ID: <T.1@example.test>\r\n", false},
      {"X-Message-ID: <t.1@example.test>\r\n", false},
      {"Subject: Message-ID: <t.1@example.test>\r\n", false},
      {"In-Reply-To: <t.1@example.test>\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(HeaderHasMessageId(c.header, kId), c.match);
  }
  // An id of blanks alone must not match a field with an empty value.
  EXPECT_FALSE(HeaderHasMessageId("Message-ID: \r\n", " "));
}

// A delivery report: searched in the body by its ENVID, fetched whole, taken only when its
// Original-Envelope-Id is that one (xtext read), its header split off.
TEST(ImapFindMessage, DeliveryReportByItsEnvelopeId) {
  // This id contains the wanted one as its beginning, so a substring search in the body returns it
  // as well; the comparison after the fetch has to turn it down.
  const std::string other = "Subject: x\r\n\r\nOriginal-Envelope-Id: t.1@example.test.org\r\n";
  const std::string report =
      "Subject: Successful Mail Delivery Report\r\nContent-Type: multipart/report\r\n\r\n"
      "--b\r\nContent-Type: message/delivery-status\r\n\r\n"
      "Original-Envelope-Id: t.1+40example.test\r\n\r\n--b--\r\n";
  // As the script's S= step writes bytes.
  auto escaped = [](const std::string& text) {
    // A raw line feed would end the script's step, so CR and LF become two-character escapes.
    std::string out;
    for (const char c : text) out += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
  };
  // The literal sizes are taken from the raw texts, not the escaped ones, since they count the
  // bytes on the wire. LIST names no folder, so INBOX alone is searched.
  FakeSmtpServer server(std::string("S: * PREAUTH [CAPABILITY IMAP4rev1] hi\n"
                                    "C: A0001 LIST \"\" \"*\"\n"
                                    "S: A0001 OK done\n"
                                    "C: A0002 EXAMINE INBOX\n"
                                    "S: A0002 OK [READ-ONLY] done\n"
                                    "C: A0003 UID SEARCH BODY t.1@example.test\n"
                                    "S: * SEARCH 3 4\n"
                                    "S: A0003 OK done\n"
                                    "C: A0004 UID FETCH 3 (UID FLAGS BODY.PEEK[])\n"
                                    "S: * 1 FETCH (UID 3 BODY[] {") +
                        std::to_string(other.size()) + "}\nS= " + escaped(other) +
                        ")\\r\\n\n"
                        "S: A0004 OK done\n"
                        "C: A0005 UID FETCH 4 (UID FLAGS BODY.PEEK[])\n"
                        "S: * 2 FETCH (UID 4 FLAGS (\\Seen) BODY[] {" +
                        std::to_string(report.size()) + "}\nS= " + escaped(report) +
                        ")\\r\\n\n"
                        "S: A0005 OK done\n");
  auto imap = ImapClientFor(server);
  ASSERT_TRUE(imap->OpenSession()) << imap->ErrorText();
  // Built by hand rather than through Find, which would set a MessageId; here the EnvelopeId alone
  // picks the mail.
  TFindRequest request;
  request.EnvelopeId = "t.1@example.test";
  request.Delete = false;
  const TFindResult r = FindMessage(*imap, request);
  imap.reset();
  EXPECT_TRUE(server.Finish()) << server.ProblemText();
  EXPECT_TRUE(r.Completed) << r.Error;
  EXPECT_EQ(r.FoundIn, FI_Folder);
  EXPECT_EQ(r.Uid, 4u);
  EXPECT_EQ(r.Message, report);
  EXPECT_EQ(r.Header,
            "Subject: Successful Mail Delivery Report\r\nContent-Type: multipart/report\r\n\r\n");
  EXPECT_NE(r.FoundTick, 0u);
}

TEST(ImapFindMessage, EnvelopeIdCheck) {
  // Xtext is decoded on both sides: +2B stands for "+", so a+2Bb@x and a+b@x are equal whichever
  // side is encoded. The field may come after a blank line, since it sits in the report's body,
  // and its value may be folded. A longer id, a longer field name and an empty id are no match.
  EXPECT_TRUE(ReportHasEnvelopeId("Original-Envelope-Id: a+2Bb@x\r\n", "a+b@x"));
  EXPECT_TRUE(ReportHasEnvelopeId("x\n\noriginal-envelope-id:\n  a+b@x\n", "a+2Bb@x"));
  EXPECT_FALSE(ReportHasEnvelopeId("Original-Envelope-Id: a+b@x.org\n", "a+b@x"));
  EXPECT_FALSE(ReportHasEnvelopeId("X-Original-Envelope-Id: a@x\n", "a@x"));
  EXPECT_FALSE(ReportHasEnvelopeId("Original-Envelope-Id: \n", ""));
}

}  // namespace
}  // namespace qvx::test
