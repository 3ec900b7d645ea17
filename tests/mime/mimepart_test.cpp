#include "mime/mimepart.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {
namespace {

using Lines = std::vector<std::string>;

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// FoldHeaderLine adds its pieces to the given vector, so a new one is used for each call.
Lines Fold(std::string_view line, int max = 78) {
  Lines out;
  TMimePart::FoldHeaderLine(line, max, out);
  return out;
}

TEST(MimePartFields, PrimaryEncodingAndCharsetSettersSetTheCodes) {
  // One part is used for the whole tables, so each call must also overwrite the code left by the
  // case before it.
  TMimePart part;
  struct {
    const char* text;
    TMimePrimary code;
  } primaries[] = {
      {"text", MP_TEXT},       {"TEXTual", MP_TEXT},       {"Multipart", MP_MULTIPART},
      {"message", MP_MESSAGE}, {"application", MP_BINARY}, {"", MP_BINARY},
  };
  // The text is kept as given, while the code comes from how it begins, ignoring case: "TEXTual"
  // counts as text. Anything not recognised, the empty text included, is binary.
  for (const auto& c : primaries) {
    SCOPED_TRACE(c.text);
    part.SetPrimary(c.text);
    EXPECT_EQ(part.Primary(), c.text);
    EXPECT_EQ(part.PrimaryCode, c.code);
  }
  struct {
    const char* text;
    TMimeEncoding code;
  } encodings[] = {
      {"8bit", ME_8BIT},     {"Quoted-Printable", ME_QUOTED_PRINTABLE},
      {"base64", ME_BASE64}, {"x-uue", ME_UU},
      {"X-XX", ME_XX},       {"binary", ME_7BIT},
  };
  for (const auto& c : encodings) {
    SCOPED_TRACE(c.text);
    part.SetEncoding(c.text);
    EXPECT_EQ(part.EncodingCode, c.code);
  }
  // The alias stays as the visible name while the code is resolved to the set it stands for.
  part.SetCharset("latin2");
  EXPECT_EQ(part.CharsetCode, ISO_8859_2);
  part.SetCharset("");  // an empty name changes nothing
  EXPECT_EQ(part.Charset(), "latin2");
  EXPECT_EQ(part.CharsetCode, ISO_8859_2);
}

TEST(MimePartFields, TypeFromFileNameTable) {
  struct {
    const char* name;
    const char* primary;
    const char* secondary;
  } cases[] = {
      {"Setting.txt", "application", "octet-stream"},
      {"photo.jpg", "image", "JPEG"},
      {"PHOTO.JPG", "image", "JPEG"},
      {"/home/u/scan.TIFF", "image", "TIFF"},
      {"doc.pdf", "application", "PDF"},
      {"report.PdF", "application", "PDF"},
      {"song.mp3", "audio", "mpeg"},
      {"sheet.wpd", "application", "Wordperfect5.1"},
      {"ZIP", "application", "ZIP"},  // no extension: the whole name is looked up
      {"archive.tar.zip", "application", "ZIP"},
      {"dir.zip/README", "application", "octet-stream"},
      {"", "application", "octet-stream"},
  };
  // The directory is cut off first, so the "zip" in "dir.zip/README" plays no part. What follows
  // the last dot is then looked up without regard to case. Image and audio types also carry the
  // binary code, because just text, multipart and message have codes of their own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMimePart part;
    part.TypeFromFileName(c.name);
    EXPECT_EQ(part.Primary(), c.primary);
    EXPECT_EQ(part.Secondary, c.secondary);
    EXPECT_EQ(part.PrimaryCode, MP_BINARY);
  }
}

