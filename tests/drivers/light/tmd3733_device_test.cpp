// The TMD3733 driver's own behaviour against the simulated chip, beyond the generic driver test:
// the probe, the clients' chip start and stop with the active state, the interrupt's order and
// the one fusion sample per interrupt, the watchdog, the light (lux, saturation, gain, thresholds,
// integration time, overwrite, on-change rule), the proximity (state, calibrations, thresholds),
// the conversions, the display coupling, the registry's order of precedence and its live changes,
// and the statistics read while interrupts run.
#include "drivers/light/tmd3733_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "compat/orv_compat.h"
#include "msg/orv_msg.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_tmd3733.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::tmd3733 {
namespace {

using Sim = OrvSimTmd3733;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
// 36,868. The 9216 is one more than the 9215 that Timing::Astep returns for 25 ms. The conversion
// test below checks this number against Timing::Saturation, so the two have to change together.
constexpr uint32_t kSaturation = 9216 * 4 + 4;  // of the display-off 25 ms

// The "als" child: lux_scale 0.25, clear and half the red counted, gain-7 ratios 2 (clear) and 4
// (red), two brightness rows (10 ms up to 100, 20 ms up to 1023), small filter windows, a long
// delay before a longer integration time.
constexpr char kAls[] =
    "lux_scale=0.25\nc_coef=1\nr_coef=0.5\ng_coef=0\nb_coef=0\nclear_gain7_ratio=2\nred_gain7_ratio=4\n"
    "itime_table_brightness=100 1023\nitime_table=10000000 20000000\nmax_gain_table=12 9\n"
    "prox_delay_60hz_hs=1000 2000\nfast_filter_size=2\nslow_filter_size=4\naod_fast_filter_size=3\n"
    "aod_slow_filter_size=3\nchange_astep_delay_ms=60000\n";
// Without "auto_baseline" a proximity start calibrates nothing, and the thresholds act on the raw
// reading: near from 200, far under 100. Tests that calibrate append the property. Others replace
// "near_threshold=200" (18 characters) and "pdata_scale=1" (13 characters) in this text by their
// length, so an edit here has to keep those strings or change the tests too.
constexpr char kProx[] =
    "vcsel_ma=5\ngain1=8\ngain2=2.5\npulse_count=1\npulse_len_us=476\nfilter_len=1\nskip_count=0\n"
    "pdata_scale=1\nfar_threshold=100\nnear_threshold=200\n";
// The address is the one under which the fixture puts chip_ on the bus. The probe test builds its
// own bus lines for the other addresses.
constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x39\n";

// The lux of the fixture's configuration at gain 7 over 25 ms.
double OffLux(uint32_t clear, uint32_t red) { return (2.0 * clear / 4.0 + 4.0 * 0.5 * red / 4.0) * 0.25e6 / 25e6; }

// One count per channel: clear, red, green, blue and a fifth fixed at 100. The default of 15,000
// is about 41 % of kSaturation, so a test that passes only a clear count keeps the colours far
// from saturation.
std::array<uint32_t, 5> Counts(uint32_t clear, uint32_t red = 15000, uint32_t green = 15000, uint32_t blue = 15000) {
  return {clear, red, green, blue, 100};
}

// Runs the driver against a simulated chip that measures when a test tells it to. Helpers that
// look at the driver do so on its own context, and those that cause work end with Drain, so that a
// test can compare registers right after they return.
class Tmd3733DeviceTest : public test::DriverTest {
 protected:
  // Three chips share the bus. The device under test is at 0x39; 0x3A answers with another ID and
  // 0x3B does not answer, for the probe's failures. Nothing is put at 0x3C, which the probe test
  // uses as the absent chip. The interrupt line is connected to the first chip alone.
  Tmd3733DeviceTest() : DriverTest({{&DeviceMgr::Init, &DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x39, &chip_);
    AddI2cChip("i2c5", 0x3A, &foreign_);
    AddI2cChip("i2c5", 0x3B, &silent_);
    ConnectLine(&chip_, kLine);
    // Only the steps a test makes.
    chip_.MeasureInTime(false);
    // At the probe this chip gives the same error as an address with no chip: the ID read fails
    // with 14.
    silent_.SetSilent(true);
  }
  // Several tests stop the clock or move it forward. Googletest runs TearDown before it destroys
  // the fixture, so the clock a test chose still holds while the streams and devices go, and is
  // given back here before the next test.
  ~Tmd3733DeviceTest() override { compat::SetClockNs(-1); }

  // "/dev/tmd3733/0" on the interrupt line with `extra` device properties.
  void AddDevice(const std::string& extra = "", const std::string& als = kAls, const std::string& prox = kProx,
                 bool line = true) {
    // The properties are set in the order of the text, so `extra`, coming last, can replace an
    // earlier one: the rotation test passes vsync_delay_ns=5000000 and gets it instead of 1000000.
    // Without `line` the "intr_id" is left out and the driver falls back to polling.
    AddTree("/dev/tmd3733", "0",
            {{"", std::string(kBus) + (line ? "intr_id=5\n" : "") + "vsync_delay_ns=1000000\n" + extra},
             {"als", als},
             {"prox", prox}});
  }

  // The 0 is the priority, which a device has when its node gives none. OnDevice, Drain and the
  // helpers built on them find their sensor through this, so they do not work for a device added
  // with another "priority".
  static refcount::reffed_ptr<OrvSensor> Listed(OrvSensorType type) { return test::ListedSensor(type, 0); }
  // Runs `fn` with the device on the driver's context.
  static void OnDevice(const std::function<void(AlspDevice&)>& fn) {
    // The reference keeps the sensor alive while the function runs on its worker. An ASSERT that
    // fails in here leaves OnDevice and not the calling test, which goes on with whatever its
    // captured variables held before.
    refcount::reffed_ptr<OrvSensor> sensor = Listed(AmbientLightSensor::kType);
    ASSERT_TRUE(sensor);
    // Tests let `fn` store results in their local variables and read them on the next line, so
    // this has to return after the function has run, not merely after it was posted.
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      // Neither cast is checked at run time. They hold because the sensor was looked up by this
      // driver's own light type, whose linked device is the AlspDevice.
      auto* device = static_cast<AlspDevice*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(device, nullptr);
      fn(*device);
    }));
  }
  // Everything posted to the driver's context so far has run.
  static void Drain() {
    // An empty function queued behind the earlier work: when it has run, so has what was posted
    // before it.
    OnDevice([](AlspDevice&) {});
  }
  // Status 0 is off, 1 on and 2 dozing. The defaults describe a 60 Hz refresh on a panel operating
  // at 120 Hz, on display 0, the one a device without "display_id" listens to. `op` is narrowed to
  // eight bits, so a value above 255 would wrap.
  static void Display(uint32_t status, uint32_t brightness, uint32_t refresh = 60, uint32_t op = 120,
                      float leakage = 0, uint8_t id = 0) {
    OrvDispInfoContent c{};
    c.display_id = id;
    c.status = status;
    c.brightness = brightness;
    c.refresh_rate = refresh;
    c.op_hz = static_cast<uint8_t>(op);
    c.leakage = leakage;
    // The event takes the path of a real display change, through the server's event type, and is
    // handled on the driver's context. The Drain at the end lets a test read the registers the
    // change wrote.
    refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), c), kOrvErrNone);
    Drain();
  }
  // One measurement step, handled: the driver cleared the status it raised.
  void Step() {
    // The driver clears the status before it reads the data registers, so a status of 0 shows that
    // the handler has begun, not that it is done. The Drain waits for the rest of it. Without an
    // interrupt line nobody clears the status and the wait fails, so such a test calls
    // chip_.Step() itself.
    chip_.Step();
    EXPECT_TRUE(test::WaitUntil([&] { return chip_.Status() == 0; }));
    Drain();
  }
  // A step whose light reading has `counts`.
  void StepWith(const std::array<uint32_t, 5>& counts) {
    chip_.SetCounts(counts);
    Step();
  }
  // The log grows until ClearLog. An entry is R or W, the first register and the bytes written, in
  // hexadecimal, with consecutive registers in one entry: "W56 71 01" writes 0x71 to 0x56 and 0x01
  // to 0x57. Through many expectations below, ENABLE (0x80) has 0x01 for power, 0x08 for proximity
  // and 0x10 for light.
  std::vector<std::string> Accesses() { return RegAccesses(chip_); }
  uint8_t Reg(uint8_t reg) { return chip_.Peek(reg); }
  // The low byte is at the lower address: 0x71 followed by 0x01 gives 0x0171, or 369.
  uint16_t Reg16(uint8_t reg) { return static_cast<uint16_t>(chip_.Peek(reg) | chip_.Peek(reg + 1) << 8); }
  // Subscribes to the proximity sensor's active state over the fixture's client.
  void SubscribeActiveState() {
    OrvFbb<OrvMsgReportSensorActiveReqBuilder> req;
    OrvResp resp;
    ASSERT_EQ(Send(Listed(ProximitySensor::kType)->handle(), kOrvReqTypeReportSensorActiveStateChanges, &resp, &req),
              kOrvErrNone);
  }

  Sim chip_;
  // The ID bytes are given lowest first and read as 0x891207, which differs from the expected
  // 0x881207 in the top byte alone. A probe that compared fewer bytes would accept this chip.
  Sim foreign_{{0x07, 0x12, 0x89}};
  Sim silent_;
};

