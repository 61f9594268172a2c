// The generic touch gesture device's state machine on a scripted fake of the controller
// operations: what it calls in which order on the 1 ms timer, when it acknowledges an owner, how
// it ends an error or an exhausted budget, what a trigger mid-operation does, and what becomes of
// a gesture.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/touch/generic/touch_device.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

using test::kMs;
using touch::GestureEvent;

// Operations whose results a test scripts, recording every call. The device calls them on its
// context, the test scripts and reads them from its thread.
class ScriptedOps : public touch::HardwareOperations {
 public:
  ScriptedOps() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = this;
  }
  ~ScriptedOps() override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = nullptr;
  }
  // The operations of the device made last (one per test).
  static ScriptedOps* last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

  // The next calls of `op` answer `results` in turn, then 0.
  void Script(const std::string& op, std::vector<OrvErr> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[op].assign(results.begin(), results.end());
  }
  // The next gesture read answers `event`.
  void SetEvent(const GestureEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_ = event;
  }
  // Runs `fn` (on the device's context) right after the `n`-th call of `op`.
  void After(const std::string& op, int n, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_op_ = op;
    hook_n_ = n;
    hook_ = std::move(fn);
  }
  // The calls so far, runs of one call folded into "name*count".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> folded;
    for (size_t i = 0; i < calls_.size();) {
      size_t j = i;
      while (j < calls_.size() && calls_[j] == calls_[i]) j++;
      folded.push_back(j - i == 1 ? calls_[i] : calls_[i] + "*" + std::to_string(j - i));
      i = j;
    }
    return folded;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  OrvErr Init(OrvChipBus* bus) override {
    OrvErr err = Call("Init");
    return err != kOrvErrNone ? err : touch::HardwareOperations::Init(bus);
  }
  void Deinit() override {
    (void)Call("Deinit");
    touch::HardwareOperations::Deinit();
  }
  OrvErr EnterGestureMode(const touch::GestureParams& params) override {
    return Call("EnterGestureMode:" + std::to_string(params.gesture_mask));
  }
  OrvErr CancelEnterGestureMode() override { return Call("CancelEnterGestureMode"); }
  OrvErr EnterDeepSleepMode() override { return Call("EnterDeepSleepMode"); }
  OrvErr CancelEnterDeepSleepMode() override { return Call("CancelEnterDeepSleepMode"); }
  OrvErr Reset() override { return Call("Reset"); }
  OrvErr CancelReset() override { return Call("CancelReset"); }
  OrvErr SetCoordFilterEnabled(bool enabled) override { return Call("SetCoordFilterEnabled"); }
  OrvErr CancelSetCoordFilterEnabled() override { return Call("CancelSetCoordFilterEnabled"); }
  OrvErr GetScanMode(touch::ScanMode& mode) override { return Call("GetScanMode"); }
  OrvErr CancelGetScanMode() override { return Call("CancelGetScanMode"); }
  OrvErr GetGestureEvent(GestureEvent& event) override {
    OrvErr err = Call("GetGestureEvent");
    std::lock_guard<std::mutex> lock(mutex_);
    event = event_;
    return err;
  }

 private:
  OrvErr Call(const std::string& name) {
    std::function<void()> hook;
    OrvErr err = kOrvErrNone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(name);
      // Scripted by the name before its argument.
      std::deque<OrvErr>& results = results_[name.substr(0, name.find(':'))];
      if (!results.empty()) {
        err = results.front();
        results.pop_front();
      }
      if (hook_ && name.rfind(hook_op_, 0) == 0 && --hook_n_ == 0) {
        hook = std::move(hook_);
      }
    }
    if (hook) {
      hook();
    }
    return err;
  }

  static inline std::mutex mutex_;
  static inline ScriptedOps* last_ = nullptr;
  std::map<std::string, std::deque<OrvErr>> results_;
  std::vector<std::string> calls_;
  GestureEvent event_;
  std::string hook_op_;
  int hook_n_ = 0;
  std::function<void()> hook_;
};

