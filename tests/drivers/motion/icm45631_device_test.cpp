// The ICM45631 driver's own behaviour beyond the generic driver test, against the simulated chip:
// the probe and its start-up, the sampling control, the polled path, the self test, the self
// calibration, the factory calibration and the engine's and the comparator's events. The FIFO and
// the interrupt task are in icm45631_fifo_test.cpp.
#include "drivers/motion/icm45631_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "registry/orv_registry_mgr.h"
#include "tests/drivers/motion/icm45631_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv::test {
namespace {

constexpr uint64_t kNoLatency = std::numeric_limits<int64_t>::max();

class Icm45631DeviceTest : public test::Icm45631Test {
 protected:
  static size_t IcmSensors() {
    size_t n = 0;
    for (const refcount::reffed_ptr<OrvSensor>& s : Sensors()) {
      n += std::string(s->name()).rfind("ICM45631", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  static refcount::reffed_ptr<OrvRegistryNode> Node(const std::string& path) {
    refcount::reffed_ptr<OrvRegistryNode> node;
    EXPECT_EQ(OrvRegistryMgr::inst_->FindNodeByPath(path.c_str(), &node), kOrvErrNone) << path;
    return node;
  }
  // The value written last to `reg` in `log` (its first data byte); -1 for none.
  static int LastWrite(const Log& log, uint8_t reg) {
    Log writes = Writes(log, reg);
    return writes.empty() ? -1 : writes.back().tx[1];
  }
};

// ---- Start-up ----

TEST_F(Icm45631DeviceTest, OnlyAChipAnsweringE8IsKeptWithItsSixSensorsAndTwentyOneRows) {
  struct Case {
    const char* name;
    std::string node;
    std::function<void()> before;
    const char* log;
  };
  const std::string bus = "bus_name=i2c1\nbus_addr=0x68\nbus_freq_hz=400000\n";
  const Case cases[] = {
      {"foreign", NodeText(kLine, "", bus, {}), [&] { chip_.SetWhoAmI(0x6A); }, "Icm45631Device: WHO_AM_I = 6a."},
      {"no bus", NodeText(kLine, "", "bus_name=i2c9\nbus_addr=0x68\nbus_freq_hz=400000\n", {}), nullptr,
       "Icm45631Device: Failed to open I3C connection in 3 tries."},
      {"no intr_id", bus + "trigger_type=2\n", nullptr, "Icm45631Device: Failed to get intr_id. (7)"},
      {"no trigger_type", bus + "intr_id=5\n", nullptr, "Icm45631Device: Failed to get trigger_type. (0/7)"},
      {"reset never ends", NodeText(kLine, "", bus, {}), [&] { chip_.SetResetBusyReads(Sim::kForever); },
       "Icm45631Device: ICM45631 Reset failed."},
      {"engine never idle", NodeText(kLine, "", bus, {}), [&] { chip_.SetIdleAfterReads(Sim::kForever); },
       "Icm45631Device: Wait for eDMP idle failed, err: 16"},
      {"no sensor node", NodeText(kLine, "", bus, {}), nullptr,
       "Icm45631Device: Failed to initialize sensors, error = 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.SetWhoAmI(Sim::kWhoAmI);
    chip_.SetResetBusyReads(1);
    chip_.SetIdleAfterReads(2);
    if (c.before) {
      c.before();
    }
    test::LogCapture log;
    AddChild(std::string("/dev/icm45631/") + c.name, c.node);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_EQ(IcmSensors(), 0u);
    EXPECT_EQ(test::StatRowCount(icm45631::kStatName), 0);
  }
  // "intr_id" 0: the device goes after it had published its sensors.
  chip_.SetResetBusyReads(1);
  chip_.SetIdleAfterReads(2);
  AddChild("/dev/icm45631/zero", NodeText(0, "", bus, {"accel"}, "/dev/icm45631/zero"));
  EXPECT_EQ(IcmSensors(), 0u);

  // A missing child leaves that sensor out, a sensor whose axis map does not read goes, and the
  // others are kept.
  AddChild(kPath, NodeText(kLine, "", "",
                           {"accel\norientation_transform=2 1", "gyro\norientation_transform=-2 1 3", "temp",
                            "motion_detect", "stationary_detect"}));
  EXPECT_EQ(IcmSensors(), 4u);
  EXPECT_EQ(test::ListedCount("ICM45631 FreeFall Detect"), 0u);
  EXPECT_EQ(test::ListedCount("ICM45631 Accelerometer"), 0u);
  EXPECT_EQ(test::ListedCount("ICM45631 Gyroscope"), 1u);
  ASSERT_EQ(test::StatRowCount(icm45631::kStatName), 21);
  const char* names[] = {"ConfigSamplingErr", "MonotonicTimeErr", "kAccelSampleDropped", "MaxInterruptProcessTime",
                         "FifoFull"};
  const int rows[] = {0, 2, 10, 15, 20};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(test::ReadValue(icm45631::kStatName, rows[i], "event_name"), names[i]);
    EXPECT_EQ(test::ReadValue(icm45631::kStatName, rows[i], "event_count"), "0");
  }
  RemoveChild(kPath);
  EXPECT_EQ(test::StatRowCount(icm45631::kStatName), 0);
}

TEST_F(Icm45631DeviceTest, TheProbeTriesToOpenTheBusThreeTimes) {
  int failures = 0;
  i3c_chip_.SetCccHook([&](uint8_t code, bool, uint8_t*, size_t) {
    // The first two address assignments fail: their opens fail too.
    return code == kOrvI3cCccSetdasa && failures++ < 2 ? kOrvErrIo : kOrvErrUnsupported;
  });
  test::LogCapture log;
  ASSERT_NE(ProbeI3c(), nullptr);
  EXPECT_EQ(log.CountContaining("opening I3C bus"), 2);
  EXPECT_FALSE(log.Contains("Icm45631Device: Failed to open I3C connection in 3 tries."));
  EXPECT_EQ(IcmSensors(), 6u);
}

TEST_F(Icm45631DeviceTest, AResetTakesANewHandleAndClosesTheOld) {
  Dev* d = ProbeI3c();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(i3c_chip_.Resets(), 1u);
  size_t setdasa = 0;
  for (const OrvSimRegChip::LogEntry& e : i3c_chip_.Log()) {
    setdasa += e.ccc && e.code == kOrvI3cCccSetdasa ? 1 : 0;
  }
  // The reset dropped the dynamic address: the new handle assigned it again, the old one's client
  // is closed and only the new one's stays open.
  EXPECT_EQ(setdasa, 2u);
  EXPECT_EQ(i3c_.DynamicAddr("i3c1", 0x6A), 8u);
  EXPECT_EQ(i3c_.OpenClients(), 1u);
  // The device works through the new handle.
  test::SensorStream* accel = Stream(icm45631::Icm45631Accel::kType, 10 * kMs);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  EXPECT_EQ(i3c_chip_.Peek(Sim::kRegPwrMgmt0) & 0x03, 3);
}

TEST_F(Icm45631DeviceTest, SlewRatesAndTheTriggerKind) {
  struct Case {
    const char* extra;
    int drive0;
    int drive1;
    uint32_t trigger;
    const char* log;
  } cases[] = {
      // DRIVE_CONFIG0 bits 3-1 and DRIVE_CONFIG1 bits 2-0 over the chip's other bits (0x05, 0x40).
      {"", 0x0D, 0x46, 2, nullptr},
      {"spi_slew_rate_regval=3\ni3c_slew_rate_regval=1\n", 0x07, 0x41, 2, nullptr},
      {"trigger_type=1\n", 0x0D, 0x46, 1, nullptr},
      // A trigger kind the chip does not have: logged, the usual one kept, the rates read.
      {"trigger_type=4\n", 0x0D, 0x46, 2, "Icm45631Device: Failed to get trigger_type. (4/0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    chip_.ClearLog();
    test::LogCapture log;
    Dev* d = Probe(kLine, c.extra);
    ASSERT_NE(d, nullptr);
    const Log chip_log = chip_.Log();
    EXPECT_EQ(LastWrite(chip_log, Sim::kRegDriveConfig0), c.drive0);
    EXPECT_EQ(LastWrite(chip_log, Sim::kRegDriveConfig1), c.drive1);
    EXPECT_EQ(Read<uint32_t>(d, [&] { return d->trigger_type(); }), c.trigger);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log));
    }
    RemoveChild(kPath);
  }
}

TEST_F(Icm45631DeviceTest, TheEngineIsSetUpInOrderWithItsMemoryCleared) {
  ASSERT_NE(Probe(), nullptr);
  const Log log = chip_.Log();
  // The writes from the engine's rate to its interrupt masks, without the idle polls.
  std::vector<std::vector<uint8_t>> writes;
  bool in = false;
  for (const OrvSimRegChip::LogEntry& e : log) {
    if (e.ccc || e.tx.size() < 2) {
      continue;
    }
    in = in || e.tx == std::vector<uint8_t>{Sim::kRegEdmpOdr, 1};
    if (in && e.tx != std::vector<uint8_t>{0x7C, 0xA2, 0x97}) {
      writes.push_back(e.tx);
    }
    if (in && e.tx[0] == Sim::kRegEdmpMask0) {
      break;
    }
  }
  ASSERT_GT(writes.size(), 1230u);
  const std::vector<std::vector<uint8_t>> head = {
      {0x27, 0x01},       {0x29, 0x00, 0x00}, {0x7C, 0xA2, 0x4F, 0x00}, {0x7E, 0x40}, {0x7E, 0x04}, {0x7E, 0x40},
      {0x7E, 0x08},       {0x7E, 0x40},       {0x7C, 0xA2, 0x55, 0x05}, {0x2B, 0x08}, {0x7C, 0xA2, 0xA7, 0x03},
      {0x7C, 0x00, 0x00, 0x00},
  };
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(writes.begin(), writes.begin() + head.size()), head);
  // 1216 bytes cleared: the first one addressed, 1215 more through the data port.
  size_t cleared = 0;
  while (head.size() + cleared < writes.size() && writes[head.size() + cleared] == std::vector<uint8_t>{0x7E, 0x00}) {
    cleared++;
  }
  EXPECT_EQ(cleared, 1215u);
  const std::vector<std::vector<uint8_t>> tail = {
      {0x2A, 0x02},             // engine initialisation
      {0x7C, 0xA2, 0x71, 0x01},  // on-demand interrupt on
      {0x2A, 0x42},             // on-demand run
      {0x73, 0x20},
      {0x7C, 0xA2, 0x71, 0x21},  // and off again, once idle
      {0x2A, 0x00},
      {0x7C, 0xA2, 0x71, 0x20},  // the accelerometer's data ready for the engine
      {0x39, 0xFF, 0x0F},       // every engine interrupt masked
  };
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(writes.end() - tail.size(), writes.end()), tail);
}

