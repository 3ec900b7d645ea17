#pragma once

// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). Results are 16 raw bytes; BytesToHex (strutil.h)
// gives the lowercase text form that CRAM-MD5 sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx {

// The running state of one digest computation; lives on the caller's stack.
struct Md5Context {
  std::array<std::uint32_t, 4> Chain{};   // A, B, C, D
  std::uint32_t BitsLow = 0;              // message bits fed so far, low word
  std::uint32_t BitsHigh = 0;             // ... high word
  std::array<std::uint8_t, 64> Buffer{};  // bytes not yet compressed
};

// Sets the RFC 1321 section 3.3 initial state, a zero bit count and a cleared buffer.
void Md5Start(Md5Context& context);
// Adds bytes to the computation; whole 64-byte blocks are compressed at once.
void Md5Feed(Md5Context& context, std::string_view bytes);
void Md5Feed(Md5Context& context, const void* bytes, std::size_t count);
// Pads, appends the bit count and returns the 16-byte digest; the context is spent.
std::string Md5Finish(Md5Context& context);
// One block: the four rounds of RFC 1321 over sixteen little-endian block words; the working
// words are added into `chain`.
void Md5Compress(std::array<std::uint32_t, 4>& chain, const std::uint32_t (&block)[16]);

// Md5Start, one Md5Feed of `bytes`, Md5Finish.
std::string Md5Digest(std::string_view bytes);
// HMAC-MD5 with a 64-byte block; a key longer than 64 bytes is first replaced by its digest.
std::string HmacMd5(std::string_view text, std::string_view key);

}  // namespace qvx
