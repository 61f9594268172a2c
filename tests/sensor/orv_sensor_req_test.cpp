#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "msg/orv_loopback_transport.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_event_log.h"
#include "services/orv_debug_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

using test::OrvFakePollingSensor;

constexpr int64_t kMs = 1'000'000;

// A polling sensor whose hardware start can be made to fail, and whose configuration the test
// reads on the request worker.
class StartFailingSensor : public OrvFakePollingSensor {
 public:
  OrvErr StartSampling() override {
    if (fail_start_.load()) {
      starts_++;
      return kOrvErrIo;
    }
    return OrvFakePollingSensor::StartSampling();
  }
  std::atomic<bool> fail_start_{false};
};

struct Start {
  uint32_t mode = kOrvSensorReportingModeContinuous;
  int64_t period_ns = 10 * kMs;
  int64_t latency_ns = 0;
  bool passive = false;
  uint32_t sampling_id = 0;
  bool unrestricted = true;
  bool enable_src = false;
};

class SensorReqTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    sensor_ = AddFake<StartFailingSensor>(
        nullptr, refcount::reffed_ptr<StartFailingSensor>(new StartFailingSensor(), refcount::kAdoptRef));
  }
  void TearDown() override {
    sensor_->Deinit();
    sensor_ = nullptr;
    test::SensorTest::TearDown();
  }

  OrvErr StartSampling(const Start& s, uint32_t* id) { return StartSamplingOn(client_.get(), s, id); }
  // The same from another client (for the sensor `sensor`, this test's when null).
  OrvErr StartSamplingOn(OrvTransportClient* client, const Start& s, uint32_t* id, uint32_t channel = 0,
                         OrvSensor* sensor = nullptr) {
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    OrvMsgStartSamplingReqBuilder* msg = payload.Table();
    msg->add_reporting_mode(s.mode);
    msg->add_period_ns(static_cast<uint64_t>(s.period_ns));
    msg->add_max_latency_ns(static_cast<uint64_t>(s.latency_ns));
    msg->add_passive(s.passive);
    msg->add_sampling_id(s.sampling_id);
    msg->add_unrestricted_period(s.unrestricted);
    msg->add_enable_src(s.enable_src);
    msg->add_channel_handle(channel);
    OrvResp resp;
    OrvErr err = SendOn(client, (sensor != nullptr ? sensor : sensor_.get())->handle(), kOrvReqTypeStartSampling,
                        &resp, &payload);
    if (err != kOrvErrNone) return err;
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeStartSampling);
    const OrvMsgStartSamplingResp* r = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &r), kOrvErrNone);
    *id = r != nullptr ? r->sampling_id() : 0;
    return kOrvErrNone;
  }
  OrvErr StopSampling(uint32_t id, OrvTransportClient* client = nullptr) {
    OrvFbb<OrvMsgStopSamplingReqBuilder> payload;
    payload.Table()->add_sampling_id(id);
    OrvResp resp;
    return SendOn(client != nullptr ? client : client_.get(), sensor_->handle(), kOrvReqTypeStopSampling, &resp,
                  &payload);
  }
  OrvErr Reconfig(uint32_t id, int64_t period_ns, int64_t latency_ns, OrvTransportClient* client = nullptr) {
    OrvFbb<OrvMsgReconfigSamplingReqBuilder> payload;
    payload.Table()->add_sampling_id(id);
    payload.Table()->add_period_ns(static_cast<uint64_t>(period_ns));
    payload.Table()->add_max_latency_ns(static_cast<uint64_t>(latency_ns));
    OrvResp resp;
    return SendOn(client != nullptr ? client : client_.get(), sensor_->handle(), kOrvReqTypeReconfigSampling, &resp,
                  &payload);
  }
  // The reporters the sensor lists, on its request worker.
  static int ReporterCount(OrvSensor* sensor) {
    int n = -1;
    EXPECT_TRUE(test::RunOnWorker(sensor->request_worker().get(), [&] { n = sensor->ReporterCount(); }));
    return n;
  }
  static refcount::reffed_ptr<OrvTransportClient> NewClient() {
    refcount::reffed_ptr<OrvTransportClient> client;
    EXPECT_EQ(OrvLoopbackTransportClient::Create(&client, kOrvHeapMain), kOrvErrNone);
    EXPECT_EQ(client->Connect(), kOrvErrNone);
    return client;
  }
  // The configuration as the request worker sees it.
  struct Config {
    int64_t period, latency;
    bool enabled;
    uint32_t mode;
  };
  Config ConfigNow() {
    Config c{};
    EXPECT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] {
      c = {sensor_->period_ns(), sensor_->latency_ns(), sensor_->enabled(), sensor_->reporting_mode()};
    }));
    return c;
  }

  refcount::reffed_ptr<StartFailingSensor> sensor_;
};

