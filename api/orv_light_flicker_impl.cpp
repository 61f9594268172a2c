/*
 * Connects the caller to the two light sensors through one OrvApi object, which calls back into
 * this class. Each parameter operation builds a request table, sends it to the handle of the
 * sensor that serves the parameter and reads the answer before returning. Flicker messages go the
 * other way: a format message configures converter_, and a data message is decoded by it into the
 * caller's buffer and handed to callback_. The converter is touched on the worker thread only,
 * Enable included, while the sensor handles and the ambient light mode are atomics shared with the
 * caller's threads.
 */
#include "api/orv_light_flicker_impl.h"

#include "core/orv_log.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"

namespace orv {

namespace {

constexpr Vd6282MsgParam kParamCount = 15;

// Bit n of the mask stands for parameter n, so a mask of 0b1010 serves parameters 1 and 3. The
// range test comes first, which keeps the shift below the width of the mask for large values.
bool Serves(uint32_t params, Vd6282MsgParam param) { return param < kParamCount && ((params >> param) & 1) != 0; }

// 0 has to stay invalid, because ambient_light_mode_ uses it for "nothing to restore".
bool ValidMode(SensorReportingMode mode) {
  return mode == kSensorReportingModeContinuous || mode == kSensorReportingModeOnChange;
}

// Verifies an event's data vector (its u32 length, then the bytes; null when absent) as a T.
template <class T>
OrvErr VerifyEventData(const void* data, const T** out) {
  return OrvMsgVerifyNested(static_cast<const flatbuffers::Vector<uint8_t>*>(data), out);
}

using Impl = OrvSpectralImpl;
using Table = Vd6282MsgAccessReqRespBuilder;
using Resp = Vd6282MsgAccessReqResp;

constexpr auto kNoFields = [](Table*) {};
constexpr auto kNoResults = [](const Resp&) {};

// One GET or SET of `param`: `add` writes the operation's own request fields, `read` takes its
// results from a successful answer.
template <class Add, class Read>
OrvErr Transaction(Impl* impl, Vd6282MsgAccess kind, Vd6282MsgParam param, Add add, Read read) {
  Impl::SpectralSensorDeviceAccess access;
  add(access.Table());
  OrvErr err = kind == kVd6282AccessSet ? impl->SetParam(&access, param) : impl->GetParam(&access, param);
  if (err == kOrvErrNone) {
    read(*access.Resp());
  }
  return err;
}

}  // namespace

OrvErr OrvSpectralApi::Create(OrvSpectralApi** out, OrvSpectralApiCallbackInterface* cb) {
  OrvSpectralImpl* impl = nullptr;
  if (OrvSpectralImpl::Create(&impl, cb) != kOrvErrNone) {
    ORV_LOGE("Failed to create a ORV spectral API implementation.");
    return kOrvErrNoMem;
  }
  *out = impl;
  return kOrvErrNone;
}

void OrvSpectralApi::Destroy(OrvSpectralApi** api) {
  if (api == nullptr || *api == nullptr) {
    return;
  }
  // Every OrvSpectralApi is made by OrvSpectralImpl::Create.
  OrvSpectralImpl* impl = static_cast<OrvSpectralImpl*>(*api);
  OrvSpectralImpl::Destroy(&impl);
  *api = nullptr;
}

OrvErr Impl::Create(OrvSpectralImpl** out, OrvSpectralApiCallbackInterface* cb) {
  OrvSpectralImpl* impl = new (kOrvHeapMain) OrvSpectralImpl();
  if (impl == nullptr) {
    return kOrvErrNoMem;
  }
  OrvErr err = impl->Init(cb);
  if (err != kOrvErrNone) {
    // An object whose Init failed takes the normal way out, so Deinit has to cope with an api_
    // that was never set.
    Destroy(&impl);
    return err;
  }
  *out = impl;
  return kOrvErrNone;
}

void Impl::Destroy(OrvSpectralImpl** api) {
  if (api == nullptr || *api == nullptr) {
    return;
  }
  (*api)->Deinit();
  delete *api;
  *api = nullptr;
}

OrvErr Impl::Init(OrvSpectralApiCallbackInterface* cb) {
  // Set before the client API exists, because `this` is handed to it as the receiver of callbacks
  // and the handlers drop events while callback_ is null.
  callback_ = cb;
  OrvApi* api = nullptr;
  OrvErr err = OrvApi::Create(&api, this);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_SpAPI: Failed to init ORV API");
    return err;
  }
  // Every OrvApi is made by OrvApiImpl::Create.
  api_.store(static_cast<OrvApiImpl*>(api), std::memory_order_release);
  // A connection callback that runs before the store above finds api() null and skips its lookup;
  // this call makes up for it.
  GetSpectralSensorInfos();
  return kOrvErrNone;
}

