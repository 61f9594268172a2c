// The builders' allocator as "flat_buffer_stat" and the "FlatBuffer" pool show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "msg/orv_fbb.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_msg.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class FlatBufferMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvMemPoolMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvFlatBufferMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvFlatBufferMgr::Deinit();
    OrvMemPoolMgr::Deinit();
    EXPECT_EQ(OrvFlatBufferMgr::inst_.Peek(), nullptr);
    EXPECT_TRUE(test::TableNames().empty());
  }

  static OrvFlatBufferStat Stat() {
    OrvFlatBufferStat stat{};
    EXPECT_EQ(test::ReadRow(OrvFlatBufferMgr::kFlatBufferStatName, 0, &stat, sizeof(stat)), kOrvErrNone);
    return stat;
  }

  // Blocks the "FlatBuffer" pool has handed out so far.
  static uint64_t PoolAllocs() {
    refcount::reffed_ptr<OrvStatTable> table;
    EXPECT_EQ(OrvStatMgr::FindTable(OrvMemPoolMgr::kMemPoolStatName, &table), kOrvErrNone);
    for (int i = 0; i < static_cast<int>(table->GetRowCount()); ++i) {
      OrvMemPoolStat pool{};
      EXPECT_EQ(test::ReadRow(OrvMemPoolMgr::kMemPoolStatName, i, &pool, sizeof(pool)), kOrvErrNone);
      if (std::string(pool.name) == OrvFlatBufferMgr::kFlatBufferPoolName) {
        EXPECT_EQ(pool.block_size, 1032u);
        return pool.alloc_count;
      }
    }
    ADD_FAILURE() << "no FlatBuffer pool";
    return 0;
  }

  OrvFlatBufferAllocator& alloc_ = OrvFlatBufferBuilder::allocator_;
};

TEST_F(FlatBufferMgrTest, PoolServesUpTo1024BytesAndTheHeapTheRest) {
  uint8_t* small = alloc_.allocate(1024);
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.alloc_count, 1u);
  EXPECT_EQ(s.tot_alloc_count, 1u);
  EXPECT_EQ(s.tot_pool_alloc_count, 1u);
  EXPECT_EQ(s.max_alloc_size, 1024u);
  EXPECT_EQ(PoolAllocs(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 8, 0u);

  uint8_t* large = alloc_.allocate(1025);
  s = Stat();
  EXPECT_EQ(s.alloc_count, 2u);
  EXPECT_EQ(s.max_alloc_count, 2u);
  EXPECT_EQ(s.tot_alloc_count, 2u);
  EXPECT_EQ(s.tot_pool_alloc_count, 1u);
  EXPECT_EQ(s.max_alloc_size, 1025u);
  EXPECT_EQ(PoolAllocs(), 1u);

  alloc_.deallocate(small, 1024);
  alloc_.deallocate(large, 1025);
  s = Stat();
  EXPECT_EQ(s.alloc_count, 0u);
  EXPECT_EQ(s.max_alloc_count, 2u);
  EXPECT_EQ(s.tot_dealloc_count, 2u);
  // The pool block came back: the next small request reuses it.
  uint8_t* again = alloc_.allocate(16);
  EXPECT_EQ(again, small);
  alloc_.deallocate(again, 16);
  EXPECT_EQ(test::ReadValue(OrvFlatBufferMgr::kFlatBufferStatName, 0, "tot_pool_alloc_count"), "2");
}

TEST_F(FlatBufferMgrTest, SmallMessageCostsOnePoolBlock) {
  {
    OrvFbb<OrvMsgGetServerRespBuilder> fbb;
    fbb.Table()->add_handle(3);
    EXPECT_GT(fbb.Size(), 0u);
    EXPECT_EQ(Stat().tot_alloc_count, 1u);
  }
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.tot_pool_alloc_count, 1u);
  EXPECT_EQ(s.tot_dealloc_count, 1u);
  EXPECT_EQ(s.max_alloc_size, 1024u);
}

TEST_F(FlatBufferMgrTest, HeapFailures) {
  // The pool cannot grow: the heap serves the request and the pool count stays.
  compat::FailAllocAfter(0);
  uint8_t* p = alloc_.TryAllocate(100);
  ASSERT_NE(p, nullptr);
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.tot_pool_alloc_count, 0u);
  EXPECT_EQ(s.tot_alloc_count, 1u);

  // Neither has memory.
  compat::FailAllocAfter(0);
  EXPECT_EQ(alloc_.TryAllocate(2000), nullptr);
  compat::FailAllocAfter(-1);
  s = Stat();
  EXPECT_EQ(s.alloc_err_count, 1u);
  EXPECT_EQ(s.max_alloc_size, 2000u);
  EXPECT_EQ(s.alloc_count, 1u);
  EXPECT_EQ(s.tot_alloc_count, 1u);
  alloc_.deallocate(p, 100);
}

TEST_F(FlatBufferMgrTest, ThreadsShareTheAllocator) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every other message is too large for a pool block.
        std::vector<uint8_t> bytes(i % 2 == 0 ? 16 : 3000, static_cast<uint8_t>(t));
        OrvFbb<OrvMsgEchoReqBuilder> fbb;
        auto data = fbb.Fbb().CreateVector(bytes);
        fbb.Table()->add_data(data);
        ASSERT_EQ(flatbuffers::GetRoot<OrvMsgEchoReq>(fbb.Data())->data()->Get(0), static_cast<uint8_t>(t));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.alloc_count, 0u);
  EXPECT_EQ(s.tot_alloc_count, s.tot_dealloc_count);
  EXPECT_EQ(s.tot_pool_alloc_count, static_cast<uint64_t>(kThreads * kRounds / 2));
  EXPECT_LE(s.max_alloc_count, static_cast<uint32_t>(2 * kThreads));
}

