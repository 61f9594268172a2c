// The LSM6DSV driver's own behaviour against the simulated chip, beyond the generic driver test:
// rates and power modes in the registers, the gyroscope parked on its ESP bit and the failures of
// its steps, the reset with its default-state sequence, the gate's refusal of raw values above
// 32764, polling without "intr_id", the factory rates, the self test and a node removed while its
// gyroscope is parked or samples. Its FIFO and events: lsm6dsv_fifo_test.cpp.
#include "drivers/motion/lsm6dsv_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sim/orv_sim_lsm6dsv.h"
#include "tests/drivers/motion/lsm6dsv_fixture.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using lsm6dsv::Lsm6dsvAccel;
using lsm6dsv::Lsm6dsvDevice;
using lsm6dsv::Lsm6dsvGyro;
using Sim = OrvSimLsm6dsv;
using test::kMs;
using test::Lsm6dsvTest;

TEST_F(Lsm6dsvTest, RequestedRatesAndModesBecomeRegisterValues) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  struct Case {
    const char* what;
    ImuSensorType slot;
    int64_t period_ns;
    uint8_t run_index, ctrl1, ctrl9;
    // The threshold register the case sets (0: none) and its threshold field.
    uint8_t threshold_reg, threshold;
  } cases[] = {
      {"accelerometer 100 ms", kImuAccel, 100'000'000, 3, 0x03, 0x20, 0, 0},
      // Clamped to 500 ms, the slowest rate a nonzero period gets.
      {"accelerometer 1 s", kImuAccel, 1'000'000'000, 2, 0x02, 0x20, 0, 0},
      // Above index 9 with LPF2.
      {"accelerometer 3840 Hz", kImuAccel, 260416, 11, 0x0B, 0x28, 0, 0},
      // The inactivity function runs the accelerometer at 120 Hz in low power; 1.0 m/s^2 is
      // threshold 6 in 1/64 g.
      {"stationary detect alone", kImuStationaryDetect, 500'000'000, 6, 0x46, 0x20, Sim::kRegInactivityThs, 6},
      {"motion detect alone", kImuMotionDetect, 500'000'000, 5, 0x45, 0x20, Sim::kRegWakeUpThs, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnDevice(accel, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.ConfigSampling(c.slot, c.period_ns, 0), kOrvErrNone);
      EXPECT_EQ(d.record(kImuAccel).run_index, c.run_index);
    });
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1), c.ctrl1);
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl9), c.ctrl9);
    if (c.threshold_reg != 0) {
      EXPECT_EQ(chip_.Peek(c.threshold_reg) & 0x3F, c.threshold);
    }
    OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.ConfigSampling(c.slot, 0, 0), kOrvErrNone); });
  }
}

