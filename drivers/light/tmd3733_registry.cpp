#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/tmd3733_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Registry ----

OrvErr AlspDevice::InitRegistry() {
  OrvRegistryNode* device_node = node();
  // "intr_id" is the interrupt line's, read with the bus.
  uint32_t value = 0;
  (void)ReadPriority("Device priority not found.");  // logged; the priority stays 0
  disp_.ReadDeviceNode(device_node);
  if (device_node->GetPropValue("interlacing", &value) == kOrvErrNone) {
    interlacing_ = value != 0;
  }
  (void)ReadVsyncDelaysFromRegistry(device_node);  // each bad value is logged; the defaults stay
  OrvErr err = ReadPanelAndFacCal(&disp_);
  if (err != kOrvErrNone) {
    return err;
  }
  err = InitRegistryProximity();
  if (err == kOrvErrNone) {
    err = InitRegistryAmbientLight();
  }
  if (err == kOrvErrNone && disp_.panel.named()) {
    err = InitRegistryByPanel(disp_.panel.name.text());
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (fac_cal_.node() != nullptr) {
    (void)InitRegistryProximityFacCal();     // always 0
    (void)InitRegistryAmbientLightFacCal();  // always 0
  }
  return kOrvErrNone;
}

void AlspDevice::ClearEnable() {
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", static_cast<int>(err));
  }
}

void AlspDevice::RestoreEnable() {
  OrvErr err = bus().Write(kRegEnable, enable_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to restore ENABLE. (%d)", static_cast<int>(err));
  }
}

OrvErr AlspDevice::ReadVsyncDelaysFromRegistry(const OrvRegistryNode* node) {
  OrvErr err = delays_.Read(node, "vsync_delay_ns", "vsync_delay_2_ns", tag());
  if (delays_.read_high_speed) {
    // The high-speed delay reaches the chip at once, unadjusted.
    OrvStatStore(configured_delay_, delays_.high_speed_ns);
    ClearEnable();
    (void)WriteVsyncDelay(delays_.high_speed_ns);  // logged
    RestoreEnable();
  }
  return err;
}

OrvErr AlspDevice::InitRegistryProximity() {
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = node()->FindChild("prox", &prox);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get proximity sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  return ParseProximityConfig(prox.get(), true);
}

bool AlspDevice::UsableScale(float scale) {
  if (std::isfinite(scale) && scale != 0.0f) {
    return true;
  }
  ORV_CHIP_LOGE("pdata_scale %f refused, keeping %f.", scale, pdata_scale_);
  return false;
}

OrvErr AlspDevice::ReadPdataScale(const OrvRegistryNode* node, float* out) {
  float scale = 0;
  OrvErr err = node->GetPropValue("pdata_scale", &scale);
  if (err == kOrvErrNone && !UsableScale(scale)) {
    return kOrvErrInvalidData;
  }
  if (err == kOrvErrNone) {
    *out = scale;
  }
  return err;
}

OrvErr AlspDevice::ParseProximityConfig(const OrvRegistryNode* prox, bool required) {
  float vcsel = 0;
  float scale = 0;
  uint8_t mode = 0;
  using Log = OrvLightProp::Log;
  const OrvLightProp rows[] = {
      {"vcsel_ma", &vcsel, true},
      {"auto_baseline", &mode, false, Log::kNone},
      {"gain1", &gain1_, true},
      {"gain2", &gain2_, true},
      {"pulse_count", &pulse_count_, true},
      {"pulse_len_us", &pulse_len_us_, true},
      {"filter_len", &filter_len_, true},
      {"skip_count", &skip_count_, true},
      {"pdata_scale", &scale, true},
      {"far_threshold", &far_threshold_, true},
      {"near_threshold", &near_threshold_, true},
  };
  enum : uint64_t { kVcsel = 1u << 0, kMode = 1u << 1, kScale = 1u << 8 };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(prox, "prox", rows, required, &read, tag());
  if ((read & kVcsel) != 0) {
    OrvStatStore(vcsel_ma_, vcsel);
  }
  if ((read & kMode) != 0) {
    constexpr uint32_t kModes[] = {0, 1, 4};
    if (mode < std::size(kModes)) {
      cal_mode_ = kModes[mode];
    }
  }
  if (err == kOrvErrNone && (read & kScale) != 0) {
    if (!UsableScale(scale)) {
      ORV_CHIP_LOGE("Bad \"pdata_scale\" prox property. (%d)", static_cast<int>(kOrvErrInvalidData));
      return kOrvErrInvalidData;
    }
    OrvStatStore(pdata_scale_, scale);
    baseline_cal_.baseline = scale * 1023.0f;
  }
  return err;
}

