#include "drivers/motion/icm45631_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_imu_util.h"
#include "drivers/motion/icm45631_internal.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sample_event_fifo.h"

namespace orv::icm45631 {

ORV_CHIP_LOG_MODULE(kIcm45631Driver);

// ---- Factory calibration and listeners ----

OrvErr Icm45631Device::GetFacCalRegPath() {
  return OrvImuFacCalPath(node(), kOrvChipLogPrefix, &fac_cal_path_);
}

OrvErr Icm45631Device::UpdateFacCalRegNode() {
  if (fac_cal_node_) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(fac_cal_path_.c_str(), &fac_cal_node_) : kOrvErrNotAvailable;
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGV("Node found %s.", fac_cal_path_.c_str());
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGE("Device %s fac_cal registry node not found.", node()->name());
  }
  return err;
}

OrvErr Icm45631Device::SetAvgOdr(const OrvRegistryNode* node, const char* sensor) {
  if (node == nullptr) {
    ORV_CHIP_LOGE("Invalid reg node.");
    return kOrvErrInvalidData;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  OrvErr err = node->FindChild(sensor, &child);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get reg node for %s. (%d)", sensor, static_cast<int>(err));
    return err;
  }
  float rate = 0;
  err = child->GetPropValue("avg_odr_25", &rate);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get prop. (%d)", static_cast<int>(err));
    return err;
  }
  if (rate < 24.5f || rate > 25.5f) {
    ORV_CHIP_LOGE("%s avg_odr_25 (%f) is out of tolerance.", sensor, static_cast<double>(rate));
    return kOrvErrNone;
  }
  if (std::strcmp(sensor, "accel") == 0) {
    accel_avg_rate_ = rate;
    accel_avg_rate_valid_ = true;
  } else if (std::strcmp(sensor, "gyro") == 0) {
    gyro_avg_rate_ = rate;
    gyro_avg_rate_valid_ = true;
  } else {
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

void Icm45631Device::InitRegistryFacCal(ImuSensorType slot) {
  const char* name = kNodeNames[slot];
  const bool accel = slot == kAccel;
  bool& rate_valid = accel ? accel_avg_rate_valid_ : gyro_avg_rate_valid_;
  rate_valid = false;
  // The factory's values, else the golden ones of the device node; the time scale follows the
  // rate in any case.
  [&] {
    if (fac_cal_node_) {
      OrvErr err = SetAvgOdr(fac_cal_node_.get(), name);
      if (err != kOrvErrNone && err != kOrvErrNotFound) {
        ORV_CHIP_LOGE("Failed to get %s avg_odr_25. (%d)", name, static_cast<int>(err));
        return;
      }
    }
    if (!fac_cal_node_ || !rate_valid) {
      ORV_CHIP_LOGW("Failed to get fac %s avg_odr_25, use golden.", name);
      OrvErr err = SetAvgOdr(node(), name);
      if (!rate_valid) {
        ORV_CHIP_LOGE("Failed to get golden %s avg_odr_25. (%d)", name, static_cast<int>(err));
        if (err != kOrvErrNone && err != kOrvErrNotFound) {
          return;
        }
      }
    }
    if (!fac_cal_node_) {
      return;
    }
    refcount::reffed_ptr<OrvRegistryNode> child;
    OrvErr err = fac_cal_node_->FindChild(name, &child);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Unable to get factory calibration for %s. (%d)", name, static_cast<int>(err));
      return;
    }
    int gains[3] = {};
    err = child->GetPropArray("self_cal_gain", 3, gains);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Unable to get %s self_cal_gain. (%d)", name, static_cast<int>(err));
      return;
    }
    uint16_t* out = accel ? accel_gains_ : gyro_gains_;
    for (int i = 0; i < 3; i++) {
      out[i] = static_cast<uint16_t>(gains[i] & 0xFFF);
    }
    err = WriteUserGainParameters(slot);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write user-gain params for %s, err: %d.", name, static_cast<int>(err));
      return;
    }
    (accel ? accel_gains_valid_ : gyro_gains_valid_) = true;
  }();
  float& scale = accel ? accel_time_scale_ : gyro_time_scale_;
  scale = rate_valid ? (accel ? accel_avg_rate_ : gyro_avg_rate_) / 25.0f : 1.0f;
}

OrvErr Icm45631Device::StartListeners() {
  OrvWorker* worker = context()->worker();
  OrvErr err = fac_cal_listener_.ListenPath(fac_cal_path_.c_str(), kListenMask, &OnFacCalNodeRegistryEvent, this, worker);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register listener on fac_cal registry path.");
    return kOrvErrNotAvailable;
  }
  err = node_listener_.Listen(node(), kListenMask, &OnRegistryEvent, this, worker);
  if (err != kOrvErrNone && err != kOrvErrNotAvailable) {
    ORV_CHIP_LOGE("Failed to get device registry node path. (%d)", static_cast<int>(err));
  }
  return err;
}

void Icm45631Device::OnFacCalNodeRegistryEvent(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<Icm45631Device*>(device);
  if (event->subtype() != OrvRegistryEvent::kNodeAdded && event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  const char* name = event->node()->name();
  for (ImuSensorType slot : {kAccel, kGyro}) {
    if (std::strcmp(name, kNodeNames[slot]) == 0 && self->UpdateFacCalRegNode() == kOrvErrNone) {
      self->InitRegistryFacCal(slot);
    }
  }
}

void Icm45631Device::OnRegistryEvent(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<Icm45631Device*>(device);
  if (std::strcmp(event->prop(), "self_calib") == 0) {
    self->OnRegistryEventSelfCalibration(event);
  } else if (std::strcmp(event->prop(), "fake_motion_detect") == 0 &&
             std::strcmp(event->node()->name(), kNodeNames[kMotionDetect]) == 0) {
    self->OnRegistryEventFakeMotionDetect(event);
  }
}

void Icm45631Device::OnRegistryEventSelfCalibration(OrvRegistryEvent* event) {
  int value = 0;
  if (event->node()->GetPropValue(event->prop(), &value) != kOrvErrNone || value < 1) {
    return;
  }
  // The calibration that runs keeps its sensor and method: its results are read by them.
  if (self_cal_running_) {
    return;
  }
  const char* name = event->node()->name();
  if (std::strcmp(name, kNodeNames[kAccel]) == 0) {
    self_cal_slot_ = kAccel;
    accel_gains_valid_ = false;
  } else if (std::strcmp(name, kNodeNames[kGyro]) == 0) {
    gyro_gains_valid_ = false;
    self_cal_slot_ = kGyro;
    gyro_self_cal_method_ = value != 1 ? 1 : 0;
  } else {
    return;
  }
  OrvErr err = RunSelfCalib();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to start self-calib for sensor %d, err: %d.", self_cal_slot_, static_cast<int>(err));
  }
}

void Icm45631Device::OnRegistryEventFakeMotionDetect(OrvRegistryEvent* event) {
  // An unreadable or negative request stops the events.
  OrvImuFakeMotionRequest request{};
  if (OrvImuReadFakeMotionRequest(event->node(), &request) != kOrvErrNone) {
    StopFakeMotionDetectTimer();
    return;
  }
  // Its failure is logged.
  (void)StartFakeMotionDetectTimer(request.seconds, request.periodic);
}

}  // namespace orv::icm45631