// A stopped gyroscope sleeps with its ESP bit set, powers down 1 s later and clears the bit 1 ms
// after that; a start while it is parked clears the bit and runs at once.
TEST_F(Lsm6dsvTest, AStoppedGyroscopeIsParkedOnItsEspBitThenPoweredDown) {
  StopClock();
  // The parking timer on the stopped clock: the gyroscope stays parked until the test moves it.
  compat::SetTimersOnClock(true);
  AddChild(kNode, Props());
  constexpr int64_t k240Hz = 4166666;
  // Its rate row discards 3 from off, so the 2 below is the running gyroscope's.
  constexpr int64_t k480Hz = 2083333;
  refcount::reffed_ptr<OrvSensor> gyro = test::ListedSensor(Lsm6dsvGyro::kType);
  auto* gyro_sensor = static_cast<StImuSensor*>(gyro.get());
  const auto configure = [&](int64_t period_ns) {
    OnDevice(gyro, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.ConfigSampling(kImuGyro, period_ns, 0), kOrvErrNone);
    });
  };
  configure(k240Hz);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2), 0x07);

  // The stop: sleep mode, then the ESP bit through its bank.
  chip_.ClearLog();
  configure(0);
  const auto writes = Writes();
  const size_t sleep = IndexOf(writes, {Sim::kRegCtrl2, 0x47});
  const size_t bank = IndexOf(writes, {Sim::kRegFuncCfgAccess, Sim::kBankEsp}, sleep);
  ASSERT_LT(bank + 2, writes.size());
  EXPECT_EQ(writes[bank + 1], (std::pair<uint8_t, uint8_t>{Sim::kRegEsp, Sim::kEspBit}));
  EXPECT_EQ(writes[bank + 2], (std::pair<uint8_t, uint8_t>{Sim::kRegFuncCfgAccess, Sim::kBankMain}));
  EXPECT_TRUE(chip_.EspBit());
  EXPECT_EQ(chip_.GyroOpMode(), 4);
  EXPECT_EQ(chip_.PeriodNs(Sim::kGyr), 0u);

  struct Case {
    const char* what;
    int64_t period_ns;
    uint8_t ctrl2;
    // The discard count the start sets (-1: none is set).
    int discard;
  } cases[] = {
      // The ODR field was still set: two samples go.
      {"another rate", k480Hz, 0x08, 2},
      // Only clearing the sleep mode writes CTRL2.
      {"the old rate", k240Hz, 0x07, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(k240Hz);
    configure(0);
    ASSERT_TRUE(chip_.EspBit());
    OnDevice(gyro, [&](Lsm6dsvDevice&) { gyro_sensor->discard_count_ = 99; });
    chip_.ClearLog();
    configure(c.period_ns);
    EXPECT_FALSE(chip_.EspBit());
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2), c.ctrl2);
    size_t ctrl2_writes = 0;
    for (const auto& w : Writes()) {
      ctrl2_writes += w.first == Sim::kRegCtrl2 ? 1 : 0;
    }
    EXPECT_EQ(ctrl2_writes, c.discard < 0 ? 1u : 2u);
    OnDevice(gyro, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(gyro_sensor->discard_count_, c.discard < 0 ? 99 : c.discard);
      EXPECT_FALSE(d.gyro_esp_bit());
      EXPECT_FALSE(d.esp_timer_running());
    });
    EXPECT_NE(chip_.PeriodNs(Sim::kGyr), 0u);
  }

  // Left parked, the timer powers it down 1 s later (not a millisecond before) and clears the bit
  // 1 ms after that.
  configure(0);
  ASSERT_TRUE(chip_.EspBit());
  chip_.ClearLog();
  compat::AdvanceClockNs(999 * kMs);
  Settle(gyro);
  EXPECT_TRUE(Writes().empty());
  compat::AdvanceClockNs(kMs);
  Settle(gyro);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2) & 0x7F, 0);
  EXPECT_TRUE(chip_.EspBit());
  compat::AdvanceClockNs(kMs);
  EXPECT_TRUE(test::WaitUntil([&] { return !chip_.EspBit(); }));
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2) & 0x7F, 0);
  const auto parked = Writes();
  const size_t down = IndexOf(parked, {Sim::kRegCtrl2, 0x00});
  EXPECT_LT(down, IndexOf(parked, {Sim::kRegEsp, 0x00}, down));
  OnDevice(gyro, [&](Lsm6dsvDevice& d) {
    EXPECT_FALSE(d.gyro_esp_bit());
    EXPECT_FALSE(d.esp_timer_running());
  });
}

// A failed step of the ESP sequence: at a stop it is not reported and leaves the flags as they
// were (the gyroscope in sleep mode, not parked), with the main bank selected again, and the next
// start runs the gyroscope out of its sleep mode; at a start it is the request's failure, counted,
// and the gyroscope stays parked.
TEST_F(Lsm6dsvTest, AFailedEspStepFailsOnlyTheStartThatNeedsIt) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> gyro = test::ListedSensor(Lsm6dsvGyro::kType);
  const auto configure = [&](int64_t period_ns, OrvErr result) {
    OnDevice(gyro, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.ConfigSampling(kImuGyro, period_ns, 0), result);
    });
  };
  const auto parked = [&](bool esp) {
    OnDevice(gyro, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.gyro_esp_bit(), esp);
      EXPECT_EQ(d.esp_timer_running(), esp);
    });
  };
  configure(4166666, kOrvErrNone);
  chip_.FailRegister(Sim::kRegEsp, 1, kOrvErrIo);
  configure(0, kOrvErrNone);
  EXPECT_FALSE(chip_.EspBit());
  EXPECT_EQ(chip_.GyroOpMode(), 4);
  EXPECT_EQ(chip_.Peek(Sim::kRegFuncCfgAccess), Sim::kBankMain);
  parked(false);
  configure(4166666, kOrvErrNone);
  EXPECT_EQ(chip_.GyroOpMode(), 0);
  EXPECT_NE(chip_.PeriodNs(Sim::kGyr), 0u);

  configure(0, kOrvErrNone);
  ASSERT_TRUE(chip_.EspBit());
  const int64_t errors = Event("ConfigSamplingErr");
  chip_.FailRegister(Sim::kRegEsp, 1, kOrvErrIo);
  configure(2083333, kOrvErrIo);
  EXPECT_EQ(Event("ConfigSamplingErr"), errors + 1);
  EXPECT_TRUE(chip_.EspBit());
  EXPECT_EQ(chip_.Peek(Sim::kRegFuncCfgAccess), Sim::kBankMain);
  parked(true);
}

