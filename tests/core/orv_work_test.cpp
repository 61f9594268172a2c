#include "core/orv_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::StatNumber;
using WorkTest = test::RuntimeTest;

refcount::reffed_ptr<OrvThreadWorker> NewWorker(const char* name) {
  refcount::reffed_ptr<OrvThreadWorker> worker;
  EXPECT_EQ(OrvWorkMgr::inst_->CreateThreadWorker(name, kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  return worker;
}

// A queue worker (no thread): items stay held until the test drains them.
refcount::reffed_ptr<OrvQueueWorker> NewQueueWorker() {
  refcount::reffed_ptr<OrvQueueWorker> worker = OrvMakeReffed<OrvQueueWorker>(kOrvHeapMain);
  EXPECT_EQ(worker->Init(), kOrvErrNone);
  return worker;
}

void Nop(void*) {}

// Posting from several threads: one item at a time, each poster's items in its order, every item
// counted once, nothing pending at the end.
TEST_F(WorkTest, ConcurrentPostersRunOneAtATimeInPostingOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 2000;
  struct State {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    int last[kPosters];
    int out_of_order = 0;
  } state;
  for (int& l : state.last) {
    l = -1;
  }
  struct Item {
    State* state;
    int poster;
    int seq;
  };
  auto handler = [](void* data) {
    Item* item = static_cast<Item*>(data);
    State* s = item->state;
    if (s->running.fetch_add(1) != 0) {
      s->overlaps.fetch_add(1);
    }
    if (item->seq != s->last[item->poster] + 1) {
      ++s->out_of_order;
    }
    s->last[item->poster] = item->seq;
    s->running.fetch_sub(1);
    s->ran.fetch_add(1);
  };
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("PostOrder");
  ASSERT_TRUE(worker);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        Item item{&state, p, i};
        while (worker->Enqueue(handler, &item, sizeof(item)) != kOrvErrNone) {
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : posters) {
    t.join();
  }
  ASSERT_TRUE(test::WaitUntil([&] { return state.ran.load() == kPosters * kPerPoster; }));
  OrvWorkerIdleWaiter waiter;
  EXPECT_EQ(waiter.Wait(worker.get()), kOrvErrNone);
  EXPECT_EQ(state.overlaps.load(), 0);
  EXPECT_EQ(state.out_of_order, 0);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "enqueue_count"), uint64_t{kPosters * kPerPoster});
  EXPECT_EQ(StatNumber("worker_stat", "PostOrder", "total_count"), uint64_t{kPosters * kPerPoster});
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pending_count"), 0u);
  EXPECT_EQ(StatNumber("worker_stat", "PostOrder", "pending_count"), 0u);
  EXPECT_GE(StatNumber("worker_stat", "PostOrder", "max_pending_count"), 1u);
  worker->Stop();
}

// While the heap may be used, the 98th held item comes from it; when it may not, the pool alone
// gives all 128 and then refuses with kOrvErrNoMem.
TEST_F(WorkTest, PoolThresholdAndExhaustion) {
  refcount::reffed_ptr<OrvQueueWorker> holder = NewQueueWorker();
  for (int i = 0; i < 97; ++i) {
    ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone);
  }
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 97u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_count"), 0u);
  ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_count"), 1u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "max_dyn_alloc_count"), 1u);
  while (holder->ProcessHeadWorkItem()) {
  }
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_count"), 0u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);

  compat::SetMemMayAlloc(false);
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone) << i;
  }
  EXPECT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNoMem);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 128u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_fail_count"), 1u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "max_pool_alloc_count"), 128u);
  holder->ClearRemainingWork();
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pending_count"), 0u);

  // A failing heap allocation is counted and reported.
  compat::SetMemMayAlloc(true);
  for (int i = 0; i < 97; ++i) {
    ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone);
  }
  compat::FailAllocAfter(0);
  EXPECT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNoMem);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_fail_count"), 1u);
  holder->ClearRemainingWork();
}

TEST_F(WorkTest, FreshManagerStatistics) {
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_size"), 128u);
  for (const char* col : {"enqueue_count", "pending_count", "pool_alloc_count", "max_pool_alloc_count",
                          "pool_alloc_fail_count", "dyn_alloc_count", "max_dyn_alloc_count", "dyn_alloc_fail_count"}) {
    EXPECT_EQ(StatNumber("work_stat", nullptr, col), 0u) << col;
  }
}

