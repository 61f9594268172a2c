/*
 * Runs a light and proximity chip over I2C: register encodings, the two light sensors and the
 * proximity sensor, chip setup, and the automatic control of gain, integration time and
 * measurement delay. A start configures the chip for the first sensor, then the light or proximity
 * part, and a stop undoes this in reverse. An interrupt or a sample timer leads to a light
 * reading, which becomes lux, is handed to the sensors and then retunes gain, thresholds,
 * persistence and delay for the next one. Display updates set brightness, status and leakage, from
 * which integration time, gain limit and delay follow. The field enable_ is the shadow of the
 * ENABLE register: code that stops the chip for a moment relies on it to restore what was running.
 */
#include "drivers/light/tcs3701_device.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/tcs3701_internal.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kTcs3701Driver);

using namespace tcs3701_internal;  // the units' shared helpers

namespace {

constexpr float kStepNs = 2777.7778f;
constexpr uint32_t kMinItimeNs = 266'670;
constexpr uint32_t kDisplayOffItimeNs = 10'000'000;
constexpr int32_t kHalfFrame120Ns = 8'333'333;

// The step formula of ASTEP and WTIME, in single precision.
uint32_t StepsMinusOne(uint32_t t) {
  // Short times return 0 before the subtraction below, which would otherwise go negative and be
  // cast to unsigned. A register value of n stands for n + 1 steps: 266,670 / 2777.7778 is 96
  // steps, so the result is 95, and 10,000,000 gives 3599.
  if (t < Tcs3701WideRegValue::kMinStepNs) {
    return 0;
  }
  const float x = static_cast<float>(std::min(t, Tcs3701WideRegValue::kMaxNs));
  return static_cast<uint32_t>(x / kStepNs - 1.0f);
}

}  // namespace

// ---- Register encodings ----

Tcs3701RegValue Tcs3701RegValue::FromAgainExponent(int8_t e) {
  // Code 0 is the half gain (exponent -1) and code n is exponent n - 1, so exponent 8 becomes code
  // 9. Negative exponents all end at 0 and those above 11 at 12.
  return {static_cast<uint8_t>(e < 0 ? 0 : std::min<int>(e, 11) + 1)};
}

// The mask lets callers pass the whole CFG1 byte instead of the gain field alone. The result lies
// between -1 and 11.
int8_t Tcs3701RegValue::ToAgainExponent() const { return static_cast<int8_t>(std::min(value & 0x1F, 12) - 1); }

float Tcs3701RegValue::ToAgainFactor() const { return std::ldexp(1.0f, ToAgainExponent()); }

// The same divisor serves here with microseconds: one WTIME step is 2777.78 us. The cast keeps one
// byte, so the time must stay under 257 steps, about 713,888 us.
Tcs3701RegValue Tcs3701RegValue::WtimeUsToReg(uint32_t us) { return {static_cast<uint8_t>(StepsMinusOne(us))}; }

// The drive register counts in steps of 2 mA from 4 mA, so an odd current cannot be encoded
// directly. With `halved` given, an odd current up to 129 mA is doubled and flagged: 7 mA becomes
// 14 mA, code 5. Without it 7 mA rounds down to 6 mA, code 1. The flag is only ever set to true,
// so the caller must initialise it to false.
Tcs3701RegValue Tcs3701RegValue::FromPldrive0Ma(uint16_t ma, bool* halved) {
  uint32_t m = std::clamp<uint32_t>(ma, 4, 258);
  if (halved != nullptr && m <= 129 && (m & 1) != 0) {
    m *= 2;
    *halved = true;
  }
  return {static_cast<uint8_t>(((m - 4) >> 1) & 0x7F)};
}

// The register holds the count less one; 0 and 1 both give 0, and 64 or more gives 63.
Tcs3701RegValue Tcs3701RegValue::FromPpulseCount(uint8_t n) {
  return {static_cast<uint8_t>(n == 0 ? 0 : std::min<int>(n, 64) - 1)};
}

// Codes 0 to 3 stand for 4, 8, 16 and 32 us, or for 16 times that when `long_pulse` is set. The
// time is rounded down to the nearest of these: 40 us gives code 3, and 128 us gives 128 / 16 = 8,
// code 1 with the long flag.
Tcs3701RegValue Tcs3701RegValue::FromPpulseUs(uint16_t us, bool* long_pulse) {
  if (long_pulse != nullptr) {
    *long_pulse = us > 63;
  }
  uint32_t v = us >= 512 ? 512 : us;
  if (us >= 64) {
    v /= 16;
  }
  v = std::min<uint32_t>(v, 32);
  if (v < 8) {
    return {0};
  }
  uint8_t bits = 0;
  // Counts the bits of v / 8, which is the number of doublings above 4: 8 gives 1, 16 gives 2, 32
  // gives 3.
  for (uint32_t x = v / 8; x != 0; x >>= 1) {
    bits++;
  }
  return {bits};
}

uint16_t Tcs3701WideRegValue::AstepNsToReg(uint32_t ns) { return static_cast<uint16_t>(StepsMinusOne(ns)); }

// ---- Lux filter ----

void Tcs3701LuxFilter::Limit(const uint8_t (&asked)[4], uint8_t (&out)[4]) {
  // The second value bounds the other three, so it is raised to at least 1 first; std::clamp is
  // undefined when its lower bound exceeds the upper. Asking {8, 0, 3, 5} gives {1, 1, 1, 1}.
  const uint8_t s = std::max<uint8_t>(asked[1], 1);
  out[0] = std::clamp<uint8_t>(asked[0], 1, s);
  out[1] = s;
  out[2] = std::clamp<uint8_t>(asked[2], 1, s);
  out[3] = std::clamp<uint8_t>(asked[3], 1, s);
}

