// The TCS3701 driver's own behaviour against the simulated chip, beyond the generic driver test:
// the register encodings, the lux filter and the on-change rule as tables; client counting and the
// timers of the polled sensors; light readings (saturation, gain, integration time, ALS delay);
// the display's changes; proximity (thresholds, persistence, the offset calibration); the registry
// at the probe and live; and the device removed while its timers run.
#include "drivers/light/tcs3701_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "sim/orv_sim_tcs3701.h"
#include "tests/drivers/light/orv_polled_ticks.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimTcs3701;
using test::kMs;
using Device = Tcs3701Device;
constexpr int64_t kSlow = 1'000'000'000;  // the longest period: the tests poll by hand meanwhile

constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x39\n";
constexpr char kAls[] =
    "lux_scale=0.01\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\nfast_filter_size=2\nslow_filter_size=4\n"
    "aod_fast_filter_size=2\naod_slow_filter_size=4\nitime_table_brightness=29 123 205 287 2047\n"
    "itime_table=2291670 1741670 1188890 636110 266670\nmax_gain_table=11 11 11 11 9\n";
constexpr char kProx[] = "far=400\nnear=800\n";

// ---- Pure pieces ----

TEST(Tcs3701RegValueTest, TheEncodingsOfCurrentPulsesGainAndSteps) {
  struct Pldrive {
    uint16_t ma;
    uint8_t code;
    bool halved;
  } const currents[] = {{5, 3, true}, {6, 1, false}, {0, 0, false}, {3, 0, false}, {129, 127, true},
                        {131, 63, false}, {258, 127, false}, {1000, 127, false}};
  for (const Pldrive& c : currents) {
    bool halved = false;
    EXPECT_EQ(Tcs3701RegValue::FromPldrive0Ma(c.ma, &halved).value, c.code) << c.ma;
    EXPECT_EQ(halved, c.halved) << c.ma;
  }
  struct Count {
    uint8_t n;
    uint8_t code;
  } const counts[] = {{0, 0}, {1, 0}, {32, 31}, {64, 63}, {100, 63}};
  for (const Count& c : counts) {
    EXPECT_EQ(Tcs3701RegValue::FromPpulseCount(c.n).value, c.code) << int{c.n};
  }
  struct Length {
    uint16_t us;
    uint8_t code;
    bool long_pulse;
  } const lengths[] = {{0, 0, false},  {4, 0, false},  {8, 1, false},   {16, 2, false}, {32, 3, false},
                       {63, 3, false}, {100, 0, true}, {128, 1, true},  {256, 2, true}, {512, 3, true},
                       {9999, 3, true}};
  for (const Length& c : lengths) {
    bool long_pulse = false;
    EXPECT_EQ(Tcs3701RegValue::FromPpulseUs(c.us, &long_pulse).value, c.code) << c.us;
    EXPECT_EQ(long_pulse, c.long_pulse) << c.us;
  }
  struct Steps {
    uint32_t ns;
    uint16_t reg;
  } const steps[] = {{0, 0},         {2'777, 0},       {2'778, 0},           {5'556, 1},
                     {10'000'000, 3599}, {2'777'778, 999}, {182'044'448, 65535}, {4'000'000'000u, 65535}};
  for (const Steps& c : steps) {
    EXPECT_EQ(Tcs3701WideRegValue::AstepNsToReg(c.ns), c.reg) << c.ns;
  }
  EXPECT_EQ(Tcs3701RegValue::WtimeUsToReg(97'220).value, 33);  // 34.9992 steps, in single precision
  struct Gain {
    int8_t exponent;
    uint8_t code;
    int8_t back;
    float factor;
  } const gains[] = {{-3, 0, -1, 0.5f}, {0, 1, 0, 1.0f}, {8, 9, 8, 256.0f}, {11, 12, 11, 2048.0f}, {20, 12, 11, 2048.0f}};
  for (const Gain& g : gains) {
    const Tcs3701RegValue code = Tcs3701RegValue::FromAgainExponent(g.exponent);
    EXPECT_EQ(code.value, g.code) << int{g.exponent};
    EXPECT_EQ(code.ToAgainExponent(), g.back) << int{g.exponent};
    EXPECT_EQ(code.ToAgainFactor(), g.factor) << int{g.exponent};
  }
  // Codes above 12 (bits 0-4 up to 31) read as 12.
  EXPECT_EQ(Tcs3701RegValue{0x1F}.ToAgainExponent(), 11);
  EXPECT_EQ(Tcs3701RegValue{0xE9}.ToAgainExponent(), 8);
}

TEST(Tcs3701GainTest, OneStepDownPerReadingAndAsManyUpAsNeeded) {
  struct Case {
    uint32_t saturation;
    int8_t exponent;
    uint16_t count;
    uint8_t max;
    int8_t ideal;
  } const cases[] = {
      {1000, 8, 801, 11, 7},   // above 80 %: one down
      {1000, 8, 800, 11, 8},   // at 80 %: kept
      {1000, 8, 1000, 11, 7},  // saturated: still one
      {1000, 6, 100, 11, 8},   // 10 %: 200, 400 -> two up at once
      {1000, 6, 300, 11, 6},   // at 30 %: kept
      {1000, 10, 10, 11, 11},  // never above the maximum
      {1000, 11, 900, 9, 9},   // a maximum below the gain: down to it
      {1000, 0, 1, 11, 9},        // 512 at exponent 9 is enough
      {65536, 8, 10000, 11, 9},   // a saturation beyond 16 bits (ASTEP 65535)
  };
  for (const Case& c : cases) {
    const Tcs3701RegValue ideal = Device::GetIdealLightGain(c.saturation, Tcs3701RegValue::FromAgainExponent(c.exponent),
                                                            c.count, c.max);
    EXPECT_EQ(ideal.ToAgainExponent(), c.ideal) << c.saturation << " " << int{c.exponent} << " " << c.count;
  }
}

// The filter's averages against the plain mean of the last values, and windows limited.
TEST(Tcs3701LuxFilterTest, TheFastSlowAndAlwaysOnWindowsAndTheirLimits) {
  Tcs3701LuxFilter filter;
  EXPECT_FALSE(filter.SetWindows(3, 4, 2, 4));
  std::vector<float> seen;
  for (int i = 1; i <= 12; i++) {
    float lux = static_cast<float>(i * i);
    float slow = 0;
    seen.push_back(lux);
    filter.Filter(&lux, &slow, i > 8 ? 2 : 1);
    auto mean = [&](size_t n) {
      n = std::min(n, seen.size());
      float sum = 0;
      for (size_t k = seen.size() - n; k < seen.size(); k++) {
        sum += seen[k];
      }
      return sum / static_cast<float>(n);
    };
    // Always-on from the ninth value on: its windows 2 and 4 have followed every value.
    EXPECT_FLOAT_EQ(lux, mean(i > 8 ? 2 : 3)) << i;
    EXPECT_FLOAT_EQ(slow, mean(4)) << i;
  }
  filter.Reset();
  float lux = 7;
  float slow = 0;
  filter.Filter(&lux, &slow, 1);
  EXPECT_FLOAT_EQ(lux, 7);
  EXPECT_FLOAT_EQ(slow, 7);
  struct Limits {
    uint8_t in[4];
    uint8_t out[4];
    bool limited;
  } const limits[] = {
      {{0, 4, 0, 0}, {1, 4, 1, 1}, true},
      {{9, 4, 5, 200}, {4, 4, 4, 4}, true},
      {{3, 0, 3, 3}, {1, 1, 1, 1}, true},
      {{255, 255, 255, 255}, {255, 255, 255, 255}, false},
  };
  for (const Limits& l : limits) {
    EXPECT_EQ(filter.SetWindows(l.in[0], l.in[1], l.in[2], l.in[3]), l.limited);
    EXPECT_EQ(filter.fast(), l.out[0]);
    EXPECT_EQ(filter.slow(), l.out[1]);
    EXPECT_EQ(filter.aod_fast(), l.out[2]);
    EXPECT_EQ(filter.aod_slow(), l.out[3]);
  }
  // The whole ring, wrapped several times: the slow mean of the last 255.
  for (int i = 0; i < 600; i++) {
    lux = static_cast<float>(i % 10);
    filter.Filter(&lux, &slow, 1);
  }
  EXPECT_NEAR(slow, 4.5f, 0.05f);
}

class LuxReporter : public Tcs3701OnChangeLuxSampleReporter {
 public:
  void Last(float lux) {
    has_last_reported_ = true;
    last_reported_.values[0] = lux;
  }
};

TEST(Tcs3701ReporterTest, TheLuxStepsByDisplayStatusAndTheSlowLux) {
  struct Case {
    float last;  // negative: nothing reported yet
    float lux;
    float slow;
    float status;
    bool change;
  } const cases[] = {
      {-1, 3, 3, 1, true},      {10, 0, 0, 1, true},       {10, 15.1f, 0, 0, true},   {10, 15, 15, 0, false},
      {10, 4.9f, 0, 0, true},   {100, 108, 108, 1, true},  {100, 107, 107, 1, false}, {100, 108, 100, 1, false},
      {100, 92, 92, 1, true},   {100, 92, 100, 1, false},  {2, 2.6f, 2.6f, 1, true},  {2, 2.4f, 2.4f, 1, false},
      {0, 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    LuxReporter reporter;
    if (c.last >= 0) {
      reporter.Last(c.last);
    }
    float values[13] = {};
    values[0] = c.lux;
    values[11] = c.slow;
    values[12] = c.status;
    EXPECT_EQ(reporter.IsChangeEvent(values, 13), c.change) << c.last << " -> " << c.lux << " status " << c.status;
  }
  LuxReporter reporter;
  reporter.Last(1);
  EXPECT_FALSE(reporter.IsChangeEvent(nullptr, 0));
}

// ---- The device ----

class Tcs3701DeviceTest : public test::DriverTest {
 protected:
  Tcs3701DeviceTest() : DriverTest({{&Tcs3701DeviceMgr::Init, &Tcs3701DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x39, &chip_);
    // Light in the middle of the range at the start gain, and a count between the thresholds.
    chip_.SetScene({3, 1, 1, 1, 0, 1});
    chip_.SetPdata(600);
  }
  void TearDown() override {
    // The streams stop on the clock they started on.
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // "/dev/tcs3701/<n>" with its children, probed in one piece.
  static void AddDevice(const std::string& extra = "", const std::string& als = kAls,
                        const std::string& prox = kProx, int n = 0) {
    const std::string path = "/dev/tcs3701/" + std::to_string(n);
    AddChild(path, std::string(kBus) + extra + "+" + path + "/als\n" + als +
                       (prox.empty() ? "" : "+" + path + "/prox\n" + prox));
  }
  static refcount::reffed_ptr<OrvSensor> Sensor(OrvSensorType type, uint32_t priority = 0) {
    return test::ListedSensor(type, priority);
  }
  // Runs `fn` with the device on the driver's context.
  static void OnDevice(const std::function<void(Device&)>& fn, uint32_t priority = 0) {
    refcount::reffed_ptr<OrvSensor> sensor = Sensor(Tcs3701AmbientLightSensor::kType, priority);
    ASSERT_TRUE(sensor);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      auto* device = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(device, nullptr);
      fn(*device);
    }));
  }
  static void Drain() {
    OnDevice([](Device&) {});
  }
  static void Display(uint32_t status, uint32_t brightness, uint32_t refresh = 60, float leakage = 0, uint8_t id = 0) {
    OrvDispInfoContent c{};
    c.display_id = id;
    c.status = status;
    c.brightness = brightness;
    c.refresh_rate = refresh;
    c.leakage = leakage;
    refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), c), kOrvErrNone);
    Drain();
  }
  // One reading of `type` by hand, now.
  static void Poll(uint32_t type) {
    OnDevice([type](Device& d) { d.Poll(type, OrvGetCurrentTimeNs()); });
  }
  // The newest sample `stream` got once it has more than `seen`.
  static test::StreamSample Newest(test::SensorStream* stream, std::vector<test::StreamSample>* all) {
    const size_t before = all->size();
    EXPECT_TRUE(test::WaitUntil([&] {
      for (test::StreamSample& s : stream->Take()) {
        all->push_back(std::move(s));
      }
      return all->size() > before;
    }));
    return all->empty() ? test::StreamSample{} : all->back();
  }
  size_t StatusWrites() {
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      n += e.tx.size() == 2 && e.tx[0] == Sim::kRegStatus && e.tx[1] == 0xFF ? 1 : 0;
    }
    return n;
  }
  uint8_t Reg(uint8_t reg) { return chip_.Peek(reg); }
  // The scene whose clear channel reads `clear` counts at the chip's gain and ASTEP now.
  void SetClear(double clear) {
    const int code = std::min(Reg(Sim::kRegCfg1) & 0x1F, 12);
    const double steps = chip_.Peek16(Sim::kRegAstep) + 1.0;
    const double scene = (clear + 0.5) * 1000.0 / (std::ldexp(1.0, code - 1) * steps);
    chip_.SetScene({scene, 0, 0, 0, 0, 0});
  }

  Sim chip_;
};

TEST_F(Tcs3701DeviceTest, TheProbeLogsPollingAndPublishesTwoOrThreeSensors) {
  test::LogCapture log;
  AddDevice("priority=2\n");
  EXPECT_TRUE(log.Contains("TCS3701: Creating device."));
  EXPECT_TRUE(log.Contains("TCS3701: Verified ID 0x18."));
  EXPECT_TRUE(log.Contains("TCS3701: Failed to get interrupt ID. (7)"));
  EXPECT_TRUE(log.Contains("TCS3701: Falling back to polling mode."));
  EXPECT_TRUE(Sensor(Tcs3701AmbientLightSensor::kType, 2));
  EXPECT_TRUE(Sensor(Tcs3701AmbientLightRawSensor::kType, 2));
  EXPECT_TRUE(Sensor(Tcs3701ProximitySensor::kType, 2));
  // Started, nothing enables an interrupt.
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow, 0, 2);
  ASSERT_EQ(als->started(), kOrvErrNone);
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    EXPECT_NE(e.tx.empty() ? 0 : e.tx[0], Sim::kRegIntEnable);
  }
  als->Stop();
  RemoveChild("/dev/tcs3701/0");
  AddDevice("disable_prox=1\n", kAls, "");
  EXPECT_TRUE(Sensor(Tcs3701AmbientLightSensor::kType));
  EXPECT_TRUE(Sensor(Tcs3701AmbientLightRawSensor::kType));
  EXPECT_FALSE(Sensor(Tcs3701ProximitySensor::kType));
}

