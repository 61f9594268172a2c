#include "core/orv_condition_queue.h"

#include "core/orv_log.h"
#include "core/orv_worker.h"

namespace orv {

// The payload of the posted notification: references on the waiter and on the queue. Destroyed
// only when a worker discards the notification unrun; then the queue goes on with the next
// waiter. The handler empties it instead.
class OrvConditionQueue::NotifyWorkData : public OrvWorkData {
 public:
  NotifyWorkData(Waiter* waiter, OrvConditionQueue* queue)
      : waiter_(waiter, refcount::kAdoptRef), queue_(queue) {}
  ~NotifyWorkData() override {
    if (queue_) {
      ORV_LOGW("Condition notification discarded by a stopped worker.");
      queue_->NotificationEnded();
    }
    queue_ = nullptr;
  }
  // The notification is posted by the queue only, never cloned.
  void Clone(OrvWorkData* dst) const override { new (dst) NotifyWorkData(*this); }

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
  if (waiter->prev_ != nullptr) {
    waiter->prev_->next_ = waiter->next_;
  } else {
    head_ = waiter->next_;
  }
  if (waiter->next_ != nullptr) {
    waiter->next_->prev_ = waiter->prev_;
  } else {
    tail_ = waiter->prev_;
  }
  waiter->prev_ = nullptr;
  waiter->next_ = nullptr;
  waiter->queue_.store(nullptr, std::memory_order_relaxed);
}

void OrvConditionQueue::SetConditionMet(bool met) {
  {
    OrvLockGuard lock(mutex_);
    met_ = met;
  }
  NotifyWaiters();
}

bool OrvConditionQueue::IsConditionMet() {
  OrvLockGuard lock(mutex_);
  return met_;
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
      waiter->prev_ = tail_;
      waiter->next_ = nullptr;
      if (tail_ != nullptr) {
        tail_->next_ = waiter;
      } else {
        head_ = waiter;
      }
      tail_ = waiter;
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
  // Cannot fail: the notification is embedded in the queue, not allocated.
  worker->EnqueueOwned(&notify_item_, NotifyWaiterWorkHandler);
}

void OrvConditionQueue::NotifyWaiterWorkHandler(void* data) {
  NotifyWorkData* notification = static_cast<NotifyWorkData*>(data);
  // Emptied before the in-flight flag clears: from then on the next notification may reuse it.
  refcount::reffed_ptr<Waiter> waiter = std::move(notification->waiter_);
  refcount::reffed_ptr<OrvConditionQueue> queue =
      std::move(notification->queue_);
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
