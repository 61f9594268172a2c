#include "msg/orv_registry_req.h"

#include "core/orv_log.h"

namespace orv {
namespace {

using Text = flatbuffers::Offset<flatbuffers::Vector<int8_t>>;

// The property vector of `n` entries whose name and value texts `text_at(i, 0)` and
// `text_at(i, 1)` give.
template <class TextAt>
OrvErr BuildPropVector(flatbuffers::FlatBufferBuilder& fbb, unsigned long n, TextAt text_at,
                       OrvMsgRegistryPropVector* out) {
  OrvVector<flatbuffers::Offset<OrvMsgRegistryProp>, kOrvHeapMain> tables;
  if (tables.resize(n) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate a list of FlatBuffer registry property table of length %zu.", static_cast<size_t>(n));
    return kOrvErrNoMem;
  }
  for (unsigned long i = 0; i < n; ++i) {
    Text name = OrvFbbCreateText(fbb, text_at(i, 0));
    Text value = OrvFbbCreateText(fbb, text_at(i, 1));
    tables[i] = CreateOrvMsgRegistryProp(fbb, name, value);
  }
  *out = fbb.CreateVector(tables.data(), n);
  return kOrvErrNone;
}

// Finishes `req` with `payload`, or without any payload when it cannot be stored.
template <class Builder>
void FinishWithPayload(OrvReq* req, OrvFbb<Builder>* payload) {
  OrvErr err = req->SetPayload(payload);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set registry request payload with error %d.", static_cast<int>(err));
  }
  req->OrvReq::Finish();
}

// A text field, or nothing for a null text.
Text OptionalText(flatbuffers::FlatBufferBuilder& fbb, char const* text) {
  return text != nullptr ? OrvFbbCreateText(fbb, text) : Text();
}

// Finishes a request whose payload is a node path alone.
template <class Builder>
void FinishPathReq(OrvReq* req, OrvFbb<Builder>* payload, char const* path) {
  Text text = OptionalText(payload->Fbb(), path);
  payload->Table()->add_path(text);
  FinishWithPayload(req, payload);
}

}  // namespace

OrvErr OrvMsgCreatePropVector(OrvVector<OrvString, kOrvHeapMain>& names, OrvVector<OrvString, kOrvHeapMain>& values,
                              flatbuffers::FlatBufferBuilder& builder, OrvMsgRegistryPropVector* out) {
  if (values.size() < names.size()) {
    ORV_LOGE("Registry property lists of %zu names and %zu values.", static_cast<size_t>(names.size()),
             static_cast<size_t>(values.size()));
    return kOrvErrInvalidArg;
  }
  return BuildPropVector(
      builder, names.size(), [&](unsigned long i, int which) { return (which == 0 ? names : values)[i].c_str(); }, out);
}

OrvRegistryGetReq::OrvRegistryGetReq(char const* path) : path_(path) { SetReqType(kOrvReqTypeRegistryGet); }

void OrvRegistryGetReq::Finish() {
  if (IsFinished()) {
    return;
  }
  FinishPathReq(this, &payload_, path_);
}

OrvRegistrySetReq::OrvRegistrySetReq(char const* path, int count, char const* const* names, char const* const* values)
    : path_(path), count_(count), names_(names), values_(values) {
  SetReqType(kOrvReqTypeRegistrySet);
}

void OrvRegistrySetReq::Finish() {
  if (IsFinished()) {
    return;
  }
  flatbuffers::FlatBufferBuilder& fbb = payload_.Fbb();
  Text path = OptionalText(fbb, path_);
  OrvMsgRegistryPropVector props;
  if (count_ >= 1) {
    bool complete = names_ != nullptr && values_ != nullptr;
    for (int i = 0; complete && i < count_; ++i) {
      complete = names_[i] != nullptr && values_[i] != nullptr;
    }
    // An entry without text would set an empty name or value: nothing is sent rather than that.
    if (!complete) {
      ORV_LOGE("Registry set request of %d properties lacks a name or a value.", count_);
      OrvReq::Finish();
      return;
    }
    OrvErr err = BuildPropVector(
        fbb, static_cast<unsigned long>(count_),
        [this](unsigned long i, int which) { return (which == 0 ? names_ : values_)[i]; }, &props);
    if (err != kOrvErrNone) {
      OrvReq::Finish();
      return;
    }
  }
  OrvMsgRegistrySetReqBuilder* table = payload_.Table();
  table->add_path(path);
  table->add_props(props);
  FinishWithPayload(this, &payload_);
}

OrvRegistryRemoveReq::OrvRegistryRemoveReq(char const* path, char const* prop) : path_(path), prop_(prop) {
  SetReqType(kOrvReqTypeRegistryRemove);
}

void OrvRegistryRemoveReq::Finish() {
  if (IsFinished()) {
    return;
  }
  Text path = OptionalText(payload_.Fbb(), path_);
  Text prop = OptionalText(payload_.Fbb(), prop_);
  OrvMsgRegistryRemoveReqBuilder* table = payload_.Table();
  table->add_path(path);
  table->add_prop(prop);
  FinishWithPayload(this, &payload_);
}

OrvRegistryLoadScriptReq::OrvRegistryLoadScriptReq(char const* script, uint32_t dev_cdt_info, uint32_t dev_mlb_info)
    : script_(script), dev_cdt_info_(dev_cdt_info), dev_mlb_info_(dev_mlb_info) {
  SetReqType(kOrvReqTypeRegistryLoadScript);
}

void OrvRegistryLoadScriptReq::Finish() {
  if (IsFinished()) {
    return;
  }
  Text script = OptionalText(payload_.Fbb(), script_);
  OrvMsgRegistryLoadScriptReqBuilder* table = payload_.Table();
  table->add_script(script);
  // 0 is the default and is not written.
  table->add_board_id_0(dev_cdt_info_);
  table->add_board_id_1(dev_mlb_info_);
  FinishWithPayload(this, &payload_);
}

OrvRegistryProdScriptReq::OrvRegistryProdScriptReq(char const* path) : path_(path) {
  SetReqType(kOrvReqTypeRegistryProdScript);
}

void OrvRegistryProdScriptReq::Finish() {
  if (IsFinished()) {
    return;
  }
  FinishPathReq(this, &payload_, path_);
}

}  // namespace orv