void Impl::Deinit() {
  // The pointer is taken out before the object is destroyed, so a callback running meanwhile sees
  // null and a second Deinit does not get the same object again.
  OrvApi* api = api_.exchange(nullptr, std::memory_order_acq_rel);
  OrvApi::Destroy(&api);
}

// Runs from Init and again on each connection. A handle of 0 means the sensor is absent, and a
// sensor that is not found leaves its handle untouched, so the zeros written by DisconnectCallback
// remain until a lookup succeeds.
void Impl::GetSpectralSensorInfos() {
  OrvApiImpl* api = this->api();
  if (api == nullptr) {
    return;
  }
  OrvApiSensorInfo info{};
  if (api->GetSensorInfo(kAmbientLightSensorType, 0, &info) == kOrvErrNone) {
    ambient_light_handle_.store(info.server_handle);
    ORV_LOGI("ORV_SpAPI: Found ambient light sensor (%u).", info.server_handle);
  } else {
    ORV_LOGI("ORV_SpAPI: Did not find ambient light sensor.");
  }
  if (api->GetSensorInfo(kFlickerSensorType, 0, &info) == kOrvErrNone) {
    flicker_handle_.store(info.server_handle);
    ORV_LOGI("ORV_SpAPI: Found flicker sensor (%u).", info.server_handle);
  } else {
    ORV_LOGI("ORV_SpAPI: Did not find flicker sensor.");
  }
}

// Sampling

OrvErr Impl::EnableAmbientLightSensor(SensorReportingMode mode) {
  if (!ValidMode(mode)) {
    ORV_LOGE("ORV_SpAPI: Cannot start sensor, invalid reporting mode: %u", mode);
    return kOrvErrInvalidArg;
  }
  OrvErr err = api()->StartSampling(kAmbientLightSensorType, kAmbientLightPeriodNs, 0,
                                    static_cast<OrvSensorReportingMode>(mode), 0, kAmbientLightClientId, true);
  // Remembered only after a successful start, for ConnectCallback to use. A refused start, for
  // example because the sensor is already running, keeps the mode remembered before, and a failed
  // restore keeps it for the next connection.
  if (err == kOrvErrNone) {
    ambient_light_mode_.store(mode);
  }
  return err;
}

OrvErr Impl::ChangeAmbientLightSensorReporting(SensorReportingMode mode) {
  if (!ValidMode(mode)) {
    ORV_LOGE("ORV_SpAPI: Cannot change reporting mode, invalid mode: %u", mode);
    return kOrvErrInvalidArg;
  }
  // Forgotten before the stop, so that a reconnection in between does not start the old mode
  // again. The new mode is remembered by EnableAmbientLightSensor once its start succeeds.
  ambient_light_mode_.store(0);
  OrvErr err = api()->StopSampling(kAmbientLightSensorType, 0);
  if (err != kOrvErrNone) {
    return err;
  }
  return EnableAmbientLightSensor(mode);
}

OrvErr Impl::DisableAmbientLightSensor() {
  // Cleared first and whatever the stop returns: after this call a reconnection does not bring
  // ambient light back.
  ambient_light_mode_.store(0);
  return api()->StopSampling(kAmbientLightSensorType, 0);
}

OrvErr Impl::EnableFlickerSensor(int* buffer, unsigned long capacity, unsigned char output_bits) {
  // Carries the arguments to the worker and Enable's verdict back. It lives on this stack, so it
  // depends on RunOnWorker returning only after the function has run.
  struct Reset {
    SampleConverter* converter;
    int32_t* buffer;
    size_t capacity;
    uint8_t output_bits;
    bool done;
  } reset{&converter_, buffer, capacity, output_bits, false};
  // On the worker, behind the messages already queued, which still convert into the old
  // buffer: once this returns nothing touches that buffer any more.
  OrvErr err = api()->RunOnWorker(
      [](void* ctx) {
        auto* r = static_cast<Reset*>(ctx);
        r->done = r->converter->Enable(r->buffer, r->capacity, r->output_bits);
      },
      &reset);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_SpAPI: Failed to reset the flicker sample converter (%d)", err);
    return err;
  }
  if (!reset.done) {
    return kOrvErrInvalidArg;
  }
  // Started last, so that the first message meets the new buffer and counters at zero. The
  // converter already holds the new buffer when this fails, so the buffer has to stay valid in
  // that case too.
  return api()->StartSampling(kFlickerSensorType, kFlickerPeriodNs, 0, kOrvSensorReportingModeContinuous, 0,
                              kFlickerClientId, true);
}

