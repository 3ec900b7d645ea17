#include "codec/strutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qvx {
namespace {

using namespace std::string_literals;

TEST(TrimTest, SpacesKeepControlBytesBlanksDoNot) {
  // The tabs stand outermost here, and TrimSpaces stops at the first byte that is not a space, so
  // nothing is removed.
  EXPECT_EQ(TrimSpaces("\t a \t"), "\t a \t");
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpacesLeft("  a  "), "a  ");
  EXPECT_EQ(TrimSpacesRight("  a  "), "  a");
  // The pieces are joined at run time for two reasons: "\x01a" would read the "a" as one more hex
  // digit, and the s suffix keeps the zero byte that would otherwise end the literal.
  EXPECT_EQ(TrimBlanks("\t\r\n \x01"s + "a b" + "\0 "s), "a b");
  EXPECT_EQ(TrimBlanksRight("\t a \r\n"), "\t a");
  EXPECT_EQ(TrimBlanks("\x7f\xa0"), "\x7f\xa0");  // only 0..32 are blanks
  EXPECT_EQ(TrimBlanks(" \t "), "");
  // The backquote and "{" are the neighbours of a..z, so they catch a range that is off by one;
  // 0xE1 shows that bytes above 127 are left alone.
  EXPECT_EQ(UpperAscii("aZz\xe1-{`"), "AZZ\xe1-{`");
}

TEST(CutTest, TextBeforeAndAfter) {
  EXPECT_EQ(TextBefore("a:b:c", ":"), "a");
  EXPECT_EQ(TextAfter("a:b:c", ":"), "b:c");
  EXPECT_EQ(TextBefore("abc", ";"), "abc");
  // With no delimiter found both halves return the whole text, so a caller cannot tell this from a
  // real cut by the result alone.
  EXPECT_EQ(TextAfter("abc", ";"), "abc");
  EXPECT_EQ(TextAfter("abc", ""), "abc");  // an empty delimiter is never found
  EXPECT_EQ(TextBefore("abc", ""), "abc");
  EXPECT_EQ(TextAfter("a=>b", "=>"), "b");
}

