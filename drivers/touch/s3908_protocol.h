// The S3908 message protocol that the generic S3908 operations and the S3908 driver speak over SPI:
// short command messages, messages read back (a response or a report, each behind a header), and
// the numbered dynamic-configuration entries the controller is set up through. What differs
// between the two users (how long a header they clock in, how they poll, what they call a message
// that does not fit, their log lines) is theirs.
//
// A command is {id, payload length (u16 little-endian), payload of at most 3 bytes}, sent
// transmit-only. A message is read receive-only: a header {0xA5, code, payload length (u16
// little-endian)}, then the payload in transfers of min(rest, 14) + 2 bytes, each of which clocks
// in 2 leading bytes before its payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/orv_err.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/touch_spi_link.h"

namespace orv::s3908 {

inline constexpr uint8_t kMarker = 0xA5;

// Response and report codes of a message.
inline constexpr uint8_t kCodeNothing = 0x00;
inline constexpr uint8_t kCodeDone = 0x01;
// The controller's identify report, sent after it reset.
inline constexpr uint8_t kCodeIdentify = 0x10;
inline constexpr uint8_t kCodeGesture = 0x11;

enum CommandId : uint8_t {
  kCmdGetDynamicConfig = 0x23,
  kCmdSetDynamicConfig = 0x24,
  kCmdEnterDeepSleep = 0x2C,
  kCmdExitDeepSleep = 0x2D,
};

// Dynamic-configuration ids besides the gesture parameters (kParamConfigIds).
enum DynamicConfigType : uint8_t {
  // 1: the low-power gesture mode.
  kConfigGestureMode = 0x09,
  // Read only: the controller's scan state (ScanModeOf).
  kConfigScanMode = 0xF2,
  // The wake-up gestures: bit 0 the single tap, bit 1 the long press.
  kConfigGestureType = 0xFE,
};

// One entry as sent: its id, then its value (u16 little-endian).
struct DynamicConfig {
  uint8_t id = 0;
  uint16_t value = 0;
};
inline constexpr size_t kDynamicConfigSize = 3;
void PackDynamicConfig(const DynamicConfig& config, uint8_t out[kDynamicConfigSize]);

// The id of each gesture parameter, in the order of touch::kGestureParamProps (which is the order
// they are sent in): the single tap's 0xC2 .. 0xCA, the long press's 0xD7 .. 0xE5, 0xE7, 0xE8.
extern const uint8_t kParamConfigIds[];
inline constexpr size_t kParamCount = 25;
inline constexpr size_t kTapParamCount = 8;
// Parameter `index` of `params`, a channel byte zero-extended.
uint16_t ParamValue(const touch::GestureParams& params, size_t index);

inline constexpr size_t kMaxCommandPayload = 3;
inline constexpr size_t kMaxCommand = 3 + kMaxCommandPayload;
// The command message of `id` with `length` (at most 3) payload bytes into `out`; its size.
size_t BuildCommand(uint8_t id, const uint8_t* payload, size_t length, uint8_t out[kMaxCommand]);
// Sends it in one transfer.
OrvErr WriteCommand(touch::SpiLink* link, uint8_t id, const uint8_t* payload, size_t length);

// A header as read (its first 4 bytes).
struct Header {
  uint8_t marker = 0;
  uint8_t code = 0;
  uint16_t length = 0;
  bool Is(uint8_t wanted) const { return marker == kMarker && code == wanted; }
};
inline constexpr size_t kHeaderSize = 4;
Header ParseHeader(const uint8_t raw[kHeaderSize]);

// The payload's transfers: 2 leading bytes, then up to 14 payload bytes; the last one's bytes are
// what a reader keeps, so payload byte k of a short payload lies at frame offset 2 + k.
inline constexpr size_t kFrameLead = 2;
inline constexpr size_t kFrameData = 14;
inline constexpr size_t kFrameSize = kFrameLead + kFrameData;
// Reads `length` payload bytes, each transfer overwriting `frame`. The first failed transfer's
// error ends it.
OrvErr ReadPayload(touch::SpiLink* link, size_t length, uint8_t frame[kFrameSize]);

// The most messages a reader takes in one go while it waits for a particular one (a response, a
// report, the end of the queue): a controller that never runs out of them must not hold the
// driver's context for ever.
inline constexpr int kMaxDrained = 100;
// The most payload bytes one pass over the messages reads (an interrupt's read and drain, a
// command's response, a wait's poll): a header may claim 65535. Whole transfers of the payload.
inline constexpr size_t kMaxPassBytes = 64 * kFrameData;

// Payload reads within a pass's budget of kMaxPassBytes. A payload that does not fit in what is
// left is read up to a whole transfer and cut; the next pass reads its rest before any header. One
// per controller, on the driver's context.
class PayloadReader {
 public:
  // A pass begins: its budget is whole.
  void BeginPass() {
    budget_ = kMaxPassBytes;
    cut_told_ = false;
  }
  // The rest of a payload an earlier pass cut (nothing when none): kOrvErrTooBig when this pass's
  // budget runs out first, or the failed transfer's error.
  OrvErr FinishCut(touch::SpiLink* link, uint8_t frame[kFrameSize]);
  // A new message's `length` payload bytes, as ReadPayload: kOrvErrTooBig when it was cut.
  OrvErr Read(touch::SpiLink* link, size_t length, uint8_t frame[kFrameSize]);
  // What this pass has read.
  size_t read() const { return kMaxPassBytes - budget_; }
  // True the first time it is asked after a cut in this pass (a pass's cut is logged once).
  bool TellCut() { return !std::exchange(cut_told_, true); }

 private:
  size_t budget_ = kMaxPassBytes;
  // Of the payload cut last, the bytes not read yet.
  size_t unread_ = 0;
  bool cut_told_ = false;
};

// A gesture report (code 0x11) as its payload holds it.
inline constexpr size_t kReportSize = 8;
inline constexpr uint8_t kReportTap = 6;
inline constexpr uint8_t kReportLongPress = 11;
struct Report {
  uint8_t id = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  // The contact sizes at payload offsets 5 and 6.
  uint8_t size5 = 0;
  uint8_t size6 = 0;
  int8_t orientation = 0;
};
// From the report's payload, `payload[0 .. kReportSize)`.
Report DecodeReport(const uint8_t* payload);

}  // namespace orv::s3908
