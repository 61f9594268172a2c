/*
 * Runs one light and flicker chip for three sensors: ambient light, colour and flicker. Publishing
 * reads the registry first and adds the sensors after; a start or stop changes a bit in `mask_`,
 * and the chip is set up from that mask while paused. An interrupt or a poll then drains the
 * chip's FIFO, whose bytes are split into a flicker stream and light blocks, and two light blocks
 * give one lux and colour result plus the next gain. Registry overrides of gain and timing go to
 * the chip in the same order of pause, write and resume.
 */
#include "drivers/light/tcs3410_device.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>

#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_light_panel_props.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tcs3410 {

ORV_CHIP_LOG_MODULE(kTcs3410Driver);

namespace {

// Relative sensitivity of each gain code.
constexpr float kGainTable[Tcs3410Device::kMaxGainCode + 1] = {
    1 / 249.13f, 1 / 123.85f, 1 / 62.97f, 1 / 31.72f, 1 / 15.53f, 1 / 7.97f, 1 / 3.99f,
    1 / 2.01f,   1.0f,        1.93f,      3.8f,       7.42f,      14.06f,    25.35f};
constexpr uint8_t kMeasModes[] = {0x14, 0xA8};
constexpr uint8_t kPhdMux[] = {0x04, 0x0B, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kFifoConfig[] = {0x80, 0x80, 0xB6};
constexpr uint8_t kIntEnables[] = {0x05, 0x02};

constexpr uint8_t kFifoClear = 2;
// The sequencer's steps besides flicker.
constexpr uint8_t kSequencerLight = 0x03;
// Fields of a light block's status bytes, `reg` being the byte's index in the block: the step,
// the saturated channels (c only counts in step 0) and the gain code with its high nibble.
constexpr OrvRegField kBlockStep{9, 0xC0};
constexpr OrvRegField kBlockSatA{9, 0x20};
constexpr OrvRegField kBlockSatB{9, 0x10};
constexpr OrvRegField kBlockSatC{9, 0x08};
constexpr OrvRegField kBlockGain{10, 0x0F};
constexpr OrvRegField kBlockGainHigh{10, 0xF0};
// A marker whose two bytes before it are these: the flicker channel saturated.
constexpr uint8_t kSaturatedMarker = 0x80;
// Drained bytes that reach `fd_nr_samples` leave this many in the FIFO for the capture's end.
constexpr uint16_t kEndReserve = 17;

// The automatic gain leaves the ratio of wanted to measured count alone between these two limits.
// One code doubles the gain, and the limits lie a factor of about 2 apart, so one step cannot jump
// over the band: 1.34 becomes 0.67.
constexpr float kGainRaiseRatio = 1.33f;
constexpr float kGainLowerRatio = 0.66f;
constexpr uint8_t kRaiseMore = 10;
// A raise starts only below 11 and goes on only below 10, so 11 is reached just from 10, and a
// raise does not choose 12 or 13.
constexpr uint8_t kMaxAutoGain = 11;

// The children whose live changes the device acts on; the factory node's is the first.
constexpr const char* kListenedChildren[] = {"als", "color"};

constexpr const char* kLightProps[] = {"red_coeffs", "green_coeffs", "blue_coeffs", "clear_coeffs", "wide_coeffs"};

// Low byte first: the bytes 0x10 0x27 0x00 read as 10000.
uint32_t Le24(const uint8_t* p) { return p[0] | p[1] << 8 | static_cast<uint32_t>(p[2]) << 16; }

// The probe's work on the context and its result.
struct PublishCall {
  Tcs3410Device* device;
  OrvErr err;
};

OrvRegistryMgrInst* Registry() { return OrvRegistryMgr::inst_; }

// `line` (a %s, the driver's prefix, then one %d, the error) when `err` is one.
void LogFailure(const char* line, OrvErr err) {
  if (err != kOrvErrNone) {
    ORV_LOGE(line, kOrvChipLogPrefix, static_cast<int>(err));
  }
}

}  // namespace

// Code 0 is half gain and each further code doubles it: 1 gives 1, 4 gives 8, 9 gives 256 and 13
// gives 4096.
float NominalGain(uint8_t code) { return code == 0 ? 0.5f : std::ldexp(1.0f, code - 1); }

// ---- Parameter access ----

namespace {

// `ctx` is the AccessState copy that Tcs3410Sensor::ProcessReq holds on its stack, not the device,
// so these functions neither reach the chip nor change a setting.
const AccessState& State(void* ctx) { return *static_cast<const AccessState*>(ctx); }

OrvErr Accept(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer*) { return kOrvErrNone; }
OrvErr SetExposure(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  // The requested exposure is not read; the answer tells the integration time in use, so 50 ms
  // comes back as 50000.
  out->usec = static_cast<uint32_t>(State(ctx).integration_ms * 1000.0f);
  return kOrvErrNone;
}
OrvErr GetFreqMetrics(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->freq_metric_0 = 0;
  out->freq_metric_1 = 0;
  out->freq_metric_byte = 0;
  out->saturation = 0;
  return kOrvErrNone;
}
OrvErr GetSaturation(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->saturation = 0;
  return kOrvErrNone;
}
OrvErr SetGain(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->gain = NominalGain(State(ctx).gain_code);
  return kOrvErrNone;
}
OrvErr SetSamplingPeriod(void*, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out) {
  out->usec = req.usec();
  return kOrvErrNone;
}
OrvErr GetRegister(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->reg = 0;
  return kOrvErrNone;
}
OrvErr GetUid(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->uid = 0;
  return kOrvErrNone;
}
OrvErr GetSpectralAutoGain(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->spectral_auto_gain = 1;
  return kOrvErrNone;
}
OrvErr GetFlickerAutoGain(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->flicker_auto_gain = 1;
  return kOrvErrNone;
}
OrvErr GetNominalGain(void* ctx, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->channel_mask = FlickerSensor::kChannelMask;
  out->gain = NominalGain(State(ctx).gain_code);
  return kOrvErrNone;
}
OrvErr GetApplyFacCal(void*, const Vd6282MsgAccessReqResp&, OrvSpectralAccessAnswer* out) {
  out->flag = 1;
  return kOrvErrNone;
}

}  // namespace

// An entry's place is its parameter number, so none can be left out or moved. A null makes the
// decoder refuse that access: a GET of parameter 0 fails as unsupported, a SET of it reaches
// SetExposure.
const OrvSpectralAccessTable kAccessTable{"TCS3410",
                                          {
                                              /* 0 exposure */ {nullptr, &SetExposure},
                                              /* 1 flicker frequency */ {&GetFreqMetrics, nullptr},
                                              /* 2 flicker saturation */ {&GetSaturation, nullptr},
                                              /* 3 flicker channel */ {nullptr, &Accept},
                                              /* 4 channel gain */ {nullptr, &SetGain},
                                              /* 5 pedestal */ {nullptr, &Accept},
                                              /* 6 sampling period */ {nullptr, &SetSamplingPeriod},
                                              /* 7 register */ {&GetRegister, &Accept},
                                              /* 8 uid */ {&GetUid, nullptr},
                                              /* 9 spare flag */ {nullptr, &Accept},
                                              /* 10 torch */ {nullptr, &Accept},
                                              /* 11 spectral auto gain */ {&GetSpectralAutoGain, &Accept},
                                              /* 12 flicker auto gain */ {&GetFlickerAutoGain, &Accept},
                                              /* 13 nominal gain */ {&GetNominalGain, nullptr},
                                              /* 14 apply factory calibration */ {&GetApplyFacCal, &Accept},
                                          }};

// ---- Sensors ----

bool OnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  if (!has_last_reported_ || last_reported_.value_count == 0) {
    return true;
  }
  if (count < 1) {
    return false;
  }
  const float v = values[0];
  const float last = last_reported_.values[0];
  // A fall to 0 needs its own case: from 0.3 the lower bound would be max(0.3 - 0.5, 0) = 0, and 0
  // is not below it, so darkness would go unreported.
  if (v == 0 && last > 0) {
    return true;
  }
  // The change must exceed 7.5 percent of the last value and at least 0.5: after 100 an event
  // needs more than 107.5 or less than 92.5, after 4 more than 4.5 or less than 3.5.
  const float delta = std::max(last * 0.075f, 0.5f);
  return v > last + delta || v < std::max(last - delta, 0.0f);
}

