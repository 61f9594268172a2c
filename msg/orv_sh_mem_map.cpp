/*
 * Carries writes from an emulated server map to an emulated client map as messages. The server
 * side hands out private buffers, and a flush packs part of one with the map id and its offset in
 * the whole map. On the client side the listener checks the message and copies the bytes into the
 * block, under a mutex that closing the target also takes.
 */
#include "msg/orv_sh_mem_map.h"

#include <cstring>

#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport_msg_event.h"
#include "msg/orv_tx_event.h"

namespace orv {

void OrvMsgFlushShMemEventHandler(void* context, OrvEvent* event) {
  const auto* ctx = static_cast<const OrvShMemFlushContext*>(context);
  const auto* msg_event = static_cast<const OrvTransportMsgEvent*>(event);
  const OrvMsgEvent* table = msg_event != nullptr ? msg_event->event() : nullptr;
  if (table == nullptr || table->type() != kOrvMsgEventTypeFlushShMem) {
    return;
  }
  const OrvMsgFlushShMem* flush = nullptr;
  if (OrvMsgVerifyNested(table->data(), &flush) != kOrvErrNone) {
    return;
  }
  const flatbuffers::Vector<uint8_t>* data = flush->data();
  if (data == nullptr || data->size() == 0) {
    ORV_LOGE("Invalid ORV flush shared memory message.");
    return;
  }
  // Not an error, so not logged: maps on the same client see each other's flushes.
  if (flush->id() != ctx->map_id) {
    return;
  }
  // Offsets and lengths are compared with the block's size, never added to its address first.
  uint64_t offset = flush->offset();
  uint64_t length = data->size();
  // Subtracting avoids overflow. With a block of 100 bytes and offset 90, a length of 20 exceeds
  // the 10 left and is dropped.
  if (offset > ctx->size || length > ctx->size - offset) {
    return;
  }
  std::memcpy(ctx->base + offset, data->data(), length);
}

void OrvShMemFlushTarget::Handler(void* target, OrvEvent* event) {
  // Goes back through the base class, since a void pointer must be cast to the type it was made
  // from.
  auto* self = static_cast<OrvShMemFlushTarget*>(static_cast<OrvRefCounted*>(target));
  OrvLockGuard lock(self->mutex_);
  if (self->open_) {
    OrvMsgFlushShMemEventHandler(&self->ctx_, event);
  }
}

void OrvShMemFlushTarget::Close() {
  OrvLockGuard lock(mutex_);
  open_ = false;
}

// The new buffer is not filled from the client's block, so write bytes before flushing them. On
// failure `*range` is unchanged.
OrvErr OrvServerShMemMap::MapRange(int64_t offset, size_t size, OrvShMemRange* range) {
  if (offset < 0 || static_cast<uint64_t>(offset) > size_ || size > size_ - static_cast<uint64_t>(offset)) {
    ORV_LOGE("Invalid memory range, offset = %d, size = %zu.", static_cast<int>(offset), size);
    return kOrvErrOutOfRange;
  }
  auto* buffer = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size));
  if (buffer == nullptr) {
    ORV_LOGE("Failed to allocate a mapped memory range buffer of size %zu.", size);
    return kOrvErrNoMem;
  }
  range->buffer = buffer;
  range->size = size;
  range->offset = offset;
  return kOrvErrNone;
}

// Sends nothing: bytes not flushed before are lost. The null buffer makes a later Flush return at
// once.
void OrvServerShMemMap::UnmapRange(OrvShMemRange* range) {
  OrvFree(range->buffer);
  range->buffer = nullptr;
}

void OrvServerShMemMap::Flush(const OrvShMemRange* range, int64_t offset, size_t size) {
  if (range->buffer == nullptr || offset < 0 || static_cast<uint64_t>(offset) > range->size ||
      size > range->size - static_cast<uint64_t>(offset)) {
    return;
  }
  OrvFbb<OrvMsgFlushShMemBuilder> flush;
  // FlatBuffers cannot build a vector inside an open table, so the bytes are written before the
  // fields.
  auto bytes = OrvFbbCreateNested(flush.Fbb(), range->buffer + offset, size);
  flush.Table()->add_id(map_id_);
  flush.Table()->add_data(bytes);
  // Relative to the map, not the range: byte 16 of a range at 4096 is sent as 4112.
  flush.Table()->add_offset(static_cast<uint32_t>(range->offset + offset));
  OrvTxMsg msg;
  if (OrvTxEventInit(kOrvMsgEventTypeFlushShMem, flush.Data(), flush.Size(), &msg) != kOrvErrNone) {
    return;
  }
  OrvErr err = transport_->SendMsg(&msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send a shared memory flush of %zu bytes with error %u.", size, err);
  }
}

}  // namespace orv
