#include "msg/orv_req_async_monitor.h"

#include "core/orv_clock.h"
#include "core/orv_list_links.h"
#include "core/orv_log.h"
#include "msg/orv_transport_client.h"

namespace orv {

namespace {
constexpr uint64_t kMinTimeoutDelayNs = 1000000;
}  // namespace

// One monitored request. Its completion item is embedded, so posting the completion never fails.
class OrvReqAsyncMonitor::OrvReqAsync : public OrvBase, public OrvListLinks<OrvReqAsync> {
 public:
  OrvReqAsync(OrvReqAsyncMonitor* monitor, OrvReq* req, OrvReqCallback callback, void* cookie, OrvWorker* worker)
      : monitor_(monitor), req_(req), callback_(callback), cookie_(cookie), worker_(worker) {}
  virtual ~OrvReqAsync() = default;

  // Guarded by the monitor's mutex, as are the links.
  uint64_t deadline_ = 0;
  bool sending_ = false;
  // The link of a list of claimed records, owned by whoever claimed them.
  OrvReqAsync* claimed_next_ = nullptr;

  OrvReqAsyncMonitor* const monitor_;
  OrvReq* const req_;
  const OrvReqCallback callback_;
  void* const cookie_;
  OrvResp resp_;
  refcount::reffed_ptr<OrvWorker> worker_;
  std::atomic<int> refs_{2};
  OrvWork work_{};
};

// The payload of the embedded completion item. Discarded unrun only by a stopped worker: then it
// is gone before the record hears of it, since releasing the record may free the item with it.
class OrvReqAsyncMonitor::CompletionWorkData : public OrvWorkData {
 public:
  explicit CompletionWorkData(OrvReqAsync* record) : record_(record) {}
  void Discard() override {
    OrvReqAsync* record = record_;
    this->~CompletionWorkData();
    ORV_LOGW("Asynchronous request completion discarded by a stopped worker.");
    record->monitor_->ReleaseRecord(record);
  }
  // Posted as an owned item only, never cloned.
  void Clone(OrvWorkData* dst) const override { new (dst) CompletionWorkData(record_); }

  OrvReqAsync* record_;
};

// The deadline timer's context. A timeout callback runs under its mutex, so Deinit, by emptying
// it, waits for a callback in progress and disarms any that comes later.
class OrvReqAsyncMonitor::TimerLink : public OrvRefCounted {
 public:
  explicit TimerLink(OrvReqAsyncMonitor* monitor) : monitor_(monitor) {}

  OrvMutex mutex_;
  OrvReqAsyncMonitor* monitor_ ORV_GUARDED_BY(mutex_);
};

OrvReqAsyncMonitor::OrvReqAsyncMonitor() = default;

OrvReqAsyncMonitor::~OrvReqAsyncMonitor() { Deinit(); }

OrvErr OrvReqAsyncMonitor::Init(OrvWorker* worker) {
  refcount::reffed_ptr<OrvWorker> chosen(worker);
  if (!chosen) {
    OrvErr err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&chosen) : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      Deinit();
      return err;
    }
  }
  TimerLink* link = new (kOrvHeapMain) TimerLink(this);
  if (link == nullptr) {
    return kOrvErrNoMem;
  }
  refcount::reffed_ptr<TimerLink> link_ref(link, refcount::kAdoptRef);
  OrvLockGuard lock(mutex_);
  if (initialised_) {
    return kOrvErrExists;
  }
  worker_ = std::move(chosen);
  timer_link_ = std::move(link_ref);
  closing_ = false;
  initialised_ = true;
  return kOrvErrNone;
}

