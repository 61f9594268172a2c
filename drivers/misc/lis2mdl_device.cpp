/*
 * Publishes a magnetometer and its chip's temperature reading as two sensors that share one set of
 * chip registers. A sensor's start or stop stores its request in the device, and
 * UpdateOperatingMode then works out a single configuration from the stored flags and periods.
 * Readings enter through InterruptTask, from the data-ready line or from a sensor's timer, and are
 * passed on once ReadOutputSample marks them valid. The self test borrows the same registers and
 * ends by applying the normal configuration again. Values that the dump and the activity rate read
 * are relaxed atomics, each loaded on its own.
 */
#include "drivers/misc/lis2mdl_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kLis2mdlDriver);

namespace {

// Temperature compensation, 100 Hz, continuous.
constexpr uint8_t kSelfTestCfgA = Lis2mdlDevice::kCfgATempComp.Prep(1) | Lis2mdlDevice::kCfgAOdr.Prep(3) |
                                  Lis2mdlDevice::kCfgAMode.Prep(Lis2mdlDevice::kModeContinuous);
constexpr uint8_t kSelfTestCfgB = 0x02;
// Temperature compensation, idle.
constexpr uint8_t kSelfTestEndCfgA =
    Lis2mdlDevice::kCfgATempComp.Prep(1) | Lis2mdlDevice::kCfgAMode.Prep(Lis2mdlDevice::kModeIdle);
constexpr uint64_t kSelfTestStartWaitNs = 20'000'000;
// Equal to one period at the 100 Hz that kSelfTestCfgA sets, so a poll after each wait can expect
// a new reading.
constexpr uint64_t kSelfTestReadWaitNs = 10'000'000;
constexpr uint64_t kSelfTestOnWaitNs = 60'000'000;
constexpr uint64_t kSelfTestSamples = 50;
// Twice the samples wanted, so half of the polls may find nothing new; the waits then add up to 1
// s.
constexpr uint64_t kSelfTestTries = 100;
constexpr double kSelfTestMinUt = 1.5;
constexpr double kSelfTestMaxUt = 30.0;
// In double: limits of exactly 1.5 and 30 uT are whole counts.
constexpr double kSelfTestUtPerCount = 0.15;
// A self test that ran and failed answers 2.
constexpr OrvErr kSelfTestFailed = OrvErrFromWire(2);

// The low byte comes first, and the cast restores the sign: bytes 0xF6, 0xFF form 0xFFF6, which is
// -10.
int16_t LittleEndian(const uint8_t* bytes) { return static_cast<int16_t>(bytes[0] | bytes[1] << 8); }

}  // namespace

// ---- Sensors ----

template <class Base>
OrvErr Lis2mdlSensor<Base>::Configure(OrvRegistryNode* node) {
  // Calls the override of the concrete sensor; its error is logged here and still handed to the
  // caller.
  OrvErr err = UpdateParametersFromRegistry(node);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update factory calibration parameters.");
  }
  return err;
}

template <class Base>
void Lis2mdlSensor<Base>::Sample(Lis2mdlDevice& device, uint64_t time_ns) {
  device.InterruptTask(time_ns);
}

// The template's members are defined in this file and not in the header, so each base in use is
// instantiated here; a sensor on another base would not link without its own line.
template class Lis2mdlSensor<OrvMagSensor>;
template class Lis2mdlSensor<OrvSensor>;

Lis2mdlMag::Lis2mdlMag() {
  SetName("LIS2MDL Magnetometer");
  vendor_ = "STMicro";
  sensor_type_ = kType;
  max_range_ = Lis2mdlDevice::kMagMaxRange;
  resolution_ = Lis2mdlDevice::kUtPerCount;
  // The limits are the 100 Hz and 10 Hz periods, the two ends of the table in OdrPeriodNs.
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 100'000'000;
}

