// The generic S3908 operations on the chip model, called as the generic device calls them (again
// while they answer 12): a command's write and its polls, the other messages it drains (a hundred
// at most), the dynamic-configuration reads, the deep-sleep waits, the gesture mode's entries and
// the gesture reports; then the generic device with them on the model: the reports as samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "drivers/touch/generic/s3908_device.h"
#include "sim/orv_sim_s3908.h"
#include "tests/drivers/touch/s3908_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Model = OrvSimS3908;

using test::S3908ModelTest;

class S3908OpsTest : public test::OpsTest<wvd_s3908::S3908Operations, S3908ModelTest> {
 protected:
  S3908OpsTest() : OpsTest("/test/s3908", kModelSpi) {}

  OrvErr Command(uint8_t id, std::vector<uint8_t> payload = {}, int* calls = nullptr) {
    (void)ops_.CancelSendCommand();  // resets a step only
    return test::RunSteps([&] { return ops_.SendCommand(id, payload.data(), payload.size(), nullptr, 0); }, calls);
  }
  OrvErr ScanMode(touch::ScanMode* mode) {
    (void)ops_.CancelGetScanMode();  // resets a step only
    return test::RunSteps([&] { return ops_.GetScanMode(*mode); });
  }
  // The commands written since the last look.
  std::vector<Model::Command> NewCommands() {
    std::vector<Model::Command> all = model_.Commands();
    std::vector<Model::Command> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  static std::vector<uint8_t> Ids(const std::vector<Model::Command>& commands) {
    std::vector<uint8_t> ids;
    for (const Model::Command& c : commands) ids.push_back(c.id);
    return ids;
  }

  size_t seen_ = 0;
};

TEST_F(S3908OpsTest, ACommandDrainsWhatComesBeforeItsResponseAndIsWrittenAtMostThreeTimes) {
  // A report before the response is read and dropped: done in one call.
  model_.QueueMessage(Model::kCodeIdentify, std::vector<uint8_t>(15, 0x42));
  int calls = 0;
  EXPECT_EQ(Command(Model::kCmdSetConfig, {0xC2, 0x34, 0x12}, &calls), kOrvErrNone);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(model_.Configs().size(), 1u);
  EXPECT_EQ(model_.Configs()[0].value, 0x1234);
  EXPECT_EQ(model_.queued(), 0u);
  EXPECT_EQ(model_.bad_frames(), 0);
  NewCommands();
  // Never answered: written three times, each write followed by 30 polls, one per call.
  model_.SetConfirmDelayNs(Model::kCmdSleep, -1);
  EXPECT_EQ(Command(Model::kCmdSleep, {}, &calls), kOrvErrTimeout);
  EXPECT_EQ(calls, 90);
  EXPECT_EQ(Ids(NewCommands()), (std::vector<uint8_t>{0x2C, 0x2C, 0x2C}));
  // A write that fails costs one of the three writes; the next call writes again.
  model_.FailTransferAfter(0, kOrvErrIo);
  test::LogCapture log;
  EXPECT_EQ(Command(Model::kCmdWake, {}, &calls), kOrvErrNone);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.Contains("Write command failed, err 14"));
  EXPECT_EQ(Ids(NewCommands()), std::vector<uint8_t>{0x2D});
}

TEST_F(S3908OpsTest, AQueueThatNeverEmptiesIsReadAHundredMessagesAtATime) {
  model_.SetEndless(true);
  test::LogCapture log;
  (void)ops_.CancelSendCommand();  // resets a step only
  const int before = model_.headers_read();
  EXPECT_EQ(ops_.SetDynamicConfig({0x09, 1}), kOrvErrNotReady);
  EXPECT_EQ(model_.headers_read() - before, 100);
  EXPECT_TRUE(log.Contains("No response to command 0x24 in 100 messages."));
  touch::GestureEvent event;
  EXPECT_EQ(ops_.GetGestureEvent(event), kOrvErrClient);
  EXPECT_EQ(model_.headers_read() - before, 200);
  EXPECT_TRUE(log.Contains("GetGestureEvent: no report in 100 messages."));
  // Still 30 polls a write: the command ends.
  EXPECT_EQ(test::RunSteps([&] { return ops_.SetDynamicConfig({0x09, 1}); }), kOrvErrTimeout);
}

