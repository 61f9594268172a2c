// The S6SY79X driver on its chip model: the frames, the probe (chip id, reset and ready wait,
// state management, power mode) on the stopped boot clock, the gestures each gesture type
// programs, the read after an enable by the interrupt pin's level, the events a gesture read
// reports or logs, the watchdog's recovery, and the controller's faults (bad answers, a stack
// that never empties, a failing bus, bad node values).
#include "drivers/touch/s6sy79x_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sim/orv_sim_gpio.h"
#include "sim/orv_sim_s6sy79x.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

using Frame = OrvSimS6sy79x::Frame;
using Event = OrvSimS6sy79x::Event;

constexpr char kPin[] = "s6_intr";

class S6sy79xTest : public test::TouchTest {
 protected:
  static constexpr uint32_t kChipLine = kLine + 1;
  static constexpr char kPath[] = "/dev/s6sy79x/0";

  S6sy79xTest() : TouchTest({{&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit}}) {
    AddSpiChip("spi1", 2, &chip_);
    ConnectLine(&chip_, kChipLine);
  }
  void SetUp() override {
    pins_->Install();
    TouchTest::SetUp();
    compat::SetClockNs(1'000'000'000);
  }

  // The node with `gesture_type`, the interrupt pin low, and `extra`.
  static std::string Node(int gesture_type, const std::string& extra = "") {
    return "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=2\nintr_id=" +
           std::to_string(kChipLine) + "\nintr_type=1\nintr_gpio_id=" + kPin +
           "\ngesture_type=" + std::to_string(gesture_type) + "\n" + extra;
  }
  // The device with `gesture_type` (2, 3 or 4) and its sensors started, given the bus.
  void Enable(int gesture_type, const std::string& extra = "",
              const char* line = "S6SY79X: Device is enabled, intr_gpio_: 0.") {
    EnableGestures(kPath, Node(gesture_type, extra), gesture_type, s6sy79x::GestureGeneric::kType,
                   s6sy79x::GestureLPTW::kType, line, &log_);
  }
  int OpenClients() { return OpenSpiClients("spi1", 2); }
  // The end of one case of a table: `stream` stopped, the bus the AP's, its client closed and the
  // device gone.
  void EndCase(test::SensorStream* stream) {
    stream->Stop();
    Announce(OrvTbnEvent::kAp);
    EXPECT_TRUE(test::WaitUntil([&] { return OpenClients() == 0; }));
    RemoveChild(kPath);
  }
  // The commands written since the `from`-th.
  std::vector<Frame> CommandsFrom(size_t from) {
    const std::vector<Frame> all = chip_.Commands();
    return std::vector<Frame>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  // Enable, then waits for the read after it to find the stack empty (its event read and its
  // drain's).
  void EnableSettled(int gesture_type, const std::string& extra = "") {
    const int idle = chip_.idle_reads();
    Enable(gesture_type, extra);
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.idle_reads() >= idle + 2; }));
  }
  // Runs `queue` and waits for the pass over the stack it starts to end (its drain finds the stack
  // empty).
  bool Pass(const std::function<void()>& queue) {
    const int idle = chip_.idle_reads();
    queue();
    return test::WaitUntil([&] { return chip_.idle_reads() > idle; });
  }

  OrvSimS6sy79x chip_;
  refcount::reffed_ptr<OrvSimGpioController> pins_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{kPin}, std::vector<uint32_t>{});
  test::LogCapture log_;
};

