#include "drivers/motion/st_fifo_time_sync.h"

#include <cmath>
#include <limits>

#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"

namespace orv {

namespace {

// A float in the 64-bit signed range, truncated toward zero; NaN is 0. Conversions of values
// outside the range (a tick wrap, a broken fit) saturate instead of being undefined.
int64_t SaturatingInt64(float v) {
  if (!(v == v)) {
    return 0;
  }
  if (v >= 9.2233715e18f) {
    return std::numeric_limits<int64_t>::max();
  }
  if (v <= -9.2233715e18f) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(v);
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

StFifoTimeSync::StFifoTimeSync(const StFifoTimeSyncTraits& traits)
    : traits_(traits), kOrvChipLogPrefix(traits.log_prefix), ns_per_tick_(traits.ns_per_tick) {}

uint64_t StFifoTimeSync::Shift(uint64_t ns, int64_t by) {
  if (by >= 0) {
    return SaturatingAdd(ns, static_cast<uint64_t>(by));
  }
  const uint64_t back = by == std::numeric_limits<int64_t>::min() ? static_cast<uint64_t>(1) << 63
                                                                  : static_cast<uint64_t>(-by);
  return back > ns ? 0 : ns - back;
}

void StFifoTimeSync::Reset() {
  interrupt_frame_ = false;
  prev_interrupt_frame_ = false;
  anchored_ = false;
  frame_sample_count_ = 0;
  frame_samples_left_ = 0;
  slot_ts_slot_ = kNoSlot;
  current_slot_ = kNoSlot;
  slot_ts_pending_ = false;
  slot_ts_ticks_ = 0;
  place_pending_ = false;
  place_slot_ = kNoSlot;
  place_ns_ = 0;
  frame_head_ = 0;
  frame_tail_ = 0;
  frames_stored_ = 0;
  prev_frame_end_ns_ = 0;
  interrupt_ns_ = 0;
  trailing_slots_ = 0;
  flush_ns_ = 0;
  ref_config_ns_ = 0;
  period_ns_ = 0;
  offset_ns_ = 0;
  correction_left_ns_ = 0;
  last_sample_ns_ = 0;
  ResetTimestampPair();
}

void StFifoTimeSync::ResetTimestampPair() {
  pair_count_ = 0;
  pair_head_ = 0;
  pair_tail_ = 0;
  fit_count_ = 0;
  base_ = {};
  sum_ticks_ = 0;
  sum_ticks_sq_ = 0;
  sum_ns_ = 0;
  sum_ticks_ns_ = 0;
  ns_per_tick_ = traits_.ns_per_tick;
  next_pair_read_ns_ = 0;
  fit_offset_ns_ = 0;
  fit_error_ns_ = 0;
}

void StFifoTimeSync::SetNominalPeriodNs(uint64_t nominal_ns) {
  nominal_period_ns_ = nominal_ns;
  const float nominal = static_cast<float>(nominal_ns);
  period_upper_ns_ = static_cast<uint64_t>(SaturatingInt64((1.0f + tolerance_) * nominal));
  const int64_t lower = SaturatingInt64((1.0f - tolerance_) * nominal);
  period_lower_ns_ = lower > 0 ? static_cast<uint64_t>(lower) : 0;
}

void StFifoTimeSync::SetPeriodNs(uint64_t period_ns) {
  if (period_ns != nominal_period_ns_) {
    frame_head_ = 0;
    frame_tail_ = 0;
    frames_stored_ = 0;
  }
  period_ns_ = period_ns;
  if (period_ns == 0) {
    // No rate: nothing to bound.
    nominal_period_ns_ = 0;
    period_upper_ns_ = 0;
    period_lower_ns_ = 0;
    return;
  }
  const uint64_t hz = 1'000'000'000 / period_ns;
  SetNominalPeriodNs(hz == 0 ? period_ns : static_cast<uint64_t>(1e9f / static_cast<float>(hz)));
}

void StFifoTimeSync::SetOdrHz(float hz) {
  SetNominalPeriodNs(hz > 0 ? static_cast<uint64_t>(SaturatingInt64(1e9f / hz)) : 0);
}

int64_t StFifoTimeSync::TwoPercent() const { return static_cast<int64_t>(static_cast<float>(period_ns_) * 0.02f); }

int64_t StFifoTimeSync::MinusTwoPercent() const {
  return static_cast<int64_t>(static_cast<float>(period_ns_) * -0.02f);
}

// ---- Tick/time pairs and the fit ----

void StFifoTimeSync::RestartFit(const TimestampPair& pair) {
  ResetTimestampPair();
  // The next pair comes a quarter of the pair-read interval after the base: one read at once (the
  // next drain may follow at once) lies as close to the base as the bus is fast, and passes the
  // fit's check whatever the chip's tick; a quarter of a second spans ten thousand ticks.
  next_pair_read_ns_ = SaturatingAdd(pair.ns, pair_read_interval_ns_ / 4);
  pair_count_ = 1;
  base_ = pair;
}

void StFifoTimeSync::RecordTimestamps(const TimestampPair& pair) {
  if (pair_count_ == 0) {
    RestartFit(pair);
    return;
  }
  // With the base alone it is the latest pair: a pair before it in ticks or time would otherwise
  // enter the fit as a wrapped difference.
  TimestampPair latest = base_;
  if (pair_count_ >= 2) {
    latest = {pairs_[pair_head_].ns + base_.ns, pairs_[pair_head_].ticks + base_.ticks};
    if (pair.ns > latest.ns && pair.ns - latest.ns > kMaxTimestampReadIntervalNs) {
      ORV_CHIP_LOGW("Last timestamps older than kMaxTimestampReadIntervalNs.");
      RestartFit(pair);
      return;
    }
  }
  if (pair.ticks < latest.ticks || pair.ticks < base_.ticks) {
    ORV_LOGW(traits_.overflow_warning, kOrvChipLogPrefix);
    RestartFit(pair);
    return;
  }
  if (pair.ns < latest.ns || pair.ns < base_.ns) {
    ORV_CHIP_LOGW("ORV timestamp is not monotonic!");
    RestartFit(pair);
    return;
  }
  pair_head_ = static_cast<uint8_t>((pair_head_ + 1) % kPairs);
  if (pair_head_ == pair_tail_) {
    pair_tail_ = static_cast<uint8_t>((pair_head_ + 1) % kPairs);
    RemoveFromLinearRegression(pairs_[pair_tail_]);
  }
  pairs_[pair_head_] = {pair.ns - base_.ns, pair.ticks - base_.ticks};
  pair_count_++;
  UpdateLinearRegression(pairs_[pair_head_]);
  fit_error_ns_ = static_cast<int64_t>(pair.ns - base_.ns) - FitDeltaNs(pair.ticks);
  ORV_CHIP_LOGV("%lu pairs. Error: %ldns.", static_cast<unsigned long>(pair_count_), static_cast<long>(fit_error_ns_));
}

void StFifoTimeSync::UpdateLinearRegression(const TimestampPair& relative) {
  const double t = static_cast<double>(relative.ticks);
  const double y = static_cast<double>(relative.ns);
  sum_ticks_ += t;
  sum_ticks_sq_ += t * t;
  sum_ns_ += y;
  sum_ticks_ns_ += t * y;
  fit_count_ = static_cast<uint8_t>(fit_count_ + 1);
  const double n = fit_count_;
  if (fit_count_ < 2) {
    return;
  }
  const double slope_d = (n * sum_ticks_ns_ - sum_ticks_ * sum_ns_) / (n * sum_ticks_sq_ - sum_ticks_ * sum_ticks_);
  // NaN and infinities are outside the range too.
  const float slope = std::fabs(slope_d) < 1e30 ? static_cast<float>(slope_d) : std::numeric_limits<float>::quiet_NaN();
  if (!(slope >= traits_.slope_min && slope <= traits_.slope_max)) {
    ResetTimestampPair();
    return;
  }
  ns_per_tick_ = slope;
  const double offset = (sum_ns_ - sum_ticks_ * static_cast<double>(slope)) / n;
  fit_offset_ns_ = std::fabs(offset) < 9.0e18 ? static_cast<int64_t>(offset) : 0;
  ORV_CHIP_LOGV("%lu: nanoseconds_per_tick_: %f offset: %ld.", static_cast<unsigned long>(pair_count_),
                static_cast<double>(slope), static_cast<long>(fit_offset_ns_));
}

void StFifoTimeSync::RemoveFromLinearRegression(const TimestampPair& relative) {
  const double t = static_cast<double>(relative.ticks);
  const double y = static_cast<double>(relative.ns);
  sum_ticks_ -= t;
  sum_ticks_sq_ -= t * t;
  sum_ns_ -= y;
  sum_ticks_ns_ -= t * y;
  if (fit_count_ > 0) {
    fit_count_--;
  }
}

int64_t StFifoTimeSync::FitDeltaNs(uint64_t ticks) const {
  const int64_t dt = static_cast<int64_t>(ticks) - static_cast<int64_t>(base_.ticks);
  return SaturatingInt64(ns_per_tick_ * static_cast<float>(dt) + static_cast<float>(fit_offset_ns_));
}

uint64_t StFifoTimeSync::ConvertToOrvTimeNs(uint64_t ticks) const { return Shift(base_.ns, FitDeltaNs(ticks)); }

float StFifoTimeSync::MeasuredNsPerTick() const {
  if (fit_count_ >= 2) {
    return ns_per_tick_;
  }
  const TimestampPair& latest = pairs_[pair_head_];
  if (pair_count_ != 2 || latest.ticks == 0) {
    return 0;
  }
  const float slope = static_cast<float>(static_cast<double>(latest.ns) / static_cast<double>(latest.ticks));
  return slope >= traits_.slope_min && slope <= traits_.slope_max ? slope : 0;
}

bool StFifoTimeSync::TickTimeNs(uint64_t ticks, uint64_t* time_ns) const {
  if (FitUsable()) {
    *time_ns = ConvertToOrvTimeNs(ticks);
    return true;
  }
  // The fit checks its second pair against the nominal tick, which a chip whose oscillator is off
  // fails until a third pair gives the fit a slope: a pair-read interval more. In a frame no
  // interrupt pins, the base and that pair measure the tick well enough.
  const float slope = interrupt_frame_ || fit_count_ >= 2 ? 0 : MeasuredNsPerTick();
  if (slope == 0) {
    return false;
  }
  const double dt = static_cast<double>(static_cast<int64_t>(ticks) - static_cast<int64_t>(base_.ticks));
  const double delta = static_cast<double>(slope) * dt;
  *time_ns = std::fabs(delta) < 9.0e18 ? Shift(base_.ns, static_cast<int64_t>(delta)) : 0;
  return *time_ns != 0;
}

bool StFifoTimeSync::FitUsable() const {
  return pair_count_ >= 2 && fit_error_ns_ >= -kMaxFitErrorNs && fit_error_ns_ <= kMaxFitErrorNs;
}

// ---- Frames ----

OrvErr StFifoTimeSync::GetCurrentFifoFrameInfo(FifoFrameInfo* frame) const {
  if (prev_interrupt_frame_) {
    frame->start_ns = prev_frame_end_ns_;
    frame->start_source = kFromInterrupt;
  } else if (anchored_) {
    frame->start_ns = Shift(last_sample_ns_, offset_ns_);
    frame->start_source = kFromLastSample;
  } else {
    frame->start_ns = ref_config_ns_;
    frame->start_source = kFromConfig;
  }
  frame->end_ns = interrupt_frame_ ? interrupt_ns_ : flush_ns_;
  frame->end_source = interrupt_frame_ ? kFromInterrupt : kFromDrain;
  frame->ref_samples = frame_sample_count_;
  if (frame->end_ns < frame->start_ns) {
    ORV_CHIP_LOGV("Invalid frame [%lu .. %lu].", static_cast<unsigned long>(frame->start_ns),
                  static_cast<unsigned long>(frame->end_ns));
    return kOrvErrClient;
  }
  if (frame->ref_samples == 0) {
    ORV_CHIP_LOGV("Empty frame.");
    return kOrvErrClient;
  }
  return kOrvErrNone;
}

void StFifoTimeSync::StoreFifoFrameInfo(const FifoFrameInfo& frame) {
  frames_[frame_head_] = frame;
  frame_head_ = static_cast<uint8_t>((frame_head_ + 1) % kFrames);
  if (frame_head_ == frame_tail_) {
    frame_tail_ = static_cast<uint8_t>((frame_head_ + 1) % kFrames);
  }
  frames_stored_++;
}

uint64_t StFifoTimeSync::EstimatePeriodFromBuffer() const {
  uint64_t sum = 0;
  uint64_t n = 0;
  for (uint8_t i = frame_tail_; i != frame_head_; i = static_cast<uint8_t>((i + 1) % kFrames)) {
    const FifoFrameInfo& f = frames_[i];
    sum += f.ref_samples != 0 ? (f.end_ns - f.start_ns) / f.ref_samples : 0;
    n++;
  }
  return n != 0 ? sum / n : 0;
}

void StFifoTimeSync::UpdateClockEstimate() {
  FifoFrameInfo frame{};
  const OrvErr err = GetCurrentFifoFrameInfo(&frame);
  // The chip's tick, measured over the pairs, measures its oscillator, which runs the samples too:
  // better than the nominal period where no frame is measured (a new rate's first frames), and
  // than frames measured long ago where no interrupt ends the frame (a flush asked for between
  // them measures none).
  const float tick = MeasuredNsPerTick();
  const uint64_t measured =
      tick > 0 && ref_period_ticks_ > 0 ? static_cast<uint64_t>(SaturatingInt64(ref_period_ticks_ * tick)) : 0;
  const bool use_measured = CheckEstimate(measured);
  uint64_t result = use_measured ? measured : nominal_period_ns_;
  uint64_t e2 = 0;
  if (err == kOrvErrNone) {
    e2 = (frame.end_ns - frame.start_ns) / frame.ref_samples;
    if (prev_interrupt_frame_ && interrupt_frame_ && CheckEstimate(e2)) {
      StoreFifoFrameInfo(frame);
      result = e2;
    }
  }
  uint64_t e3 = 0;
  if (frames_stored_ > 0) {
    e3 = EstimatePeriodFromBuffer();
    if (CheckEstimate(e3) && (interrupt_frame_ || !use_measured)) {
      result = e3;
    }
  }
  ORV_CHIP_LOGV("E1:%lu E2:%lu E3(%lu):%lu (err:%d).", static_cast<unsigned long>(nominal_period_ns_),
                static_cast<unsigned long>(e2), static_cast<unsigned long>(frames_stored_),
                static_cast<unsigned long>(e3), static_cast<int>(err));
  period_ns_ = result;
  ORV_CHIP_LOGV("Estimated period: %lu, Offset: %ld.", static_cast<unsigned long>(period_ns_),
                static_cast<long>(offset_ns_));
}

// ---- Samples ----

uint64_t StFifoTimeSync::StepNs() const {
  // The frame's reference samples still to come fit before its drain: stepped at a period longer
  // than the frame allows (a late anchor, a snap to a late end, a new rate's first frames), the
  // last ones would pass the drain, where they would all be stamped alike (or in the future), and
  // the gate would drop all but the first of them.
  if (flush_ns_ == 0 || frame_samples_left_ == 0 || last_sample_ns_ >= flush_ns_) {
    return period_ns_;
  }
  const uint64_t fits = (flush_ns_ - last_sample_ns_) / frame_samples_left_;
  return fits < period_ns_ ? fits : period_ns_;
}

uint64_t StFifoTimeSync::RefEndNs() const {
  return Shift(interrupt_ns_, -static_cast<int64_t>(trailing_slots_ * period_ns_));
}

void StFifoTimeSync::Reanchor(int64_t d) {
  offset_ns_ = d;
  correction_left_ns_ = d;
  window_upper_ns_ = TwoPercent();
  window_lower_ns_ = MinusTwoPercent();
}

void StFifoTimeSync::PlaceChangeFrame(uint64_t start_ns, const ChangeFrame& frame) {
  frame_sample_count_ = frame.ref_samples;
  frame_samples_left_ = frame.ref_samples;
  const uint64_t end = interrupt_frame_ ? interrupt_ns_ : flush_ns_;
  if (frame.ref_samples == 0 || end <= start_ns || period_ns_ == 0) {
    return;
  }
  uint64_t period = period_ns_;
  uint64_t first = 0;
  uint64_t tick_ns = 0;
  const bool ticked = frame.has_tick && frame.tick_ref != 0 && TickTimeNs(frame.ticks, &tick_ns);
  if (ticked && start_ns < tick_ns && tick_ns <= end) {
    // The chip's own time of one slot; in a whole frame the period from there to its end.
    if (frame.whole && frame.ref_samples > frame.tick_ref) {
      const uint64_t e = (end - tick_ns) / (frame.ref_samples - frame.tick_ref);
      period = CheckEstimate(e) ? e : period;
    }
    first = Shift(tick_ns, -static_cast<int64_t>((frame.tick_ref - 1) * period));
  } else {
    // The first sample comes within a period after the change and, in a whole frame, the last by
    // its end: placed back from the end at the period between them, each lies at most a period
    // late. Else the first is a period after the change.
    const uint64_t e = (end - start_ns) / frame.ref_samples;
    if (frame.whole && CheckEstimate(e)) {
      period = e;
      first = Shift(end, -static_cast<int64_t>((frame.ref_samples - 1) * period));
    } else {
      first = SaturatingAdd(start_ns, period);
    }
  }
  place_ns_ = first > start_ns ? first : start_ns;
  place_slot_ = frame.first_slot;
  place_pending_ = true;
  period_ns_ = period;
  // The frame is placed as a whole: its end needs no snap.
  snap_pending_ = false;
}

OrvErr StFifoTimeSync::GetSampleTimestamp(uint8_t sensor, uint8_t slot, uint64_t* timestamp_ns) {
  const bool ref = sensor == ref_sensor_;
  if (place_pending_ && slot == place_slot_) {
    place_pending_ = false;
    anchored_ = true;
    current_slot_ = slot;
    last_sample_ns_ = place_ns_;
    offset_ns_ = 0;
    correction_left_ns_ = 0;
    window_upper_ns_ = TwoPercent();
    window_lower_ns_ = MinusTwoPercent();
  }
  if (anchored_) {
    const int64_t up = TwoPercent();
    const int64_t down = MinusTwoPercent();
    // At most three steps: the slots count modulo 4.
    for (int steps = 0; current_slot_ != slot && steps < 4; steps++) {
      last_sample_ns_ = SaturatingAdd(last_sample_ns_, StepNs());
      if (correction_left_ns_ != 0) {
        const int64_t c = correction_left_ns_ > up ? up : (correction_left_ns_ < down ? down : correction_left_ns_);
        last_sample_ns_ = Shift(last_sample_ns_, c);
        correction_left_ns_ -= c;
      }
      window_upper_ns_ += up;
      window_lower_ns_ += down;
      current_slot_ = static_cast<uint8_t>((current_slot_ + 1) % 4);
    }
    if (interrupt_frame_) {
      if (frame_samples_left_ == 1 && ref) {
        const int64_t d = static_cast<int64_t>(RefEndNs()) - static_cast<int64_t>(last_sample_ns_);
        if (InWindow(d)) {
          Reanchor(d);
        }
      }
    } else if (slot_ts_pending_ && slot_ts_slot_ == current_slot_) {
      uint64_t t = 0;
      if (TickTimeNs(slot_ts_ticks_, &t)) {
        const int64_t d = static_cast<int64_t>(t) - static_cast<int64_t>(last_sample_ns_);
        if (ref_config_ns_ < t && t <= flush_ns_ && InWindow(d)) {
          Reanchor(d);
        }
      }
      slot_ts_pending_ = false;
    }
  } else {
    if (frame_sample_count_ == 0 || !ref) {
      return kOrvErrClient;
    }
    const uint64_t p = period_ns_;
    const int64_t back = (static_cast<int64_t>(frame_samples_left_) - 1) * static_cast<int64_t>(p);
    uint64_t first;
    if (interrupt_frame_) {
      first = Shift(RefEndNs(), -back);
      window_lower_ns_ = 0;
    } else {
      first = Shift(flush_ns_, -static_cast<int64_t>(p / 2) - back);
      window_lower_ns_ = -static_cast<int64_t>(p);
    }
    window_upper_ns_ = 0;
    current_slot_ = slot;
    anchored_ = true;
    last_sample_ns_ = first > ref_config_ns_ ? first : ref_config_ns_;
  }
  if (ref) {
    if (frame_samples_left_ > 0) {
      frame_samples_left_--;
    }
    sample_counter_++;
    if (frame_samples_left_ == 0 && frame_sample_count_ > 0 && (last_sample_ns_ > flush_ns_ || snap_pending_)) {
      snap_pending_ = false;
      const bool to_interrupt =
          interrupt_frame_ && (!traits_.snap_needs_configured_slot || last_sample_ns_ >= ref_config_ns_);
      const uint64_t target = to_interrupt ? RefEndNs() : flush_ns_;
      if (correction_left_ns_ != 0) {
        correction_left_ns_ += static_cast<int64_t>(target) - static_cast<int64_t>(last_sample_ns_);
      }
      last_sample_ns_ = target;
    }
  }
  // Never after the drain: a word of another sensor in the frame's last slot comes before the
  // reference's, which the snap moves back; stamped at the stepped time it could lie in the future,
  // where the gate drops it.
  *timestamp_ns = flush_ns_ != 0 && last_sample_ns_ > flush_ns_ ? flush_ns_ : last_sample_ns_;
  if (interrupt_frame_ && ref) {
    const uint64_t before = interrupt_ns_ > last_sample_ns_ ? interrupt_ns_ - last_sample_ns_ : 0;
    ORV_CHIP_LOGV("Sample: %uis %ldns  before interrupt.",
                  static_cast<unsigned>(static_cast<uint16_t>(period_ns_ != 0 ? before / period_ns_ : 0)),
                  static_cast<long>(static_cast<int64_t>(interrupt_ns_) - static_cast<int64_t>(last_sample_ns_)));
  }
  return kOrvErrNone;
}

void StFifoTimeSync::RecordTimeslotTimestamp(uint64_t ticks, uint8_t slot) {
  if (slot != current_slot_) {
    slot_ts_ticks_ = ticks;
    slot_ts_slot_ = slot;
    slot_ts_pending_ = true;
    return;
  }
  EstimateOffset(ticks);
}

void StFifoTimeSync::EstimateOffset(uint64_t ticks) {
  uint64_t t = 0;
  if (TickTimeNs(ticks, &t)) {
    const uint64_t end = interrupt_frame_ ? interrupt_ns_ : flush_ns_;
    const int64_t d = static_cast<int64_t>(t) - static_cast<int64_t>(last_sample_ns_);
    if (ref_config_ns_ < t && t <= end && InWindow(d)) {
      Reanchor(d);
    }
  }
  slot_ts_pending_ = false;
}

void StFifoTimeSync::OffsetFromTimestamp(uint64_t time_ns) {
  const int64_t d = static_cast<int64_t>(time_ns) - static_cast<int64_t>(last_sample_ns_);
  if (InWindow(d)) {
    Reanchor(d);
  }
}

void StFifoTimeSync::StartNextFifoFrame() {
  frame_sample_count_ = 0;
  frame_samples_left_ = 0;
  prev_interrupt_frame_ = interrupt_frame_;
  prev_frame_end_ns_ = interrupt_ns_;
  trailing_slots_ = 0;
  interrupt_frame_ = false;
}

}  // namespace orv
