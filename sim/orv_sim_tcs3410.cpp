/*
 * Registers written over the bus are copied by write hooks into config_, and the sequencer works
 * from that copy under model_mutex_. Setting the enable bits begins a round, Advance lets the
 * capture's bytes into the FIFO as time passes and then ends the round with the marker and the
 * light block, and the host empties the FIFO through the data port. After a round the sequencer
 * sleeps until the host writes back the end bit in status 5, which begins the next one. Calls into
 * the base class that come from outside a hook are made with model_mutex_ released, because the
 * hooks take it inside the base's register lock.
 */
#include "sim/orv_sim_tcs3410.h"

#include <algorithm>

#include "core/orv_clock.h"

namespace orv {

namespace {

// The relative sensitivity of each gain code (code 8 is 1); codes 14 and 15 are as 13.
constexpr double kSensitivity[16] = {1 / 249.13, 1 / 123.85, 1 / 62.97, 1 / 31.72, 1 / 15.53, 1 / 7.97,
                                     1 / 3.99,   1 / 2.01,   1.0,       1.93,      3.8,       7.42,
                                     14.06,      25.35,      25.35,     25.35};
// One sample-time step: 1/720 ms.
constexpr double kStepNs = 1e6 / 720.0;
constexpr uint8_t kFifoClear = 2;
constexpr uint8_t kEnablePon = 0x01;
constexpr uint8_t kEnableMeasure = 0x02;
constexpr uint8_t kEnableFlicker = 0x40;
constexpr uint8_t kSequencerFlicker = 0x20;
constexpr uint8_t kIntFifo = 0x04;  // 0xBA
constexpr uint8_t kIntEnd = 0x02;   // 0xBB
// The range of a signed 28-bit number, which is what four groups of 7 bits can carry.
constexpr int32_t kMaxDelta = (1 << 27) - 1;
constexpr int32_t kMinDelta = -(1 << 27);

// Reads an 11-bit little-endian field that holds the count less one, so the result is 1 to 2048
// and never zero. Bytes 0xCF 0x02 give 0x2CF = 719, hence 720 steps, about 1 ms of sample time.
uint32_t Steps(const uint8_t* two) { return (static_cast<uint32_t>(two[1] & 7) << 8 | two[0]) + 1; }

// Writes the low 7 bits first and marks the last group with bit 7. A delta of 100 needs two
// groups, 0x64 0x80, since one group only reaches 63; a delta of -1 is the single byte 0xFF.
void AppendDelta(int32_t delta, std::vector<uint8_t>* out) {
  delta = std::clamp(delta, kMinDelta, kMaxDelta);
  const size_t groups = OrvSimTcs3410::Groups(delta);
  for (size_t g = 0; g < groups; ++g) {
    uint8_t byte = static_cast<uint8_t>((static_cast<uint32_t>(delta) >> (7 * g)) & 0x7F);
    if (g + 1 == groups) {
      byte |= 0x80;
    }
    out->push_back(byte);
  }
}

void PutLe24(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
}

}  // namespace

OrvSimTcs3410::OrvSimTcs3410(uint8_t id) {
  SetResetValue(kRegId, id);
  SetReadOnlyMask(kRegId, 0xFF);
  SetWriteHook(kRegEnable, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    config_.enable = value;
    EnableChangedLocked(OrvGetCurrentTimeNs());
  });
  for (uint8_t i = 0; i < 6; ++i) {
    SetWriteHook(static_cast<uint8_t>(kRegSampleTime0 + i), [this, i](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      config_.times[i] = value;
    });
  }
  struct Shadow {
    uint8_t reg;
    uint8_t Config::*field;
  };
  // Each of these registers only needs its last written value mirrored, so one hook body serves
  // them all through a member pointer. The copy lets the Locked methods read the configuration
  // without calling the base while they hold model_mutex_.
  for (const Shadow& s : {Shadow{kRegSequencer1, &Config::sequencer1}, Shadow{kRegModGain1, &Config::gain},
                          Shadow{kRegFifoThreshold, &Config::threshold_high},
                          Shadow{kRegCfgThresholdBit, &Config::threshold_bit},
                          Shadow{kRegIntEnable0, &Config::int_enable0}, Shadow{kRegIntEnable1, &Config::int_enable1}}) {
    SetWriteHook(s.reg, [this, field = s.field](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      config_.*field = value;
    });
  }
  // The status registers: read as the chip holds them, a bit written back as 1 clears it.
  SetReadHook(kRegStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return status_;
  });
  SetWriteHook(kRegStatus, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    status_ &= static_cast<uint8_t>(~value);
  });
  for (uint8_t i = 0; i < 4; ++i) {
    SetReadHook(static_cast<uint8_t>(kRegStatus2 + i), [this, i](Regs&, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      return status2_[i];
    });
    SetWriteHook(static_cast<uint8_t>(kRegStatus2 + i), [this, i](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      status2_[i] &= static_cast<uint8_t>(~value);
      // Index 3 is status 5. Clearing its end bit wakes the sequencer, and the new round is timed
      // from this write, not from when the last one ended. If measuring was switched off
      // meanwhile, only the sleep is dropped.
      if (i == 3 && (value & kStatus5End) != 0 && asleep_) {
        asleep_ = false;
        if (running_) {
          BeginRoundLocked(OrvGetCurrentTimeNs());
        }
      }
    });
  }
  SetWriteHook(kRegFifoControl, [this](Regs&, uint8_t, uint8_t value) {
    if (value == kFifoClear) {
      OrvLockGuard lock(model_mutex_);
      // The FIFO bit in status_ stays set here, so no new threshold interrupt can come until the
      // host clears that bit as well.
      fifo_.clear();
      underflow_ = false;
      overflow_ = false;
    }
  });
  SetReadHook(kRegFifoLevel, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    // The level is latched so that the two registers describe the same moment even if bytes enter
    // between the reads. A level of 13 reads as 3 here and 1 in the low bits of the next register,
    // so this one has to be read first.
    latched_level_ = fifo_.size();
    return static_cast<uint8_t>(latched_level_ >> 2);
  });
  SetReadHook(kRegFifoStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint8_t value = static_cast<uint8_t>((latched_level_ & 3) | (underflow_ ? 0x40 : 0) | (overflow_ ? 0x80 : 0));
    underflow_ = false;
    overflow_ = false;
    return value;
  });
}

