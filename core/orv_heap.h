// Named heaps and the class-level allocation operators every framework object uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace orv {

enum OrvHeapEnum : uint32_t {
  kOrvHeapNone = 0,      // names no heap; only indexes the nameless heap statistics record
  kOrvHeapMain = 1,      // "Main"
  kOrvHeapLowPower = 2,  // "Low Power"
};

// Platform allocation. On Android every heap is the process heap and every address is in heap 1.
void* OrvAlloc(OrvHeapEnum heap, unsigned long size);
void OrvFree(void* p);
OrvHeapEnum GetOrvHeap(void const* p);
// Whether dynamic allocation is allowed at this moment (asked before falling back to the heap).
bool OrvMemMayAlloc();

// No data; supplies the allocation operators so framework objects are created with new on a
// named heap. None of them throws: a failed allocation yields null and every caller tests for it.
// Any thread.
class OrvBase {
 public:
  static void* operator new(std::size_t size, OrvHeapEnum heap) noexcept { return OrvAlloc(heap, size); }
  static void* operator new[](std::size_t size, OrvHeapEnum heap) noexcept { return OrvAlloc(heap, size); }
  static void* operator new(std::size_t size) noexcept { return OrvAlloc(kOrvHeapMain, size); }
  static void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return OrvAlloc(kOrvHeapMain, size); }
  static void* operator new[](std::size_t size) noexcept { return OrvAlloc(kOrvHeapMain, size); }
  static void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return OrvAlloc(kOrvHeapMain, size); }
  static void* operator new(std::size_t, void* p) noexcept { return p; }
  static void* operator new[](std::size_t, void* p) noexcept { return p; }
  static void operator delete(void* p) noexcept { OrvFree(p); }
  static void operator delete(void* p, std::nothrow_t const&) noexcept { OrvFree(p); }
  static void operator delete[](void* p) noexcept { OrvFree(p); }
  static void operator delete[](void* p, std::nothrow_t const&) noexcept { OrvFree(p); }
  // Matching forms, used when a constructor of a heap-placed object throws (never in this code).
  static void operator delete(void* p, OrvHeapEnum) noexcept { OrvFree(p); }
  static void operator delete[](void* p, OrvHeapEnum) noexcept { OrvFree(p); }
  static void operator delete(void*, void*) noexcept {}
  static void operator delete[](void*, void*) noexcept {}
};

}  // namespace orv
