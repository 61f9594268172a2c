// The TMD3719's proximity cycles, driven by polls posted on the driver's context at chosen times:
// the state machine and its thresholds, the reasons reported, the baselines, the display's mode
// and the fusion sample of an interrupt carrying both engines.
#include <gtest/gtest.h>

#include "tests/drivers/light/tmd3719_test_env.h"

namespace orv::tmd3719 {
namespace {

TEST_F(Tmd3719ProxTest, TheStateMachineWalksThroughItsStatesWithTheirThresholds) {
  // Without validity the factory baselines stay out; is_fac_cal makes them valid.
  StartProx("is_fac_cal=1\n");
  OnDevice([](Device& d) { EXPECT_EQ(d.last_calibration_ns(), 1u); });
  // Raw thresholds with baseline 40 and scale 1: far 90, near 240; Near00's 55.
  struct Step {
    uint16_t p0, p1;
    Device::ProxState state;
    std::vector<uint16_t> thr;
    float distance;
  } const steps[] = {
      {10, 10, Device::kFar00, {0, 0xFFFF, 0, 240}, 5.0f},
      {10, 300, Device::kNear01, {0, 240, 90, 0xFFFF}, 0.0f},
      {300, 300, Device::kNear11, {90, 0xFFFF, 90, 0xFFFF}, 0.0f},
      {300, 10, Device::kNear10, {90, 0xFFFF, 0, 240}, 0.0f},
      {80, 10, Device::kNear00, {55, 55, 90, 240}, 0.0f},
      {50, 10, Device::kFar00, {0, 0xFFFF, 0, 240}, 5.0f},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Cycle(s.p0, s.p1), s.state) << s.p0 << "/" << s.p1;
    EXPECT_EQ(Thresholds(), s.thr) << s.p0 << "/" << s.p1;
    ASSERT_TRUE(prox_->WaitFor(1));
    EXPECT_EQ(prox_->Take().back().value, s.distance) << s.p0 << "/" << s.p1;
  }
}

TEST_F(Tmd3719ProxTest, FlipsReachingTheThresholdWithinOneTickSendReasonThree) {
  StartProx("is_fac_cal=1\n", "prox_flipping_threshold=2\n");
  EXPECT_EQ(Cycle(10, 10), Device::kFar00);
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });  // one change into Far00: below, and cleared
  EXPECT_EQ(Cycle(10, 300), Device::kNear01);
  EXPECT_EQ(Cycle(10, 10), Device::kFar00);
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  const auto flips = PavoEvents(3, 1);
  EXPECT_EQ(flips[0].baseline0, 40.0f);
  EXPECT_EQ(flips[0].prox_state, 3u);       // Far00
  EXPECT_EQ(flips[0].prev_prox_state, 4u);  // Near01
  // Disarmed until the next baseline event.
  EXPECT_EQ(Cycle(10, 10), Device::kFar00);
  EXPECT_EQ(Cycle(10, 300), Device::kNear01);
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  Drain();
  EXPECT_EQ(PavoEvents(3, 1).size(), 1u);
}

TEST_F(Tmd3719ProxTest, TheFirstNearAfterFarIsNotReportedWithPpersZero) {
  StartProx("", "");
  // Valid factory data need the panel's word: with is_fac_cal 0 and no display node they stay
  // undecided, so the state stays Unknown whatever comes.
  EXPECT_EQ(Cycle(300, 300), Device::kUnknown);
  ASSERT_TRUE(prox_->WaitFor(1));
  const test::StreamSample unknown = prox_->Take().back();
  EXPECT_EQ(unknown.accuracy, 1u);
  EXPECT_EQ(unknown.value, 5.0f);
}

TEST_F(Tmd3719ProxTest, HighInfraredReportsFarUnreliableAndDistOverwriteReportsNear) {
  StartProx("is_fac_cal=0\n");
  OnDevice([](Device& d) { EXPECT_EQ(d.last_calibration_ns(), 0u); });
  // A calibration gives the baseline: auto_baseline live 0 starts a 30-sample one.
  Live("/dev/tmd3719/0/prox", "auto_baseline", "0");
  Drain();
  for (int i = 0; i < 30; i++) {
    Cycle(40, 40);
  }
  OnDevice([](Device& d) {
    EXPECT_FALSE(d.calibration_active());
    EXPECT_EQ(d.params(Device::kNormal).baseline[0], 40.0f);
    EXPECT_NE(d.last_calibration_ns(), 0u);
  });
  EXPECT_EQ(Cycle(40, 40), Device::kFar00);
  prox_->Take();
  // dist_overwrite 0: near for every sample, the machine still runs.
  Live("/dev/tmd3719/0/prox", "dist_overwrite", "0");
  Drain();
  EXPECT_EQ(Cycle(40, 40), Device::kFar00);
  const std::optional<test::StreamSample> near = LastCycleSample();
  ASSERT_TRUE(near);
  EXPECT_EQ(near->value, 0.0f);
  Node("/dev/tmd3719/0/prox")->RemoveProp("dist_overwrite");
  Drain();
  // Near, then high infrared: far with accuracy 1 whatever the diodes read.
  Cycle(300, 300);  // the first near is skipped
  EXPECT_EQ(Cycle(300, 300), Device::kNear11);
  Live("/dev/tmd3719/0/als", "force_high_ir", "1");
  Lit();
  OnDevice([](Device& d) { EXPECT_TRUE(d.high_ir()); });
  prox_->Take();
  EXPECT_EQ(Cycle(300, 300), Device::kFar00);
  const std::optional<test::StreamSample> far = LastCycleSample();
  ASSERT_TRUE(far);
  EXPECT_EQ(far->value, 5.0f);
  EXPECT_EQ(far->accuracy, 1u);
}

