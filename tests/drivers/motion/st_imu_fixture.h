// What the tests of the ST inertial units share: the six sensor children of a node, the scales of
// their accelerometer (+-16 g) and gyroscope (+-2000 dps), samples the chip made with
// OrvSimStImu::EncodeIndex told apart by their numbers, and a driver fixture with a stopped clock
// the chip model moves, reads of the device (on its context) and of its statistics, and entry
// pools for the sensors' sample FIFOs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_st_imu.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Node lines for the sensors' children of `node`, but `skip`.
inline std::string ImuChildren(const std::string& node, const std::string& skip = "") {
  std::string out;
  for (const char* child : {"accel", "gyro", "temp", "motion_detect", "stationary_detect", "free_fall_detect"}) {
    if (skip != child) {
      out += "+" + node + "/" + child + "\n";
    }
  }
  return out;
}

inline constexpr float kAccelScale = 0.0047856453f;
inline constexpr float kGyroScale = 0.0012217305f;

// A sample the chip made with OrvSimStImu::EncodeIndex: its number and its time.
struct NumberedSample {
  uint64_t n;
  uint64_t timestamp_ns;
};
inline uint64_t SampleNumber(const StreamSample& s, float scale) {
  return OrvSimStImu::DecodeIndex(static_cast<float>(std::lround(s.value / scale)),
                                  static_cast<float>(std::lround(s.y / scale)));
}
inline std::vector<NumberedSample> Numbers(const std::vector<StreamSample>& got, float scale) {
  std::vector<NumberedSample> out;
  for (const StreamSample& g : got) {
    out.push_back({SampleNumber(g, scale), g.timestamp_ns});
  }
  return out;
}
// Every sample `stream` has received once the one numbered `last` is in: the client gets the last
// of a flush on its own worker, after the flush was answered.
inline std::vector<StreamSample> TakeThrough(SensorStream* stream, float scale, uint64_t last) {
  std::vector<StreamSample> all;
  EXPECT_TRUE(WaitUntil([&] {
    for (const StreamSample& s : stream->Take()) {
      all.push_back(s);
    }
    return !all.empty() && SampleNumber(all.back(), scale) >= last;
  }));
  return all;
}

// Sources that number every accelerometer (z 2048) and gyroscope sample.
inline void NumberSamples(OrvSimStImu* chip) {
  chip->SetSource(OrvSimStImu::kAcc, [](uint64_t n) { return OrvSimStImu::EncodeIndex(n, 2048); });
  chip->SetSource(OrvSimStImu::kGyr, [](uint64_t n) { return OrvSimStImu::EncodeIndex(n, 0); });
}

// Every sample from the first `got` holds to `last` once, in order and in time, but those the
// gate refused as stamped before the one it passed last; returns how many of those there were.
inline uint64_t ExpectEveryOnceInOrder(const std::vector<NumberedSample>& got, uint64_t last) {
  uint64_t gaps = 0;
  EXPECT_FALSE(got.empty());
  if (got.empty()) {
    return 0;
  }
  EXPECT_EQ(got.back().n, last);
  for (size_t i = 1; i < got.size(); i++) {
    EXPECT_GT(got[i].n, got[i - 1].n) << i;
    EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    gaps += got[i].n > got[i - 1].n ? got[i].n - got[i - 1].n - 1 : 0;
  }
  return gaps;
}
// How far the samples of `sensor` lie from their true times in the chip: all it produced reach
// `stream` (numbered, see NumberSamples); the worst error overall and from `settle_ns` after the
// first sample on, each recorded as a property of the test under `name`.
struct TimeErrors {
  std::vector<NumberedSample> got;
  uint64_t worst = 0;
  uint64_t worst_settled = 0;
};
inline TimeErrors MeasureTimes(SensorStream* stream, float scale, OrvSimStImu* chip, OrvSimStImu::Sensor sensor,
                               uint64_t settle_ns, const std::string& name) {
  TimeErrors out;
  out.got = Numbers(TakeThrough(stream, scale, chip->Produced(sensor) - 1), scale);
  const uint64_t settled_from = chip->SampleTimeNs(sensor, 0) + settle_ns;
  for (const NumberedSample& s : out.got) {
    const uint64_t truth = chip->SampleTimeNs(sensor, s.n);
    const uint64_t error = s.timestamp_ns > truth ? s.timestamp_ns - truth : truth - s.timestamp_ns;
    out.worst = std::max(out.worst, error);
    if (truth >= settled_from) {
      out.worst_settled = std::max(out.worst_settled, error);
    }
  }
  ::testing::Test::RecordProperty(name + ", worst ns", std::to_string(out.worst));
  ::testing::Test::RecordProperty(name + ", worst settled ns", std::to_string(out.worst_settled));
  return out;
}

