// The vd6282 driver beyond the generic driver test, against its chip model and the PDM capture
// stand-in: the value conversions, the probe with and without a capture, the chip's bring-up and
// its OTP, the parameter-access answers, the spectral polls with their watchdog and automatic gain
// and exposure, the on-change rule, the rear light's lux and transforms, flicker with its gain
// search, its capture modes and its clients, and the registry's settings and live changes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/light/vd6282_device.h"
#include "msg/orv_fbb.h"
#include "sim/orv_sim_pdm.h"
#include "sim/orv_sim_vd6282.h"
#include "tests/drivers/light/flicker_test_client.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv {
namespace {

using test::kMs;
using Props = test::DeviceProps;

// The two paths differ by the "/fac_cal" prefix alone, and both end in 1, so appending "0" to
// either one names the sibling device 10.
constexpr char kPath[] = "/dev/vd6282/1";
constexpr char kFacCalPath[] = "/fac_cal/dev/vd6282/1";
constexpr int32_t kPdmId = 3;
constexpr OrvSensorType kSpectral = Vd6282SpectralSensor::kType;
constexpr size_t kCounts = Vd6282SpectralSensor::kSlotCounts;
// A spectral sample carries its six counts side by side from kSlotCounts in channel order, so a
// channel's count is that slot plus the channel's index.
constexpr size_t kGreenCount = kCounts + Vd6282Sample::kGreen;
constexpr OrvSensorType kFlicker = Vd6282FlickerSensor::kType;
constexpr OrvSensorType kRearLight = Vd6282RearLightSensor::kType;
constexpr uint8_t kGet = kVd6282AccessGet;
constexpr uint8_t kSet = kVd6282AccessSet;

// A valid calibration: channel trims 64, 128, 255, 0 (unity), 100 and 128; bytes 6, 7 and 15 give
// the oscillator trim 1, 1, 0xAC, 9; bytes 8 to 14 hold the uid's 56 bits, 1.
constexpr std::array<uint8_t, 16> kOtp = {64, 128, 255, 0, 100, 128, 0x5A, 0xC3, 0, 0, 0, 0, 0, 0, 0x01, 0x90};
// v = 1: w = (1 & 7) << 53 | 1 >> 3 = 2^53, and the uid is 2^53 ^ 2^49 ^ ... ^ 2^1, bit 1 of each
// of the fourteen low nibbles.
constexpr uint64_t kOtpUid = 0x22222222222222;

// The smallest set of properties that brings the device up, keyed by subnode, with "" for the
// device's own node. It has no "spectral" or "flicker" node on purpose: tests that need one add
// it, and the settings test relies on their absence.
Props BaseProps() {
  return {{"",
           {{"bus_name", "i2c5"},
            {"bus_freq_hz", "400000"},
            {"bus_addr", "0x20"},
            {"pdm_id", std::to_string(kPdmId)},
            {"pcm_rate_hz", "8000"}}},
          {"rls", {{"lux_scale", "1.0"}}}};
}

// The stand-in's waveform: a triangle of 80 samples between -2^19 and 2^19.
int32_t Wave(uint64_t k) {
  // Sample 0 gives -524,288, sample 40 gives 40 x 26,214 - 524,288 = 524,272, just under 2^19, and
  // sample 79 is back at -498,074. The value depends on the index alone, so a test can work out
  // any sample from its position in the stream.
  const int32_t t = static_cast<int32_t>(k % 80);
  return (t < 40 ? t : 80 - t) * 26214 - 524288;
}

// The 24-bit signal of a 4-byte little-endian normal-capture sample, its low 8 bits ignored.
int32_t NormalSample(const std::vector<uint8_t>& bytes, size_t i) {
  // Assembled unsigned, so that a top byte of 0x80 or more can be shifted into place without
  // signed overflow.
  uint32_t raw = 0;
  for (size_t b = 0; b < 4; b++) raw |= static_cast<uint32_t>(bytes[4 * i + b]) << (8 * b);
  // The cast comes before the shift so that the sign is carried down. Bytes 0, 0, 0, 0xF8 give
  // 0xF8000000, which is -134,217,728 as signed and -524,288 after the shift: the first sample of
  // Wave.
  return static_cast<int32_t>(raw & 0xFFFFFF00u) >> 8;
}

class Vd6282Test : public test::DriverTest {
 protected:
  // The bus name and address here must match bus_name and bus_addr in BaseProps, or the probe
  // finds no chip. The OTP, the waveform and the capture are in place before any test adds a
  // device, because the probe already needs the OTP and the capture.
  Vd6282Test() : DriverTest({{&Vd6282DeviceMgr::Init, &Vd6282DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x20, &chip_);
    chip_.SetOtp(kOtp);
    pdm_.SetWaveform(&Wave);
    pdm_.Install();
  }
  // The order matters: clients disconnect first, while the driver is still there to end their
  // flicker requests, then the base class takes the driver down, and the clock is put back last so
  // that a stopped time does not reach the next test.
  void TearDown() override {
    // A client's reporters go with its connection.
    for (auto& c : clients_) c->SetIsConnected(false);
    // Drops the fixture's references; raw pointers handed out by Client must not be used after
    // this.
    clients_.clear();
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // `changes` is laid over BaseProps, so a test names just what differs. A second device needs its
  // own path, and a device must be removed before its path is added again.
  void AddDevice(const Props& changes = {}, const char* path = kPath) {
    AddChild(path, test::DeviceScript(path, test::ChangedProps(BaseProps(), changes)));
  }
  // Returns 0 when no sensor of the type is listed.
  static uint32_t Handle(OrvSensorType type) {
    refcount::reffed_ptr<OrvSensor> s = test::ListedSensor(type);
    return s ? s->handle() : 0;
  }
  // A column of the device's row of "vd6282_stats".
  static uint32_t Stat(const char* col) { return static_cast<uint32_t>(std::stoul(test::ReadValue("vd6282_stats", 0, col))); }
  // What was queued on the driver's context before has run.
  static void Flush() {
    // Posts an empty task to the spectral sensor's sampling worker and waits for it, so tasks
    // queued there earlier are done. It needs a listed device; without one the assertion records a
    // failure and returns from this helper, not from the calling test.
    refcount::reffed_ptr<OrvSensor> s = test::ListedSensor(kSpectral);
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::RunOnWorker(s->sampling_worker(), [] {}));
  }
  // The bytes of each write to `reg` since the log was cleared, the register left out.
  std::vector<std::vector<uint8_t>> WritesTo(uint8_t reg) {
    // A burst is found under its first register alone: the six photodiode bytes written from
    // kRegSelPd are one entry of six bytes, and asking for kRegSelPd + 5 would not find them.
    std::vector<std::vector<uint8_t>> out;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      // One transmitted byte is just a register address for a read, so a write has at least two.
      // Transfers that returned an error are left out, as the chip did not take them.
      if (e.tx.size() >= 2 && e.tx[0] == reg && e.result == kOrvErrNone) out.emplace_back(e.tx.begin() + 1, e.tx.end());
    }
    return out;
  }
  // Keeps the order and the repeats, so a whole bring-up can be compared as one list. A write that
  // was made to fail does not appear.
  std::vector<uint8_t> WrittenRegs() {
    std::vector<uint8_t> regs;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      if (e.tx.size() >= 2 && e.result == kOrvErrNone) regs.push_back(e.tx[0]);
    }
    return regs;
  }
  // Reads of `reg` alone since the log was cleared.
  size_t ReadsOf(uint8_t reg) {
    // Counts transfers that send the register address and nothing else. Unlike the write helpers
    // it does not look at the result, so failed reads count too.
    size_t n = 0;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) n += e.tx.size() == 1 && e.tx[0] == reg ? 1 : 0;
    return n;
  }
  // Spectral measurements come only as the test moves the library's clock on.
  static void StopClock() { compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs())); }
  // Moves the stopped clock past any exposure and returns the stream's next sample.
  static test::StreamSample NextSample(test::SensorStream* stream) {
    // The longest exposure these tests reach is 409.6 ms, so a step of 500 ms completes one
    // measurement. The clock then stands still again, and later polls find nothing new.
    compat::AdvanceClockNs(500 * kMs);
    EXPECT_TRUE(stream->WaitFor(1));
    std::vector<test::StreamSample> got = stream->Take();
    // Exactly one sample is expected; a second would mean a poll reported the same measurement
    // twice or an earlier sample was left untaken.
    EXPECT_EQ(got.size(), 1u);
    // On failure an empty sample is returned, so a caller that reads it with values.at() gets an
    // exception instead of a read past the end.
    return got.empty() ? test::StreamSample{} : got.back();
  }
  // One parameter access of sensor `type`, with `fill` adding the request's fields.
  OrvErr Access(OrvSensorType type, uint8_t access, uint8_t param, OrvResp* resp,
                const std::function<void(Vd6282MsgAccessReqRespBuilder*)>& fill = nullptr) {
    // The request is built in place: access and param first, then whatever `fill` adds. The caller
    // supplies the response because the answer is read from it after this returns.
    OrvFbb<Vd6282MsgAccessReqRespBuilder> payload;
    payload.Table()->add_access(access);
    payload.Table()->add_param(param);
    // Calling an empty std::function throws, so a request without extra fields skips it.
    if (fill) fill(payload.Table());
    return Send(Handle(type), kOrvReqTypeSpectralAccess, resp, &payload);
  }
  // For requests to the spectral sensor where the error code is all that matters; the answer is
  // dropped with the local response.
  OrvErr Access(uint8_t access, uint8_t param, const std::function<void(Vd6282MsgAccessReqRespBuilder*)>& fill) {
    OrvResp resp;
    return Access(kSpectral, access, param, &resp, fill);
  }
  // The fixture keeps the reference and the test gets a plain pointer. The pointer stays good when
  // the vector grows, since the vector moves references and not the clients themselves.
  test::FlickerTestClient* Client() {
    clients_.push_back(test::FlickerTestClient::Create());
    return clients_.back().get();
  }
  // A block of `n` samples from the stand-in, once the driver has taken it.
  void ProduceAndWait(size_t n) {
    // The count is read before producing; read afterwards, it could already include this block and
    // the wait would never end well.
    const uint64_t before = pdm_.Callbacks();
    ASSERT_TRUE(pdm_.Produce(n));
    ASSERT_TRUE(test::WaitUntil([&] { return pdm_.Callbacks() > before; }));
    // The callback count shows that the block was handed over, not that the driver has processed
    // it, so the work it queued is waited for as well.
    Flush();
  }
  // The codes of each gain write (all six channels) since the log was cleared.
  std::vector<std::vector<uint8_t>> GainWrites() { return WritesTo(OrvSimVd6282::kRegGain); }

  // The chip and the capture belong to the test and outlast the devices it adds, so registers and
  // counters can still be read after a device has been removed.
  OrvSimVd6282 chip_;
  OrvSimPdm pdm_{kPdmId};
  std::vector<refcount::reffed_ptr<test::FlickerTestClient>> clients_;
};

