#include "core/orv_work.h"

#include <cstddef>
#include <cstring>
#include <thread>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_worker.h"

namespace orv {

constinit OrvWorkMgrInstSlot OrvWorkMgr::inst_;
constinit std::atomic<uint32_t> OrvWorkMgr::users_{0};

namespace {

// Pool blocks of stopped managers that still had items out, each freed when its last item comes
// back. Beyond these few a block is kept for good.
struct RetiredPool {
  OrvWork* block = nullptr;
  uint32_t outstanding = 0;
};
constexpr int kMaxRetiredPools = 4;
RetiredPool g_retired[kMaxRetiredPools] ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);

bool InBlock(const OrvWork* block, const OrvWork* item) {
  return block != nullptr && item >= block && item < block + OrvWorkMgrInst::kPoolSize;
}

// An owned payload may free what embeds the item (see kOrvWorkOwned), so the item is not read
// after this for one.
void DestroyWorkData(OrvWork* item, uint8_t origin) {
  if (item->kind != kOrvWorkKindWorkData) {
    return;
  }
  OrvWorkData* data = reinterpret_cast<OrvWorkData*>(item->data);
  if (origin == kOrvWorkOwned) {
    data->Discard();
  } else {
    data->~OrvWorkData();
  }
}

// Returns a pool item of a retired block; the last one back frees the block.
void ReleaseRetired(OrvWork* item) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_) {
  OrvWork* block = nullptr;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    for (RetiredPool& retired : g_retired) {
      if (InBlock(retired.block, item)) {
        if (--retired.outstanding == 0) {
          block = retired.block;
          retired.block = nullptr;
        }
        break;
      }
    }
  }
  OrvFree(block);
}

}  // namespace

// The current counts are gauges: a reset leaves them alone, so later decrements cannot wrap.
const OrvStatColDesc OrvWorkMgrInst::kWorkStatColList[] = {
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, enqueue_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, pending_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, pool_size, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, pool_alloc_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, max_pool_alloc_count, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU64, pool_alloc_fail_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, dyn_alloc_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU32, max_dyn_alloc_count, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkStatRecord, kOrvStatTypeU64, dyn_alloc_fail_count, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvWorkMgrInst::kWorkStatRecDesc = OrvStatRecDescOf<OrvWorkStatRecord>(kWorkStatColList);

const OrvStatColDesc OrvWorkMgrInst::kWorkerStatColList[] = {
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeU64, total_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeU32, pending_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeU32, max_pending_count, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, max_time, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, total_time, kOrvStatResetCounter),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, max_wait_time, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, total_wait_time, kOrvStatResetCounter),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, max_thread_time, kOrvStatResetMax),
    ORV_STAT_COL(OrvWorkerStatRecord, kOrvStatTypeTicks, total_thread_time, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvWorkMgrInst::kWorkerStatRecDesc = OrvStatRecDescOf<OrvWorkerStatRecord>(kWorkerStatColList);

OrvWorkMgrUse::OrvWorkMgrUse() {
  // Counted before the look, both sequentially consistent: a use that finds the instance is
  // seen by Deinit, which unpublishes before it looks at the count. Acquire and release would
  // not do: each side writes one variable and then reads the other, and without one order over
  // both both reads may miss the other side's write. The end of a use only has to be release, so
  // that Deinit's load orders the use's accesses before the delete.
  OrvWorkMgr::users_.fetch_add(1, std::memory_order_seq_cst);
  inst_ = OrvWorkMgr::inst_.inst_.load(std::memory_order_seq_cst);
}

OrvWorkMgrUse::~OrvWorkMgrUse() { OrvWorkMgr::users_.fetch_sub(1, std::memory_order_release); }

OrvErr OrvWorkMgr::Init() {
  OrvWorkMgrInst* inst = new (kOrvHeapLowPower) OrvWorkMgrInst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create ORV work manager instance.");
    return kOrvErrNoMem;
  }
  OrvErr err = inst->Init();
  if (err != kOrvErrNone) {
    inst->Deinit();
    delete inst;
    return err;
  }
  inst_.inst_.store(inst, std::memory_order_release);
  return kOrvErrNone;
}

