#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::StatNumber;

class WorkerGroupTest : public test::RuntimeTest {
 protected:
  static constexpr int kProxies = 4;

  void SetUp() override {
    test::RuntimeTest::SetUp();
    group_.reset(new (kOrvHeapMain) OrvWorkerGroup(), refcount::kAdoptRef);
    ASSERT_TRUE(group_);
    ASSERT_EQ(group_->Init("TestGroup"), kOrvErrNone);
    for (int i = 0; i < kProxies; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "GroupW%d", i);
      ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker(name, kOrvHeapMain, nullptr, &workers_[i]), kOrvErrNone);
      ASSERT_EQ(group_->AddWorker(workers_[i].get(), &proxies_[i]), kOrvErrNone);
    }
  }
  void TearDown() override {
    for (auto& p : proxies_) {
      p = nullptr;
    }
    group_ = nullptr;
    for (auto& w : workers_) {
      if (w) {
        w->Stop();
      }
      w = nullptr;
    }
    test::RuntimeTest::TearDown();
  }

  refcount::reffed_ptr<OrvWorkerGroup> group_;
  refcount::reffed_ptr<OrvThreadWorker> workers_[kProxies];
  refcount::reffed_ptr<OrvWorkerProxy> proxies_[kProxies];
};

struct RunLog {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> wrong_thread{0};
  std::atomic<int> ran{0};
  // Written only by the one item running at a time.
  std::vector<int> last_seq;
  int out_of_order = 0;
  int last_ticket = -1;
  int ticket_disorder = 0;
};

struct GroupItem {
  RunLog* log;
  OrvThreadWorker* worker;
  int poster;
  int seq;
  int ticket;  // -1 when posters do not take tickets
};

void RunGroupItem(void* data) {
  GroupItem* item = static_cast<GroupItem*>(data);
  RunLog* log = item->log;
  if (log->running.fetch_add(1) != 0) {
    log->overlaps++;
  }
  if (!item->worker->IsCurrentThread()) {
    log->wrong_thread++;
  }
  if (item->seq != log->last_seq[item->poster] + 1) {
    log->out_of_order++;
  }
  log->last_seq[item->poster] = item->seq;
  if (item->ticket >= 0) {
    if (item->ticket != log->last_ticket + 1) {
      log->ticket_disorder++;
    }
    log->last_ticket = item->ticket;
  }
  log->running.fetch_sub(1);
  log->ran++;
}

// Many concurrent posters through all proxies: no two items overlap, each runs on its proxy's
// worker, each poster's order is kept and nothing is lost. With tickets taken in append order the
// whole group runs in posting order.
TEST_F(WorkerGroupTest, ConcurrentPostersNeverOverlapLoseOrReorder) {
  for (bool tickets : {false, true}) {
    constexpr int kPosters = 6;
    constexpr int kPerPoster = 1500;
    RunLog log;
    log.last_seq.assign(kPosters, -1);
    std::mutex ticket_mutex;
    int next_ticket = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          int w = (p + i) % kProxies;
          GroupItem item{&log, workers_[w].get(), p, i, -1};
          std::unique_lock<std::mutex> lock(ticket_mutex, std::defer_lock);
          if (tickets) {
            lock.lock();
            item.ticket = next_ticket++;
          }
          while (proxies_[w]->Enqueue(RunGroupItem, &item, sizeof(item)) != kOrvErrNone) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (std::thread& t : posters) {
      t.join();
    }
    ASSERT_TRUE(test::WaitUntil([&] { return log.ran.load() == kPosters * kPerPoster; }, std::chrono::seconds(60)))
        << log.ran.load();
    EXPECT_EQ(log.overlaps.load(), 0);
    EXPECT_EQ(log.wrong_thread.load(), 0);
    EXPECT_EQ(log.out_of_order, 0);
    EXPECT_EQ(log.ticket_disorder, 0);
  }
  EXPECT_TRUE(test::WaitUntil([] { return StatNumber("worker_stat", "TestGroup", "pending_count") == 0; }));
  EXPECT_EQ(StatNumber("worker_stat", "TestGroup", "total_count"), uint64_t{2 * 6 * 1500});
}

