// The log manager's instance: the registry node "/log" and the listener that applies every change
// of its property "level" to OrvLogMgr::log_level_ at once.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"

namespace orv {

// Made and dropped by OrvLogMgr on the start-up thread; its listener runs on the thread that
// changed the registry.
class OrvLogMgrInst : public OrvBase {
 public:
  static constexpr char kLogRegNodePath[] = "/log";
  static constexpr char kLogRegPropNameLevel[] = "level";

  OrvLogMgrInst() = default;
  OrvLogMgrInst(const OrvLogMgrInst&) = delete;
  OrvLogMgrInst& operator=(const OrvLogMgrInst&) = delete;
  virtual ~OrvLogMgrInst();

  // Gets (or creates) "/log", takes the level from "level" or creates that property with the
  // current level, then listens for its changes. kOrvErrNotAvailable without the registry manager
  // or when the listener cannot be registered; kOrvErrInvalidData for a "level" that is not a
  // 32-bit integer; otherwise the registry's error.
  OrvErr Init();
  // Drops the listener.
  void Deinit();

  // Reads "level" and stores it in the global level when it parses; returns the read's result.
  OrvErr UpdateLogLevelFromRegistry();
  // Applies a change of exactly "level" of this instance's node; other events, a removed
  // property and a value that does not parse (logged) leave the level alone.
  void RegistryEventHandler(OrvRegistryEvent* event);

 private:
  // The registered callback. Runs on the thread that changed the registry; it acts only while
  // `ctx` is still the running instance.
  static void OnRegistryEvent(void* ctx, OrvRegistryEvent* event) ORV_EXCLUDES(OrvLogMgr::inst_mutex_);

  refcount::reffed_ptr<OrvRegistryNode> node_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener_;
};

}  // namespace orv
