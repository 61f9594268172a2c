/*
 * Turns sampling requests for the slots of an ST inertial chip into register settings, and the
 * chip's interrupts into samples and one-shot events for the sensors. A request enters at
 * ConfigSampling, is kept in records_, and UpdateOperatingMode applies the whole set again: run
 * rates, FIFO, interrupt routing. In the other direction InterruptTask reads the status flags,
 * drains the FIFO or reads the data registers, and passes what it read through ProcessSample to
 * the sensor. Chip differences come from chip_, and copy_ mirrors the registers so that unchanged
 * values are not written again. The state belongs to the driver's context; the dump and the
 * activity rate read atomics that PublishState fills.
 */
#include "drivers/motion/st_imu_device.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_imu_util.h"
#include "drivers/motion/st_imu_sensor.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

// The events that count for the device's life; every other one starts over when it goes idle.
constexpr uint32_t kLifeEvents[] = {StImuDevice::kConfigSamplingErr, StImuDevice::kSampleSendErr,
                                    StImuDevice::kMonotonicTimeErr, StImuDevice::kMdEvent, StImuDevice::kSdEvent};

// The same bit starts the reset and tells of its end: ResetDevice writes it, then polls until it
// reads 0.
constexpr uint8_t kCtrl3Reset = 0x01;
constexpr uint8_t kInt1FifoOverrunFull = 0x30;
constexpr uint8_t kInt1FifoThreshold = 0x08;
constexpr uint8_t kInt1GyroReady = 0x02;
constexpr uint8_t kInt1AccelReady = 0x01;
constexpr uint8_t kMd1WakeUp = 0x20;
constexpr uint8_t kMd1Sleep = 0x80;
constexpr uint8_t kMd1FreeFall = 0x10;
// Waited before each of the two averages, once with the self-test mode off and once with it on, so
// a test of one sensor sleeps at least 200 ms.
constexpr uint64_t kSelfTestSettleNs = 100'000'000;
constexpr size_t kSelfTestSamples = 5;

// Event values are 32 bits wide while times are 64-bit nanoseconds. A duration of 5 s is
// 5,000,000,000 ns, which a plain cast would turn into 705,032,704; here it becomes 4,294,967,295.
uint32_t SaturatedU32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Gives 0 when `to` is not after `from`. The plain unsigned difference would wrap to a huge
// number, for example when an edge time lies just after the clock reading it is compared with.
uint64_t Elapsed(uint64_t from, uint64_t to) { return to > from ? to - from : 0; }

}  // namespace

// Order matters here. ProcessSample adds the slot number to kAccelSample, and CountGateEvent adds
// it to kAccelSampleDropped, so the five names from AccelSample to SdEvent and the three
// dropped-sample names have to stay adjacent and in slot order.
const char* const StImuDevice::kSharedEventNames[kSharedEventCount] = {
    "IntrHandlingSlow",     "ConfigSamplingErr",   "SampleSendErr",          "MonotonicTimeErr",
    "FutureTimeErr",        "IrregularIntervalErr", "SkippedPeriodErr",      "GyroRingdownDelay",
    "LatencyViolationErr",  "AccelSample",          "GyroSample",            "TempSample",
    "MdEvent",              "SdEvent",              "AccelSampleDropped",    "GyroSampleDropped",
    "TempSampleDropped",    "BatchedSampleErr",     "FifoWatermarkExceeded", "MaxQueuedInterruptTime",
    "MaxConfigTime",        "MaxInterruptProcessTime", "MaxFutureTime",      "GyroDiscardWarmupSample",
};

StImuDevice::StImuDevice(const StImuChipInfo& chip, StImuFifo* fifo)
    : chip_(chip), kOrvChipLogPrefix(chip.log_prefix), fifo_(fifo) {}

StImuDevice::~StImuDevice() = default;

// Null for a number past the last slot and for a slot whose sensor was not created, for instance
// because its registry node is missing. Callers therefore test the result before they use it.
StImuSensor* StImuDevice::sensor(ImuSensorType slot) const {
  return slot < kImuSlots ? sensors_[slot].get() : nullptr;
}

// ---- The rate table ----

uint8_t StImuDevice::GetOdrMapIndex(int64_t period_ns) const {
  // Row 0 is the rate of a sensor that is off.
  return period_ns <= 0 ? 0
                        : static_cast<uint8_t>(OrvImuOdrIndex(chip_.odr_map, chip_.first_odr_index, chip_.odr_rows,
                                                              period_ns));
}

// The period the chip really runs for a request: the request picks a row of the rate table and the
// row's own period comes back. A period of 0 or less gives row 0, the row of a sensor that is off.
int64_t StImuDevice::GetHwPeriodNs(int64_t period_ns) const {
  return static_cast<int64_t>(OdrRow(GetOdrMapIndex(period_ns)).period_ns);
}

uint16_t StImuDevice::GetDiscardCount(ImuSensorType slot, int index) const {
  const StImuOdrRow& row = OdrRow(static_cast<uint8_t>(index));
  return slot == kImuAccel ? row.accel_discard : (slot == kImuGyro ? row.gyro_discard : 0);
}

// Zero or less stays 0, which means off in the records. A rate slot is held between its own
// minimum and the chip's maximum. Slots above the temperature have no rate, so a positive period
// of any length becomes the maximum, and two such requests then compare equal in ConfigSampling.
int64_t StImuDevice::ClampSamplingPeriodNs(ImuSensorType slot, int64_t period_ns) const {
  if (period_ns <= 0) {
    return 0;
  }
  if (slot > kImuTemp) {
    return chip_.max_period_ns;
  }
  return std::clamp(period_ns, chip_.min_period_ns[slot], chip_.max_period_ns);
}

// Each enabled rate sensor counts with the longer of its period and its latency, since it cannot
// deliver faster than either. With an accelerometer at 5 ms and no latency, and a gyroscope at 20
// ms with 100 ms latency, the terms are 5 and 100 ms and the result is 5 ms. With no rate sensor
// enabled the result is the largest 64-bit value.
uint64_t StImuDevice::GetMinLatency() const {
  uint64_t min = std::numeric_limits<uint64_t>::max();
  for (int slot = kImuAccel; slot <= kImuTemp; slot++) {
    const SensorInfo& r = records_[slot];
    if (r.enabled) {
      min = std::min(min, static_cast<uint64_t>(std::max(r.period_ns, r.latency_ns)));
    }
  }
  return min;
}

// Here 0 stands for "none yet", so it is also the result when no rate sensor is enabled, unlike
// GetMinLatency, which then gives the maximum.
uint64_t StImuDevice::GetMinPeriod() const {
  uint64_t min = 0;
  for (int slot = kImuAccel; slot <= kImuTemp; slot++) {
    const SensorInfo& r = records_[slot];
    if (r.enabled && (min == 0 || static_cast<uint64_t>(r.period_ns) < min)) {
      min = static_cast<uint64_t>(r.period_ns);
    }
  }
  return min;
}

// Detection slots count as well as rate slots: a lone motion detect request keeps the interrupt
// line attached.
bool StImuDevice::IsActive() const {
  return std::any_of(std::begin(records_), std::end(records_), [](const SensorInfo& r) { return r.enabled; });
}

// ---- Register copies ----

OrvErr StImuDevice::WriteReg(uint8_t reg, uint8_t value, bool always) {
  // A value equal to the copy costs no bus access. `always` is for cases where the chip may hold
  // something other than the copy.
  if (!always && copy_[reg] == value) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(reg, value);
  if (err == kOrvErrNone) {
    // The copy moves only after the bus accepted the write. After a failure it still differs from
    // the wanted value, so the next call with that value writes again instead of skipping.
    copy_[reg] = value;
  }
  return err;
}

OrvErr StImuDevice::WriteRegs(uint8_t reg, const uint8_t* values, size_t len, bool always) {
  // The block is compared and written as a whole: one differing byte sends all `len` bytes. The
  // range from `reg` has to lie within the copies.
  if (!always && std::memcmp(copy_ + reg, values, len) == 0) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(reg, values, len);
  if (err == kOrvErrNone) {
    std::memcpy(copy_ + reg, values, len);
  }
  return err;
}

OrvErr StImuDevice::LoadCopies(uint8_t reg, size_t len) {
  // Reads into a local block first, so a failed read leaves the copies as they were. More than 16
  // registers, or a range past the end of the copies, is refused before the bus is touched.
  uint8_t values[16] = {};
  if (len > sizeof(values) || reg + len > sizeof(copy_)) {
    return kOrvErrTooBig;
  }
  OrvErr err = bus().Read(reg, values, len);
  if (err == kOrvErrNone) {
    std::memcpy(copy_ + reg, values, len);
  }
  return err;
}

// ---- Probe ----

bool StImuDevice::IsPresent() {
  ORV_LOGV("%s::%s", chip_.name, "IsPresent");
  // Uses of the bus nest: ResetDevice already holds one when it calls IsPresent. Each lasts until
  // its scope ends.
  BusUse use(this);
  if (!use.ok()) {
    ORV_CHIP_LOGE("Failed to open I3C connection.");
    return false;
  }
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegWhoAmI, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read WHO_AM_I register: err = %d.", static_cast<int>(err));
    return false;
  }
  ORV_CHIP_LOGI("WHO_AM_I = %02x.", id);
  return id == chip_.who_am_i;
}

