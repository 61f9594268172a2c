#include "drivers/light/tmd3733_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

const OrvStatColDesc kStatColList[2] = {
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, light_stuck, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, prox_stuck, kOrvStatResetCounter),
};
const OrvStatRecDesc kStatRecDesc = OrvStatRecDescOf<StatRecord>(kStatColList);

namespace {

constexpr uint8_t kStatusCalib = 0x02;
constexpr uint8_t kStatusAls = 0x08;
constexpr uint8_t kStatusProx = 0x10;
constexpr uint8_t kIntEnableAll = 0x1E;
constexpr uint8_t kOptionsDelayMode = 0x80;
constexpr uint8_t kOptionsAutoOffset = 0x10;
constexpr uint8_t kStartGainCode = 7;
constexpr uint64_t kDisplayOffItimeNs = 25'000'000;
constexpr int64_t kAdjustBaseNs = 181'750;
constexpr int64_t kFrame120HzNs = 8'333'333;
constexpr float kStartVcselMa = 10.0f;
// Registry masks: property changes at and below a path; with node additions.
constexpr const char* kSensorChildren[] = {"als", "prox"};

uint8_t AllNibbles(uint8_t code) { return static_cast<uint8_t>(code | code << 4); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Le24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }

bool Named(const char* name, const char* want) { return std::strcmp(name, want) == 0; }

// A threshold computed in floating point, as the 16-bit register takes it.
uint16_t ClampThreshold(double value) {
  if (!(value > 0.0)) {
    return 0;
  }
  return static_cast<uint16_t>(std::min(std::trunc(value), 65535.0));
}

}  // namespace

// ---- Conversions ----

RawAlsData RawAlsData::FromBytes(const uint8_t (&bytes)[16]) {
  return {Le24(bytes + 1), Le24(bytes + 4), Le24(bytes + 7), Le24(bytes + 10), Le24(bytes + 13)};
}

uint16_t Timing::NsToUnits(uint64_t ns) {
  const float x = static_cast<float>(std::min(ns, kMaxDurationNs));
  return static_cast<uint16_t>(x / kUnitNs + 0.5f);
}

uint16_t Timing::Astep(uint64_t ns) { return static_cast<uint16_t>(std::max<uint16_t>(NsToUnits(ns), 1) - 1); }

uint32_t Timing::Saturation(uint64_t t_ns) { return static_cast<uint32_t>(NsToUnits(t_ns)) * 4 + 4; }

