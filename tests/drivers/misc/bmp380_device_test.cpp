// The BMP380 driver's own behaviour beyond the generic driver test: its compensation and rate
// table by tables, both sensors polled from their own reads of the data block, the registers a
// start and a stop write, the bus held while a sensor runs, and the data-ready line with its
// timer fallback.
#include "drivers/misc/bmp380_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/orv_sim_bmp380.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimBmp380;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr uint32_t kNoSuchLine = 60;
constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x76\n";

TEST(Bmp380PureTest, ARequestTakesTheFirstRowNotAboveIt) {
  struct Case {
    int64_t period_ns;
    uint8_t selector;
    uint64_t period;
    bool shortest;
  } const cases[] = {
      {100 * kMs, 0x04, 80'000'000, false},         {80 * kMs, 0x04, 80'000'000, false},
      {20 * kMs, 0x02, 20'000'000, false},          {7 * kMs, 0x00, 5'000'000, false},
      {5 * kMs, 0x00, 5'000'000, false},            {3 * kMs, 0x00, 5'000'000, true},
      {700'000 * kMs, 0x11, 655'360'000'000, false}, {655'359 * kMs, 0x10, 327'680'000'000, false},
  };
  for (const Case& c : cases) {
    bool shortest = !c.shortest;
    const Bmp380OdrRow& row = Bmp380Baro::OdrFor(c.period_ns, &shortest);
    EXPECT_EQ(row.selector, c.selector) << c.period_ns;
    EXPECT_EQ(row.period_ns, c.period) << c.period_ns;
    EXPECT_EQ(shortest, c.shortest) << c.period_ns;
  }
  // Row i holds selector 17 - i at 5 ms x 2^(17 - i).
  for (size_t i = 0; i < 18; i++) {
    EXPECT_EQ(Bmp380Baro::kOdrConfigTable[i].selector, 17 - i);
    EXPECT_EQ(Bmp380Baro::kOdrConfigTable[i].period_ns, 5'000'000ull << (17 - i));
  }
}

TEST(Bmp380PureTest, CompensationFromTheCalibrationBytes) {
  const Bmp380Calibration c = Bmp380Calibration::Populate(Sim::kDefaultCalib.data());
  // A raw temperature equal to par_t1 is 0 degrees.
  EXPECT_EQ(c.par_t1, 27000.0f * 256.0f);
  EXPECT_EQ(c.CompensateTemperature(27000 * 256), 0.0f);
  // The model's compensation in double, over the range of a phone's readings.
  const Sim::Coefficients model = Sim::Decode(Sim::kDefaultCalib);
  for (uint32_t raw_t : {6'000'000u, 7'200'000u, 8'300'000u}) {
    const float t = c.CompensateTemperature(raw_t);
    EXPECT_NEAR(t, Sim::Temperature(model, raw_t), 1e-4) << raw_t;
    for (uint32_t raw_p : {2'000'000u, 6'500'000u, 7'500'000u}) {
      EXPECT_NEAR(c.CompensatePressure(raw_p, t), Sim::Pressure(model, raw_p, t), 0.05) << raw_t << " " << raw_p;
    }
  }

  // All-zero calibration bytes still give numbers: par_p1 and par_p2 are the offset alone.
  const uint8_t zeros[Bmp380Calibration::kNvmSize] = {};
  const Bmp380Calibration z = Bmp380Calibration::Populate(zeros);
  EXPECT_EQ(z.par_p1, -std::ldexp(1.0f, 14 - 20));
  EXPECT_EQ(z.par_p2, -std::ldexp(1.0f, 14 - 29));
  EXPECT_EQ(z.CompensateTemperature(1234567), 0.0f);
  EXPECT_EQ(z.CompensatePressure(1 << 20, 0.0f), -16384.0f);
}

class Bmp380DeviceTest : public test::DriverTest {
 protected:
  Bmp380DeviceTest() : DriverTest({{&Bmp380DeviceMgr::Init, &Bmp380DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x76, &chip_);
  }

  void Probe(const std::string& extra = "") {
    AddChild("/dev/bmp380/0", kBus + extra);
    ASSERT_TRUE(Baro() && Temp());
  }
  static refcount::reffed_ptr<OrvSensor> Baro() { return test::ListedSensor(Bmp380Baro::kType); }
  static refcount::reffed_ptr<OrvSensor> Temp() { return test::ListedSensor(Bmp380Temp::kType); }
  // The device's bus users, read on the context.
  static uint32_t BusUsers(const refcount::reffed_ptr<OrvSensor>& sensor) {
    uint32_t users = 0;
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      users = static_cast<OrvChipSensorBase*>(sensor.get())->linked_device()->bus().users();
    }));
    return users;
  }
  // Reads of the data block in the chip's log.
  size_t DataReads() {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      n += e.tx == std::vector<uint8_t>{Sim::kRegData} && e.rx.size() == 6 ? 1 : 0;
    }
    return n;
  }

  Sim chip_;
};

