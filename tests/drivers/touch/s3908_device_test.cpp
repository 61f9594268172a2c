// The self-contained S3908 driver on the chip model: its enable and the gesture bits it sets from
// the started sensors, the deep-sleep handshake on its 10 ms timer against the stopped test clock,
// the samples of the reports, a controller reset, the bus owners' acknowledgements, and a removal
// while a handshake waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "drivers/touch/s3908_device.h"
#include "sim/orv_sim_s3908.h"
#include "tests/drivers/touch/s3908_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Model = OrvSimS3908;

class S3908DriverTest : public test::S3908ModelTest {
 protected:
  S3908DriverTest() : S3908ModelTest({{&s3908::S3908DeviceMgr::Init, &s3908::S3908DeviceMgr::Deinit}}) {}
  // The node with `gesture_type` and `extra`, its sensors of `gesture_type` started, this side
  // given the bus: waits until the device is enabled (the lines meanwhile in `lines`, where given).
  void Enable(int gesture_type, const std::string& extra = "", test::LogCapture* lines = nullptr) {
    EnableGestures("/dev/s3908/0", NodeProps(gesture_type, extra), gesture_type, s3908::GestureGeneric::kType,
                   s3908::GestureLPTW::kType, "S3908: Device is enabled.", lines);
  }
  // The commands written since the last look.
  std::vector<uint8_t> NewCommands() {
    std::vector<Model::Command> all = model_.Commands();
    std::vector<uint8_t> ids;
    for (size_t i = seen_; i < all.size(); i++) ids.push_back(all[i].id);
    seen_ = all.size();
    return ids;
  }
  // Queues `gesture` and waits until the interrupt pass that reads it ended: its drain read the
  // empty queue. A message queued earlier would be drained with the pass.
  bool QueueWholePass(const Model::Gesture& gesture) {
    const int before = model_.empty_reads();
    model_.QueueGesture(gesture);
    return test::WaitUntil([&] { return model_.empty_reads() > before; });
  }
  // Waits until the handshake's timer read another message.
  bool WaitForRetry() {
    const int before = model_.headers_read();
    return test::WaitUntil([&] { return model_.headers_read() > before; });
  }

  size_t seen_ = 0;
};

TEST_F(S3908DriverTest, TheEnableSendsEveryEntryAndTheGesturesOfTheStartedSensors) {
  // One refused single-tap entry ends the single-tap entries only.
  model_.RefuseConfig(0xC5, 1);
  test::LogCapture log;
  Enable(4, "", &log);
  EXPECT_TRUE(log.Contains("S3908: Fail to configure STTW parameters, i=2."));
  std::vector<Model::Config> got = model_.Configs();
  std::vector<uint8_t> ids;
  for (const Model::Config& c : got) ids.push_back(c.id);
  // 0x09, the first two single-tap entries, then the 17 long-press ones and the gestures.
  std::vector<uint8_t> expected = {0x09, 0xC2, 0xC3};
  for (uint8_t id = 0xD7; id <= 0xE5; id++) expected.push_back(id);
  expected.insert(expected.end(), {0xE7, 0xE8, 0xFE});
  ASSERT_TRUE(test::WaitUntil([&] { return model_.config(Model::kConfigWakeGestures) == 3; }));
  got = model_.Configs();
  ids.clear();
  for (const Model::Config& c : got) ids.push_back(c.id);
  ASSERT_GE(ids.size(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(got[1].value, 20);
  EXPECT_EQ(got[3].value, 28);  // long_press_min_x, the ninth parameter
  EXPECT_TRUE(model_.gesture_mode());
  EXPECT_FALSE(model_.asleep());
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
}

struct BitsCase {
  int gesture_type;
  bool tap;
  bool press;
  uint16_t bits;
};

TEST_F(S3908DriverTest, TheGestureBitsFollowTheTypeAndTheStartedSensors) {
  const BitsCase cases[] = {{4, true, false, 1}, {4, false, true, 2}, {4, true, true, 3}, {3, false, true, 2},
                            {2, true, false, 1}};
  for (const BitsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.gesture_type << " tap " << c.tap << " press " << c.press);
    AddChild("/dev/s3908/0", NodeProps(c.gesture_type));
    test::LogCapture log;
    test::SensorStream* tap = c.tap ? StartGesture(s3908::GestureGeneric::kType) : nullptr;
    test::SensorStream* press = c.press ? StartGesture(s3908::GestureLPTW::kType) : nullptr;
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is enabled."); }));
    EXPECT_EQ(model_.config(Model::kConfigWakeGestures), c.bits);
    if (tap != nullptr) tap->Stop();
    if (press != nullptr) press->Stop();
    Announce(OrvTbnEvent::kAp);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is disabled."); }));
    RemoveChild("/dev/s3908/0");
    model_.SetConfigValue(Model::kConfigWakeGestures, 0);
  }
}

TEST_F(S3908DriverTest, TheHandshakeWaitsUpToFortyMillisecondsOnTheTestClock) {
  compat::SetClockNs(5'000'000'000);
  // Leaving deep sleep is confirmed 30 ms after the command: the enable goes on then.
  model_.SetConfirmDelayNs(Model::kCmdWake, 30 * kMs);
  AddChild("/dev/s3908/0", NodeProps(2));
  test::LogCapture log;
  test::SensorStream* tap = StartGesture(s3908::GestureGeneric::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Get incorrect responding code, 0xa5 0 0 0"); }));
  for (int step = 0; step < 3; step++) {
    ASSERT_TRUE(WaitForRetry()) << step;
    EXPECT_FALSE(log.Contains("S3908: Device is enabled.")) << step;
    ASSERT_TRUE(compat::AdvanceClockNs(10 * kMs));
  }
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is enabled."); }));
  EXPECT_EQ(model_.config(Model::kConfigWakeGestures), 1);
  EXPECT_FALSE(log.Contains("S3908: Failed to get deep sleep response."));
  // Entering deep sleep at the host's stop is never confirmed: at 40 ms the bus is let go all the
  // same.
  model_.SetConfirmDelayNs(Model::kCmdSleep, -1);
  NewCommands();
  tap->Stop();
  ASSERT_TRUE(WaitForRetry());
  ASSERT_TRUE(compat::AdvanceClockNs(39 * kMs));
  ASSERT_TRUE(WaitForRetry());
  EXPECT_FALSE(log.Contains("S3908: Failed to get deep sleep response."));
  EXPECT_EQ(OpenSpiClients("spi1", 3), 1);
  ASSERT_TRUE(compat::AdvanceClockNs(1 * kMs));
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is disabled."); }));
  EXPECT_TRUE(log.Contains("S3908: Failed to get deep sleep response."));
  EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
  EXPECT_EQ(NewCommands(), std::vector<uint8_t>{0x2C});
  // Counted as asleep: the next enable leaves deep sleep first.
  model_.SetConfirmDelayNs(Model::kCmdWake, 0);
  StartGesture(s3908::GestureGeneric::kType);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("S3908: Device is enabled.") == 2; }));
  const std::vector<uint8_t> sent = NewCommands();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1], 0x2D);
}

