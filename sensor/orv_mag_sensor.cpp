/*
 * Turns charging current, charging kind and lid position into a magnetometer bias, and posts the
 * two events that report those inputs. A charging event reaches ChargingStateEventHandler, which
 * passes it to OnChargingCurrentUpdate; a lid change enters through UpdateLidState. Both store the
 * new state, then call UpdateCurrentCompensationBias, which picks a row of the factor table by
 * that state and installs the scaled result as a transform. The rows have to be loaded beforehand,
 * since reading a factor from the registry does not recompute the bias.
 */
#include "sensor/orv_mag_sensor.h"

#include <cstring>

#include "core/orv_log.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

// Dispatches `event` (adopting its creation reference) on `type`; kOrvErrNoMem with `no_mem_log`
// when it could not be made.
OrvErr DispatchOnMgrType(OrvEvent* event, OrvEventType* type, char const* no_mem_log) {
  // Adopting takes over the reference that came with creation, so it is released on both return
  // paths; Dispatch is lent the raw pointer.
  refcount::reffed_ptr<OrvEvent> held(event, refcount::kAdoptRef);
  if (!held) {
    ORV_LOGE("%s", no_mem_log);
    return kOrvErrNoMem;
  }
  type->Dispatch(held.get());
  return kOrvErrNone;
}

}  // namespace

OrvErr OrvChargingStateEvent::DispatchChargingStateEvent(ChargingState const& state) {
  // Has to come before the dispatch call, whose arguments already dereference inst_.
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  return DispatchOnMgrType(new (kOrvHeapMain) OrvChargingStateEvent(state),
                           OrvSensorMgr::inst_->charging_state_event_type_.get(),
                           "Failed to create a ORV charging state event.");
}

OrvErr OrvLidEvent::DispatchLidEvent(SubType subtype) {
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  return DispatchOnMgrType(new (kOrvHeapMain) OrvLidEvent(subtype), OrvSensorMgr::inst_->lid_event_type_.get(),
                           "Failed to create a ORV lid event.");
}

// Calls the private helper because a virtual call made here would not reach a driver's override.
// After an earlier unregister the listener is null and this does nothing.
OrvMagSensor::~OrvMagSensor() { RemoveChargingStateListener(); }

OrvErr OrvMagSensor::StartSampling() {
  // The level is gone whatever becomes of the announcement, whose failure is logged where it
  // is made.
  (void)ClearTransform(kOrvSensorTransformLevelMagChargingCurrent);
  return kOrvErrNone;
}

void OrvMagSensor::OnChargingCurrentUpdate(long current_ua, uint32_t type, uint32_t method) {
  // The raw values are reduced to two kinds each before the comparison: a type going from 1 to 3
  // at the same current and method is still fast, so no transform is installed.
  ChargingType const new_type = type != 0 ? kChargingTypeFast : kChargingTypeNormal;
  ChargingMethod const new_method = method != 0 ? kChargingMethodWireless : kChargingMethodWired;
  if (current_ua == charging_current_ua_ && new_type == charging_type_ && new_method == charging_method_) {
    return;
  }
  // Stored before the recompute, which takes its inputs from these members.
  charging_current_ua_ = current_ua;
  charging_type_ = new_type;
  charging_method_ = new_method;
  // UpdateCurrentCompensationBias logs a transform that could not be installed.
  (void)UpdateCurrentCompensationBias();
}

