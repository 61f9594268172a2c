// The pavo server and its client over loopback transports, with the whole library up: the init
// request choosing the event receiver, events held while the AP is suspended, the shutdown event,
// the event and result tables, and the queries over the bookkeeping hooks on a stopped clock.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_power_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_transport_msg_event.h"
#include "services/orv_pavo_client.h"
#include "services/orv_pavo_server_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_pavo_recorder.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kS = 1'000'000'000;

using test::RecordingPavoClient;

class PavoServerTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    server_ = OrvPavoServerMgr::GetPavoServer();
    ASSERT_TRUE(server_);
    shared_ = OrvSharedLoopbackTransportClient::transport_client_;
    ASSERT_TRUE(shared_);
  }
  void TearDown() override {
    a_.StopListening();
    b_.StopListening();
    a_.Deinit();
    b_.Deinit();
    server_ = nullptr;
    shared_ = nullptr;
    compat::SetClockNs(-1);
    test::SensorTest::TearDown();
  }

  static std::vector<uint32_t> Firsts(const std::vector<RecordingPavoClient::RuntimeError>& errors) {
    std::vector<uint32_t> out;
    for (const auto& e : errors) out.push_back(e.first);
    return out;
  }

  refcount::reffed_ptr<OrvPavoServer> server_;
  refcount::reffed_ptr<OrvTransportClient> shared_;
  RecordingPavoClient a_;
  RecordingPavoClient b_;
};

TEST_F(PavoServerTest, TheLastInitCallerReceivesTheEvents) {
  a_.Listen(client_.get());
  b_.Listen(shared_.get());
  // Before any init request nothing can be sent.
  EXPECT_EQ(server_->SendPavoEventMsg({kOrvPavoEventShutdown, 0, 0, 0, 0, {}}), kOrvErrNotAvailable);
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  EXPECT_EQ(a_.server_handle(), server_->handle());
  server_->ReportPavoRuntimeError(1, 1, 0, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return a_.errors().size() == 1; }));
  ASSERT_EQ(b_.Init(shared_.get()), kOrvErrNone);
  server_->ReportPavoRuntimeError(1, 2, 0, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return b_.errors().size() == 1; }));
  EXPECT_EQ(Firsts(b_.errors()), std::vector<uint32_t>{2});
  EXPECT_EQ(Firsts(a_.errors()), std::vector<uint32_t>{1});
  // Other message types go to the base server: an echo is answered.
  OrvFbb<OrvMsgEchoReqBuilder> echo;
  const uint8_t bytes[] = {1, 2, 3};
  auto data = echo.Fbb().CreateVector(bytes, sizeof(bytes));
  echo.Table()->add_data(data);
  OrvResp resp;
  EXPECT_EQ(Send(server_->handle(), kOrvReqTypeEcho, &resp, &echo), kOrvErrNone);
}

TEST_F(PavoServerTest, ThreeEventsAreHeldWhileTheApIsSuspended) {
  a_.Listen(client_.get());
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  test::LogCapture log;
  for (int i = 1; i <= 4; ++i) {
    server_->ReportPavoRuntimeError(9, i, 0, 0);
  }
  EXPECT_EQ(log.Count("Droped pavo runtime error event."), 1);
  EXPECT_EQ(server_->held_count(), 3u);
  // A release while the AP is still suspended sends nothing.
  refcount::reffed_ptr<OrvWorker> worker = server_->worker();
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] { OrvPavoServer::ApPowerEventHandler(server_.get(), nullptr); }));
  EXPECT_EQ(server_->held_count(), 3u);
  EXPECT_TRUE(a_.errors().empty());
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return a_.errors().size() == 3; }));
  EXPECT_EQ(Firsts(a_.errors()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(server_->held_count(), 0u);
  // An event reported after the resume follows the released ones.
  server_->ReportPavoRuntimeError(9, 5, 0, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return a_.errors().size() == 4; }));
  EXPECT_EQ(Firsts(a_.errors()), (std::vector<uint32_t>{1, 2, 3, 5}));
}

