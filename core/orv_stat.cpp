#include "core/orv_stat.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"

namespace orv {

constinit OrvMutex OrvStatMgr::stat_mutex_;
OrvStatTable* OrvStatMgr::table_head_ = nullptr;

namespace {

// Bytes of a numeric column type; 0 for strings and for values that are not column types.
uint64_t NumericWidth(OrvStatType type) {
  switch (type) {
    case kOrvStatTypeU32:
    case kOrvStatTypeI32:
    case kOrvStatTypeHex32:
      return 4;
    case kOrvStatTypeU64:
    case kOrvStatTypeI64:
    case kOrvStatTypeHex64:
    case kOrvStatTypeTicks:
    case kOrvStatTypeTimestamp:
      return 8;
    default:
      return 0;
  }
}

// Bytes one load or reset of a column touches; 0 for a type that is not a column type.
uint64_t ColumnWidth(const OrvStatColDesc& col) {
  return col.type == kOrvStatTypeString ? col.size : NumericWidth(col.type);
}

bool ColumnInRecord(const OrvStatColDesc& col, uint64_t width, uint64_t rec_size) {
  return col.offset <= rec_size && width <= rec_size - col.offset;
}

template <class T>
T LoadRelaxed(unsigned char* p) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p)).load(std::memory_order_relaxed);
}

template <class T>
void StoreRelaxed(unsigned char* p, T v) {
  std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(v, std::memory_order_relaxed);
}

// The value ResetRows writes into a 32-bit (width 4) or 64-bit column.
uint64_t ResetValue(OrvStatType type, OrvStatResetType reset) {
  if (reset == kOrvStatResetMax) {
    switch (type) {
      case kOrvStatTypeI32:
        return 0x80000000u;
      case kOrvStatTypeI64:
        return 0x8000000000000000u;
      default:
        return 0;
    }
  }
  if (reset == kOrvStatResetMin) {
    switch (type) {
      case kOrvStatTypeU32:
      case kOrvStatTypeHex32:
        return 0xFFFFFFFFu;
      case kOrvStatTypeI32:
        return 0x7FFFFFFFu;
      case kOrvStatTypeI64:
        return 0x7FFFFFFFFFFFFFFFu;
      default:
        return 0xFFFFFFFFFFFFFFFFu;
    }
  }
  // Counters, and flags above 3, which count as counters.
  return 0;
}

}  // namespace

OrvErr OrvStatMgr::AddTable(const char* name, const OrvStatRecDesc* desc, refcount::reffed_ptr<OrvStatTable>* out) {
  if (name == nullptr || desc == nullptr) {
    ORV_LOGE("Invalid ORV statistic table name or descriptor.");
    return kOrvErrInvalidArg;
  }
  OrvStatTable* table = new (kOrvHeapMain) OrvStatTable(desc);
  if (table == nullptr) {
    ORV_LOGE("Failed to create ORV statistic table.");
    return kOrvErrNoMem;
  }
  // The list adopts the creation reference.
  refcount::reffed_ptr<OrvStatTable> list_ref(table, refcount::kAdoptRef);
  size_t name_size = std::strlen(name) + 1;
  table->name_ = static_cast<char*>(OrvAlloc(kOrvHeapMain, name_size));
  if (table->name_ == nullptr) {
    ORV_LOGE("Failed to allocate a statistic name string.");
    return kOrvErrNoMem;
  }
  std::memcpy(table->name_, name, name_size);
  refcount::reffed_ptr<OrvStatTable> out_ref(table);
  {
    OrvLockGuard lock(stat_mutex_);
    table->LinkAtHead(&table_head_);
    list_ref.release();
  }
  // Whatever `out` held is released outside the mutex: it may be the last reference of a table.
  if (out != nullptr) {
    *out = std::move(out_ref);
  }
  return kOrvErrNone;
}

