// The LSM6DSR's FIFO manager and its time synchronisation: the ST inertial units' shared design
// (StImuFifo, StFifoTimeSync) with the LSM6DSR's constants: FIFO_STATUS1/2 at 0x3A with a 10-bit
// word count, 510 words, the watermark flag, the timestamp counter in CTRL10_C, a 6667 Hz internal
// oscillator trimmed by 0.15 % per INTERNAL_FREQ_FINE step, and a 25 us nominal tick.
#pragma once

#include <cstdint>

#include "drivers/motion/st_fifo_time_sync.h"
#include "drivers/motion/st_imu_fifo.h"

namespace orv {

extern const StFifoTimeSyncTraits kLsm6dsrTimeSyncTraits;
extern const StImuFifoTraits kLsm6dsrFifoTraits;

// Not locked; see StFifoTimeSync.
class Lsm6dsrFifoTimeSync : public StFifoTimeSync {
 public:
  Lsm6dsrFifoTimeSync() : StFifoTimeSync(kLsm6dsrTimeSyncTraits) {}
};

// Not locked; see StImuFifo.
class Lsm6dsrFifo : public StImuFifo {
 public:
  static constexpr char kSampleStatName[] = "lsm6dsr_fifo_raw_samples";
  static constexpr uint16_t kCountCap = 510;
  // Accelerometer, gyroscope and temperature batch-rate codes per output-data-rate index.
  static const uint8_t kBdrMap[11][3];
  // The raw-sample table of every LSM6DSR.
  static StImuRawSampleTable sample_stat_table_;

  Lsm6dsrFifo() : StImuFifo(kLsm6dsrFifoTraits, &time_sync_storage_) {}

 private:
  Lsm6dsrFifoTimeSync time_sync_storage_;
};

}  // namespace orv
