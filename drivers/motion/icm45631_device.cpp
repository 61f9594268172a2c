/*
 * Drives one motion chip as six sensors: accelerometer, gyroscope, temperature, and motion,
 * stationary and free-fall detection. A sensor's PowerUp, PowerDown or Reconfigure passes its
 * period and latency to ConfigSampling, which updates that slot's record, merges the requests that
 * share the accelerometer and has UpdateConfiguration program the chip. Readings return through
 * ProcessSample, which filters and converts them before the sensor's OnSample. Register changes
 * build on the shadow copies in regs_, so ResetDevice rereads those before it configures anything.
 * Publish runs the set-up on the driver context, StopOnContext ends the device's own work there,
 * and Unpublish powers the chip off last.
 */
#include "drivers/motion/icm45631_device.h"

#include <algorithm>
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
#include "drivers/motion/icm45631_internal.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sample_event_fifo.h"

namespace orv::icm45631 {

namespace {

constexpr char kName[] = "Icm45631Device";
ORV_CHIP_LOG_MODULE(kIcm45631Driver);

// Indexed by event id, so the order here has to follow the enumerators; a name put in the wrong
// place would label another event's count.
const char* const kEventNames[Icm45631Device::kEventCount] = {
    "ConfigSamplingErr",    "SampleSendErr",    "MonotonicTimeErr",        "FutureTimeErr",       "IrregularIntervalErr",
    "SkippedPeriodErr",     "LatencyViolationErr", "AccelSample",          "GyroSample",          "TempSample",
    "kAccelSampleDropped",  "kGyroSampleDropped",  "BatchedSampleErr",     "MaxConfigTime",       "MaxFutureTime",
    "MaxInterruptProcessTime", "GyroDiscardWarmupSample", "FifoCountReadErr", "FifoEmptyErr",     "FifoFlushErr",
    "FifoFull",
};


// Indexed by sensor slot; InitializeSensors picks the entry before it tries to create that slot's
// sensor.
const char* const kAllocFailures[kSlotCount] = {
    "Failed to create sensor instance for 0.", "Failed to create sensor instance for 1.",
    "Failed to create sensor instance for 2.", "Failed to create sensor instance for 3.",
    "Failed to create sensor instance for 4.", "Failed to create sensor instance for 5.",
};

}  // namespace

// Opens the bus for the lifetime of a scope. The caller must test open() before relying on the
// bus; passing null for not_active means the caller logs the failure itself, as WriteReset and
// ConfigSlewRate do.
Icm45631Device::Connection::Connection(Icm45631Device* device, const char* not_active) : device_(device) {
  open_ = device->bus().Acquire() == kOrvErrNone;
  if (!open_ && not_active != nullptr) {
    ORV_CHIP_LOGE("%s", not_active);
  }
}

// ---- Rates ----

const OrvImuOdrRow Icm45631Device::kOdrMap[14] = {
    {0xF, 0},         {0xF, 640000000}, {0xE, 320000000}, {0xD, 160000000}, {0xC, 80000000},
    {0xB, 40000000},  {0xA, 20000000},  {0x9, 10000000},  {0x8, 5000000},   {0x7, 2500000},
    {0x6, 1250000},   {0x5, 625000},    {0x4, 312500},    {0x3, 156250},
};
// Runs parallel to kOdrMap with fractions cut off: row 1 is 640 ms, or 1.5625 Hz, and reads 1; row
// 4 is 80 ms, or 12.5 Hz, and reads 12.
const uint16_t Icm45631Device::kOdrHz[14] = {0, 1, 3, 6, 12, 25, 50, 100, 200, 400, 800, 1600, 3200, 6400};

// Turns a period into a kOdrMap index. Only a period of 0 gives index 0, because the search starts
// at row 1; when the search finds no row, the fastest one, 13, is used.
uint8_t Icm45631Device::GetOdrMapIndex(uint64_t period_ns) {
  if (period_ns == 0) {
    return 0;
  }
  // The search takes a signed period, so a larger unsigned value is capped first; otherwise it
  // would turn negative in the cast.
  const auto period = static_cast<int64_t>(std::min<uint64_t>(period_ns, std::numeric_limits<int64_t>::max()));
  const OrvImuOdrRow* row = OrvImuSelectOdr(kOdrMap + 1, 13, period);
  // The distance is taken from the start of the whole map, not from the row where the search
  // began, so the result also indexes kOdrHz.
  return row != nullptr ? static_cast<uint8_t>(row - kOdrMap) : 13;
}

uint64_t Icm45631Device::GetHwPeriodNs(uint64_t period_ns) { return kOdrMap[GetOdrMapIndex(period_ns)].period_ns; }

// Gives the index a request asks for, within the limits of its slot. For the event sensors a
// non-zero period only means on, hence a plain 1, which ConfigSampling then replaces with the rate
// the detector runs at.
uint8_t Icm45631Device::GetSupportedOdrIndex(ImuSensorType slot, uint64_t period_ns) {
  if (period_ns == 0) {
    return 0;
  }
  if (slot >= kMotionDetect) {
    return 1;
  }
  // Temperature has its own lower limit on the period, while the accelerometer and gyroscope share
  // one. Clamping comes before the lookup, so an extreme request still lands on a supported rate.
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

// Only the accelerometer and gyroscope have an orientation to load; the later slots succeed
// without touching the node.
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

// Swallows as many samples as set_discard_count asked for, then forwards the rest.
// UpdateDiscardCount sets that number when a power mode changes. A swallowed sample reports
// success, so ProcessSample does not count it as a send error.
OrvErr Icm45631Sensor::OnSample(const Icm45631Sample& sample) {
  if (discard_count_ != 0) {
    discard_count_--;
    return kOrvErrNone;
  }
  const float values[3] = {sample.x, sample.y, sample.z};
  // The vector size decides how many of the three values are used, so a sensor with one value
  // passes only x.
  return ProcessSampleEvent(values, static_cast<unsigned int>(GetDataVectorSize()), sample.timestamp_ns, 0, false);
}

// Takes the slower of the caller's floor and the sensor's own minimum and maps it to a period the
// chip can run. An event sensor has a minimum of 0, so with a floor of 0 the answer is 0 as well.
int64_t Icm45631Sensor::GetMinDelayNs(long floor_ns) const {
  const int64_t floor = std::max<int64_t>(floor_ns, min_delay_ns_);
  return static_cast<int64_t>(Icm45631Device::GetHwPeriodNs(static_cast<uint64_t>(std::max<int64_t>(floor, 0))));
}

// The verdict and the error are one result: any error, including a missing device, leaves passed
// false.
OrvErr Icm45631Sensor::RunSelfTest(bool* passed) {
  Icm45631Device* d = device();
  const OrvErr err = d != nullptr ? d->RunSelfTest(slot_) : kOrvErrNotAvailable;
  *passed = err == kOrvErrNone;
  return err;
}

// Lets the base class work out the rate first and then replaces a non-zero result with the
// hardware's. A rate of 0 is left alone, so an idle sensor does not appear active.
void Icm45631Sensor::UpdateActivityRates() {
  OrvSensor::UpdateActivityRates();
  const Icm45631Device* d = device();
  if (d == nullptr || OrvStatLoad(sensor_stat_.activity_rate_hz) == 0) {
    return;
  }
  uint32_t hz = Icm45631Device::kOdrHz[d->record(slot_).odr_index];
  // With the FIFO on, samples arrive in batches, so the interrupt rate is the limit: a sensor at
  // 100 Hz with 10 interrupts a second reports 10.
  if (d->fifo_enabled() && d->expected_interrupt_rate() < hz) {
    hz = d->expected_interrupt_rate();
  }
  OrvStatStore(sensor_stat_.activity_rate_hz, hz);
}

OrvErr Icm45631Sensor::FlushHwFifo() {
  Icm45631Device* d = device();
  return d != nullptr ? d->FlushFifo(OrvGetCurrentTimeNs(), Icm45631Device::kFlushClient) : kOrvErrNone;
}

// Period and latency are signed in the sensor but unsigned in the device. A negative value becomes
// 0 here instead of wrapping to a huge number, and a period of 0 means off.
OrvErr Icm45631Sensor::PowerUp(Icm45631Device& device) {
  return device.ConfigSampling(slot_, static_cast<uint64_t>(std::max<int64_t>(period_ns_, 0)),
                               static_cast<uint64_t>(std::max<int64_t>(latency_ns_, 0)));
}

// Off is a period of 0 with the largest signed latency. For the accelerometer that latency is kept
// as its request, so if stationary detection still needs the accelerometer, SetAccelSensorInfo
// replaces it with the stationary batching latency.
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

// This is 1e9 / 12, the period of 12 Hz, and so lies just above the 80 ms row of kOdrMap.
constexpr int64_t kMaxPeriodNs = 83333333;
constexpr int64_t kNoMaxPeriod = std::numeric_limits<int64_t>::max();

}  // namespace

// The range is 16 g in m/s^2, 16 * 9.80665 = 156.9064. The shortest period, 312500 ns, is row 12
// of kOdrMap, or 3200 Hz.
Icm45631Accel::Icm45631Accel()
    : Icm45631Sensor(kAccel,
                     {"Icm45631Accel", "ICM45631 Accelerometer", kType, 156.9064f, kAccelScale, 312500, kMaxPeriodNs, true}) {}

// The range is 2000 degrees per second in radians, 2000 * pi / 180, or about 34.9066.
Icm45631Gyro::Icm45631Gyro()
    : Icm45631Sensor(kGyro,
                     {"Icm45631Gyro", "ICM45631 Gyroscope", kType, 34.906586f, kGyroScale, 312500, kMaxPeriodNs, true}) {}

// The shortest period of 20 ms is row 6 of kOdrMap, or 50 Hz.
Icm45631Temp::Icm45631Temp()
    : Icm45631Sensor(kTemp,
                     {"Icm45631Temp", "ICM45631 Temperature", kType, 85.0f, kTempScale, 20000000, kMaxPeriodNs, true}) {}

// Event sensors have no sampling period of their own, so the minimum is 0 and the maximum is left
// open.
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

// The rate is atomic because it can be read outside the context that publishes it. Relaxed order
// is enough, as no other data is read on the strength of it.
uint32_t Icm45631Device::GetActivityRate() const {
  return detected_ ? activity_rate_hz_.load(std::memory_order_relaxed) : 0;
}

// Looks at what clients asked for. An accelerometer that runs only for another sensor is not
// enabled itself, but the sensor it serves is.
bool Icm45631Device::IsActive() const {
  return std::any_of(std::begin(records_), std::end(records_), [](const SamplingRecord& r) { return r.enabled; });
}

// Rebuilds the watermark from the shadow registers, low byte first: 0x2C and 0x01 give 0x012C, or
// 300.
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

// Reads the settings that later steps depend on. The interrupt properties are required, while a
// missing priority keeps its default and a missing filter bandwidth becomes 0.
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
  // Not finding the factory calibration node is accepted, so a device without one still starts;
  // any other error ends the set-up.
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
  // A missing trigger type is an error, but a value out of range is only logged and replaced, so
  // the two cases part inside the block.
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
  // Without a registry value both slew rates fall back to 6. ResetDevice writes them to the chip.
  spi_slew_rate_ = node()->GetPropValue("spi_slew_rate_regval", &rate) == kOrvErrNone ? static_cast<uint8_t>(rate) : 6;
  i3c_slew_rate_ = node()->GetPropValue("i3c_slew_rate_regval", &rate) == kOrvErrNone ? static_cast<uint8_t>(rate) : 6;
  return kOrvErrNone;
}

