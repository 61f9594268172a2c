// The "Registry" server over the shared loopback client: get, set, remove, load and produce,
// the answers to malformed requests, and the client request classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_msg_reassembler.h"
#include "msg/orv_registry_req.h"
#include "registry/orv_registry_mgr.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/registry/orv_registry_recorder.h"
#include "tests/registry/orv_registry_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::RegistryServerTest;
using Props = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// The expected child order is load order, not alphabetical: the script adds /a/c before /a/b, so
// the answer must be c, b. A server that sorted its children would fail here.
TEST_F(RegistryServerTest, GetAnswersPropertiesAndChildrenInListOrder) {
  ASSERT_EQ(Load("+/\nloaded=1\n+/a\nx=1\ny=2\n+/a/c\n+/a/b\n+/e\n"), kOrvErrNone);
  Node node;
  ASSERT_EQ(Get("/", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"loaded", "1"}}));
  EXPECT_EQ(node.children, (Names{"a", "e"}));
  ASSERT_EQ(Get("/a", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"x", "1"}, {"y", "2"}}));
  EXPECT_EQ(node.children, (Names{"c", "b"}));
  ASSERT_EQ(Get("/e", &node), kOrvErrNone);
  EXPECT_TRUE(node.props.empty());
  EXPECT_TRUE(node.children.empty());
  // The capture starts after the successful gets, and only the lookup of the absent child should
  // log the path it was asked for.
  test::LogCapture log;
  EXPECT_EQ(Get("/a/missing", &node), kOrvErrNotFound);
  EXPECT_TRUE(log.Contains("Registry node \"/a/missing\" not found."));
}

// Sets go through the server while a recorder listens on /n. The recorder sees one event for each
// node created below /n and one for each property written, so it checks both the work done and its
// order.
TEST_F(RegistryServerTest, SetCreatesThePathAndSetsPropertiesInOrder) {
  test::Recorder events;
  auto handle = test::Listen("/n", 0x4000000a, &events);
  ASSERT_TRUE(handle);

  // A count of 0 with null arrays is a valid request: it creates the node and sets nothing. Since
  // neither /n nor /n/a exists yet, this one request makes three nodes, which the recorder sees as
  // the three events starting with 1.
  OrvRegistrySetReq bare("/n/a/b", 0, nullptr, nullptr);
  OrvResp resp;
  ASSERT_EQ(Send(&bare, &resp), kOrvErrNone);
  EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeRegistrySet);
  Node node;
  ASSERT_EQ(Get("/n/a", &node), kOrvErrNone);
  EXPECT_EQ(node.children, (Names{"b"}));
  ASSERT_EQ(Get("/n/a/b", &node), kOrvErrNone);
  EXPECT_TRUE(node.props.empty());

  // The name k is given twice. Its first write is superseded, and the replaced property moves to
  // the end of the list, so the node ends as m=2, k=3 instead of k=3, m=2. Both writes of k still
  // raise an event.
  char const* names[] = {"k", "m", "k"};
  char const* values[] = {"1", "2", "3"};
  OrvRegistrySetReq set("/n/a", 3, names, values);
  ASSERT_EQ(Send(&set), kOrvErrNone);
  ASSERT_EQ(Get("/n/a", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"m", "2"}, {"k", "3"}}));

  // The handler has run, and so have the listeners it called, before the answer came back.
  EXPECT_EQ(events.Calls(),
            (std::vector<std::string>{"1 /n", "1 /n/a", "1 /n/a/b", "3 /n/a k", "3 /n/a m", "3 /n/a k"}));
}

