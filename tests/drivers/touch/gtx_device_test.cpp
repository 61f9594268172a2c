// The GTX operations on the chip model, called as the device calls them (again while they answer
// 12): the IC information, the frames, the command mailbox, the gesture mode with its disable byte
// and parameter blocks, the deep sleep and the gesture event; then the GTX driver's device on the
// model: a changed parameter re-sent, and the node removed while an enable waits for a slow
// mailbox.
#include <gtest/gtest.h>

#include <chrono>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "drivers/touch/generic/gtx_device.h"
#include "drivers/touch/gtx_protocol.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Layout = OrvSimGtx::IcInfoLayout;

bool IsGestureScan(uint8_t mode) { return mode == 3 || mode == 4; }

class GtxOpsTest : public test::OpsTest<wvd_gtx::GtxOperations> {
 protected:
  GtxOpsTest() : OpsTest("/test/gtx", kSpi) {}

  OrvErr Command(uint8_t code, std::vector<uint8_t> data = {}, int* calls = nullptr) {
    (void)ops_.CancelSendCommand();  // resets a step only
    return test::RunSteps([&] { return ops_.SendCommand(code, data.data(), data.size(), true); }, calls);
  }
  OrvErr EnterGestureMode(uint8_t mask) {
    touch::GestureParams params;
    params.gesture_mask = mask;
    params.single_tap_min_x = 0x0102;
    params.single_tap_max_y = 2400;
    params.single_press_max_touch_size = 400;
    params.long_press_min_x = 0x0304;
    params.long_press_monitor_channel_max_rx = 50;
    params.long_press_motion_tolerance_outer = 60;
    (void)ops_.CancelEnterGestureMode();  // resets a step only
    return test::RunSteps([&] { return ops_.EnterGestureMode(params); });
  }
  // The commands written since the last look.
  std::vector<uint8_t> NewCommands() {
    std::vector<OrvSimGtx::Command> all = chip_.Commands();
    std::vector<uint8_t> codes;
    for (size_t i = seen_; i < all.size(); i++) {
      EXPECT_TRUE(all[i].sum_ok) << i;
      codes.push_back(all[i].code);
    }
    seen_ = all.size();
    return codes;
  }

  size_t seen_ = 0;
};

struct IcInfoCase {
  const char* name;
  std::vector<uint8_t> block;
  OrvErr err;
  const char* line;
};

TEST_F(GtxOpsTest, TheIcInformationIsParsedOnlyWhenSound) {
  Layout nine_stylus;
  nine_stylus.counts = {2, 3, 2, 2, 9};
  Layout nine_rates;
  nine_rates.counts = {9, 0, 0, 0, 0};
  Layout bad_sum;
  bad_sum.bad_sum = true;
  Layout cut;
  cut.cut_to = 60;
  const IcInfoCase cases[] = {
      {"stylus count 9", OrvSimGtx::IcInfoBlock(nine_stylus), kOrvErrInvalidData, "invalid stylus freq num 9 > 8"},
      {"scan-rate count 9", OrvSimGtx::IcInfoBlock(nine_rates), kOrvErrInvalidData, "invalid scan rate num 9 > 8"},
      {"bad sum", OrvSimGtx::IcInfoBlock(bad_sum), kOrvErrInvalidData, "Read ic info: invalid cehcksum"},
      {"too short", OrvSimGtx::IcInfoBlock(cut), kOrvErrInvalidData, "Read ic info: invalid length 60"},
      {"length 1", std::vector<uint8_t>{1, 0}, kOrvErrInvalidData, "Read ic info: invalid length 1"},
      {"length 65535", std::vector<uint8_t>{0xFF, 0xFF}, kOrvErrInvalidData, "Read ic info: invalid length 65535"},
  };
  for (const IcInfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.SetIcInfo(c.block);
    test::LogCapture log;
    touch::GestureEvent event;
    EXPECT_EQ(ops_.GetGestureEvent(event), c.err);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_TRUE(log.Contains("GetGestureEvent: ic info is not ready"));
    // Refused: a command finds no address and nothing is written.
    EXPECT_EQ(Command(0xA7), kOrvErrUnsupported);
    EXPECT_TRUE(log.Contains("Cannot get command address"));
    EXPECT_TRUE(NewCommands().empty());
    EXPECT_EQ(ops_.ic_info().length, 0u);
  }
  // Read again by the next operation once sound.
  chip_.SetIcInfo(OrvSimGtx::IcInfoBlock({}));
  EXPECT_EQ(Command(0xA7), kOrvErrNone);
  EXPECT_EQ(NewCommands(), std::vector<uint8_t>{0xA7});
  const gtx::IcInfo& info = ops_.ic_info();
  EXPECT_EQ(info.cmd_addr, OrvSimGtx::kCommandAddr);
  EXPECT_EQ(info.param_addr, OrvSimGtx::kParamAddr);
  EXPECT_EQ(info.event_addr, OrvSimGtx::kEventAddr);
  EXPECT_EQ(info.lists[1].count, 3u);
  EXPECT_EQ(info.lists[1].values[2], 122u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.version), "GTX-SIM 1.0");
}

