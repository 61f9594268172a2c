#include "drivers/motion/bmi160_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_work.h"
#include "core/orv_stat_counter.h"
#include "registry/orv_registry_node.h"

namespace orv {

const OrvStatColDesc kBmi160StatColList[2] = {
    ORV_STAT_COL(Bmi160StatRecord, kOrvStatTypeString, bus_name, kOrvStatResetKeep),
    ORV_STAT_COL(Bmi160StatRecord, kOrvStatTypeU64, reg_idle_ns, kOrvStatResetKeep),
};
const OrvStatRecDesc kBmi160StatRecDesc = OrvStatRecDescOf<Bmi160StatRecord>(kBmi160StatColList);

namespace {

constexpr uint8_t kFifoConfig0Watermark = 1;
constexpr uint8_t kIntMapFifoWatermark = 0x40;
constexpr uint8_t kIntMapDataReady = 0x80;
constexpr uint8_t kIntOutCtrl = 0x08;
constexpr uint8_t kIntEnFifoWatermark = 0x40;
constexpr uint8_t kIntEnDataReady = 0x10;
constexpr uint8_t kConfNormalFilter = 0x20;
constexpr uint8_t kFifoAccel = 0x40;
constexpr uint8_t kFifoGyro = 0x80;

// A new sensor of the device's in `owner`, in place of any earlier one.
template <class S>
OrvErr PublishNew(Bmi160Device* device, OrvDeviceSensor<Bmi160Sensor>* owner, const char* failure) {
  owner->Withdraw();
  refcount::reffed_ptr<S> sensor = OrvMakeReffed<S>(GetOrvHeap(device));
  if (!sensor) {
    ORV_LOGE("%s", failure);
    return kOrvErrNoMem;
  }
  return sensor->Init(device, owner);
}

}  // namespace

// ---- Device ----

uint64_t Bmi160Device::RegIdleNsForStatus(uint8_t pmu_status) {
  const bool gyro_normal = ((pmu_status >> 2) & 0x03) == 1;
  const bool accel_normal = ((pmu_status >> 4) & 0x03) == 1;
  return gyro_normal || accel_normal ? kFastRegIdleNs : kSlowRegIdleNs;
}

Bmi160Device::Bmi160Device() { stat_data_.reg_idle_ns = kSlowRegIdleNs; }

Bmi160Device::~Bmi160Device() {
  OrvLockGuard lock(mutex_);
  if (spi_client_ != nullptr) {
    spi_client_->Close();
    delete spi_client_;
    spi_client_ = nullptr;
  }
  OrvFree(bus_name_);
}

OrvErr Bmi160Device::InitDerived() {
  OrvRegistryPropValue text;
  OrvErr err = node_->GetPropValue("bus_name", &text);
  if (err == kOrvErrNone && text.text() == nullptr) {
    err = kOrvErrNotFound;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get the BMI160 bus name.");
    return err;
  }
  const size_t len = std::strlen(text.text()) + 1;
  OrvFree(bus_name_);
  bus_name_ = static_cast<char*>(OrvAlloc(GetOrvHeap(this), len));
  if (bus_name_ == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for BMI160 bus name.", len);
    return kOrvErrNoMem;
  }
  std::memcpy(bus_name_, text.text(), len);

  err = OrvSpiMgr::GetConfig(node_.get(), &spi_config_);
  if (err != kOrvErrNone) {
    return err;
  }
  int intr_id = 0;
  err = node_->GetPropValue("intr_id", &intr_id);
  if (err == kOrvErrNotFound) {
    intr_id = 0;
  } else if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get BMI160 interrupt ID.");
    return err;
  }
  intr_id_ = intr_id;

  // A bus that cannot be opened, a silent chip or a foreign one: no device, and no error.
  if (OpenBus(kBusUseProbe) != kOrvErrNone) {
    return kOrvErrNone;
  }
  err = ProbeChip();
  CloseBus(kBusUseProbe);
  return err;
}

