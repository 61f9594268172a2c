/*
 * Ties a touch gesture device to its node, the touch-bus negotiation and its interrupt line, and
 * takes those ties down again. Settings are described as name and field pairs and go through
 * ReadSettings, which applies one rule for missing and unreadable values. Publish sets up the
 * owner listener, the property listener, the sensors and the interrupt in that order, and only
 * then asks the negotiation for an owner. From there owner events, property changes and interrupts
 * drive the derived device's hooks, until StopOnContext sets stopped_ and empties the relay.
 */
#include "drivers/touch/gesture_device.h"

#include "registry/orv_registry_mgr.h"

namespace orv::touch {

namespace {

// `name` into `*field`: 0 or the registry's error; `*field` changes only on success.
template <class T>
OrvErr ReadInto(const OrvRegistryNode* node, const char* name, T* field) {
  // The value is read into a temporary, so a failed read can't leave the caller's field half
  // changed.
  T value{};
  OrvErr err = node->GetPropValue(name, &value);
  if (err == kOrvErrNone) {
    *field = value;
  }
  return err;
}

}  // namespace

OrvErr ReadSettings(const OrvRegistryNode* node, const Log& log, const SettingRule& rule,
                    std::span<const NodeSetting> settings) {
  using Missing = SettingRule::Missing;
  for (const NodeSetting& setting : settings) {
    // The variant's alternative fixes the type asked of the node: a uint16_t pointer reads a u16,
    // an int32_t pointer a signed value.
    OrvErr err = std::visit([&](auto* field) { return ReadInto(node, setting.name, field); }, setting.field);
    if (err == kOrvErrNone) {
      continue;
    }
    const bool missing = err == kOrvErrNotFound;
    // Leaves before the switch below, so zeroing a missing setting is never logged, whatever line
    // the rule names.
    if (missing && rule.missing == Missing::kZero) {
      std::visit([](auto* field) { *field = 0; }, setting.field);
      continue;
    }
    switch (rule.line) {
      case SettingRule::Line::kNone:
        break;
      case SettingRule::Line::kTagged:
        ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, "Failed to get %s, err: %d", setting.name, static_cast<int>(err));
        break;
      case SettingRule::Line::kPrefixed:
        TOUCH_LOG(log, ERROR, "Failed to get %s, err: %d.", setting.name, static_cast<int>(err));
        break;
      case SettingRule::Line::kProperty:
        TOUCH_LOG(log, ERROR, "Failed to get property %s.", setting.name);
        break;
    }
    // Missing and unreadable settings are judged apart. Under kOptionalSettings a missing one was
    // zeroed above and an unreadable one returns its error here; under kKeptSettings neither
    // returns and the loop goes on.
    if (missing ? rule.missing == Missing::kFails : rule.bad_fails) {
      return err;
    }
  }
  return kOrvErrNone;
}

// A table row has one of its two member pointers set, and that one picks the field's width. The
// result points into `params`, which must outlive the setting.
NodeSetting ParamSetting(const GestureParamProp& prop, GestureParams* params) {
  if (prop.u16 != nullptr) {
    return {prop.name, &(params->*prop.u16)};
  }
  return {prop.name, &(params->*prop.u8)};
}

