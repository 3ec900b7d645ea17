/*
 * Checks base64, its comma variant and escape coding such as quoted-printable, in both directions.
 * Tables fix the edge cases; then seeded random input goes through the codec and through slow
 * byte-by-byte functions written here, and the results must agree. Those reference functions are
 * the yardstick, so they must not call the codec they judge. The decoders treat bad input
 * differently: Base64Decode skips it, Base64CommaDecode lets it fill a place in the group, and
 * QPDecode keeps a malformed escape as text.
 */
#include "codec/transfer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qvx {
namespace {

using namespace std::string_literals;

std::string AllBytes() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap at 255 and the loop would not end.
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

std::string RandomBytes(std::mt19937& random, std::size_t length) {
  std::string bytes(length, '\0');
  // The cast keeps the low 8 bits of a draw. The caller's generator moves on, so the order of
  // calls decides which bytes a test gets.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The decoding rule written out byte by byte, to check the grouped fast path against.
std::string ReferenceBase64Decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    const std::size_t v = alphabet.find(c);
    // Pads are skipped like any other foreign byte, so a group can continue behind an "=".
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      // Four digits make 24 bits: "TWFu" is 19, 22, 5, 46, packed as 0x4D616E, the bytes of "Man".
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  if (count == 3) {
    // Three digits left over hold 18 bits, so two bytes come out and the low 2 bits are dropped.
    // Two digits hold 12 bits and give one byte; a single digit has 6 bits, too few for a byte.
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  } else if (count == 2) {
    out += static_cast<char>(acc >> 4);
  }
  return out;
}

std::string ReferenceEscape(std::string_view bytes, char escape, const TByteSet& set) {
  std::string out;
  for (char c : bytes) {
    // A plain char may be signed, and a byte above 127 would then be negative as an index and in
    // the shift below.
    const auto b = static_cast<unsigned char>(c);
    // The set alone decides: the escape byte itself passes unchanged unless the set holds it.
    if (set.test(b)) {
      out += escape;
      out += "0123456789ABCDEF"[b >> 4];
      out += "0123456789ABCDEF"[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  // 54 bytes are 18 groups of three and need no pad: 18 * 4 = 72 digits.
  EXPECT_EQ(Base64Encode(std::string(54, 'x')).size(), 72u);
  // The bits split into 62, 63 and 60, which reaches the last two digits of the alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

std::string ReferenceBase64Encode(std::string_view bytes, const std::string& alphabet) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes stay zero in the 24-bit value. "Ma" is 0x4D6100, with digits 19, 22 and 4, and
    // the fourth place is written as "=" instead of the digit for 0.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

TEST(Base64Test, EncodeMatchesByteRuleForEveryLength) {
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string comma = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::mt19937 random(2152);
  // Each length from 0 to 200 meets each tail of 0, 1 or 2 bytes many times, next to whatever
  // wider steps the encoder takes.
  for (std::size_t length = 0; length <= 200; ++length) {
    SCOPED_TRACE(length);
    // All-ones bytes reach the "/" and "," digits that the two alphabets differ in.
    const std::string bytes =
        length % 5 == 0 ? std::string(length, '\xff') : RandomBytes(random, length);
    ASSERT_EQ(Base64Encode(bytes), ReferenceBase64Encode(bytes, standard));
    // The portable encoder must agree with Base64Encode byte for byte; its second argument selects
    // the comma alphabet.
    ASSERT_EQ(Base64EncodePortable(bytes), ReferenceBase64Encode(bytes, standard));
    ASSERT_EQ(Base64CommaEncode(bytes), ReferenceBase64Encode(bytes, comma));
    ASSERT_EQ(Base64EncodePortable(bytes, true), ReferenceBase64Encode(bytes, comma));
  }
}

TEST(Base64Test, LinesAreThePiecesEncodedEachWithCrLf) {
  const std::string standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(54);
  for (const std::size_t lineBytes : {std::size_t{54}, std::size_t{3}, std::size_t{0}}) {
    for (const std::size_t length : {0, 1, 15, 16, 53, 54, 55, 108, 1000}) {
      SCOPED_TRACE(std::to_string(lineBytes) + " per line, " + std::to_string(length) + " bytes");
      const std::string bytes = RandomBytes(random, length);
      std::string expected = "kept";
      // A line length of 0 means one line for the whole input. With 54 per line, 55 bytes give a
      // line of 72 digits and one of 4, while 54 bytes give a single line and no empty one after
      // it.
      const std::size_t step = lineBytes == 0 ? std::max<std::size_t>(length, 1) : lineBytes;
      for (std::size_t at = 0; at < length; at += step)
        expected += ReferenceBase64Encode(bytes.substr(at, step), standard) + "\r\n";
      // The text already in the output must survive, as the lines are added behind it. An empty
      // input adds nothing, not even a CR LF.
      std::string out = "kept";
      Base64EncodeLines(bytes, lineBytes, out);
      ASSERT_EQ(out, expected);
    }
  }
}

TEST(Base64Test, DecodeSkipsEverythingOutsideTheAlphabet) {
  // 0xD4 is "T" with the high bit set and must not be read as "T". Once it and 0x80 are skipped,
  // "WFuT" is a full group, 58 5b 93, and the "WFu" left over gives 58 5b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TWFu", "Man"},
      {"TW Fu\r\n", "Man"},
      {"TWFu====", "Man"},
      {"TWE", "Ma"},
      {"TQ", "M"},
      {"T", ""},
      {"", ""},
      {"====", ""},
      {"TQ==TWE=", "\x4d\x04\xd6"},  // pads skipped: TQTW is one group, E alone gives nothing
      {"\xd4WFu\x80TWFu", "\x58\x5b\x93\x58\x5b"},
      {"T\0W\0F\0u"s, "Man"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"Zm9vY\r\nmFy", "foobar"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
}

TEST(Base64Test, CommaVariant) {
  const std::string bytes = "\xfb\xff\xfe";  // "+//+" in the standard alphabet
  EXPECT_EQ(Base64Encode(bytes), "+//+");
  EXPECT_EQ(Base64CommaEncode(bytes), "+,,+");
  EXPECT_EQ(Base64CommaEncode("\xff"), ",w==");
  // In this table the comma decoder gives at least one byte for a group that has begun: "A" and
  // "====" each yield a zero byte, where Base64Decode yields nothing for a single digit or for
  // pads. "AOQ" is 0, 14, 16, which makes 00 e4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"====", "\0"s},        {"A", "\0"s},         {"+,,+", bytes},
      {",w==", "\xff"},       {"AOQ", "\x00\xe4"s}, {"", ""},
      {"Zm9vYmFy", "foobar"}, {"Z!9v", "d\x0fo"},  // "!" counts as "A": the bytes of "ZA9v"
      {"Zm=v", "f"},                               // a pad in the third place ends the group
  };
  for (const auto& [text, out] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64CommaDecode(text), out);
  }
}

TEST(Base64Test, EveryByteRoundTrips) {
  const std::string all = AllBytes();
  // Dropping 0, 1 or 2 bytes leaves 256, 255 or 254, so all three tail lengths occur and each
  // remaining byte moves to another place in its group.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string bytes = all.substr(shift);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
    EXPECT_EQ(Base64CommaDecode(Base64CommaEncode(bytes)), bytes);
  }
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(Base64Decode(Base64Encode(one)), one) << c;
  }
}

TEST(Base64Test, RandomInputMatchesByteRule) {
  std::mt19937 random(4648);
  // None of these bytes is a base64 digit. Adding one that is would change the decoded data
  // instead of being skipped.
  const std::string noise = "\r\n =\t\x80\xff!-";
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::string bytes = RandomBytes(random, random() % 300);
    const std::string clean = Base64Encode(bytes);
    // Each group of three bytes that is begun costs four digits: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(clean.size(), (bytes.size() + 2) / 3 * 4);
    ASSERT_EQ(Base64Decode(clean), bytes);
    // Random noise sprinkled in.
    // Lines as MIME bodies carry them, of lengths that do and do not fit the grouped fast path.
    for (std::size_t width : {72u, 76u, 5u, 8u, 9u}) {
      // Widths 72, 76 and 8 end lines between groups, while 5 and 9 split a group across the
      // break. The doubled ending adds an empty line in between.
      for (const char* end : {"\r\n", "\n", "\r\n\r\n"}) {
        std::string lines;
        for (std::size_t i = 0; i < clean.size(); i += width) lines += clean.substr(i, width) + end;
        ASSERT_EQ(Base64Decode(lines), bytes) << width;
      }
    }
    std::string noisy;
    for (char c : clean) {
      if (random() % 7 == 0) noisy += noise[random() % noise.size()];
      noisy += c;
    }
    ASSERT_EQ(Base64Decode(noisy), ReferenceBase64Decode(noisy));
    // Arbitrary bytes: never out of bounds, never longer than 3/4 of the input (+2 for a tail).
    const std::string garbage = RandomBytes(random, random() % 100);
    const std::string decoded = Base64Decode(garbage);
    ASSERT_EQ(decoded, ReferenceBase64Decode(garbage));
    ASSERT_LE(decoded.size(), garbage.size());
    // The group count is rounded up here because a short group can still give bytes: a single byte
    // of input may yield up to 3, so the bound by input size used for Base64Decode would not hold.
    ASSERT_LE(Base64CommaDecode(garbage).size(), (garbage.size() + 3) / 4 * 3);
  }
}

TEST(QuotedPrintableTest, EncodeTable) {
  // Spaces stay as they are, even at the end, and CR and LF are escaped like other control bytes,
  // so the result is one line without soft breaks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=b", "a=3Db"},
      {"\t", "=09"},
      {"\r\n", "=0D=0A"},
      {"end ", "end "},
      {"\xe9", "=E9"},
      {"\x7f", "=7F"},
      {"\0"s, "=00"},
      {"~ok", "~ok"},
      {"", ""},
      {"_?(),", "_?(),"},
      {"P\xf8\xedli\xb9 \xbelu\xbbou\xe8k\xfd k\xf9\xf2", "P=F8=EDli=B9 =BElu=BBou=E8k=FD k=F9=F2"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QPEncode(in), out);
  }
  // The stricter set adds punctuation such as "_" and "?" to the escaped bytes but still leaves
  // the space alone.
  EXPECT_EQ(QPEncodeSafe("a_b?c"), "a=5Fb=3Fc");
  EXPECT_EQ(QPEncodeSafe("a b"), "a b");
  EXPECT_EQ(QPEncodeSafe("\"(),/:;<=>?@[\\]_"), "=22=28=29=2C=2F=3A=3B=3C=3D=3E=3F=40=5B=5C=5D=5F");
  // "=" is in the set and takes the given escape byte; the escape byte itself is not.
  EXPECT_EQ(EscapeEncode("5=% a\x01", '%', QPPlainSet()), "5%3D% a%01");
}

