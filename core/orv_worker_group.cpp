#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_worker.h"

namespace orv {

// The payload of the group's process-items item: the group and the worker the item was posted
// to. While the item is out it holds a reference on the group.
class OrvWorkerGroup::ScheduleData : public OrvWorkData {
 public:
  ScheduleData(OrvWorkerGroup* group, OrvWorker* target) : group_(group), target_(target) {}
  // The item is posted by the group only, never cloned.
  void Clone(OrvWorkData* dst) const override { new (dst) ScheduleData(group_, target_); }
  // Gone before the group hears of it: the group may post the item again, or be freed.
  void Discard() override {
    OrvWorkerGroup* group = group_;
    OrvWorker* target = target_;
    this->~ScheduleData();
    group->ScheduleDiscarded(target);
  }

  OrvWorkerGroup* group_;
  OrvWorker* target_;
};

OrvWorkerGroup::~OrvWorkerGroup() = default;

OrvErr OrvWorkerGroup::Init(const char* name) {
  OrvErr err = OrvQueueWorker::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  SetStatName(name != nullptr ? name : kName);
  return kOrvErrNone;
}

void OrvWorkerGroup::Deinit() {
  ClearRemainingWork();
  Member* members;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    members = members_;
    members_ = nullptr;
  }
  while (members != nullptr) {
    Member* next = members->next;
    delete members;
    members = next;
  }
  OrvQueueWorker::Deinit();
}

OrvErr OrvWorkerGroup::AddWorker(OrvWorker* worker, refcount::reffed_ptr<OrvWorkerProxy>* out) {
  OrvHeapEnum heap = GetOrvHeap(this);
  Member* member = new (heap) Member();
  OrvWorkerProxy* proxy = member != nullptr ? new (heap) OrvWorkerProxy(this, worker) : nullptr;
  if (proxy == nullptr) {
    delete member;
    ORV_LOGE("Failed to create a ORV worker proxy.");
    return kOrvErrNoMem;
  }
  member->worker.reset(worker);
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    member->next = members_;
    members_ = member;
  }
  out->reset(proxy, refcount::kAdoptRef);
  return kOrvErrNone;
}

OrvErr OrvWorkerGroup::EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) {
  if (item->worker == nullptr || item->worker == this) {
    ORV_LOGE("Work posted to a worker group without a proxy.");
    return kOrvErrInvalidArg;
  }
  // A worker that stops after this look drops the item with the others queued for it.
  if (item->worker->StopRequested()) {
    return kOrvErrNotAvailable;
  }
  item->enqueue_time = OrvGetCurrentTimeTicks();
  OrvWorker* target = nullptr;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    Link(item);
    // Appending and claiming the schedule under one lock: whoever finds the group unscheduled
    // schedules it, and the running process-items item sees every item appended before it looks.
    if (!scheduled_) {
      scheduled_ = true;
      target = head_->worker;
    }
  }
  CountAppend(inst);
  if (target != nullptr) {
    AddRef();
    PostSchedule(target);
  }
  return kOrvErrNone;
}

OrvErr OrvWorkerGroup::Enqueue(OrvWork* item, OrvWorkerProxy* proxy) {
  if (proxy->group() != this) {
    ORV_LOGE("Work posted through a proxy of another worker group.");
    return kOrvErrInvalidArg;
  }
  item->worker = proxy->worker();
  return Enqueue(item);
}

void OrvWorkerGroup::ProcessHeadWorkItemOnWorker() {
  OrvWorker* target = nullptr;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    if (!scheduled_ && head_ != nullptr) {
      scheduled_ = true;
      target = head_->worker;
    }
  }
  if (target != nullptr) {
    AddRef();
    PostSchedule(target);
  }
}

void OrvWorkerGroup::PostSchedule(OrvWorker* target) {
  static_assert(sizeof(ScheduleData) <= kOrvWorkDataSize);
  new (schedule_item_.data) ScheduleData(this, target);
  target->EnqueueOwned(&schedule_item_, ProcessWorkItemsWorkHandler);
}

void OrvWorkerGroup::ScheduleDiscarded(OrvWorker* target) {
  OrvWork* dropped = nullptr;
  uint32_t count = 0;
  OrvWorker* next = nullptr;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    OrvWork* kept_tail = nullptr;
    for (OrvWork** link = &head_; *link != nullptr;) {
      OrvWork* item = *link;
      if (item->worker == target) {
        *link = item->next;
        item->next = dropped;
        dropped = item;
        ++count;
      } else {
        kept_tail = item;
        link = &item->next;
      }
    }
    tail_ = kept_tail;
    if (head_ != nullptr) {
      next = head_->worker;
    } else {
      scheduled_ = false;
    }
  }
  if (count > 0) {
    CountTaken(count);
    ORV_LOGW("Worker group dropped %d work items of a stopped worker.", static_cast<int>(count));
  }
  while (dropped != nullptr) {
    OrvWork* item = dropped;
    dropped = item->next;
    item->next = nullptr;
    OrvWorkMgr::FreeWork(item);
  }
  if (next != nullptr) {
    // Still scheduled: the item, and the reference it holds, go on to the next item's worker.
    PostSchedule(next);
    return;
  }
  Release();
}

void OrvWorkerGroup::ProcessWorkItemsWorkHandler(void* data) {
  ScheduleData* schedule = static_cast<ScheduleData*>(data);
  OrvWorkerGroup* group = schedule->group_;
  bool run;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    run = group->head_ != nullptr && group->head_->worker == schedule->target_;
  }
  // Only items are dequeued here, one process-items item at a time, so the head is the item
  // this post was made for. It counts as running from the look above, in which it was queued,
  // until the look below, so the group never seems idle in between.
  if (run) {
    {
      OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
      group->running_for_ = schedule->target_;
    }
    group->ProcessHeadWorkItem();
  }
  OrvWorker* next = nullptr;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    group->running_for_ = nullptr;
    if (group->head_ != nullptr) {
      next = group->head_->worker;
    } else {
      // From here another poster may claim the item: it is not read again.
      group->scheduled_ = false;
    }
  }
  if (next != nullptr) {
    // Still scheduled: pass the item, and the reference it holds, on to the next item's worker.
    group->PostSchedule(next);
    return;
  }
  group->Release();
}

bool OrvWorkerGroup::IsIdle() {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  return head_ == nullptr && running_for_ == nullptr;
}

bool OrvWorkerGroup::IsIdleFor(const OrvWorker* worker) {
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  if (running_for_ == worker) {
    return false;
  }
  for (const OrvWork* item = head_; item != nullptr; item = item->next) {
    if (item->worker == worker) {
      return false;
    }
  }
  return true;
}

OrvWorkerProxy::OrvWorkerProxy(OrvWorkerGroup* group, OrvWorker* worker) : group_(group), worker_(worker) {}

OrvErr OrvWorkerProxy::EnqueueItem(OrvWork* item, OrvWorkMgrInst* inst) {
  item->worker = worker_.get();
  return group_->EnqueueItem(item, inst);
}

}  // namespace orv
