// The fusion step and its state machine, driven by tables of input events: gravity samples,
// optical decisions, still IMU samples and whole synthetic bursts that the test ensemble
// classifies as to-ear or from-ear.
#include "virtual/imu_prox_state_machine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"
#include "tests/virtual/imu_prox_motion.h"

namespace orv {
namespace {

using Sm = ImuProxStateMachine;

constexpr uint64_t kMs = 1'000'000;

// A kStill event is one accelerometer and gyroscope pair without motion. The two ear kinds stand
// for whole bursts and share the default branch of Apply().
enum Kind { kGrav, kOptical, kStill, kToEar, kFromEar };

// One row of a table: an input and what must hold right after it. The states are given as the
// codes of ImuProxStateMachine, gesture and proximity apart.
struct Event {
  Kind kind;
  float value;       // gravity z, or 1 near and 0 far
  // A burst moves the clock as it is fed, so the next row counts from the sample that was
  // classified, not from the burst's start.
  int64_t after_ms;  // after the previous event's last sample; negative: before it
  int8_t gesture;    // the states afterwards, and what mode 0 reports
  int8_t prox;
  bool near;
  const char* log = nullptr;  // a line the event writes
  bool rings_empty = false;
};

// A run of events from a fresh reset. The two trailing settings have defaults, so a table names
// them only where its tilt or waiting time needs other values.
struct Sequence {
  const char* what;
  std::vector<Event> events;
  uint16_t to_ear_deg = 60;
  uint32_t false_far_timeout_ms = 1000;
};

// Holds one fusion object and a simulated clock. Apply() turns a table row into samples, puts them
// in the data store and calls ProcessData() for them. The tests then read the state machine, the
// orientation and the log.
class FusionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fusion_.Init());
    // These settings are made once, while EventTables calls Reset() before each sequence, so the
    // tables rely on Reset() keeping them.
    fusion_.detector().SetModels(&test::kGestureModel, &test::kGestureModel);
    fusion_.SetDebugLogCtrl(kImuProxDebugTransitions | kImuProxDebugOrientation);
    // With gravity at 9.81, 45 degrees is a z of 6.94 and 50 degrees one of 6.31. A z of 9.0
    // therefore enters the interactive pose, 7.0 keeps it and 5.0 leaves it.
    fusion_.orientation().SetInteractiveThresholdAngles(45, 50);
    // The from-ear threshold hangs on the tilt at the to-ear gesture. A z of 2.0 is 78.2 degrees;
    // 30 less is 48.2 degrees, or a z of 6.53, so 6.0 stays at the ear and 7.0 leaves it.
    fusion_.orientation().SetFromEarDeltaAngle(30);
  }

  // Feeds one event; false when a burst was not classified.
  bool Apply(const Event& e) {
    // The sum is signed so that a row can step back. In the second sequence optical near comes at
    // T, the still samples at T-5, T+999 and T+1000, and only the last has waited the full 1000
    // ms.
    now_ = static_cast<uint64_t>(static_cast<int64_t>(now_) + e.after_ms * static_cast<int64_t>(kMs));
    bool changed = false;
    ImuProxDataStore& store = fusion_.store();
    switch (e.kind) {
      case kGrav: {
        // Chooses y so that the vector's length is 9.81 whatever z is: z 9.0 gives y 3.90. A z
        // beyond 9.81 would make the root NaN.
        const float g[3] = {0.0f, std::sqrt(96.23611f - e.value * e.value), e.value};
        EXPECT_TRUE(store.IngestGravSample(now_, g, 3));
        fusion_.ProcessData(kImuProxGravity, now_, &changed);
        return true;
      }
      case kOptical:
        // The decision is set before the sample goes in, so that ProcessData() sees the new
        // decision with it.
        store.set_optical_near(e.value != 0);
        if (store.IngestAlspSample(now_, 100.0f, e.value != 0 ? 200.0f : 0.0f)) {
          fusion_.ProcessData(kImuProxAlsp, now_, &changed);
        }
        return true;
      case kStill:
        Imu(test::ImuStep{});
        return true;
      default: {
        // The first step falls on now_ itself, already moved by after_ms, and the later ones
        // follow 10 ms apart.
        const std::vector<test::ImuStep> steps = test::Burst(e.kind == kToEar ? 1.0f : -1.0f);
        for (size_t i = 0; i < steps.size(); i++) {
          if (i > 0) now_ += 10 * kMs;
          Imu(steps[i]);
          // Comparing with now_ accepts only a prediction made by this very sample, not one left
          // from an earlier burst. The rest of the burst is not fed.
          if (fusion_.detector().prediction_time_ns() == now_) {
            return true;
          }
        }
        return false;
      }
    }
  }
  // One accel and one gyro sample at now_.
  void Imu(const test::ImuStep& step) {
    // Both samples carry the same time, acceleration first. Fusion runs only for a sample that the
    // store reports as taken.
    bool changed = false;
    if (fusion_.store().IngestAcclSample(now_, accel_.Next(step), 3)) {
      fusion_.ProcessData(kImuProxAccel, now_, &changed);
    }
    if (fusion_.store().IngestGyroSample(now_, step.gyro, 3)) {
      fusion_.ProcessData(kImuProxGyro, now_, &changed);
    }
  }

  ImuProxFusion fusion_;
  test::AccelIntegrator accel_;
  // Starts well above zero, which is the cleared value of the near-far start, and runs on through
  // all sequences of a test.
  uint64_t now_ = 1'000'000 * kMs;
};

