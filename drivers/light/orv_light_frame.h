// The frame every display-coupled light driver has around its chip, built once: the filter of its
// prefix registry listeners and the listener itself, the factory-calibration mirror of its node
// with the panel's validity, the display panel's node, the 28 per-gain channel ratios, the
// display-information listener, the watchdog timer and the text-dump writer. Each piece logs with
// the driver's prefix (its OrvChipDriverInfo::log_prefix, such as "TCS3720: ").
//
// Everything here runs where the driver's device runs it: the probe and the teardown on the
// device manager's thread, the callbacks and the rest on the driver's context. The classes take
// no lock of their own beyond what their parts (registry, timers, events) take.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_disp_info_server_mgr.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_text_dump.h"
#include "core/orv_timer.h"
#include "core/orv_worker.h"
#include "drivers/common/orv_chip_bus.h"
#include "drivers/common/orv_device_stats.h"
#include "drivers/common/orv_driver_props.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sample_reporter.h"

namespace orv {

// ---- Registry paths and listeners ----

// Which of a light device's registry paths an event belongs to. A prefix listener on
// "/dev/tcs3720/1" also hears "/dev/tcs3720/10/als"; the filter keeps the base path itself, its
// sensor children ("als", "prox", ...), the selected panel node and that panel's sensor children.
// Set up before its listener starts, read-only afterwards.
class OrvLightPathFilter {
 public:
  static constexpr size_t kMaxChildren = 4;

  enum class Place : uint8_t { kNone, kBase, kChild, kPanel, kPanelChild };

  // `children`: the sensor children's names (kept, not copied; at most kMaxChildren).
  OrvErr Init(const char* base, const char* const* children, size_t count);
  // The panel node below the base; "" or null: none.
  OrvErr SetPanel(const char* panel_name);

  // Where `path` lies; for a child, `*child` gets its name (may be null).
  Place Classify(const char* path, const char** child = nullptr) const;
  bool Accepts(const char* path) const { return Classify(path) != Place::kNone; }
  const char* base() const { return base_.c_str(); }

 private:
  // The name of `path` after `prefix` and '/', when it is one of the children.
  const char* ChildAfter(const char* path, size_t prefix) const;

  OrvString base_;
  OrvString panel_;
  const char* children_[kMaxChildren] = {};
  size_t count_ = 0;
};

// The driver's node listener on a path (which may not exist yet) and the nodes below it, through
// the filter above, on the driver's worker. Listen and Stop on one thread; the callback on the
// worker. Stop, and the listener's end, wait for a call in progress elsewhere, and calls posted but
// not run go with it.
class OrvLightListener {
 public:
  using Callback = void (*)(void* ctx, OrvRegistryEvent* event);

  // Set up before Listen; read-only while listening.
  OrvLightPathFilter& filter() { return filter_; }
  // Events of `mask` (as for OrvRegistryMgr::RegisterEventListener; the subtree is always heard)
  // at the filter's places. kOrvErrNotAvailable without a listener.
  OrvErr Listen(uint32_t mask, Callback cb, void* ctx, OrvWorker* worker);
  void Stop() { node_.Stop(); }

 private:
  static void OnEvent(void* self, OrvRegistryEvent* event);

  OrvLightPathFilter filter_;
  Callback cb_ = nullptr;
  void* ctx_ = nullptr;
  // Declared last: it goes first, waiting for a call that reads the members above.
  OrvNodeListener node_;
};

// Whether a device's factory calibration may be applied, from its display panel.
enum class OrvLightFacCalValidity : uint32_t { kInvalid = 0, kValid = 1, kUnset = 2 };

// The factory-calibration mirror of a device node: "/fac_cal" followed by the node's path. The
// node may appear later; Update looks it up until it is found.
class OrvLightFacCalNode {
 public:
  // Builds the path ("Failed to assign fac_cal_node_path. (%d)", "Failed to get device registry
  // node path. (%d)", "Failed to appendf fac_cal_node_path. (%d)").
  OrvErr BuildPath(const OrvRegistryNode* device_node, const char* prefix);
  // kOrvErrNone once held ("Found %s.", unless the driver logs its own: `log_found` false);
  // kOrvErrNotFound while missing ("Fac_cal registry path %s not found yet.", a warning, unless
  // the driver logs its own: `log_missing` false); another lookup error as it is.
  OrvErr Update(const char* prefix, bool log_missing = true, bool log_found = true);
  void Clear() { node_ = nullptr; }

