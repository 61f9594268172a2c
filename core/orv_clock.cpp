#include "core/orv_clock.h"

namespace orv {

OrvChrono OrvChrono::Now() { return OrvChrono::FromNs(OrvGetCurrentTimeNs()); }

uint64_t OrvChrono::Ns() {
  if (ns_ == 0) {
    ns_ = OrvTicksToNs(ticks_);
  }
  return ns_;
}

uint64_t OrvChrono::Ticks() {
  if (ticks_ == 0) {
    ticks_ = OrvNsToTicks(ns_);
  }
  return ticks_;
}

}  // namespace orv
