// The samples of every compact sample report a client of orv-sim-host receives over the channels,
// by sampling id: what the drivers' tests against the host read.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "msg/orv_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_sample_report.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv::test {

// The listener on the client's received messages; the rest from the test thread.
class RemoteSamples {
 public:
  struct Sample {
    uint32_t sampling_id;
    uint64_t timestamp_ns;
    std::vector<float> values;
  };

  explicit RemoteSamples(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~RemoteSamples() { client_->msg_received_event_type()->RemoveListener(listener_); }

  std::vector<Sample> FullOf(uint32_t sampling_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if (s.sampling_id == sampling_id) out.push_back(s);
    }
    return out;
  }
  // The first three values of each, as a stream's.
  std::vector<StreamSample> Of(uint32_t sampling_id) {
    std::vector<StreamSample> out;
    for (const Sample& s : FullOf(sampling_id)) {
      auto v = [&](size_t i) { return i < s.values.size() ? s.values[i] : 0.0f; };
      out.push_back({v(0), s.timestamp_ns, s.sampling_id, v(1), v(2)});
    }
    return out;
  }
  size_t CountOf(uint32_t sampling_id) { return FullOf(sampling_id).size(); }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    refcount::reffed_ptr<OrvSensorSampleReport> report =
        CreateSensorSampleReport(static_cast<OrvTransportMsgEvent*>(event));
    if (!report) return;
    auto* self = static_cast<RemoteSamples*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      self->samples_.push_back({report->GetSamplingId(), e.timestamp_ns, {e.values, e.values + e.value_count}});
    }
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace orv::test
