// The voice-call proximity service in the hosted framework: registered with the device-manager
// list, fed by fake input sensors whose samples the tests push, read by a client over the
// stand-in channels (a simulated co-processor's peer in this process) or through the loopback.
#include "virtual/imu_prox_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/orv_device_list.h"
#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_msg_event.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"
#include "tests/virtual/imu_prox_motion.h"
#include "tests/virtual/virtual_sensor_test.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;
using Sm = ImuProxStateMachine;

constexpr uint64_t kMs = 1'000'000;
constexpr char kNode[] = "/vsc/fusion_prox_voice_call";

using test::RemoteReports;

// A batch of one input's samples, made by the test, for the service's sample callback.
class StandInReport : public OrvSensorSampleReport {
 public:
  StandInReport(uint32_t sampling_id, std::vector<OrvSampleEvent> samples)
      : sampling_id_(sampling_id), samples_(std::move(samples)) {}
  uint32_t GetClientId() const override { return ImuProxMgrInst::kClientId; }
  uint32_t GetSamplingId() const override { return sampling_id_; }
  OrvSensorType GetSensorType() const override { return 0; }
  int GetSampleCount() const override { return static_cast<int>(samples_.size()); }
  OrvErr GetSample(int index, OrvSampleEvent* event) const override {
    if (index < 0 || index >= GetSampleCount()) return kOrvErrOutOfRange;
    *event = samples_[static_cast<size_t>(index)];
    return kOrvErrNone;
  }
  OrvErr GetSampleTime(int index, uint64_t& time_ns) const override {
    if (index < 0 || index >= GetSampleCount()) return kOrvErrOutOfRange;
    time_ns = samples_[static_cast<size_t>(index)].timestamp_ns;
    return kOrvErrNone;
  }

 private:
  const uint32_t sampling_id_;
  const std::vector<OrvSampleEvent> samples_;
};

class ImuProxTest : public test::SensorTest {
 protected:
  static constexpr char kChannel[] = "orv_imup";

