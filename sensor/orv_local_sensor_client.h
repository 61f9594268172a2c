// The in-process sensor client: code inside the hosted framework (virtual sensors, fusion
// services, the resource-gating monitor) uses sensors the way a remote client does. It sends the
// ordinary sensor requests over the process-wide loopback transport and receives the samples
// through a local sample-event channel, as callbacks on a worker of its choosing. Each
// subscription is one stream on one sensor, started, stopped and flushed synchronously (waiting up
// to 5 s) or asynchronously with completion callbacks.
#pragma once

#include <atomic>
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
#include "sensor/orv_sample_event_channel.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"

namespace orv {

// Created and destroyed by its owner, which also runs Connect and Disconnect (AddSubscription may
// connect too; these four are serialised). AddSubscription, RemoveSubscription and
// FindActiveSubscription from any thread; the sample callback runs on the handler's worker.
// Destroy it with delete: it lives on the heap Create chose.
class LocalSensorClient : public OrvBase {
 public:
  // What receives the delivered batches.
  struct EventHandler {
    // Where the callback runs; without one, on the sampling thread that sends the batch.
    refcount::reffed_ptr<OrvWorker> worker;
    void* context = nullptr;
    // The report lives for the duration of the call only.
    void (*callback)(void* context, OrvSensorSampleReport* report) = nullptr;
    // In place of `callback` when set: also the server handle of the sensor the batch comes
    // from, which tells apart two inputs of one type whose start answers have not arrived.
    void (*stream_callback)(void* context, uint32_t server_handle, OrvSensorSampleReport* report) = nullptr;
  };

  class Subscription;

  // A connected client on heap 2 when `use_low_power_memory`, else heap 1; null when it cannot be
  // allocated or does not connect (both logged).
  static LocalSensorClient* Create(bool use_low_power_memory, uint32_t client_id, const EventHandler& handler);
  // Empties the subscription list (each subscription that goes stops its stream), then
  // unregisters the channel. Subscriptions still held elsewhere (by the caller, a request in
  // flight or a posted callback) stay usable and stop their streams when they go.
  virtual ~LocalSensorClient();

  // Takes the shared loopback transport client and registers the local channel. kOrvErrExists when
  // connected, kOrvErrNotAvailable without a shared loopback client, or the channel's error.
  OrvErr Connect() ORV_EXCLUDES(connect_mutex_);
  // Unregisters the channel and drops the transport; the subscriptions stay listed.
  void Disconnect() ORV_EXCLUDES(connect_mutex_);
  bool IsConnected() const ORV_EXCLUDES(connect_mutex_);

  // A new idle subscription on the sensor with that server handle, listed last (the list holds
  // its reference; the caller may take its own); connects first when disconnected. Null when it
  // does not connect or cannot be created or listed.
  Subscription* AddSubscription(uint32_t server_handle, OrvSensorReportingMode mode)
      ORV_EXCLUDES(connect_mutex_, subscriptions_mutex_);
  // The same on the newest listed sensor of that type and priority.
  Subscription* AddSubscription(OrvSensorType type, uint8_t priority, OrvSensorReportingMode mode)
      ORV_EXCLUDES(connect_mutex_, subscriptions_mutex_);
  // Unlists the subscription and drops the list's reference; nothing for one not listed.
  void RemoveSubscription(const Subscription* subscription) ORV_EXCLUDES(subscriptions_mutex_);
  // The first listed subscription with both values, or null.
  Subscription* FindActiveSubscription(uint32_t server_handle, uint32_t sampling_id) const
      ORV_EXCLUDES(subscriptions_mutex_);

  // The local channel's callback; `client` is the client.
  static void HandleSampleEvent(void* client, const OrvLocalSampleEventChannel::CallbackData& data);

  uint32_t client_id() const { return client_id_; }
  bool use_low_power_memory() const { return low_power_memory_; }
  // The largest sampling id any start response gave this client's subscriptions.
  uint32_t highest_sampling_id() const;

 private:
  class Connection;

