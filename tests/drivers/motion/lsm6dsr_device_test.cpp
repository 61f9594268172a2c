// The LSM6DSR driver's own behaviour against the simulated chip, beyond the generic driver test:
// rates and power modes in the registers, the gyroscope's ring-down, polled samples over I2C and
// I3C, the interrupt path with its data-ready samples and embedded events, the sample gate and its
// statistics, the embedded functions' fields, factory calibration, the self test, the registry set-up
// and its listeners, and the faults a chip and a registry can bring.
#include "drivers/motion/lsm6dsr_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_lsm6dsr.h"
#include "sim/orv_sim_pacer.h"
#include "tests/drivers/motion/lsm6dsr_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimLsm6dsr;
using test::kMs;
using test::kNode;
using test::Lsm6dsrTest;

constexpr int64_t k104Hz = 9615384;

TEST_F(Lsm6dsrTest, RequestedRatesBecomeRegisterValues) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  struct Case {
    const char* what;
    ImuSensorType slot;
    int64_t period_ns;
    uint8_t ctrl1_xl, ctrl2_g, ctrl6_c, int1_ctrl;
  } cases[] = {
      // 5 ms: 208 Hz, +-2000 dps.
      {"gyroscope 5 ms", kImuGyro, 5'000'000, 0x04, 0x5C, 0x10, 0x32},
      // 100 us is clamped to 3330 Hz, with the LPF2 stage from index 8 on.
      {"accelerometer 100 us", kImuAccel, 100'000, 0x96, 0x0C, 0x00, 0x31},
      // The wake-up function runs the accelerometer at 52 Hz in low power.
      {"motion detect", kImuMotionDetect, 1'000'000, 0x34, 0x0C, 0x10, 0x30},
      {"stationary detect", kImuStationaryDetect, 1'000'000, 0x44, 0x0C, 0x10, 0x30},
      // The temperature comes with the accelerometer's data, at 13 Hz in low power.
      {"temperature 13 Hz", kImuTemp, 76923076, 0x14, 0x0C, 0x10, 0x31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnDevice(accel, [&](Lsm6dsrDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.ConfigSampling(c.slot, c.period_ns, 0), kOrvErrNone);
    });
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl), c.ctrl1_xl);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), c.ctrl2_g);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl6C), c.ctrl6_c);
    EXPECT_EQ(chip_.Peek(Sim::kRegInt1Ctrl), c.int1_ctrl);
    OnDevice(accel, [&](Lsm6dsrDevice& d) { EXPECT_EQ(d.ConfigSampling(c.slot, 0, 0), kOrvErrNone); });
    // Past the gyroscope's ring-down.
    compat::AdvanceClockNs(1'000'000'000);
  }
}

TEST_F(Lsm6dsrTest, AnUnchangedRequestWritesNothing) {
  StopClock();
  // On the interrupt line: no sample timer reads the chip meanwhile.
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  test::SensorStream* stream = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  test::LogCapture log;
  chip_.ClearLog();
  OnDevice(accel, [](Lsm6dsrDevice& d) { EXPECT_EQ(d.ConfigSampling(kImuAccel, k104Hz, 0), kOrvErrNone); });
  EXPECT_TRUE(chip_.Log().empty());
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Sensor 0 enabled: 1 period 9615384, desired 9615384"));
}

TEST_F(Lsm6dsrTest, AGyroscopeRestartWaitsForItsRingDownAndAStopCancelsIt) {
  StopClock();
  AddChild(kNode, Props());
  test::SensorStream* gyro = Stream(Lsm6dsrGyro::kType, k104Hz);
  ASSERT_EQ(gyro->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), 0x4C);
  gyro->Stop();
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), 0x0C);

  // 40 ms after the stop: the restart waits the remaining 60 ms, its timer on the stopped clock.
  compat::SetTimersOnClock(true);
  compat::AdvanceClockNs(40 * kMs);
  test::LogCapture log;
  gyro = Stream(Lsm6dsrGyro::kType, k104Hz);
  ASSERT_EQ(gyro->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Deferred Gyroscope config by 60000000ns (0)."));
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Skipped UpdateOperatingMode."));
  EXPECT_EQ(Event("GyroRingdownDelay"), 1u);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), 0x0C);
  // Not a millisecond early; then the timer applies the request.
  const refcount::reffed_ptr<OrvSensor> gyro_sensor = test::ListedSensor(Lsm6dsrGyro::kType);
  compat::AdvanceClockNs(59 * kMs);
  Settle(gyro_sensor);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), 0x0C);
  compat::AdvanceClockNs(1 * kMs);
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Peek(Sim::kRegCtrl2G) == 0x4C; }));
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Applying Deferred Gyro config. Pending: (1)"));
  gyro->Stop();

  // A stop while the restart waits: the timer finds nothing to apply.
  compat::AdvanceClockNs(40 * kMs);
  gyro = Stream(Lsm6dsrGyro::kType, k104Hz);
  ASSERT_EQ(gyro->started(), kOrvErrNone);
  gyro->Stop();
  compat::AdvanceClockNs(60 * kMs);
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("Lsm6dsrDevice: Applying Deferred Gyro config. Pending: (0)"); }));
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2G), 0x0C);
  EXPECT_EQ(Event("GyroRingdownDelay"), 0u);  // the last stop cleared the statistics
}

