#include "drivers/touch/gt9895_device.h"

#include "drivers/common/orv_chip_log.h"

#include <new>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "registry/orv_registry_event.h"

namespace orv::gt9895 {

ORV_CHIP_LOG_MODULE(kGt9895Driver);

namespace {

// A state's number, as the dump shows it.
template <class State>
int Number(State state) {
  return static_cast<int>(state);
}

constexpr touch::Log kLog{kOrvLogTag, kGt9895Driver.log_prefix};
constexpr touch::LinkLines kLinkLines{.bare_path_line = true};

long long Signed(uint64_t ns) { return static_cast<long long>(ns); }

}  // namespace

// ---- Operations ----

OrvErr HardwareOperations::Init(OrvChipBus* bus) { return link_.Open(bus); }

OrvErr HardwareOperations::GetScanMode(ScanMode& mode) { return ReadScanMode(&mode); }

OrvErr HardwareOperations::EnterDeepSleepMode(EnterDeepSleepModeState& state) { return EnterDeepSleep(state); }

OrvErr HardwareOperations::EnterGestureMode(EnterGestureModeState& state, const GestureParams& params) {
  const uint32_t type = params.gesture_type;
  const bool tap = type == kTypeTap || type == kTypeBoth;
  const bool long_press = type == kTypeLongPress || type == kTypeBoth;
  return EnterGesture(state, params.fields, tap, long_press, gtx::GestureDisableByte(tap, long_press));
}

OrvErr HardwareOperations::GetGestureEvent(Sample& sample) {
  sample = Sample{};
  OrvErr err = LoadIcInfo();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Read ic info failed, err %d", static_cast<int>(err));
    ORV_CHIP_LOGE("GetGestureEvent: ic info is not ready");
    return err;
  }
  uint8_t raw[gtx::kEventSize] = {};
  err = frames_.Read(ic_info_.event_addr, raw, sizeof(raw));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("GetGestureEvent: failed to read event");
    return err;
  }
  gtx::Event event;
  switch (gtx::DecodeEvent(raw, &event)) {
    case gtx::EventCheck::kBadChecksum:
      ORV_CHIP_LOGE("GetGestureEvent: invalid checksum");
      err = kOrvErrInvalidData;
      break;
    case gtx::EventCheck::kNotGesture:
      ORV_CHIP_LOGE("GetGestureEvent: not gesture event");
      err = kOrvErrInvalidData;
      break;
    case gtx::EventCheck::kGesture:
      sample.data[0] = static_cast<float>(event.x);
      sample.data[1] = static_cast<float>(event.y);
      if (event.code == gtx::kCodeLongPress || event.code == gtx::kCodeLongPressAlt) {
        sample.data[2] = static_cast<float>(kTypeLongPress);
      } else if (event.code == gtx::kCodeTap) {
        sample.data[2] = static_cast<float>(kTypeTap);
      }
      sample.data[3] = static_cast<float>(event.size15) / 10.0f;
      sample.data[4] = static_cast<float>(event.size17) / 10.0f;
      sample.data[5] = static_cast<float>(event.orientation);
      break;
  }
  // Cleared whatever it held; a failed clear shows as the same event next time.
  const uint8_t clear = 0x00;
  (void)frames_.WriteFrame(ic_info_.event_addr, &clear, 1);
  return err;
}

// ---- Probe and teardown ----

Device::Device() : GestureDevice(kLog, kLinkLines) {}

OrvErr Device::ReadConfig(const OrvDriverProps& props) {
  ops_.reset(new (std::nothrow) HardwareOperations());
  if (!ops_) {
    ORV_CHIP_LOGE("Failed to create the hardware operations.");
    return kOrvErrNoMem;
  }
  OrvErr err = config_.Read(node_.get(), kLog, true, &params_.fields);
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t type = config_.gesture_type;
  if (type != kTypeTap && type != kTypeLongPress && type != kTypeBoth) {
    ORV_CHIP_LOGE("Unknown gesture type %u.", static_cast<unsigned>(type));
    return kOrvErrUnsupported;
  }
  params_.gesture_type = type;
  return kOrvErrNone;
}