OrvErr NodeConfig::Read(const OrvRegistryNode* node, const Log& log, bool all_params, GestureParams* params) {
  // Read as signed into a local, so a negative number can be told apart and intr_type changes only
  // once the range check has passed.
  int32_t type = 0;
  const NodeSetting line[] = {{"intr_id", &intr_id}, {"intr_type", &type}};
  OrvErr err = ReadSettings(node, log, kRequiredSettings, line);
  if (err == kOrvErrNone && (type < 0 || type > 3)) {
    TOUCH_LOG(log, ERROR, "Invalid interrupt trigger type: %d.", static_cast<int>(type));
    err = kOrvErrInvalidData;
  }
  if (err == kOrvErrNone) {
    intr_type = static_cast<uint32_t>(type);
    const NodeSetting panel[] = {{"panel_height_pixel", &panel_height_pixel}, {"panel_height_mm", &panel_height_mm}};
    err = ReadSettings(node, log, kRequiredSettings, panel);
  }
  // A height of 0 reads without error but would later divide a long press's sizes by zero, so it
  // is turned into a failure here.
  if (err == kOrvErrNone && panel_height_mm == 0) {
    err = kOrvErrInvalidData;
    ORV_LOG_TAG(ANDROID_LOG_ERROR, log.tag, "Failed to get %s, err: %d", "panel_height_mm", static_cast<int>(err));
  }
  *params = GestureParams{};
  if (err == kOrvErrNone) {
    const NodeSetting gestures[] = {{"gesture_type", &gesture_type}};
    err = ReadSettings(node, log, kRequiredSettings, gestures);
  }
  if (err == kOrvErrNone) {
    NodeSetting wanted[kGestureParamPropCount];
    size_t count = 0;
    for (size_t i = 0; i < kGestureParamPropCount; i++) {
      const GestureParamProp& prop = kGestureParamProps[i];
      // gesture_type works as a bit mask against each row's gesture. If no row matches, count
      // stays 0 and the read of an empty span succeeds.
      if (all_params || (gesture_type & prop.gesture) != 0) {
        wanted[count++] = ParamSetting(prop, params);
      }
    }
    err = ReadSettings(node, log, kRequiredSettings, std::span(wanted, count));
  }
  return err;
}

OrvErr NodeConfig::ReadKeeping(const OrvRegistryNode* node, const Log& log, uint16_t* params) {
  int32_t type = 0;
  const NodeSetting line[] = {{"intr_id", &intr_id}, {"intr_type", &type}};
  (void)ReadSettings(node, log, kKeptSettings, line);  // each kept: nothing fails
  // The cast lets one comparison reject both ends: -1 becomes 4294967295, which is above 3 just as
  // 4 is.
  if (static_cast<uint32_t>(type) > 3) {
    TOUCH_LOG(log, ERROR, "Invalid interrupt trigger type: %d.", static_cast<int>(type));
    return kOrvErrInvalidData;
  }
  intr_type = static_cast<uint32_t>(type);
  // Slot 0 is gesture_type, so parameter i sits at 1 + i here but at params[i] for the caller,
  // whose array needs room for kGestureParamPropCount values.
  NodeSetting rest[1 + kGestureParamPropCount] = {{"gesture_type", &gesture_type}};
  for (size_t i = 0; i < kGestureParamPropCount; i++) {
    rest[1 + i] = {kGestureParamProps[i].name, &params[i]};
  }
  return ReadSettings(node, log, kKeptSettings, std::span(rest, 1 + kGestureParamPropCount));
}

// Scales in place, so it must run once per sample, and panel_height_mm must not be 0. With 2400
// pixels over 150 mm, a size of 5 becomes 5 * 2400 / 150 = 80 pixels; an orientation of 90 becomes
// 90 * 2048 / 45 = 4096.
void ScaleLongPress(Sample* sample, uint32_t panel_height_pixel, uint32_t panel_height_mm) {
  const float pixels = static_cast<float>(panel_height_pixel);
  const float mm = static_cast<float>(panel_height_mm);
  sample->data[3] = sample->data[3] * pixels / mm;
  sample->data[4] = sample->data[4] * pixels / mm;
  sample->data[5] = sample->data[5] * 2048.0f / 45.0f;
}

