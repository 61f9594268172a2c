#include "bus/orv_dma_mgr.h"

#include "core/orv_mgr_inst.h"
#include "msg/orv_server_start.h"

namespace orv {

OrvDmaMgrInst* OrvDmaMgr::inst_ = nullptr;

OrvErr OrvDmaMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV DMA manager", &inst_); }

void OrvDmaMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvDmaMgrInst::Init() { return OrvStartServer(kOrvHeapMain, "DMA", &server_); }

void OrvDmaMgrInst::Deinit() { OrvStopServer(&server_); }

}  // namespace orv
