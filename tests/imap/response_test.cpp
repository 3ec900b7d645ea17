// The IMAP response reader (where a response ends, its literals, its bounds) and the parser of
// what a response means, from bytes alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/response_parse.h"
#include "imap/response_reader.h"

namespace qvx::test {
namespace {

// Every response the bytes hold, fed in one piece or a byte at a time.
std::vector<TImapRawResponse> ReadAll(const std::string& wire, bool byteByByte,
                                      TImapReadState* last = nullptr, TImapLimits limits = {}) {
  TImapResponseReader reader(limits);
  std::vector<TImapRawResponse> out;
  TImapRawResponse r;
  TImapReadState state = IRS_NeedMore;
  // One Feed can complete several responses while Next hands out one per call, so it is called
  // until it reports something other than IRS_Response. That final state is what last receives.
  auto drain = [&] {
    while ((state = reader.Next(r)) == IRS_Response) out.push_back(r);
  };
  if (byteByByte) {
    for (const char c : wire) {
      // The view covers the loop variable and is good for this iteration only. Draining after each
      // byte makes the reader stop and resume between CR and LF, within a marker and within a
      // literal.
      reader.Feed(std::string_view(&c, 1));
      drain();
    }
  } else {
    reader.Feed(wire);
    drain();
  }
  if (last != nullptr) *last = state;
  return out;
}

struct FramingCase {
  const char* name;
  std::string wire;
  // Each response as its pieces joined by "|" and its literals in "<>".
  std::vector<std::string> responses;
};

// Lines and literals alternate, and the piece after the last literal may be empty. "* LIST ()
// {1}", the literal "/", " {0}", an empty literal and an empty rest give * LIST () {1}</>| {0}<>|
// where the closing bar stands for that empty rest.
std::string Shape(const TImapRawResponse& r) {
  std::string s;
  for (std::size_t i = 0; i < r.Lines.size(); ++i) {
    s += (i == 0 ? "" : "|") + r.Lines[i];
    if (i < r.Literals.size()) s += "<" + r.Literals[i] + ">";
  }
  return s;
}

TEST(ImapResponseReader, CutsResponsesAndLiterals) {
  // The marker stays in the line piece, and its size counts from after the line end: {12} covers
  // "Subject: x" and its CRLF. The {3} inside the {11} literal is data. In a status line {5} is
  // plain text; taken as a marker, it would swallow the start of the next response.
  const FramingCase cases[] = {
      {"tagged, untagged and continuation",
       "* OK ready\r\nA1 OK done\r\n+ go on\r\n",
       {"* OK ready", "A1 OK done", "+ go on"}},
      {"a lone LF ends a line too", "* 3 EXISTS\nA1 OK\n", {"* 3 EXISTS", "A1 OK"}},
      {"a header literal",
       "* 1 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: x\r\n)\r\n",
       {"* 1 FETCH (UID 7 BODY[HEADER] {12}<Subject: x\r\n>|)"}},
      {"a literal holding line ends and a marker of its own",
       "* 1 FETCH (BODY[HEADER] {11}\r\na{3}\r\nb\r\n\r\n)\r\nA1 OK\r\n",
       {"* 1 FETCH (BODY[HEADER] {11}<a{3}\r\nb\r\n\r\n>|)", "A1 OK"}},
      {"two literals and an empty one",
       "* LIST () {1}\r\n/ {0}\r\n\r\n",
       {"* LIST () {1}</>| {0}<>|"}},
      {"a non-synchronizing marker",
       "* LIST () \"/\" {4+}\r\nJunk\r\n",
       {"* LIST () \"/\" {4+}<Junk>|"}},
      {"a status response's text holds no literal",
       "* OK see {5}\r\nA1 NO [ALERT] {3}\r\n+ {2}\r\n",
       {"* OK see {5}", "A1 NO [ALERT] {3}", "+ {2}"}},
      {"a marker that is no number is text",
       "* FLAGS {x}\r\n* FLAGS {}\r\n",
       {"* FLAGS {x}", "* FLAGS {}"}},
  };
  for (const FramingCase& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      TImapReadState last;
      const std::vector<TImapRawResponse> got = ReadAll(c.wire, bytewise, &last);
      ASSERT_EQ(got.size(), c.responses.size());
      EXPECT_EQ(last, IRS_NeedMore);
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(Shape(got[i]), c.responses[i]);
        bytes += got[i].WireBytes;
      }
      // WireBytes includes line ends, markers and literals, so the sum equals the input: no byte
      // is lost between two responses or counted twice.
      EXPECT_EQ(bytes, c.wire.size());
    }
  }
}

