/*
 * Reads pressure and temperature from the BMP380 and offers them as two sensors over one chip.
 * Publish loads the calibration before it adds the sensors, because Sample puts each raw reading
 * through it. PowerUp and PowerDown share the data interrupt through a word of user bits, one per
 * sensor. The requested period is mapped to a chip rate by OdrFor, which both ConfigSampling and
 * PollPeriodNs use so that the chip and the poll timing agree.
 */
#include "drivers/misc/bmp380_device.h"

#include <cmath>
#include <cstdint>

namespace orv {

namespace {

// Must match the last row of kOdrConfigTable, the row OdrFor falls back to.
constexpr int64_t kShortestPeriodNs = 5'000'000;

// The low byte comes first: bytes 0x34 and 0x12 make 0x1234.
uint16_t U16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
// Multiplies by a power of two, so raw values of 16 bits or fewer lose no precision in the float.
float Scaled(double raw, int exp) { return static_cast<float>(std::ldexp(raw, exp)); }

}  // namespace

// ---- Compensation ----

Bmp380Calibration Bmp380Calibration::Populate(const uint8_t* nvm) {
  // Expects at least 21 bytes. The casts to int8_t and int16_t matter: they give the signed
  // coefficients their sign, while the values taken straight from U16 are unsigned. A raw par_t1
  // of 27000, for example, becomes 27000 * 256 = 6'912'000.
  Bmp380Calibration c{};
  c.par_t1 = Scaled(U16(nvm + 0), 8);
  c.par_t2 = Scaled(U16(nvm + 2), -30);
  c.par_t3 = Scaled(static_cast<int8_t>(nvm[4]), -48);
  c.par_p1 = Scaled(static_cast<int16_t>(U16(nvm + 5)) - 16384.0, -20);
  c.par_p2 = Scaled(static_cast<int16_t>(U16(nvm + 7)) - 16384.0, -29);
  c.par_p3 = Scaled(static_cast<int8_t>(nvm[9]), -32);
  c.par_p4 = Scaled(static_cast<int8_t>(nvm[10]), -37);
  c.par_p5 = Scaled(U16(nvm + 11), 3);
  c.par_p6 = Scaled(U16(nvm + 13), -6);
  c.par_p7 = Scaled(static_cast<int8_t>(nvm[15]), -8);
  c.par_p8 = Scaled(static_cast<int8_t>(nvm[16]), -15);
  c.par_p9 = Scaled(static_cast<int16_t>(U16(nvm + 17)), -48);
  c.par_p10 = Scaled(static_cast<int8_t>(nvm[19]), -48);
  c.par_p11 = Scaled(static_cast<int8_t>(nvm[20]), -65);
  const struct {
    const char* line;
    float value;
  } logged[] = {
      {"par_t1  = %f", c.par_t1}, {"par_t2  = %f", c.par_t2}, {"par_t3  = %f", c.par_t3},
      {"par_p1  = %f", c.par_p1}, {"par_p2  = %f", c.par_p2}, {"par_p3  = %f", c.par_p3},
      {"par_p4  = %f", c.par_p4}, {"par_p5  = %f", c.par_p5}, {"par_p6  = %f", c.par_p6},
      {"par_p7  = %f", c.par_p7}, {"par_p8  = %f", c.par_p8}, {"par_p9  = %f", c.par_p9},
      {"par_p10 = %f", c.par_p10}, {"par_p11 = %f", c.par_p11},
  };
  for (const auto& l : logged) {
    ORV_LOGV(l.line, static_cast<double>(l.value));
  }
  return c;
}

float Bmp380Calibration::CompensateTemperature(uint32_t raw) const {
  // A 24-bit reading fits a float exactly. With par_t1 = 6'912'000, par_t2 = 18000 / 2^30, par_t3
  // = 0 and a raw 8'000'000, d is 1'088'000 and the result about 18.24 degrees.
  const float d = static_cast<float>(raw) - par_t1;
  return par_t2 * d + par_t3 * d * d;
}

// Here t is the compensated temperature, not the raw one, so CompensateTemperature has to run
// first. The result is a cubic in the raw reading whose coefficients themselves vary with t.
float Bmp380Calibration::CompensatePressure(uint32_t raw, float t) const {
  const float r = static_cast<float>(raw);
  const float t2 = t * t;
  const float t3 = t2 * t;
  return (par_p5 + par_p6 * t + par_p7 * t2 + par_p8 * t3) + r * (par_p1 + par_p2 * t + par_p3 * t2 + par_p4 * t3) +
         r * r * (par_p9 + par_p10 * t) + r * r * r * par_p11;
}

// ---- Sensors ----

const Bmp380OdrRow Bmp380Baro::kOdrConfigTable[18] = {
    {0x11, 655360000000}, {0x10, 327680000000}, {0x0F, 163840000000}, {0x0E, 81920000000}, {0x0D, 40960000000},
    {0x0C, 20480000000},  {0x0B, 10240000000},  {0x0A, 5120000000},   {0x09, 2560000000},  {0x08, 1280000000},
    {0x07, 640000000},    {0x06, 320000000},    {0x05, 160000000},    {0x04, 80000000},    {0x03, 40000000},
    {0x02, 20000000},     {0x01, 10000000},     {0x00, 5000000},
};

const Bmp380OdrRow& Bmp380Baro::OdrFor(int64_t period_ns, bool* shortest) {
  *shortest = period_ns < kShortestPeriodNs;
  // The rows run from the longest period to the shortest, so the first that fits is the slowest
  // rate that still meets the request. Asked for 30 ms, this picks the 20 ms row; anything under 5
  // ms matches no row and gets the last one.
  for (const Bmp380OdrRow& row : kOdrConfigTable) {
    if (static_cast<int64_t>(row.period_ns) <= period_ns) {
      return row;
    }
  }
  return kOdrConfigTable[17];
}

Bmp380Baro::Bmp380Baro() : Bmp380Sensor(false) {
  ORV_LOGD("Creating a BMP380 pressure sensor instance.");
  SetName("BMP380 Pressure Sensor");
  vendor_ = "Bosch";
  sensor_type_ = kType;
  // In hPa, the unit Sample delivers after dividing pascals by 100.
  max_range_ = 1250.0f;
  resolution_ = 0.0066f;
  min_delay_ns_ = 5000000;
  max_delay_ns_ = 655360000000;
  src_supported_ = true;
}

Bmp380Temp::Bmp380Temp() : Bmp380Sensor(true) {
  ORV_LOGD("Creating a BMP380 temperature sensor instance.");
  SetName("BMP380 Temperature");
  vendor_ = "Bosch";
  sensor_type_ = kType;
  max_range_ = 85.0f;
  resolution_ = 0.005f;
  min_delay_ns_ = 5000000;
  max_delay_ns_ = 655360000000;
}

OrvErr Bmp380Sensor::PowerUp(Bmp380Device& device) {
  OrvChipBus& bus = device.bus();
  OrvErr err = bus.Write(Bmp380Device::kRegIntCtrl, Bmp380Device::kIntCtrlOn);
  if (err != kOrvErrNone) {
    return err;
  }
  // Bit 0 stands for the pressure sensor and bit 1 for temperature, so each can leave without
  // disturbing the other.
  device.data_ready_users() |= temperature_ ? 2u : 1u;
  err = ConfigSampling(device);
  if (err == kOrvErrNone) {
    // Normal mode comes after the rate has been written, so measuring begins with the chosen
    // setting.
    err = bus.Write(Bmp380Device::kRegPwrCtrl, Bmp380Device::kPwrCtrlNormal);
  }
  if (err == kOrvErrNone) {
    // The chip's identity is read once more, for nothing but the transaction.
    uint8_t id = 0;
    err = bus.Read(Bmp380Device::kRegChipId, &id, 1);
  }
  return err;
}

OrvErr Bmp380Sensor::PowerDown(Bmp380Device& device) {
  uint32_t& users = device.data_ready_users();
  // Only the last user turns the interrupt off: with both bits set, stopping temperature leaves 1
  // and the interrupt stays on.
  users &= temperature_ ? ~2u : ~1u;
  // The power control stays in normal mode.
  return users == 0 ? device.bus().Write(Bmp380Device::kRegIntCtrl, Bmp380Device::kIntCtrlOff) : kOrvErrNone;
}

int64_t Bmp380Sensor::PollPeriodNs() const {
  const Bmp380Device* d = device();
  if (d == nullptr || !d->intr().configured()) {
    return OrvChipSensor<Bmp380Device>::PollPeriodNs();
  }
  bool shortest = false;
  // The chip runs at the table's period rather than the requested one, so that is the period to
  // report.
  return static_cast<int64_t>(Bmp380Baro::OdrFor(period_ns_, &shortest).period_ns);
}

OrvErr Bmp380Baro::ConfigSampling(Bmp380Device& device) {
  bool shortest = false;
  const Bmp380OdrRow& row = OdrFor(period_ns_, &shortest);
  if (shortest) {
    ORV_LOGW("Sampling period %ld not supported, using shortest interval: %ld.", static_cast<long>(period_ns_),
             static_cast<long>(kShortestPeriodNs));
  }
  // The hardware period is updated only if this write succeeds, so it does not claim a rate the
  // chip never received.
  OrvErr err = device.bus().Write(Bmp380Device::kRegOdr, row.selector);
  if (err != kOrvErrNone) {
    return err;
  }
  // With an interrupt line the chip's rate times the samples; polled, the timer does.
  SetHwPeriod(device.intr().configured() ? static_cast<int64_t>(row.period_ns) : period_ns_);
  return kOrvErrNone;
}

void Bmp380Sensor::Sample(Bmp380Device& device, uint64_t time_ns) {
  // One read fetches both values, three bytes each with the lowest first. The pressure sensor
  // needs the temperature as well, since the compensation depends on it.
  uint8_t data[6] = {};
  OrvErr err = device.bus().Read(Bmp380Device::kRegData, data, sizeof(data));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to read pressure and temperature data, err = %d.", static_cast<int>(err));
    // A failed read delivers nothing, so clients miss a sample instead of getting a false one.
    return;
  }
  const uint32_t raw_p = static_cast<uint32_t>(data[2] << 16 | data[1] << 8 | data[0]);
  const uint32_t raw_t = static_cast<uint32_t>(data[5] << 16 | data[4] << 8 | data[3]);
  const Bmp380Calibration& calib = device.calibration();
  const float t = calib.CompensateTemperature(raw_t);
  const float p = calib.CompensatePressure(raw_p, t);
  ORV_LOGV("Pressure: %f Pa, temperature: %f C.", static_cast<double>(p), static_cast<double>(t));
  const float value = temperature_ ? t : p / 100.0f;
  Deliver(&value, 1, time_ns);
}

// ---- Device ----

OrvErr Bmp380Device::Identify(bool* present) {
  uint8_t id = 0;
  // A failed read is not an error here: *present keeps the value the caller gave it.
  if (bus().Read(kRegChipId, &id, 1) == kOrvErrNone) {
    ORV_LOGD("Probe BMP380 device ID = %02x.", id);
    *present = id == kChipId;
  }
  return kOrvErrNone;
}

OrvErr Bmp380Device::Publish() {
  uint8_t nvm[Bmp380Calibration::kNvmSize] = {};
  OrvErr err = bus().Read(kRegNvm, nvm, sizeof(nvm));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to read NVM from BMP380, err = %d.", static_cast<int>(err));
    return err;
  }
  calib_ = Bmp380Calibration::Populate(nvm);
  err = AddSensor<Bmp380Baro>(&baro_, "Failed to create a BMP380 pressure sensor instance.");
  // The temperature sensor is added only once the pressure sensor exists, and the first failure is
  // returned.
  if (err == kOrvErrNone) {
    err = AddSensor<Bmp380Temp>(&temp_, "Failed to create a BMP380 temperature sensor instance.");
  }
  return err;
}

}  // namespace orv
