// Graphics buffers of the stand-in: memfd regions in one table of the process, reached through
// the allocator and mapper singletons and through the version-1 module's device functions.
#include <cutils/native_handle.h>
#include <errno.h>
#include <hardware/gralloc1.h>
#include <hardware/hardware.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ui/GraphicBufferAllocator.h>
#include <ui/GraphicBufferMapper.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {

// Integers of a buffer handle after its one descriptor: a marker and the size in two halves.
constexpr int kHandleInts = 3;
constexpr int kHandleMagic = 0x62756672;

// One known handle. addr is non-null exactly while lock_count is above zero: the first Lock maps,
// the last Unlock unmaps. The fd is borrowed from the handle, so dropping an entry does not close
// it.
struct Buffer {
  int fd;
  size_t size;
  void* addr;
  int lock_count;
  // Made by the allocator (and freed by it), as opposed to retained from a handle of another.
  bool allocated;
};

std::mutex g_mutex;
// Guarded by g_mutex and keyed by the handle's address, not its content. A clone is therefore a
// different key and must be retained before it can be locked.
std::map<buffer_handle_t, Buffer> g_buffers;

// The size a buffer handle names: its integers when they carry the marker, else its descriptor's.
bool HandleSize(buffer_handle_t h, size_t* size) {
  if (h == nullptr || h->numFds < 1 || h->data[0] < 0) {
    return false;
  }
  // The integers start right after the descriptors, at data[numFds]. Going through uint32_t keeps
  // a low half with its top bit set from sign-extending over the high half.
  if (h->numInts >= kHandleInts && h->data[h->numFds] == kHandleMagic) {
    *size = static_cast<size_t>(static_cast<uint32_t>(h->data[h->numFds + 1])) |
            (static_cast<size_t>(static_cast<uint32_t>(h->data[h->numFds + 2])) << 32);
    return true;
  }
  struct stat st {};
  if (fstat(h->data[0], &st) != 0) {
    return false;
  }
  *size = static_cast<size_t>(st.st_size);
  return true;
}

// Makes a blob of width times height bytes and enters it in the table. The handle owns the
// descriptor from then on, and Free is what closes it.
int32_t Allocate(uint32_t width, uint32_t height, uint32_t format, buffer_handle_t* out) {
  if (format != HAL_PIXEL_FORMAT_BLOB || width == 0 || height == 0 || out == nullptr) {
    return GRALLOC1_ERROR_BAD_VALUE;
  }
  // Widened before multiplying: with a 64-bit size_t, 65536 by 65536 gives 4 GiB, where 32-bit
  // arithmetic would give 0.
  size_t size = static_cast<size_t>(width) * height;
  int fd = memfd_create("gralloc", MFD_CLOEXEC);
  if (fd < 0) {
    return GRALLOC1_ERROR_NO_RESOURCES;
  }
  native_handle_t* h = native_handle_create(1, kHandleInts);
  if (h == nullptr || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // The descriptor is not in the handle yet, and deleting a handle closes no descriptors, so fd
    // is closed separately.
    native_handle_delete(h);
    close(fd);
    return GRALLOC1_ERROR_NO_RESOURCES;
  }
  h->data[0] = fd;
  h->data[1] = kHandleMagic;
  // A size of 0x100000010 is stored as 0x10 here and 1 in the next integer; HandleSize joins them
  // again.
  h->data[2] = static_cast<int>(static_cast<uint32_t>(size));
  h->data[3] = static_cast<int>(static_cast<uint32_t>(size >> 32));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_buffers[h] = Buffer{fd, size, nullptr, 0, true};
  *out = h;
  return GRALLOC1_ERROR_NONE;
}