// A peer's sets and scripts fill the tree up to its bounds and no further: what would pass them
// is answered with 17 and leaves the tree as it was; a value replaced at the bound still goes in.
TEST_F(RegistryServerTest, SetsAndScriptsStopAtTheTreeBounds) {
  // Together with the root, this subtree leaves room for exactly one more node and one more
  // property. The script for /x then uses up both, which puts the two counters precisely on their
  // limits.
  refcount::reffed_ptr<OrvRegistryNode> fill =
      test::FillSubtree("fill", OrvRegistryNode::kMaxTreeNodes - 2, OrvRegistryNode::kMaxTreeProps - 1);
  ASSERT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath("/fill", fill.get()), kOrvErrNone);

  OrvRegistryLoadScriptReq last("+/x\nk=1\n", 0, 0);
  EXPECT_EQ(Send(&last), kOrvErrNone);
  EXPECT_EQ(OrvRegistryNode::TreeNodeCount(), OrvRegistryNode::kMaxTreeNodes);
  EXPECT_EQ(OrvRegistryNode::TreePropCount(), OrvRegistryNode::kMaxTreeProps);

  // Both requests need one node more than the tree may hold. The set carries no properties and the
  // script only a node line, so it is the node limit that refuses them, not the property limit.
  OrvRegistrySetReq node_over("/y", 0, nullptr, nullptr);
  EXPECT_EQ(Send(&node_over), kOrvErrFull);
  OrvRegistryLoadScriptReq script_over("+/z\n", 0, 0);
  EXPECT_EQ(Send(&script_over), kOrvErrFull);
  char const* names[] = {"k", "m"};
  char const* values[] = {"2", "3"};
  // Properties are applied in order and are not rolled back. Replacing k needs no new slot, so k
  // becomes 2; m would need one and ends the request with kOrvErrFull. A caller that gets this
  // code can therefore find part of its properties written.
  OrvRegistrySetReq set("/x", 2, names, values);
  EXPECT_EQ(Send(&set), kOrvErrFull);
  Node node;
  ASSERT_EQ(Get("/x", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"k", "2"}}));
  EXPECT_EQ(Get("/y", &node), kOrvErrNotFound);
  EXPECT_EQ(Get("/z", &node), kOrvErrNotFound);

  // Room a removal frees is there for the next request.
  OrvRegistryRemoveReq remove("/x", nullptr);
  // Removing /x gives back its node and its property, so the set of /y that was refused a moment
  // ago now succeeds.
  ASSERT_EQ(Send(&remove), kOrvErrNone);
  OrvRegistrySetReq node_again("/y", 0, nullptr, nullptr);
  EXPECT_EQ(Send(&node_again), kOrvErrNone);
}

// The second constructor argument decides what goes: a name removes that property, a null pointer
// removes the whole node. The cases cover both, together with absent targets and the root.
TEST_F(RegistryServerTest, RemoveTakesAPropertyOrTheNodeButNeverTheRoot) {
  ASSERT_EQ(Load("+/\nloaded=1\n+/a\nx=1\ny=2\n+/a/b\n"), kOrvErrNone);
  OrvRegistryRemoveReq prop("/a", "x");
  OrvResp resp;
  ASSERT_EQ(Send(&prop, &resp), kOrvErrNone);
  EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeRegistryRemove);
  // Removing a property that does not exist succeeds and changes nothing, while removing a node
  // that does not exist, further down, answers kOrvErrNotFound. Callers can repeat the first
  // without checking, but not the second.
  OrvRegistryRemoveReq absent_prop("/a", "nope");
  EXPECT_EQ(Send(&absent_prop), kOrvErrNone);
  Node node;
  ASSERT_EQ(Get("/a", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"y", "2"}}));

  OrvRegistryRemoveReq child("/a/b", nullptr);
  ASSERT_EQ(Send(&child), kOrvErrNone);
  EXPECT_EQ(Get("/a/b", &node), kOrvErrNotFound);
  ASSERT_EQ(Get("/a", &node), kOrvErrNone);
  EXPECT_TRUE(node.children.empty());
  OrvRegistryRemoveReq missing("/a/b", nullptr);
  EXPECT_EQ(Send(&missing), kOrvErrNotFound);

  test::LogCapture log;
  // All three spellings lead to the root, so the refusal has to hold for the resolved node and not
  // just for the text "/".
  for (char const* root : {"/", "", "//"}) {
    OrvRegistryRemoveReq remove_root(root, nullptr);
    EXPECT_EQ(Send(&remove_root), kOrvErrInvalidArg) << root;
  }
  EXPECT_EQ(log.CountContaining("cannot be removed."), 3);
  // After three refusals the root still has its property and its child, so nothing was removed
  // before the check.
  ASSERT_EQ(Get("/", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"loaded", "1"}}));
  EXPECT_EQ(node.children, (Names{"a"}));
}

