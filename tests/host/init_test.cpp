/*
 * Runs the library's start-up and shutdown in this process and checks the logs, statistics tables,
 * servers and stages they leave behind. OrvInit brings up the base services; the rest of the chain
 * waits until a registry script sets "loaded" at the root, and then runs on while the test polls
 * for the last stage. OrvDeinit has to leave no statistics table behind, whether it follows a full
 * chain, a failed start-up or a stage still running. The tests share the process and its static
 * state, so each one shuts down what it started.
 */
#include "host/init.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "bus/orv_tbn_server_mgr.h"
#include "compat/orv_compat.h"
#include "core/orv_log.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_resp.h"
#include "msg/orv_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_mgr.h"
#include "services/orv_pavo_server_mgr.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A null precondition counts as a stage not met, so callers need no check of their own.
bool StageMet(OrvStartupMgr::Stage stage) {
  refcount::reffed_ptr<OrvPrecondition> p = OrvStartupMgr::GetPrecondition(stage);
  return p && p->IsMet();
}

// Releases the chain, which start-up leaves waiting at "Registry Loaded". A failed ASSERT here
// returns from this helper alone; the calling test runs on.
void LoadRegistry() { ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0), kOrvErrNone); }

// The chain goes on after the registry load has returned, so its end is polled for; false means it
// was not seen in time.
bool WaitReady() {
  return test::WaitUntil([] { return StageMet(OrvStartupMgr::kOrvReady); });
}

TEST(InitTest, StartUpPublishesBuildAndHeapStatisticsAndWaitsForTheRegistry) {
  test::LogCapture log;
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  EXPECT_EQ(log.Count("Initializing ORV. Build time: undefined"), 1);
  EXPECT_EQ(log.Count("Initializing Android ORV PAL."), 1);
  EXPECT_EQ(log.Count("ORV test server online."), 1);
  EXPECT_EQ(test::StatRowCount("build_stat"), 1);
  EXPECT_EQ(test::ReadValue("build_stat", 0, "build_time"), "undefined");
  EXPECT_EQ(test::StatRowCount("mem_stat"), 2);
  EXPECT_EQ(test::ReadValue("mem_stat", 0, "heap_name"), "Main");
  EXPECT_EQ(test::ReadValue("mem_stat", 1, "heap_name"), "Low Power");
  EXPECT_TRUE(StageMet(OrvStartupMgr::kServicesReady));
  refcount::reffed_ptr<OrvPrecondition> loaded = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kRegistryLoaded);
  // Nothing has set "loaded" yet, so the wait has to run out.
  EXPECT_EQ(loaded->Wait(20'000'000), kOrvErrTimeout);
  // A second start-up is refused and leaves the first intact: the chain below still completes on
  // it.
  EXPECT_EQ(OrvInit(), kOrvErrExists);

  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  // Indexed by stage number, which is also the row in "precondition_stat": row 1 is "Registry
  // Loaded". A new stage needs its name here at the same position.
  const char* const chain[] = {"Orv Services Ready",     "Registry Loaded",       "Buses Ready", "Device Mgrs Ready",
                               "Physical Devices Ready", "Virtual Devices Ready", "VSC Ready",   "ORV Ready"};
  for (int s = 0; s < OrvStartupMgr::kStageCount; ++s) {
    EXPECT_EQ(test::ReadValue("precondition_stat", s, "name"), chain[s]);
    EXPECT_EQ(test::ReadValue("precondition_stat", s, "is_met"), "1") << chain[s];
  }
  EXPECT_FALSE(log.Contains("Error initializing touch bus manager."));
  EXPECT_FALSE(log.Contains("error initializing display info server"));

  OrvDeinit();
  EXPECT_EQ(log.Count("Deinitializing ORV."), 1);
  EXPECT_EQ(log.Count("Deinitializing Android ORV PAL."), 1);
  EXPECT_TRUE(test::TableNames().empty());
  EXPECT_EQ(OrvStartupMgr::Instance(), nullptr);
  // Held across the shutdown on purpose: a precondition may outlive the startup manager it came
  // from.
  loaded = nullptr;
  // A further shutdown and a new start-up work.
  OrvDeinit();
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  // The load of the first run must not carry over: the new run waits for its registry again.
  EXPECT_FALSE(StageMet(OrvStartupMgr::kRegistryLoaded));
  OrvDeinit();
}

