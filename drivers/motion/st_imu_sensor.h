// The six sensors an ST inertial unit publishes (accelerometer, gyroscope, IMU temperature, motion
// detect, stationary detect, free fall), one design for both chips: each is its StImuSensorInfo.
// They start and stop their device's slot, read polled samples on their timers where no interrupt
// line is attached, scale raw readings and hand finished samples to the framework. Samples reach
// them from the device's gate (OnSample) or from their own timer.
//
// On the driver's context, with the rest of their device (see OrvChipSensor).
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/motion/st_imu_device.h"

namespace orv {

// One sensor's identity and scaling.
struct StImuSensorInfo {
  // The class, for the constructor's verbose line, the sensors' common class for the other verbose
  // lines, and the prefix of the rest ("Lsm6dsrSensor: ").
  const char* class_name;
  const char* log_name;
  const char* log_prefix;
  // Error level, when it cannot be allocated (after the device's prefix).
  const char* alloc_failure;
  ImuSensorType slot;
  const char* name;
  OrvSensorType type;
  float max_range;
  float resolution;
  int64_t min_delay_ns;
  // 0: the base's (no upper bound).
  int64_t max_delay_ns;
  bool src_supported;
  uint32_t values;
  // A raw reading in SI units: raw x scale + offset (the event sensors report 1).
  float scale;
  float offset;
  // The first output register.
  uint8_t data_addr;
  // The sensor's child of the device's node.
  const char* node_name;
  // Drops the samples its device asks to discard after a rate change.
  bool discards;
  // Reads "additional_orientation_transform" after "orientation_transform" (the axis sensors).
  bool reads_orientation;
  bool reads_additional_orientation;
  // An event sensor: its events come only from the interrupt line, so it starts without one and
  // runs no timer.
  bool event;
};

// The identity of a one-shot event sensor (motion detect, stationary detect, free fall), which
// reports 1 for each event read from `data_addr`.
constexpr StImuSensorInfo StImuEventSensorInfo(const char* class_name, const char* log_name, const char* log_prefix,
                                               const char* alloc_failure, ImuSensorType slot, const char* name,
                                               OrvSensorType type, const char* node_name, uint8_t data_addr) {
  return StImuSensorInfo{
      .class_name = class_name,
      .log_name = log_name,
      .log_prefix = log_prefix,
      .alloc_failure = alloc_failure,
      .slot = slot,
      .name = name,
      .type = type,
      .max_range = 1.0f,
      .resolution = 0.0f,
      .min_delay_ns = 0,
      .max_delay_ns = 0,
      .src_supported = false,
      .values = 1,
      .scale = 0.0f,
      .offset = 1.0f,
      .data_addr = data_addr,
      .node_name = node_name,
      .discards = false,
      .reads_orientation = false,
      .reads_additional_orientation = false,
      .event = true,
  };
}

class StImuSensor : public OrvChipSensor<StImuDevice> {
 public:
  explicit StImuSensor(const StImuSensorInfo& info);

  uint64_t GetDataVectorSize() const override { return info_.values; }
  virtual float ConvertRawData(int16_t raw) const;
  virtual uint8_t GetDataAddress() const { return info_.data_addr; }
  // 0 when the sample was taken (or dropped for the discard count); the framework's error else.
  virtual OrvErr OnSample(const StImuSample& sample);
  virtual const char* GetRegistryNodeName() const { return info_.node_name; }

  // The hardware period that serves a request of at least `floor_ns`.
  int64_t GetMinDelayNs(long floor_ns) const override;
  // Reconfigures a running sensor in place: start with a period, stop without.
  PeriodChange period_change() const override { return PeriodChange::kPowerUpAgain; }
  OrvErr RunSelfTest(bool* passed) override;
  void UpdateActivityRates() override;
  OrvErr FlushHwFifo() override;
  // Not while the device holds a deferred gyroscope restart.
  OrvErr StartSampleTimer(uint64_t period_ns) override;

  const StImuSensorInfo& info() const { return info_; }
  // The period the chip runs the slot at (0: stopped), set by the device.
  void SetHardwarePeriod(int64_t ns) { SetHwPeriod(ns); }

  const ImuSensorType sensor_slot_;
  // Samples still to drop after a rate change, set by the device.
  uint16_t discard_count_ = 0;

 protected:
  OrvErr Configure(OrvRegistryNode* node) override;
  OrvErr PowerUp(StImuDevice& device) override;
  OrvErr PowerDown(StImuDevice& device) override;
  void Sample(StImuDevice& device, uint64_t time_ns) override;

 private:
  const StImuSensorInfo& info_;
  // The chip's prefix of the sensor's log lines.
  const char* const kOrvChipLogPrefix;
};

}  // namespace orv
