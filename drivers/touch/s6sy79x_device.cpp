/*
 * Drives an S6SY79X touch controller over SPI and turns its wake-up gestures into sensor samples.
 * Host requests and bus-owner events meet in UpdateDeviceState, which keeps the device enabled
 * just while the host wants it and this side owns the bus. Enabling opens the link, probes the
 * controller, programs the gestures and arms a one-shot read; that read and the interrupts both
 * run ReadDetectedGesture, which empties the event stack and reports to the tap or the long-press
 * sensor. Commands go through Write or WriteThenRead, which need an open link. programmed_config_
 * holds the gesture mask last written, last_gesture_ the last gesture reported.
 */
#include "drivers/touch/s6sy79x_device.h"

#include "drivers/common/orv_chip_log.h"

#include <algorithm>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "registry/orv_registry_node.h"

namespace orv::s6sy79x {

ORV_CHIP_LOG_MODULE(kS6sy79xDriver);

namespace {

const touch::Log kLog{kOrvLogTag, kS6sy79xDriver.log_prefix};
const touch::LinkLines kLinks{.attach_cost = "only the read after each enable finds gestures."};

// A response carries 7 leading bytes, then m payload bytes, then a checksum over everything before
// it. For m = 8 the payload is bytes 7 to 14 and the checksum is byte 15, so the buffer must hold
// at least 8 + m bytes.
bool IsSync(const uint8_t* response, uint32_t m) {
  return response[0] == kSync && response[7 + m] == Checksum(response, 7 + m);
}

}  // namespace

// ---- Frames and events ----

uint8_t Checksum(const uint8_t* data, size_t len) {
  // The sum is cut to its low byte on return: 0xF0 + 0x20 = 0x110 gives 0x10.
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i++) {
    sum += data[i];
  }
  return static_cast<uint8_t>(sum);
}

// Lays out sync, n and m as big-endian 16-bit values, the n data bytes and a checksum over all of
// these. `m` is the number of response bytes asked for, 0 for a plain write. The caller keeps n
// small enough for the padded frame to fit in kMaxFrame; nothing is checked here.
size_t BuildFrame(const uint8_t* data, uint32_t n, uint32_t m, uint8_t out[kMaxFrame]) {
  // The 6 + n bytes in use are rounded up to a multiple of 4. For n = 1, 10 & ~3 = 8, which is 7
  // bytes and one of padding; for n = 6, 15 & ~3 = 12, which is exact. The memset makes the
  // padding zero.
  const size_t length = (n + 9) & ~size_t{3};
  std::memset(out, 0, length);
  out[0] = kSync;
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n);
  out[3] = static_cast<uint8_t>(m >> 8);
  out[4] = static_cast<uint8_t>(m);
  std::memcpy(out + 5, data, n);
  out[5 + n] = Checksum(out, 5 + n);
  return length;
}

// The order of the tests matters. A watchdog event has status 2 and a zero second byte, which the
// ready test would also accept, so it must be recognised first by its third byte: 08 00 20 is a
// watchdog, 08 00 00 is ready.
EventKind Classify(const uint8_t e[kEventSize]) {
  if ((e[0] & 0x3C) == 0x08 && e[1] == 0 && e[2] == 0x20) {
    return EventKind::kWatchdog;
  }
  if (e[0] == 0x1D && e[1] == 0x6B && e[2] != 0) {
    return EventKind::kPackedLongPress;
  }
  if ((e[0] & 0x03) == 2) {
    return EventKind::kGesture;
  }
  // The status is bits 2 to 5 of the first byte: 0x1D gives 7, 0x08 gives 2.
  const uint8_t status = (e[0] >> 2) & 0x0F;
  if (e[1] == 0 && (status == 2 || status == 7)) {
    return EventKind::kReady;
  }
  return EventKind::kOther;
}

// 0 stands for an unknown index; ReadDetectedGesture relies on no known gesture having that code.
uint32_t GestureCode(uint8_t index) {
  switch (index) {
    case kIndexLongPress:
      return kCodeLongPress;
    case kIndexSingleTap:
      return kCodeSingleTap;
    case kIndexTap:
      return kCodeTap;
    default:
      return 0;
  }
}

// The event itself holds the position, 12 bits per axis, with byte 4 giving the high nibble of x
// and then of y. Bytes 3 to 5 of 34 12 56 give x = 0x134 = 308 and y = 0x256 = 598. It has no
// contact size, so both sizes are a fixed 7 scaled by mm2px.
void DecodePackedLongPress(const uint8_t e[kEventSize], uint8_t mm2px, Sample* sample) {
  sample->data[0] = static_cast<float>(e[3] | (e[4] >> 4) << 8);
  sample->data[1] = static_cast<float>(e[5] | (e[4] & 0x0F) << 8);
  sample->data[2] = static_cast<float>(kCodeLongPress);
  sample->data[3] = static_cast<float>(7 * mm2px);
  sample->data[4] = static_cast<float>(7 * mm2px);
  sample->data[5] = 0.0f;
}

