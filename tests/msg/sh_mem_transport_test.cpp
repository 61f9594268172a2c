// The shared-memory ring between a ring server and a client wired to each other in-process. The
// server plays the co-processor: the flushes of its map land directly in the client's ring
// memory, and its doorbell (event 6) and the client's head events (event 7) travel beside the
// ring. The ring's settings come from a small registry-server double.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/orv_sh_mem.h"
#include "msg/orv_sh_mem_transport.h"
#include "msg/orv_tx_event.h"
#include "registry/orv_registry_mgr.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

// Answers registry get requests for the ring's node from a fixed property table; without
// properties the node does not exist (7).
class RegistryDouble : public OrvServer {
 public:
  RegistryDouble() : OrvServer(&kOrvRegistryServerUuid) {}
  std::map<std::string, std::string> props;
  std::atomic<int> gets{0};

  OrvErr ProcessReq(OrvServerReq* req) override {
    if (req->Header()->req_type() != kOrvReqTypeRegistryGet) {
      return OrvServer::ProcessReq(req);
    }
    ++gets;
    const OrvMsgRegistryGetReq* get = nullptr;
    OrvErr err = OrvServerReqGetMsg(req, &get);
    const char* path = nullptr;
    if (err != kOrvErrNone || OrvFlatBuffersGetCString(get->path(), &path) != kOrvErrNone) {
      return kOrvErrMsg;
    }
    if (props.empty() || std::string(path) != OrvShMemTransportClient::kShMemTransportRegNodePath) {
      return kOrvErrNotFound;
    }
    OrvFbb<OrvMsgRegistryGetRespBuilder> payload;
    std::vector<flatbuffers::Offset<OrvMsgRegistryProp>> list;
    for (const auto& [name, value] : props) {
      auto n = OrvFbbCreateText(payload.Fbb(), name.c_str());
      auto v = OrvFbbCreateText(payload.Fbb(), value.c_str());
      list.push_back(CreateOrvMsgRegistryProp(payload.Fbb(), n, v));
    }
    auto vec = payload.Fbb().CreateVector(list);
    payload.Table()->add_props(vec);
    OrvServerResp resp;
    resp.SetRespType(kOrvReqTypeRegistryGet);
    err = resp.SetPayload(&payload);
    return err != kOrvErrNone ? err : SendResp(req, &resp);
  }
};

class RingServer;

class RingClient : public OrvShMemTransportClient {
 public:
  static refcount::reffed_ptr<RingClient> Create() {
    refcount::reffed_ptr<RingClient> c(new RingClient(), refcount::kAdoptRef);
    EXPECT_EQ(c->Init(), kOrvErrNone);
    c->SetIsConnected(true);
    return c;
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override;
  OrvErr Connect() override { return kOrvErrNone; }
  void Disconnect() override {}
  RingServer* server = nullptr;
};

class RingServer : public OrvShMemTransportServer {
 public:
  static refcount::reffed_ptr<RingServer> Create(RingClient* client, uint64_t max_size) {
    refcount::reffed_ptr<RingServer> s(new RingServer(), refcount::kAdoptRef);
    s->client_ = client;
    s->set_max_msg_size(max_size);
    EXPECT_EQ(s->Init(), kOrvErrNone);
    client->server = s.get();
    return s;
  }

  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    // Held while the client processes the message: a response wakes the test's thread, which may
    // drop the client before this delivery has returned.
    refcount::reffed_ptr<RingClient> client(client_);
    const OrvMsg* msg = flatbuffers::GetRoot<OrvMsg>(desc->data);
    const OrvMsgEvent* event = nullptr;
    if (msg->type() == kOrvMsgTypeEvent && OrvMsgIsValid<OrvMsgEvent>(msg->data()->data(), msg->data()->size())) {
      event = flatbuffers::GetRoot<OrvMsgEvent>(msg->data()->data());
    }
    if (event != nullptr && event->type() == kOrvMsgEventTypeFlushShMem) {
      // The co-processor writes into the buffer it shares with the client.
      refcount::reffed_ptr<OrvClientShMemMap> map = client->ring_map();
      if (map) {
        OrvShMemFlushContext ctx{map->map_id(), map->address(), map->size()};
        OrvTransportMsgEvent copy;
        EXPECT_EQ(copy.Init(msg->data(), false), kOrvErrNone);
        OrvMsgFlushShMemEventHandler(&ctx, &copy);
        copy.Deinit();
      }
      return kOrvErrNone;
    }
    if (event == nullptr || event->type() != kOrvMsgEventTypeShMemFifoDataReady) {
      if (HasRing()) {
        return ShMemSendLimitedMsg(desc);
      }
    }
    // The receiving side logs what it refuses; as on a real medium, the sender does not learn of it.
    (void)client->ProcessMsg(desc->data, desc->size, false);
    return kOrvErrNone;
  }
  OrvErr Doorbell() override {
    ++doorbells;
    OrvTxMsg msg;
    OrvErr err = OrvTxEventInit(kOrvMsgEventTypeShMemFifoDataReady, nullptr, 0, &msg);
    return err != kOrvErrNone ? err : SendMsg(&msg);
  }
  OrvErr ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) override {
    OrvErr err = OrvShMemTransportServer::ProcessEventMsg(msg, non_wake_up);
    // Counted once the head is stored.
    const OrvMsgEvent* event = nullptr;
    if (OrvMsgVerifyNested(msg->data(), &event) == kOrvErrNone &&
        event->type() == kOrvMsgEventTypeShMemFifoHeadChanged) {
      ++head_events;
    }
    return err;
  }

  std::atomic<int> doorbells{0};
  std::atomic<int> head_events{0};

 private:
  RingClient* client_ = nullptr;
};

