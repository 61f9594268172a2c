/*
 * Defines the platform thread manager's static lock, initialised before any dynamic initialiser
 * runs.
 */
#include "core/orv_platform_thread.h"

namespace orv {

constinit OrvMutex OrvPlatformThreadMgr::crit_mutex_;

}  // namespace orv
