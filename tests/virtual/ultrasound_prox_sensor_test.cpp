// The ultrasound proximity service with sim/'s recording receiver, and the head motion sensor
// that feeds it: session arbitration and the distance-not-available event, the motion states the
// receiver is told, the built-in session's results as type-68 samples, the head motion
// arithmetic and its debounce by tables.
#include "virtual/ultrasound_prox_sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "core/orv_work.h"
#include "sim/orv_sim_ultrasound_rcv.h"
#include "tests/virtual/virtual_sensor_test.h"
#include "virtual/head_motion_sensor.h"
#include "virtual/motion_state_sensor.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;
using Rcv = OrvSimUltrasoundRcv;

// ---- The head motion arithmetic ----

TEST(HeadMotionDetectorTest, TheVectorsOfTheReferenceAxes) {
  struct Case {
    float w[3];
    float a[3];
    bool moving;
    float theta;
    float m;
  };
  const Case cases[] = {
      {{2.5f, 0, 0}, {0, 0, 9.8f}, true, 0.0f, 2.5f},              // along G4
      {{0.5f, 0.5f, 0.5f}, {0, 0, 9.8f}, false, 54.74f, 0.866f},   // G2 gives no angle
      {{0, 0, 0}, {0, 0, 9.8f}, false, 10000.0f, 0.0f},            // no rotation at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theta);
    HeadMotionDetector d;
    ASSERT_TRUE(d.Init({2.0f, 22.0f, 3.0f, 2.0f}));
    EXPECT_FALSE(d.IngestGyroSample(c.w));
    EXPECT_TRUE(d.IngestAccelSample(c.a));
    EXPECT_EQ(d.moving(), c.moving);
    EXPECT_NEAR(d.axis_angle_min(), c.theta, 0.01f);
    EXPECT_NEAR(d.gyro_proj_max(), c.m, 0.001f);
    EXPECT_NEAR(d.accel_norm(), 9.8f, 1e-4f);
    // One result per fresh pair.
    EXPECT_FALSE(d.ComputeIfNew());
  }
  HeadMotionDetector d;
  test::LogCapture log;
  EXPECT_FALSE(d.Init({2.0f, -1.0f, 3.0f, 2.0f}));
  EXPECT_EQ(log.Count("USP:Invalid Head Motion Detector config!"), 1);
}

TEST(HeadMotionDebounceTest, ChangesAreForwardedOnceTheirDebounceHasPassed) {
  constexpr uint64_t kMs = 1'000'000;
  struct Case {
    bool moving, last;
    uint64_t last_ns, now_ns;
    bool forwarded;
  };
  const Case cases[] = {
      {false, false, 0, 5 * kMs, true},         // the first result, whatever it says
      {true, false, 10 * kMs, 10 * kMs, true},  // a start: no rise debounce
      {false, true, 10 * kMs, 60 * kMs, false}, // a stop 50 ms after: held
      {false, true, 10 * kMs, 110 * kMs, true}, // at 100 ms: forwarded
      {true, true, 10 * kMs, 500 * kMs, false}, // no change
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeadMotionShouldForward(c.moving, c.last, c.last_ns, c.now_ns, 0, 100 * kMs), c.forwarded)
        << c.now_ns;
  }
}

// ---- The service ----