uint16_t Timing::VsyncTarget(uint32_t hz) {
  const uint32_t f = std::clamp<uint32_t>(hz, 10, 240);
  return static_cast<uint16_t>((368'640 + f - 1) / f - 1);
}

void VcselMaToPcfg23(float ma, RegVal1* out) {
  ORV_CHIP_LOGD("vcsel_ma: %f", ma);
  const float t = ma < 0.0f ? 0.0f : std::round(std::min(ma, 10.0f) * 2.0f) / 2.0f;
  float b = 0.5f;
  if (t > 3.5f) {
    while (t > 7.0f * b) {
      b += 0.5f;
    }
  }
  int n = static_cast<int>(std::lround(t / b));
  if (b < 2.0f && t - b * static_cast<float>(n) != 0.0f) {
    const float b2 = b + 0.5f;
    const int n2 = static_cast<int>(std::lround(t / b2));
    if (std::fabs(t - b2 * static_cast<float>(n2)) < std::fabs(t - b * static_cast<float>(n))) {
      b = b2;
      n = n2;
    }
  }
  n = std::min(n, 7);
  const int step = static_cast<int>(std::lround(2.0f * b)) - 1;
  out[0].value = static_cast<uint8_t>(step << 4 | n);
  out[1].value = static_cast<uint8_t>(n * 0x11);
}

uint32_t Pgain1FromFactor(float factor) {
  float x = std::min(factor, 8.0f);
  uint32_t n = 0;
  while (x / 2.0f >= 1.0f) {
    x /= 2.0f;
    n++;
  }
  return n;
}

uint32_t Pgain2FromFactor(float factor) {
  float x = std::min(factor, 10.0f);
  uint32_t n = 0;
  while (x / 2.0f >= 2.5f) {
    x /= 2.0f;
    n++;
  }
  return n;
}

uint32_t PpulseUsToPlen(uint16_t us) {
  constexpr uint16_t kBounds[] = {2, 4, 7, 11, 15, 21, 29, 41, 57, 81, 113, 161, 225, 385, 769};
  for (uint32_t i = 0; i < std::size(kBounds); i++) {
    if (kBounds[i] > us) {
      return i;
    }
  }
  return std::size(kBounds);
}

// ---- Sensors ----

bool OnChangeScalarSampleReporter::IsChangeEvent(const float* values, int count) {
  return count >= 1 && OrvOnChangeSampleReporter::IsChangeEvent(values, 1);
}

OrvErr AlspSensor::ProcessReq(OrvServerReq* req) { return active_.ProcessReq(this, req, started()); }

OrvErr AlspSensor::UpdateSampling() {
  OrvErr err = OrvSensor::UpdateSampling();
  if (err != kOrvErrNone) {
    return err;
  }
  AlspDevice* d = device();
  return enabled() && d != nullptr ? d->UpdateSampling(type_) : kOrvErrNone;
}

void AlspSensor::OnSample(const tmd3733::Sample& sample) {
  Deliver(sample.values, static_cast<uint32_t>(GetDataVectorSize()), sample.timestamp_ns, sample.accuracy);
}

OrvErr AlspSensor::PowerUp(AlspDevice& device) { return device.OnStartSampling(type_); }

OrvErr AlspSensor::PowerDown(AlspDevice& device) { return device.OnStopSampling(type_); }

void AlspSensor::Sample(AlspDevice& device, uint64_t time_ns) { device.OnSensorTick(this, time_ns); }

AmbientLightSensor::AmbientLightSensor() : AlspSensor(AlspDevice::kAmbientLight) {
  SetName("TMD3733 Ambient Light");
  vendor_ = "AMS";
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 0.01f;
  min_delay_ns_ = 0;
  max_delay_ns_ = std::numeric_limits<int64_t>::max();
}

OrvErr AmbientLightSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  out->reset(new (GetOrvHeap(this)) OnChangeLuxSampleReporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

ProximitySensor::ProximitySensor() : AlspSensor(AlspDevice::kProximity) {
  SetName("TMD3733 Proximity");
  vendor_ = "AMS";
  sensor_type_ = kType;
  max_range_ = 5.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = std::numeric_limits<int64_t>::max();
}

OrvErr ProximitySensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  out->reset(new (GetOrvHeap(this)) OnChangeScalarSampleReporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

AlspFusionInfoSensor::AlspFusionInfoSensor() : AlspSensor(AlspDevice::kFusionInfo) {
  SetName("ALSP Fusion Info");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 100'000'000;
}

void AlspFusionInfoSensor::OnAlsSample(const tmd3733::Sample& sample) {
  if (!started()) {
    return;
  }
  values_[3] = sample.values[kLightLux];
  values_[5] = sample.values[kLightDisplayStatus];
  values_[6] = sample.values[kLightBrightness];
  values_[7] = sample.values[kLightLuma];
  timestamp_ns_ = sample.timestamp_ns;
  accuracy_ = sample.accuracy;
  pending_ = true;
}

void AlspFusionInfoSensor::OnProxSample(const tmd3733::Sample& sample) {
  if (!started()) {
    return;
  }
  values_[0] = sample.values[kProxDistance];
  values_[1] = sample.values[kProxValue];
  values_[5] = sample.values[kProxDisplayStatus];
  values_[6] = sample.values[kProxBrightness];
  values_[7] = sample.values[kProxLuma];
  timestamp_ns_ = sample.timestamp_ns;
  accuracy_ = sample.accuracy;
  pending_ = true;
}

void AlspFusionInfoSensor::SendPending() {
  if (!std::exchange(pending_, false)) {
    return;
  }
  Deliver(values_, kValues, timestamp_ns_, accuracy_);
}

// ---- Probe and teardown ----

AlspDevice::AlspDevice() = default;

AlspDevice::~AlspDevice() {
  if (astep_timer_) {
    astep_timer_->Cancel();
  }
}

OrvErr AlspDevice::ReadConfig(const OrvDriverProps&) {
  if (!intr().configured()) {
    // No polling path: the sensors start and report nothing.
    ORV_CHIP_LOGE("Failed to get interrupt ID. (%d)", static_cast<int>(kOrvErrNotFound));
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::Identify(bool* present) {
  ORV_CHIP_LOGD("Initializing device %s.", node()->name());
  uint8_t id[3] = {};
  OrvErr err = bus().Read(kRegId, id, sizeof(id));
  if (err != kOrvErrNone) {
    // An absent or silent chip: no device.
    ORV_CHIP_LOGE("Failed to read ID registers. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  const uint32_t value = Le24(id);
  if (value != kId) {
    ORV_CHIP_LOGE("Unexpected ID %#08x != %#08x.", value, kId);
    return kOrvErrInvalidArg;
  }
  ORV_CHIP_LOGD("Verified ID %#08x.", value);
  *present = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::Publish() {
  published_ = true;
  OrvErr err = bus_hold_.Hold(&bus());
  if (err != kOrvErrNone) {
    return err;
  }
  err = InitRegistry();
  if (err != kOrvErrNone) {
    return err;
  }
  const bool without_line = !intr().configured();
  // Each sensor's own node gives its priority, else the device's.
  auto add = [&](auto* slot, const char* child, const char* alloc_failure) {
    using S = std::remove_pointer_t<decltype(slot->get())>;
    refcount::reffed_ptr<OrvRegistryNode> own = ChildNode(child);
    uint32_t priority = priority_;
    if (!own) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node()->name(), child);
    } else if (own->GetPropValue("priority", &priority) != kOrvErrNone) {
      priority = priority_;
    }
    return AddSensorWithSetup<S, S>(slot, alloc_failure, own.get(), priority,
                                    [without_line](S& s) { s.SetWithoutLine(without_line); });
  };
  err = add(&als_, "als", "TMD3733: Failed to allocate TMD3733 ambient light sensor.");
  if (err == kOrvErrNone) {
    err = add(&prox_, "prox", "TMD3733: Failed to allocate TMD3733 proximity sensor.");
  }
  if (err == kOrvErrNone) {
    err = add(&fusion_, "alsp_fusion_info", "TMD3733: Failed to allocate TMD3733 ALSP Fusion Info sensor.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = display_.Start(context()->worker(), &DispInfoEventHandler, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register display info event listener, err = %d", static_cast<int>(err));
    return err;
  }
  OrvStatStore(stat_.light_stuck, 0u);
  OrvStatStore(stat_.prox_stuck, 0u);
  err = records_.AddStatRow(stat_table(), &stat_);
  if (err != kOrvErrNone) {
    return err;
  }
  records_.RegisterDump(kDumpStatsName, &DumpCallback, this, tag());
  // Last: from here on the listeners' calls run on the context beside the sensors' work, and
  // nothing of the probe writes what they touch.
  return ListenRegistry();
}

void AlspDevice::StopOnContext() {
  watchdog_.Cancel();
  display_.Stop();
  device_listener_.Stop();
  fac_cal_listener_.Stop();
  if (astep_timer_) {
    astep_timer_->Cancel();
    astep_timer_ = nullptr;
  }
  astep_change_ = kAstepIdle;
  // A calibration keeps the chip on without a client: it ends here, so that the sensors' last
  // stops turn the chip off.
  if (axtalk_cal_.running != 0) {
    axtalk_cal_.StopCalibration();
  }
  axtalk_cal_.CancelTimer();
}

void AlspDevice::Unpublish() {
  records_.Remove(stat_table());
  // Once for each publication (the teardown runs twice).
  if (std::exchange(published_, false)) {
    if (bus_hold_.bus() == nullptr) {
      ORV_CHIP_LOGE("Attempt to disable uninitialized bus handle.");
    }
    bus_hold_.Release();
  }
}

uint32_t AlspDevice::light_stuck() const { return OrvStatLoad(stat_.light_stuck); }

uint32_t AlspDevice::prox_stuck() const { return OrvStatLoad(stat_.prox_stuck); }

// ---- Chip frame ----

OrvErr AlspDevice::Configure() {
  if (configured_) {
    return kOrvErrNone;
  }
  mod_res_ = static_cast<uint8_t>((mod_res_ & 0xFC) | 2);
  const OrvRegStep steps[] = {
      {kRegTriggerTiming, 0x55, "Failed to set TRIGGER_TIMING. (%d)"},
      {kRegModRes, mod_res_, "Failed to set modulator resolution. (%d)"},
      {kRegSatPrevention, 0x45, "Failed to set SAT_PREVENTION. (%d)"},
      {kRegCfg11, 0x51, "Failed to set CFG11. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  if (!osc_trimmed_) {
    err = bus().Write(kRegOscMode, 0x12);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set oscillator calibration mode. (%d)", static_cast<int>(err));
      return err;
    }
  }
  configured_ = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::Enable() {
  OrvErr err = Configure();
  const OrvRegStep steps[] = {
      {kRegStatus, 0xFF, "Failed to clear STATUS. (%d)"},
      {kRegFdSat, 0x10, "Failed to clear FD_SAT_DETECTED. (%d)"},
      {kRegCalibStat, 0x07, "Failed to clear CALIBSTAT. (%d)"},
  };
  if (err == kOrvErrNone) {
    err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  }
  if (err == kOrvErrNone) {
    err = UpdateVsyncFreq();
  }
  if (err == kOrvErrNone && intr().configured()) {
    err = bus().Write(kRegIntEnable, kIntEnableAll);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enable interrupts. (%d)", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    light_activity_ = false;
    prox_activity_ = false;
    err = watchdog_.Start(context()->worker(), &OnWatchdogTimer, this);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start Watchdog timer. (%d)", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    watchdog_.Cancel();
  }
  return err;
}

OrvErr AlspDevice::Disable() {
  watchdog_.Cancel();
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE register. (%d)", static_cast<int>(err));
    return err;
  }
  enable_ = 0;
  return kOrvErrNone;
}

OrvErr AlspDevice::WriteEnable(uint8_t value) {
  OrvErr err = bus().Write(kRegEnable, value);
  if (err == kOrvErrNone) {
    enable_ = value;
  }
  return err;
}

OrvErr AlspDevice::EnableProximity() {
  if ((enable_ & kEnableProx) != 0) {
    return kOrvErrNone;
  }
  OrvErr err = WriteEnable(static_cast<uint8_t>(enable_ | kEnableProx | kEnablePon));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable proximity sensor. (%d)", static_cast<int>(err));
    return err;
  }
  prox_activity_ = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::EnableLight() {
  if ((enable_ & kEnableAls) != 0) {
    return kOrvErrNone;
  }
  OrvErr err = WriteEnable(static_cast<uint8_t>(enable_ | kEnableAls | kEnablePon));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable light sensor. (%d)", static_cast<int>(err));
    return err;
  }
  light_activity_ = true;
  skip_als_ = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::DisableProximity() {
  if ((enable_ & kEnableProx) == 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ & ~kEnableProx);
  OrvErr err = bus().Write(kRegEnable, enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable proximity sensor. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr AlspDevice::DisableLight() {
  if ((enable_ & kEnableAls) == 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ & ~kEnableAls);
  OrvErr err = bus().Write(kRegEnable, enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable light sensor. (%d)", static_cast<int>(err));
  }
  return err;
}

uint32_t AlspDevice::LightMode() const {
  const AmbientLightSensor* s = als_.get();
  return s != nullptr ? s->reporting_mode() : kOrvSensorReportingModeIdle;
}

uint32_t AlspDevice::ProxMode() const {
  const ProximitySensor* s = prox_.get();
  return s != nullptr ? s->reporting_mode() : kOrvSensorReportingModeIdle;
}

void AlspDevice::ReportProxActive(bool active) {
  ProximitySensor* s = prox_.get();
  if (s != nullptr) {
    // A failed send is logged; the subscription stays.
    (void)s->active_state().ReportStateChange(
        s, active ? OrvMsgSensorActiveStateType::Active : OrvMsgSensorActiveStateType::Inactive);
  }
}

OrvErr AlspDevice::OnStartSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
  const uint8_t prox_before = prox_clients_;
  OrvErr err = AnyClient() ? kOrvErrNone : Enable();
  if (err == kOrvErrNone) {
    if (type == kAmbientLight) {
      if (als_clients_ != 0) {
        ORV_CHIP_LOGE("ALS is active, skip initialization. (client count = %d)", als_clients_);
        als_clients_++;
        return kOrvErrNone;
      }
      err = InitLight();
      if (err == kOrvErrNone) {
        als_clients_++;
      }
    } else if (type == kProximity || type == kFusionInfo) {
      if (prox_clients_ != 0) {
        ORV_CHIP_LOGE("Prox is active, skip initialization. (client count = %d)", prox_clients_);
        prox_clients_++;
        return kOrvErrNone;
      }
      err = InitProximity();
      if (err == kOrvErrNone) {
        if (axtalk_cal_.running == 0) {
          (void)EnableProximity();  // logged; the next measurement tries again
        }
        prox_clients_++;
        MaybeStartCalibration();
      }
    } else {
      ORV_CHIP_LOGE("Cannot start sampling, unsupported type (%d),", static_cast<int>(type));
      err = kOrvErrUnsupported;
    }
  }
  if (!AnyClient() && axtalk_cal_.running == 0) {
    (void)Disable();  // logged; the start's own error is the one reported
  }
  if (prox_before == 0 && prox_clients_ != 0) {
    ReportProxActive(true);
  }
  ORV_CHIP_LOGD("Start sampling. (Client count (A/P) = %d/%d, err = %d)", als_clients_, prox_clients_,
                static_cast<int>(err));
  return err;
}

OrvErr AlspDevice::OnStopSampling(uint32_t type) {
  OrvHighPowerMemoryVote vote(this);
  const uint8_t prox_before = prox_clients_;
  OrvErr err = kOrvErrNone;
  if (type == kProximity || type == kFusionInfo) {
    // A start that failed left no client to take away.
    if (prox_clients_ != 0 && --prox_clients_ != 0) {
      ORV_CHIP_LOGD("Stop sampling. (Client count (A/P) = %d/%d, err = %d)", als_clients_, prox_clients_, 0);
      return kOrvErrNone;
    }
    (void)DisableProximity();  // logged
    if (als_clients_ != 0) {
      (void)EnableLight();  // logged
    }
    prox_state_ = kProxUnknown;
    if (baseline_cal_.running != 0) {
      baseline_cal_.StopCalibration();
    }
  } else if (type == kAmbientLight) {
    if (als_clients_ != 0 && --als_clients_ != 0) {
      ORV_CHIP_LOGD("Stop sampling. (Client count (A/P) = %d/%d, err = %d)", als_clients_, prox_clients_, 0);
      return kOrvErrNone;
    }
    (void)DisableLight();  // logged
    if (prox_clients_ != 0) {
      (void)EnableProximity();  // logged
    }
  } else {
    ORV_CHIP_LOGE("Cannot stop sampling, unsupported type (%d),", static_cast<int>(type));
    return kOrvErrUnsupported;
  }
  if (!AnyClient() && axtalk_cal_.running == 0) {
    err = Disable();
  }
  if (prox_before != 0 && prox_clients_ == 0) {
    ReportProxActive(false);
  }
  ORV_CHIP_LOGD("Stop sampling. (Client count (A/P) = %d/%d, err = %d)", als_clients_, prox_clients_,
                static_cast<int>(err));
  return err;
}

OrvErr AlspDevice::UpdateSampling(uint32_t type) {
  switch (type) {
    case kProximity:
      return UpdateProximitySampling();
    case kAmbientLight:
      return UpdateLightSampling(false);
    default:
      return kOrvErrNone;
  }
}

void AlspDevice::OnSensorTick(const AlspSensor* sensor, uint64_t time_ns) {
  // One run of the interrupt's work per period, by the first sensor that runs.
  const AlspSensor* const order[] = {als_.get(), prox_.get(), fusion_.get()};
  for (const AlspSensor* s : order) {
    if (s != nullptr && s->running()) {
      if (s == sensor) {
        OnInterrupt(time_ns);
      }
      return;
    }
  }
}

void AlspDevice::OnInterrupt(uint64_t now_ns) {
  uint8_t status = 0;
  OrvErr err = bus().Read(kRegStatus, &status, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read STATUS register. (%d)", static_cast<int>(err));
    return;
  }
  if (status == 0) {
    return;
  }
  RegVal1 calibstat{0};
  if ((status & kStatusCalib) != 0) {
    err = bus().Read(kRegCalibStat, &calibstat.value, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", static_cast<int>(err));
    }
  }
  err = bus().Write(kRegStatus, status);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear STATUS register. (%d)", static_cast<int>(err));
  }
  if ((status & kStatusAls) != 0) {
    OnLightInterrupt(now_ns);
  }
  if ((status & kStatusCalib) != 0) {
    axtalk_cal_.OnCalibrationInterrupt(calibstat, OrvGetCurrentTimeNs());
  }
  if ((status & kStatusProx) != 0) {
    OnProximityInterrupt(now_ns);
  }
  // One fusion sample for the interrupt, after both measurements: two of one timestamp would
  // lose the second.
  if (AlspFusionInfoSensor* fusion = fusion_.get()) {
    fusion->SendPending();
  }
}

void AlspDevice::OnWatchdogTimer(void* ctx) { static_cast<AlspDevice*>(ctx)->OnWatchdogTimer(); }

void AlspDevice::OnWatchdogTimer() {
  const bool light = (enable_ & kEnableAls) != 0 && !light_activity_ && (pers_ & 0x0F) == 0;
  const bool prox = (enable_ & kEnableProx) != 0 && !prox_activity_ && (pers_ >> 4) == 0;
  if (light) {
    OrvStatAdd(stat_.light_stuck, 1u);
  }
  if (prox) {
    OrvStatAdd(stat_.prox_stuck, 1u);
  }
  if (light || prox) {
    uint8_t status[9] = {};
    uint8_t enable = 0;
    OrvErr err = bus().Read(kRegStatus, status, sizeof(status));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read STATUS registers (%d).", static_cast<int>(err));
    }
    err = bus().Read(kRegEnable, &enable, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read ENABLE register (%d).", static_cast<int>(err));
    }
    ORV_CHIP_LOGE("Watchdog[l:%d p:%d]: status:%x enable:%x/%x!", light ? 1 : 0, prox ? 1 : 0, status[0], enable,
                  enable_);
    ORV_CHIP_LOGE("Watchdog:status2-9:%x/%x/%x/%x/%x/%x/%x/%x!", status[1], status[2], status[3], status[4], status[5],
                  status[6], status[7], status[8]);
  }
  light_activity_ = false;
  prox_activity_ = false;
  // Not armed once the chip was disabled: nothing to restart.
  (void)watchdog_.Restart();
}

void AlspDevice::DumpCallback(void* ctx, char* buf, size_t size) {
  auto* device = static_cast<AlspDevice*>(ctx);
  if (device == nullptr || buf == nullptr || size == 0) {
    return;
  }
  // On the reader's thread: the panel and the validity stay as the probe left them, the rest is
  // written atomically.
  OrvLightDumpWriter dump(buf, size);
  dump.Append("%s = %d\n", "configured_vsync_delay_nsec", static_cast<int>(OrvStatLoad(device->configured_delay_)));
  if (device->panel_.named()) {
    dump.Text("panel_name", device->panel_.name.text());
  }
  dump.Append("%s = %d\n", "fac_cal_data_is_valid", static_cast<int>(device->panel_.validity));
  dump.Float("lux_scale", OrvStatLoad(device->lux_scale_));
  dump.Float("pdata_scale", OrvStatLoad(device->pdata_scale_));
  dump.Float("vcsel_ma", OrvStatLoad(device->vcsel_ma_));
  dump.Finish(device->tag());
}

void AlspDevice::DispInfoEventHandler(void* ctx, const OrvDispInfoContent& content) {
  (void)static_cast<AlspDevice*>(ctx)->ProcessDisplayInfo(content);  // each failure is logged
}

// ---- Ambient light ----

OrvErr AlspDevice::InitLight() {
  const OrvErr err = ConfigureLight();
  if (err != kOrvErrNone) {
    // The configuration runs with the engines off; the ones that ran before come back.
    const OrvErr restore = bus().Write(kRegEnable, enable_);
    if (restore != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set ENABLE. (%d)", static_cast<int>(restore));
    }
  }
  return err;
}

OrvErr AlspDevice::ConfigureLight() {
  const OrvRegStep steps[] = {
      // The shadow stays: the engines' bits come back with the next enable.
      {kRegEnable, kEnablePon, "Failed to set ENABLE. (%d)"},
      {0xA0, 0x42, "Failed to set 0xA0. (%d)"},
      {0x00, 0x51, "Failed to set 0x00. (%d)"},
      {0x01, 0x44, "Failed to set 0x01. (%d)"},
      {0x02, 0x23, "Failed to set 0x02. (%d)"},
      {0xA0, 0x02, "Failed to set 0xA0. (%d)"},
      {0xA3, 0xE0, "Failed to set 0xA3. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // Every measurement interrupts.
  const uint8_t thresholds[6] = {0xFF, 0xFF, 0xFF, 0, 0, 0};
  err = bus().Write(kRegAlsThresholds, thresholds, sizeof(thresholds));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS thresholds. (%d)", static_cast<int>(err));
    return err;
  }
  als_low_ = 0xFFFFFF;
  als_high_ = 0;
  err = UpdateAlsIntegrationTime();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", static_cast<int>(err));
    return err;
  }
  err = UpdateAlsMaxGain();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t code = gain_override_ >= 0 ? static_cast<uint8_t>(gain_override_) : kStartGainCode;
  const uint8_t gains[2] = {AllNibbles(code), AllNibbles(code)};
  err = WriteGains(gains);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS gain. (%d)", static_cast<int>(err));
    return err;
  }
  uint8_t mod = 0;
  err = bus().Read(kRegModGain4, &mod, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read MOD_GAIN_4. (%d)", static_cast<int>(err));
    return err;
  }
  if (gain_override_ < 0) {
    mod = static_cast<uint8_t>((mod & 0xF0) | kStartGainCode);
  }
  err = bus().Write(kRegModGain4, mod);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
    return err;
  }
  std::fill(std::begin(gain_increases_), std::end(gain_increases_), 0);
  OrvStatStore(configured_delay_, op_hz_ == 60 ? delays_.normal_speed_ns : delays_.high_speed_ns);
  (void)UpdateVsyncDelay(0);  // logged; the light runs with the delay the chip holds
  const uint8_t pers = static_cast<uint8_t>(pers_ & 0xF0);
  err = WritePers(pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear APERS. (%d)", static_cast<int>(err));
    return err;
  }
  lux_filter_.Reset();
  return EnableLight();
}

OrvErr AlspDevice::UpdateAlsMaxGain() {
  if (OffLike()) {
    max_gain_ = kMaxGainCode;
    return kOrvErrNone;
  }
  const int32_t gain = table_.MaxGain(table_.RowOf(brightness_));
  if (gain < 0) {
    ORV_CHIP_LOGW("The table doesn't cover the brightness(%d).", brightness_);
    return kOrvErrNotFound;
  }
  max_gain_ = static_cast<uint8_t>(std::min<int32_t>(gain, kMaxGainCode));
  return kOrvErrNone;
}

OrvErr AlspDevice::UpdateAlsIntegrationTime() {
  uint64_t target = kDisplayOffItimeNs;
  if (astep_us_override_ > 0) {
    target = static_cast<uint64_t>(astep_us_override_ * 1000.0f);
  } else if (disp_received_ && !OffLike()) {
    const int32_t itime = table_.ItimeNs(table_.RowOf(brightness_));
    if (itime <= 0) {
      ORV_CHIP_LOGE("The table doesn't cover the brightness(%d).", brightness_);
      return kOrvErrNotFound;
    }
    target = static_cast<uint64_t>(itime);
    auto drop_timer = [this] {
      if (astep_timer_) {
        astep_timer_->Cancel();
        astep_timer_ = nullptr;
      }
      astep_change_ = kAstepIdle;
    };
    auto arm = [this](uint64_t pending) {
      OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(astep_delay_ns_), OrvTimer::kOneShot, context()->worker(),
                                      &OnDelayedAstepChangeTimer, this, &astep_timer_, kOrvHeapMain);
      if (err == kOrvErrNone) {
        astep_change_ = kAstepPending;
        pending_itime_ns_ = pending;
      }
      return err;
    };
    switch (astep_change_) {
      case kAstepExpired:
        drop_timer();
        break;
      case kAstepPending: {
        if (target == pending_itime_ns_) {
          return kOrvErrNone;
        }
        if (target <= itime_ns_) {
          drop_timer();
          break;
        }
        OrvErr err = arm(target);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to restart delay astep timer. (%d)", static_cast<int>(err));
          drop_timer();
          break;
        }
        return kOrvErrNone;
      }
      case kAstepIdle: {
        if (itime_ns_ == 0 || itime_ns_ >= target) {
          break;
        }
        OrvErr err = arm(target);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to start delay astep timer. (%d)", static_cast<int>(err));
          drop_timer();
          break;
        }
        return kOrvErrNone;
      }
      default:
        ORV_CHIP_LOGE("Wrong astep change state.");
        break;
    }
  }
  return WriteAstep(target);
}

OrvErr AlspDevice::WriteAstep(uint64_t target_ns) {
  if (target_ns == itime_ns_) {
    return kOrvErrNone;
  }
  const uint16_t reg = Timing::Astep(target_ns);
  const uint8_t bytes[2] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8)};
  OrvErr err = bus().Write(kRegAstep, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", static_cast<int>(err));
    return err;
  }
  itime_ns_ = target_ns;
  astep_reg_ = reg;
  delay_adjust_ = static_cast<int64_t>(target_ns) - kAdjustBaseNs;
  (void)UpdateVsyncDelay(0);  // logged
  ORV_CHIP_LOGD("[ALS]sync_delay_adjustment: %d", static_cast<int>(delay_adjust_));
  return kOrvErrNone;
}

