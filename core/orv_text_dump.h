// Text dumps: free text a component writes on demand, published as a statistics table of the
// dump's name with one row and one 1024-byte string column. The callback runs each time the row
// is read.
//
// Unregistering waits for a read in progress, which runs the callback: a component must not hold,
// while it unregisters its dump, a lock that its callback takes (the two would wait for each
// other).
#pragma once

#include <cstddef>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Writes a NUL-terminated text of at most size - 1 characters into buf.
using OrvTextDumpFn = void (*)(void* ctx, char* buf, size_t size);

class OrvTextDumpMgrInst;

// Used by the text-dump manager only.
class OrvTextDumpEntry : public OrvBase, private OrvListLinks<OrvTextDumpEntry> {
 public:
  static constexpr size_t kTextSize = 1024;
  // The record of the entry's one-row table.
  struct Record {
    char dump_text[kTextSize];
  };

  virtual ~OrvTextDumpEntry() = default;

 private:
  friend class OrvTextDumpMgrInst;
  friend class OrvListLinks<OrvTextDumpEntry>;
  OrvTextDumpEntry(const char* name, OrvTextDumpFn fn, void* ctx) : name_(name), fn_(fn), ctx_(ctx) {}

  const char* const name_;  // the registering component's text, not copied
  // Held while the callback runs and while it is replaced, so a replaced or unregistered
  // callback is never running once the call that replaced it has returned.
  OrvMutex fn_mutex_;
  OrvTextDumpFn fn_ ORV_GUARDED_BY(fn_mutex_);
  void* ctx_ ORV_GUARDED_BY(fn_mutex_);
  refcount::reffed_ptr<OrvStatRow> row_;
  refcount::reffed_ptr<OrvStatTable> table_;
  Record text_ ORV_GUARDED_BY(fn_mutex_) = {};  // the row's live record
};

// Any thread; a callback runs on the thread that reads its row.
class OrvTextDumpMgrInst : public OrvBase {
 public:
  static const OrvStatColDesc kDumpStatColList[];
  static const OrvStatRecDesc kDumpStatRecDesc;

  OrvTextDumpMgrInst() = default;
  virtual ~OrvTextDumpMgrInst() = default;

  OrvErr Init() { return kOrvErrNone; }
  void Deinit() ORV_EXCLUDES(mutex_);

  // A name already registered gets the new callback and context; no second table is added.
  // `name` must stay valid until the dump is unregistered.
  OrvErr RegisterDumpCallback(const char* name, OrvTextDumpFn fn, void* ctx) ORV_EXCLUDES(mutex_);
  // Once these return, the removed callbacks are not running and are never called again.
  // A callback must not register or unregister dumps itself, and the caller must not hold a lock
  // the removed callback takes.
  void UnregisterDumpCallback(const char* name) ORV_EXCLUDES(mutex_);
  void UnregisterDumpCallback(OrvTextDumpFn fn) ORV_EXCLUDES(mutex_);

  OrvTextDumpEntry* FindListEntryLocked(const char* name) ORV_REQUIRES(mutex_);
  void RemoveDumpEntryLocked(OrvTextDumpEntry* entry) ORV_REQUIRES(mutex_);

  // The row's load function: runs the callback into the entry's text, then copies it.
  static OrvErr LoadDumpData(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf);

 private:
  OrvMutex mutex_;
  OrvTextDumpEntry* head_ ORV_GUARDED_BY(mutex_) = nullptr;  // newest first
};

// Init and Deinit on the start-up thread.
class OrvTextDumpMgr {
 public:
  static OrvErr Init();
  static void Deinit();

  static OrvTextDumpMgrInst* inst_;
};

}  // namespace orv