// Here the shared byte holds the low nibbles instead: 12 34 56 gives x = 0x125 = 293 and y = 0x346
// = 838. data[2], the gesture code, is left alone because these bytes don't carry it;
// ReadDetectedGesture fills it in.
void DecodeCoordinates(const uint8_t c[kCoordinateSize], uint8_t mm2px, Sample* sample) {
  sample->data[0] = static_cast<float>(c[0] << 4 | c[2] >> 4);
  sample->data[1] = static_cast<float>(c[1] << 4 | (c[2] & 0x0F));
  sample->data[3] = static_cast<float>(c[3] * mm2px);
  sample->data[4] = static_cast<float>(c[4] * mm2px);
  sample->data[5] = 0.0f;
}

// ---- Sensors ----

OrvErr Sensor::PowerUp(Device& device) {
  ORV_CHIP_LOGD("StartSampling: %s.", name());
  return touch::GestureSensor<Device>::PowerUp(device);
}

OrvErr Sensor::PowerDown(Device& device) {
  ORV_CHIP_LOGD("StopSampling: %s.", name());
  return touch::GestureSensor<Device>::PowerDown(device);
}

// ---- Probe and teardown ----

Device::Device() : GestureDevice(kLog, kLinks) {}

// A missing or zero intr_id, an interrupt type outside 0 to 3 or a gesture type above 4 fails the
// configuration. The interrupt pin and the tuning values are optional.
OrvErr Device::ReadConfig(const OrvDriverProps& props) {
  uint32_t intr_id = 0;
  if (props.Get("intr_id", &intr_id, nullptr) != kOrvErrNone || intr_id == 0) {
    ORV_CHIP_LOGE("Invalid intr_id.");
    return kOrvErrInvalidData;
  }
  int32_t intr_type = 3;
  const touch::NodeSetting line[] = {{"intr_type", &intr_type}};
  (void)touch::ReadSettings(node(), kLog, touch::kKeptSettings, line);  // kept: nothing fails
  // The cast lets one comparison refuse negative values too: -1 becomes 0xFFFFFFFF.
  if (static_cast<uint32_t>(intr_type) >= 4) {
    ORV_CHIP_LOGE("Invalid interrupt trigger type: %d.", static_cast<int>(intr_type));
    return kOrvErrInvalidData;
  }
  config_.intr_id = intr_id;
  config_.intr_type = static_cast<uint32_t>(intr_type);
  OrvRegistryPropValue gpio_id;
  // A pin that can't be opened or configured costs only a warning. intr_gpio_ is then null, and
  // EnableDevice picks its delay without knowing the level.
  if (props.GetText("intr_gpio_id", &gpio_id, nullptr) == kOrvErrNone) {
    OrvErr err =
        OrvGpioMgr::inst_ != nullptr ? OrvGpioMgr::inst_->InstOpen(gpio_id.text(), &intr_gpio_) : kOrvErrNotAvailable;
    if (err == kOrvErrNone) {
      err = intr_gpio_->Configure(true);
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Not available intr_gpio!");
      intr_gpio_ = nullptr;
    }
  }
  // Read wide, so that a value beyond a byte is refused rather than cut.
  uint32_t gesture_type = gesture_type_;
  const touch::NodeSetting gestures[] = {{"gesture_type", &gesture_type}};
  (void)touch::ReadSettings(node(), kLog, touch::kKeptSettings, gestures);  // kept: nothing fails
  if (gesture_type >= 5) {
    ORV_CHIP_LOGE("Invalid gesture type!");
    return kOrvErrInvalidData;
  }
  // Narrowing comes after the range check; a setting of 258 cut to a byte first would have passed
  // as type 2.
  gesture_type_ = static_cast<uint8_t>(gesture_type);
  config_.gesture_type = gesture_type_;
  // Each value that does not read is logged and keeps its default.
  const touch::NodeSetting values[] = {
      {"mm2px", &mm2px_},
      {"single_tap_recess_size", &recess_size_},
      {"single_tap_min_frame_count", &tap_min_frame_count_},
      {"single_tap_max_frame_count", &tap_max_frame_count_},
      {"single_tap_motion_tolerance", &motion_tolerance_},
      {"single_tap_max_touch_size_x", &max_touch_size_x_},
      {"single_tap_max_touch_size_y", &max_touch_size_y_},
      {"long_press_centroid_x", &centroid_x_},
      {"long_press_centroid_y", &centroid_y_},
      {"long_press_distance_x", &distance_x_},
      {"long_press_distance_y", &distance_y_},
      {"long_press_min_frame_count", &lp_min_frame_count_},
  };
  // Kept: nothing fails.
  (void)touch::ReadSettings(node(), kLog, touch::kLoggedSettings, values);
  return kOrvErrNone;
}

