// The in-process sensor client over the shared loopback transport and a local channel, against a
// fake polling sensor that records every stop it is sent.
#include "sensor/orv_local_sensor_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_server_req.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Subscription = LocalSensorClient::Subscription;

constexpr int64_t kMs = 1'000'000;
constexpr uint32_t kClientId = 0x80001;  // a test client

// Records the sampling id of every stop request it receives; can have an allocation fail once
// it has a start request in hand.
class StopRecordingSensor : public test::OrvFakePollingSensor {
 public:
  OrvErr ProcessReq(OrvServerReq* req) override {
    long fail_after = fail_alloc_in_start_.exchange(-1);
    if (req->Header()->req_type() == kOrvReqTypeStartSampling && fail_after >= 0) {
      compat::FailAllocAfter(fail_after);
    }
    if (req->Header()->req_type() == kOrvReqTypeStopSampling) {
      const OrvMsgStopSamplingReq* msg = nullptr;
      uint32_t id = OrvServerReqGetMsg(req, &msg) == kOrvErrNone ? msg->sampling_id() : 0;
      std::lock_guard<std::mutex> lock(mutex_);
      stops_.push_back(id);
    }
    return test::OrvFakePollingSensor::ProcessReq(req);
  }
  std::vector<uint32_t> Stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  // The next start request has allocation `n` from its handling on (0 the first) fail.
  std::atomic<long> fail_alloc_in_start_{-1};

 private:
  std::mutex mutex_;
  std::vector<uint32_t> stops_;
};

// What the client's sample callback saw.
struct Batches {
  struct Batch {
    std::thread::id thread;
    uint32_t client_id;
    uint32_t sampling_id;
    OrvSensorType type;
    std::vector<float> first_values;  // values[0] of each sample
    // GetSample(-1), GetSample(count) and GetSampleTime(count).
    OrvErr outside[3];
  };

  static void Callback(void* context, OrvSensorSampleReport* report) {
    auto* self = static_cast<Batches*>(context);
    Batch b{
        std::this_thread::get_id(), report->GetClientId(), report->GetSamplingId(), report->GetSensorType(), {}, {}};
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      uint64_t t = 0;
      EXPECT_EQ(report->GetSampleTime(i, t), kOrvErrNone);
      EXPECT_EQ(t, e.timestamp_ns);
      b.first_values.push_back(e.values[0]);
    }
    OrvSampleEvent e{};
    uint64_t t = 0;
    b.outside[0] = report->GetSample(-1, &e);
    b.outside[1] = report->GetSample(report->GetSampleCount(), &e);
    b.outside[2] = report->GetSampleTime(report->GetSampleCount(), t);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->batches.push_back(b);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches.size();
  }
  std::vector<Batch> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches;
  }

  std::mutex mutex;
  std::vector<Batch> batches;
};

// What a subscription's asynchronous callbacks saw.
struct AsyncCalls {
  static void Started(void* context, Subscription* s) {
    static_cast<AsyncCalls*>(context)->Note(&AsyncCalls::started, s);
  }
  static void Stopped(void* context, Subscription* s) {
    static_cast<AsyncCalls*>(context)->Note(&AsyncCalls::stopped, s);
  }
  static void Flushed(void* context, Subscription* s) {
    static_cast<AsyncCalls*>(context)->Note(&AsyncCalls::flushed, s);
  }

  void Note(std::atomic<int> AsyncCalls::*which, Subscription* s) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
      ids.push_back(s->sampling_id());
    }
    (this->*which)++;
  }
  void Install(Subscription* s, OrvWorker* worker) {
    s->async_callback_handler.worker.reset(worker);
    s->async_callback_handler.context = this;
    s->async_callback_handler.on_subscription_started = &AsyncCalls::Started;
    s->async_callback_handler.on_subscription_stopped = &AsyncCalls::Stopped;
    s->async_callback_handler.on_subscription_flushed = &AsyncCalls::Flushed;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }

  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> flushed{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  // The subscription's sampling id as each callback saw it.
  std::vector<uint32_t> ids;
};

class LocalSensorClientTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    for (auto* w : {&handler_worker_, &async_worker_}) {
      ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test handler", kOrvHeapMain, nullptr, w), kOrvErrNone);
    }
    sensor_ = AddFake<StopRecordingSensor>(
        nullptr, refcount::reffed_ptr<StopRecordingSensor>(new StopRecordingSensor(), refcount::kAdoptRef));
  }
  void TearDown() override {
    local_.reset();
    sensor_->Deinit();
    sensor_ = nullptr;
    for (auto* w : {&handler_worker_, &async_worker_}) {
      (*w)->Stop();
      *w = nullptr;
    }
    test::SensorTest::TearDown();
  }

  std::unique_ptr<LocalSensorClient> NewClient(uint32_t client_id = kClientId, bool low_power = false) {
    LocalSensorClient::EventHandler handler;
    handler.worker.reset(handler_worker_.get());
    handler.context = &batches_;
    handler.callback = &Batches::Callback;
    return std::unique_ptr<LocalSensorClient>(LocalSensorClient::Create(low_power, client_id, handler));
  }
  // `local_` with one continuous subscription at 10 ms; null after a failure.
  Subscription* ClientWithSubscription() {
    local_ = NewClient();
    EXPECT_NE(local_, nullptr);
    return local_ ? Continuous(local_.get()) : nullptr;
  }
  Subscription* Continuous(LocalSensorClient* client, int64_t period_ns = 10 * kMs) {
    Subscription* s = client->AddSubscription(sensor_->handle(), kOrvSensorReportingModeContinuous);
    if (s != nullptr) {
      s->period_ns = period_ns;
    }
    return s;
  }
  static std::thread::id ThreadOf(OrvWorker* worker) {
    std::thread::id id;
    EXPECT_TRUE(test::RunOnWorker(worker, [&] { id = std::this_thread::get_id(); }));
    return id;
  }
  // The sensor's configuration as its request worker sees it.
  struct Config {
    int64_t period_ns;
    bool enabled;
    bool has_reporters;
  };
  Config SensorConfig() {
    Config c{};
    EXPECT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] {
      c = {sensor_->period_ns(), sensor_->enabled(), sensor_->reporters() != nullptr};
    }));
    return c;
  }
  // A round trip to the sensor: whatever was sent to it before has been handled.
  void SensorRoundTrip() {
    OrvResp resp;
    EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeSensorInfo, &resp), kOrvErrNone);
  }

  refcount::reffed_ptr<OrvThreadWorker> handler_worker_;
  refcount::reffed_ptr<OrvThreadWorker> async_worker_;
  refcount::reffed_ptr<StopRecordingSensor> sensor_;
  Batches batches_;
  std::unique_ptr<LocalSensorClient> local_;
};

TEST_F(LocalSensorClientTest, ConnectsOverTheSharedLoopbackOnly) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Connect(), kOrvErrExists);
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->Connect(), kOrvErrNone);
  // AddSubscription connects a disconnected client; its subscriptions name the new channel.
  client->Disconnect();
  Subscription* s = Continuous(client.get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_NE(s->channel_handle, 0u);
  EXPECT_EQ(s->client_id(), kClientId);

  // Without the shared loopback client nothing connects.
  client->Disconnect();
  OrvSharedLoopbackTransportClient::Destroy();
  EXPECT_EQ(client->Connect(), kOrvErrNotAvailable);
  EXPECT_EQ(Continuous(client.get()), nullptr);
  test::LogCapture log;
  EXPECT_EQ(NewClient(), nullptr);
  EXPECT_EQ(log.Count("LocalSensorClient failed to connect to ORV, err = 11"), 1);
}

