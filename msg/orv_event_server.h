// The event hub: peers publish context events (opaque payloads under an exported event id) with
// request 300, in-process code with PublishEvent, and in-process subscribers receive them. The
// hub is latched: it keeps the last event of each id and hands it to a new subscriber at once. It
// serves at most 3 distinct ids for its life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"

namespace orv {

// Passed through unchanged; the hub gives no value a meaning.
using OrvExportedEventId = uint32_t;

// The payload half of a context event.
// Any thread: the bytes never change once the event is made.
class OrvContextEventPayload {
 public:
  virtual ~OrvContextEventPayload();
  uint64_t size() const { return size_; }
  const uint8_t* bytes() const { return bytes_; }

 protected:
  uint64_t size_ = 0;
  // A private copy on heap 1; null when empty.
  uint8_t* bytes_ = nullptr;
};

// What subscribers receive as the event argument.
// Any thread: the bytes never change once the event is made.
class OrvContextEvent : public OrvEvent, public OrvContextEventPayload {
 public:
  // A new event (heap 1) around a copy of `size` bytes, replacing what `out` held. kOrvErrNoMem
  // without memory ("Unable to allocate %d bytes for event payload." or "Unable to allocate context
  // event.").
  static OrvErr Create(unsigned long size, unsigned char const* bytes, refcount::reffed_ptr<OrvContextEvent>* out);

 private:
  OrvContextEvent() = default;
};

// One exported id of the hub: its last event and the event type its events are dispatched on.
// The entry's mutex orders publications and subscriptions, so a new subscriber never receives an
// older event after a newer one; a direct subscriber's callback runs under it and must not
// publish or subscribe to the same id.
// Any thread.
class OrvContextEventEntry : public OrvRefCounted {
 public:
  // Null without memory.
  static OrvContextEventEntry* Create(OrvExportedEventId id);
  ~OrvContextEventEntry() override;

  // A non-zero size with null bytes: "Expected a payload for the message. size=%d" and
  // kOrvErrInvalidData. The new event becomes the last one and goes to every listener.
  OrvErr UpdateAndDispatch(unsigned long size, unsigned char const* bytes) ORV_EXCLUDES(mutex_);
  // A listener (posting to `worker`, or direct without one) that receives the last event at once:
  // null before the first publication.
  OrvErr Subscribe(void (*cb)(void*, OrvEvent*), void* ctx, OrvEventListener** listener, OrvWorker* worker)
      ORV_EXCLUDES(mutex_);
  void Unsubscribe(OrvEventListener* listener);

  OrvExportedEventId id() const { return id_; }
  refcount::reffed_ptr<OrvContextEvent> last_event() ORV_EXCLUDES(mutex_);

 private:
  explicit OrvContextEventEntry(OrvExportedEventId id) : id_(id) {}

  const OrvExportedEventId id_;
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvContextEvent> last_ ORV_GUARDED_BY(mutex_);
  refcount::reffed_ptr<OrvEventType> event_type_;
};

// Requests on the server manager's worker; the in-process calls from any thread.
class OrvEventServer : public OrvServer {
 public:
  static constexpr char kName[] = "Event Hub Server";
  static constexpr int kMaxEventIds = 3;

  OrvEventServer() : OrvServer(&kOrvEventHubServerUuid) { SetName(kName); }
  ~OrvEventServer() override;

  // Type 300 publishes; every other type goes to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // kOrvErrMsg for a missing or malformed payload (answered with an error response); otherwise the
  // event is published, whatever that gives, and an empty response is sent.
  OrvErr ProcessContextEventReq(OrvServerReq* req);

  // kOrvErrNoMem when the id has no entry and none can be made (a fourth id), else as
  // UpdateAndDispatch.
  OrvErr PublishEvent(OrvExportedEventId id, unsigned long size, unsigned char const* bytes);
  OrvErr SubscribeToEvent(OrvExportedEventId id, void (*cb)(void*, OrvEvent*), void* ctx, OrvEventListener** listener,
                          OrvWorker* worker);
  void UnsubscribeFromEvent(OrvExportedEventId id, OrvEventListener* listener);

  // The id's entry or null; entries live as long as the hub.
  OrvContextEventEntry* FindEventType(OrvExportedEventId id) ORV_EXCLUDES(slots_mutex_);
  // As FindEventType, creating the entry in the first free slot. "Unable to create event_type for
  // %d" or, when all slots are taken, "Unable to insert event_type for %d", and null.
  OrvContextEventEntry* FindOrCreateEventType(OrvExportedEventId id) ORV_EXCLUDES(slots_mutex_);

 private:
  OrvContextEventEntry* FindLocked(OrvExportedEventId id) ORV_REQUIRES(slots_mutex_);

  // In-process callers may publish and subscribe from any thread while requests are served.
  OrvMutex slots_mutex_;
  refcount::reffed_ptr<OrvContextEventEntry> entries_[kMaxEventIds] ORV_GUARDED_BY(slots_mutex_);
};

// Init and Deinit on the start-up thread; `event_server` is read from any thread while it
// runs.
class OrvEventServerMgr {
 public:
  // Creates the hub and registers it with the server manager. kOrvErrNoMem without memory ("Failed
  // to create the ORV event server."), or the registration's error (the hub is dropped again).
  static OrvErr Init();
  static void Deinit();

  // The hub while it is up.
  static constinit refcount::reffed_ptr<OrvEventServer> event_server;
};

}  // namespace orv
