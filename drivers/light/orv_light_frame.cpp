/*
 * Provides the parts a light sensor driver needs around its sampling: registry path watching,
 * factory calibration lookup and validity, gain ratios, display events, a watchdog, lux change
 * detection and debug records. The parts are largely independent, and the driver feeds results
 * from one to the next. Calibration needs BuildPath before Update, and the serial check needs its
 * Read methods before Decide. Listeners, the timer and the records each pair a start with a stop
 * that can be repeated. Service instances are tested for null before use, since they may not be
 * up.
 */
#include "drivers/light/orv_light_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {

// ---- Path filter and listener ----

OrvErr OrvLightPathFilter::Init(const char* base, const char* const* children, size_t count) {
  // Checked before anything is stored, so a list that is too long leaves the filter as it was.
  if (count > kMaxChildren) {
    return kOrvErrTooBig;
  }
  size_t n = std::strlen(base);
  // Classify expects the separator right after the base, so "/a/b//" is kept as "/a/b". A lone "/"
  // stays.
  while (n > 1 && base[n - 1] == '/') {
    n--;
  }
  OrvErr err = base_.assign(base, n);
  if (err != kOrvErrNone) {
    return err;
  }
  for (size_t i = 0; i < count; i++) {
    children_[i] = children[i];
  }
  count_ = count;
  return kOrvErrNone;
}

OrvErr OrvLightPathFilter::SetPanel(const char* panel_name) {
  // Null and "" both mean no panel, and Classify then yields neither kPanel nor kPanelChild.
  return panel_.assign(panel_name != nullptr ? panel_name : "");
}

// `prefix` is the length of the part already matched. The whole rest must equal a child name, so
// with child "x" a path ending in "/x" matches while "/x/y" does not.
const char* OrvLightPathFilter::ChildAfter(const char* path, size_t prefix) const {
  if (path[prefix] != '/') {
    return nullptr;
  }
  const char* name = path + prefix + 1;
  for (size_t i = 0; i < count_; i++) {
    if (std::strcmp(name, children_[i]) == 0) {
      return children_[i];
    }
  }
  return nullptr;
}

// With base "/als", child "cal" and panel "p1", "/als" is kBase, "/als/cal" kChild, "/als/p1"
// kPanel and "/als/p1/cal" kPanelChild. Children are tried before the panel, so a panel named like
// a child is classed as the child. *child is written only for the two child places.
OrvLightPathFilter::Place OrvLightPathFilter::Classify(const char* path, const char** child) const {
  const char* base = base_.c_str();
  const size_t n = std::strlen(base);
  // An empty base must be refused here, because a strncmp over 0 characters would match any path.
  if (n == 0 || std::strncmp(path, base, n) != 0) {
    return Place::kNone;
  }
  if (path[n] == '\0') {
    return Place::kBase;
  }
  if (const char* name = ChildAfter(path, n)) {
    if (child != nullptr) {
      *child = name;
    }
    return Place::kChild;
  }
  const char* panel = panel_.c_str();
  const size_t p = std::strlen(panel);
  if (p == 0 || path[n] != '/' || std::strncmp(path + n + 1, panel, p) != 0) {
    return Place::kNone;
  }
  // The panel matched only as a prefix so far. For panel "p1" and "/als/p12" the character at
  // `end` is '2', neither the end nor a '/', so the result is kNone.
  const size_t end = n + 1 + p;
  if (path[end] == '\0') {
    return Place::kPanel;
  }
  if (const char* name = ChildAfter(path, end)) {
    if (child != nullptr) {
      *child = name;
    }
    return Place::kPanelChild;
  }
  return Place::kNone;
}

OrvErr OrvLightListener::Listen(uint32_t mask, Callback cb, void* ctx, OrvWorker* worker) {
  Stop();
  // Set before ListenPath, because OnEvent reads both and may run as soon as the registration
  // exists. The registration holds `this`, so the object must stay in place while it listens.
  cb_ = cb;
  ctx_ = ctx;
  return node_.ListenPath(filter_.base(), mask, &OnEvent, this, worker);
}

void OrvLightListener::OnEvent(void* self, OrvRegistryEvent* event) {
  auto* listener = static_cast<OrvLightListener*>(self);
  if (listener->filter_.Accepts(event->path())) {
    listener->cb_(listener->ctx_, event);
  }
}

// ---- Factory calibration and panel ----

