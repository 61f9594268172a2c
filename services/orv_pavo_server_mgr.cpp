#include "services/orv_pavo_server_mgr.h"

#include <utility>

#include "core/orv_log.h"
#include "core/orv_work.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"

namespace orv {

constinit refcount::reffed_ptr<OrvPavoServer> OrvPavoServerMgr::pavo_server_;
constinit refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> OrvPavoServerMgr::reg_listener_;

namespace {

// Node added or property changed, at exactly "/pavo".
constexpr unsigned int kPavoEventMask = (1u << OrvRegistryEvent::kNodeAdded) | (1u << OrvRegistryEvent::kPropChanged);

OrvErr GetDefaultWorker(refcount::reffed_ptr<OrvWorker>* out) {
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  return work_mgr != nullptr ? work_mgr->GetDefaultWorker(out) : kOrvErrNotAvailable;
}

}  // namespace

OrvErr OrvPavoServer::Init() {
  refcount::reffed_ptr<OrvWorker> worker;
  OrvErr err = GetDefaultWorker(&worker);
  if (err == kOrvErrNone) {
    SetWorker(worker.get());
  }
  return err;
}

OrvErr OrvPavoServerMgr::Init() {
  auto server = OrvMakeReffed<OrvPavoServer>(kOrvHeapLowPower);
  if (!server) {
    ORV_LOGE("Failed to create a ORV pavo server.");
    return kOrvErrNoMem;
  }
  OrvErr err = server->Init();
  // Added through a local slot: the manager's slot is published under the critical mutex.
  refcount::reffed_ptr<OrvPavoServer> added;
  if (err == kOrvErrNone) {
    err = OrvAddOwnedServer(&added, std::move(server));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    pavo_server_ = std::move(added);
  }
  if (OrvRegistryMgr::inst_ != nullptr) {
    refcount::reffed_ptr<OrvWorker> worker;
    err = GetDefaultWorker(&worker);
    refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener;
    if (err == kOrvErrNone) {
      listener = OrvRegistryMgr::RegisterEventListener(
          kPavoRegNodePath, kPavoEventMask, [](void*, OrvRegistryEvent*) { OnRegistryUpdate(); }, nullptr, worker);
      err = listener ? kOrvErrNone : kOrvErrNotAvailable;
    }
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    std::swap(reg_listener_, listener);
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvPavoServerMgr::Deinit() {
  refcount::reffed_ptr<OrvPavoServer> server;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    server = std::move(pavo_server_);
    if (server) {
      listener = std::move(reg_listener_);
    }
  }
  if (!server) {
    return;
  }
  OrvRemoveOwnedServer(&server);
  listener = nullptr;
}

void OrvPavoServerMgr::OnRegistryUpdate() {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  refcount::reffed_ptr<OrvRegistryNode> node;
  uint8_t disable = 0;
  if (registry == nullptr || registry->FindNodeByPath(kPavoRegNodePath, &node) != kOrvErrNone ||
      node->GetPropValue(kDisableForDebugPropName, &disable) != kOrvErrNone || disable == 0) {
    return;
  }
  Deinit();
}

refcount::reffed_ptr<OrvPavoServer> OrvPavoServerMgr::GetPavoServer() {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  return pavo_server_;
}

}  // namespace orv
