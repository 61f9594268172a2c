// The TMD3719 driver's own behaviour against the simulated chip, beyond the generic driver test:
// the unit conversions and the lux filter as tables, the clients' chip start and stop with their
// pavo events, the internal client on the AP's power, the temperature, the registry's order of
// precedence, the display's timing, the health check, the offset calibration and the live
// changes. The light and proximity cycles have files of their own.
#include <gtest/gtest.h>

#include "tests/drivers/light/tmd3719_test_env.h"

namespace orv::tmd3719 {
namespace {

// ---- Pure pieces ----

TEST(Tmd3719ConversionsTest, FrontEndCodesVsyncAndThresholds) {
  struct Vcsel {
    float ma;
    uint8_t pcfg2, pcfg3;
  } const vcsel[] = {{0, 0x00, 0x00}, {-3, 0x00, 0x00}, {5.0f, 0x55, 0x54}, {10.0f, 0xF5, 0x54}, {20.0f, 0xF5, 0x54}};
  for (const Vcsel& c : vcsel) {
    RegVal1 out[2];
    VcselMaToPcfg23(c.ma, out);
    EXPECT_EQ(out[0], c.pcfg2) << c.ma;
    EXPECT_EQ(out[1], c.pcfg3) << c.ma;
  }
  const std::pair<uint16_t, uint8_t> pulses[] = {{0, 0},  {7, 0},   {8, 1},   {15, 1},  {16, 2},  {63, 3},
                                                 {64, 4}, {255, 5}, {256, 6}, {511, 6}, {512, 7}, {1000, 7}};
  for (auto [us, len] : pulses) {
    EXPECT_EQ(PpulseUsToLen(us), len) << us;
  }
  const std::pair<uint8_t, uint8_t> gains[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {200, 3}};
  for (auto [factor, code] : gains) {
    EXPECT_EQ(PgainFromFactor(factor), code) << int{factor};
  }
  const std::pair<uint32_t, uint8_t> vsync[] = {{0, 0}, {28, 0}, {60, 16}, {120, 46}, {154, 63}, {240, 63}};
  for (auto [hz, reg] : vsync) {
    EXPECT_EQ(VsyncCfg1For(hz), reg) << hz;
  }
  EXPECT_EQ(SaturationFor(25'000'000), 9216u * 4 + 4);
  EXPECT_EQ(AstepFor(25'000'000), 9215);
  EXPECT_EQ(AstepFor(0), 0);
  EXPECT_EQ(NsToSteps(1'000'000'000), NsToSteps(177'775'056));
  // Thresholds: in range unchanged (halves away from zero), scales of 0, negative or tiny clamped.
  struct Thr {
    float baseline, offset, threshold, scale;
    uint16_t value;
    bool clamped;
  } const thr[] = {
      {100, 0, 200, 1.0f, 300, false},   {100, 0, 200, 2.0f, 150, false}, {0, 0, 5, 2.0f, 3, false},
      {100, 0, 200, 0.0f, 0xFFFF, true}, {100, 0, 200, -1.0f, 0, true},   {100, 0, 200, 1e-6f, 0xFFFF, true},
      {0, 0, 0, 0.0f, 0xFFFF, true},
  };
  for (const Thr& c : thr) {
    bool clamped = false;
    EXPECT_EQ(ThresholdValue(c.baseline, c.offset, c.threshold, c.scale, &clamped), c.value) << c.scale;
    EXPECT_EQ(clamped, c.clamped) << c.scale;
  }
}

TEST(Tmd3719LuxFilterTest, WindowsAreCheckedAndEqualWindowsStillMove) {
  struct Case {
    uint8_t fast, slow;
    std::vector<float> in;
    std::vector<float> fast_out, slow_out;
  } const cases[] = {
      // Fast 2 of slow 4.
      {2, 4, {4, 8, 12, 16, 20, 24}, {4, 6, 10, 14, 18, 22}, {4, 6, 8, 10, 14, 18}},
      // Equal windows follow the values (the slot written is not the one subtracted).
      {3, 3, {3, 6, 9, 12, 15}, {3, 4.5f, 6, 9, 12}, {3, 4.5f, 6, 9, 12}},
      // A fast window of 0, or one wider than the slow one, is clamped.
      {0, 2, {2, 4, 6}, {2, 4, 6}, {2, 3, 5}},
      {9, 2, {2, 4, 6}, {2, 3, 5}, {2, 3, 5}},
  };
  for (const Case& c : cases) {
    LuxFilter filter;
    test::LogCapture log;
    filter.SetWindows(c.fast, c.slow, 3, 3, "X: ");
    EXPECT_EQ(log.CountContaining("Lux filter windows"), c.fast == 0 || c.fast > c.slow ? 1 : 0);
    for (size_t i = 0; i < c.in.size(); i++) {
      float fast = 0;
      float slow = 0;
      filter.Filter(c.in[i], false, &fast, &slow);
      EXPECT_FLOAT_EQ(fast, c.fast_out[i]) << int{c.fast} << "/" << int{c.slow} << " #" << i;
      EXPECT_FLOAT_EQ(slow, c.slow_out[i]) << int{c.fast} << "/" << int{c.slow} << " #" << i;
    }
  }
  // Doze windows (raised to 3) only where both normal windows are as wide.
  LuxFilter filter;
  filter.SetWindows(3, 4, 1, 1, "X: ");
  float fast = 0;
  float slow = 0;
  for (float x : {3.0f, 6.0f, 9.0f, 12.0f}) {
    filter.Filter(x, true, &fast, &slow);
  }
  EXPECT_FLOAT_EQ(fast, 9.0f);
  EXPECT_FLOAT_EQ(slow, 9.0f);
}

TEST(Tmd3719LumaTableTest, TheFirstRowAtLeastTheLumaOrTheLastWithAWarning) {
  BurstDelayByLumaTable table;
  EXPECT_EQ(table.GetBurstDelay(10), 0xFFFFFFFFu);
  table.row_count = 1;
  table.burst_delay[0] = 33;
  EXPECT_EQ(table.GetBurstDelay(1000), 33u);
  table = {2, {10, 50}, {40, 60}};
  test::LogCapture log;
  EXPECT_EQ(table.GetBurstDelay(5), 40u);
  EXPECT_EQ(table.GetBurstDelay(37), 60u);
  EXPECT_EQ(log.Lines().size(), 0u);
  EXPECT_EQ(table.GetBurstDelay(60), 60u);
  EXPECT_TRUE(log.Contains("TMD3719: Can't find luma (60) in table. Use default burst_delay."));
}

// The reporter's last reported lux set by hand.
class LuxReporter : public OnChangeLuxSampleReporter {
 public:
  void Last(float lux) {
    has_last_reported_ = true;
    last_reported_.values[0] = lux;
  }
};

TEST(Tmd3719OnChangeTest, ALuxIsReportedWhenItAndItsSlowAverageLeaveTheBand) {
  struct Case {
    float last, lux, slow, status;
    bool report;
  } const cases[] = {
      {100, 107, 107, 1, false}, {100, 108, 108, 1, true}, {100, 108, 107, 1, false}, {100, 92, 92, 1, true},
      {4, 8.9f, 8.9f, 0, false}, {4, 9.1f, 9.1f, 0, true}, {3, 0, 0, 1, true},        {0, 0.4f, 0.4f, 1, false},
  };
  for (const Case& c : cases) {
    LuxReporter r;
    r.Last(c.last);
    float v[Sample::kValues] = {};
    v[0] = c.lux;
    v[10] = c.slow;
    v[12] = c.status;
    EXPECT_EQ(r.IsChangeEvent(v, Sample::kValues), c.report) << c.last << " -> " << c.lux;
    EXPECT_FALSE(r.IsChangeEvent(v, 3));
  }
  LuxReporter first;
  float v[Sample::kValues] = {};
  EXPECT_TRUE(first.IsChangeEvent(v, 1));
}

TEST_F(Tmd3719DeviceTest, TheFirstProximityClientConfiguresTheChipAndTheLastStopTurnsItOff) {
  ListenPavo();
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  Drain();
  const auto smux = chip_.Smux();
  EXPECT_EQ(std::vector<uint8_t>(smux.begin(), smux.end()),
            (std::vector<uint8_t>{0x70, 0x77, 0x77, 0x60, 0x66, 0x00, 0x00}));
  EXPECT_EQ(chip_.Peek(Sim::kRegMeasMode0), 0x4F);
  EXPECT_EQ(chip_.Peek(Sim::kRegBank), 0x20);
  EXPECT_EQ(chip_.Peek(Sim::kRegSmuxChain), 0xA0);
  EXPECT_EQ(chip_.Peek(Sim::kRegOscCal), 0x12);
  EXPECT_EQ(chip_.Peek(Sim::kRegAutoZero), 1);
  EXPECT_EQ(chip_.Peek(Sim::kRegCfg8), 0x82);
  EXPECT_EQ(chip_.Peek(Sim::kRegIntEnab), 0x1A);
  EXPECT_EQ(chip_.Peek(Sim::kRegTriggerMode), 0x55);
  EXPECT_EQ(chip_.Peek(Sim::kRegPtime), 3);
  EXPECT_EQ(chip_.Peek(Sim::kRegPcfg2), 0x55);
  EXPECT_EQ(chip_.Peek(Sim::kRegPcfg3), 0x54);
  EXPECT_EQ(chip_.Peek(Sim::kRegPgain), 2 | 2 << 2);
  EXPECT_EQ(chip_.Peek(Sim::kRegPulses), 15);
  EXPECT_EQ(chip_.Peek(Sim::kRegPcfg7) & 7, 3);
  // The SMUX command, then off, then the engines: proximity with the light beside it.
  const std::vector<uint8_t> enables = TakeEnables();
  ASSERT_GE(enables.size(), 3u);
  EXPECT_EQ(enables[0], 0x03);
  EXPECT_EQ(enables[1], 0x00);
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x19);
  const auto started = PavoEvents(2, 1);
  // -1.0 four times: the corrected values are scale x -1 - -1.
  EXPECT_EQ(started[0].pdata0, 0.0f);
  EXPECT_EQ(started[0].pdata1, 0.0f);
  EXPECT_EQ(started[0].baseline0, -1.0f);
  EXPECT_EQ(started[0].baseline1, -1.0f);
  EXPECT_EQ(started[0].prox_state, 0u);  // Unknown
  EXPECT_EQ(started[0].display_state, 1u);
  EXPECT_EQ(started[0].prox_power_mode, 1u);
  // A light client beside it, then proximity stops: the light keeps running.
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  prox->Stop();
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x11);
  const auto stopped = PavoEvents(2, 2);
  EXPECT_EQ(stopped[1].prox_state, 1u);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.prox_clients(), 0);
    EXPECT_EQ(d.als_clients(), 1);
  });
  als->Stop();
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0);
}