// ---- Conversions ----

TEST(Vd6282ConversionTest, ExposurePeriodSaturationAndGainLookups) {
  using Gain = Vd6282AlsGain;
  // Both sides are 64 bits wide so that register values, microseconds and gain indices fit one
  // table without narrowing.
  struct Case {
    const char* what;
    uint64_t got;
    uint64_t want;
  };
  // Exposure registers count steps of 1,600 us, rounded down and held between 1 and 1000: 80,000 /
  // 1,600 = 50, while 2,000,000 / 1,600 = 1,250 becomes 1000. Saturation is 910 per step up to the
  // 16-bit limit: 71 x 910 = 64,610, but 80 x 910 = 72,800 gives 65,535. Periods count steps of
  // 20,500 us rounded to nearest, so 10,250 is the smallest that gives 1.
  const Case cases[] = {
      {"exposure 1000 us is raised to one step", Vd6282DoubleRegValue::FromUs(1000), 1},
      {"register 1", Vd6282DoubleRegValue::ToUs(1), 1600},
      {"exposure 80,000 us", Vd6282DoubleRegValue::FromUs(80000), 50},
      {"exposure 2,000,000 us is capped", Vd6282DoubleRegValue::FromUs(2'000'000), 1000},
      {"register 1000", Vd6282DoubleRegValue::ToUs(1000), 1'600'000},
      {"register bits above 10 do not count", Vd6282DoubleRegValue::ToUs(0x400 | 50), 80000},
      {"saturation of register 80", Vd6282ExposureToSaturation16(80), 65535},
      {"saturation of register 50", Vd6282ExposureToSaturation16(50), 50 * 910},
      {"saturation of register 71", Vd6282ExposureToSaturation16(71), 71 * 910},
      {"period 0 us", Vd6282RegValue::FromUs(0), 0},
      {"period 10,249 us", Vd6282RegValue::FromUs(10249), 0},
      {"period 10,250 us", Vd6282RegValue::FromUs(10250), 1},
      {"period register 1", Vd6282RegValue::ToUs(1), 20500},
      {"period 6,000,000 us is capped", Vd6282RegValue::FromUs(6'000'000), 255},
      {"SetGain's lookup of 100", Gain::LookupGainIdx(100, Gain::kMidpoint, 0, 19), 4},
      {"SetGain's lookup of 1000", Gain::LookupGainIdx(1000, Gain::kMidpoint, 0, 19), 0},
      {"SetGain's lookup of 0.5", Gain::LookupGainIdx(0.5f, Gain::kMidpoint, 0, 19), 19},
      {"SetGain's lookup of 2.0", Gain::LookupGainIdx(2.0f, Gain::kMidpoint, 0, 19), 15},
      {"exact lookup of 4.0 within 7 to 19", Gain::LookupGainIdx(4.0f, Gain::kExact, 7, 19), 13},
      {"exact lookup of 1000 within 7 to 19", Gain::LookupGainIdx(1000, Gain::kExact, 7, 19), 7},
      {"a start beyond the end", Gain::LookupGainIdx(1000, Gain::kExact, 25, 30), 19},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
}

TEST(Vd6282ConversionTest, TheOtpsTrimsAndUid) {
  Vd6282OtpData otp;
  std::copy(kOtp.begin(), kOtp.end(), otp.bytes);
  EXPECT_TRUE(otp.Valid());
  // The stored 0 of channel 3 reads as unity, 128. The seventh entry asks for index 6, one past
  // the last channel, and also expects unity.
  const uint32_t gains[] = {64, 128, 255, 128, 100, 128, 128};
  for (size_t ch = 0; ch < std::size(gains); ch++) {
    EXPECT_EQ(otp.GetGain(ch), gains[ch]) << ch;
  }
  EXPECT_EQ(otp.GetUid(), kOtpUid);
  // Without valid calibration every trim is unity.
  otp.bytes[14] = 0x08;
  // Changing byte 14 from 0x01 to 0x08 is enough to make the data invalid. The trim bytes are
  // untouched: channel 0 still stores 64, yet its trim now answers as 128.
  EXPECT_FALSE(otp.Valid());
  EXPECT_EQ(otp.GetGain(0), 128u);
}

// Covers two pure functions without a device: the decision whether a spectral sample differs
// enough to report, and the conversion of a green count to lux.
TEST(Vd6282ConversionTest, TheSpectralChangeRuleAndTheRearLightsLux) {
  // Thresholds (10, 0.05) on green, the other channels left out.
  float thresholds[6][2] = {{-1, 0}, {10, 0.05f}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 0}};
  // The reference sample. Green is 1000, so the relative threshold of 0.05 allows a difference of
  // 50 and outweighs the absolute threshold of 10.
  const float last[6] = {5, 1000, 7, 9, 11, 13};
  struct Case {
    float green;
    int skip;
    int count;
    bool change;
  };
  // A difference of 49 is beyond the absolute 10 but within the relative 50 and reports nothing;
  // 51 reports, in both directions. Skipping channel 1 hides the same 51. A count of 5 instead of
  // 6 reports a change even with green unchanged.
  const Case cases[] = {
      {1049, -1, 6, false}, {1051, -1, 6, true}, {951, -1, 6, false}, {949, -1, 6, true},
      {1051, 1, 6, false},  {1000, -1, 5, true},
  };
  for (const Case& c : cases) {
    // The other five channels move far from the reference, for example 5 to 500. A false result
    // therefore also proves that a negative value in either half of a threshold pair takes its
    // channel out.
    float now[6] = {500, c.green, 700, 900, 1100, 1300};
    EXPECT_EQ(Vd6282IsSpectralChange(now, last, c.count, thresholds, c.skip), c.change)
        << c.green << " skip " << c.skip << " count " << c.count;
  }
  Vd6282Sample s;
  // Lux is count / gain / exposure in ms / 256 x scale: 25,600 / 1 / 100 / 256 x 2 = 2.0. An
  // overwrite of 5.0 replaces the result, while -1.0 means none. With gain 4 the same count stands
  // for a quarter of the light, 0.5.
  s.values[Vd6282Sample::kGreen] = 25600;
  s.gains[Vd6282Sample::kGreen] = 1.0f;
  s.exposure_ms = 100;
  EXPECT_FLOAT_EQ(Vd6282RearLightLux(s, 2.0f, -1.0f), 2.0f);
  EXPECT_FLOAT_EQ(Vd6282RearLightLux(s, 2.0f, 5.0f), 5.0f);
  s.gains[Vd6282Sample::kGreen] = 4.0f;
  EXPECT_FLOAT_EQ(Vd6282RearLightLux(s, 2.0f, -1.0f), 0.5f);
}

// ---- Probe and bring-up ----

TEST_F(Vd6282Test, WithoutACaptureOfItsPdmIdTheChipIsVerifiedAndNotKept) {
  test::LogCapture log;
  // Without the PDM settings the bus is not even read.
  AddDevice({{"", {{"pcm_rate_hz", "0"}}}});
  EXPECT_TRUE(log.Contains("Invalid PCM sample rate: 0 Hz."));
  // The settings are checked before any transfer, so a bad sample rate leaves the chip's log
  // empty.
  EXPECT_TRUE(chip_.Log().empty());
  // Frees the path for the next AddDevice.
  RemoveChild(kPath);
  AddDevice({{"", {{"pdm_id", "9"}}}});
  EXPECT_TRUE(log.Contains("VD6282: Verified ID 0x70."));
  EXPECT_TRUE(log.Contains("VD6282: No PDM capture 9 on this platform."));
  EXPECT_EQ(Sensors().size(), 0u);
  // Nothing was written to the chip.
  EXPECT_TRUE(WrittenRegs().empty());
}

// Each write of the bring-up after the OTP in turn fails: its line, none of the writes after it,
// and no sensor.
TEST_F(Vd6282Test, ABringUpWriteThatFailsLogsItsLineAndLeavesNoSensor) {
  // In the order of the bring-up, which the test depends on: entry k is made to fail and the
  // entries after it must not be written. The list below pairs a log line with each entry by
  // position.
  const std::vector<uint8_t> whole = {
      OrvSimVd6282::kRegTrim, OrvSimVd6282::kRegClamp,    OrvSimVd6282::kRegSpare1,       OrvSimVd6282::kRegSelPd,
      OrvSimVd6282::kRegGain, OrvSimVd6282::kRegPedestal, OrvSimVd6282::kRegChannelEnable};
  const char* const lines[] = {"Failed to trim oscillators.",   "Failed to enable clamp.",
                               "Failed to configure SPARE1.",   "Failed to select photodiodes.",
                               "Failed to initialize gain.",    "Failed to initialize pedestal.",
                               "Failed to enable ALS channels."};
  // The driver ends these lines with the error code in brackets; built from the constant, the text
  // follows its value.
  const std::string io = " (" + std::to_string(kOrvErrIo) + ")";
  for (size_t k = 0; k < whole.size(); k++) {
    SCOPED_TRACE(lines[k]);
    test::LogCapture log;
    chip_.ClearLog();
    // Every probe of the device meets the failure.
    chip_.FailRegister(whole[k], 1000, kOrvErrIo);
    AddDevice();
    EXPECT_TRUE(log.Contains("VD6282: " + std::string(lines[k]) + io));
    EXPECT_EQ(Sensors().size(), 0u);
    const std::vector<uint8_t> regs = WrittenRegs();
    // Just the registers after the failed one are checked. Those before it were written
    // successfully, and once more by each further probe.
    for (size_t later = k + 1; later < whole.size(); later++) {
      EXPECT_EQ(std::count(regs.begin(), regs.end(), whole[later]), 0) << int{whole[later]};
    }
    // A count of 0 ends the failure, so that the next round gets as far as its own register.
    chip_.FailRegister(whole[k], 0, kOrvErrIo);
    RemoveChild(kPath);
  }
}

