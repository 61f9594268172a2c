// The GT9895 touch driver: wake gestures from a GT9895 controller on an SPI bus, the bus shared
// with the application processor (AP), for each child of "/dev/gt9895". The same function as the
// generic touch gesture device, with a state machine of its own: one state update at a time
// (enable, disable or gesture-mode update), each polled on its own 1 ms timer until it ends; a new
// update waits for it through the host-update or bus-event loop (100 calls, 1 ms apart), and an
// update that has run for 1 s or more is taken over by the next one after a state dump (its timer
// cancelled). An update that ends while the wanted state changed runs again, whether or not a
// loop still waits; a new owner is acknowledged once the device is settled as it wants, with the
// bus closed when the AP has it. Only the first gesture after each enable is read. The controller
// speaks the GTX register protocol (drivers/touch/gtx_protocol.h); its commands and waits are the
// shared GTX steps (drivers/touch/gtx_steps.h) under the GT9895's policy.
//
// Registry node: "bus_name" and the SPI keys, "intr_id", "intr_type" (0..3), "panel_height_pixel",
// "panel_height_mm", "gesture_type" (2 single tap, 3 long press, 4 both) and every single-tap and
// long-press parameter whatever the gesture type. Its sensors have priority 0. Lines go under
// "ORV" with the prefix "GT9895: ".
#pragma once

#include <cstdint>
#include <memory>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/gtx_protocol.h"
#include "drivers/touch/gtx_steps.h"
#include "drivers/touch/gesture_device.h"
#include "drivers/touch/touch_spi_link.h"
#include "sensor/orv_sensor_types.h"

namespace orv::gt9895 {

using Sample = touch::Sample;

// The gesture type sent to the controller.
enum GestureType : uint32_t { kTypeNone = 0, kTypeTap = 2, kTypeLongPress = 3, kTypeBoth = 4 };

struct GestureParams {
  uint32_t gesture_type = kTypeNone;
  // The fields after the mask; the mask itself is not used.
  touch::GestureParams fields;
};

using ScanMode = gtx::ScanMode;

// The states of the resumable operations, in the order they pass them (the state dump shows their
// numbers).
using EnterGestureModeState = gtx::EnterGestureModeState;
using EnterDeepSleepModeState = gtx::EnterDeepSleepModeState;
enum class EnableDeviceState : uint32_t { kStart, kEnterGestureMode, kSleepAfterFailure, kDone };
enum class DisableDeviceState : uint32_t { kStart, kEnterDeepSleep, kDone };

// Each operation's state belongs to its caller, who sets it to kStart to start the operation
// afresh. The operations keep the states of the command, the parameter blocks and the gesture-mode
// exit. 0 done, 12 call again, anything else failed. On the driver's context.
class BaseHardwareOperations {
 public:
  virtual ~BaseHardwareOperations() = default;
  virtual OrvErr Init(OrvChipBus* bus) = 0;
  virtual void Deinit() = 0;
  virtual OrvErr EnterGestureMode(EnterGestureModeState& state, const GestureParams& params) = 0;
  virtual OrvErr EnterDeepSleepMode(EnterDeepSleepModeState& state) = 0;
  virtual OrvErr GetScanMode(ScanMode& mode) = 0;
  // Fills `sample` from the event: zeroed first, so a gesture of an unknown code reads as none.
  virtual OrvErr GetGestureEvent(Sample& sample) = 0;
  // The bus is open.
  virtual bool open() const = 0;
};

inline constexpr OrvChipDriverInfo kGt9895Driver = touch::SpiDriverInfo("/dev/gt9895", "GT9895", "GT9895: ");

// Lines under "ORV" after "GT9895: "; a failure leaves an operation where it failed; both
// parameter blocks whatever the gestures.
inline constexpr gtx::StepPolicy kSteps{
    .log = {kOrvLogTag, kGt9895Driver.log_prefix},
    .params_start_failure = "Failed to start to send gesture STTW params",
    .params_write_failure = "Failed to write gesture STTW params",
    .end_on_failure = false,
    .both_blocks = true,
    .no_command_address = "Cannot get commmand address",
    .lines_show_tries = false,
    .runs_out_on_last_poll = true,
    .failed_state_ends = false,
};

class HardwareOperations : public BaseHardwareOperations, public gtx::StepOperations {
 public:
  HardwareOperations() : gtx::StepOperations(&link_, kSteps) {}

  OrvErr Init(OrvChipBus* bus) override;
  void Deinit() override { link_.Close(); }
  OrvErr EnterGestureMode(EnterGestureModeState& state, const GestureParams& params) override;
  OrvErr EnterDeepSleepMode(EnterDeepSleepModeState& state) override;
  OrvErr GetScanMode(ScanMode& mode) override;
  OrvErr GetGestureEvent(Sample& sample) override;

