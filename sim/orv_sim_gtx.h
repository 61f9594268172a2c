// A simulated GTX touch controller (the GT9895 is the same chip) on SPI, framing its transfers
// itself: a byte memory over 32-bit addresses, written by frames 0xF0, address (big-endian), 1 to
// 8 data bytes, and read by frames 0xF1, address, three 0xFF, with the data clocked out from byte
// 8 on (1 to 4 bytes). It holds:
//   - the IC-information block at 0x10070 (length, version, five counted lists of at most 8 values,
//     the 114-byte address block naming the command mailbox at offset 0, the gesture-parameter
//     buffer at 18 and the gesture event at 44, and a trailing 16-bit sum), which a test may replace
//     by a short, corrupt or over-counted one;
//   - the command mailbox: a write of {state 0, acknowledgement 0, length, code, data, sum} starts a
//     command; reads of its two status bytes {state, acknowledgement} answer 0x04 for a bad sum, or
//     the acknowledgement (0x80) after a number of reads and then the state (0 for a number of reads,
//     then done 0x80/0xE0 or failed 0xE3/0x03/0xE1), as the test scripts it, or never. A command
//     takes effect once it reports done: 0xA6 {0xFF, disable byte} enters the gesture scan (3, or 4
//     when asked) and records the disable byte, 0xA7 leaves it (scan 2), 0xC4 {1} sleeps (scan 5)
//     and {0} wakes (scan 2), 0xC8, 0x05 and 0x06 start editing, flush and stop editing the
//     parameter buffer, whose flushed 20-byte (single tap) and 34-byte (long press) blocks it keeps;
//   - the scan mode at 0x10219 (it may be frozen so that no command changes it);
//   - the 20-byte gesture event: flags 0x2_ at byte 0, the gesture code at 4, the header sum of
//     bytes 0-5 at 6, x at 8, y at 10, contact sizes in tenths at 15 and 17, the orientation at 19
//     (little-endian), cleared by a write of 0x00; queuing one asserts the chip's interrupt line.
// On the boards, once in its gesture scan it taps, and 100 ms later presses long, each where the
// disable byte enabled it (Tick, from the board's scene). Faults: the base's transfer faults
// (FailTransferAfter, SetSilent) and a failing address (FailAddress).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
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
class OrvSimGtx : public OrvSimRegChip {
 public:
  static constexpr uint32_t kIcInfoAddr = 0x10070;
  static constexpr uint32_t kScanModeAddr = 0x10219;
  // Where this model keeps its mailbox, parameter buffer and event (its IC information says so).
  static constexpr uint32_t kCommandAddr = 0x10174;
  static constexpr uint32_t kParamAddr = 0x10400;
  static constexpr uint32_t kEventAddr = 0x10308;

  static constexpr uint8_t kScanNormal = 2;
  static constexpr uint8_t kScanGesture = 3;
  static constexpr uint8_t kScanDeepSleep = 5;

  static constexpr uint8_t kCodeTap = 0x4C;
  static constexpr uint8_t kCodeLongPress = 0x46;
  static constexpr uint8_t kCodeLongPressAlt = 0x55;

  // The IC-information block a test builds.
  struct IcInfoLayout {
    std::array<uint8_t, 5> counts = {2, 3, 2, 2, 1};
    uint32_t command_addr = kCommandAddr;
    uint32_t param_addr = kParamAddr;
    uint32_t event_addr = kEventAddr;
    // Cut to this many bytes (length field and sum rewritten to match); 0: whole.
    uint16_t cut_to = 0;
    bool bad_sum = false;
  };
  static std::vector<uint8_t> IcInfoBlock(const IcInfoLayout& layout);

  // How the mailbox answers one command write.
  struct Mailbox {
    // Status reads answering acknowledgement 0 before `ack` (-1: `ack` never comes).
    int ack_after = 1;
    uint8_t ack = 0x80;
    // Status reads after the acknowledgement answering state 0 before `state`.
    int state_after = 1;
    uint8_t state = 0x80;
  };

  // A gesture as the event holds it.
  struct Gesture {
    uint8_t code;
    uint16_t x;
    uint16_t y;
    uint16_t size15;  // tenths
    uint16_t size17;  // tenths
    int8_t orientation;
  };
  // The boards' gestures.
  static constexpr Gesture kBoardTap = {kCodeTap, 540, 1650, 40, 35, 0};
  static constexpr Gesture kBoardLongPress = {kCodeLongPress, 520, 1700, 120, 85, 15};

  // A command as written.
  struct Command {
    uint8_t code;
    std::vector<uint8_t> data;
    bool sum_ok;
  };

  OrvSimGtx();

