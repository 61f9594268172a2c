#include "drivers/light/tmd3719_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3719 {

ORV_CHIP_LOG_MODULE(kDriver);

const OrvStatColDesc kStatColList[17] = {
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, light_stuck, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, prox_stuck, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, vsync_cfg1_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, aixt_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, astep_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, cfg3_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, atime_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, cfg8_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, intebab_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, pers_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, ptime_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, trigger_mode_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, vsync_cfg2_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, pcfg7_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, agc_enable_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, meas_mode0_check_failed, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, pcfg1_check_failed, kOrvStatResetCounter),
};
const OrvStatRecDesc kStatRecDesc = OrvStatRecDescOf<StatRecord>(kStatColList);

namespace {

constexpr double kStepNs = 2712.6736;
constexpr uint64_t kMaxStepsNs = 177'775'056;
constexpr uint64_t kMinItimeNs = 181'750;
constexpr uint64_t kDefaultItimeNs = 25'000'000;
constexpr uint64_t kAstepDelayNs = 200'000'000;
constexpr uint64_t kPoffsetTimeoutNs = 100'000'000;
constexpr uint32_t kFrame60Ns = 16'666'666;
constexpr uint32_t kHalfFrame120Ns = 8'333'333;
constexpr uint8_t kIntEnab = 0x1A;
constexpr uint8_t kStatusClearBits = 0x1A;
constexpr uint8_t kMaxCode = 11;
// Registry masks: property changes at and below a path; with node additions.
constexpr const char* kSensorChildren[] = {"als", "prox"};
constexpr const char* kChannelNames[] = {"clear", "red", "green", "blue"};
// The order the gain ratios are read in: codes 6, 7, 11, 8, 9, 10.
constexpr uint8_t kRatioCodes[] = {6, 7, 11, 8, 9, 10};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

int Err(OrvErr err) { return static_cast<int>(err); }

const char* StateName(uint8_t state) {
  switch (state) {
    case Device::kFar00:
      return "Far00";
    case Device::kNear00:
      return "Near00";
    case Device::kNear01:
      return "Near01";
    case Device::kNear10:
      return "Near10";
    case Device::kNear11:
      return "Near11";
    default:
      return "Unknown";
  }
}

bool IsNear(uint8_t state) { return state >= Device::kNear00 && state <= Device::kNear11; }

struct Stats {
  float mean, max, min, var, std_dev;
};

Stats StatsOf(const float* v, size_t n) {
  Stats s{0, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0, 0};
  if (n == 0) {
    return {};
  }
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    sum += v[i];
    s.max = std::max(s.max, v[i]);
    s.min = std::min(s.min, v[i]);
  }
  s.mean = static_cast<float>(sum / static_cast<double>(n));
  double var = 0;
  for (size_t i = 0; i < n; i++) {
    var += (v[i] - s.mean) * (v[i] - s.mean);
  }
  s.var = static_cast<float>(var / static_cast<double>(n));
  s.std_dev = std::sqrt(s.var);
  return s;
}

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

void LuxFilter::SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow, const char* prefix) {
  // A slow window of 0 would hold nothing and a fast one of 0 divide by zero; a fast window wider
  // than the slow one would reach before the ring.
  const uint8_t s = std::max<uint8_t>(slow, 1);
  const uint8_t f = std::clamp<uint8_t>(fast, 1, s);
  if (s != slow || f != fast) {
    ORV_LOGE("%sLux filter windows fast %d / slow %d out of range, using %d / %d.", prefix, fast, slow, f, s);
  }
  fast_ = f;
  slow_ = s;
  doze_fast_ = std::max<uint8_t>(aod_fast, 3);
  doze_slow_ = std::max<uint8_t>(aod_slow, 3);
  Reset();
}

void LuxFilter::Reset() {
  index_ = 0;
  wrapped_ = false;
  slow_sum_ = 0;
  fast_w_ = {};
  doze_fast_w_ = {};
  doze_slow_w_ = {};
}

void LuxFilter::Step(Window& w, uint8_t window, size_t n, float x, float old, bool wrapped, float* avg) const {
  if (!wrapped && n <= window && !w.full) {
    w.sum += x;
    *avg = w.sum / static_cast<float>(n);
    return;
  }
  w.full = true;
  // The entry that leaves the window; at the slot just written it is the value it held before.
  const long leave = static_cast<long>(n) - window - 1;
  const size_t at = leave >= 0 ? static_cast<size_t>(leave) : static_cast<size_t>(slow_ + leave);
  const float leaving = at == n - 1 ? old : ring_[at];
  w.sum += x - leaving;
  *avg = w.sum / static_cast<float>(window);
}

void LuxFilter::Filter(float x, bool doze, float* fast_avg, float* slow_avg) {
  const float old = ring_[index_];
  const bool wrapped = wrapped_;
  ring_[index_] = x;
  index_++;
  const size_t n = index_;
  slow_sum_ += x - (wrapped ? old : 0.0f);
  const float slow_count = wrapped ? slow_ : static_cast<float>(n);
  float fast = 0;
  Step(fast_w_, fast_, n, x, old, wrapped, &fast);
  *fast_avg = std::max(fast, 0.0f);
  *slow_avg = slow_sum_ / slow_count;
  if (slow_ >= doze_slow_ && fast_ >= doze_fast_) {
    float df = 0;
    float ds = 0;
    Step(doze_fast_w_, doze_fast_, n, x, old, wrapped, &df);
    Step(doze_slow_w_, doze_slow_, n, x, old, wrapped, &ds);
    if (doze) {
      *fast_avg = std::max(df, 0.0f);
      *slow_avg = std::max(ds, 0.0f);
    }
  }
  if (index_ >= slow_) {
    index_ = 0;
    wrapped_ = true;
  }
}

// ---- Luma table ----

