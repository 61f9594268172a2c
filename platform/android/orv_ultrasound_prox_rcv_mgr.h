// The ultrasound proximity receiver: runs one session at a time, whose results arrive as
// cb(ctx, event) on the session's worker between StartSession and StopSession(ctx). Android has
// no receiver: every operation succeeds and no event is ever delivered. The Linux build forwards
// to a receiver a test installs (compat::SetUltrasoundRcv), when one is.
#pragma once

#include "core/orv_err.h"
#include "core/orv_ultrasound_prox.h"

namespace orv {

class OrvWorker;

// Any thread.
class OrvUltraSoundProxRcvMgr {
 public:
  static OrvErr Init();
  static void Deinit();
  static OrvErr StartSession(void (*cb)(void*, OrvUltrasoundProxEvent const&), void* ctx, OrvWorker* worker,
                             OrvUltrasoundProxMode mode);
  // Stops the session with that context.
  static OrvErr StopSession(void* ctx);
  static OrvErr SendMotionEvent(OrvUltrasoundProxMotionState state);
};

}  // namespace orv
