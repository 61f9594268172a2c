// What the driver tests check of a stream of samples, and the in-process client that receives
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/orv_worker.h"
#include "drivers/misc/counter_device.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv::test {

struct CounterSample {
  float value;
  uint64_t timestamp_ns;
  uint32_t sampling_id = 0;
  // The second and third values of sensors with three (0 for the counter's).
  float y = 0.0f;
  float z = 0.0f;
};

// Each sample is the one after the sample before it, with a later timestamp.
inline void ExpectConsecutive(const std::vector<CounterSample>& samples) {
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_EQ(samples[i].value, CounterSensor::NextValue(samples[i - 1].value)) << i;
    ASSERT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
  }
}

// In order and never repeated, where samples may be missing: with no entry pools a sensor's FIFO
// holds one sample, so a client that falls a few batches behind loses samples by design.
inline void ExpectInOrder(const std::vector<CounterSample>& samples) {
  for (size_t i = 1; i < samples.size(); i++) {
    ASSERT_GT(samples[i].value, samples[i - 1].value) << i;
    ASSERT_GT(samples[i].timestamp_ns, samples[i - 1].timestamp_ns) << i;
  }
}

// The newest listed sensor of `type`, or null.
inline refcount::reffed_ptr<OrvSensor> ListedSensor(OrvSensorType type) {
  refcount::reffed_ptr<OrvSensor> sensor;
  uint32_t handle = OrvSensorMgr::inst_->GetSensorServerHandle(type, 0);
  if (handle != 0) {
    // A sensor removed between the two look-ups is no longer listed.
    OrvErr err = OrvSensorMgr::inst_->FindSensor(handle, &sensor);
    if (err != kOrvErrNotFound) {
      EXPECT_EQ(err, kOrvErrNone);
    }
  }
  return sensor;
}

// Every sample an in-process client got, in order; the callback on the client's handler worker,
// the rest from the test thread.
class ReceivedSamples {
 public:
  using Sample = CounterSample;
  static void Callback(void* context, OrvSensorSampleReport* report) {
    auto* self = static_cast<ReceivedSamples*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      self->samples_.push_back({e.values[0], e.timestamp_ns, 0, e.values[1], e.values[2]});
    }
  }
  std::vector<Sample> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> out;
    out.swap(samples_);
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// A LocalSensorClient whose samples go to `received` on a handler worker of its own. Start after
// the library is up; Stop before it goes down.
class LocalSampleClient {
 public:
  void Start(uint32_t client_id, ReceivedSamples* received) {
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test handler", kOrvHeapMain, nullptr, &handler_worker_),
              kOrvErrNone);
    LocalSensorClient::EventHandler handler;
    handler.worker.reset(handler_worker_.get());
    handler.context = received;
    handler.callback = &ReceivedSamples::Callback;
    client_.reset(LocalSensorClient::Create(false, client_id, handler));
    ASSERT_NE(client_, nullptr);
  }
  void Stop() {
    client_.reset();
    if (handler_worker_) {
      handler_worker_->Stop();
      handler_worker_ = nullptr;
    }
  }
  LocalSensorClient::Subscription* Subscribe(OrvSensorType type, OrvSensorReportingMode mode, int64_t period_ns) {
    LocalSensorClient::Subscription* s = client_->AddSubscription(type, 0, mode);
    if (s != nullptr) {
      s->period_ns = period_ns;
    }
    return s;
  }

 private:
  refcount::reffed_ptr<OrvThreadWorker> handler_worker_;
  std::unique_ptr<LocalSensorClient> client_;
};

}  // namespace orv::test
