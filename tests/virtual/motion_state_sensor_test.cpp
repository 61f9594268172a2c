// The motion state sensor over fake one-shot motion detect (32) and stationary detect (33)
// sensors: what a client of type 70 receives over the stand-in channels, and what the registry's
// children of "/dev/motionstate/" make.
#include "virtual/motion_state_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "tests/virtual/virtual_sensor_test.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;

// Runs the motion state sensor on two fake inputs. A test adds the inputs, then boots with
// registry text from Children(), because the manager looks up its inputs while it initializes.
// After that it feeds events to the fakes and reads what clients receive.
class MotionStateTest : public test::VirtualSensorTest {
 protected:
  void SetUp() override {
    // Registered ahead of the base set-up; Init itself runs later, in Boot(), which is why the
    // registry tests can capture its log lines.
    ASSERT_TRUE(
        OrvDeviceList::RegisterDeviceMgr(nullptr, &MotionStateSensorMgr::Deinit, &MotionStateSensorMgr::Init));
    test::VirtualSensorTest::SetUp();
  }
  // The IMU's two event sensors at `priority`.
  void AddEvents(uint32_t priority) {
    // Each call overwrites both pointers, so after several calls they name the sensors of the last
    // priority added.
    md_ = AddInput({.type = kOrvSensorTypeMotionDetect, .priority = priority, .value_count = 1, .name = "motion detect"});
    sd_ = AddInput({.type = kOrvSensorTypeStationaryDetect, .priority = priority, .value_count = 1, .name = "stationary detect"});
  }
  // Writes the root node and one numbered child per entry, with null leaving out the property. For
  // {"0", nullptr} imu0 gets "priority=0" and imu1 only its node line. An empty list still writes
  // the root, which is not the same as having no node.
  static std::string Children(const std::vector<const char*>& priorities) {
    std::string s = "+/dev/motionstate\n";
    int n = 0;
    for (const char* p : priorities) {
      s += "+/dev/motionstate/imu" + std::to_string(n++) + "\n";
      if (p != nullptr) s += std::string("priority=") + p + "\n";
    }
    return s;
  }
  // Probes one priority beyond the two that can be made, so a sensor wrongly listed at 2 would
  // show. A handle of 0 means there is none.
  static std::vector<uint32_t> Listed() {
    std::vector<uint32_t> priorities;
    for (uint32_t p = 0; p < 3; p++) {
      if (OrvSensorMgr::inst_->GetSensorServerHandle(MotionStateSensor::kType, p) != 0) priorities.push_back(p);
    }
    return priorities;
  }

  Fake* md_ = nullptr;
  Fake* sd_ = nullptr;
};

