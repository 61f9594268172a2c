// Reads statistics tables the way the statistics server does: find the table, take the row,
// snapshot it, format a column.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"

namespace orv::test {

// Copies row `index` of the newest table named `table` into `out` (`size` bytes at most).
inline OrvErr ReadRow(const char* table, int index, void* out, size_t size) {
  refcount::reffed_ptr<OrvStatTable> t;
  OrvErr err = OrvStatMgr::FindTable(table, &t);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvStatRow> row;
  err = t->GetRow(index, &row);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvStatData data;
  err = data.CreateSnapshot(t.get(), row.get());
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
  for (uint64_t i = 0; i < t->desc()->col_count; ++i) {
    const OrvStatColDesc& c = t->desc()->col_list[i];
    if (std::strcmp(c.name, col) == 0) {
      char text[1100];
      err = OrvStatGetValStr(rec.data(), c.size, c.offset, c.type, sizeof(text), false, text, nullptr);
      return err == kOrvErrNone ? std::string(text) : "<error " + std::to_string(err) + ">";
    }
  }
  return "<no column>";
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
