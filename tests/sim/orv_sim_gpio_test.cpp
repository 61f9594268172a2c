// The simulated GPIO controller behind the GPIO manager.
#include "sim/orv_sim_gpio.h"

#include <gtest/gtest.h>

#include "core/orv_work.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Runs pin and interrupt calls through OrvGpioMgr and checks what reaches the simulated
// controllers behind it. The pin test opens pins by name through the manager, works them through
// the returned handles, then reads each controller's own log to see where the operations landed.
// The line test goes the other way: a chip model raises its output, the controller passes it to
// the line, and the attached handler runs on a worker. The manager has to be up before a
// controller is added, and the fixture holds its own references to both controllers, so they
// outlive Deinit.
class SimGpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvGpioMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(first_.get()), kOrvErrNone);
    ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(second_.get()), kOrvErrNone);
  }
  void TearDown() override { OrvGpioMgr::Deinit(); }
  static refcount::reffed_ptr<OrvSimGpioController> Make(std::vector<std::string> pins) {
    // The empty second list gives these controllers no interrupt lines, only pins.
    return OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::move(pins), std::vector<uint32_t>{});
  }

  refcount::reffed_ptr<OrvSimGpioController> first_ = Make({"ap2xal", "reset"});
  refcount::reffed_ptr<OrvSimGpioController> second_ = Make({"xal2ap"});  // the head: asked first
  test::LogCapture log_;
};

TEST_F(SimGpioTest, PinsOpenByNameAcrossControllersAndAForeignNameIsNotFound) {
  refcount::reffed_ptr<OrvGpio> ap2xal;
  refcount::reffed_ptr<OrvGpio> xal2ap;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("ap2xal", &ap2xal), kOrvErrNone);
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("xal2ap", &xal2ap), kOrvErrNone);
  ASSERT_TRUE(ap2xal && xal2ap);
  refcount::reffed_ptr<OrvGpio> other;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("touch_int", &other), kOrvErrNotFound);
  EXPECT_FALSE(other);
  EXPECT_TRUE(log_.Contains("Failed to find GPIO \"touch_int\"."));

  // Each pin's operations land on its own controller's record.
  EXPECT_EQ(ap2xal->Configure(true), kOrvErrNone);
  EXPECT_EQ(ap2xal->SetPull(3), kOrvErrNone);
  EXPECT_EQ(xal2ap->Configure(false), kOrvErrNone);
  EXPECT_EQ(xal2ap->Write(1), kOrvErrNone);
  EXPECT_EQ(xal2ap->Write(0), kOrvErrNone);
  // Starts at 9, a level no step here sets, so the 0 below can only have come from the read.
  uint32_t level = 9;
  EXPECT_EQ(ap2xal->Read(&level), kOrvErrNone);
  EXPECT_EQ(level, 0u);
  first_->SetLevel("ap2xal", 1);
  EXPECT_EQ(ap2xal->Read(&level), kOrvErrNone);
  EXPECT_EQ(level, 1u);
  OrvSimGpioController::PinLog a = first_->Log("ap2xal");
  OrvSimGpioController::PinLog x = second_->Log("xal2ap");
  EXPECT_EQ(a.configs, std::vector<bool>{true});
  EXPECT_EQ(a.pulls, std::vector<OrvGpio::Pull>{3});
  EXPECT_TRUE(a.writes.empty());
  EXPECT_EQ(x.configs, std::vector<bool>{false});
  EXPECT_EQ(x.writes, (std::vector<uint32_t>{1, 0}));
  // "reset" shares a controller with "ap2xal", so its empty log shows that records are kept per
  // pin.
  EXPECT_TRUE(first_->Log("reset").writes.empty());

  // A failing pin fails reads and writes; its configuration is still recorded.
  second_->SetFailure("xal2ap", kOrvErrIo);
  EXPECT_EQ(xal2ap->Write(1), kOrvErrIo);
  EXPECT_EQ(xal2ap->Read(&level), kOrvErrIo);
  EXPECT_EQ(xal2ap->Configure(true), kOrvErrNone);
  // The write of 1 refused above left no entry: the log still holds only the two earlier writes.
  EXPECT_EQ(second_->Log("xal2ap").writes, (std::vector<uint32_t>{1, 0}));
  second_->SetFailure("xal2ap", kOrvErrNone);
  EXPECT_EQ(xal2ap->Write(1), kOrvErrNone);
}

// The test below uses the GPIO and work managers without starting them, so the base fixture has to
// have both up.
class SimGpioLineTest : public test::SensorTest {};

// A chip model's interrupt output reaches the component attached to its line, on its worker.
TEST_F(SimGpioLineTest, AChipAssertingItsInterruptRaisesTheLine) {
  auto controller = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{}, std::vector<uint32_t>{7});
  ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(controller.get()), kOrvErrNone);
  OrvSimRegChip chip;
  controller->ConnectChip(&chip, 7);
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test chip intr", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  // Atomic because the handler fills these on the worker while the test thread reads them.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<OrvTimestamp> edge{0};
  } seen;
  refcount::reffed_ptr<OrvIntrLine> line;
  ASSERT_EQ(OrvGpioMgr::inst_->InstAttachIntr(
                7, 0,
                [](void* ctx, const OrvTimestamp& edge) {
                  auto* s = static_cast<Seen*>(ctx);
                  // Stored before the count goes up, so whoever sees calls at 1 also sees its edge
                  // time.
                  s->edge = edge;
                  ++s->calls;
                },
                &seen, worker.get(), &line),
            kOrvErrNone);
  const OrvTimestamp before = OrvGetCurrentOrvTimestamp();
  chip.SetIrq(true);
  // An empty job used as a barrier: once it has run, the handler queued before it has run too.
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  chip.SetIrq(false);
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  // Still 1 after the output was raised and dropped: only the assertion calls the handler.
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_GE(OrvTimestampValue(seen.edge.load()), OrvTimestampValue(before));
  // The line carries a pointer to the local `seen`, so it is detached before that goes out of
  // scope; the chip is then unhooked before its controller is removed.
  line->Detach();
  chip.SetIrqLine(nullptr);
  OrvGpioMgr::inst_->InstRemoveController(controller.get());
  worker->Stop();
}

}  // namespace
}  // namespace orv