TEST_F(GtxOpsTest, AWriteOfTwentyBytesGoesAsFramesOfEightEightAndFour) {
  touch::SpiLink link;
  ASSERT_EQ(link.Open(&bus_), kOrvErrNone);
  gtx::Frames frames(&link, {"test", ""});
  std::array<uint8_t, 20> data;
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i + 1);
  chip_.ClearLog();
  ASSERT_EQ(frames.Write(0x10400, data.data(), data.size()), kOrvErrNone);
  std::vector<OrvSimRegChip::LogEntry> log = chip_.Log();
  ASSERT_EQ(log.size(), 3u);
  const uint32_t addrs[] = {0x10400, 0x10408, 0x10410};
  const size_t sizes[] = {8, 8, 4};
  for (size_t i = 0; i < 3; i++) {
    const std::vector<uint8_t>& tx = log[i].tx;
    ASSERT_EQ(tx.size(), 5 + sizes[i]) << i;
    EXPECT_EQ(tx[0], 0xF0);
    EXPECT_EQ(static_cast<uint32_t>(tx[1] << 24 | tx[2] << 16 | tx[3] << 8 | tx[4]), addrs[i]);
    EXPECT_EQ(tx[5], data[8 * i]);
  }
  // Read back in frames of four, from byte 8 of each answer.
  std::array<uint8_t, 20> back = {};
  chip_.ClearLog();
  ASSERT_EQ(frames.Read(0x10400, back.data(), back.size()), kOrvErrNone);
  EXPECT_EQ(back, data);
  EXPECT_EQ(chip_.Log().size(), 5u);
  EXPECT_EQ(chip_.bad_frames(), 0);
}

struct MailboxCase {
  const char* name;
  std::vector<OrvSimGtx::Mailbox> answers;
  OrvErr err;
  size_t writes;
  const char* line;
};