  void SetUp() override {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&ImuProxMgr::Init, &ImuProxMgr::Deinit));
    test::SensorTest::SetUp();
    t_ = OrvGetCurrentTimeNs();
  }
  void TearDown() override {
    reports_.reset();
    remote_ = nullptr;
    host_client_.reset();
    if (peer_) {
      peer_->Deinit();
      peer_ = nullptr;
    }
    for (auto* fake : {&accel_, &gyro_, &grav_, &alsp_}) {
      if (*fake) (*fake)->Deinit();
      *fake = nullptr;
    }
    test::SensorTest::TearDown();
  }

  // Loads the board (`node` holds the settings under the service's node; null: no node), lets
  // start-up run to its end, and finds the service running.
  void Boot(const char* node) {
    std::string script;
    if (node != nullptr) {
      script = std::string("+") + kNode + "\n" + node + "\n";
    }
    script += "+/\nloaded=1\n";
    LoadScript(script.c_str());
    WaitStartupDone();
    ASSERT_NE(ImuProxMgr::inst_, nullptr);
  }
  // The inputs, listed as a board's drivers would list them: accelerometer and gyroscope at
  // 10 ms, gravity at 20 ms (when `gravity`), the fusion information with `alsp_values` values.
  void AddInputs(bool gravity = true, uint32_t alsp_values = 8) {
    accel_ = AddInput({kOrvSensorTypeAccelerometer, 0, 3, 10 * kMs});
    gyro_ = AddInput({kOrvSensorTypeGyroscope, 0, 3, 10 * kMs});
    if (gravity) grav_ = AddInput({kOrvSensorTypeGravity, 0, 3, 20 * kMs});
    alsp_ = AddInput({kOrvSensorTypeLightProximityFusionInfo, 0, alsp_values, 5 * kMs});
  }
  refcount::reffed_ptr<Fake> AddInput(Fake::Config config) {
    return AddFake(nullptr, refcount::reffed_ptr<Fake>(new Fake(config), refcount::kAdoptRef));
  }

  // Runs `fn` on the service's worker.
  void OnService(const std::function<void(ImuProxMgrInst&)>& fn) {
    ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] { fn(*ImuProxMgr::inst_); }));
  }
  uint32_t InputId(ImuProxSensorType type) {
    uint32_t id = 0;
    OnService([&](ImuProxMgrInst& s) {
      const LocalSensorClient::Subscription* sub = s.subscription(type);
      id = sub != nullptr ? sub->sampling_id() : 0;
    });
    return id;
  }
  // Until the inputs of the mode run.
  void WaitInputs(bool optical_only) {
    for (int type = optical_only ? kImuProxAlsp : 0; type < kImuProxInputCount; type++) {
      ASSERT_TRUE(test::WaitUntil([&] { return InputId(static_cast<ImuProxSensorType>(type)) != 0; })) << type;
    }
    // A continuous stream takes the samples stamped from its start on.
    t_ = OrvGetCurrentTimeNs();
  }
  // Pushes the samples and returns once the service has handled them.
  void Feed(Fake* input, const std::vector<OrvSampleEvent>& samples) {
    ASSERT_TRUE(input->Push(samples));
    // The FIFO's delivery, then the service's callback.
    ASSERT_TRUE(test::RunOnWorker(input->sampling_worker(), [] {}));
    ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
  }
  // An optical decision from the fusion information: value 0 is 0.0 near, 5.0 far.
  void Optical(bool near, uint64_t at_ns) {
    Feed(alsp_.get(), {alsp_->Sample(at_ns, {near ? 0.0f : 5.0f, 200, 3, 40, 0, 6, 7, 8})});
  }
  void Gravity(float z, uint64_t at_ns) {
    Feed(grav_.get(), {grav_->Sample(at_ns, {0.0f, std::sqrt(96.23611f - z * z), z})});
  }
  // The IMU steps 10 ms apart from `t_`, until the service classifies (when `until_classified`).
  void Motion(const std::vector<test::ImuStep>& steps, bool until_classified = true) {
    for (const test::ImuStep& step : steps) {
      t_ += 10 * kMs;
      const float* a = integrator_.Next(step);
      Feed(accel_.get(), {accel_->Sample(t_, {a[0], a[1], a[2]})});
      Feed(gyro_.get(), {gyro_->Sample(t_, {step.gyro[0], step.gyro[1], step.gyro[2]})});
      uint64_t predicted = 0;
      OnService([&](ImuProxMgrInst& s) { predicted = s.fusion().detector().prediction_time_ns(); });
      if (until_classified && predicted == t_) return;
    }
    EXPECT_FALSE(until_classified) << "not classified";
  }

  // A client over the stand-in channels of a simulated co-processor in this process.
  void ConnectRemote() {
    host_client_ = std::make_unique<test::SimHostClient>();
    ASSERT_EQ(OrvSimChannelPeer::Create(host_client_->dev_dir().c_str(), kChannel, &peer_), kOrvErrNone);
    host_client_->Connect(kChannel);
    remote_ = host_client_->client();
    reports_ = std::make_unique<RemoteReports>(remote_);
  }
  // Starts the service's sensor for `client` on change; its sampling id, or 0 with `*err`.
  uint32_t Start(OrvTransportClient* client, OrvErr* err = nullptr) {
    const uint32_t handle = RemoteSensorHandle(client, ImuProxSensor::kType);
    EXPECT_NE(handle, 0u);
    return test::StartOn(client, handle, kOrvSensorReportingModeOnChange, 10 * kMs, err);
  }
  std::vector<OrvSampleEvent> Received(uint32_t sampling_id, size_t n) {
    return test::ReceivedOf(reports_.get(), sampling_id, n);
  }
  // Nothing the sample path dropped on the way: in the inputs' FIFOs and in the service's own.
  void ExpectNothingDropped() {
    std::vector<OrvSensor*> sensors = {accel_.get(), gyro_.get(), grav_.get(), alsp_.get()};
    OnService([&](ImuProxMgrInst& s) { sensors.push_back(s.sensor()); });
    for (OrvSensor* sensor : sensors) {
      if (sensor == nullptr) continue;
      ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [sensor] {
        if (sensor->sample_fifo() != nullptr) {
          EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u) << sensor->name();
        }
      }));
    }
  }
  static refcount::reffed_ptr<OrvRegistryNode> ServiceNode() { return Node(kNode); }
  // Sets a property of the service's node and returns once the service has read it (and a
  // removal it made has come back).
  void Write(const char* name, const char* value) {
    refcount::reffed_ptr<OrvRegistryNode> node = ServiceNode();
    ASSERT_TRUE(node);
    ASSERT_EQ(node->SetProp(name, value, true), kOrvErrNone);
    for (int i = 0; i < 2; i++) ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
  }

  refcount::reffed_ptr<Fake> accel_, gyro_, grav_, alsp_;
  test::AccelIntegrator integrator_;
  uint64_t t_ = 0;
  std::unique_ptr<test::SimHostClient> host_client_;
  refcount::reffed_ptr<OrvSimChannelPeer> peer_;
  refcount::reffed_ptr<OrvTransportClient> remote_;
  std::unique_ptr<RemoteReports> reports_;
};