TEST_F(RegistryServerTest, LoadUsesTheBoardIdentityAndKeepsTheLinesBeforeAFailure) {
  // The two conditions each guard the node line after them: ?+ compares the board id and &+ lists
  // accepted MLB numbers. With id 0x00120301 and MLB 7 both hold, so both children appear.
  char const* const script = "+/b\n?+0x00120301\n+/b/board\n&+5 7\n+/b/mlb\n";
  ASSERT_EQ(Load(script, 0x00120301, 7), kOrvErrNone);
  Node node;
  ASSERT_EQ(Get("/b", &node), kOrvErrNone);
  EXPECT_EQ(node.children, (Names{"board", "mlb"}));
  // The id differs from the listed one only in its last digit, so /c/board is skipped. The load
  // still succeeds and /c is kept, because an unmet condition is not an error.
  ASSERT_EQ(Load("+/c\n?+0x00120301\n+/c/board\n", 0x00120302, 7), kOrvErrNone);
  ASSERT_EQ(Get("/c", &node), kOrvErrNone);
  EXPECT_TRUE(node.children.empty());
  // 6 lies between 5 and 7 but matches neither, which shows that the numbers after &+ are a list
  // and not a range.
  ASSERT_EQ(Load("+/d\n&+5 7\n+/d/mlb\n", 0, 6), kOrvErrNone);
  ASSERT_EQ(Get("/d", &node), kOrvErrNone);
  EXPECT_TRUE(node.children.empty());

  // The node still collecting properties at the failing line is dropped with the rest.
  EXPECT_EQ(Load("+/ok\nv=1\n+/open\nw=2\n?bad\n+/after\n"), kOrvErrInvalidData);
  ASSERT_EQ(Get("/ok", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"v", "1"}}));
  EXPECT_EQ(Get("/open", &node), kOrvErrNotFound);
  EXPECT_EQ(Get("/after", &node), kOrvErrNotFound);
}

// The context must point to an int that outlives the registration, since the callback counts its
// runs through it.
void FillPersist(void* ctx, OrvRegistryNode* node) {
  ++*static_cast<int*>(ctx);
  EXPECT_EQ(node->SetProp("saved", "1", false), kOrvErrNone);
}

// Only the exact path /persist gets an answer when no such node exists. Another absent path, and
// even /persist with a trailing slash, gives kOrvErrNotFound.
TEST_F(RegistryServerTest, ProduceWritesTheSubtreeOrAnEmptyPersistNode) {
  std::string script;
  ASSERT_EQ(Produce("/persist", &script), kOrvErrNone);
  EXPECT_EQ(script, "+/persist\n");
  EXPECT_EQ(Produce("/other", &script), kOrvErrNotFound);
  EXPECT_EQ(Produce("/persist/", &script), kOrvErrNotFound);

  ASSERT_EQ(Load("+/p\nk=v\n+/p/q\nz=1\n"), kOrvErrNone);
  ASSERT_EQ(Produce("/p", &script), kOrvErrNone);
  // A blank line separates one node's block from the next, while a node without properties is
  // written as its path line alone.
  EXPECT_EQ(script, "+/p\nk=v\n\n+/p/q\nz=1\n");

  // The callbacks fill the stand-in node, which never joins the registry.
  int calls = 0;
  ASSERT_EQ(OrvRegistryMgr::inst_->RegisterProdScriptCallback(&FillPersist, &calls), kOrvErrNone);
  ASSERT_EQ(Produce("/persist", &script), kOrvErrNone);
  EXPECT_EQ(script, "+/persist\nsaved=1\n");
  EXPECT_EQ(calls, 1);
  Node node;
  EXPECT_EQ(Get("/persist", &node), kOrvErrNotFound);
  // The registration holds the address of the local calls, so it has to end before this function
  // returns.
  OrvRegistryMgr::inst_->UnregisterProdScriptCallback(&FillPersist);
}

