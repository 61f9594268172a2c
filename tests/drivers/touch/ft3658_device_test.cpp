// The FT3658 driver: its CRC and report decoding as tables, then on the chip model its framed
// accesses' retries, the gesture configuration by the started sensors, the deep-sleep settling and
// power-mode deferrals on the stopped test clock (the settling's timer on that clock, the others in
// real time), a gesture mode that never comes, and the AP's request acknowledged only once a
// deferred enable let the bus go.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/gesture_params.h"
#include "sim/orv_sim_ft3658.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Model = OrvSimFt3658;

struct CrcCase {
  std::vector<uint8_t> data;
  uint16_t crc;
};

TEST(Ft3658ProtocolTest, TheCrcIsTheReflectedOneFromAllOnesWithoutFinalXor) {
  const CrcCase cases[] = {
      {{}, 0xFFFF},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x6F91},
      {{0x00}, 0x0F87},
      {{0x03}, 0x3D1C},
  };
  for (const CrcCase& c : cases) {
    EXPECT_EQ(ft3658::Crc16(c.data.data(), c.data.size()), c.crc) << c.data.size();
    EXPECT_EQ(Model::Crc(c.data.data(), c.data.size()), c.crc) << c.data.size();
  }
}

struct ReportCase {
  const char* name;
  std::function<void(uint8_t*)> change;
  uint8_t mm2px;
  ft3658::ReportCheck check;
  std::vector<float> sample;
};

TEST(Ft3658ProtocolTest, AReportIsDecodedOnlyWhenEnabledWithOnePointOfAKnownGesture) {
  // 01 xx 01 25 xx xx 0A 0B 01 23 02 34 xx 05, the x and y nibbles above 12 bits set to be ignored.
  const uint8_t report[ft3658::kReportSize] = {0x01, 0x77, 0x01, 0x25, 0x77, 0x77, 0x0A,
                                               0x0B, 0xF1, 0x23, 0xE2, 0x34, 0x77, 0x05};
  const ReportCase cases[] = {
      {"tap", [](uint8_t*) {}, 3, ft3658::ReportCheck::kGesture, {291, 564, 2, 30, 33, 225}},
      {"long press", [](uint8_t* d) { d[3] = 0x26; }, 1, ft3658::ReportCheck::kGesture, {291, 564, 3, 10, 11, 225}},
      {"no points", [](uint8_t* d) { d[2] = 0; }, 3, ft3658::ReportCheck::kGesture, {291, 564, 2, 30, 33, 225}},
      {"gesture off", [](uint8_t* d) { d[0] = 0; }, 3, ft3658::ReportCheck::kNotEnabled, {}},
      {"two points", [](uint8_t* d) { d[2] = 2; }, 3, ft3658::ReportCheck::kTooManyPoints, {}},
      {"unknown id", [](uint8_t* d) { d[3] = 0x24; }, 3, ft3658::ReportCheck::kUnknown, {}},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t d[ft3658::kReportSize];
    std::memcpy(d, report, sizeof(d));
    c.change(d);
    ft3658::Sample sample;
    ASSERT_EQ(ft3658::DecodeReport(d, c.mm2px, &sample), c.check);
    for (size_t i = 0; i < c.sample.size(); i++) EXPECT_EQ(sample.data[i], c.sample[i]) << i;
  }
}

// The model on the touch bus behind chip select 4, its line the fixture's third.
class Ft3658Test : public test::TouchTest {
 public:
  static constexpr uint32_t kModelLine = kLine + 2;

  static std::string NodeProps(int gesture_type, const std::string& extra = "mm2px=3\n") {
    return "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=4\nintr_id=" +
           std::to_string(kModelLine) + "\nintr_type=1\ngesture_type=" + std::to_string(gesture_type) + "\n" +
           test::GestureParamLines(20) + extra;
  }

