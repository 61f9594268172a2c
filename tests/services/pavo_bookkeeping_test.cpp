// The arithmetic of the pavo statistics, step by step at given times (one tick is one ns here).
#include "services/orv_pavo_bookkeeping.h"

#include <gtest/gtest.h>

#include <vector>

#include "sensor/orv_sensor_types.h"

namespace orv {
namespace {

// One second in ticks, so that times below read as seconds and the reports, in milliseconds, as
// thousands.
constexpr uint64_t kS = 1'000'000'000;

// The result records travel as structs of 32-bit words.
static_assert(sizeof(OrvPavoMemPressureData) == 20 && alignof(OrvPavoMemPressureData) == 4);
// Seven words, one for each field that the usage test reads. A new or wider field changes the
// layout for whoever receives it and fails here.
static_assert(sizeof(OrvPavoSensorUsageData) == 28 && alignof(OrvPavoSensorUsageData) == 4);
// Nine words: the context, two times, two counts and the four buckets.
static_assert(sizeof(OrvPavoGatingContextData) == 36 && alignof(OrvPavoGatingContextData) == 4);

TEST(PavoBookkeepingTest, PeakMipsTimeIsTakenPerPeriod) {
  OrvPavoPeakMipsState p;
  p.Log(true, 10 * kS);
  p.Log(true, 11 * kS);  // the same state again changes nothing
  p.Log(false, 12 * kS);
  p.Log(true, 15 * kS);
  // On from 10 to 12 s and again from 15 s to the report at 16 s: 2 + 1 = 3 s. Taking the duration
  // restarts the count but keeps the state, so the next period gets its 1 s without another Log.
  EXPECT_EQ(OrvPavoTicksToMs(p.TakeDuration(16 * kS)), 3000u);
  EXPECT_EQ(OrvPavoTicksToMs(p.TakeDuration(17 * kS)), 1000u);
  p.Log(false, 17 * kS + kS / 2);
  EXPECT_EQ(OrvPavoTicksToMs(p.TakeDuration(20 * kS)), 500u);
}

// One queue event at time `t`. An `enqueue_time` of 0 means that the item gives none and adds
// nothing to the latency.
struct QueueStep {
  bool enqueued;
  uint64_t t;
  uint64_t enqueue_time;
};

// Starts from a fresh queue at depth 0, so that no case sees the depth or times of another.
OrvPavoQueueStress Replay(const std::vector<QueueStep>& steps) {
  OrvPavoQueueStress q;
  for (const QueueStep& s : steps) {
    q.Save({s.enqueued, s.t, s.enqueue_time});
  }
  return q;
}

TEST(PavoBookkeepingTest, QueueStressOverAPeriod) {
  struct Case {
    const char* what;
    std::vector<QueueStep> steps;
    uint64_t report_at;
    uint64_t busy_ms, backlog_ms, excess_ms;
    uint32_t max_depth;
    uint64_t latency;
    uint32_t depth_after;
  };
  // Busy is the time at depth 1 or more, backlog the time at 2 or more, and excess the time
  // weighted by depth - 1. In the first case the depth is 2 from 11 s, 3 from 12 to 14 s and 2
  // until 15 s, so the backlog is 4 s and the excess 1 + 2 × 2 + 1 = 6 s. A dequeue at depth 0
  // leaves the depth at 0 instead of wrapping.
  const Case cases[] = {
      {"up to 3 and back",
       {{true, 10 * kS, 0}, {true, 11 * kS, 0}, {true, 12 * kS, 0}, {false, 14 * kS, 0}, {false, 15 * kS, 0},
        {false, 16 * kS, 0}},
       20 * kS, 6000, 4000, 6000, 3, 0, 0},
      {"two items at the report", {{true, 10 * kS, 0}, {true, 12 * kS, 0}}, 15 * kS, 5000, 3000, 3000, 2, 0, 2},
      {"a dequeue at depth 0", {{false, 10 * kS, 0}, {false, 11 * kS, 0}}, 12 * kS, 0, 0, 0, 0, 0, 0},
      {"latency of the items that give their enqueue time",
       {{true, 10 * kS, 0}, {true, 11 * kS, 0}, {false, 13 * kS, 10 * kS}, {false, 14 * kS, 11 * kS}},
       14 * kS, 4000, 2000, 2000, 2, 3 * kS, 0},
  };
  for (const Case& c : cases) {
    OrvPavoQueueStress q = Replay(c.steps);
    OrvPavoQueueReport r = q.TakeReport(c.report_at);
    EXPECT_EQ(OrvPavoTicksToMs(r.busy), c.busy_ms) << c.what;
    EXPECT_EQ(OrvPavoTicksToMs(r.backlog), c.backlog_ms) << c.what;
    EXPECT_EQ(OrvPavoTicksToMs(r.excess), c.excess_ms) << c.what;
    EXPECT_EQ(r.max_depth, c.max_depth) << c.what;
    EXPECT_EQ(r.max_latency, c.latency) << c.what;
    EXPECT_EQ(q.depth, c.depth_after) << c.what;
    // The next period starts with the current depth as its maximum and only its own time.
    OrvPavoQueueReport next = q.TakeReport(c.report_at + kS);
    EXPECT_EQ(next.max_depth, c.depth_after) << c.what;
    EXPECT_EQ(OrvPavoTicksToMs(next.busy), c.depth_after >= 1 ? 1000u : 0u) << c.what;
    EXPECT_EQ(OrvPavoTicksToMs(next.backlog), c.depth_after >= 2 ? 1000u : 0u) << c.what;
    // The depth is unsigned, so depth - 1 is taken only from 2 up; at 0 it would wrap.
    EXPECT_EQ(OrvPavoTicksToMs(next.excess), c.depth_after >= 2 ? (c.depth_after - 1) * 1000u : 0u) << c.what;
    EXPECT_EQ(next.max_latency, 0u) << c.what;
  }
}

TEST(PavoBookkeepingTest, PressureLevels) {
  const struct {
    uint8_t percent;
    int level;
  } cases[] = {{100, 0}, {95, 0}, {94, 1}, {80, 1}, {79, 2}, {20, 2}, {19, 3}, {0, 3}};
  // Level 0 is the fullest. Each bound belongs to the fuller level: 95, 80 and 20 are the lowest
  // percentages of levels 0, 1 and 2.
  for (const auto& c : cases) {
    EXPECT_EQ(OrvPavoMemoryPressure::Level(c.percent), c.level) << static_cast<int>(c.percent);
  }
}

TEST(PavoBookkeepingTest, UsageIsCountedInTheLevelItWasIn) {
  OrvPavoMemoryPressure m;
  m.Reset(10 * kS);
  m.LogUsage(11 * kS, 96, 100);
  m.LogUsage(13 * kS, 50, 100);
  m.LogUsage(14 * kS, 97, 100);
  OrvPavoMemPressureData out[4];
  m.TakeReport(16 * kS, 2, out);
  // Each span counts for the usage that held during it, not for the one logged at its end. From
  // the reset at 10 s to 11 s usage is 0, the last level; 96 % holds for 2 s, 50 % for 1 s, and 97
  // % for the 2 s up to the report.
  const uint32_t want_ms[4] = {2000 + 2000, 0, 1000, 1000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].memory(), 2u);
    // Reported levels count from 1, while Level counts from 0.
    EXPECT_EQ(out[i].level(), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(out[i].time_ms(), want_ms[i]) << i;
    EXPECT_EQ(out[i].total_ms(), 6000u);
    EXPECT_EQ(out[i].peak_percent(), 97u);
  }
  // The next period starts at the current level and usage.
  m.TakeReport(17 * kS, 2, out);
  EXPECT_EQ(out[0].time_ms(), 1000u);
  EXPECT_EQ(out[0].total_ms(), 1000u);
  EXPECT_EQ(out[0].peak_percent(), 97u);
}

TEST(PavoBookkeepingTest, UsageEdges) {
  const struct {
    const char* what;
    uint64_t used, total;
    uint8_t current;
  } cases[] = {{"total 0 changes nothing", 5, 0, 30},
               {"used above total is 100 %", 300, 100, 100},
               {"a heap size whose used × 100 would wrap", ~0ull / 2, ~0ull, 49},
               {"integer division", 199, 1000, 19}};
  for (const auto& c : cases) {
    OrvPavoMemoryPressure m;
    m.Reset(kS);
    m.LogUsage(2 * kS, 30, 100);
    m.LogUsage(3 * kS, c.used, c.total);
    EXPECT_EQ(m.current, c.current) << c.what;
  }
}

TEST(PavoBookkeepingTest, SensorUsageTimesRestartAndCountsGoOn) {
  OrvPavoSensorUsage u;
  u.sensor_type = kOrvSensorTypeProximity;
  u.sensor_id = 1;
  u.client_kind = 7;
  u.period_start = 10 * kS;
  u.LogEnable(true, 11 * kS);
  u.LogEnable(true, 12 * kS);  // enabled already
  u.LogEnable(false, 13 * kS);
  u.LogEnable(false, 13 * kS);  // disabled already
  u.LogEnable(true, 14 * kS);
  u.sample_count = 5;
  OrvPavoSensorUsageData r = u.TakeReport(16 * kS);
  EXPECT_EQ(r.sensor_type(), 3u);
  EXPECT_EQ(r.sensor_id(), 1u);
  EXPECT_EQ(r.client_kind(), 0u);  // kinds outside 1 to 4
  EXPECT_EQ(r.period_ms(), 6000u);
  // Enabled from 11 to 13 s and from 14 s to the report at 16 s: 2 + 2 = 4 s. The repeated calls
  // neither restart a span nor add to the enable count.
  EXPECT_EQ(r.enabled_ms(), 4000u);
  EXPECT_EQ(r.enable_count(), 2u);
  EXPECT_EQ(r.sample_count(), 5u);
  u.sample_count = 6;
  r = u.TakeReport(17 * kS);
  EXPECT_EQ(r.period_ms(), 1000u);
  EXPECT_EQ(r.enabled_ms(), 1000u);
  // Only the times start again with each report. Both counts are running totals, so a reader has
  // to subtract the previous report to get those of one period.
  EXPECT_EQ(r.enable_count(), 2u);
  EXPECT_EQ(r.sample_count(), 6u);
  u.client_kind = 4;
  EXPECT_EQ(u.TakeReport(18 * kS).client_kind(), 4u);
}

TEST(PavoBookkeepingTest, StretchBuckets) {
  const struct {
    uint64_t ns;
    OrvPavoGatingScenario::Bucket bucket;
  } cases[] = {{0, OrvPavoGatingScenario::kUnder10s},
               {9'999'999'999, OrvPavoGatingScenario::kUnder10s},
               {10'000'000'000, OrvPavoGatingScenario::kUnder60s},
               {59'999'999'999, OrvPavoGatingScenario::kUnder60s},
               {60'000'000'000, OrvPavoGatingScenario::kUnder600s},
               {599'999'999'999, OrvPavoGatingScenario::kUnder600s},
               {600'000'000'000, OrvPavoGatingScenario::kOver600s}};
  for (const auto& c : cases) {
    EXPECT_EQ(OrvPavoGatingScenario::BucketOf(c.ns), c.bucket) << c.ns;
    OrvPavoGatingScenario s;
    s.StartMonitor(kS);
    s.Enter(2 * kS);
    s.Exit(2 * kS + c.ns);
    OrvPavoGatingContextData r = s.TakeResult(2 * kS + c.ns, 1);
    // The order must match the values of Bucket, since the loop compares its index with them.
    const uint32_t got[4] = {r.under_10s(), r.under_60s(), r.under_600s(), r.over_600s()};
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(got[b], b == c.bucket ? 1u : 0u) << c.ns << " bucket " << b;
    }
  }
}

TEST(PavoBookkeepingTest, ScenarioPeriods) {
  OrvPavoGatingScenario s;
  // This stretch counts in full from 5 s, although monitoring begins at 10 s: its 7 s go into the
  // time in the scenario and its enter is counted too.
  s.Enter(5 * kS);  // not monitored yet: the scenario holds all the same
  s.StartMonitor(10 * kS);
  s.StartMonitor(11 * kS);  // monitoring already
  s.Exit(12 * kS);
  s.Enter(20 * kS);
  s.Enter(21 * kS);  // in the scenario already
  // In it for 30 s at the report: one stretch under 60 s, no exit.
  OrvPavoGatingContextData r = s.TakeResult(50 * kS, 2);
  EXPECT_EQ(r.context(), 2u);
  // Monitored from the first StartMonitor at 10 s to the report at 50 s; the second call does not
  // move the start.
  EXPECT_EQ(r.monitored_ms(), 40000u);
  EXPECT_EQ(r.in_scenario_ms(), 7000u + 30000u);
  EXPECT_EQ(r.enters(), 2u);
  EXPECT_EQ(r.exits(), 1u);
  EXPECT_EQ(r.under_10s(), 1u);
  EXPECT_EQ(r.under_60s(), 1u);
  // The rest of the stretch goes into the next period, closed by stopping the monitor.
  s.StopMonitor(55 * kS);
  s.StopMonitor(56 * kS);  // stopped already
  r = s.TakeResult(60 * kS, 2);
  EXPECT_EQ(r.monitored_ms(), 5000u);
  EXPECT_EQ(r.in_scenario_ms(), 5000u);
  EXPECT_EQ(r.enters(), 0u);
  // Stopping the monitor counts as an exit. The stretch was split by the report, so its last 5 s
  // fall under 10 s here after its first 30 s were counted under 60 s. Nothing after 55 s is
  // added.
  EXPECT_EQ(r.exits(), 1u);
  EXPECT_EQ(r.under_10s(), 1u);
  EXPECT_EQ(r.under_60s(), 0u);
}

}  // namespace
}  // namespace orv
