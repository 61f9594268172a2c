#include "core/orv_mem_pool.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_stat_counter.h"

namespace orv {

const OrvStatColDesc kMemStatColList[] = {
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeString, heap_name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeU64, acc_alloc_byte_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeU64, alloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeU64, dealloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeU64, alloc_err_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeHex64, base, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeHex64, size, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemStat, kOrvStatTypeHex64, usage, kOrvStatResetCounter),
};
const OrvStatRecDesc kMemStatRecDesc = OrvStatRecDescOf<OrvMemStat>(kMemStatColList);

OrvMemStat g_mem_stat_list[3] = {{""}, {"Main"}, {"Low Power"}};

const OrvStatColDesc OrvMemPoolMgr::kMemPoolStatColList[] = {
    ORV_STAT_COL(OrvMemPoolStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemPoolStat, kOrvStatTypeU32, block_size, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemPoolStat, kOrvStatTypeU32, block_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMemPoolStat, kOrvStatTypeU64, alloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMemPoolStat, kOrvStatTypeU64, alloc_err_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvMemPoolMgr::kMemPoolStatRecDesc = OrvStatRecDescOf<OrvMemPoolStat>(kMemPoolStatColList);

static_assert(sizeof(OrvMemPoolStat) == 56);

OrvMemPoolMgr* OrvMemPoolMgr::inst_ = nullptr;

OrvErr OrvMemPool::Init(const char* name, unsigned long size, OrvHeapEnum heap, OrvStatTable* table) {
  block_size_ = size > 8 ? size : 8;
  heap_ = heap;
  std::memset(&stat_, 0, sizeof(stat_));
  std::snprintf(stat_.name, sizeof(stat_.name), "%s", name);
  stat_.block_size = static_cast<uint32_t>(block_size_);
  table_.reset(table);
  OrvErr err = table_->AddRow(&stat_, &row_);
  if (err != kOrvErrNone) {
    table_ = nullptr;
  }
  return err;
}

void* OrvMemPool::Alloc() {
  void* block;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    block = free_head_;
    if (block != nullptr) {
      std::memcpy(&free_head_, block, sizeof(void*));
    }
  }
  if (block == nullptr) {
    block = OrvAlloc(heap_, block_size_);
    if (block == nullptr) {
      OrvStatAdd(stat_.alloc_err_count, decltype(stat_.alloc_err_count){1});
      return nullptr;
    }
    OrvStatAdd(stat_.block_count, decltype(stat_.block_count){1});
  }
  OrvStatAdd(stat_.alloc_count, decltype(stat_.alloc_count){1});
  return block;
}

void OrvMemPool::Free(void* block) {
  if (block == nullptr) {
    return;
  }
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  std::memcpy(block, &free_head_, sizeof(void*));
  free_head_ = block;
}

void OrvMemPool::Deinit() {
  void* block;
  {
    OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
    block = free_head_;
    free_head_ = nullptr;
  }
  while (block != nullptr) {
    void* next;
    std::memcpy(&next, block, sizeof(void*));
    OrvFree(block);
    block = next;
  }
  if (row_) {
    table_->RemoveRow(row_.get());
    row_ = nullptr;
  }
  table_ = nullptr;
}

OrvErr OrvMemPoolMgr::Init() {
  return OrvStartMgrInst<OrvMemPoolMgr, &OrvMemPoolMgr::InstInit, &OrvMemPoolMgr::InstDeinit>(
      kOrvHeapMain, "ORV memory pool manager", &inst_);
}

void OrvMemPoolMgr::Deinit() { OrvStopMgrInst<OrvMemPoolMgr, &OrvMemPoolMgr::InstDeinit>(&inst_); }

OrvErr OrvMemPoolMgr::InstInit() {
  OrvErr err = OrvStatMgr::AddTable(kMemPoolStatName, &kMemPoolStatRecDesc, &table_);
  if (err != kOrvErrNone) {
    InstDeinit();
  }
  return err;
}

void OrvMemPoolMgr::InstDeinit() {
  if (table_) {
    OrvStatMgr::RemoveTable(table_.get());
    table_ = nullptr;
  }
}

OrvErr OrvMemPoolMgr::InstCreatePool(const char* name, unsigned long size, OrvHeapEnum heap,
                                     refcount::reffed_ptr<OrvMemPool>* pool) {
  if (name == nullptr || pool == nullptr) {
    ORV_LOGE("Invalid ORV memory pool name or output.");
    return kOrvErrInvalidArg;
  }
  if (!table_) {
    ORV_LOGE("ORV memory pool manager has no statistics table.");
    return kOrvErrNotAvailable;
  }
  OrvMemPool* created = new (heap) OrvMemPool();
  if (created == nullptr) {
    ORV_LOGE("Failed to create a ORV memory pool.");
    return kOrvErrNoMem;
  }
  refcount::reffed_ptr<OrvMemPool> ref(created, refcount::kAdoptRef);
  OrvErr err = created->Init(name, size, heap, table_.get());
  if (err != kOrvErrNone) {
    return err;
  }
  *pool = std::move(ref);
  return kOrvErrNone;
}

}  // namespace orv
