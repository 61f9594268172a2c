/*
 * Forwards path and channel calls with their arguments and results unchanged to the compat layer,
 * which does the work.
 */
#include "platform/android/orv_android_io.h"

#include "compat/orv_channel.h"
#include "compat/orv_compat.h"

namespace orv {

// OrvChannelControl passes `cmd` on untranslated, so both constants must stay equal; a mismatch
// stops the build.
static_assert(kOrvChannelCmdEnableShMemDoorbell == compat::kChannelCmdEnableShMemDoorbell);

bool OrvResolvePlatformPath(const char* path, char* out, size_t out_size) {
  return compat::ResolvePath(path, out, out_size);
}

int OrvChannelOpen(const char* path) { return compat::ChannelOpen(path); }

ssize_t OrvChannelWrite(int fd, const void* data, size_t size) { return compat::ChannelWrite(fd, data, size); }

ssize_t OrvChannelRead(int fd, void* data, size_t size) { return compat::ChannelRead(fd, data, size); }

bool OrvChannelEnded(int fd, bool hung_up) { return compat::ChannelEnded(fd, hung_up); }

int OrvChannelControl(int fd, unsigned long cmd) { return compat::ChannelControl(fd, cmd); }

}  // namespace orv
