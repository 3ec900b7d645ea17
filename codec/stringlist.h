#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvx {

// How an encoded block (TStringList::AddEncodedBlock) turns its bytes into lines: each `Piece`
// bytes give one line of `Width` characters, a shorter last piece of n bytes one of LineSize(n);
// Encode appends the lines of `bytes`, each followed by CR LF, to `out`; MayLead(c) is false
// when no line can start with `c`.
struct TLineEncoder {
  std::size_t Piece = 0;
  std::size_t Width = 0;
  std::size_t (*LineSize)(std::size_t pieceBytes) = nullptr;
  void (*Encode)(std::string_view bytes, std::string& out) = nullptr;
  bool (*MayLead)(char c) = nullptr;
};

// The bytes of a deferred encoded block (TStringList::AddDeferredBlock), read while its lines are
// made, a visit's worth at a time: a file that goes out as it is read. Its size is fixed when it
// is made. A read that cannot give exactly what was asked for (the source shrank, grew or could
// not be read) fails, and Failure() then says why, naming the source.
class TBlockBytes {
 public:
  virtual ~TBlockBytes() = default;
  virtual std::uint64_t Size() const = 0;
  // `count` bytes from `offset` into `out` (its contents replaced); a read that reaches Size()
  // also makes sure nothing follows. False when the bytes cannot be had.
  virtual bool Read(std::uint64_t offset, std::size_t count, std::string& out) = 0;
  // Why the last read failed; empty after one that did not.
  virtual std::string Failure() const = 0;
};

// An ordered list of byte strings. Indices count from 0, as the list's users expect.
//
// Long runs of lines of one length (a Base64 body) can be held as blocks: one buffer of lines
// each followed by CR LF instead of one string per line, a fraction of the memory and of the
// time to build, send and free them; or, as encoded blocks, the bytes they are made from, the
// lines made a piece at a time whenever they are read. A list holding blocks answers Count,
// Empty, TextSize, LinesStartingWith, Text, ForEachRun, ForEachLine and Add without taking them
// apart; any other access (indexing, iterating, Items, Insert, Delete, comparing) first turns
// the blocks back into single lines, once, so every reader sees the same lines either way. That
// happens in const accesses too: a list holding blocks is not to be read from two threads at
// once.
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
  // Appends the lines `encoder` makes of `bytes` (none for no bytes), kept as those bytes until
  // they are read. `encoder` must outlive the list (a constant).
  void AddEncodedBlock(std::string bytes, const TLineEncoder& encoder);
  // The same with bytes read from `bytes` whenever the lines are read, so the list holds none of
  // them. A read that fails ends the walk (ForEachRun answers false; a reader that takes the
  // blocks apart gets the lines made before it) and ReadFailure() says why.
  void AddDeferredBlock(std::shared_ptr<TBlockBytes> bytes, const TLineEncoder& encoder);
  // Why the last walk over a deferred block stopped short; empty when none did.
  std::string ReadFailure() const;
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
  // The number of lines whose first byte is `c`.
  std::size_t LinesStartingWith(char c) const;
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
  // the last, which may be shorter). An encoded block is visited as several blocks of at most
  // kEncodedRunBytes, each made just before its visit; Text is valid during the visit only.
  struct TRun {
    std::string_view Text;
    std::size_t Width = 0;
    std::size_t Lines = 1;
    // Calls `visit(std::string_view line)` for each of its lines.
    template <class Visit>
    void ForEachLine(Visit&& visit) const {
      if (Width == 0) {
        visit(Text);
        return;
      }
      for (std::size_t at = 0; at < Text.size(); at += Width + 2)
        visit(Text.substr(at, std::min(Width, Text.size() - at - 2)));
    }
    // The number of its lines whose first byte is `c`.
    std::size_t LinesStartingWith(char c) const {
      std::size_t count = 0;
      ForEachLine([&count, c](std::string_view line) {
        count += !line.empty() && line.front() == c ? 1 : 0;
      });
      return count;
    }
  };
  static constexpr std::size_t kEncodedRunBytes = 64 * 1024;
  // Calls `visit(const TRun&)` for each stretch in order, without taking blocks apart. A visit
  // that returns a bool may stop the walk with false. True when every stretch was visited:
  // false when a visit stopped it or a deferred block could not be read.
  template <class Visit>
  bool ForEachRun(Visit&& visit) const {
    if (runs_.empty()) {
      for (const std::string& item : items_)
        if (!Visited(visit, TRun{item, 0, 1})) return false;
      return true;
    }
    std::string made;
    for (const THeld& held : runs_)
      if (!VisitHeld(held, visit, made)) return false;
    return true;
  }
  // Calls `visit(std::string_view line)` for each line in order, without taking blocks apart.
  template <class Visit>
  void ForEachLine(Visit&& visit) const {
    ForEachRun([&visit](const TRun& run) { run.ForEachLine(visit); });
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
    std::string text;       // a single line, a block's lines each followed by CR LF, or the
                            // bytes of an encoded block
    std::size_t width = 0;  // 0 for a single line
    const TLineEncoder* encoder = nullptr;            // set for an encoded block
    std::shared_ptr<TBlockBytes> deferred = nullptr;  // a deferred one's bytes (none in text)
    std::uint64_t EncodedBytes() const { return deferred ? deferred->Size() : text.size(); }
    std::size_t Lines() const {
      if (encoder != nullptr)
        return static_cast<std::size_t>((EncodedBytes() + encoder->Piece - 1) / encoder->Piece);
      return width == 0 ? 1 : (text.size() + width + 1) / (width + 2);
    }
  };
  // `visit(run)`, and whether the walk goes on.
  template <class Visit>
  static bool Visited(Visit& visit, const TRun& run) {
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const TRun&>, bool>) {
      return visit(run);
    } else {
      visit(run);
      return true;
    }
  }
  // `visit` for one held stretch; an encoded block is made into `made` a visit's worth at a time
  // (a deferred one read for each visit into one buffer). False when the walk is to stop.
  template <class Visit>
  static bool VisitHeld(const THeld& held, Visit& visit, std::string& made) {
    if (held.encoder == nullptr) return Visited(visit, TRun{held.text, held.width, held.Lines()});
    const TLineEncoder& encoder = *held.encoder;
    const std::size_t step =
        std::max<std::size_t>(1, kEncodedRunBytes / (encoder.Width + 2)) * encoder.Piece;
    const std::uint64_t size = held.EncodedBytes();
    std::string read;
    for (std::uint64_t at = 0; at < size; at += step) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(step, size - at));
      std::string_view bytes;
      if (held.deferred) {
        if (!held.deferred->Read(at, count, read)) return false;
        bytes = read;
      } else {
        bytes = std::string_view(held.text).substr(static_cast<std::size_t>(at), count);
      }
      made.clear();
      encoder.Encode(bytes, made);
      if (!Visited(visit, TRun{made, encoder.Width, (count + encoder.Piece - 1) / encoder.Piece}))
        return false;
    }
    return true;
  }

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