TEST(InitTest, TheRegistryLogLevelAppliesAtOnce) {
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  // Captures only from here on, so that start-up's own lines stay out of the exact count below.
  test::LogCapture log;
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/log\nlevel=4\n", 0, 0), kOrvErrNone);
  ORV_LOGD("debug line");
  ORV_LOGI("info line");
  ORV_LOGW("warning line");
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Contains("warning line"));
  OrvDeinit();
  // The level is static, so it is stored back by hand; otherwise level 4 could stay in force for
  // later tests in this process.
  OrvLogMgr::log_level_.store(2);
}

// Fails the first, second, ... allocation of start-up until start-up succeeds. Each failing
// start-up returns the failing step's code and leaves nothing behind (LSan checks the memory).
TEST(InitTest, FailureSweepLeavesNothingBehind) {
  int failures = 0;
  for (long n = 0;; ++n) {
    // Lets n allocations through and fails the next: 0 fails the first, 5 the sixth.
    compat::FailAllocAfter(n);
    OrvErr err = OrvErrFromWire(OrvInit());
    // Read before the disarming call below, which would clear a failure still pending.
    bool consumed = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      OrvDeinit();
      // An injected failure that a background thread absorbed does not end the sweep.
      if (!consumed) {
        // Success with the failure still pending means that start-up made no more than n
        // allocations, so every one has had its turn.
        break;
      }
      continue;
    }
    ++failures;
    // This code would mean that an earlier round left its instance behind.
    EXPECT_NE(err, kOrvErrExists) << n;
    EXPECT_EQ(OrvStartupMgr::Instance(), nullptr) << n;
    EXPECT_TRUE(test::TableNames().empty()) << n;
    // Shutdown after a failed start-up must be harmless too.
    OrvDeinit();
    ASSERT_LT(n, 100000);
  }
  // Guards against a sweep that tests nothing: if no failure were injected, the loop would end at
  // n = 0 with none counted.
  EXPECT_GT(failures, 50);
}

// Fails the first, second, ... allocation counted from start-up through loading the registry and
// the whole chain. A failure is either reported (by start-up or by the registry load) or absorbed:
// then the chain still reaches "ORV Ready". It never stops the chain silently.
TEST(InitTest, FailureSweepThroughTheChainNeverStallsSilently) {
  int reported = 0;
  for (long n = 0;; ++n) {
    // Checked at the top because the path of a failed start-up skips the rest of the loop.
    ASSERT_LT(n, 100000);
    compat::FailAllocAfter(n);
    OrvErr err = OrvErrFromWire(OrvInit());
    if (err != kOrvErrNone) {
      compat::FailAllocAfter(-1);
      ++reported;
      OrvDeinit();
      continue;
    }
    err = OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0);
    // A load that returned an error has reported its failure, so the chain is not waited for; only
    // a load that succeeded must reach the last stage.
    bool ready = err != kOrvErrNone || WaitReady();
    // Read only after the wait, since the chain's own allocations count as well.
    bool consumed = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    EXPECT_TRUE(ready) << "allocation " << n << " stalled the chain";
    if (err != kOrvErrNone) {
      ++reported;
    }
    OrvDeinit();
    if (!consumed) {
      break;
    }
  }
  EXPECT_GT(reported, 50);
}

// Clients of their own keep sending requests, answered and unanswered (an unknown handle gets
// the server manager's error answer), while the library shuts down underneath them.
TEST(InitTest, RequestsRunWhileTheLibraryShutsDown) {
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  std::vector<refcount::reffed_ptr<OrvTransportClient>> clients(2);
  for (auto& client : clients) {
    ASSERT_EQ(OrvLoopbackTransportClient::Create(&client, kOrvHeapMain), kOrvErrNone);
    ASSERT_EQ(client->Connect(), kOrvErrNone);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < clients.size(); ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        OrvFbb<OrvMsgEchoReqBuilder> payload;
        std::vector<uint8_t> bytes(i % 3 == 0 ? 2000 : 16, static_cast<uint8_t>(i));
        auto vec = payload.Fbb().CreateVector(bytes);
        payload.Table()->add_data(vec);
        OrvReq req;
        req.SetReqType(kOrvReqTypeEcho);
        // Even rounds reach the echo, odd ones an unknown handle; every third payload is large. So
        // i = 0 sends 2000 bytes to the manager, i = 3 sends 2000 to the unknown handle and i = 4
        // sends 16 to the manager.
        req.SetHandle(i % 2 == 0 ? kOrvServerMgrHandle : 0xFFFF);
        if (req.SetPayload(&payload) != kOrvErrNone) {
          continue;
        }
        OrvResp resp;
        // The timeout is finite so that a thread whose request gets no answer during shutdown
        // still comes back to look at the stop flag.
        OrvErr err = clients[t]->SendSyncRequest(&req, &resp, 50000000);
        if (err == kOrvErrNone || err == kOrvErrNotFound) {
          answered.fetch_add(1);
        }
      }
    });
  }
  // Proves that requests are flowing before the shutdown begins; the threads are stopped only
  // after it has returned.
  ASSERT_TRUE(test::WaitUntil([&] { return answered.load() >= 50; }));
  OrvDeinit();
  stop.store(true);
  for (std::thread& th : threads) th.join();
  // The threads use these clients by reference, so they are joined first. The clients then
  // disconnect from a library already shut down.
  for (auto& client : clients) {
    client->Disconnect();
    client = nullptr;
  }
  EXPECT_TRUE(test::TableNames().empty());
}

