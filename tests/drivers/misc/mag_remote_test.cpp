// The magnetometers of orv-sim-host's example board, a process of its own, streamed in uT to this
// process over the stand-in channels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "drivers/misc/mmc5616_device.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class MagRemoteTest : public test::RemoteTest {
 protected:
  static constexpr char kChannel[] = "orv_mag";
  MagRemoteTest() : RemoteTest(kChannel) {}
};

// The board turns the phone in the earth's field, 30 uT horizontal and 40 uT down: the MMC5616
// (priority 1) and the LIS2MDL on its line (priority 2) both report it, each to its chip's counts.
TEST_F(MagRemoteTest, BothMagnetometersReportTheEarthsFieldInMicroteslas) {
  test::SimHostProcess host(ORV_SIM_HOST, {"--dev-dir", dev_.path(), "--channel", kChannel, "--board", "example"});
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  test::RemoteSamples samples(remote_);
  const struct {
    uint32_t priority;
    float counts;  // uT per count
  } mags[] = {{1, 0.0976f}, {2, 0.15f}};
  for (const auto& m : mags) {
    SCOPED_TRACE(m.priority);
    const uint32_t mag = HandleOf(OrvMmcMag::kType, m.priority);
    ASSERT_NE(mag, 0u);
    const uint32_t stream = Start(mag, 20'000'000);
    ASSERT_NE(stream, 0u);
    ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(stream) >= 20; }));
    Stop(mag, stream);
    for (const test::StreamSample& s : samples.Of(stream)) {
      EXPECT_NEAR(std::hypot(s.value, s.y), 30.0f, 1.5f * m.counts) << s.value << " " << s.y;
      EXPECT_NEAR(s.z, -40.0f, m.counts);
    }
  }
  StopHost(&host);
}

}  // namespace
}  // namespace orv
