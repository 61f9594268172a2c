/*
 * Corrects sensor samples and maintains the data this needs: affine transforms by level, axis
 * maps, factory calibration and rounding. Calibration read from the registry goes through
 * SetTransform into a level's slot, an event announces the change, and ApplyTransforms later runs
 * the filled slots over the samples in level order. The slots are guarded by the sensor manager's
 * transform mutex, so the manager pointer is tested before locking. Temperature compensation looks
 * up a sibling sensor and, while that one is missing, listens for changes of the sensor list and
 * tries again.
 */
#include "sensor/orv_sensor_transform.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_string.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

constexpr char kTempPropName[] = "temp";
constexpr char kTempSensitivityPropName[] = "temp_sensitivity";
// The registry node of the temperature sensor is this sibling of the sensor's node.
constexpr char kTempSensorNodeName[] = "temp";
// Calibrated values are rounded to an eighth of the sensor's resolution. A resolution of 2 gives a
// step of 0.25.
constexpr float kRequantizeStepPerResolution = 0.125f;

// A copy of `count` floats on heap 2, or null when `count` is 0 or there is no memory.
float* CopyFloats(float const* src, int count) {
  auto* copy = static_cast<float*>(OrvAlloc(kOrvHeapLowPower, sizeof(float) * static_cast<unsigned long>(count)));
  if (copy != nullptr) {
    std::memcpy(copy, src, sizeof(float) * static_cast<unsigned long>(count));
  }
  return copy;
}

// out[i] = the value the map entry names, for the entries that name one below `count`.
void ApplyMap(int const* map, uint32_t map_count, float const* in, float* out, uint32_t count) {
  // Entries are one-based so that the sign can carry a flip even for the first value. The map {-2,
  // 1, 3} turns {10, 20, 30} into {-20, 10, 30}. The arrays must not overlap, because out[0] would
  // be overwritten before a later entry reads it.
  for (uint32_t i = 0; i < count; ++i) {
    // A map shorter than the sample acts as if filled up with zeros, and zero means that the value
    // passes through unchanged.
    int const m = i < map_count ? map[i] : 0;
    uint32_t const index = static_cast<uint32_t>(m < 0 ? -m : m);
    // An entry that points past this sample also passes its value through, so in is not read
    // beyond count.
    if (index == 0 || index > count) {
      out[i] = in[i];
    } else {
      out[i] = m > 0 ? in[index - 1] : -in[index - 1];
    }
  }
}

}  // namespace

// --- OrvSensorTransform ---

OrvSensorTransform::OrvSensorTransform(int dim) {
  // A failure leaves the transform empty, and Set builds the storage again before it copies.
  (void)Create(dim);
}

OrvSensorTransform::~OrvSensorTransform() { Clear(); }

OrvErr OrvSensorTransform::Create(int dim) {
  if (dim < 0) {
    ORV_LOGE("Invalid transform dimension %d.", dim);
    return kOrvErrInvalidArg;
  }
  if (dim > kMaxDim) {
    ORV_LOGE("Dim: %d is over the size 3.", dim);
    return kOrvErrNone;
  }
  if (dim == 0) {
    return kOrvErrNone;
  }
  // For dimension 3 this is 9 + 6 = 15 floats: the matrix at 0 to 8, the offsets at 9 to 11 and
  // the scratch vector at 12 to 14.
  size_t const size = sizeof(float) * static_cast<size_t>(dim * dim + 2 * dim);
  storage_ = static_cast<float*>(OrvAlloc(GetOrvHeap(this), size));
  if (storage_ == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for transform matrix.", size);
    return kOrvErrNoMem;
  }
  // Set after the allocation has succeeded, so a non-zero dimension always has storage behind it.
  dim_ = dim;
  return kOrvErrNone;
}