// The log is compared as a whole, so an additional access at the probe would fail the test as
// well. The delay of 1,000,000 ns appears as 0x0171, 369 units of 1/368,640 s.
TEST_F(Tmd3733DeviceTest, TheIdentityGivesThreeSensorsAndTheProbeWritesOnlyTheConfiguredDelay) {
  test::LogCapture log;
  AddDevice("priority=1\n");
  EXPECT_TRUE(log.Contains("TMD3733: Creating device."));
  EXPECT_TRUE(log.Contains("TMD3733: Verified ID 0x881207."));
  for (OrvSensorType type : {AmbientLightSensor::kType, ProximitySensor::kType, AlspFusionInfoSensor::kType}) {
    EXPECT_TRUE(test::ListedSensor(type, 1)) << type;
  }
  // The delay read at start-up goes to the chip between ENABLE 0 and the shadow; nothing else.
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"R90", "W80 00", "W56 71 01", "W80 00"}));
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "0");
  EXPECT_EQ(test::ReadValue(kStatName, 0, "prox_stuck"), "0");
  const std::string dump = test::ReadValue(kDumpStatsName, 0, "dump_text");
  // The validity is 2 here, where the device has neither "is_fac_cal" nor a display node to decide
  // it.
  for (const char* line : {"configured_vsync_delay_nsec = 1000000\n", "fac_cal_data_is_valid = 2\n",
                           "lux_scale = 0.250000\n", "pdata_scale = 1.000000\n", "vcsel_ma = 5.000000\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  }
  struct Case {
    const char* name;
    const char* addr;
    const char* line;
  } const cases[] = {
      {"foreign", "0x3A", "TMD3733: Unexpected ID 0x891207 != 0x881207."},
      {"silent", "0x3B", "TMD3733: Failed to read ID registers. (14)"},
      {"absent", "0x3C", "TMD3733: Failed to read ID registers. (14)"},
  };
  // The children are complete in each case, so the ID is what stops the probe. Priority 7 keeps
  // these devices apart from the working one at priority 1, and the count after the loop shows
  // that the working one is still the single proximity sensor listed.
  for (const Case& c : cases) {
    AddTree("/dev/tmd3733", c.name,
            {{"", std::string("bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=") + c.addr + "\npriority=7\n"},
             {"als", kAls},
             {"prox", kProx}});
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_FALSE(test::ListedSensor(AmbientLightSensor::kType, 7)) << c.name;
  }
  EXPECT_EQ(test::ListedCount("TMD3733 Proximity"), 1u);
}

// Follows the client counts through the register log: the first light client configures and starts
// the chip, the first proximity client adds its engine, and the last stop of either kind removes
// the engine again.
TEST_F(Tmd3733DeviceTest, ClientsStartAndStopTheEnginesAndTheProximityReportsItsActiveState) {
  AddDevice();
  SubscribeActiveState();
  chip_.ClearLog();
  test::LogCapture log;
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  // Some of the bytes can be traced to the configuration. 4D gets 0x2FFF, 12287, the target for 30
  // Hz; 85 gets 0x23FF, 9215, for 25 ms; 89 and 8B get gain code 7. The thresholds from 2E on have
  // a low of FFFFFF and a high of 0, so no reading lies between them and each one interrupts.
  EXPECT_EQ(Accesses(), (std::vector<std::string>{
                            "W83 55", "W9B 42", "W81 45", "W9E 51", "W53 12",  // configuration
                            "WB7 FF", "WBA 10", "W6D 07", "W4D FF 2F", "WF5 1E",  // start: 30 Hz
                            "W80 01", "WA0 42", "W00 51", "W01 44", "W02 23", "WA0 02", "WA3 E0",
                            "W2E FF FF FF 00 00 00", "W85 FF 23", "W56 71 01",  // 25 ms
                            "W89 77 77", "R8B", "W8B 07", "W56 71 01", "W9A 00", "W80 11",
                        }));
  EXPECT_FALSE(log.Contains("TMD3733: Report new active state"));
  chip_.ClearLog();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
  // 35 55 is the pair that 10 mA converts to. E0 holds the code 14 of a 476 us pulse above the
  // pulse count less one. The last write adds 0x08 to the light's 0x11, so the running light
  // engine is not interrupted.
  ASSERT_EQ(prox->started(), kOrvErrNone);
  // 10 mA at the start whatever "vcsel_ma" says.
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"W87 00", "WAF 35 55", "WAB 08", "WB2 33", "WAC E0", "W9A 00",
                                                  "W6B CC", "W80 19"}));
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("TMD3733: Report new active state:1"); }));
  // The fusion sensor is a second proximity client: nothing on the chip, and either stop alone
  // keeps the engine.
  chip_.ClearLog();
  test::SensorStream* fusion = Stream(AlspFusionInfoSensor::kType, 20 * kMs);
  ASSERT_EQ(fusion->started(), kOrvErrNone);
  prox->Stop();
  // The fusion client started and the proximity client stopped without any access, as the count
  // went from one to two and back to one.
  EXPECT_TRUE(Accesses().empty());
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.prox_clients(), 1); });
  fusion->Stop();
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"W80 11"}));
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("TMD3733: Report new active state:0"); }));
  light->Stop();
  // The log was not cleared since the fusion stop, so its 0x11 comes first. The light's stop then
  // takes off its engine, and with no client left the power bit goes too.
  EXPECT_EQ(Accesses(), (std::vector<std::string>{"W80 11", "W80 01", "W80 00"}));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
}

