/*
 * Starts one touch-bus server chosen by the registry and turns what it learns, from a pin level or
 * a message, into owner events. Listeners run on the thread that dispatches and answer through the
 * server's acknowledgement calls, which in pin mode end in a level on the XAL2AP pin. The event
 * type must exist before a server's Init and outlast its Deinit, because both may announce an
 * owner. The manager's lock covers just the reading and swapping of its two slots, so listeners
 * can call its getters from inside a dispatch.
 */
#include "bus/orv_tbn_server_mgr.h"

#include <cstring>
#include <utility>

#include "core/orv_log.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

constinit OrvMutex OrvTbnServerMgr::mutex_;
constinit refcount::reffed_ptr<OrvEventType> OrvTbnServerMgr::tbn_event_type_;
constinit refcount::reffed_ptr<OrvTbnServer> OrvTbnServerMgr::tbn_server_;

namespace {

#define TBN_LOG(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kOrvTbnLogTag, __VA_ARGS__)

// A registry that is not running gives kOrvErrNotAvailable and the same log line as a missing
// node.
OrvErr FindTbnNode(refcount::reffed_ptr<OrvRegistryNode>* node) {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(OrvTbnServerMgr::kTbnRegNodePath, node) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    TBN_LOG(ERROR, "Failed to find the TBN registry node. %d", static_cast<int>(err));
  }
  return err;
}

// Any failed read counts as one device. A stored 0 is returned as it is and acts like 1 in
// AckAndDrive, because the first count, 1, is not below 0.
uint8_t ReadDeviceCount(OrvRegistryNode* node) {
  uint8_t count = 1;
  if (node->GetPropValue("device_count", &count) != kOrvErrNone) {
    count = 1;
  }
  return count;
}

// Reads a required property of mode 1, logging "Failed to get <name> with error %d!".
template <class T>
OrvErr ReadRequired(OrvRegistryNode* node, const char* name, T* value) {
  OrvErr err = node->GetPropValue(name, value);
  if (err != kOrvErrNone) {
    TBN_LOG(ERROR, "Failed to get %s with error %d!", name, static_cast<int>(err));
  }
  return err;
}

// Opens pin `name` and configures it as input or output; "Failed to open <which> GPIO ..." when
// either fails.
OrvErr OpenPin(OrvGpioMgrInst* gpio, const char* name, bool input, const char* which,
               refcount::reffed_ptr<OrvGpio>* pin) {
  // A pin that opens but cannot be configured stays in `*pin`; the caller has to go by the
  // returned code.
  OrvErr err = gpio->InstOpen(name, pin);
  if (err == kOrvErrNone) {
    err = (*pin)->Configure(input);
  }
  if (err != kOrvErrNone) {
    TBN_LOG(ERROR, "Failed to open %s GPIO with error %d!", which, static_cast<int>(err));
  }
  return err;
}

uint8_t ReadTbnMode() {
  uint8_t mode = 0;
  refcount::reffed_ptr<OrvRegistryNode> node;
  if (FindTbnNode(&node) != kOrvErrNone) {
    TBN_LOG(DEBUG, "TBN mode: %d", 0);
    return 0;
  }
  if (node->GetPropValue(OrvTbnServerMgr::kTbnModePropName, &mode) != kOrvErrNone) {
    mode = 0;
  }
  // The bound must match the cases in MakeServer: a new kind with mode 3 would be turned into 0
  // here until it is raised.
  if (mode >= 3) {
    TBN_LOG(ERROR, "Invalid TBN mode %d!", static_cast<int>(mode));
    mode = 0;
  }
  TBN_LOG(DEBUG, "TBN mode: %d", static_cast<int>(mode));
  return mode;
}

refcount::reffed_ptr<OrvTbnServer> MakeServer(uint8_t mode) {
  switch (mode) {
    case 1:
      return OrvMakeReffed<OrvGpioTbnServer>(kOrvHeapMain);
    case 2:
      return OrvMakeReffed<OrvRawMsgTbnServer>(kOrvHeapMain);
    default:
      return OrvMakeReffed<OrvEmptyTbnServer>(kOrvHeapMain);
  }
}

}  // namespace

