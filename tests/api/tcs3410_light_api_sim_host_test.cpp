// The spectral and flicker API against the simulated co-processor, orv-sim-host on the light
// board with a registry that lists the tcs3410 alone at priority 0: the parameters it answers and
// those no spectral sensor serves, and flicker blocks that decode to the scene's waveform.
//
// The scene's chip releases each capture's compressed bytes group by group in time, so the
// driver's drains cut samples after any of their groups; every 29th and 31st sample takes three
// and four groups, so cuts after one, two and three groups of a sample all come within a few
// captures. The board's chip is healthy; where the test's registry asks the scene's faults, every
// 16th capture ends with a broken marker and is discarded by the driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/orv_light_flicker_api.h"
#include "sim/boards/tcs3410_scene.h"
#include "tests/api/orv_api_test_env.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint32_t kCaptureSamples = 180;

// The light board's tcs3410 at priority 0, and nothing else.
constexpr char kRegistry[] = R"(+/log
level=4

+/dev/tcs3410/0
bus_name=i2c1
bus_freq_hz=400000
bus_addr=0x29
intr_id=10
fifo_threshold=50
priority=0

+/dev/tcs3410/0/als
gain=10
sample_time=100
als_nr_samples=180
lux_coeff=50.0
red_coeffs=0.861 -1.37 0.461
green_coeffs=2.004 -1.197 -0.186
blue_coeffs=0.132 -0.659 0.778
clear_coeffs=-1.895 1.808 0.199
wide_coeffs=0.671 0.015 -0.051
ir_compensate_ratio_low=0.078
ir_compensate_ratio_high=0.131

+/dev/tcs3410/0/color
ct_coeffs=1568.0 4269.0 2818.0

+/dev/tcs3410/0/flicker
fd_nr_samples=180
)";
// The board's chip playing the scene's faulty captures.
constexpr char kCaptureFaults[] = "\n+/sim/tcs3410\ncapture_faults=1\n";

struct Block {
  FlickerDataBlock block;
  std::vector<int32_t> samples;
};

// Every flicker block, on the API's worker; read from the test thread.
class Blocks : public OrvSpectralApiCallbackInterface {
 public:
  void SensorEventCallback(OrvSensorType, const OrvVector<float, kOrvHeapMain>&) override {}
  void FlickerDataCallback(const FlickerDataBlock* block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back({*block, std::vector<int32_t>(block->samples, block->samples + block->sample_count)});
    captures_ += block->is_discontinuous ? 1 : 0;
  }
  void ConnectCallback() override {}
  void DisconnectCallback() override {}

  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  size_t captures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captures_;
  }

 private:
  std::mutex mutex_;
  std::vector<Block> blocks_;
  size_t captures_ = 0;
};

// One client's blocks against the scene: the first begins a capture, each capture is the
// waveform of one of the scene's captures from its first sample on (whole, or cut short where the
// driver discarded it or the stream stopped; with the saturated marker's two bytes as two more
// samples), the sequence numbers run on without a gap. `*short_followed` counts the short captures
// followed by another.
void CheckBlocks(const std::vector<Block>& blocks, size_t* short_followed) {
  *short_followed = 0;
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(blocks[0].block.is_discontinuous);
  std::vector<std::vector<int32_t>> captures;
  for (size_t i = 0; i < blocks.size(); i++) {
    const FlickerDataBlock& b = blocks[i].block;
    EXPECT_EQ(b.sample_rate_hz, 7200u);
    EXPECT_EQ(b.channel_mask, 0x20);
    EXPECT_TRUE(b.gain == 512.0f || b.gain == 1024.0f) << b.gain;
    EXPECT_EQ(b.dc_offset, -1.0f);
    if (i > 0) {
      const FlickerDataBlock& prev = blocks[i - 1].block;
      EXPECT_EQ(b.sequence_number, prev.sequence_number + prev.sample_count) << i;
    }
    if (b.is_discontinuous) captures.emplace_back();
    captures.back().insert(captures.back().end(), blocks[i].samples.begin(), blocks[i].samples.end());
  }
  for (size_t c = 0; c < captures.size(); c++) {
    SCOPED_TRACE("capture " + std::to_string(c));
    const std::vector<int32_t>& got = captures[c];
    ASSERT_FALSE(got.empty());
    // The scene's capture with this phase.
    int phase = -1;
    for (int p = 0; p < 12 && phase < 0; p++) {
      if (got[0] == tcs3410_scene::Waveform(p, 0) && (got.size() < 2 || got[1] == tcs3410_scene::Waveform(p, 1))) {
        phase = p;
      }
    }
    ASSERT_GE(phase, 0) << got[0];
    const size_t whole = std::min<size_t>(got.size(), kCaptureSamples);
    for (uint32_t k = 0; k < whole; k++) {
      ASSERT_EQ(got[k], tcs3410_scene::Waveform(phase, k)) << k;
    }
    if (got.size() > kCaptureSamples) {
      EXPECT_EQ(got.size(), kCaptureSamples + 2);
      EXPECT_EQ(got[kCaptureSamples], got[kCaptureSamples - 1]);
      EXPECT_EQ(got[kCaptureSamples + 1], got[kCaptureSamples - 1]);
    }
    *short_followed += got.size() < kCaptureSamples && c + 1 < captures.size() ? 1 : 0;
  }
}

