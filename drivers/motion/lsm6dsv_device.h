// The LSM6DSV inertial unit on I2C or I3C: one Lsm6dsvDevice per child of "/dev/lsm6dsv" whose chip
// answers WHO_AM_I 0x70, publishing its accelerometer, gyroscope, temperature, motion-detect,
// stationary-detect and free-fall sensors (each only where the node has its child) and 27
// statistics events in "lsm6dsv_stats". The ST inertial units' device (StImuDevice) with the
// LSM6DSV's register map and 13-row rate table, a default state reached through register banks
// after a reset, a gate that refuses raw readings above 32764, and a stopped gyroscope parked in
// sleep mode with its ESP bit set for 1 s before it is powered down (the ESP bit cleared 1 ms
// later); a start while parked clears the bit and runs at once.
//
// Registry: "md_threshold_m_per_s_sq" (the wake-up and the inactivity threshold) and
// "sd_window_ms" are required; "intr_id" (missing or 0: no line, the sensors poll),
// "trigger_type" (below 4, else 2), "priority", "ff_threshold_m_per_s_sq", "ff_window_ms" and the
// FIFO's "fifo_enabled", "fifo_max_odr", "fifo_max_wm", "fifo_min_wm" and "debug_motion_detect"
// are optional. No interrupt pin is handled. The accelerometer and gyroscope children may carry
// "orientation_transform"; "motion_detect" and "stationary_detect" listen for "suppress", and
// "motion_detect" for "fake_motion_detect". The factory calibration under "/fac_cal" + the node's
// path gives "accel" and "gyro" their "avg_odr_30".
//
// Threads: as StImuDevice; the ESP timer runs on the device worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "drivers/motion/lsm6dsv_fifo.h"
#include "drivers/motion/st_imu_device.h"
#include "drivers/motion/st_imu_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv::lsm6dsv {

using ImuSensorType = orv::ImuSensorType;
using Lsm6dsvSample = StImuSample;
using Lsm6dsvSensor = StImuSensor;

extern const StImuChipInfo kLsm6dsvChip;

// One step of a register sequence: `value` written (read_modify_write 0), or the register read and
// the mask `value` set (set 1) or cleared (set 0) before the write.
struct RegAddrValMap {
  uint8_t addr;
  uint8_t value;
  uint8_t read_modify_write;
  uint8_t set;
};
extern const RegAddrValMap kDefaultStateRegMap[5];
extern const RegAddrValMap kGyroEspSetRegMap[3];
extern const RegAddrValMap kGyroEspUnsetRegMap[3];

// OP_MODE_G, bits 6..4 of CTRL2.
enum kGyroModes : uint8_t {
  kGyroModeHighPerformance = 0,
  kGyroModeSleep = 4,
};

class Lsm6dsvDevice : public StImuDevice {
 public:
  using Lsm6dsvEventId = EventId;
  enum : uint32_t {
    kAccelInvalidSample = kSharedEventCount,
    kGyroInvalidSample = kSharedEventCount + 1,
    kTempInvalidSample = kSharedEventCount + 2,
  };
  static constexpr size_t kEventCount = kSharedEventCount + 3;
  // The names of the events after the shared ones.
  static const char* const kChipEventNames[3];
  static constexpr uint8_t kWhoAmI = 0x70;

  // ---- Registers and fields (the ones StImuDevice and StImuFifo name are theirs) ----
  static constexpr uint8_t kRegFuncCfgAccess = 0x00;
  static constexpr uint8_t kRegCtrl4 = 0x13;
  static constexpr uint8_t kRegCtrl5 = 0x14;
  static constexpr uint8_t kRegCtrl6 = 0x15;
  static constexpr uint8_t kRegCtrl8 = 0x17;
  static constexpr uint8_t kRegCtrl9 = 0x18;
  static constexpr uint8_t kRegCtrl10 = 0x19;
  static constexpr uint8_t kRegDefaultStateDone = 0x1F;
  static constexpr uint8_t kRegInternalFreq = 0x4F;
  static constexpr uint8_t kRegFunctionsEnable = 0x50;
  static constexpr uint8_t kRegInactivityThs = 0x55;
  static constexpr uint8_t kRegTapCfg0 = 0x56;
  // The defaults from CTRL3 on: block data update and address auto-increment (CTRL3), CTRL4 and
  // CTRL5.
  static constexpr uint8_t kCtrl3Defaults = 0x44;
  static constexpr uint8_t kCtrl4Defaults = 0x08;
  static constexpr uint8_t kCtrl5Defaults = 0x01;
  // CTRL1 and CTRL2: the ODR field (the rate index) and the operating mode; CTRL2's rate and mode
  // together (0: the gyroscope powered down).
  static constexpr OrvRegField kCtrl1Odr{kRegCtrl1, 0x0F};
  static constexpr OrvRegField kCtrl1OpMode{kRegCtrl1, 0x70};
  static constexpr OrvRegField kCtrl2Odr{kRegCtrl2, 0x0F};
  static constexpr OrvRegField kCtrl2OpMode{kRegCtrl2, 0x70};
  static constexpr OrvRegField kCtrl2OdrAndMode{kRegCtrl2, 0x7F};
  // CTRL10: the accelerometer's and the gyroscope's self-test fields.
  static constexpr OrvRegField kCtrl10StXl{kRegCtrl10, 0x03};
  static constexpr OrvRegField kCtrl10StG{kRegCtrl10, 0x0C};
  // WAKE_UP_THS and INACTIVITY_THS: the threshold (1/64 g); WAKE_UP_DUR: WAKE_DUR.
  static constexpr OrvRegField kWakeUpThsWkThs{kRegWakeUpThs, 0x3F};
  static constexpr OrvRegField kInactivityThsThs{kRegInactivityThs, 0x3F};
  static constexpr OrvRegField kWakeUpDurWakeDur{kRegWakeUpDur, 0x60};
  static constexpr uint64_t kEspParkNs = 1'000'000'000;
  static constexpr uint64_t kEspClearNs = 1'000'000;
  static const StImuOdrRow kOdrMap[13];

