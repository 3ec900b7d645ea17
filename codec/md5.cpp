/*
 * Turns input fed in pieces of any size into a 16-byte digest, and builds a keyed digest from two
 * such runs. The caller's Md5Context holds all state between calls: Md5Start comes first, then
 * Md5Feed as often as needed, then Md5Finish, after which the context needs another Md5Start.
 * Feeding and finishing both send 64-byte blocks through CompressBytes to CompressBlock, the same
 * rounds that Md5Compress runs for callers who already hold sixteen words.
 */
#include "codec/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qvx {

namespace {

// memcpy reads the four bytes at any alignment. The swap on big-endian machines makes the bytes 78
// 56 34 12 load as 0x12345678 everywhere.
inline std::uint32_t LoadLE32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLE32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// RFC 1321 section 3.4, the 64 steps written out so the constants and rotations are immediates.
#define QVX_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);               \
  a = std::rotl(a, s) + b;

// G as two disjoint terms added one at a time: the term without b starts before b is ready.
#define QVX_MD5_STEP_G(a, b, c, d, x, t, s) \
  a += (x) + (t) + (~(d) & (c));            \
  a += (b) & (d);                           \
  a = std::rotl(a, s) + b;

// Picks the bit of y where x has a 1 and the bit of z where x has a 0: with x all ones, (y ^ z) ^
// z leaves y, and with x zero only z remains.
#define QVX_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define QVX_H(x, y, z) ((x) ^ (y) ^ (z))
#define QVX_I(x, y, z) ((y) ^ ((x) | ~(z)))

// `Word(i)` yields message word i; the block is read straight from the source bytes or words.
template <typename WordFn>
inline void CompressBlock(std::array<std::uint32_t, 4>& chain, WordFn Word) {
  std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];

  // The working words trade places in the argument list instead of being moved. Each step
  // overwrites only its first word, so after four steps all four are renewed and the order is a,
  // b, c, d again. Every step uses the results of the ones before it, so none can be reordered.
  QVX_MD5_STEP(QVX_F, a, b, c, d, Word(0), 0xd76aa478u, 7)
  QVX_MD5_STEP(QVX_F, d, a, b, c, Word(1), 0xe8c7b756u, 12)
  QVX_MD5_STEP(QVX_F, c, d, a, b, Word(2), 0x242070dbu, 17)
  QVX_MD5_STEP(QVX_F, b, c, d, a, Word(3), 0xc1bdceeeu, 22)
  QVX_MD5_STEP(QVX_F, a, b, c, d, Word(4), 0xf57c0fafu, 7)
  QVX_MD5_STEP(QVX_F, d, a, b, c, Word(5), 0x4787c62au, 12)
  QVX_MD5_STEP(QVX_F, c, d, a, b, Word(6), 0xa8304613u, 17)
  QVX_MD5_STEP(QVX_F, b, c, d, a, Word(7), 0xfd469501u, 22)
  QVX_MD5_STEP(QVX_F, a, b, c, d, Word(8), 0x698098d8u, 7)
  QVX_MD5_STEP(QVX_F, d, a, b, c, Word(9), 0x8b44f7afu, 12)
  QVX_MD5_STEP(QVX_F, c, d, a, b, Word(10), 0xffff5bb1u, 17)
  QVX_MD5_STEP(QVX_F, b, c, d, a, Word(11), 0x895cd7beu, 22)
  QVX_MD5_STEP(QVX_F, a, b, c, d, Word(12), 0x6b901122u, 7)
  QVX_MD5_STEP(QVX_F, d, a, b, c, Word(13), 0xfd987193u, 12)
  QVX_MD5_STEP(QVX_F, c, d, a, b, Word(14), 0xa679438eu, 17)
  QVX_MD5_STEP(QVX_F, b, c, d, a, Word(15), 0x49b40821u, 22)

  QVX_MD5_STEP_G(a, b, c, d, Word(1), 0xf61e2562u, 5)
  QVX_MD5_STEP_G(d, a, b, c, Word(6), 0xc040b340u, 9)
  QVX_MD5_STEP_G(c, d, a, b, Word(11), 0x265e5a51u, 14)
  QVX_MD5_STEP_G(b, c, d, a, Word(0), 0xe9b6c7aau, 20)
  QVX_MD5_STEP_G(a, b, c, d, Word(5), 0xd62f105du, 5)
  QVX_MD5_STEP_G(d, a, b, c, Word(10), 0x02441453u, 9)
  QVX_MD5_STEP_G(c, d, a, b, Word(15), 0xd8a1e681u, 14)
  QVX_MD5_STEP_G(b, c, d, a, Word(4), 0xe7d3fbc8u, 20)
  QVX_MD5_STEP_G(a, b, c, d, Word(9), 0x21e1cde6u, 5)
  QVX_MD5_STEP_G(d, a, b, c, Word(14), 0xc33707d6u, 9)
  QVX_MD5_STEP_G(c, d, a, b, Word(3), 0xf4d50d87u, 14)
  QVX_MD5_STEP_G(b, c, d, a, Word(8), 0x455a14edu, 20)
  QVX_MD5_STEP_G(a, b, c, d, Word(13), 0xa9e3e905u, 5)
  QVX_MD5_STEP_G(d, a, b, c, Word(2), 0xfcefa3f8u, 9)
  QVX_MD5_STEP_G(c, d, a, b, Word(7), 0x676f02d9u, 14)
  QVX_MD5_STEP_G(b, c, d, a, Word(12), 0x8d2a4c8au, 20)