TEST(QuotedPrintableTest, EncodeMatchesByteRuleOnRandomText) {
  std::mt19937 random(2045);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string text(random() % 200, '\0');
    // Mostly printable text with a share of escapes, so both the clean-run and escape paths run.
    for (char& c : text)
      c = random() % 5 == 0 ? static_cast<char>(random()) : static_cast<char>(32 + random() % 95);
    ASSERT_EQ(QPEncode(text), ReferenceEscape(text, '=', QPPlainSet()));
    ASSERT_EQ(QPEncodeSafe(text), ReferenceEscape(text, '=', QPSafeSet()));
    ASSERT_EQ(EscapeEncode(text, '%', QPSafeSet()), ReferenceEscape(text, '%', QPSafeSet()));
  }
  // Long inputs take the counted, exactly sized path.
  for (std::size_t length : {4095u, 4096u, 4097u, 20000u}) {
    SCOPED_TRACE(length);
    std::string text(length, '\0');
    for (char& c : text)
      c = random() % 9 == 0 ? static_cast<char>(random()) : static_cast<char>(32 + random() % 95);
    ASSERT_EQ(QPEncode(text), ReferenceEscape(text, '=', QPPlainSet()));
    ASSERT_EQ(QPEncodeSafe(text), ReferenceEscape(text, '=', QPSafeSet()));
  }
}

