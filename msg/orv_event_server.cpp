/*
 * Latches and distributes events by id: a publication, from a peer's request or an in-process
 * call, is copied into an event, stored as its entry's last one and dispatched to that entry's
 * listeners. The hub's slot lock covers finding or creating an entry, and the entry's own lock
 * covers storing, dispatching and subscribing. The slot lock is released before the entry is used,
 * so a slow callback on one id does not hold up lookups of another. Publishing and subscribing
 * both create the entry on demand, so either may come first.
 */
#include "msg/orv_event_server.h"

#include <cstring>

#include "core/orv_log.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"

namespace orv {

// ---- Events and entries -------------------------------------------------------------------

OrvContextEventPayload::~OrvContextEventPayload() { OrvFree(bytes_); }

// Both allocations come before `out` is touched, so a failure leaves the caller's event in place.
// For size 0 nothing is copied and bytes_ stays null, whatever `bytes` is.
OrvErr OrvContextEvent::Create(unsigned long size, unsigned char const* bytes,
                               refcount::reffed_ptr<OrvContextEvent>* out) {
  uint8_t* copy = nullptr;
  if (size != 0) {
    copy = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size));
    if (copy == nullptr) {
      ORV_LOGE("Unable to allocate %d bytes for event payload.", static_cast<int>(size));
      return kOrvErrNoMem;
    }
    std::memcpy(copy, bytes, size);
  }
  OrvContextEvent* event = new (kOrvHeapMain) OrvContextEvent();
  if (event == nullptr) {
    ORV_LOGE("Unable to allocate context event.");
    // No event owns the copy yet, so no destructor would free it.
    OrvFree(copy);
    return kOrvErrNoMem;
  }
  event->size_ = size;
  event->bytes_ = copy;
  out->reset(event, refcount::kAdoptRef);
  return kOrvErrNone;
}

OrvContextEventEntry* OrvContextEventEntry::Create(OrvExportedEventId id) {
  OrvContextEventEntry* entry = new (kOrvHeapMain) OrvContextEventEntry(id);
  if (entry == nullptr) {
    return nullptr;
  }
  entry->event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
  if (!entry->event_type_) {
    entry->Release();
    return nullptr;
  }
  return entry;
}

OrvContextEventEntry::~OrvContextEventEntry() = default;

// Hands out a counted reference, so the event survives a publication that replaces last_ once the
// lock is dropped.
refcount::reffed_ptr<OrvContextEvent> OrvContextEventEntry::last_event() {
  OrvLockGuard lock(mutex_);
  return last_;
}

OrvErr OrvContextEventEntry::UpdateAndDispatch(unsigned long size, unsigned char const* bytes) {
  if (size != 0 && bytes == nullptr) {
    ORV_LOGE("Expected a payload for the message. size=%d", static_cast<int>(size));
    return kOrvErrInvalidData;
  }
  // The copy is made before locking, so a failed allocation leaves last_ as it was and reaches no
  // listener.
  refcount::reffed_ptr<OrvContextEvent> event;
  OrvErr err = OrvContextEvent::Create(size, bytes, &event);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvLockGuard lock(mutex_);
  // Storing and dispatching under one lock leaves a subscriber two cases: added before, it gets
  // this event from Dispatch; added after, from last_.
  last_ = event;
  event_type_->Dispatch(event.get());
  return kOrvErrNone;
}

OrvErr OrvContextEventEntry::Subscribe(void (*cb)(void*, OrvEvent*), void* ctx, OrvEventListener** listener,
                                       OrvWorker* worker) {
  // Held across both steps: were it released after AddListener, an event published in between
  // would reach the listener twice, once from its publication and once from last_.
  OrvLockGuard lock(mutex_);
  OrvErr err = event_type_->AddListener(worker, cb, ctx, listener);
  if (err != kOrvErrNone) {
    return err;
  }
  (*listener)->Dispatch(last_.get());
  return kOrvErrNone;
}

// Takes no entry lock, unlike Subscribe, so a direct callback already running under mutex_ does
// not ask for it again here.
void OrvContextEventEntry::Unsubscribe(OrvEventListener* listener) { event_type_->RemoveListener(listener); }

// ---- Server -------------------------------------------------------------------------------

OrvEventServer::~OrvEventServer() = default;

