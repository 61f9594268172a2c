// The TCS3701's registry: its device and factory-calibration nodes, read at publish and listened
// to for changes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_light_panel_props.h"
#include "drivers/light/tcs3701_device.h"
#include "drivers/light/tcs3701_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kTcs3701Driver);

using namespace tcs3701_internal;  // the units' shared helpers

namespace {

// Indexed by channel in the same order as the first index of gain_ratio_; the names only serve the
// gain ratio warning.
constexpr const char* kChannelCaps[] = {"CLEAR", "RED", "GREEN", "BLUE"};

// The light frame's index of the gain ratio of `channel` at gain exponent `gain`.
constexpr size_t RatioIndex(size_t channel, int gain) {
  // Four channels per gain, lowest gain first: channel 2 at kFirstCode + 1 gives 1 * 4 + 2 = 6.
  // OnOtherLightProp undoes it with index % 4 and index / 4, so the two must change together.
  return static_cast<size_t>(gain - OrvLightGainRatios::kFirstCode) * 4 + channel;
}

}  // namespace

// ---- Registry ----

OrvErr Tcs3701Device::InitRegistry() {
  // The order carries meaning. display_id has to be read before the panel path is built, the
  // panel's serial before the factory data are judged, and the factory data before the per-sensor
  // settings, which apply them only once validity_ is kValid.
  OrvRegistryNode* device_node = node();
  // "intr_id" is the interrupt line's, read with the bus.
  uint32_t value = 0;
  if (!intr().configured()) {
    ORV_CHIP_LOGE("Failed to get interrupt ID. (%d)", Err(device_node->GetPropValue("intr_id", &value)));
    ORV_CHIP_LOGI("Falling back to polling mode.");
  }
  (void)ReadPriority("Sensor priority not found.");  // logged; the priority stays 0
  if (device_node->GetPropValue("anti_aliasing", &value) == kOrvErrNone && value != 0) {
    anti_aliasing_ = 1;
  }
  if (device_node->GetPropValue("is_fac_cal", &value) == kOrvErrNone && value != 0) {
    is_fac_cal_ = true;
  }
  OrvErr err = device_node->GetPropValue("als_delay_ns", &value);
  if (err == kOrvErrNone) {
    // Both delays start from the device node; InitRegistryAmbientLightFacCal, run near the end,
    // may replace the pair with the factory value.
    als_delay_ns_ = value;
    current_delay_ns_ = value;
  } else {
    ORV_CHIP_LOGE("Failed to get als delay. (%d)", Err(err));
    ORV_CHIP_LOGI("Default als delay is 0.");
  }
  err = device_node->GetPropValue("te2_alignment", &value);
  if (err == kOrvErrNone) {
    te2_alignment_ = static_cast<uint8_t>(value);
  } else {
    ORV_CHIP_LOGE("Failed to get TE2 alignment. (%d)", Err(err));
    ORV_CHIP_LOGI("Default TE2 alignment is falling edge.");
  }
  if (device_node->GetPropValue("display_id", &value) == kOrvErrNone) {
    display_id_ = static_cast<uint8_t>(value);
  }
  char panel_path[32];
  std::snprintf(panel_path, sizeof(panel_path), "%s/%d", OrvLightPanel::kDispInfoNodePath, display_id_);
  refcount::reffed_ptr<OrvRegistryNode> panel;
  err = OrvRegistryMgr::inst_->FindNodeByPath(panel_path, &panel);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot find %s (err:%d)", panel_path, Err(err));
  } else {
    err = serials_.ReadPanelSerial(panel.get(), kOrvChipLogPrefix);
    // A panel without a serial property may still tell whether it is original, so kOrvErrNotFound
    // goes on to the second read. Any other error ends the bring-up, whereas a panel node that
    // can't be found at all is only logged.
    if (err == kOrvErrNone || err == kOrvErrNotFound) {
      err = serials_.ReadPanelIsOriginal(panel.get(), kOrvChipLogPrefix);
    }
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return err;
    }
  }
  err = InitFacCal();
  if (err != kOrvErrNone) {
    return err;
  }
  // A factory node that doesn't exist yet is no failure: OnFacCalNodeChange calls
  // UpdateFacCalRegNode again when it changes.
  err = UpdateFacCalRegNode();
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  if (device_node->GetPropValue("disable_prox", &disable_prox_) != kOrvErrNone) {
    disable_prox_ = 0;
  }
  if (disable_prox_ == 0) {
    err = InitRegistryProximity();
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return InitRegistryAmbientLight();
}

