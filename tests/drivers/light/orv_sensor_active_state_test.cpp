// A sensor's active state told to one subscriber, on a fake proximity sensor over loopback
// clients: request 37 with and without `cmd`, the latest subscriber taking over, the events of
// each change between inactive and active, `cmd` 1 stopping them, and a request without payload.
#include "drivers/light/orv_sensor_active_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_types.h"
#include "tests/drivers/light/orv_active_state_events.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint32_t kActive = static_cast<uint32_t>(OrvMsgSensorActiveStateType::Active);
constexpr uint32_t kInactive = static_cast<uint32_t>(OrvMsgSensorActiveStateType::Inactive);

// A proximity sensor written the way the light drivers write theirs: started by its first client,
// stopped when the last one goes (a reconfiguration while clients remain changes nothing), each
// change reported.
class FakeProxSensor : public OrvSensor {
 public:
  FakeProxSensor() {
    sensor_type_ = kOrvSensorTypeProximity;
    SetName("fake prox");
    max_range_ = 5;
    resolution_ = 1;
  }
  uint64_t GetDataVectorSize() const override { return 1; }
  OrvErr ProcessReq(OrvServerReq* req) override { return active_.ProcessReq(this, req, started_); }
  OrvErr StartSampling() override {
    if (!started_) {
      started_ = true;
      (void)active_.ReportStateChange(this, OrvMsgSensorActiveStateType::Active);
    }
    return kOrvErrNone;
  }
  OrvErr StopSampling() override {
    if (started_ && !enabled()) {
      started_ = false;
      (void)active_.ReportStateChange(this, OrvMsgSensorActiveStateType::Inactive);
    }
    return kOrvErrNone;
  }

 private:
  OrvSensorActiveState active_{"FAKE: "};
  bool started_ = false;
};

using StateEvents = test::ActiveStateEvents;

class SensorActiveStateTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    ASSERT_EQ(OrvLoopbackTransportClient::Create(&other_, kOrvHeapMain), kOrvErrNone);
    ASSERT_EQ(other_->Connect(), kOrvErrNone);
    sensor_ = AddFake<FakeProxSensor>(nullptr, OrvMakeReffed<FakeProxSensor>(kOrvHeapMain));
  }
  void TearDown() override {
    other_->Disconnect();
    other_ = nullptr;
    SensorTest::TearDown();
  }

  // Request 37 on `client`: with `cmd` (none when negative), or without any payload.
  OrvErr Report(OrvTransportClient* client, int cmd, const OrvMsgSensorActiveState** answer, OrvResp* resp,
                bool payload = true) {
    OrvFbb<OrvMsgReportSensorActiveReqBuilder> req;
    if (cmd >= 0) {
      req.Table()->add_cmd(static_cast<uint32_t>(cmd));
    }
    OrvErr err = SendOn(client, sensor_->handle(), kOrvReqTypeReportSensorActiveStateChanges, resp,
                        payload ? &req : nullptr);
    if (err == kOrvErrNone) {
      EXPECT_EQ(OrvRespGetMsg(resp, answer), kOrvErrNone);
    }
    return err;
  }
  uint32_t Start(int64_t period_ns) {
    OrvStartSamplingReq req;
    req.reporting_mode = kOrvSensorReportingModeContinuous;
    req.period_ns = period_ns;
    req.SetHandle(sensor_->handle());
    OrvResp resp;
    EXPECT_EQ(client_->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
    const OrvMsgStartSamplingResp* started = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &started), kOrvErrNone);
    return started != nullptr ? started->sampling_id() : 0;
  }
  void Stop(uint32_t sampling_id) {
    OrvStopSamplingReq req;
    req.sampling_id = sampling_id;
    req.SetHandle(sensor_->handle());
    OrvResp resp;
    EXPECT_EQ(client_->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
  }
  // Every event of both clients sent so far has arrived: a request answered on each comes after
  // them.
  void Settle() {
    for (OrvTransportClient* c : {client_.get(), other_.get()}) {
      OrvResp resp;
      EXPECT_EQ(SendOn(c, sensor_->handle(), kOrvReqTypeSensorInfo, &resp), kOrvErrNone);
    }
  }

  refcount::reffed_ptr<OrvTransportClient> other_;
  refcount::reffed_ptr<FakeProxSensor> sensor_;
};

