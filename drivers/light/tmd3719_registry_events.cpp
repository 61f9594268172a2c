#include <algorithm>
#include <cstdio>
#include <cstring>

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

void Device::OnDeviceNodeChange(OrvRegistryEvent* event) {
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  const OrvRegistryNode* changed = event->node();
  const char* name = event->prop();
  if (std::strcmp(name, "debug_enable") == 0) {
    uint32_t value = 0;
    debug_enable_ = node()->GetPropValue("debug_enable", &value) == kOrvErrNone ? value : 0;
  }
  OrvRegistryPropValue probe;
  const bool removed = changed->GetPropValue(name, &probe) == kOrvErrNotFound;
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device_listener_.filter().Classify(event->path(), &child);
  OrvHighPowerMemoryVote vote(this);
  if ((place == OrvLightPathFilter::Place::kChild || place == OrvLightPathFilter::Place::kPanelChild) &&
      child != nullptr) {
    if (std::strcmp(child, "als") == 0) {
      OnRegistryEventLight(changed, name, removed, false);
    } else {
      OnRegistryEventProximity(changed, name, removed, false);
    }
    return;
  }
  OnRegistryEventDevice(changed, name, removed);
}

void Device::OnFacCalNodeChange(OrvRegistryEvent* event) {
  OrvErr err = fac_cal_.Update(kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Fac_cal node was not found in callback (%d)!", Err(err));
    return;
  }
  const bool was_unset = validity_ == OrvLightFacCalValidity::kUnset;
  if (was_unset) {
    (void)CheckForFacCalDataValidity();  // logged
  }
  if (validity_ != OrvLightFacCalValidity::kValid) {
    ORV_CHIP_LOGE("Skip fac_cal node event, validity: %d!", static_cast<int>(validity_));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  OrvHighPowerMemoryVote vote(this);
  if (event->subtype() == OrvRegistryEvent::kNodeAdded) {
    if (place != OrvLightPathFilter::Place::kChild || child == nullptr) {
      return;
    }
    if (std::strcmp(child, "als") == 0) {
      (void)InitRegistryAmbientLightFacCal();  // always 0
      if (was_unset) {
        (void)InitRegistryProximityFacCal();  // always 0
      }
    } else {
      (void)InitRegistryProximityFacCal();  // always 0
    }
    return;
  }
  if (event->subtype() != OrvRegistryEvent::kPropChanged) {
    return;
  }
  if (place != OrvLightPathFilter::Place::kChild || child == nullptr) {
    ORV_CHIP_LOGE("Unexpected kPropModified fac_cal event for node '%s'!", event->node()->name());
    return;
  }
  OrvRegistryPropValue probe;
  const bool removed = event->node()->GetPropValue(event->prop(), &probe) == kOrvErrNotFound;
  if (std::strcmp(child, "als") == 0) {
    OnRegistryEventLight(event->node(), event->prop(), removed, true);
  } else {
    OnRegistryEventProximity(event->node(), event->prop(), removed, true);
  }
}

void Device::OnRegistryEventLight(const OrvRegistryNode* node, const char* name, bool removed, bool from_fac_cal) {
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableAls) != 0;
  bool disabled = false;
  auto disable = [&] {
    (void)DisableLight(true);  // logged
    disabled = true;
  };
  if (live && std::strcmp(name, "gain_override") == 0) {
    uint8_t value = 0;
    if (removed) {
      gain_override_ = 255;
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      gain_override_ = std::min<uint8_t>(value, kMaxCode);
      disable();
      const uint8_t code = static_cast<uint8_t>(gain_override_ * 0x11);
      const uint8_t gains[3] = {code, code, code};
      OrvErr err = bus().Write(kRegGains, gains, sizeof(gains));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set ALS gain values. (%d)", Err(err));
      } else {
        std::memcpy(gains_, gains, sizeof(gains_));
      }
    }
  } else if (live && std::strcmp(name, "astep_us_override") == 0) {
    float us = -1.0f;
    if (!removed && node->GetPropValue(name, &us) != kOrvErrNone) {
      return;
    }
    itime_override_us_ = removed || us < 0 ? -1.0f : std::clamp(us, 2.7126736f, 177'775.06f);
    disable();
    OrvErr err = UpdateAlsIntegrationTime();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
    }
  } else if (std::strcmp(name, "lux_scale") == 0) {
    if (live && FacCalHas("als", "lux_scale")) {
      ORV_CHIP_LOGD("Don't allow device registry changes to override lux_scale.");
      return;
    }
    float scale = 0;
    OrvErr err = node->GetPropValue(name, &scale);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to get lux_scale value. (%d)", Err(err));
      return;
    }
    OrvStatStore(lux_scale_, scale);
    ORV_CHIP_LOGD("sensor_cal write lux_scale: %f", scale);
  } else if (std::strcmp(name, "lux_overwrite") == 0) {
    float value = -1.0f;
    lux_overwrite_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : -1.0f;
  } else if (std::strcmp(name, "force_high_ir") == 0) {
    uint8_t value = 0;
    force_high_ir_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : 0;
  } else {
    // One of the gain ratios.
    for (uint8_t code : kRatioCodes) {
      for (size_t c = 0; c < 4; c++) {
        char ratio[32];
        std::snprintf(ratio, sizeof(ratio), "%s_gain%d_ratio", kChannelNames[c], code);
        float value = 0;
        if (std::strcmp(name, ratio) == 0 && node->GetPropValue(name, &value) == kOrvErrNone) {
          ratio_[c][code - 6] = value;
        }
      }
    }
  }
  if (disabled && was_on) {
    (void)EnableLight(true);  // logged
  }
}

