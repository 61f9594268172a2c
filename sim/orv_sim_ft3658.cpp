/*
 * Serves register reads and writes framed in SPI transfers: SpiTransfer checks a frame's length
 * against the count it carries, then passes the data to WriteLocked or collects it from
 * ReadByteLocked and appends a CRC. Writes ask for sleep or the gesture mode, and later reads move
 * those states on, so a driver has to poll to see them change. Entering the gesture mode starts
 * the script from which Tick produces reports, and a single slot holds the latest one.
 */
#include "sim/orv_sim_ft3658.h"

#include <cstring>
#include <utility>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kWriteOp = 0x00;
constexpr uint8_t kReadOp = 0xA0;
constexpr size_t kWriteHeader = 7;
constexpr size_t kReadHeader = 7;

}  // namespace

// Works bit by bit from the lowest bit, which is why the polynomial is the reflected one. A single
// 0x00 byte gives 0x0F87, and no data gives 0xFFFF.
uint16_t OrvSimFt3658::Crc(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++) {
    crc = static_cast<uint16_t>(crc ^ data[i]);
    for (int k = 0; k < 8; k++) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

OrvSimFt3658::Report OrvSimFt3658::ReportOf(const Gesture& g) {
  Report d = {};
  d[0] = 1;  // the gesture is on in the firmware
  d[2] = 1;  // one point
  d[3] = g.id;
  d[6] = g.size6;
  d[7] = g.size7;
  // Coordinates go high nibble first: x 0x123 is stored as 0x01, 0x23, and bits above the twelfth
  // are dropped.
  d[8] = static_cast<uint8_t>((g.x >> 8) & 0x0F);
  d[9] = static_cast<uint8_t>(g.x);
  d[10] = static_cast<uint8_t>((g.y >> 8) & 0x0F);
  d[11] = static_cast<uint8_t>(g.y);
  d[13] = g.orientation;
  return d;
}

void OrvSimFt3658::SetWakeAfterNs(int64_t ns) {
  OrvLockGuard lock(mutex_);
  wake_after_ns_ = ns;
}

void OrvSimFt3658::SetGestureModeReads(int reads) {
  OrvLockGuard lock(mutex_);
  // Takes effect at the next one-byte write to kRegGestureMode, which copies it into the running
  // count.
  mode_reads_ = reads;
}

void OrvSimFt3658::FailStatus(uint8_t status, uint32_t times) {
  OrvLockGuard lock(mutex_);
  fail_status_ = status;
  fail_status_times_ = times;
}

void OrvSimFt3658::CorruptCrc(uint32_t times) {
  OrvLockGuard lock(mutex_);
  corrupt_crc_ = times;
}

void OrvSimFt3658::SwapCrc(uint32_t times) {
  OrvLockGuard lock(mutex_);
  swap_crc_ = times;
}

void OrvSimFt3658::QueueReport(const Report& report) {
  {
    OrvLockGuard lock(mutex_);
    // One slot, not a queue: a new report replaces one that has not been read yet.
    report_ = report;
  }
  // Outside the lock: the line reaches the driver, which may read at once.
  SetIrq(true);
}

void OrvSimFt3658::Tick(uint64_t now_ns) {
  bool tap = false;
  bool long_press = false;
  {
    OrvLockGuard lock(mutex_);
    const uint32_t due = script_.Due(now_ns);
    // Without a written configuration this is 0, so neither gesture plays. The check for an empty
    // entry is needed because a write may carry no data.
    const uint8_t config = written_.count(kRegGestureConfig) != 0 && !written_[kRegGestureConfig].empty()
                               ? written_[kRegGestureConfig][0]
                               : 0;
    tap = (due & OrvSimGestureScript::kTap) != 0 && (config & 1) != 0;
    long_press = (due & OrvSimGestureScript::kLongPress) != 0 && (config & 2) != 0;
  }
  if (tap) {
    QueueGesture(kBoardTap);
  }
  if (long_press) {
    QueueGesture(kBoardLongPress);
  }
}

std::vector<OrvSimFt3658::Write> OrvSimFt3658::Writes() {
  OrvLockGuard lock(mutex_);
  return writes_;
}

std::vector<uint8_t> OrvSimFt3658::written(uint8_t reg) {
  OrvLockGuard lock(mutex_);
  auto it = written_.find(reg);
  return it != written_.end() ? it->second : std::vector<uint8_t>{};
}

bool OrvSimFt3658::asleep() {
  OrvLockGuard lock(mutex_);
  return asleep_;
}

uint64_t OrvSimFt3658::slept_ns() {
  OrvLockGuard lock(mutex_);
  return slept_ns_;
}

bool OrvSimFt3658::gesture_mode() {
  OrvLockGuard lock(mutex_);
  return gesture_mode_;
}

int OrvSimFt3658::reads_of(uint8_t reg) {
  OrvLockGuard lock(mutex_);
  return reads_[reg];
}

int OrvSimFt3658::bad_frames() {
  OrvLockGuard lock(mutex_);
  return bad_frames_;
}

OrvErr OrvSimFt3658::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  std::memset(rx, 0, len);
  OrvErr err = BeginTransaction(0, 0);
  bool write = false;
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    const uint8_t reg = len > 0 ? tx[0] : 0;
    const size_t n = len >= 4 ? static_cast<size_t>(tx[2] << 8 | tx[3]) : 0;
    write = len >= 4 && tx[1] == kWriteOp;
    const bool read = len >= 4 && tx[1] == kReadOp;
    // The count must match the length exactly: a write of 1 byte is 8 long, a read of the 14-byte
    // report 23.
    const bool framed = (write && (len == kWriteHeader + n || (n == 0 && len == 4))) ||
                        (read && len == kReadHeader + n + 2);
    // Malformed frames are sorted out first, so they use up none of the faults set for the next
    // transfers.
    if (!framed) {
      bad_frames_++;
    } else if (fail_status_times_ > 0) {
      // Refused before WriteLocked or the read count is reached, so the registers stay as they
      // were and the data bytes read 0.
      fail_status_times_--;
      rx[3] = fail_status_;
    } else if (write) {
      WriteLocked(reg, tx + kWriteHeader, n);
    } else {
      reads_[reg]++;
      // ReadByteLocked can advance the sleep and gesture states, so it is called just once for
      // each byte.
      for (size_t i = 0; i < n; i++) {
        rx[kReadHeader + i] = ReadByteLocked(reg, i);
      }
      uint16_t crc = Crc(rx + kReadHeader, n);
      if (corrupt_crc_ > 0) {
        corrupt_crc_--;
        crc = static_cast<uint16_t>(crc + 1);
      }
      const bool swap = swap_crc_ > 0;
      if (swap) {
        swap_crc_--;
      }
      // With a CRC of 0x0F87 the bytes are 0x87, 0x0F, or 0x0F, 0x87 when swapped. Both CRC faults
      // can hit the same read.
      rx[kReadHeader + n] = static_cast<uint8_t>(swap ? crc >> 8 : crc);
      rx[kReadHeader + n + 1] = static_cast<uint8_t>(swap ? crc : crc >> 8);
    }
  }
  LogEntry entry{false, 0, write, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  AppendLog(std::move(entry));
  return err;
}

