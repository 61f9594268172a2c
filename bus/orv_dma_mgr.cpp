/*
 * Lets a peer copy bytes into registered memory, and sends local blocks into a peer's memory the
 * same way. Incoming writes run on the server's worker: they find the region by handle, check the
 * range and copy, all under the manager's lock. Registration and removal take the same lock, which
 * is what keeps a region in place during a copy. Outgoing writes are cut into chunks and sent one
 * after another. At shutdown the server goes first, then its worker is drained before the manager
 * may be freed.
 */
#include "bus/orv_dma_mgr.h"

#include <atomic>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_worker.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_client.h"

namespace orv {

OrvDmaMgrInst* OrvDmaMgr::inst_ = nullptr;

OrvErr OrvDmaMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV DMA manager", &inst_); }

void OrvDmaMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvDmaMgrInst::Init() { return OrvAddOwnedServer(&server_, "Failed to create a ORV DMA server."); }

void OrvDmaMgrInst::Deinit() {
  OrvRemoveOwnedServer(&server_);
  // The slot is already empty, so later writes find no manager; one that found it may still be
  // copying under this instance's lock on the server's worker.
  OrvWaitWorkerIdle(OrvServerMgr::Worker().get());
}

// ---- Registered regions -----------------------------------------------------------------------

uint64_t OrvDmaMgrInst::NextHandleLocked() {
  // A counter that wrapped to 0 moves on to 1: 0 names no buffer.
  uint64_t handle = next_handle_ != 0 ? next_handle_ : 1;
  // After the largest 64-bit value this stores 0, which the next call turns into 1.
  next_handle_ = handle + 1;
  return handle;
}

OrvDmaBuffer* OrvDmaMgrInst::FindLocked(uint64_t handle) {
  for (OrvDmaBuffer* b = buffer_list_head_; b != nullptr; b = b->next_) {
    if (b->handle_ == handle) {
      return b;
    }
  }
  return nullptr;
}

OrvErr OrvDmaMgrInst::RegisterBufferInst(void* address, size_t size, uint64_t* handle) {
  OrvDmaBuffer* buffer = new (kOrvHeapMain) OrvDmaBuffer();
  if (buffer == nullptr) {
    ORV_LOGD("Failed to create ORV DMA buffer object.");
    return kOrvErrNoMem;
  }
  buffer->address_ = address;
  buffer->size_ = size;
  // The record is complete before it is listed. Once the lock is released, a peer's write to this
  // handle can land in the region.
  OrvLockGuard lock(mutex_);
  buffer->handle_ = NextHandleLocked();
  buffer->LinkAtHead(&buffer_list_head_);
  *handle = buffer->handle_;
  return kOrvErrNone;
}

// Draws on the same counter as registration, so the value differs from the handles of the listed
// buffers, yet no record exists for it and a lookup returns kOrvErrNotFound.
uint64_t OrvDmaMgrInst::AllocateDmaBufferHandleInst() {
  OrvLockGuard lock(mutex_);
  return NextHandleLocked();
}

OrvErr OrvDmaMgrInst::FindBufferInst(uint64_t handle, OrvDmaBuffer** buffer) {
  OrvLockGuard lock(mutex_);
  OrvDmaBuffer* found = FindLocked(handle);
  if (found == nullptr) {
    return kOrvErrNotFound;
  }
  *buffer = found;
  return kOrvErrNone;
}

void OrvDmaMgrInst::UnregisterBufferInst(OrvDmaBuffer* buffer) {
  {
    // Taking the lock waits out a copy into this region, so the owner may free the memory once
    // this call returns, not before.
    OrvLockGuard lock(mutex_);
    if (buffer->linked()) {
      buffer->Unlink(&buffer_list_head_);
    }
  }
  delete buffer;
}

void OrvDmaMgrInst::UnregisterBufferInst(uint64_t handle) {
  OrvDmaBuffer* buffer = nullptr;
  {
    // Lookup and unlinking share one locked section: of two callers with the same handle, only one
    // gets the record to delete.
    OrvLockGuard lock(mutex_);
    buffer = FindLocked(handle);
    if (buffer != nullptr) {
      buffer->Unlink(&buffer_list_head_);
    }
  }
  if (buffer == nullptr) {
    ORV_LOGE("Failed to find DMA buffer with error %d.", static_cast<int>(kOrvErrNotFound));
    return;
  }
  delete buffer;
}

// ---- Writing into a peer's region -------------------------------------------------------------

void OrvDmaWriteReq::Finish() {
  if (IsFinished()) {
    return;
  }
  // Returning here leaves the request unfinished, which is how WriteBufferInst learns of the
  // failure, as Finish has no result.
  OrvErr err = payload_.Reserve(size_ + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return;
  }
  // FlatBuffers cannot build a vector while a table is open, so the data is copied in before the
  // table is started.
  auto data = payload_.Fbb().CreateVector(static_cast<const int8_t*>(data_), size_);
  OrvMsgDmaWriteReqBuilder* table = payload_.Table();
  table->add_data(data);
  if (handle_ != 0) {
    table->add_buffer(handle_);
  }
  if (offset_ != 0) {
    table->add_offset(offset_);
  }
  err = SetPayload(&payload_);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set DMA write request payload with error %d.", static_cast<int>(err));
    return;
  }
  OrvReq::Finish();
}