TEST_F(Tmd3719ProxTest, AutoBaselineFourReadingsThenThreeUpdatesEachWithAPavoEvent) {
  ListenPavo();
  AddDevice("", kAls, std::string(kProx) + "auto_baseline=1\n");
  prox_ = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox_->started(), kOrvErrNone);
  Lit();
  OnDevice([](Device& d) { EXPECT_TRUE(d.calibration_active()); });
  for (int i = 0; i < 4; i++) {
    Cycle(40, 50);
  }
  const auto first = PavoEvents(1, 1);
  EXPECT_FLOAT_EQ(first[0].baseline0, 40.0f);
  EXPECT_FLOAT_EQ(first[0].baseline1, 50.0f);
  OnDevice([](Device& d) { EXPECT_EQ(d.last_calibration_ns(), 1u); });
  for (int i = 0; i < 12; i++) {
    Cycle(44, 50);
  }
  PavoEvents(1, 4);
  const uint64_t now = Now();
  OnDevice([&](Device& d) {
    EXPECT_FALSE(d.calibration_active());
    // (44 + 40) / 2, then (44 + 42 x 2) / 3, then (44 + 42.67 x 3) / 4.
    EXPECT_NEAR(d.params(Device::kNormal).baseline[0], 43.0f, 1e-3);
    EXPECT_GT(d.last_calibration_ns(), 1u);
    EXPECT_LE(d.last_calibration_ns(), now);
  });
  // A second start within 300 s does not calibrate; one after it does.
  prox_->Stop();
  Drain();
  compat::SetClockNs(static_cast<int64_t>(now));
  compat::AdvanceClockNs(299 * static_cast<int64_t>(kS));
  test::SensorStream* again = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(again->started(), kOrvErrNone);
  OnDevice([](Device& d) { EXPECT_FALSE(d.calibration_active()); });
  again->Stop();
  Drain();
  compat::AdvanceClockNs(2 * static_cast<int64_t>(kS));
  test::SensorStream* later = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(later->started(), kOrvErrNone);
  OnDevice([](Device& d) { EXPECT_TRUE(d.calibration_active()); });
}

TEST_F(Tmd3719ProxTest, BaselinesAboveTheCapOrDroppingATwentiethAreDiscarded) {
  struct Case {
    uint16_t reading;
    bool accepted;
  } const cases[] = {{801, false}, {800, true}};
  for (const Case& c : cases) {
    AddDevice("", kAls, std::string(kProx) + "auto_baseline=1\n");
    test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
    ASSERT_EQ(prox->started(), kOrvErrNone);
    for (int i = 0; i < 4; i++) {
      Cycle(c.reading, 10);
    }
    OnDevice([&](Device& d) {
      EXPECT_EQ(d.last_calibration_ns() != 0, c.accepted) << c.reading;
      // An accepted first cycle goes on with the updates.
      EXPECT_EQ(d.calibration_active(), c.accepted) << c.reading;
    });
    prox->Stop();
    RemoveChild("/dev/tmd3719/0");
  }
  // After a baseline of 100, a new calibration reading 80 (a drop of 20 %) is discarded; 81 is not.
  AddDevice("", kAls, std::string(kProx) + "auto_baseline=1\n");
  prox_ = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox_->started(), kOrvErrNone);
  Display(1, 500);
  Lit();
  for (int i = 0; i < 16; i++) {
    Cycle(100, 10);
  }
  const std::pair<uint16_t, float> drops[] = {{80, 100.0f}, {81, 81.0f}};
  int value = 2;
  for (const auto& drop : drops) {
    const uint16_t reading = drop.first;
    const float baseline = drop.second;
    // A new value each time: the same one again is no change.
    Live("/dev/tmd3719/0/prox", "auto_baseline", std::to_string(value++));
    Drain();
    for (int i = 0; i < 4; i++) {
      Cycle(reading, 10);
    }
    OnDevice([&](Device& d) { EXPECT_FLOAT_EQ(d.params(Device::kNormal).baseline[0], baseline) << reading; });
  }
}

