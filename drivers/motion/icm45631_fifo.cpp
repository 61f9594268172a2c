/*
 * Runs the chip's packet FIFO, from its registers to timed samples handed to the sensors. InitFifo
 * loads a copy of the configuration registers and allocates the drain buffer, and the later
 * register changes are worked out from or compared with that copy. FlushFifo reads the packet
 * count, then the packets, gives every packet a host time and passes it to DeliverPacket. The
 * drains share fifo_time_base_ns_, last_packet_stamp_ and previous_flush_mode_, so each one
 * continues where the previous ended until DisableFifo or RecoverFifo clears them.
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

// ---- FIFO ----

OrvErr Icm45631Device::InitFifo() {
  // A base of 0 means that no drain has fixed a time yet; the next FlushFifo then counts one back
  // from its own end time.
  fifo_time_base_ns_ = 0;
  watermark_ = kInitialWatermark;
  previous_flush_mode_ = kFlushReconfig;
  // This comes before any register change, since the FifoConfig methods build on or compare with
  // the bytes it loads.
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
  // Timestamps are turned on before streaming starts, because the drain reads a stamp from each
  // packet.
  OrvErr err = Logged(FifoConfig4(1), "%sUnable to enable Timestamp information in FIFO");
  if (err == kOrvErrNone) {
    err = Logged(FifoConfig0(2, 7), "%sUnable to configure FIFO to streaming mode.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // Set after both writes succeed, so a failed enable is tried again by the next call instead of
  // being skipped.
  fifo_enabled_ = true;
  PublishActivityRate();
  return kOrvErrNone;
}

OrvErr Icm45631Device::DisableFifo() {
  // The timing state is cleared even when the FIFO is already off, so the next drain never
  // measures from an old stamp or base.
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
  // A failure leaves fifo_enabled_ true: a later call repeats the sequence, and FlushFifo goes on
  // draining.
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
  // FlushFifo tests for null, so a drain after this returns early and does not touch the freed
  // buffer.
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
  // Any mode but kFlushWatermark here keeps the next drain from estimating a period across the
  // packets that the flush threw away.
  previous_flush_mode_ = kFlushRecovered;
  UpdateExpectedInterruptRate();
  return kOrvErrNone;
}

OrvErr Icm45631Device::FifoConfig0(uint8_t mode, uint8_t depth) {
  // Both fields are given on every call, so the byte is built from nothing and not from the kept
  // copy.
  return WriteKept(kNotActiveIntr, kRegFifoConfig0, static_cast<uint8_t>(kFifoDepth.Prep(depth) | kFifoMode.Prep(mode)),
                   &regs_.fifo_config[0], "%sFailed to write to FIFO_CONFIG0 register.");
}

OrvErr Icm45631Device::FifoConfig1(uint16_t watermark) {
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // The watermark is split low byte first: 300 (0x012C) gives low 0x2C and high 0x01.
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
  // The copy changes after both writes succeed, so repeating a failed call with the same value
  // writes again and is not skipped as unchanged.
  regs_.fifo_config[1] = low;
  regs_.fifo_config[2] = high;
  return kOrvErrNone;
}

OrvErr Icm45631Device::FifoConfig2(uint8_t flush, uint8_t bit3) {
  const uint8_t value = kFifoFlushBit3.Set(kFifoFlush.Set(regs_.fifo_config[3], flush), bit3 & 1);
  return WriteKept(kNotActiveIntr, kRegFifoConfig2, value, &regs_.fifo_config[3],
                   "%sFailed to write to FIFO_CONFIG2 register.");
}

OrvErr Icm45631Device::FifoConfig3(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t value = regs_.fifo_config[4];
  const uint8_t enables[4] = {a, b, c, d};
  for (size_t i = 0; i < 4; i++) {
    value = kFifoEnable[i].Set(value, enables[i] & 1);
  }
  if (value == regs_.fifo_config[4]) {
    ORV_CHIP_LOGV("Skipping Writing to FIFO_CONFIG3 Register.");
    return kOrvErrNone;
  }
  return WriteKept(kNotActiveIntr, kRegFifoConfig3, value, &regs_.fifo_config[4],
                   "%sFailed to write to FIFO_CONFIG3 register.");
}

OrvErr Icm45631Device::FifoConfig4(uint8_t timestamps) {
  const uint8_t value = kFifoTimestamps.Set(regs_.fifo_config[5], timestamps & 1);
  return WriteKept(kNotActiveIntr, kRegFifoConfig4, value, &regs_.fifo_config[5],
                   "%sFailed to write to FIFO_CONFIG4 register.");
}

OrvErr Icm45631Device::ResetFifoShadowRegisters() {
  Connection c(this, kNotActiveIntr);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // One read fills the copy in register order: [0] is CONFIG0, [1] and [2] the watermark's low and
  // high bytes, [3] CONFIG2, [4] CONFIG3 and [5] CONFIG4.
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
  // Counts the packets that fit in the shortest latency asked for: 100 ms at a 10 ms period gives
  // 10. Rate index 0 gives 1 without dividing. The result is stored here and reaches the chip
  // through UpdateWatermark.
  const uint64_t n = chip_rate_index_ == 0 ? 1 : latency / TablePeriodNs();
  // Bounded before it is narrowed, and never 0.
  watermark_ = static_cast<uint16_t>(std::clamp<uint64_t>(n, 1, kMaxWatermark));
  ORV_CHIP_LOGV("Watermark value :%d", watermark_);
}

OrvErr Icm45631Device::UpdateWatermark(uint16_t watermark) {
  // The argument may differ from watermark_, as when a client flush programs the remainder of a
  // batch; watermark_ itself stays as it was.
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
  // Rounds up, so a partial batch counts as an interrupt: 100 Hz with a watermark of 30 gives 129
  // / 30 = 4.
  expected_interrupt_rate_ =
      watermark_ == 0 ? 0 : static_cast<uint16_t>((chip_rate_hz_ + watermark_ - 1) / watermark_);
  PublishActivityRate();
}

OrvErr Icm45631Device::UpdateFifoPacketCount() {
  // Cleared first, so a failed or refused read leaves no count from an earlier drain.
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
  // The count must be at least 1, since the check at the end looks at packet count - 1; FlushFifo
  // returns before this call when the FIFO is empty.
  const size_t count = fifo_packet_count_;
  // Whole packets per read, and at least one: a plain I2C handle's read length (8) holds none.
  const size_t per_read = std::max<size_t>(1, i3c_mrl_ / kPacketSize);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(per_read, count - done);
    // Each burst starts at the same data register while the buffer offset moves on; 10 packets at
    // 4 per read take bursts of 4, 4 and 2.
    OrvErr err = Read(kRegFifoData, fifo_buffer_ + done * kPacketSize, n * kPacketSize);
    if (err != kOrvErrNone) {
      return err;
    }
    done += n;
  }
  // The first byte of the last packet stands for the whole drain: 0x7F there fails it, and
  // FlushFifo then delivers none of its packets.
  return fifo_buffer_[(count - 1) * kPacketSize] == 0x7F ? kOrvErrInvalidData : kOrvErrNone;
}

uint16_t Icm45631Device::PacketStamp(size_t i) const {
  // The cast undoes the sign that Word gives: 0xFFF0 must count as 65520, not -16.
  return static_cast<uint16_t>(Word(fifo_buffer_ + i * kPacketSize + 15));
}

void DecodeFifoPacket(const uint8_t* p, bool gyro, uint64_t time_ns, Icm45631Sample* out) {
  float v[3];
  for (size_t axis = 0; axis < 3; axis++) {
    // Byte 17 + axis holds the low four bits of both readings, accel in the upper half and gyro in
    // the lower. Accel words start at byte 1 and gyro words at byte 7. A word of 0x0012 with
    // nibble 3 gives 18 * 16 + 3 = 291, which a float holds exactly.
    const uint8_t nibbles = p[17 + axis];
    v[axis] = static_cast<float>(gyro ? Reading20(p + 7 + 2 * axis, nibbles) : Reading20(p + 1 + 2 * axis, nibbles >> 4));
  }
  *out = {time_ns, v[0], v[1], v[2]};
}

void Icm45631Device::DeliverPacket(size_t i, uint64_t time_ns, bool* stationary) {
  if (records_[kAccel].enabled || records_[kStationaryDetect].enabled) {
    Icm45631Sample accel;
    DecodeFifoPacket(fifo_buffer_ + i * kPacketSize, false, time_ns, &accel);
    const bool valid = accel.x != kInvalidReading && accel.y != kInvalidReading && accel.z != kInvalidReading;
    // The detector is called before the && is evaluated, so it sees every valid packet even after
    // one has cleared the flag. An invalid reading leaves the flag alone.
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
    DecodeFifoPacket(fifo_buffer_ + i * kPacketSize, true, time_ns, &gyro);
    (void)ProcessSample(sensor(kGyro), &gyro);
  }
  SamplingRecord& temp = records_[kTemp];
  if (temp.enabled && sensor(kTemp) != nullptr) {
    // With a mask of 3, three packets are skipped and the fourth is delivered; a mask of 0
    // delivers them all.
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
  // Call this once per packet, in FIFO order, because it replaces the previous stamp. With no
  // previous stamp it answers the table period.
  if (last_packet_stamp_ == 0) {
    interval = TablePeriodNs();
  } else {
    // A stamp lower than the last one has wrapped: 65000 followed by 100 counts as 65535 - 65000 +
    // 100 = 635 us.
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
  // The start and end calls must bracket the packets of one drain. A time of 0 stands for now.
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
    // Relies on the order of the FifoFlushMode values: an empty FIFO is recorded as an error for
    // kFlushClient and the modes below it.
    if (mode <= kFlushClient) {
      RecordEvent(kFifoEmptyErr);
    }
    // A watermark drain that found nothing is kept as a mismatch, so the next one does not
    // estimate its period from it.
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
  // The drain's time marks the watermark packet only if exactly w packets were read and no newer
  // interrupt was noted; otherwise it loses watermark treatment.
  if (mode == kFlushWatermark && (n != w || noted != time_ns)) {
    mode = kFlushMismatch;
  }
  // Two watermark drains in a row both end on interrupt times, so the time between them divided by
  // n is the real period: 100 ms over 10 packets gives 10 ms.
  const bool estimate = mode == kFlushWatermark && previous_flush_mode_ == kFlushWatermark;
  uint64_t end = time_ns;
  // Stops at 1 and not 0, since a base of 0 would read as not set.
  const auto back = [](uint64_t from, uint64_t by) { return from > by ? from - by : 1; };
  if (fifo_time_base_ns_ == 0) {
    const auto p = static_cast<uint64_t>(current_time_scale_ * static_cast<float>(TablePeriodNs()));
    sample_period_estimate_ns_ = p;
    if (mode == kFlushClient || mode == kFlushReconfig) {
      // The extra half period centres the packets before a request that came at no particular
      // packet: with n = 4 and p = 10 ms, steps of p land 35, 25, 15 and 5 ms before the end.
      fifo_time_base_ns_ = back(end, n * p + p / 2);
    } else {
      // Puts packet w on the interrupt time. This must use the old end: a mismatch then moves end
      // to now, so that packets beyond the watermark are not held back to the interrupt.
      fifo_time_base_ns_ = back(end, p * w);
      if (mode == kFlushMismatch) {
        end = OrvGetCurrentTimeNs();
      }
    }
  } else if (mode == kFlushMismatch) {
    end = OrvGetCurrentTimeNs();
  }
  // Set before the loop because ChipIntervalNs reads it to decide on a whole extra turn of the
  // stamp.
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
      // Without an estimate, the chip's own interval is used, corrected by the scale learned from
      // earlier drains.
      step = static_cast<uint64_t>(current_time_scale_ * static_cast<float>(interval));
      sample_period_estimate_ns_ = step;
    }
    uint64_t t = fifo_time_base_ns_ + step;
    // The last packet absorbs the division's remainder: 100 ns over 3 packets steps by 33 to 99,
    // then is set to 100. In other modes the end is just a ceiling.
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
    // With w = 20, n = 5 and a 2 ms period, 15 packets remain, more than the 5 that fit in 10 ms,
    // so 15 is programmed. With n = 17 just 3 remain, and the full watermark is programmed
    // instead.
    const uint16_t program = n < w && w - n > in_10ms ? static_cast<uint16_t>(w - n) : watermark_;
    (void)UpdateWatermark(program);
  } else if (watermark_ != w) {
    (void)UpdateWatermark(watermark_);
  }

  if (estimate && chip_sum != 0) {
    // Host time over chip time for the same packets: 101 ms against 100 ms gives 1.01. Ratios more
    // than 2% off are dropped and leave the scale unchanged.
    const float ratio = static_cast<float>(sample_period_estimate_ns_ * n) / static_cast<float>(chip_sum);
    if (ratio >= 0.98f && ratio <= 1.02f) {
      float& scale = gyro_data_seen_ ? gyro_time_scale_ : accel_time_scale_;
      // Moves the scale gradually, so one late interrupt has little effect: a scale of 1.00 and a
      // ratio of 1.01 give 1.003.
      scale = 0.3f * ratio + 0.7f * scale;
    }
  }
  return kOrvErrNone;
}

}  // namespace orv::icm45631