TEST_F(SensorReqTest, StartReconfigureAndStopDriveTheHardwareOnlyOnChanges) {
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_EQ(StartSampling({}, &a), kOrvErrNone);
  EXPECT_NE(a, 0u);
  Config c = ConfigNow();
  EXPECT_EQ(c.period, 10 * kMs);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.mode, kOrvSensorReportingModeContinuous);
  EXPECT_EQ(sensor_->starts_.load(), 1);

  // A passive client at 5 ms speeds the sensor up; a second identical arbitration restarts nothing.
  ASSERT_EQ(StartSampling({.period_ns = 5 * kMs, .passive = true}, &b), kOrvErrNone);
  EXPECT_NE(b, a);
  EXPECT_EQ(ConfigNow().period, 5 * kMs);
  EXPECT_EQ(sensor_->starts_.load(), 2);
  ASSERT_TRUE(
      test::RunOnWorker(sensor_->request_worker().get(), [&] { EXPECT_EQ(sensor_->UpdateSampling(), kOrvErrNone); }));
  EXPECT_EQ(sensor_->starts_.load(), 2);

  // A start naming an existing sampling id changes that reporter and answers the same id.
  uint32_t again = 0;
  ASSERT_EQ(StartSampling({.period_ns = 20 * kMs, .latency_ns = 200 * kMs, .sampling_id = a}, &again), kOrvErrNone);
  EXPECT_EQ(again, a);
  c = ConfigNow();
  EXPECT_EQ(c.period, 5 * kMs);
  EXPECT_EQ(c.latency, 0);  // the passive 5 ms client's max(period, latency) is 5 ms, not above the period

  ASSERT_EQ(Reconfig(a, 40 * kMs, 0), kOrvErrNone);
  EXPECT_EQ(Reconfig(12345, 40 * kMs, 0), kOrvErrNotFound);
  EXPECT_EQ(StopSampling(12345), kOrvErrNotFound);
  // The active client leaves: only the passive one remains, and the sensor stops.
  ASSERT_EQ(StopSampling(a), kOrvErrNone);
  c = ConfigNow();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.period, 0);
  EXPECT_EQ(c.mode, kOrvSensorReportingModeIdle);
  ASSERT_EQ(StopSampling(b), kOrvErrNone);
  // A reporter's last reference goes after the work queued for it on both workers.
  EXPECT_TRUE(test::WaitUntil([] { return test::StatRowCount("sampling_config") == 0; }));
}

// Continuous clients are held to the platform floor ("/sensor_config" "min_min_delay_ns", 2.5 ms
// by default) unless they ask for an unrestricted period; an on-change client keeps its period at
// start, and a reconfiguration raises it whatever the mode.
TEST_F(SensorReqTest, PeriodsAreHeldToThePlatformFloor) {
  struct Case {
    const char* script;
    Start start;
    int64_t period;
  } const cases[] = {
      {"", {.period_ns = 1 * kMs, .unrestricted = false}, 2'500'000},
      {"", {.period_ns = 1 * kMs, .unrestricted = true}, 1 * kMs},
      {"+/sensor_config\nmin_min_delay_ns=4000000\n", {.period_ns = 1 * kMs, .unrestricted = false}, 4 * kMs},
      {"", {.mode = kOrvSensorReportingModeOnChange, .period_ns = 1 * kMs, .unrestricted = false}, 1 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    LoadScript(c.script);
    uint32_t id = 0;
    ASSERT_EQ(StartSampling(c.start, &id), kOrvErrNone);
    EXPECT_EQ(ConfigNow().period, c.period);
    if (c.start.mode == kOrvSensorReportingModeOnChange) {
      // The floor set by the case before still holds.
      ASSERT_EQ(Reconfig(id, 1 * kMs, 0), kOrvErrNone);
      EXPECT_EQ(ConfigNow().period, 4 * kMs);
    }
    ASSERT_EQ(StopSampling(id), kOrvErrNone);
  }
}

TEST_F(SensorReqTest, AStopWithoutIdIsNotFound) {
  OrvFbb<OrvMsgStopSamplingReqBuilder> payload;
  payload.Table();
  OrvResp resp;
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeStopSampling, &resp, &payload), kOrvErrNotFound);
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeStopSampling, &resp), kOrvErrMsg);
}

