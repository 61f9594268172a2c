// The MMC5616 and MMC56X3X magnetometers beyond the generic driver test, one table over both
// chips: the rates a period gives, the strong-field single measurements and their way back, the
// saturation check, the readings that give no sample and the bad data bytes, the SET/RESET self
// test and sampling after it, the deferred start, the lid and charging events, and a device without
// its sensor's node. Mode logic runs on the test's clock, with the ticks given by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/misc/mmc5616_device.h"
#include "drivers/misc/mmc56x3x_device.h"
#include "sensor/orv_mag_sensor.h"
#include "sim/orv_sim_mmc.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/sensor/orv_transform_events.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

struct MmcChip {
  const char* name;
  test::DriverEntry entry;
  const char* dev;
  uint8_t id;
  // The statistics table of the first device (priority 1); null: none, and no byte checks.
  const char* stat_table;
  const char* dump;
};

const MmcChip kChips[] = {
    {"MMC5616",
     {&mmc5616::Mmc5616DeviceMgr::Init, &mmc5616::Mmc5616DeviceMgr::Deinit},
     "/dev/mmc5616",
     OrvSimMmc::kMmc5616Id,
     "mmc5616-1_stat",
     "mmc5616-1_dump"},
    {"MMC56X3X",
     {&Mmc56x3xDeviceMgr::Init, &Mmc56x3xDeviceMgr::Deinit},
     "/dev/mmc56x3x",
     OrvSimMmc::kMmc56x3xId,
     nullptr,
     "mmc56x3x1_dump"},
};

// What the chip reads for a field of `ut`: whole counts.
float Ut(float ut) { return static_cast<float>(OrvSimMmc::WordOf(ut) - 32768) * OrvSimMmc::kUtPerCount; }

// The writes of `value` to `reg` in `log`.
size_t Writes(const std::vector<OrvSimRegChip::LogEntry>& log, uint8_t reg, uint8_t value) {
  size_t n = 0;
  for (const OrvSimRegChip::LogEntry& e : log) {
    n += e.tx.size() == 2 && e.tx[0] == reg && e.tx[1] == value ? 1 : 0;
  }
  return n;
}

class MmcTest : public test::DriverTest, public ::testing::WithParamInterface<size_t> {
 protected:
  static constexpr uint64_t kT0 = 1'000'000'000'000;

