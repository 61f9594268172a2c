// The ICM45631 driver's FIFO and interrupt path against the simulated chip on a delivered line,
// mostly on the stopped test clock, where the chip makes exactly the packets the test moves the
// clock over: the drains' timestamps and clock estimate, the read lengths, the faults and their
// recovery, the watermark after a client's flush, no sample lost over many drains, and the
// interrupt task's data-ready, wake-on-motion and stationary paths. And the device removed while
// everything runs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "registry/orv_registry_mgr.h"
#include "sim/orv_sim_pacer.h"
#include "tests/drivers/motion/icm45631_fixture.h"

namespace orv::test {
namespace {


class Icm45631FifoTest : public test::Icm45631Test {
 protected:
  // Probes the chip (`i3c`: the I3C one with read length `mrl`) on its line, stops the clock and
  // streams the accelerometer at `period_ns` into a client that batches for 2 s (so that only the
  // test's flushes deliver: its sample FIFO's batch timer runs on the clock, which the tests move
  // less), the device's own latency `latency_ns` choosing the watermark.
  Dev* StartAccel(uint64_t period_ns, uint64_t latency_ns, bool i3c = false, uint32_t mrl = 64) {
    chip_under_test_ = i3c ? &i3c_chip_ : &chip_;
    d_ = i3c ? ProbeI3c(mrl) : Probe();
    EXPECT_NE(d_, nullptr);
    StopClock();
    compat::SetTimersOnClock(true);
    accel_ = Stream(icm45631::Icm45631Accel::kType, static_cast<int64_t>(period_ns), 2'000 * kMs);
    EXPECT_EQ(accel_->started(), kOrvErrNone);
    GivePool(icm45631::Icm45631Accel::kType);
    OnContext(d_, [&] { EXPECT_EQ(d_->ConfigSampling(icm45631::kAccel, period_ns, latency_ns), kOrvErrNone); });
    return d_;
  }
  Sim& chip() { return *chip_under_test_; }
  // The chip makes `n` packets; what the interrupt task does with them has run.
  void Packets(size_t n) {
    chip().Advance(n * chip().host_period_ns());
    Settle(d_);
  }
  uint16_t Programmed() { return Read<uint16_t>(d_, [&] { return d_->programmed_watermark(); }); }
  uint64_t LastAccelNs() { return Read<uint64_t>(d_, [&] { return d_->record(icm45631::kAccel).last_sample_ns; }); }
  // Everything the accelerometer's client got, after a flush.
  std::vector<test::StreamSample> FlushAccel(size_t at_least) {
    EXPECT_EQ(accel_->Flush(), kOrvErrNone);
    EXPECT_TRUE(accel_->WaitFor(at_least));
    return accel_->Take();
  }

  Sim* chip_under_test_ = &chip_;
  Dev* d_ = nullptr;
  test::SensorStream* accel_ = nullptr;
};

TEST_F(Icm45631FifoTest, SteadyDrainsSpaceThePacketsEvenlyUpToTheInterrupt) {
  std::atomic<uint64_t> n{0};
  chip_.SetSource([&](uint64_t i) {
    n = i;
    Sim::Reading r;
    r.accel = {16384, -262144, static_cast<int32_t>(i)};
    return r;
  });
  StartAccel(10 * kMs, 100 * kMs);
  EXPECT_EQ(Read<uint16_t>(d_, [&] { return d_->watermark(); }), 10);
  // The first packet anchors the drains' time base at once, then the real watermark counts.
  EXPECT_EQ(Programmed(), 1);
  Packets(1);
  EXPECT_EQ(Programmed(), 10);
  const uint64_t t0 = LastAccelNs();
  Packets(10);
  const uint64_t t1 = OrvGetCurrentTimeNs();
  EXPECT_EQ(LastAccelNs(), t1);
  std::vector<test::StreamSample> got = FlushAccel(11);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].timestamp_ns, t0);
  for (size_t k = 1; k <= 10; k++) {
    EXPECT_EQ(got[k].timestamp_ns, t0 + k * ((t1 - t0) / 10)) << k;
  }
  // The tenth packet is the interrupt's.
  EXPECT_EQ(got[10].timestamp_ns, t1);
  // 20-bit readings at the driver's scale.
  EXPECT_FLOAT_EQ(got[1].value, 9.80665f);
  EXPECT_FLOAT_EQ(got[1].y, -156.9064f);
  // The chip's stamps wrap once in those 100 ms and the drain counts a turn as 65535 us: 1 us
  // short of the host's time.
  EXPECT_NEAR(Read<float>(d_, [&] { return d_->accel_time_scale(); }), 1.0f, 1e-5);
  EXPECT_EQ(Count(d_, Dev::kIrregularIntervalErr) + Count(d_, Dev::kMonotonicTimeErr), 0u);
}

TEST_F(Icm45631FifoTest, TheChipClocksRateMovesTheTimeScaleWithinTwoPercent) {
  struct Case {
    double ratio;  // host time over chip time
    float scale;
  } cases[] = {{1.01, 1.003f}, {0.99, 0.997f}, {1.03, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    compat::SetClockNs(-1);
    chip_.SetClockError(1.0 / c.ratio - 1.0);
    StartAccel(10 * kMs, 100 * kMs);
    Packets(1);
    Packets(10);
    EXPECT_NEAR(Read<float>(d_, [&] { return d_->accel_time_scale(); }), c.scale, 1e-4);
    accel_->Stop();
    RemoveChild(kPath);
  }
}

TEST_F(Icm45631FifoTest, ChipIntervalsAcrossTheStampsWrap) {
  const uint16_t stamps[] = {64000, 65000, 500};
  chip_.SetSource([&](uint64_t i) {
    Sim::Reading r;
    r.accel = {1, 2, 3};
    r.stamp = stamps[std::min<uint64_t>(i, 2)];
    return r;
  });
  StartAccel(10 * kMs, 2'000 * kMs);
  Packets(1);
  Packets(2);
  // A client's flush spaces the two by the chip's stamps: 1000 us, then 65535 - 65000 + 500.
  std::vector<test::StreamSample> got = FlushAccel(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].timestamp_ns - got[0].timestamp_ns, 1'000'000u);
  EXPECT_EQ(got[2].timestamp_ns - got[1].timestamp_ns, 1'035'000u);
}

TEST_F(Icm45631FifoTest, ReadsTakeWholePacketsOfTheReadLength) {
  struct Case {
    bool i3c;
    uint32_t mrl;
    uint64_t latency_ms;
    size_t packets;
    std::vector<size_t> reads;
  } cases[] = {
      {true, 256, 300, 30, {240, 240, 120}},
      // A plain I2C handle's read length (8 bytes) holds no packet: one per read.
      {false, 0, 30, 3, {20, 20, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mrl);
    compat::SetClockNs(-1);
    StartAccel(10 * kMs, c.latency_ms * kMs, c.i3c, c.mrl);
    Packets(1);
    chip().ClearLog();
    Packets(c.packets);
    std::vector<size_t> reads;
    for (const OrvSimRegChip::LogEntry& e : Reads(chip().Log(), Sim::kRegFifoData)) {
      reads.push_back(e.rx.size());
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(Count(d_, Dev::kAccelSample), 1 + c.packets);
    accel_->Stop();
    RemoveChild(kPath);
  }
}

TEST_F(Icm45631FifoTest, FailedDrainsAreCountedAndTheFifoRecovers) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    Dev::Icm45631EventId counted;
  } cases[] = {
      {"count 105", [&] { chip_.SetFifoCountFault(105, 1); }, Dev::kFifoCountReadErr},
      {"header 0x7F", [&] { chip_.CorruptNextFifoRead(); }, Dev::kFifoFlushErr},
      {"full", [&] { chip_.SetFifoCapacity(5); }, Dev::kFifoFull},
  };
  StartAccel(10 * kMs, 100 * kMs);
  Packets(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const uint32_t before = Count(d_, c.counted);
    Packets(10);
    EXPECT_EQ(Count(d_, c.counted), before + 1);
    // Flushed, and anchored again at the next packet with the watermark 1.
    EXPECT_EQ(chip_.FifoPackets(), 0u);
    EXPECT_EQ(Programmed(), 1);
    EXPECT_EQ(Read<uint64_t>(d_, [&] { return d_->fifo_time_base_ns(); }), 0u);
    chip_.SetFifoCapacity(Sim::kDefaultCapacity);
    Packets(1);
    EXPECT_EQ(Programmed(), 10);
    const uint32_t delivered = Count(d_, Dev::kAccelSample);
    Packets(10);
    EXPECT_EQ(Count(d_, Dev::kAccelSample), delivered + 10);
  }
  // The refused count leaves the FIFO as it was until the recovery flushed it.
  EXPECT_EQ(Count(d_, Dev::kMonotonicTimeErr) + Count(d_, Dev::kSampleSendErr), 0u);
}

TEST_F(Icm45631FifoTest, AClientsFlushLeavesAPendingWatermarkToComeWhenItWould) {
  StartAccel(10 * kMs, 100 * kMs);
  // Anchored: the watermark is 10 and the sample period 10 ms.
  Packets(1);
  const auto flush_after = [&](size_t packets) {
    OnContext(d_, [&] {
      chip_.Advance(packets * chip_.host_period_ns());
      EXPECT_EQ(d_->FlushFifo(OrvGetCurrentTimeNs(), Dev::kFlushClient), kOrvErrNone);
    });
    Settle(d_);
    return Programmed();
  };
  // 3 of 10: the 7 to come are more than one 10 ms sample.
  EXPECT_EQ(flush_after(3), 7);
  Packets(7);
  EXPECT_EQ(Programmed(), 10);
  // 9 of 10: the 1 to come is not more than one sample; 12: past the watermark.
  EXPECT_EQ(flush_after(9), 10);
  EXPECT_EQ(flush_after(12), 10);
}

TEST_F(Icm45631FifoTest, NoSampleIsLostRepeatedOrOutOfOrderOverManyDrains) {
  for (bool i3c : {false, true}) {
    SCOPED_TRACE(i3c ? "I3C" : "I2C");
    compat::SetClockNs(-1);
    Sim& sim = i3c ? i3c_chip_ : chip_;
    sim.SetSource([](uint64_t i) {
      Sim::Reading r;
      r.accel = {static_cast<int32_t>(i), 0, 0};
      r.gyro = {static_cast<int32_t>(i), 0, 0};
      return r;
    });
    StartAccel(10 * kMs, 100 * kMs, i3c, 64);
    test::SensorStream* gyro = Stream(icm45631::Icm45631Gyro::kType, 2'500'000, 2'000 * kMs);
    ASSERT_EQ(gyro->started(), kOrvErrNone);
    GivePool(icm45631::Icm45631Gyro::kType);
    std::vector<test::StreamSample> accel_got;
    std::vector<test::StreamSample> gyro_got;
    for (int i = 0; i < 60; i++) {
      Packets(1 + (i * 7) % 23);
      if (i % 10 == 9) {
        std::vector<test::StreamSample> a = FlushAccel(0);
        accel_got.insert(accel_got.end(), a.begin(), a.end());
      }
      ASSERT_LT(sim.FifoPackets(), Sim::kDefaultCapacity);
    }
    std::vector<test::StreamSample> a = FlushAccel(0);
    accel_got.insert(accel_got.end(), a.begin(), a.end());
    ASSERT_EQ(gyro->Flush(), kOrvErrNone);
    ASSERT_TRUE(gyro->WaitFor(1));
    gyro_got = gyro->Take();
    // The accelerometer reads every fourth packet (10 ms of the chip's 2.5 ms), the gyroscope
    // every one once warm.
    const auto packet = [](const test::StreamSample& s, float scale) { return std::lround(s.value / scale); };
    ASSERT_GT(accel_got.size(), 100u);
    ASSERT_GT(gyro_got.size(), 400u);
    for (size_t k = 1; k < accel_got.size(); k++) {
      ASSERT_EQ(packet(accel_got[k], Icm45631Sensor::kAccelScale) - packet(accel_got[k - 1], Icm45631Sensor::kAccelScale), 4)
          << k;
      ASSERT_GT(accel_got[k].timestamp_ns, accel_got[k - 1].timestamp_ns) << k;
    }
    for (size_t k = 1; k < gyro_got.size(); k++) {
      ASSERT_EQ(packet(gyro_got[k], Icm45631Sensor::kGyroScale) - packet(gyro_got[k - 1], Icm45631Sensor::kGyroScale), 1)
          << k;
      ASSERT_GT(gyro_got[k].timestamp_ns, gyro_got[k - 1].timestamp_ns) << k;
    }
    for (Dev::Icm45631EventId id : {Dev::kMonotonicTimeErr, Dev::kSampleSendErr, Dev::kFifoFull, Dev::kFutureTimeErr,
                                    Dev::kFifoFlushErr, Dev::kFifoCountReadErr}) {
      EXPECT_EQ(Count(d_, id), 0u) << id;
    }
    // Nor did the sensors' sample FIFOs drop any.
    for (OrvSensorType type : {icm45631::Icm45631Accel::kType, icm45631::Icm45631Gyro::kType}) {
      refcount::reffed_ptr<OrvSensor> sensor = Listed(type);
      ASSERT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] { EXPECT_EQ(sensor->sample_fifo()->dropped(), 0u); }));
    }
    accel_->Stop();
    gyro->Stop();
    RemoveChild(kPath);
  }
}