TEST_F(GtxOpsTest, TheMailboxRewritesAtMostThreeTimesAndEndsOnTheControllersVerdict) {
  using M = OrvSimGtx::Mailbox;
  const MailboxCase cases[] = {
      {"done", {M{3, 0x80, 2, 0x80}}, kOrvErrNone, 1, nullptr},
      {"done 0xE0", {M{0, 0x80, 0, 0xE0}}, kOrvErrNone, 1, nullptr},
      {"checksum error, rewritten", {M{0, 0x04, 0, 0x80}, M{}}, kOrvErrNone, 2, "Read ack: checksum error, retry: 2"},
      {"an unknown ack, rewritten", {M{0, 0x11, 0, 0x80}, M{}}, kOrvErrNone, 2, "Read unkonw command ack: 17, retry: 2"},
      {"never acknowledged", {M{-1}, M{-1}, M{-1}}, kOrvErrTimeout, 3, "SendCommand cmd(0xa7) timeout"},
      {"state never done", {M{0, 0x80, 100}, M{0, 0x80, 100}, M{0, 0x80, 100}}, kOrvErrTimeout, 3,
       "Wait command state timeout, state: 0, retry: 0"},
      {"state 0xE3", {M{0, 0x80, 0, 0xE3}}, kOrvErrInvalidData, 1, "SendCommand cmd(0xa7) checksum error"},
      {"state 0x03", {M{0, 0x80, 0, 0x03}}, kOrvErrInvalidData, 1, "SendCommand cmd(0xa7) failed"},
      {"state 0xE1", {M{0, 0x80, 0, 0xE1}}, kOrvErrInvalidData, 1, "SendCommand cmd(0xa7) failed"},
  };
  for (const MailboxCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const M& m : c.answers) chip_.QueueMailbox(m);
    test::LogCapture log;
    int calls = 0;
    EXPECT_EQ(Command(0xA7, {}, &calls), c.err);
    EXPECT_EQ(NewCommands().size(), c.writes);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
  // An unanswered command: each attempt's run-out is noticed on the call after its 30th poll, and
  // the tries' on the call after the third attempt.
  for (int i = 0; i < 3; i++) chip_.QueueMailbox(M{-1});
  int calls = 0;
  EXPECT_EQ(Command(0xA7, {}, &calls), kOrvErrTimeout);
  EXPECT_EQ(calls, 3 * (30 + 1) + 1);
  EXPECT_EQ(NewCommands().size(), 3u);
  // A write that fails costs one of the three writes.
  chip_.FailTransferAfter(0, kOrvErrIo);
  test::LogCapture log;
  EXPECT_EQ(Command(0xC4, {1}), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Write command failed, err: 14, retry: 2"));
  EXPECT_EQ(NewCommands(), std::vector<uint8_t>{0xC4});
}

TEST_F(GtxOpsTest, AnUnansweredCommandIsPolledThirtyTimesPerWriteOneCallEach) {
  using M = OrvSimGtx::Mailbox;
  for (int i = 0; i < 3; i++) chip_.QueueMailbox(M{-1});
  int calls = 0;
  EXPECT_EQ(Command(0xA7, {}, &calls), kOrvErrTimeout);
  // Each write polls at once and then once per call, 30 polls, and the next call writes again.
  EXPECT_EQ(calls, 3 * 31 + 1);
}

struct GestureModeCase {
  uint8_t mask;
  uint8_t disable;
  bool tap_block;
  bool long_press_block;
};

TEST_F(GtxOpsTest, TheGestureModeCarriesTheMasksDisableByteAndItsBlocks) {
  const GestureModeCase cases[] = {
      {0, 0xFF, false, false}, {1, 0x2F, true, false}, {2, 0x1F, false, true}, {3, 0x0F, true, true},
      {4, 0xFF, false, false},
  };
  for (const GestureModeCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mask));
    const int flushed = chip_.flushed_blocks();
    ASSERT_EQ(EnterGestureMode(c.mask), kOrvErrNone);
    EXPECT_EQ(chip_.disable_byte(), c.disable);
    EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanGesture);
    EXPECT_EQ(chip_.flushed_blocks() - flushed, (c.tap_block ? 1 : 0) + (c.long_press_block ? 1 : 0));
    chip_.SetScanMode(OrvSimGtx::kScanNormal);
  }
  // The blocks as written: their fields little-endian at their offsets, with a sound sum (the
  // model keeps no other).
  std::vector<uint8_t> tap = chip_.tap_block();
  ASSERT_EQ(tap.size(), 20u);
  EXPECT_EQ(tap[0], 20);
  EXPECT_EQ(tap[1], 0x00);
  EXPECT_EQ(tap[2], 0x02);
  EXPECT_EQ(tap[3], 0x01);
  EXPECT_EQ(tap[8] | tap[9] << 8, 2400);
  EXPECT_EQ(tap[16] | tap[17] << 8, 400);
  std::vector<uint8_t> press = chip_.long_press_block();
  ASSERT_EQ(press.size(), 34u);
  EXPECT_EQ(press[1], 0x01);
  EXPECT_EQ(press[2] | press[3] << 8, 0x0304);
  EXPECT_EQ(press[25], 50);
  EXPECT_EQ(press[30] | press[31] << 8, 60);
}

