/*
 * Turns one raw IMAP response into a TImapResponse. The start of the first line decides the route:
 * a continuation, an untagged response or a tagged one. Status responses are split into code and
 * text, while untagged data goes by its keyword. LIST, FETCH and FLAGS are first parsed into a
 * tree of values by TValueParser, whose TCursor steps across line pieces and literals, and are
 * then checked for the shape their keyword needs. Errors don't stop the caller: they are recorded
 * in the result, which keeps whatever was settled before.
 */
#include "imap/response_parse.h"

#include <limits>

#include "codec/strutil.h"

namespace qvx {

namespace {

// Nesting and item counts a response's data may reach: honest data stays far below, and the
// parse stays bounded on anything (its input is bounded by the reader already).
constexpr int kMaxDepth = 16;
// Counted over the whole response, with the items of nested lists included, not for each list.
constexpr std::size_t kMaxValues = 65536;

// One value of a response's data: an atom (NIL apart), a string (quoted or literal), NIL, or a
// parenthesised list.
struct TValue {
  // Text is filled for every kind but a list, and Items for a list alone. A NIL keeps its spelling
  // in Text, so code must look at Kind before it uses Text.
  enum TKind { VK_Atom, VK_String, VK_Nil, VK_List };
  TKind Kind = VK_Atom;
  std::string Text;
  std::vector<TValue> Items;
};

// Leaves `value` untouched on failure. Ten digits can't overflow the 64-bit sum, so the range is
// checked once at the end: 4294967295 passes, 4294967296 does not.
bool ParseNumber(std::string_view text, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  value = static_cast<std::uint32_t>(n);
  return true;
}

// Walks the pieces of a raw response: the text of one line piece, and at its end the literal
// it announced.
class TCursor {
 public:
  // Keeps a reference to `raw`, which must outlive the cursor. `pos` is an offset into the first
  // line piece.
  TCursor(const TImapRawResponse& raw, std::size_t pos) : raw_(raw), pos_(pos) {}

  bool AtEnd() const { return line_ + 1 >= raw_.Lines.size() && pos_ >= Line().size(); }
  // '\0' stands for the end of the piece, so the loops below need no length check. A zero byte
  // within the text stops them as well.
  char Peek() const { return pos_ < Line().size() ? Line()[pos_] : '\0'; }
  void Skip() { ++pos_; }
  void SkipSpaces() {
    while (Peek() == ' ') ++pos_;
  }
  // At the "{n}" that closes this piece and announces its literal.
  bool AtLiteral() const {
    // The first "}" must be the last character of the piece. If there is none, npos + 1 wraps to
    // 0, which can't equal the size of a piece that holds at least the "{".
    return line_ < raw_.Literals.size() && Peek() == '{' &&
           Line().find('}', pos_) + 1 == Line().size();
  }
  // Moves on to the piece that follows the literal. Call it only when AtLiteral() holds, since the
  // index is not checked here; `raw` must hold a line piece after each literal, even an empty one.
  const std::string& TakeLiteral() {
    const std::string& literal = raw_.Literals[line_];
    ++line_;
    pos_ = 0;
    return literal;
  }
  // Atom characters up to a space, a parenthesis, a quote or the piece's end; a "[...]"
  // section (BODY[HEADER.FIELDS (A B)]) is taken whole, spaces and all.
  std::string Atom() {
    std::string atom;
    int brackets = 0;
    for (char c; (c = Peek()) != '\0'; ++pos_) {
      // Separators count only outside brackets, which keeps "BODY[HEADER.FIELDS (A B)]" one atom.
      // Control characters end the atom even inside them.
      if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"')) break;
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) break;
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      atom += c;
    }
    return atom;
  }
  // After the opening quote: the text up to the closing one, escapes undone.
  bool Quoted(std::string& text) {
    for (char c; (c = Peek()) != '\0'; ++pos_) {
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string. A backslash at the end of the piece leaves the string unclosed.
      if (c == '\\') {
        ++pos_;
        if (Peek() == '\0') return false;
        c = Peek();
      }
      text += c;
    }
    return false;
  }

 private:
  const std::string& Line() const { return raw_.Lines[line_]; }

  const TImapRawResponse& raw_;
  // Indexes Lines and Literals alike: literal n follows line piece n.
  std::size_t line_ = 0;
  std::size_t pos_;
};

class TValueParser {
 public:
  explicit TValueParser(TCursor cursor) : cursor_(cursor) {}

  // Values up to the end of the response.
  bool All(std::vector<TValue>& values) {
    // At depth 0 a sequence succeeds only at the end of the response, since a stray ")" is passed
    // on to Value, which refuses it.
    if (!Sequence(values, 0)) return false;
    cursor_.SkipSpaces();
    if (!cursor_.AtEnd()) return Fail("unexpected text after the data");
    return true;
  }
  const std::string& Problem() const { return problem_; }

