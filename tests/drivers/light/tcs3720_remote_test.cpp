// The TCS3720 of orv-sim-host's example board, a process of its own, from a client over the
// stand-in channels: the display's state sent to the "Display Info Server" (request 1001) reaches
// the driver, and the light's samples stream in order with that state in them, none lost.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/light/tcs3720_device.h"
#include "tests/drivers/orv_remote_fixture.h"

namespace orv {
namespace {

class Tcs3720RemoteTest : public test::RemoteTest {
 protected:
  Tcs3720RemoteTest() : RemoteTest("orv_tcs3720") {}
};

TEST_F(Tcs3720RemoteTest, TheDisplaysStateReachesTheLightsSamplesInOrder) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), channel_, ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  const uint32_t light = HandleOf(tcs3720::AmbientLightSensor::kType, 1);
  ASSERT_NE(light, 0u);
  uint32_t display = 0;
  ASSERT_EQ(OrvClientGetServer(remote_.get(), &kOrvDisplayInfoServerUuid, &display), kOrvErrNone);
  test::RemoteSamples samples(remote_);

  // The display on at brightness 300 (the board's second row: 4 ms).
  OrvFbb<OrvMsgDisplayInfoEventBuilder> state;
  state.Table()->add_brightness(300);
  state.Table()->add_status(1);
  state.Table()->add_refresh_rate(60);
  state.Table()->add_op_rate(120);
  OrvResp resp;
  ASSERT_EQ(SendOn(remote_.get(), display, kOrvReqTypeDisplayInfo, &resp, &state), kOrvErrNone);

  const uint32_t sampling_id = Start(light, 20'000'000);
  ASSERT_NE(sampling_id, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(sampling_id) >= 20; }, std::chrono::seconds(30)));
  Stop(light, sampling_id);
  std::vector<test::StreamSample> got = samples.Of(sampling_id);
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].values.size(), 16u) << i;
    EXPECT_GE(got[i].values[0], 0.0f) << i;
    // The display's status and brightness; the 4 ms window in ASP1.
    EXPECT_EQ(got[i].values[10], 1.0f) << i;
    EXPECT_EQ(got[i].values[11], 300.0f) << i;
    EXPECT_NEAR(got[i].values[7], 4'000'000.0f, 1'400.0f) << i;
    if (i > 0) {
      EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    }
  }
  // Every sample the driver handed on reached the client: none dropped on the way.
  EXPECT_EQ(RemoteStat("sensor_stat", "TCS3720 Ambient Light", "sample_events"),
            static_cast<long>(got.size()));
  EXPECT_EQ(RemoteStat("sensor_stat", "TCS3720 Ambient Light", "dropped_events"), 0);
  StopHost(&host);
}

}  // namespace
}  // namespace orv
