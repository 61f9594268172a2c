#include "drivers/light/tcs3701_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_alsp_utils.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kTcs3701Driver);

namespace {

constexpr char kTag[] = "TCS3701: ";
constexpr float kStepNs = 2777.7778f;
constexpr uint32_t kMinItimeNs = 266'670;
constexpr uint32_t kDisplayOffItimeNs = 10'000'000;
constexpr int32_t kHalfFrame120Ns = 8'333'333;
constexpr uint8_t kStatusCalib = 0x02;
constexpr uint8_t kStatusAls = 0x08;
constexpr uint8_t kStatusProx = 0x30;
constexpr uint8_t kApersMask = 0x0F;
// Registry masks: property changes at and below a path; with node additions.
constexpr const char* kSensorChildren[] = {"als", "prox"};
constexpr const char* kChannelNames[] = {"clear", "red", "green", "blue"};
constexpr const char* kChannelCaps[] = {"CLEAR", "RED", "GREEN", "BLUE"};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

int Err(OrvErr err) { return static_cast<int>(err); }

// The step formula of ASTEP and WTIME, in single precision.
uint32_t StepsMinusOne(uint32_t t) {
  if (t < Tcs3701WideRegValue::kMinStepNs) {
    return 0;
  }
  const float x = static_cast<float>(std::min(t, Tcs3701WideRegValue::kMaxNs));
  return static_cast<uint32_t>(x / kStepNs - 1.0f);
}

}  // namespace

// ---- Register encodings ----

Tcs3701RegValue Tcs3701RegValue::FromAgainExponent(int8_t e) {
  return {static_cast<uint8_t>(e < 0 ? 0 : std::min<int>(e, 11) + 1)};
}

int8_t Tcs3701RegValue::ToAgainExponent() const { return static_cast<int8_t>(std::min(value & 0x1F, 12) - 1); }

float Tcs3701RegValue::ToAgainFactor() const { return std::ldexp(1.0f, ToAgainExponent()); }

Tcs3701RegValue Tcs3701RegValue::WtimeUsToReg(uint32_t us) { return {static_cast<uint8_t>(StepsMinusOne(us))}; }

Tcs3701RegValue Tcs3701RegValue::FromPldrive0Ma(uint16_t ma, bool* halved) {
  uint32_t m = std::clamp<uint32_t>(ma, 4, 258);
  if (halved != nullptr && m <= 129 && (m & 1) != 0) {
    m *= 2;
    *halved = true;
  }
  return {static_cast<uint8_t>(((m - 4) >> 1) & 0x7F)};
}

Tcs3701RegValue Tcs3701RegValue::FromPpulseCount(uint8_t n) {
  return {static_cast<uint8_t>(n == 0 ? 0 : std::min<int>(n, 64) - 1)};
}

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
  for (uint32_t x = v / 8; x != 0; x >>= 1) {
    bits++;
  }
  return {bits};
}

uint16_t Tcs3701WideRegValue::AstepNsToReg(uint32_t ns) { return static_cast<uint16_t>(StepsMinusOne(ns)); }

// ---- Lux filter ----

bool Tcs3701LuxFilter::SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow) {
  const uint8_t s = std::max<uint8_t>(slow, 1);
  const uint8_t w[4] = {std::clamp<uint8_t>(fast, 1, s), s, std::clamp<uint8_t>(aod_fast, 1, s),
                        std::clamp<uint8_t>(aod_slow, 1, s)};
  const bool limited = w[0] != fast || w[1] != slow || w[2] != aod_fast || w[3] != aod_slow;
  std::copy(std::begin(w), std::end(w), windows_);
  Reset();
  return limited;
}

void Tcs3701LuxFilter::Reset() {
  wrapped_ = false;
  index_ = 0;
  std::fill(std::begin(sums_), std::end(sums_), 0.0f);
}

float Tcs3701LuxFilter::Window(uint8_t n, float* sum, size_t j, float old, float x) const {
  size_t count = n;
  if (!wrapped_ && n >= j) {
    count = j;
  } else if (n == windows_[1]) {
    *sum -= old;
  } else {
    const size_t p = j > n ? j - n - 1 : windows_[1] + j - n - 1;
    *sum -= ring_[p];
  }
  *sum += x;
  return std::max(*sum / static_cast<float>(count), 0.0f);
}

void Tcs3701LuxFilter::Filter(float* lux, float* slow_out, uint8_t status) {
  const float x = *lux;
  const uint8_t s = windows_[1];
  const float old = ring_[index_];
  ring_[index_] = x;
  const size_t j = static_cast<size_t>(index_) + 1;
  if (wrapped_) {
    sums_[1] -= old;
  }
  sums_[1] += x;
  float slow = sums_[1] / static_cast<float>(wrapped_ ? s : j);
  float fast = Window(windows_[0], &sums_[0], j, old, x);
  if (s >= windows_[3] && windows_[0] >= windows_[2]) {
    const float aod_slow = Window(windows_[3], &sums_[3], j, old, x);
    const float aod_fast = Window(windows_[2], &sums_[2], j, old, x);
    if (status == 2) {
      fast = aod_fast;
      slow = aod_slow;
    }
  }
  *lux = fast;
  *slow_out = slow;
  index_ = static_cast<uint8_t>(j);
  if (index_ >= s) {
    index_ = 0;
    wrapped_ = true;
  }
}

// ---- Reporters and sensors ----

bool Tcs3701OnChangeLuxSampleReporter::IsChangeEvent(const float* values, int count) {
  if (!has_last_reported_) {
    return true;
  }
  if (count < 1) {
    return false;
  }
  const float last = last_reported_.values[0];
  if (values[0] == 0.0f && last > 0.0f) {
    return true;
  }
  if (values[count - 1] == 0.0f) {
    return std::fabs(values[0] - last) > 5.0f;
  }
  if (count < 2) {
    return false;
  }
  const float d = std::max(0.075f * last, kMinLuxDelta);
  const float low = std::max(last - d, 0.0f);
  const float slow = values[count - 2];
  return (values[0] < low && slow < low) || (values[0] > last + d && slow > last + d);
}

bool Tcs3701OnChangeScalarSampleReporter::IsChangeEvent(const float* values, int count) {
  return count >= 1 && OrvOnChangeSampleReporter::IsChangeEvent(values, 1);
}

