#include "sim/orv_sim_lsm6dsr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kCtrl3Reset = 0x01;
constexpr uint8_t kCtrl3Default = 0x04;
constexpr uint8_t kInt1DrdyXl = 0x01;
constexpr uint8_t kInt1DrdyG = 0x02;
constexpr uint8_t kInt1FifoTh = 0x08;
constexpr uint8_t kInt1FifoFull = 0x20;
constexpr uint8_t kTagGyro = 1;
constexpr uint8_t kTagAccel = 2;
constexpr uint8_t kTagTemp = 3;
constexpr uint8_t kTagTimestamp = 4;
constexpr uint8_t kTagConfig = 5;
constexpr uint8_t kFifoModeFifo = 1;
// One catch-up produces at most this many FIFO samples of one sensor: more than any FIFO holds.
constexpr uint64_t kMaxEvents = 4096;
// Grid periods (in oscillator steps) of the output-data-rate codes 1..10.
constexpr uint32_t kCoefficients[11] = {0, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
// The temperature's data rate (52 Hz) and its FIFO batch rates by code.
constexpr uint32_t kTempCoefficient = 128;
constexpr uint32_t kTempBatchCoefficients[4] = {0, 4096, 512, 128};
// Accelerometer sensitivity in mg per word by FS_XL code: +-2 g, +-16 g, +-4 g, +-8 g.
constexpr double kAccelMg[4] = {0.061, 0.488, 0.122, 0.244};
// Gyroscope sensitivity in mdps per word by FS_G code: 250, 500, 1000, 2000 dps.
constexpr double kGyroMdps[4] = {8.75, 17.5, 35.0, 70.0};

int16_t Clamp16(double v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

void PutWord(uint8_t* out, int16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

}  // namespace

OrvSimLsm6dsr::OrvSimLsm6dsr(uint8_t who_am_i) : who_am_i_(who_am_i) {
  {
    OrvLockGuard lock(model_mutex_);
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs));
    caught_up_ns_ = OrvGetCurrentTimeNs();
    tick_epoch_ns_ = caught_up_ns_;
  }
  SetResetValue(kRegWhoAmI, who_am_i);
  SetResetValue(kRegCtrl3C, kCtrl3Default);
  SetResetValue(kRegInternalFreqFine, 0);
  InstallHooks();
}

// ---- Set-up ----

void OrvSimLsm6dsr::SetSource(Sensor sensor, Source source) {
  OrvLockGuard lock(model_mutex_);
  sources_[sensor] = std::move(source);
  physical_[sensor].reset();
}

void OrvSimLsm6dsr::SetPhysical(Sensor sensor, Si value) {
  OrvLockGuard lock(model_mutex_);
  physical_[sensor] = value;
}

void OrvSimLsm6dsr::SetSelfTestOffset(Sensor sensor, Vec offset) {
  OrvLockGuard lock(model_mutex_);
  if (sensor != kTemp) {
    self_test_offset_[sensor] = offset;
  }
}

void OrvSimLsm6dsr::SetOscillatorError(double e) {
  {
    OrvLockGuard lock(model_mutex_);
    e_ = e;
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs * (1.0 + e)));
  }
  const double fine = std::round((1.0 / (1.0 + e) - 1.0) / 0.0015);
  const auto trim = static_cast<int8_t>(std::clamp(fine, -128.0, 127.0));
  SetResetValue(kRegInternalFreqFine, static_cast<uint8_t>(trim));
}

void OrvSimLsm6dsr::SetTicks(uint32_t ticks) {
  OrvLockGuard lock(model_mutex_);
  tick_epoch_ns_ = OrvGetCurrentTimeNs();
  tick_offset_ = ticks;
}

void OrvSimLsm6dsr::SetFifoCapacity(size_t words) {
  OrvLockGuard lock(model_mutex_);
  capacity_ = std::clamp<size_t>(words, 1, 1023);
}

void OrvSimLsm6dsr::SetResetReads(int reads) {
  OrvLockGuard lock(model_mutex_);
  reset_reads_ = reads;
}

void OrvSimLsm6dsr::SetIntLatency(uint64_t latency_ns, uint64_t jitter_ns, uint32_t seed) {
  OrvLockGuard lock(model_mutex_);
  latency_ns_ = latency_ns;
  jitter_ns_ = jitter_ns;
  rng_.seed(seed);
}