OrvErr BurstDelayByLumaTable::ParseFromRegistry(const OrvRegistryNode* node, const char* delay_prop,
                                                const char* luma_prop) {
  int lumas[kMaxRows] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(node, luma_prop, kMaxRows, lumas, count, kLogPrefix);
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

bool OnChangeScalarSampleReporter::IsChangeEvent(const float* values, int count) {
  return count >= 1 && OrvOnChangeSampleReporter::IsChangeEvent(values, 1);
}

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

OrvErr Sensor::UpdateSampling() {
  OrvErr err = OrvSensor::UpdateSampling();
  if (err != kOrvErrNone) {
    return err;
  }
  Device* d = device();
  return enabled() && d != nullptr ? d->UpdateSampling(static_cast<Device::SensorType>(type_)) : kOrvErrNone;
}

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

void Sensor::SetIdentity(const char* name, const char* vendor, OrvSensorType type, float range, float resolution,
                         int64_t min_delay, int64_t max_delay) {
  SetName(name);
  vendor_ = vendor;
  sensor_type_ = type;
  max_range_ = range;
  resolution_ = resolution;
  min_delay_ns_ = min_delay;
  max_delay_ns_ = max_delay;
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

AlspFusionInfoSensor::AlspFusionInfoSensor() : Sensor(Device::kFusionInfo) {
  SetIdentity("ALSP Fusion Info", "Brenta", kType, 1'000'000.0f, 1.0f, 250'000'000, 1'000'000'000);
}

OrvErr AlspFusionInfoSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return MakeReporter<OnChangeScalarSampleReporter>(this, out);
}

void AlspFusionInfoSensor::Note(uint64_t timestamp_ns, uint32_t accuracy) {
  timestamp_ns_ = timestamp_ns;
  accuracy_ = accuracy;
  pending_ = true;
}

void AlspFusionInfoSensor::SendPending() {
  if (std::exchange(pending_, false)) {
    Deliver(values_, kValues, timestamp_ns_, accuracy_);
  }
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

// ---- Probe and teardown ----

void Device::PowerLink::OnEvent(void* link, OrvEvent* event) {
  auto* self = static_cast<PowerLink*>(link);
  if (self->device_ != nullptr) {
    self->device_->OnApPowerStateUpdateEvent(static_cast<OrvApPowerStateEvent*>(event)->state_);
  }
}

OrvErr Device::Identify(bool* present) {
  ORV_CHIP_LOGD("Initializing device %s.", node()->name());
  uint8_t id[3] = {};
  OrvErr err = bus().Read(kRegId, id, sizeof(id));
  if (err != kOrvErrNone) {
    // An absent or silent chip: no device.
    ORV_CHIP_LOGE("Failed to read ID registers. (%d)", Err(err));
    return kOrvErrNone;
  }
  const uint32_t value = static_cast<uint32_t>(id[0] | id[1] << 8 | id[2] << 16);
  if (value != kId) {
    ORV_CHIP_LOGE("Unexpected ID %#08x != %#08x.", value, kId);
    return kOrvErrInvalidArg;
  }
  ORV_CHIP_LOGD("Verified ID %#08x.", value);
  *present = true;
  return kOrvErrNone;
}

OrvErr Device::Publish() {
  published_ = true;
  OrvErr err = bus_hold_.Hold(&bus());
  if (err == kOrvErrNone) {
    err = InitRegistry();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  polled_ = !intr().configured();
  if (polled_) {
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  const int64_t rr = panel_max_rr_;
  als_min_delay_ns_ = rr == 0 ? 0 : (anti_aliasing_ != 0 ? 2'000'000'000 : 1'000'000'000) / rr;
  prox_min_delay_ns_ = rr == 0 ? 0 : (anti_aliasing_ != 0 ? 3'000'000'000 : 2'000'000'000) / rr;
  // Each sensor's child gives its priority, else the device's.
  auto child = [&](const char* name, uint32_t* priority) {
    refcount::reffed_ptr<OrvRegistryNode> n = ChildNode(name);
    *priority = priority_;
    if (!n) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node()->name(), name);
    } else if (n->GetPropValue("priority", priority) != kOrvErrNone) {
      *priority = priority_;
    }
    return n;
  };
  uint32_t p = 0;
  refcount::reffed_ptr<OrvRegistryNode> n = child("als", &p);
  err = AddSensor<AmbientLightSensor, AmbientLightSensor>(&als_, "TMD3719: Failed to allocate ambient light sensor.",
                                                          n.get(), p, als_min_delay_ns_);
  if (err == kOrvErrNone) {
    err = AddSensor<AmbientLightRawSensor, AmbientLightRawSensor>(
        &raw_, "TMD3719: Failed to allocate ambient light raw sensor.", n.get(), p, als_min_delay_ns_);
  }
  if (err == kOrvErrNone) {
    n = child("prox", &p);
    err = AddSensor<ProximitySensor, ProximitySensor>(&prox_, "TMD3719: Failed to allocate proximity sensor.", n.get(),
                                                      p, prox_min_delay_ns_);
  }
  if (err == kOrvErrNone) {
    n = child("alsp_fusion_info", &p);
    err = AddSensor<AlspFusionInfoSensor>(&fusion_, "TMD3719: Failed to allocate TMD3719 ALSP Fusion Info sensor.",
                                          n.get(), p);
  }
  if (err == kOrvErrNone) {
    n = child("temp", &p);
    err = AddSensor<TemperatureSensor>(&temp_, "TMD3719: Failed to allocate temperature sensor.", n.get(), p);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = display_.Start(context()->worker(), &DispInfoEventHandler, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register display info event listener, err = %d", Err(err));
    return err;
  }
  if (start_als_on_ap_power_on_ != 0) {
    ORV_CHIP_LOGD("Install AP power state event listener.");
    OrvPowerMgrInst* power = OrvPowerMgr::inst_;
    power_link_ = OrvMakeReffed<PowerLink>(kOrvHeapMain, this);
    if (power != nullptr && power->ap_power_event_type_ && power_link_) {
      power_type_ = power->ap_power_event_type_;
      // Without it the internal client never starts; nothing else depends on it.
      if (power_type_->AddListenerRcCtx(context()->worker(), &PowerLink::OnEvent, power_link_.get(),
                                        &power_listener_) != kOrvErrNone) {
        power_listener_ = nullptr;
      }
    }
  }
  last_sample_valid_ = false;
  std::memset(&stat_, 0, sizeof(stat_));
  err = stat_table()->AddRow(&stat_, &stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_;
  OrvErr dump = dumps != nullptr ? dumps->RegisterDumpCallback(kDumpName, &DumpCallback, this) : kOrvErrNotAvailable;
  if (dump != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register debug callback, error = %d.", Err(dump));
  }
  dump_registered_ = dump == kOrvErrNone;
  // Last: from here on the listeners' calls run on the context beside the sensors' work.
  return ListenRegistry();
}

void Device::CancelTimers() {
  watchdog_.Cancel();
  CancelAstepTimer();
  refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
  if (timer) {
    timer->Cancel();
  }
}

void Device::StopOnContext() {
  // The one-shot timers too: they call the device as a plain pointer.
  CancelTimers();
  display_.Stop();
  if (power_listener_ != nullptr) {
    power_type_->RemoveListener(power_listener_);
    power_listener_ = nullptr;
  }
  if (power_link_) {
    power_link_->Cut();
    power_link_ = nullptr;
  }
  power_type_ = nullptr;
  device_listener_.Stop();
  fac_cal_listener_.Stop();
}

void Device::Unpublish() {
  if (dump_registered_) {
    dump_registered_ = false;
    if (OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_) {
      dumps->UnregisterDumpCallback(kDumpName);
    }
  }
  if (std::exchange(published_, false)) {
    if (bus_hold_.bus() == nullptr) {
      ORV_CHIP_LOGE("Attempt to disable uninitialized bus handle.");
    }
    bus_hold_.Release();
  }
  refcount::reffed_ptr<OrvStatRow> row = std::move(stat_row_);
  if (row) {
    stat_table()->RemoveRow(row.get());
  }
}

uint32_t Device::stat(size_t column) const {
  const auto* fields = reinterpret_cast<const uint32_t*>(&stat_);
  return column < sizeof(stat_) / sizeof(uint32_t) ? OrvStatLoad(fields[column]) : 0;
}

// ---- Chip frame ----

OrvErr Device::Configure() {
  if (configured_) {
    return kOrvErrNone;
  }
  struct Step {
    uint8_t reg;
    const uint8_t* data;
    size_t len;
    const char* failure;
  };
  static constexpr uint8_t kMeasSmux = 0xCF;
  static constexpr uint8_t kBankSmux = 0;
  static constexpr uint8_t kChain = 0xA0;
  static constexpr uint8_t kSmuxCmd = 0x03;
  static constexpr uint8_t kBankRestore = 0x20;
  static constexpr uint8_t kMeasNormal = 0x4F;
  const Step steps[] = {
      {kRegMeasMode0, &kMeasSmux, 1, "TMD3719: Failed to enable diodes. (%d)"},
      {kRegBank, &kBankSmux, 1, "TMD3719: Failed to switch to SMUX RAM bank. (%d)"},
      {kRegRam, kProxSmuxConfigN567, sizeof(kProxSmuxConfigN567),
       "TMD3719: Failed to write proximity SMUX config. (%d)"},
      {kRegSmuxChain, &kChain, 1, "TMD3719: Failed to set up proximity SMUX chain. (%d)"},
      {kRegEnable, &kSmuxCmd, 1, "TMD3719: Failed to execute SMUX command. (%d)"},
      {kRegBank, &kBankRestore, 1, "TMD3719: Failed to restore RAM bank. (%d)"},
      {kRegMeasMode0, &kMeasNormal, 1, "TMD3719: Failed to disable SMUX chain mode. (%d)"},
  };
  for (const Step& step : steps) {
    OrvErr err = bus().Write(step.reg, step.data, step.len);
    if (err != kOrvErrNone) {
      ORV_LOGE(step.failure, Err(err));
      return err;
    }
    if (step.reg == kRegMeasMode0) {
      meas_mode0_ = step.data[0];
    }
  }
  (void)bus().Write(kRegEnable, 0);  // the SMUX command ends by itself; a failure shows below
  enable_ = 0;
  OrvErr err = SetHxtalk();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t cfg8 = static_cast<uint8_t>((cfg8_ & 0xFC) + 2);
  err = bus().Write(kRegCfg8, cfg8);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set modulator resolution. (%d)", Err(err));
    return err;
  }
  cfg8_ = cfg8;
  err = bus().Write(kRegAutoZero, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set auto-zero config. (%d)", Err(err));
    return err;
  }
  err = bus().Write(kRegOscCal, 0x12);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set oscillator calibration mode. (%d)", Err(err));
    return err;
  }
  configured_ = true;
  return kOrvErrNone;
}

OrvErr Device::Enable() {
  OrvErr err = Configure();
  auto step = [&](uint8_t reg, const void* data, size_t len, const char* failure) {
    if (err == kOrvErrNone) {
      err = bus().Write(reg, data, len);
      if (err != kOrvErrNone) {
        ORV_LOGE(failure, Err(err));
      }
    }
  };
  const uint8_t trigger = trigger_override_ != 0 ? 0x55 : 0;
  step(kRegTriggerMode, &trigger, 1, "TMD3719: Failed to set TRIGGER_TIMING. (%d)");
  if (err == kOrvErrNone) {
    trigger_mode_ = trigger;
  }
  const uint8_t all = 0xFF;
  step(kRegStatus, &all, 1, "TMD3719: Failed to clear STATUS. (%d)");
  const uint8_t fd_sat = 0x10;
  step(kRegFdSat, &fd_sat, 1, "TMD3719: Failed to clear FD_SAT_DETECTED. (%d)");
  const uint8_t calibstat = 7;
  step(kRegCalibStat, &calibstat, 1, "TMD3719: Failed to clear CALIBSTAT. (%d)");
  const uint16_t sync = static_cast<uint16_t>(NsToSteps(configured_sync_ns_));
  const uint8_t sync_bytes[2] = {static_cast<uint8_t>(sync), static_cast<uint8_t>(sync >> 8)};
  step(kRegSyncDelay, sync_bytes, 2, "TMD3719: Failed to set sync delay. (%d)");
  if (err == kOrvErrNone) {
    sync_reg_ = sync;
    err = UpdateVsyncFreq();
  }
  if (err == kOrvErrNone) {
    err = UpdateBurstDelay();
  }
  if (intr().configured()) {
    step(kRegIntEnab, &kIntEnab, 1, "TMD3719: Failed to enable interrupts. (%d)");
    if (err == kOrvErrNone) {
      intenab_ = kIntEnab;
    }
  }
  if (err == kOrvErrNone) {
    light_activity_ = false;
    prox_activity_ = false;
    err = watchdog_.Start(context()->worker(), &OnWatchdogTimer, this, OrvTimer::kPeriodic);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start Watchdog timer. (%d)", Err(err));
    }
  }
  if (err != kOrvErrNone) {
    watchdog_.Cancel();
  }
  ORV_CHIP_LOGD("Enabled sensors (err:%d)", Err(err));
  return err;
}

OrvErr Device::Disable() {
  watchdog_.Cancel();
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE register. (%d)", Err(err));
    return err;
  }
  enable_ = 0;
  return kOrvErrNone;
}

OrvErr Device::WriteEnable(uint8_t value) {
  OrvErr err = bus().Write(kRegEnable, value);
  if (err == kOrvErrNone) {
    enable_ = value;
  }
  return err;
}

OrvErr Device::SwitchEngine(uint8_t bit, bool on, bool cycle, const char* failure) {
  if (((enable_ & bit) != 0) == on || (on && poffset_in_progress_)) {
    return kOrvErrNone;
  }
  OrvErr err = WriteEnable(static_cast<uint8_t>(on ? enable_ | kEnablePon | bit : enable_ & ~bit));
  if (err != kOrvErrNone) {
    ORV_LOGE(failure, Err(err));
    return err;
  }
  if (cycle) {
    CyclePonIfNeeded();
  }
  return kOrvErrNone;
}

OrvErr Device::EnableProximity(bool cycle) {
  const bool was_on = (enable_ & kEnableProx) != 0;
  OrvErr err = SwitchEngine(kEnableProx, true, cycle, "TMD3719: Failed to enable proximity sensor. (%d)");
  if (err == kOrvErrNone && !was_on && (enable_ & kEnableProx) != 0) {
    prox_activity_ = true;
  }
  return err;
}

OrvErr Device::EnableLight(bool cycle) {
  const bool was_on = (enable_ & kEnableAls) != 0;
  OrvErr err = SwitchEngine(kEnableAls, true, cycle, "TMD3719: Failed to enable light sensor. (%d)");
  if (err == kOrvErrNone && !was_on && (enable_ & kEnableAls) != 0) {
    light_activity_ = true;
  }
  return err;
}

OrvErr Device::DisableProximity(bool cycle) {
  return SwitchEngine(kEnableProx, false, cycle, "TMD3719: Failed to disable proximity sensor. (%d)");
}

OrvErr Device::DisableLight(bool cycle) {
  return SwitchEngine(kEnableAls, false, cycle, "TMD3719: Failed to disable light sensor. (%d)");
}

OrvErr Device::OnStartSampling(SensorType type) {
  if (type == 4 || type == kTemperature) {
    return kOrvErrNone;
  }
  OrvHighPowerMemoryVote vote(this);
  const uint64_t now = OrvGetCurrentTimeNs();
  const bool had_prox = prox_clients_ != 0;
  OrvErr err = kOrvErrNone;
  if (!AnyClient()) {
    err = Enable();
  }
  if (err == kOrvErrNone && (type == kProximity || type == kFusionInfo)) {
    if (prox_clients_ == 0) {
      err = InitProximity();
      if (err == kOrvErrNone) {
        if (is_fac_cal_ == 0 && !LightClients()) {
          OrvErr light = InitLight();
          if (light != kOrvErrNone) {
            ORV_CHIP_LOGE("Failed to enable light sensor. (%d)", Err(light));
          }
        }
        DecideBaselineCalibration(now);
      }
    }
    if (err == kOrvErrNone) {
      prox_clients_++;
    }
  } else if (err == kOrvErrNone &&
             (type == kAmbientLight || type == kAmbientLightRaw || type == kInternalAmbientLight)) {
    if (!LightClients()) {
      if (prox_clients_ == 0 || is_fac_cal_ != 0) {
        err = InitLight();
      }
      if (err == kOrvErrNone) {
        first_als_pending_ = true;
        OrvStatStore(light_start_ns_, now);
      }
    }
    if (err == kOrvErrNone) {
      if (type == kInternalAmbientLight) {
        internal_client_ = true;
      } else {
        als_clients_++;
      }
    }
  }
  if (!had_prox && prox_clients_ != 0) {
    if (ProximitySensor* p = prox_.get()) {
      p->ReportStateChange(OrvMsgSensorActiveStateType::Active);
    }
    ReportPavoProxEvent(2, -1.0f, -1.0f, -1.0f, -1.0f);
  }
  if (!AnyClient()) {
    (void)Disable();  // logged; the start's own error is the one reported
  }
  ORV_CHIP_LOGD("StartSampling(type:%d err:%d): client_count P/A+fakeA:%d/%d+%d", static_cast<int>(type), Err(err),
                prox_clients_, als_clients_, internal_client_ ? 1 : 0);
  return err;
}

OrvErr Device::OnStopSampling(SensorType type) {
  OrvHighPowerMemoryVote vote(this);
  OrvErr err = kOrvErrNone;
  const bool had_prox = prox_clients_ != 0;
  if (type > kFusionInfo) {
    ORV_CHIP_LOGD("StopSampling(type:%d err:%d): client_count P/A+fakeA:%d/%d+%d", static_cast<int>(type), 0,
                  prox_clients_, als_clients_, internal_client_ ? 1 : 0);
    return kOrvErrNone;
  }
  if (type == kProximity || type == kFusionInfo) {
    if (prox_clients_ > 0 && --prox_clients_ == 0) {
      (void)DisableProximity(false);  // logged
      state_ = kUnknown;
      prev_state_ = kUnknown;
      if (LightClients()) {
        (void)EnableLight(true);  // logged
      } else {
        (void)DisableLight(false);  // logged
        light_running_ = false;
      }
    }
  } else if (type == kAmbientLight || type == kAmbientLightRaw || type == kInternalAmbientLight) {
    if (type == kInternalAmbientLight) {
      internal_client_ = false;
    } else if (als_clients_ > 0) {
      als_clients_--;
    }
    if (!LightClients() && (prox_clients_ == 0 || is_fac_cal_ != 0)) {
      (void)DisableLight(false);  // logged
      light_running_ = false;
    }
  }
  if (!AnyClient() && (enable_ != 0 || watchdog_.armed())) {
    err = Disable();
  }
  if (had_prox && prox_clients_ == 0) {
    if (ProximitySensor* p = prox_.get()) {
      p->ReportStateChange(OrvMsgSensorActiveStateType::Inactive);
    }
    ReportPavoProxEvent(2, -1.0f, -1.0f, -1.0f, -1.0f);
  }
  ORV_CHIP_LOGD("StopSampling(type:%d err:%d): client_count P/A+fakeA:%d/%d+%d", static_cast<int>(type), Err(err),
                prox_clients_, als_clients_, internal_client_ ? 1 : 0);
  return err;
}

OrvErr Device::UpdateSampling(SensorType type) {
  switch (type) {
    case kProximity:
    case kFusionInfo:
      return UpdateProximitySampling();
    case kAmbientLight:
      return UpdateLightSampling(false);
    default:
      return kOrvErrNone;
  }
}

void Device::OnApPowerStateUpdateEvent(OrvApPowerState state) {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (state == kOrvApPowerStateSuspended) {
    const uint64_t on = ap_on_ns_;
    ap_suspend_ns_ = now;
    ap_on_ns_ = on;
    (void)OnStopSampling(kInternalAmbientLight);  // logged
  } else if (state == kOrvApPowerStateOn) {
    ORV_CHIP_LOGD("AP Power ON: off for %lums previous on for %lums",
                  static_cast<unsigned long>((now - ap_suspend_ns_) / 1'000'000),
                  static_cast<unsigned long>((ap_suspend_ns_ - std::min(ap_on_ns_, ap_suspend_ns_)) / 1'000'000));
    ap_on_ns_ = now;
    (void)OnStartSampling(kInternalAmbientLight);  // logged
  }
}

void Device::Poll(SensorType type, uint64_t now_ns) {
  switch (type) {
    case kProximity:
    case kFusionInfo:
      OnProximityInterrupt(now_ns);
      break;
    case kAmbientLight:
    case kAmbientLightRaw:
      OnLightInterrupt(now_ns);
      break;
    case kTemperature:
      PollTemperature(now_ns);
      break;
    default:
      break;
  }
  SendFusion();
}

void Device::PollFor(SensorType type, uint64_t now_ns, int64_t period_ns) {
  const bool light = type == kAmbientLight || type == kAmbientLightRaw;
  const bool prox = type == kProximity || type == kFusionInfo;
  if (!polled_ || (!light && !prox)) {
    Poll(type, now_ns);
    return;
  }
  const auto fresh = [&](const Reading& r) {
    return r.read && now_ns >= r.read_ns && now_ns - r.read_ns < static_cast<uint64_t>(period_ns / 2);
  };
  hand_to_ = type;
  Reading& r = light ? light_reading_ : prox_reading_;
  if (!fresh(r)) {
    if (light) {
      OnLightInterrupt(now_ns);
    } else {
      OnProximityInterrupt(now_ns);
    }
  } else if ((r.handed & 1u << type) == 0) {
    // This period's reading, not yet this sensor's.
    r.handed |= 1u << type;
    if (type == kAmbientLight && r.valid && als_clients_ != 0 && als_.get() != nullptr) {
      als_.get()->OnSample(r.sample);
    } else if (type == kAmbientLightRaw && als_clients_ != 0 && raw_.get() != nullptr) {
      raw_.get()->OnSample(r.raw);
    } else if (type == kProximity && r.valid) {
      if (ProximitySensor* p = prox_.get()) {
        p->OnSample(r.sample);
      }
    }
  }
  SendFusion();
  hand_to_ = kEverySensor;
}

bool Device::Hands(SensorType type) const { return hand_to_ == kEverySensor || hand_to_ == type; }

void Device::SendFusion() {
  if (AlspFusionInfoSensor* f = fusion_.get(); f != nullptr && Hands(kFusionInfo)) {
    f->SendPending();
  }
}

void Device::OnInterrupt(uint64_t now_ns) {
  uint8_t status = 0;
  OrvErr err = bus().Read(kRegStatus, &status, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read STATUS register. (%d)", Err(err));
    return;
  }
  status_reg_ = status;
  if (status == 0) {
    return;
  }
  uint8_t calibstat = 0;
  if ((status & kStatusCalib) != 0) {
    err = bus().Read(kRegCalibStat, &calibstat, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
    }
  }
  uint8_t now = status;
  bool cleared = false;
  for (int attempt = 0; attempt < 3 && !cleared; attempt++) {
    err = bus().Write(kRegStatus, status);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear STATUS register. (%d)", Err(err));
    }
    err = bus().Read(kRegStatus, &now, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read STATUS. (%d)", Err(err));
      continue;
    }
    if ((now & kStatusClearBits) == 0) {
      cleared = true;
    } else if (now != status) {
      ORV_CHIP_LOGD("New STATUS interrupts fired (was:%x now:%x)", status, now);
      status = static_cast<uint8_t>(status | now);
    }
  }
  if (!cleared) {
    ORV_CHIP_LOGE("Failed to clear STATUS (status:%x)", now);
  }
  status_reg_ = status;
  if ((status & kStatusAls) != 0) {
    OnLightInterrupt(now_ns);
  }
  if ((status & kStatusCalib) != 0 && poffset_in_progress_) {
    OnCalibrationInterrupt(calibstat);
  }
  if ((status & kStatusProx) != 0) {
    OnProximityInterrupt(now_ns);
  }
  SendFusion();
}

void Device::PollTemperature(uint64_t now_ns) {
  if (poffset_in_progress_) {
    return;
  }
  // Write results are not checked: the restore writes run whatever happened before them.
  (void)bus().Write(kRegTemp, 1);
  (void)bus().Write(kRegTempSel, 0xD5);
  (void)bus().Write(kRegEnable, 0);
  (void)bus().Write(kRegEnable, kEnablePon);
  (void)bus().Write(kRegCalib, 2);
  (void)bus().Write(kRegBank, 0);
  uint8_t raw[2] = {};
  OrvErr err = bus().Read(kRegRam, raw, sizeof(raw));
  const uint8_t restore[2] = {0x20, 0x00};
  (void)bus().Write(kRegBank, restore, sizeof(restore));
  (void)bus().Write(kRegTempSel, 0xD4);
  (void)bus().Write(kRegEnable, 0);
  (void)bus().Write(kRegEnable, enable_);
  if (err != kOrvErrNone) {
    // Nothing measured: no sample.
    ORV_CHIP_LOGE("Failed to read temperature. (%d)", Err(err));
    return;
  }
  const double value = Le16(raw);
  const auto celsius = static_cast<float>((0.635 - (value * 1.5 / 1024.0 + 0.1)) * 500.0 + 25.0);
  Sample sample{};
  sample.timestamp_ns = now_ns;
  sample.accuracy = 0;
  sample.values[0] = celsius;
  if (TemperatureSensor* t = temp_.get()) {
    t->OnSample(sample);
  }
}

void Device::DumpCallback(void* ctx, char* buf, size_t size) {
  auto* device = static_cast<Device*>(ctx);
  if (device == nullptr || buf == nullptr || size == 0) {
    return;
  }
  // On the reader's thread: what changes while the device runs is written atomically or read under
  // its lock (the serials); the rest stays as the probe left it.
  OrvLightDumpWriter dump(buf, size);
  dump.Append("%s = %d\n", "anti_aliasing_mode", static_cast<int>(OrvStatLoad(device->anti_aliasing_)));
  dump.Append("%s = %d\n", "configured_sync_delay_nsec", static_cast<int>(OrvStatLoad(device->configured_sync_ns_)));
  if (device->panel_name_.text() != nullptr) {
    dump.Text("panel_name", device->panel_name_.text());
  }
  {
    OrvLockGuard lock(device->serial_mutex_);
    if (device->serial_.panel_serial() != nullptr) {
      dump.Text("panel_serial", device->serial_.panel_serial());
    }
    if (device->serial_.factory_serial() != nullptr) {
      dump.Text("fac_cal_panel_serial", device->serial_.factory_serial());
    }
  }
  dump.Append("%s = %d\n", "fac_cal_panel_type", OrvStatLoad(device->fac_panel_type_));
  dump.Append("%s = %d\n", "fac_cal_data_is_valid", static_cast<int>(OrvStatLoad(device->validity_)));
  dump.Append("%s = %ld\n", "als-start_time", static_cast<long>(OrvStatLoad(device->light_start_ns_)));
  dump.Float("lux_scale", OrvStatLoad(device->lux_scale_));
  const alsp_utils::BrightnessTable& t = device->table_;
  const int rows = static_cast<int>(t.row_count);
  auto column = [&](const char* name, const int32_t* values, int count) {
    dump.Append("%s[%d] =", name, count);
    for (int i = 0; i < count; i++) {
      dump.Append(" %d", values[i]);
    }
    dump.Append("\n");
  };
  column("dbv", t.itime_table_brightness, rows);
  column("itime", t.itime_table, rows);
  column("max_gain", t.max_gain_table, rows);
  dump.Append("%s = %d\n", "burst_delay_aod", device->burst_aod_);
  dump.Append("%s = %d\n", "burst_delay_30hz", device->burst_30_);
  dump.Append("%s = %d\n", "burst_delay_30hz_ns", device->burst_30_2_);
  dump.Append("%s = %d\n", "burst_delay_60hz_ns", device->burst_60_2_);
  dump.Append("%s = %d\n", "burst_delay_90hz", device->burst_90_);
  for (const BurstDelayByLumaTable* luma : {&device->luma_60_, &device->luma_120_}) {
    column("luma", luma->luma, static_cast<int>(luma->row_count));
    column("burst_delay", luma->burst_delay, static_cast<int>(luma->row_count));
  }
  dump.Float("hp_pdata0_scale", OrvStatLoad(device->params_[kHighPower].scale[0]));
  dump.Float("hp_pdata1_scale", OrvStatLoad(device->params_[kHighPower].scale[1]));
  dump.Float("pdata0_scale", OrvStatLoad(device->params_[kNormal].scale[0]));
  dump.Float("pdata1_scale", OrvStatLoad(device->params_[kNormal].scale[1]));
  dump.Float("vcsel_ma", OrvStatLoad(device->vcsel_ma_));
  dump.Float("hp_pdata0_offset", OrvStatLoad(device->hp_offset_[0]));
  dump.Float("hp_pdata1_offset", OrvStatLoad(device->hp_offset_[1]));
  dump.Float("min_lux_false_near", device->min_lux_false_near_);
  dump.Finish(kLogPrefix);
}

