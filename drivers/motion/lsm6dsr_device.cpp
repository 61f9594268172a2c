#include "drivers/motion/lsm6dsr_device.h"

#include <algorithm>
#include <cmath>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/common/orv_chip_log.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

constexpr const char* kName = "Lsm6dsrDevice";

const StImuSensorInfo kAccelInfo{
    .class_name = "Lsm6dsrAccel",
    .log_name = "Lsm6dsrSensor",
    .log_prefix = "Lsm6dsrSensor: ",
    .alloc_failure = "Failed to create sensor instance for 0.",
    .slot = kImuAccel,
    .name = "LSM6DSR Accelerometer",
    .type = Lsm6dsrAccel::kType,
    .max_range = 156.9064f,
    .resolution = 0.0047856453f,
    .min_delay_ns = 300300,
    .max_delay_ns = 76923076,
    .src_supported = true,
    .values = 3,
    .scale = 0.0047856453f,
    .offset = 0.0f,
    .data_addr = 0x28,
    .node_name = "accel",
    .discards = true,
    .reads_orientation = true,
    .reads_additional_orientation = true,
    .event = false,
};
const StImuSensorInfo kGyroInfo{
    .class_name = "Lsm6dsrGyro",
    .log_name = "Lsm6dsrSensor",
    .log_prefix = "Lsm6dsrSensor: ",
    .alloc_failure = "Failed to create sensor instance for 1.",
    .slot = kImuGyro,
    .name = "LSM6DSR Gyroscope",
    .type = Lsm6dsrGyro::kType,
    .max_range = 34.906586f,
    .resolution = 0.0012217305f,
    .min_delay_ns = 602409,
    .max_delay_ns = 76923076,
    .src_supported = true,
    .values = 3,
    .scale = 0.0012217305f,
    .offset = 0.0f,
    .data_addr = 0x22,
    .node_name = "gyro",
    .discards = true,
    .reads_orientation = true,
    .reads_additional_orientation = true,
    .event = false,
};
const StImuSensorInfo kTempInfo{
    .class_name = "Lsm6dsrTemp",
    .log_name = "Lsm6dsrSensor",
    .log_prefix = "Lsm6dsrSensor: ",
    .alloc_failure = "Failed to create sensor instance for 2.",
    .slot = kImuTemp,
    .name = "LSM6DSR Temperature",
    .type = Lsm6dsrTemp::kType,
    .max_range = 85.0f,
    .resolution = 0.00390625f,
    .min_delay_ns = 19230769,
    .max_delay_ns = 76923076,
    .src_supported = true,
    .values = 1,
    .scale = 0.00390625f,
    .offset = 25.0f,
    .data_addr = 0x20,
    .node_name = "temp",
    .discards = false,
    .reads_orientation = false,
    .reads_additional_orientation = false,
    .event = false,
};
// The event sensors report 1 for each event.
constexpr StImuSensorInfo EventInfo(const char* class_name, const char* alloc_failure, ImuSensorType slot,
                                    const char* name, OrvSensorType type, const char* node_name) {
  return StImuEventSensorInfo(class_name, "Lsm6dsrSensor", "Lsm6dsrSensor: ", alloc_failure, slot, name, type,
                              node_name, 0x1B);
}
const StImuSensorInfo kMdInfo = EventInfo("Lsm6dsrMD", "Failed to create sensor instance for 3.",
                                          kImuMotionDetect, "LSM6DSR Motion Detect", Lsm6dsrMD::kType, "motion_detect");
const StImuSensorInfo kSdInfo =
    EventInfo("Lsm6dsrSD", "Failed to create sensor instance for 4.", kImuStationaryDetect,
              "LSM6DSR Stationary Detect", Lsm6dsrSD::kType, "stationary_detect");
const StImuSensorInfo kFfInfo = EventInfo("Lsm6dsrFF", "Failed to create sensor instance for 5.",
                                          kImuFreeFall, "LSM6DSR Free Fall Detect", Lsm6dsrFF::kType,
                                          "free_fall_detect");

