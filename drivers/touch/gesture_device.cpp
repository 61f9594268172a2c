#include "drivers/touch/gesture_device.h"

#include "registry/orv_registry_mgr.h"

namespace orv::touch {

namespace {

template <class T>
OrvErr ReadRequired(const OrvRegistryNode* node, const Log& log, const char* name, T* value) {
  OrvErr err = node->GetPropValue(name, value);
  if (err != kOrvErrNone) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, "Failed to get %s, err: %d", name, static_cast<int>(err));
  }
  return err;
}

}  // namespace

OrvErr NodeConfig::Read(const OrvRegistryNode* node, const Log& log, bool all_params, const char* bad_intr_type,
                        GestureParams* params) {
  int32_t type = 0;
  OrvErr err = ReadRequired(node, log, "intr_id", &intr_id);
  if (err == kOrvErrNone) {
    err = ReadRequired(node, log, "intr_type", &type);
  }
  if (err == kOrvErrNone && (type < 0 || type > 3)) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, bad_intr_type, static_cast<int>(type));
    err = kOrvErrInvalidData;
  }
  if (err == kOrvErrNone) {
    intr_type = static_cast<uint32_t>(type);
    err = ReadRequired(node, log, "panel_height_pixel", &panel_height_pixel);
  }
  if (err == kOrvErrNone) {
    err = ReadRequired(node, log, "panel_height_mm", &panel_height_mm);
  }
  if (err == kOrvErrNone && panel_height_mm == 0) {
    err = kOrvErrInvalidData;
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, "Failed to get %s, err: %d", "panel_height_mm", static_cast<int>(err));
  }
  *params = GestureParams{};
  if (err == kOrvErrNone) {
    err = ReadRequired(node, log, "gesture_type", &gesture_type);
  }
  for (size_t i = 0; err == kOrvErrNone && i < kGestureParamPropCount; i++) {
    const GestureParamProp& prop = kGestureParamProps[i];
    if (all_params || (gesture_type & prop.gesture) != 0) {
      err = ReadGestureParam(node, prop, params);
      if (err != kOrvErrNone) {
        ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, "Failed to get %s, err: %d", prop.name, static_cast<int>(err));
      }
    }
  }
  return err;
}

OrvErr NodeConfig::ReadKeeping(const OrvRegistryNode* node, const Log& log, uint16_t* params) {
  ReadKept(node, "intr_id", &intr_id);
  int32_t type = 0;
  ReadKept(node, "intr_type", &type);
  if (static_cast<uint32_t>(type) > 3) {
    TOUCH_LOG(log, ERROR, "Invalid interrupt trigger type: %d.", static_cast<int>(type));
    return kOrvErrInvalidData;
  }
  intr_type = static_cast<uint32_t>(type);
  ReadKept(node, "gesture_type", &gesture_type);
  for (size_t i = 0; i < kGestureParamPropCount; i++) {
    ReadKept(node, kGestureParamProps[i].name, &params[i]);
  }
  return kOrvErrNone;
}

void ScaleLongPress(Sample* sample, uint32_t panel_height_pixel, uint32_t panel_height_mm) {
  const float pixels = static_cast<float>(panel_height_pixel);
  const float mm = static_cast<float>(panel_height_mm);
  sample->data[3] = sample->data[3] * pixels / mm;
  sample->data[4] = sample->data[4] * pixels / mm;
  sample->data[5] = sample->data[5] * 2048.0f / 45.0f;
}

bool BusHandOver::Settled(bool bus_open, bool long_press) {
  if (!pending_ || (!owned_ && bus_open)) {
    return false;
  }
  pending_ = false;
  if (refcount::reffed_ptr<OrvTbnServer> server = OrvTbnServerMgr::tbn_server()) {
    if (owned_) {
      server->ApReleasesAck();
    } else {
      server->ApRequestsAck(long_press);
    }
  }
  return true;
}

