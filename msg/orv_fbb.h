// Flatbuffer builders of the framework: the one builder configuration, the holder of one
// builder and one generated table builder, nested-buffer vectors, and C strings in byte vectors.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_string.h"
#include "msg/orv_flat_buffer_mgr.h"

namespace orv {

// A builder's initial buffer is exactly one "FlatBuffer" pool block, so a message of up to 1024
// bytes costs no heap allocation.
constexpr size_t kOrvFbbInitialSize = kOrvFlatBufferPoolUsable;
constexpr size_t kOrvFbbMinAlign = 8;

// The configuration every builder of the process uses: 1024 bytes initial, alignment 8, the
// shared allocator (not owned).
// Not locked: one thread at a time; the shared allocator may be used from any thread.
class OrvFlatBufferBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  OrvFlatBufferBuilder()
      : flatbuffers::FlatBufferBuilder(kOrvFbbInitialSize, &allocator_, false, kOrvFbbMinAlign) {}

  static OrvFlatBufferAllocator allocator_;
};

// Copies `size` bytes into a new byte vector whose first byte is 8-byte aligned within the
// finished buffer. A nested buffer copied this way can be read in place, its 8-byte fields
// included, wherever the enclosing buffer is 8-byte aligned.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> OrvFbbCreateNested(
    flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data, size_t size);

// A byte vector created ahead of the table that refers to it, for objects that build their
// table only at Finish.
// Not locked: one thread at a time, with its builder.
class OrvFbbBytes {
 public:
  // Copies the bytes once (OrvFbbCreateNested). kOrvErrInvalidArg when already created,
  // kOrvErrTooBig when the bytes cannot fit in a buffer.
  OrvErr Create(flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data, size_t size);
  bool IsSet() const { return !offset_.IsNull(); }
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> Get() const { return offset_; }

 private:
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> offset_;
};

// One payload table under construction, in its own builder. Vectors, strings and sub-tables
// are created through Fbb() before the first call to Table(), which starts the table: a
// FlatBufferBuilder cannot create anything else while a table is open.
// Not locked: one thread at a time.
template <class Builder>
class OrvFbb : public OrvBase {
 public:
  OrvFbb() = default;
  OrvFbb(const OrvFbb&) = delete;
  OrvFbb& operator=(const OrvFbb&) = delete;
  virtual ~OrvFbb() = default;

  flatbuffers::FlatBufferBuilder& Fbb() { return fbb_; }

  // The table builder; the first call starts the table.
  Builder* Table() {
    if (!builder_) {
      builder_.emplace(fbb_);
    }
    return &*builder_;
  }

  // Ends the table (an empty one when Table() was never called) and finishes the buffer with it
  // as root, without identifier or size prefix. Only the first call does anything.
  void Finish() {
    if (finished_) {
      return;
    }
    fbb_.Finish(Table()->Finish());
    finished_ = true;
  }

  // The finished buffer; Finish() first.
  const uint8_t* Data() {
    Finish();
    return fbb_.GetBufferPointer();
  }
  size_t Size() {
    Finish();
    return fbb_.GetSize();
  }

 private:
  std::optional<Builder> builder_;
  OrvFlatBufferBuilder fbb_;
  bool finished_ = false;
};

// Points `*out` at the text of a byte vector that holds characters and one terminating 0. A missing
// or empty vector, or one whose last byte is not 0, gives kOrvErrMsg and a null `*out`.
OrvErr OrvFlatBuffersGetCString(const flatbuffers::Vector<int8_t>* vec, const char** out);
// The same into an OrvString: on success the result of the assignment; on failure kOrvErrMsg and
// `out` unchanged.
OrvErr OrvFlatBuffersGetCString(const flatbuffers::Vector<int8_t>* vec, OrvString* out);

// A text field's vector: the characters of `text` and its terminating 0 (null: an empty text).
flatbuffers::Offset<flatbuffers::Vector<int8_t>> OrvFbbCreateText(
    flatbuffers::FlatBufferBuilder& fbb, const char* text);

}  // namespace orv
