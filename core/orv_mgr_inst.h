// The start and stop of a static manager facade over one instance. Only an instance whose Init
// succeeded is published in the facade's slot, and the slot is emptied before the instance is
// taken down, so nothing reaches a half-built or half-gone instance through it.
#pragma once

#include <atomic>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {

template <class Inst, auto kInit = nullptr, auto kDeinit = nullptr>
OrvErr OrvStartMgrInst(OrvHeapEnum heap, const char* what, Inst** inst_slot, const char* log_prefix = "");
template <class Inst, auto kDeinit = nullptr>
void OrvStopMgrInst(Inst** inst_slot);

// What the helpers below do to an instance. An instance class whose constructor, destructor,
// Init or Deinit is private befriends it.
class OrvMgrInstAccess {
 private:
  template <class Inst, auto kInit, auto kDeinit>
  friend OrvErr OrvStartMgrInst(OrvHeapEnum heap, const char* what, Inst** inst_slot, const char* log_prefix);
  template <class Inst, auto kDeinit>
  friend void OrvStopMgrInst(Inst** inst_slot);

  template <class Inst>
  static Inst* New(OrvHeapEnum heap) {
    return new (heap) Inst();
  }
  template <class Inst>
  static void Delete(Inst* inst) {
    delete inst;
  }
  template <auto kInit, class Inst>
  static OrvErr Init(Inst* inst) {
    if constexpr (kInit == nullptr) {
      return inst->Init();
    } else {
      return (inst->*kInit)();
    }
  }
  template <auto kDeinit, class Inst>
  static void Deinit(Inst* inst) {
    if constexpr (kDeinit == nullptr) {
      inst->Deinit();
    } else {
      (inst->*kDeinit)();
    }
  }
};

// Creates the instance on `heap` and runs its Init (or `kInit`); publishes it in `*inst_slot`
// once that succeeded. A failed Init is followed by the instance's Deinit (or `kDeinit`), which
// therefore undoes any part of Init, and the instance is deleted. `what` names the manager in the
// log line of a failed allocation, which begins with `log_prefix` (a component's own prefix). A
// facade that is its own instance class passes its instance functions as `kInit` and `kDeinit`.
template <class Inst, auto kInit, auto kDeinit>
OrvErr OrvStartMgrInst(OrvHeapEnum heap, const char* what, Inst** inst_slot, const char* log_prefix) {
  Inst* inst = OrvMgrInstAccess::New<Inst>(heap);
  if (inst == nullptr) {
    ORV_LOGE("%sFailed to create %s instance.", log_prefix, what);
    return kOrvErrNoMem;
  }
  OrvErr err = OrvMgrInstAccess::Init<kInit>(inst);
  if (err != kOrvErrNone) {
    OrvMgrInstAccess::Deinit<kDeinit>(inst);
    OrvMgrInstAccess::Delete(inst);
    return err;
  }
  // Released, so a thread that reads the slot sees the instance's initialised state.
  std::atomic_ref<Inst*>(*inst_slot).store(inst, std::memory_order_release);
  return kOrvErrNone;
}

// Empties the slot, then runs the instance's Deinit (or `kDeinit`) and deletes it; nothing when
// the manager is not running.
template <class Inst, auto kDeinit>
void OrvStopMgrInst(Inst** inst_slot) {
  Inst* inst = std::atomic_ref<Inst*>(*inst_slot).exchange(nullptr, std::memory_order_acq_rel);
  if (inst == nullptr) {
    return;
  }
  OrvMgrInstAccess::Deinit<kDeinit>(inst);
  OrvMgrInstAccess::Delete(inst);
}

}  // namespace orv
