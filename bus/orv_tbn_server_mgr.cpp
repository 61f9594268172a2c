#include "bus/orv_tbn_server_mgr.h"

#include "core/orv_log.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

refcount::reffed_ptr<OrvEventType> OrvTbnServerMgr::tbn_event_type_;
refcount::reffed_ptr<OrvTbnServer> OrvTbnServerMgr::tbn_server_;

namespace {

uint8_t ReadTbnMode() {
  uint8_t mode = 0;
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err =
      registry != nullptr ? registry->FindNodeByPath(OrvTbnServerMgr::kTbnRegNodePath, &node) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, kOrvTbnLogTag, "Failed to find the TBN registry node. %d", static_cast<int>(err));
    return 0;
  }
  if (node->GetPropValue(OrvTbnServerMgr::kTbnModePropName, &mode) != kOrvErrNone) {
    mode = 0;
  }
  if (mode >= 3) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, kOrvTbnLogTag, "Invalid TBN mode %d!", static_cast<int>(mode));
    mode = 0;
  }
  ORV_LOG_TAG(ANDROID_LOG_DEBUG, kOrvTbnLogTag, "TBN mode: %d", static_cast<int>(mode));
  return mode;
}

}  // namespace

OrvErr OrvTbnServerMgr::Init() {
  if (!tbn_event_type_) {
    tbn_event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
    if (!tbn_event_type_) {
      ORV_LOG_TAG(ANDROID_LOG_ERROR, kOrvTbnLogTag, "Failed to create ORV TBN event type.");
      return kOrvErrNoMem;
    }
  }
  OrvErr err = kOrvErrNone;
  if (!tbn_server_) {
    uint8_t mode = ReadTbnMode();
    if (mode != 0) {
      // The negotiating kinds need GPIO pins or raw touch-bus messages, which this platform does
      // not deliver.
      ORV_LOG_TAG(ANDROID_LOG_ERROR, kOrvTbnLogTag, "TBN mode %d is not supported.", static_cast<int>(mode));
      err = kOrvErrUnsupported;
    } else {
      tbn_server_ = OrvMakeReffed<OrvEmptyTbnServer>(kOrvHeapMain);
      if (!tbn_server_) {
        ORV_LOG_TAG(ANDROID_LOG_ERROR, kOrvTbnLogTag, "Failed to create a ORV TBN server.");
        err = kOrvErrNoMem;
      }
    }
  }
  if (err == kOrvErrNone) {
    err = tbn_server_->Init();
  }
  if (err == kOrvErrNone) {
    // A failed add empties the slot, so the server is taken down here.
    refcount::reffed_ptr<OrvTbnServer> server = tbn_server_;
    err = OrvAddOwnedServer(&tbn_server_, server);
    if (err != kOrvErrNone) {
      server->Deinit();
    }
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvTbnServerMgr::Deinit() {
  refcount::reffed_ptr<OrvTbnServer> server = tbn_server_;
  OrvRemoveOwnedServer(&tbn_server_);
  if (server) {
    server->Deinit();
    server = nullptr;
  }
  tbn_event_type_ = nullptr;
}

}  // namespace orv