void AlspDevice::OnDelayedAstepChangeTimer(void* ctx) { static_cast<AlspDevice*>(ctx)->OnDelayedAstepChangeTimer(); }

void AlspDevice::OnDelayedAstepChangeTimer() {
  if (astep_change_ == kAstepPending) {
    astep_change_ = kAstepExpired;
    (void)UpdateAlsIntegrationTime();  // logged
  }
}

uint8_t AlspDevice::GainCode(uint8_t channel) const {
  // Clear and red in the first byte, green and blue in the second; low nibble first.
  return static_cast<uint8_t>((gains_[channel / 2] >> ((channel % 2) * 4)) & 0x0F);
}

OrvErr AlspDevice::WriteGains(const uint8_t gains[2]) {
  OrvErr err = bus().Write(kRegGains, gains, 2);
  if (err == kOrvErrNone) {
    gains_[0] = gains[0];
    gains_[1] = gains[1];
  }
  return err;
}

float AlspDevice::ComputeLux(const float counts[4]) {
  if (itime_ns_ == 0) {
    return 0.0f;
  }
  float sum = 0;
  for (uint8_t ch = 0; ch < 4; ch++) {
    const auto channel = static_cast<OrvLightGainRatios::Channel>(ch);
    sum += ratios_.Ratio(channel, std::min(GainCode(ch), kMaxGainCode), tag()) * coef_[ch] * counts[ch];
  }
  const float lux = sum * (lux_scale_ * 1'000'000.0f / static_cast<float>(itime_ns_));
  return lux < 0.0f ? 0.0f : lux;
}

void AlspDevice::OnLightInterrupt(uint64_t now_ns) {
  light_activity_ = true;
  if (std::exchange(skip_als_, false)) {
    return;
  }
  uint8_t bytes[16] = {};
  OrvErr err = bus().Read(kRegAlsData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", static_cast<int>(err));
  } else {
    const RawAlsData raw = RawAlsData::FromBytes(bytes);
    const uint32_t saturation = Timing::Saturation(itime_ns_);
    const uint32_t words[5] = {raw.clear, raw.red, raw.green, raw.blue, raw.fifth};
    bool saturated = false;
    float counts[5];
    for (size_t ch = 0; ch < 5; ch++) {
      saturated = saturated || (ch < 4 && words[ch] >= saturation);
      counts[ch] = static_cast<float>(std::min(words[ch], saturation)) / 4.0f;
    }
    Sample sample{};
    sample.timestamp_ns = now_ns;
    float* v = sample.values;
    const float lux = ComputeLux(counts);
    for (size_t ch = 0; ch < 5; ch++) {
      v[kLightClear + ch] = counts[ch];
    }
    v[kLightGainCodes] =
        static_cast<float>(GainCode(0) * 1'000'000 + GainCode(1) * 10'000 + GainCode(2) * 100 + GainCode(3));
    v[kLightItimeNs] = static_cast<float>(itime_ns_);
    v[kLightDelayNs] = static_cast<float>(written_delay_);
    v[kLightVsyncHz] = GetConfiguredAndMeasuredVsyncHz();
    v[kLightDisplayStatus] = status_;
    v[kLightBrightness] = brightness_;
    v[kLightLuma] = luma_;
    v[kLightSlowLux] = lux;
    v[kLightRawLux] = lux;
    v[kLightLeakage] = leakage_;
    const float source = lux_overwrite_ >= 0.0f ? lux_overwrite_ : lux;
    v[kLightLux] = source;
    const bool gain_changed = AutoGain(raw, saturation);
    const bool unsettled = saturated || gain_changed;
    sample.accuracy = unsettled ? 2 : 4;
    if (!unsettled && status_ != 0 && !is_fac_cal_) {
      float means[2];
      lux_filter_.Ingest(std::max(source - leakage_, 0.0f), status_ == 2, means);
      v[kLightLux] = means[0];
      v[kLightSlowLux] = means[1];
    }
    if (!(saturated && !is_fac_cal_)) {
      if (AmbientLightSensor* als = als_.get()) {
        als->OnSample(sample);
      }
      if (AlspFusionInfoSensor* fusion = fusion_.get()) {
        fusion->OnAlsSample(sample);
      }
    }
    (void)UpdateLightSampling(unsettled);  // logged
    if ((pers_ & 0x0F) != 0) {
      (void)UpdateLightThresholds(raw.clear);
    }
    if (rotation_ != kRotationOff) {
      (void)DisableLight();      // logged
      (void)RotateVsyncDelay();  // logged
    }
  }
  if (DoInterlace()) {
    ToProximityPhase();
  } else {
    (void)EnableLight();  // logged
  }
}

bool AlspDevice::AutoGain(const RawAlsData& raw, uint32_t saturation) {
  if (gain_override_ >= 0) {
    return false;
  }
  const auto high = static_cast<uint32_t>(static_cast<float>(saturation) * 0.8f);
  const uint32_t low = saturation / 4;
  const uint32_t words[4] = {raw.clear, raw.red, raw.green, raw.blue};
  uint8_t codes[4];
  for (uint8_t ch = 0; ch < 4; ch++) {
    uint64_t n = words[ch];
    const uint8_t g = std::min(GainCode(ch), kMaxGainCode);
    int32_t cap = max_gain_;
    if (gain_boost_[0] >= 1) {
      cap = std::min(gain_boost_[0], max_gain_ + gain_boost_[1 + ch]);
    }
    cap = std::clamp<int32_t>(cap, 0, kMaxGainCode);
    int32_t next = g;
    if (n > high) {
      next = std::min<int32_t>(std::max<int32_t>(g - 1, 0), cap);
    } else if (n < low) {
      int32_t code = g;
      while (code < cap) {
        code++;
        n *= 2;
        if (n >= low) {
          break;
        }
      }
      next = std::min(code, cap);
    } else {
      next = std::min<int32_t>(g, cap);
    }
    if (next > g) {
      // An increase waits for the fifth request in a row, unless the chip interrupts only on
      // thresholds or the device calibrates in the factory.
      gain_increases_[ch]++;
      if (gain_increases_[ch] > 4 || (pers_ & 0x0F) != 0 || is_fac_cal_) {
        gain_increases_[ch] = 0;
      } else {
        next = g;
      }
    } else {
      gain_increases_[ch] = 0;
    }
    codes[ch] = static_cast<uint8_t>(next);
  }
  const uint8_t gains[2] = {static_cast<uint8_t>(codes[0] | codes[1] << 4),
                            static_cast<uint8_t>(codes[2] | codes[3] << 4)};
  if (gains[0] == gains_[0] && gains[1] == gains_[1]) {
    return false;
  }
  (void)DisableLight();  // logged; the interrupt enables the light again
  OrvErr err = WriteGains(gains);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS gain values. (%d)", static_cast<int>(err));
    return false;
  }
  err = bus().Write(kRegModGain4, codes[0]);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
    return false;
  }
  return true;
}

