// The managers a client process brings up to reach the framework on the co-processor: statistics,
// memory pools, flatbuffers, threads, work, preconditions, time and transports. They are shared
// by the whole process, so each user (every client API object) holds them through one Init that
// it matches with one Deinit; the last Deinit takes them down.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Any thread; Init and Deinit are serialised.
class OrvClientMgr {
 public:
  // The first user brings the managers up in order, stopping at the first error, after which
  // everything is taken down again and the error returned. A later user only counts itself
  // ("ORV client services already initialized.").
  static OrvErr Init() ORV_EXCLUDES(mutex_);
  // Drops one user; the last one (or a call without any user) takes the managers down in reverse
  // order. Each manager tolerates having never started. kOrvErrNone.
  static OrvErr Deinit() ORV_EXCLUDES(mutex_);

  // Whether the managers are up.
  static bool initialized() ORV_EXCLUDES(mutex_);

 private:
  static void TearDownLocked() ORV_REQUIRES(mutex_);

  // Guards the flag and the count of users, and serialises bringing the managers up and down.
  static constinit OrvMutex mutex_;
  static bool initialized_ ORV_GUARDED_BY(mutex_);
  static uint32_t users_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
