// The LIS2MDL magnetometer and its temperature sensor beyond the generic driver test: the one
// configuration both sensors share, readings on the data-ready line to both sensors, the
// conversion at the ends of the range, the self test and sampling after it, the timers that stand
// in for a line no platform delivers, and the node's settings.
#include "drivers/misc/lis2mdl_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "sim/orv_sim_lis2mdl.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;

// What `counts` of the chip read as.
float Lsb(int counts) { return static_cast<float>(counts) * OrvSimLis2mdl::kUtPerCount; }

class Lis2mdlTest : public test::DriverTest {
 protected:
  Lis2mdlTest() : DriverTest({{&Lis2mdlDeviceMgr::Init, &Lis2mdlDeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x1E, &chip_);
    gpio_->ConnectChip(&chip_, kLine);
    chip_.SetField({15.0f, -30.0f, 45.0f});
  }
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // The device with priority 2 and both sensors' nodes, on line `line`.
  static void AddLis2mdl(const std::string& line = "intr_id=" + std::to_string(kLine) + "\n") {
    AddChild("/dev/lis2mdl/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x1E\npriority=2\n" + line +
                                   "+/dev/lis2mdl/0/mag\n+/dev/lis2mdl/0/temp\n");
  }
  static refcount::reffed_ptr<OrvSensor> Mag() { return test::ListedSensor(Lis2mdlMag::kType, 2); }
  static refcount::reffed_ptr<OrvSensor> Temp() { return test::ListedSensor(Lis2mdlTemp::kType, 2); }
  test::SensorStream* StreamMag(int64_t period_ns) { return Stream(Lis2mdlMag::kType, period_ns, 0, 2); }
  test::SensorStream* StreamTemp(int64_t period_ns) { return Stream(Lis2mdlTemp::kType, period_ns, 0, 2); }
  static std::string Dump() { return test::ReadValue("lis2mdl2_dump", 0, "dump_text"); }
  // Runs the magnetometer's self test on its worker: its result.
  static OrvErr SelfTest(bool* passed) {
    refcount::reffed_ptr<OrvSensor> mag = Mag();
    OrvErr err = kOrvErrPlatform;
    EXPECT_TRUE(test::RunOnWorker(mag->request_worker().get(), [&] { err = mag->RunSelfTest(passed); }));
    return err;
  }

  OrvSimLis2mdl chip_;
};

TEST(Lis2mdlPureTest, RatesAndSelfTestVerdicts) {
  const struct {
    int64_t period_ns;
    uint8_t code;
  } rates[] = {{1'000'000'000, 0}, {100 * kMs, 0}, {50 * kMs, 1}, {20 * kMs, 2}, {19'999'999, 3}};
  for (const auto& r : rates) {
    EXPECT_EQ(Lis2mdlDevice::OdrCode(r.period_ns), r.code) << r.period_ns;
  }
  EXPECT_EQ(Lis2mdlDevice::OdrPeriodNs(2), 20 * kMs);
  EXPECT_EQ(Lis2mdlDevice::OdrHz(0), 10u);
  // Every axis must differ by 1.5 to 30 uT: the averages are in counts of 0.15 uT (1.5, 30, 30.01,
  // 1.49, -30 and 0 uT).
  const struct {
    double difference;
    bool passes;
  } verdicts[] = {{10.0, true}, {200.0, true}, {200.07, false}, {9.93, false}, {-200.0, true}, {0.0, false}};
  for (const auto& v : verdicts) {
    const double no_st[3] = {100.0, 100.0, 100.0};
    const double st[3] = {100.0 + v.difference, 120.0, 80.0};
    EXPECT_EQ(Lis2mdlDevice::JudgeSelfTest(no_st, st) == kOrvErrNone, v.passes) << v.difference;
  }
}

TEST_F(Lis2mdlTest, BothSensorsShareOneConfiguration) {
  AddLis2mdl();
  refcount::reffed_ptr<OrvSensor> mag = Mag();
  refcount::reffed_ptr<OrvSensor> temp = Temp();
  ASSERT_TRUE(mag && temp);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x03);

  test::SensorStream* m = StreamMag(20 * kMs);
  ASSERT_EQ(m->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x08);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgC), 0x11);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegIntCtrl), 0x05);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  test::SensorStream* t = StreamTemp(100 * kMs);
  ASSERT_EQ(t->started(), kOrvErrNone);
  // The shorter period and temperature compensation: 50 Hz for both.
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x88);
  EXPECT_EQ(mag->hw_period_ns(), 20 * kMs);
  EXPECT_EQ(temp->hw_period_ns(), 20 * kMs);
  ASSERT_TRUE(m->WaitFor(3));
  ASSERT_TRUE(t->WaitFor(3));
  m->Stop();
  t->Stop();
  for (const test::StreamSample& s : m->Take()) {
    EXPECT_EQ(s.value, Lsb(100));
    EXPECT_EQ(s.y, Lsb(-200));
    EXPECT_EQ(s.z, Lsb(300));
  }
  for (const test::StreamSample& s : t->Take()) {
    EXPECT_EQ(s.value, 25.0f);
  }
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x03);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgC), 0x10);
  EXPECT_EQ(gpio_->Attached(kLine), 0);
  EXPECT_EQ(mag->hw_period_ns(), 0);
  EXPECT_EQ(temp->hw_period_ns(), 0);

  // The temperature alone at 1 s: 10 Hz, which the dump shows while the magnetometer is off.
  t = StreamTemp(1'000'000'000);
  ASSERT_EQ(t->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x80);
  EXPECT_EQ(Dump().rfind("Priority: 2\nActive: (M/T) 0/1\nODR: 10\nEnable time ", 0), 0u) << Dump();
  t->Stop();
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x03);
}

