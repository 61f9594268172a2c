#include "services/orv_pavo_bookkeeping.h"

#include <algorithm>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;

// Time from `start` to `t`; a caller's time before the start counts as none rather than wrapping.
uint64_t Since(uint64_t t, uint64_t start) { return t > start ? t - start : 0; }

}  // namespace

uint64_t OrvPavoTicksToMs(uint64_t ticks) { return OrvTicksToNs(ticks) / kNsPerMs; }

void OrvPavoPeakMipsState::Log(bool p, uint64_t t) {
  if (p == in_peak) {
    return;
  }
  if (p) {
    peak_start = t;
  } else {
    accumulated += Since(t, peak_start);
  }
  in_peak = p;
}

uint64_t OrvPavoPeakMipsState::TakeDuration(uint64_t now) {
  uint64_t d = accumulated + (in_peak ? Since(now, peak_start) : 0);
  peak_start = now;
  accumulated = 0;
  return d;
}

void OrvPavoQueueStress::Save(const OrvPavoQueueState& s) {
  const uint32_t n = depth;
  const uint64_t t = s.time;
  if (s.enqueued) {
    if (n == 0) {
      busy_start = t;
    } else if (n == 1) {
      backlog_start = t;
      last_change = t;
    } else {
      excess += Since(t, last_change) * (n - 1);
      last_change = t;
    }
    depth = n + 1;
    max_depth = std::max(max_depth, depth);
    return;
  }
  if (n == 0) {
    // A dequeue from an empty queue: the depth stays 0.
  } else if (n == 1) {
    depth = 0;
    if (busy_start != 0) {
      busy_time += Since(t, busy_start);
      busy_start = 0;
    }
  } else if (n == 2) {
    depth = 1;
    if (backlog_start != 0) {
      backlog_time += Since(t, backlog_start);
      excess += Since(t, last_change);
      backlog_start = 0;
      last_change = 0;
    }
  } else {
    depth = n - 1;
    if (last_change != 0) {
      excess += Since(t, last_change) * (n - 1);
      last_change = t;
    }
  }
  if (s.enqueue_time != 0) {
    max_latency = std::max(max_latency, Since(t, s.enqueue_time));
  }
}

OrvPavoQueueReport OrvPavoQueueStress::TakeReport(uint64_t now) {
  const uint32_t n = depth;
  OrvPavoQueueReport r{};
  r.busy = busy_time + (n >= 1 ? Since(now, busy_start) : 0);
  r.backlog = backlog_time + (n >= 2 ? Since(now, backlog_start) : 0);
  r.excess = excess + (n >= 2 ? Since(now, last_change) * (n - 1) : 0);
  r.max_depth = max_depth;
  r.max_latency = max_latency;
  max_depth = n;
  busy_start = now;
  backlog_start = now;
  last_change = now;
  busy_time = 0;
  backlog_time = 0;
  excess = 0;
  max_latency = 0;
  return r;
}

int OrvPavoMemoryPressure::Level(uint8_t percent) {
  if (percent >= 95) return 0;
  if (percent >= 80) return 1;
  if (percent >= 20) return 2;
  return 3;
}

void OrvPavoMemoryPressure::Reset(uint64_t now) {
  for (int i = 0; i < kLevels; ++i) {
    time_in_level[i] = 0;
    level_start[i] = now;
  }
  current = 0;
  peak = 0;
}

void OrvPavoMemoryPressure::LogUsage(uint64_t t, uint64_t used, uint64_t total) {
  if (total == 0) {
    return;
  }
  const int old = Level(current);
  // In 128 bits: used × 100 must not wrap for any heap size.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 100 / total;
  const uint8_t p = static_cast<uint8_t>(std::min<unsigned __int128>(scaled, 100));
  current = p;
  peak = std::max(peak, p);
  const int level = Level(p);
  if (level != old) {
    time_in_level[old] += Since(t, level_start[old]);
    level_start[level] = t;
  }
}

