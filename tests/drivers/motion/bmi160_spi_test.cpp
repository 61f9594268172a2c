// The BMI160 driver's own behaviour against the simulated chip on the simulated SPI bus, beyond
// the generic driver test: its probe and statistics rows, both sensors sampled from their data
// registers at their own rates, batching through the chip FIFO, the power-mode commands with
// their status polling and time-out on the test clock, a transfer failing mid-stream, the
// interrupt line, a stop that fails, and its waits on its own context.
#include "drivers/motion/bmi160_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/misc/counter_device.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_bmi160.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimBmi160;
using Samples = std::vector<test::StreamSample>;
using test::kMs;

// The interrupt line the simulated GPIO controller delivers; kNoSuchLine it does not.
constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr uint32_t kNoSuchLine = 60;

// A chip whose reads of one register the test may hold: the driver waits in its transfer, outside
// the chip's lock, until the test lets it go.
class HeldBmi160 : public Sim {
 public:
  using Sim::Sim;
  void Hold(uint8_t reg) {
    reg_ = reg;
    release_ = false;
    held_ = false;
    hold_ = true;
  }
  bool held() const { return held_.load(); }
  void Release() {
    release_ = true;
    hold_ = false;
  }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override {
    if (hold_.load() && tx != nullptr && tx[0] == (0x80 | reg_.load())) {
      held_ = true;
      EXPECT_TRUE(test::WaitUntil([&] { return release_.load(); }, std::chrono::seconds(30)));
    }
    return Sim::SpiTransfer(tx, rx, len);
  }

 private:
  std::atomic<bool> hold_{false};
  std::atomic<uint8_t> reg_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
};

// Chips behind chip-select GPIOs: the one most tests use on "spi0" (GPIO 1), a foreign one on
// "spi0" (GPIO 3) and a second good one on "spi1" (GPIO 2); the counter beside them.
class Bmi160DeviceTest : public test::DriverTest {
 protected:
  Bmi160DeviceTest()
      : DriverTest({{&Bmi160DeviceMgr::Init, &Bmi160DeviceMgr::Deinit}, {&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit}}) {
    AddSpiChip("spi0", 1, &bmi_);
    AddSpiChip("spi0", 3, &foreign_);
    AddSpiChip("spi1", 2, &second_);
  }
  void TearDown() override {
    test::DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // Adds a child of "/dev/bmi160" on `bus` behind chip select `cs`; `extra` are more property
  // lines.
  static void AddImu(const std::string& name, const std::string& bus, int cs, const std::string& extra = "") {
    AddChild("/dev/bmi160/" + name, "bus_name=" + bus + "\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=" +
                                        std::to_string(cs) + "\n" + extra);
  }
  static refcount::reffed_ptr<OrvSensor> Accel() { return test::ListedSensor(Bmi160Accel::kType); }
  static refcount::reffed_ptr<OrvSensor> Gyro() { return test::ListedSensor(Bmi160Gyro::kType); }
  // Probes "/dev/bmi160/0" on "spi0" (with `extra` properties).
  void ProbeOne(const std::string& extra = "") {
    AddImu("0", "spi0", 1, extra);
    ASSERT_TRUE(Accel() && Gyro());
  }
  // Without entry pools a sensor's FIFO holds one sample; a pool lets a drain of a full chip FIFO
  // reach the client whole. After the stream started.
  void GivePool(const refcount::reffed_ptr<OrvSensor>& sensor) {
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 3, &pool_), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      ASSERT_NE(sensor->sample_fifo(), nullptr);
      EXPECT_EQ(sensor->sample_fifo()->SetEntryPool(pool_.get()), kOrvErrNone);
    }));
  }
  // The device of a listed sensor; its members are the context's, so the test reads what is
  // atomic or idle.
  static Bmi160Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Bmi160Device* device = nullptr;
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      device = static_cast<Bmi160Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
    }));
    return device;
  }
  static std::string SpiStat(const char* bus, const char* col) { return BusStat(OrvSpiMgr::kBusStatName, bus, col); }

  // The PMU_STATUS reads of `log` after its write of CMD = `cmd`.
  static size_t StatusReadsAfter(const std::vector<OrvSimRegChip::LogEntry>& log, uint8_t cmd) {
    size_t i = 0;
    while (i < log.size() && log[i].tx != std::vector<uint8_t>{Sim::kRegCmd, cmd}) {
      i++;
    }
    EXPECT_LT(i, log.size()) << "no command " << int(cmd);
    size_t reads = 0;
    for (i++; i < log.size() && log[i].tx.size() == 2 && log[i].tx[0] == (0x80 | Sim::kRegPmuStatus); i++) {
      reads++;
    }
    return reads;
  }
  // The reads of `reg` in `log`.
  static size_t Reads(const std::vector<OrvSimRegChip::LogEntry>& log, uint8_t reg) {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : log) {
      n += !e.tx.empty() && e.tx[0] == (0x80 | reg) ? 1 : 0;
    }
    return n;
  }

  HeldBmi160 bmi_;
  Sim foreign_{0xD0};
  Sim second_;
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool_;
};

