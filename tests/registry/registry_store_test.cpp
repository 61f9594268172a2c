// The registry store over the shared loopback client: script files and directories loaded into
// the registry for the board of a fake device tree, and what stops a load.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "msg/orv_channel_names.h"
#include "msg/orv_kfe_transport_client.h"
#include "registry/orv_registry_store.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/registry/orv_registry_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

using Props = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// The board 0x00120301 with MLB 5, a store connected over the shared client, and a directory
// for script files.
class RegistryStoreTest : public test::RegistryServerTest {
 protected:
  void SetUp() override {
    test::RegistryServerTest::SetUp();
    tree_.SetCdt(0x12, 0, 3, 0, 1);
    tree_.SetPcbcfg("MLB-5\n");
    store_.emplace(Shared());
    ASSERT_EQ(store_->Init(), kOrvErrNone);
  }
  void TearDown() override {
    // The store's client reference goes before the transports do.
    store_.reset();
    test::RegistryServerTest::TearDown();
  }

  std::string Script(std::string const& name, std::string const& text) const {
    std::string const path = scripts_.path() + "/" + name;
    test::FakeDeviceTree::Write(path, text);
    return path;
  }
  // Requests the registry server has been sent.
  static uint64_t Served() { return test::StatNumber("server_stat", "Registry", "req_count"); }

  test::FakeDeviceTree tree_;
  test::TempDir scripts_;
  std::optional<OrvRegistryStoreFile> store_;
};

constexpr char kCommonAndThisBoard[] =
    "# settings of every board, then of product 0x12\n"
    "+/\n"
    "loaded=1\n"
    "+/sensors/accel\n"
    "rate=100\n"
    "?+0x00130000:0xffff0000\n"
    "?+0x00120000:0xffff0000\n"
    "+/sensors/accel\n"
    "board=12\n"
    "&-7 9\n"
    "+/sensors/accel/cal\n"
    "scale=2\n"
    "&+6\n"
    "+/sensors/accel/mlb6\n"
    "x=1\n";

constexpr char kCommonAndOtherBoard[] =
    "+/sensors/gyro\n"
    "rate=200\n"
    "?+0x00990301\n"
    "+/sensors/gyro\n"
    "board=99\n";

TEST_F(RegistryStoreTest, ADirectoryOfScriptsAppliesOnlyTheSectionsOfThisBoard) {
  EXPECT_EQ(store_->registry_server_handle(), handle_);
  Script("accel.reg", kCommonAndThisBoard);
  Script("gyro.reg", kCommonAndOtherBoard);
  test::LogCapture log;
  ASSERT_EQ(store_->LoadFromPath(scripts_.path().c_str()), kOrvErrNone);
  EXPECT_EQ(store_->DevCdtWord(), 0x00120301u);
  EXPECT_EQ(store_->DevMlb(), 5u);
  EXPECT_EQ(log.CountContaining("Loading registry from script file"), 2);

  Node node;
  ASSERT_EQ(Get("/", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"loaded", "1"}}));
  ASSERT_EQ(Get("/sensors/accel", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"rate", "100"}, {"board", "12"}}));
  EXPECT_EQ(node.children, (Names{"cal"}));
  ASSERT_EQ(Get("/sensors/accel/cal", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"scale", "2"}}));
  ASSERT_EQ(Get("/sensors/gyro", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"rate", "200"}}));
  EXPECT_TRUE(node.children.empty());

  std::string script;
  ASSERT_EQ(Produce("/persist", &script), kOrvErrNone);
  EXPECT_EQ(script, "+/persist\n");
}

TEST_F(RegistryStoreTest, AScriptTheServerRejectsEndsTheLoadWithItsCode) {
  std::string const bad = Script("bad.reg", "+/x\nk=v\n+/y\n?bad\n");
  test::LogCapture log;
  EXPECT_EQ(store_->LoadFromPath(bad.c_str()), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Registry script loading failed with error 15."));
  Node node;
  ASSERT_EQ(Get("/x", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"k", "v"}}));

  // In a directory it is the first failure, whatever the order of the entries.
  fs::remove(bad);
  Script("a.reg", "+/a\n");
  Script("b.reg", "+/b\n?x\n");
  EXPECT_EQ(store_->LoadFromPath(scripts_.path().c_str()), kOrvErrInvalidData);
}

TEST_F(RegistryStoreTest, OnlyTheRegularRegFilesOfTheDirectoryItselfAreLoaded) {
  Script("a.reg", "+/from_a\n");
  Script("b.txt", "+/from_b\n");
  Script("c.reg/d.reg", "+/from_d\n");
  Script(".reg", "+/hidden\n");
  ASSERT_EQ(store_->LoadFromPath(scripts_.path().c_str()), kOrvErrNone);
  Node node;
  EXPECT_EQ(Get("/from_a", &node), kOrvErrNone);
  EXPECT_EQ(Get("/hidden", &node), kOrvErrNone);
  EXPECT_EQ(Get("/from_b", &node), kOrvErrNotFound);
  EXPECT_EQ(Get("/from_d", &node), kOrvErrNotFound);

  // A file named directly is loaded whatever its name; an empty directory loads nothing.
  ASSERT_EQ(store_->LoadFromPath((scripts_.path() + "/b.txt").c_str()), kOrvErrNone);
  EXPECT_EQ(Get("/from_b", &node), kOrvErrNone);
  uint64_t const served = Served();
  EXPECT_EQ(store_->LoadFromPath((scripts_.path() + "/c.reg/none").c_str()), kOrvErrNone);
  fs::create_directories(scripts_.path() + "/empty");
  EXPECT_EQ(store_->LoadFromPath((scripts_.path() + "/empty").c_str()), kOrvErrNone);
  EXPECT_EQ(Served(), served);
}

