/*
 * Builds outgoing messages from the inside out: a payload goes into the builder of an inner table,
 * and the finished table is copied as plain bytes into the data vector of an OrvTxMsg envelope.
 * Getters for size, data or descriptor run Finish themselves. The finished_ flag makes repeated
 * calls harmless but also closes the writer to new data, so asking for a size early freezes the
 * message.
 */
#include "msg/orv_tx_msg.h"

#include "core/orv_log.h"

namespace orv {
void OrvTxMsg::SetType(OrvMsgType type) { type_ = type; }

OrvErr OrvTxMsg::SetData(const uint8_t* data, size_t size) {
  if (finished_) {
    return kOrvErrInvalidArg;
  }
  // Room is reserved for the first data only; a second call goes straight to Create, which refuses
  // it.
  if (!data_.IsSet()) {
    OrvErr err = Reserve(size);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return data_.Create(fbb_, data, size);
}

void OrvTxMsg::Finish() {
  if (finished_) {
    return;
  }
  OrvMsgBuilder builder(fbb_);
  builder.add_type(type_);
  builder.add_data(data_.Get());
  fbb_.Finish(builder.Finish());
  finished_ = true;
}

size_t OrvTxMsg::GetSize() {
  Finish();
  return fbb_.GetSize();
}

const uint8_t* OrvTxMsg::GetData() {
  Finish();
  return fbb_.GetBufferPointer();
}

MsgDesc OrvTxMsg::GetDesc() {
  Finish();
  // The descriptor points into fbb_ and owns nothing, so it must not outlive this message.
  return MsgDesc{fbb_.GetSize(), fbb_.GetBufferPointer(), static_cast<uint8_t>(non_wake_up_)};
}

OrvErr OrvTxHeader::SetData(const uint8_t* data, size_t size) {
  if (finished_) {
    return kOrvErrInvalidArg;
  }
  if (!data_.IsSet()) {
    // The envelope holds the finished header, which holds the payload.
    OrvErr err = reserve_.SizeFor(&fbb_, size + kOrvFbbFrameSlack);
    if (err == kOrvErrNone) {
      // Reserve adds a slack of its own, so a 100-byte payload asks for 100 + kOrvFbbFrameSlack in
      // the header and 100 + 2 * kOrvFbbFrameSlack in the envelope.
      err = msg_.Reserve(size + kOrvFbbFrameSlack);
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return data_.Create(fbb_, data, size);
}

OrvErr OrvTxMsgFrag::SetFragData(const uint8_t* data, size_t size) {
  if (finished_) {
    return kOrvErrInvalidArg;
  }
  return data_.Create(fbb_, data, size);
}

void OrvTxMsgFrag::SetFragHeader(int32_t frag_id, int32_t total_size, int32_t frag_offset) {
  frag_id_ = frag_id;
  total_size_ = total_size;
  frag_offset_ = frag_offset;
}

void OrvTxMsgFrag::Finish() {
  if (finished_) {
    return;
  }
  OrvMsgFragBuilder builder(fbb_);
  builder.add_frag_id(frag_id_);
  builder.add_total_size(total_size_);
  builder.add_frag_offset(frag_offset_);
  builder.add_data(data_.Get());
  fbb_.Finish(builder.Finish());
  msg_.SetType(kOrvMsgTypeFrag);
  // A fragment holds at most one fragment's worth of bytes, far below the size limit.
  (void)msg_.SetData(fbb_.GetBufferPointer(), fbb_.GetSize());
  finished_ = true;
}

size_t OrvTxMsgFrag::GetSize() {
  Finish();
  return msg_.GetSize();
}

OrvTxMsgBatch::~OrvTxMsgBatch() { OrvFree(entries_); }

OrvErr OrvTxMsgBatch::Init(int n) {
  if (n < 1 || entries_ != nullptr) {
    return kOrvErrInvalidArg;
  }
  entries_ = static_cast<flatbuffers::Offset<OrvMsgBatchEntry>*>(
      OrvAlloc(GetOrvHeap(this), sizeof(*entries_) * static_cast<unsigned long>(n)));
  if (entries_ == nullptr) {
    ORV_LOGE("Failed to allocate list of %d batch entries.", n);
    return kOrvErrNoMem;
  }
  capacity_ = n;
  return kOrvErrNone;
}

OrvErr OrvTxMsgBatch::AddMsg(OrvTxMsg* msg) {
  if (finished_) {
    return kOrvErrInvalidArg;
  }
  // capacity_ is 0 until Init succeeds, so adding to a batch without a list ends here and never
  // touches the null entries_.
  if (count_ >= capacity_) {
    ORV_LOGE("Cannot exceed %d messages in batch.", capacity_);
    return kOrvErrFull;
  }
  MsgDesc desc = msg->GetDesc();
  auto data = OrvFbbCreateNested(fbb_, desc.data, desc.size);
  entries_[count_] = CreateOrvMsgBatchEntry(fbb_, data);
  ++count_;
  return kOrvErrNone;
}

void OrvTxMsgBatch::Finish() {
  if (finished_) {
    return;
  }
  // Takes count_ entries, not capacity_: after Init(8) and three AddMsg calls the list holds 3. An
  // unused batch yields an empty list, which ProcessBatchMsg accepts with a warning.
  auto list = fbb_.CreateVector(entries_, static_cast<size_t>(count_));
  fbb_.Finish(CreateOrvMsgBatch(fbb_, list));
  msg_.SetType(kOrvMsgTypeBatch);
  // Fails only for a batch beyond the size limit, which SetData logs; the envelope then goes
  // without data and the peer refuses it as malformed.
  (void)msg_.SetData(fbb_.GetBufferPointer(), fbb_.GetSize());
  finished_ = true;
}

size_t OrvTxMsgBatch::GetSize() {
  Finish();
  return msg_.GetSize();
}

}  // namespace orv