TEST_F(Bmi160DeviceTest, ChipsAnsweringTheirIdAreKeptWithOneStatisticsRowEach) {
  // A foreign chip, a bus nobody serves, a good chip, a node without a bus name, a second good one.
  AddImu("foreign", "spi0", 3);
  AddImu("nobus", "spi9", 1);
  AddImu("0", "spi0", 1);
  {
    test::LogCapture log;
    AddChild("/dev/bmi160/noname", "spi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\n");
    EXPECT_TRUE(log.Contains("Failed to get the BMI160 bus name."));
  }
  AddImu("1", "spi1", 2);
  EXPECT_EQ(test::ListedCount("BMI160 gyroscope"), 2u);
  EXPECT_EQ(test::ListedCount("BMI160 accelerometer"), 2u);

  // One row per device kept, with its bus and the write spacing of a chip in suspend.
  ASSERT_EQ(test::StatRowCount(kBmi160StatName), 2);
  std::vector<std::string> buses;
  for (int i = 0; i < 2; i++) {
    buses.push_back(test::ReadValue(kBmi160StatName, i, "bus_name"));
    EXPECT_EQ(test::ReadValue(kBmi160StatName, i, "reg_idle_ns"), "450000");
  }
  std::sort(buses.begin(), buses.end());
  EXPECT_EQ(buses, (std::vector<std::string>{"spi0", "spi1"}));

  // A probe reads 0x7F, then CHIP_ID, and writes nothing; a chip not kept is probed again as nodes
  // come.
  for (Sim* chip : {static_cast<Sim*>(&bmi_), &second_, &foreign_}) {
    std::vector<OrvSimRegChip::LogEntry> log = chip->Log();
    ASSERT_EQ(log.size() % 2, 0u);
    ASSERT_FALSE(log.empty());
    for (size_t i = 0; i < log.size(); i += 2) {
      EXPECT_EQ(log[i].tx, (std::vector<uint8_t>{0xFF, 0x00})) << i;
      EXPECT_EQ(log[i + 1].tx, (std::vector<uint8_t>{0x80, 0x00})) << i;
    }
  }
  EXPECT_EQ(bmi_.Log().size(), 2u);
  EXPECT_EQ(second_.Log().size(), 2u);

  // A node removed takes its device, its sensors and its row.
  RemoveChild("/dev/bmi160/0");
  EXPECT_EQ(test::ListedCount("BMI160 accelerometer"), 1u);
  EXPECT_EQ(test::ListedCount("BMI160 gyroscope"), 1u);
  ASSERT_EQ(test::StatRowCount(kBmi160StatName), 1);
  EXPECT_EQ(test::ReadValue(kBmi160StatName, 0, "bus_name"), "spi1");
}

