// The server registry and request router. It gives every registered server a handle (1 is its
// own "Server Manager" server, the others from 2 in order of registration), routes each received
// request by the handle in its header, runs the handler on the server's worker or inline, and
// turns a handler's failure into one error response. "server_stat" has one row per server.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_msg.h"
#include "msg/orv_server_req.h"

namespace orv {

class OrvServer;
class OrvServerReqWorkData;
class OrvTransportServer;

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvServerMgr {
 public:
  static constexpr char kServerStatName[] = "server_stat";
  static const OrvStatColDesc kServerStatColList[];
  static const OrvStatRecDesc kServerStatRecDesc;
  static constexpr char kServerMgrServerName[] = "Server Manager";

  // After the work and statistics managers. Any failure undoes what was done.
  static OrvErr Init() ORV_EXCLUDES(server_mutex_);
  // Safe after a partial Init.
  static void Deinit() ORV_EXCLUDES(server_mutex_);

  // Takes a reference, gives the server the next handle unless it has one, lists it (newest first)
  // and adds its row. kOrvErrNotAvailable before Init, kOrvErrExists for a server already listed;
  // when the row cannot be added the server is removed again and the error returned.
  static OrvErr AddServer(OrvServer* server) ORV_EXCLUDES(server_mutex_);
  // Unlists the server, drops the list's reference and removes its row. The handle is not reused.
  static void RemoveServer(OrvServer* server) ORV_EXCLUDES(server_mutex_);
  // The newest listed server with that identifier, or with that handle; kOrvErrNotFound when none.
  static OrvErr FindServer(const OrvUuid* id, refcount::reffed_ptr<OrvServer>* out) ORV_EXCLUDES(server_mutex_);
  static OrvErr FindServer(uint32_t handle, refcount::reffed_ptr<OrvServer>* out) ORV_EXCLUDES(server_mutex_);

  // Every request envelope a transport server receives. A malformed one returns kOrvErrMsg and is
  // not answered; one that finds no memory for its copy returns kOrvErrNoMem and is answered with
  // it; otherwise kOrvErrNone, with any failure answered as an error response (a response that
  // cannot be sent is logged).
  static OrvErr ProcessReq(OrvTransportServer* transport, const OrvMsg* msg) ORV_EXCLUDES(server_mutex_);
  static void ProcessReqWorkHandler(OrvServerReqWorkData* work);
  // The worker that serves requests of servers that name no other; empty before Init.
  static refcount::reffed_ptr<OrvWorker> Worker() ORV_EXCLUDES(server_mutex_);
  // A response that holds only `err`, sent with `server` or, when it is null, the manager's own.
  static OrvErr SendErrorResp(OrvServer* server, OrvServerReq* req, OrvErr err);

  // Guards the server list, the listed flags, the servers' workers and the handle counter. Never
  // held while a handler runs or anything is sent.
  static constinit OrvMutex server_mutex_;

 private:
  // Read by the error answers of every receiving thread, so only under the mutex.
  static constinit refcount::reffed_ptr<OrvServer> server_ ORV_GUARDED_BY(server_mutex_);
  static OrvServer* server_list_head_ ORV_GUARDED_BY(server_mutex_);
  static uint32_t next_server_handle_ ORV_GUARDED_BY(server_mutex_);
  static constinit refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(server_mutex_);
  static constinit refcount::reffed_ptr<OrvStatTable> server_stat_table_ ORV_GUARDED_BY(server_mutex_);

  friend class OrvServer;
  // The newest listed server that `match` accepts.
  template <class Match>
  static OrvErr FindListed(Match match, refcount::reffed_ptr<OrvServer>* out) ORV_EXCLUDES(server_mutex_);
  static refcount::reffed_ptr<OrvWorker> DefaultWorker() ORV_EXCLUDES(server_mutex_);
  // Answers kOrvErrNoMem, by the manager's own server, to a request that has no copy.
  static void AnswerUncopiedReq(OrvTransportServer* transport, const OrvMsg* msg) ORV_EXCLUDES(server_mutex_);
};

}  // namespace orv