namespace {

template <class R>
OrvErr NewReporter(OrvSensor* sensor, refcount::reffed_ptr<OrvSampleReporter>* out) {
  // The new object already counts one reference, which kAdoptRef takes over; adding another would
  // keep the reporter alive for good.
  out->reset(new (GetOrvHeap(sensor)) R(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

}  // namespace

Tcs3410Sensor::Tcs3410Sensor(SensorType type) : type_(type) { vendor_ = "AMS"; }

OrvErr Tcs3410Sensor::ProcessReq(OrvServerReq* req) {
  Tcs3410Device* d = device();
  // A copy on this stack, so the pointer stays good for the whole request. With the device gone
  // the pointer is null, which fails parameter access while the other requests still reach the
  // base class.
  AccessState state = d != nullptr ? d->access_state() : AccessState{};
  return OrvSpectralProcessReq(this, req, kAccessTable, d != nullptr ? &state : nullptr);
}

OrvErr Tcs3410Sensor::PowerUp(Tcs3410Device& device) {
  if (type_ != kFlicker) {
    ORV_CHIP_LOGD("Start sensor %d ", type_);
  }
  OrvErr err = device.OnStartSampling(type_);
  if (err == kOrvErrNone) {
    // Read after the start, because setting up the chip recomputes the integration time on which
    // the light period rests.
    SetHwPeriod(device.HwPeriodNs(type_));
  }
  return err;
}

OrvErr Tcs3410Sensor::PowerDown(Tcs3410Device& device) {
  if (type_ != kFlicker) {
    ORV_CHIP_LOGD("Stop sensor %d.", type_);
  }
  return device.OnStopSampling(type_);
}

void Tcs3410Sensor::Sample(Tcs3410Device& device, uint64_t time_ns) { device.PollTask(time_ns); }

void Tcs3410Sensor::OnSample(const float* values, uint64_t time_ns) {
  // The device offers each light result to both the light and the colour sensor, whichever one was
  // started; this test keeps the other quiet.
  if (enabled()) {
    Deliver(values, static_cast<uint32_t>(GetDataVectorSize()), time_ns, 0);
  }
}

AmbientLightSensor::AmbientLightSensor() : Tcs3410Sensor(kAmbientLight) {
  SetName("TCS3410 Ambient Light");
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 0.01f;
  min_delay_ns_ = 100'000'000;
  max_delay_ns_ = 100'000'000;
}

OrvErr AmbientLightSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OnChangeSampleReporter>(this, out);
}

ColorSensor::ColorSensor() : Tcs3410Sensor(kColor) {
  SetName("TCS3410 Color");
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 0.01f;
  min_delay_ns_ = 100'000'000;
  max_delay_ns_ = 100'000'000;
}

OrvErr ColorSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OnChangeSampleReporter>(this, out);
}

FlickerSensor::FlickerSensor() : Tcs3410Sensor(kFlicker) {
  SetName("TCS3410 Flicker");
  sensor_type_ = kType;
  max_range_ = 65535.0f;
  min_delay_ns_ = 15'000'000;
  max_delay_ns_ = 15'000'000;
}

void FlickerSensor::StartStream(uint32_t rate_hz) {
  sender_.Start(this, {rate_hz, kOrvFlickerSampleCompressed1, 0, 0});
}

void FlickerSensor::SendFormatMsg(uint32_t rate_hz) {
  sender_.SendFormat(this, {rate_hz, kOrvFlickerSampleCompressed1, 0, 0});
}

void FlickerSensor::ProcessFlickerData(uint64_t offset, const uint8_t* data, size_t length, float gain,
                                       bool discontinuous) {
  sender_.SendData(this, offset, data, length, {kChannelMask, gain, 0, discontinuous});
}

// ---- Probe, registry and teardown ----

OrvErr Tcs3410Device::Identify(bool* present) {
  ORV_CHIP_LOGD("Initializing device %s.", node_->name());
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegId, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ID registers. (%d)", static_cast<int>(err));
    // A bus failure returns no error and leaves `*present` untouched, so the caller has to judge
    // by `*present`; a chip with another ID is an error.
    return kOrvErrNone;
  }
  if (kIdField.Get(id) != kId) {
    ORV_CHIP_LOGE("Device ID is not matched. (%x)", kIdField.Get(id));
    return kOrvErrNotFound;
  }
  *present = true;
  return kOrvErrNone;
}

OrvErr Tcs3410Device::Publish() {
  // On the context, so that the registry's events and the sensors' first requests, which run there,
  // come after the device has read its settings.
  PublishCall call{this, kOrvErrNone};
  // `call` lives on this stack and its result is read on the next line, so this rests on Run
  // returning only after the function has finished.
  context()->Run(&PublishOnContext, &call);
  return call.err;
}

void Tcs3410Device::PublishOnContext(void* ctx) {
  auto* call = static_cast<PublishCall*>(ctx);
  call->err = call->device->PublishNow();
}

OrvErr Tcs3410Device::PublishNow() {
  // Comes before the sensors are added, since it reads the `priority_` they are added with and
  // checks the settings their first start uses.
  OrvErr err = InitRegistry();
  if (err != kOrvErrNone) {
    return err;
  }
  const char* names[] = {"als", "color", "flicker"};
  refcount::reffed_ptr<OrvRegistryNode> nodes[3];
  for (size_t i = 0; i < 3; i++) {
    if (node_->FindChild(names[i], &nodes[i]) != kOrvErrNone) {
      ORV_CHIP_LOGW("Node '%s/%s' not valid.", node_->name(), names[i]);
    }
  }
  err = AddSensor(&als_, "Failed to allocate ambient light sensor.", nodes[0].get(), priority_);
  if (err == kOrvErrNone) {
    err = AddSensor(&color_, "Failed to allocate color sensor.", nodes[1].get(), priority_);
  }
  if (err == kOrvErrNone) {
    err = AddSensor(&flicker_, "Failed to allocate flicker sensor.", nodes[2].get(), priority_);
  }
  return err;
}

