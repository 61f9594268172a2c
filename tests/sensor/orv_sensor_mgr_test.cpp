#include "sensor/orv_sensor_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/orv_startup_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

using test::OrvFakeFifoSensor;
using test::OrvFakePollingSensor;

class SensorMgrTest : public test::SensorTest {
 protected:
  std::vector<int32_t> SensorList() {
    OrvResp resp;
    EXPECT_EQ(Send(OrvSensorMgr::inst_->server_->handle(), kOrvReqTypeSensorList, &resp), kOrvErrNone);
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeSensorList);
    const OrvMsgSensorListResp* msg = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    std::vector<int32_t> handles;
    if (msg != nullptr && msg->handle_list() != nullptr) {
      handles.assign(msg->handle_list()->begin(), msg->handle_list()->end());
    }
    return handles;
  }
  bool ListStatus() {
    OrvResp resp;
    EXPECT_EQ(Send(OrvSensorMgr::inst_->server_->handle(), kOrvReqTypeGetSensorListStatus, &resp), kOrvErrNone);
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeGetSensorListStatus);
    const OrvMsgGetSensorListStatusResp* msg = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    return msg != nullptr && msg->is_initialized();
  }
};

std::string Text(const flatbuffers::Vector<int8_t>* v) {
  if (v == nullptr || v->size() == 0 || v->Get(v->size() - 1) != 0) return "<not a text>";
  return std::string(reinterpret_cast<const char*>(v->data()));
}

TEST_F(SensorMgrTest, ListsSensorsNewestFirstAndAnswersTheirInformation) {
  LoadScript(
      "+/dev/a\nname=accel one\n+/dev/b\nname=gyro two\nhidden=1\n+/dev/c\n+/sensor_config\nmin_min_delay_ns=4000000\n"
      "+/\nloaded=1\n");
  EXPECT_TRUE(SensorList().empty());
  auto a =
      AddFake("/dev/a", refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(), refcount::kAdoptRef));
  auto b = AddFake("/dev/b", refcount::reffed_ptr<OrvFakeFifoSensor>(new OrvFakeFifoSensor(), refcount::kAdoptRef));
  auto c = AddFake<OrvFakePollingSensor>(
      nullptr, refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(1, 5), refcount::kAdoptRef));
  std::vector<int32_t> expected = {static_cast<int32_t>(c->handle()), static_cast<int32_t>(b->handle()),
                                   static_cast<int32_t>(a->handle())};
  EXPECT_EQ(SensorList(), expected);

  struct Case {
    OrvSensor* sensor;
    std::string name, vendor, path;
    uint32_t type;
    uint64_t min_delay, own_min_delay;
    bool hidden;
    uint32_t fifo_entries;
  } const cases[] = {
      {a.get(), "accel one", "orv test", "/dev/a", 1, 4'000'000, 1'000'000, false, 3000},
      {b.get(), "gyro two", "Unknown", "/dev/b", 2, 4'000'000, 0, true, 600},
      {c.get(), "fake polling", "orv test", "", 5, 4'000'000, 1'000'000, false, 300},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    OrvResp resp;
    ASSERT_EQ(Send(t.sensor->handle(), kOrvReqTypeSensorInfo, &resp), kOrvErrNone);
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeSensorInfo);
    const OrvMsgSensorInfoResp* info = nullptr;
    ASSERT_EQ(OrvRespGetMsg(&resp, &info), kOrvErrNone);
    EXPECT_EQ(Text(info->name()), t.name);
    EXPECT_EQ(info->sensor_type(), t.type);
    EXPECT_FLOAT_EQ(info->max_range(), t.sensor->max_range());
    EXPECT_EQ(info->min_delay_ns(), t.min_delay);
    // The entries its sample FIFO holds (while idle: those it gets when it starts).
    EXPECT_EQ(info->fifo_max_event_count(), t.fifo_entries);
    EXPECT_EQ(info->fifo_reserved_event_count(), t.fifo_entries);
    EXPECT_EQ(info->max_delay_ns(), static_cast<uint64_t>(INT64_MAX));
    EXPECT_EQ(Text(info->vendor()), t.vendor);
    EXPECT_FALSE(info->src_supported());
    EXPECT_FLOAT_EQ(info->resolution(), t.sensor->resolution());
    EXPECT_EQ(Text(info->registry_path()), t.path);
    EXPECT_EQ(info->sensor_value(), 0u);
    EXPECT_EQ(info->unbounded_min_delay_ns(), t.own_min_delay);
    EXPECT_EQ(info->hidden(), t.hidden);
  }

  EXPECT_EQ(test::StatRowCount("sensor_stat"), 3);
  EXPECT_EQ(test::StatRowCount("sample_latency_stat"), 3);
  EXPECT_TRUE(test::StatHasRow("sensor_stat", "gyro two"));
  EXPECT_TRUE(test::StatHasRow("sample_latency_stat", "gyro two"));
  b->Deinit();
  expected = {static_cast<int32_t>(c->handle()), static_cast<int32_t>(a->handle())};
  EXPECT_EQ(SensorList(), expected);
  EXPECT_EQ(test::StatRowCount("sensor_stat"), 2);
  EXPECT_EQ(test::StatRowCount("sample_latency_stat"), 2);
  EXPECT_FALSE(test::StatHasRow("sensor_stat", "gyro two"));
  EXPECT_FALSE(test::StatHasRow("sample_latency_stat", "gyro two"));
  OrvResp resp;
  EXPECT_EQ(Send(b->handle(), kOrvReqTypeSensorInfo, &resp), kOrvErrNotFound);
  a->Deinit();
  c->Deinit();
}

