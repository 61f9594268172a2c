/*
 * Plays the chip's end of an SPI exchange: SpiTransfer tells chip id, event, coordinate and
 * command frames apart by length and leading bytes, and commands set the flags that Tick consults
 * before it plays a gesture. Gestures, echoes and the ready event share one FIFO, so a reader gets
 * them in the order they were queued. Methods ending in Locked run with mutex_ held, and the
 * interrupt line is asserted only after it is released.
 */
#include "sim/orv_sim_fst2.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kReady = 0x03;
constexpr uint8_t kStatus = 0x43;
constexpr uint8_t kEcho = 0x01;

// The length test comes first, so a frame shorter than head is not read past its end.
bool Starts(const uint8_t* tx, size_t len, std::initializer_list<uint8_t> head) {
  return len >= head.size() && std::equal(head.begin(), head.end(), tx);
}

// Low byte first, with bits 12 to 15 dropped: 1650 (0x672) becomes 0x72, 0x06.
void Put12(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>((value >> 8) & 0x0F);
}

}  // namespace

OrvSimFst2::OrvSimFst2(Variant variant) : variant_(variant) {
  OrvLockGuard lock(mutex_);
  chip_id_[0] = '6';
  chip_id_[1] = variant == Variant::kFst2 ? 'R' : '9';
}

void OrvSimFst2::SetChipId(uint8_t first, uint8_t second) {
  OrvLockGuard lock(mutex_);
  chip_id_[0] = first;
  chip_id_[1] = second;
}

void OrvSimFst2::SetEchoes(bool echoes) {
  OrvLockGuard lock(mutex_);
  echoes_ = echoes;
}

void OrvSimFst2::SetStuckEvent(std::optional<Event> event) {
  OrvLockGuard lock(mutex_);
  stuck_ = event;
}

void OrvSimFst2::SetPoints(const std::vector<std::pair<uint16_t, uint16_t>>& points) {
  OrvLockGuard lock(mutex_);
  points_ = points;
}

void OrvSimFst2::SetOrientation(int8_t orientation) {
  OrvLockGuard lock(mutex_);
  orientation_ = orientation;
}

void OrvSimFst2::QueueEvent(const Event& event) {
  {
    OrvLockGuard lock(mutex_);
    PushLocked(event);
  }
  // Outside the lock: the line reaches the driver, which may read at once.
  SetIrq(true);
}

OrvSimFst2::Event OrvSimFst2::BoardGestureLocked(BoardGesture gesture) {
  const bool fst2 = variant_ == Variant::kFst2;
  if (gesture == kBoardLongPress) {
    return fst2 ? kFst2BoardLongPress : kFtm5BoardLongPress;
  }
  if (fst2) {
    return kFst2BoardTap;
  }
  // The tap event carries only the buffer's address and a count, so the positions go into points_,
  // replacing whatever SetPoints left there.
  points_ = {{100, 200}, {258, 1650}};
  return Ftm5Tap(2);
}

void OrvSimFst2::QueueGesture(BoardGesture gesture) {
  Event event;
  {
    OrvLockGuard lock(mutex_);
    event = BoardGestureLocked(gesture);
  }
  // QueueEvent takes mutex_ itself, so the event is built under the lock and queued after it is
  // released.
  QueueEvent(event);
}

void OrvSimFst2::Tick(uint64_t now_ns) {
  std::optional<Event> tap;
  std::optional<Event> long_press;
  {
    OrvLockGuard lock(mutex_);
    const uint32_t due = script_.Due(now_ns);
    if ((due & OrvSimGestureScript::kTap) != 0 && tap_enabled_) {
      tap = BoardGestureLocked(kBoardTap);
    }
    if ((due & OrvSimGestureScript::kLongPress) != 0 && long_press_enabled_) {
      long_press = BoardGestureLocked(kBoardLongPress);
    }
  }
  // Queued after the lock is released, tap first, so that when both fall due in one tick the
  // driver reads them in that order.
  if (tap) {
    QueueEvent(*tap);
  }
  if (long_press) {
    QueueEvent(*long_press);
  }
}

