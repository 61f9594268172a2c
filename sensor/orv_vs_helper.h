// A small client with which a host's virtual-sensor code drives the framework's sensors on the
// co-processor: it owns a co-processor channel transport client, sends start, reconfigure and
// stop sampling requests asynchronously and reports each outcome to a callback interface the host
// implements. It also picks the sensors of one type and a window of priorities from the sensor
// manager's list.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_vector.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Implemented by the host; called on the transport client's reader thread ("OrvTransport").
class OrvVsCallbackInterface {
 public:
  virtual ~OrvVsCallbackInterface() = default;
  // A start was answered without error: the cookie given to StartSampling and the new stream's id.
  virtual void OnSamplingStarted(int cookie, uint32_t sampling_id) = 0;
  // A reconfigure was answered without error.
  virtual void OnSamplingReconfigured() = 0;
  // A stop was answered, with or without error.
  virtual void OnSamplingStopped() = 0;
};

using OrvVsSensorList = OrvVector<refcount::reffed_ptr<OrvSensor>, kOrvHeapLowPower>;

// Used by the host from one thread at a time (it keeps no lock); the completions run on the
// transport client's reader thread. Its fields start empty.
class OrvVsHelper : public OrvRefCounted {
 public:
  OrvVsHelper() = default;
  ~OrvVsHelper() override = default;

  // Creates the transport client on the process's channel names and connects it: its error, with
  // the client kept when only the connection failed. On success the callbacks are stored (not
  // owned).
  OrvErr Init(OrvVsCallbackInterface* callbacks);
  // Disconnects and drops the transport client; the requests still in flight complete with
  // kOrvErrCancelled. Also the release hook; nothing without a client.
  void Deinit() override;

  // Stores a reference on every listed sensor of `type` whose priority p lies in
  // [first_priority, first_priority + count) at out[p - first_priority], replacing what was
  // there; other entries stay. `out` must hold at least `count` entries (kOrvErrInvalidArg).
  static OrvErr GetSensorFromList(OrvVsSensorList* out, OrvSensorType type, uint32_t count, uint32_t first_priority);

  // kOrvErrNotAvailable before Init, kOrvErrNoMem, or the send's error; nothing stays allocated
  // after a failure.
  OrvErr StartSampling(OrvSensorReportingMode mode, int64_t period_ns, uint32_t server_handle, int cookie,
                       bool passive);
  OrvErr ReconfigSampling(uint32_t sampling_id, int64_t period_ns, uint32_t server_handle, bool passive);
  OrvErr StopSampling(uint32_t sampling_id, uint32_t server_handle);

  // The completions given to SendRequest.
  static void HandleStartSamplingResponse(OrvReq* req, const OrvResp* resp, void* context);
  static void HandleReconfigSamplingResponse(OrvReq* req, const OrvResp* resp, void* context);
  static void HandleStopSamplingResponse(OrvReq* req, const OrvResp* resp, void* context);

  // The host receives the sample reports of its streams on this client (raw messages); empty
  // before Init.
  const refcount::reffed_ptr<OrvTransportClient>& transport_client() const { return transport_client_; }

 private:
  // One per request in flight, on the main heap.
  class CallbackContext : public OrvBase {
   public:
    CallbackContext(int cookie, OrvVsCallbackInterface* callbacks) : cookie_(cookie), callbacks_(callbacks) {}
    virtual ~CallbackContext() = default;

    const int cookie_;
    OrvVsCallbackInterface* const callbacks_;
  };

  // The log texts of one kind of request.
  struct ReqTexts {
    const char* req_alloc_failed;
    const char* context_alloc_failed;
    // Followed by "(%d)" and the error.
    const char* send_failed;
  };

  // A new request of type Req filled by `fill`, sent with a context {cookie, callbacks} and
  // `completion`; nothing stays allocated when it fails.
  template <class Req, class Fill>
  OrvErr SendNew(const ReqTexts& texts, int cookie, OrvReqCallback completion, Fill fill);

  refcount::reffed_ptr<OrvTransportClient> transport_client_;
  OrvVsCallbackInterface* callbacks_ = nullptr;
};

}  // namespace orv