// The local channel is named by the client id, as every client is.
TEST_F(LocalSensorClientTest, ItsChannelIsNamedAfterTheClientId) {
  struct Case {
    uint32_t client_id;
    const char* name;
  } cases[] = {{0x50004, "UsProx"}, {0x150004, "TEMPC"}, {0x60001, "Unknown"}, {0x50008, "ORVINT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id);
    std::unique_ptr<LocalSensorClient> client = NewClient(c.client_id);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(test::ReadValue("local_sample_event_channel_stat", 0, "client_name"), c.name);
  }
}

TEST_F(LocalSensorClientTest, ASubscriptionGetsItsBatchesOnTheHandlerWorkerAndItsDestructionStopsOnce) {
  Subscription* s = ClientWithSubscription();
  ASSERT_NE(s, nullptr);
  LocalSensorClient* client = local_.get();
  ASSERT_EQ(s->Start(), kOrvErrNone);
  const uint32_t id = s->sampling_id();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(client->highest_sampling_id(), id);
  EXPECT_EQ(client->FindActiveSubscription(sensor_->handle(), id), s);
  Config config = SensorConfig();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.period_ns, 10 * kMs);

  ASSERT_TRUE(test::WaitUntil([&] { return batches_.Count() >= 5; }));
  const std::thread::id handler_thread = ThreadOf(handler_worker_.get());
  std::vector<float> values;
  for (const Batches::Batch& b : batches_.Seen()) {
    EXPECT_EQ(b.thread, handler_thread);
    EXPECT_EQ(b.client_id, kClientId);
    EXPECT_EQ(b.sampling_id, id);
    EXPECT_EQ(b.type, sensor_->sensor_type());
    EXPECT_FALSE(b.first_values.empty());
    for (OrvErr err : b.outside) EXPECT_EQ(err, kOrvErrOutOfRange);
    values.insert(values.end(), b.first_values.begin(), b.first_values.end());
  }
  // Every sample the sensor read, in order.
  for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(values[i], static_cast<float>(i + 1)) << i;

  // The list held the only reference: one stop goes out with the stream's id, and the batches
  // still on their way cause no other.
  client->RemoveSubscription(s);
  EXPECT_EQ(client->FindActiveSubscription(sensor_->handle(), id), nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; }));
  EXPECT_FALSE(SensorConfig().enabled);
  SensorRoundTrip();
  ASSERT_TRUE(test::RunOnWorker(handler_worker_.get(), [] {}));
  SensorRoundTrip();
  EXPECT_EQ(sensor_->Stops(), std::vector<uint32_t>{id});
}

// Batches of a stream no subscription has: at or below the highest id the client has seen it is
// stale and stopped once; above it, its start answer is still on the way and it is delivered.
TEST_F(LocalSensorClientTest, StaleStreamsAreStoppedOnceAndNewerOnesDelivered) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  Subscription* old_one = Continuous(client.get());
  Subscription* newer = Continuous(client.get());
  ASSERT_NE(old_one, nullptr);
  ASSERT_NE(newer, nullptr);
  ASSERT_EQ(old_one->Start(), kOrvErrNone);
  ASSERT_EQ(newer->Start(), kOrvErrNone);
  const uint32_t stale = old_one->sampling_id();
  const uint32_t newest = newer->sampling_id();
  ASSERT_GT(newest, stale);
  EXPECT_EQ(client->highest_sampling_id(), newest);
  ASSERT_TRUE(test::WaitUntil([&] { return batches_.Count() > 0; }));

  // Taken out of the list but kept, so it sends no stop itself: its stream goes on, unknown to
  // the client, and its next batch has it stopped.
  test::LogCapture log;
  refcount::reffed_ptr<Subscription> kept(old_one);
  client->RemoveSubscription(old_one);
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->Stops() == std::vector<uint32_t>{stale}; }));
  newer->Stop();
  ASSERT_TRUE(test::RunOnWorker(handler_worker_.get(), [] {}));
  EXPECT_EQ(log.Count("Stopping stale sample stream with sampling ID: " + std::to_string(stale)), 1);
  EXPECT_EQ(log.CountContaining("Stopping stale sample stream"), 1);

  OrvSampleEventBatch batch{};
  batch.values_per_sample = 3;
  batch.sample_count = 1;
  batch.samples[0].value_count = 3;
  batch.samples[0].values[0] = 42;
  auto deliver = [&](uint32_t sampling_id) {
    OrvLocalSampleEventChannel::CallbackData data{sensor_->handle(), sensor_->sensor_type(), sampling_id, kClientId,
                                                  &batch};
    LocalSensorClient::HandleSampleEvent(client.get(), data);
  };
  // More of the stale stream: dropped, no second stop.
  const size_t delivered = batches_.Count();
  for (int i = 0; i < 3; i++) deliver(stale);
  EXPECT_EQ(batches_.Count(), delivered);
  deliver(client->highest_sampling_id() + 3);
  ASSERT_EQ(batches_.Count(), delivered + 1);
  EXPECT_EQ(batches_.Seen().back().first_values, std::vector<float>{42});
  // The kept subscription still holds the stale id; it goes without another stop either.
  kept = nullptr;
  SensorRoundTrip();
  EXPECT_EQ(sensor_->Stops(), (std::vector<uint32_t>{stale, newest}));
  EXPECT_EQ(log.CountContaining("Stopping stale sample stream"), 1);
}

