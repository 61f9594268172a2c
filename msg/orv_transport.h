// The base of every transport: everything that does not depend on the medium. The connected state
// and its event, a transmit queue drained by one flusher at a time, retransmission with a back-off
// timer and a give-up rule, fragmentation and batching on the way out, and on the way in
// verification, dispatch by envelope kind, reassembly, batch unpacking and event delivery. A
// concrete transport supplies SendLimitedMsg, which puts one message of at most the maximum size
// on the medium, and feeds every buffer it receives into ProcessMsg.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_condition_queue.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_timer.h"
#include "msg/orv_condition_latch.h"
#include "msg/orv_msg.h"
#include "msg/orv_tx_msg.h"

namespace orv {

class OrvMsgReassembler;

// Dispatched on a transport's connection event type at every change of its connected state.
// Any thread: the state never changes.
class OrvTransportConnectionEvent : public OrvEvent {
 public:
  explicit OrvTransportConnectionEvent(bool connected) : connected_(connected) {}
  // Dispatches a new event on `type`, allocated on `heap`; logged when there is no memory.
  static void Dispatch(OrvEventType* type, bool connected, OrvHeapEnum heap);
  bool connected() const { return connected_; }

 private:
  const bool connected_;
};

// Init by the concrete transport's creator; sending and SetIsConnected from any thread;
// ProcessMsg and the rest of the receive side from one receiving thread at a time.
class OrvTransport : public OrvRefCounted {
 public:
  using MsgHandler = OrvErr (*)(OrvTransport* transport, const OrvMsg* msg, void* context);

  // One queued message in one memory block: this header, then the copied bytes.
  struct MsgQueueEntry {
    MsgQueueEntry* next;
    MsgDesc desc;
    uint8_t from_pool;
  };
  static constexpr size_t kMsgQueueEntryHeaderSize = 40;

  // The transmit condition is unmet from this many queued messages until the queue is back at
  // kTxQueueLowWater.
  static constexpr uint32_t kTxQueueHighWater = 8;
  static constexpr uint32_t kTxQueueLowWater = 4;
  // The transmit queue never holds more messages or bytes than these (a peer that stops reading
  // would otherwise make it grow without end); a send that does not fit is refused with 17 and
  // counted. A fragmented message goes in whole or not at all, so both leave room for the
  // fragments of the largest message that can be reassembled, cut for a medium of 1012-byte
  // messages (the co-processor channels).
  static constexpr uint32_t kTxQueueMaxLen = 4096;
  static constexpr uint64_t kTxQueueMaxBytes = 4 * 1024 * 1024;
  // Envelopes inside reassembled messages and batches are processed again; deeper nesting than
  // this is refused.
  static constexpr uint32_t kMaxRxNesting = 8;
  // No envelope fits in fewer bytes (root offset, table and vtable). Every envelope a correct
  // peer nests in a received buffer has bytes of its own there, so a buffer of n bytes holds at
  // most n / kMinEnvelopeSize of them across all levels; the envelopes beyond are refused (a
  // batch may point all its entries at one entry). A reassembled message adds what its earlier
  // fragments brought.
  static constexpr size_t kMinEnvelopeSize = 8;

  // Releases the entries still queued.
  ~OrvTransport() override;
  // Release hook: cancels a pending retransmission, drops the reassembly in progress, the
  // transmit condition queue and both event types.
  void Deinit() override;
  // Run by the concrete transport after construction. kOrvErrNoMem when an event type or the
  // condition queue cannot be created. The transport starts disconnected.
  virtual OrvErr Init();
  virtual void Poll() {}
  // A change dispatches an OrvTransportConnectionEvent; disconnecting cancels a pending
  // retransmission. Reconnecting does not flush. Changes from several threads are dispatched in
  // the order in which they were made, so a listener must not change the connected state of the
  // transport on the dispatching thread.
  virtual void SetIsConnected(bool connected);
  // Puts one finished message of at most the maximum size on the medium.
  virtual OrvErr SendLimitedMsg(MsgDesc* desc) = 0;
  // "ORV request messages not supported." and kOrvErrUnsupported.
  virtual OrvErr ProcessReqMsg(const OrvMsg* msg);
  // "ORV response messages not supported." and kOrvErrUnsupported.
  virtual OrvErr ProcessRespMsg(const OrvMsg* msg);
  // Deliver the envelope as an event of kind 5 or 9 on the message-received event type.
  virtual OrvErr ProcessEventMsg(const OrvMsg* msg, bool non_wake_up);
  virtual OrvErr ProcessRawMsg(const OrvMsg* msg, bool non_wake_up);