// Scheduling needs no work item: with the pool down to its last item, the item posted with it is
// still scheduled and runs.
TEST_F(WorkerGroupTest, ScheduleSurvivesAnExhaustedPool) {
  compat::SetMemMayAlloc(false);
  static std::atomic<bool> release{false};
  static std::atomic<int> ran{0};
  // Keeps worker 1 busy so the group's item cannot run (and free its pool item) yet.
  ASSERT_EQ(workers_[1]->Enqueue([](void*) { test::WaitUntil([] { return release.load(); }); }, nullptr), kOrvErrNone);
  refcount::reffed_ptr<OrvQueueWorker> holder(new (kOrvHeapMain) OrvQueueWorker(), refcount::kAdoptRef);
  ASSERT_EQ(holder->Init(), kOrvErrNone);
  for (int i = 0; i < 126; ++i) {
    ASSERT_EQ(holder->Enqueue([](void*) {}, nullptr), kOrvErrNone);
  }
  ASSERT_EQ(proxies_[1]->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNone);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 128u);
  EXPECT_EQ(proxies_[2]->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNoMem);
  release = true;
  EXPECT_TRUE(test::WaitUntil([] { return ran.load() == 1; }));
  holder->ClearRemainingWork();
  ASSERT_EQ(proxies_[2]->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return ran.load() == 2; }));
}

// A member worker stopped while the group's process-items item waits in its queue: the item is
// discarded, the group's items for that worker are dropped unrun, later posts for it are refused
// with 11, and the other workers' items, queued before and after, keep running.
TEST_F(WorkerGroupTest, StoppedMemberWorkerDropsOnlyItsItems) {
  static std::atomic<int> ran_stopped{0};
  static std::atomic<int> ran_live{0};
  ran_stopped = 0;
  ran_live = 0;
  ASSERT_EQ(workers_[0]->Enqueue(
                [](void* w) {
                  while (!static_cast<OrvThreadWorker*>(w)->StopRequested()) {
                    std::this_thread::yield();
                  }
                },
                workers_[0].get()),
            kOrvErrNone);
  test::LogCapture log;
  ASSERT_EQ(proxies_[0]->Enqueue([](void*) { ran_stopped++; }, nullptr), kOrvErrNone);
  ASSERT_EQ(proxies_[1]->Enqueue([](void*) { ran_live++; }, nullptr), kOrvErrNone);
  ASSERT_EQ(proxies_[0]->Enqueue([](void*) { ran_stopped++; }, nullptr), kOrvErrNone);
  ASSERT_EQ(proxies_[2]->Enqueue([](void*) { ran_live++; }, nullptr), kOrvErrNone);
  workers_[0]->Stop();
  EXPECT_TRUE(test::WaitUntil([] { return ran_live.load() == 2; }));
  EXPECT_EQ(log.Count("Worker group dropped 2 work items of a stopped worker."), 1);
  EXPECT_EQ(proxies_[0]->Enqueue([](void*) { ran_stopped++; }, nullptr), kOrvErrNotAvailable);
  ASSERT_EQ(proxies_[3]->Enqueue([](void*) { ran_live++; }, nullptr), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return ran_live.load() == 3; }));
  EXPECT_EQ(ran_stopped.load(), 0);
  EXPECT_TRUE(test::WaitUntil([this] { return group_->RefCount() == uint32_t{1 + kProxies}; }));
  EXPECT_EQ(StatNumber("worker_stat", "TestGroup", "pending_count"), 0u);
  EXPECT_EQ(StatNumber("worker_stat", "TestGroup", "total_count"), 3u);
}

// Posts for a member that stopped while the group was idle are refused and leave nothing behind;
// the group stays usable.
TEST_F(WorkerGroupTest, PostsForAStoppedMemberAreRefused) {
  static std::atomic<int> ran{0};
  ran = 0;
  workers_[1]->Stop();
  EXPECT_EQ(proxies_[1]->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNotAvailable);
  ASSERT_EQ(proxies_[0]->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return ran.load() == 1; }));
  EXPECT_TRUE(test::WaitUntil([this] { return group_->RefCount() == uint32_t{1 + kProxies}; }));
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
}

