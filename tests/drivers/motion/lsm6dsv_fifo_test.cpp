// The LSM6DSV's FIFO manager and its time synchronisation against the simulated chip, its
// interrupt line and a stopped clock the chip moves: this chip's FIFO registers and status, the
// samples of every watermark interrupt (none lost or repeated), a rate change's configuration
// word, the words beyond the count's cap left for the next drain, how close each batched sample
// lies to its true time, the debug mode's raw samples, the embedded events on the line, and a node
// removed while it batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <tuple>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/motion/lsm6dsv_device.h"
#include "sim/orv_sim_lsm6dsv.h"
#include "sim/orv_sim_pacer.h"
#include "tests/drivers/motion/lsm6dsv_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using lsm6dsv::Lsm6dsvAccel;
using lsm6dsv::Lsm6dsvDevice;
using lsm6dsv::Lsm6dsvFF;
using lsm6dsv::Lsm6dsvGyro;
using lsm6dsv::Lsm6dsvMD;
using lsm6dsv::Lsm6dsvSD;
using Sim = OrvSimLsm6dsv;
using test::kAccelScale;
using test::kGyroScale;
using test::kMs;
using Numbered = test::NumberedSample;
using test::Numbers;
using test::TakeThrough;

constexpr int64_t k120Hz = 8333333;

// How far a batched sample may lie from its true time, whatever the oscillator's error, the batch
// and the interrupt's jitter: from the third watermark frame on (2 s in), no further than the
// interrupt's latency and jitter (250 us); before, the first frames are stepped at the nominal
// period, off by up to 1.5 % of a frame (15 ms). The counter ticks 21.75 us stretched by the same
// error, within the fit's accepted slopes.
constexpr uint64_t kSettledErrorNs = 250'000;
constexpr uint64_t kStartErrorNs = 15'000'000;

