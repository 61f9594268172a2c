// The GT9895 driver on the GTX chip model: its operations' disable byte, parameter blocks and
// sleep wait; its device's acknowledgements, first gesture after an enable, long press, and the
// take-over of an update that ran for a second (on the stopped boot clock).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/touch/gt9895_device.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

using test::kMs;

bool IsGesture(uint8_t scan_mode) { return scan_mode == 3 || scan_mode == 4; }

class Gt9895OpsTest : public test::TouchTest {
 protected:
  Gt9895OpsTest() : TouchTest({}) {}
  void SetUp() override {
    TouchTest::SetUp();
    LoadScript((std::string("+/test/gt9895\n") + kSpi).c_str());
    ASSERT_EQ(bus_.Init(Node("/test/gt9895").get(), gt9895::kGt9895Driver.bus, kOrvHeapMain,
                        gt9895::kGt9895Driver.log_prefix),
              kOrvErrNone);
    ASSERT_EQ(ops_.Init(&bus_), kOrvErrNone);
  }
  void TearDown() override {
    ops_.Deinit();
    bus_.Deinit();
    TouchTest::TearDown();
  }

  OrvChipBus bus_;
  gt9895::HardwareOperations ops_;
};

TEST_F(Gt9895OpsTest, TheDisableByteFollowsTheGestureTypeAndBothBlocksAreAlwaysWritten) {
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 0xFF}, {1, 0xFF}, {2, 0x2F}, {3, 0x1F}, {4, 0x0F}, {5, 0xFF}};
  for (const auto& [type, disable] : cases) {
    SCOPED_TRACE(type);
    gt9895::GestureParams params;
    params.gesture_type = type;
    params.fields.single_tap_max_x = 1080;
    params.fields.long_press_min_node_count = 6;
    const int flushed = chip_.flushed_blocks();
    gt9895::EnterGestureModeState state = gt9895::EnterGestureModeState::kStart;
    ASSERT_EQ(test::RunSteps([&] { return ops_.EnterGestureMode(state, params); }), kOrvErrNone);
    EXPECT_EQ(state, gt9895::EnterGestureModeState::kDone);
    EXPECT_EQ(chip_.disable_byte(), disable);
    EXPECT_EQ(chip_.flushed_blocks() - flushed, 2);
    chip_.SetScanMode(OrvSimGtx::kScanNormal);
  }
  std::vector<uint8_t> tap = chip_.tap_block();
  ASSERT_EQ(tap.size(), 20u);
  EXPECT_EQ(tap[4] | tap[5] << 8, 1080);
  std::vector<uint8_t> press = chip_.long_press_block();
  ASSERT_EQ(press.size(), 34u);
  EXPECT_EQ(press[26] | press[27] << 8, 6);
}

TEST_F(Gt9895OpsTest, ASleepWaitThatRunsOutGivesSixteenAndStaysAtItsPoll) {
  chip_.FreezeScanMode(true);
  gt9895::EnterDeepSleepModeState state = gt9895::EnterDeepSleepModeState::kStart;
  test::LogCapture log;
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(state); }), kOrvErrTimeout);
  EXPECT_EQ(state, gt9895::EnterDeepSleepModeState::kWaitDeepSleep);
  EXPECT_TRUE(log.Contains("GT9895: Enter deep sleep mode"));
  // A command answered with a failure is written again while tries are left, and no completion
  // value gives 15.
  chip_.FreezeScanMode(false);
  chip_.QueueMailbox({0, 0x80, 0, 0xE3});
  state = gt9895::EnterDeepSleepModeState::kStart;
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(state); }), kOrvErrNone);
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanDeepSleep);
  EXPECT_TRUE(log.Contains("GT9895: Read unkonw command state: 227"));
}

