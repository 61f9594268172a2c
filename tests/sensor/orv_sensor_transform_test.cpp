/*
 * Checks how sensor samples are corrected: each transform subtracts an offset and multiplies by a
 * matrix, first as a bare object, then as the three levels a sensor holds. The sensor tests
 * register a fake polling sensor, change a level through direct calls or registry properties, and
 * compare the stored state, the configuration events, the log lines and the corrected samples.
 * Registry changes are handled on the request worker, so those tests wait for a result or post a
 * task behind the pending work before they look. Allocation failures, refused arguments and
 * changes of the sensor list are covered too, mostly by checking that no half-made state stays
 * behind.
 */
#include "sensor/orv_sensor_transform.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/sensor/orv_transform_events.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// --- the transform on its own ---

struct TransformCase {
  const char* what;
  int dim;
  // Row by row, `dim` x `dim` entries with no padding for smaller dimensions.
  std::vector<float> matrix;
  std::vector<float> offset;
  std::array<float, 3> in;
  // Compared for the first `dim` entries; the rest is filler.
  std::array<float, 3> out;
};

// Each output is a matrix row times (input - offset). In the swap case (11, 22, 33) less (1, 2, 3)
// is (10, 20, 30); row 0 picks 20, row 1 picks 10 and row 2 gives -30. The full matrix pins the
// storage order: its row sums are 6, 15 and 24, while reading it by columns would give 12, 15 and
// 18.
TEST(OrvSensorTransformTest, MapsInputMinusOffsetThroughTheMatrix) {
  const TransformCase cases[] = {
      {"identity removes the offsets", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
      {"swap x and y, negate z", 3, {0, 1, 0, 1, 0, 0, 0, 0, -1}, {1, 2, 3}, {11, 22, 33}, {20, 10, -30}},
      {"full matrix", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 0}, {1, 1, 1}, {6, 15, 24}},
      {"two values", 2, {2, 0, 0, 0.5f}, {1, 1}, {3, 5, 7}, {4, 2, 0}},
      {"one value scales", 1, {2}, {0.5f}, {1.5f, 7, 7}, {2, 0, 0}},
  };
  for (const TransformCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Built with the dimension that Set gets, so this test stays clear of the rebuild path, which
    // has its own test below.
    OrvSensorTransform t(c.dim);
    ASSERT_EQ(t.Set(c.dim, c.matrix.data(), c.offset.data(), 2), kOrvErrNone);
    EXPECT_EQ(t.dim(), c.dim);
    EXPECT_EQ(t.accuracy(), 2u);
    // 9 is no case's expected result, so an entry that still holds it was not written.
    std::array<float, 3> out = {9, 9, 9};
    t.Transform(c.in.data(), out.data());
    // Values past the dimension are not written.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(out[i], i < c.dim ? c.out[i] : 9) << "value " << i;
    }
    // In place gives the same.
    std::array<float, 3> io = c.in;
    // The inputs have to be read before the outputs overwrite them. In the swap case x becomes 20
    // first; if row 1 then read that new x, it would give 20 - 1 = 19 instead of 10.
    t.Transform(io.data(), io.data());
    for (int i = 0; i < c.dim; ++i) {
      EXPECT_FLOAT_EQ(io[i], c.out[i]) << "value " << i << " in place";
    }
  }
}

