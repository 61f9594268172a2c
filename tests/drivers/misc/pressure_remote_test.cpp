// The misc board's barometers in orv-sim-host, a process of its own, streamed to a client of this
// process over the stand-in channels: the BMP380 the board lists, and the ICP10101 and the SPL07003
// each from a registry of that chip alone. Both sensors of each report the host's slowly drifting
// air, in hPa and degrees Celsius, at increasing times.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

class PressureRemoteTest : public test::RemoteTest {
 protected:
  PressureRemoteTest() : RemoteTest("orv_pressure") {}
  test::TempDir reg_;
};

TEST_F(PressureRemoteTest, EachBarometerOfTheMiscBoardStreamsItsPressureAndTemperature) {
  struct Case {
    const char* chip;
    // The registry of the chip alone, on the board's bus; empty: the board's own.
    const char* reg;
    float pressure_hpa, temperature_c;
  } const cases[] = {
      {"bmp380", "", 1013.25f, 23.0f},
      {"icp10101",
       "+/dev/icp10101/0\nbus_name=i2c1\nbus_freq_hz=400000\nbus_addr=0x63\n"
       "+/dev/icp10101/0/baro\n+/dev/icp10101/0/temp\n",
       1009.0f, 24.0f},
      {"spl07003",
       "+/dev/spl07003/0\nbus_name=i2c1\nbus_freq_hz=400000\nbus_addr=0x77\n"
       "+/dev/spl07003/0/baro\n+/dev/spl07003/0/temp\n",
       1016.0f, 22.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    std::vector<std::string> args = {"--dev-dir", dev_.path(), "--channel", channel_, "--board", "misc"};
    if (c.reg[0] != '\0') {
      const std::string path = reg_.path() + "/" + c.chip + ".reg";
      std::ofstream(path) << c.reg;
      args.insert(args.end(), {"--reg", path});
    }
    test::SimHostProcess host(ORV_SIM_HOST, args);
    ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
    ConnectRemote();
    const uint32_t baro = HandleOf(4);
    const uint32_t temp = HandleOf(5);
    ASSERT_NE(baro, 0u);
    ASSERT_NE(temp, 0u);
    test::RemoteSamples samples(remote_);
    const uint32_t pressures = Start(baro, 40 * kMs);
    const uint32_t temperatures = Start(temp, 40 * kMs);
    ASSERT_NE(pressures, 0u);
    ASSERT_NE(temperatures, 0u);
    ASSERT_TRUE(test::WaitUntil([&] { return samples.CountOf(pressures) >= 5 && samples.CountOf(temperatures) >= 5; }));
    Stop(baro, pressures);
    Stop(temp, temperatures);
    struct Stream {
      std::vector<test::StreamSample> got;
      float around, within;
    } const streams[] = {{samples.Of(pressures), c.pressure_hpa, 1.0f}, {samples.Of(temperatures), c.temperature_c, 1.0f}};
    for (const Stream& s : streams) {
      for (size_t i = 0; i < s.got.size(); i++) {
        EXPECT_NEAR(s.got[i].value, s.around, s.within) << i;
        if (i > 0) {
          EXPECT_GT(s.got[i].timestamp_ns, s.got[i - 1].timestamp_ns) << i;
        }
      }
    }
    StopHost(&host);
  }
}

}  // namespace
}  // namespace orv
