// Measuring a synchronisation point and sending it to a test-created time server: from the
// clock-synchronisation node, and by a get-time round trip over the stand-in co-processor channels
// when the node cannot be read.
#include "host/orv_clock_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_time.h"
#include "host/orv_time_server.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_kfe_transport_client.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_fake_xal_node.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint64_t kS = 1'000'000'000;

uint64_t MicroTicks(uint64_t ticks) { return ticks * 1000; }

class ClockSyncTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvTimeMgr::InitServer(), kOrvErrNone);
    ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvTimeServerUuid, &time_server_), kOrvErrNone);
    compat::SetTicksToNs(MicroTicks);
  }
  void TearDown() override {
    compat::SetTicksToNs(nullptr);
    OrvTimeMgr::Deinit();
    test::MsgTest::TearDown();
  }

  test::FakeXalClockNode node_;
  uint32_t time_server_ = 0;
};

TEST_F(ClockSyncTest, SyncsFromTheSysfsNode) {
  node_.Write("1500000 1000000000\n");
  test::LogCapture log;
  uint64_t android_ns = 0;
  uint64_t sensor_core_ns = 0;
  ASSERT_EQ(OrvGetAndroidAndSensorCoreTime(&android_ns, &sensor_core_ns), kOrvErrNone);
  EXPECT_EQ(android_ns, 1 * kS);
  EXPECT_EQ(sensor_core_ns, 3 * kS / 2);
  EXPECT_EQ(log.Count("AP/XAL clock synced: XAL: 1500000000 ns (1500000 tk), AP: 1000000000 ns, diff = 500000000 ns"),
            1);
  uint64_t out = 0;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNotReady);

  uint32_t handle = 0;
  ASSERT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), &handle), kOrvErrNone);
  EXPECT_EQ(handle, time_server_);
  ASSERT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 3 * kS / 2);
  ASSERT_EQ(OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 5 * kS / 2);
  EXPECT_EQ(test::StatNumber(OrvTimeMgr::kStatName, nullptr, "android_time_offset_ns"), kS / 2);

  // A known handle is used as it is: no look-up, and a wrong one is the server manager's 7.
  uint32_t wrong = time_server_ + 100;
  log.Clear();
  EXPECT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), &wrong), kOrvErrNotFound);
  EXPECT_EQ(log.Count("Sync time request failed with error 7."), 1);
  EXPECT_EQ(wrong, time_server_ + 100);
  // Without a handle to keep, every call looks the server up.
  node_.Write("1600000 1100000000");
  ASSERT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), nullptr), kOrvErrNone);
  EXPECT_EQ(test::StatNumber(OrvTimeMgr::kStatName, nullptr, "sync_android_time_ns"), 11 * kS / 10);
}

TEST_F(ClockSyncTest, ReportsWhatStopsIt) {
  node_.Write("1500000 1000000000");
  test::LogCapture log;
  EXPECT_EQ(OrvSyncAndroidAndSensorCoreTime(nullptr, nullptr), kOrvErrInvalidArg);
  uint64_t a = 0;
  EXPECT_EQ(OrvGetAndroidAndSensorCoreTime(&a, nullptr), kOrvErrInvalidArg);

  // Blocking on the default worker would stall the server manager that answers the look-up.
  std::atomic<OrvErr> on_worker{kOrvErrNone};
  refcount::reffed_ptr<OrvWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
  ASSERT_TRUE(
      test::RunOnWorker(worker.get(), [&] { on_worker.store(OrvSyncAndroidAndSensorCoreTime(Shared(), nullptr)); }));
  EXPECT_EQ(on_worker.load(), kOrvErrNotAvailable);

  // No time server.
  OrvTimeMgr::DeinitServer();
  log.Clear();
  uint32_t handle = 0;
  EXPECT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), &handle), kOrvErrNotFound);
  EXPECT_EQ(log.Count("Failed to get time server with error 7."), 1);
  EXPECT_EQ(handle, 0u);
  uint64_t out = 0;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNotReady);
}

// The stand-in co-processor: the simulated channel peer serves this process's server manager, so
// the round trip's time server is the test's own.
class ClockSyncFallbackTest : public ClockSyncTest {
 protected:
  void SetUp() override {
    ClockSyncTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir((dev_.path() + "/").c_str()), kOrvErrNone);
    ASSERT_EQ(OrvSetWakeUpChannelName("clock_sync_test"), kOrvErrNone);
  }
  void TearDown() override {
    if (peer_) {
      peer_->Deinit();
      peer_ = nullptr;
    }
    EXPECT_EQ(OrvSetWakeUpChannelName(nullptr), kOrvErrNone);
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    ClockSyncTest::TearDown();
  }
  void StartPeer() {
    ASSERT_EQ(OrvSimChannelPeer::Create(dev_.path().c_str(), "clock_sync_test", &peer_), kOrvErrNone);
  }

  test::TempDir dev_;
  refcount::reffed_ptr<OrvSimChannelPeer> peer_;
};

TEST_F(ClockSyncFallbackTest, OneNumberFallsBackToGetTime) {
  StartPeer();
  node_.Write("1500000\n");
  test::LogCapture log;
  uint32_t handle = 0;
  uint64_t before = OrvGetCurrentTimeNs();
  ASSERT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), &handle), kOrvErrNone);
  uint64_t after = OrvGetCurrentTimeNs();
  EXPECT_EQ(handle, time_server_);
  EXPECT_EQ(log.Count("Failed to read xal clock and kernel boot time from sysfs."), 1);
  EXPECT_EQ(log.Count("Failed to obtain xal_clock and kernel_boot_time from sysfs."), 1);
  EXPECT_EQ(log.Count("Falling back to synchronizing AP - sensor core time using GET_TIME message, large error "
                      "expected."),
            1);
  EXPECT_EQ(peer_->clients(), 1u);
  // The peer's clock is this process's: the server read it inside the round trip, whose middle is
  // the AP time, so the offset is at most the round trip's length.
  uint64_t sync_android = test::StatNumber(OrvTimeMgr::kStatName, nullptr, "sync_android_time_ns");
  uint64_t sync_core = test::StatNumber(OrvTimeMgr::kStatName, nullptr, "sync_sensor_core_time_ns");
  EXPECT_GE(sync_android, before);
  EXPECT_LE(sync_android, after);
  EXPECT_GE(sync_core, before);
  EXPECT_LE(sync_core, after);
  uint64_t out = 0;
  ASSERT_EQ(OrvTimeMgr::GetAndroidTimeNs(after, &out), kOrvErrNone);
  EXPECT_LE(static_cast<uint64_t>(std::llabs(static_cast<long long>(out - after))), after - before);
}

TEST_F(ClockSyncFallbackTest, WithoutChannelsTheFallbackFails) {
  test::LogCapture log;
  uint64_t android_ns = 7;
  uint64_t sensor_core_ns = 7;
  EXPECT_EQ(OrvGetAndroidAndSensorCoreTime(&android_ns, &sensor_core_ns), kOrvErrNotReady);
  EXPECT_EQ(android_ns, 7u);
  EXPECT_EQ(sensor_core_ns, 7u);
  EXPECT_EQ(log.CountContaining("to read xal clock and kernel boot time."), 1);
  EXPECT_EQ(log.Count("Failed to connect to ORV with error 12."), 1);
  log.Clear();
  EXPECT_EQ(OrvSyncAndroidAndSensorCoreTime(Shared(), nullptr), kOrvErrNotReady);
  EXPECT_EQ(log.Count("Failed to get Android and sensor core times with error 12."), 1);
}

}  // namespace
}  // namespace orv