Tcs3701Sensor::Tcs3701Sensor(uint32_t kind) : kind_(kind) {
  vendor_ = "AMS";
  max_delay_ns_ = 1'000'000'000;
}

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

void Tcs3701Sensor::Sample(Tcs3701Device& device, uint64_t time_ns) { device.PollFor(kind_, time_ns, PollPeriodNs()); }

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

OrvErr Tcs3701Device::Identify(bool* present) {
  ORV_CHIP_LOGD("Initializing device %s.", node()->name());
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegId, &id, 1);
  if (err != kOrvErrNone) {
    // An absent or silent chip: no device.
    ORV_CHIP_LOGE("Failed to read ID register. (%d)", Err(err));
    return kOrvErrNone;
  }
  if (id != kId) {
    ORV_CHIP_LOGE("Unexpected ID %#04x != %#04x.", id, kId);
    return kOrvErrInvalidArg;
  }
  ORV_CHIP_LOGD("Verified ID %#04x.", id);
  *present = true;
  return kOrvErrNone;
}

OrvErr Tcs3701Device::Publish() {
  published_ = true;
  OrvErr err = bus_hold_.Hold(&bus());
  if (err != kOrvErrNone) {
    return err;
  }
  err = InitRegistry();
  if (err != kOrvErrNone) {
    return err;
  }
  OrvRegistryNode* device_node = node();
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "als");
  }
  err = AddSensor(&als_, "TCS3701: Failed to allocate ambient light sensor.", als.get(), priority_);
  if (err == kOrvErrNone) {
    if (!als) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "als");
    }
    err = AddSensor(&raw_, "TCS3701: Failed to allocate ambient light raw sensor.", als.get(), priority_);
  }
  if (err == kOrvErrNone && disable_prox_ == 0) {
    refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
    if (!prox) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", device_node->name(), "prox");
    }
    err = AddSensor(&prox_, "TCS3701: Failed to allocate proximity sensor.", prox.get(), priority_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = display_.Start(context()->worker(), &DispInfoEventHandler, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register display info event listener, err = %d", Err(err));
    return err;
  }
  // Last: from here on the listeners' calls run on the context beside the sensors' work, and
  // nothing of the probe writes what they touch.
  return ListenRegistry();
}

void Tcs3701Device::StopOnContext() {
  CancelAstepTimer();
  CancelCalibTimer();
  display_.Stop();
  device_listener_.Stop();
  fac_cal_listener_.Stop();
}

void Tcs3701Device::Unpublish() {
  // The timers' callbacks take the device as a plain pointer: none may outlive it.
  CancelAstepTimer();
  CancelCalibTimer();
  display_.Stop();
  device_listener_.Stop();
  fac_cal_listener_.Stop();
  fac_cal_.Clear();
  // Once for each publication (the teardown runs twice).
  if (std::exchange(published_, false)) {
    if (bus_hold_.bus() == nullptr) {
      ORV_CHIP_LOGE("Attempt to disable uninitialized bus handle.");
    }
    bus_hold_.Release();
  }
}

// ---- Chip frame ----

OrvErr Tcs3701Device::WriteEnable(uint8_t value) { return bus().Write(kRegEnable, value); }

OrvErr Tcs3701Device::Enable() {
  const OrvRegStep steps[] = {
      {kRegStatus, 0xFF, "Failed to write STATUS register. (%d)"},
      {kRegOverTemp, 0x20, "Failed to clear over-temperature bit. (%d)"},
      {kRegCalibStat, 0x07, "Failed to clear calibration status. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t delay[2];
  PutLe16(delay, Tcs3701WideRegValue::AstepNsToReg(als_delay_ns_));
  err = bus().Write(kRegAlsDelay, delay, sizeof(delay));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set als delay. (%d)", Err(err));
    return err;
  }
  err = bus().Write(kRegWtime, Tcs3701RegValue::WtimeUsToReg(wtime_us_).value);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure wait timer. (%d)", Err(err));
  }
  err = bus().Write(kRegIdac, 0x80);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable IDAC. (%d)", Err(err));
    return err;
  }
  const uint8_t polarity = static_cast<uint8_t>(sync_polarity_ | 0x40);
  err = bus().Write(kRegSyncPolarity, polarity);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure sync polarity. (%d)", Err(err));
    return err;
  }
  sync_polarity_ = polarity;
  err = bus().Write(kRegGpio, 0x06);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure the GPIO. (%d)", Err(err));
    return err;
  }
  if (intr().configured()) {
    err = bus().Write(kRegIntEnable, 0x3A);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enable interrupts. (%d)", Err(err));
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::Disable() {
  enable_ = 0;
  OrvErr err = WriteEnable(0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE register. (%d)", Err(err));
  }
  return err;
}

void Tcs3701Device::EnableTriggerMode() {
  OrvErr err = bus().Write(kRegCfg0, 0x10);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write CFG0. (%d)", Err(err));
    return;
  }
  err = bus().Write(kRegCfg15, 0x01);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write CFG15. (%d)", Err(err));
  }
}

void Tcs3701Device::DisableTriggerMode() {
  OrvErr err = bus().Write(kRegCfg15, 0x00);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write CFG15. (%d)", Err(err));
  }
}

void Tcs3701Device::ChooseTriggerMode() {
  if (trigger_override_ > 0 || status_ != 0) {
    EnableTriggerMode();
  } else {
    DisableTriggerMode();
  }
}

OrvErr Tcs3701Device::EnableLight() {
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
  if (bus().Read(kRegEnable, &value, 1) == kOrvErrNone && value == enable_) {
    return;
  }
  // The chip does not hold what it was told: power it off and on again with the shadow.
  enable_ = static_cast<uint8_t>(enable_ & ~kPon);
  (void)WriteEnable(enable_);  // unchecked: the next write tells
  enable_ = static_cast<uint8_t>(enable_ | kPon);
  (void)WriteEnable(enable_);  // unchecked: the next cycle tries again
}

OrvErr Tcs3701Device::OnStartSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
  OrvErr err = kOrvErrNone;
  if (enabled_mask_ == 0) {
    err = Enable();
    if (err != kOrvErrNone) {
      (void)Disable();  // logged; the start's own error is the one reported
      return err;
    }
  }
  err = type != kProximity ? InitLight() : InitProximity();
  if (err != kOrvErrNone) {
    if (enabled_mask_ == 0) {
      (void)Disable();  // logged
    }
    return err;
  }
  enabled_mask_ |= 1u << type;
  return kOrvErrNone;
}

