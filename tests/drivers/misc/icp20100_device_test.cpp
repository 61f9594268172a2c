// The ICP20100 driver's own behaviour beyond the generic driver test: its mode and batch choice,
// conversion and sample times by tables; the OTP boot at the probe and the node's settings; the
// warm-up before the first run in the target mode, the slower sensor thinned, a drained batch
// whole, and sample times that keep increasing, polled and on the watermark interrupt (whose time
// may precede the last sample's); a start after a stop that failed, and a start that keeps
// failing. On the stopped test clock the chip's FIFO fills as the test moves the clock; the
// driver's timers run in real time.
#include "drivers/misc/icp20100_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_icp20100.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv::icp20100 {
namespace {

using Sim = OrvSimIcp20100;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr uint64_t kWarmupNs = 14 * 8'460'000;

TEST(Icp20100PureTest, TheModeIsTheSlowestNotSlowerThanTheRequestAndTheBatchFitsTheLatency) {
  struct Case {
    uint64_t period_ns;
    int8_t mode;
    uint64_t latency_ns;
    uint8_t batch;
  } const cases[] = {
      {10 * kMs, 1, 0, 1},         {30 * kMs, 2, 0, 1},          {100 * kMs, 0, 0, 1},
      {600 * kMs, 3, 0, 1},        {40 * kMs, 0, 1000 * kMs, 15}, {40 * kMs, 0, 100 * kMs, 2},
      {40 * kMs, 0, 39 * kMs, 1},  {8'460'000, 1, 50 * kMs, 5},   {500 * kMs, 3, 1000 * kMs, 2},
      {25 * kMs, 2, 24 * kMs, 1},
  };
  for (const Case& c : cases) {
    const OpMode& row = OP_MODES[RowFor(c.period_ns)];
    EXPECT_EQ(row.mode, c.mode) << c.period_ns;
    EXPECT_EQ(BatchFor(c.latency_ns, row.period_ns), c.batch) << c.period_ns << " " << c.latency_ns;
  }
}

TEST(Icp20100PureTest, FifoSamplesAreSigned20BitValues) {
  struct Case {
    uint8_t bytes[6];
    float pressure, temperature;
  } const cases[] = {
      {{0x00, 0x00, 0x08, 0x00, 0x00, 0x08}, -900.0f, 25.0f - 65.0f * 2.0f},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 700.0f, 25.0f},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 700.0f - 400.0f / 131072.0f, 25.0f - 65.0f / 262144.0f},
      // Only the low nibble of the third byte counts.
      {{0x00, 0x00, 0xF1, 0x00, 0x00, 0x71}, 700.0f + 400.0f * 65536.0f / 131072.0f, 25.0f + 65.0f * 65536.0f / 262144.0f},
  };
  for (const Case& c : cases) {
    const Sample s = DecodeSample(c.bytes, 7);
    EXPECT_FLOAT_EQ(s.pressure, c.pressure);
    EXPECT_FLOAT_EQ(s.temperature, c.temperature);
    EXPECT_EQ(s.timestamp_ns, 7u);
  }
  EXPECT_EQ(Sim::RawPressure(-900.0), -(1 << 19));
}

