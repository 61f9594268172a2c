// The LSM6DSR's FIFO manager and its time synchronisation against the simulated chip, its
// interrupt line and a stopped clock the chip moves: the watermark and the decision to batch, the
// samples of every watermark interrupt (none lost or repeated), the configuration-change word that
// drops words of a stale rate, a full FIFO, the first configurations before anything batches, and
// how close each batched sample lies to its true time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/motion/lsm6dsr_device.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_lsm6dsr.h"
#include "tests/drivers/motion/lsm6dsr_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Sim = OrvSimLsm6dsr;
using test::kAccelScale;
using test::kGyroScale;
using test::kMs;
using test::kNode;
using test::Lsm6dsrTest;
using Numbered = test::NumberedSample;
using test::Numbers;
using test::TakeThrough;

constexpr int64_t k104Hz = 9615384;

// How far a batched sample may lie from its true time, whatever the oscillator's error, the batch
// and the interrupt's jitter: from the third watermark frame on (2 s in), no further than the
// interrupt's latency and jitter (250 us); before, the first frames are stepped at the nominal
// period, off by up to 1.5 % of a frame (15 ms).
constexpr uint64_t kSettledErrorNs = 250'000;
constexpr uint64_t kStartErrorNs = 15'000'000;
constexpr int64_t k208Hz = 4807692;

class Lsm6dsrFifoTest : public Lsm6dsrTest {
 protected:
  void SetUp() override {
    Lsm6dsrTest::SetUp();
    test::NumberSamples(&chip_);
  }
  // A node with its FIFO enabled on the interrupt line (and `extra` properties).
  void AddFifoNode(const std::string& node, const std::string& extra = "") {
    AddChild(node, Props("fifo_enabled=1\n" + extra, IntrProps(), node));
  }
  // Streams `type` with a pool; the chip's edges are handled before its clock moves on. With the
  // clock stopped, the sample FIFO's batch timer runs on it too: a drain it forces comes when the
  // test's time says, not the host's.
  test::SensorStream* BatchStream(OrvSensorType type, int64_t period_ns, int64_t latency_ns, uint32_t priority = 0) {
    compat::SetTimersOnClock(true);
    test::SensorStream* s = Stream(type, period_ns, latency_ns, priority);
    EXPECT_EQ(s->started(), kOrvErrNone);
    refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(type, priority);
    GivePool(sensor);
    SettleEdgesOn(sensor);
    return s;
  }
  // The FIFO manager's state, read on the device's context.
  struct FifoState {
    bool in_use;
    uint16_t watermark;
    uint32_t interrupts_per_s;
    uint16_t max_sample_count;
    uint8_t ref_sensor;
  };
  static FifoState Fifo(OrvSensorType type = Lsm6dsrAccel::kType, uint32_t priority = 0) {
    FifoState out{};
    OnDevice(test::ListedSensor(type, priority), [&](Lsm6dsrDevice& d) {
      const StImuFifo& f = d.fifo();
      out = {f.in_use_, f.watermark_, f.interrupts_per_s_, f.max_sample_count_, f.ref_sensor_};
    });
    return out;
  }
  // The rate-change table for `sensor` (0 accelerometer, 1 gyroscope) and a client that joins or
  // leaves.
  void ExpectRateChanges(size_t sensor, bool join) {
    StopClock();
    ExpectRateChangesKeepEverySample<Sim>(
        "/dev/lsm6dsr", [this](Sim* chip) { gpio_->ConnectChip(chip, test::kImuLine); },
        IntrProps() +
            "trigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\nfifo_enabled=1\n",
        {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType}, k104Hz, 2403846, kSettledErrorNs, sensor, join);
  }
};