TEST_F(Gt9895OpsTest, ACommandWithNoTriesLeftGivesSixteenAtOnce) {
  for (int i = 0; i < 3; i++) chip_.QueueMailbox({0, 0x04});
  test::LogCapture log;
  EXPECT_EQ(test::RunSteps([&] { return ops_.SendCommand(0xA7, nullptr, 0, true); }), kOrvErrTimeout);
  EXPECT_EQ(chip_.Commands().size(), 3u);
  EXPECT_EQ(log.Count("GT9895: Read ack: checksum error"), 3);
}

TEST_F(Gt9895OpsTest, AnUnansweredCommandFailsEachAttemptOnItsLastPoll) {
  for (int i = 0; i < 3; i++) chip_.QueueMailbox({-1});
  test::LogCapture log;
  int calls = 0;
  EXPECT_EQ(test::RunSteps([&] { return ops_.SendCommand(0xA7, nullptr, 0, true); }, &calls), kOrvErrTimeout);
  // Each write's call is its first poll; the 30th poll fails the attempt, the third attempt's ends
  // the command.
  EXPECT_EQ(calls, 3 * 30);
  EXPECT_EQ(chip_.Commands().size(), 3u);
  EXPECT_EQ(log.Count("GT9895: Wait command ack timeout, ack: 0"), 3);
  EXPECT_EQ(log.CountContaining("SendCommand"), 0);
}

// ---- The device ----

std::string Gt9895Node(int gesture_type, const std::string& spi = test::TouchTest::kSpi) {
  std::string props = spi + "intr_id=5\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\n" +
                      "gesture_type=" + std::to_string(gesture_type) + "\n";
  return props + test::GestureParamLines(30);
}

class Gt9895DeviceTest : public test::TouchTest {
 protected:
  Gt9895DeviceTest() : TouchTest({{&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit}}) {}
  void TearDown() override {
    TouchTest::TearDown();
    compat::SetClockNs(-1);
  }
  test::SensorStream* Start(OrvSensorType type) {
    test::SensorStream* stream = Stream(type, 10 * kMs);
    EXPECT_EQ(stream->started(), kOrvErrNone);
    return stream;
  }
  // The device enabled on its bus with `gesture_type`.
  void Enable(int gesture_type) {
    AddChild("/dev/gt9895/0", Gt9895Node(gesture_type));
    test::LogCapture log;
    if (gesture_type != 3) {
      generic_ = Start(gt9895::GestureGeneric::kType);
    }
    if (gesture_type != 2) {
      lptw_ = Start(gt9895::GestureLPTW::kType);
    }
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(WaitForAcks(1));
    ASSERT_TRUE(log.Contains("GT9895: Device is enabled."));
  }
  // The boot clock stopped at `ns` with the driver's timers on it: the mailbox is polled only as
  // the test moves the clock, so a command stays written once until the test lets its polls run.
  static void StopTimersAt(int64_t ns) {
    compat::SetClockNs(ns);
    compat::SetTimersOnClock(true);
  }
  // Moves the clock on by a poll's 1 ms at a time, each step's expiries run on the device's
  // context, until `pred` holds (at most `steps` times); gives `pred`'s last value.
  bool StepUntil(const std::function<bool()>& pred, int steps) {
    OrvWorker* worker = test::ListedSensor(gt9895::GestureGeneric::kType)->sampling_worker();
    for (int i = 0; i < steps && !pred(); i++) {
      EXPECT_TRUE(compat::AdvanceClockNs(kMs));
      EXPECT_TRUE(test::RunOnWorker(worker, [] {}));
    }
    return pred();
  }

  test::SensorStream* generic_ = nullptr;
  test::SensorStream* lptw_ = nullptr;
};

TEST_F(Gt9895DeviceTest, AnOwnerIsAcknowledgedOnceItsUpdateEndsWellAndAHostUpdateNever) {
  Enable(2);
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  // Host updates acknowledge nothing.
  test::LogCapture log;
  generic_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: Device is disabled."); }));
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanDeepSleep);
  generic_ = Start(gt9895::GestureGeneric::kType);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: Device is enabled."); }));
  EXPECT_EQ(server_->acks().size(), 1u);
  // The AP takes the bus: disabled, then acknowledged.
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:0");
  EXPECT_EQ(OpenSpiClients("spi1", 1), 0);
}

