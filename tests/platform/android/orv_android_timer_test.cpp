// Timers on the test's stopped clock: what an advance fires, in which order and on which thread.
#include "platform/android/orv_android_timer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_mutex.h"
#include "core/orv_timer.h"
#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr int64_t kStart = 7'000'000'000;

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// What the timers' callbacks saw, in the order they ran.
class Record {
 public:
  void Add(const std::string& name) ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    fired_.push_back(name + "@" + std::to_string((OrvGetCurrentTimeNs() - kStart) / kMs));
    threads_.push_back(ThreadId());
  }
  std::vector<std::string> Take() ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    std::vector<std::string> out;
    out.swap(fired_);
    return out;
  }
  std::vector<pid_t> Threads() ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    return threads_;
  }

 private:
  OrvMutex mutex_;
  // Guarded by mutex_: "name@clock ms" of each expiry, and the thread it ran on.
  std::vector<std::string> fired_ ORV_GUARDED_BY(mutex_);
  std::vector<pid_t> threads_ ORV_GUARDED_BY(mutex_);
};

class ClockTimerTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    compat::SetClockNs(kStart);
    compat::SetTimersOnClock(true);
  }
  void TearDown() override {
    timers_.clear();
    compat::SetClockNs(-1);
    test::RuntimeTest::TearDown();
  }

  // A timer that records its name; on its first expiry it starts `then_ms` later a one-shot
  // named `name` + "'" (0: none).
  struct Entry {
    ClockTimerTest* test;
    std::string name;
    uint64_t then_ms;
    bool started_next = false;
    refcount::reffed_ptr<OrvTimer> timer;
  };
  static void Fire(void* ctx) {
    Entry* e = static_cast<Entry*>(ctx);
    e->test->record_.Add(e->name);
    if (e->then_ms != 0 && !e->started_next) {
      e->started_next = true;
      e->test->Add(e->name + "'", e->then_ms, OrvTimer::kOneShot, 0);
    }
  }
  // Records, sleeps 10 ms (which moves the clock), records again.
  static void FireAndSleep(void* ctx) {
    Entry* e = static_cast<Entry*>(ctx);
    e->test->record_.Add(e->name + " sleeps");
    compat::SleepNs(10 * kMs);
    e->test->record_.Add(e->name + " woke");
  }
  Entry* Add(const std::string& name, uint64_t ms, OrvTimer::Type type, uint64_t then_ms, OrvWorker* worker = nullptr,
             OrvTimer::Fn fn = &Fire) {
    timers_.push_back(std::make_unique<Entry>(Entry{this, name, then_ms, false, {}}));
    Entry* e = timers_.back().get();
    EXPECT_EQ(OrvTimer::AddTimer(OrvChrono::FromNs(ms * kMs), type, worker, fn, e, &e->timer, kOrvHeapMain),
              kOrvErrNone);
    return e;
  }

  Record record_;
  // Entries of callbacks that start timers are added while others fire: each owns its own.
  std::vector<std::unique_ptr<Entry>> timers_;
};

struct TimerCase {
  const char* name;
  struct Timer {
    const char* name;
    uint64_t ms;
    OrvTimer::Type type;
    uint64_t then_ms;
    bool cancelled;  // before the first advance
  };
  std::vector<Timer> timers;
  std::vector<uint64_t> advances_ms;
  // "name@clock ms" of what each advance fired, in order.
  std::vector<std::vector<std::string>> fired;
};

