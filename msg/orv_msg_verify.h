// Verification of received buffers. Every buffer, and every nested buffer inside a byte vector,
// is verified with the same options before any field of it is read.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {

constexpr flatbuffers::uoffset_t kOrvMsgVerifyMaxDepth = 64;
constexpr flatbuffers::uoffset_t kOrvMsgVerifyMaxTables = 1000000;
// A buffer needs its root offset and at least one byte of table.
constexpr size_t kOrvMsgMinSize = 5;

constexpr char kOrvMsgNoDataLog[] = "No ORV message data.";
constexpr char kOrvMsgMalformedLog[] = "Malformed ORV message.";

// Nested buffers are never verified through the enclosing table: each is verified explicitly
// where it is read, and raw data (kind 9) is not a table at all.
inline flatbuffers::Verifier::Options OrvMsgVerifierOptions() {
  flatbuffers::Verifier::Options opts;
  opts.max_depth = kOrvMsgVerifyMaxDepth;
  opts.max_tables = kOrvMsgVerifyMaxTables;
  opts.check_alignment = true;
  opts.check_nested_flatbuffers = false;
  return opts;
}

// Whether `data` holds a finished buffer (no identifier, no size prefix) whose root table is a
// valid T. Logs nothing.
template <class T>
bool OrvMsgIsValid(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kOrvMsgMinSize || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return false;
  }
  flatbuffers::Verifier verifier(data, size, OrvMsgVerifierOptions());
  return verifier.VerifyBuffer<T>(nullptr);
}

// Verifies `data` as a buffer whose root is T and points `out` at the root table. Missing data: "No
// ORV message data." and kOrvErrMsg. Invalid: `malformed_log` and kOrvErrMsg; `out` unchanged.
template <class T>
OrvErr OrvMsgVerifyBuffer(const uint8_t* data, size_t size, const T** out,
                          const char* malformed_log = kOrvMsgMalformedLog) {
  if (data == nullptr || size == 0) {
    ORV_LOGE("%s", kOrvMsgNoDataLog);
    return kOrvErrMsg;
  }
  if (!OrvMsgIsValid<T>(data, size)) {
    ORV_LOGE("%s", malformed_log);
    return kOrvErrMsg;
  }
  *out = flatbuffers::GetRoot<T>(data);
  return kOrvErrNone;
}

// The same for a nested buffer held in a byte vector; an absent vector is missing data.
template <class T>
OrvErr OrvMsgVerifyNested(const flatbuffers::Vector<uint8_t>* vec, const T** out,
                          const char* malformed_log = kOrvMsgMalformedLog) {
  if (vec == nullptr) {
    ORV_LOGE("%s", kOrvMsgNoDataLog);
    return kOrvErrMsg;
  }
  return OrvMsgVerifyBuffer(vec->data(), vec->size(), out, malformed_log);
}

// A private, verified copy of a received header (a T with a nested buffer in `data()`).
template <class T>
struct OrvMsgHeaderCopy {
  uint8_t* block = nullptr;  // the allocation, released with OrvFree
  const uint8_t* start = nullptr;
  const T* root = nullptr;
};

// Copies `size` bytes to heap `heap` and verifies the copy, never the source, which a peer may
// still be writing. The copy starts 0 or 4 bytes into an 8-byte aligned block so that the nested
// buffer lands 8-byte aligned: the header itself needs only 4-byte alignment, the nested payload
// may hold 8-byte fields. kOrvErrNoMem without memory, kOrvErrMsg when the copy is not a valid T;
// nothing is logged and nothing is kept on failure.
template <class T>
OrvErr OrvMsgCopyHeader(OrvHeapEnum heap, const uint8_t* data, size_t size, OrvMsgHeaderCopy<T>* out) {
  constexpr size_t kShift = 4;
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    return kOrvErrMsg;
  }
  uint8_t* block = static_cast<uint8_t*>(OrvAlloc(heap, size + kShift));
  if (block == nullptr) {
    return kOrvErrNoMem;
  }
  std::memcpy(block, data, size);
  if (!OrvMsgIsValid<T>(block, size)) {
    OrvFree(block);
    return kOrvErrMsg;
  }
  const uint8_t* start = block;
  const flatbuffers::Vector<uint8_t>* nested = flatbuffers::GetRoot<T>(block)->data();
  if (nested != nullptr && (nested->data() - block) % 8 != 0) {
    std::memmove(block + kShift, block, size);
    start = block + kShift;
  }
  out->block = block;
  out->start = start;
  out->root = flatbuffers::GetRoot<T>(start);
  return kOrvErrNone;
}

}  // namespace orv
