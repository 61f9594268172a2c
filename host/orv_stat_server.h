// The statistics server "Statistics": lists the statistics tables, returns a table's column
// descriptions and rows (a page at a time when the client wishes) as the raw bytes of each column,
// and resets a table's counters and extremes. Values are never formatted here; clients format them
// with OrvStatGetValStr.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"

namespace orv {

// The most rows a get-rows request that allows a partial answer receives.
constexpr uint32_t kOrvStatMaxPartialRows = 10;

// The number of rows a get-rows request receives from a table of `total_rows` rows: every row from
// `start_row` on (none when it lies at or beyond the end), at most `max_rows` of them unless that
// is 0, and at most kOrvStatMaxPartialRows when `allow_partial` is set.
uint32_t OrvStatRowsToReturn(uint32_t total_rows, uint32_t start_row, uint32_t max_rows, bool allow_partial);

// Serves message types 2 (get rows), 29 (list tables) and 30 (reset table) on the server
// manager's worker, one request at a time. Created by OrvStatMgr::InitServer.
class OrvStatServer : public OrvServer {
 public:
  static constexpr char kName[] = "Statistics";

  OrvStatServer();
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessStatGetRowsReq(OrvServerReq* req);
  OrvErr ProcessStatListReq(OrvServerReq* req);
  OrvErr ProcessStatResetReq(OrvServerReq* req);
};

}  // namespace orv