  QVX_MD5_STEP(QVX_H, a, b, c, d, Word(5), 0xfffa3942u, 4)
  QVX_MD5_STEP(QVX_H, d, a, b, c, Word(8), 0x8771f681u, 11)
  QVX_MD5_STEP(QVX_H, c, d, a, b, Word(11), 0x6d9d6122u, 16)
  QVX_MD5_STEP(QVX_H, b, c, d, a, Word(14), 0xfde5380cu, 23)
  QVX_MD5_STEP(QVX_H, a, b, c, d, Word(1), 0xa4beea44u, 4)
  QVX_MD5_STEP(QVX_H, d, a, b, c, Word(4), 0x4bdecfa9u, 11)
  QVX_MD5_STEP(QVX_H, c, d, a, b, Word(7), 0xf6bb4b60u, 16)
  QVX_MD5_STEP(QVX_H, b, c, d, a, Word(10), 0xbebfbc70u, 23)
  QVX_MD5_STEP(QVX_H, a, b, c, d, Word(13), 0x289b7ec6u, 4)
  QVX_MD5_STEP(QVX_H, d, a, b, c, Word(0), 0xeaa127fau, 11)
  QVX_MD5_STEP(QVX_H, c, d, a, b, Word(3), 0xd4ef3085u, 16)
  QVX_MD5_STEP(QVX_H, b, c, d, a, Word(6), 0x04881d05u, 23)
  QVX_MD5_STEP(QVX_H, a, b, c, d, Word(9), 0xd9d4d039u, 4)
  QVX_MD5_STEP(QVX_H, d, a, b, c, Word(12), 0xe6db99e5u, 11)
  QVX_MD5_STEP(QVX_H, c, d, a, b, Word(15), 0x1fa27cf8u, 16)
  QVX_MD5_STEP(QVX_H, b, c, d, a, Word(2), 0xc4ac5665u, 23)

  QVX_MD5_STEP(QVX_I, a, b, c, d, Word(0), 0xf4292244u, 6)
  QVX_MD5_STEP(QVX_I, d, a, b, c, Word(7), 0x432aff97u, 10)
  QVX_MD5_STEP(QVX_I, c, d, a, b, Word(14), 0xab9423a7u, 15)
  QVX_MD5_STEP(QVX_I, b, c, d, a, Word(5), 0xfc93a039u, 21)
  QVX_MD5_STEP(QVX_I, a, b, c, d, Word(12), 0x655b59c3u, 6)
  QVX_MD5_STEP(QVX_I, d, a, b, c, Word(3), 0x8f0ccc92u, 10)
  QVX_MD5_STEP(QVX_I, c, d, a, b, Word(10), 0xffeff47du, 15)
  QVX_MD5_STEP(QVX_I, b, c, d, a, Word(1), 0x85845dd1u, 21)
  QVX_MD5_STEP(QVX_I, a, b, c, d, Word(8), 0x6fa87e4fu, 6)
  QVX_MD5_STEP(QVX_I, d, a, b, c, Word(15), 0xfe2ce6e0u, 10)
  QVX_MD5_STEP(QVX_I, c, d, a, b, Word(6), 0xa3014314u, 15)
  QVX_MD5_STEP(QVX_I, b, c, d, a, Word(13), 0x4e0811a1u, 21)
  QVX_MD5_STEP(QVX_I, a, b, c, d, Word(4), 0xf7537e82u, 6)
  QVX_MD5_STEP(QVX_I, d, a, b, c, Word(11), 0xbd3af235u, 10)
  QVX_MD5_STEP(QVX_I, c, d, a, b, Word(2), 0x2ad7d2bbu, 15)
  QVX_MD5_STEP(QVX_I, b, c, d, a, Word(9), 0xeb86d391u, 21)

  chain[0] += a;
  // Adding to the old chain instead of replacing it makes each block's result depend on all the
  // blocks before it.
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
}

#undef QVX_MD5_STEP
#undef QVX_MD5_STEP_G
#undef QVX_F
#undef QVX_H
#undef QVX_I

// Word 15 covers bytes 60 to 63, so `block` must have 64 readable bytes; it needs no alignment.
inline void CompressBytes(std::array<std::uint32_t, 4>& chain, const unsigned char* block) {
  CompressBlock(chain, [block](int i) { return LoadLE32(block + 4 * i); });
}

}  // namespace