TEST_F(SensorActiveStateTest, ASubscriberWithOrWithoutCmdGetsEachChangeAndTheLatestOneTakesOver) {
  StateEvents first(client_);
  StateEvents second(other_);
  const uint32_t handle = sensor_->handle();
  ASSERT_GE(handle, 2u);
  // Without `cmd`: a subscription, answered with the sensor's handle and its state (absent: 0).
  OrvResp resp;
  const OrvMsgSensorActiveState* answer = nullptr;
  test::LogCapture log;
  ASSERT_EQ(Report(client_.get(), -1, &answer, &resp), kOrvErrNone);
  EXPECT_EQ(answer->handle(), handle);
  EXPECT_EQ(static_cast<uint32_t>(answer->state()), kInactive);
  EXPECT_TRUE(log.Contains("FAKE: Received REPORT_SENSOR_ACTIVE_STATE_CHANGES req (cmd:0)."));
  const uint32_t a = Start(20'000'000);
  Stop(a);
  Settle();
  using Events = std::vector<StateEvents::Event>;
  EXPECT_EQ(first.Take(), (Events{{handle, kActive}, {handle, kInactive}}));
  EXPECT_TRUE(log.Contains("FAKE: Report new active state:1"));

  // The second client subscribes with `cmd` 0: only it hears from now on. A second start changes
  // nothing; the last stop does.
  OrvResp resp2;
  ASSERT_EQ(Report(other_.get(), 0, &answer, &resp2), kOrvErrNone);
  const uint32_t b = Start(20'000'000);
  const uint32_t c = Start(10'000'000);
  Stop(b);
  Settle();
  EXPECT_EQ(second.Take(), (Events{{handle, kActive}}));
  // The answer while sampling says so.
  OrvResp resp3;
  ASSERT_EQ(Report(other_.get(), 0, &answer, &resp3), kOrvErrNone);
  EXPECT_EQ(static_cast<uint32_t>(answer->state()), kActive);
  Stop(c);
  Settle();
  EXPECT_EQ(second.Take(), (Events{{handle, kInactive}}));
  EXPECT_TRUE(first.Take().empty());
}

TEST_F(SensorActiveStateTest, CmdOneIsAnsweredAndStopsTheEventsAndNoPayloadKeepsTheSubscription) {
  StateEvents events(client_);
  const uint32_t handle = sensor_->handle();
  OrvResp resp;
  const OrvMsgSensorActiveState* answer = nullptr;
  ASSERT_EQ(Report(client_.get(), 0, &answer, &resp), kOrvErrNone);

  // No payload: 5 and the lines, and the subscription stands.
  for (bool malformed : {false, true}) {
    test::LogCapture log;
    OrvResp bad;
    OrvErr err = kOrvErrNone;
    if (malformed) {
      // Bytes whose root offset points far outside them.
      const uint8_t garbage[] = {0xF0, 0xFF, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
      OrvReq req;
      req.SetReqType(kOrvReqTypeReportSensorActiveStateChanges);
      req.SetHandle(handle);
      ASSERT_EQ(req.SetData(garbage, sizeof(garbage)), kOrvErrNone);
      err = client_->SendSyncRequest(&req, &bad, 10'000'000'000);
      err = err != kOrvErrNone ? err : bad.Err();
    } else {
      err = Report(client_.get(), 0, &answer, &bad, false);
    }
    EXPECT_EQ(err, kOrvErrMsg) << malformed;
    EXPECT_TRUE(log.Contains(malformed ? "Malformed ORV message." : "No ORV message data.")) << malformed;
    EXPECT_TRUE(log.Contains("FAKE: Failed getting req data.")) << malformed;
  }
  const uint32_t id = Start(20'000'000);
  Settle();
  using Events = std::vector<StateEvents::Event>;
  EXPECT_EQ(events.Take(), (Events{{handle, kActive}}));

  // `cmd` 1: answered with the state like a subscription, and nothing more comes.
  OrvResp stop;
  ASSERT_EQ(Report(client_.get(), 1, &answer, &stop), kOrvErrNone);
  EXPECT_EQ(answer->handle(), handle);
  EXPECT_EQ(static_cast<uint32_t>(answer->state()), kActive);
  Stop(id);
  Settle();
  EXPECT_TRUE(events.Take().empty());
}

}  // namespace
}  // namespace orv