OrvErr AlspDevice::ReadGainBoost(const OrvRegistryNode* als, bool required) {
  int values[5] = {};
  size_t count = 0;
  OrvErr err = alsp_utils::GetPropVariableArray(als, "max_gain_chan_boost", std::size(values), values, count, tag());
  if (err == kOrvErrNotFound) {
    if (required) {
      ORV_CHIP_LOGE("Missing \"max_gain_chan_boost\". No gain boost. ");
    }
    return kOrvErrNone;
  }
  if (err == kOrvErrNone && count != std::size(values)) {
    err = kOrvErrInvalidData;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"max_gain_chan_boost\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  std::copy(std::begin(values), std::end(values), gain_boost_);
  return kOrvErrNone;
}

OrvErr AlspDevice::InitRegistryAmbientLight() {
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = ReadLightNode(false, &als);
  if (err != kOrvErrNone) {
    return err;
  }
  err = table_.ParseFromRegistry(als.get(), tag());
  if (err != kOrvErrNone) {
    return err;
  }
  err = ReadGainBoost(als.get(), true);
  if (err != kOrvErrNone) {
    return err;
  }
  if (als->GetPropValue("EM_cycle_count_60Hz", &em_cycles_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"EM_cycle_count_60Hz\" als property, use default");
  }
  if (als->GetPropValue("rotation_step_size", &rotation_step_) != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing \"rotation_step_size\" als property, use default");
  }
  uint16_t delay_ms = 0;
  if (als->GetPropValue("change_astep_delay_ms", &delay_ms) == kOrvErrNone) {
    itime_delay_.delay_ns = delay_ms * 1'000'000ull;
  } else {
    ORV_CHIP_LOGE("Missing \"change_astep_delay_ms\" als property, use default");
  }
  if (als->GetPropValue("high_IR_vamb_threshold", &high_ir_vamb_) == kOrvErrNone) {
    ORV_CHIP_LOGD("high_IR_vamb_threshold = %f", high_ir_vamb_);
  } else {
    ORV_CHIP_LOGW("Missing \"high_IR_vamb_threshold\" als property, use default.");
  }
  return lux_filter_.InitFromRegistry(als.get(), tag());
}

