#include "drivers/light/tmd3719_device.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3719_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3719 {

ORV_CHIP_LOG_MODULE(kDriver);

namespace {

constexpr double kStepNs = 2712.6736;
constexpr uint64_t kMaxStepsNs = 177'775'056;

}  // namespace

// ---- Conversions ----

uint32_t NsToSteps(uint64_t ns) {
  return static_cast<uint32_t>(static_cast<double>(std::min(ns, kMaxStepsNs)) / kStepNs);
}

uint32_t SaturationFor(uint64_t itime_ns) { return NsToSteps(itime_ns) * 4 + 4; }

uint16_t AstepFor(uint64_t itime_ns) { return static_cast<uint16_t>(std::max<uint32_t>(NsToSteps(itime_ns), 1) - 1); }

uint8_t VsyncCfg1For(uint32_t hz) { return static_cast<uint8_t>((std::clamp<uint32_t>(hz, 28, 154) - 27) >> 1); }

uint8_t PpulseUsToLen(uint16_t us) {
  if (us < 8) {
    return 0;
  }
  const uint32_t steps = std::min<uint32_t>(us, 512) / 8;
  uint8_t len = 1;
  for (uint32_t s = steps; s > 1; s >>= 1) {
    len++;
  }
  return len;
}

uint8_t PgainFromFactor(uint8_t factor) {
  if (factor < 2) {
    return 0;
  }
  if (factor < 4) {
    return 1;
  }
  return factor < 8 ? 2 : 3;
}

void VcselMaToPcfg23(float ma, RegVal1 out[2]) {
  const double current = ma < 0 ? 0.0 : std::trunc(2.0 * std::min(static_cast<double>(ma), 10.0) + 0.5) * 0.5;
  double step = 0.5;
  if (current > 3.5) {
    step = 1.0;
    while (7.0 * step < current) {
      step += 0.5;
    }
  }
  auto count = [&](double s) { return std::trunc(current / s + 0.5); };
  double n = count(step);
  if (step < 2.0 && current - step * n != 0) {
    const double next = step + 0.5;
    const double n2 = count(next);
    if (std::fabs(current - next * n2) < std::fabs(current - step * n)) {
      step = next;
      n = n2;
    }
  }
  const auto pulses = static_cast<uint8_t>(std::min(n, 7.0));
  const auto k = static_cast<uint8_t>(std::trunc(2.0 * step - 1.0));
  out[0] = static_cast<uint8_t>(k << 6 | (k & 3) << 4 | pulses);
  out[1] = static_cast<uint8_t>((pulses != 0 ? pulses - 1 : 0) | pulses << 4);
}

uint8_t FilterBits(uint8_t length) { return length == 0 ? 0 : static_cast<uint8_t>(std::min<uint8_t>(length, 8) - 1); }

uint16_t ThresholdValue(float baseline, float offset, float threshold, float scale, bool* clamped) {
  const double raw = (static_cast<double>(baseline) + offset + threshold) / scale;
  *clamped = false;
  if (!std::isfinite(raw)) {
    *clamped = true;
    return 0xFFFF;
  }
  const double rounded = std::round(raw);  // halves away from zero
  if (rounded < 0 || rounded > 65535) {
    *clamped = true;
    return rounded < 0 ? 0 : 0xFFFF;
  }
  return static_cast<uint16_t>(rounded);
}

// ---- Lux filter ----

void LuxFilter::Limit(const uint8_t (&asked)[4], uint8_t (&out)[4]) {
  out[1] = std::max<uint8_t>(asked[1], 1);
  out[0] = std::clamp<uint8_t>(asked[0], 1, out[1]);
  out[2] = std::max<uint8_t>(asked[2], 3);
  out[3] = std::max<uint8_t>(asked[3], 3);
}