// Brings the device up once with valid and once with invalid OTP data, then takes a sample to show
// that the trims really reach the reported counts, and last lets the OTP never become ready.
TEST_F(Vd6282Test, BringUpTrimsTheOscillatorsFromTheOtpAndScalesTheChannelsByItsTrims) {
  struct Case {
    const char* name;
    std::array<uint8_t, 16> otp;
    int ready_after;
    std::vector<uint8_t> trim;
    std::array<uint32_t, 6> trims;
  };
  // The same bytes with the validity marker in byte 14 spoiled, so any difference in the result
  // comes from the validity check.
  std::array<uint8_t, 16> invalid = kOtp;
  invalid[14] = 0x08;
  // With valid data the oscillator trim comes from the OTP bytes. With invalid data a fixed set
  // {1, 0, 0xE3, 7} is written instead, the channel trims are all unity, and the device still
  // comes up.
  const Case cases[] = {
      {"valid calibration", kOtp, 0, {1, 1, 0xAC, 9}, {64, 128, 255, 128, 100, 128}},
      {"invalid calibration", invalid, 5, {1, 0, 0xE3, 7}, {128, 128, 128, 128, 128, 128}},
  };
  chip_.SetIrradiance({1000, 2000, 3000, 4000, 5000, 6000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip_.SetOtp(c.otp);
    // The number of status reads that answer "not ready" before the data is there.
    chip_.SetOtpReadyAfter(c.ready_after);
    chip_.ClearLog();
    AddDevice();
    ASSERT_EQ(Sensors().size(), 3u);
    // The complete sequence of successful writes. Register 0xFE appears twice because the reset is
    // set and then released before anything else is configured; the next check looks at those two
    // values.
    const std::vector<uint8_t> bring_up = {0xFE, 0xFE, 0x58, 0x3D, 0x2F, 0x72, 0x6B, 0x25, 0x32, 0x2D};
    EXPECT_EQ(WrittenRegs(), bring_up);
    EXPECT_EQ(WritesTo(OrvSimVd6282::kRegReset), (std::vector<std::vector<uint8_t>>{{1}, {0}}));
    EXPECT_EQ(WritesTo(OrvSimVd6282::kRegTrim), (std::vector<std::vector<uint8_t>>{c.trim}));
    EXPECT_EQ(WritesTo(OrvSimVd6282::kRegSelPd), (std::vector<std::vector<uint8_t>>{{7, 7, 7, 31, 15, 31}}));
    // Gain codes run four below the driver's gain indices, so code 13 is index 17, which is gain
    // 1.0.
    EXPECT_EQ(WritesTo(OrvSimVd6282::kRegGain), (std::vector<std::vector<uint8_t>>{{13, 13, 13, 13, 13, 13}}));
    EXPECT_EQ(WritesTo(OrvSimVd6282::kRegPedestal), (std::vector<std::vector<uint8_t>>{{3}}));
    // The reads that found nothing plus the one that found the data: 1 for the valid case, 6 for
    // the invalid one.
    EXPECT_EQ(ReadsOf(OrvSimVd6282::kRegOtpStatus), static_cast<size_t>(c.ready_after + 1));
    // At gain 1.0 and 80 ms each channel counts 80 per unit of light, times its trim / 128.
    StopClock();
    // The clock is stopped before the stream starts, so no measurement can complete until
    // NextSample moves time on.
    test::SensorStream* stream = Stream(kSpectral, 100 * kMs);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    const test::StreamSample s = NextSample(stream);
    // Six counts, six gains, the exposure and the full-scale value make 14.
    ASSERT_EQ(s.values.size(), 14u);
    for (size_t ch = 0; ch < 6; ch++) {
      // Light is 1000 x (ch + 1) and the exposure 80 ms. Channel 2 with trim 255 gives 80,000 x 3
      // x 255 / 128 = 478,125. The trims used here divide without remainder, so exact comparison
      // of floats is fine.
      EXPECT_EQ(s.values[kCounts + ch], static_cast<float>(80000 * (ch + 1) * c.trims[ch] / 128)) << ch;
      EXPECT_EQ(s.values[Vd6282SpectralSensor::kSlotGains + ch], 1.0f);
    }
    EXPECT_EQ(s.values[Vd6282SpectralSensor::kSlotExposureMs], 80.0f);
    // The largest 24-bit value, 2^24 - 1, which is also what a saturated channel reports.
    EXPECT_EQ(s.values[Vd6282SpectralSensor::kSlotFullScale], 16777215.0f);
    EXPECT_EQ(s.accuracy, 4u);
    stream->Stop();
    RemoveChild(kPath);
    // Lets time run again for the next bring-up, which starts without a stopped clock.
    compat::SetClockNs(-1);
  }
  // OTP data that never comes: no device.
  test::LogCapture log;
  // A value of -1 means the status never turns ready, so the driver's limit on status reads ends
  // the wait.
  chip_.SetOtpReadyAfter(-1);
  chip_.ClearLog();
  AddDevice();
  // Each probe (the node's and its child's arrival) reads the status 101 times.
  const int probes = log.Count("VD6282: Timed out waiting for OTP data.");
  EXPECT_GE(probes, 1);
  EXPECT_EQ(ReadsOf(OrvSimVd6282::kRegOtpStatus), 101u * static_cast<size_t>(probes));
  EXPECT_EQ(Sensors().size(), 0u);
}

// ---- Parameter access ----

TEST_F(Vd6282Test, EverySensorAnswersEachParameter) {
  AddDevice();
  // Gives 0x35 to 0x39 the values 0x11, 0x21, 0x31, 0x41 and 0x51, all different so that a swapped
  // byte shows. The expected metrics are 0x1121 = 4385 and 0x4151 = 16721, high byte first, with
  // 0x31 = 49 between them.
  for (uint8_t reg = 0x35; reg <= 0x39; reg++) chip_.Poke(reg, static_cast<uint8_t>(0x10 * (reg - 0x34) + 1));
  // One request and its expected outcome. `fields` lists the fields of the answer as "name=value"
  // beyond access and param; for a refused request it is not looked at.
  struct Case {
    uint8_t access;
    uint8_t param;
    std::function<void(Vd6282MsgAccessReqRespBuilder*)> fill;
    OrvErr err;
    std::vector<std::string> fields;
  };
  using B = Vd6282MsgAccessReqRespBuilder;
  // The order matters, since a get reads back what the set before it left. Exposure is rounded
  // down to whole steps: 50,000 us is 31 steps, 49,600 us. A flicker channel mask must hold
  // exactly one bit: 0 and 0x03 are invalid data, while a bit beyond the six channels is an
  // invalid argument. The list ends with exposure, gains and flicker channel at the values checked
  // after the loop.
  const std::vector<Case> cases = {
      {kSet, 0, [](B* b) { b->add_usec(50000); }, kOrvErrNone, {"usec=49600"}},
      // The exposure in force answers itself.
      {kSet, 0, [](B* b) { b->add_usec(49600); }, kOrvErrNone, {"usec=49600"}},
      {kSet, 0, [](B* b) { b->add_usec(80000); }, kOrvErrNone, {"usec=80000"}},
      {kGet, 0, nullptr, kOrvErrUnsupported, {}},
      {kGet, 1, nullptr, kOrvErrNone, {"freq_metric_0=4385", "freq_metric_1=16721", "freq_metric_byte=49"}},
      {kSet, 1, nullptr, kOrvErrUnsupported, {}},
      {kGet, 2, nullptr, kOrvErrNone, {}},
      {kSet, 2, nullptr, kOrvErrUnsupported, {}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0x04); b->add_secondary_channel_mask(0x08); }, kOrvErrNone, {}},
      {kGet, 13, nullptr, kOrvErrNone, {"channel_mask=4", "gain=1"}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0x20); }, kOrvErrNone, {}},
      {kGet, 13, nullptr, kOrvErrNone, {"channel_mask=32", "gain=1"}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0); }, kOrvErrInvalidData, {}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0x03); }, kOrvErrInvalidData, {}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0x40); }, kOrvErrInvalidArg, {}},
      {kSet, 3, [](B* b) { b->add_channel_mask(0x20); b->add_secondary_channel_mask(0x80); }, kOrvErrInvalidArg, {}},
      {kGet, 3, nullptr, kOrvErrUnsupported, {}},
      {kSet, 4, [](B* b) { b->add_channel_mask(0x01); b->add_gain(100); }, kOrvErrNone, {"gain=100"}},
      {kSet, 4, [](B* b) { b->add_channel_mask(0x02); b->add_gain(1000); }, kOrvErrNone, {"gain=500"}},
      {kSet, 4, [](B* b) { b->add_channel_mask(0x21); b->add_gain(0.5f); }, kOrvErrNone, {"gain=0.71"}},
      {kSet, 4, [](B* b) { b->add_channel_mask(0x23); b->add_gain(1); }, kOrvErrNone, {"gain=1"}},
      {kGet, 4, nullptr, kOrvErrUnsupported, {}},
      {kSet, 5, [](B* b) { b->add_reg(7); }, kOrvErrNone, {}},
      {kSet, 5, [](B* b) { b->add_reg(8); }, kOrvErrTooBig, {}},
      {kGet, 5, nullptr, kOrvErrUnsupported, {}},
      {kSet, 6, [](B* b) { b->add_usec(10250); }, kOrvErrNone, {"usec=20500"}},
      {kGet, 6, nullptr, kOrvErrUnsupported, {}},
      {kSet, 7, [](B* b) { b->add_reg_addr(0x50); b->add_reg(0xAB); }, kOrvErrNone, {}},
      {kGet, 7, [](B* b) { b->add_reg_addr(0x50); }, kOrvErrNone, {"reg=171"}},
      {kGet, 7, nullptr, kOrvErrNone, {"reg=112"}},
      {kGet, 8, nullptr, kOrvErrNone, {"uid=" + std::to_string(kOtpUid)}},
      {kSet, 8, nullptr, kOrvErrUnsupported, {}},
      {kSet, 9, [](B* b) { b->add_flag(1); }, kOrvErrNone, {}},
      {kGet, 9, nullptr, kOrvErrUnsupported, {}},
      {kSet, 10, [](B* b) { b->add_torch_light_state(0); }, kOrvErrNone, {}},
      {kGet, 10, nullptr, kOrvErrUnsupported, {}},
      {kSet, 11, [](B* b) { b->add_spectral_auto_gain(1); }, kOrvErrNone, {}},
      {kGet, 11, nullptr, kOrvErrNone, {"spectral_auto_gain=1"}},
      {kSet, 11, nullptr, kOrvErrNone, {}},
      {kGet, 11, nullptr, kOrvErrNone, {}},
      {kSet, 12, [](B* b) { b->add_flicker_auto_gain(1); }, kOrvErrNone, {}},
      {kGet, 12, nullptr, kOrvErrNone, {"flicker_auto_gain=1"}},
      {kSet, 12, nullptr, kOrvErrNone, {}},
      {kSet, 13, nullptr, kOrvErrUnsupported, {}},
      {kSet, 14, [](B* b) { b->add_flag(1); }, kOrvErrNone, {}},
      {kGet, 14, nullptr, kOrvErrNone, {"flag=1"}},
      {kSet, 14, nullptr, kOrvErrNone, {}},
      {kGet, 14, nullptr, kOrvErrNone, {}},
      {kGet, 15, nullptr, kOrvErrUnsupported, {}},
      {kSet, 200, nullptr, kOrvErrUnsupported, {}},
      {2, 0, nullptr, kOrvErrInvalidData, {}},
  };
  // The whole list runs through each sensor in turn. The state behind it belongs to the device, so
  // the second and third passes start from what the pass before left behind.
  for (OrvSensorType type : {kSpectral, kFlicker, kRearLight}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + ": access " + std::to_string(c.access) + " param " + std::to_string(c.param));
      OrvResp resp;
      ASSERT_EQ(Access(type, c.access, c.param, &resp, c.fill), c.err);
      // A refused request carries no answer to decode.
      if (c.err != kOrvErrNone) continue;
      const Vd6282MsgAccessReqResp* answer = nullptr;
      ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
      // The answer repeats the request's access and param, so a client can match the two.
      EXPECT_EQ(answer->access(), c.access);
      EXPECT_EQ(answer->param(), c.param);
      EXPECT_EQ(test::AccessAnswerFields(*answer), c.fields);
    }
  }
  // What the chip took.
  EXPECT_EQ(chip_.ExposureUs(), 80000u);
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegPeriod), 1);
  // 7 is the largest pedestal taken; the 8 sent after it was refused and must not have reached the
  // register.
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegPedestal), 7);
  EXPECT_EQ(chip_.Peek(0x50), 0xAB);
  for (size_t ch = 0; ch < 6; ch++) EXPECT_EQ(chip_.Gain(ch), 1.0) << ch;
  // Channel 1 went to the boost range and back, once from each sensor.
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegBoost), 0);
  // Two writes per sensor, one for gain 500 on channel 1 and one for its return to 1.0, times
  // three sensors. The gain requests for other channels add none.
  EXPECT_EQ(WritesTo(OrvSimVd6282::kRegBoost).size(), 6u);
}

