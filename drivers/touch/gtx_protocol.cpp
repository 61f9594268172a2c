/*
 * Turns register accesses into framed SPI transfers, and converts between raw controller bytes and
 * checked structures. Frames splits longer accesses into small pieces, and ReadIcInfo uses it to
 * fetch a block that ParseIcInfo checks and decodes. The addresses found there tell callers where
 * to send what the Build functions assemble. Blocks, mailboxes and events share one guard, the
 * byte sum of Sum16, which is tested before a decoded field reaches the caller. Frame addresses go
 * out high byte first while values inside blocks are low byte first, so PutAddr and Put16 must not
 * be swapped.
 */
#include "drivers/touch/gtx_protocol.h"

#include <algorithm>
#include <cstring>

#include "core/orv_heap.h"

namespace orv::gtx {

namespace {

void PutAddr(uint8_t* out, uint32_t addr) {
  out[0] = static_cast<uint8_t>(addr >> 24);
  out[1] = static_cast<uint8_t>(addr >> 16);
  out[2] = static_cast<uint8_t>(addr >> 8);
  out[3] = static_cast<uint8_t>(addr);
}

void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// The low byte comes first: 0x34, 0x12 gives 0x1234.
uint16_t Get16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

// Each byte is widened to 32 bits before its shift, because a byte promoted to int and shifted by
// 24 could reach the sign bit.
uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

// Reads the fields of a block in order, each only while it lies before the block's sum.
class Parser {
 public:
  Parser(const uint8_t* block, size_t end) : block_(block), end_(end) {}
  bool Take(void* out, size_t len) {
    // Testing len against end_ first keeps end_ - len from wrapping below zero. With end_ 10 and
    // pos_ 9, a take of 2 fails because 9 > 8, and pos_ stays where it was.
    if (len > end_ || pos_ > end_ - len) {
      return false;
    }
    std::memcpy(out, block_ + pos_, len);
    pos_ += len;
    return true;
  }
  bool Take16(uint16_t* out) {
    uint8_t bytes[2];
    if (!Take(bytes, 2)) {
      return false;
    }
    *out = Get16(bytes);
    return true;
  }

 private:
  const uint8_t* const block_;
  const size_t end_;
  size_t pos_ = 0;
};

}  // namespace

// The sum wraps modulo 65536, which a long block can reach: 1022 bytes of 0xFF add up to 260610
// and give 0xFA02.
uint16_t Sum16(const uint8_t* bytes, size_t len) {
  uint16_t sum = 0;
  for (size_t i = 0; i < len; i++) {
    sum = static_cast<uint16_t>(sum + bytes[i]);
  }
  return sum;
}

IcInfoCheck ParseIcInfo(const uint8_t* block, uint16_t length, IcInfo* info, size_t* list_above, uint8_t* count) {
  // Shorter than its own sum, or longer than any block.
  if (length < 2 || length > IcInfo::kMaxLength) {
    return IcInfoCheck::kShort;
  }
  // A block of zeros would match its own zero sum, so it is refused separately. A length of 2 also
  // ends here as kBadSum, since all_of over an empty range is true.
  const bool all_zero = std::all_of(block, block + length - 2, [](uint8_t b) { return b == 0; });
  if (Get16(block + length - 2) != Sum16(block, length - 2u) || all_zero) {
    return IcInfoCheck::kBadSum;
  }
  // Filled locally and copied out at the end, so a block refused halfway leaves the caller's info
  // untouched.
  IcInfo parsed;
  Parser p(block, length - 2u);
  uint16_t total = 0;
  // The leading length field is taken only to step past it; the bounds come from the length
  // argument.
  if (!p.Take16(&total) || !p.Take(parsed.version, sizeof(parsed.version)) ||
      !p.Take(parsed.info8, sizeof(parsed.info8)) || !p.Take16(&parsed.info16) ||
      !p.Take(parsed.info4, sizeof(parsed.info4))) {
    return IcInfoCheck::kShort;
  }
  for (size_t i = 0; i < 5; i++) {
    IcInfo::FreqList& list = parsed.lists[i];
    if (!p.Take(&list.count, 1)) {
      return IcInfoCheck::kShort;
    }
    // Tested before any value is taken, because values holds kMaxFreqs entries and a count of 9
    // would write past them.
    if (list.count > IcInfo::kMaxFreqs) {
      *list_above = i;
      *count = list.count;
      return IcInfoCheck::kTooManyFreqs;
    }
    for (size_t k = 0; k < list.count; k++) {
      if (!p.Take16(&list.values[k])) {
        return IcInfoCheck::kShort;
      }
    }
  }
  // With five empty lists the fields take 32 + 5 + 114 = 151 bytes, so the shortest sound block is
  // 153 with its sum. Five full lists add 80 bytes, making 233. Bytes between the last field and
  // the sum count towards the sum but are not parsed.
  if (!p.Take(parsed.addr_block, sizeof(parsed.addr_block))) {
    return IcInfoCheck::kShort;
  }
  // The three addresses lie at offsets 0, 18 and 44 of the address block, which itself moves with
  // the lengths of the lists before it.
  parsed.cmd_addr = Get32(parsed.addr_block);
  parsed.param_addr = Get32(parsed.addr_block + 18);
  parsed.event_addr = Get32(parsed.addr_block + 44);
  parsed.length = length;
  *info = parsed;
  return IcInfoCheck::kSound;
}


// The caller keeps len within kMaxWriteData, as the frame buffer has room for no more and len is
// not tested here.
OrvErr Frames::WriteFrame(uint32_t addr, const uint8_t* data, size_t len) {
  uint8_t frame[kWriteHeader + kMaxWriteData] = {kWriteMarker};
  PutAddr(frame + 1, addr);
  std::memcpy(frame + kWriteHeader, data, len);
  OrvErr err = link_->Transfer(frame, nullptr, kWriteHeader + len);
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, ERROR, "Write message failed, err %d", static_cast<int>(err));
  }
  return err;
}

