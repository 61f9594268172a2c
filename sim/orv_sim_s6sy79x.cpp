/*
 * Answers a driver's SPI transfers as the framed touch controller would, while a test sets state
 * and faults and reads back what arrived. SpiTransfer hands a framed transfer to FrameLocked,
 * which either runs it through CommandLocked or has AnswerLocked prepare answer_ for the next
 * unframed transfer to collect. Events wait in stack_, oldest first, until event reads drain them.
 * One mutex guards this state: the functions ending in Locked expect it held, and the interrupt
 * line is raised only after it is released.
 */
#include "sim/orv_sim_s6sy79x.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

constexpr uint8_t kSync = 0xAA;

uint8_t Sum(const uint8_t* data, size_t len) {
  // Wrapping in the wide sum would not matter, since just the low 8 bits are kept. The reset frame
  // AA 00 01 00 00 12 sums to 0xBD.
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i++) {
    sum += data[i];
  }
  return static_cast<uint8_t>(sum);
}

}  // namespace

OrvSimS6sy79x::OrvSimS6sy79x() = default;

void OrvSimS6sy79x::SetChipId(uint8_t a, uint8_t b, uint8_t c) {
  OrvLockGuard lock(mutex_);
  chip_id_[0] = a;
  chip_id_[1] = b;
  chip_id_[2] = c;
}

void OrvSimS6sy79x::SetSystemSetting(uint8_t first, uint8_t second) {
  OrvLockGuard lock(mutex_);
  system_setting_[0] = first;
  system_setting_[1] = second;
}

void OrvSimS6sy79x::SetChargerMode(uint8_t mode) {
  OrvLockGuard lock(mutex_);
  charger_mode_ = mode;
}

void OrvSimS6sy79x::SetBadSync(uint32_t times, uint8_t sync) {
  OrvLockGuard lock(mutex_);
  bad_sync_ = times;
  bad_sync_byte_ = sync;
}

void OrvSimS6sy79x::SetBadSum(uint32_t times) {
  OrvLockGuard lock(mutex_);
  bad_sum_ = times;
}

void OrvSimS6sy79x::SetStuckEvent(std::optional<Event> event) {
  OrvLockGuard lock(mutex_);
  stuck_ = event;
}

void OrvSimS6sy79x::SetPowerModeStuck(bool stuck) {
  OrvLockGuard lock(mutex_);
  power_mode_stuck_ = stuck;
}

void OrvSimS6sy79x::SetTapOnScan(std::optional<Gesture> gesture) {
  OrvLockGuard lock(mutex_);
  tap_on_scan_ = gesture;
}

void OrvSimS6sy79x::QueueEvent(const Event& event, bool assert_line) {
  {
    OrvLockGuard lock(mutex_);
    if (stack_.size() < kStackDepth) {
      // The event carries the coordinates current at queueing, and popping it writes them back to
      // coordinates_. A full stack drops the event, yet the line is still asserted below.
      stack_.push_back({event, coordinates_});
    }
  }
  // Outside the lock: the line reaches the driver, which may read at once.
  if (assert_line) {
    SetIrq(true);
  }
}

void OrvSimS6sy79x::QueueGesture(const Gesture& gesture, bool assert_line) {
  {
    OrvLockGuard lock(mutex_);
    PushGestureLocked(gesture);
  }
  if (assert_line) {
    SetIrq(true);
  }
}

void OrvSimS6sy79x::QueueGesture(BoardGesture gesture) {
  if (gesture == kBoardTap) {
    // The tap's position travels in the coordinates read with 0x63, while the long press has its
    // position packed into the event itself. Both assert the line by default.
    QueueGesture(kBoardTapReport);
  } else {
    QueueEvent(kBoardLongPressEvent);
  }
}

void OrvSimS6sy79x::Watchdog() {
  {
    OrvLockGuard lock(mutex_);
    // The reset empties the stack first, so this push needs no depth check and the watchdog event
    // is the sole entry.
    ResetLocked();
    stack_.push_back({kWatchdogEvent, {}});
  }
  SetIrq(true);
}

std::vector<OrvSimS6sy79x::Frame> OrvSimS6sy79x::Commands() {
  OrvLockGuard lock(mutex_);
  return commands_;
}

