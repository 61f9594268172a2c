#include "drivers/touch/ft3658_device.h"

#include "drivers/common/orv_chip_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_time.h"

namespace orv::ft3658 {

ORV_CHIP_LOG_MODULE(kFt3658Driver);

namespace {

constexpr touch::Log kLog{kOrvLogTag, kFt3658Driver.log_prefix};
constexpr touch::LinkLines kLinkLines{};

// The parameters by their place in touch::kGestureParamProps.
enum Param : size_t {
  kTapMotionTolerance = 0,
  kTapMaxTouchSize = 1,
  kTapMinFrames = 2,
  kTapMaxFrames = 3,
  kTapMinX = 4,
  kTapMaxX = 5,
  kTapMinY = 6,
  kTapMaxY = 7,
  kPressMinX = 8,
  kPressMaxX = 9,
  kPressMinY = 10,
  kPressMaxY = 11,
  kPressMinFrames = 12,
  kPressToleranceInner = 13,
  kPressMaxTouchSize = 14,
  kMarginalMinX = 15,
  kMarginalMaxX = 16,
  kMarginalMinY = 17,
  kMarginalMaxY = 18,
  kChannelMinTx = 19,
  kChannelMaxTx = 20,
  kChannelMinRx = 21,
  kChannelMaxRx = 22,
  kPressMinNodes = 23,
  kPressToleranceOuter = 24,
};

void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

uint8_t Low(uint16_t value) { return static_cast<uint8_t>(value); }

// The received bytes of a read whose CRC did not match, from its first data byte on, 16 a line.
void DumpRead(const uint8_t* bytes, size_t len) {
  for (size_t at = 0; at < len; at += 16) {
    char text[16 * 3 + 1] = {};
    size_t used = 0;
    for (size_t i = at; i < std::min(len, at + 16); i++) {
      used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "%02X ", bytes[i]));
    }
    ORV_CHIP_LOGD("idx=%03d, %s", static_cast<int>(at), text);
  }
}

// A TBN event, a timer's work and an interrupt hold high-power memory and only release it after:
// they leave low-power memory mode through nothing but their bus transfers.
constexpr OrvMemoryRelease kMemoryRelease = OrvMemoryRelease::kReleaseOnly;

}  // namespace

// ---- Protocol ----

uint16_t Crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      const bool out = (crc & 1) != 0;
      crc = static_cast<uint16_t>(crc >> 1);
      if (out) {
        crc ^= 0x8408;
      }
    }
  }
  return crc;
}

ReportCheck DecodeReport(const uint8_t d[kReportSize], uint8_t mm2px, Sample* sample) {
  if (d[0] != 1) {
    return ReportCheck::kNotEnabled;
  }
  if (d[2] >= 2) {
    return ReportCheck::kTooManyPoints;
  }
  if (d[3] != kReportTap && d[3] != kReportLongPress) {
    return ReportCheck::kUnknown;
  }
  const float scale = static_cast<float>(mm2px);
  sample->data[0] = static_cast<float>((d[8] & 0x0F) << 8 | d[9]);
  sample->data[1] = static_cast<float>((d[10] & 0x0F) << 8 | d[11]);
  sample->data[2] = d[3] == kReportTap ? 2.0f : 3.0f;
  sample->data[3] = static_cast<float>(d[6]) * scale;
  sample->data[4] = static_cast<float>(d[7]) * scale;
  sample->data[5] = static_cast<float>(d[13]) * 45.0f;
  return ReportCheck::kGesture;
}

void BuildSingleTapFrame(const uint16_t* p, uint8_t out[kSingleTapFrame]) {
  Put16(out, p[kTapMinX]);
  Put16(out + 2, p[kTapMinY]);
  Put16(out + 4, p[kTapMaxX]);
  Put16(out + 6, p[kTapMaxY]);
  out[8] = Low(p[kTapMinFrames]);
  out[9] = Low(p[kTapMaxFrames]);
  out[10] = Low(p[kTapMotionTolerance]);
  out[11] = Low(p[kTapMaxTouchSize]);
}