TEST_F(S3908DriverTest, ReportsAreScaledAndLongPressesKeepTheBusAwakeOnlyWithNoSleep) {
  for (int no_sleep = 0; no_sleep <= 1; no_sleep++) {
    SCOPED_TRACE(no_sleep);
    Enable(4, "pixels_per_mm=3\nlptw_no_sleep=" + std::to_string(no_sleep) + "\n");
    ASSERT_TRUE(QueueWholePass({Model::kIdTap, 300, 1800, 4, 7, -2}));
    ASSERT_TRUE(tap_->WaitFor(1));
    EXPECT_EQ(tap_->Take()[0].values, (std::vector<float>{300, 1800, 2, 21, 12, -90}));
    ASSERT_TRUE(QueueWholePass({Model::kIdLongPress, 500, 1500, 12, 9, 15}));
    ASSERT_TRUE(press_->WaitFor(1));
    EXPECT_EQ(press_->Take()[0].values, (std::vector<float>{500, 1500, 3, 27, 36, 675}));
    // Each report read whole, and what followed it drained.
    EXPECT_EQ(model_.queued(), 0u);
    EXPECT_EQ(model_.bad_frames(), 0);
    test::LogCapture log;
    Announce(OrvTbnEvent::kAp);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is disabled."); }));
    EXPECT_EQ(model_.asleep(), no_sleep == 0);
    EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
    tap_->Stop();
    press_->Stop();
    RemoveChild("/dev/s3908/0");
  }
}

TEST_F(S3908DriverTest, AResetReportReEnablesAndAnUnknownGestureIsDropped) {
  Enable(2);
  test::LogCapture log;
  ASSERT_TRUE(QueueWholePass({9, 300, 1800, 4, 7, -2}));
  EXPECT_TRUE(log.Contains("S3908: Detected unknown gesture."));
  model_.QueueReset();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is enabled."); }));
  EXPECT_TRUE(log.Contains("S3908: Detected touch reset."));
  EXPECT_EQ(model_.config(Model::kConfigWakeGestures), 1);
  EXPECT_TRUE(model_.gesture_mode());
  model_.QueueGesture({Model::kIdTap, 300, 1800, 4, 7, -2});
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_EQ(tap_->Take().size(), 1u);
}

TEST_F(S3908DriverTest, AQueueThatNeverEmptiesIsDrainedAHundredMessagesAtATime) {
  Enable(2);
  test::LogCapture log;
  model_.SetEndless(true);
  const int before = model_.headers_read();
  model_.QueueGesture({Model::kIdTap, 300, 1800, 4, 7, -2});
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Drain pending events stopped after 100 messages."); }));
  EXPECT_TRUE(log.Contains("S3908: Unknown report type, 0xa5 0x33 0 0."));
  // The report's read, then the drain's hundred.
  EXPECT_EQ(model_.headers_read() - before, 101);
  model_.SetEndless(false);
  model_.QueueGesture({Model::kIdTap, 300, 1800, 4, 7, -2});
  ASSERT_TRUE(tap_->WaitFor(1));
}

