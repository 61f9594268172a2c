#include "core/orv_stat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

struct TwoCounters {
  uint32_t id;
  uint32_t hits;
  uint64_t bytes;
};

const OrvStatColDesc kTwoCountersCols[] = {
    ORV_STAT_COL(TwoCounters, kOrvStatTypeU32, id, kOrvStatResetKeep),
    ORV_STAT_COL(TwoCounters, kOrvStatTypeU32, hits, kOrvStatResetCounter),
    ORV_STAT_COL(TwoCounters, kOrvStatTypeU64, bytes, kOrvStatResetCounter),
};
const OrvStatRecDesc kTwoCountersDesc = {kTwoCountersCols, sizeof(kTwoCountersCols) / sizeof(kTwoCountersCols[0]),
                                         sizeof(TwoCounters)};

// Removes every table a test added, so nothing outlives the test.
class StatTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : tables_) {
      OrvStatMgr::RemoveTable(t.get());
    }
    tables_.clear();
    EXPECT_TRUE(test::TableNames().empty());
    compat::FailAllocAfter(-1);
  }

  OrvStatTable* Add(const char* name, const OrvStatRecDesc* desc = &kTwoCountersDesc) {
    refcount::reffed_ptr<OrvStatTable> t;
    EXPECT_EQ(OrvStatMgr::AddTable(name, desc, &t), kOrvErrNone);
    tables_.push_back(t);
    return t.get();
  }

  std::vector<refcount::reffed_ptr<OrvStatTable>> tables_;
};

uint64_t TimesThree(uint64_t ticks) { return ticks * 3; }

