// A simulated FT3658 touch controller on SPI, framing its transfers itself. A write of n data
// bytes to register R is {R, 0x00, n (u16 big-endian), 0, 0, 0, data}, n + 7 bytes (the first 4
// alone without data); a read of n bytes is {R, 0xA0, n, zeros}, n + 9 bytes, answered with the
// data from byte 7 on and their CRC-16 (initial 0xFFFF, reflected polynomial 0x8408, no final xor)
// behind them, low byte first. Byte 3 of every answer is the status (0: accepted).
//
// Registers: 0xA5 the power mode (a write of 0x03 sleeps, and it then reads 3 for a settable time
// before it reads 0 again), 0xCF the gesture configuration (bit 0 the single tap, bit 1 the long
// press), 0xD0 the gesture mode (after a write of 1 it reads 1 after a settable number of reads,
// or never), 0xE1 to 0xE3 the parameter blocks (each kept as last written), 0xE5 the 14-byte
// gesture report (queuing one asserts the chip's line). On the boards, once in the gesture mode it
// taps, and 100 ms later presses long, each where the gesture configuration enables it (Tick, from
// the board's scene). Faults: the base's transfer faults (FailTransferAfter, SetSilent), status
// bits 7 and 5 (refused transfers, which change nothing), and a bad or byte-swapped CRC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_touch.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test,
// Tick from the board's scene.
class OrvSimFt3658 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegPowerMode = 0xA5;
  static constexpr uint8_t kRegGestureConfig = 0xCF;
  static constexpr uint8_t kRegGestureMode = 0xD0;
  static constexpr uint8_t kRegLongPress = 0xE1;
  static constexpr uint8_t kRegLongPressExt = 0xE2;
  static constexpr uint8_t kRegSingleTap = 0xE3;
  static constexpr uint8_t kRegReport = 0xE5;
  static constexpr uint8_t kDeepSleep = 0x03;

  static constexpr uint8_t kIdTap = 0x25;
  static constexpr uint8_t kIdLongPress = 0x26;

  using Report = std::array<uint8_t, 14>;
  // A gesture as the report holds it: x and y 12 bits each.
  struct Gesture {
    uint8_t id;
    uint16_t x;
    uint16_t y;
    uint8_t size6;
    uint8_t size7;
    uint8_t orientation;
  };
  static Report ReportOf(const Gesture& gesture);
  // The boards' gestures: x 0x123, y 0x234, sizes 10 and 11, orientation 5.
  static constexpr Gesture kBoardTap = {kIdTap, 0x123, 0x234, 0x0A, 0x0B, 0x05};
  static constexpr Gesture kBoardLongPress = {kIdLongPress, 0x123, 0x234, 0x0A, 0x0B, 0x05};

  // The CRC of a read's data, as the chip sends it.
  static uint16_t Crc(const uint8_t* data, size_t len);

  struct Write {
    uint8_t reg;
    std::vector<uint8_t> data;
  };

  // ---- Set-up ----
  // After a deep-sleep write the power mode reads 3 for `ns` on the boot clock (negative: for
  // ever).
  void SetWakeAfterNs(int64_t ns) ORV_EXCLUDES(mutex_);
  // After a write of 1 the gesture mode reads 0 this many times before it reads 1 (negative:
  // never).
  void SetGestureModeReads(int reads) ORV_EXCLUDES(mutex_);
  // The next `times` transfers answer `status` and change nothing.
  void FailStatus(uint8_t status, uint32_t times) ORV_EXCLUDES(mutex_);
  // The next `times` reads carry a CRC one off, or their CRC high byte first.
  void CorruptCrc(uint32_t times) ORV_EXCLUDES(mutex_);
  void SwapCrc(uint32_t times) ORV_EXCLUDES(mutex_);

  // ---- Gestures ----
  // The report, with the line asserted.
  void QueueReport(const Report& report) ORV_EXCLUDES(mutex_);
  void QueueGesture(const Gesture& gesture) { QueueReport(ReportOf(gesture)); }
  // The board's scene: the tap and the long press as they fall due in the gesture mode.
  void Tick(uint64_t now_ns) ORV_EXCLUDES(mutex_);

  // ---- Inspection ----
  // Every accepted write, in order.
  std::vector<Write> Writes() ORV_EXCLUDES(mutex_);
  // The data last written to `reg` (empty before any).
  std::vector<uint8_t> written(uint8_t reg) ORV_EXCLUDES(mutex_);
  bool asleep() ORV_EXCLUDES(mutex_);
  // When it was last put to sleep, on the boot clock (0 before).
  uint64_t slept_ns() ORV_EXCLUDES(mutex_);
  bool gesture_mode() ORV_EXCLUDES(mutex_);
  int reads_of(uint8_t reg) ORV_EXCLUDES(mutex_);
  int bad_frames() ORV_EXCLUDES(mutex_);

  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(mutex_);

 private:
  void WriteLocked(uint8_t reg, const uint8_t* data, size_t n) ORV_REQUIRES(mutex_);
  uint8_t ReadByteLocked(uint8_t reg, size_t index) ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  std::map<uint8_t, std::vector<uint8_t>> written_ ORV_GUARDED_BY(mutex_);
  std::vector<Write> writes_ ORV_GUARDED_BY(mutex_);
  std::map<uint8_t, int> reads_ ORV_GUARDED_BY(mutex_);
  Report report_ ORV_GUARDED_BY(mutex_) = {};
  bool asleep_ ORV_GUARDED_BY(mutex_) = false;
  uint64_t slept_ns_ ORV_GUARDED_BY(mutex_) = 0;
  int64_t wake_after_ns_ ORV_GUARDED_BY(mutex_) = 0;
  // The gesture mode: asked for, the reads still to answer 0, entered.
  bool mode_asked_ ORV_GUARDED_BY(mutex_) = false;
  int mode_reads_left_ ORV_GUARDED_BY(mutex_) = 0;
  int mode_reads_ ORV_GUARDED_BY(mutex_) = 0;
  bool gesture_mode_ ORV_GUARDED_BY(mutex_) = false;
  uint8_t fail_status_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t fail_status_times_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t corrupt_crc_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t swap_crc_ ORV_GUARDED_BY(mutex_) = 0;
  int bad_frames_ ORV_GUARDED_BY(mutex_) = 0;
  OrvSimGestureScript script_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