OrvErr OrvSensorTransform::Set(int dim, float const* matrix, float const* offset, OrvSampleAccuracy accuracy) {
  // With an unchanged dimension the existing storage is reused, so a routine calibration update
  // allocates nothing and cannot fail for lack of memory.
  if (dim != dim_ || storage_ == nullptr) {
    // A change from the empty transform builds storage for the first time.
    if (dim != dim_ && dim_ != 0) {
      ORV_LOGE("Dimension: %d is different than original: %d", dim, dim_);
    }
    // Create overwrites the storage pointer without freeing it, so the old block has to go first.
    Clear();
    OrvErr const err = Create(dim);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  // Recorded for an empty transform as well. After a failed rebuild the earlier accuracy is still
  // here, since that path has already returned.
  accuracy_ = accuracy;
  // An empty transform (dimension 0, or one above 3) has nothing to copy into.
  if (storage_ != nullptr) {
    std::memcpy(storage_, matrix, sizeof(float) * static_cast<size_t>(dim_ * dim_));
    std::memcpy(storage_ + dim_ * dim_, offset, sizeof(float) * static_cast<size_t>(dim_));
  }
  return kOrvErrNone;
}

void OrvSensorTransform::Clear() {
  OrvFree(storage_);
  storage_ = nullptr;
  dim_ = 0;
}

// The method is const but writes to the scratch part of the shared storage, so two threads may not
// run it on one transform at the same time. Holding the transform mutex is needed even for callers
// that just apply it.
void OrvSensorTransform::Transform(float const* in, float* out) const {
  if (storage_ == nullptr) {
    return;
  }
  float const* m = storage_;
  float const* offset = storage_ + dim_ * dim_;
  float* scratch = storage_ + dim_ * dim_ + dim_;
  for (int i = 0; i < dim_; ++i) {
    // All differences are taken before the first output is written, which is what lets in and out
    // be the same array. With dimension 1, matrix 2 and offset 0.5, an input of 3 gives 2 x (3 -
    // 0.5) = 5.
    scratch[i] = in[i] - offset[i];
  }
  for (int r = 0; r < dim_; ++r) {
    float sum = 0;
    for (int c = 0; c < dim_; ++c) {
      sum += m[r * dim_ + c] * scratch[c];
    }
    out[r] = sum;
  }
}

// --- OrvSensorTransformConfigEvent ---

OrvSensorTransformConfigEvent::OrvSensorTransformConfigEvent(OrvSensor* sensor, OrvSensorTransformLevel level, int dim,
                                                             OrvSampleAccuracy accuracy, uint64_t time_ns)
    : sensor_(sensor), level_(level), dim_(dim), accuracy_(accuracy), time_ns_(time_ns) {}

// The event owns its copies, so a transform may be replaced or deleted while an event that
// describes it is still in use.
OrvSensorTransformConfigEvent::~OrvSensorTransformConfigEvent() {
  OrvFree(matrix_);
  OrvFree(offset_);
}

OrvErr OrvSensorTransformConfigEvent::DispatchEvent(OrvSensor* sensor, OrvSensorTransformLevel level, int dim,
                                                    float const* matrix, float const* offset,
                                                    OrvSampleAccuracy accuracy, uint64_t time_ns) {
  if (dim < 0 || dim > OrvSensorTransform::kMaxDim) {
    ORV_LOGE("Invalid transform configuration event dimension %d.", dim);
    return kOrvErrInvalidArg;
  }
  // The type is tested before anything is allocated, as without one there is nowhere to send the
  // event.
  OrvEventType* const type = sensor->transform_config_event_type();
  if (type == nullptr) {
    return kOrvErrNotAvailable;
  }
  // The pointer adopts the reference the new object starts with. Each early return below therefore
  // releases the event along with any copy already made.
  refcount::reffed_ptr<OrvSensorTransformConfigEvent> event(
      new (kOrvHeapLowPower) OrvSensorTransformConfigEvent(sensor, level, dim, accuracy, time_ns), refcount::kAdoptRef);
  if (!event) {
    ORV_LOGE("Failed to create a ORV transform configuration event.");
    return kOrvErrNoMem;
  }
  // A null matrix or offset is no error. The event then reports null for that part, whatever its
  // dimension.
  if (dim >= 1 && matrix != nullptr) {
    event->matrix_ = CopyFloats(matrix, dim * dim);
    if (event->matrix_ == nullptr) {
      ORV_LOGE("Failed to create ORV transform configuration event matrix of dimension %d.", dim);
      return kOrvErrNoMem;
    }
  }
  if (dim >= 1 && offset != nullptr) {
    event->offset_ = CopyFloats(offset, dim);
    if (event->offset_ == nullptr) {
      ORV_LOGE("Failed to create ORV transform configuration event offset of dimension %d.", dim);
      return kOrvErrNoMem;
    }
  }
  type->Dispatch(event.get());
  return kOrvErrNone;
}

// --- OrvSensor: transforms ---

OrvMutex& OrvSensor::TransformMutex() { return OrvSensorMgr::inst_->transform_mutex_; }

OrvErr OrvSensor::SetTransform(OrvSensorTransformLevel level, int dim, float const* matrix, float const* offset,
                               OrvSampleAccuracy accuracy) {
  if (level >= kOrvSensorTransformLevelCount) {
    ORV_LOGD("Transform level %d out of range.", static_cast<int>(level));
    return kOrvErrOutOfRange;
  }
  // A limit of zero or less turns this check off. With a maximum range of 100 an offset of 200
  // passes, while 200.5 is logged and ignored: the level keeps what it had, no event is sent and
  // the caller still gets kOrvErrNone. Here offset must hold dim values.
  if (max_range_ > 0) {
    for (int i = 0; i < dim; ++i) {
      if (std::fabs(offset[i]) > 2 * max_range_) {
        ORV_LOGE("%s: Bad calibration data: level %d, dim %d/%d offset %f", name(), static_cast<int>(level), i, dim,
                 static_cast<double>(offset[i]));
        return kOrvErrNone;
      }
    }
  }
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  // Holds a transform created in this call whose Set failed. It leaves its slot under the lock and
  // is deleted afterwards, when no other thread can reach it.
  OrvSensorTransform* doomed = nullptr;
  OrvErr err = kOrvErrNone;
  {
    OrvLockGuard lock(TransformMutex());
    bool const created = transforms_[level] == nullptr;
    if (created) {
      // Empty; Set builds the storage, so its failure is seen here.
      transforms_[level] = new (GetOrvHeap(this)) OrvSensorTransform(0);
      if (transforms_[level] == nullptr) {
        ORV_LOGE("Failed to create a ORV sensor sample transform.");
        return kOrvErrNoMem;
      }
    }
    err = transforms_[level]->Set(dim, matrix, offset, accuracy);
    // A transform that was there before the call stays in its slot even if Set failed, but it is
    // then empty and changes no values.
    if (err != kOrvErrNone && created) {
      doomed = transforms_[level];
      transforms_[level] = nullptr;
    }
  }
  delete doomed;
  // The event is sent after the lock has been released, so its allocation and dispatch do not hold
  // up sample processing.
  if (err != kOrvErrNone) {
    return err;
  }
  // Nothing was installed for a dimension above 3.
  if (dim <= OrvSensorTransform::kMaxDim) {
    // Listeners learn of the change when there is memory for the event; the transform stands
    // either way, and DispatchEvent logs its failure.
    (void)OrvSensorTransformConfigEvent::DispatchEvent(this, level, dim, matrix, offset, accuracy,
                                                       OrvGetCurrentTimeNs());
  }
  return kOrvErrNone;
}

// Unhooks the transform under the lock and deletes it outside. The event goes out even if the slot
// was already empty. An error from the dispatch is returned, but the level has been cleared by
// then, so it does not mean that the old transform is still in force.
OrvErr OrvSensor::ClearTransform(OrvSensorTransformLevel level) {
  ORV_LOGV("%s", __PRETTY_FUNCTION__);
  if (level >= kOrvSensorTransformLevelCount) {
    ORV_LOGD("Transform level %d out of range.", static_cast<int>(level));
    return kOrvErrOutOfRange;
  }
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  OrvSensorTransform* doomed = nullptr;
  {
    OrvLockGuard lock(TransformMutex());
    doomed = transforms_[level];
    transforms_[level] = nullptr;
  }
  delete doomed;
  return OrvSensorTransformConfigEvent::DispatchEvent(this, level, 0, nullptr, nullptr, 0, OrvGetCurrentTimeNs());
}

// Copies the state out under the lock, so the caller never holds a pointer into storage that
// another thread may free. A level that is out of range leaves *out untouched, and a missing
// manager reads as no transform.
OrvErr OrvSensor::GetTransform(OrvSensorTransformLevel level, TransformState* out) const {
  if (level >= kOrvSensorTransformLevelCount) {
    ORV_LOGD("Transform level %d out of range.", static_cast<int>(level));
    return kOrvErrOutOfRange;
  }
  *out = TransformState{};
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNone;
  }
  OrvLockGuard lock(TransformMutex());
  OrvSensorTransform const* t = transforms_[level];
  if (t != nullptr) {
    out->present = true;
    out->dim = t->dim();
    out->accuracy = t->accuracy();
    // An empty transform is reported as present with dimension 0. Its matrix and offset pointers
    // are null, so there is nothing to copy.
    if (t->dim() > 0) {
      std::memcpy(out->matrix, t->matrix(), sizeof(float) * static_cast<size_t>(t->dim() * t->dim()));
      std::memcpy(out->offset, t->offset(), sizeof(float) * static_cast<size_t>(t->dim()));
    }
  }
  return kOrvErrNone;
}

