// The allocator behind every flatbuffer builder and the manager that owns its "FlatBuffer" pool
// and its "flat_buffer_stat" row.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mem_pool.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_use_gate.h"

namespace orv {

// Bytes of a "FlatBuffer" pool block a caller can use; the block has 8 more for the header.
constexpr size_t kOrvFlatBufferPoolUsable = 1024;

// Serves builder buffers from the "FlatBuffer" pool and falls back to heap 1. Each block starts
// with an 8-byte header (byte 0: 1 pool, 0 heap; bytes 4-7: the generation of the manager
// instance that counted it, 0 for none); the caller gets the address past it, which keeps the
// block's 8-byte alignment. Only the instance that counted a block counts its release.
// Any thread.
class OrvFlatBufferAllocator : public flatbuffers::Allocator {
 public:
  static constexpr size_t kHeaderSize = 8;

  // Null when neither the pool nor the heap has memory; counted in "flat_buffer_stat".
  uint8_t* TryAllocate(size_t size);

  // What the builders call. A FlatBufferBuilder has no way to fail and writes through whatever
  // it is given, so running out of memory here stops the process with a log line instead of
  // letting the builder write through a null pointer.
  uint8_t* allocate(size_t size) override;
  // The size is not needed: the header says where the block came from.
  void deallocate(uint8_t* p, size_t size) override;
};

// Record of the single "flat_buffer_stat" row, updated in place with relaxed atomics.
struct OrvFlatBufferStat {
  uint32_t alloc_count;  // outstanding now
  uint32_t max_alloc_count;
  uint64_t tot_alloc_count;  // successful
  uint64_t tot_dealloc_count;
  uint64_t tot_pool_alloc_count;  // successful, from the pool
  uint32_t alloc_err_count;
  uint32_t max_alloc_size;  // failed requests included
};

// Made and dropped by OrvFlatBufferMgr only.
class OrvFlatBufferMgrInst : public OrvBase {
 public:
  virtual ~OrvFlatBufferMgrInst() = default;

 private:
  friend class OrvFlatBufferMgr;
  friend class OrvFlatBufferAllocator;

  // Clears the counters, publishes the row and creates the pool.
  OrvErr InstInit();
  // Undoes whichever steps of InstInit were done.
  void InstDeinit();

  refcount::reffed_ptr<OrvStatTable> table_;
  refcount::reffed_ptr<OrvStatRow> row_;
  OrvFlatBufferStat stat_{};
  refcount::reffed_ptr<OrvMemPool> pool_;
  // Unique among the instances of the process, never 0.
  uint32_t generation_ = 0;
};

// Initialised right after the memory-pool manager and before anything builds a message. Builders
// used while no manager exists (before Init, after Deinit) take their buffers from the heap,
// uncounted; a pool block that outlives the manager goes back to the heap.
// Init and Deinit on the start-up thread; builders use the allocator from any thread.
class OrvFlatBufferMgr {
 public:
  static constexpr char kFlatBufferStatName[] = "flat_buffer_stat";
  static const OrvStatColDesc kFlatBufferStatColList[];
  static const OrvStatRecDesc kFlatBufferStatRecDesc;
  static constexpr char kFlatBufferPoolName[] = "FlatBuffer";

  // kOrvErrNoMem without memory for the instance; the code of the failing step otherwise. Needs the
  // memory-pool manager (kOrvErrNotAvailable without it).
  static OrvErr Init();
  // Safe without a successful Init, and twice.
  static void Deinit();

  // Read by every allocation on any thread; Deinit waits for the running ones before it deletes
  // the instance.
  static OrvUseGate<OrvFlatBufferMgrInst> inst_;
};

}  // namespace orv