// The converter keeps its buffer, so a data message handled after the stop is still decoded into
// it.
OrvErr Impl::DisableFlickerSensor() { return api()->StopSampling(kFlickerSensorType, 0); }

bool Impl::IsSensorSupported(SensorType type) const {
  switch (type) {
    case kSensorTypeAmbientLight:
      return ambient_light_handle_.load() != 0;
    case kSensorTypeFlicker:
      return flicker_handle_.load() != 0;
  }
  // Reached for a value outside the enum, which a cast can produce.
  return false;
}

// Parameter access

OrvErr Impl::SpectralSensorDeviceAccess::Transact(OrvApiImpl* api, uint32_t handle) {
  // LookUpServer gives 0 for an absent sensor, an unknown parameter or a lost connection; nothing
  // is sent then.
  if (handle == 0) {
    ORV_LOGE("ORV_SpAPI: Invalid server handle for transaction!");
    return kOrvErrNotFound;
  }
  OrvReq req;
  req.SetReqType(kOrvReqTypeSpectralAccess);
  req.SetHandle(handle);
  OrvErr err = req.SetPayload(&fbb_);
  // Kept apart from err, which reports whether the exchange itself worked. It is not examined
  // here, because the missing message already makes the parse below fail.
  OrvErr resp_err = kOrvErrNone;
  if (err == kOrvErrNone) {
    err = api->Exchange(&req, &resp_, &resp_err);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_SpAPI: Failed to send access request (%d)", err);
    return err;
  }
  // A refusal or a timeout leaves the response without a message: it fails here.
  err = OrvRespGetMsg(&resp_, &resp_msg_);
  if (err != kOrvErrNone) {
    ORV_LOGE("ORV_SpAPI: Failed to parse spectral sensor access response (%d)", err);
    return kOrvErrMsg;
  }
  return kOrvErrNone;
}

// Picks the sensor by the two parameter masks. Ambient light is tested first and decides even when
// its sensor is absent, so there is no fallback to the flicker sensor. Both kinds of failure
// return 0, which Transact turns into kOrvErrNotFound; only the log tells them apart.
uint32_t Impl::LookUpServer(Vd6282MsgParam param) const {
  if (Serves(kAmbientLightParams, param)) {
    uint32_t handle = ambient_light_handle_.load();
    if (handle == 0) {
      ORV_LOGW("ORV_SpAPI: No ambient light sensor present for MsgParam(%d)!", param);
    }
    return handle;
  }
  if (Serves(kFlickerParams, param)) {
    uint32_t handle = flicker_handle_.load();
    if (handle == 0) {
      ORV_LOGW("ORV_SpAPI: No flicker sensor present for MsgParam(%d)!", param);
    }
    return handle;
  }
  ORV_LOGE("ORV_SpAPI: Invalid MsgParam(%d) given!", param);
  return 0;
}

// Common end of GET and SET. The caller must have written its own fields through Table() before
// this, since the request is sent from here.
OrvErr Impl::Access(SpectralSensorDeviceAccess* access, Vd6282MsgAccess kind, Vd6282MsgParam param) {
  // A GET's access field is the default, and so left out.
  access->Table()->add_access(kind);
  access->Table()->add_param(param);
  return access->Transact(api(), LookUpServer(param));
}

OrvErr Impl::GetParam(SpectralSensorDeviceAccess* access, Vd6282MsgParam param) {
  return Access(access, kVd6282AccessGet, param);
}

OrvErr Impl::SetParam(SpectralSensorDeviceAccess* access, Vd6282MsgParam param) {
  return Access(access, kVd6282AccessSet, param);
}

