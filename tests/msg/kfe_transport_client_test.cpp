// The co-processor channel client against socket "devices" in a temp directory: the simulated
// co-processor's peer serving through the framework's server manager, or raw sockets where the
// test itself plays the co-processor.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <string>
#include <vector>

#include "compat/orv_channel.h"
#include "compat/orv_compat.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_tx_event.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

constexpr char kWake[] = "orv_kfe";
constexpr char kNonWake[] = "orv_kfe.non_wake_up";

class KfeTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dir_.path().c_str()), kOrvErrNone);
  }
  void TearDown() override {
    compat::SetChannelOpenHook(nullptr, nullptr);
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    test::MsgTest::TearDown();
  }

  refcount::reffed_ptr<OrvTransportClient> NewClient() {
    OrvTransportClient::TransportClientParams params{kWake, kNonWake, 1};
    refcount::reffed_ptr<OrvTransportClient> client;
    EXPECT_EQ(OrvTransportClient::Create(&client, params), kOrvErrNone);
    return client;
  }
  refcount::reffed_ptr<OrvSimChannelPeer> NewPeer(
      std::chrono::milliseconds pairing_time = OrvSimChannelPeer::kPairingTime) {
    refcount::reffed_ptr<OrvSimChannelPeer> peer;
    EXPECT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer, pairing_time), kOrvErrNone);
    return peer;
  }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  static bool Connected(OrvTransportClient* c) {
    return test::WaitUntil([&] { return c->IsConnected(); });
  }
  static bool Disconnected(OrvTransportClient* c) {
    return test::WaitUntil([&] { return !c->IsConnected(); });
  }

  test::TempDir dir_;
};