OrvErr OrvLightFacCalNode::BuildPath(const OrvRegistryNode* device_node, const char* prefix) {
  // The path is "/fac_cal" followed by the device's own path: a device at "/soc/als" gives
  // "/fac_cal/soc/als". If the device path cannot be read, path_ is left as the bare prefix, so
  // Update depends on a successful BuildPath.
  OrvErr err = path_.assign("/fac_cal");
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to assign fac_cal_node_path. (%d)", prefix, static_cast<int>(err));
    return err;
  }
  OrvString device_path;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  err = registry != nullptr ? registry->GetNodePath(device_node, &device_path) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to get device registry node path. (%d)", prefix, static_cast<int>(err));
    return err;
  }
  err = path_.appendf("%s", device_path.c_str());
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to appendf fac_cal_node_path. (%d)", prefix, static_cast<int>(err));
  }
  return err;
}

OrvErr OrvLightFacCalNode::Update(const char* prefix, bool log_missing, bool log_found) {
  // Once found, the node is kept and later calls return at once, so a driver can call this
  // repeatedly until the node appears.
  if (node_) {
    return kOrvErrNone;
  }
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(path_.c_str(), &node_) : kOrvErrNotAvailable;
  if (err == kOrvErrNone && log_found) {
    ORV_LOGD("%sFound %s.", prefix, path_.c_str());
  } else if (err == kOrvErrNotFound && log_missing) {
    ORV_LOGW("%sFac_cal registry path %s not found yet.", prefix, path_.c_str());
  }
  return err;
}

namespace {

// A panel property: kOrvErrNone when read, kOrvErrNotFound when absent (debug line), another
// error with its line.
template <class T>
OrvErr ReadPanelProp(const OrvRegistryNode* node, const char* name, T* out, const char* prefix) {
  OrvErr err = node->GetPropValue(name, out);
  if (err == kOrvErrNotFound) {
    ORV_LOGD("%sNo '%s' property found.", prefix, name);
  } else if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to read '%s' (%d)", prefix, name, static_cast<int>(err));
  }
  return err;
}

}  // namespace

OrvErr OrvLightPanel::Read(uint8_t display_id, bool is_fac_cal, const char* prefix) {
  char path[32];
  std::snprintf(path, sizeof(path), "%s/%d", kDispInfoNodePath, display_id);
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(path, &node) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("%sCannot find %s (err:%d)", prefix, path, static_cast<int>(err));
    // A missing display node is logged but is not a failure: the caller gets kOrvErrNone with name
    // and validity unchanged. Below, an absent property likewise leaves its field alone, while any
    // other read error is returned.
    return kOrvErrNone;
  }
  err = ReadPanelProp(node.get(), "panel_name", &name, prefix);
  if (err == kOrvErrNone) {
    ORV_LOGD("%sPanel name is %s", prefix, name.text() != nullptr ? name.text() : "");
  } else if (err != kOrvErrNotFound) {
    return err;
  }
  uint32_t original = 0;
  err = ReadPanelProp(node.get(), "panel_is_original", &original, prefix);
  if (err == kOrvErrNone) {
    // The condition groups as (is_fac_cal || original == 1). With is_fac_cal set, an original
    // value of 0 still gives kValid.
    validity = is_fac_cal || original == 1 ? OrvLightFacCalValidity::kValid : OrvLightFacCalValidity::kInvalid;
    ORV_LOGD("%sfac_cal_data_is_valid_ is %d", prefix, static_cast<int>(validity));
  } else if (err != kOrvErrNotFound) {
    return err;
  }
  return kOrvErrNone;
}

// ---- Factory data checked by the panel's serial ----

OrvLightSerialCheck::Match OrvLightSerialCheck::Compare(const char* current, const char* factory) {
  // A missing or empty serial is unknown, not different, so two empty serials do not count as
  // equal either.
  if (current == nullptr || factory == nullptr || current[0] == '\0' || factory[0] == '\0') {
    return Match::kNone;
  }
  return std::strcmp(current, factory) == 0 ? Match::kEqual : Match::kDiffer;
}

OrvLightFacCalValidity OrvLightSerialCheck::Rule(uint32_t panel_is_original, Match match) {
  // The panel's flag outranks the serials, which count only when the flag is neither value. Even
  // then only a proven difference invalidates the data: with no serials to compare the result is
  // kValid.
  if (panel_is_original == kNotOriginal) {
    return OrvLightFacCalValidity::kInvalid;
  }
  if (panel_is_original == kOriginal) {
    return OrvLightFacCalValidity::kValid;
  }
  return match == Match::kDiffer ? OrvLightFacCalValidity::kInvalid : OrvLightFacCalValidity::kValid;
}