TEST_F(Lsm6dsrTest, PolledSamplesAreScaledOnI2cAndI3cAndASecondStartDoesNotResetTheChip) {
  for (bool i3c : {false, true}) {
    SCOPED_TRACE(i3c ? "I3C" : "I2C");
    Sim& chip = i3c ? i3c_chip_ : chip_;
    chip.SetVector(Sim::kAcc, {2048, 0, 0});
    chip.SetVector(Sim::kGyr, {-1000, 0, 0});
    chip.SetVector(Sim::kTemp, {256, 0, 0});
    const std::string node = i3c ? "/dev/lsm6dsr/1" : kNode;
    AddChild(node, Props("priority=" + std::to_string(i3c ? 1 : 0) + "\n", "intr_id=0\n", node, i3c));
    const uint32_t priority = i3c ? 1 : 0;
    for (int round = 0; round < 2; round++) {
      test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, k104Hz, 0, priority);
      test::SensorStream* gyro = Stream(Lsm6dsrGyro::kType, k104Hz, 0, priority);
      test::SensorStream* temp = Stream(Lsm6dsrTemp::kType, 19230769, 0, priority);
      ASSERT_EQ(accel->started(), kOrvErrNone);
      ASSERT_EQ(gyro->started(), kOrvErrNone);
      ASSERT_EQ(temp->started(), kOrvErrNone);
      ASSERT_TRUE(accel->WaitFor(3));
      ASSERT_TRUE(gyro->WaitFor(3));
      ASSERT_TRUE(temp->WaitFor(3));
      EXPECT_NEAR(accel->Take()[0].value, 9.8010, 1e-4);
      EXPECT_FLOAT_EQ(gyro->Take()[0].value, -1.2217305f);
      EXPECT_FLOAT_EQ(temp->Take()[0].value, 26.0f);
      accel->Stop();
      gyro->Stop();
      temp->Stop();
    }
    EXPECT_EQ(ResetWrites(chip), 1u);
  }
  // The I3C device agreed its read length.
  EXPECT_EQ(i3c_chip_.max_read_len(), 64u);
}

TEST_F(Lsm6dsrTest, DataReadyInterruptsStampEachSampleWithItsEdge) {
  StopClock();
  chip_.SetSource(Sim::kAcc, [](uint64_t n) { return Sim::EncodeIndex(n, 2048); });
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  SettleEdgesOn(accel);
  test::SensorStream* stream = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  GivePool(accel);
  EXPECT_EQ(gpio_->Attached(test::kImuLine), 1);
  EXPECT_EQ(chip_.Peek(Sim::kRegInt1Ctrl), 0x31);
  chip_.Advance(200 * kMs);
  // About 20 samples; the first two are dropped as the accelerometer settles. The last edge's
  // sample may still be on its way once 18 are in: wait until every gated sample has arrived.
  ASSERT_TRUE(stream->WaitFor(18));
  std::vector<test::StreamSample> samples;
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const test::StreamSample& sample : stream->Take()) samples.push_back(sample);
    return Event("AccelSample") == static_cast<int64_t>(samples.size()) + 2;
  }));
  const auto got = test::Numbers(samples, test::kAccelScale);
  ASSERT_GE(got.size(), 18u);
  EXPECT_EQ(got.front().n, 2u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].n, got.front().n + i);
    EXPECT_EQ(got[i].timestamp_ns, chip_.SampleTimeNs(Sim::kAcc, got[i].n)) << i;
  }
  // The gate takes the discarded samples too: the sensor drops them.
  EXPECT_EQ(Event("AccelSample"), static_cast<int64_t>(got.size()) + 2);
  EXPECT_EQ(Event("AccelSampleDropped"), 2);
  stream->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return gpio_->Attached(test::kImuLine) == 0; }));
}