std::vector<uint8_t> OrvSimS6sy79x::Reads() {
  OrvLockGuard lock(mutex_);
  return reads_;
}

int OrvSimS6sy79x::resets() {
  OrvLockGuard lock(mutex_);
  return resets_;
}

uint8_t OrvSimS6sy79x::power_mode() {
  OrvLockGuard lock(mutex_);
  return power_mode_;
}

uint8_t OrvSimS6sy79x::gesture_config() {
  OrvLockGuard lock(mutex_);
  return gesture_config_;
}

bool OrvSimS6sy79x::state_managed() {
  OrvLockGuard lock(mutex_);
  return state_managed_;
}

size_t OrvSimS6sy79x::pending() {
  OrvLockGuard lock(mutex_);
  return stack_.size();
}

int OrvSimS6sy79x::idle_reads() {
  OrvLockGuard lock(mutex_);
  return idle_reads_;
}

int OrvSimS6sy79x::bad_frames() {
  OrvLockGuard lock(mutex_);
  return bad_frames_;
}

OrvErr OrvSimS6sy79x::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  std::memset(rx, 0, len);
  // The length test comes first because a frame's command byte is tx[5]; anything shorter, or with
  // another first byte, is a read of the prepared answer.
  const bool frame = len > 5 && tx[0] == kSync;
  // A fault aimed at a register hits the frames of that command.
  OrvErr err = BeginTransaction(frame ? tx[5] : 0, frame ? 1 : 0);
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    if (frame) {
      FrameLocked(tx, len);
    } else {
      // A read shorter than the answer gets its head and loses the rest, and a longer one is
      // padded with the zeros set above. A transfer that failed does not reach this point, so the
      // answer stays for a retry.
      std::memcpy(rx, answer_.data(), std::min(len, answer_.size()));
      answer_.clear();
    }
  }
  LogEntry entry{false, 0, frame, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  AppendLog(std::move(entry));
  return err;
}

void OrvSimS6sy79x::FrameLocked(const uint8_t* tx, size_t len) {
  // Any new frame, even a malformed one, discards an answer that was not collected.
  answer_.clear();
  const size_t n = static_cast<size_t>(tx[1] << 8 | tx[2]);
  const uint32_t m = static_cast<uint32_t>(tx[3] << 8 | tx[4]);
  // Header, payload and sum take n + 6 bytes, rounded up to a multiple of 4: n = 1 needs 7 and is
  // sent as 8, n = 3 needs 9 and is sent as 12. The length is checked before the sum because that
  // check keeps tx[5 + n] inside the buffer.
  if (n == 0 || len != ((n + 9) & ~size_t{3}) || tx[5 + n] != Sum(tx, 5 + n)) {
    bad_frames_++;
    return;
  }
  if (m == 0) {
    commands_.emplace_back(tx + 5, tx + 5 + n);
    CommandLocked(tx + 5, n);
  } else {
    reads_.push_back(tx[5]);
    AnswerLocked(tx[5], m);
  }
}

void OrvSimS6sy79x::AnswerLocked(uint8_t cmd, uint32_t m) {
  std::vector<uint8_t> data;
  switch (cmd) {
    case 0x52:
      data.assign(chip_id_, chip_id_ + 3);
      break;
    case 0x55:
      data = {boot_status_};
      break;
    case 0xD7:
      data.assign(system_setting_, system_setting_ + 2);
      break;
    case 0x32:
      data = {charger_mode_};
      break;
    case 0xE4:
      data = {static_cast<uint8_t>(power_mode_stuck_ ? 0 : power_mode_)};
      break;
    case 0x60: {
      // The event leaves the stack when the frame asks for it, not when the answer is collected,
      // and its coordinates become those that 0x63 returns.
      const Event e = PopLocked();
      data.assign(e.begin(), e.end());
      break;
    }
    case 0x63:
      data.assign(coordinates_.begin(), coordinates_.end());
      break;
    default:
      bad_frames_++;
      break;
  }
  // The answer has exactly the m bytes asked for: shorter data is padded with zeros and longer
  // data is cut. An unknown command counts as a bad frame but still answers m zeros.
  data.resize(m);
  answer_ = {kSync, static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m), cmd, 0, 0, 0};
  answer_.insert(answer_.end(), data.begin(), data.end());
  answer_.push_back(Sum(answer_.data(), answer_.size()));
  // One answer takes at most one fault, and pending sync faults are used up before sum faults. The
  // sum was computed with the right sync byte and is not redone.
  if (bad_sync_ > 0) {
    bad_sync_--;
    answer_[0] = bad_sync_byte_;
  } else if (bad_sum_ > 0) {
    bad_sum_--;
    answer_.back() = static_cast<uint8_t>(answer_.back() + 1);
  }
}