TEST_F(Lsm6dsrFifoTest, TheWatermarkAndTheDecisionToBatch) {
  StopClock();
  struct Case {
    const char* what;
    std::string extra;
    std::vector<std::pair<OrvSensorType, int64_t>> streams;
    int64_t latency_ns;
    bool in_use;
    uint16_t watermark;
    uint32_t interrupts_per_s;
    uint16_t max_sample_count;
    uint8_t ref_sensor;
  } cases[] = {
      // 104 + 104 + 13 timestamps over 1 s: one interrupt a second.
      {"both at 104 Hz", "", {{Lsm6dsrAccel::kType, k104Hz}, {Lsm6dsrGyro::kType, k104Hz}}, 1'000'000'000, true, 221,
       1, 222, kImuAccel},
      {"the gyroscope faster", "", {{Lsm6dsrAccel::kType, k104Hz}, {Lsm6dsrGyro::kType, k208Hz}}, 1'000'000'000, true,
       256, 2, 339, kImuGyro},
      // 416 + 104 Hz.
      {"above fifo_max_odr", "", {{Lsm6dsrAccel::kType, 2403846}, {Lsm6dsrGyro::kType, k104Hz}}, 1'000'000'000,
       false, 0, 0, 0, kImuAccel},
      {"fifo_min_wm 1 at the period", "fifo_min_wm=1\n", {{Lsm6dsrAccel::kType, k104Hz}}, 0, true, 1, 104, 2,
       kImuAccel},
      // 298 s: a sum of 65858 words, which a 16-bit sum would wrap to 322.
      {"a sum over 65535", "fifo_max_wm=400\n", {{Lsm6dsrAccel::kType, k104Hz}, {Lsm6dsrGyro::kType, k104Hz}},
       298'000'000'000, true, 400, 1, 65535, kImuAccel},
      {"fifo_max_wm 0", "fifo_max_wm=0\n", {{Lsm6dsrAccel::kType, k104Hz}}, 1'000'000'000, true, 1, 104, 118,
       kImuAccel},
  };
  uint32_t priority = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    // A node of its own each, told apart by its priority.
    priority++;
    const std::string node = "/dev/lsm6dsr/" + std::to_string(priority);
    AddFifoNode(node, c.extra + "priority=" + std::to_string(priority) + "\n");
    std::vector<test::SensorStream*> streams;
    for (const auto& [type, period] : c.streams) {
      streams.push_back(Stream(type, period, c.latency_ns, priority));
      ASSERT_EQ(streams.back()->started(), kOrvErrNone);
    }
    const FifoState f = Fifo(Lsm6dsrAccel::kType, priority);
    EXPECT_EQ(f.in_use, c.in_use);
    EXPECT_EQ(f.watermark, c.watermark);
    EXPECT_EQ(f.interrupts_per_s, c.interrupts_per_s);
    if (c.in_use) {
      EXPECT_EQ(f.max_sample_count, c.max_sample_count);
      EXPECT_EQ(f.ref_sensor, c.ref_sensor);
      EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl1), c.watermark & 0xFF);
      EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl2), 0x10 | (c.watermark > 255 ? 1 : 0));
      EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x81);
      EXPECT_EQ(chip_.Peek(Sim::kRegCtrl10C), 0x20);
      EXPECT_EQ(chip_.Peek(Sim::kRegInt1Ctrl), 0x38);
    } else {
      EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x00);
    }
    if (c.extra == "fifo_max_wm=0\n") {
      EXPECT_TRUE(log.Contains("Lsm6dsrDevice: fifo_max_wm 0 raised to 1."));
    }
    for (test::SensorStream* s : streams) {
      s->Stop();
    }
    RemoveChild(node.c_str());
    compat::AdvanceClockNs(1'000'000'000);
  }
}

TEST_F(Lsm6dsrFifoTest, EachWatermarkDrainsItsSamplesAndNoneIsLostOrRepeated) {
  StopClock();
  AddFifoNode(kNode);
  // Clients that batch for 10 s: the sample FIFOs' batch timers (on the clock) are due after the run.
  test::SensorStream* accel = BatchStream(Lsm6dsrAccel::kType, k104Hz, 10'000'000'000);
  test::SensorStream* gyro = BatchStream(Lsm6dsrGyro::kType, k104Hz, 10'000'000'000);
  ASSERT_TRUE(Fifo().in_use);
  const uint64_t edges = chip_.EdgesRaised();
  chip_.Advance(5'000 * kMs);
  // 221 words a second against the capped watermark of 256: an interrupt every 1.16 s.
  EXPECT_EQ(chip_.EdgesRaised() - edges, 4u);
  EXPECT_EQ(accel->Flush(), kOrvErrNone);
  EXPECT_EQ(gyro->Flush(), kOrvErrNone);
  for (auto [stream, scale, sensor] : {std::tuple{accel, kAccelScale, Sim::kAcc}, std::tuple{gyro, kGyroScale, Sim::kGyr}}) {
    SCOPED_TRACE(sensor);
    const uint64_t produced = chip_.Produced(sensor);
    const std::vector<Numbered> got = Numbers(TakeThrough(stream, scale, produced - 1), scale);
    // After the samples the sensor drops as it settles (the gyroscope's first 70 ms too), every
    // sample once, in order.
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.front().n, 15u);
    EXPECT_EQ(got.back().n, produced - 1);
    for (size_t i = 1; i < got.size(); i++) {
      ASSERT_EQ(got[i].n, got[i - 1].n + 1) << i;
      EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    }
  }
  EXPECT_EQ(chip_.FifoLost(), 0u);
  EXPECT_EQ(chip_.FifoWords(), 0u);
  // Nor did the sensors' sample FIFOs drop any on their way to the client.
  for (OrvSensorType type : {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType}) {
    refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(type);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u); }));
  }
  // The gate took every word: none out of order or ahead of its drain.
  for (const char* event : {"MonotonicTimeErr", "FutureTimeErr", "IrregularIntervalErr", "SkippedPeriodErr"}) {
    EXPECT_EQ(Event(event), 0) << event;
  }
}

