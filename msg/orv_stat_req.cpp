/*
 * Builds the payload table from the stored fields and hands it to the base request to finish; on a
 * finished request it returns at once.
 */
#include "msg/orv_stat_req.h"

#include "core/orv_log.h"

namespace orv {

void OrvStatGetRowsReq::Finish() {
  if (IsFinished()) {
    return;
  }
  flatbuffers::Offset<flatbuffers::Vector<int8_t>> name;
  if (name_ != nullptr) {
    // A flatbuffer string must be complete before a table is started.
    name = OrvFbbCreateText(payload_.Fbb(), name_);
  }
  OrvMsgStatGetRowsReqBuilder* table = payload_.Table();
  if (!name.IsNull()) {
    table->add_name(name);
  }
  table->add_allow_partial(allow_partial_);
  table->add_start_row(start_row_);
  table->add_max_rows(max_rows_);
  OrvErr err = SetPayload(&payload_);
  if (err != kOrvErrNone) {
    // Sent without payload, the request is refused by the server with 5.
    ORV_LOGE("Failed to set statistics request payload with error %d.", static_cast<int>(err));
  }
  OrvReq::Finish();
}

}  // namespace orv
