// The TCS3720 driver's own behaviour against the simulated chip, beyond the generic driver test:
// the identity check, the first client's chip start, FIFO drains on the interrupt line (lux, gain,
// saturation, persistence, thresholds, a failing read), the watchdog, the integration window and
// the start delay's rotation, the display's changes, the registry's order of precedence and its
// live changes, and the statistics read while interrupts run.
#include "drivers/light/tcs3720_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_tcs3720.h"
#include "tests/drivers/light/orv_ams_sync_live_props.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::tcs3720 {
namespace {

using Sim = OrvSimTcs3720;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr uint64_t kOffAtimeNs = 25'009'496;  // the display-off window: ATIME 8, in single precision

// The "als" child every device here has: lux_scale 0.25, clear and half the red counted, gain-9
// ratios 2 (clear) and 3 (red), a table of two rows and small filter windows.
constexpr char kAls[] =
    "lux_scale=0.25\nc_coef=1\nr_coef=0.5\ng_coef=0\nb_coef=0\nclear_gain9_ratio=2\nred_gain9_ratio=3\n"
    "clear_gain8_ratio=4\nitime_table_brightness=100 1023\nitime_table=3000000 2000000\nmax_gain_table=12 12\n"
    "fast_filter_size=2\nslow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\n";
constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n";

// Every channel but the clear one in the middle of the gain's range unless given.
Sim::Entry Words(uint16_t clear, uint16_t red = 6000, uint16_t green = 6000, uint16_t blue = 6000) {
  return {blue, green, red, clear};
}

// The lux of the fixture's configuration at gain 9 with the display off.
double OffLux(uint16_t clear, uint16_t red) {
  const double sum = clear / 4.0 * 1.0 * 2.0 + red / 4.0 * 0.5 * 3.0;
  return sum * 0.25e6 / static_cast<double>(kOffAtimeNs);
}

class Tcs3720DeviceTest : public test::DriverTest {
 protected:
  Tcs3720DeviceTest() : DriverTest({{&DeviceMgr::Init, &DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x29, &chip_);
    AddI2cChip("i2c5", 0x2A, &foreign_);
    AddI2cChip("i2c5", 0x2B, &silent_);
    ConnectLine(&chip_, kLine);
    // Only what a test pushes.
    chip_.MeasureInTime(false);
    silent_.SetSilent(true);
  }
  ~Tcs3720DeviceTest() override { compat::SetClockNs(-1); }  // a test may have stopped it

  // The chip's device "/dev/tcs3720/0" on the interrupt line with `extra` device properties.
  void AddDevice(const std::string& extra = "", const std::string& als = kAls, bool line = true) {
    AddTree("/dev/tcs3720", "0",
            {{"", std::string(kBus) + (line ? "intr_id=5\n" : "") + "start_delay_ns=1000000\n" + extra}, {"als", als}});
  }

  static refcount::reffed_ptr<OrvSensor> Als(uint32_t priority = 0) {
    return test::ListedSensor(AmbientLightSensor::kType, priority);
  }
  // Runs `fn` with the device on the driver's context.
  static void OnDevice(const std::function<void(AlspDevice&)>& fn, uint32_t priority = 0) {
    refcount::reffed_ptr<OrvSensor> sensor = Als(priority);
    ASSERT_TRUE(sensor);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      auto* device = static_cast<AlspDevice*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(device, nullptr);
      fn(*device);
    }));
  }
  // Everything posted to the driver's context so far has run.
  static void Drain() {
    OnDevice([](AlspDevice&) {});
  }
  static void Display(uint32_t status, uint32_t brightness, uint32_t refresh = 60, uint32_t op = 120,
                      float leakage = 0, uint8_t id = 0) {
    OrvDispInfoContent c{};
    c.display_id = id;
    c.status = status;
    c.brightness = brightness;
    c.refresh_rate = refresh;
    c.op_hz = static_cast<uint8_t>(op);
    c.leakage = leakage;
    refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), c), kOrvErrNone);
    Drain();
  }
  std::vector<std::string> Accesses() { return RegAccesses(chip_); }
  // The full samples a stream received (all 16 values).
  struct Full {
    std::vector<float> values;
    uint64_t time_ns;
  };
  static void Take(test::SensorStream* stream, size_t n, std::vector<Full>* out) {
    ASSERT_TRUE(stream->WaitFor(n));
    for (const test::StreamSample& s : stream->Take()) {
      out->push_back({{s.value, s.y, s.z}, s.timestamp_ns});
    }
  }
  // Every sample the continuous `stream` got: an entry pushed last marks the end, since samples
  // arrive in order.
  std::vector<test::StreamSample> TakeAll(test::SensorStream* stream) {
    Drain();
    chip_.Push({Words(4444, 4444, 4444, 4444)});
    std::vector<test::StreamSample> got;
    EXPECT_TRUE(test::WaitUntil([&] {
      for (const test::StreamSample& s : stream->Take()) {
        got.push_back(s);
      }
      return !got.empty() && got.back().y == 1111.0f;
    }));
    if (!got.empty()) {
      got.pop_back();
    }
    return got;
  }
  uint8_t Reg(uint8_t reg) { return chip_.Peek(reg); }
  uint16_t Reg16(uint8_t reg) { return static_cast<uint16_t>(chip_.Peek(reg) | chip_.Peek(reg + 1) << 8); }

  Sim chip_;
  Sim foreign_{{0x01, 0x82, 0x0C}};
  Sim silent_;
};