std::vector<uint8_t> OrvSimTcs3410::LightBlock(uint8_t step, uint32_t a, uint32_t b, uint32_t c, uint8_t gain,
                                                uint8_t saturation) {
  std::vector<uint8_t> block(12, 0);
  PutLe24(a, &block[0]);
  PutLe24(b, &block[3]);
  PutLe24(c, &block[6]);
  // The step goes in bits 7-6 and saturation keeps its own positions in bits 5-3; the next byte
  // carries the gain code in both halves.
  block[9] = static_cast<uint8_t>((step & 3) << 6 | (saturation & 0x38));
  block[10] = static_cast<uint8_t>((gain & 0xF) << 4 | (gain & 0xF));
  return block;
}

std::vector<uint8_t> OrvSimTcs3410::EndMarker(bool broken) {
  return {static_cast<uint8_t>(broken ? 0x5A : 0), 0, 0, 0, 0};
}

// Finds the smallest n whose signed 7n-bit range holds the delta: -64 to 63 takes one group, -8192
// to 8191 two. Anything past three groups is reported as four, which is why AppendDelta clamps
// first.
size_t OrvSimTcs3410::Groups(int32_t delta) {
  for (size_t n = 1; n < 4; ++n) {
    const int32_t half = 1 << (7 * n - 1);
    if (delta >= -half && delta < half) {
      return n;
    }
  }
  return 4;
}

std::vector<uint8_t> OrvSimTcs3410::Compress(const std::vector<int32_t>& samples, int32_t from) {
  std::vector<uint8_t> out;
  int32_t last = from;
  for (int32_t s : samples) {
    // The subtraction is done unsigned because the difference of two distant int32_t values could
    // overflow, which is undefined for signed integers.
    AppendDelta(static_cast<int32_t>(static_cast<uint32_t>(s) - static_cast<uint32_t>(last)), &out);
    last = s;
  }
  return out;
}

void OrvSimTcs3410::PushFifo(const std::vector<uint8_t>& bytes) {
  OrvLockGuard lock(model_mutex_);
  PushLocked(bytes.data(), bytes.size());
}

void OrvSimTcs3410::Interrupt(uint8_t status, uint8_t status2, uint8_t status5) {
  {
    OrvLockGuard lock(model_mutex_);
    status_ |= status;
    status2_[0] |= status2;
    status2_[3] |= status5;
  }
  // Raised after the lock's scope ends, since model_mutex_ must not be held around a call into the
  // base.
  SetIrq(true);
}

void OrvSimTcs3410::Play(LightSource light, Waveform waveform, CaptureFaults faults) {
  OrvLockGuard lock(model_mutex_);
  light_ = std::move(light);
  waveform_ = std::move(waveform);
  faults_ = std::move(faults);
}

size_t OrvSimTcs3410::FifoLevel() {
  OrvLockGuard lock(model_mutex_);
  return fifo_.size();
}

