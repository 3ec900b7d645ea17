// The own code tables against an independent source: glibc's iconv decoding each byte.

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <set>
#include <string>

#include "mime/charset.h"

namespace qvx {
namespace {

// The code point iconv gives for one byte, or 0xFFFD when iconv leaves it undefined.
char16_t IconvDecodeByte(iconv_t cd, unsigned char byte) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[16] = {};
  char* ip = in;
  std::size_t il = 1;
  char* op = reinterpret_cast<char*>(out);
  std::size_t ol = sizeof out;
  const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
  // Sets that combine characters (Windows-1255, -1258) hold a base letter back until a flush.
  if (rc != static_cast<std::size_t>(-1)) iconv(cd, nullptr, nullptr, &op, &ol);
  const std::size_t produced = sizeof out - ol;
  if (rc == static_cast<std::size_t>(-1) || produced != 2) return 0xFFFD;
  return static_cast<char16_t>((out[0] << 8) | out[1]);
}

TEST(CharsetTables, AgreeWithGlibcIconvForEveryHighByte) {
  // ISO 8859-7 is kept in its 1987 edition; glibc has the 2003 additions there.
  const std::set<std::pair<int, int>> allowed = {
      {ISO_8859_7, 0xA4}, {ISO_8859_7, 0xA5}, {ISO_8859_7, 0xAA}};
  int checked = 0;
  for (int set = 0; set < OwnTableCount; ++set) {
    const auto charset = static_cast<TMimeChar>(set);
    if (charset == CP895) continue;  // no glibc converter; checked by its own rows below
    const std::string name = CharsetToName(charset);
    SCOPED_TRACE(name);
    iconv_t cd = iconv_open("UCS-2BE", name.c_str());
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "glibc does not know " << name;
    const auto& table = LoadCodeTable(charset);
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char16_t expected = IconvDecodeByte(cd, static_cast<unsigned char>(b));
      if (allowed.count({set, b})) {
        EXPECT_EQ(table[b - 0x80], 0xFFFD) << std::hex << "byte 0x" << b;
        EXPECT_NE(expected, 0xFFFD) << std::hex << "byte 0x" << b;
        continue;
      }
      EXPECT_EQ(table[b - 0x80], expected) << std::hex << "byte 0x" << b;
    }
    iconv_close(cd);
    ++checked;
  }
  EXPECT_EQ(checked, OwnTableCount - 1);
}

// Kamenický: the upper half is code page 437 (taken from glibc here) except six letters.
TEST(CharsetTables, KamenickyUpperHalfIsCodePage437WithSixChanges) {
  iconv_t cd = iconv_open("UCS-2BE", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  const auto& table = LoadCodeTable(CP895);
  const std::pair<int, char16_t> changes[] = {{0xE1, 0x03B2}, {0xE6, 0x03BC}, {0xED, 0x2205},
                                              {0xF8, 0x2218}, {0xF9, 0x00B7}, {0xFA, 0x2219}};
  for (int b = 0xB0; b <= 0xFF; ++b) {
    char16_t expected = IconvDecodeByte(cd, static_cast<unsigned char>(b));
    for (const auto& [byte, point] : changes) {
      if (byte == b) expected = point;
    }
    EXPECT_EQ(table[b - 0x80], expected) << std::hex << "byte 0x" << b;
  }
  iconv_close(cd);
  EXPECT_EQ(table[0x00], 0x010C);  // Č
  EXPECT_EQ(table[0x1F], 0x0165);  // ť
  EXPECT_EQ(table[0x2F], 0x00BB);  // »
}

}  // namespace
}  // namespace qvx