bool AlspDevice::UpdateLightThresholds(uint32_t clear_count) {
  if (als_low_ <= clear_count && clear_count <= als_high_) {
    return false;
  }
  uint32_t low = 0;
  uint32_t high = 5;
  if (clear_count != 0) {
    const float c = static_cast<float>(clear_count);
    const float d = std::max(0.05f * c, 5.0f);
    low = d < c ? static_cast<uint32_t>(c - d) : 1;
    high = static_cast<uint32_t>(std::min(c + d, static_cast<float>(Timing::Saturation(itime_ns_))));
  }
  low = std::min<uint32_t>(low, 0xFFFFFF);
  high = std::min<uint32_t>(high, 0xFFFFFF);
  if (low == als_low_ && high == als_high_) {
    return false;
  }
  (void)DisableLight();  // logged; the interrupt enables the light again
  const uint8_t bytes[6] = {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8),
                            static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(high),
                            static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high >> 16)};
  OrvErr err = bus().Write(kRegAlsThresholds, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update ALS thresholds (%d)!", static_cast<int>(err));
    return false;
  }
  als_low_ = low;
  als_high_ = high;
  return true;
}

// ---- Proximity ----

OrvErr AlspDevice::InitProximity() {
  prox_state_ = kProxUnknown;
  OrvErr err = bus().Write(kRegPtime, skip_count_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PTIME. (%d)", static_cast<int>(err));
    return err;
  }
  // The start programs 10 mA whatever "vcsel_ma" says; a live change of it reaches the chip.
  RegVal1 pcfg[2];
  VcselMaToPcfg23(kStartVcselMa, pcfg);
  const uint8_t power[2] = {pcfg[0].value, pcfg[1].value};
  err = bus().Write(kRegPcfg2, power, sizeof(power));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set proximity power parameters. (%d)", static_cast<int>(err));
    return err;
  }
  err = bus().Write(kRegTkIPtat, temp_coeff_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set TK_I_PTAT. (%d)", static_cast<int>(err));
    return err;
  }
  tk_i_ptat_ = temp_coeff_;
  const auto mode2 = static_cast<uint8_t>(Pgain1FromFactor(gain1_) | Pgain2FromFactor(gain2_) << 2 | 0x30);
  err = bus().Write(kRegProxMode2, mode2);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PRX_MODE2. (%d)", static_cast<int>(err));
    return err;
  }
  prox_mode2_ = mode2;
  const auto pulse = static_cast<uint8_t>((pulse_count_ == 0 ? 0 : std::min<uint8_t>(pulse_count_, 16) - 1) |
                                          PpulseUsToPlen(pulse_len_us_) << 4);
  err = bus().Write(kRegPulse, pulse);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PRX_PULSE. (%d)", static_cast<int>(err));
    return err;
  }
  pulse_reg_ = pulse;
  err = WritePers(static_cast<uint8_t>(pers_ & 0x0F));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear PPERS. (%d)", static_cast<int>(err));
    return err;
  }
  const auto options =
      static_cast<uint8_t>((prox_options_ & ~kOptionsDelayMode) | (vsync_delay_mode_ != 0 ? kOptionsDelayMode : 0));
  err = bus().Write(kRegProxOptions, options);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set proximity VSYNC delay mode. (%d)", static_cast<int>(err));
    return err;
  }
  prox_options_ = options;
  return UpdateProxDelay();
}

void AlspDevice::MaybeStartCalibration() {
  if (cal_mode_ != 1 && cal_mode_ != 4) {
    return;
  }
  if (baseline_cal_.running != 0 || axtalk_cal_.running != 0) {
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  if (last_cal_ns_ != 0 && now >= last_cal_ns_ && now - last_cal_ns_ < kCalibrationWindowNs) {
    return;
  }
  if (IsHighIr()) {
    return;
  }
  if (cal_mode_ == 4) {
    axtalk_cal_.StartCalibration(true);
  } else {
    baseline_cal_.StartCalibration();
  }
}

bool AlspDevice::IsHighIr() {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegVamb, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read vamb data. (%d)", static_cast<int>(err));
    return false;
  }
  return high_ir_vamb_ <= static_cast<float>(Le16(bytes));
}

float AlspDevice::Distance() const {
  if (dist_overwrite_ >= 0.0f) {
    return dist_overwrite_;
  }
  return prox_state_ == kProxNear ? 0.0f : 5.0f;
}

void AlspDevice::OnProximityInterrupt(uint64_t now_ns) {
  prox_activity_ = true;
  struct Read {
    uint8_t reg;
    const char* failure;
  } const reads[] = {
      {kRegPdata, "TMD3733: Failed to read proximity data. (%d)"},
      {kRegTemp, "TMD3733: Failed to read temp data. (%d)"},
      {kRegVamb, "TMD3733: Failed to read vamb data. (%d)"},
  };
  uint16_t words[3] = {};
  OrvErr err = kOrvErrNone;
  for (size_t i = 0; i < std::size(reads) && err == kOrvErrNone; i++) {
    uint8_t bytes[2] = {};
    err = bus().Read(reads[i].reg, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_LOGE(reads[i].failure, static_cast<int>(err));
    }
    words[i] = Le16(bytes);
  }
  if (err == kOrvErrNone) {
    const RawProxData data{words[0], words[1], words[2]};
    const bool high = high_ir_vamb_ <= static_cast<float>(data.vamb);
    float v = 0;
    const bool on_chip = OnChipPath();
    if (on_chip) {
      const int32_t offset = axtalk_cal_.axtalk * pulse_count_ * 4;
      if (std::exchange(axtalk_cal_.fresh, 0) != 0) {
        axtalk_cal_.reference = offset + data.pdata;
      }
      v = pdata_scale_ * static_cast<float>(offset - axtalk_cal_.reference + data.pdata);
      if (std::exchange(axtalk_cal_.update_thresholds, 0) != 0) {
        UpdateOnChipProxThresholds(data.pdata);
      }
    } else {
      bool ended = false;
      if (!high) {
        ended = baseline_cal_.IngestData(data, pdata_scale_);
      } else if (baseline_cal_.running != 0) {
        // High ambient: the samples would be wrong; the calibration ends without a result.
        baseline_cal_.sample_index = 0;
        baseline_cal_.cycle_index = 0;
        baseline_cal_.done = 0;
        baseline_cal_.running = 0;
        ended = true;
      }
      v = pdata_scale_ * static_cast<float>(data.pdata) - baseline_cal_.baseline;
      if (std::exchange(baseline_cal_.done, 0) != 0) {
        UpdateOnChipProxThresholds(0);
      }
      if (status_ == 0 && ended && ProxMode() != kOrvSensorReportingModeContinuous) {
        SetPpers(1);
      }
    }
    UpdateProxState(v, high);
    Sample sample{};
    sample.timestamp_ns = now_ns;
    sample.accuracy = high ? 1 : 4;
    float* s = sample.values;
    s[kProxDistance] = Distance();
    s[kProxValue] = v;
    s[kProxOffset] = on_chip ? static_cast<float>(axtalk_cal_.axtalk) : baseline_cal_.baseline;
    s[kProxPdata] = data.pdata;
    s[kProxReference] = on_chip ? static_cast<float>(axtalk_cal_.reference) : -1.0f;
    s[kProxPulses] = static_cast<float>(pulse_count_ * 10'000 + pulse_len_us_);
    s[kProxGain1] = gain1_;
    s[kProxDelayNs] = static_cast<float>(prox_delay_ns_);
    s[kProxVsyncHz] = GetConfiguredAndMeasuredVsyncHz();
    s[kProxTemperature] = (static_cast<float>(data.temperature) * -1.465f + 528.0f) / 2.11f + 25.0f;
    s[kProxTkIPtat] = tk_i_ptat_;
    s[kProxVamb] = data.vamb;
    s[kProxBrightness] = brightness_;
    s[kProxLuma] = luma_;
    s[kProxDisplayStatus] = status_;
    s[kProxVcselAndGain2] = vcsel_ma_ * 100.0f + gain2_;
    if (ProximitySensor* prox = prox_.get()) {
      prox->OnSample(sample);
    }
    if (AlspFusionInfoSensor* fusion = fusion_.get()) {
      fusion->OnProxSample(sample);
    }
  }
  if (status_ != 0 && DoInterlace()) {
    ToLightPhase();
  } else {
    (void)EnableProximity();  // logged
  }
}

void AlspDevice::UpdateProxState(float value, bool high_ir) {
  const uint32_t before = prox_state_;
  if (high_ir) {
    prox_state_ = kProxFar;
    if (before != kProxFar) {
      ORV_CHIP_LOGD("Prox State: FAR(high IR)");
    }
    return;
  }
  const auto near = static_cast<float>(near_threshold_);
  const auto far = static_cast<float>(far_threshold_);
  switch (prox_state_) {
    case kProxFar:
      if (value >= near) {
        prox_state_ = kProxNear;
      }
      break;
    case kProxNear:
      if (value <= far) {
        prox_state_ = kProxFar;
      }
      break;
    default:
      prox_state_ = value >= near ? kProxNear : kProxFar;
      break;
  }
  if (prox_state_ != before) {
    ORV_CHIP_LOGD("Prox State: %s", prox_state_ == kProxNear ? "NEAR" : "FAR");
  }
}

void AlspDevice::UpdateOnChipProxThresholds(uint16_t pdata) {
  const double scale = pdata_scale_;
  double piht = 0;
  double pilt = 0;
  if (OnChipPath()) {
    const int32_t offset = axtalk_cal_.axtalk * pulse_count_ * 4;
    if (std::exchange(axtalk_cal_.fresh, 0) != 0) {
      axtalk_cal_.reference = offset + pdata;
    }
    const double shift = static_cast<double>(axtalk_cal_.reference) - offset;
    piht = std::trunc(near_threshold_ / scale) + shift;
    pilt = std::trunc(far_threshold_ / scale) + shift;
  } else {
    const double baseline = baseline_cal_.baseline;
    piht = std::trunc(std::trunc(baseline + near_threshold_) / scale);
    pilt = std::trunc(std::trunc(baseline + far_threshold_) / scale);
  }
  // Computed values outside the register's 16 bits would wrap and silence the interrupts.
  const uint16_t high = ClampThreshold(piht);
  const uint16_t low = ClampThreshold(pilt);
  (void)DisableProximity();  // logged; the caller enables the engine again
  const uint8_t bytes[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high),
                            static_cast<uint8_t>(high >> 8)};
  OrvErr err = bus().Write(kRegProxThresholds, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set [PILT, PIHT] (%d)", static_cast<int>(err));
    return;
  }
  pilt_ = low;
  piht_ = high;
  ORV_CHIP_LOGD("[PROX] Thresholds updated to pilt=%d piht=%d", low, high);
}

// ---- Software baseline calibration ----

void ManualBaselineCal::StartCalibration() {
  running = 1;
  sample_index = 0;
  cycle_index = 0;
  samples = 4;
  cycles = 4;
}

