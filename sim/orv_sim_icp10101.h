// A simulated ICP-10101 barometer on I2C, a chip without registers: the host writes 16-bit commands
// (most significant byte first) and reads words of {MSB, LSB, CRC-8} (polynomial 0x31, initial
// value 0xFF). It answers its identity word after 0xEFC8, forgets its state at the soft reset
// 0x805D, restarts its OTP pointer after the 5-byte write C5 95 00 66 9C and then gives the four
// calibration words, one per 0xC7F7. A measurement command (0x401A, 0x48A3, 0x5059, 0x58E0: modes
// 0 to 3) starts a conversion that takes the mode's time on the boot clock; once it has passed the
// chip answers three words (raw pressure bits 23..8, bits 7..0 in the high byte, raw temperature),
// again on every read until the next command, and before it NACKs. A word's CRC can be spoiled,
// once or on every read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimIcp10101 : public OrvSimRegChip {
 public:
  static constexpr uint16_t kCmdReadId = 0xEFC8;
  static constexpr uint16_t kCmdSoftReset = 0x805D;
  static constexpr uint16_t kCmdOtpAddress = 0xC595;
  static constexpr uint16_t kCmdOtpRead = 0xC7F7;
  static constexpr uint16_t kCmdMeasure[4] = {0x401A, 0x48A3, 0x5059, 0x58E0};
  static constexpr uint64_t kConversionNs[4] = {1'800'000, 6'300'000, 23'800'000, 94'500'000};
  static constexpr uint16_t kId = 0x0A48;
  static constexpr uint32_t kAlways = UINT32_MAX;

  static uint8_t Crc8(const uint8_t* data, size_t len);
  // The chip's conversion: Pa from a raw pressure, degrees Celsius from a raw temperature.
  static double Pressure(const std::array<int16_t, 4>& c, uint32_t raw_p, uint16_t raw_t);
  static double Temperature(uint16_t raw_t);

  explicit OrvSimIcp10101(uint16_t id = kId);

  // ---- Set-up ----
  void SetCalibration(const std::array<int16_t, 4>& c) ORV_EXCLUDES(model_mutex_);
  void SetRaw(uint32_t pressure, uint16_t temperature) ORV_EXCLUDES(model_mutex_);
  // The raw values nearest the physical ones (the pressure at the current temperature).
  void SetTemperature(double celsius) ORV_EXCLUDES(model_mutex_);
  void SetPressure(double pascal) ORV_EXCLUDES(model_mutex_);
  // The next `times` reads answer word `word` (0 first) with a wrong CRC; 0 mends, kAlways never.
  void SpoilCrc(size_t word, uint32_t times) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  std::array<int16_t, 4> calibration() ORV_EXCLUDES(model_mutex_);
  // Measurement commands so far, by mode.
  std::array<uint64_t, 4> Measurements() ORV_EXCLUDES(model_mutex_);
  // Whether a measurement command came within the last `ns`.
  bool MeasuredWithin(uint64_t ns) ORV_EXCLUDES(model_mutex_);

  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override
      ORV_EXCLUDES(model_mutex_);

 private:
  enum class Answer { kNone, kId, kOtp, kResult };
  OrvErr CommandLocked(const uint8_t* tx, size_t len, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  OrvErr AnswerLocked(uint8_t* rx, size_t len, uint64_t now_ns) ORV_REQUIRES(model_mutex_);

  // Guards the model's state.
  OrvMutex model_mutex_;
  const uint16_t id_;
  std::array<int16_t, 4> calib_ ORV_GUARDED_BY(model_mutex_) = {1500, 2000, -1200, 3100};
  uint32_t raw_p_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint16_t raw_t_ ORV_GUARDED_BY(model_mutex_) = 0;
  Answer answer_ ORV_GUARDED_BY(model_mutex_) = Answer::kNone;
  bool otp_mode_ ORV_GUARDED_BY(model_mutex_) = false;
  size_t otp_next_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t ready_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool measured_ ORV_GUARDED_BY(model_mutex_) = false;
  uint64_t last_measure_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint64_t, 4> measurements_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint32_t, 3> spoil_ ORV_GUARDED_BY(model_mutex_) = {};
};

}  // namespace orv
