/*
 * Runs a touch controller as a state machine. Host requests, bus-owner events and parameter
 * changes update flags and call OnDeviceStateChange, and UpdateDeviceState then picks one
 * operation from those flags. Each operation keeps its place in a step field, so a call that
 * returns kOrvErrNotReady is repeated from the retry timer until it ends or the budget runs out.
 * pending_ names the operation in progress and keeps others out; a trigger meanwhile leaves rerun_
 * set for another pass. Gesture interrupts use the same pending_ slot, or wait for it, and end as
 * a sample on the tap or long-press sensor.
 */
#include "drivers/touch/generic/touch_device.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "registry/orv_registry_event.h"

namespace orv::touch {

namespace {

#define KVW_LOG(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kLogTag, __VA_ARGS__)

constexpr Log kLog{kLogTag, ""};
constexpr LinkLines kLinkLines{.bare_path_line = true};

}  // namespace

// ---- Probe and teardown ----

Device::Device() : GestureDevice(kLog, kLinkLines) {}

OrvErr Device::ReadConfig(const OrvDriverProps& props) {
  KVW_LOG(VERBOSE, "Initializing device.");
  // The state machine uses ops_ without a null check, so a device without operations is turned
  // down here.
  if (!ops_) {
    return kOrvErrNotAvailable;
  }
  const OrvRegistryNode* node = node_.get();
  OrvErr err = config_.Read(node, kLog, false, &params_);
  if (err != kOrvErrNone) {
    return err;
  }
  const GestureType gesture_type = config_.gesture_type;
  // Both 0 unless they read.
  if ((gesture_type & kGestureLongPress) != 0) {
    send_lptw_to_kernel_ = 0;
    const NodeSetting lptw[] = {{"send_lptw_to_kernel", &send_lptw_to_kernel_}};
    (void)ReadSettings(node, kLog, kKeptSettings, lptw);  // kept: nothing fails
  }
  priority_ = 0;
  const NodeSetting priority[] = {{"priority", &priority_}};
  (void)ReadSettings(node, kLog, kKeptSettings, priority);  // kept: nothing fails
  // Only 1, 2 and 3 pass: 0 would publish no sensor, and 5 (tap with an unknown bit) is refused,
  // not cut down to tap.
  if (gesture_type != kGestureTap && gesture_type != kGestureLongPress &&
      gesture_type != (kGestureTap | kGestureLongPress)) {
    KVW_LOG(ERROR, "Unknown gesture type %u.", static_cast<unsigned>(gesture_type));
    return kOrvErrUnsupported;
  }
  // PublishSensors reads the configured gestures from here. UpdateGestureMode later overwrites the
  // field with the gestures being sampled, so it holds the configuration only until the first
  // update.
  params_.gesture_mask = gesture_type;
  return kOrvErrNone;
}

// Adds one sensor per gesture bit, tap first. An error on the second returns with the first still
// held in tap_.
OrvErr Device::PublishSensors() {
  // Both sensors take the device's own node (it has no children).
  if ((params_.gesture_mask & kGestureTap) != 0) {
    OrvErr err = AddSensor<GestureTap>(&tap_, nullptr, node_.get(), priority_);
    if (err != kOrvErrNone) {
      if (tap_) {
        KVW_LOG(ERROR, "Failed to initialize generic touch sensor, err = %d.", static_cast<int>(err));
      } else {
        KVW_LOG(ERROR, "Failed to create generic touch sensor instance.");
      }
      return err;
    }
    KVW_LOG(DEBUG, "Init: %s.", tap_.get()->name());
  }
  if ((params_.gesture_mask & kGestureLongPress) != 0) {
    OrvErr err = AddSensor<GestureLPTW>(&lptw_, nullptr, node_.get(), priority_);
    if (err != kOrvErrNone) {
      if (lptw_) {
        KVW_LOG(ERROR, "Failed to initialize LPTW touch sensor , err = %d.", static_cast<int>(err));
      } else {
        KVW_LOG(ERROR, "Failed to create LPTW touch sensor instance.");
      }
      return err;
    }
    KVW_LOG(DEBUG, "Init: %s.", lptw_.get()->name());
  }
  return kOrvErrNone;
}

// Clearing the reference after the cancel makes a second call do nothing.
void Device::StopTimers() {
  if (retry_timer_) {
    retry_timer_->Cancel();
    retry_timer_ = nullptr;
  }
}

// Closes the operations whatever device_enabled_ says, so an enable stopped part-way is covered
// too.
void Device::Unpublish() {
  KVW_LOG(VERBOSE, "Deinitializing device.");
  if (ops_) {
    ops_->Deinit();
  }
}

// ---- Triggers ----

OrvErr Device::OnHostEnable(GestureType type) {
  KVW_LOG(DEBUG, "Host enables sensor, type: %hhu.", type);
  // Every bit of `type` is already set, so nothing has to run. With a mask of 1, enabling 1 stops
  // here, while enabling 2 gives 3 and goes on.
  if ((host_mask_ | type) == host_mask_) {
    return kOrvErrNone;
  }
  host_mask_ = static_cast<GestureType>(host_mask_ | type);
  host_enabled_ = true;
  // Becomes a gesture-mode update if the device is already enabled; otherwise the full enable
  // covers it and clears the flag.
  update_pending_ = true;
  OnDeviceStateChange();
  return kOrvErrNone;
}

OrvErr Device::OnHostDisable(GestureType type) {
  KVW_LOG(DEBUG, "Host disables sensor, type: %hhu.", type);
  // A request for a gesture that is not enabled is ignored: with mask 1 and type 2, 2 & ~1 is 2.
  if ((type & ~host_mask_) != 0) {
    return kOrvErrNone;
  }
  host_mask_ = static_cast<GestureType>(host_mask_ & ~type);
  // Clearing 1 from a mask of 3 leaves 2, so the device stays wanted; clearing the last bit leads
  // to a disable.
  host_enabled_ = host_mask_ != 0;
  // After a gesture, disabling one of two gestures leaves the controller as it is.
  update_pending_ = last_gesture_ == kGestureNone;
  OnDeviceStateChange();
  return kOrvErrNone;
}

// An owner other than these two leaves bus_owned_ as it was, but the state machine still runs.
// Losing the bus makes the device unwanted even with gestures enabled.
void Device::OnOwner(OrvTbnEvent* event) {
  if (event->owner() == OrvTbnEvent::kAp) {
    bus_owned_ = false;
  } else if (event->owner() == OrvTbnEvent::kXal) {
    bus_owned_ = true;
  }
  OnDeviceStateChange();
}

void Device::OnParamChanged() {
  update_pending_ = true;
  OnDeviceStateChange();
}

// ---- The state machine ----

void Device::OnDeviceStateChange() {
  if (stopped()) {
    return;
  }
  // Set before the run because UpdateDeviceState clears it only when it was idle and has just read
  // the flags. If an operation was running it stays set, and OnDeviceStateChangeDone makes another
  // pass.
  rerun_ = true;
  budget_ = Budget();
  OrvErr err = UpdateDeviceState();
  if (err == kOrvErrNotReady) {
    // If the timer cannot be armed, its error ends this trigger, but pending_ and the step stay,
    // so a later trigger resumes there.
    err = ArmRetryTimer();
    if (err == kOrvErrNone) {
      return;
    }
  }
  OnDeviceStateChangeDone(err);
}

OrvErr Device::ArmRetryTimer() {
  return OrvTimer::AddTimer(OrvChrono::FromNs(kRetryDelayNs), OrvTimer::kOneShot, context()->worker(),
                            &RetryTimerHandler, this, &retry_timer_, GetOrvHeap(this));
}

void Device::RetryTimerHandler(void* device) { static_cast<Device*>(device)->OnRetryTimer(); }

void Device::OnRetryTimer() {
  // A budget of 100 allows 100 timer calls: the hundredth takes it to 0 and arms no more. The
  // trigger's own first call is not counted.
  budget_--;
  OrvErr err = UpdateDeviceState();
  if (err == kOrvErrNotReady && budget_ >= 1) {
    err = ArmRetryTimer();
    if (err == kOrvErrNone) {
      return;
    }
  }
  // With the budget spent, err is still kOrvErrNotReady and is handled as a failure; pending_
  // keeps the operation for the next trigger.
  OnDeviceStateChangeDone(err);
}

// Ends a run in one of three ways: an error waits for the next trigger, a left-over trigger starts
// another pass, and only a run with neither reaches the hand-over.
void Device::OnDeviceStateChangeDone(OrvErr err) {
  budget_ = 0;
  if (err != kOrvErrNone) {
    // The acknowledgement stays pending for the next trigger.
    KVW_LOG(ERROR, "Failed to update state for host, err = %d", static_cast<int>(err));
    ReadWaitingGesture();
    return;
  }
  if (rerun_) {
    // A trigger came while an operation ran: the state machine picks the new state up.
    budget_ = Budget();
    // A trigger raised from within OnGesture also comes here: kGestureEvent was pending, so no
    // operation was chosen, and the timer looks at the flags again later.
    err = ArmRetryTimer();
    if (err != kOrvErrNone) {
      // The nested call takes the error branch, which does not try the timer again.
      OnDeviceStateChangeDone(err);
    }
    return;
  }
  (void)hand_over_.Settled(ops_->open(), last_gesture_ == kGestureLongPress);  // nothing when none waits
  ReadWaitingGesture();
}

void Device::ReadWaitingGesture() {
  // The gesture goes on waiting if the run ended with its operation unfinished, as when the budget
  // ran out.
  if (!waiting_gesture_ || pending_ != Operation::kIdle) {
    return;
  }
  waiting_gesture_ = false;
  // A device that went or lost the bus meanwhile leaves the event to the controller.
  if (bus_owned_ && device_enabled_) {
    OnGesture(waiting_gesture_ns_);
  }
}

OrvErr Device::UpdateDeviceState() {
  // Flags are looked at only when idle. Otherwise the operation under way gets its next step, even
  // if it is no longer wanted, and the rerun corrects the result.
  if (pending_ == Operation::kIdle) {
    KVW_LOG(DEBUG, "Bus: %d, Host: %d; Enabled: %d.", bus_owned_, host_enabled_, device_enabled_);
    const bool wanted = host_enabled_ && bus_owned_;
    if (wanted && !device_enabled_) {
      enable_step_ = EnableStep::kStart;
      pending_ = Operation::kEnable;
      // EnableDevice enters the gesture mode itself, so an update asked for earlier needs no
      // operation of its own.
      update_pending_ = false;
    } else if (wanted && update_pending_) {
      gesture_step_ = GestureStep::kStart;
      pending_ = Operation::kUpdateGestureMode;
      update_pending_ = false;
    } else if (!wanted && device_enabled_) {
      disable_step_ = DisableStep::kStart;
      pending_ = Operation::kDisable;
    }
    rerun_ = false;
  }
  OrvErr err = kOrvErrNone;
  switch (pending_) {
    case Operation::kEnable:
      err = EnableDevice();
      if (err == kOrvErrNotReady) {
        return err;
      }
      if (err != kOrvErrNone) {
        KVW_LOG(ERROR, "Failed to enable device, err = %d", static_cast<int>(err));
      }
      // Idle after a failure too. device_enabled_ is then still false, so a later trigger starts
      // the enable from its first step.
      pending_ = Operation::kIdle;
      return err;
    case Operation::kDisable:
      err = DisableDevice(false);
      if (err == kOrvErrNotReady) {
        return err;
      }
      if (err != kOrvErrNone) {
        KVW_LOG(ERROR, "Failed to disable device, err = %d", static_cast<int>(err));
        // The AP has the bus: the controller is left as it is and the bus closed.
        if (!bus_owned_) {
          // The failed attempt left the step at kDeepSleep, where skip_deep_sleep is not looked
          // at. Only from kStart does the flag lead straight to closing the bus.
          disable_step_ = DisableStep::kStart;
          (void)DisableDevice(true);  // skipping deep sleep it cannot fail
        }
      }
      pending_ = Operation::kIdle;
      // Returned even after a failed deep sleep, so that a change of owner can still settle. If
      // this side still has the bus, device_enabled_ stays true and a later trigger can try the
      // disable again.
      return kOrvErrNone;
    case Operation::kUpdateGestureMode:
      err = UpdateGestureMode(true);
      if (err == kOrvErrNotReady) {
        return err;
      }
      pending_ = Operation::kIdle;
      return err;
    // Either idle with nothing to do, or kGestureEvent, which OnGesture finishes by itself.
    default:
      return kOrvErrNone;
  }
}

// Serves both as an operation and as a step of EnableDevice. The caller must first set
// gesture_step_ to kStart: a kDone left from the last time would skip the entry and still return
// success.
OrvErr Device::UpdateGestureMode(bool final_log) {
  const bool tap = Sampling(tap_);
  const bool long_press = Sampling(lptw_);
  if (gesture_step_ == GestureStep::kStart) {
    gesture_step_ = GestureStep::kEnter;
    (void)ops_->CancelEnterGestureMode();  // a cancel only resets a step
  }
  if (gesture_step_ == GestureStep::kEnter) {
    // The sensors' enabled flags say what the controller looks for.
    params_.gesture_mask = static_cast<GestureType>((tap ? kGestureTap : 0) | (long_press ? kGestureLongPress : 0));
    OrvErr err = ops_->EnterGestureMode(params_);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      KVW_LOG(ERROR, "Enter gesture mode failed, err %d", static_cast<int>(err));
      KVW_LOG(ERROR, "Failed to update gesture mode, err = %d", static_cast<int>(err));
      return err;
    }
    gesture_step_ = GestureStep::kDone;
  }
  if (final_log) {
    KVW_LOG(VERBOSE, "RegisterInterrupt intr_id_ = %u", static_cast<unsigned>(config_.intr_id));
  }
  return kOrvErrNone;
}