// The current counts are gauges: a reset keeps them, so draining afterwards does not wrap them.
TEST_F(WorkTest, ResetKeepsLiveGauges) {
  refcount::reffed_ptr<OrvQueueWorker> holder = NewQueueWorker();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone);
  }
  ASSERT_EQ(OrvStatMgr::ResetTable("work_stat"), kOrvErrNone);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "enqueue_count"), 0u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pending_count"), 100u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_count"), 3u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 97u);
  holder->ClearRemainingWork();
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pending_count"), 0u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "dyn_alloc_count"), 0u);
}

TEST_F(WorkTest, PayloadSizesAndKinds) {
  test::LogCapture log;
  refcount::reffed_ptr<OrvQueueWorker> q = NewQueueWorker();
  unsigned char bytes[33];
  for (int i = 0; i < 33; ++i) {
    bytes[i] = static_cast<unsigned char>(i + 1);
  }
  static unsigned char seen[32];
  ASSERT_EQ(q->Enqueue([](void* d) { std::memcpy(seen, d, 32); }, bytes, 32), kOrvErrNone);
  EXPECT_EQ(q->Enqueue(Nop, bytes, 33), kOrvErrTooBig);
  EXPECT_EQ(log.Count("Work data size 33 too big."), 1);
  EXPECT_TRUE(q->ProcessHeadWorkItem());
  EXPECT_EQ(std::memcmp(seen, bytes, 32), 0);
  EXPECT_FALSE(q->ProcessHeadWorkItem());

  static int context_seen = 0;
  int ctx = 7;
  ASSERT_EQ(q->Enqueue([](void* c) { context_seen = *static_cast<int*>(c); }, &ctx), kOrvErrNone);
  EXPECT_TRUE(q->ProcessHeadWorkItem());
  EXPECT_EQ(context_seen, 7);

  // A cloned payload lives from the post until the item is released, run or not.
  static std::atomic<int> live{0};
  static int runs = 0;
  struct Payload : OrvWorkData {
    Payload() { ++live; }
    Payload(const Payload&) : OrvWorkData() { ++live; }
    ~Payload() override { --live; }
    void Clone(OrvWorkData* dst) const override { new (dst) Payload(*this); }
  };
  {
    Payload p;
    ASSERT_EQ(q->Enqueue([](void*) { ++runs; }, &p, sizeof(p)), kOrvErrNone);
    ASSERT_EQ(q->Enqueue([](void*) { ++runs; }, &p, sizeof(p)), kOrvErrNone);
    EXPECT_EQ(live.load(), 3);
  }
  EXPECT_TRUE(q->ProcessHeadWorkItem());
  EXPECT_EQ(live.load(), 1);
  q->ClearRemainingWork();
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(runs, 1);
}

// The typed posts hand the handler the poster's record as it was when posted: a copy, or a clone
// that lives until the item is released.
struct PostedRecord {
  int value;
  const PostedRecord* origin;
};
PostedRecord g_record_seen{};
void SeeRecord(PostedRecord* record) { g_record_seen = *record; }

std::atomic<int> g_clones_live{0};
struct PostedClone : OrvWorkData {
  explicit PostedClone(int v) : value(v) { ++g_clones_live; }
  PostedClone(const PostedClone& other) : OrvWorkData(), value(other.value) { ++g_clones_live; }
  ~PostedClone() override { --g_clones_live; }
  void Clone(OrvWorkData* dst) const override { new (dst) PostedClone(*this); }
  int value;
};
int g_clone_seen = 0;
int g_clones_live_in_handler = 0;
void SeeClone(PostedClone* clone) {
  g_clone_seen = clone->value;
  g_clones_live_in_handler = g_clones_live.load();
}

TEST_F(WorkTest, TypedPostsHandTheHandlerACopyOrAClone) {
  refcount::reffed_ptr<OrvQueueWorker> q = NewQueueWorker();
  PostedRecord record{5, nullptr};
  record.origin = &record;
  ASSERT_EQ(q->EnqueueCopy<&SeeRecord>(record), kOrvErrNone);
  record.value = 6;
  EXPECT_TRUE(q->ProcessHeadWorkItem());
  EXPECT_EQ(g_record_seen.value, 5);
  EXPECT_EQ(g_record_seen.origin, &record);

  {
    PostedClone clone(8);
    ASSERT_EQ(q->EnqueueClone<&SeeClone>(clone), kOrvErrNone);
    ASSERT_EQ(q->EnqueueClone<&SeeClone>(PostedClone(9)), kOrvErrNone);
    clone.value = 10;
    EXPECT_EQ(g_clones_live.load(), 3);
  }
  EXPECT_TRUE(q->ProcessHeadWorkItem());
  EXPECT_EQ(g_clone_seen, 8);
  EXPECT_EQ(g_clones_live_in_handler, 2);
  EXPECT_EQ(g_clones_live.load(), 1);
  q->ClearRemainingWork();
  EXPECT_EQ(g_clones_live.load(), 0);
}

