// The receive path of OrvTransport: verification, dispatch by envelope kind, reassembly of
// fragments, batch unpacking and event delivery.
#include <android/log.h>

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_msg_reassembler.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_transport_msg_event.h"

namespace orv {

// Callers that name no channel share the reassembly slot of channel 0.
OrvErr OrvTransport::ProcessMsg(const void* data, size_t size, bool non_wake_up) {
  return ProcessMsg(data, size, non_wake_up, 0);
}

// Batch entries and completed reassemblies come back in here with rx_depth_ above 0, while the rx_
// members carry the sequence number, budget and channel through that recursion. Two outermost
// calls on one transport must therefore not overlap, or they would mix each other's state.
OrvErr OrvTransport::ProcessMsg(const void* data, size_t size, bool non_wake_up, uint32_t channel) {
  OrvLogLimitScope log_limit(&OrvTransportMgr::rx_log_limiter_);
  // Checked first because ProcessFragMsg uses the channel as an index into reassemblers_.
  if (channel >= kMaxRxChannels) {
    ORV_LOGE("Receive channel %u out of range.", channel);
    return kOrvErrInvalidArg;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) {
    ORV_LOGE("%s", kOrvMsgNoDataLog);
    return kOrvErrMsg;
  }
  // Only the outermost buffer sets the budget; each nested envelope then takes one unit from it.
  // If kMinEnvelopeSize were 16, a 160-byte buffer would allow 10 nested envelopes, however they
  // are spread over batches and fragments.
  if (rx_depth_ == 0) {
    ++rx_seq_;
    rx_size_ = size;
    rx_budget_ = size / kMinEnvelopeSize;
    rx_over_budget_ = false;
  } else if (!TakeRxEnvelope()) {
    return kOrvErrMsg;
  }
  if (!OrvMsgIsValid<OrvMsg>(bytes, size)) {
    ORV_LOGE("%s", kOrvMsgMalformedLog);
    return kOrvErrMsg;
  }
  // Depth 0 is the outermost envelope, so kMaxRxNesting envelopes can be open at once. An envelope
  // refused here has already used up its budget unit.
  if (rx_depth_ >= kMaxRxNesting) {
    ORV_LOGE("ORV message nested more than %u deep.", kMaxRxNesting);
    return kOrvErrMsg;
  }
  const OrvMsg* msg = flatbuffers::GetRoot<OrvMsg>(bytes);
  uint32_t kind = msg->type();
  if (kind != kOrvMsgTypeEvent && kind != kOrvMsgTypeRaw) {
    OrvPowerMgr::ExitLowPowerMemoryMode(bytes);
  }
  ++rx_depth_;
  // Saved because a nested call sets rx_channel_ too, and the enclosing call still needs its own
  // value for its later entries.
  uint32_t outer_channel = rx_channel_;
  rx_channel_ = channel;
  OrvErr err;
  switch (kind) {
    case kOrvMsgTypeReq:
      err = ProcessReqMsg(msg);
      break;
    case kOrvMsgTypeResp:
      err = ProcessRespMsg(msg);
      break;
    case kOrvMsgTypeFrag:
      err = ProcessFragMsg(msg, non_wake_up);
      break;
    case kOrvMsgTypeBatch:
      err = ProcessBatchMsg(msg, non_wake_up);
      break;
    case kOrvMsgTypeEvent:
      err = ProcessEventMsg(msg, non_wake_up);
      break;
    case kOrvMsgTypeRaw:
      err = ProcessRawMsg(msg, non_wake_up);
      break;
    default:
      err = ProcessOtherMsg(msg, kind);
      break;
  }
  // Each case has to reach these two lines. A return from inside the switch would leave rx_depth_
  // raised, and the next outermost buffer would be charged to the old budget as if it were nested.
  rx_channel_ = outer_channel;
  --rx_depth_;
  return err;
}

// With a budget of 2, two calls succeed and leave 0; the third sets rx_over_budget_ and logs, and
// further ones fail silently. The flag stays set until the next outermost buffer, which is how
// ProcessBatchMsg learns that it must stop.
bool OrvTransport::TakeRxEnvelope() {
  if (rx_budget_ > 0) {
    --rx_budget_;
    return true;
  }
  if (!rx_over_budget_) {
    rx_over_budget_ = true;
    ORV_LOGE("ORV message of %zu bytes holds more envelopes than it can; the rest is refused.", rx_size_);
  }
  return false;
}

OrvErr OrvTransport::ProcessOtherMsg(const OrvMsg* msg, uint32_t kind) {
  OrvErr err;
  // A registered handler goes before the default one. A kind at or above kOrvMsgTypeCount is not
  // looked up and can reach only the default handler.
  if (kind < kOrvMsgTypeCount && OrvTransportMgr::HaveMsgHandler(kind)) {
    err = OrvTransportMgr::InvokeMsgHandler(this, kind, msg);
  } else if (default_handler_ != nullptr) {
    OrvExitLowPowerFor(default_handler_, default_handler_context_);
    err = default_handler_(this, msg, default_handler_context_);
  } else {
    ORV_LOG(ANDROID_LOG_VERBOSE, "No handler for ORV message with type %d.", static_cast<int>(kind));
    return kOrvErrUnsupported;
  }
  if (err != kOrvErrNone) {
    ORV_LOG(ANDROID_LOG_VERBOSE, "Failed to handle ORV message with error %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr OrvTransport::ProcessReqMsg(const OrvMsg* msg) {
  ORV_LOGE("ORV request messages not supported.");
  return kOrvErrUnsupported;
}

OrvErr OrvTransport::ProcessRespMsg(const OrvMsg* msg) {
  ORV_LOGE("ORV response messages not supported.");
  return kOrvErrUnsupported;
}

OrvErr OrvTransport::ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) {
  return DispatchTransportEventOnMsg(msg, kOrvMsgTypeEvent, non_wake_up);
}

OrvErr OrvTransport::ProcessRawMsg(const OrvMsg* msg, bool non_wake_up) {
  return DispatchTransportEventOnMsg(msg, kOrvMsgTypeRaw, non_wake_up);
}

OrvErr OrvTransport::ProcessFragMsg(const OrvMsg* msg, bool non_wake_up) {
  OrvMsgFragStat& stat = OrvTransportMgr::msg_frag_stat_;
  // Counted before verification, so malformed fragments are included.
  OrvStatAdd<uint64_t>(stat.rx_frag_count, 1);
  const OrvMsgFrag* frag = nullptr;
  OrvErr err = OrvMsgVerifyNested(msg->data(), &frag);
  // Fragments continue only the message in reassembly on their own channel.
  OrvMsgReassembler*& reassembler = reassemblers_[rx_channel_];
  if (err == kOrvErrNone) {
    // Offset 0 starts a new message, and a fragment that leaves the field out reads as 0 as well.
    // Any half-received message on the channel is dropped for it.
    if (frag->frag_offset() == 0) {
      if (reassembler != nullptr) {
        OrvStatAdd<uint64_t>(stat.abandoned_fragmented_msg_count, 1);
        delete reassembler;
        reassembler = nullptr;
      }
      err = OrvMsgReassembler::Create(frag->total_size(), &reassembler);
    } else if (reassembler == nullptr) {
      ORV_LOGE("No message reassembler available. Possible out-of-order fragment.");
      err = kOrvErrNotAvailable;
    }
  }
  size_t earlier = 0;
  if (err == kOrvErrNone) {
    // The part of the message that came with buffers before the current rx_seq_ enlarges the
    // budget below. If 3000 of 4000 bytes came earlier, 3000 / kMinEnvelopeSize units are added.
    // When AddFrag fails, the reassembler stays in its slot until a fragment with offset 0
    // replaces it.
    earlier = reassembler->ReceivedBefore(rx_seq_);
    err = reassembler->AddFrag(frag);
  }
  if (err == kOrvErrNone && reassembler->complete()) {
    // Detached first: the reassembled message may itself hold a first fragment, which replaces
    // the channel's reassembler while this buffer is still being read.
    OrvMsgReassembler* done = reassembler;
    reassembler = nullptr;
    // Bytes from this buffer are in its budget already; those that came before are not.
    rx_budget_ += earlier / kMinEnvelopeSize;
    OrvStatAdd<uint64_t>(stat.rx_fragmented_msg_count, 1);
    // The nested call reads the buffer in place, so the reassembler is deleted only after it
    // returns.
    err = ProcessMsg(done->buffer(), done->total_size(), non_wake_up, rx_channel_);
    delete done;
  }
  // Since err now holds the result of the reassembled message, a failure to process that message
  // counts as a fragment error too.
  if (err != kOrvErrNone) {
    OrvStatAdd<uint64_t>(stat.rx_frag_err_count, 1);
  }
  return err;
}

OrvErr OrvTransport::ProcessBatchMsg(const OrvMsg* msg, bool non_wake_up) {
  OrvMsgBatchStat& stat = OrvTransportMgr::msg_batch_stat_;
  OrvStatAdd<uint64_t>(stat.rx_batch_count, 1);
  const OrvMsgBatch* batch = nullptr;
  OrvErr err = OrvMsgVerifyNested(msg->data(), &batch);
  if (err != kOrvErrNone) {
    return err;
  }
  const auto* entries = batch->entry_list();
  if (entries == nullptr) {
    ORV_LOGW("Received empty message batch.");
    return kOrvErrNone;
  }
  if (entries->size() == 0) {
    ORV_LOGW("Received message batch with 0 messages.");
    return kOrvErrNone;
  }
  // Counts entries as listed, including those that turn out empty or are refused below.
  OrvStatAdd<uint64_t>(stat.rx_batched_msg_count, entries->size());
  for (const OrvMsgBatchEntry* entry : *entries) {
    const flatbuffers::Vector<uint8_t>* data = entry->data();
    // Skipped ahead of ProcessMsg, so an empty entry costs no budget.
    if (data == nullptr || data->size() == 0) {
      ORV_LOGW("Message batch entry is empty.");
      continue;
    }
    // Each entry is verified by its own processing, which logs a refusal; a bad one affects
    // only itself. Once the buffer has held all it can, the rest of the batch is refused.
    (void)ProcessMsg(data->data(), data->size(), non_wake_up, rx_channel_);
    // The flag is shared by all nesting levels: when an inner batch overruns the budget, its
    // result is discarded above, but the outer batch sees the flag here and stops as well.
    if (rx_over_budget_) {
      return kOrvErrMsg;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvTransport::DispatchTransportEventOnMsg(const OrvMsg* msg, OrvMsgType kind, bool non_wake_up) {
  if (kind != kOrvMsgTypeEvent && kind != kOrvMsgTypeRaw) {
    return kOrvErrUnsupported;
  }
  OrvTransportMsgEvent* event = new (GetOrvHeap(this)) OrvTransportMsgEvent();
  if (event == nullptr) {
    ORV_LOGE("Failed to allocate a ORV transport message event.");
    return kOrvErrNoMem;
  }
  // Takes over the reference the new event starts with, so each return below drops it. A listener
  // that keeps the event past Dispatch needs a reference of its own.
  refcount::reffed_ptr<OrvTransportMsgEvent> ref(event, refcount::kAdoptRef);
  OrvErr err = event->Init(msg->data(), kind == kOrvMsgTypeRaw);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to initialize a ORV transport message event.");
    return err;
  }
  event->set_non_wake_up(non_wake_up);
  // Without an event type nobody can be listening; the message is dropped and still reported as
  // handled.
  if (msg_received_event_type_) {
    msg_received_event_type_->Dispatch(event);
  }
  return kOrvErrNone;
}

}  // namespace orv
