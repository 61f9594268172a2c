#include "api/orv_stat_utils.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/orv_log.h"
#include "core/orv_stat.h"
#include "msg/orv_fbb.h"
#include "msg/orv_resp.h"
#include "msg/orv_stat_req.h"

namespace orv {

namespace {

constexpr uint64_t kStatReqTimeoutNs = 5000000000;
constexpr size_t kCellSize = 80;

// Sends `req` to the "Statistics" server through `waiter` and waits for its answer.
OrvErr SendAndWait(OrvTransportClient* client, OrvReq* req, OrvReqSyncCallback* waiter) {
  OrvErr err = client->SendRequest(req, OrvReqSyncCallback::Callback, waiter);
  if (err != kOrvErrNone) {
    return err;
  }
  waiter->Wait(kStatReqTimeoutNs);
  return waiter->result();
}

// One value rendered as text: into 80 bytes, or for a longer string into a buffer of its size.
class RenderedValue {
 public:
  RenderedValue() = default;
  RenderedValue(const RenderedValue&) = delete;
  RenderedValue& operator=(const RenderedValue&) = delete;
  ~RenderedValue() { OrvFree(big_); }

  OrvErr Render(const OrvMsgStatVal* val, uint32_t type, bool nanoseconds) {
    if (val == nullptr || val->val() == nullptr) {
      ORV_LOGE("ORV_API: Statistics value without bytes.");
      return kOrvErrInvalidData;
    }
    const size_t size = val->val()->size();
    size_t buf_size = sizeof(small_);
    text_ = small_;
    if (type == kOrvStatTypeString && size > sizeof(small_)) {
      big_ = static_cast<char*>(OrvAlloc(kOrvHeapMain, size));
      if (big_ != nullptr) {
        text_ = big_;
        buf_size = size;
      }
    }
    return OrvStatGetValStr(val->val()->data(), size, 0, static_cast<OrvStatType>(type), buf_size, nanoseconds,
                            text_, &len_);
  }
  const char* text() const { return text_; }
  size_t len() const { return len_; }

