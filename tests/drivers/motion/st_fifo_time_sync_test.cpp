// The ST FIFO time synchronisation as a pure class, with the LSM6DSR's constants: the nominal
// period and its bounds, the frames' stamps (interrupt, drain, snap, anchor, the frame that holds a
// change), the re-anchoring on a tick word and its gradual correction, the tick/time fit and the
// checks that restart it, and the frame ring's estimate; and the LSM6DSV's own tick and snap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/motion/lsm6dsr_fifo.h"
#include "drivers/motion/lsm6dsv_fifo.h"
#include "drivers/motion/st_fifo_time_sync.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Pair = StFifoTimeSync::TimestampPair;
constexpr uint8_t kAccel = 0;
constexpr uint8_t kGyro = 1;
constexpr uint64_t kP = 10'000'000;

// The stamps of `count` reference samples in consecutive slots from slot 0.
std::vector<uint64_t> StampFrame(StFifoTimeSync* sync, size_t count) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < count; i++) {
    uint64_t ts = 0;
    EXPECT_EQ(sync->GetSampleTimestamp(kAccel, static_cast<uint8_t>(i % 4), &ts), kOrvErrNone) << i;
    out.push_back(ts);
  }
  return out;
}

// A reset time synchronisation with the accelerometer as reference at period kP, and a frame of
// `count` reference samples ending at `end_ns` (at an interrupt, or at a drain).
void BeginFrame(StFifoTimeSync* sync, uint16_t count, uint64_t end_ns, bool interrupt) {
  sync->Reset();
  sync->ref_sensor_ = kAccel;
  sync->SetPeriodNs(kP);
  sync->frame_sample_count_ = count;
  sync->frame_samples_left_ = count;
  sync->flush_ns_ = end_ns;
  if (interrupt) {
    sync->interrupt_ns_ = end_ns;
    sync->interrupt_frame_ = true;
  }
}

TEST(StFifoTimeSyncTest, TheNominalPeriodComesFromAWholeRateInSinglePrecision) {
  Lsm6dsrFifoTimeSync sync;
  sync.SetPeriodNs(9615384);
  EXPECT_EQ(sync.period_ns(), 9615384u);
  EXPECT_EQ(sync.nominal_period_ns_, 9615385u);
  EXPECT_EQ(sync.period_upper_ns_, 9807693u);
  EXPECT_EQ(sync.period_lower_ns_, 9423077u);
  // The rebased period 9615385 is 103 Hz whole.
  sync.SetPeriodNs(9615385);
  EXPECT_EQ(sync.nominal_period_ns_, 9708738u);
  // No rate: nothing divides by it.
  sync.SetPeriodNs(0);
  EXPECT_EQ(sync.nominal_period_ns_, 0u);
  EXPECT_EQ(sync.period_upper_ns_, 0u);
  EXPECT_EQ(sync.period_lower_ns_, 0u);
  EXPECT_EQ(sync.period_ns(), 0u);
}

TEST(StFifoTimeSyncTest, AFrameIsStampedBackFromItsInterruptOrItsDrain) {
  const uint64_t t = 1'000'000'000;
  Lsm6dsrFifoTimeSync sync;
  // An interrupt frame of five: T - 4P .. T.
  BeginFrame(&sync, 5, t, true);
  EXPECT_EQ(StampFrame(&sync, 5), (std::vector<uint64_t>{t - 4 * kP, t - 3 * kP, t - 2 * kP, t - kP, t}));

  // A drain frame: half a period before the drain for the last, without a snap.
  BeginFrame(&sync, 5, t, false);
  sync.snap_pending_ = false;
  const uint64_t last = t - kP / 2;
  EXPECT_EQ(StampFrame(&sync, 5), (std::vector<uint64_t>{last - 4 * kP, last - 3 * kP, last - 2 * kP, last - kP, last}));
  // With a snap pending the last moves to the drain.
  BeginFrame(&sync, 5, t, false);
  sync.snap_pending_ = true;
  EXPECT_EQ(StampFrame(&sync, 5).back(), t);
  EXPECT_FALSE(sync.snap_pending_);
}

