/*
 * Checks memory pools through their addresses and through the counters each pool shows as a row of
 * the "mem_pool_stat" table. A pool hands out a freed block before it asks the heap for another,
 * so tests that need a heap allocation keep earlier blocks in use. The fixture starts the manager
 * that owns the table, and compat::FailAllocAfter() makes chosen heap allocations fail. Row 0 is
 * the test's own pool as long as no other pool is alive.
 */
#include "core/orv_mem_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class MemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvMemPoolMgr::Init(), kOrvErrNone); }
  void TearDown() override {
    // Comes first, as a test that ends early on a failed ASSERT may leave the injected failure
    // switched on; -1 switches it off.
    compat::FailAllocAfter(-1);
    // May be the second call, after a test that has already stopped the manager, so it must cope
    // with there being no instance.
    OrvMemPoolMgr::Deinit();
    EXPECT_EQ(OrvMemPoolMgr::inst_, nullptr);
    EXPECT_TRUE(test::TableNames().empty());
  }

  refcount::reffed_ptr<OrvMemPool> Create(const char* name, unsigned long size) {
    refcount::reffed_ptr<OrvMemPool> pool;
    EXPECT_EQ(OrvMemPoolMgr::inst_->InstCreatePool(name, size, kOrvHeapLowPower, &pool), kOrvErrNone);
    return pool;
  }

  // Row `index` of "mem_pool_stat" as its record.
  static OrvMemPoolStat Stat(int index = 0) {
    // Rows are counted from 0 among the pools now alive, so a pool's index can drop when an
    // earlier one is released.
    OrvMemPoolStat stat{};
    EXPECT_EQ(test::ReadRow(OrvMemPoolMgr::kMemPoolStatName, index, &stat, sizeof(stat)), kOrvErrNone);
    return stat;
  }
};

TEST_F(MemPoolTest, AllocFreeAllocReusesTheBlock) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("FlatBuffer", 1032);
  void* a = pool->Alloc();
  ASSERT_NE(a, nullptr);
  std::memset(a, 0xAB, 1032);
  pool->Free(a);
  void* b = pool->Alloc();
  EXPECT_EQ(b, a);
  // The two counters differ on purpose: alloc_count counts successful Alloc() calls, here 2, while
  // block_count counts blocks obtained from the heap, here 1 because the second call reused the
  // first block.
  OrvMemPoolStat stat = Stat();
  EXPECT_STREQ(stat.name, "FlatBuffer");
  EXPECT_EQ(stat.block_size, 1032u);
  EXPECT_EQ(stat.block_count, 1u);
  EXPECT_EQ(stat.alloc_count, 2u);
  EXPECT_EQ(stat.alloc_err_count, 0u);
  EXPECT_EQ(pool->heap(), kOrvHeapLowPower);
  pool->Free(b);
}

TEST_F(MemPoolTest, BlocksAreAtLeastEightBytes) {
  struct Case {
    unsigned long asked;
    uint64_t block;
  };
  // Only sizes under 8 are raised, to leave room for the link. Larger ones are not rounded to a
  // multiple: 9 stays 9.
  const Case cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 9}, {256, 256}};
  for (const Case& c : cases) {
    // Released at the end of each pass, so that Stat() finds the current pool in row 0.
    refcount::reffed_ptr<OrvMemPool> pool = Create("small", c.asked);
    EXPECT_EQ(pool->block_size(), c.block) << c.asked;
    EXPECT_EQ(Stat().block_size, c.block) << c.asked;
    // Two blocks on the free list at once use the first 8 bytes of each as the link.
    void* x = pool->Alloc();
    void* y = pool->Alloc();
    pool->Free(x);
    pool->Free(y);
    // The free list is last in, first out: x was freed before y, so y comes back first.
    EXPECT_EQ(pool->Alloc(), y);
    EXPECT_EQ(pool->Alloc(), x);
    pool->Free(x);
    pool->Free(y);
  }
}

TEST_F(MemPoolTest, HeapFailureCountsOnlyTheError) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("Transport message buffer", 256);
  // The pool is new and has no free block, so Alloc() must go to the heap, where the very next
  // allocation fails.
  compat::FailAllocAfter(0);
  EXPECT_EQ(pool->Alloc(), nullptr);
  compat::FailAllocAfter(-1);
  OrvMemPoolStat stat = Stat();
  EXPECT_EQ(stat.alloc_err_count, 1u);
  EXPECT_EQ(stat.alloc_count, 0u);
  EXPECT_EQ(stat.block_count, 0u);
  void* block = pool->Alloc();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Stat().block_count, 1u);
  pool->Free(block);
}

TEST_F(MemPoolTest, LongNamesAreTruncatedTo31Characters) {
  const std::string forty(40, 'n');
  refcount::reffed_ptr<OrvMemPool> pool = Create(forty.c_str(), 16);
  EXPECT_EQ(test::ReadValue(OrvMemPoolMgr::kMemPoolStatName, 0, "name"), forty.substr(0, 31));
}

TEST_F(MemPoolTest, ResetClearsCountersAndKeepsTheRest) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("Sample event batch", 1856);
  // Kept in use so that the next Alloc() cannot reuse it and runs into the injected failure. That
  // brings alloc_count and alloc_err_count to 1 each before the reset.
  void* block = pool->Alloc();
  compat::FailAllocAfter(0);
  EXPECT_EQ(pool->Alloc(), nullptr);
  compat::FailAllocAfter(-1);
  ASSERT_EQ(OrvStatMgr::ResetTable(OrvMemPoolMgr::kMemPoolStatName), kOrvErrNone);
  OrvMemPoolStat stat = Stat();
  EXPECT_STREQ(stat.name, "Sample event batch");
  EXPECT_EQ(stat.block_size, 1856u);
  // Describes memory the pool still holds rather than past activity, so a reset must leave it
  // alone.
  EXPECT_EQ(stat.block_count, 1u);
  EXPECT_EQ(stat.alloc_count, 0u);
  EXPECT_EQ(stat.alloc_err_count, 0u);
  pool->Free(block);
}

