/*
 * Allocates builder buffers with a small header in front that records where each block came from
 * and which manager instance counted it. Release reads that header to choose between pool and heap
 * and to decide whether to update the counters. Init builds the instance completely before
 * publishing it through the use gate, and Deinit retires it before taking it apart, so an
 * allocation sees either a complete instance or none.
 */
#include "msg/orv_flat_buffer_mgr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_stat_counter.h"

namespace orv {
namespace {

constexpr uint8_t kFromHeap = 0;
constexpr uint8_t kFromPool = 1;
constexpr size_t kGenerationOffset = 4;

// Starts at 1 because 0 marks a block that no instance counted.
std::atomic<uint32_t> g_next_generation{1};

uint32_t BlockGeneration(const uint8_t* block) {
  uint32_t generation;
  std::memcpy(&generation, block + kGenerationOffset, sizeof(generation));
  return generation;
}

}  // namespace

const OrvStatColDesc OrvFlatBufferMgr::kFlatBufferStatColList[] = {
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU32, alloc_count, kOrvStatResetKeep),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU32, max_alloc_count, kOrvStatResetMax),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU64, tot_alloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU64, tot_dealloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU64, tot_pool_alloc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU32, alloc_err_count, kOrvStatResetMax),
    ORV_STAT_COL(OrvFlatBufferStat, kOrvStatTypeU32, max_alloc_size, kOrvStatResetMax),
};
const OrvStatRecDesc OrvFlatBufferMgr::kFlatBufferStatRecDesc =
    OrvStatRecDescOf<OrvFlatBufferStat>(kFlatBufferStatColList);

OrvUseGate<OrvFlatBufferMgrInst> OrvFlatBufferMgr::inst_;

uint8_t* OrvFlatBufferAllocator::TryAllocate(size_t size) {
  // Holds the gate for the whole call, so the pool and counters used below stay in place even if
  // Deinit starts meanwhile.
  OrvUseGate<OrvFlatBufferMgrInst>::Use inst(&OrvFlatBufferMgr::inst_);
  uint8_t* block = nullptr;
  uint8_t from = kFromHeap;
  // The limit is the caller's size, without the header: 1024 still tries the pool, 1025 goes
  // straight to the heap. A pool that has no block to give also falls through to the heap.
  if (inst && inst->pool_ && size <= kOrvFlatBufferPoolUsable) {
    block = static_cast<uint8_t*>(inst->pool_->Alloc());
    from = block != nullptr ? kFromPool : kFromHeap;
  }
  if (block == nullptr) {
    block = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size + kHeaderSize));
  }
  if (inst) {
    OrvFlatBufferStat& stat = inst->stat_;
    if (block == nullptr) {
      OrvStatAdd(stat.alloc_err_count, 1u);
    } else {
      // fetch_add returns the value before the addition, so adding 1 gives the count this
      // allocation produced, and concurrent allocations each offer their own value to the maximum.
      uint32_t outstanding = std::atomic_ref<uint32_t>(stat.alloc_count).fetch_add(1, std::memory_order_relaxed) + 1;
      OrvStatMax(stat.max_alloc_count, outstanding);
      OrvStatAdd(stat.tot_alloc_count, uint64_t{1});
      if (from == kFromPool) {
        OrvStatAdd(stat.tot_pool_alloc_count, uint64_t{1});
      }
    }
    OrvStatMax(stat.max_alloc_size, static_cast<uint32_t>(size));
  }
  if (block == nullptr) {
    return nullptr;
  }
  // Written with or without a manager, since deallocate reads the header of every block it gets.
  block[0] = from;
  uint32_t generation = inst ? inst->generation_ : 0;
  std::memcpy(block + kGenerationOffset, &generation, sizeof(generation));
  return block + kHeaderSize;
}

uint8_t* OrvFlatBufferAllocator::allocate(size_t size) {
  uint8_t* p = TryAllocate(size);
  if (p == nullptr) {
    ORV_LOGE("Failed to allocate a FlatBuffer of %zu bytes.", size);
    std::abort();
  }
  return p;
}