TEST_F(LocalSensorClientTest, AsynchronousStartFlushAndStopReportOnTheirWorker) {
  Subscription* s = ClientWithSubscription();
  ASSERT_NE(s, nullptr);
  LocalSensorClient* client = local_.get();
  AsyncCalls calls;
  calls.Install(s, async_worker_.get());

  ASSERT_EQ(s->SendAsyncRequest<OrvStartSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return calls.started.load() == 1; }));
  const uint32_t id = s->sampling_id();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(client->highest_sampling_id(), id);
  ASSERT_EQ(s->SendAsyncRequest<OrvReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return calls.flushed.load() == 1; }));
  ASSERT_EQ(s->SendAsyncRequest<OrvStopSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return calls.stopped.load() == 1; }));
  EXPECT_EQ(s->sampling_id(), 0u);
  EXPECT_FALSE(SensorConfig().enabled);
  const std::thread::id async_thread = ThreadOf(async_worker_.get());
  for (std::thread::id t : calls.Threads()) EXPECT_EQ(t, async_thread);
  EXPECT_EQ(calls.ids, (std::vector<uint32_t>{id, id, 0}));
  EXPECT_EQ(s->RefCount(), 1u);

  // The synchronous forms on the same subscription.
  ASSERT_EQ(s->Start(), kOrvErrNone);
  EXPECT_GT(s->sampling_id(), id);
  EXPECT_EQ(s->Flush(), kOrvErrNone);
  s->Stop();
  EXPECT_EQ(s->sampling_id(), 0u);
  EXPECT_FALSE(SensorConfig().enabled);
  EXPECT_EQ(calls.started.load() + calls.flushed.load() + calls.stopped.load(), 3);
}