struct BoundCase {
  const char* name;
  std::string wire;
  TImapLimits limits;
  std::size_t whole;  // responses taken before the bound broke
  const char* limit;
};

TEST(ImapResponseReader, BoundsEndTheStream) {
  TImapLimits small;
  small.MaxLine = 16;
  small.MaxLiteral = 8;
  small.MaxResponse = 40;
  small.MaxResponses = 2;
  // The second wire has no line end, yet its 25 bytes are enough to refuse it. The response case
  // receives 9 + 8 + 6 + 8 + 6 = 37 bytes, still within 40, but its third {8} announces 8 more,
  // and 45 is over. The eleven nines do not fit 32 bits and must be reported as over the default
  // literal bound, not wrapped to a small size.
  const BoundCase cases[] = {
      {"a line over the limit", "* OK 0123456789012\r\n", small, 0,
       "a response line longer than 16 bytes"},
      {"a line over the limit before its end came", "* OK 01234567890123456789", small, 0,
       "a response line longer than 16 bytes"},
      {"a literal announced too large, before its bytes", "* 1 FETCH ({9}\r\n", small, 0,
       "a literal of more than 8 bytes"},
      {"a marker too long to be a size", "* 1 FETCH ({99999999999}\r\n", TImapLimits{}, 0,
       "a literal of more than 4194304 bytes"},
      {"a response too large in all", "* X {8}\r\n12345678 {8}\r\n12345678 {8}\r\n", small, 0,
       "a response of more than 40 bytes"},
      {"too many responses to one command", "* 1 EXISTS\r\n* 2 EXISTS\r\n* 3 EXISTS\r\n", small, 2,
       "more than 2 responses to one command"},
  };
  for (const BoundCase& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      TImapResponseReader reader(c.limits);
      TImapRawResponse r;
      std::size_t whole = 0;
      TImapReadState state = IRS_NeedMore;
      for (std::size_t i = 0; i < c.wire.size(); i += bytewise ? 1 : c.wire.size()) {
        reader.Feed(std::string_view(c.wire).substr(i, bytewise ? 1 : std::string::npos));
        while ((state = reader.Next(r)) == IRS_Response) ++whole;
        // Nothing is fed past the break, so state and whole describe the moment the bound gave
        // way.
        if (state == IRS_Broken) break;
      }
      EXPECT_EQ(state, IRS_Broken);
      EXPECT_EQ(whole, c.whole);
      EXPECT_EQ(reader.Limit(), c.limit);
      // A well-formed response fed afterwards must not revive the reader: once a response is cut
      // off, where the next one starts is no longer known.
      reader.Feed("A1 OK\r\n");
      EXPECT_EQ(reader.Next(r), IRS_Broken);  // stays broken
    }
  }
}

TEST(ImapResponseReader, CountsPerCommandAndTellsWhatIsLeft) {
  TImapLimits limits;
  // With one response allowed per command, the second Next succeeds because ResetCount ran before
  // it. The reset touches the count and leaves the buffered bytes alone.
  limits.MaxResponses = 1;
  TImapResponseReader reader(limits);
  TImapRawResponse r;
  reader.Feed("* 1 EXISTS\r\n* 2 EXISTS\r\n* 1 FETCH (BODY[HEADER] {10}\r\nabc");
  ASSERT_EQ(reader.Next(r), IRS_Response);
  reader.ResetCount();
  ASSERT_EQ(reader.Next(r), IRS_Response);
  reader.ResetCount();
  // 10 literal bytes are announced and 3 have come, so the response stays open. Buffered then
  // reports all 33 bytes of it, marker and line end included.
  EXPECT_EQ(reader.Next(r), IRS_NeedMore);
  // The part of the FETCH that came is still held: it counts as buffered (STARTTLS refuses
  // such bytes) and shows in Pending.
  EXPECT_EQ(reader.Buffered(), std::string("* 1 FETCH (BODY[HEADER] {10}\r\nabc").size());
  EXPECT_EQ(reader.Pending(12), "* 1 FETCH (B");
}

