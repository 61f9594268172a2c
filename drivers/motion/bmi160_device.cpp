/*
 * Runs a BMI160 over SPI: it checks the chip's identity, publishes a statistics row and two
 * sensors, and turns raw register or FIFO words into timestamped samples. The device object owns
 * what both sensors share on the chip, namely the interrupt enables, the FIFO's current feeder and
 * the write spacing. The sensor base class holds the per-sensor logic, and its two subclasses
 * supply only registers, commands, scale and rate tables. A start configures interrupts, rate and
 * FIFO before it switches the sensor to normal mode. From then on each tick goes through Sample to
 * one of two read paths, which both end in DeliverWords.
 */
#include "drivers/motion/bmi160_device.h"

#include <algorithm>
#include <cstdio>
#include <span>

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

}  // namespace

// ---- Device ----

uint64_t Bmi160Device::RegIdleNsForStatus(uint8_t pmu_status) {
  // One sensor in normal mode is enough for the short spacing: status 0x10 (accelerometer field 1)
  // gives 2,000 ns, while 0x00 gives 450,000 ns. Field values other than 1 count as not normal.
  const bool gyro_normal = kPmuStatusGyr.Get(pmu_status) == 1;
  const bool accel_normal = kPmuStatusAcc.Get(pmu_status) == 1;
  return gyro_normal || accel_normal ? kFastRegIdleNs : kSlowRegIdleNs;
}

OrvErr Bmi160Device::Identify(bool* present) {
  // The power mode is not known yet, so writes start with the long spacing until a status read
  // shows that the short one will do.
  bus().SetWriteSpacingNs(kSlowRegIdleNs);
  uint8_t value = 0;
  // The first read after power-up puts the chip's interface into SPI mode; what it answers means
  // nothing.
  (void)bus().Read(kRegSpiMode, &value, 1);
  uint8_t id = 0;
  // A failed read leaves `*present` as the caller set it and is not returned as an error.
  if (bus().Read(kRegChipId, &id, 1) == kOrvErrNone) {
    ORV_LOGD("Probe BMI160 CHIPID = %02x.", id);
    *present = id == kChipId;
  }
  return kOrvErrNone;
}

OrvErr Bmi160Device::Publish() {
  // The name is filled in before the row joins the table, so readers find it complete; names over
  // 31 characters are cut.
  std::snprintf(stat_data_.bus_name, sizeof(stat_data_.bus_name), "%s", bus().name());
  OrvErr err = stat_table()->AddRow(&stat_data_, &stat_row_);
  if (err == kOrvErrNone) {
    err = AddSensor<Bmi160Accel>(&accel_, "Failed to create a BMI160 accelerometer instance.");
  }
  if (err == kOrvErrNone) {
    err = AddSensor<Bmi160Gyro>(&gyro_, "Failed to create a BMI160 gyroscope instance.");
  }
  return err;
}

void Bmi160Device::Unpublish() {
  // Moving the reference out empties the member, so a repeated call, or one without a published
  // row, does nothing, while the local reference keeps the row alive during its removal.
  refcount::reffed_ptr<OrvStatRow> row = std::move(stat_row_);
  if (row) {
    stat_table()->RemoveRow(row.get());
  }
}

OrvErr Bmi160Device::ReadPmuStatus(uint8_t* status) {
  OrvErr err = bus().Read(kRegPmuStatus, status, 1);
  if (err == kOrvErrNone) {
    // The spacing follows each successful status read, so SetPmuMode's polls also adapt it to the
    // mode just reached. After a failed read the previous spacing stays.
    const uint64_t idle = RegIdleNsForStatus(*status);
    bus().SetWriteSpacingNs(idle);
    OrvStatStore(stat_data_.reg_idle_ns, idle);
  }
  return err;
}

OrvErr Bmi160Device::SetIntEn1(SensorType sensor, uint8_t bits) {
  // Both sensors share this register, so the other's bits are kept here and written along: with
  // 0x40 for a batching accelerometer and 0x10 for the gyroscope the chip gets 0x50, and stopping
  // the accelerometer writes 0x10.
  int_en1_[sensor] = bits;
  return bus().Write(kRegIntEn1, static_cast<uint8_t>(int_en1_[kAccel] | int_en1_[kGyro]));
}

