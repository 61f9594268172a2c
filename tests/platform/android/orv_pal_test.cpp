/*
 * Checks the Android platform entry points by their return codes, by the hooks they run and by the
 * log lines they leave. Where a test looks at the log, it opens its LogCapture before the first
 * call, so the check covers all the calls that follow. The tests share process-wide state: the
 * MIPS vote result, the controller hooks, the log level and the event counter. A test that changes
 * one of these sets it again itself, either before relying on it or once done.
 */
#include "platform/android/orv_pal.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>

#include "compat/orv_compat.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "platform/android/orv_logcat_server.h"
#include "platform/android/orv_ultrasound_prox_rcv_mgr.h"
#include "services/orv_test_server.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

std::atomic<int> g_prox_events{0};

// Counts in a global and ignores `ctx`; the atomic keeps the count right whichever thread delivers
// an event.
void CountProxEvent(void* ctx, OrvUltrasoundProxEvent const& event) { g_prox_events.fetch_add(1); }

TEST(OrvPalTest, EntryPointResults) {
  struct Case {
    const char* name;
    OrvErr (*call)();
    OrvErr expected;
  };
  // Static, so the captureless lambdas below can use its address and still convert to the plain
  // function pointer in `call`.
  static int anchor;
  const Case cases[] = {
      {"PreOrvInit", [] { return OrvPal::PreOrvInit(); }, kOrvErrNone},
      {"InitializePlatformControllers", [] { return OrvPal::InitializePlatformControllers(); }, kOrvErrNone},
      {"RequestHighPowerMemory", [] { return OrvPowerMgr::RequestHighPowerMemory(&anchor); }, kOrvErrNone},
      {"ReleaseHighPowerMemory", [] { return OrvPowerMgr::ReleaseHighPowerMemory(); }, kOrvErrNone},
      {"UltraSoundProxRcvMgr::Init", [] { return OrvUltraSoundProxRcvMgr::Init(); }, kOrvErrNone},
      {"SendMotionEvent still", [] { return OrvUltraSoundProxRcvMgr::SendMotionEvent(kOrvUltrasoundProxMotionStill); },
       kOrvErrNone},
      {"SendMotionEvent head motion",
       [] { return OrvUltraSoundProxRcvMgr::SendMotionEvent(kOrvUltrasoundProxMotionHeadMotion); }, kOrvErrNone},
      {"StopSession", [] { return OrvUltraSoundProxRcvMgr::StopSession(&anchor); }, kOrvErrNone},
      {"PlatformSetMips(100)", [] { return OrvTestServer::PlatformSetMips(100); }, kOrvErrNone},
      {"PlatformSetMips(0)", [] { return OrvTestServer::PlatformSetMips(0); }, kOrvErrNone},
      {"PlatformSetMips refused",
       [] {
         // The refusal must cover this one call only: the result is kept in `err` so the vote can
         // be set back before returning, or later requests would be refused too.
         compat::SetMipsVoteResult(kOrvErrUnsupported);
         OrvErr err = OrvTestServer::PlatformSetMips(0xffffffff);
         compat::SetMipsVoteResult(kOrvErrNone);
         return err;
       },
       kOrvErrUnsupported},
      {"LogcatServerInit", [] { return LogcatServerInit(); }, kOrvErrNone},
  };
  // Spans the table and the teardown calls, so even the refused MIPS request has to stay silent.
  test::LogCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.name;
  }
  OrvPowerMgr::ExitLowPowerMemoryMode(&anchor);
  OrvPal::DeinitializePlatformControllers();
  OrvUltraSoundProxRcvMgr::Deinit();
  LogcatServerDeinit();
  OrvPal::PostOrvDeinit();
  EXPECT_TRUE(log.Lines().empty());
}

struct ControllerHookCalls {
  int installs = 0;
  int removes = 0;
  uint32_t result = 0;
};

TEST(OrvPalTest, ControllerHooksRunWithTheirContextAndResult) {
  // The hooks keep a pointer to this local, so they must be cleared before the test returns. The
  // checks in between are EXPECTs because a failing ASSERT would return early and leave the
  // pointer dangling.
  ControllerHookCalls calls;
  calls.result = kOrvErrNoMem;
  compat::SetPlatformControllerHooks(
      [](void* ctx) {
        auto* c = static_cast<ControllerHookCalls*>(ctx);
        ++c->installs;
        return c->result;
      },
      [](void* ctx) { ++static_cast<ControllerHookCalls*>(ctx)->removes; }, &calls);
  EXPECT_EQ(OrvPal::InitializePlatformControllers(), kOrvErrNoMem);
  EXPECT_EQ(calls.installs, 1);
  EXPECT_EQ(calls.removes, 0);
  // The remove hook runs although the install hook reported an error.
  OrvPal::DeinitializePlatformControllers();
  EXPECT_EQ(calls.removes, 1);

  // Cleared hooks install and remove nothing again.
  compat::SetPlatformControllerHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(OrvPal::InitializePlatformControllers(), kOrvErrNone);
  OrvPal::DeinitializePlatformControllers();
  EXPECT_EQ(calls.installs, 1);
  EXPECT_EQ(calls.removes, 1);
}

TEST(OrvPalTest, InitAndDeinitLogOnceAtDebug) {
  test::LogCapture log;
  ASSERT_EQ(OrvPal::PreOrvInit(), kOrvErrNone);
  ASSERT_EQ(OrvPal::Init(), kOrvErrNone);
  OrvPal::Deinit();
  OrvPal::PostOrvDeinit();
  std::vector<test::LogLine> lines = log.Lines();
  // Four calls but two lines: PreOrvInit and PostOrvDeinit log nothing. The ASSERT also guards the
  // indexing below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Initializing Android ORV PAL.");
  EXPECT_EQ(lines[1].text, "Deinitializing Android ORV PAL.");
  for (const test::LogLine& line : lines) {
    EXPECT_EQ(line.prio, ANDROID_LOG_DEBUG);
    EXPECT_EQ(line.tag, "ORV");
  }
}

TEST(OrvPalTest, DebugLinesFollowTheLogLevel) {
  test::LogCapture log;
  // A level equal to the priority of a line already suppresses it, so debug lines need a level
  // below ANDROID_LOG_DEBUG.
  OrvLogMgr::log_level_ = ANDROID_LOG_DEBUG;
  EXPECT_EQ(OrvPal::Init(), kOrvErrNone);
  OrvPal::Deinit();
  // Lowered again for later tests; InitAndDeinitLogOnceAtDebug would otherwise find no lines.
  OrvLogMgr::log_level_ = 2;
  EXPECT_TRUE(log.Lines().empty());
}

TEST(OrvPalTest, UltrasoundSessionDeliversNoEvent) {
  int ctx = 0;
  g_prox_events = 0;
  EXPECT_EQ(OrvUltraSoundProxRcvMgr::StartSession(&CountProxEvent, &ctx, nullptr, kOrvUltrasoundProxModePrimary),
            kOrvErrNone);
  EXPECT_EQ(OrvUltraSoundProxRcvMgr::SendMotionEvent(kOrvUltrasoundProxMotionMoving), kOrvErrNone);
  // Takes the same context pointer that StartSession got; EntryPointResults covers a pointer that
  // started no session.
  EXPECT_EQ(OrvUltraSoundProxRcvMgr::StopSession(&ctx), kOrvErrNone);
  EXPECT_EQ(g_prox_events.load(), 0);
}

}  // namespace
}  // namespace orv