// ---- Ambient light ----

void Device::CancelAstepTimer() {
  refcount::reffed_ptr<OrvTimer> timer = std::move(astep_timer_);
  if (timer) {
    timer->Cancel();
  }
}

OrvErr Device::InitLight() {
  high_ir_ = false;
  OrvErr err = bus().Write(kRegAgcEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set AGC_ENABLE. (%d)", Err(err));
    return err;
  }
  const uint8_t aixt[6] = {0xFF, 0xFF, 0xFF, 0, 0, 0};
  err = bus().Write(kRegAixt, aixt, sizeof(aixt));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS thresholds. (%d)", Err(err));
    return err;
  }
  ailt_ = 0xFFFFFF;
  aiht_ = 0;
  err = UpdateAlsIntegrationTime();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t code = gain_override_ != 255 ? static_cast<uint8_t>(gain_override_ * 0x11) : 0x55;
  const uint8_t gains[3] = {code, code, code};
  err = bus().Write(kRegGains, gains, sizeof(gains));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS gain. (%d)", Err(err));
    return err;
  }
  std::memcpy(gains_, gains, sizeof(gains_));
  const uint8_t pers = static_cast<uint8_t>(pers_ & 0xF0);
  err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear APERS. (%d)", Err(err));
    return err;
  }
  pers_ = pers;
  ResetMovingAverage();
  light_running_ = true;
  (void)UpdateSyncDelay();  // logged
  return EnableLight(true);
}

float Device::GainRatio(uint8_t channel, uint8_t code) const {
  const uint8_t ref = new_gain_ratio_ != 0 ? 8 : 11;
  const uint8_t lowest = new_gain_ratio_ != 0 ? 6 : 8;
  if (code == ref) {
    return 1.0f;
  }
  if (code >= lowest && code <= kMaxCode) {
    return ratio_[channel][code - 6];
  }
  return ratio_[channel][lowest - 6] * std::ldexp(1.0f, static_cast<int>(lowest) - static_cast<int>(code));
}

void Device::OnLightInterrupt(uint64_t now_ns) {
  light_activity_ = true;
  if (skip_next_als_) {
    // The cycle measured across a sync-delay change.
    skip_next_als_ = false;
    return;
  }
  bool keep_als = false;
  bool saturated = false;
  bool gains_changed = false;
  RawAlsData raw{};
  uint8_t gains[3] = {};
  OrvErr err = bus().Read(kRegGains, gains, sizeof(gains));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ALS gain values. (%d)", Err(err));
  } else {
    if (std::memcmp(gains, gains_, sizeof(gains)) != 0) {
      ORV_CHIP_LOGD("Gain doesn't match, copy correct values to the shadow.");
      std::memcpy(gains_, gains, sizeof(gains_));
      gains_changed = true;
    }
    err = bus().Read(kRegAlsData, raw.bytes, sizeof(raw.bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", Err(err));
    }
  }
  if (err == kOrvErrNone) {
    const uint32_t s = GetSaturation();
    uint32_t value[6];
    bool sat[6];
    float count[6];
    for (size_t c = 0; c < 6; c++) {
      value[c] = std::min(raw.Channel(c), s);
      sat[c] = raw.Channel(c) >= s;
      count[c] = static_cast<float>(value[c]) / 4.0f;
    }
    const uint8_t code[4] = {static_cast<uint8_t>(gains_[0] & 0x0F), static_cast<uint8_t>(gains_[0] >> 4),
                             static_cast<uint8_t>(gains_[1] & 0x0F), static_cast<uint8_t>(gains_[1] >> 4)};
    float ratio[4];
    for (uint8_t c = 0; c < 4; c++) {
      ratio[c] = GainRatio(c, code[c]);
    }
    const double itime = itime_ns_ != 0 ? static_cast<double>(itime_ns_) : static_cast<double>(kDefaultItimeNs);
    double lux = 0;
    for (size_t c = 0; c < 4; c++) {
      lux += static_cast<double>(count[c]) * coef_[c] * ratio[c];
    }
    lux *= lux_scale_ * 1'000'000.0 / itime;
    lux = std::max(lux, 0.0);
    const bool clear_sat_at_0 = sat[0] && code[0] == 0;
    if (clear_sat_at_0) {
      lux = max_lux_;
    }
    if (lux_overwrite_ >= 0) {
      lux = lux_overwrite_;
    }
    last_lux_ = static_cast<float>(lux);
    const double n = new_gain_ratio_ != 0 ? ratio_[0][kMaxCode - 6] : 1.0;
    const double ir = (count[5] - 0.5 * count[0]) * (ratio[0] / n) * 1000.0 / itime;
    last_ir_ = static_cast<float>(ir);
    if (sat[0] && sat[5] && code[0] >= 6) {
      keep_als = true;
    } else {
      const bool high = ir >= high_ir_threshold_ || force_high_ir_ != 0;
      if (high != high_ir_) {
        high_ir_ = high;
        ORV_CHIP_LOGD("%s high-IR (lux=%f clear=%f wide=%f ir=%f).", high ? "Enter" : "Leave", lux, count[0], count[5],
                      ir);
        if (high && ppers() != 0) {
          SetPpers(0);
        }
      }
    }
    if (high_ir_) {
      hir_lux_ = static_cast<float>(lux);
      hir_clear_ = count[0];
      hir_wide_ = count[5];
    }
    const bool written = AutoGain(raw);
    gains_changed = gains_changed || written;
    saturated = sat[0] || sat[1] || sat[2] || sat[3];
    const bool valid = clear_sat_at_0 || (!saturated && !gains_changed && status_ != 4);
    Sample sample{};
    sample.timestamp_ns = now_ns;
    sample.accuracy = valid ? 4 : 2;
    float* v = sample.values;
    v[kLightLux] = static_cast<float>(lux);
    v[kLightClear] = count[0];
    v[kLightRed] = count[1];
    v[kLightGreen] = count[2];
    v[kLightBlue] = count[3];
    v[kLightLeakage] = leakage_;
    v[kLightWide] = count[5];
    v[kLightGainCodes] = static_cast<float>(code[0] * 1'000'000 + code[1] * 10'000 + code[2] * 100 + code[3]);
    v[kLightItimeNs] = static_cast<float>(itime_ns_);
    v[kLightSyncDebug] = debug_enable_ != 0 ? static_cast<float>(sync_reg_ * 1000u + vsync_freq_) : 0.0f;
    v[kLightSlowLux] = static_cast<float>(lux);
    v[kLightIr] = static_cast<float>(ir);
    v[kLightDisplayStatus] = status_;
    v[kLightDbv] = dbv_;
    v[kLightLuma] = luma_;
    const Sample raw_copy = sample;
    if (valid) {
      if (status_ != 0) {
        v[kLightLux] = std::max(v[kLightLux] - leakage_, 0.0f);
        FilterLuxSample(&sample);
      }
      if (AlspFusionInfoSensor* f = fusion_.get()) {
        f->OnAlsSample(sample, high_ir_);
      }
      if (als_clients_ != 0 && als_.get() != nullptr && Hands(kAmbientLight)) {
        als_.get()->OnSample(sample);
      }
      if (first_als_pending_) {
        ORV_CHIP_LOGD("First ALS sample (lux:%f), took:%lld ms", v[kLightLux],
                      static_cast<long long>((now_ns - std::min(now_ns, light_start_ns_)) / 1'000'000));
        first_als_pending_ = false;
      }
      last_sample_ = sample;
      last_sample_valid_ = true;
    }
    if (als_clients_ != 0 && raw_.get() != nullptr && Hands(kAmbientLightRaw)) {
      raw_.get()->OnSample(raw_copy);
    }
    light_reading_ = {
        .read = true, .read_ns = now_ns, .valid = valid, .handed = HandedNow(), .sample = sample, .raw = raw_copy};
    if (state_ == kNear00) {
      near00_lux_ = raw_copy.values[kLightLux];
      if (near00_lux_ > 1.0f) {
        SetPpers(0);
      }
    }
  }
  (void)UpdateLightSampling(saturated || gains_changed);  // logged
  if (apers() != 0 && err == kOrvErrNone) {
    (void)UpdateLightThresholds(std::min(raw.Channel(0), GetSaturation()));
  }
  if (rotation_mode_ != 0) {
    (void)DisableLight(true);  // logged
    (void)RotateSyncDelay();   // logged
  }
  LightCycleDone(keep_als);
}

bool Device::AutoGain(const RawAlsData& raw) {
  if (gain_override_ != 255) {
    return false;
  }
  const uint32_t s = GetSaturation();
  const uint8_t current[4] = {static_cast<uint8_t>(gains_[0] & 0x0F), static_cast<uint8_t>(gains_[0] >> 4),
                              static_cast<uint8_t>(gains_[1] & 0x0F), static_cast<uint8_t>(gains_[1] >> 4)};
  uint8_t code[4];
  for (uint8_t c = 0; c < 4; c++) {
    code[c] = GetIdealModGain(std::min(raw.Channel(c), s), current[c], c);
  }
  const uint8_t bytes[3] = {static_cast<uint8_t>(code[0] | code[1] << 4), static_cast<uint8_t>(code[2] | code[3] << 4),
                            static_cast<uint8_t>(5 | code[0] << 4)};
  if (std::memcmp(bytes, gains_, sizeof(bytes)) == 0) {
    return false;
  }
  (void)DisableLight(true);  // logged
  OrvErr err = bus().Write(kRegGains, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS gain values. (%d)", Err(err));
    return false;
  }
  std::memcpy(gains_, bytes, sizeof(gains_));
  return true;
}

uint8_t Device::GetIdealModGain(uint32_t count, uint8_t g, uint8_t channel) {
  const uint32_t s = GetSaturation();
  const uint8_t gp = std::min<uint8_t>(g, kMaxCode);
  int32_t m = max_gain_;
  if (boost_[0] >= 1) {
    m = std::min<int32_t>(boost_[0], boost_[1 + channel] + m);
  }
  uint8_t& counter = gain_increases_[channel];
  const int32_t keep = std::min<int32_t>(g, m != 0 ? std::min<int32_t>(m, 12) - 1 : 0);
  if (count > static_cast<uint32_t>(0.8 * s)) {
    counter = 0;
    const int32_t low = std::min<int32_t>(gp, m);
    return static_cast<uint8_t>(low <= 0 ? 0 : low - 1);
  }
  if (count < s / 4 && gp + 1 < m) {
    uint8_t candidate = gp;
    uint64_t c = count;
    while (c * 2 < s / 4 && candidate + 1 < m) {
      c *= 2;
      candidate++;
    }
    if (candidate > gp) {
      counter++;
      if (counter >= 5 || apers() != 0 || is_fac_cal_ != 0 || first_als_pending_) {
        counter = 0;
        return static_cast<uint8_t>(std::min(candidate + 1, 12) - 1);
      }
      return static_cast<uint8_t>(std::max(keep, 0));
    }
  }
  counter = 0;
  return static_cast<uint8_t>(std::max(keep, 0));
}

OrvErr Device::UpdateAlsIntegrationTime() {
  uint64_t t = 0;
  if (itime_override_us_ > 0) {
    t = static_cast<uint64_t>(itime_override_us_ * 1000.0);
    UpdateAlsMaxGain();
    return ApplyIntegrationTime(t);
  }
  if (disp_received_ && DisplayActive()) {
    const size_t row = table_.RowOf(dbv_);
    t = std::max<uint64_t>(static_cast<uint64_t>(std::max(table_.ItimeNs(row), 0)), kMinItimeNs);
    switch (astep_state_) {
      case 0:
        if (itime_ns_ != 0 && t > itime_ns_) {
          OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(kAstepDelayNs), OrvTimer::kOneShot, context()->worker(),
                                          &OnDelayedAstepChangeTimer, this, &astep_timer_, kOrvHeapMain);
          if (err != kOrvErrNone) {
            ORV_CHIP_LOGE("Failed to start delay astep timer. (%d)", Err(err));
            break;
          }
          astep_state_ = 1;
          pending_itime_ns_ = t;
          return kOrvErrNone;
        }
        break;
      case 1:
        if (t == pending_itime_ns_) {
          return kOrvErrNone;
        }
        if (t <= itime_ns_) {
          CancelAstepTimer();
          astep_state_ = 0;
          break;
        }
        if (OrvErr err = astep_timer_ ? astep_timer_->Restart(kAstepDelayNs) : kOrvErrNotAvailable;
            err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to restart delay astep timer. (%d)", Err(err));
          CancelAstepTimer();
          astep_state_ = 0;
          break;
        }
        pending_itime_ns_ = t;
        return kOrvErrNone;
      case 2:
        CancelAstepTimer();
        astep_state_ = 0;
        break;
      default:
        ORV_CHIP_LOGE("Wrong astep change state.");
        return kOrvErrNone;
    }
  } else {
    t = kDefaultItimeNs;
  }
  return ApplyIntegrationTime(t);
}

OrvErr Device::ApplyIntegrationTime(uint64_t t) {
  if (t == itime_ns_) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(kRegAtime, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set ATIME. (%d)", Err(err));
    return err;
  }
  const uint16_t astep = AstepFor(t);
  const uint8_t bytes[2] = {static_cast<uint8_t>(astep), static_cast<uint8_t>(astep >> 8)};
  err = bus().Write(kRegAstep, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS integration time. (%d)", Err(err));
    return err;
  }
  itime_ns_ = t;
  astep_ = astep;
  if (te2_alignment_ == 1) {
    sync_adjust_ns_ = static_cast<int64_t>(t) - static_cast<int64_t>(kMinItimeNs);
    (void)UpdateSyncDelay();  // logged
    ORV_CHIP_LOGD("[ALS]sync_delay_adjustment: %ld", static_cast<long>(sync_adjust_ns_));
  }
  UpdateAlsMaxGain();
  return kOrvErrNone;
}

void Device::OnDelayedAstepChangeTimer(void* ctx) { static_cast<Device*>(ctx)->OnDelayedAstepChangeTimer(); }

void Device::OnDelayedAstepChangeTimer() {
  if (astep_state_ != 1) {
    return;
  }
  astep_state_ = 2;
  (void)UpdateAlsIntegrationTime();  // logged
}

void Device::UpdateAlsMaxGain() {
  if (!DisplayActive()) {
    max_gain_ = 12;
    return;
  }
  const size_t row = table_.RowOf(dbv_);
  if (table_.Covers(row)) {
    max_gain_ = static_cast<uint8_t>(std::clamp(table_.max_gain_table[row], 0, 12));
  } else if (table_.row_count > 0) {
    max_gain_ = static_cast<uint8_t>(std::clamp(table_.max_gain_table[table_.row_count - 1], 0, 12));
  } else {
    // An empty table leaves no limit of its own.
    max_gain_ = 12;
  }
}

OrvErr Device::UpdateLightSampling(bool force_every_cycle) {
  const AmbientLightSensor* als = als_.get();
  const bool on_change = als != nullptr && als->reporting_mode() == kOrvSensorReportingModeOnChange;
  const uint8_t apers = rotation_mode_ == 0 && !force_every_cycle && status_ == 0 && on_change && prox_clients_ == 0 &&
                                !first_als_pending_
                            ? 1
                            : 0;
  if (apers == this->apers()) {
    return kOrvErrNone;
  }
  (void)DisableLight(true);  // logged
  const uint8_t pers = static_cast<uint8_t>((pers_ & 0xF0) | apers);
  OrvErr err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PERS. (%d)", Err(err));
  } else {
    pers_ = pers;
    ORV_CHIP_LOGD("[ALS]New APERS: %d", apers);
  }
  (void)EnableLight(true);  // logged
  return err;
}

bool Device::UpdateLightThresholds(uint32_t c) {
  if (ailt_ <= c && c <= aiht_) {
    return false;
  }
  uint32_t low = 0;
  uint32_t high = 5;
  if (c != 0) {
    const double d = std::max(0.05 * c, 5.0);
    low = d < c ? static_cast<uint32_t>(c - d) : 1;
    high = static_cast<uint32_t>(std::min(c + d, static_cast<double>(GetSaturation())));
  }
  if (low == ailt_ && high == aiht_) {
    return false;
  }
  (void)DisableLight(true);  // logged
  const uint8_t bytes[6] = {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8),
                            static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(high),
                            static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high >> 16)};
  OrvErr err = bus().Write(kRegAixt, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS thresholds (%d)!", Err(err));
    return false;
  }
  ailt_ = low;
  aiht_ = high;
  return true;
}

void Device::FilterLuxSample(Sample* sample) {
  float fast = 0;
  float slow = 0;
  lux_filter_.Filter(sample->values[kLightLux], status_ == 2, &fast, &slow);
  sample->values[kLightLux] = fast;
  sample->values[kLightSlowLux] = slow;
}