void OrvSimS6sy79x::CommandLocked(const uint8_t* cmd, size_t n) {
  // An accepted command returns from its case; a wrong length or argument breaks out to the
  // bad-frame count at the end.
  switch (cmd[0]) {
    case 0x11:
      if (n == 1) {
        power_mode_ = 0;
        return;
      }
      break;
    case 0x12:
      if (n == 1) {
        ResetLocked();
        stack_.push_back({kReadyEvent, {}});
        return;
      }
      break;
    case 0x32:
      if (n == 2) {
        charger_mode_ = cmd[1];
        return;
      }
      break;
    case 0x39:
      if (n == 2) {
        // The tap is queued only when bit 0 goes from clear to set while the power mode is already
        // 1, so repeating the same configuration adds no second tap.
        const bool tap_entered = (cmd[1] & 0x01) != 0 && (gesture_config_ & 0x01) == 0;
        gesture_config_ = cmd[1];
        // A tap that came as the scan began: pending, its line low already.
        if (tap_entered && power_mode_ == 1 && tap_on_scan_) {
          PushGestureLocked(*tap_on_scan_);
        }
        return;
      }
      break;
    case 0x62:
      if (n == 1) {
        stack_.clear();
        return;
      }
      break;
    case 0x8E:
      if (n == 2 && cmd[1] == 0x01) {
        state_managed_ = true;
        return;
      }
      break;
    case 0xE4:
      if (n == 2) {
        power_mode_ = cmd[1];
        return;
      }
      break;
    case 0xEA:
      if (n == 6 && (cmd[1] == 0x01 || cmd[1] == 0x02)) {
        return;
      }
      break;
    case 0xEB:
    case 0xB8:
      if (n == 3) {
        return;
      }
      break;
    case 0xEC:
    case 0xED:
      if (n == 2) {
        return;
      }
      break;
    case 0xB6:
    case 0xB7:
      if (n == 5) {
        return;
      }
      break;
    default:
      break;
  }
  bad_frames_++;
}

void OrvSimS6sy79x::ResetLocked() {
  // Charger mode, chip id, the faults set by the test and the recorded commands all survive a
  // reset.
  resets_++;
  stack_.clear();
  power_mode_ = 0;
  gesture_config_ = 0;
  state_managed_ = false;
}

void OrvSimS6sy79x::PushGestureLocked(const Gesture& g) {
  if (stack_.size() >= kStackDepth) {
    return;
  }
  // Positions are 12 bits: two bytes hold the upper 8 bits of x and y, and the third their low
  // nibbles, x first. For (540, 1800), or 0x21C and 0x708, the bytes are 0x21, 0x70, 0xC8.
  const std::array<uint8_t, 5> c = {static_cast<uint8_t>(g.x >> 4), static_cast<uint8_t>(g.y >> 4),
                                    static_cast<uint8_t>((g.x & 0x0F) << 4 | (g.y & 0x0F)), g.size_a, g.size_b};
  stack_.push_back({{0x02, g.index}, c});
}

OrvSimS6sy79x::Event OrvSimS6sy79x::PopLocked() {
  if (stuck_) {
    Event e = *stuck_;
    // The top two bits of e7 are kept and the pending count is forced to 1, so a driver draining
    // the stack always sees more to read. The real stack and the coordinates are left alone.
    e[7] = static_cast<uint8_t>((e[7] & 0xC0) | 1);
    return e;
  }
  if (stack_.empty()) {
    idle_reads_++;
    return {};
  }
  Entry entry = stack_.front();
  stack_.pop_front();
  coordinates_ = entry.coordinates;
  // The count excludes the entry just removed: with three queued, successive reads report 2, 1 and
  // 0.
  entry.event[7] = static_cast<uint8_t>((entry.event[7] & 0xC0) | std::min<size_t>(stack_.size(), 0x3F));
  return entry.event;
}

}  // namespace orv
