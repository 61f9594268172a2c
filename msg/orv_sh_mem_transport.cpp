/*
 * Moves finished envelopes from a server to a client through a byte ring in shared memory. Set-up
 * starts in the client, which reads its settings from the registry, creates and zeroes the map,
 * attaches it locally and then sends the map id and size to the manager's server. The manager
 * matches that request to a listed transport, which opens the same map and becomes the writer.
 * From then on WriteRecord appends at the tail and rings the doorbell, PollRxFifo copies records
 * out and processes them, and the head it sends back gives the writer its room again. Each side
 * guards its ring with its own mutex, while the writer's copy of the head and ring size are
 * atomics that the event handler uses without that lock.
 */
#include "msg/orv_sh_mem_transport.h"

#include <cstddef>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_number.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_resp.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_sh_mem.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_tx_event.h"

namespace orv {

namespace {

// Verifies the envelope's event table; "No ORV message data." / "Malformed ORV message.", 5.
OrvErr EventTable(const OrvMsg* msg, const OrvMsgEvent** out) { return OrvMsgVerifyNested(msg->data(), out); }

// Parses a whole property text as an unsigned integer with C base prefixes.
bool ParseU32(const char* text, uint32_t* out) {
  // The whole text has to be consumed, so "2048" and "0x800" both give 2048, while "2048k" and an
  // empty text are refused. The comparison with UINT32_MAX matters where unsigned long has 64
  // bits, and a leading minus sign is refused by itself. `*out` is written only on success, so the
  // caller's default survives a failure.
  const char* end = nullptr;
  bool out_of_range = false;
  unsigned long v = OrvStrToUL(text, &end, &out_of_range);
  if (end == text || *end != '\0' || out_of_range || v > UINT32_MAX || text[0] == '-') {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// ---- Request 33 -------------------------------------------------------------------------------

OrvShMemTransportInitReq::OrvShMemTransportInitReq(uint64_t map_id, uint32_t size) : map_id_(map_id), size_(size) {
  SetReqType(kOrvReqTypeShMemTransportInit);
}

void OrvShMemTransportInitReq::Finish() {
  // The payload is built on the first call only; a request that is already finished goes straight
  // to the base class.
  if (!IsFinished()) {
    OrvFbb<OrvMsgShMemTransportInitReqBuilder> payload;
    payload.Table()->add_map_id(map_id_);
    payload.Table()->add_ring_size(size_);
    // Two scalars into a request without a payload yet cannot fail.
    (void)SetPayload(&payload);
  }
  OrvReq::Finish();
}

// ---- Client -----------------------------------------------------------------------------------

OrvShMemTransportClient::~OrvShMemTransportClient() = default;

void OrvShMemTransportClient::Poll() { PollRxFifo(); }

OrvErr OrvShMemTransportClient::ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) {
  const OrvMsgEvent* event = nullptr;
  OrvErr err = EventTable(msg, &event);
  if (err != kOrvErrNone) {
    return err;
  }
  // The event carries no position that is used here: the drain starts from head_ and finds the
  // records by their lengths, so one event may cover several records and a late one may find none.
  if (event->type() == kOrvMsgEventTypeShMemFifoDataReady) {
    PollRxFifo();
    return kOrvErrNone;
  }
  return OrvTransportClient::ProcessEventMsg(msg, non_wake_up);
}

bool OrvShMemTransportClient::ShMemTransportEnabled() {
  // A failed load is logged where it fails and leaves the transport off; the next call tries again.
  (void)LoadRegistrySettings();
  return enabled_;
}

OrvErr OrvShMemTransportClient::LoadRegistrySettings() {
  // Once loaded, the settings stay fixed for the life of this client. The flag remains false on
  // each error path below, so a later call asks the registry again.
  if (settings_loaded_) {
    return kOrvErrNone;
  }
  uint32_t registry = 0;
  OrvErr err = OrvClientGetServer(this, &kOrvRegistryServerUuid, &registry);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get ORV registry server.");
    return err;
  }
  OrvRegistryGetReq req(kShMemTransportRegNodePath);
  req.SetHandle(registry);
  OrvResp resp;
  OrvReqSyncCallback waiter;
  waiter.SetOutput(&resp);
  err = SendRequest(&req, OrvReqSyncCallback::Callback, &waiter);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send get request with error %d.\n", static_cast<int>(err));
    return err;
  }
  waiter.Wait(kSyncRequestTimeoutNs);
  err = waiter.result();
  if (err == kOrvErrNotFound) {
    // No settings node: the defaults.
    settings_loaded_ = true;
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Received get request error %d.\n", static_cast<int>(err));
    return err;
  }
  const OrvMsgRegistryGetResp* node = nullptr;
  err = OrvRespGetMsg(&resp, &node);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get response message with error %d.\n", static_cast<int>(err));
    return err;
  }
  // Values are collected in locals and stored together after the loop. A bad size therefore leaves
  // enabled_ untouched even if the "enabled" property was seen before it.
  bool enabled = false;
  uint32_t size = rx_fifo_size_;
  if (node->props() != nullptr) {
    for (const OrvMsgRegistryProp* prop : *node->props()) {
      const char* name = nullptr;
      // A property whose name cannot be read is skipped, whereas an unreadable or unparsable size
      // value fails the whole load. If the size property occurs twice, the last one counts.
      if (OrvFlatBuffersGetCString(prop->name(), &name) != kOrvErrNone) {
        continue;
      }
      if (std::strcmp(name, kShMemTransportEnabledPropName) == 0) {
        enabled = true;
      } else if (std::strcmp(name, kShMemTransportRxFifoSizePropName) == 0) {
        const char* value = nullptr;
        if (OrvFlatBuffersGetCString(prop->value(), &value) != kOrvErrNone || !ParseU32(value, &size)) {
          ORV_LOGE("Invalid shared memory ring size property \"%s\".", value != nullptr ? value : "");
          return kOrvErrInvalidData;
        }
      }
    }
  }
  enabled_ = enabled;
  // The range is not checked here. Zero, also the value when no size property exists, is turned
  // into the default by ShMemFifoInit, which refuses sizes out of bounds.
  rx_fifo_size_ = size;
  settings_loaded_ = true;
  return kOrvErrNone;
}

