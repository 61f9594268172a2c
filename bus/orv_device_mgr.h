// The device manager, device controllers and devices. A driver's controller names the registry
// node under which its chips are configured ("/dev/<chip>") and creates one device per child node.
// The manager keeps the controllers, probes their registry children once the start-up chain
// reaches "Device Mgrs Ready", sets "Physical Devices Ready" once every controller was probed, and
// follows later node additions and removals under "/dev".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

class OrvDeviceController;
class OrvDeviceMgrInst;
class OrvWorker;

// Init and Deinit on the start-up thread; CreateAndAddController from any thread while the
// manager is up.
class OrvDeviceMgr {
 public:
  static OrvErr Init();
  // Drops the registry listener, waits until the default worker ran everything queued, then goes.
  // Controllers are not removed here: their drivers remove them. Not on the default worker.
  static void Deinit();

  // Creates a `T` controller and adds it to the manager; on success it replaces `*out`.
  template <class T>
  static OrvErr CreateAndAddController(refcount::reffed_ptr<T>* out);

  // Guards the controller list, every device list, the linked flags and the devices' controllers.
  // Static lifetime, so controllers and devices released after the manager went still lock it.
  static constinit OrvMutex mutex_;

  // Set by Init for the time the manager is up.
  static OrvDeviceMgrInst* inst_;
};

// A chip found under a controller's node. The release hook unlinks it and runs DeinitDerived,
// which therefore may run more than once and must release each member only once.
// Init on the default worker, where the probes run; Remove and the release hook from any
// thread.
class OrvDevice : public OrvRefCounted, private OrvListLinks<OrvDevice> {
 public:
  OrvDevice() = default;
  void Deinit() override;
  // The sum of these over all devices is the system's activity rate; 0 unless overridden.
  virtual uint32_t GetActivityRate() const { return 0; }
  // Sets `detected_` once the chip answered its identity check.
  virtual OrvErr InitDerived() = 0;
  virtual void DeinitDerived() = 0;

  // Keeps the device when InitDerived succeeds with the chip detected; otherwise unlinks it,
  // runs DeinitDerived and returns InitDerived's result (kOrvErrNone for a chip that is absent).
  OrvErr Init(OrvDeviceController* controller, OrvRegistryNode* node);
  // Takes the device out of its controller's list.
  void Remove();

  OrvRegistryNode* node() const { return node_.get(); }

 protected:
  bool detected_ = false;
  refcount::reffed_ptr<OrvRegistryNode> node_;

 private:
  friend class OrvDeviceController;
  friend class OrvDeviceMgrInst;
  friend class OrvListLinks<OrvDevice>;
  // Set exactly while the device is in that controller's list.
  OrvDeviceController* controller_ ORV_GUARDED_BY(OrvDeviceMgr::mutex_) = nullptr;
};

// A driver's controller. The release hook takes every device down.
// Probe on the default worker; the device list from any thread.
class OrvDeviceController : public OrvRefCounted, private OrvListLinks<OrvDeviceController> {
 public:
  OrvDeviceController() = default;
  void Deinit() override;
  // The driver's fixed node path, such as "/dev/tmd2725".
  virtual const char* GetDeviceRegistryPath() const = 0;
  virtual OrvErr Init() { return kOrvErrNone; }
  // A new, uninitialised device of the driver's kind; kOrvErrNoMem without memory.
  virtual OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) = 0;

  // Allocates a `T` on heap 1 and runs its Init; on success it replaces `*out`.
  template <class T>
  static OrvErr Create(refcount::reffed_ptr<T>* out);

  // Creates and initialises a device for `node` unless one of this controller's devices already
  // holds it.
  OrvErr Probe(OrvRegistryNode* node);
  // Always kOrvErrNone: lists the device at the head, with a reference.
  OrvErr AddDevice(OrvDevice* device);
  // Unlinks the device when it is listed in this controller and drops the list's reference.
  void RemoveDevice(OrvDevice* device);

 private:
  friend class OrvDevice;
  friend class OrvDeviceMgrInst;
  // True when `device` was listed here and is now unlinked; the caller drops the list's reference.
  bool UnlinkDevice(OrvDevice* device) ORV_REQUIRES(OrvDeviceMgr::mutex_);

  friend class OrvListLinks<OrvDeviceController>;
  OrvDevice* device_head_ ORV_GUARDED_BY(OrvDeviceMgr::mutex_) = nullptr;
  bool init_probed_ ORV_GUARDED_BY(OrvDeviceMgr::mutex_) = false;
};

