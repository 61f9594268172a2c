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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_stat.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_light_frame.h"
#include "drivers/light/orv_light_panel_props.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sensor_types.h"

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

// A chip's description `driver` (as above, from `name` .. `stat_desc`), its controller class over
// its devices of class `device`, and its device manager class `mgr`, which the host registers
// (`mgr`::Init and `mgr`::Deinit).
#define ORV_AMS_ALSP_DRIVER(driver, controller, mgr, device, name, path, no_line, stat_name, stat_desc)            \
  inline constexpr OrvChipDriverInfo driver = ORV_AMS_ALSP_DRIVER_INFO(name, path, no_line, stat_name, stat_desc); \
  class controller : public OrvChipDeviceController<device, driver> {};                                            \
  class mgr : public OrvChipDeviceMgr<controller, driver> {}

// The same for a chip with records, in its namespace: its statistics table kStatName
// ("<chip>_stats", `columns` columns kStatColList described by kStatRecDesc, which the chip
// defines), its text dump's name kDumpStatsName ("<chip>_dump"), and kDriver, DeviceController
// and DeviceMgr over `device` for the children of "/dev/<chip>".
#define ORV_AMS_ALSP_RECORDED_DRIVER(device, name, chip, no_line, columns)                                  \
  inline constexpr char kStatName[] = chip "_stats";                                                        \
  inline constexpr char kDumpStatsName[] = chip "_dump";                                                    \
  extern const OrvStatColDesc kStatColList[columns];                                                        \
  extern const OrvStatRecDesc kStatRecDesc;                                                                 \
  ORV_AMS_ALSP_DRIVER(kDriver, DeviceController, DeviceMgr, device, name, "/dev/" chip, no_line, kStatName, \
                      &kStatRecDesc)

namespace orv {

// A reading as an AMS light device hands it to its sensors: `N` values, their slots named by each
// chip's sample layout.
template <size_t N>
struct OrvAmsSample {
  static constexpr size_t kValues = N;
  uint64_t timestamp_ns = 0;
  uint32_t accuracy = 0;
  float values[kValues] = {};
};

// The registers and fields the TMD3719 and TMD3733 share (single bytes unless said), for their
// devices' own names.
struct OrvAmsTmdRegs {
  static constexpr uint8_t kRegCalib = 0x69;
  static constexpr uint8_t kRegCalibStat = 0x6D;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegAstep = 0x85;  // 2 bytes
  static constexpr uint8_t kRegPtime = 0x87;
  static constexpr uint8_t kRegGains = 0x89;  // 2 bytes of four gain codes
  static constexpr uint8_t kRegId = 0x90;     // 3 bytes
  static constexpr uint8_t kRegPers = 0x9A;
  static constexpr uint8_t kRegStatus = 0xB7;
  static constexpr uint8_t kRegFdSat = 0xBA;
  static constexpr uint8_t kRegAlsData = 0xC0;