// Does not look at enabled_: the ring is set up whatever the registry says about it, and
// ShMemTransportEnabled is the separate question for a caller that has to decide.
OrvErr OrvShMemTransportClient::InitShMemTransport() {
  OrvErr err = LoadRegistrySettings();
  if (err != kOrvErrNone) {
    return err;
  }
  return ShMemFifoInit();
}

void OrvShMemTransportClient::DeinitShMemTransport() { ShMemFifoDeinit(); }

// Hands out a counted reference taken under the lock, so the caller's map outlives a tear-down
// that happens right afterwards. The result is null when no ring is attached.
refcount::reffed_ptr<OrvClientShMemMap> OrvShMemTransportClient::ring_map() {
  OrvLockGuard lock(ring_mutex_);
  return map_;
}

OrvErr OrvShMemTransportClient::ShMemFifoInit() {
  OrvErr err = OrvClientGetServer(this, &kOrvShMemTransportMgrServerUuid, &mgr_handle_);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get ORV shared memory transport manager server.");
    return err;
  }
  // The bounds apply after the default is filled in: 0 becomes 2048 and passes, while 15 is
  // refused. The minimum of 16 also keeps the subtractions `ring_size_ - 4` and `ring_size_ - 2`
  // in ShMemFifoReadMsg from wrapping below zero.
  uint32_t size = rx_fifo_size_ == 0 ? kDefaultRxFifoSize : rx_fifo_size_;
  if (size < kMinRxFifoSize || size > kMaxRxFifoSize) {
    ORV_LOGE("Invalid shared memory ring size %u.", size);
    return kOrvErrInvalidData;
  }
  refcount::reffed_ptr<OrvClientShMemMap> map;
  err = OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, nullptr, size, this, &map);
  if (err != kOrvErrNone) {
    ShMemFifoDeinit();
    return err;
  }
  // Zeroed before it is announced: the writer starts with an end marker at 0 and the drain must
  // find nothing but that.
  std::memset(map->address(), 0, size);
  // Read before the move below empties `map`.
  uint64_t map_id = map->map_id();
  {
    // The ring is attached before the server hears of it, because the server may write and ring
    // the doorbell as soon as it has handled the request, even before its response is seen here.
    // The new generation makes a drain still running on an earlier ring stop, and clearing
    // draining_ lets a drain of this ring start.
    OrvLockGuard lock(ring_mutex_);
    map_ = std::move(map);
    ring_ = map_->address();
    ring_size_ = size;
    head_ = 0;
    ++ring_gen_;
    draining_ = false;
  }
  OrvShMemTransportInitReq req(map_id, size);
  req.SetHandle(mgr_handle_);
  err = SendSyncRequest(&req, nullptr, kSyncRequestTimeoutNs);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV shared memory transport initialize request failed with error %d.", static_cast<int>(err));
    ShMemFifoDeinit();
    return err;
  }
  // Set only after the server accepted the ring, since this flag decides whether ShMemFifoDeinit
  // sends its request.
  ring_set_up_.store(true, std::memory_order_release);
  return kOrvErrNone;
}

