#include "drivers/motion/icm45631_device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sample_event_fifo.h"

namespace orv::icm45631 {

namespace {

constexpr char kName[] = "Icm45631Device";
ORV_CHIP_LOG_MODULE(kIcm45631Driver);

// What the driver answers for a failure of its own (no sensor made, a self test failed, no FIFO
// buffer).
constexpr OrvErr kErrFailed = kOrvErrClient;

constexpr uint64_t kUsNs = 1'000;
constexpr uint64_t kMsNs = 1'000'000;
constexpr uint64_t kIregPauseNs = 5 * kUsNs;
constexpr uint64_t kMaxRequestPeriodNs = 640'000'000;
constexpr uint64_t kMinRequestPeriodNs = 312'500;
constexpr uint64_t kMinTempPeriodNs = 10'000'000;
constexpr uint64_t kStampWrap = 65535;  // the chip's 16-bit stamp as the drain counts it
constexpr uint32_t kSelfTestPolls = 20;
constexpr uint32_t kIdleReads = 50;
constexpr uint8_t kFullScale = 1;
constexpr uint8_t kOdrOff = 0x0F;
constexpr uint8_t kStatus0Full = 0x01;
constexpr uint8_t kStatus0Fifo = 0x03;
constexpr uint8_t kStatus0DataReady = 0x04;
constexpr uint8_t kStatus1Wom = 0x0E;
constexpr uint8_t kStatus1Engine = 0x40;
constexpr uint8_t kEngineSelfCalDone = 0x08;
constexpr uint8_t kEngineSelfTestDone = 0x04;
constexpr uint8_t kEngineLowG = 0x04;
constexpr unsigned int kListenMask = OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kPropChangedBit;

const char* const kEventNames[Icm45631Device::kEventCount] = {
    "ConfigSamplingErr",    "SampleSendErr",    "MonotonicTimeErr",        "FutureTimeErr",       "IrregularIntervalErr",
    "SkippedPeriodErr",     "LatencyViolationErr", "AccelSample",          "GyroSample",          "TempSample",
    "kAccelSampleDropped",  "kGyroSampleDropped",  "BatchedSampleErr",     "MaxConfigTime",       "MaxFutureTime",
    "MaxInterruptProcessTime", "GyroDiscardWarmupSample", "FifoCountReadErr", "FifoEmptyErr",     "FifoFlushErr",
    "FifoFull",
};

const char* const kNodeNames[kSlotCount] = {"accel",         "gyro",
                                            "temp",          "motion_detect",
                                            "stationary_detect", "freefall_detect"};
const char* const kAllocFailures[kSlotCount] = {
    "Icm45631Device: Failed to create sensor instance for 0.", "Icm45631Device: Failed to create sensor instance for 1.",
    "Icm45631Device: Failed to create sensor instance for 2.", "Icm45631Device: Failed to create sensor instance for 3.",
    "Icm45631Device: Failed to create sensor instance for 4.", "Icm45631Device: Failed to create sensor instance for 5.",
};

uint64_t MsToNs(uint64_t ms) {
  return ms > std::numeric_limits<uint64_t>::max() / kMsNs ? std::numeric_limits<uint64_t>::max() : ms * kMsNs;
}

int16_t Word(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }
int32_t Word32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
// A signed 20-bit FIFO reading: bits 19-4 as a word, bits 3-0 as a nibble.
int32_t Reading20(const uint8_t* word, uint8_t nibble) { return static_cast<int32_t>(Word(word)) * 16 | (nibble & 0x0F); }

// A gain from its numerator and denominator; 0 for a zero denominator.
uint16_t Gain12(int64_t num, int64_t den) { return den == 0 ? 0 : static_cast<uint16_t>((num / den) & 0xFFF); }

// Logs `format` (the driver's prefix, then the error) when `err` is a failure; returns `err`.
OrvErr Logged(OrvErr err, const char* format) {
  if (err != kOrvErrNone) {
    ORV_LOGE(format, kOrvChipLogPrefix, static_cast<int>(err));
  }
  return err;
}

constexpr char kNotActive[] = "Connection not active.";
constexpr char kNotActiveRegs[] = "Connection is not active.";
constexpr char kNotActiveIntr[] = "Connection to ICM45631 not active.";

// Appends to a dump while room remains.
void Appendf(char* buffer, size_t size, size_t* pos, const char* format, ...) __attribute__((format(printf, 4, 5)));
void Appendf(char* buffer, size_t size, size_t* pos, const char* format, ...) {
  if (*pos + 1 >= size) {
    return;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer + *pos, size - *pos, format, args);
  va_end(args);
  if (n > 0) {
    *pos = std::min(*pos + static_cast<size_t>(n), size - 1);
  }
}

}  // namespace

// One register operation's hold of the bus: every operation opens the handle for itself (after a
// reset it opens the new one) and says so when it cannot.
class Icm45631Device::Connection {
 public:
  Connection(Icm45631Device* device, const char* not_active) : device_(device) {
    open_ = device->bus().Acquire() == kOrvErrNone;
    if (!open_ && not_active != nullptr) {
      ORV_CHIP_LOGE("%s", not_active);
    }
  }
  ~Connection() {
    if (open_) {
      device_->bus().Release();
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool open() const { return open_; }

 private:
  Icm45631Device* const device_;
  bool open_ = false;
};

// A burst of work outside the low-power memory.
class Icm45631Device::HighPowerMemory {
 public:
  explicit HighPowerMemory(const void* tag) : granted_(OrvPowerMgr::RequestHighPowerMemory(tag) == kOrvErrNone) {}
  ~HighPowerMemory() {
    if (granted_) {
      OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
      // Gives back the request above; there is nothing to do about its answer.
      (void)OrvPowerMgr::ReleaseHighPowerMemory();
    }
  }
  HighPowerMemory(const HighPowerMemory&) = delete;
  HighPowerMemory& operator=(const HighPowerMemory&) = delete;

 private:
  const bool granted_;
};

// ---- Rates ----

const OrvImuOdrRow Icm45631Device::kOdrMap[14] = {
    {0xF, 0},         {0xF, 640000000}, {0xE, 320000000}, {0xD, 160000000}, {0xC, 80000000},
    {0xB, 40000000},  {0xA, 20000000},  {0x9, 10000000},  {0x8, 5000000},   {0x7, 2500000},
    {0x6, 1250000},   {0x5, 625000},    {0x4, 312500},    {0x3, 156250},
};
const uint16_t Icm45631Device::kOdrHz[14] = {0, 1, 3, 6, 12, 25, 50, 100, 200, 400, 800, 1600, 3200, 6400};

uint8_t Icm45631Device::GetOdrMapIndex(uint64_t period_ns) {
  if (period_ns == 0) {
    return 0;
  }
  const auto period = static_cast<int64_t>(std::min<uint64_t>(period_ns, std::numeric_limits<int64_t>::max()));
  const OrvImuOdrRow* row = OrvImuSelectOdr(kOdrMap + 1, 13, period);
  return row != nullptr ? static_cast<uint8_t>(row - kOdrMap) : 13;
}

uint64_t Icm45631Device::GetHwPeriodNs(uint64_t period_ns) { return kOdrMap[GetOdrMapIndex(period_ns)].period_ns; }

uint8_t Icm45631Device::GetSupportedOdrIndex(ImuSensorType slot, uint64_t period_ns) {
  if (period_ns == 0) {
    return 0;
  }
  if (slot >= kMotionDetect) {
    return 1;
  }
  const uint64_t floor = slot == kTemp ? kMinTempPeriodNs : kMinRequestPeriodNs;
  return GetOdrMapIndex(std::clamp(period_ns, floor, kMaxRequestPeriodNs));
}

// ---- Sensors ----

Icm45631Sensor::Icm45631Sensor(ImuSensorType slot, const Identity& identity) : slot_(slot) {
  ORV_LOGV("%s::%s", identity.class_name, identity.class_name);
  vendor_ = "Invensense";
  SetName(identity.name);
  sensor_type_ = identity.type;
  max_range_ = identity.max_range;
  resolution_ = identity.resolution;
  min_delay_ns_ = identity.min_delay_ns;
  max_delay_ns_ = identity.max_delay_ns;
  src_supported_ = identity.src_supported;
}

OrvErr Icm45631Sensor::Configure(OrvRegistryNode* node) {
  if (slot_ > kGyro) {
    return kOrvErrNone;
  }
  OrvErr err = UpdateOrientationFromRegistry(node, "orientation_transform", false);
  if (err != kOrvErrNone) {
    ORV_LOGE("Icm45631Sensor: Failed to update device orientation parameters.");
  }
  return err;
}

OrvErr Icm45631Sensor::OnSample(const Icm45631Sample& sample) {
  if (discard_count_ != 0) {
    discard_count_--;
    return kOrvErrNone;
  }
  const float values[3] = {sample.x, sample.y, sample.z};
  return ProcessSampleEvent(values, static_cast<unsigned int>(GetDataVectorSize()), sample.timestamp_ns, 0, false);
}

int64_t Icm45631Sensor::GetMinDelayNs(long floor_ns) const {
  const int64_t floor = std::max<int64_t>(floor_ns, min_delay_ns_);
  return static_cast<int64_t>(Icm45631Device::GetHwPeriodNs(static_cast<uint64_t>(std::max<int64_t>(floor, 0))));
}

OrvErr Icm45631Sensor::RunSelfTest(bool* passed) {
  Icm45631Device* d = device();
  const OrvErr err = d != nullptr ? d->RunSelfTest(slot_) : kOrvErrNotAvailable;
  *passed = err == kOrvErrNone;
  return err;
}

void Icm45631Sensor::UpdateActivityRates() {
  OrvSensor::UpdateActivityRates();
  const Icm45631Device* d = device();
  if (d == nullptr || OrvStatLoad(sensor_stat_.activity_rate_hz) == 0) {
    return;
  }
  uint32_t hz = Icm45631Device::kOdrHz[d->record(slot_).odr_index];
  if (d->fifo_enabled() && d->expected_interrupt_rate() < hz) {
    hz = d->expected_interrupt_rate();
  }
  OrvStatStore(sensor_stat_.activity_rate_hz, hz);
}

OrvErr Icm45631Sensor::FlushHwFifo() {
  Icm45631Device* d = device();
  return d != nullptr ? d->FlushFifo(OrvGetCurrentTimeNs(), Icm45631Device::kFlushClient) : kOrvErrNone;
}

OrvErr Icm45631Sensor::PowerUp(Icm45631Device& device) {
  return device.ConfigSampling(slot_, static_cast<uint64_t>(std::max<int64_t>(period_ns_, 0)),
                               static_cast<uint64_t>(std::max<int64_t>(latency_ns_, 0)));
}

OrvErr Icm45631Sensor::PowerDown(Icm45631Device& device) {
  return device.ConfigSampling(slot_, 0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

OrvErr Icm45631Sensor::Reconfigure(Icm45631Device& device) { return PowerUp(device); }

void Icm45631Sensor::Sample(Icm45631Device& device, uint64_t time_ns) {
  Icm45631Sample sample{time_ns, 0.0f, 0.0f, 0.0f};
  // A failed read is logged by the bus, a refused sample counted by the gate.
  (void)device.ReadSample(slot_, &sample);
}

namespace {

constexpr int64_t kMaxPeriodNs = 83333333;
constexpr int64_t kNoMaxPeriod = std::numeric_limits<int64_t>::max();

}  // namespace

Icm45631Accel::Icm45631Accel()
    : Icm45631Sensor(kAccel,
                     {"Icm45631Accel", "ICM45631 Accelerometer", kType, 156.9064f, kAccelScale, 312500, kMaxPeriodNs, true}) {}

Icm45631Gyro::Icm45631Gyro()
    : Icm45631Sensor(kGyro,
                     {"Icm45631Gyro", "ICM45631 Gyroscope", kType, 34.906586f, kGyroScale, 312500, kMaxPeriodNs, true}) {}

Icm45631Temp::Icm45631Temp()
    : Icm45631Sensor(kTemp,
                     {"Icm45631Temp", "ICM45631 Temperature", kType, 85.0f, kTempScale, 20000000, kMaxPeriodNs, true}) {}

Icm45631MD::Icm45631MD()
    : Icm45631EventSensor(kMotionDetect,
                          {"Icm45631MD", "ICM45631 Motion Detect", kType, 1.0f, 0.0f, 0, kNoMaxPeriod, false}) {}

Icm45631SD::Icm45631SD()
    : Icm45631EventSensor(kStationaryDetect,
                          {"Icm45631SD", "ICM45631 Stationary Detect", kType, 1.0f, 0.0f, 0, kNoMaxPeriod, false}) {}

Icm45631FF::Icm45631FF()
    : Icm45631EventSensor(kFreeFall,
                          {"Icm45631FF", "ICM45631 FreeFall Detect", kType, 1.0f, 0.0f, 0, kNoMaxPeriod, false}) {}

// ---- Device core ----

Icm45631Device::Icm45631Device() : events_(kEventNames) {}

Icm45631Device::~Icm45631Device() { OrvFree(fifo_buffer_); }

uint32_t Icm45631Device::GetActivityRate() const {
  return detected_ ? activity_rate_hz_.load(std::memory_order_relaxed) : 0;
}

bool Icm45631Device::IsActive() const {
  return std::any_of(std::begin(records_), std::end(records_), [](const SamplingRecord& r) { return r.enabled; });
}

uint16_t Icm45631Device::programmed_watermark() const {
  return static_cast<uint16_t>(regs_.fifo_config[1] | regs_.fifo_config[2] << 8);
}

OrvErr Icm45631Device::ReadConfig(const OrvDriverProps& props) {
  ORV_LOGV("%s::%s", kName, "InitDerived");
  OrvErr err = InitRegistry(props);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize parameters from registry.");
  }
  return err;
}

OrvErr Icm45631Device::InitRegistry(const OrvDriverProps& props) {
  ORV_LOGV("%s::%s", kName, "InitRegistry");
  unsigned int priority = 0;
  if (node()->GetPropValue("priority", &priority) == kOrvErrNone) {
    priority_ = priority;
  }
  OrvErr err = InitGpio(props);
  if (err != kOrvErrNone) {
    return err;
  }
  unsigned int bw = 0;
  gyro_lpf_bw_ = node()->GetPropValue("gyro_lpfbw_regval", &bw) == kOrvErrNone ? static_cast<uint8_t>(bw) : 0;
  accel_lpf_bw_ = node()->GetPropValue("accel_lpfbw_regval", &bw) == kOrvErrNone ? static_cast<uint8_t>(bw) : 0;
  InitEdmpRegParams(props);
  err = GetFacCalRegPath();
  if (err != kOrvErrNone) {
    return err;
  }
  err = UpdateFacCalRegNode();
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  InitRegistryFacCal(kAccel);
  InitRegistryFacCal(kGyro);
  return kOrvErrNone;
}

OrvErr Icm45631Device::InitGpio(const OrvDriverProps& props) {
  unsigned int id = 0;
  OrvErr err = node()->GetPropValue("intr_id", &id);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get intr_id. (%d)", static_cast<int>(err));
    return err;
  }
  unsigned int trigger = 0;
  err = node()->GetPropValue("trigger_type", &trigger);
  if (err != kOrvErrNone || trigger >= 4) {
    ORV_CHIP_LOGE("Failed to get trigger_type. (%d/%d)", static_cast<int>(trigger), static_cast<int>(err));
    if (err != kOrvErrNone) {
      return err;
    }
    // A trigger kind the chip does not have: the line keeps its usual one and start-up goes on.
    trigger = 2;
  }
  trigger_type_ = trigger;
  intr().ConfigureForDevice(id, static_cast<int32_t>(trigger));
  ORV_CHIP_LOGD("Using interrupt %u, trigger %u.", id, trigger);
  unsigned int rate = 0;
  spi_slew_rate_ = node()->GetPropValue("spi_slew_rate_regval", &rate) == kOrvErrNone ? static_cast<uint8_t>(rate) : 6;
  i3c_slew_rate_ = node()->GetPropValue("i3c_slew_rate_regval", &rate) == kOrvErrNone ? static_cast<uint8_t>(rate) : 6;
  return kOrvErrNone;
}

OrvErr Icm45631Device::Identify(bool* present) {
  uint8_t id = 0;
  OrvErr err = Read(kRegWhoAmI, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read WHO_AM_I register: err = %d.", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("WHO_AM_I = %02x.", id);
  *present = id == kWhoAmI;
  return kOrvErrNone;
}

OrvErr Icm45631Device::Publish() {
  // On the context, so that no request of a sensor already listed meets the set-up halfway.
  context()->Run(&PublishOnContext, this);
  return publish_result_;
}

void Icm45631Device::PublishOnContext(void* device) {
  auto* self = static_cast<Icm45631Device*>(device);
  self->publish_result_ = self->PublishChip();
}

OrvErr Icm45631Device::PublishChip() {
  OrvErr err = ResetDevice();
  if (err == kOrvErrNone) {
    err = SetupEdmpApex();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = InitializeSensors();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize sensors, error = %d.", static_cast<int>(err));
    return err;
  }
  err = stat_table() != nullptr ? events_.AddRows(stat_table()) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    return err;
  }
  for (SamplingRecord& r : records_) {
    r = SamplingRecord{};
  }
  err = dump_.Register("icm45631_%d_dump", static_cast<int>(priority_), &DumpCallback, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register debug callback, error = %d.", static_cast<int>(err));
  }
  // The device's own hold of the bus; a failed open is logged by the handle.
  bus_held_ = bus().Acquire() == kOrvErrNone;
  err = WriteUserGainRegisters();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to apply user-gain parameters, err: %d", static_cast<int>(err));
  }
  err = StartListeners();
  return err == kOrvErrNone ? EnableSystemInterrupt() : err;
}

OrvErr Icm45631Device::InitializeSensors() {
  size_t made = 0;
  for (size_t i = 0; i < kSlotCount; i++) {
    const auto slot = static_cast<ImuSensorType>(i);
    ORV_LOGV("%s::%s: sensor %d", "Icm45631Sensor", "Init", static_cast<int>(slot));
    refcount::reffed_ptr<OrvRegistryNode> child;
    if (node()->FindChild(kNodeNames[slot], &child) != kOrvErrNone) {
      ORV_LOGE("Icm45631Sensor: Node '%s/%s' not valid, return.", node()->name(), kNodeNames[slot]);
      continue;
    }
    OrvDeviceSensor<Icm45631Sensor>* s = &sensors_[slot];
    const char* failure = kAllocFailures[slot];
    OrvErr err = kOrvErrNone;
    switch (slot) {
      case kAccel:
        err = AddSensor<Icm45631Accel>(s, failure, child.get(), priority_);
        break;
      case kGyro:
        err = AddSensor<Icm45631Gyro>(s, failure, child.get(), priority_);
        break;
      case kTemp:
        err = AddSensor<Icm45631Temp>(s, failure, child.get(), priority_);
        break;
      case kMotionDetect:
        err = AddSensor<Icm45631MD>(s, failure, child.get(), priority_);
        break;
      case kStationaryDetect:
        err = AddSensor<Icm45631SD>(s, failure, child.get(), priority_);
        break;
      case kFreeFall:
        err = AddSensor<Icm45631FF>(s, failure, child.get(), priority_);
        break;
    }
    if (err != kOrvErrNone) {
      DropSensor(s);
    } else {
      made++;
    }
  }
  return made != 0 ? kOrvErrNone : kErrFailed;
}

void Icm45631Device::StopOnContext() {
  // From here on nothing of the device's own runs on the context: its listeners, timers, posted
  // work and interrupt tasks stop before its sensors are unlinked.
  torn_down_ = true;
  node_listener_.Stop();
  fac_cal_listener_.Stop();
  StopFakeMotionDetectTimer();
  StopApexInterruptDebounceTimer();
  fake_motion_timer_ = nullptr;
  low_g_debounce_timer_ = nullptr;
}

void Icm45631Device::Unpublish() {
  dump_.Unregister();
  events_.RemoveRows();
  // The chip last, once the sensors went and nothing of the device runs on the context.
  if (!detected_ || chip_released_) {
    return;
  }
  chip_released_ = true;
  PowerOffSensors();
  if (bus_held_) {
    bus().Release();
    bus_held_ = false;
  } else {
    ORV_CHIP_LOGE("Attempt to disable uninitialized bus handle.");
  }
  if (intr_attached_) {
    // The skeleton detached the line with the sensors.
    ORV_CHIP_LOGD("System interrupt (%p) unregistered.", intr_handle_);
    intr_attached_ = false;
  }
  if (DisableSensorInterrupt() != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable sensor interrupt.");
  }
  DeinitFifo();
}

void Icm45631Device::PowerOffSensors() {
  OrvErr err = SetGyroConfig(kFullScale, kOdrOff);
  if (err == kOrvErrNone) {
    err = SetAccelConfig(kFullScale, kOdrOff);
  }
  if (err == kOrvErrNone) {
    err = SetPowerMode(0, 0);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Error occurred while powering off sensors.");
  }
}

// ---- Reset ----

OrvErr Icm45631Device::ResetDevice() {
  OrvErr err = WriteReset();
  if (err == kOrvErrNone) {
    err = WaitResetComplete();
  }
  if (err == kOrvErrNone) {
    err = ResetShadowRegisters();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = ConfigSlewRate(kRegDriveConfig0, 0xF1, static_cast<uint8_t>((spi_slew_rate_ & 7) << 1),
                       "%sConnection not active. Skip updating SPI slew rate.",
                       "%sFailed to read from DRIVE_CONFIG0 register, err: %d.",
                       "%sFailed to write SPI SLEW rate change, err: %d.");
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure the SPI slew rate, err : %d.", static_cast<int>(err));
    return err;
  }
  err = ConfigSlewRate(kRegDriveConfig1, 0xF8, static_cast<uint8_t>(i3c_slew_rate_ & 7),
                       "%sConnection not active. Skip updating I3C slew rate.",
                       "%sFailed to read from DRIVE_CONFIG1 register, err: %d.",
                       "%sFailed to write I3C SLEW rate change, err: %d.");
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure the I3C slew rate, err : %d.", static_cast<int>(err));
    return err;
  }
  err = ConfigureSensorFilters();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to config accel and gyro AA and LP filters, err: %d.", static_cast<int>(err));
    return err;
  }
  err = InitFifo();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to initialize FIFO.");
    return err;
  }
  return EnableSensorTimestamp();
}