// Replaces the lux in place with the first mean and returns the second one separately. Both are
// needed later: the on-change reporter compares them with the same band.
void Tcs3701LuxFilter::Filter(float* lux, float* slow_out, uint8_t status) {
  float means[2];
  filter_.Ingest(*lux, status == 2, means);
  *lux = means[0];
  *slow_out = means[1];
}

// ---- Reporters and sensors ----

bool Tcs3701OnChangeLuxSampleReporter::IsChangeEvent(const float* values, int count) {
  // Without an earlier report there is nothing to compare with, so the first sample goes out.
  if (!has_last_reported_) {
    return true;
  }
  if (count < 1) {
    return false;
  }
  const float last = last_reported_.values[0];
  // A fall to exactly 0 is reported even from a value smaller than the bands below, so clients do
  // not stay at a small stale lux.
  if (values[0] == 0.0f && last > 0.0f) {
    return true;
  }
  // The last value of the vector picks the rule. At 0 no filtered slow lux exists, because
  // OnLightInterrupt leaves it at 0 while the display status is 0, so a fixed band of 5 around the
  // last report is used.
  if (values[count - 1] == 0.0f) {
    return std::fabs(values[0] - last) > 5.0f;
  }
  if (count < 2) {
    return false;
  }
  // Both the fast and the slow lux must leave the band on the same side, which keeps a brief spike
  // from being reported. After a report of 1000 the band is 925 to 1075, unless kMinLuxDelta is
  // wider than 75.
  const float d = std::max(0.075f * last, kMinLuxDelta);
  const float low = std::max(last - d, 0.0f);
  const float slow = values[count - 2];
  return (values[0] < low && slow < low) || (values[0] > last + d && slow > last + d);
}

bool Tcs3701OnChangeScalarSampleReporter::IsChangeEvent(const float* values, int count) {
  // Passes a count of 1 so that the base rule sees only the first value; changes in the others
  // raise no event.
  return count >= 1 && OrvOnChangeSampleReporter::IsChangeEvent(values, 1);
}

Tcs3701Sensor::Tcs3701Sensor(uint32_t kind) : kind_(kind) {
  vendor_ = "AMS";
  max_delay_ns_ = 1'000'000'000;
}

// The base class updates first. The chip is touched only while the sensor is enabled and still has
// a device; otherwise the new settings wait for the next start.
OrvErr Tcs3701Sensor::UpdateSampling() {
  OrvErr err = OrvSensor::UpdateSampling();
  if (err != kOrvErrNone) {
    return err;
  }
  Tcs3701Device* d = device();
  return enabled() && d != nullptr ? d->UpdateSampling(kind_) : kOrvErrNone;
}

void Tcs3701Sensor::OnSample(const Tcs3701Sample& sample) {
  Deliver(sample.values, static_cast<uint32_t>(GetDataVectorSize()), sample.timestamp_ns, sample.accuracy);
}

OrvErr Tcs3701Sensor::PowerUp(Tcs3701Device& device) { return device.OnStartSampling(kind_); }

OrvErr Tcs3701Sensor::PowerDown(Tcs3701Device& device) { return device.OnStopSampling(kind_); }

// Goes through PollFor instead of reading directly, so that the two light sensors' timers can
// share one reading.
void Tcs3701Sensor::Sample(Tcs3701Device& device, uint64_t time_ns) { device.PollFor(kind_, time_ns, PollPeriodNs()); }

// The light sensors need the rule that looks at fast lux, slow lux and display status, while
// proximity compares a single value. A failed allocation shows as an empty pointer and is returned
// as kOrvErrNoMem.
OrvErr Tcs3701Sensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  if (kind_ == Tcs3701Device::kProximity) {
    out->reset(new (GetOrvHeap(this)) Tcs3701OnChangeScalarSampleReporter(), refcount::kAdoptRef);
  } else {
    out->reset(new (GetOrvHeap(this)) Tcs3701OnChangeLuxSampleReporter(), refcount::kAdoptRef);
  }
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

Tcs3701AmbientLightSensor::Tcs3701AmbientLightSensor() : Tcs3701Sensor(Tcs3701Device::kAmbientLight) {
  SetName("TCS3701 Ambient Light");
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 0.01f;
  min_delay_ns_ = 8'333'333;
}

Tcs3701AmbientLightRawSensor::Tcs3701AmbientLightRawSensor() : Tcs3701Sensor(Tcs3701Device::kAmbientLightRaw) {
  SetName("TCS3701 Ambient Light Raw");
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 0.01f;
  min_delay_ns_ = 8'333'333;
}

Tcs3701ProximitySensor::Tcs3701ProximitySensor() : Tcs3701Sensor(Tcs3701Device::kProximity) {
  SetName("TCS3701 Proximity");
  sensor_type_ = kType;
  max_range_ = 5.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 16'666'666;
}

// ---- Probe and teardown ----

namespace {

constexpr const char* kSensorChildren[] = {"als", "prox"};

constexpr OrvAmsAlspChip kChip{
    .id = {Tcs3701Device::kRegId, 1, Tcs3701Device::kId},
    .enable_reg = Tcs3701Device::kRegEnable,
    .sensor_children = kSensorChildren,
    .registry_lines_prefixed = false,
    .path_failure_word = "failed",
    .astep_reg = Tcs3701Device::kRegAstep,
    .astep_failure = "Failed to initialize ALS integration time.",
};

}  // namespace

