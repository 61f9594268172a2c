// Sensors written the way a driver writes one, for the sensor tests: a polling sensor that
// reads its "chip" on every sample-timer expiry, a FIFO sensor whose "chip" queues samples that
// the driver drains in one batch, and a configurable sensor whose samples the test pushes (the
// input of a virtual sensor).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/orv_clock.h"
#include "sensor/orv_sensor.h"
#include "tests/support/orv_test_support.h"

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

// A sensor of the type, priority, delays and range a test chooses, whose samples the test pushes
// with the times, values and accuracy it wants. It records the periods the framework started it
// with, and reports `hw_period_ns` as the period its "chip" runs at (0: the period asked for).
class OrvFakeSensor : public OrvSensor {
 public:
  struct Config {
    OrvSensorType type = 1;
    uint32_t priority = 0;
    uint32_t value_count = 3;
    int64_t min_delay_ns = 1'000'000;
    int64_t max_delay_ns = std::numeric_limits<int64_t>::max();
    float max_range = 20.0f;
    float resolution = 0.01f;
    int64_t hw_period_ns = 0;
    const char* name = "fake sensor";
    // Each start reports one sample of this value at once, before the start is answered (as a
    // proximity chip reports its first state).
    bool reports_at_start = false;
    float start_value = 0;
    // Not 0: every start fails with it, and the sensor stays stopped.
    OrvErr start_result = kOrvErrNone;
  };

  explicit OrvFakeSensor(const Config& config) : config_(config) {
    sensor_type_ = config.type;
    priority_ = config.priority;
    SetName(config.name);
    vendor_ = "orv test";
    min_delay_ns_ = config.min_delay_ns;
    max_delay_ns_ = config.max_delay_ns;
    max_range_ = config.max_range;
    resolution_ = config.resolution;
  }

  uint64_t GetDataVectorSize() const override { return config_.value_count; }
  // Request worker.
  OrvErr StartSampling() override {
    if (config_.start_result != kOrvErrNone) {
      return config_.start_result;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_periods_.push_back(period_ns_);
      running_ = true;
      hw_period_ns_ = config_.hw_period_ns != 0 ? config_.hw_period_ns : period_ns_;
    }
    if (config_.reports_at_start) {
      // A fake's requests and samples never run at once: the batch goes out before the answer.
      const OrvSampleEvent e = Sample(OrvGetCurrentTimeNs(), {config_.start_value});
      StartBatch();
      EXPECT_EQ(ProcessSampleEvent(e.values, e.value_count, e.timestamp_ns, e.accuracy, false), kOrvErrNone);
      EndBatch();
    }
    return kOrvErrNone;
  }
  OrvErr StopSampling() override {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    hw_period_ns_ = 0;
    return kOrvErrNone;
  }

  // The samples, in one driver batch on the sampling worker, as a driver hands them over; waits
  // until they are in the sensor's FIFO. Each sample's own value count and accuracy are used.
  // False when the worker did not run them or a sample was refused.
  bool Push(const std::vector<OrvSampleEvent>& samples) {
    bool accepted = true;
    bool ran = RunOnWorker(sampling_worker(), [&] {
      StartBatch();
      for (const OrvSampleEvent& e : samples) {
        accepted = ProcessSampleEvent(e.values, e.value_count, e.timestamp_ns, e.accuracy, false) == kOrvErrNone &&
                   accepted;
      }
      EndBatch();
    });
    return ran && accepted;
  }
  // One sample of the configured value count (values past the list are 0).
  bool Push(uint64_t timestamp_ns, std::initializer_list<float> values, OrvSampleAccuracy accuracy = 3) {
    return Push({Sample(timestamp_ns, values, accuracy)});
  }
  OrvSampleEvent Sample(uint64_t timestamp_ns, std::initializer_list<float> values, OrvSampleAccuracy accuracy = 3) const {
    OrvSampleEvent e{};
    uint32_t i = 0;
    for (float v : values) {
      if (i < kOrvSampleEventMaxValues) e.values[i++] = v;
    }
    e.value_count = config_.value_count;
    e.timestamp_ns = timestamp_ns;
    e.accuracy = accuracy;
    return e;
  }

  // The period of every start, oldest first; any thread.
  std::vector<int64_t> StartedPeriods() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_periods_;
  }
  // The period its "chip" runs at, 0 while stopped; any thread.
  int64_t rate_ns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ ? hw_period_ns_ : 0;
  }
  // Started more recently than stopped; any thread.
  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
  }

 private:
  const Config config_;
  mutable std::mutex mutex_;
  std::vector<int64_t> started_periods_;
  bool running_ = false;
};

}  // namespace orv::test
