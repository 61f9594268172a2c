/*
 * Shares one interrupt line among a device's sensors. Init or ConfigureForDevice settles the
 * line's id and trigger kind, then Enable or AttachForDevice attaches it through the GPIO manager,
 * and Deliver hands an edge's time to the sensors in the list. Disable lets the line go only when
 * the list is empty and the device does not hold it.
 */
#include "drivers/common/orv_chip_intr.h"

#include <algorithm>

#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_driver_props.h"

namespace orv {

OrvErr OrvChipIntr::Init(const OrvRegistryNode* node, const OrvChipIntrInfo& info, const char* log_prefix) {
  info_ = info;
  log_prefix_ = log_prefix;
  id_ = 0;
  configured_ = false;
  for_device_ = false;
  if (!info.used) {
    return kOrvErrNone;
  }
  OrvDriverProps props(node);
  const char* type_failure = info.type_failure != nullptr ? info.type_failure : info.id_failure;
  int id = 0;
  OrvErr err = info.required ? props.Get("intr_id", &id, nullptr) : props.Get("intr_id", &id, 0, nullptr);
  if (err != kOrvErrNone) {
    LogReadFailure(info.id_failure, err);
  } else {
    err = info.type_required ? props.Get(info.type_prop, &type_, nullptr)
                             : props.Get(info.type_prop, &type_, info.default_type, nullptr);
    if (err != kOrvErrNone) {
      LogReadFailure(type_failure, err);
    }
  }
  if (err == kOrvErrNone) {
    id_ = static_cast<uint32_t>(id);
    // An optional id of 0 leaves the line unconfigured, so Attach refuses it; a required line
    // counts even at id 0. After a failed read both fields keep their reset values.
    configured_ = info.required || id_ != 0;
  }
  return err;
}

void OrvChipIntr::LogReadFailure(const char* line, OrvErr err) const {
  if (line != nullptr) {
    OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, log_prefix_, line, static_cast<int>(err));
  }
}

void OrvChipIntr::LogAttachFailure(OrvErr err) const {
  if (info_.attach_failure != nullptr) {
    OrvChipLogLine(ANDROID_LOG_WARN, kOrvLogTag, log_prefix_, info_.attach_failure, static_cast<int>(id_),
                   static_cast<int>(err));
  }
}

void OrvChipIntr::ConfigureForDevice(uint32_t id, int32_t type) {
  id_ = id;
  type_ = type;
  configured_ = id != 0;
  for_device_ = true;
}

bool OrvChipIntr::enabled(const OrvSensor* sensor) const {
  return std::find(sensors_, sensors_ + count_, sensor) != sensors_ + count_;
}

OrvErr OrvChipIntr::Attach(OrvIntrCallback callback, void* context, OrvWorker* worker) {
  // An attached line is shared as it is: the callback, context and worker of this call are
  // ignored.
  if (line_) {
    return kOrvErrNone;
  }
  if (!configured_) {
    return kOrvErrUnsupported;
  }
  OrvGpioMgrInst* gpio = OrvGpioMgr::inst_;
  return gpio != nullptr ? gpio->InstAttachIntr(id_, type_, callback, context, worker, &line_) : kOrvErrNotAvailable;
}

OrvErr OrvChipIntr::Enable(OrvSensor* sensor, OrvIntrCallback callback, void* context, OrvWorker* worker) {
  // Keeps a sensor in the list once, so an edge posts its work once.
  if (enabled(sensor)) {
    return kOrvErrNone;
  }
  // Checked before attaching, so a ninth sensor cannot leave a line attached on its account.
  if (count_ == kMaxSensors) {
    return kOrvErrUnsupported;
  }
  if (for_device_ && !line_) {
    // The device's line is the device's to attach: without it the sensor samples on its timer.
    return kOrvErrNotAvailable;
  }
  OrvErr err = Attach(callback, context, worker);
  if (err != kOrvErrNone) {
    // A device with no line configured is refused without a log line.
    if (configured_) {
      LogAttachFailure(err);
    }
    return err;
  }
  sensors_[count_++] = sensor;
  return kOrvErrNone;
}

OrvErr OrvChipIntr::AttachForDevice(OrvIntrCallback callback, void* context, OrvWorker* worker) {
  OrvErr err = Attach(callback, context, worker);
  // Holds the line even when a sensor attached it first, so it outlasts the last Disable.
  held_by_device_ = err == kOrvErrNone;
  return err;
}

void OrvChipIntr::Disable(OrvSensor* sensor) {
  // Closes the gap and keeps the order: removing B from {A, B, C} leaves {A, C} and a count of 2.
  // A sensor not found leaves the count as it was.
  OrvSensor** end = std::remove(sensors_, sensors_ + count_, sensor);
  count_ = static_cast<size_t>(end - sensors_);
  if (count_ == 0 && !held_by_device_) {
    DetachAll();
  }
}

void OrvChipIntr::Detach() {
  held_by_device_ = false;
  // Taking the reference out first makes attached() false before the line is detached, while the
  // local keeps the object alive.
  refcount::reffed_ptr<OrvIntrLine> line = std::move(line_);
  if (line) {
    // Carries the count over to the next attachment: 3 saved here and 2 on a later line read as 5.
    merged_before_ += line->merged_edges();
    line->Detach();
  }
}

void OrvChipIntr::DetachAll() {
  count_ = 0;
  // On the context, where the callback runs: nothing of it is in progress elsewhere.
  Detach();
}

uint64_t OrvChipIntr::merged_edges() { return merged_before_ + (line_ ? line_->merged_edges() : 0); }

void OrvChipIntr::Deliver(uint64_t time_ns) {
  for (size_t i = 0; i < count_; i++) {
    OrvSensor* sensor = sensors_[i];
    OrvErr err = sensor->PostProcessSamples(time_ns);
    // A failure is logged and the remaining sensors still get the edge.
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to queue the interrupt work of sensor \"%s\" with error %u.", sensor->name(), err);
    }
    // A time of 0 still posts the work but stays out of the latency figures.
    if (time_ns != 0) {
      (void)OrvSensor::UpdateSampleLatencyStat(&sensor->mutable_sample_latency_stat()->driver_1_ns, time_ns);
    }
  }
}

}  // namespace orv