// A listening SEQPACKET socket file the test serves by hand.
class RawChannel {
 public:
  explicit RawChannel(const std::string& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~RawChannel() {
    if (conn_ >= 0) {
      close(conn_);
    }
    close(listener_);
    unlink(path_.c_str());
  }
  int Accept() {
    conn_ = accept(listener_, nullptr, nullptr);
    return conn_;
  }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(conn_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Waits for one envelope; its size.
  ssize_t Read() {
    uint8_t buffer[KfeTransportClient::kMaxReadSize];
    return recv(conn_, buffer, sizeof(buffer), 0);
  }
  void CloseConnection() {
    close(conn_);
    conn_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
};

// `client`, connected to channels the test serves by hand.
refcount::reffed_ptr<OrvTransportClient> ConnectRaw(refcount::reffed_ptr<OrvTransportClient> client, RawChannel* wake,
                                                    RawChannel* nwu) {
  EXPECT_TRUE(test::WaitUntil([&] { return client->IsConnected(); }));
  EXPECT_EQ(client->Connect(), kOrvErrNone);
  EXPECT_GE(wake->Accept(), 0);
  EXPECT_GE(nwu->Accept(), 0);
  return client;
}

TEST_F(KfeTest, SocketDevicesConnectTheClientAndTheServerManagerAnswers) {
  auto client = NewClient();
  EXPECT_FALSE(client->IsConnected());
  test::ConnectionSink connections(client.get());
  auto peer = NewPeer();
  ASSERT_TRUE(Connected(client.get()));
  // The flag is set before the event goes out.
  EXPECT_TRUE(test::WaitUntil([&] { return connections.events() == std::vector<bool>{true}; }))
      << connections.events().size();

  ASSERT_EQ(client->Connect(), kOrvErrNone);
  EXPECT_EQ(client->Connect(), kOrvErrExists);

  // Get-server and an echo answered by a registered server through the peer's transport.
  OrvUuid id = test::TestUuid(40);
  refcount::reffed_ptr<OrvServer> echo(new OrvServer(&id), refcount::kAdoptRef);
  ASSERT_EQ(OrvServerMgr::AddServer(echo.get()), kOrvErrNone);
  uint32_t handle = 0;
  ASSERT_EQ(OrvClientGetServer(client.get(), &id, &handle), kOrvErrNone);
  EXPECT_EQ(handle, echo->handle());

  std::vector<uint8_t> bytes = test::Pattern(100);
  OrvReq req;
  test::BuildEcho(&req, handle, bytes);
  OrvResp resp;
  ASSERT_EQ(client->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&resp), bytes);
  uint64_t nwu_before = peer->received(true);
  EXPECT_EQ(nwu_before, 0u);

  // A non-wake-up request travels on the second socket.
  OrvReq nwu;
  test::BuildEcho(&nwu, handle, bytes);
  nwu.SetNonWakeUp(true);
  OrvResp nwu_resp;
  ASSERT_EQ(client->SendSyncRequest(&nwu, &nwu_resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&nwu_resp), bytes);
  EXPECT_EQ(peer->received(true), 1u);
  EXPECT_EQ(peer->received(false), 2u);

  client->Disconnect();
  OrvServerMgr::RemoveServer(echo.get());
}

TEST_F(KfeTest, FragmentedRequestsOnBothChannelsAtOnceArriveIntact) {
  auto peer = NewPeer();
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  OrvUuid id = test::TestUuid(41);
  refcount::reffed_ptr<OrvServer> echo(new OrvServer(&id), refcount::kAdoptRef);
  ASSERT_EQ(OrvServerMgr::AddServer(echo.get()), kOrvErrNone);

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> answers{2};
    int done = 0;
  } waiter;
  auto callback = [](OrvReq* req, const OrvResp* resp, void* cookie) {
    auto* w = static_cast<Waiter*>(cookie);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->answers[req->NonWakeUp() ? 1 : 0] = test::EchoBytes(resp);
    ++w->done;
    w->cv.notify_all();
  };
  // Each is larger than one envelope on the channel, so both go out as runs of fragments that
  // the peer reads from its two sockets in whatever order they come.
  std::vector<uint8_t> a = test::Pattern(3000, 3);
  std::vector<uint8_t> b = test::Pattern(2500, 7);
  OrvReq wake_req;
  OrvReq nwu_req;
  test::BuildEcho(&wake_req, echo->handle(), a);
  test::BuildEcho(&nwu_req, echo->handle(), b);
  nwu_req.SetNonWakeUp(true);
  ASSERT_EQ(client->SendRequest(&wake_req, callback, static_cast<void*>(&waiter)), kOrvErrNone);
  ASSERT_EQ(client->SendRequest(&nwu_req, callback, static_cast<void*>(&waiter)), kOrvErrNone);
  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    ASSERT_TRUE(waiter.cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiter.done == 2; }));
  }
  EXPECT_EQ(waiter.answers[0], a);
  EXPECT_EQ(waiter.answers[1], b);
  EXPECT_GT(peer->received(true), 1u);
  client->Disconnect();
  OrvServerMgr::RemoveServer(echo.get());
}

TEST_F(KfeTest, InterleavedFragmentsOnTheTwoChannelsAreReassembledApart) {
  RawChannel wake(Path(kWake));
  RawChannel nwu(Path(kNonWake));
  auto client = ConnectRaw(NewClient(), &wake, &nwu);
  test::EventSink sink(client.get());

  std::vector<uint8_t> a = test::EventEnvelope(30, test::Pattern(1500, 1));
  std::vector<uint8_t> b = test::EventEnvelope(31, test::Pattern(1400, 2));
  auto frag = [](const std::vector<uint8_t>& m, size_t off, size_t n) {
    return test::FragEnvelope(static_cast<int32_t>(m.size()), static_cast<int32_t>(off),
                              std::vector<uint8_t>(m.begin() + off, m.begin() + off + n));
  };
  const OrvMsgFragStat& stat = OrvTransportMgr::msg_frag_stat_;
  auto frags_seen = [&](uint64_t n) {
    return test::WaitUntil([&] { return __atomic_load_n(&stat.rx_frag_count, __ATOMIC_RELAXED) >= n; });
  };
  uint64_t base = __atomic_load_n(&stat.rx_frag_count, __ATOMIC_RELAXED);
  // One fragment at a time, alternating channels, each processed before the next is written.
  wake.Write(frag(a, 0, 800));
  ASSERT_TRUE(frags_seen(base + 1));
  nwu.Write(frag(b, 0, 700));
  ASSERT_TRUE(frags_seen(base + 2));
  wake.Write(frag(a, 800, a.size() - 800));
  ASSERT_TRUE(frags_seen(base + 3));
  nwu.Write(frag(b, 700, b.size() - 700));
  ASSERT_TRUE(frags_seen(base + 4));

  ASSERT_TRUE(test::WaitUntil([&] { return sink.seen().size() == 2; }));
  std::vector<test::EventSink::Seen> seen = sink.seen();
  EXPECT_EQ(seen[0].type, 30u);
  EXPECT_EQ(seen[0].data, test::Pattern(1500, 1));
  EXPECT_FALSE(seen[0].non_wake_up);
  EXPECT_EQ(seen[1].type, 31u);
  EXPECT_EQ(seen[1].data, test::Pattern(1400, 2));
  EXPECT_TRUE(seen[1].non_wake_up);
  EXPECT_EQ(__atomic_load_n(&stat.abandoned_fragmented_msg_count, __ATOMIC_RELAXED), 0u);
  client->Disconnect();
}

