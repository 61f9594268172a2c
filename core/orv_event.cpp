#include "core/orv_event.h"

#include "core/orv_log.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv {
namespace {

// One posted call of a worker listener.
class EventWorkData : public OrvWorkData {
 public:
  EventWorkData(OrvEventFn fn, void* ctx, OrvEvent* event) : fn_(fn), ctx_(ctx), event_(event) {}
  void Clone(OrvWorkData* dst) const override { new (dst) EventWorkData(*this); }
  void Invoke() {
    OrvExitLowPowerFor(fn_, nullptr);
    fn_(ctx_, event_.get());
  }

 private:
  EventWorkData(const EventWorkData&) = default;
  OrvEventFn fn_;
  void* ctx_;
  refcount::reffed_ptr<OrvEvent> event_;
};

// One posted call of a listener with a reference-counted context.
class RcCtxEventWorkData : public OrvWorkData {
 public:
  RcCtxEventWorkData(OrvEventFn fn, refcount::reffed_ptr<OrvRefCounted> ctx, OrvEvent* event)
      : fn_(fn), ctx_(std::move(ctx)), event_(event) {}
  // The event reference goes before the context's.
  ~RcCtxEventWorkData() override { event_ = nullptr; }
  void Clone(OrvWorkData* dst) const override { new (dst) RcCtxEventWorkData(*this); }
  void Invoke() {
    OrvExitLowPowerFor(fn_, nullptr);
    fn_(ctx_.get(), event_.get());
  }

 private:
  RcCtxEventWorkData(const RcCtxEventWorkData&) = default;
  OrvEventFn fn_;
  refcount::reffed_ptr<OrvRefCounted> ctx_;
  refcount::reffed_ptr<OrvEvent> event_;
};

static_assert(sizeof(EventWorkData) <= kOrvWorkDataSize);
static_assert(sizeof(RcCtxEventWorkData) <= kOrvWorkDataSize);

// A failed post (no work item, or a stopped worker) is not reported further: the listener
// misses the event, and only the log tells.
void LogMissedPost(OrvErr err) {
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to post an event to a listener's worker with error %u; the listener misses it.", err);
  }
}

}  // namespace

OrvEventListener::~OrvEventListener() = default;

void OrvEventListener::Dispatch(OrvEvent* event) {
  OrvExitLowPowerFor(fn_, nullptr);
  fn_(ctx_, event);
}

OrvEventWorkerListener::OrvEventWorkerListener(OrvWorker* worker) : worker_(worker) {}

// The worker goes before the event type.
OrvEventWorkerListener::~OrvEventWorkerListener() { worker_ = nullptr; }

void OrvEventWorkerListener::Dispatch(OrvEvent* event) {
  EventWorkData data(fn_, ctx_, event);
  LogMissedPost(worker_->Enqueue(InvokeEventWorkHandler, &data, sizeof(data)));
}

void OrvEventWorkerListener::InvokeEventWorkHandler(void* data) { static_cast<EventWorkData*>(data)->Invoke(); }

OrvEventWorkerRcCtxListener::OrvEventWorkerRcCtxListener(OrvWorker* worker, OrvRefCounted* ctx)
    : OrvEventWorkerListener(worker), rc_ctx_(ctx) {}

OrvEventWorkerRcCtxListener::~OrvEventWorkerRcCtxListener() = default;

void OrvEventWorkerRcCtxListener::Dispatch(OrvEvent* event) {
  // A context already on its way out (its last reference dropped, its listener not yet
  // removed) gets no more calls.
  if (!rc_ctx_->TryAddRef()) {
    return;
  }
  RcCtxEventWorkData data(fn_, refcount::reffed_ptr<OrvRefCounted>(rc_ctx_, refcount::kAdoptRef), event);
  LogMissedPost(worker_->Enqueue(InvokeEventWorkHandler, &data, sizeof(data)));
}

void OrvEventWorkerRcCtxListener::InvokeEventWorkHandler(void* data) {
  static_cast<RcCtxEventWorkData*>(data)->Invoke();
}

OrvEventType* OrvEventType::Create(OrvHeapEnum heap) { return new (heap) OrvEventType(); }

void OrvEventType::Link(OrvEventListener* listener, OrvEventFn fn, void* ctx) {
  listener->fn_ = fn;
  listener->ctx_ = ctx;
  listener->LinkAtHead(&head_);
}

OrvErr OrvEventType::AddNew(OrvEventListener* listener, OrvEventFn fn, void* ctx, OrvEventListener** out) {
  if (listener == nullptr) {
    ORV_LOGE("Failed to create ORV event listener.");
    return kOrvErrNoMem;
  }
  listener->type_.reset(this);
  {
    OrvLockGuard lock(mutex_);
    Link(listener, fn, ctx);
  }
  *out = listener;
  return kOrvErrNone;
}

OrvErr OrvEventType::AddListener(OrvEventFn fn, void* ctx, OrvEventListener** out) {
  return AddNew(new (GetOrvHeap(this)) OrvEventListener(), fn, ctx, out);
}

void OrvEventType::AddListener(OrvEventListener* listener, OrvEventFn fn, void* ctx) {
  if (listener->linked()) {
    ORV_LOGE("Event listener is already linked.");
    return;
  }
  listener->type_.reset(this);
  OrvLockGuard lock(mutex_);
  Link(listener, fn, ctx);
}

OrvErr OrvEventType::AddListener(OrvWorker* worker, OrvEventFn fn, void* ctx, OrvEventListener** out) {
  if (worker == nullptr) {
    return AddListener(fn, ctx, out);
  }
  return AddNew(new (GetOrvHeap(this)) OrvEventWorkerListener(worker), fn, ctx, out);
}

OrvErr OrvEventType::AddListenerRcCtx(OrvWorker* worker, OrvEventFn fn, OrvRefCounted* ctx, OrvEventListener** out) {
  if (worker == nullptr) {
    return AddListener(fn, ctx, out);
  }
  return AddNew(new (GetOrvHeap(this)) OrvEventWorkerRcCtxListener(worker, ctx), fn, ctx, out);
}

void OrvEventType::RemoveListener(OrvEventListener* listener) {
  if (listener == nullptr) {
    return;
  }
  {
    OrvLockGuard lock(mutex_);
    if (listener->linked()) {
      listener->Unlink(&head_);
    }
  }
  // Drops the listener's reference on this type last, outside the mutex.
  delete listener;
}

void OrvEventType::Dispatch(OrvEvent* event) {
  if (GetOrvHeap(this) != kOrvHeapLowPower) {
    OrvPowerMgr::ExitLowPowerMemoryMode(this);
  }
  if (event == nullptr) {
    ORV_LOGE("Empty event passed into Dispatch().");
    return;
  }
  event->type_.store(this, std::memory_order_relaxed);
  OrvLockGuard lock(mutex_);
  for (OrvEventListener* l = head_; l != nullptr; l = l->next_) {
    if (GetOrvHeap(l) != kOrvHeapLowPower) {
      OrvPowerMgr::ExitLowPowerMemoryMode(l);
    }
    l->Dispatch(event);
  }
}

}  // namespace orv
