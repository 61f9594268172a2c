// The simulated co-processor's channel peer in this process: what it does with files already at
// the channels' names, and how it serves several clients at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compat/orv_channel.h"
#include "msg/orv_kfe_transport_client.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

constexpr char kWake[] = "orv_peer";
constexpr char kNonWake[] = "orv_peer.non_wake_up";

// A SEQPACKET socket bound to `path`, listening when `listening`; -1 on failure.
int BoundSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || (listening && listen(fd, 4) != 0)) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

// A connection to the socket at `path` made without the framework: async-signal-safe, so a
// forked child may use it too. -1 on failure.
int RawConnect(const char* path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the other end closes `fd` within 10 s.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, 10000) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0 && recv(fd, &byte, 1, 0) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SimChannelPeerTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dir_.path().c_str()), kOrvErrNone);
    echo_.reset(new OrvServer(&echo_id_), refcount::kAdoptRef);
    ASSERT_EQ(OrvServerMgr::AddServer(echo_.get()), kOrvErrNone);
  }
  void TearDown() override {
    OrvServerMgr::RemoveServer(echo_.get());
    echo_.reset();
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    test::MsgTest::TearDown();
  }

  std::string Path(const char* name) const { return dir_.path() + "/" + name; }

  refcount::reffed_ptr<OrvTransportClient> ConnectedClient() {
    OrvTransportClient::TransportClientParams params{kWake, kNonWake, 1};
    refcount::reffed_ptr<OrvTransportClient> client;
    EXPECT_EQ(OrvTransportClient::Create(&client, params), kOrvErrNone);
    if (client) {
      EXPECT_TRUE(test::WaitUntil([&] { return client->IsConnected(); }));
      EXPECT_EQ(client->Connect(), kOrvErrNone);
    }
    return client;
  }

  // Whether the echo server answers `client` on the channel `non_wake_up` selects.
  bool Echoes(OrvTransportClient* client, bool non_wake_up) {
    std::vector<uint8_t> bytes = test::Pattern(64, non_wake_up ? 5 : 9);
    OrvReq req;
    test::BuildEcho(&req, echo_->handle(), bytes);
    req.SetNonWakeUp(non_wake_up);
    OrvResp resp;
    return client->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs) == kOrvErrNone &&
           test::EchoBytes(&resp) == bytes;
  }
  bool Serves(OrvTransportClient* client) { return Echoes(client, false) && Echoes(client, true); }
  // Whether a client that connects now is served on both channels.
  bool ServesANewClient() {
    auto client = ConnectedClient();
    bool served = client && Serves(client.get());
    if (client) {
      client->Disconnect();
    }
    return served;
  }

  test::TempDir dir_;
  OrvUuid echo_id_ = test::TestUuid(60);
  refcount::reffed_ptr<OrvServer> echo_;
};

// Whatever already has a channel's name is left as it was and the peer does not start, unless it
// is a socket file nobody listens on any more.
TEST_F(SimChannelPeerTest, AFileInTheWayIsLeftAloneAndRefused) {
  test::TempDir outside;
  const std::string target = outside.path() + "/precious";
  std::ofstream(target) << "keep me";
  enum Kind { kRegular, kLinkToFile, kDanglingLink, kDirectory, kLiveSocket };
  for (const char* name : {kWake, kNonWake}) {
    for (Kind kind : {kRegular, kLinkToFile, kDanglingLink, kDirectory, kLiveSocket}) {
      SCOPED_TRACE(std::string(name) + " kind " + std::to_string(kind));
      const std::string path = Path(name);
      int live = -1;
      switch (kind) {
        case kRegular:
          std::ofstream(path) << "not a socket";
          break;
        case kLinkToFile:
          std::filesystem::create_symlink(target, path);
          break;
        case kDanglingLink:
          std::filesystem::create_symlink(outside.path() + "/missing", path);
          break;
        case kDirectory:
          std::filesystem::create_directory(path);
          break;
        case kLiveSocket:
          live = BoundSocket(path, true);
          ASSERT_GE(live, 0);
          break;
      }
      test::LogCapture log;
      refcount::reffed_ptr<OrvSimChannelPeer> peer;
      EXPECT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer), kOrvErrExists);
      EXPECT_FALSE(peer);
      EXPECT_EQ(log.CountContaining(path), 1);

      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      switch (kind) {
        case kRegular:
          EXPECT_EQ(ReadFile(path), "not a socket");
          break;
        case kLinkToFile:
        case kDanglingLink:
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          break;
        case kDirectory:
          EXPECT_TRUE(S_ISDIR(st.st_mode));
          break;
        case kLiveSocket: {
          // Still the other listener's: a connection reaches it.
          int fd = compat::ChannelOpen(path.c_str());
          EXPECT_GE(fd, 0) << errno;
          pollfd p{live, POLLIN, 0};
          EXPECT_EQ(poll(&p, 1, 10000), 1);
          close(fd);
          close(live);
          break;
        }
      }
      EXPECT_EQ(ReadFile(target), "keep me");
      // Nothing of the refused peer is left behind.
      for (const char* other : {kWake, kNonWake}) {
        if (other != name) {
          EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path(other))));
        }
      }
      std::filesystem::remove_all(path);
    }
  }
}

