// Stand-in for the Android graphics-buffer allocator: BLOB buffers of width x height bytes on
// memfd regions, shared with the version-1 graphics-buffer module of hardware/gralloc1.h.
#pragma once

#include <cutils/native_handle.h>
#include <stdint.h>

namespace android {

using status_t = int32_t;
constexpr status_t NO_ERROR = 0;
constexpr status_t BAD_VALUE = -22;
constexpr status_t NO_MEMORY = -12;

// Any thread.
class GraphicBufferAllocator {
 public:
  static GraphicBufferAllocator& get();
  // Only the BLOB format (33) with one layer; `stride` receives the width.
  status_t allocate(uint32_t width, uint32_t height, uint32_t format, uint32_t layer_count, uint64_t usage,
                    buffer_handle_t* handle, uint32_t* stride, const char* requestor_name);
  // Unmaps, closes and deletes a buffer this allocator made.
  status_t free(buffer_handle_t handle);
};

}  // namespace android