// The idle event comes after the last item; a waiter racing the worker's last item never misses
// the wake-up.
TEST_F(WorkTest, IdleWaiterLosesNoWakeUp) {
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("IdleRace");
  ASSERT_TRUE(worker);
  OrvWorkerIdleWaiter idle;
  EXPECT_EQ(idle.Wait(worker.get()), kOrvErrNone);

  static std::atomic<int> done{0};
  done = 0;
  constexpr int kRounds = 10000;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(worker->Enqueue([](void*) { done.fetch_add(1); }, nullptr), kOrvErrNone);
    OrvWorkerIdleWaiter waiter;
    ASSERT_EQ(waiter.Wait(worker.get()), kOrvErrNone);
    ASSERT_EQ(done.load(), i + 1);
  }
  // A woken worker with an empty queue dispatches the idle event again.
  struct Count {
    std::atomic<int> n{0};
  } idles;
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(
      worker->event_type()->AddListener([](void* c, OrvEvent*) { static_cast<Count*>(c)->n++; }, &idles, &listener),
      kOrvErrNone);
  ASSERT_EQ(worker->Enqueue(Nop, nullptr), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return idles.n.load() >= 1; }));
  worker->event_type()->RemoveListener(listener);
  worker->Stop();
}

TEST_F(WorkTest, StopDuringLongHandlerWaitsAndFreesTheRest) {
  test::LogCapture log;
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("Stopper");
  ASSERT_TRUE(worker);
  EXPECT_TRUE(test::StatHasRow("worker_stat", "Stopper"));
  EXPECT_TRUE(test::WaitUntil([] { return test::StatHasRow("thread_stat", "Stopper"); }));

  static std::atomic<bool> started{false};
  static std::atomic<bool> finished{false};
  static std::atomic<int> later_runs{0};
  // The handler outlasts the call to Stop: it ends only once the stop has been asked for.
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [w = worker.get()] {
                                 started = true;
                                 while (!w->StopRequested()) {
                                   std::this_thread::yield();
                                 }
                                 finished = true;
                               }),
            kOrvErrNone);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(worker->Enqueue([](void*) { later_runs++; }, nullptr), kOrvErrNone);
  }
  ASSERT_TRUE(test::WaitUntil([] { return started.load(); }));
  worker->Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(later_runs.load(), 0);
  EXPECT_EQ(log.Count("Worker stopped with queued work items."), 1);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
  EXPECT_FALSE(test::StatHasRow("thread_stat", "Stopper"));
  EXPECT_TRUE(test::StatHasRow("worker_stat", "Stopper"));
  // Posting to the stopped worker is refused in every form, and the item freed at once.
  uint64_t bytes = 0;
  EXPECT_EQ(worker->Enqueue([](void*) { later_runs++; }, nullptr), kOrvErrNotAvailable);
  EXPECT_EQ(worker->Enqueue([](void*) { later_runs++; }, &bytes, sizeof(bytes)), kOrvErrNotAvailable);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
  worker = nullptr;
  EXPECT_FALSE(test::StatHasRow("worker_stat", "Stopper"));
  EXPECT_EQ(later_runs.load(), 0);
}

