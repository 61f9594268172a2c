/*
 * Runs complete start-ups and shutdowns. OrvInit brings up the services and returns while a chain
 * of stages, run on another thread, waits for the registry; loading it lets the chain go on to the
 * ready stage, which the tests poll for. OrvDeinit has to undo all of it at whatever stage it
 * arrives, seen here as empty statistics tables. Start-ups must be paired with shutdowns, since
 * OrvInit on a running instance returns kOrvErrExists.
 */
#include "core/init.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "compat/orv_compat.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "registry/orv_registry_script.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A null precondition counts as not met. The local reference keeps the object alive during the
// IsMet call.
bool StageMet(OrvStartupMgr::Stage stage) {
  refcount::reffed_ptr<OrvPrecondition> p = OrvStartupMgr::GetPrecondition(stage);
  return p && p->IsMet();
}

// A failed ASSERT leaves this helper but not the test that called it.
void LoadRegistry() { ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0), kOrvErrNone); }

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
  // Nothing has loaded the registry, so the full 20 ms pass without the stage being met.
  EXPECT_EQ(loaded->Wait(20'000'000), kOrvErrTimeout);
  // The refused second call must not disturb the running instance, whose chain is still expected
  // to finish below.
  EXPECT_EQ(OrvInit(), kOrvErrExists);

  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  // Row `s` of the table belongs to stage `s`, so these names must stay in the order of the Stage
  // enum.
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
  // This reference was held across the shutdown, so the precondition may outlive the manager that
  // handed it out.
  loaded = nullptr;
  // A further shutdown and a new start-up work.
  OrvDeinit();
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  EXPECT_FALSE(StageMet(OrvStartupMgr::kRegistryLoaded));
  OrvDeinit();
}

// Fails the first, second, ... allocation of start-up until start-up succeeds. Each failing
// start-up returns the failing step's code and leaves nothing behind (LSan checks the memory).
TEST(InitTest, FailureSweepLeavesNothingBehind) {
  int failures = 0;
  for (long n = 0;; ++n) {
    compat::FailAllocAfter(n);
    OrvErr err = OrvInit();
    // Read before the next line disarms the injection, which would lose the answer.
    bool consumed = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      OrvDeinit();
      // An injected failure that a background thread absorbed does not end the sweep.
      if (!consumed) {
        // Start-up succeeded without reaching allocation `n`, so no later one is left to fail.
        break;
      }
      continue;
    }
    ++failures;
    // kOrvErrExists would mean that an earlier round had left an instance behind.
    EXPECT_NE(err, kOrvErrExists) << n;
    EXPECT_EQ(OrvStartupMgr::Instance(), nullptr) << n;
    EXPECT_TRUE(test::TableNames().empty()) << n;
    // Shutting down after a failed start-up must be harmless.
    OrvDeinit();
    ASSERT_LT(n, 100000);
  }
  // Guards against a sweep that passes because the injection hardly reached start-up.
  EXPECT_GT(failures, 50);
}

// A device manager whose initialiser is still running when shutdown starts.
std::atomic<bool> g_in_init{false};
std::atomic<bool> g_overlap{false};
// The initialiser takes no argument, so it finds the log here. Set before OrvInit and cleared
// after OrvDeinit, it stays valid while a stage can run.
test::LogCapture* g_log = nullptr;

OrvErr InitUntilShutdown() {
  g_in_init = true;
  // Until the host thread has begun to shut down.
  test::WaitUntil([] { return g_log->Contains("Deinitializing ORV."); });
  // Shutdown has begun and `g_in_init` is still true. A shutdown that did not wait for the stage
  // could run DeinitAfterInit now and record the overlap.
  std::this_thread::yield();
  g_in_init = false;
  return kOrvErrNone;
}
void DeinitAfterInit() { g_overlap = g_overlap || g_in_init; }

TEST(InitTest, ShutdownWhileAStageRunsWaitsForIt) {
  test::LogCapture log;
  g_log = &log;
  g_in_init = false;
  g_overlap = false;
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitUntilShutdown, &DeinitAfterInit));
  ASSERT_EQ(OrvInit(), kOrvErrNone);
  LoadRegistry();
  // Shutting down before the initialiser runs would not exercise the wait.
  ASSERT_TRUE(test::WaitUntil([] { return g_in_init.load(); }));
  OrvDeinit();
  EXPECT_FALSE(g_overlap.load());
  EXPECT_FALSE(g_in_init.load());
  EXPECT_TRUE(test::TableNames().empty());
  g_log = nullptr;
}

// Shutdown at whatever point of the chain it happens to meet.
TEST(InitTest, ShutdownAtAnyPointOfTheChainIsClean) {
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(OrvInit(), kOrvErrNone);
    LoadRegistry();
    // The delay grows from 0 yields to 580 in the last round, moving the shutdown along the chain.
    for (int spin = 0; spin < round * 20; ++spin) {
      std::this_thread::yield();
    }
    OrvDeinit();
    ASSERT_TRUE(test::TableNames().empty()) << round;
  }
}

}  // namespace
}  // namespace orv