 protected:
  Ft3658Test() : TouchTest({{&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit}}) {
    AddSpiChip("spi1", 4, &model_);
    ConnectLine(&model_, kModelLine);
  }
  // The node with `gesture_type` and `extra`, its sensors of `gesture_type` started, this side
  // given the bus: waits until the gesture is enabled (the lines meanwhile in `lines`, where given).
  void Enable(int gesture_type, const std::string& extra = "mm2px=3\n", test::LogCapture* lines = nullptr) {
    EnableGestures("/dev/ft3658/0", NodeProps(gesture_type, extra), gesture_type, ft3658::GestureGeneric::kType,
                   ft3658::GestureLPTW::kType, "FT3658: Gesture is enabled.", lines);
  }
  // Enabled with the long press, then its sensor stopped: the controller asleep on the stopped
  // clock (its pauses between accesses move it) with the bus still this side's. When it slept.
  int64_t Sleep(test::LogCapture* log) {
    compat::SetClockNs(5'000'000'000);
    Enable(3, "mm2px=3\n", log);
    press_->Stop();
    EXPECT_TRUE(test::WaitUntil([&] { return log->Contains("FT3658: Gesture is disabled."); }));
    EXPECT_TRUE(model_.asleep());
    return static_cast<int64_t>(model_.slept_ns());
  }

  Model model_;
};

TEST_F(Ft3658Test, TheEnableWritesTheBlocksThenTheStartedGesturesThenTheGestureMode) {
  Enable(4);
  // Both sensors were started before the bus came: both gestures.
  EXPECT_EQ(model_.written(Model::kRegGestureConfig), std::vector<uint8_t>{0x03});
  std::vector<uint8_t> regs;
  for (const Model::Write& w : model_.Writes()) regs.push_back(w.reg);
  EXPECT_EQ(regs, (std::vector<uint8_t>{0xE3, 0xE1, 0xE2, 0xCF, 0xD0}));
  // The single-tap block: min x, min y, max x, max y (big-endian), then bytes.
  EXPECT_EQ(model_.written(Model::kRegSingleTap),
            (std::vector<uint8_t>{0, 24, 0, 26, 0, 25, 0, 27, 22, 23, 20, 21}));
  EXPECT_EQ(model_.written(Model::kRegLongPressExt),
            (std::vector<uint8_t>{35, 36, 37, 38, 39, 40, 41, 42, 43, 0x00, 0, 44}));
  EXPECT_TRUE(model_.gesture_mode());
  EXPECT_EQ(model_.bad_frames(), 0);
  // Stopping the tap leaves the long press only.
  tap_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return model_.written(Model::kRegGestureConfig) == std::vector<uint8_t>{0x02}; }));
  // Reports become samples of the started sensor, their sizes times "mm2px".
  model_.QueueGesture({Model::kIdLongPress, 0x123, 0x234, 0x0A, 0x0B, 0x05});
  ASSERT_TRUE(press_->WaitFor(1));
  EXPECT_EQ(press_->Take()[0].values, (std::vector<float>{291, 564, 3, 30, 33, 225}));
}

TEST_F(Ft3658Test, AMissingMm2pxCountsOneAndADroppedReportIsLogged) {
  test::LogCapture log;
  Enable(2, "", &log);
  EXPECT_TRUE(log.Contains("FT3658: Failed to get property mm2px."));
  model_.QueueGesture({Model::kIdTap, 0x123, 0x234, 0x0A, 0x0B, 0x05});
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_EQ(tap_->Take()[0].values, (std::vector<float>{291, 564, 2, 10, 11, 225}));
  // A long press has no sensor here.
  model_.QueueGesture({Model::kIdLongPress, 0x123, 0x234, 0x0A, 0x0B, 0x05});
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("FT3658: Dropped gesture 3: its sensor is not enabled."); }));
  Model::Report off = Model::ReportOf({Model::kIdTap, 1, 2, 3, 4, 5});
  off[0] = 0;
  model_.QueueReport(off);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return log.Contains("FT3658: gesture not enable in firmware, don't process gesture."); }));
  EXPECT_EQ(tap_->Count(), 0u);
}

struct FaultCase {
  const char* name;
  std::function<void(Model&)> fault;
  const char* line;
};

TEST_F(Ft3658Test, ARefusedOrCorruptAccessIsTriedAgain) {
  const FaultCase cases[] = {
      {"status bit 7", [](Model& m) { m.FailStatus(0x80, 2); }, "FT3658: data read(addr:0xa5),status:0x80,retry:1,err:0"},
      {"status bit 5", [](Model& m) { m.FailStatus(0x20, 1); }, "FT3658: data read(addr:0xa5),status:0x20,retry:0,err:0"},
      {"bad crc", [](Model& m) { m.CorruptCrc(1); }, "FT3658: data read(addr:0xa5),crc abnormal,retry:0,len=10,dp=7"},
      {"crc high byte first", [](Model& m) { m.SwapCrc(2); },
       "FT3658: data read(addr:0xa5),crc abnormal,retry:1,len=10,dp=7"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(model_);
    test::LogCapture log;
    Enable(2, "mm2px=3\n", &log);
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
    EXPECT_TRUE(model_.gesture_mode());
    tap_->Stop();
    Announce(OrvTbnEvent::kAp);
    ASSERT_TRUE(test::WaitUntil([&] { return OpenSpiClients("spi1", 4) == 0 && model_.asleep(); }));
    RemoveChild("/dev/ft3658/0");
  }
  // Three refusals in a row: the access fails.
  model_.FailStatus(0x80, 3);
  test::LogCapture log;
  AddChild("/dev/ft3658/0", NodeProps(2));
  StartGesture(ft3658::GestureGeneric::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("FT3658: data read(addr:0xa5) fail,status:0x80,retry:3,err:14"); }));
}