 private:
  // Keeps the first reason, and returns false so that a caller can fail in one statement.
  bool Fail(const char* why) {
    if (problem_.empty()) problem_ = why;
    return false;
  }
  // Reads values until the end or the ")" of the enclosing list. That ")" is left for Value to
  // consume, which is also how Value notices a list that ran into the end instead.
  bool Sequence(std::vector<TValue>& values, int depth) {
    for (;;) {
      cursor_.SkipSpaces();
      if (cursor_.AtEnd() || (cursor_.Peek() == ')' && depth > 0)) return true;
      if (++count_ > kMaxValues) return Fail("too many values");
      TValue value;
      if (!Value(value, depth)) return false;
      values.push_back(std::move(value));
    }
  }
  bool Value(TValue& value, int depth) {
    const char c = cursor_.Peek();
    if (c == '(') {
      // The outermost list is read at depth 0, so 16 nested lists pass and a 17th is refused. This
      // bounds the recursion between Value and Sequence.
      if (depth >= kMaxDepth) return Fail("lists nested too deeply");
      cursor_.Skip();
      value.Kind = TValue::VK_List;
      if (!Sequence(value.Items, depth + 1)) return false;
      if (cursor_.Peek() != ')') return Fail("a list that is not closed");
      cursor_.Skip();
      return true;
    }
    if (c == '"') {
      cursor_.Skip();
      value.Kind = TValue::VK_String;
      return cursor_.Quoted(value.Text) || Fail("a quoted string that is not closed");
    }
    // Must come before Atom(), which would take "{12}" as ordinary characters.
    if (cursor_.AtLiteral()) {
      value.Kind = TValue::VK_String;
      value.Text = cursor_.TakeLiteral();
      return true;
    }
    value.Text = cursor_.Atom();
    if (value.Text.empty()) return Fail("a character that starts no value");
    // Only a bare word becomes NIL; a quoted "NIL" was returned above as a string.
    if (UpperAscii(value.Text) == "NIL") value.Kind = TValue::VK_Nil;
    return true;
  }

  TCursor cursor_;
  std::size_t count_ = 0;
  std::string problem_;
};

// True for an unquoted name as well, since a server may send INBOX as an atom. NIL and lists are
// not strings.
bool IsString(const TValue& v) {
  return v.Kind == TValue::VK_String || v.Kind == TValue::VK_Atom;
}

// An empty list is valid. `ok` turns false for a value that is no list or for an item that is no
// atom, and the caller must check it.
std::vector<std::string> FlagList(const TValue& list, bool& ok) {
  std::vector<std::string> flags;
  ok = list.Kind == TValue::VK_List;
  if (!ok) return flags;
  for (const TValue& item : list.Items) {
    if (item.Kind != TValue::VK_Atom) ok = false;
    flags.push_back(item.Text);
  }
  return flags;
}

// Leaves Kind, Data and Keyword alone, so a malformed response can still be told by its type.
void MarkMalformed(TImapResponse& r, std::string why) {
  r.Malformed = true;
  r.Problem = std::move(why);
}

void ParseList(const std::vector<TValue>& v, TImapResponse& r) {
  bool flagsOk = false;
  // Values after the third are ignored.
  if (v.size() < 3) return MarkMalformed(r, "a LIST response without flags, delimiter and name");
  const std::vector<std::string> flags = FlagList(v[0], flagsOk);
  if (!flagsOk) return MarkMalformed(r, "a LIST response whose flags are no list of atoms");
  if (v[1].Kind != TValue::VK_Nil && (v[1].Kind != TValue::VK_String || v[1].Text.size() != 1))
    return MarkMalformed(r, "a LIST response whose delimiter is no single character or NIL");
  if (!IsString(v[2])) return MarkMalformed(r, "a LIST response whose name is no string");
  // Stored only after all checks, so a malformed LIST leaves r.List empty. The line (\Junk) "/"
  // Spam gives one flag, the delimiter "/" and the name "Spam".
  r.List.Flags = flags;
  r.List.Delimiter = v[1].Kind == TValue::VK_Nil ? std::string() : v[1].Text;
  r.List.Name = v[2].Text;
}

void ParseFetch(const std::vector<TValue>& v, TImapResponse& r) {
  if (v.size() != 1 || v[0].Kind != TValue::VK_List)
    return MarkMalformed(r, "a FETCH response without its list");
  const std::vector<TValue>& items = v[0].Items;
  // Names and values alternate: (UID 7 FLAGS (\Seen)) holds four items, read as two pairs. Pairs
  // with a name not handled below are skipped.
  if (items.size() % 2 != 0) return MarkMalformed(r, "a FETCH item without its value");
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (items[i].Kind != TValue::VK_Atom)
      return MarkMalformed(r, "a FETCH item name that is no atom");
    const std::string key = UpperAscii(items[i].Text);
    const TValue& value = items[i + 1];
    if (key == "UID") {
      if (value.Kind != TValue::VK_Atom || !ParseNumber(value.Text, r.Fetch.Uid) ||
          r.Fetch.Uid == 0)
        return MarkMalformed(r, "a FETCH UID that is no number");
    } else if (key == "FLAGS") {
      bool ok = false;
      r.Fetch.Flags = FlagList(value, ok);
      if (!ok) return MarkMalformed(r, "FETCH FLAGS that are no list of atoms");
      r.Fetch.HasFlags = true;
    } else if (key == "RFC822.HEADER" || key.rfind("BODY[HEADER]", 0) == 0) {
      if (value.Kind == TValue::VK_List) return MarkMalformed(r, "a FETCH header that is a list");
      // The prefix match also takes "BODY[HEADER]<0>", but not "BODY[HEADER.FIELDS ...]", as the
      // "]" is part of the prefix.
      r.Fetch.HasHeader = true;
      // Without the test on Kind, a NIL would store the text "NIL" as the header.
      r.Fetch.Header = value.Kind == TValue::VK_Nil ? std::string() : value.Text;
    } else if (key == "RFC822" || key == "BODY[]") {
      if (value.Kind == TValue::VK_List) return MarkMalformed(r, "a FETCH message that is a list");
      // The name must match exactly, so a partial "BODY[]<0>" is not taken for the whole message.
      r.Fetch.HasBody = true;
      r.Fetch.Body = value.Kind == TValue::VK_Nil ? std::string() : value.Text;
    }
  }
}

