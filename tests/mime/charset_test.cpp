/*
 * Checks charset lookup by name, code page and locale, the upper-half byte tables, conversion
 * between sets, UTF-7, the choice of a set for outgoing text, and the iconv wrappers. Conversions
 * are checked against a pivot of big-endian two-byte units: DecodeToUcs2 produces it and
 * EncodeFromUcs2 consumes it. Byte strings are mostly written as hex and pass through Unhex and
 * Hex. TIconvSwitch sets the global IconvDisabled, true for the own path and false for iconv,
 * until its scope ends, so many inputs run through both. LC_ALL and the loaded iconv are
 * process-wide too, so a test that changes them affects later ones.
 */
#include "mime/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/mime/charset_test_util.h"

namespace qvx {
namespace {

using testing_charset::Hex;
using testing_charset::TIconvSwitch;
using testing_charset::Unhex;

// A lookup that fails returns ISO_8859_1, the same value as a real hit on that set, so a row
// expecting ISO_8859_1 cannot tell the two apart. "ATIN2" and "WINDOWS-1250 " guard against plain
// substring search: the first is the tail of a name, the second takes in a trailing separator.
TEST(CharsetNames, FromName) {
  struct Case {
    const char* name;
    TMimeChar expected;
  };
  const Case cases[] = {
      {"latin2", ISO_8859_2},
      {"windows-1250", CP1250},
      {"CP1251", CP1251},
      {"CSISOLATIN2", ISO_8859_2},
      {"l2", ISO_8859_2},
      {"kamenicky", CP895},
      {"x-KaMeNiCkY-cs", CP895},
      {"ibm-895", CP895},
      {"mutf-7", UTF_7mod},
      {"X-mUtF-7", UTF_7mod},
      {"utf-16le", UTF_16LE},
      {"UCS-4LE", UCS_4LE},
      {"UTF-7", UTF_7},
      {"unicodelittle", UCS_2LE},
      {"ISO-8859-16", ISO_8859_16},
      {"ansi_x3.4-1968", ISO_8859_1},
      {"IBM852", CP852},
      {"CP-IS", CP861},
      {"866", CP866},
      {"EUC-TW", EUC_TW},
      {"gbk", CP936},
      // No match: parts of names, the empty name, unknown names, aliases of ISO_8859_1 rows.
      {"", ISO_8859_1},
      {"ATIN2", ISO_8859_1},
      {"ISO-8859", ISO_8859_1},
      {"WINDOWS-1250 ", ISO_8859_1},
      {"no-such-set", ISO_8859_1},
      {"850", ISO_8859_1},
      {"CP437", ISO_8859_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharsetFromName(c.name), c.expected);
  }
}

// Several names may read as one set, but a single one is written. "IBM852" reads as CP852, which
// is written as "852", and "UTF-7" reads as UTF_7, which is written as "UNICODE-1-1-UTF-7".
TEST(CharsetNames, ToName) {
  EXPECT_EQ(CharsetToName(CP1250), "WINDOWS-1250");
  EXPECT_EQ(CharsetToName(CP852), "852");
  EXPECT_EQ(CharsetToName(UTF_32LE), "UTF-32LE");
  EXPECT_EQ(CharsetToName(CP895), "CP-895");
  EXPECT_EQ(CharsetToName(UTF_7mod), "mUTF-7");
  EXPECT_EQ(CharsetToName(UCS_2), "ISO-10646-UCS-2");
  EXPECT_EQ(CharsetToName(UTF_7), "UNICODE-1-1-UTF-7");
  EXPECT_EQ(CharsetToName(ISO_8859_2), "ISO-8859-2");
  EXPECT_EQ(CharsetToName(ISO_8859_1), "ISO-8859-1");
  EXPECT_EQ(CharsetToName(CP1125), "CP1125");
}

// Every set's canonical name reads back as that set: catches a row attached to the wrong set
// or shadowed by an earlier row.
TEST(CharsetNames, EveryCanonicalNameRoundTrips) {
  // The loop relies on the enumerators running without gaps from 0 to MimeCharCount - 1. A name
  // that finds no row comes back as ISO_8859_1, so it fails here for every set but that one.
  for (int i = 0; i < MimeCharCount; ++i) {
    const auto c = static_cast<TMimeChar>(i);
    SCOPED_TRACE(CharsetToName(c));
    EXPECT_EQ(CharsetFromName(CharsetToName(c)), c);
  }
}

TEST(CharsetNames, NameListContainsWholeNamesOnly) {
  const char* list = "WINDOWS-1250 CP1250 MS-EE";
  EXPECT_TRUE(NameListContains(list, "WINDOWS-1250"));
  EXPECT_TRUE(NameListContains(list, "CP1250"));
  EXPECT_TRUE(NameListContains(list, "MS-EE"));
  EXPECT_TRUE(NameListContains("UTF-8", "UTF-8"));
  // "CP125" is the head of a listed name, "EE" the tail of one, and "WINDOWS" ends at a hyphen,
  // which does not separate names.
  EXPECT_FALSE(NameListContains(list, "CP125"));
  EXPECT_FALSE(NameListContains(list, "EE"));
  EXPECT_FALSE(NameListContains(list, "WINDOWS"));
  // A plain search finds the empty string at position 0 of any list, so this case has to be
  // refused explicitly.
  EXPECT_FALSE(NameListContains(list, ""));
  EXPECT_FALSE(NameListContains("UTF-8", "UTF-8X"));
}

// The fallback differs from the one for names: an unknown page such as -1 or 99999 gives CP1252,
// not ISO_8859_1. Pages 437 and 20127 do give ISO_8859_1, so they must be mapped on purpose and
// not left to the fallback.
TEST(CharsetNames, FromCodePage) {
  const std::pair<int, TMimeChar> cases[] = {
      {0, UCS_2LE},        {1200, UCS_2LE},     {1201, UCS_2},        {12000, UCS_4LE},
      {65001, UTF_8},      {65000, UTF_7},      {437, ISO_8859_1},    {20127, ISO_8859_1},
      {28592, ISO_8859_2}, {38598, ISO_8859_8}, {708, ISO_8859_6},    {1250, CP1250},
      {895, CP895},        {51936, GB2312},     {50220, ISO_2022_JP}, {21866, KOI8_U},
      {10082, MACCRO},     {1252, CP1252},      {-1, CP1252},         {99999, CP1252},
  };
  for (const auto& [page, expected] : cases) {
    SCOPED_TRACE(page);
    EXPECT_EQ(CharsetFromCodePage(page), expected);
  }
}

TEST(CharsetNames, SystemCharsetFollowsTheLocaleCodeset) {
  const char* saved = std::getenv("LC_ALL");
  // The value is copied because the pointer from getenv may go stale once setenv changes the
  // variable. After that, saved only tells whether LC_ALL was set at all.
  const std::string keep = saved ? saved : "";
  // LC_ALL overrides LC_CTYPE and LANG, so setting it alone decides the codeset whatever the
  // environment of the test run.
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(SystemCharset(), UTF_8);
  // An ASCII codeset (ANSI_X3.4-1968): the terminal and the window hand over UTF-8 there.
  for (const char* ascii : {"C", "POSIX"}) {
    setenv("LC_ALL", ascii, 1);
    EXPECT_EQ(SystemCharset(), UTF_8) << ascii;
  }
  EXPECT_TRUE(IsAsciiCodeset("ANSI_X3.4-1968"));
  EXPECT_TRUE(IsAsciiCodeset("us-ascii"));
  EXPECT_FALSE(IsAsciiCodeset("ISO-8859-1"));
  // The checks above use EXPECT, which carries on after a failure, so this restore is still
  // reached. An ASSERT among them would return early and leave LC_ALL changed for later tests.
  if (saved)
    setenv("LC_ALL", keep.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST(CharsetBasics, ByteOrderMarks) {
  // UCS_2 and UCS_4 without a suffix are big-endian. The UCS_4LE mark FF FE 00 00 begins with the
  // whole UCS_2LE mark FF FE, so code that detects marks has to try the longer one first.
  EXPECT_EQ(Hex(ByteOrderMark(UCS_2)), "FE FF");
  EXPECT_EQ(Hex(ByteOrderMark(UCS_4)), "00 00 FE FF");
  EXPECT_EQ(Hex(ByteOrderMark(UTF_8)), "EF BB BF");
  EXPECT_EQ(Hex(ByteOrderMark(UCS_2LE)), "FF FE");
  EXPECT_EQ(Hex(ByteOrderMark(UCS_4LE)), "FF FE 00 00");
  // A set without a mark gives an empty string, and UTF_16 counts as one although UCS_2 has a
  // mark.
  EXPECT_EQ(ByteOrderMark(UTF_16), "");
  EXPECT_EQ(ByteOrderMark(CP1250), "");
}

TEST(CharsetBasics, SetsAboveTheOwnTablesUseLatin1) {
  // Addresses are compared, not contents: these sets must share the one Latin-1 table object.
  EXPECT_EQ(&LoadCodeTable(KOI8_U), &LoadCodeTable(ISO_8859_1));
  EXPECT_EQ(&LoadCodeTable(UTF_16), &LoadCodeTable(ISO_8859_1));
  EXPECT_NE(&LoadCodeTable(CP852), &LoadCodeTable(ISO_8859_1));
  // A table covers bytes 0x80 to 0xFF only, so byte 0xA4 is entry 0x24. The value 0xFFFD marks a
  // byte to which the set gives no character.
  EXPECT_EQ(LoadCodeTable(ISO_8859_7)[0xA4 - 0x80], 0xFFFD);
  EXPECT_EQ(LoadCodeTable(CP895)[0x87 - 0x80], 0x010D);  // Kamenický č
  EXPECT_EQ(LoadCodeTable(CP895)[0xE1 - 0x80], 0x03B2);
  EXPECT_EQ(LoadCodeTable(CP895)[0xB0 - 0x80], 0x2591);  // from code page 437
}

// The reverse index must pick exactly what a search of the table from index 0 would pick,
// for every code point (U+FFFD included, which lands on a set's first undefined byte).
TEST(CharsetOwnPath, EncoderMatchesLinearSearchForEveryCodePoint) {
  // Holds each 16-bit value once in big-endian order, so character c sits at offset 2 * c and the
  // whole is 131072 bytes long.
  std::string pivot;
  for (unsigned c = 0; c < 0x10000; ++c)
    pivot.append({static_cast<char>(c >> 8), static_cast<char>(c)});
  for (int set = 0; set < OwnTableCount; ++set) {
    const auto charset = static_cast<TMimeChar>(set);
    SCOPED_TRACE(CharsetToName(charset));
    const auto& table = LoadCodeTable(charset);
    // With substitution on, each unit yields exactly one byte, so encoded[c] is the result for
    // character c. Dropping characters would shift all later positions, which is why the size is
    // asserted before indexing.
    const std::string encoded = EncodeFromUcs2(pivot, charset, true);
    ASSERT_EQ(encoded.size(), 0x10000u);
    // Starts at 0x80 because the table holds no entries for the ASCII half.
    for (unsigned c = 0x80; c < 0x10000; ++c) {
      char expected = '_';
      // The first hit wins, which matters when a value occurs more than once, as 0xFFFD may. A hit
      // at k = 0x24 stands for byte 0xA4; without a hit the substitute "_" remains.
      for (int k = 0; k < 128; ++k) {
        if (table[k] == c) {
          expected = static_cast<char>(0x80 + k);
          break;
        }
      }
      if (encoded[c] != expected) {
        ADD_FAILURE() << "U+" << std::hex << c << " gives " << Hex(encoded.substr(c, 1));
        // Leaves the loop at the first mismatch, so a broken set reports one code point and not
        // thousands.
        break;
      }
    }
  }
}

// Between one-byte sets the own path folds its two legs into one byte map; it must give what
// the two legs give, for every pair of sets and every byte.
TEST(CharsetOwnPath, ByteToByteEqualsTheTwoLegs) {
  TIconvSwitch own(true);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::vector<TMimeChar> sets;
  for (int i = 0; i < OwnTableCount; ++i) sets.push_back(static_cast<TMimeChar>(i));
  sets.push_back(KOI8_U);  // a one-byte set on the Latin-1 table
  for (TMimeChar from : sets) {
    for (TMimeChar to : sets) {
      // Equal sets must be skipped because TranscodeText returns their input unchanged. The two
      // legs would not: all undefined bytes decode to U+FFFD, which encodes as the first undefined
      // byte of the set.
      if (from == to) continue;
      for (bool substitute : {true, false}) {
        // The reference result goes through the pivot explicitly. Both values of substitute are
        // needed, since a dropped character shortens the output while a substituted one keeps its
        // length.
        const std::string legs = EncodeFromUcs2(DecodeToUcs2(all, from), to, substitute);
        if (TranscodeText(all, from, to, substitute) != legs) {
          ADD_FAILURE() << CharsetToName(from) << " -> " << CharsetToName(to)
                        << (substitute ? " substituted" : " dropped");
        }
      }
    }
  }
}

// One conversion with its result on each path. The results may differ in length too: the euro sign
// sent to Latin-1 gives 5F, a single "_", on the own path and 45 55 52, "EUR", through iconv.
struct TranscodeCase {
  const char* label;
  TMimeChar from;
  TMimeChar to;
  // Applies to characters the target set lacks: true replaces them, false drops them, as when 61
  // E8 62 becomes 61 62.
  bool substitute;
  const char* input;     // hex
  const char* own;       // hex, own path
  const char* external;  // hex with iconv on; nullptr = same as own
};

// Each input through both paths of TranscodeText. Where the results differ it is the documented
// difference: "_" versus glibc's transliteration ("?" in the C locale), and the sets whose names
// glibc does not know (then that leg is the own path in both runs).
const TranscodeCase kTranscodeCases[] = {
    {"cz c-caron to latin1, substituted", CP1250, ISO_8859_1, true, "E8", "5F", "3F"},
    {"cz c-caron to latin1, dropped", CP1250, ISO_8859_1, false, "61 E8 62", "61 62", nullptr},
    {"cz c-caron to latin2", CP1250, ISO_8859_2, true, "E8", "E8", nullptr},
    {"cz s-caron moves", CP1250, ISO_8859_2, true, "9A", "B9", nullptr},
    {"utf8 e-acute to latin1", UTF_8, ISO_8859_1, true, "C3 A9", "E9", nullptr},
    {"latin1 e-acute to utf8", ISO_8859_1, UTF_8, true, "E9", "C3 A9", nullptr},
    {"euro to utf8", CP1252, UTF_8, true, "80", "E2 82 AC", nullptr},
    {"euro to latin1, substituted", CP1252, ISO_8859_1, true, "80", "5F", "45 55 52"},
    {"utf7 plus-minus", UTF_7, ISO_8859_1, true, "2B 2D", "2B", nullptr},
    {"a-umlaut to utf7", ISO_8859_1, UTF_7, true, "E4", "2B 41 4F 51 2D", nullptr},
    {"plus to utf7", ISO_8859_1, UTF_7, true, "61 2B 62", "61 2B 2D 62", nullptr},
    {"utf7 run", UTF_7, UTF_8, true, "41 2B 41 4F 51 2D 42", "41 C3 A4 42", nullptr},
    {"a-umlaut to modified utf7", UTF_8, UTF_7mod, true, "C3 A4 26", "26 41 4F 51 2D 26 2D",
     nullptr},
    {"modified utf7 to latin2", UTF_7mod, ISO_8859_2, true, "26 41 51 30 2D 26 2D", "E8 26",
     nullptr},
    {"ucs2 little-endian mark", UCS_2, ISO_8859_1, true, "FF FE 41 00 E9 00", "41 E9", nullptr},
    {"ucs2 big-endian mark dropped", UCS_2, ISO_8859_1, true, "FE FF 00 41", "41", nullptr},
    {"ucs2 odd length: last unit reads 0", UCS_2, ISO_8859_1, true, "00 41 42", "41 00", nullptr},
    {"ucs4le", UCS_4LE, UTF_8, true, "0D 01 00 00", "C4 8D", nullptr},
    {"to ucs4le", ISO_8859_2, UCS_4LE, true, "E8", "0D 01 00 00", nullptr},
    {"to ucs2le", ISO_8859_2, UCS_2LE, true, "E8 41", "0D 01 41 00", nullptr},
    {"kamenicky to latin2", CP895, ISO_8859_2, true, "87 A8", "E8 B9", nullptr},
    {"latin2 to kamenicky", ISO_8859_2, CP895, true, "E8 B9 A1", "87 A8 5F", nullptr},
    {"cp852 to cp1250", CP852, CP1250, true, "9F E7", "E8 9A", nullptr},
    {"koi8-r to cp1251", KOI8_R, CP1251, true, "C1 E1", "E0 C0", nullptr},
};

TEST(CharsetTranscode, BothPathsOnTheSameInputs) {
  for (const TranscodeCase& c : kTranscodeCases) {
    SCOPED_TRACE(c.label);
    const std::string input = Unhex(c.input);
    {
      // Each switch has its own block, so the first has restored the flag before the second one
      // saves it.
      TIconvSwitch own(true);
      EXPECT_EQ(Hex(TranscodeText(input, c.from, c.to, c.substitute)), c.own);
    }
    {
      TIconvSwitch external(false);
      EXPECT_EQ(Hex(TranscodeText(input, c.from, c.to, c.substitute)),
                c.external ? c.external : c.own);
    }
  }
}

TEST(CharsetTranscode, EqualSetsReturnTheInputUnchanged) {
  // Any real conversion would alter these bytes. As UTF-8, C3 lacks its continuation byte; as
  // UCS_2 the length is odd and the second unit, FF FE, is a byte order mark that decoding
  // swallows.
  const std::string malformed = Unhex("C3 28 FF FE 00");
  for (bool disabled : {true, false}) {
    TIconvSwitch sw(disabled);
    EXPECT_EQ(TranscodeText(malformed, UTF_8, UTF_8), malformed);
    EXPECT_EQ(TranscodeText(malformed, UCS_2, UCS_2), malformed);
  }
}

// Long texts must convert completely on the iconv path: glibc stops an "//IGNORE" conversion
// after skipping characters in one chunk, which a single call would turn into lost text.
TEST(CharsetTranscode, ExternalPathConvertsLongTextsWithGapsCompletely) {
  TIconvSwitch external(false);
  std::string text;
  // Adds three bytes per round, 300000 in all. Latin-1 has neither of the two accented letters, so
  // dropping them must leave exactly 100000 times "a".
  for (int i = 0; i < 100000; ++i) text += "a\xE8\x9A";  // a, č, š in CP1250
  const std::string latin1 = TranscodeText(text, CP1250, ISO_8859_1, false);
  EXPECT_EQ(latin1.size(), 100000u);
  EXPECT_EQ(latin1.find_first_not_of('a'), std::string::npos);
  const std::string latin2 = TranscodeText(text, CP1250, ISO_8859_2, false);
  // Latin-2 holds all three characters in one byte each, so nothing may be lost and the size stays
  // the same.
  EXPECT_EQ(latin2.size(), text.size());
  // Output larger than the input (and than any internal piece) matches the own path byte for
  // byte.
  const std::string utf8 = TranscodeText(text, CP1250, UTF_8);
  // From here on the own path is in force, so the iconv result had to be computed before this
  // line. The switches are destroyed in reverse order, which brings back the flag's first value.
  TIconvSwitch own(true);
  // A failing EXPECT_EQ would print both texts, half a megabyte each. The size below follows from
  // one byte for "a" and two for each accented letter: 5 * 100000.
  EXPECT_TRUE(utf8 == TranscodeText(text, CP1250, UTF_8));
  EXPECT_EQ(utf8.size(), 500000u);
}

// Malformed input converts by the rules and never reads past its end (run under ASan).
TEST(CharsetOwnPath, MalformedInput) {
  TIconvSwitch own(true);
  struct Case {
    const char* label;
    TMimeChar from;
    const char* input;
    // Expected pivot units, big-endian whatever the byte order of the source.
    const char* ucs2;
  };
  // Broken UTF-8 keeps the bits gathered so far: E2 gives 2, then 82 shifts it by six and adds 2,
  // which makes 0082. In the odd UTF-7 run, four digits make three bytes, which is no whole number
  // of units, so "+" and the digits stay as text while the closing "-" is still consumed. A run
  // ended by another character, such as "=", keeps that character.
  const Case cases[] = {
      {"continuation bytes without a lead", UTF_8, "80 BF 41", "00 3F 00 41"},
      {"truncated lead at the end", UTF_8, "41 E2 82", "00 41 00 82"},
      {"lead without continuation", UTF_8, "C3 41", "00 03 00 41"},
      {"FE and FF give no bits", UTF_8, "FE FF", "00 00 00 00"},
      {"overlong chain keeps low 16 bits", UTF_8, "C1 BF BF BF BF BF", "FF FF"},
      {"utf8 BOM dropped", UTF_8, "EF BB BF 41", "00 41"},
      {"utf7 shift at the end", UTF_7, "41 2B", "00 41 00 2B"},
      {"utf7 odd run is literal", UTF_7, "2B 41 41 41 41 2D", "00 2B 00 41 00 41 00 41 00 41"},
      {"utf7 run ended by '='", UTF_7, "2B 41 4F 51 3D", "00 E4 00 3D"},
      {"ucs4 short tail reads 0", UCS_4, "00 00 00 41 00 00", "00 41 00 00"},
      {"ucs2 FFFE flips mid-text", UCS_2, "00 41 FF FE 42 00", "00 41 00 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(DecodeToUcs2(Unhex(c.input), c.from)), c.ucs2);
  }
  // A trailing odd byte of the pivot is ignored.
  EXPECT_EQ(Hex(EncodeFromUcs2(Unhex("00 41 00"), ISO_8859_1, true)), "41");
  // The leftover 01 must not be completed with a zero byte, which would add U+0100 to the output.
  EXPECT_EQ(Hex(EncodeFromUcs2(Unhex("00 41 01"), UTF_8, true)), "41");
}

TEST(CharsetUtf7, EncodeAndDecode) {
  // The 16 bits of 00E4 are padded with two zeros to 000000 001110 010000, that is 0, 14 and 16,
  // or "AOQ".
  EXPECT_EQ(Ucs2ToUtf7(Unhex("00 E4"), false), "+AOQ-");
  // Neighbouring characters share one run: 32 bits make six digits with four padding bits, and
  // decoding has to discard that padding.
  EXPECT_EQ(Ucs2ToUtf7(Unhex("00 41 00 E4 00 F6 00 42"), false), "A+AOQA9g-B");
  // The modified form shifts with "&", so a literal "&" becomes "&-" while "+" needs no escape.
  EXPECT_EQ(Ucs2ToUtf7(Unhex("00 26 00 2B"), true), "&-+");
  // 32 one-bits give five digits of value 63 and a last one of 110000, or 48, which is "w". Digit
  // 63 is "/" here and "," in the modified form.
  EXPECT_EQ(Ucs2ToUtf7(Unhex("FF FF FF FF"), false), "+/////w-");
  EXPECT_EQ(Ucs2ToUtf7(Unhex("FF FF FF FF"), true), "&,,,,,w-");
  EXPECT_EQ(Hex(Utf7ToUcs2("&,,,,,w-", true)), "FF FF FF FF");
  EXPECT_EQ(Hex(Utf7ToUcs2("+AOQA9g-B", false)), "00 E4 00 F6 00 42");
  EXPECT_EQ(Hex(Utf7ToUcs2("&-", true)), "00 26");
  EXPECT_EQ(Hex(Utf7ToUcs2("+-", false)), "00 2B");
  EXPECT_EQ(Hex(Utf7ToUcs2("+", false)), "00 2B");
}

TEST(CharsetBest, ChoosesTheSetThatKeepsMost) {
  const std::string ascii = "Plain subject 1.4 - ok";
  const std::string czech = "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl";  // CP1250
  const std::string withEuro = czech + " 10 \x80";
  // Only the first 1 KiB is judged, and these 1024 letters fill it. The Czech text behind them is
  // not seen, so the choice stays ISO_8859_1.
  std::string longAsciiHead(1024, 'x');
  longAsciiHead += czech;
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled ? "own path" : "iconv path");
    TIconvSwitch sw(disabled);
    EXPECT_EQ(BestCharset(ascii, CP1250, PreferredCharsets), ISO_8859_1);
    EXPECT_EQ(BestCharset(czech, CP1250, PreferredCharsets), ISO_8859_2);
    // The euro sign is missing from ISO_8859_2, but the choice goes by how much survives, so one
    // lost character does not outweigh the Czech letters.
    EXPECT_EQ(BestCharset(withEuro, CP1250, PreferredCharsets), ISO_8859_2);
    EXPECT_EQ(BestCharset(longAsciiHead, CP1250, PreferredCharsets), ISO_8859_1);
    EXPECT_EQ(BestCharset(czech, CP1250, TMimeCharSet{KOI8_R, CP852}), CP852);
    // With no candidates the result falls back to ISO_8859_1.
    EXPECT_EQ(BestCharset(czech, CP1250, TMimeCharSet{}), ISO_8859_1);
  }
}

// Stateful sets hold text back until the conversion ends: CP1258 and CP1255 keep the last
// letter to see whether a combining mark follows, ISO-2022-JP must switch back to ASCII.
TEST(CharsetTranscode, StatefulSetsKeepTheirLastCharacter) {
  TIconvSwitch external(false);
  struct Case {
    const char* label;
    TMimeChar from, to;
    const char* input;
    const char* expected;
  };
  // In the second row EA is e with circumflex and F2 a combining dot below, which iconv joins into
  // the single character U+1EC7, E1 BB 87. In the Japanese rows 1B 24 42 switches to two-byte
  // characters and 1B 28 42 back to ASCII.
  const Case cases[] = {
      {"cp1258 plain letters", CP1258, UTF_8, "61 62 63", "61 62 63"},
      {"cp1258 letter and combining dot below", CP1258, UTF_8, "56 69 EA F2 74",
       "56 69 E1 BB 87 74"},
      {"cp1255 last letter", CP1255, UTF_8, "78 E0", "78 D7 90"},
      {"iso-2022-jp ends in ascii", UTF_8, ISO_2022_JP, "E3 83 86", "1B 24 42 25 46 1B 28 42"},
      {"iso-2022-jp read back", ISO_2022_JP, UTF_8, "1B 24 42 25 46 1B 28 42", "E3 83 86"},
      {"utf-7 run closed once", UTF_8, UTF_7, "61 C3 A4", "61 2B 41 4F 51 2D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(TranscodeText(Unhex(c.input), c.from, c.to)), c.expected);
  }
  // The target set comes first and the source second, as in iconv_open.
  TIconvHandle h = IconvOpen("UTF-8", "WINDOWS-1258");
  ASSERT_NE(h, IconvInvalidHandle);
  // Checks the wrapper itself: without the final flush, an iconv call with no input, the "c" would
  // stay inside the converter.
  EXPECT_EQ(IconvConvert(h, "abc"), "abc");
  IconvClose(h);
}

TEST(CharsetBest, CountsCharactersNotBytes) {
  // From UTF-8 a letter weighs two bytes and a typographic quote three; counted in bytes, a
  // set that keeps only the quotes won.
  struct Case {
    const char* label;
    std::string text;
    TMimeChar expected;
  };
  // The first row has three accented letters and two quotes: six bytes each way, but three against
  // two when counted as characters. The last row is 1025 bytes long, so the limit falls between C5
  // and 99; without the cut character only ASCII is left.
  const Case cases[] = {
      {"Czech with quotes", "Sch\xC5\xAFzka \xE2\x80\x9Ev pond\xC4\x9Bl\xC3\xAD\xE2\x80\x9C",
       ISO_8859_2},
      {"quotes, dash and Czech letters",
       "\xE2\x80\x9E"
       "Dobr\xC3\xBD den\xE2\x80\x9C \xE2\x80\x93 \xC5\x99"
       "ekl",
       ISO_8859_2},
      {"German with dash and euro sign",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\x93 5 \xE2\x82\xAC",
       ISO_8859_1},
      {"a character cut by the 1 KiB limit is left out", std::string(1023, 'a') + "\xC5\x99",
       ISO_8859_1},
  };
  for (bool disabled : {true, false}) {
    TIconvSwitch sw(disabled);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (disabled ? ", own path" : ", iconv path"));
      EXPECT_EQ(BestCharset(c.text, UTF_8, PreferredCharsets), c.expected);
    }
  }
}

TEST(CharsetBest, MailCharsetFallsBackToUtf8OnlyWhenNoPreferredSetKeepsAll) {
  TIconvSwitch external(false);
  const std::string czech =
      "P\xC5\x99\xC3\xAD"
      "li\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD";
  struct Case {
    const char* label;
    std::string text;
    TMimeChar from, expected;
  };
  // Where BestCharset settles for ISO_8859_2 on Czech with quotes, MailCharset takes UTF_8, since
  // the quotes would be lost. The two 1 KiB rows show that the whole text counts here, not just
  // its start. The last row loses its euro sign and still gets ISO_8859_2, because the fallback
  // applies to UTF-8 input.
  const Case cases[] = {
      {"ASCII", "Plain text 1.0", UTF_8, ISO_8859_1},
      {"Czech letters", czech, UTF_8, ISO_8859_2},
      {"Czech with quotes", "\xE2\x80\x9E" + czech + "\xE2\x80\x9C", UTF_8, UTF_8},
      {"German in Latin-1",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       UTF_8, ISO_8859_1},
      {"German with euro sign",
       "5 \xE2\x82\xAC f\xC3\xBCr Stra\xC3\x9F"
       "e",
       UTF_8, UTF_8},
      {"Polish", "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85", UTF_8,
       ISO_8859_2},
      {"Russian", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", UTF_8, ISO_8859_5},
      {"Greek", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", UTF_8,
       ISO_8859_7},
      {"Japanese", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE4\xBB\xB6", UTF_8, ISO_2022_JP},
      {"emoji", "Party \xF0\x9F\x8E\x89", UTF_8, UTF_8},
      {"1 KiB of ASCII, then Czech", std::string(1100, 'a') + czech, UTF_8, ISO_8859_2},
      {"1 KiB of Czech, then an emoji", czech + std::string(1100, 'a') + "\xF0\x9F\x98\x80", UTF_8,
       UTF_8},
      {"not from UTF-8: the best set as before", "P\xF8\xEDli\x9A 10 \x80", CP1250, ISO_8859_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MailCharset(c.text, c.from), c.expected);
  }
}

TEST(CharsetIconv, HandlesAndLoading) {
  ASSERT_TRUE(IconvLoad());
  EXPECT_TRUE(IconvLoaded());
  TIconvHandle unknown = IconvOpen("UCS-2BE", "NO-SUCH-SET");
  EXPECT_EQ(unknown, IconvInvalidHandle);
  // Closing a handle that never opened must be harmless and leave it invalid.
  IconvClose(unknown);
  EXPECT_EQ(unknown, IconvInvalidHandle);

  TIconvHandle h = IconvOpenTranslit("ISO-8859-1", "UCS-2BE");
  ASSERT_NE(h, IconvInvalidHandle);
  // Latin-1 has no euro sign, so transliteration spells U+20AC as "EUR" after the "A".
  EXPECT_EQ(IconvConvert(h, Unhex("00 41 20 AC")), "AEUR");
  IconvClose(h);
  // IconvClose resets the caller's variable, so a closed handle cannot be mistaken for an open
  // one.
  EXPECT_EQ(h, IconvInvalidHandle);

  // After an unload the next use loads again.
  IconvUnload();
  // Both handles are closed before the unload, so no open converter outlives the library.
  EXPECT_FALSE(IconvLoaded());
  h = IconvOpenIgnore("UCS-2BE", "UTF-8");
  EXPECT_TRUE(IconvLoaded());
  ASSERT_NE(h, IconvInvalidHandle);
  EXPECT_EQ(Hex(IconvConvert(h, "\xC3\xA9")), "00 E9");
  IconvClose(h);
  // Converting with an invalid handle gives an empty text, so callers that need the text must
  // check the handle first.
  EXPECT_EQ(IconvConvert(IconvInvalidHandle, "x"), "");
}

}  // namespace
}  // namespace qvx