OrvErr AlspDevice::InitRegistryByPanel(const char* panel_name) {
  OrvLightPanelNode panel;
  OrvErr err = panel.Find(node(), panel_name, tag());
  if (err != kOrvErrNone || !panel.found()) {
    return err;
  }
  err = ReadVsyncDelaysFromRegistry(panel.node());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> child;
  err = panel.Prox(&child, tag());
  if (err == kOrvErrNone && child) {
    err = ParseProximityConfig(child.get(), false);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  child = nullptr;
  err = panel.Als(&child, tag());
  if (err != kOrvErrNone || !child) {
    return err;
  }
  return InitRegistryAmbientLightByPanel(child.get());
}

OrvErr AlspDevice::InitRegistryAmbientLightByPanel(const OrvRegistryNode* als) {
  OrvErr err = ReadPanelLuxScale(als);
  if (err != kOrvErrNone) {
    return err;
  }
  // The panel may give only some of the table's arrays.
  err = table_.ParseFromRegistry(als, tag());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = ReadGainBoost(als, false);
  if (err != kOrvErrNone) {
    return err;
  }
  float value = 0;
  err = als->GetPropValue("high_IR_vamb_threshold", &value);
  if (err == kOrvErrNone) {
    high_ir_vamb_ = value;
    ORV_CHIP_LOGD("high_IR_vamb_threshold = %f", high_ir_vamb_);
  } else if (err != kOrvErrNotFound) {
    ORV_CHIP_LOGE("Bad \"high_IR_vamb_threshold\" als property. (%d)", static_cast<int>(err));
    return err;
  }
  return ratios_.Read(als, nullptr, tag());
}

OrvErr AlspDevice::InitRegistryProximityFacCal() {
  if (disp_.panel.validity == OrvLightFacCalValidity::kUnset) {
    ORV_CHIP_LOGE("fac_cal_data_is_valid_ is not set!");
    return kOrvErrNone;
  }
  if (disp_.panel.validity != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = fac_cal_.node()->FindChild("prox", &prox);
  if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGD("No factory calibration node for PROX found.");
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for PROX. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGI("Applying factory-calibrated parameters for PROX.");
  float value = 0;
  err = ReadPdataScale(prox.get(), &value);
  if (err == kOrvErrNone) {
    OrvStatStore(pdata_scale_, value);
    baseline_cal_.baseline = value * 1023.0f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated PDATA scale. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("vcsel_ma", &value);
  if (err == kOrvErrNone) {
    OrvStatStore(vcsel_ma_, value);
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated VCSEL current. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("pdata_baseline", &value);
  if (err == kOrvErrNone) {
    baseline_cal_.baseline = value;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated PDATA baseline. (%d)", static_cast<int>(err));
  }
  err = prox->GetPropValue("temp_coeff", &value);
  if (err == kOrvErrNone) {
    // Written at the next proximity start.
    temp_coeff_ = static_cast<uint8_t>(static_cast<int>(value));
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated temp_coeff. (%d)", static_cast<int>(err));
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::InitRegistryAmbientLightFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> als = FacCalLight(disp_.panel.validity, &lux_scale_);
  if (!als) {
    return kOrvErrNone;
  }
  OrvErr err = ratios_.Read(als.get(), nullptr, tag());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return kOrvErrNone;
  }
  err = ReadVsyncDelaysFromRegistry(als.get());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return kOrvErrNone;
  }
  float value = 0;
  err = als->GetPropValue("rc_trim", &value);
  if (err == kOrvErrNone) {
    osc_trimmed_ = value < 0.0f;
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated rc_trim. (%d)", static_cast<int>(err));
  }
  err = als->GetPropValue("osc_tune", &value);
  if (err == kOrvErrNone) {
    const auto tune = static_cast<int8_t>(static_cast<int>(value));
    ORV_CHIP_LOGD("osc_tune: %d", tune);
    (void)UpdateOscTune(tune);  // logged
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated osc_tune. (%d)", static_cast<int>(err));
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::UpdateOscTune(int8_t value) {
  if (!osc_trimmed_) {
    return kOrvErrNone;
  }
  enable_ = 0;
  const OrvRegStep steps[] = {
      {kRegEnable, 0, "Failed to clear ENABLE. (%d)"},
      {kRegOscMode, 0x10, "Failed to set oscillator calibration mode. (%d)"},
      {kRegOscReset, 0x80, "Failed to disable the osc_tune reset. (%d)"},
      {kRegOscTune, static_cast<uint8_t>(value), "Failed to write OSC_TUNE register. (%d)"},
  };
  // On a failure the engines stay off: a chip on a half-written oscillator measures nothing useful.
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  ResumeAlsAndProx();
  return kOrvErrNone;
}

void AlspDevice::OnSensorChildChange(const char* child, OrvRegistryEvent* event, bool from_fac_cal) {
  if (child != nullptr && Named(child, "prox")) {
    OnRegistryEventProximity(event, from_fac_cal);
  } else {
    OnRegistryEventLight(event, from_fac_cal);
  }
}

void AlspDevice::OnFacCalChildAdded(const char* child) {
  (void)(child != nullptr && Named(child, "prox") ? InitRegistryProximityFacCal()
                                                  : InitRegistryAmbientLightFacCal());  // always 0
}

void AlspDevice::ApplyLiveAlsDelay(uint32_t value, bool normal_speed, bool device_node) {
  ClearEnable();
  (normal_speed ? delays_.normal_speed_ns : delays_.high_speed_ns) = value;
  if (device_node) {
    if ((disp_.op_hz == 60) == normal_speed) {
      OrvStatStore(configured_delay_, value);
      rotation_ = kRotationOff;
      disp_.anti_aliasing = 0;
      ORV_CHIP_LOGD("Apply %s mode ALS delay: %d", normal_speed ? "NS" : "HS", static_cast<int>(value));
    }
  } else {
    OrvStatStore(configured_delay_, disp_.op_hz == 60 ? delays_.normal_speed_ns : delays_.high_speed_ns);
  }
  (void)UpdateVsyncDelay(0);  // logged
  RestoreEnable();
}

void AlspDevice::OnRegistryEventDevice(OrvRegistryEvent* event) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  uint32_t value = 0;
  if (Named(name, "trigger_override")) {
    uint8_t trigger = 0;
    OrvErr err = node->GetPropValue(name, &trigger);
    if (err == kOrvErrNotFound) {
      trigger = 0xFF;
    } else if (err != kOrvErrNone) {
      return;
    }
    ClearEnable();
    err = bus().Write(kRegTriggerTiming, trigger == 0 ? 0 : 0x55);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", static_cast<int>(err));
    }
    RestoreEnable();
  } else if (Named(name, "vsync_freq_override")) {
    uint8_t hz = 0;
    OrvErr err = node->GetPropValue(name, &hz);
    uint32_t f = 0;
    if (err == kOrvErrNotFound) {
      vsync_freq_override_ = 0;
      f = std::clamp<uint32_t>(disp_.refresh_rate, 10, 240);
    } else if (err == kOrvErrNone) {
      f = std::clamp<uint32_t>(hz, 10, 240);
      vsync_freq_override_ = static_cast<uint8_t>(f);
    } else {
      return;
    }
    ClearEnable();
    const uint16_t target = Timing::VsyncTarget(f);
    const uint8_t bytes[2] = {static_cast<uint8_t>(target), static_cast<uint8_t>(target >> 8)};
    err = bus().Write(kRegVsyncTarget, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write VSYNC_TARGET. (%d)", static_cast<int>(err));
    } else {
      vsync_freq_ = f;
      vsync_target_ = target;
    }
    RestoreEnable();
  } else if (Named(name, "vsync_delay_ns") || Named(name, "vsync_delay_2_ns")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      value = 0;
    } else if (err != kOrvErrNone) {
      return;
    }
    ApplyLiveAlsDelay(value, Named(name, "vsync_delay_2_ns"), true);
  } else if (Named(name, "interlacing")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    interlacing_ = err == kOrvErrNotFound || value != 0;
    if (!interlacing_) {
      // Both engines run side by side again.
      const auto enable =
          static_cast<uint8_t>(enable_ | (prox_clients_ != 0 ? kEnableProx : 0) | (als_clients_ != 0 ? kEnableAls : 0));
      if (enable != enable_) {
        err = SetEnable(enable);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", static_cast<int>(err));
        }
      }
    }
  } else if (Named(name, "is_fac_cal")) {
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      disp_.is_fac_cal = value != 0;
      if (disp_.is_fac_cal) {
        disp_.anti_aliasing = 0;
      }
    }
  } else if (Named(name, "anti_aliasing")) {
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    disp_.anti_aliasing = err == kOrvErrNone && value != 0 ? 1 : 0;
    UpdateVsyncDelayMode();
  }
}

