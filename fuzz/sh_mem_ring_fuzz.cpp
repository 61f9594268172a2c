// Runs arbitrary bytes through the shared-memory ring reader: each input is the ring's content as
// seen from the client's head (what does not fit is cut, what is missing reads as zeros), drained
// by the client as a doorbell would make it. The client's ring is set up once, through request 33
// to the shared-memory transport manager on a ring server double that answers beside the ring.
// Every drain must return, whatever the records are: chains that lead round the ring, lengths
// past its end, records that ask for another drain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compat/orv_compat.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "fuzz/orv_fuzz_support.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_sh_mem_transport.h"
#include "msg/orv_transport_mgr.h"
#include "tests/support/orv_msg_managers.h"

namespace {

using orv::MsgDesc;
using orv::OrvErr;

class RingServer;

class RingClient : public orv::OrvShMemTransportClient {
 public:
  OrvErr SendLimitedMsg(MsgDesc* desc) override;
  OrvErr Connect() override { return orv::kOrvErrNone; }
  void Disconnect() override {}
  RingServer* server = nullptr;
};

class RingServer : public orv::OrvShMemTransportServer {
 public:
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    // The receiving side logs what it refuses; as on a real medium, the sender does not learn of it.
    (void)client->ProcessMsg(desc->data, desc->size, desc->non_wake_up != 0);
    return orv::kOrvErrNone;
  }
  OrvErr Doorbell() override { return orv::kOrvErrNone; }
  RingClient* client = nullptr;
};

OrvErr RingClient::SendLimitedMsg(MsgDesc* desc) {
  // The receiving side logs what it refuses; as on a real medium, the sender does not learn of it.
  (void)server->ProcessMsg(desc->data, desc->size, desc->non_wake_up != 0);
  return orv::kOrvErrNone;
}

RingClient* g_client = nullptr;
RingServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::Check(orv::test::StartMsgManagers());
  orv::fuzz::Check(orv::OrvShMemTransportMgr::Init());
  g_client = new RingClient();
  g_server = new RingServer();
  g_client->server = g_server;
  g_server->client = g_client;
  orv::fuzz::Check(g_client->Init());
  g_client->SetIsConnected(true);
  orv::fuzz::Check(g_server->Init());
  orv::fuzz::Check(g_client->ShMemFifoInit());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  refcount::reffed_ptr<orv::OrvClientShMemMap> map = g_client->ring_map();
  uint8_t* ring = map->address();
  uint32_t ring_size =
      g_client->rx_fifo_size() != 0 ? g_client->rx_fifo_size() : orv::OrvShMemTransportClient::kDefaultRxFifoSize;
  // The client reports its head after every drain that moved it.
  uint32_t head = g_server->head();
  for (uint32_t i = 0; i < ring_size; ++i) {
    ring[(head + i) % ring_size] = i < size ? data[i] : 0;
  }
  g_client->Poll();
  return 0;
}
