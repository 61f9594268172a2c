/*
 * Plays the chip forward lazily. Nothing happens between calls; a bus access, Advance or Tick
 * first calls CatchUpLocked, which turns the time since the last catch-up into FIFO words and
 * queued INT1 edges. The register hooks catch up before they change state, so elapsed time is
 * played under the old settings. The shared state sits behind model_mutex_, while edges are pulsed
 * and the settle callbacks run only after it is released. Advance alternates between catching up,
 * raising due edges and moving the clock to the next stop; Tick does one such pass without moving
 * the clock.
 */
#include "sim/orv_sim_st_imu.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kCtrl3Reset = 0x01;
constexpr uint8_t kInt1DrdyXl = 0x01;
constexpr uint8_t kInt1DrdyG = 0x02;
constexpr uint8_t kInt1FifoTh = 0x08;
constexpr uint8_t kInt1FifoFull = 0x20;
constexpr uint8_t kTapLatch = 0x01;
// Tags go in bits 7..3 of a word's first byte, with the low two bits of the slot counter in bits
// 2..1.
constexpr uint8_t kTagGyro = 1;
constexpr uint8_t kTagAccel = 2;
constexpr uint8_t kTagTemp = 3;
constexpr uint8_t kTagTimestamp = 4;
constexpr uint8_t kTagConfig = 5;
constexpr uint8_t kFifoModeFifo = 1;
// One catch-up produces at most this many FIFO samples of one sensor: more than any FIFO holds.
constexpr uint64_t kMaxEvents = 4096;
// The temperature's FIFO batch rates by code, in oscillator steps.
constexpr uint32_t kTempBatchCoefficients[4] = {0, 4096, 512, 128};

}  // namespace

// The lock covers only the guarded fields and is dropped before the calls into the base, which
// must never be made under model_mutex_.
OrvSimStImu::OrvSimStImu(const OrvSimStImuTraits& traits) : traits_(traits) {
  {
    OrvLockGuard lock(model_mutex_);
    capacity_ = traits.default_capacity;
    caught_up_ns_ = OrvGetCurrentTimeNs();
    tick_epoch_ns_ = caught_up_ns_;
  }
  SetResetValue(kRegWhoAmI, traits.who_am_i);
  SetResetValue(kRegCtrl3, traits.ctrl3_default);
  InstallHooks();
}

// ---- Set-up ----

void OrvSimStImu::SetSource(Sensor sensor, Source source) {
  OrvLockGuard lock(model_mutex_);
  sources_[sensor] = std::move(source);
  // WordsLocked prefers a physical value to a source, so one left in place would hide the new
  // source.
  physical_[sensor].reset();
}

void OrvSimStImu::SetPhysical(Sensor sensor, Si value) {
  OrvLockGuard lock(model_mutex_);
  physical_[sensor] = value;
}

void OrvSimStImu::SetSelfTestOffset(Sensor sensor, Vec offset) {
  OrvLockGuard lock(model_mutex_);
  // The offset array has entries for the accelerometer and gyroscope only; kTemp would index past
  // its end.
  if (sensor != kTemp) {
    self_test_offset_[sensor] = offset;
  }
}

void OrvSimStImu::SetTicks(uint32_t ticks) {
  OrvLockGuard lock(model_mutex_);
  // Moving the epoch to now makes the elapsed part 0, so the counter reads exactly `ticks` at this
  // moment.
  tick_epoch_ns_ = OrvGetCurrentTimeNs();
  tick_offset_ = ticks;
}

void OrvSimStImu::SetFifoCapacity(size_t words) {
  OrvLockGuard lock(model_mutex_);
  // At least one word, because PushWordLocked drops the front word of a full FIFO and so needs one
  // there. 1023 is the largest count that fits in 10 bits.
  capacity_ = std::clamp<size_t>(words, 1, 1023);
}

void OrvSimStImu::SetResetReads(int reads) {
  OrvLockGuard lock(model_mutex_);
  reset_busy_.SetReads(reads);
}