class Lsm6dsvFifoTest : public test::Lsm6dsvTest {
 protected:
  void SetUp() override {
    Lsm6dsvTest::SetUp();
    test::NumberSamples(&chip_);
  }
  // A node with its FIFO enabled on the interrupt line (and `extra` properties).
  void AddFifoNode(const std::string& extra = "", const std::string& node = kNode) {
    AddChild(node, Props("fifo_enabled=1\n" + extra, IntrProps(), node));
  }
  // A node of its own for a case of a table, told apart by its priority; its path.
  std::string AddCaseNode(uint32_t priority) {
    const std::string node = "/dev/lsm6dsv/" + std::to_string(priority);
    AddFifoNode("priority=" + std::to_string(priority) + "\n", node);
    return node;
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
  const StImuFifo& Fifo(Lsm6dsvDevice& d) { return d.fifo(); }
  // The words the FIFO port gave in reads between the log's entries `from` and `to`.
  size_t WordsRead(size_t from, size_t to) {
    const std::vector<OrvSimRegChip::LogEntry> log = chip_.Log();
    size_t bytes = 0;
    for (size_t i = from; i < std::min(to, log.size()); i++) {
      if (log[i].tx == std::vector<uint8_t>{Sim::kRegFifoData}) {
        bytes += log[i].rx.size();
      }
    }
    return bytes / Sim::kWordSize;
  }
  // No sample stamped ahead of its drain. A frame's last reference sample lies on its interrupt,
  // which may move it by up to a period: the interval counters ("IrregularIntervalErr",
  // "SkippedPeriodErr") count that, and the sample passes.
  void ExpectNoTimeErrors() { EXPECT_EQ(EventSum("FutureTimeErr"), 0); }
  // The rate-change table for `sensor` (0 accelerometer, 1 gyroscope) and a client that joins or
  // leaves.
  void ExpectRateChanges(size_t sensor, bool join) {
    StopClock();
    ExpectRateChangesKeepEverySample<Sim>(
        "/dev/lsm6dsv", [this](Sim* chip) { ConnectLine(chip, kLine + 1); },
        "intr_id=" + std::to_string(kLine + 1) +
            "\ntrigger_type=2\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\nfifo_enabled=1\n",
        {Lsm6dsvAccel::kType, Lsm6dsvGyro::kType}, k120Hz, 2083333, kSettledErrorNs, sensor, join);
  }
};

// The watermark goes to FIFO_CTRL1 and the counter registers, whose 0x20 marks a running
// gyroscope; the device runs the timestamp counter.
TEST_F(Lsm6dsvFifoTest, TheFifoIsProgrammedOnThisChipsRegisters) {
  StopClock();
  struct Case {
    const char* what;
    bool gyro;
    // 120 Hz each and a timestamp word every 8 slots of the faster, over 1 s.
    uint16_t watermark;
    uint8_t fifo_ctrl3, counter_bdr1;
  } cases[] = {
      {"the accelerometer alone", false, 135, 0x06, 0x00},
      {"both, capped at 255", true, 255, 0x66, 0x20},
  };
  uint32_t priority = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string node = AddCaseNode(++priority);
    test::SensorStream* accel = Stream(Lsm6dsvAccel::kType, k120Hz, 1'000'000'000, priority);
    ASSERT_EQ(accel->started(), kOrvErrNone);
    test::SensorStream* gyro = nullptr;
    if (c.gyro) {
      gyro = Stream(Lsm6dsvGyro::kType, k120Hz, 1'000'000'000, priority);
      ASSERT_EQ(gyro->started(), kOrvErrNone);
    }
    OnDevice(test::ListedSensor(Lsm6dsvAccel::kType, priority), [&](Lsm6dsvDevice& d) {
      EXPECT_TRUE(Fifo(d).in_use_);
      EXPECT_EQ(Fifo(d).watermark_, c.watermark);
    });
    EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl1), c.watermark & 0xFF);
    EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl2), 0x10);
    EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl3), c.fifo_ctrl3);
    EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x81);
    EXPECT_EQ(chip_.Peek(Sim::kRegCounterBdr1), c.counter_bdr1);
    EXPECT_EQ(chip_.Peek(Sim::kRegCounterBdr2), c.watermark & 0xFF);
    EXPECT_EQ(chip_.Peek(Sim::kRegFunctionsEnable) & 0x40, 0x40);
    EXPECT_EQ(chip_.Peek(Sim::kRegInt1Ctrl) & 0x08, 0x08);
    if (gyro != nullptr) {
      gyro->Stop();
    }
    accel->Stop();
    // The last stop takes the FIFO out of batching and the counter off.
    EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4), 0x00);
    RemoveChild(node.c_str());
    compat::AdvanceClockNs(2'000'000'000);
  }
}

