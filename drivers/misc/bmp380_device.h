// The BMP380 barometer driver on I2C: one Bmp380Device per child of "/dev/bmp380" whose chip
// answers 0x50 at its identity register, publishing a pressure sensor (hPa) and a temperature
// sensor (degrees Celsius) computed from one 6-byte reading with the chip's floating-point
// compensation over the 21 calibration bytes read at the probe. Each sensor reads the whole data
// block on its own sample timer or, with "intr_id", on each data-ready edge of that line where a
// platform delivers it (elsewhere on its timer at the chip's table period, with the line's
// warning). The pressure sensor picks the chip's output data rate; the temperature sensor keeps it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Bmp380Device;

// The 14 compensation coefficients, in the order the chip stores them.
struct Bmp380Calibration {
  float par_t1, par_t2, par_t3;
  float par_p1, par_p2, par_p3, par_p4, par_p5, par_p6, par_p7, par_p8, par_p9, par_p10, par_p11;

  static constexpr size_t kNvmSize = 21;
  // From the chip's calibration bytes; each value logged at verbose level.
  static Bmp380Calibration Populate(const uint8_t* nvm);
  // Degrees Celsius from a raw temperature.
  float CompensateTemperature(uint32_t raw) const;
  // Pa from a raw pressure at temperature `t`.
  float CompensatePressure(uint32_t raw, float t) const;
};

// One row of the output data rate table.
struct Bmp380OdrRow {
  uint8_t selector;
  uint64_t period_ns;
};

// Requests, timer expiries and interrupt work of both sensors run on the driver's context.
class Bmp380Sensor : public OrvChipSensor<Bmp380Device> {
 public:
  uint64_t GetDataVectorSize() const override { return 1; }

 protected:
  explicit Bmp380Sensor(bool temperature) : temperature_(temperature) {}

  OrvErr PowerUp(Bmp380Device& device) override;
  OrvErr PowerDown(Bmp380Device& device) override;
  void Sample(Bmp380Device& device, uint64_t time_ns) override;
  // With an interrupt line the chip's table period, which a timer also keeps where no platform
  // delivers the line.
  int64_t PollPeriodNs() const override;
  // The chip's rate for the configured period; the temperature sensor keeps what it has.
  virtual OrvErr ConfigSampling(Bmp380Device& device) { return kOrvErrNone; }

 private:
  const bool temperature_;
};

class Bmp380Baro : public Bmp380Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressure;
  static const Bmp380OdrRow kOdrConfigTable[18];
  // The first row whose period is not above `period_ns`; the 5 ms row below it (`*shortest` set).
  static const Bmp380OdrRow& OdrFor(int64_t period_ns, bool* shortest);

  Bmp380Baro();

 protected:
  OrvErr ConfigSampling(Bmp380Device& device) override;
};

class Bmp380Temp : public Bmp380Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressureTemperature;
  Bmp380Temp();
};

// The chip operations run on the driver's context (see OrvChipDevice).
class Bmp380Device : public OrvChipDevice {
 public:
  static constexpr uint8_t kRegChipId = 0x00;
  static constexpr uint8_t kRegData = 0x04;
  static constexpr uint8_t kRegIntCtrl = 0x19;
  static constexpr uint8_t kRegPwrCtrl = 0x1B;
  static constexpr uint8_t kRegOdr = 0x1D;
  static constexpr uint8_t kRegNvm = 0x31;
  static constexpr uint8_t kChipId = 0x50;
  static constexpr uint8_t kIntCtrlOn = 0x42;   // data-ready interrupt, active high
  static constexpr uint8_t kIntCtrlOff = 0x02;  // active high
  static constexpr uint8_t kPwrCtrlNormal = 0x33;

  const Bmp380Calibration& calibration() const { return calib_; }
  // The sensors whose start turned the data-ready interrupt on (bit 0 pressure, bit 1
  // temperature): the last one to stop turns it off, so that a stop never silences the other
  // sensor's edges.
  uint32_t& data_ready_users() { return data_ready_users_; }

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;

 private:
  Bmp380Calibration calib_{};
  uint32_t data_ready_users_ = 0;
  OrvDeviceSensor<Bmp380Sensor> baro_;
  OrvDeviceSensor<Bmp380Sensor> temp_;
};

inline constexpr OrvChipDriverInfo kBmp380Driver{
    .registry_path = "/dev/bmp380",
    .mgr_init_line = "Initializing the BMP380 device manager.",
    .mgr_deinit_line = "Deinitializing the BMP380 device manager.",
    .device_alloc_failure = "Failed to create a BMP380 device.",
    .device_deinit_line = "Deinitializing the BMP380 device.",
    .context_name = "BMP380",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .name_failure = "Failed to get the BMP380 bus name.",
            .open_failure = "Failed to open I2C bus with error %d.",
            .freq_failure = "Failed to get BMP380 bus frequency.",
            .addr_failure = "Failed to get BMP380 bus address.",
            .sensor_open_failure = "Failed to open the I2C bus to the BMP380."},
    .intr = {.used = true,
             .id_failure = "Failed to get BMP380 interrupt ID.",
             .attach_failure = "Failed to attach BMP380 interrupt line %d with error %d: sampling on the timer."},
};

class Bmp380DeviceController : public OrvChipDeviceController<Bmp380Device, kBmp380Driver> {};

// The host registers Bmp380DeviceMgr::Init and Bmp380DeviceMgr::Deinit.
class Bmp380DeviceMgr : public OrvChipDeviceMgr<Bmp380DeviceController, kBmp380Driver> {};

}  // namespace orv