OrvErr Device::PublishSensors() {
  // The single tap's sensor always; the long press's for the types that have it.
  OrvErr err = PublishNamedSensor<GestureGeneric, Sensor>(&tap_sensor_, nullptr, 0, "", "sttw");
  if (err != kOrvErrNone || (gesture_type_ != touch::kTypeLongPress && gesture_type_ != touch::kTypeBoth)) {
    return err;
  }
  return PublishNamedSensor<GestureLPTW, Sensor>(&long_press_sensor_, nullptr, 0, " LPTW", "LPTW");
}

void Device::StopTimers() { CancelDeferredRead(); }

// Sends the controller nothing, unlike DisableDevice. The timer goes first because its callback
// holds a plain pointer to this device.
void Device::Unpublish() {
  // A device removed while enabled leaves no client open.
  CancelDeferredRead();
  link_.Close();
  enabled_ = false;
  programmed_config_ = 0;
  intr_gpio_ = nullptr;
}

// ---- Triggers ----

OrvErr Device::OnHostEnable(touch::GestureType) {
  if (stopped()) {
    return kOrvErrNone;
  }
  // With the host already enabled, a second sensor has started. UpdateDeviceState programs nothing
  // on a device that is already enabled, so the new gesture must be added to the mask here.
  if (host_enabled_) {
    (void)ConfigureWakeupGesture();  // logged; the state update below does the rest
  } else {
    host_enabled_ = true;
  }
  return UpdateDeviceState();
}

OrvErr Device::OnHostDisable(touch::GestureType) {
  // The sensors' last stops at the teardown leave the controller alone; the bus closes with it.
  if (stopped()) {
    host_enabled_ = false;
    return kOrvErrNone;
  }
  // One sensor stopping must not end the other's gestures: the device stays enabled and only the
  // mask is written anew, without the stopped gesture.
  if (Sampling(tap_sensor_) || Sampling(long_press_sensor_)) {
    ORV_CHIP_LOGD("%s: keep host enabled because sensor in use.", "OnHostDisable");
    (void)ConfigureWakeupGesture();  // logged; without the bus nothing is programmed until it comes back
    return kOrvErrNone;
  }
  host_enabled_ = false;
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d.", static_cast<int>(bus_owned_), host_enabled_, enabled_);
  if (enabled_) {
    DisableDevice();
  }
  return kOrvErrNone;
}

// The two hand-overs are acknowledged at different points. Taking the bus is settled before the
// slow enable; giving it up is settled only after UpdateDeviceState has seen bus_owned_ at 0 and
// closed the link, so that the other side isn't told early.
void Device::OnOwner(OrvTbnEvent* event) {
  const OrvTbnEvent::SubType owner = event->owner();
  if (owner == OrvTbnEvent::kAp) {
    bus_owned_ = 0;
  } else if (owner == OrvTbnEvent::kXal) {
    bus_owned_ = 1;
    // Taking the bus is acknowledged at once.
    (void)hand_over_.Settled(link_.open(), false);  // always answers this side's owner
  }
  (void)UpdateDeviceState();  // an enable's failure was logged; the next trigger tries again
  if (owner == OrvTbnEvent::kAp) {
    (void)hand_over_.Settled(link_.open(), false);  // the disable closed the bus
  }
}

void Device::OnGesture(uint64_t time_ns) {
  if (bus_owned_ != 1 || !enabled_) {
    return;
  }
  // Held until the read returns, so the vote covers the whole exchange with the controller.
  OrvHighPowerMemoryVote memory(this);
  (void)ReadDetectedGesture(time_ns);  // every outcome was logged
}

// No interrupt stands behind this read, so the sample gets the current time. enabled_ isn't
// checked here: DisableDevice and Unpublish cancel the timer instead.
void Device::DeferredReadGestureCallback(void* device) {
  auto* self = static_cast<Device*>(device);
  OrvHighPowerMemoryVote memory(self);
  (void)self->ReadDetectedGesture(OrvGetCurrentTimeNs());  // every outcome was logged
}