// The accelerometer runs at 52 Hz +-4 g (CTRL1_XL 0x38) or the gyroscope at 208 Hz +-2000 dps
// (CTRL2_G 0x5C), with CTRL3_C 0x44 and the rest of CTRL4_C..CTRL10_C 0.
constexpr StImuSelfTest kAccelSelfTest{.block = {0x38, 0x00, Lsm6dsrDevice::kCtrl3CBduIfInc, 0, 0, 0, 0, 0, 0, 0},
                                       .mode = Lsm6dsrDevice::kCtrl5CStXl,
                                       .odr_index = 3,
                                       .divisor = 4.0f,
                                       .min_diff = 0.8825985f,
                                       .max_diff = 16.671305f};
constexpr StImuSelfTest kGyroSelfTest{.block = {0x00, 0x5C, Lsm6dsrDevice::kCtrl3CBduIfInc, 0, 0, 0, 0, 0, 0, 0},
                                      .mode = Lsm6dsrDevice::kCtrl5CStG,
                                      .odr_index = 5,
                                      .divisor = 1.0f,
                                      .min_diff = 2.617994f,
                                      .max_diff = 12.217305f};

}  // namespace

const StImuOdrRow Lsm6dsrDevice::kOdrMap[11] = {
    {0, 0, 0, 0, 0},         {76923076, 512, 2, 2, 13}, {38461538, 256, 2, 3, 26}, {19230769, 128, 2, 3, 52},
    {9615384, 64, 2, 3, 104}, {4807692, 32, 2, 3, 208},  {2403846, 16, 2, 3, 416},  {1200480, 8, 2, 3, 833},
    {602409, 4, 38, 4, 1660}, {300300, 2, 38, 5, 3330},  {150150, 1, 38, 6, 6660},
};

const StImuChipInfo kLsm6dsrChip{
    .name = kName,
    .log_prefix = kLsm6dsrDriver.log_prefix,
    .sensor_class = "Lsm6dsrSensor",
    .who_am_i = Lsm6dsrDevice::kWhoAmI,
    .odr_map = Lsm6dsrDevice::kOdrMap,
    .odr_rows = 11,
    .first_odr_index = 1,
    .min_period_ns = {300300, 602409, 19230769},
    .max_period_ns = 76923076,
    .index_cap = {9, 8, 3},
    .md_accel_index = 3,
    .sd_accel_index = 4,
    .temp_index_raised = 2,
    .intr_required = true,
    .reads_gpio_pin = true,
    .reads_md_window = true,
    .fac_cal_prop = "avg_odr_26",
    .fac_cal_min = 22.88f,
    .fac_cal_max = 29.12f,
    .fac_cal_unreadable = {"%sUnable to get accel avg_odr_26. (%d)", "%sUnable to get gyro avg_odr_26. (%d)"},
    .fac_cal_out_of_tolerance = {"%sAccel avg_odr_26 is out of tolerance.", "%sGyro avg_odr_26 is out of tolerance."},
    .flags_reg = 0x1B,
    .flags_len = 4,
    .wake_up_src_reg = 0,
    .wake_up_src_offset = 0,
    .status_offset = 3,
    .fifo_status_offset = -1,
    .status_reg = 0x1E,
    .raw_limit = 0,
    .invalid_sample_event = 0,
    .self_test = {kAccelSelfTest, kGyroSelfTest},
    .sensors = {&kAccelInfo, &kGyroInfo, &kTempInfo, &kMdInfo, &kSdInfo, &kFfInfo},
    .sensor_info_line = "%sSensor %d: Enabled %d, odr_index %d.",
    .dump_format = "lsm6dsr%d_dump",
    .drain_time_at_batch_start = false,
};

Lsm6dsrAccel::Lsm6dsrAccel() : StImuSensor(kAccelInfo) {}
Lsm6dsrGyro::Lsm6dsrGyro() : StImuSensor(kGyroInfo) {}
Lsm6dsrTemp::Lsm6dsrTemp() : StImuSensor(kTempInfo) {}
Lsm6dsrMD::Lsm6dsrMD() : Lsm6dsrEventSensor(kMdInfo) {}
Lsm6dsrSD::Lsm6dsrSD() : Lsm6dsrEventSensor(kSdInfo) {}
Lsm6dsrFF::Lsm6dsrFF() : Lsm6dsrEventSensor(kFfInfo) {}