OrvErr OrvLightSerialCheck::ReadPanelSerial(const OrvRegistryNode* panel_node, const char* prefix) {
  OrvErr err = ReadPanelProp(panel_node, "panel_serial", &panel_serial_, prefix);
  if (err == kOrvErrNone) {
    ORV_LOGD("%sPanel serial is %s", prefix, panel_serial() != nullptr ? panel_serial() : "");
  }
  return err;
}

OrvErr OrvLightSerialCheck::ReadPanelIsOriginal(const OrvRegistryNode* panel_node, const char* prefix) {
  uint32_t value = 0;
  OrvErr err = ReadPanelProp(panel_node, "panel_is_original", &value, prefix);
  if (err == kOrvErrNone) {
    // Any value other than 1 counts as not original. An absent property keeps the earlier state,
    // so "unknown" stays distinct from "not original".
    panel_is_original_ = value == 1 ? kOriginal : kNotOriginal;
    ORV_LOGD("%spanel_is_original is %d", prefix, static_cast<int>(panel_is_original_));
  }
  return err;
}

OrvErr OrvLightSerialCheck::ReadFactorySerial(const OrvRegistryNode* factory_als, const char* prefix) {
  OrvErr err = factory_als->GetPropValue("panel_serial", &factory_serial_);
  if (err == kOrvErrNotFound) {
    // Clearing keeps a serial from an earlier read out of the next Compare. Absence is success
    // here, whereas ReadPanelSerial and ReadPanelIsOriginal hand kOrvErrNotFound to the caller.
    factory_serial_.Clear();
    return kOrvErrNone;
  }
  if (err == kOrvErrNone) {
    ORV_LOGD("%sFac-cal panel_serial:%s.", prefix, factory_serial() != nullptr ? factory_serial() : "");
  }
  return err;
}

OrvLightFacCalValidity OrvLightSerialCheck::Decide(const char* prefix) const {
  const Match match = Compare(panel_serial(), factory_serial());
  const OrvLightFacCalValidity validity = Rule(panel_is_original_, match);
  // Conflicts between flag and serials are only logged; Rule has already settled the result.
  // Compare gives kEqual or kDiffer only for two non-empty serials, so the strings printed here
  // are not null.
  if (panel_is_original_ == kNotOriginal && match == Match::kEqual) {
    ORV_LOGW("%sPanel is not original but serial(%s) match.", prefix, panel_serial());
  } else if (panel_is_original_ == kOriginal && match == Match::kDiffer) {
    ORV_LOGW("%sPanel is original but serial(cur:%s, fac:%s) don't match.", prefix, panel_serial(),
             factory_serial());
  }
  ORV_LOGI("%sFac_cal data is %s.", prefix, validity == OrvLightFacCalValidity::kValid ? "valid" : "invalid");
  return validity;
}

// ---- Gain ratios ----

namespace {

// Ratio indexes this array by Channel, and the table of names by position modulo 4, so the order
// must match the enum's values.
constexpr const char* kChannelNames[] = {"clear", "red", "green", "blue"};
constexpr size_t kCodes = OrvLightGainRatios::kLastCode - OrvLightGainRatios::kFirstCode + 1;

// Code by code, each code for the four channels: "clear_gain6_ratio", "red_gain6_ratio", ...
struct RatioNames {
  char names[OrvLightGainRatios::kCount][24];
  RatioNames() {
    for (size_t i = 0; i < OrvLightGainRatios::kCount; i++) {
      std::snprintf(names[i], sizeof(names[i]), "%s_gain%d_ratio", kChannelNames[i % 4],
                    static_cast<int>(OrvLightGainRatios::kFirstCode + i / 4));
    }
  }
};

const RatioNames& Names() {
  // Built on first use and only once, even if threads race to it. Pointers from NameOf stay valid
  // because the table lives as long as the program.
  static const RatioNames names;
  return names;
}

}  // namespace

OrvLightGainRatios::OrvLightGainRatios(uint8_t unity_code) : unity_code_(unity_code) {
  for (float& r : ratios_) {
    // -1 marks a ratio that was not read. Ratio compares with exactly this value, so both places
    // must change together.
    r = -1.0f;
  }
}

const char* OrvLightGainRatios::NameOf(size_t index) { return index < kCount ? Names().names[index] : ""; }