OrvErr Bmi160Device::WriteFifoConfig1(SensorType sensor, uint8_t value) {
  OrvErr err = bus().Write(kRegFifoConfig1, value);
  // The feeder changes only once the chip took the write; Sample relies on it to choose between
  // FIFO and data registers.
  if (err == kOrvErrNone) {
    fifo_feeder_ = value != 0 ? static_cast<int32_t>(sensor) : -1;
  }
  return err;
}

OrvErr Bmi160Device::SetPmuMode(SensorType sensor, uint8_t cmd) {
  const bool accel = sensor == kAccel;
  int shift = 0;
  uint8_t expected = 0;
  // The command's offset from the sensor's base is the mode that the status must show, and `shift`
  // locates the sensor's two bits. Gyroscope command 0x15 expects 1 at bit 2, so status 0x04
  // confirms it; 0x16 is refused before anything is written.
  if (accel && cmd >= 0x10 && cmd <= 0x12) {
    shift = 4;
    expected = static_cast<uint8_t>(cmd - 0x10);
  } else if (!accel && (cmd == 0x14 || cmd == 0x15 || cmd == 0x17)) {
    shift = 2;
    expected = static_cast<uint8_t>(cmd - 0x14);
  } else {
    ORV_LOGE(accel ? "Invalid accelerometer PMU mode command 0x%02x." : "Invalid gyroscope PMU mode command 0x%02x.",
             cmd);
    return kOrvErrInvalidArg;
  }
  OrvErr err = bus().Write(kRegCmd, cmd);
  const uint64_t t0 = OrvGetCurrentTimeNs();
  uint8_t status = 0;
  if (err == kOrvErrNone) {
    err = ReadPmuStatus(&status);
  }
  // The polls wait on the driver's own context, where no other driver's work waits.
  while (err == kOrvErrNone && ((status >> shift) & 0x03) != expected) {
    // The limit is 4.1 ms for the accelerometer and 80.3 ms for the gyroscope, counted from after
    // the command's write. A failed status read also ends the loop, with the bus's error instead
    // of the time-out's.
    if (OrvGetCurrentTimeNs() > t0 + (accel ? kAccelPmuTimeoutNs : kGyroPmuTimeoutNs)) {
      ORV_LOGE(accel ? "Accelerometer set PMU mode command failure.  Status = 0x%02x."
                     : "Gyroscope set PMU mode command failure.  Status = 0x%02x.",
               status);
      return kErrPmuTimeout;
    }
    OrvSleepNs(kPmuPollNs);
    err = ReadPmuStatus(&status);
  }
  return err;
}

// ---- Sensors ----

const OrvImuOdrRow Bmi160Accel::kOdrConfigTable[12] = {
    {1, 1280000000}, {2, 640000000}, {3, 320000000}, {4, 160000000}, {5, 80000000},  {6, 40000000},
    {7, 20000000},   {8, 10000000},  {9, 5000000},   {10, 2500000},  {11, 1250000},  {12, 625000},
};

// Rows run from the longest period to the shortest. The codes match the accelerometer's where both
// have a rate: code 8 is 10 ms in either table.
const OrvImuOdrRow Bmi160Gyro::kOdrConfigTable[8] = {
    {6, 40000000}, {7, 20000000}, {8, 10000000}, {9, 5000000}, {10, 2500000}, {11, 1250000}, {12, 625000}, {13, 312500},
};

// The cap bounds DrainFifo's timestamp array: a full 1024 bytes hold 170 frames, whereas the
// 11-bit length field alone could ask for 341. A partial frame is dropped from the count, so 20
// bytes give 3.
size_t Bmi160Sensor::FifoFrames(uint32_t fill_bytes) { return std::min<size_t>(fill_bytes, kFifoSize) / kWordsSize; }

Bmi160Sensor::Bmi160Sensor(Bmi160Device::SensorType index, uint8_t range_code, float scale, const OrvImuOdrRow* odrs,
                           size_t odr_rows, uint8_t conf_reg, uint8_t range_reg, uint8_t fifo_bit, uint8_t normal_cmd,
                           uint8_t suspend_cmd)
    : sensor_index_(index),
      range_code_(range_code),
      scale_(scale),
      odrs_(odrs),
      odr_rows_(odr_rows),
      conf_reg_(conf_reg),
      range_reg_(range_reg),
      fifo_bit_(fifo_bit),
      normal_cmd_(normal_cmd),
      suspend_cmd_(suspend_cmd) {}

