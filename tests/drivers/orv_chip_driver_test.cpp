// The driver skeleton with a fake chip driver under the whole library: registration, probing of
// "/dev/fake" children, run-time registry changes and teardown, counting what the devices do.
#include "drivers/motion/orv_chip_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_stat.h"
#include "core/orv_work.h"
#include "host/init.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr OrvSensorType kFakeType = 90;

// What the fake devices did, in order: "init a", "publish a", "deinit a", "withdraw a".
class Journal {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(what);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int Count(const std::string& what) const {
    std::vector<std::string> lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), what));
  }
  // The lines starting with `prefix`, each only the first time it appears.
  std::vector<std::string> FirstOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.rfind(prefix, 0) == 0 && std::find(out.begin(), out.end(), l) == out.end()) {
        out.push_back(l);
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
Journal g_journal;

// Journals every withdrawal from the sensor manager (the release hook's call aside).
class FakeChipSensor : public test::OrvFakePollingSensor {
 public:
  explicit FakeChipSensor(std::string device) : test::OrvFakePollingSensor(1, kFakeType), device_(std::move(device)) {}
  void Deinit() override {
    if (RefCount() != 0) {
      g_journal.Add("withdraw " + device_);
    }
    test::OrvFakePollingSensor::Deinit();
  }

 private:
  const std::string device_;
};

// A chip is there when its node has "present=1"; "fail=1" makes InitDerived fail after it
// published its sensor, the way a driver fails on its second sensor.
class FakeChipDevice : public OrvDevice {
 public:
  OrvErr InitDerived() override {
    std::string name = node()->name();
    g_journal.Add("init " + name);
    int present = 0;
    if (node()->GetPropValue("present", &present) != kOrvErrNone || present != 1) {
      return kOrvErrNone;
    }
    OrvErr err = sensor_.Publish(OrvMakeReffed<FakeChipSensor>(kOrvHeapLowPower, name), nullptr);
    if (err == kOrvErrNone) {
      g_journal.Add("publish " + name);
    }
    int fail = 0;
    if (err == kOrvErrNone && node()->GetPropValue("fail", &fail) == kOrvErrNone && fail == 1) {
      err = kOrvErrIo;
    }
    if (err != kOrvErrNone) {
      DeinitDerived();
      return err;
    }
    detected_ = true;
    return kOrvErrNone;
  }
  void DeinitDerived() override {
    g_journal.Add("deinit " + std::string(node() != nullptr ? node()->name() : "?"));
    sensor_.Withdraw();
  }

 private:
  OrvDeviceSensor<FakeChipSensor> sensor_;
};

inline constexpr OrvChipDriverInfo kFakeDriver{
    "/dev/fake",
    "Initializing the Fake device manager.",
    "Deinitializing the Fake device manager.",
    "Failed to create a Fake device.",
};
class FakeDeviceController : public OrvChipDeviceController<FakeChipDevice, kFakeDriver> {};
class FakeDeviceMgr : public OrvChipDeviceMgr<FakeDeviceController, kFakeDriver> {};

OrvErr NoInit() { return kOrvErrNone; }
void NoDeinit() {}

class ChipDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { g_journal.Clear(); }
  void TearDown() override {
    OrvDeinit();
    // Every published sensor left the sensor manager exactly once, however often DeinitDerived ran.
    for (const std::string& p : g_journal.FirstOf("publish ")) {
      std::string device = p.substr(8);
      EXPECT_EQ(g_journal.Count("withdraw " + device), g_journal.Count(p)) << device;
    }
    EXPECT_FALSE(FakeDeviceMgr::controller_);
  }

  // Registers the fake driver (unless `with_driver` is false), starts the library and loads
  // `script` with "loaded=1"; waits for "Physical Devices Ready".
  void Start(bool with_driver, const std::string& script) {
    if (with_driver) {
      ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&FakeDeviceMgr::Init, &FakeDeviceMgr::Deinit));
    }
    ASSERT_EQ(OrvInit(), kOrvErrNone);
    Script(script + "+/\nloaded=1\n");
    refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kPhysicalDevicesReady);
    ASSERT_EQ(ready->Wait(10'000'000'000), kOrvErrNone);
  }
  static void Script(const std::string& text) {
    ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(text.c_str(), 0, 0), kOrvErrNone);
  }
  static void RemoveNode(const char* path) {
    refcount::reffed_ptr<OrvRegistryNode> node;
    ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath(path, &node), kOrvErrNone) << path;
    node->Remove();
  }
  // The fake sensors the sensor manager lists.
  static int ListedSensors() {
    OrvSensorList list;
    EXPECT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
    int n = 0;
    for (const refcount::reffed_ptr<OrvSensor>& s : list) {
      n += s->sensor_type() == kFakeType ? 1 : 0;
    }
    return n;
  }

  test::LogCapture log_;
};

