/*
 * Runs one barometer chip for a pressure and a temperature sensor that share a single measurement.
 * Requests of either sensor meet in UpdateOperatingMode, which picks a mode and a batch. A stopped
 * chip first goes through a warm-up run whose samples are dropped, and a change of mode goes
 * through a stop, a settle wait and a new start. Samples leave the FIFO on an interrupt, on a
 * polling timer or at a flush, get times worked out from the read, and go to the sensors that are
 * due. StopSampling clears the state of a run, and StartSampling expects to follow it.
 */
#include "drivers/misc/icp20100_device.h"

#include <algorithm>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_power_mgr.h"
#include "drivers/common/orv_chip_log.h"

namespace orv::icp20100 {

ORV_CHIP_LOG_MODULE(kIcp20100Driver);

namespace {

// The main-register lock (kRegLock): written 0x1F to unlock, 0x00 to lock.
constexpr uint8_t kUnlock = 0x1F;
constexpr uint8_t kLock = 0x00;
// The silicon versions (kRegVersion) this driver knows: the first needs the OTP boot sequence.
constexpr uint8_t kVersionOtpBoot = 0x00;
constexpr uint8_t kVersionB2 = 0xB2;
// Written to INTERRUPT_STATUS, clears every bit.
constexpr uint8_t kIntStatusClearAll = 0xFF;
constexpr uint8_t kOtpReadCommand = 1;
// Eleven tries with ten sleeps between them: WaitForModeSyncStatus sleeps for at most 1 ms,
// besides the bus transfers.
constexpr uint32_t kModeSyncAttempts = 11;
constexpr uint64_t kModeSyncPollNs = 100'000;
// Ten polls of 10 us each: OtpRead sleeps for at most 100 us before it takes the data.
constexpr uint32_t kOtpPolls = 10;
constexpr uint64_t kOtpPollNs = 10'000;
constexpr uint64_t kPowerUpWaitNs = 4'000'000;
constexpr uint64_t kStepWaitNs = 10'000;
// The FIFO count a chip may report (5 bits), the most a read takes.
constexpr uint32_t kMaxRead = Device::kFifoLevel.mask;
// The redundant-read configuration, in the order it is written and read back.
constexpr struct {
  uint8_t reg;
  uint8_t value;
} kRedundantRead[6] = {{0xAF, 0x04}, {0xB0, 0x04}, {0xB1, 0x21}, {0xB2, 0x20}, {0xAD, 0x10}, {0xAE, 0x80}};
constexpr uint8_t kOtpOffset = 0xF8;
constexpr uint8_t kOtpGain = 0xF9;
constexpr uint8_t kOtpHfosc = 0xFA;

// A period x 1.02, the longest interval a sample may be stamped with.
int64_t Slack(int64_t period_ns) { return period_ns * 102 / 100; }

// Joins three bytes, lowest first, into a 20-bit two's complement number; the high nibble of the
// third byte is ignored. FF FF 0F gives 0xFFFFF, whose bit 19 is set, so 1048575 - 1048576 = -1.
int32_t Signed20(const uint8_t* b) {
  const int32_t raw = b[0] | b[1] << 8 | (b[2] & 0x0F) << 16;
  return (raw & 0x80000) != 0 ? raw - (1 << 20) : raw;
}

}  // namespace

// ---- Pure pieces ----

size_t RowFor(uint64_t period_ns) {
  // Takes the first of rows 0 to 2 whose period is no longer than the one asked for, so the result
  // depends on the order of OP_MODES. Row 3 is not compared: it serves whatever is shorter than
  // the other three.
  for (size_t row = 0; row < 3; row++) {
    if (period_ns >= OP_MODES[row].period_ns) {
      return row;
    }
  }
  return 3;
}

// Counts the whole mode periods that fit in the latency, from 1 up to kMaxBatch: a latency of 100
// ms at a period of 40 ms gives 2. The test for a zero period also keeps the division below from
// dividing by zero.
uint8_t BatchFor(uint64_t latency_ns, uint64_t mode_period_ns) {
  if (mode_period_ns == 0 || latency_ns < mode_period_ns) {
    return 1;
  }
  return static_cast<uint8_t>(std::min<uint64_t>(latency_ns / mode_period_ns, kMaxBatch));
}

// Needs six bytes, three of pressure and then three of temperature. A raw pressure of 0 gives 700
// and one of 131072 gives 1100; a raw temperature of 0 gives 25 and one of -262144 gives -40.
Sample DecodeSample(const uint8_t* bytes, uint64_t timestamp_ns) {
  const double pressure = Signed20(bytes) * 400.0 / 131072.0 + 700.0;
  const double temperature = Signed20(bytes + 3) * 65.0 / 262144.0 + 25.0;
  return {static_cast<float>(pressure), static_cast<float>(temperature), timestamp_ns};
}

// Places sample n - 1 at `end` and the others at equal intervals around it; samples past n arrived
// after the interrupt. With a period of 10 ms, a batch of 4, the last sample at 100 ms and an
// interrupt at 140 ms, five samples get n = 4 and an interval of 10 ms, so they are stamped 110,
// 120, 130, 140 and 150 ms.
void SpreadSampleTimes(const FifoTiming& t, uint64_t* times) {
  if (t.count == 0) {
    return;
  }
  const int64_t period = static_cast<int64_t>(t.period_ns);
  const int64_t last = static_cast<int64_t>(t.last_ns);
  const int64_t count = t.count;
  int64_t n = count;
  int64_t end = static_cast<int64_t>(t.time_ns);
  // With the full flag set, the interrupt's time is not matched to the watermark sample: the
  // newest sample is put one period before it, and no later than 16 slackened periods after the
  // last one. At a period of 10 ms that limit is 163.2 ms.
  if (count > 1 && t.interrupt && t.full) {
    end -= period;
    if (last != 0) {
      end = std::min(end, last + 16 * Slack(period));
    }
  } else if (count > 1 && t.interrupt) {
    // The interrupt marks the moment the watermark was reached, so only the first `batch` samples
    // lie at or before it.
    n = std::min<int64_t>(count, t.batch);
  }
  // Signed: an interrupt's time may precede the last sample's.
  int64_t interval = period;
  // The time since the last reported sample is shared out among the n samples, which lets the
  // spacing follow the chip's real rate rather than the nominal period.
  if (last != 0) {
    interval = (end - last) / n;
  } else if (n >= 2) {
    // In a run's first read there is no earlier sample to count from. The n samples have n - 1
    // gaps, and the division keeps the first of them from falling before the start of the
    // measurement; the nominal period is the upper limit.
    interval = std::min((end - static_cast<int64_t>(t.start_ns)) / (n - 1), period);
  }
  // Keeps a late read from stretching the samples over the whole gap. With the last sample at 100
  // ms, `end` at 200 ms, n = 4 and a period of 10 ms, the interval drops from 25 to 10.2 ms and
  // the first sample lands at 169.4 ms, so the gap stays in front of the batch.
  if (t.capped) {
    interval = std::min(interval, Slack(period));
  }
  const int64_t now = static_cast<int64_t>(t.now_ns);
  // Samples counted on past the interrupt must not be stamped later than now. In the example at
  // the top, 150 ms is too late if now is 148 ms: the five samples are then spread from 100 to 148
  // ms, 9.6 ms apart.
  if (count > n && now < end + interval * (count - n)) {
    const int64_t base = last != 0 ? last : static_cast<int64_t>(t.start_ns);
    end = now;
    interval = (now - base) / count;
    n = count;
  }
  // Integer division also gives 0 here when `end` is less than n nanoseconds past the last sample.
  // Stepping on by the nominal period keeps the times rising, even where they run ahead of now.
  if (interval <= 0 && last != 0) {
    // The read's end lies at or before the last sample: its samples follow that one.
    for (int64_t i = 0; i < count; i++) {
      times[i] = static_cast<uint64_t>(last + period * (i + 1));
    }
    return;
  }
  if (interval <= 0) {
    interval = period;
  }
  // For i above n - 1 the factor is negative, which puts those samples after `end`.
  for (int64_t i = 0; i < count; i++) {
    times[i] = static_cast<uint64_t>(end - interval * (n - 1 - i));
  }
}

// A flush has no interrupt time to anchor on, so the samples run forward from the last one at the
// nominal period. With the last at 100 ms and a period of 10 ms, two samples get 110 and 120 ms.
// Three samples flushed at 125 ms would reach 130 ms, so they are squeezed to about 8.3 ms apart
// and end at now. Without a last sample they are counted back from now, but not below zero.
void FlushSampleTimes(uint32_t count, uint64_t now_ns, uint64_t last_ns, uint64_t period_ns, uint64_t* times) {
  const int64_t period = static_cast<int64_t>(period_ns);
  const int64_t now = static_cast<int64_t>(now_ns);
  const int64_t start = last_ns != 0 ? static_cast<int64_t>(last_ns) : std::max<int64_t>(now - period * count, 0);
  int64_t interval = period;
  if (start + period * count > now) {
    interval = (now - start) / count;
  }
  if (interval <= 0) {
    // A last sample at or after now: the samples follow it.
    interval = period;
  }
  for (uint32_t i = 0; i < count; i++) {
    times[i] = static_cast<uint64_t>(start + interval * (i + 1));
  }
}

// ---- Sensors ----

Sensor::Sensor(bool temperature) : temperature_(temperature) {
  vendor_ = "InvenSense";
  // Publish hands the minimum period from the registry node to SetMinDelay later.
  min_delay_ns_ = 0;
  max_delay_ns_ = kMaxDelayNs;
  src_supported_ = true;
  device_runs_ = true;
}

BaroSensor::BaroSensor() : Sensor(false) {
  SetName("ICP20100 Pressure Sensor");
  sensor_type_ = kType;
  max_range_ = 1100.0f;
  resolution_ = 0.0001f;
}

TempSensor::TempSensor() : Sensor(true) {
  SetName("ICP20100 Temperature");
  sensor_type_ = kType;
  max_range_ = 85.0f;
  resolution_ = 0.01f;
}

OrvErr Sensor::ApplyConfig() {
  // Only a negative period is refused here. Zero, or a period outside the chip's range, passes,
  // because PowerUp clamps it.
  if (period_ns_ < 0) {
    ORV_CHIP_LOGE("Unsupported period %ld.", static_cast<long>(period_ns_));
    return kOrvErrInvalidData;
  }
  return ApplyConfigOnDevice();
}

OrvErr Sensor::FlushHwFifo() {
  // Without a device there is no FIFO to empty, and the flush counts as done.
  Device* d = device();
  return d != nullptr ? d->FlushAndReport() : kOrvErrNone;
}

OrvErr Sensor::PowerUp(Device& device) {
  // Clamps before the device sees the period, so a sensor that asks for zero gets the shortest
  // supported one.
  const int64_t period = std::clamp<int64_t>(period_ns_, kMinPeriodNs, kMaxPeriodNs);
  if (temperature_) {
    ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp20100::TempSensor::StartSampling()");
    return device.OnTempStartSampling(period, latency_ns_);
  }
  ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp20100::BaroSensor::StartSampling()");
  return device.OnBaroStartSampling(period, latency_ns_);
}

OrvErr Sensor::PowerDown(Device& device) {
  if (temperature_) {
    ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp20100::TempSensor::StopSampling()");
    return device.OnTempStopSampling();
  }
  ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp20100::BaroSensor::StopSampling()");
  return device.OnBaroStopSampling();
}

void Sensor::ReportSample(const icp20100::Sample& sample) {
  Deliver(temperature_ ? &sample.temperature : &sample.pressure, 1, sample.timestamp_ns, 4);
}

// ---- Device: bus ----

OrvErr Device::PerformI2cRead(uint8_t reg, uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) {
    ORV_CHIP_LOGE("Invalid read_data buffer or size.");
    return kOrvErrInvalidData;
  }
  // A failed transfer is logged here with its register; callers that log it again add what they
  // were doing.
  OrvErr err = bus().Read(reg, data, len);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read register 0x%X from device: err = %d.", reg, static_cast<int>(err));
  }
  return err;
}

