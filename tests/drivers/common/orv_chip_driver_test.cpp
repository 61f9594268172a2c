// The driver skeleton with a fake chip driver under the whole library: registration, probing of
// "/dev/fake" children, run-time registry changes and teardown, the device link a sensor reaches
// its device through, the driver's own context, and the skeleton's pure pieces.
#include "drivers/common/orv_chip_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_stat.h"
#include "core/orv_work.h"
#include "drivers/common/orv_device_stats.h"
#include "host/init.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr OrvSensorType kFakeType = 90;

// What the fake devices did, in order: "init a", "publish a", "deinit a", "withdraw a", "up a",
// "down a", "sample a".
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
// Devices alive, and chip operations that reached a device no longer alive.
std::atomic<int> g_devices{0};
std::atomic<int> g_after_free{0};

class FakeChipDevice;

// Journals its chip operations and every withdrawal from the sensor manager (the release hook's
// call aside).
class FakeChipSensor : public OrvChipSensor<FakeChipDevice> {
 public:
  FakeChipSensor() {
    sensor_type_ = kFakeType;
    SetName("fake chip");
  }
  uint64_t GetDataVectorSize() const override { return 1; }
  // With "keep=1" on its node the chip runs on through a change of the clients' period.
  PeriodChange period_change() const override { return keep_chip_ ? PeriodChange::kLive : PeriodChange::kRestart; }
  void Deinit() override {
    if (RefCount() != 0) {
      g_journal.Add("withdraw " + device_name_);
    }
    OrvChipSensor<FakeChipDevice>::Deinit();
  }
  std::string device_name_;
  bool keep_chip_ = false;

 protected:
  OrvErr PowerUp(FakeChipDevice& device) override;
  OrvErr PowerDown(FakeChipDevice& device) override;
  void Sample(FakeChipDevice& device, uint64_t time_ns) override;
};

// A chip is there when its node has "present=1"; "fail=1" makes the probe fail after it published
// its sensor, the way a driver fails on its second sensor.
class FakeChipDevice : public OrvChipDevice {
 public:
  FakeChipDevice() { g_devices++; }
  ~FakeChipDevice() override {
    alive_ = false;
    g_devices--;
  }
  std::string name() const { return node() != nullptr ? node()->name() : "?"; }
  // Checked by the sensor's operations: a freed device would read false or garbage.
  bool alive_ = true;

 protected:
  OrvErr Identify(bool* present) override {
    g_journal.Add("init " + name());
    int value = 0;
    *present = node()->GetPropValue("present", &value) == kOrvErrNone && value == 1;
    return kOrvErrNone;
  }
  OrvErr Publish() override {
    OrvErr err = AddSensor(&sensor_, "Failed to create a fake sensor.");
    if (err == kOrvErrNone) {
      int keep = 0;
      sensor_.get()->device_name_ = name();
      sensor_.get()->keep_chip_ = node()->GetPropValue("keep", &keep) == kOrvErrNone && keep == 1;
      g_journal.Add("publish " + name());
    }
    int fail = 0;
    if (err == kOrvErrNone && node()->GetPropValue("fail", &fail) == kOrvErrNone && fail == 1) {
      err = kOrvErrIo;
    }
    return err;
  }
  void Unpublish() override { g_journal.Add("deinit " + name()); }

 private:
  OrvDeviceSensor<FakeChipSensor> sensor_;
};

OrvErr FakeChipSensor::PowerUp(FakeChipDevice& device) {
  g_after_free += device.alive_ ? 0 : 1;
  g_journal.Add("up " + device.name());
  return kOrvErrNone;
}

OrvErr FakeChipSensor::PowerDown(FakeChipDevice& device) {
  g_after_free += device.alive_ ? 0 : 1;
  g_journal.Add("down " + device.name());
  return kOrvErrNone;
}

void FakeChipSensor::Sample(FakeChipDevice& device, uint64_t time_ns) {
  g_after_free += device.alive_ ? 0 : 1;
  const float value = 1.0f;
  Deliver(&value, 1, time_ns);
}

inline constexpr OrvChipDriverInfo kFakeDriver{
    .registry_path = "/dev/fake",
    .mgr_init_line = "Initializing the Fake device manager.",
    .mgr_deinit_line = "Deinitializing the Fake device manager.",
    .device_alloc_failure = "Failed to create a Fake device.",
    .device_deinit_line = "Deinitializing the Fake device.",
    .context_name = "Fake",
};
class FakeDeviceController : public OrvChipDeviceController<FakeChipDevice, kFakeDriver> {};
class FakeDeviceMgr : public OrvChipDeviceMgr<FakeDeviceController, kFakeDriver> {};

