// The pavo server manager: owns the one "Pavo" server, the co-processor's resource and
// power-gating service, publishes it for the components that report to it and takes it down
// again when the registry sets "/pavo" "disable_for_debug".
#pragma once

#include "core/orv_err.h"
#include "core/orv_platform_thread.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_server.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

// Init by the pavo manager; its requests run on the default worker.
class OrvPavoServer : public OrvServer {
 public:
  OrvPavoServer() : OrvServer(&kOrvPavoServerUuid) { SetName("Pavo"); }
  // Serves on the default worker.
  OrvErr Init();
};

// Init and Deinit on the start-up thread; OnRegistryUpdate on the default worker;
// GetPavoServer from any thread.
class OrvPavoServerMgr {
 public:
  static constexpr char kPavoRegNodePath[] = "/pavo";
  static constexpr char kDisableForDebugPropName[] = "disable_for_debug";

  // Creates, registers and publishes the server, then follows "/pavo" (kOrvErrNotAvailable when the
  // registry listener cannot be added). Any failure undoes everything.
  static OrvErr Init();
  // Unpublishes and unregisters the server and drops the listener; nothing without a server.
  static void Deinit();
  // Takes the server down when "disable_for_debug" reads non-zero.
  static void OnRegistryUpdate();

  // A reference on the published server, empty when there is none. Take the reference and call
  // the server after the mutex is released.
  static refcount::reffed_ptr<OrvPavoServer> GetPavoServer() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);

  static constinit refcount::reffed_ptr<OrvPavoServer> pavo_server_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
  static constinit refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> reg_listener_
      ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
};

}  // namespace orv
