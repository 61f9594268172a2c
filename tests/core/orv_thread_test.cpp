/*
 * Starts real threads through OrvThread and checks their bookkeeping: the reference count, the row
 * in thread_stat and the error codes when something is refused. Where a thread must stay alive
 * during the checks, it waits on an atomic go flag in a State on the test's stack. The test does
 * its checks, sets go and then joins; joining first would wait for a thread that is itself
 * waiting, and leaving the test before the join would take State away from it.
 */
#include "core/orv_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/orv_platform_thread.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using ThreadTest = test::RuntimeTest;

// A thread whose entry returns at once is still unlisted and its row removed.
TEST_F(ThreadTest, EntryReturningAtOnceLeavesNothingListed) {
  // Taken as a baseline, because the running runtime may have thread rows of its own.
  int rows = test::StatRowCount("thread_stat");
  // The entry may finish before or after Create returns. Repeating gives both orders a chance to
  // occur, and the result must be the same.
  for (int i = 0; i < 50; ++i) {
    refcount::reffed_ptr<OrvThread> thread;
    ASSERT_EQ(OrvThread::Create([](void*) {}, nullptr, kOrvHeapMain, "Quick", &thread), kOrvErrNone);
    EXPECT_EQ(thread->Join(), 0);
    EXPECT_EQ(test::StatRowCount("thread_stat"), rows);
    // Only the creator's reference is left.
    EXPECT_EQ(thread->RefCount(), 1u);
  }
}

TEST_F(ThreadTest, RowNameAndCurrentThread) {
  struct State {
    std::atomic<bool> go{false};
    OrvErr found = static_cast<OrvErr>(1);  // no code: not yet looked up
    OrvThread* self = nullptr;
  } s;
  refcount::reffed_ptr<OrvThread> thread;
  ASSERT_EQ(OrvThread::Create(
                [](void* arg) {
                  State* st = static_cast<State*>(arg);
                  test::WaitUntil([&] { return st->go.load(); });
                  st->found = OrvPlatformThreadMgr::GetCurrentThread(&st->self);
                },
                &s, kOrvHeapMain, "Named", &thread),
            kOrvErrNone);
  // The name is changed while the thread still waits, so its row exists. The stored text is cut to
  // 31 characters, which ends at the "c" of "characters".
  thread->SetName("A name longer than thirty-one characters");
  EXPECT_TRUE(test::StatHasRow("thread_stat", "A name longer than thirty-one c"));
  s.go = true;
  EXPECT_EQ(thread->Join(), 0);
  // found and self are plain fields written by the other thread; Join orders those writes before
  // these reads.
  EXPECT_EQ(s.found, kOrvErrNone);
  EXPECT_EQ(s.self, thread.get());

  test::LogCapture log;
  OrvThread* none = nullptr;
  // The test's own thread was not started through OrvThread, so the lookup finds nothing and logs
  // it.
  EXPECT_EQ(OrvPlatformThreadMgr::GetCurrentThread(&none), kOrvErrNotFound);
  EXPECT_EQ(log.Count("Failed to find current thread."), 1);
}

TEST_F(ThreadTest, CreationFailures) {
  test::LogCapture log;
  int rows = test::StatRowCount("thread_stat");
  refcount::reffed_ptr<OrvThread> thread;
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvThread::Create([](void*) {}, nullptr, kOrvHeapMain, "NoMem", &thread), kOrvErrNoMem);
  EXPECT_EQ(log.Count("Failed to allocate a ORV pthread object."), 1);
  // The row cannot be had: nothing is started and nothing stays listed.
  compat::FailAllocAfter(1);
  // One allocation succeeds, the thread object, and the next one, for the row, fails. The object
  // has to be released again and the output pointer left empty.
  EXPECT_EQ(OrvThread::Create([](void*) {}, nullptr, kOrvHeapMain, "NoRow", &thread), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_FALSE(thread);
  EXPECT_EQ(test::StatRowCount("thread_stat"), rows);
}

// Threads that end after the thread manager is gone unlist themselves; the call reports 11.
TEST_F(ThreadTest, RemoveAfterManagerIsGone) {
  struct State {
    std::atomic<bool> go{false};
  } s;
  refcount::reffed_ptr<OrvThread> thread;
  ASSERT_EQ(OrvThread::Create([](void* arg) { test::WaitUntil([&] { return static_cast<State*>(arg)->go.load(); }); },
                              &s, kOrvHeapMain, "Late", &thread),
            kOrvErrNone);
  // The work manager goes before the thread manager, and both come back in the opposite order at
  // the end, since the fixture's teardown still follows.
  OrvWorkMgr::Deinit();
  OrvThreadMgr::Deinit();
  s.go = true;
  EXPECT_EQ(thread->Join(), 0);
  // The list's reference is gone even though the thread ended without a manager.
  EXPECT_EQ(thread->RefCount(), 1u);
  EXPECT_EQ(OrvThreadMgr::RemoveThread(thread.get(), false), kOrvErrNotAvailable);
  refcount::reffed_ptr<OrvThread> refused;
  EXPECT_EQ(OrvThread::Create([](void*) {}, nullptr, kOrvHeapMain, "Refused", &refused), kOrvErrNotAvailable);
  ASSERT_EQ(OrvThreadMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
}

TEST_F(ThreadTest, ParkedThreadsAreDroppedLater) {
  refcount::reffed_ptr<OrvThread> thread;
  struct State {
    std::atomic<bool> go{false};
  } s;
  ASSERT_EQ(OrvThread::Create([](void* arg) { test::WaitUntil([&] { return static_cast<State*>(arg)->go.load(); }); },
                              &s, kOrvHeapMain, "Parked", &thread),
            kOrvErrNone);
  // One reference belongs to the test and one to the thread list.
  EXPECT_EQ(thread->RefCount(), 2u);
  // With true the list's reference is parked instead of dropped, so the count stays at 2 until
  // Cleanup releases it. The thread is still running then, and the test's reference keeps the
  // object alive.
  EXPECT_EQ(OrvThreadMgr::RemoveThread(thread.get(), true), kOrvErrNone);
  EXPECT_EQ(thread->RefCount(), 2u);
  OrvThreadMgr::Cleanup();
  EXPECT_EQ(thread->RefCount(), 1u);
  s.go = true;
  EXPECT_EQ(thread->Join(), 0);
}

}  // namespace
}  // namespace orv