OrvErr Icm45631Device::WriteReset() {
  {
    Connection c(this, nullptr);
    if (!c.open()) {
      ORV_CHIP_LOGE("Connection not active. Skipping reset.");
      return kOrvErrIo;
    }
    OrvErr err = Write(kRegReset, 0x02);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write Reset command to ICM45631.");
      return err;
    }
  }
  OrvSleepNs(kMsNs);
  // The reset may have dropped the chip's I3C address: a fresh handle assigns it again, and the
  // old one is closed.
  OrvErr err = bus().Renew(node());
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Re-initialization of the bus handle failed.");
  }
  return err;
}

OrvErr Icm45631Device::WaitResetComplete() {
  Connection c(this, nullptr);
  if (!c.open()) {
    ORV_CHIP_LOGE("Re-Connection failed.");
    return kOrvErrIo;
  }
  for (int i = 0; i < 3; i++) {
    uint8_t value = 0;
    if (Read(kRegReset, &value, 1) != kOrvErrNone) {
      continue;
    }
    if ((value & 0x02) == 0) {
      ORV_CHIP_LOGD("ICM45631 Reset done.");
      return kOrvErrNone;
    }
    OrvSleepNs(kMsNs);
  }
  ORV_CHIP_LOGD("ICM45631 Reset failed.");
  return kOrvErrTimeout;
}

OrvErr Icm45631Device::ResetShadowRegisters() {
  Connection c(this, nullptr);
  OrvErr err = Read(kRegPwrMgmt0, &regs_.pwr_mgmt0, 1);
  if (err == kOrvErrNone) {
    err = Read(kRegAccelConfig0, &regs_.accel_config0, 1);
  }
  if (err == kOrvErrNone) {
    err = Read(kRegGyroConfig0, &regs_.gyro_config0, 1);
  }
  if (err == kOrvErrNone) {
    err = IregRead(kIregTimestampCtrl, &regs_.timestamp_ctrl);
  }
  if (err == kOrvErrNone) {
    err = Read(kRegEdmpCtrl0, regs_.edmp_ctrl, 2);
  }
  if (err == kOrvErrNone) {
    err = Read(kRegEdmpMask0, regs_.edmp_mask, 2);
  }
  if (err == kOrvErrNone) {
    err = Read(kRegWomConfig, &regs_.wom_config, 1);
  }
  if (err == kOrvErrNone) {
    err = Read(kRegInt1Config0, regs_.int1_config, 3);
  }
  if (err == kOrvErrNone) {
    err = IregRead(kIregEdmpRouting, &regs_.edmp_routing);
  }
  if (err == kOrvErrNone) {
    err = IregRead(kIregEdmpTestRouting, &regs_.edmp_test_routing);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update the shadow register values.");
  }
  // The reset switched wake-on-motion and the engine's free fall off: the next configuration
  // arms them again.
  wom_configured_ = false;
  free_fall_configured_ = false;
  return err;
}

OrvErr Icm45631Device::ConfigSlewRate(uint8_t reg, uint8_t keep, uint8_t bits, const char* not_active,
                                      const char* read_failure, const char* write_failure) {
  Connection c(this, nullptr);
  if (!c.open()) {
    ORV_LOGE(not_active, kOrvChipLogPrefix);
    return kOrvErrIo;
  }
  uint8_t value = 0;
  OrvErr err = Read(reg, &value, 1);
  if (err != kOrvErrNone) {
    ORV_LOGE(read_failure, kOrvChipLogPrefix, static_cast<int>(err));
    return err;
  }
  err = Write(reg, static_cast<uint8_t>((value & keep) | bits));
  if (err != kOrvErrNone) {
    ORV_LOGE(write_failure, kOrvChipLogPrefix, static_cast<int>(err));
    return err;
  }
  OrvSleepNs(1500);
  return kOrvErrNone;
}

OrvErr Icm45631Device::ConfigureSensorFilters() {
  // Each filter register is read, changed in its own bits and written back.
  const struct {
    uint16_t addr;
    uint8_t keep;
    uint8_t bits;
    bool add;  // the bits are added to what is kept, not or-ed
    const char* read_failure;
    const char* write_failure;
  } filters[] = {
      {kIregGyroAaf, 0x9F, 0x20, false, "%sFailed to read from IPREG_SYS1_REG_166 register, err: %d.",
       "%sFailed to enable GYRO AAF FIR filter, err: %d."},
      {kIregGyroLpf, 0xF8, static_cast<uint8_t>(gyro_lpf_bw_ & 7), false,
       "%sFailed to read from IPREG_SYS1_REG_172 register, err: %d.", "%sFailed to update Gyro LPF BW, err: %d."},
      {kIregAccelAaf, 0xFC, 1, true, "%sFailed to read from IPREG_SYS2_REG_123 register, err: %d.",
       "%sFailed to enable ACCEL AAF FIR filter, err: %d"},
      {kIregAccelLpf, 0xF8, static_cast<uint8_t>(accel_lpf_bw_ & 7), false,
       "%sFailed to read from IPREG_SYS2_REG_131 register, err: %d.", "%sFailed to update Accel LPF BW, err: %d."},
  };
  OrvErr err = kOrvErrNone;
  for (const auto& f : filters) {
    uint8_t value = 0;
    err = Logged(IregRead(f.addr, &value), f.read_failure);
    if (err != kOrvErrNone) {
      return err;
    }
    const uint8_t kept = value & f.keep;
    err = Logged(IregWrite(f.addr, static_cast<uint8_t>(f.add ? kept + f.bits : kept | f.bits)), f.write_failure);
    // Only the accelerometer's anti-alias filter may fail: the accelerometer runs without it.
    if (err != kOrvErrNone && f.addr != kIregAccelAaf) {
      return err;
    }
  }
  return err;
}

