// A simulated S3908 touch controller on SPI, framing its transfers itself. A transfer with any
// byte set is a command {id, payload length (u16 little-endian), payload of at most 3 bytes}; a
// receive-only transfer (nothing but zeros sent) reads its message queue: a header {0xA5, code,
// payload length (u16 little-endian)} clocked in as 4 or 8 bytes (the rest 0), then the payload in
// reads of min(rest, 14) + 2 bytes, each 2 junk bytes (0x5A) before its chunk. An empty queue
// answers code 0x00 (nothing to report).
//
// Commands: 0x23 {id} answers 0x01 with the entry's u16 (2 bytes, or as many as a test sets); 0x24
// {id, u16} sets an entry, recorded in order, and answers 0x01 (or 0x03 for an entry a test makes
// it refuse): 0x09 = 1 turns the low-power gesture mode on, 0xFE the wake-up gestures (bit 0 the
// single tap, bit 1 the long press); 0x2C enters deep sleep and 0x2D leaves it, each taking effect
// with its 0x01 after a settable delay (or never). The scan-mode entry 0xF2 reads 4 in deep sleep, 3
// in the gesture mode and 0 otherwise, unless a test sets it. Reports: a gesture (code 0x11: id 6
// tap or 11 long press, x, y little-endian, two u8 contact sizes, an i8 orientation) or the
// identify report a reset sends (code 0x10, 15 bytes or more); queuing one asserts the chip's
// line. On the boards, once the wake-up gestures are set in the gesture mode it taps, and 100 ms
// later presses long, each where the wake-up gestures enable it (Tick, from the board's scene).
// Faults: the base's transfer faults (FailTransferAfter, SetSilent), a queue that never empties,
// oversized payloads, refused entries, and deep-sleep commands that are never confirmed.
#pragma once