TEST(StatValStrTest, FormatsEveryTypeAndRejectsBadFields) {
  struct Case {
    const char* what;
    std::vector<unsigned char> rec;
    size_t size;
    size_t offset;
    uint32_t type;
    bool convert;
    OrvErr err;
    const char* text;  // formatted text, or the log line of the error
  };
  auto u32 = [](uint32_t v) {
    std::vector<unsigned char> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  auto u64 = [](uint64_t v) {
    std::vector<unsigned char> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  auto str = [](const char* s, size_t field) {
    std::vector<unsigned char> b(field, 'x');
    std::memcpy(b.data(), s, std::strlen(s) + 1);
    return b;
  };
  std::vector<unsigned char> at_offset_8 = u64(0);
  for (unsigned char c : u64(77)) {
    at_offset_8.push_back(c);
  }
  const OrvTimestamp ns_stamp = OrvMakeTimestamp(kOrvTimestampUnitNs, 42);
  const OrvTimestamp tick_stamp = OrvMakeTimestamp(kOrvTimestampUnitTicks, 7);
  const Case cases[] = {
      {"u32", u32(4294967295u), 4, 0, 1, false, kOrvErrNone, "4294967295"},
      {"i32", u32(static_cast<uint32_t>(-5)), 4, 0, 2, false, kOrvErrNone, "-5"},
      {"u64", u64(18446744073709551615u), 8, 0, 3, false, kOrvErrNone, "18446744073709551615"},
      {"i64", u64(0x8000000000000000u), 8, 0, 4, false, kOrvErrNone, "-9223372036854775808"},
      {"string", str("abc", 32), 32, 0, 5, false, kOrvErrNone, "abc"},
      {"hex32", u32(0xdeadbeefu), 4, 0, 6, false, kOrvErrNone, "0xdeadbeef"},
      {"hex64", u64(0x123456789abcdef0u), 8, 0, 7, false, kOrvErrNone, "0x123456789abcdef0"},
      {"ticks", u64(1000), 8, 0, 8, false, kOrvErrNone, "1000"},
      {"ticks as ns", u64(1000), 8, 0, 8, true, kOrvErrNone, "3000"},
      {"ns stamp, conversion asked", u64(ns_stamp), 8, 0, 9, true, kOrvErrNone, "42"},
      {"tick stamp as ns", u64(tick_stamp), 8, 0, 9, true, kOrvErrNone, "21"},
      {"tick stamp", u64(tick_stamp), 8, 0, 9, false, kOrvErrNone, "7"},
      {"value at its offset", at_offset_8, 8, 8, 3, false, kOrvErrNone, "77"},
      {"u32 field too small", u32(1), 3, 0, 1, false, kOrvErrTooSmall,
       "Statistic value size of 3 too small for type size of 4.\n"},
      {"hex64 field too small", u64(1), 7, 0, 7, false, kOrvErrTooSmall,
       "Statistic value size of 7 too small for type size of 8.\n"},
      {"stamp field too small", u64(1), 4, 0, 9, false, kOrvErrTooSmall,
       "Statistic value size of 4 too small for type size of 8.\n"},
      {"string filling its field", std::vector<unsigned char>(32, 'a'), 32, 0, 5, false, kOrvErrInvalidArg,
       "Statistic string value too long.\n"},
      {"type 0", u64(1), 8, 0, 0, false, kOrvErrInvalidData, "Unrecognized statistic type: 0.\n"},
      {"type 10", u64(1), 8, 0, 10, false, kOrvErrInvalidData, "Unrecognized statistic type: 10.\n"},
  };
  compat::SetTicksToNs(TimesThree);
  for (const Case& c : cases) {
    test::LogCapture log;
    char buf[64];
    std::memset(buf, '#', sizeof(buf));
    size_t len = 999;
    OrvErr err = OrvStatGetValStr(c.rec.data(), c.size, c.offset, static_cast<OrvStatType>(c.type), sizeof(buf),
                                  c.convert, buf, &len);
    EXPECT_EQ(err, c.err) << c.what;
    if (c.err == kOrvErrNone) {
      EXPECT_STREQ(buf, c.text) << c.what;
      EXPECT_EQ(len, std::strlen(c.text)) << c.what;
    } else {
      EXPECT_EQ(log.Count(c.text), 1) << c.what;
    }
  }
  compat::SetTicksToNs(nullptr);
}

TEST(StatValStrTest, TruncatesToTheBufferAndAlwaysTerminates) {
  uint32_t v = 123456;
  char buf[4];
  size_t len = 0;
  EXPECT_EQ(OrvStatGetValStr(&v, 4, 0, kOrvStatTypeU32, sizeof(buf), false, buf, &len), kOrvErrNone);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(OrvStatGetValStr(&v, 4, 0, kOrvStatTypeU32, 0, false, buf, &len), kOrvErrInvalidArg);
}

// Every column lies in its own 8-byte slot filled with 0x5A before the reset, so a 32-bit write
// that strayed into the upper half would show.
TEST_F(StatTest, ResetWritesByFlagAndType) {
  struct Case {
    OrvStatType type;
    uint32_t flag;
    uint64_t expected;  // in the column's width
  };
  const uint64_t kFill = 0x5A5A5A5A5A5A5A5Au;
  const uint64_t kFill32 = 0x5A5A5A5Au;
  const Case cases[] = {
      {kOrvStatTypeU32, 0, kFill32},
      {kOrvStatTypeU32, 1, 0},
      {kOrvStatTypeU32, 2, 0},
      {kOrvStatTypeU32, 3, 0xFFFFFFFFu},
      {kOrvStatTypeU32, 7, 0},
      {kOrvStatTypeI32, 1, 0},
      {kOrvStatTypeI32, 2, 0x80000000u},
      {kOrvStatTypeI32, 3, 0x7FFFFFFFu},
      {kOrvStatTypeHex32, 2, 0},
      {kOrvStatTypeHex32, 3, 0xFFFFFFFFu},
      {kOrvStatTypeU64, 0, kFill},
      {kOrvStatTypeU64, 1, 0},
      {kOrvStatTypeU64, 2, 0},
      {kOrvStatTypeU64, 3, 0xFFFFFFFFFFFFFFFFu},
      {kOrvStatTypeI64, 1, 0},
      {kOrvStatTypeI64, 2, 0x8000000000000000u},
      {kOrvStatTypeI64, 3, 0x7FFFFFFFFFFFFFFFu},
      {kOrvStatTypeHex64, 3, 0xFFFFFFFFFFFFFFFFu},
      {kOrvStatTypeTicks, 2, 0},
      {kOrvStatTypeTicks, 3, 0xFFFFFFFFFFFFFFFFu},
      {kOrvStatTypeTimestamp, 1, 0},
      {kOrvStatTypeTimestamp, 3, 0xFFFFFFFFFFFFFFFFu},
      {kOrvStatTypeString, 1, kFill},
      {kOrvStatTypeString, 3, kFill},
  };
  constexpr size_t kCount = sizeof(cases) / sizeof(cases[0]);
  OrvStatColDesc cols[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    bool narrow =
        cases[i].type == kOrvStatTypeU32 || cases[i].type == kOrvStatTypeI32 || cases[i].type == kOrvStatTypeHex32;
    cols[i] = {cases[i].type, narrow ? 4u : 8u, i * 8, "col", static_cast<OrvStatResetType>(cases[i].flag)};
  }
  const OrvStatRecDesc desc = {cols, kCount, kCount * 8};
  std::vector<uint64_t> rec(kCount, kFill);
  refcount::reffed_ptr<OrvStatRow> row;
  ASSERT_EQ(Add("reset_flags", &desc)->AddRow(rec.data(), &row), kOrvErrNone);

  ASSERT_EQ(OrvStatMgr::ResetTable("reset_flags"), kOrvErrNone);
  for (size_t i = 0; i < kCount; ++i) {
    if (cols[i].size == 4) {
      uint32_t low;
      uint32_t high;
      std::memcpy(&low, &rec[i], 4);
      std::memcpy(&high, reinterpret_cast<unsigned char*>(&rec[i]) + 4, 4);
      EXPECT_EQ(low, cases[i].expected) << "case " << i;
      EXPECT_EQ(high, kFill32) << "case " << i;
    } else {
      EXPECT_EQ(rec[i], cases[i].expected) << "case " << i;
    }
  }
  EXPECT_EQ(OrvStatMgr::ResetTable("no_such_table"), kOrvErrNotFound);
}

TEST_F(StatTest, TablesNewestFirstRowsInInsertionOrder) {
  Add("first");
  Add("second");
  OrvStatTable* third = Add("third");
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"third", "second", "first"}));

  EXPECT_EQ(third->GetRowCount(), 0u);
  refcount::reffed_ptr<OrvStatRow> row;
  EXPECT_EQ(third->GetRow(0, &row), kOrvErrNotFound);

  TwoCounters recs[3] = {{10, 0, 0}, {11, 0, 0}, {12, 0, 0}};
  refcount::reffed_ptr<OrvStatRow> rows[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(third->AddRow(&recs[i], &rows[i]), kOrvErrNone);
  }
  EXPECT_EQ(third->GetRowCount(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::ReadValue("third", i, "id"), std::to_string(10 + i));
  }
  EXPECT_EQ(third->GetRow(3, &row), kOrvErrNotFound);
  EXPECT_EQ(third->GetRow(-1, &row), kOrvErrNotFound);

  // Removing the middle row keeps the others in order.
  third->RemoveRow(rows[1].get());
  EXPECT_EQ(third->GetRowCount(), 2u);
  EXPECT_EQ(test::ReadValue("third", 0, "id"), "10");
  EXPECT_EQ(test::ReadValue("third", 1, "id"), "12");

  OrvStatMgr::RemoveTable(tables_[1].get());
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"third", "first"}));
}

