/*
 * Decides from the stored sensor history whether a motion looks like an ear gesture, and
 * classifies it. ProcessData drives the chain: CheckGesture looks for a burst of motion energy in
 * the accelerometer and gyroscope rings, ExtractFeatures turns the two bursts and the light and
 * proximity readings around them into the store's feature vector, and an XgbModel turns that into
 * class probabilities. Segment bounds and energy verdicts are members, because the two motion
 * rings are checked on separate calls and must both be significant. The samples have to be in the
 * store before ProcessData is called for them.
 */
#include "virtual/imu_prox_ear_gesture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/orv_log.h"

namespace orv {

namespace {

// The window of the zero-phase filter: 25 steps, 26 terms.
constexpr size_t kLpfSpan = 25;

// Signed segment bounds as ring indexes; -1 (none) becomes an index no ring reaches.
size_t RingIndex(int32_t bound) { return bound < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(bound); }

}  // namespace

// Returns false only when the energy check itself fails. *detected means that the model ran and
// class_ and probability_ are fresh; the class may still be 0.
bool ImuProxEarGestureDetector::ProcessData(ImuProxSensorType type, uint64_t timestamp_ns, bool* detected) {
  *detected = false;
  if (type != kImuProxAccel && type != kImuProxGyro && type != kImuProxAlsp) {
    return true;
  }
  // Both motion rings must have enough history, whichever sensor triggered the call.
  if (store_->accel().count() < kMinSamples || store_->gyro().count() < kMinSamples) {
    return true;
  }
  bool found = false;
  if (!CheckGesture(type, &found)) {
    return false;
  }
  // Light and proximity calls end here at the latest, since CheckGesture reports nothing found for
  // them.
  if (!found) {
    return true;
  }
  // A step that fails leaves its features as the previous extraction wrote them; the prediction
  // runs on the vector as it stands.
  (void)ExtractFeatures(store_->features());
  if ((debug_log_ctrl_ & kImuProxDebugFeatures) != 0) {
    LogFeatures();
  }
  if ((debug_log_ctrl_ & kImuProxDebugTeardown) != 0) {
    LogTeardown();
  }
  const uint32_t mode = sunlight_ ? XgbModel::kSunlight : XgbModel::kGeneral;
  Model(mode).Predict(store_->features(), probability_, kClasses);
  class_ = Classify(probability_);
  prediction_time_ns_ = timestamp_ns;
  if ((debug_log_ctrl_ & kImuProxDebugPrediction) != 0) {
    ORV_LOGI("IMUP:Prediction: [ %+1.4f, %+1.4f, %+1.4f ]%d", probability_[0], probability_[1], probability_[2],
             static_cast<int>(mode));
  }
  *detected = true;
  return true;
}

// Re-evaluates only the ring of the given sensor and combines it with the remembered verdict of
// the other. If the accelerometer burst completes first, the gesture is found on a later gyroscope
// call, provided no accelerometer call in between has withdrawn its verdict.
bool ImuProxEarGestureDetector::CheckGesture(ImuProxSensorType type, bool* found) {
  if (type != kImuProxAccel && type != kImuProxGyro) {
    *found = false;
    return true;
  }
  const bool accel = type == kImuProxAccel;
  const ImuProxCircularBuffer& ring = accel ? static_cast<const ImuProxCircularBuffer&>(store_->accel()) : store_->gyro();
  float sums[kScratch];
  // Clipping protects the scratch array, but SumAbs insists on the full count, so a ring holding
  // more than kScratch samples makes the check fail.
  const size_t n = std::min(ring.count(), kScratch);
  if (!ring.SumAbs(sums, n)) {
    return false;
  }
  if (accel) {
    accel_significant_ =
        CheckSignificantEnergy(sums, n, kAccelLevel, kAccelSwing, &accel_segment_start_, &accel_segment_end_);
  } else {
    gyro_significant_ =
        CheckSignificantEnergy(sums, n, kGyroLevel, kGyroSwing, &gyro_segment_start_, &gyro_segment_end_);
  }
  *found = accel_significant_ && gyro_significant_;
  if (*found && (debug_log_ctrl_ & kImuProxDebugImuBuffers) != 0) {
    LogImuBuffer("Accel", store_->accel(), accel_segment_start_, accel_segment_end_);
    LogImuBuffer("Gyro", store_->gyro(), gyro_segment_start_, gyro_segment_end_);
  }
  return true;
}

// Fills the vector in a fixed layout: 0 to 149 hold kPicks = 25 picks for each of six motion
// channels, 150 to 153 the correlations, 154 to 157 light, 158 to 161 proximity. Gyro y, for
// example, starts at (3 + 1) x 25 = 100. The models and LogTeardown depend on these positions.
bool ImuProxEarGestureDetector::ExtractFeatures(float* features) {
  const ImuProxCircularBuffer& accel = store_->accel();
  const ImuProxCircularBuffer& gyro = store_->gyro();
  for (size_t c = 0; c < ImuProxDataStore::kImuChannels; c++) {
    // A bound of -1 makes Downsample refuse the range, so extraction stops before anything is
    // written for that sensor.
    if (!accel.Downsample(c, RingIndex(accel_segment_start_), RingIndex(accel_segment_end_), features + c * kPicks,
                          kPicks)) {
      return false;
    }
  }
  for (size_t c = 0; c < ImuProxDataStore::kImuChannels; c++) {
    if (!gyro.Downsample(c, RingIndex(gyro_segment_start_), RingIndex(gyro_segment_end_),
                         features + (3 + c) * kPicks, kPicks)) {
      return false;
    }
  }
  // Picks are paired by their position within each sensor's own segment, not by time, because the
  // two segments may start and end at different moments.
  features[150] = GetPearsonCoef(features + 0, features + 100, kPicks);   // accel x, gyro y
  features[151] = GetPearsonCoef(features + 0, features + 125, kPicks);   // accel x, gyro z
  features[152] = GetPearsonCoef(features + 25, features + 75, kPicks);   // accel y, gyro x
  features[153] = GetPearsonCoef(features + 50, features + 75, kPicks);   // accel z, gyro x

  // The motion window: both whole rings, which the downsampling found filled.
  const uint64_t t_start = std::min(accel.timestamp_ns(0), gyro.timestamp_ns(0));
  const uint64_t t_end = std::max(accel.newest_timestamp_ns(), gyro.newest_timestamp_ns());
  if (t_start >= t_end) {
    ORV_LOGE("IMUP:Cannot extract features, IMU ts_start(%lu) >= ts_end(%lu)", static_cast<unsigned long>(t_start),
             static_cast<unsigned long>(t_end));
    return false;
  }
  const ImuProxCircularBuffer& alsp = store_->alsp();
  int32_t first = -1;
  int32_t last = -1;
  alsp.FindRangeByTimestamps(t_start, t_end, &first, &last);
  // Equal indexes are refused too: the last sample is left out below, so a single match would
  // leave nothing to average.
  if (first == -1 || last == -1 || last <= first) {
    ORV_LOGE("IMUP:Can't find ALSP range (s:%d e:%d)", first, last);
    return false;
  }
  // With first = 3 and last = 9, k is 6 and the half-open reads below take indexes 3 to 8.
  const size_t k = static_cast<size_t>(last - first);
  if (k > kScratch) {
    ORV_LOGE("IMUP:ALSP feature extraction tmp buffer not large enough (%zu > %zu)", k, kScratch);
    return false;
  }
  // The newest sample of the range is left out.
  float values[kScratch];
  if (!alsp.GetValues(0, static_cast<size_t>(first), static_cast<size_t>(last), values, k)) {
    return false;
  }
  (void)RemoveMin(values, k);
  // Light is measured above its lowest reading in the window, so a constant offset in brightness
  // drops out. Proximity below keeps its raw values.
  GetAlspFeatures(values, k, features + 154);
  if (!alsp.GetValues(1, static_cast<size_t>(first), static_cast<size_t>(last), values, k)) {
    return false;
  }
  GetAlspFeatures(values, k, features + 158);
  return true;
}

// Forgets segments and results but leaves the store's rings alone; those have their own Reset.
void ImuProxEarGestureDetector::Reset() {
  accel_segment_start_ = -1;
  accel_segment_end_ = -1;
  gyro_segment_start_ = -1;
  gyro_segment_end_ = -1;
  for (float& p : probability_) {
    p = 0.0f;
  }
  class_ = 0;
  prediction_time_ns_ = 0;
  sunlight_ = false;
}

// Classes 1 and 2 need a strict majority, and 0 is the fallback. {0.40, 0.55, 0.05} gives 1, while
// {0.30, 0.45, 0.25} gives 0 although the middle value is the largest. NaN fails the comparisons
// and also ends in 0.
uint32_t ImuProxEarGestureDetector::Classify(const float* p) {
  if (p[1] > 0.5f && p[1] > p[0] && p[1] > p[2]) {
    return 1;
  }
  if (p[2] > 0.5f && p[2] > p[0] && p[2] > p[1]) {
    return 2;
  }
  return 0;
}

void ImuProxEarGestureDetector::PrepareEnergy(float* e, size_t n) {
  ApplyZeroPhaseLpf(e, n);
  if (n < 1) {
    return;
  }
  // The baseline is the mean of the two smoothed ends, so levels are relative to the edges of the
  // window. Ends of 2 and 4 give 3, and a peak of 10 becomes 7.
  const float base = (e[0] + e[n - 1]) / 2.0f;
  for (size_t i = 0; i < n; i++) {
    e[i] -= base;
  }
}

// Finds the first rise above `level` and the first fall below it, and accepts them when the
// distance is within kMinSegment to kMaxSegment and the whole window swings by at least `swing`.
// Overwrites e with the prepared energy. The bounds can be set even when the result is false.
bool ImuProxEarGestureDetector::CheckSignificantEnergy(float* e, size_t n, float level, float swing, int32_t* start,
                                                       int32_t* end) {
  PrepareEnergy(e, n);
  *start = -1;
  *end = -1;
  if (n < 2) {
    return false;
  }
  const auto [lo, hi] = std::minmax_element(e, e + n);
  const bool swings = *hi - *lo >= swing;
  for (size_t i = 0; i + 1 < n; i++) {
    const float a = e[i];
    const float b = e[i + 1];
    // The start is the first sample above the level and the end the first one below it again,
    // which gives a half-open range. At level 5, the values 1, 6, 7, 4 give start 1 and end 3,
    // covering 6 and 7.
    if (*start == -1 && a <= level && b > level) {
      *start = static_cast<int32_t>(i + 1);
    } else if (*end == -1 && a >= level && b < level) {
      *end = static_cast<int32_t>(i + 1);
    }
    // Neither bound moves once set, so a pair that fails the length test here keeps failing for
    // the rest of the loop.
    if (*start != -1 && *end != -1 && *end - *start >= kMinSegment && *end - *start <= kMaxSegment) {
      return swings;
    }
  }
  return false;
}

// Smooths with a trailing window and then runs a leading window over that result, so the delay of
// the first pass is cancelled by the second and peaks stay near their index. That matters because
// the crossings found afterwards are used as ring indexes. Lengths outside 2 to kScratch are left
// unfiltered.
void ImuProxEarGestureDetector::ApplyZeroPhaseLpf(float* x, size_t n) {
  if (n < 2 || n > kScratch) {
    return;
  }
  float f[kScratch];
  // The first sample is handled apart because i - lo would be 0 as a divisor; the last sample is
  // copied before the backward pass for the same reason.
  f[0] = (x[0] + x[1]) / 2.0f;
  for (size_t i = 1; i < n; i++) {
    // At i = 30 the window runs from 5 to 30; at i = 10 it is cut off at 0.
    const size_t lo = i > kLpfSpan ? i - kLpfSpan : 0;
    float sum = 0.0f;
    for (size_t j = lo; j <= i; j++) {
      sum += x[j];
    }
    f[i] = sum / static_cast<float>(i - lo);
  }
  x[n - 1] = f[n - 1];
  // The decrement in the condition lets an unsigned index run from n - 2 down to 0 without
  // wrapping. The pass reads f and writes x, so results already written do not feed back.
  for (size_t i = n - 1; i-- > 0;) {
    const size_t hi = std::min(n - 1, i + kLpfSpan);
    float sum = 0.0f;
    for (size_t j = i; j <= hi; j++) {
      sum += f[j];
    }
    x[i] = sum / static_cast<float>(hi - i);
  }
}

// The variances are divided by count but cov is a plain sum, so count in the final divisor
// balances them. For x = {1, 2, 3} and y = {2, 4, 6}, cov is 4, the variances are 2/3 and 8/3, and
// 4 / (3 x 4/3) gives 1.
float ImuProxEarGestureDetector::GetPearsonCoef(const float* x, const float* y, size_t n) {
  if (n == 0) {
    return 0.0f;
  }
  const float count = static_cast<float>(n);
  float sx = 0.0f;
  float sy = 0.0f;
  for (size_t i = 0; i < n; i++) {
    sx += x[i];
    sy += y[i];
  }
  const float mx = sx / count;
  const float my = sy / count;
  float vx = 0.0f;
  float vy = 0.0f;
  float cov = 0.0f;
  for (size_t i = 0; i < n; i++) {
    vx += (x[i] - mx) * (x[i] - mx);
    vy += (y[i] - my) * (y[i] - my);
    cov += (x[i] - mx) * (y[i] - my);
  }
  vx /= count;
  vy /= count;
  // A constant input divides by zero; the NaN or infinity is passed on.
  return cov / (std::sqrt(vx) * count * std::sqrt(vy));
}

// Shifts the values in place so the smallest becomes 0, and returns the shift: {5, 3, 9} turns
// into {2, 0, 6} and returns 3.
float ImuProxEarGestureDetector::RemoveMin(float* values, size_t n) {
  if (n == 0) {
    return 0.0f;
  }
  const float min = *std::min_element(values, values + n);
  for (size_t i = 0; i < n; i++) {
    values[i] -= min;
  }
  return min;
}

// Writes the means of the start, middle and end of the window and then the deviation of the whole.
// For k = 10 the cuts are 2 and 8, giving parts of 2, 6 and 2 values. Below k = 5 the last part is
// empty, as with k = 4, where the cuts are 1 and 4. k must not be 0.
void ImuProxEarGestureDetector::GetAlspFeatures(const float* values, size_t k, float* out) {
  // The 20 % and 80 % points, rounded up.
  const size_t h = (20 * k + 99) / 100;
  const size_t t = (80 * k + 99) / 100;
  const size_t bounds[4] = {0, h, t, k};
  float total = 0.0f;
  for (int part = 0; part < 3; part++) {
    float sum = 0.0f;
    for (size_t i = bounds[part]; i < bounds[part + 1]; i++) {
      sum += values[i];
    }
    total += sum;
    // An empty part: 0 / 0, a missing value to the model.
    out[part] = sum / static_cast<float>(bounds[part + 1] - bounds[part]);
  }
  out[3] = GetStdDev(values, k, total / static_cast<float>(k));
}

// Divides by n, not n - 1: {2, 4} around the mean 3 gives 1.
float ImuProxEarGestureDetector::GetStdDev(const float* values, size_t n, float mean) {
  if (n == 0) {
    return 0.0f;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < n; i++) {
    sum += (values[i] - mean) * (values[i] - mean);
  }
  return std::sqrt(sum / static_cast<float>(n));
}

float ImuProxEarGestureDetector::GetStdDev(const float* values, size_t n) {
  // Also keeps n - 1 below from wrapping, since GetSumByRange takes an inclusive end.
  if (n == 0) {
    return 0.0f;
  }
  return GetStdDev(values, n, GetSumByRange(values, 0, n - 1) / static_cast<float>(n));
}

// Both ends are included, so 1 to 3 adds three values; a range given backwards sums to 0.
float ImuProxEarGestureDetector::GetSumByRange(const float* values, size_t from, size_t to) {
  float sum = 0.0f;
  for (size_t i = from; i <= to && from <= to; i++) {
    sum += values[i];
  }
  return sum;
}

// Only the pointers are kept, so the tables must outlive their use here. Null makes Model()
// construct from the mode number instead.
void ImuProxEarGestureDetector::SetModels(const XgbModelTables* general, const XgbModelTables* sunlight) {
  models_[XgbModel::kGeneral] = general;
  models_[XgbModel::kSunlight] = sunlight;
}

XgbModel ImuProxEarGestureDetector::Model(uint32_t mode) const {
  return models_[mode] != nullptr ? XgbModel(*models_[mode]) : XgbModel(mode);
}

void ImuProxEarGestureDetector::LogFeatures() const {
  const float* features = store_->features();
  ORV_LOGI("IMUP:\n");
  ORV_LOGI("IMUP:Features:");
  ORV_LOGI("IMUP: all = [");
  char line[192];
  size_t used = 0;
  for (size_t i = 0; i < ImuProxDataStore::kFeatureCount; i++) {
    int wrote = std::snprintf(line + used, sizeof(line) - used, " %+3.4f,", features[i]);
    // snprintf reports the length it wanted, not what fitted, and a negative value on error.
    // Clamping to 191 keeps the remaining size at least 1: used = 180 plus 20 wanted would
    // otherwise pass the end of the line buffer.
    used = std::min(used + static_cast<size_t>(std::max(wrote, 0)), sizeof(line) - 1);
    if (i % 3 == 2 || i + 1 == ImuProxDataStore::kFeatureCount) {
      ORV_LOGI("IMUP:%s", line);
      used = 0;
    }
  }
  ORV_LOGI("IMUP: ]\n");
}

void ImuProxEarGestureDetector::LogTeardown() const {
  const float* f = store_->features();
  ORV_LOGI("IMUP:\n");
  ORV_LOGI("IMUP:Teardown:");
  ORV_LOGI("IMUP:  pearson = [ %+3.4f, %+3.4f, %+3.4f, %+3.4f ]", f[150], f[151], f[152], f[153]);
  ORV_LOGI("IMUP:  als     = [ %+3.4f, %+3.4f, %+3.4f, %+3.4f ]", f[154], f[155], f[156], f[157]);
  ORV_LOGI("IMUP:  prox    = [ %+3.4f, %+3.4f, %+3.4f, %+3.4f ]", f[158], f[159], f[160], f[161]);
  ORV_LOGI("IMUP:  ---");
  // These rates come from the stored samples, after Ingest has thinned them, and can be lower than
  // the sensors' own rates.
  ORV_LOGI("IMUP:  Accel:%uHz Gyro:%uHz ALSP:%uHz", store_->accel().RateHz(), store_->gyro().RateHz(),
           store_->alsp().RateHz());
  ORV_LOGI("IMUP:\n");
}

void ImuProxEarGestureDetector::LogImuBuffer(const char* name, const ImuProxCircularBuffer& ring, int32_t start,
                                             int32_t end) const {
  const size_t n = std::min(ring.count(), kScratch);
  float energy[kScratch];
  if (!ring.SumAbs(energy, n)) {
    return;
  }
  // Repeats the preparation used by CheckSignificantEnergy on a fresh copy, so each row can show
  // the raw sum next to the energy that was compared with the level.
  PrepareEnergy(energy, n);
  ORV_LOGI("IMUP:\n");
  ORV_LOGI("IMUP:%s[%zu] seg[%d .. %d] @ %uHz", name, n, start, end, ring.RateHz());
  for (size_t i = 0; i < n; i++) {
    float v[ImuProxDataStore::kImuChannels] = {};
    float sum = 0.0f;
    if (ring.GetSample(i, ImuProxDataStore::kImuChannels, v, &sum)) {
      ORV_LOGI("IMUP:[%zu]{%+3.4f, %+3.4f, %+3.4f} %3.4f -> %3.4f", i, v[0], v[1], v[2], sum, energy[i]);
    }
  }
}

}  // namespace orv
