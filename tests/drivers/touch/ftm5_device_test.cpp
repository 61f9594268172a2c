// The FTM5 driver on its chip model (the FST2 model's FTM5 variant): the enable's frames and the
// programmed mask and parameter blocks, the tap's position from the coordinate buffer, the packed
// long press with its orientation, and the bus taken after a long press.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "drivers/touch/ftm5_device.h"
#include "sim/orv_sim_fst2.h"
#include "tests/drivers/touch/echo_fixture.h"

namespace orv {
namespace {

using Frame = OrvSimFst2::Frame;

// Each test enables the device through the shared fixture, then compares the command frames the
// chip model recorded or the samples that reach the tap and press streams. Queued events drive the
// gesture path: the model raises one, the driver reads it and a stream delivers six values. The
// driver's work arrives asynchronously, so the tests wait for a log line, a sample or an
// acknowledgement before they check state. The command record keeps growing within a test, so
// later checks count from a saved size.
class Ftm5Test : public test::EchoTest {
 protected:
  Ftm5Test()
      : EchoTest({{&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit},
                  "/dev/ftm5",
                  ftm5::GestureGeneric::kType,
                  ftm5::GestureLPTW::kType,
                  "FTM5: Device is enabled."},
                 OrvSimFst2::Variant::kFtm5) {}
};

// Distinct values make each field recognisable in the frames below, where 16-bit values go low
// byte first: 980 is 0x03D4, sent as D4 03, and 300 is 0x012C, sent as 2C 01.
constexpr char kExtended[] =
    "long_press_min_x=100\nlong_press_max_x=980\nlong_press_min_frame_count=30\nlong_press_motion_tolerance=300\n"
    "long_press_extended_param=1\nlong_press_marginal_area_min_x=40\nlong_press_motion_tolerance_outer=60\n"
    "long_press_min_touch_node_count=6\nlong_press_monitor_channel_max_rx=50\n";

TEST_F(Ftm5Test, BothGesturesProgramTheirBlocksAndTheWholeMask) {
  Enable(4, kExtended);
  const std::vector<Frame> cmds = echo_.Commands();
  ASSERT_EQ(cmds.size(), 7u);
  EXPECT_EQ(cmds[0], (Frame{0xFA, 0x20, 0x00, 0x00, 0x24, 0x81}));
  EXPECT_EQ(cmds[1], (Frame{0xA0, 0x01}));
  // Only the first seven bytes are compared; the last two are 0x0438, which is 1080.
  EXPECT_EQ(Frame(cmds[2].begin(), cmds[2].begin() + 7), (Frame{0xC0, 0x02, 0x02, 10, 0, 0x38, 0x04}));
  EXPECT_EQ(cmds[3], (Frame{0xC0, 0x02, 0x04, 100, 0, 0xD4, 0x03, 0, 0, 0, 0, 30, 0x2C, 0x01, 0}));
  EXPECT_EQ(cmds[4], (Frame{0xC0, 0x02, 0x05, 40, 0, 0, 0, 0, 0, 0, 0, 0, 60, 0, 6}));
  EXPECT_EQ(cmds[5], (Frame{0xC0, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cmds[6], (Frame{0xA2, 0x03, 0x00, 0x00, 0x00, 0x03}));
  // Without the extended flag only the common block goes.
  tap_->Stop();
  press_->Stop();
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FTM5: Device is disabled."); }));
  EXPECT_EQ(echo_.Commands().back(), (Frame{0xA0, 0x00, 0x00}));
  RemoveChild("/dev/ftm5/0");
  // An enabled line left from the first enable could otherwise satisfy the wait below at once.
  log_.Clear();
  const size_t before = echo_.Commands().size();
  AddChild("/dev/ftm5/0", Node(3));
  StartGesture(ftm5::GestureLPTW::kType);
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FTM5: Device is enabled."); }));
  const std::vector<Frame> again = echo_.Commands();
  // Three of the seven frames are gone: block 0x02, since node type 3 has no tap, and the extended
  // blocks 0x05 and 0x06. The mask's last byte falls from 3 to 2 likewise.
  ASSERT_EQ(again.size() - before, 4u);
  EXPECT_EQ(Frame(again[before + 2].begin(), again[before + 2].begin() + 3), (Frame{0xC0, 0x02, 0x04}));
  EXPECT_EQ(again.back(), (Frame{0xA2, 0x03, 0x00, 0x00, 0x00, 0x02}));
}

TEST_F(Ftm5Test, ATapTakesTheLastPointOfTheCoordinateBuffer) {
  Enable(2);
  echo_.SetPoints({{100, 200}, {258, 1650}, {0x0ABC, 0x0123}});
  echo_.QueueEvent(OrvSimFst2::Ftm5Tap(3));
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_EQ(tap_->Take()[0].values, (std::vector<float>{0x0ABC, 0x0123, 2.0f, 0, 0, 0}));
  // 40 points are read as 32 (a 132-byte read); 0 points give nothing.
  echo_.SetPoints(std::vector<std::pair<uint16_t, uint16_t>>(40, {7, 9}));
  // A later time: a sample of the time before is dropped.
  ASSERT_TRUE(compat::AdvanceClockNs(test::kMs));
  echo_.QueueEvent(OrvSimFst2::Ftm5Tap(40));
  ASSERT_TRUE(tap_->WaitFor(1));
  EXPECT_TRUE(log_.Contains("FTM5: Invalid coordinate count returned. 40 (max 32)"));
  EXPECT_EQ(tap_->Take()[0].values, (std::vector<float>{7, 9, 2.0f, 0, 0, 0}));
  size_t longest = 0;
  for (const OrvSimRegChip::LogEntry& e : echo_.Log()) {
    if (!e.tx.empty() && e.tx[0] == 0xA7) longest = std::max(longest, e.tx.size());
  }
  // 32 points of 4 bytes make 128, and 4 further bytes complete the transfer.
  EXPECT_EQ(longest, 132u);
  echo_.QueueEvent(OrvSimFst2::Ftm5Tap(0));
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("FTM5: Gesture without a coordinate point, dropped."); }));
  // The zero count means something only after the drop line, which shows that the event was
  // handled.
  EXPECT_EQ(tap_->Count(), 0u);
  EXPECT_EQ(echo_.bad_frames(), 0);
}

TEST_F(Ftm5Test, APackedLongPressWithItsOrientationAndThenTheBusTaken) {
  Enable(3, std::string(kExtended) + "long_press_orientation_enabled=1\nlong_press_orientation_scale=3\n");
  // 0xF6 as a signed byte is -10; times the scale of 3 it gives the -30 expected below, so a lost
  // sign would show.
  echo_.SetOrientation(static_cast<int8_t>(0xF6));
  echo_.QueueEvent(OrvSimFst2::kFtm5BoardLongPress);
  ASSERT_TRUE(press_->WaitFor(1));
  EXPECT_EQ(press_->Take()[0].values, (std::vector<float>{564, 81, 3.0f, 112, 944, -30}));
  EXPECT_TRUE(log_.Contains("FTM5: Gesture 3 triggered."));
  // The AP takes the bus: no scan-off, and the request tells of the long press.
  const size_t cmds = echo_.Commands().size();
  Announce(OrvTbnEvent::kAp);
  ASSERT_TRUE(WaitForAcks(2));
  EXPECT_EQ(server_->acks().back(), "request:1");
  EXPECT_EQ(echo_.Commands().size(), cmds);
  // Polled, because the bus client may close after the acknowledgement is seen.
  EXPECT_TRUE(test::WaitUntil([&] { return OpenEchoClients() == 0; }));
}

TEST_F(Ftm5Test, WithoutTheExtendedFlagTheOrientationIsNotRead) {
  Enable(3, "long_press_orientation_enabled=1\nlong_press_orientation_scale=3\n");
  // Were it read, 20 at scale 3 would give 60 instead of the 0 expected.
  echo_.SetOrientation(20);
  echo_.QueueEvent(OrvSimFst2::kFtm5BoardLongPress);
  ASSERT_TRUE(press_->WaitFor(1));
  EXPECT_EQ(press_->Take()[0].values, (std::vector<float>{564, 81, 3.0f, 112, 944, 0}));
  // The zero alone could also come from a value read and then discarded, so the frames are
  // searched for the read command too.
  for (const Frame& f : echo_.Commands()) {
    EXPECT_NE(f[0], 0xA4);
  }
}

}  // namespace
}  // namespace orv
