/*
 * Reads the proximity and light settings from the registry and keeps the running chip in step when
 * they change. InitRegistrySensors fills the members from the device's own nodes, the panel
 * readers can replace some of them, and the factory calibration readers supply scale, current,
 * baseline, temperature coefficient and oscillator tuning. Live changes go through tables of rows,
 * whose handlers update a member and, where needed, the register behind it. Changes that affect
 * the chip's thresholds raise a flag instead, which the next proximity interrupt acts on.
 */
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

void AlspDevice::ReadDeviceNodeMore(const OrvRegistryNode* node) {
  uint32_t value = 0;
  // A missing or unreadable property leaves the current setting.
  if (node->GetPropValue("interlacing", &value) == kOrvErrNone) {
    interlacing_ = value != 0;
  }
}

OrvErr AlspDevice::InitRegistrySensors() {
  OrvErr err = InitRegistryProximity();
  // The light settings are read once the proximity ones have succeeded; the first failure is the
  // result.
  return err == kOrvErrNone ? InitRegistryAmbientLight() : err;
}

void AlspDevice::InitRegistryFacCal() {
  (void)InitRegistryProximityFacCal();  // always 0
  (void)InitRegistryLightFacCal();      // always 0
}

void AlspDevice::OnHighSpeedDelayRead() {
  // The high-speed delay reaches the chip at once, unadjusted.
  ClearEnable();
  (void)WriteVsyncDelay(delays_.high_speed_ns);  // logged
  // Runs after a failed write too, so a bus error does not leave the engines off.
  RestoreEnable();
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

// The scale divides the thresholds in UpdateOnChipProxThresholds, so 0, infinity and NaN are
// refused and the scale in use stays.
bool AlspDevice::UsableScale(float scale) {
  if (std::isfinite(scale) && scale != 0.0f) {
    return true;
  }
  ORV_CHIP_LOGE("pdata_scale %f refused, keeping %f.", scale, pdata_scale_);
  return false;
}

// The output changes on success alone, so the caller keeps its own value after an error. A scale
// that reads but cannot be used comes back as kOrvErrInvalidData.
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

// The current, the mode and the scale are read into locals and reach the members below, after a
// check or a mapping. The other rows point straight at their members, so those may already have
// changed when an error is returned. The device's own node is read with required set, a panel's
// without.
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
  // The bits are row positions in the table above, counted from 0: pdata_scale is row 8. Inserting
  // or moving a row means renumbering them.
  enum : uint64_t { kVcsel = 1u << 0, kMode = 1u << 1, kScale = 1u << 8 };
  uint64_t read = 0;
  OrvErr err = OrvReadLightProps(prox, "prox", rows, required, &read, tag());
  if ((read & kVcsel) != 0) {
    OrvStatStore(vcsel_ma_, vcsel);
  }
  if ((read & kMode) != 0) {
    constexpr uint32_t kModes[] = {0, 1, 4};
    // 0, 1 and 2 select the modes 0, 1 and 4; a larger number keeps the mode in use.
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
    // Until a calibration or a factory value replaces it, the baseline is the scaled value of 1023
    // counts. With a scale of 0.5 it is 511.5, so a count of 1023 reads as 0 and lower counts read
    // below 0.
    baseline_cal_.baseline = scale * 1023.0f;
  }
  return err;
}

