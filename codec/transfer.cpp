#include "codec/transfer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QVX_BASE64_SSSE3 1
#endif

namespace qvx {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr char kCommaAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,=";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// --- Base64 encoding ------------------------------------------------------------------------

// Two output characters for every 12-bit value, laid out so that storing the 16-bit entry
// writes them in order: one lookup per half of a 3-byte group.
using PairTable = std::array<std::uint16_t, 4096>;

constexpr PairTable MakePairs(const char* alphabet) {
  PairTable table{};
  for (int i = 0; i < 4096; ++i) {
    const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]));
    const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i & 63]));
    table[i] = std::endian::native == std::endian::little
                   ? static_cast<std::uint16_t>(first | (second << 8))
                   : static_cast<std::uint16_t>((first << 8) | second);
  }
  return table;
}

constexpr PairTable kStandardPairs = MakePairs(kStandardAlphabet);
constexpr PairTable kCommaPairs = MakePairs(kCommaAlphabet);

inline std::uint64_t LoadBigEndian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

inline std::uint32_t LoadBigEndian32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

inline void PutPair(char* o, const PairTable& pairs, std::uint64_t index) {
  std::memcpy(o, &pairs[index & 0xFFF], 2);
}

// Six bytes from the top 48 bits of `w` give eight characters.
inline void PutSix(char* o, const PairTable& pairs, std::uint64_t w) {
  PutPair(o, pairs, w >> 52);
  PutPair(o + 2, pairs, w >> 40);
  PutPair(o + 4, pairs, w >> 28);
  PutPair(o + 6, pairs, w >> 16);
}

// The table code from byte `i` on, through the "=" padded end; `o` is where byte `i`'s
// characters go.
__attribute__((always_inline)) inline void EncodeTableRest(const unsigned char* in, std::size_t i,
                                                           std::size_t n, char* o,
                                                           const char* alphabet,
                                                           const PairTable& pairs) {
  // Twelve bytes per step from two overlapping 8-byte loads; every load stays inside the input.
  for (; i + 14 <= n; i += 12, o += 16) {
    PutSix(o, pairs, LoadBigEndian64(in + i));
    PutSix(o + 8, pairs, LoadBigEndian64(in + i + 6));
  }
  for (; i + 4 <= n; i += 3, o += 4) {
    const std::uint32_t v = LoadBigEndian32(in + i);
    PutPair(o, pairs, v >> 20);
    PutPair(o + 2, pairs, v >> 8);
  }
  if (n - i >= 3) {
    // The last whole group: load it with the byte before it when there is one.
    const std::uint32_t v =
        i > 0 ? LoadBigEndian32(in + i - 1)
              : (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    PutPair(o, pairs, v >> 12);
    PutPair(o + 2, pairs, v);
    i += 3;
    o += 4;
  }
  if (n - i == 1) {
    o[0] = alphabet[in[i] >> 2];
    o[1] = alphabet[(in[i] & 3) << 4];
    o[2] = o[3] = '=';
  } else if (n - i == 2) {
    o[0] = alphabet[in[i] >> 2];
    o[1] = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    o[2] = alphabet[(in[i + 1] & 15) << 2];
    o[3] = '=';
  }
}

std::string EncodeWithAlphabet(std::string_view bytes, const char* alphabet,
                               const PairTable& pairs) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  EncodeTableRest(reinterpret_cast<const unsigned char*>(bytes.data()), 0, n, out.data(), alphabet,
                  pairs);
  return out;
}

std::size_t EncodedSize(std::size_t n) {
  return (n + 2) / 3 * 4;
}

#ifdef QVX_BASE64_SSSE3
// One block: the twelve bytes that `shuffle` picks from the 16 at `from` become 16 characters.
__attribute__((target("ssse3"), always_inline)) inline void EncodeBlock(const unsigned char* from,
                                                                        __m128i shuffle,
                                                                        __m128i offsets, char* to) {
  const __m128i v =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), shuffle);
  // The four 6-bit fields of each 32-bit lane moved into place with one high and one low
  // 16-bit multiply.
  const __m128i high =
      _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  const __m128i low =
      _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(high, low);
  // Range number: 0 for 0..25, 1 for 26..51, 2..11 for 52..61, 12 for 62, 13 for 63 (the
  // compare yields -1 above 25).
  const __m128i range = _mm_sub_epi8(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                     _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range)));
}

