// Reads statistics tables the way the statistics server does: find the table, take the row,
// snapshot it, read or format a column. Rows are picked by index or by their "name" column.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"

namespace orv::test {

// Snapshots row `index` of `t` into `data`; `*no_row` tells a missing row from a failed snapshot.
inline OrvErr SnapshotRow(OrvStatTable* t, int index, OrvStatData* data, bool* no_row) {
  refcount::reffed_ptr<OrvStatRow> row;
  OrvErr err = t->GetRow(index, &row);
  *no_row = err != kOrvErrNone;
  return err != kOrvErrNone ? err : data->CreateSnapshot(t, row.get());
}

// The column named `name`, or null.
inline const OrvStatColDesc* FindColumn(const OrvStatRecDesc* desc, const char* name) {
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    if (std::strcmp(desc->col_list[i].name, name) == 0) {
      return &desc->col_list[i];
    }
  }
  return nullptr;
}

// Copies row `index` of the newest table named `table` into `out` (`size` bytes at most).
inline OrvErr ReadRow(const char* table, int index, void* out, size_t size) {
  refcount::reffed_ptr<OrvStatTable> t;
  OrvErr err = OrvStatMgr::FindTable(table, &t);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvStatData data;
  bool no_row = false;
  err = SnapshotRow(t.get(), index, &data, &no_row);
  if (err == kOrvErrNone) {
    std::memcpy(out, data.buf(), size < data.desc()->rec_size ? size : data.desc()->rec_size);
  }
  return err;
}

// Column `col` of row `index` of the newest table named `table`, formatted; "<error N>" on failure.
inline std::string ReadValue(const char* table, int index, const char* col) {
  refcount::reffed_ptr<OrvStatTable> t;
  if (OrvStatMgr::FindTable(table, &t) != kOrvErrNone) {
    return "<no table>";
  }
  std::vector<unsigned char> rec(t->desc()->rec_size);
  OrvErr err = ReadRow(table, index, rec.data(), rec.size());
  if (err != kOrvErrNone) {
    return "<error " + std::to_string(err) + ">";
  }
  const OrvStatColDesc* c = FindColumn(t->desc(), col);
  if (c == nullptr) {
    return "<no column>";
  }
  char text[1100];
  err = OrvStatGetValStr(rec.data(), c->size, c->offset, c->type, sizeof(text), false, text, nullptr);
  return err == kOrvErrNone ? std::string(text) : "<error " + std::to_string(err) + ">";
}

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
  const OrvStatColDesc* name_col = FindColumn(table->desc(), "name");
  const OrvStatColDesc* want = FindColumn(table->desc(), col);
  if (want == nullptr) {
    return std::nullopt;
  }
  for (int index = 0;; ++index) {
    OrvStatData data;
    bool no_row = false;
    if (SnapshotRow(table.get(), index, &data, &no_row) != kOrvErrNone) {
      if (no_row) {
        return std::nullopt;
      }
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

// Every table name, newest first.
inline std::vector<std::string> TableNames() {
  OrvVector<OrvString, kOrvHeapMain> names;
  std::vector<std::string> out;
  if (OrvStatMgr::ListTables(&names) == kOrvErrNone) {
    for (const OrvString& n : names) {
      out.emplace_back(n.c_str());
    }
  }
  return out;
}

}  // namespace orv::test
