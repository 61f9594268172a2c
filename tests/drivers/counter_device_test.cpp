// The counter driver: its value sequence and timer period, its sensor's identity, and its samples
// through an in-process client (start, stop and start again, the device removed while sampling).
#include "drivers/misc/counter_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_worker.h"
#include "host/init.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/drivers/orv_counter_samples.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Subscription = LocalSensorClient::Subscription;

constexpr uint32_t kClientId = 0x80002;  // a test client
constexpr int64_t kMs = 1'000'000;

TEST(CounterSensorTest, ValuesCountUpAndWrapAfterTwoToTheTwentyFourMinusOne) {
  struct Case {
    float value;
    float next;
  } cases[] = {{0.0f, 1.0f}, {1.0f, 2.0f}, {16777214.0f, 16777215.0f}, {16777215.0f, 0.0f}, {16777216.0f, 0.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(CounterSensor::NextValue(c.value), c.next) << c.value;
  }
}

using Received = test::ReceivedSamples;
using test::ExpectConsecutive;

class CounterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit));
    ASSERT_EQ(OrvInit(), kOrvErrNone);
    // Clients may run the counter at its own minimum delay.
    ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(
                  "+/dev/counter/0\n+/sensor_config\nmin_min_delay_ns=500000\n+/\nloaded=1\n", 0, 0),
              kOrvErrNone);
    refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kPhysicalDevicesReady);
    ASSERT_EQ(ready->Wait(10'000'000'000), kOrvErrNone);
    client_.Start(kClientId, &received_);
  }
  void TearDown() override {
    client_.Stop();
    OrvDeinit();
  }

  Subscription* Continuous(int64_t period_ns) {
    return client_.Subscribe(CounterSensor::kType, kOrvSensorReportingModeContinuous, period_ns);
  }
  static refcount::reffed_ptr<OrvSensor> CounterSensorListed() { return test::ListedSensor(CounterSensor::kType); }

  Received received_;
  test::LocalSampleClient client_;
};

TEST_F(CounterDeviceTest, ItsSensorIsListedWithTheCounterIdentity) {
  refcount::reffed_ptr<OrvSensor> sensor = CounterSensorListed();
  ASSERT_TRUE(sensor);
  EXPECT_STREQ(sensor->name(), "Counter Sensor");
  EXPECT_STREQ(sensor->vendor(), "Brenta");
  EXPECT_EQ(sensor->max_range(), 16777216.0f);
  EXPECT_EQ(sensor->resolution(), 1.0f);
  EXPECT_EQ(sensor->min_delay_ns(), 500'000);
  EXPECT_EQ(sensor->max_delay_ns(), 2'000'000'000);
  EXPECT_EQ(sensor->GetDataVectorSize(), 1u);
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
}

TEST_F(CounterDeviceTest, AnExpiryAtTheSameTimeIsDroppedYetTheCounterAdvances) {
  refcount::reffed_ptr<OrvSensor> sensor = CounterSensorListed();
  ASSERT_TRUE(sensor);
  auto* counter = static_cast<CounterSensor*>(sensor.get());
  // Running at its slowest, so that no expiry of its own comes in between.
  Subscription* s = Continuous(CounterSensor::kMaxDelayNs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  std::vector<float> last;
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
    for (uint64_t t : {1000u, 1000u, 1001u}) {
      counter->ProcessSamples(t);
      last.push_back(counter->has_last_sample() ? counter->last_sample().values[0] : -1.0f);
    }
  }));
  s->Stop();
  EXPECT_EQ(last, (std::vector<float>{0.0f, 0.0f, 2.0f}));
}

TEST_F(CounterDeviceTest, TenThousandSamplesInOrderNoneLostOrRepeated) {
  Subscription* s = Continuous(CounterSensor::kMinDelayNs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  // A fresh sensor starts at 0.
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 1; }));
  // Without entry pools a FIFO holds one sample, and a client four batches behind loses samples
  // by design; a pool the test builds lets this client fall behind for a while and keep up.
  refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(CounterSensor::kType);
  ASSERT_TRUE(sensor);
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool;
  ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 1, &pool), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
    ASSERT_NE(sensor->sample_fifo(), nullptr);
    EXPECT_EQ(sensor->sample_fifo()->SetEntryPool(pool.get()), kOrvErrNone);
  }));
  // Taking on the pool drops what was queued; what follows must arrive whole.
  std::vector<Received::Sample> before = received_.Take();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].value, 0.0f);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 2000u; }));
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 10'000; }, std::chrono::seconds(60)));
  s->Stop();
  std::vector<Received::Sample> samples = received_.Take();
  ASSERT_GE(samples.size(), 10'000u);
  ExpectConsecutive(samples);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 0u; }));
}

TEST_F(CounterDeviceTest, StartingAgainGoesOnFromWhereTheCounterStood) {
  Subscription* s = Continuous(10 * kMs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 100u; }));
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 5; }));
  s->Stop();
  std::vector<Received::Sample> first = received_.Take();
  ExpectConsecutive(first);

  ASSERT_EQ(s->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 5; }));
  s->Stop();
  std::vector<Received::Sample> second = received_.Take();
  ExpectConsecutive(second);
  // Not reset by the stop: the second stream goes on past the last value of the first (expiries
  // between the last delivery and the stop advanced it further).
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_GT(second.front().value, first.back().value);
  EXPECT_GT(second.front().timestamp_ns, first.back().timestamp_ns);
}

TEST_F(CounterDeviceTest, TheDeviceRemovedWhileSampling) {
  Subscription* s = Continuous(CounterSensor::kMinDelayNs);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 50; }));
  refcount::reffed_ptr<OrvRegistryNode> node;
  ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath("/dev/counter/0", &node), kOrvErrNone);
  node->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return !CounterSensorListed(); }));
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
  // The stream ended with its sensor; stopping it is harmless.
  s->Stop();
  ExpectConsecutive(received_.Take());
  // A new node brings a new counter, from 0.
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/dev/counter/1\n", 0, 0), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([] { return static_cast<bool>(CounterSensorListed()); }));
  Subscription* again = Continuous(10 * kMs);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->Start(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.Count() >= 3; }));
  again->Stop();
  std::vector<Received::Sample> fresh = received_.Take();
  EXPECT_EQ(fresh.front().value, 0.0f);
  ExpectConsecutive(fresh);
}

}  // namespace
}  // namespace orv