TEST_F(Tcs3701DeviceTest, ALiveGainRatioReachesItsChannelAndExponentOnly) {
  AddDevice();
  // A ratio the chip has no slot for, one it has, and one that does not parse.
  const struct {
    const char* prop;
    const char* value;
  } changes[] = {{"red_gain11_ratio", "1.5"}, {"red_gain10_ratio", "1.5"}, {"blue_gain8_ratio", "steep"}};
  for (const auto& c : changes) {
    ASSERT_EQ(Node("/dev/tcs3701/0/als")->SetProp(c.prop, c.value, true), kOrvErrNone);
    Drain();
  }
  OnDevice([](Device& d) {
    for (size_t ch = 0; ch < 4; ch++) {
      for (int g = 8; g <= 10; g++) {
        const float expected = ch == 1 && g == 10 ? 1.5f : static_cast<float>(1 << (11 - g));
        EXPECT_EQ(d.gain_ratio(ch, g), expected) << "channel " << ch << ", gain " << g;
      }
    }
  });
}

TEST_F(Tcs3701DeviceTest, TheFirstSensorStartsTheChipTheOthersOnlyTheirEnginesAndTheLastStopsIt) {
  AddDevice();
  chip_.ClearLog();
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow);
  ASSERT_EQ(als->started(), kOrvErrNone);
  EXPECT_EQ(StatusWrites(), 1u);
  EXPECT_EQ(Reg(Sim::kRegWtime), 33);
  EXPECT_EQ(Reg(Sim::kRegIdac), 0x80);
  EXPECT_EQ(Reg(Sim::kRegSyncPolarity), 0x40);
  EXPECT_EQ(Reg(Sim::kRegGpio), 0x06);
  EXPECT_EQ(Reg(Sim::kRegCfg1) & 0x1F, 9);
  EXPECT_EQ(Reg(Sim::kRegCfg8), 0x82);
  EXPECT_EQ(chip_.Peek16(Sim::kRegAstep), 3599);  // display off: 10 ms
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  // The raw sensor: no second chip start, the engine runs on.
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  EXPECT_EQ(StatusWrites(), 1u);
  als->Stop();
  Drain();
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  OnDevice([](Device& d) { EXPECT_EQ(d.enabled_mask(), 1u << Device::kAmbientLightRaw); });
  raw->Stop();
  Drain();
  EXPECT_EQ(chip_.EnableWrites().back(), 0);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
  OnDevice([](Device& d) { EXPECT_EQ(d.enabled_mask(), 0u); });
}