OrvErr Icm45631Device::EnableSensorTimestamp() {
  return IregWriteCopy(kIregTimestampCtrl, static_cast<uint8_t>((regs_.timestamp_ctrl & 0xEF) | 0x03),
                       &regs_.timestamp_ctrl);
}

// ---- Indirect registers ----

OrvErr Icm45631Device::IregReadOp(uint8_t high, uint8_t low, uint8_t* value) {
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const uint8_t addr[2] = {high, low};
  OrvErr err = Write(kRegIregAddr, addr, sizeof(addr));
  if (err == kOrvErrNone) {
    err = Read(kRegIregData, value, 1);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read from %x section, %x addr, err: %d", high, low, static_cast<int>(err));
    return err;
  }
  OrvSleepNs(kIregPauseNs);
  return kOrvErrNone;
}

OrvErr Icm45631Device::IregWriteOp(uint8_t high, uint8_t low, uint8_t value) {
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const uint8_t data[3] = {high, low, value};
  OrvErr err = Write(kRegIregAddr, data, sizeof(data));
  OrvSleepNs(kIregPauseNs);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write %x to %x section, %x addr, err: %d", value, high, low, static_cast<int>(err));
  }
  return err;
}

OrvErr Icm45631Device::IregReadMulti(uint8_t high, uint8_t low, uint8_t* buffer, size_t count) {
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  if (count == 0) {
    return kOrvErrNone;
  }
  OrvErr err = IregReadOp(high, low, &buffer[0]);
  // The chip advances the address with each data byte.
  for (size_t i = 1; i < count && err == kOrvErrNone; i++) {
    err = Read(kRegIregData, &buffer[i], 1);
    if (err != kOrvErrNone) {
      const auto addr = static_cast<uint16_t>((high << 8 | low) + i);
      ORV_CHIP_LOGE("Failed to read from %x section, %x addr, err: %d", addr >> 8, addr & 0xFF, static_cast<int>(err));
      break;
    }
    OrvSleepNs(kIregPauseNs);
  }
  return err;
}

OrvErr Icm45631Device::IregWriteMulti(uint8_t high, uint8_t low, const uint8_t* data, size_t count) {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  if (count == 0) {
    return kOrvErrNone;
  }
  OrvErr err = IregWriteOp(high, low, data[0]);
  for (size_t i = 1; i < count && err == kOrvErrNone; i++) {
    err = Write(kRegIregData, data[i]);
    OrvSleepNs(kIregPauseNs);
    if (err != kOrvErrNone) {
      const auto addr = static_cast<uint16_t>((high << 8 | low) + i);
      ORV_CHIP_LOGE("Failed to write %x to %x section, %x addr, err: %d", data[i], addr >> 8, addr & 0xFF,
                    static_cast<int>(err));
    }
  }
  return err;
}

OrvErr Icm45631Device::WriteKept(const char* not_active, uint8_t reg, uint8_t value, uint8_t* copy,
                                 const char* failure) {
  Connection c(this, not_active);
  if (!c.open()) {
    return kOrvErrIo;
  }
  OrvErr err = Logged(Write(reg, value), failure);
  if (err == kOrvErrNone && copy != nullptr) {
    *copy = value;
  }
  return err;
}

OrvErr Icm45631Device::IregWriteCopy(uint16_t addr, uint8_t value, uint8_t* copy) {
  OrvErr err = IregWrite(addr, value);
  if (err == kOrvErrNone) {
    *copy = value;
  }
  return err;
}

// ---- Dump ----

void Icm45631Device::DumpCallback(void* context, char* buffer, size_t size) {
  auto* device = static_cast<Icm45631Device*>(context);
  if (device == nullptr) {
    return;
  }
  struct Call {
    Icm45631Device* device;
    char* buffer;
    size_t size;
  } call{device, buffer, size};
  OrvDriverContext* ctx = device->context();
  auto run = [](void* c) {
    auto* k = static_cast<Call*>(c);
    k->device->DumpCallback(k->buffer, k->size);
  };
  // On the context, where the fields change.
  if (ctx != nullptr) {
    ctx->Run(run, &call);
  } else {
    run(&call);
  }
}

void Icm45631Device::DumpCallback(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    return;
  }
  buffer[0] = '\0';
  size_t pos = 0;
  Appendf(buffer, size, &pos, "Priority: %d\n", static_cast<int>(priority_));
  Appendf(buffer, size, &pos, "Active(XL/G/T/MD/SD/FF) %d/%d/%d/%d/%d/%d\n", records_[0].enabled, records_[1].enabled,
          records_[2].enabled, records_[3].enabled, records_[4].enabled, records_[5].enabled);
  Appendf(buffer, size, &pos, "ODR Index(XL/G/T) %d/%d/%d\nConfig Index(XL) %d\nDownsample Count(T) %d\n",
          records_[kAccel].odr_index, records_[kGyro].odr_index, records_[kTemp].odr_index, accel_request_index_,
          records_[kTemp].downsample_mask);
  Appendf(buffer, size, &pos, "FIFO watermark %d\nI3C mrl %d\n", watermark_, i3c_mrl_);
  Appendf(buffer, size, &pos, "Self-cal gain (XL/G) %d %d %d / %d %d %d\n", accel_gains_[0], accel_gains_[1],
          accel_gains_[2], gyro_gains_[0], gyro_gains_[1], gyro_gains_[2]);
}

// ---- FIFO ----

OrvErr Icm45631Device::InitFifo() {
  fifo_time_base_ns_ = 0;
  watermark_ = kInitialWatermark;
  previous_flush_mode_ = kFlushReconfig;
  OrvErr err = ResetFifoShadowRegisters();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to Reset FIFO Shadow Registers.");
    return err;
  }
  OrvI2cUtilHandle* handle = bus().i2c();
  i3c_mrl_ = static_cast<uint16_t>(handle != nullptr ? handle->max_read_len() : OrvI2cUtilHandle::kDefaultMaxReadLen);
  // Its failures are logged; the FIFO is configured afresh when it is wanted.
  (void)DisableFifo();
  OrvFree(fifo_buffer_);
  fifo_buffer_ = static_cast<uint8_t*>(OrvAlloc(GetOrvHeap(this), kFifoPackets * kPacketSize));
  return fifo_buffer_ != nullptr ? kOrvErrNone : kErrFailed;
}

OrvErr Icm45631Device::EnableFifo() {
  if (fifo_enabled_) {
    ORV_CHIP_LOGV("FIFO already enabled, skipping.");
    return kOrvErrNone;
  }
  OrvErr err = Logged(FifoConfig4(1), "%sUnable to enable Timestamp information in FIFO");
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig0(2, 7), "%sUnable to configure FIFO to streaming mode.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  fifo_enabled_ = true;
  PublishActivityRate();
  return kOrvErrNone;
}

OrvErr Icm45631Device::DisableFifo() {
  fifo_time_base_ns_ = 0;
  last_packet_stamp_ = 0;
  previous_flush_mode_ = kFlushReconfig;
  if (!fifo_enabled_) {
    ORV_CHIP_LOGV("FIFO already disabled, skipping");
    return kOrvErrNone;
  }
  OrvErr err = Logged(FifoConfig2(1, 1), "%sFailed to update configure FIFO CONFIG2.");
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig3(0, 0, 0, 0), "%sFailed to update configure FIFO CONFIG3.");
  }
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig4(0), "%sFailed to update configure FIFO CONFIG4.");
  }
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig1(watermark_), "%sFailed to set watermark.");
  }
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig0(0, 7), "%sFailed to configure FIFO CONFIG0.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  fifo_enabled_ = false;
  PublishActivityRate();
  return kOrvErrNone;
}

void Icm45631Device::DeinitFifo() {
  // Its failures are logged; the buffer goes whatever the chip did.
  (void)DisableFifo();
  OrvFree(fifo_buffer_);
  fifo_buffer_ = nullptr;
}

OrvErr Icm45631Device::RecoverFifo() {
  OrvErr err = FifoConfig2(1, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to execute SW FIFO flush, err: %d", static_cast<int>(err));
    return err;
  }
  err = FifoConfig1(kInitialWatermark);
  watermark_time_ns_ = TablePeriodNs() * kInitialWatermark;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to update Watermark.");
    ORV_CHIP_LOGE("Failed to update watermark, err: %d", static_cast<int>(err));
    return err;
  }
  fifo_time_base_ns_ = 0;
  last_packet_stamp_ = 0;
  previous_flush_mode_ = kFlushRecovered;
  UpdateExpectedInterruptRate();
  return kOrvErrNone;
}

OrvErr Icm45631Device::FifoConfig0(uint8_t mode, uint8_t depth) {
  return WriteKept(kNotActiveIntr, kRegFifoConfig0, static_cast<uint8_t>((depth & 0x3F) | (mode << 6)),
                   &regs_.fifo_config[0], "%sFailed to write to FIFO_CONFIG0 register.");
}