// A dimension over 3 is not an error for Set: it returns kOrvErrNone, logs, and leaves dimension
// 0. A caller that must know whether values were taken has to look at dim().
TEST(OrvSensorTransformTest, AnEmptyTransformWritesNothing) {
  // Large enough for dimension 4, but dimension 100 would mean 10000 matrix entries, so Set has to
  // turn it down before it copies from the arrays.
  const float matrix[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const float offset[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    int dim;
    // Null where the case makes no claim about the log.
    const char* log;
  } const cases[] = {
      {"dimension 0", 0, nullptr},
      {"dimension 4", 4, "Dim: 4 is over the size 3."},
      {"dimension 100", 100, "Dim: 100 is over the size 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    OrvSensorTransform t(0);
    EXPECT_EQ(t.Set(c.dim, matrix, offset, 1), kOrvErrNone);
    EXPECT_EQ(t.dim(), 0);
    EXPECT_EQ(t.matrix(), nullptr);
    EXPECT_EQ(t.offset(), nullptr);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
    const float in[3] = {1, 2, 3};
    // Distinct marks, different from the input, so that both a write and a plain copy of the input
    // would show.
    float out[3] = {7, 8, 9};
    t.Transform(in, out);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
    EXPECT_EQ(out[2], 9);
  }
}

// Storage follows the dimension: Set with the current dimension reuses it without a log line, and
// any other accepted dimension replaces it.
TEST(OrvSensorTransformTest, ADimensionChangeRebuildsTheStorage) {
  const float m3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float o3[3] = {1, 1, 1};
  const float m1[1] = {3};
  const float o1[1] = {2};
  OrvSensorTransform t(3);
  test::LogCapture log;
  ASSERT_EQ(t.Set(3, m3, o3, 0), kOrvErrNone);
  EXPECT_EQ(log.CountContaining("is different than original"), 0);
  ASSERT_EQ(t.Set(1, m1, o1, 0), kOrvErrNone);
  EXPECT_EQ(log.Count("Dimension: 1 is different than original: 3"), 1);
  EXPECT_EQ(t.dim(), 1);
  EXPECT_EQ(t.matrix()[0], 3);
  EXPECT_EQ(t.offset()[0], 2);
  // A single float serves as input and output, so dimension 1 must touch exactly one value: (5 -
  // 2) x 3 = 9.
  float v = 5;
  t.Transform(&v, &v);
  EXPECT_FLOAT_EQ(v, 9);

  // Growing again from an emptied transform.
  ASSERT_EQ(t.Set(4, m3, o3, 0), kOrvErrNone);
  // The arrays passed here hold 9 and 3 entries, too few for dimension 4; this works because the
  // dimension is judged before they are read.
  EXPECT_EQ(t.dim(), 0);
  ASSERT_EQ(t.Set(3, m3, o3, 0), kOrvErrNone);
  EXPECT_EQ(t.dim(), 3);
  EXPECT_EQ(t.offset()[2], 1);
}

// Unlike a dimension that is too large, a negative one returns an error. Both end the same way,
// though: the transform held before is gone, not kept.
TEST(OrvSensorTransformTest, ANegativeDimensionIsRefused) {
  const float m[1] = {1};
  OrvSensorTransform t(1);
  ASSERT_EQ(t.Set(1, m, m, 0), kOrvErrNone);
  test::LogCapture log;
  EXPECT_EQ(t.Set(-1, m, m, 0), kOrvErrInvalidArg);
  EXPECT_EQ(log.Count("Invalid transform dimension -1."), 1);
  EXPECT_EQ(t.dim(), 0);
  EXPECT_EQ(t.matrix(), nullptr);
}

TEST(OrvSensorTransformTest, StorageThatCannotBeHadLeavesTheTransformEmpty) {
  const float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float o[3] = {0, 0, 0};
  // Starts at another dimension so that Set(3, ...) has to allocate, which gives the failure below
  // something to hit.
  OrvSensorTransform t(1);
  // 9 + 2 x 3 floats.
  test::ExpectAllocFailures(
      {{0, "Failed to allocate 60 bytes for transform matrix."}}, [&] { return t.Set(3, m, o, 0); },
      [&] {
        // Dimension and matrix pointer go to empty together; a dimension of 3 left beside a null
        // matrix would make the next Transform read through null.
        EXPECT_EQ(t.dim(), 0);
        EXPECT_EQ(t.matrix(), nullptr);
      });
  // The next Set builds it.
  EXPECT_EQ(t.Set(3, m, o, 0), kOrvErrNone);
  EXPECT_EQ(t.dim(), 3);
}

// --- a sensor's transforms ---

using test::OrvFakePollingSensor;
using test::TransformEvents;

// A polling sensor with the resolution and max range a test needs.
class CalSensor : public OrvFakePollingSensor {
 public:
  // The defaults matter to the tests: a max range of 20 puts the limit for calibration offsets at
  // 40, and a nonzero resolution keeps requantization on.
  explicit CalSensor(uint64_t values = 3, float resolution = 0.01f, float max_range = 20)
      : OrvFakePollingSensor(values) {
    resolution_ = resolution;
    max_range_ = max_range;
  }
  // Changes the field alone. The rounding step derived from it moves when
  // UpdateRequantizeResolution runs.
  void SetResolution(float r) { resolution_ = r; }
};

class SensorTransformTest : public test::SensorTest {
 protected:
  static refcount::reffed_ptr<CalSensor> NewSensor(uint64_t values = 3, float resolution = 0.01f,
                                                   float max_range = 20) {
    return refcount::reffed_ptr<CalSensor>(new CalSensor(values, resolution, max_range), refcount::kAdoptRef);
  }
  // Init and AddSensor with the node at `path` (none for null).
  static refcount::reffed_ptr<CalSensor> AddSensor(const char* path, uint64_t values = 3) {
    return AddFake(path, NewSensor(values));
  }
};

// With this matrix a transform is just input - offset, which keeps expected values easy to work
// out by hand.
const float kIdentity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Two kinds of refusal differ in what the caller sees. A level past the last one returns
// kOrvErrOutOfRange; an offset beyond twice the max range returns kOrvErrNone, yet installs
// nothing and sends no event. The limit of 2 x 20 = 40 itself is still accepted, in both signs.
TEST_F(SensorTransformTest, SetTransformChecksLevelAndOffsets) {
  auto s = AddSensor(nullptr);
  TransformEvents events(s.get());
  struct Case {
    const char* what;
    // A plain number, because the first cases need values that are not levels.
    uint32_t level;
    std::vector<float> offset;
    OrvErr err;
    bool installed;
    const char* log;
  } const cases[] = {
      {"level 3", 3, {0, 0, 0}, kOrvErrOutOfRange, false, "Transform level 3 out of range."},
      {"level 7", 7, {0, 0, 0}, kOrvErrOutOfRange, false, "Transform level 7 out of range."},
      {"twice the max range", 0, {40, -40, 0}, kOrvErrNone, true, nullptr},
      {"beyond twice the max range",
       1,
       {0, 40.5f, 0},
       kOrvErrNone,
       false,
       "fake polling: Bad calibration data: level 1, dim 1/3 offset 40.500000"},
      {"negative beyond",
       2,
       {-41, 0, 0},
       kOrvErrNone,
       false,
       "fake polling: Bad calibration data: level 2, dim 0/3 offset -41.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    // Events pile up over the cases, so each case compares with the count just before its call.
    // Reading the count straight after the call also relies on the event being delivered before
    // SetTransform returns.
    size_t before = events.Count();
    EXPECT_EQ(s->SetTransform(static_cast<OrvSensorTransformLevel>(c.level), 3, kIdentity3, c.offset.data(), 1), c.err);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
    EXPECT_EQ(events.Count(), before + (c.installed ? 1 : 0));
    // GetTransform refuses the other levels, and the helper would report that as a test failure.
    // The valid cases use levels 0, 1 and 2 once each, so a refused offset is checked against a
    // level that was empty before.
    if (c.level < kOrvSensorTransformLevelCount) {
      auto t = test::Transform(s.get(), static_cast<OrvSensorTransformLevel>(c.level));
      EXPECT_EQ(t.present, c.installed);
      if (c.installed) {
        EXPECT_EQ(test::Offsets(t), c.offset);
        EXPECT_EQ(test::Matrix(t), std::vector<float>(kIdentity3, kIdentity3 + 9));
        EXPECT_EQ(t.accuracy, 1u);
        auto e = events.Events().back();
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.dim, 3);
        EXPECT_EQ(e.offset, c.offset);
        EXPECT_EQ(e.matrix, std::vector<float>(kIdentity3, kIdentity3 + 9));
      }
    }
  }
  OrvSensor::TransformState state{};
  EXPECT_EQ(s->GetTransform(static_cast<OrvSensorTransformLevel>(3), &state), kOrvErrOutOfRange);
  s->Deinit();
}

// The same rebuild as on the bare transform, reached through a level: the second SetTransform
// works on the object the level already holds, which is why the dimension message appears.
TEST_F(SensorTransformTest, ADimensionChangeOfALevelRebuildsIt) {
  auto s = AddSensor(nullptr);
  const float o3[3] = {1, 2, 3};
  const float m1[1] = {2};
  const float o1[1] = {0.5f};
  test::LogCapture log;
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelMagChargingCurrent, 3, kIdentity3, o3, 0), kOrvErrNone);
  EXPECT_EQ(log.CountContaining("is different than original"), 0);
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelMagChargingCurrent, 1, m1, o1, 0), kOrvErrNone);
  EXPECT_EQ(log.Count("Dimension: 1 is different than original: 3"), 1);
  auto t = test::Transform(s.get(), kOrvSensorTransformLevelMagChargingCurrent);
  EXPECT_EQ(t.dim, 1);
  EXPECT_EQ(test::Matrix(t), std::vector<float>{2});
  EXPECT_EQ(test::Offsets(t), std::vector<float>{0.5f});
  s->Deinit();
}

