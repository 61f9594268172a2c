/*
 * Turns the chip's FIFO into stamped samples. SetConfig works out from rates and latencies whether
 * batching pays, then programs the chip through Start, or falls back to the debug mode or bypass.
 * Flush is the data path: it reads the status, takes a tick/time pair, copies the counted words
 * into buffer_, gives time_sync_ the frame's reference count and lets ProcessSamples stamp the
 * words in order and pass them to the device. The pending flags link the two: SetConfig sets them
 * while words of an old rate may still be queued, and a configuration-change word clears them
 * during a later drain. Init has to come before both.
 */
#include "drivers/motion/st_imu_fifo.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_imu_util.h"
#include "drivers/motion/st_imu_device.h"

namespace orv {

namespace {

constexpr OrvStatColDesc kRawSampleCols[] = {
    ORV_STAT_COL(StImuRawSampleRecord, kOrvStatTypeU32, sensor_type, kOrvStatResetKeep),
    ORV_STAT_COL(StImuRawSampleRecord, kOrvStatTypeU64, timestamp_ns, kOrvStatResetKeep),
    ORV_STAT_COL(StImuRawSampleRecord, kOrvStatTypeI32, raw_x, kOrvStatResetKeep),
    ORV_STAT_COL(StImuRawSampleRecord, kOrvStatTypeI32, raw_y, kOrvStatResetKeep),
    ORV_STAT_COL(StImuRawSampleRecord, kOrvStatTypeI32, raw_z, kOrvStatResetKeep),
};

// Masks for the second status byte; the first one is the low byte of the word count.
constexpr uint8_t kStatusWatermark = 0x80;
constexpr uint8_t kStatusOverflow = 0x40;
constexpr uint8_t kStatusFull = 0x20;
// FIFO_CTRL4: timestamps decimated by 8, FIFO mode; the debug mode's timestamp with every sample
// in continuous mode.
constexpr uint8_t kCtrl4FifoMode = 0x81;
// Bits 4 and 5, where Start puts the temperature's batch code, are zero here, so the debug mode
// writes a zero code for temperature.
constexpr uint8_t kCtrl4Continuous = 0x46;
constexpr uint8_t kCtrl2Base = 0x10;

// `a` x `b` / 1e9, whole, without overflow.
uint64_t MulDivBillion(uint64_t a, uint64_t b) {
  // With a latency and a rate this gives the samples that fall due: 100,000,000 ns at 104 Hz is
  // 10, the fraction of 10.4 cut off. The quotient fits 64 bits for any b up to a billion.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / 1'000'000'000u);
}

// The test subtracts from the maximum instead of adding, so it cannot wrap itself.
uint64_t SaturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The chip's 32-bit tick count, little-endian from `bytes`.
uint64_t Ticks(const uint8_t* bytes) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would reach the sign bit and spoil the upper half of the result.
  return static_cast<uint64_t>(bytes[0]) | static_cast<uint64_t>(bytes[1]) << 8 |
         static_cast<uint64_t>(bytes[2]) << 16 | static_cast<uint64_t>(bytes[3]) << 24;
}

}  // namespace

const OrvStatRecDesc kStImuRawSampleStatDesc = OrvStatRecDescOf<StImuRawSampleRecord>(kRawSampleCols);