// The reset brings the chip to its default state through the embedded bank, unless 0x1F says it is
// there; a failed step leaves the reset pending and the next start retries it.
TEST_F(Lsm6dsvTest, TheResetReachesTheDefaultStateOrStaysPending) {
  StopClock();
  const auto resets = [&] {
    size_t n = 0;
    for (const auto& w : Writes()) {
      n += w == std::pair<uint8_t, uint8_t>{Sim::kRegCtrl3, 0x01} ? 1 : 0;
    }
    return n;
  };
  struct Case {
    const char* what;
    bool default_state_done;
    uint8_t failing_reg;  // 0: none
    OrvErr result;
    bool sequence;  // the embedded bank was opened
  } cases[] = {
      {"default state reached", false, 0, kOrvErrNone, true},
      {"already in the default state", true, 0, kOrvErrNone, false},
      {"a failing read inside the sequence", false, 0x38, kOrvErrIo, true},
      {"failing defaults", false, Sim::kRegInternalFreq, kOrvErrIo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device: the reset runs once in a device's life.
    AddChild(kNode, Props());
    refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
    chip_.SetDefaultStateDone(c.default_state_done);
    chip_.ClearLog();
    if (c.failing_reg != 0) {
      chip_.FailRegister(c.failing_reg, 1, kOrvErrIo);
    }
    OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.ResetDevice(), c.result); });
    EXPECT_EQ(IndexOf(Writes(), {Sim::kRegFuncCfgAccess, Sim::kBankEmbedded}) < Writes().size(), c.sequence);
    if (c.result == kOrvErrNone && c.sequence) {
      EXPECT_EQ(chip_.BankReg(Sim::kBankEmbedded, 0x65) & 0x0F, 0);
      EXPECT_EQ(chip_.BankReg(Sim::kBankEmbedded, 0x38) & 0x80, 0);
      EXPECT_EQ(chip_.BankReg(Sim::kBankEmbedded, 0x39) & 0x80, 0);
    }
    // Pending after a failure: the next start resets again.
    OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.ResetDevice(), kOrvErrNone); });
    EXPECT_EQ(resets(), c.result == kOrvErrNone ? 1u : 2u);
    accel.reset();
    RemoveChild(kNode);
  }
}

// The reset's defaults go from CTRL3 on in one transfer.
TEST_F(Lsm6dsvTest, TheResetWritesItsDefaultsInOneTransfer) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  chip_.ClearLog();
  OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.ResetDevice(), kOrvErrNone); });
  size_t defaults = 0;
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    defaults += e.tx == std::vector<uint8_t>{Sim::kRegCtrl3, 0x44, 0x08, 0x01} && e.result == kOrvErrNone ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1u);
  // None of the three alone.
  const auto writes = Writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), std::pair<uint8_t, uint8_t>{Sim::kRegCtrl3, 0x44}), 0);
}