// The change is logged before anything can fail, so the log line alone does not prove that
// listeners heard of it.
OrvErr OrvTbnEvent::DispatchTbnEvent(SubType owner) {
  if (owner == kAp) {
    TBN_LOG(INFO, "Change bus owner to AP.");
  } else {
    TBN_LOG(INFO, "Change bus owner to XAL.");
  }
  refcount::reffed_ptr<OrvTbnEvent> event = OrvMakeReffed<OrvTbnEvent>(kOrvHeapMain, owner);
  if (!event) {
    TBN_LOG(ERROR, "Failed to allocate a ORV TBN event.");
    return kOrvErrNoMem;
  }
  // A reference of its own, so the type survives this dispatch even if the manager's Deinit
  // empties the slot meanwhile.
  refcount::reffed_ptr<OrvEventType> type = OrvTbnServerMgr::tbn_event_type();
  if (!type) {
    return kOrvErrNotAvailable;
  }
  type->Dispatch(event.get());
  return kOrvErrNone;
}

// Works in the order properties, pins, interrupt line, first owner. Each step runs only while
// `err` is clear, so the first failure is the one returned. What was already acquired is left to
// Deinit and the members' destructors.
OrvErr OrvGpioTbnServer::Init() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvErr err = FindTbnNode(&node);
  if (err == kOrvErrNone) {
    err = ReadRequired(node.get(), "ap2xal_intr_id", &ap2xal_intr_id_);
  }
  OrvRegistryPropValue ap2xal_name;
  OrvRegistryPropValue xal2ap_name;
  if (err == kOrvErrNone) {
    err = ReadRequired(node.get(), "ap2xal_gpio_id", &ap2xal_name);
  }
  if (err == kOrvErrNone) {
    err = ReadRequired(node.get(), "xal2ap_gpio_id", &xal2ap_name);
  }
  if (err == kOrvErrNone) {
    err = ReadRequired(node.get(), "ap2xal_intr_type", &ap2xal_intr_type_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  device_count_ = ReadDeviceCount(node.get());

  OrvGpioMgrInst* gpio = OrvGpioMgr::inst_;
  if (gpio == nullptr) {
    return kOrvErrNotAvailable;
  }
  err = OpenPin(gpio, ap2xal_name.text(), true, "AP2XAL", &ap2xal_gpio_);
  if (err == kOrvErrNone) {
    err = OpenPin(gpio, xal2ap_name.text(), false, "XAL2AP", &xal2ap_gpio_);
  }
  if (err != kOrvErrNone) {
    return err;
  }

  // Pins and device count are in place before the line is attached, since an interrupt may arrive
  // at once. The pin is read after attaching, so a change between the two steps is not lost. The
  // callback gets a bare `this`, which is why Deinit must detach the line before the server goes
  // away.
  refcount::reffed_ptr<OrvWorker> worker = this->worker();
  err = gpio->InstAttachIntr(ap2xal_intr_id_, ap2xal_intr_type_, &OrvGpioTbnServer::OnInterrupt, this, worker.get(),
                             &intr_line_);
  if (err != kOrvErrNone) {
    // Without the line the owner follows the pin only at start and on a touch driver's reset.
    if (err != kOrvErrNotFound) {
      TBN_LOG(ERROR, "Failed to attach interrupt line %u with error %d.", static_cast<unsigned>(ap2xal_intr_id_),
              static_cast<int>(err));
    }
    TBN_LOG(DEBUG, "RegisterInterrupt ap2xal_intr_id_ = %u.", static_cast<unsigned>(ap2xal_intr_id_));
  }
  // The announcement's own failure is logged where it happens; the server runs either way.
  (void)UpdateBusOwner(false);
  return kOrvErrNone;
}

void OrvGpioTbnServer::Deinit() {
  // The manager also calls this after a failed Init, so the line may be null here; the AP is
  // announced even then.
  if (down_.exchange(true)) {
    return;
  }
  // Detached before the final announcement, so that a later edge does not name another owner after
  // it.
  if (intr_line_) {
    intr_line_->Detach();
    intr_line_ = nullptr;
  }
  // Failure is logged by the dispatch; nothing is left to undo.
  (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp);
  OrvTbnServer::Deinit();
}

// Goes by the level the pin has now, not by the edge that led here, so two quick edges still end
// with the current owner. No earlier owner is remembered: an unchanged level is announced again.
OrvErr OrvGpioTbnServer::UpdateBusOwner(bool ap) {
  if (ap) {
    (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp);  // logged where it fails
    return kOrvErrNone;
  }
  uint32_t level = 0;
  // The pin is null when Init failed before opening it.
  OrvErr err = ap2xal_gpio_ ? ap2xal_gpio_->Read(&level) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    TBN_LOG(ERROR, "Fail to read AP2XAL pin level, err = %d.", static_cast<int>(err));
    return err;
  }
  if (level == 1) {
    (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kXal);  // logged where it fails
  } else if (level == 0) {
    (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp);  // logged where it fails
  }
  return kOrvErrNone;
}