TEST_F(Bmi160DeviceTest, BothSensorsSampleTheirDataRegistersAtTheirOwnRatesScaled) {
  ProbeOne();
  bmi_.SetVector(Sim::kAcc, {100, -200, 16384});
  bmi_.SetVector(Sim::kGyr, {-1, 2, -30000});
  test::SensorStream* a = Stream(Bmi160Accel::kType, 20 * kMs);
  test::SensorStream* g = Stream(Bmi160Gyro::kType, 10 * kMs);
  ASSERT_EQ(a->started(), kOrvErrNone);
  ASSERT_EQ(g->started(), kOrvErrNone);
  ASSERT_TRUE(a->WaitFor(3) && g->WaitFor(3));

  // 50 Hz and 100 Hz, in normal mode, data-ready interrupts, nothing in the FIFO.
  EXPECT_EQ(bmi_.Peek(Sim::kRegAccConf), 0x27);
  EXPECT_EQ(bmi_.Peek(Sim::kRegAccRange), 0x0C);
  EXPECT_EQ(bmi_.Peek(Sim::kRegGyrConf), 0x28);
  EXPECT_EQ(bmi_.Peek(Sim::kRegGyrRange), 0x00);
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntMap1), 0x80);
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntOutCtrl), 0x08);
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntEn1), 0x10);
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig1), 0x00);
  EXPECT_EQ(bmi_.Mode(Sim::kAcc), 1);
  EXPECT_EQ(bmi_.Mode(Sim::kGyr), 1);
  EXPECT_EQ(Accel()->hw_period_ns(), 20 * kMs);
  EXPECT_EQ(Gyro()->hw_period_ns(), 10 * kMs);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 100u; }));
  // The running chip asks for the short spacing, and the row shows it.
  EXPECT_EQ(test::ReadValue(kBmi160StatName, 0, "reg_idle_ns"), "2000");

  a->Stop();
  g->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return bmi_.Mode(Sim::kAcc) == 0 && bmi_.Mode(Sim::kGyr) == 0; }));
  EXPECT_EQ(test::ReadValue(kBmi160StatName, 0, "reg_idle_ns"), "450000");
  EXPECT_EQ(bmi_.TooSoonWrites(), 0u);

  struct Expected {
    Samples samples;
    float scale;
    float x, y, z;
  } streams[] = {
      {a->Take(), Bmi160Accel::kScale, 100, -200, 16384},
      {g->Take(), Bmi160Gyro::kScale, -1, 2, -30000},
  };
  for (const Expected& st : streams) {
    ASSERT_GE(st.samples.size(), 3u);
    for (size_t i = 0; i < st.samples.size(); i++) {
      EXPECT_FLOAT_EQ(st.samples[i].value, st.x * st.scale) << i;
      EXPECT_FLOAT_EQ(st.samples[i].y, st.y * st.scale) << i;
      EXPECT_FLOAT_EQ(st.samples[i].z, st.z * st.scale) << i;
      if (i > 0) {
        EXPECT_GT(st.samples[i].timestamp_ns, st.samples[i - 1].timestamp_ns) << i;
      }
    }
  }
}

TEST_F(Bmi160DeviceTest, StartAndStopCommandThePowerModesAndWaitForTheirStatus) {
  ProbeOne();
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  bmi_.ClearLog();
  struct Case {
    OrvSensorType type;
    uint8_t on, off;
    size_t reads;  // PMU_STATUS reads of each: the first after 450 us, then one each 1 ms
    Sim::Sensor sensor;
  } cases[] = {
      {Bmi160Accel::kType, 0x11, 0x10, 4, Sim::kAcc},  // settles in 3 ms
      {Bmi160Gyro::kType, 0x15, 0x14, 56, Sim::kGyr},  // settles in 55 ms
  };
  for (const Case& c : cases) {
    test::SensorStream* s = Stream(c.type, 10 * kMs);
    ASSERT_EQ(s->started(), kOrvErrNone);
    EXPECT_EQ(bmi_.Mode(c.sensor), 1);
    EXPECT_EQ(StatusReadsAfter(bmi_.Log(), c.on), c.reads);
    s->Stop();
    EXPECT_EQ(bmi_.Mode(c.sensor), 0);
    EXPECT_EQ(StatusReadsAfter(bmi_.Log(), c.off), c.reads);
    // On the test clock only the driver's waits space its writes.
    EXPECT_EQ(bmi_.TooSoonWrites(), 0u);
    bmi_.ClearLog();
  }

  // A gyroscope that never reaches normal mode: polled until 80.3 ms passed, then the error.
  bmi_.SetSettleNs(Sim::kGyr, Sim::kNever);
  test::LogCapture capture;
  const uint64_t before = OrvGetCurrentTimeNs();
  test::SensorStream* s = Stream(Bmi160Gyro::kType, 10 * kMs);
  EXPECT_NE(s->started(), kOrvErrNone);
  EXPECT_EQ(StatusReadsAfter(bmi_.Log(), 0x15), 81u);
  EXPECT_GT(OrvGetCurrentTimeNs() - before, 80'300'000u);
  EXPECT_TRUE(capture.Contains("Gyroscope set PMU mode command failure.  Status = 0x00."));
  EXPECT_TRUE(capture.Contains("Failed to apply sensor configuration. (2)"));
  EXPECT_EQ(bmi_.Mode(Sim::kGyr), 0);
}

