// The virtual services' input holder over fake inputs: an input runs while a user needs it, at
// its users' shortest period, follows wishes that change before its start's answer, delivers a
// batch that comes before that answer, and stops once its last user leaves, whatever order the
// answers come in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "msg/orv_server_mgr.h"
#include "sensor/orv_vs_helper.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr int64_t kMs = 1'000'000;

class VsInputsTest : public test::SensorTest {
 protected:
  struct Batch {
    int input;
    uint32_t sampling_id;
    float value;
  };

  void SetUp() override {
    test::SensorTest::SetUp();
    inputs_.reset(new OrvVsInputs(), refcount::kAdoptRef);
    ASSERT_EQ(inputs_->Init(0x5f001, true, Worker(), Worker(), this, &OnSample, &OnStarted), kOrvErrNone);
  }
  void TearDown() override {
    if (inputs_) {
      ASSERT_TRUE(On([&] { inputs_->Deinit(); }));
      inputs_ = nullptr;
    }
    for (auto& fake : fakes_) fake->Deinit();
    fakes_.clear();
    test::SensorTest::TearDown();
  }

  static refcount::reffed_ptr<OrvWorker> Worker() { return OrvServerMgr::Worker(); }
  // Runs `fn` on the holder's worker, where no start answer is handled until it returns.
  static bool On(const std::function<void()>& fn) { return test::RunOnWorker(Worker().get(), fn); }

  test::OrvFakeSensor* AddInput(uint32_t priority, bool reports_at_start = false, OrvErr start_result = kOrvErrNone) {
    refcount::reffed_ptr<test::OrvFakeSensor> s(
        new test::OrvFakeSensor({.type = kOrvSensorTypeAccelerometer,
                                 .priority = priority,
                                 .reports_at_start = reports_at_start,
                                 .start_value = 7,
                                 .start_result = start_result}),
        refcount::kAdoptRef);
    fakes_.push_back(AddFake(nullptr, s));
    int index = -1;
    EXPECT_TRUE(On([&] { index = inputs_->Declare(s->handle(), kOrvSensorReportingModeContinuous); }));
    EXPECT_EQ(index, static_cast<int>(fakes_.size()) - 1);
    return s.get();
  }
  OrvErr Want(int input, int user, int64_t period_ns) {
    OrvErr err = kOrvErrNone;
    EXPECT_TRUE(On([&] { err = inputs_->Want(input, user, period_ns, 0); }));
    return err;
  }
  void Leave(int input, int user) { EXPECT_TRUE(On([&] { inputs_->Leave(input, user); })); }
  uint32_t SamplingId(int input) {
    uint32_t id = 0;
    EXPECT_TRUE(On([&] { id = inputs_->sampling_id(input); }));
    return id;
  }
  // The input's own rate: what the framework runs the fake at.
  static int64_t Rate(const test::OrvFakeSensor* s) { return s->rate_ns(); }
  bool WaitRate(const test::OrvFakeSensor* s, int64_t period_ns) {
    return test::WaitUntil([&] { return Rate(s) == period_ns; });
  }
  std::vector<Batch> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

  static void OnSample(void* self, int input, OrvSensorSampleReport* report) {
    auto* t = static_cast<VsInputsTest*>(self);
    OrvSampleEvent e{};
    ASSERT_EQ(report->GetSample(0, &e), kOrvErrNone);
    std::lock_guard<std::mutex> lock(t->mutex_);
    t->batches_.push_back({input, report->GetSamplingId(), e.values[0]});
  }
  static void OnStarted(void* self, int input) { static_cast<VsInputsTest*>(self)->started_[input]++; }

  refcount::reffed_ptr<OrvVsInputs> inputs_;
  std::vector<refcount::reffed_ptr<test::OrvFakeSensor>> fakes_;
  std::mutex mutex_;
  std::vector<Batch> batches_;
  std::atomic<int> started_[OrvVsInputs::kMaxInputs] = {};
};

TEST_F(VsInputsTest, AnInputRunsAtItsUsersShortestPeriodAndStopsWithTheLast) {
  test::OrvFakeSensor* a = AddInput(1);
  test::OrvFakeSensor* b = AddInput(2);
  EXPECT_EQ(Want(0, 0, 40 * kMs), kOrvErrNone);
  ASSERT_TRUE(WaitRate(a, 40 * kMs));
  EXPECT_EQ(Want(0, 1, 10 * kMs), kOrvErrNone);
  EXPECT_EQ(Want(1, 1, 20 * kMs), kOrvErrNone);
  EXPECT_TRUE(WaitRate(a, 10 * kMs));
  EXPECT_TRUE(WaitRate(b, 20 * kMs));
  // The faster user leaves: the slower one's period is back.
  Leave(0, 1);
  EXPECT_TRUE(WaitRate(a, 40 * kMs));
  EXPECT_TRUE(test::WaitUntil([&] { return started_[0] >= 1 && started_[1] >= 1; }));
  EXPECT_TRUE(On([&] { inputs_->LeaveAll(1); }));
  EXPECT_TRUE(WaitRate(b, 0));
  EXPECT_TRUE(On([&] { EXPECT_TRUE(inputs_->running(0)); }));
  Leave(0, 0);
  EXPECT_TRUE(WaitRate(a, 0));
  EXPECT_EQ(a->StartedPeriods().front(), 40 * kMs);
}