class Tcs3410SpectralSimHostTest : public test::ApiTest {
 protected:
  void SetUp() override {
    test::ApiTest::SetUp();
    std::ofstream(reg_.path() + "/tcs3410.reg") << kRegistry << (WithCaptureFaults() ? kCaptureFaults : "");
    host_ = std::make_unique<test::SimHostProcess>(
        ORV_SIM_HOST, std::vector<std::string>{"--dev-dir", dev_.path(), "--channel", kChannel, "--board", "light",
                                               "--reg", reg_.path()});
    ASSERT_TRUE(host_->OutputShows("orv-sim-host: serving"));
    ASSERT_EQ(OrvSpectralApi::Create(&spectral_, &blocks_), kOrvErrNone);
  }
  void TearDown() override {
    OrvSpectralApi::Destroy(&late_);
    OrvSpectralApi::Destroy(&spectral_);
    test::ApiTest::TearDown();
    const int status = FinishHost();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host_->err_text();
  }
  virtual bool WithCaptureFaults() const { return false; }
  // Stops the host (once) and returns its wait status; its output is read to its end.
  int FinishHost() {
    if (!host_status_) {
      host_->Signal(SIGTERM);
      host_status_ = host_->Finish();
    }
    return *host_status_;
  }

  test::TempDir reg_;
  std::unique_ptr<test::SimHostProcess> host_;
  Blocks blocks_;
  Blocks late_blocks_;
  OrvSpectralApi* spectral_ = nullptr;
  OrvSpectralApi* late_ = nullptr;
  std::optional<int> host_status_;
};

class Tcs3410FaultyCapturesSimHostTest : public Tcs3410SpectralSimHostTest {
 protected:
  bool WithCaptureFaults() const override { return true; }
};