using Fbb = flatbuffers::FlatBufferBuilder;
using TextVec = flatbuffers::Offset<flatbuffers::Vector<int8_t>>;

// Copies exactly the bytes given and adds no terminator, so a caller who wants a well-formed text
// must include the 0 byte. "/a" becomes a vector of 2 bytes, which the server rejects, while
// std::string("/\0", 2) is a proper root path.
TextVec Bytes(Fbb& fbb, std::string const& bytes) {
  return fbb.CreateVector(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size());
}

// Copies the finished buffer out, because the builder is a local of the calling function and takes
// its memory with it.
template <class Builder>
std::vector<uint8_t> Finished(OrvFbb<Builder>* payload) {
  return std::vector<uint8_t>(payload->Data(), payload->Data() + payload->Size());
}

// Payloads whose first text is `path` as raw bytes, for each request type.
std::vector<uint8_t> GetPayload(std::string const& path) {
  OrvFbb<OrvMsgRegistryGetReqBuilder> p;
  // FlatBuffers cannot create a vector while a table is under construction, so the vector has to
  // be made before the first field is added through Table(). The other payload functions keep the
  // same order.
  TextVec v = Bytes(p.Fbb(), path);
  p.Table()->add_path(v);
  return Finished(&p);
}

// Builds a set request for /s whose first property is well formed and whose second carries the
// given value as it stands. A value without its 0 byte makes the server fail midway, after first=1
// has been handled.
std::vector<uint8_t> SetPayload(std::string const& value) {
  OrvFbb<OrvMsgRegistrySetReqBuilder> p;
  // The explicit length keeps the 0 byte in the string; without it, construction from the literal
  // would stop in front of that byte.
  TextVec path = Bytes(p.Fbb(), std::string("/s\0", 3));
  auto good = CreateOrvMsgRegistryProp(p.Fbb(), Bytes(p.Fbb(), std::string("first\0", 6)),
                                       Bytes(p.Fbb(), std::string("1\0", 2)));
  auto bad = CreateOrvMsgRegistryProp(p.Fbb(), Bytes(p.Fbb(), std::string("second\0", 7)), Bytes(p.Fbb(), value));
  flatbuffers::Offset<OrvMsgRegistryProp> list[] = {good, bad};
  auto props = p.Fbb().CreateVector(list, 2);
  p.Table()->add_path(path);
  p.Table()->add_props(props);
  return Finished(&p);
}

// The name is added even when prop is empty, so the server sees a vector of length 0 and not a
// missing field.
std::vector<uint8_t> RemovePayload(std::string const& prop) {
  OrvFbb<OrvMsgRegistryRemoveReqBuilder> p;
  TextVec path = Bytes(p.Fbb(), std::string("/\0", 2));
  TextVec name = Bytes(p.Fbb(), prop);
  p.Table()->add_path(path);
  p.Table()->add_prop(name);
  return Finished(&p);
}

// Sets only a board id, which yields a valid table that lacks the script.
std::vector<uint8_t> LoadPayloadWithoutScript() {
  OrvFbb<OrvMsgRegistryLoadScriptReqBuilder> p;
  p.Table()->add_board_id_0(1);
  return Finished(&p);
}

std::vector<uint8_t> LoadPayload(std::string const& script) {
  OrvFbb<OrvMsgRegistryLoadScriptReqBuilder> p;
  TextVec v = Bytes(p.Fbb(), script);
  p.Table()->add_script(v);
  return Finished(&p);
}

