// A simulated FST2 touch controller, or its FTM5 variant, on SPI, framing its transfers itself
// (full duplex: the reply clocks out while the frame clocks in). It holds:
//   - its chip id, answered in bytes 6-7 of the frame 0xFB 0x20 + 6 bytes ('6' 'R' for the FST2,
//     '6' '9' for the FTM5);
//   - an event FIFO of 8-byte events, read by the FST2 through the register read 0xB1 0x00 0x60
//     + 9 bytes (the event from byte 4), by the FTM5 through 0x87 0x00 + 8 bytes (from byte 2);
//     an empty FIFO reads 0x00;
//   - commands, each recorded whole and answered with its echo event 0x43 0x01 + its leading
//     bytes (or, as the test sets, none): the system reset (0xFA 0x20 0x00 0x00 0x24, then 0x80
//     for the FST2 and 0x81 for the FTM5) empties the FIFO, leaves the scan and queues the ready
//     event 0x03 in place of an echo. The FST2's are 0xB2 0x00 <command>: 0x10 0x02 enters the
//     low-power gesture scan and 0x10 0x01 turns sensing off, 0x18 0x00 0x00 0x00 G enables the
//     gestures (G 0x04: the single tap), 0x30 0x40 + 12 bytes sets the single-tap parameters; the
//     echo repeats the two bytes after 0xB2 0x00. The FTM5's: 0xA0 0x01 enters the scan (echo
//     0xA0 0x01), 0xA0 0x00 0x00 leaves it (no echo), 0xA2 0x03 + a 32-bit little-endian mask
//     (echo 0xA2 0x03), 0xC0 0x02 <block> + 12 bytes for the single-tap (2) and long-press (4, 5,
//     6) parameters (echo 0xC0 0x02 <block>);
//   - for the FTM5, the coordinate buffer at kCoordAddr, read by 0xA7 <address high> <address low>
//     <dummy> + 4 x count bytes (from byte 4: count 12-bit y values, then count x values, each
//     {low 8 bits, high 4 bits}), and the orientation byte, loaded by 0xA4 0x06 0xC3 and read by
//     0xA7 0x00 0x3D 0x00 0x00 (byte 4).
// Queuing an event that is not an echo asserts the chip's line. On the boards, once in its scan,
// it taps (FST2: id 26 with its position; FTM5: id 24 with the position in its buffer, where its
// mask holds the tap), and 100 ms later presses long (id 25; FTM5: packed, where its mask holds it).
// Faults: a FIFO that never empties, missing echoes, the base's transfer faults.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_touch.h"

namespace orv {

// Any thread: the bus side from the driver's threads, set-up and inspection from the test, Tick
// from the board's scene.
class OrvSimFst2 : public OrvSimRegChip {
 public:
  enum class Variant { kFst2, kFtm5 };
  using Event = std::array<uint8_t, 8>;
  using Frame = std::vector<uint8_t>;

  static constexpr size_t kFifoDepth = 32;
  static constexpr uint16_t kCoordAddr = 0x0210;
  static constexpr uint16_t kOrientationAddr = 0x003D;
  static constexpr size_t kMaxPoints = 32;

  // The boards' gestures.
  static constexpr Event kFst2BoardTap = {0x53, 0x02, 26, 0x02, 0x01, 0x72, 0x06, 0x00};  // (258, 1650)
  static constexpr Event kFst2BoardLongPress = {0x53, 0x02, 25, 0, 0, 0, 0, 0};
  // x 564, y 81, sizes 112 and 944.
  static constexpr Event kFtm5BoardLongPress = {0x53, 0x02, 0xD9, 0x34, 0x12, 0x05, 0xC7, 0x80};

  explicit OrvSimFst2(Variant variant = Variant::kFst2);

