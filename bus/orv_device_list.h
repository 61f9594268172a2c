// The table of device managers the host registers before start-up. Drivers and virtual sensors
// enter the system only through it: the start-up chain runs every registered initialiser once the
// buses are ready, every registered virtual-device initialiser once the physical devices are
// probed, and shutdown runs every registered de-initialiser.
#pragma once

#include <cstdint>

#include "core/orv_err.h"

namespace orv {

// RegisterDeviceMgr from one thread before OrvInit; Init and InitVirtualDevices on the default
// worker, from the start-up chain; Deinit on the start-up thread.
class OrvDeviceList {
 public:
  using InitFn = OrvErr (*)();
  using DeinitFn = void (*)();

  static constexpr int kMaxDeviceMgrs = 20;

  // Used by OrvDeviceList only.
  class DeviceMgrNode {
   public:
    virtual ~DeviceMgrNode() = default;
    InitFn init = nullptr;
    DeinitFn deinit = nullptr;
    // Run once the physical devices are probed: a virtual sensor's manager, which needs the
    // sensors it is made of.
    InitFn virtual_init = nullptr;
    bool used = false;
  };

  // Stores the functions in the first free slot. `init` runs when the buses are ready and
  // `virtual_init` when the physical devices are probed; either may be null, not both. False, and
  // nothing stored, for a null `deinit` or no initialiser; false with the refusal counted when
  // every slot is used. Takes no lock: the host registers from one thread before OrvInit.
  static bool RegisterDeviceMgr(InitFn init, DeinitFn deinit, InitFn virtual_init = nullptr);
  // Registers nothing.
  static bool RegisterDeviceMgr();

  // Runs the initialiser of every used slot in slot order; the first failure ends the walk and is
  // returned.
  static OrvErr Init();
  // Runs the virtual-device initialiser of every used slot in slot order. A failure is logged and
  // leaves only that manager out; the first one is returned.
  static OrvErr InitVirtualDevices();
  // Runs the de-initialiser of every used slot in slot order (also of slots whose initialiser
  // failed or never ran), then frees every slot and clears the refusal count.
  static void Deinit();

  static DeviceMgrNode device_mgr_list_[kMaxDeviceMgrs];
  static uint32_t failure_count_;
};

}  // namespace orv
