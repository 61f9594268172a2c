// The SX932X driver beyond the generic driver test: the chip's set-up from the registry, the
// proximity decision, reports on change or always with ADC debugging, the phases' enables and the
// run bit, the identity, and the timer in place of a line no platform delivers.
#include "drivers/misc/sx932x_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sim/orv_sim_sx932x.h"
#include "tests/drivers/misc/orv_polled_drive.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using sx932x::Device;
using sx932x::SarSensor;
using test::kMs;

constexpr char kNode[] = "/dev/sx932x/0";
constexpr uint32_t kLine = test::DriverTest::kFirstLine + 1;
#define SX932X_BUS "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x28\n"
#define SX932X_PHASES "+/dev/sx932x/0/ph1\npriority=0\n+/dev/sx932x/0/ph2\npriority=1\n"

class Sx932xTest : public test::DriverTest {
 protected:
  Sx932xTest() : DriverTest({{&sx932x::DeviceMgr::Init, &sx932x::DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x28, &chip_);
    ConnectLine(&chip_, kLine);
  }

  // The device with `props` (its bus and line come first) and its two phases; returns once the
  // chip's set-up ran (its environment scan over).
  void AddDevice(const std::string& props, const char* line = "intr_id=6\n") {
    AddChild(kNode, std::string(SX932X_BUS) + line + props + SX932X_PHASES);
    ASSERT_TRUE(test::WaitUntil([&] { return SetUpDone(); }));
  }
  // The chip's writes of `reg`, in order.
  std::vector<uint8_t> WritesOf(uint8_t reg) {
    std::vector<uint8_t> values;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      if (e.tx.size() == 2 && e.tx[0] == reg && e.result == kOrvErrNone) values.push_back(e.tx[1]);
    }
    return values;
  }
  // The set-up is over once the environment scan paused the chip again.
  bool SetUpDone() {
    const std::vector<uint8_t> ctrl = WritesOf(Device::kRegGnrlCtrl1);
    return ctrl.size() >= 2 && (ctrl[0] & Device::kCtrl1Resume) != 0 && (ctrl[1] & Device::kCtrl1Resume) == 0;
  }
  static refcount::reffed_ptr<OrvSensor> Phase(uint32_t phase) {
    return test::ListedSensor(SarSensor::kType, phase - 1);
  }
  // `fn` with the device, on the driver's context.
  static void OnDevice(const std::function<void(Device&)>& fn) {
    refcount::reffed_ptr<OrvSensor> sensor = Phase(1);
    ASSERT_TRUE(sensor);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      auto* device = static_cast<Device*>(static_cast<SarSensor*>(sensor.get())->linked_device());
      ASSERT_NE(device, nullptr);
      fn(*device);
    }));
  }
  test::SensorStream* Start(uint32_t phase) {
    return Stream(SarSensor::kType, 10 * kMs, 0, phase - 1, kOrvSensorReportingModeContinuous);
  }
  // Phase `phase`'s DIFF, its status bit, and an event that the driver reads; once it has run.
  void Event(uint32_t phase, int16_t diff, bool prox, uint8_t irq) {
    chip_.SetPhase(phase, {.use = 1500, .avg = 1400, .diff = diff, .offset = {3, 40}});
    chip_.SetStatus(prox ? static_cast<uint8_t>(1u << phase) : 0);
    ASSERT_TRUE(chip_.Event(irq));
    ASSERT_TRUE(test::RunOnWorker(Phase(1)->sampling_worker(), [] {}));
  }

  OrvSimSx932x chip_;
};