// An absent chip is not an error here. The result is kOrvErrNone either way, and the answer lies
// in `present` alone.
OrvErr StImuDevice::Identify(bool* present) {
  ORV_LOGV("%s::%s", chip_.name, "InitDerived");
  *present = IsPresent();
  if (!*present) {
    ORV_CHIP_LOGI("Device not found on bus.");
  }
  return kOrvErrNone;
}

// The code is the number of bounds that the threshold, converted to thousandths of g, reaches or
// passes. For 3.0 m/s² that is about 305.9: it passes 156, 219 and 250 but not 312, so the code is
// 3. Anything under 156 gives 0, exactly 156 gives 1, and 469 or more gives 7.
uint8_t StImuDevice::FfThresholdCode(float m_per_s_sq) {
  const double mg = m_per_s_sq * 1000.0 / 9.80665;
  static constexpr double kBounds[] = {156, 219, 250, 312, 344, 406, 469};
  uint8_t code = 0;
  while (code < std::size(kBounds) && !(mg < kBounds[code])) {
    code++;
  }
  return code;
}

OrvErr StImuDevice::ReadConfig(const OrvDriverProps& props) {
  ORV_LOGV("%s::%s", chip_.name, "InitRegistry");
  const OrvRegistryNode* n = node();
  OrvErr err = props.Get("priority", &priority_, 0u, nullptr);
  if (err != kOrvErrNone) {
    return err;
  }
  // Stays 0 when the property is absent on a chip that can do without it. EnableSystemInterrupt
  // refuses id 0, and UpdateOperatingMode then falls back to polling.
  unsigned int id = 0;
  err = n->GetPropValue("intr_id", &id);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get intr_id. (%d)", static_cast<int>(err));
    if (chip_.intr_required) {
      return err;
    }
  }
  unsigned int trigger = 2;
  err = n->GetPropValue("trigger_type", &trigger);
  if (err != kOrvErrNone || trigger >= 4) {
    ORV_CHIP_LOGE("Failed to get trigger_type. (%d/%d)", static_cast<int>(trigger), static_cast<int>(err));
    // Only an unreadable property stops a chip that requires its interrupt. A readable value of 4
    // or more is logged and replaced by 2.
    if (err != kOrvErrNone && chip_.intr_required) {
      return err;
    }
    // A trigger the platform does not know: the default, as for an absent one.
    trigger = 2;
  }
  intr().ConfigureForDevice(id, static_cast<int32_t>(trigger));
  // A chip whose line is optional says when it has none; whether a line is attached depends on the
  // id alone.
  if (!chip_.intr_required && (id == 0 || trigger == 0)) {
    ORV_CHIP_LOGD("No interrupt setting. Using polling mode.");
  } else {
    ORV_CHIP_LOGD("Using interrupt %u, trigger %u.", intr().id(), trigger);
  }

  float threshold = 0;
  err = n->GetPropValue("md_threshold_m_per_s_sq", &threshold);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get md_threshold_m_per_s_sq. (%d)", static_cast<int>(err));
    return err;
  }
  md_threshold_ = threshold;
  unsigned int ms = 0;
  if (chip_.reads_md_window) {
    err = n->GetPropValue("md_window_ms", &ms);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get md_window_ms. (%d)", static_cast<int>(err));
      return err;
    }
    // Widened before the multiplication: 5000 ms are 5,000,000,000 ns, which no longer fit 32
    // bits.
    md_window_ns_ = static_cast<uint64_t>(ms) * 1'000'000;
  }
  err = n->GetPropValue("sd_window_ms", &ms);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get sd_window_ms. (%d)", static_cast<int>(err));
    return err;
  }
  sd_window_ns_ = static_cast<uint64_t>(ms) * 1'000'000;
  // The two free-fall properties are optional, unlike the motion and stationary ones above: when
  // one is not found, its field keeps the value it had. Any other error still ends the
  // configuration.
  err = n->GetPropValue("ff_threshold_m_per_s_sq", &threshold);
  if (err == kOrvErrNone) {
    ff_threshold_code_ = FfThresholdCode(threshold);
  } else if (err != kOrvErrNotFound) {
    return err;
  }
  err = n->GetPropValue("ff_window_ms", &ms);
  if (err == kOrvErrNone) {
    ff_window_ns_ = static_cast<uint64_t>(ms) * 1'000'000;
  } else if (err != kOrvErrNotFound) {
    return err;
  }
  if (!chip_.reads_gpio_pin) {
    return kOrvErrNone;
  }
  OrvRegistryPropValue pin;
  err = n->GetPropValue("gpio_id", &pin);
  // A chip without a named pin is normal: intr_pin_ stays null and SetIntrPullState then does
  // nothing. A pin that is named but cannot be opened fails the configuration below.
  if (err == kOrvErrNotFound || pin.text() == nullptr || pin.text()[0] == '\0') {
    return kOrvErrNone;
  }
  if (err == kOrvErrNone) {
    OrvGpioMgrInst* gpio = OrvGpioMgr::inst_;
    err = gpio != nullptr ? gpio->InstOpen(pin.text(), &intr_pin_) : kOrvErrNotAvailable;
  }
  if (err != kOrvErrNone) {
    intr_pin_ = nullptr;
    ORV_CHIP_LOGI("Error %d in opening GPIO %s.", static_cast<int>(err), pin.text() != nullptr ? pin.text() : "");
  }
  return err;
}

OrvErr StImuDevice::GetFacCalRegPath() {
  return OrvImuFacCalPath(node(), kOrvChipLogPrefix, &fac_cal_path_);
}

// The calibration listener is registered before InitOnContext looks for the node, so a node that
// appears in between still arrives as an event. The property listener follows once the records and
// the FIFO have been set up, because its handlers use them.
OrvErr StImuDevice::Publish() {
  OrvErr err = GetFacCalRegPath();
  if (err != kOrvErrNone) {
    return err;
  }
  // The listeners' work runs on the driver's context with the rest of the device.
  fac_cal_listener_ = OrvRegistryMgr::RegisterEventListener(
      fac_cal_path_.c_str(), OrvRegistryMgr::kSubtreeAddsAndPropChanges, &OnFacCalNodeRegistryEvent, this,
      refcount::reffed_ptr<OrvWorker>(worker()));
  if (!fac_cal_listener_) {
    ORV_LOGE("Failed to listen on fac cal registry.");
    return kOrvErrNotAvailable;
  }
  context()->Run(&InitOnContext, this);
  err = AddEventRows();
  if (err != kOrvErrNone) {
    return err;
  }
  err = node_listener_.Listen(node(), OrvRegistryMgr::kPropChangedBit, &OnRegistryEvent, this, worker());
  if (err != kOrvErrNone) {
    return kOrvErrNotAvailable;
  }
  OrvString path;
  if (OrvRegistryMgr::inst_ != nullptr) {
    (void)OrvRegistryMgr::inst_->GetNodePath(node(), &path);
  }
  // One working sensor is enough to publish the device. A missing child node or a sensor that
  // fails is passed over, and only a count of 0 makes the whole device fail.
  size_t count = 0;
  for (uint8_t slot = 0; slot < kImuSlots; slot++) {
    const StImuSensorInfo& info = *chip_.sensors[slot];
    ORV_LOGV("%s::%s: sensor %d", chip_.sensor_class, "Init", slot);
    refcount::reffed_ptr<OrvRegistryNode> child;
    err = node()->FindChild(info.node_name, &child);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Node '%s/%s' not valid, return.", path.c_str(), info.node_name);
      continue;
    }
    // A sensor that fails stays unlisted in its slot until the teardown.
    if (AddSlotSensor(static_cast<ImuSensorType>(slot), &sensors_[slot], child.get()) == kOrvErrNone) {
      count++;
    }
  }
  if (count == 0) {
    ORV_CHIP_LOGE("Failed to initialize sensors, error = %d.", static_cast<int>(kOrvErrClient));
    return kOrvErrClient;
  }
  // The dump is a convenience: when its registration fails, the error is logged and the device is
  // published all the same.
  err = dump_.Register(chip_.dump_format, static_cast<int>(priority_), &DumpCallback, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to register debug callback, error = %d.", static_cast<int>(err));
  }
  return kOrvErrNone;
}

// The FIFO gets its device before it reads its parameters. The records are cleared before
// PublishState copies them for the dump, so the published state starts with every slot off.
void StImuDevice::InitOnContext(void* ctx) {
  auto* d = static_cast<StImuDevice*>(ctx);
  d->fifo_->Init(d);
  // Its failures are logged; the FIFO stays as the properties it could read make it.
  (void)d->fifo_->InitializeParametersFromRegistry(d->node());
  std::fill(std::begin(d->records_), std::end(d->records_), SensorInfo{});
  d->SetIntrPullState(kPullIdle);
  // A missing node is normal: the listener sees it when it comes.
  if (d->UpdateFacCalRegNode() == kOrvErrNone) {
    (void)d->InitRegistryFacCal(kImuAccel);
    (void)d->InitRegistryFacCal(kImuGyro);
  }
  d->PublishState();
}

