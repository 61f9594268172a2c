// The virtual-sensor client helper: its picks from this process's sensor list, and its sampling
// requests over the stand-in channels against the simulated co-processor (orv-sim-host).
#include "sensor/orv_vs_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drivers/misc/counter_device.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_sample_report.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr int64_t kMs = 1'000'000;

class PrioritySensor : public test::OrvFakePollingSensor {
 public:
  PrioritySensor(OrvSensorType type, uint32_t priority) : OrvFakePollingSensor(3, type) { priority_ = priority; }
};

using VsHelperTest = test::SensorTest;

TEST_F(VsHelperTest, GetSensorFromListPicksByTypeAndPriorityWindow) {
  struct Listed {
    OrvSensorType type;
    uint32_t priority;
  };
  const Listed listed[] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {1, 0xFFFFFFFF}};
  std::vector<refcount::reffed_ptr<PrioritySensor>> sensors;
  for (const Listed& l : listed) {
    sensors.push_back(AddFake<PrioritySensor>(
        nullptr, refcount::reffed_ptr<PrioritySensor>(new PrioritySensor(l.type, l.priority), refcount::kAdoptRef)));
  }
  // Stands in for whatever the caller's entries held before.
  refcount::reffed_ptr<PrioritySensor> before(new PrioritySensor(9, 0), refcount::kAdoptRef);

  struct Case {
    OrvSensorType type;
    uint32_t count;
    uint32_t first;
    // Per entry: the index into `listed` it must hold, or -1 for the entry as it was.
    std::vector<int> expected;
  } cases[] = {
      {1, 2, 1, {0, 1}},         // priority 3 is outside the window
      {1, 4, 0, {-1, 0, 1, 2}},  // no sensor of priority 0
      {1, 1, 3, {2}},
      {2, 3, 0, {-1, 3, -1}},
      {3, 2, 0, {-1, -1}},
      {1, 3, 0xFFFFFFFE, {-1, 4, -1}},  // the window reaching past 2^32 - 1 holds nothing there
      {1, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.count << " " << c.first);
    OrvVsSensorList out;
    ASSERT_EQ(out.resize(c.count), kOrvErrNone);
    for (auto& e : out) e = before;
    ASSERT_EQ(OrvVsHelper::GetSensorFromList(&out, c.type, c.count, c.first), kOrvErrNone);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++) {
      OrvSensor* want = c.expected[i] < 0 ? before.get() : sensors[static_cast<size_t>(c.expected[i])].get();
      EXPECT_EQ(out[i].get(), want) << i;
    }
  }
  // An output shorter than the window is refused.
  OrvVsSensorList short_out;
  ASSERT_EQ(short_out.resize(1), kOrvErrNone);
  EXPECT_EQ(OrvVsHelper::GetSensorFromList(&short_out, 1, 2, 1), kOrvErrInvalidArg);
  EXPECT_EQ(short_out[0], nullptr);

  for (auto& s : sensors) s->Deinit();
}

// What the helper reported, from the transport's reader thread.
class Callbacks : public OrvVsCallbackInterface {
 public:
  void OnSamplingStarted(int cookie, uint32_t sampling_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.push_back({cookie, sampling_id});
  }
  void OnSamplingReconfigured() override { reconfigured_++; }
  void OnSamplingStopped() override { stopped_++; }

  std::vector<std::pair<int, uint32_t>> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  std::atomic<int> reconfigured_{0};
  std::atomic<int> stopped_{0};

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, uint32_t>> started_;
};

// The sampling ids of the compact sample reports a transport client receives.
class ReportRecorder {
 public:
  explicit ReportRecorder(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~ReportRecorder() { client_->msg_received_event_type()->RemoveListener(listener_); }

  int Count(uint32_t sampling_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (uint32_t id : ids_) n += id == sampling_id ? 1 : 0;
    return n;
  }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    auto* self = static_cast<ReportRecorder*>(ctx);
    refcount::reffed_ptr<OrvSensorSampleReport> report =
        CreateSensorSampleReport(static_cast<OrvTransportMsgEvent*>(event));
    if (report) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->ids_.push_back(report->GetSamplingId());
    }
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
};

// The helper against orv-sim-host, a process of its own serving its counter sensor on
// the stand-in channels of a private device directory.
class VsHelperSimHostTest : public test::SensorTest {
 protected:
  static constexpr char kChannel[] = "orv_vs";

