// Android timers: POSIX timers on the boot-time clock. Expiries are signalled to one notification
// thread, which finds the timer through the set of live timers: an expiry in flight never touches
// a timer that is being released, and a timer id deleted by Cancel is never armed again.
//
// A test may set the timers on its stopped clock (compat::SetTimersOnClock): a timer started then
// keeps its due time on that clock instead of a POSIX timer, and each move of the clock hands
// every expiry that became due, earliest first, to the notification thread and waits until it
// was handled there, so callbacks run on the same thread, under the same locks, as in real time.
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
  // The clock-moved hook: fires the timers on the stopped clock that are due by its time, on the
  // notification thread. The mover must hold no lock a callback without worker takes.
  static void FireDueOnClock() ORV_EXCLUDES(OrvTimeMgr::timer_mutex_);

 private:
  OrvErr Arm() ORV_REQUIRES(OrvTimeMgr::timer_mutex_);
  // Sets the due time on the stopped clock; a delay of 0 leaves it unarmed, as a POSIX timer.
  void ArmOnClock() ORV_REQUIRES(OrvTimeMgr::timer_mutex_);
  // Leaves the POSIX timer or the clock, whichever holds it.
  void Disarm() ORV_REQUIRES(OrvTimeMgr::timer_mutex_);

  timer_t id_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_){};
  bool created_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = false;
  // Started on the stopped clock rather than as a POSIX timer: due at due_ns_ (0: not armed),
  // again every period_ns_ when periodic (0: one-shot).
  bool on_clock_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = false;
  uint64_t due_ns_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;
  uint64_t period_ns_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;
  // Names the current POSIX timer in its notifications; a new one for every POSIX timer.
  uint64_t serial_ ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;
  // The set of live timers, guarded by OrvTimeMgr::timer_mutex_.
  friend class OrvListLinks<OrvAndroidTimer>;
};

}  // namespace orv