// A failed read is reported as success and leaves *present untouched, so the caller must set it to
// false beforehand to have a silent bus count as an absent chip.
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
  // The context callback returns nothing, so the result travels through this member. That relies
  // on Run returning only after the callback has finished.
  return publish_result_;
}

void Icm45631Device::PublishOnContext(void* device) {
  auto* self = static_cast<Icm45631Device*>(device);
  self->publish_result_ = self->PublishChip();
}

// Brings the chip up in dependency order: reset and motion engine first, then sensors, statistics
// and records, and last the listeners and the interrupt. Reset, engine, sensor, statistics,
// listener and interrupt errors end it; a failed dump registration or user-gain write is logged
// and then overwritten by the next result.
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
  // Each slot starts as disabled with no last sample, so the first request after set-up is
  // compared with a clean record.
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
  // The interrupt comes last, so that it is attached only once the sensors, records and listeners
  // it may involve exist.
  return err == kOrvErrNone ? EnableSystemInterrupt() : err;
}

// Creates a sensor for every slot that has a registry node. A missing node or a failed creation
// costs only that slot; set-up fails only when no slot at all succeeded.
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
      // Clears the slot after a failed creation, so that the null checks on sensor(slot) elsewhere
      // treat it as absent.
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
  // The timers are stopped before their pointers are cleared, because the stop calls above still
  // need them.
  fake_motion_timer_ = nullptr;
  low_g_debounce_timer_ = nullptr;
}

