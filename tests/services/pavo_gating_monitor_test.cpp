// The gating-context monitor against fake proximity, motion-state, motion-detect and
// stationary-detect sensors on the sensor manager, their samples handed out the way a driver hands
// them, on a stopped clock.
#include "services/orv_pavo_gating_context_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_work.h"
#include "services/orv_pavo_server_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Monitor = OrvPavoGatingContextMonitor;

constexpr uint64_t kS = 1'000'000'000;

// A one-value sensor whose samples the test hands out.
class ScriptedSensor : public test::OrvFakeFifoSensor {
 public:
  explicit ScriptedSensor(OrvSensorType type) : test::OrvFakeFifoSensor(1, type) {}
  // One sample of `v` stamped now (later than the previous one), given to the sensor's clients on
  // its sampling worker.
  void Emit(float v) {
    uint64_t t = std::max(timestamp_ + 1, OrvGetCurrentTimeNs());
    timestamp_ = t;
    ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [this, v, t] { (void)ProcessSampleEvent(&v, 1, t, 3, false); }));
  }

 private:
  uint64_t timestamp_ = 0;
};

class PavoGatingMonitorTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker_), kOrvErrNone);
    c_ = OrvGetCurrentTimeNs();
    compat::SetClockNs(static_cast<int64_t>(c_));
  }
  void TearDown() override {
    ASSERT_TRUE(test::RunOnWorker(worker_.get(), [this] { monitor_.Deinit(); }));
    sensors_.clear();
    worker_ = nullptr;
    compat::SetClockNs(-1);
    test::SensorTest::TearDown();
  }

  ScriptedSensor* Add(OrvSensorType type) {
    sensors_.push_back(AddFake(nullptr, OrvMakeReffed<ScriptedSensor>(kOrvHeapMain, type)));
    return sensors_.back().get();
  }
  // The monitor's proximity stream is passive: another client keeps the sensor running.
  void KeepRunning(ScriptedSensor* s) {
    OrvStartSamplingReq req;
    req.SetHandle(s->handle());
    req.reporting_mode = kOrvSensorReportingModeOnChange;
    OrvResp resp;
    ASSERT_EQ(client_->SendSyncRequest(&req, &resp, 10 * kS), kOrvErrNone);
    ASSERT_EQ(resp.Err(), kOrvErrNone);
  }
  OrvErr InitMonitor() {
    OrvErr err = kOrvErrNone;
    EXPECT_TRUE(test::RunOnWorker(worker_.get(), [&] { err = monitor_.Init(); }));
    return err;
  }
  // Waits until the monitor's stream on that row runs.
  bool Running(Monitor::Row row) {
    return test::WaitUntil([&] { return monitor_.subscription(row) != nullptr && monitor_.subscription(row)->sampling_id() != 0; });
  }
  // Hands out `v` at `t` after the clock's start and lets the monitor's worker take it.
  void Sample(ScriptedSensor* s, uint64_t t, float v) {
    compat::SetClockNs(static_cast<int64_t>(c_ + t));
    s->Emit(v);
    ASSERT_TRUE(test::RunOnWorker(worker_.get(), [] {}));
  }
  OrvPavoGatingContextData Result(uint32_t scenario, uint64_t t) {
    compat::SetClockNs(static_cast<int64_t>(c_ + t));
    OrvPavoGatingContextData r;
    EXPECT_TRUE(test::RunOnWorker(worker_.get(), [&] { r = monitor_.GetScenarioResult(scenario); }));
    return r;
  }

  refcount::reffed_ptr<OrvWorker> worker_;
  std::vector<refcount::reffed_ptr<ScriptedSensor>> sensors_;
  uint64_t c_ = 0;
  Monitor monitor_;
};