void OrvSimLsm6dsr::SetStatusReadDelay(uint64_t ns) {
  OrvLockGuard lock(model_mutex_);
  status_read_delay_ns_ = ns;
}

void OrvSimLsm6dsr::SetEdgeSettle(std::function<void()> settle) {
  OrvLockGuard lock(model_mutex_);
  settle_ = std::move(settle);
}

void OrvSimLsm6dsr::TriggerEvent(Event event) {
  OrvLockGuard lock(model_mutex_);
  const uint64_t now = OrvGetCurrentTimeNs();
  CatchUpLocked(now);
  // The embedded functions run on the accelerometer.
  if ((ctrl1_xl_ >> 4) == 0) {
    return;
  }
  if ((tap_cfg0_ & 0x01) != 0) {
    wake_up_src_ |= event;
  }
  const uint8_t route = event == kWakeUp ? 0x20 : (event == kSleep ? 0x80 : 0x10);
  if ((md1_cfg_ & route) != 0 && (tap_cfg2_ & 0x80) != 0) {
    ScheduleEdgeLocked(now);
  }
}

// ---- Time ----

uint64_t OrvSimLsm6dsr::GridPeriodLocked(uint32_t coefficient) const { return coefficient * grid_ns_; }

uint64_t OrvSimLsm6dsr::AccelPeriodLocked() const {
  const uint8_t code = ctrl1_xl_ >> 4;
  return code < std::size(kCoefficients) ? GridPeriodLocked(kCoefficients[code]) : 0;
}

uint64_t OrvSimLsm6dsr::GyroPeriodLocked() const {
  const uint8_t code = ctrl2_g_ >> 4;
  return code < std::size(kCoefficients) ? GridPeriodLocked(kCoefficients[code]) : 0;
}

uint64_t OrvSimLsm6dsr::TempFifoPeriodLocked() const {
  return GridPeriodLocked(kTempBatchCoefficients[(fifo_ctrl_[3] >> 4) & 0x03]);
}

void OrvSimLsm6dsr::RunLocked(Sensor sensor, uint64_t period_ns, uint64_t now_ns) {
  OrvSimSampleClock& clock = clocks_[sensor];
  if (clock.period_ns() == period_ns) {
    return;
  }
  // The run that ends stays known for the times of its samples.
  history_[sensor].push_back({clock, clock.Produced(now_ns)});
  clock.Run(now_ns, 0);
  if (period_ns != 0) {
    // On the grid: the first sample at the first multiple of the period after now.
    clock.Run(now_ns / period_ns * period_ns, period_ns);
  }
}

void OrvSimLsm6dsr::ApplyRatesLocked(uint64_t now_ns) {
  // The slots count on at the new rates from now.
  slot_ns_ = std::max(slot_ns_, now_ns);
  const uint64_t accel = AccelPeriodLocked();
  const uint64_t gyro = GyroPeriodLocked();
  RunLocked(kAcc, accel, now_ns);
  RunLocked(kGyr, gyro, now_ns);
  RunLocked(kTemp, accel != 0 || gyro != 0 ? GridPeriodLocked(kTempCoefficient) : 0, now_ns);
}

uint32_t OrvSimLsm6dsr::TicksLocked(uint64_t now_ns) const {
  const double tick = kTickNs * (1.0 + e_);
  const uint64_t elapsed = now_ns > tick_epoch_ns_ ? now_ns - tick_epoch_ns_ : 0;
  return static_cast<uint32_t>(tick_offset_ + static_cast<uint64_t>(static_cast<double>(elapsed) / tick));
}

