// Interrupt lines attached through the GPIO manager to a component's callback on its worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "sim/orv_sim_gpio.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 40;

// What a component's callback saw.
struct Component {
  OrvThreadWorker* worker = nullptr;
  std::atomic<bool>* worker_busy = nullptr;  // set while the worker runs other work
  // The results are atomic because the worker writes them while the test's thread reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> off_worker{false};
  std::atomic<OrvTimestamp> edge{0};
  // When set the callback holds until `release`.
  bool hold = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  OrvIntrLine* detach_from_callback = nullptr;

  // Runs on the worker with the Component given at attach time as `context`. It notes the
  // conditions it was called under, then optionally waits or detaches its own line.
  static void OnInterrupt(void* context, const OrvTimestamp& edge) {
    auto* self = static_cast<Component*>(context);
    if (self->worker_busy != nullptr && self->worker_busy->load()) {
      self->overlapped = true;
    }
    if (!self->worker->IsCurrentThread()) {
      self->off_worker = true;
    }
    self->edge = edge;
    // Set before the wait, so that a test can tell a callback in progress from one that has
    // finished.
    self->entered = true;
    if (self->hold) {
      EXPECT_TRUE(test::WaitUntil([self] { return self->release.load(); }));
    }
    if (self->detach_from_callback != nullptr) {
      self->detach_from_callback->Detach();
    }
    // Counted last: a call shows up only once the callback has done everything else, including a
    // detach.
    ++self->calls;
  }
};

class IntrLineTest : public test::SensorTest {
 protected:
  void SetUp() override {
    // Comes first, because the work and GPIO managers used below must already exist.
    SensorTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test intr", kOrvHeapMain, nullptr, &worker_), kOrvErrNone);
    component_.worker = worker_.get();
    ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(controller_.get()), kOrvErrNone);
  }
  void TearDown() override {
    // Detaching comes first so that no callback can still reach `component_` while the rest is
    // taken down. Tests that have already detached pass through here too, so a second Detach must
    // do no harm.
    if (line_) {
      line_->Detach();
    }
    OrvGpioMgr::inst_->InstRemoveController(controller_.get());
    worker_->Stop();
    SensorTest::TearDown();
  }
  OrvErr Attach() {
    return OrvGpioMgr::inst_->InstAttachIntr(kLine, 2, &Component::OnInterrupt, &component_, worker_.get(), &line_);
  }
  // Waits until everything posted to the worker so far has run.
  void Flush() { ASSERT_TRUE(test::RunOnWorker(worker_.get(), [] {})); }

  refcount::reffed_ptr<OrvThreadWorker> worker_;
  refcount::reffed_ptr<OrvSimGpioController> controller_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{}, std::vector<uint32_t>{kLine});
  Component component_;
  // Declared after `component_` and therefore destroyed before it, so the line doesn't outlive the
  // context it was given.
  refcount::reffed_ptr<OrvIntrLine> line_;
  test::LogCapture log_;
};

TEST_F(IntrLineTest, WithoutAControllerForTheLineNothingIsAttached) {
  refcount::reffed_ptr<OrvIntrLine> line;
  EXPECT_EQ(OrvGpioMgr::inst_->InstAttachIntr(41, 0, &Component::OnInterrupt, &component_, worker_.get(), &line),
            kOrvErrNotFound);
  EXPECT_FALSE(line);
  EXPECT_TRUE(log_.Contains("No platform delivers interrupt line 41: nothing attached."));
  // Raise returns how many attached lines the edge reached.
  EXPECT_EQ(controller_->Raise(41, 1), 0);
}

