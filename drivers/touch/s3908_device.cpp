#include "drivers/touch/s3908_device.h"

#include "drivers/common/orv_chip_log.h"

#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"

namespace orv::s3908 {

ORV_CHIP_LOG_MODULE(kS3908Driver);

namespace {

constexpr touch::Log kLog{kOrvLogTag, kS3908Driver.log_prefix};
constexpr touch::LinkLines kLinkLines{};

// A payload of this many bytes or more does not fit the device's payload buffer.
constexpr uint16_t kInvalidLength = 15;

}  // namespace

// ---- Sensors ----

OrvErr S3908Sensor::PowerUp(S3908Device& device) {
  ORV_CHIP_LOGD("StartSampling: %s.", name());
  started_ = true;
  return device.OnHostEnable(gesture());
}

OrvErr S3908Sensor::PowerDown(S3908Device& device) {
  ORV_CHIP_LOGD("StopSampling: %s.", name());
  started_ = false;
  return device.OnHostDisable(gesture());
}

// ---- Probe and teardown ----

S3908Device::S3908Device() : GestureDevice(kLog, kLinkLines) {}

OrvErr S3908Device::ReadConfig(const OrvDriverProps& props) {
  const OrvRegistryNode* node = node_.get();
  config_.intr_type = 0;
  OrvErr err = config_.ReadKeeping(node, kLog, params_);
  if (err != kOrvErrNone) {
    return err;
  }
  const touch::NodeSetting extra[] = {{"pixels_per_mm", &pixels_per_mm_}, {"lptw_no_sleep", &lptw_no_sleep_}};
  (void)touch::ReadSettings(node, kLog, touch::kKeptSettings, extra);  // kept: nothing fails
  const uint8_t type = config_.gesture_type;
  if (type != kTap && type != kLongPress && type != kBoth) {
    ORV_CHIP_LOGE("Unknown gesture type %u.", static_cast<unsigned>(type));
    return kOrvErrUnsupported;
  }
  return kOrvErrNone;
}

OrvErr S3908Device::PublishSensors() {
  return PublishByType<GestureGeneric, GestureLPTW>(config_.gesture_type, &generic_, &lptw_);
}

void S3908Device::StopTimers() {
  // A queued expiry of the handshake would read on for a device that went.
  CancelRetryTimer();
  deadline_ns_ = 0;
}

void S3908Device::Unpublish() { link_.Close(); }

// ---- Triggers ----

OrvErr S3908Device::OnHostEnable(touch::GestureType gesture) {
  ORV_CHIP_LOGD("Host enables sensor.");
  // The sensors' starts and stops at the teardown change nothing more.
  if (stopped()) {
    return kOrvErrNone;
  }
  host_enabled_ = true;
  failed_enables_ = 0;
  if (device_enabled_ && deadline_ns_ == 0) {
    // A failure is logged; the gestures the controller had stay.
    (void)ConfigureWakeupGesture();
  }
  UpdateDeviceState();
  return kOrvErrNone;
}

OrvErr S3908Device::OnHostDisable(touch::GestureType gesture) {
  ORV_CHIP_LOGD("Host disables sensor.");
  if (stopped()) {
    return kOrvErrNone;
  }
  host_enabled_ = false;
  if (deadline_ns_ == 0 && device_enabled_) {
    (void)DisableDevice();  // 12 while the handshake runs, which ends it
  }
  return kOrvErrNone;
}

void S3908Device::OnOwner(OrvTbnEvent* event) {
  const uint32_t owner = event->owner();
  if (owner == OrvTbnEvent::kAp) {
    bus_owned_ = false;
  } else if (owner == OrvTbnEvent::kXal) {
    bus_owned_ = true;
    // Taking the bus is acknowledged at once.
    (void)hand_over_.Settled(link_.open(), false);  // always answers this side's owner
  }
  failed_enables_ = 0;
  UpdateDeviceState();
  // Without a handshake running the device has let the bus go; a disable that ended here has
  // answered already.
  if (owner == OrvTbnEvent::kAp && deadline_ns_ == 0) {
    (void)hand_over_.Settled(link_.open(), false);  // nothing when none waits
  }
}

void S3908Device::UpdateDeviceState() {
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d.", bus_owned_, host_enabled_, device_enabled_);
  // A handshake applies the state once it ends.
  if (deadline_ns_ != 0 || stopped()) {
    return;
  }
  const bool wanted = host_enabled_ && bus_owned_;
  if (!device_enabled_ && wanted) {
    (void)EnableDevice();  // each failure is logged there
  } else if (device_enabled_ && !wanted) {
    (void)DisableDevice();  // 12 while the handshake runs, which ends it
  }
}

void S3908Device::PostRestoreTouchStatus() {
  OrvErr err = context()->worker()->EnqueueClone<&RestoreTouchStatusHandler>(RestoreWork(this));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enqueue RestoreTouchStatus.");
  }
}

