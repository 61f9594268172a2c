/*
 * Adapts StImuDevice to the LSM6DSV: constant tables describe its rates and sensors, and the
 * overrides turn the base's sensor records into register writes. Those writes start from register
 * copies loaded after a reset, while the banked sequences bypass the copies. A stopped gyroscope
 * is parked asleep with its ESP bit set; a one-shot timer then runs PowerDownGyroscope, first to
 * cut the rate and again to clear the bit. SetAccelConfig leaves accel_settle_ns_, which
 * SetEmbeddedFunctionConfig uses to decide when motion detection becomes valid, so the
 * accelerometer has to be configured first.
 */
#include "drivers/motion/lsm6dsv_device.h"

#include <algorithm>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/motion/lsm6dsr_device.h"

namespace orv::lsm6dsv {

namespace {

constexpr const char* kName = "Lsm6dsvDevice";

// The accelerometer runs in low-power mode 4 (CTRL1's operating mode) while its own slot is off.
constexpr uint8_t kAccelLowPower = 4;
// CTRL6: +-2000 dps; CTRL8: +-16 g; CTRL9: the accelerometer's output stage, with LPF2 above
// index 9.
constexpr uint8_t kCtrl6Fs2000 = 0x04;
constexpr uint8_t kCtrl8Fs16g = 0x63;
constexpr uint8_t kCtrl9Base = 0x20;
constexpr uint8_t kCtrl9Lpf2 = 0x28;
// FUNCTIONS_ENABLE: embedded-function interrupts and the timestamp counter; TAP_CFG0: interrupts
// latched and cleared on read.
constexpr uint8_t kFunctionsInterrupts = 0x80;
constexpr uint8_t kFunctionsTimestamp = 0x40;
constexpr uint8_t kTapCfg0Latched = 0x21;
// 0x1F bit 5: the chip is in its default state already.
constexpr uint8_t kDefaultStateDoneBit = 0x20;

// In m/s^2: the range is 16 g (16 * 9.80665 = 156.9064) and one count is 0.488 mg. The delays are
// the periods of kOdrMap rows 11 and 3.
const StImuSensorInfo kAccelInfo{
    .class_name = "Lsm6dsvAccel",
    .log_name = "Lsm6dsvSensor",
    .log_prefix = "Lsm6dsvSensor: ",
    .alloc_failure = "Failed to create sensor instance for 0.",
    .slot = kImuAccel,
    .name = "LSM6DSV Accelerometer",
    .type = Lsm6dsvAccel::kType,
    .max_range = 156.9064f,
    .resolution = 0.0047856453f,
    .min_delay_ns = 260416,
    .max_delay_ns = 66666666,
    .src_supported = true,
    .values = 3,
    .scale = 0.0047856453f,
    .offset = 0.0f,
    .data_addr = 0x28,
    .node_name = "accel",
    .discards = true,
    .reads_orientation = true,
    .reads_additional_orientation = false,
    .event = false,
};
// In rad/s: the range is 2000 dps and one count is 0.07 dps. The shortest delay is kOdrMap row 10,
// one row slower than the accelerometer's.
const StImuSensorInfo kGyroInfo{
    .class_name = "Lsm6dsvGyro",
    .log_name = "Lsm6dsvSensor",
    .log_prefix = "Lsm6dsvSensor: ",
    .alloc_failure = "Failed to create sensor instance for 1.",
    .slot = kImuGyro,
    .name = "LSM6DSV Gyroscope",
    .type = Lsm6dsvGyro::kType,
    .max_range = 34.906586f,
    .resolution = 0.0012217305f,
    .min_delay_ns = 520833,
    .max_delay_ns = 66666666,
    .src_supported = true,
    .values = 3,
    .scale = 0.0012217305f,
    .offset = 0.0f,
    .data_addr = 0x22,
    .node_name = "gyro",
    .discards = true,
    .reads_orientation = true,
    .reads_additional_orientation = false,
    .event = false,
};
// One count is 1/256 degree and the offset is 25, so a raw 256 stands for 26 degrees.
const StImuSensorInfo kTempInfo{
    .class_name = "Lsm6dsvTemp",
    .log_name = "Lsm6dsvSensor",
    .log_prefix = "Lsm6dsvSensor: ",
    .alloc_failure = "Failed to create sensor instance for 2.",
    .slot = kImuTemp,
    .name = "LSM6DSV Temperature",
    .type = Lsm6dsvTemp::kType,
    .max_range = 85.0f,
    .resolution = 0.00390625f,
    .min_delay_ns = 16666666,
    .max_delay_ns = 66666666,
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
  // 0x45 is the register that kLsm6dsvChip also names as wake_up_src_reg; the two have to stay
  // equal.
  return StImuEventSensorInfo(class_name, "Lsm6dsvSensor", "Lsm6dsvSensor: ", alloc_failure, slot, name, type,
                              node_name, 0x45);
}
const StImuSensorInfo kMdInfo = EventInfo("Lsm6dsvMD", "Failed to create sensor instance for 3.",
                                          kImuMotionDetect, "LSM6DSV Motion Detect", Lsm6dsvMD::kType, "motion_detect");
const StImuSensorInfo kSdInfo =
    EventInfo("Lsm6dsvSD", "Failed to create sensor instance for 4.", kImuStationaryDetect,
              "LSM6DSV Stationary Detect", Lsm6dsvSD::kType, "stationary_detect");
const StImuSensorInfo kFfInfo = EventInfo("Lsm6dsvFF", "Failed to create sensor instance for 5.",
                                          kImuFreeFall, "LSM6DSV Free Fall Detect", Lsm6dsvFF::kType,
                                          "free_fall_detect");

// The accelerometer at 60 Hz +-4 g (CTRL1 0x75, CTRL8 0x01) or the gyroscope at 240 Hz
// +-2000 dps (CTRL2 0x77, CTRL6 0x04), with CTRL3 0x44 and the rest of the block 0.
constexpr StImuSelfTest kAccelSelfTest{{0x75, 0x00, 0x44, 0, 0, 0, 0, 0x01, 0, 0}, Lsm6dsvDevice::kCtrl10StXl, 5,
                                       4.0f, 0.4903325f, 16.671305f};
constexpr StImuSelfTest kGyroSelfTest{{0x00, 0x77, 0x44, 0, 0, 0x04, 0, 0, 0, 0}, Lsm6dsvDevice::kCtrl10StG, 7,
                                      1.0f, 2.617994f, 12.217305f};

}  // namespace

const RegAddrValMap kDefaultStateRegMap[5] = {
    {0x00, 0x40, 0, 0}, {0x65, 0x0F, 1, 0}, {0x38, 0x80, 1, 0}, {0x39, 0x80, 1, 0}, {0x00, 0x00, 0, 0},
};
// No step here reads first, so each one overwrites its whole register. The set and unset sequences
// differ only in what 0x02 receives: 0x04 here, 0x00 below. The last step puts register 0x00 back
// to 0.
const RegAddrValMap kGyroEspSetRegMap[3] = {{0x00, 0x80, 0, 0}, {0x02, 0x04, 0, 0}, {0x00, 0x00, 0, 0}};
const RegAddrValMap kGyroEspUnsetRegMap[3] = {{0x00, 0x80, 0, 0}, {0x02, 0x00, 0, 0}, {0x00, 0x00, 0, 0}};

const char* const Lsm6dsvDevice::kChipEventNames[3] = {"AccelInvalidSample", "GyroInvalidSample", "TempInvalidSample"};

// The row number is also the rate code: SetAccelConfig and SetGyroConfig write the index itself
// into CTRL1 and CTRL2 and read the period and discard counts from the same row. Index 5 therefore
// means code 5, 16666666 ns and 60 Hz, and rows cannot be reordered or removed.
const StImuOdrRow Lsm6dsvDevice::kOdrMap[13] = {
    {0, 0, 0, 0, 0},          {500000000, 0, 0, 0, 2},    {125000000, 1024, 1, 2, 8}, {66666666, 512, 1, 2, 15},
    {33333333, 256, 1, 2, 30}, {16666666, 128, 1, 2, 60},  {8333333, 64, 1, 2, 120},   {4166666, 32, 1, 2, 240},
    {2083333, 16, 1, 3, 480},  {1041666, 8, 2, 3, 960},    {520833, 4, 39, 190, 1920}, {260416, 2, 39, 380, 3840},
    {130208, 1, 39, 760, 7680},
};

// index_cap and min_period_ns describe the same limits through kOdrMap: rows 11, 10 and 5 have
// periods 260416, 520833 and 16666666 ns. Change them together, along with min_delay_ns in the
// sensor tables. The factory calibration limits are 30 Hz less and plus 12 %. status_offset is the
// distance from flags_reg to status_reg: 0x1B + 3 = 0x1E.
const StImuChipInfo kLsm6dsvChip{
    .name = kName,
    .log_prefix = kLsm6dsvDriver.log_prefix,
    .sensor_class = "Lsm6dsvSensor",
    .who_am_i = Lsm6dsvDevice::kWhoAmI,
    .odr_map = Lsm6dsvDevice::kOdrMap,
    .odr_rows = 13,
    .first_odr_index = 2,
    .min_period_ns = {260416, 520833, 16666666},
    .max_period_ns = 500000000,
    .index_cap = {11, 10, 5},
    .md_accel_index = 5,
    .sd_accel_index = 6,
    .temp_index_raised = 4,
    .intr_required = false,
    .reads_gpio_pin = false,
    .reads_md_window = false,
    .fac_cal_prop = "avg_odr_30",
    .fac_cal_min = 26.4f,
    .fac_cal_max = 33.6f,
    .fac_cal_unreadable = {"%sUnable to get accel avg_odr_30. (%d)", "%sUnable to get gyro avg_odr_30. (%d)"},
    .fac_cal_out_of_tolerance = {"%sAccel avg_odr_30 is out of tolerance.", "%sGyro avg_odr_30 is out of tolerance."},
    .flags_reg = 0x1B,
    .flags_len = 4,
    .wake_up_src_reg = 0x45,
    .wake_up_src_offset = 0,
    .status_offset = 3,
    .fifo_status_offset = 0,
    .status_reg = 0x1E,
    .raw_limit = 32764,
    .invalid_sample_event = Lsm6dsvDevice::kAccelInvalidSample,
    .self_test = {kAccelSelfTest, kGyroSelfTest},
    .sensors = {&kAccelInfo, &kGyroInfo, &kTempInfo, &kMdInfo, &kSdInfo, &kFfInfo},
    .sensor_info_line = "%sSensor %d: Enabled %d, odr_index %d, period_ns %lu.",
    .dump_format = "lsm6dsv%d_dump",
    .drain_time_at_batch_start = true,
};

Lsm6dsvAccel::Lsm6dsvAccel() : StImuSensor(kAccelInfo) {}
Lsm6dsvGyro::Lsm6dsvGyro() : StImuSensor(kGyroInfo) {}
Lsm6dsvTemp::Lsm6dsvTemp() : StImuSensor(kTempInfo) {}
Lsm6dsvMD::Lsm6dsvMD() : Lsm6dsvEventSensor(kMdInfo) {}
Lsm6dsvSD::Lsm6dsvSD() : Lsm6dsvEventSensor(kSdInfo) {}
Lsm6dsvFF::Lsm6dsvFF() : Lsm6dsvEventSensor(kFfInfo) {}

// The base is constructed before lsm6dsv_fifo_, so its constructor may keep this pointer but must
// not use the FIFO through it.
Lsm6dsvDevice::Lsm6dsvDevice() : StImuDevice(kLsm6dsvChip, &lsm6dsv_fifo_), events_(kSharedEventNames, kChipEventNames) {}

OrvErr Lsm6dsvDevice::AddSlotSensor(ImuSensorType slot, OrvDeviceSensor<StImuSensor>* out, OrvRegistryNode* child) {
  // The chip's sensors array is indexed by slot, so its order has to match ImuSensorType. The
  // lookup comes before the switch, so slot must be a valid index even for the error return.
  const char* failure = kLsm6dsvChip.sensors[slot]->alloc_failure;
  switch (slot) {
    case kImuAccel:
      return AddSensor<Lsm6dsvAccel>(out, failure, child, priority_);
    case kImuGyro:
      return AddSensor<Lsm6dsvGyro>(out, failure, child, priority_);
    case kImuTemp:
      return AddSensor<Lsm6dsvTemp>(out, failure, child, priority_);
    case kImuMotionDetect:
      return AddSensor<Lsm6dsvMD>(out, failure, child, priority_);
    case kImuStationaryDetect:
      return AddSensor<Lsm6dsvSD>(out, failure, child, priority_);
    case kImuFreeFall:
      return AddSensor<Lsm6dsvFF>(out, failure, child, priority_);
  }
  return kOrvErrInvalidArg;
}

// ---- Defaults ----

OrvErr Lsm6dsvDevice::SetDefaultRegisters() {
  ORV_LOGV("%s::%s", kName, "SetDefaultRegisters");
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  // CTRL3, CTRL4 and CTRL5 in one transfer. A failure logs nothing of its own: the reset's caller
  // reports it.
  static constexpr uint8_t kDefaults[] = {kCtrl3Defaults, kCtrl4Defaults, kCtrl5Defaults};
  OrvErr err = bus().Write(kRegCtrl3, kDefaults, sizeof(kDefaults));
  static constexpr struct {
    uint8_t reg;
    uint8_t len;
  } kCopies[] = {{StImuFifo::kRegFifoCtrl1, 6}, {kRegInt1Ctrl, 1},        {kRegCtrl1, 2},        {kRegCtrl6, 1},
                 {kRegCtrl8, 2},                {kRegFunctionsEnable, 1}, {kRegInactivityThs, 2}, {kRegWakeUpThs, 4}};
  // The first error stops the remaining loads and is the one returned. The configuration methods
  // compare against these copies, so a register missing here would be judged by a stale value.
  for (const auto& block : kCopies) {
    if (err == kOrvErrNone) {
      err = LoadCopies(block.reg, block.len);
    }
  }
  uint8_t freq = 0;
  if (err == kOrvErrNone) {
    err = bus().Read(kRegInternalFreq, &freq, 1);
  }
  if (err == kOrvErrNone) {
    // The trim is signed: a raw 0xFE is -2. It is stored only after a good read, so a failure
    // keeps the previous value.
    internal_freq_fine_ = static_cast<int8_t>(freq);
  }
  return err;
}

OrvErr Lsm6dsvDevice::InitAfterReset() {
  // Without the copies loaded the chip's state is unknown: the reset stays pending.
  const OrvErr err = SetDefaultRegisters();
  if (err != kOrvErrNone) {
    return err;
  }
  return SetDeviceDefaultState();
}

// Asks the chip itself whether the default-state sequence is needed, so a chip that already
// reports it gets no further writes. A failed read returns before any bank is switched.
OrvErr Lsm6dsvDevice::SetDeviceDefaultState() {
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  uint8_t state = 0;
  OrvErr err = bus().Read(kRegDefaultStateDone, &state, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Error %d when reading from %x", static_cast<int>(err), kRegDefaultStateDone);
    return err;
  }
  if ((state & kDefaultStateDoneBit) != 0) {
    return kOrvErrNone;
  }
  return RegisterReadModifyWrite(kDefaultStateRegMap, std::size(kDefaultStateRegMap));
}

// Runs the steps in order and stops at the first failure; steps already done are not undone.
// Success restores nothing, so a map has to end with the main bank selected itself.
OrvErr Lsm6dsvDevice::RegisterReadModifyWrite(const RegAddrValMap* map, size_t count) {
  // The sequences switch register banks, so they go to the chip directly, past the copies. One
  // that fails with another bank selected selects the main bank again, which every other access
  // of the driver expects.
  bool banked = false;
  // The caller gets the step's own error even when selecting the main bank fails too; that second
  // failure is only logged.
  const auto fail = [&](OrvErr err) {
    if (banked) {
      const OrvErr back = bus().Write(kRegFuncCfgAccess, 0x00);
      if (back != kOrvErrNone) {
        ORV_CHIP_LOGE("Error %d when writing %x to register %x", static_cast<int>(back), 0, kRegFuncCfgAccess);
      }
    }
    return err;
  };
  for (size_t k = 0; k < count; k++) {
    const RegAddrValMap& step = map[k];
    uint8_t value = step.value;
    if (step.read_modify_write != 0) {
      uint8_t current = 0;
      OrvErr err = bus().Read(step.addr, &current, 1);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Error %d when reading from %x", static_cast<int>(err), step.addr);
        return fail(err);
      }
      // With a current value of 0xA5 and a step value of 0x0F, setting gives 0xAF and clearing
      // gives 0xA0. Bits outside the step's value survive either way.
      value = static_cast<uint8_t>(step.set != 0 ? current | step.value : current & ~step.value);
    }
    OrvErr err = bus().Write(step.addr, value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Error %d when writing %x to register %x", static_cast<int>(err), value, step.addr);
      return fail(err);
    }
    if (step.addr == kRegFuncCfgAccess) {
      // Updated only after the write succeeded, so it follows the bank last known to be selected.
      banked = value != 0;
    }
  }
  return kOrvErrNone;
}