  // Any thread. Finishes the message when needed, queues it (in fragments when it is larger than
  // the maximum) and flushes. kOrvErrIo when not connected (nothing queued); kOrvErrNoMem without
  // memory for a queue entry; kOrvErrFull when the transmit queue has no room for it;
  // kOrvErrTooBig when the maximum is not larger than the fragment overhead or a message to
  // fragment is larger than a receiver reassembles (OrvMsgReassembler::kMaxTotalSize). On failure
  // the caller's message is untouched; once queued, the queue owns its own copy of the bytes.
  OrvErr SendMsg(OrvTxMsg* msg);
  OrvErr SendMsg(MsgDesc* desc);
  // Sends the messages in as few batches as the maximum size allows; the first error is returned.
  OrvErr SendMsgBatch(OrvTxMsg** msgs, int count);
  // Sends all of them as one batch (fragmented when larger than the maximum).
  OrvErr SendLimitedMsgBatch(OrvTxMsg** msgs, int count);

  // A transport that receives on several channels at once (the co-processor's wake-up and
  // non-wake-up channels and a shared-memory ring) names the channel of each buffer, so that
  // fragmented messages arriving on different channels are reassembled apart.
  static constexpr uint32_t kMaxRxChannels = 3;

  // Called by the concrete transport for every received buffer, from one thread at a time; returns
  // the handler's result. The buffer may be reused once it returns. The first form receives on
  // channel 0; a channel of kMaxRxChannels or more is refused with kOrvErrInvalidArg.
  OrvErr ProcessMsg(const void* data, size_t size, bool non_wake_up);
  OrvErr ProcessMsg(const void* data, size_t size, bool non_wake_up, uint32_t channel);
  OrvErr ProcessFragMsg(const OrvMsg* msg, bool non_wake_up);
  OrvErr ProcessBatchMsg(const OrvMsg* msg, bool non_wake_up);
  // What ProcessEventMsg and ProcessRawMsg do; kOrvErrUnsupported for any kind but 5 and 9.
  OrvErr DispatchTransportEventOnMsg(const OrvMsg* msg, OrvMsgType kind, bool non_wake_up);

  // What lies at the other end. A transport that leads to the application processor
  // (kOrvPeerKindAp) marks the power manager when it sends to a suspended one, and servers count
  // what they send on it in their ap_* columns. 0 unless set.
  static constexpr uint32_t kOrvPeerKindAp = 2;
  uint32_t peer_kind() const { return peer_kind_.load(std::memory_order_relaxed); }
  // Before the transport sends.
  void set_peer_kind(uint32_t kind) { peer_kind_.store(kind, std::memory_order_relaxed); }

  bool IsConnected() const { return connected_.load(std::memory_order_acquire); }
  // Sends refused because the transmit queue was full.
  uint64_t tx_queue_refused() const { return tx_queue_refused_.load(std::memory_order_relaxed); }
  uint64_t max_msg_size() const { return max_msg_size_.load(std::memory_order_relaxed); }
  // The handler of envelope kinds that neither the transport nor the manager's table takes. Set
  // it before the transport receives.
  void SetDefaultMsgHandler(MsgHandler handler, void* context);

  // Null before Init and after Deinit.
  OrvConditionQueue* tx_condition_queue() const { return tx_condition_queue_.get(); }
  OrvEventType* connection_event_type() const { return connection_event_type_.get(); }
  OrvEventType* msg_received_event_type() const { return msg_received_event_type_.get(); }

 protected:
  OrvTransport() = default;
  // 0: no limit. Larger messages are fragmented.
  void set_max_msg_size(uint64_t size) { max_msg_size_.store(size, std::memory_order_relaxed); }

 private:
  static OrvErr QueueFrag(void* transport, OrvTxMsgFrag* frag);
  static void TxRetryTimerCallback(void* transport);

  OrvErr SendFragmentedMsg(MsgDesc* desc) ORV_EXCLUDES(frag_mutex_);
  // `reserved`: the room was checked for the whole fragmented message this entry belongs to.
  OrvErr TxMsgQueueAdd(const MsgDesc* desc, bool reserved = false) ORV_EXCLUDES(tx_queue_mutex_);
  // Whether `count` more entries of `bytes` in all fit.
  bool TxQueueHasRoom(uint64_t count, uint64_t bytes) const ORV_REQUIRES(tx_queue_mutex_);
  // 17, counted, with a log line now and then.
  OrvErr RefuseTxQueueFull(uint64_t size);
  void TxMsgQueueFlush() ORV_EXCLUDES(tx_queue_mutex_, retry_mutex_);
  // Puts the failed entry back at the head and schedules the retransmission.
  void RetryTxMsg(MsgQueueEntry* entry) ORV_EXCLUDES(tx_queue_mutex_, retry_mutex_);
  void TxMsgSent() ORV_EXCLUDES(retry_mutex_);
  void FreeEntry(MsgQueueEntry* entry);
  void ApplyTxCondition() ORV_EXCLUDES(tx_queue_mutex_);
  void DropRetryTimer() ORV_EXCLUDES(retry_mutex_);
  void DropReassemblies();
  OrvErr ProcessOtherMsg(const OrvMsg* msg, uint32_t kind);
  // Counts one nested envelope against the buffer's budget; false (logged once) beyond it.
  bool TakeRxEnvelope();

