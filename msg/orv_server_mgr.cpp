/*
 * Registers servers in a linked list and routes received requests to them by handle. A request is
 * copied and verified, its server and worker are looked up in one locked step, and the handler
 * then runs inline or as a work item that holds its own references. An error from the lookup, the
 * queue or the handler ends in SendErrorResp. Init must store the worker and the statistics table
 * before it creates the manager's own server, which needs both, and Deinit removes that server
 * before it lets go of them.
 */
#include "msg/orv_server_mgr.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_fbb.h"
#include "msg/orv_server.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_mgr.h"

namespace orv {

// The name, handle and uuid are written when a server is added and not again, so a reset must keep
// them; the other columns are running counts.
const OrvStatColDesc OrvServerMgr::kServerStatColList[] = {
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, req_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, tx_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, tx_err_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, ap_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, ap_wu_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU64, ap_wu_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeU32, handle, kOrvStatResetKeep),
    ORV_STAT_COL(OrvServerStat, kOrvStatTypeString, uuid, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvServerMgr::kServerStatRecDesc = OrvStatRecDescOf<OrvServerStat>(kServerStatColList);

constinit OrvMutex OrvServerMgr::server_mutex_;
constinit refcount::reffed_ptr<OrvServer> OrvServerMgr::server_;
OrvServer* OrvServerMgr::server_list_head_ = nullptr;
uint32_t OrvServerMgr::next_server_handle_ = 2;
constinit refcount::reffed_ptr<OrvWorker> OrvServerMgr::worker_;
constinit refcount::reffed_ptr<OrvStatTable> OrvServerMgr::server_stat_table_;

// The manager's own server: handle 1, no identifier; answers get-server and echo.
class OrvServerMgrServer : public OrvServer {
 public:
  // The preset handle makes AddServer leave its counter alone for this server, so the first
  // ordinary one still gets 2.
  OrvServerMgrServer() {
    SetName(OrvServerMgr::kServerMgrServerName);
    set_handle(kOrvServerMgrHandle);
  }
  OrvErr ProcessReq(OrvServerReq* req) override {
    if (req->Header()->req_type() == kOrvReqTypeGetServer) {
      return ProcessGetServerReq(req);
    }
    return OrvServer::ProcessReq(req);
  }

 private:
  OrvErr ProcessGetServerReq(OrvServerReq* req) {
    const OrvMsgGetServerReq* get = nullptr;
    OrvErr err = OrvServerReqGetMsg(req, &get);
    if (err != kOrvErrNone) {
      return err;
    }
    const flatbuffers::Vector<uint8_t>* bytes = get->uuid();
    if (bytes == nullptr) {
      ORV_LOGE("No server UUID specified.");
      return kOrvErrMsg;
    }
    OrvUuid id;
    // A longer identifier is accepted and only its leading sizeof(id.bytes) bytes are used; with a
    // shorter one the copy below would read past the vector.
    if (bytes->size() < sizeof(id.bytes)) {
      ORV_LOGE("Server UUID size of %zu too small.", static_cast<size_t>(bytes->size()));
      return kOrvErrMsg;
    }
    std::memcpy(id.bytes, bytes->data(), sizeof(id.bytes));
    refcount::reffed_ptr<OrvServer> found;
    // `found` keeps the server alive while its handle is read, even if it is unlisted meanwhile.
    // An unknown identifier goes back to the client as a kOrvErrNotFound response.
    err = OrvServerMgr::FindServer(&id, &found);
    if (err != kOrvErrNone) {
      return err;
    }
    OrvFbb<OrvMsgGetServerRespBuilder> payload;
    payload.Table()->add_handle(found->handle());
    OrvServerResp resp;
    resp.SetRespType(kOrvReqTypeGetServer);
    err = resp.SetPayload(&payload);
    if (err != kOrvErrNone) {
      return err;
    }
    return SendResp(req, &resp);
  }
};

template <class Match>
OrvErr OrvServerMgr::FindListed(Match match, refcount::reffed_ptr<OrvServer>* out) {
  refcount::reffed_ptr<OrvServer> found;
  {
    // `match` runs with server_mutex_ held, so it must not lock it again. The list's reference
    // keeps `s` alive until `found` has taken its own.
    OrvLockGuard lock(server_mutex_);
    for (OrvServer* s = server_list_head_; s != nullptr; s = s->next_) {
      if (match(s)) {
        found.reset(s);
        break;
      }
    }
  }
  // Assigned outside the mutex: it may drop the last reference on what `out` held.
  if (!found) {
    return kOrvErrNotFound;
  }
  *out = std::move(found);
  return kOrvErrNone;
}

// Empty until Init has stored a worker: a server constructed before that runs its handlers inline
// unless SetWorker gives it one.
refcount::reffed_ptr<OrvWorker> OrvServerMgr::DefaultWorker() {
  OrvLockGuard lock(server_mutex_);
  return worker_;
}

OrvErr OrvServerMgr::Init() {
  refcount::reffed_ptr<OrvWorker> worker;
  // Each later step runs only while err is still kOrvErrNone, so the first failure falls through
  // to Deinit below.
  OrvErr err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
  refcount::reffed_ptr<OrvStatTable> table;
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(kServerStatName, &kServerStatRecDesc, &table);
  }
  if (err == kOrvErrNone) {
    // Stored before the server is made: its constructor fetches worker_, and AddServer refuses to
    // list anything without the table.
    OrvLockGuard lock(server_mutex_);
    worker_ = std::move(worker);
    server_stat_table_ = std::move(table);
  }
  if (err == kOrvErrNone) {
    OrvServerMgrServer* server = new (kOrvHeapMain) OrvServerMgrServer();
    if (server == nullptr) {
      ORV_LOGE("Failed to create a ORV server manager server.");
      err = kOrvErrNoMem;
    } else {
      // Adopts the reference the object was created with; server_ and the list each add one of
      // their own.
      refcount::reffed_ptr<OrvServer> own(server, refcount::kAdoptRef);
      {
        OrvLockGuard lock(server_mutex_);
        server_ = own;
      }
      err = AddServer(server);
    }
  }
  if (err != kOrvErrNone) {
    // When AddServer failed on the row it has already unlisted the server, so the RemoveServer
    // call in Deinit finds it not linked and returns.
    Deinit();
  }
  return err;
}

void OrvServerMgr::Deinit() {
  // Emptying server_ first means that requests for unknown handles can no longer be answered,
  // while `own` keeps the server alive through RemoveServer.
  refcount::reffed_ptr<OrvServer> own;
  {
    OrvLockGuard lock(server_mutex_);
    own = std::move(server_);
  }
  if (own) {
    RemoveServer(own.get());
  }
  // Both are dropped when the function ends, with the mutex free: releasing a worker may join its
  // thread, and a handler still running there may need server_mutex_.
  refcount::reffed_ptr<OrvStatTable> table;
  refcount::reffed_ptr<OrvWorker> worker;
  {
    OrvLockGuard lock(server_mutex_);
    table = std::move(server_stat_table_);
    worker = std::move(worker_);
  }
  if (table) {
    OrvStatMgr::RemoveTable(table.get());
  }
}

OrvErr OrvServerMgr::AddServer(OrvServer* server) {
  refcount::reffed_ptr<OrvStatTable> table;
  uint32_t handle;
  {
    OrvLockGuard lock(server_mutex_);
    if (!server_stat_table_) {
      ORV_LOGE("ORV server added while the server manager is not running.");
      return kOrvErrNotAvailable;
    }
    // Tested under the same lock as the linking, so two concurrent calls cannot list one server
    // twice.
    if (server->linked()) {
      return kOrvErrExists;
    }
    // RemoveServer leaves the handle set, so a server that is added again keeps it: with 2 and 3
    // given out, removing and adding 2 again yields 2, and the next new server gets 4.
    if (server->handle() == 0) {
      server->set_handle(next_server_handle_++);
    }
    handle = server->handle();
    // This reference belongs to the list; RemoveServer gives it back.
    server->AddRef();
    server->LinkAtHead(&server_list_head_);
    table = server_stat_table_;
  }
  OrvServerStat& stat = server->stat_;
  std::memset(&stat, 0, sizeof(stat));
  // The row gets its own copy of the name, cut to 31 characters, so a later SetName does not
  // change it. A null name with handle 5 is listed as "server 5".
  if (server->name() == nullptr) {
    std::snprintf(stat.name, sizeof(stat.name), "server %u", handle);
  } else {
    std::snprintf(stat.name, sizeof(stat.name), "%s", server->name());
  }
  stat.handle = handle;
  OrvUuidToText(server->has_uuid() ? server->uuid() : OrvUuid{}, stat.uuid, sizeof(stat.uuid));
  OrvErr err = table->AddRow(&stat, &server->row_);
  if (err != kOrvErrNone) {
    // table_ is still null here, so this call skips the row and only unlists the server and drops
    // the list's reference.
    RemoveServer(server);
    return err;
  }
  server->table_ = std::move(table);
  return kOrvErrNone;
}

void OrvServerMgr::RemoveServer(OrvServer* server) {
  {
    OrvLockGuard lock(server_mutex_);
    // Makes a second or concurrent call do nothing, so the list's reference is released only once.
    if (!server->linked()) {
      return;
    }
    server->Unlink(&server_list_head_);
  }
  if (server->row_ && server->table_) {
    server->table_->RemoveRow(server->row_.get());
  }
  server->row_ = nullptr;
  server->table_ = nullptr;
  // Comes last and outside the mutex: it may destroy the server, whose destructor takes
  // server_mutex_.
  server->Release();
}

OrvErr OrvServerMgr::FindServer(const OrvUuid* id, refcount::reffed_ptr<OrvServer>* out) {
  // The has_uuid() test keeps servers without an identifier from matching through their default
  // uuid_.
  return FindListed([id](OrvServer* s) { return s->has_uuid() && s->uuid() == *id; }, out);
}

OrvErr OrvServerMgr::FindServer(uint32_t handle, refcount::reffed_ptr<OrvServer>* out) {
  return FindListed([handle](OrvServer* s) { return s->handle() == handle; }, out);
}

namespace {

// The request id of the request header in `data`, read where it lies without a copy: every
// offset is read once and checked against the size before it is followed, so bytes a peer still
// writes give a wrong id at worst. False when the header has no id within its bytes.
bool PeekReqId(const flatbuffers::Vector<uint8_t>* data, uint32_t* out) {
  // OrvServerReq::Create can run out of memory before it looks at the data, so a null vector can
  // get here.
  if (data == nullptr) {
    return false;
  }
  const uint8_t* base = data->data();
  const uint64_t size = data->size();
  auto read32 = [&](uint64_t at, uint32_t* v) {
    // The sum is 64 bits wide, so an offset near the 32-bit maximum cannot wrap around and pass
    // the test.
    if (at + sizeof(uint32_t) > size) {
      return false;
    }
    std::memcpy(v, base + at, sizeof(*v));
    *v = flatbuffers::EndianScalar(*v);
    return true;
  };
  auto read16 = [&](uint64_t at, uint16_t* v) {
    if (at + sizeof(uint16_t) > size) {
      return false;
    }
    std::memcpy(v, base + at, sizeof(*v));
    *v = flatbuffers::EndianScalar(*v);
    return true;
  };
  uint32_t table = 0;
  uint32_t back = 0;
  if (!read32(0, &table) || !read32(table, &back)) {
    return false;
  }
  // The vtable lies `back` (signed) bytes before the table.
  int64_t vtable = static_cast<int64_t>(table) - static_cast<int32_t>(back);
  // A vtable starts with its own size in bytes, which must reach past the entry for the id. With
  // table 16 and back 12 the vtable starts at 4, and an entry of 8 then puts the id at byte 16 + 8
  // = 24.
  uint16_t vtable_size = 0;
  uint16_t field = 0;
  if (vtable < 0 || !read16(static_cast<uint64_t>(vtable), &vtable_size) || vtable_size < OrvMsgReq::VT_REQ_ID + 2 ||
      !read16(static_cast<uint64_t>(vtable) + OrvMsgReq::VT_REQ_ID, &field)) {
    return false;
  }
  // FlatBuffers marks a field left at its default with a 0 entry, so the id is 0 and there is
  // nothing to read.
  if (field == 0) {
    *out = 0;
    return true;
  }
  return read32(uint64_t{table} + field, out);
}

}  // namespace

void OrvServerMgr::AnswerUncopiedReq(OrvTransportServer* transport, const OrvMsg* msg) {
  uint32_t req_id = 0;
  refcount::reffed_ptr<OrvServer> own;
  {
    OrvLockGuard lock(server_mutex_);
    own = server_;
  }
  if (transport == nullptr || !own || !PeekReqId(msg->data(), &req_id)) {
    return;
  }
  // SendResp takes the id and the transport from an OrvServerReq, and there is none here, so both
  // are supplied by hand and the envelope goes through SendMsg.
  OrvServerResp resp;
  resp.SetErr(kOrvErrNoMem);
  resp.SetReqId(req_id);
  resp.Finish();
  OrvErr err = own->SendMsg(transport, resp.Msg());
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send ORV error response %u with error %u.", kOrvErrNoMem, err);
  }
}