Tcs3701Device::Tcs3701Device() : OrvAmsAlspEngine(kChip) {}

// Both light sensors take their settings from the same "als" child. A missing child node is only
// logged and the sensor is added with a null node. The first sensor that cannot be added ends the
// sequence and its error is returned; proximity is left out when disable_prox_ is set.
OrvErr Tcs3701Device::PublishSensors() {
  OrvErr err = kOrvErrNone;
  OrvRegistryNode* device_node = node();
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "als");
  }
  err = AddSensor(&als_, "Failed to allocate ambient light sensor.", als.get(), priority_);
  if (err == kOrvErrNone) {
    if (!als) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "als");
    }
    err = AddSensor(&raw_, "Failed to allocate ambient light raw sensor.", als.get(), priority_);
  }
  if (err == kOrvErrNone && disable_prox_ == 0) {
    refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
    if (!prox) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "prox");
    }
    err = AddSensor(&prox_, "Failed to allocate proximity sensor.", prox.get(), priority_);
  }
  return err;
}

void Tcs3701Device::StopOnContext() {
  itime_delay_.Cancel();
  CancelCalibTimer();
  StopListeners();
}

void Tcs3701Device::Unpublish() {
  // The timers' callbacks take the device as a plain pointer: none may outlive it.
  itime_delay_.Cancel();
  CancelCalibTimer();
  StopListeners();
  fac_cal_.Clear();
  ReleaseBus();
}

// ---- Chip frame ----

OrvErr Tcs3701Device::WriteEnable(uint8_t value) { return bus().Write(kRegEnable, value); }

// Settings common to the sensors, written when the first one starts and before any measurement is
// enabled. The interrupt enable has to stay the last entry of the table, because without a
// configured interrupt line the table is cut by its last step.
OrvErr Tcs3701Device::Enable() {
  uint8_t delay[2];
  PutLe16(delay, Tcs3701WideRegValue::AstepNsToReg(als_delay_ns_));
  const uint8_t wtime = Tcs3701RegValue::WtimeUsToReg(wtime_us_).value;
  const auto polarity = static_cast<uint8_t>(sync_polarity_ | kSyncPolaritySet);
  // A wait timer that does not take its value leaves a chip that still measures.
  const OrvRegBlockStep steps[] = {
      {.reg = kRegStatus, .data = {&kStatusClearAll, 1}, .failure = "Failed to write STATUS register. (%d)"},
      {.reg = kRegOverTemp, .data = {&kOverTempClear, 1}, .failure = "Failed to clear over-temperature bit. (%d)"},
      {.reg = kRegCalibStat, .data = {&kCalibStatClear, 1}, .failure = "Failed to clear calibration status. (%d)"},
      {.reg = kRegAlsDelay, .data = delay, .failure = "Failed to set als delay. (%d)"},
      {.reg = kRegWtime, .data = {&wtime, 1}, .failure = "Failed to configure wait timer. (%d)", .goes_on = true},
      {.reg = kRegIdac, .data = {&kIdacOff, 1}, .failure = "Failed to disable IDAC. (%d)"},
      {.reg = kRegSyncPolarity,
       .data = {&polarity, 1},
       .failure = "Failed to configure sync polarity. (%d)",
       .shadows = {&sync_polarity_}},
      {.reg = kRegGpio, .data = {&kGpioValue, 1}, .failure = "Failed to configure the GPIO. (%d)"},
      {.reg = kRegIntEnable, .data = {&kIntEnableValue, 1}, .failure = "Failed to enable interrupts. (%d)"},
  };
  // The interrupts only where a line carries them.
  return bus().WriteSteps(std::span(steps).first(intr().configured() ? std::size(steps) : std::size(steps) - 1),
                          kOrvChipLogPrefix);
}

OrvErr Tcs3701Device::Disable() {
  // The shadow is cleared even if the write fails, so the next EnableLight or EnableProximity does
  // not take its bit for already set and skip its write.
  enable_ = 0;
  OrvErr err = WriteEnable(0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE register. (%d)", Err(err));
  }
  return err;
}

void Tcs3701Device::EnableTriggerMode() {
  static constexpr OrvRegStep kTrigger[] = {
      {kRegCfg0, kCfg0Trigger, "Failed to write CFG0. (%d)"},
      {kRegCfg15, kCfg15Trigger, "Failed to write CFG15. (%d)"},
  };
  (void)bus().WriteSteps(kTrigger, kOrvChipLogPrefix);  // logged; the mode is chosen again at each start
}

// Only CFG15 is written; CFG0 keeps the value EnableTriggerMode gave it.
void Tcs3701Device::DisableTriggerMode() {
  OrvErr err = bus().Write(kRegCfg15, kCfg15Off);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write CFG15. (%d)", Err(err));
  }
}

// Any display status other than 0, or a positive override, selects trigger mode. Runs when light
// starts and at display updates, in both cases before ENABLE is written.
void Tcs3701Device::ChooseTriggerMode() {
  if (trigger_override_ > 0 || status_ != 0) {
    EnableTriggerMode();
  } else {
    DisableTriggerMode();
  }
}

OrvErr Tcs3701Device::EnableLight() {
  // Calling this while light already runs costs no bus access, so code that may have paused the
  // light can end with it unconditionally. During a calibration it does nothing.
  if (calibrating_ != 0 || (enable_ & kAen) != 0) {
    return kOrvErrNone;
  }
  ChooseTriggerMode();
  enable_ = static_cast<uint8_t>(enable_ | kPon | kAen);
  OrvErr err = WriteEnable(enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable light sensor. (%d)", Err(err));
  }
  return err;
}

