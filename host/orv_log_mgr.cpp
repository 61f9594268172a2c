#include "host/orv_log_mgr.h"

#include <cstring>

#include "core/orv_mgr_inst.h"
#include "core/orv_worker.h"

namespace orv {

constinit OrvMutex OrvLogMgr::inst_mutex_;
OrvLogMgrInst* OrvLogMgr::inst_ = nullptr;

OrvErr OrvLogMgr::Init() {
  {
    OrvLockGuard lock(inst_mutex_);
    if (inst_ != nullptr) {
      return kOrvErrExists;
    }
  }
  OrvLogMgrInst* inst = nullptr;
  OrvErr err = OrvStartMgrInst(kOrvHeapMain, "ORV log manager", &inst);
  if (err != kOrvErrNone) {
    return err;
  }
  // Published only when complete: a stale listener call of an earlier instance at the same
  // address must not reach a half-built one. A change whose call came between the listener's
  // registration and this point was ignored, so the level is read once more, under the mutex
  // that orders it with the calls that follow.
  OrvLockGuard lock(inst_mutex_);
  inst_ = inst;
  // Init has just read the level; a change since that does not parse keeps it, as the listener
  // would.
  (void)inst->UpdateLogLevelFromRegistry();
  return kOrvErrNone;
}

void OrvLogMgr::Deinit() {
  OrvLogMgrInst* inst = nullptr;
  {
    // Waits for a listener call in progress; later calls find the instance gone.
    OrvLockGuard lock(inst_mutex_);
    inst = inst_;
    inst_ = nullptr;
  }
  OrvStopMgrInst(&inst);
}

OrvLogMgrInst::~OrvLogMgrInst() = default;

OrvErr OrvLogMgrInst::Init() {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr) {
    ORV_LOGE("Registry manager is not initialized.");
    return kOrvErrNotAvailable;
  }
  OrvErr err = registry->AddNodeWithPath(kLogRegNodePath, &node_);
  if (err != kOrvErrNone) {
    return err;
  }
  err = UpdateLogLevelFromRegistry();
  if (err == kOrvErrNotFound) {
    err = node_->SetProp(kLogRegPropNameLevel, static_cast<int>(OrvLogMgr::log_level_.load(std::memory_order_relaxed)),
                         true);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  listener_ = OrvRegistryMgr::RegisterEventListener(kLogRegNodePath, 1u << OrvRegistryEvent::kPropChanged,
                                                    &OnRegistryEvent, this, nullptr);
  return listener_ ? kOrvErrNone : kOrvErrNotAvailable;
}

void OrvLogMgrInst::Deinit() { listener_ = nullptr; }

OrvErr OrvLogMgrInst::UpdateLogLevelFromRegistry() {
  int level = 0;
  OrvErr err = node_->GetPropValue(kLogRegPropNameLevel, &level);
  if (err == kOrvErrNone) {
    OrvLogMgr::log_level_.store(level, std::memory_order_relaxed);
  }
  return err;
}

void OrvLogMgrInst::RegistryEventHandler(OrvRegistryEvent* event) {
  if (event->subtype() == OrvRegistryEvent::kPropChanged && event->node() == node_.get() &&
      std::strcmp(event->prop(), kLogRegPropNameLevel) == 0) {
    OrvErr err = UpdateLogLevelFromRegistry();
    // A removed property keeps the level quietly; a value that does not parse is a fault of
    // whoever set it.
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      ORV_LOGW("Ignored ORV log level from the registry with error %u.", err);
    }
  }
}

void OrvLogMgrInst::OnRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  OrvLockGuard lock(OrvLogMgr::inst_mutex_);
  if (OrvLogMgr::inst_ == ctx) {
    static_cast<OrvLogMgrInst*>(ctx)->RegistryEventHandler(event);
  }
}

}  // namespace orv