// RunAndWait: behind the items already queued and on the worker's thread; at once on that thread
// itself; refused by a stopped worker; and a waiter whose item a stopping worker drops unrun is
// let go.
TEST_F(WorkTest, RunAndWaitRunsOnTheWorkerOrTellsItDidNot) {
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("RunAndWait");
  ASSERT_TRUE(worker);
  struct Seen {
    OrvThreadWorker* worker;
    std::atomic<bool> release{false};
    std::atomic<bool> blocker_done{false};
    std::atomic<int> runs{0};
    std::atomic<bool> on_worker{false};
    std::atomic<bool> after_blocker{false};
  } seen{worker.get()};
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [&seen] {
                                 while (!seen.release.load() && !seen.worker->StopRequested()) {
                                   std::this_thread::yield();
                                 }
                                 seen.blocker_done = true;
                               }),
            kOrvErrNone);
  auto record = [](void* ctx) {
    Seen* s = static_cast<Seen*>(ctx);
    s->on_worker = s->worker->IsCurrentThread();
    s->after_blocker = s->blocker_done.load();
    s->runs++;
  };
  std::atomic<OrvErr> result{kOrvErrIo};
  std::thread waiter([&] { result.store(worker->RunAndWait(record, &seen)); });
  ASSERT_TRUE(test::WaitUntil([] { return StatNumber("worker_stat", "RunAndWait", "pending_count") == 1; }));
  seen.release = true;
  waiter.join();
  EXPECT_EQ(result.load(), kOrvErrNone);
  EXPECT_EQ(seen.runs.load(), 1);
  EXPECT_TRUE(seen.on_worker.load());
  EXPECT_TRUE(seen.after_blocker.load());

  // On the worker's own thread it runs at once (waiting there would never end).
  std::atomic<OrvErr> inner{kOrvErrIo};
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] {
    inner.store(worker->RunAndWait(record, &seen));
    EXPECT_EQ(seen.runs.load(), 2);
  }));
  EXPECT_EQ(inner.load(), kOrvErrNone);

  // Queued behind a handler that lasts until the stop: dropped unrun, and the waiter told so.
  seen.release = false;
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [&seen] {
                                 while (!seen.release.load() && !seen.worker->StopRequested()) {
                                   std::this_thread::yield();
                                 }
                               }),
            kOrvErrNone);
  std::thread dropped([&] { result.store(worker->RunAndWait(record, &seen)); });
  ASSERT_TRUE(test::WaitUntil([] { return StatNumber("worker_stat", "RunAndWait", "pending_count") == 1; }));
  worker->Stop();
  dropped.join();
  EXPECT_EQ(result.load(), kOrvErrNotAvailable);
  EXPECT_EQ(worker->RunAndWait(record, &seen), kOrvErrNotAvailable);
  EXPECT_EQ(seen.runs.load(), 2);
}

// A handler that stops its own worker, and drops the last outside reference there, neither
// joins itself nor leaves the worker listed: the thread ends and the worker goes.
TEST_F(WorkTest, StopFromOwnThread) {
  static OrvThreadWorker* raw = nullptr;
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("SelfStop");
  ASSERT_TRUE(worker);
  raw = worker.release();
  ASSERT_EQ(raw->Enqueue(
                [](void*) {
                  raw->Stop();
                  raw->Release();
                },
                nullptr),
            kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return !test::StatHasRow("worker_stat", "SelfStop"); }));
  EXPECT_TRUE(test::WaitUntil([] { return !test::StatHasRow("thread_stat", "SelfStop"); }));
}

// The last reference going on the worker's own thread after a stop from elsewhere.
TEST_F(WorkTest, LastReferenceDroppedByDeferredUnref) {
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("Deferred");
  ASSERT_TRUE(worker);
  OrvThreadWorker* raw = worker.get();
  raw->AddRef();
  EXPECT_EQ(OrvWorkMgr::inst_->DeferUnref(raw, raw), kOrvErrNone);
  OrvWorkerIdleWaiter waiter;
  EXPECT_EQ(waiter.Wait(raw), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return worker->RefCount() == 2; }));
  worker->Stop();
  worker = nullptr;
  EXPECT_FALSE(test::StatHasRow("worker_stat", "Deferred"));
}

