/*
 * Supplies the tables and limits with which the shared StImuFifo and StFifoTimeSync code handles
 * the LSM6DSR's FIFO.
 */
#include "drivers/motion/lsm6dsr_fifo.h"

namespace orv {

// The slope limits lie 10 % either side of the nominal tick: 25000 ns less or plus 2500.
const StFifoTimeSyncTraits kLsm6dsrTimeSyncTraits{
    .log_prefix = "Lsm6dsrDevice: ",
    .ns_per_tick = 25000.0f,
    .slope_min = 22500.0f,
    .slope_max = 27500.0f,
    .overflow_warning = "%sLSM6DSR timestamp overflow.",
    .snap_needs_configured_slot = false,
};

// Rows are rate indices. The temperature column does not follow the index: row 1 gives code 2, and
// rows 4 to 10 give 0.
const uint8_t Lsm6dsrFifo::kBdrMap[11][3] = {
    {0, 0, 0}, {1, 1, 2}, {2, 2, 3}, {3, 3, 3}, {4, 4, 0}, {5, 5, 0},
    {6, 6, 0}, {7, 7, 0}, {8, 8, 0}, {9, 9, 0}, {10, 10, 0},
};

StImuRawSampleTable Lsm6dsrFifo::sample_stat_table_(Lsm6dsrFifo::kSampleStatName);

const StImuFifoTraits kLsm6dsrFifoTraits{
    .time_sync = kLsm6dsrTimeSyncTraits,
    .log_prefix = "Lsm6dsrDevice: ",
    .count_high = {0x3B, 0x03},
    .count_cap = Lsm6dsrFifo::kCountCap,
    .keeps_watermark_flag = true,
    .timestamp_en = {0x19, 0x20},
    .watermark_bit8_in_ctrl2 = true,
    .writes_counter_bdr = false,
    .osc_hz = 6667.0f,
    .osc_step = 0.0015f,
    .factory_nominal_hz = 26.0f,
    .default_max_watermark = 256,
    .bdr_map = Lsm6dsrFifo::kBdrMap,
    .bdr_rows = 11,
    .raw_sample_table = &Lsm6dsrFifo::sample_stat_table_,
    .continuous_mode_line = "Configured IMU in continuous mode.",
};

}  // namespace orv