// The fake chip under a driver whose lines have a prefix, and whose manager and controller have
// prefixes of their own.
inline constexpr OrvChipDriverInfo kPrefixedDriver{
    .registry_path = "/dev/pfake",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "PFake",
    .intr = {.used = true, .id_failure = "Failed to get interrupt ID. (%d)"},
    .device_create_line = "Creating device.",
    .log_prefix = "PFAKE: ",
    .mgr_log_prefix = "PFakeMgr: ",
    .controller_log_prefix = "PFakeController: ",
};
class PrefixedDeviceController : public OrvChipDeviceController<FakeChipDevice, kPrefixedDriver> {};
class PrefixedDeviceMgr : public OrvChipDeviceMgr<PrefixedDeviceController, kPrefixedDriver> {};

OrvErr NoInit() { return kOrvErrNone; }
void NoDeinit() {}

class ChipDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_journal.Clear();
    g_after_free = 0;
  }
  void TearDown() override {
    OrvDeinit();
    // Every published sensor left the sensor manager exactly once, however often the teardown ran.
    for (const std::string& p : g_journal.FirstOf("publish ")) {
      std::string device = p.substr(8);
      EXPECT_EQ(g_journal.Count("withdraw " + device), g_journal.Count(p)) << device;
    }
    EXPECT_FALSE(FakeDeviceMgr::controller_);
    EXPECT_EQ(g_devices.load(), 0);
    EXPECT_EQ(g_after_free.load(), 0);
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
    std::vector<std::string> deinits;  // first teardown of each device, at shutdown included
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
      // The skeleton's own clean-up, Init's and the release hook's; the sensor goes once.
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
    EXPECT_EQ(log.Count("Deinitializing the Fake device."), c.deinit_calls);
    EXPECT_FALSE(FakeDeviceMgr::controller_);
  }
}

TEST_F(ChipDriverTest, TheDriversLinesFollowTheirPrefixOnce) {
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&PrefixedDeviceMgr::Init, &PrefixedDeviceMgr::Deinit));
  // b's interrupt line is not a number.
  Start(false, "+/dev/pfake/a\npresent=1\n+/dev/pfake/b\npresent=1\nintr_id=x\n");
  EXPECT_EQ(ListedSensors(), 1);
  OrvDeinit();
  EXPECT_EQ(log_.Count("PFakeMgr: Initializing device manager."), 1);
  EXPECT_EQ(log_.Count("PFakeController: Creating device."), 2);
  EXPECT_EQ(log_.Count("PFAKE: Failed to get interrupt ID. (" + std::to_string(kOrvErrInvalidData) + ")"), 1);
  EXPECT_TRUE(log_.Contains("PFAKE: Deinitializing device."));
  EXPECT_EQ(log_.Count("PFakeMgr: Deinitializing device manager."), 1);
  for (const char* prefix : {"PFAKE: ", "PFakeMgr: ", "PFakeController: "}) {
    EXPECT_EQ(log_.CountContaining(std::string(prefix) + prefix), 0) << prefix;
  }
  EXPECT_FALSE(PrefixedDeviceMgr::controller_);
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
  // children. Both added nodes, "/dev/fake2" and its child, re-probe it.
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

// A second Init probed every node again and lost its first controller: it is refused, and the
// devices stay as the first Init made them.
TEST_F(ChipDriverTest, ASecondInitIsRefused) {
  Start(true, "+/dev/fake/a\npresent=1\n");
  FakeDeviceController* first = FakeDeviceMgr::controller_.get();
  EXPECT_EQ(FakeDeviceMgr::Init(), kOrvErrExists);
  EXPECT_EQ(log_.Count("The driver of /dev/fake is running already."), 1);
  EXPECT_EQ(FakeDeviceMgr::controller_.get(), first);
  Script("+/dev/fake/b\npresent=1\n");
  ASSERT_TRUE(test::WaitUntil([] { return ListedSensors() == 2; }));
  EXPECT_EQ(g_journal.Count("init a"), 1);
  EXPECT_EQ(g_journal.Count("init b"), 1);
}