OrvErr OrvEventServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeContextEvent) {
    return ProcessContextEventReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvEventServer::ProcessContextEventReq(OrvServerReq* req) {
  const OrvMsgContextEventReq* payload = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &payload);
  if (err != kOrvErrNone) {
    ORV_LOGE("Invalid context event message (err=%d)", static_cast<int>(err));
    return err;
  }
  const flatbuffers::Vector<uint8_t>* data = payload->data();
  // A payload table without bytes publishes an empty event.
  err = PublishEvent(payload->event_id(), data != nullptr ? data->size() : 0, data != nullptr ? data->data() : nullptr);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to publish context event %d with error %u.", static_cast<int>(payload->event_id()), err);
  }
  OrvServerResp resp;
  if (SendResp(req, &resp) != kOrvErrNone) {
    ORV_LOGE("Failed to send context event response.");
  }
  return kOrvErrNone;
}

OrvErr OrvEventServer::PublishEvent(OrvExportedEventId id, unsigned long size, unsigned char const* bytes) {
  OrvContextEventEntry* entry = FindOrCreateEventType(id);
  if (entry == nullptr) {
    return kOrvErrNoMem;
  }
  ORV_LOGI("Publishing event: id=%d, size=%d", static_cast<int>(id), static_cast<int>(size));
  return entry->UpdateAndDispatch(size, bytes);
}

OrvErr OrvEventServer::SubscribeToEvent(OrvExportedEventId id, void (*cb)(void*, OrvEvent*), void* ctx,
                                        OrvEventListener** listener, OrvWorker* worker) {
  OrvContextEventEntry* entry = FindOrCreateEventType(id);
  if (entry == nullptr) {
    return kOrvErrNoMem;
  }
  ORV_LOGI("Subscribing: ev(%d) -> h(%p)", static_cast<int>(id), reinterpret_cast<void*>(cb));
  return entry->Subscribe(cb, ctx, listener, worker);
}

void OrvEventServer::UnsubscribeFromEvent(OrvExportedEventId id, OrvEventListener* listener) {
  // Only looks the id up, so unsubscribing from an unknown id uses no slot.
  OrvContextEventEntry* entry = FindEventType(id);
  if (entry == nullptr || listener == nullptr) {
    return;
  }
  ORV_LOGI("Unsubscribing: ev(%d) -> h(%p)", static_cast<int>(id), static_cast<void*>(listener));
  entry->Unsubscribe(listener);
}

OrvContextEventEntry* OrvEventServer::FindLocked(OrvExportedEventId id) {
  for (refcount::reffed_ptr<OrvContextEventEntry>& entry : entries_) {
    if (entry && entry->id() == id) {
      return entry.get();
    }
  }
  return nullptr;
}

// The caller uses the pointer after the lock is released, which relies on a filled slot never
// being emptied or replaced while the hub lives.
OrvContextEventEntry* OrvEventServer::FindEventType(OrvExportedEventId id) {
  OrvLockGuard lock(slots_mutex_);
  return FindLocked(id);
}

// Search and insertion share one lock, so two threads bringing the same new id cannot fill two
// slots. With ids 7, 9 and 12 in place, 7 returns the first slot's entry, while 20 finds neither a
// match nor a free slot and gives null, which PublishEvent reports as kOrvErrNoMem.
OrvContextEventEntry* OrvEventServer::FindOrCreateEventType(OrvExportedEventId id) {
  OrvLockGuard lock(slots_mutex_);
  OrvContextEventEntry* found = FindLocked(id);
  if (found != nullptr) {
    return found;
  }
  for (refcount::reffed_ptr<OrvContextEventEntry>& slot : entries_) {
    if (!slot) {
      // A failed Create leaves the slot empty, so a later call can try it again.
      slot.reset(OrvContextEventEntry::Create(id), refcount::kAdoptRef);
      if (!slot) {
        ORV_LOGE("Unable to create event_type for %d", static_cast<int>(id));
      }
      return slot.get();
    }
  }
  ORV_LOGE("Unable to insert event_type for %d", static_cast<int>(id));
  return nullptr;
}

// ---- Manager ------------------------------------------------------------------------------

constinit refcount::reffed_ptr<OrvEventServer> OrvEventServerMgr::event_server;

OrvErr OrvEventServerMgr::Init() { return OrvAddOwnedServer(&event_server, "Failed to create the ORV event server."); }

void OrvEventServerMgr::Deinit() { OrvRemoveOwnedServer(&event_server); }

}  // namespace orv
