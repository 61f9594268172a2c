// Records the transform-configuration events of one sensor, and reads its transforms, for the
// transform and magnetometer tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/orv_event.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_transform.h"

namespace orv::test {

// One event as it arrived.
struct TransformEventRecord {
  uint32_t level;
  int dim;
  std::vector<float> matrix;  // empty when the event had none
  std::vector<float> offset;
  OrvSampleAccuracy accuracy;
};

// A direct listener on the sensor's transform-configuration event type while it lives.
class TransformEvents {
 public:
  // The listener gets `this` as its context, so the object must stay where it is; that is why
  // copying is deleted below.
  explicit TransformEvents(OrvSensor* sensor) : type_(sensor->transform_config_event_type()) {
    EXPECT_EQ(type_->AddListener(&TransformEvents::Record, this, &listener_), kOrvErrNone);
  }
  ~TransformEvents() { type_->RemoveListener(listener_); }
  TransformEvents(const TransformEvents&) = delete;
  TransformEvents& operator=(const TransformEvents&) = delete;

  // Returns a copy made under the lock, so the caller can go through it while further events
  // arrive.
  std::vector<TransformEventRecord> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count() const { return Events().size(); }

 private:
  // Copies the arrays instead of keeping the event's pointers, so a record does not depend on how
  // long the event lives. The lock is taken after that, just for the append.
  static void Record(void* ctx, OrvEvent* event) {
    auto* self = static_cast<TransformEvents*>(ctx);
    auto* e = static_cast<OrvSensorTransformConfigEvent*>(event);
    TransformEventRecord r{e->level(), e->dim(), {}, {}, e->accuracy()};
    if (e->matrix() != nullptr) r.matrix.assign(e->matrix(), e->matrix() + e->dim() * e->dim());
    if (e->offset() != nullptr) r.offset.assign(e->offset(), e->offset() + e->dim());
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(r);
  }

  // A reference of its own, so the destructor can still remove the listener after the sensor has
  // been shut down.
  refcount::reffed_ptr<OrvEventType> type_;
  OrvEventListener* listener_ = nullptr;
  // Guards events_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<TransformEventRecord> events_;
};

// Fails the test for a level out of range. An empty level is fine and shows as not present.
inline OrvSensor::TransformState Transform(OrvSensor* sensor, OrvSensorTransformLevel level) {
  OrvSensor::TransformState state{};
  EXPECT_EQ(sensor->GetTransform(level, &state), kOrvErrNone);
  return state;
}

inline std::vector<float> Offsets(OrvSensor::TransformState const& t) {
  return std::vector<float>(t.offset, t.offset + (t.dim > 0 ? t.dim : 0));
}

// Takes dim x dim entries, so dimension 1 gives one value and dimension 0 an empty vector.
inline std::vector<float> Matrix(OrvSensor::TransformState const& t) {
  return std::vector<float>(t.matrix, t.matrix + (t.dim > 0 ? t.dim * t.dim : 0));
}

}  // namespace orv::test