TEST_F(Sx932xTest, TheProbeResetsTheChipAndSetsItUpFromTheRegistry) {
  AddDevice(
      "prox_threshold01=40\nprox_threshold23=20\nscan_period=40\n"
      "analog_range01=3\nresolution01=0xFF\nanalog_range23=0\nresolution23=2\nanalog_gain=0x1F\n"
      "avg_pos_filt=5\nraw_filt01=0x0C\nraw_filt23=1\n");
  std::vector<uint8_t> order;
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    if (e.is_write && e.tx.size() == 2) order.push_back(e.tx[0]);
  }
  // The reset first, then the AFE and thresholds, the scan period and the configuration (each
  // under its mask, written only where it changes), then the environment scan.
  const std::vector<uint8_t> expected = {0x9F, 0x29, 0x36, 0x2A, 0x37, 0x10, 0x23, 0x24,
                                         0x27, 0x2D, 0x34, 0x30, 0x31, 0x11, 0x11};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(WritesOf(0x9F), std::vector<uint8_t>{0xDE});
  EXPECT_EQ(chip_.Peek(0x29), 0x37);
  EXPECT_EQ(chip_.Peek(0x2A), 0x1F);
  EXPECT_EQ(chip_.Peek(0x36), 40);
  EXPECT_EQ(chip_.Peek(0x37), 20);
  // "scan_period" 40: the chip and the driver take its low 5 bits, code 8 (22 ms).
  EXPECT_EQ(chip_.Peek(0x10), 8);
  const uint8_t configured[][2] = {{0x23, 0x01}, {0x24, 0x07}, {0x26, 0x00}, {0x27, 0x02},
                                   {0x2D, 0x0F}, {0x34, 0x05}, {0x30, 0x04}, {0x31, 0x01}};
  for (const auto& [reg, value] : configured) {
    EXPECT_EQ(chip_.Peek(reg), value) << static_cast<int>(reg);
  }
  // Left paused, no phase enabled.
  EXPECT_EQ(chip_.Peek(0x11), 0x00);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.threshold01(), 800.0f);
    EXPECT_EQ(d.threshold23(), 200.0f);
    EXPECT_EQ(d.scan_period_ms(), 22);
    EXPECT_EQ(d.priority(), 0);
  });
}

// A start that comes before the reset has had its time brings the chip's set-up forward: the
// phase is enabled on a chip set up.
TEST_F(Sx932xTest, AStartRightAfterTheProbeFindsTheChipSetUp) {
  AddChild(kNode, SX932X_BUS "intr_id=6\nprox_threshold01=40\nprox_threshold23=40\n" SX932X_PHASES);
  test::SensorStream* stream = Start(1);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  std::vector<uint8_t> order;
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    if (e.is_write && e.tx.size() == 2) order.push_back(e.tx[0]);
  }
  const auto enable = std::find(order.begin(), order.end(), Device::kRegIrqMsk);
  ASSERT_NE(enable, order.end());
  for (uint8_t reg : {0x29, 0x36, 0x2A, 0x37}) {
    EXPECT_LT(std::find(order.begin(), order.end(), reg) - order.begin(), enable - order.begin())
        << static_cast<int>(reg);
  }
  ASSERT_TRUE(stream->WaitFor(1));
}

TEST_F(Sx932xTest, WithoutTheOptionalSettingsTheDefaultsStand) {
  test::LogCapture log;
  AddDevice("prox_threshold23=10\n");
  EXPECT_EQ(log.Count("SX932X: Failed to get prox_threshold01 from the registry, err 7."), 1);
  EXPECT_EQ(log.Count("SX932X: Failed to get scan_period from the registry, err 7."), 1);
  EXPECT_EQ(WritesOf(0x36), std::vector<uint8_t>{});
  EXPECT_EQ(WritesOf(0x10), std::vector<uint8_t>{});
  OnDevice([](Device& d) {
    EXPECT_EQ(d.threshold01(), 32.0f);
    EXPECT_EQ(d.threshold23(), 50.0f);
    EXPECT_EQ(d.scan_period_ms(), 100);
  });
}