TEST_F(GtxOpsTest, InAGestureScanAlreadyTheGestureModeIsLeftFirst) {
  chip_.SetScanMode(4);
  NewCommands();
  ASSERT_EQ(EnterGestureMode(1), kOrvErrNone);
  const std::vector<uint8_t> sequence = {0xA7, 0xA6, 0xC8, 0x05, 0x06};
  EXPECT_EQ(NewCommands(), sequence);
}

TEST_F(GtxOpsTest, AScanModeThatNeverChangesTimesOut) {
  chip_.FreezeScanMode(true);
  (void)ops_.CancelEnterDeepSleepMode();  // resets a step only
  int calls = 0;
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(); }, &calls), kOrvErrTimeout);
  // The command, then 30 scan-mode polls one per call; done afterwards without bus traffic.
  chip_.ClearLog();
  EXPECT_EQ(ops_.EnterDeepSleepMode(), kOrvErrNone);
  EXPECT_TRUE(chip_.Log().empty());
  chip_.FreezeScanMode(false);
  (void)ops_.CancelEnterDeepSleepMode();  // resets a step only
  EXPECT_EQ(test::RunSteps([&] { return ops_.EnterDeepSleepMode(); }), kOrvErrNone);
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanDeepSleep);
  EXPECT_GE(calls, 30);
}

struct EventCase {
  const char* name;
  std::array<uint8_t, 20> raw;
  OrvErr err;
  touch::GestureType type;
  const char* line;
};

std::array<uint8_t, 20> Raw(uint8_t flags, uint8_t code, bool sound = true) {
  std::array<uint8_t, 20> raw = {};
  raw[0] = flags;
  raw[4] = code;
  const uint16_t sum = static_cast<uint16_t>(flags + code + (sound ? 0 : 1));
  raw[6] = static_cast<uint8_t>(sum);
  raw[7] = static_cast<uint8_t>(sum >> 8);
  raw[8] = 0x34;  // x 0x1234
  raw[9] = 0x12;
  raw[10] = 0x10;  // y 0x0110
  raw[11] = 0x01;
  raw[15] = 55;  // size_b 5.5
  raw[17] = 0x2C;  // size_a 30.0
  raw[18] = 0x01;
  raw[19] = 0xF6;  // -10
  return raw;
}