  void SetUp() override {
    test::SensorTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone);
    ASSERT_EQ(OrvSetWakeUpChannelName(kChannel), kOrvErrNone);
  }
  void TearDown() override {
    EXPECT_EQ(OrvSetWakeUpChannelName(nullptr), kOrvErrNone);
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    test::SensorTest::TearDown();
  }

  // The handle of the host's counter sensor, through its sensor manager.
  static uint32_t SimSensorHandle(OrvTransportClient* client) {
    return RemoteSensorHandle(client, CounterSensor::kType);
  }

  test::TempDir dev_;
};

TEST_F(VsHelperSimHostTest, StartReconfigureAndStopReportTheirOutcomes) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), kChannel, ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  Callbacks callbacks;
  refcount::reffed_ptr<OrvVsHelper> helper(new OrvVsHelper(), refcount::kAdoptRef);
  {
    test::LogCapture log;
    EXPECT_EQ(helper->StartSampling(kOrvSensorReportingModeContinuous, 20 * kMs, 1, 1, false), kOrvErrNotAvailable);
    EXPECT_EQ(helper->StopSampling(1, 1), kOrvErrNotAvailable);
    EXPECT_EQ(log.Count("transport_client is not init."), 2);
  }
  ASSERT_EQ(helper->Init(&callbacks), kOrvErrNone);
  ASSERT_TRUE(helper->transport_client());
  const uint32_t sensor = SimSensorHandle(helper->transport_client().get());
  ASSERT_NE(sensor, 0u);
  uint32_t id = 0;
  {
    ReportRecorder reports(helper->transport_client());
    ASSERT_EQ(helper->StartSampling(kOrvSensorReportingModeContinuous, 20 * kMs, sensor, 42, false), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return callbacks.started().size() == 1; }));
    id = callbacks.started()[0].second;
    EXPECT_EQ(callbacks.started()[0].first, 42);
    EXPECT_NE(id, 0u);
    // Its samples come back over the helper's transport as compact batches.
    ASSERT_TRUE(test::WaitUntil([&] { return reports.Count(id) >= 2; }));
  }

  ASSERT_EQ(helper->ReconfigSampling(id, 40 * kMs, sensor, true), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return callbacks.reconfigured_.load() == 1; }));
  ASSERT_EQ(helper->StopSampling(id, sensor), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return callbacks.stopped_.load() == 1; }));

  // Refusals: a start and a reconfigure answered with an error call nothing; a stop does.
  test::LogCapture log;
  ASSERT_EQ(helper->StartSampling(kOrvSensorReportingModeContinuous, 20 * kMs, 0xFFFF, 7, false), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("Received start sampling request error.") == 1; }));
  ASSERT_EQ(helper->ReconfigSampling(id, 40 * kMs, sensor, false), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("Received reconfig sampling request error. (7)") == 1; }));
  ASSERT_EQ(helper->StopSampling(id, sensor), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return callbacks.stopped_.load() == 2; }));
  EXPECT_EQ(log.Count("Received stop sampling request error. (7)"), 1);
  EXPECT_EQ(callbacks.started().size(), 1u);
  EXPECT_EQ(callbacks.reconfigured_.load(), 1);

  helper->Deinit();
  EXPECT_FALSE(helper->transport_client());
  helper->Deinit();
  EXPECT_EQ(helper->StopSampling(id, sensor), kOrvErrNotAvailable);
  host.Signal(SIGTERM);
  int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
}

// Requests still unanswered when the helper goes complete as cancelled: a stop still reports,
// and nothing stays allocated.
TEST_F(VsHelperSimHostTest, DeinitCompletesTheRequestsInFlight) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), kChannel, ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  Callbacks callbacks;
  refcount::reffed_ptr<OrvVsHelper> helper(new OrvVsHelper(), refcount::kAdoptRef);
  ASSERT_EQ(helper->Init(&callbacks), kOrvErrNone);
  const uint32_t sensor = SimSensorHandle(helper->transport_client().get());
  // The host stops answering: stopped before the requests go out, else it may answer them.
  ASSERT_TRUE(host.Pause());
  ASSERT_EQ(helper->StartSampling(kOrvSensorReportingModeContinuous, 20 * kMs, sensor, 1, false), kOrvErrNone);
  ASSERT_EQ(helper->StopSampling(5, sensor), kOrvErrNone);
  test::LogCapture log;
  helper = nullptr;
  EXPECT_EQ(callbacks.stopped_.load(), 1);
  EXPECT_TRUE(callbacks.started().empty());
  EXPECT_EQ(log.Count("Received start sampling request error."), 1);
  EXPECT_EQ(log.Count("Received stop sampling request error. (10)"), 1);
  host.Signal(SIGCONT);
}

}  // namespace
}  // namespace orv