void StImuDevice::Unpublish() {
  dump_.Unregister();
  // No listener call runs, or starts, past these.
  node_listener_.Stop();
  fac_cal_listener_ = nullptr;
  // Without a context there is no task to keep apart from, so the release runs directly on the
  // calling thread.
  if (context() != nullptr) {
    context()->Run(&ReleaseOnContext, this);
  } else {
    ReleaseOnContext(this);
  }
  RemoveEventRows();
  fac_cal_node_ = nullptr;
  intr_pin_ = nullptr;
}

// withdrawn_ is set before anything is taken down. InterruptTask, the registry handlers and the
// fake motion callback test it first, so work that was already queued runs into a return and
// touches neither the bus nor the records.
void StImuDevice::StopOnContext() {
  withdrawn_ = true;
  if (fake_md_timer_) {
    fake_md_timer_->Cancel();
    fake_md_timer_ = nullptr;
  }
  Withdraw();
}

void StImuDevice::ReleaseOnContext(void* ctx) {
  auto* d = static_cast<StImuDevice*>(ctx);
  // The line is detached before the FIFO is closed, so that no new edge queues a task that would
  // drain it.
  d->DisableSystemInterrupt();
  d->fifo_->Deinit();
}

// ---- Reset ----

OrvErr StImuDevice::ResetDevice() {
  // After one success later calls do nothing. A reset that failed leaves the flag false, so the
  // next call tries again.
  if (reset_done_) {
    return kOrvErrNone;
  }
  ORV_LOGV("%s::%s", chip_.name, "ResetDevice");
  BusUse use(this);
  DisableSystemInterrupt();
  // The pin keeps its reset pull during the whole reset, InitAfterReset included, and goes back to
  // idle below whether the reset succeeded or not.
  if (intr_pin_) {
    SetIntrPullState(kPullIdle);
    SetIntrPullState(kPullReset);
  }
  OrvErr result = kOrvErrNone;
  if (!use.ok()) {
    ORV_CHIP_LOGW("Connection is not active. Skipping Reset.");
  } else if (!IsPresent()) {
    result = kOrvErrClient;
  } else {
    // A software reset; the copies are not consulted.
    result = bus().Write(kRegCtrl3, kCtrl3Reset);
    if (result == kOrvErrNone) {
      OrvSleepNs(kResetPollNs);
      bool cleared = false;
      // Ends as soon as a read shows the reset bit clear, and after kResetPolls tries at the
      // latest. Only a cleared bit leads to InitAfterReset; otherwise the result is
      // kOrvErrTimeout.
      for (int i = 0; i < kResetPolls && !cleared; i++) {
        uint8_t ctrl3 = 0;
        if (bus().Read(kRegCtrl3, &ctrl3, 1) != kOrvErrNone) {
          continue;
        }
        cleared = (ctrl3 & kCtrl3Reset) == 0;
        if (!cleared) {
          OrvSleepNs(kResetPollNs);
        }
      }
      if (cleared) {
        result = InitAfterReset();
      } else {
        ORV_CHIP_LOGE("Reset failed.");
        result = kOrvErrTimeout;
      }
    }
  }
  if (intr_pin_) {
    SetIntrPullState(kPullIdle);
  }
  reset_done_ = result == kOrvErrNone;
  return result;
}

// ---- Sampling requests ----

void StImuDevice::RecordRequest(ImuSensorType slot, int64_t period_ns, int64_t latency_ns) {
  SensorInfo& r = records_[slot];
  // Free fall takes a row of the rate table like the three rate sensors. For the other slots the
  // index is just 1 for on and 0 for off.
  const bool rate_slot = slot <= kImuTemp || slot == kImuFreeFall;
  r.odr_index = rate_slot ? GetOdrMapIndex(period_ns) : (period_ns != 0 ? 1 : 0);
  r.period_ns = period_ns;
  r.latency_ns = latency_ns;
  r.enabled = period_ns != 0;
  // Forgets the last sample's time when the sensor goes off, so that after a later start the gate
  // does not measure an interval across the pause.
  if (period_ns == 0) {
    r.last_sample_ns = 0;
  }
  ORV_LOGD(chip_.sensor_info_line, kOrvChipLogPrefix, slot, r.enabled, r.odr_index,
           static_cast<unsigned long>(period_ns));
}

void StImuDevice::SetSensorInfo(ImuSensorType slot, int64_t period_ns, int64_t latency_ns) {
  if (slot <= kImuTemp || slot == kImuFreeFall) {
    // Samples batched at the old rate leave the FIFO first; its failures are logged.
    (void)fifo_->Flush(true);
  }
  RecordRequest(slot, period_ns, latency_ns);
}

// The result tells ConfigSampling whether the change was put off. False, as here, has it call
// UpdateOperatingMode at once; true makes it leave that call out.
bool StImuDevice::SetGyroRequest(int64_t period_ns, int64_t latency_ns) {
  SetSensorInfo(kImuGyro, period_ns, latency_ns);
  return false;
}

// The request is clamped first and only then compared with the one in force. With a minimum of 1
// ms, a request for 0.5 ms is stored as 1 ms, and repeating it changes nothing because it is
// clamped to 1 ms again. A negative latency counts as 0.
OrvErr StImuDevice::ConfigSampling(ImuSensorType slot, int64_t period_ns, int64_t latency_ns) {
  const uint64_t t0 = OrvGetCurrentTimeNs();
  if (slot >= kImuSlots) {
    return kOrvErrInvalidArg;
  }
  period_ns = ClampSamplingPeriodNs(slot, period_ns);
  latency_ns = std::max<int64_t>(latency_ns, 0);
  ORV_LOGV("%s::%s: Sensor %d period %lu ms, latency %lu ms.", chip_.name, "ConfigSampling", slot,
           static_cast<unsigned long>(period_ns / 1'000'000), static_cast<unsigned long>(latency_ns / 1'000'000));
  const SensorInfo& r = records_[slot];
  int64_t period = r.period_ns;
  int64_t latency = r.latency_ns;
  bool enabled = r.enabled;
  // A deferred gyroscope restart holds the request in force.
  if (slot == kImuGyro && PendingGyroRequest(&period, &latency)) {
    enabled = period != 0;
  }
  OrvErr result = kOrvErrNone;
  // Nothing to do in two cases: the sensor is off and is to stay off, whatever latency was asked,
  // or both period and latency are those in force. This avoids a flush and a reconfiguration,
  // which would disturb the other sensors' streams.
  if ((period_ns == 0 && !enabled) || (period_ns == period && latency_ns == latency)) {
    ORV_CHIP_LOGD("Sensor %d enabled: %d period %ld, desired %ld", slot, r.enabled, static_cast<long>(r.period_ns),
                  static_cast<long>(period_ns));
  } else {
    bool deferred = false;
    if (slot == kImuGyro) {
      deferred = SetGyroRequest(period_ns, latency_ns);
    } else {
      SetSensorInfo(slot, period_ns, latency_ns);
    }
    if (deferred) {
      ORV_CHIP_LOGD("Skipped UpdateOperatingMode.");
    } else {
      result = UpdateOperatingMode();
      if (result != kOrvErrNone) {
        ORV_CHIP_LOGE("ConfigSampling Error: %d", static_cast<int>(result));
        RecordEvent(kConfigSamplingErr);
      }
    }
  }
  SetMaxEventValue(kMaxConfigTime, SaturatedU32(Elapsed(t0, OrvGetCurrentTimeNs())));
  return result;
}

// ---- Operating mode ----

OrvErr StImuDevice::UpdateOperatingMode() {
  const uint64_t t0 = OrvGetCurrentTimeNs();
  const bool was_batching = fifo_->in_use_;
  OrvErr result = kOrvErrNone;
  // The line is attached before the chip is configured, so an edge that comes during the
  // configuration is seen. When there is no line the FIFO is switched off before the two SetConfig
  // calls below, since SetConfig chooses the temperature rate by whether the FIFO is enabled.
  if (IsActive() && EnableSystemInterrupt() != kOrvErrNone) {
    ORV_CHIP_LOGW("Fallback to polling mode.");
    fifo_->SetEnable(false);
  }
  // Both run even when the first fails. The error of the chip's own configuration takes precedence
  // in the result, and either error leaves periods and interrupt routing untouched.
  const OrvErr r = SetConfig();
  const OrvErr f = fifo_->SetConfig();
  if (r != kOrvErrNone) {
    ORV_CHIP_LOGE("SetConfig failed with error %d", static_cast<int>(r));
    result = r;
  } else if (f != kOrvErrNone) {
    ORV_CHIP_LOGE("fifo_.SetConfig failed with error %d", static_cast<int>(f));
    result = f;
  } else {
    for (int k = kImuAccel; k <= kImuTemp; k++) {
      SensorInfo& rec = records_[k];
      // While batching, accelerometer and gyroscope are reported at the requested rate even if the
      // chip runs them faster for another slot. The temperature, and everything read without the
      // FIFO, goes by the rate the chip runs.
      const uint8_t index = fifo_->in_use_ && k != kImuTemp ? rec.odr_index : rec.run_index;
      const uint64_t p = OdrRow(index).period_ns;
      if (StImuSensor* s = sensor(static_cast<ImuSensorType>(k))) {
        s->SetHardwarePeriod(rec.enabled ? static_cast<int64_t>(p) : 0);
      }
      // The limits the gate judges intervals by: 10 % to either side, and two periods for a
      // skipped sample. At a period of 10 ms they are 11 ms, 9 ms and 20 ms.
      rec.upper_interval_ns = static_cast<uint64_t>(static_cast<double>(p) * 1.1);
      rec.lower_interval_ns = static_cast<uint64_t>(static_cast<double>(p) * 0.9);
      rec.skip_interval_ns = 2 * p;
    }
    result = ConfigureInterrupts();
    if (result != kOrvErrNone) {
      ORV_CHIP_LOGE("ConfigureInterrupts failed with error %d", static_cast<int>(result));
    }
  }
  // Idle whatever a register write did: the line goes with the last slot.
  if (!IsActive()) {
    DisableSystemInterrupt();
    SetIntrPullState(kPullIdle);
    ResetSampleStats();
  }
  const uint64_t t1 = OrvGetCurrentTimeNs();
  CheckForDroppedInterrupts(t0, t1);
  if (was_batching && fifo_->in_use_) {
    ORV_CHIP_LOGD("Fifo was disabled for %luns.", static_cast<unsigned long>(Elapsed(t0, t1)));
  }
  PublishState();
  return result;
}