inline constexpr OrvChipDriverInfo kFakeDriver = touch::DriverInfo("/dev/touchfake", "WVD-FAKE");
class FakeController : public touch::DeviceController<ScriptedOps, kFakeDriver> {};
class FakeMgr : public OrvChipDeviceMgr<FakeController, kFakeDriver> {};

// The node of a device with both gestures: line kLine, a panel of 2400 pixels over 150 mm.
std::string NodeProps(int gesture_type, const std::string& more = "") {
  std::string props = std::string(test::TouchTest::kSpi) +
                      "intr_id=5\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\n"
                      "gesture_type=" + std::to_string(gesture_type) + "\npriority=1\n" + more;
  for (size_t i = 0; i < touch::kGestureParamPropCount; i++) {
    props += std::string(touch::kGestureParamProps[i].name) + "=" + std::to_string(10 + i) + "\n";
  }
  return props;
}

class TouchDeviceTest : public test::TouchTest {
 protected:
  TouchDeviceTest() : TouchTest({{&FakeMgr::Init, &FakeMgr::Deinit}}) {}

  // Adds the device and returns its operations.
  ScriptedOps* AddDevice(int gesture_type = 3, const std::string& more = "") {
    AddChild("/dev/touchfake/0", NodeProps(gesture_type, more));
    return ScriptedOps::last();
  }
  // Starts the host's gestures: the tap and the long press at priority 1.
  test::SensorStream* Start(OrvSensorType type) {
    test::SensorStream* stream = Stream(type, 10 * kMs, 0, 1);
    EXPECT_EQ(stream->started(), kOrvErrNone);
    return stream;
  }
  // Raises the controller's line: a gesture interrupt.
  void Interrupt() { EXPECT_EQ(gpio_->Raise(kLine, OrvGetCurrentOrvTimestamp()), 1); }
};