OrvErr Tcs3701Device::EnableProximity() {
  if (calibrating_ != 0 || (enable_ & kPen) != 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ | kPon | kPen);
  OrvErr err = WriteEnable(enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable proximity sensor. (%d)", Err(err));
  }
  return err;
}

// Clears only the light bit, leaving power and proximity as they are. With `cycle` the chip's
// ENABLE is read back afterwards and repaired if it differs from the shadow; the stop path passes
// false.
OrvErr Tcs3701Device::DisableLight(bool cycle) {
  if ((enable_ & kAen) == 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ & ~kAen);
  OrvErr err = WriteEnable(enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable light sensor. (%d)", Err(err));
    return err;
  }
  if (cycle) {
    CyclePonIfNeeded();
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::DisableProximity(bool cycle) {
  if ((enable_ & kPen) == 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ & ~kPen);
  OrvErr err = WriteEnable(enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable proximity sensor. (%d)", Err(err));
    return err;
  }
  if (cycle) {
    CyclePonIfNeeded();
  }
  return kOrvErrNone;
}

void Tcs3701Device::CyclePonIfNeeded() {
  if (calibrating_ != 0) {
    return;
  }
  uint8_t value = 0;
  // A failed read counts as a mismatch, so the power cycle is also tried when the register's
  // content is unknown.
  if (bus().Read(kRegEnable, &value, 1) == kOrvErrNone && value == enable_) {
    return;
  }
  // The chip does not hold what it was told: power it off and on again with the shadow.
  enable_ = static_cast<uint8_t>(enable_ & ~kPon);
  (void)WriteEnable(enable_);  // unchecked: the next write tells
  // The other bits stayed in the shadow while power was off, so this write brings back light and
  // proximity as they were.
  enable_ = static_cast<uint8_t>(enable_ | kPon);
  (void)WriteEnable(enable_);  // unchecked: the next cycle tries again
}

OrvErr Tcs3701Device::OnStartSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
  OrvErr err = kOrvErrNone;
  // Only the first sensor to start needs the common setup; with others running it would rewrite
  // registers they depend on.
  if (enabled_mask_ == 0) {
    err = Enable();
    if (err != kOrvErrNone) {
      (void)Disable();  // logged; the start's own error is the one reported
      return err;
    }
  }
  err = type != kProximity ? InitLight() : InitProximity();
  if (err != kOrvErrNone) {
    // The chip is switched off again only if no other sensor uses it.
    if (enabled_mask_ == 0) {
      (void)Disable();  // logged
    }
    return err;
  }
  // Set only after success, because InitLight reads this mask to tell whether the other light
  // sensor has already set up the chip.
  enabled_mask_ |= 1u << type;
  return kOrvErrNone;
}

OrvErr Tcs3701Device::OnStopSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
  // The bit goes first, so the tests below see only the sensors that remain. Light measurement
  // stops when neither light sensor is left; stopping proximity also forgets its state and cancels
  // a calibration. With nothing left the whole chip is disabled and that result is returned.
  enabled_mask_ &= ~(1u << type);
  OrvErr err = kOrvErrNone;
  if (type != kProximity) {
    if ((enabled_mask_ & (1u << kAmbientLight | 1u << kAmbientLightRaw)) == 0) {
      err = DisableLight(false);
    }
  } else if ((enabled_mask_ & 1u << kProximity) == 0) {
    err = DisableProximity(false);
    prox_state_ = kProxUnknown;
    CancelCalibration();
  }
  return enabled_mask_ == 0 ? Disable() : err;
}

OrvErr Tcs3701Device::UpdateSampling(uint32_t type) {
  if (type == kProximity) {
    return UpdateProximitySampling();
  }
  (void)UpdateLightSampling(false);  // always 0
  return kOrvErrNone;
}

Tcs3701Sensor* Tcs3701Device::SensorOf(uint32_t type) const {
  switch (type) {
    case kAmbientLight:
      return als_.get();
    case kAmbientLightRaw:
      return raw_.get();
    case kProximity:
      return prox_.get();
    default:
      return nullptr;
  }
}

// Keeps the newest sample of each type with a note whether it was due for delivery now. On an
// interrupt hand_to_ is kEverySensor and enabled sensors get theirs at once. On a poll only the
// polling type does, and the other light sensor's sample waits for its own timer in PollFor.
void Tcs3701Device::Hand(uint32_t type, const Tcs3701Sample& sample) {
  const bool now = hand_to_ == kEverySensor || hand_to_ == type;
  if (type < std::size(last_)) {
    last_[type] = sample;
    has_last_[type] = true;
    handed_[type] = now;
  }
  Tcs3701Sensor* sensor = SensorOf(type);
  if (sensor != nullptr && (enabled_mask_ & 1u << type) != 0 && now) {
    sensor->OnSample(sample);
  }
}

void Tcs3701Device::Poll(uint32_t type, uint64_t now_ns) {
  // The two light types share one Reading, since one register read serves both. The time is noted
  // before the read, so a failed read is not repeated until the next one is due.
  Reading& reading = type == kProximity ? prox_reading_ : light_reading_;
  reading = {.read = true, .read_ns = now_ns};
  if (type == kProximity) {
    OnProximityInterrupt(now_ns);
  } else {
    OnLightInterrupt(now_ns);
  }
}

