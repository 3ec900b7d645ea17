#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx {

// An ordered list of byte strings. Indices count from 0, as the list's users expect.
class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> items) : items_(items) {}
  explicit TStringList(std::vector<std::string> items) : items_(std::move(items)) {}

  void Add(std::string item) { items_.push_back(std::move(item)); }
  // Inserts before `index` (0 = at the top); an index past the end appends.
  void Insert(std::size_t index, std::string item);
  // Removes the item at `index`; an index past the end does nothing.
  void Delete(std::size_t index);
  void Clear() { items_.clear(); }
  void Assign(const TStringList& other) { items_ = other.items_; }

  std::size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  std::string& operator[](std::size_t index) { return items_[index]; }
  const std::string& operator[](std::size_t index) const { return items_[index]; }

  // Join: every item followed by CR LF.
  std::string Text() const;
  // Split: CR LF is one break, any other CR or LF a break of its own; a final break adds no
  // empty item; a zero byte ends the text. With `limit`, only the first `limit` lines are
  // taken and the rest of the text is not looked at.
  void SetText(std::string_view text, std::size_t limit = SIZE_MAX);
  static TStringList FromText(std::string_view text, std::size_t limit = SIZE_MAX);

  // Comma text: one empty item gives `""`; items holding a space, a control byte (1..31), a
  // double quote or a comma are double-quoted with inner quotes doubled; joined with ",".
  std::string CommaText() const;

  std::vector<std::string>& Items() { return items_; }
  const std::vector<std::string>& Items() const { return items_; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool operator==(const TStringList&) const = default;

 private:
  std::vector<std::string> items_;
};

}  // namespace qvx