// A dimension above 3 (which request 17 lets a peer send) installs nothing and copies nothing:
// the level ends with an empty transform and no event goes out.
TEST_F(SensorTransformTest, ADimensionAboveThreeEndsEmptyWithoutEvent) {
  auto s = AddSensor(nullptr);
  TransformEvents events(s.get());
  float const matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float const offset[4] = {1, 2, 3, 4};
  // On an empty level, and on one that held a transform.
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelRuntimeCal, 3, kIdentity3, offset, 0), kOrvErrNone);
  ASSERT_EQ(events.Count(), 1u);
  // The factory level is still empty here, while the runtime level holds the transform set above.
  for (auto level : {kOrvSensorTransformLevelFactoryCal, kOrvSensorTransformLevelRuntimeCal}) {
    SCOPED_TRACE(level);
    test::LogCapture log;
    EXPECT_EQ(s->SetTransform(level, 4, matrix, offset, 2), kOrvErrNone);
    EXPECT_EQ(log.Count("Dim: 4 is over the size 3."), 1);
    auto t = test::Transform(s.get(), level);
    // Present with dimension 0 is a state of its own: the level has a transform object that does
    // nothing. After ClearTransform the level is not present at all.
    EXPECT_TRUE(t.present);
    EXPECT_EQ(t.dim, 0);
  }
  // The one event is from the valid SetTransform at the start.
  EXPECT_EQ(events.Count(), 1u);
  // An empty transform passes the values through.
  OrvSampleEvent sample{{5, 6, 7}, 3, 1, 3};
  s->ApplyTransforms(3, &sample, 1);
  EXPECT_EQ(sample.values[0], 5);
  EXPECT_EQ(sample.values[2], 7);
  s->Deinit();
}

