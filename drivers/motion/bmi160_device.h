// The BMI160 accelerometer and gyroscope driver on SPI: one Bmi160Device per child of
// "/dev/bmi160" whose chip answers CHIP_ID 0xD1, publishing a Bmi160Accel and a Bmi160Gyro and a
// row of "bmi160_stat". Register access keeps the write spacing that the chip's power modes ask
// for; power-mode commands wait for the status that confirms them. A sensor samples on its timer
// (or, with "intr_id", on each edge of that interrupt line where a platform delivers it) from its
// data registers, or, when the framework asks for batching and its data feed the chip FIFO,
// drains every FIFO frame at each tick with a timestamp of its own.
//
// Which sensor feeds the FIFO: each power-on writes the whole FIFO_CONFIG_1, so the FIFO carries
// the data of the sensor powered on last, and only when that sensor batches. A batching sensor
// whose data are not in the FIFO reads its data registers instead, so it never takes the other
// sensor's frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "bus/orv_spi_mgr.h"
#include "core/orv_clock.h"
#include "core/orv_mutex.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "drivers/motion/orv_chip_driver.h"
#include "sensor/orv_sensor.h"

namespace orv {

class Bmi160Sensor;
class Bmi160Accel;
class Bmi160Gyro;

// One row of "bmi160_stat".
struct Bmi160StatRecord {
  char bus_name[32];
  uint64_t reg_idle_ns;
};

// Probed and removed on the default worker (or the driver's Deinit caller); the register access
// from the sensors' workers and the probe, one call at a time under the device's lock;
// GetActivityRate under the device manager's mutex; OnInterrupt from the platform.
class Bmi160Device : public OrvDevice {
 public:
  enum SensorType : uint32_t { kAccel = 0, kGyro = 1 };
  // Bits of the bus users: the probe and each sensor while it samples hold the bus open.
  enum BusUseType : uint32_t { kBusUseProbe = 0, kBusUseAccel = 1, kBusUseGyro = 2 };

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
  static constexpr uint8_t kChipId = 0xD1;
  static constexpr uint8_t kCmdFifoFlush = 0xB0;

  static constexpr uint64_t kSlowRegIdleNs = 450'000;
  static constexpr uint64_t kFastRegIdleNs = 2'000;
  static constexpr uint64_t kTransferTimeoutNs = 10'000'000;
  static constexpr size_t kMaxReadLen = 127;
  static constexpr uint64_t kAccelPmuTimeoutNs = 4'100'000;
  static constexpr uint64_t kGyroPmuTimeoutNs = 80'300'000;
  static constexpr uint64_t kPmuPollNs = 1'000'000;
  // A power-mode command the chip did not confirm in time.
  static constexpr OrvErr kErrPmuTimeout = kOrvErrClient;

  // The write spacing that a PMU_STATUS value asks for: short once either sensor runs in normal
  // mode.
  static uint64_t RegIdleNsForStatus(uint8_t pmu_status);

  Bmi160Device();
  ~Bmi160Device() override;

  OrvErr InitDerived() override;
  void DeinitDerived() override;
  uint32_t GetActivityRate() const override;

  // The platform's interrupt entry, with the device as context: the sensors whose samples come
  // from the interrupt read them on their workers.
  static void OnInterrupt(void* device, const OrvTimestamp& time);

  OrvErr OpenBus(BusUseType use) ORV_EXCLUDES(mutex_);
  void CloseBus(BusUseType use) ORV_EXCLUDES(mutex_);
  // One transfer each, after the write spacing since the last write; the bus must be open.
  OrvErr ReadReg(uint8_t reg, uint8_t* buf, size_t len) ORV_EXCLUDES(mutex_);
  OrvErr WriteReg(uint8_t reg, uint8_t value) ORV_EXCLUDES(mutex_);
  // Stores the sensor's INT_EN_1 bits and writes both sensors' bits.
  OrvErr SetIntEn1(SensorType sensor, uint8_t bits) ORV_EXCLUDES(mutex_);
  // Writes CMD = `cmd` and polls PMU_STATUS until it shows the sensor in the commanded mode or
  // the sensor's time-out passed (kErrPmuTimeout); kOrvErrInvalidArg for a command that sets no
  // power mode of the sensor.
  OrvErr SetPmuMode(SensorType sensor, uint8_t cmd) ORV_EXCLUDES(mutex_);
  // Writes FIFO_CONFIG_1 for a sensor's power-on: its data feed the FIFO from then on when
  // `value` is not 0, and no sensor's when it is.
  OrvErr WriteFifoConfig1(SensorType sensor, uint8_t value) ORV_EXCLUDES(mutex_);
  bool FeedsFifo(SensorType sensor) ORV_EXCLUDES(mutex_);

  // The sensor's samples come from the interrupt line from now on; the first sensor attaches
  // the line. A failed attach (logged) is returned, and the sensor's samples do not come from it.
  OrvErr EnableSysInterrupts(SensorType sensor) ORV_EXCLUDES(mutex_);
  // The last sensor to leave the line detaches it (waiting for a callback in progress).
  void DisableSysInterrupts(SensorType sensor) ORV_EXCLUDES(mutex_);
  int32_t intr_id() const { return intr_id_; }

