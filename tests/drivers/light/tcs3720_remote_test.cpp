// The TCS3720 of orv-sim-host's example board, a process of its own, from a client over the
// stand-in channels: the display's state sent to the "Display Info Server" (request 1001) reaches
// the driver, and the light's samples stream in order with that state in them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "drivers/light/tcs3720_device.h"
#include "msg/orv_kfe_transport_client.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "tests/drivers/orv_remote_samples.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class Tcs3720RemoteTest : public test::SensorTest {
 protected:
  static constexpr char kChannel[] = "orv_tcs3720";

  void SetUp() override {
    test::SensorTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone);
  }
  void TearDown() override {
    if (remote_) {
      remote_->Disconnect();
      remote_ = nullptr;
    }
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    test::SensorTest::TearDown();
  }

  test::TempDir dev_;
  refcount::reffed_ptr<OrvTransportClient> remote_;
};

TEST_F(Tcs3720RemoteTest, TheDisplaysStateReachesTheLightsSamplesInOrder) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), kChannel, ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  test::ConnectSimHostClient(kChannel, &remote_);
  const uint32_t light = RemoteSensorHandle(remote_.get(), tcs3720::AmbientLightSensor::kType);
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

  OrvStartSamplingReq start;
  start.reporting_mode = kOrvSensorReportingModeContinuous;
  start.period_ns = 20'000'000;
  start.SetHandle(light);
  OrvResp started;
  ASSERT_EQ(remote_->SendSyncRequest(&start, &started, 10'000'000'000), kOrvErrNone);
  const OrvMsgStartSamplingResp* id = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&started, &id), kOrvErrNone);
  const uint32_t sampling_id = id->sampling_id();
  ASSERT_NE(sampling_id, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(sampling_id) >= 20; }, std::chrono::seconds(30)));

  OrvStopSamplingReq stop;
  stop.sampling_id = sampling_id;
  stop.SetHandle(light);
  OrvResp stopped;
  ASSERT_EQ(remote_->SendSyncRequest(&stop, &stopped, 10'000'000'000), kOrvErrNone);
  std::vector<test::RemoteSamples::Sample> got = samples.FullOf(sampling_id);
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

  remote_->Disconnect();
  remote_ = nullptr;
  host.Signal(SIGTERM);
  int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
}

}  // namespace
}  // namespace orv