void OrvWorkMgr::Deinit() {
  OrvWorkMgrInst* inst = inst_;
  if (inst == nullptr) {
    return;
  }
  inst->Deinit();
  inst_.inst_.store(nullptr, std::memory_order_seq_cst);
  // Posts, frees and counts that found the instance are a few steps each.
  while (users_.load(std::memory_order_seq_cst) != 0) {
    std::this_thread::yield();
  }
  delete inst;
}

void OrvWorkMgr::FreeWork(OrvWork* item) {
  uint8_t origin = item->from_heap;
  DestroyWorkData(item, origin);
  if (origin == kOrvWorkOwned) {
    return;
  }
  OrvWorkMgrUse use;
  if (use.get() != nullptr) {
    use.get()->ReleaseItem(item, origin);
  } else if (origin == kOrvWorkFromHeap) {
    OrvFree(item);
  } else {
    ReleaseRetired(item);
  }
}

OrvWorkMgrInst::~OrvWorkMgrInst() = default;

OrvErr OrvWorkMgrInst::Init() {
  OrvWork* pool = static_cast<OrvWork*>(OrvAlloc(kOrvHeapLowPower, sizeof(OrvWork) * kPoolSize));
  if (pool == nullptr) {
    ORV_LOGE("Failed to allocate memory for the ORV work item pool.");
    return kOrvErrNoMem;
  }
  std::memset(static_cast<void*>(pool), 0, sizeof(OrvWork) * kPoolSize);
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    pool_ = pool;
    // Pushed in address order, so the last item of the block is handed out first.
    for (uint32_t i = 0; i < kPoolSize; ++i) {
      pool[i].next = free_list_;
      free_list_ = &pool[i];
    }
  }
  OrvErr err = OrvStatMgr::AddTable(kWorkStatName, &kWorkStatRecDesc, &work_stat_table_);
  if (err != kOrvErrNone) {
    return err;
  }
  std::memset(&work_stat_, 0, sizeof(work_stat_));
  err = work_stat_table_->AddRow(&work_stat_, &work_stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }
  err = OrvStatMgr::AddTable(kWorkerStatName, &kWorkerStatRecDesc, &worker_stat_table_);
  if (err != kOrvErrNone) {
    return err;
  }
  work_stat_.pool_size = kPoolSize;
  return kOrvErrNone;
}

void OrvWorkMgrInst::Deinit() {
  refcount::reffed_ptr<OrvThreadWorker> default_worker;
  {
    OrvLockGuard lock(default_mutex_);
    default_worker = std::move(default_worker_);
  }
  if (default_worker) {
    default_worker->Stop();
    default_worker = nullptr;
  }
  for (;;) {
    refcount::reffed_ptr<OrvWorker> worker;
    {
      OrvLockGuard lock(list_mutex_);
      worker.reset(worker_list_head_);
    }
    if (!worker) {
      break;
    }
    worker->Stop();
    // A worker that cannot unlist itself now (stopped on its own thread) is unlisted here.
    WorkerStopped(worker.get());
  }
  if (worker_stat_table_) {
    OrvStatMgr::RemoveTable(worker_stat_table_.get());
    worker_stat_table_ = nullptr;
  }
  if (work_stat_row_) {
    work_stat_table_->RemoveRow(work_stat_row_.get());
    work_stat_row_ = nullptr;
  }
  if (work_stat_table_) {
    OrvStatMgr::RemoveTable(work_stat_table_.get());
    work_stat_table_ = nullptr;
  }
  int32_t outstanding =
      static_cast<int32_t>(OrvStatLoad(work_stat_.dyn_alloc_count) + OrvStatLoad(work_stat_.pool_alloc_count));
  if (outstanding >= 1) {
    ORV_LOGW("Work services deinitialized with %d work items outstanding.", outstanding);
  }
  // Items still out keep their block: it is retired and freed when the last of them returns.
  // Under the mutex that every pool pop and push takes, so the count is exact.
  OrvWork* free_now;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    free_now = pool_;
    uint32_t pool_out = OrvStatLoad(work_stat_.pool_alloc_count);
    if (pool_ != nullptr && pool_out > 0) {
      free_now = nullptr;
      for (RetiredPool& retired : g_retired) {
        if (retired.block == nullptr) {
          retired.block = pool_;
          retired.outstanding = pool_out;
          break;
        }
      }
    }
    pool_ = nullptr;
    free_list_ = nullptr;
  }
  OrvFree(free_now);
}