OrvErr Device::PerformI2cWrite(uint8_t reg, const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) {
    return kOrvErrInvalidData;
  }
  OrvErr err = bus().Write(reg, data, len);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to send command to device: err = %d.", static_cast<int>(err));
  }
  return err;
}

// A field narrower than a byte is read, changed and written back so that its neighbours keep their
// bits; a mask of 0xFF needs no read first. The check compares only the field's own bits: with
// mask 0x07, 0x0B written and 0x1B read back agree. Pass `verify` as false for a register that
// does not read back what was written, such as the interrupt status.
OrvErr Device::WriteField(const OrvRegField& field, uint32_t value, bool verify) {
  const auto reg = static_cast<uint8_t>(field.reg);
  const uint8_t mask = field.mask;
  uint8_t written = field.Prep(value);
  if (mask < 0xFF) {
    uint8_t old = 0;
    OrvErr err = PerformI2cRead(reg, &old, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read reg 0x%X: err = %d.", reg, static_cast<int>(err));
      return err;
    }
    written = field.Set(old, value);
  }
  OrvErr err = PerformI2cWrite(reg, &written, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write reg 0x%X: err = %d.", reg, static_cast<int>(err));
    return err;
  }
  if (!verify) {
    return kOrvErrNone;
  }
  uint8_t read = 0;
  err = PerformI2cRead(reg, &read, 1);
  if (err != kOrvErrNone) {
    return err;
  }
  if (((read ^ written) & mask) != 0) {
    ORV_CHIP_LOGE("Write check failed (reg-0x%X, r-0x%X, w-0x%X, m-0x%X).", reg, read, written, mask);
    return kOrvErrClient;
  }
  return kOrvErrNone;
}