// Decides whether a timer needs a new reading or can use the one another sensor's timer has just
// caused. With a 10 ms period, a raw light timer 1 ms after the ambient one takes the stored
// sample, while one 5 ms after it reads the chip again.
void Tcs3701Device::PollFor(uint32_t type, uint64_t now_ns, int64_t period_ns) {
  const Reading& r = type == kProximity ? prox_reading_ : light_reading_;
  hand_to_ = type;
  // The test for an earlier time comes before the subtraction, which is unsigned and would wrap to
  // a huge age.
  if (!r.read || now_ns < r.read_ns || now_ns - r.read_ns >= static_cast<uint64_t>(period_ns / 2)) {
    Poll(type, now_ns);
  } else if (type < std::size(last_) && has_last_[type] && !handed_[type]) {
    // This period's reading, not yet this sensor's.
    Hand(type, last_[type]);
  }
  // Must be restored on leaving, or samples from later interrupts would reach only this type.
  hand_to_ = kEverySensor;
}

void Tcs3701Device::OnInterrupt(uint64_t now_ns) {
  uint8_t status = 0;
  OrvErr err = bus().Read(kRegStatus, &status, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read STATUS register. (%d)", Err(err));
    return;
  }
  if (status == 0) {
    return;
  }
  uint8_t calibstat = 0;
  bool calib_read = false;
  // The calibration status is read before the interrupt flags are cleared. If that read fails, the
  // calibration handler is skipped but light and proximity are still served.
  if ((status & kStatusCalib) != 0) {
    err = bus().Read(kRegCalibStat, &calibstat, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
    }
    calib_read = err == kOrvErrNone;
  }
  // Writing back the value just read clears the flags seen here, not one raised since the read. A
  // failed clear is logged and the events are handled anyway.
  err = bus().Write(kRegStatus, status);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear STATUS register. (%d)", Err(err));
  }
  if ((status & kStatusAls) != 0) {
    OnLightInterrupt(now_ns);
  }
  if (calib_read) {
    OnCalibrationInterrupt(calibstat);
  }
  if ((status & kStatusProx) != 0) {
    OnProximityInterrupt(now_ns);
  }
}

// ---- Display ----

OrvErr Tcs3701Device::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  if (content.display_id != display_id_) {
    return kOrvErrNone;
  }
  const auto brightness = static_cast<uint16_t>(content.brightness);
  const auto status = static_cast<uint8_t>(content.status);
  if (brightness != brightness_ || status != status_) {
    ORV_CHIP_LOGD("brightness:%d leakage:%f refresh_rate:%d status:%d", static_cast<int>(content.brightness),
                  content.leakage, static_cast<int>(content.refresh_rate), static_cast<int>(content.status));
  }
  // The filter is not fed while the status is 0, so its content dates from before; it starts
  // afresh when the display comes on.
  if (status_ == 0 && status != 0) {
    filter_.Reset();
  }
  brightness_ = brightness;
  refresh_rate_ = static_cast<uint8_t>(content.refresh_rate);
  status_ = status;
  leakage_ = content.leakage;
  luma_ = content.luma;
  return DisplayInfoUpdated();
}

// Applies new display values with the chip stopped: ENABLE is cleared behind the shadow's back,
// the settings are rewritten, and the shadow is restored. The delay mode is settled before the
// integration time, whose update may write the delay again from current_delay_ns_. The first error
// wins over one from the restore.
OrvErr Tcs3701Device::DisplayInfoUpdated() {
  OrvHighPowerMemoryVote vote(this);
  OrvErr err = WriteEnable(0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
  } else {
    UpdateAlsDelayMode();
    if (delay_mode_ == kDelayResetPending) {
      (void)RotateAlsDelay();  // logged
    }
    err = UpdateAlsIntegrationTime();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
    } else {
      ChooseTriggerMode();
    }
  }
  // Whatever failed, the chip runs what the shadow says: a cleared ENABLE would leave every later
  // enable a no-op while the shadow says on.
  OrvErr restore = WriteEnable(enable_);
  if (restore != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", Err(restore));
  }
  return err != kOrvErrNone ? err : restore;
}

// ---- Light ----

OrvErr Tcs3701Device::InitLight() {
  // The two light sensors share one measurement, so starting the second must not reset gain,
  // thresholds and filter under the first.
  if ((enabled_mask_ & (1u << kAmbientLight | 1u << kAmbientLightRaw)) != 0) {
    ORV_CHIP_LOGD("Light sensor is already enabled.");
    return kOrvErrNone;
  }
  const uint8_t pers = kApers.Set(pers_, 0);
  OrvErr err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize APERS. (%d)", Err(err));
    return err;
  }
  pers_ = pers;
  err = UpdateAlsIntegrationTime();
  if (err != kOrvErrNone) {
    return err;
  }
  // An inverted band that contains no count: the first reading falls outside it and makes
  // UpdateLightThresholds set a real one.
  ailt_ = 0xFFFF;
  aiht_ = 0;
  uint8_t thresholds[4];
  PutLe16(thresholds, ailt_);
  PutLe16(thresholds + 2, aiht_);
  err = bus().Write(kRegAilt, thresholds, sizeof(thresholds));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize AIL/HT. (%d)", Err(err));
    return err;
  }
  // CFG1's copy takes the gain before its write.
  cfg1_ = kAgain.Set(cfg1_, gain_override_ >= 0 ? static_cast<uint32_t>(gain_override_) : 9u);
  const OrvRegStep steps[] = {
      {kRegCfg1, cfg1_, "Failed to initialize CFG1. (%d)"},
      {kRegCfg8, kCfg8Value, "Failed to initialize CFG8. (%d)"},
  };
  err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  (void)UpdateAlsDelay();  // logged
  filter_.Reset();
  // Enabled last, so that the first measurement already runs with the settings above.
  return EnableLight();
}

