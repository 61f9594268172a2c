// A simulated SX932X capacitive proximity chip: its identity, the interrupt source (cleared on
// read; the reset condition set by a software reset, the close and far bits by the test), the
// proximity status of each phase, the registers a driver sets (interrupt mask, scan period of
// which the chip keeps the low 5 bits, the phase enables and the run bit, configuration, AFE and
// thresholds), and the data of each of four phases (USE, AVG, DIFF and the two OFFSET bytes) that
// the sensor-select register puts at the data registers. Its interrupt output asserts for a
// close or far event the interrupt mask lets through while the chip runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// As OrvSimRegChip; the set-up and the events from any thread.
class OrvSimSx932x : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegIrqSrc = 0x00;
  static constexpr uint8_t kRegStat0 = 0x01;
  static constexpr uint8_t kRegIrqMsk = 0x05;
  static constexpr uint8_t kRegScanPeriod = 0x10;
  static constexpr uint8_t kRegGnrlCtrl1 = 0x11;
  static constexpr uint8_t kRegSensorSel = 0x60;
  static constexpr uint8_t kRegData = 0x61;  // 0x61..0x68: USE, AVG, DIFF, OFFSET
  static constexpr uint8_t kRegReset = 0x9F;
  static constexpr uint8_t kRegWhoAmI = 0xFA;
  static constexpr uint8_t kId = 0x23;
  static constexpr uint8_t kResetCommand = 0xDE;
  static constexpr uint8_t kIrqReset = 0x80;
  static constexpr uint8_t kIrqClose = 0x40;
  static constexpr uint8_t kIrqFar = 0x20;
  static constexpr uint8_t kCtrl1Resume = 0x20;

  // A phase's data as the data registers show it.
  struct Phase {
    int16_t use = 0;
    int16_t avg = 0;
    int16_t diff = 0;
    uint8_t offset[2] = {};
  };

  // `id` is what the identity register answers (a foreign chip answers another).
  explicit OrvSimSx932x(uint8_t id = kId);

  void SetPhase(uint32_t phase, const Phase& data) ORV_EXCLUDES(data_mutex_);
  // The proximity status: bit n for phase n.
  void SetStatus(uint8_t status) { Poke(kRegStat0, status); }
  // A close or far event (kIrqClose, kIrqFar): latched in the interrupt source and, when the mask
  // lets it through and the chip runs, the interrupt output asserts. Whether it asserted.
  bool Event(uint8_t irq_bits);
  // Whether the chip runs (GNRLCTRL1's run bit), and its phase enables.
  bool Running() { return (Peek(kRegGnrlCtrl1) & kCtrl1Resume) != 0; }
  uint8_t EnabledPhases() { return Peek(kRegGnrlCtrl1) & 0x0F; }

 private:
  // Guards the phases' data, read by the data registers' hooks under the chip's lock.
  OrvMutex data_mutex_;
  std::array<Phase, 4> phases_ ORV_GUARDED_BY(data_mutex_);
  // Events latched since the source was last read.
  std::atomic<uint8_t> events_{0};
  // The registers' values after a reset.
  std::array<uint8_t, 256> defaults_ = {};
};

}  // namespace orv