TEST_F(FusionTest, EventTables) {
  constexpr int8_t O = Sm::kOther, E = Sm::kOnEar, I = Sm::kInteractive;
  // The rows show which states count as near: Near and FarNear do, Far and NearFar do not. NearFar
  // is optical near reported as far; FarNear is optical far reported as near.
  constexpr int8_t N = Sm::kNear, NF = Sm::kNearFar, F = Sm::kFar, FN = Sm::kFarNear;
  const Sequence kSequences[] = {
      {"interactive with optical near is far until the false-far time-out",
       {{kGrav, 9.0f, 10, I, F, false, "IMUP:GEvent(Interactive):[Other-Far] -> [Interactive-Far]"},
        {kOptical, 1, 10, I, NF, false, "IMUP:PEvent(Near):[Interactive-Far] -> [Interactive-NearFar]"},
        {kStill, 0, 990, I, NF, false},
        {kStill, 0, 10, I, N, true, "IMUP:TEvent():[Interactive-NearFar] -> [Interactive-Near]"}}},
      {"an input stamped before the near-far start has not waited",
       {{kGrav, 9.0f, 10, I, F, false},
        {kOptical, 1, 10, I, NF, false},
        {kStill, 0, -5, I, NF, false},
        {kStill, 0, 1004, I, NF, false},
        {kStill, 0, 1, I, N, true}}},
      {"leaving the interactive pose ends the false far, optical far ends it too",
       {{kGrav, 9.0f, 10, I, F, false},
        {kOptical, 1, 10, I, NF, false},
        {kGrav, 5.0f, 10, O, N, true, "IMUP:GEvent(NotInteractive):[Interactive-NearFar] -> [Other-Near]"},
        {kGrav, 9.0f, 10, I, N, true},
        {kOptical, 0, 10, I, F, false},
        {kOptical, 1, 10, I, NF, false},
        {kOptical, 0, 10, I, F, false},
        {kStill, 0, 2000, I, F, false}}},
      {"a to-ear gesture keeps near-far, still far, and the time-out no longer applies",
       {{kGrav, 9.0f, 10, I, F, false},
        {kOptical, 1, 10, I, NF, false},
        {kGrav, 7.0f, 10, I, NF, false},
        {kToEar, 0, 10, E, NF, false, "IMUP:GEvent(ToEar):[Interactive-NearFar] -> [OnEar-NearFar]"},
        {kStill, 0, 5000, E, NF, false},
        {kOptical, 0, 10, E, F, false}},
       40,
       5000},
      {"at the ear an optical far is still near; from the ear it is far",
       {{kGrav, 2.0f, 10, O, F, false},
        {kOptical, 1, 10, O, N, true},
        {kToEar, 0, 10, E, N, true},
        {kOptical, 0, 10, E, FN, true, "IMUP:PEvent(Far):[OnEar-Near] -> [OnEar-FarNear]"},
        {kFromEar, 0, 10, O, F, false, "IMUP:GEvent(FromEar):[OnEar-FarNear] -> [Other-Far]"}}},
      {"tilting back from the ear by the delta angle is a from-ear",
       {{kGrav, 2.0f, 10, O, F, false},
        {kOptical, 1, 10, O, N, true},
        {kToEar, 0, 10, E, N, true},
        {kGrav, 6.0f, 10, E, N, true},
        {kGrav, 7.0f, 10, O, N, true, "IMUP:From-Ear detected (7.00 > 6.53)"}}},
      {"a second to-ear changes nothing but re-arms from its own tilt",
       {{kGrav, 2.0f, 10, O, F, false},
        {kToEar, 0, 10, E, F, false},
        {kGrav, 0.5f, 10, E, F, false},
        {kToEar, 0, 10, E, F, false, "IMUP:FromEar Start:{+0.00 +9.80 +0.50} 1.5 -> 1.0 (z:5.33)"},
        {kGrav, 6.0f, 10, O, F, false}}},
      {"without the second to-ear the first tilt holds",
       {{kGrav, 2.0f, 10, O, F, false},
        {kToEar, 0, 10, E, F, false},
        {kGrav, 0.5f, 10, E, F, false},
        {kGrav, 6.0f, 10, E, F, false}}},
      {"a to-ear under 60 degrees of tilt is disqualified, and the rings emptied",
       {{kGrav, 6.0f, 10, O, F, false},
        {kToEar, 0, 10, O, F, false, "IMUP:Disqualify ToEar gesture, invalid orientation (0.91 rad)!", true}}},
      {"without gravity every to-ear is disqualified",
       {{kToEar, 0, 10, O, F, false, "IMUP:Disqualify ToEar gesture, invalid orientation (0.00 rad)!", true},
        {kToEar, 0, 10, O, F, false, "IMUP:Disqualify ToEar gesture, invalid orientation (0.00 rad)!", true}}},
  };
  for (const Sequence& s : kSequences) {
    SCOPED_TRACE(s.what);
    // The last sequence needs this to drop the gravity of the one before: it expects a tilt of
    // 0.00 rad, where the old z of 6.0 would give 0.91.
    fusion_.Reset();
    // The fourth sequence lowers this to 40 because its z of 7.0 is only 44.5 degrees: still
    // interactive, but under the usual 60 that a to-ear gesture needs.
    fusion_.orientation().SetToEarAngle(s.to_ear_deg);
    fusion_.state_machine().SetFalseFarTimeoutMs(s.false_far_timeout_ms);
    int step = 0;
    for (const Event& e : s.events) {
      SCOPED_TRACE(step++);
      // A new capture for each event, so that a count of 1 means this event wrote the line, not an
      // earlier one.
      test::LogCapture log;
      ASSERT_TRUE(Apply(e)) << "the burst was not classified";
      const Sm& sm = fusion_.state_machine();
      EXPECT_EQ(sm.gesture_state(), e.gesture);
      EXPECT_EQ(sm.prox_state(), e.prox);
      EXPECT_EQ(sm.ReportsNear(), e.near);
      EXPECT_EQ(sm.StateValue(), static_cast<float>(e.gesture * 10 + e.prox));
      if (e.log != nullptr) {
        EXPECT_EQ(log.Count(e.log), 1) << e.log;
      }
      if (e.rings_empty) {
        EXPECT_EQ(fusion_.store().accel().count(), 0u);
        EXPECT_EQ(fusion_.store().gyro().count(), 0u);
        EXPECT_EQ(fusion_.store().alsp().count(), 0u);
      }
    }
  }
}

