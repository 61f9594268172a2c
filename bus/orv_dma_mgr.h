// The DMA manager and its "DMA" server, through which a remote peer writes into memory regions that
// components register. The manager also writes blocks into a remote peer's regions, through its
// "DMA" server, in chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_fbb.h"
#include "msg/orv_req.h"
#include "msg/orv_server.h"

namespace orv {

class OrvTransportClient;

// Its requests run on the server manager's worker.
class OrvDmaServer : public OrvServer {
 public:
  OrvDmaServer() : OrvServer(&kOrvDmaServerUuid) { SetName("DMA"); }

  // Request 31; the other types go to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessDmaWriteReq(OrvServerReq* req);
};

// One registered region. Owned by the manager from registration to removal; its fields are set
// before it is listed and not changed while listed.
class OrvDmaBuffer : public OrvBase, private OrvListLinks<OrvDmaBuffer> {
 public:
  uint64_t handle() const { return handle_; }
  void* address() const { return address_; }
  uint64_t size() const { return size_; }

 private:
  friend class OrvDmaMgrInst;
  friend class OrvListLinks<OrvDmaBuffer>;

  uint64_t handle_ = 0;
  void* address_ = nullptr;
  uint64_t size_ = 0;
};

// One chunk written into a remote region (message type 31). Built and sent by one thread.
class OrvDmaWriteReq : public OrvReq {
 public:
  // `data` is not copied: it must stay valid until the request is finished.
  OrvDmaWriteReq(uint64_t handle, uint32_t offset, const void* data, size_t size)
      : handle_(handle), offset_(offset), data_(data), size_(size) {
    SetReqType(kOrvReqTypeDmaWrite);
  }

  // Once: builds the payload (the data, then the handle and the offset when not 0), then finishes
  // the request. Without memory for the payload the request stays unfinished and is not sent.
  void Finish() override;

 private:
  OrvFbb<OrvMsgDmaWriteReqBuilder> payload_;
  uint64_t handle_;
  uint32_t offset_;
  const void* data_;
  size_t size_;
};

// Made and dropped by OrvDmaMgr on the start-up thread; the buffer calls and WriteBufferInst from
// any thread.
class OrvDmaMgrInst : public OrvBase {
 public:
  // The most one write request carries.
  static constexpr size_t kMaxChunkSize = 1024;
  // How long WriteBufferInst waits for each chunk's answer.
  static constexpr uint64_t kWriteTimeoutNs = 5'000'000'000;

  OrvDmaMgrInst() = default;
  // Registered buffers are their owners' to remove; they are not freed here.
  virtual ~OrvDmaMgrInst() = default;
  // Starts the server; on failure nothing stays registered.
  OrvErr Init();
  void Deinit();

  // Lists a region of `size` bytes at `address` under a new handle, never 0. kOrvErrNoMem without
  // memory for the record.
  OrvErr RegisterBufferInst(void* address, size_t size, uint64_t* handle) ORV_EXCLUDES(mutex_);
  // The next handle alone.
  uint64_t AllocateDmaBufferHandleInst() ORV_EXCLUDES(mutex_);
  // The listed buffer of `handle`; kOrvErrNotFound when none. The record stays valid until its
  // owner removes it.
  OrvErr FindBufferInst(uint64_t handle, OrvDmaBuffer** buffer) ORV_EXCLUDES(mutex_);
  // Unlists the record (when listed) and deletes it.
  void UnregisterBufferInst(OrvDmaBuffer* buffer) ORV_EXCLUDES(mutex_);
  // The same by handle; an unknown handle is logged.
  void UnregisterBufferInst(uint64_t handle) ORV_EXCLUDES(mutex_);
  // Writes `size` bytes into the region `handle` of the peer behind `client`, at `offset` (its low
  // 32 bits), in chunks of at most kMaxChunkSize, each answered before the next goes. Blocks for
  // up to kWriteTimeoutNs per chunk; never on the thread that processes `client`'s responses. The
  // first failing chunk ends the write with its error (kOrvErrTimeout after a timeout, kOrvErrNoMem
  // without memory to build it); the chunks before it stay written.
  OrvErr WriteBufferInst(OrvTransportClient* client, uint64_t handle, const void* data, size_t size, int64_t offset);

 private:
  friend class OrvDmaServer;

  uint64_t NextHandleLocked() ORV_REQUIRES(mutex_);
  OrvDmaBuffer* FindLocked(uint64_t handle) ORV_REQUIRES(mutex_);

  // Guards the buffer list, its records' links and the handle counter; held over every copy into
  // a region.
  OrvMutex mutex_;
  OrvDmaBuffer* buffer_list_head_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint64_t next_handle_ ORV_GUARDED_BY(mutex_) = 1;
  refcount::reffed_ptr<OrvDmaServer> server_;
};

// Init and Deinit on the start-up thread.
class OrvDmaMgr {
 public:
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvDmaMgrInst* inst_;
};

}  // namespace orv
