// The BMI160 driver against the simulated chip on the simulated SPI bus: the probe of
// "/dev/bmi160" children with its statistics rows, both sensors sampled from their data registers
// at their own rates, batching through the chip FIFO, the power-mode commands with their status
// polling and time-out on the test clock, and a transfer failing mid-stream.
#include "drivers/motion/bmi160_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bus/orv_device_list.h"
#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_bmi160.h"
#include "sim/orv_sim_gpio.h"
#include "tests/bus/orv_sim_bus_fixture.h"
#include "tests/drivers/orv_counter_samples.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimBmi160;
using Samples = std::vector<test::CounterSample>;

constexpr uint32_t kAccelClientId = 0x80004;  // test clients
constexpr uint32_t kGyroClientId = 0x80005;
constexpr int64_t kMs = 1'000'000;
// The interrupt line the simulated GPIO controller delivers; kNoSuchLine it does not.
constexpr uint32_t kLine = 5;
constexpr uint32_t kNoSuchLine = 6;

// Chips behind chip-select GPIOs: the one most tests use on "spi0" (GPIO 1), a foreign one on
// "spi0" (GPIO 3) and a second good one on "spi1" (GPIO 2); a GPIO controller that delivers
// interrupt line kLine.
class Bmi160DeviceTest : public test::SimSpiTest {
 protected:
  Bmi160DeviceTest() {
    controller_.AddChip("spi0", 1, &bmi_);
    controller_.AddChip("spi0", 3, &foreign_);
    controller_.AddChip("spi1", 2, &second_);
  }
  void SetUp() override {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&Bmi160DeviceMgr::Init, &Bmi160DeviceMgr::Deinit));
    gpio_->Install();
    test::SimSpiTest::SetUp();
    accel_client_.Start(kAccelClientId, &accel_received_);
    gyro_client_.Start(kGyroClientId, &gyro_received_);
  }
  void TearDown() override {
    accel_client_.Stop();
    gyro_client_.Stop();
    test::SimSpiTest::TearDown();
    compat::SetClockNs(-1);
  }

  // Adds a child of "/dev/bmi160" on `bus` behind chip select `cs`; `extra` are more property
  // lines.
  static void AddChild(const std::string& name, const std::string& bus, int cs, const std::string& extra = "") {
    std::string script = "+/dev/bmi160/" + name + "\nbus_name=" + bus +
                         "\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=" + std::to_string(cs) +
                         "\n" + extra;
    LoadScript(script.c_str());
  }
  // The BMI160 sensors listed by that name.
  static size_t Listed(const char* name) {
    OrvSensorList list;
    EXPECT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
    size_t n = 0;
    for (const refcount::reffed_ptr<OrvSensor>& s : list) {
      n += std::string(s->name()) == name ? 1 : 0;
    }
    return n;
  }
  // Continuous subscriptions of both sensors at these periods (null where one failed).
  std::pair<LocalSensorClient::Subscription*, LocalSensorClient::Subscription*> SubscribeBoth(int64_t accel_ns,
                                                                                              int64_t gyro_ns) {
    return {accel_client_.Subscribe(Bmi160Accel::kType, kOrvSensorReportingModeContinuous, accel_ns),
            gyro_client_.Subscribe(Bmi160Gyro::kType, kOrvSensorReportingModeContinuous, gyro_ns)};
  }
  static refcount::reffed_ptr<OrvSensor> Accel() { return test::ListedSensor(Bmi160Accel::kType); }
  static refcount::reffed_ptr<OrvSensor> Gyro() { return test::ListedSensor(Bmi160Gyro::kType); }
  // Probes "/dev/bmi160/0" on "spi0" (with `extra` properties) and waits for both sensors.
  void ProbeOne(const std::string& extra = "") {
    AddChild("0", "spi0", 1, extra);
    ASSERT_TRUE(test::WaitUntil([] { return Accel() && Gyro(); }));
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
  static Bmi160Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    return static_cast<Bmi160Sensor*>(sensor.get())->device();
  }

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

  refcount::reffed_ptr<OrvSimGpioController> gpio_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{}, std::vector<uint32_t>{kLine});
  Sim bmi_;
  Sim foreign_{0xD0};
  Sim second_;
  test::ReceivedSamples accel_received_;
  test::ReceivedSamples gyro_received_;
  test::LocalSampleClient accel_client_;
  test::LocalSampleClient gyro_client_;
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool_;
};