OrvErr Tcs3701Device::OnStopSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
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
  Reading& reading = type == kProximity ? prox_reading_ : light_reading_;
  reading = {.read = true, .read_ns = now_ns};
  if (type == kProximity) {
    OnProximityInterrupt(now_ns);
  } else {
    OnLightInterrupt(now_ns);
  }
}

void Tcs3701Device::PollFor(uint32_t type, uint64_t now_ns, int64_t period_ns) {
  const Reading& r = type == kProximity ? prox_reading_ : light_reading_;
  hand_to_ = type;
  if (!r.read || now_ns < r.read_ns || now_ns - r.read_ns >= static_cast<uint64_t>(period_ns / 2)) {
    Poll(type, now_ns);
  } else if (type < std::size(last_) && has_last_[type] && !handed_[type]) {
    // This period's reading, not yet this sensor's.
    Hand(type, last_[type]);
  }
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
  if ((status & kStatusCalib) != 0) {
    err = bus().Read(kRegCalibStat, &calibstat, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
    }
    calib_read = err == kOrvErrNone;
  }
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

void Tcs3701Device::DispInfoEventHandler(void* ctx, const OrvDispInfoContent& content) {
  (void)static_cast<Tcs3701Device*>(ctx)->ProcessDisplayInfo(content);  // each failure is logged
}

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
  if ((enabled_mask_ & (1u << kAmbientLight | 1u << kAmbientLightRaw)) != 0) {
    ORV_CHIP_LOGD("Light sensor is already enabled.");
    return kOrvErrNone;
  }
  const uint8_t pers = static_cast<uint8_t>(pers_ & ~kApersMask);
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
  cfg1_ = static_cast<uint8_t>((cfg1_ & 0xE0) | (gain_override_ >= 0 ? gain_override_ & 0x1F : 9));
  err = bus().Write(kRegCfg1, cfg1_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize CFG1. (%d)", Err(err));
    return err;
  }
  err = bus().Write(kRegCfg8, 0x82);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize CFG8. (%d)", Err(err));
    return err;
  }
  (void)UpdateAlsDelay();  // logged
  filter_.Reset();
  return EnableLight();
}

float Tcs3701Device::CalculateLux(const Tcs3701AlsColorRawSample& counts) const {
  const int k = cfg1_ & 0x1F;
  float ratio[4];
  for (size_t ch = 0; ch < 4; ch++) {
    if (k == 12) {
      ratio[ch] = 1.0f;
    } else if (k >= 9 && k <= 11) {
      ratio[ch] = gain_ratio_[ch][k - 9];
    } else {
      ratio[ch] = gain_ratio_[ch][0] * std::ldexp(1.0f, 9 - k);
    }
  }
  const float sum =
      static_cast<float>(counts.clear) * coef_[0] * ratio[0] + static_cast<float>(counts.red) * coef_[1] * ratio[1] +
      static_cast<float>(counts.green) * coef_[2] * ratio[2] + static_cast<float>(counts.blue) * coef_[3] * ratio[3];
  const float lux = sum * lux_scale_ * 1'000'000.0f / static_cast<float>(itime_ns_);
  return lux > 0.0f ? lux : 0.0f;  // a NaN compares false as well
}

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
  Tcs3701RegValue candidate = Tcs3701RegValue::FromAgainExponent(static_cast<int8_t>(max_gain_));
  for (size_t ch = 0; ch < 4; ch++) {
    const Tcs3701RegValue ideal =
        GetIdealLightGain(Saturation(), {cfg1_}, static_cast<uint16_t>(counts[ch]), max_gain_);
    if (ideal.value < candidate.value) {
      candidate = ideal;
    }
  }
  if (candidate.value == (cfg1_ & 0x1F)) {
    return false;
  }
  (void)DisableLight(true);  // logged
  const uint8_t cfg1 = static_cast<uint8_t>((cfg1_ & 0xE0) | candidate.value);
  OrvErr err = bus().Write(kRegCfg1, cfg1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update AGAIN. (%d)", Err(err));
    return false;
  }
  cfg1_ = cfg1;
  return true;
}

void Tcs3701Device::OnLightInterrupt(uint64_t now_ns) {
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
  sample.values[kTcs3701Wide] = Le16(adata + 10);
  sample.values[kTcs3701GainExponent] = Tcs3701RegValue{cfg1_}.ToAgainExponent();
  sample.values[kTcs3701ItimeNs] = static_cast<float>(itime_ns_);
  const bool gain_changed = UpdateLightGain(sample.values + kTcs3701Clear);
  const bool unsettled = saturated || gain_changed;
  sample.accuracy = unsettled ? 2 : 4;
  sample.values[kTcs3701Brightness] = brightness_;
  sample.values[kTcs3701Luma] = luma_;
  sample.values[kTcs3701Leakage] = leakage_;
  sample.values[kTcs3701SlowLux] = 0;
  sample.values[kTcs3701DisplayStatus] = status_;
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
  if (delay_mode_ != kDelayNone) {
    (void)DisableLight(true);  // logged
    (void)RotateAlsDelay();    // logged
    (void)EnableLight();       // logged
  }
}

void Tcs3701Device::UpdateLightThresholds(uint16_t clear) {
  if (ailt_ <= clear && clear <= aiht_) {
    return;
  }
  const uint32_t s = Saturation();
  ailt_ = clear > 5 ? static_cast<uint16_t>(clear - 5) : 1;
  aiht_ = static_cast<uint16_t>(s >= 6 && s - 5 > clear ? clear + 5u : std::min<uint32_t>(s, 0xFFFF));
  (void)DisableLight(true);  // logged
  uint8_t thresholds[4];
  PutLe16(thresholds, ailt_);
  PutLe16(thresholds + 2, aiht_);
  (void)bus().Write(kRegAilt, thresholds, sizeof(thresholds));  // unchecked: the band only gates the interrupt
}