TEST_F(Sx932xTest, BadSettingsFailTheProbeOrFallBack) {
  struct Case {
    const char* props;
    const char* log;
    const char* probe;  // the device manager's line; null when the device stands
  };
  const Case cases[] = {
      {"intr_id=6\n", "SX932X: Failed to get prox_threshold23 from the registry, err 7.",
       "Failed to probe a device under /dev/sx932x with error 7."},
      {"intr_id=6\nprox_threshold23=300\n", "SX932X: Failed to get prox_threshold23 from the registry, err 3.",
       "Failed to probe a device under /dev/sx932x with error 3."},
      {"prox_threshold23=40\n", "SX932X: Failed to get SX932X interrupt ID.",
       "Failed to probe a device under /dev/sx932x with error 7."},
      // Not a number: the probe fails; negative: a line no platform delivers, so the timer.
      {"intr_id=six\nprox_threshold23=40\n", "SX932X: Failed to get SX932X interrupt ID.",
       "Failed to probe a device under /dev/sx932x with error 15."},
      {"intr_id=-1\nprox_threshold23=40\n", nullptr, nullptr},
      {"intr_id=6\nprox_threshold23=40\nprox_threshold01=-4\n",
       "SX932X: Failed to get prox_threshold01 from the registry, err 15.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    test::LogCapture log;
    AddChild(kNode, std::string(SX932X_BUS) + c.props + SX932X_PHASES);
    // A node the probe refused is probed again as the nodes below it come.
    if (c.log != nullptr) {
      EXPECT_GE(log.Count(c.log), 1);
    }
    if (c.probe != nullptr) {
      EXPECT_GE(log.Count(c.probe), 1);
      EXPECT_EQ(Sensors().size(), 0u);
    } else {
      EXPECT_EQ(Sensors().size(), 2u);
    }
    RemoveChild(kNode);
  }
}

// Bus settings that do not read fail the probe with the chip's own lines.
TEST_F(Sx932xTest, BusSettingsThatDoNotReadLogTheChipsLines) {
  test::LogCapture log;
  AddChild(kNode, "bus_name=i2c5\nbus_freq_hz=400000\nintr_id=6\nprox_threshold23=40\n" SX932X_PHASES);
  EXPECT_GE(log.Count("SX932X: Failed to initialize bus parameters from registry."), 1);
  EXPECT_GE(log.Count("SX932X: Failed to initialize bus from registry."), 1);
  EXPECT_EQ(Sensors().size(), 0u);
}

TEST_F(Sx932xTest, AForeignIdentityFailsTheProbeWith8) {
  OrvSimSx932x foreign(0x21);
  AddI2cChip("i2c5", 0x2C, &foreign);
  test::LogCapture log;
  AddChild("/dev/sx932x/1", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x2C\nintr_id=6\nprox_threshold23=40\n");
  EXPECT_GE(log.Count("SX932X: Unexpected ID 0x21."), 1);
  EXPECT_GE(log.Count("Failed to probe a device under /dev/sx932x with error 8."), 1);
  EXPECT_EQ(Sensors().size(), 0u);
}

TEST(Sx932xState, TheDecisionOfAPhase) {
  struct Case {
    uint8_t irq;
    bool prox;
    float diff;
    float state;
  };
  constexpr float kThreshold = 800.0f;
  const Case cases[] = {
      // The timer's path: DIFF against the threshold alone, equal is far.
      {0, false, 801, 0},
      {0, true, 800, 1},
      {0, false, 799, 1},
      // The close bit with the phase's status is near, the far bit without it far, whatever DIFF.
      {Device::kIrqClose, true, 10, 0},
      {Device::kIrqFar, false, 5000, 1},
      // Otherwise DIFF decides.
      {Device::kIrqClose, false, 10, 1},
      {Device::kIrqFar, true, 5000, 0},
      {Device::kIrqClose | Device::kIrqFar, true, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.irq) + " " + std::to_string(c.prox) + " " + std::to_string(c.diff));
    EXPECT_EQ(Device::State(c.irq, c.prox, c.diff, kThreshold), c.state);
  }
  EXPECT_EQ(Device::Threshold(40), 800.0f);
  EXPECT_EQ(Device::ScanPeriodMs(40), 22);
  EXPECT_EQ(Device::ScanPeriodMs(31), 4000);
  EXPECT_FLOAT_EQ(Device::Offset(3, 40), static_cast<float>(3 * 2.123 + 40 * 0.0496));
}

// The first sample of each start comes from the timer, with DIFF against the threshold; then
// each event reports a state that changed, and every event with ADC debugging on.
TEST_F(Sx932xTest, AStateIsReportedWhenItChangesAndEveryTimeWithAdcDebug) {
  AddDevice("prox_threshold01=40\nprox_threshold23=40\n");
  chip_.SetPhase(1, {.diff = 800});
  test::SensorStream* stream = Start(1);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  ASSERT_TRUE(stream->WaitFor(1));
  EXPECT_EQ(chip_.Peek(Device::kRegIrqMsk), Device::kIrqMsk);
  Event(1, 300, false, Device::kIrqFar);    // far again: not reported
  Event(1, 100, true, Device::kIrqClose);   // near
  Event(1, 1200, true, Device::kIrqClose);  // near again: not reported
  Event(1, 1200, false, Device::kIrqFar);   // far
  ASSERT_TRUE(stream->WaitFor(3));
  std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, 1.0f);
  EXPECT_EQ(got[0].z, 0.0f);  // AVG is read only with ADC debugging
  EXPECT_EQ(got[1].value, 0.0f);
  EXPECT_EQ(got[2].value, 1.0f);

  ASSERT_EQ(Node(kNode)->SetProp("adc_debug", "1", true), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(Phase(1)->sampling_worker(), [] {}));
  OnDevice([](Device& d) { EXPECT_TRUE(d.adc_debug()); });
  Event(1, 1300, false, Device::kIrqFar);
  Event(1, 1400, false, Device::kIrqFar);
  ASSERT_TRUE(stream->WaitFor(2));
  got = stream->Take();
  ASSERT_EQ(got.size(), 2u);
  for (const test::StreamSample& s : got) {
    EXPECT_EQ(s.value, 1.0f);
    EXPECT_EQ(s.y, 1500.0f);  // USE
    EXPECT_EQ(s.z, 1400.0f);  // AVG
  }
  // A child's "adc_debug" is not the device's.
  ASSERT_EQ(Node("/dev/sx932x/0/ph1")->SetProp("adc_debug", "0", true), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(Phase(1)->sampling_worker(), [] {}));
  OnDevice([](Device& d) { EXPECT_TRUE(d.adc_debug()); });
}

