// The one server a manager owns in a static slot: created and added to the server manager, or
// removed and dropped.
#pragma once

#include <utility>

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

// Replaces the server in `slot` with `server`, which the caller created and prepared, and adds
// it to the server manager. On the server manager's error the slot is left empty.
template <class T>
OrvErr OrvAddOwnedServer(refcount::reffed_ptr<T>* slot, refcount::reffed_ptr<T> server) {
  OrvRemoveOwnedServer(slot);
  *slot = std::move(server);
  OrvErr err = OrvServerMgr::AddServer(slot->get());
  if (err != kOrvErrNone) {
    OrvRemoveOwnedServer(slot);
  }
  return err;
}

// Replaces the server in `slot` with a new T on heap 1 and adds it to the server manager.
// kOrvErrNoMem without memory (logging `no_mem_log`), or the server manager's error; the slot is
// then empty.
template <class T>
OrvErr OrvAddOwnedServer(refcount::reffed_ptr<T>* slot, const char* no_mem_log) {
  OrvRemoveOwnedServer(slot);
  refcount::reffed_ptr<T> server = OrvMakeReffed<T>(kOrvHeapMain);
  if (!server) {
    ORV_LOGE("%s", no_mem_log);
    return kOrvErrNoMem;
  }
  return OrvAddOwnedServer(slot, std::move(server));
}

}  // namespace orv
