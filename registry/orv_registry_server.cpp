#include "registry/orv_registry_server.h"

#include <cstring>

#include "core/orv_log.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"
#include "msg/orv_fbb.h"
#include "msg/orv_registry_req.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "registry/orv_registry_script.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

// Room reserved up front for a produced script.
constexpr unsigned long kProdScriptReserve = 2048;

// The text of a payload field; `what` names it in the log line of a failure.
OrvErr GetText(const flatbuffers::Vector<int8_t>* vec, char const* what, char const** out) {
  OrvErr err = OrvFlatBuffersGetCString(vec, out);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get %s with error %d.", what, static_cast<int>(err));
  }
  return err;
}

// The payload of `req` and the running registry: 5 for a missing or malformed payload, 11 while
// the registry manager is not running.
template <class T>
OrvErr ReadReq(OrvServerReq* req, const T** msg, OrvRegistryMgrInst** inst) {
  OrvErr err = OrvServerReqGetMsg(req, msg);
  if (err != kOrvErrNone) {
    return err;
  }
  *inst = OrvRegistryMgr::inst_;
  if (*inst == nullptr) {
    ORV_LOGE("Registry request while the registry manager is not running.");
    return kOrvErrNotAvailable;
  }
  return kOrvErrNone;
}

// ReadReq, then the text of the payload's node path.
template <class T>
OrvErr ReadPathReq(OrvServerReq* req, const T** msg, OrvRegistryMgrInst** inst, char const** path) {
  OrvErr err = ReadReq(req, msg, inst);
  return err != kOrvErrNone ? err : GetText((*msg)->path(), "node path", path);
}

// The node at `path`: 7 (logged) when there is none.
OrvErr FindNode(OrvRegistryMgrInst* inst, char const* path, NodeRef* node) {
  OrvErr err = inst->FindNodeByPath(path, node);
  if (err == kOrvErrNotFound) {
    ORV_LOGD("Registry node \"%s\" not found.", path);
  }
  return err;
}

// Answers `req` with a response of `type` carrying `payload`, or no data for a null one.
template <class Builder>
OrvErr Answer(OrvServer* server, OrvServerReq* req, OrvReqType type, OrvFbb<Builder>* payload) {
  OrvServerResp resp;
  resp.SetRespType(type);
  if (payload != nullptr) {
    OrvErr err = resp.SetPayload(payload);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return server->SendResp(req, &resp);
}

OrvErr Answer(OrvServer* server, OrvServerReq* req, OrvReqType type) {
  return Answer<OrvMsgRegistryGetRespBuilder>(server, req, type, nullptr);
}

// One {name} table per child, in child order.
// What an answer's tables add to its texts: the whole of the table around them, and each entry
// of a list (its table, its vectors' lengths, their terminating 0s and alignment).
constexpr size_t kAnswerSlack = 128;
constexpr size_t kEntrySlack = 40;

OrvErr CreateChildVector(OrvRegistryNode::ChildList& children, flatbuffers::FlatBufferBuilder& fbb,
                         flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<OrvMsgRegistryNode>>>* out) {
  OrvVector<flatbuffers::Offset<OrvMsgRegistryNode>, kOrvHeapMain> tables;
  if (tables.resize(children.size()) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate a list of FlatBuffer registry node tables of length %zu.",
             static_cast<size_t>(children.size()));
    return kOrvErrNoMem;
  }
  for (unsigned long i = 0; i < children.size(); ++i) {
    char name[OrvRegistryNode::kNameSize];
    {
      // A child's name is stable only under the registry mutex.
      OrvLockGuard lock(OrvRegistryNode::registry_mutex_);
      std::memcpy(name, children[i]->name(), sizeof(name));
    }
    tables[i] = CreateOrvMsgRegistryNode(fbb, OrvFbbCreateText(fbb, name));
  }
  *out = fbb.CreateVector(tables.data(), tables.size());
  return kOrvErrNone;
}

}  // namespace

OrvRegistryServer::OrvRegistryServer() : OrvServer(&kOrvRegistryServerUuid) { SetName(kName); }