// ---- Accelerometer and gyroscope ----

OrvErr Lsm6dsvDevice::SetAccelConfig() {
  ORV_LOGV("%s::%s", kName, "SetAccelConfig");
  // Writes fail with the bus's error when it cannot be had.
  BusUse use(this);
  // run_index is the rate the accelerometer has to run at, which can be nonzero while its own slot
  // is disabled, because the embedded functions use it as well.
  const SensorInfo& a = records_[kImuAccel];
  const uint8_t i = a.run_index;
  const uint64_t period = OdrRow(i).period_ns;
  const uint8_t ctrl1 = static_cast<uint8_t>(kCtrl1Odr.Prep(i) | kCtrl1OpMode.Prep(a.enabled ? 0 : kAccelLowPower));
  // Taken before the write because the discard count depends on the state being left, and WriteReg
  // changes the copy.
  const uint8_t before = Copy(kRegCtrl1);
  const bool changed = ctrl1 != before;
  uint16_t discard = 0;
  if (changed) {
    OrvErr err = WriteReg(kRegCtrl1, ctrl1);
    if (err != kOrvErrNone) {
      return err;
    }
    // A start from power-down, or any change to a rate above index 9, takes the row's full count:
    // 1 at index 5, 39 at index 10.
    if (kCtrl1Odr.Get(before) == 0 || i > 9) {
      discard = OdrRow(i).accel_discard;
    } else {
      // Leaving low-power mode costs one sample more than a start, so index 5 gives 1 + 1 = 2.
      // Other changes between running configurations discard 4.
      discard = kCtrl1OpMode.Get(before) == kAccelLowPower ? static_cast<uint16_t>(OdrRow(i).accel_discard + 1) : 4;
    }
    accel_config_ns_ = OrvGetCurrentTimeNs();
  }
  OrvErr err = WriteReg(kRegCtrl8, kCtrl8Fs16g);
  if (err == kOrvErrNone) {
    err = WriteReg(kRegCtrl9, i > 9 ? kCtrl9Lpf2 : kCtrl9Base);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (changed) {
    wake_up_flag_mode_ = true;
    // The settling time covers the discarded samples: 2 at index 5 is about 33 ms. It is computed
    // before accel_config_ns_ may be zeroed below, and it is kept for a disabled slot because
    // motion detection waits for it.
    accel_settle_ns_ = accel_config_ns_ + period * discard;
    if (!a.enabled) {
      accel_config_ns_ = 0;
      accel_turn_on_ns_ = 0;
    } else {
      // The node may have no accelerometer child, in which case there is no sensor to carry a
      // discard count.
      if (StImuSensor* accel = sensor(kImuAccel)) {
        accel->discard_count_ = discard;
      }
      // Set only on the first start, so a later rate change keeps the original turn-on time.
      if (accel_turn_on_ns_ == 0) {
        accel_turn_on_ns_ = accel_config_ns_;
      }
    }
  }
  return kOrvErrNone;
}

OrvErr Lsm6dsvDevice::SetGyroConfig() {
  ORV_LOGV("%s::%s", kName, "SetGyroConfig");
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  const uint8_t i = records_[kImuGyro].run_index;
  if (i == 0) {
    // Parked, not powered down: the ESP timer powers it down later. A failure leaves the chip as
    // far as the sequence got (logged there).
    if (withdrawn_) {
      // The device goes: nothing restarts the gyroscope, so it powers down now and no timer is
      // left behind.
      StopGyroEspConfigTimer();
      // The bit is cleared before the power-down write because UnsetGyroEspBit rewrites CTRL2's
      // mode; the copy read below then already holds that change, and rate and mode go to 0
      // together.
      if (esp_bit_) {
        (void)UnsetGyroEspBit();
      }
      gyro_turn_on_ns_ = 0;
      return WriteReg(kRegCtrl2, kCtrl2OdrAndMode.Set(Copy(kRegCtrl2), 0));
    }
    // A nonzero turn-on time marks a gyroscope that a request started. Parking changes only its
    // mode, so CTRL2 keeps the rate until the timer expires. Once parked, further calls with index
    // 0 match neither branch and leave the timer's deadline alone.
    if (gyro_turn_on_ns_ != 0 && !esp_bit_) {
      (void)SetGyroEspBit();
      gyro_turn_on_ns_ = 0;
    } else if (gyro_turn_on_ns_ == 0 && !esp_bit_ && kCtrl2OdrAndMode.Get(Copy(kRegCtrl2)) != 0) {
      // Running though no request started it (a self test's rate, reloaded from the chip): there
      // is no restart to park it for.
      OrvErr err = WriteReg(kRegCtrl2, kCtrl2OdrAndMode.Set(Copy(kRegCtrl2), 0));
      if (err != kOrvErrNone) {
        return err;
      }
    }
  } else {
    gyro_config_ns_ = OrvGetCurrentTimeNs();
    // Waking from a park has to come before CTRL2 is read, since it changes the mode there. If the
    // park has not yet cut the rate and the same rate is requested, ctrl2 equals before and
    // nothing more is written.
    if (esp_bit_) {
      OrvErr err = UnsetGyroEspBit();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to unset gyroscope ESP bit, err: %d.", static_cast<int>(err));
        return err;
      }
      gyro_turn_on_ns_ = gyro_config_ns_;
      wake_up_flag_mode_ = true;
      // Motion detection waits on this time too, so waking the gyroscope delays it by 4
      // accelerometer periods, about 67 ms at 60 Hz.
      accel_settle_ns_ = gyro_config_ns_ + 4 * AccelRunPeriodNs();
    }
    const uint8_t before = Copy(kRegCtrl2);
    // A park that failed after its sleep mode left no ESP bit to clear: the start leaves the sleep
    // mode too, or the gyroscope would make no samples.
    const bool asleep = kCtrl2OpMode.Get(before) == kGyroModeSleep;
    // kCtrl2OdrAndMode covers both fields, so storing the bare index also zeroes the mode. A
    // gyroscope that is not asleep has only its rate replaced.
    const uint8_t ctrl2 = asleep ? kCtrl2OdrAndMode.Set(before, i) : kCtrl2Odr.Set(before, i);
    if (ctrl2 != before) {
      OrvErr err = WriteReg(kRegCtrl2, ctrl2);
      if (err != kOrvErrNone) {
        return err;
      }
      if (StImuSensor* gyro = sensor(kImuGyro)) {
        // A start from rate 0 discards the row's count, such as 3 at index 8 or 190 at index 10; a
        // change between running rates discards 2.
        gyro->discard_count_ = kCtrl2Odr.Get(before) == 0 ? OdrRow(i).gyro_discard : 2;
      }
      if (gyro_turn_on_ns_ == 0) {
        gyro_turn_on_ns_ = gyro_config_ns_;
      }
      gyro_turn_off_ns_ = 0;
    }
  }
  return WriteReg(kRegCtrl6, kCtrl6Fs2000);
}

