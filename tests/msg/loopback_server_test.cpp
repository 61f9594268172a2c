// Requests over the shared loopback client to servers registered with the server manager: handle
// assignment, get-server, echo inline and on a worker, the manager's error answers, timeouts and
// the "server_stat" rows.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/orv_runtime_fixture.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::MsgTest;

// Answers nothing; keeps the last request so the test can answer it later.
class SilentServer : public OrvServer {
 public:
  explicit SilentServer(const OrvUuid* id) : OrvServer(id) {}
  OrvErr ProcessReq(OrvServerReq* req) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.reset(req);
    ++count_;
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvServerReq> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  refcount::reffed_ptr<OrvServerReq> last_;
  int count_ = 0;
};

template <class T = OrvServer>
refcount::reffed_ptr<T> AddServer(const OrvUuid* id, const char* name = "") {
  refcount::reffed_ptr<T> server(new T(id), refcount::kAdoptRef);
  server->SetName(name);
  EXPECT_EQ(OrvServerMgr::AddServer(server.get()), kOrvErrNone);
  return server;
}

TEST_F(MsgTest, HandlesFromTwoInRegistrationOrderAndGetServerFindsThem) {
  OrvUuid a = test::TestUuid(10);
  OrvUuid b = test::TestUuid(20);
  auto first = AddServer(&a);
  auto second = AddServer(&b);
  // Handles are unique for the life of the process, so an earlier start of the managers in this
  // process may have used some: the first here is at least 2 and the next follows it.
  const uint32_t base = first->handle();
  EXPECT_GE(base, 2u);
  EXPECT_EQ(second->handle(), base + 1);

  uint32_t handle = 0;
  EXPECT_EQ(OrvClientGetServer(Shared(), &a, &handle), kOrvErrNone);
  EXPECT_EQ(handle, base);
  EXPECT_EQ(OrvClientGetServer(Shared(), &b, &handle), kOrvErrNone);
  EXPECT_EQ(handle, base + 1);

  test::LogCapture log;
  OrvUuid unknown = test::TestUuid(99);
  handle = 1234;
  EXPECT_EQ(OrvClientGetServer(Shared(), &unknown, &handle), kOrvErrNotFound);
  EXPECT_EQ(handle, 1234u);
  EXPECT_TRUE(log.Contains("Error getting server: 7."));

  // A newer server with the same identifier hides the older one.
  auto newer = AddServer(&a);
  EXPECT_EQ(OrvClientGetServer(Shared(), &a, &handle), kOrvErrNone);
  EXPECT_EQ(handle, newer->handle());

  // Removed servers are not found and their handles are not given out again.
  OrvServerMgr::RemoveServer(newer.get());
  OrvServerMgr::RemoveServer(first.get());
  EXPECT_EQ(OrvClientGetServer(Shared(), &a, &handle), kOrvErrNotFound);
  auto later = AddServer(&a);
  EXPECT_EQ(later->handle(), base + 3);
  OrvServerMgr::RemoveServer(second.get());
  OrvServerMgr::RemoveServer(later.get());
}

TEST_F(MsgTest, GetServerIdentifierLengths) {
  OrvUuid id = test::TestUuid(30);
  auto server = AddServer(&id);
  struct Case {
    size_t length;
    OrvErr err;
  };
  for (Case c : {Case{15, kOrvErrMsg}, Case{16, kOrvErrNone}, Case{17, kOrvErrNone}}) {
    std::vector<uint8_t> bytes(id.bytes, id.bytes + 16);
    bytes.resize(c.length, 0xEE);
    OrvFbb<OrvMsgGetServerReqBuilder> payload;
    auto vec = payload.Fbb().CreateVector(bytes.data(), bytes.size());
    payload.Table()->add_uuid(vec);
    OrvReq req;
    req.SetReqType(kOrvReqTypeGetServer);
    req.SetHandle(kOrvServerMgrHandle);
    ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
    OrvResp resp;
    EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), c.err) << c.length;
    if (c.err == kOrvErrNone) {
      const OrvMsgGetServerResp* out = nullptr;
      ASSERT_EQ(OrvRespGetMsg(&resp, &out), kOrvErrNone);
      EXPECT_EQ(out->handle(), server->handle());
      EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeGetServer);
    }
  }
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, EchoRoundTripsInlineAndOnAWorker) {
  auto worker = NewWorker("EchoWorker");
  for (bool own_worker : {false, true}) {
    OrvUuid id = test::TestUuid(own_worker ? 40 : 50);
    refcount::reffed_ptr<OrvServer> server(new OrvServer(&id), refcount::kAdoptRef);
    server->SetWorker(own_worker ? worker.get() : nullptr);
    ASSERT_EQ(OrvServerMgr::AddServer(server.get()), kOrvErrNone);
    std::vector<uint8_t> bytes = test::Pattern(300, own_worker ? 3 : 4);
    OrvReq req;
    test::BuildEcho(&req, server->handle(), bytes);
    OrvResp resp;
    EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
    EXPECT_EQ(test::EchoBytes(&resp), bytes) << own_worker;
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeEcho);
    EXPECT_EQ(resp.Header()->req_id(), req.ReqId());
    EXPECT_EQ(server->stat().req_count, 1u);
    OrvServerMgr::RemoveServer(server.get());
  }
  worker->Stop();
}

