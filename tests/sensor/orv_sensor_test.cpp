#include "sensor/orv_sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "core/orv_clock.h"
#include "core/orv_stat_counter.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

using test::OrvFakeFifoSensor;
using test::OrvFakePollingSensor;

// A polling sensor the test switches on at a period, as arbitration would, and whose sample
// checks it can change.
class TestPollingSensor : public OrvFakePollingSensor {
 public:
  explicit TestPollingSensor(uint64_t values = 3, OrvSensorType type = 1) : OrvFakePollingSensor(values, type) {}
  // On the request worker.
  OrvErr Run(int64_t period_ns) {
    period_ns_ = period_ns;
    enabled_ = period_ns > 0;
    return enabled_ ? StartSampling() : StopSampling();
  }
  void SetCheckTimestamps(bool on) { check_timestamps_ = on; }
  void SetMinDelay(int64_t ns) { min_delay_ns_ = ns; }
  void SetType(OrvSensorType type) { sensor_type_ = type; }
  void SetPeriod(int64_t ns) { period_ns_ = ns; }
};

refcount::reffed_ptr<TestPollingSensor> NewPolling(uint64_t values = 3) {
  return refcount::reffed_ptr<TestPollingSensor>(new TestPollingSensor(values), refcount::kAdoptRef);
}

using SensorBaseTest = test::SensorTest;