// Each write of the chip's start and of the proximity's in turn fails: its line alone, the writes
// before it, none after it but the chip switched off again, unless the chip still measures.
TEST_F(Tcs3701DeviceTest, AStartWriteThatFailsLogsItsLineAndEndsTheStartUnlessTheChipStillMeasures) {
  ConnectLine(&chip_, kFirstLine);
  AddDevice("intr_id=" + std::to_string(kFirstLine) + "\n");
  const std::vector<uint8_t> chip = {Sim::kRegStatus,       Sim::kRegOverTemp, Sim::kRegCalibStat,
                                     Sim::kRegAlsDelay,     Sim::kRegWtime,    Sim::kRegIdac,
                                     Sim::kRegSyncPolarity, Sim::kRegGpio,     Sim::kRegIntEnable};
  const std::vector<uint8_t> prox = {Sim::kRegPthresholds, Sim::kRegCfg14, Sim::kRegPcfg4, Sim::kRegCfg3,
                                     Sim::kRegCalibCfg2};
  struct Case {
    OrvSensorType type;
    uint8_t reg;
    const char* line;
    bool starts;
  } const cases[] = {
      {Tcs3701AmbientLightSensor::kType, Sim::kRegStatus, "Failed to write STATUS register.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegOverTemp, "Failed to clear over-temperature bit.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegCalibStat, "Failed to clear calibration status.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegAlsDelay, "Failed to set als delay.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegWtime, "Failed to configure wait timer.", true},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegIdac, "Failed to disable IDAC.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegSyncPolarity, "Failed to configure sync polarity.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegGpio, "Failed to configure the GPIO.", false},
      {Tcs3701AmbientLightSensor::kType, Sim::kRegIntEnable, "Failed to enable interrupts.", false},
      {Tcs3701ProximitySensor::kType, Sim::kRegPthresholds, "Failed to set proximity thresholds.", false},
      {Tcs3701ProximitySensor::kType, Sim::kRegCfg14, "Failed to initialize CFG14, PCFG1, and PCFG2.", false},
      {Tcs3701ProximitySensor::kType, Sim::kRegPcfg4, "Failed to initialize PCFG4, PCFG5, and PPERS.", false},
      {Tcs3701ProximitySensor::kType, Sim::kRegCfg3, "Failed to initialize CFG3.", false},
      {Tcs3701ProximitySensor::kType, Sim::kRegCalibCfg2, "Failed to initialize CALIBCFG2.", false},
  };
  const std::string io = " (" + std::to_string(kOrvErrIo) + ")";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.reg});
    std::vector<uint8_t> whole = chip;
    if (c.type == Tcs3701ProximitySensor::kType) {
      whole.insert(whole.end(), prox.begin(), prox.end());
    }
    test::LogCapture log;
    chip_.ClearLog();
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    test::SensorStream* stream = Stream(c.type, kSlow);
    EXPECT_EQ(stream->started() == kOrvErrNone, c.starts);
    Drain();
    std::vector<uint8_t> written;
    std::vector<uint8_t> values;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      if (e.tx.size() >= 2 && e.result == kOrvErrNone) {
        written.push_back(e.tx[0]);
        values.push_back(e.tx[1]);
      }
    }
    const auto failed = std::find(whole.begin(), whole.end(), c.reg);
    if (c.starts) {
      // The set-up went on past the failed write.
      whole.erase(failed);
    } else {
      whole.erase(failed, whole.end());
      // Then only the chip switched off.
      ASSERT_GT(written.size(), whole.size());
      for (size_t i = whole.size(); i < written.size(); i++) {
        EXPECT_EQ(written[i], Sim::kRegEnable);
        EXPECT_EQ(values[i], 0);
      }
    }
    ASSERT_GE(written.size(), whole.size());
    written.resize(whole.size());
    EXPECT_EQ(written, whole);
    int errors = 0;
    for (const test::LogLine& l : log.Lines()) {
      errors += l.text.rfind("TCS3701: ", 0) == 0 && l.prio == ANDROID_LOG_ERROR ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(log.Count("TCS3701: " + std::string(c.line) + io), 1);
    stream->Stop();
    Drain();
  }
}