OrvSimLsm6dsr::Vec OrvSimLsm6dsr::WordsLocked(Sensor sensor, uint64_t n) const {
  Vec v = {};
  if (physical_[sensor]) {
    const Si& si = *physical_[sensor];
    if (sensor == kAcc) {
      const double lsb = kAccelMg[(ctrl1_xl_ >> 2) & 0x03] * 9.80665e-3;
      v = {Clamp16(si[0] / lsb), Clamp16(si[1] / lsb), Clamp16(si[2] / lsb)};
    } else if (sensor == kGyr) {
      double mdps = kGyroMdps[(ctrl2_g_ >> 2) & 0x03];
      if ((ctrl2_g_ & 0x02) != 0) {
        mdps = 4.375;
      } else if ((ctrl2_g_ & 0x01) != 0) {
        mdps = 140.0;
      }
      const double lsb = mdps * 1e-3 * M_PI / 180.0;
      v = {Clamp16(si[0] / lsb), Clamp16(si[1] / lsb), Clamp16(si[2] / lsb)};
    } else {
      v = {Clamp16((si[0] - 25.0) * 256.0), 0, 0};
    }
  } else if (sources_[sensor]) {
    v = sources_[sensor](n);
  }
  if (sensor != kTemp) {
    const uint8_t st = sensor == kAcc ? ctrl5_c_ & 0x03 : (ctrl5_c_ >> 2) & 0x03;
    const int sign = st == 1 ? 1 : (st == 2 ? -1 : 0);
    for (size_t i = 0; i < 3; i++) {
      v[i] = Clamp16(v[i] + sign * self_test_offset_[sensor][i]);
    }
  }
  return v;
}

void OrvSimLsm6dsr::ScheduleEdgeLocked(uint64_t cause_ns) {
  const uint64_t jitter = jitter_ns_ != 0 ? rng_() % (jitter_ns_ + 1) : 0;
  edges_.push(cause_ns + latency_ns_ + jitter);
}

void OrvSimLsm6dsr::PushWordLocked(const Word& word, uint64_t time_ns) {
  if (fifo_.size() >= capacity_) {
    overflow_ = true;
    fifo_lost_++;
    if ((fifo_ctrl_[3] & 0x07) == kFifoModeFifo) {
      // FIFO mode stops when full.
      return;
    }
    fifo_.pop_front();
    fifo_byte_ = 0;
    fifo_.push_back(word);
    return;
  }
  const size_t before = fifo_.size();
  fifo_.push_back(word);
  const uint16_t wm = WatermarkLocked();
  if (wm != 0 && before < wm && fifo_.size() >= wm && (int1_ctrl_ & kInt1FifoTh) != 0) {
    ScheduleEdgeLocked(time_ns);
  }
  if (fifo_.size() == capacity_ && (int1_ctrl_ & kInt1FifoFull) != 0) {
    ScheduleEdgeLocked(time_ns);
  }
}

void OrvSimLsm6dsr::ConfigChangeLocked() {
  if (!BatchingLocked()) {
    return;
  }
  Word word = {};
  word[0] = static_cast<uint8_t>(kTagConfig << 3 | (slot_ % 4) << 1);
  word[6] = static_cast<uint8_t>(((ctrl2_g_ >> 4) << 4) | (ctrl1_xl_ >> 4));
  PushWordLocked(word, caught_up_ns_);
}

void OrvSimLsm6dsr::CatchUpLocked(uint64_t now_ns) {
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
    add(s, s == kGyr ? 0 : 1, clock.Produced(from), clock.Produced(now_ns),
        [&clock](uint64_t n) { return clock.SampleTimeNs(n); }, [](uint64_t n) { return n; });
  }
  const uint64_t temp = clocks_[kTemp].period_ns() != 0 ? TempFifoPeriodLocked() : 0;
  if (temp != 0) {
    fast = fast == 0 ? temp : fast;
    const OrvSimSampleClock& clock = clocks_[kTemp];
    add(kTemp, 2, from / temp + 1, now_ns / temp + 1, [temp](uint64_t k) { return k * temp; },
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
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.order < b.order; });
  static constexpr uint32_t kDecimation[4] = {0, 1, 8, 32};
  const uint32_t decimation = (ctrl10_c_ & 0x20) != 0 ? kDecimation[fifo_ctrl_[3] >> 6] : 0;
  for (size_t i = 0; i < events.size(); i++) {
    const Event& e = events[i];
    // The slot counter counts on from the last slot, one a period of the fastest sensor: a word
    // between its slots belongs to the last one.
    const uint64_t since = e.t > slot_ns_ ? e.t - slot_ns_ : 0;
    const bool on_grid = e.t % fast == 0;
    const uint64_t slot = slot_ + (on_grid ? (since + fast - 1) / fast : since / fast);
    if (on_grid && slot != slot_) {
      slot_ = slot;
      slot_ns_ = e.t;
    }
    const uint8_t tag = e.sensor == kAcc ? kTagAccel : (e.sensor == kGyr ? kTagGyro : kTagTemp);
    Word word = {};
    word[0] = static_cast<uint8_t>(tag << 3 | (slot % 4) << 1);
    const Vec v = WordsLocked(e.sensor, e.n);
    for (size_t k = 0; k < 3; k++) {
      PutWord(&word[1 + 2 * k], v[k]);
    }
    PushWordLocked(word, e.t);
    // A timestamp after the last word of each decimated slot of the fastest sensor.
    const bool last_of_slot = i + 1 == events.size() || events[i + 1].t != e.t;
    if (decimation != 0 && last_of_slot && on_grid && slot % decimation == 0) {
      Word ts = {};
      ts[0] = static_cast<uint8_t>(kTagTimestamp << 3 | (slot % 4) << 1);
      const uint32_t ticks = TicksLocked(e.t);
      for (size_t k = 0; k < 4; k++) {
        ts[1 + k] = static_cast<uint8_t>(ticks >> (8 * k));
      }
      PushWordLocked(ts, e.t);
    }
  }
}

