// A condition queue's met state decided under its owner's mutex and brought to the queue after
// that mutex is released. Setting a condition queue runs the waiters that have no worker on the
// calling thread, and they may come straight back to the owner, so the queue is never set with
// the owner's mutex held. Decisions are numbered: a thread that has just applied a decision that
// a newer one overtook applies the newer one too, so the queue always ends at the latest decision
// whatever order the threads apply them in.
#pragma once

#include <cstdint>

#include "core/orv_condition_queue.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Any thread: Update and met with the owner's mutex held, Apply without it.
class OrvConditionLatch {
 public:
  // Hysteresis on a level: unmet once the level reaches `high`, met again once it is back at
  // `low` or below. True when the decision changed; the caller then calls Apply after unlocking.
  bool Update(OrvMutex& owner, uint64_t level, uint64_t high, uint64_t low) ORV_REQUIRES(owner) {
    bool met = level >= high ? false : (level <= low ? true : met_);
    if (met == met_) {
      return false;
    }
    met_ = met;
    ++decision_;
    return true;
  }
  bool met(OrvMutex& owner) const ORV_REQUIRES(owner) { return met_; }

  void Apply(OrvMutex& owner, OrvConditionQueue* queue) ORV_EXCLUDES(owner) {
    uint64_t seen;
    bool met;
    {
      OrvLockGuard lock(owner);
      seen = decision_;
      met = met_;
    }
    for (;;) {
      if (queue != nullptr) {
        queue->SetConditionMet(met);
      }
      OrvLockGuard lock(owner);
      if (decision_ == seen) {
        return;
      }
      seen = decision_;
      met = met_;
    }
  }

 private:
  // Both guarded by the owner's mutex, which is named at each call.
  bool met_ = true;
  uint64_t decision_ = 0;
};

}  // namespace orv
