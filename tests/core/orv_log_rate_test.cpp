// The budget of log lines per window that bounds what a peer can have written.
#include <gtest/gtest.h>

#include <vector>

#include "core/orv_log.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

TEST(LogRateTest, BurstPerWindowAndTheAnnouncementOfWhatWasHeldBack) {
  struct Step {
    uint64_t now_ns;
    bool written;
    uint64_t announce;
  };
  // Two lines per window of 10 ns.
  const Step steps[] = {
      {100, true, 0},
      {101, true, 0},
      {102, false, 0},
      {109, false, 0},
      // The window has passed: the two held back are announced with the first line of the next.
      {110, true, 2},
      {111, true, 0},
      {119, false, 0},
      // A long silence: one window opens, whatever time passed.
      {5000, true, 1},
      {5001, true, 0},
      {5010, true, 0},
  };
  OrvLogRateState state;
  for (const Step& s : steps) {
    uint64_t announce = 99;
    EXPECT_EQ(OrvLogRateAdmit(&state, s.now_ns, 2, 10, &announce), s.written) << s.now_ns;
    EXPECT_EQ(announce, s.announce) << s.now_ns;
  }
}

TEST(LogRateTest, OnlyLinesInsideTheScopeAreLimited) {
  static constinit OrvLogLimiter limiter("test", 1, 3600ull * 1000000000ull);
  test::LogCapture log;
  {
    OrvLogLimitScope scope(&limiter);
    for (int i = 0; i < 5; ++i) {
      ORV_LOGE("limited line");
    }
  }
  ORV_LOGE("free line");
  ORV_LOGE("free line");
  EXPECT_EQ(log.Count("limited line"), 1);
  EXPECT_EQ(log.Count("free line"), 2);
  EXPECT_EQ(limiter.held_back(), 4u);
}

}  // namespace
}  // namespace orv
