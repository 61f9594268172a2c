// The base of the magnetometer sensors: compensation of the field that charging current induces.
// A table of correction factors per charging kind and lid state, read from the registry, turns
// the current charging current into a bias that the level-1 transform subtracts from every
// sample. The charging-state and lid events of the sensor manager carry the inputs.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sensor.h"

namespace orv {

// The charging current and kind, re-broadcast to the magnetometers by the sensor that received
// the USB charging current request.
// Any thread: it does not change after it is dispatched.
class OrvChargingStateEvent : public OrvEvent {
 public:
  struct ChargingState {
    int64_t current_ua;
    uint32_t charging_type;    // non-zero: fast
    uint32_t charging_method;  // non-zero: wireless
  };
  static_assert(sizeof(ChargingState) == 16, "the charging state is 16 bytes");

  // Dispatches `state` on the sensor manager's charging-state event type.
  static OrvErr DispatchChargingStateEvent(ChargingState const& state);

  ChargingState const& state() const { return state_; }

 private:
  explicit OrvChargingStateEvent(ChargingState const& state) : state_(state) {}

  ChargingState const state_;
};

// A change of the lid (a cover the hall sensor detects), passed on by the magnetometer drivers to
// UpdateLidState.
// Any thread: it does not change after it is dispatched.
class OrvLidEvent : public OrvEvent {
 public:
  enum SubType : uint32_t {
    kSubTypeClosed = 1,  // the hall sensor reads non-zero
    kSubTypeOpen = 2,    // the hall sensor reads zero
  };

  // Dispatches `subtype` on the sensor manager's lid event type.
  static OrvErr DispatchLidEvent(SubType subtype);

  SubType subtype() const { return subtype_; }

 private:
  explicit OrvLidEvent(SubType subtype) : subtype_(subtype) {}

  SubType const subtype_;
};

// A driver, in its set-up: InitCurrentCorrectionFactors, the factor reads, then
// RegisterChargingStateEvent; in its tear-down UnregisterChargingStateEvent. Its StartSampling
// calls this class's first. The compensation state is not locked: the charging-state events
// arrive on the request worker, and drivers forward lid changes from the same worker or its
// worker group.
class OrvMagSensor : public OrvSensor {
 public:
  enum ChargingType : uint32_t {
    kChargingTypeNormal = 0,
    kChargingTypeFast = 1,
  };
  enum ChargingMethod : uint32_t {
    kChargingMethodWired = 0,
    kChargingMethodWireless = 1,
  };
  enum LidState : uint32_t {
    kLidStateOpen = 0,
    kLidStateClosed = 1,
  };
  static constexpr uint32_t kAxisCount = 3;

  uint64_t GetDataVectorSize() const override { return kAxisCount; }
  // Drops the level-1 transform, so a start carries no stale bias; always kOrvErrNone.
  OrvErr StartSampling() override;
  // Installs a new bias when the current, or the kind of charging (fast when `type` is not 0,
  // wireless when `method` is not 0), changed.
  void OnChargingCurrentUpdate(long current_ua, uint32_t type, uint32_t method) override;

  // Listens to the charging-state events on the request worker; kOrvErrExists when it already does.
  virtual OrvErr RegisterChargingStateEvent();
  virtual void UnregisterChargingStateEvent();

  // Zeroes the whole factor table.
  void InitCurrentCorrectionFactors();
  // Reads three floats of `property` into the factors of one charging kind and lid state; a
  // missing property keeps them (kOrvErrNone).
  OrvErr UpdateCurrentCorrectionFactorsFromRegistry(OrvRegistryNode const* node, char const* property,
                                                    ChargingType type, ChargingMethod method, LidState lid);
  // Installs a new bias when the lid state changed.
  void UpdateLidState(OrvLidEvent::SubType subtype);
  // Installs current x factors as the level-1 transform; its result.
  OrvErr UpdateCurrentCompensationBias();

  static void ChargingStateEventHandler(void* sensor, OrvEvent* event);

  int64_t charging_current_ua() const { return charging_current_ua_; }
  ChargingType charging_type() const { return charging_type_; }
  ChargingMethod charging_method() const { return charging_method_; }
  LidState lid_state() const { return lid_state_; }

 protected:
  OrvMagSensor() = default;
  ~OrvMagSensor() override;

 private:
  void RemoveChargingStateListener();

  int64_t charging_current_ua_ = 0;
  ChargingType charging_type_ = kChargingTypeNormal;
  ChargingMethod charging_method_ = kChargingMethodWired;
  LidState lid_state_ = kLidStateOpen;
  // [charging type][charging method][lid state][axis].
  float correction_factors_[2][2][2][kAxisCount] = {};
  // Each posted call holds a reference on the sensor.
  OrvEventListener* charging_state_listener_ = nullptr;
};

}  // namespace orv