#include <cstddef>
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
class OrvSimS3908 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kMarker = 0xA5;
  static constexpr uint8_t kCodeNothing = 0x00;
  static constexpr uint8_t kCodeDone = 0x01;
  static constexpr uint8_t kCodeRefused = 0x03;
  static constexpr uint8_t kCodeIdentify = 0x10;
  static constexpr uint8_t kCodeGesture = 0x11;
  // What an endless queue keeps answering.
  static constexpr uint8_t kCodeChatter = 0x33;

  static constexpr uint8_t kCmdGetConfig = 0x23;
  static constexpr uint8_t kCmdSetConfig = 0x24;
  static constexpr uint8_t kCmdSleep = 0x2C;
  static constexpr uint8_t kCmdWake = 0x2D;

  static constexpr uint8_t kConfigGestureMode = 0x09;
  static constexpr uint8_t kConfigScan = 0xF2;
  static constexpr uint8_t kConfigWakeGestures = 0xFE;

  static constexpr uint8_t kJunk = 0x5A;

  // A gesture report as its payload holds it.
  struct Gesture {
    uint8_t id;  // 6 single tap, 11 long press
    uint16_t x;
    uint16_t y;
    uint8_t size5;
    uint8_t size6;
    int8_t orientation;
  };
  static constexpr uint8_t kIdTap = 6;
  static constexpr uint8_t kIdLongPress = 11;
  // The boards' gestures.
  static constexpr Gesture kBoardTap = {kIdTap, 540, 1650, 4, 3, -2};
  static constexpr Gesture kBoardLongPress = {kIdLongPress, 520, 1700, 12, 8, 15};

  struct Command {
    uint8_t id;
    std::vector<uint8_t> payload;
  };
  struct Config {
    uint8_t id;
    uint16_t value;
  };

  // ---- Set-up ----
  // The value 0x23 answers for entry `id`; for 0xF2 it holds the scan value from now on.
  void SetConfigValue(uint8_t id, uint16_t value) ORV_EXCLUDES(mutex_);
  // The payload size of 0x23's answers (2: the u16 alone).
  void SetAnswerBytes(size_t bytes) ORV_EXCLUDES(mutex_);
  // 0x2C or 0x2D take effect with their 0x01 `delay_ns` after they were written, on the boot clock
  // (negative: never).
  void SetConfirmDelayNs(uint8_t command, int64_t delay_ns) ORV_EXCLUDES(mutex_);
  // The next `times` writes of entry `id` are refused: answered with code 0x03, not set.
  void RefuseConfig(uint8_t id, uint32_t times) ORV_EXCLUDES(mutex_);
  // Every read finds another message (code 0x33), however many are read.
  void SetEndless(bool endless) ORV_EXCLUDES(mutex_);

  // ---- Messages ----
  void QueueMessage(uint8_t code, const std::vector<uint8_t>& payload) ORV_EXCLUDES(mutex_);
  // A gesture report, with the line asserted.
  void QueueGesture(const Gesture& gesture) ORV_EXCLUDES(mutex_);
  // The identify report of a reset (`length` payload bytes), which also leaves the gesture mode
  // and deep sleep, with the line asserted.
  void QueueReset(size_t length = 15) ORV_EXCLUDES(mutex_);
  // The board's scene: the tap and the long press as they fall due in the gesture mode.
  void Tick(uint64_t now_ns) ORV_EXCLUDES(mutex_);

  // ---- Inspection ----
  std::vector<Command> Commands() ORV_EXCLUDES(mutex_);
  // The entries set, in order.
  std::vector<Config> Configs() ORV_EXCLUDES(mutex_);
  uint16_t config(uint8_t id) ORV_EXCLUDES(mutex_);
  bool asleep() ORV_EXCLUDES(mutex_);
  bool gesture_mode() ORV_EXCLUDES(mutex_);
  // Messages waiting to be read (a confirmation not yet due included).
  size_t queued() ORV_EXCLUDES(mutex_);
  // Headers read, and frames of no form or of the wrong size.
  int headers_read() ORV_EXCLUDES(mutex_);
  // Headers read while nothing waited: a reader that drains its queue ends with one.
  int empty_reads() ORV_EXCLUDES(mutex_);
  int bad_frames() ORV_EXCLUDES(mutex_);
  // Payload bytes clocked out, in all.
  uint64_t payload_bytes_read() ORV_EXCLUDES(mutex_);

  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(mutex_);

 private:
  enum class Effect { kNone, kSleep, kWake };
  struct Message {
    uint8_t code;
    std::vector<uint8_t> payload;
    Effect effect = Effect::kNone;
  };

  void CommandLocked(const uint8_t* tx, size_t len) ORV_REQUIRES(mutex_);
  void SetLocked(uint8_t id, uint16_t value) ORV_REQUIRES(mutex_);
  void ReadLocked(uint8_t* rx, size_t len) ORV_REQUIRES(mutex_);
  Message NextLocked() ORV_REQUIRES(mutex_);
  void ApplyLocked(Effect effect) ORV_REQUIRES(mutex_);
  uint16_t ScanLocked() ORV_REQUIRES(mutex_);
  void PushLocked(uint8_t code, std::vector<uint8_t> payload) ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  std::deque<Message> queue_ ORV_GUARDED_BY(mutex_);
  // A deep-sleep command's confirmation, due at `confirm_due_ns_`.
  bool confirm_pending_ ORV_GUARDED_BY(mutex_) = false;
  uint64_t confirm_due_ns_ ORV_GUARDED_BY(mutex_) = 0;
  Effect confirm_effect_ ORV_GUARDED_BY(mutex_) = Effect::kNone;
  // The payload being read, and where.
  std::vector<uint8_t> payload_ ORV_GUARDED_BY(mutex_);
  size_t payload_at_ ORV_GUARDED_BY(mutex_) = 0;
  bool in_payload_ ORV_GUARDED_BY(mutex_) = false;
  std::map<uint8_t, uint16_t> values_ ORV_GUARDED_BY(mutex_);
  std::map<uint8_t, uint32_t> refused_ ORV_GUARDED_BY(mutex_);
  bool scan_set_ ORV_GUARDED_BY(mutex_) = false;
  size_t answer_bytes_ ORV_GUARDED_BY(mutex_) = 2;
  int64_t sleep_delay_ns_ ORV_GUARDED_BY(mutex_) = 0;
  int64_t wake_delay_ns_ ORV_GUARDED_BY(mutex_) = 0;
  bool endless_ ORV_GUARDED_BY(mutex_) = false;
  bool asleep_ ORV_GUARDED_BY(mutex_) = false;
  bool gesture_mode_ ORV_GUARDED_BY(mutex_) = false;
  uint16_t wake_gestures_ ORV_GUARDED_BY(mutex_) = 0;
  std::vector<Command> commands_ ORV_GUARDED_BY(mutex_);
  std::vector<Config> configs_ ORV_GUARDED_BY(mutex_);
  int headers_read_ ORV_GUARDED_BY(mutex_) = 0;
  int empty_reads_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t payload_bytes_read_ ORV_GUARDED_BY(mutex_) = 0;
  int bad_frames_ ORV_GUARDED_BY(mutex_) = 0;
  OrvSimGestureScript script_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
