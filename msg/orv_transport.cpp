/*
 * Carries outgoing messages from any thread to the medium through one queue. A send copies the
 * message into an entry, or into several fragments, and then tries to become the flusher, the one
 * thread that takes entries off the head and gives them to SendLimitedMsg. A failed entry returns
 * to the head and a one-shot timer flushes again after a growing delay, until a long run of
 * failures marks the transport as disconnected. tx_queue_mutex_ guards the queue and its counts,
 * retry_mutex_ the timer and the failure run. Init must come before sending.
 */
#include "msg/orv_transport.h"

#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_msg_reassembler.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_mgr.h"

namespace orv {

// The list is detached under the mutex and freed after it, so no block goes back to the pool or
// heap with the queue locked.
OrvTransport::~OrvTransport() {
  MsgQueueEntry* entry;
  {
    OrvLockGuard lock(tx_queue_mutex_);
    entry = tx_head_;
    tx_head_ = nullptr;
    tx_tail_ = nullptr;
    tx_len_ = 0;
    tx_bytes_ = 0;
  }
  while (entry != nullptr) {
    MsgQueueEntry* next = entry->next;
    FreeEntry(entry);
    entry = next;
  }
  DropReassemblies();
}

void OrvTransport::DropReassemblies() {
  // The loop variable refers to the array slot itself, so the slot becomes null and a second run,
  // from the destructor after Deinit, deletes nothing twice.
  for (OrvMsgReassembler*& reassembler : reassemblers_) {
    delete reassembler;
    reassembler = nullptr;
  }
}

void OrvTransport::Deinit() {
  // The timer goes before the condition queue, because a flush it starts may apply the transmit
  // condition to that queue.
  DropRetryTimer();
  DropReassemblies();
  tx_condition_queue_ = nullptr;
  connection_event_type_ = nullptr;
  msg_received_event_type_ = nullptr;
}

OrvErr OrvTransport::Init() {
  {
    OrvLockGuard lock(retry_mutex_);
    failure_run_ = false;
    retry_count_ = 0;
    retry_delay_ns_ = OrvTransportMgr::kInitTxMsgRetryDelay.ns();
  }
  flusher_.store(0, std::memory_order_relaxed);
  OrvHeapEnum heap = GetOrvHeap(this);
  connection_event_type_.reset(OrvEventType::Create(heap), refcount::kAdoptRef);
  if (!connection_event_type_) {
    ORV_LOGE("Failed to create ORV transport connection event type.");
    return kOrvErrNoMem;
  }
  msg_received_event_type_.reset(OrvEventType::Create(heap), refcount::kAdoptRef);
  if (!msg_received_event_type_) {
    ORV_LOGE("Failed to create a ORV event message received event type.");
    return kOrvErrNoMem;
  }
  OrvErr err = OrvConditionQueue::Create(kOrvHeapLowPower, &tx_condition_queue_);
  if (err != kOrvErrNone) {
    return err;
  }
  tx_condition_queue_->SetConditionMet(true);
  return kOrvErrNone;
}

void OrvTransport::SetDefaultMsgHandler(MsgHandler handler, void* context) {
  default_handler_ = handler;
  default_handler_context_ = context;
}

void OrvTransport::DropRetryTimer() {
  refcount::reffed_ptr<OrvTimer> timer;
  {
    OrvLockGuard lock(retry_mutex_);
    // Whoever moves the pointer out under the mutex, this method or the timer's callback, cancels
    // the timer; the other finds null.
    timer = std::move(retry_timer_);
    retry_deadline_ns_ = 0;
  }
  // Outside the mutex: cancelling drops the timer's reference on this transport.
  if (timer) {
    timer->Cancel();
  }
}

void OrvTransport::SetIsConnected(bool connected) {
  OrvLockGuard lock(connection_mutex_);
  // The exchange yields the former state, so setting the same state again dispatches no event.
  if (connected_.exchange(connected, std::memory_order_acq_rel) == connected) {
    return;
  }
  // Entries still queued are kept; the flag is already false, so the flusher stops before taking
  // its next one.
  if (!connected) {
    DropRetryTimer();
  }
  if (!connection_event_type_) {
    ORV_LOGE("connection_event_type_ is null.");
    return;
  }
  OrvTransportConnectionEvent::Dispatch(connection_event_type_.get(), connected, GetOrvHeap(this));
}

void OrvTransportConnectionEvent::Dispatch(OrvEventType* type, bool connected, OrvHeapEnum heap) {
  OrvTransportConnectionEvent* event = new (heap) OrvTransportConnectionEvent(connected);
  if (event == nullptr) {
    ORV_LOGE("Failed to allocate a ORV transport connection event.");
    return;
  }
  type->Dispatch(event);
  event->Release();
}

OrvErr OrvTransport::SendMsg(OrvTxMsg* msg) {
  MsgDesc desc = msg->GetDesc();
  return SendMsg(&desc);
}

OrvErr OrvTransport::SendMsg(MsgDesc* desc) {
  // Read before sending: what matters is whether the processor slept when the message left.
  bool to_ap = peer_kind() == kOrvPeerKindAp;
  OrvPowerMgrInst* power = to_ap ? OrvPowerMgr::inst_ : nullptr;
  OrvApPowerState state = power != nullptr ? power->ap_power_state() : 0;
  if (!IsConnected()) {
    return kOrvErrIo;
  }
  uint64_t max = max_msg_size();
  // With a maximum of 1012, a message of 1012 bytes is queued whole and one of 1013 is fragmented.
  OrvErr err = (max != 0 && desc->size > max) ? SendFragmentedMsg(desc) : TxMsgQueueAdd(desc);
  // Flushed even when the message was refused, since draining is what makes room in a full queue.
  TxMsgQueueFlush();
  if (err != kOrvErrNone) {
    return err;
  }
  if (power != nullptr && state == kOrvApPowerStateSuspended) {
    power->set_woken(true);
  }
  // Success means that the message is queued; putting it on the medium may still fail and be
  // retried.
  return kOrvErrNone;
}

OrvErr OrvTransport::SendMsgBatch(OrvTxMsg** msgs, int count) {
  uint64_t max = max_msg_size();
  if (max == 0) {
    return SendLimitedMsgBatch(msgs, count);
  }
  OrvErr first = kOrvErrNone;
  int sent = 0;
  while (sent < count) {
    // Each group must hold at least one message, or the loop would not advance. An error in one
    // group does not stop the later ones.
    int n = OrvTransportMgr::framing().BatchGroupLen(msgs + sent, count - sent, max);
    OrvErr err = SendLimitedMsgBatch(msgs + sent, n);
    if (first == kOrvErrNone) {
      first = err;
    }
    sent += n;
  }
  return first;
}

OrvErr OrvTransport::SendLimitedMsgBatch(OrvTxMsg** msgs, int count) {
  OrvTxMsgBatch batch;
  OrvErr err = batch.Init(count);
  bool non_wake_up = true;
  for (int i = 0; i < count && err == kOrvErrNone; ++i) {
    err = batch.AddMsg(msgs[i]);
    // One message that may wake the receiver makes the whole batch a waking one: true, false, true
    // gives false.
    non_wake_up = non_wake_up && msgs[i]->NonWakeUp();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  batch.SetNonWakeUp(non_wake_up);
  err = SendMsg(batch.Msg());
  if (err == kOrvErrNone) {
    OrvStatAdd<uint64_t>(OrvTransportMgr::msg_batch_stat_.tx_batch_count, 1);
    OrvStatAdd<uint64_t>(OrvTransportMgr::msg_batch_stat_.tx_batched_msg_count, static_cast<uint64_t>(count));
  }
  return err;
}

OrvErr OrvTransport::QueueFrag(void* transport, OrvTxMsgFrag* frag) {
  MsgDesc desc = frag->Msg()->GetDesc();
  // Passed as reserved, because SendFragmentedMsg has checked the room for all fragments; a check
  // here could refuse one midway.
  OrvErr err = static_cast<OrvTransport*>(transport)->TxMsgQueueAdd(&desc, true);
  if (err == kOrvErrNone) {
    OrvStatAdd<uint64_t>(OrvTransportMgr::msg_frag_stat_.tx_frag_count, 1);
  }
  return err;
}

OrvErr OrvTransport::SendFragmentedMsg(MsgDesc* desc) {
  // Counted before the checks below, so messages that are then refused are included.
  OrvStatAdd<uint64_t>(OrvTransportMgr::msg_frag_stat_.tx_fragmented_msg_count, 1);
  const OrvMsgFraming& framing = OrvTransportMgr::framing();
  // The overhead is measured when the transport manager starts; without it every fragment
  // would be larger than the maximum.
  if (framing.frag_msg_overhead == 0) {
    ORV_LOGE("ORV fragment message overhead not measured: the transport manager is not running.");
    return kOrvErrNotAvailable;
  }
  // The receiver would refuse it after all the fragments had crossed.
  if (desc->size > OrvMsgReassembler::kMaxTotalSize) {
    ORV_LOGE("ORV message of %zu bytes is larger than the %zu a receiver reassembles.", static_cast<size_t>(desc->size),
             OrvMsgReassembler::kMaxTotalSize);
    return kOrvErrTooBig;
  }
  uint64_t max = max_msg_size();
  uint64_t chunk = 0;
  OrvErr err = framing.FragChunkSize(max, &chunk);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvLockGuard lock(frag_mutex_);
  // Room for every fragment first, so that a receiver never sees part of a message. Other
  // senders may add meanwhile; the fragments are let in regardless.
  uint64_t count = (desc->size + chunk - 1) / chunk;
  bool room;
  {
    OrvLockGuard queue_lock(tx_queue_mutex_);
    // For 2500 bytes and a chunk of 1000, count is (2500 + 999) / 1000 = 3, and room is asked for
    // three entries at the full maximum size each.
    room = TxQueueHasRoom(count, count * max);
  }
  if (!room) {
    return RefuseTxQueueFull(desc->size);
  }
  return framing.Fragment(*desc, max, QueueFrag, this);
}

bool OrvTransport::TxQueueHasRoom(uint64_t count, uint64_t bytes) const {
  // The entry being sent still counts, since it may come back. With 4095 queued and one in flight,
  // one more would make 4097, over the limit of 4096, and is refused.
  return tx_len_ + (tx_in_flight_ ? 1 : 0) + count <= kTxQueueMaxLen &&
         tx_bytes_ + tx_in_flight_bytes_ + bytes <= kTxQueueMaxBytes;
}

OrvErr OrvTransport::RefuseTxQueueFull(uint64_t size) {
  uint64_t refused = tx_queue_refused_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The 1st, 2nd, 4th, 8th ... refusal: a stuck peer cannot flood the log either.
  if ((refused & (refused - 1)) == 0) {
    ORV_LOGE("ORV transport transmit queue full; refused a message of %zu bytes (%llu refused so far).",
             static_cast<size_t>(size), static_cast<unsigned long long>(refused));
  }
  return kOrvErrFull;
}

// Allocates and copies before taking the queue mutex, so that a large copy does not hold up other
// senders or the flusher. A refused message therefore costs an allocation that is undone at the
// end.
OrvErr OrvTransport::TxMsgQueueAdd(const MsgDesc* desc, bool reserved) {
  size_t block_size = kMsgQueueEntryHeaderSize + desc->size;
  MsgQueueEntry* entry;
  OrvUseGate<OrvMemPool>::Use pool(&OrvTransportMgr::msg_buffer_pool_use_);
  // The heap serves messages too big for a pool block, or all of them while the pool is not in
  // use. A pool that has run out fails the send.
  bool from_pool = pool && block_size <= OrvTransportMgr::kMsgBufferBlockSize;
  if (from_pool) {
    entry = static_cast<MsgQueueEntry*>(pool->Alloc());
    if (entry == nullptr) {
      ORV_LOGE("Failed to allocate a ORV transport message queue entry from the pool.");
      return kOrvErrNoMem;
    }
  } else {
    entry = static_cast<MsgQueueEntry*>(OrvAlloc(GetOrvHeap(this), block_size));
    if (entry == nullptr) {
      ORV_LOGE("Failed to allocate a ORV transport message queue entry of size %zu.", block_size);
      return kOrvErrNoMem;
    }
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(entry) + kMsgQueueEntryHeaderSize;
  std::memcpy(bytes, desc->data, desc->size);
  entry->next = nullptr;
  // The descriptor points into the entry's own block, so an entry must not be copied or moved
  // elsewhere.
  entry->desc = MsgDesc{desc->size, bytes, desc->non_wake_up};
  // FreeEntry reads this to give the block back to where it came from.
  entry->from_pool = from_pool ? 1 : 0;
  bool changed;
  bool queued = reserved;
  {
    OrvLockGuard lock(tx_queue_mutex_);
    queued = queued || TxQueueHasRoom(1, desc->size);
    if (queued) {
      if (tx_tail_ != nullptr) {
        tx_tail_->next = entry;
      } else {
        tx_head_ = entry;
      }
      tx_tail_ = entry;
      ++tx_len_;
      tx_bytes_ += desc->size;
    }
    // The condition becomes unmet at 8 queued messages and stays so at 7, 6 and 5 until 4 are
    // left, so it does not flip with every message.
    changed = tx_latch_.Update(tx_queue_mutex_, tx_len_, kTxQueueHighWater, kTxQueueLowWater);
  }
  // Decided under the mutex but applied after it, because ApplyTxCondition must not be called with
  // tx_queue_mutex_ held.
  if (changed) {
    ApplyTxCondition();
  }
  if (!queued) {
    FreeEntry(entry);
    return RefuseTxQueueFull(desc->size);
  }
  return kOrvErrNone;
}

void OrvTransport::ApplyTxCondition() { tx_latch_.Apply(tx_queue_mutex_, tx_condition_queue_.get()); }

void OrvTransport::FreeEntry(MsgQueueEntry* entry) {
  if (entry->from_pool != 0) {
    // Pool blocks outlive a stopped transport manager only as heap blocks of the pool's heap.
    OrvUseGate<OrvMemPool>::Use pool(&OrvTransportMgr::msg_buffer_pool_use_);
    if (pool) {
      pool->Free(entry);
      return;
    }
  }
  // Reached by heap entries, and by pool entries once the pool can no longer be used.
  OrvFree(entry);
}

// Any thread may call this: one wins flusher_ and drains the queue, the others leave a request and
// return. The outer loop starts over whenever work may have arrived while the flusher was stepping
// down.
void OrvTransport::TxMsgQueueFlush() {
  for (;;) {
    {
      OrvLockGuard lock(retry_mutex_);
      // A pending retransmission is not overtaken.
      if (retry_timer_ && OrvGetCurrentTimeNs() < retry_deadline_ns_) {
        return;
      }
    }
    if (!IsConnected()) {
      return;
    }
    uint8_t idle = 0;
    if (!flusher_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
      // The flusher in charge sends what was queued. Should its send fail, it flushes again for
      // this call: this may be the retry timer's, which is gone once it has fired.
      flush_requested_.store(true);
      // The request is stored before flusher_ is read, and a failed flusher clears flusher_ before
      // it reads the request. With the default sequentially consistent order at least one of them
      // sees the other, so no flush is lost.
      if (flusher_.load() != 0) {
        return;
      }
      continue;  // it finished meanwhile, perhaps without seeing the request
    }
    bool failed = false;
    while (IsConnected()) {
      MsgQueueEntry* entry;
      bool changed;
      bool last;
      {
        OrvLockGuard lock(tx_queue_mutex_);
        entry = tx_head_;
        if (entry == nullptr) {
          break;
        }
        tx_head_ = entry->next;
        last = tx_head_ == nullptr;
        if (last) {
          tx_tail_ = nullptr;
        }
        --tx_len_;
        tx_bytes_ -= entry->desc.size;
        // Set in the same locked section that takes the entry off, so no sender can claim its room
        // in between.
        tx_in_flight_ = true;
        tx_in_flight_bytes_ = entry->desc.size;
        changed = tx_latch_.Update(tx_queue_mutex_, tx_len_, kTxQueueHighWater, kTxQueueLowWater);
      }
      if (changed) {
        ApplyTxCondition();
      }
      // No queue or retry mutex is held here, so other threads can go on queueing during a slow
      // send; flusher_ keeps two sends of this loop from overlapping.
      if (SendLimitedMsg(&entry->desc) != kOrvErrNone) {
        RetryTxMsg(entry);
        failed = true;
        break;
      }
      {
        OrvLockGuard lock(tx_queue_mutex_);
        tx_in_flight_ = false;
        tx_in_flight_bytes_ = 0;
      }
      TxMsgSent();
      FreeEntry(entry);
      // Whatever was queued meanwhile is found by the look at the queue below.
      if (last) {
        break;
      }
    }
    flusher_.store(0);
    // After a failure the retry timer (or, when it could not be armed, the next send) flushes
    // again: retrying here at once would spin on a failing medium. A flush that came meanwhile is
    // taken over, since it may have been the timer's; the look at the timer above keeps it from
    // overtaking one armed since.
    if (failed) {
      if (!flush_requested_.exchange(false)) {
        return;
      }
      continue;
    }
    // A sender that queued after the last look may have found flusher_ busy and returned, so a
    // queue that is not empty is taken up again by this thread.
    OrvLockGuard lock(tx_queue_mutex_);
    if (tx_head_ == nullptr) {
      return;
    }
  }
}

void OrvTransport::TxMsgSent() {
  OrvLockGuard lock(retry_mutex_);
  // Without a failure run there is nothing to record. Otherwise this one success ends the run, and
  // the next failure starts again from the shortest delay.
  if (!failure_run_) {
    return;
  }
  uint64_t elapsed_ns = OrvGetCurrentTimeNs() - failure_start_ns_;
  uint64_t unit = OrvGetPreferredTimeUnit();
  uint64_t value = unit == kOrvTimestampUnitNs ? elapsed_ns : OrvNsToTicks(elapsed_ns);
  OrvStatMax(OrvTransportMgr::msg_stat_.max_tx_retry, OrvMakeTimestamp(unit, value));
  OrvStatMax(OrvTransportMgr::msg_stat_.max_tx_retries, retry_count_);
  failure_run_ = false;
  retry_count_ = 0;
  retry_delay_ns_ = OrvTransportMgr::kInitTxMsgRetryDelay.ns();
}

void OrvTransport::RetryTxMsg(MsgQueueEntry* entry) {
  bool changed;
  {
    OrvLockGuard lock(tx_queue_mutex_);
    entry->next = tx_head_;
    tx_head_ = entry;
    // The failed entry was the only one, so it becomes the tail as well as the head.
    if (tx_tail_ == nullptr) {
      tx_tail_ = entry;
    }
    ++tx_len_;
    tx_bytes_ += entry->desc.size;
    tx_in_flight_ = false;
    tx_in_flight_bytes_ = 0;
    changed = tx_latch_.Update(tx_queue_mutex_, tx_len_, kTxQueueHighWater, kTxQueueLowWater);
  }
  if (changed) {
    ApplyTxCondition();
  }
  refcount::reffed_ptr<OrvWorker> worker;
  // A missing work manager or worker does not end the method: it is handled below as a timer that
  // could not be armed, so the failure still counts.
  OrvErr worker_err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
  uint64_t now = OrvGetCurrentTimeNs();
  uint64_t give_up_ns = 0;
  uint32_t give_up_retries = 0;
  {
    OrvLockGuard lock(retry_mutex_);
    // Both limits must be reached: a run older than kMaxTxMsgRetryFail goes on after 9 counted
    // retries and is given up after 10.
    if (failure_run_ && now - failure_start_ns_ > OrvTransportMgr::kMaxTxMsgRetryFail.ns() && retry_count_ >= 10) {
      give_up_ns = now - failure_start_ns_;
      give_up_retries = retry_count_;
      failure_run_ = false;
      retry_count_ = 0;
      retry_delay_ns_ = OrvTransportMgr::kInitTxMsgRetryDelay.ns();
    } else if (!retry_timer_) {
      // Reached when no timer is held. A failure while one is pending is not counted and arms no
      // second timer, as the pending one will flush.
      OrvErr err = worker_err;
      if (err == kOrvErrNone) {
        // Armed under retry_mutex_, which the callback takes first, so a timer that fires at once
        // waits until retry_timer_ and the deadline are set.
        err = OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(retry_delay_ns_), OrvTimer::kOneShot, worker.get(),
                                      TxRetryTimerCallback, this, &retry_timer_, kOrvHeapMain);
      }
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to arm the ORV transport retry timer with error %u.", err);
        retry_deadline_ns_ = 0;
      } else {
        retry_deadline_ns_ = now + retry_delay_ns_;
        // The timer just armed uses the old delay; the doubled one is for the next failure. From a
        // delay d the waits are d, 2d, 4d and so on up to kMaxTxMsgRetryDelay.
        uint64_t doubled = retry_delay_ns_ * 2;
        retry_delay_ns_ =
            doubled >= OrvTransportMgr::kMaxTxMsgRetryDelay.ns() ? OrvTransportMgr::kMaxTxMsgRetryDelay.ns() : doubled;
      }
      // Counted even when no timer could be armed, so a medium that keeps failing still reaches
      // the give-up rule through the sends that retry it.
      if (!failure_run_) {
        failure_run_ = true;
        failure_start_ns_ = now;
      }
      ++retry_count_;
    }
  }
  // At least 10 when the run was given up, so zero means that it goes on.
  if (give_up_retries != 0) {
    ORV_LOGE(
        "ORV transport retransmission failed after %lu ticks and %u retries. Marking transport as "
        "disconnected.",
        static_cast<unsigned long>(OrvNsToTicks(give_up_ns)), give_up_retries);
    // Called with retry_mutex_ released, because disconnecting takes it again in DropRetryTimer.
    // The failed entry stays at the head of the queue.
    SetIsConnected(false);
  }
}

void OrvTransport::TxRetryTimerCallback(void* transport) {
  OrvTransport* self = static_cast<OrvTransport*>(static_cast<OrvRefCounted*>(transport));
  refcount::reffed_ptr<OrvTimer> timer;
  {
    OrvLockGuard lock(self->retry_mutex_);
    // Emptied before the flush, since RetryTxMsg arms a new timer only when none is held;
    // otherwise another failure would have no timer to retry it.
    timer = std::move(self->retry_timer_);
    self->retry_deadline_ns_ = 0;
  }
  // The timer has fired; cancelling it drops its reference on the transport. This callback's
  // own reference keeps the transport alive until it returns.
  if (timer) {
    timer->Cancel();
  }
  self->TxMsgQueueFlush();
}

OrvErr OrvTransportServer::Init() {
  OrvErr err = OrvTransport::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  // Comes after the base Init, which creates the event type that this change is dispatched on.
  SetIsConnected(true);
  return kOrvErrNone;
}

OrvErr OrvTransportServer::ProcessReqMsg(const OrvMsg* msg) { return OrvServerMgr::ProcessReq(this, msg); }

bool OrvTransportServer::AcquireStream(uint32_t max) {
  uint32_t held = streams_.load(std::memory_order_relaxed);
  do {
    if (held >= max) {
      if (!stream_refusal_logged_.exchange(true, std::memory_order_relaxed)) {
        ORV_LOGE("A transport peer holds %u sample streams, the most it may; further ones are refused.", held);
      }
      // The limit is checked again after each lost race, because a failed exchange reloads held.
      // With max 4 and 3 held, two callers both try for 4; the loser then reads 4 and is refused.
      return false;
    }
  } while (!streams_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

// Call it once for each AcquireStream that returned true: the count is unsigned, and one release
// too many at 0 would wrap to 4294967295 and make later requests look over the limit.
void OrvTransportServer::ReleaseStream() { streams_.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace orv
