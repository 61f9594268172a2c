// The TMD3733 of orv-sim-host's example board, a process of its own, from a client over the
// stand-in channels: its light, proximity and fusion information stream in order, one fusion
// sample per interrupt, none dropped on the way.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/light/tmd3733_device.h"
#include "tests/drivers/orv_remote_fixture.h"

namespace orv {
namespace {

class Tmd3733RemoteTest : public test::RemoteTest {
 protected:
  Tmd3733RemoteTest() : RemoteTest("orv_tmd3733") {}
};

TEST_F(Tmd3733RemoteTest, LightProximityAndFusionSamplesReachAClientInOrder) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), channel_, ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  struct Stream {
    const char* name;
    OrvSensorType type;
    uint32_t priority;
    size_t values;
    uint32_t handle = 0;
    uint32_t sampling_id = 0;
  } streams[] = {
      {"TMD3733 Ambient Light", tmd3733::AmbientLightSensor::kType, 2, 16},
      {"TMD3733 Proximity", tmd3733::ProximitySensor::kType, 1, 16},
      {"ALSP Fusion Info", tmd3733::AlspFusionInfoSensor::kType, 0, 8},
  };
  test::RemoteSamples samples(remote_);
  for (Stream& s : streams) {
    s.handle = HandleOf(s.type, s.priority);
    ASSERT_NE(s.handle, 0u) << s.name;
    s.sampling_id = Start(s.handle, 20'000'000);
    ASSERT_NE(s.sampling_id, 0u) << s.name;
  }
  for (const Stream& s : streams) {
    EXPECT_TRUE(test::WaitUntil([&] { return samples.CountOf(s.sampling_id) >= 10; }, std::chrono::seconds(30)))
        << s.name;
  }
  for (const Stream& s : streams) {
    ExpectHandedSamplesArrive(samples, s.name, s.sampling_id);
  }
  for (const Stream& s : streams) {
    Stop(s.handle, s.sampling_id);
  }
  // The fusion sensor's one sample per interrupt left none to drop as a repeated time.
  for (const Stream& s : streams) {
    ExpectAllInOrder(s.name, samples.Of(s.sampling_id), s.values);
  }
  // The fusion information holds the proximity's distance and the lux.
  std::vector<test::StreamSample> fused = samples.Of(streams[2].sampling_id);
  ASSERT_FALSE(fused.empty());
  EXPECT_TRUE(fused.back().values[0] == 0.0f || fused.back().values[0] == 5.0f);
  EXPECT_GT(fused.back().values[3], 0.0f);
  StopHost(&host);
}

}  // namespace
}  // namespace orv
