// The co-processor channels as the Linux stand-in provides them. On a phone a channel is a
// character device of the co-processor driver; here it may also be a UNIX socket file that the
// simulated co-processor listens on. Sockets are SOCK_SEQPACKET: one write carries one envelope
// and one read returns one, they are epoll-able and report EAGAIN when nothing is pending, and
// binding or unlinking the socket file shows in inotify like a device node appearing or vanishing.
// Within the library only the platform layer (platform/android/orv_android_io.h) calls these.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace orv::compat {

// Control command of the wake-up channel that enables the shared-memory doorbell.
constexpr unsigned long kChannelCmdEnableShMemDoorbell = 0xAC01;

// Opens a channel for reading and writing, non-blocking and close-on-exec: a character device as
// it is, a socket file by connecting to it. The descriptor, or -1 with errno set: ENOENT when the
// file does not exist, and ENODEV when nobody listens on a socket file (as for a device whose
// driver is not up yet).
int ChannelOpen(const char* path);

// The simulated co-processor's end: a non-blocking SEQPACKET socket bound to `path` and listening.
// A socket file at `path` that nobody listens on any more is replaced; anything else there is left
// alone: EADDRINUSE for a socket another process listens on (or one that cannot be probed), EEXIST
// for a file that is not a socket (a symbolic link included, whatever it points to). The
// descriptor, or -1 with errno set.
//
// A client's two connections are told apart from other clients' by the connecting process: a
// process opens the wake-up channel and then the non-wake-up channel of one connection, and
// opens no other wake-up channel in between. The simulated co-processor pairs a non-wake-up
// connection with the earliest wake-up connection of the same process that has not had a
// partner yet, and closes one that has none to join.
int ChannelListen(const char* path);

// Writes one envelope in one call; a peer that went away gives EPIPE, never SIGPIPE. As write(2),
// except that an interrupted call is repeated.
ssize_t ChannelWrite(int fd, const void* data, size_t size);

// Reads one envelope of at most `size` bytes. As read(2), except that an interrupted call is
// repeated and that on a socket an envelope longer than `size` is reported with its whole length
// (its bytes beyond `size` are lost), so the caller can tell it from one that fits.
ssize_t ChannelRead(int fd, void* data, size_t size);

// Whether a read that returned 0 means that the peer has ended the channel. On a socket an empty
// envelope reads as 0 too: there only a hang-up (`hung_up`, from the poll events of the read)
// with nothing left to read ends it. On a device a read of 0 always does.
bool ChannelEnded(int fd, bool hung_up);

// A control command without argument. The simulated co-processor accepts the doorbell command
// and refuses every other one with ENOTTY. As ioctl(2).
int ChannelControl(int fd, unsigned long cmd);

}  // namespace orv::compat
