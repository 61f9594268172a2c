// What a driver's test needs: the whole library up with simulated I2C, SPI and GPIO controllers
// together, the driver registered, a child node added and its probe waited for, streams of a
// sensor at a period and latency into an in-process client, and the sensors listed.
//
//   class FooTest : public test::DriverTest {
//    protected:
//     FooTest() : DriverTest({{&FooDeviceMgr::Init, &FooDeviceMgr::Deinit}}) { AddI2cChip("i2c5", 0x29, &chip_); }
//     OrvSimFoo chip_;
//   };
//   TEST_F(FooTest, ...) { AddChild("/dev/foo/0", "bus_name=i2c5\n..."); auto s = Stream(kType, 10 * kMs); ... }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/orv_device_list.h"
#include "bus/orv_i2c_mgr.h"
#include "bus/orv_spi_mgr.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sensor_mgr.h"
#include "sim/orv_sim_bus.h"
#include "sim/orv_sim_gpio.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_spi.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

constexpr int64_t kMs = 1'000'000;

// One sample a client received: its first three values and its time.
struct StreamSample {
  float value;
  uint64_t timestamp_ns;
  uint32_t sampling_id = 0;
  float y = 0.0f;
  float z = 0.0f;
  // All of them, where the receiver keeps them.
  std::vector<float> values = {};
  uint32_t accuracy = 0;
};

// The newest listed sensor of `type` and `priority`, or null.
inline refcount::reffed_ptr<OrvSensor> ListedSensor(OrvSensorType type, uint32_t priority = 0) {
  refcount::reffed_ptr<OrvSensor> sensor;
  uint32_t handle = OrvSensorMgr::inst_->GetSensorServerHandle(type, priority);
  if (handle != 0) {
    // A sensor removed between the two look-ups is no longer listed.
    OrvErr err = OrvSensorMgr::inst_->FindSensor(handle, &sensor);
    if (err != kOrvErrNotFound) {
      EXPECT_EQ(err, kOrvErrNone);
    }
  }
  return sensor;
}

// The listed sensors named `name`.
inline size_t ListedCount(const char* name) {
  OrvSensorList list;
  EXPECT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
  size_t n = 0;
  for (const refcount::reffed_ptr<OrvSensor>& s : list) {
    n += std::string(s->name()) == name ? 1 : 0;
  }
  return n;
}

// Every sample an in-process client got, in order; the callback on the client's handler worker,
// the rest from the test thread.
class ReceivedSamples {
 public:
  using Sample = StreamSample;
  static void Callback(void* context, OrvSensorSampleReport* report) {
    auto* self = static_cast<ReceivedSamples*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      self->samples_.push_back({e.values[0], e.timestamp_ns, 0, e.values[1], e.values[2],
                                std::vector<float>(e.values, e.values + std::min(e.value_count, kOrvSampleEventMaxValues)),
                                e.accuracy});
    }
  }
  std::vector<Sample> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> out;
    out.swap(samples_);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// A LocalSensorClient whose samples go to `received` on a handler worker of its own. Start after
// the library is up; Stop before it goes down.
class LocalSampleClient {
 public:
  ~LocalSampleClient() { Stop(); }
  void Start(uint32_t client_id, ReceivedSamples* received) {
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test handler", kOrvHeapMain, nullptr, &handler_worker_),
              kOrvErrNone);
    LocalSensorClient::EventHandler handler;
    handler.worker.reset(handler_worker_.get());
    handler.context = received;
    handler.callback = &ReceivedSamples::Callback;
    client_.reset(LocalSensorClient::Create(false, client_id, handler));
    ASSERT_NE(client_, nullptr);
  }
  void Stop() {
    client_.reset();
    if (handler_worker_) {
      handler_worker_->Stop();
      handler_worker_ = nullptr;
    }
  }
  LocalSensorClient::Subscription* Subscribe(OrvSensorType type, OrvSensorReportingMode mode, int64_t period_ns,
                                             uint32_t priority = 0) {
    LocalSensorClient::Subscription* s = client_->AddSubscription(type, priority, mode);
    if (s != nullptr) {
      s->period_ns = period_ns;
    }
    return s;
  }

 private:
  refcount::reffed_ptr<OrvThreadWorker> handler_worker_;
  std::unique_ptr<LocalSensorClient> client_;
};

