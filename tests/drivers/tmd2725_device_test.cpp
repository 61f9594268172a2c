// The TMD2725 driver's own behaviour against the simulated chip, beyond the generic driver test:
// what its probe reads and opens, its node's settings, a probe in flight at shutdown, its samples
// at the tick time, a read failing mid-stream, its timer's floor, and the rate a continuous client
// keeps beside an on-change one.
#include "drivers/light/tmd2725_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/orv_clock.h"
#include "core/orv_startup_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sim/orv_sim_tmd2725.h"
#include "tests/drivers/misc/orv_polled_drive.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

class Tmd2725DeviceTest : public test::DriverTest {
 protected:
  Tmd2725DeviceTest() : DriverTest({{&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x29, &prox_);
  }

  // Adds a child of "/dev/tmd2725" and waits until the device manager has probed it.
  static void AddProx(const std::string& name, const char* bus, const char* freq, const char* addr) {
    AddChild("/dev/tmd2725/" + name,
             std::string("bus_name=") + bus + "\nbus_freq_hz=" + freq + "\nbus_addr=" + addr + "\n");
  }
  static refcount::reffed_ptr<OrvSensor> Prox() { return test::ListedSensor(Tmd2725Prox::kType); }
  static uint64_t Errors() { return std::stoull(BusStat(OrvI2cMgr::kBusStatName, "i2c5", "transfer_err_count")); }

  OrvSimTmd2725 prox_;
};

TEST_F(Tmd2725DeviceTest, TheProbeReadsTheIdOnlyOnTheNodesBus) {
  AddProx("0", "i2c5", "100000", "41");
  ASSERT_TRUE(Prox());
  EXPECT_EQ(Prox()->change_threshold(), 4.0f);
  // The probe read the ID and wrote nothing.
  std::vector<OrvSimRegChip::LogEntry> log = prox_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tx, (std::vector<uint8_t>{0x92}));
  EXPECT_EQ(prox_.Peek(OrvSimTmd2725::kRegEnable), 0);
  std::vector<OrvSimI2cController::Open> opens = i2c_.Opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].bus, "i2c5");
  EXPECT_EQ(opens[0].config.freq_hz, 100000u);
  EXPECT_EQ(opens[0].config.addr, 0x29u);
  // A plain I2C device: the I3C fields stay zero.
  EXPECT_EQ(opens[0].config.max_read_len, 0u);
  EXPECT_EQ(opens[0].config.i3c_freq_hz, 0u);
  EXPECT_EQ(opens[0].config.push_pull_duty_pct, 0u);
}

TEST_F(Tmd2725DeviceTest, ABadlyConfiguredNodeLeavesNoDeviceWithItsLine) {
  struct Case {
    const char* name;
    const char* props;
    const char* line;
  } const cases[] = {
      {"badaddr", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29z\n", "Failed to get I2C bus address. (15)"},
      {"nofreq", "bus_name=i2c5\nbus_addr=0x29\n", "Failed to get bus frequency. (7)"},
      {"noname", "bus_freq_hz=400000\nbus_addr=0x29\n", "Failed to get I2C bus name. (7)"},
      {"nobus", "bus_name=i2c9\nbus_freq_hz=400000\nbus_addr=0x29\n", "Err 7 opening I2C bus, addr 41 freq 400000."},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    AddChild(std::string("/dev/tmd2725/") + c.name, c.props);
    EXPECT_TRUE(log.Contains(c.line)) << c.name;
    EXPECT_FALSE(Prox()) << c.name;
  }
  // The bus's frequency is capped at 400 kHz.
  AddProx("fast", "i2c5", "1000000", "0x29");
  ASSERT_TRUE(Prox());
  EXPECT_EQ(i2c_.Opens().back().config.freq_hz, 400000u);
}

// A probe still reading the chip when the devices are shut down ends before the buses go (it
// used the bus after it was freed), and the device it made goes with its controller.
TEST_F(Tmd2725DeviceTest, ShuttingDownWaitsForAProbeInFlight) {
  test::LogCapture log;
  std::atomic<bool> probing{false};
  std::atomic<bool> probed{false};
  // The ID read is held until the driver is being stopped.
  prox_.SetReadHook(OrvSimTmd2725::kRegId, [&](OrvSimRegChip::Regs& regs, uint8_t reg) {
    probing = true;
    EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("Deinitializing the TMD2725 device manager."); }));
    probed = true;
    return regs[reg];
  });
  LoadScript("+/dev/tmd2725/0\nbus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n");
  ASSERT_TRUE(test::WaitUntil([&] { return probing.load(); }));
  OrvStartupMgr::DeinitDevices();
  EXPECT_TRUE(probed.load());
  EXPECT_FALSE(Prox());
}

TEST_F(Tmd2725DeviceTest, StoppingWithoutAStartWritesNothingAndATickWithoutTheBusGivesNoSample) {
  AddProx("0", "i2c5", "400000", "0x29");
  refcount::reffed_ptr<OrvSensor> sensor = Prox();
  ASSERT_TRUE(sensor);
  prox_.ClearLog();
  OrvErr stopped = kOrvErrPlatform;
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
    stopped = sensor->StopSampling();
    sensor->ProcessSamples(1000);
  }));
  EXPECT_EQ(stopped, kOrvErrNone);
  EXPECT_TRUE(prox_.Log().empty());
  EXPECT_FALSE(sensor->has_last_sample());
}