// One call passes through as many steps as are ready. Before a step first calls its operation,
// that operation is cancelled so that it starts from its beginning. A failure after Init jumps to
// kSleepAfterFailure, passing over the steps between.
OrvErr Device::EnableDevice() {
  OrvErr err = kOrvErrNone;
  if (enable_step_ == EnableStep::kStart) {
    err = ops_->Init(&bus());
    if (err != kOrvErrNone) {
      KVW_LOG(ERROR, "Failed to init hardware operation with error %d.", static_cast<int>(err));
      return err;
    }
    enable_step_ = EnableStep::kReset;
    (void)ops_->CancelReset();  // a cancel only resets a step
  }
  if (enable_step_ == EnableStep::kReset) {
    err = ops_->Reset();
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err == kOrvErrNone) {
      enable_step_ = EnableStep::kCoordFilter;
      fw_step_ = FwStep::kCoordFilter;
      (void)ops_->CancelSetCoordFilterEnabled();
    } else {
      KVW_LOG(ERROR, "Failed to reset FW.");
      enable_step_ = EnableStep::kSleepAfterFailure;
      (void)ops_->CancelEnterDeepSleepMode();
    }
  }
  if (enable_step_ == EnableStep::kCoordFilter) {
    if (fw_step_ == FwStep::kStart) {
      fw_step_ = FwStep::kCoordFilter;
      (void)ops_->CancelSetCoordFilterEnabled();
    }
    err = ops_->SetCoordFilterEnabled(true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    fw_step_ = FwStep::kDone;
    if (err == kOrvErrNone) {
      gesture_step_ = GestureStep::kStart;
      enable_step_ = EnableStep::kGestureMode;
    } else {
      KVW_LOG(ERROR, "Failed to enable coordinate filter.");
      KVW_LOG(ERROR, "Failed to update FW settings.");
      enable_step_ = EnableStep::kSleepAfterFailure;
      (void)ops_->CancelEnterDeepSleepMode();
    }
  }
  if (enable_step_ == EnableStep::kGestureMode) {
    err = UpdateGestureMode(false);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err == kOrvErrNone) {
      enable_step_ = EnableStep::kInterrupt;
    } else {
      KVW_LOG(ERROR, "Enter gesture mode failed, err %d", static_cast<int>(err));
      KVW_LOG(ERROR, "Failed to enter gesture mode.");
      enable_step_ = EnableStep::kSleepAfterFailure;
      (void)ops_->CancelEnterDeepSleepMode();
    }
  }
  if (enable_step_ == EnableStep::kInterrupt) {
    KVW_LOG(VERBOSE, "RegisterInterrupt intr_id_ = %u", static_cast<unsigned>(config_.intr_id));
    enable_step_ = EnableStep::kDone;
  }
  if (enable_step_ == EnableStep::kSleepAfterFailure) {
    // The enable failed: the controller sleeps and the bus closes.
    err = ops_->EnterDeepSleepMode();
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      KVW_LOG(ERROR, "Failed disable device when enabling device is failed.");
    }
    // The bus closes whether or not the deep sleep worked, and kOrvErrClient replaces the error of
    // the step that failed.
    ops_->Deinit();
    enable_step_ = EnableStep::kDone;
    return kOrvErrClient;
  }
  // A long press from an earlier enable would otherwise make the next disable skip deep sleep.
  last_gesture_ = kGestureNone;
  device_enabled_ = true;
  KVW_LOG(INFO, "Device is enabled.");
  return kOrvErrNone;
}

