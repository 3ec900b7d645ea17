/*
 * Keeps an ordered list of lines in one of two states: single strings in items_, or, once a block
 * is added, every line in runs_ with runLines_ as the count. Pack moves the list into the second
 * state, Unpacked brings it back, and runs_.empty() tells which one holds. Adding, appending,
 * sizing and joining work in both, while Insert, Delete and CommaText go through Unpacked first.
 */
#include "codec/stringlist.h"

#include <algorithm>
#include <iterator>

namespace qvx {

namespace {

// Whether `text` is whole lines of `width` bytes, each followed by CR LF, the last 0..width bytes.
// Lines are found by their length, so a CR or LF inside one is just a byte of it.
bool IsBlockText(std::string_view text, std::size_t width) {
  if (width == 0) return false;
  for (std::size_t at = 0; at < text.size(); at += width + 2) {
    const std::size_t remaining = text.size() - at;
    // Even an empty last line needs its CR LF. For width 4, "abcd\r\nef\r\n" passes: the line at 0
    // has length 4, the one at 6 has min(4, 4 - 2) = 2.
    if (remaining < 2) return false;
    const std::size_t length = std::min(width, remaining - 2);  // shorter only at the end
    if (text[at + length] != '\r' || text[at + length + 1] != '\n') return false;
  }
  return true;
}

}  // namespace

// Const, yet it changes the mutable members, so references into the list from before a Pack do not
// survive. The lines are gathered in a local vector and become items_ only after the last run is
// taken apart.
std::vector<std::string>& TStringList::Unpacked() const {
  if (runs_.empty()) return items_;
  std::vector<std::string> lines;
  lines.reserve(runLines_);
  std::string made;
  for (THeld& held : runs_) {
    if (held.width == 0 && held.encoder == nullptr) {
      // A single line is moved rather than copied; only blocks have to be cut into new strings.
      lines.push_back(std::move(held.text));
      continue;
    }
    auto take = [&lines](const TRun& run) {
      run.ForEachLine([&lines](std::string_view line) { lines.emplace_back(line); });
    };
    VisitHeld(held, take, made);
    held.text = std::string();  // each block's room given back as it is taken apart
  }
  runs_.clear();
  runLines_ = 0;
  items_ = std::move(lines);
  return items_;
}

// Leaves runs_ empty when the list has no lines, which still reads as the unpacked state. Callers
// therefore push a run straight afterwards, and the extra place reserved is for that one.
void TStringList::Pack() {
  if (!runs_.empty()) return;
  runs_.reserve(items_.size() + 1);
  for (std::string& item : items_) runs_.push_back(THeld{std::move(item), 0});
  runLines_ = items_.size();
  // Assigning a new vector gives the old storage back, which clear() would keep.
  items_ = std::vector<std::string>();
}

void TStringList::Add(std::string item) {
  if (runs_.empty()) {
    items_.push_back(std::move(item));
    return;
  }
  // Once blocks are held, a single line must go into runs_ as well, or it would lose its place in
  // the order.
  runs_.push_back(THeld{std::move(item), 0});
  ++runLines_;
}

void TStringList::AddBlock(std::string text, std::size_t width) {
  if (text.empty()) return;
  if (!IsBlockText(text, width)) {
    // Not of the block shape: the lines one by one, as SetText would cut them at CR LF.
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      Add(text.substr(at, end - at));
      at = end + 2;
    }
    return;
  }
  Pack();
  // Rounded up so that a short last line counts: width 4 and 10 bytes give (10 + 5) / 6 = 2 lines.
  const std::size_t lines = (text.size() + width + 1) / (width + 2);
  THeld* last = runs_.empty() ? nullptr : &runs_.back();
  // Joining needs a full last line, because lines in a block are found by their fixed stride and a
  // short one in the middle would shift all that follow. A single line never matches: its width is
  // 0, and IsBlockText has refused that width.
  if (last != nullptr && last->encoder == nullptr && last->width == width &&
      last->text.size() % (width + 2) == 0) {
    last->text += text;
  } else {
    runs_.push_back(THeld{std::move(text), width});
  }
  runLines_ += lines;
}

void TStringList::AddEncodedBlock(std::string bytes, const TLineEncoder& encoder) {
  if (bytes.empty()) return;
  Pack();
  runs_.push_back(THeld{std::move(bytes), encoder.Width, &encoder});
  // Counted from the byte size alone, so nothing is encoded yet.
  runLines_ += runs_.back().Lines();
}

void TStringList::AddDeferredBlock(std::shared_ptr<TBlockBytes> bytes,
                                   const TLineEncoder& encoder) {
  if (bytes == nullptr || bytes->Size() == 0) return;
  Pack();
  // The text stays empty; EncodedBytes() asks the source for the size instead. Copies of the list
  // share that source through the shared pointer.
  THeld held{std::string(), encoder.Width, &encoder};
  held.deferred = std::move(bytes);
  runs_.push_back(std::move(held));
  runLines_ += runs_.back().Lines();
}

