/*
 * Checks how OrvTimeSyncHistory turns pairs of Android and sensor-core times into a piecewise
 * linear offset. The offset is sensor-core time minus Android time; a point opens a segment with a
 * base in nanoseconds and a slope in units of 1e-7. The cases in kCases run through one
 * parameterised test, which adds the points in order, compares the newest segment, queries offsets
 * and then follows older() to the end of the history. At most six points are kept.
 */
#include "core/orv_time_sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kS = 1'000'000'000;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

struct Point {
  uint64_t android_ns;
  uint64_t sensor_core_ns;
};

// The flag says on which clock t lies, since a segment starts at a different number on the two
// clocks.
struct Query {
  uint64_t t;
  bool t_is_android_time;
  int64_t offset;
};

struct ModelCase {
  const char* name;
  std::vector<Point> points;
  // This is what the earlier segments predict at the newest point, not the offset measured there.
  // The offset thus stays continuous, and the slope carries the correction.
  int64_t newest_base;
  int64_t newest_slope;
  std::vector<Query> queries;
  uint32_t size;
  uint64_t oldest_sensor_core_ns;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// First point (1 s AP, 1.5 s sensor core); a point 100 s of sensor-core time later whose
// measured offset lies `err` above the first one's.
std::vector<Point> TwoPoints(int64_t err) {
  // The second point is at 101.5 s. With err = 1'000'000 its Android time is 100.999 s; a negative
  // sum wraps in the unsigned cast, and the subtraction wraps it back to the intended later time.
  uint64_t sc = 1'500'000'000 + 100 * kS;
  return {{1 * kS, 1'500'000'000}, {sc - static_cast<uint64_t>(500'000'000 + err), sc}};
}

std::vector<Point> SevenPoints() {
  std::vector<Point> points;
  for (uint64_t k = 1; k <= 7; ++k) {
    // The measured offset is 0.5 s at every point, so the slope stays 0 and only the eviction
    // changes the history.
    points.push_back({k * kS - 500'000'000, k * kS});
  }
  return points;
}

constexpr uint64_t kSecond = 101'500'000'000;  // sensor-core time of the second point

// The slope is error * 1e7 / elapsed time: 1'000'000 ns over 100 s gives 100, while 1'000 ns gives
// 0.1, truncated to 0. It is clamped to 1e7 in both directions, a rate of one. A query 10 s into a
// segment of slope 100 adds 10e9 * 100 / 1e7 = 100'000 ns, and beyond 300 s the addition stays at
// 3'000'000. In the far-back case the product saturates before the division, so the expected base
// is kI64Max / 10'000'000.
const ModelCase kCases[] = {
    {"FirstPointGivesMeasuredBase",
     {{1 * kS, 1'500'000'000}},
     500'000'000,
     0,
     {{1'500'000'001, false, 500'000'000},
      {1'500'000'000, false, 500'000'000},
      {0, false, 500'000'000},
      {5 * kS, true, 500'000'000}},
     1,
     1'500'000'000},
    {"ErrorOfOneMillisecondOver100sGivesSlope100",
     TwoPoints(1'000'000),
     500'000'000,
     100,
     {{kSecond + 10 * kS, false, 500'000'000 + 100'000}, {kSecond, false, 500'000'000}},
     2,
     1'500'000'000},
    {"ErrorOf1000nsOver100sTruncatesToSlope0", TwoPoints(1'000), 500'000'000, 0, {}, 2, 1'500'000'000},
    {"ErrorBeyondElapsedClampsTo1e7", TwoPoints(100 * kS + 1), 500'000'000, 10'000'000, {}, 2, 1'500'000'000},
    {"ErrorBelowMinusElapsedClampsToMinus1e7",
     TwoPoints(-static_cast<int64_t>(100 * kS) - 1),
     500'000'000,
     -10'000'000,
     {{kSecond + 1 * kS, false, 500'000'000 - 1'000'000'000}},
     2,
     1'500'000'000},
    {"SameSensorCoreTimeGivesSlope0",
     {{1 * kS, 1'500'000'000}, {2 * kS, 1'500'000'000}},
     500'000'000,
     0,
     {},
     2,
     1'500'000'000},
    {"SegmentStopsChangingAfter300s",
     TwoPoints(1'000'000),
     500'000'000,
     100,
     {{kSecond + 300 * kS, false, 500'000'000 + 3'000'000},
      {kSecond + 400 * kS, false, 500'000'000 + 3'000'000},
      {TwoPoints(1'000'000)[1].android_ns + 400 * kS, true, 500'000'000 + 3'000'000}},
     2,
     1'500'000'000},
    {"PointOlderThanNewestGivesSlope0",
     {TwoPoints(1'000'000)[0], TwoPoints(1'000'000)[1], {40 * kS, 50 * kS}},
     500'000'000 - 515'000,  // the newest segment extended back 51.5 s at slope 100
     0,
     {},
     3,
     1'500'000'000},
    {"SeventhPointEvictsOldest", SevenPoints(), 500'000'000, 0, {{0, false, 500'000'000}}, 6, 2 * kS},
    // A steep segment extended far back overflows the product; it saturates.
    {"FarBackPredictionSaturates",
     {{5'000'000'000'000'000'000, 5'000'000'000'000'000'000},
      {5'000'000'000'000'000'000 + 300 * kS, 5'000'000'000'000'000'000 + 100 * kS},
      {0, 0}},
     kI64Max / 10'000'000,
     0,
     {},
     3,
     5'000'000'000'000'000'000},
    // A point 2^63 ns or more ahead of the newest is 300 s ahead, not behind: it steers.
    {"PointBeyondTwoTo63AheadIsCappedAt300s",
     {{0, 0}, {(uint64_t{1} << 63) + 100 * kS - 1'000'000, (uint64_t{1} << 63) + 100 * kS}},
     0,
     33,  // 1 ms over 300 s
     {{(uint64_t{1} << 63) + 400 * kS, false, 990'000}},
     2,
     0},
    // A base near the top of the range plus a rising segment saturates instead of wrapping.
    {"OffsetNearRangeEndSaturates",
     {{100 * kS, static_cast<uint64_t>(kI64Max) - 100 * kS}, {0, static_cast<uint64_t>(kI64Max)}},
     kI64Max - 200 * kS,
     10'000'000,
     {{static_cast<uint64_t>(kI64Max) + 400 * kS, false, kI64Max}},
     2,
     static_cast<uint64_t>(kI64Max) - 100 * kS},
};

class TimeSyncModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(TimeSyncModelTest, Model) {
  const ModelCase& c = GetParam();
  OrvTimeSyncHistory history;
  OrvTimeSyncPoint point{};
  for (const Point& p : c.points) {
    // point is overwritten by each call, so after the loop it describes the last one added.
    ASSERT_EQ(history.Add(p.android_ns, p.sensor_core_ns, &point), kOrvErrNone);
  }
  ASSERT_NE(history.newest(), nullptr);
  EXPECT_EQ(point.base, c.newest_base);
  EXPECT_EQ(point.slope, c.newest_slope);
  // The values handed back and those stored in the history must agree, as later offsets come from
  // the stored ones.
  EXPECT_EQ(history.newest()->base_, c.newest_base);
  EXPECT_EQ(history.newest()->slope_, c.newest_slope);
  // Subtracting unsigned values and then casting gives the signed difference even when the Android
  // time is the larger one.
  EXPECT_EQ(point.measured, static_cast<int64_t>(c.points.back().sensor_core_ns - c.points.back().android_ns));
  for (const Query& q : c.queries) {
    EXPECT_EQ(history.Offset(q.t, q.t_is_android_time), q.offset)
        << "t " << q.t << (q.t_is_android_time ? " (AP)" : " (sensor core)");
  }
  EXPECT_EQ(history.size(), c.size);
  const TimeSyncInfo* oldest = history.newest();
  // Walks to the oldest entry to show which point was dropped: after seven points it is the one at
  // 2 s.
  while (oldest->older() != nullptr) {
    oldest = oldest->older();
  }
  EXPECT_EQ(oldest->sensor_core_ns_, c.oldest_sensor_core_ns);
}

// The case names become part of the test names, so they have to be unique and consist of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, TimeSyncModelTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

TEST(TimeSyncHistoryTest, EmptyHistoryGivesOffset0) {
  OrvTimeSyncHistory history;
  EXPECT_EQ(history.Offset(123, false), 0);
  EXPECT_EQ(history.Offset(123, true), 0);
}

// A point whose entry cannot be allocated is lost, while the full history keeps all six.
TEST(TimeSyncHistoryTest, FailedEntryKeepsOtherEntries) {
  test::LogCapture log;
  OrvTimeSyncHistory history;
  OrvTimeSyncPoint point{};
  for (const Point& p : SevenPoints()) {
    // Stops after six points, which fills the history without evicting anything.
    if (p.sensor_core_ns == 7 * kS) {
      break;
    }
    ASSERT_EQ(history.Add(p.android_ns, p.sensor_core_ns, &point), kOrvErrNone);
  }
  compat::FailAllocAfter(0);
  // Adding to a full history means dropping the oldest entry. That must not happen before the new
  // entry has been obtained, or a failure would cost a point.
  EXPECT_EQ(history.Add(7 * kS, 8 * kS, &point), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  // The measured offset, 8 s - 7 s, is reported even though the point itself was not stored.
  EXPECT_EQ(point.measured, static_cast<int64_t>(1 * kS));
  EXPECT_EQ(history.size(), 6u);
  EXPECT_EQ(history.newest()->sensor_core_ns_, 6 * kS);
  EXPECT_EQ(log.Count("Failed to create a new_time_sync_info."), 1);
}

}  // namespace
}  // namespace orv
