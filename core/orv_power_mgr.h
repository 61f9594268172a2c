// The power manager: the application processor's power state as the host reports it, the event
// that announces each change on the default worker, and the "power_stat" table.
//
// It also carries the memory-mode hooks. Before control passes to code or data that may lie
// outside the low-power heap (a handler, a listener, a callback, an event type), the caller calls
// ExitLowPowerMemoryMode with its address. Each platform implements these.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

class OrvWorker;

// 0 until the first report.
using OrvApPowerState = uint32_t;
constexpr OrvApPowerState kOrvApPowerStateOn = 1;
constexpr OrvApPowerState kOrvApPowerStateSuspended = 2;

// Any thread: the state never changes.
class OrvApPowerStateEvent : public OrvEvent {
 public:
  explicit OrvApPowerStateEvent(OrvApPowerState state) : state_(state) {}
  const OrvApPowerState state_;
};

struct OrvPowerStat {
  uint32_t ap_on;
  uint64_t ap_on_count;
  uint64_t ap_suspend_count;
  uint32_t mcu_sleep_percent;  // the co-processor's sleep share; no platform here writes it
};

// Init and Deinit through OrvPowerMgr on the start-up thread; the rest from any thread (the
// posted announcements run on the default worker).
class OrvPowerMgrInst : public OrvBase {
 public:
  static constexpr char kPowerStatName[] = "power_stat";
  static const OrvStatColDesc kPowerStatColList[];
  static const OrvStatRecDesc kPowerStatRecDesc;

  OrvPowerMgrInst() = default;
  virtual ~OrvPowerMgrInst();

  // Creates the event type, takes the default worker, adds "power_stat", then PlatformInit.
  // On failure undoes what it did.
  OrvErr Init();
  // Waits until every announcement it posted has run or been discarded, then removes the row and
  // the table and drops the worker and the event type; each only when held. Must not run on the
  // default worker.
  void Deinit() ORV_EXCLUDES(pending_mutex_);
  // Platform hook: publishes the record.
  OrvErr PlatformInit();

  // Any thread. Stores a changed state at once (an "on" report also clears the woken flag) and
  // posts its announcement to the default worker; the same state again does nothing. Returns the
  // post's result (kOrvErrNotAvailable once Deinit has begun).
  OrvErr UpdateApPowerState(OrvApPowerState state) ORV_EXCLUDES(report_mutex_, pending_mutex_);
  // The work handler of a posted announcement.
  static void DispatchApPowerStateEvent(void* data);
  // Counts the change in "power_stat" and dispatches an OrvApPowerStateEvent.
  OrvErr DispatchApPowerStateEvent(OrvApPowerState state);

  OrvApPowerState ap_power_state() const { return ap_power_state_.load(std::memory_order_relaxed); }
  // Set by the transport layer when it sends toward a suspended AP; cleared by the next "on".
  bool woken() const { return woken_.load(std::memory_order_relaxed); }
  void set_woken(bool woken) { woken_.store(woken, std::memory_order_relaxed); }

  // Subscribers add their listeners to it directly.
  refcount::reffed_ptr<OrvEventType> ap_power_event_type_;

 private:
  // One posted announcement; counts itself in `pending_` while it exists.
  class DispatchWork;
  void WorkDone() ORV_EXCLUDES(pending_mutex_);

  // Serialises reports, so announcements are posted in the order the states were stored.
  OrvMutex report_mutex_;
  std::atomic<OrvApPowerState> ap_power_state_{0};
  std::atomic<bool> woken_{false};
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  OrvPowerStat stat_{};
  refcount::reffed_ptr<OrvWorker> default_worker_;
  // Announcements posted and not yet run or discarded: the instance outlives them. `closing_`
  // refuses new ones once Deinit has begun.
  OrvMutex pending_mutex_;
  OrvConditionVariable pending_cv_;
  uint32_t pending_ ORV_GUARDED_BY(pending_mutex_) = 0;
  bool closing_ ORV_GUARDED_BY(pending_mutex_) = false;
};

// Init and Deinit on the start-up thread; the memory-mode hooks from any thread.
class OrvPowerMgr {
 public:
  // Creates the instance on heap 2 and runs its Init; on failure deletes it again.
  static OrvErr Init();
  // Must not run on the default worker.
  static void Deinit();

  static void ExitLowPowerMemoryMode(void const* addr);
  static OrvErr RequestHighPowerMemory(void const* addr);
  static OrvErr ReleaseHighPowerMemory();

  // Set from a successful Init until Deinit; callers check it for null.
  static OrvPowerMgrInst* inst_;
};

// How a high-power-memory vote ends: low-power memory mode left, then the request released (most
// bus work), or the request released only.
enum class OrvMemoryRelease : uint8_t { kLeaveLowPower, kReleaseOnly };

// High-power memory for a scope (a driver's bus work): requested when made and, when granted,
// released as `release` says when it goes. One thread.
class OrvHighPowerMemoryVote {
 public:
  explicit OrvHighPowerMemoryVote(const void* requester, OrvMemoryRelease release = OrvMemoryRelease::kLeaveLowPower)
      : granted_(OrvPowerMgr::RequestHighPowerMemory(requester) == kOrvErrNone), release_(release) {}
  ~OrvHighPowerMemoryVote() {
    if (granted_) {
      if (release_ == OrvMemoryRelease::kLeaveLowPower) {
        OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
      }
      (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
    }
  }
  OrvHighPowerMemoryVote(const OrvHighPowerMemoryVote&) = delete;
  OrvHighPowerMemoryVote& operator=(const OrvHighPowerMemoryVote&) = delete;

 private:
  const bool granted_;
  const OrvMemoryRelease release_;
};

}  // namespace orv