  const char* path() const { return path_.c_str(); }
  // Null until found.
  OrvRegistryNode* node() const { return node_.get(); }

 private:
  OrvString path_;
  refcount::reffed_ptr<OrvRegistryNode> node_;
};

// What a device reads of its display's panel node, "/dev/display_info/<display id>": the panel
// name (the device node's child of that name overrides the device's values) and, from
// "panel_is_original", the factory calibration's validity (valid in factory-calibration mode).
// A missing node or property leaves the validity unset; a property that cannot be read is an
// error. Each outcome has the driver's line.
struct OrvLightPanel {
  static constexpr char kDispInfoNodePath[] = "/dev/display_info";

  OrvErr Read(uint8_t display_id, bool is_fac_cal, const char* prefix);
  // Whether a panel name was read.
  bool named() const { return name.text() != nullptr && name.text()[0] != '\0'; }

  OrvRegistryPropValue name;
  OrvLightFacCalValidity validity = OrvLightFacCalValidity::kUnset;
};

// The validity of a device's factory calibration decided by its display panel's serial: the
// serial the panel reports ("panel_serial" of its node) against the one the calibration was taken
// on ("panel_serial" of the factory node's "als" child), with the panel's "panel_is_original". A
// panel that is not original makes the data invalid, an original one valid; while unknown, only
// differing serials make them invalid. The owner decides once, when the factory serial can first
// be read (or at once in factory-calibration mode), and keeps the result.
class OrvLightSerialCheck {
 public:
  static constexpr uint32_t kNotOriginal = 0;
  static constexpr uint32_t kOriginal = 1;
  static constexpr uint32_t kOriginalUnknown = 2;

  enum class Match : uint8_t { kNone = 0, kEqual = 1, kDiffer = 2 };

  // How two serials compare; a missing one (null or "") gives kNone.
  static Match Compare(const char* current, const char* factory);
  // The rule itself, by "panel_is_original" as read (kNotOriginal, kOriginal, kOriginalUnknown).
  static OrvLightFacCalValidity Rule(uint32_t panel_is_original, Match match);

  // The panel node's "panel_serial" ("Panel serial is %s") and "panel_is_original" (1 original,
  // another value not; "panel_is_original is %d"). Absent: "No '%s' property found." and
  // kOrvErrNotFound, the value staying unknown; another failure: "Failed to read '%s' (%d)" and
  // that error.
  OrvErr ReadPanelSerial(const OrvRegistryNode* panel_node, const char* prefix);
  OrvErr ReadPanelIsOriginal(const OrvRegistryNode* panel_node, const char* prefix);
  // The factory serial of the factory node's "als" child ("Fac-cal panel_serial:%s."); absent
  // leaves none and is kOrvErrNone; another failure is returned.
  OrvErr ReadFactorySerial(const OrvRegistryNode* factory_als, const char* prefix);

  // Applies the rule to what was read, with its lines: "Panel is not original but serial(%s)
  // match.", "Panel is original but serial(cur:%s, fac:%s) don't match." (warnings) and "Fac_cal
  // data is %s." ("valid" or "invalid").
  OrvLightFacCalValidity Decide(const char* prefix) const;

  const char* panel_serial() const { return panel_serial_.text(); }
  const char* factory_serial() const { return factory_serial_.text(); }
  uint32_t panel_is_original() const { return panel_is_original_; }

 private:
  OrvRegistryPropValue panel_serial_;
  OrvRegistryPropValue factory_serial_;
  uint32_t panel_is_original_ = kOriginalUnknown;
};

// ---- Calibration ----

// The response of each colour channel (clear, red, green, blue) at gain codes 6 to 12 relative to
// a unity gain code (10 unless the chip's is another), as "<channel>_gain<code>_ratio" of an
// "als" node; -1 while not set.
class OrvLightGainRatios {
 public:
  enum Channel : uint8_t { kClear = 0, kRed = 1, kGreen = 2, kBlue = 3 };
  static constexpr uint8_t kFirstCode = 6;
  static constexpr uint8_t kLastCode = 12;
  static constexpr uint8_t kUnityCode = 10;
  static constexpr size_t kCount = 4 * (kLastCode - kFirstCode + 1);

  explicit OrvLightGainRatios(uint8_t unity_code = kUnityCode);

