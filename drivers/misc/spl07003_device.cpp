/*
 * Runs a pressure and a temperature sensor on one chip that has a single sampling rate. Publish
 * creates both sensors and then reads the compensation coefficients. A start or stop goes through
 * ConfigSampling, which records the request in info_ and writes the configuration that serves both
 * sensors. Each poll goes through ReadAndProcessSensorData, which reads a raw value, compensates
 * it and reports it if that sensor is enabled. The last raw temperature is shared state, because
 * each pressure result depends on it.
 */
#include "drivers/misc/spl07003_device.h"

#include <cmath>

#include "drivers/common/orv_chip_log.h"

namespace orv::spl07003 {

ORV_CHIP_LOG_MODULE(kSpl07003Driver);

namespace {

// The `bits`-bit two's complement value in the low bits of `raw`.
float Signed(uint32_t raw, int bits) {
  // With 12 bits, 0xFFF masks to 4095, which is at least 2048, so 4096 is subtracted and the
  // result is -1; 0x7FF stays 2047. The widest value passed here has 24 bits, which a float still
  // holds exactly.
  const int32_t v = static_cast<int32_t>(raw & ((1u << bits) - 1));
  return static_cast<float>(v >= (1 << (bits - 1)) ? v - (1 << bits) : v);
}

}  // namespace

// ---- Compensation ----

Coefficients Coefficients::Decode(const uint8_t* b) {
  // Multi-byte values are stored most significant byte first.
  auto u16 = [b](size_t at) { return static_cast<uint32_t>(b[at] << 8 | b[at + 1]); };
  Coefficients c{};
  // c0 and c1 share byte 1: its high nibble ends c0 and its low nibble begins c1. Bytes 0x12 0x34
  // 0x56 give c0 = 0x123 = 291 and c1 = 0x456 = 1110.
  c.c0 = Signed(static_cast<uint32_t>(b[0] << 4 | b[1] >> 4), 12);
  c.c1 = Signed(static_cast<uint32_t>((b[1] & 0x0F) << 8 | b[2]), 12);
  // The same split at 20 bits: byte 5 ends c00 with its high nibble and begins c10 with its low
  // one.
  c.c00 = Signed(static_cast<uint32_t>(b[3] << 12 | b[4] << 4 | b[5] >> 4), 20);
  c.c10 = Signed(static_cast<uint32_t>((b[5] & 0x0F) << 16 | b[6] << 8 | b[7]), 20);
  c.c01 = Signed(u16(8), 16);
  c.c11 = Signed(u16(10), 16);
  c.c20 = Signed(u16(12), 16);
  c.c21 = Signed(u16(14), 16);
  c.c30 = Signed(u16(16), 16);
  // Byte 19 is shared like byte 1, and byte 20 is the last of the kSize bytes the caller must
  // supply.
  c.c31 = Signed(static_cast<uint32_t>(b[18] << 4 | b[19] >> 4), 12);
  c.c40 = Signed(static_cast<uint32_t>((b[19] & 0x0F) << 8 | b[20]), 12);
  return c;
}

// A raw value of 262144 scales to 0.5, so c0 = 200 and c1 = -260 give 100 - 130 = -30 degrees.
float Coefficients::Temperature(int32_t raw_t) const {
  const float tsc = static_cast<float>(raw_t) * Spl07003Temp::kSensitivity;
  return c0 * 0.5f + c1 * tsc;
}

// A fourth-degree polynomial in the scaled pressure, plus the scaled temperature times a cubic in
// the same pressure. raw_t must be the unscaled reading, since it is scaled here. The sum is in
// pascals and the factor 0.01 makes it hPa: with both raw values 0 and c00 = 100000 the result is
// 1000 hPa.
float Coefficients::Pressure(int32_t raw_p, float raw_t) const {
  const float psc = static_cast<float>(raw_p) * Spl07003Baro::kSensitivity;
  const float tsc = raw_t * Spl07003Temp::kSensitivity;
  const float p3 = std::pow(psc, 3.0f);
  const float p4 = std::pow(psc, 4.0f);
  return (c00 + c10 * psc + c20 * psc * psc + c30 * p3 + c40 * p4 +
          tsc * (c01 + c11 * psc + c21 * psc * psc + c31 * p3)) *
         0.01f;
}

// ---- Sensors ----

Spl07003Baro::Spl07003Baro() : Spl07003Sensor(0, Spl07003Device::kRegPrsData, "baro") {
  ORV_LOGV("%s::%s", "Spl07003Baro", "Spl07003Baro");
  SetName("SPL07003 Barometer");
  vendor_ = "Goermicro";
  sensor_type_ = kType;
  max_range_ = 1100.0f;
  resolution_ = kSensitivity;
  // Both bounds are equal because the rate table has one running row.
  min_delay_ns_ = kPeriodNs;
  max_delay_ns_ = kPeriodNs;
  src_supported_ = true;
}

Spl07003Temp::Spl07003Temp() : Spl07003Sensor(1, Spl07003Device::kRegTmpData, "temp") {
  ORV_LOGV("%s::%s", "Spl07003Temp", "Spl07003Temp");
  SetName("SPL07003 Temperature");
  vendor_ = "Goermicro";
  sensor_type_ = kType;
  max_range_ = 85.0f;
  resolution_ = kSensitivity;
  min_delay_ns_ = kPeriodNs;
  max_delay_ns_ = kPeriodNs;
  src_supported_ = true;
}

// The chip is configured first, and the period it really runs at is then taken from the rate
// table: a request of 100 ms selects row 1 and sets 40 ms.
OrvErr Spl07003Sensor::PowerUp(Spl07003Device& device) {
  ORV_CHIP_LOGD("Start %d, period: %lu, latency: %lu.", index_, static_cast<unsigned long>(period_ns_),
                static_cast<unsigned long>(latency_ns_));
  OrvErr err = device.ConfigSampling(index_, static_cast<uint64_t>(period_ns_), static_cast<uint64_t>(latency_ns_));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Start sampling request failed, err: %d", static_cast<int>(err));
    return err;
  }
  const uint64_t period = kRateTable[Spl07003Device::GetOdrIndex(static_cast<uint64_t>(period_ns_))].period_ns;
  ORV_CHIP_LOGD("Supported sampling period: %lu ns.", static_cast<unsigned long>(period));
  // The timer that follows runs at this period; a timer that does not start fails the start, and
  // the stop that follows puts the chip back in standby.
  SetHwPeriod(static_cast<int64_t>(period));
  return kOrvErrNone;
}

