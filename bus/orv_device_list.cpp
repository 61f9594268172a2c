#include "bus/orv_device_list.h"

#include "core/orv_log.h"

namespace orv {

OrvDeviceList::DeviceMgrNode OrvDeviceList::device_mgr_list_[kMaxDeviceMgrs];
uint32_t OrvDeviceList::failure_count_ = 0;

bool OrvDeviceList::RegisterDeviceMgr(InitFn init, DeinitFn deinit, InitFn virtual_init) {
  // A null function would be called during start-up or shutdown.
  if ((init == nullptr && virtual_init == nullptr) || deinit == nullptr) {
    ORV_LOGE("Refused to register a device manager without init and deinit functions.");
    return false;
  }
  for (DeviceMgrNode& node : device_mgr_list_) {
    if (!node.used) {
      node.init = init;
      node.deinit = deinit;
      node.virtual_init = virtual_init;
      node.used = true;
      return true;
    }
  }
  ++failure_count_;
  return false;
}

bool OrvDeviceList::RegisterDeviceMgr() { return false; }

OrvErr OrvDeviceList::Init() {
  OrvErr err = kOrvErrNone;
  for (DeviceMgrNode& node : device_mgr_list_) {
    if (node.used && node.init != nullptr) {
      err = node.init();
      if (err != kOrvErrNone) {
        break;
      }
    }
  }
  if (failure_count_ != 0) {
    ORV_LOGE("Failed to register %d device managers prior to initialization.", static_cast<int>(failure_count_));
  }
  return err;
}

OrvErr OrvDeviceList::InitVirtualDevices() {
  OrvErr first = kOrvErrNone;
  for (int slot = 0; slot < kMaxDeviceMgrs; ++slot) {
    const DeviceMgrNode& node = device_mgr_list_[slot];
    if (!node.used || node.virtual_init == nullptr) {
      continue;
    }
    OrvErr err = node.virtual_init();
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to initialize virtual device manager %d (%d).", slot, static_cast<int>(err));
      if (first == kOrvErrNone) {
        first = err;
      }
    }
  }
  return first;
}

void OrvDeviceList::Deinit() {
  for (DeviceMgrNode& node : device_mgr_list_) {
    if (node.used) {
      node.deinit();
      node.init = nullptr;
      node.deinit = nullptr;
      node.virtual_init = nullptr;
      node.used = false;
    }
  }
  failure_count_ = 0;
}

}  // namespace orv