void OrvStatMgr::RemoveTable(OrvStatTable* table) {
  if (table == nullptr) {
    return;
  }
  refcount::reffed_ptr<OrvStatTable> list_ref;
  {
    OrvLockGuard lock(stat_mutex_);
    if (!table->linked()) {
      return;
    }
    table->Unlink(&table_head_);
    list_ref.reset(table, refcount::kAdoptRef);
  }
}

OrvErr OrvStatMgr::FindTable(const char* name, refcount::reffed_ptr<OrvStatTable>* out) {
  if (name == nullptr || out == nullptr) {
    return kOrvErrInvalidArg;
  }
  refcount::reffed_ptr<OrvStatTable> found;
  {
    OrvLockGuard lock(stat_mutex_);
    for (OrvStatTable* t = table_head_; t != nullptr; t = t->next_) {
      if (std::strcmp(t->name_, name) == 0) {
        found.reset(t);
        break;
      }
    }
  }
  if (!found) {
    return kOrvErrNotFound;
  }
  *out = std::move(found);
  return kOrvErrNone;
}

OrvErr OrvStatMgr::ListTables(OrvVector<OrvString, kOrvHeapMain>* names) {
  if (names == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(stat_mutex_);
  unsigned long count = 0;
  for (OrvStatTable* t = table_head_; t != nullptr; t = t->next_) {
    ++count;
  }
  OrvErr err = names->resize(count);
  if (err != kOrvErrNone) {
    return err;
  }
  unsigned long i = 0;
  for (OrvStatTable* t = table_head_; t != nullptr; t = t->next_, ++i) {
    err = (*names)[i].assign(t->name_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvStatMgr::ResetTable(const char* name) {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(stat_mutex_);
  for (OrvStatTable* t = table_head_; t != nullptr; t = t->next_) {
    if (std::strcmp(t->name_, name) == 0) {
      t->ResetRows();
      return kOrvErrNone;
    }
  }
  return kOrvErrNotFound;
}

OrvStatTable::~OrvStatTable() {
  // Each row is unlinked under the mutex and its loads ended outside it, since a load function
  // may itself take the statistics mutex.
  for (;;) {
    refcount::reffed_ptr<OrvStatRow> row;
    {
      OrvLockGuard lock(OrvStatMgr::stat_mutex_);
      if (row_head_ == nullptr) {
        break;
      }
      row.reset(row_head_, refcount::kAdoptRef);
      UnlinkRowLocked(row.get());
    }
    row->EndLoads();
  }
  OrvFree(name_);
}

OrvErr OrvStatTable::AddRow(void* record, refcount::reffed_ptr<OrvStatRow>* out) {
  return AddRow(record, OrvStatRow::LoadAtomicData, nullptr, out);
}

OrvErr OrvStatTable::AddRow(void* record, OrvStatLoadFn load, void* ctx, refcount::reffed_ptr<OrvStatRow>* out) {
  if (record == nullptr || load == nullptr) {
    ORV_LOGE("Invalid ORV statistic row record or load function.");
    return kOrvErrInvalidArg;
  }
  OrvStatRow* row = new (kOrvHeapMain) OrvStatRow(this, record, load, ctx);
  if (row == nullptr) {
    ORV_LOGE("Failed to create ORV statistic row.");
    return kOrvErrNoMem;
  }
  // The table's list keeps the creation reference.
  refcount::reffed_ptr<OrvStatRow> out_ref(row);
  {
    OrvLockGuard lock(OrvStatMgr::stat_mutex_);
    row->LinkAtTail(&row_head_, &row_tail_);
  }
  if (out != nullptr) {
    *out = std::move(out_ref);
  }
  return kOrvErrNone;
}

void OrvStatTable::UnlinkRowLocked(OrvStatRow* row) {
  OrvStatTable* table = row->table_;
  row->Unlink(&table->row_head_, &table->row_tail_);
  row->table_ = nullptr;
}

void OrvStatTable::RemoveRow(OrvStatRow* row) {
  if (row == nullptr) {
    return;
  }
  // Keeps the row alive until its loads have ended, whoever held the other references.
  refcount::reffed_ptr<OrvStatRow> keep(row);
  refcount::reffed_ptr<OrvStatRow> list_ref;
  {
    OrvLockGuard lock(OrvStatMgr::stat_mutex_);
    if (row->table_ != nullptr) {
      UnlinkRowLocked(row);
      list_ref.reset(row, refcount::kAdoptRef);
    }
  }
  // Also when the row was already unlinked: a table destroyed on another thread may still be
  // about to end its loads.
  row->EndLoads();
}

OrvErr OrvStatTable::GetRow(int index, refcount::reffed_ptr<OrvStatRow>* out) {
  if (out == nullptr) {
    return kOrvErrInvalidArg;
  }
  refcount::reffed_ptr<OrvStatRow> found;
  {
    OrvLockGuard lock(OrvStatMgr::stat_mutex_);
    OrvStatRow* row = index >= 0 ? row_head_ : nullptr;
    for (int i = 0; row != nullptr && i < index; ++i) {
      row = row->next_;
    }
    found.reset(row);
  }
  if (!found) {
    return kOrvErrNotFound;
  }
  *out = std::move(found);
  return kOrvErrNone;
}

uint32_t OrvStatTable::GetRowCount() {
  OrvLockGuard lock(OrvStatMgr::stat_mutex_);
  uint32_t count = 0;
  for (OrvStatRow* row = row_head_; row != nullptr; row = row->next_) {
    ++count;
  }
  return count;
}

void OrvStatTable::ResetRows() {
  // Owners update their records with relaxed atomics outside any lock; the reset writes the same
  // way, so an update racing with it is either lost or survives, but nothing tears.
  for (OrvStatRow* row = row_head_; row != nullptr; row = row->next_) {
    unsigned char* rec = static_cast<unsigned char*>(row->record_);
    for (uint64_t i = 0; i < desc_->col_count; ++i) {
      const OrvStatColDesc& col = desc_->col_list[i];
      uint64_t width = ColumnWidth(col);
      if (col.reset == kOrvStatResetKeep || col.type == kOrvStatTypeString || width == 0 ||
          !ColumnInRecord(col, width, desc_->rec_size)) {
        continue;
      }
      uint64_t value = ResetValue(col.type, col.reset);
      if (width == 4) {
        StoreRelaxed<uint32_t>(rec + col.offset, static_cast<uint32_t>(value));
      } else {
        StoreRelaxed<uint64_t>(rec + col.offset, value);
      }
    }
  }
}

OrvErr OrvStatRow::Load(const OrvStatTable* table, void* buf) {
  OrvLockGuard lock(load_mutex_);
  if (table == nullptr || load_table_ != table) {
    return kOrvErrNotFound;
  }
  return load_(this, table->desc(), ctx_, buf);
}

void OrvStatRow::EndLoads() {
  OrvLockGuard lock(load_mutex_);
  load_table_ = nullptr;
}

OrvErr OrvStatRow::LoadAtomicData(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf) {
  unsigned char* src = static_cast<unsigned char*>(row->record_);
  unsigned char* dst = static_cast<unsigned char*>(buf);
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    const OrvStatColDesc& col = desc->col_list[i];
    uint64_t width = ColumnWidth(col);
    if (width == 0 && col.type != kOrvStatTypeString) {
      ORV_LOGE("Unsupported statistic value type %d.", static_cast<int>(col.type));
      return kOrvErrUnsupported;
    }
    if (!ColumnInRecord(col, width, desc->rec_size)) {
      ORV_LOGE("Statistic column %s lies outside its record of size %" PRIu64 ".", col.name, desc->rec_size);
      return kOrvErrInvalidData;
    }
    if (col.type == kOrvStatTypeString) {
      std::memcpy(dst + col.offset, src + col.offset, width);
    } else if (width == 4) {
      uint32_t v = LoadRelaxed<uint32_t>(src + col.offset);
      std::memcpy(dst + col.offset, &v, sizeof(v));
    } else {
      uint64_t v = LoadRelaxed<uint64_t>(src + col.offset);
      std::memcpy(dst + col.offset, &v, sizeof(v));
    }
  }
  return kOrvErrNone;
}

OrvStatData::~OrvStatData() { OrvFree(buf_); }

OrvErr OrvStatData::CreateSnapshot(const OrvStatTable* table, OrvStatRow* row) {
  if (table == nullptr || row == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvFree(buf_);
  buf_ = nullptr;
  desc_ = table->desc();
  size_t size = desc_->rec_size;
  buf_ = OrvAlloc(kOrvHeapMain, size);
  if (buf_ == nullptr) {
    ORV_LOGE("Failed to allocate statistic data snapshot of size %zu.", size);
    return kOrvErrNoMem;
  }
  return row->Load(table, buf_);
}

OrvErr OrvStatGetValStr(const void* rec, size_t size, size_t offset, OrvStatType type, size_t buf_size,
                        bool convert_to_ns, char* buf, size_t* len) {
  if (rec == nullptr || buf == nullptr || buf_size == 0) {
    ORV_LOGE("No record or output buffer for a statistic value.\n");
    return kOrvErrInvalidArg;
  }
  const unsigned char* p = static_cast<const unsigned char*>(rec) + offset;
  size_t need = NumericWidth(type);
  if (need == 0 && type != kOrvStatTypeString) {
    ORV_LOGE("Unrecognized statistic type: %d.\n", static_cast<int>(type));
    return kOrvErrInvalidData;
  }
  if (size < need) {
    ORV_LOGE("Statistic value size of %zu too small for type size of %zu.\n", size, need);
    return kOrvErrTooSmall;
  }
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  if (need == 4) {
    std::memcpy(&v32, p, sizeof(v32));
  } else if (need == 8) {
    std::memcpy(&v64, p, sizeof(v64));
  }
  int n = 0;
  switch (type) {
    case kOrvStatTypeU32:
      n = std::snprintf(buf, buf_size, "%" PRIu32, v32);
      break;
    case kOrvStatTypeI32:
      n = std::snprintf(buf, buf_size, "%" PRId32, static_cast<int32_t>(v32));
      break;
    case kOrvStatTypeU64:
      n = std::snprintf(buf, buf_size, "%" PRIu64, v64);
      break;
    case kOrvStatTypeI64:
      n = std::snprintf(buf, buf_size, "%" PRId64, static_cast<int64_t>(v64));
      break;
    case kOrvStatTypeString: {
      const char* s = reinterpret_cast<const char*>(p);
      if (std::memchr(s, '\0', size) == nullptr) {
        ORV_LOGE("Statistic string value too long.\n");
        return kOrvErrInvalidArg;
      }
      n = std::snprintf(buf, buf_size, "%s", s);
      break;
    }
    case kOrvStatTypeHex32:
      n = std::snprintf(buf, buf_size, "0x%" PRIx32, v32);
      break;
    case kOrvStatTypeHex64:
      n = std::snprintf(buf, buf_size, "0x%" PRIx64, v64);
      break;
    case kOrvStatTypeTicks:
      n = std::snprintf(buf, buf_size, "%" PRIu64, convert_to_ns ? OrvFirmwareTicksToNs(v64) : v64);
      break;
    case kOrvStatTypeTimestamp: {
      uint64_t value = OrvTimestampValue(v64);
      if (convert_to_ns && OrvTimestampUnit(v64) == kOrvTimestampUnitTicks) {
        value = OrvFirmwareTicksToNs(value);
      }
      n = std::snprintf(buf, buf_size, "%" PRIu64, value);
      break;
    }
  }
  if (len != nullptr) {
    // What the buffer holds, which is less than the full text when it did not fit.
    *len = n < 0 ? 0 : (static_cast<size_t>(n) < buf_size ? static_cast<size_t>(n) : buf_size - 1);
  }
  return kOrvErrNone;
}

}  // namespace orv