  static constexpr uint8_t kEnablePon = 0x01;
  static constexpr uint8_t kEnableProx = 0x08;
  static constexpr uint8_t kEnableAls = 0x10;
  static constexpr uint8_t kStatusCalib = 0x02;
  static constexpr uint8_t kStatusAls = 0x08;
  static constexpr uint8_t kStatusProx = 0x10;
  // PERS's light and proximity persistence.
  static constexpr OrvRegField kApers{kRegPers, 0x0F};
  static constexpr OrvRegField kPpers{kRegPers, 0xF0};
};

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
  // The light's interrupt band (the TCS3720, TMD3719 and TMD3733; the TCS3701 keeps its own):
  // its register (the low bound then the high one, each `band_bytes` little-endian bytes), the
  // largest bound it holds, and whether the chip's rule computes the band in double.
  uint8_t band_reg = 0;
  uint8_t band_bytes = 0;
  uint32_t band_max = 0;
  bool band_in_double = false;
  // The integration time's ASTEP register (the TCS3701, TMD3719 and TMD3733) and the line logged
  // when writing it fails (the error follows it).
  uint8_t astep_reg = 0;
  const char* astep_failure = nullptr;
  // The light's gain register (the TCS3720, TMD3719 and TMD3733): the clear, red, green and blue
  // channels' codes as the low and high nibbles of two bytes.
  uint8_t gain_reg = 0;
  // The display-synchronised chips (TCS3720, TMD3733): the gain code at which a channel's ratio
  // is 1, the text dump's name, and the name of its first line, the configured delay.
  uint8_t gain_unity_code = OrvLightGainRatios::kUnityCode;
  // The persistence register (its low nibble the light's), and the line logged when writing it
  // fails (nullptr: none).
  uint8_t pers_reg = 0;
  const char* pers_failure = nullptr;
  // The "[ALS]New APERS" line only when the write succeeded (else after every write).
  bool apers_line_when_written = false;
  // The gain code every channel starts at without an override.
  uint8_t start_gain_code = 0;
  const char* dump_name = nullptr;
  const char* dump_delay_name = nullptr;
  // The display-synchronised chips: the light engine's ENABLE bit, and the largest gain code an
  // override sets.
  uint8_t als_enable = 0;
  uint8_t max_gain_code = 0;
  // The light delays' property names (the high-speed one, then the normal-speed one), and whether
  // the high-speed one's removal from the device node sets it to 0 (else a removal keeps it).
  const char* delay_names[2] = {};
  bool delay_removal_clears = false;
  // The brightness table's lines carry the driver's prefix (else the utilities' own).
  bool table_lines_prefixed = false;
  // A live "lux_scale" from the device node logs its write line too, and a live "lux_overwrite"
  // comes from the device node only.
  bool device_scale_line = false;
  bool overwrite_device_only = false;
  // The chip counts the clients of two kinds, the light's and the proximity's (its count lines
  // give both, and a start beside a running engine says so); else the light's alone.
  bool two_client_kinds = false;
  // A stop with no client counted still stops the engine and powers the chip off (else it is
  // only logged).
  bool unstarted_stop_stops = false;
  // The display's emission cycles at 60 Hz without "EM_cycle_count_60Hz", and the first word of
  // the line for a missing or bad "rotation_step_size" ("Missing" or "Bad").
  uint8_t em_cycles = 6;
  const char* rotation_step_word = "Missing";
  // An unset validity of the factory data is logged where the light's factory calibration is read.
  bool logs_unset_validity = true;
};

// The integration time's delayed increase (TCS3701, TMD3719, TMD3733): a longer integration time
// waits `delay_ns` on a one-shot timer, and the chip's update, run again when the timer fires,
// makes it unless the target fell back meanwhile; a shorter one is made at once. On the driver's
// context.
class OrvAmsItimeDelay {
 public:
  enum State : uint32_t { kIdle = 0, kPending = 1, kDue = 2 };
  // Where the chips' rules differ.
  struct Rules {
    // While an increase waits, the same target again restarts the wait (else it changes nothing).
    bool restart_same_target = false;
    // While an increase waits, a target equal to the current time keeps the wait (else it ends).
    bool keep_at_current = false;
    OrvHeapEnum heap = kOrvHeapMain;
  };

  explicit OrvAmsItimeDelay(const Rules& rules) : rules_(rules) {}
  ~OrvAmsItimeDelay() { Cancel(); }

  // Whether the update writes `target` now, given the time `current_ns` written (0: none yet);
  // false while it waits. A wait that cannot start or restart is logged after `prefix` ("Failed
  // to start delay astep timer. (%d)", "Failed to restart delay astep timer. (%d)") and `target`
  // is written now. `fn` with `ctx` is the timer's call on `worker`.
  bool WriteNow(uint64_t target, uint64_t current_ns, OrvWorker* worker, OrvTimer::Fn fn, void* ctx,
                const char* prefix);
  // The timer fired: true when the chip runs its update again.
  bool Fire();
  // The timer cancelled, nothing waits.
  void Cancel();

  uint32_t state() const { return state_; }
  // The target that waits (for the chips that compare a new one with it).
  uint64_t pending_ns() const { return pending_ns_; }
  uint64_t delay_ns = 200'000'000;

 private:
  const Rules rules_;
  uint32_t state_ = kIdle;
  uint64_t pending_ns_ = 0;
  refcount::reffed_ptr<OrvTimer> timer_;
};

struct OrvLightPropChange;

// What a display-synchronised chip (TCS3720, TMD3719, TMD3733) keeps of its display's information
// events, on the context (the TMD3719 reads its device-node properties and its panel itself).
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

// A sensor of an AMS light device, one of the device's kinds (`type_`, a Device::SensorType): its
// start and stop are the device's client counting (Device::OnStartSampling and OnStopSampling),
// and a reconfiguration the sensor framework accepts reaches the device (Device::UpdateSampling)
// while the sensor runs. On the driver's context.
template <typename Device>
class OrvAmsAlspSensor : public OrvChipSensor<Device> {
 public:
  OrvErr UpdateSampling() override {
    OrvErr err = OrvSensor::UpdateSampling();
    if (err != kOrvErrNone) {
      return err;
    }
    Device* d = this->device();
    return this->enabled() && d != nullptr ? d->UpdateSampling(Kind<Device>()) : kOrvErrNone;
  }

