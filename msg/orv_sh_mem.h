// The platform's shared-memory maps. A platform client map is a graphics buffer of the BLOB
// format whose descriptor the co-processor driver "/dev/xal" translates into a co-processor
// handle; that handle is the map id, and the co-processor writes into the buffer directly. An
// emulated client map adopts a block that another process shares (ashmem or a graphics buffer)
// and copies into it the flush events an emulated server map sends. The graphics-buffer manager
// wraps the allocator, the mapper and the version-1 graphics-buffer module.
#pragma once

#include <cutils/native_handle.h>
#include <hardware/gralloc1.h>

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "msg/orv_sh_mem_map.h"
#include "msg/orv_transport_client.h"

namespace orv {

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvGrallocMgr : public OrvBase {
 public:
  // Usage of the platform map's own buffer (CPU read often, sensor direct data) and of its lock.
  static constexpr uint64_t kShMemAllocUsage = 0x800003;
  static constexpr uint32_t kShMemLockUsage = 3;
  // Producer usage with which an emulated map locks a shared buffer (CPU write often).
  static constexpr uint64_t kShMemWriteUsage = 0x60;

  // Opens the graphics-buffer module; kOrvErrNone at once when it is open. kOrvErrNoMem without
  // memory, kOrvErrPlatform when the module or its device cannot be had, kOrvErrUnsupported when
  // the device lacks one of its functions.
  static OrvErr Init();
  static void Deinit();

  // Through the platform's allocator and mapper; they need no Init. Errors give kOrvErrPlatform.
  static OrvErr Allocate(size_t size, uint64_t usage, const native_handle** handle);
  static OrvErr Free(const native_handle* handle);
  static OrvErr Lock(const native_handle* handle, size_t size, uint32_t usage, void** address);
  static OrvErr Unlock(const native_handle* handle);

  // The instance while Init has succeeded, else null. Set and cleared by the host start-up and
  // shutdown, around every user.
  static OrvGrallocMgr* inst_;

  OrvErr InstInit();
  void InstDeinit();
  bool available() const { return available_; }

  // The device's functions; they return the module's error code (0 success).
  int32_t Retain(const native_handle* handle);
  int32_t Release(const native_handle* handle);
  int32_t LockForWrite(const native_handle* handle, size_t size, void** address);
  int32_t UnlockBuffer(const native_handle* handle);

 private:
  void CloseDevice();

  bool available_ = false;
  gralloc1_device_t* device_ = nullptr;
  GRALLOC1_PFN_CREATE_DESCRIPTOR create_descriptor_ = nullptr;
  GRALLOC1_PFN_DESTROY_DESCRIPTOR destroy_descriptor_ = nullptr;
  GRALLOC1_PFN_SET_CONSUMER_USAGE set_consumer_usage_ = nullptr;
  GRALLOC1_PFN_SET_DIMENSIONS set_dimensions_ = nullptr;
  GRALLOC1_PFN_SET_FORMAT set_format_ = nullptr;
  GRALLOC1_PFN_SET_PRODUCER_USAGE set_producer_usage_ = nullptr;
  GRALLOC1_PFN_ALLOCATE allocate_ = nullptr;
  GRALLOC1_PFN_RETAIN retain_ = nullptr;
  GRALLOC1_PFN_RELEASE release_ = nullptr;
  GRALLOC1_PFN_LOCK lock_ = nullptr;
  GRALLOC1_PFN_UNLOCK unlock_ = nullptr;
};

// A client map on the platform's graphics buffers, named by its co-processor handle.
// Init by its owner; the release hook runs with the last reference, on any thread.
class OrvClientShMemMapPlatform : public OrvClientShMemMapBase {
 public:
  // Only type 2 ("Unsupported shared memory type: %d", kOrvErrUnsupported). Without `handle` a new
  // buffer of `size` bytes is allocated and locked for reading. kOrvErrPlatform when "/dev/xal"
  // cannot translate the descriptor, kOrvErrInvalidArg when another map already uses the handle.
  // Every failure undoes what was done.
  OrvErr Init(ShMemType type, const native_handle* handle, size_t size, OrvTransportClient* client)
      ORV_EXCLUDES(handles_mutex_);
  // Unregisters the map id and frees a buffer the map allocated.
  void Deinit() override ORV_EXCLUDES(handles_mutex_);
  OrvErr AllocGrallocShMem(size_t size);
  void DeallocGrallocShMem();

  // The map ids in use by platform maps, ascending; guarded, since maps may be set up and torn
  // down on several threads.
  static constinit OrvMutex handles_mutex_;
  static OrvVector<uint64_t, kOrvHeapMain> mapped_shared_mem_handles_ ORV_GUARDED_BY(handles_mutex_);

 private:
  OrvErr TranslateFd(int fd, uint32_t* handle);
  OrvErr RegisterMapId(uint64_t id) ORV_EXCLUDES(handles_mutex_);

  bool registered_ = false;
  const native_handle* own_buffer_ = nullptr;
  bool own_locked_ = false;
};

// As the platform map.
class OrvClientShMemMap : public OrvClientShMemMapPlatform {
 public:
  // A platform map (heap 1; "Failed to create a ORV client shared memory map." and kOrvErrNoMem),
  // stored in `out` on success (releasing what it held). `handle` null: allocate a new block.
  static OrvErr Create(ShMemType type, const native_handle* handle, size_t size, OrvTransportClient* client,
                       refcount::reffed_ptr<OrvClientShMemMap>* out);
};

// A client map over a block another process shares with this one, filled by flush events.
// Init by its owner; the release hook runs with the last reference, on any thread.
class OrvClientShMemMapEmulated : public OrvClientShMemMapBase {
 public:
  // `handle` is required ("Allocating shared memory block is not supported.", kOrvErrUnsupported)
  // and cloned. Type 1: an ashmem region of exactly `size` bytes; type 2: a graphics buffer, which
  // needs the graphics-buffer manager. The block is zeroed, the map id is its address here, and the
  // flush listener runs on the default worker. Every failure undoes what was done.
  OrvErr Init(ShMemType type, const native_handle* handle, size_t size, OrvTransportClient* client);
  void Deinit() override;

 private:
  OrvErr InitAshmem();
  OrvErr InitGralloc();
  void DeinitAshmem();
  void DeinitGralloc();
};

}  // namespace orv