TEST_F(ChipDriverTest, ProbingAtStartUpAndTeardown) {
  struct Case {
    const char* name;
    bool with_driver;
    const char* script;
    std::vector<std::string> inits;    // in probe order
    int sensors;                       // listed after start-up
    std::vector<std::string> deinits;  // first DeinitDerived of each device, at shutdown included
    int deinit_calls;                  // of all devices together
  } cases[] = {
      {"no controller", false, "", {}, 0, {}, 0},
      {"no node", true, "", {}, 0, {}, 0},
      {"a node without children", true, "+/dev/fake\n", {}, 0, {}, 0},
      // Probed in registry order; the device list runs newest first, and so does the teardown.
      {"two children",
       true,
       "+/dev/fake/a\npresent=1\n+/dev/fake/b\npresent=1\n",
       {"init a", "init b"},
       2,
       {"deinit b", "deinit a"},
       4},
      // Rejected at once: Init's clean-up and the release hook.
      {"absent chip", true, "+/dev/fake/a\npresent=0\n", {"init a"}, 0, {"deinit a"}, 2},
      // The driver's own clean-up, Init's and the release hook's; the sensor goes once.
      {"failure after publishing", true, "+/dev/fake/a\npresent=1\nfail=1\n", {"init a"}, 0, {"deinit a"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_journal.Clear();
    test::LogCapture log;
    Start(c.with_driver, c.script);
    EXPECT_EQ(g_journal.FirstOf("init"), c.inits);
    EXPECT_EQ(ListedSensors(), c.sensors);
    EXPECT_EQ(log.Count("Devices probed and initialized."), c.with_driver ? 1 : 0);
    OrvDeinit();
    EXPECT_EQ(g_journal.FirstOf("deinit"), c.deinits);
    int calls = 0;
    for (const std::string& l : g_journal.Lines()) {
      calls += l.rfind("deinit ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(calls, c.deinit_calls);
    for (const std::string& p : g_journal.FirstOf("publish ")) {
      EXPECT_EQ(g_journal.Count("withdraw " + p.substr(8)), 1) << p;
    }
    EXPECT_EQ(log.Count("Initializing the Fake device manager."), c.with_driver ? 1 : 0);
    EXPECT_EQ(log.Count("Deinitializing the Fake device manager."), c.with_driver ? 1 : 0);
    EXPECT_FALSE(FakeDeviceMgr::controller_);
  }
}

TEST_F(ChipDriverTest, FollowsChildrenAddedAndRemovedAndDevRemoved) {
  Start(true, "+/dev/fake/a\npresent=1\n");
  EXPECT_EQ(ListedSensors(), 1);
  Script("+/dev/fake/b\npresent=1\n");
  ASSERT_TRUE(test::WaitUntil([] { return ListedSensors() == 2; }));
  // A node added below a device's node probes nothing new.
  Script("+/dev/fake/b/sub\n");
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("Devices probed and initialized.") == 3; }));
  EXPECT_EQ(g_journal.Count("init b"), 1);
  // A node whose path merely begins with the controller's re-probes it, which finds only its own
  // children.
  // Both added nodes, "/dev/fake2" and its child, re-probe it.
  Script("+/dev/fake2/x\npresent=1\n");
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Count("Devices probed and initialized.") == 5; }));
  EXPECT_EQ(g_journal.Count("init x"), 0);
  EXPECT_EQ(ListedSensors(), 2);
  // A withdrawn sensor leaves the list when its posted teardown has run.
  RemoveNode("/dev/fake/a");
  ASSERT_TRUE(test::WaitUntil([] { return g_journal.Count("withdraw a") == 1; }));
  EXPECT_TRUE(test::WaitUntil([] { return ListedSensors() == 1; }));
  RemoveNode("/dev");
  ASSERT_TRUE(test::WaitUntil([] { return g_journal.Count("withdraw b") == 1; }));
  EXPECT_TRUE(test::WaitUntil([] { return ListedSensors() == 0; }));
  EXPECT_EQ(g_journal.Count("withdraw a"), 1);
}

TEST_F(ChipDriverTest, TheTwentyFirstRegistrationIsRefusedAndTheOthersStillStart) {
  for (int i = 1; i < OrvDeviceList::kMaxDeviceMgrs; i++) {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&NoInit, &NoDeinit));
  }
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&FakeDeviceMgr::Init, &FakeDeviceMgr::Deinit));
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr(&FakeDeviceMgr::Init, &FakeDeviceMgr::Deinit));
  Start(false, "+/dev/fake/a\npresent=1\n");
  EXPECT_EQ(log_.Count("Failed to register 1 device managers prior to initialization."), 1);
  EXPECT_EQ(ListedSensors(), 1);
}

TEST_F(ChipDriverTest, DeinitIsHarmlessWithoutInitAndTwice) {
  FakeDeviceMgr::Deinit();
  Start(true, "");
  FakeDeviceMgr::Deinit();
  FakeDeviceMgr::Deinit();
  EXPECT_FALSE(FakeDeviceMgr::controller_);
}