OrvErr Lis2mdlMag::UpdateParametersFromRegistry(const OrvRegistryNode* node) {
  // Comes before both updates, since a failed update is only logged and the set then keeps the
  // values given here.
  InitCurrentCorrectionFactors();
  // A set that does not parse stays at zero.
  if (UpdateCurrentCorrectionFactorsFromRegistry(node, "curr_comp_factors", kChargingTypeNormal, kChargingMethodWired,
                                                 kLidStateOpen) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update normal charging current compensation factors.");
  }
  if (UpdateCurrentCorrectionFactorsFromRegistry(node, "curr_comp_factors_fast", kChargingTypeFast,
                                                 kChargingMethodWired, kLidStateOpen) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update fast charging current compensation factors.");
  }
  // The orientation alone decides the result; compensation factors that fail to load do not reach
  // the caller as an error.
  return UpdateOrientationFromRegistry(node, "orientation_transform", false);
}

OrvErr Lis2mdlMag::PowerUp(Lis2mdlDevice& device) {
  // Each start begins without a charging bias, until the next charging-current request.
  (void)OrvMagSensor::StartSampling();
  // The base class's result is dropped above, so a start succeeds or fails with the device's
  // register writes.
  return device.OnMagStartSampling(period_ns_, latency_ns_);
}

OrvErr Lis2mdlMag::PowerDown(Lis2mdlDevice& device) { return device.OnMagStopSampling(); }

// The flag and the error agree: `passed` is true just when the error is kOrvErrNone. It must not
// be null, as it is written on every path, also when there is no device and the answer is
// kOrvErrNotAvailable.
OrvErr Lis2mdlMag::RunSelfTest(bool* passed) {
  Lis2mdlDevice* dev = device();
  const OrvErr err = dev != nullptr ? dev->RunBuiltInSelfTest() : kOrvErrNotAvailable;
  *passed = err == kOrvErrNone;
  return err;
}

void Lis2mdlMag::OnNewSample(const Lis2mdlSample& sample) {
  if (sample.valid) {
    const float values[3] = {sample.x, sample.y, sample.z};
    // The timestamp was filled in by InterruptTask; ReadOutputSample leaves it at zero.
    Deliver(values, 3, sample.timestamp_ns);
  }
}

Lis2mdlTemp::Lis2mdlTemp() {
  SetName("LIS2MDL Temperature");
  vendor_ = "STMicro";
  sensor_type_ = kType;
  max_range_ = 85.0f;
  // One count of the temperature word, matching the division by 8 in ReadOutputSample.
  resolution_ = 0.125f;
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 100'000'000;
}

OrvErr Lis2mdlTemp::UpdateParametersFromRegistry(const OrvRegistryNode* node) {
  return UpdateOrientationFromRegistry(node, "orientation_transform", false);
}

OrvErr Lis2mdlTemp::PowerUp(Lis2mdlDevice& device) { return device.OnTempStartSampling(period_ns_, latency_ns_); }

OrvErr Lis2mdlTemp::PowerDown(Lis2mdlDevice& device) { return device.OnTempStopSampling(); }

void Lis2mdlTemp::OnNewSample(const Lis2mdlSample& sample) {
  if (sample.valid) {
    Deliver(&sample.temperature, 1, sample.timestamp_ns);
  }
}

// ---- Device: pure pieces ----

uint8_t Lis2mdlDevice::OdrCode(int64_t period_ns) {
  // Picks the slowest rate that still keeps up with the request, so the chip's period is at most
  // the one asked for, down to its limit of 10 ms. A request of 60 ms gives code 1 (50 ms), 30 ms
  // gives code 2 (20 ms) and 15 ms gives code 3 (10 ms). kNoPeriod falls into the first case and
  // gives code 0.
  if (period_ns >= 100'000'000) {
    return 0;
  }
  if (period_ns >= 50'000'000) {
    return 1;
  }
  return period_ns >= 20'000'000 ? 2 : 3;
}

int64_t Lis2mdlDevice::OdrPeriodNs(uint8_t code) {
  // The entries must stay in the order of OdrCode's results, and kHz below in the same order. The
  // mask keeps the index inside the table for whatever code is passed.
  static constexpr int64_t kPeriods[] = {100'000'000, 50'000'000, 20'000'000, 10'000'000};
  return kPeriods[code & 0x03];
}