bool OrvSimTcs3410::StatusClear() {
  OrvLockGuard lock(model_mutex_);
  return status_ == 0 && status2_ == std::array<uint8_t, 4>{};
}

uint64_t OrvSimTcs3410::Rounds() {
  OrvLockGuard lock(model_mutex_);
  return rounds_;
}

uint64_t OrvSimTcs3410::Captures() {
  OrvLockGuard lock(model_mutex_);
  return captures_;
}

bool OrvSimTcs3410::Measuring() {
  OrvLockGuard lock(model_mutex_);
  return running_;
}

bool OrvSimTcs3410::FlickerOn() {
  OrvLockGuard lock(model_mutex_);
  return running_ && FlickerLocked();
}

bool OrvSimTcs3410::RunningLocked() const {
  return (config_.enable & (kEnablePon | kEnableMeasure)) == (kEnablePon | kEnableMeasure);
}

bool OrvSimTcs3410::FlickerLocked() const {
  return (config_.enable & kEnableFlicker) != 0 && (config_.sequencer1 & kSequencerFlicker) != 0;
}

uint64_t OrvSimTcs3410::SampleNsLocked() const {
  return static_cast<uint64_t>(Steps(&config_.times[0]) * kStepNs);
}

// Both lengths are computed from the current registers, so a write during a round changes when it
// ends. With t0 = 720, t1 = 10 and fd = 32, the step lasts about 10 ms and the capture about 32
// ms, so the round takes 32 ms. The 1 keeps the result above zero.
uint64_t OrvSimTcs3410::RoundNsLocked() const {
  const uint64_t step = static_cast<uint64_t>(Steps(&config_.times[0]) * Steps(&config_.times[2]) * kStepNs);
  const uint64_t capture = FlickerLocked() ? SampleNsLocked() * Steps(&config_.times[4]) : 0;
  return std::max<uint64_t>({step, capture, 1});
}

size_t OrvSimTcs3410::ThresholdLocked() const {
  return static_cast<size_t>(config_.threshold_high) << 1 | (config_.threshold_bit & 1);
}

void OrvSimTcs3410::EnableChangedLocked(uint64_t now_ns) {
  const bool was = running_;
  running_ = RunningLocked();
  // Only the change from stopped to running begins a round; rewriting the enable register while
  // running does not restart it.
  if (running_ && !was) {
    asleep_ = false;
    BeginRoundLocked(now_ns);
  } else if (!running_) {
    // The round in progress ends without its end: what has not entered the FIFO is lost.
    capturing_ = false;
  }
}

// Encodes the whole capture up front and leaves its release to ReleaseLocked. The first delta is
// taken from 0, so samples 100 and 101 become 0x64 0x80 0x81 with sample_ends_ 2 and 3. The
// waveform is called with model_mutex_ held, so it must not call methods that take that lock.
void OrvSimTcs3410::BeginRoundLocked(uint64_t at_ns) {
  round_start_ns_ = at_ns;
  capturing_ = FlickerLocked();
  capture_.clear();
  sample_ends_.clear();
  released_ = 0;
  if (!capturing_) {
    return;
  }
  const uint64_t capture = captures_++;
  const uint32_t fd = Steps(&config_.times[4]);
  int32_t last = 0;
  for (uint32_t k = 0; k < fd; ++k) {
    const int32_t value = waveform_ ? waveform_(capture, k) : 0;
    AppendDelta(static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(last)), &capture_);
    last = value;
    sample_ends_.push_back(capture_.size());
  }
}

bool OrvSimTcs3410::ReleaseLocked(uint64_t now_ns) {
  // A caller's time may lie before the round's start, which was read from the clock in a hook; the
  // unsigned subtraction below would then wrap.
  if (!capturing_ || now_ns < round_start_ns_) {
    return false;
  }
  const uint64_t sample_ns = std::max<uint64_t>(SampleNsLocked(), 1);
  const uint64_t elapsed = now_ns - round_start_ns_;
  const uint64_t k = elapsed / sample_ns;
  size_t due = capture_.size();
  if (k < sample_ends_.size()) {
    // Sample k's groups enter one by one over its period.
    const size_t start = k == 0 ? 0 : sample_ends_[k - 1];
    const size_t groups = sample_ends_[k] - start;
    // The groups are spread evenly over the period. For a two-group sample, 60 % of the way
    // through gives 0.6 x 2, rounded down to 1, so the second group enters only when the next
    // sample's period starts.
    due = start + static_cast<size_t>((elapsed % sample_ns) * groups / sample_ns);
  }
  if (due <= released_) {
    return false;
  }
  PushLocked(capture_.data() + released_, due - released_);
  released_ = due;
  return CheckThresholdLocked();
}