TEST_F(Lsm6dsrTest, EmbeddedEventsComeByInterruptAndAHeldStationaryEventComesWhenLifted) {
  StopClock();
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsrMD::kType);
  SettleEdgesOn(md);
  const auto [motion, stationary, fall] = StartEventStreams(Lsm6dsrMD::kType, Lsm6dsrSD::kType, Lsm6dsrFF::kType);
  EXPECT_EQ(chip_.Peek(Sim::kRegMd1Cfg), 0xB0);
  EXPECT_EQ(chip_.Peek(Sim::kRegTapCfg2), 0x80);
  EXPECT_EQ(chip_.Peek(Sim::kRegTapCfg0), 0x41);
  // Past the time motion detect settles.
  chip_.Advance(1'000 * kMs);
  test::ExpectEachEventOnce(&chip_, motion, stationary, fall);
  EXPECT_EQ(Event("MdEvent"), 1);
  EXPECT_EQ(Event("SdEvent"), 1);

  // Two stationary events while suppressed: the later one comes when the suppression is lifted.
  LoadScript("+/dev/lsm6dsr/0/stationary_detect\nsuppress=1\n");
  Settle(md);
  chip_.TriggerEvent(Sim::kSleep);
  chip_.Advance(10 * kMs);
  const uint64_t t2 = OrvGetCurrentTimeNs();
  chip_.TriggerEvent(Sim::kSleep);
  chip_.Advance(10 * kMs);
  Settle(md);
  EXPECT_EQ(stationary->Count(), 0u);
  LoadScript("+/dev/lsm6dsr/0/stationary_detect\nsuppress=0\n");
  ASSERT_TRUE(stationary->WaitFor(1));
  Settle(md);
  const auto held = stationary->Take();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].timestamp_ns, t2);

  // A suppressed motion event is lost.
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nsuppress=1\n");
  Settle(md);
  chip_.TriggerEvent(Sim::kWakeUp);
  chip_.Advance(10 * kMs);
  Settle(md);
  EXPECT_EQ(motion->Count(), 0u);
}

TEST_F(Lsm6dsrTest, AFakeMotionEventComesPeriodicallyOrOnceAndIgnoresTheSuppression) {
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsrMD::kType);
  test::SensorStream* motion = Stream(Lsm6dsrMD::kType, 1'000'000);
  ASSERT_EQ(motion->started(), kOrvErrNone);
  // The timer on the stopped clock: each event carries the clock's time, which only the test moves.
  StopClock();
  compat::SetTimersOnClock(true);
  const uint64_t t0 = OrvGetCurrentTimeNs();
  constexpr uint64_t kSec = 1'000'000'000;
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nsuppress=1\nfake_motion_detect=3 1\n");
  Settle(md);
  // Every 3 s, and not a millisecond before.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(3 * kSec - 1'000'000)));
    ASSERT_TRUE(compat::AdvanceClockNs(1'000'000));
    ASSERT_TRUE(motion->WaitFor(n));
  }
  // Seconds 0, a second later: one event at once, and the periodic timer stops.
  ASSERT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(kSec)));
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nfake_motion_detect=0 0\n");
  ASSERT_TRUE(motion->WaitFor(3));
  OnDevice(md, [](Lsm6dsrDevice& d) { EXPECT_FALSE(d.fake_motion_detect_armed()); });
  std::vector<uint64_t> times;
  for (const test::StreamSample& s : motion->Take()) {
    times.push_back(s.timestamp_ns - t0);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{3 * kSec, 6 * kSec, 7 * kSec}));
  // A negative period is refused.
  test::LogCapture log;
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nfake_motion_detect=-5 1\n");
  Settle(md);
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: fake_motion_detect of -5 s refused."));
}