TEST_F(Lis2mdlTest, EachReadingOfTheLineReachesBothSensors) {
  AddLis2mdl();
  test::SensorStream* m = StreamMag(50 * kMs);
  test::SensorStream* t = StreamTemp(50 * kMs);
  ASSERT_EQ(m->started(), kOrvErrNone);
  ASSERT_EQ(t->started(), kOrvErrNone);
  ASSERT_TRUE(m->WaitFor(6));
  ASSERT_TRUE(t->WaitFor(6));
  m->Stop();
  t->Stop();
  // One reading, one time: what the temperature got, the magnetometer got at the same times.
  std::vector<uint64_t> mag_times;
  for (const test::StreamSample& s : m->Take()) {
    mag_times.push_back(s.timestamp_ns);
  }
  size_t shared = 0;
  for (const test::StreamSample& s : t->Take()) {
    shared += std::count(mag_times.begin(), mag_times.end(), s.timestamp_ns) > 0 ? 1 : 0;
  }
  EXPECT_GE(shared, 4u);
}

TEST_F(Lis2mdlTest, TheEndsOfTheRange) {
  AddLis2mdl();
  const struct {
    OrvSimLis2mdl::Vec field;
    float celsius;
    float x, y, z, temperature;
  } cases[] = {
      {{-4915.2f, 4915.05f, 0.15f}, 25.0f, -4915.2f, Lsb(32767), Lsb(1), 25.0f},
      {{-5000.0f, 5000.0f, 0.0f}, -15.0f, -4915.2f, Lsb(32767), 0.0f, -15.0f},
  };
  for (const auto& c : cases) {
    chip_.SetField(c.field);
    chip_.SetTemperature(c.celsius);
    test::SensorStream* m = StreamMag(20 * kMs);
    test::SensorStream* t = StreamTemp(20 * kMs);
    ASSERT_TRUE(m->WaitFor(2));
    ASSERT_TRUE(t->WaitFor(2));
    m->Stop();
    t->Stop();
    test::StreamSample got = m->Take().back();
    EXPECT_EQ(got.value, c.x);
    EXPECT_EQ(got.y, c.y);
    EXPECT_EQ(got.z, c.z);
    EXPECT_EQ(t->Take().back().value, c.temperature);
  }
}

TEST_F(Lis2mdlTest, SelfTestVerdictsFromTheChipsOffset) {
  AddLis2mdl();
  compat::SetClockNs(1'000'000'000'000);
  const struct {
    OrvSimLis2mdl::Vec offset;
    bool passes;
  } cases[] = {
      {{1.5f, 1.5f, 1.5f}, true},   {{30.0f, -30.0f, 30.0f}, true}, {{30.15f, 1.5f, 1.5f}, false},
      {{1.35f, 3.0f, 3.0f}, false}, {{0.0f, 0.0f, 0.0f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset[0]);
    chip_.SetSelfTestOffset(c.offset);
    test::LogCapture log;
    bool passed = !c.passes;
    const OrvErr err = SelfTest(&passed);
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(err, c.passes ? kOrvErrNone : OrvErrFromWire(2));
    EXPECT_TRUE(log.Contains(std::string("LIS2MDL: Self test result: ") + (c.passes ? "PASS." : "FAIL.")));
    // Nothing runs: the chip is idle again.
    EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x03);
    EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgC), 0x10);
  }
}

// The limits hold exactly at 1.5 and 30 uT whatever the field: a shift of exactly 10 or 200 counts
// passes and one more count fails (the averages were scaled before they were subtracted, so an
// exact 10 counts read as 1.4999... at some fields).
TEST_F(Lis2mdlTest, SelfTestLimitsAreExactWhateverTheField) {
  AddLis2mdl();
  compat::SetClockNs(1'000'000'000'000);
  const struct {
    int field;
    int shift;
    bool passes;
  } cases[] = {
      {-1714, 10, true},   {-862, -10, true}, {-1902, 200, true},
      {-1702, -200, true}, {-1714, 9, false}, {-1902, 201, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + "+" + std::to_string(c.shift));
    chip_.SetField({Lsb(c.field), Lsb(c.field), Lsb(c.field)});
    chip_.SetSelfTestOffset({Lsb(c.shift), Lsb(c.shift), Lsb(c.shift)});
    bool passed = !c.passes;
    EXPECT_EQ(SelfTest(&passed), c.passes ? kOrvErrNone : OrvErrFromWire(2));
    EXPECT_EQ(passed, c.passes);
  }
}