OrvErr Tcs3701Device::UpdateLightSampling(bool unsettled) {
  const uint16_t astep = Tcs3701WideRegValue::AstepNsToReg(itime_ns_);
  if (astep != astep_) {
    (void)DisableLight(true);  // logged
    uint8_t bytes[2];
    PutLe16(bytes, astep);
    (void)bus().Write(kRegAstep, bytes, sizeof(bytes));  // unchecked: written again at the next reading
  }
  const uint8_t apers = pers_ & kApersMask;
  uint8_t want = 0;
  bool adjust = apers != 0;
  if (delay_mode_ == kDelayNone && !unsettled && status_ == 0) {
    const Tcs3701Sensor* als = als_.get();
    want = als != nullptr && als->reporting_mode() == kOrvSensorReportingModeOnChange ? 1 : 0;
    adjust = (apers == 0) != (want == 0);
  }
  if (adjust) {
    pers_ = static_cast<uint8_t>((pers_ & ~kApersMask) | want);
    (void)DisableLight(true);            // logged
    (void)bus().Write(kRegPers, pers_);  // unchecked: persistence only gates the interrupt
  }
  (void)EnableLight();  // logged
  return kOrvErrNone;
}

void Tcs3701Device::CancelAstepTimer() {
  if (astep_timer_) {
    astep_timer_->Cancel();
    astep_timer_ = nullptr;
  }
}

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
    switch (astep_state_) {
      case kAstepIdle:
        if (itime_ns_ != 0 && t > itime_ns_) {
          OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(kAstepDelayNs), OrvTimer::kOneShot, context()->worker(),
                                          &OnDelayedAstepChangeTimer, this, &astep_timer_, kOrvHeapLowPower);
          if (err == kOrvErrNone) {
            astep_state_ = kAstepPending;
            return kOrvErrNone;
          }
          ORV_CHIP_LOGE("Failed to start delay astep timer. (%d)", Err(err));
        }
        break;
      case kAstepPending:
        if (t > itime_ns_) {
          OrvErr err = astep_timer_ ? astep_timer_->Restart(kAstepDelayNs) : kOrvErrNotAvailable;
          if (err == kOrvErrNone) {
            return kOrvErrNone;
          }
          ORV_CHIP_LOGE("Failed to restart delay astep timer. (%d)", Err(err));
        } else if (t == itime_ns_) {
          return kOrvErrNone;
        }
        CancelAstepTimer();
        astep_state_ = kAstepIdle;
        break;
      case kAstepDue:
        astep_timer_ = nullptr;
        astep_state_ = kAstepIdle;
        break;
      default:
        ORV_CHIP_LOGE("Wrong astep change state.");
        break;
    }
  }
  if (t == itime_ns_) {
    return kOrvErrNone;
  }
  const uint16_t astep = Tcs3701WideRegValue::AstepNsToReg(t);
  uint8_t bytes[2];
  PutLe16(bytes, astep);
  OrvErr err = bus().Write(kRegAstep, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS integration time. (%d)", Err(err));
    return err;
  }
  itime_ns_ = t;
  astep_ = astep;
  if (te2_alignment_ == 1) {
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
  if (astep_state_ != kAstepPending) {
    return;
  }
  astep_state_ = kAstepDue;
  (void)UpdateAlsIntegrationTime();  // logged
}

void Tcs3701Device::UpdateAlsDelayMode() {
  if (status_ == 1 && anti_aliasing_ != 0) {
    delay_mode_ = kDelayRotating;
  } else if (delay_mode_ != kDelayNone) {
    delay_mode_ = kDelayResetPending;
  }
}

int32_t Tcs3701Device::AdjustedAlsDelay(uint32_t d0) const {
  if (status_ == 0 || status_ == 2) {
    return static_cast<int32_t>(d0);
  }
  const int64_t p = EmPeriodNs();
  const int64_t a = delay_adjust_ns_;
  auto d = static_cast<int32_t>((a > static_cast<int64_t>(als_delay_ns_) ? p : 0) + static_cast<int64_t>(d0) - a);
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
  PutLe16(bytes, Tcs3701WideRegValue::AstepNsToReg(static_cast<uint32_t>(std::max(ns, 0))));
  OrvErr err = bus().Write(kRegAlsDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set als delay (err:%d)", Err(err));
  }
  return err;
}

OrvErr Tcs3701Device::UpdateAlsDelay() { return WriteAlsDelay(AdjustedAlsDelay(current_delay_ns_)); }

OrvErr Tcs3701Device::RotateAlsDelay() {
  if (delay_mode_ == kDelayResetPending) {
    current_delay_ns_ = als_delay_ns_;
    delay_mode_ = kDelayNone;
    skip_next_ = 0;
  } else if (anti_aliasing_ != 0) {
    const uint64_t p = EmPeriodNs();
    uint64_t next = current_delay_ns_ + p * rotation_step_;
    const int64_t span = static_cast<int64_t>(em_cycles_ / 2) - 1;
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

// ---- Proximity ----

OrvErr Tcs3701Device::InitProximity() {
  if ((enabled_mask_ & 1u << kProximity) != 0) {
    ORV_CHIP_LOGD("Proximity sensor is already enabled.");
    return kOrvErrNone;
  }
  prox_state_ = kProxUnknown;
  uint8_t thresholds[8] = {};
  PutLe16(thresholds, far_);
  PutLe16(thresholds + 4, near_);
  OrvErr err = bus().Write(kRegPthresholds, thresholds, sizeof(thresholds));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set proximity thresholds. (%d)", Err(err));
    return err;
  }
  bool long_pulse = false;
  bool halved = false;
  const uint8_t pulse_code = Tcs3701RegValue::FromPpulseUs(ppulse_us_, &long_pulse).value;
  const uint8_t pcfg2 = Tcs3701RegValue::FromPldrive0Ma(pldrive_ma_, &halved).value & 0x7F;
  const uint8_t block1[3] = {static_cast<uint8_t>((cfg14_ & 0x7F) | (long_pulse ? 0x80 : 0)),
                             static_cast<uint8_t>(hxtalk_ << 7), pcfg2};
  err = bus().Write(kRegCfg14, block1, sizeof(block1));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize CFG14, PCFG1, and PCFG2. (%d)", Err(err));
    return err;
  }
  cfg14_ = block1[0];
  const Tcs3701Sensor* prox = prox_.get();
  const bool continuous = prox != nullptr && prox->reporting_mode() == kOrvSensorReportingModeContinuous;
  const uint8_t block2[3] = {
      static_cast<uint8_t>((prox_gain_ & 3) | (halved ? 0x08 : 0)),
      static_cast<uint8_t>((Tcs3701RegValue::FromPpulseCount(ppulse_).value & 0x3F) | pulse_code << 6),
      static_cast<uint8_t>((pers_ & 0x0F) | (continuous ? 0 : 0x10))};
  err = bus().Write(kRegPcfg4, block2, sizeof(block2));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize PCFG4, PCFG5, and PPERS. (%d)", Err(err));
    return err;
  }
  pcfg5_ = block2[1];
  pers_ = block2[2];
  err = bus().Write(kRegCfg3, static_cast<uint8_t>(0x0C | hxtalk_ << 5));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize CFG3. (%d)", Err(err));
    return err;
  }
  err = bus().Write(kRegCalibCfg2, 0x40);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize CALIBCFG2. (%d)", Err(err));
    return err;
  }
  return poffset_ != 0 ? EnableProximity() : CalibrateProximity();
}

