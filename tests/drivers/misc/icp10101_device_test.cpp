// The ICP10101 driver's own behaviour beyond the generic driver test: its CRC, mode choice and
// conversion by tables, the calibration words read at the probe, the periods it runs at, one timer
// for both sensors, words whose CRC fails, and the golden bias.
#include "drivers/misc/icp10101_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sim/orv_sim_icp10101.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv::icp10101 {
namespace {

using Sim = OrvSimIcp10101;
using test::kMs;

// Both implementations are held to fixed check values rather than to each other: if the driver and
// the simulated chip shared one wrong polynomial or start value, they would still agree and the
// tests over the bus would pass.
TEST(Icp10101PureTest, Crc8CheckValues) {
  const uint8_t beef[] = {0xBE, 0xEF};
  EXPECT_EQ(Crc8(beef, 2), 0x92);
  EXPECT_EQ(Crc8(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xF7);
  EXPECT_EQ(Sim::Crc8(beef, 2), 0x92);
}

// Each limit is inclusive, so the table pairs it with the next nanosecond: 6,300,000 ns still fits
// mode 0, 6,300,001 ns needs mode 1. Past the last limit, 94.5 ms, the answer stays 3 however long
// the period is.
TEST(Icp10101PureTest, TheQuietestModeWhoseConversionFitsThePeriod) {
  struct Case {
    uint64_t period_ns;
    uint32_t mode;
  } const cases[] = {
      {6'300'000, 0},  {6'300'001, 1},  {20'000'000, 1}, {23'800'000, 1},
      {23'800'001, 2}, {94'500'000, 2}, {94'500'001, 3}, {10'000'000'000, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModeFor(c.period_ns), c.mode) << c.period_ns;
  }
}

TEST(Icp10101PureTest, TheCalibrationPointsGiveTheirPressures) {
  const int16_t c[4] = {1500, 2000, -1200, 3100};
  // t = raw_t - 32768 = 4096 makes t^2 x 2^-24 = 1: the points are whole counts.
  const uint16_t raw_t = 32768 + 4096;
  // With the t^2 factor at 1, c[0], c[1] and c[2] are added as they stand, while c[3] is
  // multiplied by 2048. The raw counts come to 3,671,516, 6,350,800 and 12,057,424, rising with
  // the expected pressures. A swapped pair of calibration words would move these points and show
  // up here.
  const uint32_t points[3] = {3670016 + 1500, 2048 * 3100 + 2000, 12058624 - 1200};
  const float expected[3] = {450.0f, 800.0f, 1050.0f};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(Convert(c, points[i], raw_t, 0).pressure, expected[i], 0.05f) << i;
  }
  // Elsewhere as the model converts, in double.
  const std::array<int16_t, 4> model = {1500, 2000, -1200, 3100};
  // 32768 makes the centred temperature zero, so the quadratic terms vanish; 20000 and 40000 lie
  // on either side of it (-12768 and 7232).
  for (uint16_t t : {uint16_t{20000}, uint16_t{32768}, uint16_t{40000}}) {
    EXPECT_NEAR(Convert(c, 8'000'000, t, 0).temperature, Sim::Temperature(t), 1e-4) << t;
    // The model's pressure is a hundred times the driver's unit, hence the division.
    EXPECT_NEAR(Convert(c, 8'000'000, t, 0).pressure, Sim::Pressure(model, 8'000'000, t) / 100.0, 0.05) << t;
  }
}

// The simulated chip is put on the bus in the constructor, before a test adds a node, because the
// probe already talks to it. A test that needs particular calibration words has to set them before
// it calls Probe().
class Icp10101DeviceTest : public test::DriverTest {
 protected:
  static constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n";

  Icp10101DeviceTest() : DriverTest({{&DeviceMgr::Init, &DeviceMgr::Deinit}}) { AddI2cChip("i2c5", 0x63, &chip_); }
  // Publishes the device with both of its sensor nodes. It returns void because ASSERT_TRUE needs
  // that; a failure here ends this helper, not the calling test.
  void Probe() {
    AddChild("/dev/icp10101/0", kBus + std::string("+/dev/icp10101/0/baro\n+/dev/icp10101/0/temp\n"));
    ASSERT_TRUE(Baro() && Temp());
  }
  static refcount::reffed_ptr<OrvSensor> Baro() { return test::ListedSensor(BaroSensor::kType); }
  static refcount::reffed_ptr<OrvSensor> Temp() { return test::ListedSensor(TempSensor::kType); }
  // Fetches the device behind a sensor, reading the link on the sensor's sampling worker. The
  // casts are unchecked, so pass only a sensor of this driver. The result is a bare pointer that
  // holds no reference, and it is null if the work could not run.
  static Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Device* device = nullptr;
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      device = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
    }));
    return device;
  }
  static std::set<uint64_t> Times(const std::vector<test::StreamSample>& samples) {
    std::set<uint64_t> times;
    for (const test::StreamSample& s : samples) times.insert(s.timestamp_ns);
    return times;
  }

  Sim chip_;
};