// Undoes PublishChip. The dump and the statistics rows go even when no chip was detected, while
// the hardware part runs once at most: chip_released_ turns a second call into a return.
void Icm45631Device::Unpublish() {
  dump_.Unregister();
  events_.RemoveRows();
  // The chip last, once the sensors went and nothing of the device runs on the context.
  if (!detected_ || chip_released_) {
    return;
  }
  chip_released_ = true;
  // The sensors are switched off while the device still has its own hold of the bus, which is
  // released just below.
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

// Sets both rates to off before the power mode. An error skips the steps after it and is only
// logged, since the device is going away regardless.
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
  err = ConfigSlewRate(kSpiSlewRate, spi_slew_rate_,
                       "%sConnection not active. Skip updating SPI slew rate.",
                       "%sFailed to read from DRIVE_CONFIG0 register, err: %d.",
                       "%sFailed to write SPI SLEW rate change, err: %d.");
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure the SPI slew rate, err : %d.", static_cast<int>(err));
    return err;
  }
  err = ConfigSlewRate(kI3cSlewRate, i3c_slew_rate_,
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
    OrvErr err = Write(kRegReset, kSoftReset.Prep(1));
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

// Polls until the chip clears the reset bit, with three tries. A failed read uses up a try and
// goes on to the next without a pause.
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
    if (kSoftReset.Get(value) == 0) {
      ORV_CHIP_LOGD("ICM45631 Reset done.");
      return kOrvErrNone;
    }
    OrvSleepNs(kMsNs);
  }
  ORV_CHIP_LOGD("ICM45631 Reset failed.");
  return kOrvErrTimeout;
}

