/*
 * Builds an indented JSON document by appending to one string. Values and keys first pass through
 * BeforeValue, which places the comma, the line break and the indentation from a stack holding one
 * item count per open bracket. A key raises a flag that makes its value follow on the same line
 * without being counted again. Strings go through JsonQuote, which turns arbitrary bytes into
 * valid JSON text.
 */
#include "diag/json_writer.h"

#include "codec/safe_text.h"

namespace qvx {

namespace {

void AppendUnicodeEscape(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

}  // namespace

std::string JsonQuote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(bytes, i);
    if (n == 0) {
      AppendUnicodeEscape(out, c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      // U+0080..U+009F: C1 controls, which a terminal showing the document may act on.
      AppendUnicodeEscape(out, static_cast<unsigned char>(bytes[i + 1]));
      i += 2;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

void TJsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!counts_.empty()) {
    // The count rises for the first item too, but a comma is written only from the second on.
    if (counts_.back()++ > 0) text_ += ',';
    text_ += '\n';
    text_.append(counts_.size() * 2, ' ');
  }
}

void TJsonWriter::Open(char bracket) {
  BeforeValue();
  text_ += bracket;
  counts_.push_back(0);
}

void TJsonWriter::Close(char bracket) {
  const bool hadItems = !counts_.empty() && counts_.back() > 0;
  // Popped before indenting, so the closing bracket lines up with the line that opened it. An
  // empty container stays on one line, as {} or [].
  if (!counts_.empty()) counts_.pop_back();
  if (hadItems) {
    text_ += '\n';
    text_.append(counts_.size() * 2, ' ');
  }
  text_ += bracket;
  // Closing the outermost bracket completes the document, which then ends in a line break.
  if (counts_.empty()) text_ += '\n';
}

TJsonWriter& TJsonWriter::BeginObject() {
  Open('{');
  return *this;
}

TJsonWriter& TJsonWriter::EndObject() {
  Close('}');
  return *this;
}

TJsonWriter& TJsonWriter::BeginArray() {
  Open('[');
  return *this;
}

TJsonWriter& TJsonWriter::EndArray() {
  Close(']');
  return *this;
}

TJsonWriter& TJsonWriter::Key(std::string_view name) {
  BeforeValue();
  text_ += JsonQuote(name);
  text_ += ": ";
  afterKey_ = true;
  return *this;
}

TJsonWriter& TJsonWriter::String(std::string_view value) {
  BeforeValue();
  text_ += JsonQuote(value);
  return *this;
}

TJsonWriter& TJsonWriter::Int(std::int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

TJsonWriter& TJsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

TJsonWriter& TJsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

TJsonWriter& TJsonWriter::StringArray(const std::vector<std::string>& items) {
  BeginArray();
  for (const std::string& item : items) String(item);
  return EndArray();
}

}  // namespace qvx
