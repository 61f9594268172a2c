#include "sensor/orv_sample_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/orv_compat.h"
#include "msg/orv_loopback_transport.h"
#include "sensor/orv_sample_event_channel.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"

namespace orv {
namespace {

using test::OrvFakeFifoSensor;

constexpr int64_t kMs = 1'000'000;

// What a client received: every batch's samples in order.
struct Capture {
  std::mutex mutex;
  std::vector<std::vector<OrvSampleEvent>> batches;
  std::atomic<int> samples{0};
  // While set, the callback waits: a client that does not keep up.
  std::atomic<bool> hold{false};

  static void Callback(void* ctx, OrvLocalSampleEventChannel::CallbackData const& data) {
    auto* c = static_cast<Capture*>(ctx);
    while (c->hold.load()) std::this_thread::yield();
    std::vector<OrvSampleEvent> batch(data.batch->samples, data.batch->samples + data.batch->sample_count);
    for (OrvSampleEvent& e : batch) e.value_count = data.batch->values_per_sample;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->batches.push_back(std::move(batch));
    c->samples += static_cast<int>(data.batch->sample_count);
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<size_t> sizes;
    for (auto& b : batches) sizes.push_back(b.size());
    return sizes;
  }
  std::vector<OrvSampleEvent> All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<OrvSampleEvent> all;
    for (auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

struct Start {
  uint32_t mode = kOrvSensorReportingModeContinuous;
  int64_t period_ns = 10 * kMs;
  int64_t latency_ns = 0;
  bool include_bias = false;
  bool enable_src = false;
};

// A FIFO sensor and local clients on their own worker, the way an in-process client samples.
class ReporterTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test client", kOrvHeapMain, nullptr, &client_worker_),
              kOrvErrNone);
    sensor_ = AddFake<TestFifoSensor>(nullptr,
                                      refcount::reffed_ptr<TestFifoSensor>(new TestFifoSensor(), refcount::kAdoptRef));
  }
  void TearDown() override {
    // Unregistering waits for the callbacks running, so the captures go only after.
    for (auto& ch : channels_) OrvSampleEventChannelMgr::UnregisterChannel(ch.get());
    channels_.clear();
    captures_.clear();
    sensor_->Deinit();
    sensor_ = nullptr;
    client_worker_->Stop();
    client_worker_ = nullptr;
    test::SensorTest::TearDown();
  }

  class TestFifoSensor : public OrvFakeFifoSensor {
   public:
    void SetSrc(bool on) { src_supported_ = on; }
    void SetHwPeriod(int64_t ns) { hw_period_ns_ = ns; }
    void SetChangeThreshold(float t) { change_threshold_ = t; }
    void SetFifoBatchTimer(bool on) { fifo_batch_timer_ = on; }
  };

  // A capture that lives until the test's channels are gone: a batch still on its way when the
  // test's checks end reaches it, not a freed one.
  Capture& NewCapture() { return *captures_.emplace_back(std::make_unique<Capture>()); }
  // A local channel for `capture` on this test's loopback transport; its handle for the start.
  // Its callback runs on the client worker, or with `inline_callback` on the sending thread.
  uint32_t Channel(Capture* capture, bool inline_callback = false) {
    return Channel(&Capture::Callback, capture, inline_callback);
  }
  uint32_t Channel(OrvLocalSampleEventChannel::Callback callback, void* context, bool inline_callback) {
    refcount::reffed_ptr<OrvTransportServer> server =
        static_cast<OrvLoopbackTransportClient*>(client_.get())->ServerEnd();
    refcount::reffed_ptr<OrvLocalSampleEventChannel> ch;
    EXPECT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(server.get(), inline_callback ? nullptr : client_worker_.get(),
                                                           &ch, "test"),
              kOrvErrNone);
    ch->SetCallback(callback, context);
    channels_.push_back(ch);
    return ch->handle();
  }