TEST_F(Bmp380DeviceTest, BothSensorsPollTheirOwnReadsOfTheDataBlock) {
  Probe();
  const Bmp380Calibration c = Bmp380Calibration::Populate(Sim::kDefaultCalib.data());
  chip_.SetRaw(6'500'000, 7'300'000);
  const float t = c.CompensateTemperature(7'300'000);
  const float p = c.CompensatePressure(6'500'000, t) / 100.0f;
  // The temperature sensor alone leaves the chip's rate as it is.
  test::SensorStream* temp = Stream(Bmp380Temp::kType, 20 * kMs);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(Sim::kRegOdr), 0x00);
  EXPECT_EQ(Temp()->hw_period_ns(), 20 * kMs);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntCtrl), 0x42);
  EXPECT_EQ(chip_.Peek(Sim::kRegPwrCtrl), 0x33);
  test::SensorStream* baro = Stream(Bmp380Baro::kType, 100 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  // Polled: the chip runs at the table's 80 ms, the sensor at its request.
  EXPECT_EQ(chip_.Peek(Sim::kRegOdr), 0x04);
  EXPECT_EQ(Baro()->hw_period_ns(), 100 * kMs);
  ASSERT_TRUE(baro->WaitFor(3) && temp->WaitFor(3));
  EXPECT_EQ(BusUsers(Baro()), 2u);

  // One sensor stopped: the bus and the data-ready interrupt stay for the other.
  baro->Stop();
  EXPECT_EQ(BusUsers(Temp()), 1u);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntCtrl), 0x42);
  const size_t before = temp->Count();
  ASSERT_TRUE(temp->WaitFor(before + 2));
  temp->Stop();
  EXPECT_EQ(BusUsers(Temp()), 0u);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntCtrl), 0x02);
  // The power control stays in normal mode.
  EXPECT_EQ(chip_.Peek(Sim::kRegPwrCtrl), 0x33);

  std::vector<test::StreamSample> pressures = baro->Take();
  std::vector<test::StreamSample> temperatures = temp->Take();
  for (const test::StreamSample& s : pressures) EXPECT_FLOAT_EQ(s.value, p);
  for (const test::StreamSample& s : temperatures) EXPECT_FLOAT_EQ(s.value, t);
  // Every sample came from a read of its own.
  EXPECT_GE(DataReads(), pressures.size() + temperatures.size());
}

TEST_F(Bmp380DeviceTest, WithTheLineEachDataReadyEdgeSamplesAtTheTableRate) {
  Probe("intr_id=" + std::to_string(kLine) + "\n");
  gpio_->ConnectChip(&chip_, kLine);
  chip_.SetRaw(6'500'000, 7'300'000);
  test::SensorStream* baro = Stream(Bmp380Baro::kType, 20 * kMs);
  test::SensorStream* temp = Stream(Bmp380Temp::kType, 20 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  EXPECT_EQ(Baro()->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(Temp()->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(Baro()->hw_period_ns(), 20 * kMs);
  for (size_t edge = 1; edge <= 3; edge++) {
    const uint64_t produced = chip_.Produced();
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.Produced() > produced; }));
    chip_.Tick();
    ASSERT_TRUE(test::WaitUntil([&] { return baro->Count() >= edge && temp->Count() >= edge; })) << edge;
  }
  // Stopping one sensor leaves the data-ready interrupt and the line to the other.
  baro->Stop();
  EXPECT_EQ(chip_.Peek(Sim::kRegIntCtrl), 0x42);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  const size_t before = temp->Count();
  const uint64_t produced = chip_.Produced();
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Produced() > produced; }));
  chip_.Tick();
  ASSERT_TRUE(temp->WaitFor(before + 1));
  temp->Stop();
  EXPECT_EQ(gpio_->Attached(kLine), 0);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntCtrl), 0x02);
}

TEST_F(Bmp380DeviceTest, ALineNoPlatformDeliversFallsBackToTheTimerAtTheTablePeriod) {
  Probe("intr_id=" + std::to_string(kNoSuchLine) + "\n");
  test::LogCapture log;
  test::SensorStream* baro = Stream(Bmp380Baro::kType, 100 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  EXPECT_EQ(log.Count("Failed to attach BMP380 interrupt line 60 with error 7: sampling on the timer."), 1);
  EXPECT_EQ(Baro()->hw_period_ns(), 80 * kMs);
  EXPECT_NE(Baro()->next_timer_expiry_ns(), 0u);
  ASSERT_TRUE(baro->WaitFor(2));
  std::vector<test::StreamSample> got = baro->Take();
  // The timer's ticks, 80 ms apart give or take the scheduler.
  EXPECT_GT(got[1].timestamp_ns - got[0].timestamp_ns, 60 * kMs);
  EXPECT_LT(got[1].timestamp_ns - got[0].timestamp_ns, 100 * kMs);
}

TEST_F(Bmp380DeviceTest, BadSettingsAndFailedReadsLeaveNoDeviceWithTheirLine) {
  struct Case {
    const char* name;
    std::string props;
    const char* line;
    bool nvm_fails;
  } const cases[] = {
      {"noname", "bus_freq_hz=400000\nbus_addr=0x76\n", "Failed to get the BMP380 bus name.", false},
      {"nofreq", "bus_name=i2c5\nbus_addr=0x76\n", "Failed to get BMP380 bus frequency.", false},
      {"badaddr", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=x76\n", "Failed to get BMP380 bus address.", false},
      {"badintr", std::string(kBus) + "intr_id=five\n", "Failed to get BMP380 interrupt ID.", false},
      {"nobus", "bus_name=i2c9\nbus_freq_hz=400000\nbus_addr=0x76\n", "Failed to open I2C bus with error 7.", false},
      {"nvm", kBus, "Failed to read NVM from BMP380, err = 14.", true},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    if (c.nvm_fails) {
      chip_.FailRegister(Sim::kRegCalib, 1, kOrvErrIo);
    }
    AddChild(std::string("/dev/bmp380/") + c.name, c.props);
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_FALSE(Baro()) << c.name;
    EXPECT_FALSE(Temp()) << c.name;
  }
}

}  // namespace
}  // namespace orv