OrvErr RingClient::SendLimitedMsg(MsgDesc* desc) {
  // The receiving side logs what it refuses; as on a real medium, the sender does not learn of it.
  (void)server->ProcessMsg(desc->data, desc->size, desc->non_wake_up != 0);
  return kOrvErrNone;
}

class RingTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvShMemTransportMgr::Init(), kOrvErrNone);
    registry_.reset(new RegistryDouble(), refcount::kAdoptRef);
    ASSERT_EQ(OrvServerMgr::AddServer(registry_.get()), kOrvErrNone);
    client_ = RingClient::Create();
  }
  void TearDown() override {
    if (server_) {
      client_->DeinitShMemTransport();
      server_->DeinitShMemTransport();
    }
    server_ = nullptr;
    client_ = nullptr;
    OrvServerMgr::RemoveServer(registry_.get());
    registry_ = nullptr;
    OrvShMemTransportMgr::Deinit();
    test::MsgTest::TearDown();
  }
  // A ring of `size` bytes announced to a server whose maximum message size is `max`.
  void SetUpRing(uint32_t size, uint64_t max = 0) {
    registry_->props = {{"enabled", "1"}, {"rx_fifo_size", std::to_string(size)}};
    server_ = RingServer::Create(client_.get(), max);
    ASSERT_EQ(client_->InitShMemTransport(), kOrvErrNone);
    ASSERT_TRUE(client_->ring_set_up());
    ASSERT_TRUE(server_->HasRing());
    // The answer to request 33 came through the ring; its head report follows the answer.
    ASSERT_TRUE(test::WaitUntil([&] { return server_->head_events == 1; }));
    // The answer was delivered into the client on the manager server's worker, which may still be
    // finishing it: the client's receive path serves one thread at a time, and the tests poll
    // from their own.
    refcount::reffed_ptr<OrvServer> mgr_server;
    ASSERT_EQ(OrvServerMgr::FindServer(&kOrvShMemTransportMgrServerUuid, &mgr_server), kOrvErrNone);
    refcount::reffed_ptr<OrvWorker> worker = mgr_server->worker();
    if (worker) {
      ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
    }
  }
  // The server's queue may be drained by the thread that answered request 33, so the client can
  // see a record a moment after the send returns.
  bool HeadIs(uint32_t head) {
    return test::WaitUntil([&] { return server_->head() == head; });
  }
  static uint64_t Stat(const char* col) {
    refcount::reffed_ptr<OrvStatTable> table;
    return test::StatNumber(OrvShMemTransportMgr::kShMemTransportStatName, nullptr, col);
  }

  refcount::reffed_ptr<RegistryDouble> registry_;
  refcount::reffed_ptr<RingClient> client_;
  refcount::reffed_ptr<RingServer> server_;
};