TEST(ChipDriverPiecesTest, ActivityRateOfARunningPeriod) {
  struct Case {
    int64_t period_ns;
    uint32_t hz;
  } cases[] = {{-1, 0},          {0, 0},           {1'000'000, 1000}, {10'000'000, 100},
               {3'000'000, 333}, {500'000'000, 2}, {500'000'001, 1},  {2'000'000'000, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(OrvDeviceActivityRateHz(c.period_ns), c.hz) << c.period_ns;
  }
}

TEST(ChipDriverPiecesTest, InterruptTimesInNanoseconds) {
  struct Case {
    OrvTimestamp time;
    uint64_t ns;
  } cases[] = {
      {0, 0},
      {OrvMakeTimestamp(kOrvTimestampUnitNs, 123456789), 123456789},
      {0xF000000000000007, 7},
      {OrvMakeTimestamp(kOrvTimestampUnitNs, 0), 0},
      {1000, OrvTicksToNs(1000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvInterruptTimeNs(c.time), c.ns) << std::hex << c.time;
  }
}

// Records its interrupt tasks.
class InterruptDevice : public OrvDevice {
 public:
  OrvErr InitDerived() override { return kOrvErrNone; }
  void DeinitDerived() override {}
  void InterruptTask(uint64_t time_ns) { times_.push_back(time_ns); }
  std::vector<uint64_t> times_;
};

TEST_F(ChipDriverTest, TheInterruptWorkItemHoldsItsDeviceUntilTheTaskRan) {
  Start(false, "");
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test irq", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  refcount::reffed_ptr<InterruptDevice> device = OrvMakeReffed<InterruptDevice>(kOrvHeapLowPower);
  std::vector<uint64_t> seen;
  // The worker is busy until the queued tasks are to run; meanwhile they keep the device.
  std::atomic<bool> go{false};
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  ASSERT_EQ(worker->Enqueue(
                [](void* flag) {
                  while (!static_cast<std::atomic<bool>*>(flag)->load()) std::this_thread::yield();
                },
                &go),
            kOrvErrNone);
  ASSERT_EQ(OrvInterruptWorkData<InterruptDevice>::Enqueue(worker.get(), device.get(), 11), kOrvErrNone);
  ASSERT_EQ(OrvInterruptWorkData<InterruptDevice>::Enqueue(worker.get(), device.get(), 22), kOrvErrNone);
  EXPECT_EQ(device->RefCount(), 3u);
  go = true;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] { seen = device->times_; }));
  EXPECT_EQ(seen, (std::vector<uint64_t>{11, 22}));
  EXPECT_EQ(device->RefCount(), 1u);
  worker->Stop();
}

TEST_F(ChipDriverTest, EventCountersAreRowsOfTheDriversTable) {
  Start(false, "");
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::AddTable("fake_stats", &kOrvDeviceEventStatDesc, &table), kOrvErrNone);
  EXPECT_EQ(kOrvDeviceEventStatDesc.rec_size, 36u);
  const char* const names[] = {"irq", "fifo_max"};
  OrvDeviceEventCounters<2> counters(names);
  counters.RecordEvent(0);
  ASSERT_EQ(counters.AddRows(table.get()), kOrvErrNone);
  // Counting starts with the rows.
  EXPECT_EQ(counters.count(0), 0u);
  counters.RecordEvent(0);
  counters.RecordEvent(0);
  counters.RecordEvent(2);  // no such event: ignored
  counters.SetMaxEventValue(1, 5);
  counters.SetMaxEventValue(1, 3);
  counters.SetMaxEventValue(7, 9);
  EXPECT_EQ(test::ReadValue("fake_stats", 0, "event_name"), "irq");
  EXPECT_EQ(test::ReadValue("fake_stats", 0, "event_count"), "2");
  EXPECT_EQ(test::ReadValue("fake_stats", 1, "event_name"), "fifo_max");
  EXPECT_EQ(test::ReadValue("fake_stats", 1, "event_count"), "5");
  counters.RemoveRows();
  counters.RemoveRows();
  EXPECT_NE(test::ReadValue("fake_stats", 0, "event_name"), "irq");
  OrvStatMgr::RemoveTable(table.get());
}

void FakeDump(void* ctx, char* buf, size_t size) { std::snprintf(buf, size, "%s", static_cast<const char*>(ctx)); }

TEST_F(ChipDriverTest, ATextDumpUnderItsInstanceName) {
  Start(false, "");
  OrvDeviceTextDump dump;
  dump.Unregister();
  char text[] = "fake state";
  ASSERT_EQ(dump.Register("fake%d_dump", 3, &FakeDump, text), kOrvErrNone);
  EXPECT_STREQ(dump.name(), "fake3_dump");
  EXPECT_EQ(test::ReadValue("fake3_dump", 0, "dump_text"), "fake state");
  dump.Unregister();
  dump.Unregister();
  EXPECT_EQ(test::ReadValue("fake3_dump", 0, "dump_text"), "<no table>");
  EXPECT_EQ(dump.Register("a_dump_name_far_too_long_to_fit_in_the_buffer_%d", 1, &FakeDump, text), kOrvErrTooBig);
}

}  // namespace
}  // namespace orv