  uint32_t StartSampling(const Start& s, uint32_t channel) {
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    OrvMsgStartSamplingReqBuilder* msg = payload.Table();
    msg->add_reporting_mode(s.mode);
    msg->add_period_ns(static_cast<uint64_t>(s.period_ns));
    msg->add_max_latency_ns(static_cast<uint64_t>(s.latency_ns));
    msg->add_channel_handle(channel);
    msg->add_include_runtime_bias(s.include_bias);
    msg->add_enable_src(s.enable_src);
    msg->add_unrestricted_period(true);
    OrvResp resp;
    EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeStartSampling, &resp, &payload), kOrvErrNone);
    const OrvMsgStartSamplingResp* r = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &r), kOrvErrNone);
    return r != nullptr ? r->sampling_id() : 0;
  }
  OrvErr Flush() {
    OrvResp resp;
    return Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp);
  }
  // Gives the sensor's FIFO a pool of `count` entries (the shipped system has none).
  void UsePool(int count) {
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, count, 3, &pool_), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
      ASSERT_NE(sensor_->sample_fifo(), nullptr);
      EXPECT_EQ(sensor_->sample_fifo()->SetEntryPool(pool_.get()), kOrvErrNone);
    }));
  }
  // Samples straight into the sensor on its sampling worker, as a driver delivers them.
  void Deliver(uint64_t first_ts, int count, float first_value = 0, OrvSampleAccuracy accuracy = 3,
               bool as_batch = false) {
    ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
      if (as_batch) sensor_->StartBatch();
      for (int i = 0; i < count; i++) {
        float v[3] = {first_value + i, first_value + i, first_value + i};
        EXPECT_EQ(sensor_->ProcessSampleEvent(v, 3, first_ts + static_cast<uint64_t>(i) * 5 * kMs, accuracy, false),
                  kOrvErrNone);
      }
      if (as_batch) sensor_->EndBatch();
    }));
  }
  uint64_t Now() { return OrvGetCurrentTimeNs(); }

  refcount::reffed_ptr<OrvThreadWorker> client_worker_;
  refcount::reffed_ptr<TestFifoSensor> sensor_;
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool_;
  std::vector<refcount::reffed_ptr<OrvLocalSampleEventChannel>> channels_;
  std::vector<std::unique_ptr<Capture>> captures_;
};

// A batching client gets at most 21 samples a batch (17 with the runtime bias appended).
TEST_F(ReporterTest, BatchesHoldAtMost21Samples) {
  struct Case {
    bool bias;
    std::vector<size_t> sizes;
    uint32_t values;
  } const cases[] = {{false, {21, 4}, 3}, {true, {17, 8}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias);
    Capture& capture = NewCapture();
    uint32_t id = StartSampling({.latency_ns = 10'000 * kMs, .include_bias = c.bias}, Channel(&capture));
    ASSERT_NE(id, 0u);
    UsePool(64);
    uint64_t t0 = Now();
    for (int i = 0; i < 25; i++) sensor_->Queue(t0 + static_cast<uint64_t>(i) * kMs, static_cast<float>(i));
    // The flush drains the chip in one driver batch and delivers what is queued; it is answered
    // only once the FIFO has handed every sample on.
    ASSERT_EQ(Flush(), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
      EXPECT_EQ(sensor_->sample_fifo()->head_index(), sensor_->sample_fifo()->tail_index());
      EXPECT_EQ(sensor_->sample_fifo()->tail_index(), 25u);
    }));
    ASSERT_TRUE(test::WaitUntil([&] { return capture.samples.load() == 25; }));
    EXPECT_EQ(capture.Sizes(), c.sizes);
    std::vector<OrvSampleEvent> all = capture.All();
    for (size_t i = 0; i < all.size(); i++) {
      EXPECT_EQ(all[i].values[0], static_cast<float>(i));
      EXPECT_EQ(all[i].value_count, c.values);
    }
    OrvFbb<OrvMsgStopSamplingReqBuilder> stop;
    stop.Table()->add_sampling_id(id);
    OrvResp resp;
    ASSERT_EQ(Send(sensor_->handle(), kOrvReqTypeStopSampling, &resp, &stop), kOrvErrNone);
  }
}

