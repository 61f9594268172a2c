// The virtual sensors in start-up: their inputs appear only when the devices are probed, and every
// virtual sensor exists once "Virtual Devices Ready" is met (the pavo monitor's motion state
// subscription at that point succeeds). Then the same on orv-sim-host's example board.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bus/orv_device_list.h"
#include "bus/orv_device_mgr.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/virtual/virtual_sensor_test.h"
#include "virtual/fusion_mag_sensor.h"
#include "virtual/motion_state_sensor.h"
#include "virtual/ultrasound_prox_sensor.h"
#include "virtual/virtual_alsp_sensor.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;

// A "chip" that carries every input of the virtual sensors: its sensors are listed when the
// device manager probes it.
class InputsDevice : public OrvDevice {
 public:
  OrvErr InitDerived() override {
    const Fake::Config configs[] = {
        {.type = kOrvSensorTypeMotionDetect, .value_count = 1}, {.type = kOrvSensorTypeStationaryDetect, .value_count = 1}, {.type = kOrvSensorTypeMagneticField, .priority = 1},
        {.type = kOrvSensorTypeMagneticField, .priority = 2},     {.type = kOrvSensorTypeAmbientLight, .priority = 1},     {.type = kOrvSensorTypeAmbientLight, .priority = 2},
        {.type = kOrvSensorTypeProximity, .priority = 1},     {.type = kOrvSensorTypeGyroscope},                    {.type = kOrvSensorTypeHeadMotionAcceleration},
    };
    for (const Fake::Config& c : configs) {
      refcount::reffed_ptr<Fake> s(new Fake(c), refcount::kAdoptRef);
      OrvErr err = s->Init(nullptr);
      if (err == kOrvErrNone) err = OrvSensorMgr::inst_->AddSensor(s.get());
      if (err != kOrvErrNone) return err;
      sensors_.push_back(s);
    }
    detected_ = true;
    return kOrvErrNone;
  }
  void DeinitDerived() override {
    for (auto& s : sensors_) s->Deinit();
    sensors_.clear();
  }

 private:
  std::vector<refcount::reffed_ptr<Fake>> sensors_;
};

class InputsController : public OrvDeviceController {
 public:
  const char* GetDeviceRegistryPath() const override { return "/dev/inputs"; }
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    *out = OrvMakeReffed<InputsDevice>(kOrvHeapLowPower);
    return *out ? kOrvErrNone : kOrvErrNoMem;
  }
};

refcount::reffed_ptr<InputsController> g_controller;
OrvErr InitInputs() { return OrvDeviceMgr::CreateAndAddController<InputsController>(&g_controller); }
void DeinitInputs() {
  if (g_controller) {
    OrvDeviceMgr::inst_->RemoveController(g_controller.get());
    g_controller = nullptr;
  }
}

// What exists when the stage's last virtual manager runs, just before "Virtual Devices Ready".
std::vector<std::pair<OrvSensorType, bool>> g_seen;
OrvErr Look() {
  for (OrvSensorType type : {kOrvSensorTypeMotionState, kOrvSensorTypeMagneticField, kOrvSensorTypeAmbientLight,
                              kOrvSensorTypeProximity, kOrvSensorTypeUltrasoundProximity, kOrvSensorTypeHeadMotion}) {
    g_seen.emplace_back(type, OrvSensorMgr::inst_->GetSensorServerHandle(type, 0) != 0);
  }
  return kOrvErrNone;
}
void NoDeinit() {}

class VirtualStartupTest : public test::VirtualSensorTest {
 protected:
  void SetUp() override {
    g_seen.clear();
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitInputs, &DeinitInputs));
    RegisterVirtualSensorMgrs();
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(nullptr, &NoDeinit, &Look));
    test::VirtualSensorTest::SetUp();
  }
};

TEST_F(VirtualStartupTest, EveryVirtualSensorExistsByVirtualDevicesReady) {
  test::LogCapture log;
  Boot(std::string("+/dev/inputs/0\n+/dev/motionstate/imu0\n") +
       "+/dev/fusion_mag/0\nmag_cal_matrix=1 0 0 0 0 0 0 1 0 0 0 0 0 0 1 0 0 0\n" +
       "+/dev/virtual_alsp/0\nals_0_display_id=0\nals_1_display_id=1\nprox_0_display_id=0\n");
  EXPECT_EQ(g_seen, (std::vector<std::pair<OrvSensorType, bool>>{
                        {kOrvSensorTypeMotionState, true},
                        {kOrvSensorTypeMagneticField, true},
                        {kOrvSensorTypeAmbientLight, true},
                        {kOrvSensorTypeProximity, true},
                        {kOrvSensorTypeUltrasoundProximity, true},
                        {kOrvSensorTypeHeadMotion, true}}));
  // The pavo monitor, at "Virtual Devices Ready": the proximity, then the motion state.
  EXPECT_EQ(log.Count("Subscribe to sensor 70, err: 0."), 1);
  EXPECT_EQ(log.CountContaining("Failed to initialize virtual device manager"), 0);
}

// The example board's orv-sim-host serves once its virtual sensors are made.
class VirtualSimHostTest : public test::SensorTest {};

TEST_F(VirtualSimHostTest, TheExampleBoardServesWithItsVirtualSensors) {
  {
    test::SimHostClient client;
    test::SimHostProcess host(ORV_SIM_HOST,
                              {"--dev-dir", client.dev_dir(), "--channel", "orv_vs_host", "--board", "example"});
    ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
    client.Connect("orv_vs_host");
    struct Want {
      OrvSensorType type;
      int64_t priority;
    };
    for (const Want& w : {Want{kOrvSensorTypeMotionState, 0}, Want{kOrvSensorTypeMagneticField, 0},
                          Want{kOrvSensorTypeUltrasoundProximity, 0}, Want{kOrvSensorTypeHeadMotion, 0}}) {
      EXPECT_NE(RemoteSensorHandle(client.client().get(), w.type, w.priority), 0u) << w.type;
    }
    host.Signal(SIGTERM);
    const int status = host.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
    EXPECT_EQ(host.err_text().find("Failed to initialize virtual device manager"), std::string::npos)
        << host.err_text();
  }
}

}  // namespace
}  // namespace orv
