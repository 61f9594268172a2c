// The table of device managers the host registers before start-up. Drivers and virtual sensors
// enter the system only through it: the start-up chain runs every registered initialiser once the
// buses are ready, and shutdown runs every registered de-initialiser.
#pragma once

#include <cstdint>

#include "core/orv_err.h"

namespace orv {

// RegisterDeviceMgr from one thread before OrvInit; Init on the default worker, from the
// start-up chain; Deinit on the start-up thread.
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
    bool used = false;
  };

  // Stores the pair in the first free slot. False, and nothing stored, for a null function; false
  // with the refusal counted when every slot is used. Takes no lock: the host registers from one
  // thread before OrvInit.
  static bool RegisterDeviceMgr(InitFn init, DeinitFn deinit);
  // Registers nothing.
  static bool RegisterDeviceMgr();

  // Runs the initialiser of every used slot in slot order; the first failure ends the walk and is
  // returned.
  static OrvErr Init();
  // Runs the de-initialiser of every used slot in slot order (also of slots whose initialiser
  // failed or never ran), then frees every slot and clears the refusal count.
  static void Deinit();

  static DeviceMgrNode device_mgr_list_[kMaxDeviceMgrs];
  static uint32_t failure_count_;
};

}  // namespace orv
