#pragma once

#include <bit>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // The shortcut of a line read: a whole CR LF line of at most `limit` bytes (0: any length) at
  // the front, with no line end carried, is cut and returned, `taken` set. In every other case
  // (those need Find) "" is returned, `taken` cleared and the buffer left as it was. Inline and
  // free of calls for a line that ends in the first sixteen bytes, as nearly every reply line
  // does.
  std::string CutCrLfLineAtFront(std::size_t limit, bool& taken);
  // Everything pending.
  std::string TakeAll();
  // Removes `count` bytes from the front; `count` is at most Size().
  void Consume(std::size_t count) { pos_ += count; }

 private:
  // The first `length` (< 15) of at least 15 readable bytes at `begin`: copied as one block of
  // fixed size, which needs no call, into what a string holds without allocating, then cut.
  [[gnu::always_inline]] static std::string ShortText(const char* begin, std::size_t length) {
    std::string text(begin, 15);
    if (length < text.size()) text.resize(length);
    return text;
  }

  // The bytes [pos_, end_) of data_ are pending. Cutting a line advances pos_ instead of moving
  // the rest; the consumed front is dropped only once it outweighs the rest. data_ never
  // shrinks, so filling it does not clear the bytes each time.
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool pendingCR_ = false;
  bool pendingLF_ = false;

  // CutCrLfLineAtFront by a search of all pending bytes; out of line, so the inline part stays
  // small.
  std::string CutScannedCrLfLine(std::size_t limit, bool& taken);
  void Compact();
  void DropCarriedAt(std::size_t index, bool convertLineEnd);
};

inline std::string TLineBuffer::CutCrLfLineAtFront(std::size_t limit, bool& taken) {
  taken = false;
  if (pendingCR_ || pendingLF_) return {};
  const std::size_t available = end_ - pos_;
  const char* begin = data_.data() + pos_;
#if defined(__SSE2__)
  if (available >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin));
    const auto crs =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
    const auto lfs =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n'))));
    const unsigned breaks = crs | lfs;
    // A first break before the block's last byte is settled here: a CR with an LF after it
    // ends the line, anything else goes the general way.
    if ((breaks & 0x7FFFu) != 0) {
      const auto at = static_cast<std::size_t>(std::countr_zero(breaks));
      if (((crs & (lfs >> 1)) >> at & 1u) == 0 || (limit != 0 && at > limit)) return {};
      taken = true;
      Consume(at + 2);
      return ShortText(begin, at);
    }
  }
#endif
  return CutScannedCrLfLine(limit, taken);
}

}  // namespace qvx
