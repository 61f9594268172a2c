// The VD6282's sensors (spectral, flicker, rear light) and the parameter access their requests
// reach the device by.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "drivers/common/orv_chip_log.h"
#include "drivers/light/vd6282_device.h"

namespace orv {

// Connects the device to its three sensors and to the requests their clients send. Samples flow
// from the device into OnSample, ProcessSpectralSample and ProcessFlickerData, which shape them
// and deliver them. Requests take the opposite path: ProcessReq hands them over with kAccessTable,
// whose small handlers unpack the message, call the device and fill the answer. For on-change
// clients of the spectral sensor, a reporter compares new values with the last reported ones by
// way of the sensor's thresholds. The rear light sensor also decides whether a factory transform
// is passed on, replaced by the identity or inverted.
ORV_CHIP_LOG_MODULE(kVd6282Driver);

// ---- Value conversions ----

bool Vd6282IsSpectralChange(const float* now, const float* last, int count, const float (*thresholds)[2], int skip) {
  // Too few values cannot be compared, so the sample counts as a change and is reported rather
  // than withheld.
  if (count < static_cast<int>(Vd6282Sample::kChannels)) {
    ORV_CHIP_LOGE("Not enough data (%d) for IsSpectralChangeEvent.", count);
    return true;
  }
  for (int i = 0; i < static_cast<int>(Vd6282Sample::kChannels); i++) {
    const float abs = thresholds[i][0];
    const float rel = thresholds[i][1];
    // A negative threshold of either kind switches its channel off. If that holds for all the
    // channels, no sample is ever a change.
    if (i == skip || abs < 0 || rel < 0) {
      continue;
    }
    // The larger of the two limits applies, and the difference must exceed it. With an absolute
    // threshold of 5, a relative one of 0.1 and a last value of 100 the limit is 10, so 110 is no
    // change and 111 is one. The relative part scales with the last value, not the new one.
    if (std::fabs(last[i] - now[i]) > std::max(abs, rel * last[i])) {
      return true;
    }
  }
  return false;
}

float Vd6282RearLightLux(const Vd6282Sample& sample, float k, float overwrite) {
  // Zero is a valid overwrite and forces 0 lux; only a negative value lets the sample count.
  if (overwrite >= 0) {
    return overwrite;
  }
  const size_t g = Vd6282Sample::kGreen;
  // The green count is normalised by gain and exposure, then divided by 256 and scaled by k. A
  // count of 25600 at gain 10 and 100 ms gives 25.6, then 0.1, and with k = 2 a result of 0.2 lux.
  return sample.values[g] / (sample.gains[g] * sample.exposure_ms) * 0.00390625f * k;
}

// ---- Parameter access ----

namespace {

// Valid only because ProcessReq passes device() as the context; the handlers below all depend on
// that type.
Vd6282Device& Dev(void* ctx) { return *static_cast<Vd6282Device*>(ctx); }

// The answer carries the exposure the device reports as applied, not the one requested. Like the
// other handlers that can fail, it leaves the answer untouched on an error.
OrvErr SetExposure(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out) {
  uint32_t applied = 0;
  OrvErr err = Dev(ctx).SetExposureTime(req.usec(), &applied);
  if (err == kOrvErrNone) {
    out->usec = applied;
  }
  return err;
}
OrvErr GetFreqMetrics(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  Vd6282FlickerFreqData data{};
  OrvErr err = Dev(ctx).GetFlickerFrequency(&data);
  if (err == kOrvErrNone) {
    out->freq_metric_0 = data.metric_0;
    out->freq_metric_1 = data.metric_1;
    out->freq_metric_byte = data.metric_byte;
    out->saturation = data.saturation;
  }
  return err;
}
OrvErr GetSaturation(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  uint16_t count = 0;
  OrvErr err = Dev(ctx).GetFlickerSaturation(&count);
  if (err == kOrvErrNone) {
    out->saturation = count;
  }
  return err;
}
OrvErr SetChannel(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  OrvErr err = Dev(ctx).SetFlickerChannel(req.channel_mask());
  // A secondary mask of 0 means that no fallback was given, and then only the first call is made.
  // The fallback is set second, so an error there leaves the primary channel already changed.
  if (err == kOrvErrNone && req.secondary_channel_mask() != 0) {
    err = Dev(ctx).SetFlickerChannelFallback(req.secondary_channel_mask());
  }
  return err;
}
// One gain goes to the device together with the whole mask, and one applied value comes back for
// the answer.
OrvErr SetGain(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out) {
  float applied = 0;
  OrvErr err = Dev(ctx).SetGain(req.channel_mask(), req.gain(), &applied);
  if (err == kOrvErrNone) {
    out->gain = applied;
  }
  return err;
}
OrvErr SetPedestal(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  return Dev(ctx).SetPedestal(req.reg());
}
OrvErr SetPeriod(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out) {
  uint32_t applied = 0;
  OrvErr err = Dev(ctx).SetSamplingPeriod(req.usec(), &applied);
  if (err == kOrvErrNone) {
    out->usec = applied;
  }
  return err;
}
OrvErr GetReg(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out) {
  uint8_t value = 0;
  OrvErr err = Dev(ctx).GetRegister(req.reg_addr(), &value);
  if (err == kOrvErrNone) {
    out->reg = value;
  }
  return err;
}
// Writes the raw value to the address given in the request, with no range check at this level.
OrvErr SetReg(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  return Dev(ctx).SetRegister(req.reg_addr(), req.reg());
}
OrvErr GetUid(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->uid = Dev(ctx).uid();
  return kOrvErrNone;
}
OrvErr SetSpare(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  Dev(ctx).set_spare_flag(req.flag() != 0);
  return kOrvErrNone;
}
OrvErr SetTorch(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  Dev(ctx).SetTorchLightState(req.torch_light_state() != 0);
  return kOrvErrNone;
}
OrvErr GetSpectralAutoGain(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->spectral_auto_gain = Dev(ctx).spectral_auto_gain() ? 1 : 0;
  return kOrvErrNone;
}
OrvErr SetSpectralAutoGain(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  Dev(ctx).set_spectral_auto_gain(req.spectral_auto_gain() != 0);
  return kOrvErrNone;
}
OrvErr GetFlickerAutoGain(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->flicker_auto_gain = Dev(ctx).flicker_auto_gain() ? 1 : 0;
  return kOrvErrNone;
}
OrvErr SetFlickerAutoGain(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  Dev(ctx).set_flicker_auto_gain(req.flicker_auto_gain() != 0);
  return kOrvErrNone;
}
OrvErr GetNominalGain(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  // The channel is read once so that the mask and the gain in the answer describe the same one.
  // Channel 5, for example, gives the mask 0x20.
  const uint8_t channel = Dev(ctx).flicker_channel();
  out->channel_mask = static_cast<uint8_t>(1u << channel);
  out->gain = Dev(ctx).GetNominalGain(channel);
  return kOrvErrNone;
}
OrvErr GetApplyFacCal(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->flag = Dev(ctx).apply_fac_cal() ? 1 : 0;
  return kOrvErrNone;
}
OrvErr SetApplyFacCal(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer*) {
  Dev(ctx).set_apply_fac_cal(req.flag() != 0);
  return kOrvErrNone;
}

// The answers; the context is the device.
const OrvSpectralAccessTable kAccessTable{"VD6282",
                                          {
                                              /* 0 exposure */ {nullptr, &SetExposure},
                                              /* 1 flicker frequency */ {&GetFreqMetrics, nullptr},
                                              /* 2 flicker saturation */ {&GetSaturation, nullptr},
                                              /* 3 flicker channel */ {nullptr, &SetChannel},
                                              /* 4 channel gain */ {nullptr, &SetGain},
                                              /* 5 pedestal */ {nullptr, &SetPedestal},
                                              /* 6 sampling period */ {nullptr, &SetPeriod},
                                              /* 7 register */ {&GetReg, &SetReg},
                                              /* 8 uid */ {&GetUid, nullptr},
                                              /* 9 spare flag */ {nullptr, &SetSpare},
                                              /* 10 torch */ {nullptr, &SetTorch},
                                              /* 11 spectral auto gain */ {&GetSpectralAutoGain, &SetSpectralAutoGain},
                                              /* 12 flicker auto gain */ {&GetFlickerAutoGain, &SetFlickerAutoGain},
                                              /* 13 nominal gain */ {&GetNominalGain, nullptr},
                                              /* 14 apply factory calibration */ {&GetApplyFacCal, &SetApplyFacCal},
                                          }};

}  // namespace

// ---- Sensors ----

Vd6282Sensor::Vd6282Sensor(SensorType type) : type_(type) { vendor_ = "STMicro"; }

// The table's entries are pairs of a getter and a setter, found by position, so a new entry
// belongs at the end or the later numbers shift. A null member marks a direction that has no
// handler, such as setting the uid.
OrvErr Vd6282Sensor::ProcessReq(OrvServerReq* req) { return OrvSpectralProcessReq(this, req, kAccessTable, device()); }

// The device is told which of its sensors starts, so that one chip can serve all three; PowerDown
// and Sample pass type_ for the same reason.
OrvErr Vd6282Sensor::PowerUp(Vd6282Device& device) { return device.OnStartSampling(type_); }

OrvErr Vd6282Sensor::PowerDown(Vd6282Device& device) { return device.OnStopSampling(type_); }

void Vd6282Sensor::Sample(Vd6282Device& device, uint64_t time_ns) { device.Poll(type_, time_ns); }

Vd6282SpectralSensor::Vd6282SpectralSensor() : Vd6282Sensor(kSpectral) {
  SetName("VD6282 Spectral Sensor");
  sensor_type_ = kType;
  max_range_ = 65535.0f;
  // The delay limits, 16 ms and 409.6 ms, equal the device's shortest exposure setting and its
  // longest exposure.
  min_delay_ns_ = 16'000'000;
  max_delay_ns_ = 409'600'000;
  device_runs_ = true;
}

OrvErr Vd6282SpectralSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  // The pointer adopts the reference the new object is born with, so no extra one is taken. A
  // failed allocation leaves it null, which the next line turns into an error.
  out->reset(new (GetOrvHeap(this)) Vd6282SpectralOnChangeSampleReporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

void Vd6282SpectralSensor::OnSample(const Vd6282Sample& sample, int skip) {
  if (!enabled()) {
    return;
  }
  // Stored before Deliver so that a change test on this sample sees the channel to leave out. An
  // index outside the channel range leaves out none. Relaxed order is enough because the number
  // guards no other data.
  skip_.store(skip, std::memory_order_relaxed);
  float values[kValues];
  for (size_t i = 0; i < Vd6282Sample::kChannels; i++) {
    // The change test compares values from the start of the array, one per channel, so the counts
    // have to keep their place and order.
    values[kSlotCounts + i] = sample.values[i];
    values[kSlotGains + i] = sample.gains[i];
  }
  values[kSlotExposureMs] = sample.exposure_ms;
  values[kSlotFullScale] = sample.full_scale;
  Deliver(values, kValues, sample.timestamp_ns, sample.accuracy);
}

// Taking the array by reference makes the compiler refuse a table with any other number of
// threshold pairs.
void Vd6282SpectralSensor::SetChangeThresholds(const float (&thresholds)[Vd6282Sample::kChannels][2]) {
  std::memcpy(thresholds_, thresholds, sizeof(thresholds_));
}

bool Vd6282SpectralSensor::IsChangeEvent(const float* now, const float* last, int count) const {
  return Vd6282IsSpectralChange(now, last, count, thresholds_, skip_.load(std::memory_order_relaxed));
}

bool Vd6282SpectralOnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  // Without an earlier report there is nothing to compare with, so the first sample goes out.
  if (!has_last_reported_) {
    return true;
  }
  // The comparison is with the last reported values, not the last sample, so a slow drift adds up
  // until it passes a threshold. The cast holds because the spectral sensor creates this reporter
  // for itself.
  return static_cast<const Vd6282SpectralSensor*>(sensor())->IsChangeEvent(values, last_reported_.values, count);
}

Vd6282FlickerSensor::Vd6282FlickerSensor() : Vd6282Sensor(kFlicker) {
  SetName("VD6282 Flicker Sensor");
  sensor_type_ = kType;
  max_range_ = 65535.0f;
  min_delay_ns_ = 38'200'000;
  max_delay_ns_ = 1'000'000'000;
}

void Vd6282FlickerSensor::SendFormatMsg(const OrvFlickerFormat& format) { sender_.Start(this, format); }

void Vd6282FlickerSensor::ProcessFlickerData(uint64_t offset, const uint8_t* data, size_t length, uint16_t saturation,
                                             uint8_t channel_mask, float gain, uint64_t* sent, uint64_t* dropped) {
  // The sender keeps running totals, so this call's share is the difference: 1000 before and 1512
  // after make 512 bytes sent. Both out pointers are written unconditionally and must not be null.
  const uint64_t sent_before = sender_.data_sent();
  const uint64_t dropped_before = sender_.data_dropped();
  sender_.SendData(this, offset, data, length, {channel_mask, gain, saturation, false});
  *sent = sender_.data_sent() - sent_before;
  *dropped = sender_.data_dropped() - dropped_before;
}

void Vd6282FlickerSensor::OnFlickerCount(uint32_t bytes, uint64_t time_ns) {
  // A float holds whole numbers exactly up to 16'777'216; a larger byte count would be rounded.
  const float value = static_cast<float>(bytes);
  Deliver(&value, 1, time_ns, 4);
}

Vd6282RearLightSensor::Vd6282RearLightSensor(const Settings& settings)
    : Vd6282Sensor(kRearLight),
      lux_scale_(settings.lux_scale),
      lux_overwrite_(settings.lux_overwrite),
      fix_fac_cal_(settings.fix_fac_cal) {
  SetName("VD6282 Rear Light Sensor");
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  min_delay_ns_ = 16'000'000;
  max_delay_ns_ = 409'600'000;
  device_runs_ = true;
}

OrvErr Vd6282RearLightSensor::ReadSettings(OrvRegistryNode* node, Settings* out) {
  // This is the one required property. A null node counts as not found, and the early return below
  // keeps the later reads from touching it.
  OrvErr err = node != nullptr ? node->GetPropValue("lux_scale", &out->lux_scale) : kOrvErrNotFound;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Missing or bad 'lux_scale' registry property (err:%d).", static_cast<int>(err));
    return err;
  }
  int fix = 0;
  out->fix_fac_cal = node->GetPropValue("fix_fac_cal", &fix) == kOrvErrNone && fix != 0;
  // Read into a local so that a missing property leaves the default in the settings as it was.
  float overwrite = 0;
  if (node->GetPropValue("lux_overwrite", &overwrite) == kOrvErrNone) {
    out->lux_overwrite = overwrite;
  }
  return kOrvErrNone;
}