void OrvShMemTransportClient::ShMemFifoDeinit() {
  // The exchange lets one caller alone send the request, so a second or concurrent tear-down goes
  // straight to clearing the local state, which does no harm when repeated.
  if (ring_set_up_.exchange(false, std::memory_order_acq_rel)) {
    OrvReq req;
    req.SetReqType(kOrvReqTypeShMemTransportDeinit);
    req.SetHandle(mgr_handle_);
    // Sent without ring_mutex_ held, so drains can still take the lock while this thread waits for
    // the response. A failure is logged and the local ring is dropped all the same.
    OrvErr err = SendSyncRequest(&req, nullptr, kSyncRequestTimeoutNs);
    if (err != kOrvErrNone) {
      ORV_LOGE("ORV shared memory transport deinitialize request failed with error %d.", static_cast<int>(err));
    }
  }
  // Declared outside the locked block so that this reference to the map is released after
  // ring_mutex_ is free again.
  refcount::reffed_ptr<OrvClientShMemMap> map;
  {
    OrvLockGuard lock(ring_mutex_);
    map = std::move(map_);
    ring_ = nullptr;
    ring_size_ = 0;
    head_ = 0;
    ++ring_gen_;
    draining_ = false;
  }
}

// Needs an attached ring and a `size` no larger than the ring, as it wraps at most once. With a
// ring of 2048, head_ 2040, offset 2 and size 10, `pos` is 2042: 6 bytes come from the end and 4
// from the start. Without a wrap the second copy has length 0.
void OrvShMemTransportClient::ShMemFifoRead(void* data, size_t size, int offset) {
  auto* out = static_cast<uint8_t*>(data);
  uint32_t pos = static_cast<uint32_t>((head_ + static_cast<uint64_t>(offset)) % ring_size_);
  size_t first = size < ring_size_ - pos ? size : ring_size_ - pos;
  std::memcpy(out, ring_ + pos, first);
  std::memcpy(out + first, ring_, size - first);
}