TEST_F(ImuProxTest, ModeOneReportsTheOpticalDecisionOnlyWhenItFlips) {
  Boot("mode=1");
  AddInputs(/*gravity=*/false);
  ConnectRemote();
  const uint32_t stream = Start(remote_.get());
  ASSERT_NE(stream, 0u);
  WaitInputs(/*optical_only=*/true);
  // Only the fusion information runs, at its own rate.
  EXPECT_EQ(alsp_->StartedPeriods(), std::vector<int64_t>{5 * kMs});
  EXPECT_TRUE(accel_->StartedPeriods().empty());
  OnService([](ImuProxMgrInst& s) { EXPECT_EQ(s.subscription(kImuProxAccel), nullptr); });

  const float decisions[] = {5, 5, 0, 0, 0, 5, 0};
  for (int i = 0; i < 7; i++) {
    Feed(alsp_.get(), {alsp_->Sample(t_ + static_cast<uint64_t>(i) * 10 * kMs, {decisions[i], 11, 12, 13, 14, 15, 16, 17})});
  }
  const std::vector<OrvSampleEvent> got = Received(stream, 4);
  ASSERT_EQ(got.size(), 4u);
  const float expected[] = {5, 0, 5, 0};
  const uint64_t at[] = {0, 2, 5, 6};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].value_count, ImuProxSensor::kValueCount);
    EXPECT_EQ(got[i].values[0], expected[i]);
    // Each with its own sample's time; the inputs' values in the diagnostics.
    EXPECT_EQ(got[i].timestamp_ns, t_ + at[i] * 10 * kMs);
    EXPECT_EQ(got[i].values[1], expected[i]);
    EXPECT_EQ(std::vector<float>(got[i].values + 3, got[i].values + 9), (std::vector<float>{13, 11, 12, 14, 15, 16}));
    EXPECT_EQ(got[i].accuracy, 4u);
  }
  ExpectNothingDropped();
}

