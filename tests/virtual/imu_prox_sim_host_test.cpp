// The voice-call proximity service on orv-sim-host's example board, a process of its own, read by
// a client of this process over the stand-in channels of a private device directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "msg/orv_registry_req.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"
#include "virtual/imu_prox_sensor.h"

namespace orv {
namespace {

class ImuProxSimHostTest : public test::SensorTest {
 protected:
  static constexpr char kChannel[] = "orv_imup_host";

  void SetUp() override {
    test::SensorTest::SetUp();
    host_client_ = std::make_unique<test::SimHostClient>();
  }
  void TearDown() override {
    host_client_.reset();
    test::SensorTest::TearDown();
  }
  OrvTransportClient* remote() const { return host_client_->client().get(); }

  // The start of the service's sensor: the answer's error, and its sampling id.
  OrvErr Start(uint32_t handle, uint32_t* sampling_id = nullptr) {
    OrvStartSamplingReq req;
    req.reporting_mode = kOrvSensorReportingModeOnChange;
    req.period_ns = 10'000'000;
    req.SetHandle(handle);
    OrvResp resp;
    OrvErr err = remote()->SendSyncRequest(&req, &resp, 10'000'000'000);
    if (err != kOrvErrNone || resp.Err() != kOrvErrNone) {
      return err != kOrvErrNone ? err : resp.Err();
    }
    const OrvMsgStartSamplingResp* started = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &started), kOrvErrNone);
    if (sampling_id != nullptr && started != nullptr) {
      *sampling_id = started->sampling_id();
    }
    return kOrvErrNone;
  }
  void Stop(uint32_t handle, uint32_t sampling_id) {
    OrvStopSamplingReq req;
    req.sampling_id = sampling_id;
    req.SetHandle(handle);
    OrvResp resp;
    EXPECT_EQ(remote()->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
  }
  // Sets one property of the service's node through the host's registry server.
  void SetMode(const char* mode) {
    uint32_t registry = 0;
    ASSERT_EQ(OrvClientGetServer(remote(), &kOrvRegistryServerUuid, &registry), kOrvErrNone);
    const char* names[] = {ImuProxMgrInst::kPropNameMode};
    const char* values[] = {mode};
    OrvRegistrySetReq req(ImuProxMgrInst::kRootNodePath, 1, names, values);
    req.SetHandle(registry);
    ASSERT_EQ(remote()->SendSyncRequest(&req, nullptr, 10'000'000'000), kOrvErrNone);
  }

  std::unique_ptr<test::SimHostClient> host_client_;
};

// The example board carries the LSM6DSR (types 1 and 2) and the tmd3733's light and proximity
// fusion information (74) but no gravity (22): its mode 1 needs the fusion information alone and
// runs, reporting the optical decision; mode 0 finds gravity missing and refuses with 12.
TEST_F(ImuProxSimHostTest, TheExampleBoardRunsModeOneAndRefusesTheModeWithoutItsInputs) {
  test::SimHostProcess host(ORV_SIM_HOST,
                            {"--dev-dir", host_client_->dev_dir(), "--channel", kChannel, "--board", "example"});
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  host_client_->Connect(kChannel);
  const uint32_t handle = RemoteSensorHandle(remote(), ImuProxSensor::kType);
  ASSERT_NE(handle, 0u);
  ASSERT_NE(RemoteSensorHandle(remote(), kOrvSensorTypeAccelerometer), 0u);
  ASSERT_NE(RemoteSensorHandle(remote(), kOrvSensorTypeLightProximityFusionInfo), 0u);
  ASSERT_EQ(RemoteSensorHandle(remote(), kOrvSensorTypeGravity), 0u) << "the board has gravity now: see mode 0 run";
  test::RemoteSamples samples(host_client_->client());
  uint32_t sampling_id = 0;
  ASSERT_EQ(Start(handle, &sampling_id), kOrvErrNone);
  ASSERT_NE(sampling_id, 0u);
  // The first decision is a change: it comes with the first fusion sample.
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(sampling_id) >= 1; }, std::chrono::seconds(20)));
  for (const test::StreamSample& s : samples.Of(sampling_id)) {
    EXPECT_TRUE(s.value == 0.0f || s.value == 5.0f) << s.value;
  }
  Stop(handle, sampling_id);
  SetMode("0");
  EXPECT_EQ(Start(handle), kOrvErrNotReady);

  host_client_.reset();
  host.Signal(SIGTERM);
  const int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
  const std::string& log = host.err_text();
  EXPECT_NE(log.find("IMUP:mode: 1"), std::string::npos);
  EXPECT_NE(log.find("IMUP:Subscribed to Alsp sensor"), std::string::npos);
  EXPECT_NE(log.find("IMUP:Started Alsp sensor!"), std::string::npos);
  EXPECT_NE(log.find("IMUP:mode: 0"), std::string::npos);
  EXPECT_NE(log.find("IMUP:Subscribed to Accl sensor"), std::string::npos);
  EXPECT_NE(log.find("IMUP:Failed to add subscription on Grav sensor"), std::string::npos);
}

}  // namespace
}  // namespace orv