TEST_F(Vd6282Test, AFlickerGainChangeFailsWithItsWriteAndIsRefusedWhileFlickerRuns) {
  AddDevice();
  using B = Vd6282MsgAccessReqRespBuilder;
  // The inner lambda captures the mask by value because it is called after the outer one has
  // returned.
  auto gain = [](uint8_t mask) { return [mask](B* b) { b->add_channel_mask(mask); b->add_gain(100); }; };
  // The write of the flicker channel's gain fails: no gain is reported as applied.
  chip_.FailRegister(OrvSimVd6282::kRegGain, 1, kOrvErrIo);
  EXPECT_EQ(Access(kSet, 4, gain(0x20)), kOrvErrIo);
  // The chip's gain is unchanged after the failure, and the same request succeeds next: the driver
  // must not have remembered the gain it failed to write.
  EXPECT_EQ(chip_.Gain(5), 1.0);
  EXPECT_EQ(Access(kSet, 4, gain(0x20)), kOrvErrNone);
  EXPECT_EQ(chip_.Gain(5), 100.0);
  // While flicker runs its channel's gain stays; the others' may change.
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
  test::LogCapture log;
  // Mask 0x20 is channel 5, the flicker channel by default. Its gain is part of what the client is
  // told with the data, so it is locked during a capture, while channel 0 in the request below is
  // not.
  EXPECT_EQ(Access(kSet, 4, [](B* b) { b->add_channel_mask(0x20); b->add_gain(1); }), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("VD6282: Cannot update flicker gain while flicker sensor is active!"));
  EXPECT_EQ(Access(kSet, 4, [](B* b) { b->add_channel_mask(0x01); b->add_gain(1); }), kOrvErrNone);
  EXPECT_EQ(chip_.Gain(5), 100.0);
}

TEST_F(Vd6282Test, AFlickerChannelChangeIsRefusedWhileFlickerRuns) {
  AddDevice();
  using B = Vd6282MsgAccessReqRespBuilder;
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
  test::LogCapture log;
  EXPECT_EQ(Access(kSet, 3, [](B* b) { b->add_channel_mask(0x01); }), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("VD6282: Cannot update flicker channel while flicker sensor is active!"));
  // The channel in use stays the flicker channel.
  OrvResp resp;
  // Parameter 13 reports the flicker channel in force, which shows that the refused request left
  // no trace in the driver either.
  ASSERT_EQ(Access(kSpectral, kGet, 13, &resp), kOrvErrNone);
  const Vd6282MsgAccessReqResp* answer = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
  EXPECT_EQ(answer->channel_mask(), 0x20);
}

// ---- Spectral sampling ----

TEST_F(Vd6282Test, PollsFollowTheExposureAndAnEarlyPollReportsNothing) {
  AddDevice();
  StopClock();
  chip_.SetIrradiance({100, 100, 100, 100, 100, 100});
  // Held to read the polling period the driver chose, which may differ from the period a client
  // asked for.
  refcount::reffed_ptr<OrvSensor> spectral = test::ListedSensor(kSpectral);
  // 16 ms is much shorter than the exposure, so the exposure sets the pace.
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // Exposure register 50: 80 ms + 2 % + 7 ms.
  EXPECT_EQ(spectral->hw_period_ns(), 88'600'000);
  // The clock stands: no measurement is ready.
  ASSERT_TRUE(test::WaitUntil([&] { return Stat("rls_early_polls") >= 2; }));
  // Polls go on while the clock stands, but without a finished measurement they count as early and
  // hand nothing to the stream.
  EXPECT_EQ(stream->Count(), 0u);
  EXPECT_EQ(Stat("rls_good_polls"), 0u);
  // Light 100 x 80 ms = 8000 counts; green's trim of 128 is unity.
  EXPECT_EQ(NextSample(stream).values.at(kGreenCount), 8000.0f);
  EXPECT_EQ(Stat("rls_good_polls"), 1u);
  // Early polls alone must not look like a fault: the watchdog needs 2 s without a measurement.
  EXPECT_EQ(Stat("watchdog_triggers"), 0u);
  stream->Stop();
  // A sensor period longer than the exposure sets the polls' pace.
  test::SensorStream* slow = Stream(kSpectral, 200 * kMs);
  ASSERT_EQ(slow->started(), kOrvErrNone);
  // 200 ms is longer than the 88.6 ms the exposure needs, so here the client's period wins.
  EXPECT_EQ(spectral->hw_period_ns(), 200 * kMs);
  // The rear light alone runs the engine at the exposure's pace.
  slow->Stop();
  refcount::reffed_ptr<OrvSensor> rls = test::ListedSensor(kRearLight);
  test::SensorStream* lux = Stream(kRearLight, 200 * kMs);
  ASSERT_EQ(lux->started(), kOrvErrNone);
  // Unlike the spectral sensor, the rear light is polled at 88.6 ms although 200 ms was asked for.
  EXPECT_EQ(rls->hw_period_ns(), 88'600'000);
  EXPECT_TRUE(chip_.EngineRunning());
  lux->Stop();
  // Waited for, because the engine may stop on the driver's worker after Stop has returned.
  EXPECT_TRUE(test::WaitUntil([&] { return !chip_.EngineRunning(); }));
}

TEST_F(Vd6282Test, TheWatchdogRestartsTheEngine) {
  // `fault` breaks the chip model and `mend` restores it. Both capture the fixture by reference
  // through `this` and run within the test.
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    // Stopped-clock time without a measurement before the watchdog acts.
    int64_t wait_ns;
  };
  // The first two faults are visible in the registers, so a poll finds them without any time
  // passing. A stalled engine looks healthy and is found by elapsed time alone.
  const Case cases[] = {
      {"the engine control reads 0", [&] { chip_.StopEngine(); }, [] {}, 0},
      {"status bit 0", [&] { chip_.SetStatusFault(true); }, [&] { chip_.SetStatusFault(false); }, 0},
      {"no measurement for 2 s", [&] { chip_.SetStalled(true); }, [&] { chip_.SetStalled(false); }, 2'000'000'000},
  };
  AddDevice();
  StopClock();
  chip_.SetIrradiance({100, 100, 100, 100, 100, 100});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // The running total across the cases, because the device and its statistics live through all of
  // them.
  uint32_t triggers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good poll first: it shows that the engine recovered from the case before and starts the 2
    // s afresh.
    NextSample(stream);
    chip_.ClearLog();
    c.fault();
    if (c.wait_ns > 0) {
      // Just within the 2 s since the last good poll: nothing yet.
      compat::AdvanceClockNs(c.wait_ns - 100 * kMs);
      // At 1.9 s two more early polls are awaited. The first may have begun before the clock
      // moved; the second has certainly seen the new time, so an unchanged trigger count means
      // something. Another 200 ms then brings the total to 2.1 s.
      const uint32_t early = Stat("rls_early_polls");
      ASSERT_TRUE(test::WaitUntil([&] { return Stat("rls_early_polls") >= early + 2; }));
      EXPECT_EQ(Stat("watchdog_triggers"), triggers);
      compat::AdvanceClockNs(200 * kMs);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return Stat("watchdog_triggers") > triggers; }));
    // Mended after the trigger is seen. A poll in between may trigger once more, so the total is
    // read again below instead of adding one.
    c.mend();
    Flush();
    triggers = Stat("watchdog_triggers");
    // Recoveries include restarts from other causes as well, hence at least as many as triggers.
    EXPECT_GE(Stat("als_recoveries"), triggers);
    // Stopped, then started again.
    const std::vector<std::vector<uint8_t>> ctrl = WritesTo(OrvSimVd6282::kRegAlsCtrl);
    // The log was cleared just before the fault, so the first two control writes belong to the
    // restart; more may follow if the watchdog acted twice.
    ASSERT_GE(ctrl.size(), 2u);
    EXPECT_EQ(ctrl[0], std::vector<uint8_t>{0});
    EXPECT_EQ(ctrl[1], std::vector<uint8_t>{7});
    EXPECT_TRUE(chip_.EngineRunning());
  }
  // The engine measures again.
  EXPECT_EQ(NextSample(stream).values.at(kGreenCount), 8000.0f);
  // A handshake that never reads 2 restarts it too.
  chip_.SetHandshakeFault(true);
  const uint32_t recoveries = Stat("als_recoveries");
  NextSample(stream);
  ASSERT_TRUE(test::WaitUntil([&] { return Stat("als_recoveries") > recoveries; }));
  // The handshake recovery takes another route: the engine is restarted but the watchdog count
  // stays.
  EXPECT_EQ(Stat("watchdog_triggers"), triggers);
}