TEST_F(FlatBufferMgrTest, ResetKeepsTheOutstandingCount) {
  uint8_t* p = alloc_.allocate(10);
  alloc_.deallocate(alloc_.allocate(3000), 3000);
  ASSERT_EQ(OrvStatMgr::ResetTable(OrvFlatBufferMgr::kFlatBufferStatName), kOrvErrNone);
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.alloc_count, 1u);
  EXPECT_EQ(s.max_alloc_count, 0u);
  EXPECT_EQ(s.tot_alloc_count, 0u);
  EXPECT_EQ(s.tot_dealloc_count, 0u);
  EXPECT_EQ(s.tot_pool_alloc_count, 0u);
  EXPECT_EQ(s.max_alloc_size, 0u);
  alloc_.deallocate(p, 10);
}

TEST_F(FlatBufferMgrTest, BlocksMayOutliveTheManager) {
  uint8_t* pooled = alloc_.allocate(64);
  uint8_t* heaped = alloc_.allocate(5000);
  OrvFlatBufferMgr::Deinit();
  OrvFlatBufferMgr::Deinit();
  // Both go back to the heap; the leak checker of the asan build sees anything left behind.
  alloc_.deallocate(pooled, 64);
  alloc_.deallocate(heaped, 5000);
  // Without a manager builders still work, from the heap.
  OrvFbb<OrvMsgGetServerRespBuilder> fbb;
  fbb.Table()->add_handle(3);
  EXPECT_EQ(flatbuffers::GetRoot<OrvMsgGetServerResp>(fbb.Data())->handle(), 3u);
}

TEST_F(FlatBufferMgrTest, OnlyTheInstanceThatCountedABlockCountsItsRelease) {
  uint8_t* counted = alloc_.allocate(64);
  OrvFlatBufferMgr::Deinit();
  // Allocated while no manager runs, then one from the first instance: both released under a
  // new instance, which counted neither.
  uint8_t* uncounted = alloc_.allocate(64);
  ASSERT_EQ(OrvFlatBufferMgr::Init(), kOrvErrNone);
  uint8_t* own = alloc_.allocate(64);
  alloc_.deallocate(uncounted, 64);
  alloc_.deallocate(counted, 64);
  OrvFlatBufferStat s = Stat();
  EXPECT_EQ(s.alloc_count, 1u);
  EXPECT_EQ(s.tot_dealloc_count, 0u);
  alloc_.deallocate(own, 64);
  s = Stat();
  EXPECT_EQ(s.alloc_count, 0u);
  EXPECT_EQ(s.tot_dealloc_count, 1u);
  EXPECT_EQ(s.tot_alloc_count, 1u);
}

TEST_F(FlatBufferMgrTest, BuildersRunWhileTheManagerStopsAndStarts) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop, t] {
      while (!stop.load()) {
        std::vector<uint8_t> bytes(t == 0 ? 3000 : 16, static_cast<uint8_t>(t));
        OrvFbb<OrvMsgEchoReqBuilder> fbb;
        auto data = fbb.Fbb().CreateVector(bytes);
        fbb.Table()->add_data(data);
        ASSERT_EQ(flatbuffers::GetRoot<OrvMsgEchoReq>(fbb.Data())->data()->size(), bytes.size());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    OrvFlatBufferMgr::Deinit();
    ASSERT_EQ(OrvFlatBufferMgr::Init(), kOrvErrNone);
  }
  stop.store(true);
  for (std::thread& th : threads) th.join();
  // Whatever each instance counted, the last one never goes below zero.
  EXPECT_LT(Stat().alloc_count, 1000u);
}

TEST_F(FlatBufferMgrTest, InitFailuresLeaveNothingBehind) {
  OrvFlatBufferMgr::Deinit();
  // Every allocation of Init in turn fails, until Init gets through.
  long failures =
      test::SweepAllocFailures([] { return OrvFlatBufferMgr::Init(); },
                               [](long n, OrvErr err, const test::LogCapture& log) {
                                 EXPECT_EQ(err, kOrvErrNoMem) << n;
                                 if (n == 0) {
                                   EXPECT_EQ(log.Count("Failed to create ORV FlatBuffer manager instance."), 1);
                                 }
                                 EXPECT_EQ(OrvFlatBufferMgr::inst_.Peek(), nullptr) << n;
                                 std::vector<std::string> names = test::TableNames();
                                 EXPECT_EQ(std::count(names.begin(), names.end(), "flat_buffer_stat"), 0) << n;
                                 refcount::reffed_ptr<OrvStatTable> pools;
                                 ASSERT_EQ(OrvStatMgr::FindTable(OrvMemPoolMgr::kMemPoolStatName, &pools), kOrvErrNone);
                                 EXPECT_EQ(pools->GetRowCount(), 0u) << n;
                               },
                               nullptr, 20);
  EXPECT_NE(OrvFlatBufferMgr::inst_.Peek(), nullptr);
  EXPECT_GE(failures, 3);
  OrvFlatBufferMgr::Deinit();

  OrvMemPoolMgr::Deinit();
  test::LogCapture log;
  EXPECT_EQ(OrvFlatBufferMgr::Init(), kOrvErrNotAvailable);
  EXPECT_EQ(OrvFlatBufferMgr::inst_.Peek(), nullptr);
  ASSERT_EQ(OrvMemPoolMgr::Init(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