 protected:
  explicit OrvAmsAlspSensor(uint32_t type) : type_(type) {}
  OrvErr PowerUp(Device& device) override { return device.OnStartSampling(Kind<Device>()); }
  OrvErr PowerDown(Device& device) override { return device.OnStopSampling(Kind<Device>()); }
  // The kind as the device names it (a template: the device is not complete where its sensors are).
  template <typename D>
  typename D::SensorType Kind() const {
    return static_cast<typename D::SensorType>(type_);
  }
  // The identity the sensor framework lists.
  void SetIdentity(const char* name, const char* vendor, OrvSensorType type, float range, float resolution,
                   int64_t min_delay, int64_t max_delay) {
    this->SetName(name);
    this->vendor_ = vendor;
    this->sensor_type_ = type;
    this->max_range_ = range;
    this->resolution_ = resolution;
    this->min_delay_ns_ = min_delay;
    this->max_delay_ns_ = max_delay;
  }

  const uint32_t type_;
};

// The ambient light of an AMS chip (TCS3720, TMD3733), on the chip's sensor class `Base`:
// samples of `kValues` values named "<chip> Ambient Light" (AMS, range 1,000,000 lux, resolution
// 0.01), reported on change by the lux's test (OrvLuxOnChangeSampleReporter). On the driver's
// context.
template <class Base, size_t kValues>
class OrvAmsLightSensor : public Base {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  uint64_t GetDataVectorSize() const override { return kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override {
    out->reset(new (GetOrvHeap(this)) OrvLuxOnChangeSampleReporter(), refcount::kAdoptRef);
    return *out ? kOrvErrNone : kOrvErrNoMem;
  }

 protected:
  // `kind`: the device's kind of the sensor.
  OrvAmsLightSensor(uint32_t kind, const char* name) : Base(kind) {
    this->SetIdentity(name, "AMS", kType, 1'000'000.0f, 0.01f, 0, std::numeric_limits<int64_t>::max());
  }
};

// "ALSP Fusion Info" (TMD3719, TMD3733), on a chip's sensor class `SensorBase`: eight values kept
// between readings, of which each light or proximity reading updates its part (then Note), and
// SendPending hands them on once, so that one interrupt or poll of both engines gives one sample
// with both (two of one timestamp would lose one). On the driver's context.
template <typename SensorBase>
class OrvAlspFusionInfo : public SensorBase {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeLightProximityFusionInfo;
  static constexpr size_t kValues = 8;
  uint64_t GetDataVectorSize() const override { return kValues; }
  void SendPending() {
    if (std::exchange(pending_, false)) {
      this->Deliver(values_, kValues, timestamp_ns_, accuracy_);
    }
  }
  const float* values() const { return values_; }

 protected:
  using SensorBase::SensorBase;
  // A reading updated values_: its time and accuracy are the next send's.
  void Note(uint64_t timestamp_ns, uint32_t accuracy) {
    timestamp_ns_ = timestamp_ns;
    accuracy_ = accuracy;
    pending_ = true;
  }

  float values_[kValues] = {5.0f};

 private:
  bool pending_ = false;
  uint64_t timestamp_ns_ = 0;
  uint32_t accuracy_ = 0;
};

class OrvAmsAlspEngine : public OrvChipDevice {
 public:
  // A display-information event (its listener's, on the context; the tests call it too). Each
  // failure is logged.
  virtual OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content) = 0;
  // A period of the health watchdog ended (on the context; the tests call it too). Nothing for a
  // chip that starts none (the TCS3701).
  virtual void OnWatchdogTimer() {}
  // The interrupt's work, on the context (beside the platform's entry, OrvChipDevice's): from the
  // line's edge (InterruptTask) or a sensor's sample timer.
  using OrvChipDevice::OnInterrupt;
  virtual void OnInterrupt(uint64_t now_ns) = 0;
  // What the tests read, on the context: the device node's "priority" (read at the probe), the
  // light's scale and its overwrite (-1: none).
  uint32_t priority() const { return priority_; }
  float lux_scale() const { return lux_scale_; }
  float lux_overwrite() const { return lux_overwrite_; }
  // The validity of the panel's factory data.
  virtual OrvLightFacCalValidity validity() const = 0;