// A missing property is no error and keeps the boost values in use; the required flag just decides
// whether that is logged. The numbers are read into a local array first, so a bad list leaves
// gain_boost_ whole.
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
  // Five numbers are expected; with four, the last entry would silently be 0.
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
  // An error in the table, the gain boost or the lux filter ends the start-up. The delay and the
  // high-IR threshold are optional: without them the members keep the values they have.
  err = table_.ParseFromRegistry(als.get(), tag());
  if (err != kOrvErrNone) {
    return err;
  }
  err = ReadGainBoost(als.get(), true);
  if (err != kOrvErrNone) {
    return err;
  }
  ReadEmCycles(als.get());
  ReadRotationStep(als.get());
  uint16_t delay_ms = 0;
  if (als->GetPropValue("change_astep_delay_ms", &delay_ms) == kOrvErrNone) {
    // The ull constant makes the product 64 bits wide: 65535 ms are 65,535,000,000 ns, too many
    // for 32 bits.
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

OrvErr AlspDevice::ReadPanelProx(const OrvLightPanelNode& panel) {
  refcount::reffed_ptr<OrvRegistryNode> prox;
  OrvErr err = panel.Prox(&prox, tag());
  // When the lookup succeeds with an empty pointer, the panel brings no proximity settings of its
  // own: the present ones stay and the result is success.
  return err == kOrvErrNone && prox ? ParseProximityConfig(prox.get(), false) : err;
}

// A panel may leave out either setting and the present one stays. A threshold that is there but
// does not read is an error here, while at start-up it is just logged; the gain boost may have
// changed by then.
OrvErr AlspDevice::ReadPanelLight(const OrvRegistryNode* als) {
  OrvErr err = ReadGainBoost(als, false);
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
  return kOrvErrNone;
}

// Each value stands alone: one that is missing is logged and the next is still read.
OrvErr AlspDevice::InitRegistryProximityFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> prox = FacCalChild("prox", "PROX");
  if (!prox) {
    return kOrvErrNone;
  }
  float value = 0;
  OrvErr err = ReadPdataScale(prox.get(), &value);
  if (err == kOrvErrNone) {
    OrvStatStore(pdata_scale_, value);
    // Has to come before pdata_baseline is read below, so that a measured baseline replaces the
    // one derived from the scale and not the other way round.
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
  // The cast goes through int, so a negative coefficient keeps its low byte: -3 becomes 253.
  if (err == kOrvErrNone) {
    // Written at the next proximity start.
    temp_coeff_ = static_cast<uint8_t>(static_cast<int>(value));
  } else {
    ORV_CHIP_LOGW("Unable to get factory-calibrated temp_coeff. (%d)", static_cast<int>(err));
  }
  return kOrvErrNone;
}

void AlspDevice::ReadFacCalLight(const OrvRegistryNode* als) {
  float value = 0;
  OrvErr err = als->GetPropValue("rc_trim", &value);
  if (err == kOrvErrNone) {
    // Has to be known before osc_tune is handled: UpdateOscTune writes nothing unless rc_trim was
    // negative.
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
}

// Writes the tuning with both engines off and then resumes them. A negative value goes out as its
// two's complement byte, -2 as 0xFE. When the oscillator is not marked as trimmed, nothing is
// written and that counts as success.
OrvErr AlspDevice::UpdateOscTune(int8_t value) {
  if (!osc_trimmed_) {
    return kOrvErrNone;
  }
  // Cleared ahead of the register steps, so that after a failure the copy already says that no
  // engine is on.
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
  // A change that comes without a child name is taken as a light change.
  if (child != nullptr && Named(child, "prox")) {
    OnRegistryEventProximity(event, from_fac_cal);
  } else {
    OnLightPropChange(event->node(), event->prop(), from_fac_cal);
  }
}

void AlspDevice::OnFacCalChildAdded(const char* child) {
  (void)(child != nullptr && Named(child, "prox") ? InitRegistryProximityFacCal()
                                                  : InitRegistryLightFacCal());  // always 0
}

void AlspDevice::EndRotation() { rotation_ = kRotationOff; }

OrvErr AlspDevice::UpdateDelay() { return UpdateVsyncDelay(0); }

void AlspDevice::OnAntiAliasing() { UpdateVsyncDelayMode(); }

void AlspDevice::OnTriggerOverride(uint8_t trigger) {
  ClearEnable();
  // Any trigger other than 0 selects the same register value.
  OrvErr err = bus().Write(kRegTriggerTiming, trigger == 0 ? 0 : 0x55);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set TRIGGER_TIMING. (%d)", static_cast<int>(err));
  }
  RestoreEnable();
}

bool AlspDevice::ApplyDeviceProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<AlspDevice>;
  const Row rows[] = {
      {"vsync_freq_override", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         uint32_t f = 0;
         // Removal drops the override and goes back to the display's refresh rate. A given value
         // is clamped before it is stored, so 5 becomes 10 and 250 becomes 240, which still fits
         // the uint8_t member. Any other error changes nothing.
         if (c.err == kOrvErrNotFound) {
           d.vsync_freq_override_ = 0;
           f = std::clamp<uint32_t>(d.disp_.refresh_rate, 10, 240);
         } else if (c.err == kOrvErrNone) {
           f = std::clamp<uint32_t>(c.value<uint8_t>(), 10, 240);
           d.vsync_freq_override_ = static_cast<uint8_t>(f);
         } else {
           return;
         }
         d.ClearEnable();
         const uint16_t target = Timing::VsyncTarget(f);
         // The frequency and target members follow the chip: they change after a good write.
         if (d.WriteLe16(kRegVsyncTarget, target, "Failed to write VSYNC_TARGET. (%d)") == kOrvErrNone) {
           d.vsync_freq_ = f;
           d.vsync_target_ = target;
         }
         d.RestoreEnable();
       }},
      {"interlacing", Row::kU32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         // Removing the property turns interlacing on, the opposite of a value of 0.
         d.interlacing_ = c.err == kOrvErrNotFound || c.value<uint32_t>() != 0;
         // While interlaced, the chip may run one engine although both have clients. Adding the
         // bits of the engines with clients starts the missing one without stopping the one that
         // runs.
         if (!d.interlacing_) {
           // Both engines run side by side again.
           const auto enable = static_cast<uint8_t>(d.enable_ | (d.prox_clients_ != 0 ? kEnableProx : 0) |
                                                    (d.als_clients_ != 0 ? kEnableAls : 0));
           if (enable != d.enable_) {
             OrvErr err = d.SetEnable(enable);
             if (err != kOrvErrNone) {
               ORV_CHIP_LOGE("Failed to write ENABLE. (%d)", static_cast<int>(err));
             }
           }
         }
       },
       Row::kOnValueOrRemoval},
  };
  return OrvApplyLightProp(*this, rows, change);
}

