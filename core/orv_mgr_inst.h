// The start and stop of a static manager facade over one instance. Only an instance whose Init
// succeeded is published in the facade's slot, and the slot is emptied before the instance is
// taken down, so nothing reaches a half-built or half-gone instance through it.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {

// Creates the instance on `heap` and runs `init`; publishes it in `*inst_slot` once that
// succeeded. A failed `init` is followed by `deinit`, which therefore undoes any part of `init`,
// and the instance is deleted. `what` names the manager in the log line of a failed allocation.
// A facade that is its own instance class passes its instance functions.
template <class Inst>
OrvErr OrvStartMgrInst(OrvHeapEnum heap, const char* what, Inst** inst_slot, OrvErr (Inst::*init)() = &Inst::Init,
                       void (Inst::*deinit)() = &Inst::Deinit) {
  Inst* inst = new (heap) Inst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create %s instance.", what);
    return kOrvErrNoMem;
  }
  OrvErr err = (inst->*init)();
  if (err != kOrvErrNone) {
    (inst->*deinit)();
    delete inst;
    return err;
  }
  *inst_slot = inst;
  return kOrvErrNone;
}

// Empties the slot, then runs `deinit` and deletes the instance; nothing when the manager is not
// running.
template <class Inst>
void OrvStopMgrInst(Inst** inst_slot, void (Inst::*deinit)() = &Inst::Deinit) {
  Inst* inst = *inst_slot;
  if (inst == nullptr) {
    return;
  }
  *inst_slot = nullptr;
  (inst->*deinit)();
  delete inst;
}

}  // namespace orv