// A reporter's row shows its configuration; its removal removes the row.
TEST_F(SensorReqTest, EachReporterHasASamplingConfigRow) {
  uint32_t id = 0;
  ASSERT_EQ(StartSampling({.period_ns = 20 * kMs, .latency_ns = 100 * kMs}, &id), kOrvErrNone);
  ASSERT_EQ(test::StatRowCount("sampling_config"), 1);
  EXPECT_EQ(test::ReadValue("sampling_config", 0, "sensor_name"), "fake polling");
  EXPECT_EQ(test::ReadValue("sampling_config", 0, "id"), std::to_string(id));
  EXPECT_EQ(test::ReadValue("sampling_config", 0, "period_ns"), std::to_string(20 * kMs));
  EXPECT_EQ(test::ReadValue("sampling_config", 0, "max_latency_ns"), std::to_string(100 * kMs));
  ASSERT_EQ(StopSampling(id), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return test::StatRowCount("sampling_config") == 0; }));
}

// A failed hardware start is not taken for an applied configuration: the next identical
// arbitration applies it again.
TEST_F(SensorReqTest, AFailedApplyIsRetriedByTheNextArbitration) {
  uint32_t id = 0;
  ASSERT_EQ(StartSampling({}, &id), kOrvErrNone);
  sensor_->fail_start_ = true;
  EXPECT_EQ(Reconfig(id, 20 * kMs, 0), kOrvErrIo);
  int starts = sensor_->starts_.load();
  EXPECT_EQ(Reconfig(id, 20 * kMs, 0), kOrvErrIo);
  EXPECT_EQ(sensor_->starts_.load(), starts + 1);
  sensor_->fail_start_ = false;
  EXPECT_EQ(Reconfig(id, 20 * kMs, 0), kOrvErrNone);
  EXPECT_EQ(sensor_->starts_.load(), starts + 2);
  EXPECT_EQ(ConfigNow().period, 20 * kMs);
  // A start that cannot be applied takes its reporter away again.
  sensor_->fail_start_ = true;
  uint32_t other = 0;
  EXPECT_EQ(StartSampling({.period_ns = 5 * kMs}, &other), kOrvErrIo);
  EXPECT_TRUE(test::WaitUntil([] { return test::StatRowCount("sampling_config") == 1; }));
  sensor_->fail_start_ = false;
  ASSERT_EQ(StopSampling(id), kOrvErrNone);
}

TEST_F(SensorReqTest, StartAndStopAreRecordedInTheSensorEventLog) {
  ASSERT_NE(OrvDebugMgr::debug_table_, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(StartSampling({.period_ns = 20 * kMs}, &id), kOrvErrNone);
  ASSERT_EQ(Reconfig(id, 40 * kMs, 80 * kMs), kOrvErrNone);
  ASSERT_EQ(StopSampling(id), kOrvErrNone);
  OrvDebugTable* table = OrvDebugMgr::debug_table_;
  std::vector<unsigned char> bytes;
  {
    OrvLockGuard lock(table->mutex_);
    bytes.resize(table->event_log_->size());
    ASSERT_EQ(table->event_log_->PeekAt(bytes.size(), 0, bytes.data()), kOrvErrNone);
  }
  ASSERT_EQ(bytes.size(), 24u + 24u + 16u);
  OrvDebugConfigSamplingEvent start;
  std::memcpy(&start, bytes.data(), sizeof(start));
  EXPECT_EQ(start.type, 1);
  EXPECT_EQ(start.second, 2);
  EXPECT_EQ(start.sensor_type, 1u);
  EXPECT_EQ(start.sampling_id, id);
  EXPECT_EQ(start.period_us, 20000u);
  EXPECT_EQ(start.latency_us, 0u);
  OrvDebugConfigSamplingEvent reconfig;
  std::memcpy(&reconfig, bytes.data() + 24, sizeof(reconfig));
  EXPECT_EQ(reconfig.period_us, 40000u);
  EXPECT_EQ(reconfig.latency_us, 80000u);
  OrvDebugStopSamplingEvent stop;
  std::memcpy(&stop, bytes.data() + 48, sizeof(stop));
  EXPECT_EQ(stop.type, 2);
  EXPECT_EQ(stop.second, 1);
  EXPECT_EQ(stop.sampling_id, id);
}

TEST_F(SensorReqTest, FlushIsAnsweredOnceTheFifoHasDelivered) {
  OrvResp resp;
  // Off: answered at once.
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp), kOrvErrNone);
  uint32_t id = 0;
  ASSERT_EQ(StartSampling({.period_ns = 2 * kMs, .latency_ns = 500 * kMs}, &id), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->reads_.load() >= 3; }));
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp), kOrvErrNone);
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp), kOrvErrNone);
  ASSERT_EQ(StopSampling(id), kOrvErrNone);
}