TEST(Icp20100PureTest, SampleTimesSpreadBackAndAlwaysFollowTheLastSample) {
  constexpr uint64_t p = 40 * kMs;
  constexpr uint64_t s = 1'000 * kMs;  // the measurement's start
  constexpr uint64_t l = 2'000 * kMs;  // the last sample
  const uint64_t slack = p * 102 / 100;
  struct Case {
    const char* what;
    FifoTiming timing;
    std::vector<uint64_t> times;
  } const cases[] = {
      {"polled, first read", {3, 1, false, false, false, s + 3 * p, s + 3 * p, 0, s, p}, {s + p, s + 2 * p, s + 3 * p}},
      {"polled, first read early", {3, 1, false, false, false, s + 2 * p, s + 2 * p, 0, s, p}, {s, s + p, s + 2 * p}},
      {"polled", {2, 1, false, false, false, l + 2 * p, l + 2 * p, l, s, p}, {l + p, l + 2 * p}},
      {"polled, late", {2, 1, false, false, false, l + 3 * p, l + 3 * p, l, s, p}, {l + 3 * p / 2, l + 3 * p}},
      {"one sample", {1, 5, true, false, true, l + p, l + p, l, s, p}, {l + p}},
      {"interrupt at the watermark", {5, 5, true, false, true, l + 5 * p, l + 5 * p, l, s, p},
       {l + p, l + 2 * p, l + 3 * p, l + 4 * p, l + 5 * p}},
      {"interrupt, capped", {2, 2, true, false, true, l + 4 * p, l + 4 * p, l, s, p}, {l + 4 * p - slack, l + 4 * p}},
      {"interrupt, overflowed",
       {3, 3, true, true, true, l + 5 * p, l + 5 * p, l, s, p},
       {l + 4 * p - 2 * slack, l + 4 * p - slack, l + 4 * p}},
      {"interrupt, more than the batch came meanwhile",
       {4, 2, true, false, true, l + 2 * p, l + 2 * p, l, s, p},
       {l + p / 2, l + p, l + 3 * p / 2, l + 2 * p}},
      // The interval of an end before the last sample wrapped in unsigned arithmetic.
      {"interrupt before the last sample", {3, 3, true, false, true, l - 10 * kMs, l, l, s, p},
       {l + p, l + 2 * p, l + 3 * p}},
      {"one sample before the last", {1, 3, true, false, true, l - 10 * kMs, l, l, s, p}, {l + p}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> times(c.timing.count);
    SpreadSampleTimes(c.timing, times.data());
    EXPECT_EQ(times, c.times) << c.what;
    for (size_t i = 0; i < times.size(); i++) {
      EXPECT_GT(times[i], i == 0 ? c.timing.last_ns : times[i - 1]) << c.what << " " << i;
    }
  }
  // A flush: from the last sample on at the period, squeezed to end now; without a last sample
  // back from now.
  struct Flush {
    uint32_t count;
    uint64_t now, last;
    std::vector<uint64_t> times;
  } const flushes[] = {
      {2, l + 3 * p, l, {l + p, l + 2 * p}},
      {2, l + p, l, {l + p / 2, l + p}},
      {2, l + 2 * p, 0, {l + p, l + 2 * p}},
      {2, l - p, l, {l + p, l + 2 * p}},
  };
  for (const Flush& f : flushes) {
    std::vector<uint64_t> times(f.count);
    FlushSampleTimes(f.count, f.now, f.last, p, times.data());
    EXPECT_EQ(times, f.times) << f.now << " " << f.last;
  }
}

class Icp20100DeviceTest : public test::DriverTest {
 protected:
  static constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n";

  Icp20100DeviceTest() : DriverTest({{&DeviceMgr::Init, &DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x63, &chip_);
    // Sample n: pressure raw 16 n, temperature raw -n.
    chip_.SetSource([](uint64_t n) { return Sim::Raw{static_cast<int32_t>(16 * n), -static_cast<int32_t>(n)}; });
  }
  void TearDown() override {
    test::DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  void Probe(const std::string& extra = "") {
    AddChild("/dev/icp20100/0", kBus + extra);
    ASSERT_TRUE(Baro() && Temp());
  }
  static refcount::reffed_ptr<OrvSensor> Baro() { return test::ListedSensor(BaroSensor::kType); }
  static refcount::reffed_ptr<OrvSensor> Temp() { return test::ListedSensor(TempSensor::kType); }
  // The device of a sensor, on the context.
  static Device* Linked(OrvSensor* sensor) {
    return static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor)->linked_device());
  }
  static Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Device* device = nullptr;
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { device = Linked(sensor.get()); }));
    return device;
  }
  // What `read` gives on the context, where the device's state lives.
  template <class T>
  static T OnContext(const std::function<T()>& read) {
    T value{};
    EXPECT_TRUE(test::RunOnWorker(Baro()->sampling_worker(), [&] { value = read(); }));
    return value;
  }
  static uint8_t Warmup() {
    return OnContext<uint8_t>([] { return Linked(Baro().get())->warmup(); });
  }
  // The pressure of sample n.
  static float PressureOf(uint64_t n) { return static_cast<float>(16.0 * n * 400.0 / 131072.0 + 700.0); }
  // Stops the clock with the driver's timers on it: each fires as the clock passes its time, so a
  // read sees the clock the test set, however late the host runs the driver's context.
  static void StopClock() {
    compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
    compat::SetTimersOnClock(true);
  }
  // On the stopped clock: the pressure sensor started at 40 ms, its warm-up running.
  void StartWarmingUp(test::SensorStream** baro) {
    Probe();
    StopClock();
    *baro = Stream(BaroSensor::kType, 40 * kMs);
    ASSERT_EQ((*baro)->started(), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.Measuring() && chip_.Mode() == 1; }));
  }
  // On the stopped clock: the 14 samples of the warm-up in, and the run in `mode` started.
  void PassWarmup(uint8_t mode) {
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.Measuring() && chip_.Mode() == 1; }));
    compat::AdvanceClockNs(static_cast<int64_t>(kWarmupNs));
    // Then through the settle wait, a millisecond at a time. The device is read first, on the
    // context, after the work the clock's move queued: the chip's registers alone show a stop or a
    // start half-way.
    for (int ms = 0; !(Running() && chip_.Measuring() && chip_.Mode() == mode && chip_.FifoCount() == 0); ms++) {
      ASSERT_LT(ms, 1000) << "the run in mode " << static_cast<int>(mode) << " never started";
      compat::AdvanceClockNs(static_cast<int64_t>(kMs));
    }
  }
  // Past the warm-up and its settle wait, with the run in the target mode started.
  static bool Running() {
    return OnContext<bool>([] {
      const Device* d = Linked(Baro().get());
      return d->warmup() == 0 && d->current_period_ns() != 0;
    });
  }
  // Moves the clock `periods` times by `period_ns`, each time waiting until the driver took what the
  // chip produced.
  void Produce(size_t periods, uint64_t period_ns) {
    for (size_t i = 0; i < periods; i++) {
      compat::AdvanceClockNs(static_cast<int64_t>(period_ns));
      ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; })) << i;
    }
  }
  static void ExpectIncreasing(const std::vector<test::StreamSample>& samples) {
    for (size_t i = 1; i < samples.size(); i++) {
      EXPECT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
    }
  }

  Sim chip_;
};

