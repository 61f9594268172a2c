#include "core/orv_worker.h"

#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"

namespace orv {

namespace {
// The thread worker whose loop runs on this thread.
thread_local OrvThreadWorker* t_current_worker = nullptr;

// One RunAndWait, on the waiting thread's stack.
struct RunAndWaitState {
  RunAndWaitState(OrvWorker::Fn f, void* c) : fn(f), ctx(c) {}
  OrvWorker::Fn fn;
  void* ctx;
  OrvMutex mutex;
  OrvConditionVariable cv;
  bool done ORV_GUARDED_BY(mutex) = false;
  bool ran ORV_GUARDED_BY(mutex) = false;
};

// The payload of a RunAndWait item. Its clone in the item goes after the item ran, or when the
// item is dropped unrun: either way that tells the waiter it may return.
class RunAndWaitData : public OrvWorkData {
 public:
  explicit RunAndWaitData(RunAndWaitState* state) : state_(state) {}
  ~RunAndWaitData() override {
    if (!in_item_) {
      return;
    }
    // Notified under the mutex, so the waiter cannot return and free the state before.
    OrvLockGuard lock(state_->mutex);
    state_->done = true;
    state_->cv.NotifyAll();
  }
  void Clone(OrvWorkData* dst) const override { new (dst) RunAndWaitData(state_, true); }

  static void Run(RunAndWaitData* data) {
    data->state_->fn(data->state_->ctx);
    OrvLockGuard lock(data->state_->mutex);
    data->state_->ran = true;
  }

 private:
  RunAndWaitData(RunAndWaitState* state, bool in_item) : state_(state), in_item_(in_item) {}

  RunAndWaitState* state_;
  bool in_item_ = false;
};
}  // namespace

// OrvWorker

void OrvWorker::Stop() {
  OrvWorkMgrUse use;
  if (use.get() != nullptr) {
    use.get()->WorkerStopped(this);
  }
}

OrvErr OrvWorker::Enqueue(OrvWork* item) {
  OrvWorkMgrUse use;
  return EnqueueItem(item, use.get());
}

void OrvWorker::EnqueueOwned(OrvWork* item, Fn fn) {
  item->handler = fn;
  item->kind = kOrvWorkKindWorkData;
  item->from_heap = kOrvWorkOwned;
  item->worker = this;
  if (Enqueue(item) != kOrvErrNone) {
    OrvWorkMgr::FreeWork(item);
  }
}

bool OrvWorker::IsIdle() {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  return idle_;
}

void OrvWorker::ClearRemainingWork() {
  while (OrvWork* item = Dequeue()) {
    // A deferred unref still drops its reference (after the item is back, since the release may
    // free what posted it); any other item is freed unrun.
    void* obj = nullptr;
    bool unref = item->kind == kOrvWorkKindContext && item->handler == &OrvWorkMgrInst::DropReferenceHandler;
    if (unref) {
      std::memcpy(&obj, item->data, sizeof(obj));
    }
    OrvWorkMgr::FreeWork(item);
    if (unref) {
      OrvWorkMgrInst::DropReferenceHandler(obj);
    }
  }
}

// OrvQueueWorker

OrvErr OrvQueueWorker::Init() {
  std::memset(&stat_, 0, sizeof(stat_));
  SetStatName(kName);
  {
    OrvWorkMgrUse use;
    if (use.get() == nullptr || !use.get()->worker_stat_table()) {
      ORV_LOGE("Worker created while the work manager is not running.");
      return kOrvErrNotAvailable;
    }
    stat_table_ = use.get()->worker_stat_table();
  }
  return stat_table_->AddRow(&stat_, &stat_row_);
}

void OrvQueueWorker::Deinit() {
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  stat_table_ = nullptr;
}

void OrvQueueWorker::SetStatName(const char* name) {
  std::strncpy(stat_.name, name, sizeof(stat_.name) - 1);
  stat_.name[sizeof(stat_.name) - 1] = '\0';
}

void OrvQueueWorker::Link(OrvWork* item) {
  item->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = item;
  } else {
    head_ = item;
  }
  tail_ = item;
  idle_ = false;
}

void OrvQueueWorker::CountAppend(OrvWorkMgrInst* inst) {
  if (inst != nullptr) {
    OrvStatAdd<uint32_t>(inst->work_stat().enqueue_count, 1);
    OrvStatAdd<uint32_t>(inst->work_stat().pending_count, 1);
  }
  OrvStatMax(stat_.max_pending_count, OrvStatAddFetch<uint32_t>(stat_.pending_count, 1));
}

