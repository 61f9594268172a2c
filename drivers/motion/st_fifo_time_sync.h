// The time synchronisation of an ST inertial unit's FIFO: it gives every sample drained from the
// chip's FIFO a framework timestamp (OrvGetCurrentTimeNs's time base). The FIFO holds its samples
// in time slots, without framework time; now and then it also holds a word of the chip's own
// 32-bit tick counter. Three sources are combined:
// - a frame per drain: how many samples of the reference sensor it holds and when it ended (the
//   watermark interrupt, or the drain when no interrupt ended it), from which the sample period is
//   estimated and averaged over the last frames;
// - a linear fit of the chip's ticks against framework time, from tick/time pairs read over the
//   bus at most once per pair-read interval;
// - the FIFO's tick words, converted through the fit, which re-anchor the stream.
// Samples are stamped by stepping the estimated period from an anchor, one step per time slot; a
// deviation measured at the interrupt time or at a converted tick word is fed back gradually, at
// most 2 % of the period per slot.
//
// The chips differ only in the constants of StFifoTimeSyncTraits. Its single-precision steps are
// part of its results: its unit is built without floating-point contraction or fast maths.
//
// Not locked: its FIFO manager and the device's interrupt task use it, one at a time, on the
// driver's context. The FIFO manager and the device write several fields directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"

namespace orv {

// What tells one chip's time synchronisation from another's.
struct StFifoTimeSyncTraits {
  // The prefix of every log line ("Lsm6dsrDevice: ").
  const char* log_prefix;
  // The chip's nominal tick (the slope after any reset) and the fitted slopes accepted, bounds
  // included.
  float ns_per_tick;
  float slope_min;
  float slope_max;
  // Warning (one %s, the prefix) when a pair's ticks went below the fit's.
  const char* overflow_warning;
  // End of a frame: the last reference sample snaps to the interrupt time in an interrupt frame
  // (false), or only in one whose stepped time is not before the reference configuration time
  // (true); else to the drain time.
  bool snap_needs_configured_slot;
};

// Sensors as the FIFO manager names them: 0 accelerometer, 1 gyroscope, 2 temperature.
class StFifoTimeSync {
 public:
  static constexpr uint8_t kNoSlot = 0xFF;
  static constexpr uint64_t kDefaultPairReadIntervalNs = 1'000'000'000;
  static constexpr float kDefaultTolerance = 0.02f;
  // A pair more than this after the latest restarts the fit.
  static constexpr uint64_t kMaxTimestampReadIntervalNs = 600'000'000'000;
  // A fit whose latest pair deviates by more is not used.
  static constexpr int64_t kMaxFitErrorNs = 10'000;
  static constexpr size_t kPairs = 10;
  static constexpr size_t kFrames = 5;

  struct TimestampPair {
    uint64_t ns;
    uint64_t ticks;
  };
  enum FrameSource : uint16_t {
    kFromInterrupt = 0,
    kFromLastSample = 1,
    kFromConfig = 2,
    kFromDrain = 3,
  };
  struct FifoFrameInfo {
    uint16_t ref_samples;
    uint16_t start_source;
    uint16_t end_source;
    uint64_t start_ns;
    uint64_t end_ns;
  };

  explicit StFifoTimeSync(const StFifoTimeSyncTraits& traits);

  // Every frame, anchor and pair forgotten (the tolerance, the pair-read interval, the snap
  // request, the reference sensor, the nominal period and its bounds, the sample counter and the
  // re-anchoring window stay).
  void Reset();
  // The pairs and the fit forgotten; the next drain reads a pair.
  void ResetTimestampPair();
  // The nominal period from a period: through its whole rate in Hz, in single precision. A
  // different one empties the frame ring. 0 leaves period and bounds 0.
  void SetPeriodNs(uint64_t period_ns);
  // The nominal period and its bounds from a rate (0 or less: 0).
  void SetOdrHz(float hz);
  // The bounds of the nominal period as it stands, from the tolerance.
  void SetNominalPeriodNs(uint64_t nominal_ns);