TEST_F(Tmd3719DeviceTest, TheAPsPowerStopsAndRestartsOnlyTheInternalClient) {
  AddDevice("start_als_on_ap_power_on=1\n");
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] {
    bool internal = true;
    OnDevice([&](Device& d) { internal = d.internal_client(); });
    return !internal;
  }));
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] {
    bool internal = false;
    OnDevice([&](Device& d) { internal = d.internal_client(); });
    return internal;
  }));
  OnDevice([](Device& d) {
    EXPECT_EQ(d.als_clients(), 1);
    EXPECT_EQ(d.prox_clients(), 0);
  });
  // The real client leaves; the internal one keeps the light on.
  als->Stop();
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable) & 0x10, 0x10);
}

TEST_F(Tmd3719DeviceTest, TheTemperatureOfARawValueAndNoSampleWhenItsReadFails) {
  AddDevice();
  chip_.SetTemperatureRaw(0);
  test::SensorStream* temp = Stream(TemperatureSensor::kType, 250 * kMs);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  Poll(Device::kTemperature, Now());
  ASSERT_TRUE(temp->WaitFor(1));
  EXPECT_FLOAT_EQ(temp->Take()[0].value, 292.5f);
  chip_.SetTemperatureRaw(352);
  Poll(Device::kTemperature, Now());
  ASSERT_TRUE(temp->WaitFor(1));
  EXPECT_NEAR(temp->Take().back().value, 292.5 - 352 * 0.732421875, 1e-3);
  // The chip back as it was: bank, selection and ENABLE restored.
  EXPECT_EQ(chip_.Peek(Sim::kRegBank), 0x20);
  EXPECT_EQ(chip_.Peek(Sim::kRegTempSel), 0xD4);
  // A failed read: no sample, and the restore writes still run.
  temp->Stop();
  test::SensorStream* again = Stream(TemperatureSensor::kType, 1000 * kMs);
  Drain();
  chip_.FailRegister(Sim::kRegRam, 1, kOrvErrIo);
  chip_.ClearEnableWrites();
  Poll(Device::kTemperature, Now());
  EXPECT_EQ(chip_.Peek(Sim::kRegTempSel), 0xD4);
  EXPECT_EQ(chip_.Peek(Sim::kRegBank), 0x20);
  const std::vector<uint8_t> enables = TakeEnables();
  ASSERT_EQ(enables.size(), 4u);
  EXPECT_EQ(enables.back(), 0);
  Drain();
  EXPECT_EQ(again->Count(), 0u);
}

