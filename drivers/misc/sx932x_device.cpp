/*
 * Drives a proximity chip whose phases 1 and 2 are published as SAR sensors. The probe stores the
 * registry settings, checks the chip's ID and resets it; a timer then writes the settings once the
 * reset time has passed, unless a start does so sooner. Samples are triggered by a timer after a
 * start, by interrupts and by polls, and all three meet in ProcessAndReportSample. That method
 * turns status, difference and threshold into a near or far state, and the sensor passes it on
 * when it changes. enabled_phases_ records which phases run and decides when the chip resumes and
 * pauses.
 */
#include "drivers/misc/sx932x_device.h"

#include <algorithm>
#include <cstring>

#include "drivers/common/orv_chip_log.h"
#include "registry/orv_registry_mgr.h"

namespace orv::sx932x {

ORV_CHIP_LOG_MODULE(kSx932xDriver);

namespace {

constexpr uint64_t kMsNs = 1'000'000;

// Most significant byte first: 0xFF 0xFE is -2.
int16_t BigEndianS16(const uint8_t* bytes) { return static_cast<int16_t>(bytes[0] << 8 | bytes[1]); }

// A timer of `ms` milliseconds: a scan period of 0 ms still fires.
OrvChrono DelayOfMs(uint16_t ms) { return OrvChrono::FromNs(std::max<uint64_t>(ms, 1) * kMsNs); }

}  // namespace

// Milliseconds, in uneven steps. The first entry is 0 ms, which DelayOfMs raises to 1 ms for a
// timer.
const uint16_t Device::kScanPeriodMs[32] = {0,   2,   4,   6,   8,   10,  14,   18,   22,   26,  30,
                                            34,  38,  42,  46,  50,  56,  62,   68,   74,   80,  90,
                                            100, 200, 300, 400, 600, 800, 1000, 2000, 3000, 4000};

// ---- Sensors ----

SarSensor::SarSensor(uint32_t phase, const char* name) : phase_(phase) {
  SetName(name);
  vendor_ = "Semtech";
  sensor_type_ = kType;
  // The first value delivered is a state of 0 (near) or 1 (far), hence a range and a resolution of
  // 1.
  max_range_ = 1.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 0;
  max_delay_ns_ = 1'000'000'000;
}

OrvErr SarSensor::PowerUp(Device& device) { return device.OnStartSampling(static_cast<Device::SensorType>(phase_)); }

// -1 is a state that Device::State never returns, so the first sample after a restart is delivered
// even if it equals the last one before the stop. The reset happens whether or not the chip
// accepted the stop.
OrvErr SarSensor::PowerDown(Device& device) {
  OrvErr err = device.OnStopSampling(static_cast<Device::SensorType>(phase_));
  last_state_ = -1;
  return err;
}

void SarSensor::Sample(Device& device, uint64_t time_ns) {
  device.OnTick(static_cast<Device::SensorType>(phase_), time_ns);
}

// After a start, the states 1, 1, 0 lead to two deliveries, the first and the third. With ADC
// debug on, unchanged states pass too, since the other values are then of interest.
void SarSensor::ReportSample(bool adc_debug, const Sx932xSample& sample) {
  const auto state = static_cast<int32_t>(sample.data.state);
  if (state == last_state_ && !adc_debug) {
    return;
  }
  // The order of the five values is what receivers see: state, use, average, difference, offset.
  // Use, average and offset are read from the chip only in ADC debug.
  const float values[5] = {sample.data.state, sample.data.use, sample.data.avg, sample.data.diff, sample.data.offset};
  Deliver(values, 5, sample.timestamp_ns);
  last_state_ = state;
}

// ---- Device: pure pieces ----

float Device::State(uint8_t irq_source, bool prox, float diff, float threshold) {
  // An interrupt flag decides only when the proximity status agrees with it; otherwise the
  // difference is compared with the threshold. With no flag and a threshold of 100, a difference
  // of 150 gives 0 (near) and exactly 100 gives 1 (far).
  if ((irq_source & kIrqClose) != 0 && prox) {
    return 0.0f;
  }
  if ((irq_source & kIrqFar) != 0 && !prox) {
    return 1.0f;
  }
  return diff > threshold ? 0.0f : 1.0f;
}

// Bytes 10 and 100 give 21.23 + 4.96 = 26.19.
float Device::Offset(uint8_t first, uint8_t second) {
  return static_cast<float>(static_cast<double>(first) * 2.123 + static_cast<double>(second) * 0.0496);
}

// ---- Device: probe and teardown ----

OrvErr Device::ReadConfig(const OrvDriverProps& props) {
  const OrvRegistryNode* node = this->node();
  ORV_CHIP_LOGI("Initializing device %s.", node->name());
  // Without "priority" (or with one that does not read) the instance number is 0.
  int priority = 0;
  if (node->GetPropValue("priority", &priority) == kOrvErrNone) {
    priority_ = priority;
  }
  // Each setting is kept together with the error of its read, so that the set-up after the reset
  // can tell a missing property from a value and skip it.
  prox_threshold01_.err = node->GetPropValue("prox_threshold01", &prox_threshold01_.value);
  if (prox_threshold01_.err != kOrvErrNone) {
    ORV_CHIP_LOGI("Failed to get prox_threshold01 from the registry, err %d.", static_cast<int>(prox_threshold01_.err));
  }
  prox_threshold23_.err = node->GetPropValue("prox_threshold23", &prox_threshold23_.value);
  if (prox_threshold23_.err != kOrvErrNone) {
    ORV_CHIP_LOGI("Failed to get prox_threshold23 from the registry, err %d.", static_cast<int>(prox_threshold23_.err));
    // The one property the probe cannot do without: SetCsPinForPhases writes it without looking at
    // its error.
    return prox_threshold23_.err;
  }
  scan_period_.err = node->GetPropValue("scan_period", &scan_period_.value);
  if (scan_period_.err != kOrvErrNone) {
    ORV_CHIP_LOGI("Failed to get scan_period from the registry, err %d.", static_cast<int>(scan_period_.err));
  }
  // configs_[i] belongs to kConfigTable[i], and GetAndSetConfigs pairs them by the same index. A
  // missing row is no error.
  for (size_t i = 0; i < kConfigRows; i++) {
    configs_[i].err = node->GetPropValue(kConfigTable[i].prop, &configs_[i].value);
    if (configs_[i].err != kOrvErrNone) {
      ORV_CHIP_LOGD("Failed to get %s from the registry, err %d.", kConfigTable[i].prop,
                    static_cast<int>(configs_[i].err));
    }
  }
  return kOrvErrNone;
}

// An unreadable or unknown ID is returned as an error, and *present is written only for one of the
// two accepted IDs.
OrvErr Device::Identify(bool* present) {
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegWhoAmI, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ID registers, err %d.", static_cast<int>(err));
    return err;
  }
  if (id != kIdSx9324 && id != kIdSx9328) {
    ORV_CHIP_LOGE("Unexpected ID 0x%02x.", id);
    return kOrvErrUnsupported;
  }
  ORV_CHIP_LOGD("Verified ID 0x%02x.", id);
  *present = true;
  return kOrvErrNone;
}

