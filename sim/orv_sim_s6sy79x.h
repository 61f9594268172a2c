// A simulated S6SY79X touch controller on SPI, framing its transfers itself (full duplex; what it
// clocks out while a frame clocks in is zeros). A frame is {0xAA, n (u16 big-endian), m (u16
// big-endian), n payload bytes, the low 8 bits of the sum of the bytes before it}, zero-padded to
// a multiple of 4; m = 0 is a command, m > 0 a command whose m-byte answer the next transfer
// (one that does not start with 0xAA) reads as {0xAA, m (u16), the command, 0, 0, 0, the m bytes,
// the low 8 bits of the sum of the bytes before it}. A frame with a wrong length or sum does
// nothing and leaves no answer. It holds:
//   - its chip id (0x52: 0xAC 0x37 0x90 by default), boot status (0x55), system setting (0xD7, 2
//     bytes; a first byte of 5 or 6 says it needs no reset) and charger mode (0x32, read; 0x32
//     <mode> sets it);
//   - the software reset 0x12, which empties its event stack, leaves its power mode, gestures and
//     state management and queues the ready event {0x1C, 0, ...};
//   - state management 0x8E 0x01, the power mode 0xE4 0x01 (1: low-power gesture scan; read by
//     0xE4 with an answer), the gesture configuration 0x39 <bits> (bit 0 single tap, bit 2 long
//     press), sensing off 0x11, the tap and long-press parameters (0xEA..0xED, 0xB6..0xB8), each
//     command recorded;
//   - an event stack read by 0x60 (8 bytes; e7's low 6 bits: the events still pending after it,
//     zeros when empty) and emptied by 0x62; a gesture's coordinates and sizes read by 0x63 (5
//     bytes) once its event was read;
//   - a watchdog event, after which the controller has reset itself (no power mode, no gestures).
// Queuing an event asserts the chip's line. On the boards, as it enters its gesture scan with the
// single tap enabled it holds a tap already (its line low from before, so no edge comes): the read
// after the driver's enable finds it.
// Faults: a stack that never empties, answers with a wrong sync byte or sum, a power mode that
// never reads 1, the base's transfer faults (a fault aimed at a register hits the frames whose
// command is that register).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, set-up and read-back from the test.
class OrvSimS6sy79x : public OrvSimRegChip {
 public:
  using Event = std::array<uint8_t, 8>;
  using Frame = std::vector<uint8_t>;

  static constexpr size_t kStackDepth = 32;
  static constexpr Event kReadyEvent = {0x1C, 0x00};
  static constexpr Event kWatchdogEvent = {0x08, 0x00, 0x20};

  // A gesture as the controller reports it: its event index (13 long press, 14 single tap) with
  // its position and sizes from the coordinates.
  struct Gesture {
    uint8_t index;
    uint16_t x;
    uint16_t y;
    uint8_t size_a;
    uint8_t size_b;
  };
  static constexpr Gesture kBoardTapReport = {14, 540, 1800, 9, 11};
  // A packed long press at (564, 1234).
  static constexpr Event kBoardLongPressEvent = {0x1D, 0x6B, 0x01, 0x34, 0x24, 0xD2};

  OrvSimS6sy79x();

  // ---- Set-up ----
  void SetChipId(uint8_t a, uint8_t b, uint8_t c) ORV_EXCLUDES(mutex_);
  void SetSystemSetting(uint8_t first, uint8_t second) ORV_EXCLUDES(mutex_);
  void SetChargerMode(uint8_t mode) ORV_EXCLUDES(mutex_);
  // The next `times` answers start with `sync` in place of 0xAA.
  void SetBadSync(uint32_t times, uint8_t sync = 0x55) ORV_EXCLUDES(mutex_);
  // The next `times` answers carry a sum that is one off.
  void SetBadSum(uint32_t times) ORV_EXCLUDES(mutex_);
  // Every event read answers `event`, with events pending (a stack that never empties); nullopt
  // ends it.
  void SetStuckEvent(std::optional<Event> event) ORV_EXCLUDES(mutex_);
  // The power mode reads 0 whatever was written.
  void SetPowerModeStuck(bool stuck) ORV_EXCLUDES(mutex_);
  // With a gesture: it is pending (silently) each time the gesture scan is entered with the single
  // tap enabled.
  void SetTapOnScan(std::optional<Gesture> gesture) ORV_EXCLUDES(mutex_);

