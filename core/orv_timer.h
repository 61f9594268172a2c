// One-shot and periodic timers. A callback runs as a work item on the worker the caller names,
// or on the timer's notification thread when no worker is named. Cancelling suppresses every
// callback whose work item has not started.
//
// The callbacks of every timer without a worker run on one notification thread, one after the
// other: such a callback must be short and must never block, or it delays every other timer of
// the process. A component that polls a device names that device's worker.
#pragma once

#include <cstdint>

#include "core/orv_clock.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_time.h"
#include "core/orv_worker.h"

namespace orv {

// Any thread.
class OrvTimer : public OrvRefCounted {
 public:
  enum Type : uint32_t { kOneShot = 0, kPeriodic = 1 };
  using Fn = void (*)(void* ctx);

  // The platform factory: a timer with every field empty.
  static OrvErr CreateTimer(refcount::reffed_ptr<OrvTimer>* out, OrvHeapEnum heap);
  // Arms `*timer` (cancelling what it did before) or, when it is empty, a new timer stored there.
  // On failure the timer is cancelled and `*timer` cleared.
  static OrvErr AddTimer(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, void* ctx,
                         refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap);
  // As AddTimer; the timer also holds a reference on `ctx` until it is cancelled or re-armed.
  static OrvErr AddTimerRcCtx(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, OrvRefCounted* ctx,
                              refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap);

  ~OrvTimer() override;
  // Clears worker, callback and context; expiries already queued then call nothing.
  virtual void Cancel() ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  // Re-arms with a new delay (0 keeps the stored one); worker and callback stay as they are.
  virtual OrvErr Restart(unsigned long ns) = 0;
  virtual OrvErr Restart(const OrvChrono& delay) = 0;
  virtual OrvErr Start() = 0;

  // What an expiry does: posts the callback to the worker, or calls it here without one.
  void InvokeCallback() ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  class InvokeCallbackWorkData;
  static void InvokeCallbackWorkHandler(InvokeCallbackWorkData* expiry);

  OrvChrono delay() ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  Type type() ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);

 protected:
  OrvTimer() = default;
  // The delay in nanoseconds, taken from the ticks (and stored back) when the nanoseconds are 0.
  uint64_t DelayNs() ORV_REQUIRES(OrvTimeMgr::timer_mutex_);

  OrvChrono delay_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_);
  Type type_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = kOneShot;

 private:
  static OrvErr Arm(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, void* ctx, OrvRefCounted* rc_ctx,
                    refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap);

  refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_);
  Fn fn_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = nullptr;
  void* ctx_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = nullptr;
  refcount::reffed_ptr<OrvRefCounted> rc_ctx_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_);
  // Advanced by every Cancel: an expiry queued before it finds a different arming and does nothing.
  uint64_t arming_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;
};

}  // namespace orv