OrvErr OrvMagSensor::RegisterChargingStateEvent() {
  // A second registration would overwrite the pointer that RemoveChargingStateListener needs to
  // remove the first one.
  if (charging_state_listener_ != nullptr) {
    return kOrvErrExists;
  }
  if (OrvSensorMgr::inst_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  return OrvSensorMgr::inst_->charging_state_event_type_->AddListenerRcCtx(
      request_worker().get(), &OrvMagSensor::ChargingStateEventHandler, this, &charging_state_listener_);
}

void OrvMagSensor::UnregisterChargingStateEvent() { RemoveChargingStateListener(); }

void OrvMagSensor::RemoveChargingStateListener() {
  // Without a manager there is no event type to remove from, so the pointer is just dropped.
  if (charging_state_listener_ != nullptr && OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->charging_state_event_type_->RemoveListener(charging_state_listener_);
  }
  charging_state_listener_ = nullptr;
}

void OrvMagSensor::ChargingStateEventHandler(void* sensor, OrvEvent* event) {
  // The cast relies on this handler being registered on the charging-state event type, where
  // DispatchChargingStateEvent posts this class of event.
  OrvChargingStateEvent::ChargingState const& state = static_cast<OrvChargingStateEvent*>(event)->state();
  static_cast<OrvMagSensor*>(sensor)->OnChargingCurrentUpdate(static_cast<long>(state.current_ua), state.charging_type,
                                                              state.charging_method);
}

void OrvMagSensor::InitCurrentCorrectionFactors() { std::memset(correction_factors_, 0, sizeof(correction_factors_)); }

OrvErr OrvMagSensor::UpdateCurrentCorrectionFactorsFromRegistry(OrvRegistryNode const* node, char const* property,
                                                                ChargingType type, ChargingMethod method,
                                                                LidState lid) {
  if (node == nullptr) {
    ORV_LOGE("Invalid reg node.");
    return kOrvErrInvalidData;
  }
  // The three values index the table directly; the enums are unsigned, so upper bounds suffice.
  if (type > kChargingTypeFast || method > kChargingMethodWireless || lid > kLidStateClosed) {
    return kOrvErrInvalidArg;
  }
  // Read into a local first, so a failed read leaves the table row as it was.
  float factors[kAxisCount] = {};
  OrvErr const err = node->GetPropArray(property, kAxisCount, factors);
  if (err == kOrvErrNotFound) {
    ORV_LOGW("Property '%s' not found under '/%s', Setting mag cc to 0.", property, node->name());
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to parse '%s' for '/%s'.", property, node->name());
    return err;
  }
  std::memcpy(correction_factors_[type][method][lid], factors, sizeof(factors));
  ORV_LOGV("Mag current correction factor: type[%d], method[%d], lid[%d], [ %f, %f, %f ].", static_cast<int>(type),
           static_cast<int>(method), static_cast<int>(lid), static_cast<double>(factors[0]),
           static_cast<double>(factors[1]), static_cast<double>(factors[2]));
  return kOrvErrNone;
}

void OrvMagSensor::UpdateLidState(OrvLidEvent::SubType subtype) {
  // The event's numbering (closed 1, open 2) differs from the table index (open 0, closed 1),
  // hence the mapping; anything but closed counts as open.
  LidState const lid = subtype == OrvLidEvent::kSubTypeClosed ? kLidStateClosed : kLidStateOpen;
  if (lid == lid_state_) {
    return;
  }
  lid_state_ = lid;
  // UpdateCurrentCompensationBias logs a transform that could not be installed.
  (void)UpdateCurrentCompensationBias();
}

OrvErr OrvMagSensor::UpdateCurrentCompensationBias() {
  static constexpr float kIdentity[kAxisCount * kAxisCount] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Microamperes to amperes, so factors are bias per ampere: 1500000 gives 1.5, and factors 2, -4,
  // 0.5 then give a bias of 3, -6, 0.75.
  float const amps = static_cast<float>(charging_current_ua_) / 1000000.0f;
  float const* factors = correction_factors_[charging_type_][charging_method_][lid_state_];
  float bias[kAxisCount];
  for (uint32_t i = 0; i < kAxisCount; ++i) {
    bias[i] = amps * factors[i];
  }
  // The identity matrix leaves scale and axes alone, so only the bias acts. It is computed afresh
  // from the current state each time, never added to the previous one.
  OrvErr const err = SetTransform(kOrvSensorTransformLevelMagChargingCurrent, kAxisCount, kIdentity, bias, 0);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set mag CC transform, err = %d.", static_cast<int>(err));
  }
  ORV_LOGV("Charging current = %fA, chg[%d], lid[%d], bias = [ %f, %f, %f ].", static_cast<double>(amps),
           static_cast<int>(charging_type_), static_cast<int>(lid_state_), static_cast<double>(bias[0]),
           static_cast<double>(bias[1]), static_cast<double>(bias[2]));
  return err;
}

}  // namespace orv