 private:
  char small_[kCellSize];
  char* big_ = nullptr;
  char* text_ = small_;
  size_t len_ = 0;
};

bool IsTimeColumn(uint32_t type) { return type == kOrvStatTypeTicks || type == kOrvStatTypeTimestamp; }

// A column's name up to its terminating 0, or the whole vector when the peer left that out.
std::string_view ColumnName(const OrvMsgStatColDesc* col) {
  const char* text = reinterpret_cast<const char*>(col->name()->data());
  return std::string_view(text, strnlen(text, col->name()->size()));
}

}  // namespace

// ---- Table names --------------------------------------------------------------------------------

SortedStatTableNameList::~SortedStatTableNameList() {
  while (head_ != nullptr) {
    StatTableName* node = head_;
    node->Unlink(&head_, &tail_);
    delete node;
  }
}

OrvErr SortedStatTableNameList::Add(const char* name) {
  StatTableName* node = new (kOrvHeapMain) StatTableName();
  if (node == nullptr) {
    return kOrvErrNoMem;
  }
  OrvErr err = node->name_.assign(name);
  if (err != kOrvErrNone) {
    delete node;
    return err;
  }
  StatTableName* next = head_;
  while (next != nullptr && std::strcmp(name, next->name_.c_str()) >= 0) {
    next = next->next_;
  }
  if (next != nullptr) {
    node->LinkBefore(next, &head_);
  } else {
    node->LinkAtTail(&head_, &tail_);
  }
  ++count_;
  return kOrvErrNone;
}

OrvErr OrvStatUtils::GetStatsList(OrvTransportClient* client, SortedStatTableNameList* list) {
  uint32_t handle = 0;
  OrvErr err = OrvClientGetServer(client, &kOrvStatServerUuid, &handle);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvReq req;
  req.SetReqType(kOrvReqTypeStatList);
  req.SetHandle(handle);
  OrvReqSyncCallback waiter;
  err = SendAndWait(client, &req, &waiter);
  if (err != kOrvErrNone) {
    return err;
  }
  const OrvMsgStatListResp* msg = nullptr;
  err = OrvRespGetMsg(waiter.resp(), &msg);
  if (err != kOrvErrNone || msg->table_names() == nullptr) {
    return err;
  }
  for (const OrvMsgStatTableName* entry : *msg->table_names()) {
    const char* name = nullptr;
    if (entry == nullptr || OrvFlatBuffersGetCString(entry->name(), &name) != kOrvErrNone) {
      ORV_LOGE("ORV_API: Statistics table list entry without a name.");
      return kOrvErrInvalidData;
    }
    err = list->Add(name);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvStatUtils::GetStatTable(OrvTransportClient* client, const char* name, StatTable** out) {
  StatTable* table = new (kOrvHeapMain) StatTable();
  if (table == nullptr) {
    return kOrvErrNoMem;
  }
  OrvErr err = table->BuildStatTable(client, name);
  if (err != kOrvErrNone) {
    delete table;
    return err;
  }
  *out = table;
  return kOrvErrNone;
}

// ---- One table ----------------------------------------------------------------------------------

StatTable::~StatTable() {
  for (unsigned long i = 0; i < pages_.size(); ++i) {
    delete pages_[i];
  }
  OrvFree(col_width_);
}

OrvErr StatTable::BuildStatTable(OrvTransportClient* client, const char* name) {
  uint32_t handle = 0;
  OrvErr err = OrvClientGetServer(client, &kOrvStatServerUuid, &handle);
  if (err != kOrvErrNone) {
    return err;
  }
  // The first page's total bounds the whole table: a peer cannot make the pages go on for ever.
  uint64_t received = 0;
  uint32_t total = 0;
  for (;;) {
    OrvReqSyncCallback* waiter = new (kOrvHeapMain) OrvReqSyncCallback();
    if (waiter == nullptr) {
      return kOrvErrNoMem;
    }
    err = pages_.push_back(waiter);
    if (err != kOrvErrNone) {
      delete waiter;
      return err;
    }
    OrvStatGetRowsReq req(name);
    req.SetHandle(handle);
    req.SetAllowPartial(true);
    req.SetStartRow(static_cast<uint32_t>(received));
    err = SendAndWait(client, &req, waiter);
    if (err != kOrvErrNone) {
      return err;
    }
    err = OrvRespGetMsg(waiter->resp(), &page_);
    if (err != kOrvErrNone) {
      return err;
    }
    const uint32_t rows = page_->row_list() != nullptr ? page_->row_list()->size() : 0;
    if (pages_.size() == 1) {
      total = page_->total_rows();
    } else if (page_->total_rows() != total) {
      ORV_LOGE("ORV_API: Statistics page claims %u rows in all, the first page %u.", page_->total_rows(), total);
      return kOrvErrInvalidData;
    }
    received += rows;
    if (received > total) {
      ORV_LOGE("ORV_API: Statistics pages bring %llu rows, the table has %u.", static_cast<unsigned long long>(received),
               total);
      return kOrvErrInvalidData;
    }
    if (rows == 0 || received == total) {
      break;
    }
  }
  col_count_ = page_->col_desc_list() != nullptr ? page_->col_desc_list()->size() : 0;
  return kOrvErrNone;
}

OrvErr StatTable::TakePage(unsigned long index) {
  OrvErr err = OrvRespGetMsg(pages_[index]->resp(), &page_);
  if (err != kOrvErrNone) {
    return err;
  }
  // Every row of every page is read against the table's columns and their widths: a page that
  // describes other columns, or a row with another number of values, is refused.
  const auto* cols = page_->col_desc_list();
  if ((cols != nullptr ? cols->size() : 0) != col_count_) {
    ORV_LOGE("ORV_API: Statistics page with %u columns, table has %llu.", cols != nullptr ? cols->size() : 0,
             static_cast<unsigned long long>(col_count_));
    return kOrvErrInvalidData;
  }
  for (const OrvMsgStatColDesc* col : *cols) {
    if (col == nullptr || col->name() == nullptr) {
      ORV_LOGE("ORV_API: Statistics column without a name.");
      return kOrvErrInvalidData;
    }
  }
  if (page_->row_list() == nullptr) {
    return kOrvErrNone;
  }
  for (const OrvMsgStatRow* row : *page_->row_list()) {
    const uint64_t values = row != nullptr && row->val_list() != nullptr ? row->val_list()->size() : 0;
    if (values != col_count_) {
      ORV_LOGE("ORV_API: Statistics row with %llu values, table has %llu columns.",
               static_cast<unsigned long long>(values), static_cast<unsigned long long>(col_count_));
      return kOrvErrInvalidData;
    }
  }
  return kOrvErrNone;
}

OrvErr StatTable::SetupOutputFormat(bool raw, bool nanoseconds) {
  raw_ = raw;
  nanoseconds_ = nanoseconds;
  if (raw) {
    return kOrvErrNone;
  }
  OrvFree(col_width_);
  col_width_ = static_cast<uint64_t*>(OrvAlloc(kOrvHeapMain, sizeof(uint64_t) * (col_count_ > 0 ? col_count_ : 1)));
  if (col_width_ == nullptr) {
    return kOrvErrNoMem;
  }
  // The header's names come from the last page, like the column count.
  OrvErr err = TakePage(pages_.size() - 1);
  if (err != kOrvErrNone) {
    return err;
  }
  for (uint64_t i = 0; i < col_count_; ++i) {
    const OrvMsgStatColDesc* col = page_->col_desc_list()->Get(i);
    col_width_[i] = ColumnName(col).size() + std::strlen(HeaderSuffix(col->type()));
  }
  for (unsigned long p = 0; p < pages_.size(); ++p) {
    err = TakePage(p);
    if (err != kOrvErrNone) {
      return err;
    }
    if (page_->row_list() == nullptr) {
      continue;
    }
    for (const OrvMsgStatRow* row : *page_->row_list()) {
      for (uint64_t i = 0; i < col_count_; ++i) {
        RenderedValue value;
        err = value.Render(row->val_list()->Get(i), page_->col_desc_list()->Get(i)->type(), nanoseconds);
        if (err != kOrvErrNone) {
          return err;
        }
        if (value.len() > col_width_[i]) {
          col_width_[i] = value.len();
        }
      }
    }
  }
  return kOrvErrNone;
}

const char* StatTable::HeaderSuffix(uint32_t type) const {
  if (IsTimeColumn(type) && nanoseconds_) {
    return "_ns";
  }
  if (type == kOrvStatTypeTicks) {
    return "_ticks";
  }
  if (type == kOrvStatTypeTimestamp) {
    return "_orv_time";
  }
  return "";
}

OrvErr StatTable::GetTableHeaderStr(OrvString* out) {
  if (out == nullptr) {
    return kOrvErrInvalidData;
  }
  if (col_count_ == 0) {
    return kOrvErrTooSmall;
  }
  OrvErr err = TakePage(pages_.size() - 1);
  if (err != kOrvErrNone) {
    return err;
  }
  const bool aligned = !raw_ && col_width_ != nullptr;
  for (uint64_t i = 0; i < col_count_; ++i) {
    const OrvMsgStatColDesc* col = page_->col_desc_list()->Get(i);
    std::string_view name = ColumnName(col);
    char cell[kCellSize];
    std::snprintf(cell, sizeof(cell), "%.*s%s", static_cast<int>(name.size()), name.data(), HeaderSuffix(col->type()));
    err = i == 0 ? kOrvErrNone : out->appendf("%s", raw_ ? "," : " ");
    if (err == kOrvErrNone) {
      err = aligned ? out->appendf("%-*s", static_cast<int>(col_width_[i]), cell) : out->appendf("%s", cell);
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return out->appendf("\n");
}

OrvErr StatTable::GetNextTableRowStr(OrvString* out) {
  if (out == nullptr) {
    return kOrvErrInvalidData;
  }
  if (!HasNextTableRow()) {
    return kOrvErrNotFound;
  }
  OrvErr err = TakePage(next_page_);
  ++next_page_;
  if (err != kOrvErrNone || page_->row_list() == nullptr) {
    return err;
  }
  const bool aligned = !raw_ && col_count_ > 1 && col_width_ != nullptr;
  for (const OrvMsgStatRow* row : *page_->row_list()) {
    for (uint64_t i = 0; i < col_count_; ++i) {
      RenderedValue value;
      err = value.Render(row->val_list()->Get(i), page_->col_desc_list()->Get(i)->type(), nanoseconds_);
      if (err == kOrvErrNone && i > 0) {
        err = out->appendf("%s", raw_ ? "," : " ");
      }
      if (err == kOrvErrNone) {
        err = aligned ? out->appendf("%*s", static_cast<int>(col_width_[i]), value.text())
                      : out->appendf("%s", value.text());
      }
      if (err != kOrvErrNone) {
        return err;
      }
    }
    err = out->appendf("\n");
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

}  // namespace orv