TEST_F(SimChannelPeerTest, ASecondPeerOnTheSameNamesIsRefusedAndTheFirstServesOn) {
  refcount::reffed_ptr<OrvSimChannelPeer> first;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &first), kOrvErrNone);
  refcount::reffed_ptr<OrvSimChannelPeer> second;
  EXPECT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &second), kOrvErrExists);
  EXPECT_TRUE(ServesANewClient());
}

TEST_F(SimChannelPeerTest, StaleSocketFilesAreReplaced) {
  for (const char* name : {kWake, kNonWake}) {
    int fd = BoundSocket(Path(name), true);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer), kOrvErrNone);
  EXPECT_TRUE(ServesANewClient());
  peer.reset();
  EXPECT_FALSE(std::filesystem::exists(Path(kWake)));
  EXPECT_FALSE(std::filesystem::exists(Path(kNonWake)));
}

TEST_F(SimChannelPeerTest, AtTheEndAFileThatTookAChannelsNameSinceStays) {
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer), kOrvErrNone);
  peer->RemoveChannel(false);
  std::ofstream(Path(kWake)) << "newer";
  peer.reset();
  EXPECT_EQ(ReadFile(Path(kWake)), "newer");
  EXPECT_FALSE(std::filesystem::exists(Path(kNonWake)));
}

TEST_F(SimChannelPeerTest, EveryClientIsServedOnBothChannelsOfItsOwn) {
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer), kOrvErrNone);
  auto a = ConnectedClient();
  auto b = ConnectedClient();
  ASSERT_TRUE(a && b);
  for (OrvTransportClient* client : {a.get(), b.get(), a.get()}) {
    EXPECT_TRUE(Serves(client));
  }
  EXPECT_TRUE(a->IsConnected());
  EXPECT_EQ(peer->clients(), 2u);
  EXPECT_EQ(peer->received(true), 3u);

  // One client leaving ends nothing of the others.
  a->Disconnect();
  auto c = ConnectedClient();
  ASSERT_TRUE(c);
  for (OrvTransportClient* client : {b.get(), c.get()}) {
    EXPECT_TRUE(Serves(client));
  }
  EXPECT_EQ(peer->clients(), 3u);
  b->Disconnect();
  c->Disconnect();
}

// A non-wake-up connection joins the wake-up connection its process made just before; one that
// has none to join is closed at once and disturbs nobody.
TEST_F(SimChannelPeerTest, ANonWakeUpConnectionWithoutItsWakeUpPartnerIsRefused) {
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer), kOrvErrNone);
  const std::string nwu_path = Path(kNonWake);
  test::LogCapture log;

  // Nobody connected yet.
  int lone = RawConnect(nwu_path.c_str());
  ASSERT_GE(lone, 0);
  EXPECT_TRUE(HungUp(lone));
  close(lone);

  // A client with both channels: a second non-wake-up connection of this process has no
  // wake-up connection left to join.
  auto client = ConnectedClient();
  ASSERT_TRUE(client);
  int extra = RawConnect(nwu_path.c_str());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(HungUp(extra));
  close(extra);
  EXPECT_TRUE(Serves(client.get()));
  EXPECT_TRUE(client->IsConnected());

  // Another process cannot join this process's wake-up connection.
  int wake = RawConnect(Path(kWake).c_str());
  ASSERT_GE(wake, 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = RawConnect(nwu_path.c_str());
    _exit(fd >= 0 && HungUp(fd) ? 0 : 1);
  }
  // A child stuck in its start (a sanitizer runtime forked mid-lock) fails the test, not hangs it.
  int status = 0;
  bool exited = test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // ... while this process's own non-wake-up connection joins it and is read.
  uint64_t before = peer->received(true);
  int nwu = RawConnect(nwu_path.c_str());
  ASSERT_GE(nwu, 0);
  ASSERT_EQ(compat::ChannelWrite(nwu, "x", 1), 1);
  EXPECT_TRUE(test::WaitUntil([&] { return peer->received(true) == before + 1; }));
  EXPECT_EQ(log.CountContaining("non-wake-up connection"), 3);
  close(nwu);
  close(wake);
  client->Disconnect();
}

// Wake-up connections that never pair, as many as there are client slots: each is closed once the
// pairing time is out, so the slots come free for new clients, and a client served from before
// keeps its connections.
TEST_F(SimChannelPeerTest, WakeUpConnectionsThatNeverPairAreClosedAndFreeTheirSlots) {
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(dir_.path().c_str(), kWake, &peer, std::chrono::milliseconds(200)), kOrvErrNone);
  auto served = ConnectedClient();
  ASSERT_TRUE(served);
  test::LogCapture log;
  std::vector<int> lone;
  for (size_t i = 0; i < OrvSimChannelPeer::kMaxClients; i++) {
    lone.push_back(RawConnect(Path(kWake).c_str()));
    ASSERT_GE(lone.back(), 0);
  }
  for (int fd : lone) {
    EXPECT_TRUE(HungUp(fd));
    close(fd);
  }
  // One slot was taken by the served client: one of the sixteen was refused at once.
  EXPECT_EQ(log.CountContaining("no non-wake-up connection joined it in 200 ms."),
            static_cast<int>(OrvSimChannelPeer::kMaxClients) - 1);
  EXPECT_TRUE(ServesANewClient());
  EXPECT_TRUE(Serves(served.get()));
  served->Disconnect();
}

}  // namespace
}  // namespace orv