// A deferred unref still queued when its worker stops drops its reference: the object of a
// removed sensor client must not outlive the shutdown.
TEST_F(WorkTest, DeferredUnrefsQueuedAtAStopStillDropTheirReference) {
  refcount::reffed_ptr<OrvThreadWorker> worker = NewWorker("DeferredAtStop");
  ASSERT_TRUE(worker);
  refcount::reffed_ptr<OrvQueueWorker> held = NewQueueWorker();
  refcount::reffed_ptr<OrvQueueWorker> parked = NewQueueWorker();
  static std::atomic<bool> started{false};
  started = false;
  // The handler outlasts the call to Stop, so the unref behind it is left in the queue.
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [w = worker.get()] {
                                 started = true;
                                 while (!w->StopRequested()) {
                                   std::this_thread::yield();
                                 }
                               }),
            kOrvErrNone);
  held->AddRef();
  ASSERT_EQ(OrvWorkMgr::inst_->DeferUnref(worker.get(), held.get()), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([] { return started.load(); }));
  worker->Stop();
  EXPECT_EQ(held->RefCount(), 1u);
  // A queue cleared by its owner does the same, and frees every item.
  parked->AddRef();
  ASSERT_EQ(OrvWorkMgr::inst_->DeferUnref(parked.get(), parked.get()), kOrvErrNone);
  ASSERT_EQ(parked->Enqueue(Nop, nullptr), kOrvErrNone);
  parked->ClearRemainingWork();
  EXPECT_EQ(parked->RefCount(), 1u);
  EXPECT_EQ(StatNumber("work_stat", nullptr, "pool_alloc_count"), 0u);
}

TEST_F(WorkTest, DefaultWorkerIsCreatedOnce) {
  refcount::reffed_ptr<OrvWorker> a;
  refcount::reffed_ptr<OrvWorker> b;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&a), kOrvErrNone);
  uint32_t refs = a->RefCount();
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&b), kOrvErrNone);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->RefCount(), refs + 1);
  EXPECT_TRUE(test::StatHasRow("worker_stat", "OrvDefaultWorker"));
  EXPECT_TRUE(test::WaitUntil([] { return test::StatHasRow("thread_stat", "OrvDefaultWorker"); }));
  EXPECT_EQ(test::StatNumber("thread_stat", "OrvDefaultWorker", "stack_base"), 0u);
  EXPECT_EQ(test::StatNumber("thread_stat", "OrvDefaultWorker", "stack_size"), 0u);
  EXPECT_EQ(test::StatNumber("thread_stat", "OrvDefaultWorker", "priority"), 0u);

  // Concurrent first calls on a fresh manager still create one worker.
  a = nullptr;
  b = nullptr;
  OrvWorkMgr::Deinit();
  ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
  refcount::reffed_ptr<OrvWorker> got[4];
  std::vector<std::thread> callers;
  for (auto& g : got) {
    callers.emplace_back([&g] { EXPECT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&g), kOrvErrNone); });
  }
  for (std::thread& t : callers) {
    t.join();
  }
  for (auto& g : got) {
    EXPECT_EQ(g.get(), got[0].get());
  }
}

// After the work manager is gone, posting reports 11 and items still out are released safely.
TEST_F(WorkTest, AfterTheManagerIsGone) {
  test::LogCapture log;
  refcount::reffed_ptr<OrvQueueWorker> holder = NewQueueWorker();
  ASSERT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNone);
  OrvWorkMgr::Deinit();
  EXPECT_EQ(log.Count("Work services deinitialized with 1 work items outstanding."), 1);
  EXPECT_EQ(holder->Enqueue(Nop, nullptr), kOrvErrNotAvailable);
  EXPECT_TRUE(holder->ProcessHeadWorkItem());
  holder = nullptr;
  ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
}

// Posts in flight while Deinit runs: each is queued and runs, or returns kOrvErrNotAvailable; none
// touches the instance once it is gone.
TEST_F(WorkTest, PostingRacesDeinit) {
  for (int round = 0; round < 20; ++round) {
    refcount::reffed_ptr<OrvQueueWorker> queue = NewQueueWorker();
    std::atomic<int> posted{0};
    std::atomic<int> ran{0};
    std::thread poster([&] {
      for (;;) {
        OrvErr err = queue->Enqueue([](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &ran);
        if (err == kOrvErrNotAvailable) {
          return;
        }
        if (err == kOrvErrNone) {
          posted++;
        }
        queue->ProcessHeadWorkItem();
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] { return posted.load() >= 10; }));
    OrvWorkMgr::Deinit();
    poster.join();
    while (queue->ProcessHeadWorkItem()) {
    }
    EXPECT_EQ(ran.load(), posted.load());
    queue = nullptr;
    ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
  }
}

TEST_F(WorkTest, DeinitStopsEveryWorker) {
  refcount::reffed_ptr<OrvThreadWorker> a = NewWorker("ListedA");
  refcount::reffed_ptr<OrvThreadWorker> b = NewWorker("ListedB");
  ASSERT_TRUE(a && b);
  OrvWorkMgr::Deinit();
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  a = nullptr;
  b = nullptr;
  ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
