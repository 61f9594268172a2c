/*
 * Turns the chip's interrupts and timers into motion events and manages the interrupt line.
 * InterruptTask reads the status once and hands it on: data-ready samples to the sensors,
 * wake-on-motion to OnMotionDetect, engine events to CheckApexEvent, and the FIFO to its drain
 * and, if needed, its recovery. A motion event is reported as a sample whose x is 1. After an
 * event, wake-on-motion stays quiet until it is configured again, and free fall until a debounce
 * timer ends. records_ decides which slots are served, and the copies in regs_ let some calls skip
 * a write that would change nothing.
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

ORV_CHIP_LOG_MODULE(kIcm45631Driver);

// ---- Motion events ----

void Icm45631Device::InitEdmpRegParams(const OrvDriverProps& props) {
  // A property that is missing or can't be read is no error: a warning is logged and the fallback
  // is used, so each parameter ends up with a value.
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
  // The stored duration lies between 0 and 4: 3 stays 3, while 9 becomes 4, the same as the
  // default.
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

// wom_configured_ makes repeated calls cheap. It goes false when DisableWomDetection succeeds, as
// it does after an event, and the next call then programs everything anew. A disabled sensor is
// logged and reported as success without touching the chip.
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
  // Set last: ResetWomInitSample clears the flag on its way, and a failed step must leave it false
  // so that the next call starts over.
  wom_configured_ = true;
  return kOrvErrNone;
}

OrvErr Icm45631Device::SetMotionThreshold(uint8_t threshold) {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // The register gets a quarter of the property's value: the default 200 becomes 50, and anything
  // below 4 becomes 0. The three axes share one threshold.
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
  return WriteWomConfig(kWomEnable.Set(regs_.wom_config, 1));
}

OrvErr Icm45631Device::ConfigWomRegister(uint8_t a, uint8_t b, uint8_t duration) {
  // The nested Set calls start from the copy in regs_, so the enable bit, both mode bits and the
  // duration go out in a single write and the remaining bits are kept.
  return WriteWomConfig(kWomDuration.Set(
      kWomMode[1].Set(kWomMode[0].Set(kWomEnable.Set(regs_.wom_config, 1), a & 1), b & 1), duration));
}

OrvErr Icm45631Device::DisableWomDetection() {
  OrvErr err = WriteWomConfig(kWomEnable.Set(regs_.wom_config, 0));
  if (err == kOrvErrNone) {
    // Cleared only after the write succeeded; after a failure the comparator may still be running,
    // and the flag stays as it was.
    wom_configured_ = false;
  }
  return err;
}

OrvErr Icm45631Device::WriteWomConfig(uint8_t value) {
  return WriteKept(kNotActive, kRegWomConfig, value, &regs_.wom_config,
                   "%sUnable to update WOM configuration register, err: %d.");
}

// Reports the event, notes the time, then disarms the comparator. If ProcessSample fails, the
// method returns before the last two: last_motion_ns_ keeps its old value and the comparator stays
// armed. A disabled or absent sensor skips just the report.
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

// Enabling writes the parameters, then the event mask, then the feature and RUN bits, so the
// engine starts with its parameters in place. free_fall_configured_ changes last: after a failure
// halfway the next call goes through the sequence again, skipping the mask or control write that
// its copy shows as done.
OrvErr Icm45631Device::SetupFreeFallDetect(bool enable) {
  // SetupEdmpApex sets this flag to false after switching the engine off, so the next enable is
  // not mistaken for one already done.
  if (free_fall_configured_ == enable) {
    return kOrvErrNone;
  }
  Connection c(this, nullptr);
  if (enable) {
    // Words go low byte first: the default peak 1018 is 0x03FA and becomes FA 03.
    // low_g_detect_time_ counts units of 20 ms with fractions dropped, so a property of 50 ms
    // arrives here as 2.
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
  // A 1 in the mask silences the event, so enabling sets the bit to 0. When the copy already has
  // that value, the bus write is saved.
  const uint8_t mask = kEngineLowG.Set(regs_.edmp_mask[0], enable ? 0 : 1);
  if (mask != regs_.edmp_mask[0]) {
    OrvErr err = Write(kRegEdmpMask0, mask);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to config lowG interrupt, err: %d", static_cast<int>(err));
      return err;
    }
    regs_.edmp_mask[0] = mask;
  }
  // Disabling clears RUN along with the feature, so the engine as a whole stops, not just free
  // fall. Both bytes are written if either one differs.
  const uint8_t ctrl[2] = {kEdmpFreeFall.Set(regs_.edmp_ctrl[0], enable ? 1 : 0),
                           kEdmpRun.Set(regs_.edmp_ctrl[1], enable ? 1 : 0)};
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
      // A failed read counts as no event. Whatever the buffer holds then must not be used, since a
      // stray bit could start the completion of a calibration that is not done.
      status[0] = status[1] = 0;
    }
  }
  // A finished self-calibration is handled first, because its completion resets the chip and
  // restores the setup. If the reset fails, the free-fall check is skipped, and the caller still
  // gets success.
  if (kEngineSelfCalDone.Get(status[1]) != 0 && !CompleteSelfCalibration()) {
    return kOrvErrNone;
  }
  if (kEngineLowG.Get(status[0]) != 0 && records_[kFreeFall].enabled && sensor(kFreeFall) != nullptr) {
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

// CheckApexEvent closes the engine's interrupt only after this succeeds, since the timer's
// callback is what opens it again. If the timer can't be armed, the interrupt stays on and one
// fall may be reported more than once.
OrvErr Icm45631Device::StartApexInterruptDebounceTimer() {
  return ArmTimer(low_g_debounce_ns_, OrvTimer::kOneShot, &ApexInterruptDebounceTimerCallback, &low_g_debounce_timer_,
                  "%sFailed to start APEX intr debounce timer, err: %d");
}

// Cancelling does not turn the interrupt back on; a caller that stops the timer early and still
// wants free-fall events has to call EnableApexInterrupt.
void Icm45631Device::StopApexInterruptDebounceTimer() { CancelTimer(low_g_debounce_timer_.get()); }

// The callback gets the plain device pointer and no reference is taken here, so a timer has to be
// cancelled before the device goes away. A failure is logged with the caller's text, so callers
// need not log it again.
OrvErr Icm45631Device::ArmTimer(uint64_t delay_ns, OrvTimer::Type type, void (*fn)(void*),
                                refcount::reffed_ptr<OrvTimer>* timer, const char* failure) {
  // A timer of no time never fires: it would leave the engine's interrupt off for good.
  OrvErr err = delay_ns == 0 ? kOrvErrInvalidArg
                             : OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), type, context()->worker(), fn, this,
                                                  timer, kOrvHeapLowPower);
  return Logged(err, failure);
}

void Icm45631Device::CancelTimer(OrvTimer* timer) {
  // Null stands for a timer that was never armed, so the stop methods may be called before any
  // start.
  if (timer != nullptr) {
    timer->Cancel();
  }
}

void Icm45631Device::ApexInterruptDebounceTimerCallback(void* device) {
  // Its failure is logged.
  (void)static_cast<Icm45631Device*>(device)->EnableApexInterrupt();
}

// Compares the sample with the reference on each axis; one axis at or past the limit is enough for
// motion, and the sample then becomes the new reference. A sample that is near leaves the
// reference alone, so slow drift adds up until it counts as motion. True speaks for this one
// sample and says nothing about how long the device has been still.
bool Icm45631Device::DetectStationary(const Icm45631Sample& sample) {
  // With the default 200 the limit is 3200: a difference of 3199 still counts as near, 3200 is
  // motion.
  const int64_t threshold = static_cast<int64_t>(stationary_threshold_) * 16;
  const auto near = [threshold](float reference, float value) {
    return std::llabs(static_cast<int64_t>(reference) - static_cast<int64_t>(value)) < threshold;
  };
  if (near(stationary_reference_.x, sample.x) && near(stationary_reference_.y, sample.y) &&
      near(stationary_reference_.z, sample.z)) {
    return true;
  }
  // The maximum keeps the time from moving back, for instance when a sample is older than a
  // wake-on-motion event that OnMotionDetect has already noted.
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

// With seconds at 0 the event goes through the worker's queue once, whatever periodic says, since
// ArmTimer refuses a zero delay. A timer armed earlier is cancelled on that path, so it can't add
// events of its own.
OrvErr Icm45631Device::StartFakeMotionDetectTimer(uint32_t seconds, bool periodic) {
  constexpr char kFailure[] = "%sFailed to start fake motion detect timer, err: %d";
  if (seconds != 0) {
    // The 64-bit multiplication matters: 5 s are 5,000,000,000 ns, more than 32 bits can hold.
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
  // The queued work keeps the object alive, but the device may have been torn down while the work
  // was waiting; then nothing is sent.
  if (!device->torn_down_) {
    (void)device->ProcessSensorEvent(kMotionDetect, OrvGetCurrentTimeNs());
  }
}

// slot indexes records_ without a check, so it must be a valid slot. A disabled or absent sensor
// is no error; the event is dropped.
OrvErr Icm45631Device::ProcessSensorEvent(ImuSensorType slot, uint64_t time_ns) {
  if (!records_[slot].enabled || sensor(slot) == nullptr) {
    return kOrvErrNone;
  }
  Icm45631Sample event{time_ns, 1.0f, 0.0f, 0.0f};
  return ProcessSample(sensor(slot), &event);
}

// ---- Interrupt line and polled read ----

OrvErr Icm45631Device::EnableSystemInterrupt() {
  // Repeated calls do nothing once the line is attached. After a failed attach the flag stays
  // false, so a later call tries again.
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
  // Off and on again, not just on: EnableSensorInterrupt returns early when the interrupt is
  // already enabled, and it decides about the FIFO by intr_attached_, which may just have changed.
  // The off step makes it go through its whole sequence.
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

// Has to hold before a source is routed to the line, so EnableWomInterrupt and EnableApexInterrupt
// both call it first. Once the copy has the bits, a call costs no bus access.
OrvErr Icm45631Device::ConfigInterruptBus() {
  const uint8_t value = kInt1Config2Bits.Set(regs_.int1_config[2], 3);
  if (value == regs_.int1_config[2]) {
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegInt1Config2, value, &regs_.int1_config[2],
                   "%sUnable to set INT1 CONFIG2 register");
}

// The second config byte ends up as 0, so wake-on-motion and engine events stay off the line until
// EnableWomInterrupt or EnableApexInterrupt adds its bit.
OrvErr Icm45631Device::EnableSensorInterrupt() {
  if (sensor_intr_enabled_) {
    ORV_CHIP_LOGV("Sensor interrupt already enabled, exiting.");
    return kOrvErrNone;
  }
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // Reading the status also clears it, so events left over from before don't fire once the line
  // comes on.
  uint8_t status[2] = {};
  OrvErr err = Logged(Read(kRegIntStatus0, status, sizeof(status)), "%sUnable to read interrupt status.");
  if (err != kOrvErrNone) {
    return err;
  }
  if (kStatus0Full.Get(status[0]) != 0) {
    // A full FIFO is flushed before the line comes on; a failure is logged.
    (void)FifoConfig2(1, 1);
  }
  // The sources are closed while the bus settings change and opened afterwards, so the line does
  // not fire half configured.
  err = WriteInt1Config(0x00, 0x00, "%sUnable to disable interrupts.");
  if (err == kOrvErrNone) {
    err = ConfigInterruptBus();
  }
  if (err == kOrvErrNone) {
    err = WriteInt1Config(0x03, 0x00, "%sUnable to set INT1_CONFIG0 and INT1_CONFIG1 register.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  sensor_intr_enabled_ = true;
  // The FIFO only where a line drains it.
  return intr_attached_ ? EnableFifo() : kOrvErrNone;
}

// Zeroing both INT1 bytes takes wake-on-motion and the engine's events off the line as well, and
// EnableSensorInterrupt does not bring those two back. RunSelfCalib therefore calls
// EnableApexInterrupt after SetupEdmpTest has come through here.
OrvErr Icm45631Device::DisableSensorInterrupt() {
  if (!sensor_intr_enabled_) {
    ORV_CHIP_LOGV("Sensor interrupt already disabled.");
    return kOrvErrNone;
  }
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // Reading the status clears what the chip holds; its value is not needed here.
  uint8_t status[2] = {};
  OrvErr err = Logged(Read(kRegIntStatus0, status, sizeof(status)), "%sUnable to read the interrupt status register. ");
  if (err == kOrvErrNone) {
    err = WriteInt1Config(0x00, 0x00, "%sUnable to disable all interrupts.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  sensor_intr_enabled_ = false;
  return DisableFifo();
}

// Replaces both bytes whole, unlike SetInt1Config1Bits, which changes one field and keeps the
// rest. The copies follow after a successful write, because later bit changes are computed from
// them.
OrvErr Icm45631Device::WriteInt1Config(uint8_t config0, uint8_t config1, const char* failure) {
  const uint8_t value[2] = {config0, config1};
  OrvErr err = Logged(Write(kRegInt1Config0, value, sizeof(value)), failure);
  if (err == kOrvErrNone) {
    regs_.int1_config[0] = config0;
    regs_.int1_config[1] = config1;
  }
  return err;
}

OrvErr Icm45631Device::SetInt1Config1Bits(const OrvRegField& bits, bool on, const char* failure) {
  // With the copy at 0x01 and a mask of 0x08, on gives 0x09. Off gives 0x01 again, which equals
  // the copy and needs no write.
  const auto value = static_cast<uint8_t>(on ? regs_.int1_config[1] | bits.mask : regs_.int1_config[1] & ~bits.mask);
  if (value == regs_.int1_config[1]) {
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegInt1Config1, value, &regs_.int1_config[1], failure);
}

OrvErr Icm45631Device::EnableWomInterrupt() {
  OrvErr err = ConfigInterruptBus();
  return err == kOrvErrNone ? SetInt1Config1Bits(kInt1Wom, true, "%sFailed to enable WOM interrupt.") : err;
}

OrvErr Icm45631Device::DisableWomInterrupt() {
  return SetInt1Config1Bits(kInt1Wom, false, "%sFailed to disable WOM interrupt.");
}

// Serves the debounce timer's callback as well as the start of a self-calibration. With the bit
// already set it writes nothing, so an extra call does no harm.
OrvErr Icm45631Device::EnableApexInterrupt() {
  OrvErr err = ConfigInterruptBus();
  return err == kOrvErrNone ? SetInt1Config1Bits(kInt1Engine, true, "%sFailed to enable APEX interrupt.") : err;
}

OrvErr Icm45631Device::DisableApexInterrupt() {
  HighPowerMemory memory(this);
  return SetInt1Config1Bits(kInt1Engine, false, "%sFailed to disable APEX interrupt.");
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
  // One read fetches both bytes. Since reading clears the status, each source has to be served
  // from this copy; a second read could lose events.
  uint8_t status[2] = {};
  if (ReadInterruptStatus(status, sizeof(status)) == kOrvErrNone) {
    if (kStatus0DataReady.Get(status[0]) != 0) {
      for (ImuSensorType slot : {kAccel, kGyro, kTemp}) {
        SamplingRecord& r = records_[slot];
        if (!r.enabled || sensor(slot) == nullptr) {
          continue;
        }
        // Thins out the data-ready rate: with downsample_mask 3, three interrupts are skipped and
        // the fourth is read, so one in four yields a sample. With 0 each one is read.
        if (r.skipped != r.downsample_mask) {
          r.skipped++;
          continue;
        }
        Icm45631Sample sample{time_ns, 0.0f, 0.0f, 0.0f};
        // enabled is checked again because the sensor may have been switched off while the bus
        // read was under way.
        if (ReadOutputData(sensor(slot), &sample) == kOrvErrNone && r.enabled) {
          (void)ProcessSample(sensor(slot), &sample);
        }
        // Reset after a failed read too: that sample is lost and the count starts over.
        r.skipped = 0;
      }
    }
    if (kStatus1Wom.Get(status[1]) != 0 && records_[kMotionDetect].enabled) {
      (void)OnMotionDetect(time_ns);
    }
    if (kStatus1Engine.Get(status[1]) != 0) {
      (void)CheckApexEvent(time_ns);
    }
    if (kStatus0Fifo.Get(status[0]) != 0) {
      // The FIFO is drained before any recovery, so what it holds is processed first. A full FIFO
      // is recovered even after a good drain, and a failed drain leads to recovery even when the
      // FIFO was not full.
      OrvErr err = FlushFifo(time_ns, kFlushWatermark);
      const bool full = kStatus0Full.Get(status[0]) != 0;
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
  // Measured after a failed status read as well. A clock value not past time_ns gives 0 instead of
  // wrapping around, and 32 bits of nanoseconds reach to about 4.29 s.
  const uint64_t now = OrvGetCurrentTimeNs();
  SetMaxEventValue(kMaxInterruptProcessTime, static_cast<uint32_t>(now > time_ns ? now - time_ns : 0));
}

OrvErr Icm45631Device::ReadOutputData(Icm45631Sensor* sensor, Icm45631Sample* sample) {
  Connection c(this, nullptr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  uint8_t words[6] = {};
  // The length is capped at three 16-bit words. A sensor with one value reads 2 bytes and sets x
  // alone; y and z keep what the caller put there, so callers start them at zero as InterruptTask
  // does.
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
  // With the slot disabled the caller still gets the data just read, but nothing goes to
  // ProcessSample.
  if (err != kOrvErrNone || !records_[slot].enabled) {
    return err;
  }
  // An event sensor reports what the chip's status shows (motion detect its wake-on-motion bits,
  // free fall the engine's event), and stationary detect only from FIFO drains.
  const auto status = static_cast<uint8_t>(static_cast<int32_t>(sample->x) & 0xFF);
  // For motion detect and free fall, x carries the status word, and a 16-bit value survives the
  // way through float unchanged. A missing bit is no error: the caller gets success and the filled
  // sample, and no event is reported.
  if ((slot == kMotionDetect && kStatus1Wom.Get(status) == 0) || (slot == kFreeFall && kStatus1Engine.Get(status) == 0) ||
      slot == kStationaryDetect) {
    return kOrvErrNone;
  }
  return ProcessSample(s, sample);
}

}  // namespace orv::icm45631