OrvErr Device::PublishSensors() {
  const uint32_t type = params_.gesture_type;
  if (type == kTypeBoth || type == kTypeTap) {
    OrvErr err = AddSensor<GestureGeneric>(&generic_, "Failed to create generic touch sensor instance.");
    if (err != kOrvErrNone) {
      if (generic_) {
        ORV_CHIP_LOGE("Failed to initialize generic touch sensor, err = %d.", static_cast<int>(err));
      }
      return err;
    }
    ORV_CHIP_LOGD("Init: %s.", generic_.get()->name());
  }
  if (type == kTypeBoth || type == kTypeLongPress) {
    OrvErr err = AddSensor<GestureLPTW>(&lptw_, "Failed to create LPTW touch sensor instance.");
    if (err != kOrvErrNone) {
      if (lptw_) {
        ORV_CHIP_LOGE("Failed to initialize LPTW touch sensor , err = %d.", static_cast<int>(err));
      }
      return err;
    }
    ORV_CHIP_LOGD("Init: %s.", lptw_.get()->name());
  }
  return kOrvErrNone;
}

void Device::StopTimers() {
  // A queued expiry would call into the removed device.
  for (Timer* t : {&bus_timer_, &host_timer_, &enable_timer_, &disable_timer_, &update_timer_}) {
    if (t->timer) {
      t->timer->Cancel();
      t->timer = nullptr;
    }
    t->issued_ns = 0;
  }
}

void Device::Unpublish() {
  if (ops_) {
    ops_->Deinit();
  }
}

// ---- Triggers ----

OrvErr Device::OnHostEnable(touch::GestureType bit) {
  ORV_CHIP_LOGD("Host enables sensor, type: %hhu.", bit);
  if ((host_mask_ | bit) == host_mask_) {
    return kOrvErrNone;
  }
  host_mask_ = static_cast<touch::GestureType>(host_mask_ | bit);
  host_enabled_ = true;
  update_pending_ = true;
  OnHostUpdate();
  return kOrvErrNone;
}

OrvErr Device::OnHostDisable(touch::GestureType bit) {
  ORV_CHIP_LOGD("Host disables sensor, type: %hhu.", bit);
  if ((bit & ~host_mask_) != 0) {
    return kOrvErrNone;
  }
  host_mask_ = static_cast<touch::GestureType>(host_mask_ & ~bit);
  host_enabled_ = host_mask_ != 0;
  if (last_gesture_ != kTypeLongPress) {
    update_pending_ = true;
  }
  OnHostUpdate();
  return kOrvErrNone;
}

void Device::OnParamChanged() {
  update_pending_ = true;
  OnHostUpdate();
}

void Device::OnOwner(OrvTbnEvent* event) {
  if (event->owner() == OrvTbnEvent::kAp) {
    bus_owned_ = false;
  } else if (event->owner() == OrvTbnEvent::kXal) {
    bus_owned_ = true;
  }
  // An event is still being handled: it runs on with the new owner.
  if (bus_budget_ >= 1) {
    bus_budget_ = kBudget;
    return;
  }
  bus_budget_ = kBudget;
  OnBusEventStep(UpdateDeviceState());
}

OrvErr Device::Arm(Timer* timer, OrvTimer::Fn fn) {
  return OrvTimer::AddTimer(OrvChrono::FromNs(kRetryDelayNs), OrvTimer::kOneShot, context()->worker(), fn, this,
                            &timer->timer, GetOrvHeap(this));
}

void Device::BusEventTimerHandler(void* device) {
  auto* d = static_cast<Device*>(device);
  d->bus_budget_--;
  d->OnBusEventStep(d->UpdateDeviceState());
}

void Device::OnBusEventStep(OrvErr err) {
  if (err == kOrvErrNotReady && bus_budget_ >= 1) {
    err = Arm(&bus_timer_, &BusEventTimerHandler);
    if (err == kOrvErrNone) {
      return;
    }
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update state for tbn, err = %d", static_cast<int>(err));
    DumpDeviceState();
  }
  bus_budget_ = 0;
}

