// Event envelopes: an event table (`OrvMsgEvent`) around a payload buffer, in an envelope of
// kind 5.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "msg/orv_msg.h"
#include "msg/orv_tx_msg.h"

namespace orv {

// Fills the empty envelope `out` with an event of `type` whose data is `size` bytes of `data` (none
// when `data` is null). kOrvErrTooBig when the bytes cannot fit in a buffer, kOrvErrInvalidArg when
// `out` was filled.
OrvErr OrvTxEventInit(OrvMsgEventType type, const uint8_t* data, size_t size, OrvTxMsg* out);

}  // namespace orv
