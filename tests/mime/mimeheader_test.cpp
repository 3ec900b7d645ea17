/*
 * Checks the message header class in both directions: fields set on a TMessHeader are written out
 * as lines, and raw lines are read back into fields. Write hands WriteHeaderLines an empty list
 * and returns the result, so a line's expected index depends on which optional lines come before
 * it. CharsetCode is set first where field text is 8-bit, because it names the set those bytes are
 * in. Writing can also change the header: a zero Date is replaced by the current time and kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/maildate.h"
#include "mime/messheader.h"
#include "mime/mimemess.h"

namespace qvx {
namespace {

using Lines = std::vector<std::string>;

const TDateTime kDate = EncodeDateTime(2024, 1, 7, 9, 5, 3);  // TZ=UTC in the test run
const std::string kDateLine = "Date: Sun, 7 Jan 2024 09:05:03 +0000";

// The header is taken by non-const reference because writing may store a date in it.
Lines Write(TMessHeader& header) {
  TStringList list;
  header.WriteHeaderLines(list);
  return list.Items();
}

TEST(MessHeaderWrite, OnlyFromGivesTheFourFixedLines) {
  TMessHeader header;
  header.From = " <joe@example.org> ";
  header.Date = kDate;
  EXPECT_EQ(Write(header),
            (Lines{"From: joe@example.org", kDateLine, "MIME-Version: 1.0 (produced by Corvane)",
                   "X-mailer: Corvane Mail"}));
  // With no From and no Date, four lines still come out. The date is then read from the clock, so
  // just the field name can be compared.
  TMessHeader empty;
  const Lines lines = Write(empty);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "From: ");
  EXPECT_EQ(lines[1].substr(0, 6), "Date: ");
}

TEST(MessHeaderWrite, FullOrderPrioritiesAndExistingLinesBelow) {
  TMessHeader header;
  header.CharsetCode = ISO_8859_1;
  header.From = "Joe <joe@example.org>";
  header.ToList.Add("a@example.org");
  // The comma belongs to the quoted name and must not pass for a list separator, so the name goes
  // out as an encoded word with the comma as =2C.
  header.ToList.Add("\"B, C\" <b@example.org>");
  header.CCList.Add("c@example.org");
  header.Subject = "Plain subject - 1.0";
  header.Organization = "Org: Inc";
  header.Date = kDate;
  header.XMailer = "Mailer 9";
  header.MessageID = "  id@host  ";
  header.ReplyTo = "Reply Name <r@example.org>";
  header.Priority = MP_high;
  // The empty item must give no line, because a blank line would end the header block early.
  header.CustomHeaders = TStringList{"X-One: 1", "", "X-Two: 2"};
  // The list already holds a line; the header lines have to land above it.
  TStringList list{"Already: there"};
  header.WriteHeaderLines(list);
  EXPECT_EQ(
      list.Items(),
      (Lines{"From: \"Joe\" <joe@example.org>",
             "To: a@example.org, =?ISO-8859-1?Q?B=2C_C?= <b@example.org>",
             "Subject: Plain subject - 1.0", kDateLine, "CC: c@example.org",
             "Organization: =?ISO-8859-1?Q?Org=3A_Inc?=", "MIME-Version: 1.0 (produced by Corvane)",
             "X-mailer: Mailer 9", "Message-ID: <id@host>", "Reply-To: r@example.org",
             "Priority: urgent", "X-Priority: 1", "X-MSMAIL-Priority: High", "X-One: 1", "X-Two: 2",
             "Already: there"}));

  // Ten lines, From to Reply-To, precede the priority block, hence the offsets 10 to 13.
  header.Priority = MP_low;
  Lines low = Write(header);
  EXPECT_EQ(Lines(low.begin() + 10, low.begin() + 13),
            (Lines{"Priority: non-urgent", "X-Priority: 5", "X-MSMAIL-Priority: low"}));
  // Normal priority writes no priority lines: the ten lines above plus X-One and X-Two make 12.
  header.Priority = MP_normal;
  EXPECT_EQ(Write(header).size(), 12u);
}

// The results fit a join that puts ", " before an item once the text so far is non-empty. A
// leading empty item therefore vanishes, a trailing one leaves ", " behind, and a list that joins
// to nothing gives no line.
TEST(MessHeaderWrite, AddressListsJoinLikeTheOriginal) {
  struct {
    const char* name;
    TStringList items;
    const char* expected;  // nullptr: no line
  } cases[] = {
      {"one empty item", {""}, nullptr},
      {"empty then address", {"", "a@x.cz"}, "CC: a@x.cz"},
      {"address then empty", {"a@x.cz", ""}, "CC: a@x.cz, "},
      {"two", {"a@x.cz", "b@x.cz"}, "CC: a@x.cz, b@x.cz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMessHeader header;
    header.Date = kDate;
    header.CCList = c.items;
    header.ToList = c.items;
    const Lines lines = Write(header);
    std::string cc, to;
    for (const auto& line : lines) {
      if (line.rfind("CC:", 0) == 0) cc = line;
      if (line.rfind("To:", 0) == 0) to = line;
    }
    EXPECT_EQ(cc, c.expected ? c.expected : "");
    EXPECT_EQ(to, c.expected ? "To:" + std::string(c.expected).substr(3) : "");
  }
}

TEST(MessHeaderWrite, NonAsciiDisplayNameAndMailerAsEncodedWords) {
  TMessHeader header;
  // CP1250 is the set of the field text, not of the output. 0xE1 exists in ISO-8859-1, so From
  // uses that; the carons do not, so the subject moves to ISO-8859-2, where 0x9A becomes 0xB9.
  header.CharsetCode = CP1250;
  header.From = "Jan Nov\xE1k <jan@example.cz>";  // a-acute in CP1250
  header.XMailer = header.From;
  header.Subject =
      "Test \xE8"
      "e\x9Atina";  // c-caron, s-caron in CP1250
  header.Date = kDate;
  const Lines lines = Write(header);
  EXPECT_EQ(lines[0], "From: =?ISO-8859-1?Q?Jan_Nov=E1k?= <jan@example.cz>");
  EXPECT_EQ(lines[1], "Subject: =?ISO-8859-2?Q?Test_=E8e=B9tina?=");
  // Only the word that is not 7-bit is encoded; the mailer line stays readable.
  EXPECT_EQ(lines[4], "X-mailer: Jan =?ISO-8859-1?Q?Nov=E1k?= <jan@example.cz>");
}

TEST(MessHeaderWrite, DateZeroIsTakenOnceAndKept) {
  TMessHeader header;
  header.From = "a@b.cz";
  const TDateTime before = NowLocal();
  // This write stores the time in header.Date. Without that, the second write below could differ
  // as soon as the clock moved on by a second.
  const Lines first = Write(header);
  EXPECT_GE(header.Date.Value, before.Value);
  EXPECT_NE(header.Date.Value, 0.0);
  const TDateTime taken = header.Date;
  EXPECT_EQ(Write(header), first);
  EXPECT_EQ(header.Date, taken);
  header.ResetHeader();
  EXPECT_EQ(header.Date.Value, 0.0);
  EXPECT_TRUE(header.From.empty());
}

TEST(MessHeaderWrite, LongSubjectIsFoldedAtWordGaps) {
  TMimeMess mess;
  mess.Header().CharsetCode = CP1250;
  mess.Header().Date = kDate;
  // "Prilis zlutoucky kun upel dabelske ody a jeste neco" with its Czech letters, CP1250.
  mess.Header().Subject =
      "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1"
      "belsk\xE9 \xF3"
      "dy a "
      "je\x9At\xEC n\xEC"
      "co";
  mess.AddMultipart("mixed", nullptr);
  mess.ComposeMessage();
  // Readers drop the white space between adjacent encoded words, so the gap between two words
  // travels inside the first one, as the "_" before its "?=".
  const Lines& lines = mess.Lines().Items();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Subject: =?ISO-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2_?=");
  EXPECT_EQ(lines[2], " =?ISO-8859-2?Q?=FAp=ECl_=EF=E1belsk=E9_=F3dy_a_je=B9t=EC_?=");
  EXPECT_EQ(lines[3], " =?ISO-8859-2?Q?n=ECco?=");
}

// Numbers 1 and 2 are high, 3 is normal, 4 and 5 are low. A number outside that range, or too big
// for an integer, gives MP_unknown instead of an error, as do unknown words and missing values.
TEST(MessHeaderRead, PriorityTable) {
  struct {
    const char* line;
    TMessPriority expected;
  } cases[] = {
      {"X-Priority: 1", MP_high},
      {"X-Priority: 2", MP_high},
      {"X-Priority: 3 (Normal)", MP_normal},
      {"X-Priority: 4", MP_low},
      {"X-Priority: 5", MP_low},
      {"X-Priority: 6", MP_unknown},
      {"X-Priority: 99999999999999999999", MP_unknown},
      {"Priority: Urgent", MP_high},
      {"Priority: highest", MP_high},
      {"Priority: medium", MP_normal},
      {"Priority: non-urgent", MP_low},
      {"X-MSMAIL-Priority: Lowest", MP_low},
      {"Priority: whatever", MP_unknown},
      {"Priority:", MP_unknown},
      {"no colon", MP_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(TMessHeader::ParsePriority(c.line), c.expected);
  }
}

TEST(MessHeaderRead, FieldsCustomLinesAndPriorityPrecedence) {
  TMessHeader header;
  header.CharsetCode = ISO_8859_1;
  // The To value continues on an indented line and is split at commas outside quotes; the trailing
  // comma adds no empty address. The gap between the two encoded words of the subject is dropped,
  // so the space in "Caf\xE9 noir" comes from the Base64 text itself. Reading stops at the blank
  // line, and the MIME and content lines are recognised, not kept as custom ones.
  header.ReadHeaderLines(TStringList{
      "From: \"=?ISO-8859-1?Q?Jan_Nov=E1k?=\" <jan@example.cz>",
      "To: \"Doe, John\" <j@d.cz>, =?ISO-8859-2?Q?=E9?= <c@d.cz>,",
      "  x@y.cz",
      "CC: one@x.cz",
      "Subject: =?ISO-8859-1?Q?Caf=E9?= =?ISO-8859-1?B?IG5vaXI=?=",
      "Date: Sun, 7 Jan 2024 09:05:03 +0000",
      "Message-ID: <abc@host>",
      "X-Priority: 5",
      "Priority: urgent",
      "MIME-Version: 1.0",
      "Content-Type: text/plain",
      "X-Custom: kept",
      "X-mailer: M",
      "",
      "Subject: not a header any more",
  });
  EXPECT_EQ(header.From, "\"Jan Nov\xE1k\" <jan@example.cz>");
  EXPECT_EQ(header.ToList.Items(), (Lines{"\"Doe, John\" <j@d.cz>", "\xE9 <c@d.cz>", "x@y.cz"}));
  EXPECT_EQ(header.CCList.Items(), Lines{"one@x.cz"});
  EXPECT_EQ(header.Subject, "Caf\xE9 noir");
  EXPECT_NEAR(header.Date.Value, kDate.Value, 1e-7);
  EXPECT_EQ(header.MessageID, "abc@host");
  EXPECT_EQ(header.Priority, MP_high);
  EXPECT_EQ(header.XMailer, "M");
  EXPECT_EQ(header.CustomHeaders.Items(), Lines{"X-Custom: kept"});
  EXPECT_EQ(header.CharsetCode, ISO_8859_1);

  // The same object is read into again, so fields from the first read must be cleared. In both
  // reads the priority line that wins is also the later one.
  header.ReadHeaderLines(TStringList{"X-MSMAIL-Priority: Low", "X-Priority: 3 (Normal)"});
  EXPECT_EQ(header.Priority, MP_normal);
  EXPECT_TRUE(header.From.empty());
  header.ReadHeaderLines(TStringList{"X-MSMAIL-Priority: Low"});
  EXPECT_EQ(header.Priority, MP_low);
}

}  // namespace
}  // namespace qvx
