// Types shared between the ultrasound proximity receiver of the platform and its users.
#pragma once

#include <cstdint>

namespace orv {

// Receiver session mode; a lower value has priority.
enum OrvUltrasoundProxMode : uint32_t {
  kOrvUltrasoundProxModePrimary = 0,
  kOrvUltrasoundProxModeSecondary = 1,
};

// How the device moves, as the receiver is told.
enum OrvUltrasoundProxMotionState : uint32_t {
  kOrvUltrasoundProxMotionStill = 0,
  kOrvUltrasoundProxMotionMoving = 1,
  kOrvUltrasoundProxMotionHeadMotion = 2,
};

// The record a receiver session delivers. What the result values and the counter mean belongs
// to the receiver; -1.0 in every value says "distance not available".
struct OrvUltrasoundProxEvent {
  uint64_t timestamp_ns;
  uint64_t counter;
  float a;
  float b;
  float c[4];
  float d;
  uint32_t mode;  // of the session the event belongs to
};
static_assert(sizeof(OrvUltrasoundProxEvent) == 48, "the receiver's record is 48 bytes");

}  // namespace orv
