#pragma once

// Stateless byte-string helpers shared by every subsystem.
//
// Positions count from 1 (the first byte is position 1); a search that finds nothing yields 0
// (FindLineBreak yields -1). "Begins with" and every forward search below never match an empty
// pattern: an empty delimiter, quote, search text, name or prefix is never found. Comparisons are
// byte-wise and case-sensitive unless stated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/stream.h"
#include "codec/stringlist.h"

namespace qvx {

// --- trimming and case ---------------------------------------------------------------------

// Removes every byte 0..32 at both ends.
std::string TrimBlanks(std::string_view text);
// Removes every byte 0..32 at the end.
std::string TrimBlanksRight(std::string_view text);
// Removes only the space byte (32); tab, CR, LF stay.
std::string TrimSpacesLeft(std::string_view text);
std::string TrimSpacesRight(std::string_view text);
std::string TrimSpaces(std::string_view text);
// ASCII upper-casing: only "a".."z" change.
std::string UpperAscii(std::string_view text);
// ASCII lower-casing: only "A".."Z" change.
std::string LowerAscii(std::string_view text);

// --- splitting and cutting -----------------------------------------------------------------

// The bytes before the first `delimiter`; the whole text when it does not occur.
std::string TextBefore(std::string_view text, std::string_view delimiter);
// The bytes after the first `delimiter`; the whole text (not an empty one) when it does not occur.
std::string TextAfter(std::string_view text, std::string_view delimiter);
// Returns the item before the first `delimiter` and leaves the rest in `text`. An absent (or
// empty) delimiter returns the whole text and empties it; a delimiter at the very end leaves
// `text` empty.
std::string FetchRaw(std::string& text, std::string_view delimiter);
// FetchRaw, then both the item and the remaining text through TrimSpaces.
std::string FetchItem(std::string& text, std::string_view delimiter);
// Quote-aware cut: a `delimiter` inside a quoted section is an ordinary byte; the quote bytes stay
// in the returned item, nothing is trimmed, an unclosed quote takes the rest of the text. `text`
// keeps what followed the delimiter (empty when none was met outside quotes).
std::string FetchQuoted(std::string& text, std::string_view delimiter, std::string_view quote);
// The same on a view, which is only moved past the item: a loop over all items stays linear.
std::string FetchQuoted(std::string_view& text, std::string_view delimiter, std::string_view quote);
// Every occurrence of `search` replaced, left to right; replaced bytes are not searched again.
// An empty text or search returns the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view search,
                       std::string_view replacement);

// --- quoting, counting, searching ----------------------------------------------------------

// The quote byte, the text with each quote byte doubled, the quote byte.
std::string QuoteText(std::string_view text, char quote);
// Enclosing quotes removed, doubled ones inside a quoted section undoubled, a lone quote byte
// dropped; a text without quote bytes comes back unchanged.
std::string UnquoteText(std::string_view text, char quote);
std::size_t CountChar(std::string_view text, char byte);
// 1-based start of the last occurrence of `pattern` that ends at or before `position`
// (1-based); 0 when none does. A position past the end acts as the text's length;
// an empty pattern or a position below the pattern's length gives 0.
long LastPosBefore(std::string_view pattern, std::string_view text, long position);
// LastPosBefore with the text's length as position.
long LastPos(std::string_view pattern, std::string_view text);
// 1-based position of the first CR or LF, -1 when there is none. `terminator` receives "\r\n"
// or "\n\r" when the pair is there, else the single byte found; empty when nothing is found.
long FindLineBreak(std::string_view text, std::string& terminator);
// True when the text holds a CR, an LF or a NUL byte: the guard for a value that goes into one
// line of a protocol, where such a byte would end the line (or the value) early and let the
// rest be read as something else.
bool HasLineBreakOrNul(std::string_view text);

// --- mail addresses and header lines -------------------------------------------------------