// Clearing announces itself even when there was nothing to clear, so a listener may receive
// dimension 0 for a level it never saw filled.
TEST_F(SensorTransformTest, AClearAlwaysAnnouncesDimensionZero) {
  auto s = AddSensor(nullptr);
  TransformEvents events(s.get());
  const float o3[3] = {1, 2, 3};
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, kIdentity3, o3, 2), kOrvErrNone);
  EXPECT_EQ(s->ClearTransform(kOrvSensorTransformLevelFactoryCal), kOrvErrNone);
  EXPECT_FALSE(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present);
  // A level that never held a transform.
  EXPECT_EQ(s->ClearTransform(kOrvSensorTransformLevelRuntimeCal), kOrvErrNone);
  // Refused before any announcement, which is why three events are expected below and not four.
  EXPECT_EQ(s->ClearTransform(static_cast<OrvSensorTransformLevel>(3)), kOrvErrOutOfRange);
  auto e = events.Events();
  ASSERT_EQ(e.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(e[i].dim, 0);
    EXPECT_TRUE(e[i].matrix.empty());
    EXPECT_TRUE(e[i].offset.empty());
    EXPECT_EQ(e[i].accuracy, 0u);
  }
  EXPECT_EQ(e[1].level, 0u);
  EXPECT_EQ(e[2].level, 2u);
  // A set of dimension 0 installs the empty transform and announces it.
  const float none[1] = {0};
  EXPECT_EQ(s->SetTransform(kOrvSensorTransformLevelMagChargingCurrent, 0, none, none, 0), kOrvErrNone);
  // Dimension 0 and dimension 4 both leave an empty transform present, but only dimension 0, being
  // a valid request, sends an event.
  EXPECT_TRUE(test::Transform(s.get(), kOrvSensorTransformLevelMagChargingCurrent).present);
  ASSERT_EQ(events.Count(), 4u);
  EXPECT_EQ(events.Events().back().dim, 0);
  s->Deinit();
}

// The number in each pair names the allocation that fails, counted from 0 within the call. The
// message shows which step was hit, and the last callback checks what that step left behind.
TEST_F(SensorTransformTest, WithoutMemoryNothingIsInstalledOrAnnounced) {
  auto s = AddSensor(nullptr);
  TransformEvents events(s.get());
  const float o3[3] = {1, 2, 3};
  // The transform object, then its storage of 9 + 2 x 3 floats.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV sensor sample transform."},
       {1, "Failed to allocate 60 bytes for transform matrix."}},
      [&] { return s->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, kIdentity3, o3, 0); },
      [&] {
        // Holds for both failures: when the object exists but its storage does not, the object is
        // not left on the level.
        EXPECT_FALSE(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present);
        EXPECT_EQ(events.Count(), 0u);
      });
  // The event and its two copies: the dispatch fails and sends nothing.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV transform configuration event."},
       {1, "Failed to create ORV transform configuration event matrix of dimension 3."},
       {2, "Failed to create ORV transform configuration event offset of dimension 3."}},
      [&] {
        // Called directly so that the count starts with the event's own allocations; through
        // SetTransform the transform object and its storage would come first.
        return OrvSensorTransformConfigEvent::DispatchEvent(s.get(), kOrvSensorTransformLevelFactoryCal, 3, kIdentity3,
                                                            o3, 0, 1);
      },
      [&] { EXPECT_EQ(events.Count(), 0u); });
  // A clear whose event cannot be made still clears.
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, kIdentity3, o3, 0), kOrvErrNone);
  test::ExpectAllocFailures({{0, "Failed to create a ORV transform configuration event."}},
                            [&] { return s->ClearTransform(kOrvSensorTransformLevelFactoryCal); });
  EXPECT_FALSE(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present);
  s->Deinit();
}