// Calling it again while attached does nothing. The pull is changed before the attachment, so the
// line has its level when the first edge can be taken, and goes back to idle when the attachment
// fails.
OrvErr StImuDevice::EnableSystemInterrupt() {
  if (intr().attached()) {
    return kOrvErrNone;
  }
  if (intr().id() == 0) {
    SetIntrPullState(kPullIdle);
    return kOrvErrUnsupported;
  }
  SetIntrPullState(kPullAttached);
  OrvErr err = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, worker());
  if (err != kOrvErrNone) {
    intr().LogAttachFailure(err);
    SetIntrPullState(kPullIdle);
    return err;
  }
  ORV_CHIP_LOGV("System interrupt (%p) registered.", static_cast<void*>(&intr()));
  return kOrvErrNone;
}

void StImuDevice::DisableSystemInterrupt() {
  if (!intr().attached()) {
    return;
  }
  // The latest edge is saved before the detachment, because LatestInterruptNs falls back on it
  // when the line has no edge of its own to report.
  detached_edge_ns_ = LatestInterruptNs();
  published_.latest_intr_ns.store(detached_edge_ns_, std::memory_order_relaxed);
  intr().Detach();
  ORV_CHIP_LOGV("System interrupt (%p) unregistered.", static_cast<void*>(&intr()));
}

void StImuDevice::SetIntrPullState(OrvGpio::Pull pull) {
  if (!intr_pin_) {
    return;
  }
  OrvErr err = intr_pin_->SetPull(pull);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGI("SetPull to %d failed with error %d", static_cast<int>(pull), static_cast<int>(err));
  }
}

// Derives what the chip runs (run_index) from what was asked for (odr_index), which stays as it
// is. The two differ when a detector or the temperature needs the accelerometer, or when a cap
// applies.
OrvErr StImuDevice::SetConfig() {
  SensorInfo& a = records_[kImuAccel];
  SensorInfo& g = records_[kImuGyro];
  SensorInfo& t = records_[kImuTemp];
  a.run_index = std::min(a.odr_index, chip_.index_cap[0]);
  g.run_index = std::min(g.odr_index, chip_.index_cap[1]);
  t.run_index = std::min(t.odr_index, chip_.index_cap[2]);
  // A detector needs the accelerometer at some least rate even if nobody asked for its samples.
  // With odr_index 0 and a detection row of 4, run_index becomes 4. When both detectors are on,
  // the motion detect row is the one used.
  if (records_[kImuMotionDetect].enabled) {
    a.run_index = std::max(a.odr_index, chip_.md_accel_index);
  } else if (records_[kImuStationaryDetect].enabled) {
    a.run_index = std::max(a.odr_index, chip_.sd_accel_index);
  }
  if (t.enabled) {
    if (t.run_index == chip_.temp_index_raised) {
      t.run_index++;
    }
    // The temperature is read with the accelerometer's data.
    if (!g.enabled) {
      a.run_index = std::max(a.run_index, t.run_index);
    }
    // Without the FIFO the temperature follows the fastest of the three rows, up to its cap. With
    // gyroscope 5, accelerometer 3, temperature 2 and a cap of 4, the maximum is 5 and the
    // temperature runs at row 4.
    if (!fifo_->enabled_) {
      t.run_index = std::min(std::max({g.run_index, a.run_index, t.run_index}), chip_.index_cap[2]);
    }
  }
  // All three are attempted even if one fails, so one bad write does not keep the other parts on
  // old settings. The first error in this order is returned.
  const OrvErr accel = SetAccelConfig();
  const OrvErr gyro = SetGyroConfig();
  const OrvErr embedded = SetEmbeddedFunctionConfig();
  return accel != kOrvErrNone ? accel : (gyro != kOrvErrNone ? gyro : embedded);
}

OrvErr StImuDevice::ConfigureInterrupts() {
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  const bool batching = fifo_->in_use_;
  const SensorInfo& a = records_[kImuAccel];
  const SensorInfo& g = records_[kImuGyro];
  const SensorInfo& t = records_[kImuTemp];
  // The overrun bits are on in every mode. Batching adds the threshold, giving 0x38; without the
  // FIFO, gyroscope and accelerometer data ready together give 0x33.
  uint8_t int1 = kInt1FifoOverrunFull;
  if (batching) {
    int1 |= kInt1FifoThreshold;
  } else {
    if (g.run_index != 0) {
      int1 |= kInt1GyroReady;
    }
    // An accelerometer that runs only for a detector raises no interrupt per sample: its run_index
    // is set, but neither it nor the temperature was requested. A temperature request does count,
    // because its data comes with the accelerometer's.
    if (a.run_index != 0 && (a.odr_index != 0 || t.odr_index != 0)) {
      int1 |= kInt1AccelReady;
    }
  }
  const bool md = records_[kImuMotionDetect].enabled;
  const bool sd = records_[kImuStationaryDetect].enabled;
  const bool ff = records_[kImuFreeFall].enabled;
  // Motion detect and free fall together give 0x30, all three detectors 0xB0, and none gives 0,
  // which takes their routes off the pin again.
  const uint8_t md1 = static_cast<uint8_t>((md ? kMd1WakeUp : 0) | (sd ? kMd1Sleep : 0) | (ff ? kMd1FreeFall : 0));
  OrvErr err = WriteReg(kRegInt1Ctrl, int1);
  if (err == kOrvErrNone) {
    err = WriteReg(kRegMd1Cfg, md1);
  }
  if (err == kOrvErrNone) {
    err = ConfigureEmbeddedInterrupts(md || sd || ff);
  }
  return err;
}

// ---- Polled samples ----

OrvErr StImuDevice::ReadOutputData(StImuSensor* sensor, StImuSample* sample) {
  if (sensor == nullptr) {
    return kOrvErrInvalidData;
  }
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  uint8_t words[6] = {};
  // Two bytes per value, and at most the three values a sample holds. A sensor with one value
  // reads 2 bytes, and y and z stay 0.
  const size_t len = std::min<size_t>(2 * sensor->GetDataVectorSize(), sizeof(words));
  OrvErr err = bus().Read(sensor->GetDataAddress(), words, len);
  if (err != kOrvErrNone) {
    return err;
  }
  // Raw words: the gate scales them.
  float values[3] = {};
  OrvImuWordsToSi(words, 1.0f, values, len / 2);
  sample->x = values[0];
  sample->y = values[1];
  sample->z = values[2];
  return kOrvErrNone;
}

OrvErr StImuDevice::ReadSample(ImuSensorType slot, StImuSample* sample) {
  // Only the rate slots have data registers.
  if (slot > kImuTemp) {
    return kOrvErrInvalidArg;
  }
  BusUse use(this);
  if (!use.ok()) {
    return kOrvErrIo;
  }
  uint8_t status = 0;
  OrvErr err = bus().Read(chip_.status_reg, &status, 1);
  if (err != kOrvErrNone) {
    return err;
  }
  // The status bits lie in slot order: bit 0 accelerometer, bit 1 gyroscope, bit 2 temperature. A
  // clear bit means no new data, which GetSampleAverage answers with one more try.
  if ((status & (1u << slot)) == 0) {
    return kOrvErrNotAvailable;
  }
  return ReadOutputData(sensor(slot), sample);
}

// ---- The gate ----

OrvErr StImuDevice::ProcessSample(ImuSensorType slot, StImuSample* sample) {
  // A slot without a sensor takes the sample silently and reports success; only a number past the
  // last slot is an error.
  if (slot >= kImuSlots) {
    return kOrvErrInvalidArg;
  }
  StImuSensor* s = sensor(slot);
  return s != nullptr ? ProcessSample(s, sample) : kOrvErrNone;
}

