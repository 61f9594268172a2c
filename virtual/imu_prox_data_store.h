// The recent history of the voice-call proximity sensor's inputs: rings of the last 200
// accelerometer differences, gyroscope samples and light and proximity readings, the latest
// gravity sample, and the feature vector the ear gesture detector builds from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_heap.h"

namespace orv {

// The inputs of the voice-call proximity sensor, by the index of their descriptor.
enum ImuProxSensorType : uint8_t {
  kImuProxAccel = 0,
  kImuProxGyro = 1,
  kImuProxGravity = 2,
  kImuProxAlsp = 3,  // the light and proximity fusion information
  kImuProxInputCount = 4,
};

// A ring of timestamped float vectors of D channels and capacity N. Logical index 0 is the
// oldest sample. Every array is allocated once by Init, on heap 1, and zeroed. Not locked: one
// thread at a time (the service's worker).
class ImuProxCircularBuffer : public OrvBase {
 public:
  ImuProxCircularBuffer() = default;
  ImuProxCircularBuffer(const ImuProxCircularBuffer&) = delete;
  ImuProxCircularBuffer& operator=(const ImuProxCircularBuffer&) = delete;
  virtual ~ImuProxCircularBuffer();

  // False (with nothing allocated) when an array cannot be allocated or a size is 0.
  virtual bool Init(size_t channels, size_t capacity, bool with_abs_sum);
  virtual void Deinit();
  // Empties the ring.
  virtual void Reset();
  // Appends one sample of `dim` values, pushing the oldest out when full; false when `dim` is
  // not D.
  virtual bool PushBack(uint64_t timestamp_ns, const float* values, size_t dim);

  // Empties the ring without anything a derived ring adds to Reset.
  void Clear();
  // The channel values of logical index `index` into `values` (D of them) and, when asked and
  // kept, its absolute sum.
  bool GetSample(size_t index, size_t dim, float* values, float* abs_sum) const;
  // Channel `channel` of logical indexes [from, to) into `out`, which holds n = to - from values.
  bool GetValues(size_t channel, size_t from, size_t to, float* out, size_t n) const;
  // Every absolute sum, oldest first; n must be the count.
  bool SumAbs(float* out, size_t n) const;
  // n picks of channel `channel` over the logical range [from, to): its first and last samples
  // and n - 2 spread between them.
  bool Downsample(size_t channel, size_t from, size_t to, float* out, size_t n) const;
  // The first logical index whose timestamp is at least `t_start`, and the last one before the
  // first timestamp above `t_end`; -1 for either that is not found.
  void FindRangeByTimestamps(uint64_t t_start, uint64_t t_end, int32_t* first, int32_t* last) const;

  size_t channels() const { return channels_; }
  size_t capacity() const { return capacity_; }
  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Of logical index `index`, which must be below the count.
  uint64_t timestamp_ns(size_t index) const { return timestamps_[Slot(index)]; }
  uint64_t newest_timestamp_ns() const { return timestamps_[last_]; }
  // Samples per second over the ring: count x 1e9 / (newest - oldest), 0 with fewer than two
  // samples or a span that is not positive.
  uint32_t RateHz() const;

 protected:
  size_t Slot(size_t index) const { return (start_ + index) % capacity_; }
  float Value(size_t channel, size_t index) const { return values_[channel * capacity_ + Slot(index)]; }

  size_t channels_ = 0;
  size_t capacity_ = 0;
  uint64_t* timestamps_ = nullptr;
  // Channel c of slot s at values_[c * capacity_ + s].
  float* values_ = nullptr;
  // Null without absolute sums.
  float* abs_sum_ = nullptr;
  size_t write_ = 0;
  size_t last_ = 0;
  size_t start_ = 0;
  size_t count_ = 0;
};

// A ring that stores the difference between consecutive samples: the first sample after Init
// or Reset is only remembered.
class ImuProxCircularDeltaBuffer : public ImuProxCircularBuffer {
 public:
  static constexpr size_t kMaxChannels = 3;

  // Also false for more than kMaxChannels channels.
  bool Init(size_t channels, size_t capacity, bool with_abs_sum) override;
  void Reset() override;
  bool PushBack(uint64_t timestamp_ns, const float* values, size_t dim) override;

  bool first() const { return first_; }

 private:
  bool first_ = true;
  float previous_[kMaxChannels] = {};
};

// The latest gravity sample, in m/s^2 in the device frame.
struct ImuProxGravitySample {
  uint64_t timestamp_ns = 0;
  float x = 0;
  float y = 0;
  float z = 0;
  bool valid = false;
};

// Everything the fusion chain keeps between samples. Init and Deinit by the service; the rest
// on its worker.
class ImuProxDataStore {
 public:
  static constexpr size_t kCapacity = 200;
  static constexpr size_t kImuChannels = 3;
  static constexpr size_t kAlspChannels = 2;  // 0 ambient light, 1 proximity
  static constexpr size_t kFeatureCount = 162;
  // A sample closer than this to the newest stored one is not stored.
  static constexpr uint64_t kMinStoreGapNs = 8'000'001;

  // The three rings; false, with all three de-initialised, when one fails.
  bool Init();
  void Deinit();
  // What a start resets: the rings emptied (the accel ring primes again), gravity invalid,
  // optical near false.
  void Reset();
  // What a classification resets: the three rings emptied, the accel ring keeping its previous
  // sample.
  void ClearBuffers();

  // Stored when the ring is empty or the sample is at least kMinStoreGapNs after the newest
  // stored one (the push's result); otherwise not stored, and true.
  bool IngestAcclSample(uint64_t timestamp_ns, const float* values, size_t dim);
  bool IngestGyroSample(uint64_t timestamp_ns, const float* values, size_t dim);
  // Only 3 values are a gravity sample.
  bool IngestGravSample(uint64_t timestamp_ns, const float* values, size_t dim);
  bool IngestAlspSample(uint64_t timestamp_ns, float als, float prox);

  ImuProxCircularDeltaBuffer& accel() { return accel_; }
  ImuProxCircularBuffer& gyro() { return gyro_; }
  ImuProxCircularBuffer& alsp() { return alsp_; }
  const ImuProxCircularDeltaBuffer& accel() const { return accel_; }
  const ImuProxCircularBuffer& gyro() const { return gyro_; }
  const ImuProxCircularBuffer& alsp() const { return alsp_; }
  const ImuProxGravitySample& gravity() const { return gravity_; }
  float* features() { return features_; }
  const float* features() const { return features_; }
  bool optical_near() const { return optical_near_; }
  void set_optical_near(bool near) { optical_near_ = near; }

 private:
  static bool Ingest(ImuProxCircularBuffer* ring, uint64_t timestamp_ns, const float* values, size_t dim);

  ImuProxCircularDeltaBuffer accel_;
  ImuProxCircularBuffer gyro_;
  ImuProxCircularBuffer alsp_;
  ImuProxGravitySample gravity_;
  float features_[kFeatureCount] = {};
  bool optical_near_ = false;
};

}  // namespace orv
