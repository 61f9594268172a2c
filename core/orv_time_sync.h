// The model of the offset between the sensor-core clock and the AP clock (sensor-core time minus
// AP time): a continuous, piecewise-linear function with one segment per synchronisation point.
// Not thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"

namespace orv {

// One synchronisation point and the segment of the model that starts there.
// Not locked: its history's owner serialises every call.
class TimeSyncInfo : public OrvBase, private OrvListLinks<TimeSyncInfo> {
 public:
  TimeSyncInfo(int64_t base, int64_t slope, uint64_t android_ns, uint64_t sensor_core_ns)
      : base_(base), slope_(slope), android_ns_(android_ns), sensor_core_ns_(sensor_core_ns) {}
  virtual ~TimeSyncInfo() = default;

  // The modelled offset at the start of the segment, in ns.
  const int64_t base_;
  // Offset change per ns of elapsed time, times kOrvTimeSyncSlopeScale; within +-scale.
  const int64_t slope_;
  const uint64_t android_ns_;
  const uint64_t sensor_core_ns_;

  const TimeSyncInfo* older() const { return next_; }

 private:
  friend class OrvTimeSyncHistory;
  friend class OrvListLinks<TimeSyncInfo>;
};

constexpr int64_t kOrvTimeSyncSlopeScale = 10'000'000;
// A segment stops changing this long after its start.
constexpr int64_t kOrvTimeSyncMaxSegmentNs = 300'000'000'000;

// What adding a point computed, also when its entry could not be kept.
struct OrvTimeSyncPoint {
  int64_t measured;  // sensor-core time minus AP time of the point
  int64_t base;
  int64_t slope;
};

// The newest kMaxEntries points, newest first.
// Not locked: its owner serialises every call.
class OrvTimeSyncHistory : public OrvBase {
 public:
  static constexpr uint32_t kMaxEntries = 6;

  OrvTimeSyncHistory() = default;
  ~OrvTimeSyncHistory() { Clear(); }
  OrvTimeSyncHistory(const OrvTimeSyncHistory&) = delete;
  OrvTimeSyncHistory& operator=(const OrvTimeSyncHistory&) = delete;

  // Starts a segment at the point where the newest one has reached, steering toward the
  // measurement. Entries live on heap 2; when one cannot be had the point is lost, the older
  // entries are kept, and kOrvErrNoMem is returned. `out` is filled in either case.
  OrvErr Add(uint64_t android_ns, uint64_t sensor_core_ns, OrvTimeSyncPoint* out);
  // The modelled offset at `t`, an AP time when `t_is_android_time`, else a sensor-core time.
  // The segment is the newest one starting strictly before `t`; before every point the oldest
  // base holds; with no point the offset is 0.
  int64_t Offset(uint64_t t, bool t_is_android_time) const;
  void Clear();

  uint32_t size() const { return size_; }
  const TimeSyncInfo* newest() const { return head_; }

 private:
  TimeSyncInfo* head_ = nullptr;
  TimeSyncInfo* tail_ = nullptr;
  uint32_t size_ = 0;
};

}  // namespace orv