// An event travels as a sample whose x is 1 and takes the same path as data, so a slot that is not
// enabled sends nothing.
OrvErr StImuDevice::ProcessOneShotEvent(ImuSensorType slot, uint64_t time_ns) {
  StImuSample event{time_ns, 1.0f, 0, 0};
  return ProcessSample(slot, &event);
}

OrvErr StImuDevice::ProcessSample(StImuSensor* sensor, StImuSample* sample) {
  const ImuSensorType k = sensor->sensor_slot_;
  SensorInfo& r = records_[k];
  if (!r.enabled) {
    return kOrvErrNone;
  }
  const uint64_t t = sample->timestamp_ns;
  // With the gyroscope on at time T, samples stamped before T + kGyroWarmupNs are counted and
  // refused. The test goes by the sample's own time, so samples that waited in a FIFO are judged
  // by when they were taken.
  if (k == kImuGyro && t < gyro_turn_on_ns_ + kGyroWarmupNs) {
    RecordEvent(kGyroDiscardWarmupSample);
    return kOrvErrInvalidData;
  }
  // These point into the caller's sample, and the conversion below overwrites the raw words there.
  // A sample may therefore pass through here once; a second pass would convert converted values.
  float* values[3] = {&sample->x, &sample->y, &sample->z};
  const size_t count = std::min<size_t>(sensor->GetDataVectorSize(), 3);
  // Has to come before the conversion, since the limit is in raw words. A refused sample also uses
  // up one of the samples still to be discarded, so bad words do not lengthen the discard phase.
  if (chip_.raw_limit != 0 && k <= kImuTemp) {
    for (size_t i = 0; i < count; i++) {
      if (static_cast<int32_t>(*values[i]) > chip_.raw_limit) {
        RecordEvent(chip_.invalid_sample_event + static_cast<uint32_t>(k));
        if (sensor->discard_count_ != 0) {
          sensor->discard_count_--;
        }
        return kOrvErrInvalidData;
      }
    }
  }
  for (size_t i = 0; i < count; i++) {
    *values[i] = sensor->ConvertRawData(static_cast<int16_t>(static_cast<int32_t>(*values[i])));
  }
  const uint64_t n = OrvGetCurrentTimeNs();
  const OrvImuGateSlot gate{r.last_sample_ns, r.lower_interval_ns, r.upper_interval_ns, r.skip_interval_ns,
                            static_cast<uint64_t>(r.latency_ns)};
  const OrvImuGateSample at_gate{t, n, k <= kImuTemp && sensor->discard_count_ != 0, k <= kImuTemp};
  // The gate may report findings through the callback whether or not it lets the sample pass. A
  // sample it holds back leaves last_sample_ns alone and still counts as handled for the caller.
  if (!OrvImuGatePass(gate, at_gate, [&](OrvImuGateEvent event, uint64_t value) { CountGateEvent(k, event, value); })) {
    return kOrvErrNone;
  }
  if (r.latency_ns == 0) {
    OrvStatMax(sensor->mutable_sample_latency_stat()->driver_3_ns, n - t);
  }
  if (sensor->OnSample(*sample) == kOrvErrNone) {
    // The rows from kAccelSample go up to stationary detect. Free fall has no row there, and
    // counting it would raise the event that follows.
    if (k <= kImuStationaryDetect) {
      RecordEvent(static_cast<uint32_t>(kAccelSample) + k);
    }
  } else {
    RecordEvent(kSampleSendErr);
  }
  // Moves on even when the sensor could not take the sample, so the next interval is measured from
  // this one and a failed delivery is not also counted as a skipped period.
  r.last_sample_ns = t;
  return kOrvErrNone;
}

void StImuDevice::CountGateEvent(ImuSensorType slot, OrvImuGateEvent event, uint64_t value) {
  // In the order of the gate's findings; a dropped sample counts on its own sensor's row.
  static constexpr uint32_t kRows[] = {kMonotonicTimeErr,     kAccelSampleDropped, kSkippedPeriodErr,
                                       kIrregularIntervalErr, kFutureTimeErr,      kBatchedSampleErr,
                                       kLatencyViolationErr};
  // The gate's finding is the index into kRows, so both have to keep the same order. For a dropped
  // sample the slot is added: the gyroscope, slot 1, lands on the row after the accelerometer's.
  RecordEvent(kRows[static_cast<size_t>(event)] + (event == OrvImuGateEvent::kSampleDropped ? slot : 0));
  if (event == OrvImuGateEvent::kFutureTime) {
    SetMaxEventValue(kMaxFutureTime, SaturatedU32(value));
  }
}

OrvErr StImuDevice::FlushFifo() { return fifo_->in_use_ ? fifo_->Flush(true) : kOrvErrNone; }

// Frames a FIFO drain, called once with `start` true and once with it false. The drain time is set
// at one of the two calls, as the chip's table says, and at the end it is set before EndBatch. A
// `time_ns` of 0 means now.
void StImuDevice::UpdateBatchFlush(bool start, uint64_t time_ns) {
  const uint64_t drain_ns = time_ns != 0 ? time_ns : OrvGetCurrentTimeNs();
  for (int k = kImuAccel; k <= kImuTemp; k++) {
    StImuSensor* s = sensor(static_cast<ImuSensorType>(k));
    if (s == nullptr || !records_[k].enabled) {
      continue;
    }
    if (start) {
      s->StartBatch();
    }
    if (start == chip_.drain_time_at_batch_start && s->sample_fifo() != nullptr) {
      s->sample_fifo()->set_last_hw_drain_ns(drain_ns);
    }
    if (!start) {
      s->EndBatch();
    }
  }
}

// ---- Statistics ----

void StImuDevice::ResetSampleStats() {
  for (uint32_t id = 0; id < EventCount(); id++) {
    if (std::find(std::begin(kLifeEvents), std::end(kLifeEvents), id) == std::end(kLifeEvents)) {
      SetEventValue(id, 0);
    }
  }
}

// ---- Interrupts ----

uint64_t StImuDevice::LatestInterruptNs() {
  // After a detachment, or before the first edge of a new attachment, the edge saved by
  // DisableSystemInterrupt answers instead.
  const OrvTimestamp edge = intr().latest_edge();
  return edge != 0 ? OrvInterruptTimeNs(edge) : detached_edge_ns_;
}

StImuDevice::InterruptFlags StImuDevice::GetInterruptFlags() {
  // Without an attached line, or after a bus error, all flags come back 0, which callers take as
  // nothing to do.
  InterruptFlags flags{};
  if (!intr().attached()) {
    return flags;
  }
  BusUse use(this);
  if (!use.ok()) {
    return flags;
  }
  uint8_t block[8] = {};
  uint8_t wake = 0;
  const size_t len = std::min<size_t>(chip_.flags_len, sizeof(block));
  if (chip_.wake_up_src_reg != 0 && bus().Read(chip_.wake_up_src_reg, &wake, 1) != kOrvErrNone) {
    return flags;
  }
  if (bus().Read(chip_.flags_reg, block, len) != kOrvErrNone) {
    return flags;
  }
  // Chips without a separate wake-up register have that byte inside the block just read; the
  // others had it read above.
  if (chip_.wake_up_src_reg == 0) {
    wake = block[chip_.wake_up_src_offset];
  }
  const uint8_t status = block[chip_.status_offset];
  flags.accel = status & 0x01;
  flags.gyro = (status >> 1) & 0x01;
  flags.temp = (status >> 2) & 0x01;
  if (fifo_->in_use_) {
    if (chip_.fifo_status_offset >= 0) {
      // The FIFO status lies in the same block, so it is handed to the FIFO instead of being read
      // again. The watermark flag is the top bit of its second byte.
      const size_t off = static_cast<size_t>(chip_.fifo_status_offset);
      fifo_->SetFifoStatus(block + off, len - off);
      flags.fifo = (block[off + 1] >> 7) & 0x01;
    } else {
      // Read once for the drain that follows.
      (void)fifo_->ReadFifoStatus();
      flags.fifo = fifo_->watermark_flag_ ? 1 : 0;
    }
  }
  // Normally the three lowest bits tell of motion; in flag mode bit 3 does. A wake byte of 0x13
  // thus gives motion 1 and stationary 1 (bit 4), free fall 0 (bit 5); in flag mode the same byte
  // gives motion 0.
  flags.motion = (wake & (wake_up_flag_mode_ ? 0x08 : 0x07)) != 0 ? 1 : 0;
  flags.stationary = (wake >> 4) & 0x01;
  flags.free_fall = (wake >> 5) & 0x01;
  ORV_CHIP_LOGV("%d %d %d / %d %d %d/ %d", flags.accel, flags.gyro, flags.temp, flags.motion, flags.stationary,
                flags.free_fall, flags.fifo);
  // The embedded-function flags clear as they are read: one read by a second look (or by the
  // check after a reconfiguration) is kept for the next task.
  carried_events_.motion |= flags.motion;
  carried_events_.stationary |= flags.stationary;
  carried_events_.free_fall |= flags.free_fall;
  return flags;
}

void StImuDevice::EnqueueInterruptTask(uint64_t time_ns) {
  OrvWorker* w = worker();
  if (w == nullptr) {
    return;
  }
  OrvErr err = OrvInterruptWorkData<StImuDevice>::Enqueue(w, this, time_ns);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to queue the interrupt task with error %d.", static_cast<int>(err));
  }
}