// The lock is held across AddTable, so two first users cannot both add the table. The user count
// rises only once the table exists: a failed call must not be paired with Release.
OrvErr StImuRawSampleTable::Acquire(refcount::reffed_ptr<OrvStatTable>* out) {
  OrvLockGuard lock(mutex_);
  if (!table_) {
    OrvErr err = OrvStatMgr::AddTable(name_, &kStImuRawSampleStatDesc, &table_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  users_++;
  *out = table_;
  return kOrvErrNone;
}

void StImuRawSampleTable::Release() {
  refcount::reffed_ptr<OrvStatTable> table;
  {
    OrvLockGuard lock(mutex_);
    // The zero test runs first, so a release without a user returns instead of wrapping the
    // unsigned count.
    if (users_ == 0 || --users_ != 0) {
      return;
    }
    // Moved out under the lock and removed after it, so RemoveTable runs without mutex_ held.
    table = std::move(table_);
  }
  if (table) {
    OrvStatMgr::RemoveTable(table.get());
  }
}

// Both traits and time_sync are kept as references, so they must outlive this object.
StImuFifo::StImuFifo(const StImuFifoTraits& traits, StFifoTimeSync* time_sync)
    : max_watermark_(traits.default_max_watermark),
      time_sync_(*time_sync),
      traits_(traits),
      kOrvChipLogPrefix(traits.log_prefix) {}

StImuFifo::~StImuFifo() { Deinit(); }

// SetConfig and the drain dereference device_ without a test, so nothing but the registry setup
// and teardown may run before this.
void StImuFifo::Init(StImuDevice* device) {
  device_ = device;
  time_sync_.Reset();
}

OrvErr StImuFifo::InitializeParametersFromRegistry(const OrvRegistryNode* node) {
  unsigned int value = 0;
  OrvErr err = node->GetPropValue("fifo_enabled", &value);
  // A property that cannot be read counts as disabled; the numeric limits below fall back to
  // defaults instead.
  const bool enable = err == kOrvErrNone && value != 0;
  err = node->GetPropValue("fifo_max_odr", &value);
  max_odr_ = err == kOrvErrNone ? static_cast<uint16_t>(value) : 450;
  err = node->GetPropValue("fifo_max_wm", &value);
  max_watermark_ = err == kOrvErrNone ? static_cast<uint16_t>(value) : traits_.default_max_watermark;
  // The watermark divides the interrupt rate and fits the chip's FIFO.
  if (max_watermark_ == 0) {
    ORV_CHIP_LOGW("fifo_max_wm 0 raised to 1.");
    max_watermark_ = 1;
  } else if (max_watermark_ > traits_.count_cap) {
    ORV_CHIP_LOGW("fifo_max_wm %u lowered to %u.", static_cast<unsigned>(max_watermark_),
                  static_cast<unsigned>(traits_.count_cap));
    max_watermark_ = traits_.count_cap;
  }
  err = node->GetPropValue("fifo_min_wm", &value);
  min_watermark_ = err == kOrvErrNone ? static_cast<uint16_t>(value) : 2;
  err = node->GetPropValue("debug_motion_detect", &value);
  if (err == kOrvErrNone) {
    debug_motion_detect_ = value != 0;
  }
  SetEnable(enable);
  // err still holds the result of the debug_motion_detect read, so a failure there is returned
  // although SetEnable has already taken effect. The sample_stats_ test keeps a second call from
  // allocating the rows and acquiring the table again.
  if (err != kOrvErrNone || !debug_motion_detect_ || sample_stats_ != nullptr) {
    return err;
  }
  sample_stats_ = new (kOrvHeapMain) SampleStats[kRawSampleRows];
  if (sample_stats_ == nullptr) {
    return kOrvErrNoMem;
  }
  err = traits_.raw_sample_table->Acquire(&sample_stat_table_);
  // Stops at the first failure. Rows after it keep an empty stat_row, which Deinit tests for
  // before it removes anything.
  for (size_t i = 0; err == kOrvErrNone && i < kRawSampleRows; i++) {
    err = sample_stat_table_->AddRow(&sample_stats_[i].row, &sample_stats_[i].stat_row);
  }
  return err;
}

void StImuFifo::SetEnable(bool enable) {
  // Freed even when enabling again, so words still waiting in the old buffer are lost and
  // buffered_words_ must go to 0 with them.
  OrvFree(buffer_);
  buffer_ = nullptr;
  buffered_words_ = 0;
  enabled_ = false;
  if (enable) {
    // The status read caps sample_count_ at the same count_cap, which is what keeps ReadSamples
    // inside this allocation. Raising one limit means raising the other.
    buffer_ = static_cast<uint8_t*>(OrvAlloc(GetOrvHeap(this), static_cast<size_t>(traits_.count_cap) * kWordSize));
    enabled_ = buffer_ != nullptr;
  }
  // Enabling with success leaves both mode flags as they were; they are cleared only when there is
  // no buffer, since Flush decides by them whether to drain.
  if (!enabled_) {
    in_use_ = false;
    continuous_mode_ = false;
  }
  ORV_CHIP_LOGV("FIFO: %s", enabled_ ? "Enabled" : "Disabled");
}

// May run twice, as when the destructor follows an explicit call: each pointer and reference is
// emptied once it has been let go.
void StImuFifo::Deinit() {
  OrvFree(buffer_);
  buffer_ = nullptr;
  enabled_ = false;
  in_use_ = false;
  continuous_mode_ = false;
  if (sample_stats_ != nullptr) {
    // The statistics rows were registered with the addresses of records inside sample_stats_, so
    // they are taken out of the table before the array is deleted.
    for (size_t i = 0; i < kRawSampleRows; i++) {
      refcount::reffed_ptr<OrvStatRow> row = std::move(sample_stats_[i].stat_row);
      if (row && sample_stat_table_) {
        sample_stat_table_->RemoveRow(row.get());
      }
    }
    delete[] sample_stats_;
    sample_stats_ = nullptr;
  }
  if (sample_stat_table_) {
    // This FIFO's own reference goes before Release, which may be the call that removes the table.
    // A table that was never acquired is not released.
    sample_stat_table_ = nullptr;
    traits_.raw_sample_table->Release();
  }
}

// ---- Configuration ----

void StImuFifo::CalculateWatermark() {
  if (!enabled_) {
    in_use_ = false;
    return;
  }
  const StImuDevice& d = *device_;
  const uint64_t l = d.GetMinLatency();
  const uint64_t p = d.GetMinPeriod();
  const uint32_t xl = d.OdrRow(d.record(kImuAccel).odr_index).hz;
  const uint32_t g = d.OdrRow(d.record(kImuGyro).odr_index).hz;
  // Temperature goes by run_index, the index Start uses for its batch code, while the two motion
  // sensors go by odr_index. The sum tested against max_odr_ is thus made of the rates that Start
  // programs.
  const uint32_t t = d.OdrRow(d.record(kImuTemp).run_index).hz;
  continuous_mode_ = false;
  accel_odr_hz_ = xl;
  gyro_odr_hz_ = g;
  const bool rates = d.record(kImuAccel).enabled || d.record(kImuGyro).enabled;
  // The smallest latency bounds the batch: the whole batch at the smallest period must fit in it.
  const unsigned __int128 batch = static_cast<unsigned __int128>(p) * min_watermark_;
  in_use_ = rates && xl + g + t <= max_odr_ && batch <= l;
  if (!in_use_) {
    // Without batching no configuration-change word will arrive to settle a pending mark, so the
    // marks and the open change frame are dropped here.
    watermark_ = 0;
    interrupts_per_s_ = 0;
    accel_odr_pending_ = false;
    gyro_odr_pending_ = false;
    sync_pending_ = false;
    change_start_ns_ = 0;
    time_sync_.Reset();
    return;
  }
  // Worked case for the steps below: latency 100 ms, accelerometer 104 Hz, gyroscope 208 Hz, no
  // temperature. The reference rate is 208 and timestamps come at 26 per second, so the sum is 10
  // + 20 + 0 + 2 = 32 words.
  const uint32_t r = std::max(xl, g);
  // The chip batches one timestamp per 8 samples of the faster sensor.
  const uint32_t ts = r / 8;
  // Saturated before the cap: a long latency at a high rate is a full watermark, not a wrapped one.
  uint64_t sum = SaturatingSum(SaturatingSum(MulDivBillion(l, xl), MulDivBillion(l, g)),
                               SaturatingSum(MulDivBillion(l, t), MulDivBillion(l, ts)));
  // A latency too short for a single word gives a sum of 0, raised to 1 because the interrupt rate
  // below divides by the watermark.
  watermark_ = sum == 0 ? 1 : static_cast<uint16_t>(std::min<uint64_t>(sum, max_watermark_));
  // Saved before ref_sensor_ is overwritten: SetConfig compares the two to see whether the
  // reference moved, and Flush counts the old reference's words while a change is pending.
  prev_ref_sensor_ = ref_sensor_;
  ref_odr_hz_ = r;
  // Equal rates choose the accelerometer.
  ref_sensor_ = xl < g ? kImuGyro : kImuAccel;
  const uint32_t words = xl + g + t + ts;
  // Rounded up, and not above the reference rate. In the case above 338 words a second at a
  // watermark of 32 give 11 interrupts.
  interrupts_per_s_ = std::min<uint32_t>(r, (words + watermark_ - 1) / watermark_);
  // The extra word covers the fraction that the division cut off: 338 words a second for 100 ms is
  // 33.8, so 34. UpdateSampleCount reports counts above this.
  max_sample_count_ = static_cast<uint16_t>(std::min<uint64_t>(MulDivBillion(l, words) + 1, UINT16_MAX));
  ORV_CHIP_LOGD("ODR: XL/G/T/TS: %u/%u/%u/%u WM: %u Intr: %u.", xl, g, t, ts, static_cast<unsigned>(watermark_),
                interrupts_per_s_);
}

uint64_t StImuFifo::PeriodForHz(float hz) const {
  const float scaled = odr_scale_ * hz;
  // Written as a negation so that a NaN is turned away together with zero and negative rates.
  if (!(scaled > 0)) {
    return 0;
  }
  const float period = 1e9f / scaled;
  // The bound lies just under 2^64; converting a float beyond the integer's range is undefined, so
  // a rate that small yields 0, which callers take as no period.
  return period < 1.8e19f ? static_cast<uint64_t>(period) : 0;
}

// The trim scales the oscillator linearly before the index's divider is applied: with a step of
// 0.0015, a fine count of 10 raises the rate by 1.5 percent. A coefficient of 0 marks an index
// without a rate and must not reach the division.
float StImuFifo::GetOdrCorrection(uint8_t odr_index) const {
  const uint16_t coefficient = device_->OdrRow(odr_index).coefficient;
  if (coefficient == 0) {
    return 0;
  }
  const float osc = traits_.osc_hz;
  return (osc + osc * traits_.osc_step * static_cast<float>(device_->internal_freq_fine())) / coefficient;
}

void StImuFifo::Rebase(uint64_t t0) {
  StImuDevice& d = *device_;
  // Remembering t0 is also what makes SetConfig skip the rebase when the reference's configuration
  // time has not moved.
  time_sync_.ref_config_ns_ = t0;
  time_sync_.sample_counter_ = 0;
  time_sync_.snap_pending_ = true;
  time_sync_.ref_sensor_ = ref_sensor_;
  const uint8_t index = d.record(static_cast<ImuSensorType>(ref_sensor_)).odr_index;
  // The trimmed rate is used while the gyroscope runs, the nominal one otherwise. PeriodForHz then
  // multiplies by odr_scale_, so SetConfig has to set that before it calls here.
  const float hz = gyro_odr_hz_ != 0 ? GetOdrCorrection(index) : static_cast<float>(ref_odr_hz_);
  // A period of a zero rate means nothing: the time base waits for one.
  const uint64_t period = PeriodForHz(static_cast<float>(static_cast<uint32_t>(hz)));
  if (period != 0) {
    time_sync_.SetPeriodNs(period);
  }
}

OrvErr StImuFifo::SetConfig() {
  // The old rates, mode and reference are copied first because CalculateWatermark overwrites them.
  const uint32_t old_xl = accel_odr_hz_;
  const uint32_t old_g = gyro_odr_hz_;
  const bool was_in_use = in_use_;
  const uint8_t old_ref = ref_sensor_;
  CalculateWatermark();
  const uint32_t xl = accel_odr_hz_;
  const uint32_t g = gyro_odr_hz_;
  // A word can be of an old rate only if the FIFO batched before: from bypass no
  // configuration-change word ever comes to clear the mark.
  accel_odr_pending_ = was_in_use && xl != 0 && (accel_odr_pending_ || (old_xl != 0 && old_xl != xl));
  gyro_odr_pending_ = was_in_use && g != 0 && (gyro_odr_pending_ || (old_g != 0 && old_g != g));
  // The time base has to wait if the reference's own rate is changing, or if the reference moved
  // between two running sensors. Going from 104/208 Hz to 416/208 Hz does both: the reference
  // passes from gyroscope to accelerometer, and the accelerometer's queued words are still of 104
  // Hz.
  sync_pending_ = (ref_sensor_ == kImuAccel && accel_odr_pending_) || (ref_sensor_ == kImuGyro && gyro_odr_pending_) ||
                  (was_in_use && xl != 0 && g != 0 && prev_ref_sensor_ != ref_sensor_);
  ORV_CHIP_LOGV("XL:%d->%d /G:%d->%d /P:%d->%d | Pending XL: %d G:%d P:%d", static_cast<int>(old_xl),
                static_cast<int>(xl), static_cast<int>(old_g), static_cast<int>(g), old_ref, ref_sensor_,
                accel_odr_pending_, gyro_odr_pending_, sync_pending_);

  StImuDevice& d = *device_;
  const float fine = static_cast<float>(d.internal_freq_fine());
  if (g != 0) {
    // As an unsigned byte a negative count such as -3 becomes 253, so only the counts 0 and 1 are
    // taken as untrimmed and get the wide tolerance.
    const uint8_t raw_fine = static_cast<uint8_t>(d.internal_freq_fine());
    time_sync_.tolerance_ = !d.factory_rate_valid(kImuGyro) && raw_fine <= 1 ? 0.12f : 0.02f;
    // GetOdrCorrection already applies the trim, so the measured rate is divided by the trimmed
    // oscillator's rate: the scale holds only the remaining error and the trim is not counted
    // twice.
    odr_scale_ = d.factory_rate_valid(kImuGyro)
                     ? d.factory_rate(kImuGyro) / (traits_.osc_hz * (1.0f + traits_.osc_step * fine) / 256.0f)
                     : 1.0f;
  } else {
    // Without the gyroscope the periods start from nominal rates, so here the factory rate is
    // compared with its nominal value and no trim enters.
    time_sync_.tolerance_ = d.factory_rate_valid(kImuAccel) ? 0.02f : 0.12f;
    odr_scale_ = d.factory_rate_valid(kImuAccel) ? d.factory_rate(kImuAccel) / traits_.factory_nominal_hz : 1.0f;
  }

  const uint64_t t0 = d.config_time_ns(static_cast<ImuSensorType>(ref_sensor_));
  if (t0 != time_sync_.ref_config_ns_) {
    // Words queued before the change still need the old time base. ProcessSamples rebases when it
    // meets the configuration-change word that matches the new rate.
    if (was_in_use && in_use_ && sync_pending_) {
      ORV_CHIP_LOGV("Time sync will be updated with CFG-CHANGE event");
    } else {
      Rebase(t0);
    }
  }

  if (in_use_) {
    if (!was_in_use) {
      // No word in the FIFO is older than its start.
      change_start_ns_ = std::max(time_sync_.ref_config_ns_, OrvGetCurrentTimeNs());
    }
    OrvErr err = Start();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start FIFO with error: %d.", static_cast<int>(err));
      return err;
    }
    // An early pair gives the time base a first link between ticks and clock. Failure is ignored
    // because each successful status read in Flush tries for another.
    StFifoTimeSync::TimestampPair pair{};
    if (GetTimestampPair(&pair) == kOrvErrNone) {
      time_sync_.RecordTimestamps(pair);
    }
    return kOrvErrNone;
  }
  // Their failures are logged and retried at the next configuration or drain.
  (void)SetContinuousMode();
  // Bypass is chosen only after the debug mode has declined the FIFO; the other order would stop a
  // stream that is meant to go on.
  if (!continuous_mode_) {
    (void)Disable();
  }
  return kOrvErrNone;
}

OrvErr StImuFifo::SetTimestampCounter(bool on) {
  if (traits_.timestamp_en.reg == 0) {
    return kOrvErrNone;
  }
  const uint8_t value = on ? traits_.timestamp_en.Prep(1) : 0;
  return device_->WriteReg(static_cast<uint8_t>(traits_.timestamp_en.reg), value);
}

OrvErr StImuFifo::Start() {
  // Cleared before the bus is even tried, so a failed start does not make Flush reset the FIFO
  // again for the same old status.
  full_ = false;
  StImuDevice& d = *device_;
  StImuDevice::BusUse bus(&d);
  if (!bus.ok()) {
    return kOrvErrClient;
  }
  OrvErr err = SetTimestampCounter(true);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t accel = d.record(kImuAccel).odr_index;
  const uint8_t gyro = d.record(kImuGyro).odr_index;
  const uint8_t temp = d.record(kImuTemp).run_index;
  uint8_t block[6] = {};
  block[0] = static_cast<uint8_t>(watermark_ & 0xFF);
  // The watermark is split over registers: 300 is 0x12C, so the first byte is 0x2C and, on chips
  // that keep bit 8 here, this one becomes 0x11.
  block[1] = static_cast<uint8_t>(kCtrl2Base | (traits_.watermark_bit8_in_ctrl2 && watermark_ > 255 ? 0x01 : 0));
  // One byte carries both batch codes, accelerometer in the low half and gyroscope in the high
  // half.
  block[2] = static_cast<uint8_t>((Bdr(accel, 0) & 0x0F) | (Bdr(gyro, 1) << 4));
  block[3] = static_cast<uint8_t>(kCtrl4FifoMode | ((Bdr(temp, 2) & 3) << 4));
  // The bytes go to consecutive registers from kRegFifoCtrl1 on, so their order in block is fixed.
  // The mode byte follows the watermark and the batch rates within one transfer.
  size_t len = 4;
  if (traits_.writes_counter_bdr) {
    block[4] = static_cast<uint8_t>(((watermark_ >> 8) & 3) | (gyro != 0 ? 0x20 : 0));
    block[5] = static_cast<uint8_t>(watermark_ & 0xFF);
    len = 6;
  }
  return d.WriteRegs(kRegFifoCtrl1, block, len);
}

OrvErr StImuFifo::WriteCtrl34(uint8_t ctrl3, uint8_t ctrl4) {
  const uint8_t values[2] = {ctrl3, ctrl4};
  return device_->WriteRegs(kRegFifoCtrl3, values, 2);
}

OrvErr StImuFifo::SetContinuousMode() {
  if (!enabled_) {
    continuous_mode_ = false;
    return kOrvErrNone;
  }
  StImuDevice& d = *device_;
  if (!(debug_motion_detect_ && d.record(kImuMotionDetect).enabled && !d.record(kImuAccel).enabled &&
        !d.record(kImuGyro).enabled)) {
    continuous_mode_ = false;
    return kOrvErrNone;
  }
  // The debug stream is given up when temperature is enabled too; SetConfig then goes on to
  // Disable.
  continuous_mode_ = !d.record(kImuTemp).enabled;
  if (!continuous_mode_) {
    return kOrvErrNone;
  }
  StImuDevice::BusUse bus(&d);
  if (!bus.ok()) {
    return kOrvErrClient;
  }
  const uint8_t run = d.record(kImuAccel).run_index;
  ref_sensor_ = kImuAccel;
  // No sensor was configured by request in this mode, so the time base starts from the present
  // moment and from the nominal period of the running rate.
  time_sync_.ref_config_ns_ = OrvGetCurrentTimeNs();
  time_sync_.sample_counter_ = 0;
  time_sync_.ref_sensor_ = kImuAccel;
  time_sync_.snap_pending_ = true;
  time_sync_.SetPeriodNs(d.OdrRow(run).period_ns);
  OrvErr err = SetTimestampCounter(true);
  if (err == kOrvErrNone) {
    err = WriteCtrl34(static_cast<uint8_t>(Bdr(run, 0) & 0x0F), kCtrl4Continuous);
  }
  if (err == kOrvErrNone) {
    ORV_LOGD(traits_.continuous_mode_line, kOrvChipLogPrefix);
  }
  return err;
}

OrvErr StImuFifo::Stop() {
  StImuDevice& d = *device_;
  StImuDevice::BusUse bus(&d);
  if (!bus.ok()) {
    return kOrvErrClient;
  }
  OrvErr err = kOrvErrNone;
  // Skips the bus write when the driver's copies show both registers at zero already. Bypass comes
  // before the counter is switched off, and if it fails the counter keeps running for the words
  // still being batched.
  if (d.Copy(kRegFifoCtrl3) != 0 || d.Copy(kRegFifoCtrl4) != 0) {
    err = WriteCtrl34(0, 0);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return SetTimestampCounter(false);
}

OrvErr StImuFifo::Disable() {
  OrvErr err = Stop();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to put FIFO in bypass mode with error %d.", static_cast<int>(err));
    return err;
  }
  // When SetConfig calls this, both mode flags are already false, so Flush takes no words and goes
  // straight to its closing steps.
  err = Flush(true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to flush the FIFO with error %d.", static_cast<int>(err));
    return err;
  }
  time_sync_.Reset();
  return kOrvErrNone;
}

// Leaves the chip in bypass, where it batches nothing; Flush follows it with Start, which writes
// the whole configuration again.
OrvErr StImuFifo::ResetFIFO() {
  StImuDevice& d = *device_;
  StImuDevice::BusUse bus(&d);
  if (!bus.ok()) {
    ORV_CHIP_LOGE("Connection failed.");
    return kOrvErrClient;
  }
  ORV_CHIP_LOGD("Reset FIFO.");
  time_sync_.Reset();
  // Bypass mode empties the chip's FIFO.
  return d.WriteReg(kRegFifoCtrl4, 0, true);
}

// ---- Draining ----

OrvErr StImuFifo::ReadStatusBytes(const uint8_t* status, uint64_t read_ns) {
  // Low byte 0x2C with high bits of 1 gives 300 words.
  const uint16_t count = static_cast<uint16_t>(status[0] | (traits_.count_high.Get(status[1]) << 8));
  sample_count_ = std::min(count, traits_.count_cap);
  // Words beyond the cap stay in the chip for a later drain; PlaceChangeFrame uses this flag to
  // tell that the frame it sees is not whole.
  count_capped_ = count > traits_.count_cap;
  status_ns_ = read_ns;
  if (traits_.keeps_watermark_flag) {
    watermark_flag_ = (status[1] & kStatusWatermark) != 0;
  }
  overflow_ = (status[1] & kStatusOverflow) != 0;
  full_ = (status[1] & kStatusFull) != 0;
  // Lets an unforced drain use this status instead of reading it again; Flush clears it when it
  // ends.
  status_read_ = true;
  return kOrvErrNone;
}

OrvErr StImuFifo::ReadFifoStatus() {
  StImuDevice::BusUse bus(device_);
  if (!bus.ok()) {
    ORV_CHIP_LOGE("Connection failed.");
    return kOrvErrClient;
  }
  uint8_t status[2] = {};
  // The chip counts its words as the read begins.
  const uint64_t read_ns = OrvGetCurrentTimeNs();
  OrvErr err = device_->bus().Read(traits_.count_high.reg - 1, status, sizeof(status));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Reading FIFO status failed with error %d.", static_cast<int>(err));
    return err;
  }
  return ReadStatusBytes(status, read_ns);
}