void Device::OnRegistryEventProximity(const OrvRegistryNode* node, const char* name, bool removed, bool from_fac_cal) {
  const bool live = !from_fac_cal;
  const bool was_on = (enable_ & kEnableProx) != 0;
  bool disabled = false;
  auto disable = [&] {
    (void)DisableProximity(true);  // logged
    disabled = true;
  };
  auto is = [&](const char* prop) { return std::strcmp(name, prop) == 0; };
  const uint8_t m = GetProxModeForProp(name);
  const char* base = m == kHighPower ? name + 3 : name;
  ProxParams& p = params_[m];
  OrvErr err = kOrvErrNone;
  if (live && is("auto_baseline")) {
    uint8_t value = 0;
    if (removed) {
      auto_baseline_ = 0;
      cal_active_ = false;
      cal_per_cycle_ = 4;
      for (ProxParams& q : params_) {
        q.baseline[0] = 0;
        q.baseline[1] = 0;
      }
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      auto_baseline_ = value != 0 ? 1 : 0;
      cal_active_ = true;
      cal_count_ = 0;
      cal_index_ = 0;
      cal_per_cycle_ = value != 0 ? 4 : 30;
      cal_cycles_ = value != 0 ? 4 : 1;
    }
  } else if (live && is("delay")) {
    uint8_t value = 0;
    if (removed) {
      delay_override_ = -1;
    } else if (node->GetPropValue(name, &value) == kOrvErrNone) {
      delay_override_ = value;
      disable();
      (void)UpdateBurstDelay();  // logged
    }
  } else if (live && std::strcmp(base, "filter_len") == 0) {
    if (node->GetPropValue(name, &p.filter_len) == kOrvErrNone && mode_ == m) {
      disable();
      const uint8_t pcfg1 = static_cast<uint8_t>((pcfg1_ & ~7) | FilterBits(p.filter_len));
      err = bus().Write(kRegPcfg1, pcfg1);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set proximity filter length. (%d)", Err(err));
      } else {
        pcfg1_ = pcfg1;
      }
    }
  } else if (live && is("force_mode")) {
    OrvRegistryPropValue value;
    if (removed) {
      forced_mode_ = false;
      err = UpdateProxModeByDisplayMode();
    } else if (node->GetPropValue(name, &value) == kOrvErrNone && value.text() != nullptr) {
      disable();
      err = SetProxMode(value.text()[0] == 'h' ? kHighPower : kNormal);
      if (err == kOrvErrNone) {
        forced_mode_ = true;
        UpdateProximityThresholds();
        (void)WriteProxGains();  // the next change rewrites it
      }
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
    }
  } else if (live && (std::strcmp(base, "gain0") == 0 || std::strcmp(base, "gain1") == 0)) {
    const uint8_t diode = base[4] == '1' ? 1 : 0;
    if (node->GetPropValue(name, &p.gain[diode]) == kOrvErrNone && mode_ == m) {
      disable();
      err = WriteProxGains();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PGAIN. (%d)", Err(err));
      }
    }
  } else if (live && is("hxtalk")) {
    if (node->GetPropValue(name, &hxtalk_) == kOrvErrNone) {
      disable();
      (void)SetHxtalk();  // logged
    }
  } else if (live && (is("pd0_far_threshold") || is("pd0_near_threshold") || is("pd1_far_threshold") ||
                      is("pd1_near_threshold"))) {
    const uint8_t diode = name[2] == '1' ? 1 : 0;
    uint16_t* field = std::strstr(name, "near") != nullptr ? &pd_near_[diode] : &pd_far_[diode];
    (void)node->GetPropValue(name, field);  // used from the next threshold computation
  } else if (std::strcmp(base, "pdata0_scale") == 0 || std::strcmp(base, "pdata1_scale") == 0) {
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(p.scale[base[5] == '1' ? 1 : 0], value);
    }
  } else if (is("hp_pdata0_offset") || is("hp_pdata1_offset")) {
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(hp_offset_[name[8] == '1' ? 1 : 0], value);
    }
  } else if (live && is("pulse_count")) {
    if (node->GetPropValue(name, &pulse_count_) == kOrvErrNone) {
      disable();
      const uint8_t count = static_cast<uint8_t>(pulse_count_ != 0 ? std::min<uint16_t>(pulse_count_, 256) - 1 : 0);
      err = bus().Write(kRegPulses, count);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set pulse count. (%d)", Err(err));
      }
    }
  } else if (live && std::strcmp(base, "pulse_len_us") == 0) {
    if (node->GetPropValue(name, &p.pulse_len_us) == kOrvErrNone && mode_ == m) {
      disable();
      const uint8_t pcfg7 = static_cast<uint8_t>((pcfg7_ & ~7) | PpulseUsToLen(p.pulse_len_us));
      err = bus().Write(kRegPcfg7, pcfg7);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set pulse length. (%d)", Err(err));
      } else {
        pcfg7_ = pcfg7;
      }
    }
  } else if (live && (is("poffset0") || is("poffset1"))) {
    int16_t value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      const int diode = name[7] - '0';
      disable();
      const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8)};
      err = bus().Write(diode == 0 ? kRegPoffset0 : kRegPoffset1, bytes, sizeof(bytes));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set POFFSET%d. (%d)", diode, Err(err));
      }
    }
  } else if (live && is("trigger_poffset")) {
    if (removed) {
      (void)ClearPoffset();  // logged
    } else {
      (void)CalibratePoffset();  // logged
    }
  } else if (live && std::strcmp(base, "skip_count") == 0) {
    if (node->GetPropValue(name, &p.skip_count) == kOrvErrNone && mode_ == m) {
      disable();
      err = bus().Write(kRegPtime, p.skip_count);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PTIME. (%d)", Err(err));
      } else {
        ptime_ = p.skip_count;
      }
    }
  } else if (is("vcsel_ma")) {
    if (live && FacCalHas("prox", "vcsel_ma")) {
      return;
    }
    float value = 0;
    if (node->GetPropValue(name, &value) == kOrvErrNone) {
      OrvStatStore(vcsel_ma_, value);
      disable();
      uint8_t pcfg23[2];
      VcselMaToPcfg23(value, pcfg23);
      err = bus().Write(kRegPcfg2, pcfg23, sizeof(pcfg23));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", Err(err));
      }
    }
  } else if (is("dist_overwrite")) {
    float value = -1.0f;
    dist_overwrite_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : -1.0f;
  }
  if (disabled && was_on) {
    (void)EnableProximity(true);  // logged
  }
}

