// The framework's logging call: Android log under the tag "ORV", gated by one global level. The
// hosted framework's log manager (host/orv_log_mgr.h) ties the level to the registry.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"

namespace orv {

constexpr char kOrvLogTag[] = "ORV";

class OrvLogMgrInst;

class OrvLogMgr {
 public:
  // Creates the instance, which takes the level from "/log" "level" (creating the property with
  // the current level when absent) and follows that property from then on. kOrvErrNoMem when
  // the instance cannot be allocated, kOrvErrExists when it already runs, otherwise the
  // instance's Init result; on failure the manager is not running. Needs the registry manager;
  // start-up thread only.
  static OrvErr Init() ORV_EXCLUDES(inst_mutex_);
  // Stops following the registry; the level keeps its last value. Nothing when not running.
  static void Deinit() ORV_EXCLUDES(inst_mutex_);

  // A message of priority P is written only while log_level_ < P. Starts at 2: everything is written.
  static std::atomic<int32_t> log_level_;

  // Guards `inst_`. The registry listener holds it while it runs, so Deinit cannot delete the
  // instance under a listener call that another thread's registry change is making.
  static constinit OrvMutex inst_mutex_;
  // Set from the end of a successful Init until Deinit.
  static OrvLogMgrInst* inst_ ORV_GUARDED_BY(inst_mutex_);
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