// Tells whether the slot is filled, which is also true for an empty transform. The level is not
// checked here and must be below kOrvSensorTransformLevelCount. Another thread may change the slot
// as soon as this returns.
bool OrvSensor::HasTransform(OrvSensorTransformLevel level) const {
  if (OrvSensorMgr::inst_ == nullptr) {
    return false;
  }
  OrvLockGuard lock(TransformMutex());
  return transforms_[level] != nullptr;
}

void OrvSensor::ApplyTransforms(int32_t level, OrvSampleEvent* samples, uint32_t count) {
  if (level < 0 || count == 0 || OrvSensorMgr::inst_ == nullptr) {
    return;
  }
  // The level is the highest one to apply, capped at the last slot: 1 applies levels 0 and 1, and
  // 5 applies all three.
  uint32_t const top = level < 2 ? static_cast<uint32_t>(level) : 2;
  // Held for the whole batch, so all its samples are corrected with the same set of transforms.
  OrvLockGuard lock(TransformMutex());
  OrvSampleAccuracy min_accuracy = 0;
  bool any = false;
  for (uint32_t l = 0; l <= top; ++l) {
    OrvSensorTransform const* t = transforms_[l];
    any = any || t != nullptr;
    // Finds the lowest accuracy among the levels, where 0 means not stated and is skipped.
    // Accuracies of 0, 3 and 2 give 2.
    if (t != nullptr && t->accuracy() != 0 && (min_accuracy == 0 || t->accuracy() < min_accuracy)) {
      min_accuracy = t->accuracy();
    }
  }
  // Without a transform at these levels no sample changes.
  if (!any) {
    return;
  }
  for (uint32_t s = 0; s < count; ++s) {
    OrvSampleEvent* sample = &samples[s];
    for (uint32_t l = 0; l <= top; ++l) {
      OrvSensorTransform const* t = transforms_[l];
      if (t == nullptr) {
        continue;
      }
      // A transform reads and writes at most 3 of the sample's 16 values.
      t->Transform(sample->values, sample->values);
      // A sample is never raised above its own stated accuracy. With a minimum of 2, a sample at 3
      // drops to 2, one at 1 stays at 1, and one at 0 takes the 2. If no level states an accuracy,
      // the sample keeps its own.
      if (sample->accuracy == 0 || (min_accuracy != 0 && sample->accuracy >= min_accuracy)) {
        sample->accuracy = min_accuracy;
      }
      // Rounding comes right after the factory level, so the later levels start from rounded
      // values and their own results are not rounded here.
      if (l == kOrvSensorTransformLevelFactoryCal) {
        RequantizeLocked(sample);
      }
    }
  }
}

