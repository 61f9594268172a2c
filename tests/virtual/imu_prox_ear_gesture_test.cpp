// The ear gesture detector: the energy test of a burst, the filter, the features, and the
// classification of synthetic bursts with a test ensemble that looks only at feature 150.
#include "virtual/imu_prox_ear_gesture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/orv_test_support.h"
#include "tests/virtual/imu_prox_motion.h"

namespace orv {
namespace {

using Detector = ImuProxEarGestureDetector;

constexpr uint64_t kMs = 1'000'000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ImuProxEarGestureTest, ZeroPhaseFilterAsDefined) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case kCases[] = {
      // Forward f = {1, 2 + 2, ...}: f[0] halves, f[1] = x[0] + x[1]; backward x[0] = (f[0] + f[1]) / 1.
      {{2, 2}, {6, 4}},
      // f = {0.5, 1, 0.5}; x = {(0.5 + 1 + 0.5) / 2, (1 + 0.5) / 1, 0.5}.
      {{1, 0, 0}, {1.0f, 1.5f, 0.5f}},
      {{7}, {7}},  // too short: unchanged
      {{}, {}},
  };
  for (const Case& c : kCases) {
    std::vector<float> x = c.in;
    Detector::ApplyZeroPhaseLpf(x.data(), x.size());
    EXPECT_EQ(x, c.out);
  }
  // A full window sums 26 terms over 25: a step of ones far from both ends comes out at 26^2/25^2.
  std::vector<float> ones(200, 1.0f);
  Detector::ApplyZeroPhaseLpf(ones.data(), ones.size());
  EXPECT_FLOAT_EQ(ones[100], 26.0f * 26.0f / 625.0f);
}

// 200 values: zeros with a plateau of `width` at `height` from index 60.
std::vector<float> Plateau(int width, float height, int at = 60) {
  std::vector<float> e(200, 0.0f);
  for (int i = at; i < at + width && i < 200; i++) e[static_cast<size_t>(i)] = height;
  return e;
}

struct Crossings {
  bool significant;
  int32_t start;
  int32_t end;
};
Crossings Energy(std::vector<float> e, float level, float swing) {
  Crossings c{};
  c.significant = Detector::CheckSignificantEnergy(e.data(), e.size(), level, swing, &c.start, &c.end);
  return c;
}

