// Statistics tables: named tables of fixed record layout whose rows point at records their owners
// keep updating in place. Nothing is copied or formatted until a reader snapshots a row.
//
// Removing a row or a table waits for a read of it in progress, and a read runs the row's load
// function: a component must not hold, while it removes a row or table, a lock that its load
// function takes (the removal would wait for a read that waits for the lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"

namespace orv {

class OrvString;
template <class T, OrvHeapEnum H>
class OrvVector;

enum OrvStatType : uint32_t {
  kOrvStatTypeU32 = 1,
  kOrvStatTypeI32 = 2,
  kOrvStatTypeU64 = 3,
  kOrvStatTypeI64 = 4,
  kOrvStatTypeString = 5,  // NUL-terminated characters in a fixed-size field
  kOrvStatTypeHex32 = 6,
  kOrvStatTypeHex64 = 7,
  kOrvStatTypeTicks = 8,      // u64 co-processor ticks
  kOrvStatTypeTimestamp = 9,  // OrvTimestamp
};

// What ResetRows writes into a column. Strings are never reset.
enum OrvStatResetType : uint32_t {
  kOrvStatResetKeep = 0,
  kOrvStatResetCounter = 1,  // to 0
  kOrvStatResetMax = 2,      // to the type's minimum
  kOrvStatResetMin = 3,      // to the type's maximum
};

struct OrvStatColDesc {
  OrvStatType type;
  uint64_t size;    // bytes of the field in the record
  uint64_t offset;  // byte offset of the field in the record
  const char* name;
  OrvStatResetType reset;
};

struct OrvStatRecDesc {
  const OrvStatColDesc* col_list;
  uint64_t col_count;
  uint64_t rec_size;
};

// The descriptor of column `field` of record type `rec`, named like the field.
#define ORV_STAT_COL(rec, type, field, reset) \
  ::orv::OrvStatColDesc { type, sizeof(rec::field), offsetof(rec, field), #field, reset }

// The descriptor of record type `Rec` whose columns are `col_list`, counted from the array.
template <class Rec, size_t kCount>
constexpr OrvStatRecDesc OrvStatRecDescOf(const OrvStatColDesc (&col_list)[kCount]) {
  return OrvStatRecDesc{col_list, kCount, sizeof(Rec)};
}

class OrvStatRow;
class OrvStatServer;
class OrvStatTable;

// Copies a row's record into `buf` (desc->rec_size bytes). `desc` is the layout of the table
// being read. Runs while the row is guaranteed to be in that table and its record alive.
using OrvStatLoadFn = OrvErr (*)(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf);

// Init, Deinit, InitServer and DeinitServer on the start-up thread; the table calls from any
// thread.
class OrvStatMgr {
 public:
  // The mutex and the table list live as long as the process, so Init has nothing to create; it
  // keeps the manager's place first in start-up. Deinit removes the statistics server.
  static OrvErr Init();
  static void Deinit();
  // Creates the statistics server and adds it to the server manager, replacing one added before.
  // kOrvErrNoMem without memory, or the server manager's error (the server is then dropped again).
  static OrvErr InitServer();
  // Removes and drops the statistics server; nothing without one.
  static void DeinitServer();

  // Guards the table list and every table's row list. Static lifetime, so tables and rows may
  // be added and removed at any time of the process. Never held while a load function runs.
  static constinit OrvMutex stat_mutex_;

  // Links a new table at the head of the list (newest first). Names are not checked for
  // uniqueness: a later table hides an earlier one of the same name from lookups by name.
  static OrvErr AddTable(const char* name, const OrvStatRecDesc* desc, refcount::reffed_ptr<OrvStatTable>* out)
      ORV_EXCLUDES(stat_mutex_);
  static void RemoveTable(OrvStatTable* table) ORV_EXCLUDES(stat_mutex_);
  // The newest table of that name; none: kOrvErrNotFound.
  static OrvErr FindTable(const char* name, refcount::reffed_ptr<OrvStatTable>* out) ORV_EXCLUDES(stat_mutex_);
  // Every table name, newest first.
  static OrvErr ListTables(OrvVector<OrvString, kOrvHeapMain>* names) ORV_EXCLUDES(stat_mutex_);
  // Applies the reset flags to the rows of the newest table of that name; none: kOrvErrNotFound.
  static OrvErr ResetTable(const char* name) ORV_EXCLUDES(stat_mutex_);

 private:
  static OrvStatTable* table_head_ ORV_GUARDED_BY(stat_mutex_);
  // Set and cleared by start-up and shutdown only.
  static refcount::reffed_ptr<OrvStatServer> stat_server_;
};

// Any thread.
class OrvStatRow : public OrvRefCounted, private OrvListLinks<OrvStatRow> {
 public:
  // The default load function: copies every column of `desc` with one whole access per numeric
  // field (never torn while the owner updates it) and a byte copy for strings.
  static OrvErr LoadAtomicData(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf);

  // Runs the load function into `buf` (table->desc()->rec_size bytes) while the row is still in
  // `table`; a row that has been removed, or belongs to another table, gives kOrvErrNotFound. Must
  // not be called from the row's own load function.
  OrvErr Load(const OrvStatTable* table, void* buf) ORV_EXCLUDES(load_mutex_);

  void* record() const { return record_; }

 private:
  friend class OrvStatTable;
  OrvStatRow(OrvStatTable* table, void* record, OrvStatLoadFn load, void* ctx)
      : table_(table), load_(load), ctx_(ctx), record_(record), load_table_(table) {}
  // Waits for a load in progress and refuses later ones; afterwards the owner may free the record.
  void EndLoads() ORV_EXCLUDES(load_mutex_);

  friend class OrvListLinks<OrvStatRow>;
  // The table whose list holds the row; null once removed.
  OrvStatTable* table_ ORV_GUARDED_BY(OrvStatMgr::stat_mutex_);
  const OrvStatLoadFn load_;
  void* const ctx_;
  void* const record_;
  // Held while a load runs. load_table_ names the table loads may read the row for, null from
  // the end of its removal on.
  OrvMutex load_mutex_;
  const OrvStatTable* load_table_ ORV_GUARDED_BY(load_mutex_);
};

// Any thread.
class OrvStatTable : public OrvRefCounted, private OrvListLinks<OrvStatTable> {
 public:
  // Unlinks and ends the loads of every row still in the table.
  ~OrvStatTable() override;

  const char* name() const { return name_; }
  const OrvStatRecDesc* desc() const { return desc_; }

  // Appends a row over `record` with LoadAtomicData. The record must stay alive until RemoveRow
  // of the row (or the table's destruction) has returned.
  OrvErr AddRow(void* record, refcount::reffed_ptr<OrvStatRow>* out) ORV_EXCLUDES(OrvStatMgr::stat_mutex_);
  OrvErr AddRow(void* record, OrvStatLoadFn load, void* ctx, refcount::reffed_ptr<OrvStatRow>* out)
      ORV_EXCLUDES(OrvStatMgr::stat_mutex_);
  // Unlinks the row from its table and waits for a load of it in progress; once it returns no
  // load of the row runs, so the owner may free the record. Removing twice is harmless. The
  // caller must not hold a lock the row's load function takes.
  void RemoveRow(OrvStatRow* row) ORV_EXCLUDES(OrvStatMgr::stat_mutex_);
  // The row at `index` in insertion order; past the end: kOrvErrNotFound.
  OrvErr GetRow(int index, refcount::reffed_ptr<OrvStatRow>* out) ORV_EXCLUDES(OrvStatMgr::stat_mutex_);
  uint32_t GetRowCount() ORV_EXCLUDES(OrvStatMgr::stat_mutex_);
  // Writes the reset values of the descriptor into every row's live record.
  void ResetRows() ORV_REQUIRES(OrvStatMgr::stat_mutex_);

 private:
  friend class OrvStatMgr;
  explicit OrvStatTable(const OrvStatRecDesc* desc) : desc_(desc) {}
  // Unlinks the row; the caller ends its loads and drops the list's reference afterwards.
  static void UnlinkRowLocked(OrvStatRow* row) ORV_REQUIRES(OrvStatMgr::stat_mutex_);

  friend class OrvListLinks<OrvStatTable>;
  char* name_ = nullptr;  // owned copy on heap 1, set before the table is linked
  const OrvStatRecDesc* const desc_;
  OrvStatRow* row_head_ ORV_GUARDED_BY(OrvStatMgr::stat_mutex_) = nullptr;
  OrvStatRow* row_tail_ ORV_GUARDED_BY(OrvStatMgr::stat_mutex_) = nullptr;
};

// A snapshot of one row, in a buffer of the table's record size on heap 1.
// Not locked: one thread at a time.
class OrvStatData {
 public:
  OrvStatData() = default;
  OrvStatData(const OrvStatData&) = delete;
  OrvStatData& operator=(const OrvStatData&) = delete;
  virtual ~OrvStatData();

  // Loads `row` of `table` with the row's own load function, using the table's layout.
  OrvErr CreateSnapshot(const OrvStatTable* table, OrvStatRow* row);

  const OrvStatRecDesc* desc() const { return desc_; }
  const void* buf() const { return buf_; }

 private:
  const OrvStatRecDesc* desc_ = nullptr;
  void* buf_ = nullptr;
};

// Formats the value at `offset` of `rec` (a field of `size` bytes) into `buf` (at most `buf_size`
// bytes, always terminated) and stores the length written through `len` when given. Errors: a field
// too small for its type kOrvErrTooSmall, a string without terminator in its field
// kOrvErrInvalidArg, an unknown type kOrvErrInvalidData, no output room kOrvErrInvalidArg.
OrvErr OrvStatGetValStr(const void* rec, size_t size, size_t offset, OrvStatType type, size_t buf_size,
                        bool convert_to_ns, char* buf, size_t* len);

}  // namespace orv