// ---- The state machine ----

OrvErr Device::UpdateDeviceState() {
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d.", static_cast<int>(bus_owned_), host_enabled_, enabled_);
  OrvErr err = kOrvErrNone;
  const bool wanted = host_enabled_ && bus_owned_ == 1;
  if (!enabled_ && wanted) {
    err = EnableDevice();
  }
  if (enabled_ && !wanted) {
    DisableDevice();
  }
  return err;
}

// Each step runs only if the ones before it succeeded, and the order is fixed: the probe needs the
// open link, and it may reset the controller, so the gestures are programmed after it.
OrvErr Device::EnableDevice() {
  OrvErr err = link_.Open(&bus());
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to open the SPI connection.");
  } else {
    err = ProbeController();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to probe controller, error = %d.", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    err = ConfigureWakeupGesture();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enable wakeup gesture, error = %d.", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    // Forgets a long press from before this enable. Left in place, it would keep the next disable
    // from turning sensing off and ReadDetectedGesture from draining leftover events.
    last_gesture_ = 0;
    enabled_ = true;
    // 2 means that the interrupt level isn't known, the same value ReadInterruptLevel returns when
    // it can't read the pin.
    uint64_t delay_ns = DeferredReadDelayNs(2);
    if (intr_gpio_) {
      const uint32_t level = ReadInterruptLevel();
      ORV_CHIP_LOGI("Device is enabled, intr_gpio_: %d.", static_cast<int>(level));
      delay_ns = DeferredReadDelayNs(level);
    } else {
      ORV_CHIP_LOGI("Device is enabled.");
    }
    CancelDeferredRead();
    // The one-shot read picks up a gesture that was already waiting when the device was enabled,
    // even if no interrupt arrives for it.
    err = OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), OrvTimer::kOneShot, context()->worker(),
                             &DeferredReadGestureCallback, this, &deferred_read_timer_, GetOrvHeap(this));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to add timer for status check, error = %d.", static_cast<int>(err));
    }
  }
  // Covers a failure at any step, the timer's included, so a failed enable leaves the link closed
  // and enabled_ false.
  if (err != kOrvErrNone) {
    DisableDevice();
  }
  return err;
}

// Also undoes a failed enable, so the link may not be open; the writes then fail with
// kOrvErrNotFound and the rest still runs. Otherwise the writes must come before the link is
// closed.
void Device::DisableDevice() {
  // After a long press the controller stays as it is: the AP reads the press on.
  if (last_gesture_ != kCodeLongPress) {
    (void)TurnOffSensing();  // the bus goes whatever the controller answers
    const uint8_t clear = kCmdClearEvents;
    if (Write(&clear, 1) != kOrvErrNone) {
      ORV_CHIP_LOGE("Clear event stack failed!");
    }
  }
  enabled_ = false;
  // The next enable then takes nothing as programmed and sends the parameters again along with the
  // mask.
  programmed_config_ = 0;
  link_.Close();
  ORV_CHIP_LOGI("Device is disabled.");
  CancelDeferredRead();
}

void Device::CancelDeferredRead() {
  if (deferred_read_timer_) {
    deferred_read_timer_->Cancel();
    deferred_read_timer_ = nullptr;
  }
}

// Returns 0 or 1 for the level, or 2 when there is no pin or the read failed.
uint32_t Device::ReadInterruptLevel() {
  if (!intr_gpio_) {
    return 2;
  }
  uint32_t level = 0;
  OrvErr err = intr_gpio_->Read(&level);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read intr_gpio_ status, error = %d.", static_cast<int>(err));
    return 2;
  }
  return level != 0 ? 1 : 0;
}

// ---- Gestures ----

OrvErr Device::ConfigureWakeupGesture() {
  if (bus_owned_ != 1) {
    ORV_CHIP_LOGE("%s: bus is not ready!", "ConfigureWakeupGesture");
    return kOrvErrNotReady;
  }
  const uint8_t tap = Sampling(tap_sensor_) ? 1 : 0;
  const uint8_t lp = Sampling(long_press_sensor_) ? 1 : 0;
  uint8_t config = 0;
  OrvErr err = kOrvErrNone;
  switch (gesture_type_) {
    // Types 1 and 2 both follow the tap sensor but set different bits: type 1 sets bit 1, which
    // has no parameters sent for it, and type 2 sets bit 0, which has.
    case 1:
      config = static_cast<uint8_t>(tap << 1);
      break;
    case 2:
      config = tap;
      break;
    case 3:
      config = static_cast<uint8_t>(lp << 2);
      break;
    case 4:
      config = static_cast<uint8_t>(tap | lp << 2);
      break;
    default:
      ORV_CHIP_LOGE("%s: invalid gesture type.", "ConfigureWakeupGesture");
      err = kOrvErrInvalidData;
      break;
  }
  if (err == kOrvErrNone) {
    // A failed parameter frame was logged; the gesture is still enabled with what the controller has.
    if ((config & 0x01) != 0 && (programmed_config_ & 0x01) == 0) {
      (void)ConfigureSingleTapParameters();
    }
    if ((config & 0x04) != 0 && (programmed_config_ & 0x04) == 0) {
      (void)ConfigureLongPressParameters();
    }
  }
  // An unchanged mask costs no transfer. A caller that needs it sent again must first set
  // programmed_config_ to 0, as RecoverFromWatchdog does.
  if (config != programmed_config_) {
    err = ConfigureGestureMask(config);
  }
  return err;
}

