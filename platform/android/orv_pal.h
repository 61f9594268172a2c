// Life-cycle hooks of the platform layer around the framework's start-up and shutdown. On Android
// the platform creates no bus controller of its own; the Linux build installs the controllers a
// test or the simulation host set with compat::SetPlatformControllerHooks.
#pragma once

#include "core/orv_err.h"

namespace orv {

// On the start-up thread, except InitializePlatformControllers, which the start-up chain runs
// on the default worker.
class OrvPal {
 public:
  // First step of start-up.
  static OrvErr PreOrvInit();
  // Runs once the managers and the statistics tables are up.
  static OrvErr Init();
  // Runs before the managers are taken down.
  static void Deinit();
  // Runs when the registry is loaded; creates the platform's bus controllers (none unless hooks
  // are set) and returns the install hook's result.
  static OrvErr InitializePlatformControllers();
  // Last step of the device shutdown, after every driver was taken down: removes them again.
  static void DeinitializePlatformControllers();
  // Last step of shutdown.
  static void PostOrvDeinit();
  // The processor-performance vote (the highest for all bits set, 0 withdraws), from any thread.
  // Android refuses it with kOrvErrUnsupported; the Linux build gives what its test seam says.
  static OrvErr SetMips(uint32_t mips);
};

}  // namespace orv
