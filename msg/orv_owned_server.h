// The one server a manager owns in a static slot: created and added to the server manager, or
// removed and dropped.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "msg/orv_server_mgr.h"

namespace orv {

// Removes the server held in `slot` from the server manager and drops it; nothing when empty.
template <class T>
void OrvRemoveOwnedServer(refcount::reffed_ptr<T>* slot) {
  if (*slot) {
    OrvServerMgr::RemoveServer(slot->get());
    *slot = nullptr;
  }
}

// Replaces the server in `slot` with a new T on heap 1 and adds it to the server manager.
// kOrvErrNoMem without memory (logging `no_mem_log`), or the server manager's error; the slot is
// then empty.
template <class T>
OrvErr OrvAddOwnedServer(refcount::reffed_ptr<T>* slot, const char* no_mem_log) {
  OrvRemoveOwnedServer(slot);
  T* server = new (kOrvHeapMain) T();
  if (server == nullptr) {
    ORV_LOGE("%s", no_mem_log);
    return kOrvErrNoMem;
  }
  slot->reset(server, refcount::kAdoptRef);
  OrvErr err = OrvServerMgr::AddServer(server);
  if (err != kOrvErrNone) {
    OrvRemoveOwnedServer(slot);
  }
  return err;
}

}  // namespace orv