// ---- Embedded functions ----

uint8_t Lsm6dsvDevice::ThresholdCode(float m_per_s_sq) {
  // Saturated rather than wrapped: a threshold past the field's range is its largest.
  const double code = m_per_s_sq / 9.80665 * 64.0;
  // One code step is 1/64 g, rounded down: 0.6 m/s^2 gives 3.92 and so code 3. Zero, negative and
  // NaN inputs become 0 here and are raised to 1 below, so the threshold is never 0.
  const uint32_t ths = code >= 63.0 ? 63u : (code > 0 ? static_cast<uint32_t>(code) : 0u);
  return kWakeUpThsWkThs.Prep(std::max(ths, 1u));
}

OrvErr Lsm6dsvDevice::SetEmbeddedFunctionConfig() {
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
  using Regs = Lsm6dsrDevice::EmbeddedRegs;
  // These values stay fixed while regs is edited, so the comparison below sees exactly what this
  // call changes. Fields of a disabled function keep their old contents.
  const Regs before{Copy(kRegWakeUpThs), Copy(kRegWakeUpDur), Copy(kRegFreeFall)};
  const uint8_t inactivity_before = Copy(kRegInactivityThs);
  Regs regs = before;
  uint8_t inactivity = inactivity_before;
  const uint8_t code = ThresholdCode(md_threshold_);
  if (md) {
    regs.wake_up_ths = kWakeUpThsWkThs.Set(regs.wake_up_ths, code);
    regs.wake_up_dur = kWakeUpDurWakeDur.Set(regs.wake_up_dur, 1);
  }
  if (sd) {
    inactivity = kInactivityThsThs.Set(inactivity, code);
    // The LSM6DSR's helper serves here as well. SLEEP_DUR counts 512 accelerometer periods, so at
    // 120 Hz one step is about 4.3 s, and the window has to be recomputed whenever the rate
    // changes.
    Lsm6dsrDevice::SetSdWindow(sd_window_ns_, period, &regs);
  }
  if (ff) {
    // Free fall's duration has its bit 5 in WAKE_UP_DUR, which the other two functions also edit.
    // All three therefore work on one regs and the block is written once.
    Lsm6dsrDevice::SetFfConfig(ff_threshold_code_, ff_window_ns_, period, &regs);
  }
  const bool unchanged = regs.wake_up_ths == before.wake_up_ths && regs.wake_up_dur == before.wake_up_dur &&
                         regs.free_fall == before.free_fall && inactivity == inactivity_before;
  if (regs.wake_up_ths != before.wake_up_ths || regs.wake_up_dur != before.wake_up_dur ||
      regs.free_fall != before.free_fall) {
    // The copies follow only a write that succeeded, so a failed one is tried again.
    const uint8_t block[3] = {regs.wake_up_ths, regs.wake_up_dur, regs.free_fall};
    OrvErr err = WriteRegs(kRegWakeUpThs, block, sizeof(block), true);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  OrvErr err = WriteReg(kRegInactivityThs, inactivity);
  if (err != kOrvErrNone) {
    return err;
  }
  if (md) {
    // Changed registers make motion events valid only 5 periods from now, about 83 ms at 60 Hz;
    // unchanged ones keep the earlier deadline, so repeated calls do not keep postponing it.
    // Either way the accelerometer must have settled for one more period.
    const uint64_t base = unchanged ? md_valid_after_ns_ : now + 5 * period;
    md_valid_after_ns_ = std::max(base, accel_settle_ns_ + period);
  } else {
    md_valid_after_ns_ = 0;
  }
  ORV_CHIP_LOGV("Md: %d, Sd: %d, Accel ODR: %uHz.", md, sd, OdrRow(i).hz);
  return kOrvErrNone;
}

OrvErr Lsm6dsvDevice::ConfigureEmbeddedInterrupts(bool events_enabled) {
  // FUNCTIONS_ENABLE is written whole, so both bits are worked out each time: turning the events
  // off must not stop the timestamp counter while the FIFO is in use.
  const uint8_t functions =
      static_cast<uint8_t>((events_enabled ? kFunctionsInterrupts : 0) | (fifo_->in_use_ ? kFunctionsTimestamp : 0));
  OrvErr err = WriteReg(kRegFunctionsEnable, functions);
  if (err == kOrvErrNone) {
    // Added to the existing copy, so TAP_CFG0's other bits stay, and latching remains set when the
    // events are off.
    err = WriteReg(kRegTapCfg0, static_cast<uint8_t>(Copy(kRegTapCfg0) | kTapCfg0Latched));
  }
  return err;
}

// ---- Gyroscope parking ----

OrvErr Lsm6dsvDevice::SetGyroOpMode(kGyroModes mode) {
  // Only the mode field changes; the rate stays in CTRL2, and PowerDownGyroscope later uses it to
  // tell a parked gyroscope from one already powered down.
  const uint8_t ctrl2 = kCtrl2OpMode.Set(Copy(kRegCtrl2), mode);
  const OrvErr err = WriteReg(kRegCtrl2, ctrl2);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set the gyroscope operating mode.");
  }
  return err;
}