// A device manager whose initialiser is still running when shutdown starts.
std::atomic<bool> g_in_init{false};
// Set when the deinitialiser runs while the initialiser is still inside. Globals, because the
// device list takes plain functions that carry no state.
std::atomic<bool> g_overlap{false};
// Set before start-up and cleared after shutdown, so the initialiser finds it valid whenever it
// runs.
test::LogCapture* g_log = nullptr;

// Holds its stage open until the shutdown has logged its first line, then yields once more to give
// a shutdown that does not wait the chance to overtake it.
OrvErr InitUntilShutdown() {
  g_in_init = true;
  // Until the host thread has begun to shut down.
  test::WaitUntil([] { return g_log->Contains("Deinitializing ORV."); });
  std::this_thread::yield();
  g_in_init = false;
  return kOrvErrNone;
}
// Keeps an overlap once seen, even if a later call finds none.
void DeinitAfterInit() { g_overlap = g_overlap || g_in_init; }

TEST(InitTest, ShutdownWhileAStageRunsWaitsForIt) {
  test::LogCapture log;
  g_log = &log;
  g_in_init = false;
  g_overlap = false;
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitUntilShutdown, &DeinitAfterInit));
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  LoadRegistry();
  // Shutdown may start only once the initialiser is inside; earlier, it might meet no running
  // stage and the test would prove nothing.
  ASSERT_TRUE(test::WaitUntil([] { return g_in_init.load(); }));
  OrvDeinit();
  EXPECT_FALSE(g_overlap.load());
  EXPECT_FALSE(g_in_init.load());
  EXPECT_TRUE(test::TableNames().empty());
  g_log = nullptr;
}

// Shutdown at whatever point of the chain it happens to meet.
TEST(InitTest, ShutdownAtAnyPointOfTheChainIsClean) {
  // Each round shuts down a little later: round 0 at once, round 29 after 580 yields. The chain's
  // end is deliberately not awaited.
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(OrvInit(), kOrvErrNone);
    LoadRegistry();
    for (int spin = 0; spin < round * 20; ++spin) {
      std::this_thread::yield();
    }
    OrvDeinit();
    ASSERT_TRUE(test::TableNames().empty()) << round;
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// The name is read only after the lookup succeeded, as the reference is not filled in otherwise.
bool HasServer(const OrvUuid& id, const char* name) {
  refcount::reffed_ptr<OrvServer> server;
  return OrvServerMgr::FindServer(&id, &server) == kOrvErrNone && std::string(server->name()) == name;
}

class StartedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvInit(), kOrvErrNone); }
  void TearDown() override {
    OrvDeinit();
    EXPECT_TRUE(test::TableNames().empty());
  }
  // A member, so it exists before SetUp and catches the lines of start-up as well.
  test::LogCapture log_;
};