void Device::OnHostUpdate() {
  // The sensors' last stops at the teardown change nothing more.
  if (stopped()) {
    return;
  }
  const int32_t running = host_budget_;
  host_budget_ = kBudget;
  // The loop that runs picks the new state up.
  if (running >= 1) {
    return;
  }
  OnHostUpdateStep(UpdateDeviceState());
}

void Device::HostUpdateTimerHandler(void* device) {
  auto* d = static_cast<Device*>(device);
  d->host_budget_--;
  d->OnHostUpdateStep(d->UpdateDeviceState());
}

void Device::OnHostUpdateStep(OrvErr err) {
  if (err == kOrvErrNotReady && host_budget_ >= 1) {
    err = Arm(&host_timer_, &HostUpdateTimerHandler);
    if (err == kOrvErrNone) {
      return;
    }
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update state for host, err = %d", static_cast<int>(err));
    DumpDeviceState();
  }
  host_budget_ = 0;
}

// ---- The state machine ----

OrvErr Device::UpdateDeviceState() {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (busy_ != Busy::kIdle) {
    // An update that ran for a second is taken over; its timer still polls.
    if (busy_ != Busy::kUpdating || now - update_start_ns_ < kTakeOverNs) {
      return kOrvErrNotReady;
    }
    DumpDeviceState();
    TakeOver();
  }
  busy_ = Busy::kUpdating;
  update_start_ns_ = now;
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d.", bus_owned_, host_enabled_, device_enabled_);
  OrvErr err = kOrvErrNone;
  target_enabled_ = Wanted();
  if (Wanted()) {
    const bool update = update_pending_;
    update_pending_ = false;
    if (!device_enabled_) {
      err = OnEnableDevice(true);
    } else if (update) {
      err = OnUpdateGestureMode(true);
    } else {
      busy_ = Busy::kIdle;
      Settle();
    }
  } else if (device_enabled_) {
    err = OnDisableDevice(true);
  } else {
    busy_ = Busy::kIdle;
    Settle();
  }
  return err;
}

void Device::TakeOver() {
  for (Timer* t : {&enable_timer_, &disable_timer_, &update_timer_}) {
    if (t->timer) {
      t->timer->Cancel();
      t->timer = nullptr;
    }
    t->issued_ns = 0;
  }
  // An enable taken over leaves the bus as it found it: closed.
  if (!device_enabled_) {
    ops_->Deinit();
  }
  busy_ = Busy::kIdle;
}

void Device::Settle() {
  if (busy_ != Busy::kIdle || stopped()) {
    return;
  }
  // What changed while an operation ran is applied now: the loops that wait for it may have
  // given up.
  if (Wanted() != target_enabled_ || (Wanted() && device_enabled_ && update_pending_)) {
    (void)UpdateDeviceState();  // its operation logs its own end
    return;
  }
  // The owner is answered once, with this side off the bus whenever the AP has it.
  if (Wanted() == device_enabled_) {
    (void)hand_over_.Settled(ops_->open(), last_gesture_ == kTypeLongPress);  // nothing when none waits
  }
  if (waiting_gesture_) {
    waiting_gesture_ = false;
    // A device that went or lost the bus meanwhile leaves the event to the controller.
    if (bus_owned_ && device_enabled_) {
      OnGesture(waiting_gesture_ns_);
    }
  }
}

OrvErr Device::Continue(OrvErr err, Timer* timer, OrvTimer::Fn fn, const char* what) {
  if (err == kOrvErrNotReady) {
    err = Arm(timer, fn);
    if (err == kOrvErrNone) {
      timer->issued_ns = OrvGetCurrentTimeNs();
      return kOrvErrNotReady;
    }
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to %s, err = %d", what, static_cast<int>(err));
  }
  busy_ = Busy::kIdle;
  Settle();
  return err;
}

