#include "net/line_buffer.h"

#include <cstring>

namespace qvx {

void TLineBuffer::Compact() {
  if (pos_ == 0) return;
  if (pos_ >= end_) {
    Clear();
  } else if (pos_ >= end_ - pos_) {
    // Moving the rest costs no more than what was consumed since the last move.
    std::memmove(data_.data(), data_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
}

char* TLineBuffer::Room(std::size_t count) {
  Compact();
  if (data_.size() - end_ < count) data_.resize(end_ + count);
  return data_.data() + end_;
}

std::size_t TLineBuffer::Commit(std::size_t count, bool convertLineEnd) {
  const std::size_t from = end_;
  end_ += count;
  DropCarriedAt(from, convertLineEnd);
  return end_ - from;
}

std::size_t TLineBuffer::Append(std::string_view bytes, bool convertLineEnd) {
  if (!bytes.empty()) std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
  return Commit(bytes.size(), convertLineEnd);
}

void TLineBuffer::DropCarriedLineEnd(bool convertLineEnd) {
  DropCarriedAt(pos_, convertLineEnd);
}

void TLineBuffer::DropCarriedAt(std::size_t index, bool convertLineEnd) {
  if (!convertLineEnd || index >= end_) return;
  const char first = data_[index];
  if ((pendingCR_ && first == '\n') || (pendingLF_ && first == '\r')) {
    if (index == pos_) {
      ++pos_;
    } else {
      std::memmove(data_.data() + index, data_.data() + index + 1, end_ - index - 1);
      --end_;
    }
  }
  pendingCR_ = pendingLF_ = false;
}

TLineBuffer::TMatch TLineBuffer::Find(std::string_view terminator, bool lineMode,
                                      std::size_t& scanned) {
  TMatch match;
  const std::string_view pending = Pending();
  if (scanned > pending.size()) scanned = 0;
  if (lineMode) {
    const std::size_t at =
        scanned + FirstBreakByte(pending.data() + scanned, pending.size() - scanned);
    if (at < pending.size()) {
      const char first = pending[at];
      const bool pair = at + 1 < pending.size() && pending[at + 1] == (first == '\r' ? '\n' : '\r');
      match.At = at;
      match.Length = pair ? 2 : 1;
      pendingCR_ = !pair && first == '\r';
      pendingLF_ = !pair && first == '\n';
    }
  } else if (!terminator.empty()) {
    const std::size_t overlap = terminator.size() - 1;
    const std::size_t from = scanned >= overlap ? scanned - overlap : 0;
    const std::size_t at = pending.find(terminator, from);
    if (at != std::string_view::npos) {
      match.At = at;
      match.Length = terminator.size();
    }
  }
  scanned = pending.size();
  return match;
}

std::string TLineBuffer::TakeAll() {
  std::string all(Pending());
  Clear();
  return all;
}

}  // namespace qvx