// Twelve bytes to sixteen characters per step with SSSE3 shuffles (present on every x86-64
// CPU of the last fifteen years, checked at run time), the string made and the rest
// table-encoded in the same function. Allocating the returned string already costs about as
// much as table-encoding a whole MIME line, so everything around it has to be cheap: one
// length computation, no call in between, no second pass over the output.
// Writes the EncodedSize(n) characters of the n bytes at `in` to `o`.
__attribute__((target("ssse3"), always_inline)) inline void EncodeSsse3Into(const unsigned char* in,
                                                                            std::size_t n, char* o,
                                                                            const char* alphabet,
                                                                            const PairTable& pairs,
                                                                            bool comma) {
  std::size_t i = 0;
  if (n >= 16) {
    // Each 32-bit lane gets bytes b1 b0 b2 b1 of its group.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Offset from a 6-bit value to its character, by range number (see EncodeBlock).
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19,
                                          static_cast<char>(comma ? -19 : -16), 0, 0);
    for (; i + 16 <= n; i += 12, o += 16) EncodeBlock(in + i, spread, offsets, o);
    // 4..15 bytes remain. Up to four whole groups of them go in one more block loaded from the
    // last 16 bytes; the block re-encodes some groups before them, writing the same characters
    // again. A fifth group and the padded end are left to the table code.
    static constexpr std::uint8_t kGroups[16] = {0, 0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 4};
    const std::size_t rest = n - i, groups = kGroups[rest];
    const std::size_t lead = 3 * groups + 4 - rest;  // 0..4: where the groups start in the load
    EncodeBlock(in + n - 16, _mm_add_epi8(spread, _mm_set1_epi8(static_cast<char>(lead))), offsets,
                o + 4 * groups - 16);
    i += 3 * groups;
    o += 4 * groups;
    if (i == n) return;
  }
  EncodeTableRest(in, i, n, o, alphabet, pairs);
}

__attribute__((target("ssse3"))) std::string EncodeSsse3(std::string_view bytes,
                                                         const char* alphabet,
                                                         const PairTable& pairs, bool comma) {
  std::string out(EncodedSize(bytes.size()), '\0');
  EncodeSsse3Into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
                  alphabet, pairs, comma);
  return out;
}

// Base64 lines of `lineBytes` bytes each, every one followed by CR LF, written to `o`.
__attribute__((target("ssse3"))) void EncodeLinesSsse3(const unsigned char* in, std::size_t n,
                                                       std::size_t lineBytes, char* o) {
  for (std::size_t at = 0; at < n; at += lineBytes) {
    const std::size_t take = std::min(lineBytes, n - at);
    EncodeSsse3Into(in + at, take, o, kStandardAlphabet, kStandardPairs, false);
    o += EncodedSize(take);
    *o++ = '\r';
    *o++ = '\n';
  }
}

bool DetectSsse3() {
  __builtin_cpu_init();  // may run before the runtime's own constructors
  return __builtin_cpu_supports("ssse3");
}

// False until set, so encoding during static start-up takes the portable path.
const bool kHaveSsse3 = DetectSsse3();
#endif

// --- Base64 decoding ------------------------------------------------------------------------

constexpr std::uint32_t kBad = 0x80000000u;