// The status the device reads with its interrupt flags: a 9-bit count capped at 255, the overrun
// and full flags kept, the watermark flag not; fewer than two bytes change nothing.
TEST_F(Lsm6dsvFifoTest, TheStatusCountIsCappedAt255AndItsFlagsKept) {
  AddFifoNode();
  refcount::reffed_ptr<OrvSensor> accel = test::ListedSensor(Lsm6dsvAccel::kType);
  struct Case {
    const char* what;
    std::vector<uint8_t> status;
    uint16_t count;
    bool overflow, full;
  } cases[] = {
      {"sixteen words", {0x10, 0x00, 0, 0}, 16, false, false},
      {"255 words", {0xFF, 0x00, 0, 0}, 255, false, false},
      {"the ninth bit", {0x2C, 0x01, 0, 0}, 255, false, false},
      {"watermark, overrun and full", {0x05, 0xE0, 0, 0}, 5, true, true},
      {"the watermark alone", {0x07, 0x80, 0, 0}, 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnDevice(accel, [&](Lsm6dsvDevice& d) {
      StImuFifo& fifo = d.fifo();
      fifo.SetFifoStatus(c.status.data(), c.status.size());
      EXPECT_EQ(fifo.sample_count_, c.count);
      EXPECT_EQ(fifo.overflow_, c.overflow);
      EXPECT_EQ(fifo.full_, c.full);
      EXPECT_FALSE(fifo.watermark_flag_);
      EXPECT_TRUE(fifo.status_read_);
    });
  }
  test::LogCapture log;
  OnDevice(accel, [&](Lsm6dsvDevice& d) {
    StImuFifo& fifo = d.fifo();
    const uint8_t one[1] = {0x30};
    fifo.SetFifoStatus(one, 1);
    EXPECT_EQ(fifo.sample_count_, 7);
  });
  EXPECT_TRUE(log.Contains("Lsm6dsvDevice: FIFO status registers incomplete, exit."));
}

TEST_F(Lsm6dsvFifoTest, EachWatermarkDrainsItsSamplesAndNoneIsLostOrRepeated) {
  StopClock();
  AddFifoNode();
  // Clients that batch for 10 s: the sample FIFOs' batch timers (on the clock) are due after the run.
  test::SensorStream* accel = BatchStream(Lsm6dsvAccel::kType, k120Hz, 10'000'000'000);
  test::SensorStream* gyro = BatchStream(Lsm6dsvGyro::kType, k120Hz, 10'000'000'000);
  const uint64_t edges = chip_.EdgesRaised();
  chip_.ClearLog();
  chip_.Advance(5'000 * kMs);
  // 255 words a second against the capped watermark of 255: one interrupt a second.
  EXPECT_GE(chip_.EdgesRaised() - edges, 4u);
  EXPECT_LE(chip_.EdgesRaised() - edges, 6u);
  // Each drain took its status with the interrupt flags (four bytes from 0x1B), never on its own.
  size_t flag_reads = 0;
  for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
    if (e.tx == std::vector<uint8_t>{Sim::kRegFifoStatus1}) {
      EXPECT_EQ(e.rx.size(), 4u);
      flag_reads++;
    }
  }
  EXPECT_GE(flag_reads, chip_.EdgesRaised() - edges);
  EXPECT_EQ(accel->Flush(), kOrvErrNone);
  EXPECT_EQ(gyro->Flush(), kOrvErrNone);
  for (auto [stream, scale, sensor] :
       {std::tuple{accel, kAccelScale, Sim::kAcc}, std::tuple{gyro, kGyroScale, Sim::kGyr}}) {
    SCOPED_TRACE(sensor);
    const uint64_t produced = chip_.Produced(sensor);
    const std::vector<Numbered> got = Numbers(TakeThrough(stream, scale, produced - 1), scale);
    // After the samples the sensor drops as it settles (the gyroscope's first 70 ms too), every
    // sample once, in order.
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.front().n, 12u);
    EXPECT_EQ(test::ExpectEveryOnceInOrder(got, produced - 1), 0u);
  }
  EXPECT_EQ(chip_.FifoLost(), 0u);
  EXPECT_EQ(chip_.FifoWords(), 0u);
  // Nor did the sensors' sample FIFOs drop any on their way to the client.
  for (OrvSensorType type : {Lsm6dsvAccel::kType, Lsm6dsvGyro::kType}) {
    EXPECT_EQ(Dropped(test::ListedSensor(type)), 0u) << type;
  }
  ExpectNoTimeErrors();
  EXPECT_EQ(Event("MonotonicTimeErr"), 0);
}

// A rate change while batching: the configuration-change word carries the new codes in its low
// (accelerometer) and high (gyroscope) nibbles; the words of the old rate still in the chip are
// dropped, and from the new rate on every sample comes once, in order.
TEST_F(Lsm6dsvFifoTest, ARateChangeDropsTheWordsOfTheOldRateAndNothingElse) {
  StopClock();
  struct Case {
    const char* what;
    bool stale;        // the drain before the change fails: words of the old rate stay
    uint64_t late_ns;  // how far each drain runs behind its FIFO status read
  } cases[] = {{"drained before the change", false, 0},
               {"old words left in the chip", true, 0},
               {"old words left, drains 40 ms late", true, 40 * kMs}};
  uint32_t priority = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string node = AddCaseNode(++priority);
    test::SensorStream* accel = BatchStream(Lsm6dsvAccel::kType, k120Hz, 1'000'000'000, priority);
    chip_.Advance(500 * kMs);
    ASSERT_GT(chip_.FifoWords(), 40u);
    if (c.stale) {
      chip_.FailRegister(Sim::kRegFifoStatus1, 1, kOrvErrIo);
    }
    chip_.SetStatusReadDelay(c.late_ns);
    test::SensorStream* faster = Stream(Lsm6dsvAccel::kType, 4166666, 1'000'000'000, priority);
    ASSERT_EQ(faster->started(), kOrvErrNone);
    // What the change left queued on the driver's context runs before the clock moves on: how late
    // a drain runs is the case's, not the machine's.
    Settle(test::ListedSensor(Lsm6dsvAccel::kType, priority));
    EXPECT_EQ(chip_.Peek(Sim::kRegCtrl1) & 0x0F, 7);
    // The first sample at the new rate.
    const uint64_t changed_at = chip_.RunBase(Sim::kAcc);
    chip_.Advance(3'000 * kMs);
    // The last drain on time, so that it takes every word made.
    chip_.SetStatusReadDelay(0);
    EXPECT_EQ(faster->Flush(), kOrvErrNone);
    const uint64_t produced = chip_.Produced(Sim::kAcc);
    std::vector<Numbered> got = Numbers(TakeThrough(faster, kAccelScale, produced - 1), kAccelScale);
    // What the client got before the change: the old rate's drained words.
    std::erase_if(got, [&](const Numbered& s) { return s.n < changed_at && !c.stale; });
    ASSERT_FALSE(got.empty());
    // The running accelerometer's new rate discards its first four samples.
    EXPECT_EQ(got.front().n, changed_at + 4);
    EXPECT_EQ(test::ExpectEveryOnceInOrder(got, produced - 1), 0u);
    faster->Stop();
    accel->Stop();
    RemoveChild(node.c_str());
  }
}

// An interrupt handled late finds more words than the count holds: the drain reads 255 and leaves
// the rest in the chip for the next; the chip loses none and no sample comes twice.
TEST_F(Lsm6dsvFifoTest, WordsBeyondTheCountsCapStayForTheNextDrain) {
  StopClock();
  // The sample FIFOs' batch timers run on the clock (BatchStream), due 10 s in: only the interrupts
  // drain here (a batch timer on real time drained at whatever point of the run a loaded host
  // reached it).
  chip_.SetIntLatency(400 * kMs, 0);
  AddFifoNode();
  test::SensorStream* accel = BatchStream(Lsm6dsvAccel::kType, k120Hz, 10'000'000'000);
  test::SensorStream* gyro = BatchStream(Lsm6dsvGyro::kType, k120Hz, 10'000'000'000);
  chip_.ClearLog();
  const uint64_t edges = chip_.EdgesRaised();
  // To the first interrupt: the watermark's 255 words and 400 ms more.
  while (chip_.EdgesRaised() == edges) {
    chip_.Advance(10 * kMs);
  }
  EXPECT_EQ(WordsRead(0, chip_.Log().size()), 255u);
  const size_t left = chip_.FifoWords();
  EXPECT_GE(left, 90u);
  // The next interrupt's drain takes them first.
  chip_.ClearLog();
  const uint64_t produced = chip_.Produced(Sim::kAcc);
  while (chip_.EdgesRaised() == edges + 1) {
    chip_.Advance(10 * kMs);
  }
  EXPECT_EQ(WordsRead(0, chip_.Log().size()), 255u);
  EXPECT_EQ(chip_.FifoLost(), 0u);
  EXPECT_EQ(gyro->Flush(), kOrvErrNone);
  EXPECT_TRUE(test::WaitUntil([&] {
    EXPECT_EQ(accel->Flush(), kOrvErrNone);
    return chip_.FifoWords() == 0;
  }));
  // The accelerometer's samples through the first drains, each once.
  const std::vector<Numbered> got = Numbers(TakeThrough(accel, kAccelScale, produced - 1), kAccelScale);
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_GT(got[i].n, got[i - 1].n) << i;
  }
}

TEST_F(Lsm6dsvFifoTest, EverySampleLiesCloseToItsTrueTime) {
  StopClock();
  struct Case {
    const char* what;
    double oscillator_error;
    int64_t latency_ns;  // both at 120 Hz with their tick words: a watermark of 255 words a second times it
    uint64_t jitter_ns;
  } cases[] = {
      {"fast oscillator, watermark 51, 20 us jitter", 0.015, 200'000'000, 20'000},
      {"slow oscillator, watermark 204, 200 us jitter", -0.015, 800'000'000, 200'000},
      {"nominal, watermark 127, 100 us jitter", 0.0, 500'000'000, 100'000},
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
    ConnectLine(&chip, kLine + 1);
    const std::string node = "/dev/lsm6dsv/t" + std::to_string(i);
    const int64_t monotonic_before = EventSum("MonotonicTimeErr");
    const TimedRun run = RunTimed(&chip, 0x10 + static_cast<uint32_t>(i++), node,
                                  "intr_id=" + std::to_string(kLine + 1) +
                                      "\ntrigger_type=2\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\nfifo_enabled=1\n",
                                  {Lsm6dsvAccel::kType, Lsm6dsvGyro::kType}, k120Hz, c.latency_ns, c.what);
    uint64_t refused = 0;
    for (size_t k = 0; k < 2; k++) {
      const test::TimeErrors& e = run.errors[k];
      refused += test::ExpectEveryOnceInOrder(e.got, chip.Produced(k == 0 ? Sim::kAcc : Sim::kGyr) - 1);
      EXPECT_LE(e.worst_settled, kSettledErrorNs);
      EXPECT_LE(e.worst, kStartErrorNs);
    }
    ExpectNoTimeErrors();
    // None lost, and none refused as stamped out of order.
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(EventSum("MonotonicTimeErr"), monotonic_before);
    for (test::SensorStream* s : run.streams) {
      s->Stop();
    }
    RemoveChild(node.c_str());
  }
}

TEST_F(Lsm6dsvFifoTest, TheDebugModeStreamsTheAccelerometerAndCapturesTheSamplesOfAMotionEvent) {
  StopClock();
  AddFifoNode("debug_motion_detect=1\n");
  EXPECT_EQ(test::StatRowCount("lsm6dsv_fifo_raw_samples"), 32);
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsvMD::kType);
  SettleEdgesOn(md);
  test::LogCapture log;
  test::SensorStream* motion = Stream(Lsm6dsvMD::kType, 1'000'000);
  ASSERT_EQ(motion->started(), kOrvErrNone);
  // Motion detect alone: the accelerometer at 60 Hz into the FIFO, continuously.
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl3), 0x05);
  EXPECT_EQ(chip_.Peek(Sim::kRegFifoCtrl4) & 0x07, 0x06);
  EXPECT_TRUE(log.Contains("Lsm6dsvDevice: Configured IMU in continuous mode."));
  // The last eight accelerometer samples the drain found, in the raw-sample rows.
  ExpectWakeUpCaptured(md, motion, "lsm6dsv_fifo_raw_samples", 15'000'000, 26'000'000);
  motion->Stop();
  RemoveChild(kNode);
  EXPECT_EQ(test::StatRowCount("lsm6dsv_fifo_raw_samples"), -1);
}

// Wake-up, sleep and free fall come by interrupt from WAKE_UP_SRC 0x45, each at its edge.
TEST_F(Lsm6dsvFifoTest, EmbeddedEventsComeByInterrupt) {
  StopClock();
  AddChild(kNode, Props("", IntrProps()));
  refcount::reffed_ptr<OrvSensor> md = test::ListedSensor(Lsm6dsvMD::kType);
  SettleEdgesOn(md);
  const auto [motion, stationary, fall] = StartEventStreams(Lsm6dsvMD::kType, Lsm6dsvSD::kType, Lsm6dsvFF::kType);
  EXPECT_EQ(chip_.Peek(Sim::kRegMd1Cfg), 0xB0);
  EXPECT_EQ(chip_.Peek(Sim::kRegFunctionsEnable) & 0x80, 0x80);
  EXPECT_EQ(chip_.Peek(Sim::kRegTapCfg0) & 0x21, 0x21);
  // Past the time motion detect settles.
  chip_.Advance(1'000 * kMs);
  test::ExpectEachEventOnce(&chip_, motion, stationary, fall);
  EXPECT_EQ(Event("MdEvent"), 1);
  EXPECT_EQ(Event("SdEvent"), 1);
}

// A node removed while its accelerometer batches and its gyroscope streams by interrupt on a
// running clock: its sensors leave the list, its line is detached and its bus handle closed.
TEST_F(Lsm6dsvFifoTest, ANodeRemovedWhileBatchingLeavesNoLineOrHandle) {
  AddFifoNode();
  OrvSimPacer ticker(1'000'000, [&] { chip_.Tick(); });
  test::SensorStream* accel = Stream(Lsm6dsvAccel::kType, k120Hz, 50'000'000);
  test::SensorStream* gyro = Stream(Lsm6dsvGyro::kType, k120Hz, 50'000'000);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  ASSERT_EQ(gyro->started(), kOrvErrNone);
  OnDevice(test::ListedSensor(Lsm6dsvAccel::kType), [&](Lsm6dsvDevice& d) { EXPECT_TRUE(Fifo(d).in_use_); });
  ASSERT_TRUE(accel->WaitFor(3));
  ASSERT_TRUE(gyro->WaitFor(3));
  RemoveChild(kNode);
  ticker.Stop();
  for (OrvSensorType type : {Lsm6dsvAccel::kType, Lsm6dsvGyro::kType}) {
    EXPECT_TRUE(test::WaitUntil([type] { return !test::ListedSensor(type); })) << type;
  }
  EXPECT_TRUE(test::WaitUntil([&] { return i2c_.OpenClients() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return AttachedLines(kLine) == 0; }));
}

// An interrupt task that starts late (the context busy with other work) finds words the chip wrote
// after the edge: its frame ends where the words were counted, not at the edge, so the samples stay
// as close to their true times as with a prompt task.
TEST_F(Lsm6dsvFifoTest, ASampleOfALateInterruptTaskLiesCloseToItsTrueTime) {
  StopClock();
  ExpectLateTasksKeepTime<Sim>(
      "/dev/lsm6dsv", [this](Sim* chip) { ConnectLine(chip, kLine + 1); },
      "intr_id=" + std::to_string(kLine + 1) +
          "\ntrigger_type=2\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\nfifo_enabled=1\n",
      {Lsm6dsvAccel::kType, Lsm6dsvGyro::kType}, k120Hz, kSettledErrorNs, kStartErrorNs);
}

// A rate change of either sensor, with batching before and after it or not and the drains on time
// or late, loses and repeats no sample, and keeps every sample close to its true time: a test per
// sensor and client that joins or leaves, each short enough for the slowest build.
TEST_F(Lsm6dsvFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAnAccelerometerClientJoins) {
  ExpectRateChanges(0, true);
}
TEST_F(Lsm6dsvFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAnAccelerometerClientLeaves) {
  ExpectRateChanges(0, false);
}
TEST_F(Lsm6dsvFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAGyroscopeClientJoins) {
  ExpectRateChanges(1, true);
}
TEST_F(Lsm6dsvFifoTest, ARateChangeKeepsEverySampleOnItsTimeWhenAGyroscopeClientLeaves) {
  ExpectRateChanges(1, false);
}

}  // namespace
}  // namespace orv
