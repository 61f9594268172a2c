/*
 * Checks a condition that threads can wait for and that becomes met once. SetIsMet wakes the
 * waiters, tells the listeners and updates the object's row in the precondition_stat table. Create
 * takes over the caller's reference whether it succeeds or fails, and needs a running manager. An
 * object already created goes on working after the manager stops.
 */
#include "core/orv_precondition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Thirty seconds. A passing run never waits this long, so a lost wake-up ends as a timeout error
// and cannot pass as a slow success.
constexpr uint64_t kLongNs = 30'000'000'000;

class PreconditionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvPreconditionMgr::Init(), kOrvErrNone); }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvPreconditionMgr::Deinit();
    // The test body's locals are gone by now, so a table still listed here means that something
    // was left registered.
    EXPECT_TRUE(test::TableNames().empty());
  }

  // The reference from new passes to Create. EXPECT is used because ASSERT cannot return from a
  // function with a result; on failure the caller gets an empty pointer.
  static refcount::reffed_ptr<OrvPrecondition> Make(const char* name) {
    refcount::reffed_ptr<OrvPrecondition> p;
    EXPECT_EQ(OrvPrecondition::Create(new (kOrvHeapMain) OrvPrecondition(), name, &p), kOrvErrNone);
    return p;
  }
};

// Tells the test when it goes.
class TracedPrecondition : public OrvPrecondition {
 public:
  // The flag is written by the destructor, so it must outlive the last reference to the object.
  explicit TracedPrecondition(bool* gone) : gone_(gone) {}
  ~TracedPrecondition() override { *gone_ = true; }

 private:
  bool* gone_;
};

void CountEvent(void* ctx, OrvEvent* event) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

TEST_F(PreconditionTest, WaitReturns0WhenMetAnd16AfterTimeout) {
  struct Case {
    bool met;
    uint64_t timeout_ns;
    OrvErr want;
  };
  // A timeout of 0 means no limit, so the pair of false and 0 is left out: that wait would never
  // return.
  const Case cases[] = {
      {true, 0, kOrvErrNone},
      {true, 1, kOrvErrNone},
      {true, kLongNs, kOrvErrNone},
      {false, 1, kOrvErrTimeout},
      {false, 2'000'000, kOrvErrTimeout},
  };
  for (const Case& c : cases) {
    refcount::reffed_ptr<OrvPrecondition> p = Make("wait");
    if (c.met) {
      p->SetIsMet();
    }
    EXPECT_EQ(p->Wait(c.timeout_ns), c.want) << "met " << c.met << " timeout " << c.timeout_ns;
    // Timing out must not mark the condition as met.
    EXPECT_EQ(p->IsMet(), c.met);
  }
}

// A met event that lands between the waiter's check and its sleep must still wake it; a lost
// wake-up shows as 16 after the long timeout, or as a hang of the unlimited wait.
TEST_F(PreconditionTest, NoLostWakeUpAgainstConcurrentSetIsMet) {
  // The window between check and sleep is narrow, so the race is run many times. Even rounds use
  // the long timeout and odd rounds the unlimited wait, which covers both.
  for (int round = 0; round < 1000; ++round) {
    refcount::reffed_ptr<OrvPrecondition> p = Make("race");
    std::thread setter([&] { p->SetIsMet(); });
    EXPECT_EQ(p->Wait(round % 2 == 0 ? kLongNs : 0), kOrvErrNone) << "round " << round;
    // The setter uses p by reference, so it must finish before p goes at the end of the round.
    setter.join();
  }
}

