// The FST2 driver on its chip model: the enable's command sequence and chip id, the gesture frames
// each gesture type programs, the events a gesture read reports or logs, the bus taken after a long
// press, and the controller faults (no echo, a FIFO that never empties, a failing bus), on the
// stopped boot clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/touch/fst2_device.h"
#include "sim/orv_sim_fst2.h"
#include "tests/drivers/touch/echo_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Frame = OrvSimFst2::Frame;

// The FrameTests compare these three with whole entries of the model's Commands(). The scan and
// the sensing-off frame differ in their last byte alone, 0x02 against 0x01.
const Frame kReset = {0xFA, 0x20, 0x00, 0x00, 0x24, 0x80};
const Frame kLowPowerScan = {0xB2, 0x00, 0x10, 0x02};
const Frame kSensingOff = {0xB2, 0x00, 0x10, 0x01};

// The size is tested first, so a short frame such as the 4-byte scan is never indexed past its
// end. The coordinates and frame counts are left out of the match; a test that cares checks those
// bytes itself.
bool IsTapFrame(const Frame& f) { return f.size() == 16 && f[0] == 0xB2 && f[2] == 0x30 && f[3] == 0x40; }
// Byte 6, which varies with the gesture type (0x00 for type 1, 0x04 for types 2 and 4), is left
// for the caller to check.
bool IsGestureFrame(const Frame& f) { return f.size() == 7 && f[0] == 0xB2 && f[2] == 0x18; }

class Fst2Test : public test::EchoTest {
 protected:
  // The braces fill EchoTest::Driver in order. The last string is the line Enable() waits for by
  // default, so it has to match the driver's log text exactly.
  Fst2Test()
      : EchoTest({{&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit},
                  "/dev/fst2",
                  fst2::GestureGeneric::kType,
                  fst2::GestureLPTW::kType,
                  "FST2: Gesture is enabled."},
                 OrvSimFst2::Variant::kFst2) {}
};

TEST_F(Fst2Test, AnEnableChecksTheIdResetsScansDrainsThenProgramsTheTap) {
  echo_.QueueEvent({0x43, 0x05, 0x07});  // left from before: drained
  Enable(2);
  const std::vector<OrvSimRegChip::LogEntry> bus = echo_.Log();
  ASSERT_FALSE(bus.empty());
  // The ID read is the first transfer in the bus log but does not count as a command: Commands()
  // begins with the reset.
  EXPECT_EQ(bus[0].tx, (Frame{0xFB, 0x20, 0, 0, 0, 0, 0, 0}));
  const std::vector<Frame> cmds = echo_.Commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], kReset);
  EXPECT_EQ(cmds[1], kLowPowerScan);
  ASSERT_TRUE(IsTapFrame(cmds[2]));
  // min x 10, max x 1080 (little-endian), then the frame counts.
  EXPECT_EQ(Frame(cmds[2].begin() + 4, cmds[2].begin() + 8), (Frame{10, 0, 0x38, 0x04}));
  // Byte 13 carries the node's single_tap_max_frame_count, which Node() sets to 20.
  EXPECT_EQ(cmds[2][13], 20);
  EXPECT_EQ(cmds[3], (Frame{0xB2, 0x00, 0x18, 0x00, 0x00, 0x00, 0x04}));
  EXPECT_TRUE(echo_.scanning());
  EXPECT_EQ(echo_.pending(), 0u);
  EXPECT_EQ(server_->acks(), std::vector<std::string>{"release"});
  // Stopped: sensing off, the bus closed.
  tap_->Stop();
  // The stop completes on its own time, so the last command is read only after this line; before
  // it, back() could still be the gesture frame.
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture is disabled."); }));
  EXPECT_EQ(echo_.Commands().back(), kSensingOff);
  EXPECT_FALSE(echo_.scanning());
  EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
}