OrvErr Tcs3410Device::InitRegistry() {
  OrvRegistryMgrInst* registry = Registry();
  OrvString path;
  OrvErr err = registry != nullptr ? registry->GetNodePath(node_.get(), &path) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("failed to obtain the device registry node path, err = %d", static_cast<int>(err));
    return err;
  }
  // The sensors' children of this node only: a prefix listener also hears "/dev/tcs3410/01".
  err = node_listener_.filter().Init(path.c_str(), kListenedChildren, std::size(kListenedChildren));
  if (err != kOrvErrNone) {
    return err;
  }
  // The listener starts before the properties are read, so a change made in between still arrives
  // as an event. Handling it waits, because events run on the same context that is busy here.
  if (node_listener_.Listen(OrvRegistryMgr::kPropChangedBit, &OnDeviceNodeRegistryEvent, this, context()->worker()) !=
      kOrvErrNone) {
    ORV_LOGE("Failed to listen on device registry.");
    return kOrvErrNotAvailable;
  }
  if (!intr().configured()) {
    ORV_CHIP_LOGE("Failed to get interrupt ID. (%d)", static_cast<int>(kOrvErrNotFound));
  }
  OrvDriverProps props(node_.get());
  err = props.Get("fifo_threshold", &fifo_threshold_, nullptr);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get fifo_threshold. (%d)", static_cast<int>(err));
    fifo_threshold_ = 50;
  }
  if (props.Get("priority", &priority_, nullptr) != kOrvErrNone) {
    ORV_CHIP_LOGW("Device priority not found.");
    priority_ = 0;
  }
  err = fac_cal_.BuildPath(node_.get(), kOrvChipLogPrefix);
  if (err == kOrvErrNone) {
    err = fac_cal_listener_.filter().Init(fac_cal_.path(), kListenedChildren, 1);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // Added nodes are heard too, because the factory node may be missing now, which is accepted
  // below, and appear later.
  if (fac_cal_listener_.Listen(OrvRegistryMgr::kPropChangedBit | OrvRegistryMgr::kNodeAddedBit,
                               &OnFacCalNodeRegistryEvent, this, context()->worker()) != kOrvErrNone) {
    ORV_LOGE("Failed to listen on fac cal registry.");
    return kOrvErrNotAvailable;
  }
  err = UpdateFacCalRegNode();
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  err = node_->FindChild("als", &als);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get ambient light sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  err = InitRegistryAmbientLight(als.get());
  if (err == kOrvErrNone) {
    err = InitRegistryColor();
  }
  if (err == kOrvErrNone) {
    err = InitRegistryFlicker();
  }
  // Only after all three reads passed: a sample time of 0, refused there, would divide by zero in
  // DeriveTiming.
  if (err == kOrvErrNone) {
    // What the parameter access answers before the chip first runs.
    DeriveTiming();
  }
  return err;
}

OrvErr Tcs3410Device::InitRegistryAmbientLight(OrvRegistryNode* als) {
  auto bad = [](const char* name, OrvErr err) {
    ORV_CHIP_LOGE("Bad \"%s\" ALS property. (%d)", name, static_cast<int>(err));
    return err;
  };
  // A count of 0 divides by zero or wraps in the chip's registers.
  auto count = [&](const char* name, uint16_t* out) {
    OrvErr err = als->GetPropValue(name, out);
    if (err == kOrvErrNone && *out == 0) {
      err = kOrvErrInvalidData;
    }
    return err != kOrvErrNone ? bad(name, err) : kOrvErrNone;
  };
  OrvErr err = als->GetPropValue("gain", &gain_code_);
  // Codes past `kMaxGainCode` have no entry in `kGainTable`, so such a value fails the probe
  // instead of being clamped as "gain_override" is.
  if (err == kOrvErrNone && gain_code_ > kMaxGainCode) {
    err = kOrvErrInvalidData;
  }
  if (err != kOrvErrNone) {
    return bad("gain", err);
  }
  if ((err = count("sample_time", &sample_time_)) != kOrvErrNone ||
      (err = count("als_nr_samples", &als_nr_samples_)) != kOrvErrNone) {
    return err;
  }
  if ((err = als->GetPropValue("lux_coeff", &lux_coeff_)) != kOrvErrNone) {
    return bad("lux_coeff", err);
  }
  float* sets[] = {red_coeffs_, green_coeffs_, blue_coeffs_, clear_coeffs_, wide_coeffs_};
  // `sets` and `kLightProps` pair by index and must keep the same order. The three numbers of a
  // set belong to the three infrared levels that ProcessAlsData chooses from.
  for (size_t i = 0; i < std::size(kLightProps); i++) {
    if ((err = als->GetPropArray(kLightProps[i], 3, sets[i])) != kOrvErrNone) {
      return bad(kLightProps[i], err);
    }
  }
  if ((err = als->GetPropValue("ir_compensate_ratio_low", &ir_ratio_low_)) != kOrvErrNone) {
    return bad("ir_compensate_ratio_low", err);
  }
  if ((err = als->GetPropValue("ir_compensate_ratio_high", &ir_ratio_high_)) != kOrvErrNone) {
    return bad("ir_compensate_ratio_high", err);
  }
  struct Golden {
    const char* name;
    float* scale;
  };
  for (const Golden& g : {Golden{"golden_lux_scale", &lux_scale_}, Golden{"golden_cct_scale", &cct_scale_}}) {
    float value = 0;
    err = als->GetPropValue(g.name, &value);
    if (err == kOrvErrNotFound) {
      *g.scale = 1.0f;
      ORV_CHIP_LOGI("\"%s\" property not found, use default (%f)", g.name, static_cast<double>(*g.scale));
      continue;
    }
    // A scale divides the result.
    if (err == kOrvErrNone && value == 0) {
      err = kOrvErrInvalidData;
    }
    if (err != kOrvErrNone) {
      return bad(g.name, err);
    }
    *g.scale = value;
    ORV_CHIP_LOGI("Get \"%s\" property %f.", g.name, static_cast<double>(value));
  }
  // Runs last so that factory scales replace the golden ones just stored; where the factory node
  // lacks one, the golden value stays.
  return InitRegistryAmbientLightFacCal();
}

OrvErr Tcs3410Device::InitRegistryColor() {
  refcount::reffed_ptr<OrvRegistryNode> color;
  OrvErr err = node_->FindChild("color", &color);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get color sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  err = color->GetPropArray("ct_coeffs", 3, ct_coeffs_);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"ct_coeffs\" Color property. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr Tcs3410Device::InitRegistryFlicker() {
  refcount::reffed_ptr<OrvRegistryNode> flicker;
  OrvErr err = node_->FindChild("flicker", &flicker);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get flicker sensor parameters. (%d)", static_cast<int>(err));
    return err;
  }
  err = flicker->GetPropValue("fd_nr_samples", &fd_nr_samples_);
  // The chip's register takes 1 to 2048 samples.
  if (err == kOrvErrNone && (fd_nr_samples_ == 0 || fd_nr_samples_ > kMaxFlickerSamples)) {
    err = kOrvErrInvalidData;
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bad \"fd_nr_samples\" Flicker property. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr Tcs3410Device::UpdateFacCalRegNode() {
  OrvErr err = fac_cal_.Update(kOrvChipLogPrefix, false);
  if (err == kOrvErrNotFound) {
    ORV_CHIP_LOGW("Device %s factory calibration registry node is not found.", node_->name());
  }
  return err;
}

