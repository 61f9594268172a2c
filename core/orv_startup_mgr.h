// The start-up chain: eight preconditions that the rest of start-up runs through once the managers
// are up. Each stage's listener does the work of the next stage on the default worker and then
// sets the next precondition, so start-up goes on by itself from "Registry Loaded" to "ORV Ready".
// A failing stage is logged and the chain goes on. The chain and its preconditions are here; the
// stages' work and DeinitDevices, which reach the buses and the platform, are defined in
// host/orv_startup_stages.cpp.
#pragma once

#include <atomic>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_precondition.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Init, Deinit and DeinitDevices on the start-up thread; Instance, GetPrecondition and
// SetStageMet from any thread; the stage handlers run on the default worker.
class OrvStartupMgr : public OrvBase {
 public:
  // The stages in chain order.
  enum Stage : int {
    kServicesReady = 0,
    kRegistryLoaded,
    kBusesReady,
    kDeviceMgrsReady,
    kPhysicalDevicesReady,
    kVirtualDevicesReady,
    kVscReady,
    kOrvReady,
    kStageCount,
  };

  static OrvErr Init() ORV_EXCLUDES(mutex_);
  static void Deinit() ORV_EXCLUDES(mutex_);
  // Empty before Init and after Deinit. The members it leads to are set before the first stage
  // can run; callers that may race shutdown use GetPrecondition or SetStageMet instead.
  static OrvStartupMgr* Instance() ORV_EXCLUDES(mutex_);
  // Undoes what the stages started: display information server, device managers (then waits for
  // the probes in flight), touch-bus negotiation and platform controllers. It first waits for a
  // stage that is running, and no stage does anything from then on. Safe when no stage ever ran, and without a manager.
  static void DeinitDevices() ORV_EXCLUDES(stage_mutex_, mutex_);

  // A reference on the precondition of `stage`; empty without a manager.
  static refcount::reffed_ptr<OrvPrecondition> GetPrecondition(Stage stage) ORV_EXCLUDES(mutex_);
  // Marks the precondition of `stage` met; nothing without a manager or once shutdown began.
  static void SetStageMet(Stage stage) ORV_EXCLUDES(mutex_);

  virtual ~OrvStartupMgr() = default;

  refcount::reffed_ptr<OrvPrecondition> services_ready_;
  refcount::reffed_ptr<OrvPrecondition> registry_loaded_;
  refcount::reffed_ptr<OrvPrecondition> buses_ready_;
  refcount::reffed_ptr<OrvPrecondition> device_mgrs_ready_;
  refcount::reffed_ptr<OrvPrecondition> physical_devices_ready_;
  refcount::reffed_ptr<OrvPrecondition> virtual_devices_ready_;
  refcount::reffed_ptr<OrvPrecondition> vsc_ready_;
  refcount::reffed_ptr<OrvPrecondition> orv_ready_;

  OrvEventListener* registry_loaded_listener_ = nullptr;
  OrvEventListener* buses_ready_listener_ = nullptr;
  OrvEventListener* device_mgrs_ready_listener_ = nullptr;
  OrvEventListener* physical_devices_ready_listener_ = nullptr;
  OrvEventListener* virtual_devices_ready_listener_ = nullptr;
  OrvEventListener* vsc_ready_listener_ = nullptr;

 private:
  struct StageDesc;
  static const StageDesc kStages[kStageCount];

  friend class OrvMgrInstAccess;
  OrvStartupMgr() = default;
  OrvErr InitInstance();
  void DeinitInstance();

  static void OnRegistryLoadedHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  static void OnBusesReadyHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  static void OnDeviceManagersReadyHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  static void OnPhysicalDevicesReadyHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  static void OnVirtualDevicesReadyHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  static void OnVscReadyHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(stage_mutex_, mutex_);
  // Runs `work` with the stage mutex held unless shutdown began, then sets `next` (none for
  // kStageCount). A stage's work may set later stages itself.
  static void RunStage(void (*work)(), Stage next) ORV_EXCLUDES(stage_mutex_, mutex_);

  // Both have static lifetime: stage handlers already queued on the default worker may run after
  // the manager is gone, and find it gone.
  // Held while a stage does its work, so shutdown can wait for it. A stage's work may read
  // preconditions (GetPrecondition takes only `mutex_`, which nests inside this one).
  static constinit OrvMutex stage_mutex_;
  // Guards the instance pointer.
  static constinit OrvMutex mutex_;
  static OrvStartupMgr* instance_ ORV_GUARDED_BY(mutex_);
  // Set by DeinitDevices with the stage mutex held, cleared by Init. Once set no stage works and
  // no precondition of the chain becomes met.
  static std::atomic<bool> stopping_;
};

}  // namespace orv