  bool open() const override { return link_.open(); }

 private:
  touch::SpiLink link_;
};

class Device;

class Sensor : public touch::GestureSensor<Device> {
 protected:
  using touch::GestureSensor<Device>::GestureSensor;
};

class GestureGeneric : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : Sensor("GT9895 Touch Gesture Sensor", "Goodix", kType, touch::kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("GT9895 Touch Long Press", "Goodix", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else on the driver's context.
class Device : public touch::GestureDevice {
 public:
  enum class Busy : uint32_t { kIdle = 0, kUpdating = 1, kHandlingEvent = 2 };
  static constexpr int32_t kBudget = 100;
  static constexpr uint64_t kRetryDelayNs = 1'000'000;
  static constexpr uint64_t kTakeOverNs = 1'000'000'000;

  Device();

  OrvErr OnHostEnable(touch::GestureType bit);
  OrvErr OnHostDisable(touch::GestureType bit);

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  OrvErr PublishSensors() override;
  void OnOwner(OrvTbnEvent* event) override;
  void OnParamChanged() override;
  void OnGesture(uint64_t time_ns) override;
  void StopTimers() override;
  touch::GestureParams* params() override { return &params_.fields; }

 private:
  // A timer of the device, with the time it was armed where the state dump shows one.
  struct Timer {
    refcount::reffed_ptr<OrvTimer> timer;
    uint64_t issued_ns = 0;
  };

  OrvErr Arm(Timer* timer, OrvTimer::Fn fn);
  // The host-update and bus-event loops: a step's result, then the next call 1 ms later while
  // the state machine is busy and calls are left.
  void OnHostUpdate();
  static void HostUpdateTimerHandler(void* device);
  void OnHostUpdateStep(OrvErr err);
  static void BusEventTimerHandler(void* device);
  void OnBusEventStep(OrvErr err);

  OrvErr UpdateDeviceState();
  // The running operation is given up: its timers cancelled, and the bus an enable opened closed.
  void TakeOver();
  // Once no operation runs: an operation that ended while the wanted state changed runs again;
  // otherwise a pending owner is acknowledged, once, when the device is as the owner wants it and
  // its bus closed while the AP has it, and a gesture that came meanwhile is read.
  void Settle();
  bool Wanted() const { return host_enabled_ && bus_owned_; }
  OrvErr OnEnableDevice(bool restart);
  OrvErr OnDisableDevice(bool restart);
  OrvErr OnUpdateGestureMode(bool restart);
  static void EnableTimerHandler(void* device);
  static void DisableTimerHandler(void* device);
  static void UpdateTimerHandler(void* device);
  // 12 arms the operation's timer; another result ends it, a failure logged with `what` the
  // operation failed to do. Its result.
  OrvErr Continue(OrvErr err, Timer* timer, OrvTimer::Fn fn, const char* what);
  void ForceDisable();
  OrvErr EnableDevice();
  OrvErr DisableDevice();
  OrvErr UpdateGestureMode();
  // The gesture type of the sensors' enabled flags, into the parameters.
  void SetGestureType();
  void DumpDeviceState();


  Busy busy_ = Busy::kIdle;
  int32_t bus_budget_ = 0;
  int32_t host_budget_ = 0;
  Timer bus_timer_;
  Timer host_timer_;
  Timer enable_timer_;
  Timer disable_timer_;
  Timer update_timer_;
  bool host_enabled_ = false;
  bool device_enabled_ = false;
  bool update_pending_ = false;
  std::unique_ptr<BaseHardwareOperations> ops_;
  OrvDeviceSensor<Sensor> generic_;
  OrvDeviceSensor<Sensor> lptw_;
  GestureParams params_;
  uint32_t last_gesture_ = kTypeNone;
  bool bus_owned_ = false;
  // The last operation begun aimed at an enabled device.
  bool target_enabled_ = false;
  // An interrupt came while an update ran, at this time: read once it settled.
  bool waiting_gesture_ = false;
  uint64_t waiting_gesture_ns_ = 0;
  EnableDeviceState enable_state_ = EnableDeviceState::kStart;
  DisableDeviceState disable_state_ = DisableDeviceState::kStart;
  EnterGestureModeState enter_gesture_state_ = EnterGestureModeState::kStart;
  EnterDeepSleepModeState deep_sleep_state_ = EnterDeepSleepModeState::kStart;
  touch::GestureType host_mask_ = touch::kGestureNone;
  uint64_t update_start_ns_ = 0;
};

class DeviceController : public OrvChipDeviceController<Device, kGt9895Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kGt9895Driver> {};

}  // namespace orv::gt9895