TEST_F(Tmd3733DeviceTest, ALightStartThatFailsWhileProximityRunsLeavesTheProximityEngineOn) {
  AddDevice();
  test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  Drain();
  const uint8_t running = Reg(Sim::kRegEnable);
  // Without the proximity bit set here, the comparison at the end would also pass for an engine
  // that had never run.
  ASSERT_NE(running & 0x08, 0);
  test::LogCapture log;
  // One access to the light's threshold registers fails, which is in the middle of the light's
  // start. What that start had done until then has to be undone without touching the bits of the
  // other engine.
  chip_.FailRegister(Sim::kRegAlsThresholds, 1, kOrvErrIo);
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  EXPECT_NE(light->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TMD3733: Failed to initialize ALS thresholds. (14)"));
  Drain();
  EXPECT_EQ(Reg(Sim::kRegEnable), running);
}

// Each write of the proximity's start in turn fails beside a running light: its line, the start
// fails, and the light runs on.
TEST_F(Tmd3733DeviceTest, AProximityStartWriteThatFailsLogsItsLineAndLeavesTheLightRunning) {
  AddDevice();
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  Drain();
  const uint8_t running = Reg(Sim::kRegEnable);
  // The rows are in the order in which a proximity start writes: registers 87, AF, AB, B2, AC, 9A
  // and 6B. A later row therefore fails with more of the start already done.
  const struct {
    uint8_t reg;
    const char* line;
  } cases[] = {
      {Sim::kRegPtime, "Failed to set PTIME."},
      {Sim::kRegPcfg2, "Failed to set proximity power parameters."},
      {Sim::kRegTkIPtat, "Failed to set TK_I_PTAT."},
      {Sim::kRegProxMode2, "Failed to set PRX_MODE2."},
      {Sim::kRegPulse, "Failed to set PRX_PULSE."},
      {Sim::kRegPers, "Failed to clear PPERS."},
      {Sim::kRegProxOptions, "Failed to set proximity VSYNC delay mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    // The light stays the same through the loop, but the proximity stream is new for each row. The
    // start has to be that of a first client: a second one writes nothing and would never meet the
    // failing register.
    test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
    EXPECT_NE(prox->started(), kOrvErrNone);
    EXPECT_EQ(log.Count("TMD3733: " + std::string(c.line) + " (14)"), 1);
    // The stream is stopped although it never started. The count must be 0 after that: a client
    // left over would turn the next row's start into a second client's, and one subtracted too
    // often would go below zero.
    prox->Stop();
    Drain();
    EXPECT_EQ(Reg(Sim::kRegEnable), running);
    OnDevice([](AlspDevice& d) { EXPECT_EQ(d.prox_clients(), 0); });
  }
}

TEST_F(Tmd3733DeviceTest, FailingTransfersAreLoggedAndTheChipRunsOn) {
  AddDevice();
  test::LogCapture log;
  // A failed first start leaves the chip off and no client counted; the next start runs it.
  chip_.FailRegister(Sim::kRegCfg11, 1, kOrvErrIo);
  // The failure hits one access, so the second light start further down goes through the same
  // writes and succeeds.
  test::SensorStream* failed = Stream(AmbientLightSensor::kType, 20 * kMs);
  EXPECT_NE(failed->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TMD3733: Failed to set CFG11. (14)"));
  failed->Stop();
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.light_clients(), 0); });
  EXPECT_EQ(Reg(Sim::kRegEnable), 0);
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  // A failed read skips its measurement; the engines run on.
  Step();
  // Both reads fail within one interrupt, so the proximity part has to run although the light part
  // before it failed.
  chip_.FailRegister(Sim::kRegAlsData, 1, kOrvErrIo);
  chip_.FailRegister(Sim::kRegPdata, 1, kOrvErrIo);
  StepWith(Counts(4000, 2000));
  EXPECT_TRUE(log.Contains("TMD3733: Failed to read ALS data registers. (14)"));
  EXPECT_TRUE(log.Contains("TMD3733: Failed to read proximity data. (14)"));
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x19);
  // This gives the light its first sample: the interrupt after the enable was skipped and the next
  // one failed to read. The proximity does not skip its first, so it has two.
  StepWith(Counts(4000, 2000));
  EXPECT_TRUE(light->WaitFor(1));
  // The first step's and the last one's.
  EXPECT_TRUE(prox->WaitFor(2));
}

TEST_F(Tmd3733DeviceTest, OneInterruptRunsTheLightThenTheProximityAndSendsOneFusionSample) {
  AddDevice();
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  test::SensorStream* fusion = Stream(AlspFusionInfoSensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  ASSERT_EQ(fusion->started(), kOrvErrNone);
  // Above the near threshold of 200 with no baseline, so the distance is 0.
  chip_.SetPdata(250);
  // The first light interrupt after the enable is not read; the proximity one is.
  chip_.ClearLog();
  StepWith(Counts(4000, 2000));
  std::vector<std::string> first = Accesses();
  // RC0 is the read of the light data. It is missing although the light interrupted too, and the
  // fusion sample of this interrupt comes from the proximity alone.
  EXPECT_EQ(std::count(first.begin(), first.end(), "RC0"), 0);
  ASSERT_TRUE(fusion->WaitFor(1));
  chip_.ClearLog();
  StepWith(Counts(4000, 2000));
  const std::vector<std::string> both = Accesses();
  ASSERT_GE(both.size(), 2u);
  // The status is read and written back before any data: 0x18 is the light's 0x10 and the
  // proximity's 0x08 together, one interrupt for both engines.
  EXPECT_EQ(both[0], "RB7");
  EXPECT_EQ(both[1], "WB7 18");
  const auto als = std::find(both.begin(), both.end(), "RC0");
  const auto pdata = std::find(both.begin(), both.end(), "RDA");
  ASSERT_NE(als, both.end());
  ASSERT_NE(pdata, both.end());
  // The light has to come first because the fusion sample that follows the proximity reading
  // carries the lux of the same interrupt.
  EXPECT_LT(als, pdata);
  ASSERT_TRUE(light->WaitFor(1));
  ASSERT_TRUE(fusion->WaitFor(2));
  Drain();
  std::vector<test::StreamSample> fused = fusion->Take();
  ASSERT_EQ(fused.size(), 2u);
  // The second carries both: near (250 over 200) and the lux.
  ASSERT_EQ(fused[1].values.size(), 8u);
  EXPECT_EQ(fused[1].values[0], 0.0f);
  EXPECT_EQ(fused[1].values[1], 250.0f);
  // The lux is 30: 4000 / 4 x 2 for clear plus 2000 / 4 x 4 x 0.5 for red is 3000, times 0.25 over
  // 25 ms.
  EXPECT_NEAR(fused[1].values[3], OffLux(4000, 2000), 1e-3);
  EXPECT_GT(fused[1].timestamp_ns, fused[0].timestamp_ns);
  std::vector<test::StreamSample> lux = light->Take();
  ASSERT_EQ(lux.size(), 1u);
  const std::vector<float>& v = lux[0].values;
  ASSERT_EQ(v.size(), 16u);
  EXPECT_NEAR(v[0], OffLux(4000, 2000), 1e-3);
  // Values 1 and 2 are the counts divided by four, 4000 to 1000 and 2000 to 500. Value 5 is the
  // integration time in ms and 7 the same in ns, 8 is the delay in ns. Value 6 packs the gain
  // codes as pairs of decimal digits, 07 07 07 07, and still fits a float exactly.
  EXPECT_EQ(v[1], 1000.0f);
  EXPECT_EQ(v[2], 500.0f);
  EXPECT_EQ(v[5], 25.0f);
  EXPECT_EQ(v[6], 7070707.0f);
  EXPECT_EQ(v[7], 25e6f);
  EXPECT_EQ(v[8], 1e6f);
  EXPECT_EQ(v[9], 30'000.0f);
  EXPECT_EQ(v[13], v[14]);
  EXPECT_EQ(lux[0].accuracy, 4u);
}

// A watchdog tick that finds no reading since the last one counts the engine as stuck. An
// on-change client lets the chip wait on thresholds, where silence is normal and must not be
// counted.
TEST_F(Tmd3733DeviceTest, TheWatchdogCountsAnEngineWithoutReadingsUnlessItWaitsOnThresholds) {
  // The watchdog's own timer on the stopped clock: only the test's ticks run.
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  compat::SetTimersOnClock(true);
  struct Case {
    const char* what;
    OrvSensorType type;
    OrvSensorReportingMode mode;
    const char* column;
    const char* counted;
    const char* line;  // null: nothing logged
  } const cases[] = {
      {"light", AmbientLightSensor::kType, kOrvSensorReportingModeContinuous, "light_stuck", "1",
       "TMD3733: Watchdog[l:1 p:0]: status:0 enable:11/11!"},
      {"light on thresholds", AmbientLightSensor::kType, kOrvSensorReportingModeOnChange, "light_stuck", "0", nullptr},
      {"proximity", ProximitySensor::kType, kOrvSensorReportingModeContinuous, "prox_stuck", "1",
       "TMD3733: Watchdog[l:0 p:1]: status:0 enable:9/9!"},
      {"proximity on thresholds", ProximitySensor::kType, kOrvSensorReportingModeOnChange, "prox_stuck", "0",
       nullptr},
  };
  // The device is built anew for each row, so the columns begin at 0 and a "1" belongs to this
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddDevice();
    test::SensorStream* stream = Stream(c.type, 20 * kMs, 0, 0, c.mode);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    test::LogCapture log;
    // The start counts as activity; the next tick finds none.
    OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
    // The tick before this one found the start's activity and used it up. This is the first with
    // nothing since, and no chip step is made in between.
    OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
    EXPECT_EQ(test::ReadValue(kStatName, 0, c.column), c.counted);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    } else {
      EXPECT_FALSE(log.Contains("TMD3733: Watchdog[l:1 p:0]: status:0 enable:11/11!"));
    }
    stream->Stop();
    RemoveChild("/dev/tmd3733/0");
  }
}

