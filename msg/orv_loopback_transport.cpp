/*
 * Connects a client and a server end inside one process by passing each sent message directly to
 * the other end's ProcessMsg on the sender's thread. The client owns the server end: Connect
 * creates it, Disconnect gives it up, and peer_mutex_ guards the pointer between them. Calls into
 * the server that deliver messages or change its connected state are made with that lock released.
 * A shared client, created already connected, is kept in a static for the process.
 */
#include "msg/orv_loopback_transport.h"

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_transport_mgr.h"

namespace orv {

constinit refcount::reffed_ptr<OrvTransportClient> OrvSharedLoopbackTransportClient::transport_client_;

namespace {

// Both ends: checks the size, counts the delivery as non-wake-up traffic in both directions and
// hands the bytes to the peer's receive path. The peer's result is the peer's business.
OrvErr Deliver(OrvTransport* self, OrvTransport* peer, MsgDesc* desc) {
  uint64_t max = self->max_msg_size();
  // The sender's own limit applies; 0 means none, and a message of exactly the maximum passes.
  if (max != 0 && desc->size > max) {
    ORV_LOGE("Message size of %zu greater than maximum message size of %zu.", static_cast<size_t>(desc->size),
             static_cast<size_t>(max));
    return kOrvErrMsg;
  }
  if (peer == nullptr) {
    ORV_LOGE("ORV loopback transport has no peer.");
    return kOrvErrNotAvailable;
  }
  // Counted only after both checks, so a refused message leaves the statistics unchanged.
  OrvStatAdd<uint64_t>(OrvTransportMgr::msg_stat_.tx_nwu_count, 1);
  OrvStatAdd<uint64_t>(OrvTransportMgr::msg_stat_.rx_nwu_count, 1);
  // The message was sent; the receiving side logs what it refuses, as over any channel.
  (void)peer->ProcessMsg(desc->data, desc->size, false);
  return kOrvErrNone;
}

}  // namespace

OrvErr OrvLoopbackTransportClient::Create(refcount::reffed_ptr<OrvTransportClient>* out, OrvHeapEnum heap) {
  OrvLoopbackTransportClient* client = new (heap) OrvLoopbackTransportClient();
  if (client == nullptr) {
    ORV_LOGE("Failed to create ORV loopback transport client.");
    return kOrvErrNoMem;
  }
  refcount::reffed_ptr<OrvTransportClient> ref(client, refcount::kAdoptRef);
  OrvErr err = client->Init();
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(ref);
  return kOrvErrNone;
}

OrvErr OrvLoopbackTransportClient::Init() {
  OrvErr err = OrvTransportClient::Init();
  if (err != kOrvErrNone) {
    return err;
  }
  // Connected is reported from here on, but server_ is filled only by Connect; a send before that
  // gets kOrvErrNotAvailable.
  SetIsConnected(true);
  return kOrvErrNone;
}

OrvErr OrvLoopbackTransportClient::SendLimitedMsg(MsgDesc* desc) {
  refcount::reffed_ptr<OrvLoopbackTransportServer> server;
  {
    OrvLockGuard lock(peer_mutex_);
    // The copied reference keeps the server alive if Disconnect runs meanwhile, and delivering
    // without the lock lets the receiving code call back into this client.
    server = server_;
  }
  return Deliver(this, server.get(), desc);
}

OrvErr OrvLoopbackTransportClient::Connect() {
  refcount::reffed_ptr<OrvLoopbackTransportServer> previous;
  {
    OrvLockGuard lock(peer_mutex_);
    // The old server goes first, so if creating the new one fails, the client is left without a
    // peer.
    previous = std::move(server_);
  }
  if (previous) {
    previous->SetIsConnected(false);
  }
  OrvLoopbackTransportServer* server = new (GetOrvHeap(this)) OrvLoopbackTransportServer(this);
  if (server == nullptr) {
    ORV_LOGE("Failed to create ORV loopback transport server.");
    return kOrvErrNoMem;
  }
  refcount::reffed_ptr<OrvLoopbackTransportServer> ref(server, refcount::kAdoptRef);
  // Initialised before it is stored, so no send can reach a half-built server.
  OrvErr err = server->Init();
  if (err != kOrvErrNone) {
    return err;
  }
  {
    OrvLockGuard lock(peer_mutex_);
    server_ = std::move(ref);
  }
  SetIsConnected(true);
  return kOrvErrNone;
}

void OrvLoopbackTransportClient::Disconnect() {
  refcount::reffed_ptr<OrvLoopbackTransportServer> server;
  {
    OrvLockGuard lock(peer_mutex_);
    // Taking the pointer out first makes later sends fail at once.
    server = std::move(server_);
  }
  SetIsConnected(false);
  // What the server end holds for this client (a sampling client's streams) goes when it hears of
  // the disconnection, as over a channel whose peer is gone.
  if (server) {
    server->SetIsConnected(false);
  }
}

refcount::reffed_ptr<OrvTransportServer> OrvLoopbackTransportClient::ServerEnd() {
  OrvLockGuard lock(peer_mutex_);
  // The caller gets a reference of its own, or null when there is no server.
  return server_;
}

void OrvLoopbackTransportClient::SetMaxMsgSize(size_t size) {
  set_max_msg_size(size);
  OrvLockGuard lock(peer_mutex_);
  // Both ends need the limit, because each checks it when sending.
  if (server_) {
    server_->set_max_msg_size(size);
  }
}

OrvErr OrvLoopbackTransportServer::SendLimitedMsg(MsgDesc* desc) { return Deliver(this, client_.get(), desc); }

OrvErr OrvSharedLoopbackTransportClient::Create() {
  refcount::reffed_ptr<OrvTransportClient> client;
  OrvErr err = OrvLoopbackTransportClient::Create(&client, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create loopback transport, err = %d", static_cast<int>(err));
    return err;
  }
  err = client->Connect();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to connect to loopback transport server, err = %d", static_cast<int>(err));
    return err;
  }
  // Stored only once connected; on failure the local reference releases the client and the static
  // stays untouched.
  transport_client_ = std::move(client);
  return kOrvErrNone;
}

void OrvSharedLoopbackTransportClient::Destroy() {
  // The static is emptied before Disconnect runs, so a second Destroy finds nothing to do.
  refcount::reffed_ptr<OrvTransportClient> client = std::move(transport_client_);
  if (client) {
    client->Disconnect();
  }
}

}  // namespace orv