// Two clients at different rates, both keeping up, see every sample once and in order.
TEST_F(ReporterTest, TwoClientsLoseAndRepeatNothing) {
  Capture& fast = NewCapture();
  Capture& slow = NewCapture();
  ASSERT_NE(StartSampling({.period_ns = 5 * kMs}, Channel(&fast)), 0u);
  ASSERT_NE(StartSampling({.period_ns = 20 * kMs}, Channel(&slow)), 0u);
  UsePool(256);
  constexpr int kTotal = 100'000;
  constexpr int kChunk = 200;
  uint64_t t0 = Now();
  for (int sent = 0; sent < kTotal; sent += kChunk) {
    Deliver(t0 + static_cast<uint64_t>(sent) * 5 * kMs, kChunk, static_cast<float>(sent));
    ASSERT_TRUE(
        test::WaitUntil([&] { return fast.samples.load() == sent + kChunk && slow.samples.load() == sent + kChunk; }));
  }
  for (Capture* c : {&fast, &slow}) {
    std::vector<OrvSampleEvent> all = c->All();
    ASSERT_EQ(all.size(), static_cast<size_t>(kTotal));
    for (int i = 0; i < kTotal; i++) ASSERT_EQ(all[i].values[0], static_cast<float>(i)) << i;
  }
}

// A client that stops taking batches loses what the FIFO has to drop, oldest first; what it gets
// stays in order. The FIFO counts what it drops, and each consumer what it lost of it (a client
// that keeps up loses nothing), and the FIFO says so once in its log window: on the stopped test
// clock, once for the first pause and once more for a pause after the window.
TEST_F(ReporterTest, APausedClientLosesTheOldestSamplesAndTheLossIsCounted) {
  test::StoppedClock clock;
  Capture& slow = NewCapture();
  Capture& fast = NewCapture();
  uint32_t slow_id = StartSampling({.period_ns = 5 * kMs}, Channel(&slow));
  uint32_t fast_id = StartSampling({.period_ns = 5 * kMs}, Channel(&fast, true));
  ASSERT_NE(slow_id, 0u);
  ASSERT_NE(fast_id, 0u);
  UsePool(32);
  test::LogCapture log;
  slow.hold = true;
  Deliver(Now(), 500);
  slow.hold = false;
  Deliver(Now() + 10'000 * kMs, 1, 1000);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<OrvSampleEvent> all = slow.All();
    return !all.empty() && all.back().values[0] == 1000.0f;
  }));
  std::vector<OrvSampleEvent> all = slow.All();
  EXPECT_LT(all.size(), 501u);
  for (size_t i = 1; i < all.size(); i++) EXPECT_GT(all[i].timestamp_ns, all[i - 1].timestamp_ns);
  EXPECT_EQ(fast.samples.load(), 501);
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    // Entries never read by the client were dropped from the head.
    EXPECT_EQ(sensor_->sample_fifo()->head_index(), sensor_->sample_fifo()->tail_index());
    uint64_t lost = sensor_->FindReporter(slow_id)->fifo_consumer()->lost();
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(all.size() + lost, 501u);
    EXPECT_EQ(sensor_->sample_fifo()->dropped(), lost);
    EXPECT_EQ(sensor_->FindReporter(fast_id)->fifo_consumer()->lost(), 0u);
  }));
  EXPECT_EQ(log.Count("The sample FIFO of fake fifo is full and drops its oldest sample (1 dropped so far)."), 1);
  EXPECT_EQ(log.CountContaining("is full and drops its oldest sample"), 1);
  // A second pause once the window has passed is told again, once.
  ASSERT_TRUE(compat::AdvanceClockNs(static_cast<int64_t>(OrvSampleEventFifo::kDropLogWindowNs)));
  slow.hold = true;
  Deliver(Now() + 20'000 * kMs, 500, 2000);
  slow.hold = false;
  Deliver(Now() + 30'000 * kMs, 1, 3000);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<OrvSampleEvent> got = slow.All();
    return !got.empty() && got.back().values[0] == 3000.0f;
  }));
  EXPECT_EQ(fast.samples.load(), 1002);
  EXPECT_EQ(log.CountContaining("is full and drops its oldest sample"), 2);
}