TEST_F(Lsm6dsrFifoTest, ARateChangeDropsTheWordsOfTheOldRateAndNothingElse) {
  StopClock();
  struct Case {
    const char* what;
    bool stale;           // the drain before the change fails: words of the old rate stay
    int64_t flush_every;  // flush requests between the interrupts (0: none)
    uint64_t late_ns;     // how far each drain runs behind its FIFO status read
  } cases[] = {
      {"drained before the change", false, 0, 0},
      {"old words left in the chip", true, 0, 0},
      {"old words left, flushed every 13 ms", true, 13 * kMs, 0},
      {"drained before, flushed every 31 ms", false, 31 * kMs, 0},
      // Eight periods of the new rate: the words a drain takes are those its status counted.
      {"old words left, drains 40 ms late", true, 0, 40 * kMs},
      {"drained before, flushed every 31 ms, drains 40 ms late", false, 31 * kMs, 40 * kMs},
  };
  uint32_t priority = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    priority++;
    const std::string node = "/dev/lsm6dsr/" + std::to_string(priority);
    AddFifoNode(node, "priority=" + std::to_string(priority) + "\n");
    test::SensorStream* accel = BatchStream(Lsm6dsrAccel::kType, k104Hz, 1'000'000'000, priority);
    chip_.Advance(500 * kMs);
    ASSERT_GT(chip_.FifoWords(), 40u);
    if (c.stale) {
      chip_.FailRegister(Sim::kRegFifoStatus1, 1, kOrvErrIo);
    }
    chip_.SetStatusReadDelay(c.late_ns);
    test::SensorStream* faster = Stream(Lsm6dsrAccel::kType, k208Hz, 1'000'000'000, priority);
    ASSERT_EQ(faster->started(), kOrvErrNone);
    // What the change left queued on the driver's context (a drain of what the chip flagged)
    // runs before the clock moves on: how late a drain runs is the case's, not the machine's.
    Settle(test::ListedSensor(Lsm6dsrAccel::kType, priority));
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1Xl) >> 4, 5);
    // The first sample at the new rate (a late drain before the change delays the change).
    const uint64_t changed_at = chip_.RunBase(Sim::kAcc);
    for (int64_t t = 0; t < 3'000 * kMs; t += c.flush_every != 0 ? c.flush_every : 3'000 * kMs) {
      chip_.Advance(static_cast<uint64_t>(c.flush_every != 0 ? c.flush_every : 3'000 * kMs));
      if (c.flush_every != 0) {
        EXPECT_EQ(faster->Flush(), kOrvErrNone);
      }
    }
    // The last drain on time, so that it takes every word made.
    chip_.SetStatusReadDelay(0);
    EXPECT_EQ(faster->Flush(), kOrvErrNone);
    const uint64_t produced = chip_.Produced(Sim::kAcc);
    std::vector<Numbered> got = Numbers(TakeThrough(faster, kAccelScale, produced - 1), kAccelScale);
    // What the client got before the change: the old rate's drained words.
    std::erase_if(got, [&](const Numbered& s) { return s.n < changed_at && !c.stale; });
    ASSERT_FALSE(got.empty());
    // Nothing of the old rate after the change; from the new rate on (after its settling), every
    // sample, in order.
    EXPECT_GE(got.front().n, changed_at);
    EXPECT_LE(got.front().n, changed_at + 3);
    EXPECT_EQ(got.back().n, produced - 1);
    for (size_t i = 1; i < got.size(); i++) {
      ASSERT_EQ(got[i].n, got[i - 1].n + 1) << i;
      ASSERT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    }
    EXPECT_EQ(Event("MonotonicTimeErr"), 0);
    EXPECT_EQ(Event("FutureTimeErr"), 0);
    faster->Stop();
    accel->Stop();
    RemoveChild(node.c_str());
  }
}

TEST_F(Lsm6dsrFifoTest, AFullFifoIsResetAndStartedAgain) {
  StopClock();
  chip_.SetFifoCapacity(100);
  AddFifoNode(kNode);
  test::LogCapture log;
  test::SensorStream* accel = BatchStream(Lsm6dsrAccel::kType, k104Hz, 1'000'000'000);
  // 117 words a second against 100 places: full before the watermark of 117.
  ASSERT_EQ(Fifo().watermark, 117);
  chip_.Advance(3'000 * kMs);
  EXPECT_GE(log.Count("Lsm6dsrDevice: Reset FIFO."), 2);
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x81);
  EXPECT_EQ(accel->Flush(), kOrvErrNone);
  // What was batched reaches the client, up to the last sample.
  const std::vector<Numbered> got =
      Numbers(TakeThrough(accel, kAccelScale, chip_.Produced(Sim::kAcc) - 1), kAccelScale);
  EXPECT_GE(got.size(), 250u);
}

TEST_F(Lsm6dsrFifoTest, ConfigurationsBeforeAnythingBatchesAreHarmless) {
  StopClock();
  AddFifoNode(kNode);
  // The temperature alone batches nothing: the time base has no rate to rebase on.
  test::SensorStream* temp = Stream(Lsm6dsrTemp::kType, 19230769, 1'000'000'000);
  ASSERT_EQ(temp->started(), kOrvErrNone);
  EXPECT_FALSE(Fifo(Lsm6dsrTemp::kType).in_use);
  EXPECT_EQ(temp->Flush(), kOrvErrNone);
  chip_.Advance(100 * kMs);
  test::SensorStream* accel = BatchStream(Lsm6dsrAccel::kType, k104Hz, 1'000'000'000);
  EXPECT_TRUE(Fifo().in_use);
  EXPECT_EQ(accel->Flush(), kOrvErrNone);
  accel->Stop();
  EXPECT_FALSE(Fifo(Lsm6dsrTemp::kType).in_use);
  EXPECT_EQ(temp->Flush(), kOrvErrNone);
}

TEST_F(Lsm6dsrFifoTest, TheDebugModeStreamsTheAccelerometerAndCapturesTheSamplesOfAMotionEvent) {
  StopClock();
  AddFifoNode(kNode, "debug_motion_detect=1\n");
  EXPECT_EQ(test::StatRowCount("lsm6dsr_fifo_raw_samples"), 32);
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsrMD::kType);
  SettleEdgesOn(md);
  test::LogCapture log;
  test::SensorStream* motion = Stream(Lsm6dsrMD::kType, 1'000'000);
  ASSERT_EQ(motion->started(), kOrvErrNone);
  // Motion detect alone: the accelerometer at 52 Hz into the FIFO, continuously, each sample with
  // a timestamp.
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl3), 0x03);
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x46);
  EXPECT_EQ(chip_.Peek(Sim::kRegCtrl10C), 0x20);
  EXPECT_TRUE(log.Contains("Configured IMU in continuous mode."));
  // The last eight accelerometer samples the drain found, in the raw-sample rows.
  ExpectWakeUpCaptured(md, motion, "lsm6dsr_fifo_raw_samples", 18'000'000, 30'000'000);
  motion->Stop();
  // The last FIFO of the debug mode takes the table with it.
  RemoveChild(kNode);
  EXPECT_EQ(test::StatRowCount("lsm6dsr_fifo_raw_samples"), -1);
}

