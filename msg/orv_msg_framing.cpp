#include "msg/orv_msg_framing.h"

#include <algorithm>

#include "core/orv_log.h"

namespace orv {

OrvErr OrvMsgFraming::Measure(OrvMsgFraming* out) {
  OrvTxMsgFrag frag;
  const uint8_t byte = 0;
  // One byte into a fresh fragment cannot fail.
  (void)frag.SetFragData(&byte, 1);
  frag.SetFragHeader(1, 1, 1);
  uint64_t frag_size = frag.GetSize();

  OrvTxMsg a;
  OrvTxMsg b;
  OrvTxMsgBatch one;
  OrvTxMsgBatch two;
  OrvErr err = one.Init(1);
  if (err == kOrvErrNone) err = one.AddMsg(&a);
  if (err == kOrvErrNone) err = two.Init(2);
  if (err == kOrvErrNone) err = two.AddMsg(&a);
  if (err == kOrvErrNone) err = two.AddMsg(&b);
  if (err != kOrvErrNone) {
    return err;
  }
  uint64_t one_size = one.GetSize();
  uint64_t two_size = two.GetSize();

  out->frag_msg_overhead = ((frag_size - 1) & ~uint64_t{3}) + 4;
  out->batch_entry_overhead = two_size - one_size - b.GetSize();
  out->batch_msg_overhead = one_size - a.GetSize() - out->batch_entry_overhead;
  return kOrvErrNone;
}

OrvErr OrvMsgFraming::FragChunkSize(uint64_t max_size, uint64_t* chunk) const {
  if (max_size <= frag_msg_overhead) {
    ORV_LOGE(
        "ORV fragment message overhead of %zu is too large for ORV transport maximum "
        "message size of %zu.",
        static_cast<size_t>(frag_msg_overhead), static_cast<size_t>(max_size));
    return kOrvErrTooBig;
  }
  *chunk = max_size - frag_msg_overhead;
  return kOrvErrNone;
}

OrvErr OrvMsgFraming::Fragment(const MsgDesc& desc, uint64_t max_size, FragSink emit, void* ctx) const {
  uint64_t offset = 0;
  while (offset < desc.size) {
    uint64_t chunk = 0;
    OrvErr err = FragChunkSize(max_size, &chunk);
    if (err != kOrvErrNone) {
      return err;
    }
    uint64_t n = std::min(desc.size - offset, chunk);
    OrvTxMsgFrag frag;
    err = frag.SetFragData(desc.data + offset, n);
    if (err != kOrvErrNone) {
      return err;
    }
    frag.SetFragHeader(1, static_cast<int32_t>(desc.size), static_cast<int32_t>(offset));
    frag.SetNonWakeUp(desc.non_wake_up != 0);
    frag.GetSize();
    err = emit(ctx, &frag);
    if (err != kOrvErrNone) {
      return err;
    }
    offset += n;
  }
  return kOrvErrNone;
}

namespace {

// Finished buffers are padded to the builder alignment, which the per-entry figures, measured
// on one sample, cannot show; rounding the estimate up keeps a batch judged to fit within the
// maximum.
uint64_t PaddedEstimate(uint64_t estimate) { return (estimate + kOrvFbbMinAlign - 1) & ~uint64_t{kOrvFbbMinAlign - 1}; }

}  // namespace

int OrvMsgFraming::BatchGroupLen(OrvTxMsg* const* msgs, int count, uint64_t max_size) const {
  if (count <= 0) {
    return 0;
  }
  if (max_size == 0) {
    return count;
  }
  uint64_t estimate = batch_msg_overhead + batch_entry_overhead + msgs[0]->GetSize();
  int n = 1;
  while (n < count) {
    uint64_t add = batch_entry_overhead + msgs[n]->GetSize();
    if (PaddedEstimate(estimate + add) > max_size) {
      break;
    }
    estimate += add;
    ++n;
  }
  return n;
}

}  // namespace orv