TEST_F(Icm45631DeviceTest, TheDumpAndIndirectBlockReads) {
  Dev* d = Probe(kLine, "priority=3\n");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(test::ReadValue("icm45631_3_dump", 0, "dump_text"),
            "Priority: 3\nActive(XL/G/T/MD/SD/FF) 0/0/0/0/0/0\nODR Index(XL/G/T) 0/0/0\nConfig Index(XL) 0\n"
            "Downsample Count(T) 0\nFIFO watermark 1\nI3C mrl 8\nSelf-cal gain (XL/G) 0 0 0 / 0 0 0\n");
  RemoveChild(kPath);
  d = Probe();
  OnContext(d, [&] {
    char small[16];
    d->DumpCallback(small, sizeof(small));
    EXPECT_STREQ(small, "Priority: 0\nAct");
  });
  // A 12-byte indirect read: one address set-up, then 12 reads of the data port.
  for (uint8_t i = 0; i < 12; i++) {
    chip_.SetIreg(static_cast<uint16_t>(0x0060 + i), static_cast<uint8_t>(0xA0 + i));
  }
  chip_.ClearLog();
  uint8_t buf[12] = {};
  OnContext(d, [&] { EXPECT_EQ(d->IregReadMulti(0x00, 0x60, buf, sizeof(buf)), kOrvErrNone); });
  const Log log = chip_.Log();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_EQ(log[0].tx, (std::vector<uint8_t>{0x7C, 0x00, 0x60}));
  EXPECT_EQ(Reads(log, Sim::kRegIregData).size(), 12u);
  for (uint8_t i = 0; i < 12; i++) {
    EXPECT_EQ(buf[i], 0xA0 + i);
  }
}

