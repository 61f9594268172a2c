/*
 * Checks the static calls of OrvTimeMgr, which feed synchronisation points into the offset model
 * and convert times between the two clocks. Converting to Android time subtracts the offset, and
 * converting to sensor-core time adds it. Conversions need a point stored since the last Init;
 * without one they report kOrvErrNotReady, and ExpectNotReady gathers those checks. The latest
 * point and its segment can also be read from the table time_mgr_stat, which has to be gone after
 * Deinit.
 */
#include "core/orv_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "compat/orv_compat.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kS = 1'000'000'000;
// A marker that no conversion here produces, so an unwritten output can be told from one set to 0.
constexpr uint64_t kUntouched = 0xdeadbeef;

class TimeMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone); }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvTimeMgr::Deinit();
    EXPECT_TRUE(test::TableNames().empty());
  }
};

// The calls differ when there is no model: GetAndroidTimeNs leaves its output alone,
// GetSensorCoreFromAndroidTimeNs sets it to 0, and GetTimeOffset, which returns no error code,
// answers 0.
void ExpectNotReady() {
  uint64_t out = kUntouched;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(5 * kS, &out), kOrvErrNotReady);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(&out), kOrvErrNotReady);
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(5 * kS, &out), kOrvErrNotReady);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(OrvTimeMgr::GetTimeOffset(5 * kS, false), 0u);
}

TEST_F(TimeMgrTest, ConversionsAnswerNotReadyBeforeFirstPoint) { ExpectNotReady(); }

// Conversions go through the model in both directions, choosing the segment by the time given.
TEST_F(TimeMgrTest, ConversionsFollowModel) {
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  // 100 s later, 1 ms above the prediction: slope 100 (1e-5).
  OrvTimeMgr::SyncAndroidTime(101 * kS - 1'000'000, 101'500'000'000);
  struct Case {
    uint64_t t;
    bool from_android;
    uint64_t want;
  };
  // The second segment starts at 101.5 s on the sensor core and at 100.999 s on the Android side,
  // with a base of 0.5 s. At 111.5 s the offset is 0.5 s + 10e9 * 100 / 1e7, so 100'000 ns more
  // are subtracted. At Android time 110 s, 9.001 s have passed, which adds 90'010 ns.
  const Case cases[] = {
      {2 * kS, false, 1'500'000'000},                // first segment, flat
      {1'500'000'000, false, 1 * kS},                // at the first point: oldest base
      {111'500'000'000, false, 111 * kS - 100'000},  // 10 s into the second segment
      {1 * kS, true, 1'500'000'000},                 // AP side, at the first point
      {110 * kS, true, 110'500'000'000 + 90'010},    // AP side, 9.001 s into the second
  };
  for (const Case& c : cases) {
    uint64_t out = kUntouched;
    if (c.from_android) {
      EXPECT_EQ(OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(c.t, &out), kOrvErrNone);
    } else {
      EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(c.t, &out), kOrvErrNone);
    }
    EXPECT_EQ(out, c.want) << "t " << c.t << (c.from_android ? " (AP)" : " (sensor core)");
  }
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "sync_android_time_ns"), std::to_string(101 * kS - 1'000'000));
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "sync_sensor_core_time_ns"), "101500000000");
  // This is the offset measured at the second point, 101.5 s - 100.999 s. The base below it
  // remains the predicted 0.5 s, and the slope of 100 works off the 1 ms between them.
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "android_time_offset_ns"), "501000000");
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "base_offset_ns"), "500000000");
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "slope"), "100");
  EXPECT_EQ(test::ReadValue("time_mgr_stat", 0, "curr_time_ns_calls"), "0");
}

// A restarted manager has no history, so it must not answer as if synchronised.
TEST_F(TimeMgrTest, RestartForgetsSynchronisation) {
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  uint64_t out = 0;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  OrvTimeMgr::Deinit();
  // Starts the manager again, so that TearDown's Deinit has an instance to end.
  ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone);
  ExpectNotReady();
}

// With the only point lost, nothing models the offset yet.
TEST_F(TimeMgrTest, LostFirstPointLeavesModelUnsynchronised) {
  test::LogCapture log;
  // The next allocation is the history entry, so the point is lost although the call itself
  // returns nothing that could tell.
  compat::FailAllocAfter(0);
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(log.Count("Failed to create a new_time_sync_info."), 1);
  ExpectNotReady();
  // The same point must now count as the first one; the lost attempt may leave no state that
  // changes it.
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  uint64_t out = 0;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 1'500'000'000u);
}

TEST(TimeMgrLifecycleTest, PointsOutsideInitAreIgnored) {
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone);
  // The point given before Init must not be kept for later.
  ExpectNotReady();
  OrvTimeMgr::Deinit();
  OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
  ExpectNotReady();
}

TEST(TimeMgrLifecycleTest, InitFailuresLeaveNothing) {
  // Init is run with the failure placed at different allocations, and the second lambda checks the
  // state after a failed run. A point sent then has to be ignored, as if Init had not been called.
  long failures = test::SweepAllocFailures([] { return OrvTimeMgr::Init(); },
                                           [](long fail_at, OrvErr err, const test::LogCapture&) {
                                             EXPECT_EQ(err, kOrvErrNoMem) << "fail at " << fail_at;
                                             EXPECT_TRUE(test::TableNames().empty());
                                             OrvTimeMgr::SyncAndroidTime(1 * kS, 1'500'000'000);
                                             ExpectNotReady();
                                           });
  // Guards the sweep itself: with fewer than two failures it would hardly have tested any undoing.
  EXPECT_GE(failures, 2);
  // Ends the instance left by the run in which Init succeeded.
  OrvTimeMgr::Deinit();
  EXPECT_TRUE(test::TableNames().empty());
}

// Points, conversions and statistics readers on different threads at once.
TEST_F(TimeMgrTest, ConcurrentPointsAndConversions) {
  std::atomic<bool> stop{false};
  std::thread syncer([&] {
    for (uint64_t k = 1; k <= 2000; ++k) {
      // The offset grows by 1 ns with k, so the points are not identical while the other threads
      // read the model.
      OrvTimeMgr::SyncAndroidTime(k * kS, k * kS + 500'000'000 + k);
    }
    stop.store(true);
  });
  std::thread reader([&] {
    while (!stop.load()) {
      // The value is not checked; the read itself is what has to run alongside the updates.
      test::ReadValue("time_mgr_stat", 0, "slope");
    }
  });
  uint64_t out = 0;
  while (!stop.load()) {
    OrvErr err = OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(1000 * kS, &out);
    // Not ready is a valid answer here, because this loop can start before the first point has
    // arrived.
    EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrNotReady);
  }
  syncer.join();
  reader.join();
  // After the join the points are in the history, so this conversion has to succeed.
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2001 * kS, &out), kOrvErrNone);
}

}  // namespace
}  // namespace orv
