// Sample injection: a client replaces a sensor's samples by recorded ones (requests 800 to 804).
// What is here is the arithmetic the sensor's handlers and injection timer use: the timestamps
// the injection modes give, the replay of mode 5, and the reading of the injected batch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_queue.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_sample_event.h"

namespace orv {

// Slot 0 of the start request.
enum OrvInjectionMode : int32_t {
  // The current time when the sample is handled; delivered at once.
  kOrvInjectionModeNow = 0,
  // Recorded time + (time of the first sample after the start − its recorded time); queued.
  kOrvInjectionModeFollow = 1,
  // The first sample at start time + time value, the later ones keep their distance to it; queued.
  kOrvInjectionModeAnchored = 2,
  // Recorded time + (start time − time value), fixed at the start; queued.
  kOrvInjectionModeShifted = 3,
  // Not offered.
  kOrvInjectionModePreload = 4,
  // Recorded time; kept and replayed in a loop once the repeat request comes.
  kOrvInjectionModeRepeat = 5,
  // Recorded time; delivered at once.
  kOrvInjectionModeRecorded = 6,
};

// What the modes keep between samples. Plain data; the sensor's owner serialises it.
struct OrvInjectionTiming {
  uint64_t time_offset_ns = 0;
  uint64_t start_time_ns = 0;
  uint64_t repeat_period_ns = 0;
  // Samples replayed so far in mode 5.
  uint64_t repeat_count = 0;
  // Set by each start; the first record of modes 1 and 2 clears it.
  bool first_sample_pending = true;
};

// A sensor's injection timer: cancelled when it goes, so that an expiry already posted to the
// sampling worker calls nothing. Used where its sensor's work runs.
struct OrvInjectionTimerSlot {
  OrvInjectionTimerSlot() = default;
  OrvInjectionTimerSlot(const OrvInjectionTimerSlot&) = delete;
  OrvInjectionTimerSlot& operator=(const OrvInjectionTimerSlot&) = delete;
  ~OrvInjectionTimerSlot() { Drop(); }
  void Drop() {
    if (timer) {
      timer->Cancel();
      timer = nullptr;
    }
  }
  refcount::reffed_ptr<OrvTimer> timer;
};

// The largest injection queue a client may ask for, in samples: this many times the sensor's
// FIFO capacity, or times kOrvInjectionQueueFallbackFifoCap for a sensor without one. A larger
// capacity is refused, so that one start request cannot make the sensor reserve gigabytes.
constexpr uint32_t kOrvInjectionQueueFifoMultiple = 4;
constexpr uint32_t kOrvInjectionQueueFallbackFifoCap = 3000;
constexpr uint32_t OrvInjectionQueueMaxCapacity(uint32_t fifo_cap) {
  return kOrvInjectionQueueFifoMultiple * (fifo_cap != 0 ? fifo_cap : kOrvInjectionQueueFallbackFifoCap);
}

// The replay spacing of a single queued sample when the client gives no period.
constexpr uint64_t kOrvInjectionSingleSamplePeriodNs = 10'000'000;

// Sets `timing` up for a start in `mode` with the request's time value and start time (0: now);
// `*report_time` tells whether the response reports `now_ns` (modes 2 and 3). kOrvErrUnsupported
// for the preload mode ("Preload mode not implemented!"), kOrvErrInvalidData for a mode outside
// 0 to 6 ("Invalid injection mode type!").
OrvErr OrvStartInjectionTiming(int32_t mode, uint64_t time_value_ns, uint64_t start_time_ns, uint64_t now_ns,
                               OrvInjectionTiming* timing, bool* report_time);
// The timestamp a record of `recorded_ns` gets when handled at `now_ns`.
uint64_t OrvInjectedTimestamp(int32_t mode, uint64_t recorded_ns, uint64_t now_ns, OrvInjectionTiming* timing);
// Modes 1 to 3 hold a sample back until its time.
constexpr bool OrvInjectionModeQueues(int32_t mode) {
  return mode >= kOrvInjectionModeFollow && mode <= kOrvInjectionModeShifted;
}
// Modes 1 to 5 need room in the queue for every record of a request.
constexpr bool OrvInjectionModeUsesQueue(int32_t mode) {
  return mode >= kOrvInjectionModeFollow && mode <= kOrvInjectionModeRepeat;
}
// How long until `timestamp_ns`; 0 or less when due.
constexpr int64_t OrvInjectionDelayNs(uint64_t timestamp_ns, uint64_t now_ns) {
  return static_cast<int64_t>(timestamp_ns - now_ns);
}

// The start of a replay of `count` queued samples, the first recorded at `first_ns` and the last
// at `last_ns`: the first is replayed at the start time (now when 0), the passes follow one
// another a period apart; without a period, the mean spacing of the samples, or 10 ms for one.
// kOrvErrInvalidData when the passes would not move on in time (the samples go back in time,
// `in_order` false, or the period comes out 0).
OrvErr OrvStartInjectionRepeat(uint64_t first_ns, uint64_t last_ns, uint64_t count, bool in_order, uint64_t now_ns,
                               OrvInjectionTiming* timing);
// After a whole pass whose last sample went out at `reported_ns`: the next pass starts one
// period later.
void OrvEndInjectionRepeatPass(uint64_t reported_ns, uint64_t first_ns, OrvInjectionTiming* timing);

// The injected samples of request 802, a compact sample batch: a 16-byte head whose fourth u32
// holds the count in bits 16 to 25 and the values per sample in bits 26 to 31, then count records
// of a u64 (timestamp in bits 0 to 59, accuracy in bits 60 to 63) and the values as floats. No
// other head field is read.
struct OrvInjectedBatch {
  static constexpr size_t kHeadSize = OrvCompactSampleBatchMsg::kHeaderSize;

  const uint8_t* records = nullptr;
  uint32_t count = 0;
  uint32_t dim = 0;

  // Points `out` at the records of `size` bytes at `data`: kOrvErrInvalidData for bytes shorter
  // than the head or than the records it declares, kOrvErrTooBig for more than 16 values per
  // sample.
  static OrvErr Read(const uint8_t* data, size_t size, OrvInjectedBatch* out);
  // Record `index`, below count.
  void Get(uint32_t index, OrvSampleEvent* out) const;
};

}  // namespace orv