// Handles one interrupt, whose edge time `t` also stamps the samples read without the FIFO. The
// order is: read flags, send free fall, take the samples, look at the flags again, then send
// motion and stationary events. The second look decides whether another pass is queued.
void StImuDevice::InterruptTask(uint64_t t) {
  if (withdrawn_) {
    return;
  }
  const uint64_t s = OrvGetCurrentTimeNs();
  bool fresh = false;
  // A task is fresh when its time lies after the last one's. Samples read in a task that is not
  // fresh are dropped, as their time was already used. Keeping the smaller of `s` and `t` stops an
  // edge time ahead of the clock from making later tasks look old: with t = 1000 and s = 990, 990
  // is kept.
  if (t > last_task_ns_) {
    fresh = true;
    last_task_ns_ = std::min(s, t);
    SetMaxEventValue(kMaxQueuedInterruptTime, SaturatedU32(Elapsed(t, s)));
  } else if (last_task_ns_ > s) {
    // The clock went back.
    fresh = true;
    last_task_ns_ = s;
  }
  const bool batching = fifo_->in_use_;
  InterruptFlags flags = GetInterruptFlags();
  // Events a previous look read, with this task's.
  flags.motion = carried_events_.motion;
  flags.stationary = carried_events_.stationary;
  flags.free_fall = carried_events_.free_fall;
  // Cleared here, so that anything found in it at the end of the task comes from a later look at
  // the flags.
  carried_events_ = {};
  // The flags above were still read in the old mode; the change takes effect with the second look.
  // The same time limit holds back the motion event below.
  if (md_valid_after_ns_ < t) {
    wake_up_flag_mode_ = false;
  }
  ORV_CHIP_LOGV("Interrupt - xl:%d g:%d t:%d fifo:%d md:%d sd:%d ff:%d", flags.accel, flags.gyro, flags.temp,
                flags.fifo, flags.motion, flags.stationary, flags.free_fall);
  if (records_[kImuFreeFall].enabled && flags.free_fall != 0) {
    (void)ProcessOneShotEvent(kImuFreeFall, t);
  }
  uint64_t u = 0;
  InterruptFlags flags2{};
  if (batching) {
    // A task that starts more than half a reference period after its edge finds words the chip
    // wrote after it: its frame cannot end at the edge, and ends at the drain.
    const uint64_t period = fifo_->time_sync_.period_ns();
    // With a period of 10 ms a task that starts 4 ms after its edge is prompt and one that starts
    // 6 ms after it is not. A period of 0, before there is an estimate, counts as prompt.
    const bool prompt = period == 0 || Elapsed(t, s) <= period / 2;
    // The edge also has to be the latest one, or words written up to a newer edge would be taken
    // for this frame. A requeued task fails this test, because its time is a clock reading and not
    // an edge.
    if (flags.fifo != 0 && fresh && prompt && LatestInterruptNs() == t && !fifo_->sync_pending_) {
      fifo_->time_sync_.interrupt_ns_ = t;
      fifo_->time_sync_.interrupt_frame_ = true;
    }
    (void)fifo_->Flush(false);
    u = OrvGetCurrentTimeNs();
    flags2 = GetInterruptFlags();
  } else {
    // All data is read and the flags are looked at again before any sample is handed on. The
    // second look then shows what arrived during the reads, not what piled up while the sensors
    // handled their samples.
    const uint8_t ready[3] = {flags.accel, flags.gyro, flags.temp};
    StImuSample samples[3] = {};
    bool read[3] = {};
    for (int k = kImuAccel; k <= kImuTemp; k++) {
      StImuSensor* sensor_k = sensor(static_cast<ImuSensorType>(k));
      read[k] = ready[k] != 0 && sensor_k != nullptr && ReadOutputData(sensor_k, &samples[k]) == kOrvErrNone;
    }
    u = OrvGetCurrentTimeNs();
    flags2 = GetInterruptFlags();
    for (int k = kImuAccel; k <= kImuTemp; k++) {
      if (!read[k]) {
        continue;
      }
      StImuSensor* sensor_k = sensor(static_cast<ImuSensorType>(k));
      // The first figure is the wait from the edge to the start of this task, the second the time
      // from the edge until the data was read.
      OrvStatMax(sensor_k->mutable_sample_latency_stat()->driver_1_ns, Elapsed(t, s));
      OrvStatMax(sensor_k->mutable_sample_latency_stat()->driver_2_ns, Elapsed(t, u));
      samples[k].timestamp_ns = t;
      // The first read after batching stopped may find the last drained sample again.
      if (fifo_->DrainedAgain(static_cast<uint8_t>(k), samples[k], s, records_[k].upper_interval_ns)) {
        ORV_CHIP_LOGV("Sample of sensor %d already drained from the FIFO.", k);
      } else if (fresh) {
        (void)ProcessSample(static_cast<ImuSensorType>(k), &samples[k]);
      }
    }
  }
  if (records_[kImuMotionDetect].enabled && flags.motion != 0 && md_valid_after_ns_ < t) {
    // The samples that led up to the motion are drained before the event is sent, so they reach
    // their sensors ahead of it. This happens even when the event itself is suppressed.
    if (fifo_->continuous_mode_) {
      fifo_->capture_samples_ = true;
      (void)fifo_->Flush(false);
    }
    if (suppress_md_) {
      ORV_CHIP_LOGV("Motion detect event suppressed.");
    } else {
      (void)ProcessOneShotEvent(kImuMotionDetect, t);
    }
  }
  if (records_[kImuStationaryDetect].enabled && flags.stationary != 0) {
    if (suppress_sd_) {
      ORV_CHIP_LOGV("Stationary detect event suppressed.");
      // One time is held, that of the latest suppressed event. It is sent when the suppression
      // ends, in OnRegistryEventStationaryDetect.
      suppressed_sd_ns_ = t;
    } else {
      (void)ProcessOneShotEvent(kImuStationaryDetect, t);
    }
  }
  const bool events_left =
      (carried_events_.motion | carried_events_.stationary | carried_events_.free_fall) != 0;
  // While batching, the data-ready bits do not count as work left: the samples come through the
  // FIFO, so only its watermark and the events matter.
  const bool work_left =
      events_left || (batching ? flags2.fifo != 0 : (flags2.accel | flags2.gyro | flags2.temp | flags2.fifo) != 0);
  if (!work_left) {
    requeues_ = 0;
    requeue_limit_logged_ = false;
  } else {
    const uint64_t latest = LatestInterruptNs();
    if (latest > s && latest < OrvGetCurrentTimeNs()) {
      // A newer interrupt has its own task.
      RecordEvent(kIntrHandlingSlow);
    } else if (requeues_ >= kMaxInterruptRequeues) {
      // Status bits that stay set (a stuck chip, failing data reads) would keep the context busy
      // for good: the next edge or sample timer looks again.
      requeues_ = 0;
      if (!requeue_limit_logged_) {
        requeue_limit_logged_ = true;
        ORV_CHIP_LOGW("Interrupt status still set after %u passes; waiting for the next interrupt.",
                      static_cast<unsigned>(kMaxInterruptRequeues));
      }
    } else {
      // The next pass carries `u`, taken once this pass had its data. That is later than this
      // task's recorded time, so the pass counts as fresh and its samples get a new timestamp.
      requeues_++;
      EnqueueInterruptTask(u);
    }
  }
  SetMaxEventValue(kMaxInterruptProcessTime, SaturatedU32(Elapsed(s, OrvGetCurrentTimeNs())));
  published_.latest_intr_ns.store(LatestInterruptNs(), std::memory_order_relaxed);
  published_.last_task_ns.store(last_task_ns_, std::memory_order_relaxed);
}

// Looks after a reconfiguration for an interrupt that got lost. An edge within the interval has
// its own task, so only a warning is logged. Otherwise a flag that is set without such an edge
// would wait for an edge that may not come, and a task is queued for it.
void StImuDevice::CheckForDroppedInterrupts(uint64_t start_ns, uint64_t end_ns) {
  const uint64_t latest = LatestInterruptNs();
  if (latest > start_ns && latest < end_ns) {
    ORV_CHIP_LOGW("Config sampling too slow. Took %luns.", static_cast<unsigned long>(Elapsed(start_ns, end_ns)));
    return;
  }
  if (GetInterruptFlags().any()) {
    // The edge time is unknown, so the middle of the interval stands in for it: 1000 and 2000 give
    // 1000 + 500 = 1500. Halving before adding keeps the sum within 64 bits.
    EnqueueInterruptTask(end_ns / 2 + start_ns / 2);
  }
}

// ---- Registry listeners ----

void StImuDevice::OnRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<StImuDevice*>(ctx)->OnRegistryEvent(event);
}

void StImuDevice::OnRegistryEvent(OrvRegistryEvent* event) {
  if (withdrawn_ || event->node() == nullptr) {
    return;
  }
  // Read failures are logged by the registry and change nothing.
  if (std::strcmp(event->node()->name(), "motion_detect") == 0) {
    (void)OnRegistryEventMotionDetect(event);
  } else if (std::strcmp(event->node()->name(), "stationary_detect") == 0) {
    (void)OnRegistryEventStationaryDetect(event);
  }
}

