/*
 * Checks when and on which thread OrvTimer callbacks run, what cancelling and re-arming do, and
 * which references a timer holds. An expiry runs as an item on the worker given to the timer, or
 * on the notification thread if there is none. Tests hand the callback a context with atomic
 * counters, wait until a counter reaches the expected value and use Settle or an idle wait to show
 * that nothing more arrives. The timer gets the plain address of such a context, so it must stop
 * firing before the context goes away.
 */
#include "core/orv_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kMs = 1000000;

// The counters are atomic because callbacks raise them on other threads. A null worker turns the
// thread check off.
struct Fired {
  std::atomic<int> count{0};
  std::atomic<int> off_worker{0};
  OrvThreadWorker* worker = nullptr;
};

void Count(void* ctx) {
  Fired* f = static_cast<Fired*>(ctx);
  if (f->worker != nullptr && !f->worker->IsCurrentThread()) {
    f->off_worker++;
  }
  // Raised last: tests wait for count, so off_worker has to be up to date by the time count
  // changes.
  f->count++;
}

class TimerTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("TimerW", kOrvHeapMain, nullptr, &worker_), kOrvErrNone);
  }
  // The worker is stopped and released while the runtime that created it still exists.
  void TearDown() override {
    worker_->Stop();
    worker_ = nullptr;
    test::RuntimeTest::TearDown();
  }
  // Waits for a later one-shot on the same worker: expiries due before it have been handled.
  void Settle(uint64_t after_ns = 30 * kMs) {
    Fired sentinel;
    refcount::reffed_ptr<OrvTimer> t;
    ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(after_ns), OrvTimer::kOneShot, worker_.get(), Count, &sentinel, &t,
                                 kOrvHeapMain),
              kOrvErrNone);
    // If this ASSERT fails, it leaves Settle but not the calling test, which then continues with
    // its own checks.
    ASSERT_TRUE(test::WaitUntil([&] { return sentinel.count.load() == 1; }));
    OrvWorkerIdleWaiter idle;
    // The counter rises inside the callback, so the item may still be running when the wait above
    // ends. Waiting for idle lets it finish before sentinel is destroyed.
    ASSERT_EQ(idle.Wait(worker_.get()), kOrvErrNone);
  }

  refcount::reffed_ptr<OrvThreadWorker> worker_;
};

TEST_F(TimerTest, OneShotFiresOnceOnTheNamedWorker) {
  Fired f;
  f.worker = worker_.get();
  refcount::reffed_ptr<OrvTimer> timer;
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(10 * kMs), OrvTimer::kOneShot, worker_.get(), Count, &f, &timer,
                               kOrvHeapMain),
            kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return f.count.load() == 1; }));
  Settle();
  // A one-shot that was armed again after its 10 ms would have raised the count to 2 during
  // Settle.
  EXPECT_EQ(f.count.load(), 1);
  EXPECT_EQ(f.off_worker.load(), 0);
}

TEST_F(TimerTest, PeriodicRepeatsUntilCancelledOnTheWorker) {
  // Declared before the timer, so that the timer's reference is released first when the test ends
  // and f outlives it.
  Fired f;
  f.worker = worker_.get();
  refcount::reffed_ptr<OrvTimer> timer;
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(5 * kMs), OrvTimer::kPeriodic, worker_.get(), Count, &f, &timer,
                               kOrvHeapMain),
            kOrvErrNone);
  // At least three, not exactly three: the timer keeps firing while the test thread wakes up.
  ASSERT_TRUE(test::WaitUntil([&] { return f.count.load() >= 3; }));
  // Cancelling as a work item puts the cancel in line with the expiries on that worker, so an
  // expiry either has finished before it or must not run at all.
  ASSERT_EQ(worker_->Enqueue([](void* t) { static_cast<OrvTimer*>(t)->Cancel(); }, timer.get()), kOrvErrNone);
  OrvWorkerIdleWaiter idle;
  ASSERT_EQ(idle.Wait(worker_.get()), kOrvErrNone);
  // Read once the worker is idle, after the cancel, so the number must not change during Settle.
  int seen = f.count.load();
  Settle();
  EXPECT_EQ(f.count.load(), seen);
  EXPECT_EQ(f.off_worker.load(), 0);
}

