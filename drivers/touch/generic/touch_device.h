// The generic touch gesture device: turns an SPI touch controller, whose bus the application
// processor (AP) shares, into single-tap (type 34) and long-press (type 55) one-shot samples while
// the display is off. It drives the controller only while the touch-bus negotiation says this side
// owns the bus and a client has enabled a gesture: then it brings the controller up, loads the
// gesture parameters from the registry and switches it into its gesture scan; when the bus goes
// back to the AP or the last gesture is disabled it puts the controller into deep sleep (not after
// a long press) and closes the bus, and acknowledges each change of owner once it has settled.
//
// The device knows no controller: every access goes through the HardwareOperations its driver's
// controller plugs in (DeviceController below). The operations are step functions, so the device
// runs one operation at a time on a 1 ms retry timer, per trigger at most 100 calls or the
// operations' own bound when that is longer (a slow controller within its polls is never given
// up); a trigger that arrives mid-way reruns the state machine once the operation ended.
//
// Registry node: a child of the driver's node with "bus_name" and the SPI keys, "intr_id",
// "intr_type" (0..3), "panel_height_pixel", "panel_height_mm", "gesture_type" (1 tap, 2 long
// press, 3 both), the parameters of each configured gesture, and optionally "priority" (both
// sensors') and "send_lptw_to_kernel" (forward each long press to the AP). A changed gesture
// parameter reaches the controller at the next gesture-mode update. The device logs under "kvw".
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/generic/touch_hw_ops.h"
#include "drivers/touch/gesture_device.h"
#include "sensor/orv_sensor_types.h"

namespace orv::touch {

// The tag of the device's lines.
inline constexpr char kLogTag[] = "kvw";

// The bus and the line of every generic touch device, for its driver's OrvChipDriverInfo.
inline constexpr OrvChipBusInfo kBusInfo = [] {
  OrvChipBusInfo info = kSpiBusInfo;
  info.log_tag = kLogTag;
  return info;
}();

class Device;

class Sensor : public GestureSensor<Device> {
 protected:
  using GestureSensor<Device>::GestureSensor;
};

class GestureTap : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureTap() : Sensor("Touch Single Tap Sensor", "Brenta", kType, kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("Touch Long Press Sensor", "Brenta", kType, kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else (the sensors' requests, bus-ownership
// and registry events, the retry timer, gesture interrupts) on the driver's context, one at a
// time, so the device takes no lock.
class Device : public GestureDevice {
 public:
  // The operation the state machine runs.
  enum class Operation : uint8_t {
    kIdle = 0,
    kEnable = 2,
    kDisable = 3,
    kUpdateGestureMode = 4,
    kGestureEvent = 5,
  };
  // The steps of the resumable operations, in the order each passes them.
  enum class EnableStep : uint8_t {
    kStart,
    kReset,
    kCoordFilter,
    kGestureMode,
    kInterrupt,
    kSleepAfterFailure,
    kDone,
  };
  enum class DisableStep : uint8_t { kStart, kDeepSleep, kDone };
  enum class FwStep : uint8_t { kStart, kCoordFilter, kDone };
  enum class GestureStep : uint8_t { kStart, kEnter, kDone };
  static constexpr int32_t kRetryBudget = 100;
  static constexpr uint64_t kRetryDelayNs = 1'000'000;

  Device();

  // Plugged in by the controller before the probe.
  void SetOperations(std::unique_ptr<HardwareOperations> ops) { ops_ = std::move(ops); }

  // The sensors' start and stop of a gesture; always kOrvErrNone.
  OrvErr OnHostEnable(GestureType type);
  OrvErr OnHostDisable(GestureType type);

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  OrvErr PublishSensors() override;
  void OnOwner(OrvTbnEvent* event) override;
  void OnParamChanged() override;
  void OnGesture(uint64_t time_ns) override;
  void StopTimers() override;
  GestureParams* params() override { return &params_; }

 private:
  // A trigger: the state machine runs, and again every 1 ms while an operation is pending.
  void OnDeviceStateChange();
  static void RetryTimerHandler(void* device);
  void OnRetryTimer();
  OrvErr ArmRetryTimer();
  // The calls a trigger drives the state machine: kRetryBudget, or the operations' own bound
  // when longer, so that no operation within its bounds is given up.
  int32_t Budget() const { return std::max(kRetryBudget, static_cast<int32_t>(ops_->MaxCalls())); }
  void OnDeviceStateChangeDone(OrvErr err);
  // The gesture whose interrupt came while an operation ran, read now that none runs.
  void ReadWaitingGesture();
  // One step: 12 while an operation is still running.
  OrvErr UpdateDeviceState();
  OrvErr EnableDevice();
  OrvErr DisableDevice(bool skip_deep_sleep);
  // The gesture mode for the enabled sensors; with `final_log` as a stand-alone operation.
  OrvErr UpdateGestureMode(bool final_log);


  Operation pending_ = Operation::kIdle;
  bool bus_owned_ = false;
  EnableStep enable_step_ = EnableStep::kStart;
  DisableStep disable_step_ = DisableStep::kStart;
  FwStep fw_step_ = FwStep::kStart;
  GestureStep gesture_step_ = GestureStep::kStart;
  bool host_enabled_ = false;
  bool device_enabled_ = false;
  bool update_pending_ = false;
  bool rerun_ = false;
  // An interrupt came while an operation ran, at this time.
  bool waiting_gesture_ = false;
  uint64_t waiting_gesture_ns_ = 0;
  GestureType last_gesture_ = kGestureNone;
  GestureType host_mask_ = kGestureNone;
  int32_t budget_ = 0;
  refcount::reffed_ptr<OrvTimer> retry_timer_;
  std::unique_ptr<HardwareOperations> ops_;
  OrvDeviceSensor<Sensor> tap_;
  OrvDeviceSensor<Sensor> lptw_;
  // Its first byte, the gesture mask, is rewritten before every gesture-mode update.
  GestureParams params_;
  uint32_t priority_ = 0;
  uint8_t send_lptw_to_kernel_ = 0;
};

// The constants of a generic touch driver of node `registry_path` whose manager and controller
// log under `log_tag` (its devices under "kvw"), on a context of its own named "WVD".
constexpr OrvChipDriverInfo DriverInfo(const char* registry_path, const char* log_tag) {
  OrvChipDriverInfo info = SpiDriverInfo(registry_path, "WVD", "");
  info.bus = kBusInfo;
  info.log_tag = log_tag;
  return info;
}

// A generic touch driver's controller: each device gets a new `Ops`, allocated from the general
// allocator. The allocation failure is the driver's device allocation failure.
template <class Ops, const OrvChipDriverInfo& kInfo>
class DeviceController : public OrvChipDeviceController<Device, kInfo> {
 public:
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    std::unique_ptr<Ops> ops(new (std::nothrow) Ops());
    if (!ops) {
      OrvChipDeviceController<Device, kInfo>::LogDeviceAllocFailure();
      return kOrvErrNoMem;
    }
    refcount::reffed_ptr<OrvDevice> device;
    OrvErr err = OrvChipDeviceController<Device, kInfo>::CreateDevice(&device);
    if (err != kOrvErrNone) {
      return err;
    }
    static_cast<Device*>(device.get())->SetOperations(std::move(ops));
    *out = std::move(device);
    return kOrvErrNone;
  }
};

}  // namespace orv::touch
