#include "drivers/touch/ftm5_device.h"

#include "drivers/common/orv_chip_log.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv::ftm5 {

ORV_CHIP_LOG_MODULE(kFtm5Driver);

namespace {

const touch::EchoChipInfo kChip{
    .log = {kOrvLogTag, kFtm5Driver.log_prefix},
    .links = {},
    .default_chip_id = {0x36, 0x39},
    .reset_frame = {0xFA, 0x20, 0x00, 0x00, 0x24, 0x81},
    .echo_wait_ns = 750'000'000,
    .echo_first_sleep_ns = 0,
    .echo_poll_ns = 1'000'000,
    .reject_status = 0x17,
    .tap_bit = 24,
    .ack_long_press = true,
    .terse_chip_id_line = true,
    .enabled_line = "Device is enabled.",
    .disabled_line = "Device is disabled.",
};

void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

// A 12-bit value as the coordinate buffer holds it: low 8 bits, then the high 4.
float Get12(const uint8_t* in) { return static_cast<float>(in[0] | (in[1] & 0x0F) << 8); }

}  // namespace

OrvErr Sensor::PowerUp(touch::EchoDevice& device) {
  ORV_CHIP_LOGD("StartSampling: %s.", name());
  return touch::EchoSensor::PowerUp(device);
}

OrvErr Sensor::PowerDown(touch::EchoDevice& device) {
  ORV_CHIP_LOGD("StopSampling: %s.", name());
  return touch::EchoSensor::PowerDown(device);
}

Device::Device() : EchoDevice(kChip) {}

OrvErr Device::ReadExtraConfig(const OrvDriverProps& props) {
  orientation_enabled_ = 0;
  orientation_scale_ = 0;
  if (long_press_.extended == 0) {
    return kOrvErrNone;
  }
  const touch::NodeSetting enabled[] = {{"long_press_orientation_enabled", &orientation_enabled_}};
  (void)touch::ReadSettings(node_.get(), kChip.log, touch::kKeptSettings, enabled);  // kept (0): nothing fails
  // The scale must be there once the orientation is enabled; without it the orientation is off.
  constexpr touch::SettingRule kRequiredLogged{touch::SettingRule::Missing::kFails, true,
                                               touch::SettingRule::Line::kPrefixed};
  const touch::NodeSetting scale[] = {{"long_press_orientation_scale", &orientation_scale_}};
  if (orientation_enabled_ != 0 && touch::ReadSettings(node_.get(), kChip.log, kRequiredLogged, scale) != kOrvErrNone) {
    orientation_enabled_ = 0;
    orientation_scale_ = 0;
  }
  return kOrvErrNone;
}

OrvErr Device::ReadEvent(uint8_t event[touch::kEchoEventSize]) {
  uint8_t frame[2 + touch::kEchoEventSize] = {0x87, 0x00};
  OrvErr err = Transfer(frame, sizeof(frame));
  if (err == kOrvErrNone) {
    std::memcpy(event, frame + 2, touch::kEchoEventSize);
  }
  return err;
}

OrvErr Device::SetScanModeLowPower() {
  const uint8_t frame[] = {0xA0, 0x01};
  return WriteThenCheckEcho(frame, sizeof(frame), frame, 2);
}

void Device::TurnOffSensing() {
  uint8_t frame[] = {0xA0, 0x00, 0x00};
  if (Transfer(frame, sizeof(frame)) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to send low-power-scanning-mode command.");
  }
}

OrvErr Device::WriteBlock(uint8_t block, const uint8_t payload[12]) {
  uint8_t frame[15] = {0xC0, 0x02, block};
  std::memcpy(frame + 3, payload, 12);
  return WriteThenCheckEcho(frame, sizeof(frame), frame, 3);
}

OrvErr Device::WriteTapParams() {
  uint8_t payload[12];
  touch::PackTapParams(tap_, payload);
  return WriteBlock(0x02, payload);
}