  MmcTest() : DriverTest({Chip().entry}), chip_(Chip().id), second_(Chip().id) {
    AddI2cChip("i2c5", 0x30, &chip_);
    AddI2cChip("i2c5", 0x31, &second_);
    chip_.SetField(20.0f, -5.0f, -40.0f);
    second_.SetField(20.0f, -5.0f, -40.0f);
  }
  void TearDown() override {
    mag_ = nullptr;
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  static const MmcChip& Chip() { return kChips[GetParam()]; }
  static std::string Path(int n) { return std::string(Chip().dev) + "/" + std::to_string(n); }
  // Device `n` at address 0x30 + n with priority n + 1, `props`, and its "mag" child with
  // `mag_props`.
  static void AddMag(int n = 0, const std::string& props = "", const std::string& mag_props = "") {
    AddChild(Path(n), "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" + std::to_string(0x30 + n) +
                          "\npriority=" + std::to_string(n + 1) + "\n" + props + "+" + Path(n) + "/mag\n" + mag_props);
  }
  static refcount::reffed_ptr<OrvMmcMag> Mag(uint32_t priority = 1) {
    refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(OrvMmcMag::kType, priority);
    return refcount::reffed_ptr<OrvMmcMag>(static_cast<OrvMmcMag*>(sensor.get()));
  }
  // On the sensor's context.
  void OnContext(const std::function<void()>& fn) { ASSERT_TRUE(test::RunOnWorker(mag_->sampling_worker(), fn)); }

  // The first device's chip started at 100 Hz on the test's clock (stopped at kT0), with no client:
  // its timer's ticks sample nothing, and Tick samples by hand.
  void StartByHand() {
    compat::SetClockNs(kT0);
    AddMag();
    mag_ = Mag();
    ASSERT_TRUE(mag_);
    OrvErr started = kOrvErrPlatform;
    OnContext([&] { started = mag_->StartSampling(); });
    ASSERT_EQ(started, kOrvErrNone);
  }
  // Moves the clock by `ms` and samples at its time: the sample, or none. Ticks 20 ms or more, or
  // less than 10 ms apart, so that no sample is interpolated.
  std::optional<OrvSampleEvent> Tick(double ms) {
    compat::AdvanceClockNs(static_cast<int64_t>(ms * 1e6));
    const uint64_t t = OrvGetCurrentTimeNs();
    std::optional<OrvSampleEvent> got;
    OnContext([&] {
      mag_->ProcessSamples(t);
      if (mag_->has_last_sample() && mag_->last_sample().timestamp_ns == t) {
        got = mag_->last_sample();
      }
    });
    return got;
  }
  std::string Dump() const { return test::ReadValue(Chip().dump, 0, "dump_text"); }

  OrvSimMmc chip_;
  OrvSimMmc second_;
  refcount::reffed_ptr<OrvMmcMag> mag_;
};

TEST(MmcPureTest, ThePeriodSelectsTheRateAndTheTimersPeriod) {
  struct Case {
    int64_t period_ns;
    uint8_t hz;
    int64_t chip_period_ns;
  } const cases[] = {
      {150 * kMs, 10, 100 * kMs}, {100 * kMs, 10, 100 * kMs}, {99'999'999, 20, 50 * kMs},  {50 * kMs, 20, 50 * kMs},
      {30 * kMs, 50, 20 * kMs},   {20 * kMs, 50, 20 * kMs},   {19'999'999, 100, 10 * kMs}, {10 * kMs, 100, 10 * kMs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvMmcDevice::OdrForPeriod(c.period_ns).hz, c.hz) << c.period_ns;
    EXPECT_EQ(OrvMmcDevice::OdrForPeriod(c.period_ns).period_ns, c.chip_period_ns) << c.period_ns;
    EXPECT_EQ(OrvMmcMag::ChipPeriodNs(c.period_ns), c.chip_period_ns) << c.period_ns;
  }
}

TEST(MmcPureTest, SelfTestThresholdsAndVerdicts) {
  // 4096 - 32 |s| for the signed reference s, a tenth of it below 2550, else 255.
  const struct {
    uint8_t reference;
    uint8_t threshold;
  } thresholds[] = {{0, 255}, {48, 255}, {49, 252}, {50, 249}, {127, 3}, {0x80, 0}, {0xCE, 249}, {0xFF, 255}};
  for (const auto& t : thresholds) {
    EXPECT_EQ(OrvMmcDevice::SelfTestThreshold(t.reference), t.threshold) << int(t.reference);
  }
  const struct {
    const char* what;
    uint16_t set[3];
    uint16_t reset[3];
    bool passes;
  } verdicts[] = {
      {"one delta above 99", {32818, 32790, 32768}, {32718, 32746, 32768}, true},
      {"every delta at 99", {32818, 32818, 32818}, {32719, 32719, 32719}, false},
      {"a delta of 61441", {63489, 32818, 32818}, {2048, 32718, 32718}, true},
      {"a delta of 61442", {63489, 32818, 32818}, {2047, 32718, 32718}, false},
      {"a sum of 10241", {37939, 32818, 32818}, {37838, 32718, 32718}, true},
      {"a sum of 10242", {37939, 32818, 32818}, {37839, 32718, 32718}, false},
  };
  for (const auto& v : verdicts) {
    EXPECT_EQ(OrvMmcDevice::JudgeSelfTest(v.set, v.reset, mmc5616::kMmc5616Chip, 0) == kOrvErrNone, v.passes) << v.what;
  }
}

TEST_P(MmcTest, StreamedRatesAndMicroteslas) {
  AddMag();
  refcount::reffed_ptr<OrvMmcMag> mag = Mag();
  ASSERT_TRUE(mag);
  // The thresholds come from the self-test reference values: 0 gives 255 on every axis.
  EXPECT_EQ(chip_.Peek(OrvSimMmc::kRegXThd), 255);
  const struct {
    int64_t period_ns;
    uint8_t odr;
    int64_t timer_ns;
  } rates[] = {{30 * kMs, 50, 20 * kMs}, {150 * kMs, 10, 100 * kMs}, {19'999'999, 100, 10 * kMs}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.period_ns);
    test::SensorStream* stream = Stream(OrvMmcMag::kType, r.period_ns, 0, 1);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    ASSERT_TRUE(stream->WaitFor(2));
    EXPECT_EQ(chip_.Peek(OrvSimMmc::kRegOdr), r.odr);
    EXPECT_TRUE(chip_.Continuous());
    EXPECT_EQ(mag->period_ns(), r.timer_ns);
    EXPECT_EQ(mag->hw_period_ns(), r.timer_ns);
    for (const test::StreamSample& s : stream->Take()) {
      EXPECT_EQ(s.value, Ut(20.0f));
      EXPECT_EQ(s.y, Ut(-5.0f));
      EXPECT_EQ(s.z, Ut(-40.0f));
    }
    stream->Stop();
    EXPECT_FALSE(chip_.Continuous());
  }
}