class UltrasoundProxTest : public test::VirtualSensorTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        OrvDeviceList::RegisterDeviceMgr(nullptr, &MotionStateSensorMgr::Deinit, &MotionStateSensorMgr::Init));
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&UltrasoundProxSensorMgr::Init, &UltrasoundProxSensorMgr::Deinit));
    test::VirtualSensorTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("us session", kOrvHeapMain, nullptr, &worker_), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(worker_.get(), [this] { worker_thread_ = std::this_thread::get_id(); }));
  }
  void TearDown() override {
    worker_->Stop();
    worker_ = nullptr;
    test::VirtualSensorTest::TearDown();
  }
  // The IMU's events (for the motion state), the gyroscope and an acceleration (for head
  // motion); the motion state's node unless `motion_state` is false.
  void BootAll(bool motion_state = true, const std::string& more = "") {
    md_ = AddInput({.type = kOrvSensorTypeMotionDetect, .value_count = 1, .name = "motion detect"});
    sd_ = AddInput({.type = kOrvSensorTypeStationaryDetect, .value_count = 1, .name = "stationary detect"});
    gyro_ = AddInput({.type = kOrvSensorTypeGyroscope, .name = "gyro"});
    accel_ = AddInput({.type = kOrvSensorTypeHeadMotionAcceleration, .name = "accel"});
    Boot((motion_state ? "+/dev/motionstate/imu0\n" : "") + more);
    ASSERT_NE(UltrasoundProxSensorMgr::inst_, nullptr);
  }
  static UltrasoundProxSensorMgrInst* Svc() { return UltrasoundProxSensorMgr::inst_; }
  // The motion state sensor has a client (the service); the motion detection it arms runs
  // whether or not it has one.
  static bool MotionStateSampled() {
    refcount::reffed_ptr<OrvSensor> motion_state = Find(kOrvSensorTypeMotionState, 0);
    return motion_state && motion_state->enabled();
  }
  // The service's inputs, head motion's and the motion state, all stopped.
  bool InputsStopped() const {
    return test::WaitUntil([&] { return !gyro_->running() && !accel_->running() && !MotionStateSampled(); });
  }

  // A test session: what it receives, and on which thread.
  struct Session {
    std::mutex mutex;
    std::vector<OrvUltrasoundProxEvent> events;
    std::vector<std::thread::id> threads;
    static void Cb(void* ctx, OrvUltrasoundProxEvent const& event) {
      auto* s = static_cast<Session*>(ctx);
      std::lock_guard<std::mutex> lock(s->mutex);
      s->events.push_back(event);
      s->threads.push_back(std::this_thread::get_id());
    }
    size_t count() {
      std::lock_guard<std::mutex> lock(mutex);
      return events.size();
    }
  };
  // On the server manager's worker, where the service's callers run.
  OrvErr StartSession(Session* s, uint32_t mode) {
    OrvErr err = kOrvErrNotAvailable;
    EXPECT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] {
      err = Svc()->StartUltrasoundProxSampling(&Session::Cb, s, worker_.get(), mode);
    }));
    return err;
  }
  OrvErr StopSession(void* ctx) {
    OrvErr err = kOrvErrNotAvailable;
    EXPECT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] { err = Svc()->StopUltrasoundProxSampling(ctx); }));
    return err;
  }
  std::vector<Rcv::Call> Sessions() const {
    std::vector<Rcv::Call> out;
    for (const Rcv::Call& c : rcv_.Calls()) {
      if (c.op != Rcv::kMotion) out.push_back(c);
    }
    return out;
  }
  // The motion states sent, a repeat of the same one counted once.
  std::vector<uint32_t> Motions() const {
    std::vector<uint32_t> out;
    for (const Rcv::Call& c : rcv_.Calls()) {
      if (c.op == Rcv::kMotion && (out.empty() || out.back() != c.value)) out.push_back(c.value);
    }
    return out;
  }
  static bool Same(const std::vector<Rcv::Call>& got, const std::vector<Rcv::Call>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i].op != want[i].op || got[i].ctx != want[i].ctx || got[i].value != want[i].value) return false;
    }
    return true;
  }

  Rcv rcv_;
  refcount::reffed_ptr<OrvThreadWorker> worker_;
  std::thread::id worker_thread_;
  Fake* md_ = nullptr;
  Fake* sd_ = nullptr;
  Fake* gyro_ = nullptr;
  Fake* accel_ = nullptr;
};

