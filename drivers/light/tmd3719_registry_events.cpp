#include <algorithm>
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
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device_listener_.filter().Classify(event->path(), &child);
  OrvHighPowerMemoryVote vote(this);
  if ((place == OrvLightPathFilter::Place::kChild || place == OrvLightPathFilter::Place::kPanelChild) &&
      child != nullptr) {
    if (std::strcmp(child, "als") == 0) {
      OnLightPropChange(changed, name, false);
    } else {
      OnRegistryEventProximity(changed, name, false);
    }
    return;
  }
  OnRegistryEventDevice(changed, name);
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
      (void)InitRegistryLightFacCal();  // always 0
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
  if (std::strcmp(child, "als") == 0) {
    OnLightPropChange(event->node(), event->prop(), true);
  } else {
    OnRegistryEventProximity(event->node(), event->prop(), true);
  }
}

bool Device::ApplyLightProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<Device>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  const Row rows[] = {
      {"gain_override", Row::kU8, [](Device& d, OrvLightPropChange& c) { d.TakeGainOverride(&c); }, kDeviceOnly},
      {"astep_us_override", Row::kF32,
       [](Device& d, OrvLightPropChange& c) {
         const float value = c.value<float>();
         d.itime_override_us_ =
             c.err == kOrvErrNotFound || value < 0 ? -1.0f : std::clamp(value, 2.7126736f, 177'775.06f);
         (void)d.DisableLight(true);  // logged
         c.restart = true;
         OrvErr err = d.UpdateAlsIntegrationTime();
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
         }
       },
       kDeviceOnly | Row::kOnValueOrRemoval},
      {"lux_scale", Row::kF32,
       [](Device& d, OrvLightPropChange& c) {
         (void)OrvTakeLightLuxScale(c, d.fac_cal_.node(), true, &d.lux_scale_, kOrvChipLogPrefix);  // logged
       }},
      Row::Cleared("lux_overwrite", &lux_overwrite_, -1.0f, Row::Clear::kOnRemoval),
      Row::Cleared("force_high_ir", &force_high_ir_, uint8_t{0}, Row::Clear::kOnRemoval),
  };
  return OrvApplyLightProp(*this, rows, change);
}

uint8_t Device::SetGainOverride(uint8_t value) {
  gain_override_ = std::min<uint8_t>(value, kMaxCode);
  return gain_override_;
}

OrvErr Device::WriteGainOverride(uint8_t code) {
  const auto both = static_cast<uint8_t>(code * 0x11);
  const uint8_t gains[3] = {both, both, both};
  OrvErr err = bus().Write(kRegGains, gains, sizeof(gains));
  if (err == kOrvErrNone) {
    std::memcpy(gains_, gains, sizeof(gains_));
  }
  return err;
}

void Device::OnOtherLightProp(OrvLightPropChange* change) {
  // One of the gain ratios: the name's index is code by code, each code for the four channels.
  const int index = OrvLightGainRatios::IndexOf(change->name);
  float value = 0;
  if (index >= 0 && static_cast<size_t>(index) < kRatioCount &&
      change->node->GetPropValue(change->name, &value) == kOrvErrNone) {
    ratio_[index % 4][index / 4] = value;
  }
}