OrvErr Bmi160Device::ProbeChip() {
  uint8_t value = 0;
  // The first read after power-up puts the chip's interface into SPI mode; what it answers means
  // nothing.
  (void)ReadReg(kRegSpiMode, &value, 1);
  uint8_t id = 0;
  if (ReadReg(kRegChipId, &id, 1) != kOrvErrNone) {
    return kOrvErrNone;
  }
  ORV_LOGD("Probe BMI160 CHIPID = %02x.", id);
  if (id != kChipId) {
    return kOrvErrNone;
  }
  detected_ = true;

  std::snprintf(stat_data_.bus_name, sizeof(stat_data_.bus_name), "%s", bus_name_);
  OrvStatStore(stat_data_.reg_idle_ns, reg_idle_ns());
  stat_table_ = Bmi160DeviceMgr::stat_table_;
  if (!stat_table_) {
    return kOrvErrNotAvailable;
  }
  OrvErr err = stat_table_->AddRow(&stat_data_, &stat_row_);
  if (err != kOrvErrNone) {
    return err;
  }

  err = PublishNew<Bmi160Accel>(this, &accel_, "Failed to create a BMI160 accelerometer instance.");
  return err == kOrvErrNone ? PublishNew<Bmi160Gyro>(this, &gyro_, "Failed to create a BMI160 gyroscope instance.")
                            : err;
}

void Bmi160Device::DeinitDerived() {
  ORV_LOGD("Deinitializing the BMI160 device.");
  refcount::reffed_ptr<OrvIntrLine> line;
  {
    // No interrupt reaches a sensor from here on.
    OrvLockGuard lock(mutex_);
    sys_intr_mask_ = 0;
    line = std::move(intr_line_);
  }
  if (line) {
    line->Detach();
  }
  for (OrvDeviceSensor<Bmi160Sensor>* owner : {&gyro_, &accel_}) {
    if (Bmi160Sensor* sensor = owner->get()) {
      sensor->Detach();
    }
    owner->Withdraw();
  }
  refcount::reffed_ptr<OrvStatRow> row = std::move(stat_row_);
  refcount::reffed_ptr<OrvStatTable> table = std::move(stat_table_);
  if (row && table) {
    table->RemoveRow(row.get());
  }
  OrvFree(bus_name_);
  bus_name_ = nullptr;
}

uint32_t Bmi160Device::GetActivityRate() const {
  if (!detected_) {
    return 0;
  }
  uint32_t rate = 0;
  for (const OrvDeviceSensor<Bmi160Sensor>* owner : {&accel_, &gyro_}) {
    if (Bmi160Sensor* sensor = owner->get()) {
      // Written by the sensor's request worker.
      rate = std::max(rate, OrvStatLoad(sensor->sensor_stat().activity_rate_hz));
    }
  }
  return rate;
}

uint64_t Bmi160Device::reg_idle_ns() {
  OrvLockGuard lock(mutex_);
  return reg_idle_ns_;
}

void Bmi160Device::OnInterrupt(void* device, const OrvTimestamp& time) {
  if (device != nullptr) {
    static_cast<Bmi160Device*>(device)->HandleInterrupt(OrvInterruptTimeNs(time));
  }
}

void Bmi160Device::HandleInterrupt(uint64_t time_ns) {
  // Under the lock, so that the sensors named by the mask are still there; posting takes no lock.
  OrvLockGuard lock(mutex_);
  if ((sys_intr_mask_ & (1u << kAccel)) != 0 && accel_) {
    accel_.get()->HandleInterrupt(time_ns);
  }
  if ((sys_intr_mask_ & (1u << kGyro)) != 0 && gyro_) {
    gyro_.get()->HandleInterrupt(time_ns);
  }
}

OrvErr Bmi160Device::EnableSysInterrupts(SensorType sensor) {
  OrvLockGuard lock(mutex_);
  if (!intr_line_) {
    // Attached under the lock, so that two sensors starting at once attach one line; its
    // callback only waits for the lock.
    OrvGpioMgrInst* gpio = OrvGpioMgr::inst_;
    refcount::reffed_ptr<OrvWorker> worker;
    OrvErr err = gpio != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
    if (err == kOrvErrNone) {
      err = gpio->InstAttachIntr(static_cast<uint32_t>(intr_id_), 0, &OnInterrupt, this, worker.get(), &intr_line_);
    }
    if (err != kOrvErrNone) {
      ORV_LOGW("Failed to attach BMI160 interrupt line %d with error %d: sampling on the timer.", static_cast<int>(intr_id_),
               static_cast<int>(err));
      return err;
    }
  }
  sys_intr_mask_ |= 1u << sensor;
  return kOrvErrNone;
}