// Made and dropped by OrvDeviceMgr on the start-up thread; probes and registry events on the
// default worker; the controller list from any thread.
class OrvDeviceMgrInst : public OrvBase {
 public:
  OrvDeviceMgrInst() = default;
  virtual ~OrvDeviceMgrInst() = default;

  // Takes a reference on the default worker.
  OrvErr Init();
  void Deinit() ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  // Returns once the default worker ran everything queued so far: the probes and registry
  // events in flight have ended. Not on the default worker.
  void WaitForProbes();

  // Always kOrvErrNone: lists the controller at the head, with a reference.
  OrvErr AddController(OrvDeviceController* controller) ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  // Unlinks a listed controller and drops the list's reference; nothing for one not listed.
  void RemoveController(OrvDeviceController* controller) ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  // Subscribes to "/dev" and posts one probe per controller to the default worker; with no
  // controller left it sets "Physical Devices Ready" at once. Runs once, on the default worker.
  void InitializeAndProbeControllers() ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  // Probes the children of the controller's node; a controller without a node has no devices.
  // Either way the controller counts as probed afterwards; a failure is logged here.
  OrvErr ProbeDevices(OrvDeviceController* controller) ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  bool AllDeviceControllersInitProbed() const ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  uint32_t GetTotalActivityRate() const ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  // Sets "Physical Devices Ready" once every listed controller was probed.
  void UpdateProbeCompletePrecondition() const ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  OrvErr RegistryEventHandler(OrvRegistryEvent* event);

 private:
  class ProbeDevicesWorkData;
  static void ProbeDevicesWorkHandler(ProbeDevicesWorkData* probe);
  static void OnRegistryEvent(void* ctx, OrvRegistryEvent* event);
  OrvErr HandleRegistryNodeAdded(OrvRegistryEvent* event) ORV_EXCLUDES(OrvDeviceMgr::mutex_);
  OrvErr HandleRegistryNodeRemoved(OrvRegistryEvent* event) ORV_EXCLUDES(OrvDeviceMgr::mutex_);

  refcount::reffed_ptr<OrvWorker> default_worker_;
  OrvDeviceController* controller_head_ ORV_GUARDED_BY(OrvDeviceMgr::mutex_) = nullptr;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> reg_listener_ ORV_GUARDED_BY(OrvDeviceMgr::mutex_);
};

template <class T>
OrvErr OrvDeviceController::Create(refcount::reffed_ptr<T>* out) {
  refcount::reffed_ptr<T> controller = OrvMakeReffed<T>(kOrvHeapMain);
  if (!controller) {
    ORV_LOGE("Failed to create a device controller.");
    return kOrvErrNoMem;
  }
  OrvErr err = controller->Init();
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(controller);
  return kOrvErrNone;
}

template <class T>
OrvErr OrvDeviceMgr::CreateAndAddController(refcount::reffed_ptr<T>* out) {
  OrvDeviceMgrInst* inst = inst_;
  if (inst == nullptr) {
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<T> controller;
  OrvErr err = OrvDeviceController::Create<T>(&controller);
  if (err != kOrvErrNone) {
    return err;
  }
  // Always succeeds.
  (void)inst->AddController(controller.get());
  *out = std::move(controller);
  return kOrvErrNone;
}

}  // namespace orv
