/*
 * Runs the TMD3719 as one shared chip behind several sensors: light, raw light, proximity, fusion
 * info and temperature. OnStartSampling powers the chip for the first client and OnStopSampling
 * powers it down after the last, with separate counts for proximity and light because the light
 * engine also serves proximity outside factory calibration. Samples come through OnInterrupt when
 * an interrupt line is configured, else through PollFor on the sensors' timers, and both end in
 * the same light and proximity handlers. enable_ mirrors the ENABLE register and decides whether
 * an engine switch needs a write. Teardown cuts timers and listeners before the records and the
 * bus go, since they hold plain pointers to the device.
 */
#include "drivers/light/tmd3719_device.h"

#include <algorithm>
#include <cstring>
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

// Device::stat reads the record as an array of uint32_t, so a field of another width would break
// its indexing.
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

// Written to INTENAB by Enable, and only when an interrupt line is configured.
constexpr uint8_t kIntEnab = 0x1A;
// OnInterrupt treats STATUS as cleared once these bits read zero; other bits may remain set.
constexpr uint8_t kStatusClearBits = 0x1A;

}  // namespace

// ---- Probe and teardown ----

namespace {

constexpr const char* kSensorChildren[] = {"als", "prox"};

// Describes this chip to the shared OrvAmsAlspEngine, which the constructor hands it to: register
// addresses, ID, enable bits and the wording of log lines.
constexpr OrvAmsAlspChip kChip{
    .id = {Device::kRegId, 3, Device::kId},
    .enable_reg = Device::kRegEnable,
    .sensor_children = kSensorChildren,
    .registry_lines_prefixed = false,
    .path_failure_word = "failed",
    .band_reg = Device::kRegAixt,
    .band_bytes = 3,
    .band_max = 0xFFFFFFFF,
    .band_in_double = true,
    .astep_reg = Device::kRegAstep,
    .astep_failure = "Failed to initialize ALS integration time.",
    .gain_reg = Device::kRegGains,
    .pers_reg = Device::kRegPers,
    .pers_failure = "Failed to set PERS.",
    .apers_line_when_written = true,
    .als_enable = Device::kEnableAls,
    .table_lines_prefixed = true,
    .rotation_step_word = "Bad",
    .logs_unset_validity = false,
};

}  // namespace

Device::Device() : OrvAmsAlspEngine(kChip) {}

// The listener context is the link and not the device, so an event that finds device_ null is
// dropped instead of reaching a device being torn down.
void Device::PowerLink::OnEvent(void* link, OrvEvent* event) {
  auto* self = static_cast<PowerLink*>(link);
  if (self->device_ != nullptr) {
    self->device_->OnApPowerStateUpdateEvent(static_cast<OrvApPowerStateEvent*>(event)->state_);
  }
}

// Adds the sensors one after another and stops at the first failure, returning its error. The raw
// light sensor shares the "als" child, its priority and its minimum delay.
OrvErr Device::PublishSensors() {
  OrvErr err = kOrvErrNone;
  polled_ = !intr().configured();
  if (polled_) {
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  // The shortest delays follow the panel's refresh rate: one frame for light and two for
  // proximity, each one frame longer with anti-aliasing. At 120 Hz that is 8,333,333 ns and
  // 16,666,666 ns, or 16,666,666 ns and 25,000,000 ns with it. A rate of 0 gives 0 and avoids the
  // division.
  const int64_t rr = panel_max_rr_;
  als_min_delay_ns_ = rr == 0 ? 0 : (anti_aliasing_ != 0 ? 2'000'000'000 : 1'000'000'000) / rr;
  prox_min_delay_ns_ = rr == 0 ? 0 : (anti_aliasing_ != 0 ? 3'000'000'000 : 2'000'000'000) / rr;
  // Each sensor's child gives its priority, else the device's.
  auto child = [&](const char* name, uint32_t* priority) {
    refcount::reffed_ptr<OrvRegistryNode> n = ChildNode(name);
    *priority = priority_;
    // A missing child is not an error: the sensor is still added, with the device's priority and a
    // null node.
    if (!n) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node()->name(), name);
    } else if (n->GetPropValue("priority", priority) != kOrvErrNone) {
      *priority = priority_;
    }
    return n;
  };
  uint32_t p = 0;
  refcount::reffed_ptr<OrvRegistryNode> n = child("als", &p);
  err = AddSensor<AmbientLightSensor, AmbientLightSensor>(&als_, "Failed to allocate ambient light sensor.",
                                                          n.get(), p, als_min_delay_ns_);
  if (err == kOrvErrNone) {
    err = AddSensor<AmbientLightRawSensor, AmbientLightRawSensor>(
        &raw_, "Failed to allocate ambient light raw sensor.", n.get(), p, als_min_delay_ns_);
  }
  if (err == kOrvErrNone) {
    n = child("prox", &p);
    err = AddSensor<ProximitySensor, ProximitySensor>(&prox_, "Failed to allocate proximity sensor.", n.get(),
                                                      p, prox_min_delay_ns_);
  }
  if (err == kOrvErrNone) {
    n = child("alsp_fusion_info", &p);
    err = AddSensor<AlspFusionInfoSensor>(&fusion_, "Failed to allocate TMD3719 ALSP Fusion Info sensor.",
                                          n.get(), p);
  }
  if (err == kOrvErrNone) {
    n = child("temp", &p);
    err = AddSensor<TemperatureSensor>(&temp_, "Failed to allocate temperature sensor.", n.get(), p);
  }
  return err;
}

