/*
 * Creates, recognises and measures memfd regions behind the ashmem function names, keeping no
 * state beyond the descriptor, which the caller owns.
 */
#include <cutils/ashmem.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int ashmem_create_region(const char* name, size_t size) {
  int fd = memfd_create(name != nullptr ? name : "ashmem", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // close may overwrite errno, so the ftruncate error is put back for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

extern "C" int ashmem_valid(int fd) {
  // Only shared-memory files answer the seal query.
  return fcntl(fd, F_GET_SEALS) >= 0 ? 1 : 0;
}

extern "C" int ashmem_get_size_region(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_size);
}