// Starts the reset, arms the timer for the set-up, listens for registry changes and creates the
// sensors. A failed reset command is only logged: the set-up is scheduled all the same. A later
// failure ends the publishing with its error.
OrvErr Device::Publish() {
  // The chip's set-up continues on the context once the reset has had its time.
  OrvErr err = WriteRegister(kRegReset, kResetCommand);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to trigger software reset, err %d.", static_cast<int>(err));
  }
  // Taken after the command is sent, so the waiting time is not counted from too early a moment.
  reset_ns_ = OrvGetCurrentTimeNs();
  // Set before the timer is armed, because the callback does nothing while the flag is false.
  set_up_pending_ = true;
  err = OrvTimer::AddTimer(OrvChrono::FromNs(kResetWaitNs), OrvTimer::kOneShot, context()->worker(),
                           &SetUpAfterResetCallback, this, &set_up_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    return err;
  }
  err = listener_.Listen(
      node(), OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kNodeRemovedBit | OrvRegistryMgr::kPropChangedBit,
      &OnRegistryEvent, this, context()->worker());
  if (err != kOrvErrNone) {
    if (err != kOrvErrNotAvailable) {
      ORV_CHIP_LOGE("Failed to get device registry node path. (%d)", static_cast<int>(err));
    }
    return err;
  }
  OrvDeviceSensor<SarSensor>* slots[2] = {&ph1_, &ph2_};
  const char* const children[2] = {"ph1", "ph2"};
  for (int i = 0; i < 2 && err == kOrvErrNone; i++) {
    refcount::reffed_ptr<OrvRegistryNode> child;
    if (node()->FindChild(children[i], &child) != kOrvErrNone) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node()->name(), children[i]);
    }
    // The instance number: the child's "priority", else the device's.
    uint32_t priority = static_cast<uint32_t>(priority_);
    // Read into its own variable, so a failed read leaves the device's number in place.
    unsigned int own = 0;
    if (child && child->GetPropValue("priority", &own) == kOrvErrNone) {
      priority = own;
    }
    // A null child is accepted here after its warning. The loop condition ends at the first sensor
    // that fails.
    err =
        i == 0
            ? AddSensor<SarSensorPh1, SarSensor>(
                  slots[i], "Failed to create a SX932X SAR sensor instance for phase 1.", child.get(), priority)
            : AddSensor<SarSensorPh2, SarSensor>(slots[i],
                                                 "Failed to create a SX932X SAR sensor instance for phase 2.",
                                                 child.get(), priority);
  }
  return err;
}