// Looks the node up only while none is held, and decides validity only while it is kUnset, so
// repeated calls from InitRegistry and the change handler are cheap and don't overturn a decision.
OrvErr Tcs3701Device::UpdateFacCalRegNode() {
  if (fac_cal_.node() == nullptr) {
    OrvErr err = fac_cal_.Update(kOrvChipLogPrefix, false);
    if (err == kOrvErrNotFound) {
      ORV_CHIP_LOGW("Device %s factory calibration registry node is not found.", node()->name());
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return validity_ == OrvLightFacCalValidity::kUnset ? CheckForFacCalDataValidity() : kOrvErrNone;
}

OrvErr Tcs3701Device::FacCalChild(const char* name, refcount::reffed_ptr<OrvRegistryNode>* out) const {
  OrvRegistryNode* fac = fac_cal_.node();
  return fac != nullptr ? fac->FindChild(name, out) : kOrvErrNotFound;
}

OrvErr Tcs3701Device::CheckForFacCalDataValidity() {
  // is_fac_cal_ overrides the serial check: the data count as valid without any factory serial
  // being read.
  if (is_fac_cal_) {
    validity_ = OrvLightFacCalValidity::kValid;
    return kOrvErrNone;
  }
  if (validity_ != OrvLightFacCalValidity::kUnset) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = FacCalChild("als", &als);
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;  // undecided until the factory data come
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for ALS. (%d)", Err(err));
    return err;
  }
  // The factory serial has to be in serials_ before Decide is asked, next to the panel data
  // InitRegistry read. If it can't be read, validity_ stays kUnset and a later change event tries
  // again.
  err = serials_.ReadFactorySerial(als.get(), kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  validity_ = serials_.Decide(kOrvChipLogPrefix);
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryAmbientLightFacCal() {
  // Values are applied only from data judged valid. Each property is read into a local and copied
  // on success, so one that is missing is logged and leaves the earlier setting; nothing here
  // fails the bring-up.
  if (validity_ != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = FacCalChild("als", &als);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for als. (%d)", Err(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for als.");
  float f = 0;
  err = als->GetPropValue("lux_scale", &f);
  if (err == kOrvErrNone) {
    lux_scale_ = f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated lux scale. (%d)", Err(err));
  }
  for (size_t ch = 0; ch < 4; ch++) {
    // Ratios are held for exponents 8, 9 and 10 at indexes 0, 1 and 2, each against exponent 11,
    // which therefore has no entry. Red at exponent 9 goes to gain_ratio_[1][1].
    for (int g = 8; g <= 10; g++) {
      err = als->GetPropValue(OrvLightGainRatios::NameOf(RatioIndex(ch, g)), &f);
      if (err == kOrvErrNone) {
        gain_ratio_[ch][g - 8] = f;
      } else {
        ORV_CHIP_LOGW("Unable to get ratio of gain %d to 11 of %s channel. (%d)", g, kChannelCaps[ch], Err(err));
      }
    }
  }
  uint32_t delay = 0;
  err = als->GetPropValue("als_delay_ns", &delay);
  if (err == kOrvErrNone) {
    als_delay_ns_ = delay;
    current_delay_ns_ = delay;
  } else {
    ORV_CHIP_LOGW("Failed to get als delay from fac_cal. (%d)", Err(err));
  }
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryProximityFacCal() {
  if (validity_ != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = FacCalChild("prox", &prox);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for prox. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGI("Applying factory-calibrated parameters for prox.");
  }
  return kOrvErrNone;
}

void Tcs3701Device::SetFilterWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow) {
  if (filter_.SetWindows(fast, slow, aod_fast, aod_slow)) {
    ORV_CHIP_LOGW("Filter windows %d/%d/%d/%d limited to %d/%d/%d/%d (each 1 to slow_filter_size).", fast, slow,
                  aod_fast, aod_slow, filter_.fast(), filter_.slow(), filter_.aod_fast(), filter_.aod_slow());
  }
}

OrvErr Tcs3701Device::InitRegistryAmbientLight() {
  (void)InitRegistryAmbientLightFacCal();  // always 0
  refcount::reffed_ptr<OrvRegistryNode> als = ChildNode("als");
  if (!als) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  auto bad = [](const char* name, OrvErr err) {
    ORV_CHIP_LOGE("Bad \"%s\" als property. (%d)", name, Err(err));
    return err;
  };
  OrvErr err = kOrvErrNone;
  // A negative scale means none was set yet. The factory pass above runs first, so a scale it took
  // wins and the device node's isn't read.
  if (lux_scale_ < 0) {
    err = als->GetPropValue("lux_scale", &lux_scale_);
    if (err != kOrvErrNone) {
      return bad("lux_scale", err);
    }
  }
  err = ReadLightCoefficients(als.get());
  if (err != kOrvErrNone) {
    return err;
  }
  constexpr const char* kWindows[] = {"fast_filter_size", "slow_filter_size", "aod_fast_filter_size",
                                      "aod_slow_filter_size"};
  // All four sizes are gathered before SetFilterWindows is called, so a missing one ends the read
  // with the filter's windows untouched.
  uint8_t windows[4] = {};
  for (size_t i = 0; i < 4; i++) {
    err = als->GetPropValue(kWindows[i], &windows[i]);
    if (err != kOrvErrNone) {
      return bad(kWindows[i], err);
    }
  }
  SetFilterWindows(windows[0], windows[1], windows[2], windows[3]);
  struct List {
    const char* name;
    int32_t* values;
  } const required[] = {{"itime_table_brightness", itime_brightness_}, {"itime_table", itime_table_}};
  for (const List& list : required) {
    // Up to five entries are read into a local and `count` of them copied, so a failed read leaves
    // the table alone and a shorter list replaces only its first entries: with three values,
    // entries 3 and 4 stay as they were.
    int values[5];
    size_t count = 0;
    err = alsp_utils::GetPropVariableArray(als.get(), list.name, 5, values, count, kOrvChipLogPrefix);
    if (err != kOrvErrNone) {
      return bad(list.name, err);
    }
    std::copy(values, values + count, list.values);
  }
  int gains[5];
  size_t count = 0;
  if (alsp_utils::GetPropVariableArray(als.get(), "max_gain_table", 5, gains, count, kOrvChipLogPrefix) ==
      kOrvErrNone) {
    // Unlike the two lists above, this table may be missing, in which case the entries keep their
    // present values. An entry of 14 is stored as 11 and one of -2 as 0, with a warning.
    for (size_t i = 0; i < count; i++) {
      // A gain exponent the chip has: 0 to 11.
      max_gain_table_[i] = std::clamp(gains[i], 0, 11);
      if (max_gain_table_[i] != gains[i]) {
        ORV_CHIP_LOGW("max_gain_table entry %d limited to %d.", gains[i], max_gain_table_[i]);
      }
    }
  } else {
    ORV_CHIP_LOGE("Missing \"max_gain_table\" als property, use default ");
  }
  ReadEmCycles(als.get());
  ReadRotationStep(als.get());
  return kOrvErrNone;
}

OrvErr Tcs3701Device::InitRegistryProximity() {
  (void)InitRegistryProximityFacCal();  // always 0
  refcount::reffed_ptr<OrvRegistryNode> prox = ChildNode("prox");
  if (!prox) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", Err(kOrvErrNotFound));
    return kOrvErrNotFound;
  }
  // A value that cannot be read or is negative keeps the device's.
  auto read = [&prox](const char* name, const char* what, long* out) {
    long v = -1;
    if (prox->GetPropValue(name, &v) == kOrvErrNone && v >= 0) {
      *out = v;
      return true;
    }
    ORV_CHIP_LOGE("Invalid %s: %d.", what, static_cast<int>(v));
    return false;
  };
  auto use_default = [](unsigned value) { ORV_CHIP_LOGI("Using default: %u.", value); };
  long v = 0;
  if (read("far", "far proximity sensor threshold", &v)) {
    far_ = static_cast<uint16_t>(v);
  } else {
    use_default(far_);
  }
  if (read("near", "near proximity sensor threshold", &v)) {
    near_ = static_cast<uint16_t>(v);
  } else {
    use_default(near_);
  }
  // GetNextProximityState needs near_ above far_ for its band, so a pair that breaks this is
  // replaced as a whole: far 900 with near 800 becomes 400 and 800, and only the far line is
  // logged because near already had its default.
  if (near_ <= far_) {
    if (far_ != 400) {
      ORV_CHIP_LOGI("Using default far proximity sensor threshold: %u.", 400u);
    }
    far_ = 400;
    if (near_ != 800) {
      ORV_CHIP_LOGI("Using default near proximity sensor threshold: %u.", 800u);
    }
    near_ = 800;
  }
  if (read("gain", "proximity sensor gain exponent", &v)) {
    prox_gain_ = static_cast<uint8_t>(v);
  } else {
    use_default(prox_gain_);
  }
  if (read("hxtalk", "proximity sensor HXTALK setting", &v)) {
    hxtalk_ = v != 0 ? 1 : 0;
  } else {
    // The device's initial value holds: high-crosstalk mode on.
    use_default(hxtalk_);
  }
  if (read("pldrive_ma", "proximity sensor VCSEL drive current", &v)) {
    // Limited before the narrowing cast: 70000 becomes 65535, where the cast alone would wrap it
    // to 4464.
    pldrive_ma_ = static_cast<uint16_t>(std::min<long>(v, std::numeric_limits<uint16_t>::max()));
  } else {
    use_default(pldrive_ma_);
  }
  if (read("ppulse", "proximity sensor VCSEL pulse count", &v)) {
    ppulse_ = static_cast<uint8_t>(std::min<long>(v, 255));
  } else {
    use_default(ppulse_);
  }
  if (read("ppulse_us", "proximity sensor VCSEL pulse length", &v)) {
    ppulse_us_ = static_cast<uint16_t>(std::min<long>(v, std::numeric_limits<uint16_t>::max()));
  } else {
    use_default(ppulse_us_);
  }
  if (read("wtime_us", "proximity sensor wait time", &v)) {
    wtime_us_ = static_cast<uint32_t>(std::min<long>(v, std::numeric_limits<uint32_t>::max()));
  } else {
    use_default(wtime_us_);
  }
  return kOrvErrNone;
}

void Tcs3701Device::OnDeviceNodeChange(OrvRegistryEvent* event) {
  const char* child = nullptr;
  // `child` is looked at only when the place is kChild; until Classify names one it is null. "als"
  // goes to the light, any other child to the proximity, and a change at any other place to the
  // device handler.
  const OrvLightPathFilter::Place place = device_listener_.filter().Classify(event->path(), &child);
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  if (place == OrvLightPathFilter::Place::kChild && std::strcmp(child, "als") == 0) {
    OnLightPropChange(event->node(), event->prop(), false);
  } else if (place == OrvLightPathFilter::Place::kChild) {
    OnRegistryEventProximity(event, false);
  } else {
    OnRegistryEventDevice(event);
  }
}

bool Tcs3701Device::ApplyLightProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<Tcs3701Device>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  const Row rows[] = {
      {"gain_override", Row::kU8, [](Tcs3701Device& d, OrvLightPropChange& c) { d.TakeGainOverride(&c); },
       kDeviceOnly},
      {"astep_us_override", Row::kF32,
       [](Tcs3701Device& d, OrvLightPropChange& c) {
         // Removal and a negative value both store -1, which stands for no override. Other values
         // are held to a range: 1 us is stored as 2.7777779 and 200000 us as 182041.66. The light
         // is stopped before the integration time is rewritten, and c.restart asks for it to run
         // again.
         float us = c.value<float>();
         if (c.err == kOrvErrNotFound || us < 0) {
           us = -1;
         } else if (us < 2.77777783203125f) {
           us = 2.7777779f;
         } else if (us > 182'041.664f) {
           us = 182'041.66f;
         }
         d.astep_override_us_ = us;
         (void)d.DisableLight(true);          // logged
         (void)d.UpdateAlsIntegrationTime();  // logged
         c.restart = true;
       },
       kDeviceOnly | Row::kOnValueOrRemoval},
      {"lux_scale", Row::kF32,
       [](Tcs3701Device& d, OrvLightPropChange& c) {
         // A running engine's ENABLE is written again after a scale taken.
         c.restart = OrvTakeLightLuxScale(c, d.fac_cal_.node(), true, &d.lux_scale_, kOrvChipLogPrefix);
       }},
      Row::Cleared("lux_overwrite", &lux_overwrite_, -1.0f),
  };
  return OrvApplyLightProp(*this, rows, change);
}

uint8_t Tcs3701Device::SetGainOverride(uint8_t value) {
  // The byte is taken as signed and stored one up, so that 0 can mean no override: 0xFF is -1 and
  // gives 0, 0 gives 1, 5 gives 6, and 20 is limited to 11 and gives 12.
  const auto v = static_cast<int8_t>(value);
  gain_override_ = static_cast<int8_t>(v < 0 ? 0 : std::min<int>(v, 11) + 1);
  return static_cast<uint8_t>(gain_override_);
}

OrvErr Tcs3701Device::WriteGainOverride(uint8_t code) {
  // The shadow takes the new code only after the write went through, so cfg1_ isn't moved ahead of
  // the chip when the bus fails.
  const uint8_t cfg1 = kAgain.Set(cfg1_, code);
  OrvErr err = bus().Write(kRegCfg1, cfg1);
  if (err == kOrvErrNone) {
    cfg1_ = cfg1;
  }
  return err;
}

void Tcs3701Device::OnOtherLightProp(OrvLightPropChange* change) {
  // A gain ratio of exponent 8 to 10 that reads, or any other name: the engine is enabled again
  // as after a scale; a ratio that does not read changes nothing.
  const int index = OrvLightGainRatios::IndexOf(change->name);
  // Reverses RatioIndex. A name that is no ratio has a negative index and gets gain -1, which the
  // range test below rejects before gain_ratio_ is indexed; a ratio outside 8 to 10 is rejected
  // there too and stores nothing.
  const int gain = index < 0 ? -1 : index / 4 + OrvLightGainRatios::kFirstCode;
  change->restart = true;
  if (gain >= 8 && gain <= 10) {
    float f = 0;
    change->restart = change->node->GetPropValue(change->name, &f) == kOrvErrNone;
    if (change->restart) {
      gain_ratio_[index % 4][gain - 8] = f;
    }
  }
}

void Tcs3701Device::OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal) {
  // Proximity properties take effect at the next device; nothing is applied live ("auto_baseline"
  // included).
  (void)event;
  (void)from_fac_cal;
}