// One response, parsed.
TImapResponse Parse(const std::string& wire) {
  // The CRLF is added here, so the cases leave out the final line end. ASSERT would need a void
  // function; the empty response returned when nothing was read keeps got[0] from being read out
  // of range.
  const std::vector<TImapRawResponse> got = ReadAll(wire + "\r\n", false);
  EXPECT_EQ(got.size(), 1u) << wire;
  return got.empty() ? TImapResponse{} : ParseImapResponse(got[0]);
}

TEST(ImapResponseParse, StatusResponses) {
  struct Case {
    std::string wire;
    TImapKind kind;
    const char* tag;
    TImapStatus status;
    const char* code;
    const char* args;
    const char* text;
  };
  // Status words match in either case, but a tag keeps its spelling. An unclosed [ makes no code
  // and stays in Text. A line whose tag is not valid, such as one with ( in it, is IK_Unknown and
  // not Malformed.
  const Case cases[] = {
      {"A0001 OK LOGIN completed", IK_Tagged, "A0001", IS_Ok, "", "", "LOGIN completed"},
      {"a2 no [AUTHENTICATIONFAILED] Authentication failed.", IK_Tagged, "a2", IS_No,
       "AUTHENTICATIONFAILED", "", "Authentication failed."},
      {"A3 BAD", IK_Tagged, "A3", IS_Bad, "", "", ""},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid", IK_Untagged, "", IS_Ok, "UIDVALIDITY",
       "3857529045", "UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited", IK_Untagged, "", IS_Ok,
       "PERMANENTFLAGS", "(\\Deleted \\Seen \\*)", "Limited"},
      {"* PREAUTH [CAPABILITY IMAP4rev1] welcome", IK_Untagged, "", IS_Preauth, "CAPABILITY",
       "IMAP4rev1", "welcome"},
      {"* BYE Logging out", IK_Untagged, "", IS_Bye, "", "", "Logging out"},
      {"* OK [unclosed code", IK_Untagged, "", IS_Ok, "", "", "[unclosed code"},
      {"+ idling", IK_Continuation, "", IS_None, "", "", "idling"},
      {"+", IK_Continuation, "", IS_None, "", "", ""},
      {"+ eyJzdGF0dXMiOiJpbnZhbGlkIn0=", IK_Continuation, "", IS_None, "", "",
       "eyJzdGF0dXMiOiJpbnZhbGlkIn0="},
      {"", IK_Unknown, "", IS_None, "", "", ""},
      {"A(1 OK x", IK_Unknown, "", IS_None, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const TImapResponse r = Parse(c.wire);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.Tag, c.tag);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.CodeArgs, c.args);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_FALSE(r.Malformed);
  }
  EXPECT_TRUE(Parse("A4 WHAT now").Malformed);
  EXPECT_EQ(Parse("* OK [CAPABILITY IMAP4rev1 idle Auth=Plain] hi").Capabilities,
            (std::vector<std::string>{"IMAP4REV1", "IDLE", "AUTH=PLAIN"}));
  EXPECT_EQ(CodeNumbers("38505 3955"), (std::vector<std::uint32_t>{38505, 3955}));
  // All or nothing: the good 38505 is dropped with the bad 1:3. 4294967296 is one more than 32
  // bits hold, and gives an empty list rather than 0.
  EXPECT_TRUE(CodeNumbers("38505 1:3").empty());
  EXPECT_TRUE(CodeNumbers("4294967296").empty());
}