TEST_F(Icp20100DeviceTest, TheProbeBootsAChipOfTheFirstSiliconFromItsOtp) {
  struct Case {
    const char* name;
    uint8_t version;
    bool boot_done;
    uint8_t read_back_reg;  // a register whose read-back differs (0: none)
    bool never_syncs;
    bool listed;
    bool booted;
    const char* line;
  } const cases[] = {
      {"first", 0x00, false, 0, false, true, true, nullptr},
      {"second", 0xB2, false, 0, false, true, false, nullptr},
      {"booted", 0x00, true, 0, false, true, false, nullptr},
      {"mismatch", 0x00, false, 0x05, false, false, true,
       "ICP20100: Write check failed (reg-0x5, r-0x14, w-0x15, m-0x3F)."},
      {"foreign", 0x42, false, 0, false, false, false, nullptr},
      {"nosync", 0x00, false, 0, true, false, false, "ICP20100: Waiting for mode sync bit ready (10/10)."},
  };
  std::vector<std::unique_ptr<Sim>> chips;
  uint32_t addr = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chips.push_back(std::make_unique<Sim>(c.version));
    Sim* chip = chips.back().get();
    chip->SetOtp(0x15, 0x03, 0x4A);
    if (c.boot_done) chip->Poke(Sim::kRegBootDone, 0x01);
    if (c.read_back_reg != 0) chip->SetReadBack(c.read_back_reg, 0x01);
    if (c.never_syncs) chip->SetModeSyncDelay(Sim::kNever);
    AddI2cChip("i2c5", addr, chip);
    test::LogCapture log;
    AddChild(std::string("/dev/icp20100/") + c.name,
             "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" + std::to_string(addr) + "\n");
    EXPECT_EQ(static_cast<bool>(Baro()), c.listed);
    if (c.booted && c.listed) {
      EXPECT_EQ(chip->Peek(Sim::kRegTrimOffset), 0x15);
      EXPECT_EQ(chip->Peek(Sim::kRegTrimGain), 0x30);
      EXPECT_EQ(chip->Peek(Sim::kRegTrimHfosc), 0x4A);
      EXPECT_EQ(chip->Peek(Sim::kRegBootDone), 0x01);
      EXPECT_TRUE(log.Contains("ICP20100: Update offset 0x15, gain 0x3, HFsoc 0x4A."));
    } else if (!c.booted) {
      EXPECT_EQ(chip->Peek(Sim::kRegTrimOffset), 0x00);
      EXPECT_FALSE(log.Contains("ICP20100: Update offset 0x15, gain 0x3, HFsoc 0x4A."));
    }
    if (c.booted && !c.listed) {
      EXPECT_TRUE(log.Contains("ICP20100: Failed to setup main register with OTP data."));
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    if (c.listed) {
      // Locked again, out of active power.
      EXPECT_EQ(chip->Peek(Sim::kRegLock), 0x00);
      EXPECT_EQ(chip->Peek(Sim::kRegMeasCtrl), 0x00);
    }
    // A node without a device would be probed again as the next one comes.
    RemoveChild((std::string("/dev/icp20100/") + c.name).c_str());
    addr++;
  }
}