Lsm6dsrDevice::Lsm6dsrDevice() : StImuDevice(kLsm6dsrChip, &lsm6dsr_fifo_), events_(kSharedEventNames) {}

OrvErr Lsm6dsrDevice::AddSlotSensor(ImuSensorType slot, OrvDeviceSensor<StImuSensor>* out, OrvRegistryNode* child) {
  const char* failure = kLsm6dsrChip.sensors[slot]->alloc_failure;
  switch (slot) {
    case kImuAccel:
      return AddSensor<Lsm6dsrAccel>(out, failure, child, priority_);
    case kImuGyro:
      return AddSensor<Lsm6dsrGyro>(out, failure, child, priority_);
    case kImuTemp:
      return AddSensor<Lsm6dsrTemp>(out, failure, child, priority_);
    case kImuMotionDetect:
      return AddSensor<Lsm6dsrMD>(out, failure, child, priority_);
    case kImuStationaryDetect:
      return AddSensor<Lsm6dsrSD>(out, failure, child, priority_);
    case kImuFreeFall:
      return AddSensor<Lsm6dsrFF>(out, failure, child, priority_);
  }
  return kOrvErrInvalidArg;
}

// ---- Defaults ----

OrvErr Lsm6dsrDevice::SetDefaultRegisters() {
  ORV_LOGV("%s::%s", kName, "SetDefaultRegisters");
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  // Block data update and address auto-increment; the widest wake-up threshold; high performance
  // off; the accelerometer's filter settings.
  // A failure here logs nothing of its own: the reset's caller reports it.
  static constexpr OrvRegStep kDefaults[] = {
      {.reg = kRegCtrl3C, .value = kCtrl3CBduIfInc, .failure = nullptr},
      {.reg = kRegWakeUpThs, .value = kWakeUpThsWkThs.mask, .failure = nullptr},
      {.reg = kRegCtrl6C, .value = kCtrl6CLowPower, .failure = nullptr},
      {.reg = kRegCtrl8Xl, .value = 0x68, .failure = nullptr},
      {.reg = kRegCtrl9Xl, .value = 0x01, .failure = nullptr},
  };
  OrvErr err = bus().WriteSteps(kDefaults);
  static constexpr struct {
    uint8_t reg;
    uint8_t len;
  } kCopies[] = {{StImuFifo::kRegFifoCtrl1, 4}, {kRegInt1Ctrl, 1}, {kRegCtrl1Xl, 4}, {kRegCtrl6C, 1},
                 {kRegCtrl10C, 1},              {kRegTapCfg0, 1},  {kRegTapCfg2, 1}, {kRegWakeUpThs, 4}};
  for (const auto& block : kCopies) {
    if (err == kOrvErrNone) {
      err = LoadCopies(block.reg, block.len);
    }
  }
  uint8_t fine = 0;
  if (err == kOrvErrNone) {
    err = bus().Read(kRegInternalFreqFine, &fine, 1);
  }
  if (err == kOrvErrNone) {
    internal_freq_fine_ = static_cast<int8_t>(fine);
  }
  // A plain I2C device has no read length to agree (the handle would refuse it with
  // kOrvErrUnsupported, and the reset would never count as done).
  if (err == kOrvErrNone && bus().i2c() != nullptr && bus().i2c()->is_i3c()) {
    err = bus().i2c()->SetI3cMaxReadLength();
  }
  return err;
}

// ---- Accelerometer and gyroscope ----