TEST_F(Icp10101DeviceTest, TheProbeReadsTheSignedCalibrationWordsAndResetsTheChip) {
  // The words cover the signed range: -1 travels as 0xFFFF, -32768 as 0x8000 and 32767 as 0x7FFF.
  // Reading them as unsigned would fail the comparison below.
  chip_.SetCalibration({-1, -32768, 32767, 3100});
  Probe();
  Device* device = DeviceOf(Baro());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(std::vector<int16_t>(device->calibration(), device->calibration() + 4),
            (std::vector<int16_t>{-1, -32768, 32767, 3100}));
  // ID, the OTP address, four OTP reads, the reset.
  std::vector<std::vector<uint8_t>> writes;
  // Entries without tx bytes are reads and are skipped. The whole list is compared, so an extra,
  // missing or reordered write at the probe fails the test.
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    if (!e.tx.empty()) writes.push_back(e.tx);
  }
  EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{0xEF, 0xC8},
                                                       {0xC5, 0x95, 0x00, 0x66, 0x9C},
                                                       {0xC7, 0xF7},
                                                       {0xC7, 0xF7},
                                                       {0xC7, 0xF7},
                                                       {0xC7, 0xF7},
                                                       {0x80, 0x5D}}));
}

TEST_F(Icp10101DeviceTest, PeriodsAreClampedAndModesFitThem) {
  Probe();
  // A 10 ms request is raised to 20 ms, which lies between the 6.3 ms and 23.8 ms limits: mode 1.
  // A 20 s request is cut to 10 s, beyond 94.5 ms: mode 3. The mode follows from the clamped
  // period, since 10 s and not 20 s is what runs.
  struct Case {
    int64_t request_ns;
    int64_t runs_ns;
    size_t mode;
  } const cases[] = {{10 * kMs, 20 * kMs, 1}, {20'000 * kMs, 10'000 * kMs, 3}};
  for (const Case& c : cases) {
    // The counters run on over the cases, so only the growth of the expected mode's counter
    // counts.
    const std::array<uint64_t, 4> before = chip_.Measurements();
    test::SensorStream* s = Stream(BaroSensor::kType, c.request_ns);
    ASSERT_EQ(s->started(), kOrvErrNone);
    ASSERT_TRUE(s->WaitFor(1)) << c.request_ns;
    EXPECT_EQ(Baro()->hw_period_ns(), c.runs_ns);
    EXPECT_EQ(DeviceOf(Baro())->current_period_ns(), static_cast<uint64_t>(c.runs_ns));
    EXPECT_GT(chip_.Measurements()[c.mode], before[c.mode]) << c.request_ns;
    s->Stop();
    // A period of 0 means that no sensor of the device is running.
    EXPECT_EQ(DeviceOf(Baro())->current_period_ns(), 0u);
  }
}