// A reporter at level n gets levels 0 to n applied one after the other, each working on the
// previous result. Level -1 gets raw values, and a number above the last level gets everything.
TEST_F(SensorTransformTest, ReportersApplyTheLevelsUpToTheirOwnInOrder) {
  auto s = AddSensor(nullptr);
  s->SetResolution(0);  // no requantization here
  // The factor 2 makes the order visible: z = 5 gives (5 - 1) x 2 - 1 = 7, while level 1 before
  // level 0 would give (5 - 1 - 1) x 2 = 6.
  const float scale2[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  const float o0[3] = {1, 1, 1};
  const float o1[3] = {0, 0, 1};
  const float o2[3] = {0, 10, 0};
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, scale2, o0, 3), kOrvErrNone);
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelMagChargingCurrent, 3, kIdentity3, o1, 0), kOrvErrNone);
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelRuntimeCal, 3, kIdentity3, o2, 2), kOrvErrNone);
  // Accuracy 0 counts as unknown, and otherwise the lowest value wins. The levels carry 3, 0 and
  // 2: a sample with 0 takes 3 at level 0, level 1 does not pull a 3 down to 0, and level 2 lowers
  // 3 to 2, while a sample that came with 1 keeps it.
  struct Case {
    int32_t level;
    OrvSampleAccuracy accuracy_in;
    std::array<float, 3> out;
    OrvSampleAccuracy accuracy_out;
  } const cases[] = {
      // (3, 4, 5): level 0 gives (4, 6, 8), level 1 (4, 6, 7), level 2 (4, -4, 7).
      {-1, 3, {3, 4, 5}, 3}, {0, 0, {4, 6, 8}, 3},  {0, 1, {4, 6, 8}, 1},    {1, 3, {4, 6, 7}, 3},
      {2, 3, {4, -4, 7}, 2}, {3, 0, {4, -4, 7}, 2}, {100, 1, {4, -4, 7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Two samples, since the whole batch must be corrected, with four values each, one more than
    // the transforms cover.
    OrvSampleEvent samples[2] = {{{3, 4, 5, 9}, 4, 1, c.accuracy_in}, {{3, 4, 5, 9}, 4, 2, c.accuracy_in}};
    s->ApplyTransforms(c.level, samples, 2);
    for (const OrvSampleEvent& sample : samples) {
      for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(sample.values[i], c.out[i]) << i;
      EXPECT_EQ(sample.values[3], 9);  // beyond the transforms' dimension
      EXPECT_EQ(sample.accuracy, c.accuracy_out);
    }
  }
  s->Deinit();
}

// The step is resolution / 8, here 4 / 8 = 0.5. Requantization of a sample depends on two things,
// a transform on level 0 and a nonzero resolution, and the test switches each of them in turn.
TEST_F(SensorTransformTest, RequantizationRoundsToAnEighthOfTheResolution) {
  auto s = AddFake<CalSensor>(nullptr, NewSensor(3, 4.0f));
  EXPECT_FLOAT_EQ(s->requantize_step(), 0.5f);
  struct Case {
    // Values go to the nearest multiple of 0.5, with ties to the even multiple: 1.3 is 2.6 steps
    // and becomes 3 (1.5); 1.25 is 2.5 steps and becomes 2 (1.0); 0.75 is 1.5 steps and also
    // becomes 2 (1.0); -0.3 is -0.6 steps and becomes -1 (-0.5).
    float in, out;
  } const cases[] = {{1.3f, 1.5f}, {1.25f, 1.0f}, {0.75f, 1.0f}, {-0.3f, -0.5f}, {2.0f, 2.0f}};
  auto batch = [&] {
    OrvSampleEvent e{};
    // More values than the transform's three dimensions, to show that rounding follows the
    // sample's own count.
    e.value_count = 5;
    for (int i = 0; i < 5; ++i) e.values[i] = cases[i].in;
    return e;
  };
  // Without a level-0 transform nothing changes.
  OrvSampleEvent e = batch();
  s->UpdateRequantizeData(&e);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.values[i], cases[i].in) << i;
  // The single value form ignores the transforms.
  for (const auto& c : cases) {
    float v = c.in;
    s->RequantizeCalibratedReading(&v);
    EXPECT_FLOAT_EQ(v, c.out) << c.in;
  }
  const float zero[3] = {0, 0, 0};
  // Identity and zero offsets change no value; the mere presence of the transform is what turns
  // rounding on.
  ASSERT_EQ(s->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, kIdentity3, zero, 0), kOrvErrNone);
  e = batch();
  s->UpdateRequantizeData(&e);
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(e.values[i], cases[i].out) << i;
  // The reporters' path requantizes after the factory transform.
  e = batch();
  s->ApplyTransforms(0, &e, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(e.values[i], cases[i].out) << i;
  // A new resolution takes effect with UpdateRequantizeResolution; 0 keeps the step but turns
  // requantization off.
  s->SetResolution(8.0f);
  s->UpdateRequantizeResolution();
  EXPECT_FLOAT_EQ(s->requantize_step(), 1.0f);
  s->SetResolution(0);
  s->UpdateRequantizeResolution();
  // The old step stays although rounding is off, so requantize_step() does not tell whether
  // samples are being rounded.
  EXPECT_FLOAT_EQ(s->requantize_step(), 1.0f);
  e = batch();
  s->UpdateRequantizeData(&e);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.values[i], cases[i].in) << i;
  s->Deinit();
}

// --- orientation ---