TEST_F(Tcs3410SpectralSimHostTest, TheFlickerSensorAnswersItsParametersAndNoSpectralSensorIsThere) {
  EXPECT_FALSE(spectral_->IsSensorSupported(kSensorTypeAmbientLight));
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeFlicker));
  // The spectral sensor's parameters find no sensor.
  unsigned int applied = 0;
  float gain = 0;
  unsigned char reg = 0;
  unsigned long uid = 0;
  bool on = false;
  EXPECT_EQ(spectral_->EnableAmbientLightSensor(kSensorReportingModeContinuous), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetExposureTime(1000, &applied), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetGain(1, 2.0f, &gain), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetSamplingPeriod(1000, &applied), kOrvErrNotFound);
  EXPECT_EQ(spectral_->GetRegister(0x92, &reg), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetRegister(0x80, 0), kOrvErrNotFound);
  EXPECT_EQ(spectral_->GetDeviceUid(&uid), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetTorchLightState(true), kOrvErrNotFound);
  EXPECT_EQ(spectral_->GetSpectralAutoGainEnabled(&on), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetSpectralAutoGainEnabled(true), kOrvErrNotFound);
  EXPECT_EQ(spectral_->GetSpectralApplyFacCal(&on), kOrvErrNotFound);
  EXPECT_EQ(spectral_->SetSpectralApplyFacCalEnabled(true), kOrvErrNotFound);
  // The flicker sensor's, from the device's state.
  FlickerFrequencyMetrics metrics{1, 1, 1, 1};
  ASSERT_EQ(spectral_->GetFlickerFrequencyMetrics(&metrics), kOrvErrNone);
  EXPECT_EQ(metrics.freq_metric_0, 0);
  EXPECT_EQ(metrics.freq_metric_1, 0);
  EXPECT_EQ(metrics.saturation, 0);
  EXPECT_EQ(metrics.freq_metric_byte, 0);
  unsigned short saturation = 1;
  ASSERT_EQ(spectral_->GetFlickerSaturation(&saturation), kOrvErrNone);
  EXPECT_EQ(saturation, 0);
  EXPECT_EQ(spectral_->SetFlickerChannel(0x20, 0), kOrvErrNone);
  EXPECT_EQ(spectral_->SetFlickerPedestal(3), kOrvErrNone);
  EXPECT_EQ(spectral_->SetFlickerAutoGainEnabled(false), kOrvErrNone);
  ASSERT_EQ(spectral_->GetFlickerAutoGainEnabled(&on), kOrvErrNone);
  EXPECT_TRUE(on);
  unsigned int mask = 0;
  ASSERT_EQ(spectral_->GetFlickerConfig(&mask, &gain), kOrvErrNone);
  EXPECT_EQ(mask, 0x20u);
  EXPECT_TRUE(gain == 512.0f || gain == 1024.0f) << gain;
}

TEST_F(Tcs3410FaultyCapturesSimHostTest, FlickerBlocksAreTheScenesWaveformAlsoForAClientThatJoinsMidCapture) {
  std::vector<int32_t> buffer(1024);
  std::vector<int32_t> late_buffer(1024);
  ASSERT_EQ(spectral_->EnableFlickerSensor(buffer.data(), buffer.size(), 12), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return blocks_.captures() >= 3; }));
  // The second client's start comes during a capture, more often than not.
  ASSERT_EQ(OrvSpectralApi::Create(&late_, &late_blocks_), kOrvErrNone);
  ASSERT_EQ(late_->EnableFlickerSensor(late_buffer.data(), late_buffer.size(), 12), kOrvErrNone);
  // Past the scene's first discarded capture (its 16th).
  ASSERT_TRUE(test::WaitUntil([&] { return blocks_.captures() >= 20 && late_blocks_.captures() >= 3; }));
  EXPECT_EQ(late_->DisableFlickerSensor(), kOrvErrNone);
  EXPECT_EQ(spectral_->DisableFlickerSensor(), kOrvErrNone);
  size_t short_followed = 0;
  {
    SCOPED_TRACE("first client");
    CheckBlocks(blocks_.blocks(), &short_followed);
    EXPECT_GE(short_followed, 1u);
  }
  {
    SCOPED_TRACE("late client");
    CheckBlocks(late_blocks_.blocks(), &short_followed);
  }
}

// The board's own chip: whole captures of the scene's waveform, and the flicker path logs no error
// or warning.
TEST_F(Tcs3410SpectralSimHostTest, TheBoardsHealthyChipGivesWholeCapturesAndNoFlickerFaultLines) {
  std::vector<int32_t> buffer(1024);
  ASSERT_EQ(spectral_->EnableFlickerSensor(buffer.data(), buffer.size(), 12), kOrvErrNone);
  // Past the captures the faulty scene breaks and saturates (its 4th, 12th and 16th).
  ASSERT_TRUE(test::WaitUntil([&] { return blocks_.captures() >= 20; }));
  EXPECT_EQ(spectral_->DisableFlickerSensor(), kOrvErrNone);
  size_t short_followed = 0;
  const std::vector<Block> blocks = blocks_.blocks();
  CheckBlocks(blocks, &short_followed);
  EXPECT_EQ(short_followed, 0u);
  OrvSpectralApi::Destroy(&spectral_);
  const int status = FinishHost();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string output = host_->out_text() + host_->err_text();
  // The driver's lines are there to be seen.
  EXPECT_NE(output.find("TCS3410: "), std::string::npos) << output;
  for (const char* line : {"Flicker is saturated.", "Flicker end marker is missing!"}) {
    EXPECT_EQ(output.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orv