TEST(S6sy79xFrameTest, FramesCarryTheirLengthsAndSumPaddedToFourBytes) {
  uint8_t frame[s6sy79x::kMaxFrame];
  const uint8_t config[] = {0x39, 0x05};
  ASSERT_EQ(s6sy79x::BuildFrame(config, 2, 0, frame), 8u);
  EXPECT_EQ(Frame(frame, frame + 8), (Frame{0xAA, 0x00, 0x02, 0x00, 0x00, 0x39, 0x05, 0xEA}));
  // The chip id: 0xAA + 0x01 + 0x03 + 0x52 is 0x100, read back in 12 bytes.
  const uint8_t chip_id = 0x52;
  ASSERT_EQ(s6sy79x::BuildFrame(&chip_id, 1, 3, frame), 8u);
  EXPECT_EQ(Frame(frame, frame + 8), (Frame{0xAA, 0x00, 0x01, 0x00, 0x03, 0x52, 0x00, 0x00}));
  EXPECT_EQ(s6sy79x::ResponseLength(3), 12u);
  // The largest: 10 bytes written in 16, 56 read in 64.
  const uint8_t ten[10] = {};
  EXPECT_EQ(s6sy79x::BuildFrame(ten, 10, 0, frame), 16u);
  EXPECT_EQ(s6sy79x::ResponseLength(56), 64u);
  // The read after an enable.
  EXPECT_EQ(s6sy79x::DeferredReadDelayNs(0), 1'000'000u);
  EXPECT_EQ(s6sy79x::DeferredReadDelayNs(1), 1'000'000'000u);
  EXPECT_EQ(s6sy79x::DeferredReadDelayNs(2), 1'000'000'000u);
}

TEST_F(S6sy79xTest, AnEnableProbesResetsAndProgramsBothGesturesWithTheirDefaults) {
  chip_.SetChargerMode(3);
  Enable(4);
  const std::vector<OrvSimRegChip::LogEntry> bus = chip_.Log();
  // The first boot status read, then the chip id's exact frames.
  ASSERT_GE(bus.size(), 4u);
  EXPECT_EQ(bus[0].tx, (Frame{0xAA, 0x00, 0x01, 0x00, 0x01, 0x55, 0x01, 0x00}));
  EXPECT_EQ(bus[1].tx.size(), 12u);
  EXPECT_EQ(bus[2].tx, (Frame{0xAA, 0x00, 0x01, 0x00, 0x03, 0x52, 0x00, 0x00}));
  EXPECT_EQ(bus[3].tx.size(), 12u);
  bool config_frame = false;
  for (const OrvSimRegChip::LogEntry& e : bus) {
    config_frame = config_frame || e.tx == Frame{0xAA, 0x00, 0x02, 0x00, 0x00, 0x39, 0x05, 0xEA};
  }
  EXPECT_TRUE(config_frame);
  const std::vector<Frame> expected = {
      {0x12},
      {0x32, 0x03},  // the charger mode read before the reset, back
      {0x8E, 0x01},
      {0xE4, 0x01},
      {0x62},
      {0xEA, 0x01, 0x00, 0x00, 0x02, 0x1C},  // 540
      {0xEA, 0x02, 0x00, 0x00, 0x02, 0x26},  // 550
      {0xEB, 2, 26},
      {0xEC, 150},
      {0xED, 136},
      {0xB6, 0x02, 0xD0, 0x09, 0x38},  // 720, 2360
      {0xB7, 0x01, 0x2C, 0x01, 0x2C},  // 300, 300
      {0xB8, 0x00, 30},
      {0x39, 0x05},
  };
  EXPECT_EQ(chip_.Commands(), expected);
  EXPECT_EQ(chip_.resets(), 1);
  EXPECT_TRUE(chip_.state_managed());
  EXPECT_EQ(chip_.power_mode(), 1);
  EXPECT_EQ(chip_.gesture_config(), 0x05);
  EXPECT_EQ(chip_.bad_frames(), 0);
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  EXPECT_EQ(server_->resets(), 1);
  // Absent values keep their defaults, each logged.
  EXPECT_TRUE(log_.Contains("S6SY79X: Failed to get property single_tap_max_touch_size_x."));
  EXPECT_TRUE(log_.Contains("S6SY79X: Failed to get property mm2px."));
  // One gesture stops: the other stays programmed; the last stop turns sensing off and clears the
  // stack, then closes the bus.
  press_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.gesture_config() == 0x01; }));
  const size_t before = chip_.Commands().size();
  tap_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("S6SY79X: Device is disabled."); }));
  EXPECT_EQ(CommandsFrom(before), (std::vector<Frame>{{0x11}, {0x62}}));
  EXPECT_TRUE(test::WaitUntil([&] { return OpenClients() == 0; }));
}