void OrvFlatBufferAllocator::deallocate(uint8_t* p, size_t) {
  if (p == nullptr) {
    return;
  }
  uint8_t* block = p - kHeaderSize;
  // The generation is compared before the block is released, as its header may not be read
  // afterwards. A heap block counted by instance 1 and released under instance 2 leaves the
  // latter's alloc_count alone, which could otherwise wrap below 0.
  OrvUseGate<OrvFlatBufferMgrInst>::Use inst(&OrvFlatBufferMgr::inst_);
  // A block that another instance, or none, counted is not this instance's to uncount.
  bool counted = inst && BlockGeneration(block) == inst->generation_;
  // Pool blocks are heap blocks of the pool's heap: once the pool is gone they go to the heap.
  if (block[0] == kFromPool && inst && inst->pool_) {
    inst->pool_->Free(block);
  } else {
    OrvFree(block);
  }
  if (counted) {
    // Adding the largest 32-bit value subtracts one by wraparound: 5 + 4294967295 gives 4.
    OrvStatAdd(inst->stat_.alloc_count, static_cast<uint32_t>(-1));
    OrvStatAdd(inst->stat_.tot_dealloc_count, uint64_t{1});
  }
}

// Stops at the first failing step and leaves the finished ones in place; Init then calls
// InstDeinit to undo them.
OrvErr OrvFlatBufferMgrInst::InstInit() {
  stat_ = OrvFlatBufferStat{};
  if (OrvMemPoolMgr::inst_ == nullptr) {
    ORV_LOGE("ORV memory pool manager is not initialised.");
    return kOrvErrNotAvailable;
  }
  OrvErr err =
      OrvStatMgr::AddTable(OrvFlatBufferMgr::kFlatBufferStatName, &OrvFlatBufferMgr::kFlatBufferStatRecDesc, &table_);
  if (err == kOrvErrNone) {
    err = table_->AddRow(&stat_, &row_);
  }
  if (err == kOrvErrNone) {
    err = OrvMemPoolMgr::inst_->InstCreatePool(OrvFlatBufferMgr::kFlatBufferPoolName,
                                               kOrvFlatBufferPoolUsable + OrvFlatBufferAllocator::kHeaderSize,
                                               kOrvHeapMain, &pool_);
  }
  return err;
}

// Works backwards through InstInit. The row goes first because it is removed through table_, and
// both go before the instance is deleted because the row refers to its stat_. The null checks let
// this run after a partial InstInit.
void OrvFlatBufferMgrInst::InstDeinit() {
  pool_ = nullptr;
  if (row_) {
    table_->RemoveRow(row_.get());
    row_ = nullptr;
  }
  if (table_) {
    OrvStatMgr::RemoveTable(table_.get());
    table_ = nullptr;
  }
}

OrvErr OrvFlatBufferMgr::Init() {
  if (inst_.Peek() != nullptr) {
    return kOrvErrNone;
  }
  OrvFlatBufferMgrInst* inst = new (kOrvHeapMain) OrvFlatBufferMgrInst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create ORV FlatBuffer manager instance.");
    return kOrvErrNoMem;
  }
  OrvErr err = inst->InstInit();
  if (err != kOrvErrNone) {
    inst->InstDeinit();
    delete inst;
    return err;
  }
  uint32_t generation;
  // Skips 0 when the counter wraps: after 4294967295 the next instance gets 1.
  do {
    generation = g_next_generation.fetch_add(1, std::memory_order_relaxed);
  } while (generation == 0);
  // Set before Publish, because allocating threads read it without a lock as soon as they can see
  // the instance.
  inst->generation_ = generation;
  inst_.Publish(inst);
  return kOrvErrNone;
}

void OrvFlatBufferMgr::Deinit() {
  // Once retired, the instance is no longer found by new allocations, which use the heap
  // uncounted. A second call gets null and returns.
  OrvFlatBufferMgrInst* inst = inst_.Retire();
  if (inst == nullptr) {
    return;
  }
  inst->InstDeinit();
  delete inst;
}

}  // namespace orv
