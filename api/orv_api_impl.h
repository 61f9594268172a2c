// The implementation of the client API (api/orv_api.h). Connecting: a co-processor transport
// client over the process's channel names (msg/orv_channel_names.h), up to 11 attempts 1 s
// apart; when none succeeds, a second client that only waits for the channels to appear starts a
// reconnection once they do. Discovery: until the remote registry's root reads "loaded" = "1"
// (up to 21 looks 200 ms apart), then the sensor manager's list and each sensor's description.
// Reconnection: the transport's disconnection event runs it on the object's worker.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/orv_api.h"
#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "core/orv_worker.h"
#include "msg/orv_transport_client.h"

namespace orv {

class OrvSensorSampleReport;

using OrvApiSensorList = OrvVector<OrvApiSensorInfo, kOrvHeapMain>;

// As OrvApi. Init and Deinit run from Create and Destroy; the event handlers on the worker.
class OrvApiImpl : public OrvApi, public OrvRefCounted {
 public:
  static constexpr char kWorkerName[] = "OrvApiWorker";
  static constexpr char kRegistryRootNode[] = "/";
  static constexpr char kRegistryPropLoadedName[] = "loaded";
  static constexpr char kRegistryPropLoadedValue[] = "1";
  // The flag the client fills into its transport parameters.
  static constexpr uint32_t kTransportFlag = 1;

  static constexpr int kMaxConnectRetries = 10;
  static constexpr uint64_t kTransportReadyWaitNs = 10'000'000'000;
  static constexpr uint64_t kConnectRetryDelayNs = 1'000'000'000;
  static constexpr int kMaxLookUpCalls = 21;
  static constexpr uint64_t kLookUpRetryDelayNs = 200'000'000;
  static constexpr uint64_t kRegistryLoadedPauseNs = 100'000'000;
  static constexpr uint64_t kRequestTimeoutNs = 5'000'000'000;

  // A new object on the main heap, initialised: `*out` takes it. On failure the object is taken
  // down again and Init's error returned, `*out` unchanged.
  static OrvErr Create(OrvApiImpl** out, OrvApiCallbackInterface* cb);
  // Deinit, then the object goes; `*api` is cleared. Nothing when it is null.
  static void Destroy(OrvApiImpl** api);