TEST_F(Lsm6dsrFifoTest, EverySampleLiesCloseToItsTrueTime) {
  StopClock();
  struct Case {
    const char* what;
    double oscillator_error;
    int64_t latency_ns;  // both at 104 Hz with their tick words: a watermark of about 221 words a second times it
    uint64_t jitter_ns;
  } cases[] = {
      {"fast oscillator, watermark 42, 20 us jitter", 0.015, 200'000'000, 20'000},
      {"slow oscillator, watermark 176, 200 us jitter", -0.015, 800'000'000, 200'000},
      {"nominal, watermark 110, 100 us jitter", 0.0, 500'000'000, 100'000},
  };
  // Each case's chip, on the bus until the end.
  std::list<Sim> chips;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sim& chip = chips.emplace_back();
    test::NumberSamples(&chip);
    chip.SetOscillatorError(c.oscillator_error);
    chip.SetIntLatency(20'000, c.jitter_ns, 7);
    gpio_->ConnectChip(&chip, test::kImuLine);
    const std::string node = "/dev/lsm6dsr/t" + std::to_string(i);
    const TimedRun run = RunTimed(&chip, 0x10 + static_cast<uint32_t>(i++), node,
                                  IntrProps() + "trigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\n"
                                                "sd_window_ms=5000\nfifo_enabled=1\n",
                                  {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType}, k104Hz, c.latency_ns, c.what);
    for (const test::TimeErrors& e : run.errors) {
      EXPECT_LE(e.worst_settled, kSettledErrorNs);
      EXPECT_LE(e.worst, kStartErrorNs);
    }
    for (test::SensorStream* s : run.streams) {
      s->Stop();
    }
    RemoveChild(node.c_str());
  }
}

// An interrupt task that starts late (the context busy with other work) finds words the chip wrote
// after the edge: its frame ends where the words were counted, not at the edge, so the samples stay
// as close to their true times as with a prompt task.
TEST_F(Lsm6dsrFifoTest, ASampleOfALateInterruptTaskLiesCloseToItsTrueTime) {
  StopClock();
  ExpectLateTasksKeepTime<Sim>(
      "/dev/lsm6dsr", [this](Sim* chip) { gpio_->ConnectChip(chip, test::kImuLine); },
      IntrProps() +
          "trigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\nfifo_enabled=1\n",
      {Lsm6dsrAccel::kType, Lsm6dsrGyro::kType}, k104Hz, kSettledErrorNs, kStartErrorNs);
}

// A rate change of either sensor, with batching before and after it or not and the drains on time
// or late, loses and repeats no sample, and keeps every sample close to its true time: a test per
// sensor and client that joins or leaves, each short enough for the slowest build.
TEST_F(Lsm6dsrFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAnAccelerometerClientJoins) {
  ExpectRateChanges(0, true);
}
TEST_F(Lsm6dsrFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAnAccelerometerClientLeaves) {
  ExpectRateChanges(0, false);
}
TEST_F(Lsm6dsrFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAGyroscopeClientJoins) {
  ExpectRateChanges(1, true);
}
TEST_F(Lsm6dsrFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAGyroscopeClientLeaves) {
  ExpectRateChanges(1, false);
}


// A client without latency ends batching some way into a sample period, 300 ms into a batch: the
// last drain delivers the newest sample, which the data registers still hold with its data-ready
// bit set, and the look for interrupts the reconfiguration may have missed reads them. No stream
// gets a sample twice, and one at the batch's rate misses none.
TEST_F(Lsm6dsrFifoTest, ASwitchFromBatchingToDataReadyDeliversTheLastDrainedSampleOnce) {
  StopClock();
  uint32_t priority = 0;
  for (int64_t joiner_ns : {k104Hz, k208Hz}) {
    for (int64_t into_period : {int64_t{0}, 1 * kMs, 5 * kMs, 9 * kMs}) {
      const std::string what = "a client at " + std::to_string(joiner_ns) + " ns, " +
                               std::to_string(into_period / kMs) + " ms into a period";
      SCOPED_TRACE(what);
      priority++;
      const std::string node = "/dev/lsm6dsr/" + std::to_string(priority);
      AddFifoNode(node, "priority=" + std::to_string(priority) + "\n");
      test::SensorStream* batch = BatchStream(Lsm6dsrAccel::kType, k104Hz, 1'000'000'000, priority);
      chip_.Advance(300 * kMs + static_cast<uint64_t>(into_period));
      test::SensorStream* ready = Stream(Lsm6dsrAccel::kType, joiner_ns, 0, priority);
      ASSERT_EQ(ready->started(), kOrvErrNone);
      // What the change left queued on the driver's context runs before the clock moves on.
      Settle(test::ListedSensor(Lsm6dsrAccel::kType, priority));
      // The data-ready edges handled one by one.
      for (int i = 0; i < 100; i++) {
        chip_.Advance(kMs);
      }
      const uint64_t produced = chip_.Produced(Sim::kAcc);
      EXPECT_EQ(batch->Flush(), kOrvErrNone);
      const std::vector<Numbered> streams[2] = {
          Numbers(TakeThrough(batch, kAccelScale, produced - 1), kAccelScale),
          Numbers(ready->Take(), kAccelScale)};
      for (const std::vector<Numbered>& got : streams) {
        ASSERT_FALSE(got.empty());
        for (size_t i = 1; i < got.size(); i++) {
          EXPECT_GT(got[i].n, got[i - 1].n) << i;
          EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
          if (&got == &streams[0] && joiner_ns == k104Hz) {
            EXPECT_EQ(got[i].n, got[i - 1].n + 1) << i;
          }
        }
      }
      ready->Stop();
      batch->Stop();
      RemoveChild(node.c_str());
    }
  }
}

}  // namespace
}  // namespace orv