TEST(StFifoTimeSyncTest, NothingIsStampedBeforeTheAnchorOrBeforeTheConfiguration) {
  const uint64_t t = 1'000'000'000;
  Lsm6dsrFifoTimeSync sync;
  BeginFrame(&sync, 5, t, true);
  // A gyroscope word in a slot before the first reference word: no anchor yet.
  uint64_t ts = 0;
  EXPECT_EQ(sync.GetSampleTimestamp(kGyro, 3, &ts), kOrvErrClient);
  // An anchor that would fall before the configuration lies on it.
  sync.ref_config_ns_ = t - 2 * kP;
  EXPECT_EQ(StampFrame(&sync, 5).front(), t - 2 * kP);
  // An empty frame stamps nothing.
  BeginFrame(&sync, 0, t, true);
  EXPECT_EQ(sync.GetSampleTimestamp(kAccel, 0, &ts), kOrvErrClient);
}

// A frame that holds a rate change, after a stream anchored at four times the new period: its
// first sample came 0.3 of the new period after the change, the next ones a period apart. Placed
// back from a whole frame's end, each lies at most a period late, never early; a frame whose drain
// left words in the chip starts a period after the change. Stepped on from the old anchor, they
// would lie wherever the old slots left them.
TEST(StFifoTimeSyncTest, AFrameThatHoldsAChangeIsPlacedFromTheChange) {
  const uint64_t change = 2'000'000'000;
  constexpr uint16_t kCount = 50;
  std::vector<uint64_t> truth;
  for (uint64_t i = 0; i < kCount; i++) {
    truth.push_back(change + 3 * kP / 10 + i * kP);
  }
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole frame" : "words left in the chip");
    Lsm6dsrFifoTimeSync sync;
    BeginFrame(&sync, 5, change - kP, true);
    sync.SetPeriodNs(4 * kP);
    (void)StampFrame(&sync, 5);
    sync.StartNextFifoFrame();
    sync.SetPeriodNs(kP);
    sync.snap_pending_ = true;
    sync.interrupt_frame_ = true;
    sync.interrupt_ns_ = truth.back();
    sync.flush_ns_ = truth.back() + kP / 4;
    StFifoTimeSync::ChangeFrame frame{};
    frame.ref_samples = kCount;
    frame.first_slot = 2;
    frame.whole = whole;
    sync.PlaceChangeFrame(change, frame);
    EXPECT_FALSE(sync.snap_pending_);
    for (uint16_t i = 0; i < kCount; i++) {
      uint64_t ts = 0;
      ASSERT_EQ(sync.GetSampleTimestamp(kAccel, static_cast<uint8_t>((2 + i) % 4), &ts), kOrvErrNone) << i;
      EXPECT_GE(ts, truth[i]) << i;
      EXPECT_LE(ts, truth[i] + kP) << i;
      if (!whole && i == 0) {
        EXPECT_EQ(ts, change + kP);
      }
    }
  }
}

