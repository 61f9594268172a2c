// Readers snapshot rows while their owners remove them and free the records at once. A load that
// outlived its row's removal would read freed memory (ASan) or race the owner's plain writes
// after the removal (TSan), and its magic check would fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "core/orv_stat.h"
#include "core/orv_text_dump.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kMagic = 0x0DDBA11C0FFEEull;
constexpr int kReaders = 4;
constexpr int kRounds = 300;

struct Rec {
  uint64_t magic;
  uint64_t counter;
};

const OrvStatColDesc kRecCols[] = {
    ORV_STAT_COL(Rec, kOrvStatTypeHex64, magic, kOrvStatResetKeep),
    ORV_STAT_COL(Rec, kOrvStatTypeU64, counter, kOrvStatResetCounter),
};
const OrvStatRecDesc kRecDesc = {kRecCols, sizeof(kRecCols) / sizeof(kRecCols[0]), sizeof(Rec)};

std::atomic<bool> g_bad{false};
std::atomic<uint64_t> g_loads{0};

bool MagicOk(uint64_t* magic) { return std::atomic_ref<uint64_t>(*magic).load(std::memory_order_relaxed) == kMagic; }

OrvErr CheckingLoad(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf) {
  Rec* rec = static_cast<Rec*>(row->record());
  if (!MagicOk(&rec->magic)) {
    g_bad = true;
  }
  // Widens the window in which a removal races with this load.
  std::this_thread::yield();
  OrvErr err = OrvStatRow::LoadAtomicData(row, desc, ctx, buf);
  if (!MagicOk(&rec->magic)) {
    g_bad = true;
  }
  g_loads.fetch_add(1);
  return err;
}

// Snapshots every row of the newest table named `name` until `stop`; only 0 and 7 (the table or
// row went away meanwhile) are acceptable results.
void ReadUntil(const char* name, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    refcount::reffed_ptr<OrvStatTable> table;
    if (OrvStatMgr::FindTable(name, &table) != kOrvErrNone) {
      std::this_thread::yield();
      continue;
    }
    uint32_t count = table->GetRowCount();
    for (uint32_t i = 0; i <= count; ++i) {
      refcount::reffed_ptr<OrvStatRow> row;
      if (table->GetRow(static_cast<int>(i), &row) != kOrvErrNone) {
        continue;
      }
      OrvStatData data;
      OrvErr err = data.CreateSnapshot(table.get(), row.get());
      if (err == kOrvErrNone) {
        uint64_t magic;
        std::memcpy(&magic, data.buf(), sizeof(magic));
        if (magic != kMagic) {
          g_bad = true;
        }
      } else if (err != kOrvErrNotFound) {
        g_bad = true;
      }
    }
  }
}

// Waits until the readers have loaded at least once more than `before`.
bool WaitForLoad(uint64_t before) {
  return test::WaitUntil([&] { return g_loads.load() > before; });
}

TEST(StatConcurrencyTest, SnapshotVersusRemoveRowAndFreedRecord) {
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::AddTable("conc", &kRecDesc, &table), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(ReadUntil, "conc", std::cref(stop));
  }

  struct Owned {
    Rec* rec;
    refcount::reffed_ptr<OrvStatRow> row;
  };
  std::deque<Owned> live;
  for (int round = 0; round < kRounds && !g_bad; ++round) {
    Owned o{new Rec{kMagic, 0}, nullptr};
    ASSERT_EQ(table->AddRow(o.rec, CheckingLoad, nullptr, &o.row), kOrvErrNone);
    live.push_back(std::move(o));
    for (Owned& l : live) {
      std::atomic_ref<uint64_t>(l.rec->counter).fetch_add(1, std::memory_order_relaxed);
    }
    ASSERT_TRUE(WaitForLoad(g_loads.load()));
    if (live.size() == 4) {
      Owned& oldest = live.front();
      table->RemoveRow(oldest.row.get());
      // The owner's own plain writes and the free, right after the removal.
      oldest.rec->magic = 0;
      delete oldest.rec;
      live.pop_front();
    }
  }
  for (Owned& l : live) {
    table->RemoveRow(l.row.get());
    l.rec->magic = 0;
    delete l.rec;
  }
  stop = true;
  for (std::thread& t : readers) {
    t.join();
  }
  OrvStatMgr::RemoveTable(table.get());
  EXPECT_FALSE(g_bad.load());
  EXPECT_EQ(table->GetRowCount(), 0u);
}

struct DumpCtx {
  uint64_t magic;
  int reads;
};

void CheckingDump(void* ctx, char* buf, size_t size) {
  auto* c = static_cast<DumpCtx*>(ctx);
  if (!MagicOk(&c->magic)) {
    g_bad = true;
  }
  std::this_thread::yield();
  std::snprintf(buf, size, "read %d", ++c->reads);
  if (!MagicOk(&c->magic)) {
    g_bad = true;
  }
  g_loads.fetch_add(1);
}

// A text dump's row has the entry's text as record, so the first 8 bytes are the text, not a
// magic: the readers here check only the callback's context.
void ReadDumpUntil(const char* name, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    refcount::reffed_ptr<OrvStatTable> table;
    refcount::reffed_ptr<OrvStatRow> row;
    if (OrvStatMgr::FindTable(name, &table) != kOrvErrNone || table->GetRow(0, &row) != kOrvErrNone) {
      std::this_thread::yield();
      continue;
    }
    OrvStatData data;
    OrvErr err = data.CreateSnapshot(table.get(), row.get());
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      g_bad = true;
    }
  }
}

TEST(StatConcurrencyTest, TextDumpUnregisterVersusRead) {
  ASSERT_EQ(OrvTextDumpMgr::Init(), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(ReadDumpUntil, "conc_dump", std::cref(stop));
  }
  for (int round = 0; round < kRounds && !g_bad; ++round) {
    auto* ctx = new DumpCtx{kMagic, 0};
    uint64_t before = g_loads.load();
    ASSERT_EQ(OrvTextDumpMgr::inst_->RegisterDumpCallback("conc_dump", CheckingDump, ctx), kOrvErrNone);
    ASSERT_TRUE(WaitForLoad(before));
    OrvTextDumpMgr::inst_->UnregisterDumpCallback("conc_dump");
    ctx->magic = 0;
    delete ctx;
  }
  stop = true;
  for (std::thread& t : readers) {
    t.join();
  }
  OrvTextDumpMgr::Deinit();
  EXPECT_FALSE(g_bad.load());
}

}  // namespace
}  // namespace orv