void StImuFifo::SetFifoStatus(const uint8_t* status, size_t count) {
  if (count < 2) {
    ORV_CHIP_LOGE("FIFO status registers incomplete, exit.");
    return;
  }
  // The device has just read it.
  (void)ReadStatusBytes(status, OrvGetCurrentTimeNs());
}

OrvErr StImuFifo::UpdateSampleCount(bool force) {
  if (status_read_ && !force) {
    ORV_CHIP_LOGV("FIFO status already read, skip reading !");
  } else {
    OrvErr err = ReadFifoStatus();
    if (err != kOrvErrNone) {
      return err;
    }
  }
  // More words than the latency allows for is recorded as an event only, and the drain goes on
  // with all of them.
  if (in_use_ && sample_count_ > max_sample_count_) {
    ORV_CHIP_LOGV("Sample count %d > max WM: %d (WM: %d)", sample_count_, max_sample_count_, watermark_);
    device_->RecordEvent(StImuDevice::kFifoWatermarkExceeded);
  }
  return kOrvErrNone;
}

OrvErr StImuFifo::ReadSamples() {
  // Emptied first, so a transfer that fails halfway leaves no words for the later steps to walk
  // over.
  buffered_words_ = 0;
  StImuDevice& d = *device_;
  StImuDevice::BusUse bus(&d);
  if (!bus.ok() || buffer_ == nullptr) {
    ORV_CHIP_LOGE("Connection failed.");
    return kOrvErrClient;
  }
  OrvI2cUtilHandle* handle = d.bus().i2c();
  const uint32_t max_read = handle != nullptr ? handle->max_read_len() : OrvI2cUtilHandle::kDefaultMaxReadLen;
  // Words per transfer: at least one, whatever the handle agreed.
  const size_t w = std::max<size_t>(1, max_read / kWordSize);
  const size_t count = sample_count_;
  // Transfers are cut to multiples of four words where possible. With room for 18 words and 50 to
  // read, they are 16, 16, 16 and 2.
  size_t chunk = std::min(w, count);
  if (chunk >= 4) {
    chunk -= chunk % 4;
  }
  size_t done = 0;
  while (done < count) {
    const size_t left = count - done;
    size_t c = std::min(left, chunk);
    // Longer transfers keep to multiples of four. In the shorter case a remainder that fits in one
    // transfer is taken whole: with room for 10 and 25 words to read, the transfers are 8, 8 and
    // 9. Here c stays at 1 or more, so the loop ends.
    if (c > 14) {
      c -= c % 4;
    } else if (left < w) {
      c = left;
    }
    OrvErr err = d.bus().Read(kRegFifoData, buffer_ + done * kWordSize, c * kWordSize);
    if (err != kOrvErrNone) {
      return err;
    }
    done += c;
    chunk = c;
  }
  buffered_words_ = static_cast<uint16_t>(count);
  ORV_CHIP_LOGV("Read %u samples (WM: %u)", static_cast<unsigned>(count), static_cast<unsigned>(watermark_));
  return kOrvErrNone;
}

