/*
 * Publishes two infrared temperature sensors, for a normal and an extended range, from one chip
 * that runs one measurement mode at a time. Publish checks the EEPROM and decodes the calibration
 * constants before it adds the sensors, since the conversions depend on them. Starts and stops go
 * through OnSensorChangeSampling, which picks the shared mode and rewrites the chip when it
 * changes. Each sensor's timer then calls OnSamplingTimer, which waits for a complete measurement,
 * reads the result words and converts them. The last good result is kept in the device, so the
 * extended sensor can reuse what the normal one measured.
 */
#include "drivers/misc/mlx90632_device.h"

#include <cmath>

#include "drivers/common/orv_chip_log.h"

namespace orv::mlx90632 {

ORV_CHIP_LOG_MODULE(kMlx90632Driver);

namespace {

// Per measurement mode: the cycle position of a complete measurement, the control register's
// measurement select (bits 0x0000 and 0x0110) and the chip's rate in Hz.
constexpr uint16_t kFinalCycle[2] = {2, 19};
constexpr uint16_t kMeasurementSelect[2] = {0x00, 0x11};
constexpr uint32_t kModeRateHz[2] = {64, 20};
// The control register's power mode by index (bits 0x0, 0x2, 0x4, 0x6): 1 stepping, 3 continuous.
constexpr uint32_t kPowerIdle = 1;
constexpr uint32_t kPowerContinuous = 3;

constexpr uint16_t kLowestAddr = 0x2405;
constexpr uint16_t kHighestAddr = 0x403B;
constexpr uint16_t kEndAddr = 0x403D;
// In bytes, while the addresses above count 16-bit registers.
constexpr size_t kMaxReadLen = 7222;

// The EEPROM settings ValidateEEPROM checks, in order.
constexpr uint16_t kSettings[9] = {0x24C0, 0x24C1, 0x24C2, 0x24D4, 0x24E1, 0x24E2, 0x24F1, 0x24F2, 0x24F3};
// The index in kSettings of the stored checksum, which is compared with the computed one and not
// with a fixed value.
constexpr size_t kSettingCrc = 2;
constexpr uint16_t kRefreshRateBits = 0x0700;

constexpr int kValidateAttempts = 3;
constexpr double kTwo19 = 524288.0;
constexpr double kKelvin = 273.15;

// The high byte comes first, unlike in many sensors, and the cast restores the sign: 0xFF, 0x38 is
// -200.
int16_t Word(const uint8_t* bytes) { return static_cast<int16_t>(bytes[0] << 8 | bytes[1]); }

// A negative argument gives NaN, which runs through the rest of the calculation and is turned away
// in Store.
double Root4(double x) { return std::sqrt(std::sqrt(x)); }

// The 256-entry table of the CRC.
struct CrcTable {
  // Filled at compile time. Entry i is what remains of byte i after eight shifts, highest bit
  // first, with 0x1021 applied each time a set bit falls out: entry 1 is 0x1021 and entry 0 is 0.
  uint16_t entry[256];
  constexpr CrcTable() : entry() {
    for (int i = 0; i < 256; i++) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; bit++) {
        crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
      }
      entry[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

// AMB of an ambient word and a reference word.
double Amb(const Constants& c, double ambient_word, double reference_word, double* a) {
  *a = ambient_word / 12.0;
  // The scaled ambient word goes back through `a`, because the object term's divisor needs it as
  // well. A divisor of zero gives an infinity or NaN here and no trap; Store rejects it.
  return *a / (*a * c.cal[Mlx90632Device::kGb] + reference_word) * kTwo19;
}

// The ambient temperature, and the object temperature of STO with TAdut from AMB, its three
// evaluations each refining the object term, for the object's sensitivity `k`.
Measurement Temperatures(const Constants& c, double amb, double sto, double k) {
  // The sensor's own temperature, used as the base of the object term: an AMB equal to the Eb
  // constant gives exactly 25 degrees.
  const double ta_dut = (amb - c.cal[Mlx90632Device::kEb]) / c.cal[Mlx90632Device::kEa] + 25.0;
  const double b = 1.0 + c.cal[Mlx90632Device::kFb] * (ta_dut - 25.0);
  // Radiated power goes with the fourth power of the absolute temperature, hence kelvins here and
  // the fourth root below. With `sto` at 0 the object comes out at the sensor's own temperature
  // less `hb`.
  const double ta4 = std::pow(ta_dut + kKelvin, 4);
  const double ga = c.cal[Mlx90632Device::kGa];
  // The correction by Ga depends on the object temperature being sought. The first pass leaves it
  // out, as if the object were at 25 degrees; the second uses t1 and the third uses t2.
  const double t1 = Root4(ta4 + sto / (k * b)) - kKelvin - c.hb;
  const double t2 = Root4(ta4 + sto / (k * (b + ga * (t1 - 25.0)))) - kKelvin - c.hb;
  const double object = Root4(ta4 + sto / (k * (b + ga * (t2 - 25.0)))) - kKelvin - c.hb;
  // The published ambient temperature has its own quadratic formula and is not `ta_dut`. With AMB
  // equal to the Pr constant it is simply Po.
  const double d = amb - c.cal[Mlx90632Device::kPr];
  const double ambient =
      c.cal[Mlx90632Device::kPo] + d / c.cal[Mlx90632Device::kPg] + c.cal[Mlx90632Device::kPt] * d * d;
  // The raw words start at zero, and NormalTemperatures fills them afterwards; extended
  // measurements leave them so.
  return {object, ambient, {}};
}

}  // namespace

// ---- Pure pieces ----

uint16_t Mlx90632Device::CrcCcitt16(const uint8_t* data, int len) {
  // Starts from 0, with no final inversion: the single byte 0x01 gives 0x1021, and no bytes give
  // 0.
  uint16_t crc = 0;
  for (int i = 0; i < len; i++) {
    crc = static_cast<uint16_t>(crc << 8 ^ kCrcTable.entry[(crc >> 8 ^ data[i]) & 0xFF]);
  }
  return crc;
}

OrvErr Mlx90632Device::CheckReadRange(uint16_t addr, const void* buf, size_t len) {
  if (buf == nullptr || len < 1 || len > kMaxReadLen) {
    ORV_CHIP_LOGE("Invalid read buffer or size.");
    return kOrvErrInvalidData;
  }
  if (addr < kLowestAddr || addr > kHighestAddr) {
    ORV_CHIP_LOGE("Invalid register address.");
    return kOrvErrInvalidData;
  }
  // The length is in bytes and a register holds two, hence the halving. At 0x403B a read of 2
  // bytes reaches 0x403C and passes; 4 bytes reach 0x403D and are refused.
  if (addr + len / 2 >= kEndAddr) {
    ORV_CHIP_LOGE("Invalid read register range: %d/%d", static_cast<int>(addr), static_cast<int>(len));
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

void Mlx90632Device::DecodeCalibration(const uint8_t* calibration, Constants* out) {
  // Entries 0..16 are 32-bit (the lower address holds bits 15..0), 17..19 one signed word.
  static constexpr double kDivisor[20] = {
      0x1p8, 0x1p20, 0x1p44, 0x1p8, 1,      1,      1,      1,      1,      1,
      1,     1,      0x1p16, 0x1p8, 0x1p46, 0x1p36, 0x1p36, 0x1p10, 0x1p10, 0x1p14,
  };
  for (size_t i = 0; i < 20; i++) {
    double raw;
    if (i < 17) {
      const uint8_t* low = calibration + 4 * i;
      // Both halves pass through uint16_t so that a set top bit in the low word does not spread
      // into the high one. Low 0x8000 with high 0x0001 gives 0x00018000, or 98304; sign-extended,
      // the low word would overwrite the high half with ones. The sign is applied to the joined
      // value.
      const auto bits =
          static_cast<uint32_t>(static_cast<uint16_t>(Word(low + 2))) << 16 | static_cast<uint16_t>(Word(low));
      raw = static_cast<int32_t>(bits);
    } else {
      // The 17 entries of four bytes before these take up 68 bytes.
      raw = Word(calibration + 68 + 2 * (i - 17));
    }
    // Turns fixed point into the real constant: a raw 25600 in entry 0, divided by 256, is 100.
    out->cal[i] = raw / kDivisor[i];
  }
}

void Mlx90632Device::DecodeCustomer(const uint8_t* customer, Constants* out) {
  // A word of 16384 makes `ha` 1.0, which leaves the sensitivity unscaled; 1024 makes `hb` one
  // degree, which is subtracted from the object temperature.
  out->ha = Word(customer) / 16384.0;
  out->hb = Word(customer + 2) / 1024.0;
}

// The six words hold two pairs of object readings, and the cycle position picks one: position 1
// takes words 0 and 1, every other takes 3 and 4. Words 2 and 5, ambient and reference, serve both
// cases. The pair is averaged and divided by 12, so 240 and 360 give 25.
Measurement Mlx90632Device::NormalTemperatures(const Constants& c, const int16_t words[6], uint16_t cycle) {
  // words[i] is W(3 + i).
  const double s1 = cycle == 1 ? words[0] : words[3];
  const double s2 = cycle == 1 ? words[1] : words[4];
  double a = 0;
  const double amb = Amb(c, words[2], words[5], &a);
  const double sto = ((s1 + s2) / 2.0 / 12.0) / (a * c.cal[kKa] + words[5]) * kTwo19;
  Measurement m = Temperatures(c, amb, sto, c.cal[kFa] * 0.98 * c.ha);
  m.raw[0] = static_cast<float>(s1);
  m.raw[1] = static_cast<float>(s2);
  m.raw[2] = words[2];
  m.raw[3] = words[5];
  return m;
}

Measurement Mlx90632Device::ExtendedTemperatures(const Constants& c, const int16_t x[8]) {
  double a = 0;
  const double amb = Amb(c, x[2], x[5], &a);
  // Words 2 and 5 are again ambient and reference; the other six combine into one signal. With
  // 100, 40, 20 and 80 in words 0, 1, 3 and 4, the half sum is 60; 30 in each of words 6 and 7
  // makes 120, and the division by 12 gives 10.
  const double s = ((static_cast<double>(x[0]) - x[1] - x[3] + x[4]) / 2.0 + x[6] + x[7]) / 12.0;
  const double sto = s / (a * c.cal[kKa] + x[5]) * kTwo19;
  return Temperatures(c, amb, sto, c.cal[kFa] * 0.5 * c.ha);
}

// ---- Registers ----

OrvErr Mlx90632Device::ReadRegister(uint16_t addr, uint16_t* value) {
  // The register address goes out high byte first, and the value comes back in the same order.
  // `*value` is written only on success.
  const uint8_t tx[2] = {static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  uint8_t rx[2] = {};
  OrvErr err = bus().Transfer(tx, sizeof(tx), rx, sizeof(rx));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read register at 0x%04x: err = %d.", addr, static_cast<int>(err));
    return err;
  }
  *value = static_cast<uint16_t>(rx[0] << 8 | rx[1]);
  return kOrvErrNone;
}

OrvErr Mlx90632Device::WriteRegister(uint16_t addr, uint16_t value) {
  const uint8_t tx[4] = {static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value)};
  OrvErr err = bus().Transfer(tx, sizeof(tx), nullptr, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write register at 0x%04x: err = %d.", addr, static_cast<int>(err));
  }
  return err;
}

OrvErr Mlx90632Device::ReadRegisterRange(uint16_t addr, uint8_t* buf, size_t len) {
  // Checked before the transfer, so a bad range causes no bus traffic and leaves the buffer
  // untouched.
  OrvErr err = CheckReadRange(addr, buf, len);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t tx[2] = {static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
  err = bus().Transfer(tx, sizeof(tx), buf, len);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read calibration parameters.");
  }
  return err;
}

// ---- Probe ----

OrvErr Mlx90632Device::Identify(bool* present) {
  // One retry.
  for (int attempt = 0; attempt < 2 && !*present; attempt++) {
    const uint8_t tx[2] = {kRegProductCode >> 8, kRegProductCode & 0xFF};
    uint8_t rx[2] = {};
    OrvErr err = bus().Transfer(tx, sizeof(tx), rx, sizeof(rx));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to send command to device: err = %d.", static_cast<int>(err));
      // A failed transfer uses up one of the two attempts, as does an unexpected code. `*present`
      // must be false on entry, or the loop does not run.
      continue;
    }
    const auto code = static_cast<uint16_t>(rx[0] << 8 | rx[1]);
    ORV_CHIP_LOGD("Probed product code = 0x%04x.", code);
    *present = (code & kProductMask) == kProduct;
  }
  if (*present) {
    ORV_CHIP_LOGD("MLX90632 detected on bus.");
  }
  // A chip that is absent or does not answer is reported through `*present` alone, not as an
  // error.
  return kOrvErrNone;
}

OrvErr Mlx90632Device::Publish() {
  // The chip idles in extended mode, stepping. Its reset's wait (150 us) is shorter than the
  // probe's transfers.
  normal_active_ = false;
  // The state is set before UpdateMeasurementCtlReg is called, because that writes the power mode
  // and measurement mode it finds in the members.
  extended_active_ = false;
  power_mode_ = kPowerIdle;
  measurement_mode_ = kExtended;
  (void)UpdateMeasurementCtlReg();  // a failure leaves the chip as it was; a start sets the mode again
  OrvErr err = kOrvErrNone;
  for (int attempt = 0; attempt < kValidateAttempts; attempt++) {
    err = ValidateEEPROM();
    if (err == kOrvErrNone) {
      break;
    }
  }
  if (err != kOrvErrNone) {
    // A failed validation does not stop the device; it lowers the accuracy attached to every
    // sample. The two reads of constants below are different: without their values nothing can be
    // converted, so their errors end Publish.
    accuracy_ = kAccuracyUnvalidated;
    ORV_CHIP_LOGE("EEPROM failed to validate");
  } else {
    accuracy_ = kAccuracyValidated;
    ORV_CHIP_LOGI("EEPROM validated successfully");
  }
  err = ReadCalParamsFromDevice();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read calibration parameters.");
    return err;
  }
  err = ReadCustomerCalParamsFromDevice();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read customer calibration parameters.");
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  ORV_CHIP_LOGD("Initializing registry");
  err = AddSensor(&temp_, "Failed to create Temp sensor instance.", GetSensorRegistry("temp", &child));
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Initializing registry");
    err = AddSensor(&ext_temp_, "Failed to create object temp sensor instance.",
                    GetSensorRegistry("ext_temp", &child));
  }
  if (err != kOrvErrNone && err != kOrvErrNoMem) {
    ORV_CHIP_LOGE("Error initializing registry");
  }
  return err;
}

// The returned pointer is borrowed from `*child` and is valid while that holds the node. A missing
// child gives null, and Publish still goes on to add the sensor with it.
OrvRegistryNode* Mlx90632Device::GetSensorRegistry(const char* name, refcount::reffed_ptr<OrvRegistryNode>* child) {
  if (node()->FindChild(name, child) != kOrvErrNone) {
    ORV_CHIP_LOGW("Cannot find '%s' under '%s/%s'", name, kMlx90632Driver.registry_path, node()->name());
    *child = nullptr;
  }
  return child->get();
}

// Failed reads and a wrong checksum decide the result. An unexpected setting is logged and leaves
// the result as it is.
OrvErr Mlx90632Device::ValidateEEPROM() {
  uint16_t settings[9] = {};
  for (size_t i = 0; i < 9; i++) {
    OrvErr err = ReadRegister(kSettings[i], &settings[i]);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read EEPROM settings registers");
      return err;
    }
  }
  if (settings[0] != 1) {
    ORV_CHIP_LOGE("Device calibration not present");
  }
  if (settings[1] != 1) {
    ORV_CHIP_LOGE("Device CRC not present");
  }
  if (settings[3] != 2) {
    ORV_CHIP_LOGE("Invalid POR EE_CONTROL value");
  }
  // Entries 4 to 8 must have all three refresh bits set; a single clear bit is enough for the
  // message.
  for (size_t i = 4; i < 9; i++) {
    if ((settings[i] & kRefreshRateBits) != kRefreshRateBits) {
      ORV_CHIP_LOGE("Invalid refresh rate setting #%d", static_cast<int>(i));
    }
  }
  uint8_t bytes[kCalibrationBytes + kCustomerBytes];
  OrvErr err = ReadRegisterRange(kRegCalibration, bytes, kCalibrationBytes);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read EEPROM CRC section 0");
    return err;
  }
  // Placed directly behind the calibration bytes, so that one checksum run covers both blocks in
  // that order.
  err = ReadRegisterRange(kRegCustomer, bytes + kCalibrationBytes, kCustomerBytes);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read EEPROM CRC section 1");
    return err;
  }
  if (CrcCcitt16(bytes, sizeof(bytes)) != settings[kSettingCrc]) {
    ORV_CHIP_LOGE("Invalid EEPROM CRC");
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

OrvErr Mlx90632Device::ReadCalParamsFromDevice() {
  // Read from the chip again, since ValidateEEPROM keeps none of its bytes.
  uint8_t calibration[kCalibrationBytes];
  OrvErr err = ReadRegisterRange(kRegCalibration, calibration, sizeof(calibration));
  if (err != kOrvErrNone) {
    return err;
  }
  DecodeCalibration(calibration, &constants_);
  return kOrvErrNone;
}

OrvErr Mlx90632Device::ReadCustomerCalParamsFromDevice() {
  uint8_t customer[kCustomerBytes];
  OrvErr err = ReadRegisterRange(kRegCustomer, customer, sizeof(customer));
  if (err != kOrvErrNone) {
    return err;
  }
  DecodeCustomer(customer, &constants_);
  return kOrvErrNone;
}

// ---- Modes ----

OrvErr Mlx90632Device::AddressedReset() {
  OrvErr err = WriteRegister(kRegCommand, kAddressedReset);
  // The wait runs after a failed write as well, and the write's error is returned after it.
  OrvSleepNs(kResetWaitNs);
  return err;
}

OrvErr Mlx90632Device::UpdateMeasurementCtlReg() {
  // Results of the former mode must not be served in the new one. Clearing both flags makes
  // OnSamplingTimer wait for a final cycle position and for a new result in Store.
  data_ready_ = false;
  measured_ = false;
  OrvErr err = AddressedReset();
  if (err != kOrvErrNone) {
    return err;
  }
  uint16_t control = 0;
  err = ReadRegister(kRegControl, &control);
  if (err != kOrvErrNone) {
    return err;
  }
  // The two fields are changed in the value just read back after the reset, so the register's
  // other bits keep their contents.
  const uint16_t select = kControlMeasurementSelect.Set(control, kMeasurementSelect[measurement_mode_]);
  return WriteRegister(kRegControl, kControlPowerMode.Set(select, power_mode_));
}

OrvErr Mlx90632Device::OnSensorChangeSampling(MeasurementMode mode, bool start) {
  bool& active = mode == kNormal ? normal_active_ : extended_active_;
  active = start;
  const uint32_t power = normal_active_ || extended_active_ ? kPowerContinuous : kPowerIdle;
  // The normal mode wins while both sensors run.
  const MeasurementMode measurement = normal_active_ ? kNormal : kExtended;
  // Stored before the early return, so it is up to date on every path. It is 64 Hz in normal mode,
  // 20 Hz in extended mode and 0 when both sensors are stopped.
  activity_hz_.store(power == kPowerContinuous ? kModeRateHz[measurement] : 0, std::memory_order_relaxed);
  // Spares the chip a reset when nothing changes: if the extended sensor starts while the normal
  // one runs, the measurement goes on undisturbed. When the normal sensor then stops, the mode
  // differs and the chip is switched to extended.
  if (power == power_mode_ && measurement == measurement_mode_) {
    return kOrvErrNone;
  }
  power_mode_ = power;
  measurement_mode_ = measurement;
  return UpdateMeasurementCtlReg();
}

// ---- Sampling ----

bool Mlx90632Device::OnSamplingTimer(MeasurementMode caller, Sample* sample) {
  uint16_t status = 0;
  if (ReadRegister(kRegStatus, &status) != kOrvErrNone) {
    return false;
  }
  // Writes the status back with this one bit cleared. The cycle position below comes from the
  // value read before that.
  if (kStatusNewData.Get(status) != 0 && WriteRegister(kRegStatus, kStatusNewData.Set(status, 0)) != kOrvErrNone) {
    return false;
  }
  const uint16_t cycle = kStatusCycle.Get(status);
  // After a mode change the result registers are complete only once the cycle has reached its last
  // position, 2 or 19. From then on data_ready_ stays set and ticks at other positions are used
  // too, until UpdateMeasurementCtlReg clears it.
  if (cycle == kFinalCycle[measurement_mode_]) {
    data_ready_ = true;
  } else if (!data_ready_) {
    return false;
  }
  sample_time_ns_ = OrvGetCurrentTimeNs();
  OrvErr err = kOrvErrNone;
  if (measurement_mode_ == kExtended) {
    err = ReadExtendedTemperature();
  } else if (caller == kNormal) {
    err = ReadTemperature(cycle);
  }
  // Else the normal sensor's last values, for the extended sensor while both run: none before the
  // normal sensor has measured in this mode.
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("%s: Error reading sensor output.", "OnSamplingTimer");
    return false;
  }
  // Covers the extended sensor ticking first in normal mode, when there is nothing to reuse yet.
  if (!measured_) {
    return false;
  }
  sample->timestamp_ns = sample_time_ns_;
  sample->accuracy = accuracy_;
  // The order is fixed: ambient, object, then the four raw words, which make up the six values
  // Sample delivers.
  sample->values[0] = ambient_temp_;
  sample->values[1] = object_temp_;
  for (int i = 0; i < 4; i++) {
    sample->values[2 + i] = raw_[i];
  }
  return true;
}