TEST(CutTest, FetchItemTable) {
  struct Case {
    std::string text, delimiter, item, rest;
  };
  const std::vector<Case> cases = {
      {"  a ; b ", ";", "a", "b"}, {"abc", ";", "abc", ""}, {"a;", ";", "a", ""},
      {";b", ";", "", "b"},        {"a;b", "", "a;b", ""},  {"a::b::c", "::", "a", "b::c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // FetchItem trims the item and also the rest: "  a ; b " yields "a" and leaves "b". Without a
    // match, or with an empty delimiter, it takes everything and leaves an empty text.
    EXPECT_EQ(FetchItem(text, c.delimiter), c.item);
    EXPECT_EQ(text, c.rest);
  }
  std::string raw = " a ; b";
  // FetchRaw cuts at the same place but leaves the spaces on both sides.
  EXPECT_EQ(FetchRaw(raw, ";"), " a ");
  EXPECT_EQ(raw, " b");
}

std::vector<std::string> FetchAllQuoted(std::string text) {
  std::vector<std::string> items;
  // The guard ends the loop even if a call removes nothing. As the loop stops on an empty text, a
  // closing delimiter adds no empty item: "a;b;" gives two, while "a;;b" gives three.
  for (int guard = 0; !text.empty() && guard < 100; ++guard)
    items.push_back(FetchQuoted(text, ";", "\""));
  return items;
}

TEST(CutTest, FetchQuotedKeepsQuotesAndIgnoresQuotedDelimiters) {
  std::string text = "\"a;b\";c";
  EXPECT_EQ(FetchQuoted(text, ";", "\""), "\"a;b\"");
  EXPECT_EQ(text, "c");

  text = "x \"open;never closed";
  // A quote that is not closed reaches to the end of the text, so the ";" after it does not cut.
  EXPECT_EQ(FetchQuoted(text, ";", "\""), "x \"open;never closed");
  EXPECT_EQ(text, "");

  EXPECT_EQ(FetchAllQuoted("a;;b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(FetchAllQuoted("a;b;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FetchAllQuoted("\"N, M\" <n@x>, o@y"),
            (std::vector<std::string>{"\"N, M\" <n@x>, o@y"}));
  // A doubled mark closes and reopens the quote, which leaves the ";" outside it.
  EXPECT_EQ(FetchAllQuoted("a\"\"b;c"), (std::vector<std::string>{"a\"\"b", "c"}));

  text = "a,b";
  EXPECT_EQ(FetchQuoted(text, ",", ""), "a");  // empty quote never matches
  EXPECT_EQ(text, "b");
}

TEST(CutTest, ReplaceAll) {
  EXPECT_EQ(ReplaceAll("aXbXXc", "X", "YY"), "aYYbYYYYc");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");  // replaced bytes are not searched again
  // Matches do not overlap: the four letters are two pairs.
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceAll("", "a", "x"), "");
  EXPECT_EQ(ReplaceAll("abc", "abc", ""), "");
}

TEST(QuoteTest, QuoteAndUnquote) {
  EXPECT_EQ(QuoteText("a\"b", '"'), "\"a\"\"b\"");
  EXPECT_EQ(QuoteText("", '\''), "''");
  struct Case {
    std::string in, out;
  };
  // A doubled mark inside a quoted part becomes one mark, and a single mark is dropped wherever it
  // stands, even in the middle of plain text or without a partner.
  const std::vector<Case> cases = {
      {"", ""},           {"\"\"", ""},           {"\"\"\"\"", "\""}, {"plain", "plain"},
      {"\"a b\"", "a b"}, {"\"a\"\"b\"", "a\"b"}, {"a\"b", "ab"},     {"\"abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnquoteText(c.in, '"'), c.out);
  }
  for (const std::string text : {"", "\"", "\"\"", "a\"\"\"b", "x y", "\"q\""}) {
    SCOPED_TRACE(text);
    // Whatever QuoteText doubles, UnquoteText must halve again: one mark becomes four when quoted
    // and comes back as one.
    EXPECT_EQ(UnquoteText(QuoteText(text, '"'), '"'), text);
  }
}

TEST(SearchTest, CountAndLastPos) {
  EXPECT_EQ(CountChar("a.b.c.", '.'), 3u);
  EXPECT_EQ(CountChar("", '.'), 0u);
  EXPECT_EQ(LastPos("ab", "abxab"), 4);
  EXPECT_EQ(LastPos("ab", "abxa"), 1);
  EXPECT_EQ(LastPos("zz", "abc"), 0);
  // The second "ab" covers positions 4 and 5, so a limit of 5 still admits it and a limit of 4
  // falls back to the one at 1.
  EXPECT_EQ(LastPosBefore("ab", "abxab", 5), 4);
  EXPECT_EQ(LastPosBefore("ab", "abxab", 4), 1);  // an occurrence must end at or before 4
  EXPECT_EQ(LastPosBefore("ab", "abxab", 1), 0);
  // Positions outside the text are handled: past the end acts as the end, below 1 finds nothing.
  EXPECT_EQ(LastPosBefore("ab", "abxab", 1000), 4);
  EXPECT_EQ(LastPosBefore("ab", "abxab", -7), 0);
  EXPECT_EQ(LastPosBefore("abcdef", "abc", 3), 0);
  EXPECT_EQ(LastPosBefore("", "abc", 3), 0);
}

// The earliest break is reported together with its bytes. LF CR counts as one break here, unlike
// in TStringList::FromText, which sees two.
TEST(SearchTest, FindLineBreakTable) {
  struct Case {
    std::string text;
    long pos;
    std::string terminator;
  };
  const std::vector<Case> cases = {
      {"abc", -1, ""},        {"", -1, ""},        {"ab\n\rc", 3, "\n\r"},
      {"ab\r\nc", 3, "\r\n"}, {"abc\r", 4, "\r"},  {"\n", 1, "\n"},
      {"a\r\rb", 2, "\r"},    {"a\n\nb", 2, "\n"}, {"a\rb\n", 2, "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from other text proves that the terminator is cleared when there is no break.
    std::string terminator = "junk";
    EXPECT_EQ(FindLineBreak(c.text, terminator), c.pos);
    EXPECT_EQ(terminator, c.terminator);
  }
}

TEST(SearchTest, LineBreakOrNulGuard) {
  // The s suffix gives strings that carry their length, so the zero byte in the third one is
  // really passed on.
  for (const std::string& text : {"\r"s, "a\nb"s, "nul\0"s, "\r\n"s}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(HasLineBreakOrNul(text));
  }
  for (const std::string& text : {""s, "plain text\t"s, "\x7f\xff"s}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(HasLineBreakOrNul(text));
  }
}

// The part between the angle brackets is taken and trimmed, and a missing ">" means up to the end.
// Without brackets the whole text is trimmed and returned, so a name in parentheses stays in it.
TEST(AddressTest, ExtractMailAddressTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jan Novak <jan@example.cz>", "jan@example.cz"}, {"<  jan@example.cz >", "jan@example.cz"},
      {"Jan <jan@example.cz", "jan@example.cz"},        {"  jan@example.cz\t", "jan@example.cz"},
      {"jan@example.cz (Jan)", "jan@example.cz (Jan)"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ExtractMailAddress(in), out);
  }
}

TEST(AddressTest, ExtractMailDisplayNameTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"Novak, Jan\" <jan@example.cz>", "Novak, Jan"},
      {" \" Jan \" <jan@example.cz>", "Jan"},
      {"\"unclosed <jan@example.cz>", "unclosed <jan@example.cz>"},
      {"Jan Novak <jan@example.cz>", "Jan Novak"},
      {"<jan@example.cz>", ""},
      {"jan@example.cz", ""},
      {"jan@example.cz (Jan Novak)", "Jan Novak"},
      {"jan@example.cz (Jan", "Jan"},
      // RFC 5322 quoted pairs: an escaped quote does not end the name.
      {"\"O'Brien \\\"Bob\\\"\" <bob@example.com>", "O'Brien \"Bob\""},
      {"\"a\\\\b\" <a@x>", "a\\b"},
      {"\"ends in a backslash\\", "ends in a backslash\\"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ExtractMailDisplayName(in), out);
  }
}

