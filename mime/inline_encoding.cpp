#include "mime/inline_encoding.h"

#include <algorithm>
#include <vector>

#include "codec/idna.h"
#include "codec/strutil.h"
#include "codec/transfer.h"

namespace qvx {

namespace {

// Payload length after which a word is cut at the next space.
constexpr std::size_t kWordThreshold = 32;
// Longest encoded word RFC 2047 allows, "=?" to "?=".
constexpr std::size_t kMaxEncodedWord = 75;
// Longest run without a space that folding can still put on a line of its own (behind the
// folding space) within the 998 characters RFC 5322 allows.
constexpr std::size_t kMaxFoldableRun = 997;
// Longest piece of an RFC 2231 parameter value on one line.
constexpr std::size_t kMaxParameterPiece = 60;

// Sets whose every character is one byte, so encoded words may be cut after any byte of the
// converted text.
bool BytePerCharacter(TMimeChar c) {
  return c <= CP852 || (c >= ISO_8859_16 && c <= JIS_X0201) || c == GB1988_80 || c >= CP737;
}

// Length of the UTF-8 character at `i`: its lead byte and the continuation bytes after it (at
// most three); a stray continuation byte stands alone.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  std::size_t end = i + 1;
  while (end < text.size() && end - i < 4 &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    ++end;
  }
  return end - i;
}

// Inside a display name an encoded word may keep only letters, digits and ! * + - as they are
// (RFC 2047 section 5, rule 3).
const TByteSet& PhraseEscapes() {
  static const TByteSet set = [] {
    TByteSet s = QPSafeSet();
    for (int c = 0x21; c < 0x7F; ++c) {
      const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                        (c >= 'a' && c <= 'z') || c == '!' || c == '*' || c == '+' || c == '-';
      if (!keep) s.set(static_cast<std::size_t>(c));
    }
    return s;
  }();
  return set;
}

// The Q payload of `bytes`: a space becomes "_", every byte of `escapes` "=" and two hex digits.
void AppendQ(std::string& out, std::string_view bytes, const TByteSet& escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '_';
    } else if (escapes[c]) {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// Collects payloads into words "=?name?Q?payload?=" joined by single spaces.
struct TWordWriter {
  std::string Name;
  std::size_t MaxPayload;
  std::string Result;
  std::string Word;

  explicit TWordWriter(TMimeChar to)
      : Name(CharsetToName(to)),
        MaxPayload(kMaxEncodedWord > Name.size() + 7 + 12 ? kMaxEncodedWord - Name.size() - 7
                                                          : 12) {}
  void Flush() {
    if (Word.empty()) return;
    if (!Result.empty()) Result += ' ';
    Result += "=?";
    Result += Name;
    Result += "?Q?";
    Result += Word;
    Result += "?=";
    Word.clear();
  }
};

// Words are cut after a space once longer than the threshold, and before any character that
// would take a word past 75 characters; a character is never split. In a set where each
// character is a byte, or in UTF-8, the text is converted once and cut between its characters;
// in any other set (several bytes per character, or stateful like ISO-2022-JP, whose every word
// must start and end in ASCII) each word is converted on its own from the characters it holds.
std::string EncodeWordsIn(std::string_view text, TMimeChar from, TMimeChar to,
                          const TByteSet& escapes) {
  TWordWriter w(to);
  if (to == UTF_8 || BytePerCharacter(to)) {
    const std::string converted = TranscodeText(text, from, to);
    const std::string escaped =
        &escapes == &QPSafeSet() ? QPEncodeSafe(converted) : EscapeEncode(converted, '=', escapes);
    std::size_t i = 0;
    while (i < escaped.size()) {
      // One character: a byte, and in UTF-8 the continuation bytes after it (=8x to =Bx).
      std::size_t end = i + (escaped[i] == '=' ? 3 : 1);
      for (int more = 0;
           to == UTF_8 && more < 3 && end + 2 < escaped.size() && escaped[end] == '=' &&
           std::string_view("89AB").find(escaped[end + 1]) != std::string_view::npos;
           ++more) {
        end += 3;
      }
      end = std::min(end, escaped.size());
      if (escaped[i] == ' ') {
        if (w.Word.size() + 1 > w.MaxPayload) w.Flush();
        w.Word += '_';
        if (w.Word.size() > kWordThreshold) w.Flush();
      } else {
        if (w.Word.size() + (end - i) > w.MaxPayload) w.Flush();
        w.Word.append(escaped, i, end - i);
      }
      i = end;
    }
    w.Flush();
    return w.Result;
  }
  const std::string utf8 = from == UTF_8 ? std::string(text) : TranscodeText(text, from, UTF_8);
  std::string chunk;  // UTF-8 characters of the current word
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = Utf8Length(utf8, i);
    const std::string_view character(utf8.data() + i, length);
    i += length;
    std::string payload;
    AppendQ(payload, TranscodeText(chunk + std::string(character), UTF_8, to), escapes);
    if (!chunk.empty() && payload.size() > w.MaxPayload) {
      w.Flush();
      chunk.clear();
      payload.clear();
      AppendQ(payload, TranscodeText(character, UTF_8, to), escapes);
    }
    chunk += character;
    w.Word = std::move(payload);
    if (character == " " && w.Word.size() > kWordThreshold) {
      w.Flush();
      chunk.clear();
    }
  }
  w.Flush();
  return w.Result;
}

// True when a run of more than kMaxFoldableRun characters without a space would leave a
// header line longer than RFC 5322 allows.
bool HasUnfoldableRun(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    run = c == ' ' ? 0 : run + 1;
    if (run > kMaxFoldableRun) return true;
  }
  return false;
}