// A ready queue that opens between the reporter's look at it and its waiter's enqueueing still
// resumes the delivery: the sample does not wait for the next one.
TEST_F(ReporterTest, AQueueOpeningBetweenTheTwoLooksResumesTheDelivery) {
  Capture& capture = NewCapture();
  uint32_t id = StartSampling({}, Channel(&capture));
  ASSERT_NE(id, 0u);
  OrvConditionQueue* queue = channels_.back()->GetReadyToSendConditionQueue();
  queue->SetConditionMet(false);
  // The reporter finds the queue closed and waits on it; taking its waiter out leaves it where it
  // is between its two looks.
  Deliver(Now(), 1);
  refcount::reffed_ptr<OrvConditionQueue::Waiter> waiter;
  queue->Dequeue(&waiter);
  ASSERT_TRUE(waiter);
  waiter = nullptr;
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    OrvSampleReporter* r = sensor_->FindReporter(id);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->IsReadyToProcess());
    queue->SetConditionMet(true);
    r->ConsumeWhenReadyToProcess();
  }));
  EXPECT_TRUE(test::WaitUntil([&] { return capture.samples.load() == 1; }));
}

// The benchmark's pipeline round after round: drains of 64 samples to a client without latency,
// each round waiting for all its samples. A sample left behind on the way stalls a round.
TEST_F(ReporterTest, ThousandsOfDrainsReachAClientWithoutAStall) {
  std::atomic<int> received{0};
  uint32_t channel = Channel(
      [](void* ctx, OrvLocalSampleEventChannel::CallbackData const& data) {
        static_cast<std::atomic<int>*>(ctx)->fetch_add(static_cast<int>(data.batch->sample_count));
      },
      &received, false);
  ASSERT_NE(StartSampling({.period_ns = 5 * kMs}, channel), 0u);
  constexpr int kRounds = 2000;
  constexpr int kDrain = 64;
  uint64_t t0 = Now();
  for (int round = 0; round < kRounds; round++) {
    Deliver(t0 + static_cast<uint64_t>(round) * kDrain * 5 * kMs, kDrain, 0, 3, true);
    ASSERT_TRUE(test::WaitUntil([&] { return received.load() == (round + 1) * kDrain; }))
        << "round " << round << ": " << received.load();
  }
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] { EXPECT_EQ(sensor_->sample_fifo()->dropped(), 0u); }));
}

// A client asking for a second of latency at 100 Hz gets about one report a second of about 100
// samples, in batches of at most 21, as the sensor's wake-up rate says: on the test clock, a
// sample every 10 ms (each report ends once the next sample would come after its deadline).
TEST_F(ReporterTest, ALatencyOfASecondAt100HzGivesAReportOfAHundredSamplesASecond) {
  sensor_->SetFifoBatchTimer(false);
  constexpr uint64_t kT0 = 1'000'000'000'000;
  compat::SetClockNs(static_cast<int64_t>(kT0));
  // Each batch as it is handed over: the test clock then, and its size.
  struct Handed {
    std::vector<std::pair<uint64_t, uint32_t>> batches;
  } handed;
  uint32_t channel = Channel(
      [](void* ctx, OrvLocalSampleEventChannel::CallbackData const& data) {
        static_cast<Handed*>(ctx)->batches.emplace_back(OrvGetCurrentTimeNs(), data.batch->sample_count);
      },
      &handed, true);
  ASSERT_NE(StartSampling({.period_ns = 10 * kMs, .latency_ns = 1000 * kMs}, channel), 0u);
  constexpr int kSamples = 1000;
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    for (int i = 1; i <= kSamples; i++) {
      compat::AdvanceClockNs(10 * kMs);
      float v[3] = {1, 2, 3};
      EXPECT_EQ(sensor_->ProcessSampleEvent(v, 3, kT0 + static_cast<uint64_t>(i) * 10 * kMs, 3, false), kOrvErrNone);
    }
  }));
  // What is queued after the last report stays for the next.
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [] {}));
  uint32_t wakeup_hz = sensor_->wakeup_rate_hz();
  compat::SetClockNs(-1);
  // Batches handed over within 100 ms of each other make one report.
  std::vector<uint32_t> reports;
  uint64_t last = 0;
  for (auto [at, count] : handed.batches) {
    EXPECT_LE(count, 21u);
    if (reports.empty() || at - last > 100 * kMs) reports.push_back(0);
    reports.back() += count;
    last = at;
  }
  EXPECT_EQ(wakeup_hz, 1u);
  // Ten seconds of samples: a report a second, each but the first of the clock's ten seconds.
  EXPECT_GE(reports.size(), 9u);
  EXPECT_LE(reports.size(), 10u);
  for (uint32_t samples : reports) {
    EXPECT_GE(samples, 95u);
    EXPECT_LE(samples, 110u);
  }
}

