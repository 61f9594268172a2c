// A simulated TCS3701 light-and-proximity chip on I2C: ID 0x18 at 0x92; ENABLE at 0x80 (bit 0
// power, bit 1 ALS engine, bit 2 proximity engine; every write kept in order); STATUS at 0x93,
// written 1 to clear (0xFF clears all); the configuration registers as storage. The light it
// measures is a scene the test or the board sets, six channels (clear, red, green, blue, one unused,
// a sixth): ADATA at 0x95-0xA0 reads six 16-bit little-endian words, each the scene's channel times
// the AGAIN factor of CFG1 (0xAA bits 0-4, 2^(code - 1)) times (ASTEP + 1) / 1000 (ASTEP at
// 0xCA-0xCB), at most ASTEP + 1, and 0 unless power and the ALS engine are on. PDATA at 0xA1-0xA2 is
// the count the test sets, 0 unless the proximity engine is on.
//
// Writing 1 to CALIB (0xEA) with power on starts the proximity offset calibration: it finishes after
// the set number of CALIBSTAT (0xEE) reads, or never (0), setting CALIBSTAT bit 0, STATUS bit 1 and
// POFFSET (0xC7-0xC8) to the set offset. Writing 7 to CALIBSTAT clears it. The interrupt line rises
// whenever a STATUS bit that the interrupt enable (0xF9) enables is set.
//
// Faults: the base's register-targeted ones, and an ENABLE read that answers another value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or the board.
class OrvSimTcs3701 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegCfg15 = 0x40;
  static constexpr uint8_t kRegAlsDelay = 0x41;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegWtime = 0x83;
  static constexpr uint8_t kRegAilt = 0x84;
  static constexpr uint8_t kRegPthresholds = 0x88;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegStatus = 0x93;
  static constexpr uint8_t kRegAdata = 0x95;
  static constexpr uint8_t kRegPdata = 0xA1;
  static constexpr uint8_t kRegOverTemp = 0xA7;
  static constexpr uint8_t kRegCfg0 = 0xA9;
  static constexpr uint8_t kRegCfg1 = 0xAA;
  static constexpr uint8_t kRegIdac = 0xAB;
  static constexpr uint8_t kRegCfg3 = 0xAC;
  static constexpr uint8_t kRegSyncPolarity = 0xAE;
  static constexpr uint8_t kRegCfg8 = 0xB1;
  static constexpr uint8_t kRegCfg14 = 0xB7;
  static constexpr uint8_t kRegPcfg1 = 0xB8;
  static constexpr uint8_t kRegPcfg2 = 0xB9;
  static constexpr uint8_t kRegPcfg4 = 0xBB;
  static constexpr uint8_t kRegPcfg5 = 0xBC;
  static constexpr uint8_t kRegPers = 0xBD;
  static constexpr uint8_t kRegGpio = 0xBE;
  static constexpr uint8_t kRegPoffset = 0xC7;
  static constexpr uint8_t kRegAstep = 0xCA;
  static constexpr uint8_t kRegCalib = 0xEA;
  static constexpr uint8_t kRegCalibCfg2 = 0xED;
  static constexpr uint8_t kRegCalibStat = 0xEE;
  static constexpr uint8_t kRegIntEnable = 0xF9;
  static constexpr uint8_t kStatusCalib = 0x02;

  // The light: counts per 1000 integration steps at a gain factor of 1.
  using Scene = std::array<double, 6>;

  explicit OrvSimTcs3701(uint8_t id = 0x18);

  void SetScene(const Scene& scene) ORV_EXCLUDES(model_mutex_);
  void SetPdata(uint16_t pdata) ORV_EXCLUDES(model_mutex_);
  // The calibration finishes at the `reads`-th CALIBSTAT read after its start (0: never), with
  // `offset` in POFFSET.
  void SetCalibration(uint32_t reads, uint16_t offset) ORV_EXCLUDES(model_mutex_);
  // ENABLE reads `value` (none: what it holds).
  void SetEnableReadOverride(std::optional<uint8_t> value) ORV_EXCLUDES(model_mutex_);
  // Sets STATUS bits as the chip's engines do, raising the line for the enabled ones.
  void RaiseStatus(uint8_t bits);

  // Every value written to ENABLE, oldest first (the newest kMaxLog).
  std::vector<uint8_t> EnableWrites() ORV_EXCLUDES(model_mutex_);
  // Calibrations started (CALIB written 1 with power on).
  uint32_t CalibrationsStarted() ORV_EXCLUDES(model_mutex_);
  // The word ADATA channel `ch` reads now.
  uint16_t AdataWord(size_t ch);
  // The 16-bit value of registers `reg` and `reg` + 1.
  uint16_t Peek16(uint8_t reg);

 private:
  // The word of channel `ch` for the registers `regs`.
  uint16_t WordLocked(const Regs& regs, size_t ch) ORV_REQUIRES(model_mutex_);
  // The line follows STATUS and the interrupt enable.
  void UpdateLine(const Regs& regs);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  Scene scene_ ORV_GUARDED_BY(model_mutex_) = {};
  uint16_t pdata_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t calib_reads_ ORV_GUARDED_BY(model_mutex_) = 1;
  uint16_t calib_offset_ ORV_GUARDED_BY(model_mutex_) = 0x0123;
  // CALIBSTAT reads left until the running calibration finishes; 0 while none runs.
  uint32_t calib_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool calib_running_ ORV_GUARDED_BY(model_mutex_) = false;
  uint32_t calibrations_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::optional<uint8_t> enable_read_ ORV_GUARDED_BY(model_mutex_);
  std::deque<uint8_t> enable_writes_ ORV_GUARDED_BY(model_mutex_);
};

}  // namespace orv