// While the torch is on, its own light would mislead the automatic gain, so samples are marked
// with accuracy 1 and neither gain nor exposure may change. Both return to normal after one more
// marked sample.
TEST_F(Vd6282Test, TheTorchMarksTheSamplesAndHoldsTheGains) {
  AddDevice({{"spectral", {{"auto_gain", "1"}}}});
  StopClock();
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(Access(kSet, 10, [](Vd6282MsgAccessReqRespBuilder* b) { b->add_torch_light_state(1); }), kOrvErrNone);
  chip_.ClearLog();
  // Dark, but lit by the torch: no automatic control.
  EXPECT_EQ(NextSample(stream).accuracy, 1u);
  EXPECT_EQ(NextSample(stream).accuracy, 1u);
  // Without a torch field the state reads as its default of 0, which means off.
  EXPECT_EQ(Access(kSet, 10, [](Vd6282MsgAccessReqRespBuilder*) {}), kOrvErrNone);
  // The first sample after the torch went off still carries its mark.
  EXPECT_EQ(NextSample(stream).accuracy, 1u);
  // Any gain or exposure change would be made on the driver's worker after the sample is handed
  // out, so that work is finished before checking that nothing was written.
  Flush();
  EXPECT_TRUE(GainWrites().empty());
  EXPECT_TRUE(WritesTo(OrvSimVd6282::kRegExposure).empty());
  EXPECT_EQ(NextSample(stream).accuracy, 4u);
  // The first unmarked sample is dark, which raises the gains. The write follows the sample, so it
  // is waited for.
  EXPECT_TRUE(test::WaitUntil([&] { return !GainWrites().empty(); }));
}

TEST_F(Vd6282Test, ABrightestChannelWithinRangeChangesOnlyGains) {
  // Trim bytes of 0 mean unity, so counts are simply light x gain x exposure and the levels below
  // can be worked out directly.
  chip_.SetOtp({});
  AddDevice({{"spectral", {{"auto_gain", "1"}}}});
  StopClock();
  // Channel 0 at half the saturation level of 80 ms (45,500 x 256 / 2 counts), channel 1 at a
  // quarter of that: channel 1's gain rises by about 4, to the table's 3.33.
  chip_.SetIrradiance({72800, 18200, 72800, 72800, 72800, 72800});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  chip_.ClearLog();
  const test::StreamSample s = NextSample(stream);
  // 72,800 x 80 = 5,824,000, exactly half of 45,500 x 256 = 11,648,000.
  EXPECT_EQ(s.values[kCounts], 5'824'000.0f);
  ASSERT_TRUE(test::WaitUntil([&] { return !GainWrites().empty(); }));
  Flush();
  EXPECT_EQ(chip_.Gain(1), 3.33);
  // The channels already at the level of the brightest keep gain 1.0, and the exposure stays at
  // its 80 ms: gains alone are enough when the brightest channel is in range.
  for (size_t ch : {0, 2, 3, 4, 5}) EXPECT_EQ(chip_.Gain(ch), 1.0) << ch;
  EXPECT_TRUE(WritesTo(OrvSimVd6282::kRegExposure).empty());
  EXPECT_EQ(chip_.ExposureUs(), 80000u);
}

TEST_F(Vd6282Test, SaturationSetsTheRecoveryExposureAndFiveSamplesLaterE0) {
  chip_.SetOtp({});
  AddDevice({{"spectral", {{"auto_gain", "1"}}}});
  // Starts from an exposure above the recovery value, so that the drop to 24 ms is visible.
  // 200,000 us is exactly 125 steps.
  ASSERT_EQ(Access(kSet, 0, [](Vd6282MsgAccessReqRespBuilder* b) { b->add_usec(200000); }), kOrvErrNone);
  EXPECT_EQ(chip_.ExposureUs(), 200000u);
  StopClock();
  chip_.SetIrradiance({1e7, 1e7, 1e7, 1e7, 1e7, 1e7});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  chip_.ClearLog();
  // The first saturated sample sets the recovery exposure (24 ms) and stops there.
  EXPECT_EQ(NextSample(stream).value, 16777215.0f);
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.ExposureUs() == 24000; }));
  Flush();
  // The recovery exposure is tried alone first; lowering the gains in the same step would show up
  // here.
  EXPECT_TRUE(GainWrites().empty());
  // Then the saturated channels go to the lowest gain; the sixth saturated sample sets E0.
  for (int i = 2; i <= 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(NextSample(stream).value, 16777215.0f);
    Flush();
    // Samples 2 to 5 leave the exposure at 24 ms. The sixth, five after the one that started the
    // recovery, moves it to 115,200 us.
    EXPECT_EQ(chip_.ExposureUs(), i < 6 ? 24000u : 115200u);
  }
  for (size_t ch = 0; ch < 6; ch++) EXPECT_EQ(chip_.Gain(ch), 0.71) << ch;
  // Exactly two exposure writes, high byte first: 15 steps x 1,600 = 24,000 us and 72 x 1,600 =
  // 115,200 us. The earlier 200 ms setting was cleared from the log.
  EXPECT_EQ(WritesTo(OrvSimVd6282::kRegExposure), (std::vector<std::vector<uint8_t>>{{0, 15}, {0, 72}}));
}

TEST_F(Vd6282Test, DarknessSetsTheLongestExposureAndTheHighestGain) {
  struct Case {
    OrvSensorReportingMode mode;
    uint32_t exposure_us;
  };
  // On change the longest exposure is the registry's (100,000 rounded down to 99,200).
  const Case cases[] = {{kOrvSensorReportingModeContinuous, 409600}, {kOrvSensorReportingModeOnChange, 99200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AddDevice({{"spectral", {{"auto_gain", "1"}, {"on_change_max_exposure_time_us", "100000"}}}});
    StopClock();
    test::SensorStream* stream = Stream(kSpectral, 16 * kMs, 0, 0, c.mode);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    NextSample(stream);
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.ExposureUs() == c.exposure_us; }));
    Flush();
    // The reporting mode limits the exposure and not the gain, so both cases end at the same gain.
    for (size_t ch = 0; ch < 6; ch++) EXPECT_EQ(chip_.Gain(ch), 33.0) << ch;
    stream->Stop();
    RemoveChild(kPath);
    compat::SetClockNs(-1);
  }
}

TEST_F(Vd6282Test, OnChangeReportsAGreenChangeBeyondItsThresholds) {
  chip_.SetOtp({});
  AddDevice({{"spectral",
              {{"r_change_thresh", "-1 0"},
               {"g_change_thresh", "10 0.05"},
               {"b_change_thresh", "-1 0"},
               {"c2_change_thresh", "-1 0"},
               {"ir_change_thresh", "-1 0"},
               {"c1_change_thresh", "-1 0"}}}});
  StopClock();
  // 12.5 x 80 ms: green counts 1000.
  chip_.SetIrradiance({100, 12.5, 100, 100, 100, 100});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs, 0, 0, kOrvSensorReportingModeOnChange);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // The first sample is reported with nothing to compare it to, and becomes the reference for the
  // next ones.
  EXPECT_EQ(NextSample(stream).values.at(kGreenCount), 1000.0f);
  // 1049 and a changed red: nothing; 1051: reported.
  chip_.SetIrradiance({200, 1049.0 / 80, 100, 100, 100, 100});
  // No sample is expected here, so NextSample cannot be used. A rise in good polls proves instead
  // that the measurement was taken and judged.
  const uint32_t good = Stat("rls_good_polls");
  compat::AdvanceClockNs(500 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return Stat("rls_good_polls") > good; }));
  Flush();
  EXPECT_EQ(stream->Count(), 0u);
  chip_.SetIrradiance({200, 1051.0 / 80, 100, 100, 100, 100});
  // 1051 is just 2 away from the unreported 1049 but 51 away from the reported 1000. That it
  // arrives shows that changes are measured from the last reported sample, so slow drift cannot go
  // unnoticed.
  EXPECT_EQ(NextSample(stream).values.at(kGreenCount), 1051.0f);
}

// ---- Rear light ----

