// What the simulated touch controllers share on the boards. A touch controller sits on the touch
// SPI bus "spi1" with an interrupt line of its own, beside the touch-bus negotiation's two pins
// ("ap2xal", held at 1 so that this side owns the bus, and "xal2ap") and its line; each touch
// driver of a board acknowledges owner changes, so each chip counts itself in "/tbn"
// "device_count". A chip's board file adds itself with one call and touches no other chip's:
//
//   auto* chip = board->Make<OrvSimGtx>();
//   OrvSimAddTouchChip(board, {chip, /*cs_gpio=*/1, /*intr_id=*/41, [chip](uint64_t t) { chip->Tick(t); }});
//
// and its registry script names the same chip select and line. The board's own script sets
// "/tbn" to mode 1 with the pins and the line below.
//
// On the boards the controllers perform the same gestures (OrvSimGestureScript): once in their
// gesture scan, a single tap, and 100 ms later a long press.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/orv_sim_board.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_spi.h"

namespace orv {

inline constexpr char kOrvSimTouchBus[] = "spi1";
inline constexpr char kOrvSimTbnAp2XalPin[] = "ap2xal";
inline constexpr char kOrvSimTbnXal2ApPin[] = "xal2ap";
inline constexpr uint32_t kOrvSimTbnLine = 40;
// How often the board's scene lets the touch controllers play their gestures.
inline constexpr uint64_t kOrvSimTouchTickNs = 10'000'000;

// One touch controller on a board.
struct OrvSimTouchChip {
  OrvSimRegChip* model;
  // On kOrvSimTouchBus.
  int32_t cs_gpio;
  // The chip's interrupt line (its node's "intr_id").
  uint32_t intr_id;
  // Called with the boot clock's time every kOrvSimTouchTickNs (null: none).
  std::function<void(uint64_t now_ns)> tick;
  OrvSimSpiFraming framing = {};
};

// From a chip's install function: the chip, its line and its scene, the negotiation's pins and
// line (once per board), and one more acknowledging driver in "/tbn" "device_count".
void OrvSimAddTouchChip(OrvSimBoard* board, const OrvSimTouchChip& chip);

// When a simulated touch controller performs the boards' gestures: from each entry into its
// gesture scan, a single tap kTapAfterNs later and a long press kLongPressAfterNs after the tap,
// each once. Not locked: its model's lock guards it.
class OrvSimGestureScript {
 public:
  static constexpr uint64_t kTapAfterNs = 50'000'000;
  static constexpr uint64_t kLongPressAfterNs = 100'000'000;
  enum Gesture : uint32_t { kTap = 1, kLongPress = 2 };

  // The gesture scan was entered (again) at `now_ns`: the gestures start over.
  void Enter(uint64_t now_ns) {
    entered_ns_ = now_ns;
    played_ = 0;
    active_ = true;
  }
  // Left: no more gestures until the next entry.
  void Leave() { active_ = false; }
  // The gestures that fell due by `now_ns` and were not played yet (Gesture bits).
  uint32_t Due(uint64_t now_ns) {
    if (!active_) {
      return 0;
    }
    uint32_t due = 0;
    if (now_ns >= entered_ns_ + kTapAfterNs) {
      due |= kTap;
    }
    if (now_ns >= entered_ns_ + kTapAfterNs + kLongPressAfterNs) {
      due |= kLongPress;
    }
    due &= ~played_;
    played_ |= due;
    return due;
  }

 private:
  bool active_ = false;
  uint64_t entered_ns_ = 0;
  uint32_t played_ = 0;
};

}  // namespace orv
