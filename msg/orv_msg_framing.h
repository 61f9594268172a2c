// The cost of fragment and batch framing, measured by building sample messages, and the
// splitting and grouping decisions a transport makes with it. Measuring keeps the decisions and
// the framing of msg/orv_tx_msg.h in agreement whatever the builder lays out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "msg/orv_tx_msg.h"

namespace orv {

struct OrvMsgFraming {
  // Size of a fragment envelope around a one-byte slice, rounded up to a multiple of 4.
  uint64_t frag_msg_overhead = 0;
  // What each further entry adds to a batch beyond the entry's own bytes.
  uint64_t batch_entry_overhead = 0;
  // What a batch of one entry adds beyond that entry's bytes and its entry overhead.
  uint64_t batch_msg_overhead = 0;

  // Builds the sample fragment and batches and fills the three figures.
  static OrvErr Measure(OrvMsgFraming* out);

  // Largest slice one fragment may carry under `max_size`. When `max_size` is not larger than the
  // fragment overhead logs it and returns kOrvErrTooBig.
  OrvErr FragChunkSize(uint64_t max_size, uint64_t* chunk) const;

  // Calls `emit` with each finished fragment of `desc`, in order of offset; every fragment
  // carries the message's non-wake-up flag. Stops at and returns the first error
  // (kOrvErrTooBig from FragChunkSize or from copying a fragment's bytes, or the result of
  // `emit`). An empty message has no fragments.
  using FragSink = OrvErr (*)(void* ctx, OrvTxMsgFrag* frag);
  OrvErr Fragment(const MsgDesc& desc, uint64_t max_size, FragSink emit, void* ctx) const;

  // How many of `msgs`, from the first, go into the next batch under `max_size` (0: no limit,
  // all of them). At least one whenever `count` is positive; a lone message larger than the
  // maximum is then fragmented by the sender.
  int BatchGroupLen(OrvTxMsg* const* msgs, int count, uint64_t max_size) const;
};

}  // namespace orv