// A sensor reaches its device only through the link, on the driver's context. The device's
// removal powers the running sensor down there and cuts the link; the framework's teardown of the
// sensor, which stops it again later, after the device's last reference went, no longer reaches
// the device (a plain device pointer was used after free then).
TEST_F(ChipDriverTest, TheDeviceGoesWhileItsSensorSamplesAndNothingReachesItAfterwards) {
  Start(true, "+/sensor_config\nmin_min_delay_ns=1000000\n+/dev/fake/a\npresent=1\n");
  refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(kFakeType);
  ASSERT_TRUE(sensor);
  {
    test::SensorStream stream(0x80200, kFakeType, 0, 1'000'000, 0, kOrvSensorReportingModeContinuous);
    ASSERT_EQ(stream.started(), kOrvErrNone);
    ASSERT_TRUE(stream.WaitFor(5));
    EXPECT_EQ(g_journal.Count("up a"), 1);
    RemoveNode("/dev/fake/a");
    ASSERT_TRUE(test::WaitUntil([] { return g_devices.load() == 0; }));
    ASSERT_TRUE(test::WaitUntil([] { return ListedSensors() == 0; }));
    // The sensor's teardown ran on its worker (it stopped the stream) after the device went.
    ASSERT_TRUE(test::RunOnWorker(sensor->request_worker().get(), [] {}));
    EXPECT_EQ(sensor->reporters(), nullptr);
  }
  EXPECT_EQ(g_journal.Count("down a"), 1);
  EXPECT_EQ(g_after_free.load(), 0);
  // Stopping again, as a late request would, is harmless.
  ASSERT_TRUE(
      test::RunOnWorker(sensor->request_worker().get(), [&] { EXPECT_EQ(sensor->StopSampling(), kOrvErrNone); }));
  EXPECT_EQ(g_journal.Count("down a"), 1);
}

// A chip that runs at its own rate: a client with another period moves the sample timer and
// leaves the chip as it runs; the last stop powers it down.
TEST_F(ChipDriverTest, AChipThatKeepsItsRateRunsOnThroughAChangeOfItsClientsPeriod) {
  Start(true, "+/sensor_config\nmin_min_delay_ns=1000000\n+/dev/fake/a\npresent=1\nkeep=1\n");
  refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(kFakeType);
  ASSERT_TRUE(sensor);
  // The configured period, read where the requests set it.
  auto period = [&] {
    int64_t ns = 0;
    EXPECT_TRUE(test::RunOnWorker(sensor->request_worker().get(), [&] { ns = sensor->period_ns(); }));
    return ns;
  };
  test::SensorStream slow(0x80200, kFakeType, 0, 200'000'000, 0, kOrvSensorReportingModeContinuous);
  ASSERT_EQ(slow.started(), kOrvErrNone);
  {
    test::SensorStream fast(0x80201, kFakeType, 0, 1'000'000, 0, kOrvSensorReportingModeContinuous);
    ASSERT_EQ(fast.started(), kOrvErrNone);
    // At 1 ms, far sooner than the first client's period would give them.
    ASSERT_TRUE(fast.WaitFor(50));
    EXPECT_EQ(period(), 1'000'000);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return period() == 200'000'000; }));
  EXPECT_EQ(g_journal.Count("up a"), 1);
  EXPECT_EQ(g_journal.Count("down a"), 0);
  slow.Stop();
  ASSERT_TRUE(test::WaitUntil([] { return g_journal.Count("down a") == 1; }));
  EXPECT_EQ(g_journal.Count("up a"), 1);
}

// A driver's requests, samples and teardown run on a thread of its own, named after the driver;
// the server manager's worker and the sensor manager's sampling thread run none of it.
TEST_F(ChipDriverTest, ADriversWorkRunsOnItsOwnContext) {
  Start(true, "+/dev/fake/a\npresent=1\n+/dev/fake/b\npresent=1\n");
  OrvSensorList list;
  ASSERT_EQ(OrvSensorMgr::inst_->GetSensorList(&list), kOrvErrNone);
  std::vector<OrvWorker*> workers;
  for (const refcount::reffed_ptr<OrvSensor>& s : list) {
    if (s->sensor_type() == kFakeType) {
      auto* proxy = static_cast<OrvWorkerProxy*>(s->sampling_worker());
      workers.push_back(proxy->worker());
      EXPECT_EQ(static_cast<OrvWorkerProxy*>(s->request_worker().get())->worker(), proxy->worker());
    }
  }
  ASSERT_EQ(workers.size(), 2u);
  // One context for the driver's devices.
  EXPECT_EQ(workers[0], workers[1]);
  EXPECT_NE(workers[0], OrvServerMgr::Worker().get());
  EXPECT_NE(workers[0], OrvSensorMgr::inst_->sampling_worker_.get());
  EXPECT_TRUE(test::StatHasRow("worker_stat", "Fake"));
  OrvDeinit();
  // It went with the driver.
  Start(false, "");
  EXPECT_FALSE(test::StatHasRow("worker_stat", "Fake"));
}