OrvErr Tcs3410Device::InitRegistryAmbientLightFacCal() {
  // Without a factory node the scales stay as they are. Nothing below returns an error either, so
  // bad factory data does not stop the probe.
  if (fac_cal_.node() == nullptr) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  OrvErr err = fac_cal_.node()->FindChild("als", &als);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Unable to get factory calibration for ALS. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  struct Factory {
    const char* name;
    float* scale;
  };
  for (const Factory& f : {Factory{"lux_scale", &lux_scale_}, Factory{"cct_scale", &cct_scale_}}) {
    float value = 0;
    err = als->GetPropValue(f.name, &value);
    // A missing scale moves on to the next one; a bad one ends the loop, so a bad "lux_scale" also
    // leaves "cct_scale" unread.
    if (err == kOrvErrNotFound) {
      ORV_CHIP_LOGI("\"%s\" property not found, use golden value (%f)", f.name, static_cast<double>(*f.scale));
      continue;
    }
    // A scale divides the result: 0 is no scale.
    if (err == kOrvErrNone && value == 0) {
      err = kOrvErrInvalidData;
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Bad \"%s\" ALS property. (%d)", f.name, static_cast<int>(err));
      break;
    }
    *f.scale = value;
    ORV_CHIP_LOGI("Get \"%s\" property %f.", f.name, static_cast<double>(value));
  }
  return kOrvErrNone;
}

void Tcs3410Device::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<Tcs3410Device*>(ctx);
  if (device->gone_ || event->node() == nullptr) {
    return;
  }
  const char* name = event->node()->name();
  if (std::strcmp(name, "als") == 0) {
    device->OnRegistryEventLight(event);
  } else if (std::strcmp(name, "color") == 0) {
    device->OnRegistryEventColor(event);
  }
}

void Tcs3410Device::OnRegistryEventLight(OrvRegistryEvent* event) {
  using Row = OrvLightLiveProp<Tcs3410Device>;
  // The two step overrides share a writer; `arg` is the one.
  enum : uint8_t { kNrSamples, kSampleTime };
  // The bus is held from here to the Release at the end, so the pause, the writes and the resume
  // of one change go through under one hold. If it cannot be had, the property is not even read.
  if (bus().Acquire() != kOrvErrNone) {
    return;
  }
  const uint32_t rate_before = flicker_rate_hz_;
  auto step_override = [](Tcs3410Device& d, OrvLightPropChange& c) {
    // One field per `arg`; the count from the probe stays untouched, so removing the override
    // brings it back.
    uint16_t& target = c.arg == kNrSamples ? d.als_nr_samples_override_ : d.sample_time_override_;
    const auto value = c.value<uint16_t>();
    if (c.err == kOrvErrNotFound) {
      target = kNoStepOverride;
    } else if (c.err != kOrvErrNone || value == 0) {
      // A step count of 0 would divide by zero and wrap the chip's register.
      ORV_CHIP_LOGE("Bad \"%s\" ALS property. (%d)", c.name,
                    static_cast<int>(c.err != kOrvErrNone ? c.err : kOrvErrInvalidData));
      c.restart = false;
      return;
    } else {
      ORV_CHIP_LOGD("Set %s: %d", c.name, value);
      target = value;
    }
    (void)d.UpdateSensorEnable(true);  // logged there
    (void)d.ConfigIntegrationTime();   // logged there
  };
  const Row rows[] = {
      {"gain_override", Row::kU8,
       [](Tcs3410Device& d, OrvLightPropChange& c) {
         // A value that does not parse changes neither the override nor the chip, so there is
         // nothing to resume; a removal goes on and ends the override.
         if (c.err != kOrvErrNone && c.err != kOrvErrNotFound) {
           c.restart = false;
           return;
         }
         if (c.err == kOrvErrNone) {
           ORV_CHIP_LOGD("Set gain_override: %d", c.value<uint8_t>());
         }
         // Held to the chip's last code, as "gain" is: what it reports is what the chip runs at.
         d.gain_override_ = c.err == kOrvErrNone ? std::min(c.value<uint8_t>(), kMaxGainCode) : kNoGainOverride;
         (void)d.UpdateSensorEnable(true);  // logged there
         LogFailure("%sFailed to config mod gain. (%d)", d.ConfigModGain());
       }},
      {"als_nr_samples_override", Row::kU16, step_override, Row::kAnywhere, kNrSamples},
      {"sample_time_step_override", Row::kU16, step_override, Row::kAnywhere, kSampleTime},
      Row::Cleared("lux_overwrite", &lux_overwrite_, -1.0f, Row::Clear::kOnRemoval, Row::kAnywhere,
                   [](Tcs3410Device&, OrvLightPropChange& c) { c.restart = c.err == kOrvErrNone; }),
      {"reset_scales", Row::kU8,
       [](Tcs3410Device& d, OrvLightPropChange& c) {
         ORV_CHIP_LOGD("reset_scales: %d (%d)", c.value<uint8_t>(), static_cast<int>(c.err));
         // Removing the property reads the factory scales again. Any other outcome sets both
         // scales to 1, whatever the value is and even when it does not parse, since this row has
         // no flags that hold its writer back.
         if (c.err == kOrvErrNotFound) {
           (void)d.InitRegistryAmbientLightFacCal();  // logs what it cannot read
         } else {
           d.lux_scale_ = 1.0f;
           d.cct_scale_ = 1.0f;
         }
       }},
  };
  // The light engine is enabled again after any change but a refused one.
  OrvLightPropChange change{event->node(), event->prop()};
  // Set before the rows run, so a writer has to clear it to prevent the resume. A name without a
  // row leaves it set, and the enable register is then written again from the mask.
  change.restart = true;
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
  if (change.restart) {
    (void)UpdateSensorEnable(false);  // logged there
  }
  // The clients decode at the rate the format says.
  if (flicker_rate_hz_ != rate_before && Started(kFlicker) && flicker_) {
    flicker_.get()->SendFormatMsg(flicker_rate_hz_);
  }
  bus().Release();
}

void Tcs3410Device::OnRegistryEventColor(OrvRegistryEvent* event) {
  using Row = OrvLightLiveProp<Tcs3410Device>;
  // This override is only a field that ProcessAlsData reads, so unlike the light handler this one
  // takes no bus. Removal stores -1, and a negative value there means no override.
  const Row rows[] = {Row::Cleared("cct_overwrite", &cct_overwrite_, -1.0f)};
  OrvLightPropChange change{event->node(), event->prop()};
  (void)OrvApplyLightProp(*this, rows, &change);  // a name without a row changes nothing
}

void Tcs3410Device::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<Tcs3410Device*>(ctx);
  if (device->gone_ || event->node() == nullptr || std::strcmp(event->node()->name(), "als") != 0) {
    return;
  }
  if (device->UpdateFacCalRegNode() == kOrvErrNone) {
    (void)device->InitRegistryAmbientLightFacCal();  // logs what it cannot read
  }
}

