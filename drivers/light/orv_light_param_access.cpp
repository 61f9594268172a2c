/*
 * Answers a parameter-access request by looking up one function in a driver's table and calling
 * it. Data passes one way: the decoder checks the payload and fills an OrvSpectralAccessReq, the
 * function fills an answer, and the builder turns both into the response. The decoded request
 * points into the payload instead of copying it, so the server request must outlive it.
 */
#include "drivers/light/orv_light_param_access.h"

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "msg/orv_msg_verify.h"

namespace orv {

OrvErr OrvSpectralAccessDecode(const flatbuffers::Vector<uint8_t>* payload, const OrvSpectralAccessTable& table,
                               OrvSpectralAccessReq* out) {
  return OrvSpectralAccessDecode(payload != nullptr ? payload->data() : nullptr, payload != nullptr ? payload->size() : 0,
                                 table, out);
}

OrvErr OrvSpectralAccessDecode(const uint8_t* data, size_t size, const OrvSpectralAccessTable& table,
                               OrvSpectralAccessReq* out) {
  const Vd6282MsgAccessReqResp* msg = nullptr;
  OrvErr err = OrvMsgVerifyBuffer(data, size, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  const Vd6282MsgAccess access = msg->access();
  if (access != kVd6282AccessGet && access != kVd6282AccessSet) {
    ORV_LOGE("%s: Invalid access type %u.", table.prefix, access);
    return kOrvErrInvalidData;
  }
  const Vd6282MsgParam param = msg->param();
  OrvSpectralAccessFn fn = nullptr;
  // The bound is tested before the table is indexed: parameter 14 is the last entry, while 15
  // leaves `fn` null and so ends in the same error as an entry the driver left empty.
  if (param < kOrvSpectralParamCount) {
    fn = access == kVd6282AccessGet ? table.params[param].get : table.params[param].set;
  }
  if (fn == nullptr) {
    ORV_LOGE("%s: Unsupported %s access request for parameter %u.", table.prefix,
             access == kVd6282AccessGet ? "GET" : "SET", param);
    return kOrvErrUnsupported;
  }
  *out = {msg, access, param, fn};
  return kOrvErrNone;
}

void OrvSpectralAccessBuild(const OrvSpectralAccessReq& req, const OrvSpectralAccessAnswer& answer,
                            OrvFbb<Vd6282MsgAccessReqRespBuilder>* out) {
  Vd6282MsgAccessReqRespBuilder* b = out->Table();
  b->add_access(req.access);
  b->add_param(req.param);
  // The test is for presence, not for value: a field that a driver set to 0 is still handed to the
  // builder.
  if (answer.freq_metric_0) b->add_freq_metric_0(*answer.freq_metric_0);
  if (answer.freq_metric_1) b->add_freq_metric_1(*answer.freq_metric_1);
  if (answer.channel_mask) b->add_channel_mask(*answer.channel_mask);
  if (answer.gain) b->add_gain(*answer.gain);
  if (answer.freq_metric_byte) b->add_freq_metric_byte(*answer.freq_metric_byte);
  if (answer.reg) b->add_reg(*answer.reg);
  if (answer.saturation) b->add_saturation(*answer.saturation);
  if (answer.usec) b->add_usec(*answer.usec);
  if (answer.uid) b->add_uid(*answer.uid);
  if (answer.flag) b->add_flag(*answer.flag);
  if (answer.spectral_auto_gain) b->add_spectral_auto_gain(*answer.spectral_auto_gain);
  if (answer.flicker_auto_gain) b->add_flicker_auto_gain(*answer.flicker_auto_gain);
}

OrvErr OrvSpectralAccessProcess(OrvServer* server, OrvServerReq* req, const OrvSpectralAccessTable& table, void* ctx) {
  OrvSpectralAccessReq access;
  OrvErr err = OrvSpectralAccessDecode(req->Header()->data(), table, &access);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvSpectralAccessAnswer answer;
  // Decoding has ruled out a null `fn`, so it can be called without a test.
  err = access.fn(ctx, *access.msg, &answer);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<Vd6282MsgAccessReqRespBuilder> payload;
  OrvSpectralAccessBuild(access, answer, &payload);
  return server->SendResp(req, kOrvReqTypeSpectralAccess, &payload);
}

OrvErr OrvSpectralProcessReq(OrvSensor* sensor, OrvServerReq* req, const OrvSpectralAccessTable& table, void* ctx) {
  // A failed vote does not stop the request; the result is kept so that only a vote that was
  // granted is released below.
  const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(__builtin_return_address(0));
  OrvErr err;
  if (req->Header()->req_type() != kOrvReqTypeSpectralAccess) {
    // The class is named to bypass virtual dispatch: a plain call would enter the driver's
    // override, which routes back here, and never end.
    err = sensor->OrvSensor::ProcessReq(req);
  } else if (ctx == nullptr) {
    err = kOrvErrNotAvailable;
  } else {
    err = OrvSpectralAccessProcess(sensor, req, table, ctx);
  }
  if (power == kOrvErrNone) {
    // Releases the vote taken above; there is nothing to report.
    (void)OrvPowerMgr::ReleaseHighPowerMemory();
  }
  return err;
}

}  // namespace orv
