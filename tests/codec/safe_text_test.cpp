#include "codec/safe_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qvx {
namespace {

TEST(TerminalSafe, EscapesWhatATerminalWouldActOnAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "550 5.1.1 <bob@example.com> unknown", "550 5.1.1 <bob@example.com> unknown"},
      {"colour and title", "\x1b[31mRED\x1b]0;T\x07", "\\x1b[31mRED\\x1b]0;T\\x07"},
      {"CR, LF, BS, DEL", "a\rb\nc\bd\x7f", "a\\x0db\\x0ac\\x08d\\x7f"},
      {"TAB and backslash stay", "a\tb\\x1b", "a\tb\\x1b"},
      {"raw CSI byte",
       "\x9b"
       "6n",
       "\\x9b6n"},
      {"encoded C1",
       "\xC2\x9b"
       "6n",
       "\\xc2\\x9b6n"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"UTF-8 letters and emoji stay", "Dvo\xC5\x99\xC3\xA1kov\xC3\xA1 \xF0\x9F\x93\xA7 \xC2\xA0",
       "Dvo\xC5\x99\xC3\xA1kov\xC3\xA1 \xF0\x9F\x93\xA7 \xC2\xA0"},
      {"Latin-1 byte", "Gr\xFC\xDF", "Gr\\xfc\\xdf"},
      {"overlong and surrogate", "\xC0\xAF \xED\xA0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"cut sequence at the end", "ab\xE2\x82", "ab\\xe2\\x82"},
      {"UTF-8 byte-order mark is a character", "\xEF\xBB\xBFhost", "\xEF\xBB\xBFhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalSafe(c.in), c.out);
  }
}

TEST(TerminalSafe, NoByteOrPairOfBytesGetsThroughRaw) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = TerminalSafe(in);
      // Only printable ASCII, TAB and whole UTF-8 characters are left: a second pass finds
      // nothing more to escape.
      for (char c : out)
        ASSERT_TRUE(c == '\t' || static_cast<unsigned char>(c) >= 0x20) << a << " " << b;
      ASSERT_EQ(TerminalSafe(out), out) << a << " " << b;
    }
  }
}

TEST(FieldSafe, CannotEndOrAddAField) {
  EXPECT_EQ(FieldSafe("fake.txt|x\nSMTP OK - y\tz"), "fake.txt/x\\x0aSMTP OK - y z");
}

}  // namespace
}  // namespace qvx
