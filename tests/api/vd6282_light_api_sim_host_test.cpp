// The spectral and flicker API against the simulated co-processor, orv-sim-host on the example
// board with a registry of the board's vd6282 alone: its ambient light, every parameter the API
// routes to it, and flicker blocks that decode to the PDM capture's ripple, in normal and in
// direct capture, also for a client that joins running flicker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/orv_light_flicker_api.h"
#include "sim/boards/vd6282_scene.h"
#include "tests/api/orv_api_test_env.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Bit 5, that is 0x20, the mask the parameter test passes to SetFlickerChannel. Both the flicker
// blocks and GetFlickerConfig are expected to report it.
constexpr uint32_t kFlickerChannel = 1u << 5;
// Counted in samples, not time. The direct capture is compared by sample index too, so the same
// period serves both modes although their rates differ.
constexpr uint32_t kRipplePeriod = vd6282_scene::kPcmRateHz / vd6282_scene::kFlickerHz;

// The example board's registry of the vd6282, `flicker_mode` set.
std::string Registry(int flicker_mode) {
  std::ifstream in(std::string(ORV_SIM_EXAMPLE_BOARD) + "/vd6282.reg");
  std::stringstream text;
  text << in.rdbuf();
  std::string reg = text.str();
  const std::string mode = "flicker_mode=0";
  const size_t at = reg.find(mode);
  // Registry returns a string, and gtest's ASSERT macros need a void function, hence EXPECT plus
  // the guard below. A file that can't be read leaves `reg` empty and fails here as well; without
  // the guard, replace() at npos would throw.
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) reg.replace(at, mode.size(), "flicker_mode=" + std::to_string(flicker_mode));
  return "+/log\nlevel=4\n" + reg;
}

// The copied header still carries the `samples` pointer the callback received. The vector holds
// the values copied during the callback, and the checks read those.
struct Block {
  FlickerDataBlock block;
  std::vector<int32_t> samples;
};

// Every ambient-light sample and flicker block, on the API's worker; read from the test thread.
class Received : public OrvSpectralApiCallbackInterface {
 public:
  void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({type, std::vector<float>(values.begin(), values.end())});
  }
  void FlickerDataCallback(const FlickerDataBlock* block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back({*block, std::vector<int32_t>(block->samples, block->samples + block->sample_count)});
  }
  void ConnectCallback() override {}
  void DisconnectCallback() override {}

  // Returns a copy made under the lock, so the test thread can poll the size or iterate while the
  // worker goes on appending.
  std::vector<std::pair<OrvSensorType, std::vector<float>>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<OrvSensorType, std::vector<float>>> samples_;
  std::vector<Block> blocks_;
};

// The host isn't started in SetUp because its registry depends on the flicker mode; each test
// calls StartHost with the mode it needs.
class Vd6282SpectralSimHostTest : public test::ApiTest {
 protected:
  void SetUp() override { test::ApiTest::SetUp(); }
  // The API clients go first, while the host still serves them. The host is then told to stop, and
  // must exit with status 0 for the test to pass.
  void TearDown() override {
    OrvSpectralApi::Destroy(&late_);
    OrvSpectralApi::Destroy(&spectral_);
    test::ApiTest::TearDown();
    // Null when a test ended before StartHost created the process.
    if (host_) {
      host_->Signal(SIGTERM);
      const int status = host_->Finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host_->err_text();
    }
  }
  void StartHost(int flicker_mode) {
    // The temporary stream is closed at the end of this statement, so the registry is complete on
    // disk before the host process is launched with that directory.
    std::ofstream(reg_.path() + "/vd6282.reg") << Registry(flicker_mode);
    host_ = std::make_unique<test::SimHostProcess>(
        ORV_SIM_HOST, std::vector<std::string>{"--dev-dir", dev_.path(), "--channel", kChannel, "--board", "example",
                                               "--reg", reg_.path()});
    // Waits for the host's own announcement, so that the client below isn't created before there
    // is something to connect to.
    ASSERT_TRUE(host_->OutputShows("orv-sim-host: serving"));
    ASSERT_EQ(OrvSpectralApi::Create(&spectral_, &received_), kOrvErrNone);
  }