TEST_F(Tcs3720DeviceTest, TheIdentityIsThreeBytesAndTheProbeWritesNothing) {
  test::LogCapture log;
  AddDevice("priority=1\n");
  ASSERT_TRUE(Als(1));
  EXPECT_TRUE(log.Contains("TCS3720: Creating device."));
  EXPECT_TRUE(log.Contains("TCS3720: Verified ID 0x0b8201."));
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"R91"}));
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "0");
  struct Case {
    const char* name;
    const char* addr;
    const char* line;
  } const cases[] = {
      {"foreign", "0x2A", "TCS3720: Unexpected ID 0x0c8201 != 0x0b8201."},
      {"silent", "0x2B", "TCS3720: Failed to read ID registers. (14)"},
      {"absent", "0x2C", "TCS3720: Failed to read ID registers. (14)"},
  };
  for (const Case& c : cases) {
    AddTree("/dev/tcs3720", c.name,
            {{"", std::string("bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=") + c.addr + "\npriority=7\n"},
             {"als", kAls}});
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_FALSE(Als(7)) << c.name;
  }
  EXPECT_EQ(test::ListedCount("TCS3720 Ambient Light"), 1u);
}

TEST_F(Tcs3720DeviceTest, TheFirstClientConfiguresEnablesAndStartsTheLightInOrderAndASecondOneNothing) {
  AddDevice();
  chip_.ClearLog();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(Accesses(), (std::vector<std::string>{
                            "W94 06", "WB0 01", "WD6 01", "WDD 10",  // configuration, interrupt enable
                            "WA2 FF", "WF1 04", "RF8", "RF1", "W84 FF FF 00 00",
                            // The display-off window: ASP1 0 (with the start delay it moves), ASP2 0,
                            // ATIME 8 (25 ms).
                            "WE2 00 00", "WE0 E1 02", "WE4 00 00", "WE6 08",
                            "W95 99 99",  // every gain 9
                            "WE0 E1 02",  // 1 ms
                            "W80 03",
                        }));
  EXPECT_EQ(gpio_->Attached(kLine), 1);
  // A second client at another period: the chip runs on as it is.
  chip_.ClearLog();
  test::SensorStream* second = Stream(AmbientLightSensor::kType, 10 * kMs);
  ASSERT_EQ(second->started(), kOrvErrNone);
  EXPECT_TRUE(Accesses().empty());
  second->Stop();
  EXPECT_TRUE(Accesses().empty());
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.client_count(), 1); });
  // The last stop: the light, then the chip off, and the line detached.
  stream->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return gpio_->Attached(kLine) == 0; }));
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"W80 01", "W80 00"}));
}