uint8_t StImuFifo::TrailingSlots() const {
  const uint8_t ref_tag = ref_sensor_ == kImuGyro ? kTagGyro : kTagAccel;
  bool ref_seen = false;
  uint8_t ref_slot = 0;
  uint8_t last_slot = 0;
  for (size_t i = 0; i < buffered_words_; i++) {
    const StImuFifoWord word = DecodeStImuFifoWord(buffer_ + i * kWordSize);
    if (word.tag == ref_tag) {
      ref_seen = true;
      ref_slot = word.slot;
      last_slot = word.slot;
    } else if (ref_seen && (word.tag == kTagGyro || word.tag == kTagAccel || word.tag == kTagTemp)) {
      last_slot = word.slot;
    }
  }
  // The slot number has two bits and wraps, so the difference is taken modulo 4: a reference in
  // slot 3 followed by a word in slot 0 gives 1. Without a reference sample both are 0 and so is
  // the result.
  return static_cast<uint8_t>((last_slot - ref_slot) & 0x03);
}

uint16_t StImuFifo::CountSamplesInBuffer(uint8_t sensor) const {
  const uint8_t tag = sensor == kImuAccel ? kTagAccel : (sensor == kImuGyro ? kTagGyro : kTagTemp);
  uint16_t n = 0;
  for (size_t i = 0; i < buffered_words_; i++) {
    n += (buffer_[i * kWordSize] >> 3) == tag ? 1 : 0;
  }
  return n;
}