TEST(AddressTest, SenderAddressIsBareOnlyWhenTypedWithBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Jana Dvo\xC5\x99\xC3\xA1kov\xC3\xA1 <jana@example.cz>", "jana@example.cz"},
      {"<jana@example.cz>", "jana@example.cz"},
      {"\"Dvo\xC5\x99\xC3\xA1kov\xC3\xA1, Jana <CZ>\" <jana@example.cz>", "jana@example.cz"},
      {"\"a \\\" <b@x>\" <jana@example.cz>", "jana@example.cz"},
      {"jana@example.cz", "jana@example.cz"},
      {" jana@example.cz ", " jana@example.cz "},  // as typed: the server says what it thinks
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(SenderAddress(in), out);
  }
}

// Names are compared without regard to case, spaces around "=" are allowed, and a ";" inside
// quotes does not end the value. A missing parameter and one with an empty value both give an
// empty string, so the result does not tell them apart.
TEST(HeaderTest, HeaderParameterTable) {
  struct Case {
    std::string value, name, result;
  };
  const std::vector<Case> cases = {
      {"text/plain; charset=\"ISO-8859-2\"", "charset", "ISO-8859-2"},
      {"text/plain; CHARSET = \"a\"\"b\"", "Charset", "a\"b"},
      {"text/plain;charset=utf-8", "CHARSET", "utf-8"},
      {"multipart/mixed; boundary=\"a;b\"; x=1", "boundary", "a;b"},
      {"text/plain; charsetx=1; charset=2", "charset", "2"},  // a longer name is skipped
      {"text/plain; charset; charset=2", "charset", ""},      // named without "=" ends the search
      {"text/plain", "charset", ""},
      {"text/plain; charset=1", "", ""},
      {"text/plain; name=", "name", ""},
      {"text/plain", "text", ""},  // the main value takes part and ends the search: "/plain"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.name);
    EXPECT_EQ(HeaderParameter(c.value, c.name), c.result);
  }
}

TEST(HeaderTest, UnfoldHeaderLine) {
  TStringList lines{"Subject: x", "\ty", "To: z"};
  std::size_t index = 0;
  // The tab that marks the continuation turns into one space, and the index moves past each line
  // that was used.
  EXPECT_EQ(UnfoldHeaderLine(lines, index), "Subject: x y");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(UnfoldHeaderLine(lines, index), "To: z");
  EXPECT_EQ(index, 3u);
  // Past the end: an empty line, and the index still moves on.
  EXPECT_EQ(UnfoldHeaderLine(lines, index), "");
  EXPECT_EQ(index, 4u);

  TStringList two{"A: 1", " continued"};
  index = 0;
  EXPECT_EQ(UnfoldHeaderLine(two, index), "A: 1");  // the last line is never joined
  EXPECT_EQ(index, 1u);

  TStringList emptyFirst{"", " x", "y"};
  index = 0;
  // An empty line is returned as it is even though a continuation follows, so the " x" line is
  // left for the next call.
  EXPECT_EQ(UnfoldHeaderLine(emptyFirst, index), "");
  EXPECT_EQ(index, 1u);

  TStringList many{"A: 1  ", " \"b\"", ":c", "=d ", "", " e", "end"};
  index = 0;
  // Lines that begin with ":" or "=" are joined as well, each after one space. The two spaces
  // after "1" stay and make three with the joining one, while the space after "d" is gone.
  EXPECT_EQ(UnfoldHeaderLine(many, index), "A: 1   \"b\" :c =d");
  EXPECT_EQ(index, 4u);  // stops at the empty line
}

