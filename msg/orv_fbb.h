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
// What a table around one byte vector adds to the vector's bytes, alignment included: the room a
// builder sized for a copy of a payload needs beyond it.
constexpr size_t kOrvFbbFrameSlack = 64;

// The configuration every builder of the process uses: 1024 bytes initial, alignment 8, the
// shared allocator (not owned).
// Not locked: one thread at a time; the shared allocator may be used from any thread.
class OrvFlatBufferBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  OrvFlatBufferBuilder() : flatbuffers::FlatBufferBuilder(kOrvFbbInitialSize, &allocator_, false, kOrvFbbMinAlign) {}
  // For a builder sized ahead (OrvFbbReserve); the finished bytes are the same.
  OrvFlatBufferBuilder(size_t initial_size, flatbuffers::Allocator* allocator)
      : flatbuffers::FlatBufferBuilder(initial_size, allocator, false, kOrvFbbMinAlign) {}

  static OrvFlatBufferAllocator allocator_;
};

// The whole buffer of one builder, taken before anything is built. A builder that cannot grow
// stops the process, so a message whose size a peer decides (statistics rows, registry answers,
// copies of such payloads) is sized first: without memory for it the answer is 6, and nothing
// is built. A builder that stays within the size never grows; beyond it, it grows as usual.
// Lives next to its builder and outlives it.
class OrvFbbReserve : public flatbuffers::Allocator {
 public:
  OrvFbbReserve() = default;
  OrvFbbReserve(const OrvFbbReserve&) = delete;
  OrvFbbReserve& operator=(const OrvFbbReserve&) = delete;
  ~OrvFbbReserve() override;

  // Takes the buffer for `size` bytes and makes `fbb`, still unused, start with it. Nothing for
  // a size the initial buffer holds. 6 and a log line without memory.
  OrvErr SizeFor(OrvFlatBufferBuilder* fbb, size_t size);

  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;

 private:
  uint8_t* block_ = nullptr;
  size_t size_ = 0;
};

// Copies `size` bytes into a new byte vector whose first byte is 8-byte aligned within the
// finished buffer. A nested buffer copied this way can be read in place, its 8-byte fields
// included, wherever the enclosing buffer is 8-byte aligned.
flatbuffers::Offset<flatbuffers::Vector<uint8_t>> OrvFbbCreateNested(flatbuffers::FlatBufferBuilder& fbb,
                                                                     const uint8_t* data, size_t size);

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

  // Before anything is built: room for a payload of up to `size` bytes (OrvFbbReserve).
  OrvErr Reserve(size_t size) { return reserve_.SizeFor(&fbb_, size); }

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
  OrvFbbReserve reserve_;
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
flatbuffers::Offset<flatbuffers::Vector<int8_t>> OrvFbbCreateText(flatbuffers::FlatBufferBuilder& fbb,
                                                                  const char* text);

}  // namespace orv