OrvErr StImuFifo::GetTimestampPair(StFifoTimeSync::TimestampPair* pair) {
  StImuDevice::BusUse bus(device_);
  if (!bus.ok()) {
    ORV_CHIP_LOGE("Connection failed.");
    return kOrvErrClient;
  }
  const uint64_t t0 = OrvGetCurrentTimeNs();
  // A drain that no interrupt began (a flush asked for between them) goes by its own time: the
  // last interrupt's, which such drains never move on, would keep every pair out while they last,
  // and with them the fit that places their samples.
  if ((time_sync_.interrupt_frame_ ? time_sync_.interrupt_ns_ : t0) < time_sync_.next_pair_read_ns_) {
    return kOrvErrCancelled;
  }
  uint8_t ticks[4] = {};
  OrvErr err = device_->bus().Read(kRegTimestamp, ticks, sizeof(ticks));
  const uint64_t t1 = OrvGetCurrentTimeNs();
  if (err != kOrvErrNone) {
    return err;
  }
  // A slow read leaves next_pair_read_ns_ alone, so the next drain may try again at once.
  if (t1 - t0 > kMaxPairReadNs) {
    return kOrvErrClient;
  }
  // The counter is taken as read midway between the two clock readings. Each is halved by itself
  // so that the sum cannot overflow.
  pair->ns = t0 / 2 + t1 / 2;
  pair->ticks = Ticks(ticks);
  time_sync_.next_pair_read_ns_ = time_sync_.pair_read_interval_ns_ + t1;
  return kOrvErrNone;
}

