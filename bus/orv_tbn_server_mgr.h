// Touch-bus negotiation: who owns the touch controller's bus, the application processor or the
// co-processor. One server of the kind the registry selects ("/tbn" "tbn_mode") is started when
// the registry is loaded: none (mode 0), two pins and an interrupt line (mode 1), or raw 8-byte
// messages (mode 2). Owner changes are published as OrvTbnEvent on one event type; the touch
// drivers acknowledge through the server.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_server.h"
#include "msg/orv_tx_msg.h"

namespace orv {

// A long press (low-power touch wake-up) a touch driver forwards to the AP; the server passes it
// through by reference only. Its layout is the AP's: two zero words, then the press as the touch
// driver reports it (sizes in pixels, orientation scaled), each truncated toward zero.
class TbnLptwEvent {
 public:
  uint64_t reserved0 = 0;
  uint32_t reserved1 = 0;
  int16_t x = 0;
  int16_t y = 0;
  int16_t size1 = 0;
  int16_t size2 = 0;
  int16_t orientation = 0;
};

// Takes messages a transport or the platform received for a component.
class ReceiveHandler {
 public:
  virtual ~ReceiveHandler() = default;
  virtual OrvErr ReceiveMessage(const MsgDesc* desc) = 0;
};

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

  // Logs the change and dispatches `owner` on OrvTbnServerMgr::tbn_event_type() on the calling
  // thread. kOrvErrNoMem without memory for the event, kOrvErrNotAvailable without the type.
  static OrvErr DispatchTbnEvent(SubType owner);

 private:
  const SubType owner_;
};

// Answers no request type of its own.
// Init and Deinit by the TBN manager; the acknowledgements and reports from the touch driver's
// single worker.
class OrvTbnServer : public OrvServer {
 public:
  OrvTbnServer() : OrvServer(&kOrvTbnServerUuid) { SetName("TBN Server"); }
  virtual OrvErr Init() = 0;
  // The acknowledgements and reports of the touch drivers.
  virtual void ApRequestsAck(bool requested) = 0;
  virtual void ApReleasesAck() = 0;
  virtual void NotifyReset() = 0;
  virtual void SendsLptwEventToAp(TbnLptwEvent* event) = 0;
};

// Mode 0: no negotiation.
// Any thread: it does nothing.
class OrvEmptyTbnServer : public OrvTbnServer {
 public:
  OrvErr Init() override { return kOrvErrNone; }
  void ApRequestsAck(bool requested) override {}
  void ApReleasesAck() override {}
  void NotifyReset() override {}
  void SendsLptwEventToAp(TbnLptwEvent* event) override {}
};

// Mode 1: the AP drives a pin the co-processor reads (level 1: the co-processor owns the bus) and
// raises an interrupt line on each change; the co-processor acknowledges on a pin of its own, low
// when the AP may take the bus, high when the AP released it, once "device_count" touch drivers
// acknowledged. OnInterrupt runs on the server's worker.
class OrvGpioTbnServer : public OrvTbnServer {
 public:
  OrvErr Init() override;
  // Detaches the line, then hands the bus to the AP.
  void Deinit() override;
  void ApRequestsAck(bool requested) override;
  void ApReleasesAck() override;
  void NotifyReset() override;
  void SendsLptwEventToAp(TbnLptwEvent* event) override;

  // With true announces the AP; otherwise the owner the AP's pin shows (no event for a level
  // other than 0 or 1). The pin's read error, else kOrvErrNone.
  OrvErr UpdateBusOwner(bool ap);
  // The callback of the AP-to-co-processor line; `context` is the server.
  static void OnInterrupt(void* context, const OrvTimestamp& edge);
  void OnInterrupt(const OrvTimestamp& edge);

 private:
  // Counts one acknowledgement; once "device_count" of them arrived, logs `ack_log` and drives
  // the co-processor's pin to `level` (`fail_log` when that fails).
  void AckAndDrive(uint32_t level, const char* ack_log, const char* fail_log);

  uint32_t ap2xal_intr_id_ = 0;
  refcount::reffed_ptr<OrvGpio> xal2ap_gpio_;  // driven
  refcount::reffed_ptr<OrvGpio> ap2xal_gpio_;  // read
  int32_t ap2xal_intr_type_ = 0;
  refcount::reffed_ptr<OrvIntrLine> intr_line_;
  uint8_t device_count_ = 1;
  // Cleared by the interrupt on the server's worker, counted on the touch driver's.
  std::atomic<uint8_t> ack_count_{0};
  // Deinit runs from the manager and again as the release hook; only the first one acts.
  std::atomic<bool> down_{false};
};

// Mode 2: the owner comes in raw 8-byte messages {event id, operation} in the platform's byte
// order (operation 1: the co-processor takes the bus, 2: the AP takes it); acknowledgements are
// only counted. ReceiveMessage on the thread that received the message.
class OrvRawMsgTbnServer : public ReceiveHandler, public OrvTbnServer {
 public:
  static constexpr uint32_t kOpXalTakesBus = 1;
  static constexpr uint32_t kOpApTakesBus = 2;

  // Announces the AP.
  OrvErr Init() override;
  // Hands the bus to the co-processor.
  void Deinit() override;
  void ApRequestsAck(bool requested) override { ++ack_count_; }
  void ApReleasesAck() override { ++ack_count_; }
  void NotifyReset() override {}
  void SendsLptwEventToAp(TbnLptwEvent* event) override {}
  // kOrvErrInvalidData for anything but 8 bytes.
  OrvErr ReceiveMessage(const MsgDesc* desc) override;

  uint8_t ack_count() const { return ack_count_; }

 private:
  std::atomic<uint32_t> last_event_id_{0};
  std::atomic<uint32_t> last_op_{0};
  uint8_t device_count_ = 1;
  std::atomic<uint8_t> ack_count_{0};
  // As in the GPIO kind.
  std::atomic<bool> down_{false};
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

  // Touch drivers subscribe to the event type and call the server's acknowledgements; each is
  // null while not running.
  static refcount::reffed_ptr<OrvEventType> tbn_event_type() ORV_EXCLUDES(mutex_);
  static refcount::reffed_ptr<OrvTbnServer> tbn_server() ORV_EXCLUDES(mutex_);

  // Guards the two slots, which Init and Deinit write while other threads read them. Never held
  // while a server or listener runs.
  static constinit OrvMutex mutex_;
  // Init keeps an event type it finds here, so a test may listen from the first owner on.
  static constinit refcount::reffed_ptr<OrvEventType> tbn_event_type_ ORV_GUARDED_BY(mutex_);
  static constinit refcount::reffed_ptr<OrvTbnServer> tbn_server_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