OrvErr Icm45631Device::FifoConfig1(uint16_t watermark) {
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const auto low = static_cast<uint8_t>(watermark & 0xFF);
  const auto high = static_cast<uint8_t>(watermark >> 8);
  if (low == regs_.fifo_config[1] && high == regs_.fifo_config[2]) {
    ORV_CHIP_LOGV("Unchanged watermark register value. Skipping");
    return kOrvErrNone;
  }
  OrvErr err = Logged(Write(kRegFifoConfig1_0, low), "%sFailed to write to FIFO_CONFIG1_0.");
  if (err == kOrvErrNone) {
    err = Logged(Write(kRegFifoConfig1_1, high), "%sFailed to write to FIFO_CONFIG1_1.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  regs_.fifo_config[1] = low;
  regs_.fifo_config[2] = high;
  return kOrvErrNone;
}

OrvErr Icm45631Device::FifoConfig2(uint8_t flush, uint8_t bit3) {
  const auto value = static_cast<uint8_t>((regs_.fifo_config[3] & 0x77) | (flush << 7) | ((bit3 & 1) << 3));
  return WriteKept(kNotActiveIntr, kRegFifoConfig2, value, &regs_.fifo_config[3],
                   "%sFailed to write to FIFO_CONFIG2 register.");
}

OrvErr Icm45631Device::FifoConfig3(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const auto value = static_cast<uint8_t>((regs_.fifo_config[4] & 0xF0) | ((a & 1) << 3) | ((b & 1) << 2) |
                                          ((c & 1) << 1) | (d & 1));
  if (value == regs_.fifo_config[4]) {
    ORV_CHIP_LOGV("Skipping Writing to FIFO_CONFIG3 Register.");
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegFifoConfig3, value, &regs_.fifo_config[4],
                   "%sFailed to write to FIFO_CONFIG3 register.");
}

OrvErr Icm45631Device::FifoConfig4(uint8_t timestamps) {
  const auto value = static_cast<uint8_t>((regs_.fifo_config[5] & 0xFD) | ((timestamps & 1) << 1));
  return WriteKept(kNotActiveIntr, kRegFifoConfig4, value, &regs_.fifo_config[5],
                   "%sFailed to write to FIFO_CONFIG4 register.");
}

OrvErr Icm45631Device::ResetFifoShadowRegisters() {
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  OrvErr err = Read(kRegFifoConfig0, regs_.fifo_config, sizeof(regs_.fifo_config));
  if (err != kOrvErrNone) {
    return err;
  }
  for (size_t i = 0; i < sizeof(regs_.fifo_config); i++) {
    ORV_CHIP_LOGV("Address : %d, Value : %d", static_cast<int>(kRegFifoConfig0 + i), regs_.fifo_config[i]);
  }
  return kOrvErrNone;
}

void Icm45631Device::SetWatermark() {
  const uint64_t latency = GetMinLatencyNs();
  const uint64_t n = chip_rate_index_ == 0 ? 1 : latency / TablePeriodNs();
  // Bounded before it is narrowed, and never 0.
  watermark_ = static_cast<uint16_t>(std::clamp<uint64_t>(n, 1, kMaxWatermark));
  ORV_CHIP_LOGV("Watermark value :%d", watermark_);
}

OrvErr Icm45631Device::UpdateWatermark(uint16_t watermark) {
  OrvErr err = FifoConfig1(watermark);
  watermark_time_ns_ = TablePeriodNs() * watermark;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to update Watermark.");
    return err;
  }
  UpdateExpectedInterruptRate();
  return kOrvErrNone;
}

void Icm45631Device::UpdateExpectedInterruptRate() {
  expected_interrupt_rate_ =
      watermark_ == 0 ? 0 : static_cast<uint16_t>((chip_rate_hz_ + watermark_ - 1) / watermark_);
  PublishActivityRate();
}

OrvErr Icm45631Device::UpdateFifoPacketCount() {
  fifo_packet_count_ = 0;
  Connection c(this, nullptr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  uint8_t count[2] = {};
  OrvErr err = Read(kRegFifoCount, count, sizeof(count));
  if (err != kOrvErrNone) {
    return err;
  }
  const auto packets = static_cast<uint16_t>(count[0] | count[1] << 8);
  if (packets >= kMaxFifoCount) {
    return kOrvErrOutOfRange;
  }
  fifo_packet_count_ = packets;
  return kOrvErrNone;
}

OrvErr Icm45631Device::ReadFifoSamples() {
  Connection c(this, nullptr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const size_t count = fifo_packet_count_;
  // Whole packets per read, and at least one: a plain I2C handle's read length (8) holds none.
  const size_t per_read = std::max<size_t>(1, i3c_mrl_ / kPacketSize);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(per_read, count - done);
    OrvErr err = Read(kRegFifoData, fifo_buffer_ + done * kPacketSize, n * kPacketSize);
    if (err != kOrvErrNone) {
      return err;
    }
    done += n;
  }
  return fifo_buffer_[(count - 1) * kPacketSize] == 0x7F ? kOrvErrInvalidData : kOrvErrNone;
}

uint16_t Icm45631Device::PacketStamp(size_t i) const {
  return static_cast<uint16_t>(Word(fifo_buffer_ + i * kPacketSize + 15));
}

void Icm45631Device::DecodePacket(size_t i, bool gyro, uint64_t time_ns, Icm45631Sample* out) const {
  const uint8_t* p = fifo_buffer_ + i * kPacketSize;
  float v[3];
  for (size_t axis = 0; axis < 3; axis++) {
    const uint8_t nibbles = p[17 + axis];
    v[axis] = static_cast<float>(gyro ? Reading20(p + 7 + 2 * axis, nibbles) : Reading20(p + 1 + 2 * axis, nibbles >> 4));
  }
  *out = {time_ns, v[0], v[1], v[2]};
}

void Icm45631Device::DeliverPacket(size_t i, uint64_t time_ns, bool* stationary) {
  if (records_[kAccel].enabled || records_[kStationaryDetect].enabled) {
    Icm45631Sample accel;
    DecodePacket(i, false, time_ns, &accel);
    const bool valid = accel.x != kInvalidReading && accel.y != kInvalidReading && accel.z != kInvalidReading;
    if (records_[kStationaryDetect].enabled && valid) {
      *stationary = DetectStationary(accel) && *stationary;
    }
    if (records_[kAccel].enabled && sensor(kAccel) != nullptr) {
      // Refusals are counted by the gate.
      (void)ProcessSample(sensor(kAccel), &accel);
    }
  }
  if (records_[kGyro].enabled && sensor(kGyro) != nullptr) {
    Icm45631Sample gyro;
    DecodePacket(i, true, time_ns, &gyro);
    (void)ProcessSample(sensor(kGyro), &gyro);
  }
  SamplingRecord& temp = records_[kTemp];
  if (temp.enabled && sensor(kTemp) != nullptr) {
    if (temp.skipped == temp.downsample_mask) {
      Icm45631Sample sample{time_ns, static_cast<float>(Word(fifo_buffer_ + i * kPacketSize + 13)), 0.0f, 0.0f};
      (void)ProcessSample(sensor(kTemp), &sample);
      temp.skipped = 0;
    } else {
      temp.skipped++;
    }
  }
}

uint64_t Icm45631Device::ChipIntervalNs(uint16_t stamp) {
  uint64_t interval;
  if (last_packet_stamp_ == 0) {
    interval = TablePeriodNs();
  } else {
    uint64_t us = stamp >= last_packet_stamp_ ? stamp - last_packet_stamp_ : kStampWrap - last_packet_stamp_ + stamp;
    // At periods beyond one turn of the stamp, every interval holds a whole turn more.
    if (sample_period_estimate_ns_ >= kStampWrap * kUsNs) {
      us += kStampWrap;
    }
    interval = us * kUsNs;
  }
  last_packet_stamp_ = stamp;
  return interval;
}

void Icm45631Device::UpdateBatchFlush(bool start, uint64_t time_ns) {
  const uint64_t time = time_ns != 0 ? time_ns : OrvGetCurrentTimeNs();
  for (ImuSensorType slot : {kAccel, kGyro, kTemp}) {
    Icm45631Sensor* s = sensor(slot);
    if (!records_[slot].enabled || s == nullptr) {
      continue;
    }
    if (start) {
      s->StartBatch();
      continue;
    }
    if (s->sample_fifo() != nullptr) {
      s->sample_fifo()->set_last_hw_drain_ns(time);
    }
    s->EndBatch();
  }
}

OrvErr Icm45631Device::FlushFifo(uint64_t time_ns, FifoFlushMode mode) {
  // A FIFO that is off (no interrupt line to drain it) holds nothing.
  if (!fifo_enabled_ || fifo_buffer_ == nullptr) {
    return kOrvErrNone;
  }
  OrvErr err = UpdateFifoPacketCount();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fifo packet count read failed with err: %d", static_cast<int>(err));
    RecordEvent(kFifoCountReadErr);
    return err;
  }
  const uint64_t n = fifo_packet_count_;
  if (n == 0) {
    ORV_CHIP_LOGV("FIFO Empty. Exiting !!!");
    if (mode <= kFlushClient) {
      RecordEvent(kFifoEmptyErr);
    }
    previous_flush_mode_ = mode == kFlushWatermark ? kFlushMismatch : mode;
    return kOrvErrNone;
  }
  // The newest edge of the line: a later interrupt than this drain's makes its times not match.
  const uint64_t noted = intr().attached() ? OrvInterruptTimeNs(intr().latest_edge()) : last_interrupt_ns_;
  err = ReadFifoSamples();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("FIFO flush failed with err: %d", static_cast<int>(err));
    RecordEvent(kFifoFlushErr);
    return err;
  }
  const uint64_t w = programmed_watermark();
  current_time_scale_ = gyro_data_seen_ ? gyro_time_scale_ : accel_time_scale_;
  if (mode == kFlushWatermark && (n != w || noted != time_ns)) {
    mode = kFlushMismatch;
  }
  const bool estimate = mode == kFlushWatermark && previous_flush_mode_ == kFlushWatermark;
  uint64_t end = time_ns;
  const auto back = [](uint64_t from, uint64_t by) { return from > by ? from - by : 1; };
  if (fifo_time_base_ns_ == 0) {
    const auto p = static_cast<uint64_t>(current_time_scale_ * static_cast<float>(TablePeriodNs()));
    sample_period_estimate_ns_ = p;
    if (mode == kFlushClient || mode == kFlushReconfig) {
      fifo_time_base_ns_ = back(end, n * p + p / 2);
    } else {
      fifo_time_base_ns_ = back(end, p * w);
      if (mode == kFlushMismatch) {
        end = OrvGetCurrentTimeNs();
      }
    }
  } else if (mode == kFlushMismatch) {
    end = OrvGetCurrentTimeNs();
  }
  sample_period_estimate_ns_ = end > fifo_time_base_ns_ ? (end - fifo_time_base_ns_) / n : 0;

  UpdateBatchFlush(true, end);
  bool stationary = true;
  uint64_t chip_sum = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t interval = ChipIntervalNs(PacketStamp(i));
    uint64_t step;
    if (estimate) {
      chip_sum += interval;
      step = sample_period_estimate_ns_;
    } else {
      step = static_cast<uint64_t>(current_time_scale_ * static_cast<float>(interval));
      sample_period_estimate_ns_ = step;
    }
    uint64_t t = fifo_time_base_ns_ + step;
    if (i == n - 1 && (mode == kFlushWatermark || t >= end)) {
      t = end;
    }
    fifo_time_base_ns_ = t;
    DeliverPacket(i, t, &stationary);
  }
  previous_flush_mode_ = mode;
  UpdateBatchFlush(false, fifo_time_base_ns_);

  if (stationary && fifo_time_base_ns_ >= last_motion_ns_ + stationary_timeout_ns_) {
    OnStationaryDetect(fifo_time_base_ns_);
  }

  if (mode == kFlushClient) {
    // A watermark interrupt still pending comes about when it would have.
    const uint64_t in_10ms = sample_period_estimate_ns_ != 0 ? 10 * kMsNs / sample_period_estimate_ns_ : 0;
    const uint16_t program = n < w && w - n > in_10ms ? static_cast<uint16_t>(w - n) : watermark_;
    (void)UpdateWatermark(program);
  } else if (watermark_ != w) {
    (void)UpdateWatermark(watermark_);
  }

  if (estimate && chip_sum != 0) {
    const float ratio = static_cast<float>(sample_period_estimate_ns_ * n) / static_cast<float>(chip_sum);
    if (ratio >= 0.98f && ratio <= 1.02f) {
      float& scale = gyro_data_seen_ ? gyro_time_scale_ : accel_time_scale_;
      scale = 0.3f * ratio + 0.7f * scale;
    }
  }
  return kOrvErrNone;
}

// ---- Engine ----

