// The client side of the "Registry" server: one request class per request type, and the builder
// of the property vector that the get response and the set request share. Each request keeps
// the caller's texts (which must stay valid until Finish) and copies them into its payload at
// Finish. The sender sets the registry server's handle (found with OrvClientGetServer) and sends
// the request through a transport client.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"

namespace orv {

using OrvMsgRegistryPropVector = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<OrvMsgRegistryProp>>>;

// One {name, value} table per index of `names`, in index order, and the vector of them (empty when
// there are none). kOrvErrInvalidArg when `values` is shorter than `names`; kOrvErrNoMem (logged)
// without memory for the list of tables.
OrvErr OrvMsgCreatePropVector(OrvVector<OrvString, kOrvHeapMain>& names, OrvVector<OrvString, kOrvHeapMain>& values,
                              flatbuffers::FlatBufferBuilder& builder, OrvMsgRegistryPropVector* out);

// A text that is null is left out of the payload, and the server answers kOrvErrMsg for it. A
// payload that cannot be built is left out altogether (logged), with the same answer from the
// server.

// Reads a node: its properties and the names of its children.
// As every request: built and sent by one thread.
class OrvRegistryGetReq : public OrvReq {
 public:
  explicit OrvRegistryGetReq(char const* path);
  void Finish() override;

 private:
  char const* const path_;
  OrvFbb<OrvMsgRegistryGetReqBuilder> payload_;
};

// Sets `count` properties of a node, creating the node path when it is missing.
// As every request: built and sent by one thread.
class OrvRegistrySetReq : public OrvReq {
 public:
  OrvRegistrySetReq(char const* path, int count, char const* const* names, char const* const* values);
  void Finish() override;

 private:
  char const* const path_;
  int const count_;
  char const* const* const names_;
  char const* const* const values_;
  OrvFbb<OrvMsgRegistrySetReqBuilder> payload_;
};

// Removes one property of a node, or with a null `prop` the node itself.
// As every request: built and sent by one thread.
class OrvRegistryRemoveReq : public OrvReq {
 public:
  OrvRegistryRemoveReq(char const* path, char const* prop);
  void Finish() override;

 private:
  char const* const path_;
  char const* const prop_;
  OrvFbb<OrvMsgRegistryRemoveReqBuilder> payload_;
};

// Runs a registry script for the board with the given CDT word and MLB number.
// As every request: built and sent by one thread.
class OrvRegistryLoadScriptReq : public OrvReq {
 public:
  OrvRegistryLoadScriptReq(char const* script, uint32_t dev_cdt_info, uint32_t dev_mlb_info);
  void Finish() override;

 private:
  char const* const script_;
  uint32_t const dev_cdt_info_;
  uint32_t const dev_mlb_info_;
  OrvFbb<OrvMsgRegistryLoadScriptReqBuilder> payload_;
};

// Produces the script of the subtree at a node.
// As every request: built and sent by one thread.
class OrvRegistryProdScriptReq : public OrvReq {
 public:
  explicit OrvRegistryProdScriptReq(char const* path);
  void Finish() override;

 private:
  char const* const path_;
  OrvFbb<OrvMsgRegistryProdScriptReqBuilder> payload_;
};

}  // namespace orv
