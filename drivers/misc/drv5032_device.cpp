#include "drivers/misc/drv5032_device.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "sensor/orv_mag_sensor.h"

namespace orv {

// ---- Sensor ----

Drv5032Sensor::Drv5032Sensor() {
  SetName("DRV5032 Hall Effect Sensor");
  vendor_ = "Texas Instruments";
  sensor_type_ = kType;
  max_range_ = 1.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 0;
  max_delay_ns_ = 1'000'000'000;
}

OrvErr Drv5032Sensor::Configure(OrvRegistryNode*) {
  ORV_LOGD("Creating a Drv5032 Sensor instance.");
  return kOrvErrNone;
}

OrvErr Drv5032Sensor::PowerUp(Drv5032Device& device) {
  has_last_ = false;
  return device.ReportPin(OrvGetCurrentTimeNs());
}

// Nothing is written to the switch.
OrvErr Drv5032Sensor::PowerDown(Drv5032Device&) { return kOrvErrNone; }

void Drv5032Sensor::Sample(Drv5032Device& device, uint64_t time_ns) { (void)device.ReportPin(time_ns); }

void Drv5032Sensor::OnSample(float value, uint64_t time_ns) {
  // A polled pin reads the same level tick after tick; each lid event makes every magnetometer
  // reload its factory calibration.
  const bool changed = !has_last_ || value != last_;
  has_last_ = true;
  last_ = value;
  if (changed && priority_ == 0) {
    // Its failure is logged where it is made.
    (void)OrvLidEvent::DispatchLidEvent(value == kRelease ? OrvLidEvent::kSubTypeOpen : OrvLidEvent::kSubTypeClosed);
  }
  if (changed || reporting_mode() != kOrvSensorReportingModeOnChange) {
    Deliver(&value, 1, time_ns);
  }
}

// ---- Device ----

OrvErr Drv5032Device::ReadConfig(const OrvDriverProps& props) {
  int id = -1;
  OrvErr err = props.Get("intr_id", &id, "Error %d getting interrupt ID -1!");
  if (err != kOrvErrNone) {
    return err;
  }
  if (id < 0) {
    // No line: no device, and no error.
    ORV_LOGE("Error %d getting interrupt ID %d!", 0, id);
    return kOrvErrNone;
  }
  intr_id_ = id;
  ORV_LOGD("Drv5032 using interrupt %d.", id);
  OrvRegistryPropValue gpio_id;
  err = props.GetText("gpio_id", &gpio_id, "Error %d getting GPIO ID!");
  if (err != kOrvErrNone) {
    return err;
  }
  ORV_LOGD("Drv5032 using GPIO %s.", gpio_id.text());
  err = OrvGpioMgr::inst_ != nullptr ? OrvGpioMgr::inst_->InstOpen(gpio_id.text(), &gpio_) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to open GPIO with error %d!", static_cast<int>(err));
    return err;
  }
  priority_ = props.GetOr<uint32_t>("priority", 0, "Priority not found.");
  return kOrvErrNone;
}

OrvErr Drv5032Device::Identify(bool* present) {
  *present = intr_id_ >= 0;
  return kOrvErrNone;
}

OrvErr Drv5032Device::Publish() {
  // The sensor has the device's node; its instance number is the priority.
  OrvErr err = AddSensor(&sensor_, "Failed to create a Drv5032 sensor instance.", node(), priority_);
  if (err == kOrvErrNone) {
    // Where no platform delivers the line, the sensor's timer reads the pin.
    const OrvErr attached = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, context()->worker());
    if (attached != kOrvErrNone && intr().configured()) {
      intr().LogAttachFailure(attached);
    }
  }
  return err;
}

OrvErr Drv5032Device::ReportPin(uint64_t time_ns) {
  uint32_t level = 0;
  OrvErr err = gpio_ ? gpio_->Read(&level) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to read GPIO state with err %d.", static_cast<int>(err));
    return err;
  }
  if (Drv5032Sensor* sensor = sensor_.get()) {
    sensor->OnSample(ValueOfLevel(level), time_ns);
  }
  return kOrvErrNone;
}

}  // namespace orv