TEST_F(KfeTest, DeletedDeviceDisconnectsAndSendsFail) {
  auto peer = NewPeer();
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  test::ConnectionSink connections(client.get());

  peer->RemoveChannel(true);
  ASSERT_TRUE(Disconnected(client.get()));
  EXPECT_TRUE(test::WaitUntil([&] { return connections.events() == std::vector<bool>{false}; }))
      << connections.events().size();
  OrvReq req;
  test::BuildEcho(&req, kOrvServerMgrHandle, test::Pattern(10));
  EXPECT_EQ(client->SendRequest(&req, nullptr, static_cast<void*>(nullptr)), kOrvErrIo);
  client->Disconnect();
}

TEST_F(KfeTest, EmptyEnvelopeIsNoHangUp) {
  RawChannel wake(Path(kWake));
  RawChannel nwu(Path(kNonWake));
  auto client = ConnectRaw(NewClient(), &wake, &nwu);
  test::LogCapture log;
  test::EventSink sink(client.get());
  // Read as 0 bytes, as the end of the channel is: refused as malformed, and the channel stays.
  wake.Write({});
  nwu.Write({});
  std::vector<uint8_t> payload = test::Pattern(12);
  wake.Write(test::EventEnvelope(33, payload));
  nwu.Write(test::EventEnvelope(34, payload));
  ASSERT_TRUE(test::WaitUntil([&] { return sink.seen().size() == 2; }));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(log.Count("Malformed ORV message."), 2);
  EXPECT_EQ(log.CountContaining("Return code"), 0);
  client->Disconnect();
}

// The other end: the simulated co-processor keeps serving a client that sent an empty envelope.
TEST_F(KfeTest, PeerTakesAnEmptyEnvelopeForNoHangUp) {
  auto peer = NewPeer();
  int wake = compat::ChannelOpen(Path(kWake).c_str());
  ASSERT_GE(wake, 0);
  ASSERT_TRUE(test::WaitUntil([&] { return peer->clients() == 1; }));
  int nwu = compat::ChannelOpen(Path(kNonWake).c_str());
  ASSERT_GE(nwu, 0);
  test::LogCapture log;
  ASSERT_EQ(send(wake, "", 0, 0), 0);
  ASSERT_EQ(send(nwu, "", 0, 0), 0);
  OrvReq req;
  test::BuildEcho(&req, kOrvServerMgrHandle, test::Pattern(10), kOrvReqTypeGetServer);
  OrvTxMsg* msg = req.Msg();
  ASSERT_EQ(send(wake, msg->GetData(), msg->GetSize(), 0), static_cast<ssize_t>(msg->GetSize()));
  // Answered (with an error: the payload is no server identifier) on the same channel.
  pollfd p{wake, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  uint8_t buffer[KfeTransportClient::kMaxReadSize];
  EXPECT_GT(recv(wake, buffer, sizeof(buffer), 0), 0);
  EXPECT_EQ(log.Count("Malformed ORV message."), 2);
  close(nwu);
  close(wake);
}

TEST_F(KfeTest, PeerEndingTheChannelMarksTheClientDisconnected) {
  RawChannel wake(Path(kWake));
  RawChannel nwu(Path(kNonWake));
  auto client = ConnectRaw(NewClient(), &wake, &nwu);
  test::LogCapture log;
  // In flight when the stream ends: nobody is left to answer it.
  struct Outcome {
    std::atomic<bool> done{false};
    std::atomic<OrvErr> err{kOrvErrNone};
  } outcome;
  OrvReq in_flight;
  test::BuildEcho(&in_flight, kOrvServerMgrHandle, test::Pattern(10));
  ASSERT_EQ(client->SendRequest(
                &in_flight,
                [](OrvReq*, const OrvResp* resp, void* c) {
                  auto* o = static_cast<Outcome*>(c);
                  o->err.store(resp->Err());
                  o->done = true;
                },
                static_cast<void*>(&outcome)),
            kOrvErrNone);
  ASSERT_GT(wake.Read(), 0);
  // The device files stay; only the stream ends. Requests would otherwise wait for their timeout.
  wake.CloseConnection();
  ASSERT_TRUE(Disconnected(client.get()));
  EXPECT_TRUE(log.Contains("Return code 0 from XAL fd. Errno = 0"));
  ASSERT_TRUE(test::WaitUntil([&] { return outcome.done.load(); }));
  EXPECT_EQ(outcome.err.load(), kOrvErrIo);
  OrvReq req;
  test::BuildEcho(&req, kOrvServerMgrHandle, test::Pattern(10));
  EXPECT_EQ(client->SendRequest(&req, nullptr, static_cast<void*>(nullptr)), kOrvErrIo);
  client->Disconnect();
}

// A socket file nobody listens on any more, as a peer that died leaves it.
void StaleSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
}

