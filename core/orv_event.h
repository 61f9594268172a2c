// Publish-subscribe events: a publisher owns an event type and dispatches events on it; a
// listener either runs its callback on the dispatching thread (direct) or posts it as a work item
// to a worker that the subscriber names, holding a reference on the event until it has run.
#pragma once

#include <atomic>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"

namespace orv {

class OrvEventType;
class OrvWorker;

// Base of every event; subclasses add their payload.
// Any thread: its publisher fills it before the dispatch, and listeners only read it.
class OrvEvent : public OrvRefCounted {
 public:
  OrvEvent() = default;
  // The event type the event was last dispatched on.
  OrvEventType* type() const { return type_.load(std::memory_order_relaxed); }

 private:
  friend class OrvEventType;
  std::atomic<OrvEventType*> type_{nullptr};
};

using OrvEventFn = void (*)(void* ctx, OrvEvent* event);

// A direct listener: its callback runs on the dispatching thread with the event type's mutex
// held, so it must be short and must not add, remove or dispatch on the same type. Owned by
// whoever added it until OrvEventType::RemoveListener deletes it.
// Only its event type calls it, from the dispatching thread.
class OrvEventListener : public OrvBase, private OrvListLinks<OrvEventListener> {
 public:
  OrvEventListener() = default;
  OrvEventListener(const OrvEventListener&) = delete;
  OrvEventListener& operator=(const OrvEventListener&) = delete;
  virtual ~OrvEventListener();
  virtual void Dispatch(OrvEvent* event);

 protected:
  friend class OrvEventType;
  friend class OrvListLinks<OrvEventListener>;
  refcount::reffed_ptr<OrvEventType> type_;
  // Links, linked flag, callback and context are guarded by the mutex of the type in `type_`.
  OrvEventFn fn_ = nullptr;
  void* ctx_ = nullptr;
};

// Posts each call to its worker; every posted call holds its own reference on the event.
// Only its event type calls it; the callback runs on the worker.
class OrvEventWorkerListener : public OrvEventListener {
 public:
  explicit OrvEventWorkerListener(OrvWorker* worker);
  ~OrvEventWorkerListener() override;
  void Dispatch(OrvEvent* event) override;
  static void InvokeEventWorkHandler(void* data);

 protected:
  refcount::reffed_ptr<OrvWorker> worker_;
};

// As the worker listener, with a reference-counted context: the listener keeps a plain pointer
// (the subscriber keeps the context alive while the listener exists) and each posted call holds
// its own reference on it.
// Called as the worker listener is.
class OrvEventWorkerRcCtxListener : public OrvEventWorkerListener {
 public:
  OrvEventWorkerRcCtxListener(OrvWorker* worker, OrvRefCounted* ctx);
  ~OrvEventWorkerRcCtxListener() override;
  void Dispatch(OrvEvent* event) override;
  static void InvokeEventWorkHandler(void* data);

 private:
  OrvRefCounted* rc_ctx_;
};

// Any thread; a direct listener must not call it for its own type.
class OrvEventType : public OrvRefCounted {
 public:
  // A new type with count 1 and no listener, or null when there is no memory.
  static OrvEventType* Create(OrvHeapEnum heap);

  // A direct listener, created on the heap that holds this type.
  OrvErr AddListener(OrvEventFn fn, void* ctx, OrvEventListener** out) ORV_EXCLUDES(mutex_);
  // Links a listener object the caller provides (one that is not linked anywhere).
  void AddListener(OrvEventListener* listener, OrvEventFn fn, void* ctx) ORV_EXCLUDES(mutex_);
  // A worker listener; with a null worker the direct form.
  OrvErr AddListener(OrvWorker* worker, OrvEventFn fn, void* ctx, OrvEventListener** out) ORV_EXCLUDES(mutex_);
  // As above with a reference-counted context; the callback receives the object's address.
  OrvErr AddListenerRcCtx(OrvWorker* worker, OrvEventFn fn, OrvRefCounted* ctx, OrvEventListener** out)
      ORV_EXCLUDES(mutex_);
  // Unlinks the listener (waiting for a dispatch in progress) and deletes it. Calls a worker
  // listener has already posted still run.
  void RemoveListener(OrvEventListener* listener) ORV_EXCLUDES(mutex_);
  // Calls every listener, newest first. The caller keeps its own reference on the event.
  void Dispatch(OrvEvent* event) ORV_EXCLUDES(mutex_);

 private:
  OrvEventType() = default;
  OrvErr AddNew(OrvEventListener* listener, OrvEventFn fn, void* ctx, OrvEventListener** out) ORV_EXCLUDES(mutex_);
  void Link(OrvEventListener* listener, OrvEventFn fn, void* ctx) ORV_REQUIRES(mutex_);

  OrvMutex mutex_;
  OrvEventListener* head_ ORV_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace orv