void S3908Device::RestoreTouchStatusHandler(RestoreWork* work) { work->get()->RestoreTouchStatus(); }

void S3908Device::RestoreTouchStatus() { UpdateDeviceState(); }

// ---- Enable and disable ----

OrvErr S3908Device::EnableDevice() {
  OrvErr err = kOrvErrNone;
  if (link_.open()) {
    ORV_CHIP_LOGD("Bus already opened.");
  } else {
    // The bus logs its open failure.
    err = link_.Open(&bus());
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to open the SPI connection.");
      return FailEnable(err);
    }
  }
  ORV_CHIP_LOGD("%s", "SetLowPowerGestureMode");
  err = SetConfig(kConfigGestureMode, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set low power gesture mode.");
    return FailEnable(err);
  }
  if (in_deep_sleep_) {
    err = SetDeepSleepMode(false);
    if (err == kOrvErrNotReady) {
      // The handshake enables once the controller answered.
      return kOrvErrNone;
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to exit deep sleep mode.");
      return FailEnable(err);
    }
  }
  // A parameter the controller refuses leaves it its own; the gestures are enabled all the same.
  ORV_CHIP_LOGD("%s", "ConfigureSingleTapParameters");
  ConfigureParameters(0, kTapParamCount, "STTW");
  ORV_CHIP_LOGD("%s", "ConfigureLongPressParameters");
  ConfigureParameters(kTapParamCount, kParamCount - kTapParamCount, "LPTW");
  err = ConfigureWakeupGesture();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure wakeup gesture.");
    return FailEnable(err);
  }
  ORV_CHIP_LOGD("RegisterInterrupt intr_id_ = %u", static_cast<unsigned>(config_.intr_id));
  last_gesture_ = kNone;
  device_enabled_ = true;
  failed_enables_ = 0;
  ORV_CHIP_LOGI("Device is enabled.");
  return kOrvErrNone;
}

OrvErr S3908Device::FailEnable(OrvErr err) {
  (void)DisableDevice();  // 12 while the handshake runs, which ends it
  // Tried again for as long as the host and the bus want it, a bounded number of times in a row.
  if (++failed_enables_ <= kMaxEnableRetries) {
    PostRestoreTouchStatus();
  } else {
    ORV_CHIP_LOGE("The enable failed %d times in a row, err %d; it waits for the next request.", failed_enables_ - 1,
             static_cast<int>(err));
  }
  return err;
}

OrvErr S3908Device::DisableDevice() {
  if (!in_deep_sleep_ && !(lptw_no_sleep_ != 0 && last_gesture_ == kLongPress)) {
    // Any other failure lets the bus go all the same.
    if (SetDeepSleepMode(true) == kOrvErrNotReady) {
      return kOrvErrNotReady;
    }
  }
  in_deep_sleep_ = true;
  link_.Close();
  CancelRetryTimer();
  if (!bus_owned_) {
    (void)hand_over_.Settled(link_.open(), false);  // the bus is closed: a waiting owner is answered
  }
  device_enabled_ = false;
  ORV_CHIP_LOGI("Device is disabled.");
  return kOrvErrNone;
}

OrvErr S3908Device::SetDeepSleepMode(bool enter) {
  ORV_CHIP_LOGD("%s", "SetDeepSleepMode");
  in_deep_sleep_ = enter;
  OrvErr err = WriteMessage(enter ? kCmdEnterDeepSleep : kCmdExitDeepSleep, nullptr, 0);
  if (err != kOrvErrNotReady) {
    return err;
  }
  deadline_ns_ = OrvGetCurrentTimeNs() + kHandshakeDeadlineNs;
  CancelRetryTimer();
  err = ArmRetryTimer();
  if (err != kOrvErrNone) {
    deadline_ns_ = 0;
    ORV_CHIP_LOGE("Failed to add timer for retry, err = %d.", static_cast<int>(err));
    return err;
  }
  return kOrvErrNotReady;
}

OrvErr S3908Device::ArmRetryTimer() {
  return OrvTimer::AddTimer(OrvChrono::FromNs(kHandshakeRetryNs), OrvTimer::kOneShot, context()->worker(),
                            &WaitDeepSleepOkHandler, this, &retry_timer_, kOrvHeapMain);
}

void S3908Device::CancelRetryTimer() {
  if (retry_timer_) {
    retry_timer_->Cancel();
    retry_timer_ = nullptr;
  }
}

void S3908Device::WaitDeepSleepOkHandler(void* device) { static_cast<S3908Device*>(device)->WaitDeepSleepOk(); }