// Every case runs on the holder's worker in one go, so each start's answer comes after all of
// it; each ends with the input stopped once its last user left.
struct OverlapCase {
  const char* name;
  std::vector<int64_t> wishes;  // user i's period, applied in order (0: leaves)
  int64_t rate_after;           // the input's rate once the answers are in
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class VsInputsOverlapTest : public VsInputsTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(VsInputsOverlapTest, WishesBeforeTheStartsAnswerStartTheInputOnceAndFollowTheLast) {
  const OverlapCase& c = GetParam();
  test::OrvFakeSensor* a = AddInput(1);
  ASSERT_TRUE(On([&] {
    for (size_t user = 0; user < c.wishes.size(); user++) {
      EXPECT_EQ(inputs_->Want(0, static_cast<int>(user), c.wishes[user], 0), kOrvErrNone);
    }
  }));
  EXPECT_TRUE(WaitRate(a, c.rate_after));
  if (c.rate_after != 0) {
    // One stream: the first start, then one change when the answer brought its id.
    ASSERT_TRUE(test::WaitUntil([&] { return SamplingId(0) != 0; }));
    EXPECT_LE(a->StartedPeriods().size(), 2u);
  }
  ASSERT_TRUE(On([&] {
    for (size_t user = 0; user < c.wishes.size(); user++) inputs_->Leave(0, static_cast<int>(user));
  }));
  EXPECT_TRUE(WaitRate(a, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, VsInputsOverlapTest,
                         ::testing::Values(OverlapCase{"one_user", {20 * kMs}, 20 * kMs},
                                           OverlapCase{"a_faster_second", {20 * kMs, 10 * kMs}, 10 * kMs},
                                           OverlapCase{"a_slower_second", {10 * kMs, 30 * kMs}, 10 * kMs},
                                           OverlapCase{"three_users", {30 * kMs, 20 * kMs, 50 * kMs}, 20 * kMs}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.name; });

TEST_F(VsInputsTest, AStartAndALeaveBeforeItsAnswerLeaveNothingRunning) {
  test::OrvFakeSensor* a = AddInput(1);
  ASSERT_TRUE(On([&] {
    EXPECT_EQ(inputs_->Want(0, 0, 20 * kMs, 0), kOrvErrNone);
    inputs_->Leave(0, 0);
    EXPECT_EQ(inputs_->Want(0, 1, 30 * kMs, 0), kOrvErrNone);
    inputs_->Leave(0, 1);
  }));
  // Both starts were answered, and both streams stopped.
  EXPECT_TRUE(test::WaitUntil([&] { return a->StartedPeriods().size() == 2; }));
  EXPECT_TRUE(WaitRate(a, 0));
}

TEST_F(VsInputsTest, AFailedStartLeavesTheInputStoppedAndALaterWishStartsItAgain) {
  test::OrvFakeSensor* refusing = AddInput(1, false, kOrvErrNotAvailable);
  test::OrvFakeSensor* a = AddInput(2);
  test::LogCapture log;
  EXPECT_EQ(Want(0, 0, 20 * kMs), kOrvErrNone);
  EXPECT_EQ(Want(1, 0, 20 * kMs), kOrvErrNone);
  ASSERT_TRUE(WaitRate(a, 20 * kMs));
  EXPECT_TRUE(test::WaitUntil([&] { return log.Count("Failed to start sensor, err = 11") == 1; }));
  EXPECT_EQ(SamplingId(0), 0u);
  EXPECT_EQ(Rate(refusing), 0);
  ASSERT_TRUE(On([&] { inputs_->LeaveAll(0); }));
  EXPECT_TRUE(WaitRate(a, 0));
  EXPECT_EQ(Want(1, 0, 30 * kMs), kOrvErrNone);
  EXPECT_TRUE(WaitRate(a, 30 * kMs));
  Leave(1, 0);
  EXPECT_TRUE(WaitRate(a, 0));
}

TEST_F(VsInputsTest, ABatchBeforeItsStartsAnswerIsTheInputs) {
  AddInput(1);
  test::OrvFakeSensor* eager = AddInput(2, /*reports_at_start=*/true);
  EXPECT_EQ(Want(1, 0, 20 * kMs), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return !Batches().empty(); }));
  const std::vector<Batch> got = Batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].input, 1);
  EXPECT_EQ(got[0].value, 7.0f);
  Leave(1, 0);
  EXPECT_TRUE(WaitRate(eager, 0));
}

TEST_F(VsInputsTest, BadIndicesAreRefused) {
  AddInput(1);
  ASSERT_TRUE(On([&] {
    EXPECT_EQ(inputs_->Want(1, 0, kMs, 0), kOrvErrInvalidArg);
    EXPECT_EQ(inputs_->Want(-1, 0, kMs, 0), kOrvErrInvalidArg);
    EXPECT_EQ(inputs_->Want(0, OrvVsInputs::kMaxUsers, kMs, 0), kOrvErrInvalidArg);
    EXPECT_EQ(inputs_->Declare(0, kOrvSensorReportingModeContinuous), -1);
  }));
}

}  // namespace
}  // namespace orv
