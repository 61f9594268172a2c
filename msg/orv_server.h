// A service that answers requests. The server manager gives it a handle and a "server_stat" row
// when it is registered and runs its handler for every request addressed to that handle, on the
// server's worker or, for a server without worker, inline on the receiving thread.
#pragma once

#include <cstdint>
#include <utility>

#include "core/orv_err.h"
#include "core/orv_list_links.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_server_req.h"
#include "msg/orv_tx_msg.h"

namespace orv {

class OrvTransportServer;

struct OrvServerStat {
  char name[32];
  uint64_t req_count;
  uint64_t tx_msg_count;
  uint64_t tx_err_count;
  uint64_t ap_msg_count;
  uint64_t ap_wu_msg_count;
  uint64_t ap_wu_count;
  uint32_t handle;
  char uuid[kOrvUuidTextSize];
};

// SetName and SetWorker by its creator before it is registered; the handlers run on its
// worker, or on the receiving thread without one; the sends from any thread.
class OrvServer : public OrvRefCounted, private OrvListLinks<OrvServer> {
 public:
  // Named "" and served by the server manager's worker; `id` (may be null) is copied.
  explicit OrvServer(const OrvUuid* id = nullptr);
  ~OrvServer() override;

  // The base version answers echo (type 1) and refuses every other type with kOrvErrUnsupported.
  // Overrides dispatch their own types and hand the rest to it. A handler that answers returns
  // kOrvErrNone; any other result is answered by the server manager with one error response
  // carrying it.
  virtual OrvErr ProcessReq(OrvServerReq* req);
  OrvErr ProcessEchoReq(OrvServerReq* req);

  // Answers `req` on the transport it came on: sets the request id, finishes the response, counts
  // and sends. kOrvErrNotAvailable for a request that came on no transport.
  OrvErr SendResp(OrvServerReq* req, OrvServerResp* resp);
  // Answers `req` with message type `type` and the finished `payload`.
  template <class Builder>
  OrvErr SendResp(OrvServerReq* req, OrvReqType type, OrvFbb<Builder>* payload) {
    OrvServerResp resp;
    resp.SetRespType(type);
    OrvErr err = resp.SetPayload(payload);
    if (err != kOrvErrNone) {
      return err;
    }
    return SendResp(req, &resp);
  }
  // Sends an unsolicited message on `transport`, counted like a response.
  OrvErr SendMsg(OrvTransportServer* transport, OrvTxMsg* msg);

  // Both before the server is registered. The name is not copied; null lists the server as
  // "server <handle>". A null worker runs the handlers inline.
  void SetName(const char* name) { name_ = name; }
  void SetWorker(OrvWorker* worker) ORV_EXCLUDES(OrvServerMgr::server_mutex_);
  refcount::reffed_ptr<OrvWorker> worker() ORV_EXCLUDES(OrvServerMgr::server_mutex_);

  const char* name() const { return name_; }
  // 0 until registered.
  uint32_t handle() const { return handle_.load(std::memory_order_acquire); }
  bool has_uuid() const { return has_uuid_; }
  const OrvUuid& uuid() const { return uuid_; }
  const OrvServerStat& stat() const { return stat_; }

 protected:
  // For a server with a preset handle (the server manager's own).
  void set_handle(uint32_t handle) { handle_.store(handle, std::memory_order_release); }

 private:
  friend class OrvServerMgr;
  friend class OrvListLinks<OrvServer>;

  OrvErr CountedSend(OrvTransportServer* transport, OrvTxMsg* msg);

  const char* name_ = "";
  refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(OrvServerMgr::server_mutex_);
  OrvUuid uuid_{};
  bool has_uuid_ = false;
  std::atomic<uint32_t> handle_{0};
  OrvServerStat stat_{};
  refcount::reffed_ptr<OrvStatRow> row_;
  // Kept so the row can be removed after the manager has dropped the table.
  refcount::reffed_ptr<OrvStatTable> table_;
};

// The work item of a request routed to a server's worker.
// Made on the receiving thread; runs on the server's worker.
class OrvServerReqWorkData : public OrvWorkData {
 public:
  // Takes over the caller's references; the clone in the work item takes its own.
  OrvServerReqWorkData(refcount::reffed_ptr<OrvServer> server, refcount::reffed_ptr<OrvServerReq> req)
      : server_(std::move(server)), req_(std::move(req)) {}
  void Clone(OrvWorkData* dst) const override { new (dst) OrvServerReqWorkData(*this); }

  refcount::reffed_ptr<OrvServer> server_;
  refcount::reffed_ptr<OrvServerReq> req_;

 private:
  OrvServerReqWorkData(const OrvServerReqWorkData&) = default;
};

}  // namespace orv
