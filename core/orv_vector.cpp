#include "core/orv_vector.h"

#include "core/orv_log.h"

namespace orv {

OrvErr OrvVectorBase::reserve(unsigned long n, unsigned long elem_size, OrvHeapEnum heap) {
  if (n < size_) {
    ORV_LOGE("Shrinking storage space in reserve() is not supported.");
    return kOrvErrUnsupported;
  }
  if (elem_size != 0 && n > ~0UL / elem_size) {
    ORV_LOGE("ORV vector of %zu elements of %zu bytes is too big.", n, elem_size);
    return kOrvErrTooBig;
  }
  unsigned long bytes = n * elem_size;
  void* data = OrvAlloc(heap, bytes);
  if (data == nullptr) {
    ORV_LOGE("Failed to allocate ORV vector data storage of size %zu.", bytes);
    return kOrvErrNoMem;
  }
  for (unsigned long i = 0; i < size_; ++i) {
    MoveElem(ElemAt(i, elem_size), static_cast<unsigned char*>(data) + i * elem_size);
  }
  OrvFree(data_);
  data_ = data;
  capacity_ = n;
  return kOrvErrNone;
}

OrvErr OrvVectorBase::resize(unsigned long n, unsigned long elem_size, OrvHeapEnum heap) {
  if (n > capacity_) {
    OrvErr err = reserve(n, elem_size, heap);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  for (unsigned long i = n; i < size_; ++i) {
    DestroyElem(ElemAt(i, elem_size));
  }
  for (unsigned long i = size_; i < n; ++i) {
    ConstructElem(ElemAt(i, elem_size));
  }
  size_ = n;
  return kOrvErrNone;
}

void OrvVectorBase::DestroyVector(unsigned long elem_size) {
  for (unsigned long i = 0; i < size_; ++i) {
    DestroyElem(ElemAt(i, elem_size));
  }
  OrvFree(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace orv
