/*
 * Checks a countdown over a 32-bit tick counter, where a negative limit means no limit. The first
 * test passes in both the start and the current tick, so the arithmetic is exact and needs no
 * waiting; the others read the real clock or compare two deadlines by the time they have left.
 */
#include "codec/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qvx {
namespace {

TEST(Deadline, TimeLeftAtEachTick) {
  struct Case {
    const char* name;
    int32_t limit;
    uint32_t start;
    uint32_t now;
    int32_t left;
  };
  // In the last row the counter passes zero: from 0xFFFFFFF0 to 0x10 is 32 ticks in unsigned
  // arithmetic, which leaves 100 - 32 = 68.
  const Case cases[] = {
      {.name = "NoLimit", .limit = -1, .start = 0, .now = 5000, .left = -1},
      {.name = "AnyNegativeIsNoLimit", .limit = -250, .start = 0, .now = 5000, .left = -1},
      {.name = "ZeroHasRunOutAtOnce", .limit = 0, .start = 100, .now = 100, .left = 0},
      {.name = "AtTheStart", .limit = 300, .start = 1000, .now = 1000, .left = 300},
      {.name = "PartWay", .limit = 300, .start = 1000, .now = 1120, .left = 180},
      {.name = "OnTheLastTick", .limit = 300, .start = 1000, .now = 1300, .left = 0},
      {.name = "LongAfter", .limit = 300, .start = 1000, .now = 90000, .left = 0},
      {.name = "AcrossTheCounterWrap", .limit = 100, .start = 0xFFFFFFF0u, .now = 0x10, .left = 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TDeadline d(c.limit, c.start);
    EXPECT_EQ(d.LeftAt(c.now), c.left);
    EXPECT_EQ(d.Limited(), c.limit >= 0);
    // Whatever negative limit was given is reported as -1.
    EXPECT_EQ(d.Limit(), c.limit < 0 ? -1 : c.limit);
  }
}

TEST(Deadline, StartsNowAndPasses) {
  const TDeadline none;
  EXPECT_EQ(none.Left(), -1);
  EXPECT_FALSE(none.Passed());
  EXPECT_TRUE(TDeadline(0).Passed());
  const TDeadline later(60000);
  EXPECT_FALSE(later.Passed());
  // Allows a second for a slow machine.
  EXPECT_GT(later.Left(), 59000);
  EXPECT_LE(later.Left(), 60000);
  EXPECT_LE(ElapsedTicks(later.Start(), TickNow()), 1000u);
}

TEST(Deadline, SoonerOfTwo) {
  const uint32_t now = TickNow();
  const TDeadline none;
  const TDeadline near(1000, now);
  const TDeadline far(5000, now);
  const TDeadline farStartedEarlier(5000, now - 4500);  // 500 ms left
  EXPECT_EQ(TDeadline::Sooner(none, near).Limit(), 1000);
  EXPECT_EQ(TDeadline::Sooner(near, none).Limit(), 1000);
  EXPECT_FALSE(TDeadline::Sooner(none, none).Limited());
  EXPECT_EQ(TDeadline::Sooner(far, near).Limit(), 1000);
  // The limit of 5000 is the larger one, but 500 left beats 1000 left. The start tick tells which
  // deadline was returned.
  EXPECT_EQ(TDeadline::Sooner(near, farStartedEarlier).Start(), now - 4500);
  // A tie keeps the first.
  EXPECT_EQ(TDeadline::Sooner(TDeadline(1000, now), TDeadline(2000, now - 1000)).Start(), now);
}

}  // namespace
}  // namespace qvx
