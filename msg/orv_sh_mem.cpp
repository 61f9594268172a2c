/*
 * Sets up and tears down the client ends of shared-memory maps and the graphics buffers under
 * them. Each set-up records its finished steps in members, and a failed step runs the same Deinit
 * that ends a working map, so Deinit has to cope with partly built state. Platform maps use the
 * static buffer calls, which need no manager instance. Emulated graphics-buffer maps call the
 * opened device instead, so the manager must start before them and stop after them. The list of
 * map ids in use is shared by the platform maps under one mutex.
 */
#include "msg/orv_sh_mem.h"

#include <cutils/ashmem.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <ui/GraphicBufferAllocator.h>
#include <ui/GraphicBufferMapper.h>
#include <unistd.h>
#include <xal/libxal.h>

#include <climits>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv {

// ---- Graphics-buffer manager ----------------------------------------------------------------

OrvGrallocMgr* OrvGrallocMgr::inst_ = nullptr;

// Calls are not counted: a repeated Init keeps the open device, and a single Deinit ends it for
// every caller.
OrvErr OrvGrallocMgr::Init() {
  if (inst_ != nullptr) {
    return kOrvErrNone;
  }
  return OrvStartMgrInst<OrvGrallocMgr, &OrvGrallocMgr::InstInit, &OrvGrallocMgr::InstDeinit>(
      kOrvHeapMain, "ORV gralloc manager", &inst_);
}

void OrvGrallocMgr::Deinit() { OrvStopMgrInst<OrvGrallocMgr, &OrvGrallocMgr::InstDeinit>(&inst_); }

namespace {

// `Pfn` is deduced from the member that receives the address. The cast hides a mismatch from the
// compiler, so each descriptor has to be paired with the member of its own function type.
template <class Pfn>
bool LookUp(gralloc1_device_t* device, int32_t descriptor, const char* name, Pfn* out) {
  *out = reinterpret_cast<Pfn>(device->getFunction(device, descriptor));
  if (*out == nullptr) {
    ORV_LOGE("Failed to get the gralloc HAL %s function.", name);
    return false;
  }
  return true;
}

}  // namespace

OrvErr OrvGrallocMgr::InstInit() {
  const hw_module_t* module = nullptr;
  int rc = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &module);
  if (rc != 0) {
    ORV_LOGE("Failed to get the gralloc HAL module with error %d.", rc);
    return kOrvErrPlatform;
  }
  rc = gralloc1_open(module, &device_);
  if (rc != 0) {
    ORV_LOGE("Failed to open the gralloc HAL device with error %d.", rc);
    // Cleared so that a later CloseDevice does not close a device that never opened.
    device_ = nullptr;
    return kOrvErrPlatform;
  }
  gralloc1_device_t* d = device_;
  // The chain stops at the first function the device lacks, so the log names just that one. A
  // single gap fails the whole start and closes the device again.
  bool found = LookUp(d, GRALLOC1_FUNCTION_CREATE_DESCRIPTOR, "create_descriptor", &create_descriptor_) &&
               LookUp(d, GRALLOC1_FUNCTION_DESTROY_DESCRIPTOR, "destroy_descriptor", &destroy_descriptor_) &&
               LookUp(d, GRALLOC1_FUNCTION_SET_CONSUMER_USAGE, "set_consumer_usage", &set_consumer_usage_) &&
               LookUp(d, GRALLOC1_FUNCTION_SET_DIMENSIONS, "set_dimensions", &set_dimensions_) &&
               LookUp(d, GRALLOC1_FUNCTION_SET_FORMAT, "set_format", &set_format_) &&
               LookUp(d, GRALLOC1_FUNCTION_SET_PRODUCER_USAGE, "set_producer_usage", &set_producer_usage_) &&
               LookUp(d, GRALLOC1_FUNCTION_ALLOCATE, "allocate", &allocate_) &&
               LookUp(d, GRALLOC1_FUNCTION_RETAIN, "retain", &retain_) &&
               LookUp(d, GRALLOC1_FUNCTION_RELEASE, "release", &release_) &&
               LookUp(d, GRALLOC1_FUNCTION_LOCK, "lock", &lock_) &&
               LookUp(d, GRALLOC1_FUNCTION_UNLOCK, "unlock", &unlock_);
  if (!found) {
    CloseDevice();
    return kOrvErrUnsupported;
  }
  // Set last, so the manager reports itself available only with the device open and its functions
  // found.
  available_ = true;
  return kOrvErrNone;
}

