#include "core/orv_condition_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Waiter = OrvConditionQueue::Waiter;

// A waiter that records its calls into a shared log.
struct Log {
  std::mutex mutex;
  std::string order;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
};

class TestWaiter : public Waiter {
 public:
  TestWaiter(char name, Log* log, OrvWorker* worker = nullptr, void (*extra)(TestWaiter*) = nullptr)
      : Waiter(Called, worker), name_(name), log_(log), extra_(extra) {}
  std::atomic<int> calls{0};
  OrvConditionQueue* queue = nullptr;

 private:
  static void Called(Waiter* w) {
    TestWaiter* self = static_cast<TestWaiter*>(w);
    if (self->log_->active.fetch_add(1) != 0) {
      self->log_->overlaps++;
    }
    {
      std::lock_guard<std::mutex> lock(self->log_->mutex);
      self->log_->order.push_back(self->name_);
    }
    if (self->extra_ != nullptr) {
      self->extra_(self);
    }
    self->log_->active.fetch_sub(1);
    self->calls++;
  }
  char name_;
  Log* log_;
  void (*extra_)(TestWaiter*);
};

refcount::reffed_ptr<TestWaiter> MakeWaiter(char name, Log* log, OrvWorker* worker = nullptr,
                                            void (*extra)(TestWaiter*) = nullptr) {
  return refcount::reffed_ptr<TestWaiter>(new (kOrvHeapMain) TestWaiter(name, log, worker, extra), refcount::kAdoptRef);
}

class ConditionQueueTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvConditionQueue::Create(kOrvHeapMain, &queue_), kOrvErrNone);
  }
  void TearDown() override {
    queue_ = nullptr;
    for (auto& w : workers_) {
      w->Stop();
    }
    workers_.clear();
    test::RuntimeTest::TearDown();
  }
  OrvThreadWorker* NewWorker(const char* name) {
    refcount::reffed_ptr<OrvThreadWorker> w;
    EXPECT_EQ(OrvWorkMgr::inst_->CreateThreadWorker(name, kOrvHeapMain, nullptr, &w), kOrvErrNone);
    workers_.push_back(w);
    return w.get();
  }
  std::string Order() {
    std::lock_guard<std::mutex> lock(log_.mutex);
    return log_.order;
  }

  Log log_;
  refcount::reffed_ptr<OrvConditionQueue> queue_;
  std::vector<refcount::reffed_ptr<OrvThreadWorker>> workers_;
};

TEST_F(ConditionQueueTest, HandsOutInEnqueueOrderOnceMet) {
  auto a = MakeWaiter('A', &log_);
  auto b = MakeWaiter('B', &log_);
  auto c = MakeWaiter('C', &log_);
  queue_->Enqueue(a.get());
  queue_->Enqueue(b.get());
  queue_->Enqueue(b.get());  // already queued: no change, no second reference
  EXPECT_EQ(b->RefCount(), 2u);
  queue_->Enqueue(c.get());
  EXPECT_EQ(Order(), "");
  EXPECT_TRUE(a->queued());
  queue_->SetConditionMet(true);
  EXPECT_EQ(Order(), "ABC");
  EXPECT_FALSE(a->queued());
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  // Met: a new waiter is handed out at once.
  queue_->Enqueue(a.get());
  EXPECT_EQ(Order(), "ABCA");
}

TEST_F(ConditionQueueTest, RemoveAndDequeue) {
  auto a = MakeWaiter('A', &log_);
  auto b = MakeWaiter('B', &log_);
  queue_->Enqueue(a.get());
  queue_->Enqueue(b.get());
  queue_->Remove(a.get());
  EXPECT_FALSE(a->queued());
  EXPECT_EQ(a->RefCount(), 1u);
  queue_->Remove(a.get());  // not queued: nothing
  EXPECT_EQ(a->RefCount(), 1u);
  refcount::reffed_ptr<Waiter> head;
  queue_->Dequeue(&head);
  EXPECT_EQ(head.get(), b.get());
  EXPECT_EQ(b->RefCount(), 2u);
  queue_->Dequeue(&head);
  EXPECT_FALSE(head);
  // A waiter queued elsewhere is refused.
  refcount::reffed_ptr<OrvConditionQueue> other;
  ASSERT_EQ(OrvConditionQueue::Create(kOrvHeapMain, &other), kOrvErrNone);
  other->Enqueue(a.get());
  test::LogCapture capture;
  queue_->Enqueue(a.get());
  EXPECT_EQ(capture.Count("Condition queue waiter is queued in another queue."), 1);
  queue_->Remove(a.get());
  EXPECT_TRUE(a->queued());
  other = nullptr;  // drops its reference on the waiter still queued
  EXPECT_EQ(a->RefCount(), 1u);
}

