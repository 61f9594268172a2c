// Android has no low-power memory mode: every heap is the process heap.
#include "core/orv_power_mgr.h"

namespace orv {

void OrvPowerMgr::ExitLowPowerMemoryMode(void const* addr) {}

OrvErr OrvPowerMgr::RequestHighPowerMemory(void const* addr) { return kOrvErrNone; }

OrvErr OrvPowerMgr::ReleaseHighPowerMemory() { return kOrvErrNone; }

OrvErr OrvPowerMgrInst::PlatformInit() { return stat_table_->AddRow(&stat_, &stat_row_); }

}  // namespace orv
