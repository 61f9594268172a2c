// The DRV5032 hall switch beyond the generic driver test: the pin at a start, its edges whether or
// not the sensor runs, a quick close and open merged into one edge, the lid events of instance 0
// and the magnetometer that follows them, the edge's time, the timer where no line is delivered,
// and the node's settings.
#include "drivers/misc/drv5032_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_clock.h"
#include "drivers/misc/mmc5616_device.h"
#include "sim/orv_sim_drv5032.h"
#include "sim/orv_sim_mmc.h"
#include "tests/drivers/misc/orv_polled_drive.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/sensor/orv_lid_recorder.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

constexpr uint32_t kLine = 20;

class Drv5032Test : public test::DriverTest {
 protected:
  Drv5032Test()
      : DriverTest({{&Drv5032DeviceMgr::Init, &Drv5032DeviceMgr::Deinit},
                    {&mmc5616::Mmc5616DeviceMgr::Init, &mmc5616::Mmc5616DeviceMgr::Deinit}}) {
    pins_->Install();
    AddI2cChip("i2c5", 0x30, &mmc_);
  }

  // A switch with `props` (its line, pin and priority).
  static void AddSwitch(const std::string& props, const std::string& name = "0") {
    AddChild("/dev/drv5032/" + name, props);
  }
  static std::string Props(uint32_t priority = 0, uint32_t line = kLine) {
    return "intr_id=" + std::to_string(line) + "\ngpio_id=hall\npriority=" + std::to_string(priority) + "\n";
  }
  static refcount::reffed_ptr<OrvSensor> Switch(uint32_t priority = 0) {
    return test::ListedSensor(Drv5032Sensor::kType, priority);
  }
  // What the switch's sensor took last, once its work has run.
  static OrvSampleEvent LastSample(OrvSensor* sensor) {
    OrvSampleEvent last{};
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { last = sensor->last_sample(); }));
    return last;
  }

  refcount::reffed_ptr<OrvSimGpioController> pins_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"hall"}, std::vector<uint32_t>{kLine});
  OrvSimDrv5032 switch_{pins_.get(), "hall", kLine};
  OrvSimMmc mmc_;
};

TEST_F(Drv5032Test, AStartReportsThePinAndTheFirstSwitchTheLid) {
  const struct {
    uint32_t priority;
    uint32_t level;
    float value;
    std::vector<uint32_t> lid;
  } cases[] = {
      {0, 1, 0.0f, {2}},
      {0, 0, 1.0f, {1}},
      {0, 7, 1.0f, {1}},
      // Only instance 0 tells the lid.
      {1, 0, 1.0f, {}},
  };
  AddSwitch(Props(0));
  AddSwitch(Props(1), "1");
  ASSERT_TRUE(Switch(0) && Switch(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.priority) + ":" + std::to_string(c.level));
    pins_->SetLevel("hall", c.level);
    test::LidRecorder lid;
    test::SensorStream* stream = Stream(Drv5032Sensor::kType, 100 * kMs, 0, c.priority);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    ASSERT_TRUE(stream->WaitFor(1));
    stream->Stop();
    std::vector<test::StreamSample> got = stream->Take();
    // On its line: one sample a start and none in between.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, c.value);
    EXPECT_EQ(lid.Subtypes(), c.lid);
  }
}

TEST_F(Drv5032Test, EdgesReportWhetherOrNotTheSensorRunsAtTheirTime) {
  AddSwitch(Props());
  refcount::reffed_ptr<OrvSensor> sensor = Switch();
  ASSERT_TRUE(sensor);
  test::LidRecorder lid;
  switch_.SetMagnetNear(true);
  ASSERT_TRUE(test::WaitUntil([&] { return lid.Subtypes().size() == 1; }));
  EXPECT_EQ(LastSample(sensor.get()).values[0], 1.0f);
  switch_.SetMagnetNear(false);
  ASSERT_TRUE(test::WaitUntil([&] { return lid.Subtypes().size() == 2; }));
  EXPECT_EQ(lid.Subtypes(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(LastSample(sensor.get()).values[0], 0.0f);

  // Streaming: an edge's sample carries the edge's time, in ns or in ticks.
  test::SensorStream* stream = Stream(Drv5032Sensor::kType, 100 * kMs);
  ASSERT_TRUE(stream->WaitFor(1));
  const uint64_t later = OrvGetCurrentTimeNs() + 1'000'000 * kMs;
  pins_->SetLevel("hall", 0);
  ASSERT_EQ(pins_->Raise(kLine, OrvMakeTimestamp(kOrvTimestampUnitNs, later)), 1);
  // Its own edge, not one merged into the first.
  ASSERT_TRUE(stream->WaitFor(2));
  pins_->SetLevel("hall", 1);
  ASSERT_EQ(pins_->Raise(kLine, later + kMs), 1);
  ASSERT_TRUE(stream->WaitFor(3));
  std::vector<test::StreamSample> got = stream->Take();
  EXPECT_EQ(got[1].value, 1.0f);
  EXPECT_EQ(got[1].timestamp_ns, later);
  EXPECT_EQ(got[2].value, 0.0f);
  EXPECT_EQ(got[2].timestamp_ns, later + kMs);

  // Stopped again, the device keeps its line.
  stream->Stop();
  EXPECT_EQ(pins_->Attached(kLine), 1);
  const size_t before = lid.Subtypes().size();
  switch_.SetMagnetNear(true);
  ASSERT_TRUE(test::WaitUntil([&] { return lid.Subtypes().size() == before + 1; }));
  EXPECT_EQ(lid.Subtypes().back(), 1u);
}

// A close and an open raised while the driver is busy reach it as one edge: the pin, read then,
// says the lid is open again.
TEST_F(Drv5032Test, AQuickCloseAndOpenEndInThePinsState) {
  AddSwitch(Props());
  refcount::reffed_ptr<OrvSensor> sensor = Switch();
  ASSERT_TRUE(sensor);
  test::LidRecorder lid;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread busy([&] {
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      held = true;
      EXPECT_TRUE(test::WaitUntil([&] { return release.load(); }));
    }));
  });
  ASSERT_TRUE(test::WaitUntil([&] { return held.load(); }));
  switch_.SetMagnetNear(true);
  switch_.SetMagnetNear(false);
  release = true;
  busy.join();
  ASSERT_TRUE(test::WaitUntil([&] { return !lid.Subtypes().empty(); }));
  EXPECT_EQ(lid.Subtypes().back(), 2u);
  EXPECT_EQ(LastSample(sensor.get()).values[0], 0.0f);
}