TEST_F(Vd6282Test, TheRearLightsLuxFollowsItsScaleAndItsOverwrite) {
  AddDevice({{"rls", {{"lux_scale", "2.0"}}}});
  StopClock();
  // Green 25,600 at gain 1.0 and 80 ms: 25,600 / 80 / 256 x 2.0.
  chip_.SetIrradiance({0, 320, 0, 0, 0, 0});
  test::SensorStream* stream = Stream(kRearLight, 100 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  EXPECT_FLOAT_EQ(NextSample(stream).value, 2.5f);
  // The `true` announces the change to the driver, which reads it on its own context; the Flush
  // that follows makes it take effect before the next sample.
  ASSERT_EQ(Node("/dev/vd6282/1/rls")->SetProp("lux_overwrite", "5.0", true), kOrvErrNone);
  Flush();
  EXPECT_FLOAT_EQ(NextSample(stream).value, 5.0f);
  // Removed, it stays in force; a negative one gives the light again.
  Node("/dev/vd6282/1/rls")->RemoveProp("lux_overwrite");
  Flush();
  EXPECT_FLOAT_EQ(NextSample(stream).value, 5.0f);
  ASSERT_EQ(Node("/dev/vd6282/1/rls")->SetProp("lux_overwrite", "-1", true), kOrvErrNone);
  Flush();
  EXPECT_FLOAT_EQ(NextSample(stream).value, 2.5f);
}

TEST_F(Vd6282Test, TheRearLightsFactoryTransforms) {
  // `rls` holds the device's registry settings and `fac_cal` the factory node's text. A null
  // `line` means that no log line is checked.
  struct Case {
    const char* name;
    Props rls;
    // The factory's "rls" node.
    std::string fac_cal;
    // The level-0 scale installed, or none (0).
    float scale;
    const char* line;
  };
  // With the fixup the factory scale t becomes 1 / (t x lux_scale): 1 / (0.5 x 4) = 0.5 and 1 /
  // (0.25 x 2) = 2.0. A t of 0 cannot be inverted, so no transform is installed. Without the fixup
  // t goes in as it is, and with a g_to_lux factor the transform stays at 1.0 whatever t says.
  const Case cases[] = {
      {"a green-to-lux factor keeps the identity", {{"rls", {{"lux_scale", "2.0"}}}}, "g_to_lux=3.0\nfac_cal_transform=0.5 0\n", 1.0f,
       nullptr},
      {"fixed up for the scale", {{"rls", {{"lux_scale", "4.0"}, {"fix_fac_cal", "1"}}}}, "fac_cal_transform=0.5 0\n", 0.5f,
       "VD6282: Fix transform, was:0.500000 is:0.500000"},
      {"fixed up for a scale of 2", {{"rls", {{"lux_scale", "2.0"}, {"fix_fac_cal", "1"}}}}, "fac_cal_transform=0.25 0\n",
       2.0f, nullptr},
      {"a scale of 0 is refused", {{"rls", {{"lux_scale", "4.0"}, {"fix_fac_cal", "1"}}}}, "fac_cal_transform=0 0\n", 0,
       "VD6282: Invalid factory transform scale (0.000000)!"},
      {"as given without a fix", {{"rls", {{"lux_scale", "4.0"}}}}, "fac_cal_transform=0.5 0\n", 0.5f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // The factory node is loaded before the device, so that the probe already finds it.
    LoadScript((std::string("+") + kFacCalPath + "/rls\n" + c.fac_cal).c_str());
    AddDevice(c.rls);
    refcount::reffed_ptr<OrvSensor> rls = test::ListedSensor(kRearLight);
    ASSERT_TRUE(rls);
    OrvSensor::TransformState t{};
    ASSERT_EQ(rls->GetTransform(kOrvSensorTransformLevelFactoryCal, &t), kOrvErrNone);
    EXPECT_EQ(t.present, c.scale != 0);
    if (c.scale != 0) {
      EXPECT_EQ(t.dim, 1);
      EXPECT_FLOAT_EQ(t.matrix[0], c.scale);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
    // With the factor, only a one-dimensional transform goes in.
    if (c.fac_cal.rfind("g_to_lux", 0) == 0) {
      // A valid three-dimensional transform, so the refusal is about its dimension and not its
      // contents.
      const float m[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
      const float o[3] = {};
      OrvErr err = kOrvErrNone;
      // The call is made on the sensor's request worker, and the helper waits for it, so the local
      // variables captured by reference stay alive.
      ASSERT_TRUE(test::RunOnWorker(rls->request_worker().get(), [&] {
        err = rls->SetTransform(kOrvSensorTransformLevelFactoryCal, 3, m, o, 4);
      }));
      EXPECT_EQ(err, kOrvErrUnsupported);
    }
    RemoveChild(kPath);
    // The factory node lies outside the device's path and is not removed with it; left in place,
    // its values would mix into the next case.
    Node((std::string(kFacCalPath) + "/rls").c_str())->Remove();
  }
}

// ---- Flicker ----

TEST_F(Vd6282Test, ARefusedCaptureStartFailsAndClearsTheFlickerRegisters) {
  AddDevice();
  // The driver sets up the chip before starting the capture, so this failure comes last and
  // everything done before it has to be undone.
  pdm_.FailStart(kOrvErrPlatform);
  test::LogCapture log;
  chip_.ClearLog();
  test::SensorStream* stream = Stream(kFlicker, 50 * kMs);
  EXPECT_NE(stream->started(), kOrvErrNone);
  EXPECT_TRUE(log.Contains("VD6282: Failed to start the PDM capture. (4)"));
  EXPECT_GE(pdm_.RefusedStarts(), 1u);
  // Set up for the capture, then cleared (again by the stop that follows the failed start).
  const std::vector<std::vector<uint8_t>> enables = WritesTo(OrvSimVd6282::kRegFlickerEnable);
  // The number of clearing writes is left open because the start's own cleanup and the later stop
  // both clear. What counts is that nothing after the first write enables flicker again.
  ASSERT_GE(enables.size(), 2u);
  EXPECT_EQ(enables[0], std::vector<uint8_t>{0x23});
  for (size_t i = 1; i < enables.size(); i++) EXPECT_EQ(enables[i], std::vector<uint8_t>{0}) << i;
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegDtest), 0);
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegGpio1), 0);
  // Channel 5's photodiode selection is back at 31, its value from the bring-up.
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegSelPd + 5), 31);
  EXPECT_FALSE(pdm_.Capturing());
  // Mended, flicker starts.
  stream->Stop();
  // Stopping the failed stream and lifting the failure must be enough; the device is not added
  // again.
  pdm_.FailStart(kOrvErrNone);
  EXPECT_EQ(Stream(kFlicker, 50 * kMs)->started(), kOrvErrNone);
  EXPECT_TRUE(pdm_.Capturing());
}

// Each write of the flicker path's start in turn fails: its line alone (two name the value they
// write), and the start fails.
TEST_F(Vd6282Test, AFlickerStartWriteThatFailsLogsItsLineAndFailsTheStart) {
  AddDevice();
  // The registers the start writes, GPIO2 being the last of them. Each one fails once, so the
  // cleanup that follows can write the same register.
  const struct {
    uint8_t reg;
    const char* line;
  } cases[] = {
      {OrvSimVd6282::kRegSelPd + 5, "Failed to write SEL_PD register. (14)"},
      {OrvSimVd6282::kRegFlickerEnable, "Failed to enable flicker. (14)"},
      {OrvSimVd6282::kRegGpio1, "Failed to configure GPIO1 for PDM output. (14)"},
      {OrvSimVd6282::kRegDcReset, "Failed to set DC_NORMAL_RST_DURATION = 0xa (err:14)"},
      {OrvSimVd6282::kRegDtest, "Failed to set DTEST_SELECTION = 0xf (err:14)"},
      {OrvSimVd6282::kRegGpio2, "Failed to configure GPIO2 for input. (14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    chip_.ClearLog();
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    test::SensorStream* stream = Stream(kFlicker, 50 * kMs);
    EXPECT_NE(stream->started(), kOrvErrNone);
    // Exactly one line: a start that carried on after the failure would log more.
    EXPECT_EQ(log.Count("VD6282: " + std::string(c.line)), 1);
    // No write of the start after the failed one.
    const std::vector<uint8_t> regs = WrittenRegs();
    // GPIO2 stands for "the start went on", since the cleanup writes the other registers again and
    // they prove nothing. In the last case the GPIO2 write itself fails and is left out of the
    // list too.
    EXPECT_TRUE(std::find(regs.begin(), regs.end(), OrvSimVd6282::kRegGpio2) == regs.end());
    EXPECT_FALSE(pdm_.Capturing());
    // Ends this attempt and waits for its work, so that the next case's log holds that case alone.
    stream->Stop();
    Flush();
  }
}

TEST_F(Vd6282Test, TheGainSearchStepsTowardsTheLowestGainAndSwitchesToTheFallback) {
  struct Case {
    const char* name;
    double flicker_light;
    // Channel 5's and channel 2's codes of each gain write, and the capture starts.
    std::vector<std::pair<uint8_t, uint8_t>> codes;
    uint64_t starts;
    uint8_t channel_mask;
  };
  // The search halves the distance to the end of the index range. Towards 19 it rounds up: (4 +
  // 19) / 2 gives 12, then 16, 18 and 19. Towards 4 it rounds down: (19 + 4) / 2 gives 11, then 7,
  // 5 and 4. The code is the index less 4, so index 12 appears as 8. Each gain write goes with one
  // capture start, hence 10 and 6.
  const Case cases[] = {
      // Index 4 (code 0), then 12, 16, 18 on channel 5; 19 switches to channel 2, whose search
      // runs down from there: 11, 7, 5, 4, 4.
      {"saturated", 1e6, {{0, 13}, {8, 13}, {12, 13}, {14, 13}, {14, 15}, {14, 7}, {14, 3}, {14, 1}, {14, 0}, {14, 0}},
       10, 0x04},
      // Each pass's 3 is held at the highest gain, 4.
      {"unsaturated", 100, {{0, 13}, {0, 13}, {0, 13}, {0, 13}, {0, 13}, {0, 13}}, 6, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDevice({{"flicker", {{"auto_gain", "1"}}}});
    // Channel 2, the fallback, gets little light in both cases, so after the switch the search
    // heads for high gain. Only channel 5's light differs between the cases.
    chip_.SetIrradiance({0, 0, 10, 0, 0, c.flicker_light});
    pdm_.SetPeriod(2 * kMs, 16);
    // The capture outlives the device of the case before, so the starts are counted from here.
    const uint64_t starts = pdm_.Starts();
    chip_.ClearLog();
    test::LogCapture log;
    test::FlickerTestClient* client = Client();
    ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
    ASSERT_TRUE(client->WaitForData(1));
    EXPECT_EQ(pdm_.Starts() - starts, c.starts);
    std::vector<std::pair<uint8_t, uint8_t>> codes;
    // A gain write carries all six channels; entry 5 is the default flicker channel and entry 2
    // the fallback.
    for (const std::vector<uint8_t>& w : GainWrites()) codes.emplace_back(w[5], w[2]);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(log.Contains("VD6282: Switch flicker channel to fallback 2"), c.channel_mask == 0x04);
    // One format in spite of up to ten capture starts: the search's restarts are not announced to
    // the client.
    ASSERT_EQ(client->formats().size(), 1u);
    EXPECT_EQ(client->data()[0].channel_mask, c.channel_mask);
    EXPECT_EQ(client->data()[0].gain, 100.0f);
    EXPECT_EQ(chip_.FlickerChannel(), c.channel_mask == 0x04 ? 2 : 5);
    // Blocks are stopped before the client and the device go, so that the next case begins with a
    // quiet capture.
    pdm_.SetPeriod(0, 0);
    client->SetIsConnected(false);
    RemoveChild(kPath);
  }
}

TEST_F(Vd6282Test, NormalCaptureSendsTheSamplesAndTheFlickerSensorCountsTheirBytes) {
  AddDevice();
  test::FlickerTestClient* client = Client();
  const uint32_t id = client->Start(Handle(kFlicker));
  ASSERT_NE(id, 0u);
  // A second consumer of the same capture: it receives byte counts as ordinary samples and is also
  // counted in the statistics at the end.
  test::SensorStream* counts = Stream(kFlicker, 40 * kMs);
  ASSERT_EQ(counts->started(), kOrvErrNone);
  ASSERT_EQ(client->formats().size(), 1u);
  const test::FlickerTestClient::Format f = client->formats()[0];
  EXPECT_EQ(f.rate_hz, 8000u);
  EXPECT_EQ(f.sample_width, 4);
  EXPECT_TRUE(f.little_endian);
  EXPECT_EQ(f.lsb_ignore_bits, 8);
  EXPECT_EQ(f.msb_ignore_bits, 0);
  EXPECT_EQ(f.sampling_id, id);
  EXPECT_FALSE(pdm_.config().direct);
  EXPECT_EQ(pdm_.config().rate_hz, 8000u);
  // Test selection off in mode 0.
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegDtest), 15);
  // Sizes that are neither equal nor round, so a wrong offset or a fixed block size shows. At 4
  // bytes a sample the last is 6,000 bytes, which is split into two events, giving 1 + 1 + 2 = 4.
  const size_t blocks[] = {100, 37, 1500};
  size_t total = 0;
  for (size_t n : blocks) {
    ProduceAndWait(n);
    total += n;
  }
  // One event per interrupt; 1500 samples go as two.
  ASSERT_TRUE(client->WaitForData(4));
  std::vector<test::FlickerTestClient::Data> data = client->data();
  ASSERT_EQ(data.size(), 4u);
  // Offsets count bytes from the start of the stream and each event must begin where the one
  // before ended, so a gap or an overlap fails here.
  uint32_t offset = 0;
  for (const test::FlickerTestClient::Data& d : data) {
    EXPECT_EQ(d.offset, offset);
    EXPECT_EQ(d.kind, 2);
    EXPECT_EQ(d.channel_mask, 0x20);
    EXPECT_EQ(d.gain, 1.0f);
    EXPECT_EQ(d.dc_offset, -1.0f);
    EXPECT_EQ(d.lux, -1.0f);
    EXPECT_FALSE(d.discontinuous);
    EXPECT_EQ(d.sampling_id, id);
    for (size_t i = 0; i < d.bytes.size() / 4; i++) {
      // The sample's index in the whole stream picks the expected value, so the waveform has to
      // continue unbroken across events.
      ASSERT_EQ(NormalSample(d.bytes, i), Wave(offset / 4 + i)) << offset / 4 + i;
    }
    offset += static_cast<uint32_t>(d.bytes.size());
  }
  // 100 + 37 + 1500 = 1637 samples, 6,548 bytes.
  EXPECT_EQ(offset, 4 * total);
  // The flicker sensor's samples count the bytes produced.
  float counted = 0;
  // Take removes what it returns, so each count is added once however the bytes were spread over
  // the samples. The sum is far below 2^24 and therefore exact in a float.
  ASSERT_TRUE(test::WaitUntil([&] {
    for (const test::StreamSample& s : counts->Take()) counted += s.value;
    return counted >= 4.0f * total;
  }));
  EXPECT_EQ(counted, 4.0f * total);
  // Four to each of the two clients.
  EXPECT_EQ(Stat("flicker_data_sent"), 8u);
  EXPECT_EQ(Stat("flicker_data_dropped"), 0u);
}

