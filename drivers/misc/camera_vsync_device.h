// The camera vsync driver: one CameraVsyncDevice per child of "/dev/camera_vsync", the child's name
// being the camera's number (0 to 255), publishing one CameraVsyncSensor. There is no bus: each
// pulse of the camera's interrupt line ("intr_id", with its trigger kind "intr_trigger_type")
// becomes one sample carrying the pulse time and the number of frames since the sensor started. The
// camera number is also the sensor's priority, so that clients tell the cameras apart.
// The frame number travels as two values, the bit patterns of its low and then its high 32-bit
// word, which the sample path carries unchanged (the sensor has no registry node, so no transform
// and no requantisation touch them).
//
// The line's callback runs on the driver's context, one item at a time with the sensor's starts
// and stops, so the frame count needs no lock. Pulses raised while the context is busy are merged
// into one callback by the line: the frame count still counts each of them (and a warning says how
// many came together), and the one sample carries the latest pulse's time. Where no platform
// delivers the line the sensor still starts, and reports nothing: a pulse cannot be polled.
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class CameraVsyncDevice;

// One pulse: its time and the frames counted up to it.
struct CameraVsyncSample {
  uint64_t timestamp_ns;
  uint64_t frame_count;
};

// On the driver's context.
class CameraVsyncSensor : public OrvChipSensor<CameraVsyncDevice> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeCameraVsync;
  static constexpr int64_t kMinDelayNs = 16'666'666;  // one frame at 60 Hz
  static constexpr int64_t kMaxDelayNs = 1'000'000'000;

  explicit CameraVsyncSensor(uint8_t camera);
  uint64_t GetDataVectorSize() const override { return 2; }

  // The two values of a frame count: its low and its high 32-bit word, each as the bit pattern of
  // a float. Decode gives the count back from them.
  static void EncodeFrameCount(uint64_t count, float out[2]);
  static uint64_t DecodeFrameCount(const float values[2]);

  // Reports one sample of `sample`.
  void OnSample(const CameraVsyncSample& sample);

 protected:
  OrvErr PowerUp(CameraVsyncDevice& device) override;
  OrvErr PowerDown(CameraVsyncDevice& device) override;
  // Never called: the sensor has no timer, its samples come from the device's line.
  void Sample(CameraVsyncDevice&, uint64_t) override {}

 private:
  // "Camera V-Sync 255" at the longest.
  char name_buf_[18] = {};
};

// The chip operations run on the driver's context (see OrvChipDevice).
class CameraVsyncDevice : public OrvChipDevice {
 public:
  static constexpr uint32_t kTriggerTypes = 4;

  // The camera number of a node name: the decimal value of its leading part (white space, a sign,
  // digits; no digits reads as 0). kOrvErrInvalidData unless it is below 256 taken as unsigned.
  static OrvErr CameraNumber(const char* node_name, uint8_t* camera);

  // A start counts frames from 0 again; a stop changes nothing.
  OrvErr OnStartSampling();
  OrvErr OnStopSampling() { return kOrvErrNone; }
  // The pulses of one delivery of the line (the latest at `time_ns`): counted, and one sample.
  void InterruptTask(uint64_t time_ns) override;
  // The load of a frame signal is not counted.
  uint32_t GetActivityRate() const override { return 0; }

  uint8_t camera() const { return camera_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override { return kOrvErrNone; }
  OrvErr Publish() override;

 private:
  uint8_t camera_ = 0;
  // Pulses since the sensor last started; on the context.
  uint64_t frame_count_ = 0;
  OrvDeviceSensor<CameraVsyncSensor> sensor_;
};

inline constexpr OrvChipDriverInfo kCameraVsyncDriver{
    .registry_path = "/dev/camera_vsync",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device from LowPower heap.",
    .device_deinit_line = "Deinitializing device object.",
    .context_name = "Camera V-Sync",
    .intr = {.used = true,
             .type_prop = "intr_trigger_type",
             .id_failure = "Failed to get interrupt ID from registry.",
             .required = true,
             .type_required = true,
             .type_failure = "Failed to get interrupt trigger type from registry."},
    .log_prefix = "CAMERA_VSYNC: ",
};

class CameraVsyncDeviceController : public OrvChipDeviceController<CameraVsyncDevice, kCameraVsyncDriver> {};

// The host registers CameraVsyncDeviceMgr::Init and CameraVsyncDeviceMgr::Deinit.
class CameraVsyncDeviceMgr : public OrvChipDeviceMgr<CameraVsyncDeviceController, kCameraVsyncDriver> {};

}  // namespace orv