// A worker-bound waiter holds the queue until its callback has run on its worker: the next one,
// bound or not, starts only after it returned.
TEST_F(ConditionQueueTest, WorkerBoundWaiterHoldsTheQueue) {
  OrvThreadWorker* w1 = NewWorker("CqW1");
  OrvThreadWorker* w2 = NewWorker("CqW2");
  static std::atomic<bool> on_worker{false};
  auto slow = [](TestWaiter* self) {
    on_worker = static_cast<OrvThreadWorker*>(self->worker())->IsCurrentThread();
    // Long enough for a wrongly early hand-out to show.
    test::WaitUntil([] { return false; }, std::chrono::milliseconds(20));
  };
  auto a = MakeWaiter('A', &log_, w1, slow);
  auto b = MakeWaiter('B', &log_, w2, slow);
  auto c = MakeWaiter('C', &log_);
  queue_->Enqueue(a.get());
  queue_->Enqueue(b.get());
  queue_->Enqueue(c.get());
  queue_->SetConditionMet(true);
  EXPECT_TRUE(test::WaitUntil([&] { return c->calls.load() == 1; }));
  EXPECT_EQ(Order(), "ABC");
  EXPECT_EQ(log_.overlaps.load(), 0);
  EXPECT_TRUE(on_worker.load());
}

// Clearing the condition inside a callback stops the hand-out after that waiter.
TEST_F(ConditionQueueTest, ClearingInsideCallbackStopsHandOut) {
  for (bool bound : {false, true}) {
    queue_->SetConditionMet(false);
    log_.order.clear();
    OrvWorker* worker = bound ? NewWorker("CqClear") : nullptr;
    static OrvConditionQueue* q = nullptr;
    q = queue_.get();
    auto a = MakeWaiter('A', &log_, worker, [](TestWaiter*) { q->SetConditionMet(false); });
    auto b = MakeWaiter('B', &log_, worker);
    auto c = MakeWaiter('C', &log_, worker);
    queue_->Enqueue(a.get());
    queue_->Enqueue(b.get());
    queue_->Enqueue(c.get());
    queue_->SetConditionMet(true);
    EXPECT_TRUE(test::WaitUntil([&] { return a->calls.load() == 1; }));
    if (bound) {
      OrvWorkerIdleWaiter idle;
      ASSERT_EQ(idle.Wait(worker), kOrvErrNone);
    }
    EXPECT_EQ(Order(), "A");
    EXPECT_TRUE(b->queued());
    queue_->SetConditionMet(true);
    EXPECT_TRUE(test::WaitUntil([&] { return c->calls.load() == 1; }));
    EXPECT_EQ(Order(), "ABC");
  }
}

// A notification discarded by a stopped worker does not jam the queue.
TEST_F(ConditionQueueTest, StoppedWaiterWorkerDoesNotJamTheQueue) {
  OrvThreadWorker* w = NewWorker("CqStopped");
  ASSERT_EQ(test::PostToWorker(w,
                               [w] {
                                 while (!w->StopRequested()) {
                                   std::this_thread::yield();
                                 }
                               }),
            kOrvErrNone);
  auto a = MakeWaiter('A', &log_, w);
  auto b = MakeWaiter('B', &log_);
  queue_->Enqueue(a.get());
  queue_->Enqueue(b.get());
  queue_->SetConditionMet(true);
  EXPECT_EQ(Order(), "");
  w->Stop();
  EXPECT_EQ(Order(), "B");
  EXPECT_EQ(a->calls.load(), 0);
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(queue_->RefCount(), 1u);
}

// Blocks its worker until the worker is asked to stop.
void BlockUntilStopRequested(void* worker) {
  while (!static_cast<OrvThreadWorker*>(worker)->StopRequested()) {
    std::this_thread::yield();
  }
}