void Vd6282RearLightSensor::ProcessSpectralSample(const Vd6282Sample& sample) {
  if (!enabled()) {
    return;
  }
  // A positive g_to_lux_ takes precedence over the configured scale. SetTransform makes the same
  // choice, and the two must agree or a scale would be applied twice or not at all.
  const float lux = Vd6282RearLightLux(sample, g_to_lux_ > 0 ? g_to_lux_ : lux_scale_, lux_overwrite_);
  Deliver(&lux, 1, sample.timestamp_ns, sample.accuracy);
}

OrvErr Vd6282RearLightSensor::SetGToLux(float value) {
  // Stored before the transform is set, because SetTransform reads it to decide what to install. A
  // negative value is kept too, but leaves the present transform alone.
  g_to_lux_ = value;
  if (value < 0) {
    return kOrvErrNone;
  }
  const float unity = 1.0f;
  const float zero = 0.0f;
  return SetTransform(kOrvSensorTransformLevelFactoryCal, 1, &unity, &zero, 4);
}

OrvErr Vd6282RearLightSensor::SetTransform(OrvSensorTransformLevel level, int dim, const float* matrix,
                                           const float* offset, OrvSampleAccuracy accuracy) {
  // These copies serve the log lines, which also have to work without a matrix or an offset.
  const double m0 = matrix != nullptr && dim > 0 ? matrix[0] : 0.0;
  const double o0 = offset != nullptr && dim > 0 ? offset[0] : 0.0;
  // Transforms of other levels pass through unchanged, as do factory ones when neither a factor
  // nor the fix is in use.
  if (level != kOrvSensorTransformLevelFactoryCal || (g_to_lux_ <= 0 && !fix_fac_cal_)) {
    ORV_CHIP_LOGD("Set Transform[%d]:%f %f!", dim, m0, o0);
    return OrvSensor::SetTransform(level, dim, matrix, offset, accuracy);
  }
  if (dim != 1) {
    ORV_CHIP_LOGE("Unexpected transform matrix format (dim:%d)!", dim);
    return kOrvErrUnsupported;
  }
  if (g_to_lux_ > 0) {
    // The factory's factor makes the lux: the transform stays the identity.
    ORV_CHIP_LOGD("Set Transform[%d]:%f %f!", 1, 1.0, 0.0);
    const float unity = 1.0f;
    const float zero = 0.0f;
    return OrvSensor::SetTransform(level, 1, &unity, &zero, accuracy);
  }
  if (lux_scale_ <= 0) {
    ORV_CHIP_LOGE("Invalid lux_scale (%f)!", static_cast<double>(lux_scale_));
    return kOrvErrInvalidArg;
  }
  // The delivered lux already contains lux_scale_, so the inverse cancels it and divides by the
  // factory's scale. With lux_scale_ 2 and a matrix value of 0.25 the factor is 2: an unscaled 10
  // is delivered as 20 and becomes 40, which is 10 / 0.25.
  const float fixed = 1.0f / (lux_scale_ * matrix[0]);
  // A scale of 0 would install an infinite factor.
  if (!std::isfinite(fixed)) {
    ORV_CHIP_LOGE("Invalid factory transform scale (%f)!", m0);
    return kOrvErrInvalidArg;
  }
  ORV_CHIP_LOGD("Fix transform, was:%f is:%f", m0, static_cast<double>(fixed));
  return OrvSensor::SetTransform(level, 1, &fixed, offset, accuracy);
}

}  // namespace orv