TEST_F(GtxOpsTest, AGestureEventIsDecodedAndClearedWhateverItHeld) {
  const EventCase cases[] = {
      {"tap", Raw(0x20, 0x4C), kOrvErrNone, touch::kGestureTap, nullptr},
      {"long press", Raw(0x21, 0x46), kOrvErrNone, touch::kGestureLongPress, nullptr},
      {"long press 0x55", Raw(0x2F, 0x55), kOrvErrNone, touch::kGestureLongPress, nullptr},
      {"unknown code", Raw(0x20, 0x43), kOrvErrNone, touch::kGestureNone, nullptr},
      {"bad header sum", Raw(0x20, 0x4C, false), kOrvErrInvalidData, touch::kGestureNone,
       "GetGestureEvent: invalid checksum"},
      {"no gesture", Raw(0x10, 0x4C), kOrvErrInvalidData, touch::kGestureNone, "GetGestureEvent: not gesture event"},
      {"empty", std::array<uint8_t, 20>{}, kOrvErrInvalidData, touch::kGestureNone,
       "GetGestureEvent: invalid checksum"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.QueueRawEvent(c.raw);
    const int clears = chip_.event_clears();
    test::LogCapture log;
    touch::GestureEvent event;
    EXPECT_EQ(ops_.GetGestureEvent(event), c.err);
    EXPECT_EQ(event.type, c.type);
    if (c.err == kOrvErrNone) {
      EXPECT_EQ(event.x, 0x1234);
      EXPECT_EQ(event.y, 0x0110);
      EXPECT_EQ(event.size_b, 5.5f);
      EXPECT_EQ(event.size_a, 30.0f);
      EXPECT_EQ(event.orientation, -10);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    EXPECT_EQ(chip_.event_clears(), clears + 1);
    EXPECT_EQ(chip_.event(), (std::array<uint8_t, 20>{}));
  }
  // An event that cannot be read is not cleared.
  chip_.QueueGesture(OrvSimGtx::kBoardTap);
  chip_.FailAddress(OrvSimGtx::kEventAddr, 1, kOrvErrIo);
  test::LogCapture log;
  touch::GestureEvent event;
  EXPECT_EQ(ops_.GetGestureEvent(event), kOrvErrIo);
  EXPECT_TRUE(log.Contains("GetGestureEvent: failed to read event"));
  EXPECT_EQ(chip_.event()[4], OrvSimGtx::kCodeTap);
}

// ---- The GTX driver's device on the model ----

std::string GtxNode() {
  std::string props = std::string(test::TouchTest::kSpi) +
                      "intr_id=5\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\ngesture_type=3\n";
  for (size_t i = 0; i < touch::kGestureParamPropCount; i++) {
    props += std::string(touch::kGestureParamProps[i].name) + "=" + std::to_string(20 + i) + "\n";
  }
  return props;
}

class GtxDeviceTest : public test::TouchTest {
 protected:
  GtxDeviceTest() : TouchTest({{&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit}}) {}
};

TEST_F(GtxDeviceTest, AChangedParameterReSendsTheWholeSetWithTheEnabledMask) {
  AddChild("/dev/gtx/0", GtxNode());
  test::SensorStream* tap = Stream(touch::GestureTap::kType, 10 * kMs);
  ASSERT_EQ(tap->started(), kOrvErrNone);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(WaitForAcks(1));
  ASSERT_EQ(chip_.flushed_blocks(), 1);
  EXPECT_EQ(chip_.disable_byte(), 0x2F);
  // single_tap_min_x is the fifth parameter: 24.
  EXPECT_EQ(chip_.tap_block()[2], 24);
  LoadScript("+/dev/gtx/0\nsingle_tap_min_x=777\n");
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.flushed_blocks() == 2; }));
  std::vector<uint8_t> block = chip_.tap_block();
  EXPECT_EQ(block[2] | block[3] << 8, 777);
  // The rest of the set as it was.
  EXPECT_EQ(block[4], 25);
  EXPECT_EQ(chip_.disable_byte(), 0x2F);
  // "gesture_type" changes nothing before the device is made again.
  LoadScript("+/dev/gtx/0\ngesture_type=1\n");
  EXPECT_EQ(test::ListedCount("Touch Long Press Sensor"), 1u);
}

TEST_F(GtxDeviceTest, TheNodeRemovedWhileAnEnableWaitsForASlowMailbox) {
  AddChild("/dev/gtx/0", GtxNode());
  // The controller takes long to acknowledge anything.
  chip_.SetMailbox(OrvSimGtx::Mailbox{1000});
  test::SensorStream* tap = Stream(touch::GestureTap::kType, 10 * kMs);
  ASSERT_EQ(tap->started(), kOrvErrNone);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Log().size() > 20; }));
  RemoveChild("/dev/gtx/0");
  EXPECT_EQ(test::ListedCount("Touch Single Tap Sensor"), 0u);
  EXPECT_EQ(OpenSpiClients("spi1", 1), 0);
  // Its retry timer went with it: the mailbox is polled no more.
  const size_t polled = chip_.Log().size();
  EXPECT_FALSE(test::WaitUntil([&] { return chip_.Log().size() > polled; }, std::chrono::milliseconds(30)));
  EXPECT_TRUE(server_->acks().empty());
}