TEST_F(MsgTest, InlineServerAnswersBeforeTheSendReturns) {
  OrvUuid id = test::TestUuid(60);
  auto server = AddServer(&id);
  server->SetWorker(nullptr);
  struct Outcome {
    int calls = 0;
    OrvErr err = static_cast<OrvErr>(99);  // no code: not yet answered
  } outcome;
  OrvReq req;
  test::BuildEcho(&req, server->handle(), test::Pattern(8));
  OrvReqCallback callback = [](OrvReq*, const OrvResp* resp, void* cookie) {
    Outcome* o = static_cast<Outcome*>(cookie);
    ++o->calls;
    o->err = resp->Err();
  };
  EXPECT_EQ(Shared()->SendRequest(&req, callback, &outcome), kOrvErrNone);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.err, kOrvErrNone);
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, ManagerAnswersUnknownHandleAndUnsupportedType) {
  OrvUuid id = test::TestUuid(70);
  auto server = AddServer(&id);
  struct Case {
    uint32_t handle;
    OrvReqType type;
    OrvErr err;
  };
  const Case cases[] = {
      {999, kOrvReqTypeEcho, kOrvErrNotFound},
      {0, kOrvReqTypeEcho, kOrvErrNotFound},
      {server->handle(), kOrvReqTypeStartSampling, kOrvErrUnsupported},
      {kOrvServerMgrHandle, kOrvReqTypeStatList, kOrvErrUnsupported},
      {kOrvServerMgrHandle, kOrvReqTypeEcho, kOrvErrNone},
  };
  for (const Case& c : cases) {
    OrvReq req;
    test::BuildEcho(&req, c.handle, test::Pattern(4), c.type);
    OrvResp resp;
    EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), c.err)
        << c.handle << " " << c.type;
    EXPECT_EQ(resp.Header() != nullptr, c.err == kOrvErrNone);
  }
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, SilentServerTimesOutAndItsLateAnswerIsDropped) {
  OrvUuid id = test::TestUuid(80);
  auto server = AddServer<SilentServer>(&id);
  OrvReq req;
  test::BuildEcho(&req, server->handle(), test::Pattern(16));
  OrvResp resp;
  EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, 20000000), kOrvErrTimeout);
  EXPECT_EQ(resp.Header(), nullptr);
  EXPECT_EQ(resp.Err(), kOrvErrNone);

  // The late answer reaches the client, which has nothing pending under that id.
  refcount::reffed_ptr<OrvServerReq> late = server->Last();
  ASSERT_TRUE(late);
  uint64_t rx_before = OrvTransportMgr::msg_stat_.rx_nwu_count;
  EXPECT_EQ(server->ProcessEchoReq(late.get()), kOrvErrNone);
  EXPECT_EQ(OrvTransportMgr::msg_stat_.rx_nwu_count, rx_before + 1);
  EXPECT_EQ(resp.Header(), nullptr);
  late = nullptr;
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, CallbackMaySendTheNextRequestOnTheSameClient) {
  OrvUuid id = test::TestUuid(90);
  auto server = AddServer(&id);
  server->SetWorker(nullptr);
  struct Chain {
    OrvReq second;
    std::atomic<int> first_calls{0};
    std::atomic<int> second_calls{0};
    std::atomic<OrvErr> second_send{static_cast<OrvErr>(99)};  // no code: not yet sent
  } chain;
  test::BuildEcho(&chain.second, server->handle(), test::Pattern(5));
  OrvReq first;
  test::BuildEcho(&first, server->handle(), test::Pattern(6));
  OrvReqCallback first_done = [](OrvReq*, const OrvResp*, void* cookie) {
    Chain* c = static_cast<Chain*>(cookie);
    ++c->first_calls;
    OrvReqCallback next = [](OrvReq*, const OrvResp*, void* cookie) { ++static_cast<Chain*>(cookie)->second_calls; };
    c->second_send.store(OrvSharedLoopbackTransportClient::transport_client_->SendRequest(&c->second, next, c));
  };
  ASSERT_EQ(Shared()->SendRequest(&first, first_done, &chain), kOrvErrNone);
  // The nested send only queued; the outer flusher delivered it once the first delivery returned.
  EXPECT_EQ(chain.first_calls.load(), 1);
  EXPECT_EQ(chain.second_send.load(), kOrvErrNone);
  EXPECT_EQ(chain.second_calls.load(), 1);
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, DisconnectedClientRefusesAndListsNothing) {
  OrvUuid id = test::TestUuid(100);
  auto server = AddServer<SilentServer>(&id);
  Shared()->Disconnect();
  EXPECT_FALSE(Shared()->IsConnected());
  int calls = 0;
  {
    OrvReq req;
    test::BuildEcho(&req, server->handle(), test::Pattern(3));
    OrvReqCallback count = [](OrvReq*, const OrvResp*, void* cookie) { ++*static_cast<int*>(cookie); };
    EXPECT_EQ(Shared()->SendRequest(&req, count, &calls), kOrvErrIo);
    // A refused request completes neither now nor by a later cancellation.
    req.Cancel(kOrvErrCancelled);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Shared()->Connect(), kOrvErrNone);
  OrvReq req;
  test::BuildEcho(&req, server->handle(), test::Pattern(3));
  EXPECT_EQ(Shared()->SendSyncRequest(&req, nullptr, 10000000), kOrvErrTimeout);
  EXPECT_EQ(server->count(), 1);
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, EveryLoopbackDeliveryCountsBothWays) {
  OrvUuid id = test::TestUuid(110);
  auto server = AddServer(&id);
  uint64_t tx = OrvTransportMgr::msg_stat_.tx_nwu_count;
  uint64_t rx = OrvTransportMgr::msg_stat_.rx_nwu_count;
  OrvReq req;
  test::BuildEcho(&req, server->handle(), test::Pattern(3));
  ASSERT_EQ(Shared()->SendSyncRequest(&req, nullptr, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  // The request and its response.
  EXPECT_EQ(OrvTransportMgr::msg_stat_.tx_nwu_count, tx + 2);
  EXPECT_EQ(OrvTransportMgr::msg_stat_.rx_nwu_count, rx + 2);
  EXPECT_EQ(test::ReadValue("msg_stat", 0, "tx_nwu_count"), std::to_string(tx + 2));
  OrvServerMgr::RemoveServer(server.get());
}

// A request whose private copy finds no memory is still answered, with 6 and its id, so that its
// client need not wait out its timeout.
TEST_F(MsgTest, ARequestWithoutMemoryForItsCopyIsAnsweredWithNoMem) {
  auto transport = test::SinkServerTransport::Create();
  OrvReq req;
  test::BuildEcho(&req, kOrvServerMgrHandle, test::Pattern(3));
  req.Finish();
  std::vector<uint8_t> env = test::Bytes(req.Msg());
  const OrvMsg* msg = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(env.data(), env.size(), &msg), kOrvErrNone);
  // The request object, then its header copy.
  for (long fail_after : {0L, 1L}) {
    SCOPED_TRACE(fail_after);
    int sent = transport->sent();
    compat::FailAllocAfter(fail_after);
    EXPECT_EQ(OrvServerMgr::ProcessReq(transport.get(), msg), kOrvErrNoMem);
    compat::FailAllocAfter(-1);
    ASSERT_EQ(transport->sent(), sent + 1);
    const OrvMsg* answer = nullptr;
    ASSERT_EQ(OrvMsgVerifyBuffer(transport->last().data(), transport->last().size(), &answer), kOrvErrNone);
    EXPECT_EQ(answer->type(), kOrvMsgTypeResp);
    const OrvMsgResp* header = nullptr;
    ASSERT_EQ(OrvMsgVerifyNested(answer->data(), &header), kOrvErrNone);
    EXPECT_EQ(header->req_id(), req.ReqId());
    EXPECT_EQ(header->err(), static_cast<uint32_t>(kOrvErrNoMem));
  }
  // A malformed header has no id to answer.
  std::vector<uint8_t> junk = test::Envelope(kOrvMsgTypeReq, std::vector<uint8_t>(16, 0xFF));
  ASSERT_EQ(OrvMsgVerifyBuffer(junk.data(), junk.size(), &msg), kOrvErrNone);
  int sent = transport->sent();
  EXPECT_EQ(OrvServerMgr::ProcessReq(transport.get(), msg), kOrvErrMsg);
  EXPECT_EQ(transport->sent(), sent);
}

TEST_F(MsgTest, SharedClientCreateAndDestroy) {
  OrvSharedLoopbackTransportClient::Destroy();
  EXPECT_FALSE(OrvSharedLoopbackTransportClient::transport_client_);
  // Without a shared client nothing happens.
  OrvSharedLoopbackTransportClient::Destroy();
  EXPECT_FALSE(OrvSharedLoopbackTransportClient::transport_client_);

  test::LogCapture log;
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvSharedLoopbackTransportClient::Create(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(log.Contains("Failed to create loopback transport, err = 6"));
  EXPECT_FALSE(OrvSharedLoopbackTransportClient::transport_client_);
  ASSERT_EQ(OrvSharedLoopbackTransportClient::Create(), kOrvErrNone);
  uint32_t handle = 0;
  OrvUuid unknown = test::TestUuid(1);
  EXPECT_EQ(OrvClientGetServer(Shared(), &unknown, &handle), kOrvErrNotFound);
}

TEST_F(MsgTest, TransportReadyIsMetOnceConnectedAndStaysMet) {
  refcount::reffed_ptr<OrvTransportClient> client;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&client, kOrvHeapMain), kOrvErrNone);
  ASSERT_NE(client->transport_ready(), nullptr);
  EXPECT_TRUE(client->transport_ready()->IsMet());
  EXPECT_TRUE(test::StatHasRow("precondition_stat", "Transport ready"));
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(client->transport_ready()->IsMet());
  EXPECT_EQ(client->transport_ready()->Wait(1000000), kOrvErrNone);
}