// Each pointer is moved out of its member before the cancel, so the member is already null
// afterwards; timers that were never created are skipped.
void Device::StopOnContext() {
  for (refcount::reffed_ptr<OrvTimer>* timer : {&set_up_timer_, &env_scan_timer_, &first_sample_timer_}) {
    refcount::reffed_ptr<OrvTimer> t = std::move(*timer);
    if (t) {
      t->Cancel();
    }
  }
  // A set-up callback that still runs after this finds the flag clear and returns.
  set_up_pending_ = false;
  listener_.Stop();
}

void Device::Unpublish() {
  // Every phase disabled on a chip that was found.
  if (context() != nullptr && bus().Acquire() == kOrvErrNone) {
    (void)UpdateField(kCtrl1Phases, 0);  // a failure is logged by the bus or the write; the device goes anyway
    // Pairs with the Acquire in the condition; if that fails, neither the write nor the release
    // takes place.
    bus().Release();
  }
}

// ---- Device: the chip's set-up after its reset ----

void Device::SetUpAfterResetCallback(void* device) {
  auto* self = static_cast<Device*>(device);
  // A start may already have done the set-up, in which case the timer has nothing left to do.
  if (self->set_up_pending_) {
    self->SetUpAfterReset();
  }
}

void Device::SetUpAfterReset() {
  // Cleared first, so that the set-up is entered once per reset, by the timer or by a start,
  // whichever comes first.
  set_up_pending_ = false;
  // A set-up that a start brings forward waits the rest of the reset's time, on the context.
  const uint64_t ready_ns = reset_ns_ + kResetWaitNs;
  const uint64_t now = OrvGetCurrentTimeNs();
  // If the wait were 10 ms and a start came 4 ms after the reset, this would sleep for 6 ms. The
  // comparison also keeps the unsigned subtraction from wrapping when the time has already passed.
  if (now < ready_ns) {
    OrvSleepNs(ready_ns - now);
  }
  if (bus().Acquire() != kOrvErrNone) {
    return;
  }
  (void)ReadAndClearIrqSrc();
  // The settings and the scan depend on the pins and thresholds: if one of those writes fails,
  // both are skipped and the bus is released.
  if (SetCsPinForPhases() == kOrvErrNone) {
    GetAndSetConfigs();
    // One scan of the environment: the chip runs for a scan period, then pauses again.
    OrvErr err = UpdateField(kCtrl1Resume, 1);
    if (err == kOrvErrNone) {
      // The delay uses scan_period_ms_, which GetAndSetConfigs may just have changed, so the
      // settings must be applied before this.
      err = OrvTimer::AddTimer(DelayOfMs(scan_period_ms_), OrvTimer::kOneShot, context()->worker(),
                               &EnvScanDoneCallback, this, &env_scan_timer_, kOrvHeapLowPower);
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set RESUME on GNRLCTRL1 register, err %d.", static_cast<int>(err));
    }
  }
  bus().Release();
}