TEST_F(Icp20100DeviceTest, TheMinimumPeriodComesFromTheNodeCappedAt100Ms) {
  struct Case {
    const char* extra;
    int64_t min_delay_ns;  // 0: no device
    const char* line;
  } const cases[] = {
      {"", 8'460'000, nullptr},
      {"min_period_us=20000\n", 20'000'000, nullptr},
      {"min_period_us=150000\n", 100'000'000, "ICP20100: Min sampling period should be larger than 100000000. Update it."},
      {"min_period_us=-5\n", 0, "ICP20100: Failed to parse operation parameters from registry."},
      {"intr_id=five\n", 0, "ICP20100: Failed to setup interrupt."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    test::LogCapture log;
    const std::string node = "/dev/icp20100/" + std::to_string(n++);
    AddChild(node, kBus + std::string(c.extra));
    refcount::reffed_ptr<OrvSensor> baro = Baro();
    EXPECT_EQ(baro ? baro->min_delay_ns() : 0, c.min_delay_ns);
    if (baro) {
      EXPECT_EQ(Temp()->min_delay_ns(), c.min_delay_ns);
      RemoveChild(node.c_str());
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
}

TEST_F(Icp20100DeviceTest, TheFirstStartDiscards14SamplesThenReportsInTheTargetMode) {
  Probe();
  StopClock();
  test::SensorStream* baro = Stream(BaroSensor::kType, 40 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  // The warm-up runs the fastest mode with the FIFO's watermark at 14.
  EXPECT_EQ(chip_.Mode(), 1);
  EXPECT_TRUE(chip_.Measuring());
  Device* device = DeviceOf(Baro());
  EXPECT_EQ(Warmup(), 14);
  EXPECT_EQ(Baro()->hw_period_ns(), 40 * kMs);
  PassWarmup(0);
  EXPECT_EQ(chip_.Produced(), 14u);
  EXPECT_EQ(baro->Count(), 0u);
  EXPECT_EQ(device->current_period_ns(), 40u * kMs);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 25u; }));
  Produce(3, 40 * kMs);
  ASSERT_TRUE(baro->WaitFor(3));
  baro->Stop();
  EXPECT_FALSE(chip_.Measuring());
  std::vector<test::StreamSample> got = baro->Take();
  ASSERT_EQ(got.size(), 3u);
  // The first sample after the warm-up's 14, each at its read, 40 ms apart.
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_FLOAT_EQ(got[i].value, PressureOf(14 + i)) << i;
    if (i > 0) {
      EXPECT_EQ(got[i].timestamp_ns - got[i - 1].timestamp_ns, 40u * kMs) << i;
    }
  }
}