// --- OrvSensor: orientation ---

OrvErr OrvSensor::SetOrientationTransform(int const* map, int dim, bool additional) {
  uint64_t const n = GetDataVectorSize();
  // The map must cover the sensor's values exactly, which is why the dimension has to equal the
  // sample's value count.
  if (dim < 1 || static_cast<uint64_t>(dim) != n || n > kOrvSampleEventMaxValues) {
    ORV_LOGE("Orientation transform dimension %d does not match the sensor  sample data count %zu.", dim,
             static_cast<size_t>(n));
    return kOrvErrInvalidArg;
  }
  auto* copy = static_cast<int*>(OrvAlloc(GetOrvHeap(this), sizeof(int) * static_cast<unsigned long>(dim)));
  if (copy == nullptr) {
    ORV_LOGE("Failed to allocate orientation transform of dimension %d.", dim);
    return kOrvErrNoMem;
  }
  for (int i = 0; i < dim; ++i) {
    // Zero cannot carry a sign and so names no value. For dimension 3 the accepted entries are -3
    // to -1 and 1 to 3. Repeated entries are not refused.
    if (map[i] == 0 || map[i] < -dim || map[i] > dim) {
      ORV_LOGD("Invalid orientation transform index %d.", map[i]);
      OrvFree(copy);
      return kOrvErrInvalidArg;
    }
    copy[i] = map[i];
  }
  int** slot = additional ? &additional_orientation_map_ : &axis_map_;
  // The old map is freed once the new one has passed every check, so a refused map leaves the
  // current one in use.
  OrvFree(*slot);
  *slot = copy;
  (additional ? additional_orientation_map_count_ : axis_map_count_) = static_cast<uint32_t>(dim);
  return kOrvErrNone;
}