void LuxFilter::SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow, const char* prefix) {
  (void)filter_.SetWindows(fast, slow, aod_fast, aod_slow);  // only the fast and slow limits are logged
  const uint8_t f = filter_.fast_filter_size;
  const uint8_t s = filter_.slow_filter_size;
  if (s != slow || f != fast) {
    ORV_LOGE("%sLux filter windows fast %d / slow %d out of range, using %d / %d.", prefix, fast, slow, f, s);
  }
}

void LuxFilter::Filter(float x, bool doze, float* fast_avg, float* slow_avg) {
  float means[2];
  filter_.Ingest(x, doze, means);
  *fast_avg = means[0];
  *slow_avg = means[1];
}

// ---- Luma table ----

OrvErr BurstDelayByLumaTable::ParseFromRegistry(const OrvRegistryNode* node, const char* delay_prop,
                                                const char* luma_prop) {
  int lumas[kMaxRows] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(node, luma_prop, kMaxRows, lumas, count, kOrvChipLogPrefix);
  if (err == kOrvErrNone && count > 0) {
    int delays[kMaxRows] = {};
    err = node->GetPropArray(delay_prop, count, delays);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Bad or missing %s property. (%d)", delay_prop, Err(err));
      return err;
    }
    row_count = count;
    for (size_t i = 0; i < count; i++) {
      luma[i] = lumas[i];
      burst_delay[i] = delays[i];
      ORV_CHIP_LOGD("%s[%d]: %d, %s[%d]: %d", luma_prop, static_cast<int>(i), lumas[i], delay_prop, static_cast<int>(i),
                    delays[i]);
    }
    return kOrvErrNone;
  }
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad %s property. (%d)", luma_prop, Err(err));
    return err;
  }
  int value = 0;
  err = node->GetPropValue(delay_prop, &value);
  if (err == kOrvErrNone) {
    row_count = 1;
    luma[0] = 0;
    burst_delay[0] = value;
    ORV_CHIP_LOGD("%s: %d", delay_prop, value);
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad %s property. (%d)", delay_prop, Err(err));
  }
  return err;
}

uint32_t BurstDelayByLumaTable::GetBurstDelay(int value) const {
  if (row_count == 0) {
    return 0xFFFFFFFF;
  }
  if (row_count == 1) {
    return static_cast<uint32_t>(burst_delay[0]);
  }
  for (size_t i = 0; i < row_count; i++) {
    if (luma[i] >= value) {
      return static_cast<uint32_t>(burst_delay[i]);
    }
  }
  ORV_CHIP_LOGW("Can't find luma (%d) in table. Use default burst_delay.", value);
  return static_cast<uint32_t>(burst_delay[row_count - 1]);
}

// ---- Reporters ----

bool OnChangeLuxSampleReporter::IsChangeEvent(const float* values, int count) {
  if (!has_last_reported_) {
    return true;
  }
  if (count != static_cast<int>(Sample::kValues)) {
    return false;
  }
  const float last = last_reported_.values[kLightLux];
  const float step = values[kLightDisplayStatus] == 0.0f ? 5.0f : 0.5f;
  const float d = std::max(step, 0.075f * last);
  const float low = std::max(last - d, 0.0f);
  const float high = last + d;
  return (values[kLightLux] == 0.0f && last > 0.0f) || (values[kLightLux] < low && values[kLightSlowLux] < low) ||
         (values[kLightLux] > high && values[kLightSlowLux] > high);
}

