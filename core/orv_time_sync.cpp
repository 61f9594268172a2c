#include "core/orv_time_sync.h"

#include <algorithm>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_log.h"

namespace orv {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// Points come from peers and clocks can step, so the arithmetic saturates instead of wrapping.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? kI64Max : kI64Min;
  }
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? kI64Max : kI64Min;
  }
  return r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) == (b < 0) ? kI64Max : kI64Min;
  }
  return r;
}

// The segment's offset `elapsed` ns after its start.
int64_t OffsetAfter(const TimeSyncInfo& e, int64_t elapsed) {
  elapsed = std::min(elapsed, kOrvTimeSyncMaxSegmentNs);
  return SatAdd(e.base_, SatMul(elapsed, e.slope_) / kOrvTimeSyncSlopeScale);
}

// The slope that closes `err` over `dt`, at most one ns of offset per ns in either direction.
// A point at or before the newest one gives no direction, so a flat segment.
int64_t SteeringSlope(int64_t err, int64_t dt) {
  if (dt <= 0) {
    return 0;
  }
  if (err > dt) {
    return kOrvTimeSyncSlopeScale;
  }
  if (err < -dt) {
    return -kOrvTimeSyncSlopeScale;
  }
  // |err| <= dt <= 300 s, so the product stays far inside 64 bits.
  return err * kOrvTimeSyncSlopeScale / dt;
}

// The distance from `start` to `t`, capped at the segment length before the signed conversion
// (so a point 2^63 ns or more ahead cannot turn into one behind); negative, saturating, when `t`
// lies behind `start`.
int64_t ElapsedSince(uint64_t start, uint64_t t) {
  if (t > start) {
    return static_cast<int64_t>(std::min(t - start, static_cast<uint64_t>(kOrvTimeSyncMaxSegmentNs)));
  }
  uint64_t back = start - t;
  return back > static_cast<uint64_t>(kI64Max) ? kI64Min : -static_cast<int64_t>(back);
}

}  // namespace

OrvErr OrvTimeSyncHistory::Add(uint64_t android_ns, uint64_t sensor_core_ns, OrvTimeSyncPoint* out) {
  out->measured = static_cast<int64_t>(OrvGetAndroidTimeOffsetNs(android_ns, sensor_core_ns));
  if (head_ == nullptr) {
    out->base = out->measured;
    out->slope = 0;
  } else {
    int64_t dt = ElapsedSince(head_->sensor_core_ns_, sensor_core_ns);
    out->base = OffsetAfter(*head_, dt);
    out->slope = SteeringSlope(SatSub(out->measured, out->base), dt);
  }

  TimeSyncInfo* info = new (kOrvHeapLowPower) TimeSyncInfo(out->base, out->slope, android_ns, sensor_core_ns);
  if (info == nullptr) {
    ORV_LOGE("Failed to create a new_time_sync_info.");
    return kOrvErrNoMem;
  }
  if (size_ == kMaxEntries) {
    TimeSyncInfo* oldest = tail_;
    oldest->Unlink(&head_, &tail_);
    delete oldest;
    --size_;
  }
  info->LinkAtHead(&head_, &tail_);
  ++size_;
  return kOrvErrNone;
}

int64_t OrvTimeSyncHistory::Offset(uint64_t t, bool t_is_android_time) const {
  for (const TimeSyncInfo* e = head_; e != nullptr; e = e->next_) {
    uint64_t start = t_is_android_time ? e->android_ns_ : e->sensor_core_ns_;
    if (start < t) {
      return OffsetAfter(*e, ElapsedSince(start, t));
    }
  }
  return tail_ != nullptr ? tail_->base_ : 0;
}

void OrvTimeSyncHistory::Clear() {
  while (head_ != nullptr) {
    TimeSyncInfo* e = head_;
    head_ = e->next_;
    delete e;
  }
  tail_ = nullptr;
  size_ = 0;
}

}  // namespace orv