OrvErr Device::WriteLongPressParams() {
  const touch::EchoLongPressParams& lp = long_press_;
  uint8_t common[12] = {};
  Put16(common, lp.min_x);
  Put16(common + 2, lp.max_x);
  Put16(common + 4, lp.min_y);
  Put16(common + 6, lp.max_y);
  common[8] = lp.min_frame_count;
  Put16(common + 9, lp.motion_tolerance);
  common[11] = lp.max_touch_size;
  OrvErr err = WriteBlock(0x04, common);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set the LPTW common parameters, err = %d.", static_cast<int>(err));
    return err;
  }
  if (lp.extended == 0) {
    return kOrvErrNone;
  }
  uint8_t ext1[12] = {};
  Put16(ext1, lp.marginal_min_x);
  Put16(ext1 + 2, lp.marginal_max_x);
  Put16(ext1 + 4, lp.marginal_min_y);
  Put16(ext1 + 6, lp.marginal_max_y);
  Put16(ext1 + 9, lp.motion_tolerance_outer);
  ext1[11] = lp.min_touch_node_count;
  err = WriteBlock(0x05, ext1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set the LPTW extended parameters 1, err = %d.", static_cast<int>(err));
  }
  uint8_t ext2[12] = {};
  Put16(ext2, lp.monitor_min_tx);
  Put16(ext2 + 2, lp.monitor_max_tx);
  Put16(ext2 + 4, lp.monitor_min_rx);
  Put16(ext2 + 6, lp.monitor_max_rx);
  err = WriteBlock(0x06, ext2);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set the LPTW extended parameters 2, err = %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Device::WriteGestureMask(uint32_t mask) {
  uint8_t frame[6] = {0xA2, 0x03};
  for (int i = 0; i < 4; i++) {
    frame[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
  return WriteThenCheckEcho(frame, sizeof(frame), frame, 2);
}

OrvErr Device::ReadGestureCoordinate(uint8_t address_high, uint8_t address_low, uint8_t count, float* x, float* y) {
  if (count > kMaxPoints) {
    ORV_CHIP_LOGE("Invalid coordinate count returned. %d (max %d)", count, kMaxPoints);
    count = kMaxPoints;
  }
  // No point to take the position from.
  if (count == 0) {
    ORV_CHIP_LOGE("Gesture without a coordinate point, dropped.");
    return kOrvErrInvalidData;
  }
  uint8_t frame[4 + 4 * kMaxPoints] = {0xA7, address_high, address_low};
  const size_t length = 4 + 4 * static_cast<size_t>(count);
  OrvErr err = Transfer(frame, length);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to read the gesture coordinates, err = %d", static_cast<int>(err));
    return err;
  }
  DecodeCoordinateReply(frame, count, x, y);
  return kOrvErrNone;
}

void DecodeCoordinateReply(const uint8_t* reply, uint8_t count, float* x, float* y) {
  const size_t last = 2 * (static_cast<size_t>(count) - 1);
  *y = Get12(reply + 4 + last);
  *x = Get12(reply + 4 + 2 * count + last);
}

OrvErr Device::ReadOrientation(float* orientation) {
  uint8_t load[] = {0xA4, 0x06, 0xC3};
  OrvErr err = Transfer(load, sizeof(load));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to send system load data command, err = %d", static_cast<int>(err));
    return err;
  }
  uint8_t read[] = {0xA7, 0x00, 0x3D, 0x00, 0x00};
  err = Transfer(read, sizeof(read));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to read orientation, err = %d", static_cast<int>(err));
    return err;
  }
  *orientation = static_cast<float>(static_cast<int8_t>(read[4])) * static_cast<float>(orientation_scale_);
  return kOrvErrNone;
}

OrvErr Device::DecodeGesture(const uint8_t e[touch::kEchoEventSize], uint32_t* code, Sample* sample) {
  float* data = sample->data;
  switch (e[2] & 0x3F) {
    case 5:
    case 24:
      *code = (e[2] & 0x3F) == 5 ? touch::kCodeTapNoPosition : touch::kCodeTap;
      return ReadGestureCoordinate(e[4], e[3], e[5], &data[0], &data[1]);
    case 25:
      *code = touch::kCodeLongPress;
      DecodeLongPressEvent(e, data);
      return orientation_enabled_ != 0 ? ReadOrientation(&data[5]) : kOrvErrNone;
    default:
      *code = 0;
      return kOrvErrNone;
  }
}

void DecodeLongPressEvent(const uint8_t e[touch::kEchoEventSize], float* data) {
  data[0] = static_cast<float>(e[3] | (e[4] & 0x0F) << 8);
  data[1] = static_cast<float>(e[4] >> 4 | e[5] << 4);
  data[3] = static_cast<float>((e[6] & 0x3F) * 16);
  data[4] = static_cast<float>((e[2] >> 6) << 8 | (e[7] & 0xC0) | (e[6] >> 6) << 4);
}

void Device::LogGesture(uint32_t code, const Sample& sample) {
  ORV_CHIP_LOGI("Gesture %u triggered.", static_cast<unsigned>(code));
}

}  // namespace orv::ftm5