void OrvSimStImu::SetIntLatency(uint64_t latency_ns, uint64_t jitter_ns, uint32_t seed) {
  OrvLockGuard lock(model_mutex_);
  latency_ns_ = latency_ns;
  jitter_ns_ = jitter_ns;
  rng_.seed(seed);
}

void OrvSimStImu::SetStatusReadDelay(uint64_t ns) {
  OrvLockGuard lock(model_mutex_);
  status_read_delay_ns_ = ns;
}

void OrvSimStImu::SetEdgeSettle(std::function<void()> settle) {
  OrvLockGuard lock(model_mutex_);
  settle_ = std::move(settle);
}

void OrvSimStImu::SetStepSettle(std::function<void()> settle) {
  OrvLockGuard lock(model_mutex_);
  step_settle_ = std::move(settle);
}

void OrvSimStImu::TriggerEvent(Event event) {
  OrvLockGuard lock(model_mutex_);
  const uint64_t now = OrvGetCurrentTimeNs();
  // Samples up to now are played first, so the event comes after them in the model's state.
  CatchUpLocked(now);
  // The embedded functions run on the accelerometer.
  if (clocks_[kAcc].period_ns() == 0) {
    return;
  }
  if ((tap_cfg0_ & kTapLatch) != 0) {
    wake_up_src_ |= event;
  }
  // The MD1_CFG bit for the event: 0x20 wake-up, 0x80 sleep, 0x10 free fall. The edge does not
  // depend on the latch above, so an event can raise INT1 without showing in WAKE_UP_SRC.
  const uint8_t route = event == kWakeUp ? 0x20 : (event == kSleep ? 0x80 : 0x10);
  if ((md1_cfg_ & route) != 0 && EventInterruptsOnLocked()) {
    ScheduleEdgeLocked(now);
  }
}

// ---- Time ----

uint64_t OrvSimStImu::TempFifoPeriodLocked() const {
  return GridPeriodLocked(kTempBatchCoefficients[(fifo_ctrl_[3] >> 4) & 0x03]);
}

void OrvSimStImu::RunLocked(Sensor sensor, uint64_t period_ns, uint64_t now_ns) {
  OrvSimSampleClock& clock = clocks_[sensor];
  // An unchanged period leaves the run alone, so rewriting a rate register with the same rate adds
  // no history segment.
  if (clock.period_ns() == period_ns) {
    return;
  }
  // The run that ends stays known for the times of its samples.
  history_[sensor].push_back({clock, clock.Produced(now_ns)});
  // Must follow the push above, which copies the old clock and its final count before this call
  // changes it.
  OrvSimRunOnGrid(&clock, period_ns, now_ns);
}

void OrvSimStImu::ApplyRatesLocked(uint64_t now_ns) {
  // The slots count on at the new rates from now.
  slot_ns_ = std::max(slot_ns_, now_ns);
  const uint64_t accel = AccelPeriodLocked();
  const uint64_t gyro = GyroPeriodLocked();
  RunLocked(kAcc, accel, now_ns);
  RunLocked(kGyr, gyro, now_ns);
  // The temperature runs only while the accelerometer or the gyroscope does.
  RunLocked(kTemp, accel != 0 || gyro != 0 ? TempPeriodLocked() : 0, now_ns);
}

uint32_t OrvSimStImu::TicksLocked(uint64_t now_ns) const {
  const double tick = traits_.tick_ns * (1.0 + e_);
  const uint64_t elapsed = now_ns > tick_epoch_ns_ ? now_ns - tick_epoch_ns_ : 0;
  // The sum is made in 64 bits and cut to 32, so the counter wraps: an offset of 0xFFFFFFFF and 2
  // elapsed ticks read 1. A time before the epoch counts as no ticks.
  return static_cast<uint32_t>(tick_offset_ + static_cast<uint64_t>(static_cast<double>(elapsed) / tick));
}