OrvErr OrvSensor::UpdateOrientationFromRegistry(OrvRegistryNode const* node, char const* property, bool additional) {
  if (node == nullptr) {
    ORV_LOGE("Invalid reg node.");
    return kOrvErrInvalidData;
  }
  // More values than a sample holds are refused by SetOrientationTransform.
  uint64_t const size = GetDataVectorSize();
  unsigned long const n = size < kOrvSampleEventMaxValues ? size : kOrvSampleEventMaxValues;
  // The buffer has a fixed size, hence the cap on n above. A sensor with 20 values would ask for
  // 16 here and then fail the dimension check, as 16 is not 20.
  int values[kOrvSampleEventMaxValues] = {};
  OrvErr const err = node->GetPropArray(property, n, values);
  // The property is optional, and a node without it leaves the current map alone.
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    return err;
  }
  return SetOrientationTransform(values, static_cast<int>(n), additional);
}

// Both paths need separate arrays, as neither memcpy nor ApplyMap allows for overlap.
void OrvSensor::ApplyAxisMap(float const* in, float* out, uint32_t count) const {
  if (axis_map_ == nullptr) {
    std::memcpy(out, in, sizeof(float) * count);
    return;
  }
  ApplyMap(axis_map_, axis_map_count_, in, out, count);
}

void OrvSensor::ApplyAdditionalOrientation(float* values, uint32_t count) const {
  if (additional_orientation_map_ == nullptr || count == 0) {
    return;
  }
  float in[kOrvSampleEventMaxValues];
  uint32_t const n = count < kOrvSampleEventMaxValues ? count : kOrvSampleEventMaxValues;
  // ApplyMap cannot work in place, so the values are read from a copy. Values beyond the sixteenth
  // stay as they are.
  std::memcpy(in, values, sizeof(float) * n);
  ApplyMap(additional_orientation_map_, additional_orientation_map_count_, in, values, n);
}

// --- OrvSensor: factory calibration ---

OrvErr OrvSensor::UpdateFactoryCalibrationFromRegistry() {
  // This stays the result when the sensor has neither a calibration path nor a registry node of
  // its own.
  OrvErr err = kOrvErrNotFound;
  refcount::reffed_ptr<OrvRegistryNode> node;
  if (OrvRegistryMgr::inst_ == nullptr) {
    err = kOrvErrNotAvailable;
  } else if (!fac_cal_path_.empty()) {
    err = OrvRegistryMgr::inst_->FindNodeByPath(fac_cal_path_.c_str(), &node);
  }
  bool applied = false;
  if (node) {
    err = ReadAndApplyFactoryCalibration(node.get(), &applied);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to apply factory calibration with error %d, try golden value.", static_cast<int>(err));
      applied = false;
    }
  }
  // The sensor's own node supplies the golden values. It is used when the calibration node is
  // missing, fails or holds nothing that applies, and its result then replaces the earlier error.
  if (!applied && reg_node_) {
    err = ReadAndApplyFactoryCalibration(reg_node_.get(), nullptr);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to apply golden value with error %d.", static_cast<int>(err));
    }
  }
  return err;
}

OrvErr OrvSensor::SetFacCalPropName(char const* name) { return fac_cal_prop_name_.assign(name); }

