#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "compat/orv_channel.h"
#include "compat/orv_compat.h"

namespace orv::compat {
namespace {

std::mutex g_hook_mutex;
ChannelOpenFn g_hook = nullptr;
void* g_hook_ctx = nullptr;

bool IsSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// A SEQPACKET socket and the address of `path`; -1 with errno set.
int NewSocket(const char* path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof(addr->sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr->sun_path, path, len + 1);
  return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void CloseKeepingErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

int ConnectSocket(const char* path) {
  sockaddr_un addr;
  int fd = NewSocket(path, &addr);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    CloseKeepingErrno(fd);
    // A socket file nobody accepts on is a device whose driver is not up yet.
    if (errno == ECONNREFUSED) {
      errno = ENODEV;
    }
    return -1;
  }
  return fd;
}

}  // namespace

int ChannelOpen(const char* path) {
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    if (g_hook != nullptr) {
      return g_hook(g_hook_ctx, path);
    }
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    return -1;
  }
  if (S_ISSOCK(st.st_mode)) {
    return ConnectSocket(path);
  }
  return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int ChannelListen(const char* path) {
  sockaddr_un addr;
  int fd = NewSocket(path, &addr);
  if (fd < 0) {
    return -1;
  }
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (bound != 0 && errno == EADDRINUSE) {
    // Something has the name. Only a socket file whose listener is gone (a peer that ended
    // without removing it) is taken over; a live socket or any other file stays as it is.
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
    } else {
      int probe = ConnectSocket(path);
      if (probe >= 0) {
        close(probe);
        errno = EADDRINUSE;
      } else if (errno == ENODEV && unlink(path) == 0) {
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      } else {
        errno = EADDRINUSE;
      }
    }
  }
  if (bound != 0 || listen(fd, 8) != 0) {
    CloseKeepingErrno(fd);
    return -1;
  }
  return fd;
}

ssize_t ChannelWrite(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, data, size);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ChannelRead(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = recv(fd, data, size, MSG_TRUNC);
    if (n < 0 && errno == ENOTSOCK) {
      n = read(fd, data, size);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ChannelEnded(int fd, bool hung_up) {
  if (!IsSocket(fd)) {
    return true;
  }
  int queued = 0;
  // Empty envelopes queued before the hang-up carry nothing; anything else is still to be read.
  return hung_up && (ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0);
}

int ChannelControl(int fd, unsigned long cmd) {
  if (!IsSocket(fd)) {
    return ioctl(fd, cmd);
  }
  if (cmd == kChannelCmdEnableShMemDoorbell) {
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

void SetChannelOpenHook(ChannelOpenFn fn, void* ctx) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = fn;
  g_hook_ctx = ctx;
}

}  // namespace orv::compat