TEST_F(Lsm6dsrTest, TheGateCountsWhatItRefusesInTheDriversTable) {
  StopClock();
  // On the interrupt line, whose edges the chip raises only as the test advances it: no sample but
  // the test's own reaches the gate.
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  test::SensorStream* accel_stream = Stream(Lsm6dsrAccel::kType, k104Hz);
  test::SensorStream* gyro_stream = Stream(Lsm6dsrGyro::kType, k104Hz);
  ASSERT_EQ(accel_stream->started(), kOrvErrNone);
  ASSERT_EQ(gyro_stream->started(), kOrvErrNone);
  GivePool(accel);
  auto* accel_sensor = static_cast<StImuSensor*>(accel.get());
  OnDevice(accel, [&](Lsm6dsrDevice&) { accel_sensor->discard_count_ = 0; });
  // The samples come after the streams began.
  compat::AdvanceClockNs(200 * kMs);
  const uint64_t now = OrvGetCurrentTimeNs();
  const uint64_t p = static_cast<uint64_t>(k104Hz);
  uint64_t t = now - 100 * kMs;
  struct Case {
    const char* what;
    ImuSensorType slot;
    uint64_t time_ns;
    uint16_t discard;
    OrvErr result;
    const char* counted;  // the event that counts it (null: only the sample's own)
  } cases[] = {
      {"first", kImuAccel, t, 0, kOrvErrNone, "AccelSample"},
      {"same time", kImuAccel, t, 0, kOrvErrNone, "MonotonicTimeErr"},
      {"1.05 P on", kImuAccel, t + p * 105 / 100, 0, kOrvErrNone, "AccelSample"},
      {"1.5 P on", kImuAccel, t + p * 105 / 100 + p * 3 / 2, 0, kOrvErrNone, "IrregularIntervalErr"},
      {"2.5 P on", kImuAccel, t + p * 105 / 100 + p * 3 / 2 + p * 5 / 2, 0, kOrvErrNone, "SkippedPeriodErr"},
      {"3 ms ahead", kImuAccel, now + 3 * kMs, 0, kOrvErrNone, "FutureTimeErr"},
      {"still settling", kImuAccel, now - 10 * kMs, 2, kOrvErrNone, "AccelSampleDropped"},
      // 10 ms after the gyroscope's start.
      {"gyroscope warming up", kImuGyro, now - 190 * kMs, 0, kOrvErrInvalidData, "GyroDiscardWarmupSample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = Event(c.counted);
    OnDevice(accel, [&](Lsm6dsrDevice& d) {
      accel_sensor->discard_count_ = c.discard;
      StImuSample sample{c.time_ns, 100, 0, 0};
      EXPECT_EQ(d.ProcessSample(c.slot, &sample), c.result);
    });
    EXPECT_EQ(Event(c.counted), before + 1);
  }
  EXPECT_GE(Event("MaxFutureTime"), 3 * kMs);
  // One row per event, in id order.
  ASSERT_EQ(test::StatRowCount("lsm6dsr_stats"), 24);
  EXPECT_EQ(test::ReadValue("lsm6dsr_stats", 0, "event_name"), "IntrHandlingSlow");
  EXPECT_EQ(test::ReadValue("lsm6dsr_stats", 23, "event_name"), "GyroDiscardWarmupSample");
  // Only the samples the gate took reached the client: the first, 1.05 P, 1.5 P and 2.5 P on.
  ASSERT_TRUE(accel_stream->WaitFor(4));
  Settle(accel);
  EXPECT_EQ(accel_stream->Count(), 4u);

  // The dump while both run.
  const std::string dump = test::ReadValue("lsm6dsr0_dump", 0, "dump_text");
  EXPECT_EQ(dump.rfind("Priority: 0\nActive(XL/G/T/MD/SD) 1/1/0/0/0\nCfg Index(XL/G/T) 4/4/0\nODR Index(XL/G/T) 4/4/0\n"
                       "Turn on time (XL/G) ",
                       0),
            0u)
      << dump;
  EXPECT_NE(dump.find("Internal Freq Fine: 0\n"), std::string::npos) << dump;

  // All off: five events count for the device's life, the others start over.
  accel_stream->Stop();
  gyro_stream->Stop();
  EXPECT_EQ(Event("MonotonicTimeErr"), 1);
  for (const char* name : {"AccelSample", "IrregularIntervalErr", "SkippedPeriodErr", "FutureTimeErr",
                           "MaxFutureTime", "AccelSampleDropped", "GyroDiscardWarmupSample", "MaxConfigTime"}) {
    EXPECT_EQ(Event(name), 0) << name;
  }
}

TEST(Lsm6dsrEmbeddedFieldsTest, ThresholdsAndWindowsInTheirFields) {
  using Regs = Lsm6dsrDevice::EmbeddedRegs;
  const uint64_t t52 = 19230769;
  const uint64_t t208 = 4807692;
  const uint64_t t416 = 2403846;
  struct Threshold {
    float m_per_s_sq;
    uint8_t wk_ths;
  } thresholds[] = {{2.0f, 1}, {0.5f, 1}, {10.0f, 8}, {1000.0f, 63}};
  for (const Threshold& c : thresholds) {
    Regs regs{};
    Lsm6dsrDevice::SetMdThreshold(c.m_per_s_sq, t52, &regs);
    EXPECT_EQ(regs.wake_up_ths, c.wk_ths) << c.m_per_s_sq;
    EXPECT_EQ(regs.wake_up_dur & 0x10, 0x10);
  }
  struct Window {
    const char* what;
    uint64_t period_ns;
    uint8_t wake_dur, sleep_dur, ff_dur;
  } windows[] = {{"52 Hz", t52, 1, 1, 1}, {"208 Hz", t208, 3, 2, 4}, {"416 Hz", t416, 3, 4, 8}};
  for (const Window& c : windows) {
    SCOPED_TRACE(c.what);
    Regs regs{};
    Lsm6dsrDevice::SetMdWindow(20'000'000, c.period_ns, &regs);
    Lsm6dsrDevice::SetSdWindow(5'000'000'000, c.period_ns, &regs);
    Lsm6dsrDevice::SetFfConfig(Lsm6dsrDevice::FfThresholdCode(2.0f), 20'000'000, c.period_ns, &regs);
    EXPECT_EQ((regs.wake_up_dur >> 5) & 0x03, c.wake_dur);
    EXPECT_EQ(regs.wake_up_dur & 0x0F, c.sleep_dur);
    EXPECT_EQ(regs.free_fall >> 3, c.ff_dur);
    EXPECT_EQ(regs.free_fall & 0x07, 1);
  }
  // FF_DUR's bit 5 goes to WAKE_UP_DUR's bit 7.
  Regs regs{};
  Lsm6dsrDevice::SetFfConfig(0, 40 * t416, t416, &regs);
  EXPECT_EQ(regs.free_fall >> 3, 40 & 0x1F);
  EXPECT_EQ(regs.wake_up_dur & 0x80, 0x80);
  struct Code {
    float m_per_s_sq;
    uint8_t code;
  } codes[] = {{1.0f, 0}, {2.0f, 1}, {2.3f, 2}, {3.0f, 3}, {3.3f, 4}, {3.9f, 5}, {4.5f, 6}, {5.0f, 7}};
  for (const Code& c : codes) {
    EXPECT_EQ(Lsm6dsrDevice::FfThresholdCode(c.m_per_s_sq), c.code) << c.m_per_s_sq;
  }
}

TEST_F(Lsm6dsrTest, AFailedEventWriteIsWrittenAgainByTheNextConfiguration) {
  StopClock();
  AddChild(kNode, Props("ff_threshold_m_per_s_sq=2.0\n"));
  // Reset and defaulted first.
  test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  chip_.FailRegister(Sim::kRegWakeUpThs, 1, kOrvErrIo);
  test::SensorStream* motion = Stream(Lsm6dsrMD::kType, 1'000'000);
  EXPECT_NE(motion->started(), kOrvErrNone);
  EXPECT_EQ(Event("ConfigSamplingErr"), 1);
  motion->Stop();
  motion = Stream(Lsm6dsrMD::kType, 1'000'000);
  ASSERT_EQ(motion->started(), kOrvErrNone);
  // 1.2264 m/s^2 is 1/8 g.
  // The accelerometer at 104 Hz: a 20 ms window is two samples, 5 s one 512-sample unit.
  EXPECT_EQ(chip_.Peek(Sim::kRegWakeUpThs), 0x01);
  EXPECT_EQ(chip_.Peek(Sim::kRegWakeUpDur), 0x51);
  test::SensorStream* fall = Stream(Lsm6dsrFF::kType, 1'000'000);
  ASSERT_EQ(fall->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(Sim::kRegFreeFall), (2 << 3) | 1);
  EXPECT_EQ(chip_.Peek(Sim::kRegMd1Cfg), 0x30);
}

TEST_F(Lsm6dsrTest, FactoryRatesWithinTheirToleranceAreTaken) {
  LoadScript("+/fac_cal/dev/lsm6dsr/0/gyro\navg_odr_26=26.5\n");
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  OnDevice(accel, [](Lsm6dsrDevice& d) {
    EXPECT_TRUE(d.factory_rate_valid(kImuGyro));
    EXPECT_FLOAT_EQ(d.factory_rate(kImuGyro), 26.5f);
    EXPECT_FALSE(d.factory_rate_valid(kImuAccel));
  });
  struct Case {
    const char* value;
    bool valid;
    float rate;
    const char* line;
  } cases[] = {
      {"22.88", true, 22.88f, nullptr},
      {"29.12", true, 29.12f, nullptr},
      {"29.2", true, 29.12f, "Lsm6dsrDevice: Accel avg_odr_26 is out of tolerance."},
      {"fast", false, 29.12f, "Lsm6dsrDevice: Unable to get accel avg_odr_26. (15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test::LogCapture log;
    LoadScript(("+/fac_cal/dev/lsm6dsr/0/accel\navg_odr_26=" + std::string(c.value) + "\n").c_str());
    Settle(accel);
    OnDevice(accel, [&](Lsm6dsrDevice& d) {
      EXPECT_EQ(d.factory_rate_valid(kImuAccel), c.valid);
      EXPECT_FLOAT_EQ(d.factory_rate(kImuAccel), c.rate);
    });
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
}

TEST_F(Lsm6dsrTest, TheSelfTestJudgesTheOffsetAndRestoresTheRegisters) {
  StopClock();
  chip_.SetVector(Sim::kAcc, {100, -50, 8000});
  chip_.SetVector(Sim::kGyr, {10, 20, -30});
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  refcount::reffed_ptr<OrvSensor> gyro = test::ListedSensor(Lsm6dsrGyro::kType);
  refcount::reffed_ptr<OrvSensor> temp = test::ListedSensor(Lsm6dsrTemp::kType);
  // A stream runs meanwhile: its configuration comes back.
  test::SensorStream* stream = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  const uint8_t ctrl1 = chip_.Peek(Sim::kRegCtrl1Xl);
  struct Case {
    const char* what;
    refcount::reffed_ptr<OrvSensor> sensor;
    Sim::Sensor chip_sensor;
    int16_t offset;
    OrvErr result;
  } cases[] = {
      // At +-4 g, 2000 words are 2.39 m/s^2; 100 are 0.12.
      {"accelerometer passes", accel, Sim::kAcc, 2000, kOrvErrNone},
      {"accelerometer fails", accel, Sim::kAcc, 100, kOrvErrClient},
      // At +-2000 dps, 3000 words are 3.67 rad/s.
      {"gyroscope passes", gyro, Sim::kGyr, 3000, kOrvErrNone},
      {"gyroscope fails", gyro, Sim::kGyr, 20000, kOrvErrClient},
      {"temperature has none", temp, Sim::kAcc, 0, kOrvErrUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chip_.SetSelfTestOffset(c.chip_sensor, {c.offset, c.offset, c.offset});
    bool passed = false;
    OrvErr err = kOrvErrNone;
    ASSERT_TRUE(test::RunOnWorker(c.sensor->request_worker().get(), [&] { err = c.sensor->RunSelfTest(&passed); }));
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(passed, c.result == kOrvErrNone);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl5C), 0x00);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl), ctrl1);
    // Every register the device keeps a copy of holds its copy.
    OnDevice(accel, [&](Lsm6dsrDevice& d) {
      for (uint8_t reg : {0x07, 0x08, 0x09, 0x0A, 0x0D, 0x10, 0x11, 0x13, 0x15, 0x19, 0x56, 0x58, 0x5B, 0x5C, 0x5D,
                          0x5E}) {
        EXPECT_EQ(d.Copy(reg), chip_.Peek(reg)) << std::hex << static_cast<int>(reg);
      }
    });
  }
}

TEST_F(Lsm6dsrTest, SelfTestDifferencesAtTheirBoundsPass) {
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  struct Case {
    ImuSensorType slot;
    float diff;
    bool passes;
  } cases[] = {{kImuAccel, 0.8825985f, true},  {kImuAccel, 0.8825f, false},    {kImuAccel, 16.671305f, true},
               {kImuAccel, 16.6714f, false},   {kImuGyro, 2.617994f, true},     {kImuGyro, 2.6179f, false},
               {kImuGyro, 12.217305f, true},   {kImuGyro, 12.2174f, false}};
  OnDevice(accel, [&](Lsm6dsrDevice& d) {
    for (const Case& c : cases) {
      const StImuSample normal{0, 0, 0, 0};
      // The difference on one axis, the others well inside.
      const StImuSample self_test{0, 5.0f, -c.diff, 5.0f};
      EXPECT_EQ(d.CheckSelfTestData(c.slot, normal, self_test) == kOrvErrNone, c.passes) << c.diff;
    }
  });
}

TEST_F(Lsm6dsrTest, RequiredPropertiesAndTheirFailures) {
  const std::string bus = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\n";
  struct Case {
    const char* what;
    const char* props;
    const char* line;
  } cases[] = {
      {"intr_id", "trigger_type=2\nmd_threshold_m_per_s_sq=1\nmd_window_ms=20\nsd_window_ms=5000\n",
       "Lsm6dsrDevice: Failed to get intr_id. (7)"},
      {"trigger_type", "intr_id=0\nmd_threshold_m_per_s_sq=1\nmd_window_ms=20\nsd_window_ms=5000\n",
       "Lsm6dsrDevice: Failed to get trigger_type. (2/7)"},
      {"md_threshold_m_per_s_sq", "intr_id=0\ntrigger_type=2\nmd_window_ms=20\nsd_window_ms=5000\n",
       "Lsm6dsrDevice: Failed to get md_threshold_m_per_s_sq. (7)"},
      {"md_window_ms", "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1\nsd_window_ms=5000\n",
       "Lsm6dsrDevice: Failed to get md_window_ms. (7)"},
      {"sd_window_ms", "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1\nmd_window_ms=20\n",
       "Lsm6dsrDevice: Failed to get sd_window_ms. (7)"},
      {"a bad window", "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1\nmd_window_ms=20\nsd_window_ms=soon\n",
       "Lsm6dsrDevice: Failed to get sd_window_ms. (15)"},
      {"a pin no controller has", "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1\nmd_window_ms=20\nsd_window_ms=5\ngpio_id=nope\n",
       "Lsm6dsrDevice: Error 7 in opening GPIO nope."},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    const std::string node = "/dev/lsm6dsr/bad" + std::to_string(i++);
    AddChild(node, bus + c.props + test::ImuChildren(node));
    EXPECT_FALSE(test::ListedSensor(Lsm6dsrAccel::kType));
    EXPECT_TRUE(log.Contains(c.line));
  }
}

TEST_F(Lsm6dsrTest, ATriggerTypeOfFourIsLoggedAndTheDefaultKept) {
  test::LogCapture log;
  AddChild(kNode, Props("", "intr_id=0\n").replace(Props().find("trigger_type=2"), 14, "trigger_type=4"));
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Failed to get trigger_type. (4/0)"));
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Using interrupt 0, trigger 2."));
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsrMD::kType);
  ASSERT_TRUE(md);
  // The rest of the set-up ran: the listeners hear the sensors' children.
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nsuppress=1\n");
  Settle(md);
  OnDevice(md, [](Lsm6dsrDevice& d) { EXPECT_TRUE(d.suppress_motion_detect()); });
}

