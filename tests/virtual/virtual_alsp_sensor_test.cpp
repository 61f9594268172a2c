// The virtual light and proximity sensors over fake physical ones (light at priorities 1 and 2,
// proximity at 1): which physical sensor samples for the display in use, as the display
// information server's requests and the lid events say, the far report of a deselected proximity,
// and the registry node's maps and life.
#include "virtual/virtual_alsp_sensor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "msg/orv_loopback_transport.h"
#include "sensor/orv_mag_sensor.h"
#include "tests/virtual/virtual_sensor_test.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;

constexpr char kMaps[] = "+/dev/virtual_alsp/0\nals_0_display_id=0\nals_1_display_id=1\nprox_0_display_id=0\n";

class VirtualAlspTest : public test::VirtualSensorTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        OrvDeviceList::RegisterDeviceMgr(nullptr, &VirtualAlspSensorMgr::Deinit, &VirtualAlspSensorMgr::Init));
    test::VirtualSensorTest::SetUp();
  }
  // `prox_first`: the physical proximity reports that state from each start, before its answer.
  void BootWith(const std::string& script = kMaps, float prox_first = -1) {
    light_[0] = AddInput({.type = kOrvSensorTypeAmbientLight, .priority = 1, .value_count = 4, .min_delay_ns = 50 * kMs, .name = "light 0"});
    light_[1] = AddInput({.type = kOrvSensorTypeAmbientLight, .priority = 2, .value_count = 4, .max_range = 60000, .name = "light 1"});
    prox_ = AddInput(
        {.type = kOrvSensorTypeProximity, .priority = 1, .value_count = 2, .name = "prox", .reports_at_start = prox_first >= 0, .start_value = prox_first});
    Boot(script);
    ASSERT_NE(VirtualAlspSensorMgr::inst_, nullptr);
    ASSERT_EQ(OrvClientGetServer(client_.get(), &kOrvDisplayInfoServerUuid, &display_server_), kOrvErrNone);
  }
  static VirtualAlspSensorMgrInst* Mgr() { return VirtualAlspSensorMgr::inst_; }
  static uint32_t Handle(OrvSensorType type) { return OrvSensorMgr::inst_->GetSensorServerHandle(type, 0); }
  // What the display side sends; returns once the virtual sensors have followed it.
  void Display(uint8_t id, uint32_t status) {
    OrvFbb<OrvMsgDisplayInfoEventBuilder> payload;
    payload.Table()->add_display_id(id);
    payload.Table()->add_status(status);
    OrvResp resp;
    ASSERT_EQ(Send(display_server_, kOrvReqTypeDisplayInfo, &resp, &payload), kOrvErrNone);
    Settle();
  }
  static void Lid(OrvLidEvent::SubType subtype) {
    ASSERT_EQ(OrvLidEvent::DispatchLidEvent(subtype), kOrvErrNone);
    Settle();
  }
  // The server manager's worker has run what was handed to it, and what that handed on.
  static void Settle() {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
  }
  // Which light fakes run: until it is `want`.
  bool LightsAre(std::vector<bool> want) const {
    return test::WaitUntil([&] { return std::vector<bool>{light_[0]->running(), light_[1]->running()} == want; });
  }

  Fake* light_[2] = {};
  Fake* prox_ = nullptr;
  uint32_t display_server_ = 0;
};