void S3908Device::WaitDeepSleepOk() {
  const bool wanted = host_enabled_ && bus_owned_;
  ORV_CHIP_LOGD("Wait deep sleep command response");
  if (!bus_owned_) {
    // The AP has the bus: it goes at once.
    deadline_ns_ = 0;
    in_deep_sleep_ = true;
    (void)DisableDevice();  // in deep sleep it cannot wait
    return;
  }
  Header header;
  uint8_t payload[kFrameSize] = {};
  reader_.BeginPass();
  // A failure is logged by the read.
  (void)ReadMessage(&header, payload);
  if (header.Is(kCodeDone)) {
    deadline_ns_ = 0;
    if (in_deep_sleep_) {
      (void)DisableDevice();  // in deep sleep it cannot wait
    } else {
      (void)EnableDevice();  // each failure is logged there
    }
    // The host or the bus changed its mind meanwhile.
    if (wanted == in_deep_sleep_) {
      UpdateDeviceState();
    }
    return;
  }
  if (header.marker == kMarker && header.code != kCodeNothing) {
    ORV_CHIP_LOGW("Dropped a report while waiting for the deep sleep response, %#x %#x %#x %#x.", header.marker,
             header.code, header.length & 0xFF, header.length >> 8);
  }
  if (OrvGetCurrentTimeNs() >= deadline_ns_) {
    deadline_ns_ = 0;
    ORV_CHIP_LOGE("Failed to get deep sleep response.");
    (void)DisableDevice();  // 12 when it starts a handshake of its own
    return;
  }
  OrvErr err = ArmRetryTimer();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to add timer, err = %d. Force to release the bus.", static_cast<int>(err));
    deadline_ns_ = 0;
    in_deep_sleep_ = true;
    (void)DisableDevice();  // in deep sleep it cannot wait
  }
}

// ---- Configuration ----

void S3908Device::ConfigureParameters(size_t first, size_t count, const char* gesture) {
  for (size_t i = 0; i < count; i++) {
    if (SetConfig(kParamConfigIds[first + i], params_[first + i]) != kOrvErrNone) {
      ORV_CHIP_LOGE("Fail to configure %s parameters, i=%d.", gesture, static_cast<int>(i));
      return;
    }
  }
}

OrvErr S3908Device::ConfigureWakeupGesture() {
  ORV_CHIP_LOGD("%s", "ConfigureWakeupGesture");
  const uint16_t tap = Started(generic_) ? 1 : 0;
  const uint16_t long_press = Started(lptw_) ? 2 : 0;
  uint16_t bits = 0;
  switch (config_.gesture_type) {
    case kBoth:
      bits = tap | long_press;
      break;
    case kLongPress:
      bits = long_press;
      break;
    case kTap:
      bits = tap;
      break;
    default:
      ORV_CHIP_LOGE("Unsupported gesture type %d.", config_.gesture_type);
      return kOrvErrUnsupported;
  }
  return SetConfig(kConfigGestureType, bits);
}

OrvErr S3908Device::SetConfig(uint8_t id, uint16_t value) {
  uint8_t payload[kDynamicConfigSize];
  PackDynamicConfig({id, value}, payload);
  return WriteMessage(kCmdSetDynamicConfig, payload, sizeof(payload));
}

// ---- Messages ----

OrvErr S3908Device::WriteMessage(uint8_t id, const uint8_t* payload, size_t length) {
  if (length > kMaxCommandPayload) {
    ORV_CHIP_LOGE("The payload length %u is too long", static_cast<unsigned>(length));
    return kOrvErrTooBig;
  }
  reader_.BeginPass();
  OrvErr err = WriteCommand(&link_, id, payload, length);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Write command failed, err %d", static_cast<int>(err));
    return err;
  }
  Header header;
  uint8_t response[kFrameSize] = {};
  err = ReadMessage(&header, response);
  if (err != kOrvErrNone && err != kOrvErrInvalidData) {
    ORV_CHIP_LOGE("Read responding code failed, err %d", static_cast<int>(err));
    return err;
  }
  if (!header.Is(kCodeDone)) {
    ORV_CHIP_LOGE("Get incorrect responding code, %#x %#x %#x %#x", header.marker, header.code,
             header.length & 0xFF, header.length >> 8);
    return kOrvErrNotReady;
  }
  return err;
}