OrvSimStImu::Vec OrvSimStImu::WordsLocked(Sensor sensor, uint64_t n) const {
  Vec v = {};
  // A physical value wins over a source, and with neither the words are 0. Values are converted on
  // each call, so a range change affects words made later, not those already in the FIFO.
  if (physical_[sensor]) {
    const Si& si = *physical_[sensor];
    if (sensor == kTemp) {
      // 0 stands for 25 degrees, with 256 counts a degree: 26.5 degrees gives 384.
      v = {OrvSimClamp16((si[0] - 25.0) * 256.0), 0, 0};
    } else {
      const double lsb = LsbLocked(sensor);
      v = {OrvSimClamp16(si[0] / lsb), OrvSimClamp16(si[1] / lsb), OrvSimClamp16(si[2] / lsb)};
    }
  } else if (sources_[sensor]) {
    v = sources_[sensor](n);
  }
  if (sensor != kTemp) {
    const int sign = SelfTestSignLocked(sensor);
    for (size_t i = 0; i < 3; i++) {
      // The offset is added after the conversion and clamped again, so a word near full scale
      // saturates instead of wrapping.
      v[i] = OrvSimClamp16(v[i] + sign * self_test_offset_[sensor][i]);
    }
  }
  return v;
}

void OrvSimStImu::ScheduleEdgeLocked(uint64_t cause_ns) {
  // The + 1 makes the full jitter reachable: 10 gives 0 to 10. Without jitter no random number is
  // drawn.
  const uint64_t jitter = jitter_ns_ != 0 ? rng_() % (jitter_ns_ + 1) : 0;
  if (edges_.size() >= kMaxQueuedEdges) {
    // The queue has its earliest time on top, so a full one gives up its oldest edge.
    edges_.pop();
  }
  edges_.push(cause_ns + latency_ns_ + jitter);
}

void OrvSimStImu::PushWordLocked(const Word& word, uint64_t time_ns) {
  // A full FIFO loses a word either way and its size stays the same, so this path schedules no
  // watermark or full edge.
  if (fifo_.size() >= capacity_) {
    overflow_ = true;
    fifo_lost_++;
    if ((fifo_ctrl_[3] & 0x07) == kFifoModeFifo) {
      // FIFO mode stops when full.
      return;
    }
    fifo_.pop_front();
    // The dropped front word may have been partly read; the next read must start at byte 0 of the
    // new front word.
    fifo_byte_ = 0;
    fifo_.push_back(word);
    return;
  }
  const size_t before = fifo_.size();
  fifo_.push_back(word);
  const uint16_t wm = WatermarkLocked();
  // Only the push that crosses the watermark makes an edge. With a watermark of 10, the tenth word
  // does and the eleventh does not; the FIFO must fall below 10 before another can.
  if (wm != 0 && before < wm && fifo_.size() >= wm && (int1_ctrl_ & kInt1FifoTh) != 0) {
    ScheduleEdgeLocked(time_ns);
  }
  if (fifo_.size() == capacity_ && (int1_ctrl_ & kInt1FifoFull) != 0) {
    ScheduleEdgeLocked(time_ns);
  }
}

void OrvSimStImu::ConfigChangeLocked() {
  if (!BatchingLocked()) {
    return;
  }
  Word word = {};
  // In slot 6 the first byte is 5 << 3 | 2 << 1 = 0x2C. The rate codes go in the last byte, so
  // callers must store the new codes before calling.
  word[0] = static_cast<uint8_t>(kTagConfig << 3 | (slot_ % 4) << 1);
  word[6] = RateCodesLocked();
  // Callers have caught up already, so caught_up_ns_ is the time of the change.
  PushWordLocked(word, caught_up_ns_);
}

