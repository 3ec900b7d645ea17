#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx {

// An ordered list of byte strings. Indices count from 0, as the list's users expect.
//
// Long runs of lines of one length (a Base64 body) can be held as blocks: one buffer of lines
// each followed by CR LF instead of one string per line, a fraction of the memory and of the
// time to build, send and free them. A list holding blocks answers Count, Empty, TextSize,
// Text, ForEachRun, ForEachLine and Add without taking them apart; any other access (indexing,
// iterating, Items, Insert, Delete, comparing) first turns the blocks back into single lines,
// once, so every reader sees the same lines either way. That happens in const accesses too: a
// list holding blocks is not to be read from two threads at once.
class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> items) : items_(items) {}
  explicit TStringList(std::vector<std::string> items) : items_(std::move(items)) {}

  void Add(std::string item);
  // Appends the lines of `text`: whole lines, each followed by CR LF, every one `width` bytes
  // long but the last, which may be shorter. The lines join the last
  // block when it has the same width and a full last line. A text of any other shape, or a
  // width of 0, is added line by line instead.
  void AddBlock(std::string text, std::size_t width);
  // Appends all lines of `other` (its blocks as blocks), leaving it empty.
  void Append(TStringList&& other);
  // Inserts before `index` (0 = at the top); an index past the end appends.
  void Insert(std::size_t index, std::string item);
  // Removes the item at `index`; an index past the end does nothing.
  void Delete(std::size_t index);
  void Clear();
  void Assign(const TStringList& other) { *this = other; }
  // Room for `count` single lines.
  void Reserve(std::size_t count);

  std::size_t Count() const { return runs_.empty() ? items_.size() : runLines_; }
  bool Empty() const { return Count() == 0; }
  std::string& operator[](std::size_t index) { return Unpacked()[index]; }
  const std::string& operator[](std::size_t index) const { return Unpacked()[index]; }

  // Join: every item followed by CR LF.
  std::string Text() const;
  // The size of Text().
  std::size_t TextSize() const;
  // Split: CR LF is one break, any other CR or LF a break of its own; a final break adds no
  // empty item; a zero byte ends the text. With `limit`, only the first `limit` lines are
  // taken and the rest of the text is not looked at.
  void SetText(std::string_view text, std::size_t limit = SIZE_MAX);
  static TStringList FromText(std::string_view text, std::size_t limit = SIZE_MAX);

  // Comma text: one empty item gives `""`; items holding a space, a control byte (1..31), a
  // double quote or a comma are double-quoted with inner quotes doubled; joined with ",".
  std::string CommaText() const;

  // A stretch of the list as it is held: a single line (Width 0, Text without its line end,
  // Lines 1) or a block (Text its lines, each followed by CR LF; every line Width bytes but
  // the last, which may be shorter).
  struct TRun {
    std::string_view Text;
    std::size_t Width = 0;
    std::size_t Lines = 1;
  };
  // Calls `visit(const TRun&)` for each stretch in order, without taking blocks apart.
  template <class Visit>
  void ForEachRun(Visit&& visit) const {
    if (runs_.empty()) {
      for (const std::string& item : items_) visit(TRun{item, 0, 1});
      return;
    }
    for (const THeld& held : runs_) visit(TRun{held.text, held.width, held.Lines()});
  }
  // Calls `visit(std::string_view line)` for each line in order, without taking blocks apart.
  template <class Visit>
  void ForEachLine(Visit&& visit) const {
    ForEachRun([&visit](const TRun& run) {
      if (run.Width == 0) {
        visit(run.Text);
        return;
      }
      const std::size_t stride = run.Width + 2;
      for (std::size_t at = 0; at < run.Text.size(); at += stride)
        visit(run.Text.substr(at, std::min(run.Width, run.Text.size() - at - 2)));
    });
  }

  std::vector<std::string>& Items() { return Unpacked(); }
  const std::vector<std::string>& Items() const { return Unpacked(); }
  auto begin() { return Unpacked().begin(); }
  auto end() { return Unpacked().end(); }
  auto begin() const { return Unpacked().cbegin(); }
  auto end() const { return Unpacked().cend(); }

  bool operator==(const TStringList& other) const { return Unpacked() == other.Unpacked(); }

 private:
  struct THeld {
    std::string text;       // a single line, or a block's lines each followed by CR LF
    std::size_t width = 0;  // 0 for a single line
    std::size_t Lines() const { return width == 0 ? 1 : (text.size() + width + 1) / (width + 2); }
  };

  // The lines as single strings, blocks taken apart first.
  std::vector<std::string>& Unpacked() const;
  // Moves the single lines into runs_, so a block can follow them.
  void Pack();

  // The lines while no block is held; empty while one is (runs_ then holds every line).
  mutable std::vector<std::string> items_;
  mutable std::vector<THeld> runs_;
  mutable std::size_t runLines_ = 0;  // lines in runs_
};

}  // namespace qvx