// ---- Sampling control ----

TEST_F(Icm45631DeviceTest, RequestsTakeTheRatesOfTheTable) {
  Dev* d = Probe(kNoSuchLine);
  struct Case {
    ImuSensorType slot;
    uint64_t period;
    uint8_t index;
    uint64_t hw;
    uint64_t upper, lower, skip;
  } cases[] = {
      {icm45631::kAccel, 1 * kMs, 11, 625000, 687500, 562500, 1250000},
      {icm45631::kAccel, 100, 12, 312500, 343750, 281250, 625000},
      {icm45631::kAccel, 5'000'000'000, 1, 640000000, 704000000, 576000000, 1280000000},
      {icm45631::kGyro, 2'500'000, 9, 2500000, 2750000, 2250000, 5000000},
      {icm45631::kTemp, 1 * kMs, 7, 10000000, 11000000, 9000000, 20000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    OnContext(d, [&] {
      ASSERT_EQ(d->ConfigSampling(c.slot, c.period, 0), kOrvErrNone);
      const Dev::SamplingRecord& r = d->record(c.slot);
      EXPECT_EQ(r.odr_index, c.index);
      EXPECT_EQ(r.period_ns, c.hw);
      EXPECT_EQ(r.upper_interval_ns, c.upper);
      EXPECT_EQ(r.lower_interval_ns, c.lower);
      EXPECT_EQ(r.skip_interval_ns, c.skip);
      EXPECT_EQ(d->sensor(c.slot)->hw_period_ns(), static_cast<int64_t>(c.hw));
      EXPECT_EQ(d->GetActivityRate(), Dev::kOdrHz[c.index]);
      ASSERT_EQ(d->ConfigSampling(c.slot, 0, kNoLatency), kOrvErrNone);
      EXPECT_EQ(d->GetActivityRate(), 0u);
    });
  }
  // A latency of 65536 periods: the watermark is bounded before it is narrowed (to 16 bits it
  // would be 0, and the interrupt rate a division by it).
  OnContext(d, [&] {
    ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 10 * kMs, 65536 * 10 * kMs), kOrvErrNone);
    EXPECT_EQ(d->watermark(), Dev::kMaxWatermark);
    EXPECT_EQ(d->expected_interrupt_rate(), 2);  // 100 Hz / 96, rounded up
    ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 0, kNoLatency), kOrvErrNone);
  });
  // A repeated request writes nothing.
  OnContext(d, [&] { ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 10 * kMs, 0), kOrvErrNone); });
  chip_.ClearLog();
  OnContext(d, [&] { ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 10 * kMs, 0), kOrvErrNone); });
  EXPECT_TRUE(chip_.Log().empty());
  OnContext(d, [&] {
    ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 312500, 0), kOrvErrNone);
    EXPECT_EQ(d->GetMinLatencyNs(), 2'000'000u);
  });
}