// The clear count is exactly at the limit, 36,868, which already counts as saturated. Red at 2000
// keeps its code 7, while the fifth channel goes down to 6 together with clear although its own
// count is 100.
TEST_F(Tmd3733DeviceTest, ASaturatedReadingIsNotReportedAndLowersTheSaturatedGains) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  Step();  // the first after the enable
  StepWith(Counts(kSaturation, 2000));
  EXPECT_EQ(chip_.GainCode(0), 6);
  EXPECT_EQ(chip_.GainCode(1), 7);
  EXPECT_EQ(chip_.GainCode(4), 6);
  Step();  // the gain's change enabled the light again
  StepWith(Counts(4000, 2000));
  ASSERT_TRUE(stream->WaitFor(1));
  Drain();
  std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), 1u);
  // The count divided by four, 4000 to 1000, whatever the gain code, which is now 6 for this
  // channel.
  EXPECT_EQ(got[0].y, 1000.0f);
}

// With a continuous client a higher gain has to be asked for by five readings in a row. On
// thresholds or with is_fac_cal=1 the first request is followed.
TEST_F(Tmd3733DeviceTest, AGainIncreaseWaitsForItsFifthRequestUnlessThresholdsOrFactoryMode) {
  struct Case {
    const char* what;
    const char* props;
    OrvSensorReportingMode mode;
    int readings;
  } const cases[] = {
      {"debounced", "", kOrvSensorReportingModeContinuous, 5},
      {"thresholds", "", kOrvSensorReportingModeOnChange, 1},
      {"factory mode", "is_fac_cal=1\n", kOrvSensorReportingModeContinuous, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddDevice(c.props);
    test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs, 0, 0, c.mode);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    // Gain code 4 in every channel; the chip keeps it once the override goes.
    LoadScript("+/dev/tmd3733/0/als\ngain_override=4\n");
    Drain();
    // Taking the override away returns the choice of gain to the driver but writes no new code, so
    // the automatic control begins from 4.
    Node("/dev/tmd3733/0/als")->RemoveProp("gain_override");
    Drain();
    Step();
    EXPECT_EQ(chip_.GainCode(0), 4);
    // 10 % of the saturation: two doublings reach 40 %, code 6.
    for (int i = 1; i <= c.readings; i++) {
      // kSaturation / 10 is 3686. Two codes more multiply it by four, to about 14,700 or 40 %; a
      // third would reach 80 %. The other channels stand at 9500, about 26 %.
      StepWith(Counts(kSaturation / 10 + static_cast<uint32_t>(i), 9500, 9500, 9500));
      // Checked after every reading, so a change that came early fails too. In the debounced row
      // the code stays 4 for four readings and goes to 6 in one move on the fifth.
      EXPECT_EQ(chip_.GainCode(0), i < c.readings ? 4 : 6) << i;
    }
    stream->Stop();
    RemoveChild("/dev/tmd3733/0");
  }
}

// The boost acts as a second ceiling and not as an amount added: 10 lifts the clear channel above
// the table's 9, while the 2 and the zeros of the other channels leave them at 9.
TEST_F(Tmd3733DeviceTest, TheBoostLetsTheClearChannelAboveTheTablesMaximum) {
  std::string als = kAls;
  als += "max_gain_chan_boost=10 2 0 0 0\n";
  AddDevice("is_fac_cal=1\n", als);
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.gain_boost()[0], 10); });
  // The second row: at most code 9.
  Display(1, 500);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.max_gain(), 9); });
  // Counts of 1 ask for more gain at any code. A change of gain enables the light again, which
  // skips the next interrupt, so the twelve steps leave room for the climb from 7 and for a few
  // more requests at the ceiling. With is_fac_cal=1 no request is held back.
  for (int i = 0; i < 12; i++) {
    StepWith(Counts(1, 1, 1, 1));
  }
  EXPECT_EQ(chip_.GainCode(0), 10);
  for (size_t ch = 1; ch < 4; ch++) {
    EXPECT_EQ(chip_.GainCode(ch), 9) << ch;
  }
}

TEST_F(Tmd3733DeviceTest, OnChangeWithTheDisplayOffWaitsOnABandAroundTheLastClearCount) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // A continuous client writes 0 to this register; the 1 goes with the thresholds being used.
  EXPECT_EQ(Reg(Sim::kRegPers) & 0x0F, 1);
  // A fixed gain: a gain change would make every reading interrupt again.
  LoadScript("+/dev/tmd3733/0/als\ngain_override=7\n");
  Drain();
  Step();
  StepWith(Counts(20000));
  // The light is enabled again after the new band was written, so the interrupt after it is
  // skipped.
  EXPECT_EQ(Accesses().back(), "W80 11");
  // Two 24-bit values, the low byte first: the lower edge at 2E to 30 and the upper at 31 to 33.
  auto band = [&] {
    uint32_t low = chip_.Peek(0x2E) | chip_.Peek(0x2F) << 8 | chip_.Peek(0x30) << 16;
    uint32_t high = chip_.Peek(0x31) | chip_.Peek(0x32) << 8 | chip_.Peek(0x33) << 16;
    return std::pair<uint32_t, uint32_t>(low, high);
  };
  // The band is 5 % to either side: 20,000 less and plus 1000.
  EXPECT_EQ(band(), (std::pair<uint32_t, uint32_t>(19000, 21000)));
  // Inside the band the chip stays quiet: no interrupt, nothing written.
  chip_.ClearLog();
  // 20,500 lies inside 19,000 to 21,000. The chip is stepped directly and two things are checked:
  // a status still raised, and an access in the log in case the driver had already handled an
  // interrupt.
  chip_.SetCounts(Counts(20500));
  chip_.Step();
  EXPECT_EQ(chip_.Status(), 0);
  EXPECT_TRUE(Accesses().empty());
  // A clear count of 0: the band [0, 5], read at the second interrupt (the light's enable after
  // the band's write skips one).
  StepWith(Counts(0));
  StepWith(Counts(0));
  // Five percent of 0 would leave a band without width, so the upper edge is 5 here.
  EXPECT_EQ(band(), (std::pair<uint32_t, uint32_t>(0, 5)));
}

// A shorter time is written at once, a longer one after "change_astep_delay_ms". That is 60 s in
// this configuration, so the timer does not expire by itself during the test, which calls its
// handler where needed.
TEST_F(Tmd3733DeviceTest, ALongerIntegrationTimeWaitsForItsDelayAndAStepBackCancelsIt) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  const uint16_t ten_ms = Timing::Astep(10'000'000);
  const uint16_t twenty_ms = Timing::Astep(20'000'000);
  // From 25 ms the shorter time applies at once.
  Display(1, 50);
  EXPECT_EQ(Reg16(Sim::kRegAstep), ten_ms);
  Display(1, 500);
  EXPECT_EQ(Reg16(Sim::kRegAstep), ten_ms);
  // Brightness 500 is in the second row, 20 ms. The register still has the 10 ms, and the longer
  // time is only noted as pending.
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.astep_change(), AlspDevice::kAstepPending); });
  OnDevice([](AlspDevice& d) { d.OnDelayedAstepChangeTimer(); });
  EXPECT_EQ(Reg16(Sim::kRegAstep), twenty_ms);
  // Down again, then up, then back before the delay: the wait ends with the time it had.
  Display(1, 50);
  Display(1, 500);
  Display(1, 50);
  EXPECT_EQ(Reg16(Sim::kRegAstep), ten_ms);
  // The handler is called once more after the cancel, as by a timer already on its way. With the
  // state idle it must not write the 20 ms that were waiting before.
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.astep_change(), AlspDevice::kAstepIdle);
    d.OnDelayedAstepChangeTimer();
  });
  EXPECT_EQ(Reg16(Sim::kRegAstep), ten_ms);
  // A fixed time whatever the display does.
  LoadScript("+/dev/tmd3733/0/als\nastep_us_override=50000\n");
  Drain();
  Display(1, 500);
  // The override is in microseconds: 50,000 are 50 ms, in place of the 20 ms that the table gives
  // at this brightness.
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.integration_ns(), 50'000'000u); });
}

