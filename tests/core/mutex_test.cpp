#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compat/orv_compat.h"
#include "core/orv_mutex.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

TEST(MutexTest, CreateAndDestroy) {
  OrvMutex* m = nullptr;
  ASSERT_EQ(OrvMutex::Create(kOrvHeapMain, &m), kOrvErrNone);
  ASSERT_NE(m, nullptr);
  m->Lock();
  EXPECT_FALSE(m->TryLock());
  m->Unlock();
  OrvMutex::Destroy(&m);
  EXPECT_EQ(m, nullptr);
  OrvMutex::Destroy(&m);
  EXPECT_EQ(m, nullptr);

  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvMutex::Create(kOrvHeapMain, &m), kOrvErrNoMem);
  EXPECT_EQ(m, nullptr);
}

// A notifier that changes the state under the waiter's mutex and notifies after releasing it
// never loses the wake-up of a waiter that checked the state just before sleeping.
TEST(MutexTest, NotifyAfterUnlockLosesNoWakeUp) {
  for (int round = 0; round < 2000; ++round) {
    OrvMutex m;
    OrvConditionVariable cv;
    bool flag = false;
    std::thread setter([&] {
      {
        OrvLockGuard lock(m);
        flag = true;
      }
      cv.NotifyOne();
    });
    {
      OrvLockGuard lock(m);
      while (!flag) {
        // A generous bound only so that a lost wake-up fails the test instead of hanging it.
        ASSERT_TRUE(cv.WaitFor(m, 10'000'000'000ull)) << "round " << round;
      }
    }
    setter.join();
  }
}

TEST(MutexTest, WaitForTimesOut) {
  OrvMutex m;
  OrvConditionVariable cv;
  OrvLockGuard lock(m);
  EXPECT_FALSE(cv.WaitFor(m, 1'000'000));
}

TEST(MutexTest, SemaphoreCountsPosts) {
  OrvSemaphore sem;
  ASSERT_EQ(sem.Init(0), kOrvErrNone);
  std::atomic<int> taken{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(sem.Wait(), kOrvErrNone);
      taken.fetch_add(1);
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sem.Post(), kOrvErrNone);
  }
  waiter.join();
  EXPECT_EQ(taken.load(), 3);
}

TEST(MutexTest, UninitialisedSemaphoreDestroysQuietly) {
  test::LogCapture capture;
  { OrvSemaphore sem; }
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace orv
