// The in-process transport pair: each end's medium is the other end's receive path, called on
// the sending thread. Components of the hosting process reach the framework's servers through it
// exactly as a remote client would, through the process-wide shared client.
#pragma once

#include <cstddef>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_client.h"

namespace orv {

class OrvLoopbackTransportServer;

// The two ends reference each other; Disconnect breaks the cycle, so an owner disconnects a
// client before dropping it.
// Any thread, as every transport client.
class OrvLoopbackTransportClient : public OrvTransportClient {
 public:
  // A connected client on `heap` without a server until Connect, stored in `out` (releasing what it
  // held). kOrvErrNoMem without memory ("Failed to create ORV loopback transport client."), or the
  // Init error.
  static OrvErr Create(refcount::reffed_ptr<OrvTransportClient>* out, OrvHeapEnum heap);

  OrvErr Init() override;
  // Delivers to the server end on the calling thread. kOrvErrMsg above the maximum size,
  // kOrvErrNotAvailable without a server (before Connect).
  OrvErr SendLimitedMsg(MsgDesc* desc) override ORV_EXCLUDES(peer_mutex_);
  // A new server end on this client's heap, replacing a previous one (which is marked
  // disconnected), and the client marked connected. kOrvErrNoMem without memory, or the server's Init error; the client then has no
  // server.
  OrvErr Connect() override ORV_EXCLUDES(peer_mutex_);
  // Marks both ends disconnected, so sends fail at once with kOrvErrIo and the server end's
  // connection listeners hear of it, and drops the server end.
  void Disconnect() override ORV_EXCLUDES(peer_mutex_);
  // The maximum message size of both ends; after Connect.
  void SetMaxMsgSize(size_t size) ORV_EXCLUDES(peer_mutex_);
  // The server end requests of this client arrive on; empty before Connect and after Disconnect.
  refcount::reffed_ptr<OrvTransportServer> ServerEnd() ORV_EXCLUDES(peer_mutex_);

 private:
  friend class OrvLoopbackTransportServer;
  OrvLoopbackTransportClient() = default;

  OrvMutex peer_mutex_;
  refcount::reffed_ptr<OrvLoopbackTransportServer> server_ ORV_GUARDED_BY(peer_mutex_);
};

// Requests it receives go to the server manager.
// Any thread; it runs on its client's sending thread.
class OrvLoopbackTransportServer : public OrvTransportServer {
 public:
  // Delivers to the client end on the calling thread; kOrvErrMsg above the maximum size.
  OrvErr SendLimitedMsg(MsgDesc* desc) override;

 private:
  friend class OrvLoopbackTransportClient;
  explicit OrvLoopbackTransportServer(OrvLoopbackTransportClient* client) : client_(client) {}

  const refcount::reffed_ptr<OrvLoopbackTransportClient> client_;
};

// The process-wide pair, created by the host start-up right after the transport manager.
// Create and Destroy on the start-up thread; the shared client is used from any thread.
class OrvSharedLoopbackTransportClient {
 public:
  // Creates the client on heap 2 and connects it. "Failed to create loopback transport, err = %d"
  // or "Failed to connect to loopback transport server, err = %d" and the error; the shared
  // client is then left empty.
  static OrvErr Create();
  // Disconnects and drops the shared client; nothing without one.
  static void Destroy();

  static constinit refcount::reffed_ptr<OrvTransportClient> transport_client_;
};

}  // namespace orv
