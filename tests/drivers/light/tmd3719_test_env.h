// What the TMD3719 tests share: the device's registry children, the fixture that builds the device
// on the simulated chip and drives its cycles on the driver's context, and the light and
// proximity fixtures on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "compat/orv_compat.h"
#include "core/orv_power_mgr.h"
#include "drivers/light/tmd3719_device.h"
#include "sim/orv_sim_tmd3719.h"
#include "tests/drivers/light/orv_polled_ticks.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_pavo_recorder.h"
#include "tests/support/orv_stat_reader.h"

namespace orv::tmd3719 {

using Sim = OrvSimTmd3719;
using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;
constexpr uint64_t kS = 1'000'000'000;

// The device node's children, each required property given. The light at gain code 8 counts as
// read (ratio 1), lux = clear counts x 0.04 at the 25 ms display-off integration time.
constexpr char kBus[] = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x49\n";
constexpr char kAls[] =
    "lux_scale=1\nnew_gain_ratio=1\nclear_gain6_ratio=4\nclear_gain7_ratio=2\nclear_gain9_ratio=0.5\n"
    "clear_gain10_ratio=0.25\nclear_gain11_ratio=0.125\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"
    "fast_filter_size=2\nslow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\n"
    "itime_table_brightness=100 1023\nitime_table=50000000 10000000\nmax_gain_table=11 10\nmax_lux=5000\n";
constexpr char kProx[] =
    "vcsel_ma=5\nburst_delay_aod=10\nburst_delay_30hz=20\nburst_delay_90hz=30\nburst_delay_60hz=40 60\n"
    "burst_delay_luma_60hz=10 50\nburst_delay_120hz=50\ngain0=4\ngain1=4\nhxtalk=0\npulse_count=16\n"
    "pd0_far_threshold=50\npd1_far_threshold=50\npd0_near_threshold=200\npd1_near_threshold=200\n"
    "pulse_len_us=32\nfilter_len=2\nskip_count=3\npdata0_scale=1\npdata1_scale=1\nhp_gain0=8\nhp_gain1=8\n"
    "hp_pulse_len_us=64\nhp_filter_len=4\nhp_skip_count=1\nhp_pdata0_scale=2\nhp_pdata1_scale=2\n";

inline Sim::Als Light(uint32_t clear_counts, uint32_t wide_counts = 0, uint32_t red = 0) {
  return {{clear_counts * 4, red * 4, 0, 0, 0, wide_counts * 4}};
}

class Tmd3719DeviceTest : public test::DriverTest {
 protected:
  Tmd3719DeviceTest() : DriverTest({{&DeviceMgr::Init, &DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x49, &chip_);
    ConnectLine(&chip_, kLine);
  }
  void TearDown() override {
    pavo_.StopListening();
    pavo_.Deinit();
    // The streams stop on the clock they started on.
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // Builds "/dev/tmd3719/0" with its children detached and adds it in one piece; returns once
  // probed. On the interrupt line: only the test's polls and edges drive the light and proximity.
  void AddDevice(const std::string& extra = "", const std::string& als = kAls, const std::string& prox = kProx,
                 std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> nodes = {
        {"", std::string(kBus) + "intr_id=5\n" + extra}, {"als", als}, {"prox", prox}};
    nodes.insert(nodes.end(), more.begin(), more.end());
    AddTree("/dev/tmd3719", "0", nodes);
  }
  void AddTree(const std::string& parent, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& nodes) {
    LoadScript(("+" + parent + "\n").c_str());
    refcount::reffed_ptr<OrvRegistryNode> root;
    ASSERT_EQ(OrvRegistryNode::Create(name.c_str(), &root), kOrvErrNone);
    for (const auto& [path, props] : nodes) {
      refcount::reffed_ptr<OrvRegistryNode> node = root;
      size_t start = 0;
      while (start < path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        refcount::reffed_ptr<OrvRegistryNode> child;
        if (node->FindChild(part.c_str(), &child) != kOrvErrNone) {
          ASSERT_EQ(OrvRegistryNode::Create(part.c_str(), &child), kOrvErrNone);
          ASSERT_EQ(node->AddChild(child.get()), kOrvErrNone);
        }
        node = child;
        start = end + 1;
      }
      size_t line = 0;
      while (line < props.size()) {
        const size_t nl = props.find('\n', line);
        const std::string prop = props.substr(line, nl - line);
        const size_t eq = prop.find('=');
        ASSERT_NE(eq, std::string::npos) << prop;
        ASSERT_EQ(node->SetProp(prop.substr(0, eq).c_str(), prop.substr(eq + 1).c_str(), false), kOrvErrNone);
        line = nl + 1;
      }
    }
    ASSERT_EQ(Node(parent.c_str())->AddChild(root.get()), kOrvErrNone);
    WaitForProbes();
  }
  static refcount::reffed_ptr<OrvSensor> Listed(OrvSensorType type) { return test::ListedSensor(type, 0); }
  // Runs `fn` with the device on the driver's context.
  static void OnDevice(const std::function<void(Device&)>& fn) {
    refcount::reffed_ptr<OrvSensor> sensor = Listed(TemperatureSensor::kType);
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
  // One cycle of `type` at `t`.
  static void Poll(Device::SensorType type, uint64_t t) {
    OnDevice([&](Device& d) { d.Poll(type, t); });
  }
  static void Display(uint32_t status, uint32_t dbv, uint32_t refresh = 60, uint32_t op = 120, float luma = 0) {
    OrvDispInfoContent c{};
    c.display_id = 0;
    c.status = status;
    c.brightness = dbv;
    c.refresh_rate = refresh;
    c.op_hz = static_cast<uint8_t>(op);
    c.luma = luma;
    refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), c), kOrvErrNone);
    Drain();
  }
  void ListenPavo() {
    pavo_.Listen(client_.get());
    ASSERT_EQ(pavo_.Init(client_.get()), kOrvErrNone);
  }
  // The pavo events received so far with `reason`, once `n` of them came.
  std::vector<OrvPavoServer::OrvPavoProxEvent> PavoEvents(uint32_t reason, size_t n) {
    std::vector<OrvPavoServer::OrvPavoProxEvent> out;
    EXPECT_TRUE(test::WaitUntil([&] {
      out.clear();
      for (const auto& e : pavo_.prox()) {
        if (e.event_reason == reason) {
          out.push_back(e);
        }
      }
      return out.size() >= n;
    })) << "reason "
        << reason;
    return out;
  }
  // The ENABLE writes since the last call.
  std::vector<uint8_t> TakeEnables() {
    std::vector<uint8_t> out = chip_.EnableWrites();
    chip_.ClearEnableWrites();
    return out;
  }
  // Seeds the baselines from a factory "prox" node and its validity (is_fac_cal).
  static std::string FactoryProx() { return "hp_pdata0_baseline=40\nhp_pdata1_baseline=40\n"; }
  static uint64_t Now() { return OrvGetCurrentTimeNs(); }
  // A live change: the event reaches the driver's context before the next Drain returns.
  static void Live(const std::string& path, const char* prop, const std::string& value) {
    ASSERT_EQ(Node(path.c_str())->SetProp(prop, value.c_str(), true), kOrvErrNone);
    Drain();
  }