TEST_F(Lsm6dsrTest, ASensorWithoutItsChildIsLeftOutAndTheOthersStay) {
  test::LogCapture log;
  AddChild(kNode, Props("", "intr_id=0\n", kNode, false, "motion_detect"));
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Node '/dev/lsm6dsr/0/motion_detect' not valid, return."));
  EXPECT_FALSE(test::ListedSensor(Lsm6dsrMD::kType));
  for (OrvSensorType type : {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType, Lsm6dsrTemp::kType, Lsm6dsrSD::kType,
                             Lsm6dsrFF::kType}) {
    EXPECT_TRUE(test::ListedSensor(type)) << type;
  }
}

TEST_F(Lsm6dsrTest, TheInterruptPinFollowsTheResetAndTheLine) {
  StopClock();
  AddChild(kNode, Props("gpio_id=imu_int\n", IntrProps()));
  using Pulls = std::vector<OrvGpio::Pull>;
  EXPECT_EQ(gpio_->Log("imu_int").pulls, (Pulls{2}));
  test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  // Reset: 2, 1, then 2; attached: 0.
  EXPECT_EQ(gpio_->Log("imu_int").pulls, (Pulls{2, 2, 1, 2, 0}));
  accel->Stop();
  EXPECT_EQ(gpio_->Log("imu_int").pulls, (Pulls{2, 2, 1, 2, 0, 2}));
}