// Scales each channel's count to the level of gain code 12, weights it, sums the channels and
// divides by the integration time in milliseconds. A sum of 500 over 10 ms with a scale of 1 gives
// 50 lux. Channels have their own gain ratios because their real gains differ from the nominal
// powers of two.
float Tcs3701Device::CalculateLux(const Tcs3701AlsColorRawSample& counts) const {
  const int k = kAgain.Get(cfg1_);
  float ratio[4];
  for (size_t ch = 0; ch < 4; ch++) {
    if (k == 12) {
      ratio[ch] = 1.0f;
    } else if (k >= 9 && k <= 11) {
      ratio[ch] = gain_ratio_[ch][k - 9];
    } else {
      // Below code 9 no ratio is stored, so the one of code 9 is doubled for each step down: code
      // 7 takes 4 times it.
      ratio[ch] = gain_ratio_[ch][0] * std::ldexp(1.0f, 9 - k);
    }
  }
  const float sum =
      static_cast<float>(counts.clear) * coef_[0] * ratio[0] + static_cast<float>(counts.red) * coef_[1] * ratio[1] +
      static_cast<float>(counts.green) * coef_[2] * ratio[2] + static_cast<float>(counts.blue) * coef_[3] * ratio[3];
  const float lux = sum * lux_scale_ * 1'000'000.0f / static_cast<float>(itime_ns_);
  return lux > 0.0f ? lux : 0.0f;  // a NaN compares false as well
}

// Keeps the count between 30 % and 80 % of saturation. Too high drops one step, since a clipped
// count does not tell by how much; too low climbs as many steps as the doubled count predicts.
// With saturation 3600, a count of 300 at exponent 8 becomes 600, then 1200, and stops at exponent
// 10. A count of 0 climbs to the maximum. An exponent already above the maximum is lowered only in
// the first case; UpdateLightGain caps the rest.
Tcs3701RegValue Tcs3701Device::GetIdealLightGain(uint32_t saturation, Tcs3701RegValue again, uint16_t count,
                                                 uint8_t max_exponent) {
  uint32_t x = count;
  int e = again.ToAgainExponent();
  const int m = max_exponent;
  const auto hi = static_cast<uint32_t>(0.8 * saturation);
  const auto lo = static_cast<uint32_t>(0.3 * saturation);
  if (x > hi) {
    e = std::min(e - 1, m);
  } else if (x < lo && e < m) {
    do {
      x *= 2;
      e++;
    } while ((x & 0xFFFE) < lo && e < m);
  }
  return Tcs3701RegValue::FromAgainExponent(static_cast<int8_t>(std::clamp(e, -1, 127)));
}

bool Tcs3701Device::UpdateLightGain(const float counts[4]) {
  if (gain_override_ >= 0) {
    return false;
  }
  // Starts at the gain limit and takes the lowest gain wanted by a channel, so the brightest
  // channel decides and the limit holds even if it has just been lowered.
  Tcs3701RegValue candidate = Tcs3701RegValue::FromAgainExponent(static_cast<int8_t>(max_gain_));
  for (size_t ch = 0; ch < 4; ch++) {
    const Tcs3701RegValue ideal =
        GetIdealLightGain(Saturation(), {cfg1_}, static_cast<uint16_t>(counts[ch]), max_gain_);
    if (ideal.value < candidate.value) {
      candidate = ideal;
    }
  }
  if (candidate.value == kAgain.Get(cfg1_)) {
    return false;
  }
  (void)DisableLight(true);  // logged
  // The light is off from here on, whether the write succeeds or not; UpdateLightSampling turns it
  // on again at the end of the same reading. cfg1_ changes only after a successful write, so lux
  // is computed with the gain the chip was last given.
  const uint8_t cfg1 = kAgain.Set(cfg1_, candidate.value);
  OrvErr err = bus().Write(kRegCfg1, cfg1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update AGAIN. (%d)", Err(err));
    return false;
  }
  cfg1_ = cfg1;
  return true;
}

