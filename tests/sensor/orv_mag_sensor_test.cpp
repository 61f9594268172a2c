/*
 * Checks how a magnetometer turns the charging current into an offset that its level 1 transform
 * takes off each sample. NewMag loads factors from a scripted registry node into a table keyed by
 * charging type, charging method and lid state; a charging or lid update then picks one row,
 * scales it by the current and installs the result. Updates run on the sensor's request worker
 * through OnWorker, while ExpectBias and Compensated read the outcome from the test's thread. A
 * magnetometer made by NewMag stays registered for charging events until TearDown is called on it.
 */
#include "sensor/orv_mag_sensor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <vector>

#include "sensor/orv_sensor_mgr.h"
#include "tests/sensor/orv_lid_recorder.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/sensor/orv_transform_events.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::TransformEvents;

// A magnetometer driver's set-up: the factor table from the sensor's node, then the
// charging-state listener.
class TestMagSensor : public OrvMagSensor {
 public:
  TestMagSensor() {
    sensor_type_ = kOrvSensorTypeMagneticField;
    SetName("mag");
    max_range_ = 2000;
  }
  ~TestMagSensor() override = default;

  OrvErr StopSampling() override { return kOrvErrNone; }

  // The first error is kept and skips the steps after it. The listener is registered last, so no
  // charging event can arrive through it while the table is still being filled.
  OrvErr SetUp(OrvRegistryNode* node) {
    OrvErr err = Init(node);
    InitCurrentCorrectionFactors();
    // One row for each combination of two types, two methods and two lid states. A property the
    // node lacks is not an error: its factors become 0 and set-up goes on.
    struct Prop {
      const char* name;
      ChargingType type;
      ChargingMethod method;
      LidState lid;
    } const props[] = {
        {"curr_comp_factors", kChargingTypeNormal, kChargingMethodWired, kLidStateOpen},
        {"curr_comp_factors_fast", kChargingTypeFast, kChargingMethodWired, kLidStateOpen},
        {"curr_comp_factors_wireless", kChargingTypeNormal, kChargingMethodWireless, kLidStateOpen},
        {"curr_comp_factors_wireless_fast", kChargingTypeFast, kChargingMethodWireless, kLidStateOpen},
        {"curr_comp_factors_lid", kChargingTypeNormal, kChargingMethodWired, kLidStateClosed},
        {"curr_comp_factors_lid_fast", kChargingTypeFast, kChargingMethodWired, kLidStateClosed},
        {"curr_comp_factors_lid_wireless", kChargingTypeNormal, kChargingMethodWireless, kLidStateClosed},
        {"curr_comp_factors_lid_wireless_fast", kChargingTypeFast, kChargingMethodWireless, kLidStateClosed},
    };
    for (const Prop& p : props) {
      if (err == kOrvErrNone) err = UpdateCurrentCorrectionFactorsFromRegistry(node, p.name, p.type, p.method, p.lid);
    }
    if (err == kOrvErrNone) err = OrvSensorMgr::inst_->AddSensor(this);
    if (err == kOrvErrNone) err = RegisterChargingStateEvent();
    return err;
  }
  // Undoes SetUp in reverse, so that no event reaches a sensor already taken down. The destructor
  // does not do this, so each test that ran SetUp calls it itself.
  void TearDown() {
    UnregisterChargingStateEvent();
    Deinit();
  }
};

class MagSensorTest : public test::SensorTest {
 protected:
  // The new object's first reference is adopted, not added to. A failed set-up is recorded, but
  // the sensor is still returned.
  refcount::reffed_ptr<TestMagSensor> NewMag(const char* path) {
    refcount::reffed_ptr<TestMagSensor> mag(new TestMagSensor(), refcount::kAdoptRef);
    EXPECT_EQ(mag->SetUp(Node(path).get()), kOrvErrNone);
    return mag;
  }
  // Runs `fn` on the magnetometer's request worker, where its compensation state lives.
  static void OnWorker(TestMagSensor* mag, std::function<void()> fn) {
    // Callers pass lambdas that capture locals by reference and read the results next, so they
    // rely on the work having run when this returns. A failed assertion leaves only this helper,
    // not the test.
    ASSERT_TRUE(test::RunOnWorker(mag->request_worker().get(), std::move(fn)));
  }
  // The sample (10, 10, 10) through the transforms up to level 1.
  static std::array<float, 3> Compensated(TestMagSensor* mag) {
    OrvSampleEvent sample{{10, 10, 10}, 3, 1, 3};
    mag->ApplyTransforms(kOrvSensorTransformLevelMagChargingCurrent, &sample, 1);
    return {sample.values[0], sample.values[1], sample.values[2]};
  }
  // The matrix must be the identity: the correction is an offset alone and neither scales nor
  // mixes the axes.
  static void ExpectBias(TestMagSensor* mag, std::array<float, 3> const& bias) {
    auto t = test::Transform(mag, kOrvSensorTransformLevelMagChargingCurrent);
    ASSERT_TRUE(t.present);
    ASSERT_EQ(t.dim, 3);
    EXPECT_EQ(test::Matrix(t), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.offset[i], bias[i], 1e-6) << "axis " << i;
  }