void Device::SendLastAlsSample() {
  if (!last_sample_valid_) {
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  const auto age = static_cast<long long>((now - std::min(now, last_sample_.timestamp_ns)) / 1'000'000);
  if (static_cast<uint64_t>(age) <= max_sample_age_ms_) {
    ORV_CHIP_LOGD("Send last known sample, age:%lldms lux:%f", age, last_sample_.values[kLightLux]);
    if (AmbientLightSensor* als = als_.get()) {
      als->OnSample(last_sample_);
    }
  } else {
    ORV_CHIP_LOGD("Last sample too old to send, age:%lldms", age);
  }
}

// ---- Proximity ----

float Device::Offset(uint8_t diode) const {
  if (mode_ == baseline_mode_) {
    return 0;
  }
  return mode_ == kHighPower ? hp_offset_[diode] : -hp_offset_[diode];
}

uint16_t Device::ThresholdToRegVal(float threshold, uint8_t diode) {
  bool clamped = false;
  const uint16_t value = ThresholdValue(params_[baseline_mode_].baseline[diode], Offset(diode), threshold,
                                        params_[mode_].scale[diode], &clamped);
  if (clamped) {
    ORV_CHIP_LOGE("Threshold %f of diode %d is out of range at scale %f, using %u.", threshold, diode,
                  params_[mode_].scale[diode], value);
  }
  return value;
}

void Device::GetProximityThresholds(ProxThresholds* thr) {
  thr->v[0] = ThresholdToRegVal(pd_far_[0], 0);
  thr->v[1] = ThresholdToRegVal(pd_near_[0], 0);
  thr->v[2] = ThresholdToRegVal(pd_far_[1], 1);
  thr->v[3] = ThresholdToRegVal(pd_near_[1], 1);
}

namespace {

constexpr const char* kThresholdFailures[6] = {
    "TMD3719: Failed to set PILT0. (%d)", "TMD3719: Failed to set PIHT0. (%d)", "TMD3719: Failed to set PILT1. (%d)",
    "TMD3719: Failed to set PIHT1. (%d)", "TMD3719: Failed to set PILTR. (%d)", "TMD3719: Failed to set PIHTR. (%d)",
};

}  // namespace

void Device::UpdateProximityThresholds(const ProxThresholds& thr) {
  (void)DisableProximity(true);  // logged
  const uint16_t values[6] = {thr.v[0], thr.v[1], thr.v[2], thr.v[3], 0, 0xFFFF};
  for (size_t i = 0; i < 6; i++) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(values[i]), static_cast<uint8_t>(values[i] >> 8)};
    OrvErr err = bus().Write(static_cast<uint8_t>(kRegPilt0 + 2 * i), bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_LOGE(kThresholdFailures[i], Err(err));
    }
  }
  thr_shadow_ = thr;
}

void Device::UpdateProximityThresholds() {
  ProxThresholds thr{};
  GetProximityThresholds(&thr);
  (void)SetProximityState(state_, thr);
}

OrvErr Device::InitProximity() {
  state_ = kUnknown;
  prev_state_ = kUnknown;
  ProxThresholds thr{};
  GetProximityThresholds(&thr);
  const uint16_t values[6] = {thr.v[0], thr.v[1], thr.v[2], thr.v[3], 0, 0xFFFF};
  for (size_t i = 0; i < 6; i++) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(values[i]), static_cast<uint8_t>(values[i] >> 8)};
    OrvErr err = bus().Write(static_cast<uint8_t>(kRegPilt0 + 2 * i), bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_LOGE(kThresholdFailures[i], Err(err));
      return err;
    }
  }
  thr_shadow_ = thr;
  const ProxParams& p = params_[mode_];
  OrvErr err = bus().Write(kRegPtime, p.skip_count);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PTIME. (%d)", Err(err));
    return err;
  }
  ptime_ = p.skip_count;
  uint8_t five[5];
  five[0] = static_cast<uint8_t>((pcfg1_ & 0xF8) | FilterBits(p.filter_len));
  VcselMaToPcfg23(vcsel_ma_, &five[1]);
  five[3] = static_cast<uint8_t>(PgainFromFactor(p.gain[0]) | PgainFromFactor(p.gain[1]) << 2);
  five[4] = static_cast<uint8_t>(pulse_count_ != 0 ? std::min<uint16_t>(pulse_count_, 256) - 1 : 0);
  err = bus().Write(kRegPcfg1, five, sizeof(five));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set multiple proximity parameters. (%d)", Err(err));
    return err;
  }
  pcfg1_ = five[0];
  const uint8_t pcfg7 = static_cast<uint8_t>((pcfg7_ & 0xF8) | PpulseUsToLen(p.pulse_len_us));
  err = bus().Write(kRegPcfg7, pcfg7);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set proximity pulse length. (%d)", Err(err));
    return err;
  }
  pcfg7_ = pcfg7;
  const uint8_t pers = static_cast<uint8_t>(pers_ & 0x0F);
  err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear PPERS. (%d)", Err(err));
    return err;
  }
  pers_ = pers;
  return EnableProximity(true);
}

void Device::ReportProx(const Sample& sample) {
  prox_reading_ = {
      .read = true, .read_ns = sample.timestamp_ns, .valid = true, .handed = HandedNow(), .sample = sample};
  if (ProximitySensor* p = prox_.get(); p != nullptr && Hands(kProximity)) {
    p->OnSample(sample);
  }
  if (AlspFusionInfoSensor* f = fusion_.get()) {
    f->OnProxSample(sample);
  }
}

bool Device::ProxClientContinuous() const { return ProxShouldRunInContinuousMode(); }

void Device::OnProximityInterrupt(uint64_t now_ns) {
  prox_activity_ = true;
  Sample sample{};
  sample.timestamp_ns = now_ns;
  sample.accuracy = 4;
  float* v = sample.values;
  v[kProxMode] = mode_;
  if (debug_enable_ != 0) {
    v[kProxRaw0] = -1.0f;
    v[kProxRaw1] = -1.0f;
    for (size_t i = 0; i < 4; i++) {
      v[kProxThreshold0 + i] = thr_shadow_.v[i];
    }
    v[kProxBurstDelay] = burst_shadow_;
    v[kProxPpers] = ppers();
    v[kProxLastLux] = last_lux_;
  }
  if (burst_update_pending_) {
    (void)DisableProximity(true);  // logged
    (void)UpdateBurstDelay();      // logged
    burst_update_pending_ = false;
  }
  if (high_ir_ && is_fac_cal_ == 0) {
    // The reading cannot be trusted: far, unreliable.
    if (IsNear(state_)) {
      prev_state_ = state_;
      ProxThresholds thr{};
      GetProximityThresholds(&thr);
      state_ = SetProximityState(kFar00, thr);
    }
    sample.accuracy = 1;
    v[kProxDistance] = 5.0f;
    v[kProxBaseline0] = params_[baseline_mode_].baseline[0];
    v[kProxBaseline1] = params_[baseline_mode_].baseline[1];
    ReportProx(sample);
    if (cal_active_) {
      StopBaselineCalibration();
    }
    ProxCycleDone();
    return;
  }
  uint8_t bytes[5] = {};
  OrvErr err = bus().Read(kRegProxData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read proximity data. (%d)", Err(err));
    ProxCycleDone();
    return;
  }
  const RawProxData raw{Le16(&bytes[1]), Le16(&bytes[3])};
  if ((status_reg_ & (kStatusAls | kStatusProx)) == (kStatusAls | kStatusProx) && raw.pdata0 == 0 && raw.pdata1 == 0) {
    ORV_CHIP_LOGW("Both PDATA0 and PDATA1 are 0, skip this data.");
    ProxCycleDone();
    return;
  }
  raw_pdata_[0] = raw.pdata0;
  raw_pdata_[1] = raw.pdata1;
  if (debug_enable_ != 0) {
    v[kProxRaw0] = raw.pdata0;
    v[kProxRaw1] = raw.pdata1;
  }
  const bool limits_exceeded = last_lux_ >= max_lux_baselining_ && last_ir_ >= max_ir_baselining_;
  if (cal_active_ && last_cal_ns_ != 0 && is_fac_cal_ == 0 && (last_lux_ < 10.0f || high_ir_ || limits_exceeded)) {
    ORV_CHIP_LOGW("Device appears to be covered or in high-IR, cancel baseline calibration.");
    StopBaselineCalibration();
  }
  (void)CalibrateBaseline(raw);
  const uint16_t pdata[2] = {raw.pdata0, raw.pdata1};
  const ProxMode m = mode_;
  const uint8_t b = baseline_mode_;
  float corrected[2] = {};
  for (uint8_t d = 0; d < 2; d++) {
    const float base = auto_baseline_ != 0 ? params_[b].baseline[d] : params_[m].baseline[d];
    float c = params_[m].scale[d] * pdata[d] - base;
    if (auto_baseline_ != 0 && m != b) {
      c += m == kHighPower ? -hp_offset_[d] : hp_offset_[d];
    }
    float reported = c;
    v[kProxBaseline0 + d] = base;
    if (c >= 0) {
      neg_count_[d] = 0;
      if (!cal_active_ && !ProxShouldRunInContinuousMode() && status_ == 0) {
        SetPpers(1);
      }
    } else if (auto_baseline_ == 0 || cal_active_) {
      if (auto_baseline_ != 0) {
        reported = 0;
      }
    } else if (neg_count_[d] >= 8) {
      const Stats s = StatsOf(neg_buf_[d], 8);
      const float old = params_[b].baseline[d];
      float nw = old + s.mean;
      const float bound = params_[m].factory_baseline[d] * lowest_ratio_;
      if (nw < bound) {
        ORV_CHIP_LOGD("New baseline[%zu] is %f, restore to the lower bound %f", static_cast<size_t>(d), nw, bound);
        nw = bound;
      }
      params_[b].baseline[d] = nw;
      c -= nw - old;
      ORV_CHIP_LOGD("[PROX]Adjusted baseline[%zu]: %f, Lux: %f, IR: %f", static_cast<size_t>(d), nw, last_lux_,
                    last_ir_);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f, std_dev: %f, var: %f", s.max, s.min, s.std_dev, s.var);
      reported = std::max(c, 0.0f);
      if (!cal_active_ && !ProxShouldRunInContinuousMode() && status_ == 0) {
        SetPpers(1);
      }
      neg_count_[d] = 0;
      ReportPavoProxEvent(1, raw.pdata0, raw.pdata1, params_[b].baseline[0], params_[b].baseline[1]);
    } else {
      reported = 0;
      if (!high_ir_ && !limits_exceeded) {
        neg_buf_[d][neg_count_[d]++] = c;
        SetPpers(0);
      }
    }
    corrected[d] = c;
    v[kProxPdata0 + d] = reported;
  }
  const ProxState next = GetNextProximityState(raw, corrected[0]);
  if (dist_overwrite_ >= 0) {
    v[kProxDistance] = dist_overwrite_;
  } else if (IsNear(next)) {
    if (!first_near_skipped_ && ppers() == 0 && is_fac_cal_ == 0) {
      ORV_CHIP_LOGD("Skip the first near sample. Lux=%f, IR=%f", last_lux_, last_ir_);
      first_near_skipped_ = true;
      ProxThresholds thr{};
      GetProximityThresholds(&thr);
      (void)SetProximityState(state_, thr);
      ProxCycleDone();
      return;
    }
    if (state_ == kNear00 && ppers() == 1) {
      ORV_CHIP_LOGD("Near00 PDATA0/1: %f/%f", corrected[0], corrected[1]);
    }
    v[kProxDistance] = 0.0f;
  } else {
    first_near_skipped_ = false;
    v[kProxDistance] = 5.0f;
  }
  if (next == kFar00) {
    near_at_high_lux_ = false;
  } else if (next == kUnknown) {
    sample.accuracy = 1;
    near_at_high_lux_ = false;
  } else if (IsNear(next) && last_lux_ >= min_lux_false_near_ && !near_at_high_lux_) {
    near_at_high_lux_ = true;
    ORV_CHIP_LOGI("Report Near at Lux:%f, IR:%f, trigger baseline calibration.", last_lux_, last_ir_);
    last_cal_ns_ = now_ns > kRecalibrateAfterNs ? now_ns - kRecalibrateAfterNs : 1;
  }
  ReportProx(sample);
  const ProxState before = state_;
  prev_state_ = state_;
  state_ = next;
  if (flip_armed_ && before != next && (before == kFar00) != (next == kFar00)) {
    flips_++;
  }
  ProxCycleDone();
}

Device::ProxState Device::GetNextProximityState(const RawProxData& raw, float c0) {
  ProxThresholds t{};
  GetProximityThresholds(&t);
  const uint16_t far0 = t.v[0], near0 = t.v[1], far1 = t.v[2], near1 = t.v[3];
  const uint16_t p0 = raw.pdata0, p1 = raw.pdata1;
  ProxState next = state_;
  switch (state_) {
    case kUnknown:
    case kFar00:
    case kNear00:
      if (state_ == kUnknown && last_cal_ns_ == 0) {
        return state_;
      }
      if (p0 >= near0 && p1 >= near1) {
        next = kNear11;
      } else if (p0 >= near0) {
        next = kNear10;
      } else if (state_ != kNear00 && p1 >= near1) {
        next = kNear01;
      } else if (state_ == kUnknown) {
        next = kFar00;
      } else if (state_ == kFar00) {
        return state_;
      } else if (p1 >= near1) {
        next = kNear01;
      } else if (near00_lux_ > 1.0f || static_cast<float>(near00_far_) > c0) {
        ORV_CHIP_LOGD("LUX(Near00->Far00): %f", near00_lux_);
        near00_lux_ = 0;
        next = kFar00;
      } else {
        return state_;
      }
      break;
    case kNear01:
      if (p0 >= near0 && p1 <= far1) {
        next = kNear10;
      } else if (p0 >= near0) {
        next = kNear11;
      } else if (p1 <= far1) {
        next = kFar00;
      } else {
        return state_;
      }
      break;
    case kNear10:
    case kNear11: {
      const bool p1_far = state_ == kNear10 ? p1 >= near1 : p1 > far1;
      if (p0 <= far0 && p1_far) {
        next = kNear01;
      } else if (p0 <= far0) {
        next = p0 >= near00_far_ ? kNear00 : kFar00;
      } else if (state_ == kNear10 && p1 >= near1) {
        next = kNear11;
      } else if (state_ == kNear11 && p1 <= far1) {
        next = kNear10;
      } else {
        return state_;
      }
      break;
    }
    default:
      ORV_CHIP_LOGW("Prox state is incorrect.");
      return state_;
  }
  return SetProximityState(next, t);
}

Device::ProxState Device::SetProximityState(ProxState next, const ProxThresholds& t) {
  if (next > kNear11) {
    ORV_CHIP_LOGW("Prox state is incorrect.");
    return next;
  }
  LogProxStateChange(next);
  if (next == kUnknown) {
    return next;
  }
  ProxThresholds thr = t;
  const uint16_t far0 = t.v[0], near0 = t.v[1], far1 = t.v[2], near1 = t.v[3];
  switch (next) {
    case kFar00:
      thr = {{0, 0xFFFF, 0, near1}};
      break;
    case kNear00:
      if (state_ != kNear00) {
        (void)UpdateLightSampling(true);  // logged
        const uint16_t x = ThresholdToRegVal(near00_far_, 0);
        thr = {{x, x, far1, near1}};
      }
      break;
    case kNear01:
      thr = {{0, near0, far1, 0xFFFF}};
      break;
    case kNear10:
      thr = {{far0, 0xFFFF, 0, near1}};
      break;
    case kNear11:
      thr = {{far0, 0xFFFF, far1, 0xFFFF}};
      break;
    default:
      break;
  }
  UpdateProximityThresholds(thr);
  return next;
}

void Device::LogProxStateChange(ProxState next) {
  if (next == state_) {
    return;
  }
  if (IsNear(state_) && IsNear(next)) {
    const size_t len = std::strlen(history_);
    if (len < 28) {
      std::snprintf(history_ + len, sizeof(history_) - len, "%d ", next - 2);
    } else if (len < sizeof(history_) - 1 && history_[len - 1] != '!') {
      history_[len] = '!';
      history_[len + 1] = '\0';
    }
    return;
  }
  if (history_[0] != '\0') {
    ORV_CHIP_LOGD("Near:%s", history_);
    history_[0] = '\0';
  }
  ORV_CHIP_LOGD("%s", StateName(next));
}

void Device::SetPpers(uint8_t value) {
  if (ppers() == value) {
    return;
  }
  (void)DisableProximity(true);  // logged
  const uint8_t pers = static_cast<uint8_t>((pers_ & 0x0F) | value << 4);
  OrvErr err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PPERS. (%d)", Err(err));
  } else {
    pers_ = pers;
    ORV_CHIP_LOGD("[PROX]New PPERS: %d", value);
  }
  if (prox_clients_ != 0) {
    (void)EnableProximity(true);  // logged
  }
}

