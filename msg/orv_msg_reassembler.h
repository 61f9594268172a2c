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
  // A first fragment makes the receiver allocate the size it announces, so a peer could ask for
  // up to 2 GiB at once; nothing this large is ever fragmented.
  static constexpr size_t kMaxTotalSize = 64 * 1024;

  OrvMsgReassembler(const OrvMsgReassembler&) = delete;
  OrvMsgReassembler& operator=(const OrvMsgReassembler&) = delete;
  virtual ~OrvMsgReassembler();

  // On heap 1. A size of 0 or less, or above kMaxTotalSize, is refused with kOrvErrMsg; no memory
  // gives kOrvErrNoMem.
  static OrvErr Create(int32_t total_size, OrvMsgReassembler** out);

  // Appends the fragment's bytes. kOrvErrMsg when the fragment has no data, does not continue at
  // the bytes received so far, or runs past the total size; the reassembly is then left as it was.
  OrvErr AddFrag(const OrvMsgFrag* frag);

  bool complete() const { return complete_; }
  const uint8_t* buffer() const { return buffer_; }
  size_t total_size() const { return total_size_; }

 private:
  OrvMsgReassembler() = default;

  uint8_t* buffer_ = nullptr;
  size_t total_size_ = 0;
  size_t received_ = 0;
  bool complete_ = false;
};

}  // namespace orv