OrvErr Device::ConfigureGestureMask(uint8_t config) {
  const uint8_t frame[] = {kCmdGestureConfig, config};
  OrvErr err = Write(frame, sizeof(frame));
  // Recorded only once the write succeeded, so that after a failure the next call still sees a
  // difference and sends the mask again.
  if (err == kOrvErrNone) {
    programmed_config_ = config;
  }
  return err;
}

OrvErr Device::WriteParamFrames(const ParamFrame* frames, size_t count, const char* what) {
  OrvErr err = kOrvErrNone;
  // A failed frame doesn't stop the rest; each failure is logged under the frame's own name.
  for (size_t i = 0; i < count; i++) {
    err = Write(frames[i].bytes, frames[i].length);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("%s: failed to write %s.", what, frames[i].command);
    }
  }
  return err;
}

OrvErr Device::ConfigureSingleTapParameters() {
  // The size limits share one command, whose second byte selects x (1) or y (2). The limit follows
  // in the last two bytes, high byte first: 300 is sent as 01 2C.
  const ParamFrame frames[] = {
      {{kCmdTapSize, 0x01, 0x00, 0x00, static_cast<uint8_t>(max_touch_size_x_ >> 8),
        static_cast<uint8_t>(max_touch_size_x_)},
       6,
       "cmd_x_size"},
      {{kCmdTapSize, 0x02, 0x00, 0x00, static_cast<uint8_t>(max_touch_size_y_ >> 8),
        static_cast<uint8_t>(max_touch_size_y_)},
       6,
       "cmd_y_size"},
      {{kCmdTapDuration, tap_min_frame_count_, tap_max_frame_count_}, 3, "cmd_duration"},
      {{kCmdTapTolerance, motion_tolerance_}, 2, "cmd_tolerance"},
      {{kCmdTapRecess, recess_size_}, 2, "cmd_recess"},
  };
  return WriteParamFrames(frames, std::size(frames), "ConfigureSingleTapParameters");
}

OrvErr Device::ConfigureLongPressParameters() {
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
  const ParamFrame frames[] = {
      {{kCmdLongPressCentroid, hi(centroid_x_), lo(centroid_x_), hi(centroid_y_), lo(centroid_y_)},
       5,
       "cmd_centroid"},
      {{kCmdLongPressDistance, hi(distance_x_), lo(distance_x_), hi(distance_y_), lo(distance_y_)},
       5,
       "cmd_distance"},
      {{kCmdLongPressDuration, hi(lp_min_frame_count_), lo(lp_min_frame_count_)},
       3,
       "cmd_duration"},
  };
  return WriteParamFrames(frames, std::size(frames), "ConfigureLongPressParameters");
}

void Device::Report(uint32_t code, const Sample& sample) {
  ORV_CHIP_LOGI("Gesture %d triggered.", static_cast<int>(code));
  // Set even when the sample is dropped below, since DisableDevice and the drain after a read go
  // by what the controller detected, not by what was delivered.
  last_gesture_ = code;
  // Any code other than the long press goes to the tap sensor.
  const OrvDeviceSensor<Sensor>& sensor = code == kCodeLongPress ? long_press_sensor_ : tap_sensor_;
  if (Sampling(sensor)) {
    sensor.get()->OnNewSample(sample);
  } else {
    ORV_CHIP_LOGI("Gesture %u dropped: its sensor is not sampling.", static_cast<unsigned>(code));
  }
}

