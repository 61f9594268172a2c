// A device's interrupt line, read from its node ("intr_id", absent or 0: none, and the trigger
// kind) and attached while a sensor samples from it: the first sensor attaches the line, the last
// detaches it. Each edge reaches the device's interrupt task on the driver's context with the
// latest edge's time; the task posts each enabled sensor's sample work with that time. A line no
// platform delivers is refused, and the sensor samples on its timer when it can (its driver
// decides; a sensor without a period, such as a gesture or a frame signal, reports the failure).
// A driver whose chip routes every event through one line for the whole device reads the line
// itself (ConfigureForDevice) and attaches it for the device: its sensors then join the line while
// the device holds it and sample on their timers while it does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sensor.h"

namespace orv {

// A driver's interrupt line and its lines (error level; null: none), each written after the
// driver's prefix.
struct OrvChipIntrInfo {
  bool used = false;
  // The property of the trigger kind, and its value when absent.
  const char* type_prop = "intr_type";
  int32_t default_type = 0;
  // "intr_id" or the trigger kind present but not a number (one %d, the error).
  const char* id_failure = nullptr;
  // "intr_id" must be given, and every id names a line, 0 as well: a missing one fails the probe
  // (`id_failure`), and the device always has its line.
  bool required = false;
  // The trigger kind must be given too.
  bool type_required = false;
  // The trigger kind missing (where required) or not a number (one %d, the error); null:
  // `id_failure`.
  const char* type_failure = nullptr;
  // A line no platform delivers (warning level; one %d, the line, and one %d, the error).
  const char* attach_failure = nullptr;
};

// Init by the device's probe; the rest on the driver's context. The platform's callback is the
// device's; it reaches Deliver on the context.
class OrvChipIntr {
 public:
  static constexpr size_t kMaxSensors = 8;

  // Reads the line and its trigger kind; kOrvErrNone with no line for an absent or 0 "intr_id"
  // (unless the line is required). `info`'s lines follow `log_prefix`.
  OrvErr Init(const OrvRegistryNode* node, const OrvChipIntrInfo& info, const char* log_prefix);
  bool configured() const { return configured_; }
  // As read: a negative "intr_id" reads as its 32-bit two's complement.
  uint32_t id() const { return id_; }
  int32_t type() const { return type_; }
  // The line the driver read itself (with its own rules and log lines), in place of Init's, for
  // the device to attach (AttachForDevice): its sensors never attach it themselves. From the
  // driver's ReadConfig.
  void ConfigureForDevice(uint32_t id, int32_t type);

  // `sensor`'s samples come from the line from now on; the first sensor attaches it (with
  // `callback` and `context`, on `worker`). An attach that fails is logged and returned, and the
  // sensor is not enabled.
  OrvErr Enable(OrvSensor* sensor, OrvIntrCallback callback, void* context, OrvWorker* worker);
  // The line for the device itself, whatever sensor runs (a controller that reports events of
  // its own, such as a touch gesture): attached until DetachAll or Detach, its edges reach the
  // device's interrupt task (and the sample work of the sensors enabled on it). The attach's
  // failure is returned (not logged).
  OrvErr AttachForDevice(OrvIntrCallback callback, void* context, OrvWorker* worker);
  // Lets the device's line go (ConfigureForDevice) while it is not wanted, and keeps the sensors
  // that sample from it for when the device attaches it again.
  void Detach();
  // The last sensor to leave the line detaches it, unless the device holds it. Nothing for a
  // sensor not enabled.
  void Disable(OrvSensor* sensor);
  bool enabled(const OrvSensor* sensor) const;
  // Whether a platform delivers the line to the device now (a sensor enabled it).
  bool attached() const { return static_cast<bool>(line_); }
  // The attachment (null without one), for a driver's log line.
  const void* attachment() const { return line_.get(); }
  // The newest edge raised on the attached line, delivered or still waiting; 0 without one.
  OrvTimestamp latest_edge() { return line_ ? line_->latest_raised() : 0; }
  // An edge at `time_ns` (the latest of those merged): each enabled sensor's sample work is posted
  // with it, and its interrupt latency counted.
  void Deliver(uint64_t time_ns);
  // Detaches the line whatever is enabled.
  void DetachAll();
  // Edges that came while one waited for the context and were merged into it.
  uint64_t merged_edges();
  // The edges of the delivery in progress (the first one's time, the latest one's, how many), for
  // an interrupt task that wants more than the latest time; zero without a line.
  OrvIntrLine::Delivery delivery() { return line_ ? line_->delivery() : OrvIntrLine::Delivery{}; }
  // The line's `attach_failure` with `err`, after the driver's prefix (nothing without one): for a
  // device that attaches its line itself.
  void LogAttachFailure(OrvErr err) const;

 private:
  // Attaches the line unless it is attached.
  OrvErr Attach(OrvIntrCallback callback, void* context, OrvWorker* worker);
  // One of the lines read by Init, after the driver's prefix.
  void LogReadFailure(const char* line, OrvErr err) const;

  OrvChipIntrInfo info_{};
  const char* log_prefix_ = "";
  uint32_t id_ = 0;
  bool configured_ = false;
  int32_t type_ = 0;
  OrvSensor* sensors_[kMaxSensors] = {};
  size_t count_ = 0;
  bool held_by_device_ = false;
  // The device's own line (ConfigureForDevice): the sensors do not attach it.
  bool for_device_ = false;
  refcount::reffed_ptr<OrvIntrLine> line_;
  uint64_t merged_before_ = 0;
};

}  // namespace orv