// Each write of the proximity's start after its thresholds in turn fails beside a running light:
// its line, the start fails, and the light runs on.
TEST_F(Tmd3719DeviceTest, AProximityStartWriteThatFailsLogsItsLineAndLeavesTheLightRunning) {
  AddDevice();
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  Drain();
  const uint8_t running = chip_.Peek(Sim::kRegEnable);
  const struct {
    uint8_t reg;
    const char* line;
  } cases[] = {
      {Sim::kRegPtime, "Failed to set PTIME."},
      {Sim::kRegPcfg1, "Failed to set multiple proximity parameters."},
      {Sim::kRegPcfg7, "Failed to set proximity pulse length."},
      {Sim::kRegPers, "Failed to clear PPERS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
    EXPECT_NE(prox->started(), kOrvErrNone);
    EXPECT_EQ(log.Count("TMD3719: " + std::string(c.line) + " (14)"), 1);
    prox->Stop();
    Drain();
    EXPECT_EQ(chip_.Peek(Sim::kRegEnable), running);
    OnDevice([](Device& d) { EXPECT_EQ(d.prox_clients(), 0); });
  }
}

// The measurement checks none of its writes: with each failing in turn, every other write and
// the read go out in their order, and nothing is logged.
TEST_F(Tmd3719DeviceTest, EachTemperatureWriteThatFailsLeavesTheOthersInTheirOrder) {
  // Only the test's polls run.
  compat::SetClockNs(static_cast<int64_t>(Now()));
  compat::SetTimersOnClock(true);
  AddDevice();
  test::SensorStream* temp = Stream(TemperatureSensor::kType, 250 * kMs);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  Drain();
  // The writes, and the read of the RAM window (its register alone) after the sixth.
  const std::vector<std::vector<uint8_t>> whole = {
      {Sim::kRegTemp, 1},       {Sim::kRegTempSel, 0xD5}, {Sim::kRegEnable, 0}, {Sim::kRegEnable, 0x01},
      {Sim::kRegCalib, 2},      {Sim::kRegBank, 0},       {Sim::kRegRam},       {Sim::kRegBank, 0x20, 0x00},
      {Sim::kRegTempSel, 0xD4}, {Sim::kRegEnable, 0},     {Sim::kRegEnable, 0}};
  for (size_t k = 0; k < whole.size(); k++) {
    if (whole[k].size() == 1) {
      continue;  // the read: its failure is the other test's
    }
    SCOPED_TRACE(k);
    // The accesses of the failing write's register that pass before it.
    const auto before =
        static_cast<uint32_t>(std::count_if(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k),
                                            [&](const std::vector<uint8_t>& w) { return w[0] == whole[k][0]; }));
    test::LogCapture log;
    chip_.ClearLog();
    chip_.FailRegister(whole[k][0], 1, kOrvErrIo, before);
    Poll(Device::kTemperature, Now());
    std::vector<std::vector<uint8_t>> done;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      if (e.result == kOrvErrNone && !e.tx.empty()) {
        done.push_back(e.tx);
      }
    }
    std::vector<std::vector<uint8_t>> expected = whole;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(done, expected);
    EXPECT_EQ(log.CountContaining("TMD3719: "), 0);
  }
}