bool AlspDevice::ApplyLightProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<AlspDevice>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  // `arg` 1 for the normal-speed delay.
  auto delay = [](AlspDevice& d, OrvLightPropChange& c) {
    // A removed property counts as a delay of 0.
    d.ApplyLiveDelay(c.err == kOrvErrNone ? c.value<uint32_t>() : 0, c.arg != 0, false);
    if (c.from_fac_cal) {
      ORV_CHIP_LOGD("sensor_cal write %s: %d", c.name, static_cast<int>(d.configured_delay_));
    }
  };
  const Row rows[] = {
      {"astep_us_override", Row::kF32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const float us = c.value<float>();
         // Removal and negative values both give -1, which stands for no override. Other values
         // are held between about 2.7 us and 177.8 ms, so 1 becomes 2.7126736.
         d.astep_us_override_ = c.err == kOrvErrNotFound || us < 0 ? -1.0f : std::clamp(us, 2.7126736f, 177'775.06f);
         (void)d.DisableLight();              // logged
         (void)d.UpdateAlsIntegrationTime();  // logged
         // The light engine was switched off above; the flag passes on that it has to start again.
         c.restart = true;
       },
       kDeviceOnly | Row::kOnValueOrRemoval},
      {"vsync_delay_ns", Row::kU32, delay, Row::kOnValueOrRemoval, 0},
      {"vsync_delay_2_ns", Row::kU32, delay, Row::kOnValueOrRemoval, 1},
      {"rc_trim", Row::kF32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         if (c.err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to get rc_trim value. (%d)", static_cast<int>(c.err));
           return;
         }
         // This handler just records the sign; the oscillator itself is written when osc_tune is
         // handled.
         d.osc_trimmed_ = c.value<float>() < 0.0f;
         if (c.from_fac_cal) {
           ORV_CHIP_LOGD("sensor_cal write rc_trim: %f", c.value<float>());
         }
       }},
      {"osc_tune", Row::kF32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         if (c.err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to get osc_tune value. (%d)", static_cast<int>(c.err));
           return;
         }
         const auto tune = static_cast<int8_t>(static_cast<int>(c.value<float>()));
         if (c.from_fac_cal) {
           ORV_CHIP_LOGD("sensor_cal write osc_tune: %d", tune);
         }
         (void)d.UpdateOscTune(tune);  // logged
       }},
  };
  return OrvApplyLightProp(*this, rows, change);
}