void ManualBaselineCal::StartFacCalibration() {
  running = 1;
  sample_index = 0;
  samples = 30;
  cycle_index = 0;
  cycles = 1;
}

void ManualBaselineCal::StopCalibration() {
  sample_index = 0;
  cycle_index = 0;
  done = 1;
  running = 0;
}

bool ManualBaselineCal::IngestData(const RawProxData& pdata, float scale) {
  if (running == 0) {
    return false;
  }
  data[sample_index++] = pdata.pdata;
  if (sample_index < std::min<size_t>(samples, kMaxSamples)) {
    return false;
  }
  float sum = 0;
  float max = data[0];
  float min = data[0];
  for (uint8_t i = 0; i < sample_index; i++) {
    sum += data[i];
    max = std::max(max, data[i]);
    min = std::min(min, data[i]);
  }
  const float mean = sum / static_cast<float>(sample_index);
  if (cycle_index == 0) {
    baseline = mean * scale;
    ORV_CHIP_LOGD("[PROX]Initial(full) baseline: %f", baseline);
  } else {
    baseline = (mean * scale + baseline * cycle_index) / static_cast<float>(cycle_index + 1);
    ORV_CHIP_LOGD("[PROX]Updated baseline: %f", baseline);
  }
  ORV_CHIP_LOGD("[PROX]max: %f, min: %f, scale: %f", max, min, scale);
  sample_index = 0;
  cycle_index++;
  if (cycle_index >= cycles) {
    cycle_index = 0;
    done = 1;
    running = 0;
    return true;
  }
  return false;
}

// ---- On-chip crosstalk calibration ----

void OnChipAxTalkCal::CancelTimer() {
  refcount::reffed_ptr<OrvTimer> timer = std::move(timer_);
  if (timer) {
    timer->Cancel();
  }
}

void OnChipAxTalkCal::StartCalibration(bool auto_offset) {
  if (running != 0) {
    ORV_CHIP_LOGW("Cannot start AXTalk calibration, already running");
    return;
  }
  if (retries >= kMaxRetries) {
    retries = 0;
  }
  AlspDevice& d = *owner_;
  OrvChipBus& bus = d.bus();
  const char* failure = nullptr;
  OrvErr err = bus.Write(AlspDevice::kRegEnable, 0);
  if (err != kOrvErrNone) {
    failure = "TMD3733: Failed to disable sensors for AXTALK calibration. (%d)";
  } else {
    d.enable_ = 0;
    err = d.WriteEnable(static_cast<uint8_t>(d.enable_ | AlspDevice::kEnablePon));
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to assert PON for AXTALK calibration. (%d)";
    }
  }
  if (err == kOrvErrNone) {
    err = bus.Write(AlspDevice::kRegCalSelect, 0xC0);
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to set the PRX_CAL_SELECT to PRX_AXTALK. (%d)";
    }
  }
  if (err == kOrvErrNone) {
    err = bus.Write(AlspDevice::kRegBinSearch, 0x20);
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to set the binary search target. (%d)";
    }
  }
  const uint8_t bit = auto_offset ? kOptionsAutoOffset : 0;
  if (err == kOrvErrNone && (d.prox_options_ & kOptionsAutoOffset) != bit) {
    const auto options = static_cast<uint8_t>((d.prox_options_ & ~kOptionsAutoOffset) | bit);
    err = bus.Write(AlspDevice::kRegProxOptions, options);
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to set auto offset adjustment. (%d)";
    } else {
      d.prox_options_ = options;
    }
  }
  if (err == kOrvErrNone) {
    err = bus.Write(AlspDevice::kRegCalib, 0x01);
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to start AXTALK calibration. (%d)";
    }
  }
  if (err == kOrvErrNone) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kTimeoutNs), OrvTimer::kOneShot, d.context()->worker(),
                             &OnChipAxTalkCal::OnTimeout, this, &timer_, kOrvHeapMain);
    if (err != kOrvErrNone) {
      failure = "TMD3733: Failed to start AXTALK timer. (%d)";
    }
  }
  if (err != kOrvErrNone) {
    ORV_LOGE(failure, static_cast<int>(err));
    StopCalibration();
    d.ResumeAlsAndProx();
    return;
  }
  running = 1;
}

void OnChipAxTalkCal::StopCalibration() {
  CancelTimer();
  OrvErr err = owner_->bus().Write(AlspDevice::kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB. (%d)", static_cast<int>(err));
  }
  running = 0;
}

void OnChipAxTalkCal::UpdateAxtalkValueFromChip() {
  uint8_t bytes[2] = {};
  OrvErr err = owner_->bus().Read(AlspDevice::kRegAxtalk, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read PRX_AXTALK. (%d)", static_cast<int>(err));
    return;
  }
  axtalk = static_cast<int16_t>((bytes[1] & 1) != 0 ? -static_cast<int16_t>(bytes[0]) : bytes[0]);
  fresh = 1;
  update_thresholds = 1;
}

void OnChipAxTalkCal::Finish(uint64_t now_ns) {
  StopCalibration();
  UpdateAxtalkValueFromChip();
  ORV_CHIP_LOGD("axtalk result = %d", axtalk);
  retries = 0;
  owner_->last_cal_ns_ = now_ns;
  owner_->ResumeAlsAndProx();
}

void OnChipAxTalkCal::OnCalibrationInterrupt(const RegVal1& calibstat, uint64_t now_ns) {
  if ((calibstat.value & 0x01) != 0 && running != 0) {
    Finish(now_ns);
    return;
  }
  if ((calibstat.value & 0x02) == 0) {
    return;
  }
  // The chip adjusted its offset.
  if (owner_->IsHighIr()) {
    OrvErr err = owner_->bus().Write(AlspDevice::kRegAxtalk, static_cast<uint8_t>(axtalk));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to write PRX_AXTALK. (%d)", static_cast<int>(err));
    }
    return;
  }
  UpdateAxtalkValueFromChip();
  if (running == 0) {
    uint8_t bytes[2] = {};
    OrvErr err = owner_->bus().Read(AlspDevice::kRegVamb, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read vamb data. (%d)", static_cast<int>(err));
    } else {
      ORV_CHIP_LOGD("VAMB Data: %d", Le16(bytes));
    }
    ORV_CHIP_LOGD("Run calibration again to speed up offset adjustment.");
    StartCalibration(true);
  }
}

void OnChipAxTalkCal::OnTimeout() {
  if (running == 0) {
    return;
  }
  uint8_t calibstat = 0;
  OrvErr err = owner_->bus().Read(AlspDevice::kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("AXTALK calibration timed out and failed to read CALIBSTAT. (%d)", static_cast<int>(err));
    StopCalibration();
    owner_->ResumeAlsAndProx();
    return;
  }
  if ((calibstat & 0x01) == 0) {
    ORV_CHIP_LOGW("AXTALK calibration timed out.");
    StopCalibration();
    owner_->ResumeAlsAndProx();
    if (retries < kMaxRetries) {
      StartCalibration((owner_->prox_options_ & kOptionsAutoOffset) != 0);
      retries++;
    } else {
      ORV_CHIP_LOGW("AXTALK calibration timed out %d times, give up.", kMaxRetries);
    }
    return;
  }
  ORV_CHIP_LOGW("AXTALK calibration timed out but calibration finished.");
  Finish(OrvGetCurrentTimeNs());
}

void OnChipAxTalkCal::Clear() {
  if (running != 0) {
    ORV_CHIP_LOGW("Calibration is not finished, please clear the result later.");
    return;
  }
  const uint8_t zero[2] = {0, 0};
  OrvErr err = owner_->bus().Write(AlspDevice::kRegAxtalk, zero, sizeof(zero));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear PRX_AXTALK. (%d)", static_cast<int>(err));
    return;
  }
  axtalk = 0;
  fresh = 1;
  update_thresholds = 1;
}

// ---- Display synchronisation ----

OrvErr AlspDevice::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  if (content.display_id != display_id_) {
    return kOrvErrNone;
  }
  const auto brightness = static_cast<uint16_t>(content.brightness);
  const auto refresh = static_cast<uint8_t>(content.refresh_rate);
  const auto status = static_cast<uint8_t>(content.status);
  const bool status_changed = status != status_;
  const bool brightness_changed = brightness != brightness_;
  const bool op_changed = content.op_hz != op_hz_;
  bool update = status_changed || refresh != refresh_rate_ || op_changed;
  if (!update && brightness_changed && table_.row_count != 0) {
    update = table_.RowOf(brightness_) != table_.RowOf(brightness);
  }
  if (status_changed || brightness_changed || op_changed) {
    ORV_CHIP_LOGD("dbv:%d leakage:%f refresh_rate:%d status:%d op_hz:%d [%d]", brightness, content.leakage, refresh,
                  status, content.op_hz, update ? 1 : 0);
  }
  if (status_ == 0 && status != 0) {
    lux_filter_.Reset();
  }
  brightness_ = brightness;
  refresh_rate_ = refresh;
  if (status_changed) {
    prev_status_ = status_;
    status_ = status;
  }
  leakage_ = content.leakage;
  luma_ = content.luma;
  if (op_changed) {
    op_hz_ = content.op_hz;
    OrvStatStore(configured_delay_, op_hz_ == 60 ? delays_.normal_speed_ns : delays_.high_speed_ns);
    (void)WriteVsyncDelay(AdjustDelay(configured_delay_));  // logged
  }
  return update ? DisplayInfoUpdated() : kOrvErrNone;
}

OrvErr AlspDevice::DisplayInfoUpdated() {
  disp_received_ = true;
  OrvHighPowerMemoryVote vote(this);
  enable_ = 0;
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", static_cast<int>(err));
  }
  if (err == kOrvErrNone) {
    err = UpdateVsyncFreq();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update VSYNC frequency. (%d)", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    err = UpdateAlsIntegrationTime();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    err = UpdateAlsMaxGain();
  }
  if (err == kOrvErrNone) {
    err = UpdateProxDelay();
  }
  if (err == kOrvErrNone) {
    uint8_t pers = 0;
    bool write = false;
    if (status_ == 0) {
      const bool keep_ppers = baseline_cal_.running != 0 || ProxMode() == kOrvSensorReportingModeContinuous;
      const bool keep_apers = LightMode() == kOrvSensorReportingModeContinuous;
      const uint8_t ppers = keep_ppers ? static_cast<uint8_t>(pers_ >> 4) : 1;
      const uint8_t apers = keep_apers ? static_cast<uint8_t>(pers_ & 0x0F) : 1;
      pers = static_cast<uint8_t>(ppers << 4 | apers);
      write = pers != pers_;
    } else {
      write = pers_ != 0;
    }
    if (write) {
      err = WritePers(pers);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PERS. (%d)", static_cast<int>(err));
      } else {
        ORV_CHIP_LOGD("Updated PERS values PPERS=%d APERS=%d", pers >> 4, pers & 0x0F);
      }
    }
  }
  ResumeAlsAndProx();
  light_activity_ = true;
  prox_activity_ = true;
  return err;
}

OrvErr AlspDevice::UpdateVsyncFreq() {
  uint32_t f = vsync_freq_override_;
  if (f == 0) {
    if (!disp_received_) {
      f = 30;
    } else if (status_ != 0) {
      f = refresh_rate_ < 10 ? op_hz_ : refresh_rate_;
    } else {
      f = 10;
    }
  }
  const uint16_t target = Timing::VsyncTarget(f);
  const uint8_t bytes[2] = {static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8)};
  OrvErr err = bus().Write(kRegVsyncTarget, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set VSYNC frequency. (%d)", static_cast<int>(err));
    return err;
  }
  vsync_freq_ = f;
  vsync_target_ = target;
  if (RotationCondition()) {
    rotation_ = kRotating;
  } else if (rotation_ != kRotationOff) {
    rotation_ = kRotationEnding;
    (void)RotateVsyncDelay();  // logged
  }
  return kOrvErrNone;
}

