// What the virtual sensor tests share: the samples a client receives over its transport, and a
// fixture on SensorTest that lists fake inputs, starts sensors for a client and waits for what it
// receives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "bus/orv_device_list.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"
#include "virtual/fusion_mag_sensor.h"
#include "virtual/motion_state_sensor.h"
#include "virtual/ultrasound_prox_sensor.h"
#include "virtual/virtual_alsp_sensor.h"

namespace orv::test {

// Every sample of the compact reports a client receives over its transport, by sampling id.
class RemoteReports {
 public:
  explicit RemoteReports(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~RemoteReports() { client_->msg_received_event_type()->RemoveListener(listener_); }
  RemoteReports(const RemoteReports&) = delete;
  RemoteReports& operator=(const RemoteReports&) = delete;

  std::vector<OrvSampleEvent> Of(uint32_t sampling_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OrvSampleEvent> out;
    for (const auto& [id, e] : samples_) {
      if (id == sampling_id) out.push_back(e);
    }
    return out;
  }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    auto* self = static_cast<RemoteReports*>(ctx);
    refcount::reffed_ptr<OrvSensorSampleReport> report =
        CreateSensorSampleReport(static_cast<OrvTransportMsgEvent*>(event));
    if (!report) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      self->samples_.emplace_back(report->GetSamplingId(), e);
    }
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, OrvSampleEvent>> samples_;
};

// Holds a worker from construction until Open (or the end of its scope): what is posted to it
// meanwhile waits in its queue, in order.
class WorkerGate {
 public:
  explicit WorkerGate(OrvWorker* worker) {
    EXPECT_EQ(worker->Enqueue(&Hold, this), kOrvErrNone);
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; }));
  }
  ~WorkerGate() { Open(); }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  void Open() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
    // The worker may not run on past the gate after this object is gone.
    cv_.wait(lock, [&] { return released_; });
  }

 private:
  static void Hold(void* gate) {
    auto* self = static_cast<WorkerGate*>(gate);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->held_ = true;
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return self->open_; });
    self->released_ = true;
    self->cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
  bool released_ = false;
};

// Requests the server has handed to its worker so far; any thread.
inline uint64_t RequestsQueued(OrvServer* server) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(server->stat().req_count)).load();
}