std::vector<uint8_t> ProducePayload(std::string const& path) {
  OrvFbb<OrvMsgRegistryProdScriptReqBuilder> p;
  TextVec v = Bytes(p.Fbb(), path);
  p.Table()->add_path(v);
  return Finished(&p);
}

// One raw request and the answer expected for it. The payload counts only when with_payload is
// set; otherwise the request goes out with no data at all, which is a different case from an empty
// vector inside a table.
struct BadReq {
  char const* what;
  OrvReqType type;
  bool with_payload;
  std::vector<uint8_t> payload;
  OrvErr err;
  char const* log;  // a line the server logs; empty for none checked
};

TEST_F(RegistryServerTest, MalformedRequestsAreAnsweredWithTheirCodes) {
  // The offset in the 0-byte script case comes from its first two lines: "+/z\n" and "x=1\n" are 4
  // characters each, so the 0 byte sits at offset 8. The last two rows carry a valid path, so only
  // their type can cause the refusal.
  BadReq const cases[] = {
      {"get: path without its 0 byte", kOrvReqTypeRegistryGet, true, GetPayload("/a"), kOrvErrMsg,
       "Failed to get node path with error 5."},
      {"get: empty path vector", kOrvReqTypeRegistryGet, true, GetPayload(""), kOrvErrMsg,
       "Failed to get node path with error 5."},
      {"get: no payload", kOrvReqTypeRegistryGet, false, {}, kOrvErrMsg, "No ORV message data."},
      {"get: payload that is no table",
       kOrvReqTypeRegistryGet,
       true,
       {1, 2, 3, 4, 5, 6, 7, 8},
       kOrvErrMsg,
       "Malformed ORV message."},
      {"set: second value without its 0 byte", kOrvReqTypeRegistrySet, true, SetPayload("2"), kOrvErrMsg,
       "Failed to get property value with error 5."},
      {"remove: empty property vector", kOrvReqTypeRegistryRemove, true, RemovePayload(""), kOrvErrMsg,
       "Failed to get node property name with error 5."},
      {"load: no script", kOrvReqTypeRegistryLoadScript, true, LoadPayloadWithoutScript(), kOrvErrMsg,
       "Failed to get script to load with error 5."},
      {"load: script with a 0 byte inside", kOrvReqTypeRegistryLoadScript, true,
       LoadPayload(std::string("+/z\nx=1\n\0+/y\n\0", 15)), kOrvErrInvalidData,
       "Script to load holds a 0 byte at offset 8."},
      {"produce: path without its 0 byte", kOrvReqTypeRegistryProdScript, true, ProducePayload("/persist"), kOrvErrMsg,
       "Failed to get node path with error 5."},
      {"unsupported type", 99, true, GetPayload(std::string("/\0", 2)), kOrvErrUnsupported, ""},
      {"no type", 0, true, GetPayload(std::string("/\0", 2)), kOrvErrUnsupported, ""},
  };
  for (BadReq const& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case matters because several rows expect the same text, and a line
    // left by an earlier row would satisfy the check.
    test::LogCapture log;
    // The plain request is used because the typed classes take C strings and cannot express a text
    // without its 0 byte.
    OrvReq req;
    req.SetReqType(c.type);
    if (c.with_payload) {
      ASSERT_EQ(req.SetData(c.payload.data(), c.payload.size()), kOrvErrNone);
    }
    EXPECT_EQ(Send(&req), c.err);
    if (c.log[0] != '\0') {
      EXPECT_TRUE(log.Contains(c.log));
    }
  }
  // The set request that failed on its second property kept the first.
  Node node;
  ASSERT_EQ(Get("/s", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"first", "1"}}));
  // The script with a 0 byte inside was refused as a whole.
  EXPECT_EQ(Get("/z", &node), kOrvErrNotFound);
}