OrvErr OrvDmaMgrInst::WriteBufferInst(OrvTransportClient* client, uint64_t handle, const void* data, size_t size,
                                      int64_t offset) {
  uint32_t server = 0;
  OrvErr err = OrvClientGetServer(client, &kOrvDmaServerUuid, &server);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t* next = static_cast<const uint8_t*>(data);
  // For 2500 bytes at offset 100 the chunks are 1024 at 100, 1024 at 1124 and 452 at 2148. A size
  // of 0 sends nothing and succeeds, provided the peer's server was found.
  while (size > 0) {
    const size_t chunk = size < kMaxChunkSize ? size : kMaxChunkSize;
    OrvDmaWriteReq req(handle, static_cast<uint32_t>(offset), next, chunk);
    req.SetHandle(server);
    req.Finish();
    if (!req.IsFinished()) {
      return kOrvErrNoMem;
    }
    // The send is synchronous, so the request can live on the stack and the position moves on only
    // after this chunk succeeded.
    err = client->SendSyncRequest(&req, nullptr, kWriteTimeoutNs);
    if (err != kOrvErrNone) {
      return err;
    }
    next += chunk;
    offset += static_cast<int64_t>(chunk);
    size -= chunk;
  }
  return kOrvErrNone;
}

// ---- The "DMA" server -------------------------------------------------------------------------

OrvErr OrvDmaServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeDmaWrite) {
    return ProcessDmaWriteReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvDmaServer::ProcessDmaWriteReq(OrvServerReq* req) {
  const OrvMsgDmaWriteReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Loaded once, since shutdown empties the slot from another thread. The pointer stays valid for
  // this request because the manager's Deinit waits for this worker.
  OrvDmaMgrInst* mgr = std::atomic_ref<OrvDmaMgrInst*>(OrvDmaMgr::inst_).load(std::memory_order_acquire);
  if (mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  {
    // Held from the lookup to the end of the copy; otherwise the owner could remove the record and
    // free its region in between.
    OrvLockGuard lock(mgr->mutex_);
    OrvDmaBuffer* buffer = mgr->FindLocked(msg->buffer());
    if (buffer == nullptr) {
      ORV_LOGE("Failed to find ORV DMA buffer with handle %lu.", static_cast<unsigned long>(msg->buffer()));
      return kOrvErrNotFound;
    }
    const flatbuffers::Vector<int8_t>* data = msg->data();
    if (data == nullptr || data->size() == 0) {
      ORV_LOGE("Invalid ORV DMA write request message.");
      return kOrvErrMsg;
    }
    // In 64 bits, so that an end past 4 GiB is never taken for one inside the region.
    const uint64_t offset = msg->offset();
    const uint64_t end = offset + data->size();
    // In a region of 4096 bytes, 96 bytes at offset 4000 end exactly at 4096 and pass, while 97
    // are refused. Offset 4096 is refused as well.
    if (offset >= buffer->size() || end > buffer->size()) {
      ORV_LOGE("ORV DMA write request destination out of range.");
      return kOrvErrOutOfRange;
    }
    std::memcpy(static_cast<uint8_t*>(buffer->address()) + offset, data->data(), data->size());
  }
  // The lock is released by now, so sending the answer holds up no other buffer call.
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeDmaWrite);
  return SendResp(req, &resp);
}

}  // namespace orv