TEST_F(Sx932xTest, StoppingOnePhaseClearsOnlyItsBitAndTheLastPausesTheChip) {
  AddDevice("prox_threshold23=40\n");
  test::SensorStream* one = Start(1);
  test::SensorStream* two = Start(2);
  ASSERT_EQ(one->started(), kOrvErrNone);
  ASSERT_EQ(two->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(Device::kRegGnrlCtrl1), 0x26);
  one->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Peek(Device::kRegGnrlCtrl1) == 0x24; }));
  two->Stop();
  // Paused, phase 2's enable left as it was.
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Peek(Device::kRegGnrlCtrl1) == 0x04; }));
  // Removing the device disables every phase.
  RemoveChild(kNode);
  EXPECT_EQ(chip_.Peek(Device::kRegGnrlCtrl1), 0x00);
}

// Where no platform delivers the line, each sensor's timer reads the chip at its period: one
// sample per change, phase by phase.
TEST_F(Sx932xTest, ALineNoPlatformDeliversIsReadOnTheSensorsTimer) {
  AddDevice("prox_threshold01=40\nprox_threshold23=40\n", "intr_id=77\n");
  chip_.SetPhase(1, {.diff = 100});
  chip_.SetPhase(2, {.diff = 5000});
  test::SensorStream* one = Start(1);
  test::SensorStream* two = Start(2);
  ASSERT_TRUE(one->WaitFor(1));
  ASSERT_TRUE(two->WaitFor(1));
  chip_.SetPhase(1, {.diff = 900});
  ASSERT_TRUE(one->WaitFor(2));
  const std::vector<test::StreamSample> first = one->Take();
  EXPECT_EQ(first[0].value, 1.0f);
  EXPECT_EQ(first[1].value, 0.0f);
  const std::vector<test::StreamSample> second = two->Take();
  EXPECT_EQ(second[0].value, 0.0f);
}