TEST_F(Bmi160DeviceTest, ChipsAnsweringTheirIdAreKeptWithBothSensorsAndOneStatisticsRowEach) {
  // A foreign chip, a bus nobody serves, a good chip, a node without a bus name, a second good one.
  AddChild("foreign", "spi0", 3);
  AddChild("nobus", "spi9", 1);
  AddChild("0", "spi0", 1);
  LoadScript("+/dev/bmi160/noname\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\n");
  AddChild("1", "spi1", 2);
  ASSERT_TRUE(test::WaitUntil([] { return Listed("BMI160 gyroscope") == 2; }));
  EXPECT_EQ(Listed("BMI160 accelerometer"), 2u);

  refcount::reffed_ptr<OrvSensor> accel = Accel();
  EXPECT_STREQ(accel->name(), "BMI160 accelerometer");
  EXPECT_STREQ(accel->vendor(), "Unknown");
  EXPECT_EQ(accel->max_range(), 156.9064f);
  EXPECT_EQ(accel->resolution(), 0.0047884034f);
  EXPECT_EQ(accel->min_delay_ns(), 1250000);
  EXPECT_EQ(accel->max_delay_ns(), 80000000);
  EXPECT_EQ(accel->GetDataVectorSize(), 3u);
  refcount::reffed_ptr<OrvSensor> gyro = Gyro();
  EXPECT_STREQ(gyro->name(), "BMI160 gyroscope");
  EXPECT_EQ(gyro->max_range(), 34.906555f);
  EXPECT_EQ(gyro->resolution(), 0.0010652635f);
  EXPECT_EQ(gyro->min_delay_ns(), 1250000);
  EXPECT_EQ(gyro->max_delay_ns(), 40000000);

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
  // come. The probes run on the default worker: once it has run what the nodes queued, none is half
  // done.
  refcount::reffed_ptr<OrvWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  for (Sim* chip : {&bmi_, &second_, &foreign_}) {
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
  Node("/dev/bmi160/0")->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return Listed("BMI160 accelerometer") == 1; }));
  EXPECT_EQ(Listed("BMI160 gyroscope"), 1u);
  ASSERT_EQ(test::StatRowCount(kBmi160StatName), 1);
  EXPECT_EQ(test::ReadValue(kBmi160StatName, 0, "bus_name"), "spi1");
}