// A 20-byte block goes out as 8, 8 and 4 bytes at addr, addr + 8 and addr + 16. A length of 0
// sends nothing and succeeds.
OrvErr Frames::Write(uint32_t addr, const uint8_t* data, size_t len) {
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, kMaxWriteData);
    OrvErr err = WriteFrame(addr + static_cast<uint32_t>(done), data + done, n);
    if (err != kOrvErrNone) {
      TOUCH_LOG(log_, ERROR, "write message failed, err %d", static_cast<int>(err));
      return err;
    }
    done += n;
  }
  return kOrvErrNone;
}

// Ten bytes arrive as 4, 4 and 2. On a failure the pieces already copied stay in data, so its
// content counts only after kOrvErrNone.
OrvErr Frames::Read(uint32_t addr, uint8_t* data, size_t len) {
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, kMaxReadData);
    uint8_t tx[kReadHeader + kMaxReadData] = {kReadMarker};
    uint8_t rx[kReadHeader + kMaxReadData] = {};
    PutAddr(tx + 1, addr + static_cast<uint32_t>(done));
    tx[5] = tx[6] = tx[7] = 0xFF;
    OrvErr err = link_->Transfer(tx, rx, kReadHeader + n);
    if (err != kOrvErrNone) {
      TOUCH_LOG(log_, ERROR, "Read message failed, err %d", static_cast<int>(err));
      TOUCH_LOG(log_, ERROR, "Read message failed, err %d", static_cast<int>(err));
      return err;
    }
    // The transfer clocks both directions together, so the first kReadHeader bytes received belong
    // to the header and are dropped.
    std::memcpy(data + done, rx + kReadHeader, n);
    done += n;
  }
  return kOrvErrNone;
}

OrvErr Frames::ReadScanMode(uint8_t* mode) { return Read(kScanModeAddr, mode, 1); }

OrvErr Frames::ReadIcInfo(IcInfo* info) {
  uint8_t len_bytes[2] = {};
  OrvErr err = Read(kIcInfoAddr, len_bytes, sizeof(len_bytes));
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, ERROR, "Read ic info length failed, err %d", static_cast<int>(err));
    return err;
  }
  // This first read fetches only the length, which sizes the buffer; the second starts at the same
  // address, because the sum covers the length field too.
  const uint16_t length = Get16(len_bytes);
  TOUCH_LOG(log_, INFO, "ReadIcInfo: len %d", static_cast<int>(length));
  // Shorter than its own sum, or longer than any block: nothing to read.
  if (length < 2 || length > IcInfo::kMaxLength) {
    TOUCH_LOG(log_, ERROR, "Read ic info: invalid length %d", static_cast<int>(length));
    return kOrvErrInvalidData;
  }
  auto* block = static_cast<uint8_t*>(OrvAlloc(GetOrvHeap(this), length));
  if (block == nullptr) {
    TOUCH_LOG(log_, ERROR, "Connot alloc buffer for ic_info");
    return kOrvErrNoMem;
  }
  err = Read(kIcInfoAddr, block, length);
  if (err != kOrvErrNone) {
    OrvFree(block);
    TOUCH_LOG(log_, ERROR, "Read ic info failed, err %d", static_cast<int>(err));
    return err;
  }
  size_t list = 0;
  uint8_t count = 0;
  const IcInfoCheck check = ParseIcInfo(block, length, info, &list, &count);
  // The block can go before the result is looked at: parsing copies the fields out, and list and
  // count are locals.
  OrvFree(block);
  switch (check) {
    case IcInfoCheck::kSound:
      return kOrvErrNone;
    case IcInfoCheck::kBadSum:
      TOUCH_LOG(log_, ERROR, "Read ic info: invalid cehcksum");
      break;
    case IcInfoCheck::kTooManyFreqs:
      LogCount(list, count);
      break;
    // Here the length was in range and the sum matched, but the fields did not fit before the sum.
    case IcInfoCheck::kShort:
      TOUCH_LOG(log_, ERROR, "Read ic info: invalid length %d", static_cast<int>(length));
      break;
  }
  return kOrvErrInvalidData;
}

