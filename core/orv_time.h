// The time manager. For now it holds the timer mutex alone.
#pragma once

#include "core/orv_mutex.h"

namespace orv {

class OrvTimeMgr {
 public:
  // Orders a timer's Cancel against the reading of its worker and callback by expiries. It lives
  // as long as the process, so timers work before the time manager starts and after it stops.
  static constinit OrvMutex timer_mutex_;
};

}  // namespace orv