void Tcs3701Device::OnLightInterrupt(uint64_t now_ns) {
  // RotateAlsDelay asks for this: the reading that follows a change of delay is dropped. While the
  // delay rotates, every second reading is therefore lost.
  if (skip_next_ != 0) {
    skip_next_ = 0;
    return;
  }
  uint8_t adata[12] = {};
  OrvErr err = bus().Read(kRegAdata, adata, sizeof(adata));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ADATA registers. (%d)", Err(err));
    return;
  }
  // In 32 bits: ASTEP 65535 saturates at 65536 counts, more than any word holds.
  const uint32_t s = Saturation();
  bool saturated = false;
  uint16_t counts[4];
  for (size_t ch = 0; ch < 4; ch++) {
    const uint16_t word = Le16(adata + 2 * ch);
    if (word >= s) {
      saturated = true;
    }
    counts[ch] = static_cast<uint16_t>(std::min<uint32_t>(word, s));
  }
  const float lux = lux_overwrite_ >= 0 ? lux_overwrite_ : CalculateLux({counts[0], counts[1], counts[2], counts[3]});
  Tcs3701Sample sample;
  sample.timestamp_ns = now_ns;
  sample.values[kTcs3701Lux] = lux;
  for (size_t ch = 0; ch < 4; ch++) {
    sample.values[kTcs3701Clear + ch] = counts[ch];
  }
  // The wide channel is the sixth word; the fifth is read with the block but not used.
  sample.values[kTcs3701Wide] = Le16(adata + 10);
  sample.values[kTcs3701GainExponent] = Tcs3701RegValue{cfg1_}.ToAgainExponent();
  sample.values[kTcs3701ItimeNs] = static_cast<float>(itime_ns_);
  // Has to come after lux, gain exponent and integration time are stored, because it may change
  // cfg1_, and the sample must carry the gain it was measured at.
  const bool gain_changed = UpdateLightGain(sample.values + kTcs3701Clear);
  const bool unsettled = saturated || gain_changed;
  sample.accuracy = unsettled ? 2 : 4;
  sample.values[kTcs3701Brightness] = brightness_;
  sample.values[kTcs3701Luma] = luma_;
  sample.values[kTcs3701Leakage] = leakage_;
  sample.values[kTcs3701SlowLux] = 0;
  sample.values[kTcs3701DisplayStatus] = status_;
  // Copied before leakage and filter are applied: the raw sensor gets the lux as measured. It also
  // gets saturated readings and those that caused a gain change, marked by accuracy 2, which the
  // ambient sensor never sees.
  const Tcs3701Sample raw = sample;
  if (!unsettled) {
    if (status_ != 0) {
      sample.values[kTcs3701Lux] = std::max(lux - leakage_, 0.0f);
      filter_.Filter(&sample.values[kTcs3701Lux], &sample.values[kTcs3701SlowLux], status_);
    }
    Hand(kAmbientLight, sample);
  }
  Hand(kAmbientLightRaw, raw);
  UpdateLightThresholds(counts[0]);
  (void)UpdateLightSampling(unsettled);  // always 0
  // The delay register is changed with the light stopped, and the light is then started again.
  if (delay_mode_ != kDelayNone) {
    (void)DisableLight(true);  // logged
    (void)RotateAlsDelay();    // logged
    (void)EnableLight();       // logged
  }
}

// Centres a band of 5 counts either way on the clear count once it has left the old one: 1000
// gives 995 to 1005. Near saturation the upper end is the saturation count itself, and the test s
// >= 6 keeps s - 5 from wrapping. The light stays paused until UpdateLightSampling enables it.
void Tcs3701Device::UpdateLightThresholds(uint16_t clear) {
  if (ailt_ <= clear && clear <= aiht_) {
    return;
  }
  const uint32_t s = Saturation();
  ailt_ = clear > 5 ? static_cast<uint16_t>(clear - 5) : 1;
  aiht_ = static_cast<uint16_t>(s >= 6 && s - 5 > clear ? clear + 5u : std::min<uint32_t>(s, 0xFFFF));
  (void)PauseLight();  // logged
  uint8_t thresholds[4];
  PutLe16(thresholds, ailt_);
  PutLe16(thresholds + 2, aiht_);
  (void)bus().Write(kRegAilt, thresholds, sizeof(thresholds));  // unchecked: the band only gates the interrupt
}

OrvErr Tcs3701Device::UpdateLightSampling(bool unsettled) {
  const uint16_t astep = Tcs3701WideRegValue::AstepNsToReg(itime_ns_);
  // astep_ is left as it is, so a difference is seen again at the next reading and the write
  // repeated.
  if (astep != astep_) {
    (void)PauseLight();  // logged
    uint8_t bytes[2];
    PutLe16(bytes, astep);
    (void)bus().Write(kRegAstep, bytes, sizeof(bytes));  // unchecked: written again at the next reading
  }
  const uint8_t apers = kApers.Get(pers_);
  uint8_t want = 0;
  bool adjust = apers != 0;
  // Persistence 1 lets the chip stay silent while the count is inside the band. That suits only an
  // on-change ambient sensor with a settled reading, display status 0 and no delay rotation. In
  // other cases persistence goes back to 0, since the filter and the rotation need a steady flow
  // of readings.
  if (delay_mode_ == kDelayNone && !unsettled && status_ == 0) {
    const Tcs3701Sensor* als = als_.get();
    want = als != nullptr && als->reporting_mode() == kOrvSensorReportingModeOnChange ? 1 : 0;
    adjust = (apers == 0) != (want == 0);
  }
  if (adjust) {
    pers_ = kApers.Set(pers_, want);
    (void)PauseLight();                  // logged
    (void)bus().Write(kRegPers, pers_);  // unchecked: persistence only gates the interrupt
  }
  (void)EnableLight();  // logged
  return kOrvErrNone;
}

// Picks the time in this order: the override (in microseconds), 10 ms for display status 0 or 2,
// else the first table row whose brightness is at least the current one. Table times below 266,670
// ns are raised to it, and a brightness above all rows gets that minimum.
OrvErr Tcs3701Device::UpdateAlsIntegrationTime() {
  uint32_t t = 0;
  if (astep_override_us_ > 0) {
    t = static_cast<uint32_t>(astep_override_us_ * 1000.0);
  } else if (status_ == 0 || status_ == 2) {
    t = kDisplayOffItimeNs;
  } else {
    t = kMinItimeNs;
    for (size_t i = 0; i < std::size(itime_brightness_); i++) {
      if (itime_brightness_[i] >= brightness_) {
        t = static_cast<uint32_t>(std::max<int32_t>(itime_table_[i], static_cast<int32_t>(kMinItimeNs)));
        break;
      }
    }
    // A table time may be put off; the timer then calls this method again, which chooses anew from
    // the display state of that moment.
    if (!itime_delay_.WriteNow(t, itime_ns_, context()->worker(), &OnDelayedAstepChangeTimer, this, tag())) {
      return kOrvErrNone;
    }
  }
  if (t == itime_ns_) {
    return kOrvErrNone;
  }
  const uint16_t astep = Tcs3701WideRegValue::AstepNsToReg(t);
  OrvErr err = WriteAstepReg(astep);
  if (err != kOrvErrNone) {
    return err;
  }
  // Stored only after the write succeeded, so a failed one is tried again at the next call, and
  // lux is not scaled by a time the chip does not use.
  itime_ns_ = t;
  astep_ = astep;
  if (te2_alignment_ == 1) {
    // The extra length over the minimum is taken off the delay, so that the measurement ends at
    // the same point whatever its length. It must be set before AdjustedAlsDelay reads it.
    delay_adjust_ns_ = static_cast<int64_t>(t) - kMinItimeNs;
    (void)WriteAlsDelay(AdjustedAlsDelay(current_delay_ns_));  // logged
    ORV_CHIP_LOGD("[ALS]als_delay_adjustment: %ld", static_cast<long>(delay_adjust_ns_));
  }
  UpdateAlsMaxGain();
  return kOrvErrNone;
}