// A raw reading above 32764 in any axis is refused and counted; 32764 passes.
TEST_F(Lsm6dsvTest, TheGateRefusesRawValuesAbove32764) {
  StopClock();
  AddChild(kNode, Props());
  test::SensorStream* stream = Stream(Lsm6dsvGyro::kType, 16666666);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  refcount::reffed_ptr<OrvSensor> gyro = test::ListedSensor(Lsm6dsvGyro::kType);
  auto* gyro_sensor = static_cast<StImuSensor*>(gyro.get());
  compat::AdvanceClockNs(200 * kMs);
  struct Case {
    const char* what;
    StImuSample sample;
    OrvErr result;
    int64_t invalid;
  } cases[] = {
      {"x", {0, 32765, 0, 0}, kOrvErrInvalidData, 1},
      {"y", {0, 0, 32765, 0}, kOrvErrInvalidData, 1},
      {"z", {0, 0, 0, 32765}, kOrvErrInvalidData, 1},
      {"at the limit", {0, 32764, 32764, 32764}, kOrvErrNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = Event("GyroInvalidSample");
    OnDevice(gyro, [&](Lsm6dsvDevice& d) {
      gyro_sensor->discard_count_ = 3;
      const uint64_t last = d.record(kImuGyro).last_sample_ns;
      StImuSample sample = c.sample;
      sample.timestamp_ns = OrvGetCurrentTimeNs() - kMs;
      EXPECT_EQ(d.ProcessSample(kImuGyro, &sample), c.result);
      if (c.invalid != 0) {
        EXPECT_EQ(gyro_sensor->discard_count_, 2);
        EXPECT_EQ(d.record(kImuGyro).last_sample_ns, last);
      }
    });
    EXPECT_EQ(Event("GyroInvalidSample"), before + c.invalid);
  }
  ASSERT_EQ(test::StatRowCount("lsm6dsv_stats"), 27);
  EXPECT_EQ(test::ReadValue("lsm6dsv_stats", 24, "event_name"), "AccelInvalidSample");
  EXPECT_EQ(test::ReadValue("lsm6dsv_stats", 26, "event_name"), "TempInvalidSample");
}

// Without "intr_id" the device polls; the factory rates within [26.4, 33.6] are taken.
TEST_F(Lsm6dsvTest, AMissingInterruptPollsAndFactoryRatesWithinTheirToleranceAreTaken) {
  test::LogCapture log;
  AddChild(kNode, Props());
  EXPECT_TRUE(log.Contains("Lsm6dsvDevice: No interrupt setting. Using polling mode."));
  chip_.SetPhysical(Sim::kAcc, {0, 0, 9.80665});
  test::SensorStream* stream = Stream(Lsm6dsvAccel::kType, 16666666);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  ASSERT_TRUE(stream->WaitFor(2));
  const std::vector<test::StreamSample> got = stream->Take();
  ASSERT_FALSE(got.empty());
  // 9.80665 m/s^2 in 0.488 mg words, scaled back.
  EXPECT_NEAR(got.back().z, 9.80665f, 0.005f);
  stream->Stop();

  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  struct Case {
    const char* value;
    bool valid;
    float rate;
    const char* line;
  } cases[] = {
      {"26.4", true, 26.4f, nullptr},
      {"33.6", true, 33.6f, nullptr},
      {"33.7", true, 33.6f, "Lsm6dsvDevice: Accel avg_odr_30 is out of tolerance."},
      {"fast", false, 33.6f, "Lsm6dsvDevice: Unable to get accel avg_odr_30. (15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    test::LogCapture case_log;
    LoadScript(("+/fac_cal/dev/lsm6dsv/0/accel\navg_odr_30=" + std::string(c.value) + "\n").c_str());
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(test::RunOnWorker(accel->sampling_worker(), [] {}));
    }
    OnDevice(accel, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.factory_rate_valid(kImuAccel), c.valid);
      EXPECT_FLOAT_EQ(d.factory_rate(kImuAccel), c.rate);
    });
    if (c.line != nullptr) {
      EXPECT_TRUE(case_log.Contains(c.line));
    }
  }
}