TEST_F(Vd6282Test, DirectCaptureSendsFullBlocksAndItsStopFlushesTheRestWithoutSaturation) {
  // The rate and mode come from the registry. Direct capture delivers 16-bit samples where normal
  // capture delivers 32-bit ones, and it sends nothing until a block is full.
  AddDevice({{"flicker", {{"flicker_mode", "1"}, {"direct_mode_sample_rate_hz", "3000"}}}});
  // A saturating flicker channel: the chip counts saturated samples.
  chip_.SetIrradiance({0, 0, 0, 0, 0, 1e6});
  test::FlickerTestClient* client = Client();
  const uint32_t id = client->Start(Handle(kFlicker));
  ASSERT_NE(id, 0u);
  ASSERT_EQ(client->formats().size(), 1u);
  EXPECT_EQ(client->formats()[0].rate_hz, 3000u);
  EXPECT_EQ(client->formats()[0].sample_width, 2);
  EXPECT_EQ(client->formats()[0].lsb_ignore_bits, 0);
  EXPECT_TRUE(pdm_.config().direct);
  // Test selection on channel 5 with the registry's nibble 1.
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegDtest), 0x51);
  ProduceAndWait(300);
  // 300 samples are 600 bytes. One block of 512 bytes is sent and the remaining 88 bytes wait.
  ASSERT_EQ(client->data().size(), 1u);
  // Flicker stops as the device goes, with the client still there.
  RemoveChild(kPath);
  ASSERT_TRUE(client->WaitForData(2));
  const std::vector<test::FlickerTestClient::Data> data = client->data();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].bytes.size(), 512u);
  EXPECT_EQ(data[0].saturation_count, 100);
  // The stop sends the 44 samples left over, following on from the first block. Its saturation
  // count is 0 although the light has not changed.
  EXPECT_EQ(data[1].offset, 512u);
  EXPECT_EQ(data[1].bytes.size(), 88u);
  EXPECT_EQ(data[1].saturation_count, 0);
  for (size_t k = 0; k < 300; k++) {
    const std::vector<uint8_t>& b = k < 256 ? data[0].bytes : data[1].bytes;
    const size_t i = k < 256 ? k : k - 256;
    // Direct samples are the upper 16 of the 24 bits, low byte first: Wave(0) >> 8 is -2048. The
    // cast to int16_t restores the sign after the two bytes are joined.
    ASSERT_EQ(static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8), Wave(k) >> 8) << k;
  }
  EXPECT_FALSE(pdm_.Capturing());
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegFlickerEnable), 0);
}

TEST_F(Vd6282Test, DataForABusyClientIsDroppedAndCounted) {
  AddDevice();
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
  // A held client does not drain its queue, so the blocks pile up until the driver finds it busy.
  client->SetHeld(true);
  // Four more blocks than the transport's high-water mark, so some must be dropped whatever the
  // mark is.
  const int blocks = OrvTransport::kTxQueueHighWater + 4;
  for (int i = 0; i < blocks; i++) ProduceAndWait(10);
  const uint32_t sent = Stat("flicker_data_sent");
  const uint32_t dropped = Stat("flicker_data_dropped");
  EXPECT_GE(dropped, 1u);
  // Each block is one event for the single client, so each one ends up either sent or dropped and
  // none goes uncounted.
  EXPECT_EQ(sent + dropped, static_cast<uint32_t>(blocks));
  client->SetHeld(false);
  ASSERT_TRUE(client->WaitForData(sent));
  Flush();
  // After the hold ends, exactly the events counted as sent arrive; the dropped ones are not sent
  // later.
  EXPECT_EQ(client->data().size(), sent);
}

TEST_F(Vd6282Test, TheDeviceRemovedWhileFlickerAndSpectralRun) {
  AddDevice();
  // Blocks come every millisecond and the clock runs, so the removal meets both the capture and
  // the spectral polls at work.
  pdm_.SetPeriod(1 * kMs, 64);
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
  test::SensorStream* spectral = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(spectral->started(), kOrvErrNone);
  ASSERT_TRUE(client->WaitForData(5));
  ASSERT_TRUE(spectral->WaitFor(1));
  RemoveChild(kPath);
  // The teardown comes with the device's last reference, which a capture's work in flight may
  // hold a little longer.
  EXPECT_TRUE(test::WaitUntil([&] { return Sensors().empty() && !pdm_.Capturing(); }));
  EXPECT_FALSE(chip_.EngineRunning());
  EXPECT_EQ(chip_.Peek(OrvSimVd6282::kRegFlickerEnable), 0);
  // Nothing of the capture or the timer reaches the device any more.
  const uint64_t reads = chip_.DataReads();
  const uint64_t callbacks = pdm_.Callbacks();
  chip_.ClearLog();
  ASSERT_TRUE(pdm_.Produce(10) == false);
  EXPECT_EQ(pdm_.Callbacks(), callbacks);
  EXPECT_EQ(chip_.DataReads(), reads);
  pdm_.SetPeriod(0, 0);
}

// ---- Registry ----

