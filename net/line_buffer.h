#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qvx {

// Bytes received and not yet handed out, and the line-end state of the last line cut from them.
// The socket fills it a network packet at a time and cuts lines, terminated texts and exact
// counts from its front; what follows a cut stays for the next read, so a line protocol costs
// one receive per packet, not per byte. It knows nothing of sockets, so tests and fuzz targets
// drive it directly.
//
// Line-end conversion (convertLineEnd): a line that ended in a lone CR (or a lone LF) may be
// the first half of a CR LF (LF CR) pair split across packets, so the LF (CR) at the front of
// the next bytes is dropped, once.
class TLineBuffer {
 public:
  // Where a terminator was found: `At` bytes of text before it, `Length` bytes of terminator.
  struct TMatch {
    std::size_t At = std::string_view::npos;
    std::size_t Length = 0;
    bool Found() const { return At != std::string_view::npos; }
  };

  std::size_t Size() const { return end_ - pos_; }
  bool Empty() const { return end_ == pos_; }
  // The pending bytes; valid until the next change.
  std::string_view Pending() const { return {data_.data() + pos_, end_ - pos_}; }
  std::string Text() const { return std::string(Pending()); }
  // The last line found ended with a lone CR / a lone LF.
  bool PendingCR() const { return pendingCR_; }
  bool PendingLF() const { return pendingLF_; }

  // Drops the pending bytes; the line-end state stays.
  void Clear() { pos_ = end_ = 0; }
  // Drops the pending bytes and the line-end state (a new connection).
  void Reset() {
    Clear();
    pendingCR_ = pendingLF_ = false;
  }

  // Room for `count` more bytes after the pending ones, valid until Commit or any other
  // change. Pending() does not include it.
  char* Room(std::size_t count);
  // `count` bytes of the room have been filled (at most what Room was asked for). With
  // convertLineEnd, a carried line end is dropped from their front. Returns the bytes added.
  std::size_t Commit(std::size_t count, bool convertLineEnd);
  // Room, copy and Commit in one.
  std::size_t Append(std::string_view bytes, bool convertLineEnd);
  // The carried line end applied to bytes that were already pending when a read began.
  void DropCarriedLineEnd(bool convertLineEnd);

  // The first `terminator` in the pending bytes, resuming after the `scanned` bytes an earlier
  // call has already searched (a terminator may straddle that end); `scanned` is moved to the
  // end. In line mode the first CR or LF ends the text, CR LF and LF CR counting as one
  // two-byte break, and a lone CR or LF found becomes the line-end state.
  TMatch Find(std::string_view terminator, bool lineMode, std::size_t& scanned);
  // The text before the match; the text and its terminator leave the buffer.
  std::string Cut(const TMatch& match) {
    // One named result, so it is built in the caller's place (a short text moved would be
    // copied).
    std::string text(data_.data() + pos_, match.Found() ? match.At : 0);
    if (match.Found()) Consume(match.At + match.Length);
    return text;
  }
  // A whole CR LF line of at most `limit` bytes (0: any length) at the front, with no line end
  // carried, for Cut. Not found in every other case (those need Find).
  TMatch CrLfLineAtFront(std::size_t limit) const {
    TMatch match;
    const std::size_t available = end_ - pos_;
    if (available == 0 || pendingCR_ || pendingLF_) return match;
    const char* begin = data_.data() + pos_;
    const std::size_t at = FirstBreakByte(begin, available);
    if (at + 1 < available && begin[at] == '\r' && begin[at + 1] == '\n' &&
        (limit == 0 || at <= limit)) {
      match.At = at;
      match.Length = 2;
    }
    return match;
  }
  // Everything pending.
  std::string TakeAll();
  // Removes `count` bytes from the front; `count` is at most Size().
  void Consume(std::size_t count) { pos_ += count; }

 private:
  // Offset of the first CR or LF in [p, p + n), n when there is none. Reply lines are short and
  // this runs once per line, so it tests eight bytes per step instead of calling out per line
  // (and it, the shortcut and Cut are inline for the same reason).
  static std::size_t FirstBreakByte(const char* p, std::size_t n) {
    std::size_t i = 0;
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

  // The bytes [pos_, end_) of data_ are pending. Cutting a line advances pos_ instead of moving
  // the rest; the consumed front is dropped only once it outweighs the rest. data_ never
  // shrinks, so filling it does not clear the bytes each time.
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool pendingCR_ = false;
  bool pendingLF_ = false;

  void Compact();
  void DropCarriedAt(std::size_t index, bool convertLineEnd);
};

}  // namespace qvx