  // The threshold code of WAKE_UP_THS and INACTIVITY_THS bits 5..0: 1/64 g, at least 1.
  static uint8_t ThresholdCode(float m_per_s_sq);

  Lsm6dsvDevice();

  void RecordEvent(uint32_t id) override { events_.RecordEvent(id); }
  void SetMaxEventValue(uint32_t id, uint32_t value) override { events_.SetMaxEventValue(id, value); }
  void SetEventValue(uint32_t id, uint32_t value) override { events_.SetEventValue(id, value); }
  uint32_t EventValue(uint32_t id) const override { return id < kEventCount ? events_.count(id) : 0; }
  uint32_t EventCount() const override { return kEventCount; }

  // ---- Chip steps (on the context) ----
  OrvErr SetDeviceDefaultState();
  OrvErr RegisterReadModifyWrite(const RegAddrValMap* map, size_t count);
  OrvErr SetGyroOpMode(kGyroModes mode);
  OrvErr SetGyroEspBit();
  OrvErr UnsetGyroEspBit();
  OrvErr StartGyroEspConfigTimer(uint64_t delay_ns);
  void StopGyroEspConfigTimer();
  OrvErr PowerDownGyroscope();

  // ---- Read by tests ----
  bool gyro_esp_bit() const { return esp_bit_; }
  bool esp_timer_running() const { return esp_timer_running_; }

 protected:
  OrvErr SetDefaultRegisters() override;
  OrvErr InitAfterReset() override;
  OrvErr SetAccelConfig() override;
  OrvErr SetGyroConfig() override;
  OrvErr SetEmbeddedFunctionConfig() override;
  OrvErr ConfigureEmbeddedInterrupts(bool events_enabled) override;
  OrvErr PrepareSelfTest(ImuSensorType slot) override;
  void Withdraw() override;
  OrvErr AddSlotSensor(ImuSensorType slot, OrvDeviceSensor<StImuSensor>* out, OrvRegistryNode* child) override;
  OrvErr AddEventRows() override { return events_.AddRows(stat_table()); }
  void RemoveEventRows() override { events_.RemoveRows(); }

 private:
  static void GyroEspConfigTimerCallback(void* device);
  // Starts the ESP timer, or restarts the one kept.
  OrvErr ArmEspTimer(uint64_t delay_ns);

  Lsm6dsvFifo lsm6dsv_fifo_;
  OrvDeviceEventCounters<kEventCount> events_;
  refcount::reffed_ptr<OrvTimer> esp_timer_;
  bool esp_timer_running_ = false;
  bool esp_bit_ = false;
};

// The six sensors. Each is listed at its device's instance number (its "priority").
class Lsm6dsvAccel : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAccelerometer;
  Lsm6dsvAccel();
};
class Lsm6dsvGyro : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeGyroscope;
  Lsm6dsvGyro();
};
class Lsm6dsvTemp : public StImuSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeImuTemperature;
  Lsm6dsvTemp();
};
// The base of the one-shot event sensors.
class Lsm6dsvEventSensor : public StImuSensor {
 public:
  using StImuSensor::StImuSensor;
};
class Lsm6dsvMD : public Lsm6dsvEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMotionDetect;
  Lsm6dsvMD();
};
class Lsm6dsvSD : public Lsm6dsvEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeStationaryDetect;
  Lsm6dsvSD();
};
class Lsm6dsvFF : public Lsm6dsvEventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeFreeFall;
  Lsm6dsvFF();
};

inline constexpr OrvChipDriverInfo kLsm6dsvDriver{
    .registry_path = "/dev/lsm6dsv",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate Lsm6dsvDevice object from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "LSM6DSV",
    .bus = {.kind = OrvChipBusKind::kI2c},
    .intr = {.attach_failure = "Interrupt line %d not attached (%d)."},
    .stat_table_name = "lsm6dsv_stats",
    .stat_table_desc = &kOrvDeviceEventStatDesc,
    .log_prefix = "Lsm6dsvDevice: ",
    .mgr_log_prefix = "Lsm6dsvDeviceMgr: ",
    .controller_log_prefix = "Lsm6dsvDeviceController: ",
};

class Lsm6dsvDeviceController : public OrvChipDeviceController<Lsm6dsvDevice, kLsm6dsvDriver> {};

// The host registers Lsm6dsvDeviceMgr::Init and Lsm6dsvDeviceMgr::Deinit. The statistics table
// "lsm6dsv_stats" is its controller's, added before any device is probed.
class Lsm6dsvDeviceMgr : public OrvChipDeviceMgr<Lsm6dsvDeviceController, kLsm6dsvDriver> {
 public:
  static constexpr const char* kStatName = kLsm6dsvDriver.stat_table_name;
};

}  // namespace orv::lsm6dsv