OrvErr StImuDevice::OnRegistryEventMotionDetect(OrvRegistryEvent* event) {
  const OrvRegistryNode* n = event->node();
  if (std::strcmp(event->prop(), "fake_motion_detect") == 0) {
    OrvImuFakeMotionRequest request{};
    OrvErr err = OrvImuReadFakeMotionRequest(n, &request);
    if (err == kOrvErrInvalidData) {
      ORV_CHIP_LOGE("fake_motion_detect of %d s refused.", request.asked_seconds);
    }
    return err == kOrvErrNone ? StartFakeMotionDetectTimer(request.seconds, request.periodic) : err;
  }
  if (std::strcmp(event->prop(), "suppress") == 0) {
    bool suppress = false;
    OrvErr err = OrvImuReadSuppress(n, &suppress);
    if (err != kOrvErrNone) {
      return err;
    }
    if (suppress) {
      ORV_CHIP_LOGD("Suppressing motion detect event.");
    } else {
      ORV_CHIP_LOGD("Allowing motion detect event.");
    }
    suppress_md_ = suppress;
  }
  return kOrvErrNone;
}

OrvErr StImuDevice::OnRegistryEventStationaryDetect(OrvRegistryEvent* event) {
  if (std::strcmp(event->prop(), "suppress") != 0) {
    return kOrvErrNone;
  }
  bool suppress = false;
  OrvErr err = OrvImuReadSuppress(event->node(), &suppress);
  if (err != kOrvErrNone) {
    return err;
  }
  if (suppress) {
    ORV_CHIP_LOGD("Suppressing stationary detect event.");
    suppress_sd_ = true;
    return kOrvErrNone;
  }
  ORV_CHIP_LOGD("Allowing stationary detect event.");
  suppress_sd_ = false;
  // Lifting the suppression sends the held event with its original time. The held time is cleared
  // before the call, so lifting it twice does not send the event twice; 0 means none is held.
  if (suppressed_sd_ns_ != 0) {
    const uint64_t held = suppressed_sd_ns_;
    suppressed_sd_ns_ = 0;
    return ProcessOneShotEvent(kImuStationaryDetect, held);
  }
  return kOrvErrNone;
}

void StImuDevice::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<StImuDevice*>(ctx)->OnFacCalNodeRegistryEvent(event);
}

void StImuDevice::OnFacCalNodeRegistryEvent(OrvRegistryEvent* event) {
  if (withdrawn_ || event->node() == nullptr ||
      (event->subtype() != OrvRegistryEvent::kNodeAdded && event->subtype() != OrvRegistryEvent::kPropChanged) ||
      !OrvPathIsNodeOrBelow(event->path(), fac_cal_path_.c_str())) {
    return;
  }
  const char* name = event->node()->name();
  // Any name other than "accel" gives the gyroscope for the moment; the next line lets it through
  // only if the name really is "gyro".
  const ImuSensorType slot = std::strcmp(name, "accel") == 0 ? kImuAccel : kImuGyro;
  if ((slot == kImuAccel || std::strcmp(name, "gyro") == 0) && UpdateFacCalRegNode() == kOrvErrNone) {
    (void)InitRegistryFacCal(slot);
  }
}

OrvErr StImuDevice::UpdateFacCalRegNode() {
  // Once found, the node is kept and later calls return at once, so the property events that
  // follow cost no search by path.
  if (fac_cal_node_) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(fac_cal_path_.c_str(), &fac_cal_node_) : kOrvErrNotFound;
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Found %s.", fac_cal_path_.c_str());
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGW("Device %s factory calibration registry node is not found.", node()->name());
  }
  return err;
}

OrvErr StImuDevice::InitRegistryFacCal(ImuSensorType slot) {
  if (!fac_cal_node_) {
    return kOrvErrNone;
  }
  const int i = slot == kImuGyro ? 1 : 0;
  refcount::reffed_ptr<OrvRegistryNode> child;
  OrvErr err = fac_cal_node_->FindChild(i == 1 ? "gyro" : "accel", &child);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for %s. (%d)", i == 1 ? "gyro" : "accel", static_cast<int>(err));
    return kOrvErrNone;
  }
  float rate = 0;
  // Three outcomes: an unreadable rate marks the calibration invalid, a rate within the bounds
  // (both included) is stored and marked valid, and one outside them is logged while the earlier
  // rate and its mark stay.
  err = child->GetPropValue(chip_.fac_cal_prop, &rate);
  if (err != kOrvErrNone) {
    fac_valid_[i] = false;
    ORV_LOGE(chip_.fac_cal_unreadable[i], kOrvChipLogPrefix, static_cast<int>(err));
  } else if (rate >= chip_.fac_cal_min && rate <= chip_.fac_cal_max) {
    fac_rate_[i] = rate;
    fac_valid_[i] = true;
  } else {
    ORV_LOGE(chip_.fac_cal_out_of_tolerance[i], kOrvChipLogPrefix);
  }
  return kOrvErrNone;
}

// ---- Fake motion detect ----

OrvErr StImuDevice::StartFakeMotionDetectTimer(uint32_t seconds, bool periodic) {
  // At most one timer exists: a new request cancels the running one, also when it asks for an
  // event at once with 0 seconds.
  if (fake_md_timer_) {
    fake_md_timer_->Cancel();
    fake_md_timer_ = nullptr;
  }
  OrvWorker* w = worker();
  if (w == nullptr) {
    return kOrvErrNotAvailable;
  }
  if (seconds == 0) {
    // Not for a device whose teardown began: a reference taken now would free it under the
    // teardown.
    if (!TryAddRef()) {
      return kOrvErrNone;
    }
    // Takes over the reference that TryAddRef added and gives it back at the end of the scope,
    // after the work has been queued.
    const refcount::reffed_ptr<StImuDevice> held(this, refcount::kAdoptRef);
    return w->EnqueueClone<&FakeMotionDetectWork>(OrvRefWorkData<StImuDevice>(this));
  }
  // Cancelled on the context before the device goes, so the timer needs no reference of its own.
  OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(static_cast<uint64_t>(seconds) * 1'000'000'000),
                                  periodic ? OrvTimer::kPeriodic : OrvTimer::kOneShot, w,
                                  &FakeMotionDetectTimerCallback, this, &fake_md_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to start fake motion detect timer with error %d", static_cast<int>(err));
  }
  return err;
}

void StImuDevice::FakeMotionDetectTimerCallback(void* ctx) { static_cast<StImuDevice*>(ctx)->OnFakeMotionDetectTimer(); }

void StImuDevice::FakeMotionDetectWork(OrvRefWorkData<StImuDevice>* data) { data->get()->OnFakeMotionDetectTimer(); }

void StImuDevice::OnFakeMotionDetectTimer() {
  // Checked when the timer fires and not when it is set, so a motion detect request withdrawn in
  // the meantime gets no event. suppress_md_ is not consulted: a fake event is sent even while
  // real ones are suppressed.
  if (withdrawn_ || !records_[kImuMotionDetect].enabled) {
    return;
  }
  if (fifo_->continuous_mode_) {
    fifo_->capture_samples_ = true;
    (void)fifo_->Flush(true);
  }
  (void)ProcessOneShotEvent(kImuMotionDetect, OrvGetCurrentTimeNs());
}

// ---- Self test ----

OrvErr StImuDevice::ConfigureSelfTest(ImuSensorType slot) {
  const StImuSelfTest& st = chip_.self_test[slot == kImuGyro ? 1 : 0];
  // The copies follow the whole block, so the restoration afterwards writes what differs.
  return WriteRegs(kRegCtrl1, st.block, sizeof(st.block), true);
}

OrvErr StImuDevice::SetSelfTestMode(ImuSensorType slot, bool enable) {
  // Entry 0 belongs to the accelerometer and entry 1 to the gyroscope; RunSelfTest turns other
  // slots away before it gets here.
  const StImuSelfTest& st = chip_.self_test[slot == kImuGyro ? 1 : 0];
  // Written straight to the bus, past the copies; RunSelfTest brings registers and copies back in
  // step through SetDefaultRegisters. Switching off writes 0 to the whole register.
  return bus().Write(st.mode.reg, enable ? st.mode.Prep(kStImuSelfTestPositive) : static_cast<uint8_t>(0));
}