// Reads all three properties before it changes anything, so a parse error leaves the sensor as it
// was. A missing property is no error: it clears its flag and the steps below decide what that
// means. On success, *applied tells the caller whether a fallback node is still needed.
OrvErr OrvSensor::ReadAndApplyFactoryCalibration(OrvRegistryNode const* node, bool* applied) {
  if (applied != nullptr) {
    *applied = false;
  }
  if (node == nullptr) {
    ORV_LOGE("Invalid reg node.");
    return kOrvErrInvalidData;
  }
  uint64_t const n64 = GetDataVectorSize();
  if (n64 > kOrvSampleEventMaxValues) {
    ORV_LOGE("Sensor \"%s\" has %zu values, more than a sample holds.", name(), static_cast<size_t>(n64));
    return kOrvErrInvalidArg;
  }
  int const n = static_cast<int>(n64);
  char const* const node_name = node->name();
  char const* const prop = fac_cal_prop_name();

  // Holds the n x n matrix followed by n offsets. For n = 3 that is 9 + 3 = 12 floats, with the
  // offsets starting at index 9.
  float transform[kOrvSampleEventMaxValues * (kOrvSampleEventMaxValues + 1)] = {};
  OrvErr err = node->GetPropArray(prop, static_cast<unsigned long>(n * (n + 1)), transform);
  bool const has_transform = err == kOrvErrNone;
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_LOGE("Failed to parse factory calibration transform for '/%s'.", node_name);
    return err;
  }
  float temp = 0;
  err = node->GetPropValue(kTempPropName, &temp);
  bool const has_temp = err == kOrvErrNone;
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_LOGE("Failed to parse factory calibration temperature for '/%s'.", node_name);
    return err;
  }
  float sensitivity[kOrvSampleEventMaxValues] = {};
  err = node->GetPropArray(kTempSensitivityPropName, static_cast<unsigned long>(n), sensitivity);
  bool const has_sensitivity = err == kOrvErrNone;
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_LOGE("Failed to parse temperature sensitivity for '/%s'.", node_name);
    return err;
  }

  // A node without a transform removes one left by an earlier load. HasTransform is asked first
  // because ClearTransform would send an event even for an empty slot.
  if (has_transform) {
    float const* offsets = transform + n * n;
    if (n == 3) {
      for (int r = 0; r < 3; ++r) {
        ORV_LOGV("/%s: factory calibration matrix: [ %f, %f, %f ].", node_name, static_cast<double>(transform[r * 3]),
                 static_cast<double>(transform[r * 3 + 1]), static_cast<double>(transform[r * 3 + 2]));
      }
      ORV_LOGV("/%s: factory calibration bias:   [ %f, %f, %f ].", node_name, static_cast<double>(offsets[0]),
               static_cast<double>(offsets[1]), static_cast<double>(offsets[2]));
    } else if (n == 1) {
      ORV_LOGV("/%s: factory calibration scale: [ %f ].", node_name, static_cast<double>(transform[0]));
      ORV_LOGV("/%s: factory calibration bias:  [ %f ].", node_name, static_cast<double>(offsets[0]));
    }
    // An accuracy of 0 keeps the factory level out of the minimum that ApplyTransforms works out.
    err = SetTransform(kOrvSensorTransformLevelFactoryCal, n, transform, offsets, 0);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to set factory calibration transform for '/%s'.", node_name);
      return err;
    }
    if (applied != nullptr) {
      *applied = true;
    }
  } else if (HasTransform(kOrvSensorTransformLevelFactoryCal)) {
    // The level is cleared whatever becomes of the announcement, whose failure DispatchEvent logs.
    (void)ClearTransform(kOrvSensorTransformLevelFactoryCal);
  }

  // Without this property the temperature from an earlier load remains.
  if (has_temp) {
    calibration_temperature_ = temp;
    ORV_LOGV("/%s: factory calibration temperature: %f.", node_name, static_cast<double>(temp));
  }
  if (has_sensitivity) {
    std::memcpy(temp_sensitivity_, sensitivity, sizeof(float) * static_cast<size_t>(n));
    // The line is built piece by piece, so that work is skipped unless verbose logging is on. A
    // failure to build it costs just the log line.
    if (OrvLogEnabled(ANDROID_LOG_VERBOSE)) {
      OrvString line;
      OrvErr text_err = line.appendf("/%s: temperature sensitivity: [ ", node_name);
      for (int i = 0; i < n && text_err == kOrvErrNone; ++i) {
        text_err = line.appendf(i == 0 ? "%f" : ", %f", static_cast<double>(sensitivity[i]));
      }
      if (text_err == kOrvErrNone) {
        text_err = line.appendf(" ].");
      }
      if (text_err == kOrvErrNone) {
        ORV_LOGV("%s", line.c_str());
      }
    }
    // Compensation needs both the calibration temperature and the sensitivities. The return in
    // this branch skips the teardown below, which is meant for a node that lacks either of them.
    if (has_temp) {
      // A missing temperature sensor leaves the compensation off; UpdateTempCompSensor logs why.
      (void)UpdateTempCompSensor();
      if (applied != nullptr) {
        *applied = true;
      }
      return kOrvErrNone;
    }
  }
  if (temp_comp_sensor_) {
    ClearTempCompSensor();
  }
  return kOrvErrNone;
}

