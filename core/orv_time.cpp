#include "core/orv_time.h"

namespace orv {

constinit OrvMutex OrvTimeMgr::timer_mutex_;

}  // namespace orv