TEST_F(Ft3658Test, AWakeUpWaitsTwentyFiveMillisecondsAfterDeepSleep) {
  test::LogCapture log;
  const int64_t slept = Sleep(&log);
  // From here the timers run on the stopped clock.
  compat::SetTimersOnClock(true);
  // 10 ms later: the start answers at once, the enable waits the other 15 ms on its timer.
  compat::SetClockNs(slept + 10 * kMs);
  const int reads = model_.reads_of(Model::kRegPowerMode);
  press_ = StartGesture(ft3658::GestureLPTW::kType);
  EXPECT_TRUE(log.Contains("FT3658: WakeUpTouchIC, wait for completing deep sleep."));
  // Not due a nanosecond within the 25 ms: once the context ran what the clock's move posted, the
  // controller is untouched (and an expiry there would have waited again, and said so again).
  compat::SetClockNs(slept + 25 * kMs - 1);
  ASSERT_TRUE(test::RunOnWorker(test::ListedSensor(ft3658::GestureLPTW::kType)->sampling_worker(), [] {}));
  EXPECT_EQ(model_.reads_of(Model::kRegPowerMode), reads);
  // Due once they passed (the driver counts them from its write's end, a message gap after the chip).
  compat::SetClockNs(slept + 26 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("FT3658: Gesture is enabled.") == 2; }));
  EXPECT_EQ(log.Count("FT3658: WakeUpTouchIC, wait for completing deep sleep."), 1);
  EXPECT_EQ(model_.reads_of(Model::kRegPowerMode), reads + 1);
}

TEST_F(Ft3658Test, APowerModeStillAsleepDefersAndTheEleventhTimerUpdateGivesUp) {
  test::LogCapture log;
  model_.SetWakeAfterNs(-1);
  const int64_t slept = Sleep(&log);
  compat::SetClockNs(slept + 26 * kMs);
  const int reads = model_.reads_of(Model::kRegPowerMode);
  press_ = StartGesture(ft3658::GestureLPTW::kType);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("FT3658: Update device failed after 10 retries."); }));
  // The start's read and one read at each of the 10 retries.
  EXPECT_EQ(model_.reads_of(Model::kRegPowerMode) - reads, 11);
  EXPECT_EQ(log.Count("FT3658: Gesture is enabled."), 1);
}

TEST_F(Ft3658Test, AGestureModeThatNeverComesFailsTheEnable) {
  model_.SetGestureModeReads(-1);
  AddChild("/dev/ft3658/0", NodeProps(2));
  test::LogCapture log;
  StartGesture(ft3658::GestureGeneric::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return log.Contains("FT3658: Touch IC failed to enter gesture mode, err:0, state:0x0"); }));
  EXPECT_TRUE(log.Contains("FT3658: Failed to set low power gesture mode."));
  EXPECT_EQ(log.Count("FT3658: Failed to write to FTS_REG_GESTURE_EN."), 0);
  EXPECT_FALSE(log.Contains("FT3658: Gesture is enabled."));
}

TEST_F(Ft3658Test, TheApTakingTheBusDuringADeferredEnableIsAcknowledgedOnceTheChipSleeps) {
  test::LogCapture log;
  const int64_t slept = Sleep(&log);
  // The deferral's timer on the stopped clock: it waits for the clock, however long the AP takes.
  compat::SetTimersOnClock(true);
  compat::SetClockNs(slept + 10 * kMs);
  press_ = StartGesture(ft3658::GestureLPTW::kType);
  ASSERT_TRUE(log.Contains("FT3658: WakeUpTouchIC, wait for completing deep sleep."));
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("FT3658: Device busy, wait for it to be disabled."); }));
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  compat::SetClockNs(slept + 26 * kMs);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:0");
  EXPECT_EQ(log.Count("FT3658: Gesture is enabled."), 2);
  EXPECT_EQ(log.Count("FT3658: Gesture is disabled."), 2);
  EXPECT_TRUE(model_.asleep());
  EXPECT_EQ(OpenSpiClients("spi1", 4), 0);
}

TEST_F(Ft3658Test, TheApTakingTheBusAfterAFailedEnableIsAcknowledgedAndTheChipLeftAlone) {
  AddChild("/dev/ft3658/0", NodeProps(2));
  test::LogCapture log;
  StartGesture(ft3658::GestureGeneric::kType);
  // The gesture mode never comes: the enable and its retry fail, and the retry puts the chip to
  // sleep.
  model_.SetGestureModeReads(-1);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("FT3658: Gesture is disabled."); }));
  const size_t accesses = model_.Log().size() + model_.LogDropped();
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks(), (std::vector<std::string>{"release", "request:0"}));
  EXPECT_EQ(OpenSpiClients("spi1", 4), 0);
  // Nothing more on the bus the AP has.
  EXPECT_EQ(model_.Log().size() + model_.LogDropped(), accesses);
  EXPECT_FALSE(log.Contains("FT3658: Gesture is enabled."));
}

}  // namespace
}  // namespace orv
