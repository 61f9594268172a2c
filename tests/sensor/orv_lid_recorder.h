// Records the subtype of every lid event dispatched while it lives, for the tests of what sends
// and what follows them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/orv_event.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv::test {

// A direct listener on the sensor manager's lid event type, from its construction to its end: the
// callback on the dispatching thread, the rest on the test's.
class LidRecorder {
 public:
  LidRecorder() { EXPECT_EQ(Type()->AddListener(&Record, this, &listener_), kOrvErrNone); }
  ~LidRecorder() {
    if (listener_ != nullptr) {
      Type()->RemoveListener(listener_);
    }
  }
  LidRecorder(const LidRecorder&) = delete;
  LidRecorder& operator=(const LidRecorder&) = delete;

  std::vector<uint32_t> Subtypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subtypes_;
  }

 private:
  static OrvEventType* Type() { return OrvSensorMgr::inst_->lid_event_type_.get(); }
  static void Record(void* ctx, OrvEvent* event) {
    auto* self = static_cast<LidRecorder*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->subtypes_.push_back(static_cast<OrvLidEvent*>(event)->subtype());
  }

  OrvEventListener* listener_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<uint32_t> subtypes_;
};

}  // namespace orv::test
