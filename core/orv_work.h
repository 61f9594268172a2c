// Work items and the work manager: the pool of 80-byte items, the list of workers, the default
// worker "OrvDefaultWorker" and the "work_stat" / "worker_stat" tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_platform_thread.h"
#include "core/orv_power_mgr.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

class OrvWorker;
class OrvThreadWorker;
struct OrvThreadAttributes;

constexpr unsigned long kOrvWorkDataSize = 32;

enum OrvWorkKind : uint8_t {
  kOrvWorkKindCopy = 0,      // a copy of the caller's bytes
  kOrvWorkKindContext = 1,   // the context pointer in the first 8 bytes
  kOrvWorkKindWorkData = 2,  // an OrvWorkData clone constructed in place
};

// Where an item comes from, and so how it is released.
enum OrvWorkOrigin : uint8_t {
  kOrvWorkFromPool = 0,
  kOrvWorkFromHeap = 1,
  // Embedded in its poster, which re-posts it and never has two posts of it outstanding. A worker
  // that runs it leaves it alone afterwards (its handler has taken it back); a worker that
  // discards or refuses it calls its work data's Discard and leaves it alone afterwards.
  kOrvWorkOwned = 2,
};

struct OrvWork {
  alignas(8) unsigned char data[kOrvWorkDataSize];
  OrvWork* next;
  OrvWorker* worker;
  void (*handler)(void*);
  uint8_t kind;
  uint64_t enqueue_time;
  uint8_t from_heap;
};
static_assert(sizeof(OrvWork) == 80);

// A payload that is cloned into an item (at most 32 bytes). Clone copy-constructs the object
// into `dst`, taking its own references on whatever it holds.
// Cloned on the posting thread; runs and is destroyed on the item's worker.
class OrvWorkData : public OrvBase {
 public:
  virtual ~OrvWorkData() = default;
  virtual void Clone(OrvWorkData* dst) const = 0;
  // Run in place of the destructor when the payload of an owned item is discarded unrun; the
  // default destroys it. An override that tells its poster destroys itself first: from then on
  // the poster may post the item again, or free what embeds it.
  virtual void Discard() { this->~OrvWorkData(); }

 protected:
  OrvWorkData() = default;
  OrvWorkData(const OrvWorkData&) = default;
  OrvWorkData& operator=(const OrvWorkData&) = default;
};

// The payload of work about one reference-counted object: the item holds a reference on it, so
// the object outlives the work queued for it.
template <class T>
class OrvRefWorkData : public OrvWorkData {
 public:
  explicit OrvRefWorkData(T* obj) : obj_(obj) {}
  void Clone(OrvWorkData* dst) const override { new (dst) OrvRefWorkData(*this); }
  T* get() const { return obj_.get(); }

 private:
  OrvRefWorkData(const OrvRefWorkData&) = default;
  refcount::reffed_ptr<T> obj_;
};

// Before control passes to `code` (a handler or callback) with `data` (its context or object):
// leaves the low-power memory mode for the code when it is not in heap 2, or else for the data
// when that is set and not in heap 2.
template <class Code>
inline void OrvExitLowPowerFor(Code* code, const void* data) {
  const void* addr = reinterpret_cast<const void*>(code);
  if (GetOrvHeap(addr) != kOrvHeapLowPower) {
    OrvPowerMgr::ExitLowPowerMemoryMode(addr);
  } else if (data != nullptr && GetOrvHeap(data) != kOrvHeapLowPower) {
    OrvPowerMgr::ExitLowPowerMemoryMode(data);
  }
}

struct OrvWorkStatRecord {
  uint32_t enqueue_count;
  uint32_t pending_count;
  uint32_t pool_size;
  uint32_t pool_alloc_count;
  uint32_t max_pool_alloc_count;
  uint64_t pool_alloc_fail_count;
  uint32_t dyn_alloc_count;
  uint32_t max_dyn_alloc_count;
  uint64_t dyn_alloc_fail_count;
};

struct OrvWorkerStatRecord {
  char name[32];
  uint64_t total_count;
  uint32_t pending_count;
  uint32_t max_pending_count;
  uint64_t max_time;
  uint64_t total_time;
  uint64_t max_wait_time;
  uint64_t total_wait_time;
  uint64_t max_thread_time;
  uint64_t total_thread_time;
};

// Init and Deinit through OrvWorkMgr on the start-up thread; the rest from any thread.
class OrvWorkMgrInst : public OrvBase {
 public:
  static constexpr char kWorkStatName[] = "work_stat";
  static constexpr char kWorkerStatName[] = "worker_stat";
  static const OrvStatColDesc kWorkStatColList[];
  static const OrvStatRecDesc kWorkStatRecDesc;
  static const OrvStatColDesc kWorkerStatColList[];
  static const OrvStatRecDesc kWorkerStatRecDesc;
  static constexpr uint32_t kPoolSize = 128;
  // While the heap may be used, at most this many pool items are handed out; the rest are kept
  // for the times when it may not.
  static constexpr uint32_t kDynAllocThreshold = 97;

  OrvWorkMgrInst() = default;
  virtual ~OrvWorkMgrInst();