TEST_F(KfeTest, DeviceFilesOfADeadPeerCountAsConnectedOnlyUntilConnectFindsNobody) {
  StaleSocketFile(Path(kWake));
  StaleSocketFile(Path(kNonWake));
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  test::ConnectionSink connections(client.get());
  EXPECT_EQ(client->Connect(), kOrvErrNotAvailable);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(connections.events(), std::vector<bool>{false});
  // A peer that starts again replaces the files, and the client is connected again.
  auto peer = NewPeer();
  ASSERT_TRUE(Connected(client.get()));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(test::WaitUntil([&] {
    std::vector<bool> events = connections.events();
    return !events.empty() && events.back();
  }));
  client->Disconnect();
}

// A client that sends requests and never reads their answers: the simulated co-processor's
// transmit queue stays bounded (the answers beyond it are refused and counted), and once the
// transport gives up retransmitting the peer ends the connection. The wake-up connection has no
// partner: the peer waits for one longer than the test runs, so only the give-up ends it.
TEST_F(KfeTest, ClientThatStopsReadingIsCutOffAfterTheGiveUp) {
  auto peer = NewPeer(std::chrono::minutes(10));
  test::LogCapture log;
  OrvUuid id = test::TestUuid(60);
  refcount::reffed_ptr<OrvServer> echo(new OrvServer(&id), refcount::kAdoptRef);
  ASSERT_EQ(OrvServerMgr::AddServer(echo.get()), kOrvErrNone);

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Path(kWake).c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  constexpr int kRequests = OrvTransport::kTxQueueMaxLen + 1000;
  for (int i = 0; i < kRequests; ++i) {
    OrvReq req;
    test::BuildEcho(&req, echo->handle(), test::Pattern(8));
    std::vector<uint8_t> bytes = test::Bytes(req.Msg());
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << i;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return OrvStatLoad(echo->stat().req_count) == kRequests; }));
  ASSERT_TRUE(test::WaitUntil([&] { return OrvStatLoad(echo->stat().tx_err_count) > 0; }));
  // More than ten seconds of failed retransmissions, then the peer shuts the connection.
  pollfd p{fd, POLLIN, 0};
  ASSERT_TRUE(
      test::WaitUntil([&] { return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0; }, std::chrono::seconds(60)));
  EXPECT_LE(OrvStatLoad(echo->stat().tx_msg_count), static_cast<uint64_t>(OrvTransport::kTxQueueMaxLen) + 1000);
  EXPECT_GT(log.CountContaining("ORV transport retransmission failed after"), 0);
  close(fd);
  OrvServerMgr::RemoveServer(echo.get());
}