  uint64_t reg_idle_ns() ORV_EXCLUDES(mutex_);

 private:
  OrvErr ReadRegLocked(uint8_t reg, uint8_t* buf, size_t len) ORV_REQUIRES(mutex_);
  OrvErr WriteRegLocked(uint8_t reg, uint8_t value) ORV_REQUIRES(mutex_);
  // Reads PMU_STATUS and sets the write spacing from it.
  OrvErr ReadPmuStatusLocked(uint8_t* status) ORV_REQUIRES(mutex_);
  void WaitForAccessLocked() ORV_REQUIRES(mutex_);
  void HandleInterrupt(uint64_t time_ns) ORV_EXCLUDES(mutex_);
  // The probe's part once the bus is open: identity, statistics row, sensors.
  OrvErr ProbeChip();

  // Read by the probe, then constant.
  char* bus_name_ = nullptr;
  OrvSpiConfig spi_config_{};
  int32_t intr_id_ = 0;

  // The row's data; the write spacing is stored with a relaxed atomic for the table's readers.
  Bmi160StatRecord stat_data_ = {};
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  refcount::reffed_ptr<OrvStatRow> stat_row_;

  // Guards the bus state below: both sensors' workers, the probe and the device's removal reach
  // it.
  OrvMutex mutex_;
  OrvSpiClient* spi_client_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint32_t bus_users_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t reg_idle_ns_ ORV_GUARDED_BY(mutex_) = kSlowRegIdleNs;
  uint64_t next_access_ns_ ORV_GUARDED_BY(mutex_) = 0;
  uint8_t int_en1_[2] ORV_GUARDED_BY(mutex_) = {};
  // The sensor whose data the FIFO carries (FIFO_CONFIG_1 as last written), -1 for none.
  int32_t fifo_feeder_ ORV_GUARDED_BY(mutex_) = -1;
  uint32_t sys_intr_mask_ ORV_GUARDED_BY(mutex_) = 0;
  // Attached while a sensor's bit is in the mask; detached outside the lock, since its callback
  // takes it.
  refcount::reffed_ptr<OrvIntrLine> intr_line_ ORV_GUARDED_BY(mutex_);

  OrvDeviceSensor<Bmi160Sensor> accel_;
  OrvDeviceSensor<Bmi160Sensor> gyro_;
};

// Requests on the sensor's request worker, samples on its sampling worker; its lock makes them
// one at a time and guards the device pointer against the device's removal (Detach).
class Bmi160Sensor : public OrvSensor {
 public:
  struct OdrRow {
    uint32_t code;
    uint32_t period_ns;
  };
  static constexpr size_t kWordsSize = 6;
  // Most frames one FIFO read takes: within the longest read, in whole frames.
  static constexpr size_t kFramesPerRead = Bmi160Device::kMaxReadLen / kWordsSize;
  static constexpr size_t kFifoSize = 1024;

  // x, y, z: `scale` times the three signed 16-bit little-endian words at `words`.
  static void Scale(const uint8_t* words, float scale, float* out);
  // The frames a FIFO fill level in bytes holds: whole frames only, at most a full FIFO's.
  static size_t FifoFrames(uint32_t fill_bytes);
  // Timestamps of `count` frames drained at `drain_ns`, oldest first: the newest at `drain_ns`
  // and the others one output-data period apart before it; when that would not put the oldest
  // after `last_ns` (the last timestamp delivered), spread evenly between the two; all strictly
  // increasing and after `last_ns`.
  static void FrameTimes(uint64_t drain_ns, uint64_t period_ns, uint64_t last_ns, size_t count, uint64_t* out);
  // The row of `table` (slowest first) for a sampling period: the slowest rate that is at least
  // as fast. Null when the period is shorter than the table's fastest.
  static const OdrRow* SelectOdr(const OdrRow* table, size_t rows, int64_t period_ns);

  // Stores the device, the base's Init without a registry node, then the sensor manager's list.
  OrvErr Init(Bmi160Device* device, OrvDeviceSensor<Bmi160Sensor>* owner) ORV_EXCLUDES(device_mutex_);
  // The device goes: a started sensor is switched off and no longer reaches the device.
  void Detach() ORV_EXCLUDES(device_mutex_);
  // From the device's interrupt: this sensor's samples are read on its sampling worker.
  void HandleInterrupt(uint64_t time_ns);

  uint64_t GetDataVectorSize() const override { return 3; }
  OrvErr StartSampling() override ORV_EXCLUDES(device_mutex_);
  OrvErr StopSampling() override ORV_EXCLUDES(device_mutex_);
  void ProcessSamples(uint64_t fire_time_ns) override ORV_EXCLUDES(device_mutex_);

  Bmi160Device::SensorType sensor_index() const { return sensor_index_; }
  // Null once detached.
  Bmi160Device* device() ORV_EXCLUDES(device_mutex_);

 protected:
  Bmi160Sensor(Bmi160Device::SensorType index, Bmi160Device::BusUseType bus_use, uint8_t range_code, float scale);

