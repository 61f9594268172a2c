// The start and stop of a static manager facade over one instance: the instance is created on
// `heap`, initialised and only then published in the facade's `inst_`; a failed Init (which
// undoes its own work) deletes it again and leaves `inst_` empty. Stopping clears `inst_` before
// the instance is torn down, so a reader that finds it set finds it complete.
#pragma once

#include <atomic>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {

// `what` names the manager in the log line of a failed allocation.
template <class Inst>
OrvErr OrvStartMgrInst(OrvHeapEnum heap, const char* what, Inst** inst_slot) {
  Inst* inst = new (heap) Inst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create %s instance.", what);
    return kOrvErrNoMem;
  }
  OrvErr err = inst->Init();
  if (err != kOrvErrNone) {
    delete inst;
    return err;
  }
  // Released, so a thread that reads the slot sees the instance's initialised state.
  std::atomic_ref<Inst*>(*inst_slot).store(inst, std::memory_order_release);
  return kOrvErrNone;
}

// For a manager that publishes its instance only once it is complete: creates and initialises
// the instance into `out`; a failed Init is undone with the instance's Deinit and the instance
// deleted.
template <class Inst>
OrvErr OrvCreateMgrInst(OrvHeapEnum heap, const char* what, Inst** out) {
  Inst* inst = new (heap) Inst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create %s instance.", what);
    return kOrvErrNoMem;
  }
  OrvErr err = inst->Init();
  if (err != kOrvErrNone) {
    inst->Deinit();
    delete inst;
    return err;
  }
  *out = inst;
  return kOrvErrNone;
}

// Nothing when the manager is not running.
template <class Inst>
void OrvStopMgrInst(Inst** inst_slot) {
  Inst* inst = std::atomic_ref<Inst*>(*inst_slot).exchange(nullptr, std::memory_order_acq_rel);
  if (inst == nullptr) {
    return;
  }
  inst->Deinit();
  delete inst;
}

}  // namespace orv
