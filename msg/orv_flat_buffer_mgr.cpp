#include "msg/orv_flat_buffer_mgr.h"

#include <cstdlib>

#include "core/orv_log.h"

namespace orv {
namespace {

// Raises `stored` to `value` unless it is already at least that large.
template <class T>
void RaiseMax(std::atomic<T>& stored, T value) {
  T cur = stored.load(std::memory_order_relaxed);
  while (cur < value && !stored.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

OrvFlatBufferMgrInst* OrvFlatBufferMgr::inst_ = nullptr;

uint8_t* OrvFlatBufferAllocator::TryAllocate(size_t size) {
  OrvFlatBufferMgrInst* inst = OrvFlatBufferMgr::inst_;
  uint8_t* block = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size + kHeaderSize));
  if (inst == nullptr) {
    if (block == nullptr) {
      return nullptr;
    }
    block[0] = 0;
    return block + kHeaderSize;
  }
  OrvFlatBufferStat& stat = inst->stat_;
  if (block == nullptr) {
    stat.alloc_err_count.fetch_add(1, std::memory_order_relaxed);
    RaiseMax(stat.max_alloc_size, static_cast<uint32_t>(size));
    return nullptr;
  }
  block[0] = 0;
  uint32_t count = stat.alloc_count.fetch_add(1, std::memory_order_relaxed) + 1;
  RaiseMax(stat.max_alloc_count, count);
  stat.tot_alloc_count.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(stat.max_alloc_size, static_cast<uint32_t>(size));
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
  OrvFree(block);
  OrvFlatBufferMgrInst* inst = OrvFlatBufferMgr::inst_;
  if (inst != nullptr) {
    inst->stat_.alloc_count.fetch_sub(1, std::memory_order_relaxed);
    inst->stat_.tot_dealloc_count.fetch_add(1, std::memory_order_relaxed);
  }
}

OrvErr OrvFlatBufferMgrInst::InstInit() { return kOrvErrNone; }

void OrvFlatBufferMgrInst::InstDeinit() {}

OrvErr OrvFlatBufferMgr::Init() {
  if (inst_ != nullptr) {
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
  inst_ = inst;
  return kOrvErrNone;
}

void OrvFlatBufferMgr::Deinit() {
  if (inst_ == nullptr) {
    return;
  }
  inst_->InstDeinit();
  delete inst_;
  inst_ = nullptr;
}

}  // namespace orv