// Starts the sensor at `handle` for `client`; its sampling id, or 0 with `*err` (without `err`
// a failure fails the test).
inline uint32_t StartOn(OrvTransportClient* client, uint32_t handle, uint32_t mode, int64_t period_ns,
                        OrvErr* err = nullptr) {
  OrvStartSamplingReq req;
  req.reporting_mode = mode;
  req.period_ns = period_ns;
  req.SetHandle(handle);
  OrvResp resp;
  OrvErr sent = client->SendSyncRequest(&req, &resp, 10'000'000'000);
  // An error answer comes back as the send's result.
  if (sent == kOrvErrNone) sent = resp.Err();
  if (err != nullptr) {
    *err = sent;
  } else {
    EXPECT_EQ(sent, kOrvErrNone);
  }
  const OrvMsgStartSamplingResp* started = nullptr;
  return sent == kOrvErrNone && OrvRespGetMsg(&resp, &started) == kOrvErrNone ? started->sampling_id() : 0;
}

// Stops that stream of `client`; the answer's error.
inline OrvErr StopOn(OrvTransportClient* client, uint32_t handle, uint32_t sampling_id) {
  OrvStopSamplingReq req;
  req.sampling_id = sampling_id;
  req.SetHandle(handle);
  OrvResp resp;
  OrvErr sent = client->SendSyncRequest(&req, &resp, 10'000'000'000);
  return sent == kOrvErrNone ? resp.Err() : sent;
}

// Until `reports` holds `n` samples of the stream, which come in order, each once.
inline std::vector<OrvSampleEvent> ReceivedOf(RemoteReports* reports, uint32_t sampling_id, size_t n) {
  EXPECT_TRUE(WaitUntil([&] { return reports->Of(sampling_id).size() >= n; })) << n;
  std::vector<OrvSampleEvent> got = reports->Of(sampling_id);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
  }
  return got;
}

// The framework up with the test's loopback client listening for samples. Inputs are fakes,
// listed before the registry loads (as a board's drivers are by "Physical Devices Ready").
class VirtualSensorTest : public SensorTest {
 protected:
  static constexpr uint64_t kMs = 1'000'000;

  void SetUp() override {
    SensorTest::SetUp();
    reports_ = std::make_unique<RemoteReports>(client_);
  }
  void TearDown() override {
    remote_reports_.reset();
    remote_ = nullptr;
    host_client_.reset();
    if (peer_) {
      peer_->Deinit();
      peer_ = nullptr;
    }
    reports_.reset();
    for (refcount::reffed_ptr<OrvFakeSensor>& fake : fakes_) {
      fake->Deinit();
    }
    fakes_.clear();
    SensorTest::TearDown();
  }

  // The managers of the motion state, ultrasound, fused magnetometer and virtual light and
  // proximity sensors, in the order a board lists them.
  static void RegisterVirtualSensorMgrs() {
    ASSERT_TRUE(
        OrvDeviceList::RegisterDeviceMgr(nullptr, &MotionStateSensorMgr::Deinit, &MotionStateSensorMgr::Init));
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&UltrasoundProxSensorMgr::Init, &UltrasoundProxSensorMgr::Deinit));
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(nullptr, &FusionMagSensorMgr::Deinit, &FusionMagSensorMgr::Init));
    ASSERT_TRUE(
        OrvDeviceList::RegisterDeviceMgr(nullptr, &VirtualAlspSensorMgr::Deinit, &VirtualAlspSensorMgr::Init));
  }

  OrvFakeSensor* AddInput(const OrvFakeSensor::Config& config) {
    fakes_.push_back(AddFake(nullptr, refcount::reffed_ptr<OrvFakeSensor>(new OrvFakeSensor(config), refcount::kAdoptRef)));
    return fakes_.back().get();
  }
  // Loads `script` with the root's "loaded" and lets start-up run to its end.
  static void Boot(const std::string& script) {
    LoadScript((script + "\n+/\nloaded=1\n").c_str());
    WaitStartupDone();
  }

  // Starts the sensor at `handle` for the test's client; its sampling id, or 0 with `*err`.
  uint32_t Start(uint32_t handle, uint32_t mode, int64_t period_ns, OrvErr* err = nullptr) {
    return StartOn(client_.get(), handle, mode, period_ns, err);
  }
  OrvErr Stop(uint32_t handle, uint32_t sampling_id) { return StopOn(client_.get(), handle, sampling_id); }
  std::vector<OrvSampleEvent> Received(uint32_t sampling_id, size_t n) { return ReceivedOf(reports_.get(), sampling_id, n); }
  // Pushes the samples and returns once they went through the input's FIFO and the callbacks of
  // the virtual sensors fed by it (on the sampling and the server manager's workers).
  static void Feed(OrvFakeSensor* input, const std::vector<OrvSampleEvent>& samples) {
    ASSERT_TRUE(input->Push(samples));
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(RunOnWorker(input->sampling_worker(), [] {}));
      ASSERT_TRUE(RunOnWorker(OrvServerMgr::Worker().get(), [] {}));
    }
  }
  // Nothing the sample path dropped, in the fakes' FIFOs and those of `more`.
  void ExpectNothingDropped(std::vector<OrvSensor*> more = {}) {
    for (auto& fake : fakes_) more.push_back(fake.get());
    for (OrvSensor* sensor : more) {
      if (sensor == nullptr) continue;
      ASSERT_TRUE(RunOnWorker(sensor->sampling_worker(), [sensor] {
        if (sensor->sample_fifo() != nullptr) {
          EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u) << sensor->name();
        }
      }));
    }
  }
  // The local sensor, by type and priority.
  static refcount::reffed_ptr<OrvSensor> Find(OrvSensorType type, uint32_t priority) {
    refcount::reffed_ptr<OrvSensor> sensor;
    const uint32_t handle = OrvSensorMgr::inst_->GetSensorServerHandle(type, priority);
    if (handle != 0) {
      (void)OrvSensorMgr::inst_->FindSensor(handle, &sensor);
    }
    return sensor;
  }

  // A client over the stand-in channels of a simulated co-processor in this process, on
  // `channel` (a name of the test's own); what it receives goes to remote_reports_.
  void ConnectRemote(const char* channel) {
    host_client_ = std::make_unique<SimHostClient>();
    ASSERT_EQ(OrvSimChannelPeer::Create(host_client_->dev_dir().c_str(), channel, &peer_), kOrvErrNone);
    host_client_->Connect(channel);
    remote_ = host_client_->client();
    remote_reports_ = std::make_unique<RemoteReports>(remote_);
  }

  std::vector<refcount::reffed_ptr<OrvFakeSensor>> fakes_;
  std::unique_ptr<RemoteReports> reports_;
  std::unique_ptr<SimHostClient> host_client_;
  refcount::reffed_ptr<OrvSimChannelPeer> peer_;
  refcount::reffed_ptr<OrvTransportClient> remote_;
  std::unique_ptr<RemoteReports> remote_reports_;
};

}  // namespace orv::test