template <class R>
static OrvErr MakeReporter(OrvSensor* sensor, refcount::reffed_ptr<OrvSampleReporter>* out) {
  out->reset(new (GetOrvHeap(sensor)) R(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

// ---- Sensors ----

OrvErr Sensor::ProcessReq(OrvServerReq* req) { return active_state_.ProcessReq(this, req, device_started_); }

void Sensor::OnSample(const tmd3719::Sample& sample) {
  Deliver(sample.values, static_cast<uint32_t>(GetDataVectorSize()), sample.timestamp_ns, sample.accuracy);
}

void Sensor::ReportStateChange(OrvMsgSensorActiveStateType state) {
  (void)active_state_.ReportStateChange(this, state);  // a failed send is logged
}

OrvErr Sensor::PowerUp(Device& device) {
  if (device_started_) {
    return kOrvErrNone;
  }
  if (type_ == Device::kAmbientLight) {
    device.SendLastAlsSample();
  }
  OrvErr err = device.OnStartSampling(static_cast<Device::SensorType>(type_));
  device_started_ = err == kOrvErrNone;
  return err;
}

OrvErr Sensor::PowerDown(Device& device) {
  if (!device_started_) {
    return kOrvErrNone;
  }
  device_started_ = false;
  return device.OnStopSampling(static_cast<Device::SensorType>(type_));
}

void Sensor::Sample(Device& device, uint64_t time_ns) {
  device.PollFor(static_cast<Device::SensorType>(type_), time_ns, OrvChipSensor<Device>::PollPeriodNs());
}

int64_t Sensor::PollPeriodNs() const {
  const int64_t period = OrvChipSensor<Device>::PollPeriodNs();
  if (period != period_ns()) {
    ORV_CHIP_LOGW("Polling \"%s\" every %lld ns in place of %lld ns.", name(), static_cast<long long>(period),
                  static_cast<long long>(period_ns()));
  }
  return period;
}

AmbientLightSensor::AmbientLightSensor(int64_t min_delay_ns) : Sensor(Device::kAmbientLight) {
  SetIdentity("TMD3719 Ambient Light", "AMS", kType, 1'000'000.0f, 0.01f, min_delay_ns, 1'000'000'000);
}

OrvErr AmbientLightSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeLuxSampleReporter>(this, out);
}

AmbientLightRawSensor::AmbientLightRawSensor(int64_t min_delay_ns) : Sensor(Device::kAmbientLightRaw) {
  SetIdentity("TMD3719 Ambient Light Raw", "AMS", kType, 1'000'000.0f, 0.01f, min_delay_ns, 1'000'000'000);
}

OrvErr AmbientLightRawSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeLuxSampleReporter>(this, out);
}

ProximitySensor::ProximitySensor(int64_t min_delay_ns) : Sensor(Device::kProximity) {
  SetIdentity("TMD3719 Proximity", "AMS", kType, 5.0f, 1.0f, min_delay_ns, 1'000'000'000);
}

OrvErr ProximitySensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeScalarSampleReporter>(this, out);
}

TemperatureSensor::TemperatureSensor() : Sensor(Device::kTemperature) {
  const int64_t max_delay = max_delay_ns_;
  SetIdentity("TMD3719 Temperature", "AMS", kType, 292.5f, 0.7f, 250'000'000, max_delay);
  // Read on its own timer, also while the line brings the light and proximity data.
  samples_on_timer_ = true;
}

OrvErr TemperatureSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeScalarSampleReporter>(this, out);
}

AlspFusionInfoSensor::AlspFusionInfoSensor() : OrvAlspFusionInfo(Device::kFusionInfo) {
  SetIdentity("ALSP Fusion Info", "Brenta", kType, 1'000'000.0f, 1.0f, 250'000'000, 1'000'000'000);
}

OrvErr AlspFusionInfoSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeScalarSampleReporter>(this, out);
}

void AlspFusionInfoSensor::OnProxSample(const tmd3719::Sample& sample) {
  if (!enabled()) {
    return;
  }
  values_[0] = sample.values[kProxDistance];
  values_[1] = sample.values[kProxPdata0];
  values_[2] = sample.values[kProxBaseline0];
  Note(sample.timestamp_ns, sample.accuracy);
}

void AlspFusionInfoSensor::OnAlsSample(const tmd3719::Sample& sample, bool high_ir) {
  if (!enabled()) {
    return;
  }
  values_[3] = sample.values[kLightLux];
  values_[4] = high_ir ? 1.0f : 0.0f;
  values_[5] = sample.values[kLightDisplayStatus];
  values_[6] = sample.values[kLightDbv];
  values_[7] = sample.values[kLightLuma];
  Note(sample.timestamp_ns, sample.accuracy);
}
}  // namespace orv::tmd3719