TEST_F(SensorTransformTest, OrientationMapsAreCheckedBeforeTheyReplaceTheOldOne) {
  auto s = AddSensor(nullptr);
  // Entry i names the input that goes to output i, counted from 1, and a minus sign negates it.
  // Counting from 1 is what makes 0 invalid: it could not carry a sign.
  const int good[3] = {2, -1, 3};
  ASSERT_EQ(s->SetOrientationTransform(good, 3, false), kOrvErrNone);
  struct Case {
    const char* what;
    std::vector<int> map;
    const char* log;
  } const cases[] = {
      {"too short", {1, 2}, "Orientation transform dimension 2 does not match the sensor  sample data count 3."},
      {"too long", {1, 2, 3, 1}, "Orientation transform dimension 4 does not match the sensor  sample data count 3."},
      {"zero entry", {1, 0, 3}, "Invalid orientation transform index 0."},
      {"beyond", {1, 4, 3}, "Invalid orientation transform index 4."},
      {"beyond negated", {-4, 2, 3}, "Invalid orientation transform index -4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    // The refusals share one error code, so the log line is what shows which check caught the map.
    EXPECT_EQ(s->SetOrientationTransform(c.map.data(), static_cast<int>(c.map.size()), false), kOrvErrInvalidArg);
    EXPECT_EQ(log.Count(c.log), 1);
  }
  // The good map is still in place: (x, y, z) becomes (y, -x, z).
  const float in[3] = {1, 2, 3};
  float out[3] = {};
  // Proves that a map is checked in full before it is stored: in {1, 0, 3} and {1, 4, 3} the first
  // entry is valid, and storing entry by entry would already have damaged the old map.
  s->ApplyAxisMap(in, out, 3);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[2], 3);
  // The additional orientation map is separate and applied in place.
  const int extra[3] = {-3, 1, 2};
  ASSERT_EQ(s->SetOrientationTransform(extra, 3, true), kOrvErrNone);
  float v[3] = {1, 2, 3};
  // Needs a copy of the input, as one array is both source and target: output 0 becomes -3, and
  // output 1 must still get the old value 1 from there.
  s->ApplyAdditionalOrientation(v, 3);
  EXPECT_EQ(v[0], -3);
  EXPECT_EQ(v[1], 1);
  EXPECT_EQ(v[2], 2);
  s->Deinit();
}

TEST_F(SensorTransformTest, AnAxisMapNeverReadsPastTheValuesGiven) {
  auto s = AddSensor(nullptr);
  // Without a map the values are copied.
  const float in[3] = {1, 2, 3};
  float out[3] = {};
  s->ApplyAxisMap(in, out, 3);
  EXPECT_EQ(out[2], 3);
  const int map[3] = {3, 1, -2};
  ASSERT_EQ(s->SetOrientationTransform(map, 3, false), kOrvErrNone);
  // Two values: entry 3 names a value that is not there, so value 0 stays.
  float two[2] = {};
  // The input really has a third value, so reading beyond the count of 2 would show up as a 3 in
  // the result. Entry 1 is within the count and copies value 0, hence 1 and 1.
  s->ApplyAxisMap(in, two, 2);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 1);
  s->Deinit();
}

TEST_F(SensorTransformTest, OrientationFromTheRegistry) {
  LoadScript("+/dev/imu\naxis=3 -2 1\nbad=1 x 3\nshort=2 1\n");
  auto s = AddSensor("/dev/imu");
  auto node = Node("/dev/imu");
  // A property that does not exist is no error and leaves the sensor as it was.
  EXPECT_EQ(s->UpdateOrientationFromRegistry(node.get(), "missing", false), kOrvErrNone);
  const float in[3] = {1, 2, 3};
  float out[3] = {};
  s->ApplyAxisMap(in, out, 3);
  EXPECT_EQ(out[0], 1);  // still no map
  // Text that cannot be read as a map gives kOrvErrInvalidData, and so does the short one below,
  // although SetOrientationTransform answers a zero entry with kOrvErrInvalidArg.
  EXPECT_EQ(s->UpdateOrientationFromRegistry(node.get(), "bad", false), kOrvErrInvalidData);
  // Unread entries are 0, which no map may hold.
  EXPECT_EQ(s->UpdateOrientationFromRegistry(node.get(), "short", false), kOrvErrInvalidData);
  EXPECT_EQ(s->UpdateOrientationFromRegistry(node.get(), "axis", false), kOrvErrNone);
  s->ApplyAxisMap(in, out, 3);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 1);
  s->Deinit();
}

// --- factory calibration ---

bool HasOffsets(OrvSensor* s, OrvSensorTransformLevel level, std::vector<float> const& offsets) {
  auto t = test::Transform(s, level);
  // The vectors also differ when the dimension does, because Offsets takes its length from the
  // transform.
  return t.present && test::Offsets(t) == offsets;
}

TEST_F(SensorTransformTest, TheFactoryNodeInstallsAndClearsLevelZeroLive) {
  LoadScript("+/dev/accel\n");
  auto s = AddSensor("/dev/accel");
  EXPECT_FALSE(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present);
  // The node appears with its transform.
  LoadScript("+/fac_cal/dev/accel\nfac_cal_transform=2 0 0 0 2 0 0 0 2 1 2 3\n");
  // The property lists the matrix row by row and then the offsets, nine plus three numbers here.
  // It is applied on another thread, so the test has to wait.
  ASSERT_TRUE(test::WaitUntil([&] { return HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, {1, 2, 3}); }));
  EXPECT_EQ(test::Matrix(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal)),
            (std::vector<float>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  // A change of the property is followed.
  auto node = Node("/fac_cal/dev/accel");
  // The last argument announces the change. With false the value is stored silently, which the
  // next test makes use of.
  ASSERT_EQ(node->SetProp("fac_cal_transform", "1 0 0 0 1 0 0 0 1 4 5 6", true), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, {4, 5, 6}); }));
  // Removing it, then changing another property of the node, leaves no factory transform.
  node->RemoveProp("fac_cal_transform");
  ASSERT_EQ(node->SetProp("other", "1", true), kOrvErrNone);
  // The sensor's own node has no transform either, so there is nothing to fall back to and the
  // level ends up absent.
  EXPECT_TRUE(test::WaitUntil([&] { return !test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present; }));
  s->Deinit();
}