int32_t Free(buffer_handle_t h) {
  std::unique_lock<std::mutex> lock(g_mutex);
  auto it = g_buffers.find(h);
  // A retained handle is refused, since its descriptor and memory belong to whoever made it;
  // Release is its counterpart.
  if (it == g_buffers.end() || !it->second.allocated) {
    return GRALLOC1_ERROR_BAD_HANDLE;
  }
  // Still locked: the mapping goes with the buffer, and pointers handed out by Lock become
  // invalid.
  if (it->second.addr != nullptr) {
    munmap(it->second.addr, it->second.size);
  }
  g_buffers.erase(it);
  // With the entry erased no other thread can find the buffer in the table, so the closing needs
  // no lock.
  lock.unlock();
  // Must come before the delete, because it reads the descriptors out of the handle.
  native_handle_close(h);
  native_handle_delete(const_cast<native_handle_t*>(h));
  return GRALLOC1_ERROR_NONE;
}

int32_t Retain(buffer_handle_t h) {
  size_t size = 0;
  if (!HandleSize(h, &size)) {
    return GRALLOC1_ERROR_BAD_HANDLE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Retains are not counted: a handle from elsewhere that is retained twice is gone from the table
  // after one Release.
  if (g_buffers.count(h) != 0) {
    return GRALLOC1_ERROR_NONE;
  }
  g_buffers[h] = Buffer{h->data[0], size, nullptr, 0, false};
  return GRALLOC1_ERROR_NONE;
}

// Forgets a retained handle and drops its mapping, but leaves the handle and its descriptor open
// for their owner.
int32_t Release(buffer_handle_t h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_buffers.find(h);
  if (it == g_buffers.end() || it->second.allocated) {
    return GRALLOC1_ERROR_BAD_HANDLE;
  }
  if (it->second.addr != nullptr) {
    munmap(it->second.addr, it->second.size);
  }
  g_buffers.erase(it);
  return GRALLOC1_ERROR_NONE;
}

// Nested locks share one mapping of the whole buffer. Two calls return the same address and raise
// the count to 2, so it stays valid until the second Unlock.
int32_t Lock(buffer_handle_t h, void** out) {
  if (out == nullptr) {
    return GRALLOC1_ERROR_BAD_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_buffers.find(h);
  if (it == g_buffers.end()) {
    return GRALLOC1_ERROR_BAD_HANDLE;
  }
  Buffer& b = it->second;
  if (b.addr == nullptr) {
    void* addr = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
    // mmap reports failure with MAP_FAILED, which is not null. Returning before the count is
    // raised means a failed Lock needs no Unlock.
    if (addr == MAP_FAILED) {
      return GRALLOC1_ERROR_NO_RESOURCES;
    }
    b.addr = addr;
  }
  ++b.lock_count;
  *out = b.addr;
  return GRALLOC1_ERROR_NONE;
}

int32_t Unlock(buffer_handle_t h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_buffers.find(h);
  // Refusing an Unlock without a Lock keeps the count from going negative.
  if (it == g_buffers.end() || it->second.lock_count == 0) {
    return GRALLOC1_ERROR_BAD_HANDLE;
  }
  Buffer& b = it->second;
  if (--b.lock_count == 0) {
    munmap(b.addr, b.size);
    b.addr = nullptr;
  }
  return GRALLOC1_ERROR_NONE;
}

// ---- The version-1 device -----------------------------------------------------------------

struct Descriptor {
  // A fresh descriptor has zero dimensions, which Allocate rejects, so they must be set first, and
  // the format too.
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t format = 0;
};

// Guards the descriptor table and the counter, apart from the buffers' g_mutex.
std::mutex g_desc_mutex;
std::map<gralloc1_buffer_descriptor_t, Descriptor> g_descriptors;
// Starts at 1 and only counts up, so a destroyed descriptor's number is not handed out again.
gralloc1_buffer_descriptor_t g_next_descriptor = 1;

int32_t DevCreateDescriptor(gralloc1_device_t*, gralloc1_buffer_descriptor_t* out) {
  if (out == nullptr) {
    return GRALLOC1_ERROR_BAD_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_desc_mutex);
  *out = g_next_descriptor++;
  g_descriptors[*out] = Descriptor{};
  return GRALLOC1_ERROR_NONE;
}

int32_t DevDestroyDescriptor(gralloc1_device_t*, gralloc1_buffer_descriptor_t d) {
  std::lock_guard<std::mutex> lock(g_desc_mutex);
  return g_descriptors.erase(d) != 0 ? GRALLOC1_ERROR_NONE : GRALLOC1_ERROR_BAD_DESCRIPTOR;
}

// Runs fn on the descriptor under g_desc_mutex. fn must not call another descriptor function,
// which would take the same mutex again.
template <class Fn>
int32_t WithDescriptor(gralloc1_buffer_descriptor_t d, Fn fn) {
  std::lock_guard<std::mutex> lock(g_desc_mutex);
  auto it = g_descriptors.find(d);
  if (it == g_descriptors.end()) {
    return GRALLOC1_ERROR_BAD_DESCRIPTOR;
  }
  fn(it->second);
  return GRALLOC1_ERROR_NONE;
}

int32_t DevSetUsage(gralloc1_device_t*, gralloc1_buffer_descriptor_t d, uint64_t) {
  // The usage is ignored, but an unknown descriptor is still reported.
  return WithDescriptor(d, [](Descriptor&) {});
}

int32_t DevSetDimensions(gralloc1_device_t*, gralloc1_buffer_descriptor_t d, uint32_t width, uint32_t height) {
  return WithDescriptor(d, [&](Descriptor& desc) {
    desc.width = width;
    desc.height = height;
  });
}

int32_t DevSetFormat(gralloc1_device_t*, gralloc1_buffer_descriptor_t d, int32_t format) {
  return WithDescriptor(d, [&](Descriptor& desc) { desc.format = format; });
}

int32_t DevAllocate(gralloc1_device_t*, uint32_t n, const gralloc1_buffer_descriptor_t* ds, buffer_handle_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    Descriptor desc;
    // Copied out so that Allocate runs without the descriptor lock.
    int32_t err = WithDescriptor(ds[i], [&](Descriptor& d) { desc = d; });
    if (err == GRALLOC1_ERROR_NONE) {
      err = Allocate(desc.width, desc.height, static_cast<uint32_t>(desc.format), &out[i]);
    }
    if (err != GRALLOC1_ERROR_NONE) {
      // All or nothing: a failure at i = 2 frees out[1] and then out[0], and skips out[2], which
      // was not made.
      while (i-- > 0) {
        Free(out[i]);
      }
      return err;
    }
  }
  return GRALLOC1_ERROR_NONE;
}

int32_t DevRetain(gralloc1_device_t*, buffer_handle_t h) { return Retain(h); }
int32_t DevRelease(gralloc1_device_t*, buffer_handle_t h) { return Release(h); }

int32_t DevLock(gralloc1_device_t*, buffer_handle_t h, uint64_t, uint64_t, const gralloc1_rect_t* region, void** out,
                int32_t acquire_fence) {
  // The region is only checked for negative values; it does not narrow what gets mapped.
  if (region != nullptr && (region->left < 0 || region->top < 0 || region->width < 0 || region->height < 0)) {
    return GRALLOC1_ERROR_BAD_VALUE;
  }
  // Once the region is accepted the device owns the fence, and closes it even if Lock then fails.
  if (acquire_fence >= 0) {
    close(acquire_fence);
  }
  return Lock(h, out);
}

int32_t DevUnlock(gralloc1_device_t*, buffer_handle_t h, int32_t* release_fence) {
  // -1 tells the caller there is no fence to wait for.
  if (release_fence != nullptr) {
    *release_fence = -1;
  }
  return Unlock(h);
}

// Erases the signature so one lookup can return every function; the caller casts back to the
// matching GRALLOC1_PFN type.
template <class F>
gralloc1_function_pointer_t Fn(F f) {
  return reinterpret_cast<gralloc1_function_pointer_t>(f);
}

gralloc1_function_pointer_t DevGetFunction(gralloc1_device_t*, int32_t descriptor) {
  switch (descriptor) {
    case GRALLOC1_FUNCTION_CREATE_DESCRIPTOR:
      return Fn(&DevCreateDescriptor);
    case GRALLOC1_FUNCTION_DESTROY_DESCRIPTOR:
      return Fn(&DevDestroyDescriptor);
    case GRALLOC1_FUNCTION_SET_CONSUMER_USAGE:
    case GRALLOC1_FUNCTION_SET_PRODUCER_USAGE:
      return Fn(&DevSetUsage);
    case GRALLOC1_FUNCTION_SET_DIMENSIONS:
      return Fn(&DevSetDimensions);
    case GRALLOC1_FUNCTION_SET_FORMAT:
      return Fn(&DevSetFormat);
    case GRALLOC1_FUNCTION_ALLOCATE:
      return Fn(&DevAllocate);
    case GRALLOC1_FUNCTION_RETAIN:
      return Fn(&DevRetain);
    case GRALLOC1_FUNCTION_RELEASE:
      return Fn(&DevRelease);
    case GRALLOC1_FUNCTION_LOCK:
      return Fn(&DevLock);
    case GRALLOC1_FUNCTION_UNLOCK:
      return Fn(&DevUnlock);
    default:
      return nullptr;
  }
}

int DevClose(hw_device_t* device) {
  // The cast back is valid because common is the first member of gralloc1_device_t. Pairs with the
  // new in ModuleOpen.
  delete reinterpret_cast<gralloc1_device_t*>(device);
  return 0;
}

int ModuleOpen(const hw_module_t* module, const char* id, hw_device_t** device) {
  if (id == nullptr || std::strcmp(id, GRALLOC_HARDWARE_MODULE_ID) != 0 || device == nullptr) {
    return -EINVAL;
  }
  // Devices hold no buffers of their own; all of them work on the same process-wide tables.
  auto* dev = new gralloc1_device_t{};
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = &DevClose;
  dev->getFunction = &DevGetFunction;
  *device = &dev->common;
  return 0;
}

hw_module_methods_t g_methods = {&ModuleOpen};
hw_module_t g_gralloc_module = {0, 1, 0, GRALLOC_HARDWARE_MODULE_ID, "graphics buffers on memfd", "orv", &g_methods};

android::status_t ToStatus(int32_t err) {
  switch (err) {
    case GRALLOC1_ERROR_NONE:
      return android::NO_ERROR;
    case GRALLOC1_ERROR_NO_RESOURCES:
      return android::NO_MEMORY;
    // Bad handles and bad descriptors also end up as BAD_VALUE.
    default:
      return android::BAD_VALUE;
  }
}

}  // namespace

