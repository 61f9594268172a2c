// The SPL07003 driver's own behaviour beyond the generic driver test: the coefficient decode by
// table, both sensors on their 40 ms timers whatever was asked, the pressure refreshing the
// temperature when it runs alone, the configuration a start and a stop write, and a start whose
// timer does not start.
#include "drivers/misc/spl07003_device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "sim/orv_sim_spl07003.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv::spl07003 {
namespace {

using Sim = OrvSimSpl07003;
using test::kMs;

TEST(Spl07003PureTest, CoefficientsAreTwosComplementOfTheirBits) {
  struct Case {
    std::vector<std::pair<size_t, uint8_t>> bytes;  // the block is 0 elsewhere
    float Coefficients::* field;
    float value;
  } const cases[] = {
      {{{0, 0x80}}, &Coefficients::c0, -2048},
      {{{0, 0x7F}, {1, 0xF0}}, &Coefficients::c0, 2047},
      {{{0, 0xFF}, {1, 0xF0}}, &Coefficients::c0, -1},
      {{{1, 0x08}}, &Coefficients::c1, -2048},
      {{{1, 0x0F}, {2, 0xFF}}, &Coefficients::c1, -1},
      {{{3, 0x80}}, &Coefficients::c00, -524288},
      {{{3, 0x7F}, {4, 0xFF}, {5, 0xF0}}, &Coefficients::c00, 524287},
      {{{5, 0x08}}, &Coefficients::c10, -524288},
      {{{5, 0x0F}, {6, 0xFF}, {7, 0xFF}}, &Coefficients::c10, -1},
      {{{8, 0x80}}, &Coefficients::c01, -32768},
      {{{10, 0x7F}, {11, 0xFF}}, &Coefficients::c11, 32767},
      {{{12, 0xFF}, {13, 0xFE}}, &Coefficients::c20, -2},
      {{{14, 0x00}, {15, 0x05}}, &Coefficients::c21, 5},
      {{{16, 0x80}, {17, 0x01}}, &Coefficients::c30, -32767},
      {{{18, 0x80}}, &Coefficients::c31, -2048},
      {{{19, 0x08}}, &Coefficients::c40, -2048},
      {{{19, 0x07}, {20, 0xFF}}, &Coefficients::c40, 2047},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    uint8_t block[Coefficients::kSize] = {};
    for (const auto& [at, byte] : cases[i].bytes) block[at] = byte;
    EXPECT_EQ(Coefficients::Decode(block).*cases[i].field, cases[i].value) << i;
  }
  // The model's block decodes to its coefficients.
  const std::array<uint8_t, Sim::kCoefSize> block = Sim::Encode(Sim::kDefaultCoefficients);
  const Coefficients c = Coefficients::Decode(block.data());
  const Sim::Coefficients& m = Sim::kDefaultCoefficients;
  EXPECT_EQ(std::vector<float>({c.c0, c.c1, c.c00, c.c10, c.c01, c.c11, c.c20, c.c21, c.c30, c.c31, c.c40}),
            std::vector<float>({float(m.c0), float(m.c1), float(m.c00), float(m.c10), float(m.c01), float(m.c11),
                                float(m.c20), float(m.c21), float(m.c30), float(m.c31), float(m.c40)}));
  // Raw values of 0: c00 Pa and half c0 degrees.
  EXPECT_FLOAT_EQ(c.Pressure(0, 0.0f), m.c00 * 0.01f);
  EXPECT_FLOAT_EQ(c.Temperature(0), m.c0 * 0.5f);
  // Elsewhere as the model compensates.
  for (int32_t raw_t : {-200000, 0, 150000}) {
    EXPECT_NEAR(c.Temperature(raw_t), Sim::Temperature(m, raw_t), 1e-4) << raw_t;
    for (int32_t raw_p : {-3'000'000, -350'000, 2'000'000}) {
      EXPECT_NEAR(c.Pressure(raw_p, static_cast<float>(raw_t)), Sim::Pressure(m, raw_p, raw_t) / 100.0, 2e-4) << raw_p;
    }
  }
}

class Spl07003DeviceTest : public test::DriverTest {
 protected:
  Spl07003DeviceTest() : DriverTest({{&Spl07003DeviceMgr::Init, &Spl07003DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x77, &chip_);
  }
  void Probe() {
    AddChild("/dev/spl07003/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n");
    ASSERT_TRUE(Baro() && Temp());
  }
  static refcount::reffed_ptr<OrvSensor> Baro() { return test::ListedSensor(Spl07003Baro::kType); }
  static refcount::reffed_ptr<OrvSensor> Temp() { return test::ListedSensor(Spl07003Temp::kType); }
  std::vector<uint8_t> Config() {
    return {chip_.Peek(Sim::kRegPrsCfg), chip_.Peek(Sim::kRegTmpCfg), chip_.Peek(Sim::kRegMeasCfg)};
  }
  // The result registers one pressure sample reads, in order (0 pressure, 3 temperature), on the
  // context between the timer's ticks.
  std::vector<uint8_t> OnePressureSample() {
    std::vector<uint8_t> reads;
    refcount::reffed_ptr<OrvSensor> baro = Baro();
    EXPECT_TRUE(test::RunOnWorker(baro->sampling_worker(), [&] {
      chip_.ClearLog();
      baro->ProcessSamples(0);
      for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
        if (e.tx.size() == 1 && e.rx.size() == 3) reads.push_back(e.tx[0]);
      }
    }));
    return reads;
  }

  Sim chip_;
};

TEST_F(Spl07003DeviceTest, EachSensorPollsEvery40MsAndThePressureAloneReadsTheTemperatureFirst) {
  Probe();
  chip_.SetRaw(-350'000, 100'000);
  const Coefficients c = Coefficients::Decode(Sim::Encode(Sim::kDefaultCoefficients).data());
  // Samples at the timer's ticks, 40 ms apart give or take the scheduler, of the chip's values.
  auto expect_ticks = [](test::SensorStream* s, float value) {
    ASSERT_TRUE(s->WaitFor(3));
    std::vector<test::StreamSample> got = s->Take();
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_GT(got[i].timestamp_ns - got[i - 1].timestamp_ns, 30 * kMs) << i;
    }
    EXPECT_FLOAT_EQ(got.back().value, value);
  };
  test::SensorStream* baro = Stream(Spl07003Baro::kType, 10 * kMs);
  ASSERT_EQ(baro->started(), kOrvErrNone);
  EXPECT_EQ(Config(), (std::vector<uint8_t>{0xC3, 0xC0, 0x07}));
  EXPECT_EQ(Baro()->hw_period_ns(), 40 * kMs);
  expect_ticks(baro, c.Pressure(-350'000, 100'000.0f));
  EXPECT_EQ(OnePressureSample(), (std::vector<uint8_t>{0x03, 0x00}));

  test::SensorStream* temp = Stream(Spl07003Temp::kType, 1000 * kMs);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  EXPECT_EQ(Temp()->hw_period_ns(), 40 * kMs);
  expect_ticks(temp, c.Temperature(100'000));
  // With the temperature running the pressure reads its own register only.
  EXPECT_EQ(OnePressureSample(), (std::vector<uint8_t>{0x00}));

  // One stop keeps the chip measuring; the second writes 03 00 00.
  temp->Stop();
  EXPECT_EQ(Config(), (std::vector<uint8_t>{0xC3, 0xC0, 0x07}));
  baro->Stop();
  EXPECT_EQ(Config(), (std::vector<uint8_t>{0x03, 0x00, 0x00}));
}

// The start reported success whatever the timer gave, so a sensor whose timer could not start was
// listed as running and never sampled: the start fails, and the chip goes back to standby.
TEST_F(Spl07003DeviceTest, AStartWhoseTimerDoesNotStartFails) {
  Probe();
  refcount::reffed_ptr<OrvSensor> temp = Temp();
  // The next allocation after the configuration is written is the sample timer's.
  chip_.SetWriteHook(Sim::kRegMeasCfg, [](OrvSimRegChip::Regs&, uint8_t, uint8_t value) {
    if (value != 0) compat::FailAllocAfter(0);
  });
  test::LogCapture log;
  test::SensorStream* s = Stream(Spl07003Temp::kType, 40 * kMs);
  EXPECT_NE(s->started(), kOrvErrNone);
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(log.Contains("Failed to allocate the sample timer of sensor \"SPL07003 Temperature\"."));
  EXPECT_TRUE(log.Contains("Failed to apply sensor configuration. (6)"));
  chip_.SetWriteHook(Sim::kRegMeasCfg, nullptr);
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Peek(Sim::kRegMeasCfg) == 0; }));
  EXPECT_EQ(temp->next_timer_expiry_ns(), 0u);
  EXPECT_EQ(temp->hw_period_ns(), 0);
  // The next start runs.
  test::SensorStream* again = Stream(Spl07003Temp::kType, 40 * kMs);
  ASSERT_EQ(again->started(), kOrvErrNone);
  EXPECT_TRUE(again->WaitFor(2));
}

}  // namespace
}  // namespace orv::spl07003
