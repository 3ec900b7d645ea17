/*
 * Checks how header text is turned into encoded words and back: subjects, addresses, address
 * lists, free text and file name parameters. Most tests are tables of input and exact output, with
 * the input in Windows-1250 or UTF-8 and the character set named in each call. The encoder has two
 * conversion paths, iconv and its own tables, chosen by a global switch, so some tests run on both
 * and set the switch through an object that puts it back. Where exact output would say too little,
 * the words are decoded again and compared with the source text.
 */
#include "mime/inline_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/mime/charset_test_util.h"

namespace qvx {
namespace {

using testing_charset::Hex;
using testing_charset::TIconvSwitch;

// Texts in Windows-1250, the set these examples come from.
const std::string kTestCestina =
    "Test \xE8"
    "e\x9Atina";
// The literal is broken wherever a letter from a to f follows an escape: joined up, \xF3 and the d
// of "dy" would be read as one longer escape.
const std::string kLongCzech =
    "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1"
    "belsk\xE9 \xF3"
    "dy a "
    "je\x9At\xEC n\xEC"
    "co";

// One such byte is enough to have a whole subject encoded, as "Re: hello" shows further down. The
// last row gives its length because a string built from the bare literal would lose the NUL and
// need no encoding.
TEST(InlineEncoding, NeedsEncodingOnlyForTriggerBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"Plain subject 1.4 - ok_done", false},
      {"!#$%&'*+^`{|}~", false},
      {"a:b", true},
      {"a,b", true},
      {"a?b", true},
      {"\"q\"", true},
      {"(x)", true},
      {"a/b", true},
      {"a;b", true},
      {"<a>", true},
      {"a=b", true},
      {"a@b", true},
      {"[a]", true},
      {"a\\b", true},
      {"tab\t", true},
      {"\x7F", true},
      {"\xE9", true},
      {std::string("nul\0", 4), true},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(Hex(text));
    EXPECT_EQ(NeedsInlineEncoding(text), expected);
  }
}

TEST(InlineEncoding, CzechSubjectsOnBothPaths) {
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled ? "own path" : "iconv path");
    // Declared inside the loop, so each pass restores the global setting before the next one
    // changes it.
    TIconvSwitch sw(disabled);
    // The bytes are converted, not just escaped: 0x9A in Windows-1250 becomes B9 in ISO 8859-2,
    // while E8 is the same letter in both.
    EXPECT_EQ(EncodeWords(kTestCestina, CP1250, ISO_8859_2), "=?ISO-8859-2?Q?Test_=E8e=B9tina?=");
    EXPECT_EQ(InlineEncodeText(kTestCestina, CP1250), "=?ISO-8859-2?Q?Test_=E8e=B9tina?=");
    // Cut after the first "_" that takes a word past 32 characters.
    EXPECT_EQ(EncodeWords(kLongCzech, CP1250, ISO_8859_2),
              "=?ISO-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2_?= "
              "=?ISO-8859-2?Q?=FAp=ECl_=EF=E1belsk=E9_=F3dy_a_je=B9t=EC_?= "
              "=?ISO-8859-2?Q?n=ECco?=");
    // In the first word "_" stands at payload positions 13, 31 and 39, and only the last is past
    // 32. In the second, one at exactly 32 does not cut yet; the next, at 42, does. The "_" stays
    // at the end of its word because readers drop the white space between encoded words.
    EXPECT_EQ(InlineEncodeText(kLongCzech, CP1250), EncodeWords(kLongCzech, CP1250, ISO_8859_2));
  }
}

TEST(InlineEncoding, PlainTextStaysAndSpecialsEncodeInLatin1) {
  EXPECT_EQ(InlineEncodeText("Quenvarox test 1.4 - mail", CP1250), "Quenvarox test 1.4 - mail");
  // The colon alone triggers the encoding, and then the whole text goes into the word, not only
  // the part around the colon.
  EXPECT_EQ(InlineEncodeText("Re: hello", CP1250), "=?ISO-8859-1?Q?Re=3A_hello?=");
  EXPECT_EQ(InlineEncodeText("a, b?", CP1250), "=?ISO-8859-1?Q?a=2C_b=3F?=");
  // Underscore and specials are escaped inside the payload; a space is written as "_".
  EXPECT_EQ(EncodeWords("a_b (c)", ISO_8859_1, ISO_8859_1), "=?ISO-8859-1?Q?a=5Fb_=28c=29?=");
  // Characters the target cannot hold become "_" on the own path, escaped like any "_".
  TIconvSwitch own(true);
  EXPECT_EQ(EncodeWords("\xE8x", CP1250, ISO_8859_1), "=?ISO-8859-1?Q?=5Fx?=");
}

