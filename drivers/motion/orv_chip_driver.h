// What every chip driver is built from: a static driver manager that the host registers with the
// device-manager list, a controller naming the driver's registry node ("/dev/<chip>") that creates
// one device per child node, and the sensors a device publishes. A driver writes its device and
// sensor classes and one OrvChipDriverInfo; the manager and controller come from here:
//
//   inline constexpr OrvChipDriverInfo kFooDriver{"/dev/foo", ...};
//   class FooDeviceController : public OrvChipDeviceController<FooDevice, kFooDriver> {};
//   class FooDeviceMgr : public OrvChipDeviceMgr<FooDeviceController, kFooDriver> {};
//
// A device's DeinitDerived may run more than once (the controller's teardown and the release
// hook both run it), so the members it releases clear themselves: OrvDeviceSensor below.
#pragma once

#include <utility>

#include "bus/orv_device_mgr.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

// A driver's constants: its registry node and its log lines.
struct OrvChipDriverInfo {
  const char* registry_path;
  const char* mgr_init_line;
  const char* mgr_deinit_line;
  const char* device_alloc_failure;
  // Where the devices live; the low-power heap unless the driver says otherwise.
  OrvHeapEnum device_heap = kOrvHeapLowPower;
};

// The driver's controller: the registry path and a new `Device` per child node.
// Called by the device manager (default worker).
template <class Device, const OrvChipDriverInfo& kInfo>
class OrvChipDeviceController : public OrvDeviceController {
 public:
  const char* GetDeviceRegistryPath() const override { return kInfo.registry_path; }
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    refcount::reffed_ptr<Device> device = OrvMakeReffed<Device>(kInfo.device_heap);
    if (!device) {
      ORV_LOGE("%s", kInfo.device_alloc_failure);
      return kOrvErrNoMem;
    }
    *out = std::move(device);
    return kOrvErrNone;
  }
};

// The driver's entry points for OrvDeviceList::RegisterDeviceMgr. Init and Deinit where the
// device-manager list runs them; Deinit is harmless when Init never ran or failed, and when run
// twice.
template <class Controller, const OrvChipDriverInfo& kInfo>
class OrvChipDeviceMgr {
 public:
  static OrvErr Init() {
    ORV_LOGD("%s", kInfo.mgr_init_line);
    OrvErr err = OrvDeviceMgr::CreateAndAddController<Controller>(&controller_);
    if (err != kOrvErrNone) {
      Deinit();
    }
    return err;
  }
  static void Deinit() {
    ORV_LOGD("%s", kInfo.mgr_deinit_line);
    refcount::reffed_ptr<Controller> controller = std::move(controller_);
    if (controller && OrvDeviceMgr::inst_ != nullptr) {
      OrvDeviceMgr::inst_->RemoveController(controller.get());
    }
  }

  // Set from a successful Init until Deinit.
  static inline refcount::reffed_ptr<Controller> controller_;
};

// A sensor owned by a device: Publish initialises it and lists it with the sensor manager;
// Withdraw takes it out of the sensor manager and drops it, once, however often it is called.
// Used by the device's InitDerived and DeinitDerived, which never run at the same time.
template <class S>
class OrvDeviceSensor {
 public:
  // `sensor` set up by the driver (SetWorkerGroup and the like); Init(node) and AddSensor. On an
  // error the sensor is kept, so that Withdraw takes back what was done.
  OrvErr Publish(refcount::reffed_ptr<S> sensor, OrvRegistryNode* node) {
    sensor_ = std::move(sensor);
    OrvErr err = sensor_->OrvSensor::Init(node);
    if (err != kOrvErrNone) {
      return err;
    }
    OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
    return mgr != nullptr ? mgr->AddSensor(sensor_.get()) : kOrvErrNotAvailable;
  }
  void Withdraw() {
    refcount::reffed_ptr<S> sensor = std::move(sensor_);
    if (sensor) {
      sensor->Deinit();
    }
  }

  S* get() const { return sensor_.get(); }
  explicit operator bool() const { return static_cast<bool>(sensor_); }

 private:
  refcount::reffed_ptr<S> sensor_;
};

}  // namespace orv