TEST_F(StartedTest, EveryManagerRegistersItsServerAndTables) {
  const struct {
    const OrvUuid* id;
    const char* name;
  } servers[] = {
      {&kOrvDebugServerUuid, "Debug"},
      {&kOrvPavoServerUuid, "Pavo"},
      {&kOrvDmaServerUuid, "DMA"},
      {&kOrvSpiBusServerUuid, "SPI bus"},
      {&kOrvI2cBusServerUuid, "I2C bus"},
      {&kOrvSampleEventChannelServerUuid, "Sample event channel"},
      {&kOrvSensorMgrServerUuid, "Sensor Manager"},
      {&kOrvTestServerUuid, "Test Services"},
  };
  for (const auto& s : servers) {
    EXPECT_TRUE(HasServer(*s.id, s.name)) << s.name;
  }
  // The chain's servers come with the registry.
  EXPECT_FALSE(HasServer(kOrvTbnServerUuid, "TBN Server"));
  EXPECT_FALSE(HasServer(kOrvDisplayInfoServerUuid, "Display Info Server"));
  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(HasServer(kOrvTbnServerUuid, "TBN Server"));
  EXPECT_TRUE(HasServer(kOrvDisplayInfoServerUuid, "Display Info Server"));

  for (const char* table : {"spi_bus_stat", "i2c_bus_stat", "sensor_mgr_stat", "sensor_stat", "sample_latency_stat",
                            "sampling_config", "local_sample_event_channel_stat"}) {
    // An empty table passes; only a negative count fails.
    EXPECT_GE(test::StatRowCount(table), 0) << table;
  }
  EXPECT_EQ(test::StatRowCount("sensor_mgr_stat"), 1);
  EXPECT_TRUE(test::StatHasRow("worker_stat", "ORV Sampling"));
  EXPECT_TRUE(test::StatHasRow("mem_pool_stat", "Sample event batch"));
}

TEST_F(StartedTest, SensorManagerBatchesAndPeriodFloor) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  ASSERT_NE(mgr, nullptr);
  OrvSampleEventBatch* batch = nullptr;
  // A batch holds at most 21 samples; one more is refused.
  EXPECT_EQ(mgr->SampleEventBatchAlloc(22, &batch), kOrvErrTooBig);
  ASSERT_EQ(mgr->SampleEventBatchAlloc(21, &batch), kOrvErrNone);
  batch->sample_count = 21;
  mgr->SampleEventBatchFree(batch);
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 2'500'000}, {"1000000", 1'000'000}, {"fast", 2'500'000}, {"4294967296", 2'500'000}};
  // The cases build on one registry, so their order matters: no value comes first, and "fast"
  // follows a valid 1'000'000 to show that a bad value brings back the default, not the last good
  // one. 4294967296 is 2^32, which would turn into 0 if cut to 32 bits.
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      std::string script = std::string("+/sensor_config\nmin_min_delay_ns=") + c.value + "\n";
      ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(script.c_str(), 0, 0), kOrvErrNone);
    }
    EXPECT_EQ(mgr->GetMinMinDelayNs(), c.want) << (c.value ? c.value : "none");
  }
}

TEST_F(StartedTest, TouchBusModeComesFromTheRegistry) {
  // The mode stands before "loaded" in the script, because setting "loaded" lets the chain go on
  // to the touch bus start that needs it.
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/tbn\ntbn_mode=5\n+/\nloaded=1\n", 0, 0), kOrvErrNone);
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(log_.Contains("Invalid TBN mode 5!"));
  EXPECT_TRUE(log_.Contains("TBN mode: 0"));
  EXPECT_TRUE(HasServer(kOrvTbnServerUuid, "TBN Server"));
  EXPECT_TRUE(OrvTbnServerMgr::tbn_event_type());
}

TEST_F(StartedTest, AFailingTouchBusStartIsLoggedAndTheChainGoesOn) {
  // Pin negotiation on a platform without pins.
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=ap2xal\n"
                                                    "xal2ap_gpio_id=xal2ap\nap2xal_intr_type=2\n+/\nloaded=1\n",
                                                    0, 0),
            kOrvErrNone);
  // The last stage is still reached: a touch bus that fails to start costs its server and event
  // type, not the chain.
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(log_.Contains("Failed to find GPIO \"ap2xal\"."));
  EXPECT_TRUE(log_.Contains("Error initializing touch bus manager."));
  EXPECT_FALSE(HasServer(kOrvTbnServerUuid, "TBN Server"));
  EXPECT_FALSE(OrvTbnServerMgr::tbn_event_type());
}

TEST_F(StartedTest, PavoDisabledForDebugLeaves) {
  // Without this, a server that never came up would pass for one that left.
  ASSERT_TRUE(OrvPavoServerMgr::GetPavoServer());
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/pavo\ndisable_for_debug=0\n", 0, 0), kOrvErrNone);
  // Nothing signals that a 0 was ignored, so the server is watched for a short while and must
  // stay.
  EXPECT_FALSE(test::WaitUntil([] { return !OrvPavoServerMgr::GetPavoServer(); }, std::chrono::milliseconds(50)));
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/pavo\ndisable_for_debug=1\n", 0, 0), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([] { return !OrvPavoServerMgr::GetPavoServer(); }));
  EXPECT_FALSE(HasServer(kOrvPavoServerUuid, "Pavo"));
}

}  // namespace
}  // namespace orv