void BuildLongPressFrame(const uint16_t* p, uint8_t out[kLongPressFrame]) {
  Put16(out, p[kPressMinX]);
  Put16(out + 2, p[kPressMinY]);
  Put16(out + 4, p[kPressMaxX]);
  Put16(out + 6, p[kPressMaxY]);
  out[8] = Low(p[kPressMinFrames]);
  out[9] = Low(p[kPressToleranceInner]);
  out[10] = Low(p[kPressMaxTouchSize]);
}

void BuildLongPressExtFrame(const uint16_t* p, uint8_t out[kLongPressExtFrame]) {
  const Param bytes[] = {kMarginalMinX, kMarginalMaxX, kMarginalMinY, kMarginalMaxY, kChannelMinTx,
                         kChannelMaxTx, kChannelMinRx, kChannelMaxRx, kPressMinNodes};
  for (size_t i = 0; i < std::size(bytes); i++) {
    out[i] = Low(p[bytes[i]]);
  }
  out[9] = 0x00;
  Put16(out + 10, p[kPressToleranceOuter]);
}

// ---- Messages ----

OrvErr Device::WriteMessage(const uint8_t* message, uint16_t length) {
  if (length == 0 || length - 1u > kMaxWriteData) {
    return kOrvErrTooBig;
  }
  const uint8_t reg = message[0];
  const size_t n = length - 1u;
  uint8_t tx[kWriteHeader + kMaxWriteData] = {reg, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::memcpy(tx + kWriteHeader, message + 1, n);
  // Without data the header's first 4 bytes go alone.
  const size_t size = n == 0 ? 4 : kWriteHeader + n;
  uint8_t rx[kWriteHeader + kMaxWriteData] = {};
  uint8_t status = 0;
  for (int i = 0; i < kTries; i++) {
    OrvErr err = link_.Transfer(tx, rx, size);
    status = err == kOrvErrNone ? rx[3] : 0;
    if (err == kOrvErrNone && (status & kStatusRefused) == 0) {
      OrvSleepNs(kMessageGapNs);
      return kOrvErrNone;
    }
    ORV_CHIP_LOGW("data write(addr:0x%x),status:0x%x,retry:%d,err:%d", reg, status, i, static_cast<int>(err));
    OrvSleepNs(kMessageGapNs);
  }
  ORV_CHIP_LOGE("data write(addr:0x%x) fail,status:0x%x,retry:%d,err:%d", reg, status, kTries,
           static_cast<int>(kOrvErrIo));
  OrvSleepNs(kMessageGapNs);
  return kOrvErrIo;
}

OrvErr Device::ReadMessage(uint8_t reg, uint8_t* buffer, uint16_t length) {
  if (length > kMaxReadData) {
    return kOrvErrTooBig;
  }
  const size_t size = kReadHeader + length + 2u;
  uint8_t tx[kReadHeader + kMaxReadData + 2] = {reg, 0xA0, static_cast<uint8_t>(length >> 8),
                                                static_cast<uint8_t>(length)};
  uint8_t rx[kReadHeader + kMaxReadData + 2] = {};
  uint8_t status = 0;
  for (int i = 0; i < kTries; i++) {
    OrvErr err = link_.Transfer(tx, rx, size);
    status = err == kOrvErrNone ? rx[3] : 0;
    if (err != kOrvErrNone || (status & kStatusRefused) != 0) {
      ORV_CHIP_LOGW("data read(addr:0x%x),status:0x%x,retry:%d,err:%d", reg, status, i, static_cast<int>(err));
      OrvSleepNs(kMessageGapNs);
      continue;
    }
    const uint16_t calc = Crc16(rx + kReadHeader, length);
    const uint16_t read = static_cast<uint16_t>(rx[kReadHeader + length] | rx[kReadHeader + length + 1] << 8);
    if (calc == read) {
      std::memcpy(buffer, rx + kReadHeader, length);
      OrvSleepNs(kMessageGapNs);
      return kOrvErrNone;
    }
    DumpRead(rx + kReadHeader, std::min<size_t>(length + 2u, 256));
    ORV_CHIP_LOGE("crc_calc = 0x%04X, crc_read = 0x%04X", calc, read);
    ORV_CHIP_LOGW("data read(addr:0x%x),crc abnormal,retry:%d,len=%d,dp=%d", reg, i, static_cast<int>(size),
             static_cast<int>(kReadHeader));
    OrvSleepNs(kMessageGapNs);
  }
  ORV_CHIP_LOGE("data read(addr:0x%x) fail,status:0x%x,retry:%d,err:%d", reg, status, kTries,
           static_cast<int>(kOrvErrIo));
  OrvSleepNs(kMessageGapNs);
  return kOrvErrIo;
}

OrvErr Device::write_reg(uint8_t reg, uint8_t value) {
  const uint8_t message[2] = {reg, value};
  return WriteMessage(message, sizeof(message));
}

OrvErr Device::read_reg(uint8_t reg, uint8_t* value) { return ReadMessage(reg, value, 1); }

// ---- Probe and teardown ----

Device::Device() : GestureDevice(kLog, kLinkLines) {}

OrvErr Device::ReadConfig(const OrvDriverProps& props) {
  ORV_CHIP_LOGD("Initializing device.");
  ORV_CHIP_LOGD("SpiBus:%s", "Initialize");
  const OrvRegistryNode* node = node_.get();
  config_.intr_type = 0;
  OrvErr err = config_.ReadKeeping(node, kLog, params_);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t type = config_.gesture_type;
  ORV_CHIP_LOGD("Registry setting: intr_type(%d),gesture_type(%d)", static_cast<int>(config_.intr_type), type);
  // 1 unless it reads.
  mm2px_ = 1;
  const touch::NodeSetting scale[] = {{"mm2px", &mm2px_}};
  (void)touch::ReadSettings(node, kLog, touch::kLoggedSettings, scale);  // kept: nothing fails
  if (type != kTap && type != kLongPress && type != kBoth) {
    ORV_CHIP_LOGE("Unknown gesture type %u.", static_cast<unsigned>(type));
    return kOrvErrUnsupported;
  }
  return kOrvErrNone;
}

OrvErr Device::PublishSensors() {
  return PublishByType<GestureGeneric, GestureLPTW>(config_.gesture_type, &tap_, &lptw_);
}

void Device::StopTimers() { CancelTimers(); }

void Device::Unpublish() { link_.Close(); }

// ---- Host requests and owners ----

OrvErr Device::OnHostEnable(uint8_t gesture) {
  const uint8_t bit = static_cast<uint8_t>(1u << gesture);
  // The sensors' starts and stops at the teardown change nothing more.
  if ((host_mask_ & bit) != 0 || stopped()) {
    return kOrvErrNone;
  }
  host_enabled_ = true;
  host_mask_ |= bit;
  if (enabled_) {
    return ConfigureWakeupGesture();
  }
  OrvErr err = UpdateDeviceState(UpdateDeviceStateType::kHostRequest);
  return err == kOrvErrNotReady ? kOrvErrNone : err;
}

OrvErr Device::OnHostDisable(uint8_t gesture) {
  const uint8_t bit = static_cast<uint8_t>(1u << gesture);
  if ((host_mask_ & bit) == 0 || stopped()) {
    return kOrvErrNone;
  }
  host_mask_ = static_cast<uint8_t>(host_mask_ & ~bit);
  host_enabled_ = host_mask_ != 0;
  if (host_mask_ != 0 && enabled_) {
    return ConfigureWakeupGesture();
  }
  OrvErr err = UpdateDeviceState(UpdateDeviceStateType::kHostRequest);
  return err == kOrvErrNotReady ? kOrvErrNone : err;
}

void Device::OnOwner(OrvTbnEvent* event) {
  OrvHighPowerMemoryVote memory(this, kMemoryRelease);
  switch (event->owner()) {
    case OrvTbnEvent::kAp:
      bus_owned_ = false;
      // Written again at the next ownership.
      tap_written_ = ext_written_ = long_press_written_ = false;
      // Acknowledged once this side is off the bus: at once, or when the deferred work let it go.
      (void)UpdateDeviceState(UpdateDeviceStateType::kTbnEvent);  // a failure was logged; a deferral goes on by its timer
      if (hand_over_.pending()) {
        ORV_CHIP_LOGD("Device busy, wait for it to be disabled.");
      }
      break;
    case OrvTbnEvent::kXal:
      bus_owned_ = true;
      // Taking the bus is acknowledged at once.
      (void)hand_over_.Settled(link_.open(), false);  // always answers this side's owner
      (void)UpdateDeviceState(UpdateDeviceStateType::kTbnEvent);  // a failure was logged; a deferral goes on by its timer
      break;
    default:
      (void)UpdateDeviceState(UpdateDeviceStateType::kTbnEvent);  // a failure was logged; a deferral goes on by its timer
      break;
  }
}

// ---- The state machine ----

void Device::CancelTimers() {
  for (refcount::reffed_ptr<OrvTimer>* timer : {&sleep_defer_timer_, &wake_retry_timer_, &sleep_wait_timer_}) {
    if (*timer) {
      (*timer)->Cancel();
      *timer = nullptr;
    }
  }
}

OrvErr Device::Defer(refcount::reffed_ptr<OrvTimer>* timer, uint64_t delay_ns) {
  OrvErr err = OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), OrvTimer::kOneShot, context()->worker(),
                                  &UpdateDeviceStateCB, this, timer, GetOrvHeap(this));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to add a timer, err = %d.", static_cast<int>(err));
    return err;
  }
  return kOrvErrNotReady;
}