// A request type that the registry does not handle itself must still get the base server's answer.
// The echo has to return the same 40 bytes, in contrast to type 99 above, which nobody handles.
TEST_F(RegistryServerTest, EchoStillReachesTheBaseServer) {
  OrvReq req;
  std::vector<uint8_t> bytes = test::Pattern(40);
  test::BuildEcho(&req, handle_, bytes);
  OrvResp resp;
  ASSERT_EQ(Send(&req, &resp), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&resp), bytes);
}

TEST_F(RegistryServerTest, ARequestThatCannotBeBuiltIsSentWithoutPayload) {
  test::LogCapture log;
  // One null name spoils the whole request on the client side, before anything is sent. The valid
  // pair a=1 is therefore not applied, unlike a bad property found by the server, which leaves the
  // earlier ones in place.
  char const* names[] = {"a", nullptr};
  char const* values[] = {"1", "2"};
  OrvRegistrySetReq set("/never", 2, names, values);
  EXPECT_EQ(Send(&set), kOrvErrMsg);
  EXPECT_TRUE(log.Contains("Registry set request of 2 properties lacks a name or a value."));
  // Null arrays are accepted with a count of 0 but not with a count of 1. The constructor reports
  // no error to its caller; the failure shows only in the answer, kOrvErrMsg.
  OrvRegistrySetReq no_arrays("/never", 1, nullptr, nullptr);
  EXPECT_EQ(Send(&no_arrays), kOrvErrMsg);
  Node node;
  EXPECT_EQ(Get("/never", &node), kOrvErrNotFound);

  OrvRegistryGetReq no_path(nullptr);
  EXPECT_EQ(Send(&no_path), kOrvErrMsg);
  OrvRegistryLoadScriptReq no_script(nullptr, 0, 0);
  EXPECT_EQ(Send(&no_script), kOrvErrMsg);
}