TEST_F(Icp10101DeviceTest, BothSensorsShareOneTimerAtTheSmallerPeriodAndEachReading) {
  Probe();
  chip_.SetRaw(8'000'000, 30000);
  // The raw words stay fixed during the test, so every reading must convert to this one sample.
  const Sample expected = Convert(chip_.calibration().data(), 8'000'000, 30000, 0);
  test::SensorStream* baro = Stream(BaroSensor::kType, 50 * kMs);
  test::SensorStream* temp = Stream(TempSensor::kType, 200 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  EXPECT_EQ(DeviceOf(Baro())->current_period_ns(), 50u * kMs);
  EXPECT_EQ(Baro()->hw_period_ns(), 50 * kMs);
  EXPECT_EQ(Temp()->hw_period_ns(), 50 * kMs);
  ASSERT_TRUE(temp->WaitFor(3));
  ASSERT_TRUE(baro->WaitFor(4));
  // The temperature sensor stops first, so its last readings still have a running pressure stream
  // to match. In the other order, trailing temperatures could lack a partner.
  temp->Stop();
  // The pressure sensor alone: its own period.
  EXPECT_EQ(DeviceOf(Baro())->current_period_ns(), 50u * kMs);
  baro->Stop();
  std::vector<test::StreamSample> temperatures = temp->Take();
  std::vector<test::StreamSample> pressures = baro->Take();
  const std::set<uint64_t> pressure_times = Times(pressures);
  size_t shared = 0;
  for (const test::StreamSample& t : temperatures) {
    EXPECT_FLOAT_EQ(t.value, expected.temperature);
    shared += pressure_times.count(t.timestamp_ns);
  }
  // Each reading reached both (the first of one stream may precede the other's start).
  EXPECT_GE(shared + 1, temperatures.size());
  for (const test::StreamSample& p : pressures) EXPECT_FLOAT_EQ(p.value, expected.pressure);
}

TEST_F(Icp10101DeviceTest, AWordWhoseCrcFailsIsReadAgainAndStillWrongSuppressesItsValue) {
  Probe();
  struct Case {
    size_t word;
    uint32_t times;
    // What the spoilt reading gave the pressure and the temperature sensor.
    int pressures, temperatures;
    const char* line;
  } const cases[] = {
      // Wrong in the first read only: read again and reported.
      {0, 1, 1, 1, nullptr},
      // Wrong in both reads: its value goes; the pressure's conversion takes the temperature too.
      {1, 2, 0, 1, "ICP10101: CRC validation failed on word 1 (0x"},
      {2, 2, 0, 0, "ICP10101: Both pressure and temperature data are invalid."},
  };
  test::SensorStream* baro = Stream(BaroSensor::kType, 20 * kMs);
  test::SensorStream* temp = Stream(TempSensor::kType, 20 * kMs);
  ASSERT_TRUE(baro->WaitFor(1) && temp->WaitFor(1));
  refcount::reffed_ptr<OrvSensor> b = Baro();
  refcount::reffed_ptr<OrvSensor> t = Temp();
  // The samples each sensor took, read on the context between two readings.
  auto events = [&](uint64_t* pressures, uint64_t* temperatures) {
    // Both counters are read in one task, so no reading can fall between them and upset their
    // difference.
    ASSERT_TRUE(test::RunOnWorker(b->sampling_worker(), [&] {
      *pressures = b->sensor_stat().sample_events;
      *temperatures = t->sensor_stat().sample_events;
    }));
  };
  auto reads = [&] {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) n += e.tx.empty() ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    test::LogCapture log;
    uint64_t p0 = 0, t0 = 0;
    // Baseline, spoiling and log clearing form one task: a reading in between would be counted
    // without its log entries, or use up the spoilt words unseen.
    ASSERT_TRUE(test::RunOnWorker(b->sampling_worker(), [&] {
      p0 = b->sensor_stat().sample_events;
      t0 = t->sensor_stat().sample_events;
      chip_.SpoilCrc(c.word, c.times);
      chip_.ClearLog();
    }));
    // The spoilt reading takes two reads, the next one one.
    ASSERT_TRUE(test::WaitUntil([&] { return reads() >= 3; }));
    uint64_t p1 = 0, t1 = 0;
    // A good reading adds one to both counters, so the difference does not depend on how many ran.
    // For word 1 the spoilt reading adds only a temperature and the next adds both: 2 - 1 = 1.
    events(&p1, &t1);
    // Every reading but the spoilt one reached both.
    EXPECT_EQ((t1 - t0) - (p1 - p0), static_cast<uint64_t>(c.temperatures - c.pressures));
    EXPECT_GE(t1 - t0, static_cast<uint64_t>(1 + c.temperatures));
    if (c.line != nullptr) {
      // Two failed reads of the same word still give one line, and a word that is right the second
      // time gives none.
      EXPECT_EQ(log.CountContaining(c.line), 1) << c.line;
    } else {
      EXPECT_EQ(log.CountContaining("CRC validation failed"), 0);
    }
  }
  baro->Stop();
  temp->Stop();
}

// The golden bias replaces the offset only if both settings are present and the offset is strictly
// below the minimum: 0.5 under 1.0 becomes 2.5, while 1.0 itself is kept.
TEST_F(Icp10101DeviceTest, AFactoryOffsetBelowTheMinimumBiasTakesTheGoldenBias) {
  struct Case {
    const char* golden;  // the "baro" node's lines
    const char* offset;
    float applied;
  } const cases[] = {
      {"golden_bias=2.5\nmin_bias=1.0\n", "0.5", 2.5f},
      {"golden_bias=2.5\nmin_bias=1.0\n", "1.0", 1.0f},
      {"", "0.5", 0.5f},
      {"golden_bias=2.5\n", "0.5", 0.5f},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string node = "/dev/icp10101/" + std::to_string(n);
    AddChild("/fac_cal" + node + "/baro", std::string("fac_cal_transform=1 ") + c.offset + "\n");
    // The bias lines stand between the two child nodes so that they belong to "baro".
    AddChild(node, kBus + ("+" + node + "/baro\n" + c.golden + "+" + node + "/temp\n"));
    refcount::reffed_ptr<OrvSensor> baro = Baro();
    ASSERT_TRUE(baro);
    OrvSensor::TransformState state{};
    ASSERT_EQ(baro->GetTransform(kOrvSensorTransformLevelFactoryCal, &state), kOrvErrNone);
    ASSERT_TRUE(state.present);
    EXPECT_FLOAT_EQ(state.offset[0], c.applied);
    // Baro() looks a sensor up by type alone, so each node goes before the next is added.
    RemoveChild(node.c_str());
    n++;
  }
  // A transform of another dimension is refused.
  Probe();
  // An identity matrix with zero offsets would change nothing, so the refusal can only come from
  // the dimension, 2.
  const float matrix[4] = {1, 0, 0, 1};
  const float offset[2] = {0, 0};
  EXPECT_EQ(Baro()->SetTransform(kOrvSensorTransformLevelRuntimeCal, 2, matrix, offset, 0), kOrvErrUnsupported);
}

}  // namespace
}  // namespace orv::icp10101
