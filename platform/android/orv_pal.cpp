/*
 * Life-cycle hooks that do little beyond logging: the bus controllers and the performance vote go
 * to the compat layer, whose integer results become OrvErr values.
 */
#include "platform/android/orv_pal.h"

#include "compat/orv_compat.h"
#include "core/orv_log.h"

namespace orv {

OrvErr OrvPal::PreOrvInit() { return kOrvErrNone; }

OrvErr OrvPal::Init() {
  ORV_LOGD("Initializing Android ORV PAL.");
  return kOrvErrNone;
}

void OrvPal::Deinit() { ORV_LOGD("Deinitializing Android ORV PAL."); }

OrvErr OrvPal::InitializePlatformControllers() { return OrvErrFromWire(compat::InstallPlatformControllers()); }

// The requested value is not used; compat alone supplies the answer.
OrvErr OrvPal::SetMips(uint32_t) { return OrvErrFromWire(compat::MipsVoteResult()); }

void OrvPal::DeinitializePlatformControllers() { compat::RemovePlatformControllers(); }

void OrvPal::PostOrvDeinit() {}

}  // namespace orv