OrvErr Device::DisableDevice(bool skip_deep_sleep) {
  if (disable_step_ == DisableStep::kStart) {
    // After a long press the controller is left as it is.
    if (skip_deep_sleep || last_gesture_ == kGestureLongPress) {
      disable_step_ = DisableStep::kDone;
    } else {
      disable_step_ = DisableStep::kDeepSleep;
      (void)ops_->CancelEnterDeepSleepMode();  // a cancel only resets a step
    }
  }
  if (disable_step_ == DisableStep::kDeepSleep) {
    OrvErr err = ops_->EnterDeepSleepMode();
    if (err == kOrvErrNotReady) {
      return err;
    }
    // Returns before Deinit, with the bus open and device_enabled_ still true; UpdateDeviceState
    // decides whether to close it anyway.
    if (err != kOrvErrNone) {
      KVW_LOG(ERROR, "Failed to enter deep sleep mode.");
      return err;
    }
    disable_step_ = DisableStep::kDone;
  }
  ops_->Deinit();
  device_enabled_ = false;
  KVW_LOG(INFO, "Device is disabled.");
  return kOrvErrNone;
}

// ---- Gestures ----

void Device::OnGesture(uint64_t time_ns) {
  if (pending_ != Operation::kIdle) {
    // Read once the operation ended: a controller that holds its line until it is read sends no
    // other edge.
    KVW_LOG(INFO, "Attempting to handle interrupt when device is disabling.");
    // There is one slot: a further interrupt replaces the time, and a single read follows for
    // both.
    waiting_gesture_ = true;
    waiting_gesture_ns_ = time_ns;
    return;
  }
  waiting_gesture_ = false;
  pending_ = Operation::kGestureEvent;
  GestureEvent event;
  if (!bus_owned_) {
    KVW_LOG(INFO, "Attempting to handle interrupt without bus ownership.");
  } else if (!device_enabled_) {
    KVW_LOG(INFO, "Attempting to handle interrupt when disabled.");
  } else {
    KVW_LOG(VERBOSE, "OnProcessEvent");
    // A failed read was logged by the operations.
    if (ops_->GetGestureEvent(event) == kOrvErrNone) {
      // Kept even if the sample is dropped below. A long press makes the next disable skip deep
      // sleep, and a gesture of either type keeps OnHostDisable from asking for an update.
      last_gesture_ = event.type;
      Sample sample;
      // A time of 0 counts as unknown and is replaced by the current time.
      sample.timestamp_ns = time_ns != 0 ? time_ns : OrvGetCurrentTimeNs();
      sample.data[0] = static_cast<float>(event.x);
      sample.data[1] = static_cast<float>(event.y);
      if (event.type == kGestureTap) {
        KVW_LOG(DEBUG, "OnProcessEvent: receive a single tap event");
        sample.data[2] = 2.0f;
        if (Sampling(tap_)) {
          tap_.get()->OnNewSample(sample);
        } else {
          KVW_LOG(ERROR, "Drop event because sensor stop sampling!");
        }
      } else if (event.type == kGestureLongPress) {
        KVW_LOG(DEBUG, "OnProcessEvent: receive a long press event");
        sample.data[2] = 3.0f;
        sample.data[3] = event.size_b;
        sample.data[4] = event.size_a;
        sample.data[5] = static_cast<float>(event.orientation);
        // Must come before delivery, as the sensor and the event for the AP are both served from
        // this one sample.
        ScaleLongPress(&sample, config_.panel_height_pixel, config_.panel_height_mm);
        if (Sampling(lptw_)) {
          lptw_.get()->OnNewSample(sample);
          refcount::reffed_ptr<OrvTbnServer> server = OrvTbnServerMgr::tbn_server();
          if (send_lptw_to_kernel_ != 0 && server) {
            TbnLptwEvent lptw = LptwEventOf(sample);
            server->SendsLptwEventToAp(&lptw);
          }
        } else {
          KVW_LOG(ERROR, "Drop LPTW event because sensor LPTW stop sampling!");
        }
      } else {
        KVW_LOG(INFO, "OnProcessEvent: drop a gesture of no known type.");
      }
    }
  }
  pending_ = Operation::kIdle;
}

}  // namespace orv::touch
