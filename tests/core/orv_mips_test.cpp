/*
 * Drives MIPS voters with and without the shared manager and checks their answers, stored state
 * and log lines. Votes depend on the manager: the same voter objects are refused before Init,
 * accepted while it runs and refused again after Deinit. The hysteresis, settings and workload
 * tests never start it, so they see only what the voter itself holds. Settings arrive as strings
 * on a registry node and are parsed into the voter's fields.
 */
#include "core/orv_mips.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "registry/orv_registry_node.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

class MipsTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so neither an armed allocation failure nor a
  // running manager reaches the next test. Tests that never start the manager end here too, so
  // Deinit has to accept finding nothing to stop.
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvMipsMgr::Deinit();
  }
};

TEST_F(MipsTest, VotesAnswerUnsupportedUnlessTheManagerRuns) {
  OrvWorkerMipsVoter worker;
  OrvSensorMipsVoter sensor;
  ASSERT_EQ(sensor.Init("sensor"), kOrvErrNone);
  EXPECT_EQ(worker.RequestMips(100, 0), kOrvErrUnsupported);
  EXPECT_EQ(sensor.UpdateActivity(1, 0), kOrvErrUnsupported);
  ASSERT_EQ(OrvMipsMgr::Init(), kOrvErrNone);
  // A second Init is refused but leaves the running manager in place, as the votes below still
  // succeed.
  EXPECT_EQ(OrvMipsMgr::Init(), kOrvErrExists);
  EXPECT_EQ(worker.RequestMips(100, 0), kOrvErrNone);
  EXPECT_EQ(sensor.UpdateActivity(1, 0), kOrvErrNone);
  OrvMipsMgr::Deinit();
  EXPECT_EQ(worker.RequestMips(100, 0), kOrvErrUnsupported);
  EXPECT_EQ(sensor.UpdateActivity(1, 0), kOrvErrUnsupported);
  OrvMipsMgr::Deinit();
}

TEST_F(MipsTest, ManagerAllocationFailureIsLogged) {
  test::LogCapture capture;
  // With 0 the very next allocation fails, which is the one for the instance; -1 switches the
  // failure off again.
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvMipsMgr::Init(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(OrvMipsMgr::inst_.load(), nullptr);
  EXPECT_TRUE(capture.Contains("Failed to create ORV mips manager instance."));
}

// Watermarks 8 and 2: counts rise to 9, fall to 1 and rise again.
TEST_F(MipsTest, FifoFlushVoterHysteresis) {
  OrvFifoFlushMipsVoter voter;
  ASSERT_EQ(voter.Init("fifo", 8, 2), kOrvErrNone);
  struct Step {
    uint64_t count;
    bool active;
  };
  // Each step starts from the state the one before it left, so the order matters. Count 7 is
  // inactive when climbing from 3 but active when falling from 9. Both marks are inclusive: 8
  // switches on and 2 switches off.
  Step const steps[] = {
      {0, false}, {3, false}, {7, false}, {8, true},  {9, true},  {7, true}, {3, true},
      {2, false}, {1, false}, {7, false}, {20, true}, {0, false}, {8, true},
  };
  for (Step const& s : steps) {
    voter.OnPendingEntryCountChanged(s.count);
    EXPECT_EQ(voter.active(), s.active) << "count " << s.count;
  }
  // The last step left the voter active at 8. Once disabled it ignores counts, so 0 and 2, which
  // would switch an enabled voter off, leave it active.
  voter.SetEnabled(false);
  for (uint64_t count : {0u, 2u, 9u, 0u}) {
    voter.OnPendingEntryCountChanged(count);
    EXPECT_TRUE(voter.active()) << "disabled, count " << count;
  }
  OrvFifoFlushMipsVoter never_started;
  never_started.OnPendingEntryCountChanged(100);
  EXPECT_FALSE(never_started.active());
}

TEST_F(MipsTest, FifoFlushVoterRefusesWatermarksWithoutHysteresis) {
  OrvFifoFlushMipsVoter voter;
  EXPECT_EQ(voter.Init("fifo", 2, 8), kOrvErrInvalidArg);
  // Equal marks are refused as well: a count of 5 would then call for on and off at once.
  EXPECT_EQ(voter.Init("fifo", 5, 5), kOrvErrInvalidArg);
  EXPECT_EQ(voter.Init(nullptr, 8, 2), kOrvErrInvalidArg);
  EXPECT_FALSE(voter.enabled());
  // 10 lies above every mark tried, yet a voter whose Init failed stays inactive.
  voter.OnPendingEntryCountChanged(10);
  EXPECT_FALSE(voter.active());
}

TEST_F(MipsTest, VoterNameFitsTheRecord) {
  OrvWorkerMipsVoter voter;
  EXPECT_EQ(voter.Init(nullptr), kOrvErrInvalidArg);
  ASSERT_EQ(voter.Init("OrvDefaultWorker"), kOrvErrNone);
  EXPECT_STREQ(voter.record().name, "OrvDefaultWorker");
  std::string long_name(40, 'w');
  // Init may be repeated and replaces the name. A name that is too long is cut, not refused,
  // leaving room for the terminator.
  ASSERT_EQ(voter.Init(long_name.c_str()), kOrvErrNone);
  EXPECT_EQ(std::strlen(voter.record().name), OrvMipsVoterRecord::kNameSize - 1);
  EXPECT_EQ(voter.execution_time_threshold_ticks(), OrvNsToTicks(10'000'000));
}

class WorkerVoterSettingsTest : public MipsTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvRegistryNode::Create("worker", &node_), kOrvErrNone);
    ASSERT_EQ(voter_.Init("worker"), kOrvErrNone);
  }
  // A failed ASSERT returns from this helper only; the test is marked as failed but its body goes
  // on.
  void Set(char const* prop, char const* value) { ASSERT_EQ(node_->SetProp(prop, value, false), kOrvErrNone); }

  NodeRef node_;
  OrvWorkerMipsVoter voter_;
};