// Loads the shadow copies from the chip. Setters compare against them and skip writes that change
// nothing, so copies from before the reset could suppress a write the chip needs. The first failed
// read stops the chain.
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

// Changes one field and keeps the rest of the register. The messages are format strings that must
// begin with a %s for the log prefix, and the two failure texts need a %d for the error too.
OrvErr Icm45631Device::ConfigSlewRate(const OrvRegField& field, uint32_t rate, const char* not_active,
                                      const char* read_failure, const char* write_failure) {
  Connection c(this, nullptr);
  if (!c.open()) {
    ORV_LOGE(not_active, kOrvChipLogPrefix);
    return kOrvErrIo;
  }
  uint8_t value = 0;
  OrvErr err = Read(static_cast<uint8_t>(field.reg), &value, 1);
  if (err != kOrvErrNone) {
    ORV_LOGE(read_failure, kOrvChipLogPrefix, static_cast<int>(err));
    return err;
  }
  err = Write(static_cast<uint8_t>(field.reg), field.Set(value, rate));
  if (err != kOrvErrNone) {
    ORV_LOGE(write_failure, kOrvChipLogPrefix, static_cast<int>(err));
    return err;
  }
  // Leaves 1500 ns for the new slew rate to settle before the next transfer.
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
  // Clears one field and sets the other to 3 in a single write, and updates the shadow only if
  // that write succeeds.
  return IregWriteCopy(kIregTimestampCtrl, kTimestampCtrlEnable.Set(kTimestampCtrlBit4.Set(regs_.timestamp_ctrl, 0), 3),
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
  // Address and value go out as one three-byte write, so nothing can come between them. The pause
  // follows even a failed write.
  OrvErr err = Write(kRegIregAddr, data, sizeof(data));
  OrvSleepNs(kIregPauseNs);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write %x to %x section, %x addr, err: %d", value, high, low, static_cast<int>(err));
  }
  return err;
}

