#include "core/orv_condition_queue.h"

#include "core/orv_log.h"
#include "core/orv_worker.h"

namespace orv {

// The payload of the posted notification: references on the waiter and on the queue. The
// handler empties it; a worker that discards or refuses it unrun calls Discard, and then the queue
// goes on with the next waiter.
class OrvConditionQueue::NotifyWorkData : public OrvWorkData {
 public:
  NotifyWorkData(Waiter* waiter, OrvConditionQueue* queue) : waiter_(waiter, refcount::kAdoptRef), queue_(queue) {}
  // The notification is posted by the queue only, never cloned.
  void Clone(OrvWorkData* dst) const override { new (dst) NotifyWorkData(*this); }
  // Gone before the queue hears of it: the queue may post the next notification into the same
  // storage, and the last reference on the queue may be the one taken here.
  void Discard() override {
    refcount::reffed_ptr<Waiter> waiter = std::move(waiter_);
    refcount::reffed_ptr<OrvConditionQueue> queue = std::move(queue_);
    this->~NotifyWorkData();
    ORV_LOGW("Condition notification discarded by a stopped worker.");
    queue->NotificationEnded();
  }

  refcount::reffed_ptr<Waiter> waiter_;
  refcount::reffed_ptr<OrvConditionQueue> queue_;

 private:
  NotifyWorkData(const NotifyWorkData&) = default;
};

OrvConditionQueue::Waiter::Waiter(Callback callback, OrvWorker* worker) : callback_(callback), worker_(worker) {}

OrvConditionQueue::Waiter::~Waiter() = default;

OrvErr OrvConditionQueue::Create(OrvHeapEnum heap, refcount::reffed_ptr<OrvConditionQueue>* out) {
  OrvConditionQueue* queue = new (heap) OrvConditionQueue();
  if (queue == nullptr) {
    ORV_LOGE("Failed to create ORV condition queue.");
    return kOrvErrNoMem;
  }
  out->reset(queue, refcount::kAdoptRef);
  return kOrvErrNone;
}

// Drops the references on waiters still queued.
OrvConditionQueue::~OrvConditionQueue() {
  for (;;) {
    refcount::reffed_ptr<Waiter> waiter;
    Dequeue(&waiter);
    if (!waiter) {
      return;
    }
  }
}

void OrvConditionQueue::Unlink(Waiter* waiter) {
  waiter->Unlink(&head_, &tail_);
  waiter->queue_.store(nullptr, std::memory_order_relaxed);
}

void OrvConditionQueue::SetConditionMet(bool met) {
  {
    OrvLockGuard lock(mutex_);
    met_ = met;
    met_seen_.store(met, std::memory_order_release);
  }
  NotifyWaiters();
}

void OrvConditionQueue::Enqueue(Waiter* waiter) {
  {
    OrvLockGuard lock(mutex_);
    OrvConditionQueue* expected = nullptr;
    if (!waiter->queue_.compare_exchange_strong(expected, this, std::memory_order_relaxed)) {
      if (expected != this) {
        ORV_LOGE("Condition queue waiter is queued in another queue.");
        return;
      }
    } else {
      waiter->AddRef();
      waiter->LinkAtTail(&head_, &tail_);
    }
  }
  NotifyWaiters();
}

void OrvConditionQueue::Remove(Waiter* waiter) {
  {
    OrvLockGuard lock(mutex_);
    if (waiter->queue_.load(std::memory_order_relaxed) != this) {
      return;
    }
    Unlink(waiter);
  }
  waiter->Release();
}

void OrvConditionQueue::Dequeue(refcount::reffed_ptr<Waiter>* out) {
  Waiter* waiter;
  {
    OrvLockGuard lock(mutex_);
    waiter = head_;
    if (waiter != nullptr) {
      Unlink(waiter);
    }
  }
  out->reset(waiter, refcount::kAdoptRef);
}

void OrvConditionQueue::NotifyWaiters() {
  {
    OrvLockGuard lock(mutex_);
    if (notifying_) {
      return;
    }
    notifying_ = true;
  }
  for (;;) {
    Waiter* waiter;
    {
      OrvLockGuard lock(mutex_);
      // The look that ends the hand-out happens under the mutex that every change takes: a
      // change made after it finds `notifying_` clear and hands out itself.
      if (head_ == nullptr || !met_ || in_flight_) {
        notifying_ = false;
        return;
      }
      waiter = head_;
      Unlink(waiter);
      if (waiter->worker_) {
        in_flight_ = true;
      }
    }
    NotifyWaiter(waiter);
  }
}

void OrvConditionQueue::NotifyWaiter(Waiter* waiter) {
  OrvWorker* worker = waiter->worker_.get();
  if (worker == nullptr) {
    OrvExitLowPowerFor(waiter->callback_, waiter);
    waiter->callback_(waiter);
    waiter->Release();
    return;
  }
  static_assert(sizeof(NotifyWorkData) <= kOrvWorkDataSize);
  new (notify_item_.data) NotifyWorkData(waiter, this);
  // Needs no allocation: the notification is embedded in the queue. A stopped worker's refusal
  // goes through Discard.
  worker->EnqueueOwned(&notify_item_, NotifyWaiterWorkHandler);
}

void OrvConditionQueue::NotifyWaiterWorkHandler(void* data) {
  NotifyWorkData* notification = static_cast<NotifyWorkData*>(data);
  // Emptied before the in-flight flag clears: from then on the next notification may reuse it.
  refcount::reffed_ptr<Waiter> waiter = std::move(notification->waiter_);
  refcount::reffed_ptr<OrvConditionQueue> queue = std::move(notification->queue_);
  OrvExitLowPowerFor(waiter->callback_, waiter.get());
  waiter->callback_(waiter.get());
  queue->NotificationEnded();
}

void OrvConditionQueue::NotificationEnded() {
  {
    OrvLockGuard lock(mutex_);
    in_flight_ = false;
  }
  NotifyWaiters();
}

}  // namespace orv