TEST_F(RingTest, SettingsFromTheRegistry) {
  struct Case {
    std::map<std::string, std::string> props;
    OrvErr result;
    bool enabled;
    uint32_t size;
  };
  const Case cases[] = {
      {{}, kOrvErrNone, false, 0},
      {{{"enabled", ""}}, kOrvErrNone, true, 0},
      {{{"rx_fifo_size", "0x1000"}}, kOrvErrNone, false, 4096},
      {{{"enabled", "0"}, {"rx_fifo_size", "010000"}}, kOrvErrNone, true, 4096},
      {{{"rx_fifo_size", "4k"}}, kOrvErrInvalidData, false, 0},
      {{{"rx_fifo_size", "-1"}}, kOrvErrInvalidData, false, 0},
  };
  for (const Case& c : cases) {
    auto client = RingClient::Create();
    auto server = RingServer::Create(client.get(), 0);
    registry_->props = c.props;
    EXPECT_EQ(client->LoadRegistrySettings(), c.result) << c.props.size();
    EXPECT_EQ(client->ShMemTransportEnabled(), c.enabled);
    EXPECT_EQ(client->rx_fifo_size(), c.size);
  }
  // Loaded once: later calls do not ask again.
  auto client = RingClient::Create();
  auto server = RingServer::Create(client.get(), 0);
  registry_->props = {{"enabled", "1"}};
  int before = registry_->gets;
  EXPECT_TRUE(client->ShMemTransportEnabled());
  registry_->props.clear();
  EXPECT_TRUE(client->ShMemTransportEnabled());
  EXPECT_EQ(registry_->gets, before + 1);
}

TEST_F(RingTest, SettingsFromTheRegistryServer) {
  // The registry's own server is newer than the double, so it answers.
  ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
  auto absent = RingClient::Create();
  auto absent_server = RingServer::Create(absent.get(), 0);
  EXPECT_FALSE(absent->ShMemTransportEnabled());
  EXPECT_EQ(absent->rx_fifo_size(), 0u);

  const char* props[][2] = {{"enabled", "no"}, {"rx_fifo_size", "0x1000"}};
  ASSERT_EQ(OrvRegistryMgr::inst_->ConfigNode(OrvShMemTransportClient::kShMemTransportRegNodePath, props, 2, nullptr),
            kOrvErrNone);
  auto client = RingClient::Create();
  auto server = RingServer::Create(client.get(), 0);
  EXPECT_TRUE(client->ShMemTransportEnabled());
  EXPECT_EQ(client->rx_fifo_size(), 4096u);
  EXPECT_EQ(registry_->gets, 0);
  OrvRegistryMgr::Deinit();
}

TEST_F(RingTest, RecordsThatWrapTheEndAreDrainedInOrder) {
  constexpr uint32_t kSize = 256;
  SetUpRing(kSize);
  test::EventSink sink(client_.get());
  // The ring server's own answer to request 33 already went through the ring.
  int heads_before = server_->head_events;
  uint32_t tail = server_->head();
  bool length_straddled = false;
  bool payload_straddled = false;
  std::vector<std::vector<uint8_t>> sent;
  int junk = 0;
  // A record that is no envelope, `n` bytes: drained and refused, it moves the tail by n + 2.
  auto send_junk = [&](uint32_t n) {
    std::vector<uint8_t> bytes(n, 0x5a);
    MsgDesc desc{n, bytes.data(), 0};
    ASSERT_EQ(server_->ShMemSendLimitedMsg(&desc), kOrvErrNone);
    tail = (tail + n + 2) % kSize;
    ++junk;
  };
  for (int i = 0; i < 120; ++i) {
    if (i % 9 == 4) {
      send_junk(1);
    }
    if (i == 60) {
      // The next record's length slot starts on the ring's last byte.
      uint32_t d;
      while ((d = (kSize - 1 - tail) % kSize) < 3 || d > 100) {
        send_junk(d < 3 ? 1 : 50);
      }
      send_junk(d - 2);
    }
    std::vector<uint8_t> payload = test::Pattern(1 + (i * 7) % 61, static_cast<uint8_t>(i));
    OrvTxMsg msg;
    ASSERT_EQ(OrvTxEventInit(40, payload.data(), payload.size(), &msg), kOrvErrNone);
    uint32_t len = static_cast<uint32_t>(msg.GetSize());
    length_straddled |= tail == kSize - 1;
    payload_straddled |= tail + 2 < kSize && tail + 2 + len > kSize;
    ASSERT_EQ(server_->SendMsg(&msg), kOrvErrNone) << i;
    tail = (tail + 2 + len) % kSize;
    sent.push_back(payload);
    // Each record is drained at its doorbell, and the head follows.
    ASSERT_TRUE(HeadIs(tail)) << i;
  }
  EXPECT_TRUE(length_straddled);
  EXPECT_TRUE(payload_straddled);
  std::vector<test::EventSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen[i].type, 40u);
    EXPECT_EQ(seen[i].data, sent[i]) << i;
  }
  EXPECT_EQ(server_->head_events, heads_before + 120 + junk);
  EXPECT_EQ(Stat("tx_count"), 121u + junk);

  // A drain that finds nothing reports nothing.
  client_->Poll();
  EXPECT_EQ(server_->head_events, heads_before + 120 + junk);
}