  // Reads the ratios of `node`, code by code and each code for the four channels, or only
  // `only_name` when given (a live change). Each present one is stored ("<name>: %f"); an absent
  // one is skipped, the last one too; one that does not parse ends the reading with its error
  // ("Bad "<name>" als property. (%d)").
  OrvErr Read(const OrvRegistryNode* node, const char* only_name, const char* prefix);
  // The ratio a reading uses for `channel` at `code`: 1 at the unity code, the stored one for codes 6 to
  // 12, the code-6 ratio scaled by 2^(6 - code) otherwise. A ratio still unset is used as it is
  // (-1), with one error line for it until it is set.
  float Ratio(Channel channel, uint8_t code, const char* prefix);
  // The index of a ratio's property name, or -1.
  static int IndexOf(const char* name);
  static const char* NameOf(size_t index);
  float value(size_t index) const { return ratios_[index]; }

 private:
  const uint8_t unity_code_;
  float ratios_[kCount];
  // Unset ratios that were reported, bit by index.
  uint32_t reported_ = 0;
};

// ---- Running ----

// The device's subscription to the "Display Info Server" events, on its worker. A call posted
// before Stop finds the device gone and does nothing, so the listener never outlives what it
// calls. Start on the probe's thread; Stop on the driver's context; the callback there too.
class OrvLightDisplayListener {
 public:
  using Callback = void (*)(void* ctx, const OrvDispInfoContent& content);

  OrvLightDisplayListener();
  ~OrvLightDisplayListener();

  // kOrvErrNotAvailable without the server; kOrvErrNoMem without memory.
  OrvErr Start(OrvWorker* worker, Callback cb, void* ctx);
  // Idempotent.
  void Stop();

 private:
  class Link;
  static void OnEvent(void* link, OrvEvent* event);

  refcount::reffed_ptr<OrvEventType> type_;
  refcount::reffed_ptr<Link> link_;
  OrvEventListener* listener_ = nullptr;
};

// A watchdog that checks every 5 s whether the chip still measures: a timer on the driver's worker
// (heap 1), one-shot and re-armed by each check, or recurring. On the driver's context.
class OrvLightWatchdog {
 public:
  static constexpr uint64_t kPeriodNs = 5'000'000'000;

  ~OrvLightWatchdog() { Cancel(); }

  OrvErr Start(OrvWorker* worker, OrvTimer::Fn fn, void* ctx, OrvTimer::Type type = OrvTimer::kOneShot);
  // Arms it again for one period.
  OrvErr Restart();
  // Cancels and drops the timer; idempotent.
  void Cancel();
  bool armed() const { return static_cast<bool>(timer_); }

 private:
  refcount::reffed_ptr<OrvTimer> timer_;
};

// The on-change rule of a sample whose first value alone counts (a proximity's distance): the
// base reporter's on that value.
class OrvFirstValueOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override {
    return count >= 1 && OrvOnChangeSampleReporter::IsChangeEvent(values, 1);
  }
};

// The on-change rule of a light's 16-value lux sample: a lux (value 0) that moved by more than
// its step (5 lux while the display is off, value 10 being 0, else 0.5 lux, or 7.5 % of the last
// lux reported) in both it and the slow-window lux (value 13), and a fall to 0. The base reporter
// also reports each change of accuracy.
class OrvLuxOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  static constexpr int kValues = 16;
  bool IsChangeEvent(const float* values, int count) override;
};

// What a light device publishes beside its sensors, on the probe's thread and removed by its
// teardown (idempotent): its row of the driver's statistics table and its text dump, whose
// registration failure is logged ("Failed to register debug callback, error = %d.") and fails
// nothing.
class OrvLightDeviceRecords {
 public:
  ~OrvLightDeviceRecords() { Remove(nullptr); }
  OrvErr AddStatRow(OrvStatTable* table, void* record);
  void RegisterDump(const char* name, OrvTextDumpFn fn, void* ctx, const char* prefix);
  // The dump, and the row from `table` (null: the row only let go).
  void Remove(OrvStatTable* table);

 private:
  const char* dump_name_ = nullptr;
  refcount::reffed_ptr<OrvStatRow> row_;
};

// A text dump's lines ("<name> = <value>"), on the skeleton's dump text, and the driver's closing
// line ("Dumped state, used %zu/%zu bytes."). An empty dump is an empty text.
class OrvLightDumpWriter : public OrvDumpText {
 public:
  OrvLightDumpWriter(char* buf, size_t size);

  void Int(const char* name, long value) { Append("%s = %ld\n", name, value); }
  void Text(const char* name, const char* value) { Append("%s = %s\n", name, value); }
  void Float(const char* name, double value) { Append("%s = %f\n", name, value); }
  void Finish(const char* prefix) const;
};

}  // namespace orv