// The discarded process-items item may hold the last reference on its group: the group goes
// with it, and nothing reads the item afterwards.
using WorkerGroupLifetimeTest = test::RuntimeTest;
TEST_F(WorkerGroupLifetimeTest, DiscardedScheduleMayFreeItsGroup) {
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("GroupLastRef", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  ASSERT_EQ(worker->Enqueue(
                [](void* w) {
                  while (!static_cast<OrvThreadWorker*>(w)->StopRequested()) {
                    std::this_thread::yield();
                  }
                },
                worker.get()),
            kOrvErrNone);
  refcount::reffed_ptr<OrvWorkerGroup> group(new (kOrvHeapMain) OrvWorkerGroup(), refcount::kAdoptRef);
  ASSERT_EQ(group->Init("LastRefGroup"), kOrvErrNone);
  refcount::reffed_ptr<OrvWorkerProxy> proxy;
  ASSERT_EQ(group->AddWorker(worker.get(), &proxy), kOrvErrNone);
  static std::atomic<int> ran{0};
  ran = 0;
  ASSERT_EQ(proxy->Enqueue([](void*) { ran++; }, nullptr), kOrvErrNone);
  proxy = nullptr;
  group = nullptr;
  worker->Stop();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(test::StatHasRow("worker_stat", "LastRefGroup"));
}

// The group and each proxy tell whether they hold work: an item running through one proxy, and one
// queued behind it through another, keep both (and the group) busy; a third proxy stays idle.
TEST_F(WorkerGroupTest, AGroupAndItsProxiesAreIdleOnlyWithoutWorkQueuedOrRunning) {
  static std::atomic<bool> entered{false};
  static std::atomic<bool> go{false};
  entered = false;
  go = false;
  EXPECT_TRUE(group_->IsIdle());
  EXPECT_TRUE(proxies_[0]->IsIdle());
  ASSERT_EQ(proxies_[0]->Enqueue(
                [](void*) {
                  entered = true;
                  EXPECT_TRUE(test::WaitUntil([] { return go.load(); }));
                },
                nullptr),
            kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([] { return entered.load(); }));
  ASSERT_EQ(proxies_[1]->Enqueue([](void*) {}, nullptr), kOrvErrNone);
  EXPECT_FALSE(group_->IsIdle());
  EXPECT_FALSE(proxies_[0]->IsIdle());
  EXPECT_FALSE(proxies_[1]->IsIdle());
  EXPECT_TRUE(proxies_[2]->IsIdle());
  go = true;
  EXPECT_TRUE(test::WaitUntil([this] { return group_->IsIdle(); }));
  EXPECT_TRUE(proxies_[0]->IsIdle());
  EXPECT_TRUE(proxies_[1]->IsIdle());
  // Waiting for a proxy's work returns once it ran.
  ASSERT_EQ(proxies_[3]->Enqueue([](void*) { EXPECT_TRUE(test::WaitUntil([] { return go.load(); })); }, nullptr),
            kOrvErrNone);
  OrvWaitWorkerIdle(proxies_[3].get());
  EXPECT_TRUE(proxies_[3]->IsIdle());
}

TEST_F(WorkerGroupTest, DirectPostToTheGroupIsRefused) {
  test::LogCapture log;
  static std::atomic<int> ran{0};
  EXPECT_EQ(group_->Enqueue([](void*) { ran++; }, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(log.Count("Work posted to a worker group without a proxy."), 1);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);

  refcount::reffed_ptr<OrvWorkerGroup> other(new (kOrvHeapMain) OrvWorkerGroup(), refcount::kAdoptRef);
  ASSERT_EQ(other->Init("Other"), kOrvErrNone);
  OrvWork* item = nullptr;
  ASSERT_EQ(OrvWorkMgr::inst_->AllocWork(&item), kOrvErrNone);
  item->handler = [](void*) { ran++; };
  item->kind = kOrvWorkKindContext;
  EXPECT_EQ(other->Enqueue(item, proxies_[0].get()), kOrvErrInvalidArg);
  EXPECT_EQ(log.Count("Work posted through a proxy of another worker group."), 1);
  // A refused item is the caller's.
  OrvWorkMgr::FreeWork(item);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace orv