uint32_t Lis2mdlDevice::OdrHz(uint8_t code) {
  static constexpr uint32_t kHz[] = {10, 20, 50, 100};
  return kHz[code & 0x03];
}

OrvErr Lis2mdlDevice::JudgeSelfTest(const double no_st[3], const double st[3]) {
  for (int i = 0; i < 3; i++) {
    // The absolute value accepts a shift in either direction: 50 counts up or down are 7.5 uT and
    // pass, 5 counts are 0.75 uT and fail.
    const double d = std::fabs(st[i] - no_st[i]) * kSelfTestUtPerCount;
    // Written as a negated range check so that a NaN fails too: both comparisons are false for it,
    // while the plain opposite test would let it through.
    if (!(d >= kSelfTestMinUt && d <= kSelfTestMaxUt)) {
      return kSelfTestFailed;
    }
  }
  return kOrvErrNone;
}

// ---- Device: probe and teardown ----

OrvErr Lis2mdlDevice::ReadConfig(const OrvDriverProps& props) {
  uint32_t intr_id = 0;
  OrvErr err = props.Get("intr_id", &intr_id, nullptr);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get interrupt ID from registry.");
    ORV_CHIP_LOGE("Failed to initialize parameters from registry.");
    return err;
  }
  // Unlike the interrupt ID, the priority is optional and falls back to 0. It later serves as both
  // sensors' instance number and as part of the dump's name.
  priority_ = props.GetOr<uint32_t>("priority", 0, "Priority not found.");
  return kOrvErrNone;
}

OrvErr Lis2mdlDevice::Identify(bool* present) {
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegWhoAmI, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read chip ID register: err = %d.", static_cast<int>(err));
    // A bus error counts as a chip that is not there and not as a failure. `*present` keeps the
    // value the caller gave it, so the caller must start it at false.
    return kOrvErrNone;
  }
  ORV_CHIP_LOGD("Probed device ID = %02x.", id);
  *present = id == kId;
  return kOrvErrNone;
}