// The 6-bit value pre-shifted into each of the four places of a 24-bit group; a byte that is no
// digit carries kBad so a whole group is checked with one test.
struct DecodeTables {
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
  std::array<std::uint8_t, 256> value{};  // 64 = not a digit
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables t{};
  for (int c = 0; c < 256; ++c) {
    t.value[c] = 64;
    for (int k = 0; k < 4; ++k) t.shifted[k][c] = kBad;
  }
  for (int v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kStandardAlphabet[v]);
    t.value[c] = static_cast<std::uint8_t>(v);
    for (int k = 0; k < 4; ++k) t.shifted[k][c] = static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

// Writes the three bytes of a 24-bit group; `o` has at least four bytes of room.
inline char* PutGroup(char* o, std::uint32_t group) {
  const std::uint32_t be =
      std::endian::native == std::endian::little ? __builtin_bswap32(group << 8) : (group << 8);
  std::memcpy(o, &be, 4);
  return o + 3;
}

// --- Quoted-printable / escape encoding -----------------------------------------------------

// Per byte: its encoded form (1 or 3 bytes, stored little-end first in a word) and its length.
struct EscapeTable {
  std::array<std::uint32_t, 256> form{};
  std::array<std::uint8_t, 256> length{};
};

EscapeTable MakeEscapeTable(char escape, const TByteSet& set) {
  EscapeTable t;
  for (unsigned c = 0; c < 256; ++c) {
    unsigned char bytes[4] = {static_cast<unsigned char>(c), 0, 0, 0};
    t.length[c] = 1;
    if (set.test(c)) {
      bytes[0] = static_cast<unsigned char>(escape);
      bytes[1] = static_cast<unsigned char>(kUpperHex[c >> 4]);
      bytes[2] = static_cast<unsigned char>(kUpperHex[c & 15]);
      t.length[c] = 3;
    }
    std::memcpy(&t.form[c], bytes, 4);
  }
  return t;
}

TByteSet MakePlainSet() {
  TByteSet set;
  for (unsigned c = 0; c < 32; ++c) set.set(c);
  set.set('=');
  for (unsigned c = 127; c < 256; ++c) set.set(c);
  return set;
}

TByteSet MakeSafeSet() {
  TByteSet set = MakePlainSet();
  for (unsigned char c : std::string_view("\"(),/:;<>?@[\\]_")) set.set(c);
  return set;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

// High bit of each byte set exactly where the byte equals `k`.
inline std::uint64_t BytesEqual(std::uint64_t w, unsigned char k) {
  const std::uint64_t x = w ^ (kOnes * k);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// High bit of each byte set exactly where the byte is in the plain quoted-printable set.
inline std::uint64_t PlainEscapes(std::uint64_t w) {
  const std::uint64_t below32 = ~((w | kHigh) - kOnes * 32) & ~w & kHigh;
  return (w & kHigh) | below32 | BytesEqual(w, '=') | BytesEqual(w, 127);
}

// Large inputs are counted first so the output is sized exactly (zero-filling 3n bytes would cost
// more than the count); short ones, such as the lines the MIME writer feeds, go in one pass.
constexpr std::size_t kCountFirstAbove = 4096;

// `plain` enables the eight-bytes-at-a-time path that only the plain set allows.
std::string EncodeEscapes(std::string_view bytes, const EscapeTable& t, bool plain) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t size = 3 * n;
  if (n > kCountFirstAbove) {
    size = 0;
    std::size_t i = 0;
    if (plain) {
      for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        size += 8 + 2 * static_cast<std::size_t>(std::popcount(PlainEscapes(w)));
      }
    }
    for (; i < n; ++i) size += t.length[in[i]];
  }

  std::string out(size + 3, '\0');  // slack for the word-wide stores below
  char* o = out.data();
  std::size_t i = 0;
  if (plain) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (PlainEscapes(w) == 0) {
        std::memcpy(o, &w, 8);
        o += 8;
        i += 8;
        continue;
      }
      for (const std::size_t end = i + 8; i < end; ++i) {
        std::memcpy(o, &t.form[in[i]], 4);
        o += t.length[in[i]];
      }
    }
  }
  for (; i < n; ++i) {
    std::memcpy(o, &t.form[in[i]], 4);
    o += t.length[in[i]];
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

const EscapeTable& PlainTable() {
  static const EscapeTable table = MakeEscapeTable('=', QPPlainSet());
  return table;
}

const EscapeTable& SafeTable() {
  static const EscapeTable table = MakeEscapeTable('=', QPSafeSet());
  return table;
}

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

const TByteSet& QPPlainSet() {
  static const TByteSet set = MakePlainSet();
  return set;
}

const TByteSet& QPSafeSet() {
  static const TByteSet set = MakeSafeSet();
  return set;
}

std::string Base64Encode(std::string_view bytes) {
#ifdef QVX_BASE64_SSSE3
  if (kHaveSsse3) return EncodeSsse3(bytes, kStandardAlphabet, kStandardPairs, false);
#endif
  return EncodeWithAlphabet(bytes, kStandardAlphabet, kStandardPairs);
}

std::string Base64CommaEncode(std::string_view bytes) {
#ifdef QVX_BASE64_SSSE3
  if (kHaveSsse3) return EncodeSsse3(bytes, kCommaAlphabet, kCommaPairs, true);
#endif
  return EncodeWithAlphabet(bytes, kCommaAlphabet, kCommaPairs);
}

void Base64EncodeLines(std::string_view bytes, std::size_t lineBytes, std::string& out) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  if (lineBytes == 0) lineBytes = n;
  const std::size_t whole = n / lineBytes, rest = n % lineBytes;
  const std::size_t size =
      whole * (EncodedSize(lineBytes) + 2) + (rest > 0 ? EncodedSize(rest) + 2 : 0);
  const std::size_t from = out.size();
  out.resize(from + size);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + from;
#ifdef QVX_BASE64_SSSE3
  if (kHaveSsse3) return EncodeLinesSsse3(in, n, lineBytes, o);
#endif
  for (std::size_t at = 0; at < n; at += lineBytes) {
    const std::size_t take = std::min(lineBytes, n - at);
    EncodeTableRest(in + at, 0, take, o, kStandardAlphabet, kStandardPairs);
    o += EncodedSize(take);
    *o++ = '\r';
    *o++ = '\n';
  }
}

std::string Base64EncodePortable(std::string_view bytes, bool comma) {
  return comma ? EncodeWithAlphabet(bytes, kCommaAlphabet, kCommaPairs)
               : EncodeWithAlphabet(bytes, kStandardAlphabet, kStandardPairs);
}