// The stop that follows a failed first start takes no client away: the count stays at 0 (it went
// round to 255, and the next start then ran nothing on the chip).
TEST_F(Tcs3720DeviceTest, AFailedFirstStartLeavesTheChipOffAndTheNextStartRunsIt) {
  AddDevice();
  chip_.FailRegister(Sim::kRegCfg1, 1, kOrvErrIo);
  test::LogCapture log;
  test::SensorStream* failed = Stream(AmbientLightSensor::kType, 20 * kMs);
  EXPECT_NE(failed->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TCS3720: Failed to set CFG1. (14)"));
  failed->Stop();
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.client_count(), 0); });
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.client_count(), 1); });
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  chip_.Push({Words(4000)});
  EXPECT_TRUE(stream->WaitFor(1));
}

TEST_F(Tcs3720DeviceTest, ThreeEntriesOfOneInterruptAreThreeSamplesAndOnlyTheLastDrivesTheGain) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  struct Case {
    std::vector<uint16_t> clear;
    uint8_t clear_gain;  // after the drain
  } const cases[] = {
      // High (over 80 % of 18433), high, in range: the last one decides, nothing changes.
      {{15000, 15000, 8000}, 9},
      // In range twice, then high: lowered at once.
      {{8000, 8000, 15000}, 8},
  };
  for (const Case& c : cases) {
    const uint16_t reds[3] = {2000, 2000, 1000};
    std::vector<Sim::Entry> entries;
    for (size_t i = 0; i < 3; i++) {
      entries.push_back(Words(c.clear[i], reds[i], 8000, 8000));
    }
    chip_.Push(entries);
    std::vector<Full> got;
    Take(stream, 3, &got);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_NEAR(got[i].values[0], OffLux(c.clear[i], reds[i]), 1e-3) << i;
      // The clear count and the red one, each word / 4.
      EXPECT_EQ(got[i].values[1], c.clear[i] / 4.0f) << i;
      EXPECT_EQ(got[i].values[2], reds[i] / 4.0f) << i;
    }
    // At most one window apart (not before the light started), in order.
    for (size_t i = 1; i < 3; i++) {
      EXPECT_GT(got[i].time_ns, got[i - 1].time_ns) << i;
      EXPECT_LE(got[i].time_ns - got[i - 1].time_ns, kOffAtimeNs) << i;
    }
    EXPECT_EQ(chip_.GainCode(0), c.clear_gain);
    EXPECT_EQ(chip_.GainCode(1), 9);
    // Continuous reporting with the display off: no persistence, no thresholds.
    EXPECT_EQ(Reg(Sim::kRegPers), 0);
    EXPECT_EQ(Reg16(Sim::kRegThresholds), 0xFFFF);
    EXPECT_EQ(chip_.FifoCount(), 0u);
  }
}

TEST_F(Tcs3720DeviceTest, OnChangeWithTheDisplayOffWaitsOnThresholdsAroundTheLastEntry) {
  AddDevice();
  test::SensorStream* stream =
      Stream(AmbientLightSensor::kType, 20 * kMs, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // Persistence 1 from the start: an interrupt only leaving the band.
  EXPECT_EQ(Reg(Sim::kRegPers), 1);
  chip_.Push({Words(3000), Words(5000), Words(8000)});
  ASSERT_TRUE(stream->WaitFor(1));
  Drain();
  // 8000 +- 5 %.
  EXPECT_EQ(Reg16(Sim::kRegThresholds), 7600);
  EXPECT_EQ(Reg16(Sim::kRegThresholds + 2), 8400);
  // Inside the band the chip stays quiet; outside it interrupts again.
  chip_.Push({Words(8100)});
  EXPECT_EQ(chip_.FifoCount(), 1u);
  chip_.Push({Words(12000)});
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
  Drain();
  EXPECT_EQ(Reg16(Sim::kRegThresholds), 11400);
  // A watchdog tick finds no reading but waits on thresholds: nothing counted.
  OnDevice([](AlspDevice& d) {
    d.OnWatchdogTimer();
    d.OnWatchdogTimer();
  });
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "0");
}