// A running sensor's new period is its timer's at once: a tick queued under the old period does
// not re-arm the timer at it.
TEST_P(MmcTest, ARunningSensorTicksAtItsNewPeriod) {
  AddMag();
  test::SensorStream* slow = Stream(OrvMmcMag::kType, 100 * kMs, 0, 1);
  ASSERT_EQ(slow->started(), kOrvErrNone);
  ASSERT_TRUE(slow->WaitFor(2));
  test::SensorStream* fast = Stream(OrvMmcMag::kType, 20 * kMs, 0, 1);
  ASSERT_EQ(fast->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(OrvSimMmc::kRegOdr), 50);
  ASSERT_TRUE(fast->WaitFor(22));
  std::vector<test::StreamSample> got = fast->Take();
  // The last 20 gaps: 20 ms each, 100 ms each had the old period stayed.
  const uint64_t span = got.back().timestamp_ns - got[got.size() - 21].timestamp_ns;
  EXPECT_LT(span, 20 * 50 * static_cast<uint64_t>(kMs)) << span;
}

TEST_P(MmcTest, AStrongFieldTakesTheChipToSingleMeasurementsAndBack) {
  StartByHand();
  const struct Step {
    const char* what;
    double advance_ms;
    float field_x;   // set before the tick
    float sample_x;  // what it reports
    OrvSampleAccuracy accuracy;
    bool continuous;        // after the tick
    uint32_t measurements;  // triggered so far
  } steps[] = {
      {"1000.0 uT stays continuous", 20, 1000.0f, 1000.0f, 4, true, 0},
      {"1000.1 uT goes single", 20, 1000.1f, Ut(1000.1f), 1, false, 0},
      {"no SET before 5 ms", 2, 1200.0f, Ut(1000.1f), 1, false, 0},
      {"still none at 4 ms", 2, 1200.0f, Ut(1000.1f), 1, false, 0},
      {"SET and a measurement at 5 ms", 1, 1200.0f, Ut(1000.1f), 1, false, 1},
      {"a tick late; the saturation check starts", 20, 1300.0f, 1200.0f, 1, false, 1},
      {"the check ends: a measurement", 20, 1300.0f, 1200.0f, 1, false, 2},
      {"one measurement a tick", 20, 1400.0f, 1300.0f, 4, false, 3},
      {"the next measurement takes 800.0 uT", 20, 800.0f, 1400.0f, 4, false, 4},
      {"800.0 uT stays single", 20, 799.9f, 800.0f, 4, false, 5},
      {"below 800 uT goes continuous", 20, 799.9f, Ut(799.9f), 4, true, 5},
      {"continuous follows the field", 20, 900.0f, Ut(900.0f), 4, true, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    chip_.SetField(s.field_x, 0.0f, 10.0f);
    std::optional<OrvSampleEvent> got = Tick(s.advance_ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->values[0], s.sample_x);
    EXPECT_EQ(got->values[2], Ut(10.0f));
    EXPECT_EQ(got->accuracy, s.accuracy);
    EXPECT_EQ(chip_.Continuous(), s.continuous);
    EXPECT_EQ(chip_.Measurements(), s.measurements);
  }
  // One SET pulse, after the 5 ms.
  EXPECT_EQ(Writes(chip_.Log(), OrvSimMmc::kRegCtrl0, 0x08), 1u);
}

TEST_P(MmcTest, ASaturatedElementGetsASetPulseAndIsCheckedAgainSooner) {
  for (bool saturated : {true, false}) {
    SCOPED_TRACE(saturated);
    if (saturated) {
      StartByHand();
    } else {
      // A device of its own on the second chip, on the same clock.
      AddMag(1);
      mag_ = Mag(2);
      ASSERT_TRUE(mag_);
      OnContext([&] { EXPECT_EQ(mag_->StartSampling(), kOrvErrNone); });
    }
    OrvSimMmc& chip = saturated ? chip_ : second_;
    chip.SetSaturated(saturated);
    chip.SetField(2000.0f, 0.0f, 0.0f);
    ASSERT_TRUE(Tick(20));  // single
    ASSERT_TRUE(Tick(20));  // SET
    ASSERT_TRUE(Tick(20));  // the check starts
    chip.ClearLog();
    ASSERT_TRUE(Tick(20));  // the check ends
    std::vector<OrvSimRegChip::LogEntry> log = chip.Log();
    EXPECT_EQ(Writes(log, OrvSimMmc::kRegCtrl0, 0x08), saturated ? 1u : 0u);
    // Measured on: the next check 100 ms after this one when saturated, 500 ms otherwise.
    const int next_ms = saturated ? 100 : 500;
    size_t checks_before = 0;
    for (int ms = 20; ms < next_ms; ms += 20) {
      chip.ClearLog();
      ASSERT_TRUE(Tick(20));
      checks_before += Writes(chip.Log(), OrvSimMmc::kRegCtrl0, 0x40);
    }
    EXPECT_EQ(checks_before, 0u);
    chip.ClearLog();
    ASSERT_TRUE(Tick(20));
    EXPECT_EQ(Writes(chip.Log(), OrvSimMmc::kRegCtrl0, 0x40), 1u);
  }
}

TEST_P(MmcTest, ReadingsThatGiveNoSampleAndBadDataBytes) {
  StartByHand();
  const bool checks = Chip().stat_table != nullptr;
  const float full = (65535.0f - 32768.0f) * OrvSimMmc::kUtPerCount;
  EXPECT_EQ(full, 3199.90234375f);
  const float unchecked = NAN;
  const struct Case {
    const char* what;
    std::vector<int> forced;  // data bytes that read 0xFF
    float field[3];
    bool sample;
    float x, z;          // NAN: not checked
    uint32_t counts[7];  // the event counts after it, where the chip counts them
  } cases[] = {
      {"a zero field on every axis", {}, {0, 0, 0}, false, unchecked, unchecked, {}},
      {"every axis at its lowest", {}, {-3300, -3300, -3300}, false, unchecked, unchecked, {}},
      {"a normal reading", {}, {30, 20, 10}, true, Ut(30), Ut(10), {}},
      // The MMC5616 takes the last reading instead; the MMC56X3X converts what it read.
      {"both Z bytes",
       {4, 5},
       {31, 20, 10},
       true,
       checks ? Ut(30) : Ut(31),
       checks ? Ut(10) : full,
       {0, 0, 0, 0, 1, 1, 1}},
      {"the Z high byte alone", {4}, {32, 20, 10}, true, Ut(32), unchecked, {0, 0, 0, 0, 2, 1, 1}},
      {"the X low byte", {1}, {33, 20, 10}, true, unchecked, Ut(10), {0, 1, 0, 0, 2, 1, 1}},
      {"a clean reading again", {}, {34, 20, 10}, true, Ut(34), Ut(10), {0, 1, 0, 0, 2, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 6; i++) {
      chip_.ForceByte(i, std::find(c.forced.begin(), c.forced.end(), i) != c.forced.end());
    }
    chip_.SetField(c.field[0], c.field[1], c.field[2]);
    std::optional<OrvSampleEvent> got = Tick(20);
    ASSERT_EQ(got.has_value(), c.sample);
    if (c.sample && !std::isnan(c.x)) {
      EXPECT_EQ(got->values[0], c.x);
    }
    if (c.sample && !std::isnan(c.z)) {
      EXPECT_EQ(got->values[2], c.z);
    }
    EXPECT_TRUE(chip_.Continuous());
    for (int e = 0; checks && e < 7; e++) {
      EXPECT_EQ(test::ReadValue(Chip().stat_table, e, "event_count"), std::to_string(c.counts[e])) << e;
    }
  }
  // Every byte 0xFF: the MMC5616 reuses the last reading, the MMC56X3X reports full scale, which
  // takes it to single measurements.
  for (int i = 0; i < 6; i++) {
    chip_.ForceByte(i, true);
  }
  std::optional<OrvSampleEvent> got = Tick(20);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values[0], checks ? Ut(34) : full);
  EXPECT_EQ(got->values[1], checks ? Ut(20) : full);
  EXPECT_EQ(chip_.Continuous(), checks);
  if (checks) {
    const char* const names[] = {"kXHighByteErr", "kXLowByteErr", "kYHighByteErr",  "kYLowByteErr",
                                 "kZHighByteErr", "kZLowByteErr", "kBadSampleCount"};
    const char* const counts[] = {"1", "2", "1", "1", "3", "2", "2"};
    for (int e = 0; e < 7; e++) {
      EXPECT_EQ(test::ReadValue(Chip().stat_table, e, "event_name"), names[e]);
      EXPECT_EQ(test::ReadValue(Chip().stat_table, e, "event_count"), counts[e]);
    }
  } else {
    EXPECT_EQ(test::ReadValue("mmc56x3x-1_stat", 0, "event_name"), "<no table>");
  }
}

TEST_P(MmcTest, AFailedReadIsTriedThreeTimesAndSkipsOnlyItsTick) {
  StartByHand();
  chip_.SetField(30, 20, 10);
  for (uint32_t fails : {2u, 3u}) {
    SCOPED_TRACE(fails);
    test::LogCapture log;
    chip_.FailRegister(OrvSimMmc::kRegData, fails, kOrvErrIo);
    EXPECT_EQ(Tick(20).has_value(), fails < 3);
    EXPECT_EQ(log.Contains(std::string(Chip().name) + "1: Failed to read data registers: err = 14."), fails == 3);
    EXPECT_TRUE(Tick(20));
  }
}

// A start whose write fails names the device (chip and priority) and the register, once.
TEST_P(MmcTest, AFailedStartWriteNamesTheDeviceAndTheRegister) {
  struct Case {
    uint8_t reg;
    const char* line;  // after the device's prefix
  };
  const Case cases[] = {
      {OrvSimMmc::kRegCtrl1, "Failed to write BW to REG_CTRL1, err = 14."},
      {OrvSimMmc::kRegOdr, "Failed to write REG_ODR register, err = 14."},
      {OrvSimMmc::kRegCtrl0, "Failed to write (CMM_FREQ_EN | AUTO_SR_EN), err = 14."},
      {OrvSimMmc::kRegCtrl2, "Failed to write CMM_EN, err = 14."},
  };
  AddMag();
  mag_ = Mag();
  ASSERT_TRUE(mag_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    OrvErr started = kOrvErrNone;
    OnContext([&] { started = mag_->StartSampling(); });
    EXPECT_EQ(started, kOrvErrIo);
    EXPECT_EQ(log.Count(std::string(Chip().name) + "1: " + c.line), 1);
    OnContext([&] { (void)mag_->StopSampling(); });  // the chip is started again by the next case
  }
}

TEST_P(MmcTest, SelfTestVerdictsFromTheSetResetShiftAndTheField) {
  AddMag();
  refcount::reffed_ptr<OrvMmcMag> mag = Mag();
  ASSERT_TRUE(mag);
  compat::SetClockNs(kT0);
  const struct Case {
    const char* what;
    OrvSimMmc::Counts shift;
    float field_x;
    bool passes;
  } cases[] = {
      {"one axis's delta above 99", {50, 0, 0}, 0, true},
      {"every delta at 98", {49, 49, 49}, 0, false},
      {"a delta of 61442", {30721, 50, 50}, 0, false},
      {"a sum of 10240", {50, 50, 50}, 5120 * OrvSimMmc::kUtPerCount, true},
      {"a sum of 10242", {50, 50, 50}, 5121 * OrvSimMmc::kUtPerCount, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chip_.SetSetResetShift(c.shift);
    chip_.SetField(c.field_x, 0, 0);
    const uint32_t before = chip_.Measurements();
    test::LogCapture log;
    bool passed = !c.passes;
    OrvErr err = kOrvErrPlatform;
    ASSERT_TRUE(test::RunOnWorker(mag->request_worker().get(), [&] { err = mag->RunSelfTest(&passed); }));
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(err, c.passes ? kOrvErrNone : OrvErrFromWire(2));
    EXPECT_TRUE(log.Contains(std::string(Chip().name) + "1: Self test result: " + (c.passes ? "PASS." : "FAIL.")));
    // A RESET and a SET measurement an attempt; five attempts before a failure.
    EXPECT_EQ(chip_.Measurements() - before, c.passes ? 2u : 10u);
    // Not running, the chip stays off.
    EXPECT_FALSE(chip_.Continuous());
  }
}

TEST_P(MmcTest, SamplingFollowsTheFieldAfterASelfTest) {
  AddMag();
  refcount::reffed_ptr<OrvMmcMag> mag = Mag();
  chip_.SetSetResetShift({200, 200, 200});
  chip_.SetField(30, 0, 0);
  test::SensorStream* stream = Stream(OrvMmcMag::kType, 20 * kMs, 0, 1);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  ASSERT_TRUE(stream->WaitFor(2));
  bool passed = false;
  ASSERT_TRUE(
      test::RunOnWorker(mag->request_worker().get(), [&] { EXPECT_EQ(mag->RunSelfTest(&passed), kOrvErrNone); }));
  EXPECT_TRUE(passed);
  EXPECT_TRUE(chip_.Continuous());
  chip_.SetField(60, 0, 0);
  stream->Take();
  // Samples follow the field again, rather than repeating the self test's last measurement.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<test::StreamSample> got = stream->Take();
    return !got.empty() && got.back().value == Ut(60);
  }));
}