// ---- The interrupt task ----

TEST_F(Icm45631FifoTest, APendingFullFifoIsFlushedBeforeLineOneIsSet) {
  Dev* d = Probe();
  OnContext(d, [&] {
    ASSERT_EQ(d->DisableSensorInterrupt(), kOrvErrNone);
    chip_.RaiseStatus(Sim::kStatus0Full, 0);
    chip_.ClearLog();
    ASSERT_EQ(d->EnableSensorInterrupt(), kOrvErrNone);
  });
  const Log log = chip_.Log();
  size_t flush = log.size();
  size_t line = log.size();
  for (size_t i = 0; i < log.size(); i++) {
    if (log[i].tx.size() == 2 && log[i].tx[0] == Sim::kRegFifoConfig2 && (log[i].tx[1] & 0x80) != 0) {
      flush = std::min(flush, i);
    }
    if (log[i].tx == std::vector<uint8_t>{Sim::kRegInt1Config0, 0x03, 0x00}) {
      line = std::min(line, i);
    }
  }
  ASSERT_LT(line, log.size());
  EXPECT_LT(flush, line);
}

TEST_F(Icm45631FifoTest, DataReadyReadsTheTemperatureEveryFourthTime) {
  Dev* d = Probe();
  StopClock();
  OnContext(d, [&] {
    ASSERT_EQ(d->ConfigSampling(icm45631::kGyro, 2'500'000, 0), kOrvErrNone);
    ASSERT_EQ(d->ConfigSampling(icm45631::kTemp, 10 * kMs, 0), kOrvErrNone);
    EXPECT_EQ(d->record(icm45631::kTemp).downsample_mask, 3);
  });
  chip_.ClearLog();
  for (int i = 0; i < 8; i++) {
    chip_.RaiseStatus(Sim::kStatus0DataReady, 0, true);
    Settle(d);
  }
  const Log log = chip_.Log();
  EXPECT_EQ(Reads(log, Sim::kRegGyroData).size(), 8u);
  EXPECT_EQ(Reads(log, Sim::kRegTempData).size(), 2u);
  EXPECT_TRUE(Reads(log, Sim::kRegAccelData).empty());
}

