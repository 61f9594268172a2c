// Outgoing messages: the envelope under construction, the fragment and batch writers, and the
// descriptor a transport queues. Each writer is filled once, finished once, sent and destroyed.
//
// Scalar fields are kept in members and written when the table is built at Finish, after the
// vectors: a FlatBufferBuilder cannot create a vector while a table is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"

namespace orv {

// A finished envelope as a transport queues and sends it.
struct MsgDesc {
  uint64_t size;
  const uint8_t* data;
  uint8_t non_wake_up;
};

// An envelope (`OrvMsg`) under construction.
// Not locked: one thread at a time.
class OrvTxMsg : public OrvBase {
 public:
  OrvTxMsg() = default;
  OrvTxMsg(const OrvTxMsg&) = delete;
  OrvTxMsg& operator=(const OrvTxMsg&) = delete;
  virtual ~OrvTxMsg() = default;

  void SetType(OrvMsgType type);
  // Copies `size` bytes (a nested buffer, or raw data for kind 9) into the envelope's data vector.
  // kOrvErrTooBig when the bytes cannot fit in a buffer, kOrvErrInvalidArg once finished or when
  // data was set, kOrvErrNoMem without memory for an envelope of that size (nothing is built then).
  OrvErr SetData(const uint8_t* data, size_t size);
  // Before SetData: room for data of up to `size` bytes; 6 without memory.
  OrvErr Reserve(size_t size) { return reserve_.SizeFor(&fbb_, size + kOrvFbbFrameSlack); }
  // The finished message goes over the transport's non-wake-up channel.
  void SetNonWakeUp(bool non_wake_up) { non_wake_up_ = non_wake_up; }
  bool NonWakeUp() const { return non_wake_up_; }

  // Builds and finishes the envelope; only the first call does anything.
  void Finish();
  bool IsFinished() const { return finished_; }
  // Both finish the envelope when needed.
  size_t GetSize();
  const uint8_t* GetData();
  MsgDesc GetDesc();

 private:
  OrvFbbReserve reserve_;
  OrvFlatBufferBuilder fbb_;
  OrvFbbBytes data_;
  OrvMsgType type_ = 0;
  bool non_wake_up_ = false;
  bool finished_ = false;
};

// A request or response header under construction and the envelope it travels in. The payload
// vector is created first; the header table is built at Finish, then copied into the envelope.
// Not locked: one thread at a time.
class OrvTxHeader {
 public:
  // Copies a finished payload buffer. kOrvErrTooBig when too large, kOrvErrInvalidArg once finished
  // or when set, kOrvErrNoMem without memory for the header and the envelope around a payload of
  // that size (nothing is built).
  OrvErr SetData(const uint8_t* data, size_t size);

  // Once: builds the header with Builder, `add_fields(builder)` adding the scalar fields, and
  // puts it into the envelope as kind `kind`.
  template <class Builder, class AddFields>
  void Finish(OrvMsgType kind, AddFields add_fields) {
    if (finished_) {
      return;
    }
    Builder header(fbb_);
    add_fields(header);
    header.add_data(data_.Get());
    fbb_.Finish(header.Finish());
    msg_.SetType(kind);
    // Fails only for a header beyond the size limit, which SetData logs; the envelope then goes
    // without data and the peer refuses it as malformed.
    (void)msg_.SetData(fbb_.GetBufferPointer(), fbb_.GetSize());
    finished_ = true;
  }
  bool IsFinished() const { return finished_; }
  // The envelope; complete only once Finish has run.
  OrvTxMsg* Msg() { return &msg_; }

 private:
  OrvFbbReserve reserve_;
  OrvFlatBufferBuilder fbb_;
  OrvFbbBytes data_;
  OrvTxMsg msg_;
  bool finished_ = false;
};

// One fragment of a larger envelope: an envelope of kind 3 around an `OrvMsgFrag`.
// Not locked: one thread at a time.
class OrvTxMsgFrag : public OrvBase {
 public:
  OrvTxMsgFrag() = default;
  OrvTxMsgFrag(const OrvTxMsgFrag&) = delete;
  OrvTxMsgFrag& operator=(const OrvTxMsgFrag&) = delete;
  virtual ~OrvTxMsgFrag() = default;

  // The slice of the fragmented envelope this fragment carries. kOrvErrInvalidArg once finished or
  // when set, kOrvErrTooBig when too large.
  OrvErr SetFragData(const uint8_t* data, size_t size);
  // Fields left 0 are not written (a first fragment has no frag_offset).
  void SetFragHeader(int32_t frag_id, int32_t total_size, int32_t frag_offset);
  void SetNonWakeUp(bool non_wake_up) { msg_.SetNonWakeUp(non_wake_up); }

  // Finishes the fragment table and copies it into the kind-3 envelope; once.
  void Finish();
  // Finishes the fragment and the envelope when needed; the envelope's size.
  size_t GetSize();
  // The kind-3 envelope, after finishing the fragment.
  OrvTxMsg* Msg() {
    Finish();
    return &msg_;
  }

 private:
  OrvFlatBufferBuilder fbb_;
  OrvFbbBytes data_;
  int32_t frag_id_ = 0;
  int32_t total_size_ = 0;
  int32_t frag_offset_ = 0;
  OrvTxMsg msg_;
  bool finished_ = false;
};

// Several finished envelopes as one envelope of kind 4 around an `OrvMsgBatch`.
// Not locked: one thread at a time.
class OrvTxMsgBatch : public OrvBase {
 public:
  OrvTxMsgBatch() = default;
  OrvTxMsgBatch(const OrvTxMsgBatch&) = delete;
  OrvTxMsgBatch& operator=(const OrvTxMsgBatch&) = delete;
  virtual ~OrvTxMsgBatch();

  // Room for `n` entries, on the heap the batch lives on. kOrvErrNoMem without memory,
  // kOrvErrInvalidArg for n < 1 or a second call.
  OrvErr Init(int n);
  // Finishes `msg` when needed and copies its bytes in as the next entry; the caller keeps `msg`.
  // kOrvErrFull when the batch is full, kOrvErrInvalidArg once finished.
  OrvErr AddMsg(OrvTxMsg* msg);
  void SetNonWakeUp(bool non_wake_up) { msg_.SetNonWakeUp(non_wake_up); }
  int Count() const { return count_; }

  // Builds the entry list in the order of addition, finishes the batch table and copies it into
  // the kind-4 envelope; once.
  void Finish();
  size_t GetSize();
  // The kind-4 envelope, after finishing the batch.
  OrvTxMsg* Msg() {
    Finish();
    return &msg_;
  }

 private:
  OrvFlatBufferBuilder fbb_;
  flatbuffers::Offset<OrvMsgBatchEntry>* entries_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  OrvTxMsg msg_;
  bool finished_ = false;
};

}  // namespace orv
