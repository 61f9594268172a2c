// Client utilities for the statistics tables of the framework on the other side of a transport:
// the sorted list of table names, and a table fetched page by page and printed as text, aligned
// in columns or as comma-separated values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"
#include "msg/orv_msg.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_transport_client.h"

namespace orv {

// One name of a SortedStatTableNameList.
class StatTableName : public OrvBase, public OrvListLinks<StatTableName> {
 public:
  virtual ~StatTableName() = default;
  OrvString name_;
};

// Table names in ascending strcmp order; equal names keep their order of arrival. It deletes
// its nodes when it goes.
// Not locked: one thread at a time.
class SortedStatTableNameList {
 public:
  SortedStatTableNameList() = default;
  SortedStatTableNameList(const SortedStatTableNameList&) = delete;
  SortedStatTableNameList& operator=(const SortedStatTableNameList&) = delete;
  ~SortedStatTableNameList();

  // Adds a copy of `name` in its place: 0, or 6 without memory.
  OrvErr Add(const char* name);

  StatTableName* head_ = nullptr;
  StatTableName* tail_ = nullptr;
  uint64_t count_ = 0;
};

// One table as received, page by page, and its text. Use: OrvStatUtils::GetStatTable, then
// SetupOutputFormat, GetTableHeaderStr, and GetNextTableRowStr while HasNextTableRow; then delete.
// Not locked: one thread at a time (never the thread that processes the client's responses).
class StatTable : public OrvBase {
 public:
  StatTable() = default;
  StatTable(const StatTable&) = delete;
  StatTable& operator=(const StatTable&) = delete;
  virtual ~StatTable();

  // Fetches every page of table `name` from the "Statistics" server, 5 s at most per page.
  OrvErr BuildStatTable(OrvTransportClient* client, const char* name);
  // Raw: values separated by ","; otherwise aligned in columns separated by " ". Nanoseconds:
  // tick and timestamp columns in ns. 15 when a page's columns or rows do not match the table's
  // columns.
  OrvErr SetupOutputFormat(bool raw, bool nanoseconds);
  // Appends the header line: 15 without `out`, 18 for a table without columns.
  OrvErr GetTableHeaderStr(OrvString* out);
  bool HasNextTableRow() const { return next_page_ < pages_.size(); }
  // Appends one received page's rows, one line each. 15 without `out` or for a row that does
  // not match the table's columns; a value that does not render ends the text with its error.
  OrvErr GetNextTableRowStr(OrvString* out);

  uint64_t col_count() const { return col_count_; }
  unsigned long page_count() const { return pages_.size(); }

 private:
  // Makes page `index` current: 5 when it does not verify, 15 when its columns do not match.
  OrvErr TakePage(unsigned long index);
  // What the header adds to a column's name: "_ns", "_ticks", "_orv_time" or nothing.
  const char* HeaderSuffix(uint32_t type) const;

  OrvVector<OrvReqSyncCallback*, kOrvHeapMain> pages_;
  const OrvMsgStatGetRowsResp* page_ = nullptr;
  bool raw_ = true;
  bool nanoseconds_ = true;
  uint64_t col_count_ = 0;
  uint64_t* col_width_ = nullptr;
  unsigned long next_page_ = 0;
};

// Any thread but the one that processes the client's responses.
class OrvStatUtils {
 public:
  // Adds the name of every table of the "Statistics" server to `list`.
  static OrvErr GetStatsList(OrvTransportClient* client, SortedStatTableNameList* list);
  // A new table holding every page of `name`; on failure none.
  static OrvErr GetStatTable(OrvTransportClient* client, const char* name, StatTable** out);
};

}  // namespace orv
