// A first-in-first-out queue of fixed-size plain elements over a byte ring buffer that refuses to
// overwrite: a push into a full queue stores nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/orv_circular_buffer.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

// Not locked: one thread at a time, or its owner's serialisation.
template <class T>
class OrvQueue {
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as bytes");

 public:
  OrvQueue() = default;
  OrvQueue(const OrvQueue&) = delete;
  OrvQueue& operator=(const OrvQueue&) = delete;
  ~OrvQueue() { Release(); }

  // The bytes `capacity` elements take, or false when that does not fit in 64 bits.
  static bool BytesFor(uint64_t capacity, uint64_t* bytes) {
    return !__builtin_mul_overflow(capacity, sizeof(T), bytes);
  }

  // Replaces any earlier storage by an empty queue of `capacity` elements (at least 1) on `heap`.
  // kOrvErrInvalidArg for 0, kOrvErrNoMem when the storage cannot be had; the queue then has none.
  OrvErr Create(uint64_t capacity, OrvHeapEnum heap) {
    Release();
    if (capacity == 0) {
      return kOrvErrInvalidArg;
    }
    uint64_t bytes = 0;
    if (!BytesFor(capacity, &bytes)) {
      return kOrvErrNoMem;
    }
    return OrvCircularBuffer::Create(bytes, heap, &buffer_);
  }
  // Frees the storage; the queue then exists no more.
  void Release() {
    delete buffer_;
    buffer_ = nullptr;
  }

  bool exists() const { return buffer_ != nullptr; }
  uint64_t capacity() const { return buffer_ != nullptr ? buffer_->capacity() / sizeof(T) : 0; }
  uint64_t size() const { return buffer_ != nullptr ? buffer_->size() / sizeof(T) : 0; }
  bool empty() const { return size() == 0; }
  // Elements that can still be pushed.
  uint64_t free_room() const { return capacity() - size(); }

  // kOrvErrTooBig when full, kOrvErrNotAvailable without storage.
  OrvErr Push(const T& value) {
    if (buffer_ == nullptr) {
      return kOrvErrNotAvailable;
    }
    return buffer_->Write(sizeof(T), reinterpret_cast<unsigned char const*>(&value));
  }
  // Takes the oldest element; kOrvErrTooBig when empty.
  OrvErr Pop(T* out) {
    if (buffer_ == nullptr) {
      return kOrvErrNotAvailable;
    }
    return buffer_->Read(sizeof(T), reinterpret_cast<unsigned char*>(out));
  }
  // Copies element `index` (0 the oldest) without taking it; kOrvErrTooBig past the last.
  OrvErr Peek(uint64_t index, T* out) const {
    if (buffer_ == nullptr) {
      return kOrvErrNotAvailable;
    }
    if (index >= size()) {
      return kOrvErrTooBig;
    }
    return buffer_->PeekAt(sizeof(T), index * sizeof(T), reinterpret_cast<unsigned char*>(out));
  }

 private:
  OrvCircularBuffer* buffer_ = nullptr;
};

}  // namespace orv