OrvErr Icm45631Device::SetupEdmpApex() {
  // A failed open goes on: the device's own hold keeps the bus open.
  Connection c(this, nullptr);
  OrvErr err = Logged(Write(kRegEdmpOdr, 1), "%sFailed to set eDMP APEX ODR, err: %d");
  const uint8_t off[2] = {0x00, 0x00};
  if (err == kOrvErrNone) {
    err = Logged(Write(kRegEdmpCtrl0, off, sizeof(off)), "%sFailed to disable eDMP before APEX init, err: %d");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The engine's features are off now: the next configuration switches free fall on again.
  free_fall_configured_ = false;
  err = Logged(InitEdmp(), "%sFailed to configure the eDMP IRQ and SP, err: %d");
  if (err == kOrvErrNone) {
    err = Logged(Write(kRegEdmpBufMgmt, 8), "%sFailed to configure APEX buffer management, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = Logged(ConfigEdmpSram(), "%sFailed to configure eDMP SRAM, err: %d");
  }
  if (err == kOrvErrNone) {
    err = Logged(InitEdmpApex(), "%sFailed to execute APEX init procedure, err: %d");
  }
  return err;
}

OrvErr Icm45631Device::InitEdmp() {
  Connection c(this, nullptr);
  const uint8_t irq[6] = {0x00, 0x40, 0x04, 0x40, 0x08, 0x40};
  OrvErr err =
      Logged(IregWriteBlock(kIregEdmpIrqAddr, irq, sizeof(irq)), "%sFailed to program IRQ start address, err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregEdmpSp, 5), "%sFailed to write the SP address of eDMP, err: %d.")
                            : err;
}

OrvErr Icm45631Device::ConfigEdmpSram() {
  OrvErr err = Logged(IregWrite(kIregSramEnable, 3), "%sFailed to enable SRAM, err: %d.");
  return err == kOrvErrNone ? ClearSram() : err;
}

OrvErr Icm45631Device::ClearSram() {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // Its failure is logged; the clear goes on from the next location.
  (void)IregWrite(0x0000, 0);
  OrvErr err = kOrvErrNone;
  for (size_t location = 1; location < kEdmpMemSize; location++) {
    err = Write(kRegIregData, 0);
    OrvSleepNs(kIregPauseNs);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear SRAM location %d, err: %d", static_cast<int>(location), static_cast<int>(err));
      break;
    }
  }
  return err;
}

OrvErr Icm45631Device::DisableSram() {
  OrvErr err = Logged(ClearSram(), "%sFailed to clear SRAM data. err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregSramEnable, 0), "%sFailed to disable SRAM, err: %d.") : err;
}

OrvErr Icm45631Device::InitEdmpApex() {
  Connection c(this, nullptr);
  OrvErr err = WriteKept(nullptr, kRegEdmpCtrl1, static_cast<uint8_t>(regs_.edmp_ctrl[1] | 0x02), &regs_.edmp_ctrl[1],
                         "%sFailed to write eDMP INIT, err: %d");
  if (err == kOrvErrNone) {
    err = Logged(EnableOnDemandEdmp(true), "%sFailed to enable on-demand EDMP execution, err: %d");
  }
  if (err == kOrvErrNone) {
    err = WaitEdmpIdle();
  }
  if (err == kOrvErrNone) {
    err = Logged(EnableOnDemandEdmp(false), "%sFailed to disable on-demaned EDMP execution, err: %d");
  }
  if (err == kOrvErrNone) {
    err = Logged(IregWriteCopy(kIregEdmpRouting, static_cast<uint8_t>(regs_.edmp_routing & 0xFE), &regs_.edmp_routing),
                 "%sFailed to enable accel DRDY interrupt for eDMP, err: %d");
  }
  if (err == kOrvErrNone) {
    err = Logged(SetupAllEdmpApexInterrupt(false), "%sFailed to disable all eDMP APEX interrupts, err: %d");
  }
  return err;
}

OrvErr Icm45631Device::WaitEdmpIdle() {
  for (uint32_t i = 0; i < kIdleReads; i++) {
    uint8_t misc = 0;
    OrvErr err = IregRead(kIregMisc, &misc);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read from IPREG_MISC, err: %d", static_cast<int>(err));
      ORV_CHIP_LOGE("Wait for eDMP idle failed, err: %d", static_cast<int>(err));
      return err;
    }
    if ((misc & 0x02) != 0) {
      return kOrvErrNone;
    }
    OrvSleepNs(200 * kUsNs);
  }
  ORV_CHIP_LOGE("Wait for eDMP idle failed, err: %d", static_cast<int>(kOrvErrTimeout));
  return kOrvErrTimeout;
}

OrvErr Icm45631Device::EnableOnDemandEdmp(bool on) {
  Connection c(this, nullptr);
  OrvErr err =
      Logged(IregWriteCopy(kIregEdmpRouting, static_cast<uint8_t>((regs_.edmp_routing & ~0x20) | (on ? 0 : 0x20)),
                           &regs_.edmp_routing),
             "%sFailed to configure on-demand interrupt for eDMP, err : %d");
  if (err == kOrvErrNone) {
    err = WriteKept(nullptr, kRegEdmpCtrl1, static_cast<uint8_t>((on ? 0x42 : 0) | (regs_.edmp_ctrl[1] & 0xBD)),
                    &regs_.edmp_ctrl[1], "%sFailed to configure eDMP for APEX initialization, err: %d.");
  }
  if (err == kOrvErrNone && on) {
    err = Logged(Write(kRegTestCtrl, 0x20), "%sFailed to trigger on demand eDMP execution, err: %d");
  }
  return err;
}

OrvErr Icm45631Device::SetupAllEdmpApexInterrupt(bool enable) {
  Connection c(this, nullptr);
  const uint8_t masks[2] = {static_cast<uint8_t>(enable ? 0x00 : 0xFF),
                            static_cast<uint8_t>((regs_.edmp_mask[1] & 0xF0) | (enable ? 0 : 0x0F))};
  OrvErr err = Write(kRegEdmpMask0, masks, sizeof(masks));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure APEX interrupts, err: %d", static_cast<int>(err));
    return err;
  }
  std::memcpy(regs_.edmp_mask, masks, sizeof(masks));
  return kOrvErrNone;
}

OrvErr Icm45631Device::SetupEdmpTest(ImuSensorType slot) {
  if (slot > kGyro) {
    ORV_CHIP_LOGE("Sensor type not supported, err: %d.", static_cast<int>(kOrvErrUnsupported));
    return kOrvErrUnsupported;
  }
  OrvErr err = Logged(DisableSensorInterrupt(), "%sFailed to disable sensor interrupt, err: %d.");
  if (err == kOrvErrNone) {
    err = Logged(ResetDevice(), "%sFailed to reset device, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = InitEdmp();
  }
  if (err == kOrvErrNone) {
    err = Logged(IregWrite(kIregSramEnable, 3), "%sFailed to enable SRAM, err: %d.");
  }
  return err == kOrvErrNone ? ClearSram() : err;
}

OrvErr Icm45631Device::ConfigureSelfTest(ImuSensorType slot) {
  const auto p1 = static_cast<uint8_t>((slot == kGyro ? 0x04 : 0x01) | (slot == kAccel ? 0x02 : 0) |
                                       ((test_param1_ & 1) << 7) | 0x01);
  auto p2 = static_cast<uint8_t>((slot == kAccel ? (test_param2_ & 7) << 2 : 0) +
                                 (slot == kGyro ? (test_param2_ << 5) & 0xFF : 0));
  p2 = static_cast<uint8_t>((p2 & ~0x03) | ((test_param1_ >> 1) & 3));
  return WriteStcConfig(p1, p2);
}

OrvErr Icm45631Device::WriteStcConfig(uint8_t params1, uint8_t params2) {
  OrvErr err =
      Logged(IregWrite(kIregStcConfigParams1, params1), "%sFailed to write to STC_CONFIGPARAMS_1 register, err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregStcConfigParams2, params2),
                                     "%sFailed to write to STC_CONFIGPARAMS_2 register, err: %d.")
                            : err;
}

OrvErr Icm45631Device::ConfigureSelfCalib(ImuSensorType slot) {
  const auto p1 = static_cast<uint8_t>((slot == kGyro ? 0x50 : 0x40) | (slot == kAccel ? 0x09 : 0x01) |
                                       ((test_param1_ & 1) << 7) |
                                       (slot == kGyro ? (gyro_self_cal_method_ & 1) << 5 : 0x20));
  OrvErr err = WriteStcConfig(p1, static_cast<uint8_t>((test_param1_ >> 1) & 3));
  return err == kOrvErrNone ? Logged(ConfigureSsom(), "%sFailed to configure SSOM for self-calibration, err: %d") : err;
}

OrvErr Icm45631Device::ConfigureSsom() {
  const struct {
    uint16_t addr;
    uint32_t value;
  } params[] = {{kIregSelfCalParam0, 0}, {kIregSelfCalParam1, 1344}, {kIregSelfCalParam2, 52000}};
  for (const auto& p : params) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(p.value), static_cast<uint8_t>(p.value >> 8),
                              static_cast<uint8_t>(p.value >> 16), static_cast<uint8_t>(p.value >> 24)};
    OrvErr err = IregWriteBlock(p.addr, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr Icm45631Device::ExecuteEdmpTestOp(uint8_t test, bool start) {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const uint8_t m = test == 0 ? kEngineSelfTestDone : kEngineSelfCalDone;
  OrvErr err = Logged(Write(kRegTestCtrl, start ? 1 : 0), "%sFailed to configure test operation, err: %d.");
  if (err == kOrvErrNone) {
    const auto mask = static_cast<uint8_t>((regs_.edmp_mask[1] & ~m) | (start ? 0 : m));
    err = Write(kRegEdmpMask1, mask);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to configure interrupt for test: %d, err: %d.", test, static_cast<int>(err));
      return err;
    }
    regs_.edmp_mask[1] = mask;
  }
  if (err == kOrvErrNone) {
    err = Logged(
        IregWriteCopy(kIregEdmpTestRouting, static_cast<uint8_t>((regs_.edmp_test_routing & 0xDF) | (start ? 0 : 0x20)),
                      &regs_.edmp_test_routing),
        "%sFailed to configure on demand eDMP test interrupt, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = WriteKept(nullptr, kRegEdmpCtrl1, static_cast<uint8_t>((regs_.edmp_ctrl[1] & 0xBF) | (start ? 0x40 : 0)),
                    &regs_.edmp_ctrl[1], "%sFailed to configure eDMP, err: %d.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  return start ? Logged(Write(kRegTestCtrl, 0x21), "%sFailed to execute on demand eDMP test, err: %d.") : DisableSram();
}

bool Icm45631Device::GetSelfTestResult(bool accel, bool gyro) {
  uint8_t result = 0;
  OrvErr err = IregRead(kIregResults, &result);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read self test results, err: %d.", static_cast<int>(err));
    return false;
  }
  if (accel) {
    return (result & 0x07) == 0;
  }
  return gyro && (result & 0x38) == 0;
}

OrvErr Icm45631Device::RunSelfTest(ImuSensorType slot) {
  OrvErr result = SetupEdmpTest(slot);
  if (result == kOrvErrNone) {
    result = ConfigureSelfTest(slot);
  }
  if (result == kOrvErrNone) {
    result = ExecuteEdmpTestOp(0, true);
  }
  if (result == kOrvErrNone) {
    result = kErrFailed;
    for (uint32_t poll = 0; poll < kSelfTestPolls; poll++) {
      if (poll != 0) {
        OrvSleepNs(50 * kMsNs);
      }
      uint8_t status = 0;
      OrvErr err;
      {
        Connection c(this, nullptr);
        err = Read(kRegEdmpStatus1, &status, 1);
      }
      if (err == kOrvErrNone && (status & kEngineSelfTestDone) != 0) {
        result = GetSelfTestResult(slot == kAccel, slot == kGyro) ? kOrvErrNone : kErrFailed;
        break;
      }
    }
    // Its failures are logged; the state is restored below whatever it did.
    (void)ExecuteEdmpTestOp(0, false);
    OrvSleepNs(kMsNs);
  }
  RestoreSensorState();
  return result;
}

void Icm45631Device::RestoreSensorState() {
  // Each step logs its failure; every step is tried.
  (void)WriteUserGainRegisters();
  (void)SetupEdmpApex();
  (void)EnableSensorInterrupt();
  (void)UpdateWatermark(kInitialWatermark);
  (void)UpdateConfiguration();
}

OrvErr Icm45631Device::RunSelfCalib() {
  ORV_CHIP_LOGD("Self-calibration called for sensor %d, method %d", self_cal_slot_,
                self_cal_slot_ == kGyro ? gyro_self_cal_method_ : 1);
  const auto slot = static_cast<ImuSensorType>(self_cal_slot_);
  OrvErr err = SetupEdmpTest(slot);
  if (err == kOrvErrNone) {
    err = EnableApexInterrupt();
  }
  if (err == kOrvErrNone) {
    err = ConfigureSelfCalib(slot);
  }
  if (err == kOrvErrNone) {
    err = ExecuteEdmpTestOp(1, true);
  }
  if (err == kOrvErrNone) {
    self_cal_running_ = true;
  }
  return err;
}

bool Icm45631Device::CompleteSelfCalibration() {
  HighPowerMemory memory(this);
  const auto slot = static_cast<ImuSensorType>(self_cal_slot_);
  uint8_t results[2] = {};
  bool passed = false;
  OrvErr err = IregReadBlock(kIregResults, results, sizeof(results));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read self calibration results, err: %d.", static_cast<int>(err));
  } else {
    passed = (results[1] & (slot == kAccel ? 0x03 : 0x0C)) == 0;
  }
  if (passed) {
    err = slot == kAccel ? CalcAccelSelfCalibParams() : CalcGyroSelfCalibParams();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Self-cal gain calculation failed, type: %d, err: %d.", slot, static_cast<int>(err));
      passed = false;
    }
  }
  ORV_CHIP_LOGD("Self-calibration of sensor type %d result %d", slot, passed ? 1 : 0);
  err = WriteSelfCalResults(slot, passed);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-cal gain params, err: %d.", static_cast<int>(err));
  }
  err = ResetDevice();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to reset device, err: %d", static_cast<int>(err));
    return false;
  }
  // Their failures are logged; the state is restored whatever they did.
  (void)ExecuteEdmpTestOp(1, false);
  OrvSleepNs(kMsNs);
  (void)DisableApexInterrupt();
  RestoreSensorState();
  self_cal_running_ = false;
  return true;
}

OrvErr Icm45631Device::CalcAccelSelfCalibParams() {
  const struct {
    uint16_t addr;
    const char* failure;
  } reads[] = {
      {kIregAccelScNoutX, "%sFailed to read STC_ACCEL_SC_NOUT_MEAS_X, err: %d."},
      {kIregAccelScNoutY, "%sFailed to read STC_ACCEL_SC_NOUT_MEAS_Y, err: %d."},
      {kIregAccelScNout1Z, "%sFailed to read STC_ACCEL_SC_NOUT1_MEAS_Z, err: %d."},
      {kIregAccelScNout2Z, "%sFailed to read STC_ACCEL_SC_NOUT2_MEAS_Z, err: %d."},
      {kIregAccelScCmosX, "%sFailed to read STC_ACCEL_SC_CMOS_MEAS_X, err: %d."},
  };
  int64_t m[5];
  for (size_t i = 0; i < 5; i++) {
    uint8_t bytes[4] = {};
    OrvErr err = IregReadBlock(reads[i].addr, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_LOGE(reads[i].failure, kOrvChipLogPrefix, static_cast<int>(err));
      return err;
    }
    m[i] = Word32(bytes);
  }
  uint8_t trims[6] = {};
  OrvErr err = IregReadBlock(kIregAccelScTrims, trims, sizeof(trims));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ACCEL_SC_NOUT trim values, err: %d", static_cast<int>(err));
    return err;
  }
  const int64_t a = 16 * static_cast<int64_t>(Word(trims));
  const int64_t b = 16 * static_cast<int64_t>(Word(trims + 2));
  const int64_t c = 16 * static_cast<int64_t>(Word(trims + 4));
  const auto z = static_cast<int32_t>((m[2] + m[3]) / 2);
  const auto q = m[4] != 0 ? static_cast<int32_t>(static_cast<int64_t>(z) * z / m[4]) : 0;
  constexpr int64_t kOne = int64_t{1} << 27;
  accel_gains_[0] = Gain12(a * kOne, 36973 * a + 28532 * std::llabs(m[0]));
  accel_gains_[1] = Gain12(b * kOne, 33732 * b + 31770 * std::llabs(m[1]));
  accel_gains_[2] = Gain12(c * kOne, 48979 * c + 16528 * std::llabs(static_cast<int64_t>(q)));
  ORV_CHIP_LOGV("After self-calib accel user-gain: %d, %d, %d", accel_gains_[0], accel_gains_[1], accel_gains_[2]);
  return kOrvErrNone;
}

OrvErr Icm45631Device::CalcGyroSelfCalibParams() {
  uint8_t meas[12] = {};
  uint8_t str[6] = {};
  uint8_t cmos[6] = {};
  OrvErr err = IregReadBlock(kIregGyroScMeas, meas, sizeof(meas));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read gyro measurement during self-cal, err: %d.", static_cast<int>(err));
    return err;
  }
  err = IregReadBlock(kIregGyroStrFt, str, sizeof(str));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read GYRO_STR_FT values, err: %d.", static_cast<int>(err));
    return err;
  }
  err = IregReadBlock(kIregGyroCmosGainFt, cmos, sizeof(cmos));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read GYRO_CMOS_GAIN_FT values, err: %d.", static_cast<int>(err));
    return err;
  }
  // Each word's bytes 1-3, a signed 24-bit value, shifted up by 8.
  int64_t m[3];
  for (size_t axis = 0; axis < 3; axis++) {
    uint8_t word[4] = {0, meas[4 * axis + 1], meas[4 * axis + 2], meas[4 * axis + 3]};
    m[axis] = Word32(word);
  }
  constexpr int64_t kOne = int64_t{1} << 27;
  const auto term = [](int64_t measured, int64_t trim, int64_t factor) {
    return trim != 0 ? (measured - trim) * factor / trim : 0;
  };
  if (gyro_self_cal_method_ == 0) {
    const int64_t sx = Word(str);
    const int64_t sz = Word(str + 4);
    gyro_gains_[0] = Gain12(kOne, term(m[0] >> 11, sx, 17938) + 65538);
    gyro_gains_[2] = Gain12(kOne, term(m[2] >> 11, sz, 25123) + 65385);
  } else {
    const int64_t cy = Word(cmos + 2);
    gyro_gains_[1] = Gain12(kOne, term(m[1] >> 13, cy, 63592) + 65504);
  }
  ORV_CHIP_LOGV("After self-calib gyro user-gain: %d, %d, %d", gyro_gains_[0], gyro_gains_[1], gyro_gains_[2]);
  return kOrvErrNone;
}