void Tcs3701Device::OnRegistryEventDevice(OrvRegistryEvent* event) {
  using Row = OrvLightLiveProp<Tcs3701Device>;
  // ENABLE off around a timing change and back to the shadow after it.
  static constexpr auto clear = [](Tcs3701Device& d) {
    OrvErr err = d.WriteEnable(0);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
    }
  };
  static constexpr auto restore = [](Tcs3701Device& d) {
    OrvErr err = d.WriteEnable(d.enable_);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", Err(err));
    }
  };
  const Row rows[] = {
      {"als_delay_ns", Row::kU32,
       [](Tcs3701Device& d, OrvLightPropChange& c) {
         // A delay set live ends the delay mode in use: delay_mode_ and anti_aliasing_ are
         // cleared, and als_delay_ns_, current_delay_ns_ and the register all move to the new
         // value while ENABLE is off.
         clear(d);
         d.delay_mode_ = kDelayNone;
         d.anti_aliasing_ = 0;
         d.als_delay_ns_ = c.value<uint32_t>();
         d.current_delay_ns_ = d.als_delay_ns_;
         (void)d.WriteAlsDelay(static_cast<int32_t>(d.als_delay_ns_));  // logged
         restore(d);
       },
       Row::kOnValue},
      {"anti_aliasing", Row::kU32,
       [](Tcs3701Device& d, OrvLightPropChange& c) {
         d.anti_aliasing_ = c.err == kOrvErrNone && c.value<uint32_t>() != 0 ? 1 : 0;
         d.UpdateAlsDelayMode();
       },
       Row::kOnValueOrRemoval},
      {"is_fac_cal", Row::kU32,
       [](Tcs3701Device& d, OrvLightPropChange& c) { d.is_fac_cal_ = c.value<uint32_t>() != 0; }, Row::kOnValue},
      {"trigger_override", Row::kU8,
       [](Tcs3701Device& d, OrvLightPropChange& c) {
         // Removal stores -1 and hands the choice back to ChooseTriggerMode; 0 forces the trigger
         // off and 1 to 127 force it on. The byte is stored signed, so 0xFF also ends up as -1.
         // Any other read error returns before ENABLE is touched.
         if (c.err == kOrvErrNotFound) {
           d.trigger_override_ = -1;
         } else if (c.err == kOrvErrNone) {
           d.trigger_override_ = static_cast<int8_t>(c.value<uint8_t>());
         } else {
           return;
         }
         clear(d);
         if (d.trigger_override_ > 0) {
           d.EnableTriggerMode();
         } else if (d.trigger_override_ == 0) {
           d.DisableTriggerMode();
         } else {
           d.ChooseTriggerMode();
         }
         restore(d);
       }},
  };
  OrvLightPropChange change{event->node(), event->prop()};
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
}