// Reads events until none is pending and reports at most one gesture, the last one recognised. A
// gesture found before a read error or the event limit is still reported, and the error is
// returned as well.
OrvErr Device::ReadDetectedGesture(uint64_t timestamp_ns) {
  if (bus_owned_ != 1) {
    ORV_CHIP_LOGD("Skip to handle interrupt! Bus: %d, Host: %d, Enable: %d.", static_cast<int>(bus_owned_),
             host_enabled_, enabled_);
    return kOrvErrNotReady;
  }
  Sample sample;
  sample.timestamp_ns = timestamp_ns;
  uint32_t code = 0;
  OrvErr err = kOrvErrNone;
  for (uint32_t n = 0;; n++) {
    // A controller whose stack never empties must not hold the driver's context for ever.
    if (n == kMaxEvents) {
      ORV_CHIP_LOGE("%s: the event stack did not empty after %u events.", "ReadDetectedGesture",
               static_cast<unsigned>(kMaxEvents));
      err = kOrvErrTimeout;
      break;
    }
    uint8_t e[kEventSize] = {};
    err = ReadEvent(e, kEventSize);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("%s: failed to read gesture event %d.", "ReadDetectedGesture", static_cast<int>(err));
      break;
    }
    const EventKind kind = Classify(e);
    if (kind == EventKind::kWatchdog) {
      // The recovery's probe clears the event stack, so there is nothing left for this loop to
      // read.
      return RecoverFromWatchdog();
    }
    if (kind == EventKind::kPackedLongPress) {
      DecodePackedLongPress(e, mm2px_, &sample);
      code = kCodeLongPress;
      break;  // reported at once, nothing more read
    }
    if (kind == EventKind::kGesture) {
      // Decoded into a copy, so that a failed read or an unknown index leaves an earlier gesture's
      // sample intact.
      Sample read = sample;
      err = ReadGestureCoordinate(&read);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to read coords!");
        break;
      }
      const uint32_t read_code = GestureCode(e[1]);
      if (read_code == 0) {
        ORV_CHIP_LOGE("Unknown gesture index %d.", e[1]);
      } else {
        // The position and sizes of the gesture whose code is reported, not of a later unknown one.
        sample = read;
        code = read_code;
      }
    } else {
      ORV_CHIP_LOGW("No valid gesture events! %#x %#x %#x %#x %#x %#x.", e[0], e[1], e[2], e[3], e[4], e[5]);
    }
    // The event's last byte tells whether more are waiting; reading on without that would fetch
    // events that aren't there.
    if ((e[7] & kPendingMask) == 0) {
      break;
    }
  }
  if (code != 0) {
    sample.data[2] = static_cast<float>(code);
    Report(code, sample);
  }
  // After a long press the remaining events stay in the controller, matching DisableDevice, which
  // then leaves it alone too. Otherwise leftovers are removed, and the loop's own error takes
  // precedence over the drain's.
  if (last_gesture_ != kCodeLongPress) {
    const OrvErr drained = DrainPendingEvents(false);
    err = err != kOrvErrNone ? err : drained;
  }
  return err;
}

OrvErr Device::RecoverFromWatchdog() {
  OrvErr err = kOrvErrNone;
  for (uint32_t attempt = 0; attempt < kRecoveryTries; attempt++) {
    err = ProbeController();
    if (err == kOrvErrNone) {
      // The recovered controller can't be assumed to have kept its gestures. Without this,
      // ConfigureWakeupGesture would find the mask unchanged and send nothing.
      programmed_config_ = 0;
      err = ConfigureWakeupGesture();
    }
    if (err == kOrvErrNone) {
      // The count starts at 0, so success at the first try is logged as 0 attempts.
      ORV_CHIP_LOGI("Recovered controller after watchdog in %d attempts.", static_cast<int>(attempt));
      return kOrvErrNone;
    }
  }
  ORV_CHIP_LOGE("Unable to recover controller after watchdog. err = %d.", static_cast<int>(err));
  return err;
}

// ---- Controller operations ----

OrvErr Device::ProbeController() {
  OrvErr err = CheckChipID();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t setting_cmd = kCmdSystemSetting;
  uint8_t setting[2] = {};
  err = WriteThenRead(&setting_cmd, 1, setting, sizeof(setting));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read system setting.");
    return err;
  }
  // With a setting of 5 or 6 the controller is used as it is; any other value leads to a reset and
  // a wait for its ready event.
  if (setting[0] != 5 && setting[0] != 6) {
    err = SendCommandSystemReset();
    if (err == kOrvErrNone) {
      err = WaitForControllerReady();
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }
  const uint8_t state_manage[] = {kCmdStateManage, 0x01};
  err = Write(state_manage, sizeof(state_manage));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to enable state manage.");
    return err;
  }
  err = SetScanModeLowPower();
  if (err != kOrvErrNone) {
    return err;
  }
  err = WriteThenRead(&setting_cmd, 1, setting, sizeof(setting));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read system setting.");
    return err;
  }
  // Clears without reading, so events from before or during the probe are not taken for new
  // gestures.
  return DrainPendingEvents(true);
}