// A node's pair counts only when both properties are there: with dchip_id_0 or dchip_id_1 alone,
// the driver still expects 0x36 0x52.
TEST_F(Fst2Test, TheExpectedChipIdIsTheNodesPairOrElseSixR) {
  struct Case {
    const char* props;
    // What the chip model answers, not what the node expects; the last case sets the two apart.
    uint8_t id[2];
    bool enabled;
  } cases[] = {
      {"", {0x36, 0x52}, true},
      {"dchip_id_0=0x41\n", {0x36, 0x52}, true},
      {"dchip_id_1=0x42\n", {0x36, 0x52}, true},
      {"dchip_id_0=0x41\ndchip_id_1=0x42\n", {0x41, 0x42}, true},
      {"dchip_id_0=0x41\ndchip_id_1=0x42\n", {0x36, 0x52}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    // Without this, the "enabled" line of the case before would satisfy the wait below at once.
    log_.Clear();
    echo_.SetChipId(c.id[0], c.id[1]);
    AddChild("/dev/fst2/0", Node(2, c.props));
    test::SensorStream* tap = StartGesture(fst2::GestureGeneric::kType);
    Announce(OrvTbnEvent::kXal);
    if (c.enabled) {
      ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture is enabled."); }));
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Failed to probe controller, error = 9."); }));
      EXPECT_TRUE(log_.Contains("FST2: Invalid chip ID (current/expected) 0x36 0x52/0x41 0x42."));
      EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
    }
    // Stops the sensor, hands the bus back and removes the node, so that the next case can add the
    // same path and begin with a fresh enable.
    tap->Stop();
    Announce(OrvTbnEvent::kAp);
    RemoveChild("/dev/fst2/0");
  }
}

TEST_F(Fst2Test, AnInterruptTypeOfFourLeavesNoDevice) {
  AddChild("/dev/fst2/0", std::string(kSpi) + "intr_id=5\nintr_type=4\ngesture_type=2\n");
  EXPECT_TRUE(log_.Contains("FST2: Invalid interrupt trigger type: 4."));
  EXPECT_EQ(test::ListedCount("FST2 Touch Gesture Sensor"), 0u);
  // The same properties with type 3 do give a device, which pins the refusal above on the
  // interrupt type.
  AddChild("/dev/fst2/1", std::string(kSpi) + "intr_id=5\nintr_type=3\ngesture_type=2\n");
  EXPECT_EQ(test::ListedCount("FST2 Touch Gesture Sensor"), 1u);
}

TEST_F(Fst2Test, EachGestureTypeProgramsItsOwnFrames) {
  struct Case {
    int type;
    bool tap_frame;
    int gesture_byte;  // -1: no gesture frame
    // Counts the tap sensor, which every type lists, so the long-press sensor is expected `sensors
    // - 1` times: once for type 4, otherwise not at all.
    size_t sensors;
  } cases[] = {{1, false, 0x00, 1}, {2, true, 0x04, 1}, {0, false, -1, 1}, {5, false, -1, 1}, {4, true, 0x04, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    log_.Clear();
    // The model's command list grows across the cases; only what follows this mark belongs to the
    // current one.
    const size_t before = echo_.Commands().size();
    AddChild("/dev/fst2/0", Node(c.type));
    EXPECT_EQ(test::ListedCount("FST2 Touch Gesture Sensor"), 1u);
    EXPECT_EQ(test::ListedCount("FST2 Touch Long Press"), c.sensors - 1);
    test::SensorStream* tap = StartGesture(fst2::GestureGeneric::kType);
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture is enabled."); }));
    const std::vector<Frame> all = echo_.Commands();
    const std::vector<Frame> cmds(all.begin() + static_cast<long>(before), all.end());
    int taps = 0;
    int gestures = 0;
    for (const Frame& f : cmds) {
      taps += IsTapFrame(f) ? 1 : 0;
      if (IsGestureFrame(f)) {
        gestures++;
        EXPECT_EQ(f[6], c.gesture_byte);
      }
    }
    EXPECT_EQ(taps, c.tap_frame ? 1 : 0);
    EXPECT_EQ(gestures, c.gesture_byte < 0 ? 0 : 1);
    tap->Stop();
    Announce(OrvTbnEvent::kAp);
    // Each round adds two acknowledgements, one for the bus given and one for it taken back, and
    // they accumulate: 2 after the first case, 10 after the fifth. Waiting here also keeps this
    // round's disable out of the next one's commands.
    ASSERT_TRUE(WaitForAcks(2 * (&c - cases + 1)));
    RemoveChild("/dev/fst2/0");
  }
}

TEST_F(Fst2Test, AGestureReadReportsItsGestureAndLogsTheRest) {
  Enable(4);
  // Skipped and logged on the way to the tap.
  echo_.QueueEvent({0x43, 0x18, 0x04});
  echo_.QueueEvent({0x43, 0x18, 0x06});
  echo_.QueueEvent({0xF3, 0x21});
  // The tap comes last, so its sample means the three events before it were handled. Its
  // coordinates are little-endian: 0x02 0x01 is 258, 0x72 0x06 is 1650.
  echo_.QueueEvent({0x53, 0x02, 0xDA, 0x02, 0x01, 0x72, 0x06});
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_TRUE(log_.Contains("FST2: Warning: Gesture invalid(0x04) - Duration."));
  EXPECT_TRUE(log_.Contains("FST2: Error: Unknown gesture invalid id=0x06."));
  EXPECT_TRUE(log_.Contains("FST2: error event received: 0xf3, 0x21"));
  EXPECT_TRUE(log_.Contains("FST2: Gesture 2 triggered, (258,1650)."));
  std::vector<test::StreamSample> got = tap_->Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values, (std::vector<float>{258.0f, 1650.0f, 2.0f, 0, 0, 0}));
  // A long press goes to the long-press sensor only, alone.
  echo_.QueueEvent({0x53, 0x02, 25, 0x09, 0x09});
  ASSERT_TRUE(press_->WaitFor(1));
  got = press_->Take();
  ASSERT_EQ(got.size(), 1u);
  // The position is reported as zero although the event carries 0x09 0x09 after its gesture byte.
  EXPECT_EQ(got[0].values, (std::vector<float>{0, 0, 3.0f, 0, 0, 0}));
  // Take() emptied the tap stream earlier, so a sample here could only have come from the long
  // press.
  EXPECT_EQ(tap_->Count(), 0u);
  // After it the AP takes the bus: no sensing-off command, and the request says so not.
  const size_t cmds = echo_.Commands().size();
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:0");
  // Compared only after the second acknowledgement: an absent command proves nothing while the
  // handover is still running.
  EXPECT_EQ(echo_.Commands().size(), cmds);
  EXPECT_TRUE(echo_.scanning());
  EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
}

// Type 2 has no long-press sensor. The tap queued after the dropped press shows that reading goes
// on, and that an event without coordinates reports 0,0.
TEST_F(Fst2Test, ALongPressWithoutItsSensorIsLoggedNotReported) {
  Enable(2);
  echo_.QueueEvent({0x53, 0x02, 25});
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture 3 triggered, (0,0)."); }));
  EXPECT_TRUE(log_.Contains("FST2: Gesture 3 dropped: its sensor is not sampling."));
  echo_.QueueEvent({0x53, 0x02, 5});
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_EQ(tap_->Take()[0].values, (std::vector<float>{0, 0, 1.0f, 0, 0, 0}));
}

TEST_F(Fst2Test, ControllerFaultsFailTheEnableOrEndTheRead) {
  // No echo: three tries of the reset, 16, then three of the disable's sensing-off.
  echo_.SetEchoes(false);
  Enable(2, "", "FST2: Failed to probe controller, error = 16.");
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture is disabled."); }));
  EXPECT_EQ(log_.Count("FST2: Failed to receive echo event, err = 16"), 6);
  EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
  // A failing bus: the chip id read.
  echo_.SetEchoes(true);
  // Fails the very next transfer, which in a new enable is the chip ID read.
  echo_.FailTransferAfter(0, kOrvErrIo);
  log_.Clear();
  // Taking the bus away and giving it back starts another enable while the sensor stays started.
  Announce(OrvTbnEvent::kAp);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Failed to probe controller, error = 14."); }));
  EXPECT_TRUE(log_.Contains("FST2: SPI ERROR, err = 14"));
  // A FIFO that never empties ends the gesture read after 100 events.
  Announce(OrvTbnEvent::kAp);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FST2: Gesture is enabled."); }));
  // Set only once the enable is through, since the enable itself drains the FIFO.
  echo_.SetStuckEvent(OrvSimFst2::Event{0x43, 0x18, 0x01});
  echo_.QueueEvent({});
  ASSERT_TRUE(test::WaitUntil([&] {
    return log_.Contains("FST2: ReadDetectedGesture: the FIFO did not empty after 100 events.");
  }));
  // Exactly one warning for each event read: the loop stops at its limit, and the empty event
  // queued above adds none.
  EXPECT_EQ(log_.Count("FST2: Warning: Gesture invalid(0x01) - Touch count."), 100);
  EXPECT_EQ(tap_->Count(), 0u);
  // On the stopped clock an echo wait that only consumes events would not end: the teardown's
  // sensing-off gets an empty FIFO.
  echo_.SetStuckEvent(std::nullopt);
}

TEST_F(Fst2Test, ARemovedEnabledDeviceLeavesNoClientOpen) {
  Enable(2);
  // Checked first, since a count of zero after the removal would mean nothing had no client been
  // open.
  EXPECT_EQ(OpenEchoClients(), 1);
  RemoveChild("/dev/fst2/0");
  EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
}

TEST(Fst2FrameTest, ARegisterReadOfNineBytesIsRefused) {
  // Left uninitialised: its bytes are looked at only after the 8-byte call, the longest read
  // accepted here, has succeeded.
  uint8_t frame[fst2::Device::kRegFrameSize];
  EXPECT_EQ(fst2::Device::RegisterReadFrame(0x160, 9, frame), kOrvErrOutOfRange);
  ASSERT_EQ(fst2::Device::RegisterReadFrame(0x160, 8, frame), kOrvErrNone);
  EXPECT_EQ(frame[0], 0xB1);
  // The low byte of the address 0x160.
  EXPECT_EQ(frame[2], 0x60);
}

}  // namespace
}  // namespace orv