TEST_F(UltrasoundProxTest, AHigherModePutsTheRunningOneOnHoldAndItRestartsAfter) {
  BootAll();
  Session one, zero;
  test::LogCapture log;
  ASSERT_EQ(StartSession(&one, 1), kOrvErrNone);
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  EXPECT_EQ(Svc()->active_mode(), 0);
  // The held session learns, on its own worker, that it gets no distance for now.
  ASSERT_TRUE(test::WaitUntil([&] { return one.count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(one.mutex);
    const OrvUltrasoundProxEvent& e = one.events[0];
    for (float v : {e.a, e.b, e.c[0], e.c[1], e.c[2], e.c[3], e.d}) EXPECT_EQ(v, -1.0f);
    EXPECT_EQ(e.counter, 0u);
    EXPECT_EQ(e.mode, 1u);
    EXPECT_EQ(one.threads[0], worker_thread_);
  }
  ASSERT_EQ(StopSession(&zero), kOrvErrNone);
  EXPECT_EQ(log.Count("Start on-hold session for mode:1!"), 1);
  EXPECT_TRUE(Same(Sessions(), {{Rcv::kStart, &one, 1}, {Rcv::kStop, &one, 0}, {Rcv::kStart, &zero, 0},
                                {Rcv::kStop, &zero, 0}, {Rcv::kStart, &one, 1}}));
  EXPECT_EQ(Svc()->active_mode(), 1);
  ASSERT_EQ(StopSession(&one), kOrvErrNone);
  EXPECT_EQ(Svc()->active_mode(), -1);
}

TEST_F(UltrasoundProxTest, ALowerModeWaitsOnHoldAndBadStartsAndStopsAreRefused) {
  BootAll();
  Session zero, one, other;
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  ASSERT_EQ(StartSession(&one, 1), kOrvErrNone);
  // Mode 1 never reached the receiver.
  EXPECT_TRUE(Same(Sessions(), {{Rcv::kStart, &zero, 0}}));
  EXPECT_TRUE(Svc()->slot_used(1));
  EXPECT_EQ(StartSession(&other, 0), kOrvErrNotAvailable);
  EXPECT_EQ(StartSession(&other, 2), kOrvErrInvalidData);
  EXPECT_EQ(StopSession(&other), kOrvErrInvalidArg);
  EXPECT_EQ(Svc()->active_mode(), 0);
  ASSERT_EQ(StopSession(&zero), kOrvErrNone);
  EXPECT_TRUE(Same(Sessions(), {{Rcv::kStart, &zero, 0}, {Rcv::kStop, &zero, 0}, {Rcv::kStart, &one, 1}}));
  ASSERT_EQ(StopSession(&one), kOrvErrNone);
  EXPECT_EQ(one.count(), 0u);
}

TEST_F(UltrasoundProxTest, TheReceiverIsToldTheMotionStateAndHeadMotionOverIt) {
  BootAll();
  Session zero;
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return gyro_->running() && accel_->running() && md_->running(); }));
  ASSERT_TRUE(test::WaitUntil([&] { return Motions() == std::vector<uint32_t>{0}; }));
  // The motion state subscription runs; the device starts moving.
  ASSERT_TRUE(test::WaitUntil([] { return Svc()->motion_state()->sampling_id() != 0; }));
  Feed(md_, {md_->Sample(OrvGetCurrentTimeNs() + 1'000'000, {1})});
  ASSERT_TRUE(test::WaitUntil([&] { return Motions() == std::vector<uint32_t>{0, 1}; }));
  // A head motion result wins over it.
  ASSERT_TRUE(test::WaitUntil([&] {
    bool running = false;
    EXPECT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] {
      HeadMotion* hm = Svc()->head_motion();
      running = hm->gyro()->sampling_id() != 0 && hm->accel()->sampling_id() != 0;
    }));
    return running;
  }));
  const uint64_t t = OrvGetCurrentTimeNs();
  Feed(gyro_, {gyro_->Sample(t + 1'000'000, {2.5f, 0, 0})});
  Feed(accel_, {accel_->Sample(t + 1'000'000, {0, 0, 9.8f})});
  ASSERT_TRUE(test::WaitUntil([&] { return Motions() == std::vector<uint32_t>{0, 1, 2}; }));
  // The last session going stops the inputs.
  ASSERT_EQ(StopSession(&zero), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return !gyro_->running() && !accel_->running(); }));
  ExpectNothingDropped();
}

TEST_F(UltrasoundProxTest, ReceiverResultsBecomeSamplesOfTheFirProximitySensor) {
  BootAll();
  const uint32_t handle = OrvSensorMgr::inst_->GetSensorServerHandle(UltrasoundProxBts::kType, 0);
  ASSERT_NE(handle, 0u);
  const uint32_t stream = Start(handle, kOrvSensorReportingModeOnChange, 20 * kMs);
  ASSERT_NE(stream, 0u);
  ASSERT_EQ(rcv_.session(), Svc());
  OrvUltrasoundProxEvent e{};
  e.timestamp_ns = OrvGetCurrentTimeNs() + 1'000'000;
  e.counter = 7;
  e.a = 1;
  e.b = 2;
  e.c[0] = 3;
  e.c[1] = 4;
  e.c[2] = 5;
  e.c[3] = 6;
  e.d = 8;
  ASSERT_TRUE(rcv_.Deliver(e));
  const std::vector<OrvSampleEvent> got = Received(stream, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::vector<float>(got[0].values, got[0].values + 8), (std::vector<float>{1, 2, 7, 3, 4, 5, 6, 8}));
  EXPECT_EQ(got[0].value_count, 8u);
  EXPECT_EQ(got[0].timestamp_ns, e.timestamp_ns);
  EXPECT_EQ(got[0].accuracy, 4u);
  EXPECT_EQ(Stop(handle, stream), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return rcv_.session() == nullptr; }));
}

TEST_F(UltrasoundProxTest, AStartThatCannotFollowTheMotionStateLeavesTheSlotFree) {
  BootAll(/*motion_state=*/false);
  Session zero;
  EXPECT_EQ(StartSession(&zero, 0), kOrvErrUnsupported);
  EXPECT_FALSE(Svc()->slot_used(0));
  EXPECT_EQ(Svc()->active_mode(), -1);
  EXPECT_TRUE(Same(Sessions(), {{Rcv::kStart, &zero, 0}, {Rcv::kStop, &zero, 0}}));
  // Refused again for the same reason, not as a second client of its mode.
  EXPECT_EQ(StartSession(&zero, 0), kOrvErrUnsupported);
}