TEST(ImapResponseParse, UntaggedData) {
  struct Case {
    std::string wire;
    TImapData data;
    std::uint32_t number;
  };
  // Number is a count for EXISTS and RECENT, a message sequence number for EXPUNGE, and 0 for data
  // that has none. ESEARCH, which has no kind of its own, is ID_Other and no error.
  const Case cases[] = {
      {"* 23 EXISTS", ID_Exists, 23},
      {"* 0 exists", ID_Exists, 0},
      {"* 5 EXPUNGE", ID_Expunge, 5},
      {"* 2 RECENT", ID_Recent, 2},
      {"* CAPABILITY IMAP4rev1 UIDPLUS", ID_Capability, 0},
      {"* ESEARCH (TAG \"A1\") UID ALL 4", ID_Other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const TImapResponse r = Parse(c.wire);
    EXPECT_EQ(r.Kind, IK_Untagged);
    EXPECT_EQ(r.Data, c.data);
    EXPECT_EQ(r.Number, c.number);
    EXPECT_FALSE(r.Malformed);
  }
  EXPECT_TRUE(Parse("* EXISTS").Malformed);
  EXPECT_TRUE(Parse("* 4294967296 EXISTS").Malformed);
  EXPECT_TRUE(Parse("* 3 SEARCH 1").Malformed);
  EXPECT_EQ(Parse("* FLAGS (\\Answered \\Seen $Junk)").Flags,
            (std::vector<std::string>{"\\Answered", "\\Seen", "$Junk"}));
}

TEST(ImapResponseParse, ListResponses) {
  struct Case {
    std::string wire;
    std::vector<std::string> flags;
    const char* delimiter;
    std::string name;
  };
  // A NIL delimiter becomes an empty string. Quoted names lose their quotes and backslash escapes,
  // while quotes and parentheses in the {12} literal belong to the name. Modified UTF-7 is left
  // encoded, and data after the name is skipped.
  const Case cases[] = {
      {"* LIST (\\HasNoChildren \\Junk) \"/\" Junk", {"\\HasNoChildren", "\\Junk"}, "/", "Junk"},
      {"* LIST () \".\" INBOX", {}, ".", "INBOX"},
      {"* LIST (\\Noselect) NIL \"Public \\\"folders\\\"\"",
       {"\\Noselect"},
       "",
       "Public \"folders\""},
      {"* LIST () \"\\\\\" \"back\\\\slash\"", {}, "\\", "back\\slash"},
      {"* LIST (\\Junk) \"/\" {12}\r\nSpam (o'\"k\")", {"\\Junk"}, "/", "Spam (o'\"k\")"},
      {"* LIST (\\Subscribed) \"/\" \"Lists/x\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
       {"\\Subscribed"},
       "/",
       "Lists/x"},
      {"* LIST (\\Junk) \"/\" &AMk-t&AOk-", {"\\Junk"}, "/", "&AMk-t&AOk-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const TImapResponse r = Parse(c.wire);
    EXPECT_EQ(r.Data, ID_List);
    ASSERT_FALSE(r.Malformed) << r.Problem;
    EXPECT_EQ(r.List.Flags, c.flags);
    EXPECT_EQ(r.List.Delimiter, c.delimiter);
    EXPECT_EQ(r.List.Name, c.name);
  }
  // In order: no name, flags without parentheses, a two-character delimiter, an unclosed flag list
  // and an unclosed quote. Name stays empty, so no caller takes up half a response.
  for (const std::string bad : {"* LIST () \"/\"", "* LIST \\Junk \"/\" x", "* LIST () \"//\" x",
                                "* LIST (\\Junk \"/\" x", "* LIST () \"/\" \"open"}) {
    SCOPED_TRACE(bad);
    const TImapResponse r = Parse(bad);
    EXPECT_TRUE(r.Malformed);
    EXPECT_TRUE(r.List.Name.empty());
  }
}

TEST(ImapResponseParse, SearchResponses) {
  // No hits is a valid answer. A malformed response leaves Search empty too, so Malformed is what
  // tells the two apart.
  EXPECT_TRUE(Parse("* SEARCH").Search.empty());
  EXPECT_EQ(Parse("* SEARCH 2 84 4294967295").Search,
            (std::vector<std::uint32_t>{2, 84, 4294967295u}));
  EXPECT_EQ(Parse("* SEARCH 7 (MODSEQ 917162500)").Search, (std::vector<std::uint32_t>{7}));
  // One bad entry discards the good ones before it: "1 x" gives an empty list, not 1. Zero is
  // refused as well.
  for (const std::string bad :
       {"* SEARCH 1 x", "* SEARCH 0", "* SEARCH 4294967296", "* SEARCH -1"}) {
    SCOPED_TRACE(bad);
    const TImapResponse r = Parse(bad);
    EXPECT_TRUE(r.Malformed);
    EXPECT_TRUE(r.Search.empty());
  }
}

TEST(ImapResponseParse, FetchResponses) {
  // Outside a literal the parser would act on these parentheses, quotes and the {3} at a line end.
  // The marker's size is computed from this string, so the text can be changed freely.
  const std::string header = "Message-ID: <a@b>\r\nSubject: (x) \"y\" {3}\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
    // 0 means that the response had no UID; UID 0 on the wire is refused below.
    std::uint32_t uid;
    bool hasFlags;
    std::vector<std::string> flags;
    // Separate from header because a NIL header still counts as present, with empty text, whereas
    // BODY[HEADER.FIELDS ...] is another item and leaves this false.
    bool hasHeader;
    std::string header;
  };
  const Case cases[] = {
      {"uid, flags and a header literal",
       "* 3 FETCH (UID 41 FLAGS (\\Recent) BODY[HEADER] {" + std::to_string(header.size()) +
           "}\r\n" + header + ")",
       41,
       true,
       {"\\Recent"},
       true,
       header},
      {"items in another order, lower case",
       "* 3 FETCH (body[header] \"Subject: q\" flags () uid 9)",
       9,
       true,
       {},
       true,
       "Subject: q"},
      {"a NIL header", "* 3 FETCH (UID 5 BODY[HEADER] NIL)", 5, false, {}, true, ""},
      {"RFC822.HEADER", "* 3 FETCH (UID 5 RFC822.HEADER {2}\r\nab)", 5, false, {}, true, "ab"},
      {"flags only (an unasked update)",
       "* 8 FETCH (FLAGS (\\Seen \\Deleted))",
       0,
       true,
       {"\\Seen", "\\Deleted"},
       false,
       ""},
      {"other items skipped",
       "* 1 FETCH (UID 2 BODY[HEADER.FIELDS (SUBJECT)] {0}\r\n MODSEQ (12) X-GM-LABELS (\"a b\"))",
       2,
       false,
       {},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TImapResponse r = Parse(c.wire);
    EXPECT_EQ(r.Data, ID_Fetch);
    ASSERT_FALSE(r.Malformed) << r.Problem;
    // Reads the digit after "* ", so a new case needs a one-digit message number.
    EXPECT_EQ(r.Number, c.wire[2] - '0');
    EXPECT_EQ(r.Fetch.Uid, c.uid);
    EXPECT_EQ(r.Fetch.HasFlags, c.hasFlags);
    EXPECT_EQ(r.Fetch.Flags, c.flags);
    EXPECT_EQ(r.Fetch.HasHeader, c.hasHeader);
    EXPECT_EQ(r.Fetch.Header, c.header);
  }
  // Forty parentheses are opened and none closed; the parser has to come back with Malformed.
  std::string deep = "* 1 FETCH (X ";
  for (int i = 0; i < 40; ++i) deep += "(";
  for (const std::string& bad :
       {std::string("* 1 FETCH (UID x)"), std::string("* 1 FETCH (UID 0)"),
        std::string("* 1 FETCH (UID)"), std::string("* 1 FETCH UID 3"),
        std::string("* 1 FETCH (UID 3 BODY[HEADER] (a))"), std::string("* 1 FETCH (UID 3"),
        std::string("* 1 FETCH (UID 3) trailing"), deep}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Parse(bad).Malformed);
  }
}

}  // namespace
}  // namespace qvx::test