TEST_F(Vd6282Test, TheSpectralAndFlickerSettings) {
  struct Case {
    Props changes;
    std::vector<std::string> lines;
  };
  // Exposure limits are rounded down to steps and then held in range: 5,000 us is raised to 16,000
  // and 1,000,000 cut to 409,600. The recovery time is cut to 115,200 us and never exceeds the
  // on-change limit, so 50,000 with a limit of 40,000 gives 40,000. Chunk size x rate is 3,072,000
  // for both valid rates (1024 x 3000, 768 x 4000); 7000 does not divide it and falls back to
  // 4000.
  const Case cases[] = {
      {{{"spectral", {{"on_change_max_exposure_time_us", "100000"}}}},
       {"VD6282: On-change max ET:99200 us recovery ET:24000 us"}},
      {{{"spectral", {{"on_change_max_exposure_time_us", "5000"}}}},
       {"VD6282: On-change max ET:16000 us recovery ET:16000 us"}},
      {{{"spectral", {{"on_change_max_exposure_time_us", "1000000"}, {"saturation_recovery_exposure_time_us", "200000"}}}},
       {"VD6282: On-change max ET:409600 us recovery ET:115200 us"}},
      {{{"spectral", {{"on_change_max_exposure_time_us", "40000"}, {"saturation_recovery_exposure_time_us", "50000"}}}},
       {"VD6282: On-change max ET:40000 us recovery ET:40000 us"}},
      {{{"spectral", {{"auto_gain_min_gain_idx", "30"}, {"auto_gain_max_gain_idx", "9"}}}},
       {"VD6282: spectral_auto_gain_min_gain_idx_:19 (0.71x).", "VD6282: spectral_auto_gain_max_gain_idx_:9 (16.00x)."}},
      {{{"flicker", {{"sel_pd", "7"}}}},
       {"VD6282: direct_mode_chunk_size_in_bits_:768 (Hz:4000).", "VD6282: flicker_sel_pds_:7.",
        "VD6282: flicker_auto_gain_max_gain_idx_:4 (100.00x).", "VD6282: dc_normal_rst_duration_reg:0xa."}},
      {{{"flicker", {{"direct_mode_sample_rate_hz", "3000"}}}}, {"VD6282: direct_mode_chunk_size_in_bits_:1024 (Hz:3000)."}},
      {{{"flicker", {{"direct_mode_sample_rate_hz", "7000"}}}},
       {"VD6282: Invalid direct_mode_sample_rate_hz=7000, fallback to 4000.",
        "VD6282: direct_mode_chunk_size_in_bits_:768 (Hz:4000)."}},
      {{{"flicker", {{"direct_mode_sample_rate_hz", "0"}}}},
       {"VD6282: Invalid direct_mode_sample_rate_hz=0, fallback to 4000."}},
      {{{"flicker", {{"flicker_mode", "4"}}}},
       {"VD6282: Invalid flicker_mode=4, fallback to default=0.", "VD6282: flicker_capture_mode_:0."}},
      {{{"flicker", {{"auto_gain", "1"}, {"auto_gain_min_gain_idx", "17"}, {"hpf_wc", "12"}, {"pdm_hpf", "1"}}}},
       {"VD6282: flicker_auto_gain_enabled_:1.", "VD6282: flicker_auto_gain_min_gain_idx_:17 (1.00x).",
        "VD6282: hpf_wc_:12.", "VD6282: pdm_hpf_enabled_:1."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    test::LogCapture log;
    AddDevice(c.changes);
    // Even a refused setting leaves the device working with all three sensors.
    ASSERT_EQ(Sensors().size(), 3u);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    RemoveChild(kPath);
  }
  // Without a "spectral" or a "flicker" node nothing changes.
  {
    test::LogCapture log;
    // BaseProps has neither node, so both lookups fail and are logged.
    AddDevice();
    EXPECT_TRUE(log.Contains("VD6282: Failed to get \"spectral\" registry node."));
    EXPECT_TRUE(log.Contains("VD6282: Failed to get \"flicker\" registry node."));
    RemoveChild(kPath);
  }
  // A live flicker change is read at once and acts at the next start.
  test::LogCapture log;
  AddDevice({{"flicker", {{"sel_pd", "31"}}}});
  // The device is already up in mode 0. Changing the mode now must not need a new probe.
  ASSERT_EQ(Node("/dev/vd6282/1/flicker")->SetProp("flicker_mode", "1", true), kOrvErrNone);
  Flush();
  EXPECT_TRUE(log.Contains("VD6282: flicker_capture_mode_:1."));
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(kFlicker)), 0u);
  ASSERT_EQ(client->formats().size(), 1u);
  // 4000 Hz and 2-byte samples show direct capture at its default rate; mode 0 would give 8000 Hz
  // and 4 bytes.
  EXPECT_EQ(client->formats()[0].rate_hz, 4000u);
  EXPECT_EQ(client->formats()[0].sample_width, 2);
}

TEST_F(Vd6282Test, FactoryCalibrationTakesEveryGoldenAndFactoryValue) {
  const Props golden = {{"spectral",
                         {{"golden_rals_r", "2.0"},
                          {"golden_rals_g", "2.0"},
                          {"golden_rals_b", "2.0"},
                          {"golden_rals_clr2", "2.0"},
                          {"golden_rals_ir", "2.0"},
                          {"golden_rals_clr1", "2.0"}}}};
  // The factory values are loaded once and stay for both devices of this test, since removing a
  // device does not remove its factory node.
  LoadScript((std::string("+") + kFacCalPath +
              "/spectral\nrals_r=1.0\nrals_g=1.0\nrals_b=1.0\nrals_clr2=1.0\nrals_ir=1.0\nrals_clr1=1.0\n")
                 .c_str());
  // One golden value missing: not applied.
  Props one_missing = golden;
  // A negative value counts as not given, and one channel without a golden value switches the
  // calibration off for all six.
  one_missing["spectral"]["golden_rals_ir"] = "-1.0";
  AddDevice(one_missing);
  OrvResp resp;
  ASSERT_EQ(Access(kSpectral, kGet, 14, &resp), kOrvErrNone);
  const Vd6282MsgAccessReqResp* answer = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
  EXPECT_EQ(answer->flag(), 0);
  RemoveChild(kPath);

  AddDevice(golden);
  // Parameter 14 tells whether the factory calibration is applied, first 0 and now 1.
  ASSERT_EQ(Access(kSpectral, kGet, 14, &resp), kOrvErrNone);
  ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
  EXPECT_EQ(answer->flag(), 1);
  StopClock();
  chip_.SetIrradiance({100, 100, 100, 100, 100, 100});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // Each value times golden / factory (channel 0's trim is 64).
  test::StreamSample s = NextSample(stream);
  // Light 100 x 80 ms is 8000; the trim halves it and the ratio 2.0 / 1.0 doubles it again. Green
  // has a unity trim and so reports the full doubling.
  EXPECT_EQ(s.values[kCounts], 8000.0f * 64 / 128 * 2);
  EXPECT_EQ(s.values[kGreenCount], 16000.0f);
  // A live rals_g is read alone: rals_r's silent change waits.
  ASSERT_EQ(Node((std::string(kFacCalPath) + "/spectral").c_str())->SetProp("rals_r", "4.0", false), kOrvErrNone);
  ASSERT_EQ(Node((std::string(kFacCalPath) + "/spectral").c_str())->SetProp("rals_g", "0.5", true), kOrvErrNone);
  Flush();
  s = NextSample(stream);
  // Channel 0 still uses the factory value 1.0; with the silent 4.0 it would report 2000. Green
  // uses the new 0.5: 8000 x 2.0 / 0.5 = 32,000.
  EXPECT_EQ(s.values[kCounts], 8000.0f * 64 / 128 * 2);
  EXPECT_EQ(s.values[kGreenCount], 32000.0f);
  // A factory value of 0 turns it off.
  ASSERT_EQ(Node((std::string(kFacCalPath) + "/spectral").c_str())->SetProp("rals_b", "0", true), kOrvErrNone);
  Flush();
  s = NextSample(stream);
  // Blue's value was cleared, yet green loses its ratio too: the calibration holds for all
  // channels or for none.
  EXPECT_EQ(s.values[kGreenCount], 8000.0f);
}

TEST_F(Vd6282Test, FactoryCalibrationSwitchedOnWithoutItsValuesLeavesTheChannelsAsMeasured) {
  // Golden values and no factory data: a ratio over an unset value would turn every channel
  // negative.
  AddDevice({{"spectral",
              {{"golden_rals_r", "2.0"},
               {"golden_rals_g", "2.0"},
               {"golden_rals_b", "2.0"},
               {"golden_rals_clr2", "2.0"},
               {"golden_rals_ir", "2.0"},
               {"golden_rals_clr1", "2.0"}}}});
  StopClock();
  chip_.SetIrradiance({100, 100, 100, 100, 100, 100});
  test::SensorStream* stream = Stream(kSpectral, 16 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // Switches the calibration on by request, past the check for complete values that the probe
  // makes, so the ratio itself has to cope with the missing factory data.
  ASSERT_EQ(Access(kSet, 14, [](Vd6282MsgAccessReqRespBuilder* b) { b->add_flag(1); }), kOrvErrNone);
  Flush();
  // No factory value: no ratio (channel 0's trim is 64).
  const test::StreamSample s = NextSample(stream);
  EXPECT_EQ(s.values[kCounts], 8000.0f * 64 / 128);
  EXPECT_EQ(s.values[kGreenCount], 8000.0f);
}

TEST_F(Vd6282Test, ASiblingNodeChangesNothingHere) {
  AddDevice({{"rls", {{"lux_scale", "2.0"}}}});
  // "/dev/vd6282/10" begins with this device's path; no chip answers there.
  AddDevice({{"", {{"bus_addr", "0x21"}}}, {"flicker", {{"sel_pd", "7"}}}}, "/dev/vd6282/10");
  // Appending "0" to the factory path makes it device 10's, so the factor belongs to the sibling.
  LoadScript((std::string("+") + kFacCalPath + "0/rls\ng_to_lux=9.0\n").c_str());
  StopClock();
  chip_.SetIrradiance({0, 320, 0, 0, 0, 0});
  test::SensorStream* stream = Stream(kRearLight, 100 * kMs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  test::LogCapture log;
  ASSERT_EQ(Node("/dev/vd6282/10/rls")->SetProp("lux_overwrite", "7.0", true), kOrvErrNone);
  ASSERT_EQ(Node("/dev/vd6282/10/flicker")->SetProp("sel_pd", "15", true), kOrvErrNone);
  Flush();
  // 320 x 80 / 80 / 256 x 2.0 = 2.5; the sibling's overwrite would have made it 7.0.
  EXPECT_FLOAT_EQ(NextSample(stream).value, 2.5f);
  EXPECT_FALSE(log.Contains("VD6282: flicker_sel_pds_:15."));
  refcount::reffed_ptr<OrvSensor> rls = test::ListedSensor(kRearLight);
  OrvSensor::TransformState t{};
  ASSERT_EQ(rls->GetTransform(kOrvSensorTransformLevelFactoryCal, &t), kOrvErrNone);
  // A g_to_lux factor installs an identity transform, as the factory transform test shows, so a
  // present transform here would mean the sibling's factor had been taken.
  EXPECT_FALSE(t.present);
}

}  // namespace
}  // namespace orv