void OrvPavoMemoryPressure::TakeReport(uint64_t now, uint32_t memory, OrvPavoMemPressureData out[kLevels]) {
  const int level = Level(current);
  time_in_level[level] += Since(now, level_start[level]);
  level_start[level] = now;
  uint32_t ms[kLevels];
  uint32_t total = 0;
  for (int i = 0; i < kLevels; ++i) {
    ms[i] = static_cast<uint32_t>(OrvPavoTicksToMs(time_in_level[i]));
    time_in_level[i] = 0;
    total += ms[i];
  }
  for (int i = 0; i < kLevels; ++i) {
    out[i] = OrvPavoMemPressureData(memory, static_cast<uint32_t>(i + 1), ms[i], total, peak);
  }
  peak = current;
}

void OrvPavoSensorUsage::LogEnable(bool enable, uint64_t now) {
  if (enable && enable_start == 0) {
    ++enable_count;
    enable_start = now;
  } else if (!enable && enable_start != 0) {
    enabled_time += Since(now, enable_start);
    enable_start = 0;
  }
}

OrvPavoSensorUsageData OrvPavoSensorUsage::TakeReport(uint64_t now) {
  const uint64_t enabled = enabled_time + (enable_start != 0 ? Since(now, enable_start) : 0);
  const uint32_t kind = client_kind >= 1 && client_kind <= 4 ? client_kind : 0;
  OrvPavoSensorUsageData out(sensor_type, sensor_id, kind, static_cast<uint32_t>(OrvPavoTicksToMs(Since(now, period_start))),
                             static_cast<uint32_t>(OrvPavoTicksToMs(enabled)), enable_count, sample_count);
  period_start = now;
  enabled_time = 0;
  if (enable_start != 0) {
    enable_start = now;
  }
  return out;
}

OrvPavoGatingScenario::Bucket OrvPavoGatingScenario::BucketOf(uint64_t stretch_ns) {
  if (stretch_ns <= 9'999'999'999ull) return kUnder10s;
  if (stretch_ns <= 59'999'999'999ull) return kUnder60s;
  if (stretch_ns <= 599'999'999'999ull) return kUnder600s;
  return kOver600s;
}

void OrvPavoGatingScenario::Enter(uint64_t now) {
  if (enter_time == 0) {
    enter_time = now;
    ++enters;
  }
}

void OrvPavoGatingScenario::Exit(uint64_t now) {
  if (enter_time == 0) {
    return;
  }
  const uint64_t d = Since(now, enter_time);
  ++exits;
  in_scenario_time += d;
  enter_time = 0;
  ++buckets[BucketOf(d)];
}

void OrvPavoGatingScenario::StartMonitor(uint64_t now) {
  if (monitor_start == 0) {
    monitor_start = now;
  }
}

void OrvPavoGatingScenario::StopMonitor(uint64_t now) {
  if (monitor_start == 0) {
    return;
  }
  Exit(now);
  monitored_time += Since(now, monitor_start);
  monitor_start = 0;
}

OrvPavoGatingContextData OrvPavoGatingScenario::TakeResult(uint64_t now, uint32_t context) {
  if (monitor_start != 0) {
    monitored_time += Since(now, monitor_start);
    monitor_start = now;
  }
  if (enter_time != 0) {
    const uint64_t d = Since(now, enter_time);
    in_scenario_time += d;
    enter_time = now;
    ++buckets[BucketOf(d)];
  }
  OrvPavoGatingContextData out(context, static_cast<uint32_t>(monitored_time / kNsPerMs),
                               static_cast<uint32_t>(in_scenario_time / kNsPerMs), enters, exits, buckets[kUnder10s],
                               buckets[kUnder60s], buckets[kUnder600s], buckets[kOver600s]);
  in_scenario_time = 0;
  monitored_time = 0;
  enters = 0;
  exits = 0;
  for (uint32_t& b : buckets) {
    b = 0;
  }
  return out;
}

}  // namespace orv
