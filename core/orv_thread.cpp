/*
 * Tracks live threads on a list, each with a statistics row bound to the record inside the thread
 * object. AddThread takes a reference for the list; RemoveThread gives it back at once or moves it
 * to a second, release list. DropReleased empties that second list whenever a thread is added or
 * removed, and on Cleanup and Deinit. One mutex guards both lists and the table, and it is not
 * held while rows are added or removed or list references released.
 */
#include "core/orv_thread.h"

#include <cstddef>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_platform_thread.h"

namespace orv {

constinit OrvMutex OrvThreadMgr::mutex_;
OrvThread* OrvThreadMgr::thread_list_head_ = nullptr;
OrvThread* OrvThreadMgr::release_thread_list_head_ = nullptr;
constinit refcount::reffed_ptr<OrvStatTable> OrvThreadMgr::thread_stat_table_;

const OrvStatColDesc OrvThreadMgr::kThreadStatColList[] = {
    ORV_STAT_COL(OrvThreadStatRecord, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvThreadStatRecord, kOrvStatTypeHex64, stack_base, kOrvStatResetKeep),
    ORV_STAT_COL(OrvThreadStatRecord, kOrvStatTypeHex32, stack_size, kOrvStatResetKeep),
    ORV_STAT_COL(OrvThreadStatRecord, kOrvStatTypeI64, priority, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvThreadMgr::kThreadStatRecDesc = OrvStatRecDescOf<OrvThreadStatRecord>(kThreadStatColList);

OrvThread::~OrvThread() = default;

OrvErr OrvThread::Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, refcount::reffed_ptr<OrvThread>* out) {
  OrvThreadAttributes attrs;
  return Create(fn, arg, heap, name, &attrs, out);
}

void OrvThread::SetName(const char* name) {
  OrvLockGuard lock(OrvThreadMgr::mutex_);
  // A 40-character name keeps its first 31 characters; strncpy then writes no terminator, so the
  // next line supplies it.
  std::strncpy(record_.name, name != nullptr ? name : "", sizeof(record_.name) - 1);
  record_.name[sizeof(record_.name) - 1] = '\0';
}

OrvErr OrvThreadMgr::Init() {
  refcount::reffed_ptr<OrvStatTable> table;
  OrvErr err = OrvStatMgr::AddTable(kThreadStatName, &kThreadStatRecDesc, &table);
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  {
    OrvLockGuard lock(mutex_);
    thread_stat_table_ = table;
  }
  err = OrvPlatformThreadMgr::Init();
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvThreadMgr::Deinit() {
  DropReleased();
  OrvPlatformThreadMgr::Deinit();
  refcount::reffed_ptr<OrvStatTable> table;
  {
    OrvLockGuard lock(mutex_);
    // Once the shared pointer is empty, AddTaskStatRow answers kOrvErrNotAvailable; the local
    // reference keeps the table alive for RemoveTable.
    table = std::move(thread_stat_table_);
  }
  if (table) {
    OrvStatMgr::RemoveTable(table.get());
  }
}

void OrvThreadMgr::Cleanup() { DropReleased(); }

void OrvThreadMgr::DropReleased() {
  // One thread per round, so that Release, which may destroy the thread, runs without the mutex.
  for (;;) {
    OrvThread* t;
    {
      OrvLockGuard lock(mutex_);
      t = release_thread_list_head_;
      if (t == nullptr) {
        return;
      }
      release_thread_list_head_ = t->next_;
      t->next_ = nullptr;
    }
    t->Release();
  }
}

OrvErr OrvThreadMgr::AddTaskStatRow(OrvThread* thread) {
  refcount::reffed_ptr<OrvStatTable> table;
  {
    OrvLockGuard lock(mutex_);
    // The copied reference keeps the table alive if Deinit takes the shared one before AddRow
    // runs.
    table = thread_stat_table_;
  }
  if (!table) {
    ORV_LOGE("Thread manager is not initialized.");
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvStatRow> row;
  OrvErr err = table->AddRow(&thread->record_, &row);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvLockGuard lock(mutex_);
  thread->row_ = std::move(row);
  return kOrvErrNone;
}

OrvErr OrvThreadMgr::AddThread(OrvThread* thread) {
  DropReleased();
  // Wipes any name set earlier, so SetName must come after this.
  std::memset(&thread->record_, 0, sizeof(thread->record_));
  OrvErr err = AddTaskStatRow(thread);
  if (err != kOrvErrNone) {
    return err;
  }
  // Taken only once the row exists, so a failure above leaves no reference to undo.
  thread->AddRef();
  OrvLockGuard lock(mutex_);
  thread->LinkAtHead(&thread_list_head_);
  return kOrvErrNone;
}

OrvErr OrvThreadMgr::RemoveThread(OrvThread* thread, bool park) {
  DropReleased();
  bool listed;
  refcount::reffed_ptr<OrvStatTable> table;
  refcount::reffed_ptr<OrvStatRow> row;
  {
    OrvLockGuard lock(mutex_);
    listed = thread->linked();
    if (listed) {
      thread->Unlink(&thread_list_head_);
    }
    table = thread_stat_table_;
    row = std::move(thread->row_);
  }
  // Without the table the row was already unlinked when the table went.
  if (row && table) {
    table->RemoveRow(row.get());
  }
  // The row refers to the record inside the thread, so it goes before the Release below can
  // destroy that thread.
  row = nullptr;
  if (listed) {
    if (park) {
      // The list's reference moves along with the thread. DropReleased already ran at the top, so
      // this call does not itself drop the thread it parks.
      OrvLockGuard lock(mutex_);
      thread->next_ = release_thread_list_head_;
      release_thread_list_head_ = thread;
    } else {
      thread->Release();
    }
  }
  return table ? kOrvErrNone : kOrvErrNotAvailable;
}

}  // namespace orv