// A period of 0 selects the off row for this sensor; the chip goes on measuring if the other one
// still runs.
OrvErr Spl07003Sensor::PowerDown(Spl07003Device& device) {
  ORV_CHIP_LOGD("Stop %d sensor.", index_);
  OrvErr err = device.ConfigSampling(index_, 0, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Stop sampling failed, err: %d.", static_cast<int>(err));
  }
  return err;
}

// There is no caller to return an error to, so a failed read is logged and this poll reports
// nothing for the sensor.
void Spl07003Sensor::Sample(Spl07003Device& device, uint64_t time_ns) {
  OrvErr err = device.ReadAndProcessSensorData(index_, time_ns);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read and process sensor data, err: %d.", static_cast<int>(err));
  }
}

// ---- Device ----

OrvErr Spl07003Device::ReadConfig(const OrvDriverProps&) {
  ORV_LOGV("Spl07003Device::InitDerived");
  ORV_LOGV("Spl07003Device::InitRegistry");
  return kOrvErrNone;
}

// A failed read counts as an absent chip, not as an error. *present is written only after a good
// read, so the caller must pass it in as false.
OrvErr Spl07003Device::Identify(bool* present) {
  ORV_LOGV("Spl07003Device::IsPresent");
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegId, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read DEVICE_ID register: err = %d.", static_cast<int>(err));
  } else {
    ORV_CHIP_LOGI("CHIP_ID = %02x.", id);
    *present = id == kId;
  }
  if (!*present) {
    ORV_CHIP_LOGI("Device not found on bus.");
  }
  return kOrvErrNone;
}