TEST_F(S3908OpsTest, EachCallReadsAtMostItsBudgetOfPayloadAndTheNextReadsOn) {
  // Messages whose headers claim the most a header can, then a tap.
  for (int i = 0; i < 3; i++) model_.QueueMessage(0x33, std::vector<uint8_t>(65535));
  model_.QueueMessage(0x11, {6, 0x34, 0x12, 0x10, 0x01, 7, 9, 0xF6});
  test::LogCapture log;
  touch::GestureEvent event;
  OrvErr err = kOrvErrTooBig;
  int calls = 0;
  while (err == kOrvErrTooBig && calls < 1000) {
    const uint64_t before = model_.payload_bytes_read();
    err = ops_.GetGestureEvent(event);
    EXPECT_LE(model_.payload_bytes_read() - before, s3908::kMaxPassBytes);
    calls++;
  }
  EXPECT_EQ(err, kOrvErrNone);
  EXPECT_EQ(event.type, touch::kGestureTap);
  // Each call but the last was cut, and said so once.
  EXPECT_EQ(log.CountContaining("Read of messages stopped after "), calls - 1);
  EXPECT_GT(calls, 3 * 65535 / static_cast<int>(s3908::kMaxPassBytes));
  EXPECT_EQ(model_.bad_frames(), 0);
}

struct ScanCase {
  const char* name;
  uint16_t value;
  size_t answer_bytes;
  OrvErr err;
  touch::ScanMode mode;
  const char* line;
};

TEST_F(S3908OpsTest, TheScanModeIsReadOnlyFromAnAnswerThatFits) {
  const ScanCase cases[] = {
      {"normal", 1, 2, kOrvErrNone, touch::kScanNormal, nullptr},
      {"gesture", 3, 2, kOrvErrNone, touch::kScanGestureLowPower, nullptr},
      {"deep sleep", 4, 2, kOrvErrNone, touch::kScanDeepSleep, nullptr},
      {"unknown", 7, 2, kOrvErrInvalidData, 0, "Read invalid scan mode, mode: 7"},
      // A 3-byte answer does not fit the 4-byte buffer: no value, and no success.
      {"3-byte answer", 4, 3, kOrvErrInvalidData, 0, "Get invalid data, header = 0xa5 0x1 0x3 0"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    model_.SetConfigValue(Model::kConfigScan, c.value);
    model_.SetAnswerBytes(c.answer_bytes);
    test::LogCapture log;
    touch::ScanMode mode = 0;
    EXPECT_EQ(ScanMode(&mode), c.err);
    EXPECT_EQ(mode, c.mode);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    EXPECT_EQ(model_.queued(), 0u);
  }
  // A failed read starts afresh when called again: the entry is asked for once more.
  model_.SetAnswerBytes(2);
  NewCommands();
  uint16_t value = 0;
  EXPECT_EQ(test::RunSteps([&] { return ops_.GetDynamicConfig(0xC7, value); }), kOrvErrNone);
  EXPECT_EQ(Ids(NewCommands()), std::vector<uint8_t>{0x23});
}

TEST_F(S3908OpsTest, TheDeepSleepWaitsReadTheScanModeAgainAtEachPoll) {
  // The controller confirms at once but reports deep sleep only a few polls later.
  model_.SetConfigValue(Model::kConfigScan, 0);
  (void)ops_.CancelEnterDeepSleepMode();  // resets a step only
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ops_.EnterDeepSleepMode(), kOrvErrNotReady) << i;
  }
  model_.SetConfigValue(Model::kConfigScan, 4);
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(); }), kOrvErrNone);
  std::vector<uint8_t> ids = Ids(NewCommands());
  EXPECT_EQ(ids.front(), 0x2C);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x23), 4);
  // Done: called again it sends nothing.
  EXPECT_EQ(ops_.EnterDeepSleepMode(), kOrvErrNone);
  EXPECT_TRUE(NewCommands().empty());
  // A controller that stays in deep sleep: the exit times out after 30 polls.
  (void)ops_.CancelExitDeepSleepMode();  // resets a step only
  int calls = 0;
  EXPECT_EQ(test::RunSteps([&] { return ops_.ExitDeepSleepMode(); }, &calls), kOrvErrTimeout);
  EXPECT_EQ(calls, 30);
  // One that never confirms the command: 16, and the next call sends it again.
  model_.SetConfirmDelayNs(Model::kCmdSleep, -1);
  (void)ops_.CancelEnterDeepSleepMode();  // resets a step only
  test::LogCapture log;
  NewCommands();
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(); }), kOrvErrTimeout);
  EXPECT_TRUE(log.Contains("Failed to send enter-deep-sleep-mode command, err 16"));
  EXPECT_EQ(ops_.EnterDeepSleepMode(), kOrvErrNotReady);
  EXPECT_EQ(Ids(NewCommands()), (std::vector<uint8_t>{0x2C, 0x2C, 0x2C, 0x2C}));
}