// The calls of an enable up to its gesture mode (with `mask`).
std::vector<std::string> Enable(const std::string& gesture_mode) {
  return {"Init", "CancelReset", "Reset", "CancelSetCoordFilterEnabled", "SetCoordFilterEnabled",
          "CancelEnterGestureMode", gesture_mode};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> kSleepAndClose = {"CancelEnterDeepSleepMode", "EnterDeepSleepMode", "Deinit"};

struct StateCase {
  const char* name;
  // The gestures the host enables while the AP owns the bus.
  std::vector<OrvSensorType> enabled;
  std::map<std::string, std::vector<OrvErr>> script;
  // The owner the negotiation then announces.
  OrvTbnEvent::SubType owner;
  // Announced from the device's context right after the n-th call of an operation (none: "").
  const char* mid_op;
  int mid_n;
  OrvTbnEvent::SubType mid_owner;
  // What the state machine settled with: its calls after the probe, its acknowledgements and a
  // line it logged.
  std::vector<std::string> calls;
  std::vector<std::string> acks;
  const char* line;
};

std::vector<OrvErr> Pending(int n, OrvErr last = kOrvErrNone) {
  std::vector<OrvErr> results(n, kOrvErrNotReady);
  results.push_back(last);
  return results;
}

const StateCase kStateCases[] = {
    {"TheApOwnsTheBus", {kOrvSensorTypeTouchSingleTap}, {}, OrvTbnEvent::kAp, "", 0, OrvTbnEvent::kAp, {}, {"request:0"}, nullptr},
    {"OursWithOneGesture", {kOrvSensorTypeTouchSingleTap}, {}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp, Enable("EnterGestureMode:1"),
     {"release"}, "Device is enabled."},
    {"OursWithBothGestures", {kOrvSensorTypeTouchSingleTap, kOrvSensorTypeTouchLongPress}, {}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp,
     Enable("EnterGestureMode:3"), {"release"}, "Device is enabled."},
    {"NoGestureEnabled", {}, {}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp, {}, {"release"}, nullptr},
    {"PendingStepsOnTheTimer", {kOrvSensorTypeTouchSingleTap}, {{"Reset", Pending(2)}, {"EnterGestureMode", Pending(5)}}, OrvTbnEvent::kXal,
     "", 0, OrvTbnEvent::kAp,
     {"Init", "CancelReset", "Reset*3", "CancelSetCoordFilterEnabled", "SetCoordFilterEnabled",
      "CancelEnterGestureMode", "EnterGestureMode:1*6"},
     {"release"}, "Device is enabled."},
    {"AGestureModeErrorSleepsAndCloses", {kOrvSensorTypeTouchSingleTap}, {{"EnterGestureMode", {kOrvErrIo}}}, OrvTbnEvent::kXal, "", 0,
     OrvTbnEvent::kAp, Enable("EnterGestureMode:1") + kSleepAndClose, {}, "Failed to update state for host, err = 2"},
    {"AnOpenFailureEndsTheEnable", {kOrvSensorTypeTouchSingleTap}, {{"Init", {kOrvErrNotFound}}}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp,
     {"Init"}, {}, "Failed to update state for host, err = 7"},
    {"AResetFailureSleepsAndCloses", {kOrvSensorTypeTouchSingleTap}, {{"Reset", {kOrvErrIo}}}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp,
     std::vector<std::string>{"Init", "CancelReset", "Reset"} + kSleepAndClose, {}, "Failed to reset FW."},
    {"TheBudgetRunsOut", {kOrvSensorTypeTouchSingleTap}, {{"EnterGestureMode", Pending(200)}}, OrvTbnEvent::kXal, "", 0, OrvTbnEvent::kAp,
     {"Init", "CancelReset", "Reset", "CancelSetCoordFilterEnabled", "SetCoordFilterEnabled",
      "CancelEnterGestureMode", "EnterGestureMode:1*101"},
     {}, "Failed to update state for host, err = 12"},
    {"TheBusGoesMidEnable", {kOrvSensorTypeTouchSingleTap}, {{"EnterGestureMode", Pending(3)}}, OrvTbnEvent::kXal, "EnterGestureMode", 2,
     OrvTbnEvent::kAp, Enable("EnterGestureMode:1*4") + kSleepAndClose, {"request:0"}, "Device is disabled."},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StateMachineTest : public TouchDeviceTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateMachineTest, SettlesInOrderAndAcknowledgesOnce) {
  const StateCase& c = GetParam();
  ScriptedOps* ops = AddDevice();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(server_->resets(), 1);
  for (const auto& [op, results] : c.script) {
    ops->Script(op, results);
  }
  for (OrvSensorType type : c.enabled) {
    Start(type);
  }
  // The AP has the bus: the host's enables run nothing.
  EXPECT_TRUE(ops->Calls().empty());
  if (c.mid_op[0] != '\0') {
    ops->After(c.mid_op, c.mid_n, [owner = c.mid_owner] { Announce(owner); });
  }
  test::LogCapture log;
  Announce(c.owner);
  if (c.line != nullptr) {
    EXPECT_TRUE(test::WaitUntil([&] { return log.Contains(c.line); })) << c.line;
  }
  ASSERT_TRUE(WaitForAcks(c.acks.size()));
  if (c.acks.empty()) {
    // Settled without an acknowledgement: the failure was logged.
    EXPECT_TRUE(test::WaitUntil([&] { return log.CountContaining("Failed to update state for host") > 0; }));
  }
  EXPECT_EQ(ops->Calls(), c.calls);
  EXPECT_EQ(server_->acks(), c.acks);
}

INSTANTIATE_TEST_SUITE_P(Cases, StateMachineTest, ::testing::ValuesIn(kStateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST_F(TouchDeviceTest, AnExhaustedBudgetResumesAtTheNextTriggerAndAcknowledgesThen) {
  ScriptedOps* ops = AddDevice();
  ops->Script("EnterGestureMode", Pending(150));
  Start(kOrvSensorTypeTouchSingleTap);
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Failed to update state for host, err = 12"); }));
  EXPECT_TRUE(server_->acks().empty());
  // A changed parameter is the next trigger: the enable goes on where it stood.
  LoadScript("+/dev/touchfake/0\nsingle_tap_min_x=3\n");
  ASSERT_TRUE(WaitForAcks(1));
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  // Then the changed parameter goes to the controller.
  const std::vector<std::string> update = {"CancelEnterGestureMode", "EnterGestureMode:1"};
  EXPECT_EQ(ops->Calls(), Enable("EnterGestureMode:1*151") + update);
}

// The device enabled on its bus with both gestures, the long press forwarded to the AP.
class TouchGestureTest : public TouchDeviceTest {
 protected:
  void SetUp() override {
    TouchDeviceTest::SetUp();
    ops_ = AddDevice(3, "send_lptw_to_kernel=1\n");
    tap_ = Start(kOrvSensorTypeTouchSingleTap);
    long_press_ = Start(kOrvSensorTypeTouchLongPress);
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(WaitForAcks(1));
    ops_->ClearCalls();
  }
  // A gesture the controller reports, and the device's reading of it.
  void Gesture(touch::GestureType type, uint16_t x, uint16_t y, float size_a = 0, float size_b = 0,
               int8_t orientation = 0) {
    GestureEvent event;
    event.type = type;
    event.x = x;
    event.y = y;
    event.size_a = size_a;
    event.size_b = size_b;
    event.orientation = orientation;
    ops_->SetEvent(event);
    const size_t reads = ReadsSoFar();
    Interrupt();
    ASSERT_TRUE(test::WaitUntil([&] { return ReadsSoFar() > reads; }));
  }
  size_t ReadsSoFar() {
    size_t n = 0;
    for (const std::string& call : ops_->Calls()) {
      if (call.rfind("GetGestureEvent", 0) == 0) {
        n += call.size() > 15 ? std::stoul(call.substr(16)) : 1;
      }
    }
    return n;
  }

  ScriptedOps* ops_ = nullptr;
  test::SensorStream* tap_ = nullptr;
  test::SensorStream* long_press_ = nullptr;
};

TEST_F(TouchGestureTest, ATapAndALongPressAreReportedAsTheirSamples) {
  Gesture(touch::kGestureTap, 300, 1800);
  ASSERT_TRUE(tap_->WaitFor(1));
  std::vector<test::StreamSample> taps = tap_->Take();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].value, 300.0f);
  EXPECT_EQ(taps[0].y, 1800.0f);
  EXPECT_EQ(taps[0].z, 2.0f);

  // Sizes in pixels (2400 over 150 mm), orientation x 2048 / 45.
  Gesture(touch::kGestureLongPress, 500, 1500, 6.5f, 4.25f, -9);
  ASSERT_TRUE(long_press_->WaitFor(1));
  std::vector<test::StreamSample> presses = long_press_->Take();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].value, 500.0f);
  EXPECT_EQ(presses[0].z, 3.0f);
  std::vector<TbnLptwEvent> forwarded = server_->lptw();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].reserved0, 0u);
  EXPECT_EQ(forwarded[0].reserved1, 0u);
  EXPECT_EQ(forwarded[0].x, 500);
  EXPECT_EQ(forwarded[0].y, 1500);
  EXPECT_EQ(forwarded[0].size1, 68);   // 4.25 x 2400 / 150
  EXPECT_EQ(forwarded[0].size2, 104);  // 6.5 x 2400 / 150
  EXPECT_EQ(forwarded[0].orientation, -409);  // -9 x 2048 / 45, toward zero
  EXPECT_EQ(tap_->Count(), 0u);
}