OrvErr Lsm6dsvDevice::ArmEspTimer(uint64_t delay_ns) {
  // An existing timer is reused with the new delay. Setting esp_timer_running_ is left to the
  // callers, which do so only after this succeeds.
  if (esp_timer_) {
    return esp_timer_->Restart(static_cast<unsigned long>(delay_ns));
  }
  // The timer holds the device until it is dropped.
  return OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(delay_ns), OrvTimer::kOneShot, worker(),
                                 &GyroEspConfigTimerCallback, this, &esp_timer_, kOrvHeapLowPower);
}

OrvErr Lsm6dsvDevice::SetGyroEspBit() {
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  // Sleep comes first, then the bit, then the timer. A failure of the middle step leaves the
  // gyroscope asleep with esp_bit_ false, the case SetGyroConfig's start checks for.
  OrvErr err = SetGyroOpMode(kGyroModeSleep);
  if (err != kOrvErrNone) {
    return err;
  }
  err = RegisterReadModifyWrite(kGyroEspSetRegMap, std::size(kGyroEspSetRegMap));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set gyroscope ESP bit.");
    return err;
  }
  // A timer already under way keeps its deadline and will handle this park as well.
  if (esp_timer_running_) {
    esp_bit_ = true;
    return kOrvErrNone;
  }
  // esp_bit_ is not set until a timer is armed, because that timer is what later powers the
  // gyroscope down and clears the bit. Without one the park is taken back.
  err = ArmEspTimer(kEspParkNs);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Error %d when starting ESP timer. Unset gyro ESP bit.", static_cast<int>(err));
    // Logged inside; the timer's failure is the result.
    (void)UnsetGyroEspBit();
    return err;
  }
  esp_timer_running_ = true;
  esp_bit_ = true;
  return kOrvErrNone;
}