  // A tick/time pair read over the bus.
  void RecordTimestamps(const TimestampPair& pair);
  // Ticks to framework time through the fit, never below 0.
  uint64_t ConvertToOrvTimeNs(uint64_t ticks) const;
  // The fit has two pairs or more and the latest lies within 10 us of it.
  bool FitUsable() const;
  // The chip's tick as the pairs measure it: the fit's slope once it has one, else with the base
  // and one pair their ratio; 0 without, or outside the accepted slopes.
  float MeasuredNsPerTick() const;
  // A tick word's framework time: through the fit when it is usable; in a frame that no interrupt
  // ended, before the fit has a slope, at the measured tick from the base. False without either.
  bool TickTimeNs(uint64_t ticks, uint64_t* time_ns) const;

  // The period to step for the drain that begins.
  void UpdateClockEstimate();
  // The frame of the drain that begins; kOrvErrClient (2) for an invalid or empty one.
  OrvErr GetCurrentFifoFrameInfo(FifoFrameInfo* frame) const;
  bool CheckEstimate(uint64_t period_ns) const { return period_lower_ns_ < period_ns && period_ns < period_upper_ns_; }
  void StoreFifoFrameInfo(const FifoFrameInfo& frame);
  // The ring's average period; 0 when it holds nothing.
  uint64_t EstimatePeriodFromBuffer() const;

  // A sample of `sensor` in time slot `slot` and its time, or kOrvErrClient (2) when it cannot
  // be stamped yet (before the stream's anchor).
  OrvErr GetSampleTimestamp(uint8_t sensor, uint8_t slot, uint64_t* timestamp_ns);
  // The reference samples of a frame that holds a change (a new rate or reference sensor, or
  // batching that begins), as the FIFO finds them among its words before any is stamped.
  struct ChangeFrame {
    // Reference samples after the change, and the time slot of the first.
    uint16_t ref_samples;
    uint8_t first_slot;
    // A tick word after the change: its ticks and how many of those reference samples come up to
    // its slot (1 or more).
    bool has_tick;
    uint16_t tick_ref;
    uint64_t ticks;
    // The drain took every word the chip held, so the frame's last sample lies just before its end.
    bool whole;
  };
  // Places the samples of the frame that holds a change, none before `start_ns` (when the change
  // was made): through the fit from the first tick word after the change when it can, else back
  // from the frame's end over its period measured from the change, else on from the change at the
  // nominal period. Stepped from the anchor before
  // the change, at a period that changed within the frame, they would lie up to a period off.
  void PlaceChangeFrame(uint64_t start_ns, const ChangeFrame& frame);
  // A tick word of the FIFO in time slot `slot`.
  void RecordTimeslotTimestamp(uint64_t ticks, uint8_t slot);
  // A tick word of the slot just stamped.
  void EstimateOffset(uint64_t ticks);
  // Re-anchors on `time_ns` when its deviation from the stepped time lies in the window.
  void OffsetFromTimestamp(uint64_t time_ns);
  // Closes the frame after a drain.
  void StartNextFifoFrame();

  // ---- Written by the device and its FIFO manager ----
  uint64_t pair_read_interval_ns_ = kDefaultPairReadIntervalNs;
  uint64_t next_pair_read_ns_ = 0;
  uint64_t prev_frame_end_ns_ = 0;
  uint64_t interrupt_ns_ = 0;
  uint64_t flush_ns_ = 0;
  uint64_t ref_config_ns_ = 0;
  bool snap_pending_ = false;
  bool interrupt_frame_ = false;
  bool prev_interrupt_frame_ = false;
  bool anchored_ = false;
  uint8_t ref_sensor_ = 0;
  uint64_t nominal_period_ns_ = 0;
  uint64_t period_upper_ns_ = 0;
  uint64_t period_lower_ns_ = 0;
  uint16_t frame_sample_count_ = 0;
  uint16_t frame_samples_left_ = 0;
  // Time slots of the frame after its last reference sample (words of other sensors that a count
  // capped short of the reference's word of their slot ends it with): the interrupt came with the
  // last, so many periods after the last reference sample.
  uint8_t trailing_slots_ = 0;
  uint64_t sample_counter_ = 0;
  float tolerance_ = kDefaultTolerance;
  // The reference sensor's nominal period in the chip's nominal ticks, 0 when unknown: one
  // oscillator runs both, so that the tick the pairs measure gives the period (UpdateClockEstimate).
  float ref_period_ticks_ = 0;