// A second client at a shorter period moves the running sensor's timer at once: its samples come
// before the first period would have ended.
TEST_F(Tcs3701DeviceTest, AShorterPeriodActsAtOnceAndAFailedStartLeavesNoTimer) {
  AddDevice();
  const uint64_t start = OrvGetCurrentTimeNs();
  test::SensorStream* slow = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(slow->started(), kOrvErrNone);
  test::SensorStream* fast = Stream(Tcs3701AmbientLightRawSensor::kType, 20 * kMs);
  ASSERT_EQ(fast->started(), kOrvErrNone);
  ASSERT_TRUE(fast->WaitFor(3));
  EXPECT_LT(fast->Take().front().timestamp_ns, start + kSlow);
  fast->Stop();
  slow->Stop();
  Drain();
  // A start whose chip start fails: the chip off again, no timer polling it.
  chip_.FailRegister(Sim::kRegStatus, 1, kOrvErrIo);
  test::LogCapture log;
  test::SensorStream* failed = Stream(Tcs3701ProximitySensor::kType, 20 * kMs);
  EXPECT_NE(failed->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TCS3701: Failed to write STATUS register. (14)"));
  refcount::reffed_ptr<OrvSensor> prox = Sensor(Tcs3701ProximitySensor::kType);
  ASSERT_TRUE(test::RunOnWorker(prox->sampling_worker(), [&] { EXPECT_EQ(prox->hw_period_ns(), 0); }));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
  OnDevice([](Device& d) { EXPECT_EQ(d.enabled_mask(), 0u); });
}

TEST_F(Tcs3701DeviceTest, ReadingsSaturateAtTheStepCountAndUnsettledOnesReachOnlyTheRawSensor) {
  AddDevice();
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow);
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  // A fixed gain, so that only saturation unsettles a reading.
  ASSERT_EQ(Node("/dev/tcs3701/0/als")->SetProp("gain_override", "8", true), kOrvErrNone);
  Drain();
  const uint32_t s = chip_.Peek16(Sim::kRegAstep) + 1u;
  std::vector<test::StreamSample> als_got;
  std::vector<test::StreamSample> raw_got;
  SetClear(s - 1);
  Poll(Device::kAmbientLight);
  test::StreamSample r = Newest(raw, &raw_got);
  EXPECT_EQ(r.values[1], static_cast<float>(s - 1));
  EXPECT_EQ(r.accuracy, 4u);
  const test::StreamSample a = Newest(als, &als_got);
  EXPECT_EQ(a.values[1], static_cast<float>(s - 1));
  EXPECT_EQ(a.values[11], 0.0f);  // display off: no filter
  EXPECT_GT(a.value, 0.0f);
  const size_t als_count = als_got.size();
  SetClear(s + 100);
  Poll(Device::kAmbientLight);
  r = Newest(raw, &raw_got);
  EXPECT_EQ(r.values[1], static_cast<float>(s));
  EXPECT_EQ(r.accuracy, 2u);
  // A marker reading after it: the ambient-light client got nothing of the saturated one.
  SetClear(s / 2);
  Poll(Device::kAmbientLight);
  const test::StreamSample after = Newest(als, &als_got);
  EXPECT_EQ(after.values[1], static_cast<float>(s / 2));
  for (size_t i = als_count; i < als_got.size(); i++) {
    EXPECT_NE(als_got[i].values[1], static_cast<float>(s)) << i;
  }
}

