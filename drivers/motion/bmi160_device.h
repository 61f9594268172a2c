// The BMI160 accelerometer and gyroscope driver on SPI: one Bmi160Device per child of
// "/dev/bmi160" whose chip answers CHIP_ID 0xD1, publishing a Bmi160Accel and a Bmi160Gyro and a
// row of "bmi160_stat". Writes keep the spacing that the chip's power modes ask for; power-mode
// commands wait, on the driver's own context, for the status that confirms them. A sensor
// samples on its timer (or, with "intr_id", on each edge of that interrupt line where a platform
// delivers it) from its data registers, or, when the framework asks for batching and its data feed
// the chip FIFO, drains every FIFO frame at each tick with a timestamp of its own.
//
// Which sensor feeds the FIFO: each power-on writes the whole FIFO_CONFIG_1, so the FIFO carries
// the data of the sensor powered on last, and only when that sensor batches. A batching sensor
// whose data are not in the FIFO reads its data registers instead, so it never takes the other
// sensor's frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_stat.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_imu_util.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Bmi160Sensor;

// One row of "bmi160_stat".
struct Bmi160StatRecord {
  char bus_name[32];
  uint64_t reg_idle_ns;
};

// The chip operations run on the driver's context (see OrvChipDevice).
class Bmi160Device : public OrvChipDevice {
 public:
  enum SensorType : uint32_t { kAccel = 0, kGyro = 1 };

  static constexpr uint8_t kRegChipId = 0x00;
  static constexpr uint8_t kRegPmuStatus = 0x03;
  static constexpr uint8_t kRegDataGyr = 0x0C;
  static constexpr uint8_t kRegDataAcc = 0x12;
  static constexpr uint8_t kRegStatus = 0x1B;
  static constexpr uint8_t kRegFifoLength = 0x22;
  static constexpr uint8_t kRegFifoData = 0x24;
  static constexpr uint8_t kRegAccConf = 0x40;
  static constexpr uint8_t kRegAccRange = 0x41;
  static constexpr uint8_t kRegGyrConf = 0x42;
  static constexpr uint8_t kRegGyrRange = 0x43;
  static constexpr uint8_t kRegFifoConfig0 = 0x46;
  static constexpr uint8_t kRegFifoConfig1 = 0x47;
  static constexpr uint8_t kRegIntEn1 = 0x51;
  static constexpr uint8_t kRegIntOutCtrl = 0x53;
  static constexpr uint8_t kRegIntMap1 = 0x56;
  static constexpr uint8_t kRegCmd = 0x7E;
  static constexpr uint8_t kRegSpiMode = 0x7F;  // read once before CHIP_ID
  // PMU_STATUS: the gyroscope's and the accelerometer's power modes (1: normal). STATUS: new data
  // of each. ACC_CONF and GYR_CONF: the rate code (the same field in either register).
  static constexpr OrvRegField kPmuStatusGyr{kRegPmuStatus, 0x0C};
  static constexpr OrvRegField kPmuStatusAcc{kRegPmuStatus, 0x30};
  static constexpr uint8_t kStatusDrdyAcc = 0x80;
  static constexpr uint8_t kStatusDrdyGyr = 0x40;
  static constexpr uint8_t kConfOdrMask = 0x0F;
  static constexpr uint8_t kChipId = 0xD1;
  static constexpr uint8_t kCmdFifoFlush = 0xB0;

  static constexpr uint64_t kSlowRegIdleNs = 450'000;
  static constexpr uint64_t kFastRegIdleNs = 2'000;
  static constexpr uint64_t kAccelPmuTimeoutNs = 4'100'000;
  static constexpr uint64_t kGyroPmuTimeoutNs = 80'300'000;
  static constexpr uint64_t kPmuPollNs = 1'000'000;
  // A power-mode command the chip did not confirm in time.
  static constexpr OrvErr kErrPmuTimeout = kOrvErrClient;

  // The write spacing that a PMU_STATUS value asks for: short once either sensor runs in normal
  // mode.
  static uint64_t RegIdleNsForStatus(uint8_t pmu_status);

  // Stores the sensor's INT_EN_1 bits and writes both sensors' bits.
  OrvErr SetIntEn1(SensorType sensor, uint8_t bits);
  // Writes CMD = `cmd` and polls PMU_STATUS until it shows the sensor in the commanded mode or
  // the sensor's time-out passed (kErrPmuTimeout); kOrvErrInvalidArg for a command that sets no
  // power mode of the sensor.
  OrvErr SetPmuMode(SensorType sensor, uint8_t cmd);
  // Writes FIFO_CONFIG_1 for a sensor's power-on: its data feed the FIFO from then on when
  // `value` is not 0, and no sensor's when it is.
  OrvErr WriteFifoConfig1(SensorType sensor, uint8_t value);
  bool FeedsFifo(SensorType sensor) const { return fifo_feeder_ == static_cast<int32_t>(sensor); }
  uint64_t reg_idle_ns() const { return OrvStatLoad(stat_data_.reg_idle_ns); }

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;

 private:
  // Reads PMU_STATUS and sets the write spacing from it.
  OrvErr ReadPmuStatus(uint8_t* status);