TEST(StFifoTimeSyncTest, AnAnchoredFrameNeverStepsItsSamplesPastItsDrain) {
  const uint64_t t = 1'000'000'000;
  struct Case {
    const char* what;
    uint64_t drain_ns;  // after the anchor at `t`
    uint64_t step_ns;   // between the ten samples of the frame
  } cases[] = {
      {"ten periods fit before the drain", 10 * kP + kP / 2, kP},
      // Stepped at the period the last two would pass the drain and be stamped alike: the frame's
      // time is shared among them instead.
      {"eight and a half periods to the drain", 8 * kP + kP / 2, 85 * kP / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lsm6dsrFifoTimeSync sync;
    // Anchored by an interrupt frame of one ending at `t`.
    BeginFrame(&sync, 1, t, true);
    sync.snap_pending_ = false;
    ASSERT_EQ(StampFrame(&sync, 1), std::vector<uint64_t>{t});
    sync.StartNextFifoFrame();
    // A drain frame of ten from slot 1 on.
    sync.frame_sample_count_ = 10;
    sync.frame_samples_left_ = 10;
    sync.flush_ns_ = t + c.drain_ns;
    std::vector<uint64_t> want;
    std::vector<uint64_t> got;
    for (uint64_t k = 1; k <= 10; k++) {
      uint64_t ts = 0;
      ASSERT_EQ(sync.GetSampleTimestamp(kAccel, static_cast<uint8_t>(k % 4), &ts), kOrvErrNone);
      got.push_back(ts);
      want.push_back(t + k * c.step_ns);
    }
    EXPECT_EQ(got, want);
    EXPECT_LE(got.back(), t + c.drain_ns);
  }
}

// Tick/time pairs whose relative points lie exactly on `ns_per_tick`, from a base at (base_ns, 0).
void RecordLine(StFifoTimeSync* sync, uint64_t base_ns, double ns_per_tick, int count) {
  for (int i = 0; i < count; i++) {
    const uint64_t ticks = static_cast<uint64_t>(1000 * i);
    sync->RecordTimestamps({base_ns + static_cast<uint64_t>(ns_per_tick * static_cast<double>(ticks)), ticks});
  }
}

TEST(StFifoTimeSyncTest, TheFitTakesSlopesWithinTenPercentOfTheTick) {
  const uint64_t base = 5'000'000'000;
  struct Case {
    double slope;
    bool kept;
  } cases[] = {{25250.0, true}, {27500.0, true}, {28000.0, false}, {22000.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slope);
    Lsm6dsrFifoTimeSync sync;
    RecordLine(&sync, base, c.slope, 3);
    if (c.kept) {
      EXPECT_EQ(sync.pair_count(), 3u);
      EXPECT_FLOAT_EQ(sync.ns_per_tick(), static_cast<float>(c.slope));
      EXPECT_TRUE(sync.FitUsable());
      EXPECT_EQ(sync.ConvertToOrvTimeNs(4000), base + static_cast<uint64_t>(c.slope * 4000));
    } else {
      // Everything discarded: the next pair is the base.
      EXPECT_EQ(sync.pair_count(), 0u);
      EXPECT_FLOAT_EQ(sync.ns_per_tick(), 25000.0f);
      sync.RecordTimestamps({base + 1, 5000});
      EXPECT_EQ(sync.pair_count(), 1u);
      EXPECT_EQ(sync.base().ticks, 5000u);
    }
  }
}

TEST(StFifoTimeSyncTest, APairThatBreaksTheLineRestartsTheFitFromIt) {
  const uint64_t base = 5'000'000'000;
  struct Case {
    const char* what;
    Pair pair;
    const char* warning;
  } cases[] = {
      {"601 s on", {base + 50'000'000 + 601'000'000'000, 3000}, "Last timestamps older than kMaxTimestampReadIntervalNs."},
      {"ticks went down", {base + 60'000'000, 1500}, "LSM6DSR timestamp overflow."},
      {"time went back", {base + 40'000'000, 4000}, "ORV timestamp is not monotonic!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    Lsm6dsrFifoTimeSync sync;
    RecordLine(&sync, base, 25000.0, 3);
    ASSERT_EQ(sync.pair_count(), 3u);
    sync.RecordTimestamps(c.pair);
    EXPECT_EQ(sync.pair_count(), 1u);
    EXPECT_EQ(sync.base().ns, c.pair.ns);
    EXPECT_EQ(sync.base().ticks, c.pair.ticks);
    EXPECT_TRUE(log.Contains(std::string("Lsm6dsrDevice: ") + c.warning));
  }
}

TEST(StFifoTimeSyncTest, AFitIsUsedWhileItsLatestPairLiesWithinTenMicroseconds) {
  for (int64_t error : {10'000, 10'001, -10'000, -10'001}) {
    SCOPED_TRACE(error);
    Lsm6dsrFifoTimeSync sync;
    const uint64_t base = 5'000'000'000;
    sync.RecordTimestamps({base, 0});
    // One relative point fits no slope: the nominal tick predicts 25 ms for 1000 ticks.
    sync.RecordTimestamps({static_cast<uint64_t>(static_cast<int64_t>(base + 25'000'000) + error), 1000});
    EXPECT_EQ(sync.fit_error_ns(), error);
    EXPECT_EQ(sync.FitUsable(), error >= -10'000 && error <= 10'000);
  }
}

// A drain that no interrupt ends measures no frame: its period comes from the chip's tick as the
// pairs measure it (the oscillator runs both), with the base and one pair as soon as there is one,
// and so do its tick words' times; an interrupt frame keeps the fit's own rule, and without a
// second pair the nominal period holds.
TEST(StFifoTimeSyncTest, ADrainThatNoInterruptEndsGoesByTheTickThePairsMeasure) {
  const uint64_t base = 5'000'000'000;
  struct Case {
    const char* what;
    double oscillator_error;
    int pairs;  // the base included, one second apart
    bool interrupt;
    uint64_t period_ns;
    bool tick_time;
  } cases[] = {
      {"slow chip, base and one pair", -0.015, 2, false, 9'850'000, true},
      {"fast chip, base and one pair", 0.015, 2, false, 10'150'000, true},
      {"fast chip, a fitted slope", 0.015, 3, false, 10'150'000, true},
      {"fast chip, the base alone", 0.015, 1, false, kP, false},
      {"fast chip, an interrupt frame", 0.015, 2, true, 10'150'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lsm6dsrFifoTimeSync sync;
    const double tick = 25'000.0 * (1.0 + c.oscillator_error);
    const uint64_t end = base + static_cast<uint64_t>(c.pairs) * 1'000'000'000;
    BeginFrame(&sync, 8, end, c.interrupt);
    sync.ref_period_ticks_ = static_cast<float>(kP) / 25'000.0f;
    for (int i = 0; i < c.pairs; i++) {
      const uint64_t ticks = static_cast<uint64_t>(i) * 40'000;
      sync.RecordTimestamps({base + static_cast<uint64_t>(tick * static_cast<double>(ticks)), ticks});
    }
    // Off by 1.5 %, the second pair fails the fit's check on the nominal tick.
    EXPECT_EQ(sync.FitUsable(), c.pairs >= 3);
    sync.UpdateClockEstimate();
    EXPECT_NEAR(static_cast<double>(sync.period_ns()), static_cast<double>(c.period_ns), 2.0);
    uint64_t t = 0;
    EXPECT_EQ(sync.TickTimeNs(50'000, &t), c.tick_time);
    if (c.tick_time) {
      EXPECT_NEAR(static_cast<double>(t), static_cast<double>(base) + tick * 50'000.0, 1'000.0);
    }
  }
}

// An interrupt frame that a capped count ends with words of a later slot than its last reference
// sample (another sensor's, whose slot's reference word stays in the chip): the interrupt came with
// those, so the last reference sample lies as many periods before it.
TEST(StFifoTimeSyncTest, AnInterruptFrameEndingInALaterSlotPlacesItsReferenceSamplesBeforeIt) {
  const uint64_t t = 1'000'000'000;
  for (uint8_t trailing : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(trailing));
    Lsm6dsrFifoTimeSync sync;
    BeginFrame(&sync, 5, t, true);
    sync.trailing_slots_ = trailing;
    const std::vector<uint64_t> stamps = StampFrame(&sync, 5);
    EXPECT_EQ(stamps.front(), t - (4 + trailing) * kP);
    EXPECT_EQ(stamps.back(), t - trailing * kP);
    sync.StartNextFifoFrame();
    EXPECT_EQ(sync.trailing_slots_, 0);
  }
}

// After a new base the next pair waits a quarter of the pair-read interval: a drain right after
// the base would read one as close to it as the bus is fast, which passes the fit's check on the
// nominal tick whatever the chip's.
TEST(StFifoTimeSyncTest, ThePairAfterANewBaseComesAQuarterIntervalLater) {
  Lsm6dsrFifoTimeSync sync;
  sync.RecordTimestamps({5'000'000'000, 1000});
  EXPECT_EQ(sync.pair_count(), 1u);
  EXPECT_EQ(sync.next_pair_read_ns_, 5'250'000'000u);
}

TEST(StFifoTimeSyncTest, ConversionsBeforeTheBaseAreClampedNotWrapped) {
  Lsm6dsrFifoTimeSync sync;
  sync.RecordTimestamps({1'000'000, 100'000});
  // 200 ticks before the base: 5 ms before it, so before 0.
  EXPECT_EQ(sync.ConvertToOrvTimeNs(99'800), 0u);
  EXPECT_EQ(sync.ConvertToOrvTimeNs(99'990), 750'000u);
}

TEST(StFifoTimeSyncTest, ATickWordWithinTheWindowIsFedBackAtMostTwoPercentASlot) {
  const uint64_t t = 1'000'000'000;
  Lsm6dsrFifoTimeSync sync;
  BeginFrame(&sync, 8, t + 7 * kP, false);
  sync.snap_pending_ = false;
  // A fit on the nominal tick from a base at `t` - 1 s.
  sync.RecordTimestamps({t - 1'000'000'000, 0});
  sync.RecordTimestamps({t, 40'000});
  ASSERT_TRUE(sync.FitUsable());
  const uint64_t first = t + 7 * kP - kP / 2 - 7 * kP;
  std::vector<uint64_t> stamps;
  uint64_t ts = 0;
  // Three slots stepped: the window is -P - 6 % .. +6 %.
  for (uint8_t slot = 0; slot < 4; slot++) {
    ASSERT_EQ(sync.GetSampleTimestamp(kAccel, slot, &ts), kOrvErrNone);
    stamps.push_back(ts);
  }
  ASSERT_EQ(stamps.back(), first + 3 * kP);
  // A tick word of slot 3 that puts it 5 % later: taken, and applied +2, +2, +1 % over the next slots.
  const uint64_t word_ticks = (first + 3 * kP + kP / 20 - (t - 1'000'000'000)) / 25'000;
  sync.RecordTimeslotTimestamp(word_ticks, 3);
  const int64_t d = sync.offset_ns();
  EXPECT_NEAR(static_cast<double>(d), kP / 20.0, 25'000.0);
  for (uint8_t slot = 0; slot < 4; slot++) {
    ASSERT_EQ(sync.GetSampleTimestamp(kAccel, slot, &ts), kOrvErrNone);
    stamps.push_back(ts);
  }
  EXPECT_EQ(stamps[4] - stamps[3], kP + kP / 50);
  EXPECT_EQ(stamps[5] - stamps[4], kP + kP / 50);
  EXPECT_EQ(stamps[6] - stamps[5], kP + static_cast<uint64_t>(d) - 2 * (kP / 50));
  EXPECT_EQ(stamps[7] - stamps[6], kP);
  EXPECT_EQ(sync.correction_left_ns(), 0);

  // A word 12 % off (the window is +-2 % after a re-anchoring, widened by 2 % a slot since: 10 %
  // four slots on) changes nothing.
  const int64_t before = sync.offset_ns();
  sync.RecordTimeslotTimestamp((stamps.back() + 3 * kP / 25 - (t - 1'000'000'000)) / 25'000, 3);
  EXPECT_EQ(sync.offset_ns(), before);
}

TEST(StFifoTimeSyncTest, InterruptFramesWithinTheToleranceFeedTheEstimate) {
  struct Case {
    double ratio;
    bool stored;
  } cases[] = {{1.01, true}, {0.99, true}, {1.05, false}, {0.95, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    Lsm6dsrFifoTimeSync sync;
    sync.Reset();
    sync.SetPeriodNs(kP);
    const uint64_t frame = static_cast<uint64_t>(c.ratio * static_cast<double>(kP)) * 10;
    uint64_t end = 1'000'000'000;
    // Two interrupt frames in a row, the second ten samples long.
    for (int i = 0; i < 2; i++) {
      sync.frame_sample_count_ = 10;
      sync.frame_samples_left_ = 10;
      sync.interrupt_ns_ = end;
      sync.interrupt_frame_ = true;
      sync.UpdateClockEstimate();
      sync.StartNextFifoFrame();
      end += frame;
    }
    EXPECT_EQ(sync.frames_stored(), c.stored ? 1u : 0u);
    EXPECT_EQ(sync.period_ns(), c.stored ? frame / 10 : sync.nominal_period_ns_);
  }
}

// The LSM6DSV's constants: its tick of 21.75 us with slopes within ten percent of it, and a
// frame's end snapped to its interrupt only when the stepped time has reached the configuration
// (else to the drain), where the LSM6DSR's always takes the interrupt.
TEST(StFifoTimeSyncTest, TheLsm6dsvKeepsItsOwnTickAndSnapsBeforeTheConfigurationToTheDrain) {
  const uint64_t base = 5'000'000'000;
  struct SlopeCase {
    double slope;
    bool kept;
  } slopes[] = {{22837.5, true}, {23925.0, true}, {19575.0, true}, {24000.0, false}, {19500.0, false}};
  for (const SlopeCase& c : slopes) {
    SCOPED_TRACE(c.slope);
    lsm6dsv::Lsm6dsvFifoTimeSync sync;
    EXPECT_FLOAT_EQ(sync.ns_per_tick(), 21750.0f);
    RecordLine(&sync, base, c.slope, 3);
    EXPECT_EQ(sync.pair_count(), c.kept ? 3u : 0u);
    EXPECT_FLOAT_EQ(sync.ns_per_tick(), c.kept ? static_cast<float>(c.slope) : 21750.0f);
  }
  {
    // Ticks that went down: the chip's own warning, and the fit starts again from the pair.
    test::LogCapture log;
    lsm6dsv::Lsm6dsvFifoTimeSync sync;
    RecordLine(&sync, base, 21750.0, 3);
    sync.RecordTimestamps({base + 60'000'000, 1500});
    EXPECT_EQ(sync.pair_count(), 1u);
    EXPECT_TRUE(log.Contains("Lsm6dsvDevice: LSM6DSV timestamp overflow."));
  }

  const uint64_t t = 1'000'000'000;
  const uint64_t drain = t + 5 * kP;
  struct SnapCase {
    const char* what;
    bool lsm6dsv;
    uint64_t config_ns;  // set after the first sample
    uint64_t last_ns;
  } snaps[] = {
      {"LSM6DSV, configured before the last", true, t - kP, t},
      {"LSM6DSV, configured after it", true, t + 1, drain},
      {"LSM6DSR, configured after it", false, t + 1, t},
  };
  for (const SnapCase& c : snaps) {
    SCOPED_TRACE(c.what);
    lsm6dsv::Lsm6dsvFifoTimeSync dsv;
    Lsm6dsrFifoTimeSync dsr;
    StFifoTimeSync& sync = c.lsm6dsv ? static_cast<StFifoTimeSync&>(dsv) : dsr;
    // An interrupt frame of two drained later, its end snapped.
    BeginFrame(&sync, 2, t, true);
    sync.flush_ns_ = drain;
    sync.snap_pending_ = true;
    uint64_t ts = 0;
    ASSERT_EQ(sync.GetSampleTimestamp(kAccel, 0, &ts), kOrvErrNone);
    EXPECT_EQ(ts, t - kP);
    sync.ref_config_ns_ = c.config_ns;
    ASSERT_EQ(sync.GetSampleTimestamp(kAccel, 1, &ts), kOrvErrNone);
    EXPECT_EQ(ts, c.last_ns);
  }
}

}  // namespace
}  // namespace orv