void ParseSearch(std::string_view rest, TImapResponse& r) {
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const std::size_t space = rest.find(' ', pos);
    // Without a further space, `space - pos` is still larger than what is left, and substr cuts it
    // to the end.
    const std::string_view word = rest.substr(pos, space - pos);
    pos = space == std::string_view::npos ? rest.size() : space + 1;
    if (word.empty()) continue;
    // RFC 7162's "(MODSEQ n)" may close the list; it is no UID.
    if (word.front() == '(') break;
    std::uint32_t uid = 0;
    if (!ParseNumber(word, uid) || uid == 0) {
      // Drops the numbers already read, so a malformed result can't pass for a shorter valid one.
      // A SEARCH without numbers is valid and leaves the list empty.
      r.Search.clear();
      return MarkMalformed(r, "a SEARCH result that is no number");
    }
    r.Search.push_back(uid);
  }
}

bool IsTagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return c != '(' && c != ')' && c != '{' && c != '%' && c != '*' && c != '"' && c != '\\' &&
         c != '+';
}

// IS_None means that the word is no status; for an untagged response this sends the line on to
// ParseData.
TImapStatus StatusWord(std::string_view word) {
  const std::string upper = UpperAscii(word);
  if (upper == "OK") return IS_Ok;
  if (upper == "NO") return IS_No;
  if (upper == "BAD") return IS_Bad;
  if (upper == "PREAUTH") return IS_Preauth;
  if (upper == "BYE") return IS_Bye;
  return IS_None;
}

