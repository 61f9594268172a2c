#include "core/orv_profile.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/orv_mgr_inst.h"
#include "core/orv_stat_counter.h"

namespace orv {

OrvProfileMgrInstBase* OrvProfileMgr::inst_ = nullptr;

const OrvStatColDesc OrvProfileMgrInstBase::kProfileStatColList[] = {
    ORV_STAT_COL(OrvProfileRecord, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvProfileRecord, kOrvStatTypeU64, op_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvProfileMgrInstBase::kProfileStatRecDesc =
    OrvStatRecDescOf<OrvProfileRecord>(kProfileStatColList);

static_assert(sizeof(OrvProfileRecord) == 168);

OrvErr OrvProfileMgrInstBase::Init() {
  OrvErr err = OrvStatMgr::AddTable(kProfileStatName, &kProfileStatRecDesc, &table_);
  if (err == kOrvErrNone) {
    err = InitCpu();
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

void OrvProfileMgrInstBase::Deinit() {
  if (table_) {
    OrvStatMgr::RemoveTable(table_.get());
    table_ = nullptr;
  }
}

void OrvProfileMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvProfile::OrvProfile(const char* name) {
  std::memset(&rec_, 0, sizeof(rec_));
  std::snprintf(rec_.name, sizeof(rec_.name), "%s", name != nullptr ? name : "");
  for (auto& slot : rec_.slots) {
    OrvStatStore(slot[2], uint64_t{std::numeric_limits<uint64_t>::max()});
  }
  if (OrvProfileMgr::inst_ == nullptr || !OrvProfileMgr::inst_->table()) {
    return;
  }
  table_ = OrvProfileMgr::inst_->table();
  if (table_->AddRow(&rec_, LoadProfileStats, nullptr, &row_) != kOrvErrNone) {
    table_ = nullptr;
  }
}

OrvProfile::~OrvProfile() {
  if (row_) {
    table_->RemoveRow(row_.get());
  }
}

void OrvProfile::CountOp() { OrvStatAdd(rec_.op_count, uint64_t{1}); }

OrvErr OrvProfile::LoadProfileStats(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf) {
  return OrvStatRow::LoadAtomicData(row, desc, ctx, buf);
}

}  // namespace orv