TEST_F(FusionTest, RepeatedEventsAreIgnoredAndTheStartResetsAll) {
  Sm& sm = fusion_.state_machine();
  EXPECT_TRUE(sm.OnOpticalProxEvent(kImuProxOpticalNear, 5));
  EXPECT_FALSE(sm.OnOpticalProxEvent(kImuProxOpticalNear, 6));
  // Events given straight to the state machine skip the tilt check, so a to-ear passes here
  // although no gravity was fed.
  EXPECT_TRUE(sm.OnGestureDetect(kImuProxToEar, 7));
  EXPECT_FALSE(sm.OnGestureDetect(kImuProxToEar, 8));
  // A pair without an entry in the table is still applied as the last event.
  EXPECT_TRUE(sm.OnGestureDetect(kImuProxInteractive, 9));
  EXPECT_EQ(sm.gesture_state(), Sm::kOnEar);
  EXPECT_EQ(sm.last_gesture_event(), kImuProxInteractive);
  fusion_.Reset();
  EXPECT_EQ(sm.gesture_state(), Sm::kOther);
  EXPECT_EQ(sm.prox_state(), Sm::kFar);
  EXPECT_EQ(sm.last_gesture_event(), kImuProxNoEvent);
  EXPECT_EQ(sm.last_optical_event(), kImuProxNoOpticalEvent);
  EXPECT_EQ(sm.near_far_start_ns(), 0u);
  EXPECT_FALSE(fusion_.orientation().from_ear_armed());
  // A code without a name gives a placeholder, not a null pointer, so it can be printed.
  EXPECT_EQ(Sm::ProxStateName(3), std::string("???"));
  EXPECT_EQ(Sm::GestureStateName(2), std::string("???"));
}

