// Preconditions: named one-shot conditions. A precondition starts unmet, becomes met once and
// stays met. Code that depends on it either blocks in Wait, with a timeout, or adds a listener to
// its event type and hears of it when it happens. Each one has a row in "precondition_stat".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

struct OrvPreconditionStat {
  char name[32];
  uint32_t is_met;
};

// Made and dropped by OrvPreconditionMgr; preconditions read its table from any thread.
class OrvPreconditionMgrInst : public OrvBase {
 public:
  static constexpr char kPreconditionStatName[] = "precondition_stat";
  static const OrvStatColDesc kPreconditionStatColList[];
  static const OrvStatRecDesc kPreconditionStatRecDesc;

  OrvPreconditionMgrInst() = default;
  virtual ~OrvPreconditionMgrInst() = default;

  // Adds the "precondition_stat" table; on failure drops whatever table it holds.
  OrvErr Init();
  void Deinit();

  OrvStatTable* stat_table() const { return stat_table_.get(); }

 private:
  refcount::reffed_ptr<OrvStatTable> stat_table_;
};

// Init and Deinit on the start-up thread.
class OrvPreconditionMgr {
 public:
  // Runs before the first precondition is created.
  static OrvErr Init();
  static void Deinit();

  static OrvPreconditionMgrInst* inst_;
};

// Any thread after Create; Wait never on the worker that would set it.
class OrvPrecondition : public OrvRefCounted {
 public:
  OrvPrecondition() = default;

  // Runs Init on `obj` (allocated by the caller with its count at 1) and names it. On success the
  // caller's reference moves into `out`, releasing what `out` held. On failure the caller's
  // reference is released, so the object goes, and `out` is left as it was. A null `obj`:
  // kOrvErrNoMem.
  static OrvErr Create(OrvPrecondition* obj, const char* name, refcount::reffed_ptr<OrvPrecondition>* out);

  // Removes the statistics row and drops the event type; each step only when still held.
  void Deinit() override;
  // Creates the event type and the met event and adds the statistics row; on failure undoes all.
  virtual OrvErr Init();

  // The first call marks the precondition met and dispatches the plain OrvEvent that Init made on
  // `event_type_` (direct listeners run before it returns); later calls do nothing. It allocates
  // nothing, so a met precondition is always heard.
  void SetIsMet() ORV_EXCLUDES(mutex_);
  bool IsMet() ORV_EXCLUDES(mutex_);
  // kOrvErrNone once met, kOrvErrTimeout when `timeout_ns` passed first (0 waits without limit),
  // kOrvErrNoMem when no listener could be added. Blocks the calling thread: never call it on the
  // worker that would set it.
  OrvErr Wait(uint64_t timeout_ns) ORV_EXCLUDES(mutex_);

  // The listener of each Wait: wakes the waiter whose condition variable `ctx` names.
  static void EventHandler(void* ctx, OrvEvent* event);

  // Dispatches the met event. Others add their listeners to it directly and remove them.
  refcount::reffed_ptr<OrvEventType> event_type_;

 private:
  OrvMutex mutex_;
  bool is_met_ ORV_GUARDED_BY(mutex_) = false;
  // Made by Init and handed to the dispatch by the first SetIsMet.
  refcount::reffed_ptr<OrvEvent> met_event_ ORV_GUARDED_BY(mutex_);
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  // Kept so the row can be removed after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  OrvPreconditionStat stat_{};
};

}  // namespace orv
