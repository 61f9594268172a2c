// The LSM6DSV's FIFO manager and its time synchronisation: the ST inertial units' shared design
// (StImuFifo, StFifoTimeSync) with the LSM6DSV's constants: FIFO_STATUS1/2 at 0x1B with a 9-bit
// word count that the device reads with its interrupt flags, 255 words, COUNTER_BDR_REG1/2 written
// with the FIFO's control registers, the timestamp counter switched by the device, a 7680 Hz
// internal oscillator trimmed by 0.13 % per INTERNAL_FREQ step, and a 21.75 us nominal tick.
#pragma once

#include <cstdint>

#include "drivers/motion/st_fifo_time_sync.h"
#include "drivers/motion/st_imu_fifo.h"

namespace orv::lsm6dsv {

extern const StFifoTimeSyncTraits kLsm6dsvTimeSyncTraits;
extern const StImuFifoTraits kLsm6dsvFifoTraits;

// Not locked; see StFifoTimeSync.
class Lsm6dsvFifoTimeSync : public StFifoTimeSync {
 public:
  Lsm6dsvFifoTimeSync() : StFifoTimeSync(kLsm6dsvTimeSyncTraits) {}
};

// Not locked; see StImuFifo.
class Lsm6dsvFifo : public StImuFifo {
 public:
  static constexpr char kSampleStatName[] = "lsm6dsv_fifo_raw_samples";
  static constexpr uint16_t kCountCap = 255;
  // Accelerometer, gyroscope and temperature batch-rate codes per output-data-rate index.
  static const uint8_t kBdrMap[13][3];
  // The raw-sample table of every LSM6DSV.
  static StImuRawSampleTable sample_stat_table_;

  Lsm6dsvFifo() : StImuFifo(kLsm6dsvFifoTraits, &time_sync_storage_) {}

 private:
  Lsm6dsvFifoTimeSync time_sync_storage_;
};

}  // namespace orv::lsm6dsv
