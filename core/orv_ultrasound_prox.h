// Types shared between the ultrasound proximity receiver of the platform and its users.
#pragma once

#include <cstdint>

namespace orv {

// The record a receiver session delivers.
struct OrvUltrasoundProxEvent;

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

}  // namespace orv
