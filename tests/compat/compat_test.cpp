#include <android/log.h>
#include <gtest/gtest.h>
#include <utils/SystemClock.h>
#include <xal/libxal.h>

#include "compat/orv_compat.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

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

TEST(CompatTest, LogLevelStartsAtTwo) { EXPECT_EQ(OrvLogMgr::log_level_.load(), 2); }

TEST(CompatTest, FailNthAllocation) {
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
  EXPECT_FALSE(compat::ResolvePath("/a-very-long-path-that-does-not-fit-in-the-buffer-given", out, 16));
  EXPECT_EQ(out[15], '\0');
  compat::SetRoot("");
}

TEST(CompatTest, TickConversionIsSettable) {
  EXPECT_EQ(xal_ticks_to_nanoseconds(1234), 1234u);
  compat::SetTicksToNs([](uint64_t t) { return t * 52; });
  EXPECT_EQ(xal_ticks_to_nanoseconds(10), 520u);
  compat::SetTicksToNs(nullptr);
}

TEST(CompatTest, BootClockAdvances) {
  int64_t a = android::elapsedRealtimeNano();
  int64_t b = android::elapsedRealtimeNano();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

TEST(CompatTest, BootClockCanBeStoppedAndMoved) {
  int64_t start = android::elapsedRealtimeNano();
  compat::SetClockNs(start);
  EXPECT_EQ(android::elapsedRealtimeNano(), start);
  EXPECT_EQ(android::elapsedRealtimeNano(), start);
  compat::AdvanceClockNs(2500);
  EXPECT_EQ(android::elapsedRealtimeNano(), start + 2500);
  compat::SetClockNs(-1);
  // Running again, advancing does nothing.
  compat::AdvanceClockNs(int64_t{1} << 50);
  int64_t later = android::elapsedRealtimeNano();
  EXPECT_GE(later, start);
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
  EXPECT_LT(after, start + 3600 * int64_t{1'000'000'000});
}

}  // namespace
}  // namespace orv
