/*
 * Defines the constant data that Lsm6dsvFifo and Lsm6dsvFifoTimeSync pass to their shared base
 * classes at construction.
 */
#include "drivers/motion/lsm6dsv_fifo.h"

namespace orv::lsm6dsv {

// The slope bounds are the nominal tick less and plus 10 %: 21750 * 0.9 = 19575 and 21750 * 1.1 =
// 23925. A fitted slope outside them discards the collected pairs.
const StFifoTimeSyncTraits kLsm6dsvTimeSyncTraits{
    .log_prefix = "Lsm6dsvDevice: ",
    .ns_per_tick = 21750.0f,
    .slope_min = 19575.0f,
    .slope_max = 23925.0f,
    .overflow_warning = "%sLSM6DSV timestamp overflow.",
    .snap_needs_configured_slot = true,
};

// At index 4 the codes are 4, 4 and 3; from index 6 on the temperature code is 0.
const uint8_t Lsm6dsvFifo::kBdrMap[13][3] = {
    {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 2},   {4, 4, 3},   {5, 5, 3},   {6, 6, 0},
    {7, 7, 0}, {8, 8, 0}, {9, 9, 0}, {10, 10, 0}, {11, 11, 0}, {12, 12, 0},
};

StImuRawSampleTable Lsm6dsvFifo::sample_stat_table_(Lsm6dsvFifo::kSampleStatName);

const StImuFifoTraits kLsm6dsvFifoTraits{
    .time_sync = kLsm6dsvTimeSyncTraits,
    .log_prefix = "Lsm6dsvDevice: ",
    .count_high = {0x1C, 0x01},
    .count_cap = Lsm6dsvFifo::kCountCap,
    .keeps_watermark_flag = false,
    .timestamp_en = {0, 0},
    .watermark_bit8_in_ctrl2 = false,
    .writes_counter_bdr = true,
    .osc_hz = 7680.0f,
    .osc_step = 0.0013f,
    .factory_nominal_hz = 30.0f,
    .default_max_watermark = 255,
    .bdr_map = Lsm6dsvFifo::kBdrMap,
    .bdr_rows = 13,
    .raw_sample_table = &Lsm6dsvFifo::sample_stat_table_,
    .continuous_mode_line = "%sConfigured IMU in continuous mode.",
};

}  // namespace orv::lsm6dsv
