/*
 * Reports AP power states and checks where they show: in the manager's stored state, in events
 * heard by a listener, and in the power_stat table. The state is stored before the report returns,
 * but the event runs later on the default worker. Tests therefore either poll the recorder or stop
 * the manager, which waits for queued announcements, before they count events. The fixture starts
 * the runtime before the manager and stops them in the reverse order.
 */
#include "core/orv_power_mgr.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Records every announcement and whether it ran on the default worker.
struct Recorder {
  // Set before the listener is added, so OnEvent can use it without a null check.
  OrvThreadWorker* default_worker = nullptr;
  std::mutex mutex;
  // Guarded by mutex, since the worker appends while the test thread polls.
  std::vector<OrvApPowerState> states;
  bool all_on_default_worker = true;

  static void OnEvent(void* ctx, OrvEvent* event) {
    Recorder* r = static_cast<Recorder*>(ctx);
    std::lock_guard<std::mutex> lock(r->mutex);
    // The cast relies on this listener being added to the AP power event type alone.
    r->states.push_back(static_cast<OrvApPowerStateEvent*>(event)->state_);
    // One event on a wrong thread keeps the flag false for the rest of the test; StopPower clears
    // the states but not this.
    r->all_on_default_worker = r->all_on_default_worker && r->default_worker->IsCurrentThread();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return states.size();
  }
};

class PowerMgrTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&default_worker_), kOrvErrNone);
    // The recorder gets a plain pointer; default_worker_ holds the reference that keeps the worker
    // alive behind it.
    recorder_.default_worker = static_cast<OrvThreadWorker*>(default_worker_.get());
    StartPower();
  }
  void TearDown() override {
    // The manager must stop while the worker still runs, because Deinit waits for announcements
    // queued there.
    StopPower();
    default_worker_ = nullptr;
    test::RuntimeTest::TearDown();
    EXPECT_TRUE(test::TableNames().empty());
  }

  void StartPower() {
    ASSERT_EQ(OrvPowerMgr::Init(), kOrvErrNone);
    ASSERT_NE(OrvPowerMgr::inst_, nullptr);
    // The fixture keeps its own reference to the type so that the listener can still be removed
    // after Deinit.
    type_ = OrvPowerMgr::inst_->ap_power_event_type_;
    ASSERT_EQ(type_->AddListener(Recorder::OnEvent, &recorder_, &listener_), kOrvErrNone);
  }
  void StopPower() {
    // Deinit comes first: once it returns no announcement is pending, so the listener can go and
    // the states can be cleared without the lock. A repeated call finds type_ empty and skips the
    // removal.
    OrvPowerMgr::Deinit();
    if (type_) {
      type_->RemoveListener(listener_);
      type_ = nullptr;
    }
    recorder_.states.clear();
  }

  refcount::reffed_ptr<OrvWorker> default_worker_;
  refcount::reffed_ptr<OrvEventType> type_;
  OrvEventListener* listener_ = nullptr;
  Recorder recorder_;
};

// Repeated states announce nothing; other values than on and suspended are announced but not
// counted.
TEST_F(PowerMgrTest, ReportsBecomeOrderedEventsAndCounts) {
  struct Case {
    std::vector<OrvApPowerState> reports;
    std::vector<OrvApPowerState> events;
    const char* ap_on;
    const char* ap_on_count;
    const char* ap_suspend_count;
  };
  // In the last case the second 3 repeats the stored state and is dropped, giving events 1, 3, 1.
  // The on count is 2, and ap_on ends as 1 because the last report was on.
  const Case cases[] = {
      {{1, 1, 2}, {1, 2}, "0", "1", "1"},
      {{2}, {2}, "0", "0", "1"},
      {{3}, {3}, "0", "0", "0"},
      {{1, 3, 3, 1}, {1, 3, 1}, "1", "2", "0"},
  };
  for (const Case& c : cases) {
    // SetUp has already started a manager. Replacing it for each case starts the state and counts
    // afresh, so the expected numbers do not add up across cases.
    StopPower();
    StartPower();
    for (OrvApPowerState s : c.reports) {
      EXPECT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(s), kOrvErrNone);
      EXPECT_EQ(OrvPowerMgr::inst_->ap_power_state(), s);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return recorder_.Count() == c.events.size(); }));
    {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      EXPECT_EQ(recorder_.states, c.events);
      EXPECT_TRUE(recorder_.all_on_default_worker);
    }
    EXPECT_EQ(test::ReadValue("power_stat", 0, "ap_on"), c.ap_on);
    EXPECT_EQ(test::ReadValue("power_stat", 0, "ap_on_count"), c.ap_on_count);
    EXPECT_EQ(test::ReadValue("power_stat", 0, "ap_suspend_count"), c.ap_suspend_count);
    EXPECT_EQ(test::ReadValue("power_stat", 0, "mcu_sleep_percent"), "0");
  }
}