// Skipping the first four rows leaves codes 5 to 12, with 80 ms as the longest period. The maximum
// range is the scale times 32768, so a change of range code must change both.
Bmi160Accel::Bmi160Accel()
    : Bmi160Sensor(Bmi160Device::kAccel, kRangeCode, kScale, kOdrConfigTable + 4, 8, Bmi160Device::kRegAccConf,
                   Bmi160Device::kRegAccRange, 0x40, 0x11, 0x10) {
  ORV_LOGD("Creating a BMI160 accelerometer instance.");
  SetName("BMI160 accelerometer");
  sensor_type_ = kType;
  max_range_ = 156.9064f;
  resolution_ = kScale;
  min_delay_ns_ = 1250000;
  max_delay_ns_ = 80000000;
}

Bmi160Gyro::Bmi160Gyro()
    : Bmi160Sensor(Bmi160Device::kGyro, kRangeCode, kScale, kOdrConfigTable, 8, Bmi160Device::kRegGyrConf,
                   Bmi160Device::kRegGyrRange, 0x80, 0x15, 0x14) {
  ORV_LOGD("Creating a BMI160 gyroscope instance.");
  SetName("BMI160 gyroscope");
  sensor_type_ = kType;
  max_range_ = 34.906555f;
  resolution_ = kScale;
  min_delay_ns_ = 1250000;
  max_delay_ns_ = 40000000;
}

OrvErr Bmi160Sensor::PowerUp(Bmi160Device& device) {
  OrvChipBus& bus = device.bus();
  // Latched here, so a later change of latency does not switch the read path until the next start.
  fifo_mode_ = latency_ns_ > 0;
  // The FIFO's watermark only where the sensor batches; the steps log nothing (the start's failure
  // is the caller's line).
  const OrvRegStep steps[] = {
      {.reg = Bmi160Device::kRegFifoConfig0, .value = kFifoConfig0Watermark, .failure = nullptr},
      {.reg = Bmi160Device::kRegIntMap1,
       .value = fifo_mode_ ? kIntMapFifoWatermark : kIntMapDataReady,
       .failure = nullptr},
      {.reg = Bmi160Device::kRegIntOutCtrl, .value = kIntOutCtrl, .failure = nullptr},
  };
  // Without batching the span starts at the second step, which leaves the watermark register
  // alone.
  OrvErr err = bus.WriteSteps(std::span<const OrvRegStep>(steps).subspan(fifo_mode_ ? 0 : 1));
  if (err == kOrvErrNone) {
    err = device.SetIntEn1(sensor_index_, fifo_mode_ ? kIntEnFifoWatermark : kIntEnDataReady);
  }
  if (err == kOrvErrNone) {
    err = ConfigSampling(device, period_ns_);
  }
  // The flush comes before the FIFO's source is set, so frames collected under the earlier
  // configuration are not drained as this sensor's.
  if (err == kOrvErrNone) {
    err = bus.Write(Bmi160Device::kRegCmd, Bmi160Device::kCmdFifoFlush);
  }
  if (err == kOrvErrNone) {
    err = device.WriteFifoConfig1(sensor_index_, fifo_mode_ ? fifo_bit_ : 0);
  }
  // Normal mode comes last: the sensor starts measuring only when rate, range and interrupts are
  // in place, and stays unstarted if a step failed.
  return err == kOrvErrNone ? device.SetPmuMode(sensor_index_, normal_cmd_) : err;
}

OrvErr Bmi160Sensor::PowerDown(Bmi160Device& device) {
  // Both steps however the first went.
  OrvErr err = device.SetIntEn1(sensor_index_, 0);
  OrvErr off = device.SetPmuMode(sensor_index_, suspend_cmd_);
  // The first failure wins when both steps fail. The FIFO's feeder is untouched and changes with
  // the next power-on.
  return err != kOrvErrNone ? err : off;
}

