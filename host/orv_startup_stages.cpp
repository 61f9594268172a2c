// The start-up chain's stage work: what each stage's listener does before it sets the next
// precondition, and undoing it at shutdown. The chain itself is in core/orv_startup_mgr.cpp.
#include "bus/orv_device_list.h"
#include "bus/orv_device_mgr.h"
#include "bus/orv_disp_info_server_mgr.h"
#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_log.h"
#include "core/orv_startup_mgr.h"
#include "platform/android/orv_pal.h"

namespace orv {

void OrvStartupMgr::DeinitDevices() {
  {
    // Waits for a stage that is working; the stages after it find the flag set.
    OrvLockGuard lock(stage_mutex_);
    stopping_.store(true);
  }
  OrvDispInfoServerMgr::Deinit();
  OrvDeviceList::Deinit();
  // The drivers' controllers are gone, so no probe starts any more; one in flight still uses
  // its bus and ends before the buses go.
  if (OrvDeviceMgrInst* device_mgr = OrvDeviceMgr::inst_) {
    device_mgr->WaitForProbes();
  }
  OrvTbnServerMgr::Deinit();
  OrvPal::DeinitializePlatformControllers();
}

void OrvStartupMgr::OnRegistryLoadedHandler(void* ctx, OrvEvent* event) {
  RunStage(
      [] {
        ORV_LOGI("Initializing buses.");
        if (OrvPal::InitializePlatformControllers() != kOrvErrNone) {
          ORV_LOGE("Error initializing platform controllers.");
        }
        if (OrvTbnServerMgr::Init() != kOrvErrNone) {
          ORV_LOGE("Error initializing touch bus manager.");
        }
      },
      kBusesReady);
}

void OrvStartupMgr::OnBusesReadyHandler(void* ctx, OrvEvent* event) {
  RunStage(
      [] {
        ORV_LOGI("Initializing physical devices.");
        if (OrvDeviceList::Init() != kOrvErrNone) {
          ORV_LOGE("error initializing device list");
        }
        if (OrvDispInfoServerMgr::Init() != kOrvErrNone) {
          ORV_LOGE("error initializing display info server");
        }
      },
      kDeviceMgrsReady);
}

// Runs inside the SetIsMet of "Device Mgrs Ready", on the default worker.
void OrvStartupMgr::OnDeviceManagersReadyHandler(void* ctx, OrvEvent* event) {
  RunStage(
      [] {
        ORV_LOGI("Initializing physical devices.");
        OrvDeviceMgrInst* device_mgr = OrvDeviceMgr::inst_;
        if (device_mgr != nullptr) {
          device_mgr->InitializeAndProbeControllers();
        }
      },
      kStageCount);
}

// The virtual sensors are made of the physical ones, which exist from here on, and of the display
// information server's events. On the default worker: their managers send asynchronous requests
// only.
void OrvStartupMgr::OnPhysicalDevicesReadyHandler(void* ctx, OrvEvent* event) {
  RunStage(
      [] {
        ORV_LOGI("Initializing virtual devices.");
        // Each failure is logged by the list and leaves only that manager out.
        (void)OrvDeviceList::InitVirtualDevices();
      },
      kVirtualDevicesReady);
}

void OrvStartupMgr::OnVirtualDevicesReadyHandler(void* ctx, OrvEvent* event) {
  RunStage(
      [] {
        ORV_LOGI("Initializing VSC and ASH.");
        ORV_LOGI("ASH Initialization not needed. Skipping.");
        ORV_LOGI("VSC Initialization not needed. Skipping.");
      },
      kVscReady);
}

void OrvStartupMgr::OnVscReadyHandler(void* ctx, OrvEvent* event) {
  RunStage([] {}, kOrvReady);
}

}  // namespace orv