// "[CODE args] text" or "text".
void ParseStatusText(std::string_view rest, TImapResponse& r) {
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // "[UIDVALIDITY 17] ok" gives Code "UIDVALIDITY", CodeArgs "17" and Text "ok". Without a "]"
    // the whole rest is kept as text.
    if (close != std::string_view::npos) {
      const std::string_view code = rest.substr(1, close - 1);
      const std::size_t space = code.find(' ');
      r.Code = UpperAscii(code.substr(0, space));
      if (space != std::string_view::npos) r.CodeArgs = std::string(code.substr(space + 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (r.Code == "CAPABILITY") r.Capabilities = CapabilityWords(r.CodeArgs);
    }
  }
  r.Text = std::string(rest);
}

// Returns the word at `pos` and moves `pos` past one space, or to the end of the line. Two spaces
// in a row give an empty word, which callers must expect. The result points into `line`.
std::string_view Word(std::string_view line, std::size_t& pos) {
  const std::size_t space = line.find(' ', pos);
  const std::string_view word = line.substr(pos, space - pos);
  pos = space == std::string_view::npos ? line.size() : space + 1;
  return word;
}

void ParseData(const TImapRawResponse& raw, std::size_t pos, TImapResponse& r) {
  const std::string& line = raw.Lines[0];
  std::string_view word = Word(line, pos);
  // In "* 23 EXISTS" the number comes before the keyword, so the first word is tried as a number
  // and the keyword is then read from the next.
  const bool hasNumber = ParseNumber(word, r.Number);
  // Digits that ParseNumber refused are too large a number, not a keyword.
  if (!hasNumber && !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos)
    return MarkMalformed(r, "a message number out of range");
  if (hasNumber) word = Word(line, pos);
  r.Keyword = UpperAscii(word);
  const bool numbered = r.Keyword == "EXISTS" || r.Keyword == "EXPUNGE" || r.Keyword == "RECENT" ||
                        r.Keyword == "FETCH";
  // Works both ways: EXISTS without a number and LIST with one are both refused. An unknown
  // keyword without a number is no error and stays ID_Other.
  if (numbered != hasNumber) return MarkMalformed(r, "a message number where none belongs");
  const std::string_view rest = std::string_view(line).substr(pos);
  if (r.Keyword == "EXISTS") {
    r.Data = ID_Exists;
  } else if (r.Keyword == "EXPUNGE") {
    r.Data = ID_Expunge;
  } else if (r.Keyword == "RECENT") {
    r.Data = ID_Recent;
  } else if (r.Keyword == "CAPABILITY") {
    r.Data = ID_Capability;
    r.Capabilities = CapabilityWords(rest);
  } else if (r.Keyword == "SEARCH") {
    r.Data = ID_Search;
    ParseSearch(rest, r);
  } else if (r.Keyword == "LIST" || r.Keyword == "FETCH" || r.Keyword == "FLAGS") {
    TValueParser parser(TCursor(raw, pos));
    std::vector<TValue> values;
    // Set before parsing, so a response that fails still says which data it was meant to carry.
    r.Data = r.Keyword == "LIST" ? ID_List : r.Keyword == "FETCH" ? ID_Fetch : ID_Flags;
    if (!parser.All(values)) return MarkMalformed(r, parser.Problem());
    if (r.Data == ID_List) {
      ParseList(values, r);
    } else if (r.Data == ID_Fetch) {
      ParseFetch(values, r);
    } else {
      bool ok = values.size() == 1;
      if (ok) r.Flags = FlagList(values[0], ok);
      if (!ok) MarkMalformed(r, "FLAGS that are no list of atoms");
    }
  }
}

}  // namespace

std::vector<std::string> CapabilityWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view word = Word(text, pos);
    if (!word.empty()) words.push_back(UpperAscii(word));
  }
  return words;
}

// All or nothing: "3 7" gives 3 and 7, while "3:5" or a double space gives an empty result, the
// same as for empty `args`.
std::vector<std::uint32_t> CodeNumbers(std::string_view args) {
  std::vector<std::uint32_t> numbers;
  std::size_t pos = 0;
  while (pos < args.size()) {
    std::uint32_t n = 0;
    if (!ParseNumber(Word(args, pos), n)) return {};
    numbers.push_back(n);
  }
  return numbers;
}

const char* ImapStatusName(TImapStatus status) {
  switch (status) {
    case IS_Ok:
      return "OK";
    case IS_No:
      return "NO";
    case IS_Bad:
      return "BAD";
    case IS_Preauth:
      return "PREAUTH";
    case IS_Bye:
      return "BYE";
    case IS_None:
      break;
  }
  return "";
}

TImapResponse ParseImapResponse(const TImapRawResponse& raw) {
  TImapResponse r;
  if (raw.Lines.empty()) return r;
  const std::string& line = raw.Lines[0];
  if (!line.empty() && line.front() == '+') {
    r.Kind = IK_Continuation;
    // Skips "+" and one space if there is one; a lone "+" gives an empty text.
    r.Text = line.substr(line.size() > 1 && line[1] == ' ' ? 2 : 1);
    return r;
  }
  std::size_t pos = 0;
  const std::string_view tag = Word(line, pos);
  if (tag == "*") {
    r.Kind = IK_Untagged;
    // A separate position, because ParseData has to read the same word again from `pos` when it is
    // no status.
    std::size_t after = pos;
    r.Status = StatusWord(Word(line, after));
    if (r.Status != IS_None) {
      r.Data = ID_Status;
      ParseStatusText(std::string_view(line).substr(after), r);
    } else {
      ParseData(raw, pos, r);
    }
    return r;
  }
  if (tag.empty()) return r;
  for (const char c : tag)
    if (!IsTagChar(c)) return r;
  // Reached only when every character of the tag is valid; until here Kind stays IK_Unknown.
  r.Kind = IK_Tagged;
  r.Tag = std::string(tag);
  r.Data = ID_Status;
  r.Status = StatusWord(Word(line, pos));
  if (r.Status == IS_None) {
    MarkMalformed(r, "a tagged response without OK, NO or BAD");
    // Keeps everything after the tag, with the leading space and the word that was not recognised.
    r.Text = line.substr(r.Tag.size());
    return r;
  }
  ParseStatusText(std::string_view(line).substr(pos), r);
  return r;
}

}  // namespace qvx