TEST_F(StatTest, SameNameTableHidesTheOlderOne) {
  OrvStatTable* older = Add("dup");
  OrvStatTable* newer = Add("dup");
  TwoCounters old_rec = {1, 5, 50};
  TwoCounters new_rec = {2, 6, 60};
  refcount::reffed_ptr<OrvStatRow> old_row;
  refcount::reffed_ptr<OrvStatRow> new_row;
  ASSERT_EQ(older->AddRow(&old_rec, &old_row), kOrvErrNone);
  ASSERT_EQ(newer->AddRow(&new_rec, &new_row), kOrvErrNone);

  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"dup", "dup"}));
  refcount::reffed_ptr<OrvStatTable> found;
  ASSERT_EQ(OrvStatMgr::FindTable("dup", &found), kOrvErrNone);
  EXPECT_EQ(found.get(), newer);

  ASSERT_EQ(OrvStatMgr::ResetTable("dup"), kOrvErrNone);
  EXPECT_EQ(new_rec.hits, 0u);
  EXPECT_EQ(new_rec.bytes, 0u);
  EXPECT_EQ(new_rec.id, 2u);
  EXPECT_EQ(old_rec.hits, 5u);

  OrvStatMgr::RemoveTable(newer);
  ASSERT_EQ(OrvStatMgr::FindTable("dup", &found), kOrvErrNone);
  EXPECT_EQ(found.get(), older);
  EXPECT_EQ(OrvStatMgr::FindTable("dupe", &found), kOrvErrNotFound);
}