void Tcs3410Device::StopOnContext() {
  // Set first: handlers and interrupt work that still run afterwards see it and return.
  gone_ = true;
  node_listener_.Stop();
  fac_cal_listener_.Stop();
}

void Tcs3410Device::Unpublish() {
  node_listener_.Stop();
  fac_cal_listener_.Stop();
  fac_cal_.Clear();
}

// ---- The chip ----

uint16_t Tcs3410Device::SampleTimeSteps() const {
  // An override wins, and either value is held to `kMaxSampleSteps`. Zero is refused both by the
  // probe and by the override's writer, because DeriveTiming divides by this count.
  return std::min(sample_time_override_ != kNoStepOverride ? sample_time_override_ : sample_time_, kMaxSampleSteps);
}

uint16_t Tcs3410Device::AlsSamples() const {
  return std::min(als_nr_samples_override_ != kNoStepOverride ? als_nr_samples_override_ : als_nr_samples_,
                  kMaxSampleSteps);
}

int64_t Tcs3410Device::HwPeriodNs(SensorType type) const {
  const double step_ns = kStepMs * 1e6;
  if (type == kFlicker) {
    return static_cast<int64_t>(SampleTimeSteps() * step_ns);
  }
  // A light value takes both steps.
  return static_cast<int64_t>(2.0 * integration_ms_ * 1e6);
}

OrvErr Tcs3410Device::UpdateSensorEnable(bool pause) {
  // Pausing drops only the power bit and keeps the function bits, so a later call with false goes
  // on with the same sensors. With an empty mask all three bits are 0.
  const uint8_t value = static_cast<uint8_t>(kEnableFlicker.Prep(Started(kFlicker) ? 1 : 0) |
                                             kEnableMeasure.Prep(mask_ != 0 ? 1 : 0) |
                                             kEnablePowerOn.Prep(mask_ != 0 && !pause ? 1 : 0));
  if (pause && Started(kFlicker)) {
    // Once the chip runs again, what the FIFO holds need not go on with the capture it held: its
    // bytes are dropped up to the next capture's end (a start of flicker itself begins afresh).
    capture_.active = false;
    capture_.drained = 0;
    capture_.resync = true;
  }
  OrvErr err = bus().Write(kRegEnable, value);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set enable register. (%d)", static_cast<int>(err));
  }
  return err;
}

Tcs3410Device::ModGains Tcs3410Device::ModGainBytes() const {
  // One code fills every field of the block, with code 9 as bytes 0x99 and 0x09 by turns.
  // ProcessAlsData counts on this: it scales both steps by the gain of step 0.
  const uint8_t g = std::min(GainInForce(), kMaxGainCode);
  const auto both = static_cast<uint8_t>(kModGainLow.Prep(g) | kModGainHigh.Prep(g));
  return {both, g, both, g, both, g, both, g};
}

OrvErr Tcs3410Device::ConfigModGain() {
  const ModGains gains = ModGainBytes();
  return bus().Write(kRegModGain, gains.data(), gains.size());
}

// Call it with the chip paused, as both callers here do. The three counts go out in one write, so
// their order in `times` is that of the registers.
OrvErr Tcs3410Device::ConfigIntegrationTime() {
  const uint16_t t0 = SampleTimeSteps();
  const uint16_t t1 = AlsSamples();
  const uint16_t fd = fd_nr_samples_;
  // Each count less one: its low byte, then its bits 8 to 10.
  auto low = [](uint16_t count) { return static_cast<uint8_t>(count - 1); };
  // A count of 600 is sent as 599, 0x257: 0x57 in the low byte and 2 in the high field.
  auto high = [](uint16_t count) { return kSampleTimeHigh.Prep(static_cast<uint32_t>(count - 1) >> 8); };
  const uint8_t times[] = {low(t0), high(t0), low(t1), high(t1), low(fd), high(fd)};
  OrvErr err = bus().Write(kRegSampleTime, times, sizeof(times));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set SAMPLE_TIME0. (%d)", static_cast<int>(err));
    return err;
  }
  // Only after the write went through, so the rate, full scale and integration time follow what
  // the chip was given.
  DeriveTiming();
  return kOrvErrNone;
}

void Tcs3410Device::DeriveTiming() {
  const uint16_t t0 = SampleTimeSteps();
  const uint16_t t1 = AlsSamples();
  // One flicker sample lasts t0 steps, so 0.5 ms gives 2000 Hz. The light's exposure is t1 such
  // samples: counts of 100 and 200 give a full scale of 320000.
  flicker_rate_hz_ = static_cast<uint32_t>(std::lround(1000.0 / (t0 * kStepMs)));
  full_scale_ = static_cast<uint32_t>(t0) * t1 * 16;
  integration_ms_ = static_cast<float>(t0 * t1 * kStepMs);
}

// The register takes the threshold without its lowest bit, which OnStartSampling sends in the
// `general` block: 51 goes out as 25 here and 1 there.
uint8_t Tcs3410Device::FifoThresholdHigh() const { return static_cast<uint8_t>(fifo_threshold_ >> 1); }

OrvErr Tcs3410Device::OnStartSampling(SensorType type) {
  if (Started(type)) {
    return kOrvErrNone;
  }
  const bool first = mask_ == 0;
  // The bit goes in before any write, because the enable and sequencer values are computed from
  // `mask_`; a failure below takes it out again.
  mask_ |= static_cast<uint8_t>(1u << type);
  const uint8_t general[] = {0x08, 0x04, kConfigThresholdBit.Prep(fifo_threshold_), 0x00, 0x11, 0x00, 0x03, 0x01,
                             0xD3, 0x00};
  const uint8_t sequencer[] = {
      0x00, static_cast<uint8_t>(kSequencerLight | kSequencerFlicker.Prep(Started(kFlicker) ? 1 : 0)), 0x00, 0x33,
      0x03};
  const ModGains gains = ModGainBytes();
  // A FIFO threshold that fails keeps its last value, and the set-up goes on.
  const uint8_t threshold = FifoThresholdHigh();
  const OrvRegBlockStep configure[] = {
      {.reg = kRegFifoControl, .data = {&kFifoClear, 1}, .failure = "Failed to clear FIFO. (%d)"},
      {.reg = kRegPhdMux, .data = kPhdMux, .failure = "Failed to config phd mux. (%d)"},
      {.reg = kRegModGain, .data = gains, .failure = "Failed to config mod gain. (%d)"},
      {.reg = kRegConfig, .data = general, .failure = "Failed to set configs. (%d)"},
      {.reg = kRegSequencer, .data = sequencer, .failure = "Failed to set sequencer configs. (%d)"},
  };
  // The interrupt step has to stay last, since `measure_steps` leaves it out by cutting the list
  // one short.
  const OrvRegBlockStep measure[] = {
      {.reg = kRegFifoThreshold, .data = {&threshold, 1}, .failure = "Failed to config FIFO. (%d)", .goes_on = true},
      {.reg = kRegFifoConfig, .data = kFifoConfig, .failure = "Failed to config FIFO. (%d)"},
      {.reg = kRegMeasMode, .data = kMeasModes, .failure = "Failed to config measure mode. (%d)"},
      {.reg = kRegIntEnable, .data = kIntEnables, .failure = "Failed to enable interrupts. (%d)"},
  };
  // The interrupts once, while no sensor holds the line.
  const size_t measure_steps = intr().configured() && !intr().attached() ? std::size(measure) : std::size(measure) - 1;
  // Each step runs only while the ones before went through.
  OrvErr err = UpdateSensorEnable(true);
  LogFailure("%sFailed to disable light. (%d)", err);
  if (err == kOrvErrNone) {
    err = bus().WriteSteps(configure, kOrvChipLogPrefix);
  }
  if (err == kOrvErrNone) {
    LogFailure("%sFailed to set timing configs. (%d)", err = ConfigIntegrationTime());
  }
  if (err == kOrvErrNone) {
    err = bus().WriteSteps(std::span(measure).first(measure_steps), kOrvChipLogPrefix);
  }
  if (err == kOrvErrNone) {
    LogFailure("%sFailed to enable sensor. (%d)", err = UpdateSensorEnable(false));
  }
  if (err != kOrvErrNone) {
    mask_ &= static_cast<uint8_t>(~(1u << type));
    return err;
  }
  // Blocks kept from an earlier run must not pair with new ones, so the first result waits for a
  // fresh step 0 and a step 1 after it.
  if (first) {
    steps_[0].valid = false;
    steps_[1].valid = false;
  }
  if (type == kFlicker) {
    ResetCapture();
    // The pause above asked for a resync, but this start has cleared the FIFO since, so no remains
    // of an old capture are left to skip.
    capture_.resync = false;
    stream_offset_ = 0;
    if (flicker_) {
      flicker_.get()->StartStream(flicker_rate_hz_);
    }
  }
  return kOrvErrNone;
}