  // One client's blocks: each at `rate_hz` from the flicker channel at `gain` with nothing
  // saturated, the sequence numbers running on without a gap, and the samples the ripple shifted
  // right by `shift` from some phase on (from the capture's start, phase 0, for the first client).
  static void CheckBlocks(const std::vector<Block>& blocks, uint32_t rate_hz, float gain, int shift, bool from_start) {
    ASSERT_FALSE(blocks.empty());
    std::vector<int32_t> all;
    for (size_t i = 0; i < blocks.size(); i++) {
      SCOPED_TRACE("block " + std::to_string(i));
      const FlickerDataBlock& b = blocks[i].block;
      EXPECT_EQ(b.sample_rate_hz, rate_hz);
      EXPECT_EQ(b.channel_mask, kFlickerChannel);
      EXPECT_EQ(b.gain, gain);
      EXPECT_EQ(b.saturation_count, 0);
      if (i > 0) {
        // Sequence numbers count samples, not blocks: after a block numbered 0 with 100 samples
        // the next must be 100. A late client's numbering starts at 0 as well, whatever the first
        // client has already received.
        const FlickerDataBlock& prev = blocks[i - 1].block;
        EXPECT_EQ(b.sequence_number, prev.sequence_number + prev.sample_count);
      } else {
        EXPECT_EQ(b.sequence_number, 0u);
      }
      // Joined into one run so that the ripple is also checked across block borders, where a lost
      // or repeated sample would shift the rest.
      all.insert(all.end(), blocks[i].samples.begin(), blocks[i].samples.end());
    }
    // The phase search below reads the first three samples.
    ASSERT_GE(all.size(), 3u);
    auto expected = [&](uint64_t k) { return vd6282_scene::Ripple(k) >> shift; };
    // kRipplePeriod stands for "not found", as valid phases run from 0 to kRipplePeriod - 1.
    uint32_t phase = kRipplePeriod;
    for (uint32_t p = 0; p < kRipplePeriod && phase == kRipplePeriod; p++) {
      // One value may occur at several points of a period, for instance on the way up and on the
      // way down, so three neighbours have to match.
      if (all[0] == expected(p) && all[1] == expected(p + 1) && all[2] == expected(p + 2)) phase = p;
    }
    ASSERT_LT(phase, kRipplePeriod) << all[0];
    if (from_start) {
      EXPECT_EQ(phase, 0u);
    }
    // With phase 5, sample 10 is compared with the ripple at 15. ASSERT stops at the first
    // mismatch, since one slip would make most later samples fail too.
    for (size_t k = 0; k < all.size(); k++) {
      ASSERT_EQ(all[k], expected(phase + k)) << k;
    }
  }

  test::TempDir reg_;
  std::unique_ptr<test::SimHostProcess> host_;
  Received received_;
  Received late_received_;
  OrvSpectralApi* spectral_ = nullptr;
  OrvSpectralApi* late_ = nullptr;
};