TEST_F(S6sy79xTest, TheProbeFollowsWhatTheControllerAnswers) {
  constexpr char kEnabled[] = "S6SY79X: Device is enabled, intr_gpio_: 0.";
  struct Case {
    const char* name;
    std::function<void(OrvSimS6sy79x&)> setup;
    const char* line;  // the enable's or its failure's
    const char* also;  // another line expected, or null
    int resets;
    int power_mode_writes;
    uint64_t min_clock_ns;  // the stopped clock moved on at least this far
  } cases[] = {
      {"needs no reset", [](OrvSimS6sy79x& c) { c.SetSystemSetting(5, 0); }, kEnabled, nullptr, 0, 1, 0},
      {"reset and ready", [](OrvSimS6sy79x& c) { c.SetSystemSetting(0, 0); }, kEnabled, nullptr, 1, 1, 70'000'000},
      // Ten polls 30 ms apart after the 70 ms pause.
      {"never ready",
       [](OrvSimS6sy79x& c) {
         c.SetStuckEvent(Event{0x04, 0x01});
       },
       "S6SY79X: Failed to probe controller, error = 12.", nullptr, 1, 0, 70'000'000 + 9 * 30'000'000},
      {"no chip id", [](OrvSimS6sy79x& c) { c.FailRegister(0x52, 30, kOrvErrIo); },
       "S6SY79X: Failed to probe controller, error = 15.", "S6SY79X: WriteThenRead: failed to write 14.", 0, 0, 0},
      {"another chip id", [](OrvSimS6sy79x& c) { c.SetChipId(0xAC, 0x37, 0x80); }, kEnabled,
       "S6SY79X: CHIP_ID: 0xac 0x37 0x80", 1, 1, 0},
      // Eleven tries, then on as it is.
      {"power mode stuck", [](OrvSimS6sy79x& c) { c.SetPowerModeStuck(true); }, kEnabled, nullptr, 1, 11, 0},
      {"reset refused", [](OrvSimS6sy79x& c) { c.FailRegister(0x12, 3, kOrvErrIo); },
       "S6SY79X: Failed to probe controller, error = 14.", "S6SY79X: Failed to write sw_reset to controller.", 0, 0,
       3 * 70'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    c.setup(chip_);
    const int resets = chip_.resets();
    const size_t before = chip_.Commands().size();
    const uint64_t start = OrvGetCurrentTimeNs();
    AddChild(kPath, Node(2));
    test::SensorStream* tap = StartGesture(s6sy79x::GestureGeneric::kType);
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains(c.line); }));
    if (c.also != nullptr) {
      EXPECT_TRUE(log_.Contains(c.also));
    }
    EXPECT_EQ(chip_.resets() - resets, c.resets);
    EXPECT_GE(OrvGetCurrentTimeNs() - start, c.min_clock_ns);
    int writes = 0;
    for (const Frame& f : CommandsFrom(before)) {
      writes += f == Frame{0xE4, 0x01} ? 1 : 0;
    }
    EXPECT_EQ(writes, c.power_mode_writes);
    EndCase(tap);
    chip_.SetStuckEvent(std::nullopt);
    chip_.FailRegister(0x52, 0, kOrvErrIo);
    chip_.FailRegister(0x12, 0, kOrvErrIo);
    chip_.SetChipId(0xAC, 0x37, 0x90);
    chip_.SetPowerModeStuck(false);
    chip_.SetSystemSetting(0, 0);
  }
}