// A drain of the hardware FIFO reaches a client that keeps up whole, in batches of 21 and what is
// left at the drain's end, whatever its size (none left over included).
TEST_F(ReporterTest, ADrainOfTheHardwareFifoReachesAClientThatKeepsUpWhole) {
  Capture& capture = NewCapture();
  ASSERT_NE(StartSampling({}, Channel(&capture)), 0u);
  uint64_t t = Now();
  int total = 0;
  for (int drain : {100, 1, 20, 21, 42, 63, 64}) {
    SCOPED_TRACE(drain);
    size_t batches = capture.Sizes().size();
    for (int i = 0; i < drain; i++) sensor_->Queue(t += kMs, static_cast<float>(total + i));
    total += drain;
    ASSERT_EQ(Flush(), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return capture.samples.load() == total; })) << capture.samples.load();
    std::vector<size_t> sizes = capture.Sizes();
    std::vector<size_t> expected(static_cast<size_t>(drain) / 21, 21);
    if (drain % 21 != 0) expected.push_back(static_cast<size_t>(drain % 21));
    EXPECT_EQ(std::vector<size_t>(sizes.begin() + static_cast<long>(batches), sizes.end()), expected);
  }
  std::vector<OrvSampleEvent> all = capture.All();
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].values[0], static_cast<float>(i));
}

TEST_F(ReporterTest, OnChangeReportsChangesAndTheCurrentStateFirst) {
  // Without a threshold every sample counts as a change.
  sensor_->SetChangeThreshold(0.5f);
  Capture& first = NewCapture();
  ASSERT_NE(StartSampling({.mode = kOrvSensorReportingModeOnChange, .period_ns = 5 * kMs}, Channel(&first)), 0u);
  uint64_t t0 = Now();
  // Equal values are not a change; a different accuracy is.
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    float a[3] = {1, 1, 1};
    float b[3] = {2, 2, 2};
    (void)sensor_->ProcessSampleEvent(a, 3, t0 + 1, 3, false);
    (void)sensor_->ProcessSampleEvent(a, 3, t0 + 2, 3, false);
    (void)sensor_->ProcessSampleEvent(a, 3, t0 + 3, 2, false);
    (void)sensor_->ProcessSampleEvent(b, 3, t0 + 4, 2, false);
    (void)sensor_->ProcessSampleEvent(b, 3, t0 + 5, 2, false);
  }));
  ASSERT_TRUE(test::WaitUntil([&] { return first.samples.load() == 3; }));
  std::vector<OrvSampleEvent> got = first.All();
  EXPECT_EQ(got[0].timestamp_ns, t0 + 1);
  EXPECT_EQ(got[1].timestamp_ns, t0 + 3);
  EXPECT_EQ(got[2].timestamp_ns, t0 + 4);
  // A new on-change client receives the sensor's current state at once.
  Capture& second = NewCapture();
  ASSERT_NE(StartSampling({.mode = kOrvSensorReportingModeOnChange, .period_ns = 5 * kMs}, Channel(&second)), 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return second.samples.load() == 1; }));
  EXPECT_EQ(second.All()[0].values[0], 2.0f);
}