TEST_F(S3908DriverTest, AnInterruptPassReadsAtMostItsBudgetOfPayloadAndTheNextPassReadsOn) {
  Enable(2);
  test::LogCapture log;
  const std::string cut = "S3908: Read of messages stopped after ";
  const uint64_t before = model_.payload_bytes_read();
  // A tap, then messages whose headers claim the most a header can; one edge (stamped on arrival).
  model_.QueueMessage(Model::kCodeGesture, {Model::kIdTap, 44, 1, 8, 7, 4, 7, 0});
  for (int i = 0; i < 3; i++) model_.QueueMessage(Model::kCodeChatter, std::vector<uint8_t>(65535));
  ASSERT_EQ(RaiseLine(kModelLine, 0), 1);
  ASSERT_TRUE(tap_->WaitFor(1));
  ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining(cut) > 0 || model_.queued() == 0; }));
  // The tap's 8 bytes, then the first long payload up to a whole transfer.
  const uint64_t first = model_.payload_bytes_read() - before;
  EXPECT_LE(first, s3908::kMaxPassBytes);
  EXPECT_GT(first, s3908::kMaxPassBytes - s3908::kFrameData);
  EXPECT_TRUE(log.Contains(cut + std::to_string(first) + " payload bytes; the rest is read next time."));
  EXPECT_EQ(log.CountContaining(cut), 1);
  // The next pass reads on from where the last one stopped, within its budget.
  ASSERT_EQ(RaiseLine(kModelLine, 0), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return log.CountContaining(cut) == 2; }));
  EXPECT_EQ(model_.payload_bytes_read() - before, first + s3908::kMaxPassBytes);
  EXPECT_EQ(model_.bad_frames(), 0);
}

TEST_F(S3908DriverTest, StoppingOneOfTwoSensorsDisables) {
  Enable(4);
  test::LogCapture log;
  tap_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is disabled."); }));
  EXPECT_TRUE(model_.asleep());
  EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
  // The bus stays this side's: nothing is acknowledged.
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
}

struct AckCase {
  const char* name;
  int64_t sleep_delay_ns;
  std::vector<std::string> acks;
};

TEST_F(S3908DriverTest, TheApTakingTheBusIsAcknowledgedOnceWhetherTheDisableEndsAtOnceOrLater) {
  const AckCase cases[] = {
      // The disable ends inside the owner's handler.
      {"at once", 0, {"request:0"}},
      // A handshake runs: the next timer lets the bus go and acknowledges once.
      {"handshake", -1, {"request:0"}},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_->acks().size();
    Enable(2);
    // This side taking the bus is acknowledged at once.
    ASSERT_TRUE(WaitForAcks(before + 1));
    EXPECT_EQ(server_->acks().back(), "release");
    model_.SetConfirmDelayNs(Model::kCmdSleep, c.sleep_delay_ns);
    test::LogCapture log;
    Announce(OrvTbnEvent::kAp);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is disabled."); }));
    ASSERT_TRUE(WaitForAcks(before + 1 + c.acks.size()));
    const std::vector<std::string> acks = server_->acks();
    EXPECT_EQ(std::vector<std::string>(acks.begin() + static_cast<long>(before) + 1, acks.end()), c.acks);
    EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
    tap_->Stop();
    RemoveChild("/dev/s3908/0");
    model_.SetConfirmDelayNs(Model::kCmdSleep, 0);
  }
}

TEST_F(S3908DriverTest, ARemovalWhileAHandshakeWaitsStopsItsTimer) {
  // The handshake's retry timer on the stopped clock: it retries when the test moves the clock.
  compat::SetClockNs(4'000'000'000);
  compat::SetTimersOnClock(true);
  // The refused handshake is logged before its timer starts, on the device's context.
  const auto settle = [] {
    ASSERT_TRUE(test::RunOnWorker(test::ListedSensor(s3908::GestureGeneric::kType)->sampling_worker(), [] {}));
  };
  model_.SetConfirmDelayNs(Model::kCmdWake, -1);
  AddChild("/dev/s3908/0", NodeProps(2));
  test::LogCapture log;
  test::SensorStream* tap = StartGesture(s3908::GestureGeneric::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Get incorrect responding code, 0xa5 0 0 0"); }));
  settle();
  const int before = model_.headers_read();
  ASSERT_TRUE(compat::AdvanceClockNs(10 * kMs));
  ASSERT_TRUE(test::WaitUntil([&] { return model_.headers_read() > before; }));
  tap->Stop();
  RemoveChild("/dev/s3908/0");
  EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
  // A new device's handshake, a second later: a timer the removed one left would expire first.
  model_.SetConfirmDelayNs(Model::kCmdWake, 5 * kMs);
  compat::SetClockNs(5'000'000'000);
  AddChild("/dev/s3908/0", NodeProps(2));
  tap = StartGesture(s3908::GestureGeneric::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("S3908: Get incorrect responding code, 0xa5 0 0 0") >= 2; }));
  settle();
  ASSERT_TRUE(compat::AdvanceClockNs(10 * kMs));
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("S3908: Device is enabled."); }));
}

}  // namespace
}  // namespace orv
