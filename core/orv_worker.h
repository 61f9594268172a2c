// Workers: FIFO queues of work items and what runs them. A queue worker is drained by whoever
// calls it, a thread worker by its own thread, and a worker group runs the items posted through
// its proxies one at a time, in posting order, each on its proxy's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/orv_event.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_platform_thread.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"

namespace orv {

// Posting and Stop from any thread.
class OrvWorker : public OrvRefCounted, private OrvListLinks<OrvWorker> {
 public:
  using Fn = void (*)(void*);

  // Unlinks the worker from the work manager's list and drops the list's reference.
  virtual void Stop();
  // Appends a filled item; the item's worker is already set. 0, or an error when the worker
  // takes no more items (11: it has stopped); a refused item is left to the caller.
  OrvErr Enqueue(OrvWork* item);
  virtual OrvWork* Dequeue() = 0;
  // Whether the worker runs no further items (a thread worker once Stop has begun).
  virtual bool StopRequested() const { return false; }

  // Posting. Each returns kOrvErrNone, kOrvErrNoMem when no item can be had, or
  // kOrvErrNotAvailable when the work manager is not up or the worker has stopped (then nothing
  // is queued: a clone of `data` is destroyed again). The handler receives `ctx`.
  OrvErr Enqueue(Fn fn, void* ctx);
  // The handler receives a copy of `size` bytes (at most 32; kOrvErrTooBig otherwise).
  OrvErr Enqueue(Fn fn, void* data, unsigned long size);
  // The handler receives a clone of `data` (at most 32 bytes; kOrvErrTooBig otherwise), destroyed
  // after it ran.
  OrvErr Enqueue(Fn fn, OrvWorkData* data, unsigned long size);

  // Typed forms of the two above, with the size checked when compiling: `Handler` is a
  // `void (*)(T*)` and receives a copy of `record`, or a clone of `data`.
  template <auto Handler, class T>
  OrvErr EnqueueCopy(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>, "a posted record is copied byte by byte");
    static_assert(sizeof(T) <= kOrvWorkDataSize && alignof(T) <= alignof(OrvWork),
                  "a posted record must fit in a work item");
    static_assert(std::is_same_v<decltype(Handler), void (*)(T*)>, "the handler must take a T*");
    return Post(&RunTyped<Handler, T>, &record, sizeof(T), kOrvWorkKindCopy);
  }
  template <auto Handler, class T>
  OrvErr EnqueueClone(const T& data) {
    static_assert(std::is_base_of_v<OrvWorkData, T>, "a cloned payload is an OrvWorkData");
    static_assert(sizeof(T) <= kOrvWorkDataSize && alignof(T) <= alignof(OrvWork),
                  "a cloned payload must fit in a work item");
    static_assert(std::is_same_v<decltype(Handler), void (*)(T*)>, "the handler must take a T*");
    return Post(&RunTyped<Handler, T>, static_cast<const OrvWorkData*>(&data), sizeof(T), kOrvWorkKindWorkData);
  }

  // Posts an item its poster owns (kOrvWorkOwned), whose work data is already constructed in it.
  // A refusal reaches the poster through the work data's Discard, before this returns.
  void EnqueueOwned(OrvWork* item, Fn fn);

  // Nothing queued and nothing running.
  virtual bool IsIdle() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // Takes every queued item off and frees it without running it.
  void ClearRemainingWork();
  // The type the idle event is dispatched on; null for workers without a loop.
  OrvEventType* event_type() const { return event_type_.get(); }
  OrvHeapEnum heap() const { return heap_; }

 protected:
  OrvWorker() = default;
  OrvErr Post(Fn fn, const void* src, unsigned long size, OrvWorkKind kind);
  // Sets an allocated item's handler, kind, worker and payload (a copy of `size` bytes, or a clone).
  void Fill(OrvWork* item, Fn fn, const void* src, unsigned long size, OrvWorkKind kind);
  // A post of a copied payload (kinds 0 and 1) that pops its pool item in the critical section
  // that appends it. False when this worker does not post that way; otherwise the post's result is
  // in `err`.
  virtual bool PostFromPool(Fn, const void*, unsigned long, OrvWorkKind, OrvWorkMgrInst*, OrvErr*) { return false; }
  // Enqueue for a caller that holds a use of the work manager: `inst` is the instance it found
  // (null when none), which the append is counted on.
  virtual OrvErr EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) = 0;
  // The item's data is the T the typed forms copied or cloned into it.
  template <auto Handler, class T>
  static void RunTyped(void* data) {
    Handler(static_cast<T*>(data));
  }

  refcount::reffed_ptr<OrvEventType> event_type_;
  refcount::reffed_ptr<OrvEvent> idle_event_;
  bool idle_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = true;
  OrvHeapEnum heap_ = kOrvHeapLowPower;

 private:
  friend class OrvWorkMgrInst;
  // The work manager's list; guarded by its list mutex.
  friend class OrvListLinks<OrvWorker>;
};