OrvErr Impl::GetFlickerFrequencyMetrics(FlickerFrequencyMetrics* metrics) {
  // Checked before the transaction, as in the other operations with results, so a bad pointer
  // never causes a request, which for a SET would already have changed the chip.
  if (metrics == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(this, kVd6282AccessGet, kVd6282ParamFlickerFreqMetrics, kNoFields, [&](const Resp& r) {
    // The narrowing keeps the low 16 bits: 65537 would arrive as 1.
    metrics->freq_metric_0 = static_cast<uint16_t>(r.freq_metric_0());
    metrics->freq_metric_1 = static_cast<uint16_t>(r.freq_metric_1());
    metrics->saturation = static_cast<uint16_t>(r.saturation());
    metrics->freq_metric_byte = r.freq_metric_byte();
  });
}

OrvErr Impl::GetFlickerSaturation(unsigned short* count) {
  if (count == nullptr) {
    return kOrvErrInvalidData;
  }
  // Uses the same response field as the frequency metrics; the parameter decides what the sensor
  // puts there.
  return Transaction(this, kVd6282AccessGet, kVd6282ParamFlickerSaturation, kNoFields,
                     [&](const Resp& r) { *count = static_cast<unsigned short>(r.saturation()); });
}

OrvErr Impl::GetRegister(unsigned char address, unsigned char* value) {
  if (value == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(
      this, kVd6282AccessGet, kVd6282ParamChipRegister, [&](Table* t) { t->add_reg_addr(address); },
      [&](const Resp& r) { *value = r.reg(); });
}

OrvErr Impl::GetDeviceUid(unsigned long* uid) {
  if (uid == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(this, kVd6282AccessGet, kVd6282ParamChipUid, kNoFields, [&](const Resp& r) { *uid = r.uid(); });
}

OrvErr Impl::GetSpectralAutoGainEnabled(bool* enabled) {
  if (enabled == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(this, kVd6282AccessGet, kVd6282ParamSpectralAutoGain, kNoFields,
                     [&](const Resp& r) { *enabled = r.spectral_auto_gain() != 0; });
}

OrvErr Impl::GetFlickerAutoGainEnabled(bool* enabled) {
  if (enabled == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(this, kVd6282AccessGet, kVd6282ParamFlickerAutoGain, kNoFields,
                     [&](const Resp& r) { *enabled = r.flicker_auto_gain() != 0; });
}

OrvErr Impl::GetFlickerConfig(unsigned int* channel_mask, float* gain) {
  if (channel_mask == nullptr || gain == nullptr) {
    return kOrvErrInvalidData;
  }
  // One request for the nominal gain answers both questions, as its response carries the channel
  // mask beside the gain.
  return Transaction(this, kVd6282AccessGet, kVd6282ParamFlickerNominalGain, kNoFields, [&](const Resp& r) {
    *channel_mask = r.channel_mask();
    *gain = r.gain();
  });
}

OrvErr Impl::GetSpectralApplyFacCal(bool* enabled) {
  if (enabled == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(this, kVd6282AccessGet, kVd6282ParamApplyFactoryCal, kNoFields,
                     [&](const Resp& r) { *enabled = r.flag() != 0; });
}

OrvErr Impl::SetExposureTime(unsigned int exposure_us, unsigned int* applied_us) {
  if (applied_us == nullptr) {
    return kOrvErrInvalidData;
  }
  // The value in force comes back in the field that carried the request. It can differ from what
  // was asked, so callers should go on with applied_us.
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamExposureTime, [&](Table* t) { t->add_usec(exposure_us); },
      [&](const Resp& r) { *applied_us = r.usec(); });
}

OrvErr Impl::SetFlickerChannel(unsigned char channel_mask, unsigned char secondary_channel_mask) {
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamFlickerChannel,
      [&](Table* t) {
        t->add_channel_mask(channel_mask);
        t->add_secondary_channel_mask(secondary_channel_mask);
      },
      kNoResults);
}

OrvErr Impl::SetGain(unsigned char channel_mask, float gain, float* applied_gain) {
  if (applied_gain == nullptr) {
    return kOrvErrInvalidData;
  }
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamChannelGain,
      [&](Table* t) {
        t->add_channel_mask(channel_mask);
        t->add_gain(gain);
      },
      [&](const Resp& r) { *applied_gain = r.gain(); });
}

OrvErr Impl::SetFlickerPedestal(unsigned char pedestal) {
  // The pedestal travels in `reg`, the field SetRegister uses for a register's value; the
  // parameter tells the two apart.
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamFlickerPedestal, [&](Table* t) { t->add_reg(pedestal); }, kNoResults);
}

OrvErr Impl::SetSamplingPeriod(unsigned int period, unsigned int* applied_period) {
  if (applied_period == nullptr) {
    return kOrvErrInvalidData;
  }
  // Shares the `usec` field with the exposure time, in the request and in the answer.
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamSamplingPeriod, [&](Table* t) { t->add_usec(period); },
      [&](const Resp& r) { *applied_period = r.usec(); });
}

OrvErr Impl::SetRegister(unsigned char address, unsigned char value) {
  // No value is read back: success means that the answer was usable, and GetRegister shows what
  // the register holds.
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamChipRegister,
      [&](Table* t) {
        t->add_reg_addr(address);
        t->add_reg(value);
      },
      kNoResults);
}