TEST(ImuProxEarGestureTest, ABurstCountsWhenItsCrossingsAre40To180SamplesApart) {
  // A wider plateau moves only its falling crossing, one sample per sample of width: the widths
  // that give each distance are found by the filter, and the test asks what the distance decides.
  struct Case {
    float height;
    int distance;
    bool significant;
  };
  const Case kCases[] = {{1.0f, 39, false}, {1.0f, 40, true}, {100.0f, 180, true}, {100.0f, 181, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.distance);
    bool found = false;
    for (int width = 1; width < 140 && !found; width++) {
      Crossings x = Energy(Plateau(width, c.height, 30), 0.4f, 0.4f);
      if (x.start != -1 && x.end != -1 && x.end - x.start == c.distance) {
        found = true;
        EXPECT_EQ(x.significant, c.significant) << "width " << width;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(ImuProxEarGestureTest, AFallingCrossingFirstOrASmallSwingIsNoBurst) {
  const Crossings burst = Energy(Plateau(60, 1.0f), 0.4f, 0.4f);
  EXPECT_TRUE(burst.significant);
  EXPECT_LT(burst.start, burst.end);

  // Motion already high at the start of the buffer falls first: that crossing is the only
  // falling one ever recorded, so the burst after it never counts.
  std::vector<float> falls_first = Plateau(60, 2.0f);
  for (int i = 0; i < 20; i++) falls_first[static_cast<size_t>(i)] = 1.5f;
  const Crossings late = Energy(falls_first, 0.4f, 0.4f);
  EXPECT_FALSE(late.significant);
  EXPECT_NE(late.end, -1);
  EXPECT_GT(late.start, late.end);

  // The gyro's swing of 1.5 is not reached by a burst that passes its level.
  EXPECT_FALSE(Energy(Plateau(60, 1.0f), 0.8f, 1.5f).significant);
  EXPECT_TRUE(Energy(Plateau(60, 2.0f), 0.8f, 1.5f).significant);
  EXPECT_FALSE(Energy({}, 0.4f, 0.4f).significant);
}

TEST(ImuProxEarGestureTest, AGestureNeedsAboveHalfAndAboveBothOthers) {
  struct Case {
    float p[3];
    uint32_t cls;
  };
  const Case kCases[] = {
      {{0.3f, 0.5f, 0.2f}, 0},   {{0.25f, 0.5f, 0.25f}, 0}, {{0.1f, 0.6f, 0.3f}, 1},
      {{0.1f, 0.3f, 0.6f}, 2},   {{0.6f, 0.2f, 0.2f}, 0},   {{0.0f, 0.51f, 0.49f}, 1},
      {{kNaN, kNaN, kNaN}, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Detector::Classify(c.p), c.cls) << c.p[0] << " " << c.p[1] << " " << c.p[2];
  }
}

TEST(ImuProxEarGestureTest, LightAndProximityFeatures) {
  struct Case {
    std::vector<float> v;
    float out[4];
  };
  const Case kCases[] = {
      // k = 1: head 1 sample, middle and tail empty.
      {{5}, {5, kNaN, kNaN, 0}},
      // k = 2: h = 1, t = 2.
      {{1, 3}, {1, 3, kNaN, 1}},
      // k = 5: h = 1, t = 4.
      {{1, 2, 3, 4, 5}, {1, 3, 5, std::sqrt(2.0f)}},
      // k = 10: h = 2, t = 8.
      {{0, 2, 1, 1, 1, 1, 1, 1, 4, 6}, {1, 1, 5, std::sqrt(2.96f)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.v.size());
    float out[4];
    Detector::GetAlspFeatures(c.v.data(), c.v.size(), out);
    for (int i = 0; i < 4; i++) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(out[i])) << i;
      } else {
        EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
      }
    }
  }
  std::vector<float> v = {7, 4, 9};
  EXPECT_EQ(Detector::RemoveMin(v.data(), v.size()), 4.0f);
  EXPECT_EQ(v, (std::vector<float>{3, 0, 5}));
  const float x[] = {1, 2, 3, 4};
  const float y[] = {2, 4, 6, 8};
  const float z[] = {8, 6, 4, 2};
  const float c[] = {1, 1, 1, 1};
  EXPECT_FLOAT_EQ(Detector::GetPearsonCoef(x, y, 4), 1.0f);
  EXPECT_FLOAT_EQ(Detector::GetPearsonCoef(x, z, 4), -1.0f);
  EXPECT_TRUE(std::isnan(Detector::GetPearsonCoef(x, c, 4)));
  EXPECT_EQ(Detector::GetPearsonCoef(x, y, 0), 0.0f);
  EXPECT_FLOAT_EQ(Detector::GetStdDev(x, 4), std::sqrt(1.25f));
  EXPECT_EQ(Detector::GetStdDev(x, 0), 0.0f);
  EXPECT_EQ(Detector::GetSumByRange(x, 1, 2), 5.0f);
  EXPECT_EQ(Detector::GetSumByRange(x, 2, 1), 0.0f);
}

// A data store and a detector on the test ensemble, fed sample by sample as the fusion step
// feeds it: accel then gyro at each moment, 10 ms apart, and light samples when asked.
class DetectorFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Init());
    detector_.SetModels(&test::kGestureModel, &test::kGestureModel);
  }

  struct Detection {
    bool detected = false;
    size_t at = 0;  // the step
    bool on_gyro = false;
  };
  // Feeds the steps until a classification; with `gyro_steps` only that many gyro samples.
  Detection Feed(const std::vector<test::ImuStep>& steps, size_t gyro_steps = SIZE_MAX) {
    Detection d;
    for (size_t i = 0; i < steps.size(); i++) {
      now_ += 10 * kMs;
      bool detected = false;
      if (store_.IngestAcclSample(now_, accel_.Next(steps[i]), 3)) {
        EXPECT_TRUE(detector_.ProcessData(kImuProxAccel, now_, &detected));
      }
      if (!detected && i < gyro_steps && store_.IngestGyroSample(now_, steps[i].gyro, 3)) {
        EXPECT_TRUE(detector_.ProcessData(kImuProxGyro, now_, &detected));
        d.on_gyro = detected;
      }
      if (detected) {
        d.detected = true;
        d.at = i;
        return d;
      }
    }
    return d;
  }
  void Light(uint64_t at_ns, float als, float prox) { ASSERT_TRUE(store_.IngestAlspSample(at_ns, als, prox)); }

  ImuProxDataStore store_;
  Detector detector_{&store_};
  test::AccelIntegrator accel_;
  uint64_t now_ = 1'000'000 * kMs;
};

