#include "bus/orv_device_mgr.h"

#include <cstring>
#include <utility>

#include "core/orv_mgr_inst.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_vector.h"
#include "core/orv_worker.h"

namespace orv {

constinit OrvMutex OrvDeviceMgr::mutex_;
OrvDeviceMgrInst* OrvDeviceMgr::inst_ = nullptr;

namespace {

using ControllerRef = refcount::reffed_ptr<OrvDeviceController>;
using DeviceRef = refcount::reffed_ptr<OrvDevice>;

// Registry events of nodes added and removed anywhere below "/dev".
constexpr unsigned int kDevEventMask =
    OrvRegistryMgr::kSubtreeMask | (1u << OrvRegistryEvent::kNodeAdded) | (1u << OrvRegistryEvent::kNodeRemoved);

// Whether the controller's path is a string prefix of `path` (so "/dev/abc" also matches
// "/dev/abc2").
bool PathUnderController(const OrvDeviceController* controller, const char* path) {
  const char* controller_path = controller->GetDeviceRegistryPath();
  return std::strncmp(controller_path, path, std::strlen(controller_path)) == 0;
}

// Whether a removal at `path` can concern the controller's devices: the node lies below the
// controller's path, or the controller's path lies below the node (removing "/dev" removes all).
bool RemovalConcernsController(const OrvDeviceController* controller, const char* path) {
  const char* controller_path = controller->GetDeviceRegistryPath();
  return PathUnderController(controller, path) || std::strncmp(path, controller_path, std::strlen(path)) == 0;
}

}  // namespace

class OrvDeviceMgrInst::ProbeDevicesWorkData : public OrvWorkData {
 public:
  ProbeDevicesWorkData(OrvDeviceMgrInst* mgr, OrvDeviceController* controller) : mgr_(mgr), controller_(controller) {}
  ProbeDevicesWorkData(const ProbeDevicesWorkData&) = default;
  void Clone(OrvWorkData* dst) const override { new (dst) ProbeDevicesWorkData(*this); }

  OrvDeviceMgrInst* const mgr_;
  const ControllerRef controller_;
};

OrvErr OrvDeviceMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV device manager", &inst_); }

void OrvDeviceMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvDeviceMgrInst::Init() {
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  if (work_mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  return work_mgr->GetDefaultWorker(&default_worker_);
}

void OrvDeviceMgrInst::Deinit() {
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    listener = std::move(reg_listener_);
  }
  listener = nullptr;
  // Probes and registry events already queued refer to this instance.
  WaitForProbes();
  default_worker_ = nullptr;
}

void OrvDeviceMgrInst::WaitForProbes() { OrvWaitWorkerIdle(default_worker_.get()); }

OrvErr OrvDeviceMgrInst::AddController(OrvDeviceController* controller) {
  OrvLockGuard lock(OrvDeviceMgr::mutex_);
  // Linking a listed controller again would corrupt the list.
  if (controller->linked()) {
    return kOrvErrNone;
  }
  controller->AddRef();
  controller->LinkAtHead(&controller_head_);
  return kOrvErrNone;
}

void OrvDeviceMgrInst::RemoveController(OrvDeviceController* controller) {
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    if (!controller->linked()) {
      return;
    }
    controller->Unlink(&controller_head_);
  }
  controller->Release();
}

void OrvDeviceMgrInst::InitializeAndProbeControllers() {
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener =
      OrvRegistryMgr::RegisterEventListener("/dev", kDevEventMask, &OnRegistryEvent, this, default_worker_);
  if (!listener) {
    ORV_LOGE("Cannot register event listener to registry.");
  }
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    // The earlier listener, if any, goes with `listener` after the lock.
    std::swap(reg_listener_, listener);
  }
  listener = nullptr;

  ControllerRef controller;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    controller.reset(controller_head_);
  }
  while (controller) {
    ControllerRef next;
    {
      OrvLockGuard lock(OrvDeviceMgr::mutex_);
      next.reset(controller->next_);
    }
    ProbeDevicesWorkData data(this, controller.get());
    if (default_worker_->EnqueueClone<&ProbeDevicesWorkHandler>(data) != kOrvErrNone) {
      ORV_LOGE("Failed to enqueue probe for %s", controller->GetDeviceRegistryPath());
      RemoveController(controller.get());
    }
    controller = std::move(next);
  }

  bool empty;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    empty = controller_head_ == nullptr;
  }
  if (!empty) {
    ORV_LOGI("Device probes scheduled.");
    return;
  }
  OrvStartupMgr::SetStageMet(OrvStartupMgr::kPhysicalDevicesReady);
}