  OrvErr StartSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                       OrvSensorReportingMode mode, unsigned int priority, unsigned int client_id,
                       bool non_wake_up) override ORV_EXCLUDES(sampling_mutex_, list_mutex_, client_mutex_);
  OrvErr ReconfigSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                          unsigned int priority) override ORV_EXCLUDES(sampling_mutex_, list_mutex_, client_mutex_);
  OrvErr StopSampling(OrvSensorType type, unsigned int priority) override
      ORV_EXCLUDES(sampling_mutex_, list_mutex_, client_mutex_);
  OrvErr GetSensorInfo(OrvSensorType type, unsigned int priority, OrvApiSensorInfo* out) override
      ORV_EXCLUDES(list_mutex_);
  refcount::reffed_ptr<OrvTransportClient> GetTransportClient() override ORV_EXCLUDES(client_mutex_);
  OrvErr SendSyncRequest(OrvReq* req, OrvResp* resp) override ORV_EXCLUDES(client_mutex_);

  // The received-message handler; `ctx` is the callback interface.
  static void HandleOrvEvent(void* ctx, OrvEvent* event);
  // Hands the newest sample of `report` to the callback.
  static void DispatchSensorSampleReport(OrvApiCallbackInterface& cb, const OrvSensorSampleReport& report);

  // Sends on the current transport client and waits: the send's error (kOrvErrNotAvailable,
  // logged, without a client), with the response's in `*resp_err`.
  OrvErr Exchange(OrvReq* req, OrvResp* resp, OrvErr* resp_err) ORV_EXCLUDES(client_mutex_);
  // Runs fn(ctx) on the object's worker, after the handlers already queued, and returns once it
  // has run (at once on the worker itself): OrvThreadWorker::RunAndWait.
  OrvErr RunOnWorker(OrvWorker::Fn fn, void* ctx);

  // The release hook runs Deinit; a hook has no result to pass on.
  void Deinit() override { (void)DeinitApi(); }

 protected:
  OrvApiImpl() = default;
  ~OrvApiImpl() override = default;

  virtual OrvErr Init(OrvApiCallbackInterface* cb);
  // Clears the initialised flag, waits for the worker to go idle, disconnects, stops the worker
  // and drops this object's hold on the client managers: their result.
  virtual OrvErr DeinitApi();

 private:
  OrvErr Connect() ORV_EXCLUDES(client_mutex_);
  OrvErr ConnectWhenReady();
  OrvErr LookUpServers() ORV_EXCLUDES(client_mutex_, list_mutex_);
  OrvErr LookUpServersWithRetry() ORV_EXCLUDES(client_mutex_, list_mutex_);
  bool IsRegistryLoaded() ORV_EXCLUDES(client_mutex_);
  // The current transport client and the handle of the remote server `id`. Without a client
  // "No transport_client set!" and kOrvErrNotAvailable; a failed look-up is logged with
  // `failed_log` (which takes the error).
  OrvErr FindServer(const OrvUuid* id, const char* failed_log, refcount::reffed_ptr<OrvTransportClient>* client,
                    uint32_t* handle) ORV_EXCLUDES(client_mutex_);
  // The description of the sensor with server handle `handle`, or all zero.
  OrvApiSensorInfo FetchSensorInfo(OrvTransportClient* client, uint32_t handle);
  void SetSensorInfo(OrvApiSensorList* list) ORV_EXCLUDES(list_mutex_);
  OrvErr Reconnect() ORV_EXCLUDES(client_mutex_, list_mutex_);
  void Disconnect() ORV_EXCLUDES(client_mutex_);

  // One client's connection listener context: each queued event holds it, so an event that a
  // replaced client sent before Reconnect removed its listener is told from the current client's.
  struct ConnectionWatch : public OrvRefCounted {
    explicit ConnectionWatch(OrvApiImpl* owner) : api(owner) {}
    OrvApiImpl* const api;
  };
  // Adds the connection listener of `client` with a new watch.
  OrvErr WatchConnection(OrvTransportClient* client, OrvEventListener** listener);

  void OrvConnectionEventHandler(OrvEvent* event) ORV_EXCLUDES(client_mutex_, list_mutex_);
  void OrvTransportClientReadyHandler(OrvEvent* event) ORV_EXCLUDES(client_mutex_, list_mutex_);
  static void OrvConnectionEventHandler(void* ctx, OrvEvent* event);
  static void OrvTransportClientReadyHandler(void* ctx, OrvEvent* event);

  // The index of the entry of `type` and `priority`, or -1.
  long FindEntryLocked(OrvSensorType type, unsigned int priority) const ORV_REQUIRES(list_mutex_);
  // A copy of a list entry, with where it stood and in which list.
  struct Entry {
    OrvApiSensorInfo info{};
    long index = -1;
    uint64_t generation = 0;
  };
  // The entry of `type` and `priority`; false when there is none.
  bool TakeEntry(OrvSensorType type, unsigned int priority, Entry* out) ORV_EXCLUDES(list_mutex_);
  // As TakeEntry, logging "%d:%d sensor not found" when there is none.
  bool TakeEntryOrLog(OrvSensorType type, unsigned int priority, Entry* out) ORV_EXCLUDES(list_mutex_);
  // Sets the sampling id of the entry when the list is still the one it was taken from.
  void SetSamplingId(const Entry& entry, uint32_t sampling_id) ORV_EXCLUDES(list_mutex_);
  // Empties the list; every sampling id is forgotten.
  void ClearSensorList() ORV_EXCLUDES(list_mutex_);
  // Deinit has begun: the retry loops give up.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  const char* worker_name_ = nullptr;
  OrvApiCallbackInterface* callback_ = nullptr;
  // Runs every handler of this object. Set by Init, dropped by Deinit after it stopped.
  refcount::reffed_ptr<OrvThreadWorker> worker_;
  // The client that only waits for the co-processor's channels (ConnectWhenReady); used on the
  // worker, and by Deinit once the worker is idle.
  refcount::reffed_ptr<OrvTransportClient> pending_transport_client_;
  // Guards the connected transport client.
  OrvMutex client_mutex_;
  refcount::reffed_ptr<OrvTransportClient> transport_client_ ORV_GUARDED_BY(client_mutex_);
  // Guards the sensor list and its generation.
  OrvMutex list_mutex_;
  // Serialises the sampling operations, so that a sensor's check and change of its sampling id
  // are one step; taken before the other two and held while their requests travel.
  OrvMutex sampling_mutex_;
  // The listeners: added by Connect and ConnectWhenReady, removed by Disconnect, each on the
  // worker or while it is idle.
  OrvEventListener* connection_listener_ = nullptr;
  // The watch of `connection_listener_`; set before the listener is added, cleared with it.
  refcount::reffed_ptr<ConnectionWatch> connection_watch_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> stopping_{false};
  OrvEventListener* ready_listener_ = nullptr;
  OrvEventListener* message_listener_ = nullptr;
  OrvApiSensorList sensor_list_ ORV_GUARDED_BY(list_mutex_);
  // Counts the replacements of the list, so that an answer to a request made on an older list
  // changes nothing.
  uint64_t list_generation_ ORV_GUARDED_BY(list_mutex_) = 0;
  // Whether this object holds the client managers.
  bool holds_client_mgr_ = false;
};

}  // namespace orv
