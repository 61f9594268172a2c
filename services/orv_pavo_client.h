// The client of the pavo service for a process that talks to the framework over a transport: it
// finds the "Pavo" server, makes its transport the receiver of pavo events, offers one blocking
// call per query and turns received pavo events into calls of its callbacks. An owner derives from
// it, implements the callbacks, connects it and hands it every event message it receives.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_vector.h"
#include "msg/orv_msg.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "services/orv_pavo_server_mgr.h"

namespace orv {

// No lock: the owner serialises its calls; the callbacks run on the thread that calls
// OrvEventMsgHandler. Each query blocks the calling thread for up to 5 s.
class OrvPavoClient {
 public:
  static constexpr uint64_t kPavoRequestTimeoutNs = 5'000'000'000;

  OrvPavoClient() = default;
  OrvPavoClient(const OrvPavoClient&) = delete;
  OrvPavoClient& operator=(const OrvPavoClient&) = delete;
  virtual ~OrvPavoClient() = default;

  virtual void OnPavoRuntimeError(OrvMsgPavoRuntimeErrorType kind, uint32_t first, uint32_t second,
                                  uint32_t third) = 0;
  virtual void OnPavoProxEvent(const OrvPavoServer::OrvPavoProxEvent& event) = 0;
  virtual void OnPavoServerShutdown() = 0;

  // Connect; on error the transport is dropped again.
  OrvErr Init(OrvTransportClient* client);
  // Holds the transport, finds the server and sends the init request. A failure keeps the
  // transport.
  OrvErr Connect(OrvTransportClient* client);
  OrvErr InitializePavoServer();
  // Drops the current transport and connects through `client`.
  OrvErr Reconnect(OrvTransportClient* client);
  void Deinit() { client_ = nullptr; }
  void Disconnect() { client_ = nullptr; }

  // For every event message the owner receives; messages of other event types are ignored.
  void OrvEventMsgHandler(const OrvMsgEvent* msg);
  OrvErr ProcessPavoEvent(const OrvMsgPavoEvent* event);
  OrvErr ProcessPavoRuntimeError(const OrvMsgPavoEvent* event);
  OrvErr ProcessPavoProxEvent(const OrvMsgPavoEvent* event);

  // The queries; out-values are written only on success. Without a transport each gives
  // kOrvErrNotAvailable and sends nothing.
  OrvErr RequestPeakMipsState(int64_t* peak_ms);
  OrvErr RequestQueueState(OrvMsgPavoReqType type, int64_t* busy_ms, int64_t* backlog_ms, int64_t* excess_ms,
                           int32_t* max_depth, int32_t* field3, int32_t* max_latency_ns);
  OrvErr RequestIpcError(int32_t* transmissions, int32_t* failed);
  // The polls fill `out`, which is left empty on any failure (a vector does not move, so it is
  // the caller's); a record `out` has no room for is skipped.
  OrvErr PollMemPressure(OrvVector<OrvPavoMemPressureData, kOrvHeapMain>* out);
  OrvErr PollSensorUsage(OrvVector<OrvPavoSensorUsageData, kOrvHeapMain>* out);
  OrvErr PollGatingContext(OrvVector<OrvPavoGatingContextData, kOrvHeapMain>* out);

  // Sends a pavo request of `type` and waits up to 5 s; with `resp`, points it at the verified
  // response table, which lives as long as `waiter`.
  OrvErr SendPavoRequest(OrvMsgPavoReqType type, OrvReqSyncCallback* waiter, const OrvMsgPavoResp** resp);

  uint32_t server_handle() const { return server_handle_; }
  bool connected() const { return static_cast<bool>(client_); }

 private:
  // Sends `type` and verifies the result table T of the response, which lives as long as
  // `waiter`. `send_log` and `decode_log` are the failure lines; a "%d" in them takes the error.
  template <class T>
  OrvErr Query(OrvMsgPavoReqType type, OrvReqSyncCallback* waiter, const T** out, const char* send_log,
               const char* decode_log);
  // A poll of `type` whose result Table holds a vector of T; `send_log` and `decode_log` take
  // the error.
  template <class T, class Table>
  OrvErr Poll(OrvMsgPavoReqType type, const char* send_log, const char* decode_log, OrvVector<T, kOrvHeapMain>* out);

  refcount::reffed_ptr<OrvTransportClient> client_;
  uint32_t server_handle_ = 0;
};

}  // namespace orv