void Bmi160Device::DisableSysInterrupts(SensorType sensor) {
  refcount::reffed_ptr<OrvIntrLine> line;
  {
    OrvLockGuard lock(mutex_);
    sys_intr_mask_ &= ~(1u << sensor);
    if (sys_intr_mask_ == 0) {
      line = std::move(intr_line_);
    }
  }
  if (line) {
    line->Detach();
  }
}

OrvErr Bmi160Device::OpenBus(BusUseType use) {
  OrvLockGuard lock(mutex_);
  if (spi_client_ == nullptr) {
    OrvErr err = OrvSpiMgr::OpenBus(bus_name_, &spi_config_, &spi_client_);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to open SPI bus with error %d.", static_cast<int>(err));
      spi_client_ = nullptr;
      return err;
    }
  }
  bus_users_ |= 1u << use;
  return kOrvErrNone;
}

void Bmi160Device::CloseBus(BusUseType use) {
  OrvLockGuard lock(mutex_);
  bus_users_ &= ~(1u << use);
  if (bus_users_ == 0 && spi_client_ != nullptr) {
    spi_client_->Close();
    delete spi_client_;
    spi_client_ = nullptr;
  }
}

void Bmi160Device::WaitForAccessLocked() {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (now < next_access_ns_) {
    OrvSleepNs(next_access_ns_ - now);
  }
}

OrvErr Bmi160Device::ReadReg(uint8_t reg, uint8_t* buf, size_t len) {
  OrvLockGuard lock(mutex_);
  return ReadRegLocked(reg, buf, len);
}

