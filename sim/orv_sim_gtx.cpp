/*
 * Answers the chip's side of each SPI frame: SpiTransfer sorts it into a write or a read, applies
 * any scripted address fault, then hands the bytes to WriteLocked or ReadLocked. Those two treat a
 * few addresses as live registers and the rest as plain memory. A command write only arms the
 * mailbox; its effect comes later, in TakeEffectLocked, from the status read that first reports a
 * done state, so a command that is not polled to the end leaves the scan mode alone. The Locked
 * methods need mutex_ held, and the public ones that take it release it before raising the
 * interrupt line.
 */
#include "sim/orv_sim_gtx.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kWriteMarker = 0xF0;
constexpr uint8_t kReadMarker = 0xF1;
constexpr size_t kWriteHeader = 5;
constexpr size_t kReadHeader = 8;
constexpr size_t kEventSize = 20;

void Put16(std::vector<uint8_t>* out, size_t at, uint16_t value) {
  (*out)[at] = static_cast<uint8_t>(value);
  (*out)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Wraps modulo 65536 and gives 0 for no bytes. The IC information, the commands, the flushed
// blocks and the event header all use this sum.
uint16_t Sum16(const uint8_t* bytes, size_t len) {
  uint16_t sum = 0;
  for (size_t i = 0; i < len; i++) {
    sum = static_cast<uint16_t>(sum + bytes[i]);
  }
  return sum;
}

// Big-endian, unlike the values stored in memory: F0 00 01 01 74 addresses 0x10174. The caller
// must have checked that five bytes are there.
uint32_t Address(const uint8_t* tx) {
  return static_cast<uint32_t>(tx[1]) << 24 | static_cast<uint32_t>(tx[2]) << 16 | static_cast<uint32_t>(tx[3]) << 8 |
         tx[4];
}

}  // namespace

// With the default counts the block is 173 bytes: 32 up to the lists, 5 counts and 10 two-byte
// values (25), the 114 address bytes and the 2-byte sum.
std::vector<uint8_t> OrvSimGtx::IcInfoBlock(const IcInfoLayout& layout) {
  std::vector<uint8_t> block;
  block.reserve(256);
  block.push_back(0);  // the length, set below
  block.push_back(0);
  const char version[16] = "GTX-SIM 1.0";
  // Walks the whole array, so the zero padding goes out too and the field is 16 bytes whatever the
  // text.
  for (char c : version) {
    block.push_back(static_cast<uint8_t>(c));
  }
  for (int i = 0; i < 8; i++) {
    block.push_back(static_cast<uint8_t>(0x10 + i));  // the 8-byte field
  }
  block.push_back(0x34);  // the u16
  block.push_back(0x12);
  for (int i = 0; i < 4; i++) {
    block.push_back(static_cast<uint8_t>(0xA0 + i));  // the 4-byte field
  }
  for (size_t list = 0; list < layout.counts.size(); list++) {
    block.push_back(layout.counts[list]);
    for (uint8_t k = 0; k < layout.counts[list]; k++) {
      // Values differ from list to list, so a parser that slips shows up: the third value of the
      // second list is 60 * 2 + 2 = 122.
      const uint16_t value = static_cast<uint16_t>(60 * (list + 1) + k);
      block.push_back(static_cast<uint8_t>(value));
      block.push_back(static_cast<uint8_t>(value >> 8));
    }
  }
  uint8_t addrs[114] = {};
  for (size_t i = 0; i < sizeof(addrs); i++) {
    addrs[i] = static_cast<uint8_t>(i);  // the bytes nobody reads
  }
  // These go in after the filler, which would otherwise overwrite them. As the filler is mostly
  // non-zero, a wrong offset yields a wrong address instead of a plausible zero.
  Put32(addrs, layout.command_addr);
  Put32(addrs + 18, layout.param_addr);
  Put32(addrs + 44, layout.event_addr);
  for (uint8_t b : addrs) {
    block.push_back(b);
  }
  block.resize(block.size() + 2);
  // The last two bytes that survive the cut become the sum, so a cut block is still consistent in
  // itself unless bad_sum is set. A cut_to at or above the full size changes nothing.
  if (layout.cut_to != 0 && layout.cut_to < block.size()) {
    block.resize(std::max<size_t>(layout.cut_to, 2));
  }
  // The length must be written before the sum, which covers it.
  Put16(&block, 0, static_cast<uint16_t>(block.size()));
  if (block.size() >= 2) {
    uint16_t sum = Sum16(block.data(), block.size() - 2);
    Put16(&block, block.size() - 2, layout.bad_sum ? static_cast<uint16_t>(sum + 1) : sum);
  }
  return block;
}

