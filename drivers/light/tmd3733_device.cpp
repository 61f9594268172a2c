/*
 * Turns chip interrupts into sensor samples and keeps the light and proximity engines on while
 * they have clients. Pure conversions from physical units to register codes come first, then the
 * sensors, then the device that drives them. Enable prepares the chip, and client starts and stops
 * reach it through StartEngine and StopEngine. An interrupt, or a sensor's timer tick standing in
 * for it, reads and clears STATUS, then runs the light, calibration and proximity work in that
 * order. `enable_` shadows the ENABLE register, and a running crosstalk calibration holds the
 * proximity engine back and the power on.
 */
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
#include "drivers/light/tmd3733_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// The columns name fields of StatRecord, and the header declares the array with its size, so a new
// counter has to be added in all three places.
const OrvStatColDesc kStatColList[2] = {
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, light_stuck, kOrvStatResetCounter),
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, prox_stuck, kOrvStatResetCounter),
};
const OrvStatRecDesc kStatRecDesc = OrvStatRecDescOf<StatRecord>(kStatColList);

// ---- Conversions ----

RawAlsData RawAlsData::FromBytes(const uint8_t (&bytes)[16]) {
  // Five little-endian counts of three bytes, the last one ending at byte 15. The values fill the
  // struct in its declaration order, so reordering the fields would silently swap channels.
  return {Le24(bytes + 1), Le24(bytes + 4), Le24(bytes + 7), Le24(bytes + 10), Le24(bytes + 13)};
}

uint16_t Timing::NsToUnits(uint64_t ns) {
  // The limit comes to 65535 units after rounding, the most 16 bits hold; a longer duration would
  // overflow the cast. For example, 1,000,000 ns is 368.64 units and gives 369.
  const float x = static_cast<float>(std::min(ns, kMaxDurationNs));
  return static_cast<uint16_t>(x / kUnitNs + 0.5f);
}

// Raising 0 to 1 first keeps the subtraction from wrapping to 65535. 1 ms gives 369 units and thus
// 368; a duration of 0 gives 0.
uint16_t Timing::Astep(uint64_t ns) { return static_cast<uint16_t>(std::max<uint16_t>(NsToUnits(ns), 1) - 1); }

// Widened before the multiplication, as the longest time gives 65535 * 4 + 4 = 262144. 1 ms gives
// 369 * 4 + 4 = 1480.
uint32_t Timing::Saturation(uint64_t t_ns) { return static_cast<uint32_t>(NsToUnits(t_ns)) * 4 + 4; }

