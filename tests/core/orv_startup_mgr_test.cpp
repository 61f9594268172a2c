#include "core/orv_startup_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bus/orv_device_list.h"
#include "bus/orv_device_mgr.h"
#include "compat/orv_compat.h"
#include "core/orv_precondition.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

const char* const kChain[] = {"Orv Services Ready",     "Registry Loaded",       "Buses Ready", "Device Mgrs Ready",
                              "Physical Devices Ready", "Virtual Devices Ready", "VSC Ready",   "ORV Ready"};

bool StageMet(OrvStartupMgr::Stage stage) {
  refcount::reffed_ptr<OrvPrecondition> p = OrvStartupMgr::GetPrecondition(stage);
  return p && p->IsMet();
}

// The managers the chain needs, in start-up order, and taken down in shutdown order.
class StartupChainTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvPreconditionMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvStartupMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvDeviceMgr::Init(), kOrvErrNone);
    OrvStartupMgr::SetStageMet(OrvStartupMgr::kServicesReady);
  }
  void TearDown() override {
    OrvStartupMgr::DeinitDevices();
    OrvDeviceMgr::Deinit();
    OrvRegistryMgr::Deinit();
    OrvServerMgr::Deinit();
    OrvStartupMgr::Deinit();
    OrvPreconditionMgr::Deinit();
    test::RuntimeTest::TearDown();
    EXPECT_EQ(OrvStartupMgr::Instance(), nullptr);
  }

  static void LoadRegistry() {
    ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0), kOrvErrNone);
  }
  static bool WaitReady() {
    return test::WaitUntil([] { return StageMet(OrvStartupMgr::kOrvReady); });
  }

  test::LogCapture log_;
};

TEST_F(StartupChainTest, WithoutRegistryOnlyServicesReadyIsMet) {
  refcount::reffed_ptr<OrvPrecondition> loaded = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kRegistryLoaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Wait(20'000'000), kOrvErrTimeout);
  EXPECT_TRUE(StageMet(OrvStartupMgr::kServicesReady));
  for (int s = OrvStartupMgr::kRegistryLoaded; s < OrvStartupMgr::kStageCount; ++s) {
    EXPECT_FALSE(StageMet(static_cast<OrvStartupMgr::Stage>(s))) << kChain[s];
  }
  EXPECT_FALSE(log_.Contains("Initializing buses."));
  // A "loaded" of 0 does not start the chain either.
  ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript("+/\nloaded=0\n", 0, 0), kOrvErrNone);
  EXPECT_EQ(loaded->Wait(20'000'000), kOrvErrTimeout);
}

TEST_F(StartupChainTest, LoadedRegistryRunsTheChainToOrvReadyInOrder) {
  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  // "precondition_stat" lists the eight stages in chain order, all met.
  for (int s = 0; s < OrvStartupMgr::kStageCount; ++s) {
    EXPECT_EQ(test::ReadValue("precondition_stat", s, "name"), kChain[s]);
    EXPECT_EQ(test::ReadValue("precondition_stat", s, "is_met"), "1") << kChain[s];
  }
  const std::vector<std::string> progress = {
      "Registry loaded.",
      "Initializing buses.",
      "Initializing physical devices.",
      "Initializing physical devices.",
      "Initializing virtual devices.",
      "Initializing VSC and ASH.",
      "ASH Initialization not needed. Skipping.",
      "VSC Initialization not needed. Skipping.",
  };
  std::vector<std::string> seen;
  for (const test::LogLine& l : log_.Lines()) {
    if (l.text.rfind("Registry", 0) == 0 || l.text.rfind("Initializing", 0) == 0 ||
        l.text.find("Skipping") != std::string::npos) {
      seen.push_back(l.text);
    }
  }
  EXPECT_EQ(seen, progress);
  // No controller: "Physical Devices Ready" came at once.
  EXPECT_FALSE(log_.Contains("Device probes scheduled."));
  EXPECT_FALSE(log_.Contains("Devices probed and initialized."));
}