void OrvDeviceMgrInst::OnRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  // Every failure of the handler is logged where it is found.
  (void)static_cast<OrvDeviceMgrInst*>(ctx)->RegistryEventHandler(event);
}

void OrvDeviceMgrInst::ProbeDevicesWorkHandler(ProbeDevicesWorkData* probe) {
  bool linked;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    linked = probe->controller_->linked();
  }
  // A controller removed meanwhile is not probed, and no longer holds the chain back.
  if (linked) {
    // ProbeDevices logs a failure; the controller counts as probed either way.
    (void)probe->mgr_->ProbeDevices(probe->controller_.get());
  }
}

OrvErr OrvDeviceMgrInst::ProbeDevices(OrvDeviceController* controller) {
  OrvErr err = kOrvErrNotAvailable;
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry != nullptr) {
    err = registry->FindNodeByPath(controller->GetDeviceRegistryPath(), &node);
  }
  if (err == kOrvErrNotFound) {
    err = kOrvErrNone;
  } else if (err == kOrvErrNone) {
    OrvRegistryNode::ChildList children;
    err = node->GetChildList(&children);
    if (err == kOrvErrNone) {
      for (const refcount::reffed_ptr<OrvRegistryNode>& child : children) {
        // One device that fails does not keep the others from being probed.
        OrvErr probe_err = controller->Probe(child.get());
        if (probe_err != kOrvErrNone) {
          ORV_LOGE("Failed to probe a device under %s with error %u.", controller->GetDeviceRegistryPath(), probe_err);
        }
      }
    }
  }
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    controller->init_probed_ = true;
  }
  UpdateProbeCompletePrecondition();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to probe the devices under %s with error %u.", controller->GetDeviceRegistryPath(), err);
  }
  return err;
}

bool OrvDeviceMgrInst::AllDeviceControllersInitProbed() const {
  OrvLockGuard lock(OrvDeviceMgr::mutex_);
  for (const OrvDeviceController* c = controller_head_; c != nullptr; c = c->next_) {
    if (!c->init_probed_) {
      return false;
    }
  }
  return true;
}

uint32_t OrvDeviceMgrInst::GetTotalActivityRate() const {
  OrvLockGuard lock(OrvDeviceMgr::mutex_);
  uint32_t total = 0;
  for (const OrvDeviceController* c = controller_head_; c != nullptr; c = c->next_) {
    for (const OrvDevice* d = c->device_head_; d != nullptr; d = d->next_) {
      total += d->GetActivityRate();
    }
  }
  return total;
}

void OrvDeviceMgrInst::UpdateProbeCompletePrecondition() const {
  if (!AllDeviceControllersInitProbed()) {
    return;
  }
  ORV_LOGI("Devices probed and initialized.");
  OrvStartupMgr::SetStageMet(OrvStartupMgr::kPhysicalDevicesReady);
}

OrvErr OrvDeviceMgrInst::RegistryEventHandler(OrvRegistryEvent* event) {
  switch (event->subtype()) {
    case OrvRegistryEvent::kNodeAdded:
      return HandleRegistryNodeAdded(event);
    case OrvRegistryEvent::kNodeRemoved:
      return HandleRegistryNodeRemoved(event);
    default:
      return kOrvErrNone;
  }
}

OrvErr OrvDeviceMgrInst::HandleRegistryNodeAdded(OrvRegistryEvent* event) {
  OrvVector<ControllerRef, kOrvHeapMain> controllers;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    for (OrvDeviceController* c = controller_head_; c != nullptr; c = c->next_) {
      if (PathUnderController(c, event->path())) {
        OrvErr err = controllers.push_back(ControllerRef(c));
        if (err != kOrvErrNone) {
          ORV_LOGE("Failed to add controller to probe list with error %d.", static_cast<int>(err));
          return err;
        }
      }
    }
  }
  for (const ControllerRef& c : controllers) {
    // ProbeDevices logs a failure; the other controllers are probed regardless.
    (void)ProbeDevices(c.get());
  }
  return kOrvErrNone;
}

