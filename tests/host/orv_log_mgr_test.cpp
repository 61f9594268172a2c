/*
 * Drives the log manager's start and stop against a live registry and checks that the level in
 * "/log" "level" becomes the level that decides which lines are written. Each test starts from
 * level 2, changes the property through a node reference, and reads the result back from the
 * static atomic log_level_, which outlives the manager instance. The registry must be up before
 * the log manager starts. The later tests repeat the start with failing allocations and with a
 * second thread writing the property.
 */
#include "host/orv_log_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/orv_log.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

// Takes inst_mutex_ because inst_ is replaced by Init and Deinit; the lock covers the comparison
// as well as the read.
bool LogMgrRunning() {
  OrvLockGuard lock(OrvLogMgr::inst_mutex_);
  return OrvLogMgr::inst_ != nullptr;
}

// Needs no instance, so it can be asked after Deinit or a failed Init.
int32_t Level() { return OrvLogMgr::log_level_.load(); }

// The registry (and the server manager its server needs) up for one test; the log level back at
// 2 before and after.
class LogMgrTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    OrvLogMgr::log_level_ = 2;
    ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
  }
  // Stops in the reverse order of the start. Several tests have already stopped the log manager or
  // the registry themselves, so these calls also have to work on managers that are down.
  void TearDown() override {
    OrvLogMgr::Deinit();
    OrvRegistryMgr::Deinit();
    OrvServerMgr::Deinit();
    OrvLogMgr::log_level_ = 2;
    test::RuntimeTest::TearDown();
  }

  // Also used for paths that already exist, where it hands back the existing node: "/log" is
  // fetched this way after Init has filled it.
  static NodeRef Node(char const* path) {
    NodeRef node;
    EXPECT_EQ(OrvRegistryMgr::inst_->AddNodeWithPath(path, &node), kOrvErrNone) << path;
    return node;
  }
  static std::string Text(char const* path, char const* prop) {
    NodeRef node;
    OrvRegistryPropValue value;
    if (OrvRegistryMgr::inst_->FindNodeByPath(path, &node) != kOrvErrNone ||
        node->GetPropValue(prop, &value) != kOrvErrNone) {
      return "<none>";
    }
    return value.text();
  }
};

TEST_F(LogMgrTest, AbsentLevelIsCreatedWithTheCurrentLevel) {
  // Level 5 follows 2 so that a fixed default of 2 written by Init would not pass.
  for (int32_t level : {2, 5}) {
    OrvLogMgr::log_level_ = level;
    ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
    EXPECT_EQ(Text("/log", "level"), std::to_string(level));
    EXPECT_EQ(Level(), level);
    OrvLogMgr::Deinit();
    // Without this removal the second round would find "2" from the first and take it instead of
    // creating "5".
    Node("/log")->RemoveProp("level");
  }
}

TEST_F(LogMgrTest, PresentLevelIsTaken) {
  // The prefixed text parses to 4 and is left as written; Init does not rewrite it as "4".
  ASSERT_EQ(Node("/log")->SetProp("level", "0x4", true), kOrvErrNone);
  ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
  EXPECT_EQ(Level(), 4);
  EXPECT_EQ(Text("/log", "level"), "0x4");
}

TEST_F(LogMgrTest, UnparsableLevelAtStartUpFailsAndLeavesNothingRunning) {
  // One text without digits, one with a trailing character, and one above the int32_t maximum of
  // 2147483647.
  for (char const* text : {"abc", "4x", "99999999999"}) {
    NodeRef log = Node("/log");
    ASSERT_EQ(log->SetProp("level", text, true), kOrvErrNone);
    EXPECT_EQ(OrvLogMgr::Init(), kOrvErrInvalidData) << text;
    EXPECT_FALSE(LogMgrRunning());
    EXPECT_EQ(Level(), 2);
    // No listener is left behind.
    ASSERT_EQ(log->SetProp("level", "5", true), kOrvErrNone);
    EXPECT_EQ(Level(), 2) << text;
  }
}

// Each step changes "/log" "level" on the running manager, then writes one line per priority.
TEST_F(LogMgrTest, LevelChangesApplyAtOnce) {
  ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
  NodeRef log = Node("/log");
  struct Step {
    char const* value;  // null removes the property
    int32_t level;
    char const* written;  // the priorities still written, in order
  };
  // The steps build on one another: "abc", a removal and "" leave the level of the step before. A
  // line is written when its priority is at least the level, with D at 2 and E at 5, so 4 gives
  // "WE" and 6 silences all four.
  Step const steps[] = {
      {"4", 4, "WE"}, {"abc", 4, "WE"}, {"3", 3, "IWE"},  {nullptr, 3, "IWE"},
      {"5", 5, "E"},  {"6", 6, ""},     {"2", 2, "DIWE"}, {"", 2, "DIWE"},
  };
  for (Step const& s : steps) {
    std::string what = s.value == nullptr ? "removed" : std::string("\"") + s.value + "\"";
    if (s.value == nullptr) {
      log->RemoveProp("level");
    } else {
      ASSERT_EQ(log->SetProp("level", s.value, true), kOrvErrNone);
    }
    EXPECT_EQ(Level(), s.level) << what;
    // Created after the change, so lines logged while the property was being set stay out of
    // `written`.
    test::LogCapture capture;
    ORV_LOGD("D");
    ORV_LOGI("I");
    ORV_LOGW("W");
    ORV_LOGE("E");
    std::string written;
    for (test::LogLine const& line : capture.Lines()) {
      written += line.text;
    }
    EXPECT_EQ(written, s.written) << what;
  }
}

