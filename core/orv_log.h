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

// Init and Deinit on the start-up thread; the level is read from any thread.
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

inline bool OrvLogEnabled(int prio) { return OrvLogMgr::log_level_.load(std::memory_order_relaxed) < prio; }

// Where a line falls in a budget of `burst` lines per window of `window_ns`. The first line
// opens a window; a line after the window's end opens the next.
struct OrvLogRateState {
  bool started = false;
  uint64_t window_start_ns = 0;
  uint32_t written = 0;
  // Lines held back since the last announcement.
  uint64_t held_back = 0;
};

// Whether a line at `now_ns` is written. When it opens a window after lines were held back,
// `*announce` gets their number (to be written before the line), else 0.
bool OrvLogRateAdmit(OrvLogRateState* state, uint64_t now_ns, uint32_t burst, uint64_t window_ns, uint64_t* announce);

// Bounds the lines a source outside the process's control (a peer feeding the receive path) can
// have written: at most `burst` per window, the rest counted and announced as "Held back %llu
// <what> log lines." when the next window opens. Any thread.
class OrvLogLimiter {
 public:
  constexpr OrvLogLimiter(const char* what, uint32_t burst, uint64_t window_ns)
      : what_(what), burst_(burst), window_ns_(window_ns) {}
  OrvLogLimiter(const OrvLogLimiter&) = delete;
  OrvLogLimiter& operator=(const OrvLogLimiter&) = delete;

  bool Admit() ORV_EXCLUDES(mutex_);
  // Lines held back since the process started.
  uint64_t held_back() const { return held_back_total_.load(std::memory_order_relaxed); }

 private:
  const char* const what_;
  const uint32_t burst_;
  const uint64_t window_ns_;
  OrvMutex mutex_;
  OrvLogRateState state_ ORV_GUARDED_BY(mutex_);
  std::atomic<uint64_t> held_back_total_{0};
};

// The limiter every line of this thread goes through, if any.
inline thread_local OrvLogLimiter* t_orv_log_limiter = nullptr;

// While it lives, the lines the calling thread writes go through `limiter`.
class OrvLogLimitScope {
 public:
  explicit OrvLogLimitScope(OrvLogLimiter* limiter) : outer_(t_orv_log_limiter) { t_orv_log_limiter = limiter; }
  ~OrvLogLimitScope() { t_orv_log_limiter = outer_; }
  OrvLogLimitScope(const OrvLogLimitScope&) = delete;
  OrvLogLimitScope& operator=(const OrvLogLimitScope&) = delete;

 private:
  OrvLogLimiter* const outer_;
};

inline bool OrvLogAdmit() {
  OrvLogLimiter* limiter = t_orv_log_limiter;
  return limiter == nullptr || limiter->Admit();
}

}  // namespace orv

#define ORV_LOG_TAG(prio, tag, ...)                           \
  do {                                                        \
    if (::orv::OrvLogEnabled(prio) && ::orv::OrvLogAdmit()) { \
      __android_log_print((prio), (tag), __VA_ARGS__);        \
    }                                                         \
  } while (0)

#define ORV_LOG(prio, ...) ORV_LOG_TAG(prio, ::orv::kOrvLogTag, __VA_ARGS__)
#define ORV_LOGV(...) ORV_LOG(ANDROID_LOG_VERBOSE, __VA_ARGS__)
#define ORV_LOGD(...) ORV_LOG(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define ORV_LOGI(...) ORV_LOG(ANDROID_LOG_INFO, __VA_ARGS__)
#define ORV_LOGW(...) ORV_LOG(ANDROID_LOG_WARN, __VA_ARGS__)
#define ORV_LOGE(...) ORV_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)
