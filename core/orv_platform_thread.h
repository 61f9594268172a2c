// The platform thread manager's state shared with the rest of the runtime. Declared here, below
// the workers and pools that use it; the Android platform layer defines it (platform/android/).
#pragma once

#include "core/orv_err.h"
#include "core/orv_mutex.h"

namespace orv {

class OrvThread;

// Any thread.
class OrvPlatformThreadMgr {
 public:
  // Nothing to set up or take down: the critical-section mutex has static lifetime.
  static OrvErr Init() { return kOrvErrNone; }
  static void Deinit() {}
  // The listed thread object of the calling thread (no reference taken); kOrvErrNotFound when not
  // found.
  static OrvErr GetCurrentThread(OrvThread** out);

  // The process-wide critical-section mutex: guards every worker queue and idle flag, the
  // work-item pool's free list, the memory pools' free lists and the published pavo server.
  // Held only for a few pointer operations, never while a handler runs. It lives as long as the
  // process, so pools and workers may use it before the thread manager starts and after it stops.
  static constinit OrvMutex crit_mutex_;
};

}  // namespace orv