bool AlspDevice::RotationCondition() const {
  const uint32_t f = vsync_freq_;
  return anti_aliasing_ != 0 && f != 0 && (120 % f == 0 || 100 % f == 0) && status_ == 1;
}

void AlspDevice::UpdateVsyncDelayMode() {
  if (RotationCondition()) {
    rotation_ = kRotating;
  } else if (rotation_ != kRotationOff) {
    rotation_ = kRotationEnding;
  }
}

float AlspDevice::GetConfiguredAndMeasuredVsyncHz() {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegVsyncPeriod, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read VSYNC_PERIOD. (%d)", static_cast<int>(err));
    return -1.0f;
  }
  const uint16_t period = Le16(bytes);
  const uint32_t measured = period != 0 ? (368'640u + period - 1) / period : 0;
  return static_cast<float>(vsync_freq_ * 1000 + measured);
}

uint32_t AlspDevice::AdjustDelay(int64_t x) const {
  if (OffLike()) {
    return static_cast<uint32_t>(std::max<int64_t>(x, 0));
  }
  int64_t d = x - delay_adjust_;
  if (d < 0) {
    d += EmPeriodNs();
  }
  if (d > kFrame120HzNs - 1 && vsync_freq_ == 120) {
    d -= kFrame120HzNs;
  }
  if (d < 0) {
    ORV_CHIP_LOGE("Sync delay shouldn't be less than 0 after adjustment.");
    return static_cast<uint32_t>(std::max<int64_t>(x, 0));
  }
  return static_cast<uint32_t>(d);
}

OrvErr AlspDevice::UpdateVsyncDelay(int64_t delay_ns) {
  return WriteVsyncDelay(AdjustDelay(delay_ns > 0 ? delay_ns : configured_delay_));
}

OrvErr AlspDevice::WriteVsyncDelay(uint32_t delay_ns) {
  const uint16_t reg = Timing::NsToUnits(delay_ns);
  const uint8_t bytes[2] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8)};
  OrvErr err = bus().Write(kRegAlsDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set als vsync delay (err:%d)", static_cast<int>(err));
    return err;
  }
  written_delay_ = delay_ns;
  return kOrvErrNone;
}

OrvErr AlspDevice::WriteProxVsyncDelay(uint32_t delay_ns) {
  const uint16_t reg = Timing::NsToUnits(delay_ns);
  const uint8_t bytes[2] = {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8)};
  OrvErr err = bus().Write(kRegProxDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set prox vsync delay (err:%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr AlspDevice::UpdateProxDelay() {
  if (OffLike()) {
    return kOrvErrNone;
  }
  const size_t row = table_.RowOf(brightness_);
  if (table_.ProxDelayColumn(refresh_rate_, op_hz_) == nullptr) {
    ORV_CHIP_LOGD("No matched prox delay for the refresh rate(%d).", refresh_rate_);
    return kOrvErrNone;
  }
  const int32_t us = table_.ProxDelayUs(row, refresh_rate_, op_hz_);
  ORV_CHIP_LOGD("vsync_delay_usec: %d", us);
  if (us < 0) {
    ORV_CHIP_LOGW("The prox delay table doesn't cover the brightness(%d).", brightness_);
    return kOrvErrNotFound;
  }
  prox_delay_ns_ = static_cast<uint32_t>(us) * 1000u;
  (void)WriteProxVsyncDelay(prox_delay_ns_);  // logged
  return kOrvErrNone;
}

OrvErr AlspDevice::RotateVsyncDelay() {
  const int64_t period = EmPeriodNs();
  const int64_t d = configured_delay_;
  int64_t next = 0;
  if (rotation_ == kRotationEnding) {
    next = d;
    rotation_ = kRotationOff;
  } else if (anti_aliasing_ == 0) {
    ORV_CHIP_LOGE("Trying to rotate sync-delay but mode is set to disable.");
    return kOrvErrNone;
  } else {
    next = static_cast<int64_t>(written_delay_) + delay_adjust_ + period * rotation_step_;
    if (next > d + ((em_cycles_ >> 1) - 1) * period) {
      next = d;
    }
  }
  if (next <= 0) {
    next = d;
  }
  return WriteVsyncDelay(AdjustDelay(next));
}

bool AlspDevice::DoInterlace() const {
  return status_ != 0 && interlacing_ && prox_clients_ != 0 && (!is_fac_cal_ || als_clients_ != 0);
}

void AlspDevice::ToProximityPhase() {
  phase_ = kPhaseProximity;
  (void)DisableLight();                      // logged
  (void)WriteVsyncDelay(configured_delay_);  // logged
  (void)EnableProximity();                   // logged
}

void AlspDevice::ToLightPhase() {
  phase_ = kPhaseLight;
  (void)DisableProximity();                               // logged
  (void)WriteVsyncDelay(AdjustDelay(configured_delay_));  // logged
  (void)EnableLight();                                    // logged
}

void AlspDevice::ResumeAlsAndProx() {
  if (!AnyClient()) {
    if (axtalk_cal_.running == 0) {
      (void)Disable();  // logged
    }
    return;
  }
  if (DoInterlace()) {
    if (phase_ == kPhaseProximity) {
      (void)WriteVsyncDelay(configured_delay_);  // logged
      (void)EnableProximity();                   // logged
    } else {
      (void)EnableLight();  // logged
    }
    return;
  }
  if (prox_clients_ != 0) {
    (void)WriteVsyncDelay(configured_delay_);  // logged
    (void)EnableProximity();                   // logged
  }
  if (als_clients_ != 0) {
    (void)EnableLight();  // logged
  }
}

OrvErr AlspDevice::WritePers(uint8_t value) {
  OrvErr err = bus().Write(kRegPers, value);
  if (err == kOrvErrNone) {
    pers_ = value;
  }
  return err;
}

OrvErr AlspDevice::UpdateLightSampling(bool force) {
  uint8_t want = 0;
  if (!force && status_ == 0) {
    want = LightMode() == kOrvSensorReportingModeOnChange ? 1 : 0;
  }
  const uint8_t apers = pers_ & 0x0F;
  if ((apers == 0) == (want == 0)) {
    return kOrvErrNone;
  }
  (void)DisableLight();  // logged
  OrvErr err = WritePers(static_cast<uint8_t>((pers_ & 0xF0) | want));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PERS. (%d)", static_cast<int>(err));
  }
  ORV_CHIP_LOGD("[ALS]New APERS: %d", want);
  (void)EnableLight();  // logged
  return err;
}

OrvErr AlspDevice::UpdateProximitySampling() {
  uint8_t want = 0;
  if (baseline_cal_.running == 0 && ProxMode() != kOrvSensorReportingModeContinuous) {
    want = status_ != 0 ? 0 : 1;
  }
  const uint8_t ppers = static_cast<uint8_t>(pers_ >> 4);
  if ((ppers == 0) == (want == 0)) {
    return kOrvErrNone;
  }
  (void)DisableProximity();  // logged
  OrvErr err = WritePers(static_cast<uint8_t>((pers_ & 0x0F) | want << 4));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PERS. (%d)", static_cast<int>(err));
  }
  ORV_CHIP_LOGD("[PROX]New PPERS: %d", want);
  (void)EnableProximity();  // logged
  return err;
}

void AlspDevice::SetPpers(uint8_t ppers) {
  if ((pers_ >> 4) == ppers) {
    return;
  }
  (void)DisableProximity();  // logged; the caller enables the engine again
  OrvErr err = WritePers(static_cast<uint8_t>((pers_ & 0x0F) | ppers << 4));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PPERS. (%d)", static_cast<int>(err));
    return;
  }
  ORV_CHIP_LOGD("[PROX]New PPERS: %d", ppers);
}

// ---- Registry ----