OrvErr Lis2mdlDevice::Publish() {
  refcount::reffed_ptr<OrvRegistryNode> child[2];
  const char* const names[2] = {"mag", "temp"};
  for (int i = 0; i < 2; i++) {
    OrvErr err = node()->FindChild(names[i], &child[i]);
    // A missing child only warns inside the loop, so that both names are looked up and logged
    // before the check below refuses the device. Other errors return at once.
    if (err == kOrvErrNotFound) {
      ORV_CHIP_LOGW("No child named '%s' under '%s', initializing w/o sensor node.", names[i], node()->name());
    } else if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("OrvRegistryNode::FindChild() failed with %d.", static_cast<int>(err));
      return err;
    }
  }
  // Both sensors require their nodes: no device without them.
  if (!child[0] || !child[1]) {
    ORV_CHIP_LOGE("Sensor registry configuration unavailable.");
    return kOrvErrNotAvailable;
  }
  // Their instance number is the device's priority.
  OrvErr err = AddSensor(&mag_, "Failed to create mag sensor instance.", child[0].get(), priority_);
  if (err == kOrvErrNone) {
    err = AddSensor(&temp_, "Failed to create temp sensor instance.", child[1].get(), priority_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The dump is an aid, so a failed registration is logged and the device is published all the
  // same. It holds a raw pointer to this device, which is why Unpublish has to unregister it.
  OrvErr dump = dump_.Register("lis2mdl%d_dump", static_cast<int>(priority_), &Lis2mdlDevice::DumpCallback, this);
  if (dump != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register debug callback, error = %d.", static_cast<int>(dump));
  }
  return kOrvErrNone;
}

void Lis2mdlDevice::Unpublish() { dump_.Unregister(); }

// Works from the periods the sensors asked for, not from the rounded period the chip runs at. With
// the magnetometer at 60 ms and the temperature at 30 ms, 30 ms is converted; with neither enabled
// the rate is 0.
uint32_t Lis2mdlDevice::GetActivityRate() const {
  int64_t period = kNoPeriod;
  if (mag_enabled_.load(std::memory_order_relaxed)) {
    period = std::min(period, mag_period_ns_.load(std::memory_order_relaxed));
  }
  if (temp_enabled_.load(std::memory_order_relaxed)) {
    period = std::min(period, temp_period_ns_.load(std::memory_order_relaxed));
  }
  return period == kNoPeriod ? 0 : OrvDeviceActivityRateHz(period);
}

// ---- Device: configuration and readings ----

OrvErr Lis2mdlDevice::WriteReg(uint8_t reg, uint8_t value, const char* failure) {
  // A list of one step, so a single write reports its failure in the same way as the self test's
  // sequence.
  const OrvRegStep step[] = {{reg, value, failure}};
  return bus().WriteSteps(step, kOrvChipLogPrefix);
}

OrvErr Lis2mdlDevice::OnMagStartSampling(int64_t period_ns, int64_t latency_ns) {
  ORV_CHIP_LOGD("Mag starts sampling: period_ns = %ld, max_latency_ns = %ld.", static_cast<long>(period_ns),
                static_cast<long>(latency_ns));
  // The request is stored before UpdateOperatingMode runs, because that takes no arguments and
  // reads the periods and flags back from the members.
  mag_period_ns_.store(period_ns, std::memory_order_relaxed);
  mag_latency_ns_ = latency_ns;
  mag_enabled_.store(true, std::memory_order_relaxed);
  // The enable and disable times follow the magnetometer alone; the temperature sensor's start and
  // stop leave them untouched.
  enable_ns_.store(OrvGetCurrentTimeNs(), std::memory_order_relaxed);
  return UpdateOperatingMode();
}

OrvErr Lis2mdlDevice::OnMagStopSampling() {
  ORV_CHIP_LOGD("Mag stops sampling.");
  mag_enabled_.store(false, std::memory_order_relaxed);
  disable_ns_.store(OrvGetCurrentTimeNs(), std::memory_order_relaxed);
  // The chip may have to go on for the temperature sensor. If the magnetometer ran at 10 ms and
  // the temperature runs at 100 ms, this call moves the rate from code 3 to code 0 and does not
  // idle the chip.
  return UpdateOperatingMode();
}

OrvErr Lis2mdlDevice::OnTempStartSampling(int64_t period_ns, int64_t latency_ns) {
  ORV_CHIP_LOGD("Temperature starts sampling: period_ns = %ld, max_latency_ns = %ld.", static_cast<long>(period_ns),
                static_cast<long>(latency_ns));
  temp_period_ns_.store(period_ns, std::memory_order_relaxed);
  temp_latency_ns_ = latency_ns;
  temp_enabled_.store(true, std::memory_order_relaxed);
  return UpdateOperatingMode();
}

OrvErr Lis2mdlDevice::OnTempStopSampling() {
  ORV_CHIP_LOGD("Temperature stops sampling.");
  temp_enabled_.store(false, std::memory_order_relaxed);
  return UpdateOperatingMode();
}

OrvErr Lis2mdlDevice::UpdateOperatingMode() {
  // The data-ready line is attached by the sensors' starts (or stood in for by their timers) and
  // detached as the last one stops; the bus is held while a sensor runs.
  OrvErr err = UpdateDeviceRegisters();
  // A failure does not end the function: the settling time below is still applied, since some of
  // the registers may have been written by then.
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure ODR register, err = %d.", static_cast<int>(err));
  }
  if (any_enabled()) {
    // Set before the read below and before later ones, as ReadOutputSample compares its start time
    // with it. Readings begun within about 9.4 ms of this point come back invalid and
    // InterruptTask drops them.
    settle_deadline_ns_ = OrvGetCurrentTimeNs() + kSettleNs;
    // Takes the data-ready state of a reading from before the change.
    (void)ReadOutputSample();
  }
  return err;
}

