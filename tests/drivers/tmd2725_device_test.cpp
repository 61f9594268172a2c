// The TMD2725 driver against the simulated chip: the probe of "/dev/tmd2725" children, the sensor's
// identity, the number parsing of its node, and proximity counts through an in-process client,
// with a chip that NACKs and a read failing mid-stream.
#include "drivers/light/tmd2725_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "core/orv_startup_mgr.h"
#include "sim/orv_sim_tmd2725.h"
#include "tests/bus/orv_sim_bus_fixture.h"
#include "tests/drivers/orv_counter_samples.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint32_t kClientId = 0x80003;  // a test client
constexpr int64_t kMs = 1'000'000;

TEST(Tmd2725ParseTest, NumbersInAnyBaseAndNothingAfterThem) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"57", true, 57},         {"0x39", true, 57},  {"071", true, 57},
      {"400000", true, 400000}, {"0x39z", false, 0}, {"57 ", false, 0},
      {"", false, 0},           {"abc", false, 0},   {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(Tmd2725Device::ParseU32(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

class Tmd2725DeviceTest : public test::SimI2cTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit));
    controller_.AddChip("i2c5", 0x29, &prox_);
    controller_.AddChip("i2c5", 0x2A, &foreign_);
    test::SimI2cTest::SetUp();
    client_.Start(kClientId, &received_);
  }
  void TearDown() override {
    client_.Stop();
    test::SimI2cTest::TearDown();
  }

  // Adds a child of "/dev/tmd2725" and waits until the device manager has probed it.
  static void AddChild(const std::string& name, const char* bus, const char* freq, const char* addr) {
    std::string script =
        "+/dev/tmd2725/" + name + "\nbus_name=" + bus + "\nbus_freq_hz=" + freq + "\nbus_addr=" + addr + "\n";
    LoadScript(script.c_str());
  }
  // The TMD2725 sensors listed: one per device kept.
  static size_t ProxCount() {
    OrvSensorList list;
    EXPECT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
    size_t n = 0;
    for (const refcount::reffed_ptr<OrvSensor>& s : list) {
      n += std::string(s->name()) == "TMD2725 proximity sensor" ? 1 : 0;
    }
    return n;
  }
  static refcount::reffed_ptr<OrvSensor> ProxListed() { return test::ListedSensor(Tmd2725Prox::kType); }
  static uint64_t Errors() { return std::stoull(Stat("i2c5", "transfer_err_count")); }

  OrvSimTmd2725 prox_;
  OrvSimTmd2725 foreign_{0xE5};
  test::ReceivedSamples received_;
  test::LocalSampleClient client_;
};

TEST_F(Tmd2725DeviceTest, AChipAnsweringItsIdIsKeptWithTheProximityIdentity) {
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  refcount::reffed_ptr<OrvSensor> sensor = ProxListed();
  EXPECT_STREQ(sensor->name(), "TMD2725 proximity sensor");
  EXPECT_STREQ(sensor->vendor(), "Unknown");
  EXPECT_EQ(sensor->max_range(), 255.0f);
  EXPECT_EQ(sensor->resolution(), 0.0f);
  EXPECT_EQ(sensor->change_threshold(), 4.0f);
  EXPECT_EQ(sensor->GetDataVectorSize(), 1u);
  EXPECT_EQ(ProxCount(), 1u);
  // The probe read the ID and wrote nothing; it left the bus closed.
  std::vector<OrvSimRegChip::LogEntry> log = prox_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tx, (std::vector<uint8_t>{0x92}));
  EXPECT_EQ(prox_.Peek(OrvSimTmd2725::kRegEnable), 0);
  std::vector<OrvSimI2cController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].bus, "i2c5");
  EXPECT_EQ(opens[0].config.freq_hz, 400000u);
  EXPECT_EQ(opens[0].config.addr, 0x29u);
  // A plain I2C device: the I3C fields stay zero.
  EXPECT_EQ(opens[0].config.max_read_len, 0u);
  EXPECT_EQ(opens[0].config.i3c_freq_hz, 0u);
  EXPECT_EQ(opens[0].config.push_pull_duty_pct, 0u);
}

