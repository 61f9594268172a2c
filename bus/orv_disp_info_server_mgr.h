// The "Display Info Server": the display side sends the panel's state to it, and light and
// proximity drivers follow that state on the server's display event type.
#pragma once

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "msg/orv_server.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvDispInfoServer : public OrvServer {
 public:
  OrvDispInfoServer() : OrvServer(&kOrvDisplayInfoServerUuid) { SetName("Display Info Server"); }
  // Drops the event type.
  void Deinit() override { display_event_type_ = nullptr; }

  refcount::reffed_ptr<OrvEventType> display_event_type_;
};

// Init on the default worker, from the start-up chain; Deinit on the start-up thread.
class OrvDispInfoServerMgr {
 public:
  // Creates the server with its event type and registers it; on failure nothing stays registered.
  static OrvErr Init();
  // Safe when Init never ran.
  static void Deinit();

  static refcount::reffed_ptr<OrvDispInfoServer> disp_info_server_;
};

}  // namespace orv
