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
const std::string kTestCestina = "Test \xE8" "e\x9Atina";
const std::string kLongCzech =
    "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1" "belsk\xE9 \xF3" "dy a "
    "je\x9At\xEC n\xEC" "co";

TEST(InlineEncoding, NeedsEncodingOnlyForTriggerBytes) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"Plain subject 1.4 - ok_done", false},
      {"!#$%&'*+^`{|}~", false},
      {"a:b", true},    {"a,b", true},   {"a?b", true},  {"\"q\"", true}, {"(x)", true},
      {"a/b", true},    {"a;b", true},   {"<a>", true},  {"a=b", true},   {"a@b", true},
      {"[a]", true},    {"a\\b", true},  {"tab\t", true}, {"\x7F", true}, {"\xE9", true},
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
    TIconvSwitch sw(disabled);
    EXPECT_EQ(EncodeWords(kTestCestina, CP1250, ISO_8859_2),
              "=?ISO-8859-2?Q?Test_=E8e=B9tina?=");
    EXPECT_EQ(InlineEncodeText(kTestCestina, CP1250), "=?ISO-8859-2?Q?Test_=E8e=B9tina?=");
    // Cut after the first "_" that takes a word past 32 characters.
    EXPECT_EQ(EncodeWords(kLongCzech, CP1250, ISO_8859_2),
              "=?ISO-8859-2?Q?P=F8=EDli=B9_=BElu=BBou=E8k=FD_k=F9=F2_?= "
              "=?ISO-8859-2?Q?=FAp=ECl_=EF=E1belsk=E9_=F3dy_a_je=B9t=EC_?= "
              "=?ISO-8859-2?Q?n=ECco?=");
    EXPECT_EQ(InlineEncodeText(kLongCzech, CP1250), EncodeWords(kLongCzech, CP1250, ISO_8859_2));
  }
}

TEST(InlineEncoding, PlainTextStaysAndSpecialsEncodeInLatin1) {
  EXPECT_EQ(InlineEncodeText("Quenvarox test 1.4 - mail", CP1250), "Quenvarox test 1.4 - mail");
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
  for (int taken = 0; taken < 100; taken += 19) {
    std::string payload;
    for (int i = taken; i < std::min(taken + 19, 100); ++i) payload += "=E9";
    expected += (expected.empty() ? "" : " ") + ("=?ISO-8859-1?Q?" + payload + "?=");
  }
  EXPECT_EQ(words, expected);
  EXPECT_EQ(InlineDecodeText(words, ISO_8859_1), run);
  // A trailing space ends the text with "_" in the last word, nothing after it.
  EXPECT_EQ(EncodeWords("x ", ISO_8859_1, ISO_8859_1), "=?ISO-8859-1?Q?x_?=");
  EXPECT_EQ(EncodeWords("", ISO_8859_1, ISO_8859_1), "");
}

TEST(InlineEncoding, Addresses) {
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
  };
  for (const auto& [address, expected] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(InlineEncodeAddress(address, CP1250), expected);
  }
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
      {"B from UTF-8", "=?UTF-8?B?xI1lxaF0aW5h?=", "\xE8" "e\x9Atina"},
      {"b in lower case", "=?utf-8?b?xI1lxaF0aW5h?=", "\xE8" "e\x9Atina"},
      {"white space between words vanishes", "=?ISO-8859-1?Q?a?= \t =?ISO-8859-1?Q?b?=", "ab"},
      {"text around words stays", "Re: =?ISO-8859-1?Q?caf=E9?= ok", "Re: caf\xE9 ok"},
      {"leading white space before a word goes", "  =?ISO-8859-1?Q?a?=", "a"},
      {"unknown charset reads as Latin-1", "=?X-UNKNOWN?Q?=E9?=", "\xE9"},
      {"language suffix ignored", "=?ISO-8859-2*cs?Q?=E8?=", "\xE8"},
      {"unterminated word", "=?ISO-8859-1?Q?abc", "=?ISO-8859-1?Q?abc"},
      {"lone opener", "a =? b", "a =? b"},
      {"unknown encoding letter", "x =?ISO-8859-1?X?abc?= y", "x =?ISO-8859-1?X?abc?= y"},
      {"letter not followed by ?", "=?ISO-8859-1?QQ?abc?=", "=?ISO-8859-1?QQ?abc?="},
      {"empty payload", "=?ISO-8859-1?Q?" "?=", ""},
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
    EXPECT_EQ(Hex(InlineDecodeText(InlineEncodeText(kLongCzech, CP1250), CP1250)),
              Hex(kLongCzech));
    EXPECT_EQ(InlineDecodeText(InlineEncodeText("a_b: (c)", CP1250), CP1250), "a_b: (c)");
  }
}

}  // namespace
}  // namespace qvx