// A bus error uses up an attempt like an unset bit does and does not end the wait. When the
// attempts run out the result is kOrvErrClient, even if the last failure was the bus's own error.
OrvErr Device::WaitForModeSyncStatus() {
  for (uint32_t attempt = 0; attempt < kModeSyncAttempts; attempt++) {
    uint8_t status = 0;
    OrvErr err = PerformI2cRead(kRegDeviceStatus, &status, 1);
    if (err == kOrvErrNone && kModeSync.Get(status) != 0) {
      return kOrvErrNone;
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read REG_DEVICE_STATUS, err = %d.", static_cast<int>(err));
    } else {
      ORV_CHIP_LOGW("Waiting for mode sync bit ready (%d/10).", static_cast<int>(attempt));
    }
    if (attempt + 1 < kModeSyncAttempts) {
      // On the driver's own context, or once at the probe.
      OrvSleepNs(kModeSyncPollNs);
    }
  }
  return kOrvErrClient;
}

OrvErr Device::FlushFifo() {
  OrvErr err = WriteField(kFifoFlush, 1, false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to flush FIFO, err = %d.", static_cast<int>(err));
  }
  return err;
}

// ---- Device: chip set-up ----

OrvErr Device::SetPowerModeAndMainRegLock(bool on) {
  OrvErr err;
  // Going on, the order is sync, power, wait, unlock; going off, it is lock, sync, power down. The
  // lock register is thus written while the active power is on in both directions.
  if (on) {
    err = WaitForModeSyncStatus();
    if (err == kOrvErrNone) {
      err = WriteField(kMeasActivePower, 1, true);
    }
    if (err != kOrvErrNone) {
      return err;
    }
    // The chip gets 4 ms to power up before the lock register is written.
    OrvSleepNs(kPowerUpWaitNs);
  }
  err = WriteMainRegLock(on ? kUnlock : kLock);
  if (err != kOrvErrNone) {
    return err;
  }
  if (on) {
    return kOrvErrNone;
  }
  err = WaitForModeSyncStatus();
  return err == kOrvErrNone ? WriteField(kMeasActivePower, 0, true) : err;
}

OrvErr Device::WriteMainRegLock(uint8_t lock) {
  OrvErr err = PerformI2cWrite(kRegLock, &lock, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write reg 0x%X: err = %d.", kRegLock, static_cast<int>(err));
  }
  return err;
}

// The two fields go on and off in the same order, and the second is written only if the first
// succeeded. The pause follows in either case.
OrvErr Device::SetOtpAndWriteSwitch(bool on) {
  OrvErr err = WriteField(kOtpEnable, on ? 1 : 0, true);
  if (err == kOrvErrNone) {
    err = WriteField(kOtpWriteSwitch, on ? 1 : 0, true);
  }
  OrvSleepNs(kStepWaitNs);
  return err;
}

// Sets one level of the reset bit; the caller makes a pulse by calling this with true and then
// with false.
OrvErr Device::ToggleOtpReset(bool on) {
  OrvErr err = WriteField(kOtpReset, on ? 1 : 0, true);
  OrvSleepNs(kStepWaitNs);
  return err;
}

// Writes the six registers first and reads them back in a second pass, so the check sees the
// finished configuration. A single mismatch fails the OTP boot sequence with kOrvErrClient.
OrvErr Device::ConfigureRedundantRead() {
  for (const auto& r : kRedundantRead) {
    OrvErr err = PerformI2cWrite(r.reg, &r.value, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write reg 0x%X: err = %d.", r.reg, static_cast<int>(err));
      return err;
    }
  }
  for (const auto& r : kRedundantRead) {
    uint8_t read = 0;
    OrvErr err = PerformI2cRead(r.reg, &read, 1);
    if (err != kOrvErrNone) {
      return err;
    }
    if (read != r.value) {
      ORV_CHIP_LOGE("Read 0x%X get 0x%X differ from written 0x%X.", r.reg, read, r.value);
      return kOrvErrClient;
    }
  }
  return kOrvErrNone;
}

