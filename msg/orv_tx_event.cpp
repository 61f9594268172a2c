/*
 * Builds an event table around a copy of the payload in a local builder, then copies the finished
 * table into the caller's envelope, which gets its event type only once that copy succeeded.
 */
#include "msg/orv_tx_event.h"

#include "msg/orv_fbb.h"

namespace orv {

OrvErr OrvTxEventInit(OrvMsgEventType type, const uint8_t* data, size_t size, OrvTxMsg* out) {
  OrvFbb<OrvMsgEventBuilder> event;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> bytes;
  if (data != nullptr) {
    // Refused before anything is copied, so `out` stays untouched.
    if (size >= FLATBUFFERS_MAX_BUFFER_SIZE / 2) {
      return kOrvErrTooBig;
    }
    bytes = OrvFbbCreateNested(event.Fbb(), data, size);
  }
  event.Table()->add_type(type);
  if (data != nullptr) {
    event.Table()->add_data(bytes);
  }
  OrvErr err = out->SetData(event.Data(), event.Size());
  if (err != kOrvErrNone) {
    return err;
  }
  out->SetType(kOrvMsgTypeEvent);
  return kOrvErrNone;
}

}  // namespace orv