OrvErr Icm45631Device::WriteSelfCalResults(ImuSensorType slot, bool passed) {
  Icm45631Sensor* s = sensor(slot);
  OrvRegistryNode* node = s != nullptr ? s->reg_node() : nullptr;
  if (node == nullptr) {
    return kOrvErrNotFound;
  }
  const uint16_t* gains = slot == kAccel ? accel_gains_ : gyro_gains_;
  OrvString result;
  OrvString gain_text;
  OrvErr err = result.appendf("%d", passed ? 0 : -1);
  if (err == kOrvErrNone) {
    err = gain_text.appendf("%d %d %d", gains[0], gains[1], gains[2]);
  }
  if (err == kOrvErrNone) {
    err = node->SetProp("self_calib_gain", gain_text.c_str(), true);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-calib gain values, err: %d.", static_cast<int>(err));
    return err;
  }
  // Heard by the device's own listener again: a value below 1 starts nothing.
  err = node->SetProp("self_calib", result.c_str(), true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-calib results, err: %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Icm45631Device::WriteUserGainParameters(ImuSensorType slot) {
  if (!detected_) {
    ORV_CHIP_LOGE("Device not initialized, exiting without error.");
    return kOrvErrNone;
  }
  if (slot > kGyro) {
    return kOrvErrUnsupported;
  }
  const uint16_t* gains = slot == kAccel ? accel_gains_ : gyro_gains_;
  const uint16_t* addrs = slot == kAccel ? kIregAccelGain : kIregGyroGain;
  for (int axis = 0; axis < 3; axis++) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(gains[axis] & 0xFF), static_cast<uint8_t>((gains[axis] >> 8) & 0x0F)};
    OrvErr err = IregWriteBlock(addrs[axis], bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      if (slot == kAccel) {
        ORV_CHIP_LOGE("Failed to write accel axis: %d user-gain param, err: %d", axis, static_cast<int>(err));
      } else {
        ORV_CHIP_LOGE("Failed to write gyro axis: %d user-gain param, err: %d", axis, static_cast<int>(err));
      }
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr Icm45631Device::WriteUserGainRegisters() {
  OrvErr accel = kOrvErrNone;
  if (accel_gains_valid_) {
    accel = WriteUserGainParameters(kAccel);
    if (accel != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write to user-gain params for accel, err: %d.", static_cast<int>(accel));
    }
  }
  if (!gyro_gains_valid_) {
    return accel;
  }
  OrvErr gyro = WriteUserGainParameters(kGyro);
  if (gyro != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write to user-gain params for gyro, err: %d.", static_cast<int>(gyro));
  }
  return gyro;
}

// ---- Factory calibration and listeners ----

OrvErr Icm45631Device::GetFacCalRegPath() {
  OrvErr err = fac_cal_path_.assign(OrvSensor::kFacCalPathPrefix);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to assign fac_cal_node_path. (%d)", static_cast<int>(err));
    return err;
  }
  OrvString path;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  err = registry != nullptr ? registry->GetNodePath(node(), &path) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get device registry node path. (%d)", static_cast<int>(err));
    return err;
  }
  err = fac_cal_path_.appendf("%s", path.c_str());
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to append fac_cal_node_path. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr Icm45631Device::UpdateFacCalRegNode() {
  if (fac_cal_node_) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(fac_cal_path_.c_str(), &fac_cal_node_) : kOrvErrNotAvailable;
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGV("Node found %s.", fac_cal_path_.c_str());
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGE("Device %s fac_cal registry node not found.", node()->name());
  }
  return err;
}

OrvErr Icm45631Device::SetAvgOdr(const OrvRegistryNode* node, const char* sensor) {
  if (node == nullptr) {
    ORV_CHIP_LOGE("Invalid reg node.");
    return kOrvErrInvalidData;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  OrvErr err = node->FindChild(sensor, &child);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get reg node for %s. (%d)", sensor, static_cast<int>(err));
    return err;
  }
  float rate = 0;
  err = child->GetPropValue("avg_odr_25", &rate);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get prop. (%d)", static_cast<int>(err));
    return err;
  }
  if (rate < 24.5f || rate > 25.5f) {
    ORV_CHIP_LOGE("%s avg_odr_25 (%f) is out of tolerance.", sensor, static_cast<double>(rate));
    return kOrvErrNone;
  }
  if (std::strcmp(sensor, "accel") == 0) {
    accel_avg_rate_ = rate;
    accel_avg_rate_valid_ = true;
  } else if (std::strcmp(sensor, "gyro") == 0) {
    gyro_avg_rate_ = rate;
    gyro_avg_rate_valid_ = true;
  } else {
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

void Icm45631Device::InitRegistryFacCal(ImuSensorType slot) {
  const char* name = kNodeNames[slot];
  const bool accel = slot == kAccel;
  bool& rate_valid = accel ? accel_avg_rate_valid_ : gyro_avg_rate_valid_;
  rate_valid = false;
  // The factory's values, else the golden ones of the device node; the time scale follows the
  // rate in any case.
  [&] {
    if (fac_cal_node_) {
      OrvErr err = SetAvgOdr(fac_cal_node_.get(), name);
      if (err != kOrvErrNone && err != kOrvErrNotFound) {
        ORV_CHIP_LOGE("Failed to get %s avg_odr_25. (%d)", name, static_cast<int>(err));
        return;
      }
    }
    if (!fac_cal_node_ || !rate_valid) {
      ORV_CHIP_LOGW("Failed to get fac %s avg_odr_25, use golden.", name);
      OrvErr err = SetAvgOdr(node(), name);
      if (!rate_valid) {
        ORV_CHIP_LOGE("Failed to get golden %s avg_odr_25. (%d)", name, static_cast<int>(err));
        if (err != kOrvErrNone && err != kOrvErrNotFound) {
          return;
        }
      }
    }
    if (!fac_cal_node_) {
      return;
    }
    refcount::reffed_ptr<OrvRegistryNode> child;
    OrvErr err = fac_cal_node_->FindChild(name, &child);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Unable to get factory calibration for %s. (%d)", name, static_cast<int>(err));
      return;
    }
    int gains[3] = {};
    err = child->GetPropArray("self_cal_gain", 3, gains);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Unable to get %s self_cal_gain. (%d)", name, static_cast<int>(err));
      return;
    }
    uint16_t* out = accel ? accel_gains_ : gyro_gains_;
    for (int i = 0; i < 3; i++) {
      out[i] = static_cast<uint16_t>(gains[i] & 0xFFF);
    }
    err = WriteUserGainParameters(slot);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write user-gain params for %s, err: %d.", name, static_cast<int>(err));
      return;
    }
    (accel ? accel_gains_valid_ : gyro_gains_valid_) = true;
  }();
  float& scale = accel ? accel_time_scale_ : gyro_time_scale_;
  scale = rate_valid ? (accel ? accel_avg_rate_ : gyro_avg_rate_) / 25.0f : 1.0f;
}

OrvErr Icm45631Device::StartListeners() {
  OrvWorker* worker = context()->worker();
  OrvErr err = fac_cal_listener_.ListenPath(fac_cal_path_.c_str(), kListenMask, &OnFacCalNodeRegistryEvent, this, worker);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register listener on fac_cal registry path.");
    return kOrvErrNotAvailable;
  }
  err = node_listener_.Listen(node(), kListenMask, &OnRegistryEvent, this, worker);
  if (err != kOrvErrNone && err != kOrvErrNotAvailable) {
    ORV_CHIP_LOGE("Failed to get device registry node path. (%d)", static_cast<int>(err));
  }
  return err;
}

void Icm45631Device::OnFacCalNodeRegistryEvent(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<Icm45631Device*>(device);
  if (event->subtype() != OrvRegistryEvent::kNodeAdded && event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  const char* name = event->node()->name();
  for (ImuSensorType slot : {kAccel, kGyro}) {
    if (std::strcmp(name, kNodeNames[slot]) == 0 && self->UpdateFacCalRegNode() == kOrvErrNone) {
      self->InitRegistryFacCal(slot);
    }
  }
}

void Icm45631Device::OnRegistryEvent(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<Icm45631Device*>(device);
  if (std::strcmp(event->prop(), "self_calib") == 0) {
    self->OnRegistryEventSelfCalibration(event);
  } else if (std::strcmp(event->prop(), "fake_motion_detect") == 0 &&
             std::strcmp(event->node()->name(), kNodeNames[kMotionDetect]) == 0) {
    self->OnRegistryEventFakeMotionDetect(event);
  }
}

void Icm45631Device::OnRegistryEventSelfCalibration(OrvRegistryEvent* event) {
  int value = 0;
  if (event->node()->GetPropValue(event->prop(), &value) != kOrvErrNone || value < 1) {
    return;
  }
  // The calibration that runs keeps its sensor and method: its results are read by them.
  if (self_cal_running_) {
    return;
  }
  const char* name = event->node()->name();
  if (std::strcmp(name, kNodeNames[kAccel]) == 0) {
    self_cal_slot_ = kAccel;
    accel_gains_valid_ = false;
  } else if (std::strcmp(name, kNodeNames[kGyro]) == 0) {
    gyro_gains_valid_ = false;
    self_cal_slot_ = kGyro;
    gyro_self_cal_method_ = value != 1 ? 1 : 0;
  } else {
    return;
  }
  OrvErr err = RunSelfCalib();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to start self-calib for sensor %d, err: %d.", self_cal_slot_, static_cast<int>(err));
  }
}

void Icm45631Device::OnRegistryEventFakeMotionDetect(OrvRegistryEvent* event) {
  int values[2] = {};
  if (event->node()->GetPropArray("fake_motion_detect", 2, values) != kOrvErrNone) {
    StopFakeMotionDetectTimer();
    return;
  }
  // Its failure is logged.
  (void)StartFakeMotionDetectTimer(static_cast<uint32_t>(values[0]), values[1] != 0);
}

// ---- Sampling control ----

OrvErr Icm45631Device::ConfigSampling(ImuSensorType slot, uint64_t period_ns, uint64_t latency_ns) {
  const uint64_t t0 = OrvGetCurrentTimeNs();
  const uint8_t index = GetSupportedOdrIndex(slot, period_ns);
  SamplingRecord& r = records_[slot];
  const bool same = slot == kAccel ? index == accel_request_index_ && latency_ns == accel_request_latency_ns_
                                   : index == r.odr_index && latency_ns == r.latency_ns;
  OrvErr err = kOrvErrNone;
  if ((!r.enabled && index == 0) || same) {
    ORV_CHIP_LOGV("Sensor info unchanged.");
  } else {
    ORV_CHIP_LOGD("Sensor %d, period %lu ns, latency %lu ns.", slot,
                  static_cast<unsigned long>(kOdrMap[index].period_ns), static_cast<unsigned long>(latency_ns));
    if (fifo_enabled_) {
      // What the FIFO holds goes out at the old configuration; a failure is counted there.
      (void)FlushFifo(t0, kFlushReconfig);
    }
    uint8_t mapped = index;
    if (index != 0 && (slot == kMotionDetect || slot == kStationaryDetect)) {
      mapped = 4;
    } else if (index != 0 && slot == kFreeFall) {
      mapped = 6;
    }
    SetSensorSamplingInfo(slot, mapped, latency_ns);
    SetAccelSensorInfo();
    if (slot == kGyro || slot == kTemp) {
      SetSensorHwInfo(slot);
    }
    ORV_CHIP_LOGV("Update sensor configuration");
    err = UpdateConfiguration();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("ConfigSampling error: %d", static_cast<int>(err));
      RecordEvent(kConfigSamplingErr);
    } else {
      chip_rate_hz_ = kOdrHz[chip_rate_index_];
      SetWatermark();
      // Its failure is logged; the next drain programs the watermark again.
      (void)UpdateWatermark(fifo_time_base_ns_ != 0 ? watermark_ : kInitialWatermark);
      records_[kTemp].skipped = 0;
      SetDownsampleCount(kTemp);
    }
  }
  SetMaxEventValue(kMaxConfigTime, static_cast<uint32_t>(OrvGetCurrentTimeNs() - t0));
  PublishActivityRate();
  return err;
}

void Icm45631Device::SetSensorSamplingInfo(ImuSensorType slot, uint8_t index, uint64_t latency_ns) {
  SamplingRecord& r = records_[slot];
  r.enabled = index != 0;
  if (!r.enabled) {
    r.last_sample_ns = 0;
  }
  if (slot == kAccel) {
    accel_request_index_ = index;
    accel_request_latency_ns_ = latency_ns;
    return;
  }
  r.latency_ns = latency_ns;
  r.odr_index = index;
  r.period_ns = kOdrMap[index].period_ns;
}

void Icm45631Device::SetAccelSensorInfo() {
  SamplingRecord& accel = records_[kAccel];
  const uint8_t temp = records_[kTemp].odr_index;
  const uint8_t a = temp < records_[kGyro].odr_index ? accel_request_index_ : std::max(accel_request_index_, temp);
  accel.odr_index = std::max({a, records_[kMotionDetect].odr_index, records_[kStationaryDetect].odr_index,
                              records_[kFreeFall].odr_index});
  accel.period_ns = kOdrMap[accel.odr_index].period_ns;
  const bool capped = records_[kStationaryDetect].enabled && accel_request_latency_ns_ >= stationary_batching_latency_ns_;
  accel.latency_ns = capped ? stationary_batching_latency_ns_ : accel_request_latency_ns_;
  const uint64_t p = accel.enabled ? accel.period_ns : 0;
  if (sensor(kAccel) != nullptr) {
    sensor(kAccel)->SetHwPeriodNs(static_cast<int64_t>(p));
  }
  SetIntervals(&accel, p);
}

void Icm45631Device::SetSensorHwInfo(ImuSensorType slot) {
  SamplingRecord& r = records_[slot];
  const uint64_t p = r.enabled ? r.period_ns : 0;
  if (sensor(slot) != nullptr) {
    sensor(slot)->SetHwPeriodNs(static_cast<int64_t>(p));
  }
  SetIntervals(&r, p);
}

void Icm45631Device::SetIntervals(SamplingRecord* record, uint64_t period_ns) {
  record->skip_interval_ns = 2 * period_ns;
  record->upper_interval_ns = static_cast<uint64_t>(static_cast<double>(period_ns) * 1.1);
  record->lower_interval_ns = static_cast<uint64_t>(static_cast<double>(period_ns) * 0.9);
}

void Icm45631Device::SetDownsampleCount(ImuSensorType slot) {
  SamplingRecord& r = records_[slot];
  const int shift = chip_rate_index_ - r.odr_index;
  r.downsample_mask = r.enabled && shift > 0 ? static_cast<uint16_t>((1u << shift) - 1) : 0;
}