TEST_F(MotionStateTest, AClientLearnsTheStateAtOnceAndFollowsTheEvents) {
  AddEvents(0);
  Boot(Children({nullptr}));
  // Motion detect is armed from start-up on, with no client.
  ASSERT_TRUE(test::WaitUntil([&] { return md_->running(); }));
  EXPECT_FALSE(sd_->running());
  ConnectRemote("orv_most");
  const uint32_t handle = RemoteSensorHandle(remote_.get(), MotionStateSensor::kType, 0);
  ASSERT_NE(handle, 0u);

  const uint32_t first = test::StartOn(remote_.get(), handle, kOrvSensorReportingModeOnChange, 200 * kMs);
  ASSERT_NE(first, 0u);
  std::vector<OrvSampleEvent> got = test::ReceivedOf(remote_reports_.get(), first, 1);
  ASSERT_EQ(got.size(), 1u);
  // No event has come yet, so the sensor starts out as stationary and says so without waiting for
  // one.
  EXPECT_EQ(got[0].values[0], 0.0f);
  EXPECT_EQ(got[0].accuracy, 4u);

  // The first motion event reaches the client at once, with its own time.
  const uint64_t moved = OrvGetCurrentTimeNs() + 5 * kMs;
  Feed(md_, {md_->Sample(moved, {1})});
  got = test::ReceivedOf(remote_reports_.get(), first, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].values[0], 1.0f);
  EXPECT_EQ(got[1].timestamp_ns, moved);
  // The two detectors take turns: a motion event leaves only stationary detect armed, and a
  // stationary event leaves only motion detect armed.
  ASSERT_TRUE(test::WaitUntil([&] { return sd_->running() && !md_->running(); }));

  // A client that comes while the device moves gets 1.0 at once.
  const uint32_t second = test::StartOn(remote_.get(), handle, kOrvSensorReportingModeOnChange, 200 * kMs);
  ASSERT_NE(second, 0u);
  got = test::ReceivedOf(remote_reports_.get(), second, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values[0], 1.0f);

  // Still again: 0.0 stamped with the stationary event, to both.
  const uint64_t still = OrvGetCurrentTimeNs() + 5 * kMs;
  Feed(sd_, {sd_->Sample(still, {1})});
  for (uint32_t stream : {first, second}) {
    // By now the first stream has had 0, 1 and 0, the second, which joined while moving, only 1
    // and 0.
    got = test::ReceivedOf(remote_reports_.get(), stream, stream == first ? 3 : 2);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().values[0], 0.0f);
    EXPECT_EQ(got.back().timestamp_ns, still);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return md_->running() && !sd_->running(); }));

  // The last client going changes nothing in the inputs.
  const size_t md_starts = md_->StartedPeriods().size();
  for (uint32_t stream : {first, second}) {
    OrvStopSamplingReq stop;
    stop.sampling_id = stream;
    stop.SetHandle(handle);
    OrvResp resp;
    ASSERT_EQ(remote_->SendSyncRequest(&stop, &resp, 10'000'000'000), kOrvErrNone);
    EXPECT_EQ(resp.Err(), kOrvErrNone);
  }
  // An empty task on the server worker lets the work queued by the stops finish first. The checks
  // below expect no change, so there is nothing to wait for.
  ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
  EXPECT_TRUE(md_->running());
  EXPECT_FALSE(sd_->running());
  EXPECT_EQ(md_->StartedPeriods().size(), md_starts);
  ExpectNothingDropped({MotionStateSensorMgr::sensors_[0].get()});
}

// One registry layout and its outcome. An empty `listed` means that no sensor may remain, whether
// Init failed or had nothing to make.
struct RegistryCase {
  const char* name;
  std::vector<const char*> priorities;  // one child each; null: no "priority"
  std::vector<uint32_t> imus;           // the IMUs with event sensors
  // False boots with empty registry text, so the root node is missing as well as its children.
  bool node = true;
  std::vector<uint32_t> listed;         // the motion state sensors made
  std::vector<const char*> lines;
};

// Lets GoogleTest print the case by name instead of as raw bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class MotionStateRegistryTest : public MotionStateTest, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(MotionStateRegistryTest, TheChildrenMakeOneSensorPerImu) {
  const RegistryCase& c = GetParam();
  // The inputs must exist before Boot(), since a child whose priority has no event sensors makes
  // Init fail.
  for (uint32_t imu : c.imus) AddEvents(imu);
  // Opened before Boot(), as the expected lines are written during it.
  test::LogCapture log;
  Boot(c.node ? Children(c.priorities) : "");
  EXPECT_EQ(Listed(), c.listed);
  for (const char* line : c.lines) EXPECT_EQ(log.Count(line), 1) << line;
  // Failure is all or nothing: in "no_events_at_one" the sensor for priority 0 has its inputs, yet
  // neither slot may stay filled once the second one fails.
  EXPECT_EQ(MotionStateSensorMgr::sensors_[0] != nullptr || MotionStateSensorMgr::sensors_[1] != nullptr,
            !c.listed.empty());
  // The device list's line says what Init returned; none for 0.
  EXPECT_EQ(log.CountContaining("Failed to initialize virtual device manager"),
            std::count_if(c.lines.begin(), c.lines.end(),
                          [](const char* l) { return std::string(l).find("virtual device manager") != std::string::npos; }));
}

// The number in brackets at the end of the device list's line is Init's error. In "three" the
// extra child is only logged and the first two still work; its repeated priority 1 is not treated
// as a duplicate. In "duplicate" the child without a priority counts as 0 and clashes with the
// first, which fails the whole Init. "no_children" has a root but nothing below it and succeeds
// without a sensor, whereas "no_node" fails.
INSTANTIATE_TEST_SUITE_P(
    Children, MotionStateRegistryTest,
    ::testing::Values(
        RegistryCase{"two", {"0", "1"}, {0, 1}, true, {0, 1}, {}},
        RegistryCase{"three",
                     {"0", "1", "1"},
                     {0, 1},
                     true,
                     {0, 1},
                     {"MoSt: Exceeding number of supported IMUs"}},
        RegistryCase{"priority_two",
                     {"0", "2"},
                     {0, 1},
                     true,
                     {},
                     {"MoSt: Invalid motion state sensor priority: 2.",
                      "Failed to initialize virtual device manager 0 (9)."}},
        RegistryCase{"duplicate",
                     {"0", nullptr},
                     {0},
                     true,
                     {},
                     {"MoSt: Duplicate motion state sensor priority: 0.",
                      "Failed to initialize virtual device manager 0 (19)."}},
        RegistryCase{"no_node",
                     {},
                     {0},
                     false,
                     {},
                     {"MoSt: Failed to get motionstate registry info, exiting.",
                      "Failed to initialize virtual device manager 0 (7)."}},
        RegistryCase{"no_children", {}, {0}, true, {}, {}},
        RegistryCase{"no_events_at_one",
                     {"0", "1"},
                     {0},
                     true,
                     {},
                     {"MoSt: Failed to get sensor handle for StationaryDetect.",
                      "MoSt: Failed to subscribe to motion state sensors, err: 7.",
                      "MoSt: Failed to initialize motion state sensor, err : 7.",
                      "Failed to initialize virtual device manager 0 (7)."}}),
    [](const ::testing::TestParamInfo<RegistryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orv
