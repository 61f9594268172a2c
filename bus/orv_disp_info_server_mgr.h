// The "Display Info Server": the display side sends the panel's state to it, and light and
// proximity drivers follow that state on the server's display event type. The server keeps no
// state: each request is answered and then published as one event.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_server.h"

namespace orv {

// One display's state as listeners receive it. The light drivers read `status` as 0 off, 1 on,
// 2 dozing.
struct OrvDispInfoContent {
  uint8_t display_id;
  uint32_t status;
  uint32_t refresh_rate;  // Hz
  uint32_t brightness;
  float leakage;
  float luma;
  uint8_t op_hz;  // the panel's operating rate, the low 8 bits of the value sent
};

// Made by the server for each request; listeners only read it, on any thread.
class OrvDispEvent : public OrvEvent {
 public:
  explicit OrvDispEvent(const OrvDispInfoContent& content) : content_(content) {}

  // Dispatches a new event holding a copy of `content` on `type`, then drops the dispatcher's
  // reference. kOrvErrNoMem without memory (logged); nothing is dispatched then.
  static OrvErr DispatchDispEvent(OrvEventType* type, const OrvDispInfoContent& content);

  const OrvDispInfoContent& content() const { return content_; }

 private:
  const OrvDispInfoContent content_;
};

// Its requests run on the server manager's worker; Init and Deinit by its manager;
// display_event_type from any thread.
class OrvDispInfoServer : public OrvServer {
 public:
  OrvDispInfoServer() : OrvServer(&kOrvDisplayInfoServerUuid) { SetName("Display Info Server"); }

  // Creates the display event type; kOrvErrNoMem without memory (logged, and Deinit runs).
  OrvErr Init() ORV_EXCLUDES(mutex_);
  // Drops the event type.
  void Deinit() override ORV_EXCLUDES(mutex_);
  // Request 1001; the other types go to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;

  // What listeners subscribe to; null before Init and after Deinit.
  refcount::reffed_ptr<OrvEventType> display_event_type() ORV_EXCLUDES(mutex_);

 private:
  OrvErr ProcessDisplayInfo(OrvServerReq* req);

  // Guards the event type's slot: a request still queued when the server goes may run while
  // Deinit drops it.
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvEventType> display_event_type_ ORV_GUARDED_BY(mutex_);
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