OrvErr GestureDevice::Publish() {
  OrvWorker* worker = context()->worker();
  relay_ = OrvMakeReffed<OwnerRelay>(GetOrvHeap(this));
  if (!relay_) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log_.tag, lines_.tbn_failure, static_cast<int>(kOrvErrNoMem));
    return kOrvErrNoMem;
  }
  relay_->device = this;
  tbn_type_ = OrvTbnServerMgr::tbn_event_type();
  OrvErr err = tbn_type_ ? tbn_type_->AddListenerRcCtx(worker, &OwnerHandler, relay_.get(), &tbn_listener_)
                         : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log_.tag, lines_.tbn_failure, static_cast<int>(err));
    return err;
  }
  if (params() != nullptr) {
    err = registry_listener_.Listen(node(), OrvRegistryMgr::kPropChangedBit, &PropHandler, this, worker);
    if (err == kOrvErrNotAvailable) {
      ORV_LOG_TAG(ANDROID_LOG_ERROR, log_.tag, lines_.registry_failure, 0);
      return err;
    }
    if (err != kOrvErrNone) {
      ORV_LOG_TAG(ANDROID_LOG_ERROR, log_.tag, lines_.path_failure, static_cast<int>(err));
      return err;
    }
  }
  err = PublishSensors();
  if (err != kOrvErrNone) {
    return err;
  }
  err = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, worker);
  if (err != kOrvErrNone) {
    ORV_LOG_TAG(ANDROID_LOG_WARN, log_.tag, lines_.attach_failure, static_cast<unsigned>(config_.intr_id),
                static_cast<int>(err));
  }
  // The server answers with the bus owner.
  if (refcount::reffed_ptr<OrvTbnServer> server = OrvTbnServerMgr::tbn_server()) {
    server->NotifyReset();
  }
  return kOrvErrNone;
}

bool GestureDevice::LogPublished(OrvErr err, const OrvSensor* sensor, bool long_press) const {
  if (sensor == nullptr) {
    TOUCH_LOG(log_, ERROR, "Failed to create %s touch sensor instance.", long_press ? "LPTW" : "generic");
    return false;
  }
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, ERROR, "Failed to initialize %s, err = %d.",
              long_press ? "LPTW touch sensor " : "generic touch sensor", static_cast<int>(err));
  } else {
    TOUCH_LOG(log_, DEBUG, "Init: %s.", sensor->name());
  }
  return true;
}

void GestureDevice::StopOnContext() {
  stopped_ = true;
  if (relay_) {
    relay_->device = nullptr;
  }
  StopTimers();
  // Calls it posted still come, and find no device.
  if (tbn_listener_ != nullptr) {
    tbn_type_->RemoveListener(tbn_listener_);
    tbn_listener_ = nullptr;
  }
  tbn_type_ = nullptr;
  registry_listener_.Stop();
}

void GestureDevice::InterruptTask(uint64_t time_ns) {
  if (!stopped_) {
    OnGesture(time_ns);
  }
}

void GestureDevice::OwnerHandler(void* relay, OrvEvent* event) {
  GestureDevice* self = static_cast<OwnerRelay*>(static_cast<OrvRefCounted*>(relay))->device;
  if (self != nullptr) {
    auto* tbn = static_cast<OrvTbnEvent*>(event);
    self->hand_over_.OnOwner(tbn->owner() == OrvTbnEvent::kXal);
    self->OnOwner(tbn);
  }
}

void GestureDevice::PropHandler(void* device, OrvRegistryEvent* event) {
  auto* self = static_cast<GestureDevice*>(static_cast<OrvChipDevice*>(device));
  // The node's own properties only, not those of nodes below it.
  if (self->stopped_ || event->subtype() != OrvRegistryEvent::kPropChanged || event->node() != self->node()) {
    return;
  }
  const GestureParamProp* prop = FindGestureParam(event->prop());
  if (prop != nullptr && ReadGestureParam(event->node(), *prop, self->params()) == kOrvErrNone) {
    self->OnParamChanged();
  }
}

}  // namespace orv::touch