void OrvSensor::FacCalPropEventHandler(OrvRegistryEvent* event) {
  char const* const fac_cal = fac_cal_path_.c_str();
  char const* const path = event->path();
  bool reload = false;
  // A change to any property at exactly the calibration path reloads the whole set, and subtypes
  // other than these two are ignored.
  if (event->subtype() == OrvRegistryEvent::kPropChanged) {
    reload = std::strcmp(path, fac_cal) == 0;
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded) {
    // The node itself or one of its ancestors appeared.
    reload = std::strncmp(path, fac_cal, std::strlen(path)) == 0;
  }
  if (reload) {
    OrvErr const err = UpdateFactoryCalibrationFromRegistry();
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to update factory calibration for sensor \"%s\".", name());
    }
  }
}

// A plain function pointer cannot carry an object, so the sensor arrives as the context argument
// and must be the same pointer type that was registered.
void OrvSensor::FacCalPropEventCallback(void* sensor, OrvRegistryEvent* event) {
  static_cast<OrvSensor*>(sensor)->FacCalPropEventHandler(event);
}

// --- OrvSensor: temperature compensation ---

OrvErr OrvSensor::UpdateTempCompSensor() {
  // Once found, the temperature sensor is kept until ClearTempCompSensor, so repeated calibration
  // loads do not search again.
  if (temp_comp_sensor_) {
    return kOrvErrNone;
  }
  OrvErr err = kOrvErrNotFound;
  refcount::reffed_ptr<OrvSensor> found;
  if (reg_node_ && OrvRegistryMgr::inst_ != nullptr && OrvSensorMgr::inst_ != nullptr) {
    // The sibling "temp": the node path with its last component replaced.
    char const* const path = node_path_.c_str();
    char const* const slash = std::strrchr(path, '/');
    OrvString temp_path;
    // For "/sensors/accel" the part before the last slash is "/sensors", which becomes
    // "/sensors/temp". A path without a slash gives "/temp".
    err = temp_path.assign(path, slash != nullptr ? static_cast<unsigned long>(slash - path) : 0);
    if (err == kOrvErrNone) {
      err = temp_path.appendf("/%s", kTempSensorNodeName);
    }
    refcount::reffed_ptr<OrvRegistryNode> temp_node;
    if (err == kOrvErrNone) {
      err = OrvRegistryMgr::inst_->FindNodeByPath(temp_path.c_str(), &temp_node);
    }
    if (err == kOrvErrNone) {
      err = OrvSensorMgr::inst_->FindSensor(temp_node.get(), &found);
    }
    // A sensor is never its own temperature sensor (it would keep itself alive).
    if (err == kOrvErrNone && found.get() == this) {
      found = nullptr;
      err = kOrvErrNotFound;
    }
    // A missing node or sensor is expected, as it may turn up later. Turning it into success leads
    // to the listener below, while other errors skip it.
    if (err == kOrvErrNotFound) {
      err = kOrvErrNone;
    }
  } else if (reg_node_) {
    err = kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    if (found) {
      temp_comp_sensor_ = std::move(found);
      // The search is over, so later changes of the sensor list need no call.
      StopWatchingSensorList();
      ORV_LOGV("Using sensor \"%s\" for temperature compensation of sensor \"%s\".", temp_comp_sensor_->name(), name());
    } else if (sensor_list_listener_.load() == nullptr) {
      // Reached just when no listener is stored. A retry from SensorListChangedHandler that again
      // finds nothing therefore does not register a second one.
      OrvEventListener* listener = nullptr;
      err = OrvSensorMgr::inst_->sensor_list_changed_event_type_->AddListenerRcCtx(
          request_worker().get(), &OrvSensor::SensorListChangedHandler, this, &listener);
      sensor_list_listener_.store(listener);
    }
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to find temperature sensor for temperature compensation with error %d.", static_cast<int>(err));
  }
  return err;
}