Tcs3701Device::ProxState Tcs3701Device::GetNextProximityState(uint16_t pdata) const {
  if (pdata > near_) {
    return kProxNear;
  }
  if (pdata < far_) {
    return kProxFar;
  }
  return prox_state_ == kProxUnknown ? kProxFar : static_cast<ProxState>(prox_state_);
}

void Tcs3701Device::OnProximityInterrupt(uint64_t now_ns) {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegPdata, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read PDATA. (%d)", Err(err));
    return;
  }
  const uint16_t pdata = Le16(bytes);
  const ProxState next = GetNextProximityState(pdata);
  Tcs3701Sample sample;
  sample.timestamp_ns = now_ns;
  sample.accuracy = 0;
  sample.values[kTcs3701Distance] = next == kProxNear ? 0.0f : 5.0f;
  sample.values[kTcs3701Pdata] = pdata;
  sample.values[kTcs3701Poffset] = poffset_;
  Hand(kProximity, sample);
  prox_state_ = next;
}

OrvErr Tcs3701Device::UpdateProximitySampling() {
  const Tcs3701Sensor* prox = prox_.get();
  const bool continuous = prox != nullptr && prox->reporting_mode() == kOrvSensorReportingModeContinuous;
  const uint8_t ppers = continuous ? 0 : 1;
  if ((pers_ >> 4) == ppers) {
    return kOrvErrNone;
  }
  pers_ = static_cast<uint8_t>((pers_ & 0x0F) | ppers << 4);
  (void)DisableProximity(true);  // logged
  OrvErr err = bus().Write(kRegPers, pers_);
  (void)EnableProximity();  // logged
  return err;
}

void Tcs3701Device::CancelCalibTimer() {
  if (calib_timer_) {
    calib_timer_->Cancel();
    calib_timer_ = nullptr;
  }
}

OrvErr Tcs3701Device::CalibrateProximity() {
  ORV_CHIP_LOGD("Calibrating proximity offset.");
  CancelCalibTimer();
  const uint8_t saved = enable_;
  enable_ = 0;
  const char* failure = nullptr;
  OrvErr err = WriteEnable(0);
  if (err != kOrvErrNone) {
    failure = "TCS3701: Failed to disable sensors for calibration. (%d)";
  }
  if (failure == nullptr) {
    enable_ = kPon;
    err = WriteEnable(enable_);
    if (err != kOrvErrNone) {
      failure = "TCS3701: Failed to assert PON for calibration. (%d)";
    }
  }
  if (failure == nullptr) {
    err = bus().Write(kRegCalib, 1);
    if (err != kOrvErrNone) {
      failure = "TCS3701: Failed to start proximity offset calibration. (%d)";
    }
  }
  if (failure == nullptr) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kCalibTimeoutNs), OrvTimer::kOneShot, context()->worker(),
                             &OnCalibrationTimeout, this, &calib_timer_, kOrvHeapLowPower);
    if (err != kOrvErrNone) {
      failure = "TCS3701: Failed to start calibration timeout timer. (%d)";
    }
  }
  if (failure != nullptr) {
    ORV_LOGE(failure, Err(err));
    CancelCalibTimer();
    (void)bus().Write(kRegCalib, 0);  // best effort: the start failed already
    enable_ = saved;
    (void)WriteEnable(enable_);  // best effort, as above
    return err;
  }
  calibrating_ = 1;
  return kOrvErrNone;
}

void Tcs3701Device::OnCalibrationTimeout(void* ctx) { static_cast<Tcs3701Device*>(ctx)->OnCalibrationTimeout(); }

void Tcs3701Device::OnCalibrationTimeout() {
  if (calibrating_ == 0) {
    return;
  }
  uint8_t calibstat = 0;
  OrvErr err = bus().Read(kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
  } else if ((calibstat & 0x01) != 0) {
    OnCalibrationFinished();
    return;
  }
  ORV_CHIP_LOGW("Calibration timed out.");
  calib_attempts_++;
  err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear START_OFFSET_CALIB. (%d)", Err(err));
  }
  if (calib_attempts_ > 2) {
    calib_attempts_ = 0;
    calibrating_ = 0;
    calib_timer_ = nullptr;
    ReenableActiveSensors();
    return;
  }
  (void)CalibrateProximity();  // logged
}

void Tcs3701Device::EndCalibration() {
  calibrating_ = 0;
  calib_attempts_ = 0;
  CancelCalibTimer();
  OrvErr err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB register. (%d)", Err(err));
  }
}

void Tcs3701Device::OnCalibrationFinished() {
  EndCalibration();
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegPoffset, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET. (%d)", Err(err));
  } else {
    poffset_ = Le16(bytes);
    ORV_CHIP_LOGD("POFFSET = %#06x", poffset_);
  }
  ReenableActiveSensors();
}

void Tcs3701Device::CancelCalibration() {
  if (calibrating_ != 0) {
    // The calibration is the proximity's: without it, neither a timeout nor a retry may power the
    // chip up again.
    EndCalibration();
    ReenableActiveSensors();
  }
}

void Tcs3701Device::OnCalibrationInterrupt(uint8_t calibstat) {
  if (calibrating_ != 0 && (calibstat & 0x01) != 0) {
    OnCalibrationFinished();
  }
}

void Tcs3701Device::ReenableActiveSensors() {
  if ((enabled_mask_ & 1u << kProximity) != 0) {
    (void)EnableProximity();  // logged
  }
  if ((enabled_mask_ & (1u << kAmbientLight | 1u << kAmbientLightRaw)) != 0) {
    (void)EnableLight();  // logged
  }
}

// ---- Registry ----

