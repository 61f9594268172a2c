// Stand-in for the co-processor's user-space library: tick conversion (settable by tests) and the
// driver device "/dev/xal", whose one command translates the descriptor of a shared buffer into
// the co-processor's handle for that buffer.
#pragma once

#include <cstdint>

extern "C" uint64_t xal_ticks_to_nanoseconds(uint64_t ticks);

#define XAL_DEVICE_PATH "/dev/xal"
constexpr unsigned long XAL_IOCTL_FD_TO_HANDLE = 0xC008ACCCul;

// The argument of XAL_IOCTL_FD_TO_HANDLE: the driver fills in `handle` for the buffer behind `fd`.
struct xal_fd_to_handle {
  uint32_t handle;
  int32_t fd;
};
static_assert(sizeof(xal_fd_to_handle) == 8);

// As open(2), ioctl(2) and close(2) of the driver device. Every descriptor of one buffer
// translates to the same handle while the buffer exists; a descriptor that is not a shared buffer
// gives EINVAL, an unknown command ENOTTY.
extern "C" int xal_device_open(const char* path, int flags);
extern "C" int xal_device_ioctl(int fd, unsigned long cmd, void* arg);
extern "C" int xal_device_close(int fd);
