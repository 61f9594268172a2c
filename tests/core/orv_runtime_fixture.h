// Brings the thread and work managers up for one test and down again, and reads statistics
// tables by table, row and column name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "compat/orv_compat.h"
#include "core/orv_stat.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"

namespace orv::test {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvThreadMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    compat::SetMemMayAlloc(true);
    OrvWorkMgr::Deinit();
    OrvThreadMgr::Deinit();
  }
};

inline int StatRowCount(const char* table_name) {
  refcount::reffed_ptr<OrvStatTable> table;
  if (OrvStatMgr::FindTable(table_name, &table) != kOrvErrNone) {
    return -1;
  }
  return static_cast<int>(table->GetRowCount());
}

// The column `col` of the first row whose "name" column is `row_name` (or of row 0 when
// `row_name` is null): a number, or a string for string columns.
struct StatCell {
  uint64_t number = 0;
  std::string text;
};

inline std::optional<StatCell> StatRead(const char* table_name, const char* row_name, const char* col) {
  refcount::reffed_ptr<OrvStatTable> table;
  if (OrvStatMgr::FindTable(table_name, &table) != kOrvErrNone) {
    return std::nullopt;
  }
  const OrvStatRecDesc* desc = table->desc();
  const OrvStatColDesc* name_col = nullptr;
  const OrvStatColDesc* want = nullptr;
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    if (std::strcmp(desc->col_list[i].name, "name") == 0) {
      name_col = &desc->col_list[i];
    }
    if (std::strcmp(desc->col_list[i].name, col) == 0) {
      want = &desc->col_list[i];
    }
  }
  if (want == nullptr) {
    return std::nullopt;
  }
  for (int index = 0;; ++index) {
    refcount::reffed_ptr<OrvStatRow> row;
    if (table->GetRow(index, &row) != kOrvErrNone) {
      return std::nullopt;
    }
    OrvStatData data;
    if (data.CreateSnapshot(table.get(), row.get()) != kOrvErrNone) {
      continue;
    }
    const char* rec = static_cast<const char*>(data.buf());
    if (row_name != nullptr && (name_col == nullptr || std::strcmp(rec + name_col->offset, row_name) != 0)) {
      continue;
    }
    StatCell cell;
    if (want->type == kOrvStatTypeString) {
      cell.text = rec + want->offset;
    } else if (want->size == 4) {
      uint32_t v;
      std::memcpy(&v, rec + want->offset, 4);
      cell.number = v;
    } else {
      std::memcpy(&cell.number, rec + want->offset, 8);
    }
    return cell;
  }
}

inline uint64_t StatNumber(const char* table_name, const char* row_name, const char* col) {
  std::optional<StatCell> cell = StatRead(table_name, row_name, col);
  return cell ? cell->number : UINT64_MAX;
}

inline bool StatHasRow(const char* table_name, const char* row_name) {
  return StatRead(table_name, row_name, "name").has_value();
}

}  // namespace orv::test
