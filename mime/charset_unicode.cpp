// The Unicode forms on the own path (UTF-8, UTF-7, UCS-2 and UCS-4 in both byte orders, their
// byte order marks) and the two own legs around the UCS-2BE pivot.

#include <array>
#include <cstdint>

#include "codec/transfer.h"
#include "mime/charset.h"
#include "mime/charset_internal.h"

namespace qvx {

namespace {

// Gives EncodeFromUcs2 its fixed byte order, but DecodeToUcs2 only its starting one, which a
// swapped mark in the text can turn round.
bool LittleEndian(TMimeChar charset) {
  return charset == UCS_2LE || charset == UCS_4LE;
}

// Writes the pivot's byte order, high byte first: 0x20AC becomes 20 AC. Bits above the low 16 are
// dropped.
void PutUnit16(std::string& out, std::uint32_t c) {
  out.push_back(static_cast<char>((c >> 8) & 0xFF));
  out.push_back(static_cast<char>(c & 0xFF));
}

// '-' and '=' are in neither alphabet, so either one ends a Base64 run.
bool InUtf7Alphabet(unsigned char c, bool modified) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+')
    return true;
  return modified ? c == ',' : c == '/';
}

}  // namespace

namespace charset_internal {

// The default also covers sets without an own table, which then go byte by byte through the
// ISO_8859_1 table FastTable gives them.
int UnitWidth(TMimeChar charset) {
  switch (charset) {
    case UCS_2:
    case UTF_7:
    case UTF_7mod:
    case UCS_2LE:
      return 2;
    case UCS_4:
    case UTF_8:
    case UCS_4LE:
      return 4;
    default:
      return 1;
  }
}

}  // namespace charset_internal

using charset_internal::FastTable;
using charset_internal::UnitWidth;

// The lengths are spelled out because two marks contain zero bytes; without them the UCS_4 mark
// would come out empty. A set without a mark here gives an empty string.
std::string ByteOrderMark(TMimeChar charset) {
  switch (charset) {
    case UCS_2:
      return std::string("\xFE\xFF", 2);
    case UCS_4:
      return std::string("\x00\x00\xFE\xFF", 4);
    case UTF_8:
      return std::string("\xEF\xBB\xBF", 3);
    case UCS_2LE:
      return std::string("\xFF\xFE", 2);
    case UCS_4LE:
      return std::string("\xFF\xFE\x00\x00", 4);
    default:
      return std::string();
  }
}

// Writes one big-endian four-byte unit for each character and reports no errors. For E2 82 AC the
// lead leaves 2, the next byte makes it 0x82 and the last 0x20AC.
std::string Utf8ToUcs4(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i++];
    std::uint32_t value;
    if (b < 0x80) {
      value = b;
    } else {
      // Each mask strips the length bits from its kind of lead byte, up to the old five- and
      // six-byte forms. A byte that is no lead starts from 0.
      if ((b & 0xE0) == 0xC0)
        value = b & 0x1F;
      else if ((b & 0xF0) == 0xE0)
        value = b & 0x0F;
      else if ((b & 0xF8) == 0xF0)
        value = b & 0x07;
      else if ((b & 0xFC) == 0xF8)
        value = b & 0x03;
      else if ((b & 0xFE) == 0xFC)
        value = b & 0x01;
      else
        value = 0;
      while (i < n && p[i] >= 0x80 && p[i] <= 0xBF) value = (value << 6) | (p[i++] & 0x3F);
    }
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
  }
  return out;
}

// Reads big-endian units and ignores one to three bytes left over at the end. No unit grows beyond
// its four bytes, so the reserved size is enough.
std::string Ucs4ToUtf8(std::string_view units) {
  std::string out;
  out.reserve(units.size());
  const auto* p = reinterpret_cast<const unsigned char*>(units.data());
  for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
    const std::uint32_t c = (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
                            (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // For 0x20AC the three bytes are E0|2, 80|2 and 80|2C, which is E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Only reachable by direct callers; written as the standard four-byte form of the low
      // 21 bits.
      const std::uint32_t v = c & 0x1FFFFF;
      out.push_back(static_cast<char>(0xF0 | (v >> 18)));
      out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

// The result is in UCS-2BE. In "+AOk-" the run AOk carries the bytes 00 E9, which is one unit.
std::string Utf7ToUcs2(std::string_view text, bool modified) {
  const char shift = modified ? '&' : '+';
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c != shift) {
      // The cast stops a byte such as 0xE9 from being sign-extended to 0xFFE9.
      PutUnit16(out, static_cast<unsigned char>(c));
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && InUtf7Alphabet(static_cast<unsigned char>(text[i]), modified)) ++i;
    const std::string_view run = text.substr(start, i - start);
    // Only '-' is swallowed as the end of a run; any other character that ends it is read as text
    // in the next round.
    if (i < text.size() && text[i] == '-') ++i;
    // "+-" stands for the shift character itself, and so does a shift with no Base64 behind it.
    if (run.empty()) {
      PutUnit16(out, static_cast<unsigned char>(shift));
      continue;
    }
    const std::string bytes = modified ? Base64CommaDecode(run) : Base64Decode(run);
    // An odd byte count cannot be whole units, so such a run is passed on as the text it was
    // written in.
    if (bytes.size() % 2 == 0) {
      out += bytes;
    } else {
      PutUnit16(out, static_cast<unsigned char>(shift));
      for (char r : run) PutUnit16(out, static_cast<unsigned char>(r));
    }
  }
  return out;
}

// Units below 0x80 are written as they are, and each unbroken stretch of others becomes one Base64
// run: 0x00E9 gives "+AOk-".
std::string Ucs2ToUtf7(std::string_view pivot, bool modified) {
  const char shift = modified ? '&' : '+';
  std::string out;
  out.reserve(pivot.size());
  const auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  const std::size_t units = pivot.size() / 2;
  std::size_t u = 0;
  while (u < units) {
    const unsigned c = (unsigned{p[2 * u]} << 8) | p[2 * u + 1];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      // Without the '-' a reader would take the text that follows for Base64.
      if (c == static_cast<unsigned char>(shift)) out.push_back('-');
      ++u;
      continue;
    }
    const std::size_t start = u;
    while (u < units && ((unsigned{p[2 * u]} << 8) | p[2 * u + 1]) >= 0x80) ++u;
    // Positions count units, so byte offsets are twice as large.
    const std::string_view run = pivot.substr(2 * start, 2 * (u - start));
    std::string encoded = modified ? Base64CommaEncode(run) : Base64Encode(run);
    const std::size_t pad = encoded.find('=');
    // '=' is outside the run's alphabet, and Utf7ToUcs2 would end the run there and read the
    // padding as text.
    if (pad != std::string::npos) encoded.resize(pad);
    out.push_back(shift);
    out += encoded;
    // Written even where the next character would end the run anyway, so a letter that follows
    // cannot be read as Base64.
    out.push_back('-');
  }
  return out;
}

