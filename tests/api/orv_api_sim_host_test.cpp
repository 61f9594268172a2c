// The client API against the simulated co-processor, orv-sim-host, run as a process of its own on
// the example board: discovery, sampling of the counter sensor, the non-wake-up channel, losing
// the channels and the host itself, and a clean destruction.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/orv_client_mgr.h"
#include "drivers/light/tmd2725_device.h"
#include "drivers/misc/counter_device.h"
#include "msg/orv_transport_msg_event.h"
#include "tests/api/orv_api_test_env.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::ApiCall;

// 10,000,000 ns is 10 ms, about 100 samples a second, so a test that waits for ten samples needs
// roughly a tenth of a second of streaming.
constexpr unsigned long kPeriodNs = 10'000'000;

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the remaining entries are named after the thread ids.
    if (entry->d_name[0] == '.') continue;
    // A thread may exit between readdir() and this open. The name then stays empty and is still
    // added, which is harmless because an empty name matches neither test in ClientThreadsRun().
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Whether a thread of the framework (the API's worker, the channel client's reader and watch, the
// default worker, ...) is still running.
bool ClientThreadsRun() {
  for (const std::string& name : ThreadNames()) {
    // rfind() with position 0 can match only at the start, so this is a prefix test:
    // "OrvApiWorker" passes. "MonitorFdThread" is exactly 15 characters, the longest thread name
    // Linux keeps, so it can be compared whole.
    if (name.rfind("Orv", 0) == 0 || name == "MonitorFdThread") {
      return true;
    }
  }
  return false;
}

// Adds the host process to the API fixture. Each test starts the host itself, before
// OrvApi::Create(), on the same directory and channel name that SetUp() gave the client. host_ is
// non-null only while a host is owned, and TearDown() relies on that.
class ApiSimHostTest : public test::ApiTest {
 protected:
  void StartHost() {
    host_ = std::make_unique<test::SimHostProcess>(ORV_SIM_HOST, dev_.path(), kChannel, ORV_SIM_EXAMPLE_BOARD);
    // Requiring the serving line here means a test goes on to create its client only once the host
    // has announced itself.
    ASSERT_TRUE(host_->OutputShows("orv-sim-host: serving"));
  }
  void StopHost() {
    host_->Signal(SIGTERM);
    const int status = host_->Finish();
    // Only a normal exit with code 0 passes. A host ended by a signal fails WIFEXITED, so a
    // deliberately killed host can't be finished through here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host_->err_text();
    host_ = nullptr;
  }
  void TearDown() override {
    // The API object goes first, while the host still serves it. In the reverse order the client
    // would see its channels vanish during teardown.
    test::ApiTest::TearDown();
    if (host_) StopHost();
  }
  OrvErr StartCounter(bool non_wake_up = false) {
    return api_->StartSampling(CounterSensor::kType, kPeriodNs, 0, kOrvSensorReportingModeContinuous, 0, 0x80001,
                               non_wake_up);
  }
  // Waits for `n` more counter samples than `after` calls so far.
  bool WaitForSamples(size_t after, size_t n) {
    // The recorded calls are never cleared, so the target is cumulative: with 12 samples so far
    // and n = 3 it is met at 15. Several samples may arrive between two checks, hence >= and not
    // ==.
    return test::WaitUntil([&] { return cb_.CountOf(ApiCall::kSample) >= after + n; });
  }

  std::unique_ptr<test::SimHostProcess> host_;
};

TEST_F(ApiSimHostTest, CreateListsTheBoardsSensorsWithTypeAndPriority) {
  StartHost();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  OrvApiSensorInfo counter{};
  ASSERT_EQ(api_->GetSensorInfo(CounterSensor::kType, 0, &counter), kOrvErrNone);
  EXPECT_NE(counter.server_handle, 0u);
  EXPECT_EQ(counter.sensor_type, CounterSensor::kType);
  EXPECT_EQ(counter.priority, 0u);
  // No stream has been started yet; the next test sees a non-zero id after StartCounter().
  EXPECT_EQ(counter.sampling_id, 0u);
  OrvApiSensorInfo prox{};
  ASSERT_EQ(api_->GetSensorInfo(Tmd2725Prox::kType, 0, &prox), kOrvErrNone);
  EXPECT_NE(prox.server_handle, counter.server_handle);
  // The second argument picks among sensors of one type. Index 0 was found above and index 1
  // isn't, so the board has a single counter.
  EXPECT_EQ(api_->GetSensorInfo(CounterSensor::kType, 1, &counter), kOrvErrNotFound);
  EXPECT_TRUE(api_->GetTransportClient());
}

TEST_F(ApiSimHostTest, TheCounterStreamsItsNewestSamplesOnTheApiWorkerUntilStopped) {
  StartHost();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  OrvApiSensorInfo counter{};
  ASSERT_EQ(api_->GetSensorInfo(CounterSensor::kType, 0, &counter), kOrvErrNone);
  EXPECT_NE(counter.sampling_id, 0u);
  ASSERT_TRUE(WaitForSamples(0, 10));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
  // The first stop removed the stream, so a second one has nothing to find.
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNotFound);
  std::vector<ApiCall> samples = cb_.Of(ApiCall::kSample);
  for (size_t i = 0; i < samples.size(); i++) {
    EXPECT_EQ(samples[i].type, CounterSensor::kType);
    EXPECT_EQ(samples[i].thread, "OrvApiWorker");
    // Fatal, unlike the checks around it, because values[0] is read below.
    ASSERT_EQ(samples[i].values.size(), 1u);
    // Each report's newest sample: the count goes up from one callback to the next.
    if (i > 0) {
      // Strictly greater rather than exactly one more: counts between two callbacks may be
      // skipped, but none may repeat or go back.
      EXPECT_GT(samples[i].values[0], samples[i - 1].values[0]) << i;
    }
  }
  // Started again, it streams again.
  const size_t before = cb_.CountOf(ApiCall::kSample);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(before, 3));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
}