OrvErr OrvQueueWorker::EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) {
  item->enqueue_time = OrvGetCurrentTimeTicks();
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    Link(item);
  }
  CountAppend(inst);
  return kOrvErrNone;
}

OrvWork* OrvQueueWorker::UnlinkHead() {
  OrvWork* item = head_;
  if (item != nullptr) {
    head_ = item->next;
    if (head_ == nullptr) {
      tail_ = nullptr;
    }
  }
  return item;
}

OrvWork* OrvQueueWorker::Dequeue() {
  OrvWork* item;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    item = UnlinkHead();
  }
  if (item == nullptr) {
    return nullptr;
  }
  item->next = nullptr;
  CountTaken(1);
  return item;
}

OrvWork* OrvQueueWorker::DequeueOrIdle(OrvWork* done) {
  OrvWorkMgrUse use;
  OrvWorkMgrInst* inst = use.get();
  // Only a pool item of a running manager can go back inside the critical section below.
  if (done != nullptr && (inst == nullptr || done->from_heap != kOrvWorkFromPool)) {
    OrvWorkMgr::FreeWork(done);
    done = nullptr;
  }
  if (done != nullptr) {
    OrvWorkMgrInst::DestroyPoolItemData(done);
  }
  OrvWork* item;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    if (done != nullptr && inst->ReturnToPool(done)) {
      done = nullptr;
    }
    item = UnlinkHead();
    if (item == nullptr) {
      idle_ = true;
    }
  }
  if (done != nullptr) {
    // A pool item of another block: its work data is gone already.
    inst->ReleaseItem(done, kOrvWorkFromPool);
  }
  if (item == nullptr) {
    return nullptr;
  }
  item->next = nullptr;
  CountTaken(1, inst);
  return item;
}

void OrvQueueWorker::CountTaken(uint32_t count) {
  OrvWorkMgrUse use;
  CountTaken(count, use.get());
}

void OrvQueueWorker::CountTaken(uint32_t count, OrvWorkMgrInst* inst) {
  OrvStatSub<uint32_t>(stat_.pending_count, count);
  if (inst != nullptr) {
    OrvStatSub<uint32_t>(inst->work_stat().pending_count, count);
  }
}

bool OrvQueueWorker::ProcessHeadWorkItem() {
  OrvWork* item = Dequeue();
  if (item == nullptr) {
    return false;
  }
  RunItem(item);
  return true;
}

void OrvQueueWorker::RunItem(OrvWork* item) {
  if (OrvWork* done = RunItemKeep(item)) {
    OrvWorkMgr::FreeWork(done);
  }
}

OrvWork* OrvQueueWorker::RunItemKeep(OrvWork* item) {
  uint64_t start = OrvGetCurrentTimeTicks();
  uint64_t runtime_before = GetCurrentThreadRuntimeTicks();
  uint64_t wait = start - item->enqueue_time;
  // An owned item belongs to its handler from here on: it may be posted again before the
  // handler returns, so it is not touched afterwards.
  bool owned = item->from_heap == kOrvWorkOwned;
  void* arg = item->data;
  if (item->kind == kOrvWorkKindContext) {
    std::memcpy(&arg, item->data, sizeof(arg));
  }
  OrvExitLowPowerFor(item->handler, item->kind == kOrvWorkKindContext ? arg : nullptr);
  item->handler(arg);
  uint64_t end = OrvGetCurrentTimeTicks();
  uint64_t elapsed = end - start;
  OrvStatMax(stat_.max_time, elapsed);
  OrvStatAdd(stat_.total_time, elapsed);
  OrvStatAdd<uint64_t>(stat_.total_count, 1);
  if (runtime_before != 0) {
    uint64_t thread_time = GetCurrentThreadRuntimeTicks() - runtime_before;
    OrvStatMax(stat_.max_thread_time, thread_time);
    OrvStatAdd(stat_.total_thread_time, thread_time);
  }
  OrvStatMax(stat_.max_wait_time, wait);
  OrvStatAdd(stat_.total_wait_time, wait);
  return owned ? nullptr : item;
}

// OrvThreadWorker