OrvErr Icm45631Device::UpdateConfiguration() {
  // Without an interrupt line nothing drains the FIFO: it stays off.
  const bool fifo_wanted = intr_attached_ && (records_[kAccel].enabled || records_[kGyro].enabled ||
                                              records_[kTemp].enabled || records_[kStationaryDetect].enabled);
  config_time_ns_ = OrvGetCurrentTimeNs();
  OrvErr err = SetAccelConfig(kFullScale, static_cast<uint8_t>(kOdrMap[records_[kAccel].odr_index].code));
  if (err == kOrvErrNone) {
    err = SetGyroConfig(kFullScale, static_cast<uint8_t>(kOdrMap[records_[kGyro].odr_index].code));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  chip_rate_index_ = std::max(records_[kGyro].odr_index, records_[kAccel].odr_index);
  const uint8_t accel_mode = records_[kAccel].odr_index == 0 ? 0 : records_[kAccel].enabled ? 3 : 2;
  const uint8_t gyro_mode = records_[kGyro].odr_index != 0 ? 3 : 0;
  err = SetPowerMode(accel_mode, gyro_mode);
  if (err != kOrvErrNone) {
    return err;
  }
  ORV_CHIP_LOGD("FIFO enabled: %d, ODR: %d, WM: %d, Intr: %d.", fifo_wanted, chip_rate_hz_, watermark_,
                expected_interrupt_rate_);
  // The steps below log their failures; the configuration stands without them.
  if (fifo_wanted) {
    (void)EnableFifo();
    (void)FifoConfig3(1, 1, 1, 1);
  } else {
    (void)DisableFifo();
  }
  if (records_[kMotionDetect].enabled) {
    (void)EnableWomInterrupt();
    (void)ConfigMotionDetect();
  } else {
    (void)DisableWomDetection();
    (void)DisableWomInterrupt();
  }
  if (records_[kFreeFall].enabled) {
    (void)EnableApexInterrupt();
    (void)SetupFreeFallDetect(true);
  } else {
    (void)SetupFreeFallDetect(false);
    StopApexInterruptDebounceTimer();
    (void)DisableApexInterrupt();
  }
  return kOrvErrNone;
}

OrvErr Icm45631Device::SetAccelConfig(uint8_t full_scale, uint8_t odr_code) {
  const auto value = static_cast<uint8_t>((odr_code & 0x0F) | ((full_scale & 7) << 4) | (regs_.accel_config0 & 0x80));
  if (value == regs_.accel_config0) {
    ORV_CHIP_LOGV("Accel configuration change skipped.");
    return kOrvErrNone;
  }
  accel_config_time_ns_ = config_time_ns_;
  return WriteKept(kNotActiveRegs, kRegAccelConfig0, value, &regs_.accel_config0,
                   "%sFailed to write accelerometer configuration.");
}

OrvErr Icm45631Device::SetGyroConfig(uint8_t full_scale, uint8_t odr_code) {
  const auto value = static_cast<uint8_t>((odr_code & 0x0F) | (full_scale << 4));
  if (value == regs_.gyro_config0) {
    ORV_CHIP_LOGV("Gyro configuration change skipped.");
    return kOrvErrNone;
  }
  gyro_config_time_ns_ = config_time_ns_;
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  OrvErr err = Write(kRegGyroConfig0, value);
  if (err != kOrvErrNone) {
    // At debug level, unlike the others.
    ORV_CHIP_LOGD("Failed to write gyroscope configuration.");
    return err;
  }
  regs_.gyro_config0 = value;
  return kOrvErrNone;
}

void Icm45631Device::UpdateDiscardCount(uint8_t accel_mode, uint8_t gyro_mode) {
  const uint8_t old_accel = regs_.pwr_mgmt0 & 3;
  const uint8_t old_gyro = (regs_.pwr_mgmt0 >> 2) & 3;
  if (accel_mode == 3 && accel_mode != old_accel && sensor(kAccel) != nullptr) {
    sensor(kAccel)->set_discard_count(old_accel == 2 ? 2 : old_gyro != 0 ? 1 : 0);
  }
  if (gyro_mode != 0 && gyro_mode != old_gyro && sensor(kGyro) != nullptr) {
    sensor(kGyro)->set_discard_count(old_accel != 0 ? 1 : 0);
  }
}

OrvErr Icm45631Device::SetPowerMode(uint8_t accel_mode, uint8_t gyro_mode) {
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const auto value = static_cast<uint8_t>((accel_mode & 3) | ((gyro_mode & 3) << 2) | (regs_.pwr_mgmt0 & 0xF0));
  if (value == regs_.pwr_mgmt0) {
    ORV_CHIP_LOGV("Power mode change skipped.");
    return kOrvErrNone;
  }
  UpdateDiscardCount(accel_mode, gyro_mode);
  OrvErr err = Write(kRegPwrMgmt0, value);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write Power mode for ICM45631.");
    return err;
  }
  const uint64_t t = OrvGetCurrentTimeNs();
  const uint8_t old_accel = regs_.pwr_mgmt0 & 3;
  const uint8_t old_gyro = (regs_.pwr_mgmt0 >> 2) & 3;
  if (gyro_mode != 0 && old_gyro == 0) {
    gyro_turn_on_ns_ = t;
  }
  if ((accel_mode & 3) != old_accel) {
    accel_config_time_ns_ = t;
  }
  if ((gyro_mode & 3) != old_gyro) {
    gyro_config_time_ns_ = t;
  }
  if (gyro_mode == 0) {
    gyro_data_seen_ = false;
  }
  regs_.pwr_mgmt0 = value;
  return kOrvErrNone;
}

OrvErr Icm45631Device::ProcessSample(Icm45631Sensor* sensor, Icm45631Sample* sample) {
  const ImuSensorType slot = sensor->slot();
  SamplingRecord& r = records_[slot];
  const uint64_t time = sample->timestamp_ns;
  if (slot == kGyro && time < gyro_turn_on_ns_ + kGyroWarmupNs) {
    RecordEvent(kGyroDiscardWarmupSample);
    return kOrvErrInvalidData;
  }
  // The packet holds no new reading of this sensor.
  if (static_cast<int32_t>(sample->x) == kInvalidReading || static_cast<int32_t>(sample->y) == kInvalidReading ||
      static_cast<int32_t>(sample->z) == kInvalidReading) {
    return kOrvErrInvalidData;
  }
  if (slot == kGyro) {
    gyro_data_seen_ = true;
  }
  float* values[3] = {&sample->x, &sample->y, &sample->z};
  for (uint64_t i = 0; i < sensor->GetDataVectorSize(); i++) {
    *values[i] = sensor->ConvertRawData(static_cast<int32_t>(*values[i]));
  }
  if (time <= r.last_sample_ns) {
    RecordEvent(kMonotonicTimeErr);
    return kOrvErrNone;
  }
  const uint64_t d = time - r.last_sample_ns;
  if (slot <= kTemp && r.last_sample_ns != 0 && r.enabled && sensor->discard_count() == 0) {
    if (d < r.lower_interval_ns || d > r.upper_interval_ns || d > r.skip_interval_ns) {
      RecordEvent(d > r.skip_interval_ns ? kSkippedPeriodErr : kIrregularIntervalErr);
    }
  } else if (sensor->discard_count() != 0 && slot <= kGyro) {
    RecordEvent(slot == kAccel ? kAccelSampleDropped : kGyroSampleDropped);
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  if (time > now) {
    RecordEvent(kFutureTimeErr);
    SetMaxEventValue(kMaxFutureTime, static_cast<uint32_t>(time - now));
    return kOrvErrNone;
  }
  if (r.latency_ns == 0) {
    (void)OrvSensor::UpdateSampleLatencyStat(&sensor->mutable_sample_latency_stat()->driver_3_ns, time);
    if (now > r.upper_interval_ns && time < now - r.upper_interval_ns) {
      RecordEvent(kBatchedSampleErr);
    }
  } else if (now > r.latency_ns && time < now - r.latency_ns) {
    RecordEvent(kLatencyViolationErr);
  }
  if (sensor->OnSample(*sample) != kOrvErrNone) {
    RecordEvent(kSampleSendErr);
  } else if (slot <= kTemp) {
    RecordEvent(slot == kAccel ? kAccelSample : slot == kGyro ? kGyroSample : kTempSample);
  }
  r.last_sample_ns = time;
  return kOrvErrNone;
}

uint64_t Icm45631Device::GetMinLatencyNs() const {
  uint64_t latency = std::numeric_limits<uint64_t>::max();
  for (ImuSensorType slot : {kAccel, kGyro, kTemp}) {
    const SamplingRecord& r = records_[slot];
    if (r.odr_index != 0) {
      latency = std::min(latency, std::max(r.period_ns, r.latency_ns));
    }
  }
  return std::max(latency, kMinLatencyNs);
}

void Icm45631Device::PublishActivityRate() {
  activity_rate_hz_.store(fifo_enabled_ ? expected_interrupt_rate_ : chip_rate_hz_, std::memory_order_relaxed);
}

// ---- Motion events ----

void Icm45631Device::InitEdmpRegParams(const OrvDriverProps& props) {
  const auto get = [this](const char* name, uint64_t fallback, const char* warning) {
    unsigned long value = 0;
    if (node()->GetPropValue(name, &value) == kOrvErrNone) {
      return static_cast<uint64_t>(value);
    }
    ORV_CHIP_LOGW("%s", warning);
    return fallback;
  };
  wom_threshold_ = static_cast<uint16_t>(get("md_threshold", 200, "Setting default value for wake-on-motion threshold."));
  const auto duration = static_cast<uint8_t>(
      get("md_duration_samples", 4, "Setting default value for wake-on-motion timeout.") & 0xFF);
  wom_duration_ = duration <= 3 ? duration : 4;
  stationary_threshold_ =
      static_cast<uint16_t>(get("sd_threshold", 200, "Setting default value for stationary threshold."));
  stationary_timeout_ns_ = MsToNs(get("sd_timeout_ms", 5000, "Setting default value for stationary detect timeout."));
  stationary_batching_latency_ns_ =
      MsToNs(get("sd_batching_latency_ms", 1000, "Setting default batching latency for stationary detect."));
  low_g_peak_threshold_ = static_cast<uint16_t>(get("lowG_peak_threshold", 1018, "Setting default LowG peak threshold."));
  // In 20 ms units: the default is one.
  low_g_detect_time_ = static_cast<uint16_t>(
      MsToNs(get("lowG_detect_timeout_ms", 20, "Setting default LowG detect timeout.")) / (20 * kMsNs));
  low_g_debounce_ns_ = MsToNs(get("lowG_debounce_timeout_ms", 2000, "Setting default LowG debounce timeout."));
}

OrvErr Icm45631Device::ConfigMotionDetect() {
  if (wom_configured_) {
    ORV_CHIP_LOGV("Wake-on-motion already configured, skipping !!!");
    return kOrvErrNone;
  }
  if (!records_[kMotionDetect].enabled) {
    ORV_CHIP_LOGE("Motion detect sensor is not enabled.");
    return kOrvErrNone;
  }
  OrvErr err = SetMotionThreshold(static_cast<uint8_t>(wom_threshold_ & 0xFF));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set motion detect threshold, err: %d.", static_cast<int>(err));
    return err;
  }
  err = ResetWomInitSample();
  if (err != kOrvErrNone) {
    return err;
  }
  err = ConfigWomRegister(0, 0, wom_duration_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set WOM configuration register, err: %d.", static_cast<int>(err));
    return err;
  }
  wom_configured_ = true;
  return kOrvErrNone;
}

OrvErr Icm45631Device::SetMotionThreshold(uint8_t threshold) {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const auto t = static_cast<uint8_t>(threshold >> 2);
  const uint8_t thresholds[3] = {t, t, t};
  OrvErr err = IregWriteBlock(kIregWomThreshold, thresholds, sizeof(thresholds));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set wake-on-motion threshold, err: %d", static_cast<int>(err));
  }
  return err;
}

OrvErr Icm45631Device::ResetWomInitSample() {
  OrvErr err = DisableWomDetection();
  if (err != kOrvErrNone) {
    return err;
  }
  // The comparator starts again from a fresh reference sample.
  return WriteWomConfig(static_cast<uint8_t>(regs_.wom_config | 0x10));
}

OrvErr Icm45631Device::ConfigWomRegister(uint8_t a, uint8_t b, uint8_t duration) {
  return WriteWomConfig(static_cast<uint8_t>(0x10 | ((a & 1) << 3) | ((b & 1) << 2) | (duration & 3) |
                                             (regs_.wom_config & 0xE0)));
}

OrvErr Icm45631Device::DisableWomDetection() {
  OrvErr err = WriteWomConfig(static_cast<uint8_t>(regs_.wom_config & 0xEF));
  if (err == kOrvErrNone) {
    wom_configured_ = false;
  }
  return err;
}

OrvErr Icm45631Device::WriteWomConfig(uint8_t value) {
  return WriteKept(kNotActive, kRegWomConfig, value, &regs_.wom_config,
                   "%sUnable to update WOM configuration register, err: %d.");
}

OrvErr Icm45631Device::OnMotionDetect(uint64_t time_ns) {
  if (records_[kMotionDetect].enabled && sensor(kMotionDetect) != nullptr) {
    Icm45631Sample event{time_ns, 1.0f, 0.0f, 0.0f};
    OrvErr err = ProcessSample(sensor(kMotionDetect), &event);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  last_motion_ns_ = time_ns;
  // The comparator stays off until the next configuration arms it again.
  return DisableWomDetection();
}

OrvErr Icm45631Device::SetupFreeFallDetect(bool enable) {
  if (free_fall_configured_ == enable) {
    return kOrvErrNone;
  }
  Connection c(this, nullptr);
  if (enable) {
    const uint8_t params[6] = {static_cast<uint8_t>(low_g_peak_threshold_ & 0xFF),
                               static_cast<uint8_t>(low_g_peak_threshold_ >> 8),
                               128,
                               0,
                               static_cast<uint8_t>(low_g_detect_time_ & 0xFF),
                               static_cast<uint8_t>(low_g_detect_time_ >> 8)};
    OrvErr err = IregWriteBlock(kIregLowGParams, params, sizeof(params));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write lowG config parameters, err: %d", static_cast<int>(err));
      return err;
    }
  }
  const auto mask = static_cast<uint8_t>((regs_.edmp_mask[0] & ~kEngineLowG) | (enable ? 0 : kEngineLowG));
  if (mask != regs_.edmp_mask[0]) {
    OrvErr err = Write(kRegEdmpMask0, mask);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to config lowG interrupt, err: %d", static_cast<int>(err));
      return err;
    }
    regs_.edmp_mask[0] = mask;
  }
  const uint8_t ctrl[2] = {static_cast<uint8_t>((regs_.edmp_ctrl[0] & 0xDF) | (enable ? 0x20 : 0)),
                           static_cast<uint8_t>((regs_.edmp_ctrl[1] & 0xBF) | (enable ? 0x40 : 0))};
  if (ctrl[0] != regs_.edmp_ctrl[0] || ctrl[1] != regs_.edmp_ctrl[1]) {
    OrvErr err = Write(kRegEdmpCtrl0, ctrl, sizeof(ctrl));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to config FF on eDMP and start eDMP, err: %d.", static_cast<int>(err));
      return err;
    }
    std::memcpy(regs_.edmp_ctrl, ctrl, sizeof(ctrl));
  }
  free_fall_configured_ = enable;
  return kOrvErrNone;
}