OrvErr StImuFifo::Flush(bool force) {
  OrvErr result = kOrvErrNone;
  StImuDevice& d = *device_;
  if (enabled_ && (in_use_ || continuous_mode_)) {
    result = UpdateSampleCount(force);
    uint64_t drain_ns = 0;
    if (result == kOrvErrNone) {
      StFifoTimeSync::TimestampPair pair{};
      // Taken before the words are read, so the time of a long transfer does not enter drain_ns.
      if (GetTimestampPair(&pair) == kOrvErrNone) {
        time_sync_.RecordTimestamps(pair);
        drain_ns = pair.ns;
      } else {
        drain_ns = OrvGetCurrentTimeNs();
      }
      result = ReadSamples();
      if (result != kOrvErrNone) {
        ORV_CHIP_LOGE("Draining FIFO failed with error: %d.", static_cast<int>(result));
      }
    }
    if (result == kOrvErrNone) {
      // The frame ends when its words were counted: a drain held up after the status read (a
      // slow bus, a slow or discarded pair read, the task's other work in between) would
      // otherwise end the frame late, and its samples, stepped back from that end and snapped to
      // it, be stamped late by as much, so that the next frame's first ones fall before them and
      // the gate drops them.
      time_sync_.flush_ns_ = std::min(drain_ns, status_ns_);
      if (sync_pending_) {
        // The frame's reference samples are those of the previous reference after the last
        // configuration change.
        const uint8_t tag = prev_ref_sensor_ == kImuGyro ? kTagGyro : kTagAccel;
        uint16_t n = 0;
        for (size_t i = 0; i < buffered_words_; i++) {
          const uint8_t word_tag = buffer_[i * kWordSize] >> 3;
          // Each configuration-change word restarts the count: reference, reference, change,
          // reference gives 1.
          n = word_tag == kTagConfigChange ? 0 : static_cast<uint16_t>(n + (word_tag == tag ? 1 : 0));
        }
        time_sync_.frame_sample_count_ = n;
        time_sync_.frame_samples_left_ = n;
      } else {
        // The count must be known before ProcessSamples runs, because samples are stamped by
        // stepping back from the frame's end.
        const uint16_t n = CountSamplesInBuffer(ref_sensor_);
        time_sync_.frame_sample_count_ = n;
        time_sync_.frame_samples_left_ = n;
        time_sync_.trailing_slots_ = TrailingSlots();
        // In the debug continuous mode the accelerometer runs for motion detect, without a request.
        const StImuDevice::SensorInfo& ref = d.record(static_cast<ImuSensorType>(ref_sensor_));
        const uint8_t index = continuous_mode_ ? ref.run_index : ref.odr_index;
        const float hz = gyro_odr_hz_ != 0 ? GetOdrCorrection(index) : static_cast<float>(d.OdrRow(index).hz);
        const uint64_t nominal = PeriodForHz(hz);
        if (nominal != 0) {
          time_sync_.SetNominalPeriodNs(nominal);
        }
        time_sync_.ref_period_ticks_ = static_cast<float>(d.OdrRow(index).period_ns) / traits_.time_sync.ns_per_tick;
        time_sync_.UpdateClockEstimate();
      }
      d.UpdateBatchFlush(true, drain_ns);
      ProcessSamples();
      d.UpdateBatchFlush(false, drain_ns);
    }
  }
  // These closing steps run after a failed drain as well: a capture request lasts for one drain,
  // and the next one reads a fresh status.
  capture_samples_ = false;
  status_read_ = false;
  time_sync_.StartNextFifoFrame();
  // In FIFO mode the chip stops storing once it is full and takes words again only after passing
  // through bypass, so the reset has to precede Start.
  if (full_) {
    const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
    // Logged by the steps; the next configuration or full drain tries again.
    (void)ResetFIFO();
    (void)Start();
    if (power == kOrvErrNone) {
      OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
      (void)OrvPowerMgr::ReleaseHighPowerMemory();
    }
  }
  return result;
}

