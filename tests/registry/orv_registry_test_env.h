// The registry manager and its "Registry" server over the shared loopback client, and helpers
// that send the registry requests and read their answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_store.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// A fake device tree below a private platform root, for as long as the object lives.
class FakeDeviceTree {
 public:
  FakeDeviceTree() { compat::SetRoot(root_.path().c_str()); }
  ~FakeDeviceTree() { compat::SetRoot(nullptr); }
  FakeDeviceTree(const FakeDeviceTree&) = delete;
  FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;

  // The file behind a platform path.
  std::string Path(std::string const& platform_path) const { return root_.path() + platform_path; }
  std::string Item(char const* item) const {
    return Path(std::string(OrvRegistryStoreFile::kDeviceCdtPath) + "/" + item);
  }
  std::string Pcbcfg() const { return Path(OrvRegistryStoreFile::kDeviceMlbPath); }

  void SetItem(char const* item, std::string const& bytes) const { Write(Item(item), bytes); }
  void SetPcbcfg(std::string const& text) const { Write(Pcbcfg(), text); }
  // The five items of a CDT word, as 4-byte big-endian files.
  void SetCdt(uint32_t product, uint32_t stage, uint32_t major, uint32_t minor, uint32_t variant) const {
    SetItem(OrvRegistryStoreFile::kDeviceCdtProduct, Be32(product));
    SetItem(OrvRegistryStoreFile::kDeviceCdtStage, Be32(stage));
    SetItem(OrvRegistryStoreFile::kDeviceCdtMajor, Be32(major));
    SetItem(OrvRegistryStoreFile::kDeviceCdtMinor, Be32(minor));
    SetItem(OrvRegistryStoreFile::kDeviceCdtVariant, Be32(variant));
  }
  // Removes the whole device tree.
  void Clear() const { std::filesystem::remove_all(Path("/sys")); }

  static std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  }
  static void Write(std::string const& path, std::string const& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  TempDir root_;
};

// A detached subtree of `nodes` nodes (at most 256 children a node, so building it stays cheap)
// whose top holds `props` properties.
inline refcount::reffed_ptr<OrvRegistryNode> FillSubtree(char const* name, unsigned long nodes, unsigned long props) {
  refcount::reffed_ptr<OrvRegistryNode> top;
  EXPECT_EQ(OrvRegistryNode::Create(name, &top), kOrvErrNone);
  std::vector<refcount::reffed_ptr<OrvRegistryNode>> parents{top};
  for (unsigned long i = 1; i < nodes; ++i) {
    refcount::reffed_ptr<OrvRegistryNode> n;
    EXPECT_EQ(OrvRegistryNode::Create(("n" + std::to_string(i)).c_str(), &n), kOrvErrNone);
    EXPECT_EQ(parents[(i - 1) / 256]->AddChild(n.get()), kOrvErrNone);
    parents.push_back(n);
  }
  for (unsigned long i = 0; i < props; ++i) {
    EXPECT_EQ(top->SetProp(("p" + std::to_string(i)).c_str(), "v", false), kOrvErrNone);
  }
  return top;
}

class RegistryServerTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvRegistryServerUuid, &handle_), kOrvErrNone);
  }
  void TearDown() override {
    OrvRegistryMgr::Deinit();
    MsgTest::TearDown();
  }

  // Sends `req` to the registry server and waits; the answer's error, the answer in `resp`.
  OrvErr Send(OrvReq* req, OrvResp* resp = nullptr) {
    req->SetHandle(handle_);
    return Shared()->SendSyncRequest(req, resp, OrvTransportClient::kSyncRequestTimeoutNs);
  }

  struct Node {
    std::vector<std::pair<std::string, std::string>> props;
    std::vector<std::string> children;
  };

  // Reads a node with request 21.
  OrvErr Get(char const* path, Node* node) {
    OrvRegistryGetReq req(path);
    OrvResp resp;
    OrvErr err = Send(&req, &resp);
    if (err != kOrvErrNone) {
      return err;
    }
    const OrvMsgRegistryGetResp* msg = nullptr;
    err = OrvRespGetMsg(&resp, &msg);
    if (err != kOrvErrNone) {
      return err;
    }
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeRegistryGet);
    // Both vectors are always there, empty or not.
    EXPECT_NE(msg->props(), nullptr);
    EXPECT_NE(msg->nodes(), nullptr);
    *node = Node();
    if (msg->props() != nullptr) {
      for (const OrvMsgRegistryProp* p : *msg->props()) {
        node->props.emplace_back(Text(p->name()), Text(p->value()));
      }
    }
    if (msg->nodes() != nullptr) {
      for (const OrvMsgRegistryNode* n : *msg->nodes()) {
        node->children.push_back(Text(n->name()));
      }
    }
    return kOrvErrNone;
  }

  // Produces the script of a subtree with request 27.
  OrvErr Produce(char const* path, std::string* script) {
    OrvRegistryProdScriptReq req(path);
    OrvResp resp;
    OrvErr err = Send(&req, &resp);
    if (err != kOrvErrNone) {
      return err;
    }
    const OrvMsgRegistryProdScriptResp* msg = nullptr;
    err = OrvRespGetMsg(&resp, &msg);
    if (err != kOrvErrNone) {
      return err;
    }
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeRegistryProdScript);
    const flatbuffers::Vector<uint8_t>* bytes = msg->script();
    if (bytes == nullptr || bytes->size() == 0 || bytes->Get(bytes->size() - 1) != 0) {
      ADD_FAILURE() << "the produced script is not one text with its 0 byte";
      return kOrvErrMsg;
    }
    script->assign(reinterpret_cast<const char*>(bytes->data()), bytes->size() - 1);
    return kOrvErrNone;
  }

  // Runs a script with request 24.
  OrvErr Load(char const* script, uint32_t cdt = 0, uint32_t mlb = 0) {
    OrvRegistryLoadScriptReq req(script, cdt, mlb);
    return Send(&req);
  }

  static std::string Text(const flatbuffers::Vector<int8_t>* vec) {
    const char* text = nullptr;
    EXPECT_EQ(OrvFlatBuffersGetCString(vec, &text), kOrvErrNone);
    return text != nullptr ? text : "";
  }

  uint32_t handle_ = 0;
};

}  // namespace orv::test
