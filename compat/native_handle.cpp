#include <cutils/native_handle.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Native handles never hold more than this many entries here.
constexpr int kMaxEntries = 1024;

bool ValidHandle(const native_handle_t* h) {
  return h != nullptr && h->version == static_cast<int>(sizeof(native_handle_t)) && h->numFds >= 0 && h->numInts >= 0 &&
         h->numFds + h->numInts <= kMaxEntries;
}

}  // namespace

extern "C" native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds + numInts > kMaxEntries) {
    return nullptr;
  }
  size_t size = sizeof(native_handle_t) + sizeof(int) * static_cast<size_t>(numFds + numInts);
  auto* h = static_cast<native_handle_t*>(std::calloc(1, size));
  if (h == nullptr) {
    return nullptr;
  }
  h->version = static_cast<int>(sizeof(native_handle_t));
  h->numFds = numFds;
  h->numInts = numInts;
  for (int i = 0; i < numFds; ++i) {
    h->data[i] = -1;
  }
  return h;
}

extern "C" int native_handle_delete(native_handle_t* h) {
  if (h == nullptr) {
    return 0;
  }
  if (!ValidHandle(h)) {
    return -EINVAL;
  }
  std::free(h);
  return 0;
}

extern "C" native_handle_t* native_handle_clone(const native_handle_t* handle) {
  if (!ValidHandle(handle)) {
    return nullptr;
  }
  native_handle_t* clone = native_handle_create(handle->numFds, handle->numInts);
  if (clone == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < handle->numFds; ++i) {
    clone->data[i] = fcntl(handle->data[i], F_DUPFD_CLOEXEC, 0);
    if (clone->data[i] < 0) {
      native_handle_close(clone);
      native_handle_delete(clone);
      return nullptr;
    }
  }
  std::memcpy(&clone->data[handle->numFds], &handle->data[handle->numFds],
              sizeof(int) * static_cast<size_t>(handle->numInts));
  return clone;
}

extern "C" int native_handle_close(const native_handle_t* h) {
  if (!ValidHandle(h)) {
    return -EINVAL;
  }
  int result = 0;
  for (int i = 0; i < h->numFds; ++i) {
    if (h->data[i] >= 0 && close(h->data[i]) != 0 && result == 0) {
      result = -errno;
    }
  }
  return result;
}