TEST_F(Tcs3701DeviceTest, TheIntegrationTimeFollowsTheBrightnessLongerOnlyAfterADelay) {
  // The last row reaches the longest steps: ASTEP 65535 still gives lux.
  std::string als = kAls;
  als.replace(als.find("itime_table=2291670"), std::string("itime_table=2291670").size(), "itime_table=190000000");
  AddDevice("als_delay_ns=9000000\n", als);
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek16(Sim::kRegAstep), 3599);
  Display(1, 3000);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.integration_ns(), 266'670u);  // shorter: at once
    EXPECT_EQ(d.astep_state(), Device::kAstepIdle);
    EXPECT_EQ(d.max_gain_exponent(), 9);
  });
  Display(1, 30);
  OnDevice([](Device& d) {
    EXPECT_EQ(d.integration_ns(), 266'670u);  // longer: later
    EXPECT_EQ(d.astep_state(), Device::kAstepPending);
  });
  // Back to the short time before the delay ended: the longer one never comes.
  Display(1, 3000);
  OnDevice([](Device& d) {
    d.OnDelayedAstepChangeTimer();
    EXPECT_EQ(d.integration_ns(), 266'670u);
    EXPECT_EQ(d.astep_state(), Device::kAstepIdle);
  });
  Display(1, 30);
  ASSERT_TRUE(test::WaitUntil([&] {
    uint32_t t = 0;
    OnDevice([&](Device& d) { t = d.integration_ns(); });
    return t == 1'741'670u;
  }));
  EXPECT_EQ(chip_.Peek16(Sim::kRegAstep), Tcs3701WideRegValue::AstepNsToReg(1'741'670));
  Display(1, 10);
  OnDevice([](Device& d) { d.OnDelayedAstepChangeTimer(); });
  EXPECT_EQ(chip_.Peek16(Sim::kRegAstep), 65535);
  ASSERT_EQ(Node("/dev/tcs3701/0/als")->SetProp("gain_override", "0", true), kOrvErrNone);
  Drain();
  chip_.SetScene({10, 0, 0, 0, 0, 0});
  std::vector<test::StreamSample> got;
  Poll(Device::kAmbientLight);
  const test::StreamSample r = Newest(raw, &got);
  EXPECT_GT(r.value, 0.0f);
  EXPECT_GT(r.values[1], 0.0f);
  EXPECT_EQ(r.accuracy, 4u);
  // At 120 Hz a delay past half a frame moves back by one.
  Display(1, 3000, 120);
  OnDevice([](Device& d) { EXPECT_EQ(d.AdjustedAlsDelay(9'000'000), 666'667); });
  raw->Stop();
  Drain();
  test::SensorStream* again = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(again->started(), kOrvErrNone);
  EXPECT_EQ(chip_.Peek16(Sim::kRegAlsDelay), Tcs3701WideRegValue::AstepNsToReg(666'667));
}

TEST_F(Tcs3701DeviceTest, DisplayEventsOfItsDisplayRunTheUpdateAndAFailedStepRestoresEnable) {
  AddDevice();
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow);
  ASSERT_EQ(als->started(), kOrvErrNone);
  size_t writes = chip_.EnableWrites().size();
  Display(1, 3000, 60, 0, 1);  // another display
  EXPECT_EQ(chip_.EnableWrites().size(), writes);
  test::LogCapture log;
  Display(1, 3000);
  EXPECT_EQ(log.CountContaining("TCS3701: brightness:3000"), 1);
  writes = chip_.EnableWrites().size();
  Display(1, 3000);  // nothing changed: the update still runs, without its line
  EXPECT_EQ(log.CountContaining("TCS3701: brightness:3000"), 1);
  std::vector<uint8_t> enable = chip_.EnableWrites();
  ASSERT_GE(enable.size(), writes + 2);
  EXPECT_EQ(enable[writes], 0);
  EXPECT_EQ(enable.back(), 0x03);
  // A shorter integration time whose write fails: ENABLE as the shadow says, not left cleared.
  chip_.FailRegister(Sim::kRegAstep, 1, kOrvErrIo);
  Display(0, 0);
  EXPECT_TRUE(log.Contains("TCS3701: Failed to update ALS integration time. (14)"));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
}

TEST_F(Tcs3701DeviceTest, ProximityKeepsItsStateBetweenTheThresholdsAndPersistsByMode) {
  AddDevice();
  test::SensorStream* prox = Stream(Tcs3701ProximitySensor::kType, kSlow);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  // The calibration runs out at its first timeout, then the engine runs.
  ASSERT_TRUE(test::WaitUntil([&] { return (Reg(Sim::kRegEnable) & 0x04) != 0; }));
  OnDevice([](Device& d) { EXPECT_EQ(d.poffset(), 0x0123); });
  EXPECT_EQ(Reg(Sim::kRegPers) >> 4, 0);  // continuous
  struct Case {
    uint16_t pdata;
    float distance;
  } const cases[] = {{600, 5}, {800, 5}, {801, 0}, {400, 0}, {600, 0}, {399, 5}, {800, 5}};
  std::vector<test::StreamSample> got;
  for (const Case& c : cases) {
    chip_.SetPdata(c.pdata);
    Poll(Device::kProximity);
    const test::StreamSample s = Newest(prox, &got);
    EXPECT_EQ(s.value, c.distance) << c.pdata;
    EXPECT_EQ(s.y, c.pdata);
    EXPECT_EQ(s.z, 0x0123);
  }
  // An on-change client asks for one reading of persistence.
  test::SensorStream* change = Stream(Tcs3701ProximitySensor::kType, kSlow, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(change->started(), kOrvErrNone);
  prox->Stop();
  Drain();
  EXPECT_EQ(Reg(Sim::kRegPers) >> 4, 1);
  EXPECT_EQ(Reg(Sim::kRegEnable) & 0x05, 0x05);
  // Its last client gone, the state starts unknown again.
  change->Stop();
  Drain();
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
}

TEST_F(Tcs3701DeviceTest, ACalibrationThatNeverEndsReenablesAfterThreeTimeoutsAndRunsAgainNextStart) {
  chip_.SetCalibration(0, 0);
  AddDevice();
  test::LogCapture log;
  test::SensorStream* prox = Stream(Tcs3701ProximitySensor::kType, kSlow);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x01);  // power only while it runs
  EXPECT_EQ(Reg(Sim::kRegCalib), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return (Reg(Sim::kRegEnable) & 0x04) != 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(chip_.CalibrationsStarted(), 3u);
  EXPECT_EQ(log.Count("TCS3701: Calibration timed out."), 3);
  OnDevice([](Device& d) {
    EXPECT_FALSE(d.calibrating());
    EXPECT_EQ(d.poffset(), 0);
  });
  prox->Stop();
  Drain();
  chip_.SetCalibration(1, 0x0042);
  test::SensorStream* again = Stream(Tcs3701ProximitySensor::kType, kSlow);
  ASSERT_EQ(again->started(), kOrvErrNone);
  EXPECT_EQ(chip_.CalibrationsStarted(), 4u);
  ASSERT_TRUE(test::WaitUntil([&] {
    uint16_t offset = 0;
    OnDevice([&](Device& d) { offset = d.poffset(); });
    return offset == 0x0042;
  }));
  EXPECT_TRUE(log.Contains("TCS3701: POFFSET = 0x0042"));
}

TEST_F(Tcs3701DeviceTest, TheLastStopCancelsARunningCalibrationAndLeavesTheChipPoweredDown) {
  chip_.SetCalibration(0, 0);
  AddDevice();
  test::SensorStream* prox = Stream(Tcs3701ProximitySensor::kType, kSlow);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  OnDevice([](Device& d) { EXPECT_TRUE(d.calibrating()); });
  prox->Stop();
  Drain();
  OnDevice([](Device& d) { EXPECT_FALSE(d.calibrating()); });
  EXPECT_EQ(Reg(Sim::kRegCalib), 0);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
  EXPECT_EQ(chip_.CalibrationsStarted(), 1u);
}

// The device goes while its calibration and delayed integration-time timers are armed: neither
// calls back into it (ASan sees a late call).
TEST_F(Tcs3701DeviceTest, TheDeviceRemovedWhileItsTimersAreArmed) {
  chip_.SetCalibration(0, 0);
  AddDevice();
  test::SensorStream* prox = Stream(Tcs3701ProximitySensor::kType, kSlow);
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  ASSERT_EQ(als->started(), kOrvErrNone);
  Display(1, 3000);
  Display(1, 10);
  OnDevice([](Device& d) {
    EXPECT_TRUE(d.calibrating());
    EXPECT_EQ(d.astep_state(), Device::kAstepPending);
  });
  const uint32_t started = chip_.CalibrationsStarted();
  RemoveChild("/dev/tcs3701/0");
  EXPECT_FALSE(Sensor(Tcs3701AmbientLightSensor::kType));
  // Long past both timeouts, on a fresh device, nothing of the old one ran.
  AddDevice("", kAls, kProx, 1);
  ASSERT_TRUE(Sensor(Tcs3701AmbientLightSensor::kType));
  test::SensorStream* other = Stream(Tcs3701AmbientLightRawSensor::kType, 20 * kMs);
  ASSERT_EQ(other->started(), kOrvErrNone);
  ASSERT_TRUE(other->WaitFor(15));
  EXPECT_EQ(chip_.CalibrationsStarted(), started);
}

// With a line a platform delivers, no timer polls: STATUS says what came, and the line's work reads
// it. A line no platform delivers falls back to the timers.
TEST_F(Tcs3701DeviceTest, TheLineWhereItIsDeliveredAndTheTimersWhereItIsNot) {
  ConnectLine(&chip_, kFirstLine);
  AddDevice("intr_id=" + std::to_string(kFirstLine) + "\n");
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, 20 * kMs);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  EXPECT_EQ(Reg(Sim::kRegIntEnable), 0x3A);
  EXPECT_EQ(AttachedLines(kFirstLine), 1);
  refcount::reffed_ptr<OrvSensor> sensor = Sensor(Tcs3701AmbientLightRawSensor::kType);
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { EXPECT_EQ(sensor->hw_period_ns(), 0); }));
  EXPECT_EQ(raw->Count(), 0u);
  chip_.RaiseStatus(0x08);
  ASSERT_TRUE(raw->WaitFor(1));
  EXPECT_EQ(Reg(Sim::kRegStatus), 0);  // cleared by writing back what was read
  raw->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return AttachedLines(kFirstLine) == 0; }));
  RemoveChild("/dev/tcs3701/0");
  test::LogCapture log;
  AddDevice("intr_id=99\n", kAls, kProx, 1);
  test::SensorStream* polled = Stream(Tcs3701AmbientLightRawSensor::kType, 20 * kMs);
  ASSERT_EQ(polled->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TCS3701: Failed to attach interrupt line 99 with error 7: polling on the timer."));
  EXPECT_TRUE(polled->WaitFor(3));
}

TEST_F(Tcs3701DeviceTest, AChipThatLostEnableIsCycledAndAFailedReadDropsOnlyThatReading) {
  AddDevice();
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  refcount::reffed_ptr<OrvRegistryNode> als_node = Node("/dev/tcs3701/0/als");
  size_t before = chip_.EnableWrites().size();
  ASSERT_EQ(als_node->SetProp("gain_override", "5", true), kOrvErrNone);
  Drain();
  std::vector<uint8_t> writes = chip_.EnableWrites();
  EXPECT_EQ(std::vector<uint8_t>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<uint8_t>{0x01, 0x03}));
  // The chip reads another ENABLE than it was told: power off and on with the shadow.
  chip_.SetEnableReadOverride(0x00);
  before = writes.size();
  ASSERT_EQ(als_node->SetProp("gain_override", "6", true), kOrvErrNone);
  Drain();
  chip_.SetEnableReadOverride(std::nullopt);
  writes = chip_.EnableWrites();
  EXPECT_EQ(std::vector<uint8_t>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x03}));
  EXPECT_EQ(Reg(Sim::kRegCfg1) & 0x1F, 7);
  chip_.FailRegister(Sim::kRegAdata, 1, kOrvErrIo);
  test::LogCapture log;
  Poll(Device::kAmbientLightRaw);
  EXPECT_TRUE(log.Contains("TCS3701: Failed to read ADATA registers. (14)"));
  Poll(Device::kAmbientLightRaw);
  ASSERT_TRUE(raw->WaitFor(1));
}