TEST_F(Icm45631FifoTest, WakeOnMotionIsOneEventAndTheComparatorWaitsForTheNextConfiguration) {
  Dev* d = Probe();
  test::SensorStream* md = Stream(icm45631::Icm45631MD::kType, 10 * kMs);
  ASSERT_EQ(md->started(), kOrvErrNone);
  ASSERT_TRUE(chip_.TripWakeOnMotion(0x04));
  ASSERT_TRUE(md->WaitFor(1));
  Settle(d);
  EXPECT_EQ(chip_.Peek(Sim::kRegWomConfig) & 0x10, 0);
  EXPECT_FALSE(chip_.TripWakeOnMotion());
  const uint64_t motion = Read<uint64_t>(d, [&] { return d->last_motion_ns(); });
  EXPECT_GT(motion, 0u);
  // A configuration change arms it again.
  test::SensorStream* accel = Stream(icm45631::Icm45631Accel::kType, 10 * kMs);
  ASSERT_EQ(accel->started(), kOrvErrNone);
  ASSERT_TRUE(chip_.TripWakeOnMotion(0x02));
  ASSERT_TRUE(md->WaitFor(2));
  EXPECT_EQ(md->Take()[1].value, 1.0f);
  // With motion detect off the status does nothing.
  md->Stop();
  Settle(d);
  const uint64_t before = Read<uint64_t>(d, [&] { return d->last_motion_ns(); });
  chip_.ClearLog();
  chip_.RaiseStatus(0, 0x04, true);
  Settle(d);
  EXPECT_EQ(Read<uint64_t>(d, [&] { return d->last_motion_ns(); }), before);
  EXPECT_TRUE(Writes(chip_.Log(), Sim::kRegWomConfig).empty());
}

