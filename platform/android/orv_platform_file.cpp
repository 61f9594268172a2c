#include "platform/android/orv_platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "compat/orv_compat.h"

namespace orv {
namespace {

// Opens `name` inside the directory `dir` without following a link: a directory on the way, or
// the regular file at the end.
int OpenComponent(int dir, const char* name, bool last, int* fd) {
  struct stat st;
  if (!last) {
    *fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd >= 0) {
      return 0;
    }
    int const err = errno;
    // A link to a directory fails as if it were no directory: told apart, it is refused.
    if (err == ENOTDIR && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return ELOOP;
    }
    return err;
  }
  // Looked at before opening, so that no FIFO or device is ever opened.
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  *fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) {
    return errno;
  }
  // The file may have been replaced in between.
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    *fd = -1;
    return EINVAL;
  }
  return 0;
}

}  // namespace

int OrvOpenPlatformFile(const char* path, int* fd) {
  *fd = -1;
  if (path == nullptr || path[0] != '/') {
    return EINVAL;
  }
  char root[PATH_MAX];
  if (!compat::ResolvePath("/", root, sizeof(root))) {
    return ENAMETOOLONG;
  }
  int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return errno;
  }
  int err = 0;
  const char* p = path;
  for (;;) {
    while (*p == '/') {
      ++p;
    }
    const char* end = std::strchr(p, '/');
    size_t const length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    const char* next = p + length;
    while (*next == '/') {
      ++next;
    }
    char name[NAME_MAX + 1];
    if (length == 0 || (length <= 2 && std::strncmp(p, "..", length) == 0)) {
      err = EINVAL;
      break;
    }
    if (length > NAME_MAX) {
      err = ENAMETOOLONG;
      break;
    }
    std::memcpy(name, p, length);
    name[length] = '\0';
    int opened = -1;
    err = OpenComponent(dir, name, *next == '\0', &opened);
    if (err != 0 || *next == '\0') {
      *fd = opened;
      break;
    }
    close(dir);
    dir = opened;
    p = next;
  }
  close(dir);
  return err;
}

}  // namespace orv