// The notification discarded by a stopping worker hands the queue on to a waiter bound to a live
// worker: that one is called once, with the notification intact.
TEST_F(ConditionQueueTest, DiscardedNotificationHandsOnToABoundWaiter) {
  OrvThreadWorker* stopping = NewWorker("CqDiscard");
  OrvThreadWorker* live = NewWorker("CqLive");
  ASSERT_EQ(stopping->Enqueue(BlockUntilStopRequested, stopping), kOrvErrNone);
  auto a = MakeWaiter('A', &log_, stopping);
  auto b = MakeWaiter('B', &log_, live);
  queue_->Enqueue(a.get());
  queue_->Enqueue(b.get());
  test::LogCapture capture;
  queue_->SetConditionMet(true);
  stopping->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return b->calls.load() == 1; }));
  OrvWorkerIdleWaiter idle;
  ASSERT_EQ(idle.Wait(live), kOrvErrNone);
  EXPECT_EQ(Order(), "B");
  EXPECT_EQ(a->calls.load(), 0);
  EXPECT_EQ(capture.Count("Condition notification discarded by a stopped worker."), 1);
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  EXPECT_EQ(queue_->RefCount(), 1u);
}

// The discarded notification may hold the last reference on its queue: the queue goes with it,
// and nothing reads the notification afterwards.
TEST_F(ConditionQueueTest, DiscardedNotificationMayFreeItsQueue) {
  OrvThreadWorker* stopping = NewWorker("CqLastRef");
  ASSERT_EQ(stopping->Enqueue(BlockUntilStopRequested, stopping), kOrvErrNone);
  auto a = MakeWaiter('A', &log_, stopping);
  queue_->SetConditionMet(true);
  queue_->Enqueue(a.get());
  EXPECT_EQ(queue_->RefCount(), 2u);
  queue_ = nullptr;
  stopping->Stop();
  EXPECT_EQ(a->calls.load(), 0);
  EXPECT_EQ(a->RefCount(), 1u);
}

// Concurrent enqueues and condition flips never strand a waiter: once the condition stays met,
// every waiter gets all its calls, one at a time.
TEST_F(ConditionQueueTest, ConcurrentEnqueueAndSetMetStrandNoWaiter) {
  constexpr int kWaiters = 12;
  constexpr int kCallsEach = 300;
  OrvThreadWorker* workers[3] = {NewWorker("CqS0"), NewWorker("CqS1"), NewWorker("CqS2")};
  static OrvConditionQueue* q = nullptr;
  q = queue_.get();
  // Each call puts the waiter back until it has had its share.
  auto again = [](TestWaiter* self) {
    if (self->calls.load() + 1 < kCallsEach) {
      q->Enqueue(self);
    }
  };
  std::vector<refcount::reffed_ptr<TestWaiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    OrvWorker* worker = i % 4 == 3 ? nullptr : workers[i % 3];
    waiters.push_back(MakeWaiter(static_cast<char>('a' + i), &log_, worker, again));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load() && round < 20000; ++round) {
        queue_->SetConditionMet((round + t) % 3 != 0);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kWaiters; i += 2) {
        queue_->Enqueue(waiters[i].get());
      }
    });
  }
  auto done = [&] {
    for (auto& w : waiters) {
      if (w->calls.load() < kCallsEach) {
        return false;
      }
    }
    return true;
  };
  test::WaitUntil(done, std::chrono::seconds(5));
  stop = true;
  for (std::thread& t : threads) {
    t.join();
  }
  queue_->SetConditionMet(true);
  EXPECT_TRUE(test::WaitUntil(done, std::chrono::seconds(60)));
  for (auto& w : waiters) {
    EXPECT_EQ(w->calls.load(), kCallsEach);
    EXPECT_FALSE(w->queued());
  }
  EXPECT_EQ(log_.overlaps.load(), 0);
  for (OrvThreadWorker* w : workers) {
    OrvWorkerIdleWaiter idle;
    ASSERT_EQ(idle.Wait(w), kOrvErrNone);
  }
  EXPECT_EQ(queue_->RefCount(), 1u);
}

}  // namespace
}  // namespace orv
