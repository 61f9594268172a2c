// Android timers: POSIX timers on the boot-time clock. Expiries are signalled to one notification
// thread, which finds the timer through the set of live timers: an expiry in flight never touches
// a timer that is being released, and a timer id deleted by Cancel is never armed again.
#pragma once

#include <time.h>

#include <cstdint>

#include "core/orv_list_links.h"
#include "core/orv_timer.h"

namespace orv {

// Any thread, as every timer; CallbackTrampoline on the notification thread only.
class OrvAndroidTimer : public OrvTimer, private OrvListLinks<OrvAndroidTimer> {
 public:
  OrvAndroidTimer();
  // Deletes the POSIX timer when still present and leaves the set of live timers.
  ~OrvAndroidTimer() override;
  // Deletes the POSIX timer, then clears worker and callback.
  void Cancel() override ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  // kOrvErrPlatform without a system call when there is no POSIX timer (never started, or
  // cancelled).
  OrvErr Restart(unsigned long ns) override ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  OrvErr Restart(const OrvChrono& delay) override ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);
  OrvErr Start() override ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);

  // Runs on the notification thread for the POSIX timer that carries `serial`.
  static void CallbackTrampoline(uint64_t serial) ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);

 private:
  OrvErr Arm() ORV_REQUIRES(OrvTimeMgr::timer_mutex_);

  timer_t id_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_){};
  bool created_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = false;
  // Names the current POSIX timer in its notifications; a new one for every POSIX timer.
  uint64_t serial_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;
  // The set of live timers, guarded by OrvTimeMgr::timer_mutex_.
  friend class OrvListLinks<OrvAndroidTimer>;
};

}  // namespace orv