// Wake-up, sleep and free fall, each triggered in the chip after the other, reach their streams
// once each, stamped when they were triggered.
inline void ExpectEachEventOnce(OrvSimStImu* chip, SensorStream* motion, SensorStream* stationary, SensorStream* fall) {
  const std::pair<OrvSimStImu::Event, SensorStream*> cases[] = {
      {OrvSimStImu::kWakeUp, motion}, {OrvSimStImu::kSleep, stationary}, {OrvSimStImu::kFreeFall, fall}};
  for (const auto& [event, stream] : cases) {
    SCOPED_TRACE(event);
    const uint64_t t = OrvGetCurrentTimeNs();
    chip->TriggerEvent(event);
    chip->Advance(10 * kMs);
    ASSERT_TRUE(stream->WaitFor(1));
    const std::vector<StreamSample> got = stream->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, 1.0f);
    EXPECT_EQ(got[0].timestamp_ns, t);
  }
}

// The fixture of one ST unit's tests, with the device class `Device` and its statistics table.
template <class Device>
class StImuTest : public DriverTest {
 protected:
  StImuTest(std::vector<DriverEntry> drivers, const char* stats_table, OrvSimStImu* chip)
      : DriverTest(std::move(drivers)), stats_table_(stats_table), chip_under_test_(chip) {}
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // The boot clock stopped where it is (long past the machine's boot, so no gyroscope that never
  // ran has a ring-down to wait for).
  static void StopClock() { compat::SetClockNs(static_cast<int64_t>(OrvGetCurrentTimeNs())); }