  // The row's data; the write spacing is stored with a relaxed atomic for the table's readers.
  Bmi160StatRecord stat_data_ = {{}, kSlowRegIdleNs};
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  uint8_t int_en1_[2] = {};
  // The sensor whose data the FIFO carries (FIFO_CONFIG_1 as last written), -1 for none.
  int32_t fifo_feeder_ = -1;
  OrvDeviceSensor<Bmi160Sensor> accel_;
  OrvDeviceSensor<Bmi160Sensor> gyro_;
};

class Bmi160Sensor : public OrvChipSensor<Bmi160Device> {
 public:
  static constexpr size_t kWordsSize = 6;
  // Most frames one FIFO read takes: within the longest read, in whole frames.
  static constexpr size_t kFramesPerRead = OrvChipBus::kMaxSpiRead / kWordsSize;
  static constexpr size_t kFifoSize = 1024;

  // The frames a FIFO fill level in bytes holds: whole frames only, at most a full FIFO's.
  static size_t FifoFrames(uint32_t fill_bytes);

  uint64_t GetDataVectorSize() const override { return 3; }
  Bmi160Device::SensorType sensor_index() const { return sensor_index_; }

 protected:
  Bmi160Sensor(Bmi160Device::SensorType index, uint8_t range_code, float scale, const OrvImuOdrRow* odrs,
               size_t odr_rows, uint8_t conf_reg, uint8_t range_reg, uint8_t fifo_bit, uint8_t normal_cmd,
               uint8_t suspend_cmd);

  OrvErr PowerUp(Bmi160Device& device) override;
  OrvErr PowerDown(Bmi160Device& device) override;
  void Sample(Bmi160Device& device, uint64_t time_ns) override;

 private:
  // CONF = the rate's code | 0x20 and RANGE = the range code; a period too short is refused.
  OrvErr ConfigSampling(Bmi160Device& device, int64_t period_ns);
  // The drain of every frame the FIFO holds, or one sample from the data registers.
  void DrainFifo(Bmi160Device& device, uint64_t drain_ns);
  void ReadDataRegisters(Bmi160Device& device, uint64_t sample_ns);
  void DeliverWords(const uint8_t* words, uint64_t time_ns);

  const Bmi160Device::SensorType sensor_index_;
  const uint8_t range_code_;
  const float scale_;
  const OrvImuOdrRow* const odrs_;
  const size_t odr_rows_;
  const uint8_t conf_reg_, range_reg_, fifo_bit_, normal_cmd_, suspend_cmd_;
  // Batching as StartSampling found it.
  bool fifo_mode_ = false;
  // The output-data period the chip runs at, and the last timestamp delivered.
  uint64_t odr_period_ns_ = 0;
  uint64_t last_ns_ = 0;
};

class Bmi160Accel : public Bmi160Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAccelerometer;
  static constexpr uint8_t kRangeCode = 12;  // +-16 g
  static constexpr float kScale = 0.0047884034f;
  static const OrvImuOdrRow kOdrConfigTable[12];
  // The rate for a sampling period; periods of 80 ms and longer run at the 80 ms rate.
  static const OrvImuOdrRow* OdrFor(int64_t period_ns) { return OrvImuSelectOdr(kOdrConfigTable + 4, 8, period_ns); }

  Bmi160Accel();
};

class Bmi160Gyro : public Bmi160Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeGyroscope;
  static constexpr uint8_t kRangeCode = 0;  // +-2000 degrees/s
  static constexpr float kScale = 0.0010652635f;
  static const OrvImuOdrRow kOdrConfigTable[8];
  // The rate for a sampling period; periods of 40 ms and longer run at the 40 ms rate.
  static const OrvImuOdrRow* OdrFor(int64_t period_ns) { return OrvImuSelectOdr(kOdrConfigTable, 8, period_ns); }

  Bmi160Gyro();
};

inline constexpr char kBmi160StatName[] = "bmi160_stat";
extern const OrvStatColDesc kBmi160StatColList[2];
extern const OrvStatRecDesc kBmi160StatRecDesc;

inline constexpr OrvChipDriverInfo kBmi160Driver{
    .registry_path = "/dev/bmi160",
    .mgr_init_line = "Initializing the BMI160 device manager.",
    .mgr_deinit_line = "Deinitializing the BMI160 device manager.",
    .device_alloc_failure = "Failed to create a BMI160 device.",
    .device_deinit_line = "Deinitializing the BMI160 device.",
    .context_name = "BMI160",
    .bus = {.kind = OrvChipBusKind::kSpi,
            .name_failure = "Failed to get the BMI160 bus name.",
            .name_alloc_failure = "Failed to allocate %zu bytes for BMI160 bus name.",
            .open_failure = "Failed to open SPI bus with error %d.",
            .sensor_open_failure = "Failed to open SPI bus."},
    .intr = {.used = true,
             .id_failure = "Failed to get BMI160 interrupt ID.",
             .attach_failure = "Failed to attach BMI160 interrupt line %d with error %d: sampling on the timer."},
    .stat_table_name = kBmi160StatName,
    .stat_table_desc = &kBmi160StatRecDesc,
};

class Bmi160DeviceController : public OrvChipDeviceController<Bmi160Device, kBmi160Driver> {};

// The host registers Bmi160DeviceMgr::Init and Bmi160DeviceMgr::Deinit.
class Bmi160DeviceMgr : public OrvChipDeviceMgr<Bmi160DeviceController, kBmi160Driver> {};

}  // namespace orv
