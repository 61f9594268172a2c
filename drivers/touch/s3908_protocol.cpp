#include "drivers/touch/s3908_protocol.h"

#include <algorithm>
#include <cstring>

namespace orv::s3908 {

const uint8_t kParamConfigIds[kParamCount] = {
    0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,                                      // single tap
    0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1,                    // long press
    0xE2, 0xE3, 0xE4, 0xE5,                                                              // its channels
    0xE7, 0xE8,
};
static_assert(kParamCount == 25 && kTapParamCount == 8);

void PackDynamicConfig(const DynamicConfig& config, uint8_t out[kDynamicConfigSize]) {
  out[0] = config.id;
  out[1] = static_cast<uint8_t>(config.value);
  out[2] = static_cast<uint8_t>(config.value >> 8);
}

uint16_t ParamValue(const touch::GestureParams& params, size_t index) {
  const touch::GestureParamProp& prop = touch::kGestureParamProps[index];
  return prop.u16 != nullptr ? params.*prop.u16 : params.*prop.u8;
}

size_t BuildCommand(uint8_t id, const uint8_t* payload, size_t length, uint8_t out[kMaxCommand]) {
  const size_t n = std::min(length, kMaxCommandPayload);
  out[0] = id;
  out[1] = static_cast<uint8_t>(n);
  out[2] = static_cast<uint8_t>(n >> 8);
  if (n != 0) {
    std::memcpy(out + 3, payload, n);
  }
  return 3 + n;
}

OrvErr WriteCommand(touch::SpiLink* link, uint8_t id, const uint8_t* payload, size_t length) {
  uint8_t message[kMaxCommand];
  const size_t size = BuildCommand(id, payload, length, message);
  return link->Transfer(message, nullptr, size);
}

Header ParseHeader(const uint8_t raw[kHeaderSize]) {
  Header header;
  header.marker = raw[0];
  header.code = raw[1];
  header.length = static_cast<uint16_t>(raw[2] | raw[3] << 8);
  return header;
}

OrvErr ReadPayload(touch::SpiLink* link, size_t length, uint8_t frame[kFrameSize]) {
  for (size_t rest = length; rest > 0;) {
    const size_t n = std::min(rest, kFrameData);
    OrvErr err = link->Transfer(nullptr, frame, n + kFrameLead);
    if (err != kOrvErrNone) {
      return err;
    }
    rest -= n;
  }
  return kOrvErrNone;
}

OrvErr PayloadReader::FinishCut(touch::SpiLink* link, uint8_t frame[kFrameSize]) {
  if (unread_ == 0) {
    return kOrvErrNone;
  }
  const size_t rest = unread_;
  unread_ = 0;
  return Read(link, rest, frame);
}

OrvErr PayloadReader::Read(touch::SpiLink* link, size_t length, uint8_t frame[kFrameSize]) {
  // Cut at a whole transfer, so that the rest is read in the transfers the controller expects.
  const size_t n = length <= budget_ ? length : budget_ - budget_ % kFrameData;
  OrvErr err = ReadPayload(link, n, frame);
  if (err != kOrvErrNone) {
    return err;
  }
  budget_ -= n;
  unread_ = length - n;
  return unread_ > 0 ? kOrvErrTooBig : kOrvErrNone;
}

Report DecodeReport(const uint8_t* payload) {
  Report report;
  report.id = payload[0];
  report.x = static_cast<uint16_t>(payload[1] | payload[2] << 8);
  report.y = static_cast<uint16_t>(payload[3] | payload[4] << 8);
  report.size5 = payload[5];
  report.size6 = payload[6];
  report.orientation = static_cast<int8_t>(payload[7]);
  return report;
}

}  // namespace orv::s3908