// With the work pool used up, posting takes memory. Whichever allocation of setting "loaded"
// fails, a change that reports success sets "Registry Loaded", even when its post was lost.
TEST_F(StartupChainTest, LoadedIsHeardWhenItsPostFails) {
  auto* queue = new (kOrvHeapMain) OrvQueueWorker();
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue->Init(), kOrvErrNone);
  refcount::reffed_ptr<OrvWorker> parked(queue, refcount::kAdoptRef);
  for (uint32_t i = 0; i < OrvWorkMgrInst::kDynAllocThreshold; ++i) {
    ASSERT_EQ(parked->Enqueue([](void*) {}, nullptr), kOrvErrNone);
  }
  OrvRegistryNode* root = OrvRegistryMgr::inst_->GetRootNode();
  bool absorbed = false;
  for (long n = 0; n < 100; ++n) {
    compat::FailAllocAfter(n);
    OrvErr err = root->SetProp("loaded", "1", true);
    absorbed = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      break;
    }
  }
  EXPECT_TRUE(absorbed);
  EXPECT_EQ(log_.CountContaining("Failed to post the Registry Loaded work item"), 1);
  EXPECT_TRUE(test::WaitUntil([] { return StageMet(OrvStartupMgr::kRegistryLoaded); }));
  parked->ClearRemainingWork();
  EXPECT_TRUE(WaitReady());
}

// Device managers registered for the test, in slot order.
std::vector<int>* g_calls = nullptr;
template <int kId, OrvErr kResult>
OrvErr InitMgr() {
  g_calls->push_back(kId);
  return kResult;
}
template <int kId>
void DeinitMgr() {
  g_calls->push_back(-kId);
}

TEST_F(StartupChainTest, AFailingDeviceManagerIsLoggedAndTheChainGoesOn) {
  std::vector<int> calls;
  g_calls = &calls;
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<1, kOrvErrNone>, &DeinitMgr<1>));
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<2, kOrvErrNoMem>, &DeinitMgr<2>));
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<3, kOrvErrNone>, &DeinitMgr<3>));
  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  EXPECT_TRUE(log_.Contains("error initializing device list"));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  OrvStartupMgr::DeinitDevices();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, -1, -2, -3}));
  g_calls = nullptr;
}

// A virtual sensor's manager: its initialiser runs once the physical devices are probed and
// before the virtual devices count as ready; it records both.
std::vector<bool>* g_stage_seen = nullptr;
template <int kId, OrvErr kResult>
OrvErr VirtualInitMgr() {
  g_stage_seen->push_back(StageMet(OrvStartupMgr::kPhysicalDevicesReady) &&
                          !StageMet(OrvStartupMgr::kVirtualDevicesReady));
  return InitMgr<kId, kResult>();
}

TEST_F(StartupChainTest, VirtualDeviceManagersStartAfterTheProbesAndAFailureStopsNoOther) {
  std::vector<int> calls;
  std::vector<bool> seen;
  g_calls = &calls;
  g_stage_seen = &seen;
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(nullptr, &DeinitMgr<1>, &VirtualInitMgr<1, kOrvErrNotFound>));
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<2, kOrvErrNone>, &DeinitMgr<2>));
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(nullptr, &DeinitMgr<3>, &VirtualInitMgr<3, kOrvErrNone>));
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr(nullptr, &DeinitMgr<4>, nullptr));
  LoadRegistry();
  ASSERT_TRUE(WaitReady());
  // The physical one at "Buses Ready", then the virtual ones in slot order, the failed one
  // logged and the next one run all the same.
  EXPECT_EQ(calls, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  EXPECT_TRUE(log_.Contains("Failed to initialize virtual device manager 0 (7)."));
  EXPECT_FALSE(log_.Contains("error initializing device list"));
  OrvStartupMgr::DeinitDevices();
  EXPECT_EQ(calls, (std::vector<int>{2, 1, 3, -1, -2, -3}));
  g_calls = nullptr;
  g_stage_seen = nullptr;
}

