// The GTX register protocol that the generic GTX operations and the GT9895 driver speak over SPI:
// framed reads and writes at 32-bit addresses, the IC-information block that tells where the
// command mailbox, the gesture-parameter buffer and the gesture event are, the mailbox's layout
// and checksum, the parameter blocks and the gesture event. The commands and scan-mode waits built
// on them are drivers/touch/gtx_steps.h.
//
// Frames: a write is 0xF0, the address (big-endian), 1 to 8 data bytes, sent transmit-only; a
// read is 0xF1, the address, three 0xFF, then 1 to 4 data bytes clocked in from byte 8. Every
// multi-byte value inside the blocks is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_log.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/touch_spi_link.h"

namespace orv::gtx {

using touch::Log;

inline constexpr uint32_t kIcInfoAddr = 0x10070;
inline constexpr uint32_t kScanModeAddr = 0x10219;
inline constexpr uint8_t kWriteMarker = 0xF0;
inline constexpr uint8_t kReadMarker = 0xF1;
inline constexpr size_t kMaxWriteData = 8;
inline constexpr size_t kMaxReadData = 4;
inline constexpr size_t kWriteHeader = 5;
inline constexpr size_t kReadHeader = 8;

// Commands.
inline constexpr uint8_t kCmdEnterGesture = 0xA6;
inline constexpr uint8_t kCmdExitGesture = 0xA7;
inline constexpr uint8_t kCmdDeepSleep = 0xC4;
inline constexpr uint8_t kCmdStartParams = 0xC8;
inline constexpr uint8_t kCmdFlushParams = 0x05;
inline constexpr uint8_t kCmdStopParams = 0x06;

// The named states of the GTX step operations, in the order each passes them (the GT9895's state
// dump shows their numbers): a command's mailbox exchange, a parameter block's edit, the
// gesture-mode exit and entry, and the deep-sleep entry.
enum class CommandStep : uint32_t { kStart, kWrite, kAck, kState, kDone };
enum class ParamsStep : uint32_t { kStart, kStartEdit, kWrite, kFlush, kStopEdit, kDone };
enum class ExitStep : uint32_t { kStart, kSend, kWaitScan, kDone };
enum class EnterGestureModeState : uint32_t {
  kStart,
  kReadScanMode,
  kExitGestureMode,
  kSendEnter,
  kWaitGestureScan,
  kTapParams,
  kLongPressParams,
  kDone,
};
enum class EnterDeepSleepModeState : uint32_t { kStart, kSendSleep, kWaitDeepSleep, kDone };

// The mailbox's acknowledgement and state bytes as read back.
inline constexpr uint8_t kAckAccepted = 0x80;
inline constexpr uint8_t kAckChecksumError = 0x04;
inline constexpr uint8_t kStateDone = 0x80;
inline constexpr uint8_t kStateDoneAlt = 0xE0;
inline constexpr uint8_t kStateChecksumError = 0xE3;
inline constexpr uint8_t kStateFailed = 0x03;
inline constexpr uint8_t kStateFailedAlt = 0xE1;

// The mailbox: state, acknowledgement, length, code, up to 2 data bytes, checksum.
inline constexpr size_t kMaxCommandData = 2;
inline constexpr size_t kMaxMailbox = 6 + kMaxCommandData;

inline constexpr size_t kTapBlockSize = 20;
inline constexpr size_t kLongPressBlockSize = 34;
inline constexpr size_t kEventSize = 20;
// Gesture codes of the event.
inline constexpr uint8_t kCodeTap = 0x4C;
inline constexpr uint8_t kCodeLongPress = 0x46;
inline constexpr uint8_t kCodeLongPressAlt = 0x55;

// The IC-information block as parsed.
struct IcInfo {
  static constexpr size_t kMaxFreqs = 8;
  static constexpr size_t kAddrBlockSize = 114;
  // The longest block read: well beyond the fields parsed. A length beyond it is refused.
  static constexpr uint16_t kMaxLength = 1024;
  struct FreqList {
    uint8_t count = 0;
    uint16_t values[kMaxFreqs] = {};
  };