OrvSimGtx::OrvSimGtx() { SetIcInfo(IcInfoBlock({})); }

void OrvSimGtx::SetIcInfo(const std::vector<uint8_t>& block) {
  OrvLockGuard lock(mutex_);
  WriteLocked(kIcInfoAddr, block.data(), block.size());
}

void OrvSimGtx::SetMailbox(const Mailbox& mailbox) {
  OrvLockGuard lock(mutex_);
  default_mailbox_ = mailbox;
}

void OrvSimGtx::QueueMailbox(const Mailbox& mailbox) {
  OrvLockGuard lock(mutex_);
  queued_mailboxes_.push_back(mailbox);
}

void OrvSimGtx::SetGestureScanMode(uint8_t mode) {
  OrvLockGuard lock(mutex_);
  gesture_scan_mode_ = mode;
}

void OrvSimGtx::SetScanMode(uint8_t mode) {
  OrvLockGuard lock(mutex_);
  scan_mode_ = mode;
}

void OrvSimGtx::FreezeScanMode(bool frozen) {
  OrvLockGuard lock(mutex_);
  scan_frozen_ = frozen;
}

void OrvSimGtx::FailAddress(uint32_t addr, uint32_t times, OrvErr err) {
  OrvLockGuard lock(mutex_);
  // A new fault for an address replaces the old one, and zero times just clears it.
  std::erase_if(address_faults_, [addr](const AddressFault& f) { return f.addr == addr; });
  if (times != 0) {
    address_faults_.push_back({addr, times, err});
  }
}

void OrvSimGtx::QueueGesture(const Gesture& g) {
  std::array<uint8_t, 20> raw = {};
  raw[0] = 0x20;
  raw[4] = g.code;
  // Must follow bytes 0 to 5, which it covers: the board's tap gives 0x20 + 0x4C = 0x6C, so byte 6
  // is 0x6C and byte 7 is 0.
  const uint16_t sum = Sum16(raw.data(), 6);
  raw[6] = static_cast<uint8_t>(sum);
  raw[7] = static_cast<uint8_t>(sum >> 8);
  raw[8] = static_cast<uint8_t>(g.x);
  raw[9] = static_cast<uint8_t>(g.x >> 8);
  raw[10] = static_cast<uint8_t>(g.y);
  raw[11] = static_cast<uint8_t>(g.y >> 8);
  raw[15] = static_cast<uint8_t>(g.size15);
  raw[16] = static_cast<uint8_t>(g.size15 >> 8);
  raw[17] = static_cast<uint8_t>(g.size17);
  raw[18] = static_cast<uint8_t>(g.size17 >> 8);
  raw[19] = static_cast<uint8_t>(g.orientation);
  QueueRawEvent(raw);
}

// The bytes are stored unchecked, so a test can queue a wrong sum or code. There is room for one
// event: a new one overwrites one not yet read.
void OrvSimGtx::QueueRawEvent(const std::array<uint8_t, 20>& raw) {
  {
    OrvLockGuard lock(mutex_);
    PutEventLocked(raw);
  }
  // Outside the lock: the line reaches the driver, which may read at once.
  SetIrq(true);
}

void OrvSimGtx::Tick(uint64_t now_ns) {
  bool tap = false;
  bool long_press = false;
  {
    OrvLockGuard lock(mutex_);
    const uint32_t due = script_.Due(now_ns);
    // A cleared bit of the disable byte enables the gesture: bit 4 the tap, bit 5 the long press.
    tap = (due & OrvSimGestureScript::kTap) != 0 && (disable_byte_ & 0x10) == 0;
    long_press = (due & OrvSimGestureScript::kLongPress) != 0 && (disable_byte_ & 0x20) == 0;
  }
  // Queued after the block above has released mutex_, because QueueGesture ends up taking it
  // again.
  if (tap) {
    QueueGesture(kBoardTap);
  }
  if (long_press) {
    QueueGesture(kBoardLongPress);
  }
}

uint8_t OrvSimGtx::scan_mode() {
  OrvLockGuard lock(mutex_);
  return scan_mode_;
}

std::vector<OrvSimGtx::Command> OrvSimGtx::Commands() {
  OrvLockGuard lock(mutex_);
  return commands_;
}

