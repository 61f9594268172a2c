#include "drivers/touch/echo_device.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"

namespace orv::touch {

namespace {

const char* const kRejectReasons[] = {"Node", "Touch count", "Area", "Tolerance", "Duration", "Hair palm"};

bool IsIdle(uint8_t id) { return id == kEventNone || id == kEventError || id == kEventAllOnes; }

}  // namespace

void PackTapParams(const EchoTapParams& tap, uint8_t out[12]) {
  const uint16_t u16[] = {tap.min_x, tap.max_x, tap.min_y, tap.max_y};
  for (size_t i = 0; i < 4; i++) {
    out[2 * i] = static_cast<uint8_t>(u16[i]);
    out[2 * i + 1] = static_cast<uint8_t>(u16[i] >> 8);
  }
  out[8] = tap.min_frame_count;
  out[9] = tap.max_frame_count;
  out[10] = tap.motion_tolerance;
  out[11] = tap.max_touch_size;
}

EchoDevice::EchoDevice(const EchoChipInfo& chip)
    : GestureDevice(chip.log, chip.links), chip_(chip) {}

// ---- Probe and teardown ----

OrvErr EchoDevice::ReadConfig(const OrvDriverProps& props) {
  const Log& log = chip_.log;
  const OrvRegistryNode* node = node_.get();
  uint32_t intr_type = 0;
  const NodeSetting line[] = {{"priority", &priority_}, {"intr_type", &intr_type}};
  OrvErr err = ReadSettings(node, log, kOptionalSettings, line);
  if (err == kOrvErrNone && intr_type >= 4) {
    TOUCH_LOG(log, ERROR, "Invalid interrupt trigger type: %d.", static_cast<int>(intr_type));
    err = kOrvErrInvalidData;
  }
  if (err == kOrvErrNone) {
    const NodeSetting chip_id[] = {{"dchip_id_0", &chip_id_[0]}, {"dchip_id_1", &chip_id_[1]}};
    err = ReadSettings(node, log, kOptionalSettings, chip_id);
  }
  if (chip_id_[0] == 0 || chip_id_[1] == 0) {
    chip_id_[0] = chip_.default_chip_id[0];
    chip_id_[1] = chip_.default_chip_id[1];
  }
  EchoLongPressParams& lp = long_press_;
  const NodeSetting gestures[] = {{"gesture_type", &gesture_type_},
                                  {"single_tap_min_x", &tap_.min_x},
                                  {"single_tap_max_x", &tap_.max_x},
                                  {"single_tap_min_y", &tap_.min_y},
                                  {"single_tap_max_y", &tap_.max_y},
                                  {"single_tap_min_frame_count", &tap_.min_frame_count},
                                  {"single_tap_max_frame_count", &tap_.max_frame_count},
                                  {"single_press_motion_tolerance", &tap_.motion_tolerance},
                                  {"single_press_max_touch_size", &tap_.max_touch_size},
                                  {"long_press_min_x", &lp.min_x},
                                  {"long_press_max_x", &lp.max_x},
                                  {"long_press_min_y", &lp.min_y},
                                  {"long_press_max_y", &lp.max_y},
                                  {"long_press_motion_tolerance", &lp.motion_tolerance},
                                  {"long_press_min_frame_count", &lp.min_frame_count},
                                  {"long_press_max_touch_size", &lp.max_touch_size},
                                  {"long_press_extended_param", &lp.extended}};
  const NodeSetting extended[] = {{"long_press_marginal_area_min_x", &lp.marginal_min_x},
                                  {"long_press_marginal_area_max_x", &lp.marginal_max_x},
                                  {"long_press_marginal_area_min_y", &lp.marginal_min_y},
                                  {"long_press_marginal_area_max_y", &lp.marginal_max_y},
                                  {"long_press_motion_tolerance_outer", &lp.motion_tolerance_outer},
                                  {"long_press_monitor_channel_min_tx", &lp.monitor_min_tx},
                                  {"long_press_monitor_channel_max_tx", &lp.monitor_max_tx},
                                  {"long_press_monitor_channel_min_rx", &lp.monitor_min_rx},
                                  {"long_press_monitor_channel_max_rx", &lp.monitor_max_rx},
                                  {"long_press_min_touch_node_count", &lp.min_touch_node_count}};
  if (err == kOrvErrNone) {
    err = ReadSettings(node, log, kOptionalSettings, gestures);
  }
  if (err == kOrvErrNone && lp.extended != 0) {
    err = ReadSettings(node, log, kOptionalSettings, extended);
  }
  return err == kOrvErrNone ? ReadExtraConfig(props) : err;
}

void EchoDevice::Unpublish() {
  // A device removed while enabled leaves no client open.
  link_.Close();
  enabled_ = false;
  mask_ = 0;
}

// ---- Triggers ----

OrvErr EchoDevice::OnHostEnable(GestureType bit) {
  if (stopped()) {
    return kOrvErrNone;
  }
  if (host_enabled_) {
    // Programs the newly wanted gesture where it can; the state update below does the rest.
    (void)ConfigureWakeupGesture();
  } else {
    host_enabled_ = true;
  }
  return UpdateDeviceState();
}

OrvErr EchoDevice::OnHostDisable(GestureType bit) {
  // The sensors' last stops at the teardown leave the controller alone; the bus closes with it.
  if (stopped()) {
    host_enabled_ = false;
    return kOrvErrNone;
  }
  if (Sampling(tap_sensor_) || Sampling(long_press_sensor_)) {
    if (last_gesture_ != kCodeLongPress) {
      (void)ConfigureWakeupGesture();  // without the bus nothing is programmed until it comes back
    }
    return kOrvErrNone;
  }
  host_enabled_ = false;
  return UpdateDeviceState();
}

void EchoDevice::OnOwner(OrvTbnEvent* event) {
  const OrvTbnEvent::SubType owner = event->owner();
  if (owner == OrvTbnEvent::kAp) {
    bus_owned_ = false;
    (void)UpdateDeviceState();  // a disable always ends well, closing the bus
    (void)hand_over_.Settled(link_.open(), chip_.ack_long_press && last_gesture_ == kCodeLongPress);
    return;
  }
  if (owner == OrvTbnEvent::kXal) {
    bus_owned_ = true;
    // Taking the bus is acknowledged at once.
    (void)hand_over_.Settled(link_.open(), false);  // always answers this side's owner
  }
  // A failed enable is logged; the next trigger tries again.
  (void)UpdateDeviceState();
}

void EchoDevice::OnGesture(uint64_t time_ns) {
  if (!bus_owned_) {
    TOUCH_LOG(chip_.log, WARN, "Attempting to handle interrupt without bus ownership.");
  } else if (!enabled_) {
    TOUCH_LOG(chip_.log, WARN, "Attempting to handle interrupt when disabled.");
  } else {
    (void)ReadDetectedGesture(time_ns);  // each failure is logged where it happens
  }
}

// ---- The state machine ----

OrvErr EchoDevice::UpdateDeviceState() {
  TOUCH_LOG(chip_.log, DEBUG, "Priority: %d, Bus:%d, Host:%d; Enabled:%d", static_cast<int>(priority_),
            bus_owned_ ? 1 : 0, host_enabled_ ? 1 : 0, enabled_ ? 1 : 0);
  const bool wanted = host_enabled_ && bus_owned_;
  if (!enabled_ && wanted) {
    return EnableDevice();
  }
  if (enabled_ && !wanted) {
    DisableDevice();
  }
  return kOrvErrNone;
}

OrvErr EchoDevice::EnableDevice() {
  const Log& log = chip_.log;
  OrvErr err = link_.Open(&bus());
  if (err != kOrvErrNone) {
    TOUCH_LOG(log, ERROR, "Failed to open the SPI connection.");
    DisableDevice();
    return err;
  }
  err = CheckChipID();
  if (err == kOrvErrNone) {
    const uint8_t ready = kEventReady;
    err = WriteThenCheckEcho(chip_.reset_frame, sizeof(chip_.reset_frame), &ready, 1);
  }
  if (err == kOrvErrNone) {
    err = SetScanModeLowPower();
  }
  if (err == kOrvErrNone) {
    err = DrainPendingEvents();
  }
  if (err != kOrvErrNone) {
    TOUCH_LOG(log, ERROR, "Failed to probe controller, error = %d.", static_cast<int>(err));
    DisableDevice();
    return err;
  }
  err = ConfigureWakeupGesture();
  if (err != kOrvErrNone) {
    TOUCH_LOG(log, ERROR, "Failed to enable wakeup gesture, error = %d.", static_cast<int>(err));
    DisableDevice();
    return err;
  }
  last_gesture_ = 0;
  enabled_ = true;
  TOUCH_LOG(log, INFO, "%s", chip_.enabled_line);
  return kOrvErrNone;
}

void EchoDevice::DisableDevice() {
  // After a long press the controller stays as it is: the AP reads the press on.
  if (last_gesture_ != kCodeLongPress) {
    TurnOffSensing();
  }
  enabled_ = false;
  mask_ = 0;
  link_.Close();
  TOUCH_LOG(chip_.log, INFO, "%s", chip_.disabled_line);
}

OrvErr EchoDevice::ConfigureWakeupGesture() {
  if (!bus_owned_) {
    TOUCH_LOG(chip_.log, WARN, "%s: bus is not ready!", "ConfigureWakeupGesture");
    return kOrvErrNotReady;
  }
  const uint32_t tap = Sampling(tap_sensor_) ? 1 : 0;
  const uint32_t lp = Sampling(long_press_sensor_) ? 1 : 0;
  uint32_t wanted = 0;
  switch (gesture_type_) {
    case 1:
      wanted = tap << kTypeOneBit;
      break;
    case 2:
      wanted = tap << chip_.tap_bit;
      break;
    case 3:
      wanted = lp << kLongPressBit;
      break;
    case 4:
      wanted = (tap << chip_.tap_bit) | (lp << kLongPressBit);
      break;
    default:
      break;
  }
  const uint32_t tap_mask = 1u << chip_.tap_bit;
  const uint32_t lp_mask = 1u << kLongPressBit;
  // A failed parameter frame is logged; the gesture is still enabled with what the controller has.
  if ((wanted & tap_mask) != 0 && (mask_ & tap_mask) == 0) {
    (void)WriteTapParams();
  }
  if ((wanted & lp_mask) != 0 && (mask_ & lp_mask) == 0) {
    (void)WriteLongPressParams();
  }
  if (wanted == mask_) {
    return kOrvErrNone;
  }
  OrvErr err = WriteGestureMask(wanted);
  if (err == kOrvErrNone) {
    mask_ = wanted;
  }
  return err;
}

// ---- Controller access ----

OrvErr EchoDevice::Transfer(uint8_t* buffer, size_t length) {
  // The longest frame: a header and 32 coordinate points of 4 bytes.
  return link_.TransferInPlace(buffer, length, 4 + 4 * 32);
}

OrvErr EchoDevice::CheckChipID() {
  uint8_t frame[8] = {0xFB, 0x20};
  OrvErr err = Transfer(frame, sizeof(frame));
  if (err != kOrvErrNone) {
    TOUCH_LOG(chip_.log, ERROR, "SPI ERROR, err = %d", static_cast<int>(err));
    return err;
  }
  if (frame[6] == chip_id_[0] && frame[7] == chip_id_[1]) {
    return kOrvErrNone;
  }
  if (chip_.terse_chip_id_line) {
    TOUCH_LOG(chip_.log, ERROR, "Invalid chip ID");
  } else {
    TOUCH_LOG(chip_.log, ERROR, "Invalid chip ID (current/expected) 0x%X 0x%X/0x%X 0x%X.", frame[6], frame[7],
              chip_id_[0], chip_id_[1]);
  }
  return kOrvErrInvalidArg;
}

OrvErr EchoDevice::WriteThenCheckEcho(const uint8_t* frame, size_t length, const uint8_t* echo,
                                      size_t echo_length) {
  uint8_t expected[6] = {kEventStatus, kStatusEcho};
  size_t expected_length = 1;
  if (echo_length > 0 && echo[0] == kEventReady) {
    expected[0] = kEventReady;
  } else {
    const size_t n = std::min<size_t>(echo_length, 4);
    if (n > 0) {
      std::memcpy(expected + 2, echo, n);
    }
    expected_length = 2 + n;
  }
  OrvErr err = kOrvErrNone;
  for (uint32_t attempt = 0; attempt < kTries; attempt++) {
    uint8_t buffer[kEchoMaxFrame] = {};
    std::memcpy(buffer, frame, std::min(length, sizeof(buffer)));
    err = Transfer(buffer, std::min(length, sizeof(buffer)));
    if (err != kOrvErrNone) {
      TOUCH_LOG(chip_.log, ERROR, "Transfer ERROR, err = %d", static_cast<int>(err));
      continue;
    }
    err = WaitForEvent(expected, expected_length, chip_.echo_wait_ns);
    if (err == kOrvErrNone) {
      break;
    }
    TOUCH_LOG(chip_.log, ERROR, "Failed to receive echo event, err = %d", static_cast<int>(err));
  }
  return err;
}

OrvErr EchoDevice::WaitForEvent(const uint8_t* expected, size_t length, uint64_t timeout_ns) {
  const uint64_t deadline = OrvGetCurrentTimeNs() + timeout_ns;
  if (chip_.echo_first_sleep_ns != 0) {
    OrvSleepNs(chip_.echo_first_sleep_ns);
  }
  const size_t n = std::min(length, kEchoEventSize);
  while (OrvGetCurrentTimeNs() < deadline) {
    uint8_t event[kEchoEventSize] = {};
    OrvErr err = ReadEvent(event);
    if (err != kOrvErrNone) {
      TOUCH_LOG(chip_.log, ERROR, "Failed to read event, rc = %d", static_cast<int>(err));
      OrvSleepNs(chip_.echo_poll_ns);
    } else if (IsIdle(event[0])) {
      OrvSleepNs(chip_.echo_poll_ns);
    } else if (std::memcmp(event, expected, n) == 0) {
      return kOrvErrNone;
    }
    // Any other event is consumed; the next is read at once.
  }
  return kOrvErrTimeout;
}

void EchoDevice::LogEvent(const char* what, const uint8_t e[kEchoEventSize]) {
  TOUCH_LOG(chip_.log, DEBUG, "%s: %02X %02X %02X %02X %02X %02X %02X %02X.", what, e[0], e[1], e[2], e[3], e[4],
            e[5], e[6], e[7]);
}

OrvErr EchoDevice::DrainPendingEvents() {
  for (uint32_t n = 0; n < kEchoMaxEvents; n++) {
    uint8_t event[kEchoEventSize] = {};
    OrvErr err = ReadEvent(event);
    if (err != kOrvErrNone) {
      TOUCH_LOG(chip_.log, ERROR, "Fail to drain pending events, err = %d.", static_cast<int>(err));
      return err;
    }
    if (event[0] == kEventNone) {
      return kOrvErrNone;
    }
    LogEvent("DrainPendingEvents", event);
  }
  TOUCH_LOG(chip_.log, ERROR, "%s: the FIFO did not empty after %u events.", "DrainPendingEvents",
            static_cast<unsigned>(kEchoMaxEvents));
  return kOrvErrTimeout;
}

OrvErr EchoDevice::ReadDetectedGesture(uint64_t timestamp_ns) {
  const Log& log = chip_.log;
  Sample sample;
  sample.timestamp_ns = timestamp_ns;
  uint32_t code = 0;
  for (uint32_t n = 0; code == 0; n++) {
    if (n == kEchoMaxEvents) {
      TOUCH_LOG(log, ERROR, "%s: the FIFO did not empty after %u events.", "ReadDetectedGesture",
                static_cast<unsigned>(kEchoMaxEvents));
      return kOrvErrTimeout;
    }
    uint8_t e[kEchoEventSize] = {};
    OrvErr err = ReadEvent(e);
    if (err != kOrvErrNone) {
      TOUCH_LOG(log, ERROR, "Fail to read detected gesture, err = %d", static_cast<int>(err));
      return err;
    }
    if (e[0] == kEventNone) {
      return DrainPendingEvents();
    }
    if (e[0] == kEventStatus) {
      if (e[1] == kStatusForceCal) {
        TOUCH_LOG(log, INFO, "Force calibration id=0x%02X.", e[2]);
      } else if (e[1] == chip_.reject_status && e[2] > 5) {
        TOUCH_LOG(log, ERROR, "Error: Unknown gesture invalid id=0x%02X.", e[2]);
      } else if (e[1] == chip_.reject_status) {
        TOUCH_LOG(log, INFO, "Warning: Gesture invalid(0x%02X) - %s.", e[2], kRejectReasons[e[2]]);
      } else {
        TOUCH_LOG(log, INFO, "Error: Unknown status report id=0x%02X.", e[1]);
      }
    } else if (e[0] == kEventGesture && e[1] == kGestureReport) {
      err = DecodeGesture(e, &code, &sample);
      if (err != kOrvErrNone) {
        return err;
      }
      if (code == 0) {
        TOUCH_LOG(log, ERROR, "Unknown gesture, %02X %02X %02X %02X %02X %02X %02X %02X.", e[0], e[1], e[2], e[3],
                  e[4], e[5], e[6], e[7]);
      }
    } else if (e[0] == kEventError) {
      TOUCH_LOG(log, WARN, "error event received: 0x%02x, 0x%02x", e[0], e[1]);
    } else {
      TOUCH_LOG(log, ERROR, "Unknown event, %02X %02X %02X %02X %02X %02X %02X %02X.", e[0], e[1], e[2], e[3], e[4],
                e[5], e[6], e[7]);
    }
    if (code == 0 && !bus_owned_) {
      return DrainPendingEvents();
    }
  }
  const OrvErr drained = DrainPendingEvents();
  sample.data[2] = static_cast<float>(code);
  LogGesture(code, sample);
  last_gesture_ = static_cast<uint8_t>(code);
  const OrvDeviceSensor<EchoSensor>& sensor = code == kCodeLongPress ? long_press_sensor_ : tap_sensor_;
  if (Sampling(sensor)) {
    sensor.get()->OnNewSample(sample);
  } else {
    TOUCH_LOG(log, INFO, "Gesture %u dropped: its sensor is not sampling.", static_cast<unsigned>(code));
  }
  return drained;
}

}  // namespace orv::touch