uint64_t OrvSimLsm6dsr::NextSampleLocked(Sensor sensor, uint64_t now_ns) const {
  const OrvSimSampleClock& clock = clocks_[sensor];
  return clock.period_ns() != 0 ? clock.SampleTimeNs(clock.Produced(now_ns)) : 0;
}

uint64_t OrvSimLsm6dsr::NextStopLocked(uint64_t now_ns) const {
  uint64_t next = edges_.empty() ? 0 : edges_.top();
  const auto consider = [&](uint64_t t) {
    if (t > now_ns && (next == 0 || t < next)) {
      next = t;
    }
  };
  if ((int1_ctrl_ & kInt1DrdyXl) != 0) {
    consider(NextSampleLocked(kAcc, now_ns));
  }
  if ((int1_ctrl_ & kInt1DrdyG) != 0) {
    consider(NextSampleLocked(kGyr, now_ns));
  }
  if (BatchingLocked() && (int1_ctrl_ & (kInt1FifoTh | kInt1FifoFull)) != 0) {
    consider(NextSampleLocked(kAcc, now_ns));
    consider(NextSampleLocked(kGyr, now_ns));
    const uint64_t temp = clocks_[kTemp].period_ns() != 0 ? TempFifoPeriodLocked() : 0;
    if (temp != 0) {
      consider((now_ns / temp + 1) * temp);
    }
  }
  return next;
}

size_t OrvSimLsm6dsr::TakeDueEdgesLocked(uint64_t now_ns) {
  size_t due = 0;
  while (!edges_.empty() && edges_.top() <= now_ns) {
    edges_.pop();
    due++;
  }
  edges_raised_ += due;
  return due;
}

void OrvSimLsm6dsr::RaiseEdges(size_t edges) {
  for (size_t i = 0; i < edges; i++) {
    SetIrq(true);
    SetIrq(false);
  }
}

void OrvSimLsm6dsr::Advance(uint64_t ns) {
  const uint64_t target = OrvGetCurrentTimeNs() + ns;
  for (;;) {
    const uint64_t now = OrvGetCurrentTimeNs();
    size_t due = 0;
    uint64_t stop = 0;
    std::function<void()> settle;
    {
      OrvLockGuard lock(model_mutex_);
      CatchUpLocked(now);
      due = TakeDueEdgesLocked(now);
      stop = NextStopLocked(now);
      settle = settle_;
    }
    if (due != 0) {
      RaiseEdges(due);
      if (settle) {
        settle();
      }
      continue;
    }
    if (now >= target) {
      return;
    }
    const uint64_t next = stop != 0 && stop < target ? stop : target;
    if (!compat::AdvanceClockNs(static_cast<int64_t>(next - now))) {
      return;
    }
  }
}

void OrvSimLsm6dsr::Tick() {
  size_t due = 0;
  {
    OrvLockGuard lock(model_mutex_);
    const uint64_t now = OrvGetCurrentTimeNs();
    CatchUpLocked(now);
    due = TakeDueEdgesLocked(now);
  }
  RaiseEdges(due);
}