// The bare address: what lies between the first "<" and the next ">" (each side optional),
// through TrimBlanks. A trailing "(comment)" after a bare address is kept.
std::string ExtractMailAddress(std::string_view address);
// The address a sender field gives MAIL FROM: the bare address (ExtractMailAddress) when it is
// typed with a display name or in angle brackets ("Jana <jana@example.cz>" -> "jana@example.cz";
// a "<" inside a quoted display name does not count), else the text as it is.
std::string SenderAddress(std::string_view sender);
// The display name: the first double-quoted section (to the first quote not escaped by a
// backslash; each RFC 5322 quoted pair "\x" read as x), else the part before "<", else the first
// "(...)" section; empty otherwise. Trimmed with TrimBlanks.
std::string ExtractMailDisplayName(std::string_view address);
// The value of parameter `name` in a header value such as `text/plain; charset="x"` (name
// compared ASCII-case-insensitively, without the "="), unquoted; empty when absent. A parameter
// named but without "=" ends the search with an empty result.
std::string HeaderParameter(std::string_view value, std::string_view name);
// One logical header line: the line at `index` plus the continuation lines after it (first byte
// space, double quote, colon or "="; tabs count as spaces), each joined with one space and
// trimmed. The last line of the list is never joined. `index` (from 0) is left on the first line
// not consumed; an index past the end yields an empty line and still moves on by one.
std::string UnfoldHeaderLine(const TStringList& lines, std::size_t& index);
// Index (from 0) of the first line beginning with `prefix`, both ASCII-upper-cased; -1 when no
// line does or the prefix is empty.
long IndexOfPrefix(const TStringList& lines, std::string_view prefix);

// --- number forms --------------------------------------------------------------------------

// Two lowercase hexadecimal digits per byte.
std::string BytesToHex(std::string_view bytes);
// Binary digits, most significant first, at least one, left-padded with "0" to `minDigits`
// (clamped to 0..255).
std::string IntToBitText(std::uint32_t value, int minDigits);
// Reads "0"/"1" from the left, stops at the first other byte; wraps in 32 bits.
std::uint32_t BitTextToInt(std::string_view text);
// Big-endian: high byte first.
std::string PackUInt16(std::uint16_t value);
// Byte at 1-based `position` times 256 plus the byte after it; 0 unless both bytes exist.
std::uint16_t UnpackUInt16(std::string_view bytes, long position);
// Big-endian: most significant byte first.
std::string PackUInt32(std::uint32_t value);
std::uint32_t ReverseBytes32(std::uint32_t value);

// --- memory, streams and time --------------------------------------------------------------

inline void* AdvancePointer(void* address, std::ptrdiff_t count) {
  return static_cast<char*>(address) + count;
}
inline const void* AdvancePointer(const void* address, std::ptrdiff_t count) {
  return static_cast<const char*>(address) + count;
}
// Overwrites the bytes of a secret (a password, a line that carries one) with zeros in a way
// the compiler keeps, then empties the string. Copies made elsewhere are not reached.
void WipeSecret(std::string& secret);
// Wipes the string it names when the scope ends, whichever way.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& secret) : secret_(secret) {}
  ~TWipeOnExit() { WipeSecret(secret_); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string& secret_;
};

// One read request for `count` bytes, shortened to what was read (empty on error or count <= 0).
std::string ReadStreamText(TStream& stream, long count);
// One write request for all bytes; the stream's reply is not examined.
void WriteStreamText(TStream& stream, std::string_view text);

// Appends the UTF-8 form of code point `cp` (up to U+10FFFF; the caller filters surrogates).
void AppendUtf8(std::string& out, std::uint32_t cp);

// Suspends the calling thread; 0 yields the rest of the time slice.
void SleepMs(std::uint32_t milliseconds);
// Milliseconds of a monotonic clock in 32 unsigned bits; wraps about every 49.7 days. Compare
// values only through ElapsedTicks.
std::uint32_t TickNow();
// Milliseconds from `earlier` to `later`, across one wrap of the counter; when `later` is
// smaller without a wrap the distance of the swapped pair is returned.
std::uint32_t ElapsedTicks(std::uint32_t earlier, std::uint32_t later);

}  // namespace qvx