TEST_F(Tmd3719DeviceTest, RequiredChildrenAndPropertiesAndAPanelsOverrides) {
  struct Case {
    const char* name;
    std::string als, prox;
    size_t sensors;
  } const cases[] = {
      {"complete", kAls, kProx, 5},
      {"no vcsel_ma", kAls, std::string(kProx).substr(std::string(kProx).find('\n') + 1), 0},
      {"no max_lux", std::string(kAls).substr(0, std::string(kAls).find("max_lux")), kProx, 0},
      {"6/5 rows", std::string(kAls) + "itime_table_brightness=1 2 3 4 5 6\nitime_table=1 2 3 4 5\n", kProx, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDevice("", c.als, c.prox);
    EXPECT_EQ(test::ListedCount("TMD3719 Proximity") + test::ListedCount("TMD3719 Ambient Light") +
                  test::ListedCount("TMD3719 Ambient Light Raw") + test::ListedCount("TMD3719 Temperature") +
                  test::ListedCount("ALSP Fusion Info"),
              c.sensors);
    RemoveChild("/dev/tmd3719/0");
  }
  // No "als" child at all.
  AddTree("/dev/tmd3719", "0", {{"", std::string(kBus)}, {"prox", kProx}});
  EXPECT_EQ(test::ListedCount("TMD3719 Proximity"), 0u);
  RemoveChild("/dev/tmd3719/0");
  // A panel child overrides; its "als" without "prox" keeps the device's proximity values.
  LoadScript("+/dev/display_info/0\npanel_name=boe\npanel_max_rr=60\n");
  AddDevice("", kAls, kProx,
            {{"boe", "sync_delay_ns=3000000\n"}, {"boe/als", "lux_scale=2\nitime_table=40000000 20000000\n"}});
  OnDevice([](Device& d) {
    EXPECT_EQ(d.lux_scale(), 2.0f);
    EXPECT_EQ(d.vcsel_ma(), 5.0f);
    EXPECT_EQ(d.configured_sync_delay_ns(), 3'000'000u);
    EXPECT_EQ(d.params(Device::kNormal).skip_count, 3);
    EXPECT_EQ(d.als_min_delay_ns(), 1'000'000'000 / 60);
    EXPECT_EQ(d.prox_min_delay_ns(), 2'000'000'000 / 60);
  });
  RemoveChild("/dev/tmd3719/0");
  // A panel's "prox" with one value: nothing else is required.
  AddDevice("", kAls, kProx, {{"boe", ""}, {"boe/prox", "skip_count=9\n"}});
  OnDevice([](Device& d) {
    EXPECT_EQ(d.params(Device::kNormal).skip_count, 9);
    EXPECT_EQ(d.params(Device::kNormal).pulse_len_us, 32);
  });
}

TEST_F(Tmd3719DeviceTest, AFactoryBaselinePairGivesABaselineAndValidDataOnly) {
  // is_fac_cal: valid whatever the panel says.
  AddTree("/fac_cal/dev/tmd3719", "0", {{"prox", "hp_pdata0_baseline=40\nhp_pdata1_baseline=44\nvcsel_ma=7\n"}});
  AddDevice("is_fac_cal=1\n");
  OnDevice([](Device& d) {
    EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kValid);
    EXPECT_EQ(d.last_calibration_ns(), 1u);
    EXPECT_EQ(d.baseline_mode(), Device::kHighPower);
    EXPECT_EQ(d.params(Device::kHighPower).baseline[1], 44.0f);
    EXPECT_EQ(d.params(Device::kHighPower).factory_baseline[0], 40.0f);
    EXPECT_EQ(d.vcsel_ma(), 7.0f);
  });
  RemoveChild("/dev/tmd3719/0");
  // An original panel whose serial differs from the factory's: valid, with a warning; a panel that
  // is not original: nothing applied.
  LoadScript("+/dev/display_info/0\npanel_serial=AAA\npanel_is_original=1\n");
  LoadScript("+/fac_cal/dev/tmd3719/0/als\npanel_serial=BBB\nlux_scale=3\n");
  {
    test::LogCapture log;
    AddDevice();
    EXPECT_TRUE(log.Contains("TMD3719: Panel is original but serial(cur:AAA, fac:BBB) don't match."));
  }
  OnDevice([](Device& d) {
    EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kValid);
    EXPECT_EQ(d.lux_scale(), 3.0f);
  });
  // Valid factory data follow their live changes.
  Live("/fac_cal/dev/tmd3719/0/als", "lux_scale", "4");
  OnDevice([](Device& d) { EXPECT_EQ(d.lux_scale(), 4.0f); });
  RemoveChild("/dev/tmd3719/0");
  LoadScript("+/dev/display_info/0\npanel_is_original=0\n");
  AddDevice();
  OnDevice([](Device& d) {
    EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kInvalid);
    EXPECT_EQ(d.lux_scale(), 1.0f);
    EXPECT_EQ(d.last_calibration_ns(), 0u);
  });
}

TEST_F(Tmd3719DeviceTest, ALiveFactoryChangeReachesItsHandlerWhateverTheValidity) {
  const struct {
    const char* panel;
    bool factory_first;
    OrvLightFacCalValidity validity;
    float lux_scale;
    bool skipped;
  } cases[] = {
      {"panel_serial=BBB\npanel_is_original=1\n", true, OrvLightFacCalValidity::kValid, 4.0f, false},
      {"panel_serial=BBB\npanel_is_original=0\n", true, OrvLightFacCalValidity::kInvalid, 1.0f, true},
      {"panel_serial=BBB\npanel_is_original=1\n", false, OrvLightFacCalValidity::kValid, 4.0f, false},
      {"panel_serial=BBB\npanel_is_original=0\n", false, OrvLightFacCalValidity::kInvalid, 1.0f, true},
      {"panel_is_original=0\n", true, OrvLightFacCalValidity::kInvalid, 1.0f, true},
  };
  for (const auto& c : cases) {
    LoadScript((std::string("+/dev/display_info/0\n") + c.panel).c_str());
    if (c.factory_first) {
      LoadScript("+/fac_cal/dev/tmd3719/0/als\npanel_serial=BBB\nlux_scale=3\n");
      AddDevice();
    } else {
      AddDevice();
      LoadScript("+/fac_cal/dev/tmd3719/0/als\npanel_serial=BBB\nlux_scale=3\n");
      Drain();
    }
    OnDevice([&](Device& d) { EXPECT_EQ(d.validity(), c.validity) << c.panel; });
    test::LogCapture log;
    Live("/fac_cal/dev/tmd3719/0/als", "lux_scale", "4");
    EXPECT_EQ(log.Contains("TMD3719: Skip fac_cal node event, validity: 0!"), c.skipped) << c.panel;
    OnDevice([&](Device& d) { EXPECT_EQ(d.lux_scale(), c.lux_scale) << c.panel; });
    RemoveChild("/dev/tmd3719/0");
    RemoveChild("/fac_cal/dev/tmd3719/0");
  }
}

