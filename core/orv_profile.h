// Profiles: named operation counters published as rows of "profile_stat". On Android the
// profile manager creates no instance, so profiles there count without being published.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"

namespace orv {

// Init and Deinit on the start-up thread.
class OrvProfileMgrInstBase : public OrvBase {
 public:
  static constexpr char kProfileStatName[] = "profile_stat";
  static const OrvStatColDesc kProfileStatColList[];
  static const OrvStatRecDesc kProfileStatRecDesc;

  OrvProfileMgrInstBase() = default;
  virtual ~OrvProfileMgrInstBase() = default;
  // Prepares processor-level measurement; nothing to prepare on Android.
  virtual OrvErr InitCpu() { return kOrvErrNone; }

  // Adds "profile_stat", then runs InitCpu; on failure the table is removed again.
  OrvErr Init();
  void Deinit();

  // Empty until Init has added the table.
  const refcount::reffed_ptr<OrvStatTable>& table() const { return table_; }

 private:
  refcount::reffed_ptr<OrvStatTable> table_;
};

// Init and Deinit on the start-up thread.
class OrvProfileMgr {
 public:
  // Creates nothing on Android.
  static OrvErr Init() { return kOrvErrNone; }
  static void Deinit();

  static OrvProfileMgrInstBase* inst_;
};

struct OrvProfileRecord {
  char name[32];
  uint64_t op_count;
  // Measurements no column shows; the third u64 of each slot is a running minimum.
  uint64_t slots[4][4];
};

// CountOp from any thread; made and destroyed by its owner.
class OrvProfile : public OrvBase {
 public:
  // Publishes a row in the manager instance's "profile_stat" when there is one; without an
  // instance (as on Android) the profile has no row.
  explicit OrvProfile(const char* name);
  OrvProfile(const OrvProfile&) = delete;
  OrvProfile& operator=(const OrvProfile&) = delete;
  // Removes the row, so no reader reaches the destroyed record.
  virtual ~OrvProfile();

  void CountOp();

  static OrvErr LoadProfileStats(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf);

  // Empty when the profile is not published.
  const refcount::reffed_ptr<OrvStatRow>& row() const { return row_; }

 private:
  refcount::reffed_ptr<OrvStatRow> row_;
  // Kept so the row can be removed even after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> table_;
  OrvProfileRecord rec_;
};

}  // namespace orv
