/*
 * Loads the device's settings from the registry in layers, where later sources override earlier
 * ones: the base nodes, then the node of the fitted panel, then factory calibration. InitRegistry
 * runs the sequence, and its order matters because the display node supplies the panel name and
 * parsing a scale resets the baseline that factory data may replace. The same proximity parser
 * serves base and panel nodes, with required properties enforced only for the base. Factory
 * proximity values are optional, and a missing one leaves a warning instead of stopping
 * initialization.
 */
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <tuple>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3719_device.h"
#include "drivers/light/tmd3719_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3719 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Registry ----

OrvErr Device::InitRegistry() {
  // Ratios that the registry does not supply keep -1, which sets them apart from loaded ones.
  for (auto& row : ratio_) {
    std::fill(std::begin(row), std::end(row), -1.0f);
  }
  OrvRegistryNode* device_node = node();
  // "intr_id" is the interrupt line's, read with the bus.
  if (!ReadPriority("Sensor priority not found.")) {
    priority_ = 0;
  }
  uint32_t value = 0;
  // Interlacing is on unless the property exists and is 0. A missing or unreadable property gives
  // 1.
  interlacing_ = device_node->GetPropValue("interlacing", &value) == kOrvErrNone && value == 0 ? 0 : 1;
  if (device_node->GetPropValue("anti_aliasing", &value) == kOrvErrNone) {
    OrvStatStore(anti_aliasing_, value != 0 ? 1u : 0u);
  }
  // Has to come after anti_aliasing is read, because factory calibration mode forces it off
  // whatever the registry asked for.
  if (device_node->GetPropValue("is_fac_cal", &value) == kOrvErrNone) {
    is_fac_cal_ = value;
    if (value != 0) {
      OrvStatStore(anti_aliasing_, 0u);
    }
  }
  if (device_node->GetPropValue("start_als_on_ap_power_on", &value) == kOrvErrNone) {
    start_als_on_ap_power_on_ = value;
  }
  OrvErr err = ReadDelays(device_node);
  // Missing delay properties are acceptable, but other read errors end the initialization.
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = device_node->GetPropValue("te2_alignment", &te2_alignment_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get TE2 alignment. (%d)", Err(err));
    ORV_CHIP_LOGI("Default TE2 alignment is falling edge.");
    te2_alignment_ = 0;
  }
  if (device_node->GetPropValue("display_id", &disp_.display_id) != kOrvErrNone) {
    disp_.display_id = 0;
  }
  if (device_node->GetPropValue("debug_enable", &value) == kOrvErrNone) {
    debug_enable_ = value;
  }
  if (device_node->GetPropValue("trigger_override", &trigger_override_) != kOrvErrNone) {
    trigger_override_ = 255;
  }
  // Needs display_id from above to build its path, and provides panel_name_ for the panel step
  // below.
  err = ReadDisplayNode();
  if (err == kOrvErrNone) {
    err = InitFacCal();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // kOrvErrNotFound means there is no factory data yet. Initialization then goes on with registry
  // values and skips the validity check.
  err = fac_cal_.Update(kOrvChipLogPrefix);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  if (err == kOrvErrNone) {
    (void)CheckForFacCalDataValidity();  // logged
  }
  err = InitRegistryProximity();
  if (err == kOrvErrNone) {
    err = InitRegistryAmbientLight();
  }
  // The panel's values go on top of the base values, so this must follow both base parsers.
  // Factory calibration comes last: reading a scale resets its baseline, and a panel node parsed
  // later would wipe out the factory baseline. Without a panel name, the base values stand.
  if (err == kOrvErrNone && panel_name_.text() != nullptr && panel_name_.text()[0] != '\0') {
    err = device_listener_.filter().SetPanel(panel_name_.text());
    if (err == kOrvErrNone) {
      err = ReadPanelNode(panel_name_.text(), &table_);
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  (void)InitRegistryProximityFacCal();     // always 0
  (void)InitRegistryLightFacCal();  // always 0
  return kOrvErrNone;
}

OrvErr Device::ReadDelays(const OrvRegistryNode* node) {
  OrvErr err = sync_pair_.Read(node, "sync_delay_ns", "sync_delay_2_ns", kOrvChipLogPrefix);
  // Whatever was read is applied even if the pair reports an error. The normal-speed delay comes
  // second so that it wins at 60 Hz; with both present, 120 Hz keeps the high-speed one.
  if (sync_pair_.read_high_speed) {
    OrvStatStore(configured_sync_ns_, sync_pair_.high_speed_ns);
    current_sync_ns_ = sync_pair_.high_speed_ns;
  }
  if (sync_pair_.read_normal_speed && disp_.op_hz == 60) {
    OrvStatStore(configured_sync_ns_, sync_pair_.normal_speed_ns);
    current_sync_ns_ = sync_pair_.normal_speed_ns;
  }
  return err;
}

OrvErr Device::ReadDisplayNode() {
  char path[32];
  std::snprintf(path, sizeof(path), "%s/%d", OrvLightPanel::kDispInfoNodePath, disp_.display_id);
  refcount::reffed_ptr<OrvRegistryNode> disp;
  OrvErr err = OrvRegistryMgr::inst_->FindNodeByPath(path, &disp);
  // A missing display node is logged but reported as success, so the sensor can work without panel
  // information.
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot find %s (err:%d)", path, Err(err));
    return kOrvErrNone;
  }
  err = disp->GetPropValue("panel_name", &panel_name_);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Panel name is %s", panel_name_.text());
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No '%s' property found.", "panel_name");
  } else {
    ORV_CHIP_LOGE("Failed to read '%s' (%d)", "panel_name", Err(err));
    return err;
  }
  {
    // The lock covers both reads, so that other users of serial_ holding serial_mutex_ see the
    // serial and the original-panel flag as a pair. A missing serial still lets the second read
    // run.
    OrvLockGuard lock(serial_mutex_);
    err = serial_.ReadPanelSerial(disp.get(), kOrvChipLogPrefix);
    if (err == kOrvErrNone || err == kOrvErrNotFound) {
      err = serial_.ReadPanelIsOriginal(disp.get(), kOrvChipLogPrefix);
    }
  }
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = disp->GetPropValue("panel_max_rr", &panel_max_rr_);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Panel max refresh rate is %d", panel_max_rr_);
  } else if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No '%s' property found.", "panel_max_rr");
    panel_max_rr_ = 120;
  } else {
    ORV_CHIP_LOGE("Failed to read '%s' (%d)", "panel_max_rr", Err(err));
    return err;
  }
  return kOrvErrNone;
}

