// The statistics records of the sample path: each sensor embeds one "sensor_stat" and one
// "sample_latency_stat" record, each sample reporter one "sampling_config" record. The sensor
// manager keeps the three tables.
#pragma once

#include <cstdint>

#include "core/orv_clock.h"
#include "core/orv_stat.h"

namespace orv {

// Fields may be added or reordered if the column table in the source file follows, since that
// table refers to them by name and type.
struct OrvSensorStatRecord {
  static constexpr char kStatName[] = "sensor_stat";
  static const OrvStatColDesc kColList[];
  static const OrvStatRecDesc kRecDesc;

  char name[32];
  int64_t period_ns;
  int64_t max_latency_ns;
  uint64_t hw_period_ns;
  uint64_t interp_events;
  uint64_t sample_events;
  uint64_t dropped_events;
  uint32_t activity_rate_hz;
  uint32_t mm_wu_activty_hz;
  uint32_t mm_nwu_activty_hz;
  OrvTimestamp last_enable;
};
// The text and the six 64-bit fields take 80 bytes and the three 32-bit rates end at byte 92. The
// rest is the timestamp with its alignment.
static_assert(sizeof(OrvSensorStatRecord) == 104);

struct OrvSampleLatencyStatRecord {
  static constexpr char kStatName[] = "sample_latency_stat";
  static const OrvStatColDesc kColList[];
  static const OrvStatRecDesc kRecDesc;

  char name[32];
  uint64_t driver_1_ns;
  uint64_t driver_2_ns;
  uint64_t driver_3_ns;
  uint64_t process_start_ns;
  uint64_t send_channel_ns;
  uint64_t send_client_ns;
  uint64_t sample_time_delay_ns;
  uint64_t large_time_delay_count;
  uint64_t early_timer_fired_count;
};
// 32 bytes of text and nine 64-bit figures give 32 + 9 x 8 = 104, with no padding.
static_assert(sizeof(OrvSampleLatencyStatRecord) == 104);

struct OrvSamplingConfigStatRecord {
  static constexpr char kStatName[] = "sampling_config";
  static const OrvStatColDesc kColList[];
  static const OrvStatRecDesc kRecDesc;

  char sensor_name[32];
  // Four bytes of padding follow on targets that align 64-bit integers to eight bytes, because id
  // ends at offset 36.
  uint32_t id;
  int64_t period_ns;
  int64_t max_latency_ns;
  uint32_t non_wake_up;
  uint32_t sh_mem_handle;
  uint64_t samples;
  uint64_t head;
  uint32_t lp_memory;
  uint32_t passive;
  uint32_t src;
  uint32_t rpt_mode;
  // Room for seven characters and a terminator, far less than the 32 bytes of sensor_name.
  char client_name[8];
  uint32_t client_id;
  uint32_t transform_lvl;
  uint32_t include_bias;
};

}  // namespace orv
