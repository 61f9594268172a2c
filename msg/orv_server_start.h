// Starting and stopping the one server a manager owns, alone or with a statistics table.
#pragma once

#include <utility>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "msg/orv_server.h"
#include "msg/orv_server_mgr.h"

namespace orv {

// Creates a `T` on `heap` and adds it to the server manager; on success it goes to `*out`. On
// failure nothing stays registered and `*out` is left as it was. `what` names the server in the
// log line of a failed allocation: "Failed to create a ORV <what> server.".
template <class T>
OrvErr OrvStartServer(OrvHeapEnum heap, const char* what, refcount::reffed_ptr<T>* out) {
  refcount::reffed_ptr<T> server(new (heap) T(), refcount::kAdoptRef);
  if (!server) {
    ORV_LOGE("Failed to create a ORV %s server.", what);
    return kOrvErrNoMem;
  }
  OrvErr err = OrvServerMgr::AddServer(server.get());
  if (err != kOrvErrNone) {
    OrvServerMgr::RemoveServer(server.get());
    return err;
  }
  *out = std::move(server);
  return kOrvErrNone;
}

// Removes the server from the server manager and drops the reference; nothing without one.
template <class T>
void OrvStopServer(refcount::reffed_ptr<T>* server) {
  refcount::reffed_ptr<T> stopped = std::move(*server);
  if (stopped) {
    OrvServerMgr::RemoveServer(stopped.get());
  }
}

// A server and a statistics table that a manager starts and stops together.
template <class Server>
struct OrvServerWithTable {
  // Starts the server, then adds the table; on failure stops what was started.
  OrvErr Start(OrvHeapEnum heap, const char* what, const char* table_name, const OrvStatRecDesc* desc) {
    OrvErr err = OrvStartServer(heap, what, &server);
    if (err == kOrvErrNone) {
      err = OrvStatMgr::AddTable(table_name, desc, &table);
    }
    if (err != kOrvErrNone) {
      Stop();
    }
    return err;
  }
  // Removes the table and the server, each when present.
  void Stop() {
    refcount::reffed_ptr<OrvStatTable> removed = std::move(table);
    if (removed) {
      OrvStatMgr::RemoveTable(removed.get());
    }
    OrvStopServer(&server);
  }

  refcount::reffed_ptr<Server> server;
  refcount::reffed_ptr<OrvStatTable> table;
};

}  // namespace orv