OrvErr OrvServerMgr::ProcessReq(OrvTransportServer* transport, const OrvMsg* msg) {
  refcount::reffed_ptr<OrvServerReq> req;
  OrvErr err = OrvServerReq::Create(transport, msg, &req);
  if (err != kOrvErrNone) {
    // Without memory for its copy the request is still answered, so that its client need not
    // wait for its timeout; a malformed one has no id to answer.
    if (err == kOrvErrNoMem) {
      AnswerUncopiedReq(transport, msg);
    }
    return err;
  }
  uint32_t handle = req->Header()->handle();
  refcount::reffed_ptr<OrvServer> server;
  refcount::reffed_ptr<OrvWorker> worker;
  {
    // FindServer would return the server alone; worker_ is guarded by this mutex too, so both are
    // taken in one step.
    OrvLockGuard lock(server_mutex_);
    for (OrvServer* s = server_list_head_; s != nullptr; s = s->next_) {
      if (s->handle() == handle) {
        server.reset(s);
        worker = s->worker_;
        break;
      }
    }
  }
  if (!server) {
    ORV_LOGD("No ORV server with handle %u.", handle);
    err = kOrvErrNotFound;
  } else {
    // Counted before dispatch, so a request that the queue refuses is included; one with an
    // unknown handle appears in no server's count.
    OrvStatAdd<uint64_t>(server->stat_.req_count, 1);
    if (worker) {
      // The references of this call move into the payload and, when it is refused, back for the
      // error response below: only the item's clone takes references of its own.
      OrvServerReqWorkData data(std::move(server), std::move(req));
      err = worker->EnqueueClone<&ProcessReqWorkHandler>(data);
      if (err != kOrvErrNone) {
        // Without the move back both pointers would be null below, and SendErrorResp needs the
        // request for its id and transport.
        server = std::move(data.server_);
        req = std::move(data.req_);
      }
    } else {
      err = server->ProcessReq(req.get());
    }
  }
  // After a successful enqueue `server` and `req` are empty, but err is then kOrvErrNone and they
  // are not touched.
  if (err != kOrvErrNone) {
    OrvErr send_err = SendErrorResp(server.get(), req.get(), err);
    if (send_err != kOrvErrNone) {
      ORV_LOGE("Failed to send ORV error response %u with error %u.", err, send_err);
    }
  }
  return kOrvErrNone;
}

