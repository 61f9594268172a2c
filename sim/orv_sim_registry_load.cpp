/*
 * Loads the scripts at a path through a registry store on the shared loopback client, then sends
 * the board's properties and a closing "loaded" mark as synchronous set requests, each step going
 * ahead only if those before it succeeded.
 */
#include "sim/orv_sim_registry_load.h"

#include "msg/orv_loopback_transport.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_resp.h"
#include "registry/orv_registry_store.h"

namespace orv {

namespace {

// Sets one property through the registry server.
OrvErr SetProp(OrvTransportClient* client, uint32_t server, const char* path, const char* name, const char* value) {
  const char* names[] = {name};
  const char* values[] = {value};
  OrvRegistrySetReq req(path, 1, names, values);
  req.SetHandle(server);
  OrvResp resp;
  OrvErr err = client->SendSyncRequest(&req, &resp, OrvRegistryStoreFile::kLoadTimeoutNs);
  // A failed send is returned as it is; the server's own result counts only once the request got
  // through.
  return err != kOrvErrNone ? err : resp.Err();
}

}  // namespace

OrvErr OrvSimLoadRegistry(const char* path, const std::vector<OrvSimBoard::RegistryProp>& props) {
  OrvTransportClient* client = OrvSharedLoopbackTransportClient::transport_client_.get();
  OrvRegistryStoreFile store(client);
  OrvErr err = store.Init();
  if (err == kOrvErrNone) {
    err = store.LoadFromPath(path);
  }
  for (const OrvSimBoard::RegistryProp& prop : props) {
    // After a failure the remaining properties are skipped, so the first error is kept.
    if (err == kOrvErrNone) {
      err = SetProp(client, store.registry_server_handle(), prop.path.c_str(), prop.name.c_str(), prop.value.c_str());
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  return SetProp(client, store.registry_server_handle(), "/", "loaded", "1");
}

}  // namespace orv