class TransformReqTest : public SensorReqTest {
 protected:
  OrvErr SetTransform(uint32_t level, uint32_t dim, std::vector<float> matrix, std::vector<float> offset,
                      bool with_vectors = true) {
    OrvFbb<OrvMsgSetSampleTransformReqBuilder> payload;
    auto m = payload.Fbb().CreateVector(matrix);
    auto o = payload.Fbb().CreateVector(offset);
    OrvMsgSetSampleTransformReqBuilder* msg = payload.Table();
    msg->add_level(level);
    msg->add_dimension(dim);
    if (with_vectors) {
      msg->add_matrix(m);
      msg->add_offset(o);
    }
    msg->add_accuracy(2);
    OrvResp resp;
    return Send(sensor_->handle(), kOrvReqTypeSetSampleTransform, &resp, &payload);
  }
  OrvErr GetTransform(uint32_t level, OrvResp* resp, const OrvMsgGetSampleTransformResp** out) {
    OrvFbb<OrvMsgGetSampleTransformReqBuilder> payload;
    payload.Table()->add_level(level);
    OrvErr err = Send(sensor_->handle(), kOrvReqTypeGetSampleTransform, resp, &payload);
    if (err == kOrvErrNone) {
      EXPECT_EQ(resp->Header()->resp_type(), kOrvReqTypeGetSampleTransform);
      EXPECT_EQ(OrvRespGetMsg(resp, out), kOrvErrNone);
    }
    return err;
  }
};

TEST_F(TransformReqTest, SetGetAndClear) {
  const std::vector<float> m = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(SetTransform(1, 3, m, {0.5f, 1, 2}), kOrvErrNone);
  OrvResp resp;
  const OrvMsgGetSampleTransformResp* t = nullptr;
  ASSERT_EQ(GetTransform(1, &resp, &t), kOrvErrNone);
  EXPECT_EQ(t->level(), 1u);
  EXPECT_EQ(t->dimension(), 3u);
  ASSERT_NE(t->matrix(), nullptr);
  EXPECT_EQ(std::vector<float>(t->matrix()->begin(), t->matrix()->end()), m);
  EXPECT_EQ(t->offset()->Get(0), 0.5f);
  EXPECT_EQ(t->accuracy(), 2u);

  // A level never set answers its level and accuracy only.
  OrvResp resp2;
  ASSERT_EQ(GetTransform(2, &resp2, &t), kOrvErrNone);
  EXPECT_EQ(t->level(), 2u);
  EXPECT_EQ(t->dimension(), 0u);
  EXPECT_EQ(t->matrix(), nullptr);
  EXPECT_EQ(t->offset(), nullptr);
  OrvResp resp3;
  EXPECT_EQ(GetTransform(3, &resp3, &t), kOrvErrOutOfRange);

  OrvFbb<OrvMsgSetSampleTransformReqBuilder> clear;
  clear.Table()->add_level(1);
  OrvResp resp4;
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeClrSampleTransform, &resp4, &clear), kOrvErrNone);
  OrvResp resp5;
  ASSERT_EQ(GetTransform(1, &resp5, &t), kOrvErrNone);
  EXPECT_EQ(t->dimension(), 0u);
}