 protected:
  explicit OrvAmsAlspEngine(const OrvAmsAlspChip& chip) : chip_(chip), em_cycles_(chip.em_cycles) {}

  // Reads the ID: a silent chip is no device (0 without `*present`), another ID kOrvErrInvalidArg.
  OrvErr Identify(bool* present) override;

  // The probe, in this order: the bus held, the device listener's filter (InitDeviceListener),
  // InitRegistry, PublishSensors, the display-information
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

  // The light engine off before a light register changes, in the chip's own way (logged).
  virtual OrvErr PauseLight() = 0;
  // A live change below the light's child (the device node's, its panel's or the mirror's): the
  // chip's rows (ApplyLightProp), else what a name without a row does (OnOtherLightProp); a light
  // that ran and that a writer stopped runs again (ResumeLight).
  void OnLightPropChange(const OrvRegistryNode* node, const char* name, bool from_fac_cal);
  // The chip's rows for `change`; false where none has its name.
  virtual bool ApplyLightProp(OrvLightPropChange* change) = 0;
  virtual void OnOtherLightProp(OrvLightPropChange* change) = 0;
  // A live "gain_override" (its row's writer): a removal ends the override (EndGainOverride); a
  // value that parses becomes it (SetGainOverride gives the code the chip runs at), written with
  // the light paused (WriteGainOverride, "Failed to set ALS gain values. (%d)"), and the light
  // resumes after unless the chip's further gain registers failed (AfterGainOverride).
  void TakeGainOverride(OrvLightPropChange* change);
  virtual void EndGainOverride() = 0;
  virtual uint8_t SetGainOverride(uint8_t value) = 0;
  virtual OrvErr WriteGainOverride(uint8_t code) = 0;
  virtual bool AfterGainOverride(uint8_t /*code*/) { return true; }

  // The light's persistence APERS (the low nibble of the row's register) := `want` where it is 0
  // and `want` not, or the other way round: written with the light paused and resumed after
  // (ResumeLight), the shadow following ("[ALS]New APERS: %d"; a failure with the row's line).
  OrvErr WriteApers(uint8_t want);
  virtual OrvErr ResumeLight() = 0;
  // The light's interrupt band moved around `clear` (5 % of it, at least 5 counts, the high bound
  // at most `cap`), written with the light paused; false when `clear` lies inside the band, the
  // band stays, or the write fails ("Failed to update ALS thresholds (%d)!").
  bool UpdateLightBand(uint32_t clear, uint32_t cap);
  // The band as the chip holds it: every reading interrupts.
  void ResetLightBand(uint32_t low) {
    band_low_ = low;
    band_high_ = 0;
  }

  // ASTEP := `astep` (two bytes, little-endian; a failure logged with the row's line).
  OrvErr WriteAstepReg(uint16_t astep);
  // `value` as two little-endian bytes from `reg`; a failure logged with `failure` (its one %d
  // the error).
  OrvErr WriteLe16(uint8_t reg, uint16_t value, const char* failure);