void OrvServerMgr::ProcessReqWorkHandler(OrvServerReqWorkData* work) {
  // Runs without the mutex; the references in the work item keep server and request alive even if
  // the server was unlisted while the item waited.
  OrvErr err = work->server_->ProcessReq(work->req_.get());
  if (err != kOrvErrNone) {
    OrvErr send_err = SendErrorResp(work->server_.get(), work->req_.get(), err);
    if (send_err != kOrvErrNone) {
      // A peer that floods requests and reads no answers has this written once per request.
      ORV_LOGE_PEER("Failed to send ORV error response %u with error %u.", err, send_err);
    }
  }
}

refcount::reffed_ptr<OrvWorker> OrvServerMgr::Worker() {
  OrvLockGuard lock(server_mutex_);
  return worker_;
}

OrvErr OrvServerMgr::SendErrorResp(OrvServer* server, OrvServerReq* req, OrvErr err) {
  OrvServerResp resp;
  resp.SetErr(err);
  // The error response then counts in the statistics of the server that failed; SendResp fills in
  // the request id.
  if (server != nullptr) {
    return server->SendResp(req, &resp);
  }
  // The manager's own server answers for requests that reached no server.
  refcount::reffed_ptr<OrvServer> own;
  {
    OrvLockGuard lock(server_mutex_);
    own = server_;
  }
  if (!own) {
    return kOrvErrNotAvailable;
  }
  return own->SendResp(req, &resp);
}

}  // namespace orv