void OrvReqAsyncMonitor::Deinit() {
  refcount::reffed_ptr<TimerLink> link;
  {
    OrvLockGuard lock(mutex_);
    if (!initialised_ || closing_) {
      return;
    }
    // From here Send refuses, the timer is no longer re-armed and sends in progress cancel
    // their requests as they finish.
    closing_ = true;
    link = timer_link_;
  }
  {
    OrvLockGuard lock(link->mutex_);
    link->monitor_ = nullptr;
  }
  OrvReqAsync* claimed;
  {
    OrvLockGuard lock(mutex_);
    claimed = ClaimLocked(true, 0);
  }
  CompleteClaimed(claimed, kOrvErrCancelled);
  refcount::reffed_ptr<OrvTimer> timer;
  refcount::reffed_ptr<OrvWorker> worker;
  {
    OrvLockGuard lock(mutex_);
    while (records_ != 0) {
      drained_.Wait(mutex_);
    }
    timer = std::move(timer_);
    worker = std::move(worker_);
    link = std::move(timer_link_);
    armed_deadline_ = 0;
    initialised_ = false;
    closing_ = false;
  }
  if (timer) {
    timer->Cancel();
  }
}

void OrvReqAsyncMonitor::Link(OrvReqAsync* record) { record->LinkAtHead(&head_); }

void OrvReqAsyncMonitor::Unlink(OrvReqAsync* record) {
  if (!record->linked()) {
    return;
  }
  record->Unlink(&head_);
}

OrvErr OrvReqAsyncMonitor::Send(OrvTransportClient* client, OrvReq* req, OrvReqCallback callback, void* cookie,
                                OrvWorker* worker, uint64_t timeout_ns) {
  refcount::reffed_ptr<OrvWorker> callback_worker(worker);
  {
    OrvLockGuard lock(mutex_);
    if (!initialised_ || closing_) {
      ORV_LOGE("Asynchronous request monitor is not initialised.");
      return kOrvErrNotAvailable;
    }
    if (!callback_worker) {
      callback_worker = worker_;
    }
  }
  if (worker == nullptr) {
    ORV_LOGD("Worker is null, monitor's worker to be used for callback.");
  }
  OrvReqAsync* record = new (kOrvHeapMain) OrvReqAsync(this, req, callback, cookie, callback_worker.get());
  if (record == nullptr) {
    ORV_LOGE("Failed to create a ORV asynchronous request record.");
    return kOrvErrNoMem;
  }
  {
    OrvLockGuard lock(mutex_);
    record->deadline_ = timeout_ns != 0 ? OrvGetCurrentTimeNs() + timeout_ns : 0;
    // Listed while it is sent, but not claimable: a send that fails must not be completed.
    record->sending_ = true;
    Link(record);
    ++records_;
  }
  // Sent without the mutex: over an in-process transport the completion happens inside, and a
  // completion that cannot reach its worker comes back to the monitor.
  OrvErr err = client->SendRequest(req, ReqCallback, record);
  if (err != kOrvErrNone) {
    {
      OrvLockGuard lock(mutex_);
      Unlink(record);
      if (--records_ == 0) {
        drained_.NotifyAll();
      }
    }
    delete record;
    return err;
  }
  OrvErr cancel_err = kOrvErrNone;
  {
    OrvLockGuard lock(mutex_);
    record->sending_ = false;
    if (record->linked()) {
      OrvErr timer_err = closing_ ? kOrvErrCancelled : UpdateTimeoutTimer();
      if (timer_err != kOrvErrNone && req->ClaimCompletion()) {
        Unlink(record);
        cancel_err = timer_err;
      }
    }
  }
  if (cancel_err != kOrvErrNone) {
    req->CancelClaimed(cancel_err);
  }
  ReleaseRecord(record);
  return kOrvErrNone;
}

void OrvReqAsyncMonitor::CancelAll() {
  OrvReqAsync* claimed;
  {
    OrvLockGuard lock(mutex_);
    claimed = ClaimLocked(true, 0);
  }
  CompleteClaimed(claimed, kOrvErrCancelled);
}

OrvReqAsyncMonitor::OrvReqAsync* OrvReqAsyncMonitor::ClaimLocked(bool all, uint64_t now) {
  OrvReqAsync* claimed = nullptr;
  OrvReqAsync* record = head_;
  while (record != nullptr) {
    OrvReqAsync* next = record->next_;
    bool due = all || (record->deadline_ != 0 && record->deadline_ <= now);
    if (!record->sending_ && due) {
      if (record->req_->ClaimCompletion()) {
        Unlink(record);
        record->claimed_next_ = claimed;
        claimed = record;
      } else {
        // Its response is being delivered; that completion will unlink it.
        record->deadline_ = 0;
      }
    }
    record = next;
  }
  return claimed;
}