TEST_F(ClockTimerTest, AnAdvanceFiresWhatBecameDueInDueOrderOnTheNotificationThread) {
  constexpr OrvTimer::Type kOnce = OrvTimer::kOneShot;
  constexpr OrvTimer::Type kRepeat = OrvTimer::kPeriodic;
  const TimerCase cases[] = {
      {"due before, at and after the advance",
       {{"c", 15, kOnce, 0, false}, {"b", 10, kOnce, 0, false}, {"a", 4, kOnce, 0, false}},
       {10, 4, 1},
       {{"a@10", "b@10"}, {}, {"c@15"}}},
      {"periodic across a large advance, between one-shots",
       {{"p", 3, kRepeat, 0, false}, {"o", 7, kOnce, 0, false}},
       {10, 1, 2},
       {{"p@10", "p@10", "o@10", "p@10"}, {}, {"p@13"}}},
      {"due together: the one started first",
       {{"x", 5, kOnce, 0, false}, {"y", 5, kOnce, 0, false}},
       {5},
       {{"x@5", "y@5"}}},
      {"cancelled before the advance",
       {{"kept", 2, kOnce, 0, false}, {"gone", 2, kOnce, 0, true}, {"gone too", 2, kRepeat, 0, true}},
       {5, 5},
       {{"kept@5"}, {}}},
      {"a timer started from a callback counts from the clock it reads",
       {{"first", 2, kOnce, 3, false}},
       {5, 2, 1},
       {{"first@5"}, {}, {"first'@8"}}},
  };
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    compat::SetClockNs(kStart);
    for (const TimerCase::Timer& t : c.timers) {
      Entry* e = Add(t.name, t.ms, t.type, t.then_ms);
      if (t.cancelled) {
        e->timer->Cancel();
      }
    }
    int64_t at = kStart;
    for (size_t i = 0; i < c.advances_ms.size(); ++i) {
      SCOPED_TRACE(i);
      // By moving it to a time and by moving it on: both fire.
      at += static_cast<int64_t>(c.advances_ms[i] * kMs);
      if (i % 2 == 0) {
        ASSERT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(c.advances_ms[i] * kMs)));
      } else {
        compat::SetClockNs(at);
      }
      EXPECT_EQ(record_.Take(), c.fired[i]);
    }
    for (pid_t tid : record_.Threads()) {
      EXPECT_NE(tid, ThreadId());
    }
    timers_.clear();
  }
}

TEST_F(ClockTimerTest, ACallbackWithAWorkerIsOnItsQueueWhenTheAdvanceReturns) {
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("ClockW", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  Add("w", 20, OrvTimer::kOneShot, 0, worker.get());
  ASSERT_TRUE(compat::AdvanceClockNs(19 * kMs));
  OrvWorkerIdleWaiter idle;
  ASSERT_EQ(idle.Wait(worker.get()), kOrvErrNone);
  EXPECT_EQ(record_.Take(), std::vector<std::string>{});
  ASSERT_TRUE(compat::AdvanceClockNs(1 * kMs));
  ASSERT_EQ(idle.Wait(worker.get()), kOrvErrNone);
  EXPECT_EQ(record_.Take(), std::vector<std::string>{"w@20"});
  ASSERT_EQ(record_.Threads().size(), 1u);
  pid_t worker_tid = 0;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] { worker_tid = ThreadId(); }));
  EXPECT_EQ(record_.Threads()[0], worker_tid);
  timers_.clear();
  worker->Stop();
}

// A callback without worker that moves the clock (a sleep, say) fires what became due there and
// then, on its own thread, before it goes on.
TEST_F(ClockTimerTest, ACallbackThatMovesTheClockFiresWhatBecameDueBeforeItGoesOn) {
  Add("later", 8, OrvTimer::kOneShot, 0);
  Add("mover", 2, OrvTimer::kOneShot, 0, nullptr, &FireAndSleep);
  ASSERT_TRUE(compat::AdvanceClockNs(2 * kMs));
  EXPECT_EQ(record_.Take(), (std::vector<std::string>{"mover sleeps@2", "later@12", "mover woke@12"}));
  const std::vector<pid_t> threads = record_.Threads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_NE(threads[0], ThreadId());
}

TEST_F(ClockTimerTest, ARestartCountsFromTheClockAndOffTheClockTimersRunInRealTime) {
  Entry* e = Add("r", 10, OrvTimer::kOneShot, 0);
  ASSERT_TRUE(compat::AdvanceClockNs(6 * kMs));
  ASSERT_EQ(e->timer->Restart(10 * kMs), kOrvErrNone);
  ASSERT_TRUE(compat::AdvanceClockNs(9 * kMs));
  EXPECT_EQ(record_.Take(), std::vector<std::string>{});
  ASSERT_TRUE(compat::AdvanceClockNs(1 * kMs));
  EXPECT_EQ(record_.Take(), std::vector<std::string>{"r@16"});
  // Set off the clock, a timer expires in real time while the clock stands still.
  compat::SetTimersOnClock(false);
  Add("real", 1, OrvTimer::kOneShot, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return record_.Threads().size() == 2; }));
  EXPECT_EQ(record_.Take(), std::vector<std::string>{"real@16"});
}

}  // namespace
}  // namespace orv