OrvErr AlspDevice::InitRegistry() {
  OrvRegistryNode* device_node = node();
  OrvString path;
  OrvErr err = OrvRegistryMgr::inst_->GetNodePath(device_node, &path);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to obtain the device registry node path, err = %d", static_cast<int>(err));
    return err;
  }
  err = device_listener_.filter().Init(path.c_str(), kSensorChildren, std::size(kSensorChildren));
  if (err != kOrvErrNone) {
    return err;
  }
  // "intr_id" is the interrupt line's, read with the bus.
  uint32_t value = 0;
  if (device_node->GetPropValue("priority", &priority_) != kOrvErrNone) {
    ORV_CHIP_LOGW("Device priority not found.");
  }
  if (device_node->GetPropValue("display_id", &value) == kOrvErrNone) {
    display_id_ = static_cast<uint8_t>(value);
  }
  if (device_node->GetPropValue("interlacing", &value) == kOrvErrNone) {
    interlacing_ = value != 0;
  }
  if (device_node->GetPropValue("anti_aliasing", &value) == kOrvErrNone && value != 0) {
    anti_aliasing_ = 1;
  }
  if (device_node->GetPropValue("is_fac_cal", &value) == kOrvErrNone && value != 0) {
    is_fac_cal_ = true;
    anti_aliasing_ = 0;
  }
  (void)ReadVsyncDelaysFromRegistry(device_node);  // each bad value is logged; the defaults stay
  err = panel_.Read(display_id_, is_fac_cal_, tag());
  if (err != kOrvErrNone) {
    return err;
  }
  err = device_listener_.filter().SetPanel(panel_.named() ? panel_.name.text() : "");
  if (err == kOrvErrNone) {
    err = fac_cal_.BuildPath(device_node, tag());
  }
  if (err == kOrvErrNone) {
    err = fac_cal_listener_.filter().Init(fac_cal_.path(), kSensorChildren, std::size(kSensorChildren));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = fac_cal_.Update(tag());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = InitRegistryProximity();
  if (err == kOrvErrNone) {
    err = InitRegistryAmbientLight();
  }
  if (err == kOrvErrNone && panel_.named()) {
    err = InitRegistryByPanel(panel_.name.text());
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (fac_cal_.node() != nullptr) {
    (void)InitRegistryProximityFacCal();     // always 0
    (void)InitRegistryAmbientLightFacCal();  // always 0
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::ListenRegistry() {
  OrvWorker* worker = context()->worker();
  if (device_listener_.Listen(OrvRegistryMgr::kSubtreePropChanges, &OnDeviceNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to listen on device registry.");
    return kOrvErrNotAvailable;
  }
  if (fac_cal_listener_.Listen(OrvRegistryMgr::kSubtreeAddsAndPropChanges, &OnFacCalNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to listen on fac cal registry.");
    return kOrvErrNotAvailable;
  }
  return kOrvErrNone;
}

void AlspDevice::ClearEnable() {
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", static_cast<int>(err));
  }
}

void AlspDevice::RestoreEnable() {
  OrvErr err = bus().Write(kRegEnable, enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", static_cast<int>(err));
  }
}

OrvErr AlspDevice::ReadVsyncDelaysFromRegistry(const OrvRegistryNode* node) {
  OrvErr err = delays_.Read(node, "vsync_delay_ns", "vsync_delay_2_ns", tag());
  if (delays_.read_high_speed) {
    // The high-speed delay reaches the chip at once, unadjusted.
    OrvStatStore(configured_delay_, delays_.high_speed_ns);
    ClearEnable();
    (void)WriteVsyncDelay(delays_.high_speed_ns);  // logged
    RestoreEnable();
  }
  return err;
}

OrvErr AlspDevice::InitRegistryProximity() {
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = node()->FindChild("prox", &prox);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  return ParseProximityConfig(prox.get(), true);
}

bool AlspDevice::UsableScale(float scale) {
  if (std::isfinite(scale) && scale != 0.0f) {
    return true;
  }
  ORV_CHIP_LOGE("pdata_scale %f refused, keeping %f.", scale, pdata_scale_);
  return false;
}

OrvErr AlspDevice::ReadPdataScale(const OrvRegistryNode* node, float* out) {
  float scale = 0;
  OrvErr err = node->GetPropValue("pdata_scale", &scale);
  if (err == kOrvErrNone && !UsableScale(scale)) {
    return kOrvErrInvalidData;
  }
  if (err == kOrvErrNone) {
    *out = scale;
  }
  return err;
}

OrvErr AlspDevice::ParseProximityConfig(const OrvRegistryNode* prox, bool required) {
  float vcsel = 0;
  float scale = 0;
  uint8_t mode = 0;
  using Log = OrvLightProp::Log;
  const OrvLightProp rows[] = {
      {"vcsel_ma", &vcsel, true},
      {"auto_baseline", &mode, false, Log::kNone},
      {"gain1", &gain1_, true},
      {"gain2", &gain2_, true},
      {"pulse_count", &pulse_count_, true},
      {"pulse_len_us", &pulse_len_us_, true},
      {"filter_len", &filter_len_, true},
      {"skip_count", &skip_count_, true},
      {"pdata_scale", &scale, true},
      {"far_threshold", &far_threshold_, true},
      {"near_threshold", &near_threshold_, true},
  };
  enum : uint64_t { kVcsel = 1u << 0, kMode = 1u << 1, kScale = 1u << 8 };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(prox, "prox", rows, required, &read, tag());
  if ((read & kVcsel) != 0) {
    OrvStatStore(vcsel_ma_, vcsel);
  }
  if ((read & kMode) != 0) {
    constexpr uint32_t kModes[] = {0, 1, 4};
    if (mode < std::size(kModes)) {
      cal_mode_ = kModes[mode];
    }
  }
  if (err == kOrvErrNone && (read & kScale) != 0) {
    if (!UsableScale(scale)) {
      ORV_CHIP_LOGE("Bad \"pdata_scale\" prox property. (%d)", static_cast<int>(kOrvErrInvalidData));
      return kOrvErrInvalidData;
    }
    OrvStatStore(pdata_scale_, scale);
    baseline_cal_.baseline = scale * 1023.0f;
  }
  return err;
}

OrvErr AlspDevice::ReadGainBoost(const OrvRegistryNode* als, bool required) {
  int values[5] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(als, "max_gain_chan_boost", std::size(values), values, count, tag());
  if (err == kOrvErrNotFound) {
    if (required) {
      ORV_CHIP_LOGE("Missing \"max_gain_chan_boost\". No gain boost. ");
    }
    return kOrvErrNone;
  }
  if (err == kOrvErrNone && count != std::size(values)) {
    err = kOrvErrInvalidData;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"max_gain_chan_boost\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  std::copy(std::begin(values), std::end(values), gain_boost_);
  return kOrvErrNone;
}

OrvErr AlspDevice::InitRegistryAmbientLight() {
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = node()->FindChild("als", &als);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  float scale = 0;
  err = als->GetPropValue("lux_scale", &scale);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"lux_scale\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  OrvStatStore(lux_scale_, scale);
  // An absent ratio never fails the start: the reading says which one a lux needs.
  err = ratios_.Read(als.get(), nullptr, tag());
  if (err != kOrvErrNone) {
    return err;
  }
  constexpr const char* kCoefs[] = {"c_coef", "r_coef", "g_coef", "b_coef"};
  for (size_t i = 0; i < 4; i++) {
    err = als->GetPropValue(kCoefs[i], &coef_[i]);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Bad \"%s\" als property. (%d)", kCoefs[i], static_cast<int>(err));
      return err;
    }
  }
  err = table_.ParseFromRegistry(als.get(), tag());
  if (err != kOrvErrNone) {
    return err;
  }
  err = ReadGainBoost(als.get(), true);
  if (err != kOrvErrNone) {
    return err;
  }
  if (als->GetPropValue("EM_cycle_count_60Hz", &em_cycles_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"EM_cycle_count_60Hz\" als property, use default");
  }
  if (als->GetPropValue("rotation_step_size", &rotation_step_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"rotation_step_size\" als property, use default");
  }
  uint16_t delay_ms = 0;
  if (als->GetPropValue("change_astep_delay_ms", &delay_ms) == kOrvErrNone) {
    astep_delay_ns_ = delay_ms * 1'000'000ull;
  } else {
    ORV_CHIP_LOGE("Missing \"change_astep_delay_ms\" als property, use default");
  }
  if (als->GetPropValue("high_IR_vamb_threshold", &high_ir_vamb_) == kOrvErrNone) {
    ORV_CHIP_LOGD("high_IR_vamb_threshold = %f", high_ir_vamb_);
  } else {
    ORV_CHIP_LOGW("Missing \"high_IR_vamb_threshold\" als property, use default.");
  }
  return lux_filter_.InitFromRegistry(als.get(), tag());
}

OrvErr AlspDevice::InitRegistryByPanel(const char* panel_name) {
  OrvLightPanelNode panel;
  OrvErr err = panel.Find(node(), panel_name, tag());
  if (err != kOrvErrNone || !panel.found()) {
    return err;
  }
  err = ReadVsyncDelaysFromRegistry(panel.node());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  err = panel.Prox(&child, tag());
  if (err == kOrvErrNone && child) {
    err = ParseProximityConfig(child.get(), false);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  child = nullptr;
  err = panel.Als(&child, tag());
  if (err != kOrvErrNone || !child) {
    return err;
  }
  return InitRegistryAmbientLightByPanel(child.get());
}

OrvErr AlspDevice::InitRegistryAmbientLightByPanel(const OrvRegistryNode* als) {
  float value = 0;
  OrvErr err = als->GetPropValue("lux_scale", &value);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, value);
    ORV_CHIP_LOGI("lux_scale: %f", value);
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"lux_scale\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  // The panel may give only some of the table's arrays.
  err = table_.ParseFromRegistry(als, tag());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = ReadGainBoost(als, false);
  if (err != kOrvErrNone) {
    return err;
  }
  err = als->GetPropValue("high_IR_vamb_threshold", &value);
  if (err == kOrvErrNone) {
    high_ir_vamb_ = value;
    ORV_CHIP_LOGD("high_IR_vamb_threshold = %f", high_ir_vamb_);
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"high_IR_vamb_threshold\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  return ratios_.Read(als, nullptr, tag());
}

OrvErr AlspDevice::InitRegistryProximityFacCal() {
  if (panel_.validity == OrvLightFacCalValidity::kUnset) {
    ORV_CHIP_LOGE("fac_cal_data_is_valid_ is not set!");
    return kOrvErrNone;
  }
  if (panel_.validity != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = fac_cal_.node()->FindChild("prox", &prox);
  if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No factory calibration node for PROX found.");
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for PROX. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for PROX.");
  float value = 0;
  err = ReadPdataScale(prox.get(), &value);
  if (err == kOrvErrNone) {
    OrvStatStore(pdata_scale_, value);
    baseline_cal_.baseline = value * 1023.0f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated PDATA scale. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("vcsel_ma", &value);
  if (err == kOrvErrNone) {
    OrvStatStore(vcsel_ma_, value);
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated VCSEL current. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("pdata_baseline", &value);
  if (err == kOrvErrNone) {
    baseline_cal_.baseline = value;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated PDATA baseline. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("temp_coeff", &value);
  if (err == kOrvErrNone) {
    // Written at the next proximity start.
    temp_coeff_ = static_cast<uint8_t>(static_cast<int>(value));
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated temp_coeff. (%d)", static_cast<int>(err));
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::InitRegistryAmbientLightFacCal() {
  if (panel_.validity == OrvLightFacCalValidity::kUnset) {
    ORV_CHIP_LOGE("fac_cal_data_is_valid_ is not set!");
    return kOrvErrNone;
  }
  if (panel_.validity != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = fac_cal_.node()->FindChild("als", &als);
  if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No factory calibration node for ALS found.");
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for ALS. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for ALS.");
  float value = 0;
  err = als->GetPropValue("lux_scale", &value);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, value);
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated lux scale. (%d)", static_cast<int>(err));
  }
  err = ratios_.Read(als.get(), nullptr, tag());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return kOrvErrNone;
  }
  err = ReadVsyncDelaysFromRegistry(als.get());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return kOrvErrNone;
  }
  err = als->GetPropValue("rc_trim", &value);
  if (err == kOrvErrNone) {
    osc_trimmed_ = value < 0.0f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated rc_trim. (%d)", static_cast<int>(err));
  }
  err = als->GetPropValue("osc_tune", &value);
  if (err == kOrvErrNone) {
    const auto tune = static_cast<int8_t>(static_cast<int>(value));
    ORV_CHIP_LOGD("osc_tune: %d", tune);
    (void)UpdateOscTune(tune);  // logged
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated osc_tune. (%d)", static_cast<int>(err));
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::UpdateOscTune(int8_t value) {
  if (!osc_trimmed_) {
    return kOrvErrNone;
  }
  enable_ = 0;
  const OrvRegStep steps[] = {
      {kRegEnable, 0, "Failed to clear ENABLE. (%d)"},
      {kRegOscMode, 0x10, "Failed to set oscillator calibration mode. (%d)"},
      {kRegOscReset, 0x80, "Failed to disable the osc_tune reset. (%d)"},
      {kRegOscTune, static_cast<uint8_t>(value), "Failed to write OSC_TUNE register. (%d)"},
  };
  // On a failure the engines stay off: a chip on a half-written oscillator measures nothing useful.
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  ResumeAlsAndProx();
  return kOrvErrNone;
}

void AlspDevice::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<AlspDevice*>(ctx);
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device->device_listener_.filter().Classify(event->path(), &child);
  if (place == OrvLightPathFilter::Place::kChild || place == OrvLightPathFilter::Place::kPanelChild) {
    if (child != nullptr && Named(child, "prox")) {
      device->OnRegistryEventProximity(event, false);
    } else {
      device->OnRegistryEventLight(event, false);
    }
  } else if (place != OrvLightPathFilter::Place::kNone) {
    device->OnRegistryEventDevice(event);
  }
}

void AlspDevice::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<AlspDevice*>(ctx)->OnFacCalNodeEvent(event);
}

void AlspDevice::ApplyLiveAlsDelay(uint32_t value, bool normal_speed, bool device_node) {
  ClearEnable();
  (normal_speed ? delays_.normal_speed_ns : delays_.high_speed_ns) = value;
  if (device_node) {
    if ((op_hz_ == 60) == normal_speed) {
      OrvStatStore(configured_delay_, value);
      rotation_ = kRotationOff;
      anti_aliasing_ = 0;
      ORV_CHIP_LOGD("Apply %s mode ALS delay: %d", normal_speed ? "NS" : "HS", static_cast<int>(value));
    }
  } else {
    OrvStatStore(configured_delay_, op_hz_ == 60 ? delays_.normal_speed_ns : delays_.high_speed_ns);
  }
  (void)UpdateVsyncDelay(0);  // logged
  RestoreEnable();
}

void AlspDevice::OnRegistryEventDevice(OrvRegistryEvent* event) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  uint32_t value = 0;
  if (Named(name, "trigger_override")) {
    uint8_t trigger = 0;
    OrvErr err = node->GetPropValue(name, &trigger);
    if (err == kOrvErrNotFound) {
      trigger = 0xFF;
    } else if (err != kOrvErrNone) {
      return;
    }
    ClearEnable();
    err = bus().Write(kRegTriggerTiming, trigger == 0 ? 0 : 0x55);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", static_cast<int>(err));
    }
    RestoreEnable();
  } else if (Named(name, "vsync_freq_override")) {
    uint8_t hz = 0;
    OrvErr err = node->GetPropValue(name, &hz);
    uint32_t f = 0;
    if (err == kOrvErrNotFound) {
      vsync_freq_override_ = 0;
      f = std::clamp<uint32_t>(refresh_rate_, 10, 240);
    } else if (err == kOrvErrNone) {
      f = std::clamp<uint32_t>(hz, 10, 240);
      vsync_freq_override_ = static_cast<uint8_t>(f);
    } else {
      return;
    }
    ClearEnable();
    const uint16_t target = Timing::VsyncTarget(f);
    const uint8_t bytes[2] = {static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8)};
    err = bus().Write(kRegVsyncTarget, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write VSYNC_TARGET. (%d)", static_cast<int>(err));
    } else {
      vsync_freq_ = f;
      vsync_target_ = target;
    }
    RestoreEnable();
  } else if (Named(name, "vsync_delay_ns") || Named(name, "vsync_delay_2_ns")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      value = 0;
    } else if (err != kOrvErrNone) {
      return;
    }
    ApplyLiveAlsDelay(value, Named(name, "vsync_delay_2_ns"), true);
  } else if (Named(name, "interlacing")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    interlacing_ = err == kOrvErrNotFound || value != 0;
    if (!interlacing_) {
      // Both engines run side by side again.
      const auto enable =
          static_cast<uint8_t>(enable_ | (prox_clients_ != 0 ? kEnableProx : 0) | (als_clients_ != 0 ? kEnableAls : 0));
      if (enable != enable_) {
        err = WriteEnable(enable);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", static_cast<int>(err));
        }
      }
    }
  } else if (Named(name, "is_fac_cal")) {
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      is_fac_cal_ = value != 0;
      if (is_fac_cal_) {
        anti_aliasing_ = 0;
      }
    }
  } else if (Named(name, "anti_aliasing")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    anti_aliasing_ = err == kOrvErrNone && value != 0 ? 1 : 0;
    UpdateVsyncDelayMode();
  }
}

void AlspDevice::OnRegistryEventLight(OrvRegistryEvent* event, bool from_fac_cal) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableAls) != 0;
  if (live && Named(name, "gain_override")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      // The chip keeps its gains until the automatic gain changes them.
      gain_override_ = -1;
    } else if (err == kOrvErrNone) {
      gain_override_ = static_cast<int8_t>(std::min<uint8_t>(value, kMaxGainCode));
      const auto code = static_cast<uint8_t>(gain_override_);
      (void)DisableLight();  // logged
      const uint8_t gains[2] = {AllNibbles(code), AllNibbles(code)};
      err = WriteGains(gains);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set ALS gain values. (%d)", static_cast<int>(err));
      }
      uint8_t mod = 0;
      err = bus().Read(kRegModGain4, &mod, 1);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to read MOD_GAIN_4. (%d)", static_cast<int>(err));
        return;
      }
      err = bus().Write(kRegModGain4, static_cast<uint8_t>((mod & 0xF0) | code));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
      }
      if (was_on) {
        (void)EnableLight();  // logged
      }
    }
    return;
  }
  if (live && Named(name, "astep_us_override")) {
    float us = 0;
    OrvErr err = node->GetPropValue(name, &us);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    astep_us_override_ = err == kOrvErrNotFound || us < 0 ? -1.0f : std::clamp(us, 2.7126736f, 177'775.06f);
    (void)DisableLight();              // logged
    (void)UpdateAlsIntegrationTime();  // logged
    if (was_on) {
      (void)EnableLight();  // logged
    }
    return;
  }
  if (Named(name, "lux_scale")) {
    refcount::reffed_ptr<OrvRegistryNode> fac_als;
    float held = 0;
    if (live && fac_cal_.node() != nullptr && fac_cal_.node()->FindChild("als", &fac_als) == kOrvErrNone &&
        fac_als->GetPropValue("lux_scale", &held) == kOrvErrNone) {
      ORV_CHIP_LOGD("Don't allow device registry changes to override lux_scale.");
      return;
    }
    float scale = 0;
    OrvErr err = node->GetPropValue(name, &scale);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get lux_scale value. (%d)", static_cast<int>(err));
      return;
    }
    OrvStatStore(lux_scale_, scale);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write lux_scale: %f", scale);
    }
    return;
  }
  if (Named(name, "vsync_delay_ns") || Named(name, "vsync_delay_2_ns")) {
    uint32_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      value = 0;
    } else if (err != kOrvErrNone) {
      return;
    }
    ApplyLiveAlsDelay(value, Named(name, "vsync_delay_2_ns"), false);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write %s: %d", name, static_cast<int>(configured_delay_));
    }
    return;
  }
  if (Named(name, "lux_overwrite")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      lux_overwrite_ = -1;
    } else if (err == kOrvErrNone) {
      lux_overwrite_ = value;
    }
    return;
  }
  if (Named(name, "rc_trim")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get rc_trim value. (%d)", static_cast<int>(err));
      return;
    }
    osc_trimmed_ = value < 0.0f;
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write rc_trim: %f", value);
    }
    return;
  }
  if (Named(name, "osc_tune")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get osc_tune value. (%d)", static_cast<int>(err));
      return;
    }
    const auto tune = static_cast<int8_t>(static_cast<int>(value));
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write osc_tune: %d", tune);
    }
    (void)UpdateOscTune(tune);  // logged
    return;
  }
  if (OrvLightGainRatios::IndexOf(name) >= 0) {
    (void)ratios_.Read(node, name, tag());  // logged
  }
}

