#pragma once

// The member paths of a JSON document ("a.b", "a.c[].d"), for tests that hold the writer to its
// documentation. A small reader of its own (the test support links no JSON library): it takes
// the writer's output, which is valid JSON, and throws std::runtime_error on anything else.

#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvx::test {

class TJsonPaths {
 public:
  static std::set<std::string> Of(std::string_view text) {
    TJsonPaths reader(text);
    reader.Value("");
    reader.Blank();
    if (reader.pos_ != text.size()) throw std::runtime_error("text after the JSON value");
    return reader.paths_;
  }

 private:
  explicit TJsonPaths(std::string_view text) : text_(text) {}

  void Blank() {
    while (pos_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos)
      ++pos_;
  }
  char Peek() {
    Blank();
    if (pos_ >= text_.size()) throw std::runtime_error("the JSON text ends early");
    return text_[pos_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++pos_;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') ++pos_;
      out += text_[pos_++];
    }
    ++pos_;
    return out;
  }
  void Value(const std::string& path) {
    const char c = Peek();
    if (c == '{') {
      ++pos_;
      if (Peek() == '}') {
        ++pos_;
        return;
      }
      for (;;) {
        const std::string key = String();
        Expect(':');
        const std::string member = path.empty() ? key : path + "." + key;
        paths_.insert(member);
        Value(member);
        if (Peek() == '}') {
          ++pos_;
          return;
        }
        Expect(',');
      }
    }
    if (c == '[') {
      ++pos_;
      if (Peek() == ']') {
        ++pos_;
        return;
      }
      for (;;) {
        Value(path + "[]");
        if (Peek() == ']') {
          ++pos_;
          return;
        }
        Expect(',');
      }
    }
    if (c == '"') {
      String();
      return;
    }
    while (pos_ < text_.size() &&
           std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos)
      ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::set<std::string> paths_;
};

}  // namespace qvx::test
