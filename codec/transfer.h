#pragma once

// Byte-level transfer encodings. Each is a pure function; none breaks lines or reports an
// error: bad input is skipped, copied or cut as described per function.

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

namespace qvx {

// A set of byte values, indexed by the unsigned byte.
using TByteSet = std::bitset<256>;

// Quoted-printable escape sets: plain = 0..31, "=", 127..255 (MIME bodies); safe = plain plus
// " ( ) , / : ; < = > ? @ [ \ ] _ (the "Q" form of encoded header words).
const TByteSet& QPPlainSet();
const TByteSet& QPSafeSet();

// RFC 4648 Base64, padded with "=" to a multiple of 4; no line breaks.
std::string Base64Encode(std::string_view bytes);
// Appends the Base64Encode of each `lineBytes`-byte piece of `bytes` (the last may be shorter),
// each followed by CR LF, to `out` (0: the whole of `bytes` as one piece).
void Base64EncodeLines(std::string_view bytes, std::size_t lineBytes, std::string& out);
// Every byte that is not one of the 64 digits (CR, LF, space, "=", 128..255, ...) is skipped;
// leftover 18 bits give two bytes, 12 bits one, 6 bits nothing. Padding is optional and a "="
// in the middle does not end decoding (RFC 2045 section 6.8 asks decoders to ignore the rest).
std::string Base64Decode(std::string_view text);

// Base64 with "," in place of "/" (the UTF-7 "&" form); still padded with "=".
std::string Base64CommaEncode(std::string_view bytes);
// Groups of four positions, nothing skipped: a byte outside the comma alphabet counts as "A",
// "=" and positions past the end as pads; the first byte of a group is always produced, the
// second when the third position is no pad, the third when the fourth is no pad.
std::string Base64CommaDecode(std::string_view text);

// Base64Encode (or, with `comma`, Base64CommaEncode) by the portable table code alone, without
// the processor-specific block path; the same output, kept callable so tests can hold the two
// against each other.
std::string Base64EncodePortable(std::string_view bytes, bool comma = false);

// Every byte of `set` becomes `escape` followed by two uppercase hexadecimal digits.
std::string EscapeEncode(std::string_view bytes, char escape, const TByteSet& set);
// Escape sequences (either case of hex digit) become their byte; `escape` + CR [LF] or
// `escape` + LF [CR] is a soft line break and vanishes; `escape` with fewer than two bytes after
// it ends the text; any other `escape` is copied as it is.
std::string EscapeDecode(std::string_view text, char escape);

// Quoted-printable without line handling: CR, LF and tab are always encoded, space never
// (callers encode one line at a time and wrap it themselves).
std::string QPEncode(std::string_view bytes);
// QPEncode with the safe set.
std::string QPEncodeSafe(std::string_view bytes);
// EscapeDecode with "=".
std::string QPDecode(std::string_view text);

}  // namespace qvx