TEST_P(MmcTest, AStartSoonAfterAStopIsDeferred) {
  AddMag();
  mag_ = Mag();
  test::SensorStream* stream = Stream(OrvMmcMag::kType, 20 * kMs, 0, 1);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // A stop, then a start 5 ms later: deferred, and a second start changes nothing.
  // The clock stands still for the 5 ms, and runs on once the item is done.
  OnContext([&] {
    compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
    EXPECT_EQ(mag_->StopMag(), kOrvErrNone);
    EXPECT_FALSE(chip_.Continuous());
    compat::AdvanceClockNs(5 * kMs);
    chip_.ClearLog();
    EXPECT_EQ(mag_->StartMag(), kOrvErrNone);
    EXPECT_TRUE(mag_->start_pending());
    EXPECT_EQ(mag_->StartMag(), kOrvErrNone);
    EXPECT_TRUE(mag_->start_pending());
    EXPECT_TRUE(chip_.Log().empty());
    compat::SetClockNs(-1);
  });
  // It runs 15 ms later (the timer's time), and clears the disable time.
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Continuous(); }));
  OnContext([&] { EXPECT_FALSE(mag_->start_pending()); });
  EXPECT_NE(Dump().find("\nDisable time 0 ms\n"), std::string::npos) << Dump();
  // A stop while a start waits leaves the chip off.
  OnContext([&] {
    compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
    EXPECT_EQ(mag_->StopMag(), kOrvErrNone);
    compat::AdvanceClockNs(5 * kMs);
    EXPECT_EQ(mag_->StartMag(), kOrvErrNone);
    EXPECT_TRUE(mag_->start_pending());
    EXPECT_EQ(mag_->StopMag(), kOrvErrNone);
    EXPECT_FALSE(mag_->start_pending());
    compat::SetClockNs(-1);
  });
  EXPECT_FALSE(chip_.Continuous());
  stream->Stop();
}

