// A touch driver's gesture sensor: one-shot samples of six values, started and stopped through its
// device (which brings the controller up or down as the touch bus and the other gestures allow),
// never on a timer or a line of its own.
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/gesture_params.h"

namespace orv::touch {

// The bus of every touch device: SPI, opened by the device, with the same set-up lines.
inline constexpr OrvChipBusInfo kSpiBusInfo{
    .kind = OrvChipBusKind::kSpi,
    .name_failure = "Failed to obtain SPI bus name, err = %d.",
    .name_alloc_failure = "Failed to allocate %zu bytes for the SPI bus name.",
    .open_failure = "Failed to open SPI bus with error %d.",
    .config_failure = "Failed to obtain SPI bus config, err = %d.",
    .settings_failure = "Failed to initialize SPI bus from registry, err = %d.",
    .device_opens = true,
};

// The constants of a touch driver of node `registry_path` on a context named `context_name`,
// whose lines begin with `log_prefix`: its devices on the SPI bus above with an interrupt line.
constexpr OrvChipDriverInfo SpiDriverInfo(const char* registry_path, const char* context_name,
                                          const char* log_prefix) {
  return {
      .registry_path = registry_path,
      .mgr_init_line = "Initializing device manager.",
      .mgr_deinit_line = "Deinitializing device manager.",
      .device_alloc_failure = "Failed to allocate device from LowPower heap.",
      .device_deinit_line = nullptr,
      .context_name = context_name,
      .bus = kSpiBusInfo,
      .intr = {.used = true},
      .log_prefix = log_prefix,
  };
}

// Requests on the driver's context. `Device` has OnHostEnable and OnHostDisable of a gesture.
template <class Device>
class GestureSensor : public OrvChipSensor<Device> {
 public:
  uint64_t GetDataVectorSize() const override { return 6; }
  // Starts while enabled (a reconfiguration starts again, and the device ignores a gesture it
  // has), stops otherwise: no stop comes before a start.
  OrvChipSensorLink::PeriodChange period_change() const override {
    return OrvChipSensorLink::PeriodChange::kPowerUpAgain;
  }
  // A gesture the device read, into the sensor.
  void OnNewSample(const touch::Sample& sample) { this->Deliver(sample.data, 6, sample.timestamp_ns); }
  GestureType gesture() const { return gesture_; }

 protected:
  GestureSensor(const char* name, const char* vendor, OrvSensorType type, GestureType gesture)
      : gesture_(gesture) {
    this->SetName(name);
    this->vendor_ = vendor;
    this->sensor_type_ = type;
    this->max_range_ = 1.0f;
    this->resolution_ = 1.0f;
    this->min_delay_ns_ = -1;
    this->max_delay_ns_ = 0;
    this->polls_ = false;
    this->device_runs_ = true;
  }

  OrvErr PowerUp(Device& device) override { return device.OnHostEnable(gesture_); }
  OrvErr PowerDown(Device& device) override { return device.OnHostDisable(gesture_); }
  // Never called: the sensor has no timer and no line; its device reports what it reads.
  void Sample(Device& device, uint64_t time_ns) override {}

 private:
  const GestureType gesture_;
};

}  // namespace orv::touch
