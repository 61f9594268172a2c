// OS threads of the framework and the thread manager's list of live threads, each with a
// "thread_stat" row.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Handed to thread creation; the Android platform ignores them.
struct OrvThreadAttributes {
  uint32_t priority = 0;
  uint32_t policy = 0;
};

struct OrvThreadStatRecord {
  char name[32];
  uint64_t stack_base;
  uint32_t stack_size;
  int64_t priority;
};
static_assert(sizeof(OrvThreadStatRecord) == 56);

// Any thread; Join at most once.
class OrvThread : public OrvRefCounted, private OrvListLinks<OrvThread> {
 public:
  using Fn = void (*)(void*);

  static OrvErr Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, refcount::reffed_ptr<OrvThread>* out);
  // The platform's thread creation. The thread is listed before it starts, so an entry function
  // that returns at once still unlists it.
  static OrvErr Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, OrvThreadAttributes* attrs,
                       refcount::reffed_ptr<OrvThread>* out);

  ~OrvThread() override;
  // Waits for the thread to end; the system's error number (0 on success). At most one caller.
  virtual int Join() = 0;
  virtual bool EnableWatchdog() { return false; }
  virtual void DisableWatchdog() {}
  virtual void TickleWatchdog() {}
  virtual uint64_t GetCurrentThreadRuntimeNs() { return 0; }
  virtual uint64_t GetCurrentThreadRuntimeTicks() { return 0; }

  // The "thread_stat" name: at most 31 characters.
  void SetName(const char* name);
  const OrvThreadStatRecord& record() const { return record_; }

 protected:
  OrvThread() = default;

 private:
  friend class OrvThreadMgr;
  friend class OrvPlatformThreadMgr;
  friend class OrvListLinks<OrvThread>;
  // Row, record and links are guarded by OrvThreadMgr::mutex_ while listed.
  refcount::reffed_ptr<OrvStatRow> row_;
  OrvThreadStatRecord record_{};
};

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvThreadMgr {
 public:
  static constexpr char kThreadStatName[] = "thread_stat";
  static const OrvStatColDesc kThreadStatColList[];
  static const OrvStatRecDesc kThreadStatRecDesc;

  static OrvErr Init() ORV_EXCLUDES(mutex_);
  // Threads still on the live list stay there; they unlist themselves when they end.
  static void Deinit() ORV_EXCLUDES(mutex_);
  // Drops the list references of parked threads.
  static void Cleanup() ORV_EXCLUDES(mutex_);
  // kOrvErrNotAvailable when the thread manager is not up.
  static OrvErr AddThread(OrvThread* thread) ORV_EXCLUDES(mutex_);
  // Unlists the thread and removes its row; with `park` its list reference is dropped later. After
  // the thread manager is gone the thread is still unlisted and kOrvErrNotAvailable is returned.
  static OrvErr RemoveThread(OrvThread* thread, bool park) ORV_EXCLUDES(mutex_);
  static OrvErr AddTaskStatRow(OrvThread* thread) ORV_EXCLUDES(mutex_);

  // Guards both lists and the table. Lives as long as the process, so threads that end after
  // Deinit still unlist themselves safely.
  static constinit OrvMutex mutex_;
  static OrvThread* thread_list_head_ ORV_GUARDED_BY(mutex_);
  static OrvThread* release_thread_list_head_ ORV_GUARDED_BY(mutex_);
  static constinit refcount::reffed_ptr<OrvStatTable> thread_stat_table_ ORV_GUARDED_BY(mutex_);

 private:
  static void DropReleased() ORV_EXCLUDES(mutex_);
};

}  // namespace orv