TEST_F(Vd6282SpectralSimHostTest, AmbientLightAndEveryParameterReachTheChip) {
  StartHost(0);
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeAmbientLight));
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeFlicker));
  ASSERT_EQ(spectral_->EnableAmbientLightSensor(kSensorReportingModeContinuous), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return received_.samples().size() >= 2; }));
  EXPECT_EQ(spectral_->DisableAmbientLightSensor(), kOrvErrNone);
  for (const auto& [type, values] : received_.samples()) {
    EXPECT_EQ(type, 12u);
    ASSERT_EQ(values.size(), 14u);
    // Six channels with light, their six gains, the exposure in ms and the full scale.
    for (size_t i = 0; i < 6; i++) EXPECT_GT(values[i], 0.0f) << i;
    // Index 13 is the last of 6 + 6 + 1 + 1 values. 16777215 is 2^24 - 1, which a float holds
    // exactly, so plain equality works.
    EXPECT_EQ(values[13], 16777215.0f);
  }

  // The cases below capture these by reference and several share one. `saturation` and `metrics`
  // start at 1, so a call that succeeds without writing them fails its check for 0.
  unsigned int applied = 0;
  float gain = 0;
  unsigned char reg = 0;
  unsigned long uid = 0;
  bool on = false;
  unsigned int mask = 0;
  unsigned short saturation = 1;
  FlickerFrequencyMetrics metrics{1, 1, 1, 1};
  struct Case {
    const char* name;
    std::function<OrvErr()> call;
    OrvErr err;
    std::function<void()> check;
  };
  // Order matters: register 0x50 and the auto gain and calibration switches are set by one case
  // and read back by a later one. The exposure, gain and period cases check the value applied, not
  // the one requested: 100000 gives 99200. In the refusals, 0 names no channel, 0x03 sets two
  // bits, and pedestal 8 fails where 3 was accepted.
  const Case cases[] = {
      {"exposure", [&] { return spectral_->SetExposureTime(100000, &applied); }, kOrvErrNone,
       [&] { EXPECT_EQ(applied, 99200u); }},
      {"gain", [&] { return spectral_->SetGain(0x01, 1000.0f, &gain); }, kOrvErrNone, [&] { EXPECT_EQ(gain, 500.0f); }},
      {"sampling period", [&] { return spectral_->SetSamplingPeriod(10250, &applied); }, kOrvErrNone,
       [&] { EXPECT_EQ(applied, 20500u); }},
      {"register written", [&] { return spectral_->SetRegister(0x50, 0xAB); }, kOrvErrNone, [] {}},
      {"register read", [&] { return spectral_->GetRegister(0x50, &reg); }, kOrvErrNone,
       [&] { EXPECT_EQ(reg, 0xAB); }},
      {"identity", [&] { return spectral_->GetRegister(0x00, &reg); }, kOrvErrNone, [&] { EXPECT_EQ(reg, 0x70); }},
      {"uid", [&] { return spectral_->GetDeviceUid(&uid); }, kOrvErrNone, [] {}},
      {"torch", [&] { return spectral_->SetTorchLightState(false); }, kOrvErrNone, [] {}},
      {"spectral auto gain off", [&] { return spectral_->SetSpectralAutoGainEnabled(false); }, kOrvErrNone, [] {}},
      {"spectral auto gain", [&] { return spectral_->GetSpectralAutoGainEnabled(&on); }, kOrvErrNone,
       [&] { EXPECT_FALSE(on); }},
      {"apply factory calibration", [&] { return spectral_->SetSpectralApplyFacCalEnabled(true); }, kOrvErrNone, [] {}},
      {"factory calibration applied", [&] { return spectral_->GetSpectralApplyFacCal(&on); }, kOrvErrNone,
       [&] { EXPECT_TRUE(on); }},
      {"flicker metrics", [&] { return spectral_->GetFlickerFrequencyMetrics(&metrics); }, kOrvErrNone,
       [&] { EXPECT_EQ(metrics.saturation, 0); }},
      {"flicker saturation", [&] { return spectral_->GetFlickerSaturation(&saturation); }, kOrvErrNone,
       [&] { EXPECT_EQ(saturation, 0); }},
      {"flicker channel", [&] { return spectral_->SetFlickerChannel(0x20, 0x08); }, kOrvErrNone, [] {}},
      {"flicker pedestal", [&] { return spectral_->SetFlickerPedestal(3); }, kOrvErrNone, [] {}},
      {"flicker auto gain on", [&] { return spectral_->SetFlickerAutoGainEnabled(true); }, kOrvErrNone, [] {}},
      {"flicker auto gain", [&] { return spectral_->GetFlickerAutoGainEnabled(&on); }, kOrvErrNone,
       [&] { EXPECT_TRUE(on); }},
      {"flicker config", [&] { return spectral_->GetFlickerConfig(&mask, &gain); }, kOrvErrNone,
       [&] { EXPECT_EQ(mask, kFlickerChannel); }},
      // Refusals of the chip's driver.
      {"no flicker channel", [&] { return spectral_->SetFlickerChannel(0, 0); }, kOrvErrMsg, [] {}},
      {"two flicker channels", [&] { return spectral_->SetFlickerChannel(0x03, 0); }, kOrvErrMsg, [] {}},
      {"a pedestal too big", [&] { return spectral_->SetFlickerPedestal(8); }, kOrvErrMsg, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check must directly follow its call, because a later case may overwrite the shared
    // output. A wrong result ends the test, as later cases build on the state left by earlier
    // ones.
    ASSERT_EQ(c.call(), c.err);
    c.check();
  }
}