void Device::OnRegistryEventProximity(const OrvRegistryNode* node, const char* name, bool from_fac_cal) {
  using Row = OrvLightLiveProp<Device>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  const bool was_on = (enable_ & kEnableProx) != 0;
  ProxParams& n = params_[kNormal];
  ProxParams& h = params_[kHighPower];
  // The engine stops for a change that reaches the chip, and starts again after it if it ran.
  static constexpr auto pause = [](Device& d, OrvLightPropChange& c) {
    (void)d.DisableProximity(true);  // logged
    c.restart = true;
  };
  // A power mode's filter length, gains, pulse length and skip count (`arg` the mode) reach the
  // chip while that mode runs; a register written is kept in `shadow`.
  static constexpr auto write = [](Device& d, OrvLightPropChange& c, uint8_t reg, uint8_t value, uint8_t* shadow,
                                   const char* what) {
    pause(d, c);
    OrvErr err = d.bus().Write(reg, value);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set %s. (%d)", what, Err(err));
    } else {
      *shadow = value;
    }
  };
  auto filter_len = [](Device& d, OrvLightPropChange& c) {
    if (d.mode_ == c.arg) {
      const auto pcfg1 = static_cast<uint8_t>((d.pcfg1_ & ~7) | FilterBits(d.params_[c.arg].filter_len));
      write(d, c, kRegPcfg1, pcfg1, &d.pcfg1_, "proximity filter length");
    }
  };
  auto gain = [](Device& d, OrvLightPropChange& c) {
    if (d.mode_ == c.arg) {
      pause(d, c);
      OrvErr err = d.WriteProxGains();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PGAIN. (%d)", Err(err));
      }
    }
  };
  auto pulse_len = [](Device& d, OrvLightPropChange& c) {
    if (d.mode_ == c.arg) {
      const auto pcfg7 = static_cast<uint8_t>((d.pcfg7_ & ~7) | PpulseUsToLen(d.params_[c.arg].pulse_len_us));
      write(d, c, kRegPcfg7, pcfg7, &d.pcfg7_, "pulse length");
    }
  };
  auto skip_count = [](Device& d, OrvLightPropChange& c) {
    if (d.mode_ == c.arg) {
      write(d, c, kRegPtime, d.params_[c.arg].skip_count, &d.ptime_, "PTIME");
    }
  };
  // `arg` the photodiode.
  auto poffset = [](Device& d, OrvLightPropChange& c) {
    const auto value = c.value<int16_t>();
    pause(d, c);
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8)};
    OrvErr err = d.bus().Write(c.arg == 0 ? kRegPoffset0 : kRegPoffset1, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set POFFSET%d. (%d)", c.arg, Err(err));
    }
  };
  const Row rows[] = {
      {"auto_baseline", Row::kU8,
       [](Device& d, OrvLightPropChange& c) {
         if (c.err == kOrvErrNotFound) {
           d.auto_baseline_ = 0;
           d.cal_active_ = false;
           d.cal_per_cycle_ = 4;
           for (ProxParams& q : d.params_) {
             q.baseline[0] = 0;
             q.baseline[1] = 0;
           }
         } else if (c.err == kOrvErrNone) {
           const bool on = c.value<uint8_t>() != 0;
           d.auto_baseline_ = on ? 1 : 0;
           d.cal_active_ = true;
           d.cal_count_ = 0;
           d.cal_index_ = 0;
           d.cal_per_cycle_ = on ? 4 : 30;
           d.cal_cycles_ = on ? 4 : 1;
         }
       },
       kDeviceOnly},
      {"delay", Row::kU8,
       [](Device& d, OrvLightPropChange& c) {
         if (c.err == kOrvErrNotFound) {
           d.delay_override_ = -1;
         } else if (c.err == kOrvErrNone) {
           d.delay_override_ = c.value<uint8_t>();
           pause(d, c);
           (void)d.UpdateBurstDelay();  // logged
         }
       },
       kDeviceOnly},
      {"filter_len", &n.filter_len, filter_len, kDeviceOnly | Row::kOnValue, kNormal},
      {"hp_filter_len", &h.filter_len, filter_len, kDeviceOnly | Row::kOnValue, kHighPower},
      {"force_mode", Row::kText,
       [](Device& d, OrvLightPropChange& c) {
         OrvErr err = kOrvErrNone;
         if (c.err == kOrvErrNotFound) {
           d.forced_mode_ = false;
           err = d.UpdateProxModeByDisplayMode();
         } else if (c.err == kOrvErrNone && c.text() != nullptr) {
           pause(d, c);
           err = d.SetProxMode(c.text()[0] == 'h' ? kHighPower : kNormal);
           if (err == kOrvErrNone) {
             d.forced_mode_ = true;
             d.UpdateProximityThresholds();
             (void)d.WriteProxGains();  // the next change rewrites it
           }
         }
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
         }
       },
       kDeviceOnly},
      {"gain0", &n.gain[0], gain, kDeviceOnly | Row::kOnValue, kNormal},
      {"gain1", &n.gain[1], gain, kDeviceOnly | Row::kOnValue, kNormal},
      {"hp_gain0", &h.gain[0], gain, kDeviceOnly | Row::kOnValue, kHighPower},
      {"hp_gain1", &h.gain[1], gain, kDeviceOnly | Row::kOnValue, kHighPower},
      {"hxtalk", &hxtalk_,
       [](Device& d, OrvLightPropChange& c) {
         pause(d, c);
         (void)d.SetHxtalk();  // logged
       },
       kDeviceOnly | Row::kOnValue},
      // Used from the next threshold computation.
      {"pd0_far_threshold", &pd_far_[0], nullptr, kDeviceOnly},
      {"pd0_near_threshold", &pd_near_[0], nullptr, kDeviceOnly},
      {"pd1_far_threshold", &pd_far_[1], nullptr, kDeviceOnly},
      {"pd1_near_threshold", &pd_near_[1], nullptr, kDeviceOnly},
      Row::Statistic("pdata0_scale", &n.scale[0]),
      Row::Statistic("pdata1_scale", &n.scale[1]),
      Row::Statistic("hp_pdata0_scale", &h.scale[0]),
      Row::Statistic("hp_pdata1_scale", &h.scale[1]),
      Row::Statistic("hp_pdata0_offset", &hp_offset_[0]),
      Row::Statistic("hp_pdata1_offset", &hp_offset_[1]),
      {"pulse_count", &pulse_count_,
       [](Device& d, OrvLightPropChange& c) {
         pause(d, c);
         const auto count = static_cast<uint8_t>(d.pulse_count_ != 0 ? std::min<uint16_t>(d.pulse_count_, 256) - 1 : 0);
         OrvErr err = d.bus().Write(kRegPulses, count);
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set pulse count. (%d)", Err(err));
         }
       },
       kDeviceOnly | Row::kOnValue},
      {"pulse_len_us", &n.pulse_len_us, pulse_len, kDeviceOnly | Row::kOnValue, kNormal},
      {"hp_pulse_len_us", &h.pulse_len_us, pulse_len, kDeviceOnly | Row::kOnValue, kHighPower},
      {"poffset0", Row::kI16, poffset, kDeviceOnly | Row::kOnValue, 0},
      {"poffset1", Row::kI16, poffset, kDeviceOnly | Row::kOnValue, 1},
      {"trigger_poffset", Row::kPresence,
       [](Device& d, OrvLightPropChange& c) {
         if (c.err == kOrvErrNotFound) {
           (void)d.ClearPoffset();  // logged
         } else {
           (void)d.CalibratePoffset();  // logged
         }
       },
       kDeviceOnly},
      {"skip_count", &n.skip_count, skip_count, kDeviceOnly | Row::kOnValue, kNormal},
      {"hp_skip_count", &h.skip_count, skip_count, kDeviceOnly | Row::kOnValue, kHighPower},
      {"vcsel_ma", Row::kF32,
       [](Device& d, OrvLightPropChange& c) {
         if (!c.from_fac_cal && d.FacCalHas("prox", "vcsel_ma")) {
           return;
         }
         OrvStatStore(d.vcsel_ma_, c.value<float>());
         pause(d, c);
         uint8_t pcfg23[2];
         VcselMaToPcfg23(c.value<float>(), pcfg23);
         OrvErr err = d.bus().Write(kRegPcfg2, pcfg23, sizeof(pcfg23));
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", Err(err));
         }
       },
       Row::kOnValue},
      Row::Cleared("dist_overwrite", &dist_overwrite_, -1.0f, Row::Clear::kOnRemoval),
  };
  OrvLightPropChange change{node, name, from_fac_cal};
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
  if (change.restart && was_on) {
    (void)EnableProximity(true);  // logged
  }
}

