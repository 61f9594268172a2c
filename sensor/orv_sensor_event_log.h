// Where sensors record the sampling configurations they accept: the host services' debug
// manager installs its sensor event log here while it runs. Records are stored as their bytes
// (little-endian).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orv {

// A start or reconfiguration of sampling.
struct OrvDebugConfigSamplingEvent {
  static constexpr uint8_t kType = 1;
  uint8_t type = kType;
  uint8_t second = 2;
  uint16_t zero = 0;
  uint32_t sensor_type = 0;
  uint32_t sampling_id = 0;
  uint32_t time_ms = 0;
  uint32_t period_us = 0;
  uint32_t latency_us = 0;
};
static_assert(sizeof(OrvDebugConfigSamplingEvent) == 24);

// A stop of sampling.
struct OrvDebugStopSamplingEvent {
  static constexpr uint8_t kType = 2;
  uint8_t type = kType;
  uint8_t second = 1;
  uint16_t zero = 0;
  uint32_t sensor_type = 0;
  uint32_t sampling_id = 0;
  uint32_t time_ms = 0;
};
static_assert(sizeof(OrvDebugStopSamplingEvent) == 16);

// Any thread.
class OrvSensorEventLog {
 public:
  // Stores one record of `size` bytes, making room for it; a record that cannot be stored is
  // counted as a failed add.
  virtual void AddRecord(void const* record, size_t size) = 0;

  // Set while the debug manager runs; sensors add records only then.
  static std::atomic<OrvSensorEventLog*> inst_;

 protected:
  ~OrvSensorEventLog() = default;
};

}  // namespace orv