void Device::UpdateDeviceStateCB(void* device) {
  if (device == nullptr) {
    return;
  }
  OrvHighPowerMemoryVote memory(device, kMemoryRelease);
  // A failure was logged; a deferral goes on by its timer.
  (void)static_cast<Device*>(device)->UpdateDeviceState(UpdateDeviceStateType::kTimerRetry);
}

OrvErr Device::UpdateDeviceState(UpdateDeviceStateType type) {
  update_type_ = type;
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d update_type:%d.", bus_owned_, host_enabled_, enabled_,
           static_cast<int>(type));
  CancelTimers();
  if (type == UpdateDeviceStateType::kTimerRetry) {
    if (budget_ == 0) {
      ORV_CHIP_LOGE("Update device failed after %u retries.", static_cast<unsigned>(kRetryBudget));
      operation_ = Operation::kIdle;
      if (!bus_owned_ && hand_over_.pending()) {
        link_.Close();
        enabled_ = false;
        (void)hand_over_.Settled(link_.open(), false);  // the bus is closed: it answers
      }
      return kOrvErrTimeout;
    }
    budget_--;
  } else {
    budget_ = kRetryBudget;
  }
  const bool wanted = host_enabled_ && bus_owned_;
  OrvErr err = kOrvErrNone;
  if (operation_ == Operation::kEnabling || (!enabled_ && wanted)) {
    operation_ = Operation::kEnabling;
    // The bus logs its open failure.
    err = link_.Open(&bus());
    if (err == kOrvErrNone) {
      err = EnableDevice();
    }
    if (err != kOrvErrNone) {
      link_.Close();
    }
    // Only a deferral goes on; a failed enable ended.
    if (err != kOrvErrNotReady) {
      operation_ = Operation::kIdle;
    }
  }
  if (enabled_ && !wanted) {
    operation_ = Operation::kDisabling;
    err = DisableDevice();
    if (err == kOrvErrNone) {
      link_.Close();
    }
    operation_ = Operation::kIdle;
  }
  // The AP's request is answered once this side is off its bus.
  if (!bus_owned_ && !enabled_ && operation_ == Operation::kIdle) {
    (void)hand_over_.Settled(link_.open(), false);  // nothing when none waits
  }
  return err;
}