uint8_t OrvSimGtx::disable_byte() {
  OrvLockGuard lock(mutex_);
  return disable_byte_;
}

std::vector<uint8_t> OrvSimGtx::tap_block() {
  OrvLockGuard lock(mutex_);
  return tap_block_;
}

std::vector<uint8_t> OrvSimGtx::long_press_block() {
  OrvLockGuard lock(mutex_);
  return long_press_block_;
}

int OrvSimGtx::flushed_blocks() {
  OrvLockGuard lock(mutex_);
  return flushed_blocks_;
}

std::array<uint8_t, 20> OrvSimGtx::event() {
  OrvLockGuard lock(mutex_);
  std::array<uint8_t, 20> raw = {};
  for (size_t i = 0; i < raw.size(); i++) {
    raw[i] = ReadLocked(kEventAddr + static_cast<uint32_t>(i));
  }
  return raw;
}

int OrvSimGtx::event_clears() {
  OrvLockGuard lock(mutex_);
  return event_clears_;
}

int OrvSimGtx::bad_frames() {
  OrvLockGuard lock(mutex_);
  return bad_frames_;
}

OrvErr OrvSimGtx::AddressFaultLocked(uint32_t addr, size_t len) {
  for (AddressFault& f : address_faults_) {
    // The first comparison keeps the unsigned subtraction from wrapping. A 4-byte transfer at
    // 0x10308 hits a fault at 0x1030B (3 < 4) but not one at 0x1030C.
    if (f.times != 0 && f.addr >= addr && f.addr - addr < len) {
      f.times--;
      return f.err;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvSimGtx::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  std::memset(rx, 0xFF, len);
  // A fault from the base ends the transfer before the frame is decoded, so it uses up no address
  // fault and counts no bad frame.
  OrvErr err = BeginTransaction(0, 0);
  bool write = false;
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    write = len > 0 && tx[0] == kWriteMarker;
    const bool read = len > 0 && tx[0] == kReadMarker;
    const size_t header = write ? kWriteHeader : kReadHeader;
    const size_t data = len > header ? len - header : 0;
    // The length test comes first so that bytes 5 to 7 are read only when the frame has them.
    const bool padded = read && len >= kReadHeader && tx[5] == 0xFF && tx[6] == 0xFF && tx[7] == 0xFF;
    if ((write && data >= 1 && data <= 8) || (padded && data >= 1 && data <= 4)) {
      const uint32_t addr = Address(tx);
      // Checked before any byte moves: a failed write changes nothing, and a failed status read
      // does not advance the mailbox.
      err = AddressFaultLocked(addr, data);
      if (err == kOrvErrNone && write) {
        WriteLocked(addr, tx + kWriteHeader, data);
      } else if (err == kOrvErrNone) {
        for (size_t i = 0; i < data; i++) {
          rx[kReadHeader + i] = ReadLocked(addr + static_cast<uint32_t>(i));
        }
      }
    } else {
      // SPI has no acknowledgement, so a malformed frame still returns success, with rx left at
      // 0xFF throughout.
      bad_frames_++;
    }
  }
  LogEntry entry{false, 0, write, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  AppendLog(std::move(entry));
  return err;
}

void OrvSimGtx::WriteLocked(uint32_t addr, const uint8_t* data, size_t len) {
  // Six bytes is the smallest command, one without data. Commands are not stored in memory_, while
  // a shorter write here is.
  if (addr == kCommandAddr && len >= 6) {
    StartCommandLocked(data, len);
    return;
  }
  // One zero byte wipes all 20. A longer write, or another value, is stored as plain data.
  if (addr == kEventAddr && len == 1 && data[0] == 0) {
    for (uint32_t i = 0; i < kEventSize; i++) {
      memory_[kEventAddr + i] = 0;
    }
    event_clears_++;
    return;
  }
  for (size_t i = 0; i < len; i++) {
    memory_[addr + static_cast<uint32_t>(i)] = data[i];
  }
}

uint8_t OrvSimGtx::ReadLocked(uint32_t addr) {
  if (addr == kScanModeAddr) {
    return scan_mode_;
  }
  if (addr == kCommandAddr || addr == kCommandAddr + 1) {
    // The status {state, acknowledgement}: each read of the state byte counts.
    if (!command_live_) {
      return 0;
    }
    // Only the state byte counts. In a two-byte read it comes first, so the acknowledgement beside
    // it answers from the same count.
    if (addr == kCommandAddr) {
      status_reads_++;
    }
    // A bad command is refused from the first read, whatever the mailbox script says, and never
    // takes effect.
    if (!command_.sum_ok) {
      return addr == kCommandAddr ? 0 : 0x04;
    }
    const Mailbox& m = mailbox_;
    const bool acked = m.ack_after >= 0 && status_reads_ > m.ack_after;
    if (addr == kCommandAddr + 1) {
      return acked ? m.ack : 0;
    }
    // With the defaults (1 and 1), read 1 has no acknowledgement, read 2 brings 0x80 with state 0,
    // read 3 still has state 0, and read 4 passes 1 + 1 + 1 = 3 and reports the state.
    if (!acked || m.ack != 0x80 || status_reads_ <= m.ack_after + 1 + m.state_after) {
      return 0;
    }
    // The flag makes the effect happen once, however often the done state is read again. A failure
    // state is reported without any effect.
    if (!command_done_ && (m.state == 0x80 || m.state == 0xE0)) {
      command_done_ = true;
      TakeEffectLocked();
    }
    return m.state;
  }
  auto it = memory_.find(addr);
  return it != memory_.end() ? it->second : 0;
}

void OrvSimGtx::StartCommandLocked(const uint8_t* mailbox, size_t len) {
  Command command{mailbox[3], {}, false};
  const size_t length = mailbox[2];
  // {state, acknowledgement, length = data + 4, code, data..., sum of length..data}
  if (length >= 4 && length + 2 == len) {
    command.data.assign(mailbox + 4, mailbox + length);
    const uint16_t sum = static_cast<uint16_t>(mailbox[length] | mailbox[length + 1] << 8);
    command.sum_ok = mailbox[0] == 0 && mailbox[1] == 0 && sum == Sum16(mailbox + 2, length - 2);
  }
  commands_.push_back(command);
  // Replaces a command still in progress, which then never takes effect.
  command_ = command;
  command_live_ = true;
  command_done_ = false;
  status_reads_ = 0;
  // Each command write uses up one queued answer, even one with a bad sum.
  if (!queued_mailboxes_.empty()) {
    mailbox_ = queued_mailboxes_.front();
    queued_mailboxes_.pop_front();
  } else {
    mailbox_ = default_mailbox_;
  }
}

void OrvSimGtx::SetScanLocked(uint8_t mode) {
  // A frozen mode drops the change silently while the command still reports done. SetScanMode
  // bypasses this.
  if (!scan_frozen_) {
    scan_mode_ = mode;
  }
}

// A command with an unexpected data size, or an unknown code, has reported done but changes
// nothing here.
void OrvSimGtx::TakeEffectLocked() {
  const std::vector<uint8_t>& data = command_.data;
  switch (command_.code) {
    case 0xA6:
      if (data.size() == 2) {
        disable_byte_ = data[1];
        SetScanLocked(gesture_scan_mode_);
        // The board's gestures start over; a stale event goes.
        script_.Enter(OrvGetCurrentTimeNs());
      }
      break;
    case 0xA7:
      SetScanLocked(kScanNormal);
      script_.Leave();
      break;
    case 0xC4:
      if (data.size() == 1) {
        SetScanLocked(data[0] == 1 ? kScanDeepSleep : kScanNormal);
        script_.Leave();
      }
      break;
    case 0xC8:
      editing_ = true;
      break;
    case 0x05:
      if (editing_) {
        // The block's first byte is its full size, sum included: at 20, bytes 0 to 17 are summed
        // and compared with bytes 18 and 19.
        const uint8_t size = ReadLocked(kParamAddr);
        std::vector<uint8_t> block;
        for (uint32_t i = 0; i < size; i++) {
          block.push_back(ReadLocked(kParamAddr + i));
        }
        flushed_blocks_++;
        // The size test guards the indexing below two bytes. An unsound block has already been
        // counted as flushed but replaces neither kept block.
        const bool sound = size >= 2 && static_cast<uint16_t>(block[size - 2] | block[size - 1] << 8) ==
                                            Sum16(block.data(), size - 2u);
        if (sound && size == 20) {
          tap_block_ = block;
        } else if (sound && size == 34) {
          long_press_block_ = block;
        }
      }
      break;
    case 0x06:
      editing_ = false;
      break;
    default:
      break;
  }
}

void OrvSimGtx::PutEventLocked(const std::array<uint8_t, 20>& raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    memory_[kEventAddr + static_cast<uint32_t>(i)] = raw[i];
  }
}

}  // namespace orv