// ---- Display timing ----

TEST_F(Tmd3719DeviceTest, VsyncBurstDelayAndTheSyncDelaysRotation) {
  AddDevice("anti_aliasing=1\nsync_delay_ns=1000000\nsync_delay_2_ns=1000000\n",
            std::string(kAls) + "EM_cycle_count_60Hz=6\n");
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  struct Vs {
    uint32_t status, refresh;
    uint8_t reg;
  } const vs[] = {{0, 60, 0}, {1, 60, 16}, {1, 120, 46}, {1, 160, 63}};
  for (const Vs& v : vs) {
    Display(v.status, 500, v.refresh, 120);
    EXPECT_EQ(chip_.Peek(Sim::kRegVsyncCfg1) & 0x3F, v.reg) << v.refresh;
  }
  // At 60 Hz with six emission cycles the sync delay rotates by 2,777,777 ns and comes back.
  Display(1, 500, 60, 120);
  OnDevice([](Device& d) { EXPECT_EQ(d.rotation_mode(), 1u); });
  std::vector<uint32_t> delays;
  for (int i = 0; i < 4; i++) {
    Poll(Device::kAmbientLight, Now());
    OnDevice([&](Device& d) {
      delays.push_back(d.current_sync_delay_ns());
      // The cycle across the change is skipped: run it.
      d.Poll(Device::kAmbientLight, Now());
    });
  }
  EXPECT_EQ(delays,
            (std::vector<uint32_t>{1'000'000 + 2'777'777, 1'000'000 + 5'555'554, 1'000'000, 1'000'000 + 2'777'777}));
}

TEST_F(Tmd3719DeviceTest, BurstDelaysByRateAndLumaAndTheDelayOverride) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  struct Case {
    uint32_t status, refresh, op;
    float luma;
    uint8_t burst;
  } const cases[] = {
      // Each a change that recomputes the settings (status or rate; a luma alone does not).
      {2, 60, 120, 0, 10},  {1, 30, 120, 0, 20},  {1, 60, 120, 5, 40},  {1, 90, 120, 0, 30},
      {1, 60, 120, 37, 60}, {1, 120, 120, 0, 50}, {1, 60, 120, 80, 60},
  };
  for (const Case& c : cases) {
    Display(c.status, 500, c.refresh, c.op, c.luma);
    EXPECT_EQ(chip_.Peek(Sim::kRegVsyncCfg2), c.burst) << c.refresh << " " << c.luma;
  }
  Live("/dev/tmd3719/0/prox", "delay", "0");
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegVsyncCfg2), 0);
}

TEST_F(Tmd3719DeviceTest, InterlacingAlternatesTheEngines) {
  AddDevice("is_fac_cal=0\n");
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(als->started(), kOrvErrNone);
  Display(1, 500, 60, 120);
  TakeEnables();
  Poll(Device::kAmbientLight, Now());
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x09);
  Poll(Device::kProximity, Now());
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x11);
  for (uint8_t e : TakeEnables()) {
    EXPECT_NE(e & 0x18, 0x18) << int{e};
  }
  // Interlacing off: both together.
  Live("/dev/tmd3719/0", "interlacing", "0");
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x19);
}

// ---- Health ----

TEST_F(Tmd3719DeviceTest, TheWatchdogRepairsTheChipAndCountsIt) {
  // The watchdog's own timer on the stopped clock: only the test's ticks run.
  compat::SetClockNs(static_cast<int64_t>(Now()));
  compat::SetTimersOnClock(true);
  AddDevice();
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  Drain();
  // A quiet tick: nothing rewritten, the flags cleared.
  TakeEnables();
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  EXPECT_TRUE(TakeEnables().empty());
  // An ASTEP overwritten behind the driver's back.
  const uint8_t astep = chip_.Peek(Sim::kRegAstep);
  chip_.Poke(Sim::kRegAstep, static_cast<uint8_t>(astep + 1));
  Poll(Device::kAmbientLight, Now());  // activity
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(chip_.Peek(Sim::kRegAstep), astep);
  OnDevice([](Device& d) { EXPECT_EQ(d.stat(4), 1u); });
  EXPECT_EQ(test::ReadValue("tmd3719_stats", 0, "astep_check_failed"), "1");
  const std::vector<uint8_t> enables = TakeEnables();
  ASSERT_GE(enables.size(), 2u);
  EXPECT_EQ(enables[enables.size() - 2], 0x10);
  EXPECT_EQ(enables.back(), 0x11);
  // A light engine that measured nothing since the last tick is stuck.
  OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(test::ReadValue("tmd3719_stats", 0, "light_stuck"), "1");
}

TEST_F(Tmd3719DeviceTest, AStatusRaisedAgainIsClearedWithinThreeAttempts) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  Drain();
  chip_.RaiseAgainAfterClear(Sim::kStatusProx, 2);
  const uint64_t reads = chip_.ProxReads();
  chip_.Cycle(false, true);
  RaiseLine(kLine, Now() | (kOrvTimestampUnitNs << kOrvTimestampUnitShift));
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.ProxReads() > reads; }));
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegStatus), 0);
  test::LogCapture log;
  chip_.RaiseAgainAfterClear(Sim::kStatusProx, 5);
  chip_.Cycle(false, true);
  RaiseLine(kLine, Now() | (kOrvTimestampUnitNs << kOrvTimestampUnitShift));
  ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining("TMD3719: Failed to clear STATUS (status:") == 1; }));
}

// ---- Offset calibration ----