OrvErr OrvThreadWorker::Init(const char* name, OrvHeapEnum heap) {
  OrvErr err = OrvQueueWorker::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  heap_ = heap;
  idle_event_ = OrvMakeReffed<OrvEvent>(heap);
  if (!idle_event_) {
    ORV_LOGE("Failed to create ORV worker idle event.");
    return kOrvErrNoMem;
  }
  err = sem_.Init(0);
  if (err != kOrvErrNone) {
    return err;
  }
  SetStatName(name != nullptr ? name : "OrvWorker");
  return kOrvErrNone;
}

OrvErr OrvThreadWorker::Start(const char* name, OrvThreadAttributes* attrs) {
  OrvThreadAttributes defaults;
  refcount::reffed_ptr<OrvThread> thread;
  OrvErr err = OrvThread::Create(Run, this, heap_, name, attrs != nullptr ? attrs : &defaults, &thread);
  if (err != kOrvErrNone) {
    Stop();
    return err;
  }
  thread->SetName(name != nullptr ? name : "OrvWorker");
  OrvLockGuard lock(thread_mutex_);
  thread_ = std::move(thread);
  return kOrvErrNone;
}

refcount::reffed_ptr<OrvThread> OrvThreadWorker::Thread() {
  OrvLockGuard lock(thread_mutex_);
  return thread_;
}

bool OrvThreadWorker::IsCurrentThread() const { return t_current_worker == this; }

uint64_t OrvThreadWorker::GetCurrentThreadRuntimeNs() {
  if (IsCurrentThread()) {
    return wake_thread_ != nullptr ? wake_thread_->GetCurrentThreadRuntimeNs() : 0;
  }
  refcount::reffed_ptr<OrvThread> thread = Thread();
  return thread ? thread->GetCurrentThreadRuntimeNs() : 0;
}

uint64_t OrvThreadWorker::GetCurrentThreadRuntimeTicks() {
  if (IsCurrentThread()) {
    return wake_thread_ != nullptr ? wake_thread_->GetCurrentThreadRuntimeTicks() : 0;
  }
  refcount::reffed_ptr<OrvThread> thread = Thread();
  return thread ? thread->GetCurrentThreadRuntimeTicks() : 0;
}

OrvErr OrvThreadWorker::RunAndWait(Fn fn, void* ctx) {
  if (IsCurrentThread()) {
    fn(ctx);
    return kOrvErrNone;
  }
  RunAndWaitState state(fn, ctx);
  OrvErr err = EnqueueClone<&RunAndWaitData::Run>(RunAndWaitData(&state));
  if (err != kOrvErrNone) {
    return err;
  }
  OrvLockGuard lock(state.mutex);
  while (!state.done) {
    state.cv.Wait(state.mutex);
  }
  return state.ran ? kOrvErrNone : kOrvErrNotAvailable;
}

bool OrvThreadWorker::TakesItems() const {
  // The flag alone may be missed by a post racing Stop; that item is queued and freed unrun at the
  // thread's end. After the end nothing is queued.
  return !closed_ && !stop_.load();
}

void OrvThreadWorker::Appended(OrvWorkMgrInst* inst) {
  CountAppend(inst);
  // The item is queued: a failed wake (logged by the semaphore) leaves it for the next one.
  (void)sem_.Post();
}

OrvErr OrvThreadWorker::EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) {
  item->enqueue_time = OrvGetCurrentTimeTicks();
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    if (!TakesItems()) {
      return kOrvErrNotAvailable;
    }
    Link(item);
  }
  Appended(inst);
  return kOrvErrNone;
}

bool OrvThreadWorker::PostFromPool(Fn fn, const void* src, unsigned long size, OrvWorkKind kind,
                                   OrvWorkMgrInst* inst, OrvErr* err) {
  uint64_t now = OrvGetCurrentTimeTicks();
  OrvWork* item;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    // A stopped worker refuses before an item is taken.
    if (!TakesItems()) {
      *err = kOrvErrNotAvailable;
      return true;
    }
    item = inst->PopPoolItem();
    if (item != nullptr) {
      Fill(item, fn, src, size, kind);
      item->enqueue_time = now;
      Link(item);
    }
  }
  if (item == nullptr) {
    inst->CountPoolFailure();
    *err = kOrvErrNoMem;
    return true;
  }
  Appended(inst);
  *err = kOrvErrNone;
  return true;
}