TEST_F(LogMgrTest, OnlyLevelOfExactlyLogActs) {
  ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
  struct Change {
    char const* path;
    char const* prop;
  };
  // Near misses: names that merely begin with "level" or "/log", then a child, the root and a
  // sibling. Matching by prefix or by subtree would move the level to 5.
  Change const changes[] = {
      {"/log", "other"},     {"/log", "levels"}, {"/log2", "level"},
      {"/log/sub", "level"}, {"/", "level"},     {"/other", "level"},
  };
  for (Change const& c : changes) {
    ASSERT_EQ(Node(c.path)->SetProp(c.prop, "5", true), kOrvErrNone);
    EXPECT_EQ(Level(), 2) << c.path << " " << c.prop;
  }
  EXPECT_EQ(Text("/log", "level"), "2");
}

TEST_F(LogMgrTest, DeinitStopsFollowingAndKeepsTheLevel) {
  ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
  NodeRef log = Node("/log");
  ASSERT_EQ(log->SetProp("level", "4", true), kOrvErrNone);
  OrvLogMgr::Deinit();
  EXPECT_FALSE(LogMgrRunning());
  EXPECT_EQ(Level(), 4);
  ASSERT_EQ(log->SetProp("level", "3", true), kOrvErrNone);
  EXPECT_EQ(Level(), 4);
  // A second stop without an instance has to be harmless.
  OrvLogMgr::Deinit();
}

TEST_F(LogMgrTest, InitRefusedTwiceAndWithoutRegistry) {
  ASSERT_EQ(OrvLogMgr::Init(), kOrvErrNone);
  EXPECT_EQ(OrvLogMgr::Init(), kOrvErrExists);
  EXPECT_TRUE(LogMgrRunning());
  OrvLogMgr::Deinit();
  OrvRegistryMgr::Deinit();
  test::LogCapture capture;
  EXPECT_EQ(OrvLogMgr::Init(), kOrvErrNotAvailable);
  EXPECT_FALSE(LogMgrRunning());
  EXPECT_TRUE(capture.Contains("Registry manager is not initialized."));
}

// Fails the first, second, ... allocation of Init until it succeeds; every failed run leaves the
// manager stopped, and the registry, started afresh each time, frees whatever the run created.
TEST_F(LogMgrTest, AllocationFailureSweep) {
  long failures = test::SweepAllocFailures(
      [] { return OrvLogMgr::Init(); },
      [](long n, OrvErr err, const test::LogCapture& capture) {
        // Which code comes back depends on the allocation that failed, so both are accepted.
        EXPECT_TRUE(err == kOrvErrNoMem || err == kOrvErrNotAvailable) << "allocation " << n << " gave " << err;
        EXPECT_FALSE(LogMgrRunning()) << n;
        if (n == 0) {
          EXPECT_TRUE(capture.Contains("Failed to create ORV log manager instance."));
        }
        OrvLogMgr::Deinit();
      },
      [] {
        OrvRegistryMgr::Deinit();
        ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
      });
  // More than one failure shows that Init allocates beyond the instance itself and that the later
  // steps were reached.
  EXPECT_GT(failures, 1);
  // The run that finally succeeded is still up, and its listener follows this change from 2 to 4.
  ASSERT_EQ(Node("/log")->SetProp("level", "4", true), kOrvErrNone);
  EXPECT_EQ(Level(), 4);
}

// The listener runs on the changing thread; stopping the manager meanwhile must not pull the
// instance from under it.
TEST_F(LogMgrTest, StartAndStopWhileAnotherThreadChangesTheLevel) {
  NodeRef log = Node("/log");
  std::atomic<bool> stop{false};
  // Counts the changes made, not begun: a start before the first one is made would create "level"
  // with the old level.
  std::atomic<int> changes{0};
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) {
      EXPECT_EQ(log->SetProp("level", n % 2 == 0 ? "3" : "4", true), kOrvErrNone);
      changes.fetch_add(1);
    }
  });
  EXPECT_TRUE(test::WaitUntil([&] { return changes.load() > 0; }));
  int failed_starts = 0;
  for (int i = 0; i < 2000; ++i) {
    // Failures are counted, not asserted: an ASSERT would return from the test with `writer` still
    // joinable, and destroying such a thread ends the process.
    failed_starts += OrvLogMgr::Init() != kOrvErrNone ? 1 : 0;
    OrvLogMgr::Deinit();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failed_starts, 0);
  // Either value may be the last one taken, depending on where the final stop fell between two
  // writes; the starting 2 would mean that no start took the property.
  int32_t level = Level();
  EXPECT_TRUE(level == 3 || level == 4) << level;
}

}  // namespace
}  // namespace orv