TEST_F(ImuProxTest, AFusionSampleOfSevenValuesChangesNothing) {
  Boot(nullptr);
  AddInputs(true, /*alsp_values=*/7);
  ConnectRemote();
  ASSERT_NE(Start(remote_.get()), 0u);
  WaitInputs(false);
  Gravity(2.0f, t_);
  test::LogCapture log;
  Feed(alsp_.get(), {alsp_->Sample(t_ + 10 * kMs, {0, 1, 2, 3, 4, 5, 6})});
  EXPECT_EQ(log.Count("IMUP:Invalid sized (7) ALSP sample!"), 1);
  OnService([](ImuProxMgrInst& s) {
    const float* v = s.sensor()->values();
    EXPECT_EQ(std::vector<float>(v, v + 10), (std::vector<float>{5, 5, 5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.fusion().state_machine().prox_state(), Sm::kFar);
    EXPECT_EQ(s.fusion().state_machine().last_optical_event(), kImuProxNoOpticalEvent);
    EXPECT_EQ(s.fusion().store().alsp().count(), 0u);
    EXPECT_FALSE(s.sensor()->has_last_sample());
  });
}

TEST_F(ImuProxTest, SettingsAreReadAtStartUpAndOnEveryChange) {
  {
    test::LogCapture log;
    Boot("mode=2\nto_ear_thresh_angle=45\ndebug_log_ctrl=0x21");
    EXPECT_EQ(log.Count("IMUP:State Machine Version:1.1"), 1);
    EXPECT_EQ(log.Count("IMUP:mode: 2"), 1);
    EXPECT_EQ(log.Count("IMUP:to_ear_thresh_angle: 45"), 1);
    EXPECT_EQ(log.Count("IMUP:debug_log_ctrl_: 0x21"), 1);
  }
  struct Case {
    const char* name;
    const char* value;
    std::vector<const char*> lines;
    std::function<void(ImuProxMgrInst&)> check;
  };
  const Case kCases[] = {
      {"interactive_thresh_angles", "60 40", {"IMUP:interactive_thresh_angles: 60/60 deg", "IMUP:mode: 2"},
       [](ImuProxMgrInst& s) {
         EXPECT_EQ(s.fusion().orientation().interactive_enter_gz(), s.fusion().orientation().interactive_exit_gz());
       }},
      {"interactive_thresh_angles", "-5 100", {"IMUP:interactive-thres: enter@9.81/0 exit@0.00/90!",
                                                "IMUP:interactive_thresh_angles: 0/90 deg"}, nullptr},
      {"interactive_thresh_angles", "30", {"IMUP:Failed to read 'interactive_thresh_angles' (15)"}, nullptr},
      {"mode", "3", {"IMUP:Invalid mode:3", "IMUP:mode: 2", "IMUP:mode: 2"},
       [](ImuProxMgrInst& s) { EXPECT_EQ(s.mode(), 2); }},
      {"mode", "0x1", {"IMUP:mode: 1", "IMUP:mode: 1"}, [](ImuProxMgrInst& s) { EXPECT_EQ(s.mode(), 1); }},
      {"mode", "256", {"IMUP:Failed to read 'mode' (3)"}, [](ImuProxMgrInst& s) { EXPECT_EQ(s.mode(), 1); }},
      {"to_ear_thresh_angle", "120", {"IMUP:to_ear_z_thresh:0.00 (90 deg)!", "IMUP:to_ear_thresh_angle: 90"}, nullptr},
      {"from_ear_delta_thresh_angle", "45", {"IMUP:from_ear_delta_angle:45 deg!", "IMUP:from_ear_delta_thresh_angle: 45"},
       nullptr},
      {"interactive_false_far_timeout_ms", "2500",
       {"IMUP:interactive_false_far_timeout:2500 ms!", "IMUP:interactive_false_far_timeout: 2500 ms"},
       [](ImuProxMgrInst& s) { EXPECT_EQ(s.fusion().state_machine().false_far_timeout_ns(), 2'500'000'000u); }},
      {"debug_log_ctrl", "0x3f", {"IMUP:debug_log_ctrl_: 0x3f", "IMUP:debug_log_ctrl_: 0x3f"},
       [](ImuProxMgrInst& s) { EXPECT_EQ(s.debug_log_ctrl(), 0x3fu); }},
      // The injections are taken once and removed, whatever their value.
      {"inject_gesture_event", "0", {"IMUP:Invalid injection gesture-event:0"},
       [](ImuProxMgrInst& s) { EXPECT_EQ(s.pending_gesture_event(), kImuProxNoEvent); }},
      {"inject_prox_event", "7", {"IMUP:Invalid injection prox-event:7"},
       [](ImuProxMgrInst& s) { EXPECT_EQ(s.pending_optical_event(), kImuProxNoOpticalEvent); }},
      {"inject_gesture_event", "2", {}, [](ImuProxMgrInst& s) { EXPECT_EQ(s.pending_gesture_event(), 2); }},
      {"inject_prox_event", "0", {}, [](ImuProxMgrInst& s) { EXPECT_EQ(s.pending_optical_event(), 0); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    test::LogCapture log;
    Write(c.name, c.value);
    // A change of a setting prints the mode and debug lines again.
    for (const char* line : c.lines) {
      EXPECT_EQ(log.Count(line), std::count(c.lines.begin(), c.lines.end(), std::string(line))) << line;
    }
    if (c.check) OnService(c.check);
    OrvRegistryPropValue v;
    const bool injection = std::string(c.name).rfind("inject_", 0) == 0;
    EXPECT_EQ(ServiceNode()->GetPropValue(c.name, &v), injection ? kOrvErrNotFound : kOrvErrNone);
  }
}

TEST_F(ImuProxTest, WithoutItsNodeTheServiceRunsOnTheDefaults) {
  test::LogCapture log;
  Boot(nullptr);
  EXPECT_EQ(log.Count("IMUP:No registry path /vsc/fusion_prox_voice_call found"), 1);
  EXPECT_EQ(log.Count("IMUP:interactive-thres: enter@6.94/45 exit@6.31/50!"), 1);
  EXPECT_EQ(log.Count("IMUP:to_ear_z_thresh:4.91 (60 deg)!"), 1);
  OnService([](ImuProxMgrInst& s) {
    EXPECT_EQ(s.mode(), 0);
    EXPECT_EQ(s.debug_log_ctrl(), 35u);
    EXPECT_EQ(s.fusion().state_machine().false_far_timeout_ns(), 1'000'000'000u);
  });
  // Listed as the sensor it is.
  EXPECT_NE(RemoteSensorHandle(client_.get(), ImuProxSensor::kType), 0u);
  OnService([](ImuProxMgrInst& s) {
    const ImuProxSensor* sensor = s.sensor();
    EXPECT_STREQ(sensor->name(), "Proximity(Voice Calls) Sensor");
    EXPECT_STREQ(sensor->vendor(), "Brenta");
    EXPECT_EQ(sensor->max_range(), 1'000'000.0f);
    EXPECT_EQ(sensor->resolution(), 1.0f);
    EXPECT_EQ(sensor->min_delay_ns(), 10'000'000);
    EXPECT_EQ(sensor->max_delay_ns(), 1'000'000'000);
    EXPECT_EQ(sensor->GetDataVectorSize(), 11u);
  });
}

TEST_F(ImuProxTest, WithoutGravityOnlyModeOneStarts) {
  Boot("mode=0");
  AddInputs(/*gravity=*/false);
  struct Case {
    const char* mode;
    OrvErr err;
  };
  for (const Case& c : {Case{"0", kOrvErrNotReady}, Case{"2", kOrvErrNotReady}, Case{"1", kOrvErrNone}}) {
    SCOPED_TRACE(c.mode);
    Write("mode", c.mode);
    test::LogCapture log;
    OrvErr err = kOrvErrNone;
    const uint32_t stream = Start(client_.get(), &err);
    EXPECT_EQ(err, c.err);
    if (c.err != kOrvErrNone) {
      EXPECT_EQ(log.Count("IMUP:Failed to add subscription on Grav sensor"), 1);
      EXPECT_EQ(log.Count("IMUP:Cannot start, missing subscription!"), 1);
      EXPECT_EQ(log.Count("IMUP:Cannot start IMU-Assisted Prox service, err:12."), 1);
    } else {
      EXPECT_NE(stream, 0u);
    }
  }
  WaitInputs(true);
  // Found once by the refused starts, the motion inputs stay idle in mode 1.
  EXPECT_TRUE(accel_->StartedPeriods().empty());
  OnService([](ImuProxMgrInst& s) {
    EXPECT_GE(s.input(kImuProxAccel).index, 0);
    EXPECT_EQ(s.subscription(kImuProxAccel), nullptr);
  });
}

TEST_F(ImuProxTest, InputsStartAtTheirPeriodsAndStopWithTheLastClient) {
  Boot(nullptr);
  AddInputs();
  const uint32_t first = Start(client_.get());
  ASSERT_NE(first, 0u);
  WaitInputs(false);
  EXPECT_EQ(accel_->StartedPeriods(), std::vector<int64_t>{10 * kMs});
  EXPECT_EQ(gyro_->StartedPeriods(), std::vector<int64_t>{10 * kMs});
  EXPECT_EQ(grav_->StartedPeriods(), std::vector<int64_t>{20 * kMs});
  // A second client changes nothing.
  refcount::reffed_ptr<OrvTransportClient> second;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&second, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(second->Connect(), kOrvErrNone);
  const uint32_t other = Start(second.get());
  ASSERT_NE(other, 0u);
  const uint32_t handle = RemoteSensorHandle(client_.get(), ImuProxSensor::kType);
  auto stop = [&](OrvTransportClient* c, uint32_t id) {
    OrvStopSamplingReq req;
    req.sampling_id = id;
    req.SetHandle(handle);
    OrvResp resp;
    EXPECT_EQ(c->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
    EXPECT_EQ(resp.Err(), kOrvErrNone);
  };
  stop(second.get(), other);
  second->Disconnect();
  ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
  EXPECT_EQ(accel_->StartedPeriods().size(), 1u);
  EXPECT_TRUE(accel_->running());
  stop(client_.get(), first);
  ASSERT_TRUE(test::WaitUntil([&] {
    return !accel_->running() && !gyro_->running() && !grav_->running() && !alsp_->running();
  }));
  // Started again on the same subscriptions.
  test::LogCapture log;
  ASSERT_NE(Start(client_.get()), 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return accel_->StartedPeriods().size() == 2; }));
  EXPECT_EQ(log.CountContaining("IMUP:Subscribed to "), 0);
  EXPECT_EQ(log.Count("IMUP:Started Accl sensor!"), 1);
}

TEST_F(ImuProxTest, InjectedOpticalFarWhileNearIsReportedAtTheCurrentTime) {
  Boot("mode=0");
  AddInputs();
  ConnectRemote();
  const uint32_t stream = Start(remote_.get());
  ASSERT_NE(stream, 0u);
  WaitInputs(false);
  Gravity(2.0f, t_);
  Optical(true, t_ + 10 * kMs);
  ASSERT_EQ(Received(stream, 1).back().values[0], 0.0f);

  Write("inject_prox_event", "5");
  OrvRegistryPropValue v;
  EXPECT_EQ(ServiceNode()->GetPropValue("inject_prox_event", &v), kOrvErrNotFound);
  const uint64_t before = OrvGetCurrentTimeNs();
  // A still sample moves nothing, so the injection is taken.
  Motion({test::ImuStep{}}, false);
  const std::vector<OrvSampleEvent> got = Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].values[0], 5.0f);
  EXPECT_EQ(got[1].values[2], 5.0f);  // Other, Far
  EXPECT_GE(got[1].timestamp_ns, before);
  OnService([](ImuProxMgrInst& s) {
    EXPECT_EQ(s.fusion().state_machine().prox_state(), Sm::kFar);
    EXPECT_EQ(s.pending_optical_event(), kImuProxNoOpticalEvent);
  });
  ExpectNothingDropped();
}

// A burst pushed as fast as the test can, without waiting for the service between samples,
// reaches it whole and in order: it is classified as the same burst fed sample by sample is.
TEST_F(ImuProxTest, ABurstPushedAtOnceReachesTheServiceWhole) {
  Boot(nullptr);
  AddInputs();
  ASSERT_NE(Start(client_.get()), 0u);
  WaitInputs(false);
  OnService([](ImuProxMgrInst& s) { s.fusion().detector().SetModels(&test::kGestureModel, &test::kGestureModel); });
  Gravity(2.0f, t_);
  const std::vector<test::ImuStep> burst = test::Burst(+1.0f);
  for (const test::ImuStep& step : burst) {
    t_ += 10 * kMs;
    const float* a = integrator_.Next(step);
    ASSERT_TRUE(accel_->Push(t_, {a[0], a[1], a[2]}));
    ASSERT_TRUE(gyro_->Push(t_, {step.gyro[0], step.gyro[1], step.gyro[2]}));
  }
  const uint64_t last = t_;
  // Every sample handled: the gyro ring (emptied at the classification) ends with the last one.
  ASSERT_TRUE(test::WaitUntil([&] {
    bool done = false;
    OnService([&](ImuProxMgrInst& s) {
      const ImuProxCircularBuffer& gyro = s.fusion().store().gyro();
      done = !gyro.empty() && gyro.newest_timestamp_ns() == last;
    });
    return done;
  }));
  OnService([&](ImuProxMgrInst& s) {
    EXPECT_EQ(s.fusion().state_machine().gesture_state(), Sm::kOnEar);
    // Stored after the classification emptied the rings: the samples that followed it, none
    // missing. The accelerometer and gyroscope streams reach the service each in its own order, so
    // a gyroscope sample or two may already have passed the accelerometer sample that classified.
    const uint64_t classified = s.fusion().detector().prediction_time_ns();
    const ImuProxCircularBuffer& gyro = s.fusion().store().gyro();
    ASSERT_FALSE(gyro.empty());
    EXPECT_GT(gyro.timestamp_ns(0), classified);
    EXPECT_EQ(gyro.count(), (last - gyro.timestamp_ns(0)) / (10 * kMs) + 1);
  });
  ExpectNothingDropped();
}

// What a client hears of the fused decision over a to-ear and a from-ear gesture, with the
// ensemble that classifies the synthetic bursts: the distance (value 0), gesture state x 10 +
// proximity state (value 2) and the packed probabilities of the last prediction (value 9).
struct Reported {
  float distance;
  float state;
  float probabilities;
};

class ImuProxGestureTest : public ImuProxTest {
 protected:
  void Run(const char* mode, const std::vector<Reported>& expected) {
    Boot(mode);
    AddInputs();
    ConnectRemote();
    OnService([](ImuProxMgrInst& s) { s.fusion().detector().SetModels(&test::kGestureModel, &test::kGestureModel); });
    const uint32_t stream = Start(remote_.get());
    ASSERT_NE(stream, 0u);
    WaitInputs(false);
    Gravity(2.0f, t_);
    Optical(true, t_ + 5 * kMs);
    Motion(test::Burst(+1.0f));
    OnService([](ImuProxMgrInst& s) { EXPECT_EQ(s.fusion().state_machine().gesture_state(), Sm::kOnEar); });
    Optical(false, t_ + 5 * kMs);
    OnService([](ImuProxMgrInst& s) { EXPECT_EQ(s.fusion().state_machine().prox_state(), Sm::kFarNear); });
    Motion(test::Burst(-1.0f));
    OnService([](ImuProxMgrInst& s) { EXPECT_EQ(s.fusion().state_machine().gesture_state(), Sm::kOther); });
    const std::vector<OrvSampleEvent> got = Received(stream, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].values[0], expected[i].distance);
      EXPECT_EQ(got[i].values[2], expected[i].state);
      EXPECT_EQ(got[i].values[9], expected[i].probabilities);
      EXPECT_EQ(got[i].values[1], expected[i].distance);  // the optical decision of the moment
      EXPECT_EQ(got[i].values[10], 2.0f);                 // gravity z
    }
    ExpectNothingDropped();
  }
};

// p = (0.1065, 0.1065, 0.7870) for the from-ear gesture: 10, 10 and 78 packed.
TEST_F(ImuProxGestureTest, ModeZeroReportsTheFusedDistance) {
  Run("mode=0", {{0.0f, 0, 0}, {5.0f, 5, 101078}});
}

// At the ear an optical far is reported as it is, with OnEar-FarNear (16) and the to-ear
// prediction p = (0.1065, 0.7870, 0.1065).
TEST_F(ImuProxGestureTest, ModeTwoReportsTheOpticalDistanceWithTheFusedDiagnostics) {
  Run("mode=2", {{0.0f, 0, 0}, {5.0f, 16, 107810}});
}

// The service's own handling of each sample: its inputs started as its sensor's start starts them,
// and no client on its output, whose delivery belongs to the sample path.
TEST_F(ImuProxTest, NothingIsAllocatedPerSample) {
  Boot(nullptr);
  AddInputs();
  OnService([](ImuProxMgrInst& s) { EXPECT_EQ(s.StartService(), kOrvErrNone); });
  WaitInputs(false);
  uint32_t ids[kImuProxInputCount] = {};
  for (int type = 0; type < kImuProxInputCount; type++) ids[type] = InputId(static_cast<ImuProxSensorType>(type));
  const std::vector<test::ImuStep> burst = test::Burst(+1.0f);
  bool none = false;
  OnService([&](ImuProxMgrInst& s) {
    s.fusion().detector().SetModels(&test::kGestureModel, &test::kGestureModel);
    auto one = [&](ImuProxSensorType type, uint64_t at, std::initializer_list<float> values) {
      OrvSampleEvent e{};
      uint32_t n = 0;
      for (float v : values) e.values[n++] = v;
      e.value_count = n;
      e.timestamp_ns = at;
      StandInReport report(ids[type], {e});
      s.HandleEvent(type, &report);
    };
    compat::FailAllocAfter(0);
    one(kImuProxGravity, t_, {0.0f, 9.6f, 2.0f});
    one(kImuProxAlsp, t_ + 1, {0, 1, 2, 3, 4, 5, 6, 7});
    test::AccelIntegrator accel;
    for (const test::ImuStep& step : burst) {
      t_ += 10 * kMs;
      const float* a = accel.Next(step);
      one(kImuProxAccel, t_, {a[0], a[1], a[2]});
      one(kImuProxGyro, t_, {step.gyro[0], step.gyro[1], step.gyro[2]});
    }
    one(kImuProxAlsp, t_ + 1, {5, 1, 2, 3, 4, 5, 6, 7});
    none = compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    EXPECT_EQ(s.fusion().state_machine().gesture_state(), Sm::kOnEar);
    EXPECT_EQ(s.fusion().state_machine().prox_state(), Sm::kFarNear);
  });
  EXPECT_TRUE(none);
}

TEST_F(ImuProxTest, ASecondInitKeepsTheFirstAndAFailedInitUndoesItself) {
  Boot(nullptr);
  ImuProxMgrInst* first = ImuProxMgr::inst_;
  EXPECT_EQ(ImuProxMgr::Init(), kOrvErrExists);
  EXPECT_EQ(ImuProxMgr::inst_, first);
  ImuProxMgr::Deinit();
  EXPECT_EQ(ImuProxMgr::inst_, nullptr);
  EXPECT_EQ(RemoteSensorHandle(client_.get(), ImuProxSensor::kType), 0u);

  long failures = test::SweepAllocFailures(
      [] {
        OrvErr err = ImuProxMgr::Init();
        EXPECT_EQ(ImuProxMgr::inst_ != nullptr, err == kOrvErrNone);
        return err;
      },
      [&](long n, OrvErr err, const test::LogCapture& log) {
        EXPECT_NE(err, kOrvErrNone) << n;
        // Nothing left behind: no sensor listed.
        EXPECT_EQ(OrvSensorMgr::inst_->GetSensorServerHandle(ImuProxSensor::kType, 0), 0u) << n;
      });
  EXPECT_GT(failures, 3);
  EXPECT_NE(ImuProxMgr::inst_, nullptr);
  EXPECT_NE(RemoteSensorHandle(client_.get(), ImuProxSensor::kType), 0u);
}

}  // namespace
}  // namespace orv
