#include "drivers/touch/fst2_device.h"

#include "drivers/common/orv_chip_log.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv::fst2 {

ORV_CHIP_LOG_MODULE(kFst2Driver);

namespace {

const touch::EchoChipInfo kChip{
    .log = {kOrvLogTag, kFst2Driver.log_prefix},
    .links = {},
    .default_chip_id = {0x36, 0x52},
    .reset_frame = {0xFA, 0x20, 0x00, 0x00, 0x24, 0x80},
    .echo_wait_ns = 100'000'000,
    .echo_first_sleep_ns = 10'000'000,
    .echo_poll_ns = 10'000'000,
    .reject_status = 0x18,
    .tap_bit = 26,
    .ack_long_press = false,
    .terse_chip_id_line = false,
    .enabled_line = "Gesture is enabled.",
    .disabled_line = "Gesture is disabled.",
};

}  // namespace

Device::Device() : EchoDevice(kChip) {}

OrvErr Device::RegisterReadFrame(uint16_t address, uint32_t length, uint8_t frame[kRegFrameSize]) {
  if (length > kMaxRegRead) {
    ORV_CHIP_LOGE("read data length(%d) is over %d", static_cast<int>(length), static_cast<int>(kMaxRegRead));
    return kOrvErrOutOfRange;
  }
  std::memset(frame, 0, kRegFrameSize);
  frame[0] = kRegRead;
  frame[2] = static_cast<uint8_t>(address);
  return kOrvErrNone;
}

OrvErr Device::ReadFWReg(uint16_t address, uint8_t* data, uint32_t length) {
  uint8_t frame[kRegFrameSize];
  OrvErr err = RegisterReadFrame(address, length, frame);
  if (err != kOrvErrNone) {
    return err;
  }
  err = Transfer(frame, sizeof(frame));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("%s: err = %d", "ReadFWReg", static_cast<int>(err));
    return err;
  }
  std::memcpy(data, frame + 4, length);
  return kOrvErrNone;
}

OrvErr Device::ReadEvent(uint8_t event[touch::kEchoEventSize]) {
  return ReadFWReg(kRegEvents, event, touch::kEchoEventSize);
}

OrvErr Device::SetScanModeLowPower() {
  const uint8_t frame[] = {kCommand, 0x00, 0x10, 0x02};
  return WriteThenCheckEcho(frame, sizeof(frame), frame + 2, 2);
}

void Device::TurnOffSensing() {
  const uint8_t frame[] = {kCommand, 0x00, 0x10, 0x01};
  // The bus goes whatever the controller answers.
  (void)WriteThenCheckEcho(frame, sizeof(frame), frame + 2, 2);
}

OrvErr Device::WriteTapParams() {
  uint8_t frame[16] = {kCommand, 0x00, 0x30, 0x40};
  touch::PackTapParams(tap_, frame + 4);
  return WriteThenCheckEcho(frame, sizeof(frame), nullptr, 0);
}

OrvErr Device::WriteGestureMask(uint32_t mask) {
  const uint8_t tap = (mask & (1u << 26)) != 0 ? 0x04 : 0x00;
  const uint8_t frame[] = {kCommand, 0x00, 0x18, 0x00, 0x00, 0x00, tap};
  return WriteThenCheckEcho(frame, sizeof(frame), frame + 2, 2);
}

OrvErr Device::DecodeGesture(const uint8_t e[touch::kEchoEventSize], uint32_t* code, Sample* sample) {
  DecodeGestureEvent(e, code, sample);
  return kOrvErrNone;
}

void DecodeGestureEvent(const uint8_t e[touch::kEchoEventSize], uint32_t* code, Sample* sample) {
  switch (e[2] & 0x3F) {
    case 5:
      *code = touch::kCodeTapNoPosition;
      break;
    case 25:
      *code = touch::kCodeLongPress;
      break;
    case 26:
      *code = touch::kCodeTap;
      sample->data[0] = static_cast<float>(e[3] | e[4] << 8);
      sample->data[1] = static_cast<float>(e[5] | e[6] << 8);
      break;
    default:
      *code = 0;
      break;
  }
}

void Device::LogGesture(uint32_t code, const Sample& sample) {
  ORV_CHIP_LOGI("Gesture %u triggered, (%d,%d).", static_cast<unsigned>(code), static_cast<int>(sample.data[0]),
           static_cast<int>(sample.data[1]));
}

}  // namespace orv::fst2