TEST_F(PavoGatingMonitorTest, ProximityAndMotionStateDriveTheScenarios) {
  ScriptedSensor* prox = Add(3);
  KeepRunning(prox);
  ScriptedSensor* motion = Add(70);
  Add(32);
  Add(33);
  ASSERT_EQ(InitMonitor(), kOrvErrNone);
  ASSERT_TRUE(Running(Monitor::kProx));
  ASSERT_TRUE(Running(Monitor::kMotionState));
  // With a motion-state sensor, motion detect and stationary detect stay unused.
  EXPECT_EQ(monitor_.subscription(Monitor::kMotionDetect), nullptr);
  EXPECT_EQ(monitor_.subscription(Monitor::kStationaryDetect), nullptr);

  Sample(prox, 1 * kS, 0.0f);  // covered
  Sample(prox, 2 * kS, 0.0f);  // still covered: one entry
  Sample(prox, 11 * kS, 5.0f);  // 10 s exactly: under 60 s
  Sample(prox, 12 * kS, 0.0f);
  Sample(prox, 12 * kS + 9'999'999'999, 1.0f);  // under 10 s
  Sample(motion, 20 * kS, 2.0f);  // not a state
  Sample(motion, 30 * kS, 1.9f);  // truncates to 1: in motion
  Sample(motion, 630 * kS, 0.0f);  // 600 s exactly: 600 s or more
  Sample(motion, 640 * kS, 1.0f);

  OrvPavoGatingContextData p = Result(Monitor::kProxCovered, 650 * kS);
  EXPECT_EQ(p.context(), 2u);
  EXPECT_EQ(p.monitored_ms(), 650'000u);
  EXPECT_EQ(p.in_scenario_ms(), 10'000u + 9'999u);
  EXPECT_EQ(p.enters(), 2u);
  EXPECT_EQ(p.exits(), 2u);
  EXPECT_EQ(p.under_10s(), 1u);
  EXPECT_EQ(p.under_60s(), 1u);
  EXPECT_EQ(p.under_600s(), 0u);
  EXPECT_EQ(p.over_600s(), 0u);

  // In motion since 640 s: the running stretch counts up to the report, without an exit.
  OrvPavoGatingContextData m = Result(Monitor::kInMotion, 650 * kS);
  EXPECT_EQ(m.context(), 1u);
  EXPECT_EQ(m.monitored_ms(), 650'000u);
  EXPECT_EQ(m.in_scenario_ms(), 600'000u + 10'000u);
  EXPECT_EQ(m.enters(), 2u);
  EXPECT_EQ(m.exits(), 1u);
  EXPECT_EQ(m.under_10s(), 0u);
  EXPECT_EQ(m.under_60s(), 1u);
  EXPECT_EQ(m.over_600s(), 1u);
  // The rest of the stretch goes into the next period.
  Sample(motion, 700 * kS, 0.0f);
  m = Result(Monitor::kInMotion, 710 * kS);
  EXPECT_EQ(m.monitored_ms(), 60'000u);
  EXPECT_EQ(m.in_scenario_ms(), 50'000u);
  EXPECT_EQ(m.enters(), 0u);
  EXPECT_EQ(m.exits(), 1u);
  EXPECT_EQ(m.under_60s(), 1u);
  // An unknown scenario gives zeros.
  EXPECT_EQ(Result(2, 720 * kS).context(), 0u);
}

TEST_F(PavoGatingMonitorTest, WithoutMotionStateDetectorsTakeTurns) {
  Add(3);
  ScriptedSensor* md = Add(32);
  ScriptedSensor* sd = Add(33);
  ASSERT_EQ(InitMonitor(), kOrvErrNone);
  ASSERT_TRUE(Running(Monitor::kMotionDetect));
  EXPECT_EQ(monitor_.subscription(Monitor::kMotionState), nullptr);
  ASSERT_NE(monitor_.subscription(Monitor::kStationaryDetect), nullptr);
  EXPECT_EQ(monitor_.subscription(Monitor::kStationaryDetect)->sampling_id(), 0u);  // only created

  Sample(md, 5 * kS, 1.0f);  // in motion: stationary detect is armed instead
  ASSERT_TRUE(Running(Monitor::kStationaryDetect));
  ASSERT_TRUE(test::WaitUntil([&] { return monitor_.subscription(Monitor::kMotionDetect)->sampling_id() == 0; }));
  Sample(sd, 25 * kS, 1.0f);  // still again: motion detect is armed
  ASSERT_TRUE(Running(Monitor::kMotionDetect));
  OrvPavoGatingContextData m = Result(Monitor::kInMotion, 30 * kS);
  EXPECT_EQ(m.enters(), 1u);
  EXPECT_EQ(m.exits(), 1u);
  EXPECT_EQ(m.in_scenario_ms(), 20'000u);
  EXPECT_EQ(m.under_60s(), 1u);
}

// A failed Init leaves no client and no subscription pointing into the client it deleted.
TEST_F(PavoGatingMonitorTest, AFailedInitLeavesNoSubscriptions) {
  const struct {
    const char* what;
    std::vector<OrvSensorType> sensors;
    OrvErr err;
  } cases[] = {{"no proximity sensor", {70}, kOrvErrUnsupported},
               {"proximity without any motion sensor", {3}, kOrvErrUnsupported}};
  for (const auto& c : cases) {
    for (OrvSensorType type : c.sensors) Add(type);
    test::LogCapture log;
    EXPECT_EQ(InitMonitor(), c.err) << c.what;
    EXPECT_FALSE(monitor_.has_client()) << c.what;
    for (int row = 0; row < Monitor::kRowCount; ++row) {
      EXPECT_EQ(monitor_.subscription(static_cast<Monitor::Row>(row)), nullptr) << c.what << " row " << row;
    }
    EXPECT_EQ(log.Count("Failed to subscribe to sensors."), 1) << c.what;
    // Reports give zeros apart from what the enable hook recorded.
    EXPECT_EQ(Result(Monitor::kProxCovered, 1 * kS).monitored_ms(), 0u) << c.what;
    for (auto& s : sensors_) ASSERT_TRUE(test::RunOnWorker(worker_.get(), [&] { OrvSensorMgr::inst_->RemoveSensor(s.get()); }));
    sensors_.clear();
  }
  monitor_.OnSensorEnable(3, true);
  monitor_.OnSensorEnable(70, false);  // only proximity moves the monitoring
  EXPECT_EQ(Result(Monitor::kProxCovered, 3 * kS).monitored_ms(), 2000u);
  monitor_.OnSensorEnable(3, false);
  EXPECT_EQ(Result(Monitor::kProxCovered, 5 * kS).monitored_ms(), 0u);
}

}  // namespace
}  // namespace orv
