#include "msg/orv_fbb.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv {

namespace {

// Leaves room below the FlatBuffers 2 GiB limit for the tables around the bytes.
constexpr size_t kMaxVectorBytes = FLATBUFFERS_MAX_BUFFER_SIZE / 2;

}  // namespace

OrvFlatBufferAllocator OrvFlatBufferBuilder::allocator_;

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> OrvFbbCreateNested(
    flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data, size_t size) {
  fbb.ForceVectorAlignment(size, 1, kOrvFbbMinAlign);
  return fbb.CreateVector(data, size);
}

OrvErr OrvFbbBytes::Create(flatbuffers::FlatBufferBuilder& fbb, const uint8_t* data,
                           size_t size) {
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

flatbuffers::Offset<flatbuffers::Vector<int8_t>> OrvFbbCreateText(
    flatbuffers::FlatBufferBuilder& fbb, const char* text) {
  const char* s = text != nullptr ? text : "";
  return fbb.CreateVector(reinterpret_cast<const int8_t*>(s), std::strlen(s) + 1);
}

OrvErr OrvFlatBuffersGetCString(const flatbuffers::Vector<int8_t>* vec, const char** out) {
  if (vec == nullptr || vec->size() == 0) {
    ORV_LOGE("FlatBuffer vector does not contain a C string.");
    *out = nullptr;
    return kOrvErrMsg;
  }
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