// The words are used without a byte swap, so a caller starting from bytes must already have put
// them together low byte first.
void Md5Compress(std::array<std::uint32_t, 4>& chain, const std::uint32_t (&block)[16]) {
  CompressBlock(chain, [&block](int i) { return block[i]; });
}

void Md5Start(Md5Context& context) {
  // A new Md5Context has an all-zero Chain, which is not the MD5 starting value, so leaving out
  // Md5Start gives a wrong digest with no error.
  context.Chain = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  context.BitsLow = 0;
  context.BitsHigh = 0;
  context.Buffer.fill(0);
}

void Md5Feed(Md5Context& context, const void* bytes, std::size_t count) {
  const auto* in = static_cast<const unsigned char*>(bytes);
  // The number of bytes waiting in Buffer is not stored but follows from the bit count: after 10
  // bytes BitsLow is 80, and 80 >> 3 is 10. It has to be read before the count is raised below.
  std::size_t fill = (context.BitsLow >> 3) & 63;
  const std::uint64_t bits = static_cast<std::uint64_t>(count) << 3;
  const std::uint32_t oldLow = context.BitsLow;
  context.BitsLow += static_cast<std::uint32_t>(bits);
  // A sum smaller than the old value means the low word wrapped, so one is carried. The part of
  // count * 8 that lies above 32 bits is count >> 29, added separately.
  if (context.BitsLow < oldLow) ++context.BitsHigh;
  context.BitsHigh += static_cast<std::uint32_t>(static_cast<std::uint64_t>(count) >> 29);

  if (fill != 0) {
    // With 10 bytes waiting and 100 coming in, 54 fill the block, it is compressed, and the last
    // 46 go to the start of Buffer further down.
    const std::size_t take = std::min<std::size_t>(64 - fill, count);
    std::memcpy(context.Buffer.data() + fill, in, take);
    in += take;
    count -= take;
    fill += take;
    // The block is still incomplete, and compressing it now would mix in old bytes from Buffer.
    if (fill < 64) return;
    CompressBytes(context.Chain, context.Buffer.data());
  }
  // Nothing is waiting in Buffer here, so whole blocks are read straight from the caller's memory.
  for (; count >= 64; count -= 64, in += 64) CompressBytes(context.Chain, in);
  if (count != 0) std::memcpy(context.Buffer.data(), in, count);
}

void Md5Feed(Md5Context& context, std::string_view bytes) {
  Md5Feed(context, bytes.data(), bytes.size());
}

std::string Md5Finish(Md5Context& context) {
  // The padding is written directly into Buffer, not through Md5Feed, so the stored length covers
  // message bytes only.
  const std::uint32_t low = context.BitsLow, high = context.BitsHigh;
  std::size_t fill = (low >> 3) & 63;
  unsigned char* buffer = context.Buffer.data();
  buffer[fill++] = 0x80;
  // The length takes the last 8 bytes of a block. With 55 bytes waiting, the 0x80 mark makes 56
  // and the length still fits; with 56 it makes 57, so this block is zero-filled and compressed
  // and the length goes into one more.
  if (fill > 56) {
    std::memset(buffer + fill, 0, 64 - fill);
    CompressBytes(context.Chain, buffer);
    fill = 0;
  }
  std::memset(buffer + fill, 0, 56 - fill);
  StoreLE32(buffer + 56, low);
  StoreLE32(buffer + 60, high);
  CompressBytes(context.Chain, buffer);

  std::string digest(16, '\0');
  for (int i = 0; i < 4; ++i) {
    StoreLE32(reinterpret_cast<unsigned char*>(digest.data()) + 4 * i, context.Chain[i]);
  }
  context = Md5Context{};  // spent; nothing of the message stays behind
  return digest;
}

std::string Md5Digest(std::string_view bytes) {
  Md5Context context;
  Md5Start(context);
  Md5Feed(context, bytes);
  return Md5Finish(context);
}

std::string HmacMd5(std::string_view text, std::string_view key) {
  std::string shortKey;
  // `key` becomes a view of shortKey, which therefore has to live as long as the function. A key
  // of exactly 64 bytes is used as it is.
  if (key.size() > 64) {
    shortKey = Md5Digest(key);
    key = shortKey;
  }
  unsigned char inner[64], outer[64];
  // Filling the pads before the XOR loop treats a shorter key as if it were extended with zero
  // bytes to 64.
  std::memset(inner, 0x36, 64);
  std::memset(outer, 0x5C, 64);
  for (std::size_t i = 0; i < key.size(); ++i) {
    inner[i] ^= static_cast<unsigned char>(key[i]);
    outer[i] ^= static_cast<unsigned char>(key[i]);
  }
  Md5Context context;
  Md5Start(context);
  Md5Feed(context, inner, 64);
  Md5Feed(context, text);
  const std::string innerDigest = Md5Finish(context);
  // Md5Finish left the context zeroed, so the outer digest needs its own start.
  Md5Start(context);
  Md5Feed(context, outer, 64);
  Md5Feed(context, innerDigest);
  return Md5Finish(context);
}

}  // namespace qvx
