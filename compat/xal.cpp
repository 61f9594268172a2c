#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xal/libxal.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "compat/orv_compat.h"

namespace orv::compat {
namespace {

std::atomic<bool> g_present{true};
std::mutex g_mutex;
// Descriptors open on the device.
std::set<int> g_fds;

}  // namespace

void SetXalDevicePresent(bool present) { g_present.store(present, std::memory_order_relaxed); }

}  // namespace orv::compat

using orv::compat::g_fds;
using orv::compat::g_mutex;

extern "C" int xal_device_open(const char* path, int flags) {
  if (path == nullptr || std::strcmp(path, XAL_DEVICE_PATH) != 0 ||
      !orv::compat::g_present.load(std::memory_order_relaxed)) {
    errno = ENOENT;
    return -1;
  }
  (void)flags;
  // Any descriptor will do as the device's: only the commands through xal_device_ioctl matter.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fds.insert(fd);
  return fd;
}

extern "C" int xal_device_ioctl(int fd, unsigned long cmd, void* arg) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fds.count(fd) == 0) {
      errno = EBADF;
      return -1;
    }
  }
  if (cmd != XAL_IOCTL_FD_TO_HANDLE) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  auto* req = static_cast<xal_fd_to_handle*>(arg);
  struct stat st {};
  // Only shared-memory files answer the seal query.
  if (fcntl(req->fd, F_GET_SEALS) < 0 || fstat(req->fd, &st) != 0) {
    errno = EINVAL;
    return -1;
  }
  // The inode names the buffer, whichever descriptor refers to it.
  req->handle = static_cast<uint32_t>(st.st_ino);
  return 0;
}

extern "C" int xal_device_close(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fds.erase(fd);
  }
  return close(fd);
}
