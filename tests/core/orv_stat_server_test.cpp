#include "core/orv_stat_server.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orv {
namespace {

TEST(OrvStatServerTest, RowsToReturn) {
  struct Case {
    uint32_t total;
    uint32_t start;
    uint32_t max_rows;
    bool allow_partial;
    uint32_t expected;
  };
  const Case cases[] = {
      // A 25-row table read a page at a time.
      {25, 0, 0, true, 10},
      {25, 10, 0, true, 10},
      {25, 20, 0, true, 5},
      {25, 25, 0, true, 0},
      // Without a partial answer every row from start_row on.
      {25, 0, 0, false, 25},
      {25, 7, 0, false, 18},
      {25, 3, 3, true, 3},
      {25, 0, 20, true, 10},
      {25, 0, 20, false, 20},
      {25, 20, 20, false, 5},
      {25, 24, 1, false, 1},
      {25, 26, 0, false, 0},
      {25, UINT32_MAX, 5, true, 0},
      {0, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvStatRowsToReturn(c.total, c.start, c.max_rows, c.allow_partial), c.expected)
        << c.total << " rows from " << c.start << " max " << c.max_rows << (c.allow_partial ? " partial" : "");
  }
}

}  // namespace
}  // namespace orv