TEST_F(Gt9895DeviceTest, AnOwnerWhoseUpdateFailsIsNotAcknowledged) {
  // No such bus: the enable cannot open it.
  AddChild("/dev/gt9895/0", Gt9895Node(2, "bus_name=spi9\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\n"));
  Start(gt9895::GestureGeneric::kType);
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: Failed to update state for tbn, err = 7"); }));
  EXPECT_TRUE(log.Contains("GT9895: Failed to init hardware operation with error 7."));
  // The state dump follows the failure line.
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: enable_device_state_: 0"); }));
  EXPECT_TRUE(server_->acks().empty());
}

TEST_F(Gt9895DeviceTest, OnlyTheFirstGestureAfterAnEnableIsRead) {
  Enable(2);
  test::LogCapture log;
  // A gesture of no known code reads as none: it sets no last gesture.
  chip_.QueueGesture({0x43, 1, 2, 0, 0, 0});
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: OnProcessEvent: drop a gesture of no known type."); }));
  chip_.QueueGesture({OrvSimGtx::kCodeTap, 300, 1800, 42, 37, -3});
  ASSERT_TRUE(generic_->WaitFor(1));
  chip_.QueueGesture(OrvSimGtx::kBoardTap);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("GT9895: Skip interrupt after gesture event has been triggered."); }));
  std::vector<test::StreamSample> got = generic_->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 300.0f);
  EXPECT_EQ(got[0].y, 1800.0f);
  EXPECT_EQ(got[0].z, 2.0f);
  // The skipped event stays unread.
  EXPECT_EQ(chip_.event()[4], OrvSimGtx::kCodeTap);
}

TEST_F(Gt9895DeviceTest, ALongPressIsScaledAndNotForwardedToTheAp) {
  Enable(4);
  chip_.QueueGesture({OrvSimGtx::kCodeLongPressAlt, 500, 1500, 120, 85, 15});
  ASSERT_TRUE(lptw_->WaitFor(1));
  std::vector<test::StreamSample> got = lptw_->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 500.0f);
  EXPECT_EQ(got[0].z, 3.0f);
  EXPECT_TRUE(server_->lptw().empty());
  EXPECT_EQ(generic_->Count(), 0u);
  // After a long press the bus goes without deep sleep.
  test::LogCapture log;
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:1");
  EXPECT_TRUE(IsGesture(chip_.scan_mode()));
}

TEST_F(Gt9895DeviceTest, AnUpdateRunningASecondIsTakenOverAfterTheStateDump) {
  const int64_t t0 = 5'000'000'000;
  StopTimersAt(t0);
  AddChild("/dev/gt9895/0", Gt9895Node(2));
  Start(gt9895::GestureGeneric::kType);
  // The controller acknowledges nothing for a long while.
  chip_.SetMailbox(OrvSimGtx::Mailbox{100000});
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() == 1; }));
  // The event's handling armed its next call before the clock moves.
  ASSERT_TRUE(test::RunOnWorker(test::ListedSensor(gt9895::GestureGeneric::kType)->sampling_worker(), [] {}));
  // Within the bus event's 100 calls the running enable is a second old.
  ASSERT_TRUE(compat::AdvanceClockNs(1'000'000'000));
  const std::string dump = "GT9895: enable_device_timer_: now: " + std::to_string(t0 + 1'000'000'000) + ", issued: ";
  ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining(dump) > 0; }));
  EXPECT_TRUE(log.Contains("GT9895: enable_device_state_: 1"));
  // Taken over: a new enable writes the command again.
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() >= 2; }));
  EXPECT_TRUE(server_->acks().empty());
}