// One sensor streamed into a client of its own: started by Stream, stopped when it goes.
class SensorStream {
 public:
  SensorStream(uint32_t client_id, OrvSensorType type, uint32_t priority, int64_t period_ns, int64_t latency_ns,
               OrvSensorReportingMode mode) {
    client_.Start(client_id, &received_);
    subscription_ = client_.Subscribe(type, mode, period_ns, priority);
    if (subscription_ != nullptr) {
      subscription_->max_latency_ns = latency_ns;
      start_ = subscription_->Start();
    }
  }
  ~SensorStream() { Stop(); }
  // The start's answer (kOrvErrNotFound without such a sensor).
  OrvErr started() const { return subscription_ != nullptr ? start_ : kOrvErrNotFound; }
  void Stop() {
    if (subscription_ != nullptr && start_ == kOrvErrNone) {
      subscription_->Stop();
    }
    subscription_ = nullptr;
    client_.Stop();
  }
  OrvErr Flush() { return subscription_ != nullptr ? subscription_->Flush() : kOrvErrNotFound; }
  // Waits until at least `n` samples arrived (all arrived so far stay for Take).
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return received_.Count() >= n; });
  }
  std::vector<StreamSample> Take() { return received_.Take(); }
  size_t Count() { return received_.Count(); }

 private:
  ReceivedSamples received_;
  LocalSampleClient client_;
  LocalSensorClient::Subscription* subscription_ = nullptr;
  OrvErr start_ = kOrvErrNotFound;
};

// A driver's entry points.
struct DriverEntry {
  OrvErr (*init)();
  void (*deinit)();
};

// The buses the controllers serve: I2C "i2c1" and "i2c5", SPI "spi0" and "spi1", and GPIO interrupt
// lines kFirstLine to kFirstLine + 3 (no pins).
class DriverTest : public SensorTest {
 public:
  static constexpr uint32_t kFirstLine = 5;

  // A chip model on a bus, before or after start-up; it must outlive the test's library.
  void AddI2cChip(const std::string& bus, uint32_t addr, OrvSimRegChip* chip) { i2c_.AddChip(bus, addr, chip); }
  void AddSpiChip(const std::string& bus, int32_t cs, OrvSimRegChip* chip, OrvSimSpiFraming framing = {}) {
    spi_.AddChip(bus, cs, chip, framing);
  }
  // The chip's interrupt output drives line `line` of the fixture's GPIO controller (one of
  // kFirstLine to kFirstLine + 3).
  void ConnectLine(OrvSimRegChip* chip, uint32_t line) { gpio_->ConnectChip(chip, line); }
  // The SPI clients of chip select `cs` on `bus` that are open.
  int OpenSpiClients(const std::string& bus, int32_t cs) { return spi_.OpenClients(bus, cs); }
  // An edge of line `line` at `edge`; how many attachments it reached.
  int RaiseLine(uint32_t line, OrvTimestamp edge) { return gpio_->Raise(line, edge); }
  // The attachments of line `line`.
  int AttachedLines(uint32_t line) { return gpio_->Attached(line); }

 protected:
  explicit DriverTest(std::vector<DriverEntry> drivers) : drivers_(std::move(drivers)) {}