TEST_F(Tmd3733DeviceTest, AnOverwrittenLuxIsReportedAndFilteredLessTheLeakage) {
  AddDevice();
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  LoadScript("+/dev/tmd3733/0/als\nlux_overwrite=50\n");
  Drain();
  // Display off: no filter.
  Step();
  StepWith(Counts(4000, 2000, 2000, 2000));
  ASSERT_TRUE(stream->WaitFor(1));
  std::vector<test::StreamSample> got = stream->Take();
  EXPECT_EQ(got[0].values[0], 50.0f);
  // The overwrite reaches value 0 alone while the display is off. Values 13 and 14 still have the
  // 30 lux computed from the counts.
  EXPECT_NEAR(got[0].values[13], OffLux(4000, 2000), 1e-3);
  EXPECT_NEAR(got[0].values[14], OffLux(4000, 2000), 1e-3);
  // On with a leakage of 10: 40 goes to the filter; value 14 keeps the computed lux.
  Display(1, 50, 60, 120, 10.0f);
  Step();
  // The same counts as before, now over the 10 ms of the table's first row: 3000 x 0.025 is 75
  // lux, where 25 ms gave 30.
  const float lux = static_cast<float>((2.0 * 4000 / 4 + 4.0 * 0.5 * 2000 / 4) * 0.25e6 / 10e6);
  StepWith(Counts(4000, 2000, 2000, 2000));
  ASSERT_TRUE(stream->WaitFor(1));
  got = stream->Take();
  // The leakage is taken off the overwritten lux, 50 - 10, and not off the computed 75.
  EXPECT_EQ(got.back().values[0], 40.0f);
  EXPECT_EQ(got.back().values[13], 40.0f);
  EXPECT_NEAR(got.back().values[14], lux, 1e-2);
  EXPECT_EQ(got.back().values[15], 10.0f);
}

// A reporter whose last report the test sets.
class LuxReporter : public OnChangeLuxSampleReporter {
 public:
  // Writes the base class's record directly, so a row can begin from any last lux and status
  // without sending samples first. Indexes 0 and 10 are those of the lux and the display status in
  // a light sample.
  void Last(float lux, float status) {
    has_last_reported_ = true;
    last_reported_.values[0] = lux;
    last_reported_.values[10] = status;
  }
};

// With the display on and a last lux of 100 the step is reached at 8, up or down, and not at 7.
// The row with 108 and 107 shows that the slow value (index 13) has to move as well. With it off,
// 2 to 6 is too little and 2 to 7.5 is enough.
TEST(Tmd3733OnChangeTest, TheLuxMustMoveByItsStepInBothValues) {
  struct Case {
    float last;
    float lux;
    float slow;
    float status;
    bool change;
  } const cases[] = {
      {100, 107, 107, 1, false}, {100, 108, 108, 1, true},  {100, 108, 107, 1, false}, {100, 92, 92, 1, true},
      {100, 0, 50, 1, true},     {2, 6, 6, 0, false},       {2, 7.5f, 7.5f, 0, true},
  };
  for (const Case& c : cases) {
    LuxReporter r;
    r.Last(c.last, c.status);
    float values[16] = {};
    values[0] = c.lux;
    values[13] = c.slow;
    values[10] = c.status;
    EXPECT_EQ(r.IsChangeEvent(values, 16), c.change) << c.last << " " << c.lux;
    // Eight values do not reach index 13, so the sample is turned down before the slow value would
    // be read past its end. The scalar reporter below does the same for a count of 0.
    EXPECT_FALSE(r.IsChangeEvent(values, 8));
  }
  OnChangeScalarSampleReporter prox;
  float one[1] = {5.0f};
  EXPECT_FALSE(prox.IsChangeEvent(one, 0));
}

// The rows run as one sequence and cannot be reordered, since 150 lies between the thresholds and
// keeps the state before it: far in the first row, near in the third. The last row reads 250,
// which is near by itself, but the ambient value of 200 turns it into far with accuracy 1.
TEST_F(Tmd3733DeviceTest, TheProximityStateFollowsItsThresholdsAndHighAmbientForcesFar) {
  AddDevice();
  test::SensorStream* stream = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  struct Case {
    uint16_t pdata;
    uint16_t vamb;
    float distance;
    uint32_t accuracy;
  } const cases[] = {{150, 0, 5.0f, 4}, {250, 0, 0.0f, 4}, {150, 0, 0.0f, 4}, {90, 0, 5.0f, 4},
                     {250, 0, 0.0f, 4}, {250, 200, 5.0f, 1}};
  for (const Case& c : cases) {
    chip_.SetPdata(c.pdata);
    chip_.SetVamb(c.vamb);
    Step();
  }
  ASSERT_TRUE(stream->WaitFor(std::size(cases)));
  std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].value, cases[i].distance) << i;
    EXPECT_EQ(got[i].y, cases[i].pdata) << i;
    EXPECT_EQ(got[i].accuracy, cases[i].accuracy) << i;
  }
}

// auto_baseline=1 takes the baseline from sixteen readings in four cycles, and the thresholds are
// then counted from that baseline.
TEST_F(Tmd3733DeviceTest, ModeOneAveragesFourCyclesOfFourSamplesThenWritesTheThresholds) {
  std::string prox = kProx;
  prox += "auto_baseline=1\n";
  AddDevice("", kAls, prox);
  test::SensorStream* stream = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.cal_mode(), 1u);
    EXPECT_EQ(d.baseline_cal().running, 1);
    // Reading the scale set the baseline to 1023 of it.
    EXPECT_EQ(d.baseline_cal().baseline, 1023.0f);
  });
  chip_.ClearLog();
  for (uint16_t mean : {10, 20, 30, 40}) {
    for (uint16_t d : {0, 2, 4, 6}) {
      // Four different readings around the mean: for 10 they are 7, 9, 11 and 13. A calibration
      // that took the first or the last reading instead of averaging would end with another
      // baseline.
      chip_.SetPdata(static_cast<uint16_t>(mean - 3 + d));
      Step();
    }
  }
  // Cycle means 10, 20, 30, 40: running means 10, 15, 20, 25.
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.baseline_cal().running, 0);
    // The cycle means are weighted equally: (10 + 20) / 2 is 15, (15 x 2 + 30) / 3 is 20 and (20 x
    // 3 + 40) / 4 is 25. The 1023 from before the calibration has no part in it.
    EXPECT_EQ(d.baseline_cal().baseline, 25.0f);
  });
  // PILT 25 + 100, PIHT 25 + 200.
  const std::vector<std::string> writes = Accesses();
  // Both thresholds go out in one write, low byte first: 125 is 7D 00 and 225 is E1 00.
  EXPECT_NE(std::find(writes.begin(), writes.end(), "W34 7D 00 E1 00"), writes.end());
  EXPECT_EQ(Reg16(Sim::kRegProxThresholds), 125);
}