  OrvMutex tx_queue_mutex_;
  // Held for one whole fragmented send, so the fragments of two messages never interleave.
  OrvMutex frag_mutex_;
  MsgQueueEntry* tx_head_ ORV_GUARDED_BY(tx_queue_mutex_) = nullptr;
  MsgQueueEntry* tx_tail_ ORV_GUARDED_BY(tx_queue_mutex_) = nullptr;
  uint32_t tx_len_ ORV_GUARDED_BY(tx_queue_mutex_) = 0;
  uint64_t tx_bytes_ ORV_GUARDED_BY(tx_queue_mutex_) = 0;
  // The bytes of the entry the flusher has taken off the head and is sending (0 when none): it
  // goes back at the head should the send fail, so it keeps its room in the queue meanwhile.
  uint64_t tx_in_flight_bytes_ ORV_GUARDED_BY(tx_queue_mutex_) = 0;
  bool tx_in_flight_ ORV_GUARDED_BY(tx_queue_mutex_) = false;
  std::atomic<uint64_t> tx_queue_refused_{0};
  // Decided under tx_queue_mutex_.
  OrvConditionLatch tx_latch_;
  refcount::reffed_ptr<OrvConditionQueue> tx_condition_queue_;
  // 1 while one thread drains the queue.
  std::atomic<uint8_t> flusher_{0};
  // Set by a flush that found the flusher busy; the flusher takes it over after a failed send.
  std::atomic<bool> flush_requested_{false};
  std::atomic<uint32_t> peer_kind_{0};
  std::atomic<uint64_t> max_msg_size_{0};
  refcount::reffed_ptr<OrvEventType> connection_event_type_;
  // Held from a change of the connected flag through the dispatch of its event.
  OrvMutex connection_mutex_;
  std::atomic<bool> connected_{false};
  MsgHandler default_handler_ = nullptr;
  void* default_handler_context_ = nullptr;

  // Receive side; used by the one receiving thread at a time.
  // One fragmented message in reassembly per receive channel.
  OrvMsgReassembler* reassemblers_[kMaxRxChannels] = {};
  // The channel of the buffer being processed; nested envelopes stay on it.
  uint32_t rx_channel_ = 0;
  uint32_t rx_depth_ = 0;
  // The top-level buffer being processed: its number, its size, the envelopes it may still
  // hold, and whether some were refused.
  uint64_t rx_seq_ = 0;
  size_t rx_size_ = 0;
  size_t rx_budget_ = 0;
  bool rx_over_budget_ = false;
  refcount::reffed_ptr<OrvEventType> msg_received_event_type_;

  // Retransmission state: changed by the flusher, the retry timer's callback on the default
  // worker and disconnection, each on its own thread.
  OrvMutex retry_mutex_;
  refcount::reffed_ptr<OrvTimer> retry_timer_ ORV_GUARDED_BY(retry_mutex_);
  uint64_t retry_deadline_ns_ ORV_GUARDED_BY(retry_mutex_) = 0;
  uint64_t retry_delay_ns_ ORV_GUARDED_BY(retry_mutex_) = 0;
  // Whether a failure run is recorded, and when its first failure came.
  bool failure_run_ ORV_GUARDED_BY(retry_mutex_) = false;
  uint64_t failure_start_ns_ ORV_GUARDED_BY(retry_mutex_) = 0;
  uint32_t retry_count_ ORV_GUARDED_BY(retry_mutex_) = 0;
};

static_assert(sizeof(OrvTransport::MsgQueueEntry) == OrvTransport::kMsgQueueEntryHeaderSize);

// The server end of a transport: connected from Init on; received requests go to the server
// manager.
// As every transport.
class OrvTransportServer : public OrvTransport {
 public:
  OrvErr Init() override;
  OrvErr ProcessReqMsg(const OrvMsg* msg) override;

  // The sample streams its peer holds open (one per sampling request the peer started and has
  // not stopped): at most `max` at a time, so that one peer cannot take the memory and the
  // sampling workers' time that every client shares. False, logged once per transport, when
  // `max` are held already.
  bool AcquireStream(uint32_t max);
  void ReleaseStream();
  uint32_t streams() const { return streams_.load(std::memory_order_relaxed); }

 protected:
  OrvTransportServer() = default;

 private:
  std::atomic<uint32_t> streams_{0};
  std::atomic<bool> stream_refusal_logged_{false};
};

}  // namespace orv
