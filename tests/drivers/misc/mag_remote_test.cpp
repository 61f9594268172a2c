// The magnetometers of orv-sim-host's example board, a process of its own, streamed in uT to this
// process over the stand-in channels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <vector>

#include "drivers/misc/mmc5616_device.h"
#include "tests/drivers/orv_remote_host_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// The host's MMC5616 (bus "i2c1", address 0x30) alone.
constexpr char kBoard[] =
    "+/dev/mmc5616/0\nbus_name=i2c1\nbus_freq_hz=400000\nbus_addr=0x30\npriority=1\n"
    "+/dev/mmc5616/0/mag\n"
    "+/\nloaded=1\n";

class MagRemoteTest : public test::RemoteHostTest {
 protected:
  static constexpr char kChannel[] = "orv_mag";
  MagRemoteTest() : RemoteHostTest(kChannel, kBoard) {}
};

TEST_F(MagRemoteTest, TheEarthsFieldInMicroteslas) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), kChannel, board_.path());
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  ConnectRemote();
  const uint32_t mag = HandleOf(OrvMmcMag::kType);
  ASSERT_NE(mag, 0u);
  test::RemoteSamples samples(remote_);
  const uint32_t stream = Start(mag, 20'000'000);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(stream) >= 20; }));
  Stop(mag, stream);
  // The board turns the phone in the earth's field: 30 uT horizontal, 40 uT down, each to the
  // chip's counts.
  for (const test::StreamSample& s : samples.Of(stream)) {
    EXPECT_NEAR(std::hypot(s.value, s.y), 30.0f, 0.15f) << s.value << " " << s.y;
    EXPECT_NEAR(s.z, -40.0f, 0.05f);
  }
  remote_->Disconnect();
  remote_ = nullptr;
  host.Signal(SIGTERM);
  const int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
}

}  // namespace
}  // namespace orv