OrvErr Device::EnableDevice() {
  OrvErr err = WakeUpTouchIC();
  if (err != kOrvErrNone) {
    return err;
  }
  // Each block once per ownership of the bus, whatever the gesture type.
  if (!tap_written_ && (err = ConfigureSingleTapParameters()) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure single tap parameters.");
  } else if (!long_press_written_ && (err = ConfigureLongPressParameters()) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure long press parameters.");
  } else if (!ext_written_ && (err = ConfigureLongPressParametersExt()) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure extend long press parameters.");
  } else if ((err = ConfigureWakeupGesture()) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure wakeup gesture.");
  } else if ((err = SetLowPowerGestureMode()) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set low power gesture mode.");
  }
  if (err != kOrvErrNone) {
    (void)DisableDevice();  // 12 when deep sleep waits for a timer retry
    return err;
  }
  last_gesture_ = kNone;
  enabled_ = true;
  ORV_CHIP_LOGI("Gesture is enabled.");
  return kOrvErrNone;
}

OrvErr Device::WakeUpTouchIC() {
  const uint64_t now = OrvGetCurrentTimeNs();
  const uint64_t settled = deep_sleep_ns_ + kDeepSleepSettleNs;
  if (now < settled) {
    ORV_CHIP_LOGD("%s, wait for completing deep sleep.", "WakeUpTouchIC");
    return Defer(&sleep_wait_timer_, settled - now);
  }
  uint8_t mode = 0;
  OrvErr err = read_reg(kRegPowerMode, &mode);
  if (err == kOrvErrNone && mode != kPowerDeepSleep) {
    ORV_CHIP_LOGD("%s, ready to wake up.", "WakeUpTouchIC");
    return kOrvErrNone;
  }
  ORV_CHIP_LOGD("%s, defer to wake up (mode=%d, err=%d).", "WakeUpTouchIC", mode, static_cast<int>(err));
  return Defer(&wake_retry_timer_, kRetryNs);
}