// The sensors come first and the coefficients second; a failure of either step is returned and
// fails the publishing.
OrvErr Spl07003Device::Publish() {
  OrvErr err = InitializeSensors();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize sensors, error = %d.", static_cast<int>(err));
    return err;
  }
  err = SetSensorCoefficients();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set sensor coefficients, return with err: %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Spl07003Device::InitializeSensors() {
  struct {
    OrvDeviceSensor<Spl07003Sensor>* slot;
    const char* node_name;
    const char* alloc_failure;
  } const sensors[] = {
      {&baro_, "baro", "Failed to create sensor instance for 0."},
      {&temp_, "temp", "Failed to create sensor instance for 1."},
  };
  // The loop index is also the sensor's index in info_ and in sensor(), so the rows above must
  // stay in the order pressure, temperature.
  for (uint8_t index = 0; index < 2; index++) {
    ORV_LOGV("Spl07003Sensor::Init: sensor %d", index);
    // A missing child only causes a warning: the sensor is still created, with a null node.
    refcount::reffed_ptr<OrvRegistryNode> child = ChildNode(sensors[index].node_name);
    if (!child) {
      ORV_LOGW("%sNode '%s/%s' not valid.", Spl07003Sensor::kOrvChipLogPrefix, node()->name(),
               sensors[index].node_name);
    }
    OrvErr err = index == 0 ? AddSensor<Spl07003Baro>(sensors[index].slot, sensors[index].alloc_failure, child.get())
                            : AddSensor<Spl07003Temp>(sensors[index].slot, sensors[index].alloc_failure, child.get());
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

// A failed read returns before the decoding, so coef_ keeps its previous contents.
OrvErr Spl07003Device::SetSensorCoefficients() {
  uint8_t bytes[Coefficients::kSize] = {};
  OrvErr err = bus().Read(kRegCoef, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read sensor coefficients, err = %d", static_cast<int>(err));
    return err;
  }
  coef_ = Coefficients::Decode(bytes);
  const float baro[] = {coef_.c00, coef_.c10, coef_.c20, coef_.c30, coef_.c40,
                        coef_.c01, coef_.c11, coef_.c21, coef_.c31};
  for (int i = 0; i < 9; i++) {
    ORV_CHIP_LOGD("Barometer Coeff: %d, value :%f.", i, static_cast<double>(baro[i]));
  }
  ORV_CHIP_LOGD("Temperature Coeff: %d, value :%f.", 0, static_cast<double>(coef_.c0));
  ORV_CHIP_LOGD("Temperature Coeff: %d, value :%f.", 1, static_cast<double>(coef_.c1));
  return kOrvErrNone;
}

// The request is recorded before the write because UpdateSensorConfiguration computes the
// registers from info_. If the write fails, the saved copy is put back, so that a later request
// from the other sensor does not build on a setting the chip never confirmed.
OrvErr Spl07003Device::ConfigSampling(uint8_t index, uint64_t period_ns, uint64_t latency_ns) {
  const SensorInfo old = info_[index];
  SensorInfo& info = info_[index];
  info.enabled = period_ns != 0;
  info.rate_index = GetOdrIndex(period_ns);
  info.latency_ns = latency_ns;
  const RateRow& row = kRateTable[info.rate_index];
  ORV_CHIP_LOGD("SPL07003 registry val :%x, period: %lu ns.", row.code, static_cast<unsigned long>(row.period_ns));
  OrvErr err = UpdateSensorConfiguration();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update sensor configuration, err: %d.", static_cast<int>(err));
    info = old;
    // Row 0 is off and row 1 is running, so the flag follows from the row.
    info.enabled = old.rate_index != 0;
  }
  return err;
}

OrvErr Spl07003Device::UpdateSensorConfiguration() {
  // The higher row wins, so one running sensor is enough to keep the chip on. With the pressure at
  // row 1 and the temperature stopped at row 0 the code is 0x0C; with both at row 0 it is 0 and
  // the measurement stops.
  const uint8_t code =
      kRateTable[info_[0].rate_index > info_[1].rate_index ? info_[0].rate_index : info_[1].rate_index].code;
  const uint8_t config[3] = {static_cast<uint8_t>(kPrsRate.Prep(code) | kPrsLow.Prep(kPrsLowBits)), kTmpRate.Prep(code),
                             kMeasCtrl.Prep(code != 0 ? kMeasureContinuously : 0)};
  // One write covers the consecutive registers 0x06, 0x07 and 0x08, so the array must keep their
  // order.
  OrvErr err = bus().Write(kRegPrsCfg, config, sizeof(config));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update sensor configuration register, err: %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Spl07003Device::ReadAndProcessSensorData(uint8_t index, uint64_t time_ns) {
  // The nested call uses index 1, which fails this condition, so the recursion is one level deep.
  // While the temperature sensor runs, its own polls keep last_raw_t_ up to date instead.
  if (index == 0 && !info_[1].enabled) {
    // The pressure's compensation wants a fresh temperature.
    OrvErr err = ReadAndProcessSensorData(1, time_ns);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read temperature sensor data, err: %d.", static_cast<int>(err));
      return err;
    }
  }
  Spl07003Sensor* s = sensor(index);
  if (s == nullptr) {
    return kOrvErrNotAvailable;
  }
  uint8_t b[3] = {};
  OrvErr err = bus().Read(s->data_register(), b, sizeof(b));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read data register for %d sensor, err: %d.", index, static_cast<int>(err));
    return err;
  }
  // The bytes 0xFF 0xFF 0xFE become -2.
  const int32_t raw = static_cast<int32_t>(Signed(static_cast<uint32_t>(b[0] << 16 | b[1] << 8 | b[2]), 24));
  float value;
  if (index == 1) {
    // Kept unscaled, as Pressure expects it, and stored even when the temperature is not reported.
    last_raw_t_ = static_cast<float>(raw);
    value = coef_.Temperature(raw);
  } else {
    value = coef_.Pressure(raw, last_raw_t_);
  }
  // A temperature read just for the pressure's sake ends here, because its sensor is disabled.
  if (info_[index].enabled) {
    s->Report(value, time_ns);
  }
  return kOrvErrNone;
}

}  // namespace orv::spl07003
