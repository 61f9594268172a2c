// A simulated TMD3733 light and proximity chip on I2C. Its 3-byte ID at 0x90 (07 12 88); ENABLE at
// 0x80 (bit 0 power, bit 3 proximity engine, bit 4 ALS engine; every write kept in order); STATUS
// at 0xB7 (0x02 calibration, 0x08 ALS, 0x10 proximity; writing back what was read clears it;
// 0xB8-0xBF read with it as plain bytes); CALIBSTAT at 0x6D (bit 0 calibration finished, bit 1
// offset adjusted; writing 1s clears); CALIB at 0x69 (1 starts a crosstalk calibration and
// clears CALIBSTAT); the
// crosstalk result PRX_AXTALK at 0x3C-0x3D (magnitude, then the sign in bit 0); the ALS data at
// 0xC0-0xCF (byte 0 unused, then five 24-bit little-endian counts: clear, red, green, blue, the
// fifth channel, each with 2 fraction bits), PDATA at 0xDA, the proximity temperature at 0xDC and
// VAMB at 0xDE (16 bits each, set by the test); VSYNC_PERIOD at 0x51-0x52 (read only, set by the
// test). Everything else is storage: the configuration registers, the thresholds (ALS at
// 0x2E-0x33, 24 bits each; proximity at 0x34-0x37), ASTEP 0x85-0x86, the gains 0x89-0x8B, PERS
// 0x9A, the VSYNC frequency setting 0x4D-0x4E, the delays 0x56-0x59, the oscillator 0x53-0x55, the
// proximity front end 0x87 and 0xA9-0xB2, the interrupt enable 0xF5.
//
// A measurement step (Step, or in time once per VSYNC frame while powered: (VSYNC_TARGET + 1) x
// 2,712.6736 ns) measures with each enabled engine: the ALS engine fills the data from the light
// the test sets (counts per ms at gain code 8, scaled by 2^(code - 8) and the integration time
// (ASTEP + 1) x 2,712.6736 ns, at most the full scale (ASTEP + 2) x 4) or from counts the test
// gives; the proximity engine measures the PDATA the test sets. An engine's status bit is set,
// and the interrupt output asserted when the interrupt enable holds that bit, unless its
// persistence (APERS, PPERS in PERS) is set and its value lies inside its thresholds. A crosstalk
// calibration ends at the next step with the outcome the test chose (CALIBSTAT bits and the
// result, STATUS 0x02), or never.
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
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or the board.
class OrvSimTmd3733 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegAlsThresholds = 0x2E;
  static constexpr uint8_t kRegProxThresholds = 0x34;
  static constexpr uint8_t kRegAxtalk = 0x3C;
  static constexpr uint8_t kRegVsyncTarget = 0x4D;
  static constexpr uint8_t kRegVsyncPeriod = 0x51;
  static constexpr uint8_t kRegOscMode = 0x53;
  static constexpr uint8_t kRegOscReset = 0x54;
  static constexpr uint8_t kRegOscTune = 0x55;
  static constexpr uint8_t kRegAlsDelay = 0x56;
  static constexpr uint8_t kRegProxDelay = 0x58;
  static constexpr uint8_t kRegCalib = 0x69;
  static constexpr uint8_t kRegBinSearch = 0x6A;
  static constexpr uint8_t kRegProxOptions = 0x6B;
  static constexpr uint8_t kRegCalibStat = 0x6D;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegSatPrevention = 0x81;
  static constexpr uint8_t kRegTriggerTiming = 0x83;
  static constexpr uint8_t kRegAstep = 0x85;
  static constexpr uint8_t kRegPtime = 0x87;
  static constexpr uint8_t kRegGains = 0x89;
  static constexpr uint8_t kRegModGain4 = 0x8B;
  static constexpr uint8_t kRegId = 0x90;
  static constexpr uint8_t kRegPers = 0x9A;
  static constexpr uint8_t kRegModRes = 0x9B;
  static constexpr uint8_t kRegCfg11 = 0x9E;
  static constexpr uint8_t kRegFilterLen = 0xA9;
  static constexpr uint8_t kRegCalSelect = 0xAA;
  static constexpr uint8_t kRegTkIPtat = 0xAB;
  static constexpr uint8_t kRegPulse = 0xAC;
  static constexpr uint8_t kRegPcfg2 = 0xAF;
  static constexpr uint8_t kRegPcfg3 = 0xB0;
  static constexpr uint8_t kRegProxMode2 = 0xB2;
  static constexpr uint8_t kRegStatus = 0xB7;
  static constexpr uint8_t kRegFdSat = 0xBA;
  static constexpr uint8_t kRegAlsData = 0xC0;
  static constexpr uint8_t kRegPdata = 0xDA;
  static constexpr uint8_t kRegTemp = 0xDC;
  static constexpr uint8_t kRegVamb = 0xDE;
  static constexpr uint8_t kRegIntEnable = 0xF5;

  static constexpr uint8_t kStatusCalib = 0x02;
  static constexpr uint8_t kStatusAls = 0x08;
  static constexpr uint8_t kStatusProx = 0x10;
  static constexpr double kUnitNs = 2712.6736;

  // Counts per ms at gain code 8.
  struct Light {
    double clear;
    double red;
    double green;
    double blue;
    double fifth;
  };

  // `id`: the three ID bytes (a foreign chip answers others).
  explicit OrvSimTmd3733(std::array<uint8_t, 3> id = {0x07, 0x12, 0x88});

  // One measurement step now; it raises the line where it interrupts.
  void Step() ORV_EXCLUDES(model_mutex_);
  // False: the chip measures only at Step (on at first).
  void MeasureInTime(bool on) ORV_EXCLUDES(model_mutex_);
  // Makes the step due by now, in time (the board's scene).
  void Tick() ORV_EXCLUDES(model_mutex_);
  void SetLight(const Light& light) ORV_EXCLUDES(model_mutex_);
  // The raw 24-bit counts (with their fraction bits) the following steps read, in place of the
  // light; nullopt goes back to the light.
  void SetCounts(std::optional<std::array<uint32_t, 5>> counts) ORV_EXCLUDES(model_mutex_);
  void SetPdata(uint16_t pdata) ORV_EXCLUDES(model_mutex_);
  void SetVamb(uint16_t vamb) ORV_EXCLUDES(model_mutex_);
  void SetTemperature(uint16_t t) ORV_EXCLUDES(model_mutex_);
  void SetVsyncPeriod(uint16_t period) ORV_EXCLUDES(model_mutex_);
  // How the next crosstalk calibration ends: with these CALIBSTAT bits (0: never) and this
  // crosstalk (written to PRX_AXTALK as magnitude and sign).
  void SetCalibrationOutcome(uint8_t calibstat, int16_t axtalk) ORV_EXCLUDES(model_mutex_);

  // Every value written to ENABLE, oldest first (the newest kMaxLog).
  std::vector<uint8_t> EnableWrites() ORV_EXCLUDES(model_mutex_);
  // Crosstalk calibrations started by CALIB.
  uint32_t CalibrationsStarted() ORV_EXCLUDES(model_mutex_);
  // STATUS as the chip holds it.
  uint8_t Status() ORV_EXCLUDES(model_mutex_);
  // Steps measured so far.
  uint64_t Steps() ORV_EXCLUDES(model_mutex_);
  // The gain code of a channel as last written (0 clear, 1 red, 2 green, 3 blue, 4 fifth).
  uint8_t GainCode(size_t channel) ORV_EXCLUDES(model_mutex_);
  // The raw count a channel of `per_ms` reads at `gain` over ASTEP `astep`.
  static uint32_t Count(double per_ms, uint8_t gain, uint16_t astep);

 private:
  // One step; whether it interrupts (the edge is raised once the locks are let go).
  bool StepLocked() ORV_REQUIRES(model_mutex_);
  void RestartLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // The step due in time by `now_ns`, when one is: one measurement of the latest (the data
  // registers hold only the last one).
  bool CatchUpLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  uint8_t GainCodeLocked(size_t channel) const ORV_REQUIRES(model_mutex_);
  uint32_t Le(uint8_t reg, size_t bytes) const ORV_REQUIRES(model_mutex_);
  void Raise(bool interrupt);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks) and
  // never around a call into the base.
  OrvMutex model_mutex_;
  // What the driver wrote to the registers that configure measuring, kept by the write hooks.
  std::array<uint8_t, 256> kept_ ORV_GUARDED_BY(model_mutex_) = {};
  // What the chip answers: the data registers and the status, read through the read hooks.
  std::array<uint8_t, 256> out_ ORV_GUARDED_BY(model_mutex_) = {};
  Light light_ ORV_GUARDED_BY(model_mutex_) = {100, 40, 50, 30, 20};
  std::optional<std::array<uint32_t, 5>> counts_ ORV_GUARDED_BY(model_mutex_);
  uint16_t pdata_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool calibrating_ ORV_GUARDED_BY(model_mutex_) = false;
  uint8_t calib_outcome_ ORV_GUARDED_BY(model_mutex_) = 0;
  int16_t calib_axtalk_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t calibrations_ ORV_GUARDED_BY(model_mutex_) = 0;
  OrvSimSampleClock clock_ ORV_GUARDED_BY(model_mutex_);
  uint64_t measured_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t steps_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool in_time_ ORV_GUARDED_BY(model_mutex_) = true;
  std::deque<uint8_t> enable_writes_ ORV_GUARDED_BY(model_mutex_);
};

}  // namespace orv