void Frames::LogCount(size_t list, uint8_t count) {
  const int n = count;
  const int max = static_cast<int>(IcInfo::kMaxFreqs);
  switch (list) {
    case 0:
      TOUCH_LOG(log_, ERROR, "invalid scan rate num %d > %d", n, max);
      break;
    case 1:
      TOUCH_LOG(log_, ERROR, "invalid mntual freq num %d > %d", n, max);
      break;
    case 2:
      TOUCH_LOG(log_, ERROR, "invalid tx freq num %d > %d", n, max);
      break;
    case 3:
      TOUCH_LOG(log_, ERROR, "invalid rx freq num %d > %d", n, max);
      break;
    default:
      TOUCH_LOG(log_, ERROR, "invalid stylus freq num %d > %d", n, max);
      break;
  }
}

// The length byte counts itself, the code, the data and the sum, hence count + 4; the sum starts
// at the length byte and skips the two status bytes. Code 0xC4 with data 0x01 gives 00 00 05 C4 01
// CA 00, 7 bytes. Two data bytes make 8, which still fits one write frame.
size_t BuildMailbox(uint8_t code, const uint8_t* data, size_t count, uint8_t out[kMaxMailbox]) {
  out[0] = 0;  // state
  out[1] = 0;  // acknowledgement
  out[2] = static_cast<uint8_t>(count + 4);
  out[3] = code;
  if (count != 0) {
    std::memcpy(out + 4, data, count);
  }
  Put16(out + 4 + count, Sum16(out + 2, count + 2));
  return 6 + count;
}

// A cleared bit enables, so 0x2F (bit 4 clear, bit 5 set) is the tap alone and 0x1F the long press
// alone. 0xFF enables neither.
uint8_t GestureDisableByte(bool tap, bool long_press) {
  if (tap && long_press) {
    return 0x0F;
  }
  if (tap) {
    return 0x2F;
  }
  return long_press ? 0x1F : 0xFF;
}

void BuildTapBlock(const touch::GestureParams& p, uint8_t out[kTapBlockSize]) {
  std::memset(out, 0, kTapBlockSize);
  out[0] = kTapBlockSize;
  out[1] = 0x00;
  // The order here is the layout on the wire: eight values fill bytes 2 to 17, and the sum follows
  // at 18.
  const uint16_t fields[] = {p.single_tap_min_x,           p.single_tap_max_x,
                             p.single_tap_min_y,           p.single_tap_max_y,
                             p.single_tap_min_frame_count, p.single_tap_max_frame_count,
                             p.single_press_motion_tolerance, p.single_press_max_touch_size};
  for (size_t i = 0; i < std::size(fields); i++) {
    Put16(out + 2 + 2 * i, fields[i]);
  }
  Put16(out + 18, Sum16(out, 18));
}

void BuildLongPressBlock(const touch::GestureParams& p, uint8_t out[kLongPressBlockSize]) {
  std::memset(out, 0, kLongPressBlockSize);
  out[0] = kLongPressBlockSize;
  out[1] = 0x01;
  // Ten values fill bytes 2 to 21; the four channel limits after them are single bytes, so the
  // 16-bit values resume at 26 and the sum lands at 32.
  const uint16_t head[] = {p.long_press_min_x,          p.long_press_max_x,          p.long_press_min_y,
                           p.long_press_max_y,          p.long_press_min_frame_count, p.long_press_max_touch_size,
                           p.long_press_marginal_min_x, p.long_press_marginal_max_x, p.long_press_marginal_min_y,
                           p.long_press_marginal_max_y};
  for (size_t i = 0; i < std::size(head); i++) {
    Put16(out + 2 + 2 * i, head[i]);
  }
  out[22] = p.long_press_monitor_channel_min_tx;
  out[23] = p.long_press_monitor_channel_max_tx;
  out[24] = p.long_press_monitor_channel_min_rx;
  out[25] = p.long_press_monitor_channel_max_rx;
  Put16(out + 26, p.long_press_min_node_count);
  Put16(out + 28, p.long_press_motion_tolerance_inner);
  Put16(out + 30, p.long_press_motion_tolerance_outer);
  Put16(out + 32, Sum16(out, 32));
}

EventCheck DecodeEvent(const uint8_t raw[kEventSize], Event* event) {
  const bool all_zero = std::all_of(raw, raw + 6, [](uint8_t b) { return b == 0; });
  // The sum covers only bytes 0 to 5, so the coordinates, sizes and orientation from byte 8 on are
  // not protected by it. event is left unwritten unless the result is kGesture.
  if (Get16(raw + 6) != Sum16(raw, 6) || all_zero) {
    return EventCheck::kBadChecksum;
  }
  if ((raw[0] >> 4) != 0x2) {
    return EventCheck::kNotGesture;
  }
  event->code = raw[4];
  event->x = Get16(raw + 8);
  event->y = Get16(raw + 10);
  // The sizes start at odd offsets, which is why they are put together byte by byte and not read
  // through a 16-bit pointer.
  event->size15 = Get16(raw + 15);
  event->size17 = Get16(raw + 17);
  event->orientation = static_cast<int8_t>(raw[19]);
  return EventCheck::kGesture;
}

}  // namespace orv::gtx
