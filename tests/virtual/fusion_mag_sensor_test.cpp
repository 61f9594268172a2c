// The fused magnetometer over two fake magnetometers (type 6 at priorities 1 and 2): where its
// matrix comes from, the pairing of a fast and a slow input, a single input passed through, a
// matrix replaced while it samples, and the charging current handed on to the inputs.
#include "virtual/fusion_mag_sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "msg/orv_loopback_transport.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/virtual/virtual_sensor_test.h"

namespace orv {
namespace {

using Fake = test::OrvFakeSensor;

// A matrix is 3 rows of 6 numbers, one row per output axis. The first three columns weigh input
// 0's x, y and z, and the last three weigh input 1's. This one therefore returns input 0, kSecond
// returns input 1, and kSum gives a + 2b on each axis.
constexpr char kIdentity[] = "1 0 0 0 0 0  0 1 0 0 0 0  0 0 1 0 0 0";
constexpr char kSecond[] = "0 0 0 1 0 0  0 0 0 0 1 0  0 0 0 0 0 1";
constexpr char kSum[] = "1 0 0 2 0 0  0 1 0 0 2 0  0 0 1 0 0 2";

// Tests add their inputs first, then Boot with a script, then call StartFused before they feed
// samples. The inputs have to exist by the boot because the fused sensor takes its identity and
// its handles from them.
class FusionMagTest : public test::VirtualSensorTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(nullptr, &FusionMagSensorMgr::Deinit, &FusionMagSensorMgr::Init));
    test::VirtualSensorTest::SetUp();
  }
  // The two inputs: a at priority 1 and b at priority 2 (or a alone).
  void AddMags(bool both = true) {
    // The two inputs differ on purpose, so a merge that merely copied one of them would fail: the
    // expected delay and range come from b, the resolution from a.
    a_ = AddInput({.type = kOrvSensorTypeMagneticField, .priority = 1, .min_delay_ns = 5 * kMs, .max_range = 30.0f, .resolution = 0.1f});
    // With one input b_ stays null, so such a test may touch a_ only.
    if (both) b_ = AddInput({.type = kOrvSensorTypeMagneticField, .priority = 2, .min_delay_ns = 20 * kMs, .max_range = 40.0f});
  }
  // The script of the fused node (`golden` its matrix, none for null) and the factory node.
  static std::string Script(const char* golden, const char* mix, const char* rl = nullptr) {
    // A "+path" line opens a node and the properties after it belong to that node. The golden
    // matrix and is_rl_module must therefore be written before the factory node's line. With a
    // null mix the factory node is not made at all.
    std::string s = "+/dev/fusion_mag/0\n";
    if (golden != nullptr) s += std::string("mag_cal_matrix=") + golden + "\n";
    if (rl != nullptr) s += std::string("is_rl_module=") + rl + "\n";
    if (mix != nullptr) s += std::string("+/fac_cal/dev/fusion_mag/0/mag\nmix=") + mix + "\n";
    return s;
  }
  // The local reference keeps the matrix alive while its values are copied, even if another thread
  // installs a new one meanwhile. No matrix gives an empty vector, which compares unequal to any
  // parsed matrix.
  static std::vector<float> Matrix() {
    refcount::reffed_ptr<FusionMagMatrix> m = FusionMagSensorMgr::inst_->matrix();
    return m ? std::vector<float>(m->values(), m->values() + FusionMagMatrix::kCount) : std::vector<float>{};
  }
  // Takes lists of numbers only: on other text strtof would not advance and the loop would not
  // end. Runs of spaces are skipped, so the wider gaps between rows do no harm.
  static std::vector<float> Parse(const char* text) {
    std::vector<float> v;
    for (const char* p = text; *p != '\0';) {
      char* end = nullptr;
      v.push_back(std::strtof(p, &end));
      p = end;
      while (*p == ' ') p++;
    }
    return v;
  }
  // Looked up afresh on each call, so tests can poll it for a sensor that comes or goes; 0 means
  // there is none.
  uint32_t Handle() const { return OrvSensorMgr::inst_->GetSensorServerHandle(kOrvSensorTypeMagneticField, 0); }
  // The fused sensor started for the test's client and both inputs running.
  uint32_t StartFused() {
    // The client's start can be answered before the inputs' own starts are, so the wait below is
    // needed before samples are fed.
    const uint32_t stream = Start(Handle(), kOrvSensorReportingModeContinuous, 20 * kMs);
    EXPECT_TRUE(test::WaitUntil([&] {
      bool running = false;
      // The ids are read on the request worker, where they are kept, rather than from the test's
      // thread.
      EXPECT_TRUE(test::RunOnWorker(fused()->request_worker().get(), [&] {
        // An input without a handle counts as ready. Otherwise the wait would never succeed with a
        // single input, whose second slot has no handle and so no sampling id.
        running = (fused()->handle(0) == 0 || FusedId(0) != 0) && (fused()->handle(1) == 0 || FusedId(1) != 0);
      }));
      return running;
    }));
    return stream;
  }
  static FusionMagSensor* fused() { return FusionMagSensorMgr::inst_->sensor(); }
  // The sampling id the fused sensor holds for input `i`; on its request worker.
  static uint32_t FusedId(int i) { return fused()->sampling_id(i); }

  Fake* a_ = nullptr;
  Fake* b_ = nullptr;
};