// ---- Inspection ----

uint64_t OrvSimLsm6dsr::Produced(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].Produced(OrvGetCurrentTimeNs());
}

uint64_t OrvSimLsm6dsr::RunBase(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].base();
}

uint64_t OrvSimLsm6dsr::SampleTimeNs(Sensor sensor, uint64_t n) {
  OrvLockGuard lock(model_mutex_);
  if (n >= clocks_[sensor].base()) {
    return clocks_[sensor].SampleTimeNs(n);
  }
  for (const Segment& s : history_[sensor]) {
    if (n >= s.clock.base() && n < s.end_count) {
      return s.clock.SampleTimeNs(n);
    }
  }
  return 0;
}

OrvSimLsm6dsr::Vec OrvSimLsm6dsr::EncodeIndex(uint64_t n, int16_t z) {
  return {static_cast<int16_t>(n & 0x3FFF), static_cast<int16_t>((n >> 14) & 0x3FFF), z};
}

uint64_t OrvSimLsm6dsr::DecodeIndex(float x_raw, float y_raw) {
  return static_cast<uint64_t>(std::lround(x_raw)) | static_cast<uint64_t>(std::lround(y_raw)) << 14;
}

size_t OrvSimLsm6dsr::FifoWords() {
  OrvLockGuard lock(model_mutex_);
  CatchUpLocked(OrvGetCurrentTimeNs());
  return fifo_.size();
}

uint64_t OrvSimLsm6dsr::FifoLost() {
  OrvLockGuard lock(model_mutex_);
  return fifo_lost_;
}

uint64_t OrvSimLsm6dsr::EdgesRaised() {
  OrvLockGuard lock(model_mutex_);
  return edges_raised_;
}

int8_t OrvSimLsm6dsr::InternalFreqFine() { return static_cast<int8_t>(Peek(kRegInternalFreqFine)); }

uint64_t OrvSimLsm6dsr::PeriodNs(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].period_ns();
}

// ---- Registers ----

void OrvSimLsm6dsr::ResetLocked(Regs& regs, uint64_t now_ns) {
  const uint8_t trim = regs[kRegInternalFreqFine];
  regs.fill(0);
  regs[kRegWhoAmI] = who_am_i_;
  regs[kRegCtrl3C] = kCtrl3Default;
  regs[kRegInternalFreqFine] = trim;
  ctrl1_xl_ = 0;
  ctrl2_g_ = 0;
  ctrl5_c_ = 0;
  ctrl10_c_ = 0;
  int1_ctrl_ = 0;
  md1_cfg_ = 0;
  tap_cfg0_ = 0;
  tap_cfg2_ = 0;
  fifo_ctrl_ = {};
  wake_up_src_ = 0;
  fifo_.clear();
  fifo_byte_ = 0;
  overflow_ = false;
  ApplyRatesLocked(now_ns);
  reset_reads_left_ = reset_reads_;
}