void Device::OnRegistryEventDevice(const OrvRegistryNode* node, const char* name) {
  using Row = OrvLightLiveProp<Device>;
  // ENABLE off around a timing change and back to the shadow after it; the sync delay's two lines
  // carry no prefix, the others the driver's.
  static constexpr auto clear = [](Device& d, const char* prefix) {
    OrvErr err = d.bus().Write(kRegEnable, 0);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sFailed to clear ENABLE. (%d)", prefix, Err(err));
    }
  };
  static constexpr auto restore = [](Device& d, const char* prefix) {
    OrvErr err = d.bus().Write(kRegEnable, d.enable_);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sFailed to restore ENABLE. (%d)", prefix, Err(err));
    }
  };
  const Row rows[] = {
      Row::Cleared("debug_enable", &debug_enable_, 0u),
      {"interlacing", Row::kU32,
       [](Device& d, OrvLightPropChange& c) {
         const bool off = c.err == kOrvErrNone && c.value<uint32_t>() == 0;
         d.interlacing_ = off ? 0 : 1;
         if (off) {
           const uint8_t bits = static_cast<uint8_t>((d.prox_clients_ != 0 ? kEnableProx | kEnableAls : 0) |
                                                     (d.LightClients() ? kEnableAls : 0));
           if (bits != 0) {
             OrvErr err = d.SetEnable(static_cast<uint8_t>(d.enable_ | kEnablePon | bits));
             if (err != kOrvErrNone) {
               ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", Err(err));
             }
           }
         }
       },
       Row::kOnValueOrRemoval},
      {"anti_aliasing", Row::kU32,
       [](Device& d, OrvLightPropChange& c) {
         OrvStatStore(d.anti_aliasing_, c.err == kOrvErrNone && c.value<uint32_t>() != 0 ? 1u : 0u);
         d.UpdateSyncDelayMode();
       },
       Row::kOnValueOrRemoval},
      {"is_fac_cal", Row::kU32,
       [](Device& d, OrvLightPropChange& c) {
         d.is_fac_cal_ = c.err == kOrvErrNone ? c.value<uint32_t>() : 0;
         if (d.is_fac_cal_ != 0) {
           OrvStatStore(d.anti_aliasing_, 0u);
         }
       },
       Row::kOnValueOrRemoval},
      {"sync_delay_ns", Row::kU32,
       [](Device& d, OrvLightPropChange& c) {
         const auto ns = c.value<uint32_t>();
         clear(d, "");
         d.rotation_mode_ = 0;
         OrvStatStore(d.anti_aliasing_, 0u);
         OrvStatStore(d.configured_sync_ns_, ns);
         d.current_sync_ns_ = ns;
         (void)d.WriteSyncDelay(ns);  // logged
         d.skip_next_als_ = true;
         restore(d, "");
       },
       Row::kOnValue},
      {"trigger_override", Row::kU8,
       [](Device& d, OrvLightPropChange& c) {
         d.trigger_override_ = c.err == kOrvErrNotFound ? 255 : c.value<uint8_t>();
         clear(d, kOrvChipLogPrefix);
         const uint8_t trigger = d.trigger_override_ != 0 ? 0x55 : 0;
         OrvErr err = d.bus().Write(kRegTriggerMode, trigger);
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", Err(err));
         } else {
           d.trigger_mode_ = trigger;
         }
         restore(d, kOrvChipLogPrefix);
       },
       Row::kOnValueOrRemoval},
      {"vsync_freq_override", Row::kU8,
       [](Device& d, OrvLightPropChange& c) {
         uint8_t reg = 1;
         if (c.err == kOrvErrNotFound) {
           d.vsync_override_ = 0;
         } else {
           d.vsync_override_ = std::clamp<uint8_t>(c.value<uint8_t>(), 28, 154);
           reg = VsyncCfg1For(d.vsync_override_);
           d.vsync_freq_ = d.vsync_override_;
         }
         clear(d, kOrvChipLogPrefix);
         OrvErr err = d.bus().Write(kRegVsyncCfg1, reg);
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to write VSYNC_CFG1. (%d)", Err(err));
         }
         restore(d, kOrvChipLogPrefix);
       },
       Row::kOnValueOrRemoval},
  };
  OrvLightPropChange change{node, name};
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
}
}  // namespace orv::tmd3719