// The self test judges the offset against the chip's bounds, clears a parked gyroscope's ESP bit
// first, and leaves the register copies matching the chip.
TEST_F(Lsm6dsvTest, TheSelfTestJudgesTheOffsetAndRestoresTheRegisters) {
  StopClock();
  AddChild(kNode, Props());
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  chip_.SetPhysical(Sim::kAcc, {0, 0, 9.80665});
  chip_.SetPhysical(Sim::kGyr, {0, 0, 0});
  struct Case {
    const char* what;
    ImuSensorType slot;
    Sim::Sensor sensor;
    int16_t offset;  // words in the test's range
    OrvErr result;
  } cases[] = {
      // 0.122 mg a word: 836 words are 1.0 m/s^2, 300 words 0.36 (below 0.4903325).
      {"accelerometer within", kImuAccel, Sim::kAcc, 836, kOrvErrNone},
      {"accelerometer below", kImuAccel, Sim::kAcc, 300, kOrvErrClient},
      // 70 mdps a word: 5000 words are 6.1 rad/s, 1000 words 1.2 (below 2.617994).
      {"gyroscope within", kImuGyro, Sim::kGyr, 5000, kOrvErrNone},
      {"gyroscope below", kImuGyro, Sim::kGyr, 1000, kOrvErrClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chip_.SetSelfTestOffset(c.sensor, {c.offset, c.offset, c.offset});
    OnDevice(accel, [&](Lsm6dsvDevice& d) {
      EXPECT_EQ(d.ResetDevice(), kOrvErrNone);
      EXPECT_EQ(d.RunSelfTest(c.slot), c.result);
    });
  }

  // The gyroscope's test left no gyroscope running.
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2) & 0x7F, 0);

  // A parked gyroscope: its ESP bit is cleared before the test's block is written.
  OnDevice(accel, [&](Lsm6dsvDevice& d) {
    EXPECT_EQ(d.ConfigSampling(kImuGyro, 4166666, 0), kOrvErrNone);
    EXPECT_EQ(d.ConfigSampling(kImuGyro, 0, 0), kOrvErrNone);
  });
  ASSERT_TRUE(chip_.EspBit());
  chip_.SetSelfTestOffset(Sim::kGyr, {5000, 5000, 5000});
  chip_.ClearLog();
  OnDevice(accel, [&](Lsm6dsvDevice& d) { EXPECT_EQ(d.RunSelfTest(kImuGyro), kOrvErrNone); });
  std::vector<OrvSimRegChip::LogEntry> log = chip_.Log();
  size_t unset = log.size();
  size_t block = log.size();
  for (size_t i = 0; i < log.size(); i++) {
    if (unset == log.size() && log[i].tx == std::vector<uint8_t>{Sim::kRegEsp, 0x00}) {
      unset = i;
    }
    if (block == log.size() && log[i].tx.size() == 11 && log[i].tx[0] == Sim::kRegCtrl1) {
      block = i;
    }
  }
  EXPECT_LT(unset, block);
  EXPECT_LT(block, log.size());

  // Every copy is what the chip holds.
  OnDevice(accel, [&](Lsm6dsvDevice& d) {
    for (uint8_t reg : {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x10, 0x11, 0x15, 0x17, 0x18, 0x50, 0x55, 0x56, 0x5B,
                        0x5C, 0x5D, 0x5E}) {
      EXPECT_EQ(d.Copy(reg), chip_.Peek(reg)) << std::hex << static_cast<int>(reg);
    }
  });
}

// A node removed while its gyroscope is parked (the ESP timer running), while it samples, or both:
// the timer ends with it and the bus handle is closed.
TEST_F(Lsm6dsvTest, ANodeRemovedWhileParkedOrSamplingLeavesNoTimerOrHandle) {
  for (bool sampling : {false, true}) {
    SCOPED_TRACE(sampling ? "sampling" : "parked");
    AddChild(kNode, Props());
    test::SensorStream* gyro = Stream(Lsm6dsvGyro::kType, 4166666);
    test::SensorStream* accel = Stream(Lsm6dsvAccel::kType, 16666666);
    ASSERT_EQ(gyro->started(), kOrvErrNone);
    ASSERT_EQ(accel->started(), kOrvErrNone);
    ASSERT_TRUE(gyro->WaitFor(2));
    gyro->Stop();
    ASSERT_TRUE(chip_.EspBit());
    if (!sampling) {
      accel->Stop();
    }
    RemoveChild(kNode);
    EXPECT_TRUE(test::WaitUntil([] { return !test::ListedSensor(Lsm6dsvGyro::kType); }));
    EXPECT_TRUE(test::WaitUntil([&] { return i2c_.OpenClients() == 0; }));
    // The gyroscope was powered down as the device went, not left for a timer.
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl2) & 0x7F, 0);
    EXPECT_FALSE(chip_.EspBit());
  }
}

}  // namespace
}  // namespace orv