bool Printable7Bit(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsTrigger(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case ',':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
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
  if (q == std::string_view::npos || q + 2 >= inner.size() || inner[q + 2] != '?') return false;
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
  return EncodeWordsIn(text, from, to, QPSafeSet());
}

std::string InlineEncodeText(std::string_view text, TMimeChar from) {
  if (!NeedsInlineEncoding(text) && !HasUnfoldableRun(text)) return std::string(text);
  return EncodeWords(text, from, MailCharset(text, from));
}

std::string OutgoingAddress(std::string_view address, TMimeChar from) {
  if (IsAsciiText(address)) return std::string(address);
  return AddressToAscii(TranscodeText(address, from, UTF_8));
}

std::string InlineEncodeAddress(std::string_view address, TMimeChar from) {
  const std::string name = ExtractMailDisplayName(address);
  const std::string addr = OutgoingAddress(ExtractMailAddress(address), from);
  if (name.empty()) return addr;
  if (!NeedsInlineEncoding(name) && !HasUnfoldableRun(name))
    return "\"" + name + "\" <" + addr + ">";
  // A name typed with quoted pairs stays a quoted string, its quotes and backslashes escaped
  // again: every reader shows it whole.
  if (Printable7Bit(name) && name.find_first_of("\"\\") != std::string::npos &&
      name.find("=?") == std::string::npos && !HasUnfoldableRun(name)) {
    std::string quoted = "\"";
    for (const char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\" <" + addr + ">";
  }
  // Encoded words stand bare in the phrase: inside a quoted string no reader decodes them.
  return EncodeWordsIn(name, from, MailCharset(name, from), PhraseEscapes()) + " <" + addr + ">";
}

std::string InlineEncodeAddressList(std::string_view text, TMimeChar from) {
  std::string joined;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (quoted && i + 1 < text.size() && text[i] == '\\') {
      ++i;  // a quoted pair: an escaped quote neither opens nor closes
      continue;
    }
    if (i < text.size() && text[i] == '"') quoted = !quoted;
    if (i < text.size() && (text[i] != ';' || quoted)) continue;
    const std::string form = InlineEncodeAddress(text.substr(start, i - start), from);
    start = i + 1;
    if (form.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += form;
  }
  return joined;
}

std::string InlineEncodeFreeText(std::string_view text, TMimeChar from) {
  if (Printable7Bit(text) && !HasUnfoldableRun(text) && text.find("=?") == std::string_view::npos) {
    return std::string(text);
  }
  // The words from the first to the last one that cannot stand as they are become encoded
  // words; the plain words around them stay readable.
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (!Printable7Bit(word) || word.size() > kMaxFoldableRun ||
        word.find("=?") != std::string_view::npos) {
      if (first == std::string_view::npos) first = start;
      last = end;
    }
    start = end + 1;
  }
  if (first == std::string_view::npos) return std::string(text);
  const std::string_view span = text.substr(first, last - first);
  return std::string(text.substr(0, first)) + EncodeWords(span, from, MailCharset(span, from)) +
         std::string(text.substr(last));
}

std::string EncodeHeaderParameter(std::string_view attribute, std::string_view value,
                                  TMimeChar from) {
  if (Printable7Bit(value) && value.find_first_of("\"\\") == std::string_view::npos &&
      !HasUnfoldableRun(value)) {
    return std::string(attribute) + "=\"" + std::string(value) + "\"";
  }
  // RFC 2231 in UTF-8, which holds every name, cut into pieces between characters (a reader
  // decodes each piece on its own).
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string utf8 = TranscodeText(value, from, UTF_8);
  std::vector<std::string> pieces(1);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = Utf8Length(utf8, i);
    std::string encoded;
    for (std::size_t k = i; k < i + length; ++k) {
      const auto c = static_cast<unsigned char>(utf8[k]);
      const bool plain =
          (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (plain) {
        encoded += static_cast<char>(c);
      } else {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    i += length;
    if (!pieces.back().empty() && pieces.back().size() + encoded.size() > kMaxParameterPiece) {
      pieces.emplace_back();
    }
    pieces.back() += encoded;
  }
  const std::string name(attribute);
  if (pieces.size() == 1) return name + "*=UTF-8''" + pieces[0];
  std::string result;
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    if (n > 0) result += "; ";
    result += name + "*" + std::to_string(n) + "*=" + (n == 0 ? "UTF-8''" : "") + pieces[n];
  }
  return result;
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