TEST_F(GtxDeviceTest, ASlowButInBoundsControllerIsEnabledAndAcknowledged) {
  AddChild("/dev/gtx/0", GtxNode());
  // Each command takes most of the polls it may: the enable needs far more than 100 calls.
  chip_.SetMailbox(OrvSimGtx::Mailbox{.ack_after = 25, .state_after = 25});
  test::SensorStream* press = Stream(touch::GestureLPTW::kType, 10 * kMs);
  ASSERT_EQ(press->started(), kOrvErrNone);
  test::LogCapture log;
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return !server_->acks().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  EXPECT_TRUE(log.Contains("Device is enabled."));
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanGesture);
  EXPECT_EQ(log.CountContaining("Failed to update state for host"), 0);
}

TEST_F(GtxDeviceTest, AGestureThatCameDuringAnOperationIsReadWhenItEnds) {
  AddChild("/dev/gtx/0", GtxNode());
  test::SensorStream* tap = Stream(touch::GestureTap::kType, 10 * kMs);
  ASSERT_EQ(tap->started(), kOrvErrNone);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(WaitForAcks(1));
  // A changed parameter runs a slow gesture-mode update; the tap's only edge comes meanwhile.
  chip_.SetMailbox(OrvSimGtx::Mailbox{.ack_after = 20, .state_after = 20});
  test::LogCapture log;
  const size_t commands = chip_.Commands().size();
  LoadScript("+/dev/gtx/0\nsingle_tap_min_x=777\n");
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.Commands().size() > commands; }));
  chip_.QueueGesture(OrvSimGtx::kBoardTap);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Attempting to handle interrupt when device is disabling."); }));
  ASSERT_TRUE(tap->WaitFor(1));
  EXPECT_EQ(tap->Take()[0].value, 540.0f);
  EXPECT_EQ(chip_.event_clears(), 1);
}

// The GTX device beside the touch-bus negotiation's GPIO kind on simulated pins: the AP's pin says
// who owns the bus, its line announces a change, and the acknowledgements drive this side's pin.
class GtxOnGpioTbnTest : public test::DriverTest {
 protected:
  static constexpr uint32_t kTbnLine = 40;

  GtxOnGpioTbnTest() : DriverTest({{&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit}}) {
    gpio_ = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"ap2xal", "xal2ap"},
                                                std::vector<uint32_t>{kFirstLine, kTbnLine});
    gpio_->SetLevel("ap2xal", 1);
    AddSpiChip("spi1", 1, &chip_);
    ConnectLine(&chip_, kFirstLine);
  }
  std::string BoardScript() const override {
    return "+/tbn\ntbn_mode=1\nap2xal_intr_id=40\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=xal2ap\n"
           "ap2xal_intr_type=1\ndevice_count=1\n";
  }
  std::vector<uint32_t> Acks() { return gpio_->Log("xal2ap").writes; }

  OrvSimGtx chip_;
};

TEST_F(GtxOnGpioTbnTest, TheApsPinAndLineMoveTheBusAndTheAcknowledgementsDriveOurPin) {
  AddChild("/dev/gtx/0", GtxNode());
  test::LogCapture log;
  test::SensorStream* tap = Stream(touch::GestureTap::kType, 10 * kMs);
  ASSERT_EQ(tap->started(), kOrvErrNone);
  // The server announced this side at start-up and again at the device's reset: released, high.
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Device is enabled."); }));
  EXPECT_TRUE(IsGestureScan(chip_.scan_mode()));
  ASSERT_TRUE(test::WaitUntil([&] { return !Acks().empty() && Acks().back() == 1; }));
  chip_.QueueGesture(OrvSimGtx::kBoardTap);
  ASSERT_TRUE(tap->WaitFor(1));
  // The AP takes the bus: its pin falls and it raises the line.
  const size_t acks = Acks().size();
  gpio_->SetLevel("ap2xal", 0);
  EXPECT_EQ(gpio_->Raise(kTbnLine, OrvGetCurrentOrvTimestamp()), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return Acks().size() > acks; }));
  EXPECT_EQ(Acks().back(), 0u);
  // After a tap the controller sleeps before the bus goes to the AP.
  EXPECT_EQ(chip_.scan_mode(), OrvSimGtx::kScanDeepSleep);
  EXPECT_EQ(OpenSpiClients("spi1", 1), 0);
}

}  // namespace
}  // namespace orv
