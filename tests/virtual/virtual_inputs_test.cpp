// Every virtual sensor over fake inputs, through one table of cases: a start, a reconfigure by a
// second client, two configurations handled before the inputs' start answers, an input whose start
// fails, and the stops. Each case ends with every input back at rate zero once the last client
// stopped, read on the inputs themselves. (The motion state sensor arms its motion detection for
// as long as it exists, so it has no row of its own; it is an input of the ultrasound row, read
// there as the ultrasound service's subscription, since the resource-gating monitor is a client
// of the motion state and, passively, of the virtual proximity for the framework's lifetime.)
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "msg/orv_loopback_transport.h"
#include "tests/virtual/virtual_sensor_test.h"
#include "virtual/fusion_mag_sensor.h"
#include "virtual/imu_prox_sensor.h"
#include "virtual/motion_state_sensor.h"
#include "virtual/ultrasound_prox_sensor.h"
#include "virtual/virtual_alsp_sensor.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;
constexpr int64_t kMs = 1'000'000;

// The fakes every virtual sensor reads, by name.
enum Input : int {
  kMag1,
  kMag2,
  kLight1,
  kLight2,
  kProx,
  kGyro,
  kHeadAccel,
  kAccel,
  kGravity,
  kFusionInfo,
  kMotionDetect,
  kStationaryDetect,
  kInputCount,
};

const Fake::Config kInputs[kInputCount] = {
    {.type = kOrvSensorTypeMagneticField, .priority = 1, .name = "mag 1"},
    {.type = kOrvSensorTypeMagneticField, .priority = 2, .name = "mag 2"},
    {.type = kOrvSensorTypeAmbientLight, .priority = 1, .value_count = 4, .name = "light 1"},
    {.type = kOrvSensorTypeAmbientLight, .priority = 2, .value_count = 4, .name = "light 2"},
    {.type = kOrvSensorTypeProximity, .priority = 1, .value_count = 2, .name = "prox"},
    {.type = kOrvSensorTypeGyroscope, .name = "gyro"},
    {.type = kOrvSensorTypeHeadMotionAcceleration, .name = "head accel"},
    {.type = kOrvSensorTypeAccelerometer, .name = "accel"},
    {.type = kOrvSensorTypeGravity, .name = "gravity"},
    {.type = kOrvSensorTypeLightProximityFusionInfo, .value_count = 8, .name = "fusion info"},
    {.type = kOrvSensorTypeMotionDetect, .value_count = 1, .name = "motion detect"},
    {.type = kOrvSensorTypeStationaryDetect, .value_count = 1, .name = "stationary detect"},
};

struct Row {
  const char* name;
  OrvSensorType type;
  uint32_t mode;
  std::vector<Input> inputs;
  // The inputs run at the virtual sensor's period (else at their own).
  bool period_passes;
  // Its inputs include the motion state sensor.
  bool motion_state;
};

const Row kRows[] = {
    {"fusion_mag", kOrvSensorTypeMagneticField, kOrvSensorReportingModeContinuous, {kMag1, kMag2}, true, false},
    {"virtual_light", kOrvSensorTypeAmbientLight, kOrvSensorReportingModeContinuous, {kLight1, kLight2}, true, false},
    // The monitor's on-change subscription runs it at its minimum delay.
    {"virtual_prox", kOrvSensorTypeProximity, kOrvSensorReportingModeOnChange, {kProx}, false, false},
    {"head_motion", kOrvSensorTypeHeadMotion, kOrvSensorReportingModeOnChange, {kGyro, kHeadAccel}, false, false},
    {"ultrasound", kOrvSensorTypeUltrasoundProximity, kOrvSensorReportingModeOnChange, {kGyro, kHeadAccel}, false, true},
    {"voice_call", kOrvSensorTypeVoiceCallProximity, kOrvSensorReportingModeOnChange,
     {kAccel, kGyro, kGravity, kFusionInfo}, false, false},
};

enum Case { kStart, kReconfigure, kOverlapping, kFailedInput };
constexpr const char* kCaseNames[] = {"start", "reconfigure", "overlapping", "failed_input"};