touch::GestureParams Params(uint8_t mask) {
  touch::GestureParams params;
  params.gesture_mask = mask;
  for (size_t i = 0; i < touch::kGestureParamPropCount; i++) {
    const touch::GestureParamProp& prop = touch::kGestureParamProps[i];
    if (prop.u16 != nullptr) {
      params.*prop.u16 = static_cast<uint16_t>(1000 + i);
    } else {
      params.*prop.u8 = static_cast<uint8_t>(100 + i);
    }
  }
  return params;
}

TEST_F(S3908OpsTest, TheGestureModeSendsItsEntriesInOrderAndResumesAtAFailedOne) {
  const touch::GestureParams params = Params(3);
  (void)ops_.CancelEnterGestureMode();  // resets a step only
  ASSERT_EQ(test::RunSteps([&] { return ops_.EnterGestureMode(params); }), kOrvErrNone);
  const std::vector<uint8_t> ids = {0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB,
                                    0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE7, 0xE8};
  std::vector<Model::Config> expected = {{0x09, 1}};
  for (size_t i = 0; i < ids.size(); i++) {
    expected.push_back({ids[i], static_cast<uint16_t>(i >= 19 && i <= 22 ? 100 + i : 1000 + i)});
  }
  expected.push_back({0xFE, 3});
  std::vector<Model::Config> got = model_.Configs();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].id, expected[i].id) << i;
    EXPECT_EQ(got[i].value, expected[i].value) << i;
  }
  // Deep sleep is left between the gesture mode and the entries.
  std::vector<uint8_t> sent = Ids(NewCommands());
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 4), (std::vector<uint8_t>{0x24, 0x2D, 0x23, 0x24}));
  EXPECT_TRUE(model_.gesture_mode());
  // A mask of 4 or more is sent as gesture type 0.
  const touch::GestureParams five = Params(5);
  (void)ops_.CancelEnterGestureMode();  // resets a step only
  ASSERT_EQ(test::RunSteps([&] { return ops_.EnterGestureMode(five); }), kOrvErrNone);
  EXPECT_EQ(model_.Configs().back().id, 0xFE);
  EXPECT_EQ(model_.Configs().back().value, 0);
  // The seventh entry refused three times: 16; called again the operation resends that entry and
  // only what follows it.
  model_.RefuseConfig(0xC9, 3);
  (void)ops_.CancelEnterGestureMode();  // resets a step only
  const size_t before = model_.Configs().size();
  test::LogCapture log;
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterGestureMode(params); }), kOrvErrTimeout);
  EXPECT_TRUE(log.Contains("Failed to set params of single tap to wakeup, err 16"));
  EXPECT_EQ(model_.Configs().size() - before, 7u);  // 0x09 and the six entries before it
  ASSERT_EQ(test::RunSteps([&] { return ops_.EnterGestureMode(params); }), kOrvErrNone);
  got = model_.Configs();
  ASSERT_EQ(got.size() - before, 7u + 19u + 1u);
  EXPECT_EQ(got[before + 7].id, 0xC9);
  EXPECT_EQ(got.back().id, 0xFE);
}

struct ReportCase {
  const char* name;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> messages;
  OrvErr err;
  touch::GestureType type;
  const char* line;
};