TEST_F(PowerMgrTest, OnReportClearsWokenFlag) {
  OrvPowerMgrInst* inst = OrvPowerMgr::inst_;
  inst->set_woken(true);
  EXPECT_EQ(inst->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  EXPECT_FALSE(inst->woken());
  EXPECT_EQ(inst->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  inst->set_woken(true);
  // This report repeats the stored state and is not an on report, so the flag set just before must
  // survive it.
  EXPECT_EQ(inst->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  EXPECT_TRUE(inst->woken());
}

// Announcements still queued when the manager stops run before the instance goes.
TEST_F(PowerMgrTest, DeinitWaitsForQueuedAnnouncements) {
  for (int round = 0; round < 50; ++round) {
    for (OrvApPowerState s : {kOrvApPowerStateOn, kOrvApPowerStateSuspended}) {
      EXPECT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(s), kOrvErrNone);
    }
    // Called directly because StopPower would also clear the states before they are counted. There
    // is no polling here: both events must have run by the time Deinit returns.
    OrvPowerMgr::Deinit();
    EXPECT_EQ(recorder_.Count(), 2u) << "round " << round;
    StopPower();
    StartPower();
  }
}

// A stopped default worker refuses the announcement: the report returns kOrvErrNotAvailable with
// the state stored, no event follows, and the reservation is given back once (Deinit does not wait
// for it).
TEST_F(PowerMgrTest, RefusedAnnouncementReturnsNotAvailable) {
  default_worker_->Stop();
  EXPECT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNotAvailable);
  EXPECT_EQ(OrvPowerMgr::inst_->ap_power_state(), kOrvApPowerStateOn);
  // The refused on report was stored, so suspended is a real change and is tried, not dropped as a
  // repeat.
  EXPECT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNotAvailable);
  // Returning at all is part of the check: a reservation still held would keep Deinit waiting.
  StopPower();
  EXPECT_EQ(recorder_.Count(), 0u);
  // Init succeeds with the default worker stopped; only announcing needs it to run.
  StartPower();
}

using PowerMgrInitTest = test::RuntimeTest;

// Whichever allocation fails, Init leaves no instance and no table behind.
TEST_F(PowerMgrInitTest, FailuresLeaveNothing) {
  refcount::reffed_ptr<OrvWorker> default_worker;
  // Fetched ahead of the sweep, so whatever this call allocates is not counted among the failures
  // of Init.
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&default_worker), kOrvErrNone);
  long failures = test::SweepAllocFailures([] { return OrvPowerMgr::Init(); },
                                           [](long fail_at, OrvErr err, const test::LogCapture& log) {
                                             EXPECT_EQ(err, kOrvErrNoMem) << "fail at " << fail_at;
                                             EXPECT_EQ(OrvPowerMgr::inst_, nullptr);
                                             refcount::reffed_ptr<OrvStatTable> table;
                                             EXPECT_EQ(OrvStatMgr::FindTable("power_stat", &table), kOrvErrNotFound);
                                             // fail_at is the index of the failing allocation: 0
                                             // hits the instance and 1 the event type. Later
                                             // failures are checked for their result and clean-up
                                             // only.
                                             if (fail_at == 0) {
                                               EXPECT_EQ(log.Count("Failed to create ORV power manager instance."), 1);
                                             }
                                             if (fail_at == 1) {
                                               EXPECT_EQ(log.Count("Failed to create AP power event type."), 1);
                                             }
                                           });
  EXPECT_GE(failures, 3);
  OrvPowerMgr::Deinit();
}

// Uses no fixture, so no work manager is running when Init looks for one.
TEST(PowerMgrNoWorkTest, NeedsWorkManager) {
  EXPECT_EQ(OrvPowerMgr::Init(), kOrvErrNotAvailable);
  EXPECT_EQ(OrvPowerMgr::inst_, nullptr);
}

}  // namespace
}  // namespace orv