// Runs `fn` on a thread of its own; whether it returned within 10 s. A thread that is still held
// is left behind, and the process with it.
bool ReturnsInTime(const std::function<void()>& fn) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread([state, fn] {
    fn();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; })) {
    ADD_FAILURE() << "held for 10 s";
    std::_Exit(1);
  }
  return true;
}

TEST_F(RingTest, RecordChainLeadingBackToItsStartEndsTheDrain) {
  constexpr uint32_t kSize = 256;
  SetUpRing(kSize);
  uint32_t head = server_->head();
  uint8_t* ring = client_->ring_map()->address();
  // 252 bytes from the head, then 2, then 252 again: every length is one the ring can hold, and
  // the chain never meets an end marker.
  const std::pair<uint32_t, uint8_t> bytes[] = {{0, 0xfc},   {1, 0x00},   {252, 0x02},
                                                {253, 0x00}, {254, 0xfc}, {255, 0x00}};
  for (const auto& [at, value] : bytes) {
    ring[(head + at) % kSize] = value;
  }
  int heads_before = server_->head_events;
  test::LogCapture log;
  ASSERT_TRUE(ReturnsInTime([&] { client_->Poll(); }));
  EXPECT_EQ(log.CountContaining("Shared memory ring records run past the ring's size"), 1);
  // What was read up to the bound is reported, so the writer's view stays in step.
  EXPECT_TRUE(HeadIs((head + 254) % kSize));
  EXPECT_EQ(server_->head_events, heads_before + 1);
}

TEST_F(RingTest, DataReadyEventInsideTheRingDoesNotHoldTheReader) {
  SetUpRing(512);
  test::EventSink sink(client_.get());
  uint32_t start = server_->head();
  OrvTxMsg ready;
  ASSERT_EQ(OrvTxEventInit(kOrvMsgEventTypeShMemFifoDataReady, nullptr, 0, &ready), kOrvErrNone);
  std::vector<uint8_t> payload = test::Pattern(9);
  OrvTxMsg after;
  ASSERT_EQ(OrvTxEventInit(42, payload.data(), payload.size(), &after), kOrvErrNone);
  // The first record's doorbell drains it on this thread, and the event in it asks for a drain
  // again while that one runs.
  MsgDesc ready_desc = ready.GetDesc();
  MsgDesc after_desc = after.GetDesc();
  uint32_t end = (start + 4 + static_cast<uint32_t>(ready_desc.size + after_desc.size)) % 512;
  ASSERT_TRUE(ReturnsInTime([&] {
    EXPECT_EQ(server_->ShMemSendLimitedMsg(&ready_desc), kOrvErrNone);
    EXPECT_EQ(server_->ShMemSendLimitedMsg(&after_desc), kOrvErrNone);
  }));
  EXPECT_TRUE(HeadIs(end));
  ASSERT_TRUE(test::WaitUntil([&] { return sink.seen().size() == 1; }));
  EXPECT_EQ(sink.seen()[0].type, 42u);
  EXPECT_EQ(sink.seen()[0].data, payload);
  // The tear-down is not held either.
  EXPECT_TRUE(ReturnsInTime([&] { client_->DeinitShMemTransport(); }));
}