bool StImuFifo::DrainedAgain(uint8_t sensor, const StImuSample& raw, uint64_t read_ns, uint64_t period_ns) {
  if (sensor >= 3 || !drained_[sensor]) {
    return false;
  }
  // The question is answered once per sensor and drain: the mark goes whatever the comparison
  // finds, so later reads with equal values count as new.
  drained_[sensor] = false;
  const float* last = last_drained_[sensor];
  // Exact float equality works only while raw carries unscaled words, as last_drained_ does. The
  // saturating sum keeps a very long period from wrapping the deadline into the past.
  return raw.x == last[0] && raw.y == last[1] && raw.z == last[2] && read_ns < SaturatingSum(status_ns_, period_ns);
}

void StImuFifo::RecordSample(uint8_t sensor, const StImuSample& sample) {
  if (sample_stats_ == nullptr) {
    return;
  }
  StImuRawSampleRecord& row = sample_stats_[sample_stats_index_].row;
  const bool axes = sensor == kImuAccel || sensor == kImuGyro;
  OrvStatStore(row.sensor_type, static_cast<uint32_t>(sensor));
  OrvStatStore(row.timestamp_ns, sample.timestamp_ns);
  OrvStatStore(row.raw_x, static_cast<int32_t>(sample.x));
  // Temperature has a single value, so its y and z are stored as 0.
  OrvStatStore(row.raw_y, axes ? static_cast<int32_t>(sample.y) : 0);
  OrvStatStore(row.raw_z, axes ? static_cast<int32_t>(sample.z) : 0);
  // The rows form a ring: after row 31 comes row 0, and the oldest entry is overwritten.
  sample_stats_index_ = static_cast<uint8_t>((sample_stats_index_ + 1) % kRawSampleRows);
}

StImuFifoWord DecodeStImuFifoWord(const uint8_t* word) {
  StImuFifoWord w{};
  // A first byte of 0x14 splits into tag 2, the accelerometer, and slot 2.
  w.tag = word[0] >> 3;
  w.slot = (word[0] >> 1) & 0x03;
  OrvImuWordsToSi(word + 1, 1.0f, w.raw, 3);
  // Ticks and rate codes are filled in for every word, sample words included, so callers must look
  // at the tag before they use a field.
  w.ticks = Ticks(word + 1);
  w.accel_odr = word[6] & 0x0F;
  w.gyro_odr = word[6] >> 4;
  return w;
}

