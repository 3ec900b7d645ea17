#include "imap/command_text.h"

#include "codec/strutil.h"

namespace qvx {

namespace {

// ATOM-CHAR of RFC 3501 section 9 plus "]" (ASTRING-CHAR).
bool IsAStringChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\';
}

}  // namespace

TAStringForm AStringForm(std::string_view value) {
  if (HasLineBreakOrNul(value)) return AF_Refused;
  bool atom = !value.empty() && UpperAscii(value) != "NIL";
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return AF_Literal;
    if (!IsAStringChar(u)) atom = false;
  }
  return atom ? AF_Atom : AF_Quoted;
}

std::string QuotedString(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 2 + 2);  // never regrown: no partial copy of a secret is freed
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

TImapCommandLine::TImapCommandLine(std::string_view tag, std::string_view words) {
  // Room for the longest command made here (LOGIN with two literals), so that growing the
  // lists never leaves a moved short secret behind in freed memory.
  pieces_.reserve(4);
  literals_.reserve(4);
  pieces_.emplace_back(tag);
  pieces_.back().append(" ").append(words);
  shown_ = std::string(words);
  words_ = shown_;
}

TImapCommandLine::~TImapCommandLine() {
  for (std::string& piece : pieces_) WipeSecret(piece);
  for (std::string& literal : literals_) WipeSecret(literal);
}

void TImapCommandLine::Add(std::string_view text) {
  pieces_.back().append(" ").append(text);
  shown_.append(" ").append(text);
}

void TImapCommandLine::AddSecret(std::string_view text) {
  secret_ = true;
  secretBytes_ += text.size();
  std::string& piece = pieces_.back();
  piece.reserve(piece.size() + text.size() + 1);
  piece.append(" ").append(text);
  shown_.append(" ****");
}

bool TImapCommandLine::AddString(std::string_view value, bool literalPlus, bool secret) {
  const TAStringForm form = AStringForm(value);
  if (form == AF_Refused) return false;
  secret_ = secret_ || secret;
  if (secret) secretBytes_ += value.size();
  std::string& piece = pieces_.back();
  if (form != AF_Literal) {
    // Grown to its final size at once, so no shorter copy of a secret is left in freed memory.
    std::string quoted = form == AF_Atom ? std::string() : QuotedString(value);
    const TWipeOnExit wipeQuoted(quoted);
    const std::string_view text = form == AF_Atom ? value : std::string_view(quoted);
    piece.reserve(piece.size() + text.size() + 1);
    piece.append(" ").append(text);
    shown_.append(" ").append(secret ? std::string_view("****") : text);
    return true;
  }
  const std::string marker = "{" + std::to_string(value.size()) + (literalPlus ? "+" : "") + "}";
  piece.append(" ").append(marker);
  shown_.append(" ").append(secret ? "****" : marker);
  literals_.emplace_back(value);
  secretLiterals_.push_back(secret);
  pieces_.emplace_back();
  synchronizing_ = synchronizing_ || !literalPlus;
  return true;
}

}  // namespace qvx
