/*
 * Describes three statistics records as data, with one table of column descriptors for each. Each
 * entry ties a type tag and a reset rule to a named field, and the record's descriptor is then
 * built from the finished table. Names and settings are marked to be kept, while event counts and
 * latency figures are marked as counters. A tag has to agree with the field's C++ type in the
 * header, so a change to a field needs a matching change here.
 */
#include "sensor/orv_sensor_stat.h"

#include <cstddef>

namespace orv {

// Fills in the record type, so that an entry names just its tag, field and reset rule.
#define ORV_SENSOR_COL(type, field, reset) ORV_STAT_COL(OrvSensorStatRecord, type, field, reset)
const OrvStatColDesc OrvSensorStatRecord::kColList[] = {
    ORV_SENSOR_COL(kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeI64, period_ns, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeI64, max_latency_ns, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeU64, hw_period_ns, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeU64, interp_events, kOrvStatResetCounter),
    ORV_SENSOR_COL(kOrvStatTypeU64, sample_events, kOrvStatResetCounter),
    ORV_SENSOR_COL(kOrvStatTypeU64, dropped_events, kOrvStatResetCounter),
    ORV_SENSOR_COL(kOrvStatTypeU32, activity_rate_hz, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeU32, mm_wu_activty_hz, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeU32, mm_nwu_activty_hz, kOrvStatResetKeep),
    ORV_SENSOR_COL(kOrvStatTypeTimestamp, last_enable, kOrvStatResetKeep),
};
#undef ORV_SENSOR_COL
// The header declares kColList without a bound, so the array has a known length just from its
// definition above. The descriptor has to stay below it.
const OrvStatRecDesc OrvSensorStatRecord::kRecDesc = OrvStatRecDescOf<OrvSensorStatRecord>(kColList);

// The nine figures of this record share one type and one reset rule, so the macro fixes both. The
// name is a string that is kept, which is why its entry spells out the general form.
#define ORV_LATENCY_COL(field) ORV_STAT_COL(OrvSampleLatencyStatRecord, kOrvStatTypeU64, field, kOrvStatResetCounter)
const OrvStatColDesc OrvSampleLatencyStatRecord::kColList[] = {
    ORV_STAT_COL(OrvSampleLatencyStatRecord, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_LATENCY_COL(driver_1_ns),
    ORV_LATENCY_COL(driver_2_ns),
    ORV_LATENCY_COL(driver_3_ns),
    ORV_LATENCY_COL(process_start_ns),
    ORV_LATENCY_COL(send_channel_ns),
    ORV_LATENCY_COL(send_client_ns),
    ORV_LATENCY_COL(sample_time_delay_ns),
    ORV_LATENCY_COL(large_time_delay_count),
    ORV_LATENCY_COL(early_timer_fired_count),
};
#undef ORV_LATENCY_COL
const OrvStatRecDesc OrvSampleLatencyStatRecord::kRecDesc = OrvStatRecDescOf<OrvSampleLatencyStatRecord>(kColList);

#define ORV_CONFIG_COL(type, field, reset) ORV_STAT_COL(OrvSamplingConfigStatRecord, type, field, reset)
// Of all these columns just samples is a counter. The position in head keeps its value, as do the
// settings around it.
const OrvStatColDesc OrvSamplingConfigStatRecord::kColList[] = {
    ORV_CONFIG_COL(kOrvStatTypeString, sensor_name, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, id, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeI64, period_ns, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeI64, max_latency_ns, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, non_wake_up, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, sh_mem_handle, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU64, samples, kOrvStatResetCounter),
    ORV_CONFIG_COL(kOrvStatTypeU64, head, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, lp_memory, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, passive, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, src, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeU32, rpt_mode, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeString, client_name, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeHex32, client_id, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeHex32, transform_lvl, kOrvStatResetKeep),
    ORV_CONFIG_COL(kOrvStatTypeHex32, include_bias, kOrvStatResetKeep),
};
#undef ORV_CONFIG_COL
const OrvStatRecDesc OrvSamplingConfigStatRecord::kRecDesc = OrvStatRecDescOf<OrvSamplingConfigStatRecord>(kColList);

#undef ORV_COL

}  // namespace orv