TEST_F(SensorMgrTest, ListStatusFollowsOrvReady) {
  EXPECT_FALSE(ListStatus());
  LoadScript("+/\nloaded=1\n");
  ASSERT_TRUE(test::WaitUntil([] { return OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady)->IsMet(); }));
  EXPECT_TRUE(ListStatus());
  // Other types go to the server base: echo answers.
  OrvFbb<OrvMsgEchoReqBuilder> payload;
  auto data = payload.Fbb().CreateVector(std::vector<uint8_t>{1, 2, 3});
  payload.Table()->add_data(data);
  OrvResp resp;
  EXPECT_EQ(Send(OrvSensorMgr::inst_->server_->handle(), kOrvReqTypeEcho, &resp, &payload), kOrvErrNone);
}

TEST_F(SensorMgrTest, FindsSensorsByTypeHandleAndNode) {
  LoadScript("+/dev/x\n+/dev/y\n");
  auto x =
      AddFake("/dev/x", refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(), refcount::kAdoptRef));
  auto y =
      AddFake("/dev/y", refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(), refcount::kAdoptRef));
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  // Same type and priority: the newest wins.
  EXPECT_EQ(mgr->GetSensorServerHandle(1, 0), y->handle());
  EXPECT_EQ(mgr->GetSensorServerHandle(1, 1), 0u);
  refcount::reffed_ptr<OrvSensor> found;
  EXPECT_EQ(mgr->FindSensor(x->handle(), &found), kOrvErrNone);
  EXPECT_EQ(found.get(), x.get());
  EXPECT_EQ(mgr->FindSensor(Node("/dev/y").get(), &found), kOrvErrNone);
  EXPECT_EQ(found.get(), y.get());
  EXPECT_EQ(mgr->FindSensor(12345u, &found), kOrvErrNotFound);
  EXPECT_EQ(mgr->FindSensor(Node("/dev").get(), &found), kOrvErrNotFound);
  x->Deinit();
  EXPECT_EQ(mgr->FindSensor(Node("/dev/x").get(), &found), kOrvErrNotFound);
  y->Deinit();
}

// Every add and remove is announced, also the removal of a sensor that was never added.
TEST_F(SensorMgrTest, AnnouncesListChanges) {
  std::atomic<int> changes{0};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(OrvSensorMgr::inst_->sensor_list_changed_event_type_->AddListener(
                [](void* ctx, OrvEvent*) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &changes, &listener),
            kOrvErrNone);
  auto s = AddFake<OrvFakePollingSensor>(
      nullptr, refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(), refcount::kAdoptRef));
  EXPECT_EQ(changes.load(), 1);
  s->Deinit();
  EXPECT_EQ(changes.load(), 2);
  refcount::reffed_ptr<OrvFakePollingSensor> never(new OrvFakePollingSensor(), refcount::kAdoptRef);
  OrvSensorMgr::inst_->RemoveSensor(never.get());
  EXPECT_EQ(changes.load(), 3);
  OrvSensorMgr::inst_->sensor_list_changed_event_type_->RemoveListener(listener);
}

// A sensor whose statistics row cannot be added is neither a server nor listed.
TEST_F(SensorMgrTest, AFailedAddLeavesNothingBehind) {
  refcount::reffed_ptr<OrvFakePollingSensor> s(new OrvFakePollingSensor(), refcount::kAdoptRef);
  ASSERT_EQ(s->Init(nullptr), kOrvErrNone);
  long failures = test::SweepAllocFailures([&] { return OrvSensorMgr::inst_->AddSensor(s.get()); },
                                           [&](long, OrvErr err, const test::LogCapture&) {
                                             EXPECT_NE(err, kOrvErrNone);
                                             EXPECT_EQ(test::StatRowCount("sensor_stat"), 0);
                                             EXPECT_EQ(test::StatRowCount("sample_latency_stat"), 0);
                                             EXPECT_TRUE(SensorList().empty());
                                             refcount::reffed_ptr<OrvServer> server;
                                             EXPECT_EQ(OrvServerMgr::FindServer(s->handle(), &server), kOrvErrNotFound);
                                           });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(SensorList().size(), 1u);
  s->Deinit();
}

// A sensor whose totals the test sets, as arbitration would.
class RatedSensor : public OrvFakePollingSensor {
 public:
  void Set(uint32_t mode, int64_t period_ns, uint32_t activity, uint32_t wakeup, uint32_t non_wakeup) {
    reporting_mode_ = mode;
    period_ns_ = period_ns;
    sensor_stat_.period_ns = period_ns;
    sensor_stat_.activity_rate_hz = activity;
    sensor_stat_.mm_wu_activty_hz = wakeup;
    sensor_stat_.mm_nwu_activty_hz = non_wakeup;
  }
};

