#include "core/orv_circular_buffer.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv {

OrvErr OrvCircularBuffer::Create(unsigned long capacity, OrvHeapEnum heap, OrvCircularBuffer** out) {
  if (out == nullptr) {
    ORV_LOGE("No output for the ORV Circular Buffer.");
    return kOrvErrInvalidArg;
  }
  *out = nullptr;
  OrvCircularBuffer* buffer = new (heap) OrvCircularBuffer();
  if (buffer == nullptr) {
    ORV_LOGE("Failed to create ORV Circular Buffer.");
    return kOrvErrNoMem;
  }
  OrvErr err = buffer->SetCapacity(capacity, heap);
  if (err != kOrvErrNone) {
    delete buffer;
    return err;
  }
  *out = buffer;
  return kOrvErrNone;
}

OrvCircularBuffer::~OrvCircularBuffer() { OrvFree(storage_); }

OrvErr OrvCircularBuffer::SetCapacity(unsigned long capacity, OrvHeapEnum heap) {
  if (storage_ != nullptr) {
    ORV_LOGE("ORV Circular Buffer already exists.");
    return kOrvErrExists;
  }
  // Positions wrap modulo the capacity, so a buffer of no bytes cannot exist.
  if (capacity == 0) {
    ORV_LOGE("ORV Circular Buffer capacity must not be 0.");
    return kOrvErrInvalidArg;
  }
  storage_ = static_cast<unsigned char*>(OrvAlloc(heap, capacity));
  if (storage_ == nullptr) {
    ORV_LOGE("Failed to set ORV Circular Buffer capacity of size %zu.", capacity);
    return kOrvErrNoMem;
  }
  capacity_ = capacity;
  count_ = 0;
  read_pos_ = 0;
  write_pos_ = 0;
  return kOrvErrNone;
}

OrvErr OrvCircularBuffer::Write(unsigned long len, unsigned char const* data) {
  if (data == nullptr && len != 0) {
    ORV_LOGE("No data to write to the ORV Circular Buffer.");
    return kOrvErrInvalidArg;
  }
  if (capacity_ - count_ < len) {
    return kOrvErrTooBig;
  }
  if (len == 0) {
    return kOrvErrNone;
  }
  unsigned long first = capacity_ - write_pos_;
  if (first > len) {
    first = len;
  }
  std::memcpy(storage_ + write_pos_, data, first);
  std::memcpy(storage_, data + first, len - first);
  write_pos_ = (write_pos_ + len) % capacity_;
  count_ += len;
  return kOrvErrNone;
}

OrvErr OrvCircularBuffer::Read(unsigned long len, unsigned char* out) {
  if (out == nullptr && len != 0) {
    ORV_LOGE("No output for reading the ORV Circular Buffer.");
    return kOrvErrInvalidArg;
  }
  if (count_ < len) {
    return kOrvErrTooBig;
  }
  if (len == 0) {
    return kOrvErrNone;
  }
  CopyOut(read_pos_, len, out);
  count_ -= len;
  read_pos_ = (read_pos_ + len) % capacity_;
  return kOrvErrNone;
}

OrvErr OrvCircularBuffer::PeekAt(unsigned long len, unsigned long offset, unsigned char* out) const {
  if (out == nullptr && len != 0) {
    ORV_LOGE("No output for reading the ORV Circular Buffer.");
    return kOrvErrInvalidArg;
  }
  // Written so that a huge offset or length cannot wrap around the comparison.
  if (offset > count_ || len > count_ - offset) {
    return kOrvErrTooBig;
  }
  if (len == 0) {
    return kOrvErrNone;
  }
  CopyOut((read_pos_ + offset) % capacity_, len, out);
  return kOrvErrNone;
}

void OrvCircularBuffer::CopyOut(unsigned long pos, unsigned long len, unsigned char* out) const {
  unsigned long first = capacity_ - pos;
  if (first > len) {
    first = len;
  }
  std::memcpy(out, storage_ + pos, first);
  std::memcpy(out + first, storage_, len - first);
}

}  // namespace orv