TEST_F(Drv5032Test, TheMagnetometerFollowsTheLid) {
  AddChild("/dev/mmc5616/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x30\npriority=1\n+/dev/mmc5616/0/mag\n");
  AddSwitch(Props());
  refcount::reffed_ptr<OrvSensor> mag = test::ListedSensor(OrvMmcMag::kType, 1);
  ASSERT_TRUE(mag);
  const auto calibration = [&] {
    std::string name;
    EXPECT_TRUE(test::RunOnWorker(mag->request_worker().get(), [&] { name = mag->fac_cal_prop_name(); }));
    return name;
  };
  EXPECT_EQ(calibration(), "fac_cal_transform");
  switch_.SetMagnetNear(true);
  EXPECT_TRUE(test::WaitUntil([&] { return calibration() == "fac_cal_transform_lid_det"; }));
  switch_.SetMagnetNear(false);
  EXPECT_TRUE(test::WaitUntil([&] { return calibration() == "fac_cal_transform_lid_rel"; }));
}

TEST_F(Drv5032Test, WithoutADeliveredLineTheTimerReadsThePin) {
  test::LogCapture log;
  AddSwitch(Props(0, 40));
  test::SensorStream* stream = Stream(Drv5032Sensor::kType, 10 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Drv5032: Interrupt 40 is not delivered (7); the pin is read at the sensor's ticks."));
  ASSERT_TRUE(stream->WaitFor(3));
  EXPECT_EQ(stream->Take().back().value, 0.0f);
  pins_->SetLevel("hall", 0);
  EXPECT_TRUE(test::WaitUntil([&] {
    std::vector<test::StreamSample> got = stream->Take();
    return !got.empty() && got.back().value == 1.0f;
  }));
}

// Without a delivered line an on-change client at period 0 gives the switch no period: it is
// polled at the skeleton's on-change period (it read its pin 1,000 times a second), and a sample
// and a lid event come only when the pin changes, and once at the start (each lid event makes
// every magnetometer reload its factory calibration).
TEST_F(Drv5032Test, WithoutALineAnOnChangeClientGetsOneSampleAndLidEventPerChange) {
  AddSwitch(Props(0, 40));
  refcount::reffed_ptr<OrvSensor> sensor = Switch();
  ASSERT_TRUE(sensor);
  test::StoppedClock clock;
  test::LidRecorder lid;
  test::SensorStream* stream = Stream(Drv5032Sensor::kType, 0, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(sensor->hw_period_ns(), kOrvOnChangePollNs);
  bool near = false;
  const uint64_t ticks = test::DrivePolledSensor(sensor.get(), 2'000 * kMs, 500 * kMs, [&] {
    near = !near;
    switch_.SetMagnetNear(near);
  });
  EXPECT_EQ(ticks, 2'000 * kMs / kOrvOnChangePollNs);
  ASSERT_TRUE(stream->WaitFor(5));
  ASSERT_TRUE(test::WaitUntil([&] { return lid.Subtypes().size() >= 5; }));
  std::vector<float> values;
  for (const test::StreamSample& s : stream->Take()) {
    values.push_back(s.value);
  }
  EXPECT_EQ(values, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(lid.Subtypes(), (std::vector<uint32_t>{2, 1, 2, 1, 2}));
}

TEST_F(Drv5032Test, TheNodesSettings) {
  const struct {
    const char* name;
    const char* props;
    const char* line;  // "": none
    bool probe_fails;
  } cases[] = {
      {"noline", "intr_id=-1\ngpio_id=hall\n", "Error 0 getting interrupt ID -1!", false},
      {"nointr", "gpio_id=hall\n", "Error 7 getting interrupt ID -1!", true},
      {"badintr", "intr_id=five\ngpio_id=hall\n", "Error 15 getting interrupt ID -1!", true},
      {"nogpio", "intr_id=20\n", "Error 7 getting GPIO ID!", true},
      {"nopin", "intr_id=20\ngpio_id=lid\n", "Failed to open GPIO with error 7!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    AddSwitch(c.props, c.name);
    EXPECT_TRUE(log.Contains(c.line));
    // Every node is probed again: the ones before that failed fail again (the first case is the
    // one that does not).
    EXPECT_EQ(log.CountContaining("Failed to probe a device under /dev/drv5032") > 0, c.probe_fails);
    EXPECT_FALSE(Switch());
  }
  test::LogCapture log;
  AddSwitch("intr_id=20\ngpio_id=hall\n");
  EXPECT_TRUE(log.Contains("Priority not found."));
  EXPECT_TRUE(log.Contains("Drv5032 using interrupt 20."));
  EXPECT_TRUE(log.Contains("Drv5032 using GPIO hall."));
  EXPECT_TRUE(Switch());
}

}  // namespace
}  // namespace orv
