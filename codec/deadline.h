#pragma once

#include <cstdint>

#include "codec/strutil.h"

namespace qvx {

// A time limit in milliseconds that started at one tick (TickNow). Every wait that must end
// within a limit asks it for the time left instead of counting down by itself, so a wait that
// is interrupted, repeated or split into pieces still ends when the whole limit has run out.
class TDeadline {
 public:
  // No limit: Left() is -1 and Passed() never true.
  TDeadline() = default;
  // `limit` milliseconds from now; a negative limit means none.
  explicit TDeadline(int32_t limit) : limit_(limit < 0 ? -1 : limit) {
    if (limit_ >= 0) start_ = TickNow();
  }
  // `limit` milliseconds from the tick `start`.
  TDeadline(int32_t limit, uint32_t start) : start_(start), limit_(limit < 0 ? -1 : limit) {}

  bool Limited() const { return limit_ >= 0; }
  uint32_t Start() const { return start_; }
  // The whole limit; -1 for none.
  int32_t Limit() const { return limit_; }

  // Milliseconds left at tick `now`: -1 without a limit, 0 once it has run out.
  int32_t LeftAt(uint32_t now) const {
    if (limit_ < 0) return -1;
    const uint32_t spent = ElapsedTicks(start_, now);
    return spent >= static_cast<uint32_t>(limit_) ? 0 : limit_ - static_cast<int32_t>(spent);
  }
  int32_t Left() const { return limit_ < 0 ? -1 : LeftAt(TickNow()); }
  bool Passed() const { return Left() == 0; }

  // The one of the two that runs out first (a limited one before one without a limit; `a`
  // when both end at the same tick).
  static TDeadline Sooner(const TDeadline& a, const TDeadline& b) {
    if (!b.Limited()) return a;
    if (!a.Limited()) return b;
    const uint32_t now = TickNow();
    return b.LeftAt(now) < a.LeftAt(now) ? b : a;
  }

 private:
  uint32_t start_ = 0;
  int32_t limit_ = -1;
};

}  // namespace qvx
