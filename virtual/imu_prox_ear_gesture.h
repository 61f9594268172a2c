// The ear gesture detector: it looks for one burst of significant motion in each of the
// accelerometer and gyroscope rings of the data store, turns the bursts and the light and
// proximity readings around them into 162 features, and classifies them with a tree ensemble
// into 0 neither, 1 lifted to the ear, 2 taken from the ear.
#pragma once

#include <cstddef>
#include <cstdint>

#include "virtual/imu_prox_data_store.h"
#include "virtual/xgb_model.h"

namespace orv {

// Bits of the voice-call proximity sensor's debug_log_ctrl.
enum ImuProxDebugBits : uint32_t {
  kImuProxDebugTransitions = 0x01,
  kImuProxDebugPrediction = 0x02,
  kImuProxDebugTeardown = 0x04,
  kImuProxDebugFeatures = 0x08,
  kImuProxDebugImuBuffers = 0x10,
  kImuProxDebugOrientation = 0x20,
};

// On the service's worker, with its data store.
class ImuProxEarGestureDetector {
 public:
  static constexpr int kClasses = 3;
  // Samples each IMU ring needs before anything is classified; also the picks per axis.
  static constexpr size_t kMinSamples = 25;
  static constexpr size_t kPicks = 25;
  static constexpr size_t kScratch = ImuProxDataStore::kCapacity;
  // The energy tests: level and swing of the accelerometer and the gyroscope bursts.
  static constexpr float kAccelLevel = 0.4f;
  static constexpr float kAccelSwing = 0.4f;
  static constexpr float kGyroLevel = 0.8f;
  static constexpr float kGyroSwing = 1.5f;
  // The distance between a burst's rising and falling crossings, in samples.
  static constexpr int32_t kMinSegment = 40;
  static constexpr int32_t kMaxSegment = 180;

  explicit ImuProxEarGestureDetector(ImuProxDataStore* store) : store_(store) {}

  // For an input sample of `type` whose ingest returned true: `*detected` tells whether a
  // classification was made (its class in class_id()). False when the bursts could not be read.
  bool ProcessData(ImuProxSensorType type, uint64_t timestamp_ns, bool* detected);
  // Tests the ring of an accel or gyro sample for a burst; `*found` when both rings hold one.
  bool CheckGesture(ImuProxSensorType type, bool* found);
  // The 162 features of the current segments; false at the first step that fails, leaving the
  // features of the later steps as they were.
  bool ExtractFeatures(float* features);
  // What a start resets: segments, prediction and sunlight; not the significance flags.
  void Reset();

  // The class of probabilities p (neither, to ear, from ear): a gesture only when its
  // probability is above 0.5 and strictly above both others.
  static uint32_t Classify(const float* p);
  // Filters `e` (ApplyZeroPhaseLpf) and takes the mean of its first and last values off every
  // value: what the energy test looks at.
  static void PrepareEnergy(float* e, size_t n);
  // Whether the prepared energy `e` holds a burst: a rising crossing of `level` (the first, at
  // *start) and then a falling one (the first, at *end) 40 to 180 samples later, over a series
  // that swings by at least `swing`. `e` is prepared in place.
  static bool CheckSignificantEnergy(float* e, size_t n, float level, float swing, int32_t* start, int32_t* end);
  // A forward then backward moving sum over 26 terms whose divisor is one less than the number
  // of terms (so f[1] = x[0] + x[1]); n <= kScratch, nothing for n < 2.
  static void ApplyZeroPhaseLpf(float* x, size_t n);
  static float GetPearsonCoef(const float* x, const float* y, size_t n);
  // Subtracts the minimum from every value; returns it (0 for n = 0).
  static float RemoveMin(float* values, size_t n);
  // Means of the head (first 20 %), middle and tail (last 20 %) and the standard deviation; an
  // empty part gives NaN.
  static void GetAlspFeatures(const float* values, size_t k, float* out);
  // Population standard deviation; 0 for n = 0.
  static float GetStdDev(const float* values, size_t n, float mean);
  static float GetStdDev(const float* values, size_t n);
  // values[from] + ... + values[to]; 0 when from > to.
  static float GetSumByRange(const float* values, size_t from, size_t to);

  // Replaces the compiled ensembles (for tests of the detector); null restores them. The tables
  // must outlive their use.
  void SetModels(const XgbModelTables* general, const XgbModelTables* sunlight);

  float probability(int c) const { return probability_[c]; }
  uint32_t class_id() const { return class_; }
  uint64_t prediction_time_ns() const { return prediction_time_ns_; }
  int32_t accel_segment_start() const { return accel_segment_start_; }
  int32_t accel_segment_end() const { return accel_segment_end_; }
  int32_t gyro_segment_start() const { return gyro_segment_start_; }
  int32_t gyro_segment_end() const { return gyro_segment_end_; }
  bool accel_significant() const { return accel_significant_; }
  bool gyro_significant() const { return gyro_significant_; }
  bool sunlight() const { return sunlight_; }
  void set_sunlight(bool sunlight) { sunlight_ = sunlight; }
  void set_debug_log_ctrl(uint32_t bits) { debug_log_ctrl_ = bits; }

 private:
  // The debug lines of the features (bit 3) and of the teardown (bit 2).
  void LogFeatures() const;
  void LogTeardown() const;
  // The debug lines of one IMU ring and its prepared energy (bit 4).
  void LogImuBuffer(const char* name, const ImuProxCircularBuffer& ring, int32_t start, int32_t end) const;
  XgbModel Model(uint32_t mode) const;

  uint32_t debug_log_ctrl_ = 0;
  ImuProxDataStore* const store_;
  float probability_[kClasses] = {};
  uint32_t class_ = 0;
  uint64_t prediction_time_ns_ = 0;
  int32_t accel_segment_start_ = -1;
  int32_t gyro_segment_start_ = -1;
  int32_t accel_segment_end_ = -1;
  int32_t gyro_segment_end_ = -1;
  bool accel_significant_ = false;
  bool gyro_significant_ = false;
  bool sunlight_ = false;
  const XgbModelTables* models_[2] = {};
};

}  // namespace orv