// The two checks on the length bound different things: one record, and the drain as a whole. In a
// ring of 2048 bytes a record may hold 2044, which takes the total to exactly 2046. If 1000 bytes
// have been read already, the next record may hold at most 1044.
OrvErr OrvShMemTransportClient::ShMemFifoReadMsg(void** data, size_t* size, uint32_t* read) {
  uint8_t len_bytes[2];
  ShMemFifoRead(len_bytes, 2, 0);
  // The length bytes may themselves lie on both sides of the wrap, so they are fetched through
  // ShMemFifoRead and assembled by hand: 0x2C followed by 0x01 gives 300.
  uint32_t len = static_cast<uint32_t>(len_bytes[0]) | (static_cast<uint32_t>(len_bytes[1]) << 8);
  if (len == 0) {
    return kOrvErrNotFound;
  }
  // The writer never writes a record the ring cannot hold; anything longer is not a record.
  if (len > ring_size_ - 4) {
    ORV_LOGE("Invalid shared memory ring record length %u at %u.", len, head_);
    return kOrvErrInvalidData;
  }
  // Nor more records than fit between the head it was last told and its end marker: a chain
  // longer than that leads round the ring, maybe for ever.
  if (*read + 2 + len > ring_size_ - 2) {
    ORV_LOGE("Shared memory ring records run past the ring's size at %u.", head_);
    return kOrvErrInvalidData;
  }
  // The record is copied out so that it can be processed without the lock and without depending on
  // the mapping. If memory runs out, head_ has not moved, and a later drain meets the same record
  // again.
  void* bytes = OrvAlloc(kOrvHeapMain, len);
  if (bytes == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for message buffer.", static_cast<size_t>(len));
    return kOrvErrNoMem;
  }
  ShMemFifoRead(bytes, len, 2);
  head_ = (head_ + 2 + len) % ring_size_;
  *read += 2 + len;
  *data = bytes;
  *size = len;
  return kOrvErrNone;
}

void OrvShMemTransportClient::PollRxFifo() {
  uint32_t gen;
  uint32_t start;
  {
    OrvLockGuard lock(ring_mutex_);
    if (ring_ == nullptr || draining_) {
      return;
    }
    // Taken together under the lock: the flag claims the drain, the generation identifies the ring
    // it belongs to, and the starting head shows at the end whether there is anything to report.
    draining_ = true;
    gen = ring_gen_;
    start = head_;
  }
  // The head is reported only when the drain ends, so the writer has not been able to reuse any
  // of what this drain reads.
  uint32_t read = 0;
  uint32_t moved_to = 0;
  bool moved = false;
  for (;;) {
    void* data = nullptr;
    size_t size = 0;
    {
      OrvLockGuard lock(ring_mutex_);
      // draining_ is left alone on this path: the set-up or tear-down has already cleared it, and
      // a drain of the new ring may have set it since.
      if (ring_gen_ != gen) {
        // Torn down (and maybe set up again) while a record was processed: nothing to report,
        // and a drain of the new ring is not this one's.
        return;
      }
      // Finding the end marker and clearing draining_ happen under one hold of the lock. An event
      // that arrives before this is covered by the running drain, which has yet to read the
      // length; one that arrives after it starts a new drain. Splitting the two steps could leave
      // a record unread until the next doorbell.
      if (ShMemFifoReadMsg(&data, &size, &read) != kOrvErrNone) {
        draining_ = false;
        // Comparing positions is enough to detect progress: a drain advances by at most ring_size_
        // - 2 bytes, so it cannot come full circle to its starting point.
        moved = head_ != start;
        moved_to = head_;
        break;
      }
    }
    // The ring is its own receive channel: a fragmented message in it is reassembled apart from
    // those arriving on the channels. The receive path logs and counts a message it refuses.
    (void)ProcessMsg(data, size, false, kRxChannelRing);
    // The buffer goes away as soon as ProcessMsg returns, so a pointer into the message is not
    // valid beyond that call.
    OrvFree(data);
  }
  // Reported once for the whole drain and outside the lock. If sending fails, the writer goes on
  // with its older head and merely sees less room until a later report gets through.
  if (moved && SendHeadChanged(moved_to) != kOrvErrNone) {
    ORV_LOGW("Failure sending update FIFO head event message.");
  }
}