std::vector<OrvSimFst2::Frame> OrvSimFst2::Commands() {
  OrvLockGuard lock(mutex_);
  return commands_;
}

bool OrvSimFst2::scanning() {
  OrvLockGuard lock(mutex_);
  return scanning_;
}

int OrvSimFst2::resets() {
  OrvLockGuard lock(mutex_);
  return resets_;
}

size_t OrvSimFst2::pending() {
  OrvLockGuard lock(mutex_);
  return fifo_.size();
}

int OrvSimFst2::bad_frames() {
  OrvLockGuard lock(mutex_);
  return bad_frames_;
}

void OrvSimFst2::PushLocked(const Event& event) {
  // A full FIFO keeps what it has.
  if (fifo_.size() < kFifoDepth) {
    fifo_.push_back(event);
  }
}

OrvSimFst2::Event OrvSimFst2::PopLocked() {
  // A stuck event is answered without touching the FIFO, so what was queued is still there once
  // the fault ends.
  if (stuck_) {
    return *stuck_;
  }
  Event event = {};
  if (!fifo_.empty()) {
    event = fifo_.front();
    fifo_.pop_front();
  }
  return event;
}

void OrvSimFst2::EchoLocked(const uint8_t* bytes, size_t count) {
  if (!echoes_) {
    return;
  }
  // Two marker bytes leave room for six of the command's. Sensing on (0xB2 0x00 0x10 0x02) echoes
  // as 0x43 0x01 0x10 0x02 and four zeros. An echo does not assert the line, so the driver has to
  // read for it.
  Event echo = {kStatus, kEcho};
  std::memcpy(echo.data() + 2, bytes, std::min<size_t>(count, 6));
  PushLocked(echo);
}

OrvErr OrvSimFst2::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  // Cleared before tx is decoded, so the two buffers must not overlap. Bytes that no branch fills
  // read as 0.
  std::memset(rx, 0, len);
  OrvErr err = BeginTransaction(0, 0);
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    const bool fst2 = variant_ == Variant::kFst2;
    if (len == 8 && Starts(tx, len, {0xFB, 0x20})) {
      rx[6] = chip_id_[0];
      rx[7] = chip_id_[1];
    } else if (fst2 && len == 12 && Starts(tx, len, {0xB1, 0x00})) {
      // A read of another register answers zeros and is neither recorded as a command nor counted
      // as a bad frame.
      if (tx[2] == 0x60) {
        const Event event = PopLocked();
        std::memcpy(rx + 4, event.data(), event.size());
      }
    } else if (!fst2 && len == 10 && Starts(tx, len, {0x87, 0x00})) {
      const Event event = PopLocked();
      std::memcpy(rx + 2, event.data(), event.size());
    } else if (!fst2 && len >= 4 && tx[0] == 0xA7) {
      ReadCoordinatesLocked(tx, rx, len);
    } else {
      CommandLocked(tx, len);
    }
  }
  LogEntry entry{false, 0, true, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  AppendLog(std::move(entry));
  return err;
}

void OrvSimFst2::ReadCoordinatesLocked(const uint8_t* tx, uint8_t* rx, size_t len) {
  // The address comes high byte first: 0x02, 0x10 is kCoordAddr.
  const uint16_t addr = static_cast<uint16_t>(tx[1] << 8 | tx[2]);
  if (addr == kOrientationAddr && len == 5) {
    rx[4] = orientation_loaded_ ? static_cast<uint8_t>(orientation_) : 0;
    return;
  }
  // The caller has checked that len is at least 4, so the subtraction cannot wrap.
  if (addr != kCoordAddr || (len - 4) % 4 != 0 || (len - 4) / 4 > kMaxPoints) {
    bad_frames_++;
    return;
  }
  // As many points as read: those the buffer holds, the rest 0.
  const size_t count = (len - 4) / 4;
  // All y values come before the x values. For a count of 2 with (100, 200) and (258, 1650), y
  // fills bytes 4 to 7 as C8 00 72 06 and x bytes 8 to 11 as 64 00 02 01.
  for (size_t i = 0; i < count && i < points_.size(); i++) {
    Put12(rx + 4 + 2 * i, points_[i].second);
    Put12(rx + 4 + 2 * count + 2 * i, points_[i].first);
  }
}