  // The device of a listed sensor (its members are the context's: read them through OnDevice).
  static Device* DeviceOf(const refcount::reffed_ptr<OrvSensor>& sensor) {
    Device* device = nullptr;
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      device = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
    }));
    return device;
  }
  // Runs `fn` with the device of `sensor` on its context.
  template <class Fn>
  static void OnDevice(const refcount::reffed_ptr<OrvSensor>& sensor, Fn fn) {
    ASSERT_TRUE(sensor);
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      auto* d = static_cast<Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
      ASSERT_NE(d, nullptr);
      fn(*d);
    }));
  }
  // Waits until the driver's context has run what is queued on it (twice: what a task posts
  // again runs too).
  static void Settle(const refcount::reffed_ptr<OrvSensor>& sensor) {
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [] {}));
    }
  }
  // Every edge the chip raises is handled before its clock moves on, and with the timers on the
  // clock so is what they queued.
  void SettleEdgesOn(const refcount::reffed_ptr<OrvSensor>& sensor, OrvSimStImu* chip = nullptr) {
    refcount::reffed_ptr<OrvSensor> s = sensor;
    OrvSimStImu* c = chip != nullptr ? chip : chip_under_test_;
    c->SetEdgeSettle([s] { Settle(s); });
    c->SetStepSettle(compat::TimersOnClock() ? std::function<void()>([s] { Settle(s); }) : std::function<void()>());
  }
  // The count of the first statistics row named `name`; -1 without one.
  int64_t Event(const char* name) const {
    for (int i = 0; i < StatRowCount(stats_table_); i++) {
      if (ReadValue(stats_table_, i, "event_name") == name) {
        return std::stoll(ReadValue(stats_table_, i, "event_count"));
      }
    }
    return -1;
  }
  // The counts of every statistics row named `name`, summed (each device has its rows).
  int64_t EventSum(const char* name) const {
    int64_t sum = 0;
    for (int i = 0; i < StatRowCount(stats_table_); i++) {
      if (ReadValue(stats_table_, i, "event_name") == name) {
        sum += std::stoll(ReadValue(stats_table_, i, "event_count"));
      }
    }
    return sum;
  }
  // Without entry pools a sensor's FIFO holds one sample; a pool lets a drain reach the client
  // whole. After the stream started.
  void GivePool(const refcount::reffed_ptr<OrvSensor>& sensor) {
    refcount::reffed_ptr<OrvSampleEventFifoEntryPool>& pool = pools_.emplace_back();
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 3, &pool), kOrvErrNone);
    ASSERT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      ASSERT_NE(sensor->sample_fifo(), nullptr);
      EXPECT_EQ(sensor->sample_fifo()->SetEntryPool(pool.get()), kOrvErrNone);
    }));
  }
  // The samples a sensor's sample FIFO dropped on their way to the client.
  static uint64_t Dropped(const refcount::reffed_ptr<OrvSensor>& sensor) {
    uint64_t dropped = 0;
    EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] { dropped = sensor->sample_fifo()->dropped(); }));
    return dropped;
  }
  // Streams of the three event sensors, started.
  struct EventStreams {
    SensorStream* motion;
    SensorStream* stationary;
    SensorStream* fall;
  };
  EventStreams StartEventStreams(OrvSensorType motion, OrvSensorType stationary, OrvSensorType fall) {
    EventStreams out{Stream(motion, 1'000'000), Stream(stationary, 1'000'000), Stream(fall, 1'000'000)};
    for (SensorStream* s : {out.motion, out.stationary, out.fall}) {
      EXPECT_EQ(s->started(), kOrvErrNone);
    }
    return out;
  }
  // The debug mode's capture: a wake-up 1 s into motion detect alone (`motion`, of sensor `md`)
  // puts the last eight accelerometer samples its drain found (numbered, see NumberSamples) into
  // the raw-sample rows of `table`, one accelerometer period apart (from `min_gap_ns` to
  // `max_gap_ns`: the drain's snap may move the last by half a period more).
  void ExpectWakeUpCaptured(const refcount::reffed_ptr<OrvSensor>& md, SensorStream* motion, const char* table,
                            uint64_t min_gap_ns, uint64_t max_gap_ns) {
    chip_under_test_->Advance(1'000 * kMs);
    chip_under_test_->TriggerEvent(OrvSimStImu::kWakeUp);
    chip_under_test_->Advance(10 * kMs);
    ASSERT_TRUE(motion->WaitFor(1));
    Settle(md);
    std::vector<uint64_t> times;
    for (int i = 0; i < 32; i++) {
      const uint64_t ts = std::stoull(ReadValue(table, i, "timestamp_ns"));
      if (ts == 0) {
        continue;
      }
      times.push_back(ts);
      EXPECT_EQ(ReadValue(table, i, "sensor_type"), "0") << i;
      EXPECT_EQ(ReadValue(table, i, "raw_z"), "2048") << i;
    }
    ASSERT_EQ(times.size(), 8u);
    std::sort(times.begin(), times.end());
    for (size_t i = 1; i < times.size(); i++) {
      EXPECT_GE(times[i] - times[i - 1], min_gap_ns) << i;
      EXPECT_LE(times[i] - times[i - 1], max_gap_ns) << i;
    }
  }
  // Work that holds a context until it is released.
  class BusyContext {
   public:
    void Hold(OrvWorker* worker) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
      }
      EXPECT_EQ(PostToWorker(worker,
                             [this] {
                               std::unique_lock<std::mutex> lock(mutex_);
                               cv_.wait(lock, [this] { return !held_; });
                             }),
                kOrvErrNone);
    }
    void Release() {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
      cv_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  // Every edge `chip` raises is handled before its clock moves on: at once, or `delay_ns` late (the
  // context kept busy between edges, so that each edge's task waits behind that work while the chip
  // runs on), with `drains_only` only while the chip's FIFO batches (a data-ready sample read late
  // is lost in the chip). `busy` is released once the run is over.
  void SettleEdgesAfter(OrvSimStImu* chip, const refcount::reffed_ptr<OrvSensor>& sensor, uint64_t delay_ns,
                        const std::shared_ptr<BusyContext>& busy, bool drains_only = false) {
    if (delay_ns == 0) {
      SettleEdgesOn(sensor, chip);
      return;
    }
    refcount::reffed_ptr<OrvSensor> s = sensor;
    chip->SetEdgeSettle([chip, s, busy, delay_ns, drains_only] {
      if (!drains_only || (chip->Peek(OrvSimStImu::kRegFifoCtrl4) & 0x07) != 0) {
        compat::AdvanceClockNs(static_cast<int64_t>(delay_ns));
      }
      busy->Release();
      Settle(s);
      busy->Hold(s->sampling_worker());
    });
    busy->Hold(s->sampling_worker());
  }
  // One run of the tests of how close batched samples lie to their true times: `chip` (its samples
  // numbered, its line connected) joins "i2c5" at `address` as `node` with the lines `props` (its
  // bus and children added), its accelerometer and gyroscope (`types`) batch at `period_ns` with
  // `latency_ns` for 8 s, and each one's samples are measured against their true times
  // (MeasureTimes, settled 2 s in). The streams stay for the caller to stop.
  struct TimedRun {
    SensorStream* streams[2];
    TimeErrors errors[2];
  };
  // With `handling_delay_ns` each edge's task runs that long after the edge (a loaded co-processor).
  TimedRun RunTimed(OrvSimStImu* chip, uint32_t address, const std::string& node, const std::string& props,
                    const OrvSensorType (&types)[2], int64_t period_ns, int64_t latency_ns, const std::string& what,
                    uint64_t handling_delay_ns = 0) {
    TimedRun out{};
    // The sample FIFOs' batch timers, which drain the chip between its interrupts, run on the clock.
    compat::SetTimersOnClock(true);
    AddI2cChip("i2c5", address, chip);
    char addr[8];
    std::snprintf(addr, sizeof(addr), "0x%02X", address);
    AddChild(node, "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" + std::string(addr) + "\n" + props +
                       ImuChildren(node));
    for (size_t k = 0; k < 2; k++) {
      out.streams[k] = Stream(types[k], period_ns, latency_ns);
      EXPECT_EQ(out.streams[k]->started(), kOrvErrNone);
      GivePool(ListedSensor(types[k]));
    }
    auto busy = std::make_shared<BusyContext>();
    SettleEdgesAfter(chip, ListedSensor(types[0]), handling_delay_ns, busy);
    chip->Advance(8'000 * kMs);
    chip->SetEdgeSettle({});
    chip->SetStepSettle({});
    busy->Release();
    const float scales[2] = {kAccelScale, kGyroScale};
    const char* names[2] = {", accelerometer", ", gyroscope"};
    for (size_t k = 0; k < 2; k++) {
      EXPECT_EQ(out.streams[k]->Flush(), kOrvErrNone);
    }
    for (size_t k = 0; k < 2; k++) {
      SCOPED_TRACE(names[k]);
      out.errors[k] = MeasureTimes(out.streams[k], scales[k], chip, k == 0 ? OrvSimStImu::kAcc : OrvSimStImu::kGyr,
                                   2'000'000'000, what + names[k]);
    }
    return out;
  }
  // A new chip, on its bus until the test's library has gone (a timer of a removed device may still
  // write to it), its samples numbered, its edges 20 us (and up to 100 us of jitter) after their
  // causes, wired by `connect`.
  template <class Sim, class Connect>
  Sim& NumberedChip(Connect connect) {
    Sim& chip = *static_cast<Sim*>(kept_chips_.emplace_back(std::make_unique<Sim>()).get());
    NumberSamples(&chip);
    chip.SetIntLatency(20'000, 100'000, 7);
    connect(&chip);
    return chip;
  }
  // Runs a chip per handling delay (3, 20 and 58 ms: each edge's task starts that late, the context
  // busy with other work) on a node of its own under `dev_path`, with both sensors of `types` at
  // `period_ns`, batched for 500 ms: every sample reaches its stream once, in order, and lies as
  // close to its true time as with a prompt task (`settled_ns` 2 s in, `start_ns` before).
  template <class Sim, class Connect>
  void ExpectLateTasksKeepTime(const std::string& dev_path, Connect connect, const std::string& props,
                               const OrvSensorType (&types)[2], int64_t period_ns, uint64_t settled_ns,
                               uint64_t start_ns) {
    const uint64_t delays[] = {3'000'000, 20'000'000, 58'000'000};
    uint32_t i = 0;
    for (uint64_t delay : delays) {
      const std::string what = "a task " + std::to_string(delay / 1'000'000) + " ms late";
      SCOPED_TRACE(what);
      Sim& chip = NumberedChip<Sim>(connect);
      const std::string node = dev_path + "/late" + std::to_string(i);
      const TimedRun run = RunTimed(&chip, 0x20 + i++, node, props, types, period_ns, 500'000'000, what, delay);
      for (size_t k = 0; k < 2; k++) {
        const TimeErrors& e = run.errors[k];
        EXPECT_EQ(ExpectEveryOnceInOrder(e.got, chip.Produced(k == 0 ? OrvSimStImu::kAcc : OrvSimStImu::kGyr) - 1), 0u);
        EXPECT_LE(e.worst_settled, settled_ns);
        EXPECT_LE(e.worst, start_ns);
      }
      for (SensorStream* stream : run.streams) {
        stream->Stop();
      }
      RemoveChild(node.c_str());
    }
  }
  // The rate-change table of one chip, for `sensor` (0 accelerometer, 1 gyroscope): a client at
  // `fast_ns` joins (`join`) a run at `slow_ns` (both sensors there, with their steady clients) or leaves it,
  // the steady clients batching or not (latency 0 or 500 ms) and the client that comes or goes
  // batching or not, every drain's task run at once or 20 ms late, and the sample FIFOs' batch
  // timers draining the chip between its watermark interrupts. Each case's chip `Sim` is wired
  // by `connect` and joins as a node of its own under `dev_path` with `props`. No stream receives a
  // sample twice or out of order, and the stream that runs at the sensor's rate at the end (the
  // steady client after a leave, the one that joined) misses none from its first on. With drains on
  // time every sample lies within `settled_ns` of its true time from 2 s in, those of the frame that
  // holds the change (the first 2 s where batching begins) at most a new period later and 2 % of it
  // earlier, and within a slow period before; with late drains within the drains' delay.
  static constexpr uint64_t kRateChangeDiscards = 4;
  template <class Sim, class Connect>
  void ExpectRateChangesKeepEverySample(const std::string& dev_path, Connect connect, const std::string& props,
                                        const OrvSensorType (&types)[2], int64_t slow_ns, int64_t fast_ns,
                                        uint64_t settled_ns, size_t sensor, bool join) {
    constexpr int64_t kBatch = 500'000'000;
    // The chip's oscillator 1.5 % off (slow where a client joins, fast where one leaves): its
    // watermarks and the sample FIFOs' batch timers (at the latency, on the clock) drift apart, and
    // the timers drain the chip between its interrupts, each at its own point of a frame.
    const double oscillator_error = join ? 0.015 : -0.015;
    compat::SetTimersOnClock(true);
    uint32_t address = 0x30;
    for (int64_t steady_latency : {int64_t{0}, kBatch}) {
      for (int64_t visit_latency : {int64_t{0}, kBatch}) {
        for (uint64_t delay : {uint64_t{0}, uint64_t{20'000'000}}) {
          const std::string what =
              std::string(sensor == 0 ? "accelerometer" : "gyroscope") +
              (join ? ", a client joins" : ", a client leaves") +
              (steady_latency != 0 ? ", steady clients batch" : ", steady clients do not batch") +
              (visit_latency != 0 ? ", it batches" : ", it does not batch") +
              (delay != 0 ? ", drains 20 ms late" : ", drains on time");
          SCOPED_TRACE(what);
          Sim& chip = NumberedChip<Sim>(connect);
          chip.SetOscillatorError(oscillator_error);
          const std::string node = dev_path + "/rate" + std::to_string(address);
          AddI2cChip("i2c5", address, &chip);
          char addr[8];
          std::snprintf(addr, sizeof(addr), "0x%02X", address++);
          AddChild(node, "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" + std::string(addr) +
                             "\nfifo_max_odr=2000\n" + props + ImuChildren(node));
          // A pool for each sensor's sample FIFO once it has one (its first batching client).
          std::vector<refcount::reffed_ptr<OrvSampleEventFifoEntryPool>> pools;
          bool pooled[2] = {};
          const auto pool = [&](size_t k) {
            refcount::reffed_ptr<OrvSensor> listed = ListedSensor(types[k]);
            EXPECT_TRUE(RunOnWorker(listed->sampling_worker(), [&] {
              if (!pooled[k] && listed->sample_fifo() != nullptr) {
                refcount::reffed_ptr<OrvSampleEventFifoEntryPool>& p = pools.emplace_back();
                EXPECT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 3, &p), kOrvErrNone);
                EXPECT_EQ(listed->sample_fifo()->SetEntryPool(p.get()), kOrvErrNone);
                pooled[k] = true;
              }
            }));
          };
          SensorStream* steady[2];
          for (size_t k = 0; k < 2; k++) {
            steady[k] = Stream(types[k], slow_ns, steady_latency);
            EXPECT_EQ(steady[k]->started(), kOrvErrNone);
            pool(k);
          }
          SensorStream* visit = nullptr;
          const auto start_visit = [&] {
            visit = Stream(types[sensor], fast_ns, visit_latency);
            EXPECT_EQ(visit->started(), kOrvErrNone);
            pool(sensor);
          };
          if (!join) {
            start_visit();
          }
          auto busy = std::make_shared<BusyContext>();
          SettleEdgesAfter(&chip, ListedSensor(types[0]), delay, busy, true);
          chip.Advance(3'000 * kMs);
          const uint64_t change_ns = OrvGetCurrentTimeNs();
          // The client's request needs the context.
          busy->Release();
          if (join) {
            start_visit();
          } else {
            visit->Stop();
          }
          // What the change left queued on the driver's context (its new configuration) runs before
          // the context is held again: how late a drain runs is the case's, not the machine's.
          Settle(ListedSensor(types[0]));
          if (delay != 0) {
            busy->Hold(ListedSensor(types[0])->sampling_worker());
          }
          chip.Advance(3'000 * kMs);
          const OrvSimStImu::Sensor model = sensor == 0 ? OrvSimStImu::kAcc : OrvSimStImu::kGyr;
          // The last sample's data-ready edge comes a latency after it.
          const uint64_t last = chip.Produced(model) - 1;
          chip.Advance(kMs);
          chip.SetEdgeSettle({});
          chip.SetStepSettle({});
          busy->Release();
          const float scale = sensor == 0 ? kAccelScale : kGyroScale;
          SensorStream* full = join ? visit : steady[sensor];
          EXPECT_EQ(full->Flush(), kOrvErrNone);
          std::vector<NumberedSample> streams[2];
          streams[0] = Numbers(TakeThrough(full, scale, last), scale);
          streams[1] = Numbers((join ? steady[sensor] : visit)->Take(), scale);
          // The stream at the sensor's rate misses none after the change but those the driver
          // discards as the new rate settles (at most kRateChangeDiscards, once); neither stream
          // has one twice or out of order.
          uint64_t missing = 0;
          uint64_t repeated = 0;
          bool discarded = false;
          for (const std::vector<NumberedSample>& got : streams) {
            for (size_t i = 1; i < got.size(); i++) {
              if (got[i].n <= got[i - 1].n || got[i].timestamp_ns <= got[i - 1].timestamp_ns) {
                repeated++;
              } else if (&got == &streams[0] && chip.SampleTimeNs(model, got[i].n) >= change_ns) {
                const uint64_t gap = got[i].n - got[i - 1].n - 1;
                if (gap != 0 && !discarded && gap <= kRateChangeDiscards) {
                  discarded = true;
                } else {
                  missing += gap;
                }
              }
            }
          }
          EXPECT_FALSE(streams[0].empty());
          EXPECT_GE(streams[0].empty() ? 0 : streams[0].back().n, last);
          EXPECT_EQ(missing, 0u);
          EXPECT_EQ(repeated, 0u);
          // With drains on time every sample 2 s after the start lies within `settled_ns` of its
          // true time, but those of the frame that holds the change (the first batch after it, the
          // first 2 s where batching begins): they may lie up to the new period later and 2 % of it
          // earlier; in the first 2 s, as the clients start one
          // after the other, within a slow period and `settled_ns`. A sample drained late (or
          // read a sample late) lies no further off than the drain is late. Each case records
          // its worst before and after the change, from 2 s in.
          const uint64_t settled_from = chip.SampleTimeNs(model, 0) + 2'000'000'000;
          // Where batching begins at the change, its first frames are a stream's first: their period
          // is estimated anew, to 2 %, over its first 2 s.
          const bool batching_begins =
              join ? steady_latency == 0 && visit_latency != 0 : steady_latency != 0 && visit_latency == 0;
          const uint64_t change_frame_end =
              change_ns + (batching_begins ? 2'000'000'000 : static_cast<uint64_t>(kBatch));
          const uint64_t new_period = static_cast<uint64_t>(join ? fast_ns : slow_ns);
          uint64_t worst[2] = {};
          uint64_t off = 0;
          std::string first_off;
          for (const std::vector<NumberedSample>& got : streams) {
            for (const NumberedSample& n : got) {
              const uint64_t truth = chip.SampleTimeNs(model, n.n);
              const uint64_t error = n.timestamp_ns > truth ? n.timestamp_ns - truth : truth - n.timestamp_ns;
              uint64_t early_bound = settled_ns;
              uint64_t late_bound = settled_ns;
              if (delay != 0) {
                early_bound = late_bound = delay;
              } else if (truth < settled_from) {
                early_bound = late_bound = static_cast<uint64_t>(slow_ns) + settled_ns;
              } else if (truth >= change_ns && truth < change_frame_end) {
                late_bound = new_period + settled_ns;
                early_bound = settled_ns + new_period / 50;
              }
              if (n.timestamp_ns > truth + late_bound || n.timestamp_ns + early_bound < truth) {
                if (off++ == 0) {
                  first_off = "sample " + std::to_string(n.n) + " at " + std::to_string(n.timestamp_ns) +
                              ", true time " + std::to_string(truth) + ", change at " + std::to_string(change_ns);
                }
              }
              if (truth >= settled_from) {
                worst[truth >= change_ns ? 1 : 0] = std::max(worst[truth >= change_ns ? 1 : 0], error);
              }
            }
          }
          EXPECT_EQ(off, 0u) << first_off;
          ::testing::Test::RecordProperty(what + ", worst ns before the change", std::to_string(worst[0]));
          ::testing::Test::RecordProperty(what + ", worst ns after the change", std::to_string(worst[1]));
          for (SensorStream* stream : {steady[0], steady[1], visit}) {
            stream->Stop();
          }
          RemoveChild(node.c_str());
        }
      }
    }
  }
  // The raw word a scaled value came from.
  static int64_t Raw(float value, float scale) { return std::lround(value / scale); }

  std::vector<std::unique_ptr<OrvSimStImu>> kept_chips_;
  const char* const stats_table_;
  OrvSimStImu* const chip_under_test_;
  std::vector<refcount::reffed_ptr<OrvSampleEventFifoEntryPool>> pools_;
};

}  // namespace orv::test
