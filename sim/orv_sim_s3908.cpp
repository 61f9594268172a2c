/*
 * Answers each SPI transfer by its content: a nonzero byte anywhere makes it a command, which may
 * queue an answer, while all zeros reads the next header or payload chunk. Sleep and wake
 * confirmations wait in a single slot beside the queue, and their effect lands when their header
 * is read. A message's payload has to be read to its end before another header comes up. The state
 * sits under this class's own mutex, which is released before the base's faults, log and interrupt
 * line are called.
 */
#include "sim/orv_sim_s3908.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr size_t kHeader = 4;
// A 15-byte payload takes two reads: 16 bytes (2 junk + 14), then 3 (2 junk + 1).
constexpr size_t kChunk = 14;
constexpr size_t kLead = 2;

}  // namespace

void OrvSimS3908::SetConfigValue(uint8_t id, uint16_t value) {
  OrvLockGuard lock(mutex_);
  values_[id] = value;
  // From now on ScanLocked returns the stored value instead of deriving one, and nothing switches
  // that back.
  if (id == kConfigScan) {
    scan_set_ = true;
  }
}

void OrvSimS3908::SetAnswerBytes(size_t bytes) {
  OrvLockGuard lock(mutex_);
  answer_bytes_ = bytes;
}

void OrvSimS3908::SetConfirmDelayNs(uint8_t command, int64_t delay_ns) {
  OrvLockGuard lock(mutex_);
  (command == kCmdSleep ? sleep_delay_ns_ : wake_delay_ns_) = delay_ns;
}

void OrvSimS3908::RefuseConfig(uint8_t id, uint32_t times) {
  OrvLockGuard lock(mutex_);
  refused_[id] = times;
}

void OrvSimS3908::SetEndless(bool endless) {
  OrvLockGuard lock(mutex_);
  endless_ = endless;
}

void OrvSimS3908::QueueMessage(uint8_t code, const std::vector<uint8_t>& payload) {
  OrvLockGuard lock(mutex_);
  PushLocked(code, payload);
}

void OrvSimS3908::QueueGesture(const Gesture& g) {
  // Low bytes go first: x = 540 is sent as 0x1C, 0x02, and an orientation of -2 as 0xFE.
  const std::vector<uint8_t> payload = {g.id,
                                        static_cast<uint8_t>(g.x),
                                        static_cast<uint8_t>(g.x >> 8),
                                        static_cast<uint8_t>(g.y),
                                        static_cast<uint8_t>(g.y >> 8),
                                        g.size5,
                                        g.size6,
                                        static_cast<uint8_t>(g.orientation)};
  QueueMessage(kCodeGesture, payload);
  // Outside the lock: the line reaches the driver, which may read at once.
  SetIrq(true);
}

void OrvSimS3908::QueueReset(size_t length) {
  {
    OrvLockGuard lock(mutex_);
    std::vector<uint8_t> identify(length);
    for (size_t i = 0; i < length; i++) {
      identify[i] = static_cast<uint8_t>(0x40 + i);
    }
    // The report joins the end of the queue, so messages already waiting are read before it.
    PushLocked(kCodeIdentify, std::move(identify));
    asleep_ = false;
    gesture_mode_ = false;
    wake_gestures_ = 0;
    script_.Leave();
  }
  SetIrq(true);
}

void OrvSimS3908::Tick(uint64_t now_ns) {
  bool tap = false;
  bool long_press = false;
  {
    // The due gestures are only noted here: QueueGesture takes this mutex itself and must run
    // after it is released.
    OrvLockGuard lock(mutex_);
    const uint32_t due = script_.Due(now_ns);
    tap = (due & OrvSimGestureScript::kTap) != 0 && (wake_gestures_ & 1) != 0;
    long_press = (due & OrvSimGestureScript::kLongPress) != 0 && (wake_gestures_ & 2) != 0;
  }
  if (tap) {
    QueueGesture(kBoardTap);
  }
  if (long_press) {
    QueueGesture(kBoardLongPress);
  }
}

std::vector<OrvSimS3908::Command> OrvSimS3908::Commands() {
  OrvLockGuard lock(mutex_);
  return commands_;
}

std::vector<OrvSimS3908::Config> OrvSimS3908::Configs() {
  OrvLockGuard lock(mutex_);
  return configs_;
}