OrvErr StImuDevice::GetSampleAverage(ImuSensorType slot, size_t count, uint64_t initial_delay_ns,
                                     StImuSample* average) {
  const StImuSelfTest& st = chip_.self_test[slot == kImuGyro ? 1 : 0];
  const uint64_t period = OdrRow(st.odr_index).period_ns;
  OrvSleepNs(initial_delay_ns);
  StImuSample sample{};
  // The first sample after a change is not used.
  (void)ReadSample(slot, &sample);
  double sum[3] = {};
  for (size_t read = 0; read < count; read++) {
    OrvSleepNs(period);
    OrvErr err = ReadSample(slot, &sample);
    // Data that is not ready yet gets one more period, as the chip's clock and the sleep are not
    // in step. A second miss, or any other error, ends the average.
    if (err == kOrvErrNotAvailable) {
      OrvSleepNs(period);
      err = ReadSample(slot, &sample);
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGD("Read %zu samples, err = %d.", read, static_cast<int>(err));
      return err;
    }
    sum[0] += sample.x;
    sum[1] += sample.y;
    sum[2] += sample.z;
  }
  // A count of 0 is refused here, before the division by it below.
  OrvErr result = count != 0 ? kOrvErrNone : kOrvErrClient;
  StImuSensor* s = sensor(slot);
  if (result == kOrvErrNone && s != nullptr) {
    float* out[3] = {&average->x, &average->y, &average->z};
    for (int i = 0; i < 3; i++) {
      // The average is taken on raw words and cut to a whole one before the conversion, so a mean
      // of -12.6 is converted as -12.
      const double mean = sum[i] / static_cast<double>(count);
      *out[i] = s->ConvertRawData(static_cast<int16_t>(mean)) / st.divisor;
    }
  }
  ORV_CHIP_LOGD("Read %zu samples, err = %d.", count, static_cast<int>(result));
  return result;
}

OrvErr StImuDevice::CheckSelfTestData(ImuSensorType slot, const StImuSample& normal, const StImuSample& self_test) const {
  const StImuSelfTest& st = chip_.self_test[slot == kImuGyro ? 1 : 0];
  ORV_CHIP_LOGD("AVG_NOST = [ %f, %f, %f ].", normal.x, normal.y, normal.z);
  ORV_CHIP_LOGD("AVG_ST   = [ %f, %f, %f ].", self_test.x, self_test.y, self_test.z);
  const float diffs[3] = {std::fabs(self_test.x - normal.x), std::fabs(self_test.y - normal.y),
                          std::fabs(self_test.z - normal.z)};
  for (size_t i = 0; i < 3; i++) {
    // Each axis has to change by an amount within the range, ends included. With a range of 10 to
    // 100, averages of 20 and 75 differ by 55 and pass, while 20 and 25 differ by 5 and fail. The
    // negated form also makes a NaN fail.
    if (!(diffs[i] >= st.min_diff && diffs[i] <= st.max_diff)) {
      ORV_CHIP_LOGW("diff %f for index %zu outside of range[%f, %f]", diffs[i], i, st.min_diff, st.max_diff);
      return kOrvErrClient;
    }
  }
  return kOrvErrNone;
}

// Averages samples with the self-test mode off and then on, and compares the two. Each step runs
// only if the one before succeeded, but clearing the mode, the default registers and
// UpdateOperatingMode follow regardless, so the sensors go back to the requested configuration.
OrvErr StImuDevice::RunSelfTest(ImuSensorType slot) {
  BusUse use(this);
  OrvErr result = kOrvErrNone;
  if (!use.ok()) {
    result = kOrvErrIo;
  } else if (slot != kImuAccel && slot != kImuGyro) {
    result = kOrvErrUnsupported;
  } else {
    // Keeps InterruptTask from taking the test's samples for real ones. UpdateOperatingMode at the
    // end attaches the line again if any slot is enabled.
    DisableSystemInterrupt();
    SetIntrPullState(kPullIdle);
    result = PrepareSelfTest(slot);
    if (result == kOrvErrNone) {
      result = ConfigureSelfTest(slot);
    }
    StImuSample normal{};
    StImuSample self_test{};
    if (result == kOrvErrNone) {
      result = GetSampleAverage(slot, kSelfTestSamples, kSelfTestSettleNs, &normal);
    }
    if (result == kOrvErrNone) {
      result = SetSelfTestMode(slot, true);
      if (result == kOrvErrNone) {
        result = GetSampleAverage(slot, kSelfTestSamples, kSelfTestSettleNs, &self_test);
        if (result == kOrvErrNone) {
          result = CheckSelfTestData(slot, normal, self_test);
        }
      }
      // Cleared whatever the test found; a failure shows in the restoration's writes.
      (void)SetSelfTestMode(slot, false);
    }
    // The test wrote registers outside the copies and cleared some that have them: the defaults
    // again, and the copies from the chip, before the configuration is restored.
    (void)SetDefaultRegisters();
  }
  ORV_LOGV("%s::%s: Sensor %d, err = %d", chip_.name, "RunSelfTest", slot, static_cast<int>(result));
  // Restores the sampling configuration; its failures are logged there.
  (void)UpdateOperatingMode();
  return result;
}

// ---- Dump and activity ----

void StImuDevice::PublishState() {
  // Packs the state into words for DumpCallback: one bit per slot, and four bits per index, run
  // rows first and requested rows after them. Run rows 4, 5, 2 and requested rows 3, 5, 1 give
  // 0x153254. An index above 15 would lose its upper bits.
  uint32_t active = 0;
  for (size_t k = 0; k < kImuSlots; k++) {
    active |= records_[k].enabled ? 1u << k : 0;
  }
  uint32_t indexes = 0;
  for (size_t k = 0; k < 3; k++) {
    indexes |= static_cast<uint32_t>(records_[k].run_index & 0x0F) << (4 * k);
    indexes |= static_cast<uint32_t>(records_[k].odr_index & 0x0F) << (4 * (k + 3));
  }
  // While batching the load is the FIFO's interrupts per second; otherwise the fastest enabled
  // rate sensor sets it, and detectors add nothing.
  uint32_t hz = 0;
  if (fifo_->in_use_) {
    hz = fifo_->interrupts_per_s_;
  } else {
    for (int k = kImuAccel; k <= kImuTemp; k++) {
      if (records_[k].enabled) {
        hz = std::max(hz, OdrRow(records_[k].odr_index).hz);
      }
    }
  }
  // Each value is whole by itself, but they are stored one by one without ordering, so a dump that
  // runs at the same time may show some old values beside new ones.
  published_.active.store(active, std::memory_order_relaxed);
  published_.indexes.store(indexes, std::memory_order_relaxed);
  published_.accel_turn_on_ns.store(accel_turn_on_ns_, std::memory_order_relaxed);
  published_.gyro_turn_on_ns.store(gyro_turn_on_ns_, std::memory_order_relaxed);
  published_.gyro_turn_off_ns.store(gyro_turn_off_ns_, std::memory_order_relaxed);
  published_.last_task_ns.store(last_task_ns_, std::memory_order_relaxed);
  published_.freq_fine.store(internal_freq_fine_, std::memory_order_relaxed);
  published_.activity_hz.store(hz, std::memory_order_relaxed);
}

uint32_t StImuDevice::GetActivityRate() const {
  return detected_ ? published_.activity_hz.load(std::memory_order_relaxed) : 0;
}

void StImuDevice::DumpCallback(void* ctx, char* buffer, size_t size) {
  if (ctx == nullptr || buffer == nullptr || size == 0) {
    return;
  }
  static_cast<const StImuDevice*>(ctx)->DumpCallback(buffer, size);
}

void StImuDevice::DumpCallback(char* buffer, size_t size) const {
  const uint32_t active = published_.active.load(std::memory_order_relaxed);
  const uint32_t idx = published_.indexes.load(std::memory_order_relaxed);
  // The inverse of PublishState's packing: index 0 to 2 are the run rows and 3 to 5 the requested
  // rows of accelerometer, gyroscope and temperature.
  const auto on = [active](int k) { return static_cast<int>((active >> k) & 1); };
  const auto index = [idx](int k) { return static_cast<int>((idx >> (4 * k)) & 0x0F); };
  const auto ms = [](const std::atomic<uint64_t>& v) {
    return static_cast<unsigned long>(v.load(std::memory_order_relaxed) / 1'000'000);
  };
  // snprintf returns the length it wanted, not what fitted. With a size of 100, 90 used and a
  // piece of 30, `used` is held at 100 and the later pieces are left out, so `size - used` cannot
  // wrap. A negative result ends the output in the same way.
  size_t used = 0;
  // Each piece goes on as long as the buffer holds it; snprintf keeps it terminated.
  const auto append = [&](int n) { used = n < 0 ? size : std::min(size, used + static_cast<size_t>(n)); };
  append(std::snprintf(buffer, size, "Priority: %d\n", static_cast<int>(priority_)));
  if (used < size) {
    append(std::snprintf(buffer + used, size - used, "Active(XL/G/T/MD/SD) %d/%d/%d/%d/%d\n", on(0), on(1), on(2),
                         on(3), on(4)));
  }
  if (used < size) {
    append(std::snprintf(buffer + used, size - used, "Cfg Index(XL/G/T) %d/%d/%d\nODR Index(XL/G/T) %d/%d/%d\n",
                         index(0), index(1), index(2), index(3), index(4), index(5)));
  }
  if (used < size) {
    append(std::snprintf(buffer + used, size - used,
                         "Turn on time (XL/G) %lu/%lu ms\nTurn off time (G) %lu ms\nLast intr@ %lu, Task@%lu "
                         "ms\nInternal Freq Fine: %d\n",
                         ms(published_.accel_turn_on_ns), ms(published_.gyro_turn_on_ns),
                         ms(published_.gyro_turn_off_ns), ms(published_.latest_intr_ns), ms(published_.last_task_ns),
                         static_cast<int>(published_.freq_fine.load(std::memory_order_relaxed))));
  }
}

}  // namespace orv