OrvErr OrvRegistryServer::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeRegistryGet:
      return ProcessRegistryGetReq(req);
    case kOrvReqTypeRegistrySet:
      return ProcessRegistrySetReq(req);
    case kOrvReqTypeRegistryRemove:
      return ProcessRegistryRemoveReq(req);
    case kOrvReqTypeRegistryLoadScript:
      return ProcessRegistryLoadScriptReq(req);
    case kOrvReqTypeRegistryProdScript:
      return ProcessRegistryProdScriptReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvRegistryServer::ProcessRegistryGetReq(OrvServerReq* req) {
  const OrvMsgRegistryGetReq* msg = nullptr;
  OrvRegistryMgrInst* inst = nullptr;
  char const* path = nullptr;
  OrvErr err = ReadPathReq(req, &msg, &inst, &path);
  if (err != kOrvErrNone) {
    return err;
  }
  NodeRef node;
  err = FindNode(inst, path, &node);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvRegistryNode::StringList names;
  OrvRegistryNode::StringList values;
  OrvRegistryNode::ChildList children;
  OrvFbb<OrvMsgRegistryGetRespBuilder> payload;
  OrvMsgRegistryPropVector props;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<OrvMsgRegistryNode>>> nodes;
  err = node->GetPropList(&names, &values);
  if (err == kOrvErrNone) {
    err = node->GetChildList(&children);
  }
  if (err == kOrvErrNone) {
    // Sized before anything is built: the node decides how large the answer is.
    size_t size = kAnswerSlack + children.size() * (OrvRegistryNode::kNameSize + kEntrySlack);
    for (unsigned long i = 0; i < names.size() && i < values.size(); ++i) {
      size += names[i].length() + values[i].length() + kEntrySlack;
    }
    err = payload.Reserve(size);
  }
  if (err == kOrvErrNone) {
    err = OrvMsgCreatePropVector(names, values, payload.Fbb(), &props);
  }
  if (err == kOrvErrNone) {
    err = CreateChildVector(children, payload.Fbb(), &nodes);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  payload.Table()->add_props(props);
  payload.Table()->add_nodes(nodes);
  return Answer(this, req, kOrvReqTypeRegistryGet, &payload);
}

OrvErr OrvRegistryServer::ProcessRegistrySetReq(OrvServerReq* req) {
  const OrvMsgRegistrySetReq* msg = nullptr;
  OrvRegistryMgrInst* inst = nullptr;
  char const* path = nullptr;
  OrvErr err = ReadPathReq(req, &msg, &inst, &path);
  if (err != kOrvErrNone) {
    return err;
  }
  NodeRef node;
  err = inst->AddNodeWithPath(path, &node);
  if (err != kOrvErrNone) {
    return err;
  }
  if (const auto* props = msg->props()) {
    // The properties set before a failing one stay set.
    for (const OrvMsgRegistryProp* prop : *props) {
      char const* name = nullptr;
      char const* value = nullptr;
      err = GetText(prop->name(), "property name", &name);
      if (err == kOrvErrNone) {
        err = GetText(prop->value(), "property value", &value);
      }
      if (err == kOrvErrNone) {
        err = node->SetProp(name, value, true);
      }
      if (err != kOrvErrNone) {
        return err;
      }
    }
  }
  return Answer(this, req, kOrvReqTypeRegistrySet);
}

OrvErr OrvRegistryServer::ProcessRegistryRemoveReq(OrvServerReq* req) {
  const OrvMsgRegistryRemoveReq* msg = nullptr;
  OrvRegistryMgrInst* inst = nullptr;
  char const* path = nullptr;
  char const* prop = nullptr;
  OrvErr err = ReadPathReq(req, &msg, &inst, &path);
  if (err == kOrvErrNone && msg->prop() != nullptr) {
    err = GetText(msg->prop(), "node property name", &prop);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  NodeRef node;
  err = FindNode(inst, path, &node);
  if (err != kOrvErrNone) {
    return err;
  }
  if (prop != nullptr) {
    node->RemoveProp(prop);
  } else if (node.get() == inst->GetRootNode()) {
    // The root cannot leave the tree; announcing its removal would tell listeners a lie.
    ORV_LOGE("The registry root \"%s\" cannot be removed.", path);
    return kOrvErrInvalidArg;
  } else {
    node->Remove();
  }
  return Answer(this, req, kOrvReqTypeRegistryRemove);
}

OrvErr OrvRegistryServer::ProcessRegistryLoadScriptReq(OrvServerReq* req) {
  const OrvMsgRegistryLoadScriptReq* msg = nullptr;
  OrvRegistryMgrInst* inst = nullptr;
  char const* script = nullptr;
  OrvErr err = ReadReq(req, &msg, &inst);
  if (err == kOrvErrNone) {
    err = GetText(msg->script(), "script to load", &script);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The script runs as a C string: a 0 byte inside would silently cut off what follows it.
  unsigned long const length = msg->script()->size() - 1;
  if (void const* zero = std::memchr(script, '\0', length)) {
    ORV_LOGE("Script to load holds a 0 byte at offset %zu.",
             static_cast<size_t>(static_cast<char const*>(zero) - script));
    return kOrvErrInvalidData;
  }
  // The lines before a failing one stay applied.
  err = OrvRegistryScriptParser::ParseRegScript(inst->GetRootNode(), script, msg->board_id_0(), msg->board_id_1());
  if (err != kOrvErrNone) {
    return err;
  }
  return Answer(this, req, kOrvReqTypeRegistryLoadScript);
}

OrvErr OrvRegistryServer::ProcessRegistryProdScriptReq(OrvServerReq* req) {
  OrvString script;
  OrvErr err = script.reserve(kProdScriptReserve);
  if (err != kOrvErrNone) {
    return err;
  }
  const OrvMsgRegistryProdScriptReq* msg = nullptr;
  OrvRegistryMgrInst* inst = nullptr;
  char const* path = nullptr;
  err = ReadPathReq(req, &msg, &inst, &path);
  if (err != kOrvErrNone) {
    return err;
  }
  NodeRef node;
  err = FindNode(inst, path, &node);
  if (err == kOrvErrNotFound && std::strcmp(path, kPersistPath) == 0) {
    // Detached and named with the whole path, so that it is produced as "+/persist".
    err = OrvRegistryNode::Create(kPersistPath, &node);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  inst->OnRegistryProdScriptReq(node.get());
  err = OrvRegistryScriptProducer::ProduceRegScript(node.get(), &script);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgRegistryProdScriptRespBuilder> payload;
  err = payload.Reserve(script.length() + kAnswerSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  auto bytes = payload.Fbb().CreateVector(reinterpret_cast<const uint8_t*>(script.c_str()), script.length() + 1);
  payload.Table()->add_script(bytes);
  return Answer(this, req, kOrvReqTypeRegistryProdScript, &payload);
}

}  // namespace orv
