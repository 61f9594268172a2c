// The parameter-access request (type 1001) that spectral and flicker sensors answer, shared by
// their drivers: the request's decoding (payload, access, parameter) against a driver's table of
// what it serves, the answer (access and parameter copied, then the result fields) and the
// sensors' request routing (1001 here under a high-power memory vote, the rest to the sensor base).
//
// A driver writes one table: for each parameter 0 to 14 the operation of a GET and of a SET, null
// where it does not serve that access.
//
//   constexpr OrvSpectralAccessTable kFooAccess{"FOO", {{/*0*/ nullptr, &SetExposure}, ...}};
//   OrvErr FooSensor::ProcessReq(OrvServerReq* req) { return OrvSpectralProcessReq(this, req, kFooAccess, device()); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/orv_err.h"
#include "msg/orv_msg.h"
#include "msg/orv_server_req.h"
#include "sensor/orv_sensor.h"

namespace orv {

// What one access answers beside access and parameter: each field that holds a value is written.
struct OrvSpectralAccessAnswer {
  std::optional<uint32_t> freq_metric_0;
  std::optional<uint32_t> freq_metric_1;
  std::optional<uint8_t> channel_mask;
  std::optional<float> gain;
  std::optional<uint8_t> freq_metric_byte;
  std::optional<uint8_t> reg;
  std::optional<uint32_t> saturation;
  std::optional<uint32_t> usec;
  std::optional<uint64_t> uid;
  std::optional<uint8_t> flag;
  std::optional<uint8_t> spectral_auto_gain;
  std::optional<uint8_t> flicker_auto_gain;
};

// One access of a parameter: reads the request's fields and fills the answer, on the sensor's
// request worker with the driver's `ctx`. A failure is the request's result (no answer is sent).
using OrvSpectralAccessFn = OrvErr (*)(void* ctx, const Vd6282MsgAccessReqResp& req, OrvSpectralAccessAnswer* out);

// The parameters 0 to 14; 15 and above are served by no driver.
inline constexpr size_t kOrvSpectralParamCount = 15;

struct OrvSpectralAccessTable {
  // The driver's log prefix without its colon ("TCS3410").
  const char* prefix;
  struct Param {
    OrvSpectralAccessFn get;
    OrvSpectralAccessFn set;
  } params[kOrvSpectralParamCount];
};

// The access a request asks for, once decoded.
struct OrvSpectralAccessReq {
  const Vd6282MsgAccessReqResp* msg = nullptr;
  Vd6282MsgAccess access = kVd6282AccessGet;
  Vd6282MsgParam param = 0;
  OrvSpectralAccessFn fn = nullptr;
};

// Decodes a request's payload (`payload`, the header's field 3, may be null): kOrvErrMsg without
// one ("No ORV message data.") or when it is no valid table ("Malformed ORV message."); an access
// other than GET or SET is kOrvErrInvalidData ("<prefix>: Invalid access type %u."); a parameter
// the table does not serve for that access (a missing one reads 0) is kOrvErrUnsupported
// ("<prefix>: Unsupported GET access request for parameter %u.", or SET). Any thread; logs only.
OrvErr OrvSpectralAccessDecode(const flatbuffers::Vector<uint8_t>* payload, const OrvSpectralAccessTable& table,
                               OrvSpectralAccessReq* out);
// The same for a payload of `size` bytes at `data` (none for null or 0 bytes).
OrvErr OrvSpectralAccessDecode(const uint8_t* data, size_t size, const OrvSpectralAccessTable& table,
                               OrvSpectralAccessReq* out);

// The answer's table: access and parameter copied from the request, then the answer's fields.
void OrvSpectralAccessBuild(const OrvSpectralAccessReq& req, const OrvSpectralAccessAnswer& answer,
                            OrvFbb<Vd6282MsgAccessReqRespBuilder>* out);

// Decodes `req`, runs the access with `ctx` and answers it (type 1001); a failure is returned for
// the server manager's error answer. On the sensor's request worker.
OrvErr OrvSpectralAccessProcess(OrvServer* server, OrvServerReq* req, const OrvSpectralAccessTable& table, void* ctx);

// A spectral or flicker sensor's requests: type 1001 through OrvSpectralAccessProcess, every other
// type to the sensor base, both under a high-power memory vote. A null `ctx` (the device went)
// answers 1001 with kOrvErrNotAvailable. On the sensor's request worker.
OrvErr OrvSpectralProcessReq(OrvSensor* sensor, OrvServerReq* req, const OrvSpectralAccessTable& table, void* ctx);

}  // namespace orv