// What each operation does with a refusal: a subscription on a handle no server has, and stops
// of a stream that is not there.
TEST_F(LocalSensorClientTest, RefusedRequestsAndTheirLogs) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  Subscription* nowhere = client->AddSubscription(0xFFFF, kOrvSensorReportingModeContinuous);
  Subscription* one_shot = client->AddSubscription(sensor_->handle(), kOrvSensorReportingModeOneShot);
  ASSERT_NE(nowhere, nullptr);
  ASSERT_NE(one_shot, nullptr);
  AsyncCalls calls;
  calls.Install(nowhere, nullptr);
  AsyncCalls one_shot_calls;
  one_shot_calls.Install(one_shot, nullptr);
  test::LogCapture log;

  // Asynchronous: a start answered with an error calls nothing and keeps the subscription idle; a
  // flush answered with an error still reports.
  ASSERT_EQ(nowhere->SendAsyncRequest<OrvStartSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("Failed to start sensor, err = 7") == 1; }));
  ASSERT_EQ(nowhere->SendAsyncRequest<OrvReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return calls.flushed.load() == 1; }));
  EXPECT_EQ(log.Count("Failed to flush sensor, err = 7"), 1);
  // A stop of an unknown stream is an error, except on a one-shot subscription.
  ASSERT_EQ(nowhere->SendAsyncRequest<OrvStopSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("Failed to stop sensor, err = 7") == 1; }));
  ASSERT_EQ(one_shot->SendAsyncRequest<OrvStopSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return one_shot_calls.stopped.load() == 1; }));
  EXPECT_EQ(log.Count("Received kErrNotFound when disabling one shot sensor."), 1);
  EXPECT_EQ(calls.started.load() + calls.stopped.load(), 0);
  // The completions have dropped their references.
  ASSERT_TRUE(test::WaitUntil([&] { return nowhere->RefCount() == 1 && one_shot->RefCount() == 1; }));
  EXPECT_EQ(nowhere->sampling_id(), 0u);

  // Synchronous: an error answer leaves the start without payload.
  log.Clear();
  EXPECT_EQ(nowhere->Start(), kOrvErrMsg);
  EXPECT_EQ(log.Count("Failed to decode start sampling response, err = 5"), 1);
  EXPECT_EQ(nowhere->Flush(), kOrvErrNotFound);
  nowhere->Stop();
  EXPECT_EQ(log.Count("Failed to stop sampling, err = 7"), 1);
  one_shot->Stop();
  EXPECT_EQ(log.Count("Received kErrNotFound when disabling one shot sensor."), 1);
  EXPECT_EQ(log.CountContaining("Failed to stop sampling"), 1);

  // Disconnected, nothing is sent.
  client->Disconnect();
  log.Clear();
  EXPECT_EQ(one_shot->Start(), kOrvErrNotAvailable);
  EXPECT_EQ(log.Count("Failed to send start sampling sync request, err = 11"), 1);
  EXPECT_EQ(one_shot->Flush(), kOrvErrNotAvailable);
  EXPECT_EQ(one_shot->SendAsyncRequest<OrvStartSamplingReq>(), kOrvErrNotAvailable);
  EXPECT_EQ(one_shot->RefCount(), 1u);
}

TEST_F(LocalSensorClientTest, SubscriptionsByTypeAndPriority) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  test::LogCapture log;
  EXPECT_EQ(client->AddSubscription(sensor_->sensor_type() + 1, 0, kOrvSensorReportingModeContinuous), nullptr);
  EXPECT_EQ(log.Count("Failed to get ORV server handler for sensor :2.0."), 1);
  Subscription* s = client->AddSubscription(sensor_->sensor_type(), 0, kOrvSensorReportingModeOnChange);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->server_handle(), sensor_->handle());
  EXPECT_EQ(s->reporting_mode(), kOrvSensorReportingModeOnChange);
  EXPECT_EQ(client->FindActiveSubscription(sensor_->handle(), 0), s);
  client->RemoveSubscription(s);
  EXPECT_EQ(client->FindActiveSubscription(sensor_->handle(), 0), nullptr);
  // A subscription that was never listed is ignored.
  client->RemoveSubscription(s);

  // The low-power flag of a main-heap client can be forced on, with a warning.
  s = Continuous(client.get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->use_low_power_memory());
  EXPECT_EQ(s->OverwriteUseLowPowerMemory(true), s);
  EXPECT_TRUE(s->use_low_power_memory());
  EXPECT_EQ(log.Count("Data cannot be delivered in a low-power manner under non-low-power context."), 1);
  OrvStartSamplingReq req;
  s->CompileStartSamplingReq(req);
  EXPECT_TRUE(req.low_power_memory);
  EXPECT_EQ(req.client_id, kClientId);
  EXPECT_EQ(req.channel_handle, s->channel_handle);
  EXPECT_EQ(req.Handle(), sensor_->handle());
}

// A running subscription that goes after its client was disconnected has nothing to send its
// stop through: it says so and sends nothing. Its stream has gone with the client's channel.
TEST_F(LocalSensorClientTest, ASubscriptionGoingAfterDisconnectSendsNoStop) {
  Subscription* s = ClientWithSubscription();
  ASSERT_NE(s, nullptr);
  LocalSensorClient* client = local_.get();
  ASSERT_EQ(s->Start(), kOrvErrNone);
  client->Disconnect();
  EXPECT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; }));
  test::LogCapture log;
  client->RemoveSubscription(s);
  EXPECT_EQ(log.Count("Failed to stop sampling when cleaning subscription, err = 11"), 1);
  SensorRoundTrip();
  EXPECT_TRUE(sensor_->Stops().empty());
  EXPECT_FALSE(SensorConfig().enabled);
}