OrvErr Impl::SetTorchLightState(bool on) {
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamTorchLightState, [&](Table* t) { t->add_torch_light_state(on ? 1 : 0); },
      kNoResults);
}

OrvErr Impl::SetSpectralAutoGainEnabled(bool enable) {
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamSpectralAutoGain,
      [&](Table* t) { t->add_spectral_auto_gain(enable ? 1 : 0); }, kNoResults);
}

OrvErr Impl::SetFlickerAutoGainEnabled(bool enable) {
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamFlickerAutoGain, [&](Table* t) { t->add_flicker_auto_gain(enable ? 1 : 0); },
      kNoResults);
}

OrvErr Impl::SetSpectralApplyFacCalEnabled(bool enable) {
  return Transaction(
      this, kVd6282AccessSet, kVd6282ParamApplyFactoryCal, [&](Table* t) { t->add_flag(enable ? 1 : 0); },
      kNoResults);
}

// Callbacks and messages, on the client API worker

void Impl::SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) {
  if (callback_ != nullptr) {
    callback_->SensorEventCallback(type, values);
  }
}

void Impl::UnhandledOrvMsgCallback(uint32_t type, const void* data) {
  // Only the two flicker events are decoded. The data pointer is not examined before its handler
  // verifies it, and other types are dropped unread.
  switch (type) {
    case kOrvMsgEventTypeFlickerFormat:
      HandleFlickerFormatMsg(data);
      return;
    case kOrvMsgEventTypeFlickerData:
      HandleFlickerDataMsg(data);
      return;
    default:
      ORV_LOGW("ORV_SpAPI: Dropping unsupported ORV event message (%d)", type);
  }
}

void Impl::HandleFlickerFormatMsg(const void* data) {
  const OrvMsgFlickerFormat* msg = nullptr;
  OrvErr err = VerifyEventData(data, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGW("ORV_SpAPI: Dropping malformed flicker format event (%d)", err);
    return;
  }
  // The rate holds even when the rest of the format is refused.
  sample_rate_hz_ = msg->rate_hz();
  if (msg->sample_width() == kOrvFlickerSampleCompressed1) {
    converter_.ConfigureCompressed1InputFormat();
    ORV_LOGV("ORV_SpAPI: Received new FlickerFormat: rate:%u Hz [compressed1]", sample_rate_hz_);
    return;
  }
  // The width's enum value doubles as the number of bytes per sample; the converter accepts 2 to 4
  // and refuses the rest.
  const size_t sample_bytes = msg->sample_width();
  // Negative counts become large ones, which the converter refuses.
  const auto msb = static_cast<uint8_t>(msg->msb_ignore_bits());
  const auto lsb = static_cast<uint8_t>(msg->lsb_ignore_bits());
  if (!converter_.ConfigureUncompressedInputFormat(sample_bytes, msb, lsb, msg->is_little_endian())) {
    return;
  }
  ORV_LOGV("ORV_SpAPI: Received new FlickerFormat: rate:%u Hz sample-bytes:%zu", sample_rate_hz_, sample_bytes);
  ORV_LOGV("ORV_SpAPI:    is_little_endian:%d msg/lsb-ignore-bits:%d/%d", msg->is_little_endian(), msb, lsb);
}