bool Device::ProxShouldRunInContinuousMode() const {
  const ProximitySensor* p = prox_.get();
  const AlspFusionInfoSensor* f = fusion_.get();
  return (p != nullptr && p->reporting_mode() == kOrvSensorReportingModeContinuous) ||
         (f != nullptr && f->reporting_mode() == kOrvSensorReportingModeContinuous);
}

OrvErr Device::UpdateProximitySampling() {
  const uint8_t target = cal_active_ || ProxShouldRunInContinuousMode() ? 0 : (status_ == 0 ? 1 : 0);
  if (target == ppers()) {
    return kOrvErrNone;
  }
  (void)DisableProximity(true);  // logged
  const uint8_t pers = static_cast<uint8_t>((pers_ & 0x0F) | target << 4);
  OrvErr err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PPERS. (%d)", Err(err));
  } else {
    pers_ = pers;
    ORV_CHIP_LOGD("[PROX]New PPERS: %d", target);
  }
  (void)EnableProximity(true);  // logged
  return err;
}

OrvErr Device::SetProxMode(ProxMode m) {
  if (m == mode_) {
    return kOrvErrNone;
  }
  const ProxParams& p = params_[m];
  OrvErr err = bus().Write(kRegPtime, p.skip_count);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PTIME. (%d)", Err(err));
    return err;
  }
  ptime_ = p.skip_count;
  const uint8_t pcfg1 = static_cast<uint8_t>((pcfg1_ & 0xF8) | FilterBits(p.filter_len));
  err = bus().Write(kRegPcfg1, pcfg1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PROX_FILTER. (%d)", Err(err));
    return err;
  }
  pcfg1_ = pcfg1;
  const uint8_t pcfg7 = static_cast<uint8_t>((pcfg7_ & 0xF8) | PpulseUsToLen(p.pulse_len_us));
  err = bus().Write(kRegPcfg7, pcfg7);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set proximity pulse length. (%d)", Err(err));
    return err;
  }
  pcfg7_ = pcfg7;
  mode_ = m;
  return kOrvErrNone;
}

OrvErr Device::WriteProxGains() {
  const ProxParams& p = params_[mode_];
  const uint8_t pgain = static_cast<uint8_t>(PgainFromFactor(p.gain[0]) | PgainFromFactor(p.gain[1]) << 2);
  return bus().Write(kRegPgain, pgain);
}

OrvErr Device::UpdateProxModeByDisplayMode() {
  if (status_ == 0 && !cal_active_ && !ProxShouldRunInContinuousMode()) {
    SetPpers(1);
  } else {
    SetPpers(0);
  }
  if (high_power_only_ != 0) {
    return kOrvErrNone;
  }
  if (cal_active_ && mode_ == kNormal) {
    return kOrvErrNone;
  }
  const ProxMode target = DisplayActive() ? kNormal : kHighPower;
  if (target == mode_) {
    return kOrvErrNone;
  }
  if (mode_ == kHighPower && cal_active_ && cal_count_ > 0) {
    if (cal_index_ == 0) {
      QuickBaseline();
    }
    cal_active_ = false;
    cal_count_ = 0;
    cal_index_ = 0;
  }
  OrvErr err = SetProxMode(target);
  if (err != kOrvErrNone) {
    return err;
  }
  UpdateProximityThresholds();
  err = WriteProxGains();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PGAIN. (%d)", Err(err));
  }
  return err;
}

void Device::ReportPavoProxEvent(uint32_t reason, float pdata0, float pdata1, float baseline0, float baseline1) {
  if (reason == 1) {
    flip_armed_ = true;
  }
  OrvPavoServer::OrvPavoProxEvent e{};
  uint8_t two[2] = {};
  OrvErr err = bus().Read(kRegPxavg, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to read PXAVG values. (%d)", Err(err));
  }
  e.pxavg = err == kOrvErrNone ? Le16(two) : 65535;
  err = bus().Read(kRegPbsln, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to read PBSLN values. (%d)", Err(err));
  }
  e.pbsln = err == kOrvErrNone ? Le16(two) : 65535;
  const float pd[2] = {pdata0, pdata1};
  const float base[2] = {baseline0, baseline1};
  float corrected[2];
  for (uint8_t d = 0; d < 2; d++) {
    corrected[d] = params_[mode_].scale[d] * pd[d] - base[d];
    if (mode_ != baseline_mode_) {
      corrected[d] += mode_ == kHighPower ? -hp_offset_[d] : hp_offset_[d];
    }
  }
  e.event_reason = reason;
  e.display_state = status_ + 1u;
  e.prev_display_state = prev_status_ + 1u;
  e.refresh_rate = refresh_rate_;
  e.brightness = dbv_;
  e.prox_state = prox_clients_ == 0 ? 1 : cal_active_ ? 2 : MapProxStateToPavo(state_);
  e.prev_prox_state = MapProxStateToPavo(prev_state_);
  e.prox_power_mode = mode_ + 1u;
  e.pdata0 = corrected[0];
  e.pdata1 = corrected[1];
  e.baseline0 = baseline0;
  e.baseline1 = baseline1;
  e.lux = last_lux_;
  e.ir = last_ir_;
  e.spare = 0;
  // Taken under the platform's critical-section mutex, called after it is released.
  refcount::reffed_ptr<OrvPavoServer> server = OrvPavoServerMgr::GetPavoServer();
  if (server) {
    server->ReportPavoProxEvent(e);
  }
}

uint32_t Device::MapProxStateToPavo(ProxState state) {
  switch (state) {
    case kFar00:
      return 3;
    case kNear00:
      return 7;
    case kNear01:
      return 4;
    case kNear10:
      return 5;
    case kNear11:
      return 6;
    default:
      return 0;
  }
}

void Device::GeneratePavoEventForDisplayStateChange() {
  auto lit = [](uint8_t s) { return s == 1 || s == 3; };
  if (prox_clients_ == 0 || prev_status_ == status_ || (!lit(prev_status_) && !lit(status_))) {
    return;
  }
  uint8_t bytes[5] = {};
  OrvErr err = bus().Read(kRegProxData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot read PDATA for display state Pavo event (err:%d)", Err(err));
    return;
  }
  ReportPavoProxEvent(7, Le16(&bytes[1]), Le16(&bytes[3]), params_[baseline_mode_].baseline[0],
                      params_[baseline_mode_].baseline[1]);
}

void Device::CheckForProxFlipping() {
  if (flip_armed_ && flips_ >= flip_threshold_) {
    ReportPavoProxEvent(3, -1.0f, -1.0f, params_[mode_].baseline[0], params_[mode_].baseline[1]);
    flip_armed_ = false;
  }
  flips_ = 0;
}

// ---- Baselines ----

bool Device::IsLightEnvValidForBaselining() const {
  return !high_ir_ && (last_lux_ < max_lux_baselining_ || last_ir_ < max_ir_baselining_);
}

void Device::EnableBaselineCalibration() {
  if (auto_baseline_ != 0) {
    cal_active_ = true;
    SetPpers(0);
  }
}

void Device::DecideBaselineCalibration(uint64_t now_ns) {
  const bool old_enough = last_cal_ns_ == 0 || now_ns - std::min(now_ns, last_cal_ns_) >= kRecalibrateAfterNs;
  if (old_enough && IsLightEnvValidForBaselining() && !high_ir_) {
    EnableBaselineCalibration();
    return;
  }
  ORV_CHIP_LOGD("Skip baseline calibration (since-last:%luns)",
                static_cast<unsigned long>(now_ns - std::min(now_ns, last_cal_ns_)));
  ORV_CHIP_LOGD("lux=%f clear=%f wide=%f ir=%f", hir_lux_, hir_clear_, hir_wide_, last_ir_);
}

bool Device::TooLow(float new_baseline) const {
  float ref = params_[baseline_mode_].baseline[0];
  if (mode_ != baseline_mode_) {
    ref += mode_ == kHighPower ? hp_offset_[0] : -hp_offset_[0];
  }
  return ref > 0 && (ref - new_baseline) / ref >= 0.2f;
}

void Device::StopBaselineCalibration() {
  cal_active_ = false;
  cal_count_ = 0;
  cal_index_ = 0;
  if (!DisplayActive() && mode_ == kNormal && !forced_mode_) {
    OrvHighPowerMemoryVote vote(this);
    OrvErr err = UpdateProxModeByDisplayMode();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
    }
  }
}

bool Device::CalibrateBaseline(const RawProxData& raw) {
  if (!cal_active_) {
    return false;
  }
  if (cal_count_ >= cal_per_cycle_ || cal_index_ >= cal_cycles_ || cal_per_cycle_ > 30) {
    ORV_CHIP_LOGW("Incorrect PDATA count or calculation cycle index.");
    cal_count_ = 0;
    cal_index_ = 0;
    return false;
  }
  cal_buf_[0][cal_count_] = raw.pdata0;
  cal_buf_[1][cal_count_] = raw.pdata1;
  cal_count_++;
  if (cal_count_ < cal_per_cycle_) {
    return false;
  }
  const ProxMode m = mode_;
  const bool before = last_cal_ns_ != 0;
  for (uint8_t d = 0; d < 2; d++) {
    const Stats s = StatsOf(cal_buf_[d], cal_count_);
    const float scale = params_[m].scale[d];
    float& baseline = params_[m].baseline[d];
    if (cal_index_ == 0) {
      const float nw = s.mean * scale;
      if (nw > baseline_cap_ && is_fac_cal_ == 0) {
        ORV_CHIP_LOGD("New baseline(%f) is too high, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      if (d == 0 && before && is_fac_cal_ == 0 && TooLow(nw)) {
        ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      baseline = nw;
      if (d == 0) {
        baseline_mode_ = m;
        if (last_cal_ns_ == 0) {
          last_cal_ns_ = 1;
        }
      }
      ORV_CHIP_LOGD("[PROX]Initial(full) baseline[%zu]: %f", static_cast<size_t>(d), nw);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f", s.max, s.min);
      ORV_CHIP_LOGD("[PROX]std_dev: %f, var: %f, scale: %f", s.std_dev, s.var, scale);
    } else {
      const float value = s.mean * scale;
      if (s.std_dev > 15.0f || value - baseline > 15.0f) {
        StopBaselineCalibration();
        return false;
      }
      const float nw = (value + baseline * cal_index_) / static_cast<float>(cal_index_ + 1);
      if (d == 0 && before && TooLow(nw)) {
        ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      baseline = nw;
      if (d == 0) {
        baseline_mode_ = m;
        if (cal_index_ >= 2) {
          last_cal_ns_ = std::max<uint64_t>(OrvGetCurrentTimeNs(), 2);
        }
      }
      ORV_CHIP_LOGD("[PROX]Updated baseline[%zu]: %f", static_cast<size_t>(d), nw);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f", s.max, s.min);
      ORV_CHIP_LOGD("[PROX]std_dev: %f, var: %f, scale: %f", s.std_dev, s.var, scale);
    }
  }
  UpdateProximityThresholds();
  ReportPavoProxEvent(1, raw.pdata0, raw.pdata1, params_[m].baseline[0], params_[m].baseline[1]);
  cal_count_ = 0;
  cal_index_++;
  if (cal_index_ >= cal_cycles_) {
    StopBaselineCalibration();
  }
  return true;
}

void Device::QuickBaseline() {
  const bool before = last_cal_ns_ != 0;
  float nw[2] = {};
  for (uint8_t d = 0; d < 2; d++) {
    const Stats s = StatsOf(cal_buf_[d], cal_count_);
    const float scale = params_[kHighPower].scale[d];
    nw[d] = s.mean * scale;
    if (nw[d] > baseline_cap_) {
      ORV_CHIP_LOGD("New baseline(%f) is too high, discard it.", nw[d]);
      return;
    }
    if (d == 0 && before && TooLow(nw[d])) {
      ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw[d]);
      return;
    }
    params_[kHighPower].baseline[d] = nw[d];
    if (d == 0) {
      baseline_mode_ = kHighPower;
    }
    ORV_CHIP_LOGD("[PROX]Initial(quick) baseline[%zu]: %f", static_cast<size_t>(d), nw[d]);
    ORV_CHIP_LOGD("[PROX]max: %f, min: %f, scale: %f", s.max, s.min, scale);
  }
  ReportPavoProxEvent(1, cal_buf_[0][cal_count_ - 1], cal_buf_[1][cal_count_ - 1], nw[0], nw[1]);
}

// ---- Front end ----

OrvErr Device::CalibratePoffset() {
  refcount::reffed_ptr<OrvTimer> pending = std::move(poffset_timer_);
  if (pending) {
    pending->Cancel();
  }
  const uint8_t enable = enable_;
  OrvErr err = bus().Write(kRegEnable, 0);
  const char* failure = "TMD3719: Failed to disable sensors for POFFSET calibration. (%d)";
  if (err == kOrvErrNone) {
    err = bus().Write(kRegEnable, kEnablePon);
    failure = "TMD3719: Failed to assert PON for POFFSET calibration. (%d)";
  }
  if (err == kOrvErrNone) {
    err = bus().Write(kRegCalib, 1);
    failure = "TMD3719: Failed to start POFFSET calibration. (%d)";
  }
  if (err == kOrvErrNone) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kPoffsetTimeoutNs), OrvTimer::kOneShot, context()->worker(),
                             &OnPoffsetTimeout, this, &poffset_timer_, kOrvHeapMain);
    failure = "TMD3719: Failed to start POFFSET timer. (%d)";
  }
  if (err != kOrvErrNone) {
    ORV_LOGE(failure, Err(err));
    refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
    if (timer) {
      timer->Cancel();
    }
    (void)bus().Write(kRegCalib, 0);  // the engines come back either way
    (void)WriteEnable(enable);
    return err;
  }
  enable_ = kEnablePon;
  poffset_in_progress_ = true;
  return kOrvErrNone;
}

void Device::OnPoffsetTimeout(void* ctx) { static_cast<Device*>(ctx)->OnPoffsetTimeout(); }

void Device::OnPoffsetTimeout() {
  if (!poffset_in_progress_) {
    return;
  }
  uint8_t calibstat = 0;
  OrvErr err = bus().Read(kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
  }
  if ((calibstat & 0x01) == 0) {
    ORV_CHIP_LOGW("POFFSET calibration timed out.");
  }
  OnPoffsetCalibrated();
}

void Device::OnCalibrationInterrupt(RegVal1 calibstat) {
  if (poffset_in_progress_ && (calibstat & 0x01) != 0) {
    OnPoffsetCalibrated();
  }
}

void Device::OnPoffsetCalibrated() {
  poffset_in_progress_ = false;
  refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
  if (timer) {
    timer->Cancel();
  }
  OrvErr err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB. (%d)", Err(err));
  }
  uint8_t two[2] = {};
  err = bus().Read(kRegPoffset0, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET0. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGD("POFFSET0 = %#06x", Le16(two));
  }
  err = bus().Read(kRegPoffset1, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET1. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGD("POFFSET1 = %#06x", Le16(two));
  }
  if (LightClients() || (prox_clients_ != 0 && is_fac_cal_ == 0)) {
    (void)EnableLight(true);  // logged
  }
  if (prox_clients_ != 0) {
    (void)EnableProximity(true);  // logged
  }
}

OrvErr Device::ClearPoffset() {
  (void)DisableProximity(true);  // logged
  const uint8_t zero[2] = {};
  (void)bus().Write(kRegPoffset0, zero, sizeof(zero));  // not checked
  (void)bus().Write(kRegPoffset1, zero, sizeof(zero));  // not checked
  return prox_clients_ != 0 ? EnableProximity(true) : kOrvErrNone;
}

OrvErr Device::SetHxtalk() {
  const uint8_t on = hxtalk_ != 0 ? 1 : 0;
  OrvErr err = bus().Write(kRegCfg3, static_cast<uint8_t>(0x0F | on << 5));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set high-crosstalk mode 1. (%d)", Err(err));
    return err;
  }
  const uint8_t pcfg1 = static_cast<uint8_t>((pcfg1_ & 0x7F) | on << 7);
  err = bus().Write(kRegPcfg1, pcfg1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set high-crosstalk mode 2. (%d)", Err(err));
    return err;
  }
  pcfg1_ = pcfg1;
  return kOrvErrNone;
}

// ---- Health ----

void Device::OnWatchdogTimer(void* ctx) { static_cast<Device*>(ctx)->OnWatchdogTimer(); }

void Device::OnWatchdogTimer() {
  bool light_stuck = false;
  bool prox_stuck = false;
  if ((enable_ & kEnableAls) != 0 && !light_activity_ && apers() == 0) {
    light_stuck = true;
    OrvStatAdd(stat_.light_stuck, 1u);
  }
  if ((enable_ & kEnableProx) != 0) {
    if (!prox_activity_ && ppers() == 0) {
      prox_stuck = true;
      OrvStatAdd(stat_.prox_stuck, 1u);
    }
    CheckForProxFlipping();
  }
  const bool healthy = ChipHealthCheck();
  if (!light_stuck && !prox_stuck && healthy) {
    light_activity_ = false;
    prox_activity_ = false;
    return;
  }
  uint8_t status[8] = {};
  OrvErr err = bus().Read(kRegStatus, status, sizeof(status));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read STATUS registers (%d).", Err(err));
  }
  uint8_t enable = 0;
  err = bus().Read(kRegEnable, &enable, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ENABLE register (%d).", Err(err));
  }
  ORV_CHIP_LOGE("Watchdog[l:%d p:%d s:%d]: status:%x enable:%x/%x!", light_stuck ? 1 : 0, prox_stuck ? 1 : 0,
                healthy ? 0 : 1, status[0], enable, enable_);
  ORV_CHIP_LOGE("Watchdog:status2-8:%x/%x/%x/%x/%x/%x/%x!", status[1], status[2], status[3], status[4], status[5],
                status[6], status[7]);
  CyclePon();
  light_activity_ = false;
  prox_activity_ = false;
}