// No stream outlives its client's channel: one started on it that the client never heard of (its
// start answered to another requester) ends when the client goes or disconnects.
TEST_F(LocalSensorClientTest, NoStreamOutlivesItsClientsChannel) {
  for (bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "disconnected");
    std::unique_ptr<LocalSensorClient> client = NewClient();
    ASSERT_NE(client, nullptr);
    Subscription* s = Continuous(client.get());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Start(), kOrvErrNone);
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(kOrvSensorReportingModeContinuous);
    payload.Table()->add_period_ns(10 * kMs);
    payload.Table()->add_channel_handle(s->channel_handle);
    OrvResp resp;
    ASSERT_EQ(SendOn(OrvSharedLoopbackTransportClient::transport_client_.get(), sensor_->handle(),
                     kOrvReqTypeStartSampling, &resp, &payload),
              kOrvErrNone);
    if (destroy) {
      client.reset();
    } else {
      client->Disconnect();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; }));
    EXPECT_FALSE(SensorConfig().enabled);
  }
}

// A start whose answer the client could not read may have started a stream all the same: nothing
// runs unowned. Whichever allocation fails once the sensor has the start in hand (the reporter's,
// the answer's, the client's copy of the answer), a failed start leaves no stream once a batch of
// it has come (it is stopped as stale); one that succeeds holds the only stream.
TEST_F(LocalSensorClientTest, AStartWhoseAnswerWasLostLeavesNoStream) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  Subscription* s = Continuous(client.get());
  ASSERT_NE(s, nullptr);
  int failed = 0;
  for (long n = 0; n < 30; n++) {
    sensor_->fail_alloc_in_start_ = n;
    OrvErr err = s->Start();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      ASSERT_NE(s->sampling_id(), 0u) << n;
      EXPECT_TRUE(SensorConfig().has_reporters) << n;
      s->Stop();
    } else {
      failed++;
      EXPECT_EQ(s->sampling_id(), 0u) << n;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; })) << "a stream stayed after failure " << n;
  }
  EXPECT_GT(failed, 0);
}

// A start answered after the client stopped waiting has started a stream that nobody owns: the
// client stops it as soon as the answer comes, and delivers none of its batches.
TEST_F(LocalSensorClientTest, AStartAnsweredAfterTheClientGaveUpIsStoppedAtOnce) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  Subscription* s = Continuous(client.get());
  ASSERT_NE(s, nullptr);
  // The sensor's worker is held until the client has given up.
  std::mutex hold;
  std::unique_lock<std::mutex> held(hold);
  ASSERT_EQ(test::PostToWorker(sensor_->request_worker().get(), [&] { std::lock_guard<std::mutex> wait(hold); }),
            kOrvErrNone);
  EXPECT_NE(s->Start(20 * kMs), kOrvErrNone);
  EXPECT_EQ(s->sampling_id(), 0u);
  held.unlock();
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->Stops().size() == 1; }));
  const uint32_t late = sensor_->Stops()[0];
  EXPECT_NE(late, 0u);
  EXPECT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; }));
  // The subscription starts again as usual.
  ASSERT_EQ(s->Start(), kOrvErrNone);
  EXPECT_GT(s->sampling_id(), late);
  s->Stop();
}

// Counts its own destruction; kept by a subscription, it tells when that has gone.
class Token : public OrvRefCounted {
 public:
  explicit Token(std::atomic<int>* gone) : gone_(gone) {}
  ~Token() override { (*gone_)++; }

 private:
  std::atomic<int>* gone_;
};