// Writes the steps in the order given, with a read-back of each, and stops at the first failure,
// so later fields keep their old values.
OrvErr Device::WriteFields(std::span<const FieldStep> steps) {
  for (const FieldStep& step : steps) {
    OrvErr err = WriteField(step.field, step.value, true);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr Device::OtpRead(uint8_t address, uint8_t command, uint8_t* out) {
  // The order matters: the address and the command must be in place before the last step, which
  // starts the read.
  const FieldStep steps[] = {{kOtpAddress, address}, {kOtpCmdAddress, command}, {kOtpCmdOp, kOtpReadCommand}};
  OrvErr err = WriteFields(steps);
  if (err != kOrvErrNone) {
    return err;
  }
  for (uint32_t poll = 0; poll < kOtpPolls; poll++) {
    uint8_t busy = 0;
    err = PerformI2cRead(kRegOtpStatus, &busy, 1);
    if (err != kOrvErrNone) {
      return err;
    }
    if (kOtpBusy.Get(busy) == 0) {
      break;
    }
    OrvSleepNs(kOtpPollNs);
  }
  // After the last poll the data is read whatever the busy bit says.
  return PerformI2cRead(kRegOtpData, out, 1);
}

// Writes the three trim values read from OTP. The main registers must be unlocked, which
// SetupRegWithOtpData does as its first step.
OrvErr Device::UpdateMainRegister(uint8_t offset, uint8_t gain, uint8_t hfosc) {
  ORV_CHIP_LOGD("Update offset 0x%X, gain 0x%X, HFsoc 0x%X.", offset, gain, hfosc);
  const FieldStep steps[] = {{kTrimOffset, offset}, {kTrimGain, gain}, {kTrimHfosc, hfosc}};
  return WriteFields(steps);
}

OrvErr Device::SetupRegWithOtpData() {
  uint8_t boot = 0;
  OrvErr err = PerformI2cRead(kRegBootDone, &boot, 1);
  // A chip whose boot-done bit is set already has its trim values, so the sequence is skipped and
  // the result is success.
  if (err != kOrvErrNone || kBootDone.Get(boot) != 0) {
    return err;
  }
  uint8_t offset = 0;
  uint8_t gain = 0;
  uint8_t hfosc = 0;
  // From here each step runs only if the ones before it succeeded, and the first error is what the
  // caller gets.
  err = SetPowerModeAndMainRegLock(true);
  if (err == kOrvErrNone) {
    err = SetOtpAndWriteSwitch(true);
  }
  // The two calls make one reset pulse, on and then off, after the OTP block is enabled and before
  // it is configured and read.
  if (err == kOrvErrNone) {
    err = ToggleOtpReset(true);
  }
  if (err == kOrvErrNone) {
    err = ToggleOtpReset(false);
  }
  if (err == kOrvErrNone) {
    err = ConfigureRedundantRead();
  }
  if (err == kOrvErrNone) {
    err = OtpRead(kOtpOffset, 0, &offset);
  }
  if (err == kOrvErrNone) {
    err = OtpRead(kOtpGain, 0, &gain);
  }
  if (err == kOrvErrNone) {
    err = OtpRead(kOtpHfosc, 0, &hfosc);
  }
  // The OTP block is switched off once the three values are held in locals, before they go to the
  // main registers.
  if (err == kOrvErrNone) {
    err = SetOtpAndWriteSwitch(false);
  }
  if (err == kOrvErrNone) {
    err = UpdateMainRegister(offset, gain, hfosc);
  }
  // The boot-done bit is written after the trim values. A failure before this step leaves it
  // clear, so a later pass through this method repeats the whole sequence.
  if (err == kOrvErrNone) {
    err = WriteField(kBootDone, 1, true);
  }
  return err == kOrvErrNone ? SetPowerModeAndMainRegLock(false) : err;
}

// Powers the chip up and unlocks it to read version and ID, then locks it and powers it down
// again. `version` is filled in even when the result is kOrvErrNotFound; Publish later relies on
// the value to decide on the OTP sequence.
OrvErr Device::IsPresentOnBus(uint8_t* version) {
  uint8_t id = 0;
  OrvErr err = SetPowerModeAndMainRegLock(true);
  if (err == kOrvErrNone) {
    err = PerformI2cRead(kRegVersion, version, 1);
  }
  if (err == kOrvErrNone) {
    err = PerformI2cRead(kRegId, &id, 1);
  }
  if (err == kOrvErrNone) {
    err = WriteMainRegLock(kLock);
  }
  if (err == kOrvErrNone) {
    err = WaitForModeSyncStatus();
  }
  if (err == kOrvErrNone) {
    err = WriteField(kMeasActivePower, 0, true);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  ORV_CHIP_LOGD("Probed device ID = 0x%02X, ver = 0x%02X.", id, *version);
  return (*version == kVersionOtpBoot || *version == kVersionB2) && id == kId ? kOrvErrNone : kOrvErrNotFound;
}

OrvErr Device::ReadConfig(const OrvDriverProps&) {
  unsigned int us = 0;
  OrvErr err = node()->GetPropValue("min_period_us", &us);
  // A node without the property gets the driver's default minimum; any other error fails the
  // configuration.
  if (err == kOrvErrNotFound) {
    min_period_ns_ = kMinPeriodNs;
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to parse operation parameters from registry.");
    return err;
  }
  constexpr uint64_t kCapNs = 100'000'000;
  // Widened before the multiplication, as a large 32-bit count of microseconds would overflow when
  // turned into nanoseconds. A value of 250000 gives 250 ms, which the cap below brings down to
  // 100 ms.
  min_period_ns_ = uint64_t{us} * 1000;
  if (min_period_ns_ > kCapNs) {
    ORV_CHIP_LOGW("Min sampling period should be larger than %lu. Update it.", static_cast<unsigned long>(kCapNs));
    min_period_ns_ = kCapNs;
  }
  return kOrvErrNone;
}

OrvErr Device::Identify(bool* present) {
  // A bus error, a mode sync that never comes, another ID or version: no chip of ours.
  *present = IsPresentOnBus(&version_) == kOrvErrNone;
  return kOrvErrNone;
}

OrvErr Device::SetUpInterrupt() {
  if (!intr().configured()) {
    return kOrvErrNone;
  }
  // Sets a watermark of 1 until EnableInterrupt writes the real one at the start of a run.
  OrvErr err = WriteField(kFifoConfig, kFifoWatermark.Prep(1), false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure FIFO_CONFIG, err = %d.", static_cast<int>(err));
    return err;
  }
  err = WriteField(kIntMaskBits, kIntMask, false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure INTERRUPT_MASK, err = %d.", static_cast<int>(err));
    return err;
  }
  ORV_CHIP_LOGD("Interrupt ID %u, mask 0x%02X.", intr().id(), kIntMask);
  return kOrvErrNone;
}

OrvErr Device::Publish() {
  ORV_CHIP_LOGD("ICP20100 detected on bus.");
  // The trim values must be in the main registers before a sensor exists that could start a
  // measurement.
  OrvErr err = version_ == kVersionOtpBoot ? SetupRegWithOtpData() : kOrvErrNone;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to setup main register with OTP data.");
    return err;
  }
  err = SetUpInterrupt();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to setup interrupt.");
    return err;
  }
  // Both sensors run no faster than the node allows; polled, their samples are interpolated.
  auto setup = [this](Sensor& s) {
    s.SetMinDelay(static_cast<int64_t>(min_period_ns_));
    if (!intr().configured()) {
      s.SetInterpEnabled(1.02);
    }
  };
  refcount::reffed_ptr<OrvRegistryNode> baro = OrvFindSensorNode(*this, "ICP20100", "baro");
  err = AddSensorWithSetup<BaroSensor, Sensor>(&baro_, "Failed to create Baro sensor instance.", baro.get(),
                                               0, setup);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> temp = OrvFindSensorNode(*this, "ICP20100", "temp");
  return AddSensorWithSetup<TempSensor, Sensor>(&temp_, "Failed to create Temp sensor instance.", temp.get(),
                                                0, setup);
}

// The timers hold a plain pointer to this device, so none may be left to fire into it while it is
// taken down.
void Device::StopOnContext() { CancelTimers(); }

uint32_t Device::GetActivityRate() const {
  // The period times the batch is the time between two reads of the FIFO: 40 ms in batches of 4
  // gives 160 ms, or 6.25 reads a second.
  return OrvDeviceActivityRateHz(static_cast<int64_t>(current_period_ns() * batch_count()));
}

// ---- Device: requests ----

OrvErr Device::UpdateOperatingMode() {
  if (!requests_.any()) {
    return StopSampling();
  }
  // One run of the chip serves both sensors, so it follows the shorter period and the shorter
  // latency.
  const int64_t period = requests_.MinPeriodNs();
  const int64_t latency = requests_.MinLatencyNs();
  const int64_t baro_period = requests_.baro().period_ns;
  const int64_t temp_period = requests_.temp().period_ns;
  // Nonzero only while both sensors run at different periods; ProcessAndReportSample then thins
  // out the slower one's samples. It is set before the early return below, because a new slower
  // period can leave the chip's mode unchanged.
  slower_period_ns_ =
      requests_.both() && baro_period != temp_period ? static_cast<uint64_t>(std::max(baro_period, temp_period)) : 0;
  if (period < static_cast<int64_t>(kMinPeriodNs) || period > static_cast<int64_t>(kMaxPeriodNs)) {
    ORV_CHIP_LOGE("Unsupported sampling period %lu.", static_cast<unsigned long>(period));
    return kOrvErrInvalidData;
  }
  const OpMode& row = OP_MODES[RowFor(static_cast<uint64_t>(period))];
  const uint8_t batch = BatchFor(static_cast<uint64_t>(std::max<int64_t>(latency, 0)), row.period_ns);
  // The same mode and batch need no restart, which would cost a settle wait and the samples in the
  // FIFO.
  if (row.period_ns == current_period_ns() && batch == batch_count()) {
    // A sensor joining the run in force runs at its period, and says so.
    requests_.ReportPeriod(baro_, temp_, static_cast<int64_t>(current_period_ns()));
    return kOrvErrNone;
  }
  target_mode_ = row;
  target_batch_ = batch;
  start_retries_ = 0;
  // A running chip is stopped and started again in the target mode, while a stopped one goes
  // through the warm-up first.
  if (warmup_ == 0) {
    if (current_period_ns() != 0) {
      ReconfigureMeasurement();
    } else {
      OrvErr err = AccuracyCorrectionSampling();
      if (err != kOrvErrNone) {
        return err;
      }
    }
  }
  // During the warm-up only the target changes; its end applies it.
  current_period_ns_.store(row.period_ns, std::memory_order_relaxed);
  // The stop on either path above has put the period to 0 and the batch to 1. Storing the target's
  // values lets an equal request that follows find itself in force instead of restarting the chip.
  batch_count_.store(batch, std::memory_order_relaxed);
  requests_.ReportPeriod(baro_, temp_, static_cast<int64_t>(row.period_ns));
  return kOrvErrNone;
}

// ---- Device: runs of the chip ----

OrvErr Device::AccuracyCorrectionSampling() {
  (void)StopSampling();  // a chip that did not stop is started again below, which reports
  // Must come after StopSampling, which zeroes it. The warm-up runs in the last mode, whatever the
  // target is; ReadAndReportSample counts the samples down and then switches to the target.
  warmup_ = kWarmupSamples;
  return StartSampling(OP_MODES[3], kWarmupSamples);
}

// Sets up the interrupt, starts the chip, and then adds the timer that suits the way samples are
// read. A chip or timer that does not start undoes the run through StopSampling, while a failed
// interrupt only turns the run into a polled one.
OrvErr Device::StartSampling(const OpMode& mode, uint8_t batch) {
  uint8_t watermark = batch == 0 ? 1 : batch;
  if (watermark > kMaxBatch) {
    ORV_CHIP_LOGW("Invalid batching count %u. Use %u instead.", batch, kMaxBatch);
    watermark = kMaxBatch;
  }
  if (intr().configured()) {
    OrvErr err = EnableInterrupt(watermark);
    if (err == kOrvErrNone) {
      ORV_CHIP_LOGV("Register interrupt with handler %p.", reinterpret_cast<void*>(&OrvChipDevice::OnInterrupt));
    } else if (err != kOrvErrUnsupported) {
      // Where no platform delivers the line this run polls.
      ORV_CHIP_LOGW("Failed to enable interrupt ID %u, err %d.", intr().id(), static_cast<int>(err));
    }
  }
  OrvErr err = ConfigureMeasurement(true, static_cast<uint8_t>(mode.mode));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to start a measurement, err = %d.", static_cast<int>(err));
    (void)StopSampling();  // the start's error is what the caller hears
    return err;
  }
  // On the interrupt line the timer is a one-shot that TouchAfterRead restarts after a read, so it
  // fires only when no read has come for kFifoCountPeriodNs.
  if (on_line_) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kFifoCountPeriodNs), OrvTimer::kOneShot, context()->worker(),
                             &FifoCountMaintainingTimerCallback, this, &fifo_count_timer_, kOrvHeapLowPower);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start FIFO count maintaining timer, err = %d.", static_cast<int>(err));
    }
  } else {
    // Polled, the FIFO is read once per batch: a mode of 40 ms with a watermark of 4 is polled
    // every 160 ms.
    err = OrvTimer::AddTimer(OrvChrono::FromNs(mode.period_ns * watermark), OrvTimer::kPeriodic, context()->worker(),
                             &SamplingTimerCallback, this, &sampling_timer_, kOrvHeapLowPower);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start sampling timer, err = %d.", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    (void)StopSampling();  // the start's error is what the caller hears
    return err;
  }
  // Kept for the next change of mode: ReconfigureMeasurement waits for the settle time of the mode
  // that is ending, not of the one to come.
  settle_ns_ = mode.settle_ns;
  current_period_ns_.store(mode.period_ns, std::memory_order_relaxed);
  batch_count_.store(batch, std::memory_order_relaxed);
  TouchAfterRead();
  return kOrvErrNone;
}

