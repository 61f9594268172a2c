// What every touch gesture device shares: the settings its node gives (the interrupt line, the
// panel's height, the gestures and their parameters), its links while it lives (the listener on
// the touch-bus owner, the listener on its node's properties and the controller's interrupt line)
// and their order at the probe and the teardown, each with the device's own lines. A device adds
// its state machine: what an owner, a changed parameter and a gesture interrupt do.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_params.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_node.h"

namespace orv::touch {

// The gesture type of a self-contained touch driver's node: the single tap, the long press, both.
inline constexpr uint8_t kTypeTap = 2;
inline constexpr uint8_t kTypeLongPress = 3;
inline constexpr uint8_t kTypeBoth = 4;

// One value of a touch device's node and the field it goes into, with the field's type.
struct NodeSetting {
  const char* name;
  std::variant<uint8_t*, uint16_t*, uint32_t*, int32_t*> field;
};

// How a touch device reads its node's settings: what a setting that is missing, or that does not
// read as its field's type, does, and the line it logs (error level) when it is not read.
struct SettingRule {
  enum class Missing : uint8_t { kFails, kZero, kKeeps };
  enum class Line : uint8_t {
    kNone,
    kTagged,    // "Failed to get %s, err: %d" under the log's tag, without its prefix
    kPrefixed,  // after the prefix, "Failed to get %s, err: %d."
    kProperty,  // after the prefix, "Failed to get property %s."
  };
  // A missing setting fails, sets its field to 0 (silently) or leaves it as it was.
  Missing missing;
  // A setting that does not read fails; otherwise its field is left as it was.
  bool bad_fails;
  Line line;
};

// Each setting must be there and read.
inline constexpr SettingRule kRequiredSettings{SettingRule::Missing::kFails, true, SettingRule::Line::kTagged};
// A missing setting is 0; one that does not read fails.
inline constexpr SettingRule kOptionalSettings{SettingRule::Missing::kZero, true, SettingRule::Line::kPrefixed};
// A setting that is missing or does not read keeps its field's value, silently or logged.
inline constexpr SettingRule kKeptSettings{SettingRule::Missing::kKeeps, false, SettingRule::Line::kNone};
inline constexpr SettingRule kLoggedSettings{SettingRule::Missing::kKeeps, false, SettingRule::Line::kProperty};

// Reads `settings` from `node` in their order under `rule`: a field changes only when its setting
// reads (or is zeroed as missing); the first setting that fails is logged with the rule's line (a
// setting kept is logged too) and its error returned, the rest unread. On the probe's thread.
OrvErr ReadSettings(const OrvRegistryNode* node, const Log& log, const SettingRule& rule,
                    std::span<const NodeSetting> settings);

// The node setting of gesture parameter `prop`, into `params`.
NodeSetting ParamSetting(const GestureParamProp& prop, GestureParams* params);

// A touch device's settings from its node. Read on the probe's thread.
struct NodeConfig {
  uint32_t intr_id = 0xFFFFFFFF;
  uint32_t intr_type = 3;
  uint32_t panel_height_pixel = 0;
  uint32_t panel_height_mm = 0;
  uint8_t gesture_type = 0;

  // Reads "intr_id", "intr_type" (0..3), "panel_height_pixel", "panel_height_mm" (not 0: a long
  // press's sizes are divided by it) and "gesture_type", then into `params` (zeroed first) each
  // parameter of the gestures in `gesture_type`, or every one with `all_params`. A value that is
  // missing or does not read logs "Failed to get %s, err: %d" (`log`'s tag, no prefix) and is
  // returned; an "intr_type" outside 0..3 logs "Invalid interrupt trigger type: %d." after `log`'s
  // prefix and gives kOrvErrInvalidData.
  OrvErr Read(const OrvRegistryNode* node, const Log& log, bool all_params, GestureParams* params);
  // For a driver whose every property is optional (one that is missing or does not read keeps its
  // value): "intr_id", "intr_type" (outside 0..3 it logs "Invalid interrupt trigger type: %d." after
  // `log`'s prefix and gives kOrvErrInvalidData), "gesture_type", and each gesture parameter as a
  // u16 into `params`, in the order of kGestureParamProps.
  OrvErr ReadKeeping(const OrvRegistryNode* node, const Log& log, uint16_t* params);
};

// A long press's sample: data 3 and data 4 hold the contact sizes and data 5 the orientation as
// the controller gave them; the sizes become pixels (x pixels, then / mm) and the orientation
// x 2048 / 45, in single precision.
void ScaleLongPress(Sample* sample, uint32_t panel_height_pixel, uint32_t panel_height_mm);

// The touch bus's hand-over, the same for every touch device: each owner the negotiation announces
// is answered exactly once, when the device says it has settled with it (no operation runs, the
// controller as the owner wants it), and while the AP has the bus only with this side's bus closed.
// An owner that comes before the last one was answered replaces it: the answer is for the newest.
// On the driver's context.
class BusHandOver {
 public:
  // A new owner: this side (true) or the AP.
  void OnOwner(bool owned) {
    owned_ = owned;
    pending_ = true;
  }
  // An owner waits for its answer.
  bool pending() const { return pending_; }
  // The device settled with the owner: a waiting owner is answered (the AP's request with
  // `long_press`, whether the last gesture was one), unless the AP has the bus and `bus_open`.
  // True when it answered.
  bool Settled(bool bus_open, bool long_press);