  // kOrvErrNoMem when no item can be had.
  OrvErr AllocWork(OrvWork** out);
  // The two steps of AllocWork's pool path, for a post that pops its item in the critical section
  // that appends it: whether an allocation now takes a heap item instead, and the pop itself
  // (null when the free list is empty; the caller then counts the failure outside the mutex).
  bool TakesHeapItem() const;
  OrvWork* PopPoolItem() ORV_REQUIRES(OrvPlatformThreadMgr::crit_mutex_);
  void CountPoolFailure();
  // Destroys the item's work data and returns it to the pool or the heap (an owned item: see
  // kOrvWorkOwned).
  void FreeWork(OrvWork* item);
  // The two halves of FreeWork for a pool item, so that a worker's loop can return the item that
  // ran in the critical section that takes the next one. The first destroys its work data; the
  // second, with the mutex held, puts it back on the live block's free list, or returns false
  // (leaving it alone) for an item of another block.
  static void DestroyPoolItemData(OrvWork* item);
  bool ReturnToPool(OrvWork* item) ORV_REQUIRES(OrvPlatformThreadMgr::crit_mutex_);
  // Returns the storage of an item whose work data is gone; `origin` was read before it went.
  void ReleaseItem(OrvWork* item, uint8_t origin);
  // Creates "OrvDefaultWorker" on first use.
  OrvErr GetDefaultWorker(refcount::reffed_ptr<OrvWorker>* out) ORV_EXCLUDES(default_mutex_);
  // Whether the calling thread is the default worker's; false while it has not been created.
  bool OnDefaultWorker() ORV_EXCLUDES(default_mutex_);
  OrvErr CreateThreadWorker(const char* name, OrvHeapEnum heap, OrvThreadAttributes* attrs,
                            refcount::reffed_ptr<OrvThreadWorker>* out) ORV_EXCLUDES(list_mutex_);
  // Unlinks a worker from the list and drops the list's reference (nothing when not listed).
  void WorkerStopped(OrvWorker* worker) ORV_EXCLUDES(list_mutex_);
  // Posts an item to `worker` that drops one reference on `obj` there; kOrvErrNoMem when no item
  // can be had or kOrvErrNotAvailable when the worker has stopped, and then the reference is not
  // dropped.
  OrvErr DeferUnref(OrvWorker* worker, OrvRefCounted* obj);
  // The handler of a deferred unref: drops the reference on the object in its context. A worker
  // that clears its queue unrun still runs these, so that no deferred reference leaks.
  static void DropReferenceHandler(void* obj);
  void UpdateMipsVoter(unsigned long, unsigned long) {}

  OrvWorkStatRecord& work_stat() { return work_stat_; }
  const refcount::reffed_ptr<OrvStatTable>& worker_stat_table() const { return worker_stat_table_; }

 private:
  friend class OrvWorkMgr;
  OrvErr Init() ORV_EXCLUDES(list_mutex_);
  void Deinit() ORV_EXCLUDES(list_mutex_, default_mutex_);
  void LinkWorker(OrvWorker* worker) ORV_EXCLUDES(list_mutex_);

  OrvMutex list_mutex_;
  OrvWorker* worker_list_head_ ORV_GUARDED_BY(list_mutex_) = nullptr;
  // Guards the first creation of the default worker against concurrent first calls.
  OrvMutex default_mutex_;
  refcount::reffed_ptr<OrvThreadWorker> default_worker_ ORV_GUARDED_BY(default_mutex_);
  // The live pool block; null once Deinit has retired it, and pool items coming back after that
  // go to the retired block.
  OrvWork* pool_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  OrvWork* free_list_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  refcount::reffed_ptr<OrvStatTable> work_stat_table_;
  refcount::reffed_ptr<OrvStatTable> worker_stat_table_;
  refcount::reffed_ptr<OrvStatRow> work_stat_row_;
  OrvWorkStatRecord work_stat_{};
};

// The published work manager instance, read with acquire loads from any thread.
class OrvWorkMgrInstSlot {
 public:
  constexpr OrvWorkMgrInstSlot() = default;
  operator OrvWorkMgrInst*() const { return inst_.load(std::memory_order_acquire); }
  OrvWorkMgrInst* operator->() const { return *this; }

 private:
  friend class OrvWorkMgr;
  friend class OrvWorkMgrUse;
  std::atomic<OrvWorkMgrInst*> inst_{nullptr};
};

// Init and Deinit on the start-up thread; FreeWork from any thread.
class OrvWorkMgr {
 public:
  // Publishes the instance once it is complete.
  static OrvErr Init();
  // Stops the workers, unpublishes the instance, waits for the uses that found it (OrvWorkMgrUse)
  // and deletes it. Creating workers and other calls on the instance belong before it.
  static void Deinit();
  // Releases an item wherever it came from, also after the manager has stopped (a pool block
  // with items still out is kept until the last of them comes back).
  static void FreeWork(OrvWork* item);

  // Set by Init once the instance is complete; cleared by Deinit after the workers stopped.
  static constinit OrvWorkMgrInstSlot inst_;

 private:
  friend class OrvWorkMgrUse;
  // Uses of the instance in progress; Deinit deletes it once this drops to 0.
  static constinit std::atomic<uint32_t> users_;
};

// A short use of the work manager's instance by a path any thread may take at any time (posting,
// freeing, counting, a worker's exit): the instance it found stays alive until it ends, and none
// is found once Deinit has unpublished it. A post takes one for its allocation, append and
// counts; running an item takes one for the dequeue count and one to free the item, none while
// its handler runs.
class OrvWorkMgrUse {
 public:
  OrvWorkMgrUse();
  ~OrvWorkMgrUse();
  OrvWorkMgrUse(const OrvWorkMgrUse&) = delete;
  OrvWorkMgrUse& operator=(const OrvWorkMgrUse&) = delete;

  OrvWorkMgrInst* get() const { return inst_; }

 private:
  OrvWorkMgrInst* inst_;
};

}  // namespace orv