TEST_F(ReporterTest, OneShotDeliversOneSampleAndGoes) {
  Capture& capture = NewCapture();
  ASSERT_NE(StartSampling({.mode = kOrvSensorReportingModeOneShot}, Channel(&capture)), 0u);
  Deliver(Now(), 3);
  ASSERT_TRUE(test::WaitUntil([&] { return capture.samples.load() == 1; }));
  ASSERT_TRUE(test::WaitUntil([&] {
    bool gone = false;
    EXPECT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] { gone = sensor_->reporters() == nullptr; }));
    return gone;
  }));
  Deliver(Now() + 100 * kMs, 3);
  ASSERT_TRUE(test::RunOnWorker(client_worker_.get(), [] {}));
  EXPECT_EQ(capture.samples.load(), 1);
  ASSERT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] { EXPECT_FALSE(sensor_->enabled()); }));
}

// 20 ms asked of a sensor running at 5 ms: every fourth filtered sample, alpha = pi / (4 + pi).
TEST_F(ReporterTest, RateConversionDecimatesAFilteredStream) {
  sensor_->SetSrc(true);
  Capture& fast = NewCapture();
  Capture& converted = NewCapture();
  ASSERT_NE(StartSampling({.period_ns = 5 * kMs}, Channel(&fast)), 0u);
  ASSERT_NE(StartSampling({.period_ns = 20 * kMs, .enable_src = true}, Channel(&converted)), 0u);
  UsePool(64);
  Deliver(Now(), 12, 0);
  // Replays the filter over the inputs 0, 1, 2, ...: the first sample starts it, then each input
  // moves it by alpha; a sample is delivered each time the counter is a multiple of 4.
  const float alpha = 3.14159f / (4 + 3.14159f);
  std::vector<float> expected;
  float filter = 0;
  bool initialised = false;
  uint64_t counter = 0;
  uint64_t last_interval = 0;
  int k = 0;
  for (int i = 0; i < 12; i++) {
    float x = static_cast<float>(i);
    if (i >= 1) {
      uint64_t interval = 5 * kMs;
      bool choose = i == 1 || (interval != last_interval && interval < ((last_interval * 15) >> 4)) ||
                    (k > 0 && interval > ((last_interval * 17) >> 4));
      if (choose) {
        int nk = OrvSrcDecimationExponent(interval, 20 * kMs);
        if (nk != k) {
          initialised = false;
          counter = k <= nk ? 1 : 0;
          k = nk;
        }
      }
      last_interval = interval;
    }
    if (initialised) {
      filter = (k == 0 ? 1.0f : alpha) * x + (1 - (k == 0 ? 1.0f : alpha)) * filter;
    } else {
      filter = x;
      initialised = true;
    }
    if ((counter & ((1u << k) - 1)) == 0) expected.push_back(filter);
    counter++;
  }
  ASSERT_EQ(expected.size(), 3u);
  // Once both clients have read every input from the FIFO, what they sent of it is queued on the
  // client worker ahead of the empty item: after it, no sample is still on its way.
  ASSERT_TRUE(test::WaitUntil([&] {
    bool read = false;
    EXPECT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
      read = true;
      for (OrvSampleReporter* r = sensor_->reporters(); r != nullptr; r = r->next_reporter()) {
        read = read && r->fifo_consumer()->read_index() == sensor_->sample_fifo()->tail_index();
      }
    }));
    return read;
  }));
  ASSERT_TRUE(test::RunOnWorker(client_worker_.get(), [] {}));
  EXPECT_EQ(fast.samples.load(), 12);
  std::vector<OrvSampleEvent> got = converted.All();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i].values[0], expected[i], 1e-4) << i;
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A sensor compensated against its sibling "temp": while it runs, the temperature sensor runs too
// (an internal client at 500 ms), and each sample loses (T - calibration T) x sensitivity.
class TempCompTest : public test::SensorTest {
 protected:
  class TempSensor : public test::OrvFakeFifoSensor {
   public:
    TempSensor() : OrvFakeFifoSensor(1, 5) {}
  };
};