  // The gain code of light channel `channel` (0 clear .. 3 blue) as last written.
  uint8_t GainCode(uint8_t channel) const {
    return static_cast<uint8_t>(gains_[channel / 2] >> (channel % 2 * 4) & 0x0F);
  }
  // The four codes in one sample value: clear, red, green and blue as two decimal digits each.
  float GainCodesValue() const {
    return static_cast<float>(GainCode(0) * 1'000'000 + GainCode(1) * 10'000 + GainCode(2) * 100 + GainCode(3));
  }
  // Both gain bytes written, the shadow following.
  OrvErr WriteGains(const uint8_t gains[2]);
  // Automatic gain's new bytes (`n`: the two of the four codes, the TMD3719 a third) written with
  // the light paused, the shadow following; false when they are the shadow's or the write fails
  // ("Failed to update ALS gain values. (%d)").
  bool ChangeGains(const uint8_t* bytes, size_t n);
  // The four codes (clear, red, green, blue) as the two gain bytes.
  static void PackGainCodes(const uint8_t codes[4], uint8_t bytes[2]) {
    bytes[0] = static_cast<uint8_t>(codes[0] | codes[1] << 4);
    bytes[1] = static_cast<uint8_t>(codes[2] | codes[3] << 4);
  }
  // The automatic gain's debounce of a channel: an increase waits for the fifth request in a row
  // unless `at_once`; `next` (what the reading asks) or `now` (the code kept).
  uint8_t DebounceGain(uint8_t next, uint8_t now, uint8_t channel, bool at_once);
  void ResetGainDebounce() { std::fill(std::begin(gain_increases_), std::end(gain_increases_), 0); }

  // The device node's "priority" into priority_; false when missing (`missing` logged, a warning).
  bool ReadPriority(const char* missing);
  // The factory-calibration mirror's path for the device node, and its listener's filter on it.
  OrvErr InitFacCal();
  // The display's panel read into `disp` (its node below the device node heard too), then the
  // factory-calibration mirror set up and looked up (a mirror not there yet is no failure).
  OrvErr ReadPanelAndFacCal(OrvAmsDisplay* disp);
  // The factory-calibration mirror's sensor child `child` (`label` in the lines: "ALS", "PROX")
  // where the panel's validity allows it; null when unset, invalid or missing, each logged (an
  // unset validity only where the row says).
  refcount::reffed_ptr<OrvRegistryNode> FacCalChild(const char* child, const char* label);

  // The panel's child of the device node, where there is one: its delays (ReadDelays; absent ones
  // kept), its "prox" child (ReadPanelProx) and its "als" child: its "lux_scale" ("lux_scale: %f";
  // a bad one fails), the arrays of `table` it gives (the row says whose prefix their lines
  // carry), ReadPanelLight and its gain ratios (ReadRatios). The first failure is returned.
  OrvErr ReadPanelNode(const char* panel_name, alsp_utils::BrightnessTable* table);
  // The light delays `node` holds; the second one's result is returned (kOrvErrNotFound where
  // absent). A chip without delays reads none.
  virtual OrvErr ReadDelays(const OrvRegistryNode* /*node*/) { return kOrvErrNone; }
  virtual OrvErr ReadPanelProx(const OrvLightPanelNode& /*panel*/) { return kOrvErrNone; }
  virtual OrvErr ReadPanelLight(const OrvRegistryNode* /*als*/) { return kOrvErrNone; }
  // The gain ratios `node` holds (each present one stored); a chip without them reads none.
  virtual OrvErr ReadRatios(const OrvRegistryNode* /*node*/) { return kOrvErrNone; }

  // The light's "EM_cycle_count_60Hz" and "rotation_step_size" of `als`; a missing or bad one
  // keeps its value ('Missing "EM_cycle_count_60Hz" als property, use default', and for the step
  // the row's first word).
  void ReadEmCycles(const OrvRegistryNode* als);
  void ReadRotationStep(const OrvRegistryNode* als);

  // The light's factory calibration, where the panel's validity allows it (FacCalChild): its
  // "lux_scale", gain ratios (ReadRatios) and, where they read, its delays (ReadDelays), then
  // ReadFacCalLight. Each failure is logged; always 0.
  OrvErr InitRegistryLightFacCal();
  virtual void ReadFacCalLight(const OrvRegistryNode* /*als*/) {}

  // The light's channel coefficients "c_coef", "r_coef", "g_coef" and "b_coef" from `als` into
  // coef_; the first missing one is logged ("Bad \"%s\" als property. (%d)") and returned.
  OrvErr ReadLightCoefficients(const OrvRegistryNode* als);

  // Interrupts on at the chip (`bits` into `reg`, "Failed to enable interrupts. (%d)") where the
  // line is delivered.
  OrvErr EnableInterrupts(uint8_t reg, uint8_t bits);
  // The interrupt's status register `reg` (its `name` for the line, "Failed to read %s register.
  // (%d)") into `*status`; false when it does not read or holds nothing.
  bool ReadInterruptStatus(uint8_t reg, const char* name, uint8_t* status);
  // The status written back, which clears it ("Failed to clear %s register. (%d)").
  void ClearInterruptStatus(uint8_t reg, const char* name, uint8_t status);
  // A stuck engine's registers for the watchdog's lines: `n` STATUS bytes from `status_reg` into
  // `status`, and ENABLE as the chip holds it, returned (a failed read is logged and leaves 0).
  uint8_t ReadStuckRegisters(uint8_t status_reg, uint8_t* status, size_t n);
  // The health watchdog started on the context, each period calling OnWatchdogTimer ("Failed to
  // start Watchdog timer. (%d)"); a failure leaves it off.
  OrvErr StartWatchdog(OrvTimer::Type type = OrvTimer::kOneShot);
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
  // The health check's period, for the chips that run one, and whether the light and the
  // proximity measured since its last period.
  OrvLightWatchdog watchdog_;
  bool light_activity_ = false;
  bool prox_activity_ = false;
  // The clients of the light and of the proximity (the chips that count them so).
  uint8_t als_clients_ = 0;
  uint8_t prox_clients_ = 0;
  // The device node's "priority", the sensors' unless their own nodes say otherwise.
  uint32_t priority_ = 0;
  // The gain bytes as written (the TMD3719 writes a third, its modulator's).
  uint8_t gains_[3] = {};
  // The persistence register as written.
  uint8_t pers_ = 0;
  // Per light channel, the increases asked in a row and not yet made.
  uint8_t gain_increases_[4] = {};
  // The light's interrupt band as written.
  uint32_t band_low_ = 0;
  uint32_t band_high_ = 0;
  // The lux formula's coefficients of the clear, red, green and blue channels.
  float coef_[4] = {1.0f, 0, 0, 0};
  // The lux's scale (a statistics column: written whole, read by the dump's thread) and a lux
  // reported in place of the measured one (-1: none).
  float lux_scale_ = -1;
  float lux_overwrite_ = -1;
  // The display's emission cycles at 60 Hz, and the delay rotation's step in its emission
  // periods.
  uint8_t em_cycles_;
  uint8_t rotation_step_ = 1;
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
  // The device listener's filter on the device node's path and the chip's sensor children.
  OrvErr InitDeviceListener();
  static void OnDisplayInfo(void* ctx, const OrvDispInfoContent& content);
  static void OnWatchdog(void* ctx);
  static void OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  static void OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  // The prefix of the registry set-up lines.
  const char* registry_prefix() const { return chip_.registry_lines_prefixed ? tag() : ""; }
};

// The engine's part that the display-synchronised chips (TCS3720, TMD3733) share: the display's
// information and the update it drives, the light's scale, ratios, gain override, brightness
// table, lux filter and persistence, the configured and the written light delay, the records and
// the text dump. Its calls run on the driver's context, the dump on the statistics reader's
// thread (it reads the delay and the scale, written atomically, and the panel as the probe left
// it).
class OrvAmsSyncEngine : public OrvAmsAlspEngine {
 public:
  // Takes a display-information event of the device's display: a display turned on restarts the
  // lux filter, a new operating rate configures its delay (OnOperatingRate), and a change of the
  // integration window runs the display update, whose result is returned: with every engine of
  // the chip stopped (the information counts as received; "Failed to clear ENABLE. (%d)"),
  // BeforeFollowDisplay, FollowDisplay and AfterFollowDisplay, each once the one before
  // succeeded, then ResumeAfterDisplay whatever they found. The first failure is returned.
  OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content) final;