// A null golden, mix or rl leaves that property out of the script; `line` is the log text that
// shows which branch was taken.
struct SourceCase {
  const char* name;
  const char* golden;
  const char* mix;
  const char* rl;
  const char* expected;  // null: no sensor
  const char* line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class FusionMagSourceTest : public FusionMagTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FusionMagSourceTest, TheMatrixComesFromTheRightSource) {
  const SourceCase& c = GetParam();
  AddMags();
  // The capture has to be in place before Boot, since the matrix is chosen and logged during it.
  test::LogCapture log;
  Boot(Script(c.golden, c.mix, c.rl));
  ASSERT_NE(FusionMagSensorMgr::inst_, nullptr);
  // The module's golden matrix is read by its check and once more after it.
  EXPECT_GE(log.Count(c.line), 1) << c.line;
  // Without a usable matrix the manager still exists, as asserted above, but it has made no sensor
  // and published no handle.
  if (c.expected == nullptr) {
    EXPECT_EQ(Handle(), 0u);
    EXPECT_EQ(fused(), nullptr);
    return;
  }
  EXPECT_EQ(Matrix(), Parse(c.expected));
  // The identity merged with the inputs': the slower minimum delay, the larger range and
  // resolution.
  refcount::reffed_ptr<OrvSensor> s = Find(kOrvSensorTypeMagneticField, 0);
  ASSERT_TRUE(s);
  EXPECT_STREQ(s->name(), "Fusion Mag");
  EXPECT_STREQ(s->vendor(), "Brenta");
  EXPECT_EQ(s->min_delay_ns(), 20 * kMs);
  EXPECT_EQ(s->max_delay_ns(), 1'000 * kMs);
  EXPECT_EQ(s->max_range(), 40.0f);
  EXPECT_EQ(s->resolution(), 0.1f);
}

// With both sources present the factory mix wins, unless is_rl_module is exactly "true"; "yes"
// does not count. Seventeen and nineteen numbers bracket the required 18. An unreadable golden
// matrix is no obstacle when the factory mix can be read.
INSTANTIATE_TEST_SUITE_P(
    Sources, FusionMagSourceTest,
    ::testing::Values(SourceCase{"golden", kIdentity, nullptr, nullptr, kIdentity, "FMAG: Applied golden mag cal matrix."},
                      SourceCase{"factory", nullptr, kSecond, nullptr, kSecond,
                                 "FMAG: Applied factory-calibrated parameters for mag."},
                      SourceCase{"both", kIdentity, kSecond, nullptr, kSecond,
                                 "FMAG: Applied factory-calibrated parameters for mag."},
                      SourceCase{"rl", kIdentity, kSecond, "true", kIdentity, "FMAG: Applied golden mag cal matrix."},
                      SourceCase{"rl_other_text", kIdentity, kSecond, "yes", kSecond,
                                 "FMAG: Applied factory-calibrated parameters for mag."},
                      SourceCase{"neither", nullptr, nullptr, nullptr, nullptr,
                                 "FMAG: No matrix from registry or factory cal."},
                      SourceCase{"seventeen", "1 0 0 0 0 0 0 1 0 0 0 0 0 0 1 0 0", nullptr, nullptr, nullptr,
                                 "FMAG: Failed to parse cal matrix."},
                      SourceCase{"nineteen", "1 0 0 0 0 0 0 1 0 0 0 0 0 0 1 0 0 0 7", nullptr, nullptr, nullptr,
                                 "FMAG: Failed to parse cal matrix."},
                      SourceCase{"words", "a b c", kSecond, nullptr, kSecond,
                                 "FMAG: Applied factory-calibrated parameters for mag."}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// At INT32_MAX the count stays put, because one more would overflow a signed integer, which is
// undefined. From -1 it goes to 0 like any other step.
TEST(FusionMagCountTest, ThePendingCountSaturates) {
  const struct {
    int32_t count, next;
  } cases[] = {{-1, 0}, {0, 1}, {41, 42}, {INT32_MAX - 1, INT32_MAX}, {INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(FusionMagCountUp(c.count), c.next) << c.count;
}

TEST_F(FusionMagTest, ASecondInitKeepsTheFirstInstance) {
  AddMags();
  Boot(Script(kIdentity, nullptr));
  FusionMagSensorMgrInst* first = FusionMagSensorMgr::inst_;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(FusionMagSensorMgr::Init(), kOrvErrExists);
  EXPECT_EQ(FusionMagSensorMgr::inst_, first);
}

TEST_F(FusionMagTest, AFastAndASlowInputGiveOneFusedSamplePerSlowSample) {
  AddMags();
  Boot(Script(kSum, nullptr));
  const uint32_t stream = StartFused();
  ASSERT_NE(stream, 0u);
  // Both inputs run at the fused sensor's period.
  EXPECT_EQ(a_->StartedPeriods(), std::vector<int64_t>{20 * kMs});
  EXPECT_EQ(b_->StartedPeriods(), std::vector<int64_t>{20 * kMs});
  const uint64_t t = OrvGetCurrentTimeNs();
  // a at 100 Hz, b at 50 Hz; b's accuracy is the lower.
  Feed(a_, {a_->Sample(t + 10 * kMs, {1, 2, 3}, 3)});
  // This replaces a's held values and raises its count to 2. When b's sample arrives the pair is
  // complete: 4 + 2 x 10 = 24, 5 + 2 x 20 = 45, 6 + 2 x 30 = 66.
  Feed(a_, {a_->Sample(t + 20 * kMs, {4, 5, 6}, 3)});
  Feed(b_, {b_->Sample(t + 20 * kMs, {10, 20, 30}, 1)});
  Feed(a_, {a_->Sample(t + 30 * kMs, {7, 8, 9}, 3)});
  Feed(a_, {a_->Sample(t + 40 * kMs, {1, 1, 1}, 3)});
  // By now a's count has gone 2, 1 after the first fused sample, then 3. This sample takes one
  // from each input again, which leaves a at 2 and b at 0.
  Feed(b_, {b_->Sample(t + 40 * kMs, {2, 2, 2}, 2)});
  const std::vector<OrvSampleEvent> got = Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  // a's newest values with b's, a + 2b; the later timestamp; the lower accuracy.
  EXPECT_EQ(std::vector<float>(got[0].values, got[0].values + 3), (std::vector<float>{24, 45, 66}));
  EXPECT_EQ(got[0].value_count, 3u);
  EXPECT_EQ(got[0].timestamp_ns, t + 20 * kMs);
  EXPECT_EQ(got[0].accuracy, 1u);
  EXPECT_EQ(std::vector<float>(got[1].values, got[1].values + 3), (std::vector<float>{5, 5, 5}));
  EXPECT_EQ(got[1].timestamp_ns, t + 40 * kMs);
  EXPECT_EQ(got[1].accuracy, 2u);
  // a runs ahead by one sample per fused one, and its record keeps the time it first held.
  ASSERT_TRUE(test::RunOnWorker(fused()->sampling_worker(), [&] {
    EXPECT_EQ(fused()->pending(0).pending_count, 2);
    EXPECT_EQ(fused()->pending(0).timestamp_ns, t + 10 * kMs);
    EXPECT_EQ(fused()->pending(1).pending_count, 0);
  }));
  ExpectNothingDropped({fused()});
  // The last stop stops both inputs.
  EXPECT_EQ(Stop(Handle(), stream), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return !a_->running() && !b_->running(); }));
}

// Two clients' starts handled before the inputs' start answers: each input runs once, and stops
// with the last client.
TEST_F(FusionMagTest, TwoStartsBeforeTheInputsAnswerStartEachInputOnceAndStopItWithTheLast) {
  AddMags();
  Boot(Script(kIdentity, nullptr));
  refcount::reffed_ptr<OrvTransportClient> second;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&second, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(second->Connect(), kOrvErrNone);
  // Taken as a baseline because the boot may already have queued requests on the fused sensor.
  const uint64_t before = test::RequestsQueued(fused());
  uint32_t first_id = 0;
  uint32_t second_id = 0;
  {
    // While the gate is closed this worker cannot answer the fused sensor's starts of its inputs,
    // which keeps both inputs in the "start sent, not yet answered" state.
    test::WorkerGate gate(OrvServerMgr::Worker().get());
    // The second asks for a shorter period, which reconfigures the fused sensor.
    std::thread one([&] { first_id = Start(Handle(), kOrvSensorReportingModeContinuous, 40 * kMs); });
    // Each start needs a thread of its own, since it returns a sampling id and so blocks until it
    // is answered.
    std::thread two([&] { second_id = test::StartOn(second.get(), Handle(), kOrvSensorReportingModeContinuous, 20 * kMs); });
    // An EXPECT and not an ASSERT: returning from here would destroy two joinable threads, which
    // terminates the process.
    EXPECT_TRUE(test::WaitUntil([&] { return test::RequestsQueued(fused()) >= before + 2; }));
    // The gate must open before the joins, or the blocked starts would never finish.
    gate.Open();
    one.join();
    two.join();
  }
  ASSERT_NE(first_id, 0u);
  ASSERT_NE(second_id, 0u);
  // Both inputs settle at 20 ms, the shorter of the 40 ms and 20 ms asked for.
  EXPECT_TRUE(test::WaitUntil([&] { return a_->rate_ns() == 20 * kMs && b_->rate_ns() == 20 * kMs; }));
  EXPECT_EQ(Stop(Handle(), first_id), kOrvErrNone);
  EXPECT_EQ(test::StopOn(second.get(), Handle(), second_id), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] { return !a_->running() && !b_->running(); }));
  second->Disconnect();
}

// b's weights are all 0, yet its sample is still needed to complete the pair, and the result
// carries b's later timestamp, t + 12 ms. The readings are exact in binary, so they can be
// compared with ==.
TEST_F(FusionMagTest, TheIdentityOnTheFirstInputGivesItsReading) {
  AddMags();
  Boot(Script(kIdentity, nullptr));
  const uint32_t stream = StartFused();
  const uint64_t t = OrvGetCurrentTimeNs();
  Feed(a_, {a_->Sample(t + 10 * kMs, {1.5f, -2.5f, 3.25f}, 3)});
  Feed(b_, {b_->Sample(t + 12 * kMs, {100, 200, 300}, 3)});
  const std::vector<OrvSampleEvent> got = Received(stream, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::vector<float>(got[0].values, got[0].values + 3), (std::vector<float>{1.5f, -2.5f, 3.25f}));
  EXPECT_EQ(got[0].timestamp_ns, t + 12 * kMs);
}

// With one input the matrix is not applied and nothing is paired: each sample comes out with its
// own values, timestamp and accuracy, two in and two out.
TEST_F(FusionMagTest, OneInputPassesThroughUnchanged) {
  AddMags(/*both=*/false);
  Boot(Script(kSum, nullptr));
  const uint32_t stream = StartFused();
  const uint64_t t = OrvGetCurrentTimeNs();
  Feed(a_, {a_->Sample(t + 10 * kMs, {1, 2, 3}, 2), a_->Sample(t + 20 * kMs, {4, 5, 6}, 1)});
  const std::vector<OrvSampleEvent> got = Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::vector<float>(got[1].values, got[1].values + 3), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(got[0].timestamp_ns, t + 10 * kMs);
  EXPECT_EQ(got[0].accuracy, 2u);
  EXPECT_EQ(got[1].accuracy, 1u);
}

TEST_F(FusionMagTest, ALaterMixReplacesTheMatrixOfTheRunningSensor) {
  AddMags();
  // The "true" makes the boot use the golden matrix, so the first pair goes through the identity
  // and gives a's values.
  Boot(Script(kIdentity, nullptr, "true"));
  const uint32_t stream = StartFused();
  const uint64_t t = OrvGetCurrentTimeNs();
  Feed(a_, {a_->Sample(t + 10 * kMs, {1, 2, 3})});
  Feed(b_, {b_->Sample(t + 10 * kMs, {7, 8, 9})});
  // The factory node comes later; its "mix" wins even over the module's golden matrix.
  refcount::reffed_ptr<OrvRegistryNode> node;
  ASSERT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath("/fac_cal/dev/fusion_mag/0/mag", &node), kOrvErrNone);
  ASSERT_EQ(node->SetProp("mix", kSecond, true), kOrvErrNone);
  // The new matrix may be installed after SetProp returns. Feeding the second pair before it is
  // visible could still give a's 1, 2, 3 instead of b's 7, 8, 9.
  ASSERT_TRUE(test::WaitUntil([] { return Matrix() == Parse(kSecond); }));
  Feed(a_, {a_->Sample(t + 20 * kMs, {1, 2, 3})});
  Feed(b_, {b_->Sample(t + 20 * kMs, {7, 8, 9})});
  const std::vector<OrvSampleEvent> got = Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::vector<float>(got[0].values, got[0].values + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(std::vector<float>(got[1].values, got[1].values + 3), (std::vector<float>{7, 8, 9}));
}

// Under tsan: matrices replaced on the request worker while fused samples are computed.
TEST_F(FusionMagTest, TheMatrixIsReplacedWholeWhileSampling) {
  AddMags();
  Boot(Script(kIdentity, kIdentity));
  const uint32_t stream = StartFused();
  refcount::reffed_ptr<OrvRegistryNode> node = Node("/fac_cal/dev/fusion_mag/0/mag");
  ASSERT_TRUE(node);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The loop ends after 50 replacements or once the feeding is over, whichever comes first.
    for (int i = 0; i < 50 && !done; i++) {
      EXPECT_EQ(node->SetProp("mix", i % 2 == 0 ? kSum : kIdentity, true), kOrvErrNone);
    }
  });
  const uint64_t t = OrvGetCurrentTimeNs();
  for (uint64_t i = 1; i <= 20; i++) {
    // With ones on both inputs the identity gives 1 on each axis and the sum gives 1 + 2 = 3, so
    // rows taken from two matrices would show up as a sample holding both 1 and 3.
    Feed(a_, {a_->Sample(t + i * kMs, {1, 1, 1})});
    Feed(b_, {b_->Sample(t + i * kMs, {1, 1, 1})});
  }
  done = true;
  // Joined before the ASSERT below, whose early return would otherwise destroy a running thread.
  writer.join();
  const std::vector<OrvSampleEvent> got = Received(stream, 20);
  ASSERT_EQ(got.size(), 20u);
  // Each sample from one whole matrix: all 1 (identity) or all 3 (the sum).
  for (const OrvSampleEvent& e : got) {
    EXPECT_TRUE((e.values[0] == 1 && e.values[1] == 1 && e.values[2] == 1) ||
                (e.values[0] == 3 && e.values[1] == 3 && e.values[2] == 3));
  }
  ExpectNothingDropped({fused()});
}