OrvErr OrvDeviceMgrInst::HandleRegistryNodeRemoved(OrvRegistryEvent* event) {
  OrvVector<ControllerRef, kOrvHeapMain> controllers;
  OrvVector<DeviceRef, kOrvHeapMain> devices;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  const OrvRegistryNode* root = registry != nullptr ? registry->GetRootNode() : nullptr;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    for (OrvDeviceController* c = controller_head_; c != nullptr; c = c->next_) {
      if (RemovalConcernsController(c, event->path())) {
        OrvErr err = controllers.push_back(ControllerRef(c));
        if (err != kOrvErrNone) {
          ORV_LOGE("Failed to add controller to list with error %d.", static_cast<int>(err));
          return err;
        }
      }
    }
    for (const ControllerRef& c : controllers) {
      for (OrvDevice* d = c->device_head_; d != nullptr; d = d->next_) {
        OrvRegistryNode* node = d->node();
        if (node == nullptr || node->DescendsFromNode(event->node()) || root == nullptr ||
            !node->DescendsFromNode(root)) {
          OrvErr err = devices.push_back(DeviceRef(d));
          if (err != kOrvErrNone) {
            ORV_LOGE("Failed to add device to list with error %d.", static_cast<int>(err));
            return err;
          }
        }
      }
    }
  }
  // The collection holds the last references; they go when it does.
  for (const DeviceRef& d : devices) {
    d->Remove();
  }
  return kOrvErrNone;
}

// Controllers and devices.

void OrvDeviceController::Deinit() {
  for (;;) {
    DeviceRef device;
    {
      OrvLockGuard lock(OrvDeviceMgr::mutex_);
      device.reset(device_head_);
    }
    if (!device) {
      return;
    }
    RemoveDevice(device.get());
    device->Deinit();
  }
}

bool OrvDeviceController::UnlinkDevice(OrvDevice* device) {
  if (device->controller_ != this) {
    return false;
  }
  device->Unlink(&device_head_);
  device->controller_ = nullptr;
  return true;
}

OrvErr OrvDeviceController::AddDevice(OrvDevice* device) {
  OrvLockGuard lock(OrvDeviceMgr::mutex_);
  // A device is in at most one list.
  if (device->controller_ != nullptr) {
    return kOrvErrNone;
  }
  device->AddRef();
  device->LinkAtHead(&device_head_);
  device->controller_ = this;
  return kOrvErrNone;
}

void OrvDeviceController::RemoveDevice(OrvDevice* device) {
  bool unlinked;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    unlinked = UnlinkDevice(device);
  }
  if (unlinked) {
    device->Release();
  }
}

OrvErr OrvDeviceController::Probe(OrvRegistryNode* node) {
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    for (const OrvDevice* d = device_head_; d != nullptr; d = d->next_) {
      if (d->node() == node) {
        return kOrvErrNone;
      }
    }
  }
  DeviceRef device;
  OrvErr err = CreateDevice(&device);
  if (err != kOrvErrNone) {
    return err;
  }
  return device->Init(this, node);
}

OrvErr OrvDevice::Init(OrvDeviceController* controller, OrvRegistryNode* node) {
  node_.reset(node);
  OrvErr err = InitDerived();
  if (err == kOrvErrNone && detected_) {
    // Always succeeds.
    (void)controller->AddDevice(this);
    if (detected_) {
      return kOrvErrNone;
    }
  }
  Remove();
  DeinitDerived();
  return err;
}

void OrvDevice::Remove() {
  bool unlinked = false;
  {
    OrvLockGuard lock(OrvDeviceMgr::mutex_);
    if (controller_ != nullptr) {
      unlinked = controller_->UnlinkDevice(this);
    }
  }
  if (unlinked) {
    Release();
  }
}

void OrvDevice::Deinit() {
  Remove();
  DeinitDerived();
}

}  // namespace orv
