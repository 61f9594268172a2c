// Heap statistics records and memory pools: named caches of fixed-size blocks, each published
// as a row of "mem_pool_stat".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_platform_thread.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// One heap's statistics, a row of "mem_stat". On Android nothing updates them: allocation goes
// straight to the process heap, so only the names are set.
struct OrvMemStat {
  char heap_name[32];
  uint64_t acc_alloc_byte_count = 0;
  uint64_t alloc_count = 0;
  uint64_t dealloc_count = 0;
  uint64_t alloc_err_count = 0;
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t usage = 0;
};

constexpr char kMemStatName[] = "mem_stat";
extern const OrvStatColDesc kMemStatColList[];
extern const OrvStatRecDesc kMemStatRecDesc;
// Indexed by heap number; record 0 is nameless.
extern OrvMemStat g_mem_stat_list[3];

struct OrvMemPoolStat {
  char name[32];  // truncated to 31 characters
  uint32_t block_size;
  uint32_t block_count;  // blocks taken from the heap so far
  uint64_t alloc_count;
  uint64_t alloc_err_count;
};

class OrvMemPoolMgr;

// Grows to the largest number of blocks in use at one time and keeps them until it goes.
// Alloc and Free from any thread; pools are made by the pool manager.
class OrvMemPool : public OrvRefCounted {
 public:
  // Drops the statistics row.
  ~OrvMemPool() override = default;
  // Returns the free blocks to the heap and removes the statistics row. Blocks still handed out
  // are not the pool's to free.
  void Deinit() override;

  // Any thread. Null when the heap has no block left.
  void* Alloc();
  // Any thread. The block must come from this pool's Alloc; null is ignored.
  void Free(void* block);

  uint64_t block_size() const { return block_size_; }
  OrvHeapEnum heap() const { return heap_; }

 private:
  friend class OrvMemPoolMgr;
  OrvMemPool() = default;
  OrvErr Init(const char* name, unsigned long size, OrvHeapEnum heap, OrvStatTable* table);

  uint64_t block_size_ = 8;
  OrvHeapEnum heap_ = kOrvHeapMain;
  // Linked through the first 8 bytes of each free block.
  void* free_head_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = nullptr;
  refcount::reffed_ptr<OrvStatRow> row_;
  // Kept so the row can be removed even after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> table_;
  OrvMemPoolStat stat_{};
};

// Init and Deinit on the start-up thread; pools are created from any thread while it runs.
class OrvMemPoolMgr : public OrvBase {
 public:
  static constexpr char kMemPoolStatName[] = "mem_pool_stat";
  static const OrvStatColDesc kMemPoolStatColList[];
  static const OrvStatRecDesc kMemPoolStatRecDesc;

  static OrvMemPoolMgr* inst_;

  // Creates the instance and its "mem_pool_stat" table.
  static OrvErr Init();
  static void Deinit();

  virtual ~OrvMemPoolMgr() = default;
  OrvErr InstInit();
  void InstDeinit();
  // A pool of blocks of max(size, 8) bytes from `heap`, stored in `pool` (releasing what it held).
  OrvErr InstCreatePool(const char* name, unsigned long size, OrvHeapEnum heap, refcount::reffed_ptr<OrvMemPool>* pool);

 private:
  friend class OrvMgrInstAccess;
  OrvMemPoolMgr() = default;
  refcount::reffed_ptr<OrvStatTable> table_;
};

}  // namespace orv
