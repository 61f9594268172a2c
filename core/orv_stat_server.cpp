#include "core/orv_stat_server.h"

namespace orv {

uint32_t OrvStatRowsToReturn(uint32_t total_rows, uint32_t start_row, uint32_t max_rows, bool allow_partial) {
  uint32_t count = start_row <= total_rows ? total_rows - start_row : 0;
  if (max_rows != 0 && max_rows < count) {
    count = max_rows;
  }
  if (allow_partial && count > kOrvStatMaxPartialRows) {
    count = kOrvStatMaxPartialRows;
  }
  return count;
}

}  // namespace orv