bool OrvWorkMgrInst::TakesHeapItem() const {
  // The threshold test reads the count without the lock.
  return OrvMemMayAlloc() && OrvStatLoad(work_stat_.pool_alloc_count) >= kDynAllocThreshold;
}

OrvWork* OrvWorkMgrInst::PopPoolItem() {
  OrvWork* item = free_list_;
  if (item != nullptr) {
    free_list_ = item->next;
    item->next = nullptr;
    item->from_heap = kOrvWorkFromPool;
    OrvStatMax(work_stat_.max_pool_alloc_count, OrvStatAddFetch<uint32_t>(work_stat_.pool_alloc_count, 1));
  }
  return item;
}

void OrvWorkMgrInst::CountPoolFailure() { OrvStatAdd<uint64_t>(work_stat_.pool_alloc_fail_count, 1); }

OrvErr OrvWorkMgrInst::AllocWork(OrvWork** out) {
  if (TakesHeapItem()) {
    OrvWork* item = static_cast<OrvWork*>(OrvAlloc(kOrvHeapLowPower, sizeof(OrvWork)));
    if (item == nullptr) {
      OrvStatAdd<uint64_t>(work_stat_.dyn_alloc_fail_count, 1);
      return kOrvErrNoMem;
    }
    std::memset(static_cast<void*>(item), 0, sizeof(*item));
    item->from_heap = kOrvWorkFromHeap;
    OrvStatMax(work_stat_.max_dyn_alloc_count, OrvStatAddFetch<uint32_t>(work_stat_.dyn_alloc_count, 1));
    *out = item;
    return kOrvErrNone;
  }
  OrvWork* item;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    item = PopPoolItem();
  }
  if (item == nullptr) {
    CountPoolFailure();
    return kOrvErrNoMem;
  }
  *out = item;
  return kOrvErrNone;
}

void OrvWorkMgrInst::FreeWork(OrvWork* item) {
  uint8_t origin = item->from_heap;
  DestroyWorkData(item, origin);
  if (origin != kOrvWorkOwned) {
    ReleaseItem(item, origin);
  }
}

void OrvWorkMgrInst::ReleaseItem(OrvWork* item, uint8_t origin) {
  if (origin == kOrvWorkFromHeap) {
    OrvFree(item);
    OrvStatSub<uint32_t>(work_stat_.dyn_alloc_count, 1);
    return;
  }
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    if (ReturnToPool(item)) {
      return;
    }
  }
  ReleaseRetired(item);
}

void OrvWorkMgrInst::DestroyPoolItemData(OrvWork* item) { DestroyWorkData(item, kOrvWorkFromPool); }

bool OrvWorkMgrInst::ReturnToPool(OrvWork* item) {
  if (!InBlock(pool_, item)) {
    return false;
  }
  item->next = free_list_;
  free_list_ = item;
  OrvStatSub<uint32_t>(work_stat_.pool_alloc_count, 1);
  return true;
}