// The registry listener takes the server down from inside its own callback, on the worker its
// running monitor delivers samples on; the shutdown event goes out at once although the AP is
// suspended.
TEST_F(PavoServerTest, DisableForDebugSendsTheShutdownEvent) {
  auto prox = AddFake(nullptr, OrvMakeReffed<test::OrvFakeFifoSensor>(kOrvHeapMain, 1, 3));
  auto motion = AddFake(nullptr, OrvMakeReffed<test::OrvFakeFifoSensor>(kOrvHeapMain, 1, 70));
  refcount::reffed_ptr<OrvWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
  OrvErr monitor_err = kOrvErrPlatform;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] { monitor_err = server_->InitGatingContextMonitor(); }));
  ASSERT_EQ(monitor_err, kOrvErrNone);
  EXPECT_TRUE(server_->monitor().has_client());
  a_.Listen(client_.get());
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  server_ = nullptr;
  LoadScript("+/pavo\ndisable_for_debug=0\n");
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  EXPECT_TRUE(OrvPavoServerMgr::GetPavoServer());
  EXPECT_EQ(a_.shutdowns(), 0);
  LoadScript("+/pavo\ndisable_for_debug=1\n");
  ASSERT_TRUE(test::WaitUntil([&] { return a_.shutdowns() == 1; }));
  EXPECT_FALSE(OrvPavoServerMgr::GetPavoServer());
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  EXPECT_EQ(a_.shutdowns(), 1);
}

TEST_F(PavoServerTest, EventFieldsKeepTheirOrderThroughServerAndClient) {
  a_.Listen(client_.get());
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  server_->ReportPavoRuntimeError(7, 1, 2, 300);
  ASSERT_TRUE(test::WaitUntil([&] { return a_.errors().size() == 1; }));
  RecordingPavoClient::RuntimeError e = a_.errors()[0];
  EXPECT_EQ(e.kind, 7u);
  EXPECT_EQ(e.first, 1u);
  EXPECT_EQ(e.second, 2u);
  EXPECT_EQ(e.third, 44u);  // the low 8 bits of 300
  // On the wire: kind, first, third, second.
  std::vector<uint8_t> raw = a_.raw().at(0);
  const OrvMsgPavoEvent* event = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(raw.data(), raw.size(), &event), kOrvErrNone);
  EXPECT_EQ(event->type(), kOrvPavoEventRuntimeError);
  const OrvMsgPavoRuntimeError* table = nullptr;
  ASSERT_EQ(OrvMsgVerifyNested(event->data(), &table), kOrvErrNone);
  const auto* t = reinterpret_cast<const flatbuffers::Table*>(table);
  const uint32_t want[] = {7, 1, 44, 2};
  for (int slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(t->GetField<uint32_t>(static_cast<flatbuffers::voffset_t>(4 + 2 * slot), 0), want[slot]) << slot;
  }

  // A proximity event arrives field by field; a proximity state of 0 is left out of the buffer.
  OrvPavoServer::OrvPavoProxEvent p{3, 2, 1, 120, 800, 0, 5, 2, 1.5f, 2.5f, 3.5f, 4.5f, 77, 88, 99.5f, 11.5f, 0.0f};
  server_->ReportPavoProxEvent(p);
  ASSERT_TRUE(test::WaitUntil([&] { return a_.prox().size() == 1; }));
  OrvPavoServer::OrvPavoProxEvent got = a_.prox()[0];
  EXPECT_EQ(std::memcmp(&got, &p, sizeof(p)), 0);
  raw = a_.raw().at(1);
  ASSERT_EQ(OrvMsgVerifyBuffer(raw.data(), raw.size(), &event), kOrvErrNone);
  const OrvMsgPavoProxEvent* prox = nullptr;
  ASSERT_EQ(OrvMsgVerifyNested(event->data(), &prox), kOrvErrNone);
  EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(prox)->CheckField(OrvMsgPavoProxEvent::VT_PROX_STATE));
  EXPECT_EQ(prox->prev_prox_state(), 5);
}

// The server does not answer a pavo request of an unknown type; the client's wait ends at its
// timeout.
TEST_F(PavoServerTest, AnUnknownRequestTypeGetsNoResponse) {
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  test::LogCapture log;
  OrvReqSyncCallback waiter;
  EXPECT_EQ(a_.SendPavoRequest(10, &waiter, nullptr), kOrvErrTimeout);
  EXPECT_EQ(log.Count("Unknown pavo request."), 1);
  EXPECT_EQ(log.Count("Error getting pavo response: 16."), 1);
}

TEST_F(PavoServerTest, CallsWithoutATransportSendNothing) {
  test::LogCapture log;
  int64_t peak = 123;
  EXPECT_EQ(a_.RequestPeakMipsState(&peak), kOrvErrNotAvailable);
  EXPECT_EQ(peak, 123);
  EXPECT_EQ(a_.InitializePavoServer(), kOrvErrNotAvailable);
  OrvVector<OrvPavoSensorUsageData, kOrvHeapMain> usage;
  EXPECT_EQ(a_.PollSensorUsage(&usage), kOrvErrNotAvailable);
  EXPECT_EQ(usage.size(), 0u);
  EXPECT_EQ(log.CountContaining("Failed sending pavo request"), 0);
  EXPECT_EQ(server_->stat().req_count, 0u);
}