TEST_F(ChipDriverTest, ADriverWhoseChipsAreAllAbsentRunsNoThread) {
  Start(true, "+/dev/fake/a\npresent=0\n");
  EXPECT_FALSE(test::StatHasRow("worker_stat", "Fake"));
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

// A polled sensor's timer never runs faster than its minimum delay, or than the floor where its
// driver gives it none (a 1 ns request drove a timer at 67,665 samples/s on a full core).
TEST(ChipDriverPiecesTest, APolledSensorsTimerIsBoundedBelow) {
  struct Case {
    int64_t period_ns;
    int64_t min_delay_ns;
    int64_t timer_ns;
  } cases[] = {
      {-1, 500'000, 500'000},
      {0, 500'000, 500'000},
      {100'000, 500'000, 500'000},
      {500'000, 500'000, 500'000},
      {10'000'000, 500'000, 10'000'000},
      {1, 0, kOrvPollFloorNs},
      {-5, 0, kOrvPollFloorNs},
      {kOrvPollFloorNs - 1, 0, kOrvPollFloorNs},
      {20'000'000, 0, 20'000'000},
      {1, 5'000'000, 5'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvPollPeriodNs(c.period_ns, c.min_delay_ns), c.timer_ns) << c.period_ns << " " << c.min_delay_ns;
  }
}

// An on-change client that asks for no period gives the sensor none: the framework's floor (1 ns,
// or the minimum delay) polled a switch 1,000 times a second. A period of its own stands.
TEST(ChipDriverPiecesTest, AnOnChangeSensorWithoutAPeriodPollsAtTheOnChangePeriod) {
  struct Case {
    int64_t period_ns;
    int64_t min_delay_ns;
    int64_t timer_ns;
  } cases[] = {
      {1, 0, kOrvOnChangePollNs},
      {0, 0, kOrvOnChangePollNs},
      {5'000'000, 5'000'000, kOrvOnChangePollNs},
      {200'000'000, 200'000'000, 200'000'000},
      {2, 0, kOrvPollFloorNs},
      {20'000'000, 0, 20'000'000},
      {200'000'000, 5'000'000, 200'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvPollPeriodNs(c.period_ns, c.min_delay_ns, kOrvSensorReportingModeOnChange), c.timer_ns)
        << c.period_ns << " " << c.min_delay_ns;
    // Continuously the floor stands.
    EXPECT_EQ(OrvPollPeriodNs(c.period_ns, c.min_delay_ns, kOrvSensorReportingModeContinuous),
              OrvPollPeriodNs(c.period_ns, c.min_delay_ns));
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

// An edge that comes while the device's last reference goes: its teardown posts its interrupt task.
class TornDownDevice : public OrvDevice {
 public:
  TornDownDevice(OrvWorker* worker, std::atomic<int>* tasks) : worker_(worker), tasks_(tasks) {}
  OrvErr InitDerived() override { return kOrvErrNone; }
  void DeinitDerived() override {
    EXPECT_EQ(OrvInterruptWorkData<TornDownDevice>::Enqueue(worker_, this, 5), kOrvErrNone);
  }
  void InterruptTask(uint64_t) { ++*tasks_; }

 private:
  OrvWorker* const worker_;
  std::atomic<int>* const tasks_;
};

TEST_F(ChipDriverTest, NoInterruptTaskIsPostedForADeviceBeingReleased) {
  Start(false, "");
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test irq", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  std::atomic<int> tasks{0};
  refcount::reffed_ptr<TornDownDevice> device = OrvMakeReffed<TornDownDevice>(kOrvHeapLowPower, worker.get(), &tasks);
  // A reference the teardown took would keep the freed device in the queue.
  device = nullptr;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  EXPECT_EQ(tasks.load(), 0);
  worker->Stop();
}

// The context's last word for a device needs no memory: with the allocator failing it still runs
// on the context, and on the caller once the context stopped.
TEST_F(ChipDriverTest, AContextRunsItsCallerOnItAndOnTheCallerOnceStopped) {
  Start(false, "");
  refcount::reffed_ptr<OrvDriverContext> context;
  ASSERT_EQ(OrvDriverContext::Create("test ctx", &context), kOrvErrNone);
  struct Where {
    OrvDriverContext* context;
    bool on_context = false;
    int runs = 0;
  } where{context.get()};
  auto fn = [](void* ctx) {
    auto* w = static_cast<Where*>(ctx);
    w->on_context = w->context->IsCurrent();
    w->runs++;
  };
  compat::FailAllocAfter(0);
  context->Run(fn, &where);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(where.runs, 1);
  EXPECT_TRUE(where.on_context);
  context->Stop();
  context->Run(fn, &where);
  EXPECT_EQ(where.runs, 2);
  EXPECT_FALSE(where.on_context);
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
