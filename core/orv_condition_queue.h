// A flow-control gate: it holds waiters in FIFO order and, while its condition is met, calls them
// back one at a time. A waiter bound to a worker holds the queue back until its callback has run
// there.
#pragma once

#include <atomic>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"

namespace orv {

class OrvWorker;

// Any thread.
class OrvConditionQueue : public OrvRefCounted {
 public:
  // Owned and extended by its user. It is in at most one queue at a time.
  // Made on any thread; its callback runs on its worker, or on the notifying thread without
  // one.
  class Waiter : public OrvRefCounted, private OrvListLinks<Waiter> {
   public:
    using Callback = void (*)(Waiter* waiter);
    // Without a worker the callback runs on the notifying thread.
    explicit Waiter(Callback callback, OrvWorker* worker = nullptr);
    ~Waiter() override;
    // Whether it is queued in some queue.
    bool queued() const { return queue_.load(std::memory_order_relaxed) != nullptr; }
    OrvWorker* worker() const { return worker_.get(); }

   private:
    friend class OrvConditionQueue;
    friend class OrvListLinks<Waiter>;
    // Links are guarded by the mutex of the queue in `queue_`; `queue_` changes to or from a
    // queue only under that queue's mutex.
    std::atomic<OrvConditionQueue*> queue_{nullptr};
    Callback callback_;
    refcount::reffed_ptr<OrvWorker> worker_;
  };

  static OrvErr Create(OrvHeapEnum heap, refcount::reffed_ptr<OrvConditionQueue>* out);
  ~OrvConditionQueue() override;
  OrvErr Init() { return kOrvErrNone; }

  void SetConditionMet(bool met) ORV_EXCLUDES(mutex_);
  // Takes no lock: producers look at it for every item they send.
  bool IsConditionMet() const { return met_seen_.load(std::memory_order_acquire); }
  // Queues the waiter (taking a reference) unless it is queued already, then hands out.
  void Enqueue(Waiter* waiter) ORV_EXCLUDES(mutex_);
  // Unqueues a waiter that is still queued here; nothing for one already handed out.
  void Remove(Waiter* waiter) ORV_EXCLUDES(mutex_);
  // Takes the head waiter with the queue's reference; null when empty.
  void Dequeue(refcount::reffed_ptr<Waiter>* out) ORV_EXCLUDES(mutex_);
  // Hands waiters out while the condition is met and no callback is in flight. At most one
  // thread hands out at a time; a thread that finds another one at it leaves the work to it, and
  // that one looks at the queue again under the mutex before it stops, so no change is missed.
  void NotifyWaiters() ORV_EXCLUDES(mutex_);

 private:
  class NotifyWorkData;

  OrvConditionQueue() = default;
  // Takes over the queue's reference on the waiter.
  void NotifyWaiter(Waiter* waiter) ORV_EXCLUDES(mutex_);
  static void NotifyWaiterWorkHandler(void* data);
  void NotificationEnded() ORV_EXCLUDES(mutex_);
  void Unlink(Waiter* waiter) ORV_REQUIRES(mutex_);

  OrvMutex mutex_;
  Waiter* head_ ORV_GUARDED_BY(mutex_) = nullptr;
  Waiter* tail_ ORV_GUARDED_BY(mutex_) = nullptr;
  bool met_ ORV_GUARDED_BY(mutex_) = false;
  // met_ for readers without the mutex; written with it.
  std::atomic<bool> met_seen_{false};
  bool notifying_ ORV_GUARDED_BY(mutex_) = false;
  // A waiter's callback has been posted to its worker and has not finished.
  bool in_flight_ ORV_GUARDED_BY(mutex_) = false;
  // The one posted notification; it belongs to whoever set `in_flight_` until it is cleared.
  OrvWork notify_item_{};
};

}  // namespace orv