TEST_F(Lsm6dsrTest, AResetThatNeverEndsFailsTheStartAndIsTriedAgain) {
  StopClock();
  AddChild(kNode, Props());
  chip_.SetResetReads(-1);
  test::LogCapture log;
  test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, k104Hz);
  EXPECT_NE(accel->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Lsm6dsrDevice: Reset failed."));
  accel->Stop();
  chip_.SetResetReads(2);
  accel = Stream(Lsm6dsrAccel::kType, k104Hz);
  EXPECT_EQ(accel->started(), kOrvErrNone);
  EXPECT_EQ(ResetWrites(chip_), 2u);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl), 0x44);
}

TEST_F(Lsm6dsrTest, AReconfiguredSensorKeepsOneBusUser) {
  StopClock();
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  test::SensorStream* slow = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(slow->started(), kOrvErrNone);
  // A faster request reconfigures the running sensor in place.
  test::SensorStream* fast = Stream(Lsm6dsrAccel::kType, 4807692);
  ASSERT_EQ(fast->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl) >> 4, 5);
  OnDevice(accel, [](Lsm6dsrDevice& d) { EXPECT_EQ(d.bus().users(), 1u); });
  fast->Stop();
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl) >> 4, 4);
  slow->Stop();
  OnDevice(accel, [](Lsm6dsrDevice& d) {
    EXPECT_EQ(d.bus().users(), 0u);
    EXPECT_EQ(d.bus().i2c()->open_count(), 0u);
  });
}