  // What the tests read, on the context.
  uint32_t configured_delay_ns() const { return configured_delay_; }
  bool anti_aliasing() const { return disp_.anti_aliasing != 0; }
  bool is_fac_cal() const { return disp_.is_fac_cal; }
  OrvLightFacCalValidity validity() const final { return disp_.panel.validity; }
  int8_t gain_override() const { return gain_override_; }

  // Client counting, from the sensors' starts and stops: `prox` the proximity's clients, else the
  // light's. The chip's first client enables it (Enable), an engine's first client starts it
  // (StartEngine, then OnFirstClient once counted), and a start that leaves no client powers the
  // chip off again, as the stop of an engine's last client does after StopEngine, unless the chip
  // keeps its power (KeepsPower). The proximity's active state follows its count
  // (ReportProxActive). Each ends in the count line ("Start sampling. (Client count = %d, err =
  // %d)", for two kinds "(Client count (A/P) = %d/%d, err = %d)"); a start's or stop's own error is
  // returned.
  OrvErr StartClient(bool prox);
  OrvErr StopClient(bool prox);
  // A sensor type the chip does not have: "Cannot `what` sampling, unsupported type (%d),".
  OrvErr RefuseClient(const char* what, uint32_t type);

 protected:
  explicit OrvAmsSyncEngine(const OrvAmsAlspChip& chip) : OrvAmsAlspEngine(chip), ratios_(chip.gain_unity_code) {}