// Any thread; ProcessHeadWorkItem runs the head item on the calling thread.
class OrvQueueWorker : public OrvWorker {
 public:
  static constexpr char kName[] = "OrvQueueWorker";

  using OrvWorker::Enqueue;
  OrvQueueWorker() = default;
  // Removes the statistics row.
  void Deinit() override;
  OrvWork* Dequeue() override ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // Zeroes the statistics record, names it "OrvQueueWorker" and adds it to "worker_stat".
  virtual OrvErr Init();
  virtual uint64_t GetCurrentThreadRuntimeNs() { return 0; }
  virtual uint64_t GetCurrentThreadRuntimeTicks() { return 0; }

  // Runs the head item, if any, on the calling thread.
  bool ProcessHeadWorkItem();
  const OrvWorkerStatRecord& stat() const { return stat_; }

 protected:
  // Never refuses.
  OrvErr EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) override;
  // Releases `done` (an item that ran, or null) and takes the head item; when there is none,
  // marks the worker idle in the same critical section. A pool item goes back in that critical
  // section too, so a loop pays one lock and one use of the work manager per item.
  OrvWork* DequeueOrIdle(OrvWork* done) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // Runs an item taken off the queue and records its times; returns the item when it is still
  // to be released (null for an owned item, which its handler has taken back).
  OrvWork* RunItemKeep(OrvWork* item);
  // RunItemKeep, then releases the item.
  void RunItem(OrvWork* item);
  void SetStatName(const char* name);
  void Link(OrvWork* item) ORV_REQUIRES(OrvPlatformThreadMgr::crit_mutex_);
  // Counts one appended item, outside the mutex, on the worker and on `inst` when set.
  void CountAppend(OrvWorkMgrInst* inst);
  // Counts `count` items taken off the queue, outside the mutex.
  void CountTaken(uint32_t count);
  // The same for a caller that holds a use of the work manager (`inst`, null when none).
  void CountTaken(uint32_t count, OrvWorkMgrInst* inst);

 private:
  OrvWork* UnlinkHead() ORV_REQUIRES(OrvPlatformThreadMgr::crit_mutex_);

 protected:
  OrvWork* head_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  OrvWork* tail_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;

 private:
  OrvWorkerStatRecord stat_{};
  // The table is kept so the row can be removed after the work manager has gone.
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
};

// Init by its creator; the rest from any thread. Items run on its own thread.
class OrvThreadWorker : public OrvQueueWorker {
 public:
  using OrvWorker::Enqueue;
  OrvThreadWorker() = default;
  // Stops the worker, frees what is still queued, drops the idle event and its type, removes the
  // statistics row.
  void Deinit() override;
  // Sets the stop flag. From another thread it then waits for the handler that is running and for
  // the thread to end; on the worker's own thread it returns at once and the thread ends (and
  // unlists the worker) once the handler returns.
  void Stop() override;
  uint64_t GetCurrentThreadRuntimeNs() override;
  uint64_t GetCurrentThreadRuntimeTicks() override;

  OrvErr Init(const char* name, OrvHeapEnum heap);
  OrvErr Start(const char* name, OrvThreadAttributes* attrs);
  static void Run(void* worker);
  // Whether the calling thread is this worker's thread.
  bool IsCurrentThread() const;
  // Whether Stop has been called: a long handler may poll it to end early.
  bool StopRequested() const override { return stop_.load(); }
  // Runs fn(ctx) on this worker's thread and returns once it has run: at once when called there,
  // otherwise posted behind the items already queued. kOrvErrNoMem when no item can be had;
  // kOrvErrNotAvailable when the worker has stopped or stops before the item ran (fn never runs).
  OrvErr RunAndWait(Fn fn, void* ctx);

 protected:
  // Refuses items (11) once Stop has begun; items queued before are freed unrun when the thread
  // ends.
  OrvErr EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) override;
  bool PostFromPool(Fn fn, const void* src, unsigned long size, OrvWorkKind kind, OrvWorkMgrInst* inst,
                    OrvErr* err) override;

 private:
  using OrvQueueWorker::Init;
  refcount::reffed_ptr<OrvThread> Thread() ORV_EXCLUDES(thread_mutex_);
  // Whether the worker still takes items: not once Stop has begun.
  bool TakesItems() const ORV_REQUIRES(OrvPlatformThreadMgr::crit_mutex_);
  // After an append: the counts and the wake.
  void Appended(OrvWorkMgrInst* inst);

  OrvMutex thread_mutex_;
  refcount::reffed_ptr<OrvThread> thread_ ORV_GUARDED_BY(thread_mutex_);
  // The thread reference the loop holds for the current wake, so that run-time reads on the
  // worker's own thread need no lock. Only the worker's thread touches it.
  OrvThread* wake_thread_ = nullptr;
  OrvSemaphore sem_;
  std::atomic<bool> stop_{false};
  // Set by the thread on its way out, under the critical-section mutex with the last look at the
  // queue, so nothing is queued after it.
  bool closed_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = false;
  // Serialises joins: a thread is joined once.
  OrvMutex join_mutex_;
  bool joined_ ORV_GUARDED_BY(join_mutex_) = false;
};