// Anti-aliasing with the display on: each reading moves the delay on by one EM period (2,777,777
// ns at six cycles a frame) up to two, and the reading after a move is skipped.
TEST_F(Tcs3701DeviceTest, TheAlsDelayRotatesThroughTheEmPeriodsWhileTheDisplayIsOn) {
  AddDevice("anti_aliasing=1\nals_delay_ns=1000000\n");
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, kSlow);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  Display(1, 3000);
  const uint32_t d = 1'000'000;
  const uint32_t p = 2'777'777;
  const uint32_t expected[] = {d + p, d + p, d + 2 * p, d + 2 * p, d, d, d + p};
  for (uint32_t e : expected) {
    Poll(Device::kAmbientLight);
    OnDevice([e](Device& dev) { EXPECT_EQ(dev.current_delay_ns(), e); });
  }
  EXPECT_EQ(chip_.Peek16(Sim::kRegAlsDelay), Tcs3701WideRegValue::AstepNsToReg(d + p));
  // The display off: the next update resets the delay.
  Display(0, 0);
  OnDevice([d](Device& dev) {
    EXPECT_EQ(dev.current_delay_ns(), d);
    EXPECT_EQ(dev.delay_mode(), Device::kDelayNone);
  });
}

// ---- Registry ----

TEST_F(Tcs3701DeviceTest, TheProbesRegistryReadingTable) {
  struct Case {
    const char* device;
    const char* als;
    const char* prox;
    std::function<void(Device&)> check;
    const char* line;
  } const cases[] = {
      {"", kAls, "far=400\nnear=300\n",
       [](Device& d) {
         EXPECT_EQ(d.far_threshold(), 400);
         EXPECT_EQ(d.near_threshold(), 800);
       },
       "TCS3701: Using default near proximity sensor threshold: 800."},
      {"", kAls, "far=-5\nhxtalk=-1\n",
       [](Device& d) {
         EXPECT_EQ(d.far_threshold(), 400);
         EXPECT_TRUE(d.hxtalk());
       },
       "TCS3701: Using default: 1."},
      {"", kAls, "hxtalk=0\n", [](Device& d) { EXPECT_FALSE(d.hxtalk()); }, "TCS3701: Using default: 97220."},
      {"",
       "lux_scale=1\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\nfast_filter_size=0\nslow_filter_size=4\n"
       "aod_fast_filter_size=9\naod_slow_filter_size=2\nitime_table_brightness=1 2 3 4 5\nitime_table=1 2 3 4 5\n",
       kProx,
       [](Device& d) {
         EXPECT_EQ(d.lux_filter().fast(), 1);
         EXPECT_EQ(d.lux_filter().aod_fast(), 4);
         EXPECT_EQ(d.lux_filter().aod_slow(), 2);
       },
       "TCS3701: Missing \"max_gain_table\" als property, use default "},
      {"",
       "lux_scale=1\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\nfast_filter_size=2\nslow_filter_size=4\n"
       "aod_fast_filter_size=2\naod_slow_filter_size=4\nitime_table_brightness=1 2 3 4 5\nitime_table=1 2 3 4 5\n"
       "max_gain_table=-1 20 11 11 9\n",
       kProx, [](Device& d) { EXPECT_EQ(d.max_gain_exponent(), 11); }, "TCS3701: max_gain_table entry 20 limited to 11."},
      // Factory mode decides once the factory node is there; without one nothing is decided.
      {"is_fac_cal=1\nanti_aliasing=1\n", kAls, kProx,
       [](Device& d) {
         EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kUnset);
         EXPECT_TRUE(d.anti_aliasing());
       },
       "TCS3701: Default als delay is 0."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    AddDevice(c.device, c.als, c.prox, n);
    ASSERT_TRUE(Sensor(Tcs3701AmbientLightSensor::kType));
    OnDevice(c.check);
    EXPECT_TRUE(log.Contains(c.line));
    RemoveChild(("/dev/tcs3701/" + std::to_string(n)).c_str());
    n++;
  }
  // A required light property missing: no device.
  test::LogCapture log;
  AddDevice("", "lux_scale=1\n", kProx, n);
  EXPECT_TRUE(log.Contains("TCS3701: Bad \"c_coef\" als property. (7)"));
  EXPECT_FALSE(Sensor(Tcs3701AmbientLightSensor::kType));
}