OrvErr Device::CheckChipID() {
  const uint8_t cmd = kCmdChipId;
  uint8_t id[3] = {};
  OrvErr err = kOrvErrNone;
  for (uint32_t i = 0; i < kChipIdTries; i++) {
    (void)LogBootStatus();  // its failure is logged; the chip id is what counts
    err = WriteThenRead(&cmd, 1, id, sizeof(id));
    if (err == kOrvErrNone) {
      break;
    }
  }
  if (err != kOrvErrNone) {
    return kOrvErrInvalidData;
  }
  // Only a failed read ends the probe; an unexpected id is logged and the probe goes on.
  if (id[0] != 0xAC || id[1] != 0x37 || id[2] < 0x90) {
    ORV_CHIP_LOGE("CHIP_ID: %#x %#x %#x", id[0], id[1], id[2]);
  }
  return kOrvErrNone;
}

OrvErr Device::SendCommandSystemReset() {
  // The charger mode is read before the reset so that it can be written back afterwards. If it
  // can't be read it counts as 0, and nothing is restored.
  const uint8_t charger_cmd = kCmdChargerMode;
  uint8_t mode = 0;
  if (WriteThenRead(&charger_cmd, 1, &mode, 1) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read charger mode.");
    mode = 0;
  }
  const uint8_t reset = kCmdReset;
  OrvErr err = kOrvErrNone;
  for (uint32_t i = 0; i < kResetTries; i++) {
    err = Write(&reset, 1);
    // The pause follows each attempt, failed ones included, so it also spaces out the retries.
    OrvSleepNs(kResetPauseNs);
    if (err == kOrvErrNone) {
      break;
    }
    ORV_CHIP_LOGE("Failed to write sw_reset to controller.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (mode == 0) {
    return kOrvErrNone;
  }
  const uint8_t restore[] = {kCmdChargerMode, mode};
  err = Write(restore, sizeof(restore));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write charger mode.");
  }
  return err;
}

// A failed read and an event of another kind both just mean not ready yet. The last poll returns
// without sleeping, with its read error or, if the read worked, kOrvErrNotReady.
OrvErr Device::WaitForControllerReady() {
  for (uint32_t i = 0; i < kReadyPolls; i++) {
    uint8_t e[kEventSize] = {};
    OrvErr err = ReadEvent(e, kEventSize);
    if (err == kOrvErrNone && Classify(e) == EventKind::kReady) {
      return kOrvErrNone;
    }
    (void)LogBootStatus();  // logged where it fails
    if (i + 1 == kReadyPolls) {
      return err != kOrvErrNone ? err : kOrvErrNotReady;
    }
    OrvSleepNs(kReadyPollNs);
  }
  // Reached only if kReadyPolls is 0; otherwise the last poll has returned.
  return kOrvErrNotReady;
}

OrvErr Device::SetScanModeLowPower() {
  const uint8_t low_power[] = {kCmdPowerMode, 0x01};
  for (uint32_t i = 0; i < kPowerModeTries; i++) {
    OrvErr err = Write(low_power, sizeof(low_power));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write POWER_MODE register.");
      return err;
    }
    uint8_t mode = 0;
    // Only the first byte of low_power is sent, the register's command without a value, which
    // reads the mode back. A value other than 1 leads to another try, a failed transfer ends the
    // function.
    err = WriteThenRead(low_power, 1, &mode, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read POWER_MODE register.");
      return err;
    }
    if (mode == 1) {
      break;
    }
  }
  // A controller that does not say so after the last try goes on as it is.
  return kOrvErrNone;
}

// The status byte itself is dropped; only a failure to read it is logged.
OrvErr Device::LogBootStatus() {
  const uint8_t cmd = kCmdBootStatus;
  OrvErr err = kOrvErrNone;
  for (uint32_t i = 0; i < kBootStatusTries; i++) {
    uint8_t status = 0;
    err = WriteThenRead(&cmd, 1, &status, 1);
    if (err == kOrvErrNone) {
      return kOrvErrNone;
    }
  }
  ORV_CHIP_LOGE("Boot status: failed to read %#x with return %d.", cmd, static_cast<int>(err));
  return err;
}

OrvErr Device::TurnOffSensing() {
  const uint8_t cmd = kCmdSensingOff;
  return Write(&cmd, 1);
}