inline std::uint32_t Group(const unsigned char* p) {
  return kDecode.shifted[0][p[0]] | kDecode.shifted[1][p[1]] | kDecode.shifted[2][p[2]] |
         kDecode.shifted[3][p[3]];
}

// Writes the six bytes of two groups with one 8-byte store; `o` has at least eight bytes of room.
inline void PutTwoGroups(char* o, std::uint32_t first, std::uint32_t second) {
  std::uint64_t both = (std::uint64_t{first} << 40) | (std::uint64_t{second} << 16);
  if constexpr (std::endian::native == std::endian::little) both = __builtin_bswap64(both);
  std::memcpy(o, &both, 8);
}

std::string Base64Decode(std::string_view text) {
  const std::size_t n = text.size();
  // At most 3 bytes per 4 digits plus 2 for a tail, plus room for the 8-byte stores.
  std::string out(n / 4 * 3 + 8, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  std::uint32_t acc = 0;
  int count = 0;
  std::size_t i = 0;
  while (i < n) {
    if (count == 0) {
      // Clean runs of digits go eight at a time and a CR LF between them is stepped over in the
      // same loop, so a body of MIME lines rarely leaves it; then single groups of four.
      for (;;) {
        for (; i + 8 <= n; i += 8, o += 6) {
          const std::uint32_t g1 = Group(in + i), g2 = Group(in + i + 4);
          if ((g1 | g2) & kBad) break;
          PutTwoGroups(o, g1, g2);
        }
        if (i + 2 < n && in[i] == '\r' && in[i + 1] == '\n') {
          i += 2;
          continue;
        }
        break;
      }
      for (; i + 4 <= n; i += 4) {
        const std::uint32_t g = Group(in + i);
        if (g & kBad) break;
        o = PutGroup(o, g);
      }
      if (i >= n) break;
    }
    // Anything else: skip non-digits, collect digits one at a time until a group is whole.
    const std::uint8_t v = kDecode.value[in[i++]];
    if (v == 64) continue;
    acc = (acc << 6) | v;
    if (++count == 4) {
      o = PutGroup(o, acc);
      acc = 0;
      count = 0;
    }
  }
  if (count == 3) {
    acc >>= 2;
    *o++ = static_cast<char>(acc >> 8);
    *o++ = static_cast<char>(acc & 0xFF);
  } else if (count == 2) {
    *o++ = static_cast<char>(acc >> 4);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string Base64CommaDecode(std::string_view text) {
  std::array<std::uint8_t, 256> value{};  // bytes outside the alphabet count as 0 ("A")
  for (int v = 0; v < 65; ++v)
    value[static_cast<unsigned char>(kCommaAlphabet[v])] = static_cast<std::uint8_t>(v);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t c[4];
    for (std::size_t k = 0; k < 4; ++k) {
      c[k] = i + k < text.size() ? value[static_cast<unsigned char>(text[i + k])] : 64;
    }
    out += static_cast<char>((((c[0] & 63) << 2) | ((c[1] & 48) >> 4)) & 0xFF);
    if (c[2] == 64) continue;
    out += static_cast<char>((((c[1] & 15) << 4) | ((c[2] & 60) >> 2)) & 0xFF);
    if (c[3] == 64) continue;
    out += static_cast<char>((((c[2] & 3) << 6) | (c[3] & 63)) & 0xFF);
  }
  return out;
}

std::string EscapeEncode(std::string_view bytes, char escape, const TByteSet& set) {
  if (escape == '=' && set == QPPlainSet()) return EncodeEscapes(bytes, PlainTable(), true);
  return EncodeEscapes(bytes, MakeEscapeTable(escape, set), false);
}

std::string EscapeDecode(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(text.data() + i, escape, n - i);
    const std::size_t at =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : n;
    out.append(text.data() + i, at - i);
    if (at >= n) break;
    // text[at] is the escape byte.
    if (n - at < 3) break;  // fewer than two bytes follow: drop the rest
    const char next = text[at + 1];
    if (next == '\r') {
      i = at + 2;
      if (text[i] == '\n') ++i;
      continue;
    }
    if (next == '\n') {
      i = at + 2;
      if (text[i] == '\r') ++i;
      continue;
    }
    const int hi = HexValue(static_cast<unsigned char>(next));
    const int lo = HexValue(static_cast<unsigned char>(text[at + 2]));
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i = at + 3;
    } else {
      out += escape;
      i = at + 1;
    }
  }
  return out;
}

std::string QPEncode(std::string_view bytes) {
  return EncodeEscapes(bytes, PlainTable(), true);
}

std::string QPEncodeSafe(std::string_view bytes) {
  return EncodeEscapes(bytes, SafeTable(), false);
}

std::string QPDecode(std::string_view text) {
  return EscapeDecode(text, '=');
}

}  // namespace qvx