void OrvReqAsyncMonitor::CompleteClaimed(OrvReqAsync* list, OrvErr err) {
  while (list != nullptr) {
    // Read first: the completion posted below may delete the record on its worker.
    OrvReqAsync* next = list->claimed_next_;
    list->req_->CancelClaimed(err);
    list = next;
  }
}

void OrvReqAsyncMonitor::ReqCallback(OrvReq* req, const OrvResp* resp, void* cookie) {
  OrvReqAsync* record = static_cast<OrvReqAsync*>(cookie);
  OrvErr err = record->resp_.Copy(resp);
  if (err != kOrvErrNone) {
    record->resp_.SetErr(err);
  }
  new (record->work_.data) CompletionWorkData(record);
  record->worker_->EnqueueOwned(&record->work_, ReqCallbackWorkHandler);
}

void OrvReqAsyncMonitor::ReqCallbackWorkHandler(void* data) {
  CompletionWorkData* work = static_cast<CompletionWorkData*>(static_cast<OrvWorkData*>(data));
  OrvReqAsync* record = work->record_;
  work->~CompletionWorkData();
  record->monitor_->ReqCallback(record);
}

void OrvReqAsyncMonitor::ReqCallback(OrvReqAsync* record) {
  {
    OrvLockGuard lock(mutex_);
    Unlink(record);
  }
  OrvExitLowPowerFor(record->callback_, record->cookie_);
  record->callback_(record->req_, &record->resp_, record->cookie_);
  ReleaseRecord(record);
}

void OrvReqAsyncMonitor::ReleaseRecord(OrvReqAsync* record) {
  if (record->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  {
    OrvLockGuard lock(mutex_);
    Unlink(record);
    // A failed arming is logged where it fails; the next change of the records arms again.
    (void)UpdateTimeoutTimer();
    // Under the mutex: once Deinit sees the count at 0 the monitor may go at once.
    if (--records_ == 0) {
      drained_.NotifyAll();
    }
  }
  delete record;
}

void OrvReqAsyncMonitor::TimeoutCallback(void* link) {
  TimerLink* timer_link = static_cast<TimerLink*>(static_cast<OrvRefCounted*>(link));
  OrvLockGuard lock(timer_link->mutex_);
  if (timer_link->monitor_ != nullptr) {
    timer_link->monitor_->TimeoutCallback();
  }
}

void OrvReqAsyncMonitor::TimeoutCallback() {
  uint64_t now = OrvGetCurrentTimeNs();
  OrvReqAsync* claimed;
  {
    OrvLockGuard lock(mutex_);
    // The one-shot timer has fired: whatever remains needs a new arming.
    armed_deadline_ = 0;
    claimed = ClaimLocked(false, now);
    // A failed arming is logged where it fails; the next change of the records arms again.
    (void)UpdateTimeoutTimer();
  }
  CompleteClaimed(claimed, kOrvErrTimeout);
}

OrvErr OrvReqAsyncMonitor::UpdateTimeoutTimer() {
  uint64_t earliest = 0;
  if (initialised_ && !closing_) {
    for (OrvReqAsync* record = head_; record != nullptr; record = record->next_) {
      if (record->deadline_ != 0 && (earliest == 0 || record->deadline_ < earliest)) {
        earliest = record->deadline_;
      }
    }
  }
  if (earliest == armed_deadline_) {
    return kOrvErrNone;
  }
  armed_deadline_ = earliest;
  if (earliest == 0) {
    if (timer_) {
      timer_->Cancel();
      timer_ = nullptr;
    }
    return kOrvErrNone;
  }
  uint64_t now = OrvGetCurrentTimeNs();
  uint64_t delay = earliest > now ? earliest - now : 0;
  if (delay < kMinTimeoutDelayNs) {
    delay = kMinTimeoutDelayNs;
  }
  OrvErr err = OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(delay), OrvTimer::kOneShot, worker_.get(), TimeoutCallback,
                                       timer_link_.get(), &timer_, kOrvHeapMain);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to arm the asynchronous request timer with error %u.", err);
    armed_deadline_ = 0;
  }
  return err;
}

}  // namespace orv