TEST(HeaderTest, IndexOfPrefix) {
  TStringList lines{"X-One: 1", "content-type: text/plain", "Content-Type: other"};
  EXPECT_EQ(IndexOfPrefix(lines, "CONTENT-TYPE:"), 1);
  // The prefix need not reach the colon.
  EXPECT_EQ(IndexOfPrefix(lines, "x-one"), 0);
  EXPECT_EQ(IndexOfPrefix(lines, "Date:"), -1);
  // An empty prefix counts as not found, although it would fit any line.
  EXPECT_EQ(IndexOfPrefix(lines, ""), -1);
  EXPECT_EQ(IndexOfPrefix(TStringList{}, "a"), -1);
}

TEST(NumberTest, HexAndBitText) {
  EXPECT_EQ(BytesToHex("\x00\x7f\x80\xff\xa5"s), "007f80ffa5");
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(IntToBitText(5, 8), "00000101");
  EXPECT_EQ(IntToBitText(0, 0), "0");
  // The width is a minimum, so longer values are not cut. It is also limited to 255 digits, and a
  // negative width adds no padding.
  EXPECT_EQ(IntToBitText(6, 1), "110");
  EXPECT_EQ(IntToBitText(0xFFFFFFFFu, 0), std::string(32, '1'));
  EXPECT_EQ(IntToBitText(1, 1000).size(), 255u);
  EXPECT_EQ(IntToBitText(1, -3), "1");
  // Reading stops at the first character that is not 0 or 1, so "101x1" is 101, or 5.
  EXPECT_EQ(BitTextToInt("101x1"), 5u);
  EXPECT_EQ(BitTextToInt(""), 0u);
  EXPECT_EQ(BitTextToInt("2"), 0u);
  EXPECT_EQ(BitTextToInt("1" + std::string(32, '0') + "11"), 3u);  // wraps in 32 bits
  // Width 40 puts at least eight zeros in front of a 32-bit value, and these must not disturb
  // reading it back.
  for (std::uint32_t v : {0u, 1u, 2u, 255u, 4096u, 0x80000001u}) {
    EXPECT_EQ(BitTextToInt(IntToBitText(v, 40)), v);
  }
}

TEST(NumberTest, PackingIsBigEndian) {
  EXPECT_EQ(PackUInt16(0x1234), "\x12\x34");
  // Without the s suffix the leading zero byte would make this an empty string.
  EXPECT_EQ(PackUInt16(0x00FF), "\x00\xff"s);
  EXPECT_EQ(PackUInt32(0x01020304u), "\x01\x02\x03\x04");
  EXPECT_EQ(ReverseBytes32(0x01020304u), 0x04030201u);
  EXPECT_EQ(ReverseBytes32(0xFF000080u), 0x800000FFu);
  const std::string bytes = "\x12\x34\xff"s;
  // Positions count from 1, and any pair may be read, even one that overlaps the last: 1 gives 12
  // 34 and 2 gives 34 ff. A position without two bytes gives 0, which is also a valid value.
  EXPECT_EQ(UnpackUInt16(bytes, 1), 0x1234);
  EXPECT_EQ(UnpackUInt16(bytes, 2), 0x34FF);
  EXPECT_EQ(UnpackUInt16(bytes, 3), 0);  // the last byte has no partner
  EXPECT_EQ(UnpackUInt16(bytes, 0), 0);
  EXPECT_EQ(UnpackUInt16(bytes, -1), 0);
  EXPECT_EQ(UnpackUInt16(bytes, 99), 0);
  EXPECT_EQ(UnpackUInt16(PackUInt16(0xBEEF), 1), 0xBEEF);
}