// Takes the reference out of the member before cancelling, so the member is already empty and the
// next start can put a new timer there. A pending reconfiguration is dropped too.
void Device::CancelTimers() {
  for (refcount::reffed_ptr<OrvTimer>* timer : {&sampling_timer_, &fifo_count_timer_, &reconfig_timer_}) {
    refcount::reffed_ptr<OrvTimer> t = std::move(*timer);
    if (t) {
      t->Cancel();
    }
  }
}

// Clears the driver's state first, whatever the chip answers. A period of 0 makes
// ReadAndReportSample, FlushAndReport and the FIFO count timer's callback do nothing. The result
// is the chip's error alone.
OrvErr Device::StopSampling() {
  current_period_ns_.store(0, std::memory_order_relaxed);
  batch_count_.store(1, std::memory_order_relaxed);
  warmup_ = 0;
  reconfig_pending_ = false;
  CancelTimers();
  OrvErr err = ConfigureMeasurement(false, 0);
  DisableInterrupt();
  return err;
}

OrvErr Device::ConfigureMeasurement(bool enable, uint8_t mode) {
  // Stopping an idle chip does nothing, which lets StopSampling be called before a first start or
  // after a failed one.
  if (!enable && !measuring_) {
    return kOrvErrNone;
  }
  if (enable && measuring_) {
    // Every start follows a stop: this one could not end the last run, whose mode the chip
    // would keep. It is ended first.
    OrvErr err = ConfigureMeasurement(false, 0);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  // A new run does not continue the old one's times: with no last sample, the first read is spread
  // from meas_start_ns_.
  last_sample_ns_ = 0;
  last_slower_report_ns_ = 0;
  if (!enable) {
    // Every step, whatever became of the one before; the first error.
    OrvErr err = WaitForModeSyncStatus();
    OrvErr off = WriteField(kMeasCtrl, 0, true);
    if (off != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to disable measurement, err = %d.", static_cast<int>(off));
    }
    OrvSleepNs(kStepWaitNs);
    OrvErr flush = FlushFifo();
    OrvErr clear = kOrvErrNone;
    if (intr().configured()) {
      clear = ReadAndClearInterrupt(nullptr);
      if (clear != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to clear interrupt, err = %d.", static_cast<int>(clear));
      }
    }
    // Still measuring where the control was not written: the next stop tries again.
    measuring_ = off != kOrvErrNone;
    // All four steps have run by now; the errors are looked at in the order in which the steps
    // were made.
    for (OrvErr e : {err, off, flush, clear}) {
      if (e != kOrvErrNone) {
        return e;
      }
    }
    return kOrvErrNone;
  }
  if (mode >= 4) {
    ORV_CHIP_LOGE("Invalid measurement configuration.");
    return kOrvErrInvalidData;
  }
  OrvErr err = kOrvErrNone;
  if (intr().configured()) {
    err = ReadAndClearInterrupt(nullptr);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear interrupt, err = %d.", static_cast<int>(err));
      return err;
    }
  }
  // Empties the FIFO before the start, so that samples of the previous run are not reported with
  // times of the new one.
  err = FlushFifo();
  if (err == kOrvErrNone) {
    err = WaitForModeSyncStatus();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = WriteField(kMeasMode, mode, true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set measurement mode, err = %d.", static_cast<int>(err));
    return err;
  }
  err = WaitForModeSyncStatus();
  if (err != kOrvErrNone) {
    return err;
  }
  // This write starts the measurement, so it comes after the mode is set and synchronised.
  err = WriteField(kMeasContinuous, 1, true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to perform a measurement, err = %d.", static_cast<int>(err));
    return err;
  }
  // Taken after the start has succeeded; SpreadSampleTimes uses it as the lower bound for the
  // first batch.
  meas_start_ns_ = OrvGetCurrentTimeNs();
  measuring_ = true;
  return kOrvErrNone;
}

void Device::ReconfigureMeasurement() {
  // A restart is already on its way and reads target_mode_ and target_batch_ when it fires, so a
  // newer request needs no second timer.
  if (reconfig_pending_) {
    return;
  }
  const uint64_t settle = settle_ns_;
  (void)StopSampling();  // the run after the settle wait starts the chip afresh
  OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(settle), OrvTimer::kOneShot, context()->worker(),
                                  &ReconfiguringTimerCallback, this, &reconfig_timer_, kOrvHeapMain);
  if (err == kOrvErrNone) {
    // Set after StopSampling, which clears it.
    reconfig_pending_ = true;
    return;
  }
  ORV_CHIP_LOGE("Failed to start reconfiguring timer, err = %d.", static_cast<int>(err));
  reconfig_timer_ = nullptr;
  // Without a timer the new run starts at once, with no settle wait; the interrupt flags and
  // samples gathered up to that point are then cleared.
  OnReconfiguringTimer();
  err = ReadAndClearInterrupt(nullptr);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear interrupt, err = %d.", static_cast<int>(err));
  }
  (void)FlushFifo();  // logged; the next read finds what is there
}

