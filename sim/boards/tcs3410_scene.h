// What the tcs3410 of the simulated boards measures, for its board entry and for the tests that
// check what a client decodes: warm light (some 60 lux and 3000 K with the light board's
// coefficients) that drifts by a fifth over 40 rounds, and a flicker
// waveform of 100 Hz mains flicker (72 samples a period at 7200 Hz) around 2048 with a phase of
// its own in each capture, with spikes that take three and four groups of compressed1 to encode.
// Its faults, for a test that asks them: every 16th capture ends with a broken end marker (the
// driver discards it) and every 8th of the others saturates.
#pragma once

#include <cmath>
#include <cstdint>

#include "sim/orv_sim_tcs3410.h"

namespace orv::tcs3410_scene {

inline OrvSimTcs3410::Light Light(uint64_t round) {
  const double drift = 1.0 + 0.2 * std::sin(static_cast<double>(round % 40) * (2.0 * M_PI / 40.0));
  return {static_cast<uint32_t>(10000 * drift), static_cast<uint32_t>(4000 * drift),
          static_cast<uint32_t>(6000 * drift), static_cast<uint32_t>(1800 * drift)};
}

inline int32_t Waveform(uint64_t capture, uint32_t k) {
  const double phase = static_cast<double>(k % 72) * (2.0 * M_PI / 72.0) + static_cast<double>(capture % 12) * 0.5;
  int32_t value = 2048 + static_cast<int32_t>(std::lround(1000.0 * std::sin(phase)));
  if (k % 29 == 7) {
    value += 300000;  // three groups up, three down
  }
  if (k % 31 == 11) {
    value += 5000000;  // four groups up, four down
  }
  return value;
}

inline OrvSimTcs3410::CaptureEnd Faults(uint64_t capture) {
  return {capture % 16 == 15, capture % 8 == 3};
}

}  // namespace orv::tcs3410_scene