void OrvSimFt3658::WriteLocked(uint8_t reg, const uint8_t* data, size_t n) {
  std::vector<uint8_t> bytes(data, data + n);
  writes_.push_back({reg, bytes});
  written_[reg] = bytes;
  if (reg == kRegPowerMode && n == 1 && data[0] == kDeepSleep) {
    asleep_ = true;
    slept_ns_ = OrvGetCurrentTimeNs();
    // Sleep cancels the gesture mode, so the driver must write 1 again after waking.
    mode_asked_ = false;
    gesture_mode_ = false;
    script_.Leave();
  } else if (reg == kRegGestureMode && n == 1) {
    mode_asked_ = data[0] == 1;
    mode_reads_left_ = mode_reads_;
    if (!mode_asked_) {
      gesture_mode_ = false;
      script_.Leave();
    }
  }
}

uint8_t OrvSimFt3658::ReadByteLocked(uint8_t reg, size_t index) {
  if (reg == kRegReport) {
    return index < report_.size() ? report_[index] : 0;
  }
  if (index != 0) {
    return 0;
  }
  if (reg == kRegPowerMode) {
    // The negative case is tested first, so the cast only sees values from 0 up. Put to sleep at
    // 1000 with a wait of 500, it reads 3 until 1499 and 0 from 1500. The flag is cleared by that
    // read, so asleep() stays true until then.
    if (asleep_ && (wake_after_ns_ < 0 || OrvGetCurrentTimeNs() < slept_ns_ + static_cast<uint64_t>(wake_after_ns_))) {
      return kDeepSleep;
    }
    asleep_ = false;
    return 0;
  }
  if (reg == kRegGestureMode) {
    if (!mode_asked_ || mode_reads_left_ < 0) {
      return 0;
    }
    // With a setting of 2 the polls answer 0, 0, 1.
    if (mode_reads_left_ > 0) {
      mode_reads_left_--;
      return 0;
    }
    // A repeated write of 1 makes the polls count down again, but as the mode was not left the
    // script is not restarted.
    if (!gesture_mode_) {
      gesture_mode_ = true;
      // The board's gestures start over.
      script_.Enter(OrvGetCurrentTimeNs());
    }
    return 1;
  }
  auto it = written_.find(reg);
  return it != written_.end() && !it->second.empty() ? it->second[0] : 0;
}

}  // namespace orv