uint16_t Timing::VsyncTarget(uint32_t hz) {
  // The lower limit rules out a division by 0 and keeps the result in 16 bits: 10 Hz gives 36863.
  // The division rounds up, so 50 Hz gives 7373 - 1 = 7372 and 60 Hz gives 6143.
  const uint32_t f = std::clamp<uint32_t>(hz, 10, 240);
  return static_cast<uint16_t>((368'640 + f - 1) / f - 1);
}

// Expresses the current as `n` steps of `b` mA, with `n` at most 7 and `b` a multiple of 0.5. The
// current is first limited to 0 ... 10 mA and rounded to 0.5 mA. out[0] carries the step code
// above `n`, and out[1] carries `n` in both halves.
void VcselMaToPcfg23(float ma, RegVal1* out) {
  ORV_CHIP_LOGD("vcsel_ma: %f", ma);
  const float t = ma < 0.0f ? 0.0f : std::round(std::min(ma, 10.0f) * 2.0f) / 2.0f;
  float b = 0.5f;
  if (t > 3.5f) {
    // Finds the smallest step with which 7 steps reach the current: 10 mA stops at 1.5, since 7 *
    // 1.5 = 10.5.
    while (t > 7.0f * b) {
      b += 0.5f;
    }
  }
  int n = static_cast<int>(std::lround(t / b));
  // The smallest step may miss the target where the next one hits it. For 10 mA, 7 steps of 1.5
  // give 10.5 but 5 steps of 2.0 give 10 exactly, so the result is 0x35 and 0x55. Multiples of 0.5
  // are exact in a float, which makes the comparison with 0 reliable.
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
  // The code is the power of two at or below the factor: 5 gives 2, and 8 or more gives 3, the
  // largest the two-bit field holds. Anything below 2 gives 0.
  float x = std::min(factor, 8.0f);
  uint32_t n = 0;
  while (x / 2.0f >= 1.0f) {
    x /= 2.0f;
    n++;
  }
  return n;
}

uint32_t Pgain2FromFactor(float factor) {
  // Codes 0, 1 and 2 stand for factors from 2.5, 5 and 10. A factor between two of them takes the
  // lower code, and one below 2.5 still gives 0.
  float x = std::min(factor, 10.0f);
  uint32_t n = 0;
  while (x / 2.0f >= 2.5f) {
    x /= 2.0f;
    n++;
  }
  return n;
}

uint32_t PpulseUsToPlen(uint16_t us) {
  // Each entry is the first length that no longer belongs to its index. 476 us lies below 769 but
  // not below 385, so it gives 14; 769 us and longer give 15, which still fits the four-bit field.
  // The entries must stay in ascending order.
  constexpr uint16_t kBounds[] = {2, 4, 7, 11, 15, 21, 29, 41, 57, 81, 113, 161, 225, 385, 769};
  for (uint32_t i = 0; i < std::size(kBounds); i++) {
    if (kBounds[i] > us) {
      return i;
    }
  }
  return std::size(kBounds);
}

// ---- Sensors ----

OrvErr AlspSensor::ProcessReq(OrvServerReq* req) { return active_.ProcessReq(this, req, started()); }

void AlspSensor::OnSample(const tmd3733::Sample& sample) {
  Deliver(sample.values, static_cast<uint32_t>(GetDataVectorSize()), sample.timestamp_ns, sample.accuracy);
}

void AlspSensor::Sample(AlspDevice& device, uint64_t time_ns) { device.OnSensorTick(this, time_ns); }

AmbientLightSensor::AmbientLightSensor() : OrvAmsLightSensor(AlspDevice::kAmbientLight, "TMD3733 Ambient Light") {}

ProximitySensor::ProximitySensor() : AlspSensor(AlspDevice::kProximity) {
  SetIdentity("TMD3733 Proximity", "AMS", kType, 5.0f, 1.0f, 10'000'000, std::numeric_limits<int64_t>::max());
}

OrvErr ProximitySensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  // The reporter's first reference is adopted rather than added to, so it is freed with `out`. A
  // null allocation shows as an empty `out`.
  out->reset(new (GetOrvHeap(this)) OnChangeScalarSampleReporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

AlspFusionInfoSensor::AlspFusionInfoSensor() : OrvAlspFusionInfo(AlspDevice::kFusionInfo) {
  SetIdentity("ALSP Fusion Info", "Brenta", kType, 1'000'000.0f, 1.0f, 10'000'000, 100'000'000);
}

void AlspFusionInfoSensor::OnAlsSample(const tmd3733::Sample& sample) {
  if (!started()) {
    return;
  }
  values_[3] = sample.values[kLightLux];
  // Slots 5 to 7 are shared with OnProxSample, so the later measurement wins; when one interrupt
  // brings both, that is the proximity.
  values_[5] = sample.values[kLightDisplayStatus];
  values_[6] = sample.values[kLightBrightness];
  values_[7] = sample.values[kLightLuma];
  Note(sample.timestamp_ns, sample.accuracy);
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
  Note(sample.timestamp_ns, sample.accuracy);
}

// ---- Probe and teardown ----

namespace {

// Constants that fit the shared engine to this chip. The band settings belong together: 0xFFFFFF
// is the largest threshold that three bytes hold.
constexpr OrvAmsAlspChip kChip{
    .id = {AlspDevice::kRegId, 3, AlspDevice::kId},
    .enable_reg = AlspDevice::kRegEnable,
    .sensor_children = kSensorChildren,
    .registry_lines_prefixed = true,
    .path_failure_word = "Failed",
    .band_reg = AlspDevice::kRegAlsThresholds,
    .band_bytes = 3,
    .band_max = 0xFFFFFF,
    .astep_reg = AlspDevice::kRegAstep,
    .astep_failure = "Failed to update ALS integration time.",
    .gain_reg = AlspDevice::kRegGains,
    .gain_unity_code = 8,
    .pers_reg = AlspDevice::kRegPers,
    .pers_failure = "Failed to set PERS.",
    .start_gain_code = kStartGainCode,
    .dump_name = kDumpStatsName,
    .dump_delay_name = "configured_vsync_delay_nsec",
    .als_enable = AlspDevice::kEnableAls,
    .max_gain_code = AlspDevice::kMaxGainCode,
    .delay_names = {"vsync_delay_ns", "vsync_delay_2_ns"},
    .delay_removal_clears = true,
    .table_lines_prefixed = true,
    .two_client_kinds = true,
    .unstarted_stop_stops = true,
    .em_cycles = 4,
};

}  // namespace

AlspDevice::AlspDevice() : OrvAmsSyncEngine(kChip) {
  // No reading is in the band before the light's first configuration.
  ResetLightBand(0xFFFFFF);
}

OrvErr AlspDevice::ReadConfig(const OrvDriverProps&) {
  if (!intr().configured()) {
    // No polling path: the sensors start and report nothing.
    ORV_CHIP_LOGE("Failed to get interrupt ID. (%d)", static_cast<int>(kOrvErrNotFound));
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  // A missing line does not fail the probe. PublishSensors tests the same condition and still
  // publishes the sensors, marked as having no line.
  return kOrvErrNone;
}

OrvErr AlspDevice::PublishSensors() {
  OrvErr err = kOrvErrNone;
  const bool without_line = !intr().configured();
  // Each sensor's own node gives its priority, else the device's.
  auto add = [&](auto* slot, const char* child, const char* alloc_failure) {
    using S = std::remove_pointer_t<decltype(slot->get())>;
    refcount::reffed_ptr<OrvRegistryNode> own = ChildNode(child);
    uint32_t priority = priority_;
    if (!own) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node()->name(), child);
    } else if (own->GetPropValue("priority", &priority) != kOrvErrNone) {
      // The read was given `priority` to write to, so the device's value is put back after a
      // failure. A missing child node only logs a warning, and its sensor is still added.
      priority = priority_;
    }
    return AddSensorWithSetup<S, S>(slot, alloc_failure, own.get(), priority,
                                    [without_line](S& s) { s.SetWithoutLine(without_line); });
  };
  err = add(&als_, "als", "Failed to allocate TMD3733 ambient light sensor.");
  if (err == kOrvErrNone) {
    err = add(&prox_, "prox", "Failed to allocate TMD3733 proximity sensor.");
  }
  if (err == kOrvErrNone) {
    err = add(&fusion_, "alsp_fusion_info", "Failed to allocate TMD3733 ALSP Fusion Info sensor.");
  }
  return err;
}

OrvErr AlspDevice::PublishRecords() {
  OrvStatStore(stat_.light_stuck, 0u);
  OrvStatStore(stat_.prox_stuck, 0u);
  return AddRecords(&stat_);
}

void AlspDevice::StopOnContext() {
  watchdog_.Cancel();
  StopListeners();
  itime_delay_.Cancel();
  // A calibration keeps the chip on without a client: it ends here, so that the sensors' last
  // stops turn the chip off.
  if (axtalk_cal_.running != 0) {
    axtalk_cal_.StopCalibration();
  }
  // Catches a timer left without a running calibration. After the stop above it finds the member
  // empty and does nothing.
  axtalk_cal_.CancelTimer();
}

uint32_t AlspDevice::light_stuck() const { return OrvStatLoad(stat_.light_stuck); }

uint32_t AlspDevice::prox_stuck() const { return OrvStatLoad(stat_.prox_stuck); }

// ---- Chip frame ----

OrvErr AlspDevice::Configure() {
  if (configured_) {
    return kOrvErrNone;
  }
  // Replaces the low two bits with 2 and keeps the rest, so the initial 0x40 becomes 0x42.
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
  // Set only after every write succeeded, so a failure makes the next Enable repeat the whole
  // sequence.
  configured_ = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::Enable() {
  OrvErr err = Configure();
  // Flags left from earlier are cleared before the interrupts are enabled; a stale one could
  // otherwise raise an interrupt for a measurement nobody started.
  const OrvRegStep steps[] = {
      {kRegStatus, 0xFF, "Failed to clear STATUS. (%d)"},
      {kRegFdSat, 0x10, "Failed to clear FD_SAT_DETECTED. (%d)"},
      {kRegCalibStat, kCalibStatClear, "Failed to clear CALIBSTAT. (%d)"},
  };
  if (err == kOrvErrNone) {
    err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  }
  if (err == kOrvErrNone) {
    err = UpdateVsyncFreq();
  }
  if (err == kOrvErrNone) {
    err = EnableInterrupts(kRegIntEnable, kIntEnableAll);
  }
  if (err == kOrvErrNone) {
    light_activity_ = false;
    prox_activity_ = false;
    err = StartWatchdog();
  }
  if (err != kOrvErrNone) {
    watchdog_.Cancel();
  }
  return err;
}

OrvErr AlspDevice::EnableProximity() {
  if ((enable_ & kEnableProx) != 0) {
    return kOrvErrNone;
  }
  OrvErr err = SetEnable(static_cast<uint8_t>(enable_ | kEnableProx | kEnablePon));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable proximity sensor. (%d)", static_cast<int>(err));
    return err;
  }
  // Spares the engine the watchdog period it starts in: enabled shortly before a tick, it would
  // otherwise be counted as stuck.
  prox_activity_ = true;
  return kOrvErrNone;
}

// Only computes the value and leaves the shadow alone. With proximity on (0x08) the result is
// 0x19, so the light does not switch the other engine off.
uint8_t AlspDevice::LightOnEnable() const { return static_cast<uint8_t>(enable_ | kEnableAls | kEnablePon); }

void AlspDevice::OnLightEnabled() {
  light_activity_ = true;
  skip_als_ = true;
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

// The proximity and the fusion information count as the proximity's clients.
OrvErr AlspDevice::OnStartSampling(uint32_t type) {
  return type <= kFusionInfo ? StartClient(type != kAmbientLight) : RefuseClient("start", type);
}

OrvErr AlspDevice::OnStopSampling(uint32_t type) {
  return type <= kFusionInfo ? StopClient(type != kAmbientLight) : RefuseClient("stop", type);
}

OrvErr AlspDevice::StartEngine(bool prox) {
  if (!prox) {
    return InitLight();
  }
  OrvErr err = InitProximity();
  // A calibration needs ENABLE at PON alone, so proximity stays off while one runs; the engines
  // are resumed when it ends.
  if (err == kOrvErrNone && axtalk_cal_.running == 0) {
    (void)EnableProximity();  // logged; the next measurement tries again
  }
  return err;
}

void AlspDevice::OnFirstClient(bool prox) {
  if (prox) {
    MaybeStartCalibration();
  }
}

void AlspDevice::StopEngine(bool prox) {
  if (prox) {
    (void)DisableProximity();  // logged
    // With interlacing the light may have been paused for the proximity's turn, so it is switched
    // on again for its remaining clients. The other branch does the same for proximity.
    if (als_clients_ != 0) {
      (void)EnableLight();  // logged
    }
    // The next client starts without the near or far state of this session.
    prox_state_ = kProxUnknown;
    if (baseline_cal_.running != 0) {
      baseline_cal_.StopCalibration();
    }
  } else {
    (void)DisableLight();  // logged
    if (prox_clients_ != 0) {
      (void)EnableProximity();  // logged
    }
  }
}

// The crosstalk calibration may outlast the last client, and cutting the power would lose its
// result.
bool AlspDevice::KeepsPower() const { return axtalk_cal_.running != 0; }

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
      // Leaves after the first running sensor, whether or not it is the caller. With proximity and
      // fusion running, proximity's ticks do the work and fusion's end here.
      return;
    }
  }
}