TEST_F(TempCompTest, SamplesAreCompensatedAgainstTheTemperatureSensor) {
  LoadScript("+/dev/accel\n+/dev/temp\n+/fac_cal/dev/accel\ntemp=25\ntemp_sensitivity=0.5 1 2\n");
  auto temp = AddFake("/dev/temp", refcount::reffed_ptr<TempSensor>(new TempSensor(), refcount::kAdoptRef));
  auto accel = AddFake(
      "/dev/accel", refcount::reffed_ptr<test::OrvFakeFifoSensor>(new test::OrvFakeFifoSensor(), refcount::kAdoptRef));
  ASSERT_TRUE(test::WaitUntil([&] {
    bool found = false;
    EXPECT_TRUE(
        test::RunOnWorker(accel->request_worker().get(), [&] { found = accel->temp_comp_sensor() != nullptr; }));
    return found;
  }));
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test client", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  Capture capture;
  refcount::reffed_ptr<OrvLocalSampleEventChannel> ch;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(
                static_cast<OrvLoopbackTransportClient*>(client_.get())->ServerEnd().get(), worker.get(), &ch, "test"),
            kOrvErrNone);
  ch->SetCallback(&Capture::Callback, &capture);
  OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
  payload.Table()->add_reporting_mode(kOrvSensorReportingModeContinuous);
  payload.Table()->add_period_ns(10 * kMs);
  payload.Table()->add_channel_handle(ch->handle());
  OrvResp resp;
  ASSERT_EQ(Send(accel->handle(), kOrvReqTypeStartSampling, &resp, &payload), kOrvErrNone);
  // The temperature sensor runs for its internal client.
  ASSERT_TRUE(test::RunOnWorker(temp->request_worker().get(), [&] {
    EXPECT_TRUE(temp->enabled());
    EXPECT_EQ(temp->period_ns(), 500 * kMs);
    ASSERT_NE(accel->temp_comp_reporter(), nullptr);
  }));
  uint64_t t0 = OrvGetCurrentTimeNs();
  ASSERT_TRUE(test::RunOnWorker(accel->sampling_worker(), [&] {
    float celsius = 27;
    EXPECT_EQ(temp->ProcessSampleEvent(&celsius, 1, t0, 3, false), kOrvErrNone);
    float v[3] = {10, 10, 10};
    EXPECT_EQ(accel->ProcessSampleEvent(v, 3, t0 + 1, 3, false), kOrvErrNone);
  }));
  ASSERT_TRUE(test::WaitUntil([&] { return capture.samples.load() == 1; }));
  OrvSampleEvent got = capture.All()[0];
  EXPECT_FLOAT_EQ(got.values[0], 10 - 2 * 0.5f);
  EXPECT_FLOAT_EQ(got.values[1], 10 - 2 * 1.0f);
  EXPECT_FLOAT_EQ(got.values[2], 10 - 2 * 2.0f);
  // When the sensor stops, so does the temperature sensor's internal client.
  OrvSampleReporter* reporter = nullptr;
  ASSERT_TRUE(test::RunOnWorker(accel->request_worker().get(), [&] { reporter = accel->reporters(); }));
  OrvFbb<OrvMsgStopSamplingReqBuilder> stop;
  stop.Table()->add_sampling_id(reporter->sampling_id());
  ASSERT_EQ(Send(accel->handle(), kOrvReqTypeStopSampling, &resp, &stop), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(temp->request_worker().get(), [&] {
    EXPECT_FALSE(temp->enabled());
    EXPECT_EQ(accel->temp_comp_reporter(), nullptr);
  }));
  OrvSampleEventChannelMgr::UnregisterChannel(ch.get());
  accel->Deinit();
  temp->Deinit();
  worker->Stop();
}

}  // namespace
}  // namespace orv