TEST_F(Icm45631FifoTest, StationaryDetectReportsAfterItsTimeOutWithoutMotion) {
  std::atomic<int32_t> x{0};
  chip_.SetSource([&](uint64_t) {
    Sim::Reading r;
    r.accel = {x.load(), 0, 16384};
    return r;
  });
  d_ = Probe(kLine, "sd_timeout_ms=200\n");
  StopClock();
  test::SensorStream* sd = Stream(icm45631::Icm45631SD::kType, 10 * kMs);
  ASSERT_EQ(sd->started(), kOrvErrNone);
  // The accelerometer runs at 80 ms for it, each packet drained on its own.
  ASSERT_EQ(Programmed(), 1);
  Packets(1);
  const uint64_t t1 = OrvGetCurrentTimeNs();
  EXPECT_EQ(Read<uint64_t>(d_, [&] { return d_->last_motion_ns(); }), t1);
  for (int i = 0; i < 5; i++) {
    Packets(1);
  }
  x = 3200;  // motion: the reference moves
  Packets(1);
  Packets(1);
  Packets(1);
  Packets(1);
  x = 3200 + 3199;  // still
  Packets(1);
  ASSERT_EQ(sd->Flush(), kOrvErrNone);
  ASSERT_TRUE(sd->WaitFor(5));
  std::vector<uint64_t> times;
  for (const test::StreamSample& s : sd->Take()) {
    times.push_back(s.timestamp_ns - t1);
    EXPECT_EQ(s.value, 1.0f);
  }
  EXPECT_EQ(times, (std::vector<uint64_t>{240 * kMs, 320 * kMs, 400 * kMs, 720 * kMs, 800 * kMs}));
}