TEST_P(MmcTest, LidEventsChooseTheCalibrationAndTheLidFactors) {
  const std::string fac_cal = "+/fac_cal" + Path(0) + "/mag\n" +
                              "fac_cal_transform_lid_det=1 0 0 0 1 0 0 0 1 5 5 5\n"
                              "fac_cal_transform_lid_rel=1 0 0 0 1 0 0 0 1 7 7 7\n";
  LoadScript(fac_cal.c_str());
  AddMag(0, "", "curr_comp_factors=0.1 -0.2 0.3\ncurr_comp_factors_lid=1 2 3\n");
  // No factors: the bias is 0 at any current.
  AddMag(1);
  refcount::reffed_ptr<OrvMmcMag> mag = Mag(1);
  refcount::reffed_ptr<OrvMmcMag> bare = Mag(2);
  ASSERT_TRUE(mag && bare);
  EXPECT_STREQ(mag->fac_cal_prop_name(), "fac_cal_transform");
  ASSERT_EQ(OrvChargingStateEvent::DispatchChargingStateEvent({500000, 0, 0}), kOrvErrNone);
  const auto settle = [&] {
    for (OrvMmcMag* m : {mag.get(), bare.get()}) {
      ASSERT_TRUE(test::RunOnWorker(m->request_worker().get(), [] {}));
    }
  };
  settle();
  EXPECT_EQ(test::Offsets(test::Transform(bare.get(), kOrvSensorTransformLevelMagChargingCurrent)),
            (std::vector<float>{0, 0, 0}));
  const struct {
    OrvLidEvent::SubType subtype;
    const char* prop;
    uint32_t lid;
    float calibration;
    std::vector<float> bias;
  } cases[] = {
      {OrvLidEvent::kSubTypeClosed, "fac_cal_transform_lid_det", 1, 5, {0.5f, 1.0f, 1.5f}},
      {OrvLidEvent::kSubTypeOpen, "fac_cal_transform_lid_rel", 0, 7, {0.05f, -0.1f, 0.15f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prop);
    ASSERT_EQ(OrvLidEvent::DispatchLidEvent(c.subtype), kOrvErrNone);
    settle();
    EXPECT_STREQ(mag->fac_cal_prop_name(), c.prop);
    EXPECT_EQ(mag->lid_state(), c.lid);
    EXPECT_EQ(test::Offsets(test::Transform(mag.get(), kOrvSensorTransformLevelFactoryCal)),
              (std::vector<float>{c.calibration, c.calibration, c.calibration}));
    EXPECT_EQ(test::Offsets(test::Transform(mag.get(), kOrvSensorTransformLevelMagChargingCurrent)), c.bias);
    EXPECT_EQ(test::Offsets(test::Transform(bare.get(), kOrvSensorTransformLevelMagChargingCurrent)),
              (std::vector<float>{0, 0, 0}));
  }
}

TEST_P(MmcTest, FactorsThatDoNotParseAreLoggedAndLeftAtZero) {
  test::LogCapture log;
  AddMag(0, "", "curr_comp_factors=0.1 x 0.3\ncurr_comp_factors_lid_fast=1 2\ncurr_comp_factors_fast=1 1 1\n");
  refcount::reffed_ptr<OrvMmcMag> mag = Mag();
  ASSERT_TRUE(mag);
  const std::string prefix = std::string(Chip().name) + "1: Failed to update ";
  EXPECT_TRUE(log.Contains(prefix + "charging current compensation factors."));
  EXPECT_TRUE(log.Contains(prefix + "lid fast charging current compensation factors."));
  EXPECT_FALSE(log.Contains(prefix + "fast charging current compensation factors."));
  // The normal factors stay 0; the fast ones were read.
  for (uint32_t type : {0u, 1u}) {
    ASSERT_EQ(OrvChargingStateEvent::DispatchChargingStateEvent({1000000, type, 0}), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(mag->request_worker().get(), [] {}));
    EXPECT_EQ(test::Offsets(test::Transform(mag.get(), kOrvSensorTransformLevelMagChargingCurrent)),
              (std::vector<float>(3, type == 0 ? 0.0f : 1.0f)))
        << type;
  }
}

TEST_P(MmcTest, ADeviceWithoutItsSensorsNodeIsNotKept) {
  test::LogCapture log;
  AddChild(Path(0), "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x30\n");
  EXPECT_FALSE(Mag(0));
  EXPECT_TRUE(log.Contains(std::string(Chip().name) + " sensor registry configuration unavailable."));
  EXPECT_TRUE(log.Contains("The priority defaults to 0 when the property is absent."));
  // Priority 0: its dump and table went with it.
  std::string dump = Chip().dump;
  dump.replace(dump.find("1_"), 1, "0");
  EXPECT_EQ(test::ReadValue(dump.c_str(), 0, "dump_text"), "<no table>");
  EXPECT_EQ(test::ReadValue("mmc5616-0_stat", 0, "event_name"), "<no table>");
}

TEST_P(MmcTest, TheDumpShowsTheChipsState) {
  StartByHand();
  chip_.SetField(2000, 0, 0);
  ASSERT_TRUE(Tick(20));
  const uint64_t enabled_ms = kT0 / 1'000'000;
  EXPECT_EQ(Dump(), "Priority: 1\nActive: 1\nODR: 100\nRead_mode: 2\nOP state: 1\nFlag(D/S): 1/0\nEnable time " +
                        std::to_string(enabled_ms) + " ms\nDisable time 0 ms\nLast intr@ " +
                        std::to_string(enabled_ms + 20) + " ms\n");
}

INSTANTIATE_TEST_SUITE_P(Chips, MmcTest, ::testing::Range<size_t>(0, std::size(kChips)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kChips[info.param].name; });

}  // namespace
}  // namespace orv
