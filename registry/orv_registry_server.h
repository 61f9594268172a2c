// The "Registry" server: remote and in-process clients read a node (21), set properties (22),
// remove a node or a property (23), load a script (24) and produce the script of a subtree (27).
// It runs on the server manager's worker, so requests are served one at a time in arrival order.
// Every text of the payloads is a byte vector holding the characters and one 0 byte.
#pragma once

#include "core/orv_err.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvRegistryServer : public OrvServer {
 public:
  static constexpr char kName[] = "Registry";
  // A missing node of this path is produced as an empty node of that path, which the
  // produce-script callbacks may fill.
  static constexpr char kPersistPath[] = "/persist";

  OrvRegistryServer();

  // Types 21, 22, 23, 24 and 27; every other type goes to the base server. A handler answers itself
  // and returns kOrvErrNone, or returns the code the server manager answers with: kOrvErrMsg for a
  // payload that is missing or malformed or lacks a text, kOrvErrNotFound for a missing node,
  // kOrvErrNotAvailable while the registry manager is not running, and the tree's and the parser's
  // codes.
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessRegistryGetReq(OrvServerReq* req);
  OrvErr ProcessRegistrySetReq(OrvServerReq* req);
  OrvErr ProcessRegistryRemoveReq(OrvServerReq* req);
  OrvErr ProcessRegistryLoadScriptReq(OrvServerReq* req);
  OrvErr ProcessRegistryProdScriptReq(OrvServerReq* req);
};

}  // namespace orv
