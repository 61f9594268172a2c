#include "drivers/misc/camera_vsync_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "drivers/common/orv_chip_log.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kCameraVsyncDriver);

// ---- Sensor ----

CameraVsyncSensor::CameraVsyncSensor(uint8_t camera) {
  std::snprintf(name_buf_, sizeof(name_buf_), "Camera V-Sync %d", camera);
  SetName(name_buf_);
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = std::numeric_limits<float>::max();
  resolution_ = 0.0f;
  min_delay_ns_ = kMinDelayNs;
  max_delay_ns_ = kMaxDelayNs;
  // A pulse cannot be polled: without its line the sensor starts and reports nothing.
  polls_ = false;
  starts_without_line_ = true;
}

void CameraVsyncSensor::EncodeFrameCount(uint64_t count, float out[2]) {
  const uint32_t words[2] = {static_cast<uint32_t>(count), static_cast<uint32_t>(count >> 32)};
  std::memcpy(out, words, sizeof(words));
}

uint64_t CameraVsyncSensor::DecodeFrameCount(const float values[2]) {
  uint32_t words[2];
  std::memcpy(words, values, sizeof(words));
  return static_cast<uint64_t>(words[1]) << 32 | words[0];
}

void CameraVsyncSensor::OnSample(const CameraVsyncSample& sample) {
  float values[2];
  EncodeFrameCount(sample.frame_count, values);
  // A pulse stamped no later than the one before is dropped by the framework; the count went on.
  Deliver(values, 2, sample.timestamp_ns);
}

OrvErr CameraVsyncSensor::PowerUp(CameraVsyncDevice& device) { return device.OnStartSampling(); }

OrvErr CameraVsyncSensor::PowerDown(CameraVsyncDevice& device) { return device.OnStopSampling(); }

// ---- Device ----

OrvErr CameraVsyncDevice::CameraNumber(const char* node_name, uint8_t* camera) {
  // strtol reads the leading white space, sign and digits, and 0 when there are none.
  const long number = std::strtol(node_name, nullptr, 10);
  if (static_cast<unsigned long>(number) >= 256) {
    return kOrvErrInvalidData;
  }
  *camera = static_cast<uint8_t>(number);
  return kOrvErrNone;
}

OrvErr CameraVsyncDevice::ReadConfig(const OrvDriverProps&) {
  ORV_CHIP_LOGV("Initializing device %s.", node()->name());
  if (CameraNumber(node()->name(), &camera_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to obtain camera ID from registry node name.");
    return kOrvErrInvalidData;
  }
  // The line's id and trigger kind were read with the bus; their ranges are the driver's.
  const auto id = static_cast<int32_t>(intr().id());
  if (id < 0) {
    ORV_CHIP_LOGE("Invalid interrupt ID: %d.", static_cast<int>(id));
    return kOrvErrInvalidData;
  }
  if (static_cast<uint32_t>(intr().type()) >= kTriggerTypes) {
    ORV_CHIP_LOGE("Invalid interrupt trigger type: %d.", static_cast<int>(intr().type()));
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

OrvErr CameraVsyncDevice::Publish() {
  // The camera number tells the cameras' sensors apart.
  OrvErr err = AddSensor<CameraVsyncSensor, CameraVsyncSensor>(
      &sensor_, "Failed to create sensor object.", nullptr, camera_, camera_);
  if (err != kOrvErrNone && sensor_) {
    ORV_CHIP_LOGE("Failed to initialize sensor object.");
  }
  return err;
}

OrvErr CameraVsyncDevice::OnStartSampling() {
  frame_count_ = 0;
  return kOrvErrNone;
}

void CameraVsyncDevice::InterruptTask(uint64_t time_ns) {
  // The pulses this delivery stands for: more than one when pulses came while the context was
  // busy; each is a frame.
  const uint32_t pulses = intr().delivery().edges;
  if (pulses > 1) {
    ORV_CHIP_LOGW("%u pulses merged into one sample; each is counted as a frame.", static_cast<unsigned>(pulses));
  }
  frame_count_ += pulses > 1 ? pulses : 1;
  if (CameraVsyncSensor* sensor = sensor_.get()) {
    sensor->OnSample({time_ns, frame_count_});
  }
}

}  // namespace orv