TEST_F(Tmd3719DeviceTest, AnOffsetCalibrationEndsByInterruptByTheTimeoutsReadOrNever) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  Drain();
  struct Case {
    const char* name;
    uint32_t reads;  // 0: never
    bool by_line;
    bool timed_out;
  } const cases[] = {{"interrupt", 1, true, false}, {"timeout's read", 1, false, false}, {"never", 0, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.SetOffsetCalibration(c.reads, 0x0102, 0x0304);
    test::LogCapture log;
    Live("/dev/tmd3719/0/prox", "trigger_poffset", "1");
    Drain();
    OnDevice([](Device& d) { EXPECT_TRUE(d.poffset_calibrating()); });
    EXPECT_EQ(chip_.Peek(Sim::kRegEnable), 0x01);
    if (c.by_line) {
      RaiseLine(kLine, Now() | (kOrvTimestampUnitNs << kOrvTimestampUnitShift));
      ASSERT_TRUE(test::WaitUntil([&] {
        bool running = true;
        OnDevice([&](Device& d) { running = d.poffset_calibrating(); });
        return !running;
      }));
    } else {
      OnDevice([](Device& d) { d.OnPoffsetTimeout(); });
    }
    OnDevice([](Device& d) { EXPECT_FALSE(d.poffset_calibrating()); });
    EXPECT_EQ(log.Contains("TMD3719: POFFSET calibration timed out."), c.timed_out);
    EXPECT_EQ(log.Contains("TMD3719: POFFSET0 = 0x0102"), !c.timed_out);
    EXPECT_EQ(chip_.Peek(Sim::kRegEnable) & 0x09, 0x09);
    Node("/dev/tmd3719/0/prox")->RemoveProp("trigger_poffset");
    Drain();
    chip_.Poke(Sim::kRegCalibStat, 0);
    chip_.Poke(Sim::kRegStatus, 0);
  }
}

// ---- Live changes ----

TEST_F(Tmd3719DeviceTest, LiveChangesWriteTheChipAndKeepTheirState) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(als->started(), kOrvErrNone);
  Drain();
  struct Case {
    const char* node;
    const char* prop;
    const char* value;
    uint8_t reg;
    uint8_t expected;
  } const cases[] = {
      {"prox", "pulse_count", "300", Sim::kRegPulses, 255},
      {"prox", "skip_count", "7", Sim::kRegPtime, 7},
      {"prox", "gain0", "8", Sim::kRegPgain, 3 | 2 << 2},
      {"prox", "vcsel_ma", "10", Sim::kRegPcfg2, 0xF5},
      {"prox", "poffset1", "-2", Sim::kRegPoffset1, 0xFE},
      {"prox", "hxtalk", "1", Sim::kRegCfg3, 0x2F},
      {"prox", "delay", "77", Sim::kRegVsyncCfg2, 77},
      {"als", "gain_override", "20", Sim::kRegGains, 0xBB},
      {"", "trigger_override", "0", Sim::kRegTriggerMode, 0},
      {"", "vsync_freq_override", "200", Sim::kRegVsyncCfg1, 63},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/dev/tmd3719/0") + (c.node[0] != '\0' ? "/" : "") + c.node;
    ASSERT_EQ(Node(path.c_str())->SetProp(c.prop, c.value, true), kOrvErrNone);
    Drain();
    EXPECT_EQ(chip_.Peek(c.reg), c.expected) << c.prop;
    // The engines come back as they were.
    EXPECT_EQ(chip_.Peek(Sim::kRegEnable) & 0x19, 0x19) << c.prop;
  }
  // A fixed integration time is held to what ASTEP can give: its ends, never a wrapped step count
  // (the top, in whole ns, falls just short of 65,535 steps).
  const struct Override {
    const char* value;
    float us;
    uint16_t astep;
  } overrides[] = {{"1.0", 2.7126736f, 0}, {"200000", 177'775.06f, 65'533}, {"177775.06", 177'775.06f, 65'533}};
  for (const Override& o : overrides) {
    SCOPED_TRACE(o.value);
    Live("/dev/tmd3719/0/als", "astep_us_override", o.value);
    OnDevice([&](Device& d) { EXPECT_EQ(d.itime_ns(), static_cast<uint64_t>(o.us * 1000.0)); });
    EXPECT_EQ(chip_.Peek(Sim::kRegAstep) | chip_.Peek(Sim::kRegAstep + 1) << 8, o.astep);
  }
  OnDevice([](Device& d) {
    EXPECT_EQ(d.params(Device::kNormal).skip_count, 7);
    EXPECT_EQ(d.vcsel_ma(), 10.0f);
  });
  // A threshold change waits for the next state; an engine is re-enabled after a failed write.
  const std::vector<uint16_t> before = {chip_.Peek(Sim::kRegPilt0)};
  ASSERT_EQ(Node("/dev/tmd3719/0/prox")->SetProp("pd0_near_threshold", "900", true), kOrvErrNone);
  Drain();
  EXPECT_EQ(std::vector<uint16_t>{chip_.Peek(Sim::kRegPilt0)}, before);
  chip_.FailRegister(Sim::kRegPtime, 1, kOrvErrIo);
  ASSERT_EQ(Node("/dev/tmd3719/0/prox")->SetProp("skip_count", "2", true), kOrvErrNone);
  Drain();
  EXPECT_EQ(chip_.Peek(Sim::kRegEnable) & 0x19, 0x19);
  // The factory node: a device-node vcsel_ma is ignored while the factory child holds one.
  LoadScript("+/dev/display_info/0\npanel_is_original=1\n");
  AddTree("/fac_cal/dev/tmd3719", "0", {{"prox", "vcsel_ma=3\n"}});
  Drain();
  ASSERT_EQ(Node("/dev/tmd3719/0/prox")->SetProp("vcsel_ma", "8", true), kOrvErrNone);
  Drain();
  OnDevice([](Device& d) { EXPECT_EQ(d.vcsel_ma(), 10.0f); });
}

