#include "msg/orv_msg_reassembler.h"

#include <cinttypes>
#include <cstring>

#include "core/orv_log.h"

namespace orv {

OrvMsgReassembler::~OrvMsgReassembler() { OrvFree(buffer_); }

OrvErr OrvMsgReassembler::Create(int32_t total_size, OrvMsgReassembler** out) {
  if (total_size <= 0 || static_cast<size_t>(total_size) > kMaxTotalSize) {
    ORV_LOGE("Fragmented message size of %d refused; the limit is %zu.", total_size, kMaxTotalSize);
    return kOrvErrMsg;
  }
  OrvMsgReassembler* reassembler = new (kOrvHeapMain) OrvMsgReassembler();
  if (reassembler == nullptr) {
    ORV_LOGE("Failed to allocate a ORV message reassembler.");
    return kOrvErrNoMem;
  }
  reassembler->buffer_ = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, static_cast<size_t>(total_size)));
  if (reassembler->buffer_ == nullptr) {
    ORV_LOGE("Failed to allocate message reassembly buffer of size %zu.", static_cast<size_t>(total_size));
    delete reassembler;
    return kOrvErrNoMem;
  }
  reassembler->total_size_ = static_cast<size_t>(total_size);
  *out = reassembler;
  return kOrvErrNone;
}

OrvErr OrvMsgReassembler::AddFrag(const OrvMsgFrag* frag) {
  const flatbuffers::Vector<uint8_t>* data = frag->data();
  if (data == nullptr || data->size() == 0) {
    ORV_LOGE("No ORV fragment data.");
    return kOrvErrMsg;
  }
  // An absent offset reads as 0: only a first fragment may leave it out.
  int32_t offset = frag->frag_offset();
  if (offset < 0 || static_cast<size_t>(offset) != received_) {
    ORV_LOGE("Expected fragment offset %jd, but got fragment offset %d.", static_cast<intmax_t>(received_), offset);
    return kOrvErrMsg;
  }
  // Compared without forming offset + length, which could wrap.
  if (data->size() > total_size_ - received_) {
    ORV_LOGE("Message fragment out of range. Frag off: %d, size: %u. Msg size: %zu.", offset, data->size(),
             total_size_);
    return kOrvErrMsg;
  }
  std::memcpy(buffer_ + received_, data->data(), data->size());
  received_ += data->size();
  complete_ = received_ == total_size_;
  return kOrvErrNone;
}

}  // namespace orv