TEST_F(Gt9895DeviceTest, AGestureTypeOfOneLeavesNoDevice) {
  test::LogCapture log;
  AddChild("/dev/gt9895/0", Gt9895Node(1));
  EXPECT_TRUE(log.Contains("GT9895: Unknown gesture type 1."));
  EXPECT_EQ(test::ListedCount("GT9895 Touch Gesture Sensor"), 0u);
}

TEST_F(Gt9895DeviceTest, TheApTakingTheBusDuringASlowEnableGetsItBackClosedAndAcknowledgedOnce) {
  StopTimersAt(5'000'000'000);
  AddChild("/dev/gt9895/0", Gt9895Node(2));
  Start(gt9895::GestureGeneric::kType);
  // Each command takes most of the polls it may: the enable outlasts the bus event's 100 calls.
  chip_.SetMailbox(OrvSimGtx::Mailbox{.ack_after = 25, .state_after = 25});
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() == 1; }));
  Announce(OrvTbnEvent::kAp);
  // Both commands' polls (50 each) and the disable's run as the clock moves.
  ASSERT_TRUE(StepUntil([&] { return !server_->acks().empty(); }, 1000));
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"request:0"});
  EXPECT_EQ(OpenSpiClients("spi1", 1), 0);
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanDeepSleep);
  EXPECT_EQ(log.Count("GT9895: Device is enabled."), 1);
  EXPECT_EQ(log.Count("GT9895: Device is disabled."), 1);
}

TEST_F(Gt9895DeviceTest, TheTakeOverStopsTheOldEnableBeforeTheApIsAcknowledged) {
  StopTimersAt(5'000'000'000);
  AddChild("/dev/gt9895/0", Gt9895Node(2));
  Start(gt9895::GestureGeneric::kType);
  // The controller acknowledges nothing for a long while.
  chip_.SetMailbox(OrvSimGtx::Mailbox{100000});
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() == 1; }));
  Announce(OrvTbnEvent::kAp);
  // The AP's event reaches the device before the clock moves: the take-over finds the bus gone.
  ASSERT_TRUE(test::RunOnWorker(test::ListedSensor(gt9895::GestureGeneric::kType)->sampling_worker(), [] {}));
  // Within the bus event's 100 calls the running enable is a second old.
  ASSERT_TRUE(compat::AdvanceClockNs(1'000'000'000));
  ASSERT_TRUE(WaitForAcks(1));
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"request:0"});
  EXPECT_EQ(OpenSpiClients("spi1", 1), 0);
  // The old enable's timer went: the mailbox is polled no more, however far the clock moves.
  const size_t polled = chip_.Log().size() + chip_.LogDropped();
  EXPECT_FALSE(StepUntil([&] { return chip_.Log().size() + chip_.LogDropped() > polled; }, 100));
}

TEST_F(Gt9895DeviceTest, AGestureThatCameDuringAnUpdateIsReadWhenItEnds) {
  Enable(2);
  // A changed parameter runs a slow gesture-mode update; the tap's only edge comes meanwhile (its
  // polls wait for the clock, so the update cannot end first).
  StopTimersAt(static_cast<int64_t>(OrvGetCurrentTimeNs()));
  chip_.SetMailbox(OrvSimGtx::Mailbox{.ack_after = 20, .state_after = 20});
  test::LogCapture log;
  const size_t commands = chip_.Commands().size();
  LoadScript("+/dev/gt9895/0\nsingle_tap_min_x=777\n");
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() > commands; }));
  chip_.QueueGesture(OrvSimGtx::kBoardTap);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return log.Contains("GT9895: Attempting to handle interrupt when device is disabling."); }));
  EXPECT_EQ(generic_->Count(), 0u);
  ASSERT_TRUE(StepUntil([&] { return generic_->Count() > 0; }, 1000));
  EXPECT_EQ(generic_->Take()[0].value, 540.0f);
}

}  // namespace
}  // namespace orv