TEST_F(MsgTest, LoopbackRefusesAboveItsMaximum) {
  refcount::reffed_ptr<OrvTransportClient> client;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&client, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  static_cast<OrvLoopbackTransportClient*>(client.get())->SetMaxMsgSize(1000);
  OrvUuid id = test::TestUuid(120);
  auto server = AddServer(&id);
  // Fragmented on the way in and on the way back.
  OrvReq req;
  std::vector<uint8_t> bytes = test::Pattern(3000);
  test::BuildEcho(&req, server->handle(), bytes);
  OrvResp resp;
  EXPECT_EQ(client->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&resp), bytes);
  EXPECT_GE(OrvTransportMgr::msg_frag_stat_.rx_fragmented_msg_count, 2u);
  client->Disconnect();
  OrvServerMgr::RemoveServer(server.get());
}

TEST_F(MsgTest, ServerStatRows) {
  OrvUuid id = OrvUuidFromHex("0102030405060708090a0b0c0d0e0f10");
  auto named = AddServer(&id, "Named server");
  refcount::reffed_ptr<OrvServer> nameless(new OrvServer(nullptr), refcount::kAdoptRef);
  nameless->SetName(nullptr);
  ASSERT_EQ(OrvServerMgr::AddServer(nameless.get()), kOrvErrNone);
  auto empty = AddServer(nullptr, "");
  auto long_name = AddServer(nullptr, "A server name of forty characters, long!");
  EXPECT_EQ(OrvServerMgr::AddServer(named.get()), kOrvErrExists);

  EXPECT_TRUE(test::StatHasRow("server_stat", "Server Manager"));
  EXPECT_EQ(test::StatNumber("server_stat", "Server Manager", "handle"), 1u);
  EXPECT_EQ(test::StatNumber("server_stat", "Named server", "handle"), named->handle());
  EXPECT_EQ(test::StatRead("server_stat", "Named server", "uuid")->text, "04030201-08070605-0c0b0a09-100f0e0d");
  std::string nameless_name = "server " + std::to_string(nameless->handle());
  EXPECT_TRUE(test::StatHasRow("server_stat", nameless_name.c_str()));
  EXPECT_EQ(test::StatRead("server_stat", nameless_name.c_str(), "uuid")->text, "00000000-00000000-00000000-00000000");
  EXPECT_EQ(test::StatNumber("server_stat", "", "handle"), empty->handle());
  EXPECT_TRUE(test::StatHasRow("server_stat", "A server name of forty characte"));

  OrvReq req;
  test::BuildEcho(&req, named->handle(), test::Pattern(2));
  ASSERT_EQ(Shared()->SendSyncRequest(&req, nullptr, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  EXPECT_EQ(test::StatNumber("server_stat", "Named server", "req_count"), 1u);
  EXPECT_EQ(test::StatNumber("server_stat", "Named server", "tx_msg_count"), 1u);

  for (OrvServer* s : {named.get(), nameless.get(), empty.get(), long_name.get()}) {
    OrvServerMgr::RemoveServer(s);
  }
  EXPECT_FALSE(test::StatHasRow("server_stat", "Named server"));
  EXPECT_EQ(test::StatRowCount("server_stat"), 1);
}


// A peer that floods a server on a worker with requests and reads no answer (here: it has gone)
// has one "failed to send" line written per refused answer; they go through the receive path's
// limit, and every line not written is counted.
TEST_F(MsgTest, UnanswerableErrorsOfAFloodingPeerCannotFloodTheLog) {
  auto worker = NewWorker("FloodedWorker");
  OrvUuid id = test::TestUuid(120);
  refcount::reffed_ptr<OrvServer> server(new OrvServer(&id), refcount::kAdoptRef);
  server->SetWorker(worker.get());
  ASSERT_EQ(OrvServerMgr::AddServer(server.get()), kOrvErrNone);
  refcount::reffed_ptr<OrvTransportClient> peer;
  ASSERT_EQ(OrvLoopbackTransportClient::Create(&peer, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(peer->Connect(), kOrvErrNone);
  std::atomic<bool> release{false};
  ASSERT_EQ(test::PostToWorker(worker.get(),
                               [&] {
                                 while (!release.load()) std::this_thread::yield();
                               }),
            kOrvErrNone);
  constexpr int kRequests = 200;
  std::vector<std::unique_ptr<OrvReq>> reqs;
  for (int i = 0; i < kRequests; ++i) {
    reqs.push_back(std::make_unique<OrvReq>());
    reqs.back()->SetReqType(static_cast<OrvReqType>(999));  // unsupported: answered with an error
    reqs.back()->SetHandle(server->handle());
    OrvReqCallback ignore = [](OrvReq*, const OrvResp*, void*) {};
    ASSERT_EQ(peer->SendRequest(reqs.back().get(), ignore, static_cast<void*>(nullptr)), kOrvErrNone);
  }
  peer->Disconnect();
  test::LogCapture log;
  uint64_t held_before = OrvTransportMgr::rx_log_limiter_.held_back();
  release = true;
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  int written = log.Count("Failed to send ORV error response 8 with error 14.");
  uint64_t held = OrvTransportMgr::rx_log_limiter_.held_back() - held_before;
  EXPECT_GT(written, 0);
  EXPECT_LE(written, static_cast<int>(OrvTransportMgr::kRxLogBurst));
  EXPECT_EQ(static_cast<uint64_t>(written) + held, static_cast<uint64_t>(kRequests));
  OrvServerMgr::RemoveServer(server.get());
  worker->Stop();
}
}  // namespace
}  // namespace orv
