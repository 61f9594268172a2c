#include "core/orv_log.h"

namespace orv {

std::atomic<int32_t> OrvLogMgr::log_level_{2};

}  // namespace orv
