// Synthetic IMU motion for the voice-call proximity tests, and the small ensemble that classifies
// it: one burst of accelerometer x (as differences of consecutive samples) with the same burst on
// the gyroscope's y axis, positive (to the ear) or negative (from the ear). The test ensemble
// consults only feature 150, the correlation of those two: +1 gives class 1, -1 class 2, and a
// missing value (no burst on one axis) class 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "virtual/xgb_model.h"

namespace orv::test {

inline const int16_t kGestureRoots[] = {0, 1, 2};
inline const int16_t kGestureFeature[] = {150, 150, 150, 150};
//   tree 0 (class 0): never above 2: 0
//   tree 1 (class 1): x > 0.5 ? 2 : 0
//   tree 2 (class 2): x > -2 ? (x > -0.5 ? 0 : 2) : 0, so NaN (left at the root) gives 0
inline const float kGestureThreshold[] = {2.0f, 0.5f, -2.0f, -0.5f};
inline const int16_t kGestureLeft[] = {0, -2, -4, -5};
inline const int16_t kGestureRight[] = {-1, -3, 3, -6};
inline const float kGestureWeights[] = {0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 2.0f, 0.0f};
inline const XgbModelTables kGestureModel{kGestureRoots,  kGestureFeature, kGestureThreshold,
                                          kGestureLeft,   kGestureRight,   kGestureWeights};

// One moment of motion: the accelerometer's change since the previous moment and the gyroscope.
struct ImuStep {
  float accel_delta[3];
  float gyro[3];
};

// `quiet_before` still moments, a burst of `length` moments whose accel x changes by
// amplitude x sin^2 and whose gyro y is `sign` x twice that, then `quiet_after` still moments.
// The gyro burst is the accel one scaled to the gyro's energy level, so both streams cross their
// levels at the same moments.
inline std::vector<ImuStep> Burst(float sign, float amplitude = 3.0f, int length = 100, int quiet_before = 40,
                                  int quiet_after = 60) {
  std::vector<ImuStep> steps(static_cast<size_t>(quiet_before), ImuStep{});
  for (int i = 0; i < length; i++) {
    float s = std::sin(static_cast<float>(std::numbers::pi) * static_cast<float>(i + 1) / static_cast<float>(length + 1));
    float g = amplitude * s * s;
    steps.push_back(ImuStep{{g, 0, 0}, {0, 2.0f * sign * g, 0}});
  }
  steps.resize(steps.size() + static_cast<size_t>(quiet_after), ImuStep{});
  return steps;
}

// Turns steps into the accelerometer's readings: the running sum of the changes, from `raw`.
class AccelIntegrator {
 public:
  explicit AccelIntegrator(float x = 0, float y = 0, float z = 9.81f) : raw_{x, y, z} {}
  const float* Next(const ImuStep& step) {
    for (int c = 0; c < 3; c++) raw_[c] += step.accel_delta[c];
    return raw_;
  }

 private:
  float raw_[3];
};

}  // namespace orv::test
