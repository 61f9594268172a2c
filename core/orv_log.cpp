#include "core/orv_log.h"

#include <cinttypes>

#include "core/orv_clock.h"

namespace orv {

std::atomic<int32_t> OrvLogMgr::log_level_{2};

bool OrvLogRateAdmit(OrvLogRateState* state, uint64_t now_ns, uint32_t burst, uint64_t window_ns, uint64_t* announce) {
  *announce = 0;
  if (!state->started || now_ns - state->window_start_ns >= window_ns) {
    state->started = true;
    state->window_start_ns = now_ns;
    state->written = 0;
    *announce = state->held_back;
    state->held_back = 0;
  }
  if (state->written < burst) {
    ++state->written;
    return true;
  }
  ++state->held_back;
  return false;
}

bool OrvLogLimiter::Admit() {
  uint64_t announce;
  bool admit;
  {
    OrvLockGuard lock(mutex_);
    admit = OrvLogRateAdmit(&state_, OrvGetCurrentTimeNs(), burst_, window_ns_, &announce);
  }
  if (!admit) {
    held_back_total_.fetch_add(1, std::memory_order_relaxed);
  }
  if (announce != 0) {
    // Written directly: this line is not itself subject to the limit.
    __android_log_print(ANDROID_LOG_WARN, kOrvLogTag, "Held back %" PRIu64 " %s log lines.", announce, what_);
  }
  return admit;
}

}  // namespace orv