// Works with a tripwire: the node silently gets offsets 2 2 2 while the sensor still uses 1 1 1.
// Any reread caused by an unrelated change would install the new value and be noticed.
TEST_F(SensorTransformTest, OnlyTheFactoryNodeAndItsAncestorsAreFollowed) {
  LoadScript("+/dev/accel\n+/fac_cal/dev/accel\nfac_cal_transform=1 0 0 0 1 0 0 0 1 1 1 1\n");
  auto s = AddSensor("/dev/accel");
  // Checked without waiting, since calibration that is already in the registry is applied by the
  // time the sensor has been added.
  ASSERT_TRUE(HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, {1, 1, 1}));
  // A new value that no event announces ...
  auto own = Node("/fac_cal/dev/accel");
  ASSERT_EQ(own->SetProp("fac_cal_transform", "1 0 0 0 1 0 0 0 1 2 2 2", false), kOrvErrNone);
  // ... is not read for a node or property below the factory node, a property of an ancestor,
  // or a node whose path only starts like it.
  LoadScript("+/fac_cal/dev/accel/sub\nx=1\n+/fac_cal/dev/acc\nx=1\n+/fac_cal/dev/accel2\nx=1\n");
  ASSERT_EQ(Node("/fac_cal/dev/accel/sub")->SetProp("y", "2", true), kOrvErrNone);
  ASSERT_EQ(Node("/fac_cal/dev")->SetProp("y", "2", true), kOrvErrNone);
  // The registry calls run on the request worker in order; this one runs after them.
  ASSERT_TRUE(test::RunOnWorker(s->request_worker().get(), [] {}));
  // That nothing happened cannot be waited for; the empty task above makes sure that the registry
  // calls are done first.
  EXPECT_TRUE(HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, {1, 1, 1}));
  // A change on the node itself is.
  ASSERT_EQ(own->SetProp("marker", "1", true), kOrvErrNone);
  // Changing `marker` rereads the node's calibration as a whole, which finally brings in the
  // silent value.
  ASSERT_TRUE(test::WaitUntil([&] { return HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, {2, 2, 2}); }));
  s->Deinit();
}

