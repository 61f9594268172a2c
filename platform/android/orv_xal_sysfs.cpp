#include "platform/android/orv_xal_sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/orv_log.h"
#include "core/orv_number.h"
#include "platform/android/orv_android_io.h"

namespace orv {

namespace {

// Room for two 20-digit numbers and the white space a driver puts around them.
constexpr size_t kNodeTextSize = 64;

// Reads one unsigned decimal number after optional white space and advances `*p` past it. No
// digit, a value beyond 64 bits, or a character other than white space right after it: false.
bool ParseDecimal(const char** p, uint64_t* out) {
  const char* s = *p;
  while (OrvIsCSpace(*s)) {
    ++s;
  }
  if (*s < '0' || *s > '9') {
    return false;
  }
  uint64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  if (*s != '\0' && !OrvIsCSpace(*s)) {
    return false;
  }
  *p = s;
  *out = value;
  return true;
}

// Reads the whole file into `buf` and terminates it; false when it cannot be read or does not
// fit, so that a number is never cut at the end of the buffer.
bool ReadText(int fd, char* buf, size_t size) {
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, size - len);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    len += static_cast<size_t>(n);
    if (len == size) {
      return false;
    }
  }
  buf[len] = '\0';
  return true;
}

}  // namespace

bool XalSysfsNodePath(const char* name, char* out, size_t size) {
  int n = std::snprintf(out, size, "%s%s", kXalSysfsDir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

OrvErr OrvReadXalClockAndBootTime(uint64_t* ticks, uint64_t* boot_ns) {
  char node[256];
  char path[4096];
  int fd = -1;
  if (XalSysfsNodePath(kXalClockAndBootTimeNode, node, sizeof(node)) &&
      OrvResolvePlatformPath(node, path, sizeof(path))) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    ORV_LOGE("Failed to open \"%s\" to read xal clock and kernel boot time.", node);
    return kOrvErrIo;
  }
  char text[kNodeTextSize];
  bool read_ok = ReadText(fd, text, sizeof(text));
  close(fd);
  const char* p = text;
  uint64_t clock_ticks = 0;
  uint64_t kernel_ns = 0;
  if (!read_ok || !ParseDecimal(&p, &clock_ticks) || !ParseDecimal(&p, &kernel_ns)) {
    ORV_LOGE("Failed to read xal clock and kernel boot time from sysfs.");
    return kOrvErrInvalidData;
  }
  *ticks = clock_ticks;
  *boot_ns = kernel_ns;
  return kOrvErrNone;
}

}  // namespace orv