  // ---- Set-up ----
  void SetChipId(uint8_t first, uint8_t second) ORV_EXCLUDES(mutex_);
  // false: commands take effect but queue no echo (the reset no ready event).
  void SetEchoes(bool echoes) ORV_EXCLUDES(mutex_);
  // Every event read answers `event` (a FIFO that never empties); nullopt ends it.
  void SetStuckEvent(std::optional<Event> event) ORV_EXCLUDES(mutex_);
  // The FTM5's coordinate buffer: {x, y} points (the last one is the gesture's).
  void SetPoints(const std::vector<std::pair<uint16_t, uint16_t>>& points) ORV_EXCLUDES(mutex_);
  void SetOrientation(int8_t orientation) ORV_EXCLUDES(mutex_);

  // ---- Events ----
  // Queues `event` and asserts the line.
  void QueueEvent(const Event& event) ORV_EXCLUDES(mutex_);
  // The boards' gesture of the variant (the FTM5's tap with its points).
  enum BoardGesture { kBoardTap, kBoardLongPress };
  void QueueGesture(BoardGesture gesture) ORV_EXCLUDES(mutex_);
  // An FTM5 tap (id 24) whose event names the coordinate buffer with `count` points.
  static Event Ftm5Tap(uint8_t count) {
    return {0x53, 0x02, 24, static_cast<uint8_t>(kCoordAddr), static_cast<uint8_t>(kCoordAddr >> 8), count, 0, 0};
  }
  void Tick(uint64_t now_ns) ORV_EXCLUDES(mutex_);

  // ---- Inspection ----
  // Every command frame, in order (reads and the chip id frame are not commands).
  std::vector<Frame> Commands() ORV_EXCLUDES(mutex_);
  bool scanning() ORV_EXCLUDES(mutex_);
  int resets() ORV_EXCLUDES(mutex_);
  size_t pending() ORV_EXCLUDES(mutex_);
  // Frames the chip does not know.
  int bad_frames() ORV_EXCLUDES(mutex_);

  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(mutex_);

 private:
  void CommandLocked(const uint8_t* tx, size_t len) ORV_REQUIRES(mutex_);
  void EchoLocked(const uint8_t* bytes, size_t count) ORV_REQUIRES(mutex_);
  void PushLocked(const Event& event) ORV_REQUIRES(mutex_);
  Event BoardGestureLocked(BoardGesture gesture) ORV_REQUIRES(mutex_);
  Event PopLocked() ORV_REQUIRES(mutex_);
  void ReadCoordinatesLocked(const uint8_t* tx, uint8_t* rx, size_t len) ORV_REQUIRES(mutex_);

  const Variant variant_;
  // Guards everything below.
  OrvMutex mutex_;
  uint8_t chip_id_[2] ORV_GUARDED_BY(mutex_);
  bool echoes_ ORV_GUARDED_BY(mutex_) = true;
  std::optional<Event> stuck_ ORV_GUARDED_BY(mutex_);
  std::deque<Event> fifo_ ORV_GUARDED_BY(mutex_);
  std::vector<Frame> commands_ ORV_GUARDED_BY(mutex_);
  bool scanning_ ORV_GUARDED_BY(mutex_) = false;
  bool tap_enabled_ ORV_GUARDED_BY(mutex_) = false;
  bool long_press_enabled_ ORV_GUARDED_BY(mutex_) = false;
  int resets_ ORV_GUARDED_BY(mutex_) = 0;
  int bad_frames_ ORV_GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<uint16_t, uint16_t>> points_ ORV_GUARDED_BY(mutex_);
  int8_t orientation_ ORV_GUARDED_BY(mutex_) = 0;
  bool orientation_loaded_ ORV_GUARDED_BY(mutex_) = false;
  OrvSimGestureScript script_ ORV_GUARDED_BY(mutex_);
};

// The FTM5 variant as a type of its own.
class OrvSimFtm5 : public OrvSimFst2 {
 public:
  OrvSimFtm5() : OrvSimFst2(Variant::kFtm5) {}
};

}  // namespace orv