OrvErr OrvShMemTransportClient::SendHeadChanged(uint32_t head) {
  OrvFbb<OrvMsgFifoHeadChangedBuilder> payload;
  payload.Table()->add_head(head);
  OrvTxMsg msg;
  OrvErr err = OrvTxEventInit(kOrvMsgEventTypeShMemFifoHeadChanged, payload.Data(), payload.Size(), &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  return SendMsg(&msg);
}

// ---- Server -----------------------------------------------------------------------------------

OrvErr OrvShMemTransportServer::Init() {
  OrvShMemTransportMgr* mgr = OrvShMemTransportMgr::inst_;
  OrvErr err = mgr != nullptr ? OrvTransportServer::Init() : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    // Deinit copes with a half-finished Init: removing a transport that was not listed does
    // nothing, and dropping a ring that was not set up is harmless.
    Deinit();
    return err;
  }
  // Listed last, so that a ring request can find this transport only after the base Init has
  // succeeded.
  mgr->AddShMemTransportInst(this);
  return kOrvErrNone;
}

void OrvShMemTransportServer::Deinit() {
  // Unlisting comes first, so later ring requests no longer find this transport while its ring is
  // being dropped.
  if (OrvShMemTransportMgr::inst_ != nullptr) {
    OrvShMemTransportMgr::inst_->RemoveShMemTransportInst(this);
  }
  DeinitShMemTransport();
  OrvTransportServer::Deinit();
}

OrvErr OrvShMemTransportServer::ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) {
  const OrvMsgEvent* event = nullptr;
  OrvErr err = EventTable(msg, &event);
  if (err != kOrvErrNone) {
    return err;
  }
  if (event->type() == kOrvMsgEventTypeShMemFifoHeadChanged) {
    return ProcessShMemFifoHeadChangedEventMsg(event);
  }
  return OrvTransportServer::ProcessEventMsg(msg, non_wake_up);
}

OrvErr OrvShMemTransportServer::ProcessShMemFifoHeadChangedEventMsg(const OrvMsgEvent* event) {
  const OrvMsgFifoHeadChanged* changed = nullptr;
  OrvErr err = OrvMsgVerifyNested(event->data(), &changed);
  if (err != kOrvErrNone) {
    return err;
  }
  uint32_t head = changed->head();
  // Without a ring the size is 0, so the check below refuses whatever head the peer sends.
  // ring_mutex_ is not taken here, because this may run on the writer's thread inside Doorbell,
  // where the mutex is already held.
  uint32_t size = ring_size_.load(std::memory_order_acquire);
  // The peer's word decides where the writer may write next: a head outside the ring would put
  // the free space computation, and so the writes, out of step with the ring.
  if (head >= size) {
    ORV_LOGE("Invalid shared memory ring head %u for a ring of %u bytes.", head, size);
    return kOrvErrInvalidData;
  }
  head_.store(head, std::memory_order_release);
  return kOrvErrNone;
}

bool OrvShMemTransportServer::HasRing() {
  OrvLockGuard lock(ring_mutex_);
  return static_cast<bool>(map_);
}

OrvErr OrvShMemTransportServer::InitShMemTransport(uint64_t map_id, size_t size) {
  if (size < OrvShMemTransportClient::kMinRxFifoSize || size > OrvShMemTransportClient::kMaxRxFifoSize) {
    ORV_LOGE("Invalid shared memory ring size %zu.", size);
    return kOrvErrInvalidArg;
  }
  OrvServerShMemMap* map = new (GetOrvHeap(this)) OrvServerShMemMap(map_id, size, this);
  if (map == nullptr) {
    ORV_LOGE("Failed to create a ORV server shared memory map.");
    return kOrvErrNoMem;
  }
  // Takes over the reference the new object starts with, so the early return after a failed Init
  // frees the map.
  refcount::reffed_ptr<OrvServerShMemMap> ref(map, refcount::kAdoptRef);
  OrvErr err = map->Init();
  if (err != kOrvErrNone) {
    return err;
  }
  // Declared before the lock and therefore destroyed after it: the reference to the previous map
  // is dropped once ring_mutex_ has been released.
  refcount::reffed_ptr<OrvServerShMemMap> old;
  OrvLockGuard lock(ring_mutex_);
  old = std::move(map_);
  map_ = std::move(ref);
  ring_size_.store(static_cast<uint32_t>(size), std::memory_order_release);
  // Head and tail both return to 0, which reads as an empty ring, and the end marker is then
  // written at the tail.
  head_.store(0, std::memory_order_release);
  tail_ = 0;
  static const uint8_t kEnd[2] = {0, 0};
  return ShMemFifoWrite(kEnd, 2, 0);
}