void Tcs3701Device::UpdateAlsMaxGain() {
  if (status_ == 0 || status_ == 2) {
    max_gain_ = 11;
    return;
  }
  // Uses the same brightness rows as the integration time; a brightness above all of them takes
  // the fifth limit.
  int32_t gain = max_gain_table_[4];
  for (size_t i = 0; i < std::size(itime_brightness_); i++) {
    if (itime_brightness_[i] >= brightness_) {
      gain = max_gain_table_[i];
      break;
    }
  }
  max_gain_ = static_cast<uint8_t>(gain);
}

void Tcs3701Device::OnDelayedAstepChangeTimer(void* ctx) {
  static_cast<Tcs3701Device*>(ctx)->OnDelayedAstepChangeTimer();
}

void Tcs3701Device::OnDelayedAstepChangeTimer() {
  if (itime_delay_.Fire()) {
    (void)UpdateAlsIntegrationTime();  // logged
  }
}

void Tcs3701Device::UpdateAlsDelayMode() {
  if (status_ == 1 && anti_aliasing_ != 0) {
    delay_mode_ = kDelayRotating;
  } else if (delay_mode_ != kDelayNone) {
    // Rotation is not ended here: the pending state makes the next RotateAlsDelay go back to the
    // base delay first.
    delay_mode_ = kDelayResetPending;
  }
}

int32_t Tcs3701Device::AdjustedAlsDelay(uint32_t d0) const {
  if (status_ == 0 || status_ == 2) {
    return static_cast<int32_t>(d0);
  }
  const int64_t p = EmPeriodNs();
  const int64_t a = delay_adjust_ns_;
  // If the adjustment is larger than the base delay, one period is added to keep the result from
  // going negative. With a base and current delay of 1,000,000, an adjustment of 2,000,000 and a
  // period of 4,000,000, the delay is 3,000,000.
  auto d = static_cast<int32_t>((a > static_cast<int64_t>(als_delay_ns_) ? p : 0) + static_cast<int64_t>(d0) - a);
  // At 120 Hz a delay of 8,333,333 ns or more is brought back by that amount: 9,000,000 becomes
  // 666,667.
  if (d > kHalfFrame120Ns - 1 && refresh_rate_ == 120) {
    d -= kHalfFrame120Ns;
  }
  if (d < 0) {
    ORV_CHIP_LOGE("Als delay shouldn't be less than 0 after adjustment.");
    d = static_cast<int32_t>(d0);
  }
  return d;
}

OrvErr Tcs3701Device::WriteAlsDelay(int32_t ns) {
  uint8_t bytes[2];
  // Negative delays are written as 0; cast to unsigned they would turn into very long ones.
  PutLe16(bytes, Tcs3701WideRegValue::AstepNsToReg(static_cast<uint32_t>(std::max(ns, 0))));
  OrvErr err = bus().Write(kRegAlsDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set als delay (err:%d)", Err(err));
  }
  return err;
}

OrvErr Tcs3701Device::UpdateAlsDelay() { return WriteAlsDelay(AdjustedAlsDelay(current_delay_ns_)); }

// Moves the measurement by rotation_step_ periods at a time and returns to the base delay after
// passing em_cycles_ / 2 - 1 periods. With em_cycles_ 8 and a step of 1 it visits the base plus 0,
// 1, 2 and 3 periods, then the base again. A pending reset instead restores the base and ends the
// rotation.
OrvErr Tcs3701Device::RotateAlsDelay() {
  if (delay_mode_ == kDelayResetPending) {
    current_delay_ns_ = als_delay_ns_;
    delay_mode_ = kDelayNone;
    skip_next_ = 0;
  } else if (anti_aliasing_ != 0) {
    const uint64_t p = EmPeriodNs();
    uint64_t next = current_delay_ns_ + p * rotation_step_;
    const int64_t span = static_cast<int64_t>(em_cycles_ / 2) - 1;
    // Compared as signed numbers because span is -1 when em_cycles_ is below 2; the delay then
    // stays at the base.
    if (static_cast<int64_t>(next) > static_cast<int64_t>(als_delay_ns_) + span * static_cast<int64_t>(p)) {
      next = als_delay_ns_;
    }
    current_delay_ns_ = static_cast<uint32_t>(next);
    skip_next_ = 1;
  } else {
    ORV_CHIP_LOGE("Trying to rotate als-delay but mode is set to disable.");
  }
  return UpdateAlsDelay();
}

}  // namespace orv