void Device::OnReconfiguringTimer() {
  // High-power memory is held for the start and given back at the end only if this request
  // succeeded.
  const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
  OrvErr err = StartSampling(target_mode_, target_batch_);
  reconfig_pending_ = false;
  if (err == kOrvErrNone) {
    start_retries_ = 0;
  } else {
    ORV_CHIP_LOGE("Failed to start sampling, err = %d.", static_cast<int>(err));
    // Retried from the timer, a bounded number of times; the next request starts afresh.
    if (++start_retries_ < kMaxStartRetries) {
      // A failed start has gone through StopSampling, which drops the timer, so a new one is added
      // with the settle wait kept from the last successful start.
      err = reconfig_timer_ ? reconfig_timer_->Restart(0ul)
                            : OrvTimer::AddTimer(OrvChrono::FromNs(settle_ns_), OrvTimer::kOneShot, context()->worker(),
                                                 &ReconfiguringTimerCallback, this, &reconfig_timer_, kOrvHeapMain);
      if (err == kOrvErrNone) {
        reconfig_pending_ = true;
      } else {
        ORV_CHIP_LOGE("Failed to start reconfiguring timer, err = %d.", static_cast<int>(err));
      }
    } else {
      ORV_CHIP_LOGE("Gave up starting the measurement after %u tries.", static_cast<unsigned>(start_retries_));
    }
  }
  if (power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
  }
}