OrvErr Device::DisableDevice() {
  // After a long press the controller is left as it is.
  if (last_gesture_ != kLongPress) {
    if (bus_owned_ && update_type_ != UpdateDeviceStateType::kTimerRetry) {
      ORV_CHIP_LOGD("Defer to enter deep sleep mode.");
      return Defer(&sleep_defer_timer_, kRetryNs);
    }
    if (SetDeepSleepMode() != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enter deep sleep mode.");
    }
    // Also after a failed write: the next wake-up waits all the same.
    deep_sleep_ns_ = OrvGetCurrentTimeNs();
  }
  enabled_ = false;
  ORV_CHIP_LOGI("Gesture is disabled.");
  return kOrvErrNone;
}

OrvErr Device::SetDeepSleepMode() {
  OrvErr err = write_reg(kRegPowerMode, kPowerDeepSleep);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("%s, fail to write reg(0x%02x).", "SetDeepSleepMode", kRegPowerMode);
  }
  return err;
}

OrvErr Device::SetLowPowerGestureMode() {
  OrvErr err = kOrvErrNone;
  uint8_t state = 0xFF;
  for (int i = 0; i < kGestureModeTries; i++) {
    err = write_reg(kRegGestureEnable, 0x01);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write to FTS_REG_GESTURE_EN.");
      continue;
    }
    OrvSleepNs(kGestureModeReadNs);
    err = read_reg(kRegGestureEnable, &state);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read FTS_REG_GESTURE_EN.");
      continue;
    }
    if (state == 1) {
      return kOrvErrNone;
    }
  }
  ORV_CHIP_LOGE("Touch IC failed to enter gesture mode, err:%d, state:0x%x", static_cast<int>(err), state);
  // A controller that answered every read but never took the gesture mode has timed out.
  return err != kOrvErrNone ? err : kOrvErrTimeout;
}

