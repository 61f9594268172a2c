// The DMA manager and its "DMA" server, through which a remote peer writes into memory regions that
// components register.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "msg/orv_server.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvDmaServer : public OrvServer {
 public:
  OrvDmaServer() : OrvServer(&kOrvDmaServerUuid) { SetName("DMA"); }
};

// Made and dropped by OrvDmaMgr on the start-up thread.
class OrvDmaMgrInst : public OrvBase {
 public:
  OrvDmaMgrInst() = default;
  virtual ~OrvDmaMgrInst() = default;
  // Starts the server; on failure nothing stays registered.
  OrvErr Init();
  void Deinit();

 private:
  refcount::reffed_ptr<OrvDmaServer> server_;
};

// Init and Deinit on the start-up thread.
class OrvDmaMgr {
 public:
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvDmaMgrInst* inst_;
};

}  // namespace orv
