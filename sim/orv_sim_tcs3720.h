// A simulated TCS3720 ambient-light chip on I2C: its 3-byte ID at 0x91, ENABLE at 0x80 (bit 0
// power, bit 1 ALS engine, bit 6 trigger mode; every write kept in order), the ALS thresholds
// (0x84, 4 bytes), PERS (0x8C), the gains (0x95-0x96), the configuration registers and the
// integration window (ASP1 at 0xE2, ATIME at 0xE6) as storage, STATUS_3 at 0xA2 (bit 0: ALS data
// came, cleared by writing back what was read) and the FIFO: 0xF0 holds the entries waiting, 0xF1
// clears it with 0x04 and reads bit 1 empty and bit 0 full, and a read of 0xF8-0xFF takes one
// entry (blue, green, red, clear: 16-bit little-endian words with 2 fraction bits; an empty FIFO
// reads zeros).
//
// Entries come two ways. A test pushes them (each push is one interrupt). And while the ALS
// engine runs the chip measures the light the test or the board sets, one entry per ATIME window
// ((ATIME + 1) x 2,778,833 ns) in time: a word is the light's counts per ms at gain code 10 times
// the integration time (ASP1 when set, else ATIME) times 2^(gain - 10), 4 per count, at most
// 0xFFFF. Those entries are made when the chip is read or ticked (Tick). An entry raises STATUS_3
// and, with the ALS interrupt enabled (0xDD bit 4), the interrupt line: always while APERS is 0,
// and with APERS set only when its clear word lies outside the thresholds. Trigger mode and the
// start delay change nothing here: the chip measures back to back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or the board.
class OrvSimTcs3720 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegThresholds = 0x84;
  static constexpr uint8_t kRegPers = 0x8C;
  static constexpr uint8_t kRegId = 0x91;
  static constexpr uint8_t kRegCfg1 = 0x94;
  static constexpr uint8_t kRegGains = 0x95;
  static constexpr uint8_t kRegStatus = 0xA0;
  static constexpr uint8_t kRegStatus3 = 0xA2;
  static constexpr uint8_t kRegPwmCfg = 0xB0;
  static constexpr uint8_t kRegAutoZero = 0xD6;
  static constexpr uint8_t kRegIntEnable = 0xDD;
  static constexpr uint8_t kRegStartDelay = 0xE0;
  static constexpr uint8_t kRegAsp1 = 0xE2;
  static constexpr uint8_t kRegAsp2 = 0xE4;
  static constexpr uint8_t kRegAtime = 0xE6;
  static constexpr uint8_t kRegFifoStatus1 = 0xF0;
  static constexpr uint8_t kRegFifoControl = 0xF1;
  static constexpr uint8_t kRegFifoData = 0xF8;
  static constexpr size_t kFifoEntries = 32;
  static constexpr uint64_t kAtimeStepNs = 2'778'833;
  static constexpr double kUnitNs = 1356.852;

  // One FIFO entry's words.
  struct Entry {
    uint16_t blue;
    uint16_t green;
    uint16_t red;
    uint16_t clear;
  };
  // Counts per ms at gain code 10.
  struct Light {
    double clear;
    double red;
    double green;
    double blue;
  };

  // `id`: the three ID bytes (a foreign chip answers others).
  explicit OrvSimTcs3720(std::array<uint8_t, 3> id = {0x01, 0x82, 0x0B});

  // Entries the chip measured, as one interrupt.
  void Push(const std::vector<Entry>& entries) ORV_EXCLUDES(model_mutex_);
  // False: the chip measures nothing by itself, only what is pushed (on at first).
  void MeasureInTime(bool on) ORV_EXCLUDES(model_mutex_);
  void SetLight(const Light& light) ORV_EXCLUDES(model_mutex_);
  // Makes the entries measured by now.
  void Tick() ORV_EXCLUDES(model_mutex_);

  // Every value written to ENABLE, oldest first (the newest kMaxLog).
  std::vector<uint8_t> EnableWrites() ORV_EXCLUDES(model_mutex_);
  size_t FifoCount() ORV_EXCLUDES(model_mutex_);
  // Entries lost to a full FIFO.
  uint64_t Overflowed() ORV_EXCLUDES(model_mutex_);
  // The entries measured in time so far.
  uint64_t Measured() ORV_EXCLUDES(model_mutex_);
  // The gain code of a channel as last written (0 clear, 1 red, 2 green, 3 blue).
  uint8_t GainCode(size_t channel) ORV_EXCLUDES(model_mutex_);
  // The value a word of `light` reads at `gain` over `integration_ns`.
  static uint16_t Word(double per_ms, uint8_t gain, uint64_t integration_ns);

 private:
  // Kept by the write hooks, so that the time-driven part needs no register read.
  struct Config {
    uint8_t enable = 0;
    uint8_t thresholds[4] = {};
    uint8_t pers = 0;
    uint8_t gains[2] = {};
    uint8_t int_enable = 0;
    uint8_t asp1[2] = {};
    uint8_t atime = 0;
  };

  // Adds the entries and says whether they interrupt.
  bool AddLocked(const std::vector<Entry>& entries) ORV_REQUIRES(model_mutex_);
  // Makes the entries measured by `now_ns`; whether they interrupt.
  bool MeasureLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void RestartLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  bool InterruptsLocked(const Entry& e) const ORV_REQUIRES(model_mutex_);
  uint64_t IntegrationNsLocked() const ORV_REQUIRES(model_mutex_);
  // The line, after the model's lock is let go.
  void Raise(bool interrupt);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  Config config_ ORV_GUARDED_BY(model_mutex_);
  Light light_ ORV_GUARDED_BY(model_mutex_) = {100, 40, 50, 30};
  OrvSimSampleClock clock_ ORV_GUARDED_BY(model_mutex_);
  uint64_t measured_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool in_time_ ORV_GUARDED_BY(model_mutex_) = true;
  std::deque<Entry> fifo_ ORV_GUARDED_BY(model_mutex_);
  uint64_t overflowed_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool data_ ORV_GUARDED_BY(model_mutex_) = false;
  std::deque<uint8_t> enable_writes_ ORV_GUARDED_BY(model_mutex_);
};

}  // namespace orv