  // The registry at the probe, in this order: the priority, the device node (then
  // ReadDeviceNodeMore) and its light delays, the panel and the factory-calibration mirror, the
  // sensor children (InitRegistrySensors), the panel's node (InitRegistryByPanel) and the factory
  // calibration found (InitRegistryFacCal). The first failure ends it.
  OrvErr InitRegistry() final;
  virtual void ReadDeviceNodeMore(const OrvRegistryNode* /*node*/) {}
  virtual OrvErr InitRegistrySensors() = 0;
  // The light delays of the row's names (each bad value logged): a high-speed one read is the
  // configured delay, then OnHighSpeedDelayRead.
  OrvErr ReadDelays(const OrvRegistryNode* node) final;
  virtual void OnHighSpeedDelayRead() {}
  OrvErr ReadRatios(const OrvRegistryNode* node) final { return ratios_.Read(node, nullptr, tag()); }
  // The factory calibration the probe found (the light's, unless the chip has more).
  virtual void InitRegistryFacCal() { (void)InitRegistryLightFacCal(); }  // always 0

  // The configured delay has followed a new operating rate: the chip's delay follows it.
  virtual void OnOperatingRate() = 0;
  virtual OrvErr BeforeFollowDisplay() { return kOrvErrNone; }
  virtual OrvErr AfterFollowDisplay() = 0;
  virtual void ResumeAfterDisplay() = 0;
  // The light's integration window ("Failed to update ALS integration time. (%d)") and maximum
  // gain for the display's state; the first failure is returned.
  OrvErr FollowDisplay();
  // The light's start: FollowDisplay, then every channel at the override's code or the row's
  // start code ("Failed to initialize ALS gain. (%d)"), no increase pending.
  OrvErr StartLightGains();
  // The light's start with every reading interrupting: the band's register at the largest low
  // bound and a high one of 0 ("Failed to initialize ALS thresholds. (%d)"), then StartLightGains.
  OrvErr StartLightBandAndGains();
  virtual OrvErr UpdateAlsIntegrationTime() = 0;
  virtual OrvErr UpdateAlsMaxGain() = 0;

  // One emission period of the display at 60 Hz.
  uint32_t EmPeriodNs() const { return em_cycles_ != 0 ? 16'666'666u / em_cycles_ : 0; }
  // The anti-aliasing rotation's next delay before its adjustment: a step of emission periods
  // past the written one, back to the configured one past half the cycles.
  int64_t RotatedDelay() const {
    const int64_t period = EmPeriodNs();
    const int64_t next = static_cast<int64_t>(written_delay_) + delay_adjust_ + period * rotation_step_;
    const int64_t limit = static_cast<int64_t>(configured_delay_) + (em_cycles_ / 2 - 1) * period;
    return next > limit ? static_cast<int64_t>(configured_delay_) : next;
  }
  // The delay of the display's operating rate: the normal-speed one at 60 Hz, else the other.
  uint32_t RateDelay() const { return disp_.op_hz == 60 ? delays_.normal_speed_ns : delays_.high_speed_ns; }

  // The light's persistence: 1 (interrupts only outside the band) where the display is off, the
  // reading settled and the light's clients on change, else 0 (every reading) (WriteApers).
  OrvErr UpdateLightSampling(bool unsettled);
  // The light sensor's aggregate reporting mode (idle without the sensor).
  virtual uint32_t LightMode() const = 0;
  // The light engine on, where it is off: ENABLE := LightOnEnable ("Failed to enable light
  // sensor. (%d)"), then OnLightEnabled.
  OrvErr EnableLight();
  virtual uint8_t LightOnEnable() const = 0;
  virtual void OnLightEnabled() = 0;

  // A settled reading on a display that is on (outside a factory calibration) goes through the
  // lux filter: `*lux` (less the display's leakage) and `*slow` become its fast and slow means.
  void FilterLux(bool unsettled, float* lux, float* slow);

  // The device node's "als" child into `*als` ("Failed to get ambient light sensor parameters.
  // (%d)"), its "lux_scale" (unless `keep_set_scale` and one is set; 'Bad "lux_scale" als
  // property. (%d)'), gain ratios and channel coefficients; the first failure is returned.
  OrvErr ReadLightNode(bool keep_set_scale, refcount::reffed_ptr<OrvRegistryNode>* als);

  // A property change below the device node: a sensor child's (its own or its panel's) goes to
  // OnSensorChildChange, the rest to OnRegistryEventDevice.
  void OnDeviceNodeChange(OrvRegistryEvent* event) final;
  // An event below the factory-calibration mirror, applied while the panel's calibration is valid
  // (each skip logged): a sensor child's property to OnSensorChildChange, an added sensor child to
  // OnFacCalChildAdded.
  void OnFacCalNodeChange(OrvRegistryEvent* event) final;
  // `child`: the sensor child's name (may be null); `from_fac_cal`: the mirror's. The light's by
  // default.
  virtual void OnSensorChildChange(const char* /*child*/, OrvRegistryEvent* event, bool from_fac_cal) {
    OnLightPropChange(event->node(), event->prop(), from_fac_cal);
  }
  virtual void OnFacCalChildAdded(const char* /*child*/) {
    (void)InitRegistryLightFacCal();  // always 0
  }