OrvErr Device::OnEnableDevice(bool restart) {
  if (restart) {
    enable_state_ = EnableDeviceState::kStart;
  }
  return Continue(EnableDevice(), &enable_timer_, &EnableTimerHandler, "enable device");
}

void Device::EnableTimerHandler(void* device) {
  auto* d = static_cast<Device*>(device);
  d->enable_timer_.issued_ns = 0;
  (void)d->OnEnableDevice(false);  // the operation logs its own end
}

OrvErr Device::OnDisableDevice(bool restart) {
  if (restart) {
    disable_state_ = DisableDeviceState::kStart;
  }
  OrvErr err = Continue(DisableDevice(), &disable_timer_, &DisableTimerHandler,
                        "disable device");
  // The AP has the bus: the controller is left as it is and the bus closed.
  if (err != kOrvErrNone && err != kOrvErrNotReady && !bus_owned_) {
    ForceDisable();
    Settle();
  }
  return err;
}

void Device::DisableTimerHandler(void* device) {
  auto* d = static_cast<Device*>(device);
  d->disable_timer_.issued_ns = 0;
  (void)d->OnDisableDevice(false);  // the operation logs its own end
}

OrvErr Device::OnUpdateGestureMode(bool restart) {
  if (restart) {
    enter_gesture_state_ = EnterGestureModeState::kStart;
  }
  return Continue(UpdateGestureMode(), &update_timer_, &UpdateTimerHandler,
                  "update gesture mode");
}

void Device::UpdateTimerHandler(void* device) {
  auto* d = static_cast<Device*>(device);
  d->update_timer_.issued_ns = 0;
  (void)d->OnUpdateGestureMode(false);  // the operation logs its own end
}

void Device::ForceDisable() {
  ops_->Deinit();
  device_enabled_ = false;
  ORV_CHIP_LOGI("Device is disabled.");
}

void Device::SetGestureType() {
  const bool tap = Sampling(generic_);
  const bool long_press = Sampling(lptw_);
  params_.gesture_type = tap && long_press ? kTypeBoth : tap ? kTypeTap : long_press ? kTypeLongPress : kTypeNone;
}

OrvErr Device::UpdateGestureMode() {
  SetGestureType();
  return ops_->EnterGestureMode(enter_gesture_state_, params_);
}

OrvErr Device::EnableDevice() {
  OrvErr err = kOrvErrNone;
  if (enable_state_ == EnableDeviceState::kStart) {
    err = ops_->Init(&bus());
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to init hardware operation with error %d.", static_cast<int>(err));
      return err;
    }
    enable_state_ = EnableDeviceState::kEnterGestureMode;
    enter_gesture_state_ = EnterGestureModeState::kStart;
  }
  if (enable_state_ == EnableDeviceState::kEnterGestureMode) {
    err = UpdateGestureMode();
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err == kOrvErrNone) {
      enable_state_ = EnableDeviceState::kDone;
    } else {
      ORV_CHIP_LOGE("Failed to enter gesture mode.");
      enable_state_ = EnableDeviceState::kSleepAfterFailure;
      deep_sleep_state_ = EnterDeepSleepModeState::kStart;
    }
  }
  if (enable_state_ == EnableDeviceState::kSleepAfterFailure) {
    // The enable failed: the controller sleeps and the bus closes.
    err = ops_->EnterDeepSleepMode(deep_sleep_state_);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed disable device when enabling device is failed.");
    }
    enable_state_ = EnableDeviceState::kDone;
    ops_->Deinit();
    return kOrvErrClient;
  }
  last_gesture_ = kTypeNone;
  device_enabled_ = true;
  ORV_CHIP_LOGI("Device is enabled.");
  return kOrvErrNone;
}

