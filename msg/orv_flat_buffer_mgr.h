// The allocator behind every flatbuffer builder and the manager that owns its pool and its
// "flat_buffer_stat" row.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

// Serves builder buffers from the "FlatBuffer" pool and falls back to heap 1. Each block starts
// with an 8-byte header (byte 0: 1 pool, 0 heap); the caller gets the address past it, which
// keeps the block's 8-byte alignment.
class OrvFlatBufferAllocator : public flatbuffers::Allocator {
 public:
  static constexpr size_t kHeaderSize = 8;

  // Null when neither the pool nor the heap has memory; counted in "flat_buffer_stat".
  uint8_t* TryAllocate(size_t size);

  // What the builders call. A FlatBufferBuilder has no way to fail and writes through whatever
  // it is given, so running out of memory here stops the process with a log line instead of
  // letting the builder write through a null pointer.
  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;
};

// Record of the single "flat_buffer_stat" row, updated in place without a lock.
struct OrvFlatBufferStat {
  std::atomic<uint32_t> alloc_count;
  std::atomic<uint32_t> max_alloc_count;
  std::atomic<uint64_t> tot_alloc_count;
  std::atomic<uint64_t> tot_dealloc_count;
  std::atomic<uint64_t> tot_pool_alloc_count;
  std::atomic<uint32_t> alloc_err_count;
  std::atomic<uint32_t> max_alloc_size;
};

class OrvFlatBufferMgrInst : public OrvBase {
 public:
  virtual ~OrvFlatBufferMgrInst() = default;

 private:
  friend class OrvFlatBufferMgr;
  friend class OrvFlatBufferAllocator;

  OrvErr InstInit();
  void InstDeinit();

  OrvFlatBufferStat stat_{};
};

// Initialised right after the memory-pool manager and before anything builds a message; no
// message may outlive its Deinit. Builders used while no manager exists (tools, tests) take
// their buffers from the heap, uncounted.
class OrvFlatBufferMgr {
 public:
  static OrvErr Init();
  static void Deinit();

  static OrvFlatBufferMgrInst* inst_;
};

}  // namespace orv