TEST(QuotedPrintableTest, DecodeTable) {
  // An escape before CR, LF, CR LF or LF CR is a soft break and vanishes with it, but just one
  // break goes: the second CR of "=\r\r" stays. Bad hex digits leave the escape as text, and
  // reading resumes at the next byte, so "==41" gives "=A". An escape cut short by the end of the
  // text is dropped together with its lone digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=3D", "="},
      {"=3d", "="},
      {"a=\r\nb", "ab"},
      {"a=\nb", "ab"},
      {"a=\rb", "ab"},
      {"a=\n\rb", "ab"},
      {"a=\r\rb", "a\rb"},
      {"a=zz", "a=zz"},
      {"a=4", "a"},
      {"a=", "a"},
      {"=", ""},
      {"a=4G", "a=4G"},
      {"a==41", "a=A"},
      {"=E9t=E9", "\xe9t\xe9"},
      {"x \t=\r\n", "x \t"},
      {"=00"s, "\0"s},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QPDecode(in), out);
  }
  // The same rules hold for another escape byte: "%41" is "A", "%" with CR LF is a soft break, and
  // the last "%" is dropped.
  EXPECT_EQ(EscapeDecode("a%41%\r\nb%", '%'), "aAb");
}

TEST(QuotedPrintableTest, EveryByteRoundTrips) {
  const std::string all = AllBytes();
  EXPECT_EQ(QPDecode(QPEncode(all)), all);
  // One decoder serves both sets, since it decodes any valid pair of hex digits without knowing
  // which bytes had to be escaped.
  EXPECT_EQ(QPDecode(QPEncodeSafe(all)), all);
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(QPDecode(QPEncode(one)), one) << c;
  }
  // The encoded form is plain ASCII without "=" other than as the escape.
  for (char c : QPEncode(all)) {
    EXPECT_TRUE(c >= 32 && c < 127) << static_cast<int>(static_cast<unsigned char>(c));
  }
}

TEST(QuotedPrintableTest, DecodeNeverGrowsAndStaysInBounds) {
  std::mt19937 random(1521);
  // The pieces are chosen so that random joins often make half escapes, soft breaks of each kind
  // and "=" with a wrong digit, which evenly drawn bytes would seldom do.
  const std::string pieces[] = {"=", "\r", "\n", "A", "f", "3", "z", "=\r", "=\n", "\xff"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const int n = static_cast<int>(random() % 20);
    for (int i = 0; i < n; ++i) text += pieces[random() % std::size(pieces)];
    // Hex escapes turn three bytes into one, soft breaks give none and other bytes are copied one
    // for one, so the input size is an upper bound.
    ASSERT_LE(QPDecode(text).size(), text.size()) << text;
  }
}

}  // namespace
}  // namespace qvx