// With auto_baseline=2 the chip itself measures the crosstalk. The test follows one such
// calibration to its end, then the 300 s window after it, then one that never ends.
TEST_F(Tmd3733DeviceTest, ModeFourCalibratesOnTheChipNotAgainWithinItsWindowAndGivesUpAfterFourTimeouts) {
  // The calibration's timeout on the stopped clock: it expires only where the test says so.
  compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  compat::SetTimersOnClock(true);
  std::string prox = kProx;
  prox += "auto_baseline=2\n";
  AddDevice("", kAls, prox);
  // Set before the stream starts, because the start is what begins the calibration: it is to end
  // with status 1 and a result of -3.
  chip_.SetCalibrationOutcome(0x01, -3);
  test::SensorStream* stream = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(chip_.CalibrationsStarted(), 1u);
  // Power alone: the proximity engine is off while the chip calibrates and comes back, as 0x09,
  // after the step that ends it.
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x01);
  EXPECT_EQ(Reg(Sim::kRegCalSelect), 0xC0);
  EXPECT_EQ(Reg(Sim::kRegProxOptions) & 0x10, 0x10);
  Step();
  uint64_t calibrated_ns = 0;
  OnDevice([&](AlspDevice& d) {
    EXPECT_EQ(d.axtalk_cal().running, 0);
    EXPECT_EQ(d.axtalk_cal().axtalk, -3);
    calibrated_ns = d.last_calibration_ns();
  });
  EXPECT_NE(calibrated_ns, 0u);
  EXPECT_EQ(Reg(Sim::kRegCalib), 0);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x09);
  // A start within 300 s calibrates nothing; after them it does.
  struct Restart {
    int64_t after_ns;
    // The window excludes its end: at 299 s nothing is calibrated, at exactly 300 s it is.
    bool calibrates;
  } const restarts[] = {{299'000'000'000, false}, {300'000'000'000, true}};
  for (const Restart& r : restarts) {
    stream->Stop();
    // Counted from the first calibration in both rows, not from the row before. That works because
    // the restart at 299 s does not calibrate and so leaves the time of the last one as it was.
    compat::SetClockNs(static_cast<int64_t>(calibrated_ns) + r.after_ns);
    const uint32_t before = chip_.CalibrationsStarted();
    stream = Stream(ProximitySensor::kType, 20 * kMs);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    EXPECT_EQ(chip_.CalibrationsStarted() > before, r.calibrates) << r.after_ns;
    // Ends the calibration that the second row started, so that none is running when the triggered
    // one is counted below.
    Step();
  }
  // A calibration that never ends: three restarts after timeouts, then the device gives up.
  chip_.SetCalibrationOutcome(0, 0);
  test::LogCapture log;
  const uint32_t before = chip_.CalibrationsStarted();
  // The clock still stands where the last calibration ran, well within its 300 s. A trigger from
  // the registry starts one all the same.
  LoadScript("+/dev/tmd3733/0/prox\ntrigger_axtalk_use=1\n");
  Drain();
  EXPECT_EQ(chip_.CalibrationsStarted(), before + 1);
  // Each timeout its 500 ms on the clock after its calibration started.
  for (int i = 0; i < 4; i++) {
    // The handler has to run after each advance, since it is what starts the next calibration and
    // its timeout. One jump of two seconds would not give four timeouts.
    compat::AdvanceClockNs(500 * kMs);
    Drain();
  }
  EXPECT_TRUE(log.Contains("TMD3733: AXTALK calibration timed out."));
  EXPECT_TRUE(log.Contains("TMD3733: AXTALK calibration timed out 3 times, give up."));
  // The triggered calibration and three restarts. The fourth timeout starts no other.
  EXPECT_EQ(chip_.CalibrationsStarted(), before + 4);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.axtalk_cal().running, 0); });
  // The engine runs again.
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x09);
}

TEST_F(Tmd3733DeviceTest, ThresholdsBeyondSixteenBitsAreClampedNotWrapped) {
  std::string prox = kProx;
  // The replacement needs the exact text in kProx: if it is not found, std::string::replace
  // throws.
  prox.replace(prox.find("near_threshold=200"), 18, "near_threshold=60000");
  AddDevice("", kAls, prox);
  test::SensorStream* stream = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  test::LogCapture log;
  // A zero scale is refused and the old one kept; a half scale doubles the thresholds.
  LoadScript("+/dev/tmd3733/0/prox\npdata_scale=0\n");
  Drain();
  EXPECT_TRUE(log.Contains("TMD3733: pdata_scale 0.000000 refused, keeping 1.000000."));
  LoadScript("+/dev/tmd3733/0/prox\npdata_scale=0.5\n");
  Drain();
  // The new scale reaches the threshold registers with the next reading, so one is made before
  // they are compared.
  chip_.SetPdata(10);
  Step();
  EXPECT_EQ(Reg16(Sim::kRegProxThresholds), 200);
  // 60,000 / 0.5 is 120,000, more than the register holds. Cut to sixteen bits it would be 54,464,
  // a near threshold that ordinary readings could pass. The far one, 100 / 0.5, fits.
  EXPECT_EQ(Reg16(Sim::kRegProxThresholds + 2), 65535);
}

// A live change to 0 can fall back on the scale in use, but at the probe there is none yet, so the
// device is not created and no sensor is listed.
TEST_F(Tmd3733DeviceTest, AZeroPdataScaleFailsTheStart) {
  std::string prox = kProx;
  prox.replace(prox.find("pdata_scale=1"), 13, "pdata_scale=0");
  test::LogCapture log;
  AddDevice("", kAls, prox);
  EXPECT_FALSE(Listed(ProximitySensor::kType));
  EXPECT_TRUE(log.Contains("TMD3733: Bad \"pdata_scale\" prox property. (15)"));
}

TEST(Tmd3733ConversionTest, VcselPulseGainAndVsyncFields) {
  struct Vcsel {
    float ma;
    uint8_t pcfg2, pcfg3;
  } const vcsels[] = {{10.0f, 0x35, 0x55}, {5.0f, 0x15, 0x55}, {3.0f, 0x06, 0x66},
                      {-1.0f, 0x00, 0x00}, {12.0f, 0x35, 0x55}, {0.5f, 0x01, 0x11}};
  for (const Vcsel& v : vcsels) {
    RegVal1 out[2];
    // Values outside the range are clamped: 12 mA gives the bytes of 10 mA, and a negative current
    // those of zero.
    VcselMaToPcfg23(v.ma, out);
    EXPECT_EQ(out[0].value, v.pcfg2) << v.ma;
    EXPECT_EQ(out[1].value, v.pcfg3) << v.ma;
  }
  struct Plen {
    uint16_t us;
    uint32_t code;
  } const plens[] = {{476, 14}, {769, 15}, {1, 0}, {2, 1}, {768, 14}, {0, 0}};
  // A length takes the longest code that does not exceed it, as at the edge between 768 us with
  // code 14 and 769 us with 15. A length of 0 gets the lowest code.
  for (const Plen& p : plens) {
    EXPECT_EQ(PpulseUsToPlen(p.us), p.code) << p.us;
  }
  struct Gain {
    float factor;
    uint32_t code1, code2;
  } const gains[] = {{1, 0, 0}, {2, 1, 0}, {2.5f, 1, 0}, {4, 2, 0}, {5, 2, 1}, {8, 3, 1}, {10, 3, 2}, {16, 3, 2}};
  for (const Gain& g : gains) {
    // Factors between two steps are rounded down. The first stage has 1, 2, 4 and 8 as codes 0 to
    // 3, so 2.5 gives 1 and 5 gives 2; the second changes at 5 and at 10. Above the top step the
    // last code stays, as 16 shows.
    EXPECT_EQ(Pgain1FromFactor(g.factor), g.code1) << g.factor;
    EXPECT_EQ(Pgain2FromFactor(g.factor), g.code2) << g.factor;
  }
  // The target is 368,640 units per second divided by the rate, less one: 12,288 - 1 at 30 Hz. The
  // rate is held to 10 Hz at the bottom, so 5 Hz gives 36,863, and to 240 Hz at the top, so 500 Hz
  // gives 1535.
  EXPECT_EQ(Timing::VsyncTarget(30), 12287);
  EXPECT_EQ(Timing::VsyncTarget(5), 36863);
  EXPECT_EQ(Timing::VsyncTarget(500), 1535);
  EXPECT_EQ(Timing::Astep(25'000'000), 9215);
  // A time of 0 must not become -1 and wrap to the longest time, and a second, 368,640 units, is
  // cut to what sixteen bits can hold.
  EXPECT_EQ(Timing::Astep(0), 0);
  EXPECT_EQ(Timing::NsToUnits(1'000'000'000), 65535);
  EXPECT_EQ(Timing::Saturation(25'000'000), kSaturation);
}

// One device is taken through a sequence of display events, each starting from the state the one
// before left, so an event moved or removed changes what those after it expect.
TEST_F(Tmd3733DeviceTest, TheDisplaysBandsRatesAndDelays) {
  AddDevice("vsync_delay_2_ns=3000000\n");
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  test::LogCapture log;
  // On at brightness 50: 10 ms, so A = 9,818,250; D 1,000,000 adjusted is below 0 even with an
  // EM period added: D unadjusted, with the error.
  Display(1, 50);
  EXPECT_TRUE(log.Contains("TMD3733: Sync delay shouldn't be less than 0 after adjustment."));
  EXPECT_EQ(Reg16(Sim::kRegAlsDelay), Timing::NsToUnits(1'000'000));
  EXPECT_EQ(Reg16(Sim::kRegProxDelay), Timing::NsToUnits(1'000'000));
  EXPECT_EQ(Reg16(Sim::kRegVsyncTarget), Timing::VsyncTarget(60));
  // Another display, or a brightness inside the band: the chip untouched.
  chip_.ClearLog();
  // The event of display 3 has brightness 500, which would choose the second row if the display's
  // id were not checked.
  Display(0, 500, 60, 120, 0, 3);
  Display(1, 60);
  EXPECT_TRUE(Accesses().empty());
  // The operating rate of 60 Hz: the normal-speed delay, written first.
  Display(1, 60, 60, 60);
  ASSERT_FALSE(Accesses().empty());
  // 3,000,000 ns of "vsync_delay_2_ns" are 1106 units, 0x0452.
  EXPECT_EQ(Accesses().front(), "W56 52 04");
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.configured_delay_ns(), 3'000'000u); });
  // Dozing: 25 ms and the delay as configured.
  Display(2, 60, 60, 60);
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.integration_ns(), 25'000'000u);
    EXPECT_EQ(d.written_delay_ns(), 3'000'000u);
  });
  // A refresh rate below 10 Hz: the operating rate's frequency.
  Display(1, 60, 5, 90);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.vsync_freq(), 90u); });
  // Off: 10 Hz.
  Display(0, 60, 60, 90);
  // The refresh rate of 60 and the operating rate of 90 in the event are both passed over while
  // the display is off.
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.vsync_freq(), 10u); });
}