// Derives the whole configuration from the flags and periods, so it can be called at any time to
// restore it, as after a self test. With no sensor enabled the period stays at kNoPeriod, which
// gives rate code 0 and the idle mode. With 50 ms and 20 ms requested, the shorter wins and gives
// code 2.
OrvErr Lis2mdlDevice::UpdateDeviceRegisters() {
  const bool mag = mag_enabled_.load(std::memory_order_relaxed);
  const bool temp = temp_enabled_.load(std::memory_order_relaxed);
  int64_t period = kNoPeriod;
  if (mag) {
    period = std::min(period, mag_period_ns_.load(std::memory_order_relaxed));
  }
  if (temp) {
    period = std::min(period, temp_period_ns_.load(std::memory_order_relaxed));
  }
  const uint8_t code = OdrCode(period);
  const uint8_t cfg_a = static_cast<uint8_t>(kCfgAMode.Prep(mag || temp ? kModeContinuous : kModeIdle) |
                                             kCfgATempComp.Prep(temp ? 1 : 0) | kCfgAOdr.Prep(code));
  OrvErr err = WriteReg(kRegCfgA, cfg_a, "Failed to write CFG_REG_A register, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  // The sensors learn the period only after the rate was written, so a failed write leaves them
  // with their former one. They get the chip's period, not their own request: for 30 ms they are
  // told 20 ms. A sensor that does not exist is skipped.
  const int64_t hw_period = OdrPeriodNs(code);
  if (Lis2mdlMag* sensor = mag_.get()) {
    sensor->SetChipPeriod(mag ? hw_period : 0);
  }
  if (Lis2mdlTemp* sensor = temp_.get()) {
    sensor->SetChipPeriod(temp ? hw_period : 0);
  }
  // Kept for the dump. Code 0 stands both for 10 Hz and for a stopped magnetometer, so the dump's
  // rate has to be read together with its "Active" line.
  odr_code_.store(mag ? code : 0, std::memory_order_relaxed);
  // Written on every pass, also when the rate alone changed. This takes the chip out of the
  // self-test setting when the routine returned before clearing it.
  err = WriteReg(kRegCfgC, mag || temp ? kCfgCActive : kCfgCIdle, "Failed to write CFG_REG_C register, err = %d.");
  if (err == kOrvErrNone) {
    err = WriteReg(kRegIntCtrl, kIntCtrl, "Failed to write INT_CTRL_REG register, err = %d.");
  }
  return err;
}

Lis2mdlSample Lis2mdlDevice::ReadOutputSample() {
  Lis2mdlSample sample{};
  // Taken before the transfers, so a reading that starts before the settling deadline stays
  // invalid even if the bus finishes after it.
  const uint64_t now = OrvGetCurrentTimeNs();
  uint8_t status = 0;
  OrvErr err = bus().Read(kRegStatus, &status, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read status registers: err = %d.", static_cast<int>(err));
    return sample;
  }
  if (kStatusNewData.Get(status) == 0) {
    // No new data is an ordinary result: the zeroed sample has `valid` false and nothing is
    // logged. A bus error returns the same kind of sample.
    return sample;
  }
  uint8_t data[6];
  uint8_t temp[2];
  err = bus().Read(kRegData, data, sizeof(data));
  if (err == kOrvErrNone) {
    err = bus().Read(kRegTemp, temp, sizeof(temp));
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read data registers: err = %d.", static_cast<int>(err));
    return sample;
  }
  for (int i = 0; i < 3; i++) {
    // Axis i takes bytes 2i and 2i + 1, in the order x, y, z.
    sample.words[i] = LittleEndian(data + 2 * i);
  }
  sample.x = sample.words[0] * kUtPerCount;
  sample.y = sample.words[1] * kUtPerCount;
  sample.z = sample.words[2] * kUtPerCount;
  // Eight counts make a degree and a word of 0 is 25 degrees: 16 gives 27 degrees, -40 gives 20.
  sample.temperature = static_cast<float>(LittleEndian(temp)) / 8.0f + 25.0f;
  // The values are filled in even while the chip settles; this flag alone tells callers whether to
  // use them.
  sample.valid = now >= settle_deadline_ns_;
  return sample;
}

void Lis2mdlDevice::InterruptTask(uint64_t time_ns) {
  // An edge or tick that arrives after the last stop ends here without touching the bus.
  if (!any_enabled()) {
    return;
  }
  Lis2mdlSample sample = ReadOutputSample();
  if (!sample.valid) {
    return;
  }
  // Set only for a valid reading, so the dump shows the last one handed out and not the last edge.
  // Both sensors get this same time.
  last_intr_ns_.store(time_ns, std::memory_order_relaxed);
  sample.timestamp_ns = time_ns;
  if (mag_enabled_.load(std::memory_order_relaxed) && mag_) {
    mag_.get()->OnNewSample(sample);
  }
  if (temp_enabled_.load(std::memory_order_relaxed) && temp_) {
    temp_.get()->OnNewSample(sample);
  }
}

// ---- Device: self test ----

OrvErr Lis2mdlDevice::RunBuiltInSelfTest() {
  ORV_CHIP_LOGD("%s", "OrvErr orv::Lis2mdlDevice::RunBuiltInSelfTest()");
  // A running sensor holds the bus already; the line stays attached across the test, so that the
  // configuration applied after it samples again.
  const bool running = any_enabled();
  // The bus is taken here only when no sensor holds it. `running` is read once, so that the
  // release at the end matches this acquire.
  if (!running && bus().Acquire() != kOrvErrNone) {
    return kOrvErrIo;
  }
  const OrvErr err = ExecuteSelfTestRoutine();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Self test routine failed with err = %d.", static_cast<int>(err));
  }
  // Runs whether the test passed or not, and while the bus is still held. Enabled sensors resume
  // at their rate, and with none enabled the chip goes idle. A failure here is logged but does not
  // change the test's result.
  const OrvErr resumed = UpdateOperatingMode();
  if (resumed != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to resume operations after self test, err = %d.", static_cast<int>(resumed));
  }
  ORV_CHIP_LOGI("Self test result: %s.", err == kOrvErrNone ? "PASS" : "FAIL");
  if (!running) {
    bus().Release();
  }
  return err;
}