OrvErr Mlx90632Device::Store(const Measurement& m) {
  // Words no measurement gives (a zero reference, say) give no temperature.
  if (!std::isfinite(m.object) || !std::isfinite(m.ambient)) {
    return kOrvErrInvalidData;
  }
  // Reached only when both temperatures are finite, so a bad measurement leaves the last good one
  // in place.
  object_temp_ = static_cast<float>(m.object);
  ambient_temp_ = static_cast<float>(m.ambient);
  for (int i = 0; i < 4; i++) {
    raw_[i] = m.raw[i];
  }
  measured_ = true;
  return kOrvErrNone;
}

OrvErr Mlx90632Device::ReadWords(uint16_t addr, int16_t* words, size_t count) {
  // Room for eight words, the larger of the two callers' requests; a `count` above 8 would overrun
  // it.
  uint8_t bytes[16];
  OrvErr err = ReadRegisterRange(addr, bytes, 2 * count);
  for (size_t i = 0; err == kOrvErrNone && i < count; i++) {
    words[i] = Word(bytes + 2 * i);
  }
  return err;
}

OrvErr Mlx90632Device::ReadTemperature(uint16_t cycle) {
  int16_t words[6];
  OrvErr err = ReadWords(kRegNormalResults, words, 6);
  // The cycle position goes along because it selects the pair of words to use; the extended
  // conversion has no such choice.
  return err != kOrvErrNone ? err : Store(NormalTemperatures(constants_, words, cycle));
}