bool OrvSimTcs3410::EndRoundLocked() {
  bool raise = false;
  if (capturing_) {
    // The largest time puts k past the last sample, so all bytes still held back enter before the
    // marker.
    raise = ReleaseLocked(UINT64_MAX);
    // captures_ was incremented when this capture began, so its own index is one less.
    const CaptureEnd end = faults_ ? faults_(captures_ - 1) : CaptureEnd{};
    if (end.saturated) {
      const uint8_t saturated[] = {0x80, 0x80};
      PushLocked(saturated, sizeof(saturated));
      status2_[0] |= kStatus2AnalogSat | kStatus2DigitalSat;
    }
    const std::vector<uint8_t> marker = EndMarker(end.broken_marker);
    PushLocked(marker.data(), marker.size());
    capturing_ = false;
  }
  const Light light = light_ ? light_(rounds_) : Light{};
  const uint8_t gain = config_.gain & 0xF;
  // Full scale is 16 counts per sample-time step, capped at what a 24-bit channel can hold.
  const uint64_t full = std::min<uint64_t>(
      static_cast<uint64_t>(Steps(&config_.times[0])) * Steps(&config_.times[2]) * 16, 0xFFFFFF);
  uint8_t saturation = 0;
  auto count = [&](uint32_t at_code8, uint8_t bit) {
    const double v = at_code8 * kSensitivity[gain];
    if (v >= static_cast<double>(full)) {
      saturation |= bit;
      return static_cast<uint32_t>(full);
    }
    return static_cast<uint32_t>(v);
  };
  const uint8_t step = static_cast<uint8_t>(rounds_ % 2);
  const std::vector<uint8_t> block =
      step == 0 ? LightBlock(0, count(light.clear, 0x20), count(light.red, 0x10), count(light.blue, 0x08), gain, 0)
                : LightBlock(1, count(light.clear, 0x20), count(light.green, 0x10), 0, gain, 0);
  // The saturation bits are added afterwards because count() sets them while LightBlock's
  // arguments are evaluated, in an order C++ does not fix.
  std::vector<uint8_t> flagged = block;
  flagged[9] |= saturation;
  PushLocked(flagged.data(), flagged.size());
  rounds_++;
  status2_[0] |= kStatus2Light;
  status2_[3] |= kStatus5End;
  // The check stands on the left of the || so that it runs, and sets the FIFO bit, even when raise
  // is already true.
  raise = CheckThresholdLocked() || raise;
  return raise || (config_.int_enable1 & kIntEnd) != 0;
}

// Bytes that arrive when the FIFO is full are dropped and those already held stay, so a block can
// be cut short.
void OrvSimTcs3410::PushLocked(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fifo_.size() == kFifoSize) {
      overflow_ = true;
      return;
    }
    fifo_.push_back(bytes[i]);
  }
}

bool OrvSimTcs3410::CheckThresholdLocked() {
  // The bit must be cleared by the host before a new interrupt can come, however far the level
  // rises. A threshold of 0 is met even by an empty FIFO.
  if ((status_ & kStatusFifo) != 0 || fifo_.size() < ThresholdLocked()) {
    return false;
  }
  status_ |= kStatusFifo;
  return (config_.int_enable0 & kIntFifo) != 0;
}

// Ends at most one round per call, however late the call is, because the sequencer is then asleep
// until the host clears the end bit.
void OrvSimTcs3410::Advance(uint64_t now_ns) {
  bool raise = false;
  {
    OrvLockGuard lock(model_mutex_);
    if (!running_ || asleep_) {
      return;
    }
    if (now_ns >= round_start_ns_ && now_ns - round_start_ns_ >= RoundNsLocked()) {
      raise = EndRoundLocked();
      asleep_ = true;
    } else {
      raise = ReleaseLocked(now_ns);
    }
  }
  if (raise) {
    SetIrq(true);
  }
}

OrvErr OrvSimTcs3410::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  // Only a lone register byte of 0xFF is handled here; other transfers take the base's path.
  if (tx_len != 1 || tx[0] != kRegFifoData) {
    return Transfer(tx, tx_len, rx, rx_len);
  }
  // The data port does not advance: every byte read comes out of the FIFO.
  OrvErr err = BeginTransaction(kRegFifoData, 1);
  if (err == kOrvErrNone) {
    OrvLockGuard lock(model_mutex_);
    for (size_t i = 0; i < rx_len; ++i) {
      if (fifo_.empty()) {
        // Reading past the end still succeeds: the missing bytes read as 0 and the underflow flag
        // records it.
        rx[i] = 0;
        underflow_ = true;
      } else {
        rx[i] = fifo_.front();
        fifo_.pop_front();
      }
    }
  }
  LogEntry entry{false, 0, true, {tx[0]}, {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