// A device manager whose initialiser runs until the test lets it go. Shutdown of the devices must
// not overlap it, and no later stage may start once shutdown began.
std::atomic<bool> g_in_init{false};
std::atomic<bool> g_release_init{false};
std::atomic<bool> g_overlap{false};
std::atomic<int> g_deinit_calls{0};

OrvErr SlowInit() {
  g_in_init = true;
  test::WaitUntil([] { return g_release_init.load(); });
  g_in_init = false;
  return kOrvErrNone;
}
void SlowDeinit() {
  g_overlap = g_overlap || g_in_init;
  ++g_deinit_calls;
}

TEST_F(StartupChainTest, DeinitDevicesWaitsForTheRunningStageAndStopsTheChain) {
  g_in_init = false;
  g_release_init = false;
  g_overlap = false;
  g_deinit_calls = 0;
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&SlowInit, &SlowDeinit));
  LoadRegistry();
  ASSERT_TRUE(test::WaitUntil([] { return g_in_init.load(); }));
  std::atomic<bool> deinit_done{false};
  std::thread shutdown([&] {
    OrvStartupMgr::DeinitDevices();
    deinit_done = true;
  });
  // Shutdown cannot finish while the stage runs.
  EXPECT_FALSE(test::WaitUntil([&] { return deinit_done.load(); }, std::chrono::milliseconds(50)));
  g_release_init = true;
  shutdown.join();
  EXPECT_FALSE(g_overlap.load());
  EXPECT_EQ(g_deinit_calls.load(), 1);
  // Stages may have gone on while shutdown waited for the lock, but none runs once it returned,
  // and nothing of the chain becomes met any more.
  const int progress = log_.CountContaining("Initializing");
  bool ready = StageMet(OrvStartupMgr::kOrvReady);
  OrvStartupMgr::SetStageMet(OrvStartupMgr::kOrvReady);
  EXPECT_EQ(StageMet(OrvStartupMgr::kOrvReady), ready);
  EXPECT_FALSE(
      test::WaitUntil([&] { return log_.CountContaining("Initializing") != progress; }, std::chrono::milliseconds(50)));
}

TEST_F(StartupChainTest, DeinitDevicesWithoutAnyStageCompletes) {
  OrvStartupMgr::DeinitDevices();
  OrvStartupMgr::DeinitDevices();
  EXPECT_TRUE(StageMet(OrvStartupMgr::kServicesReady));
}

TEST(StartupMgrLifeTest, InitFailuresLeaveNothingBehind) {
  ASSERT_EQ(OrvThreadMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvPreconditionMgr::Init(), kOrvErrNone);
  EXPECT_EQ(OrvStartupMgr::Instance(), nullptr);
  int failures = 0;
  for (long fail_at = 0;; ++fail_at) {
    compat::FailAllocAfter(fail_at);
    OrvErr err = OrvStartupMgr::Init();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      break;
    }
    ++failures;
    EXPECT_EQ(err, kOrvErrNoMem) << fail_at;
    EXPECT_EQ(OrvStartupMgr::Instance(), nullptr);
    EXPECT_EQ(test::StatRowCount("precondition_stat"), 0);
  }
  EXPECT_GT(failures, 8);
  EXPECT_EQ(test::StatRowCount("precondition_stat"), 8);
  // A reader's reference outlives the manager.
  refcount::reffed_ptr<OrvPrecondition> kept = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady);
  OrvStartupMgr::Deinit();
  EXPECT_EQ(OrvStartupMgr::Instance(), nullptr);
  EXPECT_FALSE(OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady));
  EXPECT_FALSE(kept->IsMet());
  kept = nullptr;
  EXPECT_EQ(test::StatRowCount("precondition_stat"), 0);
  OrvPreconditionMgr::Deinit();
  OrvWorkMgr::Deinit();
  OrvThreadMgr::Deinit();
}

}  // namespace
}  // namespace orv