TEST_F(Tcs3720DeviceTest, ASaturatedEntrySuppressesItselfAndTheRestExceptInFactoryMode) {
  for (bool fac : {false, true}) {
    SCOPED_TRACE(fac);
    AddDevice(fac ? "is_fac_cal=1\n" : "");
    test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    // Saturation above 18432 words of the 25 ms window.
    chip_.Push({Words(4000), Words(18433), Words(4000)});
    // Read before the end's entry comes, which the saturation would suppress in the same drain.
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
    std::vector<test::StreamSample> got = TakeAll(stream);
    ASSERT_EQ(got.size(), fac ? 3u : 1u);
    if (fac) {
      // The saturated word counts as the saturation value, 18433 words.
      EXPECT_EQ(got[1].y, 18433 / 4.0f);
    }
    EXPECT_NEAR(got[0].value, OffLux(4000, 6000), 1e-3);
    stream->Stop();
    RemoveChild("/dev/tcs3720/0");
  }
}

TEST_F(Tcs3720DeviceTest, AReadFailingInTheMiddleOfADrainIsLoggedAndTheLightRunsOn) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  chip_.FailRegister(Sim::kRegFifoData, 1, kOrvErrIo, 1);
  test::LogCapture log;
  chip_.Push({Words(4000), Words(5000), Words(6000)});
  ASSERT_TRUE(stream->WaitFor(1));
  Drain();
  EXPECT_TRUE(log.Contains("TCS3720: Failed to read ALS data registers. (14)"));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  EXPECT_EQ(chip_.FifoCount(), 2u);
  // The entry whose read failed is still there: the next interrupt reads it, the one after it and
  // the new one.
  chip_.Push({Words(7000)});
  std::vector<float> clear;
  for (const test::StreamSample& s : TakeAll(stream)) {
    clear.push_back(s.y);
  }
  EXPECT_EQ(clear, (std::vector<float>{1000, 1250, 1500, 1750}));
}

TEST_F(Tcs3720DeviceTest, TheWatchdogCountsATickWithoutAReadingWhileTheLightRuns) {
  // The watchdog's own timer on the stopped clock: only the test's ticks run.
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  compat::SetTimersOnClock(true);
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  test::LogCapture log;
  // The start counts as activity; the next tick finds none.
  OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "0");
  OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "1");
  EXPECT_TRUE(log.Contains("TCS3720: Watchdog[l:1]: status:0 enable:3/3!"));
  EXPECT_TRUE(log.Contains("TCS3720: Watchdog:status2-3:0/0!"));
  // A reading in between: nothing.
  chip_.Push({Words(4000)});
  ASSERT_TRUE(stream->WaitFor(1));
  OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "1");
  // The watchdog only reports: the chip saw reads, no writes.
  chip_.ClearLog();
  OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"RA0", "R80"}));
}

TEST_F(Tcs3720DeviceTest, GainIncreasesWaitForTheFifthReadingUnlessPersistenceOrFactoryMode) {
  struct Case {
    const char* what;
    const char* props;
    OrvSensorReportingMode mode;
    int readings;  // to the raise
  } const cases[] = {
      {"debounced", "", kOrvSensorReportingModeContinuous, 5},
      {"factory mode", "is_fac_cal=1\n", kOrvSensorReportingModeContinuous, 1},
      {"thresholds", "", kOrvSensorReportingModeOnChange, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddDevice(c.props);
    test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs, 0, 0, c.mode);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    // Below 25 % of 18433 in every channel: each asks for code 10 (twice the word reaches it).
    for (int i = 1; i <= c.readings; i++) {
      // Each entry leaves the thresholds' band of the one before.
      chip_.Push({Words(static_cast<uint16_t>(3000 + 200 * i), 3000, 3000, 3000)});
      EXPECT_TRUE(test::WaitUntil([&] { return chip_.FifoCount() == 0; }));
      Drain();
      EXPECT_EQ(chip_.GainCode(0), i < c.readings ? 9 : 10) << i;
    }
    stream->Stop();
    RemoveChild("/dev/tcs3720/0");
  }
}