OrvErr Tcs3410Device::OnStopSampling(SensorType type) {
  if (!Started(type)) {
    return kOrvErrNone;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << type);
  // Cleared first, so that the enable value written below leaves this sensor out. If a write fails
  // the bit comes back, and the stop can be asked for again.
  mask_ &= static_cast<uint8_t>(~bit);
  OrvErr err = kOrvErrNone;
  if (type == kFlicker) {
    ResetCapture();
    // With another sensor still on, the chip must be paused and told to leave flicker out of its
    // sequence; with none, clearing the enable bits at the end is enough.
    if (mask_ != 0) {
      // The light alone on, from a FIFO that holds nothing of the capture.
      const uint8_t sequencer[] = {0x00, kSequencerLight, 0x00, 0x33, 0x03};
      const uint8_t threshold = FifoThresholdHigh();
      const OrvRegBlockStep light_only[] = {
          {.reg = kRegFifoControl, .data = {&kFifoClear, 1}, .failure = "Failed to clear FIFO. (%d)", .goes_on = true},
          {.reg = kRegPhdMux, .data = kPhdMux, .failure = "Failed to config phd mux. (%d)"},
          {.reg = kRegSequencer, .data = sequencer, .failure = "Failed to set sequencer configs. (%d)"},
          {.reg = kRegFifoThreshold,
           .data = {&threshold, 1},
           .failure = "Failed to config FIFO. (%d)",
           .goes_on = true},
          {.reg = kRegFifoConfig, .data = kFifoConfig, .failure = "Failed to config FIFO. (%d)"},
      };
      err = UpdateSensorEnable(true);
      if (err == kOrvErrNone) {
        err = bus().WriteSteps(light_only, kOrvChipLogPrefix);
      }
    }
  }
  if (err == kOrvErrNone) {
    err = UpdateSensorEnable(false);
  }
  if (err != kOrvErrNone) {
    mask_ |= bit;
    return err;
  }
  // Samples came from PollTask during this run; that is logged once, at the last stop, and the
  // flag is reset for the next run.
  if (mask_ == 0 && polled_) {
    ORV_CHIP_LOGE("Interrupt handle wasn't set!");
    polled_ = false;
  }
  return kOrvErrNone;
}

// ---- Interrupt and FIFO ----

void Tcs3410Device::PollTask(uint64_t time_ns) {
  polled_ = true;
  InterruptTask(time_ns);
}

// Order within one pass: read both status groups, drain, clear, release. The tests go from left to
// right, so the bus is taken only by a pass that goes on, and the early return leaves nothing to
// release.
void Tcs3410Device::InterruptTask(uint64_t time_ns) {
  // Late work once the sensors stopped or the device went finds nothing to drain.
  if (gone_ || mask_ == 0 || bus().Acquire() != kOrvErrNone) {
    return;
  }
  uint8_t status = 0;
  uint8_t status2[4] = {};
  OrvErr err = bus().Read(kRegStatus, &status, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read status register. (%d)", static_cast<int>(err));
  } else if ((err = bus().Read(kRegStatus2, status2, sizeof(status2))) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read status2 to statu5 register. (%d)", static_cast<int>(err));
  }
  // With either status unread nothing is drained or cleared, so this pass leaves the chip's status
  // bits as they were.
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGV("Interrupt Status: %x %x %x %x %x TS: %lu", status, status2[0], status2[1], status2[2], status2[3],
                  static_cast<unsigned long>(time_ns));
    const uint8_t s2 = status2[0];
    const uint8_t s5 = status2[kStatus5CaptureEnd.reg - kRegStatus2];
    const bool digital_sat = kStatus2DigitalSat.Get(s2) != 0;
    const bool analog_sat = kStatus2AnalogSat.Get(s2) != 0;
    if (Started(kFlicker) && (digital_sat || analog_sat)) {
      ORV_CHIP_LOGE("Flicker is saturated. Digital: %d Analog: %d", digital_sat, analog_sat);
    }
    const bool fifo = kStatusFifo.Get(status) != 0;
    const bool capture_end = kStatus5CaptureEnd.Get(s5) != 0;
    // Drained before the status is cleared: the chip's next round, which the clear lets go on, must
    // not put bytes behind the end marker and the light block before they are read.
    if (fifo || capture_end) {
      (void)ProcessFifo(time_ns, kStatus2AlsReady.Get(s2) != 0, fifo, capture_end);  // logged there
    }
    // Written back unchanged: the chip clears the bits that were set.
    OrvErr clear = bus().Write(kRegStatus, status);
    if (clear == kOrvErrNone) {
      clear = bus().Write(kRegStatus2, status2, sizeof(status2));
    }
    if (clear != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear the status registers. (%d)", static_cast<int>(clear));
    }
  }
  bus().Release();
}

// Leaves `resync` alone: each caller decides whether the bytes still in the FIFO may open a new
// capture.
void Tcs3410Device::ResetCapture() {
  capture_.active = false;
  capture_.first = false;
  capture_.drained = 0;
}