TEST_F(Icm45631DeviceTest, EventSensorsAndTheTemperatureDriveTheAccelerometer) {
  Dev* d = Probe();
  OnContext(d, [&] {
    // Motion detect alone: the accelerometer at 80 ms in its event-only mode, no FIFO.
    ASSERT_EQ(d->ConfigSampling(icm45631::kMotionDetect, 10 * kMs, 0), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kAccel).odr_index, 4);
    EXPECT_FALSE(d->record(icm45631::kAccel).enabled);
    EXPECT_EQ(d->sensor(icm45631::kAccel)->hw_period_ns(), 0);
    EXPECT_FALSE(d->fifo_enabled());
    ASSERT_EQ(d->ConfigSampling(icm45631::kMotionDetect, 0, kNoLatency), kOrvErrNone);
  });
  EXPECT_EQ(chip_.Peek(Sim::kRegPwrMgmt0) & 0x03, 0);
  OnContext(d, [&] { ASSERT_EQ(d->ConfigSampling(icm45631::kMotionDetect, 10 * kMs, 0), kOrvErrNone); });
  EXPECT_EQ(chip_.Peek(Sim::kRegPwrMgmt0) & 0x0F, 2);
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoConfig0) >> 6, 0);
  EXPECT_EQ(chip_.Peek(Sim::kRegWomConfig) & 0x10, 0x10);
  OnContext(d, [&] {
    ASSERT_EQ(d->ConfigSampling(icm45631::kMotionDetect, 0, kNoLatency), kOrvErrNone);
    // Stationary detect alone: the FIFO runs (the line drains it), the latency bounded.
    ASSERT_EQ(d->ConfigSampling(icm45631::kStationaryDetect, 10 * kMs, 0), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kAccel).odr_index, 4);
    EXPECT_TRUE(d->fifo_enabled());
    EXPECT_EQ(d->record(icm45631::kAccel).latency_ns, 0u);
    ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 80 * kMs, 5'000'000'000), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kAccel).latency_ns, 1'000'000'000u);
    ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 0, kNoLatency), kOrvErrNone);
    ASSERT_EQ(d->ConfigSampling(icm45631::kStationaryDetect, 0, kNoLatency), kOrvErrNone);
    // The gyroscope faster than the temperature: the accelerometer is not raised.
    ASSERT_EQ(d->ConfigSampling(icm45631::kGyro, 2'500'000, 0), kOrvErrNone);
    ASSERT_EQ(d->ConfigSampling(icm45631::kTemp, 10 * kMs, 0), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kAccel).odr_index, 0);
    EXPECT_EQ(d->chip_rate_index(), 9);
    EXPECT_EQ(d->record(icm45631::kTemp).downsample_mask, 3);
    // Slower: the accelerometer runs at the temperature's rate.
    ASSERT_EQ(d->ConfigSampling(icm45631::kGyro, 40 * kMs, 0), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kAccel).odr_index, 7);
    EXPECT_EQ(d->chip_rate_index(), 7);
  });
}

TEST_F(Icm45631DeviceTest, PowerModeChangesSetDiscardCountsAndTheGyroscopeWarmsUp) {
  Dev* d = Probe(kNoSuchLine);
  const uint64_t t0 = StopClock();
  OnContext(d, [&] {
    ASSERT_EQ(d->SetPowerMode(2, 0), kOrvErrNone);
    ASSERT_EQ(d->SetPowerMode(3, 3), kOrvErrNone);
    EXPECT_EQ(d->sensor(icm45631::kAccel)->discard_count(), 2);
    EXPECT_EQ(d->sensor(icm45631::kGyro)->discard_count(), 1);
    d->sensor(icm45631::kGyro)->set_discard_count(0);
  });
  compat::AdvanceClockNs(100 * kMs);
  OnContext(d, [&] {
    icm45631::Icm45631Sample early{t0 + 44 * kMs, 1, 2, 3};
    EXPECT_EQ(d->ProcessSample(d->sensor(icm45631::kGyro), &early), kOrvErrInvalidData);
    EXPECT_EQ(d->EventCount(Dev::kGyroDiscardWarmupSample), 1u);
    icm45631::Icm45631Sample warm{t0 + 46 * kMs, 1, 2, 3};
    EXPECT_EQ(d->ProcessSample(d->sensor(icm45631::kGyro), &warm), kOrvErrNone);
    EXPECT_EQ(d->EventCount(Dev::kGyroSample), 1u);
    // The invalid marker is refused without a count; a repeated time is counted.
    icm45631::Icm45631Sample marker{t0 + 50 * kMs, 1, -524288, 3};
    EXPECT_EQ(d->ProcessSample(d->sensor(icm45631::kGyro), &marker), kOrvErrInvalidData);
    icm45631::Icm45631Sample again{t0 + 46 * kMs, 1, 2, 3};
    EXPECT_EQ(d->ProcessSample(d->sensor(icm45631::kGyro), &again), kOrvErrNone);
    EXPECT_EQ(d->EventCount(Dev::kMonotonicTimeErr), 1u);
    EXPECT_EQ(d->EventCount(Dev::kGyroSample), 1u);
  });
}