TEST_F(Tmd3733DeviceTest, TheDelayRotatesAtRatesThatDivideOneHundredOrOneHundredTwentyHz) {
  AddDevice("anti_aliasing=1\nvsync_delay_ns=5000000\n");
  struct Case {
    uint32_t refresh;
    uint32_t state;
  } const cases[] = {{90, AlspDevice::kRotationOff}, {60, AlspDevice::kRotating}, {90, AlspDevice::kRotationOff},
                     {30, AlspDevice::kRotating},    {90, AlspDevice::kRotationOff}, {120, AlspDevice::kRotating},
                     {90, AlspDevice::kRotationOff}, {50, AlspDevice::kRotating},    {90, AlspDevice::kRotationOff},
                     {100, AlspDevice::kRotating}};
  // A 90 Hz event, which divides neither 100 nor 120, stands before each of the other rates.
  // Rotation is off again each time, so every one of them has to switch it on by itself.
  for (const Case& c : cases) {
    Display(1, 50, c.refresh);
    OnDevice([&](AlspDevice& d) { EXPECT_EQ(d.rotation_state(), c.state) << c.refresh; });
  }
  RemoveChild("/dev/tmd3733/0");
  // Each light reading moves the delay one EM period (4,166,666 ns) on, at most one, then back:
  // with 2 ms (A = 1,818,250) from 3,181,750 to 7,348,416 after adjustment. The light's enable
  // after each move skips the next interrupt.
  std::string als = kAls;
  // The first row becomes 2 ms. With the 10 ms it had, the adjusted delay would be below 0 and
  // there would be no two positions to move between.
  als.replace(als.find("itime_table=10000000 20000000"), 29, "itime_table=2000000 20000000");
  AddDevice("anti_aliasing=1\nvsync_delay_ns=5000000\n", als);
  test::SensorStream* stream = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  Display(1, 50, 60);
  // 5,000,000 - 1,818,250, and 4,166,666 more for the moved position.
  const uint16_t base = Timing::NsToUnits(3'181'750);
  const uint16_t moved = Timing::NsToUnits(7'348'416);
  std::vector<uint16_t> seen = {Reg16(Sim::kRegAlsDelay)};
  for (int i = 0; i < 8; i++) {
    StepWith(Counts(4000, 2000, 2000, 2000));
    // Only a changed value is noted. Every second interrupt is the skipped one after a move, so
    // eight steps give four moves and five entries with the starting one.
    if (Reg16(Sim::kRegAlsDelay) != seen.back()) {
      seen.push_back(Reg16(Sim::kRegAlsDelay));
    }
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{base, moved, base, moved, base}));
}

TEST_F(Tmd3733DeviceTest, InterlacingAlternatesTheEnginesWhileTheDisplayIsOn) {
  AddDevice();
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  // With the display off both engines run at once; interlacing begins with the event that switches
  // it on, in the light phase.
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x19);
  Display(1, 50);
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x11);
  Step();  // the first light interrupt after the enable
  // The skipped light interrupt does not change the phase, so the writes are counted from after
  // it.
  const size_t before = chip_.EnableWrites().size();
  Step();  // light: to the proximity phase
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x09);
  Step();  // proximity: to the light phase
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x11);
  std::vector<uint8_t> writes = chip_.EnableWrites();
  // A change of phase goes through power alone, 0x01, before the other engine is enabled, so the
  // two are at no time on together.
  EXPECT_EQ(std::vector<uint8_t>(writes.begin() + static_cast<long>(before), writes.end()),
            (std::vector<uint8_t>{0x01, 0x09, 0x01, 0x11}));
  // Switched off live: both engines side by side.
  LoadScript("+/dev/tmd3733/0\ninterlacing=0\n");
  Drain();
  EXPECT_EQ(Reg(Sim::kRegEnable), 0x19);
}

TEST_F(Tmd3733DeviceTest, APanelReplacesWhatItNamesAndTheFactoryNodeWhenValid) {
  struct Case {
    const char* what;
    const char* panel;
    bool factory_applied;
  } const cases[] = {
      {"original panel", "panel_name=boe\npanel_is_original=1\n", true},
      {"other panel", "panel_name=boe\npanel_is_original=0\n", false},
  };
  int id = 0;
  // Each case has a display id of its own, since the display nodes stay in the registry when the
  // rest is removed at the end of the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id++;
    LoadScript(("+/dev/display_info/" + std::to_string(id) + "\n" + c.panel).c_str());
    LoadScript("+/fac_cal/dev/tmd3733/0/als\nlux_scale=3\n+/fac_cal/dev/tmd3733/0/prox\npdata_scale=2\n");
    test::LogCapture log;
    AddTree("/dev/tmd3733", "0",
            {{"", std::string(kBus) + "intr_id=5\ndisplay_id=" + std::to_string(id) + "\n"},
             {"als", kAls},
             {"prox", kProx},
             {"boe", "vsync_delay_ns=555000\n"},
             {"boe/als", "itime_table=30000000 40000000\n"},
             {"boe/prox", "near_threshold=300\n"}});
    OnDevice([&](AlspDevice& d) {
      // The panel's children are laid over the device's one property at a time. The panel names
      // the integration times but not their brightness rows, and the near threshold but not the
      // far one, so 1023 and 100 still come from the device.
      EXPECT_EQ(d.table().itime_table[0], 30'000'000);
      EXPECT_EQ(d.table().itime_table_brightness[1], 1023);
      EXPECT_EQ(d.near_threshold(), 300);
      EXPECT_EQ(d.far_threshold(), 100);
      EXPECT_EQ(d.configured_delay_ns(), 555'000u);
      // The factory values, 3 and 2, win over the device's in the case with the original panel.
      // With another panel they are left out and the device's own remain.
      EXPECT_EQ(d.lux_scale(), c.factory_applied ? 3.0f : 0.25f);
      EXPECT_EQ(d.pdata_scale(), c.factory_applied ? 2.0f : 1.0f);
    });
    // A factory change: applied and logged when valid, skipped otherwise.
    LoadScript("+/fac_cal/dev/tmd3733/0/als\nlux_scale=4\n");
    Drain();
    EXPECT_EQ(log.Contains("TMD3733: sensor_cal write lux_scale: 4.000000"), c.factory_applied);
    EXPECT_EQ(log.Contains("TMD3733: Skip fac_cal node event, validity: 0!"), !c.factory_applied);
    // The factory's scale shields the device's.
    LoadScript("+/dev/tmd3733/0/als\nlux_scale=0.5\n");
    Drain();
    // The refusal is expected in both cases, also in the one where the factory node was not
    // applied.
    EXPECT_TRUE(log.Contains("TMD3733: Don't allow device registry changes to override lux_scale."));
    // Other panels and devices whose path begins with this one's are not heard.
    LoadScript("+/dev/tmd3733/0/lg/prox\nnear_threshold=900\n+/dev/tmd3733/00/prox\nnear_threshold=901\n");
    Drain();
    OnDevice([](AlspDevice& d) { EXPECT_EQ(d.near_threshold(), 300); });
    RemoveChild("/dev/tmd3733/0");
    // The factory node must be gone before the next case, which writes its own and expects another
    // validity.
    Node("/dev/tmd3733")->Remove();
    Node("/fac_cal")->Remove();
  }
}