  Sim chip_;
  test::RecordingPavoClient pavo_;
};

// ---- Light ----

class Tmd3719LightTest : public Tmd3719DeviceTest {
 protected:
  // A light client at gain code 8 (the override), every cycle the test's.
  void StartLight(const std::string& extra = "") {
    AddDevice(extra, std::string(kAls) + "gain_override=8\n");
    Live("/dev/tmd3719/0/als", "gain_override", "8");
    als_ = Stream(AmbientLightSensor::kType, 100 * kMs);
    raw_ = Stream(AmbientLightRawSensor::kType, 100 * kMs);
    ASSERT_EQ(als_->started(), kOrvErrNone);
    ASSERT_EQ(raw_->started(), kOrvErrNone);
    Drain();
  }
  test::SensorStream* als_ = nullptr;
  test::SensorStream* raw_ = nullptr;
};

// ---- Proximity ----

class Tmd3719ProxTest : public Tmd3719DeviceTest {
 protected:
  // A proximity client with factory baselines of 40 in the normal mode (a baseline exists).
  void StartProx(const std::string& extra = "", const std::string& prox_extra = "") {
    // The watchdog's timer on the stopped clock, which the cycles' own times leave alone: it runs
    // only where a test calls it, never between a test's cycles.
    compat::SetClockNs(static_cast<int64_t>(Now()));
    compat::SetTimersOnClock(true);
    ListenPavo();
    AddTree("/fac_cal/dev/tmd3719", "0", {{"prox", "pdata0_baseline=40\npdata1_baseline=40\n"}});
    AddDevice("is_fac_cal=0\n" + extra, kAls, std::string(kProx) + prox_extra);
    LoadScript("+/dev/display_info/0\npanel_is_original=1\n");
    prox_ = Stream(ProximitySensor::kType, 100 * kMs);
    ASSERT_EQ(prox_->started(), kOrvErrNone);
    Lit();
  }
  // A light cycle at 320 lux (clear 1000 at code 5): a covered sensor below 10 lux cancels
  // calibrations.
  void Lit() {
    chip_.SetAls(Light(1000));
    Poll(Device::kAmbientLight, Now());
    OnDevice([](Device& d) { ASSERT_GT(d.last_lux(), 10.0f); });
  }
  // One cycle reading `p0`, `p1`; the state after it.
  Device::ProxState Cycle(uint16_t p0, uint16_t p1) {
    chip_.QueueProx({{p0, p1}});
    t_ += 100 * kMs;
    Poll(Device::kProximity, t_);
    Device::ProxState state = Device::kUnknown;
    OnDevice([&](Device& d) { state = d.prox_state(); });
    return state;
  }
  std::vector<uint16_t> Thresholds() {
    std::vector<uint16_t> out;
    for (uint8_t i = 0; i < 4; i++) {
      out.push_back(
          static_cast<uint16_t>(chip_.Peek(Sim::kRegPilt0 + 2 * i) | chip_.Peek(Sim::kRegPilt0 + 2 * i + 1) << 8));
    }
    return out;
  }
  // The sample of the last cycle once it arrived: those of the cycles before may still be on
  // their way after it was polled.
  std::optional<test::StreamSample> LastCycleSample() {
    std::optional<test::StreamSample> got;
    EXPECT_TRUE(test::WaitUntil([&] {
      for (test::StreamSample& s : prox_->Take()) {
        if (s.timestamp_ns == t_) {
          got = s;
        }
      }
      return got.has_value();
    }));
    return got;
  }
  test::SensorStream* prox_ = nullptr;
  uint64_t t_ = Now();
};

}  // namespace orv::tmd3719