OrvErr Tcs3410Device::ReadFifo(size_t count) {
  OrvErr err = kOrvErrNone;
  for (int attempt = 1; attempt <= 2; attempt++) {
    // Fills `fifo_` from its start, so `count` must not exceed the buffer; ProcessFifo cuts its
    // transfers to that size. After a second failure the capture is given up as a whole.
    err = bus().Read(kRegFifoData, fifo_, count);
    if (err == kOrvErrNone) {
      break;
    }
    ORV_CHIP_LOGE("%d/%d Failed reading %d fifo data.", attempt, 2, static_cast<int>(count));
  }
  if (err != kOrvErrNone) {
    ResetCapture();
    // What the FIFO still holds of the capture must not pass for a new one.
    capture_.resync = Started(kFlicker);
    return err;
  }
  for (size_t row = 0; row < count; row += 10) {
    uint8_t b[10] = {};
    std::memcpy(b, fifo_ + row, std::min<size_t>(10, count - row));
    ORV_CHIP_LOGV("Read %d bytes. buf[%d] %x %x %x %x %x %x %x %x %x %x ", static_cast<int>(count),
                  static_cast<int>(row), b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]);
  }
  return kOrvErrNone;
}

void Tcs3410Device::SendFlicker(size_t length) {
  // An empty piece returns before `first` is cleared, so the mark stays for the first piece that
  // has bytes.
  if (length == 0 || !flicker_) {
    return;
  }
  // `first` marks the stream as discontinuous at the start of each capture, while the offset
  // counts on over all captures since flicker started.
  flicker_.get()->ProcessFlickerData(stream_offset_, fifo_, length, NominalGain(GainInForce()), capture_.first);
  capture_.first = false;
  stream_offset_ += length;
}

OrvErr Tcs3410Device::ProcessFifo(uint64_t time_ns, bool als_ready, bool fifo, bool flicker_end) {
  uint8_t raw[2] = {};
  // Two bytes hold the level and the flags: 0x19 in the first and 2 in the low bits of the second
  // make 25 * 4 + 2 = 102.
  OrvErr err = bus().Read(kRegFifoLevel, raw, sizeof(raw));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read FIFO level. (%d)", static_cast<int>(err));
    return err;
  }
  // The level's upper bits above its two low ones.
  uint16_t level = static_cast<uint16_t>(kFifoLevelLow.Get(raw[1]) | raw[0] << std::popcount(kFifoLevelLow.mask));
  const bool underflow = kFifoUnderflow.Get(raw[1]) != 0;
  const bool overflow = kFifoOverflow.Get(raw[1]) != 0;
  if (underflow || overflow) {
    ORV_CHIP_LOGW("FIFO level: %d underflow: %d overflow: %d fd count: %d", level, underflow, overflow,
                  static_cast<int>(capture_.drained));
  } else {
    ORV_CHIP_LOGV("FIFO level: %d underflow: %d overflow: %d fd count: %d", level, underflow, overflow,
                  static_cast<int>(capture_.drained));
  }
  // Near the end of a capture some bytes wait for the end interrupt. With `fd_nr_samples_` at 600,
  // 500 drained and a level of 120, the sum of 620 reaches it, so 103 bytes are read now and 17
  // stay; a level of 17 or less is left whole.
  if (!flicker_end && static_cast<uint16_t>(capture_.drained + level) >= fd_nr_samples_) {
    if (level <= kEndReserve) {
      return kOrvErrNone;
    }
    level = static_cast<uint16_t>(level - kEndReserve);
  }
  const size_t als_bytes = als_ready ? kAlsBlockSize : 0;
  // A capture's end with none drained: the whole capture lies in the FIFO, unless what it holds
  // began before a discarded one.
  if (Started(kFlicker) && !capture_.active && !capture_.resync && (fifo || flicker_end)) {
    capture_.active = true;
    capture_.first = true;
    capture_.drained = 0;
  }
  // Transfers of at most the buffer's size; the last one holds the end marker and the light block.
  const size_t tail = flicker_end ? als_bytes + kEndMarkerSize : 0;
  size_t left = level;
  while (left > 0) {
    size_t n = std::min(left, kFifoBufferSize);
    // The last transfer must hold the whole tail, or the marker and light block would be torn
    // apart. Were the buffer 256 bytes and the tail 15, a level of 260 would go as 256 and 4;
    // instead it goes as 245 and 15.
    if (left > n && left - n < tail) {
      n = left - tail;
    }
    err = ReadFifo(n);
    if (err != kOrvErrNone) {
      return err;
    }
    left -= n;
    const bool last = left == 0;
    if (capture_.active) {
      capture_.drained += static_cast<uint32_t>(n);
      // Pieces within a capture go out whole. Only the transfer that ends it goes on below, to be
      // split into flicker bytes, end marker and light block, in that order.
      if (!last || !flicker_end) {
        SendFlicker(n);
        continue;
      }
      if (n < tail) {
        // No room for an end marker: the capture goes without an event.
        ORV_CHIP_LOGE("Flicker capture end with %d bytes, too few for its end marker.", static_cast<int>(n));
      } else {
        const uint8_t* marker = fifo_ + n - tail;
        // Without three zero bytes where the marker belongs, the place of the light block is in
        // doubt too, so the transfer is dropped and neither part is used.
        if (marker[0] != 0 || marker[1] != 0 || marker[2] != 0) {
          ORV_CHIP_LOGE("Flicker end marker is missing! ");
          ResetCapture();
          return kOrvErrNone;
        }
        if (n > als_bytes + 7 && marker[-2] == kSaturatedMarker && marker[-1] == kSaturatedMarker) {
          ORV_CHIP_LOGI("Flicker sensor is saturated. ");
        }
        SendFlicker(n - tail);
      }
      ResetCapture();
    } else if (last && flicker_end) {
      // The end of what was dropped: the next bytes begin a capture.
      capture_.resync = false;
    }
    // The light block is the last part of the last transfer. A shorter transfer holds no whole
    // block and is skipped.
    if (last && als_ready && n >= kAlsBlockSize) {
      ProcessAlsData(time_ns, n - kAlsBlockSize);
    }
  }
  return kOrvErrNone;
}

// ---- Light ----