void OrvSimStImu::CatchUpLocked(uint64_t now_ns) {
  // A second call at the same instant, or a clock that went back, produces nothing, so no sample
  // is played twice.
  if (now_ns <= caught_up_ns_) {
    return;
  }
  const uint64_t from = caught_up_ns_;
  caught_up_ns_ = now_ns;
  // Data-ready edges, one per sample.
  const Sensor ready[2] = {kAcc, kGyr};
  const uint8_t routes[2] = {kInt1DrdyXl, kInt1DrdyG};
  for (size_t i = 0; i < 2; i++) {
    const OrvSimSampleClock& clock = clocks_[ready[i]];
    if ((int1_ctrl_ & routes[i]) == 0 || clock.period_ns() == 0) {
      continue;
    }
    const uint64_t end = clock.Produced(now_ns);
    // Covers the samples in (from, now_ns], cut to the newest kMaxEvents after a long gap. Each
    // edge is scheduled from its sample's own time, not from the time of the catch-up.
    for (uint64_t n = std::max(clock.Produced(from), end > kMaxEvents ? end - kMaxEvents : 0); n < end; n++) {
      ScheduleEdgeLocked(clock.SampleTimeNs(n));
    }
  }
  if (!BatchingLocked()) {
    return;
  }
  struct Event {
    uint64_t t;
    int order;  // within a slot: gyroscope, accelerometer, temperature
    Sensor sensor;
    uint64_t n;
  };
  std::vector<Event> events;
  const bool fifo_mode = (fifo_ctrl_[3] & 0x07) == kFifoModeFifo;
  uint64_t skipped = 0;
  const auto add = [&](Sensor sensor, int order, uint64_t first, uint64_t end, auto time_of, auto number_of) {
    if (end - first > kMaxEvents) {
      // More than a FIFO holds: FIFO mode keeps the first, continuous mode the last.
      skipped += end - first - kMaxEvents;
      if (fifo_mode) {
        end = first + kMaxEvents;
      } else {
        first = end - kMaxEvents;
      }
    }
    for (uint64_t k = first; k < end; k++) {
      events.push_back({time_of(k), order, sensor, number_of(k)});
    }
  };
  // The shortest period among the batched motion sensors, which paces the slot counter. The
  // temperature's batch period is used only when neither of them is batched.
  uint64_t fast = 0;
  const uint64_t accel = (fifo_ctrl_[2] & 0x0F) != 0 ? clocks_[kAcc].period_ns() : 0;
  const uint64_t gyro = (fifo_ctrl_[2] >> 4) != 0 ? clocks_[kGyr].period_ns() : 0;
  for (Sensor s : {kAcc, kGyr}) {
    const uint64_t period = s == kAcc ? accel : gyro;
    if (period == 0) {
      continue;
    }
    fast = fast == 0 ? period : std::min(fast, period);
    const OrvSimSampleClock& clock = clocks_[s];
    add(
        s, s == kGyr ? 0 : 1, clock.Produced(from), clock.Produced(now_ns),
        [&clock](uint64_t n) { return clock.SampleTimeNs(n); }, [](uint64_t n) { return n; });
  }
  const uint64_t temp = clocks_[kTemp].period_ns() != 0 ? TempFifoPeriodLocked() : 0;
  if (temp != 0) {
    fast = fast == 0 ? temp : fast;
    const OrvSimSampleClock& clock = clocks_[kTemp];
    add(
        kTemp, 2, from / temp + 1, now_ns / temp + 1, [temp](uint64_t k) { return k * temp; },
        [&clock, temp](uint64_t k) {
          const uint64_t produced = clock.Produced(k * temp);
          return produced != 0 ? produced - 1 : 0;
        });
  }
  if (skipped != 0) {
    fifo_lost_ += skipped;
    overflow_ = true;
  }
  if (events.empty()) {
    return;
  }
  // The sensors were added one after another. The FIFO needs their words merged by time, and words
  // of the same instant in slot order.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.order < b.order; });
  static constexpr uint32_t kDecimation[4] = {0, 1, 8, 32};
  const uint32_t decimation = TimestampsOnLocked() ? kDecimation[fifo_ctrl_[3] >> 6] : 0;
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = events[i];
    // The slot counter counts on from the last slot, one a period of the fastest sensor: a word
    // between its slots belongs to the last one.
    const uint64_t since = e.t > slot_ns_ ? e.t - slot_ns_ : 0;
    const bool on_grid = e.t % fast == 0;
    // Rounding up matters after a rate change has put slot_ns_ between grid points. With fast 100,
    // slot 7 and slot_ns_ 1050, a word at 1100 gives (50 + 99) / 100 = 1, so slot 8; rounding down
    // would leave it in slot 7. `fast` is not 0 here, since an event exists only where a period
    // was found.
    const uint64_t slot = slot_ + (on_grid ? (since + fast - 1) / fast : since / fast);
    // The first word of a slot moves the counter. Others at the same time then find `since` 0 and
    // keep that slot.
    if (on_grid && slot != slot_) {
      slot_ = slot;
      slot_ns_ = e.t;
    }
    const uint8_t tag = e.sensor == kAcc ? kTagAccel : (e.sensor == kGyr ? kTagGyro : kTagTemp);
    Word word = {};
    word[0] = static_cast<uint8_t>(tag << 3 | (slot % 4) << 1);
    const Vec v = WordsLocked(e.sensor, e.n);
    for (size_t k = 0; k < 3; k++) {
      OrvSimPutLe16(&word[1 + 2 * k], v[k]);
    }
    PushWordLocked(word, e.t);
    // A timestamp after the last word of each decimated slot of the fastest sensor.
    const bool last_of_slot = i + 1 == events.size() || events[i + 1].t != e.t;
    // The test for 0 comes first because it guards the modulo. With a decimation of 8, slots 0, 8,
    // 16 and so on get a timestamp.
    if (decimation != 0 && last_of_slot && on_grid && slot % decimation == 0) {
      Word ts = {};
      ts[0] = static_cast<uint8_t>(kTagTimestamp << 3 | (slot % 4) << 1);
      const uint32_t ticks = TicksLocked(e.t);
      for (size_t k = 0; k < 4; k++) {
        // Low byte first in bytes 1 to 4; the last two bytes stay 0.
        ts[1 + k] = static_cast<uint8_t>(ticks >> (8 * k));
      }
      PushWordLocked(ts, e.t);
    }
  }
}