void OrvGrallocMgr::InstDeinit() {
  available_ = false;
  CloseDevice();
}

// Serves both a failed start and the normal stop. A close error is only logged, and the pointer is
// dropped either way, which makes a second call do nothing.
void OrvGrallocMgr::CloseDevice() {
  if (device_ == nullptr) {
    return;
  }
  int rc = gralloc1_close(device_);
  if (rc != 0) {
    ORV_LOGE("Failed to close the gralloc HAL device with error %d.", rc);
  }
  device_ = nullptr;
}

int32_t OrvGrallocMgr::Retain(const native_handle* handle) { return retain_(device_, handle); }

int32_t OrvGrallocMgr::Release(const native_handle* handle) { return release_(device_, handle); }

// A BLOB buffer is one row of bytes, so the region is `size` wide and 1 high. The width is a
// signed 32-bit field: a size of 3000000000 is clamped to 2147483647 rather than turning negative.
// Consumer usage is 0 because the CPU only writes, and the fence -1 means there is nothing to wait
// for.
int32_t OrvGrallocMgr::LockForWrite(const native_handle* handle, size_t size, void** address) {
  gralloc1_rect_t region{0, 0, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size), 1};
  return lock_(device_, handle, kShMemWriteUsage, 0, &region, address, -1);
}

int32_t OrvGrallocMgr::UnlockBuffer(const native_handle* handle) {
  int32_t release_fence = -1;
  return unlock_(device_, handle, &release_fence);
}

