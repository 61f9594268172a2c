// The TMD3719 of orv-sim-host's light board, a process of its own, from a client over the stand-in
// channels: its light and proximity stream together, each in order, every sample the driver handed
// on reaching the client; and a client subscribed with request 37 hears the proximity's start and
// stop as events 12.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/light/tmd3719_device.h"
#include "tests/drivers/light/orv_active_state_events.h"
#include "tests/drivers/orv_remote_fixture.h"

namespace orv {
namespace {

constexpr uint32_t kActive = static_cast<uint32_t>(OrvMsgSensorActiveStateType::Active);
constexpr uint32_t kInactive = static_cast<uint32_t>(OrvMsgSensorActiveStateType::Inactive);

class Tmd3719RemoteTest : public test::RemoteTest {
 protected:
  Tmd3719RemoteTest() : RemoteTest("orv_tmd3719") {}

  void ServeLightBoard() {
    host_ = std::make_unique<test::SimHostProcess>(
        ORV_SIM_HOST, std::vector<std::string>{"--dev-dir", dev_.path(), "--channel", channel_, "--board", "light"});
    ASSERT_TRUE(host_->OutputShows("orv-sim-host: serving"));
    ConnectRemote();
  }

  std::unique_ptr<test::SimHostProcess> host_;
};

TEST_F(Tmd3719RemoteTest, LightAndProximityStreamInOrderNoneLost) {
  ServeLightBoard();
  if (HasFatalFailure()) {
    return;
  }
  struct Stream {
    OrvSensorType type;
    const char* name;
    size_t min_samples;
    uint32_t handle = 0;
    uint32_t sampling_id = 0;
  } streams[] = {
      // The board's proximity goes near and far once a second: its on-change samples come slower.
      {tmd3719::AmbientLightSensor::kType, "TMD3719 Ambient Light", 20},
      {tmd3719::ProximitySensor::kType, "TMD3719 Proximity", 4},
  };
  test::RemoteSamples samples(remote_);
  for (Stream& s : streams) {
    s.handle = HandleOf(s.type, 1);
    ASSERT_NE(s.handle, 0u) << s.name;
    s.sampling_id = Start(s.handle, 20'000'000);
    ASSERT_NE(s.sampling_id, 0u) << s.name;
  }
  for (const Stream& s : streams) {
    ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(s.sampling_id) >= s.min_samples; },
                                std::chrono::seconds(30)))
        << s.name;
  }
  for (const Stream& s : streams) {
    ExpectHandedSamplesArrive(samples, s.name, s.sampling_id);
  }
  for (const Stream& s : streams) {
    Stop(s.handle, s.sampling_id);
  }
  for (const Stream& s : streams) {
    ExpectAllInOrder(s.name, samples.Of(s.sampling_id), tmd3719::Sample::kValues);
  }
  StopHost(host_.get());
}

TEST_F(Tmd3719RemoteTest, RequestThirtySevenHearsTheProximityStartAndStop) {
  ServeLightBoard();
  if (HasFatalFailure()) {
    return;
  }
  const uint32_t prox = HandleOf(tmd3719::ProximitySensor::kType, 1);
  ASSERT_NE(prox, 0u);
  test::ActiveStateEvents events(remote_);
  OrvFbb<OrvMsgReportSensorActiveReqBuilder> req;
  req.Table()->add_cmd(0);
  OrvResp resp;
  ASSERT_EQ(SendOn(remote_.get(), prox, kOrvReqTypeReportSensorActiveStateChanges, &resp, &req), kOrvErrNone);
  const OrvMsgSensorActiveState* answer = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
  EXPECT_EQ(answer->handle(), prox);
  EXPECT_EQ(static_cast<uint32_t>(answer->state()), kInactive);

  using Events = std::vector<test::ActiveStateEvents::Event>;
  Events got;
  auto collect = [&](size_t n) {
    return test::WaitUntil(
        [&] {
          for (const auto& e : events.Take()) got.push_back(e);
          return got.size() >= n;
        },
        std::chrono::seconds(20));
  };
  const uint32_t sampling_id = Start(prox, 20'000'000);
  ASSERT_NE(sampling_id, 0u);
  ASSERT_TRUE(collect(1));
  EXPECT_EQ(got, (Events{{prox, kActive}}));
  Stop(prox, sampling_id);
  ASSERT_TRUE(collect(2));
  EXPECT_EQ(got, (Events{{prox, kActive}, {prox, kInactive}}));
  StopHost(host_.get());
}

}  // namespace
}  // namespace orv
