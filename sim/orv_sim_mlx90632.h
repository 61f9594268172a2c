// A simulated MLX90632 infrared thermometer. Its registers have 16-bit addresses and 16-bit values
// (both big-endian on the bus), so it answers whole I2C transfers itself: two address bytes and a
// read of any length (the address advancing by one word every two bytes), or two address bytes
// and one value written. It holds:
//   - the product code at 0x2409 and an EEPROM of calibration words (0x240C..0x2430), customer
//     words (0x2481, 0x2482) and settings (0x24C0..0x24F3), whose CRC word 0x24C2 the model
//     computes over the calibration and customer words (CRC-16-CCITT, 0x1021, initial 0), or
//     corrupts;
//   - the control register 0x3001 (power mode in bits 2..1, measurement select in bits 8..4) and
//     the command register 0x3005, where 6 resets the chip (control back to 0: halted, normal);
//   - the status register 0x3FFF: the new-data bit (cleared by writing it back as 0) and the
//     measurement cycle position in bits 6..2. While the chip measures continuously (power mode
//     bits 3) every status read shows the position and then moves on one step: 1, 2, 1, ... in
//     normal mode, 17, 18, 19, 17, ... in extended mode (measurement select 0x11); any change of
//     the control register starts the cycle again. A test may hold the position or set it;
//   - the results: 0x4003..0x4008 in normal mode and 0x4033..0x403A in extended mode (the other
//     mode's words read 0), computed from an object and an ambient temperature the test sets
//     through the chip's calibration (the temperature formulas run backwards), or raw words the
//     test gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// As OrvSimRegChip; the test side from any thread.
class OrvSimMlx90632 : public OrvSimRegChip {
 public:
  static constexpr uint16_t kRegProductCode = 0x2409;
  static constexpr uint16_t kRegCalibration = 0x240C;
  static constexpr uint16_t kRegCustomer = 0x2481;
  static constexpr uint16_t kRegCrc = 0x24C2;
  static constexpr uint16_t kRegControl = 0x3001;
  static constexpr uint16_t kRegCommand = 0x3005;
  static constexpr uint16_t kRegStatus = 0x3FFF;
  static constexpr uint16_t kRegNormal = 0x4003;
  static constexpr uint16_t kRegExtended = 0x4033;
  static constexpr uint16_t kProduct = 0x0021;
  static constexpr uint16_t kControlReset = 0x0000;
  static constexpr uint16_t kSelectExtended = 0x11;
  // The reference words the computed results use.
  static constexpr int16_t kReference = 30000;

  // The calibration the model starts with, in the units of the temperature formulas.
  struct Calibration {
    double p_r = 22000.0, p_g = 75.0, p_t = -2e-8, p_o = 25.0;
    double ea = 75.0, eb = 22000.0, fa = 7.5e-7, fb = 6e-4, ga = -2e-4, gb = 9.5, ka = 10.5;
    double ha = 1.0, hb = 0.0;
  };

  explicit OrvSimMlx90632(uint16_t product = kProduct);

  // ---- Test side ----
  // The EEPROM in the calibration's raw words (the CRC word follows).
  void SetCalibration(const Calibration& cal) ORV_EXCLUDES(mutex_);
  // Any word of the EEPROM or settings; the CRC word follows the EEPROM unless corrupted.
  void SetWord(uint16_t addr, uint16_t value) ORV_EXCLUDES(mutex_);
  uint16_t GetWord(uint16_t addr) ORV_EXCLUDES(mutex_);
  // A CRC word that does not match the EEPROM (true), or the one that does.
  void CorruptCrc(bool corrupt) ORV_EXCLUDES(mutex_);
  // The results from now on: those of these temperatures in degrees Celsius.
  void SetTemperatures(double object_c, double ambient_c) ORV_EXCLUDES(mutex_);
  // The results from now on: these words (W3..W8, X0..X7).
  void SetNormalWords(const int16_t words[6]) ORV_EXCLUDES(mutex_);
  void SetExtendedWords(const int16_t words[8]) ORV_EXCLUDES(mutex_);
  // The results as a read of the mode's registers returns them now.
  std::vector<int16_t> NormalWords() ORV_EXCLUDES(mutex_);
  std::vector<int16_t> ExtendedWords() ORV_EXCLUDES(mutex_);
  void SetCyclePosition(uint16_t position) ORV_EXCLUDES(mutex_);
  // False holds the position where it is.
  void SetCycleAdvance(bool advance) ORV_EXCLUDES(mutex_);
  uint16_t control() ORV_EXCLUDES(mutex_);
  bool extended() ORV_EXCLUDES(mutex_);
  bool continuous() ORV_EXCLUDES(mutex_);
  // Addressed resets so far.
  uint32_t resets() ORV_EXCLUDES(mutex_);
  // Status reads so far.
  uint32_t status_reads() ORV_EXCLUDES(mutex_);
  // The next `times` transfers that read or write the word at `addr` fail with `err`.
  void FailAddress(uint16_t addr, uint32_t times, OrvErr err) ORV_EXCLUDES(mutex_);

  // ---- Bus side ----
  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override ORV_EXCLUDES(mutex_);

 private:
  struct Fault {
    uint16_t addr;
    uint32_t times;
    OrvErr err;
  };

  // The EEPROM or settings word at `addr`, 0 where none is stored.
  uint16_t Stored(uint16_t addr) const ORV_REQUIRES(mutex_);
  // The calibration the EEPROM words hold now.
  Calibration Decoded() const ORV_REQUIRES(mutex_);
  uint16_t Crc() const ORV_REQUIRES(mutex_);
  uint16_t ReadWord(uint16_t addr) ORV_REQUIRES(mutex_);
  OrvErr WriteWord(uint16_t addr, uint16_t value) ORV_REQUIRES(mutex_);
  // The results of the temperatures set, in the current calibration.
  void Compute() ORV_REQUIRES(mutex_);
  void RestartCycle() ORV_REQUIRES(mutex_);
  OrvErr CheckFaults(uint16_t first, size_t words) ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  std::map<uint16_t, uint16_t> eeprom_ ORV_GUARDED_BY(mutex_);
  bool crc_corrupt_ ORV_GUARDED_BY(mutex_) = false;
  uint16_t control_ ORV_GUARDED_BY(mutex_) = kControlReset;
  uint16_t position_ ORV_GUARDED_BY(mutex_) = 1;
  bool new_data_ ORV_GUARDED_BY(mutex_) = false;
  bool advance_ ORV_GUARDED_BY(mutex_) = true;
  uint32_t resets_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t status_reads_ ORV_GUARDED_BY(mutex_) = 0;
  bool computed_ ORV_GUARDED_BY(mutex_) = true;
  double object_c_ ORV_GUARDED_BY(mutex_) = 25.0;
  double ambient_c_ ORV_GUARDED_BY(mutex_) = 25.0;
  int16_t normal_[6] ORV_GUARDED_BY(mutex_) = {};
  int16_t extended_[8] ORV_GUARDED_BY(mutex_) = {};
  std::vector<Fault> faults_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