TEST_F(TouchGestureTest, AGestureOfNoKnownTypeOrOfAStoppedSensorIsDroppedWithItsLine) {
  test::LogCapture log;
  Gesture(touch::kGestureNone, 1, 2);
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("OnProcessEvent: drop a gesture of no known type."); }));
  long_press_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return !ops_->Calls().empty() && ops_->Calls().back() == "EnterGestureMode:1"; }));
  Gesture(touch::kGestureLongPress, 1, 2);
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("Drop LPTW event because sensor LPTW stop sampling!"); }));
  EXPECT_EQ(tap_->Count(), 0u);
  EXPECT_TRUE(server_->lptw().empty());
}

TEST_F(TouchGestureTest, NoGestureIsReadWithoutTheBus) {
  test::LogCapture log;
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:0");
  Interrupt();
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("Attempting to handle interrupt without bus ownership."); }));
  EXPECT_EQ(ReadsSoFar(), 0u);
}

// After a long press the controller is left as it is: no deep sleep, no new gesture mode.
TEST_F(TouchGestureTest, ALongPressLeavesTheControllerAsItIs) {
  Gesture(touch::kGestureLongPress, 500, 1500);
  ASSERT_TRUE(long_press_->WaitFor(1));
  ops_->ClearCalls();
  // One of two gestures goes: nothing is reprogrammed.
  tap_->Stop();
  test::LogCapture log;
  long_press_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Device is disabled."); }));
  EXPECT_EQ(ops_->Calls(), std::vector<std::string>{"Deinit"});
  // The AP takes the bus back: acknowledged as a request after a long press.
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:1");
}

