// The field a magnetometer of a simulated board measures: the earth's, 30 uT horizontal and 40 uT
// down, as the phone turns slowly about z.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace orv {

// The field in uT after `step` of `steps_per_turn` steps of one turn.
inline std::array<float, 3> OrvSimTurningEarthField(uint64_t step, uint64_t steps_per_turn) {
  const double heading =
      static_cast<double>(step % steps_per_turn) * (2.0 * M_PI / static_cast<double>(steps_per_turn));
  return {static_cast<float>(30.0 * std::cos(heading)), static_cast<float>(30.0 * std::sin(heading)), -40.0f};
}

}  // namespace orv
