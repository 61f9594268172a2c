/*
 * Holds the sensor history that the ear gesture detector reads. Accelerometer, gyroscope and
 * light/proximity samples go through Ingest, which thins them by time before pushing them into
 * their rings; gravity bypasses the rings and overwrites a single record. A ring keeps its samples
 * in fixed arrays and moves only positions, so emptying it frees nothing and readers address
 * samples by age, not by slot. Init has to succeed before the rings accept samples, since a ring
 * without arrays has capacity 0 and refuses pushes.
 */
#include "virtual/imu_prox_data_store.h"

#include <cmath>
#include <cstring>

#include "core/orv_log.h"

namespace orv {

namespace {

// `count` zeroed elements of T on heap 1, or null.
template <class T>
T* AllocZeroed(size_t count) {
  void* p = OrvAlloc(kOrvHeapMain, count * sizeof(T));
  if (p != nullptr) {
    std::memset(p, 0, count * sizeof(T));
  }
  return static_cast<T*>(p);
}

}  // namespace

// ---- ImuProxCircularBuffer --------------------------------------------------------------------

ImuProxCircularBuffer::~ImuProxCircularBuffer() { ImuProxCircularBuffer::Deinit(); }

bool ImuProxCircularBuffer::Init(size_t channels, size_t capacity, bool with_abs_sum) {
  // Frees the arrays of an earlier Init, so a second call with other sizes neither leaks them nor
  // pairs old sizes with new arrays.
  Deinit();
  if (channels == 0 || capacity == 0) {
    return false;
  }
  timestamps_ = AllocZeroed<uint64_t>(capacity);
  values_ = AllocZeroed<float>(channels * capacity);
  abs_sum_ = with_abs_sum ? AllocZeroed<float>(capacity) : nullptr;
  if (timestamps_ == nullptr || values_ == nullptr || (with_abs_sum && abs_sum_ == nullptr)) {
    Deinit();
    return false;
  }
  // The sizes are set only once the arrays exist. After a failed allocation both stay 0, which
  // makes PushBack refuse samples instead of writing through null.
  channels_ = channels;
  capacity_ = capacity;
  Clear();
  return true;
}

void ImuProxCircularBuffer::Deinit() {
  OrvFree(timestamps_);
  OrvFree(values_);
  OrvFree(abs_sum_);
  timestamps_ = nullptr;
  values_ = nullptr;
  abs_sum_ = nullptr;
  channels_ = 0;
  capacity_ = 0;
  Clear();
}

void ImuProxCircularBuffer::Reset() { Clear(); }

void ImuProxCircularBuffer::Clear() {
  // Only the positions go back to 0; the arrays keep their old contents. newest_timestamp_ns()
  // would still read slot 0, so Ingest has to test empty() first.
  write_ = 0;
  last_ = 0;
  start_ = 0;
  count_ = 0;
}

bool ImuProxCircularBuffer::PushBack(uint64_t timestamp_ns, const float* values, size_t dim) {
  if (dim != channels_ || capacity_ == 0) {
    ORV_LOGE("IMUP:Can't push back, dim(%u) != D(%lu)", static_cast<unsigned>(dim),
             static_cast<unsigned long>(channels_));
    return false;
  }
  // A full ring has write_ equal to start_, so the write below lands on the oldest sample and
  // start_ must step past it. With capacity 200 and both at 0, start_ becomes 1, slot 0 takes the
  // new sample, last_ is 0 and write_ ends at 1.
  if (count_ == capacity_) {
    start_ = (start_ + 1) % capacity_;
  } else {
    count_++;
  }
  timestamps_[write_] = timestamp_ns;
  // Sums what is stored, so in the delta ring this is the size of the change: differences {0.5,
  // -0.25, 0} give 0.75.
  float sum = 0;
  for (size_t c = 0; c < channels_; c++) {
    values_[c * capacity_ + write_] = values[c];
    sum += std::fabs(values[c]);
  }
  if (abs_sum_ != nullptr) {
    abs_sum_[write_] = sum;
  }
  last_ = write_;
  write_ = (write_ + 1) % capacity_;
  return true;
}

bool ImuProxCircularBuffer::GetSample(size_t index, size_t dim, float* values, float* abs_sum) const {
  if (dim != channels_) {
    ORV_LOGE("IMUP:Cannot get sample for dim(%zu) != %zu.", dim, channels_);
    return false;
  }
  // The empty case is tested first because count_ - 1 would wrap to the largest size_t.
  if (count_ == 0 || index > count_ - 1) {
    ORV_LOGE("IMUP:Cannot get sample, idx is outside the buffer.");
    return false;
  }
  for (size_t c = 0; c < channels_; c++) {
    values[c] = Value(c, index);
  }
  // On a ring without sums *abs_sum keeps the caller's value and the call still succeeds.
  if (abs_sum != nullptr && abs_sum_ != nullptr) {
    *abs_sum = abs_sum_[Slot(index)];
  }
  return true;
}

bool ImuProxCircularBuffer::GetValues(size_t channel, size_t from, size_t to, float* out, size_t n) const {
  if (channel >= channels_) {
    ORV_LOGE("IMUP:Cannot get values for dim(%zu) >= %zu.", channel, channels_);
    return false;
  }
  if (to < from || to - from != n) {
    ORV_LOGE("IMUP:Cannot get values, range size doesn't match output size.");
    return false;
  }
  if (count_ < to) {
    ORV_LOGE("IMUP:Cannot get samples, range is (partially) outside the buffer.");
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    out[i] = Value(channel, from + i);
  }
  return true;
}

bool ImuProxCircularBuffer::SumAbs(float* out, size_t n) const {
  if (abs_sum_ == nullptr) {
    ORV_LOGE("IMUP:Cannot calculates SumAbs, no buffer allocated!");
    return false;
  }
  if (n != count_) {
    ORV_LOGE("IMUP:Cannot AbsSum over %zu != %zu samples.", n, count_);
    return false;
  }
  for (size_t i = 0; i < n; i++) {
    out[i] = abs_sum_[Slot(i)];
  }
  return true;
}

bool ImuProxCircularBuffer::Downsample(size_t channel, size_t from, size_t to, float* out, size_t n) const {
  if (channel >= channels_) {
    ORV_LOGE("IMUP:Cannot downsample values for dim(%zu) >= %zu.", channel, channels_);
    return false;
  }
  // A range given backwards is smaller than any output.
  if (to < from || to - from < n || n == 0) {
    ORV_LOGE("IMUP:Cannot downsample, range is smaller than output buffer!");
    return false;
  }
  // This also catches a missing segment end, which the detector passes as the largest size_t.
  if (count_ < to) {
    ORV_LOGE("IMUP:Cannot downsample, range is (partially) outside the buffer.");
    return false;
  }
  const size_t r = to - from;
  out[0] = Value(channel, from);
  if (r >= 3 && n >= 3) {
    // Pick k takes the first offset m that reaches step x k. For r = 50 and n = 25, step is 48 /
    // 24 = 2, so offsets 2, 4 and on to 46 fill out[1] to out[23], between offset 0 in out[0] and
    // offset 49 in out[24]. When r equals n, step is just under 1 and the range is copied
    // unchanged.
    const float step = static_cast<float>(r - 2) / static_cast<float>(n - 1);
    size_t k = 1;
    for (size_t m = 1; m <= r - 2 && k < n - 1; m++) {
      if (std::floor(static_cast<float>(m) - step * static_cast<float>(k)) == 0.0f) {
        out[k] = Value(channel, from + m);
        k++;
      }
    }
    if (k != n - 1) {
      ORV_LOGE("IMUP:out_idx:%d out_size:%d.", static_cast<int>(k), static_cast<int>(n));
    }
  }
  // Written last, so with n = 1 the newest sample of the range replaces the oldest one in out[0].
  out[n - 1] = Value(channel, to - 1);
  return true;
}

void ImuProxCircularBuffer::FindRangeByTimestamps(uint64_t t_start, uint64_t t_end, int32_t* first,
                                                  int32_t* last) const {
  *first = -1;
  *last = -1;
  // Both results are inclusive indexes. With timestamps 10, 20, 30, 40 and the window 15 to 30,
  // first is 1 and last is 2. A window that falls between two samples, such as 21 to 25, gives
  // first 2 and last 1, so callers must check the order as well as -1.
  for (size_t i = 0; i < count_; i++) {
    uint64_t t = timestamp_ns(i);
    if (*first == -1 && t >= t_start) {
      *first = static_cast<int32_t>(i);
    }
    if (t > t_end) {
      break;
    }
    *last = static_cast<int32_t>(i);
  }
}

uint32_t ImuProxCircularBuffer::RateHz() const {
  if (count_ < 2) {
    return 0;
  }
  uint64_t oldest = timestamp_ns(0);
  uint64_t newest = newest_timestamp_ns();
  if (newest <= oldest) {
    return 0;
  }
  // The product needs 64 bits: 200 samples already give 2e11. Samples are counted, not gaps, so
  // two samples 10 ms apart give 200.
  return static_cast<uint32_t>(count_ * 1'000'000'000ull / (newest - oldest));
}

// ---- ImuProxCircularDeltaBuffer ---------------------------------------------------------------

bool ImuProxCircularDeltaBuffer::Init(size_t channels, size_t capacity, bool with_abs_sum) {
  first_ = true;
  // The limit is tested first because previous_ and the delta array have room for kMaxChannels
  // values. Too many channels return before the base Init runs, so arrays from an earlier Init
  // stay in place.
  return channels <= kMaxChannels && ImuProxCircularBuffer::Init(channels, capacity, with_abs_sum);
}

void ImuProxCircularDeltaBuffer::Reset() {
  Clear();
  first_ = true;
}

bool ImuProxCircularDeltaBuffer::PushBack(uint64_t timestamp_ns, const float* values, size_t dim) {
  // The base PushBack makes the same check, but the copy into previous_ happens before that call
  // and needs a valid dim.
  if (dim != channels_ || capacity_ == 0) {
    ORV_LOGE("IMUP:Can't push back, dim(%u) != D(%lu)", static_cast<unsigned>(dim),
             static_cast<unsigned long>(channels_));
    return false;
  }
  // The priming sample reports success yet leaves the ring empty. On one channel, 1.0, 1.5, 1.25
  // store two entries, 0.5 and -0.25, each with the timestamp of the later sample.
  if (first_) {
    std::memcpy(previous_, values, dim * sizeof(float));
    first_ = false;
    return true;
  }
  float delta[kMaxChannels];
  for (size_t c = 0; c < dim; c++) {
    delta[c] = values[c] - previous_[c];
  }
  std::memcpy(previous_, values, dim * sizeof(float));
  return ImuProxCircularBuffer::PushBack(timestamp_ns, delta, dim);
}

// ---- ImuProxDataStore -------------------------------------------------------------------------

bool ImuProxDataStore::Init() {
  // Only the motion rings keep absolute sums: the detector's energy check needs them, and SumAbs
  // fails on a ring without them.
  bool ok = accel_.Init(kImuChannels, kCapacity, true) && gyro_.Init(kImuChannels, kCapacity, true) &&
            alsp_.Init(kAlspChannels, kCapacity, false);
  if (!ok) {
    Deinit();
    return false;
  }
  gravity_.valid = false;
  optical_near_ = false;
  return true;
}

void ImuProxDataStore::Deinit() {
  accel_.Deinit();
  gyro_.Deinit();
  alsp_.Deinit();
}

void ImuProxDataStore::Reset() {
  accel_.Reset();
  gyro_.Reset();
  alsp_.Reset();
  gravity_.valid = false;
  optical_near_ = false;
}

void ImuProxDataStore::ClearBuffers() {
  // Clear leaves first_ and previous_ alone, so a primed ring stores the next sample at once, as
  // the difference from the last one pushed before the clear.
  accel_.Clear();
  gyro_.Clear();
  alsp_.Clear();
}

bool ImuProxDataStore::Ingest(ImuProxCircularBuffer* ring, uint64_t timestamp_ns, const float* values, size_t dim) {
  // A gap of exactly 8 ms is still too short. Samples 5 ms apart are thinned to one every 10 ms,
  // while a 10 ms stream passes whole. A dropped accelerometer sample never reaches previous_, so
  // differences span the stored samples.
  if (ring->empty() || timestamp_ns - ring->newest_timestamp_ns() >= kMinStoreGapNs) {
    return ring->PushBack(timestamp_ns, values, dim);
  }
  return true;
}

bool ImuProxDataStore::IngestAcclSample(uint64_t timestamp_ns, const float* values, size_t dim) {
  return Ingest(&accel_, timestamp_ns, values, dim);
}

bool ImuProxDataStore::IngestGyroSample(uint64_t timestamp_ns, const float* values, size_t dim) {
  return Ingest(&gyro_, timestamp_ns, values, dim);
}

bool ImuProxDataStore::IngestGravSample(uint64_t timestamp_ns, const float* values, size_t dim) {
  if (dim != 3) {
    ORV_LOGE("IMUP:Gravity sample has incorrect dim(%d=%lu)!", static_cast<int>(dim), 3ul);
    return false;
  }
  gravity_.timestamp_ns = timestamp_ns;
  gravity_.x = values[0];
  gravity_.y = values[1];
  gravity_.z = values[2];
  gravity_.valid = true;
  return true;
}

bool ImuProxDataStore::IngestAlspSample(uint64_t timestamp_ns, float als, float prox) {
  // The order fixes the channel numbers that ExtractFeatures reads: 0 for light, 1 for proximity.
  const float pair[kAlspChannels] = {als, prox};
  return Ingest(&alsp_, timestamp_ns, pair, kAlspChannels);
}

}  // namespace orv