  LocalSensorClient(bool use_low_power_memory, uint32_t client_id, const EventHandler& handler,
                    refcount::reffed_ptr<Connection> connection);
  void HandleSampleEvent(const OrvLocalSampleEventChannel::CallbackData& data) ORV_EXCLUDES(subscriptions_mutex_);
  // Connect with connect_mutex_ held.
  OrvErr ConnectLocked() ORV_REQUIRES(connect_mutex_);
  void UnregisterChannelLocked() ORV_REQUIRES(connect_mutex_);

  const bool low_power_memory_;
  const uint32_t client_id_;
  const EventHandler handler_;
  // What the subscriptions share with the client: the transport and the highest sampling id.
  const refcount::reffed_ptr<Connection> connection_;
  // Serialises Connect and Disconnect; never taken by a callback.
  mutable OrvMutex connect_mutex_;
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel_ ORV_GUARDED_BY(connect_mutex_);
  // Guards the subscription list only: no request is sent and no callback runs under it.
  mutable OrvMutex subscriptions_mutex_;
  OrvVector<refcount::reffed_ptr<Subscription>, kOrvHeapLowPower> subscriptions_ ORV_GUARDED_BY(subscriptions_mutex_);
};

// What a client's subscriptions and their requests in flight share with it. It outlives the
// client for as long as any of them needs it, so a subscription that goes after its client (its
// last reference held by a completion or a posted callback) still stops its stream.
// Any thread.
class LocalSensorClient::Connection : public OrvRefCounted {
 public:
  // How many stopped streams are remembered.
  static constexpr uint32_t kStoppedStreams = 16;

  // Empty while the client is disconnected.
  refcount::reffed_ptr<OrvTransportClient> transport() const ORV_EXCLUDES(mutex_);
  void SetTransport(refcount::reffed_ptr<OrvTransportClient> transport) ORV_EXCLUDES(mutex_);
  uint32_t highest_sampling_id() const { return highest_sampling_id_.load(std::memory_order_acquire); }
  // Raises the highest sampling id to `id` when that is larger.
  void RaiseHighestSamplingId(uint32_t id);
  // After a start whose answer could not be read, which may have started a stream all the same:
  // the highest sampling id is raised to the newest one handed out, so that such a stream, which
  // only this client's channel receives, counts as stale and is stopped at its first batch.
  void MakeUnknownStreamsStale();
  // Notes that the stream is being stopped; false when it was noted already. Batches of a
  // stream noted here that are still on their way are dropped without another stop. The last
  // kStoppedStreams are remembered.
  bool MarkStopped(uint32_t server_handle, uint32_t sampling_id) ORV_EXCLUDES(mutex_);
  bool WasStopped(uint32_t server_handle, uint32_t sampling_id) const ORV_EXCLUDES(mutex_);

 private:
  struct Stream {
    uint32_t server_handle;
    uint32_t sampling_id;
  };

  bool WasStoppedLocked(uint32_t server_handle, uint32_t sampling_id) const ORV_REQUIRES(mutex_);

  // Guards the transport and the stopped streams.
  mutable OrvMutex mutex_;
  refcount::reffed_ptr<OrvTransportClient> transport_ ORV_GUARDED_BY(mutex_);
  // A ring; sampling id 0 marks an unused entry.
  Stream stopped_[kStoppedStreams] ORV_GUARDED_BY(mutex_) = {};
  uint32_t next_stopped_ ORV_GUARDED_BY(mutex_) = 0;
  std::atomic<uint32_t> highest_sampling_id_{0};
};

// One stream on one sensor. The caller sets the public fields between AddSubscription and the
// start, and starts, stops and flushes it from one thread at a time; completions and posted
// callbacks run on other threads.
class LocalSensorClient::Subscription : public OrvRefCounted {
 public:
  using Callback = void (*)(void* context, Subscription* subscription);
  // Where and what the asynchronous operations report.
  struct AsyncCallbackHandler {
    // Where the callbacks run; without one, on the thread that completes the request.
    refcount::reffed_ptr<OrvWorker> worker;
    void* context = nullptr;
    Callback on_subscription_started = nullptr;
    Callback on_subscription_stopped = nullptr;
    Callback on_subscription_flushed = nullptr;
  };