void Impl::HandleFlickerDataMsg(const void* data) {
  // Without a receiver the message is neither decoded nor counted.
  if (callback_ == nullptr) {
    return;
  }
  const OrvMsgFlickerData* msg = nullptr;
  OrvErr err = VerifyEventData(data, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGW("ORV_SpAPI: Dropping malformed flicker data event (%d)", err);
    return;
  }
  const flatbuffers::Vector<uint8_t>* bytes = msg->data();
  if (bytes == nullptr) {
    ORV_LOGW("ORV_SpAPI: Dropping flicker data event without samples");
    return;
  }
  const bool metadata = msg->kind() != 0;
  if (!metadata && !converter_.configured()) {
    converter_.ConfigureDefaultFormat();
    sample_rate_hz_ = kDefaultSampleRateHz;
  }
  // Has to come before the conversion and Count: the number belongs to this message's first
  // sample, and the estimate compares the offset with the bytes received before it.
  const uint32_t seq_num = converter_.GetSeqNum(msg->offset());
  // Without metadata the flag is not consulted, and the stream is taken to continue.
  const bool discontinuous = metadata && msg->is_discontinuous();
  const bool converted = converter_.compressed1()
                             ? converter_.ConvertCompressed1(bytes->data(), bytes->size(), discontinuous)
                             : converter_.ConvertUncompressed(bytes->data(), bytes->size());
  // No block is delivered and Count is skipped. For a compressed stream the message's bytes then
  // look like a gap to the next GetSeqNum, which estimates the samples they held.
  if (!converted) {
    return;
  }
  FlickerDataBlock block{};
  // Counts what was stored, not what was decoded. If a compressed message holds 600 samples and
  // the buffer 512, this is 512, while the next block's sequence number is 600 higher.
  block.sample_count = static_cast<uint32_t>(converter_.produced());
  block.sequence_number = seq_num;
  block.sample_rate_hz = sample_rate_hz_;
  block.samples = converter_.buffer();
  if (metadata) {
    block.is_discontinuous = msg->is_discontinuous();
    block.channel_mask = msg->channel_mask();
    block.saturation_count = msg->saturation_count();
    block.gain = msg->gain();
    block.dc_offset = msg->dc_offset();
    block.lux = msg->lux();
  } else {
    block.gain = -1.0f;
    block.dc_offset = -1.0f;
    block.lux = -1.0f;
  }
  // Done before the callback, which may enable flicker sampling again and so reset the counters;
  // counting afterwards would add this old message to the new stream.
  converter_.Count(bytes->size());
  callback_->FlickerDataCallback(&block);
  ORV_LOGV("ORV_SpAPI: Data[%d]:mask:%x gain:%f dc-off:%f lux:%f", block.sample_count, block.channel_mask,
           static_cast<double>(block.gain), static_cast<double>(block.dc_offset), static_cast<double>(block.lux));
  ORV_LOGV("ORV_SpAPI:   seq#:%u satcnt:%d is_discont:%d", block.sequence_number, block.saturation_count,
           block.is_discontinuous);
}

// The order matters to the caller: the handles are looked up and ambient light is restarted first,
// so both are in place when the caller's ConnectCallback runs and may use the sensors.
void Impl::ConnectCallback() {
  ORV_LOGI("ORV_SpAPI: Connected to ORV.");
  GetSpectralSensorInfos();
  const uint32_t mode = ambient_light_mode_.load();
  // The mode survives a disconnection, as DisconnectCallback leaves it alone. It is 0 when ambient
  // light was never started or was stopped since, and nothing is restored then.
  if (mode != 0 && api() != nullptr) {
    ORV_LOGI("ORV_SpAPI: Restore ALS session (mode:%d).", mode);
    // A failure is logged by the client API; the caller may enable it again.
    (void)EnableAmbientLightSensor(static_cast<SensorReportingMode>(mode));
  }
  if (callback_ != nullptr) {
    callback_->ConnectCallback();
  }
}

void Impl::DisconnectCallback() {
  ORV_LOGI("ORV_SpAPI: Disconnected from ORV.");
  if (callback_ != nullptr) {
    callback_->DisconnectCallback();
  }
  // With both handles at 0, parameter operations fail in Transact without sending anything, and
  // IsSensorSupported gives false, until the lookup in ConnectCallback fills them again. Old
  // handles must not outlive the connection they were obtained on.
  ambient_light_handle_.store(0);
  flicker_handle_.store(0);
}

}  // namespace orv