void OrvThreadWorker::Stop() {
  bool first = !stop_.exchange(true);
  refcount::reffed_ptr<OrvThread> thread = Thread();
  if (!thread) {
    if (first) {
      OrvWorker::Stop();
    }
    return;
  }
  if (first) {
    // A failed wake is logged by the semaphore; there is nothing else to try.
    (void)sem_.Post();
  }
  // Joining itself would never return: the loop sees the flag once the handler returns.
  if (IsCurrentThread()) {
    return;
  }
  OrvLockGuard lock(join_mutex_);
  if (!joined_) {
    thread->Join();
    joined_ = true;
  }
}

void OrvThreadWorker::Deinit() {
  Stop();
  ClearRemainingWork();
  idle_event_ = nullptr;
  event_type_ = nullptr;
  OrvQueueWorker::Deinit();
}

void OrvThreadWorker::Run(void* arg) {
  OrvThreadWorker* worker = static_cast<OrvThreadWorker*>(arg);
  t_current_worker = worker;
  // Set once by Start, which may still be storing it when the loop begins: looked up until found,
  // then kept for the life of the loop.
  refcount::reffed_ptr<OrvThread> thread;
  for (;;) {
    // A failed wait is logged by the semaphore; the loop goes on as after a wake.
    (void)worker->sem_.Wait();
    if (!thread) {
      thread = worker->Thread();
    }
    worker->wake_thread_ = thread.get();
    bool watchdog = thread && thread->EnableWatchdog();
    bool stop = false;
    // The item that ran last, released with the next take.
    OrvWork* done = nullptr;
    for (;;) {
      if (watchdog) {
        thread->TickleWatchdog();
      }
      if (worker->stop_.load()) {
        if (done != nullptr) {
          OrvWorkMgr::FreeWork(done);
        }
        stop = true;
        break;
      }
      // The whole queue is drained per wake; the worker turns idle in the critical section that
      // finds it empty.
      if (OrvWork* item = worker->DequeueOrIdle(done)) {
        done = worker->RunItemKeep(item);
        continue;
      }
      worker->event_type_->Dispatch(worker->idle_event_.get());
      break;
    }
    if (watchdog) {
      thread->DisableWatchdog();
    }
    worker->wake_thread_ = nullptr;
    if (stop) {
      break;
    }
  }
  // Dropped before the worker may go below.
  thread = nullptr;
  bool queued;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    queued = worker->head_ != nullptr;
    worker->closed_ = true;
  }
  if (queued) {
    ORV_LOGW("Worker stopped with queued work items.");
  }
  // Items left behind are freed unrun now, so nothing they hold waits for the last reference.
  worker->ClearRemainingWork();
  // The list's reference may be the last one: the worker is not touched after this.
  {
    OrvWorkMgrUse use;
    if (OrvWorkMgrInst* inst = use.get()) {
      inst->WorkerStopped(worker);
    }
  }
  t_current_worker = nullptr;
}

// OrvWorkerIdleWaiter

OrvErr OrvWorkerIdleWaiter::Wait(OrvWorker* worker) {
  OrvEventType* type = worker->event_type();
  if (type == nullptr) {
    return kOrvErrNotAvailable;
  }
  worker_.reset(worker);
  {
    OrvLockGuard lock(mutex_);
    notified_ = false;
  }
  OrvEventListener* listener = nullptr;
  OrvErr err = type->AddListener(WorkerEventHandler, this, &listener);
  if (err != kOrvErrNone) {
    worker_ = nullptr;
    return err;
  }
  if (!worker->IsIdle()) {
    OrvLockGuard lock(mutex_);
    while (!notified_) {
      cv_.Wait(mutex_);
    }
  }
  type->RemoveListener(listener);
  worker_ = nullptr;
  return kOrvErrNone;
}

void OrvWorkerIdleWaiter::WorkerEventHandler(void* ctx, OrvEvent* event) {
  OrvWorkerIdleWaiter* waiter = static_cast<OrvWorkerIdleWaiter*>(ctx);
  if (!waiter->worker_->IsIdle()) {
    return;
  }
  {
    OrvLockGuard lock(waiter->mutex_);
    waiter->notified_ = true;
  }
  waiter->cv_.NotifyOne();
}

void OrvWaitWorkerIdle(OrvWorker* worker) {
  if (worker == nullptr) {
    return;
  }
  OrvWorkerIdleWaiter waiter;
  if (waiter.Wait(worker) != kOrvErrNone) {
    while (!worker->IsIdle()) {
      OrvSleepNs(1'000'000);
    }
  }
}

}  // namespace orv