OrvErr Bmi160Sensor::ConfigSampling(Bmi160Device& device, int64_t period_ns) {
  const OrvImuOdrRow* row = OrvImuSelectOdr(odrs_, odr_rows_, period_ns);
  if (row == nullptr) {
    ORV_LOGE("Sampling period %ld not supported.", static_cast<long>(period_ns));
    return kOrvErrUnsupported;
  }
  const OrvRegField odr{conf_reg_, Bmi160Device::kConfOdrMask};
  // The whole register is written, not just the rate field: the 10 ms row has code 8, which gives
  // 0x28.
  OrvErr err = device.bus().Write(conf_reg_, static_cast<uint8_t>(odr.Prep(row->code) | kConfNormalFilter));
  if (err != kOrvErrNone) {
    return err;
  }
  // Recorded only after the chip accepted the rate, since DrainFifo spaces its timestamps by this
  // period, which can differ from the one requested.
  odr_period_ns_ = row->period_ns;
  SetHwPeriod(row->period_ns);
  return device.bus().Write(range_reg_, range_code_);
}

void Bmi160Sensor::Sample(Bmi160Device& device, uint64_t time_ns) {
  // Only the sensor whose data the FIFO carries drains it; see the header.
  if (fifo_mode_ && device.FeedsFifo(sensor_index_)) {
    DrainFifo(device, time_ns);
  } else {
    ReadDataRegisters(device, time_ns);
  }
}

void Bmi160Sensor::ReadDataRegisters(Bmi160Device& device, uint64_t sample_ns) {
  uint8_t status = 0;
  uint8_t words[kWordsSize] = {};
  // A failed read skips this sample; the bus counts the error and the next tick reads again.
  OrvErr err = device.bus().Read(Bmi160Device::kRegStatus, &status, 1);
  // The status is checked first so that a tick between two conversions does not deliver old data
  // again. After a failed read `status` is normally still 0, and the error check below guards the
  // data read in any case.
  const bool available = (status & (sensor_index_ == Bmi160Device::kAccel ? Bmi160Device::kStatusDrdyAcc
                                                                          : Bmi160Device::kStatusDrdyGyr)) != 0;
  if (err == kOrvErrNone && available) {
    err = device.bus().Read(sensor_index_ == Bmi160Device::kAccel ? Bmi160Device::kRegDataAcc : Bmi160Device::kRegDataGyr,
                            words, kWordsSize);
  }
  if (err != kOrvErrNone) {
    ORV_LOGD("BMI160 sample read failed with error %d.", static_cast<int>(err));
  } else if (available) {
    DeliverWords(words, sample_ns);
  }
}

void Bmi160Sensor::DrainFifo(Bmi160Device& device, uint64_t drain_ns) {
  // The length arrives low byte first: 0x2C, 0x01 is 300 bytes, or 50 frames.
  uint8_t length[2] = {};
  OrvErr err = device.bus().Read(Bmi160Device::kRegFifoLength, length, sizeof(length));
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
  // All timestamps are worked out before the first read, from the drain time, the chip's period
  // and the last delivered time, so slow bus transfers do not shift them.
  OrvImuFrameTimes(drain_ns, odr_period_ns_, last_ns_, frames, times);
  StartBatch();
  uint8_t buf[kFramesPerRead * kWordsSize];
  for (size_t done = 0; done < frames;) {
    const size_t n = std::min(kFramesPerRead, frames - done);
    err = device.bus().Read(Bmi160Device::kRegFifoData, buf, n * kWordsSize);
    if (err != kOrvErrNone) {
      // The frames not read stay in the FIFO for the next drain.
      ORV_LOGD("BMI160 FIFO read failed with error %d.", static_cast<int>(err));
      // Leaves only the loop, so EndBatch still closes the batch with the frames delivered so far.
      break;
    }
    for (size_t i = 0; i < n; i++) {
      // `i` restarts with every read while `times` covers the whole drain, hence the offset by
      // `done`.
      DeliverWords(buf + i * kWordsSize, times[done + i]);
    }
    done += n;
  }
  EndBatch();
}

void Bmi160Sensor::DeliverWords(const uint8_t* words, uint64_t time_ns) {
  float values[3];
  OrvImuWordsToSi(words, scale_, values);
  Deliver(values, 3, time_ns);
  // Both read paths update this, and the maximum keeps it from moving backwards. After a
  // broken-off drain it stands at the last frame delivered, from which the next drain's times are
  // computed.
  last_ns_ = std::max(last_ns_, time_ns);
}

}  // namespace orv