TEST_F(DetectorFeed, BurstsClassifyByTheDirectionOfTheGyroscope) {
  struct Case {
    const char* what;
    std::vector<test::ImuStep> steps;
    bool detected;
    uint32_t cls;
  };
  const Case kCases[] = {
      {"to the ear", test::Burst(+1.0f), true, 1},
      {"from the ear", test::Burst(-1.0f), true, 2},
      {"still", std::vector<test::ImuStep>(200, test::ImuStep{}), false, 0},
      // Past both levels, but the gyroscope does not swing by 1.5.
      {"weak", test::Burst(+1.0f, 0.6f), false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    store_.Reset();
    detector_.Reset();
    Detection d = Feed(c.steps);
    EXPECT_EQ(d.detected, c.detected);
    if (!c.detected) continue;
    EXPECT_EQ(detector_.class_id(), c.cls);
    EXPECT_EQ(detector_.prediction_time_ns(), now_);
    EXPECT_FLOAT_EQ(store_.features()[150], c.cls == 1 ? 1.0f : -1.0f);
    EXPECT_GT(detector_.probability(c.cls), 0.5f);
    const int32_t length = detector_.accel_segment_end() - detector_.accel_segment_start();
    EXPECT_GE(length, Detector::kMinSegment);
    EXPECT_LE(length, Detector::kMaxSegment);
    EXPECT_TRUE(detector_.accel_significant());
    EXPECT_TRUE(detector_.gyro_significant());
  }
}

TEST_F(DetectorFeed, FewerThan25GyroSamplesNeverClassify) {
  const Detection d = Feed(test::Burst(+1.0f), 24);
  EXPECT_FALSE(d.detected);
  EXPECT_EQ(store_.gyro().count(), 24u);
  EXPECT_EQ(store_.accel().count(), 199u);
}

TEST_F(DetectorFeed, LightFeaturesComeFromTheMotionWindowWithoutItsNewestSample) {
  // Two light samples inside the motion window, which opens with the first gyro sample: k = 1.
  Light(now_ + 15 * kMs, 30.0f, 7.0f);
  Light(now_ + 600 * kMs, 80.0f, 9.0f);
  ASSERT_TRUE(Feed(test::Burst(+1.0f)).detected);
  const float* f = store_.features();
  EXPECT_EQ(f[154], 0.0f);  // 30 less its own minimum
  EXPECT_TRUE(std::isnan(f[155]));
  EXPECT_TRUE(std::isnan(f[156]));
  EXPECT_EQ(f[157], 0.0f);
  EXPECT_EQ(f[158], 7.0f);  // proximity keeps its level
  EXPECT_TRUE(std::isnan(f[159]));
  EXPECT_EQ(f[161], 0.0f);
}

TEST_F(DetectorFeed, WithoutLightInTheWindowTheOldLightFeaturesAreUsed) {
  Light(now_ + 15 * kMs, 30.0f, 7.0f);
  Light(now_ + 600 * kMs, 80.0f, 9.0f);
  ASSERT_TRUE(Feed(test::Burst(+1.0f)).detected);
  store_.ClearBuffers();

  test::LogCapture log;
  const Detection d = Feed(test::Burst(-1.0f));
  ASSERT_TRUE(d.detected);
  EXPECT_EQ(log.Count("IMUP:Can't find ALSP range (s:-1 e:-1)"), 1);
  // New motion features, the light features of the extraction before.
  EXPECT_EQ(detector_.class_id(), 2u);
  EXPECT_FLOAT_EQ(store_.features()[150], -1.0f);
  EXPECT_EQ(store_.features()[158], 7.0f);
}

TEST_F(DetectorFeed, SignificanceSurvivesAStartSoTheGyroscopeAloneClassifiesNext) {
  ASSERT_TRUE(Feed(test::Burst(+1.0f)).detected);
  // The start's reset: segments gone, the significance flags kept.
  store_.Reset();
  detector_.Reset();
  EXPECT_EQ(detector_.accel_segment_start(), -1);
  EXPECT_TRUE(detector_.accel_significant());

  // Still accelerometer samples while the gyroscope ring is short test nothing; then a gyro
  // burst finds its own burst and the accelerometer's old flag.
  std::vector<test::ImuStep> still(30, test::ImuStep{});
  ASSERT_FALSE(Feed(still, 0).detected);
  std::vector<test::ImuStep> gyro_only = test::Burst(+1.0f);
  for (test::ImuStep& s : gyro_only) s.accel_delta[0] = 0;
  test::LogCapture log;
  bool detected = false;
  for (size_t i = 0; i < gyro_only.size() && !detected; i++) {
    now_ += 10 * kMs;
    ASSERT_TRUE(store_.IngestGyroSample(now_, gyro_only[i].gyro, 3));
    ASSERT_TRUE(detector_.ProcessData(kImuProxGyro, now_, &detected));
  }
  ASSERT_TRUE(detected);
  // The accelerometer has no segment to extract, so the features stand as the last burst left them.
  EXPECT_EQ(log.Count("IMUP:Cannot downsample, range is smaller than output buffer!"), 1);
  EXPECT_EQ(detector_.class_id(), 1u);
}

TEST_F(DetectorFeed, DebugBitsWriteTheirLines) {
  detector_.set_debug_log_ctrl(kImuProxDebugPrediction | kImuProxDebugTeardown | kImuProxDebugFeatures |
                               kImuProxDebugImuBuffers);
  test::LogCapture log;
  ASSERT_TRUE(Feed(test::Burst(+1.0f)).detected);
  EXPECT_EQ(log.CountContaining("IMUP:Prediction: [ "), 1);
  EXPECT_EQ(log.CountContaining("]0"), 1);  // the general model
  EXPECT_EQ(log.Count("IMUP:Features:"), 1);
  EXPECT_EQ(log.Count("IMUP: all = ["), 1);
  EXPECT_EQ(log.CountContaining("IMUP:  Accel:100Hz Gyro:100Hz ALSP:0Hz"), 1);
  EXPECT_EQ(log.CountContaining("IMUP:  pearson = [ +1.0000, "), 1);
  // 162 features three to a line, and one line per stored IMU sample.
  std::vector<test::LogLine> lines = log.Lines();
  size_t begin = 0;
  while (begin < lines.size() && lines[begin].text != "IMUP: all = [") begin++;
  size_t end = begin;
  while (end < lines.size() && lines[end].text != "IMUP: ]\n") end++;
  ASSERT_LT(end, lines.size());
  EXPECT_EQ(end - begin - 1, 54u);
  EXPECT_EQ(log.CountContaining("IMUP:Accel["), 1);
  EXPECT_EQ(log.CountContaining("IMUP:Gyro["), 1);
  EXPECT_EQ(log.CountContaining("} "), static_cast<int>(store_.accel().count() + store_.gyro().count()));
}

}  // namespace
}  // namespace orv