TEST_F(VirtualAlspTest, TheLightBehindTheDisplayInUseSamplesAndItsSamplesPassUnchanged) {
  BootWith();
  // The identity merged from both: the slower minimum delay, the larger range.
  refcount::reffed_ptr<OrvSensor> als = Find(kOrvSensorTypeAmbientLight, 0);
  ASSERT_TRUE(als);
  EXPECT_STREQ(als->name(), "Virtual Ambient Light");
  EXPECT_EQ(als->min_delay_ns(), 50 * kMs);
  EXPECT_EQ(als->max_range(), 60000.0f);
  const uint32_t stream = Start(Handle(kOrvSensorTypeAmbientLight), kOrvSensorReportingModeContinuous, 100 * kMs);
  ASSERT_NE(stream, 0u);
  // Both displays off, the lid open: display 0, the priority-1 light.
  ASSERT_TRUE(LightsAre({true, false}));
  Display(1, 1);
  ASSERT_TRUE(LightsAre({false, true}));
  ASSERT_TRUE(test::WaitUntil([] {
    bool started = false;
    EXPECT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] { started = Mgr()->als()->sampling(1); }));
    return started;
  }));
  Settle();
  const uint64_t t = OrvGetCurrentTimeNs() + kMs;
  Feed(light_[0], {light_[0]->Sample(t, {9, 9, 9, 9}, 3)});
  Feed(light_[1], {light_[1]->Sample(t + kMs, {1.5f, 2, 3, 4}, 2), light_[1]->Sample(t + 2 * kMs, {5, 6, 7, 8}, 1)});
  const std::vector<OrvSampleEvent> got = Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::vector<float>(got[0].values, got[0].values + 4), (std::vector<float>{1.5f, 2, 3, 4}));
  // Reported in the virtual sensor's own vector size, the rest zero.
  EXPECT_EQ(got[0].value_count, VirtualAlspSensor::kValueCount);
  EXPECT_EQ(got[0].values[4], 0.0f);
  EXPECT_EQ(got[0].timestamp_ns, t + kMs);
  EXPECT_EQ(got[0].accuracy, 2u);
  EXPECT_EQ(got[1].values[0], 5.0f);
  EXPECT_EQ(got[1].accuracy, 1u);
  ExpectNothingDropped({Mgr()->als()});
  EXPECT_EQ(Stop(Handle(kOrvSensorTypeAmbientLight), stream), kOrvErrNone);
  ASSERT_TRUE(LightsAre({false, false}));
}

TEST_F(VirtualAlspTest, TheLidChoosesWhenTheDisplaysDoNotAndARepeatedStatusDoesNothing) {
  BootWith();
  ASSERT_NE(Start(Handle(kOrvSensorTypeAmbientLight), kOrvSensorReportingModeContinuous, 100 * kMs), 0u);
  struct Step {
    int display;  // -1: a lid event
    uint32_t value;
    std::vector<bool> lights;
  };
  const Step steps[] = {
      {-1, OrvLidEvent::kSubTypeClosed, {false, true}},  // both off, lid 1: display 1
      {-1, OrvLidEvent::kSubTypeOpen, {true, false}},    // lid 2: display 0
      {0, 1, {true, false}},                             // display 0 alone on
      {1, 1, {true, false}},                             // both on, the lid open: display 0
      {-1, OrvLidEvent::kSubTypeClosed, {true, false}},  // the lid only counts with both off
      {0, 0, {false, true}},                             // display 1 alone on
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.display << " " << s.value);
    if (s.display < 0) {
      Lid(static_cast<OrvLidEvent::SubType>(s.value));
    } else {
      Display(static_cast<uint8_t>(s.display), s.value);
    }
    EXPECT_TRUE(LightsAre(s.lights));
  }
  test::LogCapture log;
  const size_t starts = light_[1]->StartedPeriods().size();
  Display(1, 1);
  Display(1, 2);  // dozing counts as on
  EXPECT_EQ(log.CountContaining("VALSP: Display ID:"), 0);
  EXPECT_EQ(light_[1]->StartedPeriods().size(), starts);
  // Another display changes nothing either.
  Display(2, 0);
  EXPECT_TRUE(LightsAre({false, true}));
}

TEST_F(VirtualAlspTest, ADeselectedProximityStopsItsSensorAndReportsFarOnce) {
  BootWith();
  const uint32_t stream = Start(Handle(kOrvSensorTypeProximity), kOrvSensorReportingModeOnChange, 100 * kMs);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return prox_->running(); }));
  Display(1, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return !prox_->running(); }));
  std::vector<OrvSampleEvent> got = Received(stream, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values[0], VirtualProxSensor::kFar);
  EXPECT_EQ(got[0].value_count, 16u);
  EXPECT_EQ(got[0].accuracy, 4u);
  // Still deselected: no second far.
  Lid(OrvLidEvent::kSubTypeClosed);
  // Display 0 on as well, the lid open again: its sensor samples again.
  Lid(OrvLidEvent::kSubTypeOpen);
  Display(0, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return prox_->running(); }));
  EXPECT_EQ(reports_->Of(stream).size(), 1u);
}