void OrvGpioTbnServer::OnInterrupt(void* context, const OrvTimestamp& edge) {
  static_cast<OrvGpioTbnServer*>(context)->OnInterrupt(edge);
}

void OrvGpioTbnServer::OnInterrupt(const OrvTimestamp& edge) {
  // Cleared before the announcement because listeners run inside it and may acknowledge straight
  // away; clearing afterwards would lose those acknowledgements.
  ack_count_ = 0;
  (void)UpdateBusOwner(false);  // a failed read is logged there
}

// With a device count of 2 the first call counts 1 and returns, and the second counts 2 and drives
// the pin. Further calls drive it again until an interrupt clears the count. Requests and releases
// share the one counter, so the interrupt between them is what separates the rounds.
void OrvGpioTbnServer::AckAndDrive(uint32_t level, const char* ack_log, const char* fail_log) {
  const uint8_t count = static_cast<uint8_t>(ack_count_.fetch_add(1) + 1);
  if (count < device_count_) {
    return;
  }
  TBN_LOG(INFO, "%s", ack_log);
  // Uses the pin unchecked, so it needs a server whose Init succeeded; the manager publishes a
  // server only after that.
  if (xal2ap_gpio_->Write(level) != kOrvErrNone) {
    TBN_LOG(ERROR, "%s", fail_log);
  }
}

void OrvGpioTbnServer::ApRequestsAck(bool requested) {
  AckAndDrive(0, "Ack request for AP requests bus", "Fail to set XAL2AP pin to Low.");
}

void OrvGpioTbnServer::ApReleasesAck() {
  AckAndDrive(1, "Ack request for AP releases bus", "Fail to set XAL2AP pin to High.");
}

// Announces the current owner again for a driver that lost its state. Unlike the interrupt, it
// leaves the acknowledgement count as it is.
void OrvGpioTbnServer::NotifyReset() {
  TBN_LOG(INFO, "Notify the touch driver has been reset");
  (void)UpdateBusOwner(false);  // a failed read is logged there
}

void OrvGpioTbnServer::SendsLptwEventToAp(TbnLptwEvent* event) {
  TBN_LOG(DEBUG, "Cannot send the LPTW event to AP with GPIO TBN mode.");
}

OrvErr OrvRawMsgTbnServer::Init() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvErr err = FindTbnNode(&node);
  if (err != kOrvErrNone) {
    return err;
  }
  device_count_ = ReadDeviceCount(node.get());
  // Here a failed first announcement fails the whole start, while the pin server ignores it.
  return OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp);
}

void OrvRawMsgTbnServer::Deinit() {
  if (down_.exchange(true)) {
    return;
  }
  (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kXal);  // logged where it fails
  OrvTbnServer::Deinit();
}