OrvErr Device::CheckForFacCalDataValidity() {
  // While factory calibration is in progress there is nothing to compare against, so the data
  // count as valid without a serial check.
  if (is_fac_cal_ != 0) {
    OrvStatStore(validity_, OrvLightFacCalValidity::kValid);
    return kOrvErrNone;
  }
  // The decision is made once. After validity_ leaves kUnset, later calls change nothing.
  if (validity_ != OrvLightFacCalValidity::kUnset || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  if (fac_cal_.node()->FindChild("als", &als) != kOrvErrNone) {
    return kOrvErrNone;  // undecided until the factory data come
  }
  // The property is read into a byte and then widened, so -1 for a missing type cannot collide
  // with a real value from 0 to 255.
  int32_t type = -1;
  uint8_t panel_type = 0;
  if (als->GetPropValue("panel_type", &panel_type) == kOrvErrNone) {
    type = panel_type;
    ORV_CHIP_LOGD("Fac-cal panel_type:%d.", type);
  }
  OrvStatStore(fac_panel_type_, type);
  OrvLockGuard lock(serial_mutex_);
  OrvErr err = serial_.ReadFactorySerial(als.get(), kOrvChipLogPrefix);
  // An error here returns before Decide, which leaves validity_ unset and lets a later call try
  // again.
  if (err != kOrvErrNone) {
    return err;
  }
  OrvStatStore(validity_, serial_.Decide(kOrvChipLogPrefix));
  return kOrvErrNone;
}

OrvErr Device::InitRegistryProximity() {
  refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
  if (!prox) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  return ParseProximityConfig(prox.get(), true);
}

// Used for the base node with required set and for a panel node without it, so a panel may list
// just the properties it changes. Some fields are updated before an error is returned, so a
// failure can leave a partly applied configuration.
OrvErr Device::ParseProximityConfig(const OrvRegistryNode* node, bool required) {
  using Log = OrvLightProp::Log;
  ProxParams& n = params_[kNormal];
  ProxParams& h = params_[kHighPower];
  uint8_t aod = 0;
  uint8_t b30 = 0;
  uint8_t b90 = 0;
  // Bit i of the read mask stands for entry i of this list. The tests below use fixed masks, such
  // as 0x4 for burst_delay_aod, so inserting or moving an entry means changing them too.
  const OrvLightProp first[] = {
      {"vcsel_ma", &vcsel_ma_, true},
      {"auto_baseline", &auto_baseline_, false, Log::kNone},
      {"burst_delay_aod", &aod, true, Log::kNone},
      {"burst_delay_30hz", &b30, false},
      {"burst_delay_90hz", &b90, false},
  };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(node, "prox", first, required, &read, kOrvChipLogPrefix);
  // The mere presence of auto_baseline, whatever its value, sets four calibrations per cycle.
  if ((read & 0x2) != 0) {
    cal_per_cycle_ = 4;
  }
  if ((read & 0x4) != 0) {
    burst_aod_ = aod;
  }
  if ((read & 0x8) != 0) {
    burst_30_ = b30;
  }
  if ((read & 0x10) != 0) {
    burst_90_ = b90;
  }
  if (err != kOrvErrNone) {
    return err;
  }
  for (auto [table, delay, luma] : {std::tuple{&luma_60_, "burst_delay_60hz", "burst_delay_luma_60hz"},
                                    std::tuple{&luma_120_, "burst_delay_120hz", "burst_delay_luma_120hz"}}) {
    // The row count before parsing tells a first load from a panel override. A table missing from
    // the node is not an error, and it is set to zero rows only if none had been loaded before.
    const uint64_t rows = table->row_count;
    err = table->ParseFromRegistry(node, delay, luma);
    if (err == kOrvErrNotFound && rows == 0) {
      table->row_count = 0;
    }
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return err;
    }
  }
  // Read into locals so that the members change only when the mask shows that the property was
  // present.
  uint8_t b30_2 = 0;
  uint8_t b60_2 = 0;
  const OrvLightProp second[] = {
      {"burst_delay_30hz_2", &b30_2, false},
      {"burst_delay_60hz_2", &b60_2, false},
      {"gain0", &n.gain[0], true},
      {"gain1", &n.gain[1], true},
      {"hxtalk", &hxtalk_, true},
      {"pulse_count", &pulse_count_, true},
      {"near00_pd0_far_threshold", &near00_far_, false},
      {"pd0_far_threshold", &pd_far_[0], true},
      {"pd1_far_threshold", &pd_far_[1], true},
      {"pd0_near_threshold", &pd_near_[0], true},
      {"pd1_near_threshold", &pd_near_[1], true},
      {"pulse_len_us", &n.pulse_len_us, true},
      {"filter_len", &n.filter_len, true},
      {"skip_count", &n.skip_count, true},
      {"pdata0_scale", &n.scale[0], true},
      {"pdata1_scale", &n.scale[1], true},
      {"hp_gain0", &h.gain[0], true},
      {"hp_gain1", &h.gain[1], true},
      {"hp_pulse_len_us", &h.pulse_len_us, true},
      {"hp_filter_len", &h.filter_len, true},
      {"hp_skip_count", &h.skip_count, true},
      {"hp_pdata0_scale", &h.scale[0], true},
      {"hp_pdata1_scale", &h.scale[1], true},
      {"hp_pdata0_offset", &hp_offset_[0], false},
      {"hp_pdata1_offset", &hp_offset_[1], false},
      {"min_lux_false_near", &min_lux_false_near_, false},
      {"high_power_mode_only", &high_power_only_, false},
      {"baseline_cap", &baseline_cap_, false},
      {"prox_flipping_threshold", &flip_threshold_, false},
      {"max_ir_valid_for_baselining", &max_ir_baselining_, false, Log::kEquals},
      {"max_lux_valid_for_baselining", &max_lux_baselining_, false, Log::kEquals},
      {"lowest_allowed_baseline_ratio", &lowest_ratio_, false, Log::kEquals},
  };
  err = OrvReadLightProps(node, "prox", second, required, &read, kOrvChipLogPrefix);
  if ((read & 0x1) != 0) {
    burst_30_2_ = b30_2;
  }
  if ((read & 0x2) != 0) {
    burst_60_2_ = b60_2;
  }
  // A scale read sets its mode's baseline.
  constexpr size_t kScales[4] = {14, 15, 21, 22};
  // Indices 14 and 15 are the normal scales, 21 and 22 the high-power ones, counted from the top
  // of the second list. The baseline starts at scale times 1023, so a scale of 0.5 gives 511.5.
  // Index 22 is the last of the four and sets diode 1 of high power.
  for (size_t i = 0; i < 4; i++) {
    if ((read & (uint64_t{1} << kScales[i])) != 0) {
      ProxParams& p = i < 2 ? n : h;
      p.baseline[i % 2] = p.scale[i % 2] * 1023.0f;
    }
  }
  // Bit 26 is high_power_mode_only. The mode is set directly here, and UpdateProxModeByDisplayMode
  // returns early while the flag is set, so display changes do not undo it.
  if ((read & (uint64_t{1} << 26)) != 0 && high_power_only_ != 0) {
    mode_ = kHighPower;
  }
  return err;
}