uint16_t OrvSimS3908::config(uint8_t id) {
  OrvLockGuard lock(mutex_);
  if (id == kConfigScan) {
    return ScanLocked();
  }
  auto it = values_.find(id);
  return it != values_.end() ? it->second : 0;
}

bool OrvSimS3908::asleep() {
  OrvLockGuard lock(mutex_);
  return asleep_;
}

bool OrvSimS3908::gesture_mode() {
  OrvLockGuard lock(mutex_);
  return gesture_mode_;
}

size_t OrvSimS3908::queued() {
  OrvLockGuard lock(mutex_);
  // A message leaves the queue when its header is read, so one whose payload is still being
  // clocked out is not counted.
  return queue_.size() + (confirm_pending_ ? 1 : 0);
}

uint64_t OrvSimS3908::payload_bytes_read() {
  OrvLockGuard lock(mutex_);
  return payload_bytes_read_;
}

int OrvSimS3908::headers_read() {
  OrvLockGuard lock(mutex_);
  return headers_read_;
}

int OrvSimS3908::empty_reads() {
  OrvLockGuard lock(mutex_);
  return empty_reads_;
}

int OrvSimS3908::bad_frames() {
  OrvLockGuard lock(mutex_);
  return bad_frames_;
}

OrvErr OrvSimS3908::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  // Cleared first, so a command, a failed transfer and the bytes after a header all read as 0.
  // `tx` is examined only afterwards and must therefore be a separate buffer.
  std::memset(rx, 0, len);
  OrvErr err = BeginTransaction(0, 0);
  const bool command = std::any_of(tx, tx + len, [](uint8_t b) { return b != 0; });
  // A faulted transfer touches neither the queue nor the payload position, so a retry finds the
  // same data. It is still logged, with an empty `rx`.
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    if (command) {
      CommandLocked(tx, len);
    } else {
      ReadLocked(rx, len);
    }
  }
  LogEntry entry{false, 0, command, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  AppendLog(std::move(entry));
  return err;
}

void OrvSimS3908::PushLocked(uint8_t code, std::vector<uint8_t> payload) {
  queue_.push_back({code, std::move(payload), Effect::kNone});
}

uint16_t OrvSimS3908::ScanLocked() {
  if (scan_set_) {
    return values_[kConfigScan];
  }
  // Deep sleep outranks the gesture mode, which survives it: asleep in the gesture mode reads 4,
  // and 3 again after waking.
  return asleep_ ? 4 : gesture_mode_ ? 3 : 0;
}

void OrvSimS3908::CommandLocked(const uint8_t* tx, size_t len) {
  // For example {0x24, 0x03, 0x00, 0x09, 0x01, 0x00} has length 3 and 6 bytes in all, and sets
  // entry 0x09 to 1. A frame that fails the check below is counted, gets no answer and is not
  // recorded.
  const size_t length = len >= 3 ? static_cast<size_t>(tx[1] | tx[2] << 8) : 0;
  if (len < 3 || length > 3 || len != 3 + length) {
    bad_frames_++;
    return;
  }
  const uint8_t id = tx[0];
  const uint8_t* payload = tx + 3;
  // Recorded before the command is carried out, so the list also holds refused writes, unknown ids
  // and wrong payload sizes.
  commands_.push_back({id, std::vector<uint8_t>(payload, payload + length)});
  switch (id) {
    case kCmdGetConfig: {
      if (length != 1) {
        bad_frames_++;
        return;
      }
      const uint16_t value = payload[0] == kConfigScan ? ScanLocked() : values_[payload[0]];
      // With 5 answer bytes the value 0x0102 becomes 02 01 00 00 00; with 1 only the low byte is
      // sent.
      std::vector<uint8_t> answer(answer_bytes_, 0);
      for (size_t i = 0; i < answer.size() && i < 2; i++) {
        answer[i] = static_cast<uint8_t>(value >> (8 * i));
      }
      PushLocked(kCodeDone, std::move(answer));
      return;
    }
    case kCmdSetConfig: {
      if (length != 3) {
        bad_frames_++;
        return;
      }
      const uint8_t entry = payload[0];
      auto refused = refused_.find(entry);
      if (refused != refused_.end() && refused->second > 0) {
        // Each refusal uses up one of the set times, and the write reaches neither `values_` nor
        // `configs_`.
        refused->second--;
        PushLocked(kCodeRefused, {});
        return;
      }
      SetLocked(entry, static_cast<uint16_t>(payload[1] | payload[2] << 8));
      PushLocked(kCodeDone, {});
      return;
    }
    case kCmdSleep:
    case kCmdWake: {
      const int64_t delay = id == kCmdSleep ? sleep_delay_ns_ : wake_delay_ns_;
      if (delay < 0) {
        // Never confirmed: a confirmation still waiting goes too.
        confirm_pending_ = false;
        return;
      }
      // There is one slot, so a second sleep or wake command replaces a confirmation not yet read,
      // and only the later one is answered.
      confirm_pending_ = true;
      confirm_due_ns_ = OrvGetCurrentTimeNs() + static_cast<uint64_t>(delay);
      confirm_effect_ = id == kCmdSleep ? Effect::kSleep : Effect::kWake;
      return;
    }
    default:
      return;
  }
}

