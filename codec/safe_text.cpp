/*
 * Rewrites untrusted bytes so that they can be printed on one line. TerminalSafe walks the text,
 * escaping ASCII controls through IsControl and AppendEscape, and asks Utf8SequenceLength about
 * any byte from 0x80 up. FieldSafe runs on the result and replaces the separators.
 */
#include "codec/safe_text.h"

#include <cstdint>

namespace qvx {
namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool IsControl(unsigned char byte) {
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

}  // namespace

// Needs i < text.size(), as the lead byte is read unchecked. The lead byte gives the length and
// the top bits, each further byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC and returns 3.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (IsControl(byte)) {
        AppendEscape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      AppendEscape(out, byte);
      // Only one byte is skipped, so a good character right after a broken one survives: E2 41
      // becomes "\xe2A".
      ++i;
      continue;
    }
    // U+0080..U+009F, encoded as C2 80..C2 9F: a terminal may read them as C1 controls.
    if (len == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      AppendEscape(out, byte);
      AppendEscape(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string FieldSafe(std::string_view text) {
  std::string out = TerminalSafe(text);
  // Byte by byte is enough: inside a multi-byte character every byte is 0x80 or above, so neither
  // test can hit one.
  for (char& c : out) {
    if (c == '|') c = '/';
    if (c == '\t') c = ' ';
  }
  return out;
}

}  // namespace qvx
