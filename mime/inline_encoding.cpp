#include "mime/inline_encoding.h"

#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {

namespace {

// Payload length after which a word is cut at the next space.
constexpr std::size_t kWordThreshold = 32;

bool IsTrigger(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '?': case '@': case '[': case '\\': case ']':
      return true;
    default:
      return false;
  }
}

bool OnlyBlanks(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x20) return false;
  }
  return true;
}

// Finds the next encoded word at or after `from`: `start` is its "=?", `end` the index just
// past its "?=". The end is the first "?=" whose "?" is at least the third question mark after
// the "=?".
bool FindWord(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) {
  start = text.find("=?", from);
  if (start == std::string_view::npos) return false;
  std::size_t q = text.find('?', start + 2);
  if (q == std::string_view::npos) return false;
  q = text.find('?', q + 1);
  if (q == std::string_view::npos) return false;
  const std::size_t close = text.find("?=", q + 1);
  if (close == std::string_view::npos) return false;
  end = close + 2;
  return true;
}

// Decodes the inside of one word ("charset?E?payload"); false when it has another shape.
bool DecodeWord(std::string_view inner, TMimeChar to, std::string& out) {
  const std::size_t q = inner.find('?');
  if (q == std::string_view::npos || q + 2 >= inner.size() || inner[q + 2] != '?')
    return false;
  std::string_view name = inner.substr(0, q);
  name = name.substr(0, name.find('*'));  // RFC 2231 language suffix
  const char letter = inner[q + 1];
  const std::string_view payload = inner.substr(q + 3);
  std::string bytes;
  if (letter == 'B' || letter == 'b') {
    bytes = Base64Decode(payload);
  } else if (letter == 'Q' || letter == 'q') {
    std::string spaced(payload);
    for (char& c : spaced) {
      if (c == '_') c = ' ';
    }
    bytes = QPDecode(spaced);
  } else {
    return false;
  }
  out += TranscodeText(bytes, CharsetFromName(name), to);
  return true;
}

}  // namespace

bool NeedsInlineEncoding(std::string_view text) {
  for (char c : text) {
    if (IsTrigger(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

std::string EncodeWords(std::string_view text, TMimeChar from, TMimeChar to) {
  const std::string escaped = QPEncodeSafe(TranscodeText(text, from, to));
  const std::string name = CharsetToName(to);
  std::string result;
  std::string word;
  auto flush = [&] {
    if (!result.empty()) result += ' ';
    result += "=?";
    result += name;
    result += "?Q?";
    result += word;
    result += "?=";
    word.clear();
  };
  for (char c : escaped) {
    if (c != ' ') {
      word += c;
      continue;
    }
    word += '_';
    if (word.size() > kWordThreshold) flush();
  }
  if (!word.empty()) flush();
  return result;
}

std::string InlineEncodeText(std::string_view text, TMimeChar from) {
  if (!NeedsInlineEncoding(text)) return std::string(text);
  return EncodeWords(text, from, BestCharset(text, from, PreferredCharsets));
}

std::string InlineEncodeAddress(std::string_view address, TMimeChar from) {
  const std::string name = ExtractMailDisplayName(address);
  const std::string addr = ExtractMailAddress(address);
  if (name.empty()) return addr;
  return "\"" + InlineEncodeText(name, from) + "\" <" + addr + ">";
}

std::string InlineDecodeText(std::string_view text, TMimeChar to) {
  std::size_t start = 0;
  std::size_t end = 0;
  if (!FindWord(text, 0, start, end)) return std::string(text);
  std::string result;
  std::size_t pos = 0;
  do {
    const std::string_view before = text.substr(pos, start - pos);
    if (!OnlyBlanks(before)) result += before;
    const std::string_view word = text.substr(start, end - start);
    if (!DecodeWord(word.substr(2, word.size() - 4), to, result)) result += word;
    pos = end;
  } while (FindWord(text, pos, start, end));
  result += text.substr(pos);
  return result;
}

}  // namespace qvx