TEST(Tcs3720TimingTest, TheChipsUnitsAndTheIntegrationWindow) {
  struct Atime {
    uint64_t ns;
    uint8_t reg;
    uint64_t back_ns;
  } const atimes[] = {
      {5'000'000, 1, 5'557'666}, {25'000'000, 8, 25'009'496}, {0, 0, 2'778'833},
      {2'779'000, 0, 2'778'833}, {1'000'000'000, 255, 711'381'248},
  };
  for (const Atime& a : atimes) {
    EXPECT_EQ(Timing::NanosToAtime(a.ns), a.reg) << a.ns;
    EXPECT_EQ(Timing::AtimeToNanos(a.reg), a.back_ns) << a.ns;
  }
  struct Units {
    uint64_t ns;
    uint16_t units;
    uint64_t back_ns;
  } const units[] = {
      {3'000'000, 2211, 2'999'999}, {2'557'666, 1885, 2'557'666}, {1'000'000, 737, 999'999},
      {0, 0, 0},                    {100'000'000, 65535, 88'921'296},
  };
  for (const Units& u : units) {
    EXPECT_EQ(Timing::NanosToUnits(u.ns), u.units) << u.ns;
    EXPECT_NEAR(static_cast<double>(Timing::UnitsToNanos(u.units)), static_cast<double>(u.back_ns), 8.0) << u.ns;
  }
  struct Window {
    uint64_t itime_ns;
    uint64_t asp1, asp2, atime;
  } const windows[] = {
      // Rounded up to two ATIME steps.
      {3'000'000, 3'000'000, 2'557'666, 5'557'666},
      {2'000'000, 2'000'000, 779'000, 2'779'000},
      {2'779'000, 2'779'000, 0, 2'779'000},
      {8'000'000, 8'000'000, 336'499, 8'336'499},
  };
  for (const Window& w : windows) {
    Timing::Window got = Timing::WindowFor(w.itime_ns);
    EXPECT_EQ(got.asp1_ns, w.asp1) << w.itime_ns;
    EXPECT_EQ(got.asp2_ns, w.asp2) << w.itime_ns;
    EXPECT_EQ(got.atime_ns, w.atime) << w.itime_ns;
  }
  EXPECT_EQ(Timing::SaturationWord(kOffAtimeNs), 18432u);
}

TEST_F(Tcs3720DeviceTest, TheDisplaysBrightnessRowsStatusAndOperatingRate) {
  AddDevice("start_delay_2_ns=2000000\n");
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // On at brightness 50: the window from the table's first row (3 ms), trigger mode.
  Display(1, 50);
  EXPECT_EQ(Reg(Sim::kRegAtime), 1);
  EXPECT_EQ(Reg16(Sim::kRegAsp1), 2211);
  EXPECT_EQ(Reg16(Sim::kRegAsp2), 1885);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x43);
  // Inside the row nothing is written; across it the chip is reconfigured.
  chip_.ClearLog();
  Display(1, 60);
  EXPECT_TRUE(Accesses().empty());
  Display(1, 500);
  ASSERT_FALSE(Accesses().empty());
  EXPECT_EQ(Accesses().front(), "W80 00");
  EXPECT_EQ(Reg16(Sim::kRegAsp1), Timing::NanosToUnits(2'000'000));
  // The operating rate of 60 Hz takes the normal-speed delay, the brightness unchanged.
  test::LogCapture log;
  Display(1, 500, 60, 60);
  EXPECT_TRUE(log.Contains("TCS3720: Apply NS mode ALS delay: 2000000"));
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.configured_delay_ns(), 2'000'000u); });
  // Dozing runs at 30 Hz; a status outside 0-4 keeps it.
  Display(2, 500, 60, 60);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.vsync_freq(), 30); });
  Display(5, 500, 60, 60);
  EXPECT_TRUE(log.Contains("TCS3720: Unknown DisplayMode(5) when trying to update vsync_freq"));
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.vsync_freq(), 30); });
  // A brightness above every row with the display on: 7 and the warning.
  OnDevice([](AlspDevice& d) {
    OrvDispInfoContent c{};
    c.status = 1;
    c.brightness = 2000;
    c.refresh_rate = 60;
    c.op_hz = 60;
    EXPECT_EQ(d.ProcessDisplayInfo(c), kOrvErrNotFound);
  });
  EXPECT_TRUE(log.Contains("TCS3720: The table doesn't cover the brightness(2000)."));
  // Another display's state is not this device's.
  chip_.ClearLog();
  Display(0, 10, 60, 60, 0, 3);
  EXPECT_TRUE(Accesses().empty());
}

