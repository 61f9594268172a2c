// Stand-in for the Android graphics-buffer mapper: locking a buffer maps it into the process.
#pragma once

#include <cutils/native_handle.h>
#include <stdint.h>
#include <ui/GraphicBufferAllocator.h>

namespace android {

struct Rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Any thread.
class GraphicBufferMapper {
 public:
  static GraphicBufferMapper& get();
  // The buffer's address; locks nest, and the last unlock unmaps.
  status_t lock(buffer_handle_t handle, uint32_t usage, const Rect& bounds, void** vaddr);
  status_t unlock(buffer_handle_t handle);
};

}  // namespace android
