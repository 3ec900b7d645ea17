#include "smtp/oauth.h"

#include <cstdint>

#include "codec/strutil.h"

namespace qvx {

namespace {

// A small reader for one flat JSON object; nested values are skipped.
class TJsonObjectReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TJsonObjectReader(std::string_view text) : text_(text) {}

  // Fills `error` as members arrive, so a false return can leave some of them set. A repeated key
  // overwrites the earlier value, and a comma must be followed by another key.
  bool Read(TOAuthError& error) {
    Space();
    if (!Take('{')) return false;
    Space();
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string key;
      Space();
      if (!String(key)) return false;
      Space();
      if (!Take(':')) return false;
      Space();
      std::string value;
      bool isString = false;
      if (!Value(value, isString, 0)) return false;
      // An empty string is stored, while true, false, null and nested values arrive empty with
      // isString false and leave the field as it was.
      if (isString || !value.empty()) {
        if (key == "status") error.Status = value;
        if (key == "scope") error.Scope = value;
        if (key == "schemes") error.Schemes = value;
        if (key == "openid-configuration") error.Configuration = value;
      }
      Space();
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  bool AtEnd() {
    Space();
    return pos_ == text_.size();
  }
  void Space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
  }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Appends the decoded text to `out`, which may hold a partial string when this returns false.
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return false;
          std::uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = HexValue(text_[pos_++]);
            if (h < 0) return false;
            // Each digit shifts the earlier ones by four bits: "00e9" gives 0, 0, 14, then 14 * 16
            // + 9 = 233.
            cp = cp * 16 + static_cast<std::uint32_t>(h);
          }
          // A surrogate half on its own is shown as U+FFFD; pairs are rare in an error status.
          AppendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // A value; a string or number is handed back in `out`, anything else skipped.
  bool Value(std::string& out, bool& isString, int depth) {
    // The depth limit bounds the recursion, and with it the stack that deeply nested input can
    // use.
    if (depth > 32 || pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      isString = true;
      return String(out);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      Space();
      // An empty container is settled here because the loop demands an element before it looks for
      // the closing bracket.
      if (Take(close)) return true;
      for (;;) {
        Space();
        std::string ignored;
        bool s = false;
        if (c == '{') {
          if (!String(ignored)) return false;
          Space();
          if (!Take(':')) return false;
          Space();
          ignored.clear();
        }
        if (!Value(ignored, s, depth + 1)) return false;
        Space();
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    // The delimiter that ends the word is left unread, since the caller still has to take the
    // comma or bracket.
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' &&
           text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != '\r' && text_[pos_] != '\n')
      ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    if (word == "true" || word == "false" || word == "null") return true;
    // Only the characters are checked; a number is passed on as text, never converted.
    if (word.empty() || word.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
      return false;
    out = word;
    return true;
  }

  // pos_ never passes text_.size(); each read is preceded by a bounds check.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

TOAuthError ParseOAuthError(std::string_view json) {
  TOAuthError error;
  TJsonObjectReader reader(json);
  if (reader.Read(error)) {
    error.Valid = true;
  } else {
    // Drops members stored before the syntax error, so Valid false always comes with empty fields.
    error = TOAuthError{};
  }
  return error;
}

}  // namespace qvx