// With `clear_only` false, events are read and logged until none is pending, and no clear command
// is needed. A failed read or kMaxEvents events without an end fall through to the clear command,
// whose result is then returned.
OrvErr Device::DrainPendingEvents(bool clear_only) {
  if (!clear_only) {
    for (uint32_t n = 0; n < kMaxEvents; n++) {
      uint8_t e[kEventSize] = {};
      if (ReadEvent(e, kEventSize) != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to drain pending events!");
        break;
      }
      if (e[0] != 0) {
        ORV_CHIP_LOGW("Drop events! %#x %#x %#x %#x %#x %#x.", e[0], e[1], e[2], e[3], e[4], e[5]);
      }
      if ((e[7] & kPendingMask) == 0) {
        return kOrvErrNone;
      }
    }
  }
  const uint8_t clear = kCmdClearEvents;
  OrvErr err = Write(&clear, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Clear event stack failed!");
  }
  return err;
}

OrvErr Device::ReadEvent(uint8_t* buffer, uint32_t length) {
  const uint8_t cmd = kCmdEvent;
  return WriteThenRead(&cmd, 1, buffer, length);
}

// On failure `sample` is left as it was.
OrvErr Device::ReadGestureCoordinate(Sample* sample) {
  const uint8_t cmd = kCmdCoordinates;
  uint8_t c[kCoordinateSize] = {};
  OrvErr err = WriteThenRead(&cmd, 1, c, sizeof(c));
  if (err == kOrvErrNone) {
    DecodeCoordinates(c, mm2px_, sample);
  }
  return err;
}

// ---- Frames ----

OrvErr Device::Transfer(uint8_t* buffer, size_t length) {
  if (!link_.open()) {
    return kOrvErrNotFound;
  }
  OrvErr err = link_.TransferInPlace(buffer, length, kMaxFrame);
  // The pause follows failed transfers too, so a retry never comes right on the heels of the last
  // one.
  OrvSleepNs(kTransferPauseNs);
  return err;
}

// Success means that the transfer went through; no answer is read, so it doesn't show that the
// controller accepted the command.
OrvErr Device::Write(const uint8_t* data, uint32_t n) {
  if (n > kMaxWrite) {
    ORV_CHIP_LOGE("%s: can not support buffer_length (%d) over %d bytes.", "Write", static_cast<int>(n), 16);
    return kOrvErrTooBig;
  }
  uint8_t frame[kMaxFrame];
  const size_t length = BuildFrame(data, n, 0, frame);
  OrvErr err = Transfer(frame, length);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("%s: failed %d.", "Write", static_cast<int>(err));
  }
  return err;
}

// Sends the command in one transfer and reads the answer in a second, repeating both up to kTries
// times. `response` is written only on success and receives just the m payload bytes.
OrvErr Device::WriteThenRead(const uint8_t* command, uint32_t n, uint8_t* response, uint32_t m) {
  if (n > kMaxCommand) {
    ORV_CHIP_LOGE("%s: can't support write_length %d over %d bytes.", "WriteThenRead", static_cast<int>(n), 8);
    return kOrvErrTooBig;
  }
  if (m > kMaxResponse) {
    ORV_CHIP_LOGE("%s: can't support read_length %d over %d bytes.", "WriteThenRead", static_cast<int>(m), 64);
    return kOrvErrTooBig;
  }
  if (!link_.open()) {
    return kOrvErrNotFound;
  }
  OrvErr err = kOrvErrNone;
  uint8_t read[kMaxFrame] = {};
  for (uint32_t attempt = 0; attempt < kTries; attempt++) {
    uint8_t frame[kMaxFrame];
    // Built anew for each attempt, since a transfer works in place and may have overwritten the
    // buffer.
    const size_t length = BuildFrame(command, n, m, frame);
    err = Transfer(frame, length);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("%s: failed to write %d.", "WriteThenRead", static_cast<int>(err));
      continue;
    }
    std::memset(read, 0, sizeof(read));
    err = Transfer(read, ResponseLength(m));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("%s: failed to read %d.", "WriteThenRead", static_cast<int>(err));
      continue;
    }
    if (IsSync(read, m)) {
      std::memcpy(response, read + 7, m);
      return kOrvErrNone;
    }
    // Marks an answer that arrived with a wrong sync byte or checksum, so that after the last try
    // it gets its own log line; failed transfers were logged in the loop.
    err = kOrvErrInvalidArg;
  }
  if (err == kOrvErrInvalidArg) {
    ORV_CHIP_LOGE("%s: bad transfer for cmds %#x, sync %#x, checksum %#x.", "WriteThenRead", command[0], read[0],
             read[7 + m]);
  }
  return err;
}

}  // namespace orv::s6sy79x