// On the running clock, with the chip ticking on a thread of its own and the registry written on
// another: both devices go while their sensors sample, batch and hear their nodes.
TEST_F(Lsm6dsrTest, NodesRemovedWhileTheirSensorsSampleBatchAndHearTheRegistry) {
  chip_.SetSource(Sim::kAcc, [](uint64_t n) { return Sim::EncodeIndex(n, 2048); });
  AddChild(kNode, Props("fifo_enabled=1\n", IntrProps()));
  AddChild("/dev/lsm6dsr/1", Props("priority=1\n", "intr_id=0\n", "/dev/lsm6dsr/1", true));
  OrvSimPacer ticker(1'000'000, [&] { chip_.Tick(); });
  int writes = 0;
  OrvSimPacer writer(2'000'000, [&] {
    LoadScript(writes++ % 2 == 0 ? "+/fac_cal/dev/lsm6dsr/0/accel\navg_odr_26=26.1\n"
                                 : "+/fac_cal/dev/lsm6dsr/0/gyro\navg_odr_26=25.9\n");
  });
  std::vector<test::SensorStream*> data;
  for (uint32_t priority : {0u, 1u}) {
    data.push_back(Stream(Lsm6dsrAccel::kType, k104Hz, 50'000'000, priority));
    data.push_back(Stream(Lsm6dsrGyro::kType, k104Hz, 0, priority));
    data.push_back(Stream(Lsm6dsrTemp::kType, 19230769, 0, priority));
  }
  test::SensorStream* motion = Stream(Lsm6dsrMD::kType, 1'000'000);
  for (test::SensorStream* s : data) {
    ASSERT_EQ(s->started(), kOrvErrNone);
  }
  ASSERT_EQ(motion->started(), kOrvErrNone);
  LoadScript("+/dev/lsm6dsr/0/motion_detect\nfake_motion_detect=0 1\n");
  LoadScript("+/dev/lsm6dsr/0/stationary_detect\nsuppress=1\n");
  for (test::SensorStream* s : data) {
    ASSERT_TRUE(s->WaitFor(3));
  }
  LoadScript("+/dev/lsm6dsr/0/stationary_detect\nsuppress=0\n");
  RemoveChild(kNode);
  RemoveChild("/dev/lsm6dsr/1");
  ticker.Stop();
  writer.Stop();
  // A withdrawn sensor leaves the list once its posted teardown ran.
  for (OrvSensorType type : {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType, Lsm6dsrMD::kType}) {
    EXPECT_TRUE(test::WaitUntil([type] { return !test::ListedSensor(type, 0) && !test::ListedSensor(type, 1); }))
        << type;
  }
  EXPECT_EQ(gpio_->Attached(test::kImuLine), 0);
}