TEST_F(PavoServerTest, QueriesReportWhatTheHooksRecorded) {
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  const uint64_t c = OrvGetCurrentTimeNs();
  compat::SetClockNs(static_cast<int64_t>(c));
  auto at = [c](uint64_t t) { compat::SetClockNs(static_cast<int64_t>(c + t)); };

  // The work queue reaching depth 3 and back; only the work queue gives enqueue times.
  const struct {
    bool enqueued;
    uint64_t t, enqueue_time;
  } steps[] = {{true, 10 * kS, 0},        {true, 11 * kS, 0},        {true, 12 * kS, 0},
               {false, 14 * kS, 10 * kS}, {false, 15 * kS, 11 * kS}, {false, 16 * kS, 12 * kS}};
  for (const auto& s : steps) {
    server_->LogWorkQueueState(s.enqueued, c + s.t, s.enqueue_time != 0 ? c + s.enqueue_time : 0);
    server_->LogEventQueueState(s.enqueued, c + s.t);
  }
  at(20 * kS);
  int64_t busy = 0, backlog = 0, excess = 0;
  int32_t max_depth = 0, field3 = -1, latency = 0;
  ASSERT_EQ(a_.RequestQueueState(kOrvPavoReqWorkQueue, &busy, &backlog, &excess, &max_depth, &field3, &latency),
            kOrvErrNone);
  EXPECT_EQ(busy, 6000);
  EXPECT_EQ(backlog, 4000);
  EXPECT_EQ(excess, 6000);
  EXPECT_EQ(max_depth, 3);
  EXPECT_EQ(field3, 0);
  EXPECT_EQ(latency, static_cast<int32_t>(4'000'000'000u));
  ASSERT_EQ(a_.RequestQueueState(kOrvPavoReqEventQueue, &busy, &backlog, &excess, &max_depth, &field3, &latency),
            kOrvErrNone);
  EXPECT_EQ(busy, 6000);
  EXPECT_EQ(latency, 0);
  ASSERT_EQ(a_.RequestQueueState(kOrvPavoReqMsgQueue, &busy, &backlog, &excess, &max_depth, &field3, &latency),
            kOrvErrNone);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(max_depth, 0);

  server_->LogPeakMipsState(true, c + 30 * kS);
  server_->LogPeakMipsState(false, c + 32 * kS);
  server_->LogPeakMipsState(true, c + 35 * kS);
  at(36 * kS);
  int64_t peak = 0;
  ASSERT_EQ(a_.RequestPeakMipsState(&peak), kOrvErrNone);
  EXPECT_EQ(peak, 3000);
  at(37 * kS);
  ASSERT_EQ(a_.RequestPeakMipsState(&peak), kOrvErrNone);
  EXPECT_EQ(peak, 1000);

  server_->LogIpcTx(true);
  server_->LogIpcTx(false);
  server_->LogIpcTx(false);
  int32_t tx = 0, failed = 0;
  ASSERT_EQ(a_.RequestIpcError(&tx, &failed), kOrvErrNone);
  EXPECT_EQ(tx, 3);
  EXPECT_EQ(failed, 2);
  ASSERT_EQ(a_.RequestIpcError(&tx, &failed), kOrvErrNone);
  EXPECT_EQ(tx, 0);
  EXPECT_EQ(failed, 0);

  // A poll starts the period at 40 s; the main heap goes 96 %, 50 %, 97 %.
  at(40 * kS);
  OrvVector<OrvPavoMemPressureData, kOrvHeapMain> mem;
  ASSERT_EQ(a_.PollMemPressure(&mem), kOrvErrNone);
  server_->LogHeapUsageChange(kOrvHeapMain, c + 41 * kS, 96, 100);
  server_->LogHeapUsageChange(kOrvHeapMain, c + 43 * kS, 50, 100);
  server_->LogHeapUsageChange(kOrvHeapMain, c + 44 * kS, 97, 100);
  server_->LogHeapUsageChange(kOrvHeapMain, c + 45 * kS, 10, 0);                   // total 0
  server_->LogHeapUsageChange(static_cast<OrvHeapEnum>(3), c + 45 * kS, 10, 100);  // another heap
  at(46 * kS);
  ASSERT_EQ(a_.PollMemPressure(&mem), kOrvErrNone);
  ASSERT_EQ(mem.size(), 8u);
  const uint32_t want_ms[8] = {4000, 0, 1000, 1000, 0, 0, 0, 6000};
  for (unsigned long i = 0; i < 8; ++i) {
    EXPECT_EQ(mem[i].memory(), i < 4 ? 2u : 1u) << i;
    EXPECT_EQ(mem[i].level(), i % 4 + 1) << i;
    EXPECT_EQ(mem[i].time_ms(), want_ms[i]) << i;
    EXPECT_EQ(mem[i].total_ms(), 6000u) << i;
    EXPECT_EQ(mem[i].peak_percent(), i < 4 ? 97u : 0u) << i;
  }

  // No usage records: a response without payload, a failed poll.
  OrvVector<OrvPavoSensorUsageData, kOrvHeapMain> usage;
  {
    test::LogCapture log;
    EXPECT_EQ(a_.PollSensorUsage(&usage), kOrvErrMsg);
    EXPECT_EQ(usage.size(), 0u);
    EXPECT_EQ(log.Count("No ORV message data."), 1);
    EXPECT_EQ(log.Count("Failed to get ORV pavo response message with error 5."), 1);
    EXPECT_EQ(log.Count("Failed to poll Pavo sensor usage, err = 5"), 1);
  }
  // Records by (type, id, kind); kind 5 also moves the monitor's proximity monitoring.
  server_->LogSensorEnable(3, 1, 2, true);
  server_->LogSensorSampleGenerated(3, 1, 2);
  server_->LogSensorSampleGenerated(3, 1, 2);
  server_->LogSensorEnable(3, 2, 2, true);
  server_->LogSensorEnable(3, 0, 7, true);
  server_->LogSensorEnable(3, 0, OrvPavoServer::kMonitorClientKind, true);
  at(48 * kS);
  server_->LogSensorEnable(3, 0, OrvPavoServer::kMonitorClientKind, false);
  server_->LogSensorEnable(3, 2, 2, false);
  at(49 * kS);
  ASSERT_EQ(a_.PollSensorUsage(&usage), kOrvErrNone);
  const struct {
    uint32_t type, id, kind, period_ms, enabled_ms, enables, samples;
  } want[] = {{3, 1, 2, 3000, 3000, 1, 2},
              {3, 2, 2, 3000, 2000, 1, 0},
              {3, 0, 0, 3000, 3000, 1, 0},
              {3, 0, 5, 3000, 2000, 1, 0}};
  ASSERT_EQ(usage.size(), 4u);
  for (unsigned long i = 0; i < 4; ++i) {
    EXPECT_EQ(usage[i].sensor_type(), want[i].type) << i;
    EXPECT_EQ(usage[i].sensor_id(), want[i].id) << i;
    EXPECT_EQ(usage[i].client_kind(), want[i].kind == 5 ? 0u : want[i].kind) << i;
    EXPECT_EQ(usage[i].period_ms(), want[i].period_ms) << i;
    EXPECT_EQ(usage[i].enabled_ms(), want[i].enabled_ms) << i;
    EXPECT_EQ(usage[i].enable_count(), want[i].enables) << i;
    EXPECT_EQ(usage[i].sample_count(), want[i].samples) << i;
  }

  OrvVector<OrvPavoGatingContextData, kOrvHeapMain> gating;
  ASSERT_EQ(a_.PollGatingContext(&gating), kOrvErrNone);
  ASSERT_EQ(gating.size(), 2u);
  EXPECT_EQ(gating[0].context(), 2u);
  EXPECT_EQ(gating[1].context(), 1u);
  // Whatever the monitor started with, proximity monitoring stopped at 48 s, and its running
  // period restarted at the last report.
  ASSERT_EQ(a_.PollGatingContext(&gating), kOrvErrNone);
  EXPECT_EQ(gating[0].monitored_ms(), 0u);
}

// Out of memory at any allocation of a poll: either the whole list comes back, or an error and
// no list at all, never a shortened list reported as whole.
TEST_F(PavoServerTest, APollOutOfMemoryGivesAnErrorAndNoRecords) {
  ASSERT_EQ(a_.Init(client_.get()), kOrvErrNone);
  OrvVector<OrvPavoMemPressureData, kOrvHeapMain> first;
  ASSERT_EQ(a_.PollMemPressure(&first), kOrvErrNone);
  const unsigned long whole = first.size();
  ASSERT_GT(whole, 1u);
  bool failed_some = false;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    // A fresh vector each time, so that the poll has to grow it.
    OrvVector<OrvPavoMemPressureData, kOrvHeapMain> mem;
    compat::FailAllocAfter(n);
    const OrvErr err = a_.PollMemPressure(&mem);
    const bool injected = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    if (!injected) {
      EXPECT_EQ(err, kOrvErrNone);
      break;
    }
    if (err == kOrvErrNone) {
      EXPECT_EQ(mem.size(), whole);
    } else {
      failed_some = true;
      EXPECT_EQ(mem.size(), 0u);
    }
    ASSERT_LT(n, 1000);
  }
  EXPECT_TRUE(failed_some);
}

}  // namespace
}  // namespace orv
