// The client end of a transport: it sends requests and matches the responses it receives to them
// by request id. A request is on the pending list from just before its envelope is sent until its
// response arrives, its send fails or it is cancelled.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_precondition.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport.h"

namespace orv {

// Any thread, but Init by its creator and SendSyncRequest never on the thread that
// processes its responses.
class OrvTransportClient : public OrvTransport {
 public:
  // What every creator of the platform's client passes: the wake-up channel's name, the
  // non-wake-up channel's name (the first followed by ".non_wake_up") and a value nothing reads.
  struct TransportClientParams {
    const char* wake_up_channel_name;
    const char* non_wake_up_channel_name;
    uint32_t unused;
  };

  // What every caller of SendSyncRequest passes.
  static constexpr uint64_t kSyncRequestTimeoutNs = 5000000000;
  static constexpr char kTransportReadyName[] = "Transport ready";

  // The platform's client (the co-processor channel client), initialised; the caller then
  // connects it. On success `out` takes it, releasing what it held.
  static OrvErr Create(refcount::reffed_ptr<OrvTransportClient>* out, const TransportClientParams& params);

  // The base Init, then the "Transport ready" precondition (needs the precondition manager). The
  // client starts disconnected; each concrete client decides when it connects.
  OrvErr Init() override;
  // Release hook: drops the precondition, then the base Deinit.
  void Deinit() override;
  // Connecting meets "Transport ready" first; it stays met, so later waiters learn the current
  // state from the connection event.
  void SetIsConnected(bool connected) override;
  OrvErr ProcessRespMsg(const OrvMsg* msg) override ORV_EXCLUDES(client_mutex_);
  // Sets up a shared-memory receive ring where the client has one; here nothing, 0.
  virtual OrvErr InitShMemTransport() { return kOrvErrNone; }
  virtual void DeinitShMemTransport() {}
  virtual OrvErr Connect() = 0;
  virtual void Disconnect() = 0;

  // Any thread. Finishes the request (so it has its id), lists it and sends it. Unless it
  // returns an error, `callback(req, resp, cookie)` runs exactly once: with the matching
  // response, or with an error response when the request is cancelled or times out. After an
  // error no callback runs. The request must outlive its completion. A request that its Finish
  // leaves unfinished (a payload list not complete) is not sent: kOrvErrNotReady.
  OrvErr SendRequest(OrvReq* req, OrvReqCallback callback, void* cookie) ORV_EXCLUDES(client_mutex_);
  // Records `req` in the waiter, which cancels it when its wait expires, and sends it with the
  // waiter as cookie.
  OrvErr SendRequest(OrvReq* req, OrvReqCallback callback, OrvReqSyncCallback* waiter);
  // Sends and blocks until the response arrives or `timeout_ns` passes (0: no limit). The send's
  // error, else the response's (kOrvErrTimeout after a timeout). Only on kOrvErrNone is the
  // response copied into `resp` (when given); an error leaves it untouched. Never on the thread
  // that processes this client's responses.
  OrvErr SendSyncRequest(OrvReq* req, OrvResp* resp, uint64_t timeout_ns);
  // As SendSyncRequest, but the send's error apart from the response's: the send's error is
  // returned, and `*resp_err` takes the response's (kOrvErrTimeout after a timeout; kOrvErrNone
  // when nothing was sent).
  OrvErr SendSyncRequest(OrvReq* req, OrvResp* resp, uint64_t timeout_ns, OrvErr* resp_err);
  // Takes `req` off the pending list if it is there.
  void CancelRequest(OrvReq* req) ORV_EXCLUDES(client_mutex_);
  // Any thread. Completes every pending request with a response that carries only `err`: for a
  // client that knows that no response can arrive any more.
  void FailPendingRequests(OrvErr err) ORV_EXCLUDES(client_mutex_);

  // Null before Init and after Deinit.
  OrvPrecondition* transport_ready() const { return transport_ready_.get(); }

 protected:
  OrvTransportClient() = default;

 private:
  bool UnlinkLocked(OrvReq* req) ORV_REQUIRES(client_mutex_);

  OrvMutex client_mutex_;
  refcount::reffed_ptr<OrvPrecondition> transport_ready_;
  // Newest first, linked through the requests.
  OrvReq* pending_head_ ORV_GUARDED_BY(client_mutex_) = nullptr;
};

// The handle of the server whose identifier is `id`, through the server manager (handle 1) with one
// request of at most 5 s. The server manager's kOrvErrNotFound for an unknown identifier,
// kOrvErrTimeout after a timeout and send errors are returned; `handle` is then unchanged.
OrvErr OrvClientGetServer(OrvTransportClient* client, const OrvUuid* id, uint32_t* handle);

}  // namespace orv