OrvErr OrvWorkMgrInst::GetDefaultWorker(refcount::reffed_ptr<OrvWorker>* out) {
  OrvLockGuard lock(default_mutex_);
  if (!default_worker_) {
    OrvErr err = CreateThreadWorker("OrvDefaultWorker", kOrvHeapLowPower, nullptr, &default_worker_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  out->reset(default_worker_.get());
  return kOrvErrNone;
}

bool OrvWorkMgrInst::OnDefaultWorker() {
  OrvLockGuard lock(default_mutex_);
  return default_worker_ && default_worker_->IsCurrentThread();
}

void OrvWorkMgrInst::LinkWorker(OrvWorker* worker) {
  worker->AddRef();
  OrvLockGuard lock(list_mutex_);
  worker->LinkAtHead(&worker_list_head_);
}

void OrvWorkMgrInst::WorkerStopped(OrvWorker* worker) {
  bool listed = false;
  {
    OrvLockGuard lock(list_mutex_);
    listed = worker->linked();
    if (listed) {
      worker->Unlink(&worker_list_head_);
    }
  }
  if (listed) {
    worker->Release();
  }
}

OrvErr OrvWorkMgrInst::CreateThreadWorker(const char* name, OrvHeapEnum heap, OrvThreadAttributes* attrs,
                                          refcount::reffed_ptr<OrvThreadWorker>* out) {
  // Workers live on the low-power heap whatever `heap` says; `heap` serves their own allocations.
  auto worker = OrvMakeReffed<OrvThreadWorker>(kOrvHeapLowPower);
  if (!worker) {
    ORV_LOGE("Failed to create a ORV thread worker.");
    return kOrvErrNoMem;
  }
  OrvErr err = worker->Init(name, heap);
  if (err != kOrvErrNone) {
    return err;
  }
  worker->event_type_.reset(OrvEventType::Create(heap), refcount::kAdoptRef);
  if (!worker->event_type_) {
    ORV_LOGE("Failed to create ORV worker event type.");
    return kOrvErrNoMem;
  }
  LinkWorker(worker.get());
  err = worker->Start(name, attrs);
  if (err != kOrvErrNone) {
    return err;
  }
  out->reset(worker.release(), refcount::kAdoptRef);
  return kOrvErrNone;
}

void OrvWorkMgrInst::DropReferenceHandler(void* obj) { static_cast<OrvRefCounted*>(obj)->Release(); }

OrvErr OrvWorkMgrInst::DeferUnref(OrvWorker* worker, OrvRefCounted* obj) {
  return worker->Enqueue(DropReferenceHandler, static_cast<void*>(obj));
}

// Posting.

void OrvWorker::Fill(OrvWork* item, Fn fn, const void* src, unsigned long size, OrvWorkKind kind) {
  item->handler = fn;
  item->kind = kind;
  item->worker = this;
  if (kind == kOrvWorkKindWorkData) {
    static_cast<const OrvWorkData*>(src)->Clone(reinterpret_cast<OrvWorkData*>(item->data));
  } else {
    std::memcpy(item->data, src, size);
  }
}

OrvErr OrvWorker::Post(Fn fn, const void* src, unsigned long size, OrvWorkKind kind) {
  // One use for the whole post: the item's allocation, its append and the counts.
  OrvWorkMgrUse use;
  OrvWorkMgrInst* inst = use.get();
  if (inst == nullptr) {
    ORV_LOGE("Work posted while the work manager is not running.");
    return kOrvErrNotAvailable;
  }
  // A copied payload is a few bytes: a worker that can pops the pool item in the critical section
  // that appends it. A clone runs the payload's own code, never under the mutex.
  if (kind != kOrvWorkKindWorkData && !inst->TakesHeapItem()) {
    OrvErr err;
    if (PostFromPool(fn, src, size, kind, inst, &err)) {
      return err;
    }
  }
  OrvWork* item;
  OrvErr err = inst->AllocWork(&item);
  if (err != kOrvErrNone) {
    return err;
  }
  Fill(item, fn, src, size, kind);
  err = EnqueueItem(item, inst);
  if (err != kOrvErrNone) {
    // Refused: a clone made above is destroyed with the item.
    inst->FreeWork(item);
  }
  return err;
}

OrvErr OrvWorker::Enqueue(Fn fn, void* ctx) { return Post(fn, &ctx, sizeof(ctx), kOrvWorkKindContext); }

OrvErr OrvWorker::Enqueue(Fn fn, void* data, unsigned long size) {
  if (size > kOrvWorkDataSize) {
    ORV_LOGE("Work data size %d too big.", static_cast<int>(size));
    return kOrvErrTooBig;
  }
  return Post(fn, data, size, kOrvWorkKindCopy);
}

OrvErr OrvWorker::Enqueue(Fn fn, OrvWorkData* data, unsigned long size) {
  if (size > kOrvWorkDataSize) {
    ORV_LOGE("Work data size %d too big.", static_cast<int>(size));
    return kOrvErrTooBig;
  }
  return Post(fn, data, size, kOrvWorkKindWorkData);
}

}  // namespace orv