void OrvSimLsm6dsr::InstallHooks() {
  const auto now = [] { return OrvGetCurrentTimeNs(); };
  SetReadHook(kRegCtrl3C, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    if (reset_reads_left_ < 0) {
      return static_cast<uint8_t>(regs[reg] | kCtrl3Reset);
    }
    if (reset_reads_left_ > 0) {
      reset_reads_left_--;
      return static_cast<uint8_t>(regs[reg] | kCtrl3Reset);
    }
    return static_cast<uint8_t>(regs[reg] & ~kCtrl3Reset);
  });
  SetWriteHook(kRegCtrl3C, [this, now](Regs& regs, uint8_t, uint8_t value) {
    if ((value & kCtrl3Reset) == 0) {
      return;
    }
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(now());
    ResetLocked(regs, now());
  });
  // The registers the time-driven parts use; each caught up before it changes.
  const auto keep = [this, now](uint8_t reg, uint8_t* field) {
    SetWriteHook(reg, [this, now, field](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      CatchUpLocked(now());
      *field = value;
    });
  };
  keep(kRegInt1Ctrl, &int1_ctrl_);
  keep(kRegCtrl5C, &ctrl5_c_);
  keep(kRegCtrl10C, &ctrl10_c_);
  keep(kRegTapCfg0, &tap_cfg0_);
  keep(kRegTapCfg2, &tap_cfg2_);
  keep(kRegMd1Cfg, &md1_cfg_);
  for (uint8_t i = 0; i < 4; i++) {
    SetWriteHook(static_cast<uint8_t>(kRegFifoCtrl1 + i), [this, now, i](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      CatchUpLocked(now());
      const uint8_t old = fifo_ctrl_[i];
      fifo_ctrl_[i] = value;
      if (i == 3 && (value & 0x07) == 0) {
        // Bypass mode empties the FIFO.
        fifo_.clear();
        fifo_byte_ = 0;
        overflow_ = false;
      }
      if (i == 2 && old != value) {
        slot_ns_ = std::max(slot_ns_, now());
        ConfigChangeLocked();
      }
    });
  }
  for (uint8_t reg : {kRegCtrl1Xl, kRegCtrl2G}) {
    SetWriteHook(reg, [this, now, reg](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t t = now();
      CatchUpLocked(t);
      uint8_t& field = reg == kRegCtrl1Xl ? ctrl1_xl_ : ctrl2_g_;
      const bool rate_changed = (field >> 4) != (value >> 4);
      field = value;
      ApplyRatesLocked(t);
      if (rate_changed) {
        ConfigChangeLocked();
      }
    });
  }
  SetReadHook(kRegWakeUpSrc, [this, now](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(now());
    const uint8_t value = wake_up_src_;
    if ((tap_cfg0_ & 0x40) != 0) {
      wake_up_src_ = 0;
    }
    return value;
  });
  SetReadHook(kRegStatus, [this, now](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t t = now();
    CatchUpLocked(t);
    uint8_t status = 0;
    for (size_t s = 0; s < 3; s++) {
      status |= clocks_[s].Produced(t) > read_[s] ? static_cast<uint8_t>(1u << s) : 0;
    }
    return status;
  });
  // The data registers: the first byte latches the newest sample, which clears its data-ready bit.
  const auto data = [this, now](uint8_t first, Sensor sensor, size_t words) {
    SetReadHook(first, [this, now, first, sensor, words](Regs& regs, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t t = now();
      CatchUpLocked(t);
      const uint64_t produced = clocks_[sensor].Produced(t);
      const Vec v = produced != 0 ? WordsLocked(sensor, produced - 1) : Vec{};
      for (size_t k = 0; k < words; k++) {
        PutWord(&regs[first + 2 * k], v[k]);
      }
      read_[sensor] = produced;
      return regs[first];
    });
  };
  data(kRegOutTemp, kTemp, 1);
  data(kRegOutGyro, kGyr, 3);
  data(kRegOutAccel, kAcc, 3);
  SetReadHook(kRegFifoStatus1, [this, now](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    CatchUpLocked(now());
    const size_t count = fifo_.size();
    const uint16_t wm = WatermarkLocked();
    uint8_t status2 = static_cast<uint8_t>((count >> 8) & 0x03);
    status2 |= wm != 0 && count >= wm ? 0x80 : 0;
    status2 |= overflow_ ? 0x40 : 0;
    status2 |= count >= capacity_ ? 0x20 : 0;
    overflow_ = false;
    regs[kRegFifoStatus2] = status2;
    if (status_read_delay_ns_ != 0) {
      (void)compat::AdvanceClockNs(static_cast<int64_t>(status_read_delay_ns_));
    }
    return static_cast<uint8_t>(count & 0xFF);
  });
  SetReadHook(kRegTimestamp, [this, now](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint32_t ticks = TicksLocked(now());
    for (size_t k = 0; k < 4; k++) {
      regs[kRegTimestamp + k] = static_cast<uint8_t>(ticks >> (8 * k));
    }
    return regs[kRegTimestamp];
  });
}

OrvErr OrvSimLsm6dsr::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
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
        rx[i] = 0;
        continue;
      }
      rx[i] = fifo_.front()[fifo_byte_];
      if (++fifo_byte_ == kWordSize) {
        fifo_.pop_front();
        fifo_byte_ = 0;
      }
    }
  } else {
    std::memset(rx, 0, rx_len);
  }
  LogEntry entry{false, 0, true, std::vector<uint8_t>(tx, tx + tx_len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