std::atomic<int> g_loads{0};

OrvErr CountingLoad(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf) {
  g_loads.fetch_add(1);
  return OrvStatRow::LoadAtomicData(row, desc, ctx, buf);
}

TEST_F(StatTest, RemovedRowIsNeverLoadedAndItsRecordMayGo) {
  OrvStatTable* table = Add("removal");
  auto* rec = new TwoCounters{7, 1, 2};
  refcount::reffed_ptr<OrvStatRow> row;
  ASSERT_EQ(table->AddRow(rec, CountingLoad, nullptr, &row), kOrvErrNone);
  g_loads = 0;
  EXPECT_EQ(test::ReadValue("removal", 0, "id"), "7");
  EXPECT_EQ(g_loads.load(), 1);

  // A reader that took its row reference before the removal.
  refcount::reffed_ptr<OrvStatRow> reader_ref;
  ASSERT_EQ(table->GetRow(0, &reader_ref), kOrvErrNone);
  table->RemoveRow(row.get());
  delete rec;

  OrvStatData data;
  EXPECT_EQ(data.CreateSnapshot(table, reader_ref.get()), kOrvErrNotFound);
  EXPECT_EQ(test::ReadValue("removal", 0, "id"), "<error 7>");
  EXPECT_EQ(g_loads.load(), 1);
  EXPECT_EQ(table->GetRowCount(), 0u);
  table->RemoveRow(row.get());
  EXPECT_EQ(table->GetRowCount(), 0u);
}

TEST_F(StatTest, SnapshotRefusesARowOfAnotherTable) {
  OrvStatTable* a = Add("a");
  OrvStatTable* b = Add("b");
  TwoCounters rec = {1, 2, 3};
  refcount::reffed_ptr<OrvStatRow> row;
  ASSERT_EQ(a->AddRow(&rec, &row), kOrvErrNone);
  OrvStatData data;
  EXPECT_EQ(data.CreateSnapshot(b, row.get()), kOrvErrNotFound);
  ASSERT_EQ(data.CreateSnapshot(a, row.get()), kOrvErrNone);
  TwoCounters copy;
  std::memcpy(&copy, data.buf(), sizeof(copy));
  EXPECT_EQ(copy.id, 1u);
  EXPECT_EQ(copy.hits, 2u);
  EXPECT_EQ(copy.bytes, 3u);
  a->RemoveRow(row.get());
}