  // Stops a running stream (see StopSensorSamplingAsyncIgnoreResponse), then releases the kept
  // reference and the handler's worker.
  ~Subscription() override;

  // Start request (8), waiting up to 5 s: the new sampling id, or the changed stream when
  // running. The send's error, or kOrvErrMsg when the answer has no readable payload (an error
  // response or a timeout). A stream whose start is answered after the wait gave up is stopped
  // as soon as the answer comes.
  OrvErr Start();
  // The same, waiting up to `timeout_ns`.
  OrvErr Start(uint64_t timeout_ns);
  // Stop request (9) for the current stream, waiting up to 5 s; the stream counts as stopped
  // whatever the outcome.
  void Stop();
  // Flush request (14), waiting up to 5 s; its outcome.
  OrvErr Flush();
  // The asynchronous forms: OrvStartSamplingReq starts (on_subscription_started), OrvStopSamplingReq
  // stops (on_subscription_stopped), a plain OrvReq flushes (on_subscription_flushed). The request
  // holds a reference on the subscription until its completion has run. kOrvErrNoMem,
  // kOrvErrNotAvailable while the client is disconnected, or the send's error.
  template <class Req>
  OrvErr SendAsyncRequest();

  // What the asynchronous completions do with the answer.
  void OnStartSamplingResp(const OrvResp& resp);
  void OnStopSamplingResp(const OrvResp& resp);
  void OnFlushResp(const OrvResp& resp);

  void CompileStartSamplingReq(OrvStartSamplingReq& req) const;
  void CompileStopSamplingReq(OrvStopSamplingReq& req) const;
  void CompileFlushReq(OrvReq& req) const;

  // Sets the low-power-memory flag sent with the start; returns the subscription.
  Subscription* OverwriteUseLowPowerMemory(bool use_low_power_memory);

  // Sends a stop for that stream whose answer nobody reads. kOrvErrNotAvailable without a
  // transport, kOrvErrNoMem, or the send's error.
  static OrvErr StopSensorSamplingAsyncIgnoreResponse(const refcount::reffed_ptr<OrvTransportClient>& transport,
                                                      uint32_t server_handle, uint32_t sampling_id);

  uint32_t server_handle() const { return server_handle_; }
  uint32_t reporting_mode() const { return reporting_mode_; }
  uint32_t client_id() const { return client_id_; }
  // 0 while not running.
  uint32_t sampling_id() const { return sampling_id_.load(std::memory_order_acquire); }
  bool use_low_power_memory() const { return low_power_memory_; }

  int64_t period_ns = 0;
  int64_t max_latency_ns = 0;
  bool passive = false;
  bool enable_src = false;
  bool include_runtime_bias = false;
  uint32_t transform_level = kOrvSampleTransformLevelAll;
  // The client's local channel when the subscription was added.
  uint32_t channel_handle = 0;
  AsyncCallbackHandler async_callback_handler;
  // Any object the caller wants kept alive with the subscription.
  refcount::reffed_ptr<OrvRefCounted> kept_reference;

 private:
  friend class LocalSensorClient;
  class CallbackWorkData;
  class PendingStart;

  Subscription(refcount::reffed_ptr<Connection> connection, uint32_t server_handle, uint32_t reporting_mode,
               uint32_t client_id, bool low_power_memory, uint32_t channel_handle);

  OrvHeapEnum heap() const { return GetOrvHeap(this); }
  static void OnAsyncResp(OrvReq* req, const OrvResp* resp, void* subscription);
  static void RunPostedCallback(CallbackWorkData* data);
  // Runs `callback` on the handler's worker (or here without one); nothing when it is not set.
  void InvokeCallbackIfRegistered(Callback callback);
  // The stream's new id, and the client's highest id raised to it.
  void SetSamplingId(uint32_t id);
  // Not running any more: the stream is noted as stopped first.
  void ClearSamplingId();

  const refcount::reffed_ptr<Connection> connection_;
  const uint32_t server_handle_;
  const uint32_t reporting_mode_;
  const uint32_t client_id_;
  std::atomic<uint32_t> sampling_id_{0};
  bool low_power_memory_;
};

}  // namespace orv