void OrvShMemTransportServer::DeinitShMemTransport() {
  refcount::reffed_ptr<OrvServerShMemMap> old;
  OrvLockGuard lock(ring_mutex_);
  old = std::move(map_);
  ring_size_.store(0, std::memory_order_release);
}

// Maps, copies, flushes and unmaps each contiguous piece, at most two for a size within the ring.
// With a ring of 2048, tail_ 2045, offset 2 and size 5, one byte goes to 2047 and four go to 0.
// The caller must have a ring, since a ring size of 0 would divide by zero. tail_ is left for the
// caller to move.
OrvErr OrvShMemTransportServer::ShMemFifoWrite(const void* data, size_t size, int offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t ring_size = ring_size_.load(std::memory_order_relaxed);
  uint32_t pos = static_cast<uint32_t>((tail_ + static_cast<uint64_t>(offset)) % ring_size);
  size_t done = 0;
  while (done < size) {
    size_t n = size - done < ring_size - pos ? size - done : ring_size - pos;
    OrvShMemRange range;
    OrvErr err = map_->MapRange(pos, n, &range);
    if (err != kOrvErrNone) {
      return err;
    }
    std::memcpy(range.buffer, bytes + done, n);
    map_->Flush(&range, 0, n);
    map_->UnmapRange(&range);
    done += n;
    pos = 0;
  }
  return kOrvErrNone;
}