// The held session cannot restart when the active one goes: it keeps its slot, so the service
// is not idle, and a later session does not hold the motion inputs a second time.
TEST_F(UltrasoundProxTest, AHeldSessionThatCannotRestartLeavesTheInputsHeldOnce) {
  BootAll();
  Session zero, one, again;
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  ASSERT_EQ(StartSession(&one, 1), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return gyro_->running() && accel_->running() && MotionStateSampled(); }));
  rcv_.FailStarts(kOrvErrIo);
  EXPECT_EQ(StopSession(&zero), kOrvErrIo);
  EXPECT_EQ(Svc()->active_mode(), -1);
  EXPECT_TRUE(Svc()->slot_used(1));
  rcv_.FailStarts(kOrvErrNone);
  ASSERT_EQ(StartSession(&again, 0), kOrvErrNone);
  ASSERT_EQ(StopSession(&again), kOrvErrNone);
  EXPECT_EQ(Svc()->active_mode(), 1);
  ASSERT_EQ(StopSession(&one), kOrvErrNone);
  EXPECT_TRUE(InputsStopped());
}

// The receiver refuses to stop the last session: its slot is free all the same, so the service
// is idle and lets its inputs go.
TEST_F(UltrasoundProxTest, ALastSessionTheReceiverCannotStopReleasesTheInputs) {
  BootAll();
  Session zero;
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return gyro_->running() && accel_->running() && MotionStateSampled(); }));
  rcv_.FailStops(kOrvErrIo);
  EXPECT_EQ(StopSession(&zero), kOrvErrIo);
  EXPECT_FALSE(Svc()->slot_used(0));
  EXPECT_TRUE(InputsStopped());
}

// The held session's worker is busy when the service goes: its distance-not-available item runs
// later, and finds the service gone without touching it.
TEST_F(UltrasoundProxTest, TheDistanceNotAvailableItemOutlivesTheService) {
  BootAll();
  Session one, zero;
  ASSERT_EQ(StartSession(&one, 1), kOrvErrNone);
  {
    test::WorkerGate gate(worker_.get());
    ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
    UltrasoundProxSensorMgr::Deinit();
    EXPECT_EQ(UltrasoundProxSensorMgr::inst_, nullptr);
  }
  ASSERT_TRUE(test::RunOnWorker(worker_.get(), [] {}));
  EXPECT_EQ(one.count(), 0u);
  EXPECT_TRUE(InputsStopped());
}

// Sessions start and stop where the service's callers run, on the server manager's worker;
// elsewhere they are refused and change nothing.
TEST_F(UltrasoundProxTest, SessionsStartAndStopOnTheServerWorkerOnly) {
  BootAll();
  Session zero;
  test::LogCapture log;
  EXPECT_EQ(Svc()->StartUltrasoundProxSampling(&Session::Cb, &zero, worker_.get(), 0), kOrvErrNotAvailable);
  EXPECT_FALSE(Svc()->slot_used(0));
  EXPECT_TRUE(Sessions().empty());
  ASSERT_EQ(StartSession(&zero, 0), kOrvErrNone);
  EXPECT_EQ(Svc()->StopUltrasoundProxSampling(&zero), kOrvErrNotAvailable);
  EXPECT_EQ(log.Count("USP:Sessions start and stop on the server worker only."), 2);
  EXPECT_TRUE(Svc()->slot_used(0));
  ASSERT_EQ(StopSession(&zero), kOrvErrNone);
  EXPECT_TRUE(InputsStopped());
}

TEST_F(UltrasoundProxTest, ANegativeThresholdFailsTheHeadMotionStartWithNine) {
  BootAll(true, "+/vsc/head_motion\ncross_norm_thresh=-1.0\n");
  const uint32_t handle = OrvSensorMgr::inst_->GetSensorServerHandle(HeadMotion::kType, 0);
  ASSERT_NE(handle, 0u);
  OrvErr err = kOrvErrNone;
  Start(handle, kOrvSensorReportingModeOnChange, 20 * kMs, &err);
  EXPECT_EQ(err, kOrvErrInvalidArg);
  // After both inputs were found; neither was started.
  ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [] {
    EXPECT_TRUE(Svc()->head_motion()->inputs_found());
    EXPECT_EQ(Svc()->head_motion()->gyro(), nullptr);
    EXPECT_EQ(Svc()->head_motion()->accel(), nullptr);
  }));
}

}  // namespace
}  // namespace orv