// ---- Device: the FIFO ----

void Device::ReadAndReportSample(uint64_t time_ns, uint8_t status) {
  const uint64_t period = current_period_ns();
  // The chip is stopped, so a late call has nothing to read.
  if (period == 0) {
    return;
  }
  uint8_t fill = 0;
  OrvErr err = PerformI2cRead(kRegFifoFill, &fill, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read FIFO status, err = %d.", static_cast<int>(err));
    return;
  }
  const uint32_t count = kFifoLevel.Get(fill);
  if (count == 0) {
    return;
  }
  if (warmup_ != 0) {
    // The first samples of a run are discarded; then the target mode starts after its settle wait.
    (void)FlushFifo();  // logged; what stays is flushed at the next read
    // The smaller of the two is subtracted because the count is unsigned: with 5 samples still to
    // drop and 8 in the FIFO it ends at 0 instead of wrapping.
    warmup_ = static_cast<uint8_t>(warmup_ - std::min<uint32_t>(count, warmup_));
    if (warmup_ == 0) {
      const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
      ReconfigureMeasurement();
      if (power == kOrvErrNone) {
        OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
        (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
      }
    }
    return;
  }
  // Sized for the largest count the level field can hold, so `count` cannot overrun it or the
  // array of times below.
  uint8_t bytes[kMaxRead * kSampleBytes];
  err = PerformI2cRead(kRegFifoData, bytes, count * kSampleBytes);
  if (err != kOrvErrNone) {
    // The samples stay in the FIFO for the next read.
    ORV_CHIP_LOGE("Failed to read measurement result, err = %d.", static_cast<int>(err));
    return;
  }
  // On the line only interrupts read the FIFO (and flushes); polled, only the timer.
  const FifoTiming timing{count,
                          batch_count(),
                          on_line_,
                          kIntStatusFull.Get(status) != 0,
                          intr().configured(),
                          time_ns,
                          OrvGetCurrentTimeNs(),
                          last_sample_ns_,
                          meas_start_ns_,
                          period};
  uint64_t times[kMaxRead];
  SpreadSampleTimes(timing, times);
  ReportSamples(bytes, times, count);
  TouchAfterRead();
}

OrvErr Device::FlushAndReport() {
  const uint64_t period = current_period_ns();
  // With a batch of 1 no samples are being held back, and samples of the warm-up are not to be
  // reported.
  if (period == 0 || batch_count() == 1 || warmup_ != 0) {
    return kOrvErrNone;
  }
  uint8_t fill = 0;
  OrvErr err = PerformI2cRead(kRegFifoFill, &fill, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read FIFO status, err = %d.", static_cast<int>(err));
    return err;
  }
  const uint32_t count = kFifoLevel.Get(fill);
  if (count == 0) {
    return kOrvErrNone;
  }
  uint8_t bytes[kMaxRead * kSampleBytes];
  err = PerformI2cRead(kRegFifoData, bytes, count * kSampleBytes);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read measurement result, err = %d.", static_cast<int>(err));
    return err;
  }
  uint64_t times[kMaxRead];
  // Goes on from the last reported sample; ReportSamples then moves last_sample_ns_ forward, so
  // the next regular read continues after the flushed samples.
  FlushSampleTimes(count, OrvGetCurrentTimeNs(), last_sample_ns_, period, times);
  ReportSamples(bytes, times, count);
  TouchAfterRead();
  return kOrvErrNone;
}