int OrvLightGainRatios::IndexOf(const char* name) {
  for (size_t i = 0; i < kCount; i++) {
    if (std::strcmp(name, Names().names[i]) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A null `only_name` reads every ratio; a name outside the table reads nothing and still returns
// kOrvErrNone. An absent property keeps the ratio already held. A bad one ends the loop, and
// ratios stored before it remain.
OrvErr OrvLightGainRatios::Read(const OrvRegistryNode* node, const char* only_name, const char* prefix) {
  for (size_t i = 0; i < kCount; i++) {
    const char* name = Names().names[i];
    if (only_name != nullptr && std::strcmp(only_name, name) != 0) {
      continue;
    }
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      continue;
    }
    if (err != kOrvErrNone) {
      ORV_LOGE("%sBad \"%s\" als property. (%d)", prefix, name, static_cast<int>(err));
      return err;
    }
    ratios_[i] = value;
    // Rearms the error line in Ratio, should the value just read be -1 again.
    reported_ &= ~(1u << i);
    ORV_LOGI("%s%s: %f", prefix, name, value);
  }
  return kOrvErrNone;
}

float OrvLightGainRatios::Ratio(Channel channel, uint8_t code, const char* prefix) {
  // The unity code is 1 by definition and returns before the table is used, so it needs no
  // property and raises no error.
  if (code == unity_code_) {
    return 1.0f;
  }
  const bool in_range = code >= kFirstCode && code <= kLastCode;
  // Four channels per code: channel 3 at the code after kFirstCode is 1 * 4 + 3 = 7. A code
  // outside the range borrows the entry of kFirstCode.
  const size_t index = (in_range ? code - kFirstCode : 0) * 4 + channel;
  const float ratio = ratios_[index];
  // One line per table entry, not per call, as this may run for every sample. Codes outside the
  // range share the bit of kFirstCode.
  if (ratio == -1.0f && (reported_ & (1u << index)) == 0) {
    reported_ |= 1u << index;
    ORV_LOGE("%sGain ratio %s is not set; the %s channel counts negative at gain %d.", prefix, NameOf(index),
             kChannelNames[channel], static_cast<int>(code));
  }
  // Outside the range each step down in code doubles the borrowed ratio: two below kFirstCode, a
  // ratio of 16 becomes 16 * 4 = 64. An unset ratio stays negative after scaling.
  return in_range ? ratio : ratio * std::ldexp(1.0f, kFirstCode - code);
}

static_assert(OrvLightGainRatios::kCount <= 32, "the reported bits fit one word");
// Ties the index formula to the array: the last code's channel 3 lands on (kCodes - 1) * 4 + 3 =
// kCount - 1.
static_assert(kCodes * 4 == OrvLightGainRatios::kCount);

// ---- Display listener ----

class OrvLightDisplayListener::Link : public OrvRefCounted {
 public:
  // Stands between the event type and the driver, so that a late event reaches this counted object
  // and not a driver that may be gone. Null `ctx` means cut, so a callback started with a null
  // context would never run.
  Link(Callback cb, void* ctx) : cb_(cb), ctx_(ctx) {}
  // Both on the driver's context.
  void Call(const OrvDispInfoContent& content) const {
    if (ctx_ != nullptr) {
      cb_(ctx_, content);
    }
  }
  void Cut() { ctx_ = nullptr; }

 private:
  const Callback cb_;
  void* ctx_;
};

OrvLightDisplayListener::OrvLightDisplayListener() = default;

OrvLightDisplayListener::~OrvLightDisplayListener() { Stop(); }

OrvErr OrvLightDisplayListener::Start(OrvWorker* worker, Callback cb, void* ctx) {
  Stop();
  refcount::reffed_ptr<OrvDispInfoServer> server = OrvDispInfoServerMgr::disp_info_server_;
  refcount::reffed_ptr<OrvEventType> type = server ? server->display_event_type() : nullptr;
  if (!type) {
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<Link> link = OrvMakeReffed<Link>(kOrvHeapMain, cb, ctx);
  if (!link) {
    return kOrvErrNoMem;
  }
  OrvErr err = type->AddListenerRcCtx(worker, &OnEvent, link.get(), &listener_);
  if (err != kOrvErrNone) {
    return err;
  }
  // Taken over only once the listener is in; on an earlier return both members stay null, as Stop
  // left them. type_ is kept so that Stop removes the listener from the same event type.
  type_ = std::move(type);
  link_ = std::move(link);
  return kOrvErrNone;
}

void OrvLightDisplayListener::Stop() {
  // Removal needs type_, so type_ is released last. The null checks make a second Stop, or the
  // destructor after one, do nothing.
  if (listener_ != nullptr) {
    type_->RemoveListener(listener_);
    listener_ = nullptr;
  }
  if (link_) {
    // Calls posted before the removal still come; they find nothing to call.
    link_->Cut();
    link_ = nullptr;
  }
  type_ = nullptr;
}

void OrvLightDisplayListener::OnEvent(void* link, OrvEvent* event) {
  // The cast holds because Start adds this handler to the display event type alone.
  static_cast<Link*>(link)->Call(static_cast<OrvDispEvent*>(event)->content());
}

// ---- Watchdog ----

OrvErr OrvLightWatchdog::Start(OrvWorker* worker, OrvTimer::Fn fn, void* ctx, OrvTimer::Type type) {
  return OrvTimer::AddTimer(OrvChrono::FromNs(kPeriodNs), type, worker, fn, ctx, &timer_, kOrvHeapMain);
}

OrvErr OrvLightWatchdog::Restart() { return timer_ ? timer_->Restart(kPeriodNs) : kOrvErrNotAvailable; }

void OrvLightWatchdog::Cancel() {
  // timer_ is emptied before the cancel, so Restart already reports kOrvErrNotAvailable by then,
  // while the local reference keeps the timer alive through the call.
  refcount::reffed_ptr<OrvTimer> timer = std::move(timer_);
  if (timer) {
    timer->Cancel();
  }
}

// ---- Reporting and records ----

bool OrvLuxOnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  if (!has_last_reported_) {
    return true;
  }
  // An unexpected count is no change; this also guards the reads of values[10] and values[13]
  // below.
  if (count != kValues) {
    return false;
  }
  const float last = last_reported_.values[0];
  // Zero needs its own case. With last = 3 and a step of 5, `low` is clamped to 0 and no value of
  // 0 is below it, so darkness would go unreported.
  if (values[0] == 0.0f && last > 0.0f) {
    return true;
  }
  const float step = values[10] == 0.0f ? 5.0f : 0.5f;
  // The band is 7.5% of the last report, but at least `step`. With a step of 5, last = 100 gives
  // about 92.5 to 107.5, while last = 20 gives 15 to 25 because 1.5 is below the step.
  const float d = std::max(step, 0.075f * last);
  const float low = std::max(last - d, 0.0f);
  // Both values must leave the band on the same side: around 100, a pair of 110 and 105 is not a
  // change.
  return (values[0] < low && values[13] < low) || (values[0] > last + d && values[13] > last + d);
}

OrvErr OrvLightDeviceRecords::AddStatRow(OrvStatTable* table, void* record) { return table->AddRow(record, &row_); }

void OrvLightDeviceRecords::RegisterDump(const char* name, OrvTextDumpFn fn, void* ctx, const char* prefix) {
  OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_;
  OrvErr err = dumps != nullptr ? dumps->RegisterDumpCallback(name, fn, ctx) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to register debug callback, error = %d.", prefix, static_cast<int>(err));
    return;
  }
  // Kept only after success, so Remove unregisters just what was registered. Only the pointer is
  // stored, so the name must outlive the registration.
  dump_name_ = name;
}

void OrvLightDeviceRecords::Remove(OrvStatTable* table) {
  // Taking the name and the row out of their members first makes a second Remove harmless. The row
  // reference is released even when `table` is null.
  if (const char* name = std::exchange(dump_name_, nullptr)) {
    if (OrvTextDumpMgrInst* dumps = OrvTextDumpMgr::inst_) {
      dumps->UnregisterDumpCallback(name);
    }
  }
  refcount::reffed_ptr<OrvStatRow> row = std::move(row_);
  if (row && table != nullptr) {
    table->RemoveRow(row.get());
  }
}

// ---- Dump writer ----

OrvLightDumpWriter::OrvLightDumpWriter(char* buf, size_t size) : OrvDumpText(buf, size) {
  // `this->` is needed because the parameter hides the method. The terminator makes an unused dump
  // read as an empty string, and a buffer of size 0 is not touched.
  if (this->size() != 0) {
    buf[0] = '\0';
  }
}

void OrvLightDumpWriter::Finish(const char* prefix) const {
  ORV_LOGD("%sDumped state, used %zu/%zu bytes.", prefix, used(), size());
}

}  // namespace orv
