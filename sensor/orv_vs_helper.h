// A small client with which a host's virtual-sensor code drives the framework's sensors on the
// co-processor: it owns a co-processor channel transport client, sends start, reconfigure and
// stop sampling requests asynchronously and reports each outcome to a callback interface the host
// implements. It also picks the sensors of one type and a window of priorities from the sensor
// manager's list.
//
// OrvVsInputs is what a virtual sensor inside the framework holds its input sensors with.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "core/orv_worker.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "sensor/orv_local_sensor_client.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_sample_report.h"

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

// The input sensors of one virtual service, on one in-process client. The service declares each
// input (its sensor and reporting mode) once; its users (the service's own sensors or sessions,
// numbered 0 to kMaxUsers - 1) then say what they need of an input. An input starts when its
// first user needs it, runs at the shortest period and latency its users ask for, and stops when
// its last user leaves. Each input is one subscription of the holder's own: a wish that changes
// while a start's answer is on its way is sent once the answer is in, and a batch that comes
// before that answer is delivered as the input's.
//
// Init, Declare, Want, Leave and Deinit on the service's worker, one at a time (the worker given
// to Init; the holder keeps no lock for them); the started callback runs there each time a start
// or change of an input was answered without error, the sample callback on the sample worker
// given to Init. A start answered with an error leaves the input without a stream until its
// users have all left and one needs it again.
class OrvVsInputs : public OrvRefCounted {
 public:
  static constexpr int kMaxInputs = 4;
  static constexpr int kMaxUsers = 8;

  // `input` is the index Declare gave; the report lives for the duration of the call only.
  using SampleCallback = void (*)(void* context, int input, OrvSensorSampleReport* report);
  using StartedCallback = void (*)(void* context, int input);

  OrvVsInputs() = default;
  ~OrvVsInputs() override = default;

  // The client (`client_id`, on the low-power heap when `low_power_memory`) whose start answers
  // reach `started` on `worker` and whose batches reach `sample` on `sample_worker` (a worker
  // that never runs at the same time as `worker`, or `worker` itself); kOrvErrNoMem when it
  // cannot be made (logged by it). `started` may be null.
  OrvErr Init(uint32_t client_id, bool low_power_memory, const refcount::reffed_ptr<OrvWorker>& worker,
              const refcount::reffed_ptr<OrvWorker>& sample_worker, void* context, SampleCallback sample,
              StartedCallback started);
  // Stops every input and drops the client; waits for a sample callback still running. Also the
  // release hook.
  void Deinit() override ORV_EXCLUDES(mutex_);

  // A new input on the sensor with that server handle; its index, or -1 when kMaxInputs are
  // declared or the handle is 0.
  int Declare(uint32_t server_handle, OrvSensorReportingMode mode);
  // The same on the newest listed sensor of that type and priority; -1 (logged) without one.
  int DeclareByType(OrvSensorType type, uint8_t priority, OrvSensorReportingMode mode);
  // The reporting mode the input's next start asks for.
  void set_mode(int input, OrvSensorReportingMode mode) { inputs_[input].mode = mode; }
  // User `user` needs `input` at that period and latency (0: the input's own, as an on-change
  // input has). The input starts, or changes when the users' shortest period or latency changed. The send's
  // error, kOrvErrNoMem when no subscription can be added (the input stays stopped), or
  // kOrvErrInvalidArg for an unknown input or user.
  OrvErr Want(int input, int user, int64_t period_ns, int64_t latency_ns) ORV_EXCLUDES(mutex_);
  // The user no longer needs the input; its last user gone, it stops.
  void Leave(int input, int user) ORV_EXCLUDES(mutex_);
  // Leave for every input.
  void LeaveAll(int user) ORV_EXCLUDES(mutex_);

  int input_count() const { return count_; }
  uint32_t server_handle(int input) const { return inputs_[input].server_handle; }
  // The input has a user, and so a subscription (started, or its start on its way).
  bool running(int input) const { return inputs_[input].subscription != nullptr; }
  // Whether `user` needs `input`.
  bool wanted_by(int input, int user) const { return inputs_[input].wish[user].wanted; }
  // How many users need the input.
  int user_count(int input) const;
  // The running stream's id; 0 while stopped or before the start's answer.
  uint32_t sampling_id(int input) const;
  const LocalSensorClient::Subscription* subscription(int input) const { return inputs_[input].subscription; }
  bool initialized() const { return client_ != nullptr; }

 private:
  struct Wish {
    bool wanted = false;
    int64_t period_ns = 0;
    int64_t latency_ns = 0;
  };
  struct Input {
    uint32_t server_handle = 0;
    OrvSensorReportingMode mode = kOrvSensorReportingModeContinuous;
    Wish wish[kMaxUsers];
    // What the stream was last asked for: a start or change sent, or the first start's values.
    Wish sent;
    // Null while stopped; the client's list holds it.
    LocalSensorClient::Subscription* subscription = nullptr;
  };

  static void OnBatch(void* inputs, uint32_t server_handle, OrvSensorSampleReport* report);
  static void OnStarted(void* inputs, LocalSensorClient::Subscription* subscription);
  // The users' shortest period and latency; not wanted without a user.
  Wish Combined(int input) const;
  // Starts, changes or stops the input after its wishes changed.
  OrvErr Apply(int input) ORV_EXCLUDES(mutex_);
  void Stop(int input) ORV_EXCLUDES(mutex_);
  // Sends the combined wish on the running stream when it differs from what was sent.
  OrvErr SendChange(int input);

  LocalSensorClient* client_ = nullptr;
  refcount::reffed_ptr<OrvWorker> worker_;
  void* context_ = nullptr;
  SampleCallback sample_ = nullptr;
  StartedCallback started_ = nullptr;
  int count_ = 0;
  Input inputs_[kMaxInputs];
  // Guards which subscription each input has, as the batch routing reads it: the subscription
  // pointers change only on the service's worker, under it.
  mutable OrvMutex mutex_;
  const LocalSensorClient::Subscription* routed_[kMaxInputs] ORV_GUARDED_BY(mutex_) = {};
};

}  // namespace orv