TEST_F(SensorMgrTest, SamplingTotalsSumTheSensorsAndAnnounceRealChanges) {
  std::atomic<int> changes{0};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(OrvSensorMgr::inst_->sampling_config_changed_event_type_->AddListener(
                [](void* ctx, OrvEvent*) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &changes, &listener),
            kOrvErrNone);
  refcount::reffed_ptr<RatedSensor> s[4];
  for (auto& p : s) {
    p = AddFake<RatedSensor>(nullptr, refcount::reffed_ptr<RatedSensor>(new RatedSensor(), refcount::kAdoptRef));
  }
  struct Step {
    int sensor;
    uint32_t mode;
    int64_t period;
    uint32_t activity, wakeup, non_wakeup;
    const char* tot_rate;
    const char* on_change;
    const char* one_shot;
    const char* activity_total;
    const char* wakeup_total;
    bool announced;
  } const steps[] = {
      {0, kOrvSensorReportingModeContinuous, 2'500'000, 400, 10, 0, "400", "0", "0", "400", "10", true},
      {1, kOrvSensorReportingModeContinuous, 1, 1, 1, 1, "401", "0", "0", "401", "11", true},
      // Only a delivery rate changes: the row follows, no announcement.
      {1, kOrvSensorReportingModeContinuous, 1, 1, 5, 1, "401", "0", "0", "401", "15", false},
      {2, kOrvSensorReportingModeOnChange, 0, 0, 0, 0, "401", "1", "0", "401", "15", true},
      {3, kOrvSensorReportingModeOneShot, 1, 0, 0, 0, "401", "1", "1", "401", "15", true},
      {0, kOrvSensorReportingModeIdle, 0, 0, 0, 0, "1", "1", "1", "1", "5", true},
  };
  int announced = 0;
  for (const Step& t : steps) {
    SCOPED_TRACE(testing::Message() << "sensor " << t.sensor << " mode " << t.mode);
    s[t.sensor]->Set(t.mode, t.period, t.activity, t.wakeup, t.non_wakeup);
    OrvSensorMgr::inst_->UpdateSamplingInfo();
    announced += t.announced ? 1 : 0;
    EXPECT_EQ(changes.load(), announced);
    EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "tot_rate"), t.tot_rate);
    EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "on_change_count"), t.on_change);
    EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "one_shot_count"), t.one_shot);
    EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "tot_activity_rate"), t.activity_total);
    EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "mm_wakeup_rate"), t.wakeup_total);
  }
  OrvSensorMgr::inst_->sampling_config_changed_event_type_->RemoveListener(listener);
  for (auto& p : s) p->Deinit();
}

// Each sensor arbitrates on its own worker while another sensor's arbitration walks the whole
// list for the totals: the walk must read what the others are writing without a race (tsan).
TEST_F(SensorMgrTest, TotalsAreSummedWhileAnotherSensorArbitrates) {
  auto s = AddFake<OrvFakePollingSensor>(
      nullptr, refcount::reffed_ptr<OrvFakePollingSensor>(new OrvFakePollingSensor(), refcount::kAdoptRef));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      EXPECT_EQ(s->UpdateSampling(), kOrvErrNone);
    }
  });
  for (int i = 0; i < 2000; i++) {
    OrvSensorMgr::inst_->UpdateSamplingInfo();
  }
  done = true;
  worker.join();
  EXPECT_EQ(test::ReadValue("sensor_mgr_stat", 0, "tot_rate"), "0");
  s->Deinit();
}

TEST_F(SensorMgrTest, SampleEventBatchesHoldUpTo21Samples) {
  OrvSampleEventBatch* batch = nullptr;
  ASSERT_EQ(OrvSensorMgr::inst_->SampleEventBatchAlloc(21, &batch), kOrvErrNone);
  OrvSensorMgr::inst_->SampleEventBatchFree(batch);
  test::LogCapture log;
  EXPECT_EQ(OrvSensorMgr::inst_->SampleEventBatchAlloc(22, &batch), kOrvErrTooBig);
  EXPECT_EQ(log.Count("Sample event batch size 22 too big."), 1);
}

TEST_F(SensorMgrTest, MinMinDelayFollowsTheRegistryLive) {
  struct Case {
    const char* script;
    int64_t expected;
  } const cases[] = {
      {"", 2'500'000},
      {"+/sensor_config\nmin_min_delay_ns=1000000\n", 1'000'000},
      {"+/sensor_config\nmin_min_delay_ns=fast\n", 2'500'000},
      {"+/sensor_config\nmin_min_delay_ns=0x100\n", 256},
      {"+/sensor_config\nmin_min_delay_ns=4294967296\n", 2'500'000},
      {"+/sensor_config\nmin_min_delay_ns=-5\n", -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    LoadScript(c.script);
    EXPECT_EQ(OrvSensorMgr::inst_->GetMinMinDelayNs(), c.expected);
  }
}

}  // namespace
}  // namespace orv