TEST_F(Icp20100DeviceTest, TheSlowerSensorIsReportedAboutOnceItsPeriod) {
  Probe();
  StopClock();
  test::SensorStream* baro = Stream(BaroSensor::kType, 40 * kMs);
  test::SensorStream* temp = Stream(TempSensor::kType, 200 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  PassWarmup(0);
  EXPECT_EQ(Temp()->hw_period_ns(), 40 * kMs);
  Produce(21, 40 * kMs);
  ASSERT_TRUE(baro->WaitFor(21));
  ASSERT_TRUE(temp->WaitFor(5));
  baro->Stop();
  temp->Stop();
  std::vector<test::StreamSample> pressures = baro->Take();
  std::vector<test::StreamSample> temperatures = temp->Take();
  EXPECT_EQ(pressures.size(), 21u);
  ASSERT_EQ(temperatures.size(), 5u);
  for (size_t i = 1; i < temperatures.size(); i++) {
    EXPECT_EQ(temperatures[i].timestamp_ns - temperatures[i - 1].timestamp_ns, 200u * kMs) << i;
  }
}

TEST_F(Icp20100DeviceTest, ADrainedBatchOf15ReachesTheClientWholeAndTimesKeepIncreasing) {
  Probe();
  StopClock();
  test::SensorStream* baro = Stream(BaroSensor::kType, 40 * kMs, 1000 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  PassWarmup(0);
  Device* device = DeviceOf(Baro());
  EXPECT_EQ(device->batch_count(), 15);
  // 40 ms x 15 at a time: 1.67 Hz.
  EXPECT_EQ(device->GetActivityRate(), 1u);
  for (size_t batch = 1; batch <= 3; batch++) {
    compat::AdvanceClockNs(15 * 40 * kMs);
    // The timer drains the full FIFO; a flush cuts the framework's wait for the latency short.
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
    ASSERT_EQ(baro->Flush(), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return baro->Count() == 15 * batch; })) << baro->Count();
  }
  EXPECT_EQ(chip_.Overflowed(), 0u);
  refcount::reffed_ptr<OrvSensor> sensor = Baro();
  uint64_t dropped = 1;
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { dropped = sensor->sample_fifo()->dropped(); }));
  EXPECT_EQ(dropped, 0u);
  baro->Stop();
  std::vector<test::StreamSample> got = baro->Take();
  ASSERT_EQ(got.size(), 45u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_FLOAT_EQ(got[i].value, PressureOf(14 + i)) << i;
    if (i > 0) {
      EXPECT_EQ(got[i].timestamp_ns - got[i - 1].timestamp_ns, 40u * kMs) << i;
    }
  }
}

TEST_F(Icp20100DeviceTest, OnTheWatermarkInterruptTimesKeepIncreasingEvenForAnEdgeBeforeTheLastSample) {
  Probe("intr_id=" + std::to_string(kLine) + "\n");
  gpio_->ConnectChip(&chip_, kLine);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntMask), 0xFA);
  StopClock();
  test::SensorStream* baro = Stream(BaroSensor::kType, 40 * kMs, 200 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoConfig), 14 << 4);
  PassWarmup(0);
  Device* device = DeviceOf(Baro());
  EXPECT_TRUE(OnContext<bool>([&] { return device->on_line(); }));
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoConfig), 5 << 4);
  for (size_t batch = 1; batch <= 2; batch++) {
    compat::AdvanceClockNs(5 * 40 * kMs);
    // The chip raises its line at the watermark, seen at the driver's next access.
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
    ASSERT_EQ(baro->Flush(), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return baro->Count() == 5 * batch; }));
  }
  const uint64_t last = Baro()->last_sample().timestamp_ns;
  // Two samples in, below the watermark, and an edge whose time precedes the last sample's.
  compat::AdvanceClockNs(2 * 40 * kMs);
  OrvChipDevice::OnInterrupt(device, OrvMakeTimestamp(kOrvTimestampUnitNs, last - 30 * kMs));
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
  ASSERT_EQ(baro->Flush(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return baro->Count() == 12; }));
  // The next batch goes on from there.
  compat::AdvanceClockNs(5 * 40 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
  ASSERT_EQ(baro->Flush(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return baro->Count() == 17; }));
  baro->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 0);
  std::vector<test::StreamSample> got = baro->Take();
  ASSERT_EQ(got.size(), 17u);
  ExpectIncreasing(got);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_FLOAT_EQ(got[i].value, PressureOf(14 + i)) << i;
  }
  // The late edge's samples follow the last one at the period.
  EXPECT_EQ(got[10].timestamp_ns, last + 40 * kMs);
  EXPECT_EQ(got[11].timestamp_ns, last + 80 * kMs);
}