OrvErr Icm45631Device::CheckApexEvent(uint64_t time_ns) {
  uint8_t status[2] = {};
  {
    Connection c(this, nullptr);
    if (Read(kRegEdmpStatus0, status, sizeof(status)) != kOrvErrNone) {
      status[0] = status[1] = 0;
    }
  }
  if ((status[1] & kEngineSelfCalDone) != 0 && !CompleteSelfCalibration()) {
    return kOrvErrNone;
  }
  if ((status[0] & kEngineLowG) != 0 && records_[kFreeFall].enabled && sensor(kFreeFall) != nullptr) {
    Icm45631Sample event{time_ns, 1.0f, 0.0f, 0.0f};
    OrvErr err = ProcessSample(sensor(kFreeFall), &event);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to send freefall detect event, err: %d", static_cast<int>(err));
      return err;
    }
    // One fall, one event: the engine's interrupt stays off for the debounce time.
    if (StartApexInterruptDebounceTimer() == kOrvErrNone) {
      (void)DisableApexInterrupt();
    }
  }
  return kOrvErrNone;
}

OrvErr Icm45631Device::StartApexInterruptDebounceTimer() {
  return ArmTimer(low_g_debounce_ns_, OrvTimer::kOneShot, &ApexInterruptDebounceTimerCallback, &low_g_debounce_timer_,
                  "%sFailed to start APEX intr debounce timer, err: %d");
}

void Icm45631Device::StopApexInterruptDebounceTimer() { CancelTimer(low_g_debounce_timer_.get()); }

OrvErr Icm45631Device::ArmTimer(uint64_t delay_ns, OrvTimer::Type type, void (*fn)(void*),
                                refcount::reffed_ptr<OrvTimer>* timer, const char* failure) {
  // A timer of no time never fires: it would leave the engine's interrupt off for good.
  OrvErr err = delay_ns == 0 ? kOrvErrInvalidArg
                             : OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), type, context()->worker(), fn, this,
                                                  timer, kOrvHeapLowPower);
  return Logged(err, failure);
}

void Icm45631Device::CancelTimer(OrvTimer* timer) {
  if (timer != nullptr) {
    timer->Cancel();
  }
}

void Icm45631Device::ApexInterruptDebounceTimerCallback(void* device) {
  // Its failure is logged.
  (void)static_cast<Icm45631Device*>(device)->EnableApexInterrupt();
}

bool Icm45631Device::DetectStationary(const Icm45631Sample& sample) {
  const int64_t threshold = static_cast<int64_t>(stationary_threshold_) * 16;
  const auto near = [threshold](float reference, float value) {
    return std::llabs(static_cast<int64_t>(reference) - static_cast<int64_t>(value)) < threshold;
  };
  if (near(stationary_reference_.x, sample.x) && near(stationary_reference_.y, sample.y) &&
      near(stationary_reference_.z, sample.z)) {
    return true;
  }
  last_motion_ns_ = std::max(last_motion_ns_, sample.timestamp_ns);
  stationary_reference_ = sample;
  return false;
}

void Icm45631Device::OnStationaryDetect(uint64_t time_ns) {
  if (records_[kStationaryDetect].enabled && sensor(kStationaryDetect) != nullptr) {
    Icm45631Sample event{time_ns, 1.0f, 0.0f, 0.0f};
    (void)ProcessSample(sensor(kStationaryDetect), &event);
  }
}

OrvErr Icm45631Device::StartFakeMotionDetectTimer(uint32_t seconds, bool periodic) {
  constexpr char kFailure[] = "%sFailed to start fake motion detect timer, err: %d";
  if (seconds != 0) {
    return ArmTimer(uint64_t{seconds} * 1'000'000'000, periodic ? OrvTimer::kPeriodic : OrvTimer::kOneShot,
                    &FakeMotionDetectTimerCallback, &fake_motion_timer_, kFailure);
  }
  // Once, at once; the work holds the device.
  StopFakeMotionDetectTimer();
  return Logged(context()->worker()->EnqueueClone<&FakeMotionDetectWork>(OrvRefWorkData<Icm45631Device>(this)),
                kFailure);
}

void Icm45631Device::StopFakeMotionDetectTimer() { CancelTimer(fake_motion_timer_.get()); }

void Icm45631Device::FakeMotionDetectTimerCallback(void* device) {
  (void)static_cast<Icm45631Device*>(device)->ProcessSensorEvent(kMotionDetect, OrvGetCurrentTimeNs());
}

void Icm45631Device::FakeMotionDetectWork(OrvRefWorkData<Icm45631Device>* data) {
  Icm45631Device* device = data->get();
  if (!device->torn_down_) {
    (void)device->ProcessSensorEvent(kMotionDetect, OrvGetCurrentTimeNs());
  }
}

OrvErr Icm45631Device::ProcessSensorEvent(ImuSensorType slot, uint64_t time_ns) {
  if (!records_[slot].enabled || sensor(slot) == nullptr) {
    return kOrvErrNone;
  }
  Icm45631Sample event{time_ns, 1.0f, 0.0f, 0.0f};
  return ProcessSample(sensor(slot), &event);
}

// ---- Interrupt line and polled read ----

OrvErr Icm45631Device::EnableSystemInterrupt() {
  if (intr_attached_) {
    return kOrvErrNone;
  }
  if (intr().id() == 0) {
    return kOrvErrUnsupported;
  }
  const OrvErr attach = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, context()->worker());
  intr_attached_ = attach == kOrvErrNone;
  intr_handle_ = intr().attachment();
  if (!intr_attached_) {
    // The device runs without it: its sensors sample on their timers, its FIFO stays off.
    ORV_CHIP_LOGW("Interrupt line %u is not delivered (%d): the sensors sample on their timers.", intr().id(),
                  static_cast<int>(attach));
  }
  OrvErr err = DisableSensorInterrupt();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable sensor interrupt.");
    return err;
  }
  ORV_CHIP_LOGD("System interrupt (%p) registered.", intr_handle_);
  err = EnableSensorInterrupt();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to enable Sensor Interrupt.");
  }
  return err;
}

OrvErr Icm45631Device::ConfigInterruptBus() {
  const auto value = static_cast<uint8_t>((regs_.int1_config[2] & 0xF8) + 3);
  if (value == regs_.int1_config[2]) {
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegInt1Config2, value, &regs_.int1_config[2],
                   "%sUnable to set INT1 CONFIG2 register");
}

OrvErr Icm45631Device::EnableSensorInterrupt() {
  if (sensor_intr_enabled_) {
    ORV_CHIP_LOGV("Sensor interrupt already enabled, exiting.");
    return kOrvErrNone;
  }
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  uint8_t status[2] = {};
  OrvErr err = Read(kRegIntStatus0, status, sizeof(status));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to read interrupt status.");
    return err;
  }
  if ((status[0] & kStatus0Full) != 0) {
    // A full FIFO is flushed before the line comes on; a failure is logged.
    (void)FifoConfig2(1, 1);
  }
  const uint8_t off[2] = {0x00, 0x00};
  err = Write(kRegInt1Config0, off, sizeof(off));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to disable interrupts.");
    return err;
  }
  regs_.int1_config[0] = regs_.int1_config[1] = 0;
  err = ConfigInterruptBus();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t on[2] = {0x03, 0x00};
  err = Write(kRegInt1Config0, on, sizeof(on));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to set INT1_CONFIG0 and INT1_CONFIG1 register.");
    return err;
  }
  regs_.int1_config[0] = on[0];
  regs_.int1_config[1] = on[1];
  sensor_intr_enabled_ = true;
  // The FIFO only where a line drains it.
  return intr_attached_ ? EnableFifo() : kOrvErrNone;
}

OrvErr Icm45631Device::DisableSensorInterrupt() {
  if (!sensor_intr_enabled_) {
    ORV_CHIP_LOGV("Sensor interrupt already disabled.");
    return kOrvErrNone;
  }
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  uint8_t status[2] = {};
  OrvErr err = Read(kRegIntStatus0, status, sizeof(status));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to read the interrupt status register. ");
    return err;
  }
  const uint8_t off[2] = {0x00, 0x00};
  err = Write(kRegInt1Config0, off, sizeof(off));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to disable all interrupts.");
    return err;
  }
  regs_.int1_config[0] = regs_.int1_config[1] = 0;
  sensor_intr_enabled_ = false;
  return DisableFifo();
}

OrvErr Icm45631Device::SetInt1Config1Bits(uint8_t bits, bool on, const char* failure) {
  const auto value = static_cast<uint8_t>(on ? regs_.int1_config[1] | bits : regs_.int1_config[1] & ~bits);
  if (value == regs_.int1_config[1]) {
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegInt1Config1, value, &regs_.int1_config[1], failure);
}

OrvErr Icm45631Device::EnableWomInterrupt() {
  OrvErr err = ConfigInterruptBus();
  return err == kOrvErrNone ? SetInt1Config1Bits(kStatus1Wom, true, "%sFailed to enable WOM interrupt.") : err;
}

OrvErr Icm45631Device::DisableWomInterrupt() {
  return SetInt1Config1Bits(kStatus1Wom, false, "%sFailed to disable WOM interrupt.");
}

OrvErr Icm45631Device::EnableApexInterrupt() {
  OrvErr err = ConfigInterruptBus();
  return err == kOrvErrNone ? SetInt1Config1Bits(kStatus1Engine, true, "%sFailed to enable APEX interrupt.") : err;
}

OrvErr Icm45631Device::DisableApexInterrupt() {
  HighPowerMemory memory(this);
  return SetInt1Config1Bits(kStatus1Engine, false, "%sFailed to disable APEX interrupt.");
}

OrvErr Icm45631Device::ReadInterruptStatus(uint8_t* status, size_t count) {
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  OrvErr err = Read(kRegIntStatus0, status, count);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to read Interrupt Status from Sensor.");
  }
  return err;
}

void Icm45631Device::InterruptTask(uint64_t time_ns) {
  last_interrupt_ns_ = time_ns;
  if (torn_down_) {
    return;
  }
  uint8_t status[2] = {};
  if (ReadInterruptStatus(status, sizeof(status)) == kOrvErrNone) {
    if ((status[0] & kStatus0DataReady) != 0) {
      for (ImuSensorType slot : {kAccel, kGyro, kTemp}) {
        SamplingRecord& r = records_[slot];
        if (!r.enabled || sensor(slot) == nullptr) {
          continue;
        }
        if (r.skipped != r.downsample_mask) {
          r.skipped++;
          continue;
        }
        Icm45631Sample sample{time_ns, 0.0f, 0.0f, 0.0f};
        if (ReadOutputData(sensor(slot), &sample) == kOrvErrNone && r.enabled) {
          (void)ProcessSample(sensor(slot), &sample);
        }
        r.skipped = 0;
      }
    }
    if ((status[1] & kStatus1Wom) != 0 && records_[kMotionDetect].enabled) {
      (void)OnMotionDetect(time_ns);
    }
    if ((status[1] & kStatus1Engine) != 0) {
      (void)CheckApexEvent(time_ns);
    }
    if ((status[0] & kStatus0Fifo) != 0) {
      OrvErr err = FlushFifo(time_ns, kFlushWatermark);
      const bool full = (status[0] & kStatus0Full) != 0;
      if (full) {
        RecordEvent(kFifoFull);
      }
      if (full || err != kOrvErrNone) {
        HighPowerMemory memory(this);
        // Its failures are logged; the next interrupt tries again.
        (void)RecoverFifo();
      }
    }
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  SetMaxEventValue(kMaxInterruptProcessTime, static_cast<uint32_t>(now > time_ns ? now - time_ns : 0));
}

OrvErr Icm45631Device::ReadOutputData(Icm45631Sensor* sensor, Icm45631Sample* sample) {
  Connection c(this, nullptr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  uint8_t words[6] = {};
  const size_t len = std::min<size_t>(2 * sensor->GetDataVectorSize(), sizeof(words));
  OrvErr err = Read(sensor->GetDataAddress(), words, len);
  if (err != kOrvErrNone) {
    return err;
  }
  float* values[3] = {&sample->x, &sample->y, &sample->z};
  for (size_t i = 0; i < len / 2; i++) {
    *values[i] = static_cast<float>(Word(words + 2 * i));
  }
  return kOrvErrNone;
}

OrvErr Icm45631Device::ReadSample(ImuSensorType slot, Icm45631Sample* sample) {
  Icm45631Sensor* s = sensor(slot);
  if (s == nullptr) {
    return kOrvErrNotFound;
  }
  OrvErr err = ReadOutputData(s, sample);
  if (err != kOrvErrNone || !records_[slot].enabled) {
    return err;
  }
  // An event sensor reports what the chip's status shows (motion detect its wake-on-motion bits,
  // free fall the engine's event), and stationary detect only from FIFO drains.
  const auto status = static_cast<uint8_t>(static_cast<int32_t>(sample->x) & 0xFF);
  if ((slot == kMotionDetect && (status & kStatus1Wom) == 0) || (slot == kFreeFall && (status & kStatus1Engine) == 0) ||
      slot == kStationaryDetect) {
    return kOrvErrNone;
  }
  return ProcessSample(s, sample);
}

}  // namespace orv::icm45631
