// The parts of the TMD3733 device its units share (the core, the ambient light, the proximity, its
// calibrations, the display synchronisation and the registry listeners live in units of their
// own): the driver's constants and its byte and threshold helpers. Included only by the device's
// own units.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orv::tmd3733 {

inline constexpr uint8_t kIntEnableAll = 0x1E;
inline constexpr uint8_t kOptionsDelayMode = 0x80;
inline constexpr uint8_t kOptionsAutoOffset = 0x10;
inline constexpr uint8_t kStartGainCode = 7;
inline constexpr uint64_t kDisplayOffItimeNs = 25'000'000;
inline constexpr int64_t kAdjustBaseNs = 181'750;
inline constexpr int64_t kFrame120HzNs = 8'333'333;
inline constexpr float kStartVcselMa = 10.0f;
inline constexpr const char* kSensorChildren[] = {"als", "prox"};

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }

inline bool Named(const char* name, const char* want) { return std::strcmp(name, want) == 0; }

// A threshold computed in floating point, as the 16-bit register takes it.
inline uint16_t ClampThreshold(double value) {
  if (!(value > 0.0)) {
    return 0;
  }
  return static_cast<uint16_t>(std::min(std::trunc(value), 65535.0));
}

}  // namespace orv::tmd3733
