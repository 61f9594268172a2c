// Two sensors written the way a driver writes one, for the sensor tests: a polling sensor that
// reads its "chip" on every sample-timer expiry, and a FIFO sensor whose "chip" queues samples
// that the driver drains in one batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sensor/orv_sensor.h"

namespace orv::test {

// Reads a ramp: the n-th sample has every value n.
class OrvFakePollingSensor : public OrvSensor {
 public:
  explicit OrvFakePollingSensor(uint64_t value_count = 3, OrvSensorType type = 1) : value_count_(value_count) {
    sensor_type_ = type;
    SetName("fake polling");
    vendor_ = "orv test";
    max_range_ = 20;
    resolution_ = 0.01f;
    min_delay_ns_ = 1'000'000;
  }

  uint64_t GetDataVectorSize() const override { return value_count_; }
  OrvErr StartSampling() override {
    starts_++;
    return StartSampleTimer(static_cast<uint64_t>(period_ns_));
  }
  OrvErr StopSampling() override {
    stops_++;
    StopSampleTimer();
    return kOrvErrNone;
  }
  void ProcessSamples(uint64_t now_ns) override {
    float values[kOrvSampleEventMaxValues];
    float n = static_cast<float>(reads_.fetch_add(1) + 1);
    for (float& v : values) v = n;
    (void)ProcessSampleEvent(values, static_cast<unsigned>(value_count_), now_ns, 3, false);
  }

  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
  std::atomic<int> reads_{0};

 private:
  const uint64_t value_count_;
};

// The "chip" keeps what Queue() gave it until the driver drains it.
class OrvFakeFifoSensor : public OrvSensor {
 public:
  explicit OrvFakeFifoSensor(uint64_t value_count = 3, OrvSensorType type = 2) : value_count_(value_count) {
    sensor_type_ = type;
    SetName("fake fifo");
    resolution_ = 0.5f;
  }

  uint64_t GetDataVectorSize() const override { return value_count_; }
  OrvErr StartSampling() override { return kOrvErrNone; }
  OrvErr StopSampling() override { return kOrvErrNone; }
  // Drains the chip: every queued sample in one driver batch.
  OrvErr FlushHwFifo() override {
    std::vector<OrvSampleEvent> drained;
    {
      std::lock_guard<std::mutex> lock(chip_mutex_);
      drained.swap(chip_);
    }
    StartBatch();
    for (const OrvSampleEvent& e : drained) {
      (void)ProcessSampleEvent(e.values, e.value_count, e.timestamp_ns, e.accuracy, false);
    }
    EndBatch();
    return kOrvErrNone;
  }

  // The chip takes a sample; any thread.
  void Queue(uint64_t timestamp_ns, float value) {
    OrvSampleEvent e{};
    for (uint64_t i = 0; i < value_count_; i++) e.values[i] = value;
    e.value_count = static_cast<uint32_t>(value_count_);
    e.timestamp_ns = timestamp_ns;
    std::lock_guard<std::mutex> lock(chip_mutex_);
    chip_.push_back(e);
  }

 private:
  const uint64_t value_count_;
  std::mutex chip_mutex_;
  std::vector<OrvSampleEvent> chip_;
};

}  // namespace orv::test