// A capture mode: its rate, and the width the decoded ripple keeps.
struct Capture {
  const char* name;
  // Written into the host's registry by StartHost, so it is fixed before the chip's driver starts.
  int flicker_mode;
  uint32_t rate_hz;
  unsigned char output_bits;
  // Bits dropped from the 24-bit ripple, so output_bits + shift is 24 in both rows. In direct
  // capture 0x123456 would arrive as 0x1234.
  int shift;
};
const Capture kCaptures[] = {
    // 4-byte samples, the 8 low bits ignored, at the PDM configuration's rate.
    {"Normal", 0, vd6282_scene::kPcmRateHz, 24, 0},
    // 2-byte samples, the top 16 bits of the ripple, at the direct-capture rate.
    {"Direct", 1, 4000, 16, 8},
};

// gtest finds this by argument-dependent lookup, so it has to stay in Capture's namespace. Without
// it a failing parameter is printed as raw bytes.
void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }

class Vd6282FlickerSimHostTest : public Vd6282SpectralSimHostTest, public ::testing::WithParamInterface<Capture> {};

// Both modes decode to the ripple, and a second client that joins running flicker gets the format
// before its data.
TEST_P(Vd6282FlickerSimHostTest, BlocksAreThePdmCapturesRippleAlsoForAClientThatJoins) {
  const Capture& c = GetParam();
  StartHost(c.flicker_mode);
  {
    unsigned int mask = 0;
    float gain = 0;
    // Read before flicker is enabled; this gain is then expected in every block of both clients.
    ASSERT_EQ(spectral_->GetFlickerConfig(&mask, &gain), kOrvErrNone);
    std::vector<int32_t> buffer(4096);
    std::vector<int32_t> late_buffer(4096);
    ASSERT_EQ(spectral_->EnableFlickerSensor(buffer.data(), buffer.size(), c.output_bits), kOrvErrNone);
    // Three blocks received prove that flicker is running, so the second client really joins a
    // capture in progress.
    ASSERT_TRUE(test::WaitUntil([&] { return received_.blocks().size() >= 3; }));
    ASSERT_EQ(OrvSpectralApi::Create(&late_, &late_received_), kOrvErrNone);
    ASSERT_EQ(late_->EnableFlickerSensor(late_buffer.data(), late_buffer.size(), c.output_bits), kOrvErrNone);
    ASSERT_TRUE(test::WaitUntil([&] { return late_received_.blocks().size() >= 3; }));
    EXPECT_EQ(late_->DisableFlickerSensor(), kOrvErrNone);
    EXPECT_EQ(spectral_->DisableFlickerSensor(), kOrvErrNone);
    {
      SCOPED_TRACE("first client");
      // The first client started the capture, so its samples must begin at phase 0; the late one
      // may begin at any phase.
      CheckBlocks(received_.blocks(), c.rate_hz, gain, c.shift, true);
    }
    {
      SCOPED_TRACE("late client");
      CheckBlocks(late_received_.blocks(), c.rate_hz, gain, c.shift, false);
    }
  }
}

// The generator ends the test names in Normal and Direct instead of 0 and 1. Names in kCaptures
// must therefore be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Modes, Vd6282FlickerSimHostTest, ::testing::ValuesIn(kCaptures),
                         [](const ::testing::TestParamInfo<Capture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
