// A server and a statistics table that a manager starts and stops together.
#pragma once

#include <utility>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "msg/orv_owned_server.h"

namespace orv {

// Start and Stop by its manager, on the start-up thread.
template <class Server>
struct OrvServerWithTable {
  // Starts the server (logging `no_mem_log` without memory), then adds the table; on failure
  // stops what was started.
  OrvErr Start(const char* no_mem_log, const char* table_name, const OrvStatRecDesc* desc) {
    OrvErr err = OrvAddOwnedServer(&server, no_mem_log);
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
    OrvRemoveOwnedServer(&server);
  }

  refcount::reffed_ptr<Server> server;
  refcount::reffed_ptr<OrvStatTable> table;
};

}  // namespace orv