class VirtualInputsTest : public test::VirtualSensorTest,
                          public ::testing::WithParamInterface<std::tuple<int, Case>> {
 protected:
  void SetUp() override {
    RegisterVirtualSensorMgrs();
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&ImuProxMgr::Init, &ImuProxMgr::Deinit));
    test::VirtualSensorTest::SetUp();
  }
  // The fakes, `failing` refusing its starts, and the virtual sensors over them: both lights
  // behind display 0.
  void BootWith(int failing) {
    for (int i = 0; i < kInputCount; i++) {
      Fake::Config c = kInputs[i];
      if (i == failing) c.start_result = kOrvErrIo;
      inputs_[i] = AddInput(c);
    }
    Boot("+/dev/motionstate/imu0\n+/dev/fusion_mag/0\nmag_cal_matrix=1 0 0 0 0 0 0 1 0 0 0 0 0 0 1 0 0 0\n"
         "+/dev/virtual_alsp/0\n");
  }
  static uint32_t Handle(OrvSensorType type) { return OrvSensorMgr::inst_->GetSensorServerHandle(type, 0); }
  // The ultrasound service samples the motion state.
  static bool MotionStateSampled() {
    bool sampled = false;
    EXPECT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] {
      UltrasoundProxSensorMgrInst* us = UltrasoundProxSensorMgr::inst_;
      sampled = us != nullptr && us->motion_state() != nullptr;
    }));
    return sampled;
  }
  // The input's own rate: the period it runs at, 0 when stopped.
  int64_t Rate(Input i) const { return inputs_[i]->rate_ns(); }
  bool Running(Input i) const { return inputs_[i]->running(); }
  // Every input of every row stopped, and the motion state without a client.
  bool AllStopped() const {
    return test::WaitUntil([&] {
      for (int i = 0; i < kInputCount; i++) {
        if (i != kMotionDetect && Rate(static_cast<Input>(i)) != 0) return false;
      }
      return !MotionStateSampled();
    });
  }
  std::string Running() const {
    std::string out;
    for (int i = 0; i < kInputCount; i++) {
      if (i != kMotionDetect && inputs_[i]->running()) out += std::string(kInputs[i].name) + "; ";
    }
    return out;
  }
  bool RowRuns(const Row& row, int failing) const {
    return test::WaitUntil([&] {
      for (Input i : row.inputs) {
        if (i != failing && !Running(i)) return false;
      }
      return !row.motion_state || MotionStateSampled();
    });
  }
  bool RowAt(const Row& row, int64_t period_ns) const {
    return test::WaitUntil([&] {
      for (Input i : row.inputs) {
        if (Rate(i) != period_ns) return false;
      }
      return true;
    });
  }

  Fake* inputs_[kInputCount] = {};
};

TEST_P(VirtualInputsTest, EveryInputStopsWithTheLastClient) {
  const Row& row = kRows[std::get<0>(GetParam())];
  const Case c = std::get<1>(GetParam());
  const int failing = c == kFailedInput ? row.inputs.front() : -1;
  BootWith(failing);
  const uint32_t handle = Handle(row.type);
  ASSERT_NE(handle, 0u);
  refcount::reffed_ptr<OrvTransportClient> second;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&second, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(second->Connect(), kOrvErrNone);
  uint32_t first_id = 0;
  uint32_t second_id = 0;
  OrvErr first_err = kOrvErrNone;
  OrvErr second_err = kOrvErrNone;
  if (c == kOverlapping) {
    const uint64_t before = test::RequestsQueued(Find(row.type, 0).get());
    test::WorkerGate gate(OrvServerMgr::Worker().get());
    std::thread one([&] { first_id = Start(handle, row.mode, 100 * kMs, &first_err); });
    std::thread two([&] { second_id = test::StartOn(second.get(), handle, row.mode, 60 * kMs, &second_err); });
    EXPECT_TRUE(test::WaitUntil([&] { return test::RequestsQueued(Find(row.type, 0).get()) >= before + 2; }));
    gate.Open();
    one.join();
    two.join();
  } else {
    first_id = Start(handle, row.mode, 100 * kMs, &first_err);
    if (c == kReconfigure && first_err == kOrvErrNone) {
      EXPECT_TRUE(RowRuns(row, failing)) << Running();
      if (row.period_passes) EXPECT_TRUE(RowAt(row, 100 * kMs));
      second_id = test::StartOn(second.get(), handle, row.mode, 60 * kMs, &second_err);
    }
  }
  if (c != kFailedInput) {
    ASSERT_EQ(first_err, kOrvErrNone);
    ASSERT_EQ(second_err, kOrvErrNone);
    EXPECT_TRUE(RowRuns(row, failing)) << Running();
    if (row.period_passes) EXPECT_TRUE(RowAt(row, c == kStart ? 100 * kMs : 60 * kMs));
  }
  if (second_id != 0) {
    EXPECT_EQ(test::StopOn(second.get(), handle, second_id), kOrvErrNone);
    if (row.period_passes && c != kFailedInput) EXPECT_TRUE(RowAt(row, 100 * kMs));
  }
  if (first_id != 0) EXPECT_EQ(Stop(handle, first_id), kOrvErrNone);
  EXPECT_TRUE(AllStopped()) << Running();
  second->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Rows, VirtualInputsTest,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kRows))),
                                            ::testing::Values(kStart, kReconfigure, kOverlapping, kFailedInput)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Case>>& info) {
                           return std::string(kRows[std::get<0>(info.param)].name) + "_" +
                                  kCaseNames[std::get<1>(info.param)];
                         });

}  // namespace
}  // namespace orv