TEST(MimePartTree, NewSubPartInheritsAndResetKeepsItsListed) {
  TMimePart root;
  root.DefaultCharset = "ISO-8859-2";
  root.MaxSubLevel = 3;
  root.MaxLineLength = 50;
  // A child takes over the default charset and the level limit, and its level is the parent's plus
  // one. The line length is not inherited: the root has 50, the child starts at 78.
  TMimePart& child = root.NewSubPart();
  EXPECT_EQ(child.DefaultCharset, "ISO-8859-2");
  EXPECT_EQ(child.MaxSubLevel, 3);
  EXPECT_EQ(child.SubLevel, 1);
  EXPECT_EQ(child.MaxLineLength, 78);
  EXPECT_EQ(root.SubPartCount(), 1u);
  EXPECT_EQ(root.SubPartAt(0), &child);
  // An index past the end gives a null pointer instead of an exception.
  EXPECT_EQ(root.SubPartAt(1), nullptr);

  root.SetPrimary("Multipart");
  root.Boundary = "b";
  root.Lines.Add("kept");
  root.PartBody.Add("dropped");
  root.DecodedLines = TMemoryStream("dropped");
  root.EncodingCode = ME_BASE64;
  // Resetting clears what describes one content, sub-parts included, so the child reference must
  // not be used from here on. Lines stays, since parsing takes its input from there, and so do the
  // limits. The code becomes MP_TEXT, although SetPrimary with an empty text would give MP_BINARY.
  root.ResetPart();
  EXPECT_EQ(root.SubPartCount(), 0u);
  EXPECT_EQ(root.Primary(), "");
  EXPECT_EQ(root.PrimaryCode, MP_TEXT);
  EXPECT_EQ(root.EncodingCode, ME_7BIT);
  EXPECT_EQ(root.Boundary, "");
  EXPECT_TRUE(root.PartBody.Empty());
  EXPECT_EQ(root.DecodedLines.Size(), 0);
  EXPECT_EQ(root.Lines.Count(), 1u);
  EXPECT_EQ(root.MaxLineLength, 50);
  EXPECT_EQ(root.MaxSubLevel, 3);
}

// Encodes one text body and returns the same part. TargetCharset receives the set the body bytes
// are in, and CharsetCode the set they are to be sent in. All fields must be set before
// EncodeBody, which reads them.
TMimePart& TextPart(TMimePart& part, std::string body, TMimeEncoding encoding,
                    TMimeChar local = ISO_8859_1, TMimeChar target = ISO_8859_1) {
  part.SetPrimary("text");
  part.TargetCharset = local;
  part.CharsetCode = target;
  part.EncodingCode = encoding;
  part.DecodedLines = TMemoryStream(std::move(body));
  part.EncodeBody();
  return part;
}