TEST_F(S6sy79xTest, BadAnswersAreTriedThreeTimesThenGiveNine) {
  struct Case {
    const char* name;
    std::function<void(OrvSimS6sy79x&)> setup;
    const char* line;   // null: no bad-transfer line
    size_t boot_reads;  // boot status frames before the chip id
  } cases[] = {
      {"two bad sync bytes", [](OrvSimS6sy79x& c) { c.SetBadSync(2); }, nullptr, 3},
      {"three bad sync bytes", [](OrvSimS6sy79x& c) { c.SetBadSync(3); },
       "S6SY79X: WriteThenRead: bad transfer for cmds 0x55, sync 0x55, checksum 0x20.", 4},
      {"three bad sums", [](OrvSimS6sy79x& c) { c.SetBadSum(3); },
       "S6SY79X: WriteThenRead: bad transfer for cmds 0x55, sync 0xaa, checksum 0x21.", 4},
      // Ten boot status reads of three tries each: the last one's 9.
      {"thirty bad sync bytes", [](OrvSimS6sy79x& c) { c.SetBadSync(30); },
       "S6SY79X: Boot status: failed to read 0x55 with return 9.", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    chip_.ClearLog();
    const size_t reads_before = chip_.Reads().size();
    c.setup(chip_);
    Enable(2);
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.Contains(c.line));
    } else {
      EXPECT_EQ(log_.CountContaining("bad transfer"), 0);
    }
    const std::vector<uint8_t> reads = chip_.Reads();
    ASSERT_GT(reads.size(), reads_before + c.boot_reads);
    for (size_t i = 0; i < c.boot_reads; i++) {
      EXPECT_EQ(reads[reads_before + i], 0x55) << i;
    }
    EXPECT_EQ(reads[reads_before + c.boot_reads], 0x52);
    EndCase(tap_);
  }
}

TEST_F(S6sy79xTest, EachGestureTypeProgramsItsOwnConfiguration) {
  struct Case {
    int type;
    bool press;  // the long press's sensor started, else the single tap's
    int config;  // -1: the enable fails with 15
    bool tap_frames;
    bool press_frames;
  } cases[] = {
      {1, false, 0x02, false, false},
      {2, false, 0x01, true, false},
      {3, true, 0x04, false, true},
      {0, false, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_.Clear();
    const size_t before = chip_.Commands().size();
    AddChild(kPath, Node(c.type));
    EXPECT_EQ(test::ListedCount("S6SY79X Touch Gesture Sensor"), 1u);
    EXPECT_EQ(test::ListedCount("S6SY79X Touch Long Press"), c.type == 3 || c.type == 4 ? 1u : 0u);
    test::SensorStream* stream = StartGesture(c.press ? s6sy79x::GestureLPTW::kType : s6sy79x::GestureGeneric::kType);
    Announce(OrvTbnEvent::kXal);
    if (c.config < 0) {
      ASSERT_TRUE(
          test::WaitUntil([&] { return log_.Contains("S6SY79X: Failed to enable wakeup gesture, error = 15."); }));
      EXPECT_TRUE(log_.Contains("S6SY79X: ConfigureWakeupGesture: invalid gesture type."));
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("S6SY79X: Device is enabled, intr_gpio_: 0."); }));
      EXPECT_EQ(chip_.gesture_config(), c.config);
    }
    bool tap_frames = false;
    bool press_frames = false;
    for (const Frame& f : CommandsFrom(before)) {
      tap_frames = tap_frames || f[0] == 0xEA || f[0] == 0xEB || f[0] == 0xEC || f[0] == 0xED;
      press_frames = press_frames || f[0] == 0xB6 || f[0] == 0xB7 || f[0] == 0xB8;
    }
    EXPECT_EQ(tap_frames, c.tap_frames);
    EXPECT_EQ(press_frames, c.press_frames);
    EndCase(stream);
  }
}