// Sets up phase 1 and then phase 2, stopping at the first failed write. The threshold for phases 0
// and 1 is optional, and without it threshold_ph01_ keeps its value.
OrvErr Device::SetCsPinForPhases() {
  OrvErr err = WriteRegister(kRegAfePh1, kAfePh1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set AFEPH1 with 0x%02x, err %d.", kAfePh1, static_cast<int>(err));
    return err;
  }
  if (prox_threshold01_.err == kOrvErrNone) {
    err = UpdateField(kProxThresh01, prox_threshold01_.value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to set prox_threshold01, err %d.", static_cast<int>(err));
      return err;
    }
    // Updated only after the chip has taken the setting, so that State compares against the
    // threshold the chip uses.
    threshold_ph01_ = Threshold(prox_threshold01_.value);
  }
  ORV_CHIP_LOGD("threshold_ph01_ %f.", static_cast<double>(threshold_ph01_));
  err = WriteRegister(kRegAfePh2, kAfePh2);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set AFEPH2 with 0x%02x, err %d.", kAfePh2, static_cast<int>(err));
    return err;
  }
  // The probe refused a node without it.
  err = UpdateField(kProxThresh23, prox_threshold23_.value);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to set prox_threshold23, err %d.", static_cast<int>(err));
    return err;
  }
  threshold_ph23_ = Threshold(prox_threshold23_.value);
  ORV_CHIP_LOGD("threshold_ph23_ %f.", static_cast<double>(threshold_ph23_));
  return kOrvErrNone;
}

void Device::GetAndSetConfigs() {
  // The cached period changes only if the property was read and the chip accepted it; the timers
  // depend on the two agreeing.
  if (scan_period_.err == kOrvErrNone && UpdateField(kScanPeriod, scan_period_.value) == kOrvErrNone) {
    scan_period_ms_ = ScanPeriodMs(scan_period_.value);
  }
  ORV_CHIP_LOGD("scan_period_ms_ %d.", static_cast<int>(scan_period_ms_));
  for (size_t i = 0; i < kConfigRows; i++) {
    // A row without a property leaves its register field as the chip has it.
    if (configs_[i].err == kOrvErrNone) {
      // A failure is logged by the write.
      (void)UpdateField(kConfigTable[i].field, configs_[i].value);
    }
  }
}

void Device::EnvScanDoneCallback(void* device) {
  auto* self = static_cast<Device*>(device);
  // A phase that started meanwhile keeps the chip running.
  if (self->enabled_phases_ != 0 || self->bus().Acquire() != kOrvErrNone) {
    return;
  }
  (void)self->UpdateField(kCtrl1Resume, 0);  // logged by the bus or the write; the next start resumes
  self->bus().Release();
}

void Device::OnRegistryEvent(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<Device*>(device);
  // The device's own node only, not the nodes below it.
  if (event->node() != self->node() || std::strcmp(event->prop(), "adc_debug") != 0) {
    return;
  }
  uint8_t value = 0;
  // Only a readable value of 1 turns debug on; a removed property, a failed read or a 2 turns it
  // off. Sampling uses the new value from the next sample, while OnStartSampling picks the
  // interrupt mask from it at the next start.
  self->adc_debug_ = event->node()->GetPropValue("adc_debug", &value) == kOrvErrNone && value == 1;
  ORV_CHIP_LOGD("ADC debug is %s.", self->adc_debug_ ? "enabled" : "disabled");
}

// ---- Device: registers ----

OrvErr Device::ReadRegister(uint8_t reg, uint8_t* buf, size_t len) {
  // A failure is logged by the bus.
  return bus().Read(reg, buf, len);
}

// Logs each failure itself, so a caller that can do nothing about one may ignore the result.
OrvErr Device::WriteRegister(uint8_t reg, uint8_t value) {
  OrvErr err = bus().Write(reg, value);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write 0x%02x to the register 0x%02x with size %zu, err %d.", value, reg, size_t{1},
                  static_cast<int>(err));
  }
  return err;
}

// Reads the register, replaces the field and writes the byte back, which preserves the
// neighbouring bits. If the byte does not change, the write is saved; if the read fails, nothing
// is written, since the other bits are unknown.
OrvErr Device::UpdateField(const OrvRegField& field, uint8_t value) {
  uint8_t old = 0;
  OrvErr err = ReadRegister(field.reg, &old, 1);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t updated = field.Set(old, value);
  return updated == old ? kOrvErrNone : WriteRegister(static_cast<uint8_t>(field.reg), updated);
}