TEST_F(TouchGestureTest, AfterATapTheControllerSleepsBeforeTheBusCloses) {
  Gesture(touch::kGestureTap, 300, 1800);
  ASSERT_TRUE(tap_->WaitFor(1));
  ops_->ClearCalls();
  test::LogCapture log;
  long_press_->Stop();
  tap_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Device is disabled."); }));
  EXPECT_EQ(ops_->Calls(), kSleepAndClose);
}

TEST_F(TouchGestureTest, AReconfigurationOfAnEnabledGestureChangesNothing) {
  // A second client of the tap reconfigures it; the device already has the gesture.
  test::SensorStream* again = Stream(34, 20 * kMs, 0, 1);
  ASSERT_EQ(again->started(), kOrvErrNone);
  again->Stop();
  Gesture(touch::kGestureTap, 1, 2);
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_EQ(ops_->Calls(), std::vector<std::string>{"GetGestureEvent"});
}

struct BadNode {
  const char* name;
  std::string props;
  OrvErr err;
  const char* line;
};

std::string Without(std::string props, const std::string& line) {
  size_t at = props.find(line);
  return at == std::string::npos ? props : props.erase(at, line.size());
}

TEST_F(TouchDeviceTest, ABadNodeLeavesNoDeviceWithItsLine) {
  const BadNode cases[] = {
      {"intr_type", Without(NodeProps(3), "intr_type=1\n") + "intr_type=4\n", kOrvErrInvalidData,
       "Invalid interrupt trigger type: 4."},
      {"gesture_type", Without(NodeProps(3), "gesture_type=3\n") + "gesture_type=4\n", kOrvErrUnsupported,
       "Unknown gesture type 4."},
      {"missing", Without(NodeProps(3), "panel_height_pixel=2400\n"), kOrvErrNotFound,
       "Failed to get panel_height_pixel, err: 7"},
      {"zero mm", Without(NodeProps(3), "panel_height_mm=150\n") + "panel_height_mm=0\n", kOrvErrInvalidData,
       "Failed to get panel_height_mm, err: 15"},
      {"u16", NodeProps(3) + "single_tap_max_x=70000\n", kOrvErrTooBig, "Failed to get single_tap_max_x, err: 3"},
      {"u8", NodeProps(3) + "long_press_monitor_channel_max_rx=256\n", kOrvErrTooBig,
       "Failed to get long_press_monitor_channel_max_rx, err: 3"},
      {"spi", Without(NodeProps(3), "spi_mode=0\n") + "spi_mode=7\n", kOrvErrInvalidData,
       "Failed to initialize SPI bus from registry, err = 15."},
  };
  for (const BadNode& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    AddChild("/dev/touchfake/bad", c.props);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_EQ(test::ListedCount("Touch Single Tap Sensor"), 0u);
    EXPECT_EQ(test::ListedCount("Touch Long Press Sensor"), 0u);
    RemoveChild("/dev/touchfake/bad");
  }
  // A device whose gesture parameters of the other gesture are missing is sound.
  std::string tap_only = std::string(test::TouchTest::kSpi) +
                         "intr_id=5\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\ngesture_type=1\n";
  for (size_t i = 0; i < 8; i++) {
    tap_only += std::string(touch::kGestureParamProps[i].name) + "=1\n";
  }
  AddChild("/dev/touchfake/0", tap_only);
  EXPECT_EQ(test::ListedCount("Touch Single Tap Sensor"), 1u);
  EXPECT_EQ(test::ListedCount("Touch Long Press Sensor"), 0u);
}

}  // namespace
}  // namespace orv
