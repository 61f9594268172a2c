// The TMD3719's light cycles, driven by polls posted on the driver's context: counts to lux and its
// values, the gains' changes, the automatic gain and integration time, the saved sample.
#include <gtest/gtest.h>

#include "tests/drivers/light/tmd3719_test_env.h"

namespace orv::tmd3719 {
namespace {

TEST_F(Tmd3719LightTest, CountsBecomeLuxInfraredAndFifteenValues) {
  StartLight();
  // The override reaches the chip at the next start.
  ASSERT_EQ(chip_.Peek(Sim::kRegGains), 0x88);
  chip_.SetAls(Light(1000, 600, 200));
  const uint64_t t = Now();
  Poll(Device::kAmbientLight, t);
  ASSERT_TRUE(als_->WaitFor(1));
  ASSERT_TRUE(raw_->WaitFor(1));
  const test::StreamSample s = als_->Take().back();
  ASSERT_EQ(s.values.size(), 15u);
  const double ir = (600 - 0.5 * 1000) * (1.0 / 0.125) * 1000.0 / 25e6;
  const std::vector<float> want = {40.0f, 1000, 200, 0, 0, 0, 600, 8080808, 25e6f, 0, 40.0f, static_cast<float>(ir),
                                   0,     0,    0};
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_FLOAT_EQ(s.values[i], want[i]) << i;
  }
  EXPECT_EQ(s.accuracy, 4u);
  EXPECT_EQ(s.timestamp_ns, t);
  // The clear channel saturated at gain code 0 reports the maximum lux.
  Live("/dev/tmd3719/0/als", "gain_override", "0");
  Drain();
  chip_.SetAls(Light(1'000'000, 1'000'000));
  Poll(Device::kAmbientLight, t + 100 * kMs);
  ASSERT_TRUE(als_->WaitFor(1));
  const test::StreamSample sat = als_->Take().back();
  EXPECT_FLOAT_EQ(sat.value, 5000.0f);
  EXPECT_EQ(sat.accuracy, 4u);
}

TEST_F(Tmd3719LightTest, ChangedGainsOrStatusFourReachOnlyTheRawSensor) {
  StartLight();
  chip_.SetAls(Light(1000));
  // The chip's gains changed behind the driver: the shadow takes them, the sample is not valid.
  chip_.Poke(Sim::kRegGains, 0x99);
  Poll(Device::kAmbientLight, Now());
  ASSERT_TRUE(raw_->WaitFor(1));
  EXPECT_EQ(raw_->Take().back().accuracy, 2u);
  Drain();
  EXPECT_EQ(als_->Count(), 0u);
  Poll(Device::kAmbientLight, Now());
  ASSERT_TRUE(als_->WaitFor(1));
  EXPECT_EQ(als_->Take().back().accuracy, 4u);
  // Display status 4: every sample is accuracy 2.
  Display(4, 500);
  raw_->Take();
  Poll(Device::kAmbientLight, Now());
  ASSERT_TRUE(raw_->WaitFor(1));
  EXPECT_EQ(raw_->Take().back().accuracy, 2u);
  Drain();
  EXPECT_EQ(als_->Count(), 0u);
}

TEST_F(Tmd3719LightTest, AGainIncreaseComesAtTheFifthSuggestionOrAtOnceWithApers) {
  AddDevice();
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  chip_.SetAls(Light(100));
  // The first sample pending raises the gains at once, doubling the count while it stays below a
  // quarter of saturation: 5 -> 9 for 100 counts; then to 11, where the sample is valid.
  Poll(Device::kAmbientLight, Now());
  EXPECT_EQ(chip_.Peek(Sim::kRegGains) & 0x0F, 9);
  Poll(Device::kAmbientLight, Now());
  Poll(Device::kAmbientLight, Now());
  ASSERT_TRUE(als->WaitFor(1));
  EXPECT_EQ(chip_.Peek(Sim::kRegGains) & 0x0F, 11);
  OnDevice([](Device& d) {
    // Through the pure step: a count far below a quarter of saturation at code 5.
    const uint32_t s = d.GetSaturation();
    for (int i = 1; i <= 4; i++) {
      EXPECT_EQ(d.GetIdealModGain(s / 64, 5, 1), 5) << i;
    }
    EXPECT_GT(d.GetIdealModGain(s / 64, 5, 1), 5);
    // Saturating: one code down at once.
    EXPECT_EQ(d.GetIdealModGain(s, 7, 2), 6);
    EXPECT_EQ(d.GetIdealModGain(s, 0, 2), 0);
  });
}

TEST_F(Tmd3719LightTest, ALongerIntegrationTimeWaits200MsAndAStepBackCancelsIt) {
  StartLight();
  // dbv 500 is the second row (10 ms); 50 falls into the first (50 ms).
  Display(1, 500);
  OnDevice([](Device& d) { EXPECT_EQ(d.itime_ns(), 10'000'000u); });
  Display(1, 50);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.itime_ns(), 10'000'000u);
    EXPECT_EQ(d.astep_state(), 1u);
    EXPECT_EQ(d.pending_itime_ns(), 50'000'000u);
    // The timer's expiry, as the worker would run it.
    d.OnDelayedAstepChangeTimer();
    EXPECT_EQ(d.itime_ns(), 50'000'000u);
    EXPECT_EQ(d.astep_state(), 0u);
  });
  EXPECT_EQ(chip_.Peek(Sim::kRegAstep) | chip_.Peek(Sim::kRegAstep + 1) << 8, AstepFor(50'000'000));
  Display(1, 500);
  Display(1, 50);
  Display(1, 500);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.itime_ns(), 10'000'000u);
    EXPECT_EQ(d.astep_state(), 0u);
  });
}

TEST_F(Tmd3719LightTest, ASavedSampleReachesANewClientWithinItsAge) {
  StartLight();
  compat::SetClockNs(static_cast<int64_t>(Now()));
  chip_.SetAls(Light(1000));
  Poll(Device::kAmbientLight, Now());
  ASSERT_TRUE(als_->WaitFor(1));
  als_->Stop();
  Drain();
  compat::AdvanceClockNs(400 * kMs);
  // On-change clients take it: a continuous one takes what came after its start.
  test::SensorStream* again = Stream(AmbientLightSensor::kType, 100 * kMs, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_TRUE(again->WaitFor(1));
  EXPECT_FLOAT_EQ(again->Take()[0].value, 40.0f);
  again->Stop();
  Drain();
  compat::AdvanceClockNs(600 * kMs);
  test::LogCapture log;
  test::SensorStream* late = Stream(AmbientLightSensor::kType, 100 * kMs, 0, 0, kOrvSensorReportingModeOnChange);
  Drain();
  EXPECT_EQ(late->Count(), 0u);
  EXPECT_EQ(log.CountContaining("TMD3719: Last sample too old to send, age:"), 1);
}

}  // namespace
}  // namespace orv::tmd3719