// The read itself is relied on to clear the register, as nothing is written back; the returned
// flags must therefore be used by the caller. A failed read returns 0, no flags, and State then
// decides by the threshold.
uint8_t Device::ReadAndClearIrqSrc() {
  uint8_t irq = 0;
  OrvErr err = ReadRegister(kRegIrqSrc, &irq, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear reset condition, err %d.", static_cast<int>(err));
    return 0;
  }
  if ((irq & kIrqReset) != 0) {
    ORV_CHIP_LOGI("Cleared reset condition.");
  }
  return irq;
}

// ---- Device: sampling ----

OrvErr Device::EnableSysInterrupts(SensorType phase) {
  // Makes the first-sample timer take a sample for this start, unless an interrupt or a poll
  // reports one before it.
  first_sample_reported_ = false;
  uint8_t ctrl = 0;
  OrvErr err = ReadRegister(kRegGnrlCtrl1, &ctrl, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get enabled phases, err %d.", static_cast<int>(err));
    return err;
  }
  // Adds one bit and keeps the rest: phase 1 on a register of 0x20 gives 0x22.
  const auto phases = static_cast<uint8_t>(ctrl | 1u << phase);
  err = WriteRegister(kRegGnrlCtrl1, phases);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set enabled phases: 0x%02x, err %d.", phases, static_cast<int>(err));
    return err;
  }
  // The chip is resumed for the first phase only, so this test has to come before the phase is
  // added to enabled_phases_. An error on the way leaves the phase out of it.
  if (enabled_phases_ == 0) {
    err = UpdateField(kCtrl1Resume, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set RESUME on GNRLCTRL1 register, err %d.", static_cast<int>(err));
      return err;
    }
  }
  enabled_phases_ = static_cast<uint8_t>(enabled_phases_ | 1u << phase);
  return kOrvErrNone;
}

OrvErr Device::DisableSysInterrupts(SensorType phase) {
  // The phase is no longer sampled whatever the chip answers; a failed write is done again at the
  // next stop.
  const auto remaining = static_cast<uint8_t>(enabled_phases_ & ~(1u << phase));
  enabled_phases_ = remaining;
  OrvErr err;
  // With phases 1 and 2 running (0x06), stopping phase 1 leaves 0x04 and clears just its bit on
  // the chip; stopping phase 2 next leaves 0 and pauses the chip.
  if (remaining != 0) {
    uint8_t ctrl = 0;
    err = ReadRegister(kRegGnrlCtrl1, &ctrl, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read GNRLCTRL1 register, err %d.", static_cast<int>(err));
      return err;
    }
    const auto phases = static_cast<uint8_t>(ctrl & ~(1u << phase));
    err = WriteRegister(kRegGnrlCtrl1, phases);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write GNRLCTRL1 with 0x%02x, err %d.", phases, static_cast<int>(err));
    }
    return err;
  }
  // The last phase: the chip pauses, its enable bit left as it is.
  err = UpdateField(kCtrl1Resume, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PAUSE on GNRLCTRL1 register, err %d.", static_cast<int>(err));
  }
  return err;
}

// The order matters: the set-up first, then the phase, the interrupt mask and the timer for the
// first sample. An error before the timer fails the start.
OrvErr Device::OnStartSampling(SensorType phase) {
  // The chip is set up before anything runs on it.
  if (set_up_pending_) {
    // The pending timer is taken over and cancelled, since its work is done right here.
    refcount::reffed_ptr<OrvTimer> timer = std::move(set_up_timer_);
    if (timer) {
      timer->Cancel();
    }
    SetUpAfterReset();
  }
  OrvErr err = EnableSysInterrupts(phase);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t mask = adc_debug_ ? kIrqMskAdcDebug : kIrqMsk;
  err = WriteRegister(kRegIrqMsk, mask);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGI("Failed to set IRQMSK with 0x%02x, err %d.", mask, static_cast<int>(err));
    return err;
  }
  // The timer object is created at the first start and reused by later ones.
  err = first_sample_timer_ ? first_sample_timer_->Restart(0ul)
                            : OrvTimer::AddTimer(DelayOfMs(scan_period_ms_), OrvTimer::kOneShot, context()->worker(),
                                                 &FirstSarSampleCallback, this, &first_sample_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set timer for getting first sample, err %d.", static_cast<int>(err));
  }
  // A timer that fails does not fail the start: polls and interrupts still bring samples.
  return kOrvErrNone;
}

OrvErr Device::OnStopSampling(SensorType phase) { return DisableSysInterrupts(phase); }

