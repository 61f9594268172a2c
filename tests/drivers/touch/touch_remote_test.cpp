// The touch controllers of orv-sim-host's boards, a process of its own, streamed to this process
// over the stand-in channels: the touch board's GTX taps and then presses long once in its gesture
// scan, the example board's GT9895 taps, each gesture one sample reaching the client alone; the
// touch board's S3908 under the generic device, its FT3658's long press, and the self-contained
// S3908 driver on the touch board with a registry of its own; the touch board's FST2 taps and its
// FTM5 presses long; the touch board's S6SY79X taps with no interrupt, found by the read after its
// enable.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sensor/orv_sensor_types.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_gtx.h"
#include "sim/orv_sim_s6sy79x.h"
#include "sim/orv_sim_s3908.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr int64_t kPeriodNs = 10'000'000;

class TouchRemoteTest : public test::RemoteTest {
 protected:
  TouchRemoteTest() : RemoteTest("orv_touch") {}

  // The host on `board` (with the registry at `reg`, where given), serving, and the client
  // connected to it.
  std::unique_ptr<test::SimHostProcess> Serve(const char* board, const std::string& reg = "") {
    std::vector<std::string> args = {"--dev-dir", dev_.path(), "--channel", channel_, "--board", board};
    if (!reg.empty()) args.insert(args.end(), {"--reg", reg});
    auto host = std::make_unique<test::SimHostProcess>(ORV_SIM_HOST, args);
    EXPECT_TRUE(host->OutputShows("orv-sim-host: serving"));
    ConnectRemote();
    return host;
  }
  // The values of the first gesture sensor (`type`, `priority`) of `board` (with `reg`, where
  // given) reports to a client streaming it alone; empty when it reports none.
  std::vector<float> FirstGesture(const char* board, OrvSensorType type, int64_t priority,
                                  const std::string& reg = "") {
    std::unique_ptr<test::SimHostProcess> host = Serve(board, reg);
    std::vector<float> values;
    const uint32_t sensor = HandleOf(type, priority);
    EXPECT_NE(sensor, 0u);
    if (sensor != 0) {
      test::RemoteSamples gestures(remote_);
      const uint32_t sampling = Start(sensor, kPeriodNs);
      EXPECT_NE(sampling, 0u);
      if (sampling != 0 && test::WaitUntil([&] { return gestures.CountOf(sampling) > 0; })) {
        values = gestures.Of(sampling)[0].values;
      }
    }
    StopHost(host.get());
    return values;
  }
};

TEST_F(TouchRemoteTest, TheTouchBoardsGtxTapsThenPressesLong) {
  std::unique_ptr<test::SimHostProcess> host = Serve("touch");
  const uint32_t tap = HandleOf(kOrvSensorTypeTouchSingleTap, 1);
  const uint32_t press = HandleOf(kOrvSensorTypeTouchLongPress, 1);
  ASSERT_NE(tap, 0u);
  ASSERT_NE(press, 0u);
  test::RemoteSamples gestures(remote_);
  const uint32_t tapping = Start(tap, kPeriodNs);
  const uint32_t pressing = Start(press, kPeriodNs);
  ASSERT_NE(tapping, 0u);
  ASSERT_NE(pressing, 0u);
  // Each gesture reaches the client alone: no later sample pushes it out.
  ASSERT_TRUE(test::WaitUntil([&] { return gestures.CountOf(tapping) > 0 && gestures.CountOf(pressing) > 0; }));
  const OrvSimGtx::Gesture t = OrvSimGtx::kBoardTap;
  EXPECT_EQ(gestures.Of(tapping)[0].values,
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, 0, 0, 0}));
  const OrvSimGtx::Gesture p = OrvSimGtx::kBoardLongPress;
  // Sizes in pixels: tenths x 2400 pixels / 150 mm; the orientation x 2048 / 45.
  const std::vector<float> expected = {static_cast<float>(p.x),
                                       static_cast<float>(p.y),
                                       3,
                                       p.size15 / 10.0f * 2400.0f / 150.0f,
                                       p.size17 / 10.0f * 2400.0f / 150.0f,
                                       p.orientation * 2048.0f / 45.0f};
  const std::vector<float> got = gestures.Of(pressing)[0].values;
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_FLOAT_EQ(got[i], expected[i]) << i;
  }
  StopHost(host.get());
}

TEST_F(TouchRemoteTest, TheExampleBoardsGt9895Taps) {
  const OrvSimGtx::Gesture t = OrvSimGtx::kBoardTap;
  // Both sizes in tenths.
  EXPECT_EQ(FirstGesture("example", kOrvSensorTypeTouchSingleTap, 0),
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, t.size15 / 10.0f,
                                t.size17 / 10.0f, static_cast<float>(t.orientation)}));
}

