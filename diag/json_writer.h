#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The JSON string literal of a byte string, quotes included. Valid UTF-8 passes unchanged
// (control characters, C1 ones and DEL included, '"' and '\' escaped); every byte that is not
// part of a valid UTF-8 sequence is read as Latin-1 and written as \u00XX, so any server text
// yields valid JSON and none of it acts on a terminal the document is shown on.
std::string JsonQuote(std::string_view bytes);

// Writes one JSON document, indented by two spaces per level. Calls must nest properly: inside
// an object every value is preceded by Key. Misuse is not diagnosed.
class TJsonWriter {
 public:
  TJsonWriter& BeginObject();
  TJsonWriter& EndObject();
  TJsonWriter& BeginArray();
  TJsonWriter& EndArray();
  TJsonWriter& Key(std::string_view name);
  TJsonWriter& String(std::string_view value);
  TJsonWriter& Int(std::int64_t value);
  TJsonWriter& Bool(bool value);
  TJsonWriter& Null();
  // A text that may be missing: an empty one is written as null.
  TJsonWriter& StringOrNull(std::string_view value) {
    return value.empty() ? Null() : String(value);
  }
  // Key + value in one call.
  TJsonWriter& Field(std::string_view name, std::string_view value) {
    return Key(name).String(value);
  }
  TJsonWriter& Field(std::string_view name, const char* value) { return Key(name).String(value); }
  TJsonWriter& Field(std::string_view name, std::int64_t value) { return Key(name).Int(value); }
  TJsonWriter& Field(std::string_view name, int value) { return Key(name).Int(value); }
  TJsonWriter& Field(std::string_view name, bool value) { return Key(name).Bool(value); }
  // An array of strings.
  TJsonWriter& StringArray(const std::vector<std::string>& items);

  // The document so far; complete once every Begin has its End.
  const std::string& Text() const { return text_; }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string text_;
  std::vector<int> counts_;  // values written at each open level
  bool afterKey_ = false;
};

}  // namespace qvx