  virtual OrvErr Enable() = 0;
  virtual OrvErr StartEngine(bool prox) = 0;
  virtual void OnFirstClient(bool /*prox*/) {}
  virtual void StopEngine(bool prox) = 0;
  virtual bool KeepsPower() const { return false; }
  virtual void ReportProxActive(bool /*active*/) {}
  bool AnyClient() const { return als_clients_ != 0 || prox_clients_ != 0; }

  // A light property without a row of the chip: the engine's ("gain_override", "lux_scale" and
  // "lux_overwrite") or a gain ratio.
  void OnOtherLightProp(OrvLightPropChange* change) final;
  // The override's code on every channel of the gain register, the override at most the row's
  // largest code.
  void EndGainOverride() final { gain_override_ = -1; }
  uint8_t SetGainOverride(uint8_t value) final;
  OrvErr WriteGainOverride(uint8_t code) final;
  // A live change of the device node's own properties: the chip's rows (ApplyDeviceProp), then
  // the engine's (the light delays, "trigger_override", "is_fac_cal" and "anti_aliasing", whose
  // change runs OnAntiAliasing). A name without a row changes nothing.
  void OnRegistryEventDevice(OrvRegistryEvent* event);
  virtual bool ApplyDeviceProp(OrvLightPropChange* /*change*/) { return false; }
  virtual void OnAntiAliasing() = 0;
  // A live "trigger_override" (0xFF when removed).
  virtual void OnTriggerOverride(uint8_t value) = 0;
  // A live light delay, with the chip's engines stopped: the normal-speed one (for a 60 Hz
  // operating rate) or the high-speed one. From the device node, the one of the display's rate
  // becomes the configured delay and ends the rotation ("Apply %s mode ALS delay: %d"); from a
  // sensor child the configured delay follows the rate. Then UpdateDelay writes it.
  void ApplyLiveDelay(uint32_t value, bool normal_speed, bool device_node);
  // The delay's anti-aliasing rotation ends.
  virtual void EndRotation() = 0;
  // The configured delay written, adjusted (logged).
  virtual OrvErr UpdateDelay() = 0;
  // ENABLE 0 before a live write ("Failed to clear ENABLE. (%d)"), the shadow after it ("Failed
  // to restore ENABLE. (%d)").
  void ClearEnable() { (void)WriteEnable(0, "Failed to clear ENABLE."); }            // logged
  void RestoreEnable() { (void)WriteEnable(enable_, "Failed to restore ENABLE."); }  // logged
  OrvErr DisableLight() { return EngineOff(chip_.als_enable, "light"); }
  OrvErr PauseLight() override { return DisableLight(); }
  OrvErr ResumeLight() override { return EnableLight(); }

  // The records: the statistics row `stat` in the driver's table and the text dump.
  OrvErr AddRecords(void* stat);
  void Unpublish() override;
  // The dump's lines after the delay, the panel and the scale; on the reader's thread.
  virtual void DumpMore(OrvLightDumpWriter* /*dump*/) const {}

  OrvAmsDisplay disp_;
  // A display-information event was taken since the probe.
  bool disp_received_ = false;
  // The light delays for the high-speed and the normal-speed (60 Hz) operating rate.
  OrvLightDelayPair delays_;
  // The delay configured (written atomically: the dump reads it), and the one last written.
  uint32_t configured_delay_ = 0;
  uint32_t written_delay_ = 0;
  // The written delay's correction for the integration window.
  int64_t delay_adjust_ = 0;
  OrvLightGainRatios ratios_;
  int8_t gain_override_ = -1;
  bool configured_ = false;
  alsp_utils::LuxFilter lux_filter_{};
  alsp_utils::BrightnessTable table_;
  OrvLightDeviceRecords records_;

 private:
  void LogClients(const char* what, OrvErr err) const;
  // ENABLE := `value` in the chip, the shadow kept; a failure logged with `failure`.
  OrvErr WriteEnable(uint8_t value, const char* failure);
  static void DumpText(void* ctx, char* buf, size_t size);
};

}  // namespace orv