TEST_F(TransformReqTest, SetTransformChecksItsVectors) {
  std::atomic<int> events{0};
  std::atomic<int> last_dim{-1};
  struct Ctx {
    std::atomic<int>* events;
    std::atomic<int>* dim;
  } ctx{&events, &last_dim};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(sensor_->transform_config_event_type()->AddListener(
                [](void* c, OrvEvent* e) {
                  auto* x = static_cast<Ctx*>(c);
                  x->dim->store(static_cast<OrvSensorTransformConfigEvent*>(e)->dim());
                  x->events->fetch_add(1);
                },
                &ctx, &listener),
            kOrvErrNone);
  struct Case {
    const char* what;
    uint32_t dim;
    size_t matrix, offset;
    bool vectors;
    OrvErr err;
    int events;
  } const cases[] = {
      {"dimension 3", 3, 9, 3, true, kOrvErrNone, 1},
      {"eight matrix values", 3, 8, 3, true, kOrvErrInvalidData, 0},
      {"two offsets", 3, 9, 2, true, kOrvErrInvalidData, 0},
      {"no vectors", 3, 9, 3, false, kOrvErrInvalidData, 0},
      {"dimension 0 with empty vectors", 0, 0, 0, true, kOrvErrNone, 1},
      // Nothing can be installed above dimension 3: no event, and no copy into a transform
      // without storage.
      {"dimension 4", 4, 16, 4, true, kOrvErrNone, 0},
      // 65536 x 65536 wraps to 0 in 32 bits.
      {"a dimension whose square wraps", 65536, 0, 0, true, kOrvErrInvalidData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int before = events.load();
    EXPECT_EQ(SetTransform(0, c.dim, std::vector<float>(c.matrix, 1.0f), std::vector<float>(c.offset, 0.0f), c.vectors),
              c.err);
    EXPECT_EQ(events.load() - before, c.events);
  }
  sensor_->transform_config_event_type()->RemoveListener(listener);
}

// A value that is not a finite number would turn every later sample into NaN: refused with 9,
// and the transform set before stays.
TEST_F(TransformReqTest, NonFiniteTransformValuesAreRefused) {
  const std::vector<float> m = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  const std::vector<float> o = {0.5f, 1, 2};
  ASSERT_EQ(SetTransform(0, 3, m, o), kOrvErrNone);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    size_t index;  // into the matrix, or into the offsets from 9 on
    float value;
  } const cases[] = {
      {"NaN offset", 9, nan},         {"infinite offset", 10, inf}, {"negative infinite offset", 11, -inf},
      {"NaN in the matrix", 0, nan}, {"infinity in the matrix", 8, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> bad_m = m;
    std::vector<float> bad_o = o;
    (c.index < 9 ? bad_m[c.index] : bad_o[c.index - 9]) = c.value;
    test::LogCapture log;
    EXPECT_EQ(SetTransform(0, 3, bad_m, bad_o), kOrvErrInvalidArg);
    EXPECT_EQ(log.Count("Received a set sample transform request with a value that is not finite."), 1);
    OrvResp resp;
    const OrvMsgGetSampleTransformResp* t = nullptr;
    ASSERT_EQ(GetTransform(0, &resp, &t), kOrvErrNone);
    ASSERT_NE(t->matrix(), nullptr);
    EXPECT_EQ(std::vector<float>(t->matrix()->begin(), t->matrix()->end()), m);
    EXPECT_EQ(std::vector<float>(t->offset()->begin(), t->offset()->end()), o);
  }
}

TEST_F(SensorReqTest, SelfTestAndChargingCurrent) {
  OrvResp resp;
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeSelfTest, &resp), kOrvErrUnsupported);
  OrvFbb<OrvMsgUsbChargingCurrentBuilder> payload;
  payload.Table()->add_current(500000);
  test::LogCapture log;
  OrvResp resp2;
  EXPECT_EQ(Send(sensor_->handle(), kOrvReqTypeUsbChargingCurrent, &resp2, &payload), kOrvErrNone);
  EXPECT_EQ(log.Count("Charging current update ignored."), 1);
}

// Requests and samples on one sensor at once never run together (shown under TSan): a client
// keeps starting, reconfiguring and stopping while the sensor samples every millisecond.
TEST_F(SensorReqTest, RequestsAndSamplesRunOneAtATime) {
  uint32_t steady = 0;
  ASSERT_EQ(StartSampling({.period_ns = 1 * kMs}, &steady), kOrvErrNone);
  for (int i = 0; i < 30; i++) {
    uint32_t id = 0;
    ASSERT_EQ(StartSampling({.period_ns = (i % 3 + 1) * kMs, .latency_ns = (i % 2) * 20 * kMs}, &id), kOrvErrNone);
    ASSERT_EQ(Reconfig(id, (i % 4 + 1) * kMs, 0), kOrvErrNone);
    OrvResp resp;
    ASSERT_EQ(Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp), kOrvErrNone);
    ASSERT_EQ(StopSampling(id), kOrvErrNone);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->reads_.load() >= 20; }));
  ASSERT_EQ(StopSampling(steady), kOrvErrNone);
}