  // ---- Read by tests and the dump ----
  uint64_t period_ns() const { return period_ns_; }
  int64_t offset_ns() const { return offset_ns_; }
  int64_t correction_left_ns() const { return correction_left_ns_; }
  int64_t window_upper_ns() const { return window_upper_ns_; }
  int64_t window_lower_ns() const { return window_lower_ns_; }
  uint64_t last_sample_ns() const { return last_sample_ns_; }
  uint8_t current_slot() const { return current_slot_; }
  uint64_t frames_stored() const { return frames_stored_; }
  uint64_t pair_count() const { return pair_count_; }
  const TimestampPair& base() const { return base_; }
  float ns_per_tick() const { return ns_per_tick_; }
  int64_t fit_offset_ns() const { return fit_offset_ns_; }
  int64_t fit_error_ns() const { return fit_error_ns_; }
  uint8_t fit_count() const { return fit_count_; }
  const StFifoTimeSyncTraits& traits() const { return traits_; }

 private:
  // 2 % of the estimated period, in single precision, and its negative counterpart.
  int64_t TwoPercent() const;
  int64_t MinusTwoPercent() const;
  // `ns_per_tick_ x (ticks - base ticks) + offset`, in single precision, signed.
  int64_t FitDeltaNs(uint64_t ticks) const;
  // One slot's step: the estimated period, or less where the frame's reference samples still to
  // come would otherwise pass its drain.
  uint64_t StepNs() const;
  void UpdateLinearRegression(const TimestampPair& relative);
  void RemoveFromLinearRegression(const TimestampPair& relative);
  void RestartFit(const TimestampPair& pair);
  // Where an interrupt frame's last reference sample lies: the interrupt, less its trailing slots.
  uint64_t RefEndNs() const;
  // The deviation `d` becomes the offset still to apply, and the window is plus and minus 2 %.
  void Reanchor(int64_t d);
  bool InWindow(int64_t d) const { return window_lower_ns_ <= d && d <= window_upper_ns_; }
  // The slot time moved by a signed amount, never below 0.
  static uint64_t Shift(uint64_t ns, int64_t by);

  const StFifoTimeSyncTraits& traits_;
  // The chip's prefix of this class's log lines.
  const char* const kOrvChipLogPrefix;
  FifoFrameInfo frames_[kFrames] = {};
  uint8_t frame_head_ = 0;
  uint8_t frame_tail_ = 0;
  uint64_t frames_stored_ = 0;
  uint64_t period_ns_ = 0;
  int64_t offset_ns_ = 0;
  int64_t correction_left_ns_ = 0;
  int64_t window_upper_ns_ = 0;
  int64_t window_lower_ns_ = 0;
  uint64_t last_sample_ns_ = 0;
  TimestampPair pairs_[kPairs] = {};
  uint64_t pair_count_ = 0;
  uint8_t pair_head_ = 0;
  uint8_t pair_tail_ = 0;
  TimestampPair base_ = {};
  double sum_ticks_ = 0;
  double sum_ticks_sq_ = 0;
  double sum_ns_ = 0;
  double sum_ticks_ns_ = 0;
  uint8_t fit_count_ = 0;
  bool slot_ts_pending_ = false;
  // A placed change frame waits for the first word of its first slot.
  bool place_pending_ = false;
  uint8_t place_slot_ = kNoSlot;
  uint64_t place_ns_ = 0;
  uint64_t slot_ts_ticks_ = 0;
  uint8_t slot_ts_slot_ = kNoSlot;
  uint8_t current_slot_ = kNoSlot;
  float ns_per_tick_;
  int64_t fit_offset_ns_ = 0;
  int64_t fit_error_ns_ = 0;
};

}  // namespace orv