OrvErr S3908Device::ReadMessage(Header* header, uint8_t payload[kFrameSize]) {
  uint8_t raw[kHeaderSize] = {};
  *header = Header{};
  // A payload an earlier pass cut is read on first.
  OrvErr err = reader_.FinishCut(&link_, payload);
  if (err == kOrvErrNone) {
    std::memset(payload, 0, kFrameSize);
    err = link_.Transfer(nullptr, raw, sizeof(raw));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Read message header failed, err %d", static_cast<int>(err));
      return err;
    }
    *header = ParseHeader(raw);
    if (header->marker != kMarker) {
      ORV_CHIP_LOGE("Header marker incorrect, header = %#x %#x %#x %#x", raw[0], raw[1], raw[2], raw[3]);
      return kOrvErrInvalidData;
    }
    // Drained all the same, so that the next message is read from its header.
    if (header->length >= kInvalidLength) {
      ORV_CHIP_LOGE("Get invalid data, header = %#x %#x %#x %#x", raw[0], raw[1], raw[2], raw[3]);
    }
    err = reader_.Read(&link_, header->length, payload);
  }
  if (err == kOrvErrTooBig) {
    if (reader_.TellCut()) {
      ORV_CHIP_LOGE("Read of messages stopped after %u payload bytes; the rest is read next time.",
                    static_cast<unsigned>(reader_.read()));
    }
    return err;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Read payload failed, err %d", static_cast<int>(err));
    return err;
  }
  return header->length >= kInvalidLength ? kOrvErrInvalidData : kOrvErrNone;
}

// ---- Gestures ----

void S3908Device::OnGesture(uint64_t time_ns) {
  reader_.BeginPass();
  if (!bus_owned_) {
    ORV_CHIP_LOGI("Attempting to handle interrupt without bus ownership.");
  } else if (!device_enabled_) {
    ORV_CHIP_LOGI("Attempting to handle interrupt when disabled.");
  } else {
    ReadDetectedGesture(time_ns != 0 ? time_ns : OrvGetCurrentTimeNs());
  }
}

void S3908Device::ReadDetectedGesture(uint64_t time_ns) {
  Header header;
  uint8_t payload[kFrameSize] = {};
  OrvErr err = ReadMessage(&header, payload);
  if (err == kOrvErrInvalidData && header.Is(kCodeIdentify)) {
    // A long identify report: the controller reset and is no longer in its gesture scan.
    ORV_CHIP_LOGI("Detected touch reset.");
    device_enabled_ = false;
    failed_enables_ = 0;
    PostRestoreTouchStatus();
  } else if (err == kOrvErrTooBig) {
    return;  // the pass is over; the cut was logged
  } else if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Read message failed, err %d", static_cast<int>(err));
    return;
  } else if (header.code == kCodeGesture) {
    const Report report = DecodeReport(payload + kFrameLead);
    const uint8_t gesture = report.id == kReportTap ? kTap : report.id == kReportLongPress ? kLongPress : kNone;
    if (gesture == kNone) {
      ORV_CHIP_LOGI("Detected unknown gesture.");
    } else {
      ORV_CHIP_LOGD("Gesture %d triggered.", gesture);
      last_gesture_ = gesture;
      const float ppm = static_cast<float>(pixels_per_mm_);
      touch::Sample sample;
      sample.timestamp_ns = time_ns;
      sample.data[0] = static_cast<float>(report.x);
      sample.data[1] = static_cast<float>(report.y);
      sample.data[2] = static_cast<float>(gesture);
      sample.data[3] = static_cast<float>(report.size6) * ppm;
      sample.data[4] = static_cast<float>(report.size5) * ppm;
      sample.data[5] = static_cast<float>(report.orientation) * 45.0f;
      const OrvDeviceSensor<S3908Sensor>& sensor = gesture == kTap ? generic_ : lptw_;
      if (Started(sensor)) {
        sensor.get()->OnNewSample(sample);
      } else {
        ORV_CHIP_LOGI("Dropped gesture %d: its sensor is not started.", gesture);
      }
    }
  } else {
    ORV_CHIP_LOGI("Unknown report type, %#x %#x %#x %#x.", header.marker, header.code, header.length & 0xFF,
             header.length >> 8);
  }
  DrainPendingEvents();
}

void S3908Device::DrainPendingEvents() {
  for (int n = 0; n < kMaxDrained; n++) {
    Header header;
    uint8_t payload[kFrameSize] = {};
    OrvErr err = ReadMessage(&header, payload);
    if (err == kOrvErrTooBig) {
      return;  // the pass is over; the cut was logged
    }
    // A message without the marker, or one too long, is skipped.
    if (err != kOrvErrNone && err != kOrvErrInvalidData) {
      ORV_CHIP_LOGE("Drain pending events failed, err %d", static_cast<int>(err));
      return;
    }
    if (header.Is(kCodeNothing)) {
      return;
    }
  }
  ORV_CHIP_LOGE("Drain pending events stopped after %d messages.", kMaxDrained);
}

}  // namespace orv::s3908