TEST_F(Tmd3719DeviceTest, ALiveValueThatDoesNotParseLeavesTheOldOne) {
  AddDevice();
  struct Case {
    const char* node;
    const char* prop;
    const char* value;
    double (*get)(const Device& d);
    double expected;
  } const cases[] = {
      {"als", "lux_overwrite", "2", [](const Device& d) { return double{d.lux_overwrite()}; }, 2.0},
      {"als", "force_high_ir", "1", [](const Device& d) { return static_cast<double>(d.force_high_ir()); }, 1.0},
      {"prox", "dist_overwrite", "3", [](const Device& d) { return double{d.dist_overwrite()}; }, 3.0},
      {"", "anti_aliasing", "1", [](const Device& d) { return static_cast<double>(d.anti_aliasing()); }, 1.0},
      {"", "is_fac_cal", "1", [](const Device& d) { return static_cast<double>(d.is_fac_cal()); }, 1.0},
      {"", "interlacing", "0", [](const Device& d) { return static_cast<double>(d.interlacing()); }, 0.0},
      {"", "debug_enable", "1", [](const Device& d) { return static_cast<double>(d.debug_enable()); }, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prop);
    const std::string path = std::string("/dev/tmd3719/0") + (c.node[0] != '\0' ? "/" : "") + c.node;
    Live(path, c.prop, c.value);
    OnDevice([&](Device& d) { EXPECT_EQ(c.get(d), c.expected); });
    Live(path, c.prop, "cloudy");
    OnDevice([&](Device& d) { EXPECT_EQ(c.get(d), c.expected); });
  }
}

TEST_F(Tmd3719DeviceTest, ALiveGainRatioReachesItsChannelAndCodeOnly) {
  AddDevice();
  float before[4][6];
  OnDevice([&](Device& d) {
    for (size_t ch = 0; ch < 4; ch++) {
      for (uint8_t code = 6; code <= 11; code++) {
        before[ch][code - 6] = d.gain_ratio(ch, code);
      }
    }
  });
  // A ratio the chip has no slot for, one it has, and one that does not parse.
  Live("/dev/tmd3719/0/als", "green_gain12_ratio", "0.25");
  Live("/dev/tmd3719/0/als", "green_gain11_ratio", "0.25");
  Live("/dev/tmd3719/0/als", "clear_gain6_ratio", "steep");
  OnDevice([&](Device& d) {
    for (size_t ch = 0; ch < 4; ch++) {
      for (uint8_t code = 6; code <= 11; code++) {
        const float expected = ch == 2 && code == 11 ? 0.25f : before[ch][code - 6];
        EXPECT_EQ(d.gain_ratio(ch, code), expected) << "channel " << ch << ", code " << int{code};
      }
    }
  });
}

TEST_F(Tmd3719DeviceTest, StatisticsAndTheDumpReadWhileCyclesRun) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(als->started(), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)test::ReadValue("tmd3719_stats", 0, "light_stuck");
      (void)test::ReadValue("tmd3719_dump", 0, "dump_text");
    }
  });
  for (int i = 0; i < 50; i++) {
    Poll(i % 2 == 0 ? Device::kAmbientLight : Device::kProximity, Now());
    OnDevice([](Device& d) { d.OnWatchdogTimer(); });
  }
  stop = true;
  reader.join();
  const std::string dump = test::ReadValue("tmd3719_dump", 0, "dump_text");
  for (const char* line : {"anti_aliasing_mode = 0\n", "configured_sync_delay_nsec = 0\n", "lux_scale = 1.000000\n",
                           "dbv[2] = 100 1023\n", "itime[2] = 50000000 10000000\n", "burst_delay_aod = 10\n",
                           "luma[2] = 10 50\n", "burst_delay[2] = 40 60\n", "min_lux_false_near = 80.000000\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }
}

TEST_F(Tmd3719DeviceTest, TheDumpReadsTheFactorySerialWhileTheFactoryDataArrive) {
  AddDevice();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      (void)test::ReadValue("tmd3719_dump", 0, "dump_text");
    }
  });
  // The factory data come after the probe: the context reads their serial while the dump runs.
  LoadScript("+/fac_cal/dev/tmd3719/0/als\npanel_serial=BBB\n");
  EXPECT_TRUE(test::WaitUntil([] {
    return test::ReadValue("tmd3719_dump", 0, "dump_text").find("fac_cal_panel_serial = BBB\n") != std::string::npos;
  }));
  stop = true;
  reader.join();
}

TEST_F(Tmd3719DeviceTest, TheNodeRemovedMidCalibrationLeavesNoTimerRunning) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 100 * kMs);
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(als->started(), kOrvErrNone);
  // An offset calibration that never ends (its 100 ms timer) and a delayed integration time (200 ms).
  chip_.SetOffsetCalibration(0, 0, 0);
  Live("/dev/tmd3719/0/prox", "trigger_poffset", "1");
  Display(1, 500);
  Display(1, 50);
  OnDevice([](Device& d) {
    EXPECT_TRUE(d.poffset_calibrating());
    EXPECT_EQ(d.astep_state(), 1u);
  });
  RemoveChild("/dev/tmd3719/0");
  EXPECT_EQ(test::ListedCount("TMD3719 Proximity"), 0u);
  // Past both timers' expiry nothing calls the device that went.
  const uint64_t end = Now() + 400 * kMs;
  test::LogCapture log;
  EXPECT_TRUE(test::WaitUntil([&] { return Now() > end; }));
  EXPECT_EQ(log.CountContaining("POFFSET"), 0);
}

