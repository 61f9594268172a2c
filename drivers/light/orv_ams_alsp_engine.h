// The engine of the AMS light and proximity chips (TCS3701, TMD3719, TCS3720, TMD3733): the flow
// they share, written once, with a row per chip (OrvAmsAlspChip) holding what differs. A chip's
// device derives from OrvAmsAlspEngine, hands it its row and implements the hooks for what its
// own rules decide (which handler a registry change goes to).
//
// The engine's flows: the chip's identity check; the probe (the bus held from the probe to the
// teardown, the registry read, the sensors published, the display-information listener, the
// chip's records, the registry listeners last) and its teardown; the device node's and the
// factory-calibration mirror's registry listeners (their paths, their start and stop).
//
// Everything runs where the device runs it: the probe and the teardown on the device manager's
// thread, the listeners' calls and the rest on the driver's context. The engine takes no lock of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_light_frame.h"
#include "registry/orv_registry_event.h"

// The skeleton's description of an AMS light driver (an OrvChipDriverInfo): the chip's `name` (a
// string literal, "TMD3733") is its context's name and, with ": ", the prefix of its lines, its
// devices are the children of `path`, its bus is I2C and its interrupt line is used; `no_line`
// ends the line logged when the line cannot be attached ("polling."), and `stat_name` and
// `stat_desc` give its statistics table (nullptr for none).
#define ORV_AMS_ALSP_DRIVER_INFO(name, path, no_line, stat_name, stat_desc)                                  \
  OrvChipDriverInfo {                                                                                        \
    .registry_path = path, .mgr_init_line = "Initializing device manager.",                                  \
    .mgr_deinit_line = "Deinitializing device manager.", .device_alloc_failure = "Failed to create device.", \
    .device_deinit_line = "Deinitializing device.", .context_name = name,                                    \
    .bus = {.kind = OrvChipBusKind::kI2c, .sensor_open_failure = "Bus connection failed."},                  \
    .intr = {.used = true,                                                                                   \
             .id_failure = "Failed to get interrupt ID. (%d)",                                               \
             .attach_failure = "Failed to attach interrupt line %d with error %d: " no_line},                \
    .stat_table_name = stat_name, .stat_table_desc = stat_desc, .device_create_line = "Creating device.",    \
    .log_prefix = name ": ",                                                                                 \
  }

namespace orv {

// A chip's ID: its first register, its width in bytes (1, or 3 little-endian) and its value.
struct OrvAmsAlspId {
  uint8_t reg;
  uint8_t bytes;
  uint32_t value;
};

// What one chip of the family is: constants and register addresses the engine reads.
struct OrvAmsAlspChip {
  OrvAmsAlspId id;
  uint8_t enable_reg;
  // The sensor children of the device node that the listeners hear ("als", "prox", ...).
  std::span<const char* const> sensor_children;
  // The registry set-up lines carry the driver's prefix (else none), and the device-node path
  // failure begins with this word ("Failed" or "failed").
  bool registry_lines_prefixed;
  const char* path_failure_word;
};

// What a display-synchronised chip (TCS3720, TMD3733) keeps of its display's information events,
// on the context.
struct OrvLightPropChange;

struct OrvAmsDisplay {
  // What one event changed.
  struct Change {
    // The integration window follows: the status, the refresh rate or the operating rate moved, or
    // the brightness crossed into another row of `table`.
    bool update = false;
    // The display left status 0 (off).
    bool turned_on = false;
    bool op_changed = false;
  };

  // Takes an event of the display `display_id` names (false for another display), logs the
  // change (debug, "dbv:%d leakage:%f refresh_rate:%d status:%d op_hz:%d [%d]" after `prefix`)
  // and says what moved.
  bool Take(const OrvDispInfoContent& content, const alsp_utils::BrightnessTable& table, const char* prefix,
            Change* change);
  // The device node's "display_id", "anti_aliasing" and "is_fac_cal" (a factory-calibration
  // device runs without anti-aliasing); what is missing keeps its value.
  void ReadDeviceNode(const OrvRegistryNode* node);
  // A live change of the device node's "is_fac_cal": a value that parses sets it (and turns
  // anti-aliasing off); anything else changes nothing.
  void TakeIsFacCal(const OrvLightPropChange& change);
  // A live change of its "anti_aliasing": on for a value other than 0, off when removed. False
  // for a value that does not parse, which changes nothing.
  bool TakeAntiAliasing(const OrvLightPropChange& change);
  // The dump's panel lines: "panel_name" (when named) and "fac_cal_data_is_valid". On the dump
  // reader's thread: the panel stays as the probe left it.
  void DumpPanel(OrvLightDumpWriter* dump) const;

  uint8_t display_id = 0;
  uint16_t brightness = 0;
  uint8_t refresh_rate = 0;
  uint8_t status = 0;
  // The status before the last change.
  uint8_t prev_status = 0;
  float leakage = 0;
  float luma = 0;
  uint8_t op_hz = 0;
  uint32_t anti_aliasing = 0;
  bool is_fac_cal = false;
  // The panel's node, from "/dev/display_info/<display_id>".
  OrvLightPanel panel;
};

class OrvAmsAlspEngine : public OrvChipDevice {
 public:
  // A display-information event (its listener's, on the context; the tests call it too). Each
  // failure is logged.
  virtual OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content) = 0;