OrvErr Device::ReadAmbientLightGainRatioFromRegistry(const OrvRegistryNode* node, bool only_present) {
  (void)only_present;
  for (uint8_t code : kRatioCodes) {
    for (size_t c = 0; c < 4; c++) {
      // Names run through four channels per gain code, while ratio_ is indexed by channel first
      // and code minus 6 second. Code 7 with channel 2 lands in ratio_[2][1]. Codes in kRatioCodes
      // must therefore be at least 6.
      const char* name = OrvLightGainRatios::NameOf((code - OrvLightGainRatios::kFirstCode) * 4 + c);
      float value = 0;
      OrvErr err = node->GetPropValue(name, &value);
      // A missing ratio is skipped and its entry stays as it was, so a node may supply just some
      // of them. Another error stops the loop, but ratios stored earlier remain.
      if (err == kOrvErrNotFound) {
        continue;
      }
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Bad \"%s\" als property. (%d)", name, Err(err));
        return err;
      }
      ratio_[c][code - 6] = value;
      ORV_CHIP_LOGI("%s: %f", name, value);
    }
  }
  return kOrvErrNone;
}

namespace {

// "max_gain_chan_boost": five integers.
OrvErr ReadBoost(const OrvRegistryNode* node, int32_t (&boost)[5]) {
  int values[5] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(node, "max_gain_chan_boost", 5, values, count, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // A shorter list is rejected as a whole. The caller's array is written only after this check, so
  // on failure it keeps its previous content.
  if (count != 5) {
    return kOrvErrInvalidData;
  }
  std::copy(std::begin(values), std::end(values), std::begin(boost));
  return kOrvErrNone;
}

}  // namespace

OrvErr Device::InitRegistryAmbientLight() {
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  using Log = OrvLightProp::Log;
  // Held in a local so that lux_scale_ changes only if the property was really read.
  float scale = -1.0f;
  const OrvLightProp head[] = {
      {"lux_scale", &scale, true, Log::kNone},
      {"new_gain_ratio", &new_gain_ratio_, false, Log::kNone},
  };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(als.get(), "als", head, true, &read, kOrvChipLogPrefix);
  if ((read & 1) != 0) {
    OrvStatStore(lux_scale_, scale);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // Ratios are loaded only when new_gain_ratio is present and non-zero. Otherwise the table keeps
  // the -1 entries set at the start of InitRegistry.
  if (new_gain_ratio_ != 0) {
    err = ReadAmbientLightGainRatioFromRegistry(als.get(), false);
    if (err != kOrvErrNone) {
      return err;
    }
  } else {
    ORV_CHIP_LOGD("Use the default gain ratio.");
  }
  err = ReadLightCoefficients(als.get());
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t fast = 0, slow = 0, aod_fast = 0, aod_slow = 0;
  const OrvLightProp body[] = {
      {"fast_filter_size", &fast, true, Log::kNone},
      {"slow_filter_size", &slow, true, Log::kNone},
      {"aod_fast_filter_size", &aod_fast, true, Log::kNone},
      {"aod_slow_filter_size", &aod_slow, true, Log::kNone},
  };
  // All four filter sizes are required, and the windows are set together once the whole group has
  // been read.
  err = OrvReadLightProps(als.get(), "als", body, true, &read, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  lux_filter_.SetWindows(fast, slow, aod_fast, aod_slow, kOrvChipLogPrefix);
  err = table_.ParseFromRegistry(als.get(), kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // Unlike the required properties, a missing or malformed boost list does not stop
  // initialization. A first entry of -1 stands for no boost.
  if (ReadBoost(als.get(), boost_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"max_gain_chan_boost\". No gain boost. ");
    boost_[0] = -1;
  }
  if (als->GetPropValue("high_IR_threshold", &high_ir_threshold_) != kOrvErrNone) {
    ORV_CHIP_LOGW("Missing \"high_IR_threshold\" als property, use default.");
    high_ir_threshold_ = 6.5f;
  }
  ORV_CHIP_LOGD("high_IR_threshold = %f", high_ir_threshold_);
  const OrvLightProp max_lux[] = {{"max_lux", &max_lux_, true, Log::kNone}};
  err = OrvReadLightProps(als.get(), "als", max_lux, true, &read, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  ReadEmCycles(als.get());
  ReadRotationStep(als.get());
  uint16_t age = 500;
  // On failure the age is set to 500 again, so the default holds whatever the failed read did to
  // the variable.
  if (als->GetPropValue("max_last_sample_age_ms", &age) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"max_last_sample_age_ms\" property, use default");
    age = 500;
  }
  max_sample_age_ms_ = age;
  ORV_CHIP_LOGD("max_last_sample_age_ms = %lld", static_cast<long long>(max_sample_age_ms_));
  return kOrvErrNone;
}

OrvErr Device::ReadPanelProx(const OrvLightPanelNode& panel) {
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = panel.Prox(&prox, kOrvChipLogPrefix);
  // Parsed as optional, so properties the panel node lacks keep their base values. Having no node
  // is passed back as the lookup's own result.
  return err == kOrvErrNone && prox ? ParseProximityConfig(prox.get(), false) : err;
}

OrvErr Device::ReadPanelLight(const OrvRegistryNode* als) {
  int32_t boost[5];
  OrvErr err = ReadBoost(als, boost);
  // The list is read into a temporary first, so a panel without one keeps the base boost. A
  // malformed list is an error here, whereas the base parser merely turns boost off.
  if (err == kOrvErrNone) {
    std::copy(std::begin(boost), std::end(boost), std::begin(boost_));
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"max_gain_chan_boost\" als property. (%d)", Err(err));
    return err;
  }
  err = als->GetPropValue("high_IR_threshold", &high_ir_threshold_);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"high_IR_threshold\" als property. (%d)", Err(err));
    return err;
  }
  return kOrvErrNone;
}

OrvErr Device::ReadRatios(const OrvRegistryNode* node) { return ReadAmbientLightGainRatioFromRegistry(node, true); }

OrvErr Device::InitRegistryProximityFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> prox = FacCalChild("prox", "PROX");
  // No factory data for proximity is a normal case and leaves the registry values in place.
  if (!prox) {
    return kOrvErrNone;
  }
  OrvErr err = kOrvErrNone;
  ProxParams& n = params_[kNormal];
  ProxParams& h = params_[kHighPower];
  struct Item {
    const char* name;
    float* out;
    // The warning's subject, after "Unable to get factory-calibrated ".
    const char* what;
  };
  // Starts from the current value because it is stored back after the loop whether or not the
  // property was found.
  float vcsel = vcsel_ma_;
  const Item items[] = {
      {"hp_pdata0_scale", &h.scale[0], "high-power PDATA0 scale"},
      {"hp_pdata1_scale", &h.scale[1], "high-power PDATA1 scale"},
      {"pdata0_scale", &n.scale[0], "low-power PDATA0 scale"},
      {"pdata1_scale", &n.scale[1], "low-power PDATA1 scale"},
      {"vcsel_ma", &vcsel, "VCSEL current"},
      {"hp_pdata0_offset", &hp_offset_[0], "high-power PDATA0 offset"},
      {"hp_pdata1_offset", &hp_offset_[1], "high-power PDATA1 offset"},
  };
  // Each item is optional and a failed one just logs a warning. The first four entries must stay
  // the scales, high power before normal, since i chooses both the mode and the diode. A new scale
  // resets that baseline to scale times 1023 until a factory pair replaces it.
  for (size_t i = 0; i < std::size(items); i++) {
    err = prox->GetPropValue(items[i].name, items[i].out);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Unable to get factory-calibrated %s. (%d)", items[i].what, Err(err));
    } else if (i < 4) {
      ProxParams& p = i < 2 ? h : n;
      p.baseline[i % 2] = p.scale[i % 2] * 1023.0f;
    }
  }
  OrvStatStore(vcsel_ma_, vcsel);
  // A complete baseline pair: the high-power one first.
  const struct {
    ProxMode mode;
    const char* names[2];
    const char* whats[2];
  } pairs[] = {
      {kHighPower,
       {"hp_pdata0_baseline", "hp_pdata1_baseline"},
       {"high-power PDATA0 baseline", "high-power PDATA1 baseline"}},
      {kNormal, {"pdata0_baseline", "pdata1_baseline"}, {"low-power PDATA0 baseline", "low-power PDATA1 baseline"}},
  };
  // The first complete pair wins, with high power tried first. If hp_pdata0_baseline exists but
  // hp_pdata1_baseline does not, the high-power pair is ignored and the normal pair is tried.
  // Without a complete pair, baseline_mode_ and factory_baseline stay as they were.
  for (const auto& pair : pairs) {
    float values[2] = {};
    bool complete = true;
    for (size_t d = 0; d < 2; d++) {
      err = prox->GetPropValue(pair.names[d], &values[d]);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGW("Unable to get factory-calibrated %s. (%d)", pair.whats[d], Err(err));
        complete = false;
      }
    }
    if (complete) {
      ProxParams& p = params_[pair.mode];
      for (size_t d = 0; d < 2; d++) {
        // Kept apart from the working baseline, which moves at run time. The factory copy serves
        // as the reference for the lowest value that automatic correction may reach.
        p.factory_baseline[d] = values[d];
        p.baseline[d] = values[d];
      }
      baseline_mode_ = pair.mode;
      // A non-zero time tells the proximity state logic that a baseline exists, so the first
      // sample can leave kUnknown without a calibration. An existing time is not overwritten.
      if (last_cal_ns_ == 0) {
        last_cal_ns_ = 1;
      }
      break;
    }
  }
  return kOrvErrNone;
}

bool Device::FacCalHas(const char* child, const char* prop) const {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryPropValue value;
  // The checks short-circuit, so the child lookup runs only with factory data loaded and the
  // property lookup only after the child was found.
  return fac_cal_.node() != nullptr && fac_cal_.node()->FindChild(child, &node) == kOrvErrNone &&
         node->GetPropValue(prop, &value) == kOrvErrNone;
}
}  // namespace orv::tmd3719