// Only the first byte sends an address. The outer connection stays open across the loop, while
// IregReadOp opens its own inside it. On an error the bytes already read remain in the buffer.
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
      // The sum is formed over 16 bits so that a carry reaches the section byte: section 0x01,
      // address 0xFE and i = 3 give 0x0201, logged as section 2, address 1.
      const auto addr = static_cast<uint16_t>((high << 8 | low) + i);
      ORV_CHIP_LOGE("Failed to read from %x section, %x addr, err: %d", addr >> 8, addr & 0xFF, static_cast<int>(err));
      break;
    }
    OrvSleepNs(kIregPauseNs);
  }
  return err;
}

// The write counterpart of IregReadMulti: the first byte goes with its address, the rest to the
// data register alone. After an error the earlier bytes have already been written and are not
// undone.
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

// Writes a register and then its shadow copy, in that order. After a failed write the copy still
// holds the old value, so a repeated request is seen as a change and written again. A null copy
// means no shadow is kept.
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
    // This lives on the stack, so Run must not return before the callback is done with it.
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
  OrvDumpText text(buffer, size);
  text.Append("Priority: %d\n", static_cast<int>(priority_));
  text.Append("Active(XL/G/T/MD/SD/FF) %d/%d/%d/%d/%d/%d\n", records_[0].enabled, records_[1].enabled,
              records_[2].enabled, records_[3].enabled, records_[4].enabled, records_[5].enabled);
  // ODR Index(XL) is the merged rate the accelerometer runs at, while Config Index(XL) is what its
  // own client asked for. The two differ when another sensor drives it faster.
  text.Append("ODR Index(XL/G/T) %d/%d/%d\nConfig Index(XL) %d\nDownsample Count(T) %d\n",
              records_[kAccel].odr_index, records_[kGyro].odr_index, records_[kTemp].odr_index, accel_request_index_,
              records_[kTemp].downsample_mask);
  text.Append("FIFO watermark %d\nI3C mrl %d\n", watermark_, i3c_mrl_);
  text.Append("Self-cal gain (XL/G) %d %d %d / %d %d %d\n", accel_gains_[0], accel_gains_[1],
              accel_gains_[2], gyro_gains_[0], gyro_gains_[1], gyro_gains_[2]);
}

// ---- Sampling control ----