TEST_F(Bmi160DeviceTest, BatchingDrainsEveryFrameOfTheFifoInOrderWithIncreasingTimes) {
  // With an interrupt line the sensor has no timer: each drain comes from the interrupt entry.
  ProbeOne("intr_id=" + std::to_string(kLine) + "\n");
  bmi_.SetSource(Sim::kAcc, [](uint64_t n) {
    return Sim::Vec{static_cast<int16_t>(n), static_cast<int16_t>(-static_cast<int64_t>(n)), 7};
  });
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  test::SensorStream* s = Stream(Bmi160Accel::kType, 10 * kMs, 200 * kMs);
  ASSERT_EQ(s->started(), kOrvErrNone);
  refcount::reffed_ptr<OrvSensor> accel = Accel();
  EXPECT_EQ(accel->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig0), 0x01);
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig1), 0x40);
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntMap1), 0x40);
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntEn1), 0x40);
  Bmi160Device* device = DeviceOf(accel);
  ASSERT_NE(device, nullptr);
  GivePool(accel);

  struct Case {
    size_t frames;      // produced into the FIFO before the interrupt, at 100 Hz
    bool fail_data;     // the first FIFO_DATA read of the drain fails
    size_t data_reads;  // FIFO_DATA reads the drain makes
    size_t delivered;   // frames delivered by the drain
  } cases[] = {
      {1, false, 1, 1},     {2, false, 1, 2}, {7, false, 1, 7},  {21, false, 1, 21}, {22, false, 2, 22},
      {0, false, 0, 0},     {170, false, 9, 170}, {5, true, 1, 0}, {3, false, 1, 8},  {40, true, 1, 0},
      {0, false, 2, 40},
  };
  size_t total = 0;
  for (const Case& c : cases) {
    compat::AdvanceClockNs(static_cast<int64_t>(c.frames) * 10 * kMs);
    const uint64_t t = OrvGetCurrentTimeNs();
    bmi_.ClearLog();
    if (c.fail_data) {
      bmi_.FailRegister(Sim::kRegFifoData, 1, kOrvErrIo);
    }
    Bmi160Device::OnInterrupt(device, OrvMakeTimestamp(kOrvTimestampUnitNs, t));
    total += c.delivered;
    // The drain ran once it read the fill level and its data; the framework holds the batch for
    // the latency, which a flush cuts short.
    ASSERT_TRUE(test::WaitUntil([&] {
      std::vector<OrvSimRegChip::LogEntry> log = bmi_.Log();
      return Reads(log, Sim::kRegFifoLength) == 1 && Reads(log, Sim::kRegFifoData) == c.data_reads;
    })) << c.frames;
    ASSERT_EQ(s->Flush(), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return s->Count() == total; })) << c.frames << ": " << s->Count() << " of "
                                                                      << total;
    EXPECT_EQ(bmi_.FifoBytes(), c.delivered == 0 ? c.frames * 6 : 0u) << c.frames;
  }
  s->Stop();

  // Every frame once, in the chip's order, each 10 ms after the one before (the chip produced them
  // so), the newest of each drain at its interrupt time.
  Samples all = s->Take();
  ASSERT_EQ(all.size(), total);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_FLOAT_EQ(all[i].value, static_cast<float>(i) * Bmi160Accel::kScale) << i;
    EXPECT_FLOAT_EQ(all[i].y, -static_cast<float>(i) * Bmi160Accel::kScale) << i;
    EXPECT_FLOAT_EQ(all[i].z, 7 * Bmi160Accel::kScale) << i;
    if (i > 0) {
      EXPECT_EQ(all[i].timestamp_ns - all[i - 1].timestamp_ns, 10 * kMs) << i;
    }
  }
}