TEST_F(S3908OpsTest, TheNextGestureReportIsDecodedAndTheMessagesBeforeItDropped) {
  const std::vector<uint8_t> tap = {6, 0x34, 0x12, 0x10, 0x01, 7, 9, 0xF6};
  std::vector<uint8_t> press = tap;
  press[0] = 11;
  std::vector<uint8_t> unknown = tap;
  unknown[0] = 9;
  const ReportCase cases[] = {
      {"tap", {{0x11, tap}}, kOrvErrNone, touch::kGestureTap, nullptr},
      {"long press", {{0x11, press}}, kOrvErrNone, touch::kGestureLongPress, nullptr},
      {"unknown id", {{0x11, unknown}}, kOrvErrNone, touch::kGestureNone, nullptr},
      {"after a reset report", {{0x10, std::vector<uint8_t>(15, 1)}, {0x11, tap}}, kOrvErrNone, touch::kGestureTap,
       "Read unexpected report type, 0xa5 0x10 0xf 0."},
      {"nothing queued", {}, kOrvErrClient, touch::kGestureNone, nullptr},
      {"too long", {{0x11, std::vector<uint8_t>(15, 6)}}, kOrvErrFull, touch::kGestureNone,
       "Get invalid data, header = 0xa5 0x11 0xf 0"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [code, payload] : c.messages) model_.QueueMessage(code, payload);
    test::LogCapture log;
    touch::GestureEvent event;
    EXPECT_EQ(ops_.GetGestureEvent(event), c.err);
    EXPECT_EQ(event.type, c.type);
    if (c.err == kOrvErrNone) {
      EXPECT_EQ(event.x, 0x1234);
      EXPECT_EQ(event.y, 0x0110);
      EXPECT_EQ(event.size_a, 7.0f);
      EXPECT_EQ(event.size_b, 9.0f);
      EXPECT_EQ(event.orientation, -10);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // Every message read whole: the next one starts at its header.
    EXPECT_EQ(model_.queued(), 0u);
    EXPECT_EQ(model_.bad_frames(), 0);
  }
}

// ---- The generic device with the operations on the model ----

class S3908GenericDeviceTest : public S3908ModelTest {
 protected:
  S3908GenericDeviceTest() : S3908ModelTest({{&wvd_s3908::DeviceMgr::Init, &wvd_s3908::DeviceMgr::Deinit}}) {}
};

TEST_F(S3908GenericDeviceTest, ReportsBecomeSingleTapAndLongPressSamples) {
  AddChild("/dev/s3908/0", S3908ModelTest::NodeProps(3, "panel_height_pixel=2400\npanel_height_mm=150\npriority=2\n"));
  test::SensorStream* tap = Stream(touch::GestureTap::kType, 10 * kMs, 0, 2);
  test::SensorStream* press = Stream(touch::GestureLPTW::kType, 10 * kMs, 0, 2);
  ASSERT_EQ(tap->started(), kOrvErrNone);
  ASSERT_EQ(press->started(), kOrvErrNone);
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(WaitForAcks(1));
  ASSERT_TRUE(test::WaitUntil([&] { return model_.config(Model::kConfigWakeGestures) == 3; }));
  EXPECT_TRUE(model_.gesture_mode());
  model_.QueueGesture({Model::kIdTap, 300, 1800, 4, 3, -2});
  ASSERT_TRUE(tap->WaitFor(1));
  EXPECT_EQ(tap->Take()[0].values, (std::vector<float>{300, 1800, 2, 0, 0, 0}));
  model_.QueueGesture({Model::kIdLongPress, 500, 1500, 12, 9, 15});
  ASSERT_TRUE(press->WaitFor(1));
  // The sizes in pixels (x 2400 / 150), the one at payload offset 6 first; the orientation
  // x 2048 / 45.
  const std::vector<float> expected = {500, 1500, 3, 9 * 16.0f, 12 * 16.0f, 15 * 2048.0f / 45.0f};
  const std::vector<float> got = press->Take()[0].values;
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 6; i++) EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
  // After a long press the bus goes back without deep sleep.
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:1");
  EXPECT_FALSE(model_.asleep());
  EXPECT_EQ(OpenSpiClients("spi1", 3), 0);
}

}  // namespace
}  // namespace orv