TEST(StreamTest, ReadAndWriteText) {
  TMemoryStream memory;
  WriteStreamText(memory, "hello \0world"s);
  EXPECT_EQ(memory.Data(), "hello \0world"s);
  // Writing leaves the position behind the last byte, so the stream has to be moved back before it
  // can be read.
  memory.Seek(0);
  EXPECT_EQ(ReadStreamText(memory, 5), "hello");
  EXPECT_EQ(ReadStreamText(memory, 100), " \0world"s);  // shortened to what was read
  EXPECT_EQ(ReadStreamText(memory, 10), "");
  EXPECT_EQ(ReadStreamText(memory, -1), "");
  memory.Seek(6);
  WriteStreamText(memory, "W");
  EXPECT_EQ(memory.Data(), "hello Wworld"s);  // overwrites the zero byte

  // The process id keeps test runs that share the temporary directory from using the same file.
  const auto path =
      std::filesystem::temp_directory_path() / ("qvx_stream_" + std::to_string(::getpid()));
  {
    // The scope closes the writing stream before the file is opened again for reading.
    TFileStream out(path.string(), TFileStream::fmCreate);
    ASSERT_TRUE(out.IsOpen());
    WriteStreamText(out, "line\r\n\xff");
  }
  {
    TFileStream in(path.string(), TFileStream::fmOpenRead);
    ASSERT_TRUE(in.IsOpen());
    EXPECT_EQ(ReadStreamText(in, 64), "line\r\n\xff");
  }
  std::filesystem::remove(path);
  TFileStream missing((path / "nope").string(), TFileStream::fmOpenRead);
  EXPECT_FALSE(missing.IsOpen());
  // A stream that did not open reads as empty text, so callers have to ask IsOpen to notice the
  // failure.
  EXPECT_EQ(ReadStreamText(missing, 4), "");
}

TEST(TickTest, ElapsedTicksAcrossWrap) {
  // 4294967040 is 2^32 - 256: 256 ticks up to the wrap and 256 after it.
  EXPECT_EQ(ElapsedTicks(4294967040u, 256u), 512u);
  EXPECT_EQ(ElapsedTicks(512u, 256u), 256u);
  // When the second tick is the smaller one, these cases expect a wrap if the first has its top
  // bit set, and otherwise a swapped pair: from 512 to 256 is 256, not 2^32 - 256.
  EXPECT_EQ(ElapsedTicks(256u, 512u), 256u);
  EXPECT_EQ(ElapsedTicks(7u, 7u), 0u);
  EXPECT_EQ(ElapsedTicks(0x80000000u, 0x7FFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(ElapsedTicks(0x7FFFFFFFu, 0u), 0x7FFFFFFFu);  // no wrap: distance of the swapped pair
}

TEST(TickTest, SleepAdvancesTheTickCounter) {
  const std::uint32_t before = TickNow();
  const auto wallBefore = std::chrono::steady_clock::now();
  SleepMs(30);
  const std::uint32_t elapsed = ElapsedTicks(before, TickNow());
  // One tick of slack is allowed below 30, and the upper bound is wide because a sleep may run
  // long on a busy machine. The steady clock is held to the full 30 ms.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_GE(std::chrono::steady_clock::now() - wallBefore, std::chrono::milliseconds(30));
  SleepMs(0);  // yields, returns
}

TEST(MemoryTest, AdvancePointer) {
  char buffer[8] = {};
  // The offset is in bytes, since a void pointer has no element size.
  EXPECT_EQ(AdvancePointer(static_cast<void*>(buffer), 5), static_cast<void*>(buffer + 5));
  const char* cbuffer = buffer;
  EXPECT_EQ(AdvancePointer(static_cast<const void*>(cbuffer), 0),
            static_cast<const void*>(cbuffer));
}

TEST(Utf8Test, AppendUtf8AtEachLengthBoundary) {
  struct Row {
    std::uint32_t cp;
    const char* utf8;
  };
  // The rows stand on both sides of each change in length: 0x7F, 0x7FF and 0xFFFF are the last
  // code points of one, two and three bytes. 0x20AC splits into 0010, 000010 and 101100, which
  // become E2, 82 and AC.
  const Row rows[] = {{0x41, "A"},
                      {0x7F, "\x7F"},
                      {0x80, "\xC2\x80"},
                      {0x7FF, "\xDF\xBF"},
                      {0x800, "\xE0\xA0\x80"},
                      {0x20AC, "\xE2\x82\xAC"},
                      {0xFFFF, "\xEF\xBF\xBF"},
                      {0x10000, "\xF0\x90\x80\x80"},
                      {0x1F389, "\xF0\x9F\x8E\x89"},
                      {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cp);
    // The text starts with "x" to show that the bytes are appended and do not replace what is
    // there.
    std::string out = "x";
    AppendUtf8(out, row.cp);
    EXPECT_EQ(out, std::string("x") + row.utf8);
  }
}

}  // namespace
}  // namespace qvx