OrvErr Lsm6dsrDevice::SetAccelConfig() {
  ORV_LOGV("%s::%s", kName, "SetAccelConfig");
  // Writes fail with the bus's error when it cannot be had.
  BusUse use(this);
  const SensorInfo& a = records_[kImuAccel];
  const uint8_t i = a.run_index;
  const uint64_t period = OdrRow(i).period_ns;
  bool changed = false;
  uint16_t discard = 3;
  const uint8_t ctrl6 = a.enabled ? 0x00 : kCtrl6CLowPower;
  if (ctrl6 != Copy(kRegCtrl6C)) {
    const bool was_low_power = (Copy(kRegCtrl6C) & kCtrl6CLowPower) != 0;
    OrvErr err = WriteReg(kRegCtrl6C, ctrl6);
    if (err != kOrvErrNone) {
      return err;
    }
    discard = was_low_power ? static_cast<uint16_t>(OdrRow(i).accel_discard + 1) : 3;
    changed = true;
  }
  const uint8_t ctrl1 = static_cast<uint8_t>(kCtrl1XlOdr.Prep(i) | kCtrl1XlFs16g | (i >= 8 ? kCtrl1XlLpf2 : 0));
  if (ctrl1 != Copy(kRegCtrl1Xl)) {
    const bool was_off = kCtrl1XlOdr.Get(Copy(kRegCtrl1Xl)) == 0;
    OrvErr err = WriteReg(kRegCtrl1Xl, ctrl1);
    if (err != kOrvErrNone) {
      return err;
    }
    if ((ctrl1 & kCtrl1XlLpf2) != 0 || was_off) {
      discard = OdrRow(i).accel_discard;
    }
    changed = true;
  }
  if (!changed) {
    return kOrvErrNone;
  }
  accel_config_ns_ = OrvGetCurrentTimeNs();
  wake_up_flag_mode_ = true;
  accel_settle_ns_ = accel_config_ns_ + period * discard;
  if (a.enabled && sensor(kImuAccel) != nullptr) {
    sensor(kImuAccel)->discard_count_ = discard;
  }
  if (!a.enabled && !records_[kImuTemp].enabled) {
    accel_turn_on_ns_ = 0;
  } else if (accel_turn_on_ns_ == 0) {
    accel_turn_on_ns_ = accel_config_ns_;
  }
  return kOrvErrNone;
}

OrvErr Lsm6dsrDevice::SetGyroConfig() {
  ORV_LOGV("%s::%s", kName, "SetGyroConfig");
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  const SensorInfo& g = records_[kImuGyro];
  const uint8_t i = g.run_index;
  const uint8_t ctrl2 = static_cast<uint8_t>(kCtrl2GOdr.Prep(i) | kCtrl2GFs2000);
  if (ctrl2 == Copy(kRegCtrl2G)) {
    return kOrvErrNone;
  }
  const bool was_off = kCtrl2GOdr.Get(Copy(kRegCtrl2G)) == 0;
  OrvErr err = WriteReg(kRegCtrl2G, ctrl2);
  gyro_config_ns_ = OrvGetCurrentTimeNs();
  if (err != kOrvErrNone) {
    return err;
  }
  // The gyroscope sleeps while its slot is off; written after every rate change.
  const uint8_t ctrl4 = static_cast<uint8_t>(g.enabled ? Copy(kRegCtrl4C) & ~kCtrl4CGyroSleep
                                                       : Copy(kRegCtrl4C) | kCtrl4CGyroSleep);
  err = WriteReg(kRegCtrl4C, ctrl4, true);
  if (err != kOrvErrNone) {
    return err;
  }
  if (i != 0) {
    if (gyro_turn_on_ns_ == 0) {
      gyro_turn_on_ns_ = gyro_config_ns_;
      gyro_turn_off_ns_ = 0;
    }
  } else {
    gyro_turn_on_ns_ = 0;
    // A gyroscope that never ran (the first configuration after a reset) has no ring-down.
    if (!was_off) {
      gyro_turn_off_ns_ = gyro_config_ns_;
    }
  }
  if (StImuSensor* gyro = sensor(kImuGyro)) {
    gyro->discard_count_ = i == 0 ? 0 : (was_off ? OdrRow(i).gyro_discard : 2);
  }
  return kOrvErrNone;
}

// ---- Embedded functions ----