TEST_F(KfeTest, ConnectOpenErrors) {
  struct Script {
    std::vector<int> errnos;  // one per open; 0 opens /dev/null
    int opens = 0;
  };
  struct Case {
    std::vector<int> errnos;
    OrvErr result;
    int opens;
  };
  const Case cases[] = {
      {{ENOENT}, kOrvErrNotReady, 1},
      {{EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, 0, 0}, kOrvErrNone, 7},
      {{ENODEV, ENODEV, ENODEV, ENODEV, ENODEV, ENODEV}, kOrvErrNotAvailable, 6},
      {{0, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, kOrvErrNotAvailable, 7},
      {{EAGAIN, ENOENT}, kOrvErrNotReady, 2},
      {{EACCES}, kOrvErrIo, 1},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    Script script{c.errnos};
    compat::SetChannelOpenHook(
        [](void* ctx, const char*) {
          auto* s = static_cast<Script*>(ctx);
          int e = s->opens < static_cast<int>(s->errnos.size()) ? s->errnos[s->opens] : EIO;
          ++s->opens;
          if (e == 0) {
            return open("/dev/null", O_RDWR | O_CLOEXEC);
          }
          errno = e;
          return -1;
        },
        &script);
    test::LogCapture log;
    EXPECT_EQ(client->Connect(), c.result) << "first errno " << c.errnos[0];
    EXPECT_EQ(script.opens, c.opens) << "first errno " << c.errnos[0];
    if (c.errnos.back() == ENOENT) {
      EXPECT_EQ(log.Count(Path(kWake) + " is not ready."), 1);
    }
    if (c.errnos[0] == EACCES) {
      EXPECT_TRUE(log.Contains("Unable to open " + Path(kWake) + ". Errno: " + std::to_string(EACCES)));
    }
    client->Disconnect();
  }
}

TEST_F(KfeTest, HundredCreateDestroyCyclesFinish) {
  auto peer = NewPeer();
  for (int i = 0; i < 100; ++i) {
    auto client = NewClient();
    ASSERT_TRUE(client);
    // Half of them are dropped at once, before their watch loop can have started.
    if (i % 2 == 0) {
      ASSERT_TRUE(Connected(client.get()));
      ASSERT_EQ(client->Connect(), kOrvErrNone);
      client->Disconnect();
    }
  }
  EXPECT_EQ(peer->clients(), 50u);
}

// The client's event types outlive it when a reference is held on them: their count falls back
// to what the test holds once the client has been released completely.
class ReleaseWatch {
 public:
  // Listeners hold references on the type too: add them first.
  explicit ReleaseWatch(OrvTransport* t) : type_(t->connection_event_type()), held_(type_->RefCount()) {}
  // Waits until the client's own reference on the type is gone: its release has run to the end.
  bool Released() {
    return test::WaitUntil([&] { return type_->RefCount() == held_ - 1; });
  }
  OrvEventType* type() const { return type_.get(); }

 private:
  refcount::reffed_ptr<OrvEventType> type_;
  const uint32_t held_;
};

// A direct connection listener that drops the last reference on the client when it sees a
// disconnection: the release then starts on the watch thread.
TEST_F(KfeTest, LastReferenceDroppedByAConnectionListenerOnTheWatchThread) {
  auto peer = NewPeer();
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  OrvEventType* type = client->connection_event_type();
  struct Ctx {
    refcount::reffed_ptr<OrvTransportClient> client;
  } ctx{client};
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(type->AddListener(
                [](void* c, OrvEvent* event) {
                  if (!static_cast<OrvTransportConnectionEvent*>(event)->connected()) {
                    static_cast<Ctx*>(c)->client = nullptr;
                  }
                },
                &ctx, &listener),
            kOrvErrNone);
  ReleaseWatch watch(client.get());
  client = nullptr;
  test::LogCapture log;
  peer->RemoveChannel(true);
  EXPECT_TRUE(watch.Released());
  EXPECT_TRUE(log.Contains("Transport disconnected"));
  EXPECT_EQ(log.CountContaining("Failed to join thread"), 0);
  watch.type()->RemoveListener(listener);
}

// The retry timer's reference is the last one, and a disconnection seen by the watch thread
// cancels the timer.
TEST_F(KfeTest, RetryTimersLastReferenceDroppedByADisconnectionOnTheWatchThread) {
  auto peer = NewPeer();
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  ReleaseWatch watch(client.get());
  test::LogCapture log;
  // Not connected to the channels yet: the write fails and the base arms its retry timer, which
  // holds a reference on the client.
  OrvTxMsg msg;
  std::vector<uint8_t> payload = test::Pattern(10);
  ASSERT_EQ(OrvTxEventInit(50, payload.data(), payload.size(), &msg), kOrvErrNone);
  ASSERT_EQ(client->SendMsg(&msg), kOrvErrNone);
  ASSERT_TRUE(
      test::WaitUntil([&] { return log.CountContaining("Attempting to send message on closed connection") > 0; }));
  client = nullptr;
  peer->RemoveChannel(false);
  EXPECT_TRUE(watch.Released());
  EXPECT_EQ(log.CountContaining("Failed to join thread"), 0);
}

// A response callback that destroys its request drops the request's reference on the client,
// the last one: the release then starts on the reader thread.
TEST_F(KfeTest, LastReferenceDroppedByAResponseCallbackOnTheReaderThread) {
  auto peer = NewPeer();
  auto client = NewClient();
  ASSERT_TRUE(Connected(client.get()));
  ASSERT_EQ(client->Connect(), kOrvErrNone);
  ReleaseWatch watch(client.get());
  struct Ctx {
    std::mutex mutex;
    std::condition_variable cv;
    bool dropped = false;
  } ctx;
  auto* req = new OrvReq();
  test::BuildEcho(req, kOrvServerMgrHandle, test::Pattern(10));
  test::LogCapture log;
  ASSERT_EQ(client->SendRequest(
                req,
                [](OrvReq* r, const OrvResp*, void* c) {
                  auto* x = static_cast<Ctx*>(c);
                  {
                    std::unique_lock<std::mutex> lock(x->mutex);
                    x->cv.wait(lock, [&] { return x->dropped; });
                  }
                  delete r;
                },
                static_cast<void*>(&ctx)),
            kOrvErrNone);
  client = nullptr;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.dropped = true;
    ctx.cv.notify_all();
  }
  EXPECT_TRUE(watch.Released());
  EXPECT_TRUE(log.Contains("Transport disconnected"));
  EXPECT_EQ(log.CountContaining("Failed to join thread"), 0);
}

