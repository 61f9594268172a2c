#include "bus/orv_dma_mgr.h"

#include "core/orv_mgr_inst.h"
#include "msg/orv_owned_server.h"

namespace orv {

OrvDmaMgrInst* OrvDmaMgr::inst_ = nullptr;

OrvErr OrvDmaMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV DMA manager", &inst_); }

void OrvDmaMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvDmaMgrInst::Init() { return OrvAddOwnedServer(&server_, "Failed to create a ORV DMA server."); }

void OrvDmaMgrInst::Deinit() { OrvRemoveOwnedServer(&server_); }

}  // namespace orv