std::string TStringList::ReadFailure() const {
  for (const THeld& held : runs_)
    if (held.deferred)
      if (std::string why = held.deferred->Failure(); !why.empty()) return why;
  // The first reason found in list order wins.
  return {};
}

// Each side may be in either state. Blocks in `other` force this list into runs_; plain lines
// follow the state this list already has. Neighbouring blocks of equal width are not joined here.
void TStringList::Append(TStringList&& other) {
  if (other.runs_.empty()) {
    if (runs_.empty()) {
      if (items_.empty()) {
        items_ = std::move(other.items_);
      } else {
        items_.insert(items_.end(), std::make_move_iterator(other.items_.begin()),
                      std::make_move_iterator(other.items_.end()));
      }
    } else {
      for (std::string& item : other.items_) Add(std::move(item));
    }
  } else {
    Pack();
    for (THeld& held : other.runs_) runs_.push_back(std::move(held));
    runLines_ += other.runLines_;
  }
  // Moving from the strings leaves their shells behind, so the source is emptied explicitly, its
  // line count included.
  other.Clear();
}

void TStringList::Insert(std::size_t index, std::string item) {
  // Has to come before the index check, since items_ is empty while blocks are held.
  std::vector<std::string>& items = Unpacked();
  if (index > items.size()) index = items.size();
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void TStringList::Delete(std::size_t index) {
  std::vector<std::string>& items = Unpacked();
  if (index < items.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
}

void TStringList::Clear() {
  items_.clear();
  runs_.clear();
  runLines_ = 0;
}

void TStringList::Reserve(std::size_t count) {
  if (runs_.empty()) {
    items_.reserve(count);
  } else {
    runs_.reserve(runs_.size() + count);
  }
}

std::size_t TStringList::TextSize() const {
  std::size_t size = 0;
  if (runs_.empty()) {
    for (const std::string& item : items_) size += item.size() + 2;
    return size;
  }
  for (const THeld& held : runs_) {
    if (held.encoder != nullptr) {
      const TLineEncoder& encoder = *held.encoder;
      const std::uint64_t bytes = held.EncodedBytes();
      // Computed without encoding or reading a deferred source. With Piece 3 and Width 4, 7 bytes
      // give 2 * 6 + LineSize(1) + 2.
      const auto rest = static_cast<std::size_t>(bytes % encoder.Piece);
      size += static_cast<std::size_t>(bytes / encoder.Piece) * (encoder.Width + 2) +
              (rest > 0 ? encoder.LineSize(rest) + 2 : 0);
    } else {
      // A block's text already contains its line ends; a single line's does not.
      size += held.text.size() + (held.width == 0 ? 2 : 0);
    }
  }
  return size;
}

std::size_t TStringList::LinesStartingWith(char c) const {
  std::size_t count = 0;
  auto countIn = [&count, c](const TRun& run) { count += run.LinesStartingWith(c); };
  if (runs_.empty()) {
    for (const std::string& item : items_) countIn(TRun{item, 0, 1});
    return count;
  }
  std::string made;
  for (const THeld& held : runs_) {
    // An encoded block is only made when its lines can start with `c` at all.
    if (held.encoder == nullptr || held.encoder->MayLead(c)) VisitHeld(held, countIn, made);
  }
  return count;
}

std::string TStringList::Text() const {
  std::string out;
  out.reserve(TextSize());
  // A deferred block that cannot be read ends the walk, so the text stops there; the blocks stay
  // held and ReadFailure() can tell why.
  ForEachRun([&out](const TRun& run) {
    out += run.Text;
    if (run.Width == 0) out += "\r\n";
  });
  return out;
}

void TStringList::SetText(std::string_view text, std::size_t limit) {
  // Runs before the text is read, so `text` must not point into this list's own lines.
  Clear();
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n && items_.size() < limit) {
    std::size_t end = pos;
    while (end < n && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    if (end < n && text[end] == '\0') {
      // A zero byte right after a line break adds no empty item: "a\r\n\0b" gives just "a".
      if (end > pos) items_.emplace_back(text.substr(pos, end - pos));
      break;  // a zero byte ends the text
    }
    items_.emplace_back(text.substr(pos, end - pos));
    if (end >= n) break;
    // "a\r\n\rb" gives "a", "" and "b": the pair is skipped as one break, the lone CR as another.
    pos = end + ((text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ? 2 : 1);
  }
}

TStringList TStringList::FromText(std::string_view text, std::size_t limit) {
  TStringList list;
  list.SetText(text, limit);
  return list;
}

std::string TStringList::CommaText() const {
  const std::vector<std::string>& items = Unpacked();
  // Without the quotes, a list of one empty item would look the same as an empty list.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    bool quote = false;
    for (unsigned char c : item) {
      if (c == ' ' || (c >= 1 && c <= 31) || c == '"' || c == ',') {
        quote = true;
        break;
      }
    }
    if (!quote) {
      out += item;
      continue;
    }
    // The items `a b` and `c"d` come out as `"a b","c""d"`.
    out += '"';
    for (char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace qvx