TEST_F(S6sy79xTest, BadNodeValuesLeaveNoDevice) {
  struct Case {
    const char* props;
    const char* line;
  } cases[] = {
      {"intr_id=0\ngesture_type=2\n", "S6SY79X: Invalid intr_id."},
      {"gesture_type=2\n", "S6SY79X: Invalid intr_id."},
      {"intr_id=6\nintr_type=4\n", "S6SY79X: Invalid interrupt trigger type: 4."},
      {"intr_id=6\nintr_type=-1\n", "S6SY79X: Invalid interrupt trigger type: -1."},
      {"intr_id=6\ngesture_type=5\n", "S6SY79X: Invalid gesture type!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    log_.Clear();
    AddChild(kPath, std::string(kSpi) + c.props);
    EXPECT_TRUE(log_.Contains(c.line));
    EXPECT_TRUE(log_.Contains("Failed to probe a device under /dev/s6sy79x with error 15."));
    EXPECT_EQ(test::ListedCount("S6SY79X Touch Gesture Sensor"), 0u);
    RemoveChild(kPath);
  }
  // The defaults: interrupt type 3, the single tap.
  AddChild(kPath, std::string(kSpi) + "intr_id=6\n");
  EXPECT_EQ(test::ListedCount("S6SY79X Touch Gesture Sensor"), 1u);
  EXPECT_EQ(test::ListedCount("S6SY79X Touch Long Press"), 0u);
}

TEST_F(S6sy79xTest, TheReadAfterAnEnableComesByTheInterruptPin) {
  struct Case {
    const char* pin;  // the node's "intr_gpio_id", or null
    uint32_t level;
    OrvErr failure;
    const char* line;
    const char* also;
  } cases[] = {
      {kPin, 0, kOrvErrNone, "S6SY79X: Device is enabled, intr_gpio_: 0.", nullptr},
      {kPin, 1, kOrvErrNone, "S6SY79X: Device is enabled, intr_gpio_: 1.", nullptr},
      {kPin, 0, kOrvErrIo, "S6SY79X: Device is enabled, intr_gpio_: 2.",
       "S6SY79X: Failed to read intr_gpio_ status, error = 14."},
      {"no_such_pin", 0, kOrvErrNone, "S6SY79X: Device is enabled.", "S6SY79X: Not available intr_gpio!"},
  };
  const OrvSimS6sy79x::Gesture g = {14, 300, 1200, 5, 6};
  chip_.SetTapOnScan(g);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    pins_->SetLevel(kPin, c.level);
    pins_->SetFailure(kPin, c.failure);
    const size_t configs = pins_->Log(kPin).configs.size();
    std::string node = Node(2, "mm2px=2\n");
    node.replace(node.find(kPin), std::string(kPin).size(), c.pin);
    AddChild(kPath, node);
    test::SensorStream* tap = StartGesture(s6sy79x::GestureGeneric::kType);
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains(c.line); }));
    if (c.also != nullptr) {
      EXPECT_TRUE(log_.Contains(c.also));
    }
    // No edge: the tap held as the scan began comes by the read after the enable, 1 ms or 1 s on.
    ASSERT_TRUE(tap->WaitFor(1));
    const std::vector<test::StreamSample> got = tap->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].values, (std::vector<float>{300, 1200, 2, 10, 12, 0}));
    EXPECT_EQ(pins_->Log(kPin).configs.size() - configs, std::string(c.pin) == kPin ? 1u : 0u);
    EndCase(tap);
  }
}

