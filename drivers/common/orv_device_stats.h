// A device's statistics event counters, as rows of its driver's table, and its text dump under
// a per-instance name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_text_dump.h"

namespace orv {

// One row of a driver's event statistics: "event_name" and "event_count".
struct OrvDeviceEventStat {
  char event_name[32];
  uint32_t event_count;
};
extern const OrvStatRecDesc kOrvDeviceEventStatDesc;

// A device's event counters, one per event id below kCount, as rows of the driver's table. The
// constructor's caller names them; RecordEvent, SetMaxEventValue and SetEventValue from any
// thread; AddRows and RemoveRows from InitDerived and DeinitDerived.
template <size_t kCount>
class OrvDeviceEventCounters {
 public:
  OrvDeviceEventCounters() = default;
  explicit OrvDeviceEventCounters(const char* const (&names)[kCount]) {
    for (size_t id = 0; id < kCount; id++) {
      std::snprintf(entries_[id].stat.event_name, sizeof(entries_[id].stat.event_name), "%s", names[id]);
    }
  }
  // The names of a shared list of events followed by a chip's own.
  template <size_t kFirst, size_t kRest>
  OrvDeviceEventCounters(const char* const (&first)[kFirst], const char* const (&rest)[kRest]) {
    static_assert(kFirst + kRest == kCount);
    for (size_t id = 0; id < kCount; id++) {
      const char* name = id < kFirst ? first[id] : rest[id - kFirst];
      std::snprintf(entries_[id].stat.event_name, sizeof(entries_[id].stat.event_name), "%s", name);
    }
  }

  void RecordEvent(size_t id) {
    if (id < kCount) {
      std::atomic_ref<uint32_t>(entries_[id].stat.event_count).fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Raises the count to `value`; never lowers it.
  void SetMaxEventValue(size_t id, uint32_t value) {
    if (id >= kCount) {
      return;
    }
    std::atomic_ref<uint32_t> count(entries_[id].stat.event_count);
    uint32_t seen = count.load(std::memory_order_relaxed);
    while (seen < value && !count.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  // Stores `value` (a reset of the count).
  void SetEventValue(size_t id, uint32_t value) {
    if (id < kCount) {
      std::atomic_ref<uint32_t>(entries_[id].stat.event_count).store(value, std::memory_order_relaxed);
    }
  }
  uint32_t count(size_t id) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(entries_[id].stat.event_count))
        .load(std::memory_order_relaxed);
  }

  // Zeroes every count and adds one row per event to `table`, stopping at the first failure;
  // the rows added stay for RemoveRows.
  OrvErr AddRows(OrvStatTable* table) {
    table_.reset(table);
    for (Entry& e : entries_) {
      std::atomic_ref<uint32_t>(e.stat.event_count).store(0, std::memory_order_relaxed);
      OrvErr err = table->AddRow(&e.stat, &e.row);
      if (err != kOrvErrNone) {
        return err;
      }
    }
    return kOrvErrNone;
  }
  void RemoveRows() {
    refcount::reffed_ptr<OrvStatTable> table = std::move(table_);
    for (Entry& e : entries_) {
      refcount::reffed_ptr<OrvStatRow> row = std::move(e.row);
      if (row && table) {
        table->RemoveRow(row.get());
      }
    }
  }

 private:
  struct Entry {
    OrvDeviceEventStat stat{};
    refcount::reffed_ptr<OrvStatRow> row;
  };
  Entry entries_[kCount];
  refcount::reffed_ptr<OrvStatTable> table_;
};

// A device's text dump under a per-instance name, such as "lsm6dsr%d_dump". The dump manager keeps
// the name's pointer, so the name lives here for as long as the dump is registered. Register and
// Unregister from InitDerived and DeinitDerived.
class OrvDeviceTextDump {
 public:
  static constexpr size_t kNameSize = 32;

  // kOrvErrTooBig for a name that does not fit; kOrvErrNotAvailable without a dump manager.
  OrvErr Register(const char* format, int instance, OrvTextDumpFn fn, void* ctx);
  // Nothing when not registered.
  void Unregister();
  const char* name() const { return name_; }

 private:
  char name_[kNameSize] = {};
  bool registered_ = false;
};

// The text of a dump callback: pieces appended in order, each only while the text so far is
// shorter than the buffer; a piece that does not fit is cut and the text stays terminated. On the
// thread of the dump's callback.
class OrvDumpText {
 public:
  // A null buffer or a size of 0 takes nothing.
  OrvDumpText(char* buffer, size_t size) : buffer_(buffer), size_(buffer != nullptr ? size : 0) {}
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The text's length so far (at most the buffer's size less its terminator), and the size.
  size_t used() const { return used_ < size_ ? used_ : (size_ != 0 ? size_ - 1 : 0); }
  size_t size() const { return size_; }

 private:
  char* const buffer_;
  const size_t size_;
  size_t used_ = 0;
};

}  // namespace orv