bool BusHandOver::Settled(bool bus_open, bool long_press) {
  // While the AP has the bus and this side's is still open, the owner stays pending, so a later
  // call after the bus is closed can answer it. When this side owns the bus, bus_open doesn't
  // matter.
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
    TOUCH_LOG(log_, ERROR, "Failed to register TBN event listener, err = %d", static_cast<int>(kOrvErrNoMem));
    return kOrvErrNoMem;
  }
  // Set before the listener is added, so the first owner event already finds the device.
  relay_->device = this;
  tbn_type_ = OrvTbnServerMgr::tbn_event_type();
  OrvErr err = tbn_type_ ? tbn_type_->AddListenerRcCtx(worker, &OwnerHandler, relay_.get(), &tbn_listener_)
                         : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, ERROR, "Failed to register TBN event listener, err = %d", static_cast<int>(err));
    return err;
  }
  if (params() != nullptr) {
    err = registry_listener_.Listen(node(), OrvRegistryMgr::kPropChangedBit, &PropHandler, this, worker);
    if (err == kOrvErrNotAvailable) {
      TOUCH_LOG(log_, ERROR, "Failed to register registry event listener, err = %d", 0);
      return err;
    }
    if (err != kOrvErrNone) {
      if (lines_.bare_path_line) {
        ORV_LOG_TAG(ANDROID_LOG_ERROR, log_.tag, "failed to obtain the device registry node path, err = %d",
                    static_cast<int>(err));
      } else {
        TOUCH_LOG(log_, ERROR, "Failed to obtain the device registry node path, err = %d", static_cast<int>(err));
      }
      return err;
    }
  }
  err = PublishSensors();
  if (err != kOrvErrNone) {
    return err;
  }
  err = intr().AttachForDevice(&OrvChipDevice::OnInterrupt, this, worker);
  // Not fatal: the warning is logged and the probe goes on without interrupts, so err is not
  // returned.
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, WARN, "Failed to attach interrupt line %u with error %d: %s", static_cast<unsigned>(config_.intr_id),
              static_cast<int>(err), lines_.attach_cost);
  }
  // The server answers with the bus owner.
  if (refcount::reffed_ptr<OrvTbnServer> server = OrvTbnServerMgr::tbn_server()) {
    // Comes last because the answer may start the state machine, which by then has its listener,
    // sensors and interrupt line in place.
    server->NotifyReset();
  }
  return kOrvErrNone;
}

bool GestureDevice::LogPublished(OrvErr err, const OrvSensor* sensor, bool long_press) const {
  if (sensor == nullptr) {
    TOUCH_LOG(log_, ERROR, "Failed to create %s touch sensor instance.", long_press ? "LPTW" : "generic");
    return false;
  }
  // A sensor that exists but failed to initialise still gives true, so PublishByType goes on to
  // the next sensor; only a null one stops it.
  if (err != kOrvErrNone) {
    TOUCH_LOG(log_, ERROR, "Failed to initialize %s, err = %d.",
              long_press ? "LPTW touch sensor " : "generic touch sensor", static_cast<int>(err));
  } else {
    TOUCH_LOG(log_, DEBUG, "Init: %s.", sensor->name());
  }
  return true;
}

void GestureDevice::StopOnContext() {
  // Set first, so that an interrupt or property change delivered from now on is dropped by
  // InterruptTask and PropHandler.
  stopped_ = true;
  if (relay_) {
    relay_->device = nullptr;
  }
  StopTimers();
  // Calls it posted still come, and find no device.
  if (tbn_listener_ != nullptr) {
    // Removal goes through tbn_type_, so that reference is dropped only afterwards.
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
  // Null once the teardown has begun; the relay itself is still valid because the posted call
  // holds it.
  if (self != nullptr) {
    auto* tbn = static_cast<OrvTbnEvent*>(event);
    // Recorded before the device's own OnOwner runs, so if that settles at once, Settled answers
    // this owner and not the previous one.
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
  if (prop == nullptr) {
    return;
  }
  // A value that does not read leaves the parameter as it was, silently.
  constexpr SettingRule kChanged{SettingRule::Missing::kFails, true, SettingRule::Line::kNone};
  // params() is not null here, since Publish adds this listener only for a device that has
  // parameters. The row's width decides how the new value is read.
  const NodeSetting changed[] = {ParamSetting(*prop, self->params())};
  if (ReadSettings(event->node(), self->log_, kChanged, changed) == kOrvErrNone) {
    self->OnParamChanged();
  }
}

}  // namespace orv::touch