void AlspDevice::OnInterrupt(uint64_t now_ns) {
  uint8_t status = 0;
  if (!ReadInterruptStatus(kRegStatus, "STATUS", &status)) {
    return;
  }
  // Stays 0 if the read below fails. The calibration handler then sees no bit set and does
  // nothing, and the calibration's timer checks the register again later.
  RegVal1 calibstat{0};
  if ((status & kStatusCalib) != 0) {
    OrvErr err = bus().Read(kRegCalibStat, &calibstat.value, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", static_cast<int>(err));
    }
  }
  // Cleared before the handlers run, so a measurement that ends meanwhile sets its flag anew
  // instead of losing it to a late clear.
  ClearInterruptStatus(kRegStatus, "STATUS", status);
  if ((status & kStatusAls) != 0) {
    OnLightInterrupt(now_ns);
  }
  // Runs ahead of the proximity work, so that a crosstalk value read here is already in place for
  // the PDATA of the same interrupt.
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

void AlspDevice::OnWatchdogTimer() {
  // An engine counts as stuck if it is on, showed no activity since the last tick and has
  // persistence 0. With a higher persistence, silence can be normal. A `pers_` of 0x10 leaves the
  // light watched and the proximity not.
  const bool light = (enable_ & kEnableAls) != 0 && !light_activity_ && kApers.Get(pers_) == 0;
  const bool prox = (enable_ & kEnableProx) != 0 && !prox_activity_ && (pers_ >> 4) == 0;
  if (light) {
    OrvStatAdd(stat_.light_stuck, 1u);
  }
  if (prox) {
    OrvStatAdd(stat_.prox_stuck, 1u);
  }
  if (light || prox) {
    // Nine registers from STATUS on, read once even if both engines are stuck. The log sets the
    // chip's ENABLE beside the shadow, so a difference between them shows.
    uint8_t status[9] = {};
    const uint8_t enable = ReadStuckRegisters(kRegStatus, status, sizeof(status));
    ORV_CHIP_LOGE("Watchdog[l:%d p:%d]: status:%x enable:%x/%x!", light ? 1 : 0, prox ? 1 : 0, status[0], enable,
                  enable_);
    ORV_CHIP_LOGE("Watchdog:status2-9:%x/%x/%x/%x/%x/%x/%x/%x!", status[1], status[2], status[3], status[4], status[5],
                  status[6], status[7], status[8]);
  }
  // Starts the next period: an engine that is still on has to show activity again before the
  // following tick.
  light_activity_ = false;
  prox_activity_ = false;
  // Not armed once the chip was disabled: nothing to restart.
  (void)watchdog_.Restart();
}

void AlspDevice::DumpMore(OrvLightDumpWriter* dump) const {
  dump->Float("pdata_scale", OrvStatLoad(pdata_scale_));
  dump->Float("vcsel_ma", OrvStatLoad(vcsel_ma_));
}

}  // namespace orv::tmd3733