// UTF-8 and UTF-7 are first turned into big-endian units, and `text` is pointed at them; `units`
// must therefore live as long as `text` is read.
std::string DecodeToUcs2(std::string_view text, TMimeChar from) {
  std::string units;
  if (from == UTF_8) {
    units = Utf8ToUcs4(text);
    text = units;
  } else if (from == UTF_7 || from == UTF_7mod) {
    units = Utf7ToUcs2(text, from == UTF_7mod);
    text = units;
  }
  const int width = UnitWidth(from);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  if (width == 1) {
    // No byte value can be a BOM unit, so the table lookup is all there is.
    const std::array<char16_t, 256>& forward = FastTable(from).Forward;
    out.resize(n * 2);
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      const char16_t c = forward[p[i]];
      o[2 * i] = static_cast<char>(c >> 8);
      o[2 * i + 1] = static_cast<char>(c & 0xFF);
    }
    return out;
  }
  bool little = LittleEndian(from);
  out.reserve((n / width + 1) * 2);
  for (std::size_t i = 0; i < n; i += width) {
    std::uint32_t unit = 0;
    // A last unit cut short stays 0: three bytes of UCS-2 give one real unit and one zero unit,
    // hence the extra unit in the reserve.
    if (i + width <= n) {
      if (little) {
        for (int k = width - 1; k >= 0; --k) unit = (unit << 8) | p[i + k];
      } else {
        for (int k = 0; k < width; ++k) unit = (unit << 8) | p[i + k];
      }
    }
    // Without this test a four-byte value such as 0x1FEFF could be mistaken for a mark by its low
    // half.
    if ((unit >> 16) == 0) {
      // Marks are dropped wherever they stand, not just at the start.
      if (unit == 0xFEFF) continue;
      // The mark read in the wrong order: in UCS_2 text, FF FE E9 00 flips the order at its first
      // unit and then gives 0x00E9.
      if (unit == 0xFFFE) {
        little = !little;
        continue;
      }
    }
    PutUnit16(out, unit & 0xFFFF);
  }
  return out;
}

// Adds no byte order mark. `substitute` matters only for one-byte sets, where a unit without a
// byte becomes '_' or is left out.
std::string EncodeFromUcs2(std::string_view pivot, TMimeChar to, bool substitute) {
  const int width = UnitWidth(to);
  const bool little = LittleEndian(to);
  const auto* p = reinterpret_cast<const unsigned char*>(pivot.data());
  const std::size_t units = pivot.size() / 2;
  std::string out;
  if (width == 1) {
    const std::uint8_t* reverse = FastTable(to).Reverse.get();
    out.resize(units);
    char* o = out.data();
    std::size_t w = 0;
    for (std::size_t u = 0; u < units; ++u) {
      const unsigned c = (unsigned{p[2 * u]} << 8) | p[2 * u + 1];
      if (c < 0x80) {
        o[w++] = static_cast<char>(c);
      } else if (const std::uint8_t b = reverse[c]; b != 0) {
        o[w++] = static_cast<char>(b);
      } else if (substitute) {
        o[w++] = '_';
      }
    }
    // Dropped units leave the string longer than what was written, so it is cut to the bytes in
    // use.
    out.resize(w);
    return out;
  }
  out.reserve(units * width);
  for (std::size_t u = 0; u < units; ++u) {
    const char hi = static_cast<char>(p[2 * u]);
    const char lo = static_cast<char>(p[2 * u + 1]);
    if (width == 2) {
      if (little)
        out.append({lo, hi});
      else
        out.append({hi, lo});
    } else {
      if (little)
        out.append({lo, hi, '\0', '\0'});
      else
        out.append({'\0', '\0', hi, lo});
    }
  }
  // Both writers read big-endian units, which `out` holds here because LittleEndian is false for
  // these sets.
  if (to == UTF_7 || to == UTF_7mod) return Ucs2ToUtf7(out, to == UTF_7mod);
  if (to == UTF_8) return Ucs4ToUtf8(out);
  return out;
}

}  // namespace qvx
