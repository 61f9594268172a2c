// The counter sensor and the simulated TMD2725 proximity chip of orv-sim-host, a process of its
// own, streamed to this process over the stand-in channels of a private device directory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "drivers/light/tmd2725_device.h"
#include "drivers/misc/counter_device.h"
#include "tests/drivers/orv_counter_samples.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A board of one counter that clients may run at its minimum delay, and the host's proximity chip
// (bus "i2c1", address 0x39).
constexpr char kBoard[] =
    "+/sensor_config\nmin_min_delay_ns=500000\n"
    "+/dev/counter/0\n"
    "+/dev/tmd2725/0\nbus_name=i2c1\nbus_freq_hz=400000\nbus_addr=0x39\n"
    "+/\nloaded=1\n";

using test::ExpectConsecutive;
using test::RemoteSamples;

class CounterRemoteTest : public test::RemoteTest {
 protected:
  CounterRemoteTest() : RemoteTest("orv_counter") {}

  void SetUp() override {
    test::RemoteTest::SetUp();
    std::ofstream(board_.path() + "/board.reg") << kBoard;
  }

  test::TempDir board_;
};

TEST_F(CounterRemoteTest, TenThousandSamplesInOrderThenStartStopStart) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), channel_, board_.path());
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  const uint32_t sensor = HandleOf(CounterSensor::kType);
  ASSERT_NE(sensor, 0u);
  RemoteSamples samples(remote_);

  const uint32_t first = Start(sensor, CounterSensor::kMinDelayNs);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(first) >= 10'000; }, std::chrono::seconds(60)));
  Stop(sensor, first);
  std::vector<RemoteSamples::Sample> streamed = samples.Of(first);
  ASSERT_GE(streamed.size(), 10'000u);
  EXPECT_EQ(streamed.front().value, 0.0f);
  // Over the channels a slow reader (the sanitizer builds under load) may fall behind the
  // one-sample FIFO of the shipped system: order and no repeats hold, gaps may not.
  test::ExpectInOrder(streamed);

  // The counter goes on from where it stood.
  const uint32_t second = Start(sensor, 10'000'000);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(second) >= 5; }));
  Stop(sensor, second);
  std::vector<RemoteSamples::Sample> again = samples.Of(second);
  ExpectConsecutive(again);
  streamed = samples.Of(first);
  EXPECT_GT(again.front().value, streamed.back().value);

  StopHost(&host);
}

TEST_F(CounterRemoteTest, MovingProximityCountsStreamNextToTheCounter) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), channel_, board_.path());
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  const uint32_t counter = HandleOf(CounterSensor::kType);
  const uint32_t prox = HandleOf(Tmd2725Prox::kType);
  ASSERT_NE(counter, 0u);
  ASSERT_NE(prox, 0u);
  RemoteSamples samples(remote_);

  const uint32_t counting = Start(counter, 10'000'000);
  const uint32_t proximity = Start(prox, 10'000'000);
  ASSERT_NE(counting, 0u);
  ASSERT_NE(proximity, 0u);
  // The host's chip moves its count: the stream shows several values.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::vector<RemoteSamples::Sample> got = samples.Of(proximity);
    size_t changes = 0;
    for (size_t i = 1; i < got.size(); i++) changes += got[i].value != got[i - 1].value ? 1 : 0;
    return changes >= 3;
  }));
  Stop(prox, proximity);
  Stop(counter, counting);
  std::vector<RemoteSamples::Sample> counts = samples.Of(proximity);
  for (size_t i = 0; i < counts.size(); i++) {
    EXPECT_GE(counts[i].value, 0.0f);
    EXPECT_LE(counts[i].value, 255.0f);
    EXPECT_EQ(counts[i].value, static_cast<float>(static_cast<int>(counts[i].value))) << i;
    if (i > 0) {
      EXPECT_GT(counts[i].timestamp_ns, counts[i - 1].timestamp_ns) << i;
    }
  }
  std::vector<RemoteSamples::Sample> counted = samples.Of(counting);
  EXPECT_FALSE(counted.empty());
  test::ExpectInOrder(counted);

  StopHost(&host);
}

}  // namespace
}  // namespace orv
