#include "net/line_buffer.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qvx {

namespace {

// Offset of the first CR or LF in [p, p + n), n when there is none. It runs once per line, so it
// tests sixteen (SSE2) or eight bytes per step and does not call out.
std::size_t FirstBreakByte(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf))));
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      const uint64_t cr = word ^ (kOnes * '\r');
      const uint64_t lf = word ^ (kOnes * '\n');
      // High bit set in each byte that is zero; borrows only reach bytes above the first
      // hit, so the lowest set bit marks the first CR or LF exactly.
      const uint64_t hits = (((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHigh;
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') return i;
  }
  return n;
}

}  // namespace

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

std::string TLineBuffer::CutScannedCrLfLine(std::size_t limit, bool& taken) {
  const std::string_view pending = Pending();
  const std::size_t at = FirstBreakByte(pending.data(), pending.size());
  TMatch match;
  if (at + 1 < pending.size() && pending[at] == '\r' && pending[at + 1] == '\n' &&
      (limit == 0 || at <= limit)) {
    match.At = at;
    match.Length = 2;
  }
  taken = match.Found();
  return Cut(match);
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