OrvErr OrvGrallocMgr::Allocate(size_t size, uint64_t usage, const native_handle** handle) {
  uint32_t stride = 0;
  // The allocator takes a 32-bit width. Without this test a size of 4294967296 would be cast to 0,
  // and a larger one would quietly give a buffer that is too small.
  if (size == 0 || size > UINT32_MAX) {
    ORV_LOGE("Failed to allocate gralloc buffer with error %d.", android::BAD_VALUE);
    return kOrvErrPlatform;
  }
  android::status_t rc = android::GraphicBufferAllocator::get().allocate(
      static_cast<uint32_t>(size), 1, HAL_PIXEL_FORMAT_BLOB, 1, usage, handle, &stride, "ORV");
  if (rc != android::NO_ERROR) {
    ORV_LOGE("Failed to allocate gralloc buffer with error %d.", rc);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

OrvErr OrvGrallocMgr::Free(const native_handle* handle) {
  android::status_t rc = android::GraphicBufferAllocator::get().free(handle);
  if (rc != android::NO_ERROR) {
    ORV_LOGE("Failed to free gralloc buffer with error %d.", rc);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

OrvErr OrvGrallocMgr::Lock(const native_handle* handle, size_t size, uint32_t usage, void** address) {
  // Rect takes right and bottom edges, not width and height; from the origin 0, 0 the two are the
  // same numbers.
  android::Rect bounds{0, 0, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size), 1};
  android::status_t rc = android::GraphicBufferMapper::get().lock(handle, usage, bounds, address);
  if (rc != android::NO_ERROR) {
    ORV_LOGE("Failed to lock gralloc buffer with error %d.", rc);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

OrvErr OrvGrallocMgr::Unlock(const native_handle* handle) {
  android::status_t rc = android::GraphicBufferMapper::get().unlock(handle);
  if (rc != android::NO_ERROR) {
    ORV_LOGE("Failed to unlock gralloc buffer with error %d.", rc);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

// ---- Platform client maps -------------------------------------------------------------------

constinit OrvMutex OrvClientShMemMapPlatform::handles_mutex_;
OrvVector<uint64_t, kOrvHeapMain> OrvClientShMemMapPlatform::mapped_shared_mem_handles_;

// Runs as a chain in which `err` guards each later step: obtain a buffer, translate its first
// descriptor, register the result as the map id. A map over a given handle is not locked here, so
// its address() stays null; only a buffer allocated here gets an address.
OrvErr OrvClientShMemMapPlatform::Init(ShMemType type, const native_handle* handle, size_t size,
                                       OrvTransportClient* client) {
  if (type != kShMemTypeGralloc) {
    ORV_LOGE("Unsupported shared memory type: %d", static_cast<int>(type));
    return kOrvErrUnsupported;
  }
  OrvErr err = kOrvErrNone;
  if (handle == nullptr) {
    err = AllocGrallocShMem(size);
    // Null when the allocation failed; the test of `err` below keeps it from being dereferenced.
    handle = own_buffer_;
  }
  uint32_t xal_handle = 0;
  if (err == kOrvErrNone) {
    if (handle->numFds < 1) {
      ORV_LOGE("Failed to translate fd to xal_handle, err = %d", kOrvErrPlatform);
      err = kOrvErrPlatform;
    } else {
      err = TranslateFd(handle->data[0], &xal_handle);
    }
  }
  if (err == kOrvErrNone) {
    err = RegisterMapId(xal_handle);
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  map_id_ = xal_handle;
  // The caller's pointer is kept as it is, not cloned, and Deinit only clears it without closing
  // or freeing the handle.
  handle_ = handle;
  size_ = size;
  type_ = kShMemTypeGralloc;
  client_.reset(client);
  return kOrvErrNone;
}

// The driver is opened for this one request and closed again on both outcomes, so no driver
// descriptor outlives the call. `*handle` is written only on success.
OrvErr OrvClientShMemMapPlatform::TranslateFd(int fd, uint32_t* handle) {
  int xal = xal_device_open(XAL_DEVICE_PATH, O_RDONLY);
  if (xal < 0) {
    ORV_LOGE("Failed to open /dev/xal: %d", errno);
    ORV_LOGE("Failed to translate fd to xal_handle, err = %d", kOrvErrPlatform);
    return kOrvErrPlatform;
  }
  xal_fd_to_handle arg{0, fd};
  if (xal_device_ioctl(xal, XAL_IOCTL_FD_TO_HANDLE, &arg) != 0) {
    ORV_LOGE("/dev/xal FD_TO_HANDLE command failed on fd [%d]: %d", fd, errno);
    xal_device_close(xal);
    ORV_LOGE("Failed to translate fd to xal_handle, err = %d", kOrvErrPlatform);
    return kOrvErrPlatform;
  }
  ORV_LOGD("ION fd [%d] translated to handle [0x%08x].", fd, arg.handle);
  xal_device_close(xal);
  *handle = arg.handle;
  return kOrvErrNone;
}

// Inserts the id at its sorted place. With {3, 7} and id 5, `pos` is 1; the list grows to {3, 7,
// 5}, the shift makes it {3, 7, 7}, and the final store gives {3, 5, 7}.
OrvErr OrvClientShMemMapPlatform::RegisterMapId(uint64_t id) {
  OrvLockGuard lock(handles_mutex_);
  OrvVector<uint64_t, kOrvHeapMain>& ids = mapped_shared_mem_handles_;
  unsigned long pos = 0;
  while (pos < ids.size() && ids[pos] < id) {
    ++pos;
  }
  if (pos < ids.size() && ids[pos] == id) {
    ORV_LOGE("Shared memory handle 0x%lx already in use.", static_cast<unsigned long>(id));
    return kOrvErrInvalidArg;
  }
  // Appending comes first because it is the only step that can fail; on an error the order of the
  // list has not been touched yet.
  OrvErr err = ids.push_back(id);
  if (err != kOrvErrNone) {
    return err;
  }
  for (unsigned long i = ids.size() - 1; i > pos; --i) {
    ids[i] = ids[i - 1];
  }
  ids[pos] = id;
  // Set only once the id is in the list. After a refused duplicate it stays false, so the Deinit
  // that follows does not remove the entry of the other map that holds the same id.
  registered_ = true;
  map_id_ = id;
  return kOrvErrNone;
}

// May run again after a failed Init: the flag and the null buffer pointer turn the second run into
// a no-op. The mutex covers only the list, not the freeing of the buffer.
void OrvClientShMemMapPlatform::Deinit() {
  if (registered_) {
    OrvLockGuard lock(handles_mutex_);
    OrvVector<uint64_t, kOrvHeapMain>& ids = mapped_shared_mem_handles_;
    for (unsigned long i = 0; i < ids.size(); ++i) {
      if (ids[i] == map_id_) {
        // Closes the gap and keeps the order: removing 5 from {3, 5, 7} gives {3, 7, 7}, and
        // pop_back drops the last 7.
        for (unsigned long j = i + 1; j < ids.size(); ++j) {
          ids[j - 1] = ids[j];
        }
        ids.pop_back();
        break;
      }
    }
    registered_ = false;
  }
  DeallocGrallocShMem();
  handle_ = nullptr;
  client_ = nullptr;
}

OrvErr OrvClientShMemMapPlatform::AllocGrallocShMem(size_t size) {
  OrvErr err = OrvGrallocMgr::Allocate(size, OrvGrallocMgr::kShMemAllocUsage, &own_buffer_);
  if (err != kOrvErrNone) {
    own_buffer_ = nullptr;
    return err;
  }
  void* address = nullptr;
  err = OrvGrallocMgr::Lock(own_buffer_, size, OrvGrallocMgr::kShMemLockUsage, &address);
  if (err != kOrvErrNone) {
    // `own_locked_` is still false here, so this frees the buffer without trying to unlock it.
    DeallocGrallocShMem();
    return err;
  }
  own_locked_ = true;
  address_ = static_cast<uint8_t*>(address);
  return kOrvErrNone;
}

void OrvClientShMemMapPlatform::DeallocGrallocShMem() {
  if (own_buffer_ == nullptr) {
    return;
  }
  // Unlocking needs the handle, so it has to come before the buffer is freed.
  if (own_locked_) {
    // Unlock and Free log their failures; the buffer is given up either way.
    (void)OrvGrallocMgr::Unlock(own_buffer_);
    own_locked_ = false;
  }
  (void)OrvGrallocMgr::Free(own_buffer_);
  own_buffer_ = nullptr;
  address_ = nullptr;
}

OrvErr OrvClientShMemMap::Create(ShMemType type, const native_handle* handle, size_t size, OrvTransportClient* client,
                                 refcount::reffed_ptr<OrvClientShMemMap>* out) {
  OrvClientShMemMap* map = new (kOrvHeapMain) OrvClientShMemMap();
  if (map == nullptr) {
    ORV_LOGE("Failed to create a ORV client shared memory map.");
    return kOrvErrNoMem;
  }
  // Owns the map from here on, so a failed Init releases it on return and `*out` keeps its former
  // value.
  refcount::reffed_ptr<OrvClientShMemMap> ref(map, refcount::kAdoptRef);
  OrvErr err = map->Init(type, handle, size, client);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(ref);
  return kOrvErrNone;
}

// ---- Emulated client maps -------------------------------------------------------------------

OrvErr OrvClientShMemMapEmulated::Init(ShMemType type, const native_handle* handle, size_t size,
                                       OrvTransportClient* client) {
  if (handle == nullptr) {
    ORV_LOGE("Allocating shared memory block is not supported.");
    return kOrvErrUnsupported;
  }
  // Stored before the first step that needs undoing, since Deinit chooses the tear-down by `type_`
  // and unmaps `size_` bytes.
  type_ = type;
  size_ = size;
  client_.reset(client);
  // The clone has duplicated descriptors of its own, so the caller may close its handle while this
  // map lives.
  handle_ = native_handle_clone(handle);
  if (handle_ == nullptr) {
    ORV_LOGE("Failed to clone shared memory handle.");
    Deinit();
    return kOrvErrPlatform;
  }
  OrvErr err;
  switch (type) {
    case kShMemTypeAshmem:
      err = InitAshmem();
      break;
    case kShMemTypeGralloc:
      err = InitGralloc();
      break;
    default:
      ORV_LOGE("Shared memory type %d not supported.", static_cast<int>(type));
      err = kOrvErrUnsupported;
      break;
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  // Done before the listener is added, so that zeroing cannot wipe out bytes a flush has already
  // delivered.
  std::memset(address_, 0, size_);
  map_id_ = reinterpret_cast<uintptr_t>(address_);

  OrvShMemFlushContext ctx{map_id_, address_, size_};
  flush_target_ = OrvMakeReffed<OrvShMemFlushTarget>(kOrvHeapMain, ctx);
  refcount::reffed_ptr<OrvWorker> worker;
  err = flush_target_ ? kOrvErrNone : kOrvErrNoMem;
  if (err == kOrvErrNone) {
    err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
  }
  // The listener hangs on the client's events, so a map without a client fails here with
  // kOrvErrNotAvailable.
  OrvEventType* events = client_ ? client_->msg_received_event_type() : nullptr;
  if (err == kOrvErrNone && events == nullptr) {
    err = kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    err = events->AddListenerRcCtx(worker.get(), &OrvShMemFlushTarget::Handler, flush_target_.get(), &flush_listener_);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to add flush shared memory listener with error %d.", static_cast<int>(err));
    Deinit();
    return err;
  }
  return kOrvErrNone;
}

// Works on the clone's first descriptor. Any failure before the close below leaves that descriptor
// in the handle, and Deinit closes it there.
OrvErr OrvClientShMemMapEmulated::InitAshmem() {
  int fd = handle_->numFds >= 1 ? handle_->data[0] : -1;
  if (fd < 0 || !ashmem_valid(fd)) {
    ORV_LOGE("Invalid ashmem file descriptor %d.", fd);
    return kOrvErrInvalidData;
  }
  int region = ashmem_get_size_region(fd);
  // The negative test comes first because the error value would otherwise be cast to a huge
  // unsigned size.
  if (region < 0 || static_cast<uint64_t>(region) != size_) {
    ORV_LOGE("Ashmem region size %d not equal to shared memory map size %zd.", region, static_cast<ssize_t>(size_));
    return kOrvErrInvalidData;
  }
  void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    ORV_LOGE("Failed to map shared memory with error %d.", errno);
    return kOrvErrPlatform;
  }
  // Stored only after the MAP_FAILED test, so a non-null address tells DeinitAshmem that there is
  // a mapping to remove.
  address_ = static_cast<uint8_t*>(address);
  // The mapping keeps the region; the descriptor is closed here once, and the cloned handle no
  // longer names it, so the tear-down does not close it a second time.
  if (close(fd) != 0) {
    ORV_LOGE("Failed to close shared memory file descriptor with error %d.", errno);
  }
  const_cast<native_handle*>(handle_)->data[0] = -1;
  return kOrvErrNone;
}

OrvErr OrvClientShMemMapEmulated::InitGralloc() {
  OrvGrallocMgr* gralloc = OrvGrallocMgr::inst_;
  if (gralloc == nullptr || !gralloc->available()) {
    ORV_LOGE("Gralloc services are not available.");
    return kOrvErrNotAvailable;
  }
  int32_t rc = gralloc->Retain(handle_);
  if (rc != GRALLOC1_ERROR_NONE) {
    ORV_LOGE("Failed to retain the shared memory buffer with error %d", rc);
    return kOrvErrPlatform;
  }
  // Each flag is set right after its step succeeds, so a failed lock leads to a release without an
  // unlock.
  retained_ = true;
  void* address = nullptr;
  rc = gralloc->LockForWrite(handle_, size_, &address);
  if (rc != GRALLOC1_ERROR_NONE) {
    ORV_LOGE("Failed to lock the shared memory buffer with error %d", rc);
    return kOrvErrPlatform;
  }
  locked_ = true;
  address_ = static_cast<uint8_t*>(address);
  return kOrvErrNone;
}

// The order matters: first stop new flushes, then close the target, which waits for a running
// copy, and only then give up the memory. The handle goes after that, because unlocking and
// releasing the buffer still need it.
void OrvClientShMemMapEmulated::Deinit() {
  if (flush_listener_ != nullptr) {
    // A listener exists only if Init found the client's event type, so `client_` is not null here;
    // it is dropped last for this reason.
    client_->msg_received_event_type()->RemoveListener(flush_listener_);
    flush_listener_ = nullptr;
  }
  if (flush_target_) {
    flush_target_->Close();
    flush_target_ = nullptr;
  }
  if (type_ == kShMemTypeGralloc) {
    DeinitGralloc();
  } else if (type_ == kShMemTypeAshmem) {
    DeinitAshmem();
  }
  address_ = nullptr;
  if (handle_ != nullptr) {
    int rc = native_handle_close(handle_);
    if (rc != 0) {
      ORV_LOGE("Failed to close native memory handle with error %d.", rc);
    }
    native_handle_delete(const_cast<native_handle*>(handle_));
    handle_ = nullptr;
  }
  client_ = nullptr;
}

void OrvClientShMemMapEmulated::DeinitAshmem() {
  if (address_ != nullptr && munmap(address_, size_) != 0) {
    ORV_LOGE("Failed to unmap shared memory with error %d.", errno);
  }
}

void OrvClientShMemMapEmulated::DeinitGralloc() {
  OrvGrallocMgr* gralloc = OrvGrallocMgr::inst_;
  if (gralloc == nullptr) {
    return;
  }
  // Undoes InitGralloc in reverse. Errors are logged and the flags cleared regardless, so no step
  // is tried twice.
  if (locked_) {
    int32_t rc = gralloc->UnlockBuffer(handle_);
    if (rc != GRALLOC1_ERROR_NONE) {
      ORV_LOGE("Failed to unlock the shared memory buffer with error %d", rc);
    }
    locked_ = false;
  }
  if (retained_) {
    int32_t rc = gralloc->Release(handle_);
    if (rc != GRALLOC1_ERROR_NONE) {
      ORV_LOGE("Failed to release the shared memory buffer with error %d", rc);
    }
    retained_ = false;
  }
}

}  // namespace orv
