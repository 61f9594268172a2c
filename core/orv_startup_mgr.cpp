#include "core/orv_startup_mgr.h"

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv {

constinit OrvMutex OrvStartupMgr::stage_mutex_;
constinit OrvMutex OrvStartupMgr::mutex_;
OrvStartupMgr* OrvStartupMgr::instance_ = nullptr;
std::atomic<bool> OrvStartupMgr::stopping_{false};

struct OrvStartupMgr::StageDesc {
  refcount::reffed_ptr<OrvPrecondition> OrvStartupMgr::*precondition;
  const char* name;
  // The listener added to the precondition's met event, if any, and whether it runs on the
  // default worker (else on the thread that sets the precondition).
  OrvEventFn handler;
  bool on_worker;
  OrvEventListener* OrvStartupMgr::*listener;
};

const OrvStartupMgr::StageDesc OrvStartupMgr::kStages[kStageCount] = {
    {&OrvStartupMgr::services_ready_, "Orv Services Ready", nullptr, false, nullptr},
    {&OrvStartupMgr::registry_loaded_, "Registry Loaded", &OnRegistryLoadedHandler, true,
     &OrvStartupMgr::registry_loaded_listener_},
    {&OrvStartupMgr::buses_ready_, "Buses Ready", &OnBusesReadyHandler, true, &OrvStartupMgr::buses_ready_listener_},
    {&OrvStartupMgr::device_mgrs_ready_, "Device Mgrs Ready", &OnDeviceManagersReadyHandler, false,
     &OrvStartupMgr::device_mgrs_ready_listener_},
    {&OrvStartupMgr::physical_devices_ready_, "Physical Devices Ready", &OnPhysicalDevicesReadyHandler, true,
     &OrvStartupMgr::physical_devices_ready_listener_},
    {&OrvStartupMgr::virtual_devices_ready_, "Virtual Devices Ready", &OnVirtualDevicesReadyHandler, true,
     &OrvStartupMgr::virtual_devices_ready_listener_},
    {&OrvStartupMgr::vsc_ready_, "VSC Ready", &OnVscReadyHandler, true, &OrvStartupMgr::vsc_ready_listener_},
    {&OrvStartupMgr::orv_ready_, "ORV Ready", nullptr, false, nullptr},
};

OrvErr OrvStartupMgr::Init() {
  // Published under the mutex below, so created into a local slot.
  OrvStartupMgr* inst = nullptr;
  OrvErr err = OrvStartMgrInst<OrvStartupMgr, &OrvStartupMgr::InitInstance, &OrvStartupMgr::DeinitInstance>(
      kOrvHeapMain, "ORV startup manager", &inst);
  if (err != kOrvErrNone) {
    return err;
  }
  stopping_.store(false);
  OrvLockGuard lock(mutex_);
  instance_ = inst;
  return kOrvErrNone;
}

void OrvStartupMgr::Deinit() {
  OrvStartupMgr* inst;
  {
    OrvLockGuard lock(mutex_);
    inst = instance_;
    instance_ = nullptr;
  }
  OrvStopMgrInst<OrvStartupMgr, &OrvStartupMgr::DeinitInstance>(&inst);
}

OrvStartupMgr* OrvStartupMgr::Instance() {
  OrvLockGuard lock(mutex_);
  return instance_;
}

OrvErr OrvStartupMgr::InitInstance() {
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  if (work_mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  // The first request for the default worker starts its thread.
  refcount::reffed_ptr<OrvWorker> worker;
  OrvErr err = work_mgr->GetDefaultWorker(&worker);
  for (int i = 0; i < kStageCount && err == kOrvErrNone; ++i) {
    const StageDesc& stage = kStages[i];
    refcount::reffed_ptr<OrvPrecondition>& precondition = this->*stage.precondition;
    err = OrvPrecondition::Create(new (kOrvHeapMain) OrvPrecondition(), stage.name, &precondition);
    if (err == kOrvErrNone && stage.handler != nullptr) {
      err = precondition->event_type_->AddListener(stage.on_worker ? worker.get() : nullptr, stage.handler, nullptr,
                                                   &(this->*stage.listener));
    }
  }
  return err;
}

void OrvStartupMgr::DeinitInstance() {
  for (int i = kStageCount - 1; i >= 0; --i) {
    const StageDesc& stage = kStages[i];
    if (stage.listener != nullptr && this->*stage.listener != nullptr) {
      (this->*stage.precondition)->event_type_->RemoveListener(this->*stage.listener);
      this->*stage.listener = nullptr;
    }
  }
  for (const StageDesc& stage : kStages) {
    this->*stage.precondition = nullptr;
  }
}

refcount::reffed_ptr<OrvPrecondition> OrvStartupMgr::GetPrecondition(Stage stage) {
  OrvLockGuard lock(mutex_);
  if (instance_ == nullptr || stage < 0 || stage >= kStageCount) {
    return nullptr;
  }
  return instance_->*kStages[stage].precondition;
}

void OrvStartupMgr::SetStageMet(Stage stage) {
  if (stopping_.load()) {
    return;
  }
  refcount::reffed_ptr<OrvPrecondition> precondition = GetPrecondition(stage);
  if (precondition) {
    precondition->SetIsMet();
  }
}

void OrvStartupMgr::RunStage(void (*work)(), Stage next) {
  {
    OrvLockGuard lock(stage_mutex_);
    if (stopping_.load() || Instance() == nullptr) {
      return;
    }
    work();
  }
  if (next != kStageCount) {
    SetStageMet(next);
  }
}

}  // namespace orv