OrvErr OrvShMemTransportServer::WriteRecord(MsgDesc* desc) {
  // Besides reporting the missing ring, this keeps the modulo operations below away from a ring
  // size of 0.
  if (!map_) {
    return kOrvErrNotAvailable;
  }
  OrvShMemTransportStat* stat = OrvShMemTransportMgr::inst_ != nullptr ? &OrvShMemTransportMgr::inst_->stat_ : nullptr;
  uint64_t max = max_msg_size();
  uint64_t len = desc->size;
  // A max_msg_size() of 0 means no limit from the transport, but the two-byte length prefix still
  // caps a record at 65535 bytes.
  if ((max != 0 && len > max) || len > UINT16_MAX) {
    if (stat != nullptr) {
      OrvStatAdd<uint64_t>(stat->tx_too_big_count, 1);
    }
    return kOrvErrTooBig;
  }
  uint32_t size = ring_size_.load(std::memory_order_relaxed);
  // The head may lag behind what the client has really read, which makes the room look smaller and
  // not larger.
  uint32_t head = head_.load(std::memory_order_acquire);
  // Equal positions count as an empty ring, so the tail must not catch up with the head; the two
  // bytes held back for the end marker ensure that. With size 2048, tail_ 2000 and head 100, 148
  // bytes are free and the longest record is 144. The arithmetic is signed because `free - 2` goes
  // below zero when the head is one byte ahead of the tail.
  int64_t free = head > tail_ ? static_cast<int64_t>(head) - tail_
                              : static_cast<int64_t>(head) - static_cast<int64_t>(tail_) + size;
  if (static_cast<int64_t>(len) + 2 > free - 2) {
    if (stat != nullptr) {
      OrvStatAdd<uint64_t>(stat->tx_full_count, 1);
    }
    return kOrvErrFull;
  }
  // Payload, then the new end marker, then the length: the record is published only once what
  // it points at is in place.
  static const uint8_t kEnd[2] = {0, 0};
  const uint8_t len_bytes[2] = {static_cast<uint8_t>(len & 0xff), static_cast<uint8_t>(len >> 8)};
  // Until the length is written, the client still finds the old zero length at this position and
  // stops there. Writing the length earlier could let it read a payload that is not complete, or
  // run past a missing end marker.
  OrvErr err = ShMemFifoWrite(desc->data, len, 2);
  if (err == kOrvErrNone) {
    err = ShMemFifoWrite(kEnd, 2, static_cast<int>(2 + len));
  }
  if (err == kOrvErrNone) {
    err = ShMemFifoWrite(len_bytes, 2, 0);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The tail moves before the doorbell rings, so the record stays queued even if the doorbell
  // fails. The caller then gets an error for a message that a later drain can still deliver.
  tail_ = static_cast<uint32_t>((tail_ + len + 2) % size);
  // Runs with ring_mutex_ held, so an override must not call methods that take it, such as HasRing
  // or ShMemSendLimitedMsg.
  err = Doorbell();
  if (err != kOrvErrNone && stat != nullptr) {
    OrvStatAdd<uint64_t>(stat->doorbell_err_count, 1);
  }
  return err;
}

OrvErr OrvShMemTransportServer::ShMemSendLimitedMsg(MsgDesc* desc) {
  OrvErr err;
  {
    OrvLockGuard lock(ring_mutex_);
    err = WriteRecord(desc);
  }
  // Counted after the lock is released. A refusal for size or room appears both in its own counter
  // from WriteRecord and in tx_err_count here, so the specific counters break down the total and
  // are not to be added to it.
  OrvMsgStat& msg_stat = OrvTransportMgr::msg_stat_;
  OrvShMemTransportMgr* mgr = OrvShMemTransportMgr::inst_;
  if (err == kOrvErrNone) {
    if (mgr != nullptr) {
      OrvStatAdd<uint64_t>(mgr->stat_.tx_count, 1);
    }
    OrvStatAdd<uint64_t>(desc->non_wake_up ? msg_stat.tx_nwu_count : msg_stat.tx_wu_count, 1);
  } else {
    if (mgr != nullptr) {
      OrvStatAdd<uint64_t>(mgr->stat_.tx_err_count, 1);
    }
    OrvStatAdd<uint64_t>(desc->non_wake_up ? msg_stat.tx_nwu_errs : msg_stat.tx_wu_errs, 1);
  }
  return err;
}

// ---- Manager ----------------------------------------------------------------------------------

const OrvStatColDesc OrvShMemTransportMgr::kShMemTransportStatColList[] = {
    ORV_STAT_COL(OrvShMemTransportStat, kOrvStatTypeU64, tx_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvShMemTransportStat, kOrvStatTypeU64, tx_err_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvShMemTransportStat, kOrvStatTypeU64, tx_too_big_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvShMemTransportStat, kOrvStatTypeU64, tx_full_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvShMemTransportStat, kOrvStatTypeU64, doorbell_err_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvShMemTransportMgr::kShMemTransportStatRecDesc =
    OrvStatRecDescOf<OrvShMemTransportStat>(kShMemTransportStatColList);

OrvShMemTransportMgr* OrvShMemTransportMgr::inst_ = nullptr;

OrvErr OrvShMemTransportMgr::Init() {
  // A repeated call keeps the running instance and reports success.
  if (inst_ != nullptr) {
    return kOrvErrNone;
  }
  return OrvStartMgrInst<OrvShMemTransportMgr, &OrvShMemTransportMgr::InstInit, &OrvShMemTransportMgr::InstDeinit>(
      kOrvHeapMain, "ORV shared memory transport  manager", &inst_);
}

void OrvShMemTransportMgr::Deinit() { OrvStopMgrInst<OrvShMemTransportMgr, &OrvShMemTransportMgr::InstDeinit>(&inst_); }

OrvErr OrvShMemTransportMgr::InstInit() {
  OrvErr err = OrvStatMgr::AddTable(kShMemTransportStatName, &kShMemTransportStatRecDesc, &table_);
  if (err == kOrvErrNone) {
    err = table_->AddRow(&stat_, &row_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The server is added last, so the statistics row is in place before ring requests can arrive.
  return OrvAddOwnedServer(&server_, "Failed to create a ORV shared memory transport manager server.");
}

void OrvShMemTransportMgr::InstDeinit() {
  // Goes in the reverse order of InstInit, with the server first, so that requests stop before the
  // statistics are taken apart. The checks on table_ and row_ allow for an InstInit that stopped
  // halfway.
  OrvRemoveOwnedServer(&server_);
  if (table_ && row_) {
    table_->RemoveRow(row_.get());
  }
  row_ = nullptr;
  if (table_) {
    OrvStatMgr::RemoveTable(table_.get());
    table_ = nullptr;
  }
}

void OrvShMemTransportMgr::AddShMemTransportInst(OrvShMemTransportServer* server) {
  OrvLockGuard lock(list_mutex_);
  if (server->linked()) {
    return;
  }
  server->LinkAtHead(&head_);
}

void OrvShMemTransportMgr::RemoveShMemTransportInst(OrvShMemTransportServer* server) {
  OrvLockGuard lock(list_mutex_);
  if (!server->linked()) {
    return;
  }
  server->Unlink(&head_);
}

OrvErr OrvShMemTransportMgr::FindServer(OrvServerReq* req, refcount::reffed_ptr<OrvShMemTransportServer>* out) {
  OrvTransportServer* transport = req->Transport();
  OrvLockGuard lock(list_mutex_);
  for (OrvShMemTransportServer* s = head_; s != nullptr; s = s->next_) {
    // The server is cast to its base so that pointers of the same type are compared. The reference
    // is taken while list_mutex_ still keeps the entry linked, and it keeps the server alive after
    // the lock is gone. An entry that refuses a new reference is passed over, and the search then
    // ends in kOrvErrNotFound.
    if (static_cast<OrvTransportServer*>(s) == transport && s->TryAddRef()) {
      out->reset(s, refcount::kAdoptRef);
      return kOrvErrNone;
    }
  }
  ORV_LOGE("Failed to find shared memory transport %p.", static_cast<void*>(transport));
  return kOrvErrNotFound;
}

OrvErr OrvShMemTransportMgr::ProcessShMemTransportInitReqInst(OrvServerReq* req) {
  const OrvMsgShMemTransportInitReq* payload = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &payload);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvShMemTransportServer> server;
  err = FindServer(req, &server);
  if (err == kOrvErrNone) {
    // The map id and size come from the client unchecked; InitShMemTransport tests the size and
    // the map's own Init decides about the id. The ring is ready for writing before the response
    // goes out.
    err = server->InitShMemTransport(payload->map_id(), payload->ring_size());
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeShMemTransportInit);
  return server_->SendResp(req, &resp);
}

OrvErr OrvShMemTransportMgr::ProcessShMemTransportDeinitReqInst(OrvServerReq* req) {
  refcount::reffed_ptr<OrvShMemTransportServer> server;
  OrvErr err = FindServer(req, &server);
  if (err != kOrvErrNone) {
    return err;
  }
  // The writer's map is dropped before the response is sent. The client waits for that response
  // before it releases its own side, so a successful tear-down ends the writes first.
  server->DeinitShMemTransport();
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeShMemTransportDeinit);
  return server_->SendResp(req, &resp);
}

OrvErr OrvShMemTransportMgrServer::ProcessReq(OrvServerReq* req) {
  OrvShMemTransportMgr* mgr = OrvShMemTransportMgr::inst_;
  uint32_t type = req->Header()->req_type();
  // Without a manager instance both ring requests fall through to the base server like an unknown
  // type.
  if (mgr != nullptr && type == kOrvReqTypeShMemTransportDeinit) {
    return mgr->ProcessShMemTransportDeinitReqInst(req);
  }
  if (mgr != nullptr && type == kOrvReqTypeShMemTransportInit) {
    return mgr->ProcessShMemTransportInitReqInst(req);
  }
  return OrvServer::ProcessReq(req);
}

}  // namespace orv