TEST_F(S6sy79xTest, AGestureReadReportsTheLastGestureOfItsPass) {
  EnableSettled(4, "mm2px=2\n");
  using Gesture = OrvSimS6sy79x::Gesture;
  struct Case {
    const char* name;
    std::optional<Gesture> first;  // queued silently before the event below
    std::optional<Gesture> gesture;
    std::optional<Event> event;  // where there is no gesture
    bool press;                  // reported to the long-press sensor, else the tap's (or none)
    std::vector<float> values;   // empty: nothing reported
    const char* line;
  } cases[] = {
      {"single tap",
       std::nullopt,
       Gesture{14, 0x123, 0x456, 3, 4},
       std::nullopt,
       false,
       {0x123, 0x456, 2, 6, 8, 0},
       "S6SY79X: Gesture 2 triggered."},
      {"tap",
       std::nullopt,
       Gesture{15, 10, 20, 1, 1},
       std::nullopt,
       false,
       {10, 20, 1, 2, 2, 0},
       "S6SY79X: Gesture 1 triggered."},
      {"unknown index",
       std::nullopt,
       Gesture{9, 1, 2, 3, 4},
       std::nullopt,
       false,
       {},
       "S6SY79X: Unknown gesture index 9."},
      {"packed, no gesture",
       std::nullopt,
       std::nullopt,
       Event{0x1D, 0x6B, 0x00, 0x34, 0x12, 0x56},
       false,
       {},
       "S6SY79X: No valid gesture events! 0x1d 0x6b 0 0x34 0x12 0x56."},
      // A tap and then an event of no gesture: the tap, after the second read.
      {"tap then unknown",
       Gesture{14, 0x123, 0x456, 3, 4},
       std::nullopt,
       Event{0x04, 0x01},
       false,
       {0x123, 0x456, 2, 6, 8, 0},
       "S6SY79X: No valid gesture events! 0x4 0x1 0 0 0 0."},
      // The sample is the recognised gesture's, not a later unknown one's.
      {"tap then unknown index",
       Gesture{14, 0x123, 0x456, 3, 4},
       Gesture{9, 1, 2, 3, 4},
       std::nullopt,
       false,
       {0x123, 0x456, 2, 6, 8, 0},
       "S6SY79X: Unknown gesture index 9."},
      // Last: after a long press a pass drains nothing.
      {"long press",
       std::nullopt,
       Gesture{13, 700, 2300, 7, 8},
       std::nullopt,
       true,
       {700, 2300, 3, 14, 16, 0},
       "S6SY79X: Gesture 3 triggered."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const auto queue = [&] {
      if (c.first) {
        chip_.QueueGesture(*c.first, false);
      }
      if (c.gesture) {
        chip_.QueueGesture(*c.gesture);
      } else {
        chip_.QueueEvent(*c.event);
      }
    };
    // After a long press nothing is drained: its sample ends the pass.
    if (c.press) {
      queue();
      ASSERT_TRUE(press_->WaitFor(1));
    } else {
      ASSERT_TRUE(Pass(queue));
    }
    EXPECT_TRUE(log_.Contains(c.line));
    test::SensorStream* stream = c.press ? press_ : tap_;
    if (c.values.empty()) {
      EXPECT_EQ(log_.CountContaining("triggered"), 0);
    } else {
      ASSERT_TRUE(stream->WaitFor(1));
      const std::vector<test::StreamSample> got = stream->Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].values, c.values);
    }
    EXPECT_EQ((c.press ? tap_ : press_)->Count(), 0u);
  }
}

TEST_F(S6sy79xTest, APackedLongPressIsReportedAtOnceAndKeepsTheController) {
  EnableSettled(4, "mm2px=2\n");
  // A tap behind it stays unread.
  chip_.QueueEvent({0x1D, 0x6B, 0x01, 0x34, 0x12, 0x56}, false);
  chip_.QueueGesture(OrvSimS6sy79x::Gesture{14, 1, 2, 3, 4});
  ASSERT_TRUE(press_->WaitFor(1));
  EXPECT_EQ(press_->Take()[0].values, (std::vector<float>{308, 598, 3, 14, 14, 0}));
  EXPECT_TRUE(log_.Contains("S6SY79X: Gesture 3 triggered."));
  // Nothing read after it, no drain.
  EXPECT_EQ(chip_.pending(), 1u);
  EXPECT_EQ(tap_->Count(), 0u);
  // The AP takes the bus: no sensing off, no clear after a long press.
  const size_t before = chip_.Commands().size();
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:0");
  EXPECT_TRUE(test::WaitUntil([&] { return OpenClients() == 0; }));
  EXPECT_TRUE(CommandsFrom(before).empty());
  EXPECT_EQ(chip_.power_mode(), 1);
  EXPECT_EQ(chip_.pending(), 1u);
}