void Device::FirstSarSampleCallback(void* device) {
  auto* self = static_cast<Device*>(device);
  if (self == nullptr) {
    return;
  }
  // Covers a start after which nothing else has reported yet. It passes no interrupt flags, so the
  // state comes from the difference and the threshold.
  if (!self->first_sample_reported_) {
    self->ProcessAndReportSample(0, OrvGetCurrentTimeNs(), self->enabled_phases_);
  }
  self->first_sample_reported_ = true;
}

// An interrupt does not say here which phase caused it, so each enabled phase is processed with
// the same flags.
void Device::InterruptTask(uint64_t time_ns) {
  const uint8_t irq = ReadAndClearIrqSrc();
  ProcessAndReportSample(irq, time_ns, enabled_phases_);
}

void Device::OnTick(SensorType phase, uint64_t time_ns) {
  const uint8_t irq = ReadAndClearIrqSrc();
  // Limits the work to the polled phase: with 0x06 enabled, phase 2 gives 0x04. A phase that is no
  // longer enabled gives 0, and the loop then skips every phase.
  ProcessAndReportSample(irq, time_ns, static_cast<uint8_t>(enabled_phases_ & 1u << phase));
}

void Device::ProcessAndReportSample(uint8_t irq_source, uint64_t time_ns, uint8_t phases) {
  Sx932xSample sample{};
  uint8_t status = 0;
  for (uint32_t p = kPhase0; p <= kPhase3; p++) {
    if ((phases & 1u << p) == 0) {
      continue;
    }
    // A failed read leaves the status as it was (logged by the bus).
    (void)ReadRegister(kRegStat0, &status, 1);
    // Each phase has its own status bit: a status of 0x04 means proximity for phase 2 and none for
    // the others.
    const bool prox = (status >> p & 1) != 0;
    ORV_CHIP_LOGD("%s, stat0 %d, type %d, prox_stat %s.", "ProcessAndReportSample", status, static_cast<int>(p),
                  prox ? "true" : "false");
    sample.timestamp_ns = time_ns;
    GetPhaseData(static_cast<SensorType>(p), &sample.data);
    // Needs the difference that GetPhaseData has just stored. Phases 0 and 1 share one threshold,
    // phases 2 and 3 the other.
    sample.data.state = State(irq_source, prox, sample.data.diff, p < kPhase2 ? threshold_ph01_ : threshold_ph23_);
    // Phases 0 and 3 have no sensor, so their data would be read but not reported.
    SarSensor* sensor = p == kPhase1 ? ph1_.get() : p == kPhase2 ? ph2_.get() : nullptr;
    if (sensor != nullptr) {
      sensor->ReportSample(adc_debug_, sample);
    }
    first_sample_reported_ = true;
  }
}

void Device::GetPhaseData(SensorType phase, Sx932xData* data) {
  // The data registers are read for the phase selected here, so the selection must precede the
  // reads below.
  OrvErr err = WriteRegister(kRegSensorSel, static_cast<uint8_t>(phase));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to set SENSORSEL with 0x%02x, err %d.", static_cast<unsigned>(phase), static_cast<int>(err));
  }
  uint8_t bytes[2] = {};
  // Three extra reads per phase, made only in debug because the state does not depend on them.
  if (adc_debug_) {
    err = ReadRegister(kRegUse, bytes, 2);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to get USE data, err %d.", static_cast<int>(err));
    } else {
      data->use = BigEndianS16(bytes);
    }
    err = ReadRegister(kRegAvg, bytes, 2);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to get AVG data, err %d.", static_cast<int>(err));
    } else {
      data->avg = BigEndianS16(bytes);
    }
    err = ReadRegister(kRegOffset, bytes, 2);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to get OFFSET data, err %d.", static_cast<int>(err));
    } else {
      // The offset is a weighted sum of the two bytes, not a 16-bit number like the other values.
      data->offset = Offset(bytes[0], bytes[1]);
    }
  }
  // Read in both modes, because State compares it with the threshold.
  err = ReadRegister(kRegDiff, bytes, 2);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to get DIFF data, err %d.", static_cast<int>(err));
    return;
  }
  data->diff = BigEndianS16(bytes);
  ORV_CHIP_LOGD("%s with type %d, diff %f.", "GetPhaseData", static_cast<int>(phase), static_cast<double>(data->diff));
}

}  // namespace orv::sx932x