TEST_F(Tmd2725DeviceTest, ASampleIsTheCountAtTheTickTimeOrAtNowForATickOfZero) {
  AddProx("0", "i2c5", "400000", "0x29");
  refcount::reffed_ptr<OrvSensor> sensor = Prox();
  ASSERT_TRUE(sensor);
  prox_.SetProxCount(0xFF);
  test::SensorStream* stream = Stream(Tmd2725Prox::kType, 5 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  ASSERT_TRUE(stream->WaitFor(1));
  struct Seen {
    float value;
    uint64_t time_ns;
  };
  std::vector<Seen> seen;
  uint64_t before = 0;
  // Far beyond every timer tick, so that none of them comes in between.
  const uint64_t far_ns = OrvGetCurrentTimeNs() + 1'000'000 * kMs;
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
    before = OrvGetCurrentTimeNs();
    for (uint64_t tick : {uint64_t{0}, far_ns}) {
      sensor->ProcessSamples(tick);
      seen.push_back({sensor->last_sample().values[0], sensor->last_sample().timestamp_ns});
    }
  }));
  stream->Stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].value, 255.0f);
  EXPECT_GE(seen[0].time_ns, before);
  EXPECT_LT(seen[0].time_ns, far_ns);
  EXPECT_EQ(seen[1].value, 255.0f);
  EXPECT_EQ(seen[1].time_ns, far_ns);
}

TEST_F(Tmd2725DeviceTest, AFailedReadSkipsOneSampleAndSamplingGoesOn) {
  AddProx("0", "i2c5", "400000", "0x29");
  prox_.SetProxCount(0xFF);
  test::SensorStream* stream = Stream(Tmd2725Prox::kType, 5 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  ASSERT_TRUE(stream->WaitFor(3));
  EXPECT_EQ(prox_.Peek(OrvSimTmd2725::kRegEnable), Tmd2725Device::kEnableProx);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 200u; }));

  uint64_t errors = Errors();
  // The next PDATA read NACKs: that tick gives no sample, the ones after it go on.
  prox_.FailRegister(OrvSimTmd2725::kRegPdata, 1, kOrvErrIo);
  ASSERT_TRUE(test::WaitUntil([&] { return Errors() == errors + 1; }));
  prox_.SetProxCount(7);
  std::vector<test::StreamSample> all = stream->Take();
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const test::StreamSample& got : stream->Take()) all.push_back(got);
    return !all.empty() && all.back().value == 7.0f;
  }));
  stream->Stop();
  // Every value delivered is a count the chip held, each at a later tick than the one before.
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_TRUE(all[i].value == 255.0f || all[i].value == 7.0f) << all[i].value;
    if (i > 0) {
      EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns) << i;
    }
  }
}

// The sensor has no minimum delay of its own: a client that may ask for any period (an
// unrestricted 1 ns) drove its timer at tens of thousands of samples a second on a full core. Its
// timer runs no faster than the skeleton's floor, and the rates say so.
TEST_F(Tmd2725DeviceTest, AnUnrestrictedNanosecondPeriodPollsAtTheFloor) {
  AddProx("0", "i2c5", "400000", "0x29");
  refcount::reffed_ptr<OrvSensor> sensor = Prox();
  ASSERT_TRUE(sensor);
  OrvStartSamplingReq req;
  req.reporting_mode = kOrvSensorReportingModeContinuous;
  req.period_ns = 1;
  req.unrestricted_period = true;
  req.SetHandle(sensor->handle());
  OrvResp resp;
  ASSERT_EQ(client_->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
  ASSERT_EQ(resp.Err(), kOrvErrNone);
  EXPECT_EQ(sensor->period_ns(), 1);
  EXPECT_EQ(sensor->hw_period_ns(), kOrvPollFloorNs);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 1000u; }));
}

// An on-change client that asks for no period of its own (the proximity services do, passively)
// beside a continuous one at 10 ms: the framework folds the two into a period of 1 ns. The timer
// ran at the 1 ms floor, every measurement going to the continuous client (1,000 a second); or,
// with the on-change client first, it stayed at the on-change period, which the continuous one's
// start did not change (20 a second). Either way round the continuous client keeps its 10 ms, and
// the on-change one takes what that brings.
TEST_F(Tmd2725DeviceTest, AnOnChangeClientWithoutAPeriodLeavesAContinuousOneItsRate) {
  AddProx("0", "i2c5", "400000", "0x29");
  refcount::reffed_ptr<OrvSensor> sensor = Prox();
  ASSERT_TRUE(sensor);
  for (const bool on_change_first : {false, true}) {
    SCOPED_TRACE(on_change_first ? "on-change first" : "continuous first");
    test::StoppedClock clock;
    test::SensorStream* changes = nullptr;
    test::SensorStream* stream = nullptr;
    for (const bool on_change : {on_change_first, !on_change_first}) {
      if (on_change) {
        changes = Stream(Tmd2725Prox::kType, 0, 0, 0, kOrvSensorReportingModeOnChange);
        ASSERT_EQ(changes->started(), kOrvErrNone);
      } else {
        stream = Stream(Tmd2725Prox::kType, 10 * kMs);
        ASSERT_EQ(stream->started(), kOrvErrNone);
      }
    }
    EXPECT_EQ(sensor->hw_period_ns(), 10 * kMs);
    uint8_t count = 0;
    const uint64_t ticks =
        test::DrivePolledSensor(sensor.get(), 1'000 * kMs, 100 * kMs, [&] { prox_.SetProxCount(count += 10); });
    EXPECT_EQ(ticks, 100u);
    // Each tick gives the continuous client a sample, and the on-change one a sample a change.
    ASSERT_TRUE(stream->WaitFor(ticks));
    ASSERT_TRUE(changes->WaitFor(10));
    stream->Stop();
    changes->Stop();
  }
}

}  // namespace
}  // namespace orv
