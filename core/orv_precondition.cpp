#include "core/orv_precondition.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_stat_counter.h"

namespace orv {

namespace {

// Longer timed waits are taken in slices: the condition variable's clock arithmetic cannot take
// an arbitrary 64-bit span.
constexpr uint64_t kMaxWaitSliceNs = 3'600'000'000'000;

}  // namespace

const OrvStatColDesc OrvPreconditionMgrInst::kPreconditionStatColList[] = {
    ORV_STAT_COL(OrvPreconditionStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvPreconditionStat, kOrvStatTypeU32, is_met, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvPreconditionMgrInst::kPreconditionStatRecDesc =
    OrvStatRecDescOf<OrvPreconditionStat>(kPreconditionStatColList);

OrvPreconditionMgrInst* OrvPreconditionMgr::inst_ = nullptr;

OrvErr OrvPreconditionMgrInst::Init() {
  OrvErr err = OrvStatMgr::AddTable(kPreconditionStatName, &kPreconditionStatRecDesc, &stat_table_);
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvPreconditionMgrInst::Deinit() {
  if (stat_table_) {
    OrvStatMgr::RemoveTable(stat_table_.get());
    stat_table_ = nullptr;
  }
}

OrvErr OrvPreconditionMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV precondition manager", &inst_); }

void OrvPreconditionMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvPrecondition::Create(OrvPrecondition* obj, const char* name, refcount::reffed_ptr<OrvPrecondition>* out) {
  if (obj == nullptr) {
    ORV_LOGD("Failed to create ORV precondition object.");
    return kOrvErrNoMem;
  }
  // Named before Init publishes the row, so no reader sees the name being written.
  std::snprintf(obj->stat_.name, sizeof(obj->stat_.name), "%s", name != nullptr ? name : "");
  OrvErr err = obj->Init();
  if (err != kOrvErrNone) {
    obj->Release();
    return err;
  }
  out->reset(obj, refcount::kAdoptRef);
  return kOrvErrNone;
}

OrvErr OrvPrecondition::Init() {
  OrvErr err = kOrvErrNone;
  event_type_.reset(OrvEventType::Create(GetOrvHeap(this)), refcount::kAdoptRef);
  // The met event is had up front: once the flag is set, nothing may keep listeners from hearing.
  bool have_event;
  {
    OrvLockGuard lock(mutex_);
    met_event_ = OrvMakeReffed<OrvEvent>(GetOrvHeap(this));
    have_event = static_cast<bool>(met_event_);
  }
  if (!event_type_) {
    ORV_LOGE("Failed to create ORV precondition event type.");
    err = kOrvErrNoMem;
  } else if (!have_event) {
    ORV_LOGE("Failed to create a ORV precondition met event.");
    err = kOrvErrNoMem;
  } else if (OrvPreconditionMgr::inst_ == nullptr || OrvPreconditionMgr::inst_->stat_table() == nullptr) {
    ORV_LOGE("ORV precondition manager is not initialized.");
    err = kOrvErrNotAvailable;
  } else {
    stat_.is_met = 0;
    stat_table_.reset(OrvPreconditionMgr::inst_->stat_table());
    err = stat_table_->AddRow(&stat_, &stat_row_);
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvPrecondition::Deinit() {
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  stat_table_ = nullptr;
  {
    OrvLockGuard lock(mutex_);
    met_event_ = nullptr;
  }
  event_type_ = nullptr;
}

void OrvPrecondition::SetIsMet() {
  refcount::reffed_ptr<OrvEvent> event;
  {
    OrvLockGuard lock(mutex_);
    if (is_met_) {
      return;
    }
    is_met_ = true;
    event = std::move(met_event_);
  }
  OrvStatStore(stat_.is_met, uint32_t{1});
  event_type_->Dispatch(event.get());
}

bool OrvPrecondition::IsMet() {
  OrvLockGuard lock(mutex_);
  return is_met_;
}

OrvErr OrvPrecondition::Wait(uint64_t timeout_ns) {
  // The listener is in place before the flag is first examined, and its notification takes the
  // condition variable's internal lock, which a waiter holds from before it releases `mutex_`
  // until it sleeps: a met event between the check and the sleep still wakes it.
  OrvConditionVariable cv;
  OrvEventListener* listener = nullptr;
  OrvErr err = event_type_->AddListener(EventHandler, &cv, &listener);
  if (err != kOrvErrNone) {
    return err;
  }
  uint64_t deadline = 0;
  if (timeout_ns != 0 && __builtin_add_overflow(OrvGetCurrentTimeNs(), timeout_ns, &deadline)) {
    deadline = UINT64_MAX;
  }
  {
    OrvLockGuard lock(mutex_);
    for (;;) {
      uint64_t now = OrvGetCurrentTimeNs();
      if (is_met_) {
        err = kOrvErrNone;
        break;
      }
      if (timeout_ns == 0) {
        cv.Wait(mutex_);
      } else if (deadline <= now) {
        err = kOrvErrTimeout;
        break;
      } else {
        cv.WaitFor(mutex_, std::min(deadline - now, kMaxWaitSliceNs));
      }
    }
  }
  // Waits out a dispatch in progress, so the handler is done with `cv` before it goes.
  event_type_->RemoveListener(listener);
  return err;
}

void OrvPrecondition::EventHandler(void* ctx, OrvEvent* event) {
  // The notification takes the condition variable's internal lock first.
  static_cast<OrvConditionVariable*>(ctx)->NotifyOne();
}

}  // namespace orv
