// The platform's files and co-processor channels, as the layers above reach them. On a phone a
// platform path ("/dev/...", "/sys/...") is used as it is and a channel is a character device of
// the co-processor driver; here the Linux stand-in may put the paths under a root and serve a
// channel from a socket file (compat/orv_channel.h). Any thread may call these.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orv {

// Writes the path at which this process reaches the absolute platform path `path` into `out`
// (always terminated); false when it does not fit.
bool OrvResolvePlatformPath(const char* path, char* out, size_t out_size);

// Control command of the wake-up channel that enables the shared-memory doorbell.
constexpr unsigned long kOrvChannelCmdEnableShMemDoorbell = 0xAC01;

// Opens a channel for reading and writing, non-blocking and close-on-exec. The descriptor, or -1
// with errno set: ENOENT when the device does not exist, ENODEV when its driver is not up.
int OrvChannelOpen(const char* path);
// Writes one envelope in one call; a peer that went away gives EPIPE. As write(2), except that an
// interrupted call is repeated.
ssize_t OrvChannelWrite(int fd, const void* data, size_t size);
// Reads one envelope of at most `size` bytes. As read(2), except that an interrupted call is
// repeated and that a longer envelope is reported with its whole length (its bytes beyond `size`
// are lost).
ssize_t OrvChannelRead(int fd, void* data, size_t size);
// After a read of 0 bytes: whether the channel has ended (its peer hung up) rather than carried an
// empty envelope. `hung_up` says whether the poll that woke the reader reported a hang-up.
bool OrvChannelEnded(int fd, bool hung_up);
// A control command without argument. As ioctl(2).
int OrvChannelControl(int fd, unsigned long cmd);

}  // namespace orv