TEST_F(RingTest, EmptyRingTakesSizeMinusFour) {
  SetUpRing(2048, 4096);
  // Empty, though not at 0: the answer to request 33 came through it.
  uint32_t start = server_->head();
  std::vector<uint8_t> bytes(2045, 0xab);
  MsgDesc desc{bytes.size(), bytes.data(), 0};
  test::LogCapture log;
  EXPECT_EQ(server_->ShMemSendLimitedMsg(&desc), kOrvErrFull);
  EXPECT_EQ(Stat("tx_full_count"), 1u);
  desc.size = 2044;
  EXPECT_EQ(server_->ShMemSendLimitedMsg(&desc), kOrvErrNone);
  // Not an envelope: the client drains it and refuses it as malformed, and the ring is empty again.
  EXPECT_TRUE(HeadIs((start + 2u + 2044u) % 2048u));
  EXPECT_TRUE(log.Contains("Malformed ORV message."));

  std::vector<uint8_t> big(4097, 1);
  MsgDesc too_big{big.size(), big.data(), 0};
  EXPECT_EQ(server_->ShMemSendLimitedMsg(&too_big), kOrvErrTooBig);
  EXPECT_EQ(Stat("tx_too_big_count"), 1u);
  EXPECT_EQ(Stat("tx_err_count"), 2u);
}

TEST_F(RingTest, WriterRefusesAHeadOutsideTheRingAndWritesNothingWithoutOne) {
  auto lone = RingServer::Create(client_.get(), 0);
  std::vector<uint8_t> bytes(10, 1);
  MsgDesc desc{bytes.size(), bytes.data(), 0};
  EXPECT_EQ(lone->ShMemSendLimitedMsg(&desc), kOrvErrNotAvailable);
  EXPECT_EQ(Stat("tx_err_count"), 1u);
  lone = nullptr;

  SetUpRing(512);
  OrvFbb<OrvMsgFifoHeadChangedBuilder> bad;
  bad.Table()->add_head(512);
  std::vector<uint8_t> data(bad.Data(), bad.Data() + bad.Size());
  std::vector<uint8_t> envelope = test::EventEnvelope(kOrvMsgEventTypeShMemFifoHeadChanged, data);
  uint32_t head = server_->head();
  test::LogCapture log;
  EXPECT_EQ(server_->ProcessMsg(envelope.data(), envelope.size(), false), kOrvErrInvalidData);
  EXPECT_EQ(server_->head(), head);
  EXPECT_TRUE(log.Contains("Invalid shared memory ring head 512 for a ring of 512 bytes."));
}

TEST_F(RingTest, RingRequestOnAnotherTransportIsRefused) {
  uint32_t mgr = 0;
  ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvShMemTransportMgrServerUuid, &mgr), kOrvErrNone);
  OrvShMemTransportInitReq req(1234, 2048);
  req.SetHandle(mgr);
  test::LogCapture log;
  EXPECT_EQ(Shared()->SendSyncRequest(&req, nullptr, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNotFound);
  EXPECT_EQ(log.CountContaining("Failed to find shared memory transport "), 1);
}

TEST_F(RingTest, TearDownTellsTheServer) {
  SetUpRing(1024);
  client_->DeinitShMemTransport();
  EXPECT_FALSE(client_->ring_set_up());
  EXPECT_FALSE(server_->HasRing());
  // Without a ring the server's traffic goes beside it again.
  test::EventSink sink(client_.get());
  std::vector<uint8_t> payload = test::Pattern(5);
  OrvTxMsg msg;
  ASSERT_EQ(OrvTxEventInit(41, payload.data(), payload.size(), &msg), kOrvErrNone);
  ASSERT_EQ(server_->SendMsg(&msg), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return sink.seen().size() == 1; }));
  EXPECT_EQ(sink.seen()[0].data, payload);
}

}  // namespace
}  // namespace orv