// A sampling id names one client's stream: another client's stop, reconfiguration or start with
// that id, and a request from inside the process (no transport), find nothing, and the stream runs
// on for its owner.
TEST_F(SensorReqTest, OneClientCannotTouchAnothersStream) {
  uint32_t id = 0;
  ASSERT_EQ(StartSampling({}, &id), kOrvErrNone);
  refcount::reffed_ptr<OrvTransportClient> stranger = NewClient();
  uint32_t other = 0;
  EXPECT_EQ(StopSampling(id, stranger.get()), kOrvErrNotFound);
  EXPECT_EQ(Reconfig(id, 20 * kMs, 0, stranger.get()), kOrvErrNotFound);
  EXPECT_EQ(StartSamplingOn(stranger.get(), {.period_ns = 3 * kMs, .sampling_id = id}, &other), kOrvErrNotFound);
  OrvFbb<OrvMsgStopSamplingReqBuilder> stop;
  stop.Table()->add_sampling_id(id);
  OrvReq req;
  req.SetReqType(kOrvReqTypeStopSampling);
  ASSERT_EQ(req.SetPayload(&stop), kOrvErrNone);
  refcount::reffed_ptr<OrvServerReq> internal;
  ASSERT_EQ(OrvServerReq::Create(&req, &internal), kOrvErrNone);
  OrvErr err = kOrvErrNone;
  ASSERT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] { err = sensor_->ProcessReq(internal.get()); }));
  EXPECT_EQ(err, kOrvErrNotFound);
  Config c = ConfigNow();
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.period, 10 * kMs);
  EXPECT_EQ(ReporterCount(sensor_.get()), 1);
  // Its owner still reaches it.
  EXPECT_EQ(Reconfig(id, 20 * kMs, 0), kOrvErrNone);
  EXPECT_EQ(StopSampling(id), kOrvErrNone);
  stranger->Disconnect();
}

// A start that found the sensor just before it left the sensor manager reaches it after its
// teardown: it is refused, and nothing samples on.
TEST_F(SensorReqTest, ARequestReachingARemovedSensorIsRefused) {
  auto gone = AddFake<StartFailingSensor>(
      nullptr, refcount::reffed_ptr<StartFailingSensor>(new StartFailingSensor(), refcount::kAdoptRef));
  gone->Deinit();
  OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
  payload.Table()->add_reporting_mode(kOrvSensorReportingModeContinuous);
  payload.Table()->add_period_ns(10 * kMs);
  OrvReq req;
  req.SetReqType(kOrvReqTypeStartSampling);
  req.SetHandle(gone->handle());
  ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
  req.Finish();
  refcount::reffed_ptr<OrvTransportServer> server_end =
      static_cast<OrvLoopbackTransportClient*>(client_.get())->ServerEnd();
  refcount::reffed_ptr<OrvServerReq> late;
  ASSERT_EQ(OrvServerReq::Create(server_end.get(), flatbuffers::GetRoot<OrvMsg>(req.Msg()->GetData()), &late),
            kOrvErrNone);
  OrvErr err = kOrvErrNone;
  bool enabled = true;
  // Behind the teardown, as the server manager's post would be.
  ASSERT_TRUE(test::RunOnWorker(gone->request_worker().get(), [&] {
    err = gone->ProcessReq(late.get());
    enabled = gone->enabled();
  }));
  EXPECT_EQ(err, kOrvErrNotFound);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(gone->starts_.load(), 0);
  EXPECT_EQ(server_end->streams(), 0u);
}