  // Three combinations are left out on purpose: wireless fast, and both wireless ones with the lid
  // closed. They have to come out as zero factors.
  static constexpr char kFactors[] =
      "+/dev/mag\ncurr_comp_factors=0.1 -0.2 0.3\ncurr_comp_factors_fast=1 2 3\n"
      "curr_comp_factors_wireless=-1 -1 -1\ncurr_comp_factors_lid=0.5 0.5 0.5\n"
      "curr_comp_factors_lid_fast=4 4 4\n";
};

// A current of 500000 scales the factors by 0.5, so 0.1 gives a bias of 0.05. The bias is
// subtracted: 10 becomes 9.95 on the first axis, and the negative factor raises the second to
// 10.1.
TEST_F(MagSensorTest, TheChargingCurrentBecomesTheLevelOneBias) {
  LoadScript(kFactors);
  auto mag = NewMag("/dev/mag");
  OnWorker(mag.get(), [&] { mag->OnChargingCurrentUpdate(500000, 0, 0); });
  ExpectBias(mag.get(), {0.05f, -0.1f, 0.15f});
  auto out = Compensated(mag.get());
  EXPECT_NEAR(out[0], 9.95f, 1e-5);
  EXPECT_NEAR(out[1], 10.1f, 1e-5);
  EXPECT_NEAR(out[2], 9.85f, 1e-5);
  mag->TearDown();
}