// A cancel on the worker suppresses an expiry whose item is already queued behind it.
TEST_F(TimerTest, CancelOnWorkerSuppressesQueuedExpiry) {
  // The work item is a plain function without captures, so what it shares with the test has to be
  // static.
  static Fired f;
  static refcount::reffed_ptr<OrvTimer> timer;
  static OrvThreadWorker* w = nullptr;
  w = worker_.get();
  // This item keeps the worker busy, arms a 1 ms timer and waits until the expiry is pending
  // behind it. It then cancels, so the queued item still gets its turn but must find the timer
  // cancelled and skip Count.
  ASSERT_EQ(worker_->Enqueue(
                [](void*) {
                  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(1 * kMs), OrvTimer::kOneShot, w, Count, &f, &timer,
                                               kOrvHeapMain),
                            kOrvErrNone);
                  // Blocks the worker until the expiry's item is queued behind this one.
                  ASSERT_TRUE(
                      test::WaitUntil([] { return test::StatNumber("worker_stat", "TimerW", "pending_count") >= 1; }));
                  timer->Cancel();
                },
                nullptr),
            kOrvErrNone);
  // Waits for the item above and the expiry's item to be counted, so that a count of 0 below does
  // not merely mean that the expiry was never queued.
  ASSERT_TRUE(test::WaitUntil([] { return test::StatNumber("worker_stat", "TimerW", "total_count") >= 2; }));
  OrvWorkerIdleWaiter idle;
  ASSERT_EQ(idle.Wait(worker_.get()), kOrvErrNone);
  EXPECT_EQ(f.count.load(), 0);
  // A static reference would otherwise outlive the fixture and its worker.
  timer = nullptr;
}

TEST_F(TimerTest, WithoutWorkerRunsOnTheNotificationThread) {
  Fired f;
  // Starts as true, so the test passes only if the callback has really stored false.
  std::atomic<bool> on_test_thread{true};
  struct Ctx {
    Fired* f;
    std::thread::id test_thread;
    std::atomic<bool>* on_test_thread;
  } ctx{&f, std::this_thread::get_id(), &on_test_thread};
  refcount::reffed_ptr<OrvTimer> timer;
  ASSERT_EQ(OrvTimer::AddTimer(
                OrvChrono::FromNs(2 * kMs), OrvTimer::kOneShot, nullptr,
                [](void* c) {
                  Ctx* x = static_cast<Ctx*>(c);
                  *x->on_test_thread = std::this_thread::get_id() == x->test_thread;
                  // Raised after the thread comparison is stored, because the test reads that
                  // result as soon as the count is 1.
                  x->f->count++;
                },
                &ctx, &timer, kOrvHeapMain),
            kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return f.count.load() == 1; }));
  EXPECT_FALSE(on_test_thread.load());
}

TEST_F(TimerTest, RearmRestartAndDelays) {
  Fired first;
  Fired second;
  refcount::reffed_ptr<OrvTimer> timer;
  // A delay of one hour cannot expire during the test, so first can only fire if re-arming fails
  // to replace the callback.
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(3600000 * kMs), OrvTimer::kOneShot, worker_.get(), Count, &first,
                               &timer, kOrvHeapMain),
            kOrvErrNone);
  OrvTimer* same = timer.get();
  // Re-arming an existing timer: only the new delay and callback are used.
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(1 * kMs), OrvTimer::kOneShot, worker_.get(), Count, &second, &timer,
                               kOrvHeapMain),
            kOrvErrNone);
  // The call found a timer in the output pointer and reused it; a second object would show up as a
  // different address.
  EXPECT_EQ(timer.get(), same);
  ASSERT_TRUE(test::WaitUntil([&] { return second.count.load() == 1; }));
  // Restart re-arms the same POSIX timer with a new delay.
  ASSERT_EQ(timer->Restart(static_cast<unsigned long>(1 * kMs)), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return second.count.load() == 2; }));
  ASSERT_EQ(timer->Restart(OrvChrono::FromTicks(1 * kMs)), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return second.count.load() == 3; }));
  EXPECT_EQ(first.count.load(), 0);

  // After Cancel there is no POSIX timer: Restart refuses without re-arming a deleted id.
  timer->Cancel();
  test::LogCapture log;
  EXPECT_EQ(timer->Restart(static_cast<unsigned long>(1 * kMs)), kOrvErrPlatform);
  EXPECT_EQ(log.Count("Cannot restart a timer that is not armed."), 1);
  Settle();
  // The refused restart must not have armed anything, so the count stays at the three expiries
  // seen before Cancel.
  EXPECT_EQ(second.count.load(), 3);

  // A delay given in ticks only: 5 ms, stored back as nanoseconds.
  Fired ticks;
  refcount::reffed_ptr<OrvTimer> by_ticks;
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono(0, 5 * kMs), OrvTimer::kOneShot, worker_.get(), Count, &ticks, &by_ticks,
                               kOrvHeapMain),
            kOrvErrNone);
  // Equal numbers on both sides mean that one tick is taken as one nanosecond here.
  EXPECT_EQ(by_ticks->delay().ns(), 5 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return ticks.count.load() == 1; }));

  // A zero delay arms nothing.
  Fired zero;
  refcount::reffed_ptr<OrvTimer> never;
  // The call succeeds and creates the timer, yet with no delay there is nothing to expire, even
  // for a periodic one.
  ASSERT_EQ(OrvTimer::AddTimer(OrvChrono(), OrvTimer::kPeriodic, worker_.get(), Count, &zero, &never, kOrvHeapMain),
            kOrvErrNone);
  Settle();
  EXPECT_EQ(zero.count.load(), 0);
}