OrvErr Lsm6dsvDevice::UnsetGyroEspBit() {
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  // Undoes SetGyroEspBit in the same order, bit before mode. If either step fails, esp_bit_ stays
  // true, so a later call can repeat both.
  OrvErr err = RegisterReadModifyWrite(kGyroEspUnsetRegMap, std::size(kGyroEspUnsetRegMap));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to unset Gyro ESP bit, err: %d.", static_cast<int>(err));
    return err;
  }
  err = SetGyroOpMode(kGyroModeHighPerformance);
  if (err == kOrvErrNone) {
    // Dropping the timer keeps an earlier park from powering down a gyroscope that has since been
    // restarted.
    StopGyroEspConfigTimer();
    esp_bit_ = false;
  }
  return err;
}

OrvErr Lsm6dsvDevice::StartGyroEspConfigTimer(uint64_t delay_ns) {
  // While a timer is running, delay_ns is ignored and the call still succeeds.
  if (esp_timer_running_) {
    return kOrvErrNone;
  }
  const OrvErr err = ArmEspTimer(delay_ns);
  if (err == kOrvErrNone) {
    esp_timer_running_ = true;
  }
  return err;
}

void Lsm6dsvDevice::StopGyroEspConfigTimer() {
  // Dropping the timer also releases its hold on the device; the next ArmEspTimer creates a new
  // one.
  if (esp_timer_) {
    esp_timer_->Cancel();
    esp_timer_ = nullptr;
  }
  esp_timer_running_ = false;
}