uint64_t OrvSimStImu::NextSampleLocked(Sensor sensor, uint64_t now_ns) const {
  const OrvSimSampleClock& clock = clocks_[sensor];
  // Samples are numbered from 0, so the count produced so far is also the number of the next one.
  return clock.period_ns() != 0 ? clock.SampleTimeNs(clock.Produced(now_ns)) : 0;
}

uint64_t OrvSimStImu::NextStopLocked(uint64_t now_ns) const {
  // Advance takes the due edges before asking, so the top one here lies after now_ns.
  uint64_t next = edges_.empty() ? 0 : edges_.top();
  const auto consider = [&](uint64_t t) {
    if (t > now_ns && (next == 0 || t < next)) {
      next = t;
    }
  };
  // A data-ready edge is queued only once its sample has been caught up with. Stopping at the
  // sample lets the edge be scheduled in time; a longer step would move the clock past the moment
  // it was due.
  if ((int1_ctrl_ & kInt1DrdyXl) != 0) {
    consider(NextSampleLocked(kAcc, now_ns));
  }
  if ((int1_ctrl_ & kInt1DrdyG) != 0) {
    consider(NextSampleLocked(kGyr, now_ns));
  }
  // Which sample will reach the watermark or fill the FIFO is not worked out, so each coming
  // sample is a stop.
  if (BatchingLocked() && (int1_ctrl_ & (kInt1FifoTh | kInt1FifoFull)) != 0) {
    consider(NextSampleLocked(kAcc, now_ns));
    consider(NextSampleLocked(kGyr, now_ns));
    const uint64_t temp = clocks_[kTemp].period_ns() != 0 ? TempFifoPeriodLocked() : 0;
    if (temp != 0) {
      // The next multiple strictly after now: at 30 with a period of 10 it is 40, so Advance
      // always has somewhere to move.
      consider((now_ns / temp + 1) * temp);
    }
  }
  return next;
}

size_t OrvSimStImu::TakeDueEdgesLocked(uint64_t now_ns) {
  size_t due = 0;
  while (!edges_.empty() && edges_.top() <= now_ns) {
    edges_.pop();
    due++;
  }
  // Edges count as raised when taken, slightly before RaiseEdges pulses the line.
  edges_raised_ += due;
  return due;
}

void OrvSimStImu::RaiseEdges(size_t edges) {
  for (size_t i = 0; i < edges; i++) {
    // Must run without model_mutex_, as it calls into the base. Each edge is a full high and low
    // pulse, so several due at once stay separate edges.
    SetIrq(true);
    SetIrq(false);
  }
}