TEST(MimePartEncodeBody, QuotedPrintableWrapping) {
  const std::string a100(100, 'a');
  std::string fourAndSpace;
  for (int i = 0; i < 20; ++i) fourAndSpace += "aaaa ";
  std::string escapes;  // 30 escapes, 90 characters: only whole ones go on a line
  for (int i = 0; i < 30; ++i) escapes += "\xE9";
  struct {
    const char* name;
    std::string body;
    Lines expected;
  } cases[] = {
      {"100 letters: 75 + soft break, then 25",
       a100 + "\r\n",
       {std::string(75, 'a') + "=", std::string(25, 'a')}},
      {"cut before the last space",
       fourAndSpace + "\r\n",
       {fourAndSpace.substr(0, 74) + "=", fourAndSpace.substr(74)}},
      {"escape never split",
       std::string(74, 'a') + "\xE9" + "b\r\n",
       {std::string(74, 'a') + "=", "=E9b"}},
      {"escape right after a full line",
       std::string(75, 'a') + "\xE9\r\n",
       {std::string(75, 'a') + "=", "=E9"}},
      {"only escapes", escapes + "\r\n", {Repeat("=E9", 24) + "=", Repeat("=E9", 6)}},
      {"exactly 76", std::string(76, 'a') + "\r\nz\r\n", {std::string(76, 'a'), "z"}},
      {"77 is cut", std::string(77, 'a') + "\r\n", {std::string(75, 'a') + "=", "aa"}},
      {"empty lines stay, escapes", "x\r\n\r\na=b\tc \r\n", {"x", "", "a=3Db=09c "}},
      {"lone CR and LF break, NUL ends", std::string("a\rb\nc\0d", 7), {"a", "b", "c"}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMimePart part;
    TextPart(part, c.body, ME_QUOTED_PRINTABLE);
    EXPECT_EQ(part.PartBody.Items(), c.expected);
    for (const std::string& line : part.PartBody) EXPECT_LE(line.size(), 76u);
  }
}

TEST(MimePartEncodeBody, TextIsConvertedUnless7bit) {
  TMimePart part;
  // CP1250 c-caron 0xE8 stays 0xE8 in ISO-8859-2; s-caron moves from 0x9A to 0xB9.
  EXPECT_EQ(TextPart(part, "Ahoj\r\n", ME_QUOTED_PRINTABLE, CP1250, ISO_8859_2).PartBody.Items(),
            Lines{"Ahoj"});
  EXPECT_EQ(
      TextPart(part, "Aho\xE8 \x9A\r\n", ME_QUOTED_PRINTABLE, CP1250, ISO_8859_2).PartBody.Items(),
      Lines{"Aho=E8 =B9"});
  EXPECT_EQ(TextPart(part, "\x9A\r\n", ME_8BIT, CP1250, ISO_8859_2).PartBody.Items(),
            Lines{"\xB9"});
  EXPECT_EQ(TextPart(part, "\x9A\r\n", ME_7BIT, CP1250, ISO_8859_2).PartBody.Items(),
            Lines{"\x9A"});
  // A Unicode target gets no byte-order mark: Content-type names the set.
  EXPECT_EQ(TextPart(part, "\xE9\r\n", ME_QUOTED_PRINTABLE, ISO_8859_1, UTF_8).PartBody.Items(),
            Lines{"=C3=A9"});
  part.ConvertCharset = false;
  EXPECT_EQ(TextPart(part, "\x9A\r\n", ME_8BIT, CP1250, ISO_8859_2).PartBody.Items(),
            Lines{"\x9A"});
}

// Content-type names the set, so the encoded text never starts with a byte-order mark: neither
// one the converter writes for UTF-16 or UTF-32 (the units then go big-endian, as the bare name
// means) nor a U+FEFF the text began with.
TEST(MimePartEncodeBody, NoByteOrderMarkInAnySet) {
  struct {
    const char* name;
    TMimeChar local, target;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"UTF-8", ISO_8859_1, UTF_8, "\xE9", "\xC3\xA9"},
      {"UTF-8 text starting with U+FEFF", UTF_8, UTF_8, "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"UTF-16", ISO_8859_1, UTF_16, "\xE9z", std::string("\0\xE9\0z", 4)},
      {"UTF-16LE", ISO_8859_1, UTF_16LE, "\xE9", std::string("\xE9\0", 2)},
      {"UTF-32", ISO_8859_1, UTF_32, "\xE9", std::string("\0\0\0\xE9", 4)},
      {"UCS-4LE", ISO_8859_1, UCS_4LE, "\xE9", std::string("\xE9\0\0\0", 4)},
      {"UCS-2", ISO_8859_1, UCS_2, "\xE9", std::string("\0\xE9", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMimePart part;
    // Base64, so the bytes come back whole whatever they are.
    TextPart(part, c.text, ME_BASE64, c.local, c.target);
    std::string encoded;
    for (const std::string& line : part.PartBody) encoded += line;
    EXPECT_EQ(BytesToHex(Base64Decode(encoded)), BytesToHex(c.bytes));
  }
}

TEST(MimePartEncodeBody, BinaryBodies) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
  TMimePart part;
  part.SetPrimary("application");
  part.DecodedLines = TMemoryStream(bytes);
  part.SetEncoding("x-uu");  // written as Base64
  part.EncodeBody();
  EXPECT_EQ(part.EncodingCode, ME_BASE64);
  EXPECT_EQ(part.Encoding(), "base64");
  ASSERT_EQ(part.PartBody.Count(), 2u);
  EXPECT_EQ(part.PartBody[0].size(), 72u);
  EXPECT_EQ(part.PartBody[1].size(), 64u);
  EXPECT_EQ(part.PartBody[1].substr(62), "==");
  EXPECT_EQ(part.PartBody[0].substr(0, 8), "AAcOFRwj");

  part.DecodedLines = TMemoryStream(std::string(108, 'x'));
  part.EncodeBody();
  EXPECT_EQ(part.PartBody.Count(), 2u);
  EXPECT_EQ(part.PartBody[1].size(), 72u);

  part.DecodedLines = TMemoryStream("");
  part.EncodeBody();
  EXPECT_TRUE(part.PartBody.Empty());

  // Quoted-printable binary is one item (line breaks escaped) ending in a soft break, which
  // its last line has room for too.
  part.EncodingCode = ME_QUOTED_PRINTABLE;
  part.DecodedLines = TMemoryStream("a\r\nb");
  part.EncodeBody();
  EXPECT_EQ(part.PartBody.Items(), Lines{"a=0D=0Ab="});
  part.DecodedLines = TMemoryStream(std::string(76, 'a'));
  part.EncodeBody();
  EXPECT_EQ(part.PartBody.Items(), (Lines{std::string(75, 'a') + "=", "a="}));
}

TEST(MimePartHeaders, WriteContentHeadersOrderAndForms) {
  TMimePart part;
  part.SetPrimary("application");
  part.TargetCharset = ISO_8859_1;
  part.EncodingCode = ME_BASE64;
  part.FileName = "a \"b\".pdf";
  part.Disposition = "ATTACHMENT";
  part.ContentID = "<id@x>";
  part.Description = "Attached file: x";
  // A name with quotes or spaces cannot stand in plain quotes, so it takes the extended form, with
  // the space as %20 and the quote as %22. Without a subtype, application becomes octet-stream,
  // text becomes plain and message becomes rfc822.
  part.WriteContentHeaders();
  EXPECT_EQ(part.Headers.Items(),
            (Lines{"Content-type: application/octet-stream; name*=UTF-8''a%20%22b%22.pdf",
                   "Content-Transfer-Encoding: Base64", "Content-ID: <id@x>",
                   "Content-Disposition: attachment; FileName*=UTF-8''a%20%22b%22.pdf",
                   "Content-Description: Attached file: x"}));

  TMimePart text;
  text.SetPrimary("text");
  text.CharsetCode = ISO_8859_2;
  text.WriteContentHeaders();
  EXPECT_EQ(text.Headers.Items(), (Lines{"Content-type: text/plain; charset=ISO-8859-2",
                                         "Content-Transfer-Encoding: 7bit"}));

  TMimePart message;
  message.SetPrimary("message");
  // A message part writes no encoding line, while the text part above writes even the default
  // 7bit.
  message.WriteContentHeaders();
  EXPECT_EQ(message.Headers.Items(), Lines{"Content-type: message/rfc822"});
}

TEST(MimePartHeaders, FoldingAt78) {
  const std::string boundary = NewBoundary();
  ASSERT_EQ(boundary.size(), 34u);
  // The text before the boundary value takes 47 characters; with 34 for the value and the closing
  // quote that makes 82, four over the limit. The mixed form has 76 and fits.
  const std::string alternative =
      "Content-type: Multipart/alternative; boundary=\"" + boundary + "\"";
  ASSERT_EQ(alternative.size(), 82u);
  EXPECT_EQ(Fold(alternative),
            (Lines{"Content-type: Multipart/alternative;", " boundary=\"" + boundary + "\""}));
  const std::string mixed = "Content-type: Multipart/mixed; boundary=\"" + boundary + "\"";
  ASSERT_EQ(mixed.size(), 76u);
  EXPECT_EQ(Fold(mixed), Lines{mixed});

  // Without a space there is nowhere to break, so the line stays whole at 92 characters. When the
  // first space comes after the limit, the line is broken there instead.
  const std::string noSpace = "X:" + std::string(90, 'y');
  EXPECT_EQ(Fold(noSpace), Lines{noSpace});
  const std::string spaceLate = "X-Long:" + std::string(90, 'y') + " tail";
  EXPECT_EQ(Fold(spaceLate), (Lines{"X-Long:" + std::string(90, 'y'), " tail"}));

  // ", " wins over a later plain space; continuation lines keep their leading space.
  const std::string to =
      "To: " + std::string(30, 'a') + "@x.cz, " + std::string(30, 'b') + "@x.cz, c@x.cz and more";
  EXPECT_EQ(Fold(to),
            (Lines{"To: " + std::string(30, 'a') + "@x.cz, " + std::string(30, 'b') + "@x.cz,",
                   " c@x.cz and more"}));
  std::string words = "Subject:";
  // Each word with its leading space takes 49 characters. The first line has 8 + 49 = 57, and a
  // second word would bring it to 106, so each word gets its own line.
  for (int i = 0; i < 4; ++i) words += " =?ISO-8859-2?Q?" + std::string(30, 'w') + "_?=";
  const Lines folded = Fold(words);
  ASSERT_GT(folded.size(), 1u);
  std::string joined;
  for (const auto& line : folded) {
    EXPECT_LT(line.size(), 78u);
    joined += line;
  }
  // Folding inserts breaks and neither adds nor drops a character, so joining the pieces must
  // restore the line. The loop below checks that no encoded word is cut in the middle.
  EXPECT_EQ(joined, words);
  for (std::size_t i = 1; i < folded.size(); ++i) EXPECT_EQ(folded[i].substr(0, 3), " =?");
}

TEST(MimePartFold, FirstWordStaysWithTheFieldName) {
  // A line "Subject:" with the value only on the next line reads as a value that starts with
  // a space, so a first word too long for the line stays behind the name.
  const std::string word = "=?UTF-8?Q?" + std::string(62, 'w') + "?=";
  ASSERT_EQ(word.size(), 74u);
  // Name and word make 83 characters, over the limit, but the only space is the one behind the
  // name and it must not be used. With a second word there is a later space, and the break goes
  // there.
  EXPECT_EQ(Fold("Subject: " + word), Lines{"Subject: " + word});
  EXPECT_EQ(Fold("Subject: " + word + " " + word), (Lines{"Subject: " + word, " " + word}));
  EXPECT_EQ(Fold("Subject: " + std::string(100, 'z')), Lines{"Subject: " + std::string(100, 'z')});
}

TEST(MimePartBuild, LeafAndMultipartLines) {
  TMimePart root;
  root.SetPrimary("Multipart");
  root.Secondary = "mixed";
  root.Boundary = "B";
  root.PrePart.Add("pre");
  root.PostPart.Add("post");
  // BuildLines copies the Headers it finds, so they must be written beforehand for both the root
  // and the leaf.
  root.WriteContentHeaders();
  TMimePart& leaf = root.NewSubPart();
  TextPart(leaf, "", ME_7BIT);
  leaf.WriteContentHeaders();
  root.BuildLines();
  // The leaf has no body lines, so its blank line is followed directly by the closing boundary.
  // The text before and after the parts stays outside the boundaries.
  EXPECT_EQ(root.Lines.Items(), (Lines{"Content-type: Multipart/mixed; boundary=\"B\"", "", "pre",
                                       "--B", "Content-type: text/plain; charset=ISO-8859-1",
                                       "Content-Transfer-Encoding: 7bit", "", "--B--", "post"}));
  root.BuildLines();  // the same again: bodies and headers stay with their parts
  EXPECT_EQ(root.Lines.Count(), 9u);
}

TEST(MimePartBoundary, FormAndUniqueness) {
  const std::string a = NewBoundary();
  const std::string b = NewBoundary();
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    ASSERT_EQ(s.size(), 34u);
    EXPECT_EQ(s.substr(8, 1), "_");
    EXPECT_EQ(s.substr(17), "_Corvane_boundary");
    for (std::size_t i : {0u, 1u, 7u, 9u, 16u}) {
      EXPECT_NE(std::string("0123456789ABCDEF").find(s[i]), std::string::npos) << s;
    }
  }
  // Distinct first parts, also for many made within one tick.
  std::set<std::string> ticks = {a.substr(0, 8), b.substr(0, 8)};
  for (int i = 0; i < 1000; ++i) ticks.insert(NewBoundary().substr(0, 8));
  EXPECT_EQ(ticks.size(), 1002u);
}

TEST(MimePartParse, UuBeginLine) {
  // The word must be followed by a space and some text, whatever its case. The file mode is not
  // required, so "BEGIN x" counts.
  EXPECT_TRUE(TMimePart::IsUuBeginLine("begin 644 file.txt"));
  EXPECT_TRUE(TMimePart::IsUuBeginLine("BEGIN x"));
  EXPECT_FALSE(TMimePart::IsUuBeginLine("begin "));
  EXPECT_FALSE(TMimePart::IsUuBeginLine("beginning 1"));
  EXPECT_FALSE(TMimePart::IsUuBeginLine(""));
}

TEST(MimePartParse, ContentHeadersAreRead) {
  TMimePart part;
  part.Lines =
      TStringList{"Content-Type: TEXT/html;",
                  "\tcharset=\"iso-8859-2\"; name=a.htm",
                  "Content-Transfer-Encoding: quoted-printable",
                  "Content-Description: Some Text",
                  "Content-Disposition: inline; filename=\"C:\\dir\\=?ISO-8859-1?Q?f=E9.htm?=\"",
                  "Content-ID: <x@y>",
                  "",
                  "body =E9",
                  "begin 644 f"};
  // The line that starts with a tab continues the type line, so its charset belongs to that field.
  // Type and charset name come out in upper case. The file name is taken from the disposition
  // although the type line also has one, and it loses its directory part.
  part.ParseFromLines();
  EXPECT_EQ(part.Primary(), "TEXT");
  EXPECT_EQ(part.Secondary, "HTML");
  EXPECT_EQ(part.Charset(), "ISO-8859-2");
  EXPECT_EQ(part.CharsetCode, ISO_8859_2);
  EXPECT_EQ(part.EncodingCode, ME_QUOTED_PRINTABLE);
  EXPECT_EQ(part.Description, "Some Text");
  EXPECT_EQ(part.Disposition, "inline");
  EXPECT_EQ(part.FileName, "f\xC3\xA9.htm");  // decoded into the local set (UTF-8 here)
  EXPECT_EQ(part.ContentID, "<x@y>");
  EXPECT_EQ(part.PartBody.Items(), (Lines{"body =E9", "begin 644 f"}));
  EXPECT_TRUE(part.AttachInside());

  // File names in RFC 2231 form, whole or in pieces, in the set they name.
  struct {
    const char* label;
    std::string disposition;
  } extended[] = {
      {"whole", "attachment; FileName*=UTF-8''P%C5%99%C3%ADloha%20%C4%8D.txt"},
      {"pieces",
       "attachment; filename*0*=iso-8859-2'cs'P%F8%EDloha; filename*1=\" \";"
       " filename*2*=%E8.txt"},
  };
  // Both forms must give the same name. In pieces, the star after the number marks percent-encoded
  // text, the quoted piece is taken literally, and the set named in the first piece holds for the
  // later ones.
  for (const auto& c : extended) {
    SCOPED_TRACE(c.label);
    TMimePart named;
    named.Lines = TStringList{"Content-type: application/pdf",
                              "Content-Disposition: " + c.disposition, "", "x"};
    named.ParseFromLines();
    EXPECT_EQ(named.FileName, "P\xC5\x99\xC3\xADloha \xC4\x8D.txt");
  }
  // What the writer makes reads back: the name from its parameters, the description decoded.
  TMimePart written;
  written.SetPrimary("application");
  written.EncodingCode = ME_BASE64;
  // Percent-encoded in UTF-8 this name has 73 characters, so with the parameter name in front it
  // cannot fit on one line of 78. The test therefore covers long names too.
  written.FileName = "P\xC5\x99\xC3\xADloha " + std::string(40, 'x') + " \xC4\x8D.txt";
  written.Disposition = "attachment";
  written.Description = "Attached file: " + written.FileName;
  written.WriteContentHeaders();
  TMimePart read;
  read.Lines = written.Headers;
  // The blank line ends the header block; Headers itself holds none.
  read.Lines.Add("");
  read.ParseFromLines();
  EXPECT_EQ(read.FileName, written.FileName);
  EXPECT_EQ(read.Description, written.Description);

  TMimePart bare;
  bare.DefaultCharset = "windows-1250";
  bare.Lines = TStringList{"Content-type: application", "", "x"};
  // Missing details are not filled in as they are on writing: the subtype stays empty. The charset
  // falls back to DefaultCharset, and without an encoding line the body counts as 8-bit, although
  // a reset part starts as 7-bit.
  bare.ParseFromLines();
  EXPECT_EQ(bare.Primary(), "APPLICATION");
  EXPECT_EQ(bare.Secondary, "");
  EXPECT_EQ(bare.CharsetCode, CP1250);
  EXPECT_EQ(bare.EncodingCode, ME_8BIT);
}

}  // namespace
}  // namespace qvx