// A ".reg" link to nothing is skipped with a warning; the scripts around it load.
TEST_F(RegistryStoreTest, ADanglingRegLinkIsSkipped) {
  Script("a.reg", "+/from_a\n");
  fs::create_symlink(scripts_.path() + "/gone", scripts_.path() + "/b.reg");
  Script("c.reg", "+/from_c\n");
  test::LogCapture log;
  ASSERT_EQ(store_->LoadFromPath(scripts_.path().c_str()), kOrvErrNone);
  EXPECT_EQ(log.Count("Skipping registry file \"" + scripts_.path() + "/b.reg\": it leads to no file."), 1);
  Node node;
  EXPECT_EQ(Get("/from_a", &node), kOrvErrNone);
  EXPECT_EQ(Get("/from_c", &node), kOrvErrNone);
}

TEST_F(RegistryStoreTest, AMissingPathLoadsNothing) {
  uint64_t const served = Served();
  test::LogCapture log;
  std::string const missing = scripts_.path() + "/none";
  EXPECT_EQ(store_->LoadFromPath(missing.c_str()), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Registry path \"" + missing + "\" does not exist."));
  EXPECT_EQ(Served(), served);
}

TEST_F(RegistryStoreTest, AnUnusableCdtStopsTheLoadAndAnUnusableMlbOnlyHidesTheMlb) {
  std::string const path = Script("mlb.reg", "+/any\n&+0xffffffff\n+/unknown_mlb\n&+5\n+/mlb5\n");
  uint64_t const served = Served();
  tree_.SetItem(OrvRegistryStoreFile::kDeviceCdtMajor, test::FakeDeviceTree::Be32(0x13));
  test::LogCapture log;
  EXPECT_EQ(store_->LoadFromPath(path.c_str()), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Failed to get the cdt info of device."));
  EXPECT_EQ(Served(), served);

  // A pcbcfg that is a link is not read: the MLB is unknown and the load goes on.
  tree_.SetCdt(0x12, 0, 3, 0, 1);
  fs::remove(tree_.Pcbcfg());
  fs::create_symlink(scripts_.path() + "/mlb.reg", tree_.Pcbcfg());
  ASSERT_EQ(store_->LoadFromPath(path.c_str()), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Failed to get the MLB info of device, err 14."));
  EXPECT_EQ(store_->DevMlb(), OrvRegistryStoreFile::kUnknownMlb);
  Node node;
  EXPECT_EQ(Get("/unknown_mlb", &node), kOrvErrNone);
  EXPECT_EQ(Get("/mlb5", &node), kOrvErrNotFound);
}

TEST_F(RegistryStoreTest, AScriptWithA0ByteIsNotSent) {
  std::string const path = Script("nul.reg", std::string("+/a\nk=v\0+/b\n", 12));
  uint64_t const served = Served();
  test::LogCapture log;
  EXPECT_EQ(store_->LoadFromPath(path.c_str()), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("Registry script file \"" + path + "\" holds a 0 byte at offset 7."));
  EXPECT_EQ(Served(), served);
}

TEST_F(RegistryStoreTest, AStoreIsConnectedBeforeItLoads) {
  std::string const path = Script("a.reg", "+/a\n");
  OrvRegistryStoreFile unconnected(Shared());
  EXPECT_EQ(unconnected.LoadFromPath(path.c_str()), kOrvErrNotAvailable);
  // No co-processor channels: a store without a client cannot make its own.
  test::TempDir no_devices;
  ASSERT_EQ(KfeTransportClient::SetDeviceDir(no_devices.path().c_str()), kOrvErrNone);
  OrvRegistryStoreFile no_client;
  EXPECT_EQ(no_client.Init(), kOrvErrNotReady);
  EXPECT_EQ(no_client.LoadFromPath(path.c_str()), kOrvErrNotAvailable);
  EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);

  // Without a registry there is no server to find.
  OrvRegistryMgr::Deinit();
  OrvRegistryStoreFile late(Shared());
  EXPECT_EQ(late.Init(), kOrvErrNotFound);
  EXPECT_EQ(late.registry_server_handle(), 0u);
}

// A store given no client makes its own over the co-processor channels named by the setting,
// loads through it, and lets it go again at Deinit.
TEST_F(RegistryStoreTest, AStoreWithoutClientConnectsOverTheChannels) {
  test::TempDir devices;
  ASSERT_EQ(OrvSetWakeUpChannelName("orv_store_test"), kOrvErrNone);
  ASSERT_EQ(KfeTransportClient::SetDeviceDir(devices.path().c_str()), kOrvErrNone);
  refcount::reffed_ptr<OrvSimChannelPeer> peer;
  ASSERT_EQ(OrvSimChannelPeer::Create(devices.path().c_str(), "orv_store_test", &peer), kOrvErrNone);

  std::string const path = Script("own.reg", "+/own\nvia=channels\n");
  {
    OrvRegistryStoreFile own;
    ASSERT_EQ(own.Init(), kOrvErrNone);
    EXPECT_NE(own.registry_server_handle(), 0u);
    EXPECT_EQ(own.LoadFromPath(path.c_str()), kOrvErrNone);
    EXPECT_EQ(peer->clients(), 1u);
    EXPECT_GT(peer->received(false), 0u);
    own.Deinit();
    EXPECT_EQ(own.LoadFromPath(path.c_str()), kOrvErrNotAvailable);
  }
  Node node;
  ASSERT_EQ(Get("/own", &node), kOrvErrNone);
  EXPECT_EQ(node.props, (Props{{"via", "channels"}}));

  peer.reset();
  EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
  EXPECT_EQ(OrvSetWakeUpChannelName(nullptr), kOrvErrNone);
}

}  // namespace
}  // namespace orv
