// The touch controllers of orv-sim-host's boards, a process of its own, streamed to this process
// over the stand-in channels: the touch board's GTX taps and then presses long once in its gesture
// scan, the example board's GT9895 taps, each gesture one sample reaching the client alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/orv_sim_gtx.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr int64_t kPeriodNs = 10'000'000;

class TouchRemoteTest : public test::RemoteTest {
 protected:
  TouchRemoteTest() : RemoteTest("orv_touch") {}

  // The host on `board`, serving, and the client connected to it.
  std::unique_ptr<test::SimHostProcess> Serve(const char* board) {
    auto host = std::make_unique<test::SimHostProcess>(
        ORV_SIM_HOST, std::vector<std::string>{"--dev-dir", dev_.path(), "--channel", channel_, "--board", board});
    EXPECT_TRUE(host->OutputShows("orv-sim-host: serving"));
    ConnectRemote();
    return host;
  }
};

TEST_F(TouchRemoteTest, TheTouchBoardsGtxTapsThenPressesLong) {
  std::unique_ptr<test::SimHostProcess> host = Serve("touch");
  const uint32_t tap = HandleOf(34, 1);
  const uint32_t press = HandleOf(55, 1);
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
  std::unique_ptr<test::SimHostProcess> host = Serve("example");
  const uint32_t gesture = HandleOf(34, 0);
  ASSERT_NE(gesture, 0u);
  test::RemoteSamples gestures(remote_);
  const uint32_t sampling = Start(gesture, kPeriodNs);
  ASSERT_NE(sampling, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return gestures.CountOf(sampling) > 0; }));
  const OrvSimGtx::Gesture t = OrvSimGtx::kBoardTap;
  // Both sizes in tenths.
  EXPECT_EQ(gestures.Of(sampling)[0].values,
            (std::vector<float>{static_cast<float>(t.x), static_cast<float>(t.y), 2, t.size15 / 10.0f,
                                t.size17 / 10.0f, static_cast<float>(t.orientation)}));
  StopHost(host.get());
}

}  // namespace
}  // namespace orv
