// Touch-bus negotiation: who owns the touch controller's bus, the application processor or the
// co-processor. One server of the kind the registry selects ("/tbn" "tbn_mode") is started when
// the registry is loaded; owner changes are published as OrvTbnEvent on one event type.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "msg/orv_server.h"

namespace orv {

// Every line of the touch-bus negotiation goes under this tag.
constexpr char kOrvTbnLogTag[] = "tbx";

// Any thread: the owner never changes.
class OrvTbnEvent : public OrvEvent {
 public:
  // The new bus owner.
  enum SubType : uint32_t {
    kAp = 1,
    kXal = 2,
  };
  explicit OrvTbnEvent(SubType owner) : owner_(owner) {}
  SubType owner() const { return owner_; }

 private:
  const SubType owner_;
};

// Answers no request type of its own.
// Init by the TBN manager; the acknowledgements from any thread.
class OrvTbnServer : public OrvServer {
 public:
  OrvTbnServer() : OrvServer(&kOrvTbnServerUuid) { SetName("TBN Server"); }
  virtual OrvErr Init() = 0;
  // The acknowledgements and reports of the touch drivers.
  virtual void ApRequestsAck(bool requested) = 0;
  virtual void ApReleasesAck() = 0;
  virtual void NotifyReset() = 0;
};

// Mode 0: no negotiation.
// Any thread: it does nothing.
class OrvEmptyTbnServer : public OrvTbnServer {
 public:
  OrvErr Init() override { return kOrvErrNone; }
  void ApRequestsAck(bool requested) override {}
  void ApReleasesAck() override {}
  void NotifyReset() override {}
};

// Init on the default worker, from the start-up chain; Deinit on the start-up thread; the event
// type and the server are read from any thread while it runs.
class OrvTbnServerMgr {
 public:
  static constexpr char kTbnRegNodePath[] = "/tbn";
  static constexpr char kTbnModePropName[] = "tbn_mode";

  // Creates the event type and starts the server of the registry's mode (mode 0 when "/tbn" or its
  // mode is missing or out of range). On failure nothing stays registered.
  static OrvErr Init();
  // Safe when Init never ran.
  static void Deinit();

  // Touch drivers subscribe here and call the server's acknowledgements.
  static refcount::reffed_ptr<OrvEventType> tbn_event_type_;
  static refcount::reffed_ptr<OrvTbnServer> tbn_server_;
};

}  // namespace orv