TEST_F(Bmi160DeviceTest, BothSensorsSampleTheirDataRegistersAtTheirOwnRatesScaled) {
  ProbeOne();
  bmi_.SetVector(Sim::kAcc, {100, -200, 16384});
  bmi_.SetVector(Sim::kGyr, {-1, 2, -30000});
  auto [a, g] = SubscribeBoth(20 * kMs, 10 * kMs);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(a->Start(), kOrvErrNone);
  ASSERT_EQ(g->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() >= 3 && gyro_received_.Count() >= 3; }));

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
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 0u; }));
  EXPECT_EQ(test::ReadValue(kBmi160StatName, 0, "reg_idle_ns"), "450000");
  EXPECT_EQ(bmi_.TooSoonWrites(), 0u);

  struct Stream {
    Samples samples;
    float scale;
    float x, y, z;
  } streams[] = {
      {accel_received_.Take(), Bmi160Accel::kScale, 100, -200, 16384},
      {gyro_received_.Take(), Bmi160Gyro::kScale, -1, 2, -30000},
  };
  for (const Stream& s : streams) {
    ASSERT_GE(s.samples.size(), 3u);
    for (size_t i = 0; i < s.samples.size(); i++) {
      EXPECT_FLOAT_EQ(s.samples[i].value, s.x * s.scale) << i;
      EXPECT_FLOAT_EQ(s.samples[i].y, s.y * s.scale) << i;
      EXPECT_FLOAT_EQ(s.samples[i].z, s.z * s.scale) << i;
      if (i > 0) {
        EXPECT_GT(s.samples[i].timestamp_ns, s.samples[i - 1].timestamp_ns) << i;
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
    test::LocalSampleClient& client = c.type == Bmi160Accel::kType ? accel_client_ : gyro_client_;
    LocalSensorClient::Subscription* s = client.Subscribe(c.type, kOrvSensorReportingModeContinuous, 10 * kMs);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Start(), kOrvErrNone);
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
  LocalSensorClient::Subscription* s =
      gyro_client_.Subscribe(Bmi160Gyro::kType, kOrvSensorReportingModeContinuous, 10 * kMs);
  ASSERT_NE(s, nullptr);
  const uint64_t before = OrvGetCurrentTimeNs();
  EXPECT_NE(s->Start(), kOrvErrNone);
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
  LocalSensorClient::Subscription* s =
      accel_client_.Subscribe(Bmi160Accel::kType, kOrvSensorReportingModeContinuous, 10 * kMs);
  ASSERT_NE(s, nullptr);
  s->max_latency_ns = 200 * kMs;
  ASSERT_EQ(s->Start(), kOrvErrNone);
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
    size_t frames;       // produced into the FIFO before the interrupt, at 100 Hz
    bool fail_data;      // the first FIFO_DATA read of the drain fails
    size_t data_reads;   // FIFO_DATA reads the drain makes
    size_t delivered;    // frames delivered by the drain
  } cases[] = {
      {1, false, 1, 1},   {2, false, 1, 2},  {7, false, 1, 7},     {21, false, 1, 21}, {22, false, 2, 22},
      {0, false, 0, 0},   {170, false, 9, 170}, {5, true, 1, 0},   {3, false, 1, 8},  {40, true, 1, 0},
      {0, false, 2, 40},
  };
  size_t total = 0;
  for (const Case& c : cases) {
    compat::AdvanceClockNs(static_cast<int64_t>(c.frames) * 10 * kMs);
    const uint64_t t = OrvGetCurrentTimeNs();
    bmi_.ClearLog();
    if (c.fail_data) {
      bmi_.FailTransferAfter(1, kOrvErrIo);  // FIFO_LENGTH passes, the data read fails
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
    ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() == total; }))
        << c.frames << ": " << accel_received_.Count() << " of " << total;
    EXPECT_EQ(bmi_.FifoBytes(), c.delivered == 0 ? c.frames * 6 : 0u) << c.frames;
  }
  s->Stop();

  // Every frame once, in the chip's order, each 10 ms after the one before (the chip produced them
  // so), the newest of each drain at its interrupt time.
  Samples all = accel_received_.Take();
  ASSERT_EQ(all.size(), total);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_FLOAT_EQ(all[i].value, static_cast<float>(i) * Bmi160Accel::kScale) << i;
    EXPECT_FLOAT_EQ(all[i].y, -static_cast<float>(i) * Bmi160Accel::kScale) << i;
    EXPECT_FLOAT_EQ(all[i].z, 7 * Bmi160Accel::kScale) << i;
    if (i > 0) {
      EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns) << i;
    }
  }
  for (size_t i = 1; i < all.size(); i++) {
    EXPECT_EQ(all[i].timestamp_ns - all[i - 1].timestamp_ns, 10 * kMs) << i;
  }
}

TEST_F(Bmi160DeviceTest, WithBothBatchingTheFifoCarriesTheSensorPoweredOnLastAndTheOtherReadsItsRegisters) {
  ProbeOne("intr_id=" + std::to_string(kLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  bmi_.SetSource(Sim::kGyr, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, 0}; });
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  auto [a, g] = SubscribeBoth(10 * kMs, 10 * kMs);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  a->max_latency_ns = 200 * kMs;
  g->max_latency_ns = 200 * kMs;
  ASSERT_EQ(a->Start(), kOrvErrNone);
  EXPECT_EQ(bmi_.Peek(Sim::kRegFifoConfig1), 0x40);
  ASSERT_EQ(g->Start(), kOrvErrNone);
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
  ASSERT_TRUE(test::WaitUntil([&] { return gyro_received_.Count() == 5 && accel_received_.Count() == 1; }));
  EXPECT_EQ(bmi_.FifoBytes(), 0u);
  a->Stop();
  g->Stop();
  // The gyroscope has its frames, the accelerometer its own vector and none of the frames.
  Samples gyro = gyro_received_.Take();
  for (size_t i = 0; i < gyro.size(); i++) {
    EXPECT_FLOAT_EQ(gyro[i].value, static_cast<float>(i) * Bmi160Gyro::kScale) << i;
  }
  Samples accel = accel_received_.Take();
  ASSERT_EQ(accel.size(), 1u);
  EXPECT_FLOAT_EQ(accel[0].value, 1 * Bmi160Accel::kScale);
  EXPECT_FLOAT_EQ(accel[0].z, 3 * Bmi160Accel::kScale);
}