  // Chips may be added before this runs, or later.
  void SetUp() override {
    for (const DriverEntry& d : drivers_) {
      ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(d.init, d.deinit));
    }
    OrvSimInstallController<OrvI2cMgr>(&i2c_);
    OrvSimInstallController<OrvSpiMgr>(&spi_);
    gpio_->Install();
    SensorTest::SetUp();
    LoadScript((BoardScript() + "+/\nloaded=1\n").c_str());
    WaitStartupDone();
  }
  void TearDown() override {
    streams_.clear();
    SensorTest::TearDown();
    OrvSimUninstallController();
  }

  // Registry lines the start-up reads (loaded before the root's "loaded"): none by default.
  virtual std::string BoardScript() const { return ""; }

  // Adds `path` with `props` (property lines, each ending in a newline, and nodes below it given
  // by "+" lines) and returns once the device manager has probed it: the probe runs on the default
  // worker, after the node's event, which waits there until the whole script is in, so that the
  // probe finds the node's children too.
  static void AddChild(const std::string& path, const std::string& props) {
    refcount::reffed_ptr<OrvWorker> worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
    struct Hold {
      std::mutex mutex;
      std::condition_variable loaded;
      bool done = false;
    } hold;
    ASSERT_EQ(worker->Enqueue(
                  [](void* ctx) {
                    auto* h = static_cast<Hold*>(ctx);
                    std::unique_lock<std::mutex> lock(h->mutex);
                    h->loaded.wait(lock, [&] { return h->done; });
                  },
                  &hold),
              kOrvErrNone);
    LoadScript(("+" + path + "\n" + props).c_str());
    {
      std::lock_guard<std::mutex> lock(hold.mutex);
      hold.done = true;
    }
    hold.loaded.notify_all();
    WaitForProbes();
  }
  // Builds `name` below `parent` with its children ("als", "boe", "boe/als", ...: paths below it,
  // each with its property lines) detached and adds it in one piece, so that the probe finds the
  // whole subtree; returns once probed.
  static void AddTree(const std::string& parent, const std::string& name,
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
  // The register accesses of `chip` since its log was cleared: "W80 03", "RF8", ...
  static std::vector<std::string> RegAccesses(OrvSimRegChip& chip) {
    std::vector<std::string> out;
    for (const OrvSimRegChip::LogEntry& e : chip.Log()) {
      char text[64];
      if (e.tx.size() > 1) {
        int n = std::snprintf(text, sizeof(text), "W%02X", e.tx[0]);
        for (size_t i = 1; i < e.tx.size() && n < static_cast<int>(sizeof(text)); i++) {
          n += std::snprintf(text + n, sizeof(text) - n, " %02X", e.tx[i]);
        }
      } else {
        std::snprintf(text, sizeof(text), "R%02X", e.tx.empty() ? 0 : e.tx[0]);
      }
      out.push_back(text);
    }
    return out;
  }
  // Removes `path` and returns once its devices went.
  static void RemoveChild(const char* path) {
    Node(path)->Remove();
    WaitForProbes();
  }
  static void WaitForProbes() {
    refcount::reffed_ptr<OrvWorker> worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
    ASSERT_TRUE(RunOnWorker(worker.get(), [] {}));
  }

  // Streams `type` (priority `priority`) at `period_ns` and `latency_ns` into a client of its own;
  // the stream stops when the pointer goes, or at the end of the test.
  SensorStream* Stream(OrvSensorType type, int64_t period_ns, int64_t latency_ns = 0, uint32_t priority = 0,
                       OrvSensorReportingMode mode = kOrvSensorReportingModeContinuous) {
    streams_.push_back(std::make_unique<SensorStream>(kFirstClientId + static_cast<uint32_t>(streams_.size()), type,
                                                      priority, period_ns, latency_ns, mode));
    return streams_.back().get();
  }
  // Column `col` of bus `bus`'s row of the bus kind's statistics table; "<no row>" without one.
  static std::string BusStat(const char* table, const char* bus, const char* col) {
    for (int i = 0; i < 8; ++i) {
      if (ReadValue(table, i, "name") == bus) {
        return ReadValue(table, i, col);
      }
    }
    return "<no row>";
  }
  // Every listed sensor.
  static std::vector<refcount::reffed_ptr<OrvSensor>> Sensors() {
    OrvSensorList list;
    EXPECT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
    return std::vector<refcount::reffed_ptr<OrvSensor>>(list.begin(), list.end());
  }

  OrvSimI2cController i2c_{{"i2c1", "i2c5"}};
  OrvSimSpiController spi_{{"spi0", "spi1"}};
  refcount::reffed_ptr<OrvSimGpioController> gpio_ = OrvMakeReffed<OrvSimGpioController>(
      kOrvHeapMain, std::vector<std::string>{},
      std::vector<uint32_t>{kFirstLine, kFirstLine + 1, kFirstLine + 2, kFirstLine + 3});

 private:
  static constexpr uint32_t kFirstClientId = 0x80100;  // test clients

  std::vector<DriverEntry> drivers_;
  std::vector<std::unique_ptr<SensorStream>> streams_;
};

}  // namespace orv::test