TEST_F(S6sy79xTest, AWatchdogEventProbesAgainAtMostFiveTimes) {
  struct Case {
    uint32_t failures;  // system setting reads that fail, three per probe
    const char* line;
    int probes_failed;
  } cases[] = {
      {6, "S6SY79X: Recovered controller after watchdog in 2 attempts.", 2},
      {15, "S6SY79X: Unable to recover controller after watchdog. err = 14.", 5},
  };
  EnableSettled(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    const int resets = chip_.resets();
    chip_.FailRegister(0xD7, c.failures, kOrvErrIo);
    chip_.Watchdog();
    ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains(c.line); }));
    EXPECT_EQ(log_.Count("S6SY79X: Failed to read system setting."), c.probes_failed);
    if (c.probes_failed < 5) {
      // Reset by the watchdog, then by the probe that got through, and programmed again.
      EXPECT_EQ(chip_.resets() - resets, 2);
      EXPECT_EQ(chip_.gesture_config(), 0x01);
      EXPECT_EQ(chip_.power_mode(), 1);
    } else {
      EXPECT_EQ(chip_.resets() - resets, 1);
      EXPECT_EQ(chip_.gesture_config(), 0x00);
    }
    // The device stays enabled: a tap still comes.
    chip_.FailRegister(0xD7, 0, kOrvErrIo);
    ASSERT_TRUE(Pass([&] { chip_.QueueGesture(OrvSimS6sy79x::kBoardTapReport); }));
    ASSERT_TRUE(tap_->WaitFor(1));
    EXPECT_EQ(tap_->Take().size(), 1u);
  }
}

TEST_F(S6sy79xTest, FaultsEndTheReadWithALine) {
  EnableSettled(2);
  // A stack that never empties: one pass reads 100 events, the drain 100 more, then clears.
  const size_t before = chip_.Commands().size();
  chip_.SetStuckEvent(Event{0x04, 0x01});
  chip_.QueueEvent({});
  ASSERT_TRUE(test::WaitUntil([&] { return CommandsFrom(before) == std::vector<Frame>{{0x62}}; }));
  EXPECT_TRUE(log_.Contains("S6SY79X: ReadDetectedGesture: the event stack did not empty after 100 events."));
  EXPECT_EQ(log_.Count("S6SY79X: No valid gesture events! 0x4 0x1 0 0 0 0."), 100);
  EXPECT_EQ(log_.Count("S6SY79X: Drop events! 0x4 0x1 0 0 0 0."), 100);
  chip_.SetStuckEvent(std::nullopt);
  // A coordinate read that fails drops the gesture with its line.
  log_.Clear();
  chip_.FailRegister(0x63, 3, kOrvErrIo);
  ASSERT_TRUE(Pass([&] { chip_.QueueGesture(OrvSimS6sy79x::kBoardTapReport); }));
  EXPECT_TRUE(log_.Contains("S6SY79X: Failed to read coords!"));
  // An event read that fails ends the pass with its line.
  chip_.FailRegister(0x60, 3, kOrvErrIo);
  ASSERT_TRUE(Pass([&] { EXPECT_EQ(RaiseLine(kChipLine, OrvGetCurrentOrvTimestamp()), 1); }));
  EXPECT_TRUE(log_.Contains("S6SY79X: ReadDetectedGesture: failed to read gesture event 14."));
  EXPECT_EQ(tap_->Count(), 0u);
  // A read that fails after a tap ends the pass, and the tap is still reported.
  log_.Clear();
  chip_.QueueGesture(OrvSimS6sy79x::kBoardTapReport, false);
  chip_.QueueEvent({0x04, 0x01}, false);
  chip_.FailRegister(0x60, 3, kOrvErrIo, 1);
  EXPECT_EQ(RaiseLine(kChipLine, OrvGetCurrentOrvTimestamp()), 1);
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_TRUE(log_.Contains("S6SY79X: ReadDetectedGesture: failed to read gesture event 14."));
  const OrvSimS6sy79x::Gesture t = OrvSimS6sy79x::kBoardTapReport;
  EXPECT_EQ(tap_->Take()[0].values,
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, static_cast<float>(t.size_a),
                                static_cast<float>(t.size_b), 0}));
  // The drain that follows reads what was left.
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.pending() == 0; }));
  // Removed while enabled: no client stays open.
  RemoveChild(kPath);
  EXPECT_TRUE(test::WaitUntil([&] { return OpenClients() == 0; }));
}

}  // namespace
}  // namespace orv
