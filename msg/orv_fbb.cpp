/*
 * Sizes builders ahead, copies byte vectors into them and checks C strings read back out. SizeFor
 * takes a block and makes the reserve the builder's allocator; the builder's first request
 * collects that block, and later ones go to the shared allocator.
 */
#include "msg/orv_fbb.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv {

namespace {

// Leaves room below the FlatBuffers 2 GiB limit for the tables around the bytes.
constexpr size_t kMaxVectorBytes = FLATBUFFERS_MAX_BUFFER_SIZE / 2;

}  // namespace

OrvFlatBufferAllocator OrvFlatBufferBuilder::allocator_;

// Frees only a block the builder never collected; allocate() clears block_ when it hands it over.
OrvFbbReserve::~OrvFbbReserve() {
  if (block_ != nullptr) {
    OrvFlatBufferBuilder::allocator_.deallocate(block_, size_);
  }
}

OrvErr OrvFbbReserve::SizeFor(OrvFlatBufferBuilder* fbb, size_t size) {
  if (size <= kOrvFbbInitialSize) {
    return kOrvErrNone;
  }
  // What the builder asks for first: its initial size, rounded to its alignment.
  size_t rounded = (size + kOrvFbbMinAlign - 1) & ~(kOrvFbbMinAlign - 1);
  if (block_ != nullptr && rounded <= size_) {
    return kOrvErrNone;
  }
  // TryAllocate returns null where allocate() would stop the process. For size 1500 it is asked
  // for 1504 bytes. The old block is released only after this succeeds, so a failure leaves the
  // earlier reserve intact.
  uint8_t* block = OrvFlatBufferBuilder::allocator_.TryAllocate(rounded);
  if (block == nullptr) {
    ORV_LOGE("No memory to build a message of %zu bytes.", size);
    return kOrvErrNoMem;
  }
  if (block_ != nullptr) {
    OrvFlatBufferBuilder::allocator_.deallocate(block_, size_);
  }
  block_ = block;
  size_ = rounded;
  *fbb = OrvFlatBufferBuilder(rounded, this);
  return kOrvErrNone;
}

// Ownership of the block passes to the builder here, once: block_ becomes null, so a request made
// when the buffer grows cannot receive the same memory again.
uint8_t* OrvFbbReserve::allocate(size_t size) {
  if (block_ != nullptr && size <= size_) {
    uint8_t* block = block_;
    block_ = nullptr;
    return block;
  }
  return OrvFlatBufferBuilder::allocator_.allocate(size);
}

void OrvFbbReserve::deallocate(uint8_t* p, size_t size) { OrvFlatBufferBuilder::allocator_.deallocate(p, size); }

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> OrvFbbCreateNested(flatbuffers::FlatBufferBuilder& fbb,
                                                                     const uint8_t* data, size_t size) {
  // Must directly precede CreateVector, because the padding depends on the builder's current
  // position. In an empty builder, 13 bytes get 3 of padding, so the data starts 16 bytes from the
  // buffer's end.
  fbb.ForceVectorAlignment(size, 1, kOrvFbbMinAlign);
  return fbb.CreateVector(data, size);
}

OrvErr OrvFbbBytes::Create(flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data, size_t size) {
  if (IsSet()) {
    return kOrvErrInvalidArg;
  }
  if (size > kMaxVectorBytes) {
    ORV_LOGE("ORV message data of %zu bytes is too large.", size);
    return kOrvErrTooBig;
  }
  offset_ = OrvFbbCreateNested(fbb, data, size);
  return kOrvErrNone;
}

flatbuffers::Offset<flatbuffers::Vector<int8_t>> OrvFbbCreateText(flatbuffers::FlatBufferBuilder& fbb,
                                                                  const char* text) {
  const char* s = text != nullptr ? text : "";
  // The terminator is counted, so "ab" takes 3 elements and a null text takes 1, which
  // OrvFlatBuffersGetCString accepts; it rejects an empty vector.
  return fbb.CreateVector(reinterpret_cast<const int8_t*>(s), std::strlen(s) + 1);
}

OrvErr OrvFlatBuffersGetCString(const flatbuffers::Vector<int8_t>* vec, const char** out) {
  if (vec == nullptr || vec->size() == 0) {
    ORV_LOGE("FlatBuffer vector does not contain a C string.");
    *out = nullptr;
    return kOrvErrMsg;
  }
  // Only the last byte is checked, which is enough to keep a string read inside the vector. The
  // result points into the message buffer and is valid only as long as that is.
  if (vec->Get(vec->size() - 1) != 0) {
    ORV_LOGE("FlatBuffer vector does not contain a valid C string.");
    *out = nullptr;
    return kOrvErrMsg;
  }
  *out = reinterpret_cast<const char*>(vec->data());
  return kOrvErrNone;
}

OrvErr OrvFlatBuffersGetCString(const flatbuffers::Vector<int8_t>* vec, OrvString* out) {
  const char* text = nullptr;
  OrvErr err = OrvFlatBuffersGetCString(vec, &text);
  if (err != kOrvErrNone) {
    return err;
  }
  return out->assign(text);
}

}  // namespace orv