OrvErr OrvRawMsgTbnServer::ReceiveMessage(const MsgDesc* desc) {
  uint32_t words[2];
  if (desc == nullptr || desc->data == nullptr || desc->size != sizeof(words)) {
    return kOrvErrInvalidData;
  }
  // Copied rather than cast, since the message bytes need not be aligned for 32-bit access.
  std::memcpy(words, desc->data, sizeof(words));
  TBN_LOG(INFO, "Receive TBN event id: %u, op: %u", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]));
  // Cleared ahead of the dispatch, as on an interrupt. The message {7, 2} then stores event 7 and
  // operation 2 and announces the AP.
  ack_count_ = 0;
  last_event_id_ = words[0];
  last_op_ = words[1];
  if (words[1] == kOpApTakesBus) {
    (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp);  // logged where it fails
  } else if (words[1] == kOpXalTakesBus) {
    (void)OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kXal);  // logged where it fails
  } else {
    // An unknown operation announces nobody, yet it has cleared the count and been stored, and the
    // sender still gets kOrvErrNone.
    TBN_LOG(WARN, "Receive unknown operation: %u", static_cast<unsigned>(words[1]));
  }
  return kOrvErrNone;
}

OrvErr OrvTbnServerMgr::Init() {
  {
    OrvLockGuard lock(mutex_);
    if (!tbn_event_type_) {
      tbn_event_type_.reset(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
      if (!tbn_event_type_) {
        TBN_LOG(ERROR, "Failed to create ORV TBN event type.");
        return kOrvErrNoMem;
      }
    }
  }
  OrvErr err = kOrvErrNone;
  // A server that is already published is reused, and its Init runs again. During the first Init
  // this slot is empty, so a listener that hears the first owner still gets null from
  // tbn_server().
  refcount::reffed_ptr<OrvTbnServer> server = tbn_server();
  if (!server) {
    server = MakeServer(ReadTbnMode());
    if (!server) {
      TBN_LOG(ERROR, "Failed to create a ORV TBN server.");
      err = kOrvErrNoMem;
    }
  }
  if (err == kOrvErrNone) {
    // Its Init dispatches the first owner, so it runs without the lock.
    err = server->Init();
    if (err == kOrvErrNone) {
      // Replaces a server a former Init left.
      refcount::reffed_ptr<OrvTbnServer> slot = tbn_server();
      // Registration works on a local copy of the slot, so the lock is taken only for the final
      // move.
      err = OrvAddOwnedServer(&slot, server);
      if (err == kOrvErrNone) {
        OrvLockGuard lock(mutex_);
        tbn_server_ = std::move(slot);
      }
    }
    // Published only once listed, so a server that failed is taken down here.
    if (err != kOrvErrNone) {
      // Must come before the manager's Deinit below, which drops the event type this call may
      // still dispatch on.
      server->Deinit();
    }
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvTbnServerMgr::Deinit() {
  refcount::reffed_ptr<OrvTbnServer> server;
  {
    OrvLockGuard lock(mutex_);
    // Emptying the slot first gives new callers null, while those who already hold a reference
    // keep a live object.
    server = std::move(tbn_server_);
  }
  if (server) {
    // The removal gets a reference of its own to work on; `server` keeps the object alive for the
    // Deinit call that follows.
    refcount::reffed_ptr<OrvTbnServer> slot = server;
    OrvRemoveOwnedServer(&slot);
    // Its Deinit may still dispatch an owner, so the event type goes after it.
    server->Deinit();
    server = nullptr;
  }
  // Declared outside the locked block, so the manager's reference is released at the end of the
  // function, without the lock.
  refcount::reffed_ptr<OrvEventType> type;
  {
    OrvLockGuard lock(mutex_);
    type = std::move(tbn_event_type_);
  }
}

// The copy takes its reference under the lock, so Deinit cannot release the object between the
// read and the caller's use.
refcount::reffed_ptr<OrvEventType> OrvTbnServerMgr::tbn_event_type() {
  OrvLockGuard lock(mutex_);
  return tbn_event_type_;
}

refcount::reffed_ptr<OrvTbnServer> OrvTbnServerMgr::tbn_server() {
  OrvLockGuard lock(mutex_);
  return tbn_server_;
}

}  // namespace orv