TEST_F(StatTest, SnapshotFailsOnBadDescriptors) {
  struct Case {
    OrvStatColDesc col;
    OrvErr err;
    const char* log;
  };
  const Case cases[] = {
      {{static_cast<OrvStatType>(0), 4, 0, "zero", kOrvStatResetKeep},
       kOrvErrUnsupported,
       "Unsupported statistic value type 0."},
      {{static_cast<OrvStatType>(10), 4, 0, "ten", kOrvStatResetKeep},
       kOrvErrUnsupported,
       "Unsupported statistic value type 10."},
      {{kOrvStatTypeU64, 8, 12, "outside", kOrvStatResetKeep},
       kOrvErrInvalidData,
       "Statistic column outside lies outside its record of size 16."},
  };
  for (const Case& c : cases) {
    const OrvStatRecDesc desc = {&c.col, 1, 16};
    uint64_t rec[2] = {1, 2};
    OrvStatTable* table = Add("bad", &desc);
    refcount::reffed_ptr<OrvStatRow> row;
    ASSERT_EQ(table->AddRow(rec, &row), kOrvErrNone);
    test::LogCapture log;
    OrvStatData data;
    EXPECT_EQ(data.CreateSnapshot(table, row.get()), c.err) << c.log;
    EXPECT_EQ(log.Count(c.log), 1) << c.log;
    table->RemoveRow(row.get());
    OrvStatMgr::RemoveTable(table);
  }
  const OrvStatRecDesc empty = {nullptr, 0, 0};
  OrvStatTable* table = Add("empty", &empty);
  int rec = 0;
  refcount::reffed_ptr<OrvStatRow> row;
  ASSERT_EQ(table->AddRow(&rec, &row), kOrvErrNone);
  OrvStatData data;
  EXPECT_EQ(data.CreateSnapshot(table, row.get()), kOrvErrNone);
  table->RemoveRow(row.get());
}

TEST_F(StatTest, AllocationFailuresAreLoggedAndLeaveNothingBehind) {
  refcount::reffed_ptr<OrvStatTable> t;
  test::ExpectAllocFailures(
      {{0, "Failed to create ORV statistic table."}, {1, "Failed to allocate a statistic name string."}},
      [&] { return OrvStatMgr::AddTable("t", &kTwoCountersDesc, &t); },
      [&] {
        EXPECT_FALSE(t);
        EXPECT_TRUE(test::TableNames().empty());
      });

  OrvStatTable* table = Add("t");
  TwoCounters rec = {};
  refcount::reffed_ptr<OrvStatRow> row;
  test::ExpectAllocFailures(
      {{0, "Failed to create ORV statistic row."}}, [&] { return table->AddRow(&rec, &row); },
      [&] { EXPECT_EQ(table->GetRowCount(), 0u); });
  ASSERT_EQ(table->AddRow(&rec, &row), kOrvErrNone);
  OrvStatData data;
  test::ExpectAllocFailures({{0, "Failed to allocate statistic data snapshot of size 16."}},
                            [&] { return data.CreateSnapshot(table, row.get()); });
  table->RemoveRow(row.get());
}

TEST_F(StatTest, DestroyedTableLeavesItsRowsUnloadable) {
  TwoCounters rec = {3, 0, 0};
  refcount::reffed_ptr<OrvStatRow> row;
  {
    refcount::reffed_ptr<OrvStatTable> t;
    ASSERT_EQ(OrvStatMgr::AddTable("short", &kTwoCountersDesc, &t), kOrvErrNone);
    ASSERT_EQ(t->AddRow(&rec, &row), kOrvErrNone);
    EXPECT_EQ(row->RefCount(), 2u);
    OrvStatMgr::RemoveTable(t.get());
  }
  // The table is gone and has dropped its reference; the owner's is the last.
  EXPECT_EQ(row->RefCount(), 1u);
  refcount::reffed_ptr<OrvStatTable> other;
  ASSERT_EQ(OrvStatMgr::AddTable("other", &kTwoCountersDesc, &other), kOrvErrNone);
  tables_.push_back(other);
  OrvStatData data;
  EXPECT_EQ(data.CreateSnapshot(other.get(), row.get()), kOrvErrNotFound);
}

}  // namespace
}  // namespace orv
