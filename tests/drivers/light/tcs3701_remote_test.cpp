// The TCS3701 of orv-sim-host's light board, a process of its own, from a client over the stand-in
// channels: the display's state sent to the "Display Info Server" (request 1001) reaches the
// driver, and its three polled sensors stream together, each in order, and every sample the
// driver handed on reaches the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/light/tcs3701_device.h"
#include "tests/drivers/orv_remote_fixture.h"

namespace orv {
namespace {

class Tcs3701RemoteTest : public test::RemoteTest {
 protected:
  Tcs3701RemoteTest() : RemoteTest("orv_tcs3701") {}
};

TEST_F(Tcs3701RemoteTest, TheLightBoardsThreeSensorsStreamInOrderNoneLost) {
  test::SimHostProcess host(ORV_SIM_HOST, {"--dev-dir", dev_.path(), "--channel", channel_, "--board", "light"});
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  struct Stream {
    OrvSensorType type;
    const char* name;
    size_t values;
    uint32_t handle = 0;
    uint32_t sampling_id = 0;
  } streams[] = {
      {Tcs3701AmbientLightSensor::kType, "TCS3701 Ambient Light", 13},
      {Tcs3701AmbientLightRawSensor::kType, "TCS3701 Ambient Light Raw", 13},
      {Tcs3701ProximitySensor::kType, "TCS3701 Proximity", 3},
  };
  uint32_t display = 0;
  ASSERT_EQ(OrvClientGetServer(remote_.get(), &kOrvDisplayInfoServerUuid, &display), kOrvErrNone);
  OrvFbb<OrvMsgDisplayInfoEventBuilder> state;
  state.Table()->add_brightness(300);
  state.Table()->add_status(1);
  state.Table()->add_refresh_rate(60);
  OrvResp resp;
  ASSERT_EQ(SendOn(remote_.get(), display, kOrvReqTypeDisplayInfo, &resp, &state), kOrvErrNone);
  test::RemoteSamples samples(remote_);
  for (Stream& s : streams) {
    s.handle = HandleOf(s.type, 2);
    ASSERT_NE(s.handle, 0u) << s.name;
    s.sampling_id = Start(s.handle, 20'000'000);
    ASSERT_NE(s.sampling_id, 0u) << s.name;
  }
  for (const Stream& s : streams) {
    ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(s.sampling_id) >= 20; }, std::chrono::seconds(30)))
        << s.name;
  }
  for (const Stream& s : streams) {
    ExpectHandedSamplesArrive(samples, s.name, s.sampling_id);
  }
  for (const Stream& s : streams) {
    Stop(s.handle, s.sampling_id);
  }
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    std::vector<test::StreamSample> got = samples.Of(s.sampling_id);
    ExpectAllInOrder(s.name, got, s.values);
    if (s.values == 13) {
      // The display's brightness and status in the light's samples.
      EXPECT_EQ(got.back().values[8], 300.0f);
      EXPECT_EQ(got.back().values[12], 1.0f);
    }
  }
  StopHost(&host);
}

}  // namespace
}  // namespace orv
