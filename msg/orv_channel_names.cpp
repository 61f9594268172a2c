/*
 * Keeps the process-wide wake-up channel name and derives the other channel's name from it. A
 * mutex guards the stored name, and readers get their own copy, so a later change affects only
 * names fetched after it.
 */
#include "msg/orv_channel_names.h"

#include <cstdio>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mutex.h"

namespace orv {
namespace {

OrvMutex g_names_mutex;
char g_wake_up[sizeof(OrvChannelNames::wake_up)] ORV_GUARDED_BY(g_names_mutex) = {};
bool g_wake_up_set ORV_GUARDED_BY(g_names_mutex) = false;

}  // namespace

OrvErr OrvSetWakeUpChannelName(const char* name) {
  if (name == nullptr) {
    name = kOrvDefaultWakeUpChannelName;
  }
  size_t len = std::strlen(name);
  // At most 63 characters fit beside the terminator. Separators and the two directory names are
  // refused because the name must be a plain file name.
  if (len == 0 || len >= sizeof(g_wake_up) || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    ORV_LOGE("Invalid co-processor channel name.");
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(g_names_mutex);
  std::memcpy(g_wake_up, name, len + 1);
  g_wake_up_set = true;
  return kOrvErrNone;
}

OrvChannelNames OrvGetChannelNames() {
  OrvChannelNames names{};
  OrvLockGuard lock(g_names_mutex);
  const char* wake_up = g_wake_up_set ? g_wake_up : kOrvDefaultWakeUpChannelName;
  std::snprintf(names.wake_up, sizeof(names.wake_up), "%s", wake_up);
  // The longest name, 63 characters, still fits with its suffix and terminator.
  std::snprintf(names.non_wake_up, sizeof(names.non_wake_up), "%s%s", wake_up, kOrvNonWakeUpChannelSuffix);
  return names;
}

}  // namespace orv