void OrvSimS3908::SetLocked(uint8_t id, uint16_t value) {
  configs_.push_back({id, value});
  values_[id] = value;
  if (id == kConfigGestureMode) {
    // Any value other than 1 turns the mode off.
    gesture_mode_ = value == 1;
    if (!gesture_mode_) {
      script_.Leave();
    }
  } else if (id == kConfigWakeGestures) {
    wake_gestures_ = value;
    // The board's gestures start over.
    if (value != 0 && gesture_mode_ && !asleep_) {
      // Only this write starts the script, so the gesture mode has to be on first; wake-up
      // gestures written before it start nothing until they are written again.
      script_.Enter(OrvGetCurrentTimeNs());
    }
  }
}

void OrvSimS3908::ApplyLocked(Effect effect) {
  if (effect == Effect::kSleep) {
    asleep_ = true;
    script_.Leave();
  } else if (effect == Effect::kWake) {
    // Waking does not restart the script that sleep stopped; that takes another write of the
    // wake-up gestures.
    asleep_ = false;
  }
}

OrvSimS3908::Message OrvSimS3908::NextLocked() {
  // Checked first, so queued messages and a due confirmation stay untouched until the endless mode
  // is turned off.
  if (endless_) {
    return {kCodeChatter, {}, Effect::kNone};
  }
  // A due confirmation overtakes the messages already queued. One not yet due is passed over, and
  // with an empty queue the read counts as empty.
  if (confirm_pending_ && OrvGetCurrentTimeNs() >= confirm_due_ns_) {
    confirm_pending_ = false;
    return {kCodeDone, {}, confirm_effect_};
  }
  if (queue_.empty()) {
    empty_reads_++;
    return {kCodeNothing, {}, Effect::kNone};
  }
  Message next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void OrvSimS3908::ReadLocked(uint8_t* rx, size_t len) {
  if (in_payload_) {
    const size_t rest = payload_.size() - payload_at_;
    // Bounded by what is left, the chunk size and the room after the junk bytes, so the copy stays
    // within both buffers.
    const size_t n = std::min({rest, kChunk, len >= kLead ? len - kLead : 0});
    // A read of the wrong size is counted but still served: with 15 bytes left, a 10-byte read
    // delivers 8 and leaves 7 for the next.
    if (len != std::min(rest, kChunk) + kLead) {
      bad_frames_++;
    }
    for (size_t i = 0; i < kLead && i < len; i++) {
      rx[i] = kJunk;
    }
    std::memcpy(rx + std::min(len, kLead), payload_.data() + payload_at_, n);
    payload_at_ += n;
    payload_bytes_read_ += n;
    in_payload_ = payload_at_ < payload_.size();
    return;
  }
  // Too short for a header: this returns before NextLocked, so no message is lost.
  if (len < kHeader) {
    bad_frames_++;
    return;
  }
  Message message = NextLocked();
  headers_read_++;
  rx[0] = kMarker;
  rx[1] = message.code;
  rx[2] = static_cast<uint8_t>(message.payload.size());
  rx[3] = static_cast<uint8_t>(message.payload.size() >> 8);
  // The chip falls asleep or wakes at this read, not when the delay runs out: until the driver
  // fetches the confirmation, asleep() keeps its old value.
  ApplyLocked(message.effect);
  // Without a payload the next zero-only transfer reads a header again.
  if (!message.payload.empty()) {
    payload_ = std::move(message.payload);
    payload_at_ = 0;
    in_payload_ = true;
  }
}

}  // namespace orv