TEST_F(Tmd2725DeviceTest, AbsentForeignOrBadlyConfiguredChipsLeaveNoDevice) {
  // A NACK, a wrong ID, a bus nobody owns, an address that does not parse, a missing property.
  AddChild("nack", "i2c5", "400000", "0x30");
  AddChild("foreign", "i2c5", "400000", "0x2A");
  AddChild("nobus", "i2c9", "400000", "0x29");
  AddChild("badaddr", "i2c5", "400000", "0x29z");
  LoadScript("+/dev/tmd2725/nofreq\nbus_name=i2c5\nbus_addr=0x29\n");
  // Probed in order; the last is a good chip, so once it is listed the others were probed.
  AddChild("good", "i2c5", "100000", "41");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  EXPECT_EQ(ProxCount(), 1u);
  // A chip not kept is probed again as nodes come; it is only ever asked its ID.
  std::vector<OrvSimRegChip::LogEntry> log = foreign_.Log();
  ASSERT_FALSE(log.empty());
  for (const OrvSimRegChip::LogEntry& e : log) {
    EXPECT_EQ(e.tx, (std::vector<uint8_t>{0x92}));
  }
  EXPECT_EQ(foreign_.Peek(OrvSimTmd2725::kRegEnable), 0);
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
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([&] { return probing.load(); }));
  OrvStartupMgr::DeinitDevices();
  EXPECT_TRUE(probed.load());
  EXPECT_FALSE(ProxListed());
}

TEST_F(Tmd2725DeviceTest, StoppingWithoutAStartWritesNothingAndATickWithoutTheBusGivesNoSample) {
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  refcount::reffed_ptr<OrvSensor> sensor = ProxListed();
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
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  refcount::reffed_ptr<OrvSensor> sensor = ProxListed();
  prox_.SetProxCount(0xFF);
  LocalSensorClient::Subscription* s =
      client_.Subscribe(Tmd2725Prox::kType, kOrvSensorReportingModeContinuous, 5 * kMs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 1; }));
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
  s->Stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].value, 255.0f);
  EXPECT_GE(seen[0].time_ns, before);
  EXPECT_LT(seen[0].time_ns, far_ns);
  EXPECT_EQ(seen[1].value, 255.0f);
  EXPECT_EQ(seen[1].time_ns, far_ns);
}

TEST_F(Tmd2725DeviceTest, CountsReachTheClientAndAFailedReadSkipsOneSample) {
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  prox_.SetProxCount(0xFF);
  LocalSensorClient::Subscription* s =
      client_.Subscribe(Tmd2725Prox::kType, kOrvSensorReportingModeContinuous, 5 * kMs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 3; }));
  EXPECT_EQ(prox_.Peek(OrvSimTmd2725::kRegEnable), Tmd2725Device::kEnableProx);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 200u; }));

  uint64_t errors = Errors();
  // The next PDATA read NACKs: that tick gives no sample, the ones after it go on.
  prox_.FailTransferAfter(0, kOrvErrIo);
  ASSERT_TRUE(test::WaitUntil([&] { return Errors() == errors + 1; }));
  prox_.SetProxCount(7);
  std::vector<test::CounterSample> all = received_.Take();
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const test::CounterSample& got : received_.Take()) all.push_back(got);
    return !all.empty() && all.back().value == 7.0f;
  }));
  s->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return prox_.Peek(OrvSimTmd2725::kRegEnable) == 0; }));
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 0u; }));
  // Every value delivered is a count the chip held, each at a later tick than the one before.
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_TRUE(all[i].value == 255.0f || all[i].value == 7.0f) << all[i].value;
    if (i > 0) {
      EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns) << i;
    }
  }
}

TEST_F(Tmd2725DeviceTest, TheNodeRemovedWhileSamplingSwitchesTheChipOffAndTheStreamEnds) {
  AddChild("0", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
  prox_.SetProxCount(3);
  LocalSensorClient::Subscription* s =
      client_.Subscribe(Tmd2725Prox::kType, kOrvSensorReportingModeContinuous, 1 * kMs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 5; }));
  Node("/dev/tmd2725/0")->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return !ProxListed(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return prox_.Peek(OrvSimTmd2725::kRegEnable) == 0; }));
  // Stopping a stream whose sensor went is harmless; a new node brings the chip back.
  s->Stop();
  AddChild("1", "i2c5", "400000", "0x29");
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(ProxListed()); }));
}

}  // namespace
}  // namespace orv