OrvErr Icm45631Device::ConfigSampling(ImuSensorType slot, uint64_t period_ns, uint64_t latency_ns) {
  const uint64_t t0 = OrvGetCurrentTimeNs();
  const uint8_t index = GetSupportedOdrIndex(slot, period_ns);
  SamplingRecord& r = records_[slot];
  // The accelerometer compares with its stored request, because its record holds the rate merged
  // with other sensors' needs. The other slots keep their request in the record itself.
  const bool same = slot == kAccel ? index == accel_request_index_ && latency_ns == accel_request_latency_ns_
                                   : index == r.odr_index && latency_ns == r.latency_ns;
  OrvErr err = kOrvErrNone;
  // Switching off a sensor that is already off counts as unchanged whatever its latency.
  if ((!r.enabled && index == 0) || same) {
    ORV_CHIP_LOGV("Sensor info unchanged.");
  } else {
    ORV_CHIP_LOGD("Sensor %d, period %lu ns, latency %lu ns.", slot,
                  static_cast<unsigned long>(kOdrMap[index].period_ns), static_cast<unsigned long>(latency_ns));
    if (fifo_enabled_) {
      // What the FIFO holds goes out at the old configuration; a failure is counted there.
      (void)FlushFifo(t0, kFlushReconfig);
    }
    // The detectors run at fixed rates whatever period was asked for: motion and stationary at row
    // 4, 80 ms, and free fall at row 6, 20 ms.
    uint8_t mapped = index;
    if (index != 0 && (slot == kMotionDetect || slot == kStationaryDetect)) {
      mapped = 4;
    } else if (index != 0 && slot == kFreeFall) {
      mapped = 6;
    }
    SetSensorSamplingInfo(slot, mapped, latency_ns);
    // Must follow the slot update, since it merges the indices of the other slots. It runs for
    // every slot because temperature and the detectors can change the accelerometer's rate too.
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
      // The rate and the watermark are worked out only after UpdateConfiguration has chosen
      // chip_rate_index_, and SetDownsampleCount below needs that index as well.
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

// Stores a request. For the accelerometer only the request fields and the enabled flag change
// here; SetAccelSensorInfo derives its actual rate and latency.
void Icm45631Device::SetSensorSamplingInfo(ImuSensorType slot, uint8_t index, uint64_t latency_ns) {
  SamplingRecord& r = records_[slot];
  r.enabled = index != 0;
  if (!r.enabled) {
    // Forgetting the last timestamp keeps the gap while the sensor was off from being measured
    // against the intervals when it starts again.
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
  // Temperature needs a sensor running at least as fast as itself. With temperature at 5 and the
  // gyroscope at 7, the accelerometer keeps its own request; with the gyroscope off, index 0, the
  // accelerometer is raised to at least 5.
  const uint8_t a = temp < records_[kGyro].odr_index ? accel_request_index_ : std::max(accel_request_index_, temp);
  accel.odr_index = std::max({a, records_[kMotionDetect].odr_index, records_[kStationaryDetect].odr_index,
                              records_[kFreeFall].odr_index});
  accel.period_ns = kOdrMap[accel.odr_index].period_ns;
  // With stationary detection on, samples may not be batched for longer than its own limit. A
  // shorter latency asked for by the accelerometer's client stays in force.
  const bool capped = records_[kStationaryDetect].enabled && accel_request_latency_ns_ >= stationary_batching_latency_ns_;
  accel.latency_ns = capped ? stationary_batching_latency_ns_ : accel_request_latency_ns_;
  // When the accelerometer runs only for others its record keeps the real period, but the sensor
  // and its interval limits see 0, as no client receives its samples.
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

// Sets the limits the sample gate checks timestamps against. A 10 ms period gives a skip limit of
// 20 ms and accepts gaps from 9 ms to 11 ms as regular.
void Icm45631Device::SetIntervals(SamplingRecord* record, uint64_t period_ns) {
  record->skip_interval_ns = 2 * period_ns;
  record->upper_interval_ns = static_cast<uint64_t>(static_cast<double>(period_ns) * 1.1);
  record->lower_interval_ns = static_cast<uint64_t>(static_cast<double>(period_ns) * 0.9);
}

void Icm45631Device::SetDownsampleCount(ImuSensorType slot) {
  SamplingRecord& r = records_[slot];
  // Each index step doubles the rate, so the difference is a power of two. With the chip at row 9,
  // 400 Hz, and temperature at row 6, 50 Hz, the shift is 3 and the mask is 7, for one reading in
  // eight. A sensor as fast as the chip gets 0.
  const int shift = chip_rate_index_ - r.odr_index;
  r.downsample_mask = r.enabled && shift > 0 ? static_cast<uint16_t>((1u << shift) - 1) : 0;
}

// Writes the merged records to the chip: rates first, then power modes, then FIFO and detectors.
// Only an error in the rates or power modes is returned.
OrvErr Icm45631Device::UpdateConfiguration() {
  // Without an interrupt line nothing drains the FIFO: it stays off.
  const bool fifo_wanted = intr_attached_ && (records_[kAccel].enabled || records_[kGyro].enabled ||
                                              records_[kTemp].enabled || records_[kStationaryDetect].enabled);
  // One time is taken for both rate changes, so the accelerometer and gyroscope carry the same
  // configuration time when both change.
  config_time_ns_ = OrvGetCurrentTimeNs();
  OrvErr err = SetAccelConfig(kFullScale, static_cast<uint8_t>(kOdrMap[records_[kAccel].odr_index].code));
  if (err == kOrvErrNone) {
    err = SetGyroConfig(kFullScale, static_cast<uint8_t>(kOdrMap[records_[kGyro].odr_index].code));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  chip_rate_index_ = std::max(records_[kGyro].odr_index, records_[kAccel].odr_index);
  // The accelerometer is off at index 0, uses mode 3 when its own client is active and mode 2 when
  // it runs only for temperature or a detector.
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
  // On the way up the interrupt is enabled before the detector; on the way down the detector stops
  // before its interrupt goes. Free fall below keeps the same order and also stops its debounce
  // timer in between.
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

// Changes only the range and rate fields of the shadow value. A result equal to the shadow needs
// no bus access and leaves the configuration time alone.
OrvErr Icm45631Device::SetAccelConfig(uint8_t full_scale, uint8_t odr_code) {
  const uint8_t value = kAccelOdr.Set(kAccelFullScale.Set(regs_.accel_config0, full_scale), odr_code);
  if (value == regs_.accel_config0) {
    ORV_CHIP_LOGV("Accel configuration change skipped.");
    return kOrvErrNone;
  }
  accel_config_time_ns_ = config_time_ns_;
  return WriteKept(kNotActiveRegs, kRegAccelConfig0, value, &regs_.accel_config0,
                   "%sFailed to write accelerometer configuration.");
}

OrvErr Icm45631Device::SetGyroConfig(uint8_t full_scale, uint8_t odr_code) {
  // Bit 7 is not kept.
  const auto value = static_cast<uint8_t>(kGyroOdr.Prep(odr_code) | kGyroFullScale.Prep(full_scale));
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

// Chooses how many first samples to drop after a mode change. It reads the old modes from the
// shadow, so it must run before SetPowerMode updates that. Going from mode 2 to 3 drops two
// accelerometer samples; starting from off drops one if the gyroscope was already running,
// otherwise none.
void Icm45631Device::UpdateDiscardCount(uint8_t accel_mode, uint8_t gyro_mode) {
  const uint8_t old_accel = kAccelMode.Get(regs_.pwr_mgmt0);
  const uint8_t old_gyro = kGyroMode.Get(regs_.pwr_mgmt0);
  if (accel_mode == 3 && accel_mode != old_accel && sensor(kAccel) != nullptr) {
    sensor(kAccel)->set_discard_count(old_accel == 2 ? 2 : old_gyro != 0 ? 1 : 0);
  }
  if (gyro_mode != 0 && gyro_mode != old_gyro && sensor(kGyro) != nullptr) {
    sensor(kGyro)->set_discard_count(old_accel != 0 ? 1 : 0);
  }
}

// Switches both sensors in a single register write. The discard counts are set before the write so
// that they are in place when the first samples of the new mode arrive.
OrvErr Icm45631Device::SetPowerMode(uint8_t accel_mode, uint8_t gyro_mode) {
  Connection c(this, kNotActiveRegs);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const uint8_t value = kGyroMode.Set(kAccelMode.Set(regs_.pwr_mgmt0, accel_mode), gyro_mode);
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
  // The time is taken after the write succeeded. ProcessSample measures the gyroscope's warm-up
  // from it, so an earlier time would let samples through too soon.
  const uint64_t t = OrvGetCurrentTimeNs();
  const uint8_t old_accel = kAccelMode.Get(regs_.pwr_mgmt0);
  const uint8_t old_gyro = kGyroMode.Get(regs_.pwr_mgmt0);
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

// The path of each reading: warm-up check, validity check, conversion, gate, then delivery.
// Invalid data is returned only for the first two; a sample the gate refuses still returns
// success, because CountGateEvent has already recorded why.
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
  // Read before OnSample, which decrements the count, so the gate judges this sample by the state
  // it arrived in.
  const bool discarding = sensor->discard_count() != 0;
  const OrvImuGateSlot gate{r.last_sample_ns, r.lower_interval_ns, r.upper_interval_ns, r.skip_interval_ns,
                            r.latency_ns};
  const OrvImuGateSample at_gate{time, OrvGetCurrentTimeNs(), discarding && slot <= kGyro,
                                 slot <= kTemp && r.enabled && !discarding};
  if (!OrvImuGatePass(gate, at_gate,
                      [&](OrvImuGateEvent event, uint64_t value) { CountGateEvent(slot, event, value); })) {
    return kOrvErrNone;
  }
  // Driver latency is recorded only for unbatched sensors, since with batching the wait in the
  // FIFO would dominate the figure.
  if (r.latency_ns == 0) {
    (void)OrvSensor::UpdateSampleLatencyStat(&sensor->mutable_sample_latency_stat()->driver_3_ns, time);
  }
  if (sensor->OnSample(*sample) != kOrvErrNone) {
    RecordEvent(kSampleSendErr);
  } else if (slot <= kTemp) {
    RecordEvent(slot == kAccel ? kAccelSample : slot == kGyro ? kGyroSample : kTempSample);
  }
  // Set even when sending failed, as the reading itself was on time; a refused sample returned
  // earlier and leaves the old timestamp for the next comparison.
  r.last_sample_ns = time;
  return kOrvErrNone;
}

void Icm45631Device::CountGateEvent(ImuSensorType slot, OrvImuGateEvent event, uint64_t value) {
  // In the order of the gate's findings; a dropped sample counts on its own sensor's row.
  static constexpr Icm45631EventId kRows[] = {kMonotonicTimeErr,     kAccelSampleDropped, kSkippedPeriodErr,
                                              kIrregularIntervalErr, kFutureTimeErr,      kBatchedSampleErr,
                                              kLatencyViolationErr};
  // The table can name only one row for a dropped sample, so this case picks the row by slot
  // before the lookup.
  if (event == OrvImuGateEvent::kSampleDropped) {
    RecordEvent(slot == kAccel ? kAccelSampleDropped : kGyroSampleDropped);
    return;
  }
  RecordEvent(kRows[static_cast<size_t>(event)]);
  if (event == OrvImuGateEvent::kFutureTime) {
    SetMaxEventValue(kMaxFutureTime, static_cast<uint32_t>(value));
  }
}

// Finds how soon the FIFO must be drained for the most demanding sensor. No sensor can be served
// faster than its period, so 10 ms with latency 0 counts as 10 ms, and beside one at 20 ms with
// latency 100 ms the result is 10 ms, subject to kMinLatencyNs. With none running it is the
// largest 64-bit value.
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
  // With the FIFO on, the processor wakes at the interrupt rate; without it, the chip's sample
  // rate is the activity.
  activity_rate_hz_.store(fifo_enabled_ ? expected_interrupt_rate_ : chip_rate_hz_, std::memory_order_relaxed);
}

}  // namespace orv::icm45631