void StImuFifo::PlaceChangeFrame(size_t from, uint64_t start_ns) {
  const uint8_t ref_tag = ref_sensor_ == kImuGyro ? kTagGyro : kTagAccel;
  StFifoTimeSync::ChangeFrame frame{};
  uint8_t ref_slot = StFifoTimeSync::kNoSlot;
  // Walks the words after the change. Accelerometer samples in slots 1 and 2 followed by a
  // timestamp in slot 2 give first_slot 1, two reference samples and a tick tied to the second.
  // Only the first such timestamp is kept.
  for (size_t i = from; i < buffered_words_; i++) {
    const StImuFifoWord word = DecodeStImuFifoWord(buffer_ + i * kWordSize);
    const uint8_t tag = word.tag;
    const uint8_t slot = word.slot;
    if (tag == ref_tag) {
      frame.first_slot = frame.ref_samples == 0 ? slot : frame.first_slot;
      frame.ref_samples++;
      ref_slot = slot;
    } else if (tag == kTagTimestamp && !frame.has_tick && frame.ref_samples != 0 && slot == ref_slot) {
      // The tick word follows the last word of its slot.
      frame.has_tick = true;
      frame.tick_ref = frame.ref_samples;
      frame.ticks = word.ticks;
    }
  }
  frame.whole = !count_capped_;
  if (frame.ref_samples == 0) {
    // They come in a later drain.
    change_start_ns_ = start_ns;
    return;
  }
  change_start_ns_ = 0;
  time_sync_.PlaceChangeFrame(start_ns, frame);
}

void StImuFifo::ProcessSamples() {
  StImuDevice& d = *device_;
  StImuSample capture[kCaptureEntries] = {};
  size_t capture_index = 0;
  // Runs before any word is stamped, since the samples below depend on where the change's frame
  // was placed.
  if (change_start_ns_ != 0 && !sync_pending_) {
    // The change's frame had no reference sample yet: this one holds them.
    PlaceChangeFrame(0, change_start_ns_);
  }
  for (size_t i = 0; i < buffered_words_; i++) {
    const uint8_t* raw_word = buffer_ + i * kWordSize;
    const StImuFifoWord word = DecodeStImuFifoWord(raw_word);
    const uint8_t tag = word.tag;
    const uint8_t slot = word.slot;
    // After an overflow, sample words are not processed until a timestamp word has given the time
    // base a new tick and cleared the flag.
    if ((tag == kTagGyro || tag == kTagAccel || tag == kTagTemp) && !overflow_) {
      // Raw words: the gate scales them.
      StImuSample sample{0, word.raw[0], word.raw[1], word.raw[2]};
      const uint8_t type = tag == kTagAccel ? kImuAccel : (tag == kTagGyro ? kImuGyro : kImuTemp);
      const bool stale = (type == kImuAccel && accel_odr_pending_) || (type == kImuGyro && gyro_odr_pending_);
      // A word of a stale rate steps the time slots as a word of no reference would: the frame's
      // count leaves it out, so it must not end the frame (nor anchor the stream) early.
      const OrvErr stamped = time_sync_.GetSampleTimestamp(stale ? static_cast<uint8_t>(kImuTemp) : type, slot, &sample.timestamp_ns);
      // Captured before the checks below, so stale and unstamped samples are kept too; the ring
      // holds the last eight of the drain.
      if (capture_samples_) {
        capture[capture_index] = sample;
        capture_index = (capture_index + 1) % kCaptureEntries;
      }
      // Noted for refused samples as well, because DrainedAgain asks what the drain took from the
      // chip, not what was delivered.
      std::copy(word.raw, word.raw + 3, last_drained_[type]);
      drained_[type] = true;
      if (stale) {
        ORV_CHIP_LOGV("Dropping sample from sensor %d.", type);
      } else if (stamped != kOrvErrNone) {
        ORV_CHIP_LOGV("Unable to timestamp sample from sensor %d", type);
      } else {
        // The gate counts what it refuses.
        (void)d.ProcessSample(static_cast<ImuSensorType>(type), &sample);
      }
    } else if (tag == kTagConfigChange) {
      // The codes in the word are compared with the rates now configured, so an intermediate
      // change does not clear the mark: going from index 4 through 5 to 6, the word with 5 leaves
      // it set and the word with 6 clears it.
      accel_odr_pending_ = d.record(kImuAccel).odr_index != word.accel_odr;
      gyro_odr_pending_ = d.record(kImuGyro).odr_index != word.gyro_odr;
      const bool was_pending = sync_pending_;
      if (ref_sensor_ == kImuAccel && accel_odr_pending_) {
        sync_pending_ = true;
      } else {
        sync_pending_ = ref_sensor_ == kImuGyro && gyro_odr_pending_;
        if (was_pending && !sync_pending_) {
          // This is the rebase that SetConfig put off: words before this one were stamped on the
          // old base, those after it use the new.
          Rebase(d.config_time_ns(static_cast<ImuSensorType>(ref_sensor_)));
          // The word was written when the last rate changed.
          PlaceChangeFrame(i + 1, std::max(d.config_time_ns(kImuAccel), d.config_time_ns(kImuGyro)));
        }
      }
    } else if (tag == kTagTimestamp) {
      time_sync_.RecordTimeslotTimestamp(word.ticks, slot);
      if (overflow_) {
        ORV_CHIP_LOGD("Fifo overflow!");
        overflow_ = false;
      }
    } else {
      ORV_CHIP_LOGE("Invalid FIFO tag: %d", raw_word[0]);
    }
  }
  if (sample_count_ > 16 && sample_stats_ != nullptr && continuous_mode_ && capture_samples_) {
    OrvPowerMgr::ExitLowPowerMemoryMode(sample_stats_);
    // Entries go out in ring order, not by age: after ten captured samples, entries 0 and 1 are
    // the newest. Readers of the table need timestamp_ns to order them.
    for (const StImuSample& s : capture) {
      RecordSample(kImuAccel, s);
    }
  }
  ORV_CHIP_LOGV("Processed %u samples.", static_cast<unsigned>(buffered_words_));
}

}  // namespace orv