TEST_F(RegistryServerTest, ClientsOnSeveralThreadsAreServedOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed
  // for the counters.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // running.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        std::string const path = "/t" + std::to_string(t);
        std::string const value = std::to_string(i);
        char const* names[] = {"v"};
        char const* values[] = {value.c_str()};
        OrvRegistrySetReq set(path.c_str(), 1, names, values);
        Node node;
        // Each thread owns its path, so the get must return exactly the value this round has just
        // set. A mixed-up answer or a lost write counts as a failure whatever the other threads
        // are doing.
        if (Send(&set) != kOrvErrNone || Get(path.c_str(), &node) != kOrvErrNone || node.props != Props{{"v", value}}) {
          ++failures[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, which also keep the captured locals alive until
  // the threads are done.
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  Node root;
  ASSERT_EQ(Get("/", &root), kOrvErrNone);
  // The 100 sets touch only 4 paths, so repeated sets must reuse their node and not add another.
  EXPECT_EQ(root.children.size(), static_cast<size_t>(kThreads));
}

// A script far larger than one channel message, and the produced script of what it loaded,
// cross the co-processor channels in fragments; a message larger than a receiver reassembles
// is refused by the sender at once.
TEST_F(RegistryServerTest, LargeScriptsAndProducedAnswersCrossTheChannels) {
  test::TempDir devices;
  // The device directory is static state shared by the whole process. It is set before the peer
  // and the client are created, and put back at the end.
  ASSERT_EQ(KfeTransportClient::SetDeviceDir(devices.path().c_str()), kOrvErrNone);
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(devices.path().c_str(), "orv_large", &peer), kOrvErrNone);
  refcount::reffed_ptr<OrvTransportClient> client;
  ASSERT_EQ(OrvTransportClient::Create(&client, {"orv_large", "orv_large.non_wake_up", 1}), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return client->IsConnected(); }));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  uint32_t handle = 0;
  ASSERT_EQ(OrvClientGetServer(client.get(), &kOrvRegistryServerUuid, &handle), kOrvErrNone);

  std::string script = "+/big\n";
  // Each line is 44 bytes, as both numbers keep six digits. The loop stops after 6982 lines with
  // 307214 bytes, just past the 300 KiB it asks for.
  for (int i = 0; script.size() < 300 * 1024; ++i) {
    char line[64];
    std::snprintf(line, sizeof(line), "p%06d=value-%06d-of-a-long-board-script\n", i, i);
    script += line;
  }
  OrvRegistryLoadScriptReq load(script.c_str(), 0, 0);
  // These requests bypass the fixture's helper, so the handle looked up on this client has to be
  // put in by hand.
  load.SetHandle(handle);
  ASSERT_EQ(client->SendSyncRequest(&load, nullptr, test::kLargeRequestTimeoutNs), kOrvErrNone);

  OrvRegistryProdScriptReq produce("/big");
  produce.SetHandle(handle);
  OrvResp resp;
  ASSERT_EQ(client->SendSyncRequest(&produce, &resp, test::kLargeRequestTimeoutNs), kOrvErrNone);
  const OrvMsgRegistryProdScriptResp* msg = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
  ASSERT_NE(msg->script(), nullptr);
  // The script vector ends with a 0 byte, which is left out of the comparison.
  std::string produced(reinterpret_cast<const char*>(msg->script()->data()), msg->script()->size() - 1);
  // The text comes back byte for byte because the script has one node, so no blank lines are
  // added, and its property names are unique, so none changes place.
  EXPECT_EQ(produced, script);

  // One byte over the limit before any message overhead. The first 6 characters and the last are
  // overwritten to form a well-formed script with a single huge property, so size is the only
  // reason to refuse it.
  std::string huge(OrvMsgReassembler::kMaxTotalSize + 1, 'x');
  std::memcpy(huge.data(), "+/h\nk=", 6);
  huge.back() = '\n';
  OrvRegistryLoadScriptReq too_big(huge.c_str(), 0, 0);
  too_big.SetHandle(handle);
  // An unchanged count after the failed send shows that not even a first fragment left the client.
  uint64_t sent_before = peer->received(false);
  EXPECT_EQ(client->SendSyncRequest(&too_big, nullptr, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrTooBig);
  EXPECT_EQ(peer->received(false), sent_before);

  // The client is released before the peer it talks to, and the directory is reset once neither of
  // them is left.
  client->Disconnect();
  client.reset();
  peer.reset();
  EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
}

// Answers whose size the registry's contents decide are sized before they are built: with
// every allocation of the handler failing in turn, each answer is given or refused with 6, and
// the process never stops on a builder that cannot grow.
TEST_F(RegistryServerTest, LargeAnswersUnderAllocationFailuresAreRefusedNotFatal) {
  std::string script = "+/wide\n";
  // The 400 properties come to about 21 KB of script, so the answers are far too large for a small
  // initial buffer.
  for (int i = 0; i < 400; ++i) {
    script += "prop" + std::to_string(i) + "=a-value-long-enough-to-need-several-kilobytes\n";
  }
  ASSERT_EQ(Load(script.c_str()), kOrvErrNone);
  // The server is driven directly, without the loopback client, so that the injected failures hit
  // the handler's own allocations. The node is loaded beforehand, while allocation still works.
  refcount::reffed_ptr<OrvServer> server;
  ASSERT_EQ(OrvServerMgr::FindServer(&kOrvRegistryServerUuid, &server), kOrvErrNone);
  auto transport = test::SinkServerTransport::Create();
  OrvRegistryGetReq get("/wide");
  OrvRegistryProdScriptReq produce("/wide");
  // The casts give both elements one type, which the braced list needs for the loop to compile.
  for (OrvReq* req : {static_cast<OrvReq*>(&get), static_cast<OrvReq*>(&produce)}) {
    int refused = test::RunUnderEachAllocFailure(server.get(), test::Bytes(req->Msg()), transport.get());
    // At least one refusal proves that the injected failures really reached the code that builds
    // the answer.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
}  // namespace orv