// A chip model left as it is answers its self test as the chip does: the test passes end to end.
TEST_F(Lis2mdlTest, TheChipModelPassesItsSelfTest) {
  AddLis2mdl();
  compat::SetClockNs(1'000'000'000'000);
  test::LogCapture log;
  bool passed = false;
  EXPECT_EQ(SelfTest(&passed), kOrvErrNone);
  EXPECT_TRUE(passed);
  EXPECT_TRUE(log.Contains("LIS2MDL: Self test result: PASS."));
}

// The self test leaves the line attached, so the configuration it applies again samples.
TEST_F(Lis2mdlTest, SamplingGoesOnAfterASelfTest) {
  AddLis2mdl();
  chip_.SetSelfTestOffset({10.0f, 10.0f, 10.0f});
  test::SensorStream* m = StreamMag(20 * kMs);
  ASSERT_EQ(m->started(), kOrvErrNone);
  ASSERT_TRUE(m->WaitFor(2));
  test::LogCapture log;
  bool passed = false;
  EXPECT_EQ(SelfTest(&passed), kOrvErrNone);
  EXPECT_TRUE(passed);
  EXPECT_EQ(log.CountContaining("Failed to resume operations after self test"), 0);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgA), 0x08);
  EXPECT_EQ(chip_.Peek(OrvSimLis2mdl::kRegCfgC), 0x11);
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  m->Take();
  ASSERT_TRUE(m->WaitFor(3));
  for (const test::StreamSample& s : m->Take()) {
    EXPECT_EQ(s.value, Lsb(100));
  }
}

// A read that fails on the line is logged and loses that reading only: the next one samples.
TEST_F(Lis2mdlTest, AFailedReadIsLoggedAndSkipsOnlyItsReading) {
  AddLis2mdl();
  test::SensorStream* m = StreamMag(20 * kMs);
  ASSERT_EQ(m->started(), kOrvErrNone);
  ASSERT_TRUE(m->WaitFor(2));
  const struct {
    uint8_t reg;
    const char* line;
  } cases[] = {
      {OrvSimLis2mdl::kRegStatus, "LIS2MDL: Failed to read status registers: err = 14."},
      {OrvSimLis2mdl::kRegData, "LIS2MDL: Failed to read data registers: err = 14."},
      {OrvSimLis2mdl::kRegTemp, "LIS2MDL: Failed to read data registers: err = 14."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reg));
    test::LogCapture log;
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains(c.line); }));
    m->Take();
    ASSERT_TRUE(m->WaitFor(2));
    for (const test::StreamSample& s : m->Take()) {
      EXPECT_EQ(s.value, Lsb(100));
      EXPECT_EQ(s.z, Lsb(300));
    }
  }
}

TEST_F(Lis2mdlTest, WithoutADeliveredLineTheSensorsTimersReadTheChip) {
  test::LogCapture log;
  AddLis2mdl("intr_id=30\n");
  test::SensorStream* m = StreamMag(20 * kMs);
  test::SensorStream* t = StreamTemp(100 * kMs);
  ASSERT_EQ(m->started(), kOrvErrNone);
  ASSERT_EQ(t->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("LIS2MDL: Interrupt 30 is not delivered (7); the chip is read on the sensors' timers."));
  ASSERT_TRUE(m->WaitFor(3));
  ASSERT_TRUE(t->WaitFor(3));
  EXPECT_EQ(m->Take().back().value, Lsb(100));
  EXPECT_EQ(t->Take().back().value, 25.0f);
}

TEST_F(Lis2mdlTest, ABadlyConfiguredNodeLeavesNoDevice) {
  const struct {
    const char* name;
    const char* props;
    const char* line;
  } cases[] = {
      {"nointr", "", "LIS2MDL: Failed to get interrupt ID from registry."},
      {"negative", "intr_id=-1\n", "LIS2MDL: Failed to initialize parameters from registry."},
      {"nomag", "intr_id=5\n+/dev/lis2mdl/nomag/temp\n", "LIS2MDL: Sensor registry configuration unavailable."},
      {"notemp", "intr_id=5\n+/dev/lis2mdl/notemp/mag\n", "LIS2MDL: Sensor registry configuration unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    AddChild(std::string("/dev/lis2mdl/") + c.name,
             std::string("bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x1E\n") + c.props);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_FALSE(test::ListedSensor(Lis2mdlMag::kType));
    EXPECT_FALSE(test::ListedSensor(Lis2mdlTemp::kType));
    EXPECT_EQ(test::ReadValue("lis2mdl0_dump", 0, "dump_text"), "<no table>");
  }
}

}  // namespace
}  // namespace orv