// Averages raw counts, with up to two polls per wanted sample: for 50 samples at most 100 polls.
// It may return fewer than `count` and still set `valid`, so a caller that needs them all must
// check the count too.
Lis2mdlDevice::Average Lis2mdlDevice::AverageMagReadingDuringSelfTest(uint64_t count) {
  Average average{};
  double sum[3] = {};
  for (uint64_t i = 0; i < 2 * count && average.count < count; i++) {
    OrvSleepNs(kSelfTestReadWaitNs);
    const Lis2mdlSample sample = ReadOutputSample();
    if (!sample.valid) {
      continue;
    }
    for (int a = 0; a < 3; a++) {
      sum[a] += sample.words[a];
    }
    average.count++;
  }
  // Also guards the division below: with no sample the words stay at zero.
  average.valid = average.count > 0;
  for (int a = 0; a < 3 && average.valid; a++) {
    average.words[a] = sum[a] / static_cast<double>(average.count);
  }
  return average;
}

OrvErr Lis2mdlDevice::ExecuteSelfTestRoutine() {
  const OrvRegStep start[] = {
      {kRegCfgA, kSelfTestCfgA, "Failed to write CFG_REG_A for self test, err = %d."},
      {kRegCfgB, kSelfTestCfgB, "Failed to write CFG_REG_B for self test, err = %d."},
      {kRegCfgC, kCfgCIdle, "Failed to write CFG_REG_C for self test, err = %d."},
  };
  OrvErr err = bus().WriteSteps(start, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // These 30 ms also outlast the 9.4 ms settling deadline of a sensor started just before the
  // test, so that deadline cannot invalidate the readings.
  OrvSleepNs(kSelfTestStartWaitNs);
  OrvSleepNs(kSelfTestReadWaitNs);
  // The first reading after the change is discarded.
  if (!ReadOutputSample().valid) {
    // Nothing was there to discard, so one more period is allowed for it; this second result is
    // dropped whatever it is.
    OrvSleepNs(kSelfTestReadWaitNs);
    (void)ReadOutputSample();
  }
  double no_st_sum[3] = {};
  uint64_t summed = 0;
  for (uint64_t i = 0; i < kSelfTestTries && summed < kSelfTestSamples; i++) {
    OrvSleepNs(kSelfTestReadWaitNs);
    const Lis2mdlSample sample = ReadOutputSample();
    if (sample.valid) {
      for (int a = 0; a < 3; a++) {
        no_st_sum[a] += sample.words[a];
      }
      summed++;
    }
  }
  if (summed < kSelfTestSamples) {
    ORV_CHIP_LOGE("Failed to average 50 samples with self test disabled.");
    // The chip is left in the test's setup here and at the other early returns; RunBuiltInSelfTest
    // restores the normal one.
    return kSelfTestFailed;
  }
  err = WriteReg(kRegCfgC, kCfgCSelfTest, "Failed to write self test bit to CFG_REG_C, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  // The field needs time to take on the test's offset. One more reading is then dropped, so that
  // the average starts with the offset fully applied.
  OrvSleepNs(kSelfTestOnWaitNs);
  (void)AverageMagReadingDuringSelfTest(1);
  const Average st = AverageMagReadingDuringSelfTest(kSelfTestSamples);
  if (!st.valid || st.count < kSelfTestSamples) {
    ORV_CHIP_LOGE("Failed to average 50 samples with self test enabled.");
    return kSelfTestFailed;
  }
  // The test setting is cleared before the chip is idled. If either write fails, its error
  // replaces the verdict, even though both averages are complete.
  err = WriteReg(kRegCfgC, kCfgCIdle, "Failed to write CFG_REG_C for self test, err = %d.");
  if (err == kOrvErrNone) {
    err = WriteReg(kRegCfgA, kSelfTestEndCfgA, "Failed to write CFG_REG_A for self test, err = %d.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  double no_st[3];
  double no_st_ut[3];
  double st_ut[3];
  for (int a = 0; a < 3; a++) {
    no_st[a] = no_st_sum[a] / static_cast<double>(summed);
    no_st_ut[a] = no_st[a] * kSelfTestUtPerCount;
    st_ut[a] = st.words[a] * kSelfTestUtPerCount;
  }
  ORV_CHIP_LOGD("AVG_NOST = [ %f, %f, %f ], AVG_ST = [ %f, %f, %f ].", no_st_ut[0], no_st_ut[1], no_st_ut[2], st_ut[0],
                st_ut[1], st_ut[2]);
  // The scaled values above serve the log line alone; the verdict is given the averages in counts.
  return JudgeSelfTest(no_st, st.words);
}

// ---- Device: text dump ----

void Lis2mdlDevice::DumpCallback(void* device, char* buffer, size_t size) {
  // The dump facility hands back the pointer given at registration as a plain `void*`; a null one
  // writes nothing.
  if (device != nullptr) {
    static_cast<const Lis2mdlDevice*>(device)->DumpCallback(buffer, size);
  }
}

void Lis2mdlDevice::DumpCallback(char* buffer, size_t size) const {
  OrvDumpText text(buffer, size);
  text.Append("Priority: %d\n", static_cast<int>(priority_));
  text.Append("Active: (M/T) %d/%d\n", mag_enabled_.load(std::memory_order_relaxed) ? 1 : 0,
              temp_enabled_.load(std::memory_order_relaxed) ? 1 : 0);
  text.Append("ODR: %d\n", static_cast<int>(OdrHz(odr_code_.load(std::memory_order_relaxed))));
  // Nanoseconds are cut to whole milliseconds; 0 means that the event has not happened yet or came
  // within the first millisecond.
  text.Append("Enable time %lu ms\nDisable time %lu ms\nLast intr@ %lu ms\n",
              static_cast<unsigned long>(enable_ns_.load(std::memory_order_relaxed) / 1'000'000),
              static_cast<unsigned long>(disable_ns_.load(std::memory_order_relaxed) / 1'000'000),
              static_cast<unsigned long>(last_intr_ns_.load(std::memory_order_relaxed) / 1'000'000));
}

}  // namespace orv
