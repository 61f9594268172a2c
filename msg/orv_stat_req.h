// A client's get-rows request to the statistics server (message type 2): which table, from which
// row, and how many rows at most.
#pragma once

#include <cstdint>

#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"

namespace orv {

// As every request: built and sent by one thread.
class OrvStatGetRowsReq : public OrvReq {
 public:
  // `name` is not copied: it must stay valid until the request is finished.
  explicit OrvStatGetRowsReq(const char* name = nullptr) : name_(name) { SetReqType(kOrvReqTypeStatGetRows); }

  void SetName(const char* name) { name_ = name; }
  // Lets the server answer with fewer rows than asked (at most 10).
  void SetAllowPartial(bool allow_partial) { allow_partial_ = allow_partial; }
  void SetStartRow(uint32_t start_row) { start_row_ = start_row; }
  // 0: no limit.
  void SetMaxRows(uint32_t max_rows) { max_rows_ = max_rows; }

  // Once: builds the payload (fields left at their defaults are not written), then finishes the
  // request.
  void Finish() override;

 private:
  OrvFbb<OrvMsgStatGetRowsReqBuilder> payload_;
  const char* name_;
  bool allow_partial_ = false;
  uint32_t start_row_ = 0;
  uint32_t max_rows_ = 0;
};

}  // namespace orv