// The node without maps puts both lights behind display 0: both sample, and both follow a
// period change.
TEST_F(VirtualAlspTest, APeriodChangeReachesBothLightsBehindTheDisplayInUse) {
  BootWith("+/dev/virtual_alsp/0\n");
  const uint32_t slow = Start(Handle(kOrvSensorTypeAmbientLight), kOrvSensorReportingModeContinuous, 200 * kMs);
  ASSERT_NE(slow, 0u);
  ASSERT_TRUE(LightsAre({true, true}));
  refcount::reffed_ptr<OrvTransportClient> second;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&second, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(second->Connect(), kOrvErrNone);
  const uint32_t fast = test::StartOn(second.get(), Handle(kOrvSensorTypeAmbientLight), kOrvSensorReportingModeContinuous, 60 * kMs);
  ASSERT_NE(fast, 0u);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return light_[0]->rate_ns() == 60 * kMs && light_[1]->rate_ns() == 60 * kMs; }));
  EXPECT_EQ(test::StopOn(second.get(), Handle(kOrvSensorTypeAmbientLight), fast), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return light_[0]->rate_ns() == 200 * kMs && light_[1]->rate_ns() == 200 * kMs; }));
  EXPECT_EQ(Stop(Handle(kOrvSensorTypeAmbientLight), slow), kOrvErrNone);
  EXPECT_TRUE(LightsAre({false, false}));
  second->Disconnect();
}

// A proximity chip reports its state at once from its start; the virtual proximity passes it on
// although the start's answer comes after it.
TEST_F(VirtualAlspTest, TheFirstStateOfTheProximityReachesTheVirtualOne) {
  BootWith(kMaps, /*prox_first=*/3.0f);
  const uint32_t stream = Start(Handle(kOrvSensorTypeProximity), kOrvSensorReportingModeOnChange, 100 * kMs);
  ASSERT_NE(stream, 0u);
  const std::vector<OrvSampleEvent> got = Received(stream, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values[0], 3.0f);
  EXPECT_EQ(Stop(Handle(kOrvSensorTypeProximity), stream), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return !prox_->running(); }));
}

TEST_F(VirtualAlspTest, AnInvalidDisplayIdKeepsTheMapsAndTheSensorsAreMadeAllTheSame) {
  test::LogCapture log;
  BootWith("+/dev/virtual_alsp/0\nals_0_display_id=1\nals_1_display_id=2\nprox_0_display_id=1\n");
  EXPECT_EQ(log.Count("VALSP: Display ID is invalid: 2"), 1);
  EXPECT_EQ(log.Count("VALSP: Registry applied."), 0);
  ASSERT_NE(Mgr()->als(), nullptr);
  ASSERT_NE(Mgr()->prox(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(Mgr()->als()->display_map(), Mgr()->als()->display_map() + 2),
            (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Mgr()->prox()->display_map()[0], 0);
}

TEST_F(VirtualAlspTest, RemovingTheNodeRemovesBothAndAddingItMakesThemAgain) {
  BootWith();
  ASSERT_NE(Handle(kOrvSensorTypeAmbientLight), 0u);
  ASSERT_NE(Handle(kOrvSensorTypeProximity), 0u);
  refcount::reffed_ptr<OrvRegistryNode> node = Node("/dev/virtual_alsp/0");
  ASSERT_TRUE(node);
  node->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return Handle(kOrvSensorTypeAmbientLight) == 0 && Handle(kOrvSensorTypeProximity) == 0; }));
  ASSERT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath("/dev/virtual_alsp/0", node.get()), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([] { return Handle(kOrvSensorTypeAmbientLight) != 0 && Handle(kOrvSensorTypeProximity) != 0; }));
  // The maps come back from the node.
  Settle();
  EXPECT_EQ(Mgr()->als()->display_map()[1], 1);
}

TEST_F(VirtualAlspTest, WithoutThePhysicalSensorsThereAreNone) {
  test::LogCapture log;
  Boot(kMaps);
  EXPECT_EQ(Handle(kOrvSensorTypeAmbientLight), 0u);
  EXPECT_EQ(Handle(kOrvSensorTypeProximity), 0u);
  EXPECT_EQ(log.Count("VALSP: Failed to get sensor handle, type = 9, priority = 1"), 1);
  EXPECT_NE(VirtualAlspSensorMgr::inst_, nullptr);
}

}  // namespace
}  // namespace orv