// One client holds at most kMaxReportersPerTransport streams: the next start is refused with 17
// and logged once, another client still starts, and a stop makes room again.
TEST_F(SensorReqTest, AClientHoldsABoundedNumberOfStreams) {
  constexpr uint32_t kMax = OrvSampleReporter::kMaxReportersPerTransport;
  test::LogCapture log;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kMax; i++) {
    uint32_t id = 0;
    ASSERT_EQ(StartSampling({.passive = true}, &id), kOrvErrNone) << i;
    ids.push_back(id);
  }
  uint32_t id = 0;
  EXPECT_EQ(StartSampling({.passive = true}, &id), kOrvErrFull);
  EXPECT_EQ(StartSampling({.passive = true}, &id), kOrvErrFull);
  EXPECT_EQ(log.CountContaining("further ones are refused"), 1);
  refcount::reffed_ptr<OrvTransportClient> other = NewClient();
  EXPECT_EQ(StartSamplingOn(other.get(), {.passive = true}, &id), kOrvErrNone);
  ASSERT_EQ(StopSampling(ids.back()), kOrvErrNone);
  ids.back() = 0;
  EXPECT_EQ(StartSampling({.passive = true}, &id), kOrvErrNone);
  ids.push_back(id);
  EXPECT_EQ(ReporterCount(sensor_.get()), static_cast<int>(kMax) + 1);
  other->Disconnect();
  for (uint32_t stream : ids) {
    if (stream != 0) {
      EXPECT_EQ(StopSampling(stream), kOrvErrNone);
    }
  }
}

// A sensor that can convert rates, for the reporters of every kind.
class SrcSensor : public StartFailingSensor {
 public:
  SrcSensor() { src_supported_ = true; }
};

// A client that disconnects loses its streams of every kind (on its message channels and on a
// local channel of its own), and the sensor stops; another client's stream stays.
TEST_F(SensorReqTest, ADisconnectedClientsStreamsGo) {
  auto sensor = AddFake<SrcSensor>(nullptr, refcount::reffed_ptr<SrcSensor>(new SrcSensor(), refcount::kAdoptRef));
  refcount::reffed_ptr<OrvTransportClient> leaving = NewClient();
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("test client", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  refcount::reffed_ptr<OrvLocalSampleEventChannel> local;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(
                static_cast<OrvLoopbackTransportClient*>(leaving.get())->ServerEnd().get(), worker.get(), &local, "t"),
            kOrvErrNone);
  struct Kind {
    const char* what;
    Start start;
    uint32_t channel;
  } const kinds[] = {
      {"continuous", {}, 0},
      {"rate-converted", {.period_ns = 40 * kMs, .enable_src = true}, 0},
      {"on-change", {.mode = kOrvSensorReportingModeOnChange}, 0},
      {"one-shot", {.mode = kOrvSensorReportingModeOneShot}, 0},
      {"continuous on a local channel", {.period_ns = 5 * kMs}, local->handle()},
  };
  for (int round = 0; round < 20; round++) {
    for (const Kind& k : kinds) {
      uint32_t id = 0;
      ASSERT_EQ(StartSamplingOn(leaving.get(), k.start, &id, k.channel, sensor.get()), kOrvErrNone) << k.what;
    }
  }
  uint32_t staying = 0;
  ASSERT_EQ(StartSamplingOn(client_.get(), {.period_ns = 50 * kMs, .passive = true}, &staying, 0, sensor.get()),
            kOrvErrNone);
  // Only the one-shot streams may have ended by now.
  EXPECT_GE(ReporterCount(sensor.get()), 81);
  leaving->Disconnect();
  EXPECT_TRUE(test::WaitUntil([&] { return ReporterCount(sensor.get()) == 1; }));
  EXPECT_TRUE(test::RunOnWorker(sensor->request_worker().get(), [&] { EXPECT_FALSE(sensor->enabled()); }));
  OrvSampleEventChannelMgr::UnregisterChannel(local.get());
  worker->Stop();
  sensor->Deinit();
}

// A disconnection heard after the sensor's teardown (its removal work was posted before) finds the
// reporter already gone with the sensor, which it must not touch any more.
TEST_F(SensorReqTest, ADisconnectionAfterTheSensorWentTouchesNothing) {
  auto sensor = AddFake<StartFailingSensor>(
      nullptr, refcount::reffed_ptr<StartFailingSensor>(new StartFailingSensor(), refcount::kAdoptRef));
  refcount::reffed_ptr<OrvTransportClient> leaving = NewClient();
  uint32_t id = 0;
  ASSERT_EQ(StartSamplingOn(leaving.get(), {}, &id, 0, sensor.get()), kOrvErrNone);
  refcount::reffed_ptr<OrvWorker> worker = sensor->request_worker();
  std::atomic<bool> release{false};
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [&] {
                                 while (!release.load()) std::this_thread::yield();
                               }),
            kOrvErrNone);
  // The teardown is queued first, the disconnection's removal after it.
  sensor->Deinit();
  sensor = nullptr;
  leaving->Disconnect();
  release = true;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
}
}  // namespace
}  // namespace orv