// Polled, a running proximity given a faster period by a second client ticks at it from the next
// tick: a tick queued under the old period re-arms nothing a whole old period later.
TEST_F(Tmd3719DeviceTest, APolledSensorTicksAtItsNewPeriodFromTheNextTick) {
  AddTree("/dev/tmd3719", "0", {{"", kBus}, {"als", kAls}, {"prox", kProx}});
  test::SensorStream* slow = Stream(ProximitySensor::kType, 1'000'000'000);
  ASSERT_EQ(slow->started(), kOrvErrNone);
  ASSERT_TRUE(slow->WaitFor(2));
  test::SensorStream* fast = Stream(ProximitySensor::kType, 40 * kMs);
  ASSERT_EQ(fast->started(), kOrvErrNone);
  ASSERT_TRUE(fast->WaitFor(12));
  std::vector<test::StreamSample> got = fast->Take();
  // Each gap near 40 ms; one of 1 s had a tick re-armed at the old period.
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_LT(got[i].timestamp_ns - got[i - 1].timestamp_ns, 500 * static_cast<uint64_t>(kMs)) << i;
  }
}

TEST_F(Tmd3719DeviceTest, APanelWithoutAMaximumRateGetsNoTimerFasterThanTheFloor) {
  LoadScript("+/dev/display_info/0\npanel_max_rr=0\n");
  test::LogCapture log;
  // Polled: no line.
  AddTree("/dev/tmd3719", "0", {{"", kBus}, {"als", kAls}, {"prox", kProx}});
  OnDevice([](Device& d) {
    EXPECT_EQ(d.als_min_delay_ns(), 0);
    EXPECT_EQ(d.prox_min_delay_ns(), 0);
  });
  test::SensorStream* prox = Stream(ProximitySensor::kType, 0);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_TRUE(prox->WaitFor(2));
  // The framework's own minimum or the polling floor, whichever is higher; a raise is logged.
  refcount::reffed_ptr<OrvSensor> sensor = Listed(ProximitySensor::kType);
  EXPECT_GE(sensor->hw_period_ns(), kOrvPollFloorNs);
  EXPECT_EQ(log.CountContaining("TMD3719: Polling \"TMD3719 Proximity\" every") > 0,
            sensor->period_ns() < kOrvPollFloorNs);
}

TEST_F(Tmd3719DeviceTest, TwoPolledLightSensorsEachKeepTheirOwnRate) {
  // Polled: no line. The ambient light and the raw light ask 20 Hz each, their ticks 10 ms apart
  // on the stopped clock. The light engine is read once a period and each sensor is handed one
  // sample a period, however the two ticks fall.
  compat::SetClockNs(static_cast<int64_t>(Now()));
  AddTree("/dev/tmd3719", "0", {{"", kBus}, {"als", kAls}, {"prox", kProx}});
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 50 * kMs);
  test::SensorStream* raw = Stream(AmbientLightRawSensor::kType, 50 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  const refcount::reffed_ptr<OrvSensor> sensors[] = {Listed(AmbientLightSensor::kType),
                                                     Listed(AmbientLightRawSensor::kType)};
  const char* const names[] = {"TMD3719 Ambient Light", "TMD3719 Ambient Light Raw"};
  uint64_t before[2];
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(sensors[i]->hw_period_ns(), 50 * kMs) << names[i];
  }
  // Past the light's first sample, which a start may hold back a period or two.
  test::TickPolledSensors({sensors[0].get(), sensors[1].get()}, 50 * kMs, 10 * kMs, 3);
  Drain();
  const uint64_t reads_before = chip_.AlsReads();
  for (size_t i = 0; i < 2; i++) {
    before[i] = test::StatNumber("sensor_stat", names[i], "sample_events");
  }
  constexpr size_t kPeriods = 20;
  test::TickPolledSensors({sensors[0].get(), sensors[1].get()}, 50 * kMs, 10 * kMs, kPeriods);

  EXPECT_EQ(chip_.AlsReads() - reads_before, kPeriods);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(test::StatNumber("sensor_stat", names[i], "sample_events") - before[i], kPeriods) << names[i];
    // No sample reached the framework twice.
    EXPECT_EQ(test::StatNumber("sensor_stat", names[i], "dropped_events"), 0u) << names[i];
  }
}

TEST_F(Tmd3719DeviceTest, APolledFusionSensorGivesOneSampleAPeriodWhateverTicksBetween) {
  // Polled: no line. The proximity reads twice in each of the fusion sensor's periods, and the
  // temperature ticks between the two reads on the stopped clock: the fusion sensor is handed
  // one sample on each tick of its own timer, never on the temperature's.
  compat::SetClockNs(static_cast<int64_t>(Now()));
  AddTree("/dev/tmd3719", "0", {{"", kBus}, {"als", kAls}, {"prox", kProx}});
  test::SensorStream* prox = Stream(ProximitySensor::kType, 50 * kMs);
  test::SensorStream* temp = Stream(TemperatureSensor::kType, 250 * kMs);
  test::SensorStream* fusion = Stream(AlspFusionInfoSensor::kType, 250 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  ASSERT_EQ(fusion->started(), kOrvErrNone);
  const refcount::reffed_ptr<OrvSensor> p = Listed(ProximitySensor::kType);
  const refcount::reffed_ptr<OrvSensor> t = Listed(TemperatureSensor::kType);
  const refcount::reffed_ptr<OrvSensor> f = Listed(AlspFusionInfoSensor::kType);
  const std::vector<OrvSensor*> ticks = {p.get(), t.get(), p.get(), f.get()};
  // Past the start's baseline readings.
  test::TickPolledSensors(ticks, 250 * kMs, 50 * kMs, 3);
  Drain();
  const uint64_t before = test::StatNumber("sensor_stat", "ALSP Fusion Info", "sample_events");
  constexpr size_t kPeriods = 8;
  test::TickPolledSensors(ticks, 250 * kMs, 50 * kMs, kPeriods);
  Drain();
  EXPECT_EQ(test::StatNumber("sensor_stat", "ALSP Fusion Info", "sample_events") - before, kPeriods);
}

}  // namespace
}  // namespace orv::tmd3719