TEST_F(FusionMagTest, AChargingCurrentRequestIsHandedOnAsAChargingStateEvent) {
  AddMags();
  Boot(Script(kIdentity, nullptr));
  struct Seen {
    // The listener may be called on another thread, so the list is guarded both there and in the
    // checks at the end.
    std::mutex mutex;
    std::vector<OrvChargingStateEvent::ChargingState> states;
  } seen;
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(OrvSensorMgr::inst_->charging_state_event_type_->AddListener(
                [](void* ctx, OrvEvent* event) {
                  auto* s = static_cast<Seen*>(ctx);
                  std::lock_guard<std::mutex> lock(s->mutex);
                  s->states.push_back(static_cast<OrvChargingStateEvent*>(event)->state());
                },
                &seen, &listener),
            kOrvErrNone);
  OrvFbb<OrvMsgUsbChargingCurrentBuilder> payload;
  payload.Table()->add_current(500000);
  payload.Table()->add_charging_type(1);
  payload.Table()->add_charging_method(1);
  OrvResp resp;
  EXPECT_EQ(Send(Handle(), kOrvReqTypeUsbChargingCurrent, &resp, &payload), kOrvErrNone);
  // The listener points at `seen` on this stack frame, so it has to be removed before the function
  // returns. That is why the Send above is checked with EXPECT, which cannot return early.
  OrvSensorMgr::inst_->charging_state_event_type_->RemoveListener(listener);
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_EQ(seen.states[0].current_ua, 500000);
  EXPECT_EQ(seen.states[0].charging_type, 1u);
  EXPECT_EQ(seen.states[0].charging_method, 1u);
}

TEST_F(FusionMagTest, RemovingTheNodeRemovesTheSensorAndAddingItMakesItAgain) {
  AddMags();
  Boot(Script(kIdentity, nullptr));
  ASSERT_NE(Handle(), 0u);
  refcount::reffed_ptr<OrvRegistryNode> node = Node("/dev/fusion_mag/0");
  ASSERT_TRUE(node);
  // The local reference keeps the node object alive after its removal, so the same object, with
  // its matrix property, can be added again below.
  node->Remove();
  ASSERT_TRUE(test::WaitUntil([&] { return Handle() == 0; }));
  ASSERT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath("/dev/fusion_mag/0", node.get()), kOrvErrNone);
  // Any handle other than 0 will do; the new sensor need not get the old one's number.
  ASSERT_TRUE(test::WaitUntil([&] { return Handle() != 0; }));
}

}  // namespace
}  // namespace orv