TEST_F(TouchRemoteTest, TheTouchBoardsGenericS3908TapsThenPressesLong) {
  std::unique_ptr<test::SimHostProcess> host = Serve("touch");
  // The generic S3908's sensors have its node's priority 2.
  const uint32_t tap = HandleOf(kOrvSensorTypeTouchSingleTap, 2);
  const uint32_t press = HandleOf(kOrvSensorTypeTouchLongPress, 2);
  ASSERT_NE(tap, 0u);
  ASSERT_NE(press, 0u);
  test::RemoteSamples gestures(remote_);
  const uint32_t tapping = Start(tap, kPeriodNs);
  const uint32_t pressing = Start(press, kPeriodNs);
  ASSERT_NE(tapping, 0u);
  ASSERT_NE(pressing, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return gestures.CountOf(tapping) > 0 && gestures.CountOf(pressing) > 0; }));
  const OrvSimS3908::Gesture t = OrvSimS3908::kBoardTap;
  EXPECT_EQ(gestures.Of(tapping)[0].values,
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, 0, 0, 0}));
  const OrvSimS3908::Gesture p = OrvSimS3908::kBoardLongPress;
  EXPECT_EQ(gestures.Of(pressing)[0].values[0], static_cast<float>(p.x));
  EXPECT_EQ(gestures.Of(pressing)[0].values[1], static_cast<float>(p.y));
  EXPECT_EQ(gestures.Of(pressing)[0].values[2], 3.0f);
  StopHost(host.get());
}

TEST_F(TouchRemoteTest, TheTouchBoardsFt3658PressesLong) {
  // Its long press has priority 0, which no other long-press sensor of the board takes. The report
  // (x 0x123, y 0x234, sizes 10 and 11, orientation 5), the sizes x "mm2px" 3.
  EXPECT_EQ(FirstGesture("touch", kOrvSensorTypeTouchLongPress, 0), (std::vector<float>{291, 564, 3, 30, 33, 225}));
}

TEST_F(TouchRemoteTest, TheSelfContainedS3908DriverAloneOnTheTouchBoard) {
  // The touch board's settings with only the S3908, its "driver" "device".
  test::TempDir reg;
  {
    std::ifstream board(std::string(ORV_SIM_EXAMPLE_BOARD) + "/../touch/board.reg");
    ASSERT_TRUE(board.good());
    std::ofstream out(reg.path() + "/board.reg");
    out << board.rdbuf();
    out << "\n+/dev/s3908\ndriver=device\n+/dev/s3908/0\nbus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\n"
           "spi_word_size=8\ncs_gpio=3\nintr_id=43\nintr_type=1\ngesture_type=2\npixels_per_mm=3\n";
  }
  // {x, y, 2, the size at 6 and the one at 5 in pixels, the orientation x 45}.
  const OrvSimS3908::Gesture t = OrvSimS3908::kBoardTap;
  EXPECT_EQ(FirstGesture("touch", kOrvSensorTypeTouchSingleTap, 0, reg.path()),
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, t.size6 * 3.0f, t.size5 * 3.0f,
                                t.orientation * 45.0f}));
}

// The touch board's FST2 (priority 3) taps with its position in the event, id 26.
TEST_F(TouchRemoteTest, TheTouchBoardsFst2TapsWithItsPosition) {
  const OrvSimFst2::Event e = OrvSimFst2::kFst2BoardTap;
  EXPECT_EQ(FirstGesture("touch", kOrvSensorTypeTouchSingleTap, 3),
            (std::vector<float>{static_cast<float>(e[3] | e[4] << 8), static_cast<float>(e[5] | e[6] << 8), 2, 0, 0, 0}));
}

// The touch board's FTM5 (priority 4) presses long, packed in its event.
TEST_F(TouchRemoteTest, TheTouchBoardsFtm5PressesLong) {
  EXPECT_EQ(FirstGesture("touch", kOrvSensorTypeTouchLongPress, 4), (std::vector<float>{564, 81, 3, 112, 944, 0}));
}

// The touch board's S6SY79X (priority 0) holds a tap as it enters its gesture scan; no edge of its
// line comes, and its interrupt pin reads low: the driver's read 1 ms after the enable finds it,
// the sizes x "mm2px" 2.
TEST_F(TouchRemoteTest, TheTouchBoardsS6sy79xTapIsReadAfterItsEnable) {
  const OrvSimS6sy79x::Gesture t = OrvSimS6sy79x::kBoardTapReport;
  EXPECT_EQ(FirstGesture("touch", kOrvSensorTypeTouchSingleTap, 0),
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, t.size_a * 2.0f, t.size_b * 2.0f,
                                0}));
}

}  // namespace
}  // namespace orv