void AlspDevice::OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableProx) != 0;
  auto reenable = [&] {
    if (was_on) {
      (void)EnableProximity();  // logged
    }
  };
  // A register of the proximity front end, written with the engine off.
  auto write = [&](uint8_t reg, uint8_t value, uint8_t* shadow, const char* failure) {
    (void)DisableProximity();  // logged
    OrvErr err = bus().Write(reg, value);
    if (err != kOrvErrNone) {
      ORV_LOGE(failure, static_cast<int>(err));
    } else if (shadow != nullptr) {
      *shadow = value;
    }
    reenable();
  };
  if (live && (Named(name, "gain1") || Named(name, "gain2"))) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    (name[4] == '1' ? gain1_ : gain2_) = value;
    const auto mode2 =
        static_cast<uint8_t>((prox_mode2_ & 0xF0) | Pgain1FromFactor(gain1_) | Pgain2FromFactor(gain2_) << 2);
    write(kRegProxMode2, mode2, &prox_mode2_, "TMD3733: Failed to set PGAIN. (%d)");
  } else if (live && Named(name, "pulse_count")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    pulse_count_ = value;
    const auto pulse = static_cast<uint8_t>((value == 0 ? 0 : std::min<uint8_t>(value, 16) - 1) | (pulse_reg_ & 0xF0));
    write(kRegPulse, pulse, &pulse_reg_, "TMD3733: Failed to set pulse count. (%d)");
    if (OnChipPath()) {
      axtalk_cal_.update_thresholds = 1;
    }
  } else if (live && Named(name, "pulse_len_us")) {
    uint16_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    pulse_len_us_ = value;
    const auto pulse = static_cast<uint8_t>(PpulseUsToPlen(value) << 4 | (pulse_reg_ & 0x0F));
    write(kRegPulse, pulse, &pulse_reg_, "TMD3733: Failed to set pulse length. (%d)");
  } else if (Named(name, "vcsel_ma")) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    OrvStatStore(vcsel_ma_, value);
    RegVal1 pcfg[2];
    VcselMaToPcfg23(value, pcfg);
    const uint8_t bytes[2] = {pcfg[0].value, pcfg[1].value};
    (void)DisableProximity();  // logged
    OrvErr err = bus().Write(kRegPcfg2, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", static_cast<int>(err));
    }
    reenable();
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write vcsel_ma: %f", value);
    }
  } else if (Named(name, "pdata_scale")) {
    float value = 0;
    if (ReadPdataScale(node, &value) != kOrvErrNone) {
      return;
    }
    OrvStatStore(pdata_scale_, value);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write pdata_scale: %f", value);
    }
    // The next measurement rewrites the chip's thresholds.
    if (OnChipPath()) {
      axtalk_cal_.update_thresholds = 1;
    } else {
      baseline_cal_.done = 1;
    }
  } else if (live && Named(name, "filter_len")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    filter_len_ = value;
    const auto reg = static_cast<uint8_t>((value == 0 ? 0 : std::min<uint8_t>(value, 8) - 1) | (filter_reg_ & 0xF8));
    write(kRegFilterLen, reg, &filter_reg_, "TMD3733: Failed to set proximity filter length. (%d)");
  } else if (live && Named(name, "skip_count")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    skip_count_ = value;
    write(kRegPtime, value, nullptr, "TMD3733: Failed to set PTIME. (%d)");
  } else if (live && Named(name, "auto_baseline")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      cal_mode_ = 0;
      baseline_cal_.StopCalibration();
      baseline_cal_.baseline = 0.0f;
    } else if (err == kOrvErrNone && value <= 2) {
      cal_mode_ = value == 2 ? 4 : value == 1 ? 1 : 2;
      if (value == 2) {
        // Without a proximity client the chip is not measuring: the next start calibrates.
        if (prox_clients_ != 0) {
          axtalk_cal_.StartCalibration(true);
        }
      } else if (value == 1) {
        baseline_cal_.StartCalibration();
      } else {
        baseline_cal_.StartFacCalibration();
      }
    }
  } else if (live && Named(name, "vsync_delay_mode")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    vsync_delay_mode_ = value;
    const auto options =
        static_cast<uint8_t>((prox_options_ & ~kOptionsDelayMode) | (value != 0 ? kOptionsDelayMode : 0));
    write(kRegProxOptions, options, &prox_options_, "TMD3733: Failed to set proximity VSYNC delay mode. (%d)");
  } else if (live && Named(name, "vsync_delay_ns")) {
    uint32_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    ClearEnable();
    prox_delay_ns_ = value;
    (void)WriteProxVsyncDelay(value);  // logged
    RestoreEnable();
  } else if (live && (Named(name, "far_threshold") || Named(name, "near_threshold"))) {
    uint16_t value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      (name[0] == 'f' ? far_threshold_ : near_threshold_) = value;
    }
  } else if (Named(name, "temp_coeff")) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    const auto coeff = static_cast<uint8_t>(static_cast<int>(value));
    OrvErr err = bus().Write(kRegTkIPtat, coeff);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TK_I_PTAT. (%d)", static_cast<int>(err));
      return;
    }
    tk_i_ptat_ = coeff;
    temp_coeff_ = coeff;
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write temp_coeff: %d", coeff);
    }
  } else if (live && Named(name, "trigger_axtalk_use")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNone) {
      if (!AnyClient()) {
        (void)Enable();  // logged
      }
      if (prox_clients_ == 0) {
        (void)InitProximity();  // logged
      }
      cal_mode_ = value != 0 ? 4 : 5;
      axtalk_cal_.StartCalibration(value != 0);
    } else if (err == kOrvErrNotFound) {
      cal_mode_ = 3;
      if ((prox_options_ & kOptionsAutoOffset) != 0) {
        const auto options = static_cast<uint8_t>(prox_options_ & ~kOptionsAutoOffset);
        err = bus().Write(kRegProxOptions, options);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to set auto offset adjustment. (%d)", static_cast<int>(err));
          return;
        }
        prox_options_ = options;
      }
      axtalk_cal_.Clear();
    }
  } else if (Named(name, "dist_overwrite")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      dist_overwrite_ = -1;
    } else if (err == kOrvErrNone) {
      dist_overwrite_ = value;
    }
  }
}

void AlspDevice::OnFacCalNodeEvent(OrvRegistryEvent* event) {
  OrvErr err = fac_cal_.Update(tag());
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fac_cal node was not found in callback (%d)!", static_cast<int>(err));
    return;
  }
  if (panel_.validity == OrvLightFacCalValidity::kUnset) {
    ORV_CHIP_LOGE("fac_cal_data_is_valid_ is not set!");
  }
  if (panel_.validity != OrvLightFacCalValidity::kValid) {
    ORV_CHIP_LOGE("Skip fac_cal node event, validity: %d!", static_cast<int>(panel_.validity));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  const bool prox = place == OrvLightPathFilter::Place::kChild && child != nullptr && Named(child, "prox");
  if (event->subtype() == OrvRegistryEvent::kPropChanged) {
    if (place != OrvLightPathFilter::Place::kChild) {
      ORV_CHIP_LOGE("Unexpected kPropModified fac_cal event for node '%s'!", event->node()->name());
    } else if (prox) {
      OnRegistryEventProximity(event, true);
    } else {
      OnRegistryEventLight(event, true);
    }
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded && place == OrvLightPathFilter::Place::kChild) {
    (void)(prox ? InitRegistryProximityFacCal() : InitRegistryAmbientLightFacCal());  // always 0
  }
}

}  // namespace orv::tmd3733
