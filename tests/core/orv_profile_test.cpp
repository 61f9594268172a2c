/*
 * Checks profiles that count operations and show as rows in the profile_stat table when a manager
 * instance exists. OrvProfileMgr::Init succeeds here without creating one, so a profile then works
 * without a row. The fixture installs an instance itself to reach the publishing path. A profile
 * may outlive the manager it registered with.
 */
#include "core/orv_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

TEST(ProfileTest, AndroidInitCreatesNothingAndProfilesGoUnpublished) {
  ASSERT_EQ(OrvProfileMgr::Init(), kOrvErrNone);
  EXPECT_EQ(OrvProfileMgr::inst_, nullptr);
  EXPECT_TRUE(test::TableNames().empty());
  {
    OrvProfile profile("unpublished");
    EXPECT_FALSE(profile.row());
    // Counting has to work without a row to publish to.
    profile.CountOp();
  }
  OrvProfileMgr::Deinit();
  EXPECT_EQ(OrvProfileMgr::inst_, nullptr);
}

class ProfileMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed by hand because OrvProfileMgr::Init would leave inst_ null; Deinit in TearDown
    // clears it.
    OrvProfileMgr::inst_ = new OrvProfileMgrInstBase();
    ASSERT_EQ(OrvProfileMgr::inst_->Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvProfileMgr::Deinit();
    EXPECT_EQ(OrvProfileMgr::inst_, nullptr);
    EXPECT_TRUE(test::TableNames().empty());
  }
};

TEST_F(ProfileMgrTest, RowsShowTruncatedNamesAndCountsAndReset) {
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"profile_stat"}));
  const std::string forty(40, 'p');
  // Held by pointer so that it can be destroyed in mid-test. It is created first and so takes row
  // 0, leaving row 1 to counted.
  auto long_name = std::make_unique<OrvProfile>(forty.c_str());
  OrvProfile counted("counted");
  ASSERT_TRUE(long_name->row());
  EXPECT_EQ(test::ReadValue("profile_stat", 0, "name"), forty.substr(0, 31));
  EXPECT_EQ(test::ReadValue("profile_stat", 0, "op_count"), "0");

  for (int i = 0; i < 3; ++i) {
    counted.CountOp();
  }
  EXPECT_EQ(test::ReadValue("profile_stat", 1, "op_count"), "3");
  // Resetting clears the count but keeps the name.
  ASSERT_EQ(OrvStatMgr::ResetTable("profile_stat"), kOrvErrNone);
  EXPECT_EQ(test::ReadValue("profile_stat", 1, "op_count"), "0");
  EXPECT_EQ(test::ReadValue("profile_stat", 1, "name"), "counted");

  // Removing row 0 moves the remaining profile from index 1 to 0.
  long_name.reset();
  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable("profile_stat", &table), kOrvErrNone);
  EXPECT_EQ(table->GetRowCount(), 1u);
  EXPECT_EQ(test::ReadValue("profile_stat", 0, "name"), "counted");
}

TEST_F(ProfileMgrTest, ProfileMayOutliveTheManager) {
  auto profile = std::make_unique<OrvProfile>("late");
  OrvProfileMgr::Deinit();
  EXPECT_TRUE(test::TableNames().empty());
  // The table is no longer listed, yet both counting and destruction must still work.
  profile->CountOp();
  profile.reset();
}

class FailingCpuMgr : public OrvProfileMgrInstBase {
 public:
  // Makes the CPU step of Init fail, so that the clean-up of the table can be checked.
  OrvErr InitCpu() override { return kOrvErrUnsupported; }
};

TEST(ProfileMgrInitTest, FailedCpuSetUpRemovesTheTable) {
  FailingCpuMgr mgr;
  EXPECT_EQ(mgr.Init(), kOrvErrUnsupported);
  EXPECT_FALSE(mgr.table());
  EXPECT_TRUE(test::TableNames().empty());
}

}  // namespace
}  // namespace orv