 protected:
  explicit OrvAmsAlspEngine(const OrvAmsAlspChip& chip) : chip_(chip) {}

  // Reads the ID: a silent chip is no device (0 without `*present`), another ID kOrvErrInvalidArg.
  OrvErr Identify(bool* present) override;

  // The probe, in this order: the bus held, InitRegistry, PublishSensors, the display-information
  // listener ("Failed to register display info event listener, err = %d"), PublishRecords, and
  // last the registry listeners (from then on their calls run on the context beside the sensors'
  // work, and nothing of the probe writes what they touch). The first failure ends it.
  OrvErr Publish() override;
  virtual OrvErr InitRegistry() = 0;
  virtual OrvErr PublishSensors() = 0;
  // The statistics row, the text dump and what else the chip keeps; none by default.
  virtual OrvErr PublishRecords() { return kOrvErrNone; }
  // The teardown's end, once for each publication (the teardown runs twice): the bus let go.
  void ReleaseBus();

  // ENABLE := `value`; the shadow follows when the write succeeds.
  OrvErr SetEnable(uint8_t value);
  // The last client left: the watchdog cancelled and ENABLE := 0 ("Failed to clear ENABLE
  // register. (%d)"), the shadow following.
  OrvErr PowerOff();
  // The engine of `bit` off in the shadow and then in the chip ("Failed to disable `what` sensor.
  // (%d)"); nothing while it is off.
  OrvErr EngineOff(uint8_t bit, const char* what);

  // The device listener's filter on the device node's path and the chip's sensor children.
  OrvErr InitDeviceListener();
  // The factory-calibration mirror's path for the device node, and its listener's filter on it.
  OrvErr InitFacCal();
  // The display's panel read into `disp` (its node below the device node heard too), then the
  // factory-calibration mirror set up and looked up (a mirror not there yet is no failure).
  OrvErr ReadPanelAndFacCal(OrvAmsDisplay* disp);
  // The factory calibration of the light, where the panel's validity allows it: the mirror's
  // "als" child (null when unset, invalid or missing, each logged), with its "lux_scale" stored
  // into `*lux_scale` (a missing one is warned about and leaves it).
  refcount::reffed_ptr<OrvRegistryNode> FacCalLight(OrvLightFacCalValidity validity, float* lux_scale);

  // The light's channel coefficients "c_coef", "r_coef", "g_coef" and "b_coef" from `als` into
  // coef_; the first missing one is logged ("Bad \"%s\" als property. (%d)") and returned.
  OrvErr ReadLightCoefficients(const OrvRegistryNode* als);

  // Interrupts on at the chip (`bits` into `reg`, "Failed to enable interrupts. (%d)") where the
  // line is delivered.
  OrvErr EnableInterrupts(uint8_t reg, uint8_t bits);
  // A stuck engine's registers for the watchdog's lines: `n` STATUS bytes from `status_reg` into
  // `status`, and ENABLE as the chip holds it, returned (a failed read is logged and leaves 0).
  uint8_t ReadStuckRegisters(uint8_t status_reg, uint8_t* status, size_t n);
  // The health watchdog started on the context, calling `fn` with `ctx` (the chip's device)
  // ("Failed to start Watchdog timer. (%d)"); a failure leaves it off.
  OrvErr StartWatchdog(OrvTimer::Fn fn, void* ctx, OrvTimer::Type type = OrvTimer::kOneShot);
  // Starts both registry listeners on the context; kOrvErrNotAvailable when one cannot listen.
  OrvErr ListenRegistry();
  // The display-information and registry listeners stopped, on the context.
  void StopListeners();

  // A property change below the device node (its own, its sensor children's, its panel's) and an
  // addition or change below the factory-calibration mirror, on the context.
  virtual void OnDeviceNodeChange(OrvRegistryEvent* event) = 0;
  virtual void OnFacCalNodeChange(OrvRegistryEvent* event) = 0;

  const char* tag() const { return info().log_prefix; }

  const OrvAmsAlspChip& chip_;
  // ENABLE as last written.
  uint8_t enable_ = 0;
  // The health check's period, for the chips that run one.
  OrvLightWatchdog watchdog_;
  // The device node's "priority", the sensors' unless their own nodes say otherwise.
  uint32_t priority_ = 0;
  // The lux formula's coefficients of the clear, red, green and blue channels.
  float coef_[4] = {1.0f, 0, 0, 0};
  // Held from the probe to the teardown: display and registry changes reach the chip while no
  // sensor runs.
  OrvChipBusUser bus_hold_;
  // From Publish to its teardown.
  bool published_ = false;
  OrvLightDisplayListener display_;
  OrvLightListener device_listener_;
  OrvLightListener fac_cal_listener_;
  OrvLightFacCalNode fac_cal_;

 private:
  static void OnDisplayInfo(void* ctx, const OrvDispInfoContent& content);
  static void OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  static void OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  // The prefix of the registry set-up lines.
  const char* registry_prefix() const { return chip_.registry_lines_prefixed ? tag() : ""; }
};

}  // namespace orv