// Where no platform delivers the line (as on Android) each run polls, with the warning.
TEST_F(Icp20100DeviceTest, AStopThatCouldNotEndTheWarmUpIsEndedBeforeTheTargetModeStarts) {
  test::SensorStream* baro = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWarmingUp(&baro));
  // The warm-up's end stops the chip to change its mode; that one write of the measurement
  // control fails, and the chip goes on in the warm-up's mode.
  chip_.FailRegister(Sim::kRegMeasCtrl, 1, kOrvErrIo);
  test::LogCapture log;
  PassWarmup(0);
  EXPECT_TRUE(log.Contains("ICP20100: Failed to disable measurement, err = 14."));
  Produce(3, 40 * kMs);
  ASSERT_TRUE(baro->WaitFor(3));
  baro->Stop();
  std::vector<test::StreamSample> got = baro->Take();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_EQ(got[i].timestamp_ns - got[i - 1].timestamp_ns, 40u * kMs) << i;
  }
}

TEST_F(Icp20100DeviceTest, AStartThatKeepsFailingIsRetriedTenTimesAndTheNextRequestStartsAfresh) {
  test::SensorStream* baro = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWarmingUp(&baro));
  test::LogCapture log;
  // From the end of the warm-up on the mode sync never comes, so the run in the target mode
  // cannot start: its retries end, with the chip stopped.
  chip_.SetModeSyncDelay(Sim::kNever);
  compat::AdvanceClockNs(static_cast<int64_t>(kWarmupNs));
  // Each retry waits out the settle time on the clock.
  for (int ms = 0; !OnContext<bool>([&] { return log.Contains("ICP20100: Gave up starting the measurement after 10 tries."); });
       ms++) {
    ASSERT_LT(ms, 10'000);
    compat::AdvanceClockNs(static_cast<int64_t>(kMs));
  }
  EXPECT_EQ(log.Count("ICP20100: Failed to start sampling, err = 2."), 10);
  EXPECT_FALSE(chip_.Measuring());
  EXPECT_EQ(DeviceOf(Baro())->current_period_ns(), 0u);
  EXPECT_EQ(baro->Count(), 0u);

  // The next request starts afresh, warm-up first.
  chip_.SetModeSyncDelay(0);
  baro->Stop();
  test::SensorStream* again = Stream(BaroSensor::kType, 40 * kMs);
  ASSERT_EQ(again->started(), kOrvErrNone);
  PassWarmup(0);
  Produce(2, 40 * kMs);
  ASSERT_TRUE(again->WaitFor(2));
  again->Stop();
  ExpectIncreasing(again->Take());
}

TEST_F(Icp20100DeviceTest, ALineNoPlatformDeliversFallsBackToPolling) {
  Probe("intr_id=60\n");
  test::LogCapture log;
  test::SensorStream* baro = Stream(BaroSensor::kType, 10 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("ICP20100: Failed to enable interrupt ID 60, err 7."));
  ASSERT_TRUE(baro->WaitFor(3));
  baro->Stop();
  ExpectIncreasing(baro->Take());
}

}  // namespace
}  // namespace orv::icp20100