void Tcs3701Device::OnFacCalNodeChange(OrvRegistryEvent* event) {
  // Kept from before the update, which may itself decide validity_; the node-added branch needs to
  // know whether this event was the deciding one.
  const OrvLightFacCalValidity before = validity_;
  OrvErr err = UpdateFacCalRegNode();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fac_cal node was not found in callback (%d)!", Err(err));
    return;
  }
  // Undecided and invalid data are both ignored, so a factory property doesn't reach the live
  // settings until the data count as valid.
  if (validity_ != OrvLightFacCalValidity::kValid) {
    ORV_CHIP_LOGE("Skip fac_cal node event, validity: %d!", static_cast<int>(validity_));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  const bool in_child = place == OrvLightPathFilter::Place::kChild;
  if (event->subtype() == OrvRegistryEvent::kPropChanged) {
    if (in_child && std::strcmp(child, "als") == 0) {
      OnLightPropChange(event->node(), event->prop(), true);
    } else if (in_child) {
      OnRegistryEventProximity(event, true);
    } else {
      OnRegistryEventDevice(event);
    }
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded && in_child) {
    if (std::strcmp(child, "als") == 0) {
      (void)InitRegistryAmbientLightFacCal();  // always 0
      // While validity_ was unset the proximity pass returned without doing anything, even if its
      // node was there. When this event settled it, that pass is made up for now along with the
      // light's.
      if (before == OrvLightFacCalValidity::kUnset) {
        (void)InitRegistryProximityFacCal();  // always 0
      }
    } else {
      (void)InitRegistryProximityFacCal();  // always 0
    }
  }
}

}  // namespace orv