// Merged edges deliver the latest edge's time, so a chip read at the callback is stamped when its
// last edge came (the oldest edge's time was given, 30 ms early for a FIFO drained then).
TEST_F(IntrLineTest, AnEdgeDuringBusyWorkRunsAfterItOnTheWorkerAndMergesWithLaterEdges) {
  ASSERT_EQ(Attach(), kOrvErrNone);
  EXPECT_EQ(line_->intr_id(), kLine);
  EXPECT_EQ(line_->intr_type(), 2);
  EXPECT_EQ(controller_->Attached(kLine), 1);
  std::atomic<bool> busy{false};
  std::atomic<bool> go{false};
  // Set before the blocking work is queued, so that a callback running alongside it would be
  // noticed.
  component_.worker_busy = &busy;
  struct Blocker {
    std::atomic<bool>* busy;
    std::atomic<bool>* go;
  } blocker{&busy, &go};
  ASSERT_EQ(worker_->Enqueue(
                [](void* ctx) {
                  auto* b = static_cast<Blocker*>(ctx);
                  b->busy->store(true);
                  EXPECT_TRUE(test::WaitUntil([b] { return b->go->load(); }));
                  b->busy->store(false);
                },
                &blocker),
            kOrvErrNone);
  // The worker must be inside the blocker before the first edge. Otherwise that edge could run at
  // once and there would be nothing to merge with.
  ASSERT_TRUE(test::WaitUntil([&] { return busy.load(); }));
  const OrvTimestamp first = OrvMakeTimestamp(kOrvTimestampUnitNs, 1000);
  const OrvTimestamp latest = OrvMakeTimestamp(kOrvTimestampUnitNs, 3000);
  EXPECT_EQ(controller_->Raise(kLine, first), 1);
  // Still 1 although no new callback will come of it: the result counts lines, not calls.
  EXPECT_EQ(controller_->Raise(kLine, OrvMakeTimestamp(kOrvTimestampUnitNs, 2000)), 1);
  EXPECT_EQ(controller_->Raise(kLine, latest), 1);
  EXPECT_EQ(component_.calls.load(), 0);
  // The newest edge is known before its callback runs.
  EXPECT_EQ(line_->latest_raised(), latest);
  go = true;
  Flush();
  EXPECT_EQ(component_.calls.load(), 1);
  EXPECT_EQ(component_.edge.load(), latest);
  // Three edges in one call: the first at 1000, the latest at 3000. Two of them caused no call of
  // their own, hence two merged edges.
  OrvIntrLine::Delivery delivery = line_->delivery();
  EXPECT_EQ(delivery.first, first);
  EXPECT_EQ(delivery.latest, latest);
  EXPECT_EQ(delivery.edges, 3u);
  EXPECT_EQ(line_->merged_edges(), 2u);
  EXPECT_FALSE(component_.overlapped.load());
  EXPECT_FALSE(component_.off_worker.load());
  // Once run, the line takes the next edge again.
  EXPECT_EQ(controller_->Raise(kLine, 77), 1);
  Flush();
  EXPECT_EQ(component_.calls.load(), 2);
  EXPECT_EQ(component_.edge.load(), 77u);
  EXPECT_EQ(line_->latest_raised(), 77u);
  EXPECT_EQ(line_->delivery().edges, 1u);
  // The merged count is a running total, whereas `edges` describes the latest delivery alone.
  EXPECT_EQ(line_->merged_edges(), 2u);
}

TEST_F(IntrLineTest, DetachWaitsForACallbackInProgressAndNothingRunsAfterIt) {
  ASSERT_EQ(Attach(), kOrvErrNone);
  component_.hold = true;
  ASSERT_EQ(controller_->Raise(kLine, 5), 1);
  // Detach has to meet a callback that is already running, or the wait below would prove nothing.
  ASSERT_TRUE(test::WaitUntil([&] { return component_.entered.load(); }));
  std::atomic<bool> detached{false};
  std::thread detacher([&] {
    line_->Detach();
    detached = true;
  });
  // Here the wait is meant to run out: Detach may not return within 50 ms while the callback is
  // held.
  EXPECT_FALSE(test::WaitUntil([&] { return detached.load(); }, std::chrono::milliseconds(50)));
  component_.release = true;
  EXPECT_TRUE(test::WaitUntil([&] { return detached.load(); }));
  detacher.join();
  EXPECT_EQ(component_.calls.load(), 1);
  EXPECT_FALSE(line_->attached());
  EXPECT_EQ(controller_->Raise(kLine, 6), 0);
  // Goes past the controller straight to the line, which must drop the edge itself once detached.
  line_->Raise(6);
  Flush();
  EXPECT_EQ(component_.calls.load(), 1);
}

TEST_F(IntrLineTest, AnEdgeWaitingForTheWorkerIsDroppedByDetachAndDetachFromTheCallbackReturns) {
  ASSERT_EQ(Attach(), kOrvErrNone);
  std::atomic<bool> go{false};
  ASSERT_EQ(worker_->Enqueue(
                [](void* flag) { EXPECT_TRUE(test::WaitUntil([flag] { return static_cast<std::atomic<bool>*>(flag)->load(); })); },
                &go),
            kOrvErrNone);
  ASSERT_EQ(controller_->Raise(kLine, 1), 1);
  // The edge is queued behind the blocker and its callback has not begun, so Detach returns
  // although the worker is still held. Only then is the worker let go, and the queued work must
  // not call the component.
  line_->Detach();
  go = true;
  Flush();
  EXPECT_EQ(component_.calls.load(), 0);

  line_ = nullptr;
  ASSERT_EQ(Attach(), kOrvErrNone);
  // Set before the edge is raised, so the callback finds it. Detach then runs on the worker itself
  // and must not wait for the callback that called it.
  component_.detach_from_callback = line_.get();
  ASSERT_EQ(controller_->Raise(kLine, 2), 1);
  Flush();
  EXPECT_EQ(component_.calls.load(), 1);
  EXPECT_FALSE(line_->attached());
}

}  // namespace
}  // namespace orv