// Of the three registrations here, only the statistics row can fail the call; the power listener
// and the text dump are optional.
OrvErr Device::PublishRecords() {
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
  // Zeroed before AddRow, so the table starts from counters at 0.
  std::memset(&stat_, 0, sizeof(stat_));
  OrvErr err = stat_table()->AddRow(&stat_, &stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_;
  OrvErr dump = dumps != nullptr ? dumps->RegisterDumpCallback(kDumpName, &DumpCallback, this) : kOrvErrNotAvailable;
  if (dump != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register debug callback, error = %d.", Err(dump));
  }
  // Remembered so that Unpublish removes the callback only if it was registered.
  dump_registered_ = dump == kOrvErrNone;
  return kOrvErrNone;
}

void Device::CancelTimers() {
  watchdog_.Cancel();
  itime_delay_.Cancel();
  // Moved out before the cancel, so poffset_timer_ is already empty and a second call finds
  // nothing to do.
  refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
  if (timer) {
    timer->Cancel();
  }
}

void Device::StopOnContext() {
  // The one-shot timers too: they call the device as a plain pointer.
  CancelTimers();
  // The order matters: RemoveListener needs power_type_, so that reference is dropped last, and
  // the link is cut after the listener is gone.
  if (power_listener_ != nullptr) {
    power_type_->RemoveListener(power_listener_);
    power_listener_ = nullptr;
  }
  if (power_link_) {
    power_link_->Cut();
    power_link_ = nullptr;
  }
  power_type_ = nullptr;
  StopListeners();
}

// The dump callback goes first because it holds a plain pointer to the device and reads its fields
// on another thread. The statistics row follows the bus; it refers to stat_, which lives inside
// the device.
void Device::Unpublish() {
  if (dump_registered_) {
    dump_registered_ = false;
    if (OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_) {
      dumps->UnregisterDumpCallback(kDumpName);
    }
  }
  ReleaseBus();
  refcount::reffed_ptr<OrvStatRow> row = std::move(stat_row_);
  if (row) {
    stat_table()->RemoveRow(row.get());
  }
}

// A column past the end of the record yields 0 rather than a read beyond it.
uint32_t Device::stat(size_t column) const {
  const auto* fields = reinterpret_cast<const uint32_t*>(&stat_);
  return column < sizeof(stat_) / sizeof(uint32_t) ? OrvStatLoad(fields[column]) : 0;
}

// ---- Chip frame ----

OrvErr Device::Configure() {
  // Set only after the last step below, so a sequence that failed halfway is run again from the
  // start by the next Enable.
  if (configured_) {
    return kOrvErrNone;
  }
  // The proximity's SMUX chain: loaded into RAM bank 0 between two switches of the bank, with the
  // diodes on while it runs.
  static constexpr uint8_t kMeasSmux = 0xCF;
  // Differs from kMeasSmux only in the top bit, which is set while the SMUX chain is loaded and
  // run.
  static constexpr uint8_t kMeasNormal = 0x4F;
  static constexpr OrvRegStep kToRam[] = {
      {kRegMeasMode0, kMeasSmux, "Failed to enable diodes. (%d)"},
      {kRegBank, kBankRam, "Failed to switch to SMUX RAM bank. (%d)"},
  };
  static constexpr OrvRegStep kRunChain[] = {
      {kRegSmuxChain, kSmuxChainProx, "Failed to set up proximity SMUX chain. (%d)"},
      {kRegEnable, kEnableSmuxCommand, "Failed to execute SMUX command. (%d)"},
      {kRegBank, kBankNormal, "Failed to restore RAM bank. (%d)"},
      {kRegMeasMode0, kMeasNormal, "Failed to disable SMUX chain mode. (%d)"},
  };
  OrvErr err = bus().WriteSteps(kToRam, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  meas_mode0_ = kMeasSmux;
  // Has to sit between the two step lists: kToRam selects the RAM bank this block goes into, and
  // kRunChain executes it and selects the normal bank again.
  err = bus().Write(kRegRam, kProxSmuxConfigN567, sizeof(kProxSmuxConfigN567));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write proximity SMUX config. (%d)", Err(err));
    return err;
  }
  err = bus().WriteSteps(kRunChain, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  meas_mode0_ = kMeasNormal;
  (void)bus().Write(kRegEnable, 0);  // the SMUX command ends by itself; a failure shows below
  // Set whatever the write returned, so the next SwitchEngine call starts from no bits set and
  // writes ENABLE afresh.
  enable_ = 0;
  err = SetHxtalk();
  if (err != kOrvErrNone) {
    return err;
  }
  // The CFG8 value is built from the cached cfg8_, which carries the register's other fields over.
  const OrvRegStep front_end[] = {
      {kRegCfg8, kModulatorRes.Set(cfg8_, kModulatorResValue), "Failed to set modulator resolution. (%d)", &cfg8_},
      {kRegAutoZero, kAutoZeroValue, "Failed to set auto-zero config. (%d)"},
      {kRegOscCal, kOscCalMode, "Failed to set oscillator calibration mode. (%d)"},
  };
  err = bus().WriteSteps(front_end, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  configured_ = true;
  return kOrvErrNone;
}

// Brings the chip from off to ready, with no engine running yet; EnableLight and EnableProximity
// do that later. Each stage runs only if the ones before it succeeded, and the first error is
// returned.
OrvErr Device::Enable() {
  OrvErr err = Configure();
  const uint8_t trigger = trigger_override_ != 0 ? 0x55 : 0;
  // Flags left from an earlier session are cleared before interrupts are enabled, so they are not
  // taken for new events.
  static constexpr OrvRegStep kClearStatus[] = {
      {kRegStatus, 0xFF, "Failed to clear STATUS. (%d)"},
      {kRegFdSat, 0x10, "Failed to clear FD_SAT_DETECTED. (%d)"},
      {kRegCalibStat, 7, "Failed to clear CALIBSTAT. (%d)"},
  };
  if (err == kOrvErrNone) {
    err = bus().Write(kRegTriggerMode, trigger);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", Err(err));
    } else {
      trigger_mode_ = trigger;
      err = bus().WriteSteps(kClearStatus, kOrvChipLogPrefix);
    }
  }
  if (err == kOrvErrNone) {
    // The delay is converted to chip steps, cut to 16 bits and sent low byte first: 0x1234 goes
    // out as 0x34, 0x12.
    const uint16_t sync = static_cast<uint16_t>(NsToSteps(configured_sync_ns_));
    const uint8_t sync_bytes[2] = {static_cast<uint8_t>(sync), static_cast<uint8_t>(sync >> 8)};
    err = bus().Write(kRegSyncDelay, sync_bytes, sizeof(sync_bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set sync delay. (%d)", Err(err));
    } else {
      sync_reg_ = sync;
      err = UpdateVsyncFreq();
    }
  }
  if (err == kOrvErrNone) {
    err = UpdateBurstDelay();
  }
  if (err == kOrvErrNone && intr().configured()) {
    err = bus().Write(kRegIntEnab, kIntEnab);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enable interrupts. (%d)", Err(err));
    } else {
      intenab_ = kIntEnab;
    }
  }
  if (err == kOrvErrNone) {
    // Both flags are reset before the periodic watchdog starts; EnableLight and EnableProximity
    // set theirs when the engine goes from off to on.
    light_activity_ = false;
    prox_activity_ = false;
    err = StartWatchdog(OrvTimer::kPeriodic);
  }
  if (err != kOrvErrNone) {
    watchdog_.Cancel();
  }
  ORV_CHIP_LOGD("Enabled sensors (err:%d)", Err(err));
  return err;
}

// Success does not prove that the engine runs. A request that matches enable_ writes nothing, and
// switching on during a POFFSET calibration is skipped because OnPoffsetCalibrated restarts the
// engines itself. Switching on also sets PON; switching off clears the engine's own bit and leaves
// PON and the other engine alone.
OrvErr Device::SwitchEngine(uint8_t bit, bool on, bool cycle) {
  if (((enable_ & bit) != 0) == on || (on && poffset_in_progress_)) {
    return kOrvErrNone;
  }
  OrvErr err = SetEnable(static_cast<uint8_t>(on ? enable_ | kEnablePon | bit : enable_ & ~bit));
  if (err != kOrvErrNone) {
    return err;
  }
  if (cycle) {
    CyclePonIfNeeded();
  }
  return kOrvErrNone;
}

OrvErr Device::EnableProximity(bool cycle) {
  const bool was_on = (enable_ & kEnableProx) != 0;
  OrvErr err = SwitchEngine(kEnableProx, true, cycle);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable proximity sensor. (%d)", Err(err));
  }
  // enable_ is looked at again because SwitchEngine also reports success when it skipped the
  // request during a POFFSET calibration.
  if (err == kOrvErrNone && !was_on && (enable_ & kEnableProx) != 0) {
    prox_activity_ = true;
  }
  return err;
}

OrvErr Device::EnableLight(bool cycle) {
  const bool was_on = (enable_ & kEnableAls) != 0;
  OrvErr err = SwitchEngine(kEnableAls, true, cycle);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable light sensor. (%d)", Err(err));
  }
  if (err == kOrvErrNone && !was_on && (enable_ & kEnableAls) != 0) {
    light_activity_ = true;
  }
  return err;
}