TEST_F(Tcs3720DeviceTest, TheStartDelayRotatesByOneEmPeriodWithEachInterrupt) {
  AddDevice("anti_aliasing=1\nstart_delay_ns=5000000\n");
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  Display(1, 50);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.start_delay_mode(), AlspDevice::kDelayRotating); });
  // ASP1 of 3 ms moves the delay by 2,502,035 ns; each interrupt adds one EM period of 4,166,666
  // ns, at most one, then starts over.
  const uint16_t base = Timing::NanosToUnits(5'000'000 - 2'502'035);
  const uint16_t step = Timing::NanosToUnits(5'000'000 + 4'166'666 - 2'502'035);
  EXPECT_EQ(Reg16(Sim::kRegStartDelay), base);
  for (uint16_t want : {step, base, step, base}) {
    const size_t before = stream->Count();
    // Within the 3 ms window's 2211 words.
    chip_.Push({Words(1000, 1000, 1000, 1000)});
    ASSERT_TRUE(stream->WaitFor(before + 1));
    Drain();
    EXPECT_EQ(Reg16(Sim::kRegStartDelay), want);
  }
  // The display dozing ends the rotation at the configured delay.
  Display(2, 50);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.start_delay_mode(), AlspDevice::kDelayNone); });
  EXPECT_EQ(Reg16(Sim::kRegStartDelay), Timing::NanosToUnits(5'000'000));
}

TEST_F(Tcs3720DeviceTest, LuxScaleAndRatiosComeFromTheDeviceThenThePanelThenTheFactory) {
  struct Case {
    const char* what;
    const char* panel;  // of /dev/display_info/<n>; null: no node
    const char* device;
    bool factory;
    const char* dump;
  } const cases[] = {
      {"all three", "panel_name=boe\npanel_is_original=1\n", "", true, "lux_scale = 3.000000"},
      {"no factory node", "panel_name=boe\npanel_is_original=1\n", "", false, "lux_scale = 2.000000"},
      {"not the original panel", "panel_name=boe\npanel_is_original=0\n", "", true, "lux_scale = 2.000000"},
      {"factory mode", "panel_name=boe\npanel_is_original=0\n", "is_fac_cal=1\n", true, "lux_scale = 3.000000"},
      {"no panel node", nullptr, "", true, "lux_scale = 1.000000"},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    if (c.panel != nullptr) {
      LoadScript(("+/dev/display_info/" + std::to_string(id) + "\n" + c.panel).c_str());
    }
    if (c.factory) {
      LoadScript("+/fac_cal/dev/tcs3720/0/als\nlux_scale=3\nstart_delay_ns=777000\n");
    }
    test::LogCapture log;
    std::string als = kAls;
    als.replace(als.find("lux_scale=0.25"), 14, "lux_scale=1");
    AddTree("/dev/tcs3720", "0",
            {{"", std::string(kBus) + "display_id=" + std::to_string(id) + "\n" + c.device},
             {"als", als},
             {"boe", "start_delay_ns=555000\n"},
             {"boe/als", "lux_scale=2\nclear_gain9_ratio=5\n"}});
    ASSERT_TRUE(Als());
    const std::string dump = test::ReadValue(kDumpStatsName, 0, "dump_text");
    EXPECT_NE(dump.find(c.dump), std::string::npos) << dump;
    if (c.panel == nullptr) {
      EXPECT_TRUE(log.Contains("TCS3720: fac_cal_data_is_valid_ is not set!"));
      EXPECT_NE(dump.find("fac_cal_data_is_valid = 2"), std::string::npos) << dump;
      EXPECT_EQ(dump.find("panel_name"), std::string::npos) << dump;
    } else {
      EXPECT_NE(dump.find("panel_name = boe"), std::string::npos) << dump;
    }
    // The start delay by the same order.
    const char* delay = c.factory && std::string(c.dump) == "lux_scale = 3.000000" ? "777000"
                        : c.panel != nullptr                                       ? "555000"
                                                                                   : "0";
    EXPECT_NE(dump.find(std::string("configured_start_delay_nsec = ") + delay), std::string::npos) << dump;
    RemoveChild("/dev/tcs3720/0");
    if (c.factory) {
      Node("/fac_cal")->Remove();
    }
  }
}

