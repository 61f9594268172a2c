#include "platform/android/orv_pal.h"

#include "core/orv_log.h"

namespace orv {

OrvErr OrvPal::PreOrvInit() { return kOrvErrNone; }

OrvErr OrvPal::Init() {
  ORV_LOGD("Initializing Android ORV PAL.");
  return kOrvErrNone;
}

void OrvPal::Deinit() { ORV_LOGD("Deinitializing Android ORV PAL."); }

OrvErr OrvPal::InitializePlatformControllers() { return kOrvErrNone; }

void OrvPal::DeinitializePlatformControllers() {}

void OrvPal::PostOrvDeinit() {}

}  // namespace orv