void OrvSimStImu::Advance(uint64_t ns) {
  const uint64_t target = OrvGetCurrentTimeNs() + ns;
  for (;;) {
    const uint64_t now = OrvGetCurrentTimeNs();
    size_t due = 0;
    uint64_t stop = 0;
    std::function<void()> settle;
    std::function<void()> step_settle;
    {
      OrvLockGuard lock(model_mutex_);
      CatchUpLocked(now);
      due = TakeDueEdgesLocked(now);
      stop = NextStopLocked(now);
      // The callbacks are copied so that they can run after the lock is released; they may then
      // call back into the model.
      settle = settle_;
      step_settle = step_settle_;
    }
    if (due != 0) {
      RaiseEdges(due);
      if (settle) {
        settle();
        // A settle that moved the clock (a test's late handling) may take it past the end.
        const uint64_t after = OrvGetCurrentTimeNs();
        if (after != now && after >= target) {
          return;
        }
      }
      // Goes round again before moving the clock, since handling the edge may have changed
      // registers and with them the next stop. Edges due exactly at the target are raised too,
      // because this comes before the end test.
      continue;
    }
    if (now >= target) {
      return;
    }
    const uint64_t next = stop != 0 && stop < target ? stop : target;
    // A clock that cannot be moved ends the call; otherwise the loop would spin without time
    // passing.
    if (!compat::AdvanceClockNs(static_cast<int64_t>(next - now))) {
      return;
    }
    if (step_settle) {
      step_settle();
    }
  }
}

void OrvSimStImu::Tick() {
  size_t due = 0;
  {
    OrvLockGuard lock(model_mutex_);
    const uint64_t now = OrvGetCurrentTimeNs();
    CatchUpLocked(now);
    // Edges whose latency has not yet run out stay queued for a later Tick or Advance.
    due = TakeDueEdgesLocked(now);
  }
  RaiseEdges(due);
}

// ---- Reading back ----

uint64_t OrvSimStImu::Produced(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].Produced(OrvGetCurrentTimeNs());
}

size_t OrvSimStImu::QueuedEdges() {
  OrvLockGuard lock(model_mutex_);
  return edges_.size();
}

uint64_t OrvSimStImu::RunBase(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].base();
}

uint64_t OrvSimStImu::SampleTimeNs(Sensor sensor, uint64_t n) {
  OrvLockGuard lock(model_mutex_);
  if (n >= clocks_[sensor].base()) {
    return clocks_[sensor].SampleTimeNs(n);
  }
  for (const Segment& s : history_[sensor]) {
    // A past run holds the numbers from its base up to, but not including, end_count, so one that
    // made no samples matches nothing.
    if (n >= s.clock.base() && n < s.end_count) {
      return s.clock.SampleTimeNs(n);
    }
  }
  return 0;
}

OrvSimStImu::Vec OrvSimStImu::EncodeIndex(uint64_t n, int16_t z) {
  // 14 bits in each word keep both values non-negative in an int16_t. 20000 becomes x 3616 and y
  // 1, and decodes as 3616 | 1 << 14. Numbers from 2^28 on wrap.
  return {static_cast<int16_t>(n & 0x3FFF), static_cast<int16_t>((n >> 14) & 0x3FFF), z};
}

uint64_t OrvSimStImu::DecodeIndex(float x_raw, float y_raw) {
  return static_cast<uint64_t>(std::lround(x_raw)) | static_cast<uint64_t>(std::lround(y_raw)) << 14;
}

size_t OrvSimStImu::FifoWords() {
  OrvLockGuard lock(model_mutex_);
  // Unlike Produced, which asks the clock alone, the FIFO has to be caught up before its size is
  // current.
  CatchUpLocked(OrvGetCurrentTimeNs());
  return fifo_.size();
}

uint64_t OrvSimStImu::FifoLost() {
  OrvLockGuard lock(model_mutex_);
  return fifo_lost_;
}

uint64_t OrvSimStImu::EdgesRaised() {
  OrvLockGuard lock(model_mutex_);
  return edges_raised_;
}