  // 0: not loaded.
  uint16_t length = 0;
  uint8_t version[16] = {};
  uint8_t info8[8] = {};
  uint16_t info16 = 0;
  uint8_t info4[4] = {};
  // Active scan rates, mutual, transmit, receive and stylus frequencies.
  FreqList lists[5];
  uint8_t addr_block[kAddrBlockSize] = {};
  uint32_t cmd_addr = 0;
  uint32_t param_addr = 0;
  uint32_t event_addr = 0;
};

// The 16-bit sum of `len` bytes.
uint16_t Sum16(const uint8_t* bytes, size_t len);

// What an IC-information block of `length` bytes (its length field's value, the sum included)
// holds: sound when the trailing sum matches the bytes before it (not all zero), each list counts
// at most 8 (else `list_above` and `count` say which and how many) and every field parsed lies
// before the sum. `info` is written only for a sound block.
enum class IcInfoCheck { kSound, kBadSum, kTooManyFreqs, kShort };
IcInfoCheck ParseIcInfo(const uint8_t* block, uint16_t length, IcInfo* info, size_t* list_above, uint8_t* count);

// The framed accesses of one user, with its lines. On its driver's context.
class Frames {
 public:
  Frames(touch::SpiLink* link, const Log& log) : link_(link), log_(log) {}

  // One write frame of 1 to 8 bytes; logs "Write message failed, err %d" on failure.
  OrvErr WriteFrame(uint32_t addr, const uint8_t* data, size_t len);
  // Split into frames of 8 bytes, the address advancing; a failure logs "Write message failed"
  // and "write message failed" and ends the write (the frames sent stay written).
  OrvErr Write(uint32_t addr, const uint8_t* data, size_t len);
  // Split into frames of 4 bytes; a failure logs "Read message failed" twice and ends the read.
  OrvErr Read(uint32_t addr, uint8_t* data, size_t len);
  // Reads and parses the block at kIcInfoAddr into `info` only when the whole block is sound: its
  // length field covers the fields parsed, the trailing sum matches, each list counts at most 8.
  // The read's error, 6 without a buffer, else kOrvErrInvalidData for a block that is not sound.
  OrvErr ReadIcInfo(IcInfo* info);
  // The scan-mode byte.
  OrvErr ReadScanMode(uint8_t* mode);

 private:
  // The line of list `list` (0 scan rates .. 4 stylus) counting `count`.
  void LogCount(size_t list, uint8_t count);

  touch::SpiLink* const link_;
  const Log log_;
};

// The mailbox of command `code` with `count` data bytes (at most 2) into `out`; its size.
size_t BuildMailbox(uint8_t code, const uint8_t* data, size_t count, uint8_t out[kMaxMailbox]);
// The second data byte of the enter-gesture command: bit 4 cleared enables the single tap, bit 5
// the long press.
uint8_t GestureDisableByte(bool tap, bool long_press);
// The parameter blocks, each with its trailing sum.
void BuildTapBlock(const touch::GestureParams& params, uint8_t out[kTapBlockSize]);
void BuildLongPressBlock(const touch::GestureParams& params, uint8_t out[kLongPressBlockSize]);

// A gesture event as read.
struct Event {
  // 0x4C a single tap, 0x46 or 0x55 a long press; another is no gesture this system knows.
  uint8_t code = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  // Contact sizes in tenths: the one at offset 15 and the one at offset 17.
  uint16_t size15 = 0;
  uint16_t size17 = 0;
  int8_t orientation = 0;
};
enum class EventCheck { kGesture, kBadChecksum, kNotGesture };
// Decodes the 20 bytes of an event: its header sum (over bytes 0-5, not all zero) and its flags
// (high nibble 0x2) first.
EventCheck DecodeEvent(const uint8_t raw[kEventSize], Event* event);

}  // namespace orv::gtx