OrvErr Device::ConfigureWakeupGesture() {
  const uint8_t tap = Sampling(tap_) ? 1 : 0;
  const uint8_t long_press = Sampling(lptw_) ? 1 : 0;
  uint8_t config = 0;
  switch (config_.gesture_type) {
    case kTap:
      config = tap;
      break;
    case kLongPress:
      config = static_cast<uint8_t>(long_press << 1);
      break;
    case kBoth:
      config = static_cast<uint8_t>(tap | long_press << 1);
      break;
    default:
      ORV_CHIP_LOGE("Unsupported gesture type %d.", config_.gesture_type);
      return kOrvErrUnsupported;
  }
  ORV_CHIP_LOGD("%s, gesture_type = %d, config = %d", "ConfigureWakeupGesture", config_.gesture_type, config);
  return write_reg(kRegGestureConfig, config);
}

OrvErr Device::ConfigureSingleTapParameters() {
  uint8_t message[1 + kSingleTapFrame] = {kRegSingleTap};
  BuildSingleTapFrame(params_, message + 1);
  OrvErr err = WriteMessage(message, sizeof(message));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to configure STTW parameters");
    return err;
  }
  tap_written_ = true;
  return kOrvErrNone;
}

OrvErr Device::ConfigureLongPressParameters() {
  uint8_t message[1 + kLongPressFrame] = {kRegLongPress};
  BuildLongPressFrame(params_, message + 1);
  OrvErr err = WriteMessage(message, sizeof(message));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to configure LPTW parameters");
    return err;
  }
  long_press_written_ = true;
  return kOrvErrNone;
}

OrvErr Device::ConfigureLongPressParametersExt() {
  uint8_t message[1 + kLongPressExtFrame] = {kRegLongPressExt};
  BuildLongPressExtFrame(params_, message + 1);
  OrvErr err = WriteMessage(message, sizeof(message));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fail to configure externed LPTW  parameters");
    return err;
  }
  ext_written_ = true;
  return kOrvErrNone;
}

// ---- Gestures ----

void Device::OnGesture(uint64_t time_ns) {
  if (!bus_owned_) {
    ORV_CHIP_LOGW("Attempting to handle interrupt without bus ownership.");
  } else if (!enabled_) {
    ORV_CHIP_LOGW("Attempting to handle interrupt when disabled.");
  } else {
    OrvHighPowerMemoryVote memory(this, kMemoryRelease);
    ReadDetectedGesture(time_ns != 0 ? time_ns : OrvGetCurrentTimeNs());
  }
}

void Device::ReadDetectedGesture(uint64_t timestamp_ns) {
  ORV_CHIP_LOGD("%s", "ReadDetectedGesture");
  uint8_t d[kReportSize] = {};
  OrvErr err = ReadMessage(kRegReport, d, sizeof(d));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Read touch data failed, err%d", static_cast<int>(err));
    return;
  }
  Sample sample;
  sample.timestamp_ns = timestamp_ns;
  switch (DecodeReport(d, mm2px_, &sample)) {
    case ReportCheck::kNotEnabled:
      ORV_CHIP_LOGE("gesture not enable in firmware, don't process gesture.");
      return;
    case ReportCheck::kTooManyPoints:
      ORV_CHIP_LOGE("The gesture point Num(%d) exceeds Max(%d)", d[2], 1);
      return;
    case ReportCheck::kUnknown:
      ORV_CHIP_LOGE("Detected unknown gesture id(0x%x).", d[3]);
      return;
    case ReportCheck::kGesture:
      break;
  }
  const uint8_t code = static_cast<uint8_t>(sample.data[2]);
  ORV_CHIP_LOGD("Gesture type (%d) triggered.", code);
  last_gesture_ = code;
  const OrvDeviceSensor<Sensor>& sensor = code == kTap ? tap_ : lptw_;
  if (Sampling(sensor)) {
    sensor.get()->OnNewSample(sample);
  } else {
    ORV_CHIP_LOGI("Dropped gesture %d: its sensor is not enabled.", code);
  }
}

}  // namespace orv::ft3658