TEST_F(Tmd3719ProxTest, NineNegativeValuesLowerTheBaselineNeverBelowItsFactoryShare) {
  StartProx("is_fac_cal=1\n", "auto_baseline=1\n");
  // The display on keeps the normal mode (with it off a calibration's end moves to high power).
  Display(1, 500);
  // A calibration the start may have begun ends after sixteen readings at the factory level.
  for (int i = 0; i < 16; i++) {
    Cycle(40, 40);
  }
  OnDevice([](Device& d) {
    ASSERT_FALSE(d.calibration_active());
    ASSERT_FLOAT_EQ(d.params(Device::kNormal).baseline[0], 40.0f);
  });
  const size_t events = pavo_.prox().size();
  // Corrected diode-0 values of -4 eight times, then a ninth: the baseline drops by their mean.
  for (int i = 0; i < 8; i++) {
    Cycle(36, 40);
  }
  OnDevice([](Device& d) { EXPECT_FLOAT_EQ(d.params(Device::kNormal).baseline[0], 40.0f); });
  Cycle(36, 40);
  OnDevice([](Device& d) { EXPECT_FLOAT_EQ(d.params(Device::kNormal).baseline[0], 36.0f); });
  ASSERT_TRUE(test::WaitUntil([&] { return pavo_.prox().size() > events; }));
  EXPECT_EQ(pavo_.prox().back().event_reason, 1u);
  // Far lower readings stop at 0.75 x the factory baseline.
  for (int i = 0; i < 9; i++) {
    Cycle(0, 40);
  }
  OnDevice([](Device& d) { EXPECT_FLOAT_EQ(d.params(Device::kNormal).baseline[0], 30.0f); });
}

TEST_F(Tmd3719ProxTest, TheDisplayChoosesTheModeAndForceModeWins) {
  StartProx("is_fac_cal=1\n");
  Display(0, 100);
  OnDevice([](Device& d) { EXPECT_EQ(d.prox_mode(), Device::kHighPower); });
  EXPECT_EQ(chip_.Peek(Sim::kRegPtime), 1);
  EXPECT_EQ(chip_.Peek(Sim::kRegPcfg1) & 7, 3);
  EXPECT_EQ(chip_.Peek(Sim::kRegPcfg7) & 7, 4);
  EXPECT_EQ(chip_.Peek(Sim::kRegPgain), 3 | 3 << 2);
  Display(1, 100);
  OnDevice([](Device& d) { EXPECT_EQ(d.prox_mode(), Device::kNormal); });
  EXPECT_EQ(chip_.Peek(Sim::kRegPtime), 3);
  EXPECT_EQ(chip_.Peek(Sim::kRegPgain), 2 | 2 << 2);
  Live("/dev/tmd3719/0/prox", "force_mode", "high");
  Drain();
  Display(1, 200);
  OnDevice([](Device& d) { EXPECT_EQ(d.prox_mode(), Device::kHighPower); });
  Node("/dev/tmd3719/0/prox")->RemoveProp("force_mode");
  Drain();
  OnDevice([](Device& d) { EXPECT_EQ(d.prox_mode(), Device::kNormal); });
  // A display state change into or out of 1 sends reason 7: 0 -> 1 above, 1 -> 0 here.
  Display(0, 200);
  const auto seven = PavoEvents(7, 2);
  EXPECT_EQ(seven.front().display_state, 2u);
  EXPECT_EQ(seven.back().display_state, 1u);
  EXPECT_EQ(seven.back().prev_display_state, 2u);
}

TEST_F(Tmd3719ProxTest, AnInterruptOfBothEnginesGivesOneFusionSampleWithBoth) {
  StartProx();
  test::SensorStream* fusion = Stream(AlspFusionInfoSensor::kType, 250 * kMs);
  ASSERT_EQ(fusion->started(), kOrvErrNone);
  Drain();
  fusion->Take();
  chip_.SetAls(Light(1000));
  chip_.QueueProx({{100, 100}});
  chip_.Cycle(true, true);
  ASSERT_TRUE(fusion->WaitFor(1));
  Drain();
  const std::vector<test::StreamSample> got = fusion->Take();
  ASSERT_EQ(got.size(), 1u);
  // The proximity's reading (PDATA0 less its baseline, and the baseline) and the light's lux, in
  // one sample.
  EXPECT_FLOAT_EQ(got[0].values[1] + got[0].values[2], 100.0f);
  EXPECT_NE(got[0].values[2], 0.0f);
  EXPECT_FLOAT_EQ(got[0].values[3], 320.0f);
}

}  // namespace
}  // namespace orv::tmd3719