uint64_t OrvSimStImu::PeriodNs(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].period_ns();
}

// ---- Registers ----

void OrvSimStImu::ResetLocked(Regs& regs, uint64_t now_ns) {
  // Comes before ApplyRatesLocked, which asks the chip for the periods its registers now select.
  // Sample counts, the slot counter, queued edges and the test's set-up are not touched here.
  ResetRegsLocked(regs);
  regs[kRegWhoAmI] = traits_.who_am_i;
  regs[kRegCtrl3] = traits_.ctrl3_default;
  int1_ctrl_ = 0;
  md1_cfg_ = 0;
  tap_cfg0_ = 0;
  fifo_ctrl_ = {};
  wake_up_src_ = 0;
  fifo_.clear();
  fifo_byte_ = 0;
  overflow_ = false;
  ApplyRatesLocked(now_ns);
  reset_busy_.Start();
}

void OrvSimStImu::KeepRegister(uint8_t reg, uint8_t* field) {
  SetWriteHook(reg, [this, field](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // Must precede the store: the time gone by is still played with the old value. `field` is kept
    // by the hook, so it has to live as long as this object.
    CatchUpLocked(OrvGetCurrentTimeNs());
    *field = value;
  });
}

void OrvSimStImu::KeepRateRegister(uint8_t reg, uint8_t* field) {
  SetWriteHook(reg, [this, field](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t t = OrvGetCurrentTimeNs();
    CatchUpLocked(t);
    // Taken before the store, so that a write which leaves both rate codes as they were, such as
    // one changing only other bits, adds no configuration word.
    const uint8_t codes = RateCodesLocked();
    *field = value;
    ApplyRatesLocked(t);
    if (RateCodesLocked() != codes) {
      ConfigChangeLocked();
    }
  });
}