void OrvSimFst2::CommandLocked(const uint8_t* tx, size_t len) {
  // Recorded before it is decoded, so Commands() also lists the frames counted as bad.
  commands_.emplace_back(tx, tx + len);
  const bool fst2 = variant_ == Variant::kFst2;
  const uint8_t reset_tail = fst2 ? 0x80 : 0x81;
  if (len == 6 && Starts(tx, len, {0xFA, 0x20, 0x00, 0x00, 0x24}) && tx[5] == reset_tail) {
    resets_++;
    // Emptied before the ready event is pushed, which makes that event the first one read after a
    // reset. The test's settings (chip id, echoes, stuck event, points, orientation) survive.
    fifo_.clear();
    scanning_ = false;
    tap_enabled_ = false;
    long_press_enabled_ = false;
    orientation_loaded_ = false;
    script_.Leave();
    if (echoes_) {
      PushLocked({kReady});
    }
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  if (fst2 && len >= 4 && Starts(tx, len, {0xB2, 0x00})) {
    if (len == 4 && tx[2] == 0x10 && (tx[3] == 0x02 || tx[3] == 0x01)) {
      scanning_ = tx[3] == 0x02;
      if (scanning_) {
        // Which gestures it plays its gesture frame says; the long press needs none.
        long_press_enabled_ = true;
        script_.Enter(now);
      } else {
        script_.Leave();
      }
    } else if (len == 7 && tx[2] == 0x18) {
      tap_enabled_ = tx[6] == 0x04;
    } else if (!(len == 16 && tx[2] == 0x30 && tx[3] == 0x40)) {
      bad_frames_++;
      return;
    }
    EchoLocked(tx + 2, 2);
    return;
  }
  if (!fst2 && len == 2 && Starts(tx, len, {0xA0, 0x01})) {
    scanning_ = true;
    script_.Enter(now);
    EchoLocked(tx, 2);
    return;
  }
  if (!fst2 && len == 3 && Starts(tx, len, {0xA0, 0x00, 0x00})) {
    scanning_ = false;
    script_.Leave();
    return;
  }
  if (!fst2 && len == 6 && Starts(tx, len, {0xA2, 0x03})) {
    // The top byte is made unsigned before its shift, since shifting it as an int could reach the
    // sign bit. A last byte of 0x03 gives 0x03000000, which enables both the tap (bit 24) and the
    // long press (bit 25).
    const uint32_t mask = tx[2] | tx[3] << 8 | tx[4] << 16 | static_cast<uint32_t>(tx[5]) << 24;
    tap_enabled_ = (mask & (1u << 24)) != 0;
    long_press_enabled_ = (mask & (1u << 25)) != 0;
    EchoLocked(tx, 2);
    return;
  }
  if (!fst2 && len == 15 && Starts(tx, len, {0xC0, 0x02}) &&
      (tx[2] == 0x02 || tx[2] == 0x04 || tx[2] == 0x05 || tx[2] == 0x06)) {
    EchoLocked(tx, 3);
    return;
  }
  if (!fst2 && len == 3 && Starts(tx, len, {0xA4, 0x06, 0xC3})) {
    orientation_loaded_ = true;
    return;
  }
  // Frames that belong to the other variant end up here too, because each branch above tests the
  // variant.
  bad_frames_++;
}

}  // namespace orv