TEST_F(Bmi160DeviceTest, ATransferErrorMidStreamSkipsThatSampleAndSamplingGoesOn) {
  ProbeOne();
  bmi_.SetSource(Sim::kAcc, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, 0}; });
  LocalSensorClient::Subscription* s =
      accel_client_.Subscribe(Bmi160Accel::kType, kOrvSensorReportingModeContinuous, 5 * kMs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  GivePool(Accel());
  ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() >= 3; }));
  // Taking on the pool may drop what was queued: count from here.
  accel_received_.Take();
  const uint64_t errors = std::stoull(Stat("spi0", "transfer_err_count"));
  bmi_.FailTransferAfter(0, kOrvErrIo);
  ASSERT_TRUE(test::WaitUntil([&] { return std::stoull(Stat("spi0", "transfer_err_count")) == errors + 1; }));
  const size_t seen = accel_received_.Count();
  ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() >= seen + 3; }));
  s->Stop();
  // A failed transfer changes nothing on the chip, so the values go on one by one: nothing the
  // chip gave was lost or given twice.
  Samples all = accel_received_.Take();
  ASSERT_FALSE(all.empty());
  const float first = all[0].value / Bmi160Accel::kScale;
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_FLOAT_EQ(all[i].value, (first + static_cast<float>(i)) * Bmi160Accel::kScale) << i;
    if (i > 0) {
      EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns) << i;
    }
  }
}

// With "intr_id" the sensors sample on each edge of the line a GPIO controller delivers: the first
// start attaches it, the last stop detaches it. A line no controller delivers is logged and the
// sensor samples on its timer.
TEST_F(Bmi160DeviceTest, SamplesComeFromTheInterruptLineOrTheTimerWhereNoneIsDelivered) {
  ProbeOne("intr_id=" + std::to_string(kLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  bmi_.SetVector(Sim::kGyr, {4, 5, 6});
  auto [a, g] = SubscribeBoth(10 * kMs, 10 * kMs);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(a->Start(), kOrvErrNone);
  ASSERT_EQ(g->Start(), kOrvErrNone);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  EXPECT_EQ(Accel()->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(Gyro()->next_timer_expiry_ns(), 0u);
  for (size_t edge = 1; edge <= 3; edge++) {
    // The chip signals new data: each edge comes once both sensors produced a sample.
    const uint64_t acc = bmi_.Produced(Sim::kAcc);
    const uint64_t gyr = bmi_.Produced(Sim::kGyr);
    ASSERT_TRUE(test::WaitUntil([&] { return bmi_.Produced(Sim::kAcc) > acc && bmi_.Produced(Sim::kGyr) > gyr; }));
    ASSERT_EQ(gpio_->Raise(kLine, OrvGetCurrentOrvTimestamp()), 1);
    ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() == edge && gyro_received_.Count() == edge; }))
        << edge << ": " << accel_received_.Count() << " " << gyro_received_.Count();
  }
  EXPECT_FLOAT_EQ(accel_received_.Take().back().z, 3 * Bmi160Accel::kScale);
  EXPECT_FLOAT_EQ(gyro_received_.Take().back().z, 6 * Bmi160Gyro::kScale);
  a->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  g->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 0);
  EXPECT_EQ(gpio_->Raise(kLine, OrvGetCurrentOrvTimestamp()), 0);
}

TEST_F(Bmi160DeviceTest, ALineNoControllerDeliversFallsBackToTheTimer) {
  ProbeOne("intr_id=" + std::to_string(kNoSuchLine) + "\n");
  bmi_.SetVector(Sim::kAcc, {1, 2, 3});
  LocalSensorClient::Subscription* a =
      accel_client_.Subscribe(Bmi160Accel::kType, kOrvSensorReportingModeContinuous, 10 * kMs);
  ASSERT_NE(a, nullptr);
  {
    test::LogCapture log;
    ASSERT_EQ(a->Start(), kOrvErrNone);
    EXPECT_EQ(log.Count("Failed to attach BMI160 interrupt line 6 with error 7: sampling on the timer."), 1);
  }
  EXPECT_EQ(gpio_->Attached(kNoSuchLine), 0);
  EXPECT_NE(Accel()->next_timer_expiry_ns(), 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return accel_received_.Count() >= 3; }));
  a->Stop();
}

}  // namespace
}  // namespace orv