TEST_F(Bmi160DeviceTest, WithBothBatchingTheFifoCarriesTheSensorPoweredOnLastAndTheOtherReadsItsRegisters) {
  ProbeOne("intr_id=" + std::to_string(kLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  bmi_.SetSource(Sim::kGyr, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, 0}; });
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  test::SensorStream* a = Stream(Bmi160Accel::kType, 10 * kMs, 200 * kMs);
  ASSERT_EQ(a->started(), kOrvErrNone);
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig1), 0x40);
  test::SensorStream* g = Stream(Bmi160Gyro::kType, 10 * kMs, 200 * kMs);
  ASSERT_EQ(g->started(), kOrvErrNone);
  // The gyroscope's power-on wrote the whole register: only its data are in the FIFO now.
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig1), 0x80);
  // Both sensors want the FIFO watermark interrupt.
  EXPECT_EQ(bmi_.Peek(Sim::kRegIntEn1), 0x40);
  GivePool(Gyro());

  compat::AdvanceClockNs(50 * kMs);
  bmi_.ClearLog();
  Bmi160Device::OnInterrupt(DeviceOf(Gyro()), OrvMakeTimestamp(kOrvTimestampUnitNs, OrvGetCurrentTimeNs()));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<OrvSimRegChip::LogEntry> log = bmi_.Log();
    return Reads(log, Sim::kRegFifoData) == 1 && Reads(log, Sim::kRegDataAcc) == 1;
  }));
  ASSERT_EQ(a->Flush(), kOrvErrNone);
  ASSERT_EQ(g->Flush(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return g->Count() == 5 && a->Count() == 1; }));
  EXPECT_EQ(bmi_.FifoBytes(), 0u);
  a->Stop();
  g->Stop();
  // The gyroscope has its frames, the accelerometer its own vector and none of the frames.
  Samples gyro = g->Take();
  for (size_t i = 0; i < gyro.size(); i++) {
    EXPECT_FLOAT_EQ(gyro[i].value, static_cast<float>(i) * Bmi160Gyro::kScale) << i;
  }
  Samples accel = a->Take();
  ASSERT_EQ(accel.size(), 1u);
  EXPECT_FLOAT_EQ(accel[0].value, 1 * Bmi160Accel::kScale);
  EXPECT_FLOAT_EQ(accel[0].z, 3 * Bmi160Accel::kScale);
}

TEST_F(Bmi160DeviceTest, ATransferErrorMidStreamSkipsThatSampleAndSamplingGoesOn) {
  ProbeOne();
  bmi_.SetSource(Sim::kAcc, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, 0}; });
  test::SensorStream* s = Stream(Bmi160Accel::kType, 5 * kMs);
  ASSERT_EQ(s->started(), kOrvErrNone);
  GivePool(Accel());
  ASSERT_TRUE(s->WaitFor(3));
  // Taking on the pool may drop what was queued: count from here.
  s->Take();
  const uint64_t errors = std::stoull(SpiStat("spi0", "transfer_err_count"));
  bmi_.FailRegister(Sim::kRegDataAcc, 1, kOrvErrIo);
  ASSERT_TRUE(test::WaitUntil([&] { return std::stoull(SpiStat("spi0", "transfer_err_count")) == errors + 1; }));
  const size_t seen = s->Count();
  ASSERT_TRUE(test::WaitUntil([&] { return s->Count() >= seen + 3; }));
  s->Stop();
  // The chip's samples in order, none twice; the one whose read failed, and any a late tick passed
  // over, are gone (the data registers hold the newest only).
  Samples all = s->Take();
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); i++) {
    EXPECT_GT(all[i].value, all[i - 1].value) << i;
    EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns) << i;
  }
}