// A callback posted when the client goes holds the last reference on its running subscription:
// when it has run, the subscription stops its stream without the client.
TEST_F(LocalSensorClientTest, ASubscriptionOutlivingItsClientStillStops) {
  Subscription* s = ClientWithSubscription();
  ASSERT_NE(s, nullptr);
  AsyncCalls calls;
  calls.Install(s, async_worker_.get());
  std::atomic<int> gone{0};
  s->kept_reference.reset(new Token(&gone), refcount::kAdoptRef);

  // The worker is held while the start is answered, so its callback waits there.
  std::mutex hold;
  std::unique_lock<std::mutex> held(hold);
  ASSERT_EQ(test::PostToWorker(async_worker_.get(), [&] { std::lock_guard<std::mutex> wait(hold); }), kOrvErrNone);
  ASSERT_EQ(s->SendAsyncRequest<OrvStartSamplingReq>(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return s->sampling_id() != 0 && s->RefCount() == 2; }));
  const uint32_t id = s->sampling_id();
  local_.reset();
  EXPECT_EQ(gone.load(), 0);
  held.unlock();

  ASSERT_TRUE(test::WaitUntil([&] { return gone.load() == 1; }));
  EXPECT_EQ(calls.started.load(), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return !SensorConfig().has_reporters; }));
  SensorRoundTrip();
  EXPECT_EQ(sensor_->Stops(), std::vector<uint32_t>{id});
}

// Starts in flight when the client goes: each either starts before the client's channel goes
// and is stopped again when its subscription goes, or is refused; every subscription goes.
TEST_F(LocalSensorClientTest, DestroyingAClientWithRequestsInFlight) {
  constexpr int kSubscriptions = 6;
  AsyncCalls calls;
  std::atomic<int> gone{0};
  int expected_gone = 0;
  for (bool with_worker : {true, false}) {
    SCOPED_TRACE(with_worker);
    std::unique_ptr<LocalSensorClient> client = NewClient();
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < kSubscriptions; i++) {
      Subscription* s = Continuous(client.get());
      ASSERT_NE(s, nullptr);
      calls.Install(s, with_worker ? async_worker_.get() : nullptr);
      s->kept_reference.reset(new Token(&gone), refcount::kAdoptRef);
      ASSERT_EQ(s->SendAsyncRequest<OrvStartSamplingReq>(), kOrvErrNone);
    }
    client.reset();
    expected_gone += kSubscriptions;
    ASSERT_TRUE(test::WaitUntil([&] { return gone.load() == expected_gone; }));
    EXPECT_FALSE(SensorConfig().has_reporters);
    EXPECT_FALSE(SensorConfig().enabled);
  }
  SensorRoundTrip();
  EXPECT_EQ(sensor_->Stops().size(), static_cast<size_t>(calls.started.load()));
}

// Two threads start and stop their own subscriptions of one client, with the callbacks on two
// workers, while the samples of both streams reach the handler.
TEST_F(LocalSensorClientTest, SubscriptionsOnTwoWorkers) {
  std::unique_ptr<LocalSensorClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (OrvWorker* worker :
       {static_cast<OrvWorker*>(handler_worker_.get()), static_cast<OrvWorker*>(async_worker_.get())}) {
    threads.emplace_back([&, worker] {
      for (int round = 0; round < kRounds; round++) {
        AsyncCalls calls;
        Subscription* s = Continuous(client.get(), (5 + round) * kMs);
        if (s == nullptr) {
          failures++;
          return;
        }
        calls.Install(s, worker);
        size_t before = batches_.Count();
        if (s->SendAsyncRequest<OrvStartSamplingReq>() != kOrvErrNone ||
            !test::WaitUntil([&] { return calls.started.load() == 1 && batches_.Count() > before; }) ||
            s->SendAsyncRequest<OrvStopSamplingReq>() != kOrvErrNone ||
            !test::WaitUntil([&] { return calls.stopped.load() == 1; })) {
          failures++;
        }
        // The last callback's reference goes on its worker.
        if (!test::WaitUntil([&] { return s->RefCount() == 1; })) failures++;
        client->RemoveSubscription(s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(SensorConfig().has_reporters);
  // Each of the ten streams was stopped once, by its stop request.
  SensorRoundTrip();
  EXPECT_EQ(sensor_->Stops().size(), 2u * kRounds);
}

}  // namespace
}  // namespace orv