void OrvSimStImu::InstallHooks() {
  const auto now = [] { return OrvGetCurrentTimeNs(); };
  SetReadHook(kRegCtrl3, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    // Bit 0 shows whether the reset is still busy, whatever the stored register holds there.
    return static_cast<uint8_t>(reset_busy_.Read() ? regs[reg] | kCtrl3Reset : regs[reg] & ~kCtrl3Reset);
  });
  SetWriteHook(kRegCtrl3, [this, now](Regs& regs, uint8_t, uint8_t value) {
    if ((value & kCtrl3Reset) == 0) {
      return;
    }
    OrvLockGuard lock(model_mutex_);
    // Edges caused before the reset are still scheduled under the old routing.
    CatchUpLocked(now());
    ResetLocked(regs, now());
  });
  KeepRegister(kRegInt1Ctrl, &int1_ctrl_);
  KeepRegister(kRegTapCfg0, &tap_cfg0_);
  KeepRegister(kRegMd1Cfg, &md1_cfg_);
  for (uint8_t i = 0; i < 4; i++) {
    SetWriteHook(static_cast<uint8_t>(kRegFifoCtrl1 + i), [this, now, i](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      CatchUpLocked(now());
      const uint8_t old = fifo_ctrl_[i];
      fifo_ctrl_[i] = value;
      // Only FIFO_CTRL4 holds the mode. The count of lost words survives, so a test can read it
      // after a bypass.
      if (i == 3 && (value & 0x07) == 0) {
        // Bypass mode empties the FIFO.
        fifo_.clear();
        fifo_byte_ = 0;
        overflow_ = false;
      }
      if (i == 2 && old != value) {
        // As in ApplyRatesLocked, slots count at the new batch rates only from the change on.
        slot_ns_ = std::max(slot_ns_, now());
        ConfigChangeLocked();
      }
    });
  }
  SetReadHook(traits_.wake_up_src_reg, [this, now](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(now());
    // Copied first, so the read that clears the events still returns them.
    const uint8_t value = wake_up_src_;
    if ((tap_cfg0_ & traits_.clear_on_read) != 0) {
      wake_up_src_ = 0;
    }
    return value;
  });
  SetReadHook(kRegStatus, [this, now](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t t = now();
    CatchUpLocked(t);
    return OrvSimDataReady(clocks_, read_, t);
  });
  // The data registers: the first byte latches the newest sample, which clears its data-ready bit.
  const auto data = [this, now](uint8_t first, Sensor sensor, size_t words) {
    SetReadHook(first, [this, now, first, sensor, words](Regs& regs, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t t = now();
      CatchUpLocked(t);
      const uint64_t produced = clocks_[sensor].Produced(t);
      // With 5 samples produced this is number 4; before the first one the registers read 0.
      const Vec v = produced != 0 ? WordsLocked(sensor, produced - 1) : Vec{};
      for (size_t k = 0; k < words; k++) {
        // All the words are stored at the first byte's read, so a burst takes its later bytes from
        // the same sample even if a new one comes meanwhile.
        OrvSimPutLe16(&regs[first + 2 * k], v[k]);
      }
      // Marks older samples as read too, since the registers hold only the newest.
      read_[sensor] = produced;
      return regs[first];
    });
  };
  data(kRegOutTemp, kTemp, 1);
  data(kRegOutGyro, kGyr, 3);
  data(kRegOutAccel, kAcc, 3);
  // FIFO_STATUS1 latches FIFO_STATUS2 (read with it) and clears the overrun flag.
  SetReadHook(traits_.fifo_status_reg, [this, now](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(now());
    const size_t count = fifo_.size();
    const uint16_t wm = WatermarkLocked();
    // 300 words are 0x12C: 0x2C is returned and 0x01 goes here, within the chip's mask. Above it
    // stand the flags for watermark (0x80), overrun (0x40) and full (0x20).
    auto status2 = static_cast<uint8_t>((count >> 8) & traits_.count_high_mask);
    status2 |= wm != 0 && count >= wm ? 0x80 : 0;
    status2 |= overflow_ ? 0x40 : 0;
    status2 |= count >= capacity_ ? 0x20 : 0;
    // Cleared only after it went into status2, so each overrun is reported once.
    overflow_ = false;
    regs[traits_.fifo_status_reg + 1] = status2;
    // The count is already fixed, so words that come during the delay appear only at the next
    // catch-up.
    if (status_read_delay_ns_ != 0) {
      (void)compat::AdvanceClockNs(static_cast<int64_t>(status_read_delay_ns_));
    }
    return static_cast<uint8_t>(count & 0xFF);
  });
  SetReadHook(kRegTimestamp, [this, now](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint32_t ticks = TicksLocked(now());
    // All four bytes come from one instant, so a carry between bytes cannot tear the value.
    for (size_t k = 0; k < 4; k++) {
      regs[kRegTimestamp + k] = static_cast<uint8_t>(ticks >> (8 * k));
    }
    return regs[kRegTimestamp];
  });
}

OrvErr OrvSimStImu::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  // Only a one-byte address of 0x78 followed by a read is the port; other transfers take the
  // base's path.
  if (tx_len != 1 || tx[0] != kRegFifoData || rx_len == 0) {
    return Transfer(tx, tx_len, rx, rx_len);
  }
  // The FIFO port: every byte is the FIFO's next.
  OrvErr err = BeginTransaction(kRegFifoData, 1);
  if (err == kOrvErrNone) {
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(OrvGetCurrentTimeNs());
    for (size_t i = 0; i < rx_len; i++) {
      if (fifo_.empty()) {
        // An empty FIFO pads the rest with 0, so a reader sees words with tag 0.
        rx[i] = 0;
        continue;
      }
      rx[i] = fifo_.front()[fifo_byte_];
      // The place within a word lasts across transfers: after a 10-byte read of two full words,
      // the next read starts at byte 3 of the second.
      if (++fifo_byte_ == kWordSize) {
        fifo_.pop_front();
        fifo_byte_ = 0;
      }
    }
  } else {
    // A failed transfer takes no bytes from the FIFO, so a retry can still read them.
    std::memset(rx, 0, rx_len);
  }
  LogEntry entry{false, 0, true, std::vector<uint8_t>(tx, tx + tx_len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  // The model lock has been released by here, as AppendLog belongs to the base.
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