// A transform on the sensor's own node is the fallback. The gyro has no factory node and uses it
// at once; the mag has one whose text does not parse, so the error is logged and the 9s are used;
// the baro has two valid ones, and the factory node's 0.25 beats the 1.
TEST_F(SensorTransformTest, TheSensorsOwnNodeHoldsTheGoldenValues) {
  LoadScript(
      "+/dev/gyro\nfac_cal_transform=1 0 0 0 1 0 0 0 1 0.5 0.5 0.5\n"
      "+/dev/mag\nfac_cal_transform=1 0 0 0 1 0 0 0 1 9 9 9\n+/fac_cal/dev/mag\nfac_cal_transform=1 0 0 oops\n"
      "+/dev/baro\nfac_cal_transform=3 1\n+/fac_cal/dev/baro\nfac_cal_transform=2 0.25\n");
  struct Case {
    const char* path;
    // Fixes how many numbers the property needs: 9 + 3 for three values, 1 + 1 for one.
    uint64_t values;
    std::vector<float> offsets;
    std::vector<const char*> logs;
  } const cases[] = {
      {"/dev/gyro", 3, {0.5f, 0.5f, 0.5f}, {}},
      {"/dev/mag",
       3,
       {9, 9, 9},
       {"Failed to parse factory calibration transform for '/mag'.",
        "Failed to apply factory calibration with error 15, try golden value."}},
      // The factory node wins when it has a transform.
      {"/dev/baro", 1, {0.25f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Opened before the sensor is added, because the messages are written while it is being added.
    test::LogCapture log;
    auto s = AddSensor(c.path, c.values);
    EXPECT_TRUE(HasOffsets(s.get(), kOrvSensorTransformLevelFactoryCal, c.offsets));
    for (const char* line : c.logs) EXPECT_EQ(log.Count(line), 1) << line;
    s->Deinit();
  }
  // Unparsable golden values are only logged by Init.
  LoadScript("+/dev/bad\nfac_cal_transform=x\n");
  test::LogCapture log;
  auto s = AddSensor("/dev/bad");
  EXPECT_EQ(log.Count("Failed to apply golden value with error 15."), 1);
  EXPECT_EQ(log.Count("Failed to update factory calibration for sensor \"fake polling\"."), 1);
  EXPECT_FALSE(test::Transform(s.get(), kOrvSensorTransformLevelFactoryCal).present);
  // Called directly, the failure that Init just logs comes back to the caller.
  EXPECT_EQ(s->ReadAndApplyFactoryCalibration(nullptr, nullptr), kOrvErrInvalidData);
  s->Deinit();
}

// --- temperature compensation ---

// The temperature sensor the sensor uses, read on its request worker.
OrvSensor* TempSensorOf(OrvSensor* s) {
  OrvSensor* found = nullptr;
  // The task writes a local by reference, so this depends on RunOnWorker returning after the task
  // has run. If it reports failure, the result stays null.
  EXPECT_TRUE(test::RunOnWorker(s->request_worker().get(), [&] { found = s->temp_comp_sensor(); }));
  return found;
}

TEST_F(SensorTransformTest, ATemperatureSensorRegisteredLaterIsPickedUp) {
  LoadScript(
      "+/dev/accel\n+/dev/temp\n+/fac_cal/dev/accel\nfac_cal_transform=1 0 0 0 1 0 0 0 1 0 0 0\ntemp=25.5\n"
      "temp_sensitivity=0.1 0.2 0.3\n");
  test::LogCapture log;
  auto s = AddSensor("/dev/accel");
  // The node /dev/temp exists already, but no sensor is registered on it, and the node alone is
  // not enough.
  EXPECT_EQ(TempSensorOf(s.get()), nullptr);
  EXPECT_FLOAT_EQ(s->calibration_temperature(), 25.5f);
  EXPECT_FLOAT_EQ(s->temp_sensitivity()[2], 0.3f);
  // A sensor on another node changes nothing.
  auto other = AddSensor(nullptr, 1);
  EXPECT_EQ(TempSensorOf(s.get()), nullptr);
  // The sensor of the sibling "temp".
  auto temp = AddSensor("/dev/temp", 1);
  ASSERT_TRUE(test::WaitUntil([&] { return TempSensorOf(s.get()) == temp.get(); }));
  // Covers the time since the sensor was added: waiting for a temperature sensor that has yet to
  // come is not reported as a failure.
  EXPECT_EQ(log.CountContaining("Failed to find temperature sensor"), 0);
  // Removing the calibration temperature ends the compensation.
  Node("/fac_cal/dev/accel")->RemoveProp("temp");
  // The temperature sensor is still registered; without a calibration temperature the
  // accelerometer lets go of it.
  ASSERT_TRUE(test::WaitUntil([&] { return TempSensorOf(s.get()) == nullptr; }));
  // Set again, the sensor is found at once.
  ASSERT_EQ(Node("/fac_cal/dev/accel")->SetProp("temp", "20", true), kOrvErrNone);
  // No sensor was registered in between, so the lookup must also run when the property changes,
  // not just when the sensor list does.
  ASSERT_TRUE(test::WaitUntil([&] { return TempSensorOf(s.get()) == temp.get(); }));
  temp->Deinit();
  other->Deinit();
  s->Deinit();
}

// A sensor that tells when it is destroyed.
class WatchedSensor : public CalSensor {
 public:
  // The flag must outlive the sensor, whose last reference may be dropped later and on another
  // thread; that is also why it is atomic.
  explicit WatchedSensor(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~WatchedSensor() override { destroyed_->store(true); }

 private:
  std::atomic<bool>* destroyed_;
};

// While the temperature sensor is missing the sensor watches the sensor list; once it has left
// the sensor manager, no list change reaches it any more, not even its own removal's.
TEST_F(SensorTransformTest, ASensorStopsWatchingTheListWhenItGoes) {
  // The calibration data sits on the sensor's own node, and no temperature sensor exists, so the
  // sensor is still watching the list when it is removed.
  LoadScript("+/dev/accel\ntemp=20\ntemp_sensitivity=1 1 1\n");
  std::atomic<bool> destroyed{false};
  auto s =
      AddFake("/dev/accel", refcount::reffed_ptr<WatchedSensor>(new WatchedSensor(&destroyed), refcount::kAdoptRef));
  test::LogCapture log;
  s->Deinit();
  s = nullptr;
  // The destructor runs when the last reference is gone, so a list watch that kept holding the
  // sensor would make this wait fail.
  ASSERT_TRUE(test::WaitUntil([&] { return destroyed.load(); }));
  // Changes the sensor list once more, now that the watcher no longer exists.
  auto later = AddSensor(nullptr);
  // The request worker has run whatever was posted before this.
  ASSERT_TRUE(test::RunOnWorker(later->request_worker().get(), [] {}));
  EXPECT_EQ(log.CountContaining("Failed to find temperature sensor"), 0);
  later->Deinit();
}

TEST_F(SensorTransformTest, WithoutANodeThereIsNoTemperatureSensor) {
  auto s = AddSensor(nullptr);
  test::LogCapture log;
  // Without a registry node there is no sibling to look up, so the call returns an error and logs
  // it, unlike the quiet wait for a sensor that may still come.
  EXPECT_EQ(s->UpdateTempCompSensor(), kOrvErrNotFound);
  EXPECT_EQ(log.Count("Failed to find temperature sensor for temperature compensation with error 7."), 1);
  s->Deinit();
}

}  // namespace
}  // namespace orv