bool Device::CheckRecoverReg1(const char* name, uint8_t reg, RegVal1 expected, uint32_t* counter) {
  uint8_t value = 0;
  OrvErr err = bus().Read(reg, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read %s register (%d).", name, Err(err));
    return true;
  }
  if (value == expected) {
    return true;
  }
  ORV_CHIP_LOGE("HealthCheck-%s misconfigured (%x != %x)", name, value, expected);
  err = bus().Write(reg, expected);
  OrvStatAdd(*counter, 1u);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set %s register. (%d)", name, Err(err));
  }
  return false;
}

bool Device::ChipHealthCheck() {
  bool ok = true;
  uint8_t value = 0;
  OrvErr err = bus().Read(kRegVsyncCfg1, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read VSYNC_CFG1 register (%d).", Err(err));
  } else {
    const uint8_t expected = VsyncCfg1For(vsync_freq_);
    if ((value & 0x3F) != expected) {
      ORV_CHIP_LOGE("HealthCheck-VSYNC_FREQ misconfigured (%x != %x)", value, expected);
      err = bus().Write(kRegVsyncCfg1, static_cast<uint8_t>((value & 0xC0) | expected));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set VSYNC_CFG1 register. (%d)", Err(err));
      }
      OrvStatAdd(stat_.vsync_cfg1_check_failed, 1u);
      ok = false;
    }
  }
  uint8_t aixt[6] = {};
  err = bus().Read(kRegAixt, aixt, sizeof(aixt));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read AIXT values. (%d)", Err(err));
  } else {
    const uint32_t low = static_cast<uint32_t>(aixt[0] | aixt[1] << 8 | aixt[2] << 16);
    const uint32_t high = static_cast<uint32_t>(aixt[3] | aixt[4] << 8 | aixt[5] << 16);
    if (low != ailt_ || high != aiht_) {
      ORV_CHIP_LOGE("HealthCheck-AIXT misconfigured (%x/%x != %x/%x)", low, high, ailt_, aiht_);
      const uint8_t bytes[6] = {static_cast<uint8_t>(ailt_),       static_cast<uint8_t>(ailt_ >> 8),
                                static_cast<uint8_t>(ailt_ >> 16), static_cast<uint8_t>(aiht_),
                                static_cast<uint8_t>(aiht_ >> 8),  static_cast<uint8_t>(aiht_ >> 16)};
      err = bus().Write(kRegAixt, bytes, sizeof(bytes));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set AIXT registers. (%d)", Err(err));
      }
      OrvStatAdd(stat_.aixt_check_failed, 1u);
      ok = false;
    }
  }
  uint8_t astep[2] = {};
  err = bus().Read(kRegAstep, astep, sizeof(astep));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ASTEP values. (%d)", Err(err));
  } else if (Le16(astep) != astep_) {
    ORV_CHIP_LOGE("HealthCheck-ASTEP misconfigured (%x != %x)", Le16(astep), astep_);
    const uint8_t bytes[2] = {static_cast<uint8_t>(astep_), static_cast<uint8_t>(astep_ >> 8)};
    err = bus().Write(kRegAstep, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set ASTEP registers. (%d)", Err(err));
    }
    OrvStatAdd(stat_.astep_check_failed, 1u);
    ok = false;
  }
  err = bus().Read(kRegCfg3, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CFG3. (%d)", Err(err));
  } else {
    const uint8_t corrected = static_cast<uint8_t>((value & ~0x20) | (hxtalk_ != 0 ? 0x20 : 0));
    if (corrected != value) {
      ORV_CHIP_LOGE("HealthCheck-CFG3 misconfigured (%x != %x)", value, corrected);
      err = bus().Write(kRegCfg3, corrected);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set CFG3 register. (%d)", Err(err));
      }
      OrvStatAdd(stat_.cfg3_check_failed, 1u);
      ok = false;
    }
  }
  struct Reg1 {
    const char* name;
    uint8_t reg;
    uint8_t expected;
    uint32_t* counter;
  } const regs[] = {
      {"ATIME", kRegAtime, 0, &stat_.atime_check_failed},
      {"CFG8", kRegCfg8, cfg8_, &stat_.cfg8_check_failed},
      {"INTENAB", kRegIntEnab, intenab_, &stat_.intebab_check_failed},
      {"PERS", kRegPers, pers_, &stat_.pers_check_failed},
      {"PTIME", kRegPtime, ptime_, &stat_.ptime_check_failed},
      {"TRIGGER_MODE", kRegTriggerMode, trigger_mode_, &stat_.trigger_mode_check_failed},
      {"VSYNC_CFG2", kRegVsyncCfg2, burst_shadow_, &stat_.vsync_cfg2_check_failed},
      {"PCFG7", kRegPcfg7, pcfg7_, &stat_.pcfg7_check_failed},
      {"AGC_ENABLE", kRegAgcEnable, 0, &stat_.agc_enable_check_failed},
      {"MEAS_MODE0", kRegMeasMode0, meas_mode0_, &stat_.meas_mode0_check_failed},
      {"PCFG1", kRegPcfg1, pcfg1_, &stat_.pcfg1_check_failed},
  };
  for (const Reg1& r : regs) {
    ok = CheckRecoverReg1(r.name, r.reg, r.expected, r.counter) && ok;
  }
  return ok;
}

void Device::CyclePon() {
  if (poffset_in_progress_) {
    return;
  }
  (void)bus().Write(kRegEnable, static_cast<uint8_t>(enable_ & ~kEnablePon));  // not checked
  (void)bus().Write(kRegEnable, static_cast<uint8_t>(enable_ | kEnablePon));   // not checked
}

void Device::CyclePonIfNeeded() {
  uint8_t value = 0;
  if (bus().Read(kRegEnable, &value, 1) != kOrvErrNone || value != enable_) {
    CyclePon();
  }
}

// ---- Display ----

void Device::DispInfoEventHandler(void* ctx, const OrvDispInfoContent& content) {
  (void)static_cast<Device*>(ctx)->ProcessDisplayInfo(content);  // each failure is logged
}

OrvErr Device::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  if (content.display_id != display_id_) {
    return kOrvErrNone;
  }
  const auto status = static_cast<uint8_t>(content.status);
  const auto refresh = static_cast<uint8_t>(content.refresh_rate);
  const auto dbv = static_cast<uint16_t>(content.brightness);
  const uint8_t op = content.op_hz;
  bool update = status != status_ || refresh != refresh_rate_ || op != op_hz_;
  if (!update && table_.row_count != 0) {
    update = table_.RowOf(dbv_) != table_.RowOf(dbv);
  }
  if (status != status_ || dbv != dbv_ || op != op_hz_) {
    ORV_CHIP_LOGD("dbv:%d leakage:%f refresh_rate:%d status:%d op_hz:%d [%d]", dbv, content.leakage, refresh, status,
                  op, update ? 1 : 0);
  }
  if (status_ == 0 && status != 0) {
    ResetMovingAverage();
  }
  dbv_ = dbv;
  refresh_rate_ = refresh;
  if (status != status_) {
    prev_status_ = status_;
    status_ = status;
    GeneratePavoEventForDisplayStateChange();
  }
  leakage_ = content.leakage;
  luma_ = content.luma;
  if (op != op_hz_) {
    op_hz_ = op;
    const uint32_t delay = op == 60 ? sync_pair_.normal_speed_ns : sync_pair_.high_speed_ns;
    OrvStatStore(configured_sync_ns_, delay);
    current_sync_ns_ = delay;
    ORV_CHIP_LOGD("Apply %s mode ALS delay: %d", op == 60 ? "NS" : "HS", static_cast<int>(delay));
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
  }
  return update ? DisplayInfoUpdated() : kOrvErrNone;
}

OrvErr Device::DisplayInfoUpdated() {
  OrvHighPowerMemoryVote vote(this);
  disp_received_ = true;
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
  } else {
    enable_ = 0;
    err = UpdateVsyncFreq();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update VSYNC frequency. (%d)", Err(err));
    }
    if (err == kOrvErrNone) {
      err = UpdateAlsIntegrationTime();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
      }
    }
    if (err == kOrvErrNone) {
      err = UpdateBurstDelay();
    }
    if (err == kOrvErrNone && !forced_mode_) {
      err = UpdateProxModeByDisplayMode();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
      }
    }
    if (err == kOrvErrNone && status_ != 0 && pers_ != 0) {
      err = bus().Write(kRegPers, 0);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PERS. (%d)", Err(err));
      } else {
        pers_ = 0;
      }
    }
  }
  const bool interlaced = status_ != 0 && interlacing_ == 1 && prox_clients_ != 0;
  const bool als_needed = is_fac_cal_ == 0 || LightClients();
  if (interlaced) {
    if (als_needed && phase_ == 0) {
      (void)EnableLight(true);  // logged
    } else {
      (void)WriteSyncDelay(configured_sync_ns_);  // logged
      (void)EnableProximity(true);                // logged
    }
  } else if (prox_clients_ == 0) {
    if (LightClients()) {
      (void)EnableLight(true);  // logged
    }
  } else {
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
    (void)EnableProximity(true);                // logged
    if (LightClients() || is_fac_cal_ == 0) {
      (void)EnableLight(true);  // logged
    }
  }
  light_activity_ = true;
  prox_activity_ = true;
  return err;
}

OrvErr Device::UpdateVsyncFreq() {
  uint32_t f = 0;
  if (vsync_override_ != 0) {
    f = vsync_override_;
  } else if (disp_received_) {
    f = status_ == 0 ? 28 : (refresh_rate_ < 28 ? op_hz_ : refresh_rate_);
  }
  vsync_freq_ = static_cast<uint8_t>(std::min<uint32_t>(f, 255));
  OrvErr err = bus().Write(kRegVsyncCfg1, VsyncCfg1For(f));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set VSYNC frequency. (%d)", Err(err));
    return err;
  }
  ChooseRotationMode(true);
  return kOrvErrNone;
}

void Device::ChooseRotationMode(bool stop_now) {
  if (anti_aliasing_ != 0 && (vsync_freq_ == 120 || vsync_freq_ == 60) && status_ == 1) {
    rotation_mode_ = 1;
  } else if (rotation_mode_ != 0) {
    rotation_mode_ = 2;
    if (stop_now) {
      (void)RotateSyncDelay();  // logged
    }
  }
}

OrvErr Device::WriteSyncDelay(int64_t ns) {
  const uint16_t value = static_cast<uint16_t>(NsToSteps(static_cast<uint64_t>(std::max<int64_t>(ns, 0))));
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  OrvErr err = bus().Write(kRegSyncDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set sync delay (err:%d)", Err(err));
  }
  sync_reg_ = value;
  return err;
}

OrvErr Device::UpdateSyncDelay() {
  int64_t d = current_sync_ns_;
  if (light_running_ && DisplayActive()) {
    const int64_t frame = em_cycles_ != 0 ? kFrame60Ns / em_cycles_ : 0;
    const int64_t a = sync_adjust_ns_;
    d = (a > static_cast<int64_t>(configured_sync_ns_) ? frame : 0) + (static_cast<int64_t>(current_sync_ns_) - a);
    if (d > 8'333'332 && vsync_freq_ == 120) {
      d -= kHalfFrame120Ns;
    }
    if (d < 0) {
      ORV_CHIP_LOGE("Sync delay shouldn't be less than 0 after adjustment.");
      d = current_sync_ns_;
    }
  }
  OrvErr err = WriteSyncDelay(d);
  burst_correction_ = 0;
  if (DoInterlace() || vsync_freq_ == 0) {
    return err;
  }
  const int64_t period = 1'000'000'000 / vsync_freq_;
  burst_correction_ = static_cast<int32_t>(((d - static_cast<int64_t>(configured_sync_ns_)) * 256) / period);
  return err;
}

OrvErr Device::RotateSyncDelay() {
  if (rotation_mode_ == 2) {
    current_sync_ns_ = configured_sync_ns_;
    rotation_mode_ = 0;
    skip_next_als_ = false;
  } else if (anti_aliasing_ != 0) {
    const uint32_t frame = em_cycles_ != 0 ? kFrame60Ns / em_cycles_ : 0;
    const uint64_t next = static_cast<uint64_t>(current_sync_ns_) + static_cast<uint64_t>(frame) * rotation_step_;
    const uint64_t limit =
        configured_sync_ns_ + static_cast<uint64_t>(std::max((em_cycles_ >> 1) - 1, 0)) * static_cast<uint64_t>(frame);
    current_sync_ns_ = next <= limit ? static_cast<uint32_t>(next) : configured_sync_ns_;
    skip_next_als_ = true;
  } else {
    ORV_CHIP_LOGE("Trying to rotate sync-delay but mode is set to disable.");
  }
  OrvErr err = UpdateSyncDelay();
  if (!DoInterlace()) {
    burst_update_pending_ = true;
  }
  return err;
}

OrvErr Device::UpdateBurstDelay() {
  int64_t value = -1;
  const bool prox_on = (enable_ & kEnableProx) != 0;
  if (delay_override_ >= 0) {
    value = delay_override_;
  } else {
    uint32_t chosen = 0xFFFFFFFF;
    if (vsync_freq_ == 0) {
      chosen = 0;
    } else if (status_ == 0) {
      chosen = 0xFFFFFFFF;
    } else if (status_ == 2) {
      chosen = burst_aod_;
    } else {
      switch (refresh_rate_) {
        case 30:
          chosen = op_hz_ == 60 ? burst_30_2_ : burst_30_;
          break;
        case 60:
          chosen = op_hz_ == 60 ? burst_60_2_ : luma_60_.GetBurstDelay(static_cast<int>(luma_));
          break;
        case 90:
          chosen = burst_90_;
          break;
        case 120:
          chosen = luma_120_.GetBurstDelay(static_cast<int>(luma_));
          break;
        default:
          if (prox_on) {
            ORV_CHIP_LOGW("No burst delay setting that matches the current FPS(%d)", refresh_rate_);
          }
          break;
      }
    }
    if (chosen == 0xFFFF || chosen == 0xFFFFFFFF) {
      if (prox_on) {
        ORV_CHIP_LOGE("Not valid burst_delay selected for FPS(%d)", refresh_rate_);
        return kOrvErrInvalidArg;
      }
      value = -1;
    } else {
      value = static_cast<int64_t>(chosen) - burst_correction_;
    }
  }
  const auto reg = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
  if (reg == burst_shadow_) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(kRegVsyncCfg2, reg);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set burst delay. (%d)", Err(err));
    return err;
  }
  burst_shadow_ = reg;
  return kOrvErrNone;
}

bool Device::DoInterlace() const {
  return status_ != 0 && interlacing_ == 1 && prox_clients_ != 0 && (is_fac_cal_ == 0 || LightClients());
}

void Device::LightCycleDone(bool keep_als) {
  if (DoInterlace() && !keep_als) {
    phase_ = 1;
    (void)DisableLight(true);                   // logged
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
    (void)EnableProximity(true);                // logged
    return;
  }
  (void)EnableLight(true);  // logged
}

void Device::ProxCycleDone() {
  if (DoInterlace()) {
    phase_ = 0;
    (void)DisableProximity(true);  // logged
    (void)UpdateSyncDelay();       // logged
    (void)EnableLight(true);       // logged
    return;
  }
  (void)EnableProximity(true);  // logged
}

// ---- Registry ----

