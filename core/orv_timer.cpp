#include "core/orv_timer.h"

#include "core/orv_log.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv {

// One expiry posted to the timer's worker: a reference on the timer and the arming it belongs to.
class OrvTimer::InvokeCallbackWorkData : public OrvWorkData {
 public:
  InvokeCallbackWorkData(OrvTimer* timer, uint64_t arming) : timer_(timer), arming_(arming) {}
  void Clone(OrvWorkData* dst) const override { new (dst) InvokeCallbackWorkData(*this); }

  refcount::reffed_ptr<OrvTimer> timer_;
  uint64_t arming_;

 private:
  InvokeCallbackWorkData(const InvokeCallbackWorkData&) = default;
};

// Drops the reference-counted context, then the worker, outside the mutex.
OrvTimer::~OrvTimer() {
  refcount::reffed_ptr<OrvWorker> worker;
  refcount::reffed_ptr<OrvRefCounted> rc_ctx;
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    worker = std::move(worker_);
    rc_ctx = std::move(rc_ctx_);
  }
}

OrvErr OrvTimer::AddTimer(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, void* ctx,
                          refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap) {
  return Arm(delay, type, worker, fn, ctx, nullptr, timer, heap);
}

OrvErr OrvTimer::AddTimerRcCtx(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, OrvRefCounted* ctx,
                               refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap) {
  return Arm(delay, type, worker, fn, ctx, ctx, timer, heap);
}

OrvErr OrvTimer::Arm(const OrvChrono& delay, Type type, OrvWorker* worker, Fn fn, void* ctx, OrvRefCounted* rc_ctx,
                     refcount::reffed_ptr<OrvTimer>* timer, OrvHeapEnum heap) {
  refcount::reffed_ptr<OrvTimer> t;
  bool existing = static_cast<bool>(*timer);
  if (existing) {
    t = *timer;
    t->Cancel();
  } else {
    OrvErr err = CreateTimer(&t, heap);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  refcount::reffed_ptr<OrvWorker> new_worker(worker);
  refcount::reffed_ptr<OrvRefCounted> new_rc_ctx(rc_ctx);
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    t->delay_ = delay;
    t->type_ = type;
    // Cancel left both empty, so nothing is released under the mutex.
    t->worker_ = std::move(new_worker);
    t->rc_ctx_ = std::move(new_rc_ctx);
    t->fn_ = fn;
    t->ctx_ = ctx;
  }
  if (!existing) {
    *timer = t;
  }
  OrvErr err = t->Start();
  if (err != kOrvErrNone) {
    t->Cancel();
    *timer = nullptr;
  }
  return err;
}

void OrvTimer::Cancel() {
  refcount::reffed_ptr<OrvWorker> worker;
  refcount::reffed_ptr<OrvRefCounted> rc_ctx;
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    worker = std::move(worker_);
    rc_ctx = std::move(rc_ctx_);
    fn_ = nullptr;
    ctx_ = nullptr;
    ++arming_;
  }
  // Dropped outside the mutex: the last reference on a worker stops it, and stopping joins a
  // thread that may be waiting for this mutex.
}

OrvChrono OrvTimer::delay() {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  return delay_;
}

OrvTimer::Type OrvTimer::type() {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  return type_;
}

uint64_t OrvTimer::DelayNs() { return delay_.Ns(); }

void OrvTimer::InvokeCallback() {
  refcount::reffed_ptr<OrvWorker> worker;
  refcount::reffed_ptr<OrvRefCounted> rc_ctx;
  Fn fn;
  void* ctx;
  uint64_t arming;
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    worker = worker_;
    rc_ctx = rc_ctx_;
    fn = fn_;
    ctx = ctx_;
    arming = arming_;
  }
  if (worker) {
    InvokeCallbackWorkData data(this, arming);
    // A failed post (no work item, or a stopped worker) loses this expiry; a periodic timer's
    // next one tries again, a one-shot timer's was its only one.
    OrvErr err = worker->EnqueueClone<&InvokeCallbackWorkHandler>(data);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to post a timer expiry with error %u; the expiry is lost.", err);
    }
    return;
  }
  if (fn != nullptr) {
    fn(ctx);
  }
}

void OrvTimer::InvokeCallbackWorkHandler(InvokeCallbackWorkData* expiry) {
  OrvTimer* timer = expiry->timer_.get();
  refcount::reffed_ptr<OrvRefCounted> rc_ctx;
  Fn fn = nullptr;
  void* ctx = nullptr;
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    if (expiry->arming_ == timer->arming_) {
      fn = timer->fn_;
      ctx = timer->ctx_;
      // Keeps the context alive through the call even if the timer is cancelled meanwhile.
      rc_ctx = timer->rc_ctx_;
    }
  }
  if (fn != nullptr) {
    OrvExitLowPowerFor(fn, ctx);
    fn(ctx);
  }
}

}  // namespace orv
