/*
 * Announces changes of the application processor's power state on the default worker.
 * UpdateApPowerState stores the new state, reserves a place in `pending_` and enqueues a
 * DispatchWork; on the worker that item updates the statistics and dispatches an event to the
 * listeners. Its destructor returns the reservation, and Deinit waits for the count to reach zero
 * before it releases the table, the worker and the event type.
 */
#include "core/orv_power_mgr.h"

#include <atomic>
#include <cstddef>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_stat_counter.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv {

const OrvStatColDesc OrvPowerMgrInst::kPowerStatColList[] = {
    ORV_STAT_COL(OrvPowerStat, kOrvStatTypeU32, ap_on, kOrvStatResetKeep),
    ORV_STAT_COL(OrvPowerStat, kOrvStatTypeU64, ap_on_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvPowerStat, kOrvStatTypeU64, ap_suspend_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvPowerStat, kOrvStatTypeU32, mcu_sleep_percent, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvPowerMgrInst::kPowerStatRecDesc = OrvStatRecDescOf<OrvPowerStat>(kPowerStatColList);

OrvPowerMgrInst* OrvPowerMgr::inst_ = nullptr;

// The poster reserves a place in `pending_` before posting; the copy in the work item takes the
// reservation over and gives it back when the worker has run, discarded or refused it.
class OrvPowerMgrInst::DispatchWork : public OrvWorkData {
 public:
  // The poster's own object holds no reservation, so its destruction leaves the count alone.
  DispatchWork(OrvPowerMgrInst* inst, OrvApPowerState state) : inst_(inst), state_(state) {}
  ~DispatchWork() override {
    if (holds_reservation_) {
      inst_->WorkDone();
    }
  }
  void Clone(OrvWorkData* dst) const override {
    // Marked on the source object, which is how UpdateApPowerState learns who owns the reservation
    // after a failed post.
    cloned_ = true;
    new (dst) DispatchWork(*this);
  }
  // A failed dispatch is logged where it fails; nothing waits on the result.
  void Run() const { (void)inst_->DispatchApPowerStateEvent(state_); }
  // Whether a copy took the reservation over.
  bool cloned() const { return cloned_; }

 private:
  DispatchWork(const DispatchWork& other)
      : OrvWorkData(other), inst_(other.inst_), state_(other.state_), holds_reservation_(true) {}

  OrvPowerMgrInst* const inst_;
  const OrvApPowerState state_;
  const bool holds_reservation_ = false;
  mutable bool cloned_ = false;
};

OrvPowerMgrInst::~OrvPowerMgrInst() = default;

OrvErr OrvPowerMgrInst::Init() {
  OrvErr err = kOrvErrNone;
  ap_power_event_type_.reset(OrvEventType::Create(kOrvHeapLowPower), refcount::kAdoptRef);
  if (!ap_power_event_type_) {
    ORV_LOGE("Failed to create AP power event type.");
    err = kOrvErrNoMem;
  } else if (OrvWorkMgr::inst_ == nullptr) {
    ORV_LOGE("Work manager is not initialized.");
    err = kOrvErrNotAvailable;
  } else {
    err = OrvWorkMgr::inst_->GetDefaultWorker(&default_worker_);
  }
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(kPowerStatName, &kPowerStatRecDesc, &stat_table_);
  }
  if (err == kOrvErrNone) {
    err = PlatformInit();
  }
  if (err != kOrvErrNone) {
    // OrvStartMgrInst calls Deinit again after a failed Init; that second pass finds no pending
    // work and empty pointers, so it releases nothing twice.
    Deinit();
  }
  return err;
}

void OrvPowerMgrInst::Deinit() {
  {
    OrvLockGuard lock(pending_mutex_);
    // Set under the mutex that guards the count, so from here on `pending_` can only fall.
    closing_ = true;
    while (pending_ != 0) {
      pending_cv_.Wait(pending_mutex_);
    }
  }
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  if (stat_table_) {
    OrvStatMgr::RemoveTable(stat_table_.get());
    stat_table_ = nullptr;
  }
  default_worker_ = nullptr;
  ap_power_event_type_ = nullptr;
}

void OrvPowerMgrInst::WorkDone() {
  OrvLockGuard lock(pending_mutex_);
  if (--pending_ == 0) {
    // Notified with the mutex held: Deinit cannot leave its wait, and so the instance cannot be
    // deleted, until this call has finished with the condition variable.
    pending_cv_.NotifyAll();
  }
}

OrvErr OrvPowerMgrInst::UpdateApPowerState(OrvApPowerState state) {
  OrvLockGuard report(report_mutex_);
  if (ap_power_state_.exchange(state, std::memory_order_relaxed) == state) {
    return kOrvErrNone;
  }
  if (state == kOrvApPowerStateOn) {
    woken_.store(false, std::memory_order_relaxed);
  }
  {
    OrvLockGuard lock(pending_mutex_);
    if (closing_) {
      return kOrvErrNotAvailable;
    }
    // Counted before the post because the worker may run and free the item before Enqueue returns.
    // A single post takes the count from 0 to 1, and the copy's destructor takes it back to 0.
    ++pending_;
  }
  DispatchWork work(this, state);
  static_assert(sizeof(work) <= kOrvWorkDataSize);
  OrvErr err = default_worker_->Enqueue(DispatchApPowerStateEvent, &work, sizeof(work));
  if (err != kOrvErrNone) {
    // A copy made for a refused post gave the reservation back as it was freed.
    if (!work.cloned()) {
      WorkDone();
    }
  }
  return err;
}

void OrvPowerMgrInst::DispatchApPowerStateEvent(void* data) { static_cast<DispatchWork*>(data)->Run(); }

OrvErr OrvPowerMgrInst::DispatchApPowerStateEvent(OrvApPowerState state) {
  // Reports of on, on, suspended leave ap_on at 0 and both counters at 1, as the repeat was
  // dropped before posting. A state other than these two is announced but not counted.
  if (state == kOrvApPowerStateSuspended) {
    OrvStatStore(stat_.ap_on, uint32_t{0});
    OrvStatAdd<uint64_t>(stat_.ap_suspend_count, 1);
  } else if (state == kOrvApPowerStateOn) {
    OrvStatStore(stat_.ap_on, uint32_t{1});
    OrvStatAdd<uint64_t>(stat_.ap_on_count, 1);
  }
  OrvApPowerStateEvent* event = new (GetOrvHeap(this)) OrvApPowerStateEvent(state);
  if (event == nullptr) {
    ORV_LOGE("Failed to allocate a ORV AP power state change event.");
    // The counters above keep the change even though no listener hears of it.
    return kOrvErrNoMem;
  }
  ap_power_event_type_->Dispatch(event);
  event->Release();
  return kOrvErrNone;
}

OrvErr OrvPowerMgr::Init() { return OrvStartMgrInst(kOrvHeapLowPower, "ORV power manager", &inst_); }

void OrvPowerMgr::Deinit() { OrvStopMgrInst(&inst_); }

}  // namespace orv