TEST_F(PreconditionTest, EveryWaiterWakes) {
  refcount::reffed_ptr<OrvPrecondition> p = Make("many");
  constexpr int kWaiters = 8;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value because the loop goes on changing it; the other locals
    // outlive the threads, which are joined below.
    waiters.emplace_back([&, i] {
      started.fetch_add(1);
      if (p->Wait(i % 2 == 0 ? 0 : kLongNs) == kOrvErrNone) {
        woken.fetch_add(1);
      }
    });
  }
  // A thread counts itself before it calls Wait, so some may not be asleep yet when the condition
  // is met. Those must return at once, and the final count includes them.
  ASSERT_TRUE(test::WaitUntil([&] { return started.load() == kWaiters; }));
  EXPECT_EQ(woken.load(), 0);
  p->SetIsMet();
  for (std::thread& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST_F(PreconditionTest, SecondSetIsMetDispatchesNothing) {
  refcount::reffed_ptr<OrvPrecondition> p = Make("once");
  std::atomic<int> events{0};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(p->event_type_->AddListener(CountEvent, &events, &listener), kOrvErrNone);
  EXPECT_EQ(test::ReadValue("precondition_stat", 0, "is_met"), "0");
  p->SetIsMet();
  p->SetIsMet();
  // Read without waiting: the listener has run by the time SetIsMet returns.
  EXPECT_EQ(events.load(), 1);
  EXPECT_TRUE(p->IsMet());
  EXPECT_EQ(test::ReadValue("precondition_stat", 0, "is_met"), "1");
  p->event_type_->RemoveListener(listener);
}

// Becoming met needs no memory: with the next allocation failing, the listener still hears it.
TEST_F(PreconditionTest, SetIsMetIsHeardWhenMemoryRunsOut) {
  refcount::reffed_ptr<OrvPrecondition> p = Make("short of memory");
  std::atomic<int> events{0};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(p->event_type_->AddListener(CountEvent, &events, &listener), kOrvErrNone);
  // Armed only after the object and its listener exist, so a failure could only hit SetIsMet
  // itself.
  compat::FailAllocAfter(0);
  p->SetIsMet();
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(p->IsMet());
  EXPECT_EQ(events.load(), 1);
  p->event_type_->RemoveListener(listener);
}

// Whichever allocation of Init fails, the caller's reference is released (the object goes), no
// row is left behind and the output keeps what it held.
TEST_F(PreconditionTest, FailedInitReleasesCallersReference) {
  // Gives the table one row that must survive and gives out a value that can be seen to stay.
  refcount::reffed_ptr<OrvPrecondition> held = Make("held");
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable("precondition_stat", &table), kOrvErrNone);
  // Declared before out, so it is destroyed after it. The object made by the last, successful
  // attempt can still write its flag when the test ends.
  bool gone = false;
  TracedPrecondition* obj = nullptr;
  refcount::reffed_ptr<OrvPrecondition> out;
  // obj is captured by reference, so each attempt passes the object that the set-up step below has
  // just made.
  long failures = test::SweepAllocFailures([&] { return OrvPrecondition::Create(obj, "doomed", &out); },
                                           [&](long fail_at, OrvErr err, const test::LogCapture& log) {
                                             EXPECT_EQ(err, kOrvErrNoMem) << "fail at " << fail_at;
                                             EXPECT_TRUE(gone) << "fail at " << fail_at;
                                             EXPECT_EQ(out.get(), held.get());
                                             // The one row is that of held; a second would be left
                                             // over from the failed attempt.
                                             EXPECT_EQ(table->GetRowCount(), 1u);
                                             if (fail_at == 0) {
                                               EXPECT_EQ(log.Count("Failed to create ORV precondition event type."), 1);
                                             }
                                           },
                                           [&] {
                                             // Prepares each attempt. Create has used up the
                                             // previous object, so a new one is needed, with the
                                             // flag cleared and out pointing to held again.
                                             gone = false;
                                             obj = new (kOrvHeapMain) TracedPrecondition(&gone);
                                             ASSERT_NE(obj, nullptr);
                                             out = held;
                                           });
  // The sweep ends with an attempt that succeeds, which adds the second row.
  EXPECT_EQ(table->GetRowCount(), 2u);
  EXPECT_GE(failures, 2);
}

TEST_F(PreconditionTest, CreateWithNullObjectLeavesOutput) {
  refcount::reffed_ptr<OrvPrecondition> held = Make("held");
  refcount::reffed_ptr<OrvPrecondition> out = held;
  // A null object is what a failed new would hand over, hence the out-of-memory result.
  EXPECT_EQ(OrvPrecondition::Create(nullptr, "none", &out), kOrvErrNoMem);
  EXPECT_EQ(out.get(), held.get());
}

// The row shows the name cut to 31 characters and goes with the last reference.
TEST_F(PreconditionTest, RowShowsNameAndGoesWithObject) {
  const std::string long_name(40, 'x');
  refcount::reffed_ptr<OrvPrecondition> p = Make(long_name.c_str());
  EXPECT_EQ(test::ReadValue("precondition_stat", 0, "name"), std::string(31, 'x'));
  // Drops the only reference. The manager is still running, so the table is found below, with no
  // rows.
  p = nullptr;
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable("precondition_stat", &table), kOrvErrNone);
  EXPECT_EQ(table->GetRowCount(), 0u);
}

// A precondition may outlive the manager: its row is removed from the table it was added to.
TEST_F(PreconditionTest, OutlivesManager) {
  refcount::reffed_ptr<OrvPrecondition> p = Make("late");
  OrvPreconditionMgr::Deinit();
  p->SetIsMet();
  EXPECT_EQ(p->Wait(0), kOrvErrNone);
  p = nullptr;
  // A new manager can start after an object has outlived the old one; TearDown then stops it and
  // checks the tables.
  ASSERT_EQ(OrvPreconditionMgr::Init(), kOrvErrNone);
}

// Uses no fixture, because PreconditionTest would already have started the manager.
TEST(PreconditionMgrTest, InitFailuresLeaveNothing) {
  long failures =
      test::SweepAllocFailures([] { return OrvPreconditionMgr::Init(); },
                               [](long fail_at, OrvErr err, const test::LogCapture& log) {
                                 EXPECT_EQ(err, kOrvErrNoMem) << "fail at " << fail_at;
                                 EXPECT_EQ(OrvPreconditionMgr::inst_, nullptr);
                                 EXPECT_TRUE(test::TableNames().empty());
                                 if (fail_at == 0) {
                                   EXPECT_EQ(log.Count("Failed to create ORV precondition manager instance."), 1);
                                 }
                               });
  EXPECT_GE(failures, 2);
  OrvPreconditionMgr::Deinit();
  EXPECT_TRUE(test::TableNames().empty());
}

TEST(PreconditionMgrTest, CreateWithoutManagerFails) {
  test::LogCapture log;
  bool gone = false;
  refcount::reffed_ptr<OrvPrecondition> out;
  // Even with no manager to register with, Create releases the object it was given.
  EXPECT_EQ(OrvPrecondition::Create(new (kOrvHeapMain) TracedPrecondition(&gone), "orphan", &out), kOrvErrNotAvailable);
  EXPECT_TRUE(gone);
  EXPECT_EQ(out.get(), nullptr);
  EXPECT_EQ(log.Count("ORV precondition manager is not initialized."), 1);
}

}  // namespace
}  // namespace orv