OrvErr Device::InitRegistry() {
  for (auto& row : ratio_) {
    std::fill(std::begin(row), std::end(row), -1.0f);
  }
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
  if (device_node->GetPropValue("priority", &priority_) != kOrvErrNone) {
    ORV_CHIP_LOGW("Sensor priority not found.");
    priority_ = 0;
  }
  uint32_t value = 0;
  interlacing_ = device_node->GetPropValue("interlacing", &value) == kOrvErrNone && value == 0 ? 0 : 1;
  if (device_node->GetPropValue("anti_aliasing", &value) == kOrvErrNone) {
    OrvStatStore(anti_aliasing_, value != 0 ? 1u : 0u);
  }
  if (device_node->GetPropValue("is_fac_cal", &value) == kOrvErrNone) {
    is_fac_cal_ = value;
    if (value != 0) {
      OrvStatStore(anti_aliasing_, 0u);
    }
  }
  if (device_node->GetPropValue("start_als_on_ap_power_on", &value) == kOrvErrNone) {
    start_als_on_ap_power_on_ = value;
  }
  err = ReadSyncDelaysFromRegistry(device_node);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = device_node->GetPropValue("te2_alignment", &te2_alignment_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get TE2 alignment. (%d)", Err(err));
    ORV_CHIP_LOGI("Default TE2 alignment is falling edge.");
    te2_alignment_ = 0;
  }
  if (device_node->GetPropValue("display_id", &display_id_) != kOrvErrNone) {
    display_id_ = 0;
  }
  if (device_node->GetPropValue("debug_enable", &value) == kOrvErrNone) {
    debug_enable_ = value;
  }
  if (device_node->GetPropValue("trigger_override", &trigger_override_) != kOrvErrNone) {
    trigger_override_ = 255;
  }
  err = ReadDisplayNode();
  if (err == kOrvErrNone) {
    err = fac_cal_.BuildPath(device_node, kLogPrefix);
  }
  if (err == kOrvErrNone) {
    err = fac_cal_listener_.filter().Init(fac_cal_.path(), kSensorChildren, std::size(kSensorChildren));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = fac_cal_.Update(kLogPrefix);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  if (err == kOrvErrNone) {
    (void)CheckForFacCalDataValidity();  // logged
  }
  err = InitRegistryProximity();
  if (err == kOrvErrNone) {
    err = InitRegistryAmbientLight();
  }
  if (err == kOrvErrNone && panel_name_.text() != nullptr && panel_name_.text()[0] != '\0') {
    err = device_listener_.filter().SetPanel(panel_name_.text());
    if (err == kOrvErrNone) {
      err = InitRegistryByPanel(panel_name_.text());
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  (void)InitRegistryProximityFacCal();     // always 0
  (void)InitRegistryAmbientLightFacCal();  // always 0
  return kOrvErrNone;
}

OrvErr Device::ListenRegistry() {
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

OrvErr Device::ReadSyncDelaysFromRegistry(const OrvRegistryNode* node) {
  OrvErr err = sync_pair_.Read(node, "sync_delay_ns", "sync_delay_2_ns", kLogPrefix);
  if (sync_pair_.read_high_speed) {
    OrvStatStore(configured_sync_ns_, sync_pair_.high_speed_ns);
    current_sync_ns_ = sync_pair_.high_speed_ns;
  }
  if (sync_pair_.read_normal_speed && op_hz_ == 60) {
    OrvStatStore(configured_sync_ns_, sync_pair_.normal_speed_ns);
    current_sync_ns_ = sync_pair_.normal_speed_ns;
  }
  return err;
}

OrvErr Device::ReadDisplayNode() {
  char path[32];
  std::snprintf(path, sizeof(path), "%s/%d", OrvLightPanel::kDispInfoNodePath, display_id_);
  refcount::reffed_ptr<OrvRegistryNode> disp;
  OrvErr err = OrvRegistryMgr::inst_->FindNodeByPath(path, &disp);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot find %s (err:%d)", path, Err(err));
    return kOrvErrNone;
  }
  err = disp->GetPropValue("panel_name", &panel_name_);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Panel name is %s", panel_name_.text());
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No '%s' property found.", "panel_name");
  } else {
    ORV_CHIP_LOGE("Failed to read '%s' (%d)", "panel_name", Err(err));
    return err;
  }
  {
    OrvLockGuard lock(serial_mutex_);
    err = serial_.ReadPanelSerial(disp.get(), kLogPrefix);
    if (err == kOrvErrNone || err == kOrvErrNotFound) {
      err = serial_.ReadPanelIsOriginal(disp.get(), kLogPrefix);
    }
  }
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = disp->GetPropValue("panel_max_rr", &panel_max_rr_);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Panel max refresh rate is %d", panel_max_rr_);
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No '%s' property found.", "panel_max_rr");
    panel_max_rr_ = 120;
  } else {
    ORV_CHIP_LOGE("Failed to read '%s' (%d)", "panel_max_rr", Err(err));
    return err;
  }
  return kOrvErrNone;
}

OrvErr Device::CheckForFacCalDataValidity() {
  if (is_fac_cal_ != 0) {
    OrvStatStore(validity_, OrvLightFacCalValidity::kValid);
    return kOrvErrNone;
  }
  if (validity_ != OrvLightFacCalValidity::kUnset || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  if (fac_cal_.node()->FindChild("als", &als) != kOrvErrNone) {
    return kOrvErrNone;  // undecided until the factory data come
  }
  int32_t type = -1;
  uint8_t panel_type = 0;
  if (als->GetPropValue("panel_type", &panel_type) == kOrvErrNone) {
    type = panel_type;
    ORV_CHIP_LOGD("Fac-cal panel_type:%d.", type);
  }
  OrvStatStore(fac_panel_type_, type);
  OrvLockGuard lock(serial_mutex_);
  OrvErr err = serial_.ReadFactorySerial(als.get(), kLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvStatStore(validity_, serial_.Decide(kLogPrefix));
  return kOrvErrNone;
}

OrvErr Device::InitRegistryProximity() {
  refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
  if (!prox) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  return ParseProximityConfig(prox.get(), true);
}

OrvErr Device::ParseProximityConfig(const OrvRegistryNode* node, bool required) {
  using Log = OrvLightProp::Log;
  ProxParams& n = params_[kNormal];
  ProxParams& h = params_[kHighPower];
  uint8_t aod = 0;
  uint8_t b30 = 0;
  uint8_t b90 = 0;
  const OrvLightProp first[] = {
      {"vcsel_ma", &vcsel_ma_, true},
      {"auto_baseline", &auto_baseline_, false, Log::kNone},
      {"burst_delay_aod", &aod, true, Log::kNone},
      {"burst_delay_30hz", &b30, false},
      {"burst_delay_90hz", &b90, false},
  };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(node, "prox", first, required, &read, kLogPrefix);
  if ((read & 0x2) != 0) {
    cal_per_cycle_ = 4;
  }
  if ((read & 0x4) != 0) {
    burst_aod_ = aod;
  }
  if ((read & 0x8) != 0) {
    burst_30_ = b30;
  }
  if ((read & 0x10) != 0) {
    burst_90_ = b90;
  }
  if (err != kOrvErrNone) {
    return err;
  }
  for (auto [table, delay, luma] : {std::tuple{&luma_60_, "burst_delay_60hz", "burst_delay_luma_60hz"},
                                    std::tuple{&luma_120_, "burst_delay_120hz", "burst_delay_luma_120hz"}}) {
    const uint64_t rows = table->row_count;
    err = table->ParseFromRegistry(node, delay, luma);
    if (err == kOrvErrNotFound && rows == 0) {
      table->row_count = 0;
    }
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return err;
    }
  }
  uint8_t b30_2 = 0;
  uint8_t b60_2 = 0;
  const OrvLightProp second[] = {
      {"burst_delay_30hz_2", &b30_2, false},
      {"burst_delay_60hz_2", &b60_2, false},
      {"gain0", &n.gain[0], true},
      {"gain1", &n.gain[1], true},
      {"hxtalk", &hxtalk_, true},
      {"pulse_count", &pulse_count_, true},
      {"near00_pd0_far_threshold", &near00_far_, false},
      {"pd0_far_threshold", &pd_far_[0], true},
      {"pd1_far_threshold", &pd_far_[1], true},
      {"pd0_near_threshold", &pd_near_[0], true},
      {"pd1_near_threshold", &pd_near_[1], true},
      {"pulse_len_us", &n.pulse_len_us, true},
      {"filter_len", &n.filter_len, true},
      {"skip_count", &n.skip_count, true},
      {"pdata0_scale", &n.scale[0], true},
      {"pdata1_scale", &n.scale[1], true},
      {"hp_gain0", &h.gain[0], true},
      {"hp_gain1", &h.gain[1], true},
      {"hp_pulse_len_us", &h.pulse_len_us, true},
      {"hp_filter_len", &h.filter_len, true},
      {"hp_skip_count", &h.skip_count, true},
      {"hp_pdata0_scale", &h.scale[0], true},
      {"hp_pdata1_scale", &h.scale[1], true},
      {"hp_pdata0_offset", &hp_offset_[0], false},
      {"hp_pdata1_offset", &hp_offset_[1], false},
      {"min_lux_false_near", &min_lux_false_near_, false},
      {"high_power_mode_only", &high_power_only_, false},
      {"baseline_cap", &baseline_cap_, false},
      {"prox_flipping_threshold", &flip_threshold_, false},
      {"max_ir_valid_for_baselining", &max_ir_baselining_, false, Log::kEquals},
      {"max_lux_valid_for_baselining", &max_lux_baselining_, false, Log::kEquals},
      {"lowest_allowed_baseline_ratio", &lowest_ratio_, false, Log::kEquals},
  };
  err = OrvReadLightProps(node, "prox", second, required, &read, kLogPrefix);
  if ((read & 0x1) != 0) {
    burst_30_2_ = b30_2;
  }
  if ((read & 0x2) != 0) {
    burst_60_2_ = b60_2;
  }
  // A scale read sets its mode's baseline.
  constexpr size_t kScales[4] = {14, 15, 21, 22};
  for (size_t i = 0; i < 4; i++) {
    if ((read & (uint64_t{1} << kScales[i])) != 0) {
      ProxParams& p = i < 2 ? n : h;
      p.baseline[i % 2] = p.scale[i % 2] * 1023.0f;
    }
  }
  if ((read & (uint64_t{1} << 26)) != 0 && high_power_only_ != 0) {
    mode_ = kHighPower;
  }
  return err;
}

OrvErr Device::ReadAmbientLightGainRatioFromRegistry(const OrvRegistryNode* node, bool only_present) {
  (void)only_present;
  for (uint8_t code : kRatioCodes) {
    for (size_t c = 0; c < 4; c++) {
      char name[32];
      std::snprintf(name, sizeof(name), "%s_gain%d_ratio", kChannelNames[c], code);
      float value = 0;
      OrvErr err = node->GetPropValue(name, &value);
      if (err == kOrvErrNotFound) {
        continue;
      }
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Bad \"%s\" als property. (%d)", name, Err(err));
        return err;
      }
      ratio_[c][code - 6] = value;
      ORV_CHIP_LOGI("%s: %f", name, value);
    }
  }
  return kOrvErrNone;
}

namespace {

// "max_gain_chan_boost": five integers.
OrvErr ReadBoost(const OrvRegistryNode* node, int32_t (&boost)[5]) {
  int values[5] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(node, "max_gain_chan_boost", 5, values, count, kLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  if (count != 5) {
    return kOrvErrInvalidData;
  }
  std::copy(std::begin(values), std::end(values), std::begin(boost));
  return kOrvErrNone;
}

}  // namespace

OrvErr Device::InitRegistryAmbientLight() {
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  using Log = OrvLightProp::Log;
  float scale = -1.0f;
  const OrvLightProp head[] = {
      {"lux_scale", &scale, true, Log::kNone},
      {"new_gain_ratio", &new_gain_ratio_, false, Log::kNone},
  };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(als.get(), "als", head, true, &read, kLogPrefix);
  if ((read & 1) != 0) {
    OrvStatStore(lux_scale_, scale);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (new_gain_ratio_ != 0) {
    err = ReadAmbientLightGainRatioFromRegistry(als.get(), false);
    if (err != kOrvErrNone) {
      return err;
    }
  } else {
    ORV_CHIP_LOGD("Use the default gain ratio.");
  }
  uint8_t fast = 0, slow = 0, aod_fast = 0, aod_slow = 0;
  const OrvLightProp body[] = {
      {"c_coef", &coef_[0], true, Log::kNone},
      {"r_coef", &coef_[1], true, Log::kNone},
      {"g_coef", &coef_[2], true, Log::kNone},
      {"b_coef", &coef_[3], true, Log::kNone},
      {"fast_filter_size", &fast, true, Log::kNone},
      {"slow_filter_size", &slow, true, Log::kNone},
      {"aod_fast_filter_size", &aod_fast, true, Log::kNone},
      {"aod_slow_filter_size", &aod_slow, true, Log::kNone},
  };
  err = OrvReadLightProps(als.get(), "als", body, true, &read, kLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  lux_filter_.SetWindows(fast, slow, aod_fast, aod_slow, kLogPrefix);
  err = table_.ParseFromRegistry(als.get(), kLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  if (ReadBoost(als.get(), boost_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"max_gain_chan_boost\". No gain boost. ");
    boost_[0] = -1;
  }
  if (als->GetPropValue("high_IR_threshold", &high_ir_threshold_) != kOrvErrNone) {
    ORV_CHIP_LOGW("Missing \"high_IR_threshold\" als property, use default.");
    high_ir_threshold_ = 6.5f;
  }
  ORV_CHIP_LOGD("high_IR_threshold = %f", high_ir_threshold_);
  const OrvLightProp max_lux[] = {{"max_lux", &max_lux_, true, Log::kNone}};
  err = OrvReadLightProps(als.get(), "als", max_lux, true, &read, kLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  if (als->GetPropValue("EM_cycle_count_60Hz", &em_cycles_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"EM_cycle_count_60Hz\" als property, use default");
    em_cycles_ = 6;
  }
  if (als->GetPropValue("rotation_step_size", &rotation_step_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"rotation_step_size\" als property, use default");
    rotation_step_ = 1;
  }
  uint16_t age = 500;
  if (als->GetPropValue("max_last_sample_age_ms", &age) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"max_last_sample_age_ms\" property, use default");
    age = 500;
  }
  max_sample_age_ms_ = age;
  ORV_CHIP_LOGD("max_last_sample_age_ms = %lld", static_cast<long long>(max_sample_age_ms_));
  return kOrvErrNone;
}

OrvErr Device::InitRegistryByPanel(const char* panel_name) {
  OrvLightPanelNode panel;
  OrvErr err = panel.Find(node(), panel_name, kLogPrefix);
  if (err != kOrvErrNone || !panel.found()) {
    return err;
  }
  err = ReadSyncDelaysFromRegistry(panel.node());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  err = panel.Prox(&child, kLogPrefix);
  if (err == kOrvErrNone && child) {
    err = ParseProximityConfig(child.get(), false);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = panel.Als(&child, kLogPrefix);
  if (err != kOrvErrNone || !child) {
    return err;
  }
  float scale = 0;
  err = child->GetPropValue("lux_scale", &scale);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, scale);
    ORV_CHIP_LOGI("lux_scale: %f", scale);
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"lux_scale\" als property. (%d)", Err(err));
    return err;
  }
  err = table_.ParseFromRegistry(child.get(), kLogPrefix);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  int32_t boost[5];
  err = ReadBoost(child.get(), boost);
  if (err == kOrvErrNone) {
    std::copy(std::begin(boost), std::end(boost), std::begin(boost_));
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"max_gain_chan_boost\" als property. (%d)", Err(err));
    return err;
  }
  err = child->GetPropValue("high_IR_threshold", &high_ir_threshold_);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"high_IR_threshold\" als property. (%d)", Err(err));
    return err;
  }
  return ReadAmbientLightGainRatioFromRegistry(child.get(), true);
}

bool Device::FindValidFacCalChild(const char* child, const char* label, refcount::reffed_ptr<OrvRegistryNode>* out) {
  if (validity_ != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return false;
  }
  const OrvErr err = fac_cal_.node()->FindChild(child, out);
  if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No factory calibration node for %s found.", label);
    return false;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for %s. (%d)", label, Err(err));
    return false;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for %s.", label);
  return true;
}

OrvErr Device::InitRegistryProximityFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> prox;
  if (!FindValidFacCalChild("prox", "PROX", &prox)) {
    return kOrvErrNone;
  }
  OrvErr err = kOrvErrNone;
  ProxParams& n = params_[kNormal];
  ProxParams& h = params_[kHighPower];
  struct Item {
    const char* name;
    float* out;
    const char* warning;
  };
  float vcsel = vcsel_ma_;
  const Item items[] = {
      {"hp_pdata0_scale", &h.scale[0], "TMD3719: Unable to get factory-calibrated high-power PDATA0 scale. (%d)"},
      {"hp_pdata1_scale", &h.scale[1], "TMD3719: Unable to get factory-calibrated high-power PDATA1 scale. (%d)"},
      {"pdata0_scale", &n.scale[0], "TMD3719: Unable to get factory-calibrated low-power PDATA0 scale. (%d)"},
      {"pdata1_scale", &n.scale[1], "TMD3719: Unable to get factory-calibrated low-power PDATA1 scale. (%d)"},
      {"vcsel_ma", &vcsel, "TMD3719: Unable to get factory-calibrated VCSEL current. (%d)"},
      {"hp_pdata0_offset", &hp_offset_[0], "TMD3719: Unable to get factory-calibrated high-power PDATA0 offset. (%d)"},
      {"hp_pdata1_offset", &hp_offset_[1], "TMD3719: Unable to get factory-calibrated high-power PDATA1 offset. (%d)"},
  };
  for (size_t i = 0; i < std::size(items); i++) {
    err = prox->GetPropValue(items[i].name, items[i].out);
    if (err != kOrvErrNone) {
      ORV_LOGW(items[i].warning, Err(err));
    } else if (i < 4) {
      ProxParams& p = i < 2 ? h : n;
      p.baseline[i % 2] = p.scale[i % 2] * 1023.0f;
    }
  }
  OrvStatStore(vcsel_ma_, vcsel);
  // A complete baseline pair: the high-power one first.
  const struct {
    ProxMode mode;
    const char* names[2];
    const char* warnings[2];
  } pairs[] = {
      {kHighPower,
       {"hp_pdata0_baseline", "hp_pdata1_baseline"},
       {"TMD3719: Unable to get factory-calibrated high-power PDATA0 baseline. (%d)",
        "TMD3719: Unable to get factory-calibrated high-power PDATA1 baseline. (%d)"}},
      {kNormal,
       {"pdata0_baseline", "pdata1_baseline"},
       {"TMD3719: Unable to get factory-calibrated low-power PDATA0 baseline. (%d)",
        "TMD3719: Unable to get factory-calibrated low-power PDATA1 baseline. (%d)"}},
  };
  for (const auto& pair : pairs) {
    float values[2] = {};
    bool complete = true;
    for (size_t d = 0; d < 2; d++) {
      err = prox->GetPropValue(pair.names[d], &values[d]);
      if (err != kOrvErrNone) {
        ORV_LOGW(pair.warnings[d], Err(err));
        complete = false;
      }
    }
    if (complete) {
      ProxParams& p = params_[pair.mode];
      for (size_t d = 0; d < 2; d++) {
        p.factory_baseline[d] = values[d];
        p.baseline[d] = values[d];
      }
      baseline_mode_ = pair.mode;
      if (last_cal_ns_ == 0) {
        last_cal_ns_ = 1;
      }
      break;
    }
  }
  return kOrvErrNone;
}

OrvErr Device::InitRegistryAmbientLightFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> als;
  if (!FindValidFacCalChild("als", "ALS", &als)) {
    return kOrvErrNone;
  }
  float scale = 0;
  const OrvErr err = als->GetPropValue("lux_scale", &scale);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, scale);
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated lux scale. (%d)", Err(err));
  }
  if (ReadAmbientLightGainRatioFromRegistry(als.get(), true) == kOrvErrNone) {
    (void)ReadSyncDelaysFromRegistry(als.get());  // each bad value is logged
  }
  return kOrvErrNone;
}

uint8_t Device::GetProxModeForProp(const char* name) { return std::strncmp(name, "hp_", 3) == 0 ? 1 : 0; }

bool Device::FacCalHas(const char* child, const char* prop) const {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryPropValue value;
  return fac_cal_.node() != nullptr && fac_cal_.node()->FindChild(child, &node) == kOrvErrNone &&
         node->GetPropValue(prop, &value) == kOrvErrNone;
}

void Device::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<Device*>(ctx)->OnDeviceEvent(event);
}

void Device::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<Device*>(ctx)->OnFacCalEvent(event);
}

void Device::OnDeviceEvent(OrvRegistryEvent* event) {
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  const OrvRegistryNode* changed = event->node();
  const char* name = event->prop();
  if (std::strcmp(name, "debug_enable") == 0) {
    uint32_t value = 0;
    debug_enable_ = node()->GetPropValue("debug_enable", &value) == kOrvErrNone ? value : 0;
  }
  OrvRegistryPropValue probe;
  const bool removed = changed->GetPropValue(name, &probe) == kOrvErrNotFound;
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device_listener_.filter().Classify(event->path(), &child);
  OrvHighPowerMemoryVote vote(this);
  if ((place == OrvLightPathFilter::Place::kChild || place == OrvLightPathFilter::Place::kPanelChild) &&
      child != nullptr) {
    if (std::strcmp(child, "als") == 0) {
      OnRegistryEventLight(changed, name, removed, false);
    } else {
      OnRegistryEventProximity(changed, name, removed, false);
    }
    return;
  }
  OnRegistryEventDevice(changed, name, removed);
}

void Device::OnFacCalEvent(OrvRegistryEvent* event) {
  OrvErr err = fac_cal_.Update(kLogPrefix);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fac_cal node was not found in callback (%d)!", Err(err));
    return;
  }
  const bool was_unset = validity_ == OrvLightFacCalValidity::kUnset;
  if (was_unset) {
    (void)CheckForFacCalDataValidity();  // logged
  }
  if (validity_ != OrvLightFacCalValidity::kValid) {
    ORV_CHIP_LOGE("Skip fac_cal node event, validity: %d!", static_cast<int>(validity_));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  OrvHighPowerMemoryVote vote(this);
  if (event->subtype() == OrvRegistryEvent::kNodeAdded) {
    if (place != OrvLightPathFilter::Place::kChild || child == nullptr) {
      return;
    }
    if (std::strcmp(child, "als") == 0) {
      (void)InitRegistryAmbientLightFacCal();  // always 0
      if (was_unset) {
        (void)InitRegistryProximityFacCal();  // always 0
      }
    } else {
      (void)InitRegistryProximityFacCal();  // always 0
    }
    return;
  }
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  if (place != OrvLightPathFilter::Place::kChild || child == nullptr) {
    ORV_CHIP_LOGE("Unexpected kPropModified fac_cal event for node '%s'!", event->node()->name());
    return;
  }
  OrvRegistryPropValue probe;
  const bool removed = event->node()->GetPropValue(event->prop(), &probe) == kOrvErrNotFound;
  if (std::strcmp(child, "als") == 0) {
    OnRegistryEventLight(event->node(), event->prop(), removed, true);
  } else {
    OnRegistryEventProximity(event->node(), event->prop(), removed, true);
  }
}

void Device::OnRegistryEventLight(const OrvRegistryNode* node, const char* name, bool removed, bool from_fac_cal) {
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableAls) != 0;
  bool disabled = false;
  auto disable = [&] {
    (void)DisableLight(true);  // logged
    disabled = true;
  };
  if (live && std::strcmp(name, "gain_override") == 0) {
    uint8_t value = 0;
    if (removed) {
      gain_override_ = 255;
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      gain_override_ = std::min<uint8_t>(value, kMaxCode);
      disable();
      const uint8_t code = static_cast<uint8_t>(gain_override_ * 0x11);
      const uint8_t gains[3] = {code, code, code};
      OrvErr err = bus().Write(kRegGains, gains, sizeof(gains));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set ALS gain values. (%d)", Err(err));
      } else {
        std::memcpy(gains_, gains, sizeof(gains_));
      }
    }
  } else if (live && std::strcmp(name, "astep_us_override") == 0) {
    float us = -1.0f;
    if (!removed && node->GetPropValue(name, &us) != kOrvErrNone) {
      return;
    }
    itime_override_us_ = removed || us < 0 ? -1.0f : std::clamp(us, 2.7126736f, 177'775.06f);
    disable();
    OrvErr err = UpdateAlsIntegrationTime();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
    }
  } else if (std::strcmp(name, "lux_scale") == 0) {
    if (live && FacCalHas("als", "lux_scale")) {
      ORV_CHIP_LOGD("Don't allow device registry changes to override lux_scale.");
      return;
    }
    float scale = 0;
    OrvErr err = node->GetPropValue(name, &scale);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get lux_scale value. (%d)", Err(err));
      return;
    }
    OrvStatStore(lux_scale_, scale);
    ORV_CHIP_LOGD("sensor_cal write lux_scale: %f", scale);
  } else if (std::strcmp(name, "lux_overwrite") == 0) {
    float value = -1.0f;
    lux_overwrite_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : -1.0f;
  } else if (std::strcmp(name, "force_high_ir") == 0) {
    uint8_t value = 0;
    force_high_ir_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : 0;
  } else {
    // One of the gain ratios.
    for (uint8_t code : kRatioCodes) {
      for (size_t c = 0; c < 4; c++) {
        char ratio[32];
        std::snprintf(ratio, sizeof(ratio), "%s_gain%d_ratio", kChannelNames[c], code);
        float value = 0;
        if (std::strcmp(name, ratio) == 0 && node->GetPropValue(name, &value) == kOrvErrNone) {
          ratio_[c][code - 6] = value;
        }
      }
    }
  }
  if (disabled && was_on) {
    (void)EnableLight(true);  // logged
  }
}

void Device::OnRegistryEventProximity(const OrvRegistryNode* node, const char* name, bool removed, bool from_fac_cal) {
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableProx) != 0;
  bool disabled = false;
  auto disable = [&] {
    (void)DisableProximity(true);  // logged
    disabled = true;
  };
  auto is = [&](const char* prop) { return std::strcmp(name, prop) == 0; };
  const uint8_t m = GetProxModeForProp(name);
  const char* base = m == kHighPower ? name + 3 : name;
  ProxParams& p = params_[m];
  OrvErr err = kOrvErrNone;
  if (live && is("auto_baseline")) {
    uint8_t value = 0;
    if (removed) {
      auto_baseline_ = 0;
      cal_active_ = false;
      cal_per_cycle_ = 4;
      for (ProxParams& q : params_) {
        q.baseline[0] = 0;
        q.baseline[1] = 0;
      }
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      auto_baseline_ = value != 0 ? 1 : 0;
      cal_active_ = true;
      cal_count_ = 0;
      cal_index_ = 0;
      cal_per_cycle_ = value != 0 ? 4 : 30;
      cal_cycles_ = value != 0 ? 4 : 1;
    }
  } else if (live && is("delay")) {
    uint8_t value = 0;
    if (removed) {
      delay_override_ = -1;
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      delay_override_ = value;
      disable();
      (void)UpdateBurstDelay();  // logged
    }
  } else if (live && std::strcmp(base, "filter_len") == 0) {
    if (node->GetPropValue(name, &p.filter_len) == kOrvErrNone && mode_ == m) {
      disable();
      const uint8_t pcfg1 = static_cast<uint8_t>((pcfg1_ & ~7) | FilterBits(p.filter_len));
      err = bus().Write(kRegPcfg1, pcfg1);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set proximity filter length. (%d)", Err(err));
      } else {
        pcfg1_ = pcfg1;
      }
    }
  } else if (live && is("force_mode")) {
    OrvRegistryPropValue value;
    if (removed) {
      forced_mode_ = false;
      err = UpdateProxModeByDisplayMode();
    } else if (node->GetPropValue(name, &value) == kOrvErrNone && value.text() != nullptr) {
      disable();
      err = SetProxMode(value.text()[0] == 'h' ? kHighPower : kNormal);
      if (err == kOrvErrNone) {
        forced_mode_ = true;
        UpdateProximityThresholds();
        (void)WriteProxGains();  // the next change rewrites it
      }
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
    }
  } else if (live && (std::strcmp(base, "gain0") == 0 || std::strcmp(base, "gain1") == 0)) {
    const uint8_t diode = base[4] == '1' ? 1 : 0;
    if (node->GetPropValue(name, &p.gain[diode]) == kOrvErrNone && mode_ == m) {
      disable();
      err = WriteProxGains();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PGAIN. (%d)", Err(err));
      }
    }
  } else if (live && is("hxtalk")) {
    if (node->GetPropValue(name, &hxtalk_) == kOrvErrNone) {
      disable();
      (void)SetHxtalk();  // logged
    }
  } else if (live && (is("pd0_far_threshold") || is("pd0_near_threshold") || is("pd1_far_threshold") ||
                      is("pd1_near_threshold"))) {
    const uint8_t diode = name[2] == '1' ? 1 : 0;
    uint16_t* field = std::strstr(name, "near") != nullptr ? &pd_near_[diode] : &pd_far_[diode];
    (void)node->GetPropValue(name, field);  // used from the next threshold computation
  } else if (std::strcmp(base, "pdata0_scale") == 0 || std::strcmp(base, "pdata1_scale") == 0) {
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(p.scale[base[5] == '1' ? 1 : 0], value);
    }
  } else if (is("hp_pdata0_offset") || is("hp_pdata1_offset")) {
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(hp_offset_[name[8] == '1' ? 1 : 0], value);
    }
  } else if (live && is("pulse_count")) {
    if (node->GetPropValue(name, &pulse_count_) == kOrvErrNone) {
      disable();
      const uint8_t count = static_cast<uint8_t>(pulse_count_ != 0 ? std::min<uint16_t>(pulse_count_, 256) - 1 : 0);
      err = bus().Write(kRegPulses, count);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set pulse count. (%d)", Err(err));
      }
    }
  } else if (live && std::strcmp(base, "pulse_len_us") == 0) {
    if (node->GetPropValue(name, &p.pulse_len_us) == kOrvErrNone && mode_ == m) {
      disable();
      const uint8_t pcfg7 = static_cast<uint8_t>((pcfg7_ & ~7) | PpulseUsToLen(p.pulse_len_us));
      err = bus().Write(kRegPcfg7, pcfg7);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set pulse length. (%d)", Err(err));
      } else {
        pcfg7_ = pcfg7;
      }
    }
  } else if (live && (is("poffset0") || is("poffset1"))) {
    int16_t value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      const int diode = name[7] - '0';
      disable();
      const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8)};
      err = bus().Write(diode == 0 ? kRegPoffset0 : kRegPoffset1, bytes, sizeof(bytes));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set POFFSET%d. (%d)", diode, Err(err));
      }
    }
  } else if (live && is("trigger_poffset")) {
    if (removed) {
      (void)ClearPoffset();  // logged
    } else {
      (void)CalibratePoffset();  // logged
    }
  } else if (live && std::strcmp(base, "skip_count") == 0) {
    if (node->GetPropValue(name, &p.skip_count) == kOrvErrNone && mode_ == m) {
      disable();
      err = bus().Write(kRegPtime, p.skip_count);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PTIME. (%d)", Err(err));
      } else {
        ptime_ = p.skip_count;
      }
    }
  } else if (is("vcsel_ma")) {
    if (live && FacCalHas("prox", "vcsel_ma")) {
      return;
    }
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(vcsel_ma_, value);
      disable();
      uint8_t pcfg23[2];
      VcselMaToPcfg23(value, pcfg23);
      err = bus().Write(kRegPcfg2, pcfg23, sizeof(pcfg23));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", Err(err));
      }
    }
  } else if (is("dist_overwrite")) {
    float value = -1.0f;
    dist_overwrite_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : -1.0f;
  }
  if (disabled && was_on) {
    (void)EnableProximity(true);  // logged
  }
}

void Device::OnRegistryEventDevice(const OrvRegistryNode* node, const char* name, bool removed) {
  auto is = [&](const char* prop) { return std::strcmp(name, prop) == 0; };
  auto restore = [&](const char* failure) {
    OrvErr err = bus().Write(kRegEnable, enable_);
    if (err != kOrvErrNone) {
      ORV_LOGE(failure, Err(err));
    }
  };
  auto clear = [&](const char* failure) {
    OrvErr err = bus().Write(kRegEnable, 0);
    if (err != kOrvErrNone) {
      ORV_LOGE(failure, Err(err));
    }
  };
  uint32_t value = 0;
  if (is("interlacing")) {
    const bool off = !removed && node->GetPropValue(name, &value) == kOrvErrNone && value == 0;
    interlacing_ = off ? 0 : 1;
    if (off) {
      const uint8_t bits =
          static_cast<uint8_t>((prox_clients_ != 0 ? kEnableProx | kEnableAls : 0) | (LightClients() ? kEnableAls : 0));
      if (bits != 0) {
        OrvErr err = WriteEnable(static_cast<uint8_t>(enable_ | kEnablePon | bits));
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", Err(err));
        }
      }
    }
  } else if (is("anti_aliasing")) {
    const bool on = !removed && node->GetPropValue(name, &value) == kOrvErrNone && value != 0;
    OrvStatStore(anti_aliasing_, on ? 1u : 0u);
    UpdateSyncDelayMode();
  } else if (is("is_fac_cal")) {
    is_fac_cal_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : 0;
    if (is_fac_cal_ != 0) {
      OrvStatStore(anti_aliasing_, 0u);
    }
  } else if (is("sync_delay_ns")) {
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    clear("Failed to clear ENABLE. (%d)");
    rotation_mode_ = 0;
    OrvStatStore(anti_aliasing_, 0u);
    OrvStatStore(configured_sync_ns_, value);
    current_sync_ns_ = value;
    (void)WriteSyncDelay(value);  // logged
    skip_next_als_ = true;
    restore("Failed to restore ENABLE. (%d)");
  } else if (is("trigger_override")) {
    uint8_t v = 255;
    if (!removed && node->GetPropValue(name, &v) != kOrvErrNone) {
      return;
    }
    trigger_override_ = removed ? 255 : v;
    clear("TMD3719: Failed to clear ENABLE. (%d)");
    const uint8_t trigger = trigger_override_ != 0 ? 0x55 : 0;
    OrvErr err = bus().Write(kRegTriggerMode, trigger);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", Err(err));
    } else {
      trigger_mode_ = trigger;
    }
    restore("TMD3719: Failed to restore ENABLE. (%d)");
  } else if (is("vsync_freq_override")) {
    uint8_t v = 0;
    uint8_t reg = 1;
    if (removed) {
      vsync_override_ = 0;
    } else if (node->GetPropValue(name, &v) == kOrvErrNone) {
      vsync_override_ = static_cast<uint8_t>(std::clamp<uint8_t>(v, 28, 154));
      reg = VsyncCfg1For(vsync_override_);
      vsync_freq_ = vsync_override_;
    } else {
      return;
    }
    clear("TMD3719: Failed to clear ENABLE. (%d)");
    OrvErr err = bus().Write(kRegVsyncCfg1, reg);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write VSYNC_CFG1. (%d)", Err(err));
    }
    restore("TMD3719: Failed to restore ENABLE. (%d)");
  }
}

}  // namespace orv::tmd3719