void Tcs3410Device::ProcessAlsData(uint64_t time_ns, size_t offset) {
  // Three 24-bit counts take bytes 0 to 8, and the status bytes follow from 9. The caller makes
  // sure that a whole block lies at `offset`.
  const uint8_t* block = fifo_ + offset;
  const uint8_t s0 = block[kBlockStep.reg];
  const uint8_t s1 = block[kBlockGain.reg];
  const uint8_t s2 = block[kBlockGain.reg + 1];
  const uint8_t step = kBlockStep.Get(s0);
  const bool sat_a = kBlockSatA.Get(s0) != 0;
  const bool sat_b = kBlockSatB.Get(s0) != 0;
  const bool sat_c = kBlockSatC.Get(s0) != 0;
  const bool saturated = sat_a || sat_b || (step == 0 && sat_c);
  if (saturated) {
    ORV_CHIP_LOGE("ALS Saturated step:%x channels:%d %d %d", step, sat_a, sat_b, sat_c);
  }
  const uint32_t a = Le24(block);
  const uint32_t b = Le24(block + 3);
  const uint32_t c = Le24(block + 6);
  ORV_CHIP_LOGV("step: %d raw: %u %u %u status: %x %x %x", step, a, b, c, s0, s1, s2);
  const uint8_t gain = kBlockGain.Get(s1);
  if (step > 1 || gain > kMaxGainCode) {
    // Only steps 0 and 1 are measured, and only codes up to 13 have a sensitivity.
    ORV_CHIP_LOGE("Dropped an ALS block of step %d and gain code %d.", step, gain);
    return;
  }
  steps_[step] = {a, b, c, gain, kBlockGainHigh.Get(s1), true};
  // A result is made when step 1 arrives, using the latest step 0; a step 0 alone is only stored.
  if (step == 0 || !steps_[0].valid) {
    return;
  }
  const Step& r0 = steps_[0];
  const Step& r1 = steps_[1];
  const uint8_t g = r0.gain;
  // Every count referred to the nominal gain of its code.
  const float k = 3.8f / kGainTable[g] * std::ldexp(1.0f, g - 10);
  // `k` is 1 at code 10 (3.8 / 3.8 * 1) and about 1.2 at code 13 (3.8 / 25.35 * 8), so there a raw
  // 1000 counts as about 1199.
  const float clear = k * static_cast<float>(r0.a);
  const float red = k * static_cast<float>(r0.b);
  const float blue = k * static_cast<float>(r0.c);
  const float clear1 = k * static_cast<float>(r1.a);
  // Green comes from step 1, measured apart from the others, so it is divided by how much clear
  // moved between the steps: clear going from 1000 to 1100 gives 1.1 and turns a green of 550 into
  // 500. A zero on either side gives 1, which avoids a division by zero.
  const float r = clear != 0 && clear1 != 0 ? clear1 / clear : 1.0f;
  const float green = k * static_cast<float>(r1.b) / r;
  // Red 400, green 500, blue 300 and clear 1000 give an infrared share of 100 and a ratio of about
  // 0.1. The 0.001 keeps the division defined when clear is 0.
  const float ir = (red + green + blue - clear) * 0.5f;
  const float ratio = ir / (clear + 0.001f);
  const uint32_t level = ratio < ir_ratio_low_ ? 0 : ratio > ir_ratio_high_ ? 2 : 1;
  if (level != ir_level_) {
    ORV_CHIP_LOGI("IR comp level change:%f (%d -> %d)", static_cast<double>(ratio), static_cast<int>(ir_level_),
                  static_cast<int>(level));
    ir_level_ = level;
  }
  // Dividing by integration time and nominal gain makes the lux independent of the exposure it was
  // measured at. The wide channel enters as 0, whatever its coefficients are.
  float lux = lux_coeff_ *
              (red * red_coeffs_[level] + green * green_coeffs_[level] + blue * blue_coeffs_[level] +
               clear * clear_coeffs_[level] + 0.0f * wide_coeffs_[level]) /
              integration_ms_ / NominalGain(g) / lux_scale_;
  lux = std::max(lux, 0.0f);
  float cct = -1.0f;
  // Red equal to infrared would divide by zero; the result then stays -1. Otherwise, with red 400,
  // blue 300 and infrared 100, x is 200 / 300.
  if (red != ir) {
    const float x = (blue - ir) / (red - ir);
    cct = (ct_coeffs_[0] + ct_coeffs_[1] * x + ct_coeffs_[2] * x * x) / cct_scale_;
  }
  ORV_CHIP_LOGV("Lux:%f cct:%f %d/%d/%d/%d/%d %x/%f", static_cast<double>(lux), static_cast<double>(cct),
                static_cast<int>(red), static_cast<int>(green), static_cast<int>(blue), 0, static_cast<int>(clear), g,
                static_cast<double>(ratio));
  (void)UpdateGain(clear, g, saturated);  // logged there
  if (lux_overwrite_ >= 0) {
    lux = lux_overwrite_;
  }
  if (cct_overwrite_ >= 0) {
    cct = cct_overwrite_;
  }
  // A saturated result reaches no sensor, but the return has to come after UpdateGain: that call
  // lowers the gain so that a later block can fit.
  if (saturated) {
    return;
  }
  float values[kSlotCount] = {};
  values[kSlotLux] = lux;
  values[kSlotRed] = red;
  values[kSlotGreen] = green;
  values[kSlotBlue] = blue;
  values[kSlotWide] = 0.0f;
  values[kSlotClear] = clear;
  values[kSlotGainCode] = static_cast<float>(g);
  values[kSlotIrRatio] = ratio;
  if (als_) {
    als_.get()->OnSample(values, time_ns);
  }
  // Written after the light sensor was served, so only the colour sensor's sample carries the
  // temperature.
  values[kSlotCct] = cct;
  if (color_) {
    color_.get()->OnSample(values, time_ns);
  }
}

OrvErr Tcs3410Device::UpdateGain(float clear, uint8_t gain_code, bool saturated) {
  // Any gain or step override turns automatic gain off, so that an override is not worked against.
  if (gain_override_ != kNoGainOverride || sample_time_override_ != kNoStepOverride ||
      als_nr_samples_override_ != kNoStepOverride) {
    return kOrvErrNone;
  }
  uint8_t code = gain_code;
  if (saturated) {
    // Halving the code cuts the gain by far more than half: 9 becomes 4, and the nominal gain
    // falls from 256 to 8.
    code = static_cast<uint8_t>(gain_code >> 1);
  } else {
    // Aims at a clear count of a quarter of full scale, within 0.66 to 1.33 of it.
    float ratio = clear > 0 ? static_cast<float>(full_scale_) * 0.25f / clear : std::numeric_limits<float>::infinity();
    // Each code doubles the gain and so halves the ratio. At code 5 with a full scale of 320000
    // and a clear count of 10000 the ratio is 8; one step each makes it 4, 2 and 1, and the code
    // ends at 8. A clear count of 0 gives infinity and climbs to the limit of 10, or to 11 from
    // 10.
    if (ratio > kGainRaiseRatio && gain_code < kMaxAutoGain) {
      ratio /= 2;
      code++;
      // A further step needs a code below 10 before it.
      while (ratio > kGainRaiseRatio && code < kRaiseMore) {
        ratio /= 2;
        code++;
      }
    } else if (ratio < kGainLowerRatio && gain_code > 0) {
      // The other way round: a clear count of 200000 on that scale gives 0.4, one code less gives
      // 0.8, and the loop ends.
      do {
        ratio *= 2;
        code--;
      } while (ratio < kGainLowerRatio && code > 0);
    }
  }
  // Compared with the stored code, not the block's own: a block measured before the last change
  // may ask for what is already set, and then nothing is written.
  if (code == gain_code_) {
    return kOrvErrNone;
  }
  ORV_CHIP_LOGV("gain: %x -> %x", gain_code_, code);
  // The resume is tried even when the pause or the gain write failed, so the chip is not left
  // paused on their account; the first error is returned. With flicker on, the pause also gives up
  // the capture in progress.
  OrvErr err = UpdateSensorEnable(true);
  gain_code_ = code;
  OrvErr gains = ConfigModGain();
  LogFailure("%sFailed to config mod gain. (%d)", gains);
  OrvErr resume = UpdateSensorEnable(false);
  return err != kOrvErrNone ? err : gains != kOrvErrNone ? gains : resume;
}

}  // namespace orv::tcs3410