void AlspDevice::OnRegistryEventLight(OrvRegistryEvent* event, bool from_fac_cal) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableAls) != 0;
  if (live && Named(name, "gain_override")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      // The chip keeps its gains until the automatic gain changes them.
      gain_override_ = -1;
    } else if (err == kOrvErrNone) {
      gain_override_ = static_cast<int8_t>(std::min<uint8_t>(value, kMaxGainCode));
      const auto code = static_cast<uint8_t>(gain_override_);
      (void)DisableLight();  // logged
      const uint8_t gains[2] = {AllNibbles(code), AllNibbles(code)};
      err = WriteGains(gains);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set ALS gain values. (%d)", static_cast<int>(err));
      }
      uint8_t mod = 0;
      err = bus().Read(kRegModGain4, &mod, 1);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to read MOD_GAIN_4. (%d)", static_cast<int>(err));
        return;
      }
      err = bus().Write(kRegModGain4, static_cast<uint8_t>((mod & 0xF0) | code));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
      }
      if (was_on) {
        (void)EnableLight();  // logged
      }
    }
    return;
  }
  if (live && Named(name, "astep_us_override")) {
    float us = 0;
    OrvErr err = node->GetPropValue(name, &us);
    if (err != kOrvErrNone && err != kOrvErrNotFound) {
      return;
    }
    astep_us_override_ = err == kOrvErrNotFound || us < 0 ? -1.0f : std::clamp(us, 2.7126736f, 177'775.06f);
    (void)DisableLight();              // logged
    (void)UpdateAlsIntegrationTime();  // logged
    if (was_on) {
      (void)EnableLight();  // logged
    }
    return;
  }
  if (Named(name, "lux_scale")) {
    refcount::reffed_ptr<OrvRegistryNode> fac_als;
    float held = 0;
    if (live && fac_cal_.node() != nullptr && fac_cal_.node()->FindChild("als", &fac_als) == kOrvErrNone &&
        fac_als->GetPropValue("lux_scale", &held) == kOrvErrNone) {
      ORV_CHIP_LOGD("Don't allow device registry changes to override lux_scale.");
      return;
    }
    float scale = 0;
    OrvErr err = node->GetPropValue(name, &scale);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get lux_scale value. (%d)", static_cast<int>(err));
      return;
    }
    OrvStatStore(lux_scale_, scale);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write lux_scale: %f", scale);
    }
    return;
  }
  if (Named(name, "vsync_delay_ns") || Named(name, "vsync_delay_2_ns")) {
    uint32_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      value = 0;
    } else if (err != kOrvErrNone) {
      return;
    }
    ApplyLiveAlsDelay(value, Named(name, "vsync_delay_2_ns"), false);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write %s: %d", name, static_cast<int>(configured_delay_));
    }
    return;
  }
  if (Named(name, "lux_overwrite")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      lux_overwrite_ = -1;
    } else if (err == kOrvErrNone) {
      lux_overwrite_ = value;
    }
    return;
  }
  if (Named(name, "rc_trim")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get rc_trim value. (%d)", static_cast<int>(err));
      return;
    }
    osc_trimmed_ = value < 0.0f;
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write rc_trim: %f", value);
    }
    return;
  }
  if (Named(name, "osc_tune")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get osc_tune value. (%d)", static_cast<int>(err));
      return;
    }
    const auto tune = static_cast<int8_t>(static_cast<int>(value));
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write osc_tune: %d", tune);
    }
    (void)UpdateOscTune(tune);  // logged
    return;
  }
  if (OrvLightGainRatios::IndexOf(name) >= 0) {
    (void)ratios_.Read(node, name, tag());  // logged
  }
}