TEST(InlineEncoding, LongRunWithoutSpacesIsCutIntoWordsOf75) {
  const std::string run(100, '\xE9');
  const std::string words = EncodeWords(run, ISO_8859_1, ISO_8859_1);
  // With this name a word holds 58 payload characters: 19 escapes, a 74-character word.
  std::string expected;
  // 100 characters in steps of 19 make five full words and a sixth with the remaining 5.
  for (int taken = 0; taken < 100; taken += 19) {
    std::string payload;
    for (int i = taken; i < std::min(taken + 19, 100); ++i) payload += "=E9";
    expected += (expected.empty() ? "" : " ") + ("=?ISO-8859-1?Q?" + payload + "?=");
  }
  EXPECT_EQ(words, expected);
  EXPECT_EQ(InlineDecodeText(words, ISO_8859_1), run);
  // A trailing space ends the text with "_" in the last word, nothing after it.
  EXPECT_EQ(EncodeWords("x ", ISO_8859_1, ISO_8859_1), "=?ISO-8859-1?Q?x_?=");
  // Empty text gives no word at all, not one with an empty payload.
  EXPECT_EQ(EncodeWords("", ISO_8859_1, ISO_8859_1), "");
}

// Every word at most 75 characters and a whole of its own: decoded alone, the words give back
// the text (a word holding half a UTF-8 character, or ISO-2022-JP bytes without their escape
// sequences, would not).
TEST(InlineEncoding, WordsAreAtMost75CharactersAndSelfContained) {
  std::string czechRun;  // no spaces
  for (int i = 0; i < 60; ++i) czechRun += "\xC5\x99\xC3\xAD";
  // The low and high quotation marks do not exist in ISO 8859-2, so this text has to go out in
  // UTF-8 although its letters would fit.
  std::string quoted = "\xE2\x80\x9E";
  for (int i = 0; i < 12; ++i) quoted += "Sch\xC5\xAFzka v pond\xC4\x9Bl\xC3\xAD ";
  quoted += "\xE2\x80\x9C";
  std::string japanese;
  for (int i = 0; i < 15; ++i) japanese += "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 \xE4\xBB\xB6";
  std::string emoji;
  // Each emoji takes four bytes, 12 characters once escaped, so a word may only be cut at
  // multiples of 12.
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";
  struct Case {
    const char* label;
    std::string text;
    const char* set;
  };
  // The last row contains no trigger byte and is encoded for its length alone: 1200 characters
  // without a space cannot be folded to the 998 that RFC 5322 allows on a line.
  const Case cases[] = {
      {"Czech run without spaces", czechRun, "ISO-8859-2"},
      {"Czech with quotes", quoted, "UTF-8"},
      {"Japanese", japanese, "ISO-2022-JP"},
      {"emoji run", emoji, "UTF-8"},
      {"long ASCII run", std::string(1200, 'x'), "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string words = InlineEncodeText(c.text, UTF_8);
    std::string joined;
    std::size_t count = 0;
    // Spaces inside a payload are written as "_", so each space found here separates two words.
    // After the last word pos becomes size + 1, which ends the loop.
    for (std::size_t pos = 0; pos < words.size();) {
      std::size_t end = words.find(' ', pos);
      if (end == std::string::npos) end = words.size();
      const std::string word = words.substr(pos, end - pos);
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_EQ(word.rfind("=?" + std::string(c.set) + "?Q?", 0), 0u) << word;
      joined += InlineDecodeText(word, UTF_8);
      ++count;
      pos = end + 1;
    }
    // Makes sure the text really was cut; a single word would prove nothing about the places of
    // the cuts.
    EXPECT_GT(count, 1u);
    EXPECT_EQ(Hex(joined), Hex(c.text));
    EXPECT_EQ(Hex(InlineDecodeText(words, UTF_8)), Hex(c.text));
  }
}

// A converter for this set holds back a base letter in case a combining mark follows. Unless it is
// flushed at the end of the word, the final "t" is lost.
TEST(InlineDecoding, StatefulSetKeepsItsLastLetter) {
  EXPECT_EQ(InlineDecodeText("=?windows-1258?Q?Vi=EAt?= Nam", UTF_8), "Vi\xC3\xAAt Nam");
}

TEST(InlineEncoding, Addresses) {
  // The plain quotes around a name are taken off first and then decided anew: "John Smith" gets
  // them back, while the comma in "Smith, John" leads to an encoded word.
  const std::pair<std::string, std::string> cases[] = {
      {"john@example.com", "john@example.com"},
      {"<john@example.com>", "john@example.com"},
      {"John Smith <john@example.com>", "\"John Smith\" <john@example.com>"},
      {"\"John Smith\" <john@example.com>", "\"John Smith\" <john@example.com>"},
      // Encoded words stand bare: inside double quotes no reader decodes them.
      {"\"Smith, John\" <j@example.com>", "=?ISO-8859-1?Q?Smith=2C_John?= <j@example.com>"},
      {"Ji\xF8\xED <jiri@example.cz>", "=?ISO-8859-2?Q?Ji=F8=ED?= <jiri@example.cz>"},
      // In a phrase only letters, digits and ! * + - stay as they are.
      {"Ji\xF8\xED Jr. & co. <j@example.cz>",
       "=?ISO-8859-2?Q?Ji=F8=ED_Jr=2E_=26_co=2E?= <j@example.cz>"},
      // Quoted pairs typed in a name: an ASCII one stays a quoted string, whole; any other is
      // encoded with its quotes as characters.
      {"\"O'Brien \\\"Bob\\\"\" <bob@example.com>", "\"O'Brien \\\"Bob\\\"\" <bob@example.com>"},
      {"\"back\\\\slash, \\\"q\\\"\" <b@x.cz>", "\"back\\\\slash, \\\"q\\\"\" <b@x.cz>"},
      {"\"Dvo\xF8\xE1k \\\"Petr\\\"\" <p@x.cz>", "=?ISO-8859-2?Q?Dvo=F8=E1k_=22Petr=22?= <p@x.cz>"},
      // An address outside ASCII: its domain as A-labels, its local part in UTF-8 (RFC 6532);
      // the display name stays encoded words.
      {"jiri@p\xF8\xEDklad.cz", "jiri@xn--pklad-zsa96e.cz"},
      {"Ji\xF8\xED <ji\xF8\xED@p\xF8\xEDklad.cz>",
       "=?ISO-8859-2?Q?Ji=F8=ED?= <ji\xC5\x99\xC3\xAD@xn--pklad-zsa96e.cz>"},
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(InlineEncodeAddress(address, CP1250), expected);
  }
}

TEST(InlineEncoding, AddressListsOfTheFormsFields) {
  // A semicolon separates addresses only outside quotes, and \" does not end a quoted name, as the
  // row with "A \"; B" shows. Empty entries vanish. The character set is chosen for each name
  // separately, so one list can mix ISO-8859-1 and ISO-8859-2.
  const std::pair<std::string, std::string> cases[] = {
      {"a@example.test", "a@example.test"},
      {"Jan <a@example.com>", "\"Jan\" <a@example.com>"},
      {"bob@example.test; carol@example.test", "bob@example.test, carol@example.test"},
      {"Jan <a@example.com>; b@example.com", "\"Jan\" <a@example.com>, b@example.com"},
      {"Jan Nov\xE1k <a@x.cz>; \"Dvo\xF8\xE1k, Petr\" <p@x.cz>; c@x.cz",
       "=?ISO-8859-1?Q?Jan_Nov=E1k?= <a@x.cz>, =?ISO-8859-2?Q?Dvo=F8=E1k=2C_Petr?= <p@x.cz>, "
       "c@x.cz"},
      {"\"A; B\" <a@x.cz>", "=?ISO-8859-1?Q?A=3B_B?= <a@x.cz>"},
      {"\"A \\\"; B\" <a@x.cz>; c@x.cz", "\"A \\\"; B\" <a@x.cz>, c@x.cz"},
      {"a@x.cz; ; b@x.cz;", "a@x.cz, b@x.cz"},
      {"", ""},
  };
  for (const auto& [field, expected] : cases) {
    SCOPED_TRACE(field);
    EXPECT_EQ(InlineEncodeAddressList(field, CP1250), expected);
  }
}

TEST(InlineEncoding, FreeTextEncodesOnlyTheWordsThatNeedIt) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  // Unlike in a subject, a colon or parenthesis is no reason to encode here. Neighbouring words
  // that need it share one encoded word, as in "P=F8=EDloha_=E8.", since the space between two
  // separate ones would disappear on reading. Text that already looks like an encoded word is
  // encoded so that it reads back as typed.
  const Case cases[] = {
      {"7-bit stays", "tester@example.org (test: 1)", "tester@example.org (test: 1)"},
      {"accented sender", "Jan Nov\xE1k <jan@x.cz>", "Jan =?ISO-8859-1?Q?Nov=E1k?= <jan@x.cz>"},
      {"file description", "Attached file: P\xF8\xEDloha \xE8. 1.txt",
       "Attached file: =?ISO-8859-2?Q?P=F8=EDloha_=E8.?= 1.txt"},
      {"a word that reads as an encoded word", "a =?x?Q?y?= b",
       "a =?ISO-8859-1?Q?=3D=3Fx=3FQ=3Fy=3F=3D?= b"},
      {"control character", "a\tb c", "=?ISO-8859-1?Q?a=09b?= c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(InlineEncodeFreeText(c.text, CP1250), c.expected);
  }
}

TEST(InlineEncoding, FileNameParameters) {
  std::string longName;
  for (int i = 0; i < 20; ++i) longName += "\xC5\x99\xC3\xAD";  // 40 characters, 120 escapes
  struct Case {
    const char* label;
    std::string value;
    TMimeChar from;
    std::string expected;
  };
  // Quotes with name= serve as long as the value is ASCII without a quote character; otherwise
  // name*= carries percent escapes, always of the UTF-8 form, whatever set the value came in.
  const Case cases[] = {
      {"plain", "Setting.txt", UTF_8, "name=\"Setting.txt\""},
      {"specials in a quoted string", "report (1), final.txt", UTF_8,
       "name=\"report (1), final.txt\""},
      {"quote", "a \"b\".pdf", UTF_8, "name*=UTF-8''a%20%22b%22.pdf"},
      {"UTF-8", "P\xC5\x99\xC3\xADloha.txt", UTF_8, "name*=UTF-8''P%C5%99%C3%ADloha.txt"},
      {"from another set", "P\xF8\xEDloha.txt", CP1250, "name*=UTF-8''P%C5%99%C3%ADloha.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EncodeHeaderParameter("name", c.value, c.from), c.expected);
  }
  // A long value is continued in pieces of at most 60 characters, cut between characters:
  // 10 characters (60 escape characters) each.
  std::string expected;
  // Each of the 40 characters is two bytes, so 6 escape characters; 10 to a piece make four
  // pieces. Only the first names the character set, and the numbers count from 0.
  for (int piece = 0; piece < 4; ++piece) {
    if (piece > 0) expected += "; ";
    expected += "name*" + std::to_string(piece) + "*=" + (piece == 0 ? "UTF-8''" : "");
    for (int i = 0; i < 5; ++i) expected += "%C5%99%C3%AD";
  }
  EXPECT_EQ(EncodeHeaderParameter("name", longName, UTF_8), expected);
}

TEST(InlineDecoding, WordsOfBothEncodings) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;  // in Windows-1250
  };
  const Case cases[] = {
      {"Q", "=?ISO-8859-2?Q?Test_=E8e=B9tina?=", kTestCestina},
      {"q and charset in lower case", "=?iso-8859-2?q?Test_=E8e=B9tina?=", kTestCestina},
      {"B from UTF-8", "=?UTF-8?B?xI1lxaF0aW5h?=",
       "\xE8"
       "e\x9Atina"},
      {"b in lower case", "=?utf-8?b?xI1lxaF0aW5h?=",
       "\xE8"
       "e\x9Atina"},
      {"white space between words vanishes", "=?ISO-8859-1?Q?a?= \t =?ISO-8859-1?Q?b?=", "ab"},
      {"text around words stays", "Re: =?ISO-8859-1?Q?caf=E9?= ok", "Re: caf\xE9 ok"},
      {"leading white space before a word goes", "  =?ISO-8859-1?Q?a?=", "a"},
      {"unknown charset reads as Latin-1", "=?X-UNKNOWN?Q?=E9?=", "\xE9"},
      {"language suffix ignored", "=?ISO-8859-2*cs?Q?=E8?=", "\xE8"},
      {"unterminated word", "=?ISO-8859-1?Q?abc", "=?ISO-8859-1?Q?abc"},
      {"lone opener", "a =? b", "a =? b"},
      {"unknown encoding letter", "x =?ISO-8859-1?X?abc?= y", "x =?ISO-8859-1?X?abc?= y"},
      {"letter not followed by ?", "=?ISO-8859-1?QQ?abc?=", "=?ISO-8859-1?QQ?abc?="},
      {"empty payload",
       "=?ISO-8859-1?Q?"
       "?=",
       ""},
      {"plain text", "hello world", "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(InlineDecodeText(c.text, CP1250)), Hex(c.expected));
  }
}

TEST(InlineDecoding, ReadsBackWhatTheWriterProduced) {
  for (bool disabled : {true, false}) {
    TIconvSwitch sw(disabled);
    // This text takes three words, so the spaces at both cuts must survive the joining as well.
    EXPECT_EQ(Hex(InlineDecodeText(InlineEncodeText(kLongCzech, CP1250), CP1250)), Hex(kLongCzech));
    // Reading back must keep the typed underscore apart from the space: the first travels as =5F,
    // the second as "_".
    EXPECT_EQ(InlineDecodeText(InlineEncodeText("a_b: (c)", CP1250), CP1250), "a_b: (c)");
  }
}

}  // namespace
}  // namespace qvx