// Without a delivered line an on-change client at period 0 gives the phase no period: it is
// polled at the skeleton's on-change period (four transfers a tick made 4,000 a second), and
// reports once at the start and once per change of its state.
TEST_F(Sx932xTest, WithoutALineAnOnChangeClientGetsOneSamplePerChange) {
  AddDevice("prox_threshold01=40\nprox_threshold23=40\n", "intr_id=77\n");
  chip_.SetPhase(1, {.diff = 100});
  refcount::reffed_ptr<OrvSensor> sensor = Phase(1);
  ASSERT_TRUE(sensor);
  test::StoppedClock clock;
  test::SensorStream* stream = Stream(SarSensor::kType, 0, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(sensor->hw_period_ns(), kOrvOnChangePollNs);
  bool near = false;
  const uint64_t ticks = test::DrivePolledSensor(sensor.get(), 2'000 * kMs, 500 * kMs, [&] {
    near = !near;
    chip_.SetPhase(1, {.diff = static_cast<int16_t>(near ? 900 : 100)});
  });
  EXPECT_EQ(ticks, 2'000 * kMs / kOrvOnChangePollNs);
  ASSERT_TRUE(stream->WaitFor(5));
  std::vector<float> states;
  for (const test::StreamSample& s : stream->Take()) {
    states.push_back(s.value);
  }
  EXPECT_EQ(states, (std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f, 1.0f}));
}

// A close event without the phase's status leaves DIFF to decide: a DIFF that could not be read
// counts as 0, far, and the next event reads it again.
TEST_F(Sx932xTest, AFailedDataReadIsLoggedAndTheNextEventReadsAgain) {
  AddDevice("prox_threshold01=40\nprox_threshold23=40\n");
  chip_.SetPhase(1, {.diff = 100});
  test::SensorStream* stream = Start(1);
  ASSERT_TRUE(stream->WaitFor(1));
  test::LogCapture log;
  chip_.FailRegister(Device::kRegDiff, 1, kOrvErrIo);
  Event(1, 1000, false, Device::kIrqClose);
  EXPECT_EQ(log.Count("SX932X: Failed to get DIFF data, err 14."), 1);
  Event(1, 1000, false, Device::kIrqClose);
  ASSERT_TRUE(stream->WaitFor(2));
  const std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 1.0f);
  EXPECT_EQ(got[1].value, 0.0f);
  EXPECT_EQ(got[1].y, 0.0f);
}

// The instance number of a phase without a "priority" of its own is the device's, and 0 without
// one there (not its interrupt line's number).
TEST_F(Sx932xTest, WithoutAPriorityAPhaseIsInstanceZero) {
  test::LogCapture log;
  AddChild(kNode, SX932X_BUS "intr_id=6\nprox_threshold23=40\n+/dev/sx932x/0/ph1\n");
  EXPECT_EQ(log.Count("SX932X: Node '0/ph2' not valid."), 1);
  ASSERT_TRUE(Phase(1));
  EXPECT_STREQ(Phase(1)->name(), "SX932X SAR Sensor Phase 2");
  RemoveChild(kNode);
  AddChild(kNode, SX932X_BUS
           "intr_id=6\nprox_threshold23=40\npriority=4\n+/dev/sx932x/0/ph1\n"
           "+/dev/sx932x/0/ph2\npriority=7\n");
  ASSERT_TRUE(test::ListedSensor(SarSensor::kType, 4));
  EXPECT_STREQ(test::ListedSensor(SarSensor::kType, 4)->name(), "SX932X SAR Sensor Phase 1");
  ASSERT_TRUE(test::ListedSensor(SarSensor::kType, 7));
  EXPECT_STREQ(test::ListedSensor(SarSensor::kType, 7)->name(), "SX932X SAR Sensor Phase 2");
}

}  // namespace
}  // namespace orv