TEST_F(Tcs3720DeviceTest, LiveChangesOfGainTriggerAndLuxScale) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // A fixed gain, limited to 12, stops the automatic one.
  LoadScript("+/dev/tcs3720/0/als\ngain_override=15\n");
  Drain();
  EXPECT_EQ(Reg16(Sim::kRegGains), 0xCCCC);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  chip_.Push({Words(17000)});
  ASSERT_TRUE(stream->WaitFor(1));
  Drain();
  EXPECT_EQ(chip_.GainCode(0), 12);
  Node("/dev/tcs3720/0/als")->RemoveProp("gain_override");
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.gain_override(), -1); });
  // Trigger mode off by the override, and back on when it is removed.
  LoadScript("+/dev/tcs3720/0\ntrigger_override=0\n");
  Drain();
  EXPECT_EQ(chip_.EnableWrites().back(), 0x03);
  Node("/dev/tcs3720/0")->RemoveProp("trigger_override");
  Drain();
  EXPECT_EQ(chip_.EnableWrites().back(), 0x43);
  // The device's lux scale applies while no factory value stands; then that one is kept.
  LoadScript("+/dev/tcs3720/0/als\nlux_scale=0.5\n");
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.lux_scale(), 0.5f); });
  test::LogCapture log;
  LoadScript("+/fac_cal/dev/tcs3720/0/als\nlux_scale=4\n");
  Drain();
  // Without a panel the validity is not set: the factory's events are skipped.
  EXPECT_TRUE(log.Contains("TCS3720: fac_cal_data_is_valid_ is not set!"));
  EXPECT_TRUE(log.Contains("TCS3720: Skip fac_cal node event, validity: 2!"));
  LoadScript("+/dev/tcs3720/0/als\nlux_scale=0.75\n");
  Drain();
  EXPECT_TRUE(log.Contains("TCS3720: Don't allow device registry changes to override lux_scale."));
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.lux_scale(), 0.5f); });
  // A device whose path begins with this one's is not heard.
  LoadScript("+/dev/tcs3720/00/als\nlux_scale=9\n");
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.lux_scale(), 0.5f); });
}

TEST_F(Tcs3720DeviceTest, ALiveValueThatDoesNotParseLeavesTheOldOne) {
  AddDevice();
  test::ExpectBadLiveValuesLeaveTheOldOnes<AlspDevice>(
      "/dev/tcs3720/0", [](const char* path) { return Node(path); },
      [](const std::function<void(AlspDevice&)>& fn) { OnDevice(fn); });
}

TEST_F(Tcs3720DeviceTest, TheStatisticsAndTheDumpReadWhileInterruptsRun) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      EXPECT_NE(test::ReadValue(kStatName, 0, "light_stuck"), "<no table>");
      EXPECT_NE(test::ReadValue(kDumpStatsName, 0, "dump_text").find("lux_scale"), std::string::npos);
    }
  });
  for (int i = 0; i < 30; i++) {
    chip_.Push({Words(static_cast<uint16_t>(4000 + i))});
    OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  }
  EXPECT_EQ(TakeAll(stream).size(), 30u);
  stop = true;
  reader.join();
  // The sensor's FIFO dropped none of them.
  refcount::reffed_ptr<OrvSensor> sensor = Als();
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
    ASSERT_NE(sensor->sample_fifo(), nullptr);
    EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u);
  }));
}

}  // namespace
}  // namespace orv::tcs3720