TEST_F(WorkerVoterSettingsTest, ValidSettingsAreStoredAndLogged) {
  Set("mips_per_worker", "40");
  Set("workload_watermark", "6");
  // The 0x prefix is honoured, so this reads as 16.
  Set("workload_high_watermark", "0x10");
  Set("workload_low_watermark", "2");
  Set("execution_time_threshold_ms", "5");
  test::LogCapture capture;
  EXPECT_EQ(voter_.UpdateMipsSettingsFromRegistry(node_.get()), kOrvErrNone);
  EXPECT_EQ(voter_.mips_per_worker(), 40u);
  EXPECT_EQ(voter_.workload_watermark(), 6);
  EXPECT_EQ(voter_.workload_high_watermark(), 16);
  EXPECT_EQ(voter_.workload_low_watermark(), 2);
  // The property is in milliseconds and the field in ticks: 5 ms is 5'000'000 ns before
  // conversion.
  EXPECT_EQ(voter_.execution_time_threshold_ticks(), OrvNsToTicks(5'000'000));
  EXPECT_TRUE(capture.Contains("Set MIPS voter mips_per_worker to 40"));
  EXPECT_TRUE(capture.Contains("Set workload watermark workload_watermark to 6"));
  EXPECT_TRUE(capture.Contains("Set workload high watermark workload_high_watermark to 16"));
  EXPECT_TRUE(capture.Contains("Set workload low watermark workload_low_watermark to 2"));
  EXPECT_TRUE(capture.Contains("Set execution time threshold execution_time_threshold_ms to 5"));
}

// Only the threshold's parse error reaches the result; the others are logged and leave their
// field.
TEST_F(WorkerVoterSettingsTest, UnparsableSettings) {
  struct Case {
    char const* prop;
    char const* value;
    OrvErr result;
  };
  // Being numeric is not enough: 300 is above 255 and 5000000000 is above 4294967295, and both
  // count as parse errors.
  Case const cases[] = {
      {"mips_per_worker", "x", kOrvErrNone},
      {"workload_watermark", "300", kOrvErrNone},
      {"workload_low_watermark", "-", kOrvErrNone},
      {"execution_time_threshold_ms", "abc", kOrvErrInvalidData},
      {"execution_time_threshold_ms", "5000000000", kOrvErrInvalidData},
  };
  for (Case const& c : cases) {
    // A new node for each case keeps the previous bad property from being parsed again. The voter
    // is shared, so the checks after the loop cover what all the cases left behind.
    ASSERT_EQ(OrvRegistryNode::Create("worker", &node_), kOrvErrNone);
    Set(c.prop, c.value);
    test::LogCapture capture;
    EXPECT_EQ(voter_.UpdateMipsSettingsFromRegistry(node_.get()), c.result) << c.prop << "=" << c.value;
    EXPECT_EQ(capture.Count(std::string("Failed to parse MIPS voter property '") + c.prop + "'."), 1) << c.prop;
  }
  EXPECT_EQ(voter_.mips_per_worker(), 0u);
  EXPECT_EQ(voter_.workload_watermark(), 0);
  EXPECT_EQ(voter_.workload_low_watermark(), 0);
  EXPECT_EQ(voter_.execution_time_threshold_ticks(), OrvNsToTicks(10'000'000));
}

TEST_F(WorkerVoterSettingsTest, AbsentSettingsAndNullNodeChangeNothing) {
  test::LogCapture capture;
  EXPECT_EQ(voter_.UpdateMipsSettingsFromRegistry(nullptr), kOrvErrNone);
  // The node exists but has no properties. An absent property is not a parse error: nothing is
  // logged and the defaults stay.
  EXPECT_EQ(voter_.UpdateMipsSettingsFromRegistry(node_.get()), kOrvErrNone);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(voter_.mips_per_worker(), 0u);
  EXPECT_EQ(voter_.execution_time_threshold_ticks(), OrvNsToTicks(10'000'000));
}

TEST_F(MipsTest, WorkLoadIsHeldAtTheLargestByte) {
  OrvWorkerMipsVoter voter;
  // 256 tells holding from truncation: cut to a byte it would become 0, while UINT64_MAX would
  // give 255 either way.
  for (auto [load, stored] : {std::pair<uint64_t, int>{0, 0}, {17, 17}, {255, 255}, {256, 255}, {UINT64_MAX, 255}}) {
    voter.UpdateWorkLoad(load, 0, 0);
    EXPECT_EQ(voter.workload(), stored) << load;
  }
}

}  // namespace
}  // namespace orv