// Counts the raw envelopes (sample reports) a transport client receives on each channel.
class ChannelCounts {
 public:
  // The listener is registered with this object's address as its context, so the object must stay
  // in place until the destructor removes it. The held reference keeps the client alive for that
  // removal.
  explicit ChannelCounts(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~ChannelCounts() { client_->msg_received_event_type()->RemoveListener(listener_); }
  size_t wake_up() const { return wake_up_.load(); }
  size_t non_wake_up() const { return non_wake_up_.load(); }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    auto* self = static_cast<ChannelCounts*>(ctx);
    const auto* msg = static_cast<OrvTransportMsgEvent*>(event);
    // Only messages without an event are counted as sample reports. The conditional yields a
    // reference to one of the two atomics, and the increment applies to that one.
    if (msg->event() == nullptr) (msg->non_wake_up() ? self->non_wake_up_ : self->wake_up_)++;
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::atomic<size_t> wake_up_{0};
  std::atomic<size_t> non_wake_up_{0};
};

TEST_F(ApiSimHostTest, NonWakeUpSamplingTravelsOnTheSecondChannel) {
  StartHost();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ChannelCounts counts(api_->GetTransportClient());
  ASSERT_EQ(StartCounter(true), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(0, 5));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
  // The counter was attached before sampling began, so the five awaited callbacks must show up
  // here as at least five envelopes, with none on the other channel.
  EXPECT_GE(counts.non_wake_up(), 5u);
  EXPECT_EQ(counts.wake_up(), 0u);

  // A wake-up stream comes on the wake-up channel.
  const size_t before = cb_.CountOf(ApiCall::kSample);
  ASSERT_EQ(StartCounter(false), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(before, 5));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
  EXPECT_GE(counts.wake_up(), 5u);
}

TEST_F(ApiSimHostTest, AChannelThatVanishesAndComesBackIsReconnected) {
  StartHost();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(0, 3));

  // The host's socket file goes and comes back, as a device node would.
  ASSERT_TRUE(BounceWakeUpChannel(1));
  EXPECT_EQ(cb_.ConnectionCalls(), (std::vector<ApiCall::Kind>{ApiCall::kDisconnect, ApiCall::kConnect}));

  // The new list knows nothing of the old stream: the counter is started again.
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNotFound);
  // Taken after the reconnection, so samples from before the loss can't satisfy the wait.
  const size_t before = cb_.CountOf(ApiCall::kSample);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(before, 3));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
}

TEST_F(ApiSimHostTest, AHostKilledAndRestartedMidStreamIsReconnected) {
  StartHost();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(0, 3));

  // SIGKILL can't be caught, so the host gets no chance to shut down in order. The status must
  // therefore show a signal, and StopHost() isn't usable here.
  host_->Signal(SIGKILL);
  const int status = host_->Finish();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  host_ = nullptr;
  // Waiting for the disconnect before restarting makes sure the client has noticed the loss, which
  // fixes the order of the calls checked below.
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kDisconnect) == 1; }));
  StartHost();
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kConnect) == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(cb_.ConnectionCalls(), (std::vector<ApiCall::Kind>{ApiCall::kDisconnect, ApiCall::kConnect}));

  const size_t before = cb_.CountOf(ApiCall::kSample);
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(before, 3));
  EXPECT_EQ(api_->StopSampling(CounterSensor::kType, 0), kOrvErrNone);
}

TEST_F(ApiSimHostTest, DestroyLeavesNoThreadBehind) {
  StartHost();
  // The baseline: a framework thread left over from an earlier test in this process would make the
  // final check meaningless.
  ASSERT_FALSE(ClientThreadsRun());
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  EXPECT_TRUE(ClientThreadsRun());
  ASSERT_EQ(StartCounter(), kOrvErrNone);
  ASSERT_TRUE(WaitForSamples(0, 3));
  // Destroyed while it streams.
  OrvApi::Destroy(&api_);
  // Destroy() takes the pointer's address and clears it, so the call in TearDown() gets a null
  // object.
  EXPECT_EQ(api_, nullptr);
  EXPECT_FALSE(OrvClientMgr::initialized());
  // Polled, since a finished thread can remain listed under /proc for a moment. On failure the
  // names still present are printed.
  EXPECT_TRUE(test::WaitUntil([] { return !ClientThreadsRun(); })) << testing::PrintToString(ThreadNames());
}

}  // namespace
}  // namespace orv
