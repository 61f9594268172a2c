// The arithmetic of the pavo server's resource statistics: time in the peak MIPS state, queue
// stress, heap usage by pressure level, per-sensor usage and the gating-context stretches. Every
// function takes the time it acts at, so each is a pure step on one record; the server calls them
// under the lock that guards the record. Times are framework ticks unless named ns.
#pragma once

#include <cstdint>

#include "msg/orv_msg.h"

namespace orv {

// Ticks to whole milliseconds, truncated.
uint64_t OrvPavoTicksToMs(uint64_t ticks);

// Not locked: the owner guards it.
struct OrvPavoPeakMipsState {
  bool in_peak = false;
  uint64_t peak_start = 0;
  uint64_t accumulated = 0;

  // A change to `in_peak` at `t`; the same state again changes nothing.
  void Log(bool in_peak, uint64_t t);
  // The peak time since the last take, the running stretch up to `now` included; restarts the
  // period at `now`.
  uint64_t TakeDuration(uint64_t now);
};

// One queue change: an item entered (enqueued) or left, at `time`; a leaving item's enqueue time
// (0 when the caller has none).
struct OrvPavoQueueState {
  bool enqueued;
  uint64_t time;
  uint64_t enqueue_time;
};

// What a queue report gives for one period.
struct OrvPavoQueueReport {
  uint64_t busy;
  uint64_t backlog;
  uint64_t excess;  // tick-items
  uint32_t max_depth;
  uint64_t max_latency;
};

// Not locked: the owner guards it.
struct OrvPavoQueueStress {
  uint32_t depth = 0;
  uint32_t max_depth = 0;
  uint64_t busy_start = 0;
  uint64_t busy_time = 0;
  uint64_t backlog_start = 0;
  uint64_t backlog_time = 0;
  // The last depth change at depth 2 or more; 0 once the depth fell below 2.
  uint64_t last_change = 0;
  uint64_t excess = 0;
  uint64_t max_latency = 0;

  void Save(const OrvPavoQueueState& s);
  // The period up to `now`, open intervals included; the next period starts at `now` with the
  // current depth as its maximum.
  OrvPavoQueueReport TakeReport(uint64_t now);
};

// Heap usage by pressure level. Not locked: the owner guards it.
struct OrvPavoMemoryPressure {
  static constexpr int kLevels = 4;
  // 0 at 95 % or more, 1 at 80 %, 2 at 20 %, 3 below.
  static int Level(uint8_t percent);

  uint64_t time_in_level[kLevels] = {};
  uint64_t level_start[kLevels] = {};
  uint8_t current = 0;
  uint8_t peak = 0;

  // Starts a period at `now` with no time in any level.
  void Reset(uint64_t now);
  // `used` of `total` at `t`; a total of 0 changes nothing, used above total counts as 100 %.
  void LogUsage(uint64_t t, uint64_t used, uint64_t total);
  // The four level records of the period up to `now` (memory id `memory`), then a new period whose
  // peak starts at the current usage.
  void TakeReport(uint64_t now, uint32_t memory, OrvPavoMemPressureData out[kLevels]);
};

// One sensor's use by one client kind. Not locked: the owner guards it.
struct OrvPavoSensorUsage {
  uint8_t sensor_type = 0;
  uint32_t sensor_id = 0;
  uint32_t client_kind = 0;
  uint64_t period_start = 0;
  uint64_t enable_start = 0;  // 0 while disabled
  uint64_t enabled_time = 0;
  uint32_t enable_count = 0;
  uint32_t sample_count = 0;

  void LogEnable(bool enable, uint64_t now);
  // The period up to `now`, then a new one; the counts go on.
  OrvPavoSensorUsageData TakeReport(uint64_t now);
};

// One gating scenario: how long it was monitored and held, how often it was entered and left,
// and how long its stretches lasted. Times in ns. Not locked: the owner guards it.
struct OrvPavoGatingScenario {
  enum Bucket : int { kUnder10s = 0, kUnder60s, kUnder600s, kOver600s, kBuckets };
  static Bucket BucketOf(uint64_t stretch_ns);

  uint64_t enter_time = 0;  // 0 while it does not hold
  uint64_t in_scenario_time = 0;
  uint64_t monitor_start = 0;  // 0 while not monitored
  uint64_t monitored_time = 0;
  uint32_t enters = 0;
  uint32_t exits = 0;
  uint32_t buckets[kBuckets] = {};

  void Enter(uint64_t now);
  void Exit(uint64_t now);
  void StartMonitor(uint64_t now);
  void StopMonitor(uint64_t now);
  // The period up to `now` as context `context`: the running stretch is closed into it without an
  // exit and goes on in the next period. Clears the period's figures.
  OrvPavoGatingContextData TakeResult(uint64_t now, uint32_t context);
};

}  // namespace orv
