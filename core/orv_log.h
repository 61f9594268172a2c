// The framework's logging call: Android log under the tag "ORV", gated by one global level.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>

namespace orv {

constexpr char kOrvLogTag[] = "ORV";

class OrvLogMgr {
 public:
  // A message of priority P is written only while log_level_ < P. Starts at 2: everything is written.
  static std::atomic<int32_t> log_level_;
};

inline bool OrvLogEnabled(int prio) {
  return OrvLogMgr::log_level_.load(std::memory_order_relaxed) < prio;
}

}  // namespace orv

#define ORV_LOG_TAG(prio, tag, ...)                 \
  do {                                              \
    if (::orv::OrvLogEnabled(prio)) {               \
      __android_log_print((prio), (tag), __VA_ARGS__); \
    }                                               \
  } while (0)

#define ORV_LOG(prio, ...) ORV_LOG_TAG(prio, ::orv::kOrvLogTag, __VA_ARGS__)
#define ORV_LOGD(...) ORV_LOG(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define ORV_LOGI(...) ORV_LOG(ANDROID_LOG_INFO, __VA_ARGS__)
#define ORV_LOGW(...) ORV_LOG(ANDROID_LOG_WARN, __VA_ARGS__)
#define ORV_LOGE(...) ORV_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)