TEST_F(Icm45631FifoTest, MotionEventsComeAgainAfterASelfTestResetTheChip) {
  Dev* d = Probe();
  test::SensorStream* md = Stream(icm45631::Icm45631MD::kType, 10 * kMs);
  test::SensorStream* ff = Stream(icm45631::Icm45631FF::kType, 10 * kMs);
  ASSERT_EQ(md->started(), kOrvErrNone);
  ASSERT_EQ(ff->started(), kOrvErrNone);
  bool passed = false;
  OnContext(d, [&] { EXPECT_EQ(d->sensor(icm45631::kAccel)->RunSelfTest(&passed), kOrvErrNone); });
  EXPECT_TRUE(passed);
  // The reset and the engine's set-up switched the comparator and free fall off: the restored
  // configuration armed them again.
  ASSERT_TRUE(chip_.TripWakeOnMotion());
  ASSERT_TRUE(chip_.TripFreeFall());
  EXPECT_TRUE(md->WaitFor(1));
  EXPECT_TRUE(ff->WaitFor(1));
}

// ---- The device removed while it works ----

TEST_F(Icm45631FifoTest, TheNodeRemovedWhileItsSensorsSampleBatchAndCalibrate) {
  Dev* d = Probe();
  ASSERT_NE(d, nullptr);
  OrvSimPacer chip_time(1'000'000, [&] { chip_.Update(); });
  std::vector<test::SensorStream*> streams = {
      Stream(icm45631::Icm45631Accel::kType, 5 * kMs, 50 * kMs), Stream(icm45631::Icm45631Gyro::kType, 5 * kMs),
      Stream(icm45631::Icm45631Temp::kType, 20 * kMs),         Stream(icm45631::Icm45631MD::kType, 10 * kMs),
      Stream(icm45631::Icm45631SD::kType, 10 * kMs),           Stream(icm45631::Icm45631FF::kType, 10 * kMs)};
  for (test::SensorStream* s : streams) {
    ASSERT_EQ(s->started(), kOrvErrNone);
  }
  ASSERT_TRUE(streams[1]->WaitFor(20));
  refcount::reffed_ptr<OrvRegistryNode> node;
  ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath("/dev/icm45631/0/motion_detect", &node), kOrvErrNone);
  ASSERT_EQ(node->SetProp("fake_motion_detect", "1 1", true), kOrvErrNone);
  EXPECT_TRUE(chip_.TripFreeFall());
  const size_t got = streams[1]->Count();
  ASSERT_TRUE(streams[1]->WaitFor(got + 10));
  // A self calibration starts (it resets the chip) and the node goes while it runs.
  ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath("/dev/icm45631/0/gyro", &node), kOrvErrNone);
  ASSERT_EQ(node->SetProp("self_calib", "1", true), kOrvErrNone);
  RemoveChild(kPath);
  chip_time.Stop();
  EXPECT_EQ(Sensors().size(), 0u);
  EXPECT_EQ(chip_.Peek(Sim::kRegPwrMgmt0), 0);
  EXPECT_EQ(chip_.Peek(Sim::kRegInt1Config0), 0);
}

}  // namespace
}  // namespace orv::test