TEST_F(SensorBaseTest, InitReadsNameAndHiddenFromTheNode) {
  LoadScript(
      "+/dev/plain\n+/dev/named\nname=left accel\n+/dev/shown\nhidden=0\n+/dev/hidden\nhidden=1\n"
      "+/dev/bad\nhidden=yes\n");
  struct Case {
    const char* path;
    OrvErr err;
    const char* name;
    bool hidden;
  } const cases[] = {
      {"/dev/plain", kOrvErrNone, "fake polling", false},      {"/dev/named", kOrvErrNone, "left accel", false},
      {"/dev/shown", kOrvErrNone, "fake polling", false},      {"/dev/hidden", kOrvErrNone, "fake polling", true},
      {"/dev/bad", kOrvErrInvalidData, "fake polling", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = NewPolling();
    EXPECT_EQ(s->Init(Node(c.path).get()), c.err);
    EXPECT_STREQ(s->name(), c.name);
    EXPECT_EQ(s->hidden(), c.hidden);
    EXPECT_STREQ(s->node_path().c_str(), c.path);
    EXPECT_EQ(std::string(s->fac_cal_path().c_str()), std::string("/fac_cal") + c.path);
    s->Deinit();
    // The registry copy of the name goes with Deinit, on the request worker; the driver's name
    // is back.
    ASSERT_TRUE(test::RunOnWorker(s->request_worker().get(), [] {}));
    EXPECT_STREQ(s->name(), "fake polling");
  }
}

TEST_F(SensorBaseTest, InitWithoutNodeLeavesTheRegistryAlone) {
  auto s = NewPolling();
  ASSERT_EQ(s->Init(nullptr), kOrvErrNone);
  EXPECT_NE(s->sampling_event_type(), nullptr);
  EXPECT_NE(s->transform_config_event_type(), nullptr);
  EXPECT_FLOAT_EQ(s->requantize_step(), 0.01f * 0.125f);
  EXPECT_TRUE(s->fac_cal_path().empty());
  // Requests and sampling share the sensor manager's group.
  EXPECT_EQ(s->request_worker().get(), OrvSensorMgr::inst_->sampling_worker_group_->request_proxy());
  EXPECT_EQ(s->sampling_worker(), OrvSensorMgr::inst_->sampling_worker_group_->sampling_proxy());
  s->Deinit();
}

TEST_F(SensorBaseTest, DelaysAndFifoCapsFollowTheDescription) {
  auto s = NewPolling();
  struct Delay {
    int64_t min_delay;
    long floor;
    int64_t expected;
  } const delays[] = {{1'000'000, 0, 1'000'000}, {1'000'000, 2'500'000, 2'500'000}, {5'000'000, 2'500'000, 5'000'000}};
  for (const Delay& d : delays) {
    s->SetMinDelay(d.min_delay);
    EXPECT_EQ(s->GetMinDelayNs(d.floor), d.expected) << d.min_delay << " " << d.floor;
  }
  struct Cap {
    OrvSensorType type;
    uint32_t cap;
  } const caps[] = {{kOrvSensorTypeAccelerometer, 3000},
                    {kOrvSensorTypeGyroscope, 600},
                    {kOrvSensorTypeMagneticField, 600},
                    {kOrvSensorTypePressure, 300},
                    {20, 300},
                    {29, 100},
                    {kOrvSensorTypePressureTemperature, 0},
                    {0, 0}};
  for (const Cap& c : caps) {
    s->SetType(c.type);
    EXPECT_EQ(s->GetCDDMinSampleFifoEventCap(), c.cap) << c.type;
  }
}

TEST(SensorLatencyStatTest, RaisesOnlyAndReturnsNow) {
  uint64_t stat = 0;
  uint64_t start = OrvGetCurrentTimeNs();
  uint64_t now = OrvSensor::UpdateSampleLatencyStat(&stat, start);
  EXPECT_GE(now, start);
  EXPECT_EQ(stat, now - start);
  stat = UINT64_MAX / 2;
  uint64_t later = OrvSensor::UpdateSampleLatencyStat(&stat, now);
  EXPECT_GE(later, now);
  EXPECT_EQ(stat, UINT64_MAX / 2);
}

TEST(SampleTimerRearmTest, KeepsTheCadenceLockedToWholePeriods) {
  struct Case {
    uint64_t now, expected, period;
    uint64_t next, delay, lateness;
    bool lost, early;
  } const cases[] = {
      {103, 100, 10, 110, 7, 3, false, false},   // late by less than a period
      {115, 100, 10, 125, 10, 15, true, false},  // a whole period lost: restart from now
      {110, 100, 10, 120, 10, 10, true, false},  // exactly one period late counts as lost
      {98, 100, 10, 110, 12, 0, false, true},    // early
      {100, 100, 10, 110, 10, 0, false, false},  // on time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "now " << c.now << " expected " << c.expected);
    OrvSampleTimerRearm plan = OrvPlanSampleTimerRearm(c.now, c.expected, c.period);
    EXPECT_EQ(plan.next_expiry_ns, c.next);
    EXPECT_EQ(plan.delay_ns, c.delay);
    EXPECT_EQ(plan.lateness_ns, c.lateness);
    EXPECT_EQ(plan.lost_period, c.lost);
    EXPECT_EQ(plan.early, c.early);
  }
}

TEST(SampleInterpolationTest, MovesLateSamplesToTheRatioOfAPeriod) {
  const int64_t period = 10'000'000;
  struct Case {
    uint64_t ts;
    uint64_t out_ts;
    float out_value;
    uint64_t counted;
  } const cases[] = {
      {18'000'000, 15'000'000, 15.0f / 18.0f * 18.0f, 1},  // values 15/18 of the way from 0 to 18
      {14'000'000, 14'000'000, 14.0f, 0},                  // within ratio x period: untouched
      {20'000'000, 20'000'000, 20.0f, 0},                  // two periods or more: untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    OrvSampleEvent previous{};
    previous.value_count = 1;
    OrvSampleEvent event{};
    event.value_count = 1;
    event.timestamp_ns = c.ts;
    event.values[0] = static_cast<float>(c.ts / 1'000'000);
    uint64_t count = 0;
    OrvInterpolateSample(1.5, period, previous, &event, &count);
    EXPECT_EQ(event.timestamp_ns, c.out_ts);
    EXPECT_NEAR(event.values[0], c.out_value, 1e-5);
    EXPECT_EQ(count, c.counted);
  }
}

TEST_F(SensorBaseTest, SampleChecksCountAndTimestamps) {
  auto s = NewPolling(16);
  ASSERT_EQ(s->Init(nullptr), kOrvErrNone);
  ASSERT_EQ(OrvSensorMgr::inst_->AddSensor(s.get()), kOrvErrNone);
  float v[17] = {};
  test::LogCapture log;
  bool ran = test::RunOnWorker(s->sampling_worker(), [&] {
    EXPECT_EQ(s->ProcessSampleEvent(v, 16, 100, 0, false), kOrvErrNone);
    EXPECT_EQ(s->ProcessSampleEvent(v, 17, 200, 0, false), kOrvErrTooBig);
    EXPECT_EQ(s->ProcessSampleEvent(v, 16, 100, 0, false), kOrvErrInvalidData);
    EXPECT_EQ(s->ProcessSampleEvent(v, 16, 50, 0, false), kOrvErrInvalidData);
    // An injected sample while no injection runs is ignored.
    EXPECT_EQ(s->ProcessSampleEvent(v, 16, 300, 0, true), kOrvErrNone);
    s->SetCheckTimestamps(false);
    EXPECT_EQ(s->ProcessSampleEvent(v, 16, 50, 0, false), kOrvErrNone);
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(log.Count("Sample event data count 17 too large (> 16)."), 1);
  EXPECT_EQ(log.Count("Sensor 1, dropping sample with ts 100 ns. Old ts = 100 ns."), 1);
  EXPECT_EQ(test::StatNumber("sensor_stat", "fake polling", "sample_events"), 4u);
  EXPECT_EQ(test::StatNumber("sensor_stat", "fake polling", "dropped_events"), 2u);
  EXPECT_EQ(s->last_sample().timestamp_ns, 50u);
  s->Deinit();
}

TEST_F(SensorBaseTest, InterpolationRatioIsBounded) {
  auto s = NewPolling();
  struct Case {
    double in, stored;
    int warnings;
  } const cases[] = {{1.5, 1.5, 0}, {1.0, 1.0, 0}, {2.0, 1.02, 1}, {0.5, 1.02, 1}};
  for (const Case& c : cases) {
    test::LogCapture log;
    s->SetInterpEnabled(c.in);
    EXPECT_DOUBLE_EQ(s->interp_ratio(), c.stored) << c.in;
    EXPECT_EQ(log.Count("Interpolation ratio out of range, use the default value."), c.warnings);
  }
}

// The polling sensor's sample timer keeps firing at its period until it is stopped.
TEST_F(SensorBaseTest, APollingSensorReadsItsChipOnEveryExpiry) {
  auto s = NewPolling();
  ASSERT_EQ(s->Init(nullptr), kOrvErrNone);
  ASSERT_EQ(OrvSensorMgr::inst_->AddSensor(s.get()), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(s->request_worker().get(), [&] { EXPECT_EQ(s->Run(2'000'000), kOrvErrNone); }));
  ASSERT_TRUE(test::WaitUntil([&] { return s->reads_.load() >= 5; }));
  ASSERT_TRUE(test::RunOnWorker(s->request_worker().get(), [&] { EXPECT_EQ(s->Run(0), kOrvErrNone); }));
  EXPECT_EQ(s->next_timer_expiry_ns(), 0u);
  ASSERT_TRUE(test::RunOnWorker(s->sampling_worker(), [&] {
    EXPECT_TRUE(s->has_last_sample());
    EXPECT_EQ(s->last_sample().value_count, 3u);
    EXPECT_EQ(s->last_sample().accuracy, 3u);
  }));
  EXPECT_GE(test::StatNumber("sensor_stat", "fake polling", "sample_events"), 5u);
  s->Deinit();
}

// An expiry's work item, and a factory-calibration change, still queued when the sensor is
// dropped never reach a freed sensor.
TEST_F(SensorBaseTest, QueuedTimerWorkKeepsItsSensor) {
  LoadScript("+/dev/p\n+/fac_cal/dev/p\n");
  auto s = NewPolling();
  ASSERT_EQ(s->Init(Node("/dev/p").get()), kOrvErrNone);
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  OrvThreadWorker* sampling_thread = OrvSensorMgr::inst_->sampling_worker_.get();
  struct Unblock {
    std::atomic<bool>& release;
    ~Unblock() { release = true; }
  } unblock{release};
  // Hold the sampling thread so the expiry's work queues behind this item.
  ASSERT_EQ(test::PostToWorker(sampling_thread,
                               [&] {
                                 blocked = true;
                                 while (!release.load()) std::this_thread::yield();
                               }),
            kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return blocked.load(); }));
  ASSERT_TRUE(test::RunOnWorker(OrvServerMgr::Worker().get(), [&] { EXPECT_EQ(s->Run(1'000'000), kOrvErrNone); }));
  // The expiry posts its work; then the driver goes before the work runs.
  ASSERT_TRUE(test::WaitUntil([&] { return OrvStatLoad(sampling_thread->stat().pending_count) > 0; }));
  // The registry's call for this change queues behind the blocked thread as well.
  LoadScript("+/fac_cal/dev/p\nfac_cal_transform=1 0 0 0 1 0 0 0 1 0 0 0\n");
  s->StopSampleTimer();
  s->Deinit();
  s = nullptr;
  release = true;
  ASSERT_TRUE(test::RunOnWorker(OrvSensorMgr::inst_->sampling_worker_.get(), [] {}));
}

// A period change that comes while an expiry of the old period waits behind it: the old expiry
// still reads the chip but does not re-arm the timer, which runs at the new period from the
// change (the old expiry re-armed it a whole new period later, counted as early). In a worker
// group, whose proxies now tell whether work waits for them.
TEST_F(SensorBaseTest, AnExpiryQueuedBeforeAPeriodChangeDoesNotReArmTheTimer) {
  refcount::reffed_ptr<OrvThreadWorker> request;
  refcount::reffed_ptr<OrvThreadWorker> sampling;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test req", kOrvHeapMain, nullptr, &request), kOrvErrNone);
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test smp", kOrvHeapMain, nullptr, &sampling), kOrvErrNone);
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> group;
  ASSERT_EQ(OrvSensorLowLatencySamplingWorkerGroup::Create("test group", request.get(), sampling.get(), &group,
                                                           kOrvHeapMain),
            kOrvErrNone);
  auto s = NewPolling();
  s->SetWorkerGroup(group.get());
  ASSERT_EQ(s->Init(nullptr), kOrvErrNone);
  OrvWorker* requests = group->request_proxy();
  // Long enough that no expiry comes between holding the group and queueing the change.
  ASSERT_TRUE(test::RunOnWorker(requests, [&] { EXPECT_EQ(s->Run(20'000'000), kOrvErrNone); }));
  ASSERT_TRUE(test::WaitUntil([&] { return s->reads_.load() >= 2; }));

  // The group runs one item at a time: hold it, queue the change, then let an expiry queue.
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  ASSERT_EQ(test::PostToWorker(requests,
                               [&] {
                                 blocked = true;
                                 while (!release.load()) std::this_thread::yield();
                               }),
            kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return blocked.load(); }));
  constexpr int64_t kNewPeriodNs = 10'000'000'000;
  ASSERT_EQ(test::PostToWorker(requests, [&] { EXPECT_EQ(s->Run(kNewPeriodNs), kOrvErrNone); }), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return !group->sampling_proxy()->IsIdle(); }));
  EXPECT_FALSE(group->request_proxy()->IsIdle());
  const uint64_t before = OrvGetCurrentTimeNs();
  const int reads = s->reads_.load();
  release = true;
  OrvWaitWorkerIdle(group->sampling_proxy());
  OrvWaitWorkerIdle(requests);
  const uint64_t after = OrvGetCurrentTimeNs();
  EXPECT_EQ(s->reads_.load(), reads + 1);
  EXPECT_GE(s->next_timer_expiry_ns(), before + kNewPeriodNs);
  EXPECT_LE(s->next_timer_expiry_ns(), after + kNewPeriodNs);
  EXPECT_EQ(s->sample_latency_stat().early_timer_fired_count, 0u);
  ASSERT_TRUE(test::RunOnWorker(requests, [&] { EXPECT_EQ(s->Run(0), kOrvErrNone); }));
  s->Deinit();
  s = nullptr;
  OrvWaitWorkerIdle(requests);
  group = nullptr;
  request->Stop();
  sampling->Stop();
}

}  // namespace
}  // namespace orv