void Lsm6dsrDevice::SetMdThreshold(float m_per_s_sq, uint64_t, EmbeddedRegs* regs) {
  // Saturated rather than wrapped: a threshold past the field's range is its largest.
  const double eighths = m_per_s_sq / 9.80665 * 8.0;
  const uint32_t ths = eighths >= 63.0 ? 63u : (eighths > 0 ? static_cast<uint32_t>(eighths) : 0u);
  regs->wake_up_ths = kWakeUpThsWkThs.Prep(std::max(ths, 1u));
  regs->wake_up_dur = static_cast<uint8_t>(regs->wake_up_dur | kWakeThsW);
}

void Lsm6dsrDevice::SetMdWindow(uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs) {
  const uint64_t wake_dur = period_ns != 0 ? std::min<uint64_t>(window_ns / period_ns, 3) : 0;
  regs->wake_up_dur = kWakeUpDurWakeDur.Set(regs->wake_up_dur, static_cast<uint32_t>(wake_dur));
}

void Lsm6dsrDevice::SetSdWindow(uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs) {
  const uint64_t unit = period_ns * 512;
  const uint64_t sleep_dur = unit == 0 || window_ns < unit ? 1 : std::min<uint64_t>(window_ns / unit, 15);
  regs->wake_up_dur = kWakeUpDurSleepDur.Set(regs->wake_up_dur, static_cast<uint32_t>(sleep_dur));
}

void Lsm6dsrDevice::SetFfConfig(uint8_t threshold_code, uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs) {
  const uint64_t ff_dur = period_ns == 0 || window_ns < period_ns ? 1 : std::min<uint64_t>(window_ns / period_ns, 63);
  regs->free_fall =
      static_cast<uint8_t>(kFreeFallFfThs.Prep(threshold_code) | kFreeFallFfDur.Prep(static_cast<uint32_t>(ff_dur)));
  regs->wake_up_dur = kWakeUpDurFfDur5.Set(regs->wake_up_dur, static_cast<uint32_t>(ff_dur >> 5));
}

OrvErr Lsm6dsrDevice::SetEmbeddedFunctionConfig() {
  ORV_LOGV("%s::%s", kName, "SetEmbeddedFunctionConfig");
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  const uint8_t i = records_[kImuAccel].run_index;
  const uint64_t period = OdrRow(i).period_ns;
  const bool md = records_[kImuMotionDetect].enabled;
  const bool sd = records_[kImuStationaryDetect].enabled;
  const bool ff = records_[kImuFreeFall].enabled;
  const EmbeddedRegs before{Copy(kRegWakeUpThs), Copy(kRegWakeUpDur), Copy(kRegFreeFall)};
  EmbeddedRegs regs = before;
  if (md || sd) {
    regs.wake_up_dur = static_cast<uint8_t>(regs.wake_up_dur & kWakeUpDurFfDur5.mask);
    SetMdThreshold(md_threshold_, period, &regs);
    SetMdWindow(md_window_ns_, period, &regs);
    SetSdWindow(sd_window_ns_, period, &regs);
  }
  if (ff) {
    SetFfConfig(ff_threshold_code_, ff_window_ns_, period, &regs);
  }
  const bool unchanged =
      regs.wake_up_ths == before.wake_up_ths && regs.wake_up_dur == before.wake_up_dur && regs.free_fall == before.free_fall;
  if (!unchanged) {
    // The copies follow only a write that succeeded, so a failed one is tried again.
    const uint8_t block[3] = {regs.wake_up_ths, regs.wake_up_dur, regs.free_fall};
    OrvErr err = WriteRegs(kRegWakeUpThs, block, sizeof(block), true);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  OrvErr err = WriteReg(kRegTapCfg0, md || sd || ff ? kTapCfg0Latched : 0);
  if (err != kOrvErrNone) {
    return err;
  }
  if (md) {
    const uint64_t base = unchanged ? md_valid_after_ns_ : now + 5 * period;
    md_valid_after_ns_ = std::max(base, accel_settle_ns_ + period);
  } else {
    md_valid_after_ns_ = 0;
  }
  ORV_CHIP_LOGV("Md: %d, Sd: %d, Accel ODR: %uHz.", md, sd, OdrRow(i).hz);
  return kOrvErrNone;
}

OrvErr Lsm6dsrDevice::ConfigureEmbeddedInterrupts(bool events_enabled) {
  return WriteReg(kRegTapCfg2, events_enabled ? kTapCfg2Interrupts : 0);
}

// ---- Gyroscope ring-down ----

bool Lsm6dsrDevice::PendingGyroRequest(int64_t* period_ns, int64_t* latency_ns) const {
  if (!gyro_deferred_) {
    return false;
  }
  *period_ns = pending_gyro_period_ns_;
  *latency_ns = pending_gyro_latency_ns_;
  return true;
}

bool Lsm6dsrDevice::SetGyroRequest(int64_t period_ns, int64_t latency_ns) {
  pending_gyro_period_ns_ = period_ns;
  pending_gyro_latency_ns_ = latency_ns;
  const uint64_t now = OrvGetCurrentTimeNs();
  if (gyro_turn_off_ns_ > now) {
    ORV_CHIP_LOGE("gyro_turn_off_ns_ > now_ns! Resetting gyro_turn_off_ns_");
    gyro_turn_off_ns_ = now;
  }
  if (period_ns != 0 && records_[kImuGyro].odr_index == 0 && !gyro_deferred_ &&
      gyro_turn_off_ns_ + kGyroRingdownNs > now) {
    const uint64_t delay = gyro_turn_off_ns_ + kGyroRingdownNs - now;
    // The timer holds the device until it is cancelled.
    OrvErr err = OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(delay), OrvTimer::kOneShot, worker(),
                                         &DeferredGyroConfigCallback, this, &deferred_gyro_timer_, kOrvHeapLowPower);
    if (err == kOrvErrNone) {
      gyro_deferred_ = true;
      RecordEvent(kGyroRingdownDelay);
    }
    ORV_CHIP_LOGD("Deferred Gyroscope config by %luns (%d).", static_cast<unsigned long>(delay), static_cast<int>(err));
  }
  if (period_ns != 0 && gyro_deferred_) {
    return true;
  }
  // A stop cancels a deferred restart: the timer then finds nothing to do.
  gyro_deferred_ = false;
  SetSensorInfo(kImuGyro, period_ns, latency_ns);
  return false;
}