  virtual OrvErr PowerOn() ORV_REQUIRES(device_mutex_) = 0;
  virtual OrvErr PowerOff() ORV_REQUIRES(device_mutex_) = 0;
  virtual OrvErr ConfigSampling(int64_t period_ns, int64_t latency_ns) ORV_REQUIRES(device_mutex_) = 0;
  virtual OrvErr GetSampleDataAvailable(bool* available) ORV_REQUIRES(device_mutex_);
  virtual OrvErr ReadSampleData(uint8_t* words) ORV_REQUIRES(device_mutex_);

  // ConfigSampling's work: CONF = the row's code | 0x20 and RANGE = the range code; a null row
  // (a period too short) is refused.
  OrvErr ConfigOdr(const OdrRow* row, int64_t period_ns, uint8_t conf_reg, uint8_t range_reg)
      ORV_REQUIRES(device_mutex_);
  // The FIFO_CONFIG_1 bit of this sensor's data and the power-mode commands.
  OrvErr PowerOnWith(uint8_t fifo_bit, uint8_t normal_cmd) ORV_REQUIRES(device_mutex_);

  OrvMutex device_mutex_;
  Bmi160Device* device_ ORV_GUARDED_BY(device_mutex_) = nullptr;
  // Batching as StartSampling found it.
  bool fifo_mode_ ORV_GUARDED_BY(device_mutex_) = false;

 private:
  // The drain of every frame the FIFO holds, or one sample from the data registers.
  void DrainFifo(uint64_t drain_ns) ORV_REQUIRES(device_mutex_);
  void ReadDataRegisters(uint64_t sample_ns) ORV_REQUIRES(device_mutex_);
  void Deliver(const uint8_t* words, uint64_t time_ns) ORV_REQUIRES(device_mutex_);
  OrvErr StopUnderLock() ORV_REQUIRES(device_mutex_);

  const Bmi160Device::SensorType sensor_index_;
  const Bmi160Device::BusUseType bus_use_;
  const uint8_t range_code_;
  const float scale_;
  bool started_ ORV_GUARDED_BY(device_mutex_) = false;
  // The output-data period the chip runs at.
  uint64_t odr_period_ns_ ORV_GUARDED_BY(device_mutex_) = 0;
  // The last timestamp delivered.
  uint64_t last_ns_ ORV_GUARDED_BY(device_mutex_) = 0;
};

class Bmi160Accel : public Bmi160Sensor {
 public:
  static constexpr OrvSensorType kType = 1;
  static constexpr uint8_t kRangeCode = 12;  // +-16 g
  static constexpr float kScale = 0.0047884034f;
  static const OdrRow kOdrConfigTable[12];
  // The rate for a sampling period; periods of 80 ms and longer run at the 80 ms rate.
  static const OdrRow* OdrFor(int64_t period_ns) { return SelectOdr(kOdrConfigTable + 4, 8, period_ns); }

  Bmi160Accel();

 protected:
  OrvErr PowerOn() override ORV_REQUIRES(device_mutex_);
  OrvErr PowerOff() override ORV_REQUIRES(device_mutex_);
  OrvErr ConfigSampling(int64_t period_ns, int64_t latency_ns) override ORV_REQUIRES(device_mutex_);
};

class Bmi160Gyro : public Bmi160Sensor {
 public:
  static constexpr OrvSensorType kType = 2;
  static constexpr uint8_t kRangeCode = 0;  // +-2000 degrees/s
  static constexpr float kScale = 0.0010652635f;
  static const OdrRow kOdrConfigTable[8];
  // The rate for a sampling period; periods of 40 ms and longer run at the 40 ms rate.
  static const OdrRow* OdrFor(int64_t period_ns) { return SelectOdr(kOdrConfigTable, 8, period_ns); }

  Bmi160Gyro();

 protected:
  OrvErr PowerOn() override ORV_REQUIRES(device_mutex_);
  OrvErr PowerOff() override ORV_REQUIRES(device_mutex_);
  OrvErr ConfigSampling(int64_t period_ns, int64_t latency_ns) override ORV_REQUIRES(device_mutex_);
};

inline constexpr OrvChipDriverInfo kBmi160Driver{
    "/dev/bmi160",
    "Initializing the BMI160 device manager.",
    "Deinitializing the BMI160 device manager.",
    "Failed to create a BMI160 device.",
};

inline constexpr char kBmi160StatName[] = "bmi160_stat";
extern const OrvStatColDesc kBmi160StatColList[2];
extern const OrvStatRecDesc kBmi160StatRecDesc;
inline constexpr OrvChipStatTableInfo kBmi160StatTable{kBmi160StatName, &kBmi160StatRecDesc};

class Bmi160DeviceController : public OrvChipDeviceController<Bmi160Device, kBmi160Driver> {};

// The host registers Bmi160DeviceMgr::Init and Bmi160DeviceMgr::Deinit. The statistics table is
// added before the controller and removed after it.
class Bmi160DeviceMgr : public OrvChipDeviceMgr<Bmi160DeviceController, kBmi160Driver, kBmi160StatTable> {};

}  // namespace orv