// Replaces the low four bits of MOD_GAIN_4 and keeps the high four: 0xA5 with code 3 becomes 0xA3.
// The code must be below 16, or it would reach into the upper half. A failed read returns false,
// since the upper half is then unknown; a failed write is logged and still returns true.
bool AlspDevice::AfterGainOverride(uint8_t code) {
  uint8_t mod = 0;
  OrvErr err = bus().Read(kRegModGain4, &mod, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read MOD_GAIN_4. (%d)", static_cast<int>(err));
    return false;
  }
  err = bus().Write(kRegModGain4, static_cast<uint8_t>((mod & 0xF0) | code));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
  }
  return true;
}

void AlspDevice::OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal) {
  using Row = OrvLightLiveProp<AlspDevice>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  // A register of the proximity front end, written with the engine off; a running engine starts
  // again.
  static constexpr auto write = [](AlspDevice& d, uint8_t reg, uint8_t value, uint8_t* shadow, const char* what) {
    // Remembered before the stop, so that an engine that was off stays off afterwards.
    const bool was_on = (d.enable_ & kEnableProx) != 0;
    (void)d.DisableProximity();  // logged
    OrvErr err = d.bus().Write(reg, value);
    // A failed write leaves the shadow alone, so the next partial change builds on the last value
    // that was written.
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set %s. (%d)", what, static_cast<int>(err));
    } else if (shadow != nullptr) {
      *shadow = value;
    }
    if (was_on) {
      (void)d.EnableProximity();  // logged
    }
  };
  auto gain = [](AlspDevice& d, OrvLightPropChange& c) {
    // The code of gain1 sits in the lowest bits and that of gain2 starts at bit 2: codes 1 and 2
    // give 1 | 2 << 2 = 9. The upper half comes from the shadow.
    const auto mode2 =
        static_cast<uint8_t>((d.prox_mode2_ & 0xF0) | Pgain1FromFactor(d.gain1_) | Pgain2FromFactor(d.gain2_) << 2);
    write(d, kRegProxMode2, mode2, &d.prox_mode2_, "PGAIN");
  };
  const Row rows[] = {
      {"gain1", &gain1_, gain, kDeviceOnly | Row::kOnValue},
      {"gain2", &gain2_, gain, kDeviceOnly | Row::kOnValue},
      {"pulse_count", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const auto count = c.value<uint8_t>();
         d.pulse_count_ = count;
         // The count fills the low half of the register, and the length's half is kept from the
         // shadow: 8 pulses give 7 there.
         const auto pulse =
             static_cast<uint8_t>((count == 0 ? 0 : std::min<uint8_t>(count, 16) - 1) | (d.pulse_reg_ & 0xF0));
         write(d, kRegPulse, pulse, &d.pulse_reg_, "pulse count");
         // The crosstalk offset is proportional to the pulse count, so the thresholds on the chip
         // have to be worked out again at the next interrupt.
         if (d.OnChipPath()) {
           d.axtalk_cal_.update_thresholds = 1;
         }
       },
       kDeviceOnly | Row::kOnValue},
      {"pulse_len_us", Row::kU16,
       [](AlspDevice& d, OrvLightPropChange& c) {
         d.pulse_len_us_ = c.value<uint16_t>();
         const auto pulse = static_cast<uint8_t>(PpulseUsToPlen(d.pulse_len_us_) << 4 | (d.pulse_reg_ & 0x0F));
         write(d, kRegPulse, pulse, &d.pulse_reg_, "pulse length");
       },
       kDeviceOnly | Row::kOnValue},
      {"vcsel_ma", Row::kF32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const bool was_on = (d.enable_ & kEnableProx) != 0;
         OrvStatStore(d.vcsel_ma_, c.value<float>());
         RegVal1 pcfg[2];
         // The current spans two registers that go out in one write, which the one-byte helper
         // above cannot do, so the stop and the restart are spelled out here.
         VcselMaToPcfg23(c.value<float>(), pcfg);
         const uint8_t bytes[2] = {pcfg[0].value, pcfg[1].value};
         (void)d.DisableProximity();  // logged
         OrvErr err = d.bus().Write(kRegPcfg2, bytes, sizeof(bytes));
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set VCSEL current. (%d)", static_cast<int>(err));
         }
         if (was_on) {
           (void)d.EnableProximity();  // logged
         }
         if (c.from_fac_cal) {
           ORV_CHIP_LOGD("sensor_cal write vcsel_ma: %f", c.value<float>());
         }
       },
       Row::kOnValue},
      // Read in its own way (a factory value of either form).
      {"pdata_scale", Row::kPresence,
       [](AlspDevice& d, OrvLightPropChange& c) {
         float scale = 0;
         if (d.ReadPdataScale(c.node, &scale) != kOrvErrNone) {
           return;
         }
         OrvStatStore(d.pdata_scale_, scale);
         if (c.from_fac_cal) {
           ORV_CHIP_LOGD("sensor_cal write pdata_scale: %f", scale);
         }
         // The next measurement rewrites the chip's thresholds.
         if (d.OnChipPath()) {
           d.axtalk_cal_.update_thresholds = 1;
         } else {
           // Raises the flag of a finished calibration although none has run: OnProximityInterrupt
           // then rewrites the thresholds with the baseline it has.
           d.baseline_cal_.done = 1;
         }
       }},
      {"filter_len", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const auto length = c.value<uint8_t>();
         d.filter_len_ = length;
         // The low three bits hold the length less one: 4 gives 3, 12 is capped and gives 7, and 0
         // gives 0.
         const auto reg =
             static_cast<uint8_t>((length == 0 ? 0 : std::min<uint8_t>(length, 8) - 1) | (d.filter_reg_ & 0xF8));
         write(d, kRegFilterLen, reg, &d.filter_reg_, "proximity filter length");
       },
       kDeviceOnly | Row::kOnValue},
      {"skip_count", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         d.skip_count_ = c.value<uint8_t>();
         // No shadow is passed, since skip_count_ already holds the whole register value.
         write(d, kRegPtime, d.skip_count_, nullptr, "PTIME");
       },
       kDeviceOnly | Row::kOnValue},
      {"auto_baseline", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const auto value = c.value<uint8_t>();
         if (c.err == kOrvErrNotFound) {
           // Removal turns calibration off and zeroes the baseline, so in the baseline path the
           // reported value is the plain scaled count.
           d.cal_mode_ = 0;
           d.baseline_cal_.StopCalibration();
           d.baseline_cal_.baseline = 0.0f;
         } else if (c.err == kOrvErrNone && value <= 2) {
           // A live 0 selects mode 2 and a factory calibration, while the same 0 read by
           // ParseProximityConfig gives mode 0. 1 and 2 mean the same in both places.
           d.cal_mode_ = value == 2 ? 4 : value == 1 ? 1 : 2;
           if (value == 2) {
             // Without a proximity client the chip is not measuring: the next start calibrates.
             if (d.prox_clients_ != 0) {
               d.axtalk_cal_.StartCalibration(true);
             }
           } else if (value == 1) {
             d.baseline_cal_.StartCalibration();
           } else {
             d.baseline_cal_.StartFacCalibration();
           }
         }
       },
       kDeviceOnly},
      {"vsync_delay_mode", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         d.vsync_delay_mode_ = c.value<uint8_t>();
         const auto options = static_cast<uint8_t>((d.prox_options_ & ~kOptionsDelayMode) |
                                                   (d.vsync_delay_mode_ != 0 ? kOptionsDelayMode : 0));
         write(d, kRegProxOptions, options, &d.prox_options_, "proximity VSYNC delay mode");
       },
       kDeviceOnly | Row::kOnValue},
      {"vsync_delay_ns", Row::kU32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         // Unlike the rows above, this one clears the whole enable state, not just the proximity
         // engine, and restores it even if the delay was not written.
         d.ClearEnable();
         d.prox_delay_ns_ = c.value<uint32_t>();
         (void)d.WriteProxVsyncDelay(d.prox_delay_ns_);  // logged
         d.RestoreEnable();
       },
       kDeviceOnly | Row::kOnValue},
      {"far_threshold", &far_threshold_, nullptr, kDeviceOnly},
      {"near_threshold", &near_threshold_, nullptr, kDeviceOnly},
      {"temp_coeff", Row::kF32,
       [](AlspDevice& d, OrvLightPropChange& c) {
         const auto coeff = static_cast<uint8_t>(static_cast<int>(c.value<float>()));
         OrvErr err = d.bus().Write(kRegTkIPtat, coeff);
         if (err != kOrvErrNone) {
           ORV_CHIP_LOGE("Failed to set TK_I_PTAT. (%d)", static_cast<int>(err));
           return;
         }
         // Both members follow a good write; temp_coeff_ is what InitProximity writes at the next
         // proximity start.
         d.tk_i_ptat_ = coeff;
         d.temp_coeff_ = coeff;
         if (c.from_fac_cal) {
           ORV_CHIP_LOGD("sensor_cal write temp_coeff: %d", coeff);
         }
       },
       Row::kOnValue},
      {"trigger_axtalk_use", Row::kU8,
       [](AlspDevice& d, OrvLightPropChange& c) {
         if (c.err == kOrvErrNone) {
           // The calibration may be asked for while no client is there, so the chip is enabled and
           // its proximity front end set up first.
           if (!d.AnyClient()) {
             (void)d.Enable();  // logged
           }
           if (d.prox_clients_ == 0) {
             (void)d.InitProximity();  // logged
           }
           const bool use = c.value<uint8_t>() != 0;
           // MaybeStartCalibration acts on mode 4 but not on mode 5, so with 0 this one run is not
           // repeated from there.
           d.cal_mode_ = use ? 4 : 5;
           d.axtalk_cal_.StartCalibration(use);
         } else if (c.err == kOrvErrNotFound) {
           d.cal_mode_ = 3;
           // The offset bit is cleared on the chip before the results are dropped. If that write
           // fails, the early return keeps the results, as the bit is still set.
           if ((d.prox_options_ & kOptionsAutoOffset) != 0) {
             const auto options = static_cast<uint8_t>(d.prox_options_ & ~kOptionsAutoOffset);
             OrvErr err = d.bus().Write(kRegProxOptions, options);
             if (err != kOrvErrNone) {
               ORV_CHIP_LOGE("Failed to set auto offset adjustment. (%d)", static_cast<int>(err));
               return;
             }
             d.prox_options_ = options;
           }
           d.axtalk_cal_.Clear();
         }
       },
       kDeviceOnly},
      Row::Cleared("dist_overwrite", &dist_overwrite_, -1.0f),
  };
  OrvLightPropChange change{event->node(), event->prop(), from_fac_cal};
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
}

}  // namespace orv::tmd3733