// With "intr_id" the sensors sample on each edge of the line a GPIO controller delivers: the first
// start attaches it, the last stop detaches it.
TEST_F(Bmi160DeviceTest, SamplesComeFromTheInterruptLine) {
  ProbeOne("intr_id=" + std::to_string(kLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  bmi_.SetVector(Sim::kGyr, {4, 5, 6});
  test::SensorStream* a = Stream(Bmi160Accel::kType, 10 * kMs);
  test::SensorStream* g = Stream(Bmi160Gyro::kType, 10 * kMs);
  ASSERT_EQ(a->started(), kOrvErrNone);
  ASSERT_EQ(g->started(), kOrvErrNone);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  EXPECT_EQ(Accel()->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(Gyro()->next_timer_expiry_ns(), 0u);
  for (size_t edge = 1; edge <= 3; edge++) {
    // The chip signals new data: each edge comes once both sensors produced a sample.
    const uint64_t acc = bmi_.Produced(Sim::kAcc);
    const uint64_t gyr = bmi_.Produced(Sim::kGyr);
    ASSERT_TRUE(test::WaitUntil([&] { return bmi_.Produced(Sim::kAcc) > acc && bmi_.Produced(Sim::kGyr) > gyr; }));
    ASSERT_EQ(gpio_->Raise(kLine, OrvGetCurrentOrvTimestamp()), 1);
    ASSERT_TRUE(test::WaitUntil([&] { return a->Count() == edge && g->Count() == edge; }))
        << edge << ": " << a->Count() << " " << g->Count();
  }
  EXPECT_FLOAT_EQ(a->Take().back().z, 3 * Bmi160Accel::kScale);
  EXPECT_FLOAT_EQ(g->Take().back().z, 6 * Bmi160Gyro::kScale);
  a->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  g->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 0);
  EXPECT_EQ(gpio_->Raise(kLine, OrvGetCurrentOrvTimestamp()), 0);
}

TEST_F(Bmi160DeviceTest, ALineNoControllerDeliversFallsBackToTheTimer) {
  ProbeOne("intr_id=" + std::to_string(kNoSuchLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  test::LogCapture log;
  test::SensorStream* a = Stream(Bmi160Accel::kType, 10 * kMs);
  ASSERT_EQ(a->started(), kOrvErrNone);
  EXPECT_EQ(log.Count("Failed to attach BMI160 interrupt line 60 with error 7: sampling on the timer."), 1);
  EXPECT_EQ(gpio_->Attached(kNoSuchLine), 0);
  EXPECT_NE(Accel()->next_timer_expiry_ns(), 0u);
  ASSERT_TRUE(a->WaitFor(3));
}

// A gyroscope's start waits up to 80 ms for its power mode. That wait ran on the worker every
// server, probe and registry event shares: a server's answer took 53 ms instead of 0.09 ms and
// other sensors lost samples. It runs on the driver's own context now: while the chip holds the
// start, another driver streams and a server answers.
TEST_F(Bmi160DeviceTest, ALongWaitForTheChipHoldsUpNoOtherDriverOrServer) {
  ProbeOne();
  AddChild("/dev/counter/0", "");
  test::SensorStream* counter = Stream(CounterSensor::kType, 5 * kMs);
  ASSERT_EQ(counter->started(), kOrvErrNone);
  ASSERT_TRUE(counter->WaitFor(2));
  bmi_.Hold(Sim::kRegPmuStatus);
  OrvErr gyro_started = kOrvErrPlatform;
  std::thread starter([&] {
    test::SensorStream gyro(0x80300, Bmi160Gyro::kType, 0, 10 * kMs, 0, kOrvSensorReportingModeContinuous);
    gyro_started = gyro.started();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return bmi_.held(); }));
  // The gyroscope's start is stuck in its wait; the counter goes on and the sensor manager answers.
  const size_t before = counter->Count();
  EXPECT_TRUE(counter->WaitFor(before + 10));
  uint32_t mgr = 0;
  EXPECT_EQ(OrvClientGetServer(client_.get(), &kOrvSensorMgrServerUuid, &mgr), kOrvErrNone);
  OrvResp resp;
  EXPECT_EQ(Send(mgr, kOrvReqTypeSensorList, &resp), kOrvErrNone);
  EXPECT_TRUE(bmi_.held());
  bmi_.Release();
  starter.join();
  EXPECT_EQ(gyro_started, kOrvErrNone);
}

// A stop whose first power-down step fails still takes the others: the chip goes to suspend, the
// interrupt bits go once the framework tried again, the bus is given back and the rates say the
// sensor is off (a failed transfer left the chip in normal mode with its interrupt on, the bus
// held and the activity rate at 100 Hz, with no client left to retry).
TEST_F(Bmi160DeviceTest, AFailedStopTakesEveryPowerDownStepAndIsRetried) {
  ProbeOne();
  Bmi160Device* device = DeviceOf(Accel());
  struct Case {
    uint32_t failures;  // of the INT_EN_1 write, from the stop on
    bool stops;         // the retries succeed in the end
  } const cases[] = {{1, true}, {100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    test::LogCapture log;
    test::SensorStream* s = Stream(Bmi160Accel::kType, 10 * kMs);
    ASSERT_EQ(s->started(), kOrvErrNone);
    ASSERT_TRUE(s->WaitFor(2));
    EXPECT_EQ(bmi_.Peek(Sim::kRegIntEn1), 0x10);
    bmi_.FailRegister(Sim::kRegIntEn1, c.failures, kOrvErrIo);
    s->Stop();
    EXPECT_TRUE(log.Contains("Failed to apply sensor configuration. (14)"));
    // The power-off step ran whatever became of the first.
    EXPECT_TRUE(test::WaitUntil([&] { return bmi_.Mode(Sim::kAcc) == 0; }));
    EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 0u; }));
    if (c.stops) {
      EXPECT_TRUE(test::WaitUntil([&] { return bmi_.Peek(Sim::kRegIntEn1) == 0; }));
    } else {
      EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("Sensor \"BMI160 accelerometer\" did not stop after 3 retries."); }));
      EXPECT_EQ(log.Count("Failed to stop sensor \"BMI160 accelerometer\" again. (14)"), 3);
      EXPECT_EQ(bmi_.Peek(Sim::kRegIntEn1), 0x10);
      bmi_.FailRegister(Sim::kRegIntEn1, 0, kOrvErrIo);
    }
    ASSERT_TRUE(test::RunOnWorker(Accel()->sampling_worker(), [&] { EXPECT_EQ(device->bus().users(), 0u); }));
  }
}

// The probe read the manager's statistics table while the manager's Deinit took it away (a data
// race): the table is the controller's, which lives as long as a probe holds it.
TEST_F(Bmi160DeviceTest, AProbeInFlightKeepsItsTableWhileTheManagerGoes) {
  bmi_.Hold(Sim::kRegChipId);
  LoadScript("+/dev/bmi160/0\nbus_name=spi0\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\n");
  ASSERT_TRUE(test::WaitUntil([&] { return bmi_.held(); }));
  std::thread deinit([] { Bmi160DeviceMgr::Deinit(); });
  deinit.join();
  EXPECT_TRUE(test::StatRowCount(kBmi160StatName) >= 0);
  bmi_.Release();
  WaitForProbes();
  // The probe ended, and with it the controller, its device and its table.
  EXPECT_FALSE(Accel());
  EXPECT_FALSE(test::StatRowCount(kBmi160StatName) >= 0);
}

}  // namespace
}  // namespace orv
