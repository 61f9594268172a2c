// Byte ring buffer that never overwrites: a write that does not fit is refused whole. Not
// reference-counted; owned through a plain pointer. It does not lock: its users hold their own
// mutex around it.
#pragma once

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

// Not locked: one thread at a time.
class OrvCircularBuffer : public OrvBase {
 public:
  // Creates an empty buffer of `capacity` bytes (at least 1) with object and storage on `heap`.
  // On failure *out is null.
  static OrvErr Create(unsigned long capacity, OrvHeapEnum heap, OrvCircularBuffer** out);

  OrvCircularBuffer() = default;
  OrvCircularBuffer(const OrvCircularBuffer&) = delete;
  OrvCircularBuffer& operator=(const OrvCircularBuffer&) = delete;
  virtual ~OrvCircularBuffer();

  // Allocates the storage of a buffer that has none; capacity must be at least 1.
  OrvErr SetCapacity(unsigned long capacity, OrvHeapEnum heap);

  // Appends len bytes, or returns kOrvErrTooBig and stores nothing when they do not fit.
  OrvErr Write(unsigned long len, unsigned char const* data);
  // Takes the oldest len bytes, or returns kOrvErrTooBig when fewer are stored.
  OrvErr Read(unsigned long len, unsigned char* out);
  // Copies len bytes starting offset bytes past the oldest without consuming them; kOrvErrTooBig
  // when the range runs past the stored bytes.
  OrvErr PeekAt(unsigned long len, unsigned long offset, unsigned char* out) const;

  unsigned long capacity() const { return capacity_; }
  unsigned long size() const { return count_; }

 private:
  // Copies len bytes out of the storage from position pos on, wrapping at the end.
  void CopyOut(unsigned long pos, unsigned long len, unsigned char* out) const;

  unsigned char* storage_ = nullptr;
  unsigned long capacity_ = 0;
  unsigned long count_ = 0;
  unsigned long read_pos_ = 0;
  unsigned long write_pos_ = 0;
};

}  // namespace orv
