// A client of sensors over the stand-in channels: the samples of every compact report a transport
// client receives, and a client connected to a simulated co-processor's channel peer in this
// process (the library the test runs), which starts and stops sensors by type.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Every sample of the compact reports a client receives over its transport, by sampling id. The
// callback on the client's receive path, the rest on the test's thread.
class RemoteReports {
 public:
  explicit RemoteReports(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~RemoteReports() { client_->msg_received_event_type()->RemoveListener(listener_); }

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

// A client over the stand-in channels of a channel peer that serves the framework of this process.
// Made after the library is up and dropped before it goes down, on the test's main thread.
class InProcessRemote {
 public:
  explicit InProcessRemote(const char* channel) {
    EXPECT_EQ(OrvSimChannelPeer::Create(host_.dev_dir().c_str(), channel, &peer_), kOrvErrNone);
    host_.Connect(channel);
    if (host_.client()) {
      reports_ = std::make_unique<RemoteReports>(host_.client());
    }
  }
  ~InProcessRemote() { reports_.reset(); }

  OrvTransportClient* client() const { return host_.client().get(); }
  // Starts the sensor of server handle `handle` (SensorTest::RemoteSensorHandle finds one) in
  // `mode` at `period_ns`: its sampling id, 0 when it did not start.
  uint32_t Start(uint32_t handle, int64_t period_ns, OrvSensorReportingMode mode = kOrvSensorReportingModeContinuous) {
    EXPECT_NE(handle, 0u);
    OrvStartSamplingReq req;
    req.reporting_mode = mode;
    req.period_ns = period_ns;
    req.SetHandle(handle);
    OrvResp resp;
    OrvErr err = client()->SendSyncRequest(&req, &resp, 10'000'000'000);
    EXPECT_EQ(err != kOrvErrNone ? err : resp.Err(), kOrvErrNone);
    const OrvMsgStartSamplingResp* started = nullptr;
    return err == kOrvErrNone && OrvRespGetMsg(&resp, &started) == kOrvErrNone ? started->sampling_id() : 0;
  }
  // Until `n` samples of the stream arrived (all that arrived are returned).
  std::vector<OrvSampleEvent> Received(uint32_t sampling_id, size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return reports_ && reports_->Of(sampling_id).size() >= n; })) << n;
    return reports_ ? reports_->Of(sampling_id) : std::vector<OrvSampleEvent>{};
  }

 private:
  SimHostClient host_;
  refcount::reffed_ptr<OrvSimChannelPeer> peer_;
  std::unique_ptr<RemoteReports> reports_;
};

}  // namespace orv::test