TEST_F(Tcs3701DeviceTest, TheFactoryDataCountByThePanelsSerialAndTheirLuxScaleOutranksTheDevices) {
  using V = OrvLightFacCalValidity;
  struct Case {
    const char* panel;    // "/dev/display_info/0" properties
    const char* factory;  // its "als" child's
    V validity;
    const char* line;
  } const cases[] = {
      {"panel_serial=AB\npanel_is_original=1\n", "panel_serial=CD\nlux_scale=0.5\n", V::kValid,
       "TCS3701: Panel is original but serial(cur:AB, fac:CD) don't match."},
      {"panel_serial=AB\npanel_is_original=0\n", "panel_serial=AB\nlux_scale=0.5\n", V::kInvalid,
       "TCS3701: Panel is not original but serial(AB) match."},
      {"panel_serial=AB\n", "lux_scale=0.5\n", V::kValid, "TCS3701: Fac_cal data is valid."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string fac = "/fac_cal/dev/tcs3701/" + std::to_string(n);
    LoadScript((std::string("+/dev/display_info/0\n") + c.panel + "+" + fac + "\n+" + fac + "/als\n" + c.factory).c_str());
    test::LogCapture log;
    AddDevice("", kAls, kProx, n);
    OnDevice([&](Device& d) {
      EXPECT_EQ(d.validity(), c.validity);
      EXPECT_FLOAT_EQ(d.lux_scale(), c.validity == V::kValid ? 0.5f : 0.01f);
    });
    EXPECT_TRUE(log.Contains(c.line));
    RemoveChild(("/dev/tcs3701/" + std::to_string(n)).c_str());
    Node("/dev/display_info/0")->Remove();
    n++;
  }
  // Valid factory data with a lux scale: the device's change is refused until it goes.
  const std::string fac = "/fac_cal/dev/tcs3701/" + std::to_string(n);
  LoadScript(("+/dev/display_info/0\npanel_serial=AB\npanel_is_original=1\n+" + fac + "\n+" + fac +
              "/als\npanel_serial=AB\nlux_scale=0.5\n")
                 .c_str());
  AddDevice("", kAls, kProx, n);
  test::LogCapture log;
  ASSERT_EQ(Node(("/dev/tcs3701/" + std::to_string(n) + "/als").c_str())->SetProp("lux_scale", "2", true), kOrvErrNone);
  Drain();
  EXPECT_TRUE(log.Contains("TCS3701: Don't allow device registry changes to override lux_scale."));
  OnDevice([](Device& d) { EXPECT_FLOAT_EQ(d.lux_scale(), 0.5f); });
  Node((fac + "/als").c_str())->RemoveProp("lux_scale");
  Drain();
  ASSERT_EQ(Node(("/dev/tcs3701/" + std::to_string(n) + "/als").c_str())->SetProp("lux_scale", "2", true), kOrvErrNone);
  Drain();
  OnDevice([](Device& d) { EXPECT_FLOAT_EQ(d.lux_scale(), 2.0f); });
}

TEST_F(Tcs3701DeviceTest, LiveChangesOfGainStepsDelayAndFactoryMode) {
  LoadScript("+/dev/display_info/0\npanel_serial=AB\npanel_is_original=0\n+/fac_cal/dev/tcs3701/0\n"
             "+/fac_cal/dev/tcs3701/0/als\npanel_serial=AB\n");
  AddDevice("anti_aliasing=1\n");
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, kSlow);
  ASSERT_EQ(als->started(), kOrvErrNone);
  refcount::reffed_ptr<OrvRegistryNode> node = Node("/dev/tcs3701/0");
  refcount::reffed_ptr<OrvRegistryNode> als_node = Node("/dev/tcs3701/0/als");
  ASSERT_EQ(als_node->SetProp("gain_override", "20", true), kOrvErrNone);
  Drain();
  EXPECT_EQ(Reg(Sim::kRegCfg1) & 0x1F, 12);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  als_node->RemoveProp("gain_override");
  Drain();
  OnDevice([](Device& d) { EXPECT_EQ(d.gain_override(), -1); });
  ASSERT_EQ(als_node->SetProp("astep_us_override", "1.0", true), kOrvErrNone);
  Drain();
  OnDevice([](Device& d) {
    EXPECT_FLOAT_EQ(d.astep_override_us(), 2.7777779f);
    EXPECT_EQ(d.integration_ns(), 2'777u);
  });
  EXPECT_EQ(chip_.Peek16(Sim::kRegAstep), 0);
  Display(1, 100);
  OnDevice([](Device& d) { EXPECT_EQ(d.delay_mode(), Device::kDelayRotating); });
  ASSERT_EQ(node->SetProp("als_delay_ns", "1000000", true), kOrvErrNone);
  Drain();
  OnDevice([](Device& d) {
    EXPECT_FALSE(d.anti_aliasing());
    EXPECT_EQ(d.delay_mode(), Device::kDelayNone);
    EXPECT_EQ(d.current_delay_ns(), 1'000'000u);
  });
  EXPECT_EQ(chip_.Peek16(Sim::kRegAlsDelay), Tcs3701WideRegValue::AstepNsToReg(1'000'000));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x03);
  // Invalid factory data stay invalid when factory mode comes later.
  OnDevice([](Device& d) { EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kInvalid); });
  ASSERT_EQ(node->SetProp("is_fac_cal", "1", true), kOrvErrNone);
  Drain();
  OnDevice([](Device& d) { EXPECT_EQ(d.validity(), OrvLightFacCalValidity::kInvalid); });
  // A trigger override switches trigger mode on with the display off.
  Display(0, 0);
  ASSERT_EQ(node->SetProp("trigger_override", "1", true), kOrvErrNone);
  Drain();
  EXPECT_EQ(Reg(Sim::kRegCfg15), 1);
  ASSERT_EQ(node->SetProp("trigger_override", "0", true), kOrvErrNone);
  Drain();
  EXPECT_EQ(Reg(Sim::kRegCfg15), 0);
}