extern "C" int hw_get_module(const char* id, const hw_module_t** module) {
  if (id == nullptr || module == nullptr || std::strcmp(id, GRALLOC_HARDWARE_MODULE_ID) != 0) {
    return -ENOENT;
  }
  *module = &g_gralloc_module;
  return 0;
}

namespace android {

GraphicBufferAllocator& GraphicBufferAllocator::get() {
  static GraphicBufferAllocator allocator;
  return allocator;
}

status_t GraphicBufferAllocator::allocate(uint32_t width, uint32_t height, uint32_t format, uint32_t layer_count,
                                          uint64_t, buffer_handle_t* handle, uint32_t* stride, const char*) {
  if (layer_count != 1) {
    return BAD_VALUE;
  }
  status_t err = ToStatus(Allocate(width, height, format, handle));
  // A blob has one byte per pixel and no row padding, so the stride equals the width.
  if (err == NO_ERROR && stride != nullptr) {
    *stride = width;
  }
  return err;
}

status_t GraphicBufferAllocator::free(buffer_handle_t handle) { return ToStatus(Free(handle)); }

GraphicBufferMapper& GraphicBufferMapper::get() {
  static GraphicBufferMapper mapper;
  return mapper;
}

status_t GraphicBufferMapper::lock(buffer_handle_t handle, uint32_t, const Rect& bounds, void** vaddr) {
  // An empty rectangle, such as left equal to right, passes. As in DevLock, the bounds do not
  // limit the mapping.
  if (bounds.left < 0 || bounds.top < 0 || bounds.right < bounds.left || bounds.bottom < bounds.top) {
    return BAD_VALUE;
  }
  return ToStatus(Lock(handle, vaddr));
}

status_t GraphicBufferMapper::unlock(buffer_handle_t handle) { return ToStatus(Unlock(handle)); }

}  // namespace android
