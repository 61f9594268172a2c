// The DMA manager and its "DMA" server, through which a remote peer writes into memory regions that
// components register.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "msg/orv_server.h"

namespace orv {

class OrvDmaServer : public OrvServer {
 public:
  OrvDmaServer() : OrvServer(&kOrvDmaServerUuid) { SetName("DMA"); }
};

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

class OrvDmaMgr {
 public:
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvDmaMgrInst* inst_;
};

}  // namespace orv