OrvErr Tcs3701Device::InitRegistry() {
  OrvRegistryNode* device_node = node();
  OrvString path;
  OrvErr err = OrvRegistryMgr::inst_->GetNodePath(device_node, &path);
  if (err != kOrvErrNone) {
    ORV_LOGE("failed to obtain the device registry node path, err = %d", Err(err));
    return err;
  }
  err = device_listener_.filter().Init(path.c_str(), kSensorChildren, std::size(kSensorChildren));
  if (err != kOrvErrNone) {
    return err;
  }
  // "intr_id" is the interrupt line's, read with the bus.
  uint32_t value = 0;
  if (!intr().configured()) {
    ORV_CHIP_LOGE("Failed to get interrupt ID. (%d)", Err(device_node->GetPropValue("intr_id", &value)));
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  if (device_node->GetPropValue("priority", &priority_) != kOrvErrNone) {
    ORV_CHIP_LOGW("Sensor priority not found.");
  }
  if (device_node->GetPropValue("anti_aliasing", &value) == kOrvErrNone && value != 0) {
    anti_aliasing_ = 1;
  }
  if (device_node->GetPropValue("is_fac_cal", &value) == kOrvErrNone && value != 0) {
    is_fac_cal_ = true;
  }
  err = device_node->GetPropValue("als_delay_ns", &value);
  if (err == kOrvErrNone) {
    als_delay_ns_ = value;
    current_delay_ns_ = value;
  } else {
    ORV_CHIP_LOGE("Failed to get als delay. (%d)", Err(err));
    ORV_CHIP_LOGI("Default als delay is 0.");
  }
  err = device_node->GetPropValue("te2_alignment", &value);
  if (err == kOrvErrNone) {
    te2_alignment_ = static_cast<uint8_t>(value);
  } else {
    ORV_CHIP_LOGE("Failed to get TE2 alignment. (%d)", Err(err));
    ORV_CHIP_LOGI("Default TE2 alignment is falling edge.");
  }
  if (device_node->GetPropValue("display_id", &value) == kOrvErrNone) {
    display_id_ = static_cast<uint8_t>(value);
  }
  char panel_path[32];
  std::snprintf(panel_path, sizeof(panel_path), "%s/%d", OrvLightPanel::kDispInfoNodePath, display_id_);
  refcount::reffed_ptr<OrvRegistryNode> panel;
  err = OrvRegistryMgr::inst_->FindNodeByPath(panel_path, &panel);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot find %s (err:%d)", panel_path, Err(err));
  } else {
    err = serials_.ReadPanelSerial(panel.get(), kTag);
    if (err == kOrvErrNone || err == kOrvErrNotFound) {
      err = serials_.ReadPanelIsOriginal(panel.get(), kTag);
    }
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return err;
    }
  }
  err = fac_cal_.BuildPath(device_node, kTag);
  if (err == kOrvErrNone) {
    err = fac_cal_listener_.filter().Init(fac_cal_.path(), kSensorChildren, std::size(kSensorChildren));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = UpdateFacCalRegNode();
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  if (device_node->GetPropValue("disable_prox", &disable_prox_) != kOrvErrNone) {
    disable_prox_ = 0;
  }
  if (disable_prox_ == 0) {
    err = InitRegistryProximity();
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return InitRegistryAmbientLight();
}

OrvErr Tcs3701Device::ListenRegistry() {
  OrvWorker* worker = context()->worker();
  if (device_listener_.Listen(OrvRegistryMgr::kSubtreePropChanges, &OnDeviceNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_LOGE("Failed to listen on device registry.");
    return kOrvErrNotAvailable;
  }
  if (fac_cal_listener_.Listen(OrvRegistryMgr::kSubtreeAddsAndPropChanges, &OnFacCalNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_LOGE("Failed to listen on fac cal registry.");
    return kOrvErrNotAvailable;
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::UpdateFacCalRegNode() {
  if (fac_cal_.node() == nullptr) {
    OrvErr err = fac_cal_.Update(kTag, false);
    if (err == kOrvErrNotFound) {
      ORV_CHIP_LOGW("Device %s factory calibration registry node is not found.", node()->name());
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return validity_ == OrvLightFacCalValidity::kUnset ? CheckForFacCalDataValidity() : kOrvErrNone;
}

OrvErr Tcs3701Device::FacCalChild(const char* name, refcount::reffed_ptr<OrvRegistryNode>* out) const {
  OrvRegistryNode* fac = fac_cal_.node();
  return fac != nullptr ? fac->FindChild(name, out) : kOrvErrNotFound;
}

OrvErr Tcs3701Device::CheckForFacCalDataValidity() {
  if (is_fac_cal_) {
    validity_ = OrvLightFacCalValidity::kValid;
    return kOrvErrNone;
  }
  if (validity_ != OrvLightFacCalValidity::kUnset) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = FacCalChild("als", &als);
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;  // undecided until the factory data come
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for ALS. (%d)", Err(err));
    return err;
  }
  err = serials_.ReadFactorySerial(als.get(), kTag);
  if (err != kOrvErrNone) {
    return err;
  }
  validity_ = serials_.Decide(kTag);
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryAmbientLightFacCal() {
  if (validity_ != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = FacCalChild("als", &als);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for als. (%d)", Err(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for als.");
  float f = 0;
  err = als->GetPropValue("lux_scale", &f);
  if (err == kOrvErrNone) {
    lux_scale_ = f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated lux scale. (%d)", Err(err));
  }
  for (size_t ch = 0; ch < 4; ch++) {
    for (int g = 8; g <= 10; g++) {
      char name[24];
      std::snprintf(name, sizeof(name), "%s_gain%d_ratio", kChannelNames[ch], g);
      err = als->GetPropValue(name, &f);
      if (err == kOrvErrNone) {
        gain_ratio_[ch][g - 8] = f;
      } else {
        ORV_CHIP_LOGW("Unable to get ratio of gain %d to 11 of %s channel. (%d)", g, kChannelCaps[ch], Err(err));
      }
    }
  }
  uint32_t delay = 0;
  err = als->GetPropValue("als_delay_ns", &delay);
  if (err == kOrvErrNone) {
    als_delay_ns_ = delay;
    current_delay_ns_ = delay;
  } else {
    ORV_CHIP_LOGW("Failed to get als delay from fac_cal. (%d)", Err(err));
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryProximityFacCal() {
  if (validity_ != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = FacCalChild("prox", &prox);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for prox. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGI("Applying factory-calibrated parameters for prox.");
  }
  return kOrvErrNone;
}

void Tcs3701Device::SetFilterWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow) {
  if (filter_.SetWindows(fast, slow, aod_fast, aod_slow)) {
    ORV_CHIP_LOGW("Filter windows %d/%d/%d/%d limited to %d/%d/%d/%d (each 1 to slow_filter_size).", fast, slow,
                  aod_fast, aod_slow, filter_.fast(), filter_.slow(), filter_.aod_fast(), filter_.aod_slow());
  }
}

OrvErr Tcs3701Device::InitRegistryAmbientLight() {
  (void)InitRegistryAmbientLightFacCal();  // always 0
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  auto bad = [](const char* name, OrvErr err) {
    ORV_CHIP_LOGE("Bad \"%s\" als property. (%d)", name, Err(err));
    return err;
  };
  OrvErr err = kOrvErrNone;
  if (lux_scale_ < 0) {
    err = als->GetPropValue("lux_scale", &lux_scale_);
    if (err != kOrvErrNone) {
      return bad("lux_scale", err);
    }
  }
  constexpr const char* kCoefs[] = {"c_coef", "r_coef", "g_coef", "b_coef"};
  for (size_t i = 0; i < 4; i++) {
    err = als->GetPropValue(kCoefs[i], &coef_[i]);
    if (err != kOrvErrNone) {
      return bad(kCoefs[i], err);
    }
  }
  constexpr const char* kWindows[] = {"fast_filter_size", "slow_filter_size", "aod_fast_filter_size",
                                      "aod_slow_filter_size"};
  uint8_t windows[4] = {};
  for (size_t i = 0; i < 4; i++) {
    err = als->GetPropValue(kWindows[i], &windows[i]);
    if (err != kOrvErrNone) {
      return bad(kWindows[i], err);
    }
  }
  SetFilterWindows(windows[0], windows[1], windows[2], windows[3]);
  struct List {
    const char* name;
    int32_t* values;
  } const required[] = {{"itime_table_brightness", itime_brightness_}, {"itime_table", itime_table_}};
  for (const List& list : required) {
    int values[5];
    size_t count = 0;
    err = alsp_utils::GetPropVariableArray(als.get(), list.name, 5, values, count, kTag);
    if (err != kOrvErrNone) {
      return bad(list.name, err);
    }
    std::copy(values, values + count, list.values);
  }
  int gains[5];
  size_t count = 0;
  if (alsp_utils::GetPropVariableArray(als.get(), "max_gain_table", 5, gains, count, kTag) == kOrvErrNone) {
    for (size_t i = 0; i < count; i++) {
      // A gain exponent the chip has: 0 to 11.
      max_gain_table_[i] = std::clamp(gains[i], 0, 11);
      if (max_gain_table_[i] != gains[i]) {
        ORV_CHIP_LOGW("max_gain_table entry %d limited to %d.", gains[i], max_gain_table_[i]);
      }
    }
  } else {
    ORV_CHIP_LOGE("Missing \"max_gain_table\" als property, use default ");
  }
  if (als->GetPropValue("EM_cycle_count_60Hz", &em_cycles_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"EM_cycle_count_60Hz\" als property, use default");
  }
  if (als->GetPropValue("rotation_step_size", &rotation_step_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"rotation_step_size\" als property, use default");
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryProximity() {
  (void)InitRegistryProximityFacCal();  // always 0
  refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
  if (!prox) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  // A value that cannot be read or is negative keeps the device's.
  auto read = [&prox](const char* name, const char* message, long* out) {
    long v = -1;
    if (prox->GetPropValue(name, &v) == kOrvErrNone && v >= 0) {
      *out = v;
      return true;
    }
    ORV_LOGE(message, static_cast<int>(v));
    return false;
  };
  auto use_default = [](unsigned value) { ORV_CHIP_LOGI("Using default: %u.", value); };
  long v = 0;
  if (read("far", "TCS3701: Invalid far proximity sensor threshold: %d.", &v)) {
    far_ = static_cast<uint16_t>(v);
  } else {
    use_default(far_);
  }
  if (read("near", "TCS3701: Invalid near proximity sensor threshold: %d.", &v)) {
    near_ = static_cast<uint16_t>(v);
  } else {
    use_default(near_);
  }
  if (near_ <= far_) {
    if (far_ != 400) {
      ORV_CHIP_LOGI("Using default far proximity sensor threshold: %u.", 400u);
    }
    far_ = 400;
    if (near_ != 800) {
      ORV_CHIP_LOGI("Using default near proximity sensor threshold: %u.", 800u);
    }
    near_ = 800;
  }
  if (read("gain", "TCS3701: Invalid proximity sensor gain exponent: %d.", &v)) {
    prox_gain_ = static_cast<uint8_t>(v);
  } else {
    use_default(prox_gain_);
  }
  if (read("hxtalk", "TCS3701: Invalid proximity sensor HXTALK setting: %d.", &v)) {
    hxtalk_ = v != 0 ? 1 : 0;
  } else {
    // The device's initial value holds: high-crosstalk mode on.
    use_default(hxtalk_);
  }
  if (read("pldrive_ma", "TCS3701: Invalid proximity sensor VCSEL drive current: %d.", &v)) {
    pldrive_ma_ = static_cast<uint16_t>(std::min<long>(v, std::numeric_limits<uint16_t>::max()));
  } else {
    use_default(pldrive_ma_);
  }
  if (read("ppulse", "TCS3701: Invalid proximity sensor VCSEL pulse count: %d.", &v)) {
    ppulse_ = static_cast<uint8_t>(std::min<long>(v, 255));
  } else {
    use_default(ppulse_);
  }
  if (read("ppulse_us", "TCS3701: Invalid proximity sensor VCSEL pulse length: %d.", &v)) {
    ppulse_us_ = static_cast<uint16_t>(std::min<long>(v, std::numeric_limits<uint16_t>::max()));
  } else {
    use_default(ppulse_us_);
  }
  if (read("wtime_us", "TCS3701: Invalid proximity sensor wait time: %d.", &v)) {
    wtime_us_ = static_cast<uint32_t>(std::min<long>(v, std::numeric_limits<uint32_t>::max()));
  } else {
    use_default(wtime_us_);
  }
  return kOrvErrNone;
}

void Tcs3701Device::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<Tcs3701Device*>(ctx);
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device->device_listener_.filter().Classify(event->path(), &child);
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  if (place == OrvLightPathFilter::Place::kChild && std::strcmp(child, "als") == 0) {
    device->OnRegistryEventLight(event, false);
  } else if (place == OrvLightPathFilter::Place::kChild) {
    device->OnRegistryEventProximity(event, false);
  } else {
    device->OnRegistryEventDevice(event);
  }
}

void Tcs3701Device::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<Tcs3701Device*>(ctx)->OnFacCalEvent(event);
}

void Tcs3701Device::OnRegistryEventLight(OrvRegistryEvent* event, bool from_fac_cal) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  const bool was_on = (enable_ & kAen) != 0;
  if (std::strcmp(name, "gain_override") == 0) {
    if (from_fac_cal) {
      return;
    }
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      gain_override_ = -1;
      return;
    }
    if (err != kOrvErrNone) {
      return;
    }
    const auto v = static_cast<int8_t>(value);
    gain_override_ = static_cast<int8_t>(v < 0 ? 0 : std::min<int>(v, 11) + 1);
    (void)DisableLight(true);  // logged
    const uint8_t cfg1 = static_cast<uint8_t>((cfg1_ & 0xE0) | gain_override_);
    err = bus().Write(kRegCfg1, cfg1);
    if (err == kOrvErrNone) {
      cfg1_ = cfg1;
    } else {
      ORV_CHIP_LOGE("Failed to set ALS gain values. (%d)", Err(err));
    }
  } else if (std::strcmp(name, "astep_us_override") == 0) {
    if (from_fac_cal) {
      return;
    }
    float us = 0;
    OrvErr err = node->GetPropValue(name, &us);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    if (err == kOrvErrNotFound || us < 0) {
      us = -1;
    } else if (us < 2.77777783203125f) {
      us = 2.7777779f;
    } else if (us > 182'041.664f) {
      us = 182'041.66f;
    }
    astep_override_us_ = us;
    (void)DisableLight(true);          // logged
    (void)UpdateAlsIntegrationTime();  // logged
  } else if (std::strcmp(name, "lux_scale") == 0) {
    refcount::reffed_ptr<OrvRegistryNode> fac_als;
    float held = 0;
    if (!from_fac_cal && FacCalChild("als", &fac_als) == kOrvErrNone &&
        fac_als->GetPropValue("lux_scale", &held) == kOrvErrNone) {
      ORV_CHIP_LOGD("Don't allow device registry changes to override lux_scale.");
      return;
    }
    float scale = 0;
    OrvErr err = node->GetPropValue(name, &scale);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get lux_scale value. (%d)", Err(err));
      return;
    }
    lux_scale_ = scale;
    ORV_CHIP_LOGD("sensor_cal write lux_scale: %f", scale);
  } else if (std::strcmp(name, "lux_overwrite") == 0) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      lux_overwrite_ = -1;
    } else if (err == kOrvErrNone) {
      lux_overwrite_ = value;
    }
    return;
  } else {
    for (size_t ch = 0; ch < 4; ch++) {
      for (int g = 8; g <= 10; g++) {
        char ratio[24];
        std::snprintf(ratio, sizeof(ratio), "%s_gain%d_ratio", kChannelNames[ch], g);
        float f = 0;
        if (std::strcmp(name, ratio) == 0 && node->GetPropValue(name, &f) == kOrvErrNone) {
          gain_ratio_[ch][g - 8] = f;
        }
      }
    }
  }
  if (was_on) {
    (void)EnableLight();  // logged
  }
}

void Tcs3701Device::OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal) {
  // Proximity properties take effect at the next device; nothing is applied live ("auto_baseline"
  // included).
  (void)event;
  (void)from_fac_cal;
}

void Tcs3701Device::OnRegistryEventDevice(OrvRegistryEvent* event) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  uint32_t value = 0;
  if (std::strcmp(name, "als_delay_ns") == 0) {
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    OrvErr err = WriteEnable(0);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
    }
    delay_mode_ = kDelayNone;
    anti_aliasing_ = 0;
    als_delay_ns_ = value;
    current_delay_ns_ = value;
    (void)WriteAlsDelay(static_cast<int32_t>(value));  // logged
    err = WriteEnable(enable_);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", Err(err));
    }
  } else if (std::strcmp(name, "anti_aliasing") == 0) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    anti_aliasing_ = err == kOrvErrNone && value != 0 ? 1 : 0;
    UpdateAlsDelayMode();
  } else if (std::strcmp(name, "is_fac_cal") == 0) {
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      is_fac_cal_ = value != 0;
    }
  } else if (std::strcmp(name, "trigger_override") == 0) {
    uint8_t trigger = 0;
    OrvErr err = node->GetPropValue(name, &trigger);
    if (err == kOrvErrNotFound) {
      trigger_override_ = -1;
    } else if (err == kOrvErrNone) {
      trigger_override_ = static_cast<int8_t>(trigger);
    } else {
      return;
    }
    err = WriteEnable(0);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
    }
    if (trigger_override_ > 0) {
      EnableTriggerMode();
    } else if (trigger_override_ == 0) {
      DisableTriggerMode();
    } else {
      ChooseTriggerMode();
    }
    err = WriteEnable(enable_);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", Err(err));
    }
  }
}

void Tcs3701Device::OnFacCalEvent(OrvRegistryEvent* event) {
  const OrvLightFacCalValidity before = validity_;
  OrvErr err = UpdateFacCalRegNode();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fac_cal node was not found in callback (%d)!", Err(err));
    return;
  }
  if (validity_ != OrvLightFacCalValidity::kValid) {
    ORV_CHIP_LOGE("Skip fac_cal node event, validity: %d!", static_cast<int>(validity_));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  const bool in_child = place == OrvLightPathFilter::Place::kChild;
  if (event->subtype() == OrvRegistryEvent::kPropChanged) {
    if (in_child && std::strcmp(child, "als") == 0) {
      OnRegistryEventLight(event, true);
    } else if (in_child) {
      OnRegistryEventProximity(event, true);
    } else {
      OnRegistryEventDevice(event);
    }
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded && in_child) {
    if (std::strcmp(child, "als") == 0) {
      (void)InitRegistryAmbientLightFacCal();  // always 0
      if (before == OrvLightFacCalValidity::kUnset) {
        (void)InitRegistryProximityFacCal();  // always 0
      }
    } else {
      (void)InitRegistryProximityFacCal();  // always 0
    }
  }
}

}  // namespace orv