void AlspDevice::OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal) {
  const OrvRegistryNode* node = event->node();
  const char* name = event->prop();
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableProx) != 0;
  auto reenable = [&] {
    if (was_on) {
      (void)EnableProximity();  // logged
    }
  };
  // A register of the proximity front end, written with the engine off.
  auto write = [&](uint8_t reg, uint8_t value, uint8_t* shadow, const char* what) {
    (void)DisableProximity();  // logged
    OrvErr err = bus().Write(reg, value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set %s. (%d)", what, static_cast<int>(err));
    } else if (shadow != nullptr) {
      *shadow = value;
    }
    reenable();
  };
  if (live && (Named(name, "gain1") || Named(name, "gain2"))) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    (name[4] == '1' ? gain1_ : gain2_) = value;
    const auto mode2 =
        static_cast<uint8_t>((prox_mode2_ & 0xF0) | Pgain1FromFactor(gain1_) | Pgain2FromFactor(gain2_) << 2);
    write(kRegProxMode2, mode2, &prox_mode2_, "PGAIN");
  } else if (live && Named(name, "pulse_count")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    pulse_count_ = value;
    const auto pulse = static_cast<uint8_t>((value == 0 ? 0 : std::min<uint8_t>(value, 16) - 1) | (pulse_reg_ & 0xF0));
    write(kRegPulse, pulse, &pulse_reg_, "pulse count");
    if (OnChipPath()) {
      axtalk_cal_.update_thresholds = 1;
    }
  } else if (live && Named(name, "pulse_len_us")) {
    uint16_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    pulse_len_us_ = value;
    const auto pulse = static_cast<uint8_t>(PpulseUsToPlen(value) << 4 | (pulse_reg_ & 0x0F));
    write(kRegPulse, pulse, &pulse_reg_, "pulse length");
  } else if (Named(name, "vcsel_ma")) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    OrvStatStore(vcsel_ma_, value);
    RegVal1 pcfg[2];
    VcselMaToPcfg23(value, pcfg);
    const uint8_t bytes[2] = {pcfg[0].value, pcfg[1].value};
    (void)DisableProximity();  // logged
    OrvErr err = bus().Write(kRegPcfg2, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", static_cast<int>(err));
    }
    reenable();
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write vcsel_ma: %f", value);
    }
  } else if (Named(name, "pdata_scale")) {
    float value = 0;
    if (ReadPdataScale(node, &value) != kOrvErrNone) {
      return;
    }
    OrvStatStore(pdata_scale_, value);
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write pdata_scale: %f", value);
    }
    // The next measurement rewrites the chip's thresholds.
    if (OnChipPath()) {
      axtalk_cal_.update_thresholds = 1;
    } else {
      baseline_cal_.done = 1;
    }
  } else if (live && Named(name, "filter_len")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    filter_len_ = value;
    const auto reg = static_cast<uint8_t>((value == 0 ? 0 : std::min<uint8_t>(value, 8) - 1) | (filter_reg_ & 0xF8));
    write(kRegFilterLen, reg, &filter_reg_, "proximity filter length");
  } else if (live && Named(name, "skip_count")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    skip_count_ = value;
    write(kRegPtime, value, nullptr, "PTIME");
  } else if (live && Named(name, "auto_baseline")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      cal_mode_ = 0;
      baseline_cal_.StopCalibration();
      baseline_cal_.baseline = 0.0f;
    } else if (err == kOrvErrNone && value <= 2) {
      cal_mode_ = value == 2 ? 4 : value == 1 ? 1 : 2;
      if (value == 2) {
        // Without a proximity client the chip is not measuring: the next start calibrates.
        if (prox_clients_ != 0) {
          axtalk_cal_.StartCalibration(true);
        }
      } else if (value == 1) {
        baseline_cal_.StartCalibration();
      } else {
        baseline_cal_.StartFacCalibration();
      }
    }
  } else if (live && Named(name, "vsync_delay_mode")) {
    uint8_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    vsync_delay_mode_ = value;
    const auto options =
        static_cast<uint8_t>((prox_options_ & ~kOptionsDelayMode) | (value != 0 ? kOptionsDelayMode : 0));
    write(kRegProxOptions, options, &prox_options_, "proximity VSYNC delay mode");
  } else if (live && Named(name, "vsync_delay_ns")) {
    uint32_t value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    ClearEnable();
    prox_delay_ns_ = value;
    (void)WriteProxVsyncDelay(value);  // logged
    RestoreEnable();
  } else if (live && (Named(name, "far_threshold") || Named(name, "near_threshold"))) {
    uint16_t value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      (name[0] == 'f' ? far_threshold_ : near_threshold_) = value;
    }
  } else if (Named(name, "temp_coeff")) {
    float value = 0;
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    const auto coeff = static_cast<uint8_t>(static_cast<int>(value));
    OrvErr err = bus().Write(kRegTkIPtat, coeff);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TK_I_PTAT. (%d)", static_cast<int>(err));
      return;
    }
    tk_i_ptat_ = coeff;
    temp_coeff_ = coeff;
    if (from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write temp_coeff: %d", coeff);
    }
  } else if (live && Named(name, "trigger_axtalk_use")) {
    uint8_t value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNone) {
      if (!AnyClient()) {
        (void)Enable();  // logged
      }
      if (prox_clients_ == 0) {
        (void)InitProximity();  // logged
      }
      cal_mode_ = value != 0 ? 4 : 5;
      axtalk_cal_.StartCalibration(value != 0);
    } else if (err == kOrvErrNotFound) {
      cal_mode_ = 3;
      if ((prox_options_ & kOptionsAutoOffset) != 0) {
        const auto options = static_cast<uint8_t>(prox_options_ & ~kOptionsAutoOffset);
        err = bus().Write(kRegProxOptions, options);
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to set auto offset adjustment. (%d)", static_cast<int>(err));
          return;
        }
        prox_options_ = options;
      }
      axtalk_cal_.Clear();
    }
  } else if (Named(name, "dist_overwrite")) {
    float value = 0;
    OrvErr err = node->GetPropValue(name, &value);
    if (err == kOrvErrNotFound) {
      dist_overwrite_ = -1;
    } else if (err == kOrvErrNone) {
      dist_overwrite_ = value;
    }
  }
}

}  // namespace orv::tmd3733