// ---- The polled path ----

TEST_F(Icm45631DeviceTest, WithoutALineTheSensorsPollTheirRegistersAndTheFifoStaysOff) {
  Dev* d = Probe(kNoSuchLine);
  chip_.SetOutputs({16384, 0, 0}, {7500, 0, 0}, 128);
  test::SensorStream* accel = Stream(icm45631::Icm45631Accel::kType, 10 * kMs);
  test::SensorStream* gyro = Stream(icm45631::Icm45631Gyro::kType, 10 * kMs);
  test::SensorStream* temp = Stream(icm45631::Icm45631Temp::kType, 20 * kMs);
  ASSERT_TRUE(accel->WaitFor(20) && gyro->WaitFor(3) && temp->WaitFor(3));
  std::vector<test::StreamSample> a = accel->Take();
  EXPECT_FLOAT_EQ(a[0].value, 9.80665f);
  EXPECT_NEAR(gyro->Take()[0].value, 0.99923f, 1e-5);
  EXPECT_FLOAT_EQ(temp->Take()[0].value, 26.0f);
  chip_.SetOutputs({16384, 0, 0}, {7500, 0, 0}, -3200);
  temp->Take();
  ASSERT_TRUE(temp->WaitFor(2));
  EXPECT_FLOAT_EQ(temp->Take().back().value, 0.0f);
  // At the requested rate, one sample per period on average.
  const double mean = static_cast<double>(a.back().timestamp_ns - a.front().timestamp_ns) / (a.size() - 1);
  EXPECT_NEAR(mean, 10e6, 1.5e6);
  // The FIFO stays off; a flush answers at once with nothing counted.
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoConfig0) >> 6, 0);
  EXPECT_EQ(accel->Flush(), kOrvErrNone);
  EXPECT_EQ(Read<bool>(d, [&] { return d->fifo_enabled(); }), false);
  EXPECT_EQ(Count(d, Dev::kFifoEmptyErr), 0u);
  EXPECT_GT(Count(d, Dev::kAccelSample), 0u);
}

TEST_F(Icm45631DeviceTest, WithoutALinePolledEventSensorsReportOnlyWhatTheStatusShows) {
  Probe(kNoSuchLine);
  struct Case {
    OrvSensorType type;
    std::function<bool()> event;
  } cases[] = {
      {icm45631::Icm45631MD::kType, [&] { return chip_.TripWakeOnMotion(0x04); }},
      {icm45631::Icm45631FF::kType, [&] {
         chip_.RaiseStatus(0, Sim::kStatus1Engine);
         return true;
       }},
      // No status bit: stationary detect watches FIFO drains only.
      {icm45631::Icm45631SD::kType, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    test::SensorStream* s = Stream(c.type, 10 * kMs);
    ASSERT_EQ(s->started(), kOrvErrNone);
    // Several polls with nothing to report.
    ASSERT_TRUE(test::WaitUntil([&] { return Reads(chip_.Log(), Sim::kRegIntStatus1).size() >= 5; }));
    EXPECT_EQ(s->Count(), 0u);
    if (c.event) {
      ASSERT_TRUE(c.event());
      ASSERT_TRUE(s->WaitFor(1));
      const size_t polls = Reads(chip_.Log(), Sim::kRegIntStatus1).size();
      ASSERT_TRUE(test::WaitUntil([&] { return Reads(chip_.Log(), Sim::kRegIntStatus1).size() >= polls + 5; }));
      std::vector<test::StreamSample> got = s->Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].value, 1.0f);
    }
    s->Stop();
    chip_.ClearLog();
  }
}

TEST_F(Icm45631DeviceTest, ANewRateReconfiguresARunningSensorInPlace) {
  Probe(kNoSuchLine);
  test::SensorStream* slow = Stream(icm45631::Icm45631Gyro::kType, 20 * kMs);
  ASSERT_TRUE(slow->WaitFor(2));
  chip_.ClearLog();
  // A second client at 5 ms: the gyroscope runs on, faster, without being switched off (which
  // would cost it its warm-up again).
  test::SensorStream* fast = Stream(icm45631::Icm45631Gyro::kType, 5 * kMs);
  ASSERT_EQ(fast->started(), kOrvErrNone);
  ASSERT_TRUE(fast->WaitFor(5));
  const Log log = chip_.Log();
  EXPECT_TRUE(Writes(log, Sim::kRegPwrMgmt0).empty());
  EXPECT_EQ(LastWrite(log, Sim::kRegGyroConfig0), 0x18);  // 200 Hz, full-scale field 1
  std::vector<test::StreamSample> got = fast->Take();
  EXPECT_NEAR(static_cast<double>(got.back().timestamp_ns - got.front().timestamp_ns) / (got.size() - 1), 5e6, 1e6);
}

