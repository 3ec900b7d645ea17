/*
 * Cuts, trims, quotes and converts byte strings for mail and protocol text, and wraps a few
 * stream, memory and clock calls. The cutting functions search through Find and BeginsWith, and
 * the mail and header functions are built on top of them: HeaderParameter, for example, cuts items
 * with FetchQuoted, compares names through UpperAscii and unquotes the value last. Progress is
 * kept by the caller: the Fetch functions shorten the text they are given and UnfoldHeaderLine
 * advances an index, so repeated calls walk through the input. A value from TickNow likewise means
 * something only when passed with a second one to ElapsedTicks.
 */
#include "codec/strutil.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qvx {

namespace {

// Forward search that never finds an empty pattern (0-based, npos when absent).
std::size_t Find(std::string_view text, std::string_view pattern) {
  // The library find reports an empty pattern at 0. With that answer FetchRaw would cut nothing
  // off, and a loop that fetches until the text is empty would not end.
  if (pattern.empty()) return std::string_view::npos;
  return text.find(pattern);
}

bool BeginsWith(std::string_view text, std::string_view pattern) {
  // substr clamps its length, so a text shorter than the pattern compares unequal instead of being
  // read past its end.
  return !pattern.empty() && text.substr(0, pattern.size()) == pattern;
}

bool IsBlank(char c) {
  // Where char is signed, bytes 128..255 are negative; without the cast they would count as blanks
  // and UTF-8 text would lose bytes at its ends.
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string TrimBlanks(std::string_view text) {
  // The second loop stops at begin, so a text of nothing but blanks gives an empty string.
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string TrimBlanksRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string TrimSpacesLeft(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && text[begin] == ' ') ++begin;
  return std::string(text.substr(begin));
}

std::string TrimSpacesRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

std::string TrimSpaces(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The explicit range ignores the locale and leaves UTF-8 bytes alone. The length stays the
    // same, which HeaderParameter relies on when it cuts name.size() bytes off the original item.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TextBefore(std::string_view text, std::string_view delimiter) {
  const std::size_t at = Find(text, delimiter);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

std::string TextAfter(std::string_view text, std::string_view delimiter) {
  const std::size_t at = Find(text, delimiter);
  return std::string(at == std::string_view::npos ? text : text.substr(at + delimiter.size()));
}

std::string FetchRaw(std::string& text, std::string_view delimiter) {
  const std::size_t at = Find(text, delimiter);
  if (at == std::string::npos) {
    std::string item = std::move(text);
    // A moved-from string has an unspecified value; clearing it gives the caller the empty text
    // that ends a fetch loop.
    text.clear();
    return item;
  }
  std::string item = text.substr(0, at);
  text.erase(0, at + delimiter.size());
  return item;
}

std::string FetchItem(std::string& text, std::string_view delimiter) {
  std::string item = TrimSpaces(FetchRaw(text, delimiter));
  // The rest is trimmed as well: " a , b " cut at "," returns "a" and leaves "b".
  text = TrimSpaces(text);
  return item;
}

std::string FetchQuoted(std::string_view& text, std::string_view delimiter,
                        std::string_view quote) {
  std::string_view rest = text;
  bool inQuote = false;
  std::size_t length = 0;  // of the item: the bytes before the delimiter
  std::size_t skip = 0;    // the delimiter itself, when met
  while (length < rest.size()) {
    const std::string_view at = rest.substr(length);
    // Inside quotes only the closing quote is looked for; outside, the delimiter is tested before
    // the quote and wins if both match. Cutting a";"b;c at ";" passes the first semicolon with
    // inQuote set, stops at the second with length 5, returns a";"b and leaves c.
    if (inQuote) {
      if (BeginsWith(at, quote)) inQuote = false;
    } else {
      if (BeginsWith(at, delimiter)) {
        skip = delimiter.size();
        break;
      }
      inQuote = BeginsWith(at, quote);
    }
    ++length;
  }
  std::string item(rest.substr(0, length));
  text = rest.substr(std::min(rest.size(), length + skip));
  return item;
}

std::string FetchQuoted(std::string& text, std::string_view delimiter, std::string_view quote) {
  std::string_view rest(text);
  std::string item = FetchQuoted(rest, delimiter, quote);
  // The view has become a suffix of text, so the difference in size is what was consumed,
  // delimiter included. The erase invalidates the view and therefore comes last.
  text.erase(0, text.size() - rest.size());
  return item;
}

std::string ReplaceAll(std::string_view text, std::string_view search,
                       std::string_view replacement) {
  if (text.empty() || search.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t at = text.find(search);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(replacement);
    // The view moves past the match, so matches do not overlap: replacing "aa" by "b" in "aaa"
    // gives "ba".
    text.remove_prefix(at + search.size());
  }
  out.append(text);
  return out;
}

std::string QuoteText(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

std::string UnquoteText(std::string_view text, char quote) {
  if (text.empty() || (text.size() == 2 && text[0] == quote && text[1] == quote)) return {};
  std::string out;
  out.reserve(text.size());
  // skipNext marks the second byte of a doubled quote whose first byte was already written. With a
  // double quote as quote byte, "a""b" gives a"b, while a""b gives ab, because outside a section
  // the pair merely opens and closes one.
  bool inQuote = false, skipNext = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != quote) {
      out += c;
    } else if (skipNext) {
      skipNext = false;
    } else if (!inQuote) {
      inQuote = true;
    } else if (i + 1 < text.size() && text[i + 1] == quote) {
      out += quote;
      skipNext = true;
    } else {
      inQuote = false;
    }
  }
  return out;
}

std::size_t CountChar(std::string_view text, char byte) {
  std::size_t count = 0;
  for (char c : text) count += (c == byte);
  return count;
}

long LastPosBefore(std::string_view pattern, std::string_view text, long position) {
  if (pattern.empty() || pattern.size() > text.size()) return 0;
  // Signed arithmetic lets a position below the pattern's length give a candidate under 1, so the
  // loop is not entered. For "ab" in "abcab" with position 4 the candidates 3, 2 and 1 are tried
  // and 1 is returned; position 5 starts at 4 and matches there.
  const long length = static_cast<long>(pattern.size());
  // A candidate whose bytes would run past the end can never match the full pattern.
  long candidate = position - length + 1;
  const long lastFit = static_cast<long>(text.size()) - length + 1;
  if (candidate > lastFit) candidate = lastFit;
  for (; candidate >= 1; --candidate) {
    if (text.compare(static_cast<std::size_t>(candidate - 1), pattern.size(), pattern) == 0) {
      return candidate;
    }
  }
  return 0;
}

long LastPos(std::string_view pattern, std::string_view text) {
  return LastPosBefore(pattern, text, static_cast<long>(text.size()));
}

long FindLineBreak(std::string_view text, std::string& terminator) {
  terminator.clear();
  // A plain scan: find_first_of calls memchr on the two-byte set for every byte of the text,
  // which dominates line reading of short reply lines.
  std::size_t at = 0;
  while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
  if (at == text.size()) return -1;
  terminator = text[at];
  // A CR that is the last byte is reported alone, so a caller scanning text that is still arriving
  // gets "\r" even if the LF comes next.
  if (at + 1 < text.size()) {
    const char next = text[at + 1];
    if (text[at] == '\r' && next == '\n') terminator = "\r\n";
    if (text[at] == '\n' && next == '\r') terminator = "\n\r";
  }
  return static_cast<long>(at) + 1;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string ExtractMailAddress(std::string_view address) {
  // Both cuts return their whole input when the bracket is absent, so a bare address passes
  // through and is just trimmed.
  return TrimBlanks(TextBefore(TextAfter(address, "<"), ">"));
}

std::string SenderAddress(std::string_view sender) {
  bool quoted = false;
  for (std::size_t i = 0; i < sender.size(); ++i) {
    const char c = sender[i];
    if (quoted && c == '\\') {
      ++i;  // a quoted pair: the next byte is part of the name
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      // The text is handed over from this "<" on, so ExtractMailAddress finds this bracket first
      // and not one inside the quoted name.
      return ExtractMailAddress(sender.substr(i));
    }
  }
  return std::string(sender);
}

std::string ExtractMailDisplayName(std::string_view address) {
  const std::string text = TrimBlanks(address);
  std::string name;
  if (const std::size_t open = text.find('"'); open != std::string::npos) {
    // Up to the first quote no backslash escapes; each quoted pair stands for its second byte.
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"'; ++i) {
      // The bounds test keeps a backslash in last place as itself; without it the string's
      // terminating NUL would be added to the name.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      name += text[i];
    }
  } else if (text.find('<') != std::string::npos) {
    name = TextBefore(text, "<");
  } else if (text.find('(') != std::string::npos) {
    name = TextBefore(TextAfter(text, "("), ")");
  }
  return TrimBlanks(name);
}

std::string HeaderParameter(std::string_view value, std::string_view name) {
  const std::string upperName = UpperAscii(name);
  std::string_view rest(value);
  while (!rest.empty()) {
    // Each cut takes at least one byte from a non-empty rest, so the loop ends. A semicolon inside
    // quotes does not split an item.
    const std::string item = TrimBlanks(FetchQuoted(rest, ";", "\""));
    if (!BeginsWith(UpperAscii(item), upperName)) continue;
    const std::string remainder = TrimBlanks(std::string_view(item).substr(name.size()));
    if (remainder.empty()) return {};
    // A match on the prefix alone is not enough: looking for "name", the item names="x" leaves
    // s="x", which does not start with "=", and the search goes on.
    if (remainder[0] == '=') return UnquoteText(TrimBlanks(TextAfter(remainder, "=")), '"');
  }
  return {};
}

std::string UnfoldHeaderLine(const TStringList& lines, std::size_t& index) {
  const std::size_t count = lines.Count();
  if (index >= count) {
    ++index;
    return {};
  }
  std::string line = lines[index++];
  // An empty line is returned by itself, so an indented line after the blank end of a header block
  // is not joined to it.
  if (!line.empty()) {
    while (index + 1 < count) {
      std::string next = lines[index];
      if (next.empty()) break;
      for (char& c : next) {
        if (c == '\t') c = ' ';
      }
      const char first = next[0];
      if (first != ' ' && first != '"' && first != ':' && first != '=') break;
      line += ' ';
      line += TrimBlanks(next);
      ++index;
    }
  }
  return TrimBlanksRight(line);
}

long IndexOfPrefix(const TStringList& lines, std::string_view prefix) {
  if (prefix.empty()) return -1;
  const std::string upperPrefix = UpperAscii(prefix);
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    // Cutting to the prefix's length first keeps the upper-casing short however long the line is.
    if (BeginsWith(UpperAscii(std::string_view(lines[i]).substr(0, prefix.size())), upperPrefix)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A negative char would index before the digit table. Byte 0xAF gives 10 and 15, written as
    // "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string IntToBitText(std::uint32_t value, int minDigits) {
  if (minDigits < 0) minDigits = 0;
  if (minDigits > 255) minDigits = 255;
  std::string out;
  // The body runs once even for 0, giving "0". Value 5 with minDigits 8 yields "101", then five
  // zeros in front.
  do {
    out.insert(out.begin(), static_cast<char>('0' + (value & 1)));
    value >>= 1;
  } while (value != 0);
  if (out.size() < static_cast<std::size_t>(minDigits)) {
    out.insert(0, static_cast<std::size_t>(minDigits) - out.size(), '0');
  }
  return out;
}

std::uint32_t BitTextToInt(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (c != '0' && c != '1') break;
    value = value * 2 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::string PackUInt16(std::uint16_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::uint16_t UnpackUInt16(std::string_view bytes, long position) {
  // The position is tested for being below 1 before the unsigned cast, and one equal to the size
  // fails because the low byte would be missing. Bytes 1, 2 at position 1 give 258.
  if (position < 1 || static_cast<std::size_t>(position) >= bytes.size()) return 0;
  const auto hi = static_cast<unsigned char>(bytes[static_cast<std::size_t>(position) - 1]);
  const auto lo = static_cast<unsigned char>(bytes[static_cast<std::size_t>(position)]);
  return static_cast<std::uint16_t>(hi * 256 + lo);
}

std::string PackUInt32(std::uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
                     static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::uint32_t ReverseBytes32(std::uint32_t value) {
  // Each term moves one byte to its mirrored place: 0x11223344 becomes 0x44332211.
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

std::string ReadStreamText(TStream& stream, long count) {
  if (count <= 0) return {};
  std::string out(static_cast<std::size_t>(count), '\0');
  long got = stream.Read(out.data(), count);
  // A negative result cast to size_t would ask resize for a huge string, and one above count would
  // pad the text with bytes that were not read.
  if (got < 0) got = 0;
  if (got > count) got = count;
  out.resize(static_cast<std::size_t>(got));
  return out;
}

void WriteStreamText(TStream& stream, std::string_view text) {
  if (text.empty()) return;
  stream.Write(text.data(), static_cast<long>(text.size()));
}

void WipeSecret(std::string& secret) {
  // The wipe covers size() bytes, so it has to come before clear, and a caller must not shorten
  // the string beforehand. A plain memset could be dropped as a dead store.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void SleepMs(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // The split keeps the nanoseconds below one billion, as nanosleep requires: 1500 ms becomes 1 s
  // and 500000000 ns.
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts nanosleep short; sleep out the remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

std::uint32_t TickNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum is made in 64 bits and cut to 32 only on return, so the counter wraps cleanly at 2^32
  // ms.
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t ElapsedTicks(std::uint32_t earlier, std::uint32_t later) {
  if (later == earlier) return 0;
  if (later > earlier) return later - earlier;
  // A wrap is assumed only when the earlier value lies in the upper half of the range and the
  // later one in the lower. From 0xFFFFFFF0 to 0x10 the unsigned subtraction gives 32; from 100 to
  // 90 the last line gives 10 instead of nearly 2^32.
  if (earlier >= 0x80000000u && later < 0x80000000u) return later - earlier;  // wrapped
  return earlier - later;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The lead byte takes the top 4 bits and two continuation bytes take 6 each: U+20AC becomes E2
    // 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qvx