OrvErr Bmi160Device::ReadRegLocked(uint8_t reg, uint8_t* buf, size_t len) {
  if (len > kMaxReadLen) {
    ORV_LOGE("Read length %zu too long.", len);
    return kOrvErrTooBig;
  }
  if (spi_client_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  WaitForAccessLocked();
  uint8_t tx[kMaxReadLen + 1] = {};
  uint8_t rx[kMaxReadLen + 1] = {};
  tx[0] = static_cast<uint8_t>(reg | 0x80);
  OrvErr err = spi_client_->Transfer(tx, rx, len + 1, kTransferTimeoutNs);
  if (err == kOrvErrNone) {
    std::memcpy(buf, rx + 1, len);
  }
  return err;
}

OrvErr Bmi160Device::WriteReg(uint8_t reg, uint8_t value) {
  OrvLockGuard lock(mutex_);
  return WriteRegLocked(reg, value);
}

OrvErr Bmi160Device::WriteRegLocked(uint8_t reg, uint8_t value) {
  if (spi_client_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  WaitForAccessLocked();
  const uint8_t tx[2] = {reg, value};
  OrvErr err = spi_client_->Transfer(tx, nullptr, sizeof(tx), kTransferTimeoutNs);
  if (err == kOrvErrNone) {
    next_access_ns_ = OrvGetCurrentTimeNs() + reg_idle_ns_;
  }
  return err;
}

OrvErr Bmi160Device::ReadPmuStatusLocked(uint8_t* status) {
  OrvErr err = ReadRegLocked(kRegPmuStatus, status, 1);
  if (err != kOrvErrNone) {
    return err;
  }
  reg_idle_ns_ = RegIdleNsForStatus(*status);
  OrvStatStore(stat_data_.reg_idle_ns, reg_idle_ns_);
  return kOrvErrNone;
}

OrvErr Bmi160Device::SetIntEn1(SensorType sensor, uint8_t bits) {
  OrvLockGuard lock(mutex_);
  int_en1_[sensor] = bits;
  return WriteRegLocked(kRegIntEn1, static_cast<uint8_t>(int_en1_[kAccel] | int_en1_[kGyro]));
}

OrvErr Bmi160Device::WriteFifoConfig1(SensorType sensor, uint8_t value) {
  OrvLockGuard lock(mutex_);
  OrvErr err = WriteRegLocked(kRegFifoConfig1, value);
  if (err == kOrvErrNone) {
    fifo_feeder_ = value != 0 ? static_cast<int32_t>(sensor) : -1;
  }
  return err;
}

bool Bmi160Device::FeedsFifo(SensorType sensor) {
  OrvLockGuard lock(mutex_);
  return fifo_feeder_ == static_cast<int32_t>(sensor);
}

OrvErr Bmi160Device::SetPmuMode(SensorType sensor, uint8_t cmd) {
  const bool accel = sensor == kAccel;
  int shift = 0;
  uint8_t expected = 0;
  if (accel && cmd >= 0x10 && cmd <= 0x12) {
    shift = 4;
    expected = static_cast<uint8_t>(cmd - 0x10);
  } else if (!accel && (cmd == 0x14 || cmd == 0x15 || cmd == 0x17)) {
    shift = 2;
    expected = static_cast<uint8_t>(cmd - 0x14);
  } else {
    if (accel) {
      ORV_LOGE("Invalid accelerometer PMU mode command 0x%02x.", cmd);
    } else {
      ORV_LOGE("Invalid gyroscope PMU mode command 0x%02x.", cmd);
    }
    return kOrvErrInvalidArg;
  }
  const uint64_t timeout_ns = accel ? kAccelPmuTimeoutNs : kGyroPmuTimeoutNs;

  OrvLockGuard lock(mutex_);
  OrvErr err = WriteRegLocked(kRegCmd, cmd);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint64_t t0 = OrvGetCurrentTimeNs();
  uint8_t status = 0;
  err = ReadPmuStatusLocked(&status);
  if (err != kOrvErrNone) {
    return err;
  }
  while (((status >> shift) & 0x03) != expected) {
    if (OrvGetCurrentTimeNs() > t0 + timeout_ns) {
      if (accel) {
        ORV_LOGE("Accelerometer set PMU mode command failure.  Status = 0x%02x.", status);
      } else {
        ORV_LOGE("Gyroscope set PMU mode command failure.  Status = 0x%02x.", status);
      }
      return kErrPmuTimeout;
    }
    OrvSleepNs(kPmuPollNs);
    err = ReadPmuStatusLocked(&status);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

// ---- Sensors ----

const Bmi160Sensor::OdrRow Bmi160Accel::kOdrConfigTable[12] = {
    {1, 1280000000}, {2, 640000000}, {3, 320000000}, {4, 160000000}, {5, 80000000},  {6, 40000000},
    {7, 20000000},   {8, 10000000},  {9, 5000000},   {10, 2500000},  {11, 1250000},  {12, 625000},
};

const Bmi160Sensor::OdrRow Bmi160Gyro::kOdrConfigTable[8] = {
    {6, 40000000}, {7, 20000000}, {8, 10000000}, {9, 5000000}, {10, 2500000}, {11, 1250000}, {12, 625000}, {13, 312500},
};

void Bmi160Sensor::Scale(const uint8_t* words, float scale, float* out) {
  for (size_t i = 0; i < 3; i++) {
    const auto raw = static_cast<int16_t>(static_cast<uint16_t>(words[2 * i] | words[2 * i + 1] << 8));
    out[i] = scale * static_cast<float>(raw);
  }
}

size_t Bmi160Sensor::FifoFrames(uint32_t fill_bytes) { return std::min<size_t>(fill_bytes, kFifoSize) / kWordsSize; }

void Bmi160Sensor::FrameTimes(uint64_t drain_ns, uint64_t period_ns, uint64_t last_ns, size_t count, uint64_t* out) {
  if (count == 0) {
    return;
  }
  const uint64_t span = period_ns * (count - 1);
  if (period_ns != 0 && drain_ns >= span && drain_ns - span > last_ns) {
    for (size_t i = 0; i < count; i++) {
      out[i] = drain_ns - period_ns * (count - 1 - i);
    }
    return;
  }
  const uint64_t step = drain_ns > last_ns ? (drain_ns - last_ns) / count : 0;
  for (size_t i = 0; i < count; i++) {
    out[i] = step != 0 ? last_ns + step * (i + 1) : last_ns + i + 1;
  }
  if (step != 0) {
    out[count - 1] = drain_ns;
  }
}

const Bmi160Sensor::OdrRow* Bmi160Sensor::SelectOdr(const OdrRow* table, size_t rows, int64_t period_ns) {
  for (size_t i = 0; i < rows; i++) {
    if (period_ns >= static_cast<int64_t>(table[i].period_ns)) {
      return &table[i];
    }
  }
  return nullptr;
}

Bmi160Sensor::Bmi160Sensor(Bmi160Device::SensorType index, Bmi160Device::BusUseType bus_use, uint8_t range_code,
                           float scale)
    : sensor_index_(index), bus_use_(bus_use), range_code_(range_code), scale_(scale) {}

Bmi160Accel::Bmi160Accel()
    : Bmi160Sensor(Bmi160Device::kAccel, Bmi160Device::kBusUseAccel, kRangeCode, kScale) {
  ORV_LOGD("Creating a BMI160 accelerometer instance.");
  SetName("BMI160 accelerometer");
  sensor_type_ = kType;
  max_range_ = 156.9064f;
  resolution_ = kScale;
  min_delay_ns_ = 1250000;
  max_delay_ns_ = 80000000;
}

Bmi160Gyro::Bmi160Gyro() : Bmi160Sensor(Bmi160Device::kGyro, Bmi160Device::kBusUseGyro, kRangeCode, kScale) {
  ORV_LOGD("Creating a BMI160 gyroscope instance.");
  SetName("BMI160 gyroscope");
  sensor_type_ = kType;
  max_range_ = 34.906555f;
  resolution_ = kScale;
  min_delay_ns_ = 1250000;
  max_delay_ns_ = 40000000;
}

OrvErr Bmi160Sensor::Init(Bmi160Device* device, OrvDeviceSensor<Bmi160Sensor>* owner) {
  {
    OrvLockGuard lock(device_mutex_);
    device_ = device;
  }
  return owner->Publish(refcount::reffed_ptr<Bmi160Sensor>(this), nullptr);
}

void Bmi160Sensor::Detach() {
  OrvLockGuard lock(device_mutex_);
  if (started_ && device_ != nullptr) {
    // The chip may be gone already; the bus is given up either way.
    OrvErr err = StopUnderLock();
    if (err != kOrvErrNone) {
      ORV_LOGD("BMI160 power-off on removal failed with error %d.", static_cast<int>(err));
      device_->DisableSysInterrupts(sensor_index_);
      device_->CloseBus(bus_use_);
      started_ = false;
    }
  }
  device_ = nullptr;
}

Bmi160Device* Bmi160Sensor::device() {
  OrvLockGuard lock(device_mutex_);
  return device_;
}

void Bmi160Sensor::HandleInterrupt(uint64_t time_ns) {
  OrvErr err = PostProcessSamples(time_ns);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue BMI160 interrupt work with error %u.", err);
  }
  if (time_ns != 0) {
    UpdateSampleLatencyStat(&sample_latency_stat_.driver_1_ns, time_ns);
  }
}

OrvErr Bmi160Sensor::StartSampling() {
  OrvLockGuard lock(device_mutex_);
  if (device_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  OrvErr err = device_->OpenBus(bus_use_);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to open SPI bus.");
    return err;
  }
  started_ = true;
  fifo_mode_ = latency_ns_ > 0;
  if (fifo_mode_) {
    err = device_->WriteReg(Bmi160Device::kRegFifoConfig0, kFifoConfig0Watermark);
    if (err == kOrvErrNone) {
      err = device_->WriteReg(Bmi160Device::kRegIntMap1, kIntMapFifoWatermark);
    }
  } else {
    err = device_->WriteReg(Bmi160Device::kRegIntMap1, kIntMapDataReady);
  }
  if (err == kOrvErrNone) {
    err = device_->WriteReg(Bmi160Device::kRegIntOutCtrl, kIntOutCtrl);
  }
  if (err == kOrvErrNone) {
    err = device_->SetIntEn1(sensor_index_, fifo_mode_ ? kIntEnFifoWatermark : kIntEnDataReady);
  }
  if (err == kOrvErrNone) {
    err = ConfigSampling(period_ns_, latency_ns_);
  }
  if (err == kOrvErrNone) {
    // From the interrupt line where a platform delivers it, else on the timer.
    const bool on_line = device_->intr_id() != 0 && device_->EnableSysInterrupts(sensor_index_) == kOrvErrNone;
    if (!on_line) {
      err = StartSampleTimer(static_cast<uint64_t>(std::max(period_ns_, GetMinDelayNs(0))));
    }
  }
  if (err == kOrvErrNone) {
    err = device_->WriteReg(Bmi160Device::kRegCmd, Bmi160Device::kCmdFifoFlush);
  }
  // On failure the bus stays held for StopSampling.
  return err == kOrvErrNone ? PowerOn() : err;
}

OrvErr Bmi160Sensor::StopSampling() {
  StopSampleTimer();
  OrvLockGuard lock(device_mutex_);
  OrvErr err = StopUnderLock();
  if (err == kOrvErrNone) {
    hw_period_ns_ = 0;
    OrvStatStore(sensor_stat_.hw_period_ns, uint64_t{0});
  }
  return err;
}

OrvErr Bmi160Sensor::StopUnderLock() {
  if (started_ && device_ != nullptr) {
    OrvErr err = device_->SetIntEn1(sensor_index_, 0);
    if (err == kOrvErrNone) {
      err = PowerOff();
    }
    if (err != kOrvErrNone) {
      return err;
    }
    device_->DisableSysInterrupts(sensor_index_);
    device_->CloseBus(bus_use_);
  }
  started_ = false;
  return kOrvErrNone;
}

OrvErr Bmi160Sensor::ConfigOdr(const OdrRow* row, int64_t period_ns, uint8_t conf_reg, uint8_t range_reg) {
  if (row == nullptr) {
    ORV_LOGE("Sampling period %ld not supported.", static_cast<long>(period_ns));
    return kOrvErrUnsupported;
  }
  OrvErr err = device_->WriteReg(conf_reg, static_cast<uint8_t>((row->code & 0x0F) | kConfNormalFilter));
  if (err != kOrvErrNone) {
    return err;
  }
  odr_period_ns_ = row->period_ns;
  hw_period_ns_ = row->period_ns;
  OrvStatStore(sensor_stat_.hw_period_ns, uint64_t{row->period_ns});
  return device_->WriteReg(range_reg, range_code_);
}

OrvErr Bmi160Sensor::PowerOnWith(uint8_t fifo_bit, uint8_t normal_cmd) {
  OrvErr err = device_->WriteFifoConfig1(sensor_index_, fifo_mode_ ? fifo_bit : 0);
  return err == kOrvErrNone ? device_->SetPmuMode(sensor_index_, normal_cmd) : err;
}

OrvErr Bmi160Accel::PowerOn() { return PowerOnWith(kFifoAccel, 0x11); }

OrvErr Bmi160Accel::PowerOff() { return device_->SetPmuMode(sensor_index(), 0x10); }

OrvErr Bmi160Accel::ConfigSampling(int64_t period_ns, int64_t /*latency_ns*/) {
  return ConfigOdr(OdrFor(period_ns), period_ns, Bmi160Device::kRegAccConf, Bmi160Device::kRegAccRange);
}

OrvErr Bmi160Gyro::PowerOn() { return PowerOnWith(kFifoGyro, 0x15); }

OrvErr Bmi160Gyro::PowerOff() { return device_->SetPmuMode(sensor_index(), 0x14); }

OrvErr Bmi160Gyro::ConfigSampling(int64_t period_ns, int64_t /*latency_ns*/) {
  return ConfigOdr(OdrFor(period_ns), period_ns, Bmi160Device::kRegGyrConf, Bmi160Device::kRegGyrRange);
}

OrvErr Bmi160Sensor::GetSampleDataAvailable(bool* available) {
  uint8_t status = 0;
  OrvErr err = device_->ReadReg(Bmi160Device::kRegStatus, &status, 1);
  if (err == kOrvErrNone) {
    *available = (status & (sensor_index_ == Bmi160Device::kAccel ? 0x80 : 0x40)) != 0;
  }
  return err;
}

OrvErr Bmi160Sensor::ReadSampleData(uint8_t* words) {
  return device_->ReadReg(sensor_index_ == Bmi160Device::kAccel ? Bmi160Device::kRegDataAcc : Bmi160Device::kRegDataGyr,
                          words, kWordsSize);
}

void Bmi160Sensor::ProcessSamples(uint64_t fire_time_ns) {
  if (fire_time_ns != 0) {
    UpdateSampleLatencyStat(&sample_latency_stat_.driver_2_ns, fire_time_ns);
  }
  OrvLockGuard lock(device_mutex_);
  if (device_ == nullptr || !started_) {
    return;
  }
  const uint64_t time_ns = fire_time_ns != 0 ? fire_time_ns : OrvGetCurrentTimeNs();
  // Only the sensor whose data the FIFO carries drains it; see the header.
  if (fifo_mode_ && device_->FeedsFifo(sensor_index_)) {
    DrainFifo(time_ns);
  } else {
    ReadDataRegisters(time_ns);
  }
}

void Bmi160Sensor::ReadDataRegisters(uint64_t sample_ns) {
  bool available = false;
  uint8_t words[kWordsSize] = {};
  // A failed read skips this sample; the bus counts the error and the next tick reads again.
  OrvErr err = GetSampleDataAvailable(&available);
  if (err == kOrvErrNone && available) {
    err = ReadSampleData(words);
  }
  if (err != kOrvErrNone) {
    ORV_LOGD("BMI160 sample read failed with error %d.", static_cast<int>(err));
    return;
  }
  if (available) {
    Deliver(words, sample_ns);
  }
}

void Bmi160Sensor::DrainFifo(uint64_t drain_ns) {
  uint8_t length[2] = {};
  OrvErr err = device_->ReadReg(Bmi160Device::kRegFifoLength, length, sizeof(length));
  if (err != kOrvErrNone) {
    ORV_LOGD("BMI160 FIFO length read failed with error %d.", static_cast<int>(err));
    return;
  }
  // Every whole frame the FIFO held when its length was read; frames that come meanwhile stay
  // for the next drain.
  const size_t frames = FifoFrames(static_cast<uint32_t>((length[0] | length[1] << 8) & 0x07FF));
  if (frames == 0) {
    return;
  }
  uint64_t times[kFifoSize / kWordsSize];
  FrameTimes(drain_ns, odr_period_ns_, last_ns_, frames, times);
  StartBatch();
  uint8_t buf[kFramesPerRead * kWordsSize];
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kFramesPerRead, frames - done);
    err = device_->ReadReg(Bmi160Device::kRegFifoData, buf, n * kWordsSize);
    if (err != kOrvErrNone) {
      // The frames not read stay in the FIFO for the next drain.
      ORV_LOGD("BMI160 FIFO read failed with error %d.", static_cast<int>(err));
      break;
    }
    for (size_t i = 0; i < n; i++) {
      Deliver(buf + i * kWordsSize, times[done + i]);
    }
    done += n;
  }
  EndBatch();
}

void Bmi160Sensor::Deliver(const uint8_t* words, uint64_t time_ns) {
  float values[3];
  Scale(words, scale_, values);
  if (time_ns <= OrvGetCurrentTimeNs()) {
    UpdateSampleLatencyStat(&sample_latency_stat_.driver_3_ns, time_ns);
  }
  OrvErr err = ProcessSampleEvent(values, 3, time_ns, 0, false);
  if (err == kOrvErrNone) {
    last_ns_ = time_ns;
  } else if (err != kOrvErrInvalidData) {
    // A timestamp not after the last sample is dropped by the framework.
    ORV_LOGE("BMI160 sample was not delivered with error %u.", err);
  }
}

}  // namespace orv