TEST_F(MemPoolTest, ReleasingThePoolRemovesItsRowAndFreesItsBlocks) {
  refcount::reffed_ptr<OrvMemPool> first = Create("first", 64);
  refcount::reffed_ptr<OrvMemPool> second = Create("second", 64);
  // All three are taken before any is freed. Freeing each one at once would give the same block
  // three times and leave only one on the free list.
  void* blocks[3] = {first->Alloc(), first->Alloc(), first->Alloc()};
  for (void* b : blocks) {
    first->Free(b);
  }
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable(OrvMemPoolMgr::kMemPoolStatName, &table), kOrvErrNone);
  EXPECT_EQ(table->GetRowCount(), 2u);
  // The free blocks go back to the heap: the leak checker of the asan build sees any left.
  first = nullptr;
  EXPECT_EQ(table->GetRowCount(), 1u);
  // The remaining pool has moved up from row 1 to row 0.
  EXPECT_STREQ(Stat().name, "second");
}

TEST_F(MemPoolTest, PoolMayOutliveTheManager) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("late", 32);
  void* block = pool->Alloc();
  // From here the pool works without its manager and table: it must still take blocks back, reuse
  // them and free itself.
  OrvMemPoolMgr::Deinit();
  pool->Free(block);
  EXPECT_EQ(pool->Alloc(), block);
  pool->Free(block);
  pool = nullptr;
}

TEST_F(MemPoolTest, CreateFailuresKeepWhatThePointerHeld) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("kept", 32);
  OrvMemPool* kept = pool.get();
  // Each pair gives the allocation that fails, counted from 0, and the line it logs: first the
  // pool object, then its statistic row.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV memory pool."}, {1, "Failed to create ORV statistic row."}},
      [&] { return OrvMemPoolMgr::inst_->InstCreatePool("new", 32, kOrvHeapMain, &pool); },
      [&] { EXPECT_EQ(pool.get(), kept); });
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable(OrvMemPoolMgr::kMemPoolStatName, &table), kOrvErrNone);
  // A row left behind by a failed creation would show up here as a second one.
  EXPECT_EQ(table->GetRowCount(), 1u);
}

TEST_F(MemPoolTest, ThreadsShareOnePool) {
  refcount::reffed_ptr<OrvMemPool> pool = Create("shared", 64);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto* block = static_cast<unsigned char*>(pool->Alloc());
        ASSERT_NE(block, nullptr);
        // Fills the whole block with the thread's number. If another thread were given the same
        // block meanwhile, its number would turn up in the check below.
        std::memset(block, t, 64);
        for (int j = 0; j < 64; ++j) {
          ASSERT_EQ(block[j], t);
        }
        pool->Free(block);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  OrvMemPoolStat stat = Stat();
  EXPECT_EQ(stat.alloc_count, uint64_t{kThreads} * kRounds);
  // A thread holds at most one block at a time, so no more than 4 are ever out at once and the
  // 8000 allocations need at most 4 blocks.
  EXPECT_LE(stat.block_count, uint32_t{kThreads});
}

// Does without the fixture, whose SetUp() would already have started the manager.
TEST(MemPoolMgrTest, InitFailuresLeaveNoInstance) {
  test::ExpectAllocFailures(
      {{0, "Failed to create ORV memory pool manager instance."}, {1, "Failed to create ORV statistic table."}},
      [] { return OrvMemPoolMgr::Init(); },
      [] {
        EXPECT_EQ(OrvMemPoolMgr::inst_, nullptr);
        EXPECT_TRUE(test::TableNames().empty());
      });
  OrvMemPoolMgr::Deinit();
}

TEST(MemStatTest, HeapRowsShowTheirNamesAndZeroCounts) {
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::AddTable(kMemStatName, &kMemStatRecDesc, &table), kOrvErrNone);
  refcount::reffed_ptr<OrvStatRow> rows[2];
  // The rows refer to entries of the global list, and their order of adding decides the index read
  // below.
  ASSERT_EQ(table->AddRow(&g_mem_stat_list[kOrvHeapMain], &rows[0]), kOrvErrNone);
  ASSERT_EQ(table->AddRow(&g_mem_stat_list[kOrvHeapLowPower], &rows[1]), kOrvErrNone);
  const char* names[] = {"Main", "Low Power"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test::ReadValue("mem_stat", i, "heap_name"), names[i]);
    for (const char* col : {"acc_alloc_byte_count", "alloc_count", "dealloc_count", "alloc_err_count"}) {
      EXPECT_EQ(test::ReadValue("mem_stat", i, col), "0") << col;
    }
    for (const char* col : {"base", "size", "usage"}) {
      EXPECT_EQ(test::ReadValue("mem_stat", i, col), "0x0") << col;
    }
  }
  EXPECT_STREQ(g_mem_stat_list[kOrvHeapNone].heap_name, "");
  table->RemoveRow(rows[0].get());
  table->RemoveRow(rows[1].get());
  OrvStatMgr::RemoveTable(table.get());
}

}  // namespace
}  // namespace orv
