// What the TCS3701's units (the device and light, the proximity, the registry) share beyond the
// device's own header: a few byte and error helpers. Only those units include it.
#pragma once

#include <cstdint>

#include "core/orv_err.h"

namespace orv {
namespace tcs3701_internal {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline int Err(OrvErr err) { return static_cast<int>(err); }

}  // namespace tcs3701_internal
}  // namespace orv