// `count` must be at least 1, as the last time is read from times[count - 1]; both callers return
// early on an empty FIFO. A disabled sensor is left out of the batch.
void Device::ReportSamples(const uint8_t* bytes, const uint64_t* times, uint32_t count) {
  Sensor* sensors[2] = {requests_.temp().enabled ? temp_.get() : nullptr,
                        requests_.baro().enabled ? baro_.get() : nullptr};
  // One batch for each sensor, handed on whole.
  for (Sensor* s : sensors) {
    if (s != nullptr) {
      s->StartBatch();
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    ProcessAndReportSample(bytes + i * kSampleBytes, times[i]);
  }
  last_sample_ns_ = times[count - 1];
  for (Sensor* s : sensors) {
    if (s != nullptr) {
      s->EndBatch();
    }
  }
}

void Device::ProcessAndReportSample(const uint8_t* sample, uint64_t time_ns) {
  const icp20100::Sample s = DecodeSample(sample, time_ns);
  const bool baro = requests_.baro().enabled;
  const bool temp = requests_.temp().enabled;
  bool slower_due = true;
  // The slower sensor's sample is due when waiting for the next one would overshoot its period.
  // With samples each 40 ms, a slower period of 100 ms and a report at 100 ms, the sample at 140
  // ms is skipped (180 is not above 200) and the one at 180 ms is taken. The sensor thus gets
  // samples somewhat early rather than late.
  if (slower_period_ns_ != 0) {
    slower_due =
        last_slower_report_ns_ == 0 || time_ns + current_period_ns() > last_slower_report_ns_ + slower_period_ns_;
    if (slower_due) {
      last_slower_report_ns_ = time_ns;
    }
  }
  // The faster sensor takes every sample, the slower one those due.
  const bool temp_slower =
      slower_period_ns_ != 0 && static_cast<uint64_t>(requests_.temp().period_ns) == slower_period_ns_;
  const bool baro_slower =
      slower_period_ns_ != 0 && static_cast<uint64_t>(requests_.baro().period_ns) == slower_period_ns_;
  if (temp && temp_ && (!temp_slower || slower_due)) {
    temp_.get()->ReportSample(s);
  }
  if (baro && baro_ && (!baro_slower || slower_due)) {
    baro_.get()->ReportSample(s);
  }
}

// The value read is thrown away, and an error is only logged. Polled runs have no FIFO count
// timer, so for them this is just the read.
void Device::TouchAfterRead() {
  uint8_t value = 0;
  OrvErr err = PerformI2cRead(kRegAddr0, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read addr 0x00, err = %d.", static_cast<int>(err));
  }
  if (fifo_count_timer_) {
    err = fifo_count_timer_->Restart(kFifoCountPeriodNs);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start FIFO count maintaining timer, err = %d.", static_cast<int>(err));
    }
  }
}

// The timer is a one-shot, but TouchAfterRead restarts it, so the touch repeats for as long as the
// chip is sampling and no reads come.
void Device::FifoCountMaintainer() {
  if (current_period_ns() != 0) {
    TouchAfterRead();
  }
}

// ---- Device: the interrupt ----

OrvErr Device::ReadAndClearInterrupt(uint8_t* status) {
  // Starts and stops pass null: they want old flags gone and do not care which were set.
  if (status != nullptr) {
    OrvErr err = PerformI2cRead(kRegIntStatus, status, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read INTERRUPT_STATUS, err = %d.", static_cast<int>(err));
      return err;
    }
  }
  // Not verified, since the register shows flags and does not give back the 0xFF written.
  OrvErr err = WriteField(kIntStatus, kIntStatusClearAll, false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear INTERRUPT_STATUS, err = %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Device::EnableInterrupt(uint8_t watermark) {
  // Returns without touching the watermark, which holds because StopSampling lets the line go
  // before a new run.
  if (on_line_) {
    return kOrvErrNone;
  }
  if (!intr().configured()) {
    return kOrvErrUnsupported;
  }
  if (watermark > kMaxBatch) {
    return kOrvErrInvalidData;
  }
  OrvErr err = WriteField(kFifoConfig, kFifoWatermark.Prep(watermark), true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure FIFO_CONFIG, err = %d.", static_cast<int>(err));
    return err;
  }
  err = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, context()->worker());
  // Decides how the run works: StartSampling picks its timer by it, and SpreadSampleTimes learns
  // from it whether the time is an interrupt's.
  on_line_ = err == kOrvErrNone;
  return err;
}

void Device::DisableInterrupt() {
  if (!on_line_) {
    return;
  }
  ORV_CHIP_LOGV("Unregister interrupt %p.", reinterpret_cast<void*>(&OrvChipDevice::OnInterrupt));
  intr().DetachAll();
  on_line_ = false;
}

void Device::InterruptTask(uint64_t time_ns) {
  // An edge from before the line was let go finds nothing to do.
  if (!on_line_) {
    return;
  }
  uint8_t status = 0;
  // The flags are cleared before the FIFO is read, so a watermark reached during the read can
  // raise the line again. If this fails the samples stay in the FIFO.
  if (ReadAndClearInterrupt(&status) == kOrvErrNone) {
    ReadAndReportSample(time_ns, status);
  }
}

// ---- Timer callbacks, on the context ----

void Device::SamplingTimerCallback(void* device) {
  // A poll has no interrupt time or status, so the newest sample is dated to now and the full flag
  // counts as unset.
  static_cast<Device*>(device)->ReadAndReportSample(OrvGetCurrentTimeNs(), 0);
}

void Device::ReconfiguringTimerCallback(void* device) { static_cast<Device*>(device)->OnReconfiguringTimer(); }

void Device::FifoCountMaintainingTimerCallback(void* device) { static_cast<Device*>(device)->FifoCountMaintainer(); }

}  // namespace orv::icp20100
