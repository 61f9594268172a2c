/*
 * Checks the compatibility layer beneath the library: log gating, injected allocation failures,
 * the path root, tick conversion and a boot clock that can be stopped and moved by hand. These
 * controls are global and outlast a test, so the log level, root, tick conversion, clock and hook
 * are put back at the end of the tests that change them. A test that returned early would hand its
 * settings to the next one in the process.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <utils/SystemClock.h>
#include <xal/libxal.h>

#include <atomic>
#include <cstdint>

#include "compat/orv_compat.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A line is written when its priority is strictly above the level. DEBUG is 3, so it passes at
// level 2 and is dropped at level 3; the other rows repeat this on both sides of INFO, WARN and
// ERROR.
TEST(CompatTest, LogGateByLevel) {
  struct Case {
    int level;
    int prio;
    bool written;
  };
  const Case cases[] = {
      {2, ANDROID_LOG_DEBUG, true}, {3, ANDROID_LOG_DEBUG, false}, {3, ANDROID_LOG_INFO, true},
      {4, ANDROID_LOG_INFO, false}, {4, ANDROID_LOG_WARN, true},   {5, ANDROID_LOG_WARN, false},
      {5, ANDROID_LOG_ERROR, true}, {6, ANDROID_LOG_ERROR, false},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so the count below covers this case's line alone.
    test::LogCapture capture;
    OrvLogMgr::log_level_ = c.level;
    ORV_LOG(c.prio, "line %d", 7);
    std::vector<test::LogLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << "level " << c.level << " prio " << c.prio;
    if (c.written) {
      EXPECT_EQ(lines[0].prio, c.prio);
      EXPECT_EQ(lines[0].tag, "ORV");
      EXPECT_EQ(lines[0].text, "line 7");
    }
  }
  OrvLogMgr::log_level_ = 2;
}

// Also depends on the test above restoring level 2 when both run in one process.
TEST(CompatTest, LogLevelStartsAtTwo) { EXPECT_EQ(OrvLogMgr::log_level_.load(), 2); }

TEST(CompatTest, FailNthAllocation) {
  // Two allocations succeed, the third fails and the fourth succeeds again, so an armed failure
  // strikes once. The count runs across heaps: `b` comes from the low-power heap and still uses up
  // one of the two.
  compat::FailAllocAfter(2);
  void* a = OrvAlloc(kOrvHeapMain, 16);
  void* b = OrvAlloc(kOrvHeapLowPower, 16);
  void* c = OrvAlloc(kOrvHeapMain, 16);
  void* d = OrvAlloc(kOrvHeapMain, 16);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  OrvFree(a);
  OrvFree(b);
  OrvFree(d);
  compat::FailAllocAfter(-1);
}

TEST(CompatTest, BaseObjectsFailCleanly) {
  struct Obj : OrvBase {
    int v = 5;
  };
  compat::FailAllocAfter(0);
  // A null from the allocation makes the new expression skip the constructor, which would
  // otherwise store 5 through a null pointer. The failure is then spent, so the plain new below
  // succeeds and lands in the main heap.
  Obj* o = new (kOrvHeapMain) Obj();
  EXPECT_EQ(o, nullptr);
  o = new Obj();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->v, 5);
  EXPECT_EQ(GetOrvHeap(o), kOrvHeapMain);
  delete o;
}

TEST(CompatTest, RootResolvesPlatformPaths) {
  char out[64];
  EXPECT_TRUE(compat::ResolvePath("/dev/xal", out, sizeof(out)));
  EXPECT_STREQ(out, "/dev/xal");
  compat::SetRoot("/tmp/fake");
  EXPECT_TRUE(compat::ResolvePath("/sys/x", out, sizeof(out)));
  EXPECT_STREQ(out, "/tmp/fake/sys/x");
  // The joined path needs far more than 16 bytes. The call reports failure but still terminates
  // the text at the last byte it was given, out[15].
  EXPECT_FALSE(compat::ResolvePath("/a-very-long-path-that-does-not-fit-in-the-buffer-given", out, 16));
  EXPECT_EQ(out[15], '\0');
  compat::SetRoot("");
}

TEST(CompatTest, TickConversionIsSettable) {
  EXPECT_EQ(xal_ticks_to_nanoseconds(1234), 1234u);
  compat::SetTicksToNs([](uint64_t t) { return t * 52; });
  // At 52 ns per tick, 10 ticks make 520 ns; before the conversion was set, ticks and nanoseconds
  // were equal.
  EXPECT_EQ(xal_ticks_to_nanoseconds(10), 520u);
  compat::SetTicksToNs(nullptr);
}

TEST(CompatTest, BootClockAdvances) {
  int64_t a = android::elapsedRealtimeNano();
  int64_t b = android::elapsedRealtimeNano();
  EXPECT_GT(a, 0);
  // Two readings may fall on the same nanosecond, so equality is allowed.
  EXPECT_GE(b, a);
}

TEST(CompatTest, BootClockCanBeStoppedAndMoved) {
  int64_t start = android::elapsedRealtimeNano();
  compat::SetClockNs(start);
  EXPECT_EQ(android::elapsedRealtimeNano(), start);
  EXPECT_EQ(android::elapsedRealtimeNano(), start);
  compat::AdvanceClockNs(2500);
  EXPECT_EQ(android::elapsedRealtimeNano(), start + 2500);
  // A negative time hands the clock back to the system.
  compat::SetClockNs(-1);
  // Running again, advancing does nothing.
  compat::AdvanceClockNs(int64_t{1} << 50);
  int64_t later = android::elapsedRealtimeNano();
  EXPECT_GE(later, start);
  // 2^50 ns is about 13 days, far longer than the test runs, so staying below it shows that the
  // advance was ignored.
  EXPECT_LT(later, start + (int64_t{1} << 50));
}

TEST(CompatTest, ASleepMovesAStoppedClockAndReturnsAtOnce) {
  int64_t start = android::elapsedRealtimeNano();
  compat::SetClockNs(start);
  // An hour of sleeps: the test would time out were they real.
  for (int i = 0; i < 3600; i++) {
    compat::SleepNs(1'000'000'000);
  }
  EXPECT_EQ(android::elapsedRealtimeNano(), start + 3600 * int64_t{1'000'000'000});
  compat::SetClockNs(-1);
  // Running again, a sleep waits in real time and leaves the clock alone.
  int64_t before = android::elapsedRealtimeNano();
  compat::SleepNs(1'000'000);
  int64_t after = android::elapsedRealtimeNano();
  EXPECT_GE(after - before, 1'000'000);
  // The hour added while the clock was stopped does not carry over to the system clock.
  EXPECT_LT(after, start + 3600 * int64_t{1'000'000'000});
}

// Sums stop at INT64_MAX and differences stop at 0. From kMax - 1 a sleep of 1 lands exactly on
// the end and a sleep of 2 is held there. Two kinds of row need special care in the arithmetic:
// sleeps above kMax, which turn negative if cast to int64_t, and INT64_MIN, which has no positive
// counterpart to negate to.
TEST(CompatTest, AStoppedClockSaturatesAtItsEnds) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    int64_t start;
    bool sleep;  // SleepNs(uint64_t) rather than AdvanceClockNs(int64_t)
    uint64_t sleep_ns;
    int64_t advance_ns;
    int64_t expected;
  };
  const Case cases[] = {
      {1, true, UINT64_MAX, 0, kMax},
      {1, true, static_cast<uint64_t>(kMax), 0, kMax},
      {kMax - 1, true, 1, 0, kMax},
      {kMax - 1, true, 2, 0, kMax},
      {kMax, true, 1, 0, kMax},
      {0, true, static_cast<uint64_t>(kMax) + 1, 0, kMax},
      {1, false, 0, kMax, kMax},
      {kMax - 1, false, 0, 1, kMax},
      {kMax, false, 0, kMax, kMax},
      {3, false, 0, -5, 0},
      {0, false, 0, INT64_MIN, 0},
      {kMax, false, 0, INT64_MIN, 0},
      {kMax, false, 0, -kMax, 0},
      {10, false, 0, -10, 0},
      {10, false, 0, -9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " sleep " << c.sleep << " " << c.sleep_ns << " advance "
                                    << c.advance_ns);
    compat::SetClockNs(c.start);
    if (c.sleep) {
      compat::SleepNs(c.sleep_ns);
    } else {
      EXPECT_TRUE(compat::AdvanceClockNs(c.advance_ns));
    }
    // Still stopped: a sum that wrapped negative would have handed the clock back to the system.
    EXPECT_EQ(android::elapsedRealtimeNano(), c.expected);
  }
  compat::SetClockNs(-1);
  // Advancing returns true while the clock is stopped, even when the result is clamped, and false
  // once it follows the system.
  EXPECT_FALSE(compat::AdvanceClockNs(1));
}

// A global, because the hook is a captureless lambda and has nowhere else to keep its count.
std::atomic<int> g_clock_moves{0};

TEST(CompatTest, TimersGoOnTheClockOnlyWhileItStandsAndTheTestSaysSo) {
  compat::SetClockMovedHook([] { g_clock_moves.fetch_add(1); });
  struct Step {
    const char* what;
    void (*move)();
    bool on_clock;
    int moves;  // hook calls the step made
  };
  // The steps build on each other and must stay in this order. Timers go on the clock when it is
  // stopped and the switch is turned on; releasing the clock drops the switch, so stopping it
  // again at 3000 leaves them off. The hook runs for a set, advance or sleep made while they are
  // on.
  const Step steps[] = {
      {"stopped", [] { compat::SetClockNs(1000); }, false, 0},
      {"moved while off", [] { compat::AdvanceClockNs(5); }, false, 0},
      {"turned on", [] { compat::SetTimersOnClock(true); }, true, 0},
      {"advanced", [] { compat::AdvanceClockNs(5); }, true, 1},
      {"set", [] { compat::SetClockNs(2000); }, true, 1},
      {"slept", [] { compat::SleepNs(10); }, true, 1},
      {"following the system again", [] { compat::SetClockNs(-1); }, false, 0},
      {"stopped again: off", [] { compat::SetClockNs(3000); }, false, 0},
      {"advanced while off", [] { compat::AdvanceClockNs(5); }, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = g_clock_moves.load();
    s.move();
    EXPECT_EQ(compat::TimersOnClock(), s.on_clock);
    EXPECT_EQ(g_clock_moves.load() - before, s.moves);
  }
  // The last steps leave the clock stopped, so it has to be released here for later tests.
  compat::SetClockNs(-1);
  compat::SetClockMovedHook(nullptr);
}

}  // namespace
}  // namespace orv