void Lsm6dsvDevice::GyroEspConfigTimerCallback(void* ctx) {
  // Held across the call: the callback may drop the timer, and with it the timer's reference.
  refcount::reffed_ptr<Lsm6dsvDevice> device(static_cast<Lsm6dsvDevice*>(ctx));
  if (device->withdrawn_) {
    return;
  }
  // Cleared before the call because PowerDownGyroscope arms the second delay only when no timer
  // counts as running.
  device->esp_timer_running_ = false;
  // Logged inside.
  (void)device->PowerDownGyroscope();
}

OrvErr Lsm6dsvDevice::PowerDownGyroscope() {
  // The outcome is kept so that the release at the end matches a request that succeeded; a failed
  // request does not stop the power-down.
  const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
  OrvErr result = kOrvErrNone;
  BusUse use(this);
  if (!use.ok()) {
    result = kOrvErrIo;
    ORV_CHIP_LOGE("Connection not active, err: %d.", static_cast<int>(result));
  } else if (kCtrl2Odr.Get(Copy(kRegCtrl2)) == 0 && esp_bit_) {
    // The second expiry: the rate is already 0, so only the bit remains. UnsetGyroEspBit also
    // drops the timer, which ends the cycle.
    result = UnsetGyroEspBit();
    if (result != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to unset gyroscope ESP bit, err: %d", static_cast<int>(result));
    }
  } else if (kCtrl2OdrAndMode.Get(Copy(kRegCtrl2)) != 0) {
    // The first expiry: rate and sleep mode go to 0 together. esp_bit_ stays set, which leads the
    // next expiry to the branch above.
    result = WriteReg(kRegCtrl2, kCtrl2OdrAndMode.Set(Copy(kRegCtrl2), 0));
    if (result != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to power down gyroscope, err: %d.", static_cast<int>(result));
    } else {
      gyro_turn_on_ns_ = 0;
      gyro_config_ns_ = OrvGetCurrentTimeNs();
      gyro_turn_off_ns_ = gyro_config_ns_;
      if (!esp_timer_running_) {
        result = ArmEspTimer(kEspClearNs);
        if (result != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to start timer, err: %d.", static_cast<int>(result));
          // With no timer to clear the bit later, the same delay is waited out here, blocking the
          // caller. The timer's error remains the result although the gyroscope is powered down.
          OrvSleepNs(kEspClearNs);
          const OrvErr unset = UnsetGyroEspBit();
          if (unset != kOrvErrNone) {
            ORV_CHIP_LOGE("Failed to unset gyroscope ESP bit, err: %d", static_cast<int>(unset));
          }
        } else {
          esp_timer_running_ = true;
        }
      }
    }
  }
  if (power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();
  }
  return result;
}

// ---- Self test and teardown ----

OrvErr Lsm6dsvDevice::PrepareSelfTest(ImuSensorType slot) {
  // Only a parked gyroscope needs waking; for any other slot or state the chip is left as it is.
  if (slot != kImuGyro || !esp_bit_) {
    return kOrvErrNone;
  }
  const OrvErr err = UnsetGyroEspBit();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to unset gyroscope ESP bit, err: %d.", static_cast<int>(err));
    return err;
  }
  // A nonzero turn-on time makes the next SetGyroConfig with index 0 park the gyroscope again as
  // if a request had started it.
  gyro_turn_on_ns_ = OrvGetCurrentTimeNs();
  return kOrvErrNone;
}

// The device holds the timer and the timer holds the device, so without this the two would keep
// each other alive.
void Lsm6dsvDevice::Withdraw() { StopGyroEspConfigTimer(); }

}  // namespace orv::lsm6dsv