void Lsm6dsrDevice::DeferredGyroConfigCallback(void* ctx) {
  // Held across the call: the callback drops the timer, and with it the timer's reference.
  refcount::reffed_ptr<Lsm6dsrDevice> device(static_cast<Lsm6dsrDevice*>(ctx));
  // Logged inside; a failure leaves the request recorded for the next configuration.
  (void)device->ApplyDeferredGyroConfig();
}

OrvErr Lsm6dsrDevice::ApplyDeferredGyroConfig() {
  const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
  ORV_CHIP_LOGD("Applying Deferred Gyro config. Pending: (%d)", gyro_deferred_);
  if (deferred_gyro_timer_) {
    deferred_gyro_timer_->Cancel();
    deferred_gyro_timer_ = nullptr;
  }
  OrvErr result = kOrvErrNone;
  if (gyro_deferred_ && !withdrawn_) {
    gyro_deferred_ = false;
    SetSensorInfo(kImuGyro, pending_gyro_period_ns_, pending_gyro_latency_ns_);
    result = UpdateOperatingMode();
    if (result != kOrvErrNone) {
      ORV_CHIP_LOGE("Applying deferred gyro config failed. (%d)", static_cast<int>(result));
    }
    if (StImuSensor* gyro = sensor(kImuGyro)) {
      gyro->UpdateActivityRates();
      if (OrvSensorMgr::inst_ != nullptr) {
        OrvSensorMgr::inst_->UpdateSamplingInfo();
      }
      if (!HasSystemInterrupt() && records_[kImuGyro].enabled) {
        (void)gyro->StartSampleTimer(static_cast<uint64_t>(pending_gyro_period_ns_));
      }
    }
  }
  if (power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();
  }
  return result;
}

void Lsm6dsrDevice::Withdraw() {
  if (deferred_gyro_timer_) {
    deferred_gyro_timer_->Cancel();
    deferred_gyro_timer_ = nullptr;
  }
  gyro_deferred_ = false;
}

}  // namespace orv