void Device::OnRegistryEventDevice(const OrvRegistryNode* node, const char* name, bool removed) {
  auto is = [&](const char* prop) { return std::strcmp(name, prop) == 0; };
  // ENABLE off around a timing change and back to the shadow after it; the sync delay's two lines
  // carry no prefix, the others the driver's.
  auto restore = [&](const char* prefix) {
    OrvErr err = bus().Write(kRegEnable, enable_);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sFailed to restore ENABLE. (%d)", prefix, Err(err));
    }
  };
  auto clear = [&](const char* prefix) {
    OrvErr err = bus().Write(kRegEnable, 0);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sFailed to clear ENABLE. (%d)", prefix, Err(err));
    }
  };
  uint32_t value = 0;
  if (is("interlacing")) {
    const bool off = !removed && node->GetPropValue(name, &value) == kOrvErrNone && value == 0;
    interlacing_ = off ? 0 : 1;
    if (off) {
      const uint8_t bits =
          static_cast<uint8_t>((prox_clients_ != 0 ? kEnableProx | kEnableAls : 0) | (LightClients() ? kEnableAls : 0));
      if (bits != 0) {
        OrvErr err = SetEnable(static_cast<uint8_t>(enable_ | kEnablePon | bits));
        if (err != kOrvErrNone) {
          ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", Err(err));
        }
      }
    }
  } else if (is("anti_aliasing")) {
    const bool on = !removed && node->GetPropValue(name, &value) == kOrvErrNone && value != 0;
    OrvStatStore(anti_aliasing_, on ? 1u : 0u);
    UpdateSyncDelayMode();
  } else if (is("is_fac_cal")) {
    is_fac_cal_ = !removed && node->GetPropValue(name, &value) == kOrvErrNone ? value : 0;
    if (is_fac_cal_ != 0) {
      OrvStatStore(anti_aliasing_, 0u);
    }
  } else if (is("sync_delay_ns")) {
    if (node->GetPropValue(name, &value) != kOrvErrNone) {
      return;
    }
    clear("");
    rotation_mode_ = 0;
    OrvStatStore(anti_aliasing_, 0u);
    OrvStatStore(configured_sync_ns_, value);
    current_sync_ns_ = value;
    (void)WriteSyncDelay(value);  // logged
    skip_next_als_ = true;
    restore("");
  } else if (is("trigger_override")) {
    uint8_t v = 255;
    if (!removed && node->GetPropValue(name, &v) != kOrvErrNone) {
      return;
    }
    trigger_override_ = removed ? 255 : v;
    clear(kOrvChipLogPrefix);
    const uint8_t trigger = trigger_override_ != 0 ? 0x55 : 0;
    OrvErr err = bus().Write(kRegTriggerMode, trigger);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", Err(err));
    } else {
      trigger_mode_ = trigger;
    }
    restore(kOrvChipLogPrefix);
  } else if (is("vsync_freq_override")) {
    uint8_t v = 0;
    uint8_t reg = 1;
    if (removed) {
      vsync_override_ = 0;
    } else if (node->GetPropValue(name, &v) == kOrvErrNone) {
      vsync_override_ = static_cast<uint8_t>(std::clamp<uint8_t>(v, 28, 154));
      reg = VsyncCfg1For(vsync_override_);
      vsync_freq_ = vsync_override_;
    } else {
      return;
    }
    clear(kOrvChipLogPrefix);
    OrvErr err = bus().Write(kRegVsyncCfg1, reg);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write VSYNC_CFG1. (%d)", Err(err));
    }
    restore(kOrvChipLogPrefix);
  }
}
}  // namespace orv::tmd3719
