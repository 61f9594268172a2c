// Android allocation: every heap is the process heap.
#include "compat/orv_compat.h"
#include "core/orv_heap.h"

namespace orv {

void* OrvAlloc(OrvHeapEnum heap, unsigned long size) { return compat::HeapAlloc(size); }

void OrvFree(void* p) { compat::HeapFree(p); }

OrvHeapEnum GetOrvHeap(void const* p) { return kOrvHeapMain; }

bool OrvMemMayAlloc() { return compat::MemMayAlloc(); }

}  // namespace orv