OrvErr Mlx90632Device::ReadExtendedTemperature() {
  int16_t words[8];
  OrvErr err = ReadWords(kRegExtendedResults, words, 8);
  return err != kOrvErrNone ? err : Store(ExtendedTemperatures(constants_, words));
}

// ---- Sensors ----

Mlx90632Sensor::Mlx90632Sensor(MeasurementMode mode, const char* name, OrvSensorType type, float max_range,
                               float resolution, int64_t period_ns)
    : mode_(mode) {
  SetName(name);
  vendor_ = "Melexis";
  sensor_type_ = type;
  max_range_ = max_range;
  resolution_ = resolution;
  // The chip's own rate: the sample timer runs at it whatever the client asks.
  min_delay_ns_ = period_ns;
  // Equal limits leave a single period to choose.
  max_delay_ns_ = period_ns;
  src_supported_ = true;
  SetInterpEnabled(1.02);
}

TemperatureSensor::TemperatureSensor()
    : Mlx90632Sensor(kNormal, "MLX90632 FIR Temperature", kType, 42.0f, 0.01f, kPeriodNs) {}

ExtendedTemperatureSensor::ExtendedTemperatureSensor()
    : Mlx90632Sensor(kExtended, "MLX90632 FIR Extended Temperature", kType, 200.0f, 0.02f, kPeriodNs) {}

OrvErr Mlx90632Sensor::PowerUp(Mlx90632Device& device) { return device.OnSensorChangeSampling(mode_, true); }

OrvErr Mlx90632Sensor::PowerDown(Mlx90632Device& device) { return device.OnSensorChangeSampling(mode_, false); }

void Mlx90632Sensor::Sample(Mlx90632Device& device, uint64_t) {
  // The measurement's own time stamps the sample; the tick's is not used.
  orv::mlx90632::Sample sample{};
  // A false result is a normal tick without a complete measurement or a failed read; nothing is
  // delivered and the next tick tries again.
  if (device.OnSamplingTimer(mode_, &sample)) {
    Deliver(sample.values, 6, sample.timestamp_ns, sample.accuracy);
  }
}

}  // namespace orv::mlx90632