// Cancel drops the worker and the reference-counted context (outside the timer mutex).
TEST_F(TimerTest, CancelDropsWorkerAndContext) {
  struct Ctx : OrvRefCounted {};
  refcount::reffed_ptr<Ctx> ctx = OrvMakeReffed<Ctx>(kOrvHeapMain);
  // Taken as a baseline, because others besides this test may hold references to the worker.
  uint32_t worker_refs = worker_->RefCount();
  refcount::reffed_ptr<OrvTimer> timer;
  ASSERT_EQ(OrvTimer::AddTimerRcCtx(
                OrvChrono::FromNs(3600000 * kMs), OrvTimer::kOneShot, worker_.get(), [](void*) {}, ctx.get(), &timer,
                kOrvHeapMain),
            kOrvErrNone);
  // One reference is the test's, the other was taken by the timer for its context.
  EXPECT_EQ(ctx->RefCount(), 2u);
  EXPECT_EQ(worker_->RefCount(), worker_refs + 1);
  // The timer object itself stays alive through the test's reference, so the drops below come from
  // Cancel and not from the destructor.
  timer->Cancel();
  EXPECT_EQ(ctx->RefCount(), 1u);
  EXPECT_EQ(worker_->RefCount(), worker_refs);
}

TEST_F(TimerTest, CreationFailure) {
  test::LogCapture log;
  refcount::reffed_ptr<OrvTimer> timer;
  compat::FailAllocAfter(0);
  Fired f;
  EXPECT_EQ(
      OrvTimer::AddTimer(OrvChrono::FromNs(kMs), OrvTimer::kOneShot, worker_.get(), Count, &f, &timer, kOrvHeapMain),
      kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(log.Count("Failed to create a ORV Android timer object."), 1);
  // A failed creation must leave the output pointer empty, since a timer found there would be
  // taken as one to re-arm.
  EXPECT_FALSE(timer);
}

// Timers released while their expiries are in flight, on the notification thread and on
// workers: no expiry touches a released timer (ASan) and nothing races (TSan).
TEST_F(TimerTest, ReleaseDuringNotificationsStress) {
  static std::atomic<int> fired{0};
  // The static keeps its value when the test is repeated in one process, and an old count would
  // satisfy the wait below at once.
  fired = 0;
  constexpr int kRounds = 300;
  std::thread releaser;
  // Sized up front, so the elements do not move while their addresses are in use, and the two
  // releasing threads work on different elements of the vector.
  std::vector<refcount::reffed_ptr<OrvTimer>> timers(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    // Even timers run on the worker and odd ones on the notification thread. The split below
    // follows the same rule: the other thread releases the worker's timers, and this one releases
    // the rest.
    OrvWorker* worker = i % 2 == 0 ? worker_.get() : nullptr;
    ASSERT_EQ(OrvTimer::AddTimer(
                  OrvChrono::FromNs(50000), OrvTimer::kPeriodic, worker, [](void*) { fired++; }, nullptr, &timers[i],
                  kOrvHeapMain),
              kOrvErrNone);
  }
  // The sum over all timers has to reach 300; it ensures that expiries are under way, not that
  // every timer has fired.
  ASSERT_TRUE(test::WaitUntil([] { return fired.load() >= kRounds; }));
  // Half released from another thread, half from here, while they keep firing.
  releaser = std::thread([&] {
    for (int i = 0; i < kRounds; i += 2) {
      timers[i] = nullptr;
    }
  });
  for (int i = 1; i < kRounds; i += 2) {
    timers[i] = nullptr;
  }
  releaser.join();
  OrvWorkerIdleWaiter idle;
  // Expiries queued before the releases may still be waiting on the worker. They have to run to
  // their end here, before the fixture stops it.
  ASSERT_EQ(idle.Wait(worker_.get()), kOrvErrNone);
}

}  // namespace
}  // namespace orv