// Blocks the watch thread in its first "connected" event until released, so that later changes
// pile up in the inotify queue and are read together.
class GatedConnections {
 public:
  explicit GatedConnections(OrvTransport* t) : type_(t->connection_event_type()) {
    EXPECT_EQ(type_->AddListener(&GatedConnections::OnEvent, this, &listener_), kOrvErrNone);
  }
  ~GatedConnections() {
    Release();
    type_->RemoveListener(listener_);
  }
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static void OnEvent(void* ctx, OrvEvent* event) {
    auto* self = static_cast<GatedConnections*>(ctx);
    if (!static_cast<OrvTransportConnectionEvent*>(event)->connected()) {
      return;
    }
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->blocked_) {
      return;
    }
    self->blocked_ = true;
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return self->released_; });
  }
  OrvEventType* type_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool blocked_ = false;
  bool released_ = false;
};

TEST_F(KfeTest, EveryEventOfOneInotifyReadCounts) {
  auto client = NewClient();
  test::ConnectionSink connections(client.get());
  GatedConnections gate(client.get());
  auto nwu = std::make_unique<RawChannel>(Path(kNonWake));
  auto wake = std::make_unique<RawChannel>(Path(kWake));
  ASSERT_TRUE(gate.WaitBlocked());
  // A deletion and a re-creation queue up behind the blocked watch thread and come in one read.
  wake.reset();
  wake = std::make_unique<RawChannel>(Path(kWake));
  gate.Release();
  // Handling only the deletion would leave the client disconnected while both devices exist.
  EXPECT_TRUE(test::WaitUntil([&] {
    return connections.events() == std::vector<bool>{true, false, true};
  })) << connections.events().size();
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace orv