class OrvWorkerProxy;

// Runs the items posted through its proxies strictly one at a time, in posting order, each on its
// proxy's worker. One process-items item, embedded in the group, travels from worker to worker:
// posting it needs no allocation, so an appended item is never left unscheduled, and there is
// never more than one of it outstanding. A member worker that has stopped refuses the group's
// posts for it (kOrvErrNotAvailable); the items already queued for it are dropped unrun once it
// has refused or discarded the process-items item, and the other workers' items go on running.
// Any thread.
class OrvWorkerGroup : public OrvQueueWorker {
 public:
  using OrvWorker::Enqueue;
  OrvWorkerGroup() = default;
  ~OrvWorkerGroup() override;
  // Frees the items still queued and drops the member workers.
  void Deinit() override;

  OrvErr Init(const char* name);
  // A proxy that posts through this group to run on `worker`; the group keeps `worker` alive
  // while it has items for it.
  OrvErr AddWorker(OrvWorker* worker, refcount::reffed_ptr<OrvWorkerProxy>* out);
  // As Enqueue, through `proxy`; 9 for a proxy of another group.
  OrvErr Enqueue(OrvWork* item, OrvWorkerProxy* proxy);
  // Schedules the group when it has items and nothing is scheduled.
  void ProcessHeadWorkItemOnWorker();
  // No item queued or running, through any proxy.
  bool IsIdle() override ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // No item queued or running that was posted for `worker` (through a proxy on it).
  bool IsIdleFor(const OrvWorker* worker) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);

 protected:
  // Appends an item whose worker is one of the group's workers, and schedules the group. 9 for an
  // item without such a worker, 11 when that worker has stopped.
  OrvErr EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) override;

 private:
  friend class OrvWorkerProxy;
  class ScheduleData;
  struct Member : public OrvBase {
    refcount::reffed_ptr<OrvWorker> worker;
    Member* next = nullptr;
  };

  using OrvQueueWorker::Init;
  static void ProcessWorkItemsWorkHandler(void* data);
  // Posts the embedded item to `target`; the caller has set the scheduled flag.
  void PostSchedule(OrvWorker* target);
  // `target` refused or discarded the embedded item: drops the items queued for it and passes
  // the item on to the next item's worker, or clears the scheduled flag.
  void ScheduleDiscarded(OrvWorker* target);

  bool scheduled_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = false;
  // The worker of the item running now, null between items.
  const OrvWorker* running_for_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  Member* members_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  // Belongs to whoever set the scheduled flag until it clears it again.
  OrvWork schedule_item_{};
};

// Any thread.
class OrvWorkerProxy : public OrvWorker {
 public:
  using OrvWorker::Enqueue;
  OrvWorkerProxy(OrvWorkerGroup* group, OrvWorker* worker);
  OrvWork* Dequeue() override { return nullptr; }
  // Whether the group holds nothing queued or running for this proxy's worker.
  bool IsIdle() override { return group_->IsIdleFor(worker_.get()); }
  OrvWorkerGroup* group() const { return group_.get(); }
  OrvWorker* worker() const { return worker_.get(); }

 protected:
  OrvErr EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) override;

 private:
  refcount::reffed_ptr<OrvWorkerGroup> group_;
  refcount::reffed_ptr<OrvWorker> worker_;
};

// Waits, for one call, until a worker reports idle.
// One Wait at a time, from any thread but the worker's own.
class OrvWorkerIdleWaiter : public OrvBase {
 public:
  OrvWorkerIdleWaiter() = default;
  virtual ~OrvWorkerIdleWaiter() = default;
  // Returns once the worker is idle: kOrvErrNone, kOrvErrNoMem when the listener cannot be added,
  // kOrvErrNotAvailable for a worker without an idle event.
  OrvErr Wait(OrvWorker* worker) ORV_EXCLUDES(mutex_);

 private:
  static void WorkerEventHandler(void* ctx, OrvEvent* event);

  refcount::reffed_ptr<OrvWorker> worker_;
  OrvMutex mutex_;
  OrvConditionVariable cv_;
  bool notified_ ORV_GUARDED_BY(mutex_) = false;
};

// Returns once `worker` has nothing queued or running, so that work already handed to it is done;
// nothing for a null worker. From any thread but the worker's own. Polls where the waiter cannot
// listen (no memory for its listener, or a worker without an idle event).
void OrvWaitWorkerIdle(OrvWorker* worker);

}  // namespace orv