  // ---- Events ----
  // Queues `event` (its e7 is set to what is pending as it is read) and asserts the line (unless
  // not `assert_line`: an event that waits for the next one's edge).
  void QueueEvent(const Event& event, bool assert_line = true) ORV_EXCLUDES(mutex_);
  void QueueGesture(const Gesture& gesture, bool assert_line = true) ORV_EXCLUDES(mutex_);
  // The watchdog resets the controller and queues its event.
  void Watchdog() ORV_EXCLUDES(mutex_);
  // The boards' gestures: the tap and the packed long press.
  enum BoardGesture { kBoardTap, kBoardLongPress };
  void QueueGesture(BoardGesture gesture) ORV_EXCLUDES(mutex_);

  // ---- Read back by the test ----
  // Every command frame's payload (those without an answer), in order.
  std::vector<Frame> Commands() ORV_EXCLUDES(mutex_);
  // The first byte of every frame that asked for an answer, in order.
  std::vector<uint8_t> Reads() ORV_EXCLUDES(mutex_);
  int resets() ORV_EXCLUDES(mutex_);
  uint8_t power_mode() ORV_EXCLUDES(mutex_);
  uint8_t gesture_config() ORV_EXCLUDES(mutex_);
  bool state_managed() ORV_EXCLUDES(mutex_);
  size_t pending() ORV_EXCLUDES(mutex_);
  // Event reads that found the stack empty: a pass over the stack ends with one.
  int idle_reads() ORV_EXCLUDES(mutex_);
  int bad_frames() ORV_EXCLUDES(mutex_);

  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(mutex_);

 private:
  void FrameLocked(const uint8_t* tx, size_t len) ORV_REQUIRES(mutex_);
  void CommandLocked(const uint8_t* cmd, size_t n) ORV_REQUIRES(mutex_);
  void AnswerLocked(uint8_t cmd, uint32_t m) ORV_REQUIRES(mutex_);
  void ResetLocked() ORV_REQUIRES(mutex_);
  void PushGestureLocked(const Gesture& gesture) ORV_REQUIRES(mutex_);
  Event PopLocked() ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  uint8_t chip_id_[3] ORV_GUARDED_BY(mutex_) = {0xAC, 0x37, 0x90};
  uint8_t system_setting_[2] ORV_GUARDED_BY(mutex_) = {};
  uint8_t charger_mode_ ORV_GUARDED_BY(mutex_) = 0;
  uint8_t boot_status_ ORV_GUARDED_BY(mutex_) = 0x20;
  uint8_t power_mode_ ORV_GUARDED_BY(mutex_) = 0;
  bool power_mode_stuck_ ORV_GUARDED_BY(mutex_) = false;
  uint8_t gesture_config_ ORV_GUARDED_BY(mutex_) = 0;
  bool state_managed_ ORV_GUARDED_BY(mutex_) = false;
  uint32_t bad_sync_ ORV_GUARDED_BY(mutex_) = 0;
  uint8_t bad_sync_byte_ ORV_GUARDED_BY(mutex_) = 0x55;
  uint32_t bad_sum_ ORV_GUARDED_BY(mutex_) = 0;
  std::optional<Event> stuck_ ORV_GUARDED_BY(mutex_);
  std::optional<Gesture> tap_on_scan_ ORV_GUARDED_BY(mutex_);
  // Each event with the coordinates that come with it.
  struct Entry {
    Event event;
    std::array<uint8_t, 5> coordinates;
  };
  std::deque<Entry> stack_ ORV_GUARDED_BY(mutex_);
  std::array<uint8_t, 5> coordinates_ ORV_GUARDED_BY(mutex_) = {};
  // The answer the next read transfer gets (empty: none).
  std::vector<uint8_t> answer_ ORV_GUARDED_BY(mutex_);
  std::vector<Frame> commands_ ORV_GUARDED_BY(mutex_);
  std::vector<uint8_t> reads_ ORV_GUARDED_BY(mutex_);
  int resets_ ORV_GUARDED_BY(mutex_) = 0;
  int bad_frames_ ORV_GUARDED_BY(mutex_) = 0;
  int idle_reads_ ORV_GUARDED_BY(mutex_) = 0;
};

}  // namespace orv
