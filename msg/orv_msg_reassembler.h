// The reassembly of one fragmented message: a buffer of the announced total size filled by the
// fragments in order of offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "msg/orv_msg.h"

namespace orv {

// Not locked: used by the one receiving thread of its transport.
class OrvMsgReassembler : public OrvBase {
 public:
  // The largest message that travels in fragments, the same on both ends: a sender refuses a
  // larger one with 3 before sending any fragment, a receiver refuses a first fragment that
  // announces more. It is well above the largest registry script of a board and the largest
  // produce-script answer; it bounds what a first fragment makes the receiver allocate (the
  // announced size could otherwise be up to 2 GiB).
  static constexpr size_t kMaxTotalSize = 1024 * 1024;

  OrvMsgReassembler(const OrvMsgReassembler&) = delete;
  OrvMsgReassembler& operator=(const OrvMsgReassembler&) = delete;
  virtual ~OrvMsgReassembler();

  // On heap 1. A size of 0 or less, or above kMaxTotalSize, is refused with kOrvErrMsg; no memory
  // gives kOrvErrNoMem.
  static OrvErr Create(int32_t total_size, OrvMsgReassembler** out);

  // Appends the fragment's bytes. kOrvErrMsg when the fragment has no data, does not continue at
  // the bytes received so far, or runs past the total size; the reassembly is then left as it was.
  OrvErr AddFrag(const OrvMsgFrag* frag);

  // Bytes of the message that came in received buffers before the one numbered `buffer_seq`
  // (the receiver numbers its top-level buffers); call it before adding that buffer's fragment.
  size_t ReceivedBefore(uint64_t buffer_seq) {
    if (buffer_seq != buffer_seq_) {
      buffer_seq_ = buffer_seq;
      received_before_ = received_;
    }
    return received_before_;
  }

  bool complete() const { return complete_; }
  const uint8_t* buffer() const { return buffer_; }
  size_t total_size() const { return total_size_; }

 private:
  OrvMsgReassembler() = default;

  uint8_t* buffer_ = nullptr;
  size_t total_size_ = 0;
  size_t received_ = 0;
  uint64_t buffer_seq_ = 0;
  size_t received_before_ = 0;
  bool complete_ = false;
};

}  // namespace orv
