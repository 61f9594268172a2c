// The LSM6DSR inertial unit on I2C or I3C: one Lsm6dsrDevice per child of "/dev/lsm6dsr" whose chip
// answers WHO_AM_I 0x6B, publishing its accelerometer, gyroscope, temperature, motion-detect,
// stationary-detect and free-fall sensors (each only where the node has its child) and 24
// statistics events in "lsm6dsr_stats". The ST inertial units' device (StImuDevice) with the
// LSM6DSR's register map and rate table, its defaults after a reset, its accelerometer power
// modes, its wake-up, sleep and free-fall functions, and a gyroscope that is not restarted within
// 100 ms of a stop (the restart is deferred on a timer).
//
// Registry: "intr_id" (0: no line, the sensors poll) and "trigger_type" (below 4) are required, as
// are "md_threshold_m_per_s_sq", "md_window_ms" and "sd_window_ms"; "priority",
// "ff_threshold_m_per_s_sq", "ff_window_ms", "gpio_id" (the interrupt pin, whose pull follows the
// line) and the FIFO's "fifo_enabled", "fifo_max_odr", "fifo_max_wm", "fifo_min_wm" and
// "debug_motion_detect" are optional. The sensors' children may carry "orientation_transform" and
// "additional_orientation_transform"; "motion_detect" and "stationary_detect" listen for
// "suppress", and "motion_detect" for "fake_motion_detect" (seconds and periodic). The factory
// calibration under "/fac_cal" + the node's path gives "accel" and "gyro" their "avg_odr_26".
//
// Threads: as StImuDevice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_stat.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "drivers/motion/lsm6dsr_fifo.h"
#include "drivers/motion/st_imu_device.h"
#include "drivers/motion/st_imu_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

using Lsm6dsrSample = StImuSample;
using Lsm6dsrSensor = StImuSensor;

extern const StImuChipInfo kLsm6dsrChip;

class Lsm6dsrDevice : public StImuDevice {
 public:
  using Lsm6dsrEventId = EventId;
  static constexpr size_t kEventCount = kSharedEventCount;
  static constexpr uint8_t kWhoAmI = 0x6B;

  // ---- Registers and fields (the ones StImuDevice and StImuFifo name are theirs) ----
  static constexpr uint8_t kRegCtrl1Xl = 0x10;
  static constexpr uint8_t kRegCtrl2G = 0x11;
  static constexpr uint8_t kRegCtrl3C = 0x12;
  static constexpr uint8_t kRegCtrl4C = 0x13;
  static constexpr uint8_t kRegCtrl5C = 0x14;
  static constexpr uint8_t kRegCtrl6C = 0x15;
  static constexpr uint8_t kRegCtrl8Xl = 0x17;
  static constexpr uint8_t kRegCtrl9Xl = 0x18;
  static constexpr uint8_t kRegCtrl10C = 0x19;
  static constexpr uint8_t kRegTapCfg0 = 0x56;
  static constexpr uint8_t kRegTapCfg2 = 0x58;
  static constexpr uint8_t kRegInternalFreqFine = 0x63;
  // The output data rates: the rate index.
  static constexpr OrvRegField kCtrl1XlOdr{kRegCtrl1Xl, 0xF0};
  static constexpr OrvRegField kCtrl2GOdr{kRegCtrl2G, 0xF0};
  // CTRL5_C: the accelerometer's and the gyroscope's self-test fields.
  static constexpr OrvRegField kCtrl5CStXl{kRegCtrl5C, 0x03};
  static constexpr OrvRegField kCtrl5CStG{kRegCtrl5C, 0x0C};
  // CTRL1_XL: +-16 g, and the LPF2 output stage from index 8 on; CTRL6_C: high performance off.
  static constexpr uint8_t kCtrl1XlFs16g = 0x04;
  static constexpr uint8_t kCtrl1XlLpf2 = 0x02;
  static constexpr uint8_t kCtrl6CLowPower = 0x10;
  // CTRL2_G: +-2000 dps; CTRL4_C: gyroscope sleep.
  static constexpr uint8_t kCtrl2GFs2000 = 0x0C;
  static constexpr uint8_t kCtrl4CGyroSleep = 0x40;
  // WAKE_UP_DUR: WAKE_THS_W (threshold in 1/8 g); TAP_CFG0: interrupts latched and cleared on read;
  // TAP_CFG2: embedded-function interrupts on.
  static constexpr uint8_t kWakeThsW = 0x10;
  static constexpr uint8_t kTapCfg0Latched = 0x41;
  static constexpr uint8_t kTapCfg2Interrupts = 0x80;
  // CTRL3_C: block data update and register address auto-increment.
  static constexpr uint8_t kCtrl3CBduIfInc = 0x44;
  // WAKE_UP_THS: WK_THS (1/8 g). WAKE_UP_DUR: FF_DUR's bit 5, WAKE_DUR (accelerometer periods),
  // SLEEP_DUR (512 accelerometer periods). FREE_FALL: FF_DUR's bits 0-4 and FF_THS.
  static constexpr OrvRegField kWakeUpThsWkThs{kRegWakeUpThs, 0x3F};
  static constexpr OrvRegField kWakeUpDurFfDur5{kRegWakeUpDur, 0x80};
  static constexpr OrvRegField kWakeUpDurWakeDur{kRegWakeUpDur, 0x60};
  static constexpr OrvRegField kWakeUpDurSleepDur{kRegWakeUpDur, 0x0F};
  static constexpr OrvRegField kFreeFallFfDur{kRegFreeFall, 0xF8};
  static constexpr OrvRegField kFreeFallFfThs{kRegFreeFall, 0x07};
  static constexpr uint64_t kGyroRingdownNs = 100'000'000;
  static const StImuOdrRow kOdrMap[11];