// The listener goes first. A list change handled after that sees no listener and returns, so it
// does not bring back the sensor released here.
void OrvSensor::ClearTempCompSensor() {
  ORV_LOGV("%s", __PRETTY_FUNCTION__);
  StopWatchingSensorList();
  temp_comp_sensor_ = nullptr;
}

void OrvSensor::StopWatchingSensorList() {
  // The exchange hands the listener to a single caller, so two threads that stop at once cannot
  // both remove it. Without a manager the pointer is just dropped.
  OrvEventListener* const listener = sensor_list_listener_.exchange(nullptr);
  if (listener != nullptr && OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->sensor_list_changed_event_type_->RemoveListener(listener);
  }
}

void OrvSensor::SensorListChangedHandler(void* sensor, OrvEvent* event) {
  static_cast<OrvSensor*>(sensor)->SensorListChangedHandler(event);
}

void OrvSensor::SensorListChangedHandler(OrvEvent* /*event*/) {
  // A call posted before the listener was removed finds nothing to do.
  if (sensor_list_listener_.load() == nullptr) {
    return;
  }
  // A sensor still missing keeps the listener; UpdateTempCompSensor logs any failure.
  (void)UpdateTempCompSensor();
}

// --- OrvSensor: requantization ---

void OrvSensor::RequantizeCalibratedReading(float* value) const {
  // Both tests are needed, because UpdateRequantizeResolution leaves an old step in place when the
  // resolution is 0. The remainder is taken to the nearest multiple, so this rounds rather than
  // truncates: with a step of 0.25, 1.15 has a remainder of -0.1 and becomes 1.25.
  if (resolution_ != 0 && requantize_step_ != 0) {
    *value -= std::remainder(*value, requantize_step_);
  }
}

// The caller holds the transform mutex. All values of the sample are rounded, including those past
// the transform's dimension.
void OrvSensor::RequantizeLocked(OrvSampleEvent* event) const {
  uint32_t const n = event->value_count < kOrvSampleEventMaxValues ? event->value_count : kOrvSampleEventMaxValues;
  for (uint32_t i = 0; i < n; ++i) {
    RequantizeCalibratedReading(&event->values[i]);
  }
}

// Rounds a sample without applying a transform, and just while the factory level is filled, since
// uncalibrated readings are left as they are.
void OrvSensor::UpdateRequantizeData(OrvSampleEvent* event) {
  if (OrvSensorMgr::inst_ == nullptr) {
    return;
  }
  OrvLockGuard lock(TransformMutex());
  if (transforms_[kOrvSensorTransformLevelFactoryCal] != nullptr) {
    RequantizeLocked(event);
  }
}

void OrvSensor::UpdateRequantizeResolution() {
  // Has to run again whenever the resolution changes, as the step is stored and not worked out for
  // each sample.
  if (resolution_ != 0) {
    requantize_step_ = resolution_ * kRequantizeStepPerResolution;
  }
}

// --- OrvSensor: destruction ---

// The transform mutex is taken while the sensor manager runs; without it no other thread can
// reach this sensor's transforms.
void OrvSensor::DestroyTransforms() ORV_NO_THREAD_SAFETY_ANALYSIS {
  OrvFree(axis_map_);
  axis_map_ = nullptr;
  OrvFree(additional_orientation_map_);
  additional_orientation_map_ = nullptr;
  // The pointer is read once, so that locking and unlocking follow the same answer even if the
  // manager goes away in between. Clang's static analysis cannot follow a lock taken on a
  // condition, hence the attribute on this method.
  OrvSensorMgrInst* const mgr = OrvSensorMgr::inst_;
  if (mgr != nullptr) {
    mgr->transform_mutex_.Lock();
  }
  for (OrvSensorTransform*& t : transforms_) {
    delete t;
    t = nullptr;
  }
  if (mgr != nullptr) {
    mgr->transform_mutex_.Unlock();
  }
  // Same order as in ClearTempCompSensor, so a late list change does not attach a temperature
  // sensor again during destruction.
  StopWatchingSensorList();
  temp_comp_sensor_ = nullptr;
}

}  // namespace orv
