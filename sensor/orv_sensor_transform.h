// The affine corrections a sensor applies to its samples, one per transform level, and the event
// that announces each change of a level.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "msg/orv_sample_event.h"

namespace orv {

class OrvSensor;

// The transform slots of a sensor, applied in this order.
enum OrvSensorTransformLevel : uint32_t {
  kOrvSensorTransformLevelFactoryCal = 0,
  kOrvSensorTransformLevelMagChargingCurrent = 1,
  kOrvSensorTransformLevelRuntimeCal = 2,
};
constexpr uint32_t kOrvSensorTransformLevelCount = 3;

// out = M x (in - offset) over up to three values; dimension 0 is the empty transform, which
// writes nothing. The matrix (row by row), the offsets and a scratch vector share one allocation
// of dim² + 2 x dim floats on the transform's heap.
// Not locked: its sensor holds the sensor manager's transform mutex around every use.
class OrvSensorTransform : public OrvBase {
 public:
  static constexpr int kMaxDim = 3;

  // Builds the storage for `dim` values; a failure leaves the transform empty (Set builds it
  // again).
  explicit OrvSensorTransform(int dim);
  OrvSensorTransform(const OrvSensorTransform&) = delete;
  OrvSensorTransform& operator=(const OrvSensorTransform&) = delete;
  virtual ~OrvSensorTransform();

  // Storage for `dim` values (contents not initialised). A dimension above 3 logs and leaves the
  // transform empty with kOrvErrNone; kOrvErrNoMem (empty) when the storage cannot be had;
  // kOrvErrInvalidArg (empty) for a negative dimension. Frees nothing: call on an empty
  // transform.
  OrvErr Create(int dim);
  // Rebuilds the storage when `dim` differs from the current dimension (or it is missing; a
  // change from a non-empty dimension is logged), then copies dim² matrix values and dim
  // offsets. A dimension above 3 ends empty with kOrvErrNone; a failure to rebuild ends empty
  // with its error.
  OrvErr Set(int dim, float const* matrix, float const* offset, OrvSampleAccuracy accuracy);
  // Empty, storage freed.
  void Clear();
  // `in` and `out` hold dim() values each and may be the same array; nothing is written when the
  // transform is empty.
  void Transform(float const* in, float* out) const;

  int dim() const { return dim_; }
  OrvSampleAccuracy accuracy() const { return accuracy_; }
  // dim() x dim() values row by row, and dim() values; null when empty.
  float const* matrix() const { return storage_; }
  float const* offset() const { return storage_ != nullptr ? storage_ + dim_ * dim_ : nullptr; }

 private:
  int dim_ = 0;
  OrvSampleAccuracy accuracy_ = 0;
  float* storage_ = nullptr;
};

// Dispatched on a sensor's transform-configuration event type after one of its levels was set
// or cleared; carries copies of what was installed (none for dimension 0).
// Any thread: it does not change after it is dispatched.
class OrvSensorTransformConfigEvent : public OrvEvent {
 public:
  // Builds the event on heap 2 and dispatches it. kOrvErrNoMem (no event sent) when the event or
  // a copy cannot be allocated; kOrvErrInvalidArg for a dimension outside 0..3;
  // kOrvErrNotAvailable when the sensor has no event type (before its Init).
  static OrvErr DispatchEvent(OrvSensor* sensor, OrvSensorTransformLevel level, int dim, float const* matrix,
                              float const* offset, OrvSampleAccuracy accuracy, uint64_t time_ns);

  ~OrvSensorTransformConfigEvent() override;

  OrvSensor* sensor() const { return sensor_.get(); }
  OrvSensorTransformLevel level() const { return level_; }
  int dim() const { return dim_; }
  // dim() x dim() values, or null.
  float const* matrix() const { return matrix_; }
  // dim() values, or null.
  float const* offset() const { return offset_; }
  OrvSampleAccuracy accuracy() const { return accuracy_; }
  uint64_t time_ns() const { return time_ns_; }

 private:
  OrvSensorTransformConfigEvent(OrvSensor* sensor, OrvSensorTransformLevel level, int dim, OrvSampleAccuracy accuracy,
                                uint64_t time_ns);

  refcount::reffed_ptr<OrvSensor> sensor_;
  OrvSensorTransformLevel level_;
  int dim_;
  float* matrix_ = nullptr;
  float* offset_ = nullptr;
  OrvSampleAccuracy accuracy_;
  uint64_t time_ns_;
};

}  // namespace orv
