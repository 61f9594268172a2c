// What the inertial-unit drivers share of their sample path: a chip's signed 16-bit
// little-endian words in SI units, the output data rate for a sampling period, the timestamps
// of the frames a FIFO drain finds, the gate every converted sample passes, and the registry
// path of a device's factory calibration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"

namespace orv {

class OrvRegistryNode;
class OrvString;

// Sets `path` to the factory-calibration registry path of the device at `node`: the fac_cal
// prefix followed by the node's own path. A failure logs `log_prefix` + its line and is returned.
OrvErr OrvImuFacCalPath(const OrvRegistryNode* node, const char* log_prefix, OrvString* path);

// A motion-detect node's "fake_motion_detect" request, {seconds, periodic}: an event every (or
// after) that many seconds, 0 for one event at once. A negative count (kept in `asked_seconds`) is
// refused with kOrvErrInvalidData.
struct OrvImuFakeMotionRequest {
  uint32_t seconds;
  bool periodic;
  int asked_seconds;
};
OrvErr OrvImuReadFakeMotionRequest(const OrvRegistryNode* node, OrvImuFakeMotionRequest* out);
// A detector node's "suppress": whether its events are held back.
OrvErr OrvImuReadSuppress(const OrvRegistryNode* node, bool* suppress);

// `count` values: `scale` times the signed 16-bit little-endian words at `words`.
void OrvImuWordsToSi(const uint8_t* words, float scale, float* out, size_t count = 3);

// One output data rate of a chip: its register code and its period.
struct OrvImuOdrRow {
  uint32_t code;
  uint32_t period_ns;
};
// The row of `table` (slowest first) for a sampling period: the slowest rate that is at least as
// fast. Null when the period is shorter than the table's fastest.
const OrvImuOdrRow* OrvImuSelectOdr(const OrvImuOdrRow* table, size_t rows, int64_t period_ns);

// The same choice over a chip's own table (rows of any type with a `period_ns`, slowest first from
// `first` on): the index of the slowest rate at least as fast, or of the fastest for a shorter
// period.
template <class Row>
size_t OrvImuOdrIndex(const Row* table, size_t first, size_t rows, int64_t period_ns) {
  for (size_t i = first; i < rows; i++) {
    if (static_cast<int64_t>(table[i].period_ns) <= period_ns) {
      return i;
    }
  }
  return rows > first ? rows - 1 : first;
}

// Timestamps of `count` frames drained at `drain_ns`, oldest first: the newest at `drain_ns` and
// the others one output-data period apart before it; when that would not put the oldest after
// `last_ns` (the last timestamp delivered), spread evenly between the two; all strictly
// increasing and after `last_ns`.
void OrvImuFrameTimes(uint64_t drain_ns, uint64_t period_ns, uint64_t last_ns, size_t count, uint64_t* out);

// The timing checks of the sample gate over one sensor slot: what the slot last delivered and
// the bounds of its sampling record.
struct OrvImuGateSlot {
  uint64_t last_sample_ns;
  uint64_t lower_interval_ns;
  uint64_t upper_interval_ns;
  uint64_t skip_interval_ns;
  uint64_t latency_ns;  // 0 = no batching: a sample older than one upper interval counts as batched
};
// One sample at the gate. `dropped`: the sensor still discards samples after a change (counted as
// dropped in place of the interval checks); `check_interval`: the slot's intervals apply.
struct OrvImuGateSample {
  uint64_t time_ns;
  uint64_t now_ns;
  bool dropped;
  bool check_interval;
};
// What the gate counts; each chip maps them to its own statistics rows.
enum class OrvImuGateEvent : uint8_t {
  kMonotonicTime,      // not after the slot's last sample: not delivered
  kSampleDropped,      // one of the discarded samples after a change
  kSkippedPeriod,      // more than the skip interval after the last
  kIrregularInterval,  // outside the lower and upper intervals
  kFutureTime,         // after now (the value: how far): not delivered
  kBatchedSample,      // no batching asked, yet older than one upper interval
  kLatencyViolation,   // older than the slot's latency
};
// The gate's checks in order: monotonic, dropped or interval, future, batched or latency. Calls
// `count(event, value)` for each finding (`value` is how far ahead for kFutureTime, else 0) and
// answers whether the sample goes on to its sensor.
template <class Count>
bool OrvImuGatePass(const OrvImuGateSlot& slot, const OrvImuGateSample& sample, Count&& count) {
  const uint64_t t = sample.time_ns;
  if (t <= slot.last_sample_ns) {
    count(OrvImuGateEvent::kMonotonicTime, 0);
    return false;
  }
  if (sample.dropped) {
    count(OrvImuGateEvent::kSampleDropped, 0);
  } else if (sample.check_interval && slot.last_sample_ns != 0) {
    const uint64_t d = t - slot.last_sample_ns;
    if (d > slot.skip_interval_ns) {
      count(OrvImuGateEvent::kSkippedPeriod, 0);
    } else if (d > slot.upper_interval_ns || d < slot.lower_interval_ns) {
      count(OrvImuGateEvent::kIrregularInterval, 0);
    }
  }
  const uint64_t now = sample.now_ns;
  if (t > now) {
    count(OrvImuGateEvent::kFutureTime, t - now);
    return false;
  }
  if (slot.latency_ns == 0) {
    if (now > slot.upper_interval_ns && t < now - slot.upper_interval_ns) {
      count(OrvImuGateEvent::kBatchedSample, 0);
    }
  } else if (now > slot.latency_ns && t < now - slot.latency_ns) {
    count(OrvImuGateEvent::kLatencyViolation, 0);
  }
  return true;
}

}  // namespace orv