TEST_F(MagSensorTest, TheChargingKindAndTheLidSelectTheFactors) {
  LoadScript(kFactors);
  auto mag = NewMag("/dev/mag");
  TransformEvents events(mag.get());
  // The steps build on one another, since the sensor keeps its last lid state and bias. Step five,
  // for instance, repeats the wireless update, which changes nothing, and then closes the lid,
  // which selects a row without factors.
  struct Step {
    const char* what;
    long current;
    uint32_t type, method;
    int lid;  // 0 no lid update, else the lid event's subtype
    // Whether the step must publish a transform. Type 7 after type 3 does not: both count as fast,
    // so the same bias results.
    bool installs;
    std::array<float, 3> bias;
  } const steps[] = {
      {"normal wired", 500000, 0, 0, 0, true, {0.05f, -0.1f, 0.15f}},
      {"any non-zero type is fast", 500000, 3, 0, 0, true, {0.5f, 1, 1.5f}},
      {"an identical repeat", 500000, 7, 0, 0, false, {0.5f, 1, 1.5f}},
      {"wireless", 1000000, 0, 9, 0, true, {-1, -1, -1}},
      {"no lid factors for wireless", 1000000, 0, 9, 1, true, {0, 0, 0}},
      {"closed lid, fast wired", 2000000, 1, 0, 0, true, {8, 8, 8}},
      {"the same lid again", 2000000, 1, 0, 1, false, {8, 8, 8}},
      {"lid opened", 2000000, 1, 0, 2, true, {2, 4, 6}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    size_t before = events.Count();
    // The current goes first and the lid second, so a step with both may install two transforms;
    // only the last one is compared.
    OnWorker(mag.get(), [&] {
      mag->OnChargingCurrentUpdate(s.current, s.type, s.method);
      if (s.lid != 0) mag->UpdateLidState(static_cast<OrvLidEvent::SubType>(s.lid));
    });
    EXPECT_EQ(events.Count() > before, s.installs);
    ExpectBias(mag.get(), s.bias);
  }
  // Starts as the opposite of the expected state, so the check cannot pass unless the worker wrote
  // it.
  OrvMagSensor::LidState lid = OrvMagSensor::kLidStateClosed;
  OnWorker(mag.get(), [&] { lid = mag->lid_state(); });
  EXPECT_EQ(lid, OrvMagSensor::kLidStateOpen);
  mag->TearDown();
}

TEST_F(MagSensorTest, WithoutFactorsTheBiasIsZero) {
  LoadScript("+/dev/plain\n");
  // Has to exist before NewMag, because the messages are written during set-up.
  test::LogCapture log;
  auto mag = NewMag("/dev/plain");
  EXPECT_EQ(log.Count("Property 'curr_comp_factors' not found under '/plain', Setting mag cc to 0."), 1);
  EXPECT_EQ(log.Count("Property 'curr_comp_factors_lid_wireless_fast' not found under '/plain', Setting mag cc to 0."),
            1);
  OnWorker(mag.get(), [&] { mag->OnChargingCurrentUpdate(1500000, 1, 1); });
  // A zero bias is still an installed transform with three axes, not a missing one.
  ExpectBias(mag.get(), {0, 0, 0});
  auto out = Compensated(mag.get());
  EXPECT_EQ(out, (std::array<float, 3>{10, 10, 10}));
  mag->TearDown();
}

TEST_F(MagSensorTest, AnUnparsableFactorIsReported) {
  LoadScript("+/dev/mag\ncurr_comp_factors=0.1 oops 0.3\n");
  // NewMag is not used because its set-up is expected to succeed. This sensor is never added or
  // registered, so Deinit alone is enough at the end.
  refcount::reffed_ptr<TestMagSensor> mag(new TestMagSensor(), refcount::kAdoptRef);
  test::LogCapture log;
  ASSERT_EQ(mag->Init(Node("/dev/mag").get()), kOrvErrNone);
  EXPECT_EQ(mag->UpdateCurrentCorrectionFactorsFromRegistry(
                Node("/dev/mag").get(), "curr_comp_factors", OrvMagSensor::kChargingTypeNormal,
                OrvMagSensor::kChargingMethodWired, OrvMagSensor::kLidStateOpen),
            kOrvErrInvalidData);
  EXPECT_EQ(log.Count("Failed to parse 'curr_comp_factors' for '/mag'."), 1);
  mag->Deinit();
}

TEST_F(MagSensorTest, StartingLeavesNoStaleBias) {
  LoadScript(kFactors);
  auto mag = NewMag("/dev/mag");
  OnWorker(mag.get(), [&] { mag->OnChargingCurrentUpdate(500000, 0, 0); });
  ExpectBias(mag.get(), {0.05f, -0.1f, 0.15f});
  // Created after the first bias is in place, so the single event counted below is the removal,
  // published with dimension 0.
  TransformEvents events(mag.get());
  OnWorker(mag.get(), [&] { EXPECT_EQ(mag->StartSampling(), kOrvErrNone); });
  EXPECT_FALSE(test::Transform(mag.get(), kOrvSensorTransformLevelMagChargingCurrent).present);
  ASSERT_EQ(events.Count(), 1u);
  EXPECT_EQ(events.Events()[0].level, 1u);
  EXPECT_EQ(events.Events()[0].dim, 0);
  EXPECT_EQ(Compensated(mag.get()), (std::array<float, 3>{10, 10, 10}));
  mag->TearDown();
}

TEST_F(MagSensorTest, ChargingStateEventsReachRegisteredMagnetometers) {
  LoadScript(kFactors);
  auto mag = NewMag("/dev/mag");
  // SetUp has already registered the sensor, and a second registration is refused.
  EXPECT_EQ(mag->RegisterChargingStateEvent(), kOrvErrExists);
  ASSERT_EQ(OrvChargingStateEvent::DispatchChargingStateEvent({500000, 0, 0}), kOrvErrNone);
  // The event is handled on another thread, so the transform has to be waited for.
  ASSERT_TRUE(
      test::WaitUntil([&] { return test::Transform(mag.get(), kOrvSensorTransformLevelMagChargingCurrent).present; }));
  ExpectBias(mag.get(), {0.05f, -0.1f, 0.15f});
  // Unregistered, it hears nothing more.
  OnWorker(mag.get(), [&] { mag->UnregisterChargingStateEvent(); });
  // A fast charge would give 0.5, 1, 1.5 if it were still heard. The empty work item after it
  // gives a wrongly queued update the chance to run before the bias is checked.
  ASSERT_EQ(OrvChargingStateEvent::DispatchChargingStateEvent({500000, 1, 0}), kOrvErrNone);
  OnWorker(mag.get(), [] {});
  ExpectBias(mag.get(), {0.05f, -0.1f, 0.15f});
  mag->TearDown();
}

TEST_F(MagSensorTest, LidEventsCarryTheirSubtype) {
  // Outlives the recorder, whose scope ends its listening before the comparison.
  std::vector<uint32_t> subtypes;
  {
    test::LidRecorder recorder;
    EXPECT_EQ(OrvLidEvent::DispatchLidEvent(OrvLidEvent::kSubTypeClosed), kOrvErrNone);
    EXPECT_EQ(OrvLidEvent::DispatchLidEvent(OrvLidEvent::kSubTypeOpen), kOrvErrNone);
    subtypes = recorder.Subtypes();
  }
  EXPECT_EQ(subtypes, (std::vector<uint32_t>{1, 2}));
}

TEST_F(MagSensorTest, EventsThatCannotBeMadeAreReported) {
  // Dispatching must hand back the allocation error and log the line paired with the failing
  // allocation.
  test::ExpectAllocFailures({{0, "Failed to create a ORV charging state event."}}, [] {
    return OrvChargingStateEvent::DispatchChargingStateEvent({1, 0, 0});
  });
  test::ExpectAllocFailures({{0, "Failed to create a ORV lid event."}},
                            [] { return OrvLidEvent::DispatchLidEvent(OrvLidEvent::kSubTypeOpen); });
}

}  // namespace
}  // namespace orv