OrvErr Device::DisableDevice() {
  if (disable_state_ == DisableDeviceState::kStart) {
    deep_sleep_state_ = EnterDeepSleepModeState::kStart;
    // After a long press the controller is left as it is.
    disable_state_ =
        last_gesture_ == kTypeLongPress ? DisableDeviceState::kDone : DisableDeviceState::kEnterDeepSleep;
  }
  if (disable_state_ == DisableDeviceState::kEnterDeepSleep) {
    OrvErr err = ops_->EnterDeepSleepMode(deep_sleep_state_);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to enter deep sleep mode.");
      return err;
    }
  }
  disable_state_ = DisableDeviceState::kDone;
  ops_->Deinit();
  device_enabled_ = false;
  ORV_CHIP_LOGI("Device is disabled.");
  return kOrvErrNone;
}

void Device::DumpDeviceState() {
  const uint64_t now = OrvGetCurrentTimeNs();
  ORV_CHIP_LOGD("Bus: %d, Host: %d; Enabled: %d.", bus_owned_, host_enabled_, device_enabled_);
  ORV_CHIP_LOGD("enable_device_state_: %d", Number(enable_state_));
  ORV_CHIP_LOGD("disable_device_state_: %d", Number(disable_state_));
  ORV_CHIP_LOGD("enter_gesture_mode_state_: %d", Number(enter_gesture_state_));
  ORV_CHIP_LOGD("enter_deep_sleep_mode_state_: %d", Number(deep_sleep_state_));
  if (enable_timer_.issued_ns != 0) {
    ORV_CHIP_LOGD("enable_device_timer_: now: %lld, issued: %lld", Signed(now), Signed(enable_timer_.issued_ns));
  }
  if (disable_timer_.issued_ns != 0) {
    ORV_CHIP_LOGD("disable_device_timer_: now: %lld, issued: %lld", Signed(now), Signed(disable_timer_.issued_ns));
  }
  if (update_timer_.issued_ns != 0) {
    ORV_CHIP_LOGD("update_gesture_mode_timer_: now: %lld, issued: %lld", Signed(now),
             Signed(update_timer_.issued_ns));
  }
}

// ---- Gestures ----

void Device::OnGesture(uint64_t time_ns) {
  if (busy_ != Busy::kIdle) {
    // Read once the update ended: a controller that holds its line until it is read sends no
    // other edge.
    ORV_CHIP_LOGI("Attempting to handle interrupt when device is disabling.");
    waiting_gesture_ = true;
    waiting_gesture_ns_ = time_ns;
    return;
  }
  waiting_gesture_ = false;
  busy_ = Busy::kHandlingEvent;
  Sample sample;
  if (!bus_owned_) {
    ORV_CHIP_LOGI("Attempting to handle interrupt without bus ownership.");
  } else if (!device_enabled_) {
    ORV_CHIP_LOGI("Attempting to handle interrupt when disabled.");
  } else if (last_gesture_ != kTypeNone) {
    ORV_CHIP_LOGI("Skip interrupt after gesture event has been triggered.");
  } else if (ops_->GetGestureEvent(sample) == kOrvErrNone) {
    sample.timestamp_ns = time_ns != 0 ? time_ns : OrvGetCurrentTimeNs();
    last_gesture_ = static_cast<uint32_t>(sample.data[2]);
    if (last_gesture_ == kTypeTap) {
      ORV_CHIP_LOGD("OnProcessEvent: receive a single tap event");
      if (Sampling(generic_)) {
        generic_.get()->OnNewSample(sample);
      } else {
        ORV_CHIP_LOGE("Drop event because sensor stop sampling!");
      }
    } else if (last_gesture_ == kTypeLongPress) {
      ORV_CHIP_LOGD("OnProcessEvent: receive a long press event");
      touch::ScaleLongPress(&sample, config_.panel_height_pixel, config_.panel_height_mm);
      if (Sampling(lptw_)) {
        lptw_.get()->OnNewSample(sample);
      } else {
        ORV_CHIP_LOGE("Drop LPTW event because sensor LPTW stop sampling!");
      }
    } else {
      ORV_CHIP_LOGI("OnProcessEvent: drop a gesture of no known type.");
    }
  }
  busy_ = Busy::kIdle;
}

}  // namespace orv::gt9895
