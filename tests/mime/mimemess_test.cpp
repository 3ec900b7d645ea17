#include "mime/mimemess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "codec/maildate.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_dir.h"

namespace qvx {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const TDateTime kDate = EncodeDateTime(2024, 1, 7, 9, 5, 3);  // TZ=UTC in the test run
const std::string kDateLine = "Date: Sun, 7 Jan 2024 09:05:03 +0000";
const std::string kMime = "MIME-Version: 1.0 (produced by Corvane)";

using TempDir = test::TTempDir;

// An empty cc gives no CC line, and from also serves as the mailer text. The attachments are paths
// of files that must exist when the mail is composed.
struct TestMail {
  std::string from, to, cc, subject;
  TStringList body;
  std::vector<std::string> attachments;
};

// Holds copies, because the message they come from is gone once ComposeTestMail returns. b1 is the
// boundary of the root and b2 that of the alternative branch.
struct Composed {
  Lines lines;
  std::string b1, b2;
};

// The composition of the dispatch's test mail, with a fixed date.
Composed ComposeTestMail(const TestMail& in) {
  TMimeMess mess;
  TMessHeader& h = mess.Header();
  h.From = in.from;
  h.ToList.Add(in.to);
  h.CCList.Add(in.cc);
  h.Subject = in.subject;
  // The sender doubles as mailer name, so one text is seen encoded in two ways: as a whole display
  // name in From and word by word in X-mailer.
  h.XMailer = in.from;
  h.Date = kDate;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  TMimePart& alternative = mess.AddMultipart("alternative", &root);
  mess.AddTextPart(in.body, &alternative);
  // Attachments hang below the root, not below the alternative branch, so they follow the closing
  // line of b2 as siblings of the text branch.
  for (const auto& path : in.attachments) mess.AddFilePart(path, &root);
  mess.ComposeMessage();
  return {mess.Lines().Items(), root.Boundary, alternative.Boundary};
}

// What one attachment should look like in the message: the file name without its directory, and
// the encoded body split into lines.
struct Attachment {
  std::string name;
  Lines base64;
};

// The head holds the message's own header lines up to X-mailer. The body is expected in its
// encoded form, and the charset is the one the text part should end up with.
Lines ExpectedTestMail(Lines head, const std::string& charset, const Lines& body,
                       const std::vector<Attachment>& attachments, const std::string& b1,
                       const std::string& b2) {
  Lines out = std::move(head);
  auto add = [&out](std::initializer_list<std::string> lines) {
    out.insert(out.end(), lines.begin(), lines.end());
  };
  // The root's type line is 76 characters long and stays whole. The alternative one would be 82,
  // over the limit of 78, so its boundary moves to a second line that starts with a space.
  add({"Content-type: Multipart/mixed; boundary=\"" + b1 + "\"",
       "Content-Description: Multipart message", "", "--" + b1,
       "Content-type: Multipart/alternative;", " boundary=\"" + b2 + "\"",
       "Content-Description: Multipart message", "", "--" + b2,
       "Content-type: text/plain; charset=" + charset,
       "Content-Transfer-Encoding: Quoted-printable", "Content-Disposition: inline",
       "Content-Description: Message text", ""});
  out.insert(out.end(), body.begin(), body.end());
  // The closing line of b2 follows the body directly, with no blank line between them.
  add({"--" + b2 + "--"});
  for (const auto& a : attachments) {
    add({"--" + b1, "Content-type: application/octet-stream; name=\"" + a.name + "\"",
         "Content-Transfer-Encoding: Base64",
         "Content-Disposition: attachment; FileName=\"" + a.name + "\"",
         "Content-Description: Attached file: " + a.name, ""});
    out.insert(out.end(), a.base64.begin(), a.base64.end());
  }
  // The root's closing line comes once, after the last attachment, or right after the inner
  // closing line when there are none.
  add({"--" + b1 + "--"});
  return out;
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A boundary has 34 characters: 8, an underscore, 8 more and a fixed tail of 17. The two must
// differ, or the end of the inner branch would read as the end of the whole message.
void ExpectBoundaries(const Composed& c) {
  EXPECT_EQ(c.b1.size(), 34u);
  EXPECT_EQ(c.b2.size(), 34u);
  EXPECT_NE(c.b1, c.b2);
}

TEST(MimeTestMail, AsciiWithSettingsFileAttached) {
  TempDir dir;
  // The file has 57 bytes. The first 54 make one full line, 18 times "QUFB" for "AAA", and the
  // remaining "xyz" becomes "eHl6" on a second line.
  const std::string setting = dir.Write("Setting.txt", std::string(54, 'A') + "xyz");
  TestMail mail{
      "tester@example.org",
      "Recipient <rcpt@example.org>",
      "cc@example.org",
      "Test mail",
      {"smtp.example.org", "25", "user", "", "tester@example.org", "Recipient <rcpt@example.org>",
       "cc@example.org", "bcc@example.org", "Test mail", "Hello = world"},
      {setting}};
  const Composed c = ComposeTestMail(mail);
  ExpectBoundaries(c);
  const Lines expected = ExpectedTestMail(
      {"From: tester@example.org", "To: \"Recipient\" <rcpt@example.org>", "Subject: Test mail",
       kDateLine, "CC: cc@example.org", kMime, "X-mailer: tester@example.org"},
      "ISO-8859-1",
      {"smtp.example.org", "25", "user", "", "tester@example.org", "Recipient <rcpt@example.org>",
       "cc@example.org", "bcc@example.org", "Test mail", "Hello =3D world"},
      {{"Setting.txt", {Repeat("QUFB", 18), "eHl6"}}},  // 54 bytes per 72-character line
      c.b1, c.b2);
  EXPECT_EQ(c.lines, expected);
  // The second message has its own boundaries, so the texts cannot be equal and just the number of
  // lines is compared.
  const Composed again = ComposeTestMail(mail);  // new boundaries, same shape
  EXPECT_EQ(again.lines.size(), expected.size());
}

TEST(MimeTestMail, NonAsciiSubjectAndNameEmptyCcNoAttachment) {
  // The test run passes the form's texts in the local set, UTF-8 here.
  TestMail mail{"Jan Nov\xC3\xA1k <jan@example.cz>",
                "Petr Dvo\xC5\x99\xC3\xA1k <petr@example.cz>",
                "",
                "Test \xC4\x8D"
                "e\xC5\xA1tina",
                {"P\xC5\x99\xC3\xAD"
                 "li\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88",
                 "", std::string(100, 'a')},
                {}};
  const Composed c = ComposeTestMail(mail);
  ExpectBoundaries(c);
  const Lines expected =
      ExpectedTestMail({"From: =?ISO-8859-1?Q?Jan_Nov=E1k?= <jan@example.cz>",
                        "To: =?ISO-8859-2?Q?Petr_Dvo=F8=E1k?= <petr@example.cz>",
                        "Subject: =?ISO-8859-2?Q?Test_=E8e=B9tina?=", kDateLine, kMime,
                        "X-mailer: Jan =?ISO-8859-1?Q?Nov=E1k?= <jan@example.cz>"},
                       "ISO-8859-2",
                       {"P=F8=EDli=B9 =BElu=BBou=E8k=FD k=F9=F2", "", std::string(75, 'a') + "=",
                        std::string(25, 'a')},
                       {}, c.b1, c.b2);
  EXPECT_EQ(c.lines, expected);
}

TEST(MimeTestMail, TwoAttachmentsInOrderAndEmptyFile) {
  TempDir dir;
  // The expected name is "report.PDF" alone, so the directories must be cut off. The type is found
  // from the extension whatever its case.
  const std::string first = dir.Write("sub/dir/report.PDF", "%PDF");
  // An empty file still becomes a part with its full set of headers, but without a single body
  // line.
  const std::string second = dir.Write("empty.txt", "");
  TMimeMess mess;
  mess.Header().Date = kDate;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  mess.AddFilePart(first, &root);
  mess.AddFilePart(second, &root);
  mess.ComposeMessage();
  const Lines& lines = mess.Lines().Items();
  const std::string b = root.Boundary;
  ASSERT_GE(lines.size(), 14u);
  // Counted from the end: seven lines for the first part with its one body line, six for the empty
  // one, and the closing boundary make 14.
  EXPECT_EQ(Lines(lines.end() - 14, lines.end()),
            (Lines{"--" + b, "Content-type: application/PDF; name=\"report.PDF\"",
                   "Content-Transfer-Encoding: Base64",
                   "Content-Disposition: attachment; FileName=\"report.PDF\"",
                   "Content-Description: Attached file: report.PDF", "", "JVBERg==", "--" + b,
                   "Content-type: application/octet-stream; name=\"empty.txt\"",
                   "Content-Transfer-Encoding: Base64",
                   "Content-Disposition: attachment; FileName=\"empty.txt\"",
                   "Content-Description: Attached file: empty.txt", "", "--" + b + "--"}));
}

TEST(MimeMessCompose, OnlyTheRootAndComposingTwice) {
  TMimeMess mess;
  mess.Header().From = "a@b.cz";
  mess.Header().Date = kDate;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  // A multipart without children writes its closing boundary and no opening one.
  mess.ComposeMessage();
  const Lines first = mess.Lines().Items();
  EXPECT_EQ(first,
            (Lines{"From: a@b.cz", kDateLine, kMime, "X-mailer: Corvane Mail",
                   "Content-type: Multipart/mixed; boundary=\"" + root.Boundary + "\"",
                   "Content-Description: Multipart message", "", "--" + root.Boundary + "--"}));
  // Composing again must replace Lines. If it appended, the message would appear twice.
  mess.ComposeMessage();
  EXPECT_EQ(mess.Lines().Items(), first);

  TestMail mail{"x@y.cz", "z@y.cz", "c@y.cz", "S", {"a", "b"}, {}};
  TMimeMess full;
  full.Header().Date = TDateTime(0);  // taken at the first compose and kept
  TMimePart& r = full.AddMultipart("mixed", nullptr);
  TMimePart& alt = full.AddMultipart("alternative", &r);
  full.AddTextPart(mail.body, &alt);
  full.ComposeMessage();
  const Lines once = full.Lines().Items();
  // If the first compose did not store the date, this one could take a later second and the texts
  // would differ.
  full.ComposeMessage();
  EXPECT_EQ(full.Lines().Items(), once);
}

TEST(MimeMessCompose, AddWithoutParentResetsTheRoot) {
  TMimeMess mess;
  mess.Header().Date = kDate;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  mess.AddMultipart("alternative", &root);
  // A null parent does not add a second root: the existing root is cleared and reused as the text
  // part, so the alternative branch is gone from the tree. References to parts below the root must
  // not be used after such a call.
  TMimePart& text = mess.AddTextPart(TStringList{"only"}, nullptr);
  EXPECT_EQ(&text, &mess.MessagePart());
  EXPECT_EQ(text.SubPartCount(), 0u);
  mess.ComposeMessage();
  const Lines& lines = mess.Lines().Items();
  // The four fixed header lines are skipped. A text root writes its description, disposition and
  // encoding in the reverse of the order used in a sub-part, and its body needs no boundary.
  EXPECT_EQ(Lines(lines.begin() + 4, lines.end()),
            (Lines{"Content-type: text/plain; charset=ISO-8859-1",
                   "Content-Description: Message text", "Content-Disposition: inline",
                   "Content-Transfer-Encoding: Quoted-printable", "", "only"}));
}

TEST(MimeMessCompose, StreamPartReadsFromTheStart) {
  TMimeMess mess;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  TMemoryStream stream("Man");
  char sink[3];
  // Moves the stream to its end, so the part would be empty if AddStreamPart read on from the
  // current position.
  stream.Read(sink, 3);
  TMimePart& part = mess.AddStreamPart(stream, "x.gif", &root);
  // The body is encoded as soon as the part is added, without a compose: the three bytes "Man"
  // give "TWFu". The type comes from the name, not from the data.
  EXPECT_EQ(part.PartBody.Items(), Lines{"TWFu"});
  EXPECT_EQ(part.Primary(), "image");
  EXPECT_EQ(part.Secondary, "GIF");
}

TEST(MimeMessCompose, MissingFileThrowsBeforeAnyPartIsMade) {
  TempDir dir;
  TMimeMess mess;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  const std::string missing = (dir.Path() / "nope.txt").string();
  // The exception is caught by hand because its text is checked too. FAIL covers the case where
  // nothing is thrown.
  try {
    mess.AddFilePart(missing, &root);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // The file has to be read before the sub-part is created; otherwise a failed attachment would
  // leave an empty part in the tree.
  EXPECT_EQ(root.SubPartCount(), 0u);
  EXPECT_THROW(mess.AddFilePart(dir.Path().string(), &root), EFOpenError);  // a directory
  EXPECT_EQ(root.SubPartCount(), 0u);
}

// Only a regular file of bounded size is attached; the error names the file, and the size when
// that is the reason. A FIFO never blocks the read.
TEST(MimeMessCompose, OnlyABoundedRegularFileIsAttached) {
  TempDir dir;
  // OddFiles supplies paths that have to be refused, each with the reason expected at the end of
  // the message. The size limit is passed in so that the helper works with the same bound as the
  // code under test.
  for (const test::TOddFile& c : test::OddFiles(dir, kMaxAttachmentBytes)) {
    SCOPED_TRACE(c.Path);
    // A new message for each path, so the zero part count below speaks for this path alone.
    TMimeMess mess;
    TMimePart& root = mess.AddMultipart("mixed", nullptr);
    try {
      mess.AddFilePart(c.Path, &root);
      FAIL() << "no error";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + c.Path + "\". " + c.Reason);
    }
    EXPECT_EQ(root.SubPartCount(), 0u);
  }
}

class StampedHeader : public TMessHeader {
 public:
  // The base class writes its lines first and the stamp is appended, so the stamp ends up below
  // the fixed lines.
  void WriteHeaderLines(TStringList& list) override {
    TMessHeader::WriteHeaderLines(list);
    list.Add("X-Stamp: derived");
  }
};

TEST(MimeMessCompose, HeaderFactoryPutsADerivedHeaderInPlace) {
  // The message gets its header object from this function and owns it through the unique_ptr.
  // WriteHeaderLines is virtual, so composing reaches the derived version.
  TMimeMess mess([] { return std::make_unique<StampedHeader>(); });
  EXPECT_NE(dynamic_cast<StampedHeader*>(&mess.Header()), nullptr);
  mess.Header().Date = kDate;
  mess.AddMultipart("mixed", nullptr);
  mess.ComposeMessage();
  // Indexes 0 to 3 are the fixed lines. The stamp comes next and still stands above the content
  // lines of the root.
  EXPECT_EQ(mess.Lines()[4], "X-Stamp: derived");
  EXPECT_EQ(mess.Lines()[5].substr(0, 13), "Content-type:");
}

TEST(MimeMessParse, RoundTripGivesTheSameFieldsAndTree) {
  TempDir dir;
  // The length 14 is given explicitly because the text contains a NUL, where a plain string
  // literal would be cut: 5 + 2 + 5 + 1 + 1 bytes. Line breaks, NUL and bytes above 0x7F must all
  // survive Base64.
  const std::string bytes = std::string("line1\r\nline2\0\xFF", 14) + std::string(200, '\x7F');
  const std::string setting = dir.Write("Setting.txt", bytes);
  TMimeMess mess;
  TMessHeader& h = mess.Header();
  h.From = "Jan Nov\xC3\xA1k <jan@example.cz>";
  h.ToList.Add("to@example.cz");
  h.CCList.Add("\"Cc, Person\" <cc@example.cz>");
  h.Subject =
      "Test \xC4\x8D"
      "e\xC5\xA1tina, long enough to need more than one encoded word";
  h.XMailer = "X";
  h.Date = kDate;
  TMimePart& root = mess.AddMultipart("mixed", nullptr);
  TMimePart& alt = mess.AddMultipart("alternative", &root);
  TMimePart& text = mess.AddTextPart(TStringList{"Ahoj sv\xC4\x9Bte", std::string(120, 'b')}, &alt);
  TMimePart& file = mess.AddFilePart(setting, &root);
  mess.ComposeMessage();

  TMimeMess back;
  // Only the composed lines are handed over, so whatever the second message knows comes from the
  // text.
  back.Lines() = mess.Lines();
  back.ParseMessage();
  const TMessHeader& g = back.Header();
  EXPECT_EQ(g.From, "Jan Nov\xC3\xA1k <jan@example.cz>");
  EXPECT_EQ(g.ToList.Items(), Lines{"to@example.cz"});
  // The quotes are gone, since the name was sent as an encoded word. It is still one address,
  // which means the list is split before the words are decoded; the other way round its comma
  // would cut it in two.
  EXPECT_EQ(g.CCList.Items(), Lines{"Cc, Person <cc@example.cz>"});
  EXPECT_EQ(g.Subject, h.Subject);
  EXPECT_EQ(g.XMailer, "X");
  EXPECT_NEAR(g.Date.Value, kDate.Value, 1e-7);
  // Every header line that composing writes must be recognised on reading, or it would turn up
  // here.
  EXPECT_TRUE(g.CustomHeaders.Empty());

  const TMimePart& r = back.MessagePart();
  EXPECT_EQ(r.PrimaryCode, MP_MULTIPART);
  // Parsing puts the subtype in upper case; it was set as "mixed".
  EXPECT_EQ(r.Secondary, "MIXED");
  EXPECT_EQ(r.Boundary, root.Boundary);
  ASSERT_EQ(r.SubPartCount(), 2u);
  const TMimePart& a = *r.SubPartAt(0);
  EXPECT_EQ(a.Secondary, "ALTERNATIVE");
  EXPECT_EQ(a.Boundary, alt.Boundary);
  EXPECT_EQ(a.Description, "Multipart message");
  ASSERT_EQ(a.SubPartCount(), 1u);
  const TMimePart& t = *a.SubPartAt(0);
  EXPECT_EQ(t.PrimaryCode, MP_TEXT);
  EXPECT_EQ(t.CharsetCode, ISO_8859_2);
  EXPECT_EQ(t.EncodingCode, ME_QUOTED_PRINTABLE);
  EXPECT_EQ(t.Disposition, "inline");
  // Parsing keeps the body in its encoded form, so it is compared with the encoded body of the
  // part that was written.
  EXPECT_EQ(t.PartBody.Items(), text.PartBody.Items());
  const TMimePart& f = *r.SubPartAt(1);
  EXPECT_EQ(f.PrimaryCode, MP_BINARY);
  EXPECT_EQ(f.Secondary, "OCTET-STREAM");
  EXPECT_EQ(f.EncodingCode, ME_BASE64);
  EXPECT_EQ(f.FileName, "Setting.txt");
  EXPECT_EQ(f.Disposition, "attachment");
  EXPECT_EQ(f.PartBody.Items(), file.PartBody.Items());
  EXPECT_FALSE(r.AttachInside());
}

// Counts levels with the part itself as 1, so a tree limited to sub-level N has a depth of at most
// N + 1.
int Depth(const TMimePart& part) {
  int deepest = 0;
  for (std::size_t i = 0; i < part.SubPartCount(); ++i) {
    deepest = std::max(deepest, Depth(*part.SubPartAt(i)));
  }
  return deepest + 1;
}

// Opens the levels from the outside in, with three lines for each, puts a text part in the middle
// and closes them in reverse order. Each level has a boundary of its own, so a closing line can
// match one level only. Two levels give 3 * 2 + 3 + 2 = 11 lines.
TStringList NestedMultiparts(int levels) {
  TStringList lines;
  for (int i = 0; i < levels; ++i) {
    lines.Add("Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"");
    lines.Add("");
    lines.Add("--b" + std::to_string(i));
  }
  lines.Add("Content-Type: text/plain");
  lines.Add("");
  lines.Add("deep");
  for (int i = levels - 1; i >= 0; --i) lines.Add("--b" + std::to_string(i) + "--");
  return lines;
}

TEST(MimeMessParse, BadInputIsTakenWithoutCrashOrUnboundedRecursion) {
  TStringList nestedMessages;
  // Each pair of lines is a message whose body is the next message, so these nest without any
  // boundary.
  for (int i = 0; i < 3000; ++i) {
    nestedMessages.Add("Content-Type: message/rfc822");
    nestedMessages.Add("");
  }
  struct {
    const char* name;
    TStringList lines;
    // A value of -1 sets no limit of its own, and then kHardSubLevelLimit still bounds the
    // recursion. maxDepth is an upper bound for Depth, not an exact value.
    int maxSubLevel;
    int maxDepth;
  } cases[] = {
      {"nothing", {}, -1, 1},
      {"no header end", {"Subject: x", "Content-Type: text/plain"}, -1, 1},
      {"body only", {"", "just text", "--not-a-boundary"}, -1, 1},
      {"unterminated boundary",
       {"Content-Type: multipart/mixed; boundary=\"b\"", "", "pre", "--b",
        "Content-Type: text/plain", "", "hello", "--b", "Content-Type: text/plain"},
       -1,
       2},
      {"closing boundary only",
       {"Content-Type: multipart/mixed; boundary=b", "", "--b--", "post"},
       -1,
       1},
      {"no boundary parameter", {"Content-Type: multipart/mixed", "", "--", "x", "----"}, -1, 2},
      {"boundary inside a body",
       {"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "text --b", "--bx", "--b--"},
       -1,
       2},
      {"garbage headers",
       {":", "Content-Type:", "Content-Type: /", "Content-Type: ;;;",
        "Content-Disposition: ;=", "Content-Type: text/plain; charset=\"", "\t", "", "x"},
       -1,
       1},
      {"deep nesting, no limit set", NestedMultiparts(5000), -1, TMimePart::kHardSubLevelLimit + 1},
      {"deep nesting, MaxSubLevel 3", NestedMultiparts(50), 3, 4},
      {"nested messages", nestedMessages, -1, TMimePart::kHardSubLevelLimit + 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMimeMess mess;
    // Has to be set before parsing, because a sub-part takes the limit from its parent when it is
    // created.
    mess.MessagePart().MaxSubLevel = c.maxSubLevel;
    mess.Lines() = c.lines;
    mess.ParseMessage();
    EXPECT_LE(Depth(mess.MessagePart()), c.maxDepth);
  }

  // The table checks upper bounds, which a parser that stopped too early would also meet. Here
  // three levels with a limit of 3 must be parsed in full.
  TMimeMess small;
  small.MessagePart().MaxSubLevel = 3;
  small.Lines() = NestedMultiparts(3);
  small.ParseMessage();
  EXPECT_EQ(Depth(small.MessagePart()), 4);  // root + 3 levels

  // The blank line right after "--b" means a sub-part without headers. The flag belongs to the
  // part whose body has the uuencode begin line, and is not passed up to the root.
  TMimeMess uu;
  uu.Lines() = TStringList{"Content-Type: multipart/mixed; boundary=b",
                           "",
                           "--b",
                           "",
                           "begin 644 file.bin",
                           "M86)C",
                           "end",
                           "--b--"};
  uu.ParseMessage();
  ASSERT_EQ(uu.MessagePart().SubPartCount(), 1u);
  EXPECT_TRUE(uu.MessagePart().SubPartAt(0)->AttachInside());
  EXPECT_FALSE(uu.MessagePart().AttachInside());
}

}  // namespace
}  // namespace qvx
