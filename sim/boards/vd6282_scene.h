// What the vd6282 of the example board measures, for its board entry and for the tests that check
// what a client decodes: bright indoor light that drifts slowly, 15 % either side, and the 100 Hz
// ripple of the lamp on the flicker channel, captured at 8000 samples a second.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "sim/orv_sim_vd6282.h"

namespace orv::vd6282_scene {

constexpr uint32_t kPcmRateHz = 8000;
constexpr uint32_t kFlickerHz = 100;
// A drift of 200 steps (of 50 ms on the board: 10 s) up and down.
constexpr uint32_t kDriftSteps = 200;

// The lamp's ripple at sample k of a capture, a quarter of the 24-bit range: 80 samples a period.
inline int32_t Ripple(uint64_t k) {
  const double phase = 2.0 * M_PI * static_cast<double>(k % (kPcmRateHz / kFlickerHz)) * kFlickerHz / kPcmRateHz;
  return static_cast<int32_t>(std::lround(std::sin(phase) * (1 << 21)));
}

// The light of step `n`, in counts per millisecond at a gain of 1: red, green, blue, second
// clear, infrared, first clear. The brightest channel fills about half its range at the chip's
// first exposure (80 ms) and gain (1x), so the automatic control changes only gains; the flicker
// channel (first clear) stays below its full scale at that gain.
inline std::array<double, OrvSimVd6282::kChannels> Light(uint64_t n) {
  const uint32_t k = static_cast<uint32_t>(n % kDriftSteps);
  const double level = 0.85 + 0.3 * (k <= kDriftSteps / 2 ? k : kDriftSteps - k) / (kDriftSteps / 2.0);
  return {30000 * level, 45000 * level, 25000 * level, 72000 * level, 12000 * level, 52000 * level};
}

}  // namespace orv::vd6282_scene