TEST_F(Lsm6dsrTest, TheAxisSensorsTakeTheirOrientationFromTheirNodes) {
  chip_.SetVector(Sim::kAcc, {100, 200, 300});
  const std::string children = test::ImuChildren(kNode, "accel");
  AddChild(kNode, "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x6A\nintr_id=0\ntrigger_type=2\n"
                  "md_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\n"
                  "+/dev/lsm6dsr/0/accel\norientation_transform=2 1 -3\n" + children);
  test::SensorStream* accel = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  ASSERT_TRUE(accel->WaitFor(3));
  const test::StreamSample s = accel->Take()[0];
  EXPECT_FLOAT_EQ(s.value, 200 * test::kAccelScale);
  EXPECT_FLOAT_EQ(s.y, 100 * test::kAccelScale);
  EXPECT_FLOAT_EQ(s.z, -300 * test::kAccelScale);

  // A map that is not one: that sensor stays out, the others are listed.
  test::LogCapture log;
  AddChild("/dev/lsm6dsr/1", Props("priority=1\n", "intr_id=0\n", "/dev/lsm6dsr/1", true, "gyro") +
                                 "+/dev/lsm6dsr/1/gyro\norientation_transform=1 5 2\n");
  EXPECT_TRUE(log.Contains("Lsm6dsrSensor: Failed to update device orientation parameters."));
  EXPECT_FALSE(test::ListedSensor(Lsm6dsrGyro::kType, 1));
  EXPECT_TRUE(test::ListedSensor(Lsm6dsrAccel::kType, 1));
}

// A chip whose status bits stay set keeps the interrupt task going for a bounded number of passes
// only, logged once; then the next edge looks again.
TEST_F(Lsm6dsrTest, StuckStatusBitsEndTheInterruptTaskAfterABoundedNumberOfPasses) {
  StopClock();
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsrAccel::kType);
  test::SensorStream* stream = Stream(Lsm6dsrAccel::kType, k104Hz);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  auto reads = std::make_shared<std::atomic<uint64_t>>(0);
  // New accelerometer, gyroscope and temperature data, however often it is read.
  chip_.SetReadHook(0x1E, [reads](OrvSimRegChip::Regs&, uint8_t) {
    reads->fetch_add(1);
    return static_cast<uint8_t>(0x07);
  });
  test::LogCapture log;
  for (int edge = 0; edge < 2; edge++) {
    SCOPED_TRACE(edge);
    const uint64_t before = reads->load();
    EXPECT_EQ(RaiseLine(test::kImuLine, OrvGetCurrentOrvTimestamp()), 1);
    // Each round on the context lets a task that queued itself again run once more.
    for (uint32_t i = 0; i < 3 * Lsm6dsrDevice::kMaxInterruptRequeues; i++) {
      Settle(accel);
    }
    const uint64_t passes = reads->load() - before;
    Settle(accel);
    EXPECT_EQ(reads->load() - before, passes);
    // Two status reads a pass (before and after the data), the first pass and the bounded ones.
    EXPECT_LE(passes, 2 * (Lsm6dsrDevice::kMaxInterruptRequeues + 1));
  }
  EXPECT_EQ(log.Count("Lsm6dsrDevice: Interrupt status still set after 8 passes; waiting for the next interrupt."), 1u);
}

}  // namespace
}  // namespace orv