TEST_F(FusionTest, AnglesAndGravityThresholds) {
  using O = ImuProxOrientation;
  // The angle is measured from lying flat: z is 9.81 times its cosine, so 60 degrees gives 4.905
  // and 90 degrees gives 0.
  EXPECT_NEAR(O::HorizontalAngleToGz(O::Deg2Rad(45)), 6.9367f, 1e-4f);
  EXPECT_NEAR(O::HorizontalAngleToGz(O::Deg2Rad(50)), 6.3057f, 1e-4f);
  EXPECT_NEAR(O::HorizontalAngleToGz(O::Deg2Rad(60)), 4.9050f, 1e-4f);
  EXPECT_NEAR(O::Deg2Rad(30), 0.5236f, 1e-4f);
  EXPECT_NEAR(O::Rad2Deg(O::GzToHorizontalAngle(O::HorizontalAngleToGz(O::Deg2Rad(60)))), 60.0f, 1e-3f);
  // 9.9 exceeds 9.81, so the ratio is above 1 and has no arc cosine. Callers get NaN, not a
  // clamped angle.
  EXPECT_TRUE(std::isnan(O::GzToHorizontalAngle(9.9f)));
  EXPECT_NEAR(O::HorizontalAngleToGz(O::Deg2Rad(90)), 0.0f, 1e-5f);
  // The exit angle is raised to the enter angle.
  test::LogCapture log;
  // An exit at 40 degrees would be a z of 7.51, above the enter z of 4.91. A z of 6.0 would then
  // meet both conditions at once.
  fusion_.orientation().SetInteractiveThresholdAngles(60, 40);
  EXPECT_EQ(fusion_.orientation().interactive_enter_gz(), fusion_.orientation().interactive_exit_gz());
  EXPECT_EQ(log.Count("IMUP:interactive-thres: enter@4.91/60 exit@4.91/60!"), 1);
}

TEST_F(FusionTest, NothingIsAllocatedPerSample) {
  fusion_.orientation().SetToEarAngle(60);
  // Arms a failure for the very next allocation the hook counts. The vector that Apply() builds
  // for a burst must not be counted, or the test could not pass.
  compat::FailAllocAfter(0);
  // Only kind, value and after_ms matter in these rows, since Apply() does not look at the
  // expected states.
  ASSERT_TRUE(Apply({kGrav, 2.0f, 10, 0, 0, false}));
  ASSERT_TRUE(Apply({kOptical, 1, 10, 0, 0, false}));
  ASSERT_TRUE(Apply({kToEar, 0, 10, 0, 0, false}));
  ASSERT_TRUE(Apply({kFromEar, 0, 10, 0, 0, false}));
  // The failure is still waiting, so no sample used it up. A failed allocation that was quietly
  // tolerated would show here too.
  EXPECT_TRUE(compat::AllocFailPending());
  compat::FailAllocAfter(-1);
  EXPECT_EQ(fusion_.state_machine().gesture_state(), Sm::kOther);
}

}  // namespace
}  // namespace orv