  // ---- Set-up ----
  void SetIcInfo(const std::vector<uint8_t>& block) ORV_EXCLUDES(mutex_);
  // How every later command answers, unless one was queued for it.
  void SetMailbox(const Mailbox& mailbox) ORV_EXCLUDES(mutex_);
  // How the next command writes answer, one each.
  void QueueMailbox(const Mailbox& mailbox) ORV_EXCLUDES(mutex_);
  // The gesture scan 0xA6 enters: 3 or 4.
  void SetGestureScanMode(uint8_t mode) ORV_EXCLUDES(mutex_);
  void SetScanMode(uint8_t mode) ORV_EXCLUDES(mutex_);
  // No command changes the scan mode.
  void FreezeScanMode(bool frozen) ORV_EXCLUDES(mutex_);
  // The next `times` transfers touching `addr` fail with `err`.
  void FailAddress(uint32_t addr, uint32_t times, OrvErr err) ORV_EXCLUDES(mutex_);

  // ---- Gestures ----
  // Puts the event at kEventAddr and asserts the line.
  void QueueGesture(const Gesture& gesture) ORV_EXCLUDES(mutex_);
  void QueueRawEvent(const std::array<uint8_t, 20>& raw) ORV_EXCLUDES(mutex_);
  // The board's scene: the tap and the long press as they fall due in the gesture scan.
  void Tick(uint64_t now_ns) ORV_EXCLUDES(mutex_);

  // ---- Inspection ----
  uint8_t scan_mode() ORV_EXCLUDES(mutex_);
  std::vector<Command> Commands() ORV_EXCLUDES(mutex_);
  // The disable byte of the last 0xA6 that took effect (0 before any).
  uint8_t disable_byte() ORV_EXCLUDES(mutex_);
  // The last 20- and 34-byte blocks flushed with a sound sum (empty before any), and how many
  // blocks were flushed in all.
  std::vector<uint8_t> tap_block() ORV_EXCLUDES(mutex_);
  std::vector<uint8_t> long_press_block() ORV_EXCLUDES(mutex_);
  int flushed_blocks() ORV_EXCLUDES(mutex_);
  // The event's bytes as the driver would read them now.
  std::array<uint8_t, 20> event() ORV_EXCLUDES(mutex_);
  int event_clears() ORV_EXCLUDES(mutex_);
  // Frames of neither form, or out of their sizes.
  int bad_frames() ORV_EXCLUDES(mutex_);

  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(mutex_);

 private:
  struct AddressFault {
    uint32_t addr;
    uint32_t times;
    OrvErr err;
  };

  void WriteLocked(uint32_t addr, const uint8_t* data, size_t len) ORV_REQUIRES(mutex_);
  uint8_t ReadLocked(uint32_t addr) ORV_REQUIRES(mutex_);
  void StartCommandLocked(const uint8_t* mailbox, size_t len) ORV_REQUIRES(mutex_);
  void TakeEffectLocked() ORV_REQUIRES(mutex_);
  void SetScanLocked(uint8_t mode) ORV_REQUIRES(mutex_);
  void PutEventLocked(const std::array<uint8_t, 20>& raw) ORV_REQUIRES(mutex_);
  OrvErr AddressFaultLocked(uint32_t addr, size_t len) ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  std::map<uint32_t, uint8_t> memory_ ORV_GUARDED_BY(mutex_);
  Mailbox default_mailbox_ ORV_GUARDED_BY(mutex_);
  std::deque<Mailbox> queued_mailboxes_ ORV_GUARDED_BY(mutex_);
  // The command in the mailbox.
  bool command_live_ ORV_GUARDED_BY(mutex_) = false;
  Command command_ ORV_GUARDED_BY(mutex_);
  Mailbox mailbox_ ORV_GUARDED_BY(mutex_);
  int status_reads_ ORV_GUARDED_BY(mutex_) = 0;
  bool command_done_ ORV_GUARDED_BY(mutex_) = false;
  std::vector<Command> commands_ ORV_GUARDED_BY(mutex_);
  uint8_t scan_mode_ ORV_GUARDED_BY(mutex_) = kScanNormal;
  uint8_t gesture_scan_mode_ ORV_GUARDED_BY(mutex_) = kScanGesture;
  bool scan_frozen_ ORV_GUARDED_BY(mutex_) = false;
  uint8_t disable_byte_ ORV_GUARDED_BY(mutex_) = 0;
  bool editing_ ORV_GUARDED_BY(mutex_) = false;
  std::vector<uint8_t> tap_block_ ORV_GUARDED_BY(mutex_);
  std::vector<uint8_t> long_press_block_ ORV_GUARDED_BY(mutex_);
  int flushed_blocks_ ORV_GUARDED_BY(mutex_) = 0;
  int event_clears_ ORV_GUARDED_BY(mutex_) = 0;
  int bad_frames_ ORV_GUARDED_BY(mutex_) = 0;
  std::vector<AddressFault> address_faults_ ORV_GUARDED_BY(mutex_);
  OrvSimGestureScript script_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