OrvErr Device::DisableProximity(bool cycle) {
  OrvErr err = SwitchEngine(kEnableProx, false, cycle);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable proximity sensor. (%d)", Err(err));
  }
  return err;
}

OrvErr Device::DisableLight(bool cycle) {
  OrvErr err = SwitchEngine(kEnableAls, false, cycle);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable light sensor. (%d)", Err(err));
  }
  return err;
}

// Client counts rise only after the hardware step has succeeded, so a failed start leaves them
// unchanged. The temperature sensor is not counted and does not power the chip.
OrvErr Device::OnStartSampling(SensorType type) {
  if (type == kNoSensor || type == kTemperature) {
    return kOrvErrNone;
  }
  OrvHighPowerMemoryVote vote(this);
  const uint64_t now = OrvGetCurrentTimeNs();
  const bool had_prox = prox_clients_ != 0;
  OrvErr err = kOrvErrNone;
  // The first client of any counted kind powers the chip; later ones find it enabled.
  if (!AnyClient()) {
    err = Enable();
  }
  if (err == kOrvErrNone && (type == kProximity || type == kFusionInfo)) {
    if (prox_clients_ == 0) {
      err = InitProximity();
      if (err == kOrvErrNone) {
        // Proximity brings the light engine up with it unless factory calibration is active or a
        // light client already did. A failure here is only logged, and proximity goes on without
        // it.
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
      // With proximity clients present the light engine was already set up for them, except in
      // factory calibration, where it has to be done here.
      if (prox_clients_ == 0 || is_fac_cal_ != 0) {
        err = InitLight();
      }
      if (err == kOrvErrNone) {
        first_als_pending_ = true;
        OrvStatStore(light_start_ns_, now);
      }
    }
    if (err == kOrvErrNone) {
      // The internal client is a flag and not a count, so repeated power-on events hold one claim
      // that a single stop releases.
      if (type == kInternalAmbientLight) {
        internal_client_ = true;
      } else {
        als_clients_++;
      }
    }
  }
  // Reported on the change from no proximity client to the first; a second client causes no new
  // report. The four -1.0f arguments stand in for readings, as a start has none.
  if (!had_prox && prox_clients_ != 0) {
    if (ProximitySensor* p = prox_.get()) {
      p->ReportStateChange(OrvMsgSensorActiveStateType::Active);
    }
    ReportPavoProxEvent(2, -1.0f, -1.0f, -1.0f, -1.0f);
  }
  // Reached when the start failed and nobody else uses the chip: the power that Enable turned on
  // is taken back.
  if (!AnyClient()) {
    (void)PowerOff();  // logged; the start's own error is the one reported
  }
  ORV_CHIP_LOGD("StartSampling(type:%d err:%d): client_count P/A+fakeA:%d/%d+%d", static_cast<int>(type), Err(err),
                prox_clients_, als_clients_, internal_client_ ? 1 : 0);
  return err;
}

// Undoes OnStartSampling. An engine is switched off once nothing depends on it, and the chip is
// powered off after the last client.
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
    // The test for a positive count comes first, so a surplus stop cannot take it below zero.
    if (prox_clients_ > 0 && --prox_clients_ == 0) {
      (void)DisableProximity(false);  // logged
      // The near/far state is forgotten with the last client, so the next session does not compare
      // against an old one.
      state_ = kUnknown;
      prev_state_ = kUnknown;
      // The light engine may have been running for proximity alone, so it stops here unless a
      // light client still needs it.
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
    // The last light client leaves the engine on while proximity still uses it; in factory
    // calibration it is switched off regardless.
    if (!LightClients() && (prox_clients_ == 0 || is_fac_cal_ != 0)) {
      (void)DisableLight(false);  // logged
      light_running_ = false;
    }
  }
  // The chip may be off already, for example on a repeated stop; then there is nothing to write
  // and the result is success.
  if (!AnyClient() && (enable_ != 0 || watchdog_.armed())) {
    err = PowerOff();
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

// A rate change from raw light, temperature or the internal client writes nothing and returns
// success.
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

// The internal light client follows the AP: it starts when the AP turns on and stops when it
// suspends. Other states are ignored.
void Device::OnApPowerStateUpdateEvent(OrvApPowerState state) {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (state == kOrvApPowerStateSuspended) {
    const uint64_t on = ap_on_ns_;
    ap_suspend_ns_ = now;
    ap_on_ns_ = on;
    (void)OnStopSampling(kInternalAmbientLight);  // logged
  } else if (state == kOrvApPowerStateOn) {
    // The min keeps the logged on-time from wrapping: an ap_on_ns_ later than ap_suspend_ns_
    // prints 0.
    ORV_CHIP_LOGD("AP Power ON: off for %lums previous on for %lums",
                  static_cast<unsigned long>((now - ap_suspend_ns_) / 1'000'000),
                  static_cast<unsigned long>((ap_suspend_ns_ - std::min(ap_on_ns_, ap_suspend_ns_)) / 1'000'000));
    ap_on_ns_ = now;
    (void)OnStartSampling(kInternalAmbientLight);  // logged
  }
}

// Runs the same handlers as an interrupt would, without reading STATUS first.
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

// In polling mode several sensors share one chip reading: the first light or proximity timer in a
// period reads the chip, and the others are given the stored result. With interrupts configured
// none of this applies and the call goes straight to Poll.
void Device::PollFor(SensorType type, uint64_t now_ns, int64_t period_ns) {
  const bool light = type == kAmbientLight || type == kAmbientLightRaw;
  const bool prox = type == kProximity || type == kFusionInfo;
  if (!polled_) {
    Poll(type, now_ns);
    return;
  }
  // Each polled sensor is handed only on its own timer: a fusion sample that the light or the
  // proximity read waits for the fusion sensor's tick, not for the temperature's.
  hand_to_ = type;
  // Temperature has no shared reading, so it is polled directly, and hand_to_ is put back before
  // leaving.
  if (!light && !prox) {
    Poll(type, now_ns);
    hand_to_ = kEverySensor;
    return;
  }
  // A reading counts as fresh for less than half the caller's period. At 100 ms, one taken 40 ms
  // ago is reused, while one taken 60 ms ago causes a new read. The comparison with read_ns comes
  // first because the unsigned difference would wrap for a reading stamped later than now_ns.
  const auto fresh = [&](const Reading& r) {
    return r.read && now_ns >= r.read_ns && now_ns - r.read_ns < static_cast<uint64_t>(period_ns / 2);
  };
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
    // handed keeps one bit per sensor type, so a sensor gets the same reading once at most through
    // this branch. Light and proximity samples also have to be valid; the raw light sample is
    // passed on without that check.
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
  // Restored so that work outside a polled tick may hand to every sensor again.
  hand_to_ = kEverySensor;
}

bool Device::Hands(SensorType type) const { return hand_to_ == kEverySensor || hand_to_ == type; }

void Device::SendFusion() {
  if (AlspFusionInfoSensor* f = fusion_.get(); f != nullptr && Hands(kFusionInfo)) {
    f->SendPending();
  }
}

// Reads and clears STATUS first and runs the handlers afterwards. An event that fires during the
// handlers then raises a flag of its own instead of being wiped by a late clear.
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
  // CALIBSTAT is read before STATUS is cleared. If the read fails, calibstat stays 0 and
  // OnCalibrationInterrupt does nothing with it.
  if ((status & kStatusCalib) != 0) {
    err = bus().Read(kRegCalibStat, &calibstat, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
    }
  }
  uint8_t now = status;
  bool cleared = false;
  // Up to three rounds of write and read back. Bits that appear meanwhile are merged and handled
  // in this pass: a status of 0x08 that reads back as 0x10 becomes 0x18, and the next round clears
  // both. A failed read back uses up a round.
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
  // Only logged: the events collected so far are still dispatched below.
  if (!cleared) {
    ORV_CHIP_LOGE("Failed to clear STATUS (status:%x)", now);
  }
  status_reg_ = status;
  if ((status & kStatusAls) != 0) {
    OnLightInterrupt(now_ns);
  }
  // Comes before proximity, so a finished POFFSET calibration has its engines restarted by the
  // time the proximity handler runs.
  if ((status & kStatusCalib) != 0 && poffset_in_progress_) {
    OnCalibrationInterrupt(calibstat);
  }
  if ((status & kStatusProx) != 0) {
    OnProximityInterrupt(now_ns);
  }
  // Sent once after all handlers, so light and proximity from one interrupt can go out together.
  SendFusion();
}

// Borrows the chip for one measurement: both engines stop, the result is read from the RAM bank,
// and the bank and ENABLE are then put back. It is skipped during a POFFSET calibration, whose
// ENABLE and CALIB settings it would overwrite.
void Device::PollTemperature(uint64_t now_ns) {
  if (poffset_in_progress_) {
    return;
  }
  // Write results are not checked: the restore writes run whatever happened before them.
  static constexpr OrvRegBlockStep kMeasure[] = {
      {.reg = kRegTemp, .data = {&kTempStart, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegTempSel, .data = {&kTempSelMeasure, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegEnable, .data = {&kEnableOff, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegEnable, .data = {&kEnablePon, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegCalib, .data = {&kCalibTemp, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegBank, .data = {&kBankRam, 1}, .failure = nullptr, .goes_on = true},
  };
  // The bank select and the temperature register after it, in one transfer.
  static constexpr uint8_t kRestoreBank[2] = {kBankNormal, kTempEnd};
  // Not static like kMeasure, because it points at enable_. That field is left untouched during
  // the measurement, so the last step brings back the engines that were running.
  const OrvRegBlockStep restore[] = {
      {.reg = kRegBank, .data = kRestoreBank, .failure = nullptr, .goes_on = true},
      {.reg = kRegTempSel, .data = {&kTempSelNormal, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegEnable, .data = {&kEnableOff, 1}, .failure = nullptr, .goes_on = true},
      {.reg = kRegEnable, .data = {&enable_, 1}, .failure = nullptr, .goes_on = true},
  };
  (void)bus().WriteSteps(kMeasure);  // every step goes on
  uint8_t raw[2] = {};
  // Has to happen before the restore, while the RAM bank is still selected.
  OrvErr err = bus().Read(kRegRam, raw, sizeof(raw));
  (void)bus().WriteSteps(restore);  // every step goes on
  if (err != kOrvErrNone) {
    // Nothing measured: no sample.
    ORV_CHIP_LOGE("Failed to read temperature. (%d)", Err(err));
    return;
  }
  // Higher counts mean lower temperature, about 0.73 degrees per count. A count of 256 gives 0.375
  // + 0.1 = 0.475, then (0.635 - 0.475) * 500 + 25 = 105 degrees; 365 gives about 25.2.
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

// Writes the device's settings and calibration values as "name = value" lines into the caller's
// buffer of the given size.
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
    // Held for the two serials only, so the reader does not keep the device waiting while the rest
    // is formatted.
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
  // Prints a table column on one line with its length, such as "dbv[3] = 10 20 30".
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
  // Both tables use the same two names, so their order tells them apart: 60 first, then 120.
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
  dump.Finish(kOrvChipLogPrefix);
}
}  // namespace orv::tmd3719