 private:
  bool owned_ = false;
  bool pending_ = false;
};

// Where a touch device's lines for its links differ. Each goes after the prefix: "Failed to
// register TBN event listener, err = %d", "Failed to register registry event listener, err = %d"
// (printed with 0), "Failed to obtain the device registry node path, err = %d" (error level) and
// the warning "Failed to attach interrupt line %u with error %d: " and what it costs.
struct LinkLines {
  // The path's line goes without the prefix, as "failed to obtain the device registry node path,
  // err = %d".
  bool bare_path_line = false;
  const char* attach_cost = "no gesture will be read.";
};

// Probed on the device manager's worker; the rest on the driver's context, where the listeners'
// calls and the interrupt come, one at a time.
class GestureDevice : public OrvChipDevice {
 public:
  // A gesture device's load is not counted.
  uint32_t GetActivityRate() const override { return 0; }

 protected:
  GestureDevice(const Log& log, const LinkLines& lines) : log_(log), lines_(lines) {}

  // The device's sensors, published.
  virtual OrvErr PublishSensors() = 0;
  // A new bus owner.
  virtual void OnOwner(OrvTbnEvent* event) = 0;
  // A gesture parameter of the node changed (read into `params()` already).
  virtual void OnParamChanged() {}
  // A gesture interrupt at `time_ns`.
  virtual void OnGesture(uint64_t time_ns) = 0;
  // The teardown: the device's timers are cancelled.
  virtual void StopTimers() = 0;
  // Where a changed parameter goes; null for a device that reads its node only at the probe (it
  // then has no listener on the node's properties).
  virtual GestureParams* params() { return nullptr; }

  // The sensors of a self-contained driver's gesture type (kTypeTap, kTypeLongPress or kTypeBoth),
  // each in its slot at priority 0: one that cannot be allocated fails at once, one that does not
  // initialise is logged and the next one made; the last one's result. Lines after the prefix.
  template <class Tap, class LongPress, class Slot>
  OrvErr PublishByType(uint8_t type, OrvDeviceSensor<Slot>* tap, OrvDeviceSensor<Slot>* long_press) {
    OrvErr err = kOrvErrNone;
    if (type == kTypeBoth || type == kTypeTap) {
      err = AddSensor<Tap, Slot>(tap, nullptr);
      if (!LogPublished(err, tap->get(), false)) {
        return err;
      }
    }
    if (type == kTypeBoth || type == kTypeLongPress) {
      err = AddSensor<LongPress, Slot>(long_press, nullptr);
      if (!LogPublished(err, long_press->get(), true)) {
        return err;
      }
    }
    return err;
  }

  // A sensor `S` into `slot`, initialised with `node` (or none), at `priority`, for the drivers whose
  // lines name their sensors: one that
  // cannot be allocated logs "Failed to create touch sensor<kind> instance.", one that does not
  // initialise "Failed to initialize sensor <short_name>, err = %d.", after the prefix.
  template <class S, class Slot>
  OrvErr PublishNamedSensor(OrvDeviceSensor<Slot>* slot, OrvRegistryNode* node, uint32_t priority, const char* kind,
                            const char* short_name) {
    OrvErr err = AddSensor<S, Slot>(slot, nullptr, node, priority);
    if (!*slot) {
      TOUCH_LOG(log_, ERROR, "Failed to create touch sensor%s instance.", kind);
    } else if (err != kOrvErrNone) {
      TOUCH_LOG(log_, ERROR, "Failed to initialize sensor %s, err = %d.", short_name, static_cast<int>(err));
    } else {
      TOUCH_LOG(log_, DEBUG, "Init: %s.", slot->get()->name());
    }
    return err;
  }

  // The sensor in `slot` is there and the framework enabled it.
  template <class Slot>
  static bool Sampling(const OrvDeviceSensor<Slot>& slot) {
    return slot && slot.get()->enabled();
  }

  // The chip is not read at the probe: its bus may be the AP's.
  OrvErr Identify(bool* present) final { return kOrvErrNone; }
  // Listens for owners and, where it follows them, for the node's properties, publishes the
  // sensors, attaches the line
  // (one that cannot be attached is logged, and no gesture is read), then asks the negotiation for
  // the owner, the first trigger. A missing negotiation fails with kOrvErrNotAvailable.
  OrvErr Publish() final;
  void StopOnContext() final;
  void InterruptTask(uint64_t time_ns) final;
  // The teardown began: no trigger runs the state machine any more.
  bool stopped() const { return stopped_; }

  NodeConfig config_;
  // Told of each owner before OnOwner runs; the device says when it settled.
  BusHandOver hand_over_;

 private:
  // What the owner listener's calls reach: the device until its teardown began. Each call posted
  // holds it, so a call that comes once the device went finds nothing, and none of them holds the
  // device (whose removal would otherwise wait for it). On the context.
  class OwnerRelay : public OrvRefCounted {
   public:
    GestureDevice* device = nullptr;
  };

  // A sensor's publication: false when it could not be allocated (`sensor` null); each outcome
  // logged.
  bool LogPublished(OrvErr err, const OrvSensor* sensor, bool long_press) const;
  static void OwnerHandler(void* relay, OrvEvent* event);
  static void PropHandler(void* device, OrvRegistryEvent* event);

  const Log& log_;
  const LinkLines& lines_;
  bool stopped_ = false;
  refcount::reffed_ptr<OwnerRelay> relay_;
  refcount::reffed_ptr<OrvEventType> tbn_type_;
  OrvEventListener* tbn_listener_ = nullptr;
  OrvNodeListener registry_listener_;
};

}  // namespace orv::touch