// ---- Self test ----

TEST_F(Icm45631DeviceTest, SelfTestResultsAndPollingWithTheStateRestored) {
  Dev* d = Probe();
  OnContext(d, [&] { ASSERT_EQ(d->ConfigSampling(icm45631::kAccel, 10 * kMs, 0), kOrvErrNone); });
  const uint8_t running[] = {chip_.Peek(Sim::kRegPwrMgmt0), chip_.Peek(Sim::kRegAccelConfig0),
                             chip_.Peek(Sim::kRegInt1Config0), chip_.Peek(Sim::kRegFifoConfig0),
                             chip_.Peek(Sim::kRegFifoConfig3)};
  StopClock();
  struct Case {
    const char* name;
    ImuSensorType slot;
    uint8_t result;
    uint32_t polls;
    OrvErr expect;
    size_t reads;  // of the done bit
    uint32_t resets;
  } cases[] = {
      // Result byte 0x08: the gyroscope's bits, so the accelerometer passes and the gyroscope fails.
      {"accel passes", icm45631::kAccel, 0x08, 3, kOrvErrNone, 4, 1},
      {"gyro fails", icm45631::kGyro, 0x08, 3, kOrvErrClient, 4, 1},
      {"never done", icm45631::kAccel, 0x00, Sim::kForever, kOrvErrClient, 20, 1},
      {"temperature", icm45631::kTemp, 0x00, 3, kOrvErrUnsupported, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.SetSelfTestResult(c.result);
    chip_.SetSelfTestPolls(c.polls);
    chip_.ClearLog();
    const uint32_t resets = chip_.Resets();
    const uint64_t t0 = OrvGetCurrentTimeNs();
    test::LogCapture log;
    bool passed = true;
    const OrvErr err = Read<OrvErr>(d, [&] { return d->sensor(c.slot)->RunSelfTest(&passed); });
    EXPECT_EQ(err, c.expect);
    EXPECT_EQ(passed, c.expect == kOrvErrNone);
    EXPECT_EQ(Reads(chip_.Log(), Sim::kRegEdmpStatus1).size(), c.reads);
    EXPECT_EQ(chip_.Resets() - resets, c.resets);
    if (c.reads == 20) {
      EXPECT_GE(OrvGetCurrentTimeNs() - t0, 19 * 50 * kMs);
    }
    if (c.slot == icm45631::kTemp) {
      EXPECT_TRUE(log.Contains("Icm45631Device: Sensor type not supported, err: 8."));
    }
    const uint8_t now[] = {chip_.Peek(Sim::kRegPwrMgmt0), chip_.Peek(Sim::kRegAccelConfig0),
                           chip_.Peek(Sim::kRegInt1Config0), chip_.Peek(Sim::kRegFifoConfig0),
                           chip_.Peek(Sim::kRegFifoConfig3)};
    EXPECT_EQ(std::vector<uint8_t>(std::begin(now), std::end(now)),
              std::vector<uint8_t>(std::begin(running), std::end(running)));
    EXPECT_EQ(chip_.RunningTest(), 0);
  }
}

// ---- Self calibration ----

TEST_F(Icm45631DeviceTest, SelfCalibrationRequestsAndTheirResultsWrittenBack) {
  Dev* d = Probe();
  // The engine's measurements: the accelerometer's x trim 100 and x 0; the gyroscope's y word with
  // bytes 1-3 = 00 01 00 (65536 once shifted up) and its CMOS trim 3; every other word 0.
  chip_.SetSelfCalMemory(0x0012, {100, 0, 0, 0, 0, 0});
  chip_.SetSelfCalMemory(0x0064, {0, 0x00, 0x01, 0x00});
  chip_.SetSelfCalMemory(0x0006, {0, 0, 3, 0, 0, 0});
  const auto request = [&](const char* node, const char* value) {
    ASSERT_EQ(Node(std::string(kPath) + "/" + node)->SetProp("self_calib", value, true), kOrvErrNone);
    Settle(d);
  };
  const auto props = [&](const char* node, const char* prop) {
    OrvRegistryPropValue v;
    EXPECT_EQ(Node(std::string(kPath) + "/" + node)->GetPropValue(prop, &v), kOrvErrNone);
    return std::string(v.text() != nullptr ? v.text() : "");
  };
  // Method 0 computes x and z: 2^27 / (0 + 65538) and 2^27 / (0 + 65385) with zero trims; method 1
  // y alone: 2^27 / ((65536 >> 13) - 3) * 63592 / 3 + 65504). The accelerometer's x:
  // (1600 * 2^27) / (1600 * 36973).
  struct Case {
    const char* node;
    const char* value;
    int config1;  // STC_CONFIGPARAMS_1 as the request wrote it; -1: no request
    const char* gains;
  } cases[] = {
      {"gyro", "0", -1, nullptr},
      {"gyro", "-1", -1, nullptr},
      {"gyro", "1", 0xD1, "2047 0 2052"},
      {"gyro", "2", 0xF1, "2047 782 2052"},
      {"accel", "1", 0xE9, "3630 0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + "=" + c.value);
    const uint32_t resets = chip_.Resets();
    chip_.ClearLog();
    request(c.node, c.value);
    if (c.config1 < 0) {
      EXPECT_EQ(chip_.Resets(), resets);
      EXPECT_FALSE(Read<bool>(d, [&] { return d->self_calibration_running(); }));
      continue;
    }
    EXPECT_EQ(chip_.Resets(), resets + 1);
    EXPECT_EQ(chip_.Ireg(0x0038), c.config1);
    EXPECT_TRUE(Read<bool>(d, [&] { return d->self_calibration_running(); }));
    EXPECT_EQ(chip_.RunningTest(), 2);
    // A second request while it runs changes nothing.
    request(c.node, "1");
    EXPECT_EQ(chip_.Resets(), resets + 1);
    // The engine's interrupt ends it: the results go to the sensor's node, the chip is reset and
    // restored, and the device's own "self_calib" write starts nothing.
    ASSERT_TRUE(chip_.CompleteSelfCalibration());
    ASSERT_TRUE(test::WaitUntil([&] { return !Read<bool>(d, [&] { return d->self_calibration_running(); }); }));
    Settle(d);
    EXPECT_EQ(chip_.Resets(), resets + 2);
    EXPECT_EQ(props(c.node, "self_calib"), "0");
    EXPECT_EQ(props(c.node, "self_calib_gain"), c.gains);
    // The computed gains are not written to the chip.
    for (const OrvSimRegChip::LogEntry& e : Writes(chip_.Log(), 0x7C)) {
      const int addr = e.tx.size() == 4 ? e.tx[1] << 8 | e.tx[2] : 0;
      for (int gain : {0xA476, 0xA482, 0xA48E, 0xA530, 0xA538, 0xA540}) {
        EXPECT_NE(addr, gain);
      }
    }
  }
}

// ---- Factory calibration ----

TEST_F(Icm45631DeviceTest, FactoryRatesAndGainsWithGoldenValuesAndALateTree) {
  LoadScript(
      "+/fac_cal/dev/icm45631/0\n+/fac_cal/dev/icm45631/0/accel\navg_odr_25=25.4\nself_cal_gain=4097 2 3\n"
      "+/fac_cal/dev/icm45631/0/gyro\navg_odr_25=25.6\n");
  test::LogCapture log;
  AddChild(kPath, NodeText(kLine, "", "",
                           {"accel", "gyro\navg_odr_25=25.2", "temp", "motion_detect", "stationary_detect",
                            "freefall_detect"}));
  Dev* d = Device();
  ASSERT_NE(d, nullptr);
  EXPECT_FLOAT_EQ(Read<float>(d, [&] { return d->accel_time_scale(); }), 25.4f / 25.0f);
  // The factory's gyroscope rate is out of tolerance: the golden one counts.
  EXPECT_TRUE(log.Contains("Icm45631Device: gyro avg_odr_25 (25.600000) is out of tolerance."));
  EXPECT_FLOAT_EQ(Read<float>(d, [&] { return d->gyro_time_scale(); }), 25.2f / 25.0f);
  // Gains modulo 4096, low byte then bits 11-8.
  EXPECT_EQ(chip_.IregBytes(0xA530, 2), (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(chip_.IregBytes(0xA538, 2), (std::vector<uint8_t>{0x02, 0x00}));
  EXPECT_EQ(chip_.IregBytes(0xA540, 2), (std::vector<uint8_t>{0x03, 0x00}));
  // A tree that comes later is picked up.
  LoadScript("+/fac_cal/dev/icm45631/0/gyro\nself_cal_gain=291 1110 1929\navg_odr_25=25.0\n");
  Settle(d);
  EXPECT_EQ(chip_.IregBytes(0xA476, 2), (std::vector<uint8_t>{0x23, 0x01}));
  EXPECT_EQ(chip_.IregBytes(0xA48E, 2), (std::vector<uint8_t>{0x89, 0x07}));
  EXPECT_FLOAT_EQ(Read<float>(d, [&] { return d->gyro_time_scale(); }), 1.0f);
}

// ---- Events ----

TEST_F(Icm45631DeviceTest, WakeOnMotionAndLowGParameters) {
  struct Case {
    const char* extra;
    uint8_t threshold;
    uint8_t duration;
    uint16_t low_g_time;
  } cases[] = {
      {"", 50, 0, 1},
      {"md_threshold=1000\nmd_duration_samples=3\nlowG_detect_timeout_ms=100\n", 58, 3, 5},
      {"md_duration_samples=7\nlowG_peak_threshold=500\n", 50, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Dev* d = Probe(kLine, c.extra);
    OnContext(d, [&] {
      ASSERT_EQ(d->ConfigSampling(icm45631::kMotionDetect, 10 * kMs, 0), kOrvErrNone);
      ASSERT_EQ(d->ConfigSampling(icm45631::kFreeFall, 10 * kMs, 0), kOrvErrNone);
    });
    EXPECT_EQ(chip_.IregBytes(0xA27E, 3), std::vector<uint8_t>(3, c.threshold));
    EXPECT_EQ(chip_.Peek(Sim::kRegWomConfig) & 0x1F, 0x10 | c.duration);
    const std::vector<uint8_t> low_g = chip_.IregBytes(0x013C, 6);
    EXPECT_EQ(low_g[2], 128);
    EXPECT_EQ(low_g[4] | low_g[5] << 8, c.low_g_time);
    EXPECT_EQ((chip_.Peek(Sim::kRegEdmpCtrl0) & 0x20) | (chip_.Peek(Sim::kRegEdmpCtrl1) & 0x40), 0x60);
    RemoveChild(kPath);
  }
}

TEST_F(Icm45631DeviceTest, AFallIsOneEventAndTheEngineInterruptRestsForTheDebounce) {
  struct Case {
    const char* extra;
    bool rests;
  } cases[] = {
      {"lowG_debounce_timeout_ms=100\n", true},
      // A debounce of no time cannot be timed: the interrupt stays on.
      {"lowG_debounce_timeout_ms=0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Probe(kLine, c.extra);
    test::SensorStream* ff = Stream(icm45631::Icm45631FF::kType, 10 * kMs);
    ASSERT_EQ(ff->started(), kOrvErrNone);
    EXPECT_EQ(chip_.Peek(Sim::kRegInt1Config1) & 0x40, 0x40);
    test::LogCapture log;
    ASSERT_TRUE(chip_.TripFreeFall());
    ASSERT_TRUE(ff->WaitFor(1));
    EXPECT_EQ(ff->Take()[0].value, 1.0f);
    if (c.rests) {
      ASSERT_TRUE(test::WaitUntil([&] { return (chip_.Peek(Sim::kRegInt1Config1) & 0x40) == 0; }));
      ASSERT_TRUE(test::WaitUntil([&] { return (chip_.Peek(Sim::kRegInt1Config1) & 0x40) != 0; }));
    } else {
      Settle(Device());
      EXPECT_TRUE(log.Contains("Icm45631Device: Failed to start APEX intr debounce timer, err: 9"));
      EXPECT_EQ(chip_.Peek(Sim::kRegInt1Config1) & 0x40, 0x40);
    }
    ff->Stop();
    RemoveChild(kPath);
  }
}

TEST_F(Icm45631DeviceTest, FakeMotionEventsOnceAtOnceOrPeriodicUntilRemoved) {
  constexpr int64_t kSec = 1000 * kMs;
  Dev* d = Probe(kNoSuchLine);
  test::SensorStream* md = Stream(icm45631::Icm45631MD::kType, 10 * kMs);
  ASSERT_EQ(md->started(), kOrvErrNone);
  // The timers on the stopped clock: each event carries the clock's time, which only the test moves.
  const uint64_t t0 = StopClock();
  compat::SetTimersOnClock(true);
  refcount::reffed_ptr<OrvRegistryNode> node = Node(std::string(kPath) + "/motion_detect");
  ASSERT_EQ(node->SetProp("fake_motion_detect", "0 0", true), kOrvErrNone);
  ASSERT_TRUE(md->WaitFor(1));
  ASSERT_EQ(node->SetProp("fake_motion_detect", "5 1", true), kOrvErrNone);
  Settle(d);
  // Every 5 s, and not a millisecond before.
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(compat::AdvanceClockNs(5 * kSec - kMs));
    ASSERT_TRUE(compat::AdvanceClockNs(kMs));
    ASSERT_TRUE(md->WaitFor(n));
  }
  node->RemoveProp("fake_motion_detect");
  Settle(d);
  // Nothing once the property went: after 20 s the next event is the one asked for at once (an
  // expiry in the first 5 would carry 20 s).
  ASSERT_TRUE(compat::AdvanceClockNs(5 * kSec));
  ASSERT_TRUE(compat::AdvanceClockNs(15 * kSec));
  ASSERT_EQ(node->SetProp("fake_motion_detect", "0 0", true), kOrvErrNone);
  ASSERT_TRUE(md->WaitFor(5));
  std::vector<uint64_t> times;
  for (const test::StreamSample& s : md->Take()) {
    EXPECT_EQ(s.value, 1.0f);
    times.push_back(s.timestamp_ns - t0);
  }
  const uint64_t sec = kSec;
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 5 * sec, 10 * sec, 15 * sec, 35 * sec}));
  // The fake events changed neither the comparator nor the last motion.
  EXPECT_EQ(chip_.Peek(Sim::kRegWomConfig) & 0x10, 0x10);
  EXPECT_EQ(Read<uint64_t>(d, [&] { return d->last_motion_ns(); }), 0u);
}

}  // namespace
}  // namespace orv::test