  // WAKE_UP_THS, WAKE_UP_DUR and FREE_FALL as the embedded functions want them.
  struct EmbeddedRegs {
    uint8_t wake_up_ths;
    uint8_t wake_up_dur;
    uint8_t free_fall;
  };
  // The field groups of the embedded-function registers, for the accelerometer period
  // `period_ns`: WK_THS (1/8 g, at least 1) with WAKE_THS_W; WAKE_DUR (accelerometer periods, at
  // most 3); SLEEP_DUR (512 periods, 1 to 15); FF_DUR (periods, 1 to 63, its bit 5 in WAKE_UP_DUR)
  // with FF_THS.
  static void SetMdThreshold(float m_per_s_sq, uint64_t period_ns, EmbeddedRegs* regs);
  static void SetMdWindow(uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs);
  static void SetSdWindow(uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs);
  static void SetFfConfig(uint8_t threshold_code, uint64_t window_ns, uint64_t period_ns, EmbeddedRegs* regs);

  Lsm6dsrDevice();

  void RecordEvent(uint32_t id) override { events_.RecordEvent(id); }
  void SetMaxEventValue(uint32_t id, uint32_t value) override { events_.SetMaxEventValue(id, value); }
  void SetEventValue(uint32_t id, uint32_t value) override { events_.SetEventValue(id, value); }
  uint32_t EventValue(uint32_t id) const override { return id < kEventCount ? events_.count(id) : 0; }
  uint32_t EventCount() const override { return kEventCount; }
  bool GyroDeferred() const override { return gyro_deferred_; }

 protected:
  OrvErr SetDefaultRegisters() override;
  OrvErr SetAccelConfig() override;
  OrvErr SetGyroConfig() override;
  OrvErr SetEmbeddedFunctionConfig() override;
  OrvErr ConfigureEmbeddedInterrupts(bool events_enabled) override;
  bool SetGyroRequest(int64_t period_ns, int64_t latency_ns) override;
  bool PendingGyroRequest(int64_t* period_ns, int64_t* latency_ns) const override;
  void Withdraw() override;
  OrvErr AddSlotSensor(ImuSensorType slot, OrvDeviceSensor<StImuSensor>* out, OrvRegistryNode* child) override;
  OrvErr AddEventRows() override { return events_.AddRows(stat_table()); }
  void RemoveEventRows() override { events_.RemoveRows(); }

 private:
  static void DeferredGyroConfigCallback(void* device);
  OrvErr ApplyDeferredGyroConfig();

  Lsm6dsrFifo lsm6dsr_fifo_;
  OrvDeviceEventCounters<kEventCount> events_;
  int64_t pending_gyro_period_ns_ = 0;
  int64_t pending_gyro_latency_ns_ = 0;
  bool gyro_deferred_ = false;
  refcount::reffed_ptr<OrvTimer> deferred_gyro_timer_;
};

// The six sensors. Each is listed at its device's instance number (its "priority"), by which
// clients tell it from other sensors of its type.
class Lsm6dsrAccel : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAccelerometer;
  Lsm6dsrAccel();
};
class Lsm6dsrGyro : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeGyroscope;
  Lsm6dsrGyro();
};
class Lsm6dsrTemp : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeImuTemperature;
  Lsm6dsrTemp();
};
// The base of the one-shot event sensors.
class Lsm6dsrEventSensor : public StImuSensor {
 public:
  using StImuSensor::StImuSensor;
};
class Lsm6dsrMD : public Lsm6dsrEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMotionDetect;
  Lsm6dsrMD();
};
class Lsm6dsrSD : public Lsm6dsrEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeStationaryDetect;
  Lsm6dsrSD();
};
class Lsm6dsrFF : public Lsm6dsrEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeFreeFall;
  Lsm6dsrFF();
};

inline constexpr OrvChipDriverInfo kLsm6dsrDriver{
    .registry_path = "/dev/lsm6dsr",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate Lsm6dsrDevice object from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "LSM6DSR",
    .bus = {.kind = OrvChipBusKind::kI2c},
    .intr = {.attach_failure = "Interrupt line %d not attached (%d)."},
    .stat_table_name = "lsm6dsr_stats",
    .stat_table_desc = &kOrvDeviceEventStatDesc,
    .log_prefix = "Lsm6dsrDevice: ",
    .mgr_log_prefix = "Lsm6dsrDeviceMgr: ",
    .controller_log_prefix = "Lsm6dsrDeviceController: ",
};

class Lsm6dsrDeviceController : public OrvChipDeviceController<Lsm6dsrDevice, kLsm6dsrDriver> {};

// The host registers Lsm6dsrDeviceMgr::Init and Lsm6dsrDeviceMgr::Deinit. The statistics table
// "lsm6dsr_stats" is its controller's, added before any device is probed.
class Lsm6dsrDeviceMgr : public OrvChipDeviceMgr<Lsm6dsrDeviceController, kLsm6dsrDriver> {
 public:
  static constexpr const char* kStatName = kLsm6dsrDriver.stat_table_name;
};

}  // namespace orv