// A change pauses no more than it has to. Device properties, and the proximity's delay, switch the
// chip off with 0x00; other proximity properties leave the light on with 0x11, light properties
// leave the proximity on with 0x09, and "temp_coeff" is written with no pause.
TEST_F(Tmd3733DeviceTest, LiveChangesWriteTheChipFramedAsTheyAre) {
  AddDevice();
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  test::SensorStream* prox = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  ASSERT_EQ(prox->started(), kOrvErrNone);
  struct Case {
    const char* node;
    const char* prop;
    std::vector<std::string> writes;
  } const cases[] = {
      {"", "trigger_override=0", {"W80 00", "W83 00", "W80 19"}},
      {"", "vsync_freq_override=90", {"W80 00", "W4D FF 0F", "W80 19"}},
      {"", "vsync_delay_ns=2000000", {"W80 00", "W56 E1 02", "W80 19"}},
      {"/prox", "pulse_count=4", {"W80 11", "WAC E3", "W80 19"}},
      {"/prox", "pulse_len_us=100", {"W80 11", "WAC A3", "W80 19"}},
      {"/prox", "gain1=2", {"W80 11", "WB2 31", "W80 19"}},
      {"/prox", "vcsel_ma=5", {"W80 11", "WAF 15 55", "W80 19"}},
      {"/prox", "filter_len=4", {"W80 11", "WA9 03", "W80 19"}},
      {"/prox", "skip_count=2", {"W80 11", "W87 02", "W80 19"}},
      {"/prox", "vsync_delay_mode=0", {"W80 11", "W6B 4C", "W80 19"}},
      {"/prox", "vsync_delay_ns=1000000", {"W80 00", "W58 71 01", "W80 19"}},
      {"/prox", "temp_coeff=12", {"WAB 0C"}},
      {"/als", "astep_us_override=50000", {"W80 09", "W85 FF 47", "W56 E1 02", "W80 19"}},
      {"/als", "gain_override=15", {"W80 09", "W89 CC CC", "R8B", "W8B 0C", "W80 19"}},
  };
  // The rows build on each other: the A3 of "pulse_len_us" has the pulse count from the row before
  // it, and "astep_us_override" writes the 2,000,000 ns delay of the third row, 0x02E1, again.
  for (const Case& c : cases) {
    chip_.ClearLog();
    LoadScript((std::string("+/dev/tmd3733/0") + c.node + "\n" + c.prop + "\n").c_str());
    Drain();
    EXPECT_EQ(Accesses(), c.writes) << c.prop;
  }
  // The property asked for 15; the highest code is 12, which is also the C in the bytes written.
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.gain_override(), 12); });
  // Removing "auto_baseline": baseline 0 and mode 0; a live 0: a calibration of 30 samples.
  LoadScript("+/dev/tmd3733/0/prox\nauto_baseline=1\n");
  Drain();
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.cal_mode(), 1u); });
  // A missing property and a value of 0 are different requests: removal clears the baseline
  // without measuring, while a live 0 below starts a calibration.
  Node("/dev/tmd3733/0/prox")->RemoveProp("auto_baseline");
  Drain();
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.cal_mode(), 0u);
    EXPECT_EQ(d.baseline_cal().baseline, 0.0f);
  });
  LoadScript("+/dev/tmd3733/0/prox\nauto_baseline=0\n");
  Drain();
  OnDevice([](AlspDevice& d) {
    EXPECT_EQ(d.cal_mode(), 2u);
    EXPECT_EQ(d.baseline_cal().running, 1);
    EXPECT_EQ(d.baseline_cal().samples, 30);
  });
}

TEST_F(Tmd3733DeviceTest, WithoutAnInterruptLineTheSensorsStartAndReportNothing) {
  test::LogCapture log;
  AddDevice("", kAls, kProx, false);
  EXPECT_TRUE(log.Contains("TMD3733: Failed to get interrupt ID. (7)"));
  EXPECT_TRUE(log.Contains("TMD3733: Falling back to polling mode."));
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  // No interrupt enable on the chip, so no edge either.
  EXPECT_EQ(Reg(Sim::kRegIntEnable), 0);
  // Stepped directly, since the fixture's Step waits for a status that no handler would clear
  // here.
  chip_.Step();
  OnDevice([](AlspDevice& d) {
    d.OnWatchdogTimer();
    d.OnWatchdogTimer();
  });
  EXPECT_EQ(light->Count(), 0u);
  // The light was started and had no reading between the two ticks, so the watchdog counts it in
  // this mode too.
  EXPECT_EQ(test::ReadValue(kStatName, 0, "light_stuck"), "1");
}

TEST_F(Tmd3733DeviceTest, TheNodeRemovedWhileACalibrationRuns) {
  std::string prox = kProx;
  prox += "auto_baseline=2\n";
  AddDevice("", kAls, prox);
  // The calibration never reports its end, so it is certain to be running when the node goes.
  chip_.SetCalibrationOutcome(0, 0);
  test::SensorStream* stream = Stream(ProximitySensor::kType, 20 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  OnDevice([](AlspDevice& d) { EXPECT_EQ(d.axtalk_cal().running, 1); });
  // The stream has not been stopped, so the removal itself has to end the calibration, drop the
  // sensor and switch the chip off. Both are waited for, as they need not be done when the call
  // returns.
  RemoveChild("/dev/tmd3733/0");
  EXPECT_TRUE(test::WaitUntil([] { return !Listed(ProximitySensor::kType); }));
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Peek(Sim::kRegEnable) == 0; }));
}

// One thread reads the statistics and the dump without pause while the other makes the interrupts,
// watchdog ticks and samples. The counts at the end show that the reading cost no sample.
TEST_F(Tmd3733DeviceTest, TheStatisticsAndTheDumpReadWhileInterruptsRun) {
  AddDevice();
  test::SensorStream* light = Stream(AmbientLightSensor::kType, 20 * kMs);
  test::SensorStream* fusion = Stream(AlspFusionInfoSensor::kType, 20 * kMs);
  ASSERT_EQ(light->started(), kOrvErrNone);
  ASSERT_EQ(fusion->started(), kOrvErrNone);
  std::atomic<bool> stop{false};
  // From here to the join a failure must not leave the test: a std::thread destroyed while still
  // joinable ends the whole program. The checks in between are therefore EXPECT, and the ASSERTs
  // come after it.
  std::thread reader([&] {
    while (!stop) {
      EXPECT_NE(test::ReadValue(kStatName, 0, "prox_stuck"), "<no table>");
      EXPECT_NE(test::ReadValue(kDumpStatsName, 0, "dump_text").find("pdata_scale"), std::string::npos);
    }
  });
  Step();
  constexpr int kSteps = 30;
  for (int i = 0; i < kSteps; i++) {
    chip_.SetPdata(static_cast<uint16_t>(100 + i));
    // The counts move by one a step around 15,000, so the gain stays as it is. A change of gain
    // would enable the light again and cost a reading, and the total would no longer be kSteps.
    StepWith(Counts(static_cast<uint32_t>(15000 + i)));
    OnDevice([](AlspDevice& d) { d.OnWatchdogTimer(); });
  }
  EXPECT_TRUE(light->WaitFor(kSteps));
  // One more than the light, as the proximity was also read at the step before the loop, where the
  // light skipped its first interrupt.
  EXPECT_TRUE(fusion->WaitFor(kSteps + 1));
  stop = true;
  reader.join();
  Drain();
  EXPECT_EQ(light->Take().size(), static_cast<size_t>(kSteps));
  EXPECT_EQ(fusion->Take().size(), static_cast<size_t>(kSteps + 1));
  for (OrvSensorType type : {AmbientLightSensor::kType, AlspFusionInfoSensor::kType}) {
    refcount::reffed_ptr<OrvSensor> sensor = Listed(type);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      ASSERT_NE(sensor->sample_fifo(), nullptr);
      // The samples the clients received could be right by luck of timing; the sensor's own queue
      // says whether it ever had to drop one. It is read on the worker, like the rest of the
      // sensor's state.
      EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u);
    }));
  }
}

}  // namespace
}  // namespace orv::tmd3733