// Both light sensors poll fast while the registry, the display and the calibration timer reach
// the device: TSan sees any access off the driver's context.
TEST_F(Tcs3701DeviceTest, PollingGoesOnThroughRegistryDisplayAndCalibrationEvents) {
  AddDevice();
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, 10 * kMs);
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, 10 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  refcount::reffed_ptr<OrvRegistryNode> als_node = Node("/dev/tcs3701/0/als");
  for (int i = 0; i < 6; i++) {
    test::SensorStream* prox = Stream(Tcs3701ProximitySensor::kType, 20 * kMs);
    ASSERT_EQ(prox->started(), kOrvErrNone);
    ASSERT_EQ(als_node->SetProp("lux_overwrite", i % 2 == 0 ? "12.5" : "-1", true), kOrvErrNone);
    ASSERT_EQ(als_node->SetProp("lux_scale", i % 2 == 0 ? "0.02" : "0.01", true), kOrvErrNone);
    OrvDispInfoContent c{};
    c.status = static_cast<uint32_t>(i % 3);
    c.brightness = static_cast<uint32_t>(50 * i);
    c.refresh_rate = 60;
    refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), c), kOrvErrNone);
    ASSERT_TRUE(raw->WaitFor(static_cast<size_t>(3 * (i + 1))));
    prox->Stop();
  }
  EXPECT_TRUE(test::WaitUntil([&] {
    OnDevice([](Device&) {});
    return !raw->Take().empty();
  }));
}

TEST_F(Tcs3701DeviceTest, TwoPolledLightSensorsEachKeepTheirOwnRate) {
  // Polled (no line): the ambient light and the raw light ask 20 Hz each, their ticks 10 ms apart
  // on the stopped clock. The light engine is read once a period and each sensor is handed one
  // sample a period, however the two ticks fall.
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  AddDevice();
  test::SensorStream* als = Stream(Tcs3701AmbientLightSensor::kType, 50 * kMs);
  test::SensorStream* raw = Stream(Tcs3701AmbientLightRawSensor::kType, 50 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(raw->started(), kOrvErrNone);
  const refcount::reffed_ptr<OrvSensor> sensors[] = {Sensor(Tcs3701AmbientLightSensor::kType),
                                                     Sensor(Tcs3701AmbientLightRawSensor::kType)};
  const char* const names[] = {"TCS3701 Ambient Light", "TCS3701 Ambient Light Raw"};
  uint64_t before[2];
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(sensors[i]->hw_period_ns(), 50 * kMs) << names[i];
  }
  // Past the light's first sample, which a start may hold back a period or two.
  test::TickPolledSensors({sensors[0].get(), sensors[1].get()}, 50 * kMs, 10 * kMs, 3);
  Drain();
  chip_.ClearLog();
  for (size_t i = 0; i < 2; i++) {
    before[i] = test::StatNumber("sensor_stat", names[i], "sample_events");
  }
  constexpr size_t kPeriods = 20;
  test::TickPolledSensors({sensors[0].get(), sensors[1].get()}, 50 * kMs, 10 * kMs, kPeriods);

  size_t light_reads = 0;
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    light_reads += !e.ccc && !e.tx.empty() && e.tx[0] == Sim::kRegAdata && !e.rx.empty() ? 1 : 0;
  }
  EXPECT_EQ(light_reads, kPeriods);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(test::StatNumber("sensor_stat", names[i], "sample_events") - before[i], kPeriods) << names[i];
    // No sample reached the framework twice.
    EXPECT_EQ(test::StatNumber("sensor_stat", names[i], "dropped_events"), 0u) << names[i];
  }
}

}  // namespace
}  // namespace orv
